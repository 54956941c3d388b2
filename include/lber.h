/* lber.h: the BER codec of the client library (ITU-T X.690, definite lengths).
 *
 * A BerElement is either being built (ber_alloc_t, ber_printf) or being read
 * (ber_init, ber_scanf and the element walkers). Reading never goes outside the
 * element's buffer: every read checks the remaining length first and a failed
 * read leaves the position where it was. Everything the codec hands to a caller
 * comes from the C allocator and is released with free, ber_bvfree or ber_free
 * as each function says. */
#ifndef QORLDAP_LBER_H
#define QORLDAP_LBER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LDAP_API __attribute__((visibility("default")))
#else
#define LDAP_API
#endif

/* Tags and lengths are unsigned 32-bit quantities. */
typedef unsigned int ber_tag_t;
typedef unsigned int ber_len_t;
typedef int ber_int_t;

/* A tag of all one bits: failure, or no further element. */
#define LBER_ERROR ((ber_tag_t)-1)
#define LBER_DEFAULT ((ber_tag_t)-1)

/* Universal tags used by the library. */
#define LBER_BOOLEAN ((ber_tag_t)0x01)
#define LBER_INTEGER ((ber_tag_t)0x02)
#define LBER_OCTETSTRING ((ber_tag_t)0x04)
#define LBER_NULL ((ber_tag_t)0x05)
#define LBER_ENUMERATED ((ber_tag_t)0x0a)
#define LBER_SEQUENCE ((ber_tag_t)0x30)
#define LBER_SET ((ber_tag_t)0x31)

/* ber_options bits. */
#define LBER_USE_DER 0x01

/* Deepest nesting of constructed elements that the codec builds or enters. */
#define LBER_MAX_DEPTH 32

/* A translation routine for string data (encoding or decoding side). */
typedef int (*BERTranslateProc)(char **bufp, ber_len_t *buflenp, int free_input);

/* A counted byte string; bv_val is not NUL-terminated in general. */
struct berval {
    ber_len_t bv_len;
    char *bv_val;
};

/* The encoder's record of open SEQUENCEs and SETs; private to the codec. */
struct seqorset;

typedef struct berelement {
    char *ber_buf;          /* start of the buffer, owned by the element */
    char *ber_ptr;          /* reading: next byte to read; building: end of the data */
    char *ber_end;          /* reading: end of the data; building: end of the room */
    struct seqorset *ber_sos; /* building: the open constructed elements; NULL when reading */
    ber_tag_t ber_tag;      /* tag of the element last peeked or read */
    ber_len_t ber_len;      /* length of that element's contents */
    int ber_usertag;        /* building: nonzero while a 't' tag waits for the next element */
    char ber_options;       /* LBER_USE_DER and friends */
    char *ber_rwptr;        /* reserved for the transport */
    int *ber_utf8;
    int *ber_version;
    BERTranslateProc ber_encode_translate_proc;
    BERTranslateProc ber_decode_translate_proc;
} BerElement;

/* ber_alloc_t returns a new, empty element for building, with ber_options set
 * to options, or NULL when memory runs out. The caller releases it with
 * ber_free(ber, 1). */
LDAP_API BerElement *ber_alloc_t(int options);

/* ber_init returns a new element for reading that holds its own copy of the
 * bv_len bytes of bv, positioned at the first byte, or NULL when bv is NULL or
 * memory runs out. The caller releases it with ber_free(ber, 1). */
LDAP_API BerElement *ber_init(const struct berval *bv);

/* ber_free releases ber and, when freebuf is nonzero, its buffer. A NULL ber
 * is ignored. */
LDAP_API void ber_free(BerElement *ber, int freebuf);

/* ber_printf appends elements to ber as the format says and returns 0, or -1
 * on failure. After a failure the element is marked failed and every further
 * ber_printf on it returns -1, so a caller may check once at the end.
 * Format characters and their arguments:
 *   t  ber_tag_t (passed as unsigned int): the tag of the next element
 *   {  open a SEQUENCE (0x30, or the tag given by a preceding t)
 *   }  close the innermost open SEQUENCE
 *   [  open a SET (0x31, or the tag given by a preceding t)
 *   ]  close the innermost open SET
 *   i  int: INTEGER          e  int: ENUMERATED
 *   b  int: BOOLEAN (nonzero is TRUE, encoded 0xff)
 *   n  no argument: NULL
 *   s  const char *: OCTET STRING of the text without its NUL
 *   o  const char *, ber_len_t: OCTET STRING of that many bytes
 *   O  const struct berval *: OCTET STRING of its bytes
 *   v  const char **: one OCTET STRING per entry of a NULL-terminated array
 *   V  const struct berval **: likewise for a NULL-terminated array of bervals
 * Constructed elements may be opened in one call and closed in a later one;
 * lengths are written in the shortest definite form when an element is closed. */
LDAP_API int ber_printf(BerElement *ber, const char *fmt, ...);

/* ber_printf_w is ber_printf for writing the data of a berval: the same
 * formats, with "o" taking the bv_val and bv_len of the value. */
LDAP_API int ber_printf_w(BerElement *ber, const char *fmt, ...);

/* ber_scanf reads elements of ber as the format says and returns a tag other
 * than LBER_ERROR on success, or LBER_ERROR ((ber_tag_t)-1) on failure.
 * Primitive reads accept the element whatever its tag. On failure the
 * position of ber is unspecified but always inside its buffer; strings that
 * the call had already stored stay with the caller.
 *   {  enter a constructed element whatever its tag   }  leave it (skipping what remains)
 *   [  same as {                                       ]  same as }
 *   i  long *: INTEGER (or ENUMERATED) of 1 to 8 bytes
 *   e  long *: same as i
 *   b  int *: BOOLEAN, 1 for any nonzero content byte, else 0
 *   n  no target: a NULL element
 *   a  char **: the contents as a new NUL-terminated string (free)
 *   o  struct berval *: the contents in a new block with a NUL after it (free bv_val)
 *   O  struct berval **: a new berval holding the contents (ber_bvfree)
 *   t  ber_tag_t *: the tag of the next element, not consumed
 *   x  no target: skip one element */
LDAP_API ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...);

/* ber_peek_tag returns the tag of the next element and stores its content
 * length in *len, without consuming anything; LBER_DEFAULT when no complete
 * element header follows. */
LDAP_API ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len);

/* ber_skip_tag consumes the tag and length of the next element, stores the
 * content length in *len and returns the tag, or LBER_DEFAULT when no
 * element whose contents lie inside the buffer follows. */
LDAP_API ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len);

/* ber_first_element enters the constructed element that follows, stores the
 * end of its contents in *last and returns the tag of its first inner element
 * (its length in *len), or LBER_DEFAULT when it is empty or malformed. */
LDAP_API ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last);

/* ber_next_element returns the tag of the next element before last (its
 * length in *len), or LBER_DEFAULT once last is reached. */
LDAP_API ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last);

/* ber_flatten stores in *bvPtr a new berval holding the bytes built so far in
 * ber. Returns 0, or -1 when ber is NULL, has an open element or failed, or
 * memory runs out. The caller releases *bvPtr with ber_bvfree. */
LDAP_API int ber_flatten(BerElement *ber, struct berval **bvPtr);

/* ber_bvfree releases bv and its bv_val. A NULL bv is ignored. */
LDAP_API void ber_bvfree(struct berval *bv);

/* ber_bvecfree releases a NULL-terminated array of bervals, each with
 * ber_bvfree, and then the array. */
LDAP_API void ber_bvecfree(struct berval **bv);

/* ber_bvdup returns a new copy of bv (its bytes followed by a NUL), or NULL
 * when bv is NULL or memory runs out. The caller releases it with ber_bvfree. */
LDAP_API struct berval *ber_bvdup(const struct berval *bv);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LBER_H */
