// callframe.h: the frame around every locking entry point on a handle.
//
// LDAP_LOCK validates the handle (non-NULL, eye-catcher "LDAP HDL" in its
// first 8 bytes) and takes the mutex of its lock record; LDAP_UNLOCK releases
// it. An entry point runs its work only after a valid outcome. HandleFrame
// wraps the pair so that every return path after a valid outcome unlocks.
#ifndef QORLDAP_LIBLDAP_CALLFRAME_H
#define QORLDAP_LIBLDAP_CALLFRAME_H

#include <cstring>

#include "ldap-int.h"

namespace qorldap {

enum class FrameOutcome { kValid, kInvalidHandle, kLockFailure };

inline constexpr char kEyeCatcher[] = "LDAP HDL";

// Traces the eye-catcher mismatch; kept out of line, it is the cold path.
void trace_invalid_handle() noexcept;
// Sets ld_errno to LDAP_LOCK_NOT_OBTAINED and traces the failure with errno.
void note_lock_failure(LDAP *ld, int err) noexcept;
// Traces a failed unlock with errno.
void note_unlock_failure(LDAP *ld, int err) noexcept;

// True when ld is non-NULL and its first 8 bytes are the eye-catcher; a
// mismatch is traced, a NULL handle is not.
inline bool handle_is_valid(const LDAP *ld) noexcept {
    if (ld == nullptr) return false;
    if (std::strncmp(ld->ld_eyecatcher, kEyeCatcher, 8) != 0) {
        trace_invalid_handle();
        return false;
    }
    return true;
}

// The lock half of LDAP_LOCK, for a handle already found valid.
inline FrameOutcome lock_valid_handle(LDAP *ld) noexcept {
    int rc = pthread_mutex_lock(&ld->ld_threadSafetySupport->mutex);
    if (rc != 0) {
        note_lock_failure(ld, rc);
        return FrameOutcome::kLockFailure;
    }
    ld->ld_errno = LDAP_SUCCESS;
    return FrameOutcome::kValid;
}

// LDAP_LOCK: validate and lock. After kValid the handle is locked and
// ld_errno is 0; after kLockFailure ld_errno is LDAP_LOCK_NOT_OBTAINED.
inline FrameOutcome LDAP_LOCK(LDAP *ld) noexcept {
    if (!handle_is_valid(ld)) return FrameOutcome::kInvalidHandle;
    return lock_valid_handle(ld);
}

// LDAP_UNLOCK: release the lock taken by a valid LDAP_LOCK. A failure is
// traced only.
inline void LDAP_UNLOCK(LDAP *ld) noexcept {
    int rc = pthread_mutex_unlock(&ld->ld_threadSafetySupport->mutex);
    if (rc != 0) note_unlock_failure(ld, rc);
}

// The frame as a scope: locks on construction, unlocks on destruction after a
// valid outcome. With keep_errno the caller's ld_errno is put back right after
// the lock attempt (valid or lock failure), before any work runs.
class HandleFrame {
  public:
    explicit HandleFrame(LDAP *ld, bool keep_errno = false) noexcept : ld_(ld) {
        // The handle is validated once, so that a foreign one is traced once.
        if (!handle_is_valid(ld)) return;
        if (!keep_errno) {
            outcome_ = lock_valid_handle(ld);
            return;
        }
        // The caller's ld_errno is read only once the lock is held, since
        // other threads may be working on the handle.
        int rc = pthread_mutex_lock(&ld->ld_threadSafetySupport->mutex);
        if (rc == 0) {
            outcome_ = FrameOutcome::kValid;
            return;
        }
        int saved = ld->ld_errno;
        note_lock_failure(ld, rc);
        ld->ld_errno = saved;
        outcome_ = FrameOutcome::kLockFailure;
    }
    ~HandleFrame() {
        if (outcome_ == FrameOutcome::kValid) LDAP_UNLOCK(ld_);
    }
    HandleFrame(const HandleFrame &) = delete;
    HandleFrame &operator=(const HandleFrame &) = delete;

    FrameOutcome outcome() const noexcept { return outcome_; }
    bool valid() const noexcept { return outcome_ == FrameOutcome::kValid; }

    // What most entry points answer when the frame is not valid:
    // LDAP_PARAM_ERROR for a NULL or foreign handle, LDAP_LOCAL_ERROR after a
    // lock failure (ld_errno then holds LDAP_LOCK_NOT_OBTAINED).
    int refusal() const noexcept {
        return outcome_ == FrameOutcome::kLockFailure ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR;
    }

  private:
    LDAP *ld_;
    FrameOutcome outcome_ = FrameOutcome::kInvalidHandle;
};

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_CALLFRAME_H
