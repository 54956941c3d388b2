// Who am I? round trips against a real directory server on loopback, over
// one connection. Google Benchmark reports the wall time of a round trip and
// the CPU time of this thread; the counters split the latter into user time
// (the library's own work: encoding, decoding, bookkeeping) and system time
// (the kernel's socket work, which on loopback also carries the delivery of
// the bytes to the server), each as a share of the round trip.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "ldap.h"
#include "slapd_server.h"

namespace {

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct ThreadTimes {
    double user, system;
};

ThreadTimes thread_times() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

void BM_WhoAmIRoundTrip(benchmark::State &state, bool bound) {
    qorldap_test::SlapdServer &server = qorldap_test::shared_slapd();
    if (!server.running()) {
        state.SkipWithError("no directory server");
        return;
    }
    LDAP *ld = ldap_init(server.host(), server.port());
    if (bound) {
        qorldap_test::SlapdUser alice = qorldap_test::SlapdServer::alice();
        if (ldap_simple_bind_s(ld, alice.dn, alice.password) != LDAP_SUCCESS) {
            state.SkipWithError("bind failed");
            ldap_unbind(ld);
            return;
        }
    }
    ThreadTimes before = thread_times();
    double wall_before = wall_seconds();
    for (auto _ : state) {
        char *oid = nullptr;
        struct berval *data = nullptr;
        int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
        if (rc != LDAP_SUCCESS) {
            state.SkipWithError("who am I failed");
            break;
        }
        std::free(oid);
        ber_bvfree(data);
    }
    ThreadTimes after = thread_times();
    double wall = wall_seconds() - wall_before;
    state.counters["user_share"] = (after.user - before.user) / wall;
    state.counters["system_share"] = (after.system - before.system) / wall;
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ldap_unbind(ld);
}
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, anonymous, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_WhoAmIRoundTrip, bound, true)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    qorldap_test::shared_slapd();  // started on the main thread, as it must be
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
