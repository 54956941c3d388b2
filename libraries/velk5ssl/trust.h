// trust.h: what an environment trusts and who it is, from PEM files, and the
// check of a server's stapled OCSP response.
//
// An environment's trust store is built once, by its initialisation, and is
// the one X509_STORE of its TLS context: the trust anchors of its key
// database, of a PEM CA file and of a hashed CA directory, the system's
// default trust store when asked for, and the CRLs of a PEM CRL file. A
// hashed directory is searched by subject-hash name when a verification
// needs an issuer or a CRL, and what it yields stays in the store (OpenSSL's
// hash directory lookup); files are read once, by the build.
//
// A client identity from PEM is a certificate file (the certificate, then
// its chain) and a key file, whose key may be encrypted: its password comes
// from the environment or from the application's callback, passes through a
// buffer of this module that is wiped after use, and reaches nothing but
// OpenSSL's key decoding.
#ifndef QORLDAP_VELK5SSL_TRUST_H
#define QORLDAP_VELK5SSL_TRUST_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "keyring.h"
#include "velkssl.h"

namespace velk {

struct TrustSources {
    X509_STORE *anchors = nullptr;  // a key database's, or nullptr
    const char *ca_file = nullptr;  // nullptr or empty: none
    const char *ca_dir = nullptr;
    const char *crl_file = nullptr;
    bool system = false;            // the system's default trust store too
    VELK_ENUM_VALUE crl_check = VELK_CRL_NONE;
};

// build_trust_store makes a new store of sources in *out (the caller's
// reference). Returns 0; VELK_ERROR_PEM_FILE for a CA file or CRL file that
// cannot be read or holds no certificate or CRL in PEM, or a CA directory
// that is no directory; VELK_INSUFFICIENT_STORAGE when memory runs out.
int build_trust_store(const TrustSources &sources, X509_STORE **out) noexcept;

struct PemIdentity {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;  // what follows the certificate; may be empty
};

// read_pem_identity reads the certificate and chain of cert_file and the key
// of key_file (of cert_file when key_file is nullptr or empty) into *out,
// which the caller frees with free_pem_identity (also after a failure). An
// encrypted key is opened with password, or when it is empty with what
// callback (may be nullptr) gives. Returns 0; VELK_ERROR_PEM_FILE for a file
// missing, unreadable or without a PEM certificate or key;
// VELK_ERROR_BAD_KEY_PASSWORD for an encrypted key that the password (or
// none) does not open; VELK_ERROR_KEY_MISMATCH for a key that is not that
// of the certificate; VELK_INSUFFICIENT_STORAGE when memory runs out.
int read_pem_identity(const char *cert_file, const char *key_file, const Secret &password,
                      const velk_password_callback *callback, PemIdentity *out) noexcept;
void free_pem_identity(PemIdentity *identity) noexcept;

// check_stapled_response looks at the OCSP response that the server of ssl
// stapled, after its certificate was verified: the response must be a
// successful basic response signed by the issuer of the server's certificate
// (or by a responder that the issuer delegated to) as the trust store of
// ssl's context verifies it, hold the status of the server's certificate and
// be current (five minutes of clock skew allowed). Returns 0 for a good
// status, and for no response or an "unknown" status unless required;
// VELK_ERROR_CERT_REVOKED for a revoked certificate; VELK_ERROR_OCSP for a
// response that fails any of the above, or none (or "unknown") when
// required. *verify_error is the X509_V_ERR code of what was found
// (X509_V_OK for nothing). Nothing is fetched from the network.
int check_stapled_response(SSL *ssl, bool required, long *verify_error) noexcept;

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_TRUST_H
