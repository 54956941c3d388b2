// A paged search of 10,000 entries in pages of 500 against a real directory
// server on loopback, with the library's paged-search iterator next to
// Debian's ldapsearch doing the same in the same run.
//
// One throwaway slapd (tests/support/slapd_server.h) is started for the
// process, with 10,000 inetOrgPerson entries below ou=staff loaded by
// slapadd (9 attributes, 12 values, about 200 bytes of values each). Every
// search is made as the database's root DN, of ou=staff at one level for
// (objectClass=*), all user attributes, in pages of 500 (simple paged
// results, RFC 2696): 20 pages and a last, empty one.
//
// PagedSearch/qorldap_connected: over one connection bound once,
// ldap_paged_search_start, then ldap_paged_search_next until it answers
// LDAP_NO_RESULTS_RETURNED, reading every entry with ldap_first_attribute /
// ldap_next_attribute and ldap_get_values_len and releasing everything;
// then ldap_paged_search_end. The totals read (entries, attributes, values,
// value bytes) are checked after every search, and the last result's code.
// PagedSearch/qorldap_new_connection: the same with a new handle, connection
// and bind for each search, as the tool has.
// PagedSearch/ldapsearch: `ldapsearch -LLL -x -E pr=500/noprompt -H ... -D
// rootdn -y passwordfile -b ou=staff -s one (objectClass=*)` run as a child
// process (posix_spawn, no shell) with its output to /dev/null, its exit
// status checked: its time includes starting the program, its connection
// and bind, and writing the LDIF it prints.
// entries_per_s is the wall-clock rate of entries. An untimed search by each
// fills the server's caches first. Iteration counts are fixed so that a run
// stays under a minute; on a busy machine run it with
// --benchmark_repetitions=3 and read the medians.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ldap.h"
#include "slapd_server.h"
#include "staff_directory.h"

namespace {

using qorldap_bench::kStaff;
using qorldap_bench::skip;
using qorldap_test::SlapdServer;
using Totals = qorldap_bench::StaffTotals;

constexpr int kEntries = 10000;
constexpr int kPageSize = 500;
constexpr int kIterations = 20;
constexpr char kFilter[] = "(objectClass=*)";
constexpr char kLdapsearch[] = "/usr/bin/ldapsearch";

struct Setup {
    const SlapdServer *server = nullptr;
    Totals expected;
};


// ---- The library -----------------------------------------------------------------------

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

Handle connect_as_admin(const SlapdServer &server, std::string *why) {
    Handle ld(ldap_init(server.host(), server.port()));
    if (ld == nullptr) {
        *why = "ldap_init failed";
        return ld;
    }
    int rc = ldap_simple_bind_s(ld.get(), SlapdServer::admin().dn, SlapdServer::admin().password);
    if (rc != LDAP_SUCCESS) {
        *why = std::string("ldap_simple_bind_s: ") + ldap_err2string(rc);
        ld.reset();
    }
    return ld;
}

void read_entry(LDAP *ld, LDAPMessage *entry, Totals *t) {
    t->entries++;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a != nullptr; a = ldap_next_attribute(ld, entry, ber)) {
        t->attributes++;
        struct berval **vals = ldap_get_values_len(ld, entry, a);
        for (int i = 0; vals != nullptr && vals[i] != nullptr; i++) {
            t->values++;
            t->bytes += static_cast<long>(vals[i]->bv_len);
        }
        ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    ber_free(ber, 0);
}

// One paged search through the iterator; false with *why on failure.
bool paged_search(LDAP *ld, Totals *t, std::string *why) {
    LDAPPagedSearch *search = nullptr;
    int rc = ldap_paged_search_start(ld, kStaff, LDAP_SCOPE_ONELEVEL, kFilter, nullptr, 0, kPageSize, nullptr, nullptr,
                                     &search);
    if (rc != LDAP_SUCCESS) {
        *why = std::string("ldap_paged_search_start: ") + ldap_err2string(rc);
        return false;
    }
    LDAPMessage *msg = nullptr;
    while ((rc = ldap_paged_search_next(search, &msg)) == LDAP_SUCCESS) {
        if (ldap_msgtype(msg) == LDAP_RES_SEARCH_ENTRY) read_entry(ld, msg, t);
        ldap_msgfree(msg);
    }
    ldap_paged_search_end(search);
    if (rc != LDAP_NO_RESULTS_RETURNED) {
        *why = std::string("ldap_paged_search_next: ") + ldap_err2string(rc);
        return false;
    }
    int code = ldap_result2error(ld, msg, 1);
    if (code == LDAP_SUCCESS) return true;
    *why = std::string("the last page: ") + ldap_err2string(code);
    return false;
}

bool checked(const Setup &setup, const Totals &t, std::string *why) {
    if (t == setup.expected) return true;
    *why = "the search read " + t.text() + ", not " + setup.expected.text();
    return false;
}

void BM_PagedConnected(benchmark::State &state, const Setup *setup) {
    if (!setup->server->running()) return skip(state, setup->server->error());
    std::string why;
    Handle ld = connect_as_admin(*setup->server, &why);
    if (ld == nullptr) return skip(state, why);
    Totals warm_up;
    if (!paged_search(ld.get(), &warm_up, &why) || !checked(*setup, warm_up, &why)) return skip(state, why);
    for (auto _ : state) {
        Totals t;
        if (!paged_search(ld.get(), &t, &why) || !checked(*setup, t, &why)) return skip(state, why);
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kEntries, benchmark::Counter::kIsRate);
}

void BM_PagedNewConnection(benchmark::State &state, const Setup *setup) {
    if (!setup->server->running()) return skip(state, setup->server->error());
    std::string why;
    for (auto _ : state) {
        Handle ld = connect_as_admin(*setup->server, &why);
        if (ld == nullptr) return skip(state, why);
        Totals t;
        if (!paged_search(ld.get(), &t, &why) || !checked(*setup, t, &why)) return skip(state, why);
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kEntries, benchmark::Counter::kIsRate);
}

// ---- The tool -----------------------------------------------------------------------------

// Runs ldapsearch over the paged search with its output to /dev/null; its
// exit status, or -1 when it could not be run.
int run_ldapsearch(const SlapdServer &server) {
    std::string url = "ldap://" + std::string(server.host()) + ":" + std::to_string(server.port());
    std::string password_file = server.directory() + "/credentials/admin.pw";
    std::string paging = "pr=" + std::to_string(kPageSize) + "/noprompt";
    std::vector<std::string> args = {"ldapsearch", "-LLL", "-x", "-E", paging, "-H", url, "-D",
                                     SlapdServer::admin().dn, "-y", password_file, "-b", kStaff, "-s", "one", kFilter};
    return qorldap_bench::run_quietly(kLdapsearch, std::move(args)).status;
}

void BM_PagedLdapsearch(benchmark::State &state, const Setup *setup) {
    if (!setup->server->running()) return skip(state, setup->server->error());
    if (access(kLdapsearch, X_OK) != 0) return skip(state, "ldapsearch is not installed (Debian package ldap-utils)");
    int rc = run_ldapsearch(*setup->server);
    if (rc != 0) return skip(state, "ldapsearch exited with " + std::to_string(rc));
    for (auto _ : state) {
        rc = run_ldapsearch(*setup->server);
        if (rc != 0) return skip(state, "ldapsearch exited with " + std::to_string(rc));
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kEntries, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string ldif = std::filesystem::temp_directory_path().string() + "/qorldap-paged-bench-" +
                       std::to_string(getpid()) + ".ldif";
    Setup setup;
    setup.expected = qorldap_bench::write_staff_ldif(ldif, kEntries, false);
    qorldap_test::SlapdOptions options;
    options.extra_ldif = ldif;
    SlapdServer server(options);
    std::remove(ldif.c_str());
    setup.server = &server;
    benchmark::RegisterBenchmark("PagedSearch/qorldap_connected", BM_PagedConnected, &setup)
        ->Iterations(kIterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("PagedSearch/qorldap_new_connection", BM_PagedNewConnection, &setup)
        ->Iterations(kIterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("PagedSearch/ldapsearch", BM_PagedLdapsearch, &setup)
        ->Iterations(kIterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
