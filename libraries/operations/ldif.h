// ldif.h: the pieces of LDIF that the writer (ldif.cpp) and the reader
// (ldif_read.cpp) share: base64, the checks of attribute descriptions and
// OIDs, and the names of modifications.
#ifndef QORLDAP_OPERATIONS_LDIF_H
#define QORLDAP_OPERATIONS_LDIF_H

#include <cstddef>

namespace qorldap {

// Writes the base64 form of the n bytes at in to out, which has room for
// base64_size(n) bytes, and returns that size.
size_t base64_encode(const unsigned char *in, size_t n, char *out) noexcept;
constexpr size_t base64_size(size_t n) noexcept { return (n + 2) / 3 * 4; }

// Decodes the n characters of base64 at in (a multiple of four, '=' only
// as the padding of the last group) into out, which has room for n / 4 * 3
// bytes. Returns the number of bytes written, or (size_t)-1 when in is no
// base64.
size_t base64_decode(const char *in, size_t n, unsigned char *out) noexcept;

// True when the n bytes at s are an attribute description: a type (a name
// of letters, digits and '-' beginning with a letter, or a numeric OID)
// followed by options (";" and letters, digits and '-').
bool is_attribute_description(const char *s, size_t n) noexcept;

// True when the n bytes at s are a numeric OID: numbers joined by single dots.
bool is_numeric_oid(const char *s, size_t n) noexcept;

// True when the an bytes at a and the bn bytes at b are equal but for the
// case of ASCII letters.
bool equal_ignoring_case(const char *a, size_t an, const char *b, size_t bn) noexcept;

// The keywords of the modifications LDAP_MOD_ADD to LDAP_MOD_INCREMENT.
extern const char *const kModOpNames[4];

// The block in which a writer to a FILE collects its output and in which a
// reader of a FILE reads it.
constexpr size_t kLdifChunk = 64 * 1024;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_LDIF_H
