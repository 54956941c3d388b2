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

#ifndef QORLDAP_SLAPD_HARNESS
#error "QORLDAP_SLAPD_HARNESS must name scripts/slapd-harness.sh"
#endif

extern char **environ;

namespace qorldap_test {
namespace {

constexpr const char *kSlapd = "/usr/sbin/slapd";
constexpr const char *kBash = "/bin/bash";
constexpr int kPortAttempts = 10;
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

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

// Runs the harness's prepare step on dir, its output going to log. Returns
// the exit status as waitpid gives it, or -1 when it could not be run.
int run_prepare(const std::string &dir, const std::string &log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string script = QORLDAP_SLAPD_HARNESS;
    char *argv[] = {const_cast<char *>("bash"), script.data(), const_cast<char *>("prepare"),
                    const_cast<char *>(dir.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, kBash, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

}  // namespace

SlapdServer::SlapdServer() : owner_(getpid()) {
    if (access(kSlapd, X_OK) != 0) {
        error_ = std::string("slapd is not installed (") + kSlapd +
                 " not found): install the Debian package slapd, as scripts/deps.sh does";
        return;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorldap-slapd-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_ = "mkdtemp " + pattern + ": " + strerror(errno);
        return;
    }
    dir_ = pattern;
    if (prepare()) launch();
}

SlapdServer::~SlapdServer() {
    if (getpid() != owner_) return;
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool SlapdServer::prepare() {
    std::string log = dir_ + "/prepare.log";
    int status = run_prepare(dir_, log);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error_ = "preparing slapd in " + dir_ + " failed: " + read_file(log);
    return false;
}

bool SlapdServer::launch() {
    std::string script = QORLDAP_SLAPD_HARNESS;
    for (int attempt = 0; attempt < kPortAttempts; attempt++) {
        int port = pick_free_port();
        if (port == 0) continue;
        // Everything the child needs is ready before the fork: after it, the
        // child only makes async-signal-safe calls.
        std::string port_text = std::to_string(port);
        char *argv[] = {const_cast<char *>("bash"), script.data(), const_cast<char *>("run"),
                        dir_.data(), port_text.data(), nullptr};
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
            if (accepts_connections(port)) {
                pid_ = pid;
                port_ = port;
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

void SlapdServer::stop() {
    if (pid_ <= 0) return;
    int status;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    pid_ = -1;
}

SlapdServer &shared_slapd() {
    static SlapdServer server;
    return server;
}

}  // namespace qorldap_test
