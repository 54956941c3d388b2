// tlscall.cpp: the descriptor BIO, the waits of a TLS call until its
// deadline, and the toolkit codes of failed TLS calls (tlscall.h).
#include "tlscall.h"

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "errqueue.h"
#include "velkcodes.h"

namespace velk {

namespace {

// ---- The descriptor BIO --------------------------------------------------------

int descriptor_of(BIO *bio) noexcept {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO *bio, const char *data, int n) noexcept {
    BIO_clear_retry_flags(bio);
    ssize_t sent;
    do {
        sent = send(descriptor_of(bio), data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int bio_read(BIO *bio, char *data, int n) noexcept {
    BIO_clear_retry_flags(bio);
    ssize_t got;
    do {
        got = recv(descriptor_of(bio), data, static_cast<size_t>(n), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

long bio_ctrl(BIO *, int cmd, long, void *) noexcept {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *make_descriptor_method() noexcept {
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velk descriptor");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, bio_write);
    BIO_meth_set_read(method, bio_read);
    BIO_meth_set_ctrl(method, bio_ctrl);
    return method;
}

std::atomic<BIO_METHOD *> g_descriptor_method{nullptr};

// Made on first use and kept for the life of the process; a first use that
// runs out of memory leaves it to the next.
BIO_METHOD *descriptor_method() noexcept {
    BIO_METHOD *method = g_descriptor_method.load(std::memory_order_acquire);
    if (method != nullptr) return method;
    BIO_METHOD *made = make_descriptor_method();
    if (made == nullptr) return nullptr;
    if (g_descriptor_method.compare_exchange_strong(method, made, std::memory_order_acq_rel)) return made;
    BIO_meth_free(made);  // another thread was first
    return method;
}

// ---- Failure codes ------------------------------------------------------------

// The code for a server certificate that failed verification.
int verify_failure(long result) noexcept {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return VELK_ERROR_BAD_DATE;
        // The server's own certificate is self-signed. A chain that ends in
        // a self-signed root that is no trust anchor
        // (X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) comes from an unknown
        // authority, as it does without its root: the default below.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return VELK_ERROR_SELF_SIGNED;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return VELK_ERROR_BAD_PEER;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return VELK_ERROR_BAD_CERT_SIG;
        case X509_V_ERR_CERT_REVOKED:
            return VELK_ERROR_CERT_REVOKED;
        // A revocation check without a CRL of the issuer (or of its
        // issuer) to check against.
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
            return VELK_ERROR_CRL_MISSING;
        default:
            return VELK_ERROR_CERT_VALIDATION;
    }
}

// The code for an error that the TLS layer reported.
int ssl_failure(SSL *ssl, unsigned long error) noexcept {
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return VELK_ERROR_BAD_MESSAGE;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return verify_failure(SSL_get_verify_result(ssl));
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return VELK_ERROR_SOCKET_CLOSED;
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_WRONG_CIPHER_RETURNED:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            return VELK_ERROR_NO_CIPHERS;
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return VELK_ERROR_NO_CERTIFICATE;
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return VELK_ERROR_BAD_CERTIFICATE;
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
            return VELK_ERROR_UNSUPPORTED_CERTIFICATE_TYPE;
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_HTTP_REQUEST:
            return VELK_ERROR_NOT_SSLV3;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return VELK_ERROR_UNSUPPORTED;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
            return VELK_ERROR_BAD_MAC;
        default:
            return VELK_ERROR_BAD_MESSAGE;
    }
}

// ---- Deadlines -----------------------------------------------------------------

// Stores in *left the time from now until d; false when none is left.
bool time_left(const Deadline &d, timespec *left) noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left->tv_sec = d.at.tv_sec - now.tv_sec;
    left->tv_nsec = d.at.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_sec--;
        left->tv_nsec += 1000000000L;
    }
    return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

}  // namespace

BIO *descriptor_bio(int fd) noexcept {
    BIO_METHOD *method = descriptor_method();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    return bio;
}

int call_failure(SSL *ssl, int error, int errno_value) noexcept {
    switch (error) {
        case SSL_ERROR_ZERO_RETURN:
            return VELK_ERROR_SOCKET_CLOSED;
        case SSL_ERROR_SYSCALL:
            if (errno_value == 0 || errno_value == EPIPE || errno_value == ECONNRESET) return VELK_ERROR_SOCKET_CLOSED;
            return VELK_ERROR_IO;
        case SSL_ERROR_SSL: {
            unsigned long last = ERR_peek_last_error();
            bool out_of_memory = drain_out_of_memory() || errno_value == ENOMEM;
            return out_of_memory ? VELK_INSUFFICIENT_STORAGE : ssl_failure(ssl, last);
        }
        default:
            return VELK_INTERNAL_ERROR;
    }
}

Deadline deadline_after(int milliseconds) noexcept {
    Deadline d;
    if (milliseconds <= 0) return d;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += milliseconds / 1000;
    d.at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec++;
        d.at.tv_nsec -= 1000000000L;
    }
    d.limited = true;
    return d;
}

int wait_for(int fd, int error, const Deadline &deadline) noexcept {
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        timespec left{};
        if (deadline.limited && !time_left(deadline, &left)) return VELK_ERROR_TIMED_OUT;
        int rc = ppoll(&p, 1, deadline.limited ? &left : nullptr, nullptr);
        // Ready, or hung up or failed: the next send or recv tells which.
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return VELK_ERROR_IO;
        // Interrupted, or out of time: the deadline above decides.
    }
}

bool at_end(int error, int errno_value) noexcept {
    return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno_value == 0);
}

}  // namespace velk
