// known_controls.h: the values of the controls the library knows, for the
// modules that build on them (the paged search).
//
// The encoders write a value with the BER codec into a new block; the
// decoders read a server's value through a bounded reader (see
// known_controls.cpp) and refuse anything malformed. None of them takes a
// handle or a lock.
#ifndef QORLDAP_OPERATIONS_KNOWN_CONTROLS_H
#define QORLDAP_OPERATIONS_KNOWN_CONTROLS_H

#include "ldap.h"

namespace qorldap {

// Stores in *value the paged results control value for pages of pagesize
// entries with cookie (NULL or empty for none): a new block in bv_val.
// LDAP_SUCCESS, LDAP_PARAM_ERROR (negative pagesize, a cookie with a NULL
// bv_val and a nonzero bv_len), LDAP_ENCODING_ERROR or LDAP_NO_MEMORY, with
// *value {0, NULL} on failure.
int encode_page_value(ber_int_t pagesize, const struct berval *cookie, struct berval *value) noexcept;

// Reads the paged results response value: the estimate into *count and a
// new copy of the cookie into *cookie ({0, NULL} when empty); either may be
// NULL. LDAP_SUCCESS, LDAP_DECODING_ERROR or LDAP_NO_MEMORY, with nothing
// stored on failure.
int decode_page_value(const struct berval &value, ber_int_t *count, struct berval *cookie) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_KNOWN_CONTROLS_H
