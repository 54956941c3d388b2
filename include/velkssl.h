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
    VELK_PEER_HOST_NAME = 250,

    /* Trust and client identity from PEM files, of an environment, set
     * before velk_environment_init. They may be used with a key database or
     * without one. An environment with no key database, no VELK_CA_FILE and
     * no VELK_CA_DIR trusts the system's default trust store (OpenSSL's
     * default paths, which SSL_CERT_FILE and SSL_CERT_DIR change); see
     * VELK_SYSTEM_TRUST. Files are read by velk_environment_init, once. */
    VELK_CA_FILE = 260,   /* PEM file of one or more trust anchors */
    VELK_CA_DIR = 261,    /* directory of PEM certificates and CRLs under their
                           * subject-hash names (openssl rehash) */
    VELK_CERT_FILE = 262, /* PEM client certificate, then its chain */
    VELK_KEY_FILE = 263,  /* PEM private key of VELK_CERT_FILE, maybe encrypted */
    VELK_KEY_PW = 264,    /* password of an encrypted VELK_KEY_FILE; wiped on close */
    VELK_CRL_FILE = 265,  /* PEM file of one or more CRLs (see VELK_CRL_CHECK) */
    /* OpenSSL cipher list for TLS 1.2 and TLS 1.3 suite names, in one string
     * separated by colons: the names that begin with "TLS_" become the TLS
     * 1.3 suites, the rest the TLS 1.2 cipher list (a part left empty keeps
     * OpenSSL's default). It replaces VELK_V3_CIPHER_SPECS where both are
     * set: the environment's secure sockets then accept specs and change
     * nothing. */
    VELK_CIPHER_SUITE = 266,
    VELK_ECNAME = 267,    /* key exchange groups, e.g. "X25519:P-256" */

    /* Read only, of a secure socket after its handshake (VELK_PEER_CERT also
     * after a failed one: empty when no certificate arrived). */
    VELK_PEER_CERT = 270,        /* the server's certificate, DER */
    VELK_PROTOCOL_NAME = 271,    /* "TLSv1.2", "TLSv1.3" */
    VELK_CIPHER_NAME = 272,      /* the suite's OpenSSL name */
    /* Channel binding data: tls-server-end-point (RFC 5929), tls-exporter
     * (RFC 9266, TLS 1.3 only) and tls-unique (RFC 5929, TLS 1.2 only). A
     * kind that does not apply to the connection is VELK_ATTRIBUTE_INVALID_ID. */
    VELK_CB_TLS_SERVER_END_POINT = 273,
    VELK_CB_TLS_EXPORTER = 274,
    VELK_CB_TLS_UNIQUE = 275,
    /* What the check of the server's certificate found in the last
     * handshake, in words ("certificate has expired", "certificate
     * revoked", ...), also when VELK_REQUIRE_CERT_ALLOW went on past it;
     * empty when it found nothing. Readable after a failed handshake. */
    VELK_VERIFY_ERROR_TEXT = 276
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
    /* Of an environment, before velk_environment_init: the lowest and highest
     * protocol version offered, as 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3); 0
     * (the default) for no bound of the toolkit's own. Versions below TLS 1.2
     * are never offered: a lower minimum means TLS 1.2. */
    VELK_PROTOCOL_MIN = 310,
    VELK_PROTOCOL_MAX = 311,
    /* Read only: bytes that the toolkit has received and decrypted on a secure
     * socket but not yet handed out by velk_secure_soc_read. */
    VELK_BYTES_PENDING = 350,
    /* Read only, after a successful handshake: 1 when it resumed a session
     * of the environment, 0 for a full handshake. */
    VELK_SESSION_RESUMED = 351,
    /* Read only, after a handshake: the protocol version (0x0303, 0x0304). */
    VELK_PROTOCOL_VERSION = 352,
    /* Read only, after a handshake, also a failed one: OpenSSL's
     * verification result of the server's certificate (X509_V_OK is 0). */
    VELK_VERIFY_RESULT = 353
} VELK_NUM_ID;

/* Enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2 = 403,
    /* Of an environment, before velk_environment_init. */
    /* How the server's certificate is checked: VELK_REQUIRE_CERT_*
     * (DEMAND by default). NEVER asks for no check at all (no chain, no host
     * name, no OCSP response); ALLOW checks but goes on when the check
     * fails (VELK_VERIFY_RESULT tells what failed); TRY and DEMAND
     * fail the handshake when the certificate is bad or names another host
     * (a client always gets a certificate, so the two agree). */
    VELK_REQUIRE_CERT = 410,
    /* Revocation checks against VELK_CRL_FILE and the CRLs of VELK_CA_DIR:
     * VELK_CRL_NONE (default), VELK_CRL_PEER (the server's certificate) or
     * VELK_CRL_ALL (every certificate of the chain). A certificate without
     * a CRL of its issuer fails the check. */
    VELK_CRL_CHECK = 411,
    /* The system's default trust store: VELK_SYSTEM_TRUST_AUTO (default:
     * only when no key database, CA file or CA directory is set), _ON (also
     * beside them) or _OFF (never). */
    VELK_SYSTEM_TRUST = 412,
    /* OCSP stapling: VELK_OCSP_STAPLING_CHECK (default: asks the server to
     * staple, fails on a stapled response that says "revoked" or does not
     * verify, goes on without one), _REQUIRE (fails without a good stapled
     * response) or _OFF (does not ask). The toolkit never fetches anything
     * from the network itself. */
    VELK_OCSP_STAPLING = 413,
    /* Whether the server's certificate must carry a subjectAltName of the
     * kind of the host reached (IP for an address, DNS for a host name,
     * either without VELK_PEER_HOST_NAME): VELK_REQUIRE_CERT_* (NEVER by
     * default; ALLOW is NEVER, TRY and DEMAND refuse a certificate without
     * one as VELK_ERROR_BAD_PEER, unless VELK_REQUIRE_CERT is ALLOW or
     * NEVER). */
    VELK_REQUIRE_SAN = 414
} VELK_ENUM_ID;

/* Values of enumerated attributes. */
typedef enum {
    VELK_PROTOCOL_SSLV2_OFF = 511,
    VELK_REQUIRE_CERT_NEVER = 520,
    VELK_REQUIRE_CERT_ALLOW = 521,
    VELK_REQUIRE_CERT_TRY = 522,
    VELK_REQUIRE_CERT_DEMAND = 523,
    VELK_CRL_NONE = 530,
    VELK_CRL_PEER = 531,
    VELK_CRL_ALL = 532,
    VELK_SYSTEM_TRUST_AUTO = 540,
    VELK_SYSTEM_TRUST_ON = 541,
    VELK_SYSTEM_TRUST_OFF = 542,
    VELK_OCSP_STAPLING_OFF = 550,
    VELK_OCSP_STAPLING_CHECK = 551,
    VELK_OCSP_STAPLING_REQUIRE = 552
} VELK_ENUM_VALUE;

/* Callbacks of velk_attribute_set_callback. */
/* Of an environment, before velk_environment_init: asks for the password of
 * an encrypted VELK_KEY_FILE when VELK_KEY_PW is not set (OpenSSL may ask
 * more than once for one key). The callback argument points at a
 * velk_password_callback, which the toolkit copies; NULL removes it. */
#define VELK_CB_KEY_PASSWORD 600
/* Writes at most size bytes of the password into buffer and returns their
 * number, or -1 to give up. The toolkit wipes the buffer after use. */
typedef int (*velk_password_fn)(char *buffer, int size, void *arg);
typedef struct {
    velk_password_fn fn;
    void *arg;
} velk_password_callback;

/* Toolkit result codes that the library itself records on a handle. */
#define VELK_ERROR_BAD_KEYFILE_LABEL 407
#define VELK_ERROR_BAD_V3_CIPHER 422
/* A handshake, read or write ran out of the time set as VELK_IO_TIMEOUT. */
#define VELK_ERROR_TIMED_OUT 430
/* Failures of the PEM files and revocation checks (see velkcodes.h for all). */
#define VELK_ERROR_CERT_VALIDATION 8
#define VELK_ERROR_BAD_DATE 401
#define VELK_ERROR_BAD_PEER 415
#define VELK_ERROR_SELF_SIGNED 417
#define VELK_ERROR_CERT_REVOKED 440     /* by a CRL or a stapled OCSP response */
#define VELK_ERROR_OCSP 441             /* a stapled response that does not verify, or none when required */
#define VELK_ERROR_PEM_FILE 442         /* a CA, certificate, key or CRL file missing or not PEM */
#define VELK_ERROR_BAD_KEY_PASSWORD 443 /* the password does not open the key */
#define VELK_ERROR_KEY_MISMATCH 444     /* the key is not that of the certificate */
#define VELK_ERROR_CRL_MISSING 445      /* a CRL check without a CRL of the issuer */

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
