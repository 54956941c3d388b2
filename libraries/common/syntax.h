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

/* The flags of a list of SASL security properties. */
#define QORLDAP_SECPROP_NOPLAIN 0x01u     /* no mechanism open to passive attack (PLAIN, LOGIN) */
#define QORLDAP_SECPROP_NOACTIVE 0x02u    /* none open to active attack */
#define QORLDAP_SECPROP_NODICT 0x04u      /* none open to dictionary attack */
#define QORLDAP_SECPROP_FORWARDSEC 0x08u  /* forward secrecy wanted */
#define QORLDAP_SECPROP_NOANONYMOUS 0x10u /* no anonymous mechanism */
#define QORLDAP_SECPROP_PASSCRED 0x20u    /* credentials passed on wanted */

/* A list of SASL security properties taken apart. A field whose has_ flag
 * is 0 was not named; flags is meaningful when has_flags is 1 ("none" or a
 * flag was named): the list's flags replace the ones held before. */
struct qorldap_secprops {
    unsigned flags;
    int has_flags;
    int none; /* "none" was named */
    int has_ssf_min, has_ssf_max, has_maxbufsize;
    unsigned long ssf_min, ssf_max, maxbufsize; /* 0 to 2147483647 */
};

/* qorldap_parse_secprops reads text, a comma-separated list of "none",
 * "noplain", "noactive", "nodict", "forwardsec", "noanonymous", "passcred",
 * "minssf=N", "maxssf=N", "maxbufsize=N" (N decimal, 0 to 2147483647;
 * empty items are skipped), into *out. Returns 1; or 0 for a NULL text or
 * an item that is none of them, with *bad_at and *bad_len giving the item
 * (when not NULL). */
QORLDAP_HIDDEN int qorldap_parse_secprops(const char *text, struct qorldap_secprops *out, size_t *bad_at,
                                          size_t *bad_len) QORLDAP_SYNTAX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_COMMON_SYNTAX_H */
