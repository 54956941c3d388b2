/* syntax.h: base64 and numeric OIDs, for the library and for the command-
 * line tool alike.
 *
 * A C header: the tool is written in C and compiles syntax.cpp into itself,
 * since these names are hidden in libqorldap.so (they are none of its
 * interface, tests/exported_symbols.txt). */
#ifndef QORLDAP_COMMON_SYNTAX_H
#define QORLDAP_COMMON_SYNTAX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define QORLDAP_SYNTAX_NOEXCEPT noexcept
#else
#define QORLDAP_SYNTAX_NOEXCEPT
#endif

#define QORLDAP_HIDDEN __attribute__((visibility("hidden")))

/* The size of the base64 form of n bytes. */
#define QORLDAP_BASE64_SIZE(n) (((n) + 2) / 3 * 4)

/* qorldap_base64_encode writes the base64 form of the n bytes at in to out,
 * which has room for QORLDAP_BASE64_SIZE(n) bytes (no NUL is written), and
 * returns that size. */
QORLDAP_HIDDEN size_t qorldap_base64_encode(const unsigned char *in, size_t n, char *out) QORLDAP_SYNTAX_NOEXCEPT;

/* qorldap_base64_decode decodes the n characters of base64 at in into out,
 * which has room for n / 4 * 3 bytes, and returns the number of bytes
 * written, or (size_t)-1 when in is no base64: its length is no multiple of
 * four, it holds a character outside the alphabet, a '=' other than one or
 * two at the very end, or padding whose dropped bits are not zero (so that
 * a value has one form only). */
QORLDAP_HIDDEN size_t qorldap_base64_decode(const char *in, size_t n, unsigned char *out) QORLDAP_SYNTAX_NOEXCEPT;

/* qorldap_is_numeric_oid tells (1 or 0) whether the n bytes at s are a
 * numeric OID (RFC 4512 numericoid): at least two numbers joined by single
 * dots, no number with a leading zero but "0" itself. */
QORLDAP_HIDDEN int qorldap_is_numeric_oid(const char *s, size_t n) QORLDAP_SYNTAX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_COMMON_SYNTAX_H */
