// velk_fixture.h: what the toolkit's tests share: toolkit handles closed at
// the end of their scope, the initialisation of an environment with a key
// database of the test PKI, and the peer, an OpenSSL server on one end of a
// socket pair, run by a thread of the test.
//
// The peer shows the test PKI's good certificate (from the test CA, for
// localhost and 127.0.0.1) unless the test gives its context another one.
// It accepts the handshake and then runs the test's script, or runs the
// script on the bare descriptor for a peer that plays TLS by hand.
#ifndef QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H
#define QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "slapd_server.h"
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

    PeerServer() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki_file("server-good.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki_file("leaf.key").c_str(), SSL_FILETYPE_PEM);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_fd_ = fds[0];
        server_fd_ = fds[1];
    }
    ~PeerServer() {
        if (thread_.joinable()) thread_.join();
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
        thread_ = std::thread([this, script, raw] {
            if (raw) {
                script(nullptr, server_fd_);
                return;
            }
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, server_fd_);
            if (SSL_accept(ssl) == 1) script(ssl, server_fd_);
            SSL_free(ssl);
            ERR_clear_error();
        });
    }
    void close_server_end() {
        close(server_fd_);
        server_fd_ = -1;
    }
    void join() { thread_.join(); }

private:
    SSL_CTX *ctx_ = nullptr;
    int client_fd_ = -1;
    int server_fd_ = -1;
    std::thread thread_;
};

}  // namespace velk_test

#endif  // QORLDAP_TEST_VELK5SSL_VELK_FIXTURE_H
