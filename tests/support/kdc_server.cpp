// kdc_server.cpp: starts and stops the tests' throwaway KDC. The realm comes
// from the harness script (scripts/slapd-harness.sh krb); the KDC is forked
// and exec'd through its "kdc" step, in the foreground, with the parent's
// death as its end.
#include "kdc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"
#include "slapd_server.h"

#ifndef QORLDAP_SLAPD_HARNESS
#error "QORLDAP_SLAPD_HARNESS must name scripts/slapd-harness.sh"
#endif

namespace qorldap_test {
namespace {

constexpr const char *kBash = "/bin/bash";
constexpr const char *kKdc = "/usr/sbin/krb5kdc";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// A file that is missing or cannot be opened gives an empty string, so the constructor can add a
// log to its message without checking first.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binding to port 0 makes the kernel choose an unused loopback port, which getsockname then reads
// back. A result of 0 means that a step failed; the constructor treats it as an error.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

// Each step needs the one before it: realm, KDC, then ticket. A failure sets error_ and returns
// instead of throwing, so the object is complete and the destructor still removes what was made.
KdcServer::KdcServer() : owner_(getpid()) {
    if (access(kKdc, X_OK) != 0) {
        error_ = std::string(kKdc) + " not found: install krb5-kdc, krb5-admin-server and krb5-user (scripts/deps.sh)";
        return;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorldap-kdc-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_ = "mkdtemp: " + std::string(strerror(errno));
        return;
    }
    // mkdtemp has replaced the XXXXXX in place. dir_ is set only now, so the destructor never
    // removes a directory that was not made.
    dir_ = pattern;
    std::string log = dir_ + "/harness.log";
    int port = free_port();
    if (port == 0 || !run_harness_step({"krb", dir_, std::to_string(port)}, log)) {
        error_ = "making the realm failed: " + read_file(log);
        return;
    }
    std::string script = QORLDAP_SLAPD_HARNESS;
    char *argv[] = {const_cast<char *>("bash"), script.data(), const_cast<char *>("kdc"), dir_.data(), nullptr};
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork: " + std::string(strerror(errno));
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between fork and prctl would never trigger the death signal, so the
        // child checks that it still has the same parent.
        if (getppid() != parent) _exit(127);
        // Descriptors the parent opened without close-on-exec would otherwise stay open in the KDC
        // for its whole life.
        close_range(3, ~0U, 0);
        execv(kBash, argv);
        _exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!accepts(port)) {
        int status;
        // Looking for the child's exit as well as the deadline reports a KDC that fails at once
        // without waiting out the 20 seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            error_ = "the KDC did not start: " + read_file(dir_ + "/kdc.out") + read_file(dir_ + "/kdc.log");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The ticket comes from the KDC itself, so this step has to follow the wait above.
    if (!run_harness_step({"kinit", dir_}, log)) error_ = "kinit failed: " + read_file(log);
}

KdcServer::~KdcServer() {
    // A process forked from the test holds a copy of this object; its destructor must not stop the
    // owner's KDC or delete its files.
    if (getpid() != owner_) return;
    if (pid_ > 0) {
        // The KDC ends at SIGTERM; one that does not within kStopTimeout is killed.
        stop_child(pid_, kStopTimeout);
    }
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

}  // namespace qorldap_test
