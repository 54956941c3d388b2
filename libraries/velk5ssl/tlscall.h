// tlscall.h: one TLS call of a secure socket (the handshake, a read or a
// write) run to its end over the caller's descriptor within a time limit,
// and the toolkit code of its failure.
//
// Bytes go through a BIO of this module that never blocks, whatever the
// descriptor's mode (each send and recv asks not to wait; the descriptor's
// flags are never changed), never raises SIGPIPE and resumes interrupted
// calls. All waiting is done in poll, until the deadline that the call takes
// from the time limit when it starts; a wait that is interrupted resumes with
// the time left.
#ifndef QORLDAP_VELK5SSL_TLSCALL_H
#define QORLDAP_VELK5SSL_TLSCALL_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cerrno>

namespace velk {

// A BIO over the descriptor fd, which it never closes; nullptr when memory
// runs out.
BIO *descriptor_bio(int fd) noexcept;

// The end of the time of one call: none, or a point on the monotonic clock.
struct Deadline {
    bool limited = false;
    timespec at{};
};

// The deadline milliseconds from now; none for 0.
Deadline deadline_after(int milliseconds) noexcept;

// Waits until the descriptor can be read (error SSL_ERROR_WANT_READ) or
// written, at most until the deadline. Returns 0, VELK_ERROR_TIMED_OUT or
// VELK_ERROR_IO.
int wait_for(int fd, int error, const Deadline &deadline) noexcept;

// True when a failed TLS call (SSL_get_error error, errno_value) met the
// end of the connection: the peer's close_notify, or the end of its stream.
bool at_end(int error, int errno_value) noexcept;

// The toolkit code for a failed TLS call on ssl whose SSL_get_error was
// error; errno_value is errno right after the call.
int call_failure(SSL *ssl, int error, int errno_value) noexcept;

// Runs call (SSL_connect, SSL_read or SSL_write on ssl, whose BIO is over
// fd) until it is done, waiting on fd whenever it must, for at most
// timeout_ms in all (0: without limit). Returns 0 with the call's result in
// *result, or a toolkit code (VELK_ERROR_TIMED_OUT once the time has run
// out), with *ended telling whether the call met the end of the connection;
// the error queue is left empty either way.
template <typename Call>
int run_tls(SSL *ssl, int fd, int timeout_ms, Call call, int *result, bool *ended = nullptr) noexcept {
    const Deadline deadline = deadline_after(timeout_ms);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = call();
        if (rc > 0) {
            *result = rc;
            return 0;
        }
        int saved_errno = errno;
        int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            int wait = wait_for(fd, error, deadline);
            if (wait == 0) continue;
            ERR_clear_error();
            return wait;
        }
        *result = rc;
        if (ended != nullptr) *ended = at_end(error, saved_errno);
        int code = call_failure(ssl, error, saved_errno);
        ERR_clear_error();
        return code;
    }
}

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_TLSCALL_H
