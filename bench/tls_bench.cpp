// TLS against a real directory server on loopback. Full connection setups
// per second through the library (ldap_ssl_init, a who-am-I as the first
// operation, ldap_unbind), next to the same setups made directly with
// OpenSSL in the same run: TCP connect, full handshake with the same
// verification, the same who-am-I request and unbind as raw bytes (and, for
// reference, the bare handshake). Then who-am-I round trips over one TLS
// connection next to the same over a plain one. Every setup makes a full
// handshake: neither side resumes sessions.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ldap-int.h"
#include "ldap.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

// LDAPMessage { 1, ExtendedRequest { [0] "1.3.6.1.4.1.4203.1.11.3" } } and
// LDAPMessage { 2, UnbindRequest }.
constexpr unsigned char kWhoAmIRequest[] = {0x30, 0x1e, 0x02, 0x01, 0x01, 0x77, 0x19, 0x80, 0x17, '1', '.', '3',
                                            '.',  '6',  '.',  '1',  '.',  '4',  '.',  '1',  '.',  '4', '2', '0',
                                            '3',  '.',  '1',  '.',  '1',  '1',  '.',  '3'};
constexpr unsigned char kUnbindRequest[] = {0x30, 0x05, 0x02, 0x01, 0x02, 0x42, 0x00};

SlapdServer &tls_server() {
    static SlapdServer server([] {
        qorldap_test::SlapdOptions o;
        o.tls = true;
        return o;
    }());
    return server;
}

bool ssl_ready(benchmark::State &state) {
    if (!tls_server().running()) {
        state.SkipWithError("no directory server");
        return false;
    }
    static int rc = ldap_ssl_client_init(test_pki().file("trust.kdb").c_str(), TestPki::kdb_password(), 0, nullptr);
    if (rc != LDAP_SUCCESS) {
        state.SkipWithError("ldap_ssl_client_init failed");
        return false;
    }
    return true;
}

bool who_am_i(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    std::free(oid);
    ber_bvfree(data);
    return rc == LDAP_SUCCESS;
}

void count_rate(benchmark::State &state, const char *name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LibrarySetup(benchmark::State &state) {
    if (!ssl_ready(state)) return;
    SlapdServer &s = tls_server();
    for (auto _ : state) {
        LDAP *ld = ldap_ssl_init(s.host(), s.tls_port(), nullptr);
        bool ok = ld != nullptr && who_am_i(ld);
        if (ld != nullptr) ldap_unbind(ld);
        if (!ok) {
            state.SkipWithError("setup failed");
            break;
        }
    }
    count_rate(state, "setups_per_s");
}

// ---- The same with OpenSSL directly ------------------------------------------------

// A client context as the toolkit makes one: TLS 1.2 at least, the server
// verified against the test CA only, no session reuse.
SSL_CTX *raw_context() {
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(c, test_pki().file("ca.pem").c_str(), nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one whole LDAP message (its BER length decides how much).
bool read_message(SSL *ssl) {
    unsigned char buffer[512];
    size_t have = 0, total = 0;
    while (total == 0 || have < total) {
        int n = SSL_read(ssl, buffer + have, static_cast<int>(sizeof buffer - have));
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        if (total == 0 && have >= 2) {
            if (buffer[1] < 0x80) {
                total = 2 + buffer[1];
            } else {
                size_t digits = buffer[1] & 0x7f;
                if (digits > 2 || have < 2 + digits) continue;
                size_t length = 0;
                for (size_t i = 0; i < digits; i++) length = length << 8 | buffer[2 + i];
                total = 2 + digits + length;
            }
            if (total > sizeof buffer) return false;
        }
    }
    return true;
}

// One full setup: connect, handshake and, with the exchange, a who-am-I and
// an unbind.
bool raw_setup(int port, bool exchange) {
    int fd = tcp_connect(port);
    if (fd < 0) return false;
    SSL *ssl = SSL_new(raw_context());
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    bool ok = SSL_connect(ssl) == 1;
    if (ok && exchange) {
        ok = SSL_write(ssl, kWhoAmIRequest, sizeof kWhoAmIRequest) == static_cast<int>(sizeof kWhoAmIRequest) &&
             read_message(ssl) && SSL_write(ssl, kUnbindRequest, sizeof kUnbindRequest) > 0;
    }
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return ok;
}

void BM_RawOpenSSLSetup(benchmark::State &state, bool exchange) {
    if (!ssl_ready(state)) return;
    int port = tls_server().tls_port();
    for (auto _ : state) {
        if (!raw_setup(port, exchange)) {
            state.SkipWithError("raw setup failed");
            break;
        }
    }
    count_rate(state, "setups_per_s");
}

// ---- Round trips over one connection -------------------------------------------------

void BM_WhoAmIRoundTrip(benchmark::State &state, bool tls) {
    if (!ssl_ready(state)) return;
    SlapdServer &s = tls_server();
    LDAP *ld = tls ? ldap_ssl_init(s.host(), s.tls_port(), nullptr) : ldap_init(s.host(), s.port());
    for (auto _ : state) {
        if (!who_am_i(ld)) {
            state.SkipWithError("who am I failed");
            break;
        }
    }
    count_rate(state, "round_trips_per_s");
    ldap_unbind(ld);
}

BENCHMARK(BM_LibrarySetup)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RawOpenSSLSetup, with_whoami, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RawOpenSSLSetup, handshake_only, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, tls, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, plain, false)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    tls_server();  // started on the main thread, as it must be
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
