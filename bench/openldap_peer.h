// openldap_peer.h: Debian's OpenLDAP client library (libldap), loaded at run
// time as a peer to compare with.
//
// That library exports the same C names as this one (ldap_result,
// ldap_msgfree, ber_free, ...), so it cannot be linked into the same
// program. openldap_peer() loads it with dlmopen into a link-map namespace of
// its own, where it and its dependencies (liblber, Cyrus SASL, GnuTLS, a libc
// of their own) resolve only among themselves, and looks up the few calls
// the benchmark makes with dlsym. Its handles and messages are opaque here:
// they only pass between its own functions. The library stays loaded until
// the program ends.
#ifndef QORLDAP_BENCH_OPENLDAP_PEER_H
#define QORLDAP_BENCH_OPENLDAP_PEER_H

#include <sys/time.h>

#include <string>

namespace qorldap_bench {

struct OpenLdap {
    // Its values of the constants the benchmark uses (from its manual pages).
    static constexpr int kSuccess = 0;
    static constexpr int kOptProtocolVersion = 0x0011;
    static constexpr int kVersion3 = 3;
    static constexpr int kResExtended = 0x78;

    struct Handle;   // its LDAP
    struct Message;  // its LDAPMessage

    int (*initialize)(Handle **ldp, const char *url) = nullptr;
    int (*set_option)(Handle *ld, int option, const void *value) = nullptr;
    // The value (struct berval *) and both control arrays are passed as NULL.
    int (*extended_operation)(Handle *ld, const char *oid, void *value, void **serverctrls, void **clientctrls,
                              int *msgidp) = nullptr;
    int (*result)(Handle *ld, int msgid, int all, timeval *timeout, Message **res) = nullptr;
    int (*msgfree)(Message *res) = nullptr;
    int (*unbind_ext)(Handle *ld, void **serverctrls, void **clientctrls) = nullptr;
    const char *(*err2string)(int code) = nullptr;

    std::string path;   // the file that was loaded
    std::string error;  // why it could not be loaded; empty when it was

    bool loaded() const { return error.empty(); }
};

// The peer, loaded on the first call; see OpenLdap::error when it is not.
const OpenLdap &openldap_peer();

}  // namespace qorldap_bench

#endif  // QORLDAP_BENCH_OPENLDAP_PEER_H
