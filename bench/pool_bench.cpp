// The connection pool (ldap_pool.h) against real directory servers on
// loopback, next to plain handles of this library and of OpenLDAP's client
// library in the same run.
//
// Two throwaway slapd instances (tests/support/slapd_server.h), A and B,
// are started for the process; clients are anonymous.
//
// Throughput/OP/CLIENT: 64 threads from a common start, each running
// kOpsPerThread operations, OP one of
//   whoami  a Who am I? extended operation, the answer released;
//   search  a base search of uid=alice (one entry, all attributes), the
//           entry counted (it must be one) and the chain released;
// on server A through CLIENT:
//   pool_call      ldap_pool_whoami_s / ldap_pool_search_s on a pool of 8
//                  connections (opened before the timing);
//   pool_checkout  ldap_pool_checkout, the classic synchronous call
//                  (ldap_extended_operation_s, ldap_search_ext_s) and
//                  ldap_pool_release with its code, on the same pool;
//   pool_call_64conns  pool_call with a pool of 64 connections, one for
//                  each thread: the pool's own cost without waits for a
//                  connection;
//   qorldap_per_thread / qorldap_shared  a handle of this library for each
//                  thread (64 connections), or one for all;
//   openldap_per_thread / openldap_shared  the same with OpenLDAP's
//                  libldap (loaded as in openldap_peer.h, protocol version
//                  3). Its ldap_init(3) says a handle may be shared between
//                  threads, only its error codes being shared too: the
//                  synchronous calls return their codes, so the shared
//                  handle is used without a lock of the benchmark's.
// Handles are connected before the timing starts. ops_per_s is the rate of
// all threads together; process_cpu_us_per_op the CPU time of this process
// (the servers are other processes) per operation. At the end the program
// prints for each operation the pool's rate over the others'.
//
// Checkout/threads:N: ldap_pool_checkout then ldap_pool_release with
// LDAP_SUCCESS on a pool of 8 idle connections, from N threads (1: no
// contention; 8: as many threads as connections, all on the pool's lock).
// The time is per checkout and release of one thread.
//
// Failover/CASE: the time from the death of server A (kill_server: SIGTERM,
// the process reaped) to the first successful Who am I? answered by B, the
// client issuing its operations one after the other from the moment A is
// gone; failed_ops counts those that failed before it. CASE is
//   pool_checks    a pool of 8 connections over "A B" (failover policy)
//                  whose background thread checks idle connections every
//                  kCheckIntervalMs (MAINTAIN_INTERVAL_MS, CHECK_IDLE_MS);
//   pool_nochecks  the same pool without the background thread (the
//                  defaults: idle connections checked on checkout after 5 s,
//                  or when something is readable on them);
//   qorldap_urllist / openldap_urllist  one plain handle for the URL list
//                  "ldap://A ldap://B", the operation repeated until it
//                  succeeds; libldap's handle stays without a connection
//                  once its server is gone, so after a failure it is
//                  released and made again, as its users do.
// Failover/CASE/hung: the same, but A is stopped (SIGSTOP) instead: its
// connections stay open and the kernel still accepts new ones, but nothing
// answers. Operations, new connections and health checks then have limits
// of kHungLimitMs (the pools' CONNECT_, CHECK_ and OPERATION_TIMEOUT_MS and
// the timeout of each call; the plain handle's LDAP_OPT_TIMEOUT and
// LDAP_OPT_NETWORK_TIMEOUT, a first-answer limit of half of it, and it is
// made again after a timeout, as its users do). libldap is left out here: a handle of it made again connects to
// the hung A first every time and never reaches B.
// A is started again after each iteration (outside the time). Iteration
// counts are fixed so that a run stays near a minute.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "ldap_pool.h"
#include "openldap_peer.h"
#include "slapd_server.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_test::SlapdServer;

constexpr int kThreads = 64;
constexpr int kPoolConnections = 8;
constexpr int kOpsPerThread = 150;
constexpr int kCheckIntervalMs = 250;
// The limit of each operation, of a new connection and of a health check
// while server A hangs.
constexpr int kHungLimitMs = 500;
constexpr int kTimeoutMs = 10000;
constexpr char kAlice[] = "uid=alice,ou=people,dc=example,dc=com";
constexpr char kFilter[] = "(objectClass=*)";

double clock_seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string url_of(const SlapdServer &s) { return "ldap://" + std::string(s.host()) + ":" + std::to_string(s.port()); }

// Ends a benchmark with why; the text outlives the call.
void skip(benchmark::State &state, const std::string &why) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<std::string>> reasons;
    std::lock_guard<std::mutex> guard(lock);
    reasons.push_back(std::make_unique<std::string>(why));
    state.SkipWithError(reasons.back()->c_str());
}

std::string code_text(const char *call, int rc) {
    return std::string(call) + ": " + ldap_err2string(rc) + " (" + std::to_string(rc) + ")";
}

// ---- One operation on a handle of this library ------------------------------

int ours_whoami(LDAP *ld) {
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &oid, &data);
    std::free(oid);
    ber_bvfree(data);
    return rc;
}

int ours_search(LDAP *ld) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, kAlice, LDAP_SCOPE_BASE, kFilter, nullptr, 0, nullptr, nullptr, nullptr,
                               LDAP_NO_LIMIT, &res);
    if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) != 1) rc = LDAP_OTHER;
    ldap_msgfree(res);
    return rc;
}

// ---- The clients of the throughput cases ------------------------------------

enum class Op { kWhoami, kSearch };

// A client of kThreads threads: op(t) runs one operation for thread t.
class Client {
  public:
    virtual ~Client() = default;
    virtual bool open(const SlapdServer &server, std::string *why) = 0;
    virtual bool op(Op which, int thread, std::string *why) = 0;
};

LDAPPool *new_pool(const std::string &uris, int maintain_ms, std::string *why, int connections = kPoolConnections,
                   bool short_limits = false) {
    LDAPPoolConfig *config = nullptr;
    int rc = ldap_pool_config_new(&config);
    if (rc != LDAP_SUCCESS) {
        *why = code_text("ldap_pool_config_new", rc);
        return nullptr;
    }
    struct Free {
        LDAPPoolConfig *c;
        ~Free() { ldap_pool_config_free(c); }
    } free_config{config};
    const std::pair<int, long> settings[] = {
        {LDAP_POOL_OPT_MIN_CONNECTIONS, connections},
        {LDAP_POOL_OPT_MAX_CONNECTIONS, connections},
        {LDAP_POOL_OPT_MAX_WAITERS, 2 * kThreads},
        {LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS, kTimeoutMs},
        {LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, maintain_ms},
    };
    rc = ldap_pool_config_add_uri(config, uris.c_str());
    for (const auto &[option, value] : settings)
        if (rc == LDAP_SUCCESS) rc = ldap_pool_config_set_int(config, option, value);
    if (rc == LDAP_SUCCESS && maintain_ms > 0)
        rc = ldap_pool_config_set_int(config, LDAP_POOL_OPT_CHECK_IDLE_MS, maintain_ms);
    for (int option : {LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, LDAP_POOL_OPT_CHECK_TIMEOUT_MS, LDAP_POOL_OPT_OPERATION_TIMEOUT_MS})
        if (rc == LDAP_SUCCESS && short_limits) rc = ldap_pool_config_set_int(config, option, kHungLimitMs);
    if (rc != LDAP_SUCCESS) {
        *why = code_text("ldap_pool_config_*", rc);
        return nullptr;
    }
    LDAPPool *pool = nullptr;
    rc = ldap_pool_new(&pool, config);
    if (rc != LDAP_SUCCESS) *why = code_text("ldap_pool_new", rc);
    return pool;
}

class PoolClient : public Client {
  public:
    PoolClient(bool checkout, int connections) : checkout_(checkout), connections_(connections) {}
    ~PoolClient() override { ldap_pool_destroy(pool_, kTimeoutMs); }

    bool open(const SlapdServer &server, std::string *why) override {
        pool_ = new_pool(url_of(server), 0, why, connections_);
        return pool_ != nullptr;
    }

    bool op(Op which, int, std::string *why) override {
        int rc;
        if (checkout_) {
            LDAP *ld = nullptr;
            rc = ldap_pool_checkout(pool_, kTimeoutMs, &ld);
            if (rc != LDAP_SUCCESS) {
                *why = code_text("ldap_pool_checkout", rc);
                return false;
            }
            rc = which == Op::kWhoami ? ours_whoami(ld) : ours_search(ld);
            ldap_pool_release(pool_, ld, rc);
        } else if (which == Op::kWhoami) {
            char *id = nullptr;
            rc = ldap_pool_whoami_s(pool_, kTimeoutMs, &id);
            std::free(id);
        } else {
            LDAPMessage *res = nullptr;
            rc = ldap_pool_search_s(pool_, kAlice, LDAP_SCOPE_BASE, kFilter, nullptr, 0, nullptr, LDAP_NO_LIMIT,
                                    kTimeoutMs, &res);
            if (rc == LDAP_SUCCESS && ldap_count_entries(ldap_pool_reader(pool_), res) != 1) rc = LDAP_OTHER;
            ldap_msgfree(res);
        }
        if (rc == LDAP_SUCCESS) return true;
        *why = code_text(checkout_ ? "operation on a checked-out handle" : "ldap_pool_*_s", rc);
        return false;
    }

  private:
    bool checkout_;
    int connections_;
    LDAPPool *pool_ = nullptr;
};

class OursClient : public Client {
  public:
    explicit OursClient(int handles) : lds_(static_cast<size_t>(handles), nullptr) {}
    ~OursClient() override {
        for (LDAP *ld : lds_)
            if (ld != nullptr) ldap_unbind_ext(ld, nullptr, nullptr);
    }

    bool open(const SlapdServer &server, std::string *why) override {
        for (LDAP *&ld : lds_) {
            int rc = ldap_initialize(&ld, url_of(server).c_str());
            if (rc == LDAP_SUCCESS) rc = ours_whoami(ld);  // connects
            if (rc != LDAP_SUCCESS) {
                *why = code_text("connecting", rc);
                return false;
            }
        }
        return true;
    }

    bool op(Op which, int thread, std::string *why) override {
        LDAP *ld = lds_[static_cast<size_t>(thread) % lds_.size()];
        int rc = which == Op::kWhoami ? ours_whoami(ld) : ours_search(ld);
        if (rc == LDAP_SUCCESS) return true;
        *why = code_text("operation", rc);
        return false;
    }

  private:
    std::vector<LDAP *> lds_;
};

class PeerClient : public Client {
  public:
    explicit PeerClient(int handles) : lib_(openldap_peer()), lds_(static_cast<size_t>(handles), nullptr) {}
    ~PeerClient() override {
        for (OpenLdap::Handle *ld : lds_)
            if (ld != nullptr) lib_.unbind_ext(ld, nullptr, nullptr);
    }

    bool open(const SlapdServer &server, std::string *why) override {
        if (!lib_.has_readers() || !lib_.has_sync_calls() || lib_.search_ext_s == nullptr) {
            *why = !lib_.loaded() ? lib_.error
                   : !lib_.sync_error.empty() ? lib_.sync_error
                   : !lib_.readers_error.empty() ? lib_.readers_error
                                                 : "OpenLDAP's libldap lacks ldap_search_ext_s";
            return false;
        }
        for (OpenLdap::Handle *&ld : lds_) {
            int rc = lib_.initialize(&ld, url_of(server).c_str());
            int version = OpenLdap::kVersion3;
            if (rc == OpenLdap::kSuccess) rc = lib_.set_option(ld, OpenLdap::kOptProtocolVersion, &version);
            if (rc == OpenLdap::kSuccess) rc = whoami(ld);
            if (rc != OpenLdap::kSuccess) {
                *why = std::string("OpenLDAP, connecting: ") + lib_.err2string(rc);
                return false;
            }
        }
        return true;
    }

    bool op(Op which, int thread, std::string *why) override {
        OpenLdap::Handle *ld = lds_[static_cast<size_t>(thread) % lds_.size()];
        int rc = which == Op::kWhoami ? whoami(ld) : search(ld);
        if (rc == OpenLdap::kSuccess) return true;
        *why = std::string("OpenLDAP, operation: ") + lib_.err2string(rc);
        return false;
    }

    int whoami(OpenLdap::Handle *ld) {
        char *oid = nullptr;
        OpenLdap::Berval *data = nullptr;
        int rc = lib_.extended_operation_s(ld, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &oid, &data);
        if (oid != nullptr) lib_.name_free(oid);
        if (data != nullptr) lib_.value_free(data);
        return rc;
    }

  private:
    int search(OpenLdap::Handle *ld) {
        OpenLdap::Message *res = nullptr;
        int rc = lib_.search_ext_s(ld, kAlice, 0 /* base */, kFilter, nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
        if (rc == OpenLdap::kSuccess && lib_.count_entries(ld, res) != 1) rc = LDAP_OTHER;
        if (res != nullptr) lib_.msgfree(res);
        return rc;
    }

    const OpenLdap &lib_;
    std::vector<OpenLdap::Handle *> lds_;
};

std::unique_ptr<Client> make_client(const std::string &name) {
    if (name == "pool_call") return std::make_unique<PoolClient>(false, kPoolConnections);
    if (name == "pool_checkout") return std::make_unique<PoolClient>(true, kPoolConnections);
    if (name == "pool_call_64conns") return std::make_unique<PoolClient>(false, kThreads);
    if (name == "qorldap_per_thread") return std::make_unique<OursClient>(kThreads);
    if (name == "qorldap_shared") return std::make_unique<OursClient>(1);
    if (name == "openldap_per_thread") return std::make_unique<PeerClient>(kThreads);
    return std::make_unique<PeerClient>(1);  // openldap_shared
}

const char *const kClients[] = {"pool_call",           "pool_checkout",   "pool_call_64conns",
                                "qorldap_per_thread",  "qorldap_shared",  "openldap_per_thread",
                                "openldap_shared"};

// ---- Throughput ---------------------------------------------------------------

struct Servers {
    SlapdServer *a;
    SlapdServer *b;
};

std::map<std::string, std::vector<double>> &rates() {
    static std::map<std::string, std::vector<double>> r;
    return r;
}

// Seconds from the threads' common start to the last one's end, or -1.
double run_threads(Client &client, Op which, std::string *why) {
    std::latch start(kThreads + 1);
    std::mutex lock;
    std::string failure;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::string mine;
            start.arrive_and_wait();
            for (int i = 0; i < kOpsPerThread; i++) {
                if (client.op(which, t, &mine)) continue;
                std::lock_guard<std::mutex> guard(lock);
                if (failure.empty()) failure = mine;
                return;
            }
        });
    }
    start.arrive_and_wait();
    double begin = clock_seconds(CLOCK_MONOTONIC);
    for (std::thread &thread : threads) thread.join();
    double elapsed = clock_seconds(CLOCK_MONOTONIC) - begin;
    if (failure.empty()) return elapsed;
    *why = failure;
    return -1;
}

void BM_Throughput(benchmark::State &state, const Servers *servers, Op which, const std::string &client_name,
                   const std::string &name) {
    if (!servers->a->running() && !servers->a->restart()) return skip(state, servers->a->error());
    std::unique_ptr<Client> client = make_client(client_name);
    std::string why;
    if (!client->open(*servers->a, &why)) return skip(state, why);
    double cpu_before = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double timed = 0;
    for (auto _ : state) {
        double seconds = run_threads(*client, which, &why);
        if (seconds < 0) return skip(state, why);
        state.SetIterationTime(seconds);
        timed += seconds;
    }
    double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    double ops = static_cast<double>(state.iterations()) * kThreads * kOpsPerThread;
    state.counters["ops_per_s"] = benchmark::Counter(ops, benchmark::Counter::kIsRate);
    state.counters["process_cpu_us_per_op"] = cpu * 1e6 / ops;
    rates()[name].push_back(ops / timed);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_ratios() {
    for (const char *op : {"whoami", "search"}) {
        std::map<std::string, double> m;
        for (const char *c : kClients) {
            auto it = rates().find(std::string("Throughput/") + op + "/" + c);
            if (it != rates().end()) m[c] = median(it->second);
        }
        if (m.empty()) continue;
        std::fprintf(stderr, "%s, %d threads (ops/s, median):", op, kThreads);
        for (const char *c : kClients)
            if (m.count(c)) std::fprintf(stderr, " %s %.0f", c, m[c]);
        std::fprintf(stderr, "\n");
        for (const char *pool : {"pool_call", "pool_checkout", "pool_call_64conns"}) {
            if (!m.count(pool)) continue;
            for (const char *other : {"openldap_shared", "qorldap_per_thread", "openldap_per_thread"})
                if (m.count(other))
                    std::fprintf(stderr, "  %s / %s = %.2f\n", pool, other, m[pool] / m[other]);
        }
    }
}

// ---- Checkout and release -------------------------------------------------------

LDAPPool *checkout_pool(const Servers *servers, std::string *why) {
    static std::mutex lock;
    static LDAPPool *pool = nullptr;
    static std::string error;
    std::lock_guard<std::mutex> guard(lock);
    if (pool == nullptr && error.empty()) {
        if (!servers->b->running()) error = servers->b->error();
        else pool = new_pool(url_of(*servers->b), 0, &error);
    }
    *why = error;
    return pool;
}

void BM_Checkout(benchmark::State &state, const Servers *servers) {
    std::string why;
    LDAPPool *pool = checkout_pool(servers, &why);
    if (pool == nullptr) return skip(state, why);
    for (auto _ : state) {
        LDAP *ld = nullptr;
        int rc = ldap_pool_checkout(pool, kTimeoutMs, &ld);
        if (rc != LDAP_SUCCESS) return skip(state, code_text("ldap_pool_checkout", rc));
        ldap_pool_release(pool, ld, LDAP_SUCCESS);
    }
}

// ---- Failover -------------------------------------------------------------------

enum class Failover { kPoolChecks, kPoolNoChecks, kOursUrlList, kPeerUrlList };
enum class Death { kKilled, kHung };

void BM_Failover(benchmark::State &state, const Servers *servers, Failover kind, Death death) {
    if (!servers->b->running()) return skip(state, servers->b->error());
    const OpenLdap &lib = openldap_peer();
    if (kind == Failover::kPeerUrlList && !lib.has_sync_calls())
        return skip(state, !lib.loaded() ? lib.error : lib.sync_error);
    double failed = 0;
    double seconds_total = 0;
    for (auto _ : state) {
        if (!servers->a->running() && !servers->a->restart()) return skip(state, servers->a->error());
        std::string uris = url_of(*servers->a) + " " + url_of(*servers->b);
        std::string why;
        LDAPPool *pool = nullptr;
        LDAP *ld = nullptr;
        OpenLdap::Handle *peer = nullptr;
        PeerClient peer_ops(0);
        // A plain handle of this library; with a hung server, operations
        // and connections within kHungLimitMs.
        auto open_ours = [&]() -> int {
            int rc = ldap_initialize(&ld, uris.c_str());
            timeval limit{0, kHungLimitMs * 1000};
            if (rc == LDAP_SUCCESS && death == Death::kHung) rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
            if (rc == LDAP_SUCCESS && death == Death::kHung)
                rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
            // A first request unanswered for half of it goes to the next URL.
            timeval first{0, kHungLimitMs * 500};
            if (rc == LDAP_SUCCESS && death == Death::kHung)
                rc = ldap_set_option(ld, LDAP_OPT_X_FIRST_ANSWER_TIMEOUT, &first);
            return rc;
        };
        // One Who am I? through the case's client.
        auto attempt = [&]() -> int {
            switch (kind) {
            case Failover::kPoolChecks:
            case Failover::kPoolNoChecks: {
                char *id = nullptr;
                int rc = ldap_pool_whoami_s(pool, death == Death::kHung ? kHungLimitMs : kTimeoutMs, &id);
                std::free(id);
                return rc;
            }
            case Failover::kOursUrlList: {
                // ldap_whoami_s, as ldap_extended_operation_s answers a
                // timeout with -1.
                berval *id = nullptr;
                int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
                ber_bvfree(id);
                // A timed-out handle keeps its connection to the hung
                // server: a new one is made, which leaves a server that does
                // not answer for the next URL.
                if (rc != LDAP_TIMEOUT) return rc;
                ldap_unbind_ext(ld, nullptr, nullptr);
                ld = nullptr;
                return open_ours() != LDAP_SUCCESS ? LDAP_OTHER : rc;
            }
            case Failover::kPeerUrlList: {
                // Its handle stays without a connection once the server
                // is gone: a new one is made, as its users do.
                int rc = peer_ops.whoami(peer);
                if (rc == OpenLdap::kSuccess) return rc;
                lib.unbind_ext(peer, nullptr, nullptr);
                peer = nullptr;
                int version = OpenLdap::kVersion3;
                if (lib.initialize(&peer, uris.c_str()) != OpenLdap::kSuccess ||
                    lib.set_option(peer, OpenLdap::kOptProtocolVersion, &version) != OpenLdap::kSuccess)
                    return LDAP_OTHER;
                return rc;
            }
            }
            return LDAP_OTHER;
        };
        int rc = LDAP_SUCCESS;
        if (kind == Failover::kPoolChecks || kind == Failover::kPoolNoChecks) {
            pool = new_pool(uris, kind == Failover::kPoolChecks ? kCheckIntervalMs : 0, &why, kPoolConnections,
                            death == Death::kHung);
            if (pool == nullptr) return skip(state, why);
        } else if (kind == Failover::kOursUrlList) {
            rc = open_ours();
        } else {
            rc = lib.initialize(&peer, uris.c_str());
            int version = OpenLdap::kVersion3;
            if (rc == OpenLdap::kSuccess) rc = lib.set_option(peer, OpenLdap::kOptProtocolVersion, &version);
        }
        if (rc == LDAP_SUCCESS) rc = attempt();  // connected to A
        auto cleanup = [&] {
            ldap_pool_destroy(pool, kTimeoutMs);
            if (ld != nullptr) ldap_unbind_ext(ld, nullptr, nullptr);
            if (peer != nullptr) lib.unbind_ext(peer, nullptr, nullptr);
        };
        if (rc != LDAP_SUCCESS) {
            cleanup();
            return skip(state, code_text("before the failover", rc));
        }
        pid_t a_pid = servers->a->pid();
        if (death == Death::kKilled) servers->a->kill_server();
        else kill(a_pid, SIGSTOP);
        auto dead = std::chrono::steady_clock::now();
        auto limit = dead + std::chrono::seconds(5);
        int failures = 0;
        while ((rc = attempt()) != LDAP_SUCCESS && std::chrono::steady_clock::now() < limit) failures++;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dead).count();
        if (death == Death::kHung) kill(a_pid, SIGCONT);
        cleanup();
        if (rc != LDAP_SUCCESS) return skip(state, code_text("no success on B within 5 s", rc));
        state.SetIterationTime(seconds);
        seconds_total += seconds;
        failed += failures;
        if (!servers->a->restart()) return skip(state, servers->a->error());
    }
    state.counters["failed_ops"] = failed / static_cast<double>(state.iterations());
    state.counters["ms"] = seconds_total * 1e3 / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
    SlapdServer a, b;  // on the main thread, as they must be
    Servers servers{&a, &b};
    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.loaded() ? peer.path : "not loaded: " + peer.error);

    for (Op which : {Op::kWhoami, Op::kSearch}) {
        for (const char *client : kClients) {
            std::string name =
                std::string("Throughput/") + (which == Op::kWhoami ? "whoami/" : "search/") + client;
            benchmark::RegisterBenchmark(name.c_str(), BM_Throughput, &servers, which, std::string(client), name)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    }
    benchmark::RegisterBenchmark("Checkout", BM_Checkout, &servers)->Threads(1)->Threads(8)->MinTime(0.3);
    const std::pair<const char *, Failover> failovers[] = {
        {"Failover/pool_checks", Failover::kPoolChecks},
        {"Failover/pool_nochecks", Failover::kPoolNoChecks},
        {"Failover/qorldap_urllist", Failover::kOursUrlList},
        {"Failover/openldap_urllist", Failover::kPeerUrlList},
    };
    for (Death death : {Death::kKilled, Death::kHung}) {
        for (const auto &[name, kind] : failovers) {
            // libldap's handle, made again, connects to the hung server
            // first every time: it never reaches B (see above).
            if (death == Death::kHung && kind == Failover::kPeerUrlList) continue;
            std::string full = std::string(name) + (death == Death::kKilled ? "" : "/hung");
            benchmark::RegisterBenchmark(full.c_str(), BM_Failover, &servers, kind, death)
                ->Iterations(death == Death::kKilled ? 4 : 3)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
