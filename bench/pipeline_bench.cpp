// Pipelined who-am-I requests on one connection, next to OpenLDAP's client
// library doing the same in the same run.
//
// Each iteration sends N ExtendedRequests (who am I?, no value) with
// ldap_extended_operation before collecting any answer, then collects the N
// responses with ldap_result(ld, msgid, 1, &timeout, &res) and ldap_msgfree,
// either in the order sent (forward) or last sent first (reverse), at N = 1,
// 100, 1,000 and 10,000 requests outstanding. Collecting in reverse makes the
// library read every response before the one wanted and keep the others for
// later calls, so it shows what finding a queued response by its message id
// costs as the queue grows.
//
// The server is an in-process loop on 127.0.0.1 (pipeline_server.h) that
// answers each request at once, in another thread. The figures that count
// are the counters: cpu_us_per_op is the CPU time of the client's thread
// (CLOCK_THREAD_CPUTIME_ID: the library's work and its system calls, not the
// server's) per request, wall_us_per_op the elapsed time per request, and
// server_cpu_us_per_op the server thread's CPU time per request (on loopback
// mostly the kernel's work for its reads and writes). From N = 100 on the
// client's wall time per request equals its CPU time: it never waits for the
// server. The OpenLDAP rows use Debian's libldap, loaded into a namespace of
// its own (openldap_peer.h); when it cannot be loaded they are skipped with
// the reason. Iteration counts are fixed so that a run stays short (about
// ten seconds); on a busy machine add --benchmark_repetitions=3 and read the
// medians.
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ldap.h"
#include "openldap_peer.h"
#include "pipeline_server.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_bench::PipelineServer;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
// Limit of each ldap_result call; the server answers at once, so this is
// only reached when something is wrong.
constexpr long kResultTimeoutSeconds = 10;

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- The two clients ---------------------------------------------------------

// This library.
class Ours {
  public:
    ~Ours() {
        if (ld_ != nullptr) ldap_unbind(ld_);
    }

    bool open(int port, std::string *why) {
        ld_ = ldap_init("127.0.0.1", port);
        if (ld_ == nullptr) *why = "ldap_init failed";
        return ld_ != nullptr;
    }

    bool send(int *msgid, std::string *why) {
        int rc = ldap_extended_operation(ld_, kWhoAmI, nullptr, nullptr, nullptr, msgid);
        if (rc == LDAP_SUCCESS) return true;
        *why = "ldap_extended_operation: " + std::to_string(rc);
        return false;
    }

    bool collect(int msgid, std::string *why) {
        timeval timeout{kResultTimeoutSeconds, 0};
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld_, msgid, 1, &timeout, &res);
        if (res != nullptr) ldap_msgfree(res);
        if (type == LDAP_RES_EXTENDED) return true;
        *why = "ldap_result: " + std::to_string(type) + ", ld_errno " + std::to_string(ld_->ld_errno);
        return false;
    }

  private:
    LDAP *ld_ = nullptr;
};

// OpenLDAP's client library, through the functions looked up in it.
class Peer {
  public:
    Peer() : lib_(openldap_peer()) {}
    ~Peer() {
        if (ld_ != nullptr) lib_.unbind_ext(ld_, nullptr, nullptr);
    }

    bool open(int port, std::string *why) {
        if (!lib_.loaded()) {
            *why = lib_.error;
            return false;
        }
        std::string url = "ldap://127.0.0.1:" + std::to_string(port);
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

    bool send(int *msgid, std::string *why) {
        int rc = lib_.extended_operation(ld_, kWhoAmI, nullptr, nullptr, nullptr, msgid);
        if (rc == OpenLdap::kSuccess) return true;
        *why = std::string("ldap_extended_operation: ") + lib_.err2string(rc);
        return false;
    }

    bool collect(int msgid, std::string *why) {
        timeval timeout{kResultTimeoutSeconds, 0};
        OpenLdap::Message *res = nullptr;
        int type = lib_.result(ld_, msgid, 1, &timeout, &res);
        if (res != nullptr) lib_.msgfree(res);
        if (type == OpenLdap::kResExtended) return true;
        *why = "ldap_result: " + std::to_string(type);
        return false;
    }

  private:
    const OpenLdap &lib_;
    OpenLdap::Handle *ld_ = nullptr;
};

// ---- The benchmark -------------------------------------------------------------

enum class Order { kForward, kReverse };

// Sends n requests, then collects their responses in order.
template <typename Client>
bool pipeline(Client *client, std::vector<int> *ids, Order order, std::string *why) {
    for (int &id : *ids) {
        if (!client->send(&id, why)) return false;
    }
    if (order == Order::kForward) {
        for (int id : *ids) {
            if (!client->collect(id, why)) return false;
        }
    } else {
        for (auto it = ids->rbegin(); it != ids->rend(); ++it) {
            if (!client->collect(*it, why)) return false;
        }
    }
    return true;
}

template <typename Client>
void BM_PipelinedWhoAmI(benchmark::State &state, const PipelineServer *server, Order order, int n) {
    // The reason for a skip outlives this call, whichever copy the framework keeps.
    static std::string failure;
    Client client;
    std::vector<int> ids(static_cast<size_t>(n));
    std::vector<int> one(1);
    std::string why;
    // The first request opens the connection: done before the timing starts.
    if (!client.open(server->port(), &why) || !pipeline(&client, &one, Order::kForward, &why)) {
        failure = why;
        state.SkipWithError(failure.c_str());
        return;
    }
    double cpu_before = thread_cpu_seconds();
    double server_before = server->cpu_seconds();
    double wall_before = wall_seconds();
    bool ok = true;
    for (auto _ : state) {
        ok = pipeline(&client, &ids, order, &why);
        if (!ok) break;
    }
    if (!ok) {
        failure = why;
        state.SkipWithError(failure.c_str());
        return;
    }
    double cpu = thread_cpu_seconds() - cpu_before;
    double wall = wall_seconds() - wall_before;
    double server_cpu = server->cpu_seconds() - server_before;
    double ops = static_cast<double>(state.iterations()) * n;
    state.counters["cpu_us_per_op"] = cpu * 1e6 / ops;
    state.counters["wall_us_per_op"] = wall * 1e6 / ops;
    state.counters["server_cpu_us_per_op"] = server_cpu * 1e6 / ops;
    state.SetItemsProcessed(static_cast<int64_t>(ops));
}

// Iterations per benchmark: 30,000 requests for each N (10,000 single round
// trips for N = 1).
benchmark::IterationCount iterations_for(int n) {
    if (n == 1) return 10000;
    return 30000 / n;
}

}  // namespace

int main(int argc, char **argv) {
    PipelineServer server;
    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.loaded() ? peer.path : "not loaded: " + peer.error);
    for (Order order : {Order::kForward, Order::kReverse}) {
        for (int n : {1, 100, 1000, 10000}) {
            std::string name = std::string("PipelinedWhoAmI/") + (order == Order::kForward ? "forward" : "reverse") +
                               "/N:" + std::to_string(n);
            benchmark::RegisterBenchmark((name + "/qorldap").c_str(), BM_PipelinedWhoAmI<Ours>, &server, order, n)
                ->Iterations(iterations_for(n))
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((name + "/openldap").c_str(), BM_PipelinedWhoAmI<Peer>, &server, order, n)
                ->Iterations(iterations_for(n))
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
