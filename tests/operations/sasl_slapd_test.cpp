// sasl_slapd_test.cpp: ldap_sasl_interactive_bind_s against a throwaway
// slapd set up for SASL (SlapdOptions::sasl): EXTERNAL over ldaps:// with
// and without the test client certificate, EXTERNAL over ldapi:// (the
// process's user and group, as ldapwhoami finds them), PLAIN over StartTLS, and
// SCRAM-SHA-256 through the shipped Cyrus SASL plugin, registered by an
// ldap.conf line, with the bytes on the wire captured by a relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ldap-int.h"
#include "kdc_server.h"
#include "ldap.h"
#include "slapd_server.h"
#include "test_peers.h"

// Cyrus SASL's GSSAPI module (2.1.28) does not release the Kerberos
// credentials it acquires for the client (gss_acquire_cred in its first
// step): a leak of that module, reported by the leak checker of the
// sanitizer build, not of the library or the plugin.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    // LeakSanitizer calls this hook when it starts and reads one suppression per line. The text
    // after "leak:" is matched against the frames of the allocation stack, so just the leaks
    // allocated through that function are ignored and other leaks still fail the run.
    return "leak:gss_acquire_cred_from\n";
}

namespace {

using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;

// The deleter ties a handle to its scope, so a fatal assertion that returns early still unbinds.
// unique_ptr skips the deleter for a null pointer, so a failed ldap_init does not reach
// ldap_unbind.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

SlapdServer &sasl_server() {
    static SlapdServer server([] {
        SlapdOptions o;
        o.tls = true;
        o.sasl = true;
        o.ldapi = true;
        return o;
    }());
    return server;
}

// The configuration file of the process: the Cyrus plugin for SCRAM-SHA-256.
void write_conf() {
    static bool written = false;
    if (written) return;
    written = true;
#ifdef QORLDAP_CYRUS_PLUGIN
    char pattern[] = "/tmp/qorldap-sasl-slapd-conf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Removed when the process ends.
    static struct Remover {
        // The destructor runs at process exit, after the tests have finished with the directory.
        // It uses the error_code overload so that a failed removal cannot throw there, and an
        // empty name means no directory was made and nothing is removed.
        std::string dir;
        ~Remover() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } remover;
    remover.dir = pattern;
    std::ofstream conf(std::string(pattern) + "/ldap.conf");
    conf << "plugin sasl SCRAM-SHA-256 " << QORLDAP_CYRUS_PLUGIN << "\n"
         << "plugin sasl GSSAPI " << QORLDAP_CYRUS_PLUGIN << "\n";
    // Closing flushes the lines to disk before the variable points anyone at the directory. setenv
    // copies its value, so the local array holding the path may go out of scope afterwards.
    conf.close();
    setenv("QORLDAP_CONF", pattern, 1);
#endif
}

// The handle's SASL bind state: mechanism and authentication identity (NULL
// for none, as after a failed bind).
void expect_bind_state(LDAP *ld, const char *mechanism, const char *authcid) {
    struct {
        int option;
        const char *want;
    } texts[] = {{LDAP_OPT_X_SASL_MECH, mechanism},
                 {LDAP_OPT_X_SASL_AUTHCID, authcid},
                 {LDAP_OPT_X_SASL_USERNAME, authcid},
                 // The callbacks here answer "" when asked for one.
                 {LDAP_OPT_X_SASL_AUTHZID, authcid != nullptr ? "" : nullptr}};
    for (const auto &t : texts) {
        char *got = reinterpret_cast<char *>(1);
        EXPECT_EQ(ldap_get_option(ld, t.option, &got), LDAP_SUCCESS);
        if (t.want == nullptr) {
            EXPECT_EQ(got, nullptr) << "option " << t.option;
        } else {
            EXPECT_STREQ(got, t.want) << "option " << t.option;
        }
        if (got != reinterpret_cast<char *>(1)) std::free(got);
    }
}

// Three outcomes stay distinguishable: "error" when the operation fails, an empty string for an
// anonymous connection, and an identity such as "dn:..." for a bound one. The length is passed
// explicitly because a berval carries its own length and need not end in a NUL.
std::string who_am_i(LDAP *ld) {
    berval *id = nullptr;
    int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
    std::string text = rc == LDAP_SUCCESS ? (id != nullptr ? std::string(id->bv_val, id->bv_len) : "") : "error";
    ber_bvfree(id);
    return text;
}

// The answers of the application: user name and password.
struct Login {
    const char *authcid;
    const char *password;
};

// The callback walks the prompt array up to its end marker. Prompts other than user name and
// password, such as the authorisation identity, get an empty string of length 0. The results point
// into the Login object, so it and its strings must live until the bind returns.
int login(LDAP *, unsigned, void *defaults, void *interact) {
    auto *l = static_cast<Login *>(defaults);
    for (auto *r = static_cast<LDAPSaslInteract *>(interact); r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *v = r->id == LDAP_SASL_CB_AUTHNAME ? l->authcid : r->id == LDAP_SASL_CB_PASS ? l->password : "";
        r->result = v;
        r->len = static_cast<unsigned>(std::strlen(v));
    }
    return LDAP_SUCCESS;
}

// A relay on 127.0.0.1 between the client and the server's port that keeps
// every byte the client sends. It waits on its sockets at most 50 ms at a
// time, looking at stop_ in between, and never blocks in a write: the
// destructor's join returns within that however the test ended.
class Relay {
  public:
    explicit Relay(int target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is still 0, so the kernel picks a free one and getsockname reads
        // it back. Listening before the constructor returns means a client can connect at once,
        // even if the thread has not yet reached accept.
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The order matters: the flag ends both loops, whose polls wake at least every 50 ms, and
        // join waits for the thread. Closing the listening socket first would leave the thread
        // polling a descriptor that is gone or reused.
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

  private:
    void run() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) pump(client, server);
            close(server);
            close(client);
        }
    }
    void pump(int client, int server) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buf[65536];
        while (!stop_) {
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; i++) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sent_.append(buf, static_cast<size_t>(n));
                }
                if (!forward(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
            }
        }
    }
    // Writes the n bytes at buf to fd, waiting for room while the relay
    // runs; false when the peer went away (no SIGPIPE) or the relay stops.
    bool forward(int fd, const char *buf, size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLOUT, 0};
            if (stop_) return false;
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t done = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (done <= 0) return false;
            buf += done;
            n -= static_cast<size_t>(done);
        }
        return true;
    }
    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string sent_;
    std::thread thread_;
};

void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The array is static because velkLibrary keeps pointing at it after the function returns.
    // init_ssl calls this before ldap_ssl_client_init; in builds without these sanitizers the
    // function does nothing.
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

class SaslSlapdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_conf();
        ASSERT_TRUE(sasl_server().running()) << sasl_server().error();
    }
    // SSL for the process, with the key database that holds the client
    // certificate (sent only by handles that name its label).
    static void init_ssl() {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        name_the_toolkit();
        // Both values are static, so initialisation runs in the first test that needs it and later
        // tests check the stored result. The value -1 marks a call not yet made.
        static int rc = -1, reason = -1;
        if (rc == -1) rc = ldap_ssl_client_init(test_pki().file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason);
        ASSERT_EQ(rc, LDAP_SUCCESS) << "reason " << reason;
    }
    static SlapdServer &s() { return sasl_server(); }
};

TEST_F(SaslSlapdTest, ExternalOverLdapsNamesTheCertificatesIdentity) {
    init_ssl();
    Handle with_cert(ldap_ssl_init(s().host(), s().tls_port(), TestPki::client_label()));
    ASSERT_NE(with_cert, nullptr);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(with_cert.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(with_cert.get()), std::string("dn:") + SlapdServer::bob().dn);

    // Without a client certificate the connection proves nothing: the
    // server refuses, and the connection stays anonymous.
    Handle without(ldap_ssl_init(s().host(), s().tls_port(), nullptr));
    ASSERT_NE(without, nullptr);
    int rc = ldap_sasl_interactive_bind_s(without.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(rc, LDAP_STRONG_AUTH_NOT_SUPPORTED) << ldap_err2string(rc);
    EXPECT_EQ(who_am_i(without.get()), "");
}

// What ldapwhoami -Y EXTERNAL answers over url (its first line), run with
// a limit and without the machine's ldap.conf.
std::string ldapwhoami_external(const std::string &url, const std::string &dir) {
    std::string out_file = dir + "/ldapwhoami.out";
    std::string cmd = "LDAPNOINIT=1 timeout 30 ldapwhoami -Y EXTERNAL -Q -H '" + url + "' > '" + out_file + "' 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(out_file);
    std::string line;
    std::getline(in, line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ldapwhoami failed: " + line;
    return line;
}

// Over ldapi:// slapd names the client by the user and group the socket
// tells it; both ways of asking for EXTERNAL get that name, the one
// ldapwhoami gets, also when the socket is reached after failed URLs.
TEST_F(SaslSlapdTest, ExternalOverLdapiNamesThePeerCredentials) {
    const std::string url = s().ldapi_url();
    ASSERT_FALSE(url.empty());
    const std::string expected = "dn:gidNumber=" + std::to_string(getegid()) + "+uidNumber=" +
                                 std::to_string(geteuid()) + ",cn=peercred,cn=external,cn=auth";
    EXPECT_EQ(ldapwhoami_external(url, s().directory()), expected);

    // ldap_sasl_bind_s sends EXTERNAL's initial response itself: empty, for
    // the identity the socket gives.
    char empty[] = "";
    berval no_authzid = {0, empty};
    const std::string missing = "ldapi://" + std::string("%2Fnonexistent%2Fqorldap%2Fldapi");
    const std::string lists[] = {url, missing + " " + url, missing + ",ldap://127.0.0.1:1," + url + "/dc=example,dc=com"};
    for (const std::string &list : lists) {
        for (bool interactive : {true, false}) {
            SCOPED_TRACE(list + (interactive ? " (interactive)" : " (ldap_sasl_bind_s)"));
            LDAP *raw = nullptr;
            ASSERT_EQ(ldap_initialize(&raw, list.c_str()), LDAP_SUCCESS);
            Handle ld(raw);
            int rc = interactive ? ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0,
                                                                nullptr, nullptr)
                                 : ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", &no_authzid, nullptr, nullptr,
                                                    nullptr);
            ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
            EXPECT_EQ(who_am_i(ld.get()), expected);
            char *uri = nullptr;
            ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), LDAP_SUCCESS);
            EXPECT_EQ(std::string(uri).rfind(url, 0), 0u) << uri;
            std::free(uri);
            EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr) << "an ldapi:// connection is not secured";
        }
    }
}

TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(PlainOverStartTls)) {
    init_ssl();
    Handle ld(ldap_init(s().host(), s().port()));
    ASSERT_NE(ld, nullptr);
    Login carol{"carol", SlapdServer::carol().password};
    // Not yet protected: refused before anything is sent.
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, 0, login, &carol),
              LDAP_CONFIDENTIALITY_REQUIRED);
    char *oid = nullptr;
    berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(ld.get(), LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    std::free(oid);
    ber_bvfree(data);
    ASSERT_EQ(ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, 0, login, &carol),
              LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::carol().dn);
    expect_bind_state(ld.get(), "PLAIN", "carol");
    // Secured by TLS, the strictest properties let PLAIN run.
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, "noplain,noactive,minssf=1"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, 0, login, &carol),
              LDAP_SUCCESS);
    Login wrong{"carol", "not-carols"};
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, 0, login, &wrong),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(who_am_i(ld.get()), "") << "a refused bind leaves the connection anonymous";
    expect_bind_state(ld.get(), nullptr, nullptr);
}

// A Unix-domain socket never leaves the machine: PLAIN runs over ldapi://
// without LDAP_SASL_ALLOW_CLEARTEXT and under noplain and noactive, as
// over TLS, and the socket counts for a strength of 71 against minssf.
// A handle that may still connect over TCP is not local yet.
TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(PlainOverLdapiCountsAsProtected)) {
    const std::string url = s().ldapi_url();
    ASSERT_FALSE(url.empty());
    Login carol{"carol", SlapdServer::carol().password};
    const std::string tcp = "ldap://" + std::string(s().host()) + ":" + std::to_string(s().port());
    struct {
        std::string list;
        const char *secprops;
        bool connect_first;
        int rc;
    } cases[] = {
        {url, nullptr, false, LDAP_SUCCESS},
        {url, "noplain,noactive,minssf=71", false, LDAP_SUCCESS},
        {url, "noplain,noactive,minssf=71", true, LDAP_SUCCESS},
        {url, "minssf=72", false, LDAP_CONFIDENTIALITY_REQUIRED},
        {url, "minssf=72", true, LDAP_CONFIDENTIALITY_REQUIRED},
        {url + " " + tcp, nullptr, false, LDAP_CONFIDENTIALITY_REQUIRED},
        {url + " " + tcp, nullptr, true, LDAP_SUCCESS},  // connected: the socket is local
        {tcp + " " + url, nullptr, true, LDAP_CONFIDENTIALITY_REQUIRED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << " " << (c.secprops != nullptr ? c.secprops : "(none)")
                                        << (c.connect_first ? " connected" : ""));
        LDAP *raw = nullptr;
        ASSERT_EQ(ldap_initialize(&raw, c.list.c_str()), LDAP_SUCCESS);
        Handle ld(raw);
        if (c.secprops != nullptr) {
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, c.secprops), LDAP_SUCCESS);
        }
        if (c.connect_first) {
            ASSERT_EQ(ldap_connect(ld.get()), LDAP_SUCCESS);
        }
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, 0, login, &carol), c.rc);
        EXPECT_EQ(who_am_i(ld.get()), c.rc == LDAP_SUCCESS ? std::string("dn:") + SlapdServer::carol().dn : "");
    }
}

// The security properties over a connection that TLS does not protect:
// what they refuse is refused before anything is sent; what they let
// through reaches the server.
TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(SecurityPropertiesOverAnUnprotectedConnection)) {
    Login carol{"carol", SlapdServer::carol().password};
    // The server itself wants TLS for PLAIN: its refusal shows that the
    // bind went out.
    struct {
        const char *secprops;
        const char *mechanism;
        unsigned flags;
        int rc;
        bool sent;
    } cases[] = {
        {nullptr, "PLAIN", LDAP_SASL_ALLOW_CLEARTEXT, LDAP_INAPPROPRIATE_AUTH, true},
        {"none", "PLAIN", LDAP_SASL_ALLOW_CLEARTEXT, LDAP_INAPPROPRIATE_AUTH, true},
        {"noplain", "PLAIN", LDAP_SASL_ALLOW_CLEARTEXT, LDAP_CONFIDENTIALITY_REQUIRED, false},
        {"noactive", "PLAIN", LDAP_SASL_ALLOW_CLEARTEXT, LDAP_CONFIDENTIALITY_REQUIRED, false},
        {"minssf=1", "PLAIN", LDAP_SASL_ALLOW_CLEARTEXT, LDAP_CONFIDENTIALITY_REQUIRED, false},
        {"minssf=1", "SCRAM-SHA-256", 0, LDAP_CONFIDENTIALITY_REQUIRED, false},
        {"noplain,maxssf=0", "SCRAM-SHA-256", 0, LDAP_SUCCESS, true},
        {"noanonymous", "ANONYMOUS", 0, LDAP_INAPPROPRIATE_AUTH, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.secprops != nullptr ? c.secprops : "(none)") << " " << c.mechanism);
        Relay relay(s().port());
        Handle ld(ldap_init("127.0.0.1", relay.port()));
        ASSERT_NE(ld, nullptr);
        if (c.secprops != nullptr) {
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, c.secprops), LDAP_SUCCESS);
        }
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, c.mechanism, nullptr, nullptr, c.flags, login, &carol),
                  c.rc)
            << (ld->ld_error != nullptr ? ld->ld_error : "");
        EXPECT_EQ(relay.sent().find(c.mechanism) != std::string::npos, c.sent);
    }
}

TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(ScramSha256ThroughTheCyrusPlugin)) {
    Relay relay(s().port());
    Handle ld(ldap_init("127.0.0.1", relay.port()));
    ASSERT_NE(ld, nullptr);
    Login carol{"carol", SlapdServer::carol().password};
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, login, &carol),
              LDAP_SUCCESS)
        << (ld->ld_error != nullptr ? ld->ld_error : "");
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::carol().dn);
    expect_bind_state(ld.get(), "SCRAM-SHA-256", "carol");
    Login wrong{"carol", "not-carols"};
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, login, &wrong),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(who_am_i(ld.get()), "");
    std::string wire = relay.sent();
    EXPECT_NE(wire.find("SCRAM-SHA-256"), std::string::npos);
    EXPECT_NE(wire.find("n=carol"), std::string::npos) << "the client-first message went through the relay";
    EXPECT_EQ(wire.find(SlapdServer::carol().password), std::string::npos) << "the password stays off the wire";
    EXPECT_EQ(wire.find("not-carols"), std::string::npos);
}

// ldap_sasl_interactive_bind called as its page says: again with each
// result until it answers anything but LDAP_SASL_BIND_IN_PROGRESS. The
// number of steps that went out goes to *steps; every wait is limited.
int async_bind(LDAP *ld, const char *mechanism, unsigned flags, Login *login_as, int *steps) {
    LDAPMessage *result = nullptr;
    const char *rmech = nullptr;
    int msgid = -1;
    *steps = 0;
    for (;;) {
        int rc = ldap_sasl_interactive_bind(ld, nullptr, mechanism, nullptr, nullptr, flags,
                                            login_as != nullptr ? login : nullptr, login_as, result, &rmech, &msgid);
        ldap_msgfree(result);
        result = nullptr;
        EXPECT_STREQ(rmech, mechanism);
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) return rc;
        ++*steps;
        struct timeval limit = {10, 0};
        if (ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &result) != LDAP_RES_BIND) {
            ldap_msgfree(result);
            return -1;
        }
    }
}

TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(AsynchronousBindsStepByStep)) {
    init_ssl();
    Login carol{"carol", SlapdServer::carol().password};
    Login wrong{"carol", "not-carols"};
    int steps = 0;
    // EXTERNAL over ldaps://, with the client certificate: one step.
    Handle with_cert(ldap_ssl_init(s().host(), s().tls_port(), TestPki::client_label()));
    ASSERT_NE(with_cert, nullptr);
    EXPECT_EQ(async_bind(with_cert.get(), "EXTERNAL", 0, nullptr, &steps), LDAP_SUCCESS);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(who_am_i(with_cert.get()), std::string("dn:") + SlapdServer::bob().dn);
    expect_bind_state(with_cert.get(), "EXTERNAL", nullptr);

    // SCRAM through the Cyrus plugin: a step per message of the mechanism.
    Relay relay(s().port());
    Handle ld(ldap_init("127.0.0.1", relay.port()));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(async_bind(ld.get(), "SCRAM-SHA-256", 0, &carol, &steps), LDAP_SUCCESS)
        << (ld->ld_error != nullptr ? ld->ld_error : "");
    EXPECT_EQ(steps, 2) << "client-first and client-final";
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::carol().dn);
    expect_bind_state(ld.get(), "SCRAM-SHA-256", "carol");
    EXPECT_EQ(async_bind(ld.get(), "SCRAM-SHA-256", 0, &wrong, &steps), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(who_am_i(ld.get()), "");
    expect_bind_state(ld.get(), nullptr, nullptr);
    EXPECT_EQ(relay.sent().find(SlapdServer::carol().password), std::string::npos);

    // PLAIN: refused in the clear before anything is sent, then over TLS.
    EXPECT_EQ(async_bind(ld.get(), "PLAIN", 0, &carol, &steps), LDAP_CONFIDENTIALITY_REQUIRED);
    EXPECT_EQ(steps, 0);
    char *oid = nullptr;
    berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(ld.get(), LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    std::free(oid);
    ber_bvfree(data);
    ASSERT_EQ(ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(async_bind(ld.get(), "PLAIN", 0, &carol, &steps), LDAP_SUCCESS);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::carol().dn);
    EXPECT_EQ(async_bind(ld.get(), "PLAIN", 0, &wrong, &steps), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(async_bind(ld.get(), "no such", 0, &carol, &steps), LDAP_PARAM_ERROR);
}

// An exchange left half-way: given up by a new one, by ldap_unbind, and a
// result handed in when none is awaited.
TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL(AsynchronousBindsGivenUpHalfWay)) {
    Login carol{"carol", SlapdServer::carol().password};
    const char *rmech = nullptr;
    int msgid = -1;
    Handle ld(ldap_init(s().host(), s().port()));
    ASSERT_NE(ld, nullptr);
    // Nothing waits yet: a result is refused (before it is read).
    LDAPMessage stray{};
    EXPECT_EQ(ldap_sasl_interactive_bind(ld.get(), nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, login, &carol,
                                         &stray, &rmech, &msgid),
              LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_sasl_interactive_bind(ld.get(), nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, login, &carol,
                                         nullptr, &rmech, &msgid),
              LDAP_SASL_BIND_IN_PROGRESS);
    // A new bind gives the first up and runs to its end.
    int steps = 0;
    EXPECT_EQ(async_bind(ld.get(), "SCRAM-SHA-256", 0, &carol, &steps), LDAP_SUCCESS)
        << (ld->ld_error != nullptr ? ld->ld_error : "");
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::carol().dn);

    // Left waiting when the handle is released: the exchange unwinds (the
    // sanitizers check that it released and wiped what it held).
    Handle other(ldap_init(s().host(), s().port()));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(ldap_sasl_interactive_bind(other.get(), nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, login, &carol,
                                         nullptr, &rmech, &msgid),
              LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(ldap_unbind(other.release()), LDAP_SUCCESS);
}

TEST_F(SaslSlapdTest, QORLDAP_NEEDS_SASL_AND_KRB5(GssapiAgainstAThrowawayKdc)) {
    static qorldap_test::KdcServer kdc;
    ASSERT_TRUE(kdc.running()) << kdc.error();
    // The client's Kerberos: the realm's configuration and alice's ticket.
    setenv("KRB5_CONFIG", kdc.krb5_conf().c_str(), 1);
    setenv("KRB5CCNAME", kdc.ccache().c_str(), 1);
    static SlapdServer gssapi_server([] {
        SlapdOptions o;
        o.sasl = true;
        o.kerberos_dir = kdc.directory();
        return o;
    }());
    ASSERT_TRUE(gssapi_server.running()) << gssapi_server.error();
    Handle ld(ldap_init("127.0.0.1", gssapi_server.port()));
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, nullptr,
                                           nullptr),
              LDAP_SUCCESS)
        << (ld->ld_error != nullptr ? ld->ld_error : "");
    EXPECT_EQ(who_am_i(ld.get()), std::string("dn:") + SlapdServer::alice().dn);
    // Without a ticket the mechanism fails in the client: nothing is bound.
    setenv("KRB5CCNAME", ("FILE:" + kdc.directory() + "/no-such-ccache").c_str(), 1);
    Handle other(ldap_init("127.0.0.1", gssapi_server.port()));
    EXPECT_NE(ldap_sasl_interactive_bind_s(other.get(), nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, nullptr,
                                           nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(other.get()), "");
    setenv("KRB5CCNAME", kdc.ccache().c_str(), 1);
}

}  // namespace
