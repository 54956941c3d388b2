// callframe.cpp: the cold paths of the call frame, its three traces.
#include "callframe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "trace.h"

namespace qorldap {

namespace {

// The handle's address as the traces print it ("0x%08x"); wider addresses
// keep their low 32 bits.
unsigned int trace_address(const LDAP *ld) noexcept {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ld));
}

}  // namespace

void trace_invalid_handle() noexcept { LDAP_TRACE(LDAP_DEBUG_TRACE, "Invalid ld in LDAP_LOCK\n"); }

void note_lock_failure(LDAP *ld, int err) noexcept {
    ld->ld_errno = LDAP_LOCK_NOT_OBTAINED;
    errno = err;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "Error on pthread_mutex_lock, ld = 0x%08x, errno = %d: %s\n",
               trace_address(ld), err, std::strerror(err));
}

void note_unlock_failure(LDAP *ld, int err) noexcept {
    errno = err;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "Error on pthread_mutex_unlock, ld = 0x%08x, errno = %d: %s\n",
               trace_address(ld), err, std::strerror(err));
}

}  // namespace qorldap
