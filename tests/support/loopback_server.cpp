// loopback_server.cpp: the in-process directory server of the tests.
//
// One thread accepts connections on 127.0.0.1 and serves them one after the
// other; a pipe wakes it when the server is destroyed, wherever it waits (for
// a connection, for bytes, or for room to write a reply), so that the
// destructor's join returns at once however the test ended. Client bytes are cut
// into messages by their outer tag and definite length; a stream that cannot
// be cut is recorded as one unreadable request and the connection is closed.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qorldap_test {

namespace {

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::abort();
}

enum class Header { kOk, kShort, kBad };

// Reads the header of the element at p (n bytes there): a one-octet tag and
// a definite length. kOk stores the header size and the contents length.
Header read_header(const unsigned char *p, size_t n, size_t *header, size_t *len) {
    if (n < 2) return Header::kShort;
    if (p[1] < 0x80) {
        *header = 2;
        *len = p[1];
        return Header::kOk;
    }
    size_t count = p[1] & 0x7f;
    if (count == 0 || count > 4) return Header::kBad;
    if (n < 2 + count) return Header::kShort;
    *len = 0;
    for (size_t i = 0; i < count; i++) *len = (*len << 8) | p[2 + i];
    *header = 2 + count;
    return Header::kOk;
}

// Size of the first complete element in buf: 0 while more bytes are needed,
// SIZE_MAX when the bytes are no definite-length element.
size_t element_size(const Bytes &buf) {
    size_t header, len;
    switch (read_header(buf.data(), buf.size(), &header, &len)) {
        case Header::kShort:
            return 0;
        case Header::kBad:
            return SIZE_MAX;
        case Header::kOk:
            break;
    }
    return buf.size() < header + len ? 0 : header + len;
}

// Header size of the element at p when its contents lie within the n bytes
// there, else 0.
size_t header_size(const unsigned char *p, size_t n, size_t *len) {
    size_t header;
    if (read_header(p, n, &header, len) != Header::kOk || *len > n - header) return 0;
    return header;
}

// Fills in the message id and operation of a recorded request.
void read_request(Request *r) {
    const unsigned char *p = r->bytes.data();
    size_t n = r->bytes.size(), len;
    size_t h = header_size(p, n, &len);
    if (h == 0 || p[0] != 0x30) return;
    p += h;
    n = len;
    h = header_size(p, n, &len);
    if (h == 0 || p[0] != 0x02 || len < 1 || len > 4) return;
    long id = (p[h] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < len; i++) id = (id << 8) | p[h + i];
    p += h + len;
    n -= h + len;
    if (n < 2) return;
    r->msgid = static_cast<int>(id);
    r->op = p[0];
}

// Writes bytes to fd while there is room, waiting for more room, until all
// are written, the client has gone, or the pipe wake says the server stops:
// a client that no longer reads (a test that ended with a reply half
// written) does not hold the server's thread.
void write_all(int fd, int wake, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents != 0) return;
            continue;
        }
        if (n <= 0) return;  // the client has gone; nothing more to say
        done += static_cast<size_t>(n);
    }
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ == -1) die("loopback server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("loopback server: bind");
    if (listen(listen_fd_, 4) != 0) die("loopback server: listen");
    socklen_t len = sizeof addr;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        die("loopback server: getsockname");
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) die("loopback server: pipe");
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    char stop = 's';
    while (write(wake_[1], &stop, 1) == -1 && errno == EINTR) {
    }
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void LoopbackServer::on_request(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void LoopbackServer::reply_in_order(std::vector<Reply> replies) {
    auto next = std::make_shared<size_t>(0);
    on_request([replies = std::move(replies), next](const Request &) -> Reply {
        return *next < replies.size() ? replies[(*next)++] : Reply{};
    });
}

std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool LoopbackServer::wait_for_requests(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

unsigned LoopbackServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void LoopbackServer::drop_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropping_ = true;
    if (connection_fd_ != -1) shutdown(connection_fd_, SHUT_RDWR);
}

void LoopbackServer::serve() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) continue;
        unsigned number;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            number = ++connections_;
            connection_fd_ = fd;
            if (dropping_) shutdown(fd, SHUT_RDWR);
        }
        serve_connection(fd, number);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_fd_ = -1;
        }
        close(fd);
    }
}

// Serves one connection until the client closes it, a reply closes it, or
// the server stops.
void LoopbackServer::serve_connection(int fd, unsigned number) {
    Bytes pending;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        unsigned char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.insert(pending.end(), chunk, chunk + n);
        for (;;) {
            size_t size = element_size(pending);
            if (size == 0) break;
            Request request;
            request.connection = number;
            if (size == SIZE_MAX) {
                request.bytes = std::move(pending);
                answer(fd, request);
                return;
            }
            request.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(size));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
            read_request(&request);
            if (!answer(fd, request)) return;
        }
    }
}

// Records request and writes the handler's reply; false when the reply
// closes the connection.
bool LoopbackServer::answer(int fd, const Request &request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    arrived_.notify_all();
    Reply reply = handler ? handler(request) : Reply{};
    write_all(fd, wake_[0], reply.bytes);
    return !reply.close;
}

// ---- BER for prepared replies ------------------------------------------------

Bytes tlv(unsigned tag, const Bytes &contents) {
    Bytes out{static_cast<unsigned char>(tag)};
    size_t len = contents.size();
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        Bytes digits;
        for (size_t v = len; v != 0; v >>= 8)
            digits.insert(digits.begin(), static_cast<unsigned char>(v & 0xff));
        out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes tlv(unsigned tag, std::string_view contents) {
    return tlv(tag, Bytes(contents.begin(), contents.end()));
}

Bytes ber_int(long value, unsigned tag) {
    Bytes digits;
    // Shortest two's complement form: drop leading bytes that only repeat the sign.
    for (int shift = 56; shift >= 0; shift -= 8) digits.push_back(static_cast<unsigned char>(value >> shift));
    while (digits.size() > 1 &&
           ((digits[0] == 0x00 && !(digits[1] & 0x80)) || (digits[0] == 0xff && (digits[1] & 0x80)))) {
        digits.erase(digits.begin());
    }
    return tlv(tag, digits);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ldap_message(int msgid, const Bytes &op, const Bytes &controls) {
    return tlv(0x30, cat({ber_int(msgid), op, controls}));
}

Bytes ldap_result(unsigned op_tag, int code, std::string_view matched, std::string_view diagnostic,
                  const Bytes &extra) {
    return tlv(op_tag, cat({ber_int(code, 0x0a), tlv(0x04, matched), tlv(0x04, diagnostic), extra}));
}

Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace qorldap_test
