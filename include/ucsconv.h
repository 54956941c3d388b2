/* ucsconv.h: conversion between fixed-width big-endian code units and UTF-8.
 *
 * The code-unit side holds one character per unit of bytesPerCharacter bytes,
 * most significant byte first (UCS-2 is the two-byte case), with no byte order
 * mark and no terminator. The UTF-8 side uses sequences of 1 to 7 bytes, the
 * longer forms carrying values up to 32 bits. Results are never terminated;
 * they belong to the caller, who releases them with convert_free. The
 * converters keep no state and may run in any number of threads at once. */
#ifndef QORLDAP_UCSCONV_H
#define QORLDAP_UCSCONV_H

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* convert_alloc stores in *newBufferPtr a new heap block of length bytes, or
 * NULL when it cannot be allocated. Release the block with convert_free. */
LDAP_API void convert_alloc(unsigned char **newBufferPtr, unsigned int length);

/* convert_free releases a block made by convert_alloc or handed out by one of
 * the converters below; NULL is ignored. */
LDAP_API void convert_free(unsigned char *oldBufferPtr);

/* convert_UniCodetoUTF8 converts inBufferLength bytes of code units, each
 * bytesPerCharacter bytes wide and big-endian, to UTF-8. A unit wider than 4
 * bytes keeps only its last 4 bytes; surrogate values are written as any other
 * three-byte value.
 *
 * On LDAP_SUCCESS, *outBufferPtr receives a new buffer of *outBufferLength
 * bytes (possibly 0) that the caller releases with convert_free.
 * Returns LDAP_PARAM_ERROR for a bytesPerCharacter of 0 and
 * LDAP_ENCODING_ERROR when inBufferLength is not a multiple of it, with both
 * outputs untouched. Returns LDAP_NO_MEMORY when the input or its result is
 * too large for 32-bit sizes, with the outputs untouched (refused before
 * anything is allocated), and when the result buffer cannot be had, with
 * *outBufferPtr NULL and *outBufferLength 0. Nothing is left allocated after
 * a failure. */
LDAP_API int convert_UniCodetoUTF8(const unsigned char *inBufferPtr, unsigned int inBufferLength,
                                   unsigned int bytesPerCharacter, unsigned char **outBufferPtr,
                                   unsigned int *outBufferLength);

/* convert_UTF8toUniCode converts inBufferLength bytes of UTF-8 to big-endian
 * code units that all have the width of the longest sequence class met: 2 for
 * sequences of 1 to 3 bytes, 3 for 4-byte sequences, 4 for 5 to 7 bytes.
 * Overlong forms are accepted, and the top two bits of the bytes after a lead
 * byte are ignored.
 *
 * On LDAP_SUCCESS, *outBufferPtr receives a new buffer of *outBufferLength
 * bytes that the caller releases with convert_free, and *bytesPerCharacter
 * the width (0 for an empty input).
 * Returns LDAP_DECODING_ERROR for a byte 0x80 to 0xBF where a sequence should
 * start and for a sequence cut off by the end of the input (never reading past
 * that end), with *outBufferPtr untouched. Returns LDAP_NO_MEMORY when the
 * input is too large for 32-bit sizes, with the outputs untouched (refused
 * before anything is allocated), and when the result buffer cannot be had,
 * with *outBufferPtr NULL and *outBufferLength 0. After any other failure *outBufferLength and
 * *bytesPerCharacter carry no meaning; nothing is left allocated. */
LDAP_API int convert_UTF8toUniCode(const unsigned char *inBufferPtr, unsigned int inBufferLength,
                                   unsigned char **outBufferPtr, unsigned int *outBufferLength,
                                   unsigned int *bytesPerCharacter);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_UCSCONV_H */
