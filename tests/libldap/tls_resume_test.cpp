// tls_resume_test.cpp: TLS session resumption through the client library.
// Handles share the process's SSL environment, and with it the sessions of
// the toolkit (libvelk5ssl.so, loaded by the library): a second handle to
// the same server, and a handle that reconnects after its connection was
// lost, resume the session of the first; a handle on a new environment
// does not. Debian's slapd never resumes, so the server here is an OpenSSL
// server of the test (tests/velk5ssl/tls_front.h) that counts the resumed
// handshakes and relays the LDAP bytes to the plain port of the shared
// slapd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ldap-int.h"
#include "ldap.h"
#include "slapd_server.h"
#include "../velk5ssl/tls_front.h"

namespace {

using qorldap_test::SlapdTest;
using qorldap_test::test_pki;
using qorldap_test::TestPki;
using velk_test::TlsFront;
using velk_test::TlsFrontOptions;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

int who_am_i(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    std::free(oid);
    ber_bvfree(data);
    return rc;
}

// Under the sanitizers, whose dlopen hides the client library's run path,
// the toolkit is named by its full path.
void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

class TlsResumeTest : public SlapdTest {
protected:
    void SetUp() override {
        SlapdTest::SetUp();
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        name_the_toolkit();
    }
    static int initialise(bool anew) {
        int reason = 0;
        const std::string kdb = test_pki().file("trust.kdb");
        return anew ? ldap_ssl_environment_init(kdb.c_str(), TestPki::kdb_password(), 0, &reason)
                    : ldap_ssl_client_init(kdb.c_str(), TestPki::kdb_password(), 0, &reason);
    }
};

TEST_F(TlsResumeTest, HandlesOfOneEnvironmentResumeAndReconnectsToo) {
    TlsFrontOptions o;
    o.cert_chain = test_pki().file("server-good.pem");
    o.key = test_pki().file("leaf.key");
    o.backend_port = server().port();
    TlsFront front(o);
    ASSERT_TRUE(front.running());
    ASSERT_EQ(initialise(false), LDAP_SUCCESS);

    Handle first(ldap_ssl_init("127.0.0.1", front.port(), nullptr));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(who_am_i(first.get()), LDAP_SUCCESS);
    first.reset();
    EXPECT_EQ(front.resumed(), 0);

    // Another handle of the same environment.
    Handle second(ldap_ssl_init("127.0.0.1", front.port(), nullptr));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(who_am_i(second.get()), LDAP_SUCCESS);
    EXPECT_EQ(front.resumed(), 1);

    // The connection is lost: the request that meets the loss fails, the
    // next one reconnects, and resumes.
    front.drop_connections();
    int rc = who_am_i(second.get());
    if (rc != LDAP_SUCCESS) rc = who_am_i(second.get());
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(front.handshakes(), 3);
    EXPECT_EQ(front.resumed(), 2);

    // A new environment starts without sessions; the old one's handle keeps
    // its own.
    ASSERT_EQ(initialise(true), LDAP_SUCCESS);
    Handle fresh(ldap_ssl_init("127.0.0.1", front.port(), nullptr));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(who_am_i(fresh.get()), LDAP_SUCCESS);
    EXPECT_EQ(front.handshakes(), 4);
    EXPECT_EQ(front.resumed(), 2) << "no session crosses environments";
}

}  // namespace
