/* ldap-iconv.h: the library's iconv layer, the converter behind code page
 * translation.
 *
 * A descriptor converts between the process's local code set (the one of the
 * current locale) and one named code set, in one direction. It is a small
 * number naming a converter kept by the layer: 0 means not open yet. The name
 * "UCS-2" (and "UCS2") stands for big-endian UCS-2, network order, whatever
 * the byte order of the machine.
 *
 * The layer's converters are shared by the whole process: callers serialise
 * every call on the layer, as the translation calls do with XlateMutex.
 *
 * A failed conversion returns LDAP_XLATE_OUTPUT_OVERFLOW when the output room
 * is used up, LDAP_XLATE_INPUT_TRUNCATED when the input ends inside a
 * character, LDAP_XLATE_BAD_INPUT_CHAR for an input sequence that is not valid
 * in its code set and LDAP_XLATE_NO_TARGET_CHAR for a valid character that has
 * no counterpart in the target; the pointers and lengths then show how far it
 * got: everything before the failing character is converted and written. */
#ifndef QORLDAP_LDAP_ICONV_H
#define QORLDAP_LDAP_ICONV_H

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A descriptor of the layer; 0 before it is first opened. */
typedef unsigned int ldap_iconv_t;

/* The descriptors of the four translations. */
LDAP_API extern ldap_iconv_t mode_LocalToUtf8;
LDAP_API extern ldap_iconv_t mode_Utf8ToLocal;
LDAP_API extern ldap_iconv_t mode_LocalToUnicode;
LDAP_API extern ldap_iconv_t mode_UnicodeToLocal;

/* The reset flags of the four translation calls: set one nonzero to make
 * the next translation reopen its descriptor. */
LDAP_API extern int flag_LocalToUtf8;
LDAP_API extern int flag_Utf8ToLocal;
LDAP_API extern int flag_LocalToUnicode;
LDAP_API extern int flag_UnicodeToLocal;

/* ldap_get_locale returns the name of the current locale of character
 * classification (for example "C.UTF-8"). The text belongs to the C library
 * and stays valid until the locale is changed; never NULL. */
LDAP_API const char *ldap_get_locale(void);

/* ldap_get_iconv_local_codepage returns the code set of the current locale as
 * iconv names it (for example "UTF-8" or "ISO-8859-1"), or NULL when the
 * locale names none. The text belongs to the C library and stays valid until
 * the locale is changed. */
LDAP_API const char *ldap_get_iconv_local_codepage(void);

/* ldap_init_iconv makes *descriptor convert between the local code set and
 * codeset: from local to codeset when direction is 1, from codeset to local
 * when it is 0. The converter is (re)opened when *descriptor is not open yet,
 * when the local code set, codeset or direction differ from those it was
 * opened with, or when reset is not NULL and *reset is nonzero; *reset is set
 * to 0 once it is open. Otherwise the open converter is kept.
 * Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL descriptor or codeset, a
 * direction other than 0 and 1, or a code set iconv does not know (or a
 * pair it cannot convert); LDAP_NO_MEMORY when memory or converter slots run
 * out; LDAP_LOCAL_ERROR when the locale names no code set or iconv fails
 * otherwise. After a failure *descriptor converts nothing until it is
 * opened again. */
LDAP_API int ldap_init_iconv(ldap_iconv_t *descriptor, const char *codeset, int direction, int *reset);

/* ldap_close_iconv closes the converter of *descriptor, if any, and sets
 * *descriptor to 0. A NULL descriptor is ignored. */
LDAP_API void ldap_close_iconv(ldap_iconv_t *descriptor);

/* iconv_safe converts *inlenp bytes at *inbufp with descriptor into the
 * *outlenp bytes of room at *outbufp, from the converter's initial state, and
 * ends the output in the initial state. It moves *inbufp and *outbufp past
 * what was consumed and written and lowers *inlenp and *outlenp by the same
 * counts. Returns LDAP_SUCCESS, one of the four translation failures above,
 * or LDAP_PARAM_ERROR for a NULL pointer or a descriptor that is not open. */
LDAP_API int iconv_safe(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp, char **outbufp,
                        unsigned long *outlenp);

/* translate_then_utf8_transform converts local text to UTF-8 by way of
 * UCS-2: iconv takes the text to big-endian UCS-2, convert_UniCodetoUTF8 the
 * UCS-2 to UTF-8. descriptor must have been opened from local (direction 1);
 * only its local code set is used. A local character outside the Basic
 * Multilingual Plane has no UCS-2 form and gives LDAP_XLATE_NO_TARGET_CHAR.
 * Pointers, lengths and results as iconv_safe, and LDAP_NO_MEMORY when memory
 * runs out. */
LDAP_API int translate_then_utf8_transform(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp,
                                           char **outbufp, unsigned long *outlenp);

/* utf8_transform_then_translate converts UTF-8 to local text by way of
 * UCS-2: convert_UTF8toUniCode takes the UTF-8 to big-endian UCS-2, iconv the
 * UCS-2 to local text. The UTF-8 is read as convert_UTF8toUniCode reads it
 * (overlong forms accepted); a byte that cannot start a sequence gives
 * LDAP_XLATE_BAD_INPUT_CHAR, a sequence of 4 bytes or more, which has no
 * UCS-2 form, LDAP_XLATE_NO_TARGET_CHAR. descriptor must have been opened to
 * local (direction 0); only its local code set is used. Pointers, lengths and
 * results as iconv_safe, and LDAP_NO_MEMORY when memory runs out. */
LDAP_API int utf8_transform_then_translate(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp,
                                           char **outbufp, unsigned long *outlenp);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_ICONV_H */
