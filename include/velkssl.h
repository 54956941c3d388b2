/* velkssl.h: the interface of the SSL toolkit that the library loads at run
 * time. The library never links the toolkit; it resolves the entry points by
 * name and calls them through pointers. Every entry point returns 0 for
 * success or a nonzero toolkit result code. */
#ifndef QORLDAP_VELKSSL_H
#define QORLDAP_VELKSSL_H

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle of the toolkit: an environment or a secure socket. */
typedef void *velk_handle;

/* Buffer attributes. */
typedef enum {
    VELK_KEYRING_FILE = 201,
    VELK_KEYRING_PW = 202,
    VELK_KEYRING_LABEL = 203,
    VELK_KEYRING_STASH_FILE = 204,
    VELK_V3_CIPHER_SPECS = 206,
    VELK_CONNECT_CIPHER_SPEC = 207
} VELK_BUF_ID;

/* Numeric attributes. */
typedef enum {
    VELK_FD = 300,
    VELK_V3_SESSION_TIMEOUT = 302
} VELK_NUM_ID;

/* Enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2 = 403
} VELK_ENUM_ID;

/* Values of enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2_OFF = 511
} VELK_ENUM_VALUE;

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_VELKSSL_H */
