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

extern char **environ;

namespace {

using qorldap_test::SlapdServer;

constexpr int kEntries = 10000;
constexpr char kStaff[] = "ou=staff,dc=example,dc=com";
constexpr char kLdapsearchPath[] = "/usr/bin/ldapsearch";
constexpr char kTool[] = QORLDAP_TOOL_PATH;

void write_staff_ldif(const std::string &path) {
    static const char *const kTitles[] = {"Engineer", "Manager", "Analyst", "Technician", "Director"};
    static const char *const kCities[] = {"Lisbon", "Oslo", "Lyon", "Graz", "Turku", "Ghent", "Cork"};
    std::ofstream out(path);
    out << "dn: " << kStaff << "\nobjectClass: organizationalUnit\nou: staff\n\n";
    for (int i = 0; i < kEntries; i++) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "user%05d", i);
        out << "dn: uid=" << uid << "," << kStaff << "\n"
            << "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
            << "objectClass: inetOrgPerson\nuid: " << uid << "\ncn: Given" << i % 89 << " Surname" << i % 97 << " "
            << uid << "\nsn: Surname" << i % 97 << "\ngivenName: Given" << i % 89 << "\nmail: " << uid
            << "@example.com\ntitle: " << kTitles[i % 5] << "\nl: " << kCities[i % 7]
            << "\ndescription: Member of staff number " << i << ", working at the office in " << kCities[i % 7]
            << ".\n\n";
    }
}

// Ends a benchmark with why; the text outlives the call.
void skip(benchmark::State &state, const std::string &why) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<std::string>> reasons;
    std::lock_guard<std::mutex> guard(lock);
    reasons.push_back(std::make_unique<std::string>(why));
    state.SkipWithError(reasons.back()->c_str());
}

struct Run {
    int status = -1;  // the exit status, -1 when it could not be run or was killed
    long maxrss_kib = 0;
};

// Runs the program with its output to /dev/null and waits for it.
Run run(const char *path, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    Run result;
    int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.maxrss_kib = usage.ru_maxrss;
    return result;
}

enum class Tool { kQorldap, kLdapsearch };

Run search(Tool tool, const SlapdServer &server, const char *filter) {
    std::string url = "ldap://" + std::string(server.host()) + ":" + std::to_string(server.port());
    std::string password_file = server.directory() + "/credentials/admin.pw";
    if (tool == Tool::kQorldap) {
        return run(kTool, {"qorldap", "-H", url, "-D", SlapdServer::admin().dn, "-y", password_file, "search", "-LLL",
                           "-E", "pr=500/noprompt", "-b", kStaff, "-s", "one", filter});
    }
    return run(kLdapsearchPath, {"ldapsearch", "-LLL", "-x", "-E", "pr=500/noprompt", "-H", url, "-D",
                             SlapdServer::admin().dn, "-y", password_file, "-b", kStaff, "-s", "one", filter});
}

void BM_ToolSearch(benchmark::State &state, const SlapdServer *server, Tool tool, int entries) {
    if (!server->running()) return skip(state, server->error());
    const char *path = tool == Tool::kQorldap ? kTool : kLdapsearchPath;
    if (access(path, X_OK) != 0) return skip(state, std::string(path) + " is not there");
    const char *filter = entries == kEntries ? "(objectClass=*)" : "(uid=user00*)";
    Run r = search(tool, *server, filter);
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
    write_staff_ldif(ldif);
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
