// sockio.cpp: the socket layer of a handle's connection.
//
// Opens the TCP connection of a Sockbuf, moves bytes over it and waits for
// input with an optional time limit. Writes use send with MSG_NOSIGNAL so that
// a peer that has gone away yields an error instead of killing the process
// with SIGPIPE; interrupted calls are resumed. A secured connection (a
// Sockbuf whose velkSocHandle is set) moves its bytes through the SSL
// toolkit's read and write entry points instead, and waiting for its input
// first asks the toolkit for bytes it has decrypted already, which poll
// cannot see.
#include "sockio.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "ldap-int.h"
#include "trace.h"

namespace qorldap {

namespace {

// Completes a connect that a signal interrupted: the attempt goes on in the
// kernel, its outcome is read once the socket is writable.
bool finish_interrupted_connect(int fd) noexcept {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, -1);
    } while (rc == -1 && errno == EINTR);
    if (rc != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
}

// Opens a socket for one resolved address and connects it; -1 on failure.
int connect_address(const addrinfo *ai) noexcept {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd == -1) return -1;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    bool connected = rc == 0 || (errno == EINTR && finish_interrupted_connect(fd));
    if (!connected) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Requests are written whole; delaying them only adds round-trip latency.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The toolkit moves at most this many bytes in one call.
size_t toolkit_size(size_t len) noexcept {
    return len > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : len;
}

// A count of bytes moved that the toolkit reported for a call of size bytes:
// anything outside 0 to size counts as a broken connection.
ssize_t moved_or_broken(int rc, int moved, size_t size) noexcept {
    if (rc != 0 || moved < 0 || static_cast<size_t>(moved) > size) {
        errno = EIO;
        return -1;
    }
    return moved;
}

ssize_t secure_write(Sockbuf *sb, const void *buf, size_t len) noexcept {
    if (pVelkSecureSocWrite == nullptr) return moved_or_broken(-1, 0, 0);
    size_t size = toolkit_size(len);
    int moved = 0;
    int rc = pVelkSecureSocWrite(*sb->velkSocHandle, static_cast<const char *>(buf), static_cast<int>(size), &moved);
    return moved_or_broken(rc, moved, size);
}

ssize_t secure_read(Sockbuf *sb, void *buf, size_t len) noexcept {
    if (pVelkSecureSocRead == nullptr) return moved_or_broken(-1, 0, 0);
    size_t size = toolkit_size(len);
    int moved = 0;
    int rc = pVelkSecureSocRead(*sb->velkSocHandle, static_cast<char *>(buf), static_cast<int>(size), &moved);
    return moved_or_broken(rc, moved, size);
}

// True when the toolkit holds decrypted input of a secured connection; a
// toolkit that does not answer the question holds none.
bool secure_input_pending(Sockbuf *sb) noexcept {
    if (sb->velkSocHandle == nullptr || pVelkAttributeGetNumericValue == nullptr) return false;
    int pending = 0;
    return pVelkAttributeGetNumericValue(*sb->velkSocHandle, VELK_BYTES_PENDING, &pending) == 0 && pending > 0;
}

}  // namespace

bool sockbuf_connect(Sockbuf *sb, const char *host, int port) noexcept {
    sb->sb_sd = -1;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect: cannot resolve %s: %s\n", host, gai_strerror(rc));
        return false;
    }
    for (const addrinfo *ai = list; ai != nullptr && sb->sb_sd == -1; ai = ai->ai_next) {
        sb->sb_sd = connect_address(ai);
    }
    freeaddrinfo(list);
    if (sb->sb_sd == -1) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "sockbuf_connect: cannot connect to %s:%d\n", host, port);
        return false;
    }
    return true;
}

void sockbuf_close(Sockbuf *sb) noexcept {
    if (sb->sb_sd == -1) return;
    close(sb->sb_sd);
    sb->sb_sd = -1;
}

ssize_t sockbuf_write(Sockbuf *sb, const void *buf, size_t len) noexcept {
    if (sb->velkSocHandle != nullptr) return secure_write(sb, buf, len);
    ssize_t n;
    do {
        n = send(sb->sb_sd, buf, len, MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    return n;
}

bool sockbuf_write_all(Sockbuf *sb, const void *buf, size_t len) noexcept {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = sockbuf_write(sb, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t sockbuf_read(Sockbuf *sb, void *buf, size_t len) noexcept {
    if (sb->velkSocHandle != nullptr) return secure_read(sb, buf, len);
    ssize_t n;
    do {
        n = recv(sb->sb_sd, buf, len, 0);
    } while (n == -1 && errno == EINTR);
    return n;
}

WaitResult sockbuf_wait_input(Sockbuf *sb, int timeout_ms) noexcept {
    if (secure_input_pending(sb)) return WaitResult::kReady;
    pollfd p{sb->sb_sd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) return WaitResult::kTimedOut;
    if (rc < 0) return WaitResult::kBroken;
    // POLLHUP and POLLERR are answered by the read that follows (0 or -1).
    return WaitResult::kReady;
}

}  // namespace qorldap
