// lderror.h: how a call records its failure in the handle.
//
// set_error stores a result code in the handle's ld_errno and returns it,
// for the calls that answer with the code they record. The caller of
// set_error holds the handle, as the calls that read and write its fields do.
//
// A code with a message text goes in through one of two helpers, chosen by
// whether the calling thread holds the handle's lock (the lock is not
// recursive: taking it again from the same thread fails):
// - set_error_text, for a caller that does not hold it: through
//   ldap_set_lderrno, which takes the lock for the change. Called with the
//   lock held it would fail, leaving LDAP_LOCK_NOT_OBTAINED in ld_errno and
//   the old text in place.
// - set_error_text_locked, for a caller that holds it (inside a HandleFrame
//   or in a function whose caller holds the lock): writes the fields itself.
// Both store code in ld_errno, replace ld_error with a copy of text (from the
// C allocator; NULL text leaves none), clear ld_matched and return code. A
// text that cannot be copied leaves the code in place and no text.
#ifndef QORLDAP_COMMON_LDERROR_H
#define QORLDAP_COMMON_LDERROR_H

#include <cstdlib>
#include <cstring>

#include "ldap-int.h"

namespace qorldap {

inline int set_error(LDAP *ld, int code) noexcept {
    ld->ld_errno = code;
    return code;
}

// The caller does not hold the handle's lock.
inline int set_error_text(LDAP *ld, int code, const char *text) noexcept {
    ldap_set_lderrno(ld, code, nullptr, text);
    return code;
}

// The caller holds the handle's lock. text may be the handle's own ld_error:
// it is copied before the old string goes.
inline int set_error_text_locked(LDAP *ld, int code, const char *text) noexcept {
    char *copy = nullptr;
    if (text != nullptr) {
        size_t n = std::strlen(text) + 1;
        copy = static_cast<char *>(std::malloc(n));
        if (copy != nullptr) std::memcpy(copy, text, n);
    }
    ld->ld_errno = code;
    std::free(ld->ld_matched);
    ld->ld_matched = nullptr;
    std::free(ld->ld_error);
    ld->ld_error = copy;
    return code;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_LDERROR_H
