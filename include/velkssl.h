/* velkssl.h: the interface of the SSL toolkit that the library loads at run
 * time. The library never links the toolkit; it resolves the entry points by
 * name and calls them through pointers of the types below. Every entry point
 * returns 0 for success or a nonzero toolkit result code.
 *
 * A toolkit (or a stand-in for one) is a shared library that exports the
 * seventeen functions declared here, with these signatures. Text handed to
 * velk_attribute_set_buffer is copied by the toolkit; text handed out by
 * velk_attribute_get_buffer stays the toolkit's and is valid for as many
 * bytes as the length it reports. */
#ifndef QORLDAP_VELKSSL_H
#define QORLDAP_VELKSSL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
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
    VELK_CONNECT_CIPHER_SPEC = 207,
    /* Host name of the server a secure socket connects to, set before the
     * handshake: for server name indication and for host name verification. */
    VELK_PEER_HOST_NAME = 250
} VELK_BUF_ID;

/* Numeric attributes. */
typedef enum {
    VELK_FD = 300,
    /* Of an environment, set before velk_environment_init: the longest time,
     * in seconds (0 to 86400; 43200 by default), that a TLS session made by
     * one of its secure sockets is offered again, to the same server, by its
     * later secure sockets (TLS 1.2 session ids and tickets, TLS 1.3
     * tickets; a server may give a ticket a shorter life). 0 keeps no
     * sessions. Sessions never pass from one environment to another. */
    VELK_V3_SESSION_TIMEOUT = 302,
    /* Time limit of a secure socket's waits, in milliseconds: each later
     * velk_secure_soc_init, velk_secure_soc_read and velk_secure_soc_write
     * call waits for the peer at most this long in all, then fails with
     * VELK_ERROR_TIMED_OUT. 0 (the default) waits without limit; negative
     * values are refused. It may be changed at any time, also after the
     * handshake. A read that runs out of time has read nothing and leaves the
     * connection usable; a handshake or write that runs out of time leaves
     * the secure socket fit only to be closed. */
    VELK_IO_TIMEOUT = 303,
    /* Of an environment, set before velk_environment_init: how many sessions
     * it keeps at most (0 to 4096; 128 by default; 0 keeps none). When it
     * holds that many, a new session replaces the oldest. A session is
     * offered only to a secure socket that names the same server host,
     * connects its descriptor to the same address and port, and has the
     * same client certificate label and cipher specs as the one that made
     * it, and only when the server certificate it was made with names that
     * host; the sessions of a server whose handshake failed are dropped. */
    VELK_SESSION_CACHE_SIZE = 304,
    /* Read only: bytes that the toolkit has received and decrypted on a secure
     * socket but not yet handed out by velk_secure_soc_read. */
    VELK_BYTES_PENDING = 350,
    /* Read only, after a successful handshake: 1 when it resumed a session
     * of the environment, 0 for a full handshake. */
    VELK_SESSION_RESUMED = 351
} VELK_NUM_ID;

/* Enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2 = 403
} VELK_ENUM_ID;

/* Values of enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2_OFF = 511
} VELK_ENUM_VALUE;

/* Toolkit result codes that the library itself records on a handle. */
#define VELK_ERROR_BAD_KEYFILE_LABEL 407
#define VELK_ERROR_BAD_V3_CIPHER 422
/* A handshake, read or write ran out of the time set as VELK_IO_TIMEOUT. */
#define VELK_ERROR_TIMED_OUT 430

/* ---- Entry points ------------------------------------------------------------ */

/* velk_environment_open creates an environment and stores its handle in *env. */
VELK_API int velk_environment_open(velk_handle *env);
typedef int (*velk_environment_open_fn)(velk_handle *env);

/* velk_environment_close closes the environment *env (and clears the cell). */
VELK_API int velk_environment_close(velk_handle *env);
typedef int (*velk_environment_close_fn)(velk_handle *env);

/* velk_environment_init initialises env once its attributes are set. */
VELK_API int velk_environment_init(velk_handle env);
typedef int (*velk_environment_init_fn)(velk_handle env);

/* velk_secure_soc_open creates a secure socket in env and stores its handle
 * in *soc. */
VELK_API int velk_secure_soc_open(velk_handle env, velk_handle *soc);
typedef int (*velk_secure_soc_open_fn)(velk_handle env, velk_handle *soc);

/* velk_secure_soc_init runs the handshake on the descriptor set as VELK_FD. */
VELK_API int velk_secure_soc_init(velk_handle soc);
typedef int (*velk_secure_soc_init_fn)(velk_handle soc);

/* velk_secure_soc_close closes the secure socket *soc (and clears the cell). */
VELK_API int velk_secure_soc_close(velk_handle *soc);
typedef int (*velk_secure_soc_close_fn)(velk_handle *soc);

/* velk_secure_soc_read reads at most size bytes of plain text into buffer,
 * blocking until some arrive, and stores the number read in *moved (0 when
 * the peer has closed the connection). */
VELK_API int velk_secure_soc_read(velk_handle soc, char *buffer, int size, int *moved);
typedef int (*velk_secure_soc_read_fn)(velk_handle soc, char *buffer, int size, int *moved);

/* velk_secure_soc_write writes at most size bytes of buffer and stores the
 * number written in *moved. */
VELK_API int velk_secure_soc_write(velk_handle soc, const char *buffer, int size, int *moved);
typedef int (*velk_secure_soc_write_fn)(velk_handle soc, const char *buffer, int size, int *moved);

/* velk_attribute_set_buffer sets the buffer attribute id of handle to a copy
 * of buffer: length bytes, or the NUL-terminated string when length is 0. */
VELK_API int velk_attribute_set_buffer(velk_handle handle, VELK_BUF_ID id, const char *buffer, int length);
typedef int (*velk_attribute_set_buffer_fn)(velk_handle handle, VELK_BUF_ID id, const char *buffer, int length);

/* velk_attribute_get_buffer stores in *buffer a pointer to the toolkit's text
 * of the buffer attribute id and in *length its length. */
VELK_API int velk_attribute_get_buffer(velk_handle handle, VELK_BUF_ID id, char **buffer, int *length);
typedef int (*velk_attribute_get_buffer_fn)(velk_handle handle, VELK_BUF_ID id, char **buffer, int *length);

/* velk_attribute_set_numeric_value sets the numeric attribute id. */
VELK_API int velk_attribute_set_numeric_value(velk_handle handle, VELK_NUM_ID id, int value);
typedef int (*velk_attribute_set_numeric_value_fn)(velk_handle handle, VELK_NUM_ID id, int value);

/* velk_attribute_get_numeric_value stores the numeric attribute id in *value. */
VELK_API int velk_attribute_get_numeric_value(velk_handle handle, VELK_NUM_ID id, int *value);
typedef int (*velk_attribute_get_numeric_value_fn)(velk_handle handle, VELK_NUM_ID id, int *value);

/* velk_attribute_set_enum sets the enumerated attribute id to value. */
VELK_API int velk_attribute_set_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE value);
typedef int (*velk_attribute_set_enum_fn)(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE value);

/* velk_attribute_get_enum stores the enumerated attribute id in *value. */
VELK_API int velk_attribute_get_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE *value);
typedef int (*velk_attribute_get_enum_fn)(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE *value);

/* velk_attribute_set_callback installs callback as the callback id of handle. */
VELK_API int velk_attribute_set_callback(velk_handle handle, int id, void *callback);
typedef int (*velk_attribute_set_callback_fn)(velk_handle handle, int id, void *callback);

/* velk_attribute_get_cert_info stores in *info the certificate information id
 * of a secure socket (the toolkit's record, not to be freed). */
VELK_API int velk_attribute_get_cert_info(velk_handle soc, int id, void **info);
typedef int (*velk_attribute_get_cert_info_fn)(velk_handle soc, int id, void **info);

/* velk_get_cert_by_label stores in *cert the certificate of the key database
 * of env that carries label (the toolkit's record, not to be freed). */
VELK_API int velk_get_cert_by_label(velk_handle env, const char *label, void **cert);
typedef int (*velk_get_cert_by_label_fn)(velk_handle env, const char *label, void **cert);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_VELKSSL_H */
