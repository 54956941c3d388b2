// velk_fixture.h: what the toolkit's tests share: toolkit handles closed at
// the end of their scope, the initialisation of an environment with a key
// database of the test PKI, the peer, an OpenSSL server on one end of a
// socket pair, run by a thread of the test, the OpenSSL configuration the
// tests run under, and children of the test run with a time limit.
//
// The peer shows the test PKI's good certificate (from the test CA, for
// localhost and 127.0.0.1) unless the test gives its context another one.
// It accepts the handshake and then runs the test's script, or runs the
// script on the bare descriptor for a peer that plays TLS by hand. Nothing
// it does waits without limit: its end of the pair gives up a read or write
// after 30 s, a peer that has finished shuts its end down (a client still
// waiting sees the end of the stream), and a peer that has not finished
// when the test waits for it, or when the test is over, has both ends shut
// down under it.
#ifndef QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H
#define QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "slapd_server.h"
#include "tls_policy.h"
#include "velkssl.h"

namespace velk_test {

inline std::string pki_file(const char *name) { return qorldap_test::test_pki().file(name); }

// An environment or secure socket closed when it goes out of scope.
struct Environment {
    velk_handle h = nullptr;
    Environment() { EXPECT_EQ(velk_environment_open(&h), 0); }
    ~Environment() {
        if (h != nullptr) velk_environment_close(&h);
    }
};

struct Socket {
    velk_handle h = nullptr;
    ~Socket() {
        if (h != nullptr) velk_secure_soc_close(&h);
    }
};

// A private temporary directory, removed with what it holds at the end of
// its scope; path is empty when none could be made.
struct ScratchDir {
    ScratchDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/velk-test-XXXXXX";
        path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string file(const char *name) const { return path + "/" + name; }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

// Sets up env with key database kdb and, when given, its password and stash
// file, and initialises it; returns the code of the initialisation.
inline int initialise(Environment &env, const std::string &kdb, const char *password,
                      const std::string &stash = "") {
    EXPECT_EQ(velk_attribute_set_buffer(env.h, VELK_KEYRING_FILE, kdb.c_str(), 0), 0);
    if (password != nullptr) {
        EXPECT_EQ(velk_attribute_set_buffer(env.h, VELK_KEYRING_PW, password, 0), 0);
    }
    if (!stash.empty()) {
        EXPECT_EQ(velk_attribute_set_buffer(env.h, VELK_KEYRING_STASH_FILE, stash.c_str(), 0), 0);
    }
    return velk_environment_init(env.h);
}

class PeerServer {
public:
    using Script = std::function<void(SSL *ssl, int fd)>;
    // How long a peer has to finish once the test waits for it.
    static constexpr std::chrono::seconds kGrace{5};

    PeerServer() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki_file("server-good.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki_file("leaf.key").c_str(), SSL_FILETYPE_PEM);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client_fd_ = fds[0];
        server_fd_ = fds[1];
        const timeval limit{30, 0};
        setsockopt(server_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(server_fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~PeerServer() {
        if (thread_.joinable()) {
            // A test that failed may have left its peer waiting for the
            // client: cut it at once. One that passed must have let it finish.
            if (::testing::Test::HasFailure()) cut();
            EXPECT_TRUE(finish()) << "the peer was still running " << kGrace.count()
                                  << " s after the test: its connection was cut";
        }
        if (server_fd_ >= 0) close(server_fd_);
        close(client_fd_);
        SSL_CTX_free(ctx_);
    }
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;

    SSL_CTX *context() { return ctx_; }
    int client_fd() const { return client_fd_; }

    // Runs script after the handshake, or (raw) on the bare descriptor.
    void start(Script script, bool raw = false) {
        const int fd = server_fd_;
        finished_ = std::promise<void>();
        done_ = finished_.get_future();
        thread_ = std::thread([this, script, raw, fd] {
            if (raw) {
                script(nullptr, fd);
            } else {
                SSL *ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) script(ssl, fd);
                SSL_free(ssl);
                ERR_clear_error();
            }
            shutdown(fd, SHUT_RDWR);
            finished_.set_value();
        });
    }
    // Closes the server's end (after the peer, if one runs, has finished).
    void close_server_end() {
        if (thread_.joinable()) join();
        close(server_fd_);
        server_fd_ = -1;
    }
    // Waits for the peer to finish; one that takes longer than kGrace fails
    // the test and has its connection cut.
    void join() {
        EXPECT_TRUE(finish()) << "the peer did not finish within " << kGrace.count() << " s: its connection was cut";
    }

private:
    // Shuts both ends down: every read or write of the peer, and of the
    // client, ends.
    void cut() {
        if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
        shutdown(client_fd_, SHUT_RDWR);
    }
    // Joins the peer's thread, cutting its connection if it has not finished
    // within kGrace; false when it had to be cut.
    bool finish() {
        if (!thread_.joinable()) return true;
        const bool in_time = done_.wait_for(kGrace) == std::future_status::ready;
        if (!in_time) cut();
        thread_.join();
        return in_time;
    }

    SSL_CTX *ctx_ = nullptr;
    int client_fd_ = -1;
    int server_fd_ = -1;
    std::promise<void> finished_;
    std::future<void> done_;
    std::thread thread_;
};

// In a loop over cases: true, after saying so in the test's output and its
// report, when the case called name needs what the OpenSSL configuration in
// force does not give (reason, from tls_policy.h, is not empty); the loop
// then goes on with the next case.
inline bool policy_skips_case(const std::string &name, const std::string &reason) {
    if (reason.empty()) return false;
    std::cout << "[ SKIPPED CASE ] " << name << ": " << reason << std::endl;
    ::testing::Test::RecordProperty("skipped case " + name, reason);
    return true;
}

// ---- The OpenSSL configuration of the tests, and their children --------------------

// The toolkit's tests see the toolkit's own behaviour, not a system-wide TLS
// policy: their main (velk_main.cpp), before anything initialises OpenSSL,
// writes a configuration without one to a private temporary file and points
// OPENSSL_CONF at it. The configuration that was in force (OPENSSL_CONF's
// value, or empty when it was unset) stays in this variable, for a test
// that runs a child under it; a main that finds the variable set is a child
// and leaves OPENSSL_CONF as its parent chose it.
inline constexpr const char *kOuterOpenSslConf = "QORLDAP_VELK_OUTER_OPENSSL_CONF";

inline std::string environment_value(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Whether OpenSSL reads the configuration the tests were started with.
inline bool under_outer_openssl_configuration() {
    return std::getenv(kOuterOpenSslConf) == nullptr ||
           environment_value("OPENSSL_CONF") == environment_value(kOuterOpenSslConf);
}

// In a child before it executes a program: the configuration the tests
// were started with comes back.
inline void restore_outer_openssl_configuration() {
    const std::string outer = environment_value(kOuterOpenSslConf);
    if (outer.empty()) {
        unsetenv("OPENSSL_CONF");
    } else {
        setenv("OPENSSL_CONF", outer.c_str(), 1);
    }
}

using qorldap_test::kChildLimit;

// Waits for child pid until deadline, and kills it then; returns "" with
// its status, or what went wrong.
inline std::string wait_for_child(pid_t pid, std::chrono::steady_clock::time_point deadline, int *status) {
    switch (qorldap_test::wait_child(pid, deadline, status)) {
        case qorldap_test::ChildEnd::kExited: return "";
        case qorldap_test::ChildEnd::kError: return std::string("waitpid failed: ") + std::strerror(errno);
        case qorldap_test::ChildEnd::kKilled: break;
    }
    return "still running after its time limit: killed";
}

// Runs the tests of this executable that filter names (a --gtest_filter
// pattern) again in a child process, after prepare (in the child, before
// it executes: to set its environment), within kChildLimit. Returns "" when
// they passed, or what happened.
inline std::string run_tests_in_child(const std::string &filter, const std::function<void()> &prepare = {}) {
    const std::string argument = "--gtest_filter=" + filter;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        if (prepare) prepare();
        execl("/proc/self/exe", "velk5ssl_test", argument.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    std::string why = wait_for_child(pid, std::chrono::steady_clock::now() + kChildLimit, &status);
    if (!why.empty()) return "the child running " + filter + " was " + why;
    if (WIFSIGNALED(status)) return "the child running " + filter + " was killed by signal " + strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "the child running " + filter + " exited with " + std::to_string(WEXITSTATUS(status));
    return "";
}

}  // namespace velk_test

#endif  // QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H
