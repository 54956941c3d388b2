// staff_directory.h: what the benchmarks against the throwaway slapd share:
// the staff directory they load with slapadd, a way to end a benchmark with
// a reason, and a child program run with its output to /dev/null.
#ifndef QORLDAP_BENCH_STAFF_DIRECTORY_H
#define QORLDAP_BENCH_STAFF_DIRECTORY_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qorldap_bench {

inline constexpr char kStaff[] = "ou=staff,dc=example,dc=com";

// What a search of ou=staff reads, or what the directory holds there.
struct StaffTotals {
    long entries = 0, attributes = 0, values = 0, bytes = 0;

    bool operator==(const StaffTotals &) const = default;
    std::string text() const {
        return std::to_string(entries) + " entries, " + std::to_string(attributes) + " attributes, " +
               std::to_string(values) + " values of " + std::to_string(bytes) + " bytes";
    }
};

// Writes ou=staff and its entries people (inetOrgPerson, uid userNNNNN; with
// numbers also a telephone and an employee number and a longer description)
// to the LDIF file path, every value a plain LDIF string, and returns what a
// search below it must read (all zero when the file could not be written).
inline StaffTotals write_staff_ldif(const std::string &path, int entries, bool numbers) {
    static const char *const kTitles[] = {"Engineer", "Manager", "Analyst", "Technician", "Director"};
    static const char *const kCities[] = {"Lisbon", "Oslo", "Lyon", "Graz", "Turku", "Ghent", "Cork"};
    std::ofstream out(path);
    out << "dn: " << kStaff << "\nobjectClass: organizationalUnit\nou: staff\n\n";
    StaffTotals expected;
    for (int i = 0; i < entries; i++) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "user%05d", i);
        char phone[32];
        std::snprintf(phone, sizeof phone, "+1 555 %07d", 1000000 + i);
        std::string city = kCities[i % 7];
        std::vector<std::pair<std::string, std::vector<std::string>>> attributes = {
            {"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
            {"uid", {uid}},
            {"cn", {"Given" + std::to_string(i % 89) + " Surname" + std::to_string(i % 97) + " " + uid}},
            {"sn", {"Surname" + std::to_string(i % 97)}},
            {"givenName", {"Given" + std::to_string(i % 89)}},
            {"mail", {std::string(uid) + "@example.com"}},
        };
        if (numbers) attributes.push_back({"telephoneNumber", {phone}});
        if (numbers) attributes.push_back({"employeeNumber", {std::to_string(i)}});
        attributes.push_back({"title", {kTitles[i % 5]}});
        attributes.push_back({"l", {city}});
        std::string since = numbers ? ", on the payroll since the year " + std::to_string(1990 + i % 35) : "";
        attributes.push_back(
            {"description", {"Member of staff number " + std::to_string(i) + since + ", working at the office in " +
                             city + "."}});
        out << "dn: uid=" << uid << "," << kStaff << "\n";
        expected.entries++;
        for (const auto &[type, values] : attributes) {
            expected.attributes++;
            for (const std::string &value : values) {
                out << type << ": " << value << "\n";
                expected.values++;
                expected.bytes += static_cast<long>(value.size());
            }
        }
        out << "\n";
    }
    return out.good() ? expected : StaffTotals{};
}

// Ends a benchmark with why; the text outlives the call.
inline void skip(benchmark::State &state, const std::string &why) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<std::string>> reasons;
    std::lock_guard<std::mutex> guard(lock);
    reasons.push_back(std::make_unique<std::string>(why));
    state.SkipWithError(reasons.back()->c_str());
}

// How a child program ended.
struct ChildRun {
    int status = -1;      // its exit status, -1 when it could not be run or was killed
    long maxrss_kib = 0;  // its peak resident size
};

// Runs the program at path with args (argv[0] first; no shell) and its
// standard streams on /dev/null, and waits for it.
inline ChildRun run_quietly(const char *path, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ChildRun result;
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

}  // namespace qorldap_bench

#endif  // QORLDAP_BENCH_STAFF_DIRECTORY_H
