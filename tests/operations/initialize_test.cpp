// initialize_test.cpp: handles made from lists of LDAP URLs, tried in order
// until one connects, plain, over TLS and over Unix-domain sockets
// (ldapi://), against throwaway slapd servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ldap-int.h"
#include "process_state.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using qorldap_test::RunInChild;
using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;

// The extended operation sent to prove a connection works: it takes no request value here, so the
// reply depends on nothing but the connection and the handle.
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// A port on 127.0.0.1 where nothing listens: a server's, once stopped.
int dead_port() {
    // The port is copied out before s is destroyed on return, so the number belonged to a real
    // server until then.
    auto s = std::make_unique<SlapdServer>();
    int port = s->port();
    return port;
}

// Sends one request and reports just its code. Both outputs start null, so a failed call that
// stores nothing leaves no indeterminate pointer to release.
int who_am_i(LDAP *ld) {
    char *oid = nullptr;
    berval *value = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &value);
    std::free(oid);
    ber_bvfree(value);
    return rc;
}

// The option hands back a string the caller must free, so it is copied first. A null is turned
// into text because building a std::string from null is undefined.
std::string uri_of(LDAP *ld) {
    char *uri = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_URI, &uri), LDAP_SUCCESS);
    std::string out = uri != nullptr ? uri : "(null)";
    std::free(uri);
    return out;
}

TEST(Initialize, QORLDAP_NEEDS_SLAPD(TriesTheUrlsInOrderUntilOneConnects)) {
    SlapdServer live;
    ASSERT_TRUE(live.running()) << live.error();
    std::string dead = "ldap://127.0.0.1:" + std::to_string(dead_port());
    std::string good = "ldap://127.0.0.1:" + std::to_string(live.port());
    struct {
        std::string list;
        std::string in_use;
    } cases[] = {{good, good}, {dead + " " + good, good}, {dead + "," + good + "/dc=example,dc=com", good + "/dc=example,dc=com"}};
    for (const auto &[list, in_use] : cases) {
        SCOPED_TRACE(list);
        LDAP *raw = nullptr;
        ASSERT_EQ(ldap_initialize(&raw, list.c_str()), LDAP_SUCCESS);
        Handle ld(raw);
        EXPECT_EQ(uri_of(ld.get()).rfind("ldap://127.0.0.1:", 0), 0u);
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, SlapdServer::alice().password),
                  LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()), LDAP_SUCCESS);
        // Connected: the URL in use.
        EXPECT_EQ(uri_of(ld.get()), in_use);
    }
    // None answers: LDAP_SERVER_DOWN, as a code.
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_initialize(&raw, (dead + " " + dead).c_str()), LDAP_SUCCESS);
    Handle ld(raw);
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), "cn=x", nullptr, nullptr), LDAP_SERVER_DOWN);
    // The list can be replaced.
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, good.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(ld.get()), LDAP_SUCCESS);
}

// An ldapi:// URL whose path of 108 bytes leaves no room for sun_path's NUL,
// and one of 107 that fits.
const std::string kTooLongSocket = "ldapi://%2F" + std::string(107, 's');
const std::string kLongestSocket = "ldapi://%2F" + std::string(106, 's');

TEST(Initialize, RefusesWhatIsNoListOfLdapUrls) {
    struct Case {
        std::string uri;
        int rc;
    } cases[] = {
        // An ldapi:// path must be absolute and fit sun_path (107 bytes and
        // its NUL); it is never cut at an escaped NUL.
        {"ldapi://s.sock", LDAP_URL_ERR_BADHOST},
        {"ldap://h ldapi://run%2Fs", LDAP_URL_ERR_BADHOST},
        {"ldapi://%2Ftmp%2Fa%00b", LDAP_URL_ERR_BADHOST},
        {kTooLongSocket, LDAP_URL_ERR_BADHOST},
        {"ldap://h " + kTooLongSocket, LDAP_URL_ERR_BADHOST},
        {"http://example.com/", LDAP_URL_NOT_LDAP},
        {"localhost:389", LDAP_URL_NOT_LDAP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        LDAP *ld = reinterpret_cast<LDAP *>(1);
        EXPECT_EQ(ldap_initialize(&ld, c.uri.c_str()), c.rc);
        EXPECT_EQ(ld, nullptr);
    }
    EXPECT_EQ(ldap_initialize(nullptr, "ldap://h"), LDAP_PARAM_ERROR);
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, kLongestSocket.c_str()), LDAP_SUCCESS);
    ldap_unbind(ld);
    ASSERT_EQ(ldap_initialize(&ld, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(uri_of(ld), "ldap://localhost:389");
    ldap_unbind(ld);
}

// LDAP_OPT_URI with no handle sets the list of ldap_initialize(&ld, NULL);
// it reads back as the handles' lists do, scheme://host:port each.
TEST(Initialize, TheProcessDefaultListServesHandlesMadeWithoutOne) {
    struct Case {
        const char *set;  // NULL: back to none
        int rc;
        const char *read;  // what the default and a handle made later read back
    } cases[] = {
        {"ldap://h:389", LDAP_SUCCESS, "ldap://h:389"},
        {"ldap://a:1 ldaps://b", LDAP_SUCCESS, "ldap://a:1 ldaps://b:636"},
        {"ldap://a:1,ldap://b:2", LDAP_SUCCESS, "ldap://a:1 ldap://b:2"},
        {"ldap://h/dc=x", LDAP_SUCCESS, "ldap://h:389/dc=x"},
        {"ldaps://[::1]:636", LDAP_SUCCESS, "ldaps://[::1]:636"},
        {"ldap://[::1]", LDAP_SUCCESS, "ldap://[::1]:389"},
        {"ldapi:///", LDAP_SUCCESS, "ldapi://"},
        {"ldapi://%2ftmp%2fx.sock ldap://h,ldaps://g", LDAP_SUCCESS, "ldapi://%2Ftmp%2Fx.sock ldap://h:389 ldaps://g:636"},
        {"ldapi://%2Ftmp%2Fa%20b%3Ac%2Cd/dc=x", LDAP_SUCCESS, "ldapi://%2Ftmp%2Fa%20b%3Ac%2Cd/dc=x"},
        {"ldapi://rel.sock", LDAP_URL_ERR_BADHOST, "ldap://keep:1"},
        {nullptr, LDAP_SUCCESS, "ldap://localhost:389"},
        {"bogus://x", LDAP_URL_NOT_LDAP, "ldap://keep:1"},
        {"h:389", LDAP_URL_NOT_LDAP, "ldap://keep:1"},
        {"", LDAP_URL_ERR_BADURL, "ldap://keep:1"},
    };
    // The default belongs to the whole process: a child of its own.
    EXPECT_TRUE(RunInChild([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.set != nullptr ? c.set : "NULL");
            ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, "ldap://keep:1"), LDAP_SUCCESS);
            EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, c.set), c.rc);
            EXPECT_EQ(uri_of(nullptr), c.read);
            LDAP *raw = nullptr;
            ASSERT_EQ(ldap_initialize(&raw, nullptr), LDAP_SUCCESS);
            Handle ld(raw);
            EXPECT_EQ(uri_of(ld.get()), c.read);
            // A handle given NULL takes the default too.
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, "ldap://other:2"), LDAP_SUCCESS);
            EXPECT_EQ(uri_of(ld.get()), "ldap://other:2");
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, nullptr), LDAP_SUCCESS);
            EXPECT_EQ(uri_of(ld.get()), c.read);
        }
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_URI, nullptr), LDAP_PARAM_ERROR);
    }));
}

// An ldapi:// URL reaches the server's Unix-domain socket, alone and in a
// list with ldap:// URLs, tried in order; "ldapi:///" means the default
// socket, which the handle's host name then reads back.
TEST(Initialize, QORLDAP_NEEDS_SLAPD(LdapiUrlsReachTheServersSocket)) {
    SlapdOptions options;
    options.ldapi = true;
    SlapdServer live(options);
    ASSERT_TRUE(live.running()) << live.error();
    const std::string ldapi = live.ldapi_url();
    const std::string dead_tcp = "ldap://127.0.0.1:" + std::to_string(dead_port());
    const std::string tcp = "ldap://127.0.0.1:" + std::to_string(live.port());
    const std::string no_socket = "ldapi://" + std::string("%2Fnonexistent%2Fldapi");
    struct {
        std::string list;
        std::string in_use;
    } cases[] = {
        {ldapi, ldapi},
        {no_socket + " " + dead_tcp + " " + ldapi, ldapi},
        {kLongestSocket + "," + ldapi + "/dc=example,dc=com", ldapi + "/dc=example,dc=com"},
        {no_socket + " " + tcp, tcp},
        {ldapi + " " + tcp, ldapi},
    };
    for (const auto &[list, in_use] : cases) {
        SCOPED_TRACE(list);
        LDAP *raw = nullptr;
        ASSERT_EQ(ldap_initialize(&raw, list.c_str()), LDAP_SUCCESS);
        Handle ld(raw);
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, SlapdServer::alice().password),
                  LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()), LDAP_SUCCESS);
        EXPECT_EQ(uri_of(ld.get()), in_use);
    }
    // Only sockets that do not answer: LDAP_SERVER_DOWN, each tried.
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_initialize(&raw, (no_socket + " ldapi:///").c_str()), LDAP_SUCCESS);
    Handle ld(raw);
    int rc = ldap_delete_ext_s(ld.get(), "cn=x", nullptr, nullptr);
    char *host = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &host), LDAP_SUCCESS);
    std::string last = host != nullptr ? host : "(null)";
    std::free(host);
    // A machine's own slapd may listen at the default socket.
    if (rc == LDAP_SERVER_DOWN) {
        EXPECT_EQ(last, LDAP_LDAPI_DEFAULT_PATH);
    }
    EXPECT_EQ(std::string(LDAP_LDAPI_DEFAULT_PATH), "/var/run/slapd/ldapi");
}

// ldaps:// needs the process's SSL environment; a list may mix schemes.
// StartTLS is refused over ldapi://, before a handshake is tried.
TEST(Initialize, QORLDAP_NEEDS_SLAPD(LdapsUrlsGoOverTls)) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    SlapdOptions options;
    options.tls = true;
    options.ldapi = true;
    SlapdServer secure(options);
    ASSERT_TRUE(secure.running()) << secure.error();
    std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(secure.tls_port());
    EXPECT_TRUE(RunInChild([&] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        static char path[] = VELK5SSL_PATH;
        velkLibrary = path;
#endif
        // Without a key database an ldaps:// URL is secured with the
        // handle's TLS settings.
        LDAP *raw = nullptr;
        ASSERT_EQ(ldap_initialize(&raw, ldaps.c_str()), LDAP_SUCCESS);
        ASSERT_EQ(ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, test_pki().file("ca.pem").c_str()),
                  LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(raw), LDAP_SUCCESS);
        EXPECT_NE(raw->ld_sb->velkSocHandle, nullptr) << "the connection is secured";
        ldap_unbind(raw);
        int reason = 0;
        ASSERT_EQ(ldap_ssl_client_init(test_pki().file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason),
                  LDAP_SUCCESS);
        std::string list = "ldaps://127.0.0.1:" + std::to_string(dead_port()) + " " + ldaps;
        ASSERT_EQ(ldap_initialize(&raw, list.c_str()), LDAP_SUCCESS);
        Handle ld(raw);
        EXPECT_EQ(who_am_i(ld.get()), LDAP_SUCCESS);
        EXPECT_NE(ld->ld_sb->velkSocHandle, nullptr) << "the connection is secured";
        EXPECT_EQ(uri_of(ld.get()), ldaps);

        ASSERT_EQ(ldap_initialize(&raw, (secure.ldapi_url() + " " + ldaps).c_str()), LDAP_SUCCESS);
        Handle local(raw);
        char *oid = nullptr;
        berval *value = nullptr;
        ASSERT_EQ(ldap_extended_operation_s(local.get(), LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid,
                                            &value),
                  LDAP_SUCCESS);
        std::free(oid);
        ber_bvfree(value);
        EXPECT_EQ(local->ld_sb->velkSocHandle, nullptr) << "an ldapi:// connection is not secured";
        EXPECT_EQ(ldap_ssl_start(local.get(), nullptr, nullptr, nullptr), LDAP_NOT_SUPPORTED);
        EXPECT_EQ(local->ld_sb->velkSocHandle, nullptr);
        EXPECT_EQ(uri_of(local.get()), secure.ldapi_url());
    }));
}

}  // namespace
