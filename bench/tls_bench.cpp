// TLS connection setups per second (a setup: TCP connect, handshake, a
// who-am-I as the first operation, unbind), at TLS 1.2 and TLS 1.3.
//
// Against slapd (GnuTLS, which never resumes a session, so every setup is a
// full handshake): through the library (ldap_ssl_init, who-am-I,
// ldap_unbind), next to the same setup made directly with OpenSSL (the same
// verification, the who-am-I and unbind as raw bytes; and, for reference,
// the bare handshake) and to Debian's OpenLDAP client library (loaded at run
// time, openldap_peer.h), in the same run.
//
// Against an OpenSSL server of the tests (tests/velk5ssl/tls_front.h), which
// answers the who-am-I itself, so that the handshake is most of the work
// of a setup: full setups (the server
// issues no tickets and keeps no sessions) and resumed ones (the server
// resumes what the client offers), through the library and with OpenSSL
// directly, which offers the session of its previous setup; resumed_pct is
// the share of the server's handshakes that resumed.
//
// Then who-am-I round trips over one TLS connection next to the same over a
// plain one.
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

#include "../tests/velk5ssl/tls_front.h"
#include "ldap-int.h"
#include "ldap.h"
#include "openldap_peer.h"
#include "slapd_server.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;
using velk_test::TlsFront;
using velk_test::TlsFrontOptions;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

// LDAPMessage { 1, ExtendedRequest { [0] "1.3.6.1.4.1.4203.1.11.3" } } and
// LDAPMessage { 2, UnbindRequest }.
constexpr unsigned char kWhoAmIRequest[] = {0x30, 0x1e, 0x02, 0x01, 0x01, 0x77, 0x19, 0x80, 0x17, '1', '.', '3',
                                            '.',  '6',  '.',  '1',  '.',  '4',  '.',  '1',  '.',  '4', '2', '0',
                                            '3',  '.',  '1',  '.',  '1',  '1',  '.',  '3'};
constexpr unsigned char kUnbindRequest[] = {0x30, 0x05, 0x02, 0x01, 0x02, 0x42, 0x00};

constexpr int kTls12 = TLS1_2_VERSION;
constexpr int kTls13 = TLS1_3_VERSION;

SlapdServer &slapd_for(int version) {
    static SlapdServer any([] {
        qorldap_test::SlapdOptions o;
        o.tls = true;
        return o;
    }());
    static SlapdServer tls12([] {
        qorldap_test::SlapdOptions o;
        o.tls = true;
        o.tls12_only = true;
        return o;
    }());
    return version == kTls12 ? tls12 : any;
}

SlapdServer &tls_server() { return slapd_for(kTls13); }

// The OpenSSL servers, by version and by whether they resume.
TlsFront &front_for(int version, bool resume) {
    auto make = [](int v, bool r) {
        TlsFrontOptions o;
        o.cert_chain = test_pki().file("server-good.pem");
        o.key = test_pki().file("leaf.key");
        o.max_version = v;
        o.answer_ldap = true;
        o.resume = r;
        return o;
    };
    static TlsFront full12(make(kTls12, false)), full13(make(kTls13, false));
    static TlsFront resumed12(make(kTls12, true)), resumed13(make(kTls13, true));
    if (version == kTls12) return resume ? resumed12 : full12;
    return resume ? resumed13 : full13;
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

bool library_setup(int port) {
    LDAP *ld = ldap_ssl_init("127.0.0.1", port, nullptr);
    bool ok = ld != nullptr && who_am_i(ld);
    if (ld != nullptr) ldap_unbind(ld);
    return ok;
}

// The share of the front's handshakes since the counts before that resumed.
void count_resumed(benchmark::State &state, const TlsFront &front, int handshakes, int resumed) {
    int made = front.handshakes() - handshakes;
    state.counters["resumed_pct"] = made > 0 ? 100.0 * (front.resumed() - resumed) / made : 0.0;
}

void BM_SlapdLibrary(benchmark::State &state, int version) {
    if (!ssl_ready(state)) return;
    SlapdServer &s = slapd_for(version);
    if (!s.running()) {
        state.SkipWithError("no directory server");
        return;
    }
    for (auto _ : state) {
        if (!library_setup(s.tls_port())) {
            state.SkipWithError("setup failed");
            break;
        }
    }
    count_rate(state, "setups_per_s");
}

void BM_FrontLibrary(benchmark::State &state, int version, bool resume) {
    if (!ssl_ready(state)) return;
    TlsFront &front = front_for(version, resume);
    if (!front.running()) {
        state.SkipWithError("no OpenSSL server");
        return;
    }
    library_setup(front.port());  // the session to resume
    int handshakes = front.handshakes(), resumed = front.resumed();
    for (auto _ : state) {
        if (!library_setup(front.port())) {
            state.SkipWithError("setup failed");
            break;
        }
    }
    count_rate(state, "setups_per_s");
    count_resumed(state, front, handshakes, resumed);
}

// ---- The same with OpenSSL directly ------------------------------------------------

// A client context as the toolkit makes one: TLS 1.2 at least, the server
// verified against the test CA only; no session cache of OpenSSL's, a
// setup resumes only the session it is given.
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

// One setup: connect, handshake (offering *session when there is one) and,
// with the exchange, a who-am-I and an unbind. With session, the session
// of this setup replaces *session, once the exchange has brought any TLS
// 1.3 ticket.
bool raw_setup(int port, bool exchange, SSL_SESSION **session = nullptr) {
    int fd = tcp_connect(port);
    if (fd < 0) return false;
    SSL *ssl = SSL_new(raw_context());
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
    bool ok = SSL_connect(ssl) == 1;
    if (ok && exchange) {
        ok = SSL_write(ssl, kWhoAmIRequest, sizeof kWhoAmIRequest) == static_cast<int>(sizeof kWhoAmIRequest) &&
             read_message(ssl) && SSL_write(ssl, kUnbindRequest, sizeof kUnbindRequest) > 0;
    }
    if (ok && session != nullptr) {
        SSL_SESSION_free(*session);
        *session = SSL_get1_session(ssl);
    }
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return ok;
}

void BM_SlapdRawOpenSSL(benchmark::State &state, int version, bool exchange) {
    if (!ssl_ready(state)) return;
    SlapdServer &s = slapd_for(version);
    if (!s.running()) {
        state.SkipWithError("no directory server");
        return;
    }
    for (auto _ : state) {
        if (!raw_setup(s.tls_port(), exchange)) {
            state.SkipWithError("raw setup failed");
            break;
        }
    }
    count_rate(state, "setups_per_s");
}

void BM_FrontRawOpenSSL(benchmark::State &state, int version, bool resume) {
    if (!ssl_ready(state)) return;
    TlsFront &front = front_for(version, resume);
    if (!front.running()) {
        state.SkipWithError("no OpenSSL server");
        return;
    }
    SSL_SESSION *session = nullptr;
    raw_setup(front.port(), true, &session);
    int handshakes = front.handshakes(), resumed = front.resumed();
    for (auto _ : state) {
        if (!raw_setup(front.port(), true, &session)) {
            state.SkipWithError("raw setup failed");
            break;
        }
    }
    SSL_SESSION_free(session);
    count_rate(state, "setups_per_s");
    count_resumed(state, front, handshakes, resumed);
}

// ---- The same with OpenLDAP's client library ---------------------------------------

// Its TLS options (from its ldap.h), set for the whole process before its
// first handle: the test CA as the only authority, certificates demanded.
constexpr int kOptTlsCaCertFile = 0x6002;
constexpr int kOptTlsRequireCert = 0x6006;
constexpr int kTlsDemand = 2;

const OpenLdap *openldap_ready(benchmark::State &state) {
    const OpenLdap &peer = openldap_peer();
    if (!peer.has_sync_calls()) {
        state.SkipWithError(peer.loaded() ? peer.sync_error.c_str() : peer.error.c_str());
        return nullptr;
    }
    static bool configured = [&peer] {
        const std::string ca = test_pki().file("ca.pem");
        return peer.set_option(nullptr, kOptTlsCaCertFile, ca.c_str()) == OpenLdap::kSuccess &&
               peer.set_option(nullptr, kOptTlsRequireCert, &kTlsDemand) == OpenLdap::kSuccess;
    }();
    if (!configured) {
        state.SkipWithError("OpenLDAP's TLS options were refused");
        return nullptr;
    }
    return &peer;
}

bool openldap_setup(const OpenLdap &peer, const std::string &url) {
    OpenLdap::Handle *ld = nullptr;
    if (peer.initialize(&ld, url.c_str()) != OpenLdap::kSuccess) return false;
    peer.set_option(ld, OpenLdap::kOptProtocolVersion, &OpenLdap::kVersion3);
    char *oid = nullptr;
    OpenLdap::Berval *data = nullptr;
    bool ok = peer.extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data) == OpenLdap::kSuccess;
    if (oid != nullptr) peer.name_free(oid);
    if (data != nullptr) peer.value_free(data);
    peer.unbind_ext(ld, nullptr, nullptr);
    return ok;
}

void BM_SlapdOpenLdap(benchmark::State &state, int version) {
    if (!ssl_ready(state)) return;
    const OpenLdap *peer = openldap_ready(state);
    if (peer == nullptr) return;
    SlapdServer &s = slapd_for(version);
    if (!s.running()) {
        state.SkipWithError("no directory server");
        return;
    }
    const std::string url = "ldaps://127.0.0.1:" + std::to_string(s.tls_port());
    for (auto _ : state) {
        if (!openldap_setup(*peer, url)) {
            state.SkipWithError("OpenLDAP's setup failed");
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

// Against slapd: full setups only.
BENCHMARK_CAPTURE(BM_SlapdLibrary, tls12, kTls12)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdRawOpenSSL, tls12, kTls12, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdOpenLdap, tls12, kTls12)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdLibrary, tls13, kTls13)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdRawOpenSSL, tls13, kTls13, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdOpenLdap, tls13, kTls13)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SlapdRawOpenSSL, tls13_handshake_only, kTls13, false)->UseRealTime()->MinTime(2.0);
// Against the OpenSSL server: full and resumed setups.
BENCHMARK_CAPTURE(BM_FrontLibrary, tls12_full, kTls12, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontRawOpenSSL, tls12_full, kTls12, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontLibrary, tls12_resumed, kTls12, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontRawOpenSSL, tls12_resumed, kTls12, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontLibrary, tls13_full, kTls13, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontRawOpenSSL, tls13_full, kTls13, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontLibrary, tls13_resumed, kTls13, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrontRawOpenSSL, tls13_resumed, kTls13, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, tls, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, plain, false)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    slapd_for(kTls12);  // started on the main thread, as they must be
    slapd_for(kTls13);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
