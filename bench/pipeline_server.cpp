// pipeline_server.cpp: the answering server of the pipelining benchmark.
//
// One poll loop over the listening socket, a wake-up pipe and every accepted
// connection. Each connection keeps the bytes read but not yet cut (a block
// with a start offset, compacted now and then) and the responses not yet
// written (likewise). A response copies the message id of its request as it
// was encoded, so answering costs one small copy per request.
#include "pipeline_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qorldap_bench {

namespace {

// Output held for one connection beyond which the server stops reading from it.
constexpr size_t kMaxPendingOutput = size_t{64} << 20;
// A request larger than this is no request of this benchmark: the connection closes.
constexpr size_t kMaxRequest = size_t{1} << 20;
// Bytes read from one connection per turn of the loop.
constexpr size_t kReadChunk = 256 * 1024;
// Consumed input kept at the front of the block before it is compacted.
constexpr size_t kCompactAt = 64 * 1024;

constexpr unsigned char kExtendedRequest = 0x77;
constexpr unsigned char kExtendedResponse = 0x78;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::abort();
}

struct Connection {
    int fd = -1;
    std::vector<unsigned char> in;
    size_t in_start = 0;
    std::vector<unsigned char> out;
    size_t out_start = 0;
    bool dead = false;

    explicit Connection(int f) : fd(f) {}
    ~Connection() { close(fd); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    size_t pending_output() const { return out.size() - out_start; }
};

// Reads the definite length at p (n bytes there, p[0] the first length
// octet). Stores the header-less length and the count of length octets;
// returns 0 while more bytes are needed, -1 for a length this server does
// not take, 1 when done.
int read_length(const unsigned char *p, size_t n, size_t *len, size_t *octets) {
    if (n < 1) return 0;
    if (p[0] < 0x80) {
        *len = p[0];
        *octets = 1;
        return 1;
    }
    size_t count = p[0] & 0x7f;
    if (count == 0 || count > 4) return -1;
    if (n < 1 + count) return 0;
    size_t v = 0;
    for (size_t i = 0; i < count; i++) v = v << 8 | p[1 + i];
    *len = v;
    *octets = 1 + count;
    return 1;
}

// Appends ExtendedResponse { success, "", "" } for the message id whose
// INTEGER contents are id (id_len octets, 1 to 4).
void append_response(std::vector<unsigned char> *out, const unsigned char *id, size_t id_len) {
    static constexpr unsigned char kResult[] = {kExtendedResponse, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
    unsigned char message[2 + 2 + 4 + sizeof kResult];
    size_t n = 0;
    message[n++] = 0x30;
    message[n++] = static_cast<unsigned char>(2 + id_len + sizeof kResult);
    message[n++] = 0x02;
    message[n++] = static_cast<unsigned char>(id_len);
    std::memcpy(message + n, id, id_len);
    n += id_len;
    std::memcpy(message + n, kResult, sizeof kResult);
    n += sizeof kResult;
    out->insert(out->end(), message, message + n);
}

// Cuts every complete request out of c's input and answers the
// ExtendedRequests; false when the input is no stream of LDAPMessages.
bool answer_requests(Connection *c) {
    const unsigned char *base = c->in.data();
    size_t end = c->in.size();
    size_t at = c->in_start;
    while (at < end) {
        const unsigned char *p = base + at;
        size_t avail = end - at;
        if (p[0] != 0x30) return false;
        size_t len = 0, octets = 0;
        int r = read_length(p + 1, avail - 1, &len, &octets);
        if (r < 0) return false;
        if (r == 0) break;
        if (len > kMaxRequest) return false;
        if (avail < 1 + octets + len) break;
        const unsigned char *body = p + 1 + octets;
        // messageID INTEGER (short length, 1 to 4 octets), then the operation's tag.
        if (len < 3 || body[0] != 0x02 || body[1] < 1 || body[1] > 4 || len < 2u + body[1] + 1u) return false;
        size_t id_len = body[1];
        if (body[2 + id_len] == kExtendedRequest) append_response(&c->out, body + 2, id_len);
        at += 1 + octets + len;
    }
    c->in_start = at;
    if (c->in_start == c->in.size()) {
        c->in.clear();
        c->in_start = 0;
    } else if (c->in_start >= kCompactAt) {
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(c->in_start));
        c->in_start = 0;
    }
    return true;
}

// One read of at most kReadChunk bytes into chunk, answered at once.
void read_from(Connection *c, unsigned char *chunk) {
    ssize_t n = recv(c->fd, chunk, kReadChunk, 0);
    if (n > 0) c->in.insert(c->in.end(), chunk, chunk + n);
    if (n == 0) {
        c->dead = true;
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->dead = true;
        return;
    }
    if (!answer_requests(c)) c->dead = true;
}

// Writes as much of c's pending output as the socket takes.
void write_to(Connection *c) {
    while (c->pending_output() > 0) {
        ssize_t n = send(c->fd, c->out.data() + c->out_start, c->pending_output(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c->dead = true;
            return;
        }
        c->out_start += static_cast<size_t>(n);
    }
    c->out.clear();
    c->out_start = 0;
}

}  // namespace

PipelineServer::PipelineServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ == -1) die("pipeline server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("pipeline server: bind");
    if (listen(listen_fd_, 16) != 0) die("pipeline server: listen");
    socklen_t len = sizeof addr;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) die("pipeline server: getsockname");
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) die("pipeline server: pipe");
    thread_ = std::thread([this] { serve(); });
    if (pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) != 0) die("pipeline server: pthread_getcpuclockid");
}

PipelineServer::~PipelineServer() {
    char stop = 's';
    while (write(wake_[1], &stop, 1) == -1 && errno == EINTR) {
    }
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

double PipelineServer::cpu_seconds() const {
    timespec ts;
    if (clock_gettime(cpu_clock_, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void PipelineServer::serve() {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kReadChunk]);
    for (;;) {
        fds.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        for (const auto &c : connections) {
            short events = 0;
            if (c->pending_output() < kMaxPendingOutput) events |= POLLIN;
            if (c->pending_output() > 0) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        for (size_t i = 0; i < connections.size(); i++) {
            Connection *c = connections[i].get();
            short revents = fds[2 + i].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) read_from(c, chunk.get());
            if (!c->dead && c->pending_output() > 0) write_to(c);
        }
        std::erase_if(connections, [](const std::unique_ptr<Connection> &c) { return c->dead; });
        if (fds[0].revents & POLLIN) {
            for (;;) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd == -1) break;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                connections.push_back(std::make_unique<Connection>(fd));
            }
        }
    }
}

}  // namespace qorldap_bench
