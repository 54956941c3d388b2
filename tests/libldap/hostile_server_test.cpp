// hostile_server_test.cpp: what a hostile or slow server can do to a caller.
//
// One table of scripted servers on loopback: floods of answers for message
// ids nobody asked for, with and without pause, large unsolicited answers,
// thousands of intermediate responses for one id, a server that never
// answers, and TLS servers that never answer the ClientHello, stop half-way
// through the handshake or send three bytes of a record and stall. Each case
// runs in a process of its own and states the code the call must give, the
// time within which it must give it, and (outside the sanitizer builds,
// whose allocators keep freed memory) how much the client's resident size
// may grow meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ldap-int.h"
#include "loopback_server.h"
#include "process_state.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::ldap_message;
using qorldap_test::ldap_result;
using qorldap_test::RunInChild;
using qorldap_test::test_pki;
using qorldap_test::TestPki;
using qorldap_test::tlv;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr int kTimedOut = 430;  // the toolkit's VELK_ERROR_TIMED_OUT

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr double kMargin = 1.5;
#else
constexpr bool kSanitized = false;
constexpr double kMargin = 0.5;
#endif

// ---- The server side -----------------------------------------------------------

// The connection as a script sees it: the socket, and the TLS session once
// the harness has run the handshake for a TLS case.
struct Peer {
    int fd = -1;
    SSL *ssl = nullptr;
    const std::atomic<bool> *stop = nullptr;

    bool stopping() const { return stop->load(); }

    // Writes all of bytes (through TLS when there is a session); false once
    // the client is gone or the test ends.
    bool write(const Bytes &bytes) const {
        size_t off = 0;
        while (off < bytes.size()) {
            if (stopping()) return false;
            if (ssl != nullptr) {
                int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
                if (n <= 0) return false;
                off += static_cast<size_t>(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one LDAPMessage (or, with raw, whatever arrives first); false
    // when the client went away.
    bool read_request(bool raw = false) const {
        unsigned char buf[4096];
        size_t have = 0;
        for (;;) {
            if (stopping()) return false;
            int n;
            if (ssl != nullptr) {
                n = SSL_read(ssl, buf + have, static_cast<int>(sizeof buf - have));
            } else {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                n = static_cast<int>(recv(fd, buf + have, sizeof buf - have, 0));
            }
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            if (raw) return true;
            if (have >= 2 && buf[1] < 0x80 && have >= 2u + buf[1]) return true;
            if (have >= 3 && buf[1] == 0x81 && have >= 3u + buf[2]) return true;
        }
    }

    // Keeps the connection open, silent, until the test ends.
    void stall() const {
        while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

using Script = std::function<void(const Peer &)>;

// Serves one connection on 127.0.0.1 with script, on a thread of its own.
// With tls, the TLS handshake runs first (the test PKI's server certificate).
// The destructor shuts the connection down before it joins the thread, so
// that a handshake, read or write blocked in OpenSSL returns at once however
// the test ended (an assertion that failed while the client still holds the
// connection open included); the socket's send and receive timeouts are a
// backstop for a script that waits on the socket past the test's end.
class ScriptedServer {
  public:
    ScriptedServer(Script script, bool tls) : script_(std::move(script)), tls_(tls) {
        // OpenSSL writes to the socket itself: a client gone must not end
        // the process.
        signal(SIGPIPE, SIG_IGN);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(listen_fd_, 4) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
        }
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const timeval backstop{kSocketBackstopSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof backstop);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &backstop, sizeof backstop);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn_fd_ = fd;
            if (stop_) shutdown(fd, SHUT_RDWR);  // the test ended as the client connected
        }
        Peer peer{fd, nullptr, &stop_};
        SSL_CTX *ctx = nullptr;
        if (tls_) {
            ctx = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(ctx, test_pki().file("server-good.pem").c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, test_pki().file("leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
                std::abort();
            peer.ssl = SSL_new(ctx);
            SSL_set_fd(peer.ssl, fd);
            if (SSL_accept(peer.ssl) != 1) peer.stall();
        }
        if (!stop_) script_(peer);
        peer.stall();
        if (peer.ssl != nullptr) SSL_free(peer.ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn_fd_ = -1;
        }
        close(fd);
    }

    // Longer than any case's call (the longest allows 20 seconds).
    static constexpr time_t kSocketBackstopSeconds = 60;

    Script script_;
    bool tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards conn_fd_ against its shutdown by the destructor
    int conn_fd_ = -1;
    std::thread thread_;
};

Bytes extended_response(int msgid, const Bytes &value = {}) {
    return ldap_message(msgid, ldap_result(0x78, 0, "", "", value.empty() ? Bytes{} : tlv(0x8b, value)));
}

Bytes intermediate_response(int msgid) {
    return ldap_message(msgid, tlv(0x79, Bytes{}));
}

// Answers for ids nobody asked for, in batches of batch messages (built once,
// so that the server writes faster than the client reads), with pause
// between batches, until the client goes.
Script flood_unknown_ids(int batch, std::chrono::microseconds pause) {
    return [=](const Peer &peer) {
        if (!peer.read_request()) return;
        Bytes bytes;
        for (int i = 0; i < batch; i++) {
            Bytes one = extended_response(1000 + i);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        while (!peer.stopping()) {
            if (!peer.write(bytes)) return;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
    };
}

Script large_unsolicited_answers(int count, size_t size) {
    return [=](const Peer &peer) {
        if (!peer.read_request()) return;
        Bytes value(size, 'x');
        for (int i = 0; i < count; i++) {
            if (!peer.write(extended_response(5000 + i, value))) return;
        }
    };
}

// count intermediate responses for the request (id 1), then its result.
Script intermediates_then_result(int count) {
    return [=](const Peer &peer) {
        if (!peer.read_request()) return;
        Bytes bytes;
        for (int i = 0; i < count; i++) {
            Bytes one = intermediate_response(1);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        Bytes last = extended_response(1);
        bytes.insert(bytes.end(), last.begin(), last.end());
        peer.write(bytes);
    };
}

Script never_answers() {
    return [](const Peer &peer) { peer.read_request(true); };
}

// Reads the ClientHello and answers with the first bytes of a handshake
// record that never ends.
Script half_a_handshake() {
    return [](const Peer &peer) {
        if (!peer.read_request(true)) return;
        peer.write(Bytes{0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03});
    };
}

// After the handshake and the request: three bytes of an application data
// record, written past TLS.
Script three_bytes_of_a_record() {
    return [](const Peer &peer) {
        if (!peer.read_request()) return;
        Peer raw = peer;
        raw.ssl = nullptr;
        raw.write(Bytes{0x17, 0x03, 0x03});
    };
}

// ---- The client side ------------------------------------------------------------

enum class Call {
    kCollect,  // ldap_extended_operation, then ldap_result(msgid, all) with the timeout
    kSend,     // ldap_extended_operation alone
};

struct Case {
    const char *name;
    Script script;
    bool tls_server;  // the harness runs the TLS handshake before the script
    bool tls_client;  // the handle is an SSL handle
    Call call;
    double timeout;                 // ldap_result's timeout, or the network timeout for kSend (seconds)
    int expected_return;            // what the call returns
    int expected_errno;             // ld_errno after the call
    int expected_exterror;          // ldap_get_exterror after the call, -1 when of no interest
    double at_least;                // the call may not give up earlier (seconds)
    double within;                  // the call must return within this (seconds, before the margin)
    long rss_growth_mib;            // bound on the growth of the resident size, 0 for none
    std::function<void(LDAPExchangeLimits *)> limits;  // changes to the handle's bounds, or empty
};

long rss_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// Starts counting the peak resident size from now.
void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

void run_case(const Case &c) {
    ScriptedServer server(c.script, c.tls_server);
    LDAP *ld = nullptr;
    if (c.tls_client) {
        name_the_toolkit();
        int reason = 0;
        ASSERT_EQ(ldap_ssl_client_init(test_pki().file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason),
                  LDAP_SUCCESS)
            << reason;
        ld = ldap_ssl_init("127.0.0.1", server.port(), nullptr);
    } else {
        ld = ldap_init("127.0.0.1", server.port());
    }
    ASSERT_NE(ld, nullptr);
    LDAPExchangeLimits limits;
    ASSERT_EQ(ldap_get_exchange_limits(ld, &limits), LDAP_SUCCESS);
    if (c.call == Call::kSend) limits.network_timeout_ms = static_cast<long>(c.timeout * 1000);
    if (c.limits) c.limits(&limits);
    ASSERT_EQ(ldap_set_exchange_limits(ld, &limits), LDAP_SUCCESS);

    long rss_before = rss_kib("VmRSS:");
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    int msgid = 0;
    int rc = ldap_extended_operation(ld, kWhoAmI, nullptr, nullptr, nullptr, &msgid);
    LDAPMessage *res = nullptr;
    if (c.call == Call::kCollect) {
        ASSERT_EQ(rc, LDAP_SUCCESS);
        timeval tv{static_cast<time_t>(c.timeout), static_cast<suseconds_t>((c.timeout - static_cast<long>(c.timeout)) * 1e6)};
        rc = ldap_result(ld, msgid, 1, &tv, &res);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = rss_kib("VmHWM:");

    EXPECT_EQ(rc, c.expected_return);
    EXPECT_EQ(ld->ld_errno, c.expected_errno) << (ld->ld_error != nullptr ? ld->ld_error : "") << " after "
                                              << elapsed << " s";
    if (c.expected_exterror != -1) {
        EXPECT_EQ(ldap_get_exterror(ld), c.expected_exterror);
    }
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LE(elapsed, c.within + kMargin);
    if (!kSanitized && c.rss_growth_mib > 0 && rss_before > 0 && peak > 0) {
        EXPECT_LE((peak - rss_before) / 1024, c.rss_growth_mib) << "peak " << peak << " KiB, before " << rss_before;
    }
    if (res != nullptr) {
        int chained = 0;
        for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) chained++;
        if (c.expected_return == LDAP_RES_EXTENDED) {
            EXPECT_EQ(chained, 20001);
        }
        ldap_msgfree(res);
    }
    ldap_unbind(ld);
}

void run_cases(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(RunInChild([&] { run_case(c); }));
    }
}

TEST(HostileServer, NoServerOutlivesTheCallersLimitOrItsMemoryBound) {
    auto raised_bounds = [](LDAPExchangeLimits *limits) {
        limits->unsolicited_messages = 10000000;
        limits->unsolicited_bytes = SIZE_MAX;
    };
    const Case cases[] = {
        // 10,000 unsolicited messages are held at most: the connection goes.
        {"unknown ids without pause", flood_unknown_ids(1000, {}), false, false, Call::kCollect, 2, -1,
         LDAP_SERVER_DOWN, -1, 0, 2, 64, {}},
        // With the bounds raised, the deadline holds while answers keep
        // arriving faster than they can be read (a short limit: everything
        // read is held).
        {"unknown ids without pause, bounds raised", flood_unknown_ids(1000, {}), false, false, Call::kCollect, 0.05,
         -1, LDAP_TIMEOUT, -1, 0.045, 0.05, 0, raised_bounds},
        {"unknown ids with pause", flood_unknown_ids(10, std::chrono::milliseconds(5)), false, false, Call::kCollect,
         1, -1, LDAP_TIMEOUT, -1, 0.9, 1, 64, {}},
        // 2,048 answers of 1 MiB: the connection goes past 64 MiB held.
        {"large unsolicited answers", large_unsolicited_answers(2048, 1 << 20), false, false, Call::kCollect, 20, -1,
         LDAP_SERVER_DOWN, -1, 0, 20, 200, {}},
        // ldap_result answers with the type of the chain's final message.
        {"20,000 intermediate responses for one id", intermediates_then_result(20000), false, false, Call::kCollect,
         10, LDAP_RES_EXTENDED, LDAP_SUCCESS, -1, 0, 10, 64, {}},
        {"intermediate responses past the bound of one result", intermediates_then_result(20000), false, false,
         Call::kCollect, 10, -1, LDAP_SERVER_DOWN, -1, 0, 10, 64,
         [](LDAPExchangeLimits *limits) { limits->result_bytes = 1 << 20; }},
        {"a server that never answers", never_answers(), false, false, Call::kCollect, 1, -1, LDAP_TIMEOUT, -1, 0.9,
         1, 16, {}},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(HostileServer, NoTlsServerOutlivesTheCallersLimit) {
    if (!test_pki().ready()) QORLDAP_PEER_MISSING() << test_pki().error;
    const Case cases[] = {
        // A send that cannot be made answers -1, the toolkit's code in the handle.
        {"no answer to the ClientHello", never_answers(), false, true, Call::kSend, 1, -1, -1, kTimedOut, 0.9, 1, 16,
         {}},
        {"a handshake that stops half-way", half_a_handshake(), false, true, Call::kSend, 1, -1, -1, kTimedOut, 0.9,
         1, 16, {}},
        {"three bytes of a TLS record, then nothing", three_bytes_of_a_record(), true, true, Call::kCollect, 1, -1,
         LDAP_TIMEOUT, -1, 0.9, 1, 16, {}},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
