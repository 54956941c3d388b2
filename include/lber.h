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

/* Tags and lengths are unsigned 32-bit quantities. A tag holds the element's
 * identifier octets read as a big-endian number: 0x04 for OCTET STRING, 0xa0
 * for [0] constructed, 0x9f21 for [33] primitive (tag numbers from 31 on take
 * more octets; up to four octets in all, so tag numbers below 2^21). */
typedef unsigned int ber_tag_t;
typedef unsigned int ber_len_t;
typedef int ber_int_t;

/* A socket descriptor, as the transport holds it. */
typedef int ber_socket_t;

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
typedef struct berval BerValue;
/* An array of bervals (not of pointers to them), ended by one whose bv_val
 * is NULL. */
typedef struct berval *BerVarray;

/* The encoder's record of open SEQUENCEs and SETs; private to the codec. */
struct seqorset;

/* An element being read needs only ber_buf, ber_ptr and ber_end, with ber_sos
 * NULL: the position is ber_ptr alone, so a copy by value reads from the same
 * place without moving the original. Code that fills an element by hand for
 * reading zeroes it first (calloc) and sets those three fields. */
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

/* ber_init_take is ber_init without the copy: it returns a new element for
 * reading the len bytes of buf, a block of the C allocator that belongs to
 * the element from then on, whatever the outcome. Returns NULL when buf is
 * NULL or memory runs out (buf has then been freed). The caller releases the
 * element with ber_free(ber, 1). */
LDAP_API BerElement *ber_init_take(char *buf, ber_len_t len);

/* ber_free releases ber (with its builder state) and, when freebuf is
 * nonzero, its buffer. A NULL ber is ignored. */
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
 * Constructed elements may be opened in one call and closed in a later one,
 * up to LBER_MAX_DEPTH deep; lengths are written in the shortest definite
 * form when an element is closed. The call fails on an unknown format
 * character, a NULL pointer argument (string, berval, array or entry), a tag
 * that is no canonical identifier, a close that does not match the innermost
 * open element, a t followed by a close, when memory runs out, and for an
 * element that is not being built (from ber_init). A t tags the next element
 * written, also one written by a later call. */
LDAP_API int ber_printf(BerElement *ber, const char *fmt, ...);

/* ber_printf_w is ber_printf for writing the data of a berval: the same
 * formats and results, "o" taking the bv_val and bv_len of the value. The two
 * behave alike (no string translation is done by either). */
LDAP_API int ber_printf_w(BerElement *ber, const char *fmt, ...);

/* ber_scanf reads elements of ber as the format says and returns the tag of
 * the last element read (0 for an empty format), or LBER_ERROR
 * ((ber_tag_t)-1) on failure. Primitive reads accept the element whatever its
 * tag. Inside a { an element must end within the entered element, which
 * itself must lie in the buffer; lengths are definite (the indefinite form is
 * refused). A target is written only when its element was read completely.
 * On failure the position of ber is unspecified but always inside its
 * buffer; strings that the call had already stored stay with the caller, who
 * frees them. An element being built (from ber_alloc_t) cannot be read:
 * ber_scanf, ber_peek_tag, ber_skip_tag, ber_first_element and
 * ber_next_element return LBER_ERROR for it.
 *   {  enter a constructed element whatever its tag   }  leave it (skipping what remains);
 *      up to LBER_MAX_DEPTH deep within one call         fails when nothing is entered
 *   [  same as {                                       ]  same as }
 *   i  ber_int_t *: INTEGER (or ENUMERATED) of 1 to 4 bytes; a longer one is
 *      refused (ber_int_t is 32 bits: a long must not be passed)
 *   e  ber_int_t *: same as i
 *   b  int *: BOOLEAN, 1 for any nonzero content byte, else 0
 *   n  no target: a NULL element (empty contents)
 *   a  char **: the contents as a new NUL-terminated string (free); contents
 *      holding a NUL byte are accepted, the string then ends early
 *   o  struct berval *: the contents in a new block with a NUL after it (free bv_val)
 *   O  struct berval **: a new berval holding the contents (ber_bvfree)
 *   t  ber_tag_t *: the tag of the next element, not consumed
 *   x  no target: skip one element
 *   A  char **: as a, NULL for an empty string; contents with a NUL refused
 *   s  char *, ber_len_t *: the contents and a NUL into the buffer of *len
 *      bytes (refused when they do not fit); *len becomes their length
 *   m  struct berval *: the contents in place in ber's buffer (not freed)
 *   B  char **, ber_len_t *: a BIT STRING's bits in a new block (free) and
 *      their number
 *   v  char ***: enters the next element; its elements as new strings in a
 *      new NULL-terminated array (free each and the array), NULL when empty
 *   V  struct berval ***: the same as new bervals (ber_bvecfree)
 *   W  struct berval **: the same as an array of bervals ended by a NULL
 *      bv_val (free each bv_val and the array)
 *   M  void **, ber_len_t *, ber_len_t off: the same as a new array of
 *      records of *len bytes with a berval at off pointing into ber's
 *      buffer, ended by a zeroed record; *len becomes the count
 *   l  ber_len_t *: the content length of the next element, not consumed
 *   T  ber_tag_t *: consumes the next element's tag and length, stores the tag
 * "{v}" and "[v]" (V, W, M too) are the letter alone, which reads its own
 * element; an empty list gives the tag 0. */
LDAP_API ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...);

/* ber_peek_tag returns the tag of the next element and stores its content
 * length in *len, without consuming anything; LBER_DEFAULT when no complete
 * element (header and contents inside the buffer) follows. */
LDAP_API ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len);

/* ber_skip_tag consumes the tag and length of the next element, stores the
 * content length in *len and returns the tag, or LBER_DEFAULT when no
 * element whose contents lie inside the buffer follows. */
LDAP_API ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len);

/* ber_first_element enters the constructed element that follows, stores the
 * end of its contents in *last and returns the tag of its first inner element
 * (its length in *len), or LBER_DEFAULT when it is empty or malformed or its
 * first element does not end before *last. The inner element is not consumed.
 * When nothing can be entered, *last is the unchanged position. */
LDAP_API ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last);

/* ber_next_element returns the tag of the next element before last (its
 * length in *len), without consuming it, or LBER_DEFAULT once last is
 * reached or when the next element does not end before last. */
LDAP_API ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last);

/* ber_flatten stores in *bvPtr a new berval holding the bytes built so far in
 * ber (followed by a NUL that bv_len does not count). Returns 0, or -1 with
 * *bvPtr NULL when ber is NULL or not being built, has an open element or
 * failed, or memory runs out. An open element is no failure of ber: it may
 * be closed and flattened later. The caller releases *bvPtr with ber_bvfree. */
LDAP_API int ber_flatten(BerElement *ber, struct berval **bvPtr);

/* ber_bvfree releases bv and its bv_val. A NULL bv is ignored. */
LDAP_API void ber_bvfree(struct berval *bv);

/* ber_bvecfree releases a NULL-terminated array of bervals, each with
 * ber_bvfree, and then the array. */
LDAP_API void ber_bvecfree(struct berval **bv);

/* ber_bvdup returns a new copy of bv (its bytes followed by a NUL; a NULL
 * bv_val gives an empty berval with a NULL bv_val), or NULL when bv is NULL or
 * memory runs out. The caller releases it with ber_bvfree. */
LDAP_API struct berval *ber_bvdup(const struct berval *bv);

/* ber_memfree releases p, a block that the codec or the client library
 * handed out (a string of ber_scanf's 'a', a bv_val); NULL is ignored. */
LDAP_API void ber_memfree(void *p);

/* ber_memvfree releases v, a NULL-terminated array of such blocks, with every
 * block in it. A NULL v is ignored. */
LDAP_API void ber_memvfree(void **v);

/* ber_bvarray_free releases a, a BerVarray: the bv_val of every berval
 * before the one whose bv_val is NULL, then the array. A NULL a is ignored. */
LDAP_API void ber_bvarray_free(BerVarray a);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LBER_H */
