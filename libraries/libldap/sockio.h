// sockio.h: the socket layer of a handle's connection.
//
// Every byte the library sends or receives goes through the functions below:
// sockbuf_read and sockbuf_write are the only two places that move data, so
// that a secured connection (a Sockbuf whose velkSocHandle is set) can be
// routed through the SSL toolkit's read and write entry points there and
// nowhere else.
#ifndef QORLDAP_LIBLDAP_SOCKIO_H
#define QORLDAP_LIBLDAP_SOCKIO_H

#include <sys/types.h>

#include <cstddef>

#include "ldap.h"

namespace qorldap {

// sockbuf_connect opens a TCP connection to host:port (every address that the
// resolver gives, in its order) and stores the descriptor in sb->sb_sd. The
// descriptor is close-on-exec and has TCP_NODELAY set. Returns true on
// success; false, with sb->sb_sd left at -1, when no address can be reached.
bool sockbuf_connect(Sockbuf *sb, const char *host, int port) noexcept;

// sockbuf_close closes the descriptor of sb, if any, and sets sb_sd to -1.
void sockbuf_close(Sockbuf *sb) noexcept;

// sockbuf_write writes up to len bytes of buf once and returns the number
// written, or -1 when the connection is broken. Never raises SIGPIPE.
ssize_t sockbuf_write(Sockbuf *sb, const void *buf, size_t len) noexcept;

// sockbuf_write_all writes all len bytes of buf; false when the connection
// breaks on the way.
bool sockbuf_write_all(Sockbuf *sb, const void *buf, size_t len) noexcept;

// sockbuf_read reads what is available, at most len bytes, blocking until at
// least one byte arrives. Returns the number read, 0 when the peer has closed
// the connection, -1 when it is broken.
ssize_t sockbuf_read(Sockbuf *sb, void *buf, size_t len) noexcept;

enum class WaitResult { kReady, kTimedOut, kBroken };

// sockbuf_wait_input waits until sockbuf_read would not block: at most
// timeout_ms milliseconds, or without limit when timeout_ms is negative. A
// zero timeout only looks. On a secured connection, input that the toolkit
// has decrypted already (VELK_BYTES_PENDING) makes it ready at once.
WaitResult sockbuf_wait_input(Sockbuf *sb, int timeout_ms) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_SOCKIO_H
