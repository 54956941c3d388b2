// lderror.h: how a call records its failure in the handle.
//
// set_error stores a result code in the handle's ld_errno and returns it,
// for the calls that answer with the code they record; set_error_text also
// replaces the handle's message text (the matched DN is cleared), through
// ldap_set_lderrno. The caller of set_error holds the handle, as the calls
// that read and write its fields do.
#ifndef QORLDAP_COMMON_LDERROR_H
#define QORLDAP_COMMON_LDERROR_H

#include "ldap-int.h"

namespace qorldap {

inline int set_error(LDAP *ld, int code) noexcept {
    ld->ld_errno = code;
    return code;
}

// text (which may be NULL) is copied; a failure to copy it leaves the code
// in place and no text.
inline int set_error_text(LDAP *ld, int code, const char *text) noexcept {
    ldap_set_lderrno(ld, code, nullptr, text);
    return code;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_LDERROR_H
