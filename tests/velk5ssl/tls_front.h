// tls_front.h: a TLS server on OpenSSL for the tests and benchmarks of
// session resumption, run by threads of the calling process.
//
// Debian's slapd (GnuTLS) never resumes a session, so resumption is seen
// against this server instead: it listens on 127.0.0.1 at a free port,
// accepts each connection in a thread of its own, counts full and resumed
// handshakes, and then either relays the plain bytes to a backend port (the
// plain port of a test slapd, so that LDAP clients talk to a real directory
// through it), answers LDAP extended requests itself, or echoes what it
// reads until the client closes. Its TLS
// context keeps sessions (session ids and TLS 1.2 tickets, TLS 1.3 tickets)
// like any server's; restart() replaces it with a fresh one, as a restarted
// server would have: no session it issued before is resumed, and it may
// show another certificate. A process that runs one ignores SIGPIPE.
//
// Nothing it does waits without limit: a connection that stays silent for
// 30 s ends (its reads and writes, and those to the backend, give up
// then), and the destructor shuts down the listener and every connection
// still open before it joins their threads.
#ifndef QORLDAP_TEST_VELK5SSL_TLS_FRONT_H
#define QORLDAP_TEST_VELK5SSL_TLS_FRONT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velk_test {

struct TlsFrontOptions {
    std::string cert_chain;  // PEM file: the server's certificate and chain
    std::string key;         // PEM file: its key
    int max_version = 0;     // TLS1_2_VERSION for TLS 1.2 only; 0: the highest
    // With a file: the server demands a client certificate and trusts only
    // the authorities of this PEM file for it.
    std::string client_ca;
    int backend_port = 0;  // relay to 127.0.0.1:backend_port; 0: echo
    // Neither relay nor echo: answer each LDAP extended request (a who-am-I)
    // with success and an empty identity, and end at an unbind, so that a
    // setup costs little beside its handshake.
    bool answer_ldap = false;
    bool resume = true;    // false: issues no tickets, keeps no sessions
    // Called with the server's end of each connection after its handshake,
    // before anything is read (from the connection's thread).
    std::function<void(SSL *)> on_handshake;
};

class TlsFront {
public:
    explicit TlsFront(TlsFrontOptions options) : options_(std::move(options)) {
        // OpenSSL writes to the socket itself: a client gone must not end the
        // process.
        signal(SIGPIPE, SIG_IGN);
        ctx_ = make_context(options_);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (ctx_ == nullptr || listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), length) != 0 ||
            listen(listener_, 128) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TlsFront() {
        stopping_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        drop_connections();
        reap(true);
        if (listener_ >= 0) close(listener_);
        SSL_CTX_free(ctx_);
    }
    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    // Handshakes completed, and those of them that resumed a session.
    int handshakes() const { return handshakes_; }
    int resumed() const { return resumed_; }
    // The subjects of the chain a client sent with its certificate (not the
    // certificate itself), one line each, of the last handshake.
    std::string client_chain() {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_chain_;
    }

    // A fresh TLS context, as after a restart, showing cert_chain when given.
    bool restart(const std::string &cert_chain = "") {
        TlsFrontOptions o = options_;
        if (!cert_chain.empty()) o.cert_chain = cert_chain;
        SSL_CTX *fresh = make_context(o);
        if (fresh == nullptr) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        SSL_CTX_free(ctx_);
        ctx_ = fresh;
        return true;
    }

    // The next connection accepted is closed at once, before its handshake:
    // a server that dies under a client's handshake.
    void close_next_connection() { close_next_ = true; }

    // Closes every connection open now (their threads see the end).
    void drop_connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : connections_) {
            if (!c->done) shutdown(c->fd, SHUT_RDWR);
        }
    }

private:
    struct Connection {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    static SSL_CTX *make_context(const TlsFrontOptions &o) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) return nullptr;
        bool ok = SSL_CTX_use_certificate_chain_file(ctx, o.cert_chain.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) == 1;
        if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx, o.max_version);
        if (!o.client_ca.empty()) {
            ok = ok && SSL_CTX_load_verify_locations(ctx, o.client_ca.c_str(), nullptr) == 1;
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        const unsigned char id[] = "qorldap-tls-front";
        SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
        if (o.resume) {
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        } else {
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx, 0);
        }
        ERR_clear_error();
        if (!ok) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }

    // A connection's reads and writes give up after 30 s.
    static void limit_waits(int fd) {
        const timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    static bool write_all(int fd, const char *data, size_t n) {
        while (n > 0) {
            ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }

    static bool ssl_write_all(SSL *ssl, const char *data, size_t n) {
        while (n > 0) {
            int sent = SSL_write(ssl, data, static_cast<int>(n));
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }

    static int connect_backend(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            limit_waits(fd);
            return fd;
        }
        if (fd >= 0) close(fd);
        return -1;
    }

    // Relays between the TLS connection and the backend, or echoes, until
    // either side ends.
    void serve(SSL *ssl, int fd) {
        int backend = options_.backend_port != 0 ? connect_backend(options_.backend_port) : -1;
        if (options_.backend_port != 0 && backend < 0) return;
        char buffer[16384];
        for (;;) {
            if (SSL_pending(ssl) == 0) {
                pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
                if (poll(p, backend >= 0 ? 2 : 1, 30000) <= 0) break;
                if (backend >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ssize_t n = recv(backend, buffer, sizeof buffer, 0);
                    if (n <= 0 || !ssl_write_all(ssl, buffer, static_cast<size_t>(n))) break;
                }
                if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            }
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            bool ok = backend >= 0 ? write_all(backend, buffer, static_cast<size_t>(n))
                                   : ssl_write_all(ssl, buffer, static_cast<size_t>(n));
            if (!ok) break;
        }
        if (backend >= 0) close(backend);
    }

    // Reads one LDAP message whole (at most sizeof buffer) into buffer.
    static size_t read_message(SSL *ssl, unsigned char *buffer, size_t size) {
        size_t have = 0, total = 0;
        while (total == 0 || have < total) {
            int n = SSL_read(ssl, buffer + have, static_cast<int>(size - have));
            if (n <= 0) return 0;
            have += static_cast<size_t>(n);
            if (total != 0 || have < 2) continue;
            if (buffer[1] < 0x80) {
                total = 2 + buffer[1];
            } else {
                size_t digits = buffer[1] & 0x7f;
                if (digits > 2 || have < 2 + digits) continue;
                size_t length = 0;
                for (size_t i = 0; i < digits; i++) length = length << 8 | buffer[2 + i];
                total = 2 + digits + length;
            }
            if (total > size) return 0;
        }
        return total;
    }

    // Answers extended requests with success until an unbind or the end.
    static void answer(SSL *ssl) {
        unsigned char request[1024];
        for (;;) {
            size_t n = read_message(ssl, request, sizeof request);
            size_t header = n > 1 && request[1] >= 0x80 ? 2 + (request[1] & 0x7f) : 2;
            // The message id: an INTEGER of at most four bytes.
            if (n < header + 3 || request[header] != 0x02 || request[header + 1] > 4) return;
            size_t id_length = 2 + request[header + 1];
            if (header + id_length >= n) return;
            unsigned char op = request[header + id_length];
            if (op != 0x77) return;  // an unbind, or anything else: the end
            unsigned char response[32] = {0x30, 0};
            size_t used = 2;
            std::memcpy(response + used, request + header, id_length);
            used += id_length;
            const unsigned char result[] = {0x78, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
            std::memcpy(response + used, result, sizeof result);
            used += sizeof result;
            response[1] = static_cast<unsigned char>(used - 2);
            if (!ssl_write_all(ssl, reinterpret_cast<const char *>(response), used)) return;
        }
    }

    void note_chain(SSL *ssl) {
        std::string subjects;
        STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
            char name[256];
            X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
            subjects += std::string(name) + "\n";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        client_chain_ = subjects;
    }

    void run_connection(Connection *c) {
        if (close_next_.exchange(false)) {
            shutdown(c->fd, SHUT_RDWR);
            c->done = true;
            return;
        }
        SSL *ssl = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ssl = SSL_new(ctx_);
        }
        SSL_set_fd(ssl, c->fd);
        if (SSL_accept(ssl) == 1) {
            handshakes_++;
            if (SSL_session_reused(ssl) == 1) resumed_++;
            if (!options_.client_ca.empty()) note_chain(ssl);
            if (options_.on_handshake) options_.on_handshake(ssl);
            if (options_.answer_ldap) {
                answer(ssl);
            } else {
                serve(ssl, c->fd);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
        c->done = true;
    }

    // Joins the threads of connections that have ended (all, when all).
    void reap(bool all) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection &c = **it;
            if (!all && !c.done) {
                ++it;
                continue;
            }
            c.thread.join();
            close(c.fd);
            it = connections_.erase(it);
        }
    }

    void accept_loop() {
        while (!stopping_) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            limit_waits(fd);
            reap(false);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            Connection *raw = c.get();
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(std::move(c));
            raw->thread = std::thread([this, raw] { run_connection(raw); });
        }
    }

    TlsFrontOptions options_;
    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> close_next_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_{0};
    std::mutex mutex_;
    std::string client_chain_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace velk_test

#endif  // QORLDAP_TEST_VELK5SSL_TLS_FRONT_H
