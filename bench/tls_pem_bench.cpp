// TLS connection setups per second without a key database (a setup: TCP
// connect, handshake, a who-am-I as the first operation, unbind) against
// slapd at TLS 1.2 and TLS 1.3, with the server's certificate checked
// against PEM trust:
//   - one_ca: a PEM file of the test CA alone (LDAP_OPT_X_TLS_CACERTFILE);
//   - system_store: no CA setting, so the system's trust store, made here of
//     the machine's anchors (/etc/ssl/certs/ca-certificates.crt, about 150)
//     and the test CA in one file that SSL_CERT_FILE names (SSL_CERT_DIR an
//     empty directory): the code path and the anchor count of the system
//     store, without trusting the machine's store for the test server.
// Through the library (ldap_initialize, who-am-I, ldap_unbind) with its
// context kept by another handle of the same settings, as in a program
// that holds a handle open, so that the trust is read once per context; and
// with no handle keeping it (cold_context), so that every setup builds it,
// to show what reading the trust costs. Next to the key database path
// (ldap_ssl_client_init once, then ldap_ssl_init: BM_KeyDatabaseLibrary)
// and to Debian's OpenLDAP client library (loaded at run time,
// openldap_peer.h) with the same files (LDAP_OPT_X_TLS_CACERTFILE, then
// LDAP_OPT_X_TLS_NEWCTX), in the same run.
//
// In a process whose SSL environment holds a key database, ldaps:// and
// StartTLS go with it: so each of the library's two paths runs in a worker
// process of its own, forked at the start, which makes one setup for each
// request that the benchmark sends it over a pipe (the same small cost on
// both sides). OpenLDAP's library runs in this process.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ldap.h"
#include "openldap_peer.h"
#include "slapd_server.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr char kSystemAnchors[] = "/etc/ssl/certs/ca-certificates.crt";

enum Version { kTls12, kTls13 };
enum Trust { kOneCa, kSystemStore };

SlapdServer &slapd_for(Version version) {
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

// The machine's anchors and the test CA in one PEM file, and an empty
// directory, beside the test PKI; "" when they cannot be made.
struct StoreFiles {
    std::string bundle, empty_dir;
    int anchors = 0;
};

const StoreFiles &store_files() {
    static StoreFiles files = [] {
        StoreFiles f;
        std::ifstream system(kSystemAnchors), ca(test_pki().file("ca.pem"));
        if (!system || !ca || !test_pki().ready()) return f;
        std::stringstream all;
        all << system.rdbuf() << ca.rdbuf();
        const std::string text = all.str();
        for (size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
             at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
            f.anchors++;
        }
        const std::string bundle = test_pki().file("system-store.pem");
        const std::string dir = test_pki().file("empty-cert-dir");
        std::ofstream out(bundle);
        out << text;
        if (!out.flush() || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) return f;
        f.bundle = bundle;
        f.empty_dir = dir;
        return f;
    }();
    return files;
}

std::string url_for(Version version) {
    return "ldaps://127.0.0.1:" + std::to_string(slapd_for(version).tls_port());
}

bool who_am_i(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    std::free(oid);
    ber_bvfree(data);
    return rc == LDAP_SUCCESS;
}

void count_rate(benchmark::State &state) {
    state.counters["setups_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- The library's two paths, each in a worker process ---------------------------

// Whether the library secures ldaps:// without a key database: it has the
// TLS options (LDAP_OPT_X_TLS_CACERTFILE is taken on no handle).
bool library_has_pem_trust() {
    return ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, nullptr) == LDAP_OPT_SUCCESS;
}

// The process's TLS defaults for trust: the test CA's file, or no CA
// setting (SSL_CERT_FILE names the store file). False when refused.
bool set_library_trust(Trust trust) {
    const std::string ca = test_pki().file("ca.pem");
    int demand = LDAP_OPT_X_TLS_DEMAND;
    return ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, trust == kOneCa ? ca.c_str() : nullptr) ==
               LDAP_OPT_SUCCESS &&
           ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTDIR, nullptr) == LDAP_OPT_SUCCESS &&
           ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS;
}

// What a worker is asked: to prepare for setups of a benchmark (the trust,
// a handle that keeps the context or none) or to make one setup.
struct Request {
    char op;  // 'p' prepare, 's' setup
    int trust;
    int keep;
    int port;
};

// One worker: a child process that makes setups on request, each path of
// the library in a process of its own. The child never returns from its
// loop: it ends (_exit, so that nothing of the parent's, the servers
// among it, is torn down twice) when the pipe closes.
class Worker {
public:
    enum Path { kKeyDatabase, kPem };

    explicit Worker(Path path) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            serve(path, to_child[0], from_child[1]);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
    }
    ~Worker() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // The worker's answer: 0 done, else the code of what failed.
    int ask(const Request &r) const {
        if (to_ < 0 || write(to_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return -1;
        int answer = -1;
        return read(from_, &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer) ? answer : -1;
    }

private:
    [[noreturn]] static void serve(Path path, int in, int out) {
        int ready = path == kKeyDatabase ? ldap_ssl_client_init(test_pki().file("trust.kdb").c_str(),
                                                                 qorldap_test::TestPki::kdb_password(), 0, nullptr)
                                         : (library_has_pem_trust() ? LDAP_SUCCESS : LDAP_NOT_SUPPORTED);
        LDAP *keeper = nullptr;
        Request r;
        while (read(in, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
            int answer = ready;
            const std::string url = "ldaps://127.0.0.1:" + std::to_string(r.port);
            if (ready == LDAP_SUCCESS && r.op == 'p' && path == kPem) {
                if (keeper != nullptr) ldap_unbind(keeper);
                keeper = nullptr;
                answer = set_library_trust(static_cast<Trust>(r.trust)) ? LDAP_SUCCESS : LDAP_PARAM_ERROR;
                if (answer == LDAP_SUCCESS && r.keep) {
                    answer = ldap_initialize(&keeper, url.c_str());
                    if (answer == LDAP_SUCCESS && !who_am_i(keeper)) answer = ldap_get_errno(keeper);
                }
            } else if (ready == LDAP_SUCCESS && r.op == 's') {
                LDAP *ld = nullptr;
                if (path == kKeyDatabase) {
                    ld = ldap_ssl_init("127.0.0.1", r.port, nullptr);
                } else if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) {
                    ld = nullptr;
                }
                answer = ld != nullptr && who_am_i(ld) ? 0 : (ld != nullptr ? ldap_get_errno(ld) : LDAP_NO_MEMORY);
                if (ld != nullptr) ldap_unbind(ld);
            }
            if (write(out, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
        }
        _exit(0);
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

Worker &worker(Worker::Path path) {
    static Worker key_database(Worker::kKeyDatabase), pem(Worker::kPem);
    return path == Worker::kKeyDatabase ? key_database : pem;
}

// keep: another handle of the same settings, connected once, keeps the
// context for the setups; else each setup builds it.
void BM_PemLibrary(benchmark::State &state, Trust trust, Version version, bool keep) {
    if (trust == kSystemStore && store_files().bundle.empty()) {
        state.SkipWithError("no system anchors to copy (/etc/ssl/certs/ca-certificates.crt)");
        return;
    }
    if (!slapd_for(version).running()) {
        state.SkipWithError("no directory server");
        return;
    }
    const Worker &w = worker(Worker::kPem);
    const int port = slapd_for(version).tls_port();
    int rc = w.ask({'p', trust, keep ? 1 : 0, port});
    if (rc == LDAP_NOT_SUPPORTED) {
        state.SkipWithError("this library has no TLS without a key database (LDAP_OPT_X_TLS_CACERTFILE refused)");
        return;
    }
    if (rc != 0) {
        state.SkipWithError("the first setup failed");
        return;
    }
    for (auto _ : state) {
        if (w.ask({'s', trust, 0, port}) != 0) {
            state.SkipWithError("setup failed");
            break;
        }
    }
    count_rate(state);
    state.counters["anchors"] = trust == kOneCa ? 1 : store_files().anchors;
}

// The key database path: the test CA in trust.kdb.
void BM_KeyDatabaseLibrary(benchmark::State &state, Version version) {
    if (!slapd_for(version).running()) {
        state.SkipWithError("no directory server");
        return;
    }
    const Worker &w = worker(Worker::kKeyDatabase);
    const int port = slapd_for(version).tls_port();
    if (w.ask({'p', 0, 0, port}) != 0) {
        state.SkipWithError("ldap_ssl_client_init failed");
        return;
    }
    for (auto _ : state) {
        if (w.ask({'s', 0, 0, port}) != 0) {
            state.SkipWithError("setup failed");
            break;
        }
    }
    count_rate(state);
    state.counters["anchors"] = 1;
}

// ---- The same with OpenLDAP's client library ---------------------------------------

// Its TLS options (from its ldap.h).
constexpr int kOptTlsCaCertFile = 0x6002;
constexpr int kOptTlsRequireCert = 0x6006;
constexpr int kOptTlsNewCtx = 0x600f;
constexpr int kTlsDemand = 2;
constexpr int kServer = 0;  // LDAP_OPT_X_TLS_NEWCTX: a client context

// The process's TLS defaults of OpenLDAP's library, with a new context of
// them (its handles share the defaults' context): the CA file of trust.
const OpenLdap *openldap_ready(benchmark::State &state, Trust trust) {
    const OpenLdap &peer = openldap_peer();
    if (!peer.has_sync_calls()) {
        state.SkipWithError(peer.loaded() ? peer.sync_error.c_str() : peer.error.c_str());
        return nullptr;
    }
    if (trust == kSystemStore && store_files().bundle.empty()) {
        state.SkipWithError("no system anchors to copy (/etc/ssl/certs/ca-certificates.crt)");
        return nullptr;
    }
    const std::string file = trust == kOneCa ? test_pki().file("ca.pem") : store_files().bundle;
    if (peer.set_option(nullptr, kOptTlsCaCertFile, file.c_str()) != OpenLdap::kSuccess ||
        peer.set_option(nullptr, kOptTlsRequireCert, &kTlsDemand) != OpenLdap::kSuccess ||
        peer.set_option(nullptr, kOptTlsNewCtx, &kServer) != OpenLdap::kSuccess) {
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

void BM_PemOpenLdap(benchmark::State &state, Trust trust, Version version) {
    const OpenLdap *peer = openldap_ready(state, trust);
    if (peer == nullptr) return;
    if (!slapd_for(version).running()) {
        state.SkipWithError("no directory server");
        return;
    }
    const std::string url = url_for(version);
    for (auto _ : state) {
        if (!openldap_setup(*peer, url)) {
            state.SkipWithError("OpenLDAP's setup failed");
            break;
        }
    }
    count_rate(state);
    state.counters["anchors"] = trust == kOneCa ? 1 : store_files().anchors;
}

BENCHMARK_CAPTURE(BM_KeyDatabaseLibrary, tls12, kTls12)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_KeyDatabaseLibrary, tls13, kTls13)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemLibrary, one_ca_tls12, kOneCa, kTls12, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemOpenLdap, one_ca_tls12, kOneCa, kTls12)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemLibrary, system_store_tls12, kSystemStore, kTls12, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemOpenLdap, system_store_tls12, kSystemStore, kTls12)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemLibrary, one_ca_tls13, kOneCa, kTls13, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemOpenLdap, one_ca_tls13, kOneCa, kTls13)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemLibrary, system_store_tls13, kSystemStore, kTls13, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemOpenLdap, system_store_tls13, kSystemStore, kTls13)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PemLibrary, system_store_tls13_cold_context, kSystemStore, kTls13, false)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    slapd_for(kTls12);  // started on the main thread, as they must be
    slapd_for(kTls13);
    // The system store of this program: the machine's anchors and the test
    // CA, nothing of the machine's directories; set before any TLS context.
    // Neither library reads the machine's ldap.conf or ldaprc: the settings
    // are the program's own.
    const std::string no_conf = test_pki().file("empty-ldap.conf");
    std::ofstream(no_conf).flush();
    setenv("LDAPCONF", no_conf.c_str(), 1);
    setenv("LDAPRC", "no-such-ldaprc", 1);
    setenv("LDAPNOINIT", "1", 1);
    const StoreFiles &files = store_files();
    if (!files.bundle.empty()) {
        setenv("SSL_CERT_FILE", files.bundle.c_str(), 1);
        setenv("SSL_CERT_DIR", files.empty_dir.c_str(), 1);
    }
    // The workers, forked before any thread of the benchmark runs.
    worker(Worker::kKeyDatabase);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
