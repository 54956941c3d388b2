/* velkcodes.h: the result codes of the SSL toolkit libvelk5ssl.so.
 *
 * Every entry point of the toolkit returns 0 or one of these codes; the
 * client library names them with getVelkError. The list below holds the codes
 * this toolkit returns, with what each one means here. */
#ifndef QORLDAP_VELK5SSL_VELKCODES_H
#define QORLDAP_VELK5SSL_VELKCODES_H

/* A NULL handle, a handle of the other kind, or a NULL handle cell. */
#define VELK_INVALID_HANDLE 1
/* An entry point that this toolkit does not support. */
#define VELK_API_NOT_AVAILABLE 2
/* OpenSSL failed in a way no other code describes. */
#define VELK_INTERNAL_ERROR 3
/* Memory ran out, in the toolkit or anywhere in OpenSSL during the call;
 * also every call in a process whose OpenSSL initialisation ran out of
 * memory, which OpenSSL never runs again. */
#define VELK_INSUFFICIENT_STORAGE 4
/* A call out of order: an attribute changed after initialisation, a secure
 * socket opened in an environment not initialised, a handshake without
 * descriptor or a second one, I/O before the handshake. */
#define VELK_INVALID_STATE 5
/* The key database could not be read after it was opened. */
#define VELK_KEYFILE_IO_ERROR 102
/* The key database is not a PKCS#12 file this toolkit can read (also one
 * that needs OpenSSL's legacy provider where it is not installed). */
#define VELK_KEYFILE_INVALID_FORMAT 103
/* Two client certificates of the key database carry the same label. */
#define VELK_KEYFILE_DUPLICATE_LABEL 105
/* Neither a password nor a stash file holding one. */
#define VELK_NO_KEYFILE_PASSWORD 201
/* The key database is missing or cannot be opened. */
#define VELK_KEYRING_OPEN_ERROR 202
/* The server's certificate has expired or is not valid yet. */
#define VELK_ERROR_BAD_DATE 401
/* No cipher suite shared with the server, or none left to offer. */
#define VELK_ERROR_NO_CIPHERS 402
/* The server demanded a client certificate and none was sent. */
#define VELK_ERROR_NO_CERTIFICATE 403
/* The server refused the client certificate. */
#define VELK_ERROR_BAD_CERTIFICATE 404
/* The server refused the type of the client certificate. */
#define VELK_ERROR_UNSUPPORTED_CERTIFICATE_TYPE 405
/* The descriptor failed (not a socket, for one). */
#define VELK_ERROR_IO 406
/* A client certificate label that the key database does not hold. */
#define VELK_ERROR_BAD_KEYFILE_LABEL 407
/* The password does not open the key database. */
#define VELK_ERROR_BAD_KEYFILE_PASSWORD 408
/* The peer broke the TLS protocol. */
#define VELK_ERROR_BAD_MESSAGE 410
/* A record failed its integrity check. */
#define VELK_ERROR_BAD_MAC 411
/* The peer offers no protocol version this toolkit accepts (TLS 1.2 and later). */
#define VELK_ERROR_UNSUPPORTED 412
/* The server's certificate has a bad signature. */
#define VELK_ERROR_BAD_CERT_SIG 413
/* The server's certificate was refused for another reason than those above. */
#define VELK_ERROR_BAD_CERT 414
/* The server's certificate names another host or address than the one reached. */
#define VELK_ERROR_BAD_PEER 415
/* A stash file readable or writable by group or others, not owned by the
 * user of the process, or not readable. */
#define VELK_ERROR_PERMISSION_DENIED 416
/* The server's certificate is self-signed and not a trust anchor. */
#define VELK_ERROR_SELF_SIGNED 417
/* The peer closed or reset the connection. */
#define VELK_ERROR_SOCKET_CLOSED 420
/* A cipher spec string that names no suite this toolkit offers; a
 * VELK_CIPHER_SUITE or VELK_ECNAME that names no suite or group OpenSSL may
 * use (velk_environment_init). */
#define VELK_ERROR_BAD_V3_CIPHER 422
/* A handshake, read or write that waited for the peer longer than the
 * secure socket's VELK_IO_TIMEOUT. A read that ran out of time has read
 * nothing and the socket stays usable; after a handshake or write it can
 * only be closed. */
#define VELK_ERROR_TIMED_OUT 430
/* The server's certificate is revoked: by a CRL of VELK_CRL_FILE or of
 * VELK_CA_DIR, or by the OCSP response that the server stapled. */
#define VELK_ERROR_CERT_REVOKED 440
/* A stapled OCSP response that is no successful response, is not signed by
 * the certificate's issuer or a responder it delegated to, holds no status
 * of the server's certificate or is not current; or, under
 * VELK_OCSP_STAPLING_REQUIRE, no response or one that says "unknown". */
#define VELK_ERROR_OCSP 441
/* VELK_CA_FILE, VELK_CERT_FILE, VELK_KEY_FILE or VELK_CRL_FILE missing,
 * unreadable or without a PEM certificate, key or CRL; VELK_CA_DIR no
 * directory; a key file set without a certificate file. */
#define VELK_ERROR_PEM_FILE 442
/* An encrypted VELK_KEY_FILE that the password of VELK_KEY_PW, or of the
 * VELK_CB_KEY_PASSWORD callback, does not open, or one without either. */
#define VELK_ERROR_BAD_KEY_PASSWORD 443
/* The key of VELK_KEY_FILE is not that of the certificate of VELK_CERT_FILE. */
#define VELK_ERROR_KEY_MISMATCH 444
/* A CRL check (VELK_CRL_CHECK) found no CRL of a certificate's issuer. */
#define VELK_ERROR_CRL_MISSING 445
/* A buffer or count that is NULL or negative in a read or write. */
#define VELK_INVALID_BUFFER_SIZE 501
/* The peer does not speak TLS. */
#define VELK_ERROR_NOT_SSLV3 601
/* An attribute identifier that does not apply to the handle. */
#define VELK_ATTRIBUTE_INVALID_ID 701
/* A NULL buffer, a negative length, or text with a NUL inside its length. */
#define VELK_ATTRIBUTE_INVALID_LENGTH 702
/* An enumeration value other than those accepted. */
#define VELK_ATTRIBUTE_INVALID_ENUMERATION 703
/* A numeric value out of range (a negative descriptor or time limit, a
 * session timeout above a day, a session cache above 4096 sessions). */
#define VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE 705
/* The verification of the server's certificate failed (an unknown
 * authority, for one, whether the server sends that authority's root along
 * or not). */
#define VELK_ERROR_CERT_VALIDATION 8

#endif /* QORLDAP_VELK5SSL_VELKCODES_H */
