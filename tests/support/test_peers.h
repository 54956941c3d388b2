// test_peers.h: cases that need an optional test peer.
//
// The tests are built with QORLDAP_TEST_WITHOUT_<PEER> for each optional
// test peer that configure did not find (cmake/TestPeers.cmake lists them).
// A case that needs one is named through that peer's macro,
//
//     TEST_F(ExchangeSlapdTest, QORLDAP_NEEDS_SLAPD(SimpleBindAgainstDirectoryServer))
//
// which is the name itself, or DISABLED_<name> without the peer: GoogleTest
// does not run it, and ctest lists it under its own name as disabled.
//
// What a case finds missing only when it runs is reported with
// QORLDAP_PEER_MISSING() << why: the case is skipped, or fails in a build
// that requires every test peer (QORLDAP_REQUIRE_TEST_PEERS).
#ifndef QORLDAP_TEST_PEERS_H
#define QORLDAP_TEST_PEERS_H

#include <gtest/gtest.h>

#define QORLDAP_PEER_DISABLED_(name) DISABLED_##name

// The directory server slapd and ldap-utils.
#ifdef QORLDAP_TEST_WITHOUT_SLAPD
#define QORLDAP_NEEDS_SLAPD(name) QORLDAP_PEER_DISABLED_(name)
#else
#define QORLDAP_NEEDS_SLAPD(name) name
#endif

// Cyrus SASL: the shipped plugin and the mechanisms PLAIN and SCRAM.
#ifdef QORLDAP_TEST_WITHOUT_SASL
#define QORLDAP_NEEDS_SASL(name) QORLDAP_PEER_DISABLED_(name)
#else
#define QORLDAP_NEEDS_SASL(name) name
#endif

// GSSAPI through the Cyrus SASL plugin against a throwaway KDC: Cyrus SASL
// and MIT Kerberos.
#if defined(QORLDAP_TEST_WITHOUT_SASL) || defined(QORLDAP_TEST_WITHOUT_KRB5)
#define QORLDAP_NEEDS_SASL_AND_KRB5(name) QORLDAP_PEER_DISABLED_(name)
#else
#define QORLDAP_NEEDS_SASL_AND_KRB5(name) name
#endif

// OpenLDAP's client library libldap, as a peer to compare with.
#ifdef QORLDAP_TEST_WITHOUT_LIBLDAP
#define QORLDAP_NEEDS_LIBLDAP(name) QORLDAP_PEER_DISABLED_(name)
#else
#define QORLDAP_NEEDS_LIBLDAP(name) name
#endif

#ifdef QORLDAP_REQUIRE_TEST_PEERS
#define QORLDAP_PEER_MISSING() FAIL() << "this build requires every test peer (QORLDAP_REQUIRE_TEST_PEERS): "
#else
#define QORLDAP_PEER_MISSING() GTEST_SKIP()
#endif

#endif
