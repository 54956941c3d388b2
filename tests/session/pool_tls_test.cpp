// The pool's connections secured by TLS: StartTLS on ldap:// servers and
// ldaps:// ones, with the TLS settings its setup procedure gives each new
// handle, and the SASL EXTERNAL identity of the client certificate; a server
// whose certificate cannot be trusted is quarantined.
#include <gtest/gtest.h>

#include <string>

#include "ldap-int.h"
#include "pool_support.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using namespace qorldap_test;

// Each test registers a TlsFiles object with the pool's configuration, and its setup function puts
// the certificate files on a handle before the connection is secured. The tests then judge the
// result from outside: by the internals of a checked-out handle, by the identity the server
// reports, or by the pool's counters. The object is passed by address, so it is declared before
// the pool and outlives it.
struct TlsFiles {
    // Off by default, so the client shows no certificate; the SASL EXTERNAL test turns it on
    // before the pool is made.
    bool client_cert = false;
    // Static, so that it fits a plain function pointer; arg brings the object back. It stops at
    // the first option that fails and returns that code.
    static int setup(void *arg, LDAP *ld, const char *) {
        TlsFiles *self = static_cast<TlsFiles *>(arg);
        int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, test_pki().file("ca.pem").c_str());
        if (rc == LDAP_SUCCESS && self->client_cert) {
            rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, test_pki().file("client.pem").c_str());
            if (rc == LDAP_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, test_pki().file("client.key").c_str());
        }
        return rc;
    }
};

class PoolTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // certificates.
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // velkLibrary keeps a pointer to this array, which is static so that it still exists after
        // SetUp returns.
        static char path[] = VELK5SSL_PATH;
        velkLibrary = path;
#endif
    }
};

// Looks into the handle's internals, which is why ldap-int.h is included. It is called only
// between checkout and release, while the test holds the handle.
bool secured(LDAP *ld) { return ld->ld_sb->velkSocHandle != nullptr; }

TEST_F(PoolTlsTest, QORLDAP_NEEDS_SLAPD(StartTlsAndLdapsOnEveryConnection)) {
    SlapdOptions options;
    options.tls = true;
    options.require_tls = true;
    SlapdServer s(options);
    ASSERT_TRUE(s.running()) << s.error();
    struct Case {
        const char *name;
        std::string uri;
        int tls;
    };
    const Case cases[] = {
        {"StartTLS", uri_of(s), LDAP_POOL_TLS_STARTTLS},
        {"ldaps", "ldaps://127.0.0.1:" + std::to_string(s.tls_port()), LDAP_POOL_TLS_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = make_config(c.uri);
        TlsFiles files;
        ldap_pool_config_set_setup_proc(config.get(), TlsFiles::setup, &files);
        ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_TLS, c.tls);
        LogLines log;
        ldap_pool_config_set_log_proc(config.get(), LogLines::collect, &log);
        Pool pool = make_pool(config.get());
        ASSERT_NE(pool, nullptr);
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_pool_checkout(pool.get(), 5000, &ld), LDAP_SUCCESS);
        EXPECT_TRUE(secured(ld));
        // The handle must go back before the pool goes out of scope, since PoolDestroy expects the
        // destruction to succeed.
        EXPECT_EQ(ldap_pool_release(pool.get(), ld, LDAP_SUCCESS), LDAP_SUCCESS);
        int rc = 0;
        EXPECT_EQ(whoami(pool.get(), &rc), std::string("dn:") + SlapdServer::alice().dn);
        bool starttls_logged = log.get().find("\"operation\":\"starttls\"") != std::string::npos;
        // Compares both ways: the StartTLS case must log the operation and the ldaps case must
        // not.
        EXPECT_EQ(starttls_logged, c.tls == LDAP_POOL_TLS_STARTTLS) << log.get();
    }
}

TEST_F(PoolTlsTest, QORLDAP_NEEDS_SLAPD(SaslExternalWithTheClientCertificate)) {
    SlapdOptions options;
    options.tls = true;
    options.sasl = true;
    SlapdServer s(options);
    ASSERT_TRUE(s.running()) << s.error();
    Config config = make_config("ldaps://127.0.0.1:" + std::to_string(s.tls_port()));
    TlsFiles files;
    files.client_cert = true;
    ldap_pool_config_set_setup_proc(config.get(), TlsFiles::setup, &files);
    // Takes the place of the simple bind as alice that make_config set. No name or password is
    // given, as EXTERNAL takes the identity from the TLS layer.
    ASSERT_EQ(ldap_pool_config_set_sasl_bind(config.get(), nullptr, "EXTERNAL", 0, nullptr, nullptr), LDAP_SUCCESS);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    int rc = 0;
    // The answer must be bob, from the client certificate; alice here would mean that the simple
    // bind was still in use.
    EXPECT_EQ(whoami(pool.get(), &rc), std::string("dn:") + SlapdServer::bob().dn);
    EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST_F(PoolTlsTest, QORLDAP_NEEDS_SLAPD(UntrustedServerIsQuarantined)) {
    SlapdOptions bad_options;
    bad_options.tls = true;
    // The setup function trusts only ca.pem, so the handshake with this server fails although the
    // server itself is running.
    bad_options.server_cert = "other-ca";
    SlapdServer bad(bad_options);
    SlapdOptions good_options;
    good_options.tls = true;
    SlapdServer good(good_options);
    ASSERT_TRUE(bad.running()) << bad.error();
    ASSERT_TRUE(good.running()) << good.error();
    Config config = make_config(uri_of(bad) + " " + uri_of(good));
    TlsFiles files;
    ldap_pool_config_set_setup_proc(config.get(), TlsFiles::setup, &files);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_TLS, LDAP_POOL_TLS_STARTTLS);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    LDAP *ld = nullptr;
    // The untrusted server is first in the list, yet the caller sees no error: the checkout goes
    // on to the second server within its 5000 ms.
    ASSERT_EQ(ldap_pool_checkout(pool.get(), 5000, &ld), LDAP_SUCCESS);
    EXPECT_TRUE(secured(ld));
    EXPECT_EQ(ldap_pool_release(pool.get(), ld, LDAP_SUCCESS), LDAP_SUCCESS);
    Stats st = stats_of(pool.get());
    // One failed connect is enough to quarantine server 0, and the single connection opened on
    // server 1 is the one checked out above.
    EXPECT_EQ(ldap_pool_stats_get(st.get(), 0, LDAP_POOL_STAT_QUARANTINED), 1u);
    EXPECT_EQ(ldap_pool_stats_get(st.get(), 0, LDAP_POOL_STAT_CONNECT_FAILURES), 1u);
    EXPECT_EQ(ldap_pool_stats_get(st.get(), 1, LDAP_POOL_STAT_CONNECTIONS_OPENED), 1u);
}

}  // namespace
