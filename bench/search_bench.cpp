// A search of 10,000 entries and who-am-I round trips from 16 threads against
// a real directory server on loopback, next to OpenLDAP's client library
// doing the same in the same run.
//
// One throwaway slapd (tests/support/slapd_server.h) is started for the
// process, with 10,000 inetOrgPerson entries below ou=staff loaded by
// slapadd (11 attributes, 14 values, about 240 bytes of values each).
//
// SearchEntries: over one connection bound as the database's root DN (which
// has no size limit), ldap_search_ext of ou=staff at one level for
// (objectClass=*), then ldap_result(all = 0) in a loop: each search entry is
// read with ldap_first_attribute / ldap_next_attribute and
// ldap_get_values_len, releasing every description, value array, position
// and the entry itself, until the search result, whose code is read with
// ldap_parse_result. An untimed search first fills the server's caches; the
// totals read (entries, attributes, values, value bytes) are checked after
// every search. entries_per_s is the wall-clock rate, cpu_us_per_entry the
// CPU time of the client's thread (CLOCK_THREAD_CPUTIME_ID: the library's
// work and its system calls, not the server's) per entry.
//
// WhoAmIThreads: 16 threads, each sending kOpsPerThread who-am-I requests
// with ldap_extended_operation_s (anonymous, releasing the response name and
// value), either all on one shared handle or each on a handle of its own
// (16 connections). Handles are connected before the timing starts; the
// time runs from the threads' common start to the last one's end.
// ops_per_s is the rate of round trips of all threads together,
// process_cpu_us_per_op the CPU time of the whole benchmark process (all its
// threads; the server is another process) per round trip. At the end the
// program prints, for each library, the rate on a shared handle divided by
// the rate on separate handles (medians over --benchmark_repetitions).
//
// The OpenLDAP rows use Debian's libldap, loaded beside this library
// (openldap_peer.h), with protocol version 3 set on each handle; when it
// cannot be loaded they are skipped with the reason. Iteration counts are
// fixed so that a run stays well under two minutes; the machine's other work
// shows in the figures, so on a busy machine run it with
// --benchmark_repetitions=3 and read the medians.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "openldap_peer.h"
#include "slapd_server.h"
#include "staff_directory.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_bench::kStaff;
using qorldap_test::SlapdServer;
using Totals = qorldap_bench::StaffTotals;

constexpr int kEntries = 10000;
constexpr char kFilter[] = "(objectClass=*)";
constexpr int kThreads = 16;
constexpr int kOpsPerThread = 1000;
// Limit of each ldap_result call; the server answers at once, so this is
// only reached when something is wrong.
constexpr long kResultTimeoutSeconds = 30;

double clock_seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- The directory's entries ----------------------------------------------------


// ---- The two clients ----------------------------------------------------------------

// This library.
class Ours {
  public:
    ~Ours() {
        if (ld_ != nullptr) ldap_unbind(ld_);
    }

    bool open(const SlapdServer &server, std::string *why) {
        ld_ = ldap_init(server.host(), server.port());
        if (ld_ == nullptr) *why = "ldap_init failed";
        return ld_ != nullptr;
    }

    bool bind_as_admin(std::string *why) {
        qorldap_test::SlapdUser admin = SlapdServer::admin();
        berval cred{static_cast<ber_len_t>(std::strlen(admin.password)), const_cast<char *>(admin.password)};
        int rc = ldap_sasl_bind_s(ld_, admin.dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
        if (rc == LDAP_SUCCESS) return true;
        *why = std::string("ldap_sasl_bind_s: ") + ldap_err2string(rc);
        return false;
    }

    bool search(Totals *t, std::string *why) {
        int msgid = 0;
        int rc = ldap_search_ext(ld_, kStaff, LDAP_SCOPE_ONELEVEL, kFilter, nullptr, 0, nullptr, nullptr, nullptr,
                                 LDAP_NO_LIMIT, &msgid);
        if (rc != LDAP_SUCCESS) {
            *why = std::string("ldap_search_ext: ") + ldap_err2string(rc);
            return false;
        }
        for (;;) {
            timeval timeout{kResultTimeoutSeconds, 0};
            LDAPMessage *msg = nullptr;
            int type = ldap_result(ld_, msgid, 0, &timeout, &msg);
            if (type == LDAP_RES_SEARCH_ENTRY) {
                read_entry(msg, t);
                ldap_msgfree(msg);
                continue;
            }
            if (type == LDAP_RES_SEARCH_RESULT) {
                int code = -1;
                rc = ldap_parse_result(ld_, msg, &code, nullptr, nullptr, nullptr, nullptr, 1);
                if (rc == LDAP_SUCCESS && code == LDAP_SUCCESS) return true;
                *why = std::string("search result: ") + ldap_err2string(rc == LDAP_SUCCESS ? code : rc);
                return false;
            }
            if (msg != nullptr) ldap_msgfree(msg);
            *why = "ldap_result: " + std::to_string(type) + ", " + ldap_err2string(ldap_get_errno(ld_));
            return false;
        }
    }

    bool who_am_i(std::string *why) {
        char *oid = nullptr;
        struct berval *data = nullptr;
        int rc = ldap_extended_operation_s(ld_, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &oid, &data);
        std::free(oid);
        ber_bvfree(data);
        if (rc == LDAP_SUCCESS) return true;
        *why = std::string("ldap_extended_operation_s: ") + ldap_err2string(rc);
        return false;
    }

  private:
    void read_entry(LDAPMessage *entry, Totals *t) {
        t->entries++;
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld_, entry, &ber); a != nullptr; a = ldap_next_attribute(ld_, entry, ber)) {
            t->attributes++;
            struct berval **vals = ldap_get_values_len(ld_, entry, a);
            for (int i = 0; vals != nullptr && vals[i] != nullptr; i++) {
                t->values++;
                t->bytes += static_cast<long>(vals[i]->bv_len);
            }
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        ber_free(ber, 0);
    }

    LDAP *ld_ = nullptr;
};

// OpenLDAP's client library, through the functions looked up in it.
class Peer {
  public:
    Peer() : lib_(openldap_peer()) {}
    ~Peer() {
        if (ld_ != nullptr) lib_.unbind_ext(ld_, nullptr, nullptr);
    }

    bool open(const SlapdServer &server, std::string *why) {
        if (!lib_.has_readers() || !lib_.has_sync_calls()) {
            *why = !lib_.loaded() ? lib_.error : !lib_.readers_error.empty() ? lib_.readers_error : lib_.sync_error;
            return false;
        }
        std::string url = "ldap://" + std::string(server.host()) + ":" + std::to_string(server.port());
        int rc = lib_.initialize(&ld_, url.c_str());
        if (rc != OpenLdap::kSuccess) {
            *why = std::string("ldap_initialize: ") + lib_.err2string(rc);
            return false;
        }
        int version = OpenLdap::kVersion3;
        rc = lib_.set_option(ld_, OpenLdap::kOptProtocolVersion, &version);
        if (rc != OpenLdap::kSuccess) {
            *why = std::string("ldap_set_option: ") + lib_.err2string(rc);
            return false;
        }
        return true;
    }

    bool bind_as_admin(std::string *why) {
        qorldap_test::SlapdUser admin = SlapdServer::admin();
        OpenLdap::Berval cred{std::strlen(admin.password), const_cast<char *>(admin.password)};
        int rc = lib_.sasl_bind_s(ld_, admin.dn, nullptr, &cred, nullptr, nullptr, nullptr);
        if (rc == OpenLdap::kSuccess) return true;
        *why = std::string("OpenLDAP's ldap_sasl_bind_s: ") + lib_.err2string(rc);
        return false;
    }

    bool search(Totals *t, std::string *why) {
        int msgid = 0;
        int rc = lib_.search_ext(ld_, kStaff, OpenLdap::kScopeOneLevel, kFilter, nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, &msgid);
        if (rc != OpenLdap::kSuccess) {
            *why = std::string("OpenLDAP's ldap_search_ext: ") + lib_.err2string(rc);
            return false;
        }
        for (;;) {
            timeval timeout{kResultTimeoutSeconds, 0};
            OpenLdap::Message *msg = nullptr;
            int type = lib_.result(ld_, msgid, 0, &timeout, &msg);
            if (type == OpenLdap::kResSearchEntry) {
                read_entry(msg, t);
                lib_.msgfree(msg);
                continue;
            }
            if (type == OpenLdap::kResSearchResult) {
                int code = -1;
                rc = lib_.parse_result(ld_, msg, &code, nullptr, nullptr, nullptr, nullptr, 1);
                if (rc == OpenLdap::kSuccess && code == OpenLdap::kSuccess) return true;
                *why = std::string("OpenLDAP's search result: ") +
                       lib_.err2string(rc == OpenLdap::kSuccess ? code : rc);
                return false;
            }
            if (msg != nullptr) lib_.msgfree(msg);
            *why = "OpenLDAP's ldap_result: " + std::to_string(type);
            return false;
        }
    }

    bool who_am_i(std::string *why) {
        char *oid = nullptr;
        OpenLdap::Berval *data = nullptr;
        int rc = lib_.extended_operation_s(ld_, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &oid, &data);
        if (oid != nullptr) lib_.name_free(oid);
        if (data != nullptr) lib_.value_free(data);
        if (rc == OpenLdap::kSuccess) return true;
        *why = std::string("OpenLDAP's ldap_extended_operation_s: ") + lib_.err2string(rc);
        return false;
    }

  private:
    void read_entry(OpenLdap::Message *entry, Totals *t) {
        t->entries++;
        OpenLdap::Element *ber = nullptr;
        for (char *a = lib_.first_attribute(ld_, entry, &ber); a != nullptr;
             a = lib_.next_attribute(ld_, entry, ber)) {
            t->attributes++;
            OpenLdap::Berval **vals = lib_.get_values_len(ld_, entry, a);
            for (int i = 0; vals != nullptr && vals[i] != nullptr; i++) {
                t->values++;
                t->bytes += static_cast<long>(vals[i]->bv_len);
            }
            lib_.value_free_len(vals);
            lib_.memfree(a);
        }
        if (ber != nullptr) lib_.position_free(ber, 0);
    }

    const OpenLdap &lib_;
    OpenLdap::Handle *ld_ = nullptr;
};

// ---- The benchmarks -------------------------------------------------------------------

struct Setup {
    const SlapdServer *server;
    Totals expected;  // what a search of ou=staff must read
};

// Ends a benchmark with why; the text outlives the call, whichever copy the
// framework keeps.
void skip(benchmark::State &state, const std::string &why) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<std::string>> reasons;
    std::lock_guard<std::mutex> guard(lock);
    reasons.push_back(std::make_unique<std::string>(why));
    state.SkipWithError(reasons.back()->c_str());
}

template <typename Client>
void BM_SearchEntries(benchmark::State &state, const Setup *setup) {
    if (!setup->server->running()) return skip(state, setup->server->error());
    Client client;
    std::string why;
    if (!client.open(*setup->server, &why) || !client.bind_as_admin(&why)) return skip(state, why);
    Totals warm_up;
    if (!client.search(&warm_up, &why)) return skip(state, why);
    if (!(warm_up == setup->expected))
        return skip(state, "the search read " + warm_up.text() + ", not " + setup->expected.text());
    double cpu_before = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        Totals t;
        if (!client.search(&t, &why)) return skip(state, why);
        if (!(t == setup->expected))
            return skip(state, "the search read " + t.text() + ", not " + setup->expected.text());
    }
    double cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    double entries = static_cast<double>(state.iterations()) * kEntries;
    state.counters["entries_per_s"] = benchmark::Counter(entries, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_entry"] = cpu * 1e6 / entries;
}

enum class Sharing { kShared, kSeparate };

// The round-trip rates of each WhoAmIThreads case run so far, by name.
std::map<std::string, std::vector<double>> &who_am_i_rates() {
    static std::map<std::string, std::vector<double>> rates;
    return rates;
}

// Runs kThreads threads of kOpsPerThread who-am-I round trips on clients
// (thread t on clients[t % size]) from a common start; returns the seconds
// from the start to the last one's end, or -1 with *why set.
template <typename Client>
double run_threads(const std::vector<std::unique_ptr<Client>> &clients, std::string *why) {
    std::latch start(kThreads + 1);
    std::mutex lock;
    std::string failure;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Client &client = *clients[static_cast<size_t>(t) % clients.size()];
            std::string mine;
            start.arrive_and_wait();
            for (int i = 0; i < kOpsPerThread; i++) {
                if (client.who_am_i(&mine)) continue;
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

template <typename Client>
void BM_WhoAmIThreads(benchmark::State &state, const Setup *setup, Sharing sharing, const std::string &name) {
    if (!setup->server->running()) return skip(state, setup->server->error());
    std::vector<std::unique_ptr<Client>> clients(sharing == Sharing::kShared ? 1 : kThreads);
    std::string why;
    for (auto &client : clients) {
        client = std::make_unique<Client>();
        // The first request opens the connection: done before the timing starts.
        if (!client->open(*setup->server, &why) || !client->who_am_i(&why)) return skip(state, why);
    }
    double cpu_before = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double timed = 0;
    for (auto _ : state) {
        double seconds = run_threads(clients, &why);
        if (seconds < 0) return skip(state, why);
        state.SetIterationTime(seconds);
        timed += seconds;
    }
    double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    double ops = static_cast<double>(state.iterations()) * kThreads * kOpsPerThread;
    state.counters["ops_per_s"] = benchmark::Counter(ops, benchmark::Counter::kIsRate);
    state.counters["process_cpu_us_per_op"] = cpu * 1e6 / ops;
    who_am_i_rates()[name].push_back(ops / timed);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints shared/separate for each library whose two cases both ran.
void print_sharing_ratios() {
    const auto &rates = who_am_i_rates();
    for (const char *library : {"qorldap", "openldap"}) {
        auto shared = rates.find(std::string("WhoAmIThreads/shared/") + library);
        auto separate = rates.find(std::string("WhoAmIThreads/separate/") + library);
        if (shared == rates.end() || separate == rates.end()) continue;
        double s = median(shared->second), p = median(separate->second);
        std::fprintf(stderr, "%s who-am-I, %d threads: shared handle %.0f ops/s, separate handles %.0f ops/s, ratio %.3f\n",
                     library, kThreads, s, p, s / p);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string ldif = std::filesystem::temp_directory_path().string() + "/qorldap-search-bench-" +
                       std::to_string(getpid()) + ".ldif";
    Totals expected = qorldap_bench::write_staff_ldif(ldif, kEntries, true);
    qorldap_test::SlapdOptions options;
    options.extra_ldif = ldif;
    SlapdServer server(options);  // on the main thread, as it must be
    std::remove(ldif.c_str());
    Setup setup{&server, expected};

    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.loaded() ? peer.path : "not loaded: " + peer.error);
    benchmark::RegisterBenchmark("SearchEntries/qorldap", BM_SearchEntries<Ours>, &setup)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("SearchEntries/openldap", BM_SearchEntries<Peer>, &setup)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (Sharing sharing : {Sharing::kShared, Sharing::kSeparate}) {
        std::string prefix = std::string("WhoAmIThreads/") + (sharing == Sharing::kShared ? "shared" : "separate");
        std::string ours = prefix + "/qorldap", theirs = prefix + "/openldap";
        benchmark::RegisterBenchmark(ours.c_str(), BM_WhoAmIThreads<Ours>, &setup, sharing, ours)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark(theirs.c_str(), BM_WhoAmIThreads<Peer>, &setup, sharing, theirs)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_sharing_ratios();
    return 0;
}
