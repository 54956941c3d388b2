// ldif.h: the pieces of LDIF that the writer (ldif.cpp) and the reader
// (ldif_read.cpp) share: the check of attribute descriptions, the names of
// modifications and the size of a block. Base64 and numeric OIDs are in
// common/syntax.h.
#ifndef QORLDAP_OPERATIONS_LDIF_H
#define QORLDAP_OPERATIONS_LDIF_H

#include <cstddef>

namespace qorldap {

// True when the n bytes at s are an attribute description: a type (a name
// of letters, digits and '-' beginning with a letter, or a numeric OID)
// followed by options (";" and letters, digits and '-').
// The numeric OID is checked as qorldap_is_numeric_oid checks it.
bool is_attribute_description(const char *s, size_t n) noexcept;

// The keywords of the modifications LDAP_MOD_ADD to LDAP_MOD_INCREMENT.
extern const char *const kModOpNames[4];

// The block in which a writer to a FILE collects its output and in which a
// reader of a FILE reads it.
constexpr size_t kLdifChunk = 64 * 1024;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_LDIF_H
