// The qorldap tool next to Debian's ldapsearch, each run as a child process
// with its output to /dev/null, against one throwaway slapd on loopback:
// a paged search in pages of 500 entries, printed as LDIF.
//
// The server (tests/support/slapd_server.h) holds 10,000 inetOrgPerson
// entries below ou=staff, loaded by slapadd (9 attributes, 12 values, about
// 200 bytes of values each). Each run binds as the database's root DN and
// searches ou=staff at one level for all user attributes:
//   qorldap -H URI -D rootdn -y pwfile search -LLL -E pr=500/noprompt
//           -b ou=staff -s one FILTER
//   ldapsearch -LLL -x -E pr=500/noprompt -H URI -D rootdn -y pwfile
//           -b ou=staff -s one FILTER
// with FILTER (objectClass=*) for 10,000 entries and (uid=user00*) for the
// first 1,000. Both programs print the same LDIF (the tests check that byte
// for byte); here the exit status is checked and the time includes starting
// the program, connecting, binding and writing.
//
// entries_per_s is the wall-clock rate of entries. peak_rss_kib is the
// largest resident set of a child over the runs (ru_maxrss of the rusage
// that wait4 hands back for that child, which getrusage(RUSAGE_CHILDREN)
// would give as a maximum over all children): for a tool that streams, it
// is the same at 1,000 and at 10,000 entries. An untimed run of each fills
// the server's caches first.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slapd_server.h"
#include "staff_directory.h"

namespace {

using qorldap_bench::ChildRun;
using qorldap_bench::kStaff;
using qorldap_bench::skip;
using qorldap_test::SlapdServer;

constexpr int kEntries = 10000;
constexpr char kLdapsearchPath[] = "/usr/bin/ldapsearch";
constexpr char kTool[] = QORLDAP_TOOL_PATH;

enum class Tool { kQorldap, kLdapsearch };

ChildRun search(Tool tool, const SlapdServer &server, const char *filter) {
    std::string url = "ldap://" + std::string(server.host()) + ":" + std::to_string(server.port());
    std::string password_file = server.directory() + "/credentials/admin.pw";
    if (tool == Tool::kQorldap) {
        return qorldap_bench::run_quietly(kTool, {"qorldap", "-H", url, "-D", SlapdServer::admin().dn, "-y", password_file, "search", "-LLL",
                           "-E", "pr=500/noprompt", "-b", kStaff, "-s", "one", filter});
    }
    return qorldap_bench::run_quietly(kLdapsearchPath, {"ldapsearch", "-LLL", "-x", "-E", "pr=500/noprompt", "-H", url, "-D",
                             SlapdServer::admin().dn, "-y", password_file, "-b", kStaff, "-s", "one", filter});
}

void BM_ToolSearch(benchmark::State &state, const SlapdServer *server, Tool tool, int entries) {
    if (!server->running()) return skip(state, server->error());
    const char *path = tool == Tool::kQorldap ? kTool : kLdapsearchPath;
    if (access(path, X_OK) != 0) return skip(state, std::string(path) + " is not there");
    const char *filter = entries == kEntries ? "(objectClass=*)" : "(uid=user00*)";
    ChildRun r = search(tool, *server, filter);
    if (r.status != 0) return skip(state, std::string(path) + " exited with " + std::to_string(r.status));
    long peak = 0;
    for (auto _ : state) {
        r = search(tool, *server, filter);
        if (r.status != 0) return skip(state, std::string(path) + " exited with " + std::to_string(r.status));
        if (r.maxrss_kib > peak) peak = r.maxrss_kib;
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * entries, benchmark::Counter::kIsRate);
    state.counters["peak_rss_kib"] = benchmark::Counter(static_cast<double>(peak));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string ldif = std::filesystem::temp_directory_path().string() + "/qorldap-tool-bench-" +
                       std::to_string(getpid()) + ".ldif";
    qorldap_bench::write_staff_ldif(ldif, kEntries, false);
    qorldap_test::SlapdOptions options;
    options.extra_ldif = ldif;
    SlapdServer server(options);
    std::remove(ldif.c_str());
    for (int entries : {1000, kEntries}) {
        for (Tool tool : {Tool::kQorldap, Tool::kLdapsearch}) {
            std::string name = std::string("ToolPagedSearch/") + (tool == Tool::kQorldap ? "qorldap" : "ldapsearch") +
                               "/" + std::to_string(entries);
            benchmark::RegisterBenchmark(name.c_str(), BM_ToolSearch, &server, tool, entries)
                ->Iterations(entries == kEntries ? 10 : 20)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
