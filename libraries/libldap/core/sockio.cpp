// sockio.cpp: the socket layer of a handle's connection.
//
// Opens the TCP connection of a Sockbuf, moves bytes over it and waits for
// input, every wait limited by the deadline of the call. The connect runs on
// a non-blocking socket polled with the time left; writes use send with
// MSG_NOSIGNAL | MSG_DONTWAIT, polling for room with the time left, so that a
// peer that has gone away yields an error instead of killing the process
// with SIGPIPE and a peer that stops reading cannot hold the caller past its
// limit; interrupted waits are resumed unless the
// call's deadline says not to (LDAP_OPT_RESTART off). A secured connection (a
// Sockbuf whose velkSocHandle is set) moves its bytes through the SSL
// toolkit's read and write entry points instead, and waiting for its input
// first asks the toolkit for bytes it has decrypted already, which poll
// cannot see. Before each toolkit read and write the time left is handed to
// the toolkit (VELK_IO_TIMEOUT), which stops waiting for the peer then. An
// ldapi:// connection is a Unix-domain stream socket, connected the same way
// and then used as a TCP one.
#include "sockio.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ldap-int.h"
#include "trace.h"

namespace qorldap {

namespace {

// Polls fd for events until deadline; 1 when ready, 0 when the time ran out,
// -1 on failure. Interrupted polls are resumed with the time left, unless
// the deadline says not to: then -1 with errno EINTR.
int poll_until(int fd, short events, const Deadline &deadline) noexcept {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, deadline.remaining_ms());
        if (rc == -1 && errno == EINTR && deadline.restarts()) continue;
        return rc;
    }
}

bool set_blocking(int fd, bool blocking) noexcept {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return false;
    int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// Opens a socket for one address and connects it before deadline; -1 on
// failure, with *timed_out set when the time ran out and errno left at the
// cause (the connect's own error, ETIMEDOUT when the time ran out), not at
// the EINPROGRESS of the non-blocking connect.
int connect_address(const addrinfo *ai, const Deadline &deadline, bool *timed_out) noexcept {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd == -1) return -1;
    bool connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    int cause = connected ? 0 : errno;
    if (!connected && (cause == EINPROGRESS || cause == EINTR)) {
        int rc = poll_until(fd, POLLOUT, deadline);
        if (rc == 0) {
            *timed_out = true;
            cause = ETIMEDOUT;
        } else if (rc == -1) {
            cause = errno;
        } else {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            connected = err == 0;
            cause = err;
        }
    }
    if (connected && !set_blocking(fd, true)) {
        connected = false;
        cause = errno;
    }
    if (!connected) {
        close(fd);
        errno = cause;
        return -1;
    }
    int one = 1;
    // Requests are written whole; delaying them only adds round-trip latency.
    if (ai->ai_family != AF_UNIX) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The toolkit moves at most this many bytes in one call.
size_t toolkit_size(size_t len) noexcept {
    return len > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : len;
}

// Hands the time left before deadline to the toolkit's next call on sb:
// 0 for none, at least 1 ms for a deadline that only looks or has run out.
void limit_toolkit(Sockbuf *sb, const Deadline &deadline) noexcept {
    if (pVelkAttributeSetNumericValue == nullptr) return;
    int ms = 0;
    if (deadline.limited()) {
        ms = deadline.remaining_ms();
        if (ms < 1) ms = 1;
    }
    (void)pVelkAttributeSetNumericValue(*sb->velkSocHandle, VELK_IO_TIMEOUT, ms);
}

// What a toolkit call of size bytes reported: anything outside 0 to size
// counts as a broken connection.
IoResult toolkit_outcome(int rc, int moved, size_t size, size_t *got) noexcept {
    *got = 0;
    if (rc == VELK_ERROR_TIMED_OUT) return IoResult::kTimedOut;
    if (rc != 0 || moved < 0 || static_cast<size_t>(moved) > size) {
        errno = EIO;
        return IoResult::kBroken;
    }
    *got = static_cast<size_t>(moved);
    return IoResult::kOk;
}

IoResult secure_write(Sockbuf *sb, const void *buf, size_t len, const Deadline &deadline, size_t *got) noexcept {
    *got = 0;
    if (pVelkSecureSocWrite == nullptr) return IoResult::kBroken;
    limit_toolkit(sb, deadline);
    size_t size = toolkit_size(len);
    int moved = 0;
    int rc = pVelkSecureSocWrite(*sb->velkSocHandle, static_cast<const char *>(buf), static_cast<int>(size), &moved);
    IoResult r = toolkit_outcome(rc, moved, size, got);
    if (r == IoResult::kOk && *got == 0) return IoResult::kBroken;
    return r;
}

IoResult plain_write(Sockbuf *sb, const void *buf, size_t len, const Deadline &deadline, size_t *got) noexcept {
    *got = 0;
    for (;;) {
        ssize_t n = send(sb->sb_sd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return IoResult::kOk;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int rc = poll_until(sb->sb_sd, POLLOUT, deadline);
            if (rc == 0) return IoResult::kTimedOut;
            if (rc == 1) continue;
        }
        return IoResult::kBroken;
    }
}

// True when the toolkit holds decrypted input of a secured connection; a
// toolkit that does not answer the question holds none.
bool secure_input_pending(Sockbuf *sb) noexcept {
    if (sb->velkSocHandle == nullptr || pVelkAttributeGetNumericValue == nullptr) return false;
    int pending = 0;
    return pVelkAttributeGetNumericValue(*sb->velkSocHandle, VELK_BYTES_PENDING, &pending) == 0 && pending > 0;
}

}  // namespace

IoResult sockbuf_connect(Sockbuf *sb, const char *host, int port, const Deadline &deadline) noexcept {
    sb->sb_sd = -1;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric address is taken as it is, without asking which address
    // families the machine has configured (a netlink query each time);
    // a name is resolved for the configured families only.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        rc = getaddrinfo(host, service, &hints, &list);
    }
    if (rc != 0) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect: cannot resolve %s: %s\n", host, gai_strerror(rc));
        return IoResult::kBroken;
    }
    bool timed_out = false;
    int cause = 0;
    for (const addrinfo *ai = list; ai != nullptr && sb->sb_sd == -1 && !timed_out; ai = ai->ai_next) {
        sb->sb_sd = connect_address(ai, deadline, &timed_out);
        if (sb->sb_sd == -1) cause = errno;
    }
    freeaddrinfo(list);
    if (sb->sb_sd == -1) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect: cannot connect to %s:%d%s\n", host, port,
                   timed_out ? " in time" : "");
        // The caller reports strerror(errno): the last address's cause.
        errno = cause;
        return timed_out ? IoResult::kTimedOut : IoResult::kBroken;
    }
    return IoResult::kOk;
}

IoResult sockbuf_connect_local(Sockbuf *sb, const char *path, const Deadline &deadline) noexcept {
    sb->sb_sd = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof address.sun_path) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect_local: no socket can have the path %s\n", path);
        errno = ENAMETOOLONG;
        return IoResult::kBroken;
    }
    std::memcpy(address.sun_path, path, len + 1);
    addrinfo ai{};
    ai.ai_family = AF_UNIX;
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_addr = reinterpret_cast<sockaddr *>(&address);
    ai.ai_addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    bool timed_out = false;
    sb->sb_sd = connect_address(&ai, deadline, &timed_out);
    if (sb->sb_sd != -1) return IoResult::kOk;
    int cause = errno;
    LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect_local: cannot connect to %s%s\n", path,
               timed_out ? " in time" : "");
    errno = cause;
    return timed_out ? IoResult::kTimedOut : IoResult::kBroken;
}

void sockbuf_close(Sockbuf *sb) noexcept {
    if (sb->sb_sd == -1) return;
    close(sb->sb_sd);
    sb->sb_sd = -1;
}

IoResult sockbuf_write_all(Sockbuf *sb, const void *buf, size_t len, const Deadline &deadline) noexcept {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        size_t n = 0;
        IoResult r = sb->velkSocHandle != nullptr ? secure_write(sb, p, len, deadline, &n)
                                                   : plain_write(sb, p, len, deadline, &n);
        if (r != IoResult::kOk) return r;
        p += n;
        len -= n;
        // The first write is always tried, so that a limit that only looks
        // still sends what the socket takes at once.
        if (len > 0 && deadline.expired()) return IoResult::kTimedOut;
    }
    return IoResult::kOk;
}

IoResult sockbuf_read(Sockbuf *sb, void *buf, size_t len, const Deadline &deadline, size_t *got) noexcept {
    *got = 0;
    if (sb->velkSocHandle != nullptr) {
        if (pVelkSecureSocRead == nullptr) return IoResult::kBroken;
        limit_toolkit(sb, deadline);
        size_t size = toolkit_size(len);
        int moved = 0;
        int rc = pVelkSecureSocRead(*sb->velkSocHandle, static_cast<char *>(buf), static_cast<int>(size), &moved);
        IoResult r = toolkit_outcome(rc, moved, size, got);
        if (r == IoResult::kOk && *got == 0) return IoResult::kClosed;
        return r;
    }
    for (;;) {
        ssize_t n = recv(sb->sb_sd, buf, len, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return IoResult::kOk;
        }
        if (n == 0) return IoResult::kClosed;
        if (errno == EINTR) continue;
        // Readiness that went away again (the wait looked, the bytes were not there).
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kTimedOut;
        return IoResult::kBroken;
    }
}

bool sockbuf_input_pending(Sockbuf *sb) noexcept { return secure_input_pending(sb); }

WaitResult wait_descriptor(int fd, const Deadline &deadline) noexcept {
    int rc = poll_until(fd, POLLIN, deadline);
    if (rc == 0) return WaitResult::kTimedOut;
    if (rc < 0) return errno == EINTR ? WaitResult::kInterrupted : WaitResult::kBroken;
    return WaitResult::kReady;
}

bool sockbuf_peer_closed(Sockbuf *sb) noexcept {
    if (sb->sb_sd == -1) return false;
    pollfd p{sb->sb_sd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc == -1 && errno == EINTR);
    if (rc != 1) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLRDHUP) == 0) return false;
    // The peer shut its side: gone, unless bytes it sent before are still
    // to be read on a plain connection (answers, or a notice of
    // disconnection). On a secured one the last records of a peer that shut
    // down are its closing alert: gone, unless the toolkit holds input
    // already decrypted.
    if (sb->velkSocHandle != nullptr) return !secure_input_pending(sb);
    char byte;
    ssize_t n;
    do {
        n = recv(sb->sb_sd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n == -1 && errno == EINTR);
    return n == 0 || (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void sockbuf_keepalive(Sockbuf *sb, int idle, int probes, int interval) noexcept {
    if (sb->sb_sd == -1 || (idle <= 0 && probes <= 0 && interval <= 0)) return;
    const struct {
        int level, name, value;
        const char *what;
    } settings[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                    {IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE"},
                    {IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT"},
                    {IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL"}};
    for (const auto &s : settings) {
        if (s.value <= 0) continue;
        if (setsockopt(sb->sb_sd, s.level, s.name, &s.value, sizeof s.value) != 0) {
            LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_keepalive: %s %d refused: errno %d\n", s.what, s.value, errno);
        }
    }
}

}  // namespace qorldap
