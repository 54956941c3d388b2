// errqueue.h: telling memory running out apart from other failures of
// OpenSSL.
//
// OpenSSL tells that memory ran out in more than one way: the reason
// ERR_R_MALLOC_FAILURE where an allocation failed, often followed by entries
// of the callers that only say which library failed (ERR_R_CRYPTO_LIB,
// ERR_R_ASN1_LIB, ...), so the whole error queue is read. Some failures
// reach the queue under another reason (a digest that fails to initialise)
// or not at all: OpenSSL passes over them and goes on (a certificate whose
// public key is left undecoded, a TLS context left without the signature
// algorithms it failed to fetch). Every allocation that fails sets errno to
// ENOMEM, and nothing else that OpenSSL does between (no system call fails
// there) sets errno, so errno cleared at the start of an operation
// (watch_memory) and ENOMEM at its end tell that an allocation failed
// somewhere in it, also when every call succeeded.
#ifndef QORLDAP_VELK5SSL_ERRQUEUE_H
#define QORLDAP_VELK5SSL_ERRQUEUE_H

#include <openssl/err.h>

#include <cerrno>

#include "velkcodes.h"

namespace velk {

inline bool says_out_of_memory(unsigned long error) noexcept {
    if (ERR_SYSTEM_ERROR(error)) return ERR_GET_REASON(error) == ENOMEM;
    return ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
}

// Empties the calling thread's error queue; true when one of its entries said
// that memory ran out.
inline bool drain_out_of_memory() noexcept {
    bool out_of_memory = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        if (says_out_of_memory(e)) out_of_memory = true;
    }
    return out_of_memory;
}

// Starts an operation whose OpenSSL calls are watched for allocations that
// fail. Called once at its start, never within it: an ENOMEM seen half-way
// must last until the end.
inline void watch_memory() noexcept { errno = 0; }

// True when an allocation failed since watch_memory.
inline bool memory_ran_out() noexcept { return errno == ENOMEM; }

// The code for an OpenSSL call that failed: VELK_INSUFFICIENT_STORAGE when
// the error queue says that memory ran out or an allocation failed since
// watch_memory, otherwise otherwise. Empties the queue.
inline int failure_code(int otherwise) noexcept {
    bool out_of_memory = memory_ran_out();
    if (drain_out_of_memory()) out_of_memory = true;
    return out_of_memory ? VELK_INSUFFICIENT_STORAGE : otherwise;
}

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_ERRQUEUE_H
