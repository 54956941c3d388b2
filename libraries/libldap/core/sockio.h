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

#include "deadline.h"
#include "ldap.h"

namespace qorldap {

enum class IoResult { kOk, kTimedOut, kClosed, kBroken };

// sockbuf_connect opens a TCP connection to host:port (every address that the
// resolver gives, in its order, until deadline) and stores the descriptor in
// sb->sb_sd. The descriptor is close-on-exec, blocking, and has TCP_NODELAY
// set. Returns kOk; kTimedOut or kBroken, with sb->sb_sd left at -1, when no
// address could be reached in time or at all.
IoResult sockbuf_connect(Sockbuf *sb, const char *host, int port, const Deadline &deadline) noexcept;

// sockbuf_connect_local opens a connection to the Unix-domain stream socket
// at path (an ldapi:// URL's) before deadline and stores the descriptor in
// sb->sb_sd, close-on-exec and blocking. A path that is empty or does not
// fit sockaddr_un's sun_path with its NUL is never shortened: it fails with
// errno ENAMETOOLONG. Returns kOk; kTimedOut or kBroken, with sb->sb_sd left
// at -1 and errno the cause.
IoResult sockbuf_connect_local(Sockbuf *sb, const char *path, const Deadline &deadline) noexcept;

// sockbuf_close closes the descriptor of sb, if any, and sets sb_sd to -1.
void sockbuf_close(Sockbuf *sb) noexcept;

// sockbuf_write_all writes all len bytes of buf before deadline: kOk,
// kTimedOut when the peer stopped taking bytes for too long (part of buf may
// have been written), kBroken when the connection broke. Never raises
// SIGPIPE.
IoResult sockbuf_write_all(Sockbuf *sb, const void *buf, size_t len, const Deadline &deadline) noexcept;

// sockbuf_read reads what is available, at most len bytes, into buf and
// stores the count in *got; call it once wait_descriptor found input. A
// plain connection does not block then; a secured one may have to wait for
// the rest of a TLS record, at most until deadline (a deadline that only
// looks allows a millisecond). Returns kOk, kTimedOut (nothing read, the
// connection stays usable), kClosed when the peer closed the connection,
// kBroken.
IoResult sockbuf_read(Sockbuf *sb, void *buf, size_t len, const Deadline &deadline, size_t *got) noexcept;

// kInterrupted: a signal ended the wait and the deadline does not resume
// (LDAP_OPT_RESTART off).
enum class WaitResult { kReady, kTimedOut, kBroken, kInterrupted };

// True when the peer of sb's open connection has closed it (or the
// connection broke) and nothing it sent is left to read (on a secured
// connection: nothing the toolkit decrypted; what is left there is the
// peer's closing alert): a look that does not wait, for a connection about
// to carry a request.
bool sockbuf_peer_closed(Sockbuf *sb) noexcept;

// True when the toolkit holds decrypted input of sb that poll cannot see.
bool sockbuf_input_pending(Sockbuf *sb) noexcept;

// Waits until the descriptor fd has input, at most until deadline: for a
// caller that polls a connection's descriptor without holding its handle.
WaitResult wait_descriptor(int fd, const Deadline &deadline) noexcept;

// sockbuf_keepalive switches TCP keep-alive on for the connection of sb
// when any of idle (TCP_KEEPIDLE), probes (TCP_KEEPCNT) or interval
// (TCP_KEEPINTVL) is above 0, and sets each that is; 0 leaves the system's
// value. A value the system refuses is traced and left as it was.
void sockbuf_keepalive(Sockbuf *sb, int idle, int probes, int interval) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_SOCKIO_H
