// tls_slapd_test.cpp: TLS end to end. The client library loads the project's
// toolkit (libvelk5ssl.so, found beside libqorldap.so) and talks to throwaway
// slapd servers set up with the test PKI: ldaps:// and StartTLS, servers with
// bad certificates, client certificates, key databases and stash files,
// cipher restriction, and a replaced SSL environment. The servers log every
// connection and operation, so a test sees from the server's side that an
// operation went over TLS, or that none reached it.
//
// SSL is initialised once per process and never undone, so the tests that
// need a process of their own (failed and stash-based initialisations, a
// replaced environment) run as death tests in a child started anew from the
// executable; the others share one initialisation with the client key
// database.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ldap-int.h"
#include "ldap.h"
#include "slapd_server.h"
#include "tls_policy.h"
#include "trace_capture.h"

namespace {

using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;
using qorldap_test::tls_policy_refuses_suite;
using qorldap_test::tls_policy_refuses_version;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr char kStartTls[] = "1.3.6.1.4.1.1466.20037";
constexpr char kWhoAmIRequest[] = "EXT oid=1.3.6.1.4.1.4203.1.11.3";
// What the server logs for any request on any connection.
constexpr char kAnyRequest[] = " op=";

// Toolkit codes the tests expect (the toolkit's own list is
// libraries/velk5ssl/velkcodes.h).
constexpr int kCertValidation = 8;
constexpr int kNoKeyfilePassword = 201;
constexpr int kKeyringOpenError = 202;
constexpr int kKeyfileInvalidFormat = 103;
constexpr int kBadDate = 401;
constexpr int kBadKeyfileLabel = 407;
constexpr int kBadKeyfilePassword = 408;
constexpr int kBadPeer = 415;
constexpr int kPermissionDenied = 416;
constexpr int kSelfSigned = 417;

std::string pki_file(const char *name) { return test_pki().file(name); }

// The servers of this process, one per set of options, started on first use
// and stopped at exit.
SlapdServer &server(const std::string &name, const SlapdOptions &options) {
    static std::map<std::string, std::unique_ptr<SlapdServer>> servers;
    auto &slot = servers[name];
    if (!slot) slot = std::make_unique<SlapdServer>(options);
    return *slot;
}

SlapdOptions tls_options() {
    SlapdOptions o;
    o.tls = true;
    o.log_operations = true;
    return o;
}

SlapdServer &secure_server() {
    SlapdOptions o = tls_options();
    o.require_tls = true;
    return server("require-tls", o);
}

SlapdServer &client_cert_server(bool tls12_only) {
    SlapdOptions o = tls_options();
    o.demand_client_cert = true;
    o.tls12_only = tls12_only;
    return server(tls12_only ? "client-cert-tls12" : "client-cert", o);
}

SlapdServer &tls12_server() {
    SlapdOptions o = tls_options();
    o.tls12_only = true;
    return server("tls12", o);
}

SlapdServer &bad_cert_server(const std::string &variant) {
    SlapdOptions o = tls_options();
    o.server_cert = variant;
    return server(variant, o);
}

// True once the server's log holds text; the server writes its log while it
// works, so a line about an answered request may trail the answer a little.
bool log_shows(const SlapdServer &s, const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// What a who-am-I gave: its result, the handle's error state, the identity.
struct Outcome {
    int rc;
    int ld_errno;
    int exterror;
    std::string identity;
};

Outcome who_am_i(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    Outcome o{};
    o.rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    o.ld_errno = ldap_get_errno(ld);
    o.exterror = ldap_get_exterror(ld);
    if (data != nullptr) o.identity.assign(data->bv_val, data->bv_len);
    std::free(oid);
    ber_bvfree(data);
    return o;
}

// An anonymous simple bind as the first operation of a handle: its result is
// the handle's error code, so a failure to secure the connection shows in it.
Outcome first_bind(LDAP *ld) {
    Outcome o{};
    o.rc = ldap_simple_bind_s(ld, nullptr, nullptr);
    o.ld_errno = ldap_get_errno(ld);
    o.exterror = ldap_get_exterror(ld);
    return o;
}

Handle ssl_handle(const SlapdServer &s, const char *label = nullptr, const char *host = nullptr) {
    return Handle(ldap_ssl_init(host != nullptr ? host : s.host(), s.tls_port(), label));
}

// The negotiated cipher spec of the handle's connection.
std::string negotiated_cipher(LDAP *ld) {
    if (ld->ld_sb == nullptr || ld->ld_sb->velkSocHandle == nullptr) return "";
    const char *spec = getSSLCipher(*ld->ld_sb->velkSocHandle);
    return spec != nullptr ? spec : "";
}

// The client library finds the toolkit by its file name through its own run
// path. Under the sanitizers, whose dlopen stands between the library and
// the loader and so hides that run path, the toolkit is named by its full
// path instead.
void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

// The shared initialisation of the tests that run in this process: the
// client key database (the test CA and the client certificate) with its
// password.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        name_the_toolkit();
        static int rc = -1, reason = -1;
        if (rc == -1) {
            rc = ldap_ssl_client_init(pki_file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason);
        }
        ASSERT_EQ(rc, LDAP_SUCCESS) << "reason " << reason << " " << getVelkError(reason);
    }

    static void require(const SlapdServer &s) { ASSERT_TRUE(s.running()) << s.error(); }
};

TEST_F(TlsTest, LdapsWhoAmIGoesOverTlsWhereTheServerRequiresIt) {
    SlapdServer &s = secure_server();
    require(s);

    // Without TLS the server refuses to answer.
    Handle plain(ldap_init(s.host(), s.port()));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(who_am_i(plain.get()).rc, LDAP_CONFIDENTIALITY_REQUIRED);

    // By address (checked against the certificate's IP address) and by name
    // (its DNS name), anonymous and bound.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Handle ld = ssl_handle(s, nullptr, host);
        ASSERT_NE(ld, nullptr);
        Outcome anonymous = who_am_i(ld.get());
        EXPECT_EQ(anonymous.rc, LDAP_SUCCESS);
        EXPECT_EQ(anonymous.identity, "");
        qorldap_test::SlapdUser alice = SlapdServer::alice();
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), alice.dn, alice.password), LDAP_SUCCESS);
        Outcome bound = who_am_i(ld.get());
        EXPECT_EQ(bound.rc, LDAP_SUCCESS);
        EXPECT_EQ(bound.identity, std::string("dn:") + alice.dn);
        const std::string no_tls13 = tls_policy_refuses_version(TLS1_3_VERSION);
        if (no_tls13.empty()) {
            EXPECT_EQ(negotiated_cipher(ld.get()).size(), 4u) << "a TLS 1.3 suite has a four-digit number";
        } else {
            std::printf("not checked that a TLS 1.3 suite is negotiated: %s\n", no_tls13.c_str());
        }
    }
    EXPECT_TRUE(log_shows(s, "TLS established"));
    EXPECT_TRUE(log_shows(s, kWhoAmIRequest));
}

TEST_F(TlsTest, StartTlsSecuresThePlainConnection) {
    SlapdServer &s = secure_server();
    require(s);
    {
        Handle plain(ldap_init(s.host(), s.port()));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(who_am_i(plain.get()).rc, LDAP_CONFIDENTIALITY_REQUIRED);
    }
    // StartTLS opens the connection: the server refuses it (operationsError)
    // while it still counts an earlier operation of the connection as under
    // way, which on a busy machine can outlast that operation's answer.
    Handle ld(ldap_init(s.host(), s.port()));
    ASSERT_NE(ld, nullptr);
    char *oid = nullptr;
    berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(ld.get(), kStartTls, nullptr, nullptr, nullptr, &oid, &data), LDAP_SUCCESS);
    std::free(oid);
    ber_bvfree(data);
    // SSL is initialised in this process already: the key database given
    // here is not used.
    ASSERT_EQ(ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(ld->ld_sb->velkSocHandle, nullptr);

    Outcome after = who_am_i(ld.get());
    EXPECT_EQ(after.rc, LDAP_SUCCESS);
    EXPECT_EQ(after.exterror, 0);
    qorldap_test::SlapdUser bob = SlapdServer::bob();
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), bob.dn, bob.password), LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(ld.get()).identity, std::string("dn:") + bob.dn);
    EXPECT_TRUE(log_shows(s, "EXT oid=1.3.6.1.4.1.1466.20037"));
}

TEST_F(TlsTest, StartTlsCallsSecureThePlainConnection) {
    SlapdServer &s = secure_server();
    require(s);
    const qorldap_test::SlapdUser bob = SlapdServer::bob();
    // ldap_start_tls_s sends StartTLS itself; ldap_install_tls follows the
    // application's own StartTLS.
    for (bool own_request : {false, true}) {
        SCOPED_TRACE(own_request ? "ldap_install_tls" : "ldap_start_tls_s");
        Handle ld(ldap_init(s.host(), s.port()));
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_install_tls(ld.get()), LDAP_SERVER_DOWN);
        EXPECT_EQ(ldap_tls_inplace(ld.get()), 0);
        if (own_request) {
            char *oid = nullptr;
            berval *data = nullptr;
            ASSERT_EQ(ldap_extended_operation_s(ld.get(), kStartTls, nullptr, nullptr, nullptr, &oid, &data),
                      LDAP_SUCCESS);
            std::free(oid);
            ber_bvfree(data);
            ASSERT_EQ(ldap_install_tls(ld.get()), LDAP_SUCCESS);
        } else {
            ASSERT_EQ(ldap_start_tls_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
        }
        EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
        EXPECT_EQ(ldap_start_tls_s(ld.get(), nullptr, nullptr), LDAP_LOCAL_ERROR);
        EXPECT_EQ(ldap_install_tls(ld.get()), LDAP_LOCAL_ERROR);
        // The server requires TLS: the bind and the who-am-I go over it.
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), bob.dn, bob.password), LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()).identity, std::string("dn:") + bob.dn);
    }
}

TEST_F(TlsTest, StartTlsRefusedOrFailedHandshake) {
    // A server without TLS refuses StartTLS: the connection goes on in the clear.
    SlapdServer &plain = server("plain", SlapdOptions{});
    require(plain);
    Handle ld(ldap_init(plain.host(), plain.port()));
    ASSERT_NE(ld, nullptr);
    int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    EXPECT_GT(rc, LDAP_SUCCESS);
    EXPECT_LE(rc, LDAP_OTHER);
    EXPECT_EQ(ldap_tls_inplace(ld.get()), 0);
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
    // A certificate from another CA: the handshake fails and the connection goes.
    SlapdServer &bad = bad_cert_server("other-ca");
    require(bad);
    Handle other(ldap_init(bad.host(), bad.port()));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ldap_start_tls_s(other.get(), nullptr, nullptr), LDAP_SSL_CONNECT_FAILED);
    EXPECT_EQ(ldap_get_exterror(other.get()), kCertValidation);
    EXPECT_EQ(ldap_tls_inplace(other.get()), 0);
    int fd = -2;
    ldap_get_option(other.get(), LDAP_OPT_DESC, &fd);
    EXPECT_EQ(fd, -1);
}

TEST_F(TlsTest, BadServerCertificatesFailTheHandshakeBeforeAnyOperation) {
    struct Case {
        const char *variant;
        int exterror;
    } cases[] = {
        {"other-ca", kCertValidation},
        {"expired", kBadDate},
        {"wrong-host", kBadPeer},
        {"self-signed", kSelfSigned},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variant);
        SlapdServer &s = bad_cert_server(c.variant);
        require(s);
        Handle ld = ssl_handle(s);
        ASSERT_NE(ld, nullptr);
        Outcome o = first_bind(ld.get());
        EXPECT_EQ(o.rc, LDAP_SSL_CONNECT_FAILED);
        EXPECT_EQ(o.ld_errno, LDAP_SSL_CONNECT_FAILED);
        EXPECT_EQ(o.exterror, c.exterror) << getVelkError(o.exterror);
        // A who-am-I on the same handle fails the same way.
        Outcome again = who_am_i(ld.get());
        EXPECT_NE(again.rc, LDAP_SUCCESS);
        EXPECT_EQ(again.exterror, c.exterror);
        // The server saw connections, and no request on them.
        EXPECT_TRUE(log_shows(s, "ACCEPT from"));
        EXPECT_EQ(s.log().find(kAnyRequest), std::string::npos) << s.log();
    }
}

TEST_F(TlsTest, AServerThatDemandsAClientCertificate) {
    SlapdServer &s = client_cert_server(false);
    require(s);

    Handle with_label = ssl_handle(s, TestPki::client_label());
    ASSERT_NE(with_label, nullptr);
    EXPECT_EQ(who_am_i(with_label.get()).rc, LDAP_SUCCESS);
    EXPECT_STREQ(getSSLClientLabel(*with_label->ld_sb->velkSocHandle), TestPki::client_label());
    EXPECT_TRUE(log_shows(s, kWhoAmIRequest));
    size_t answered = occurrences(s.log(), kWhoAmIRequest);

    // Without a certificate: under TLS 1.3 the handshake completes on the
    // client's side and the server ends the connection when it reads the
    // (missing) certificate, before any request.
    Handle without = ssl_handle(s);
    ASSERT_NE(without, nullptr);
    EXPECT_NE(who_am_i(without.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(occurrences(s.log(), kWhoAmIRequest), answered);

    // A label the key database does not hold is refused before the
    // handshake: the toolkit's code is the result and the handle's error.
    Handle unknown = ssl_handle(s, "no-such-label");
    ASSERT_NE(unknown, nullptr);
    Outcome o = first_bind(unknown.get());
    EXPECT_EQ(o.rc, kBadKeyfileLabel);
    EXPECT_EQ(o.ld_errno, kBadKeyfileLabel);
    EXPECT_EQ(o.exterror, kBadKeyfileLabel);
    EXPECT_EQ(occurrences(s.log(), kWhoAmIRequest), answered);
}

TEST_F(TlsTest, UnderTls12AMissingClientCertificateFailsTheHandshake) {
    QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(TLS1_2_VERSION));
    SlapdServer &s = client_cert_server(true);
    require(s);
    Handle without = ssl_handle(s);
    ASSERT_NE(without, nullptr);
    Outcome o = first_bind(without.get());
    EXPECT_EQ(o.rc, LDAP_SSL_CONNECT_FAILED);
    EXPECT_NE(o.exterror, 0) << "the toolkit's reason";
    Handle with_label = ssl_handle(s, TestPki::client_label());
    EXPECT_EQ(who_am_i(with_label.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(occurrences(s.log(), kWhoAmIRequest), 1u);
}

TEST_F(TlsTest, ACipherRestrictionNegotiatesThatTls12Suite) {
    SlapdServer &s = tls12_server();
    require(s);
    struct Case {
        const char *spec;
        const char *suite;  // OpenSSL's name of the suite
    } cases[] = {
        {"9C", "AES128-GCM-SHA256"},  // TLS_RSA_WITH_AES_128_GCM_SHA256
        {"9D", "AES256-GCM-SHA384"},  // TLS_RSA_WITH_AES_256_GCM_SHA384
    };
    std::string refused;
    size_t negotiated = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string reason = tls_policy_refuses_suite(c.suite);
        if (!reason.empty()) {
            std::printf("case %s (%s) skipped: %s\n", c.spec, c.suite, reason.c_str());
            refused += std::string(refused.empty() ? "" : "; ") + c.suite + ": " + reason;
            continue;
        }
        Handle ld = ssl_handle(s);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_set_cipher(ld.get(), c.spec), LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
        EXPECT_EQ(negotiated_cipher(ld.get()), c.spec);
        negotiated++;
    }
    if (negotiated > 0) {
        EXPECT_TRUE(log_shows(s, "tls_proto=TLS1.2"));
    }

    // A string that names no suite this TLS stack offers is refused by the
    // toolkit before the handshake.
    Handle none = ssl_handle(s);
    ASSERT_EQ(ldap_set_cipher(none.get(), "0001"), LDAP_SUCCESS);
    EXPECT_EQ(first_bind(none.get()).rc, LDAP_SSL_BAD_PARAMETER);
    if (negotiated == 0) GTEST_SKIP() << refused;
}

// ---- Tests in a process of their own -------------------------------------------

// Runs scenario as a death test: in a child started anew from the
// executable, whose exit status says whether the scenario's expectations
// held (its failures are printed by the child). The parent waits for the
// child without a limit, so the child gives itself one: a scenario that
// hangs ends by SIGALRM after kFreshProcessLimitSeconds.
constexpr unsigned kFreshProcessLimitSeconds = 60;
#define EXPECT_IN_FRESH_PROCESS(scenario)                                    \
    do {                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                      \
        EXPECT_EXIT(                                                         \
            {                                                                \
                alarm(kFreshProcessLimitSeconds);                            \
                scenario();                                                  \
                std::exit(::testing::Test::HasFailure() ? 1 : 0);            \
            },                                                               \
            ::testing::ExitedWithCode(0), "");                               \
    } while (0)

// A directory of its own for key databases and stash files, removed at the end.
struct ScratchDir {
    ScratchDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qorldap-kdb-XXXXXX";
        path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string file(const char *name) const { return path + "/" + name; }
    std::string path;
};

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

void copy_file(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0600);
}

// Failed initialisations leave SSL uninitialised, so they can follow one
// another; the last one, with a stash file, succeeds.
void initialisation_failures_then_a_stash_file() {
    name_the_toolkit();
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string kdb = scratch.file("keys.kdb");
    const std::string stash = scratch.file("keys.sth");
    copy_file(pki_file("trust.kdb"), kdb);
    write_file(scratch.file("not-pkcs12.kdb"), "-----BEGIN CERTIFICATE-----\n", 0600);

    struct Case {
        const char *name;
        std::string keyfile;
        const char *password;
        const char *stash_bytes;  // nullptr: no stash file
        mode_t stash_mode;
        int rc;
        int reason;
    } cases[] = {
        {"wrong password", kdb, "not-the-password", nullptr, 0, LDAP_SSL_INIT_CALL_FAILED, kBadKeyfilePassword},
        {"missing key database", scratch.file("missing.kdb"), TestPki::kdb_password(), nullptr, 0,
         LDAP_SSL_INIT_CALL_FAILED, kKeyringOpenError},
        {"not PKCS#12", scratch.file("not-pkcs12.kdb"), TestPki::kdb_password(), nullptr, 0,
         LDAP_SSL_INIT_CALL_FAILED, kKeyfileInvalidFormat},
        {"no password, no stash file", kdb, nullptr, nullptr, 0, LDAP_SSL_INIT_CALL_FAILED, kNoKeyfilePassword},
        {"stash readable by others", kdb, nullptr, TestPki::kdb_password(), 0644, LDAP_SSL_INIT_CALL_FAILED,
         kPermissionDenied},
        {"stash writable by the group", kdb, nullptr, TestPki::kdb_password(), 0620, LDAP_SSL_INIT_CALL_FAILED,
         kPermissionDenied},
        {"stash with a wrong password", kdb, nullptr, "wrong", 0600, LDAP_SSL_INIT_CALL_FAILED, kBadKeyfilePassword},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(stash);
        if (c.stash_bytes != nullptr) write_file(stash, c.stash_bytes, c.stash_mode);
        int reason = -1;
        EXPECT_EQ(ldap_ssl_client_init(c.keyfile.c_str(), c.password, 0, &reason), c.rc);
        EXPECT_EQ(reason, c.reason) << getVelkError(reason);
    }

    // As root, a stash file of another user is refused however tight its mode.
    if (geteuid() == 0) {
        write_file(stash, TestPki::kdb_password(), 0600);
        ASSERT_EQ(chown(stash.c_str(), 65534, 65534), 0);
        int reason = -1;
        EXPECT_EQ(ldap_ssl_client_init(kdb.c_str(), nullptr, 0, &reason), LDAP_SSL_INIT_CALL_FAILED);
        EXPECT_EQ(reason, kPermissionDenied);
    }

    // The stash file next to the key database, readable by its owner only.
    std::filesystem::remove(stash);
    write_file(stash, TestPki::kdb_password(), 0600);
    int reason = -1;
    ASSERT_EQ(ldap_ssl_client_init(kdb.c_str(), nullptr, 0, &reason), LDAP_SUCCESS) << getVelkError(reason);
    SlapdServer &s = secure_server();
    ASSERT_TRUE(s.running()) << s.error();
    Handle ld = ssl_handle(s);
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
}

TEST(TlsInitTest, InitialisationFailuresAndStashFiles) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    EXPECT_IN_FRESH_PROCESS(initialisation_failures_then_a_stash_file);
}

std::string pointer_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// ldap_ssl_environment_init while a connection is open: the old connection
// keeps its environment, new handles get the new one, and the old one is
// closed when its last handle goes.
void a_replaced_environment() {
    name_the_toolkit();
    SlapdServer &plain_tls = secure_server();
    SlapdServer &demanding = client_cert_server(false);
    ASSERT_TRUE(plain_tls.running()) << plain_tls.error();
    ASSERT_TRUE(demanding.running()) << demanding.error();
    int reason = -1;
    // First environment: trust only, no client certificate.
    ASSERT_EQ(ldap_ssl_client_init(pki_file("trust.kdb").c_str(), TestPki::kdb_password(), 0, &reason),
              LDAP_SUCCESS);
    Handle old_handle = ssl_handle(plain_tls);
    ASSERT_EQ(who_am_i(old_handle.get()).rc, LDAP_SUCCESS);
    Velk_Env_Ref *old_env = old_handle->velkEnv;
    velk_handle old_toolkit_env = old_env->envHandle;
    EXPECT_STREQ(getSSLKeydatabase(old_toolkit_env), pki_file("trust.kdb").c_str());

    // Second environment: the client key database.
    ASSERT_EQ(ldap_ssl_environment_init(pki_file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason),
              LDAP_SUCCESS);
    Handle new_handle = ssl_handle(demanding, TestPki::client_label());
    ASSERT_NE(new_handle, nullptr);
    EXPECT_NE(new_handle->velkEnv, old_env);
    EXPECT_EQ(who_am_i(new_handle.get()).rc, LDAP_SUCCESS) << "the new environment holds the client certificate";

    // The old connection goes on over the old environment.
    EXPECT_EQ(old_handle->velkEnv, old_env);
    EXPECT_EQ(who_am_i(old_handle.get()).rc, LDAP_SUCCESS);

    qorldap_test::TraceCapture traces;
    old_handle.reset();
    EXPECT_TRUE(traces.contains("freeVelkEnvRef() velk_environment_close(" + pointer_text(old_toolkit_env) +
                                ") and free " + pointer_text(old_env) + "\n"));
    EXPECT_EQ(who_am_i(new_handle.get()).rc, LDAP_SUCCESS);
}

TEST(TlsInitTest, EnvironmentReplacedWhileConnectionsAreOpen) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    EXPECT_IN_FRESH_PROCESS(a_replaced_environment);
}

}  // namespace
