// slapd_server.cpp: starts and stops the tests' throwaway slapd.
//
// The configuration and the seeded database come from the harness script
// (its "prepare" step); the server itself is forked and exec'd here, through
// the script's "run" step, which becomes slapd in the foreground. The child
// asks for SIGKILL when its parent dies before it execs, so a crashed, killed
// or timed-out test never leaves a server behind. A port taken between
// choosing and binding it makes slapd exit at once; another port is tried.
#include "slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"

#ifndef QORLDAP_SLAPD_HARNESS
#error "QORLDAP_SLAPD_HARNESS must name scripts/slapd-harness.sh"
#endif

// Gives tests a private directory server. A SlapdServer checks that slapd can be executed, obtains
// the process-wide test PKI if TLS is wanted, has the harness script fill a fresh temporary
// directory, then forks the server and polls until its ports accept connections. A stage that
// fails sets error_ and ends the sequence with pid_ still at -1, which is how running() tells
// failure. PKI and server each remember the process that made them, because a forked child that
// runs the same destructors must neither delete the files nor stop the server.
extern char **environ;

namespace qorldap_test {
namespace {

constexpr const char *kSlapd = "/usr/sbin/slapd";
constexpr const char *kBash = "/bin/bash";
// Rounds of choosing ports. One is used up both when slapd exits early and when no usable port
// pair was found.
constexpr int kPortAttempts = 10;
// Applies to each launched child separately, not to launch() as a whole.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// A file that can't be opened gives an empty string, so callers can append the result to an error
// message without checking first.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port on 127.0.0.1 that was free a moment ago, or 0.
int pick_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The port stays 0 from the zero initialisation, which asks the kernel to pick an unused one;
    // getsockname() then tells which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // The port must be released so that slapd can bind it. From here until then another process
    // may take it, which is why launch() tries several times.
    close(fd);
    return port;
}

// Probes with a full TCP connect and closes at once; no LDAP message is sent. A true result
// therefore shows that something listens on the port, not that a search would succeed.
bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A step of the harness that takes longer than this has hung. The steps
// take about a second (the PKI's keys the longest); the limit stays well
// inside the 120 seconds ctest gives a test, so that a hung step fails the
// test with its log instead of the test being killed with nothing said.
constexpr std::chrono::seconds kHarnessStepLimit{60};

}  // namespace

bool run_harness_step(const std::vector<std::string> &args, const std::string &log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string script = QORLDAP_SLAPD_HARNESS;
    std::vector<char *> argv = {const_cast<char *>("bash"), script.data()};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // A process group of its own, so that a step killed for hanging takes
    // the commands it runs (openssl, slapadd, kdb5_util) with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, kBash, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    switch (wait_child(pid, std::chrono::steady_clock::now() + kHarnessStepLimit, &status, true)) {
        case ChildEnd::kExited: return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        case ChildEnd::kError: return false;
        case ChildEnd::kKilled:
            std::ofstream(log, std::ios::app) << "the harness step ran past its limit and was killed\n";
            return false;
    }
    return false;
}

namespace {

// A fresh temporary directory, or an empty string with error set.
std::string make_temp_dir(const char *prefix, std::string &error) {
    // An unset and an empty TMPDIR both fall back to /tmp, giving for example the pattern
    // /tmp/qorldap-slapd-XXXXXX.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp() replaces the X characters in place, so after success pattern holds the real
    // directory name.
    if (!mkdtemp(pattern.data())) {
        error = "mkdtemp " + pattern + ": " + strerror(errno);
        return "";
    }
    return pattern;
}

constexpr const char *kPkiVariable = "QORLDAP_TEST_PKI_DIR";

// The process's test PKI, removed at exit by the process that made it.
struct OwnedPki {
    OwnedPki() : owner(getpid()) {
        // A death test's child, run anew from the executable, takes the PKI
        // of the process that started it.
        const char *inherited = getenv(kPkiVariable);
        if (inherited != nullptr && *inherited != '\0') {
            pki.dir = inherited;
            // No process sees its own pid as 0, so the destructor never removes a directory that
            // belongs to another process.
            owner = 0;
            return;
        }
        pki.dir = make_temp_dir("qorldap-pki", pki.error);
        if (pki.dir.empty()) return;
        std::string log = pki.dir + "/pki.log";
        // On failure dir stays set beside error: ready() is false because of the error, while the
        // destructor can still remove the half-made directory.
        if (!run_harness_step({"pki", pki.dir}, log)) {
            pki.error = "making the test PKI failed: " + read_file(log);
            return;
        }
        // Exported only after success, so a child program started later never inherits an unusable
        // PKI.
        setenv(kPkiVariable, pki.dir.c_str(), 1);
    }
    ~OwnedPki() {
        if (getpid() != owner || pki.dir.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(pki.dir, ignored);
    }
    TestPki pki;
    pid_t owner;
};

}  // namespace

const TestPki &test_pki() {
    // Built on the first call, so a run without TLS servers doesn't pay for making certificates.
    static OwnedPki owned;
    return owned.pki;
}

SlapdServer::SlapdServer(const SlapdOptions &options) : options_(options), owner_(getpid()) {
    if (access(kSlapd, X_OK) != 0) {
        error_ = std::string("slapd is not installed (") + kSlapd +
                 " not found): install the Debian package slapd, as scripts/deps.sh does";
        return;
    }
    // Settled before the server's own directory is made, so a PKI failure leaves nothing of this
    // server to remove.
    if (options_.tls && !test_pki().ready()) {
        error_ = test_pki().error;
        return;
    }
    dir_ = make_temp_dir("qorldap-slapd", error_);
    if (dir_.empty()) return;
    if (prepare()) launch();
}

SlapdServer::~SlapdServer() {
    // In a forked child pid_ still names the parent's server, and stop() would terminate it.
    if (getpid() != owner_) return;
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool SlapdServer::prepare() {
    std::string log = dir_ + "/prepare.log";
    std::vector<std::string> args = {"prepare", dir_};
    if (options_.tls) {
        args.insert(args.end(), {"--pki", test_pki().dir, "--server-cert", options_.server_cert});
        if (options_.require_tls) args.push_back("--require-tls");
        if (options_.demand_client_cert) args.push_back("--verify-client");
        if (options_.tls12_only) args.push_back("--tls12-only");
    }
    if (options_.log_operations) args.push_back("--log-operations");
    if (!options_.extra_ldif.empty()) args.insert(args.end(), {"--extra-ldif", options_.extra_ldif});
    for (const SlapdSizeLimit &limit : options_.size_limits)
        args.insert(args.end(), {"--user-size-limit", limit.dn, std::to_string(limit.entries)});
    if (options_.server_sort) args.push_back("--server-sort");
    if (options_.sasl) args.push_back("--sasl");
    if (!options_.sasl_cbinding.empty()) args.insert(args.end(), {"--sasl-cbinding", options_.sasl_cbinding});
    if (!options_.kerberos_dir.empty()) args.insert(args.end(), {"--kerberos", options_.kerberos_dir});
    if (options_.ldapi) args.push_back("--ldapi");
    if (run_harness_step(args, log)) {
        if (!options_.ldapi) return true;
        ldapi_path_ = read_file(dir_ + "/ldapi-path");
        while (!ldapi_path_.empty() && ldapi_path_.back() == '\n') ldapi_path_.pop_back();
        if (!ldapi_path_.empty()) return true;
        error_ = "the harness left no ldapi-path in " + dir_;
        return false;
    }
    error_ = "preparing slapd in " + dir_ + " failed: " + read_file(log);
    return false;
}

bool SlapdServer::launch() {
    std::string script = QORLDAP_SLAPD_HARNESS;
    for (int attempt = 0; attempt < kPortAttempts; attempt++) {
        // A restart keeps the ports the server had.
        bool keep = port_ != 0;
        int port = keep ? port_ : pick_free_port();
        int tls_port = keep ? tls_port_ : options_.tls ? pick_free_port() : 0;
        if (port == 0 || (options_.tls && (tls_port == 0 || tls_port == port))) continue;
        // Everything the child needs is ready before the fork: after it, the
        // child only makes async-signal-safe calls.
        std::string port_text = std::to_string(port);
        std::string tls_port_text = std::to_string(tls_port);
        char *argv[] = {const_cast<char *>("bash"), script.data(), const_cast<char *>("run"),
                        dir_.data(), port_text.data(), options_.tls ? tls_port_text.data() : nullptr, nullptr};
        sigset_t none;
        sigemptyset(&none);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            error_ = std::string("fork: ") + strerror(errno);
            return false;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            close_range(3, ~0U, 0);
            execv(kBash, argv);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        for (;;) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // port lost, or slapd refused
            if (accepts_connections(port) && (tls_port == 0 || accepts_connections(tls_port))) {
                pid_ = pid;
                port_ = port;
                tls_port_ = tls_port;
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                error_ = "slapd did not accept connections in time; its log: " + read_file(dir_ + "/slapd.log");
                return false;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    error_ = "slapd did not start; its log: " + read_file(dir_ + "/slapd.log");
    return false;
}

std::string SlapdServer::ldapi_url() const {
    if (ldapi_path_.empty()) return "";
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "ldapi://";
    for (unsigned char c : ldapi_path_) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_' || c == '~';
        if (unreserved) {
            url += static_cast<char>(c);
        } else {
            url += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return url;
}

std::string SlapdServer::log() const { return read_file(dir_ + "/slapd.log"); }

void SlapdServer::stop() {
    if (pid_ <= 0) return;
    stop_child(pid_, kStopTimeout);
    pid_ = -1;
}

void SlapdServer::kill_server() { stop(); }

bool SlapdServer::restart() {
    stop();
    if (launch()) return true;
    // A port that another process took meanwhile: the server is down.
    return false;
}

SlapdServer &shared_slapd() {
    static SlapdServer server;
    return server;
}

}  // namespace qorldap_test
