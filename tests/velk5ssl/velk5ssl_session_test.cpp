// velk5ssl_session_test.cpp: what a secure socket takes from and gives to the
// ones before it in its environment, linked directly: resumed sessions
// (against an OpenSSL server of the test, tls_front.h, which counts them;
// slapd never resumes), the chain of a client certificate as the server
// receives it, and key databases written with OpenSSL's legacy algorithms.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "slapd_server.h"
#include "tls_front.h"
#include "tls_policy.h"
#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace {

using qorldap_test::test_pki;
using qorldap_test::TestPki;
using qorldap_test::tls_policy_refuses_suite;
using qorldap_test::tls_policy_refuses_version;
using velk_test::Environment;
using velk_test::initialise;
using velk_test::pki_file;
using velk_test::Socket;
using velk_test::TlsFront;
using velk_test::TlsFrontOptions;

TlsFrontOptions front_options(int max_version = 0, const char *cert = "server-good.pem") {
    TlsFrontOptions o;
    o.cert_chain = pki_file(cert);
    o.key = pki_file("leaf.key");
    o.max_version = max_version;
    return o;
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How one connection went: the handshake's code and whether it resumed.
struct Outcome {
    int rc = -1;
    bool resumed = false;
};

// Settings of one connection.
struct Dial {
    const char *host = "localhost";
    const char *label = nullptr;
    const char *specs = nullptr;
};

// Connects a secure socket of env to the server at port, runs the
// handshake and one echoed exchange (through which TLS 1.3 tickets arrive),
// and closes it. The code is the first failure's of the three.
Outcome connect_once(velk_handle env, int port, const Dial &dial = {}) {
    Outcome out;
    int fd = tcp_connect(port);
    if (fd < 0) return out;
    Socket soc;
    EXPECT_EQ(velk_secure_soc_open(env, &soc.h), 0);
    EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, fd), 0);
    EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_IO_TIMEOUT, 10000), 0);
    EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, dial.host, 0), 0);
    if (dial.label != nullptr) {
        EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_KEYRING_LABEL, dial.label, 0), 0);
    }
    if (dial.specs != nullptr) {
        EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_V3_CIPHER_SPECS, dial.specs, 0), 0);
    }
    out.rc = velk_secure_soc_init(soc.h);
    if (out.rc == 0) {
        int resumed = -1;
        EXPECT_EQ(velk_attribute_get_numeric_value(soc.h, VELK_SESSION_RESUMED, &resumed), 0);
        out.resumed = resumed == 1;
        // A TLS 1.3 server refuses a client certificate only once the
        // client has finished its handshake: the read then fails.
        int moved = 0, got = 0;
        char echo[4];
        out.rc = velk_secure_soc_write(soc.h, "ping", 4, &moved);
        while (out.rc == 0 && got < 4) {
            out.rc = velk_secure_soc_read(soc.h, echo + got, 4 - got, &moved);
            if (moved == 0) break;
            got += moved;
        }
        if (out.rc == 0 && got < 4) out.rc = VELK_ERROR_SOCKET_CLOSED;
    }
    velk_secure_soc_close(&soc.h);
    close(fd);
    return out;
}

// An environment over the client key database, with the given session
// settings (negative: the default).
int open_environment(Environment &env, int timeout = -1, int cache_size = -1) {
    if (timeout >= 0) {
        EXPECT_EQ(velk_attribute_set_numeric_value(env.h, VELK_V3_SESSION_TIMEOUT, timeout), 0);
    }
    if (cache_size >= 0) {
        EXPECT_EQ(velk_attribute_set_numeric_value(env.h, VELK_SESSION_CACHE_SIZE, cache_size), 0);
    }
    return initialise(env, pki_file("client.kdb"), TestPki::kdb_password());
}

class SessionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test_pki().ready()) << test_pki().error; }
};

// The same at TLS 1.2 (session tickets) and TLS 1.3 (tickets used once).
class SessionTest : public SessionSettingsTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        SessionSettingsTest::SetUp();
        QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(GetParam()));
    }
};

std::string version_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), version_name);

TEST_P(SessionTest, LaterConnectionsToTheSameServerResume) {
    TlsFront front(front_options(GetParam()));
    ASSERT_TRUE(front.running());
    Environment env;
    ASSERT_EQ(open_environment(env), 0);
    Outcome first = connect_once(env.h, front.port());
    ASSERT_EQ(first.rc, 0);
    EXPECT_FALSE(first.resumed);
    for (int i = 0; i < 3; i++) {
        Outcome later = connect_once(env.h, front.port());
        ASSERT_EQ(later.rc, 0) << i;
        EXPECT_TRUE(later.resumed) << i;
    }
    EXPECT_EQ(front.handshakes(), 4);
    EXPECT_EQ(front.resumed(), 3) << "the server counts the resumptions too";
}

TEST_P(SessionTest, ASessionGoesOnlyWhereItIsSafe) {
    TlsFront front(front_options(GetParam()));
    TlsFront elsewhere(front_options(GetParam()));
    ASSERT_TRUE(front.running() && elsewhere.running());
    Environment env, other;
    ASSERT_EQ(open_environment(env), 0);
    ASSERT_EQ(open_environment(other), 0);
    struct Case {
        const char *name;
        velk_handle env;
        int port;
        Dial dial;
    } cases[] = {
        // The certificate names both, but the session was made for localhost.
        {"another host name, same server", env.h, front.port(), {"127.0.0.1", nullptr, nullptr}},
        {"another port", env.h, elsewhere.port(), {}},
        {"with a client certificate", env.h, front.port(), {"localhost", TestPki::client_label(), nullptr}},
        {"with a cipher restriction", env.h, front.port(), {"localhost", nullptr, "9C9D"}},
        {"another environment", other.h, front.port(), {}},
    };
    // The specs name two TLS 1.2 suites; the toolkit takes them if it may use either.
    std::string no_specs = tls_policy_refuses_suite("AES128-GCM-SHA256");
    if (tls_policy_refuses_suite("AES256-GCM-SHA384").empty()) no_specs.clear();
    int rounds = 0;
    for (const Case &c : cases) {
        if (c.dial.specs != nullptr && velk_test::policy_skips_case(c.name, no_specs)) continue;
        rounds++;
        // Each time: a session for localhost at the front, then the case.
        ASSERT_EQ(connect_once(env.h, front.port()).rc, 0) << c.name;
        Outcome out = connect_once(c.env, c.port, c.dial);
        EXPECT_EQ(out.rc, 0) << c.name;
        EXPECT_FALSE(out.resumed) << c.name;
    }
    EXPECT_EQ(front.resumed() + elsewhere.resumed(), rounds - 1)
        << "only the first connection of each round but the first made a full handshake";
}

TEST_P(SessionTest, AServerRestartedWithAWrongCertificateStillFails) {
    TlsFront front(front_options(GetParam()));
    ASSERT_TRUE(front.running());
    Environment env;
    ASSERT_EQ(open_environment(env), 0);
    ASSERT_EQ(connect_once(env.h, front.port()).rc, 0);
    // A server that lost its sessions and now shows a certificate for another
    // host: the full handshake checks the name again.
    ASSERT_TRUE(front.restart(pki_file("server-wrong-host.pem")));
    EXPECT_EQ(connect_once(env.h, front.port()).rc, VELK_ERROR_BAD_PEER);
    // Back to the right certificate: a full handshake, nothing left to offer.
    ASSERT_TRUE(front.restart());
    Outcome again = connect_once(env.h, front.port());
    EXPECT_EQ(again.rc, 0);
    EXPECT_FALSE(again.resumed);
    EXPECT_EQ(front.resumed(), 0);
}

TEST_P(SessionTest, AFailedHandshakeForgetsTheServersSessions) {
    // The server still knows the session, but the client dropped it when a
    // handshake to that server failed in between.
    TlsFront front(front_options(GetParam()));
    ASSERT_TRUE(front.running());
    Environment env;
    ASSERT_EQ(open_environment(env), 0);
    ASSERT_EQ(connect_once(env.h, front.port()).rc, 0);
    // The server dies under the next handshake. (A client that shuts its
    // own socket instead races the server: closed both ways, the socket
    // may no longer name the server whose sessions to offer or forget;
    // closed for reading only, the server's answer may still be read.)
    front.close_next_connection();
    EXPECT_NE(connect_once(env.h, front.port()).rc, 0);
    Outcome after = connect_once(env.h, front.port());
    EXPECT_EQ(after.rc, 0);
    EXPECT_FALSE(after.resumed);
}

TEST_F(SessionSettingsTest, NoSessionsWithoutTimeOrRoom) {
    QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(TLS1_2_VERSION));
    TlsFront front(front_options(TLS1_2_VERSION));
    ASSERT_TRUE(front.running());
    struct Case {
        const char *name;
        int timeout, cache_size;
    } cases[] = {{"session timeout 0", 0, -1}, {"cache size 0", -1, 0}};
    for (const Case &c : cases) {
        Environment env;
        ASSERT_EQ(open_environment(env, c.timeout, c.cache_size), 0) << c.name;
        for (int i = 0; i < 2; i++) {
            Outcome out = connect_once(env.h, front.port());
            EXPECT_EQ(out.rc, 0) << c.name;
            EXPECT_FALSE(out.resumed) << c.name;
        }
    }
    EXPECT_EQ(front.resumed(), 0);
}

TEST_F(SessionSettingsTest, TheOldestSessionsGoFirstAndTheTimeoutEndsThem) {
    QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(TLS1_2_VERSION));
    TlsFront a(front_options(TLS1_2_VERSION)), b(front_options(TLS1_2_VERSION)), c(front_options(TLS1_2_VERSION));
    ASSERT_TRUE(a.running() && b.running() && c.running());
    {
        Environment env;
        ASSERT_EQ(open_environment(env, 600, 2), 0);  // two sessions
        int size = 0;
        EXPECT_EQ(velk_attribute_get_numeric_value(env.h, VELK_SESSION_CACHE_SIZE, &size), 0);
        EXPECT_EQ(size, 2);
        for (TlsFront *f : {&a, &b, &c}) ASSERT_EQ(connect_once(env.h, f->port()).rc, 0);
        EXPECT_FALSE(connect_once(env.h, a.port()).resumed) << "a's session made room for c's";
        EXPECT_TRUE(connect_once(env.h, c.port()).resumed);
    }
    // Timeouts count in whole seconds: three, so that a loaded machine's
    // handshakes cannot outlast the session before it is offered again.
    Environment env;
    ASSERT_EQ(open_environment(env, 3, 2), 0);
    ASSERT_EQ(connect_once(env.h, c.port()).rc, 0);
    EXPECT_TRUE(connect_once(env.h, c.port()).resumed);
    std::this_thread::sleep_for(std::chrono::milliseconds(4100));
    EXPECT_FALSE(connect_once(env.h, c.port()).resumed) << "older than the session timeout";
}

TEST_F(SessionSettingsTest, ThreadsShareTheEnvironmentsSessions) {
    TlsFront front(front_options());
    ASSERT_TRUE(front.running());
    Environment env;
    ASSERT_EQ(open_environment(env), 0);
    constexpr int kThreads = 8, kEach = 12;
    std::atomic<int> failed{0}, resumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                // Half of them on a key of their own, half on the shared one.
                Dial dial;
                if (t % 2 == 1) dial.host = "127.0.0.1";
                Outcome out = connect_once(env.h, front.port(), dial);
                if (out.resumed) resumed++;
                if (out.rc != 0) {
                    // One failure is enough: a server that stalls costs
                    // each thread one time limit, not a dozen.
                    failed++;
                    break;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(front.resumed(), resumed.load());
    // Each key's first connections, made at once, may all be full ones.
    EXPECT_GE(resumed, kThreads * kEach - 2 * kThreads);
}

// ---- Key databases made with the stock tool ------------------------------------------

// A scratch directory with key databases made by the openssl tool from the
// test PKI: a client certificate issued by an intermediate authority of the
// test CA, in one file with that intermediate, the root and an unrelated
// authority, and in one file without the intermediate; and the client key
// database written with the legacy algorithms.
class MadeKeyDatabases {
public:
    MadeKeyDatabases() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/velk-kdb-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        std::ofstream(file("ext.cnf")) << "[intermediate]\n"
                                          "basicConstraints = critical, CA:TRUE, pathlen:0\n"
                                          "keyUsage = critical, keyCertSign, cRLSign\n"
                                          "subjectKeyIdentifier = hash\n"
                                          "authorityKeyIdentifier = keyid\n"
                                          "[client]\n"
                                          "basicConstraints = CA:FALSE\n"
                                          "keyUsage = critical, digitalSignature\n"
                                          "extendedKeyUsage = clientAuth\n"
                                          "authorityKeyIdentifier = keyid\n";
        const std::string pw = "file:" + pki_file("kdb.pw");
        const std::string steps[] = {
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + file("int.key"),
            "openssl req -new -key " + file("int.key") + " -subj '/CN=qorldap test intermediate' -out " +
                file("int.csr"),
            "openssl x509 -req -in " + file("int.csr") + " -CA " + pki_file("ca.pem") + " -CAkey " +
                pki_file("ca.key") + " -set_serial 7001 -days 30 -extfile " + file("ext.cnf") +
                " -extensions intermediate -out " + file("int.pem"),
            "openssl req -new -key " + pki_file("client.key") + " -subj '/CN=qorldap chained client' -out " +
                file("chained.csr"),
            "openssl x509 -req -in " + file("chained.csr") + " -CA " + file("int.pem") + " -CAkey " +
                file("int.key") + " -set_serial 7002 -days 30 -extfile " + file("ext.cnf") +
                " -extensions client -out " + file("chained.pem"),
            "cat " + file("int.pem") + " " + pki_file("ca.pem") + " " + pki_file("other-ca.pem") + " > " +
                file("with-int.pem"),
            "openssl pkcs12 -export -in " + file("chained.pem") + " -inkey " + pki_file("client.key") +
                " -name chained -certfile " + file("with-int.pem") + " -passout " + pw + " -out " +
                file("chained.kdb"),
            "openssl pkcs12 -export -in " + file("chained.pem") + " -inkey " + pki_file("client.key") +
                " -name chained -certfile " + pki_file("ca.pem") + " -passout " + pw + " -out " +
                file("no-int.kdb"),
        };
        // The tool has a minute for each step: a hung one fails the step.
        for (const std::string &step : steps) {
            if (std::system(("timeout 60 " + step + " 2>/dev/null").c_str()) != 0) {
                error_ = step;
                return;
            }
        }
        // Without the legacy provider the tool cannot write such a file.
        const std::string legacy = "openssl pkcs12 -export -legacy -in " + pki_file("client.pem") + " -inkey " +
                                   pki_file("client.key") + " -name " + TestPki::client_label() + " -certfile " +
                                   pki_file("ca.pem") + " -passout " + pw + " -out " + file("legacy.kdb");
        legacy_made_ = std::system(("timeout 60 " + legacy + " 2>/dev/null").c_str()) == 0;
    }
    ~MadeKeyDatabases() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool ready() const { return !dir_.empty() && error_.empty(); }
    const std::string &error() const { return error_; }
    bool legacy_made() const { return legacy_made_; }
    std::string file(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_, error_;
    bool legacy_made_ = false;
};

const MadeKeyDatabases &made() {
    static MadeKeyDatabases kdbs;
    return kdbs;
}

class MadeKeyDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        ASSERT_TRUE(made().ready()) << made().error();
    }
};

TEST_F(MadeKeyDatabaseTest, AClientCertificateGoesWithItsIntermediate) {
    TlsFrontOptions o = front_options();
    o.client_ca = pki_file("ca.pem");  // the root only
    TlsFront front(o);
    ASSERT_TRUE(front.running());
    struct Case {
        const char *name;
        const char *kdb;
        int expected;
    } cases[] = {
        {"intermediate in the key database", "chained.kdb", 0},
        {"intermediate missing", "no-int.kdb", VELK_ERROR_BAD_CERTIFICATE},
    };
    for (const Case &c : cases) {
        Environment env;
        ASSERT_EQ(initialise(env, made().file(c.kdb), TestPki::kdb_password()), 0) << c.name;
        EXPECT_EQ(connect_once(env.h, front.port(), {"localhost", "chained", nullptr}).rc, c.expected) << c.name;
    }
    // Sent: the intermediate alone, neither the root the server has nor the
    // unrelated authority of the file.
    EXPECT_EQ(front.handshakes(), 1);
    EXPECT_EQ(front.client_chain(), "/CN=qorldap test intermediate\n");
}

TEST_F(MadeKeyDatabaseTest, ALegacyKeyDatabaseOpensWithoutTheLegacyProviderInTheProcess) {
    if (!made().legacy_made()) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    Environment env;
    ASSERT_EQ(initialise(env, made().file("legacy.kdb"), TestPki::kdb_password()), 0);
    Socket soc;
    ASSERT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
    EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_KEYRING_LABEL, TestPki::client_label(), 0), 0);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0) << "the process's default context stays without it";
    // A wrong password is still told apart.
    Environment wrong;
    EXPECT_EQ(initialise(wrong, made().file("legacy.kdb"), "wrong"), VELK_ERROR_BAD_KEYFILE_PASSWORD);
}

TEST_F(MadeKeyDatabaseTest, ALegacyKeyDatabaseWhereTheLegacyProviderIsMissing) {
    if (!made().legacy_made()) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    // OpenSSL looks for provider modules in OPENSSL_MODULES when it is set.
    const char *saved = std::getenv("OPENSSL_MODULES");
    std::string kept = saved != nullptr ? saved : "";
    setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
    Environment env;
    int rc = initialise(env, made().file("legacy.kdb"), TestPki::kdb_password());
    if (saved != nullptr) {
        setenv("OPENSSL_MODULES", kept.c_str(), 1);
    } else {
        unsetenv("OPENSSL_MODULES");
    }
    EXPECT_EQ(rc, VELK_KEYFILE_INVALID_FORMAT);
}

}  // namespace
