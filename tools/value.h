/* value.h: values given and shown by the qorldap tool in base64, through
 * the library's own codec (common/syntax.cpp, compiled into the tool). */
#ifndef QORLDAP_TOOL_VALUE_H
#define QORLDAP_TOOL_VALUE_H

#include <stddef.h>

/* base64 of n bytes into out, which holds 4 * ((n + 2) / 3) + 1 bytes,
 * NUL-terminated. */
void base64_encode(const unsigned char *in, size_t n, char *out);
/* Decodes the base64 text into a new block (*out, NUL-terminated, released
 * with free) of *outlen bytes; returns 0, or -1 for text that is no base64
 * (as the LDIF reader refuses it, non-zero bits after the padding too) or
 * when memory runs out. */
int base64_decode(const char *text, unsigned char **out, size_t *outlen);

#endif
