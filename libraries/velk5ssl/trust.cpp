// trust.cpp: trust stores and client identities from PEM files, and the
// check of stapled OCSP responses (trust.h).
#include "trust.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstring>

#include "errqueue.h"
#include "velkcodes.h"

namespace velk {

namespace {

bool given(const char *text) noexcept { return text != nullptr && text[0] != '\0'; }

// The code of a PEM file that failed to load: memory, or the file itself.
int pem_failure() noexcept { return failure_code(VELK_ERROR_PEM_FILE); }

// Copies certificates only: X509_OBJECT_get0_X509 gives nullptr for an entry of another kind, such
// as a CRL, and the loop passes over it. X509_STORE_add_cert takes a reference of its own, so both
// stores can be freed independently.
bool add_anchors(X509_STORE *store, X509_STORE *anchors) noexcept {
    // A key database's store is never changed once read.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(anchors);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr && X509_STORE_add_cert(store, cert) != 1) return false;
    }
    return true;
}

// Adds the sources one after another and stops at the first that fails, which leaves the store
// partly filled; build_trust_store then frees it, so callers never see such a store.
int load_sources(X509_STORE *store, const TrustSources &s) noexcept {
    if (s.anchors != nullptr && !add_anchors(store, s.anchors)) return failure_code(VELK_INTERNAL_ERROR);
    if (given(s.ca_file) && X509_STORE_load_file(store, s.ca_file) != 1) return pem_failure();
    if (given(s.ca_dir)) {
        struct stat st;
        // X509_STORE_load_path only records the directory for later lookups and does not notice a
        // wrong path, so the path is checked here, where it can still be reported.
        if (stat(s.ca_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return VELK_ERROR_PEM_FILE;
        if (X509_STORE_load_path(store, s.ca_dir) != 1) return pem_failure();
    }
    // SSL_CERT_FILE and SSL_CERT_DIR, or OpenSSL's own paths; missing ones
    // add nothing.
    if (s.system && X509_STORE_set_default_paths(store) != 1) return failure_code(VELK_INTERNAL_ERROR);
    if (given(s.crl_file)) {
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (lookup == nullptr) return failure_code(VELK_INSUFFICIENT_STORAGE);
        // The result is the number of CRLs loaded, so a file that yields 0 is a failure too. The
        // lookup belongs to the store and is not freed here.
        if (X509_load_crl_file(lookup, s.crl_file, X509_FILETYPE_PEM) <= 0) return pem_failure();
    }
    // OpenSSL heeds X509_V_FLAG_CRL_CHECK_ALL only together with X509_V_FLAG_CRL_CHECK, hence both
    // for VELK_CRL_ALL. With neither value the flags stay 0, and loading a CRL file does not by
    // itself turn revocation checks on.
    unsigned long flags = 0;
    if (s.crl_check == VELK_CRL_PEER) flags = X509_V_FLAG_CRL_CHECK;
    if (s.crl_check == VELK_CRL_ALL) flags = X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    if (flags != 0 && X509_STORE_set_flags(store, flags) != 1) return failure_code(VELK_INSUFFICIENT_STORAGE);
    return 0;
}

// ---- Key passwords ------------------------------------------------------------

struct PasswordSource {
    // Both pointers are borrowed and must outlive the key's decoding. The flag asked carries back
    // to read_pem_identity whether OpenSSL wanted a password at all.
    const Secret *password;
    const velk_password_callback *callback;
    bool asked = false;
};

// OpenSSL's password callback: the environment's password, or the
// application's answer, which it writes into a buffer of ours that is wiped
// here; OpenSSL wipes its own.
int give_password(char *buffer, int size, int, void *data) {
    PasswordSource *source = static_cast<PasswordSource *>(data);
    // Set before anything can be refused, so that an encrypted key with no password to offer is
    // also reported as a password failure.
    source->asked = true;
    if (size <= 0) return -1;
    if (!source->password->empty()) {
        int n = source->password->length();
        // A password that does not fit is refused, not cut short: with size 1024, 1024 bytes pass
        // and 1025 give -1. No NUL is added, since the returned length marks the end.
        if (n > size) return -1;
        std::memcpy(buffer, source->password->text(), static_cast<size_t>(n));
        return n;
    }
    if (source->callback == nullptr || source->callback->fn == nullptr) return -1;
    char own[PEM_BUFSIZE];
    int room = size < static_cast<int>(sizeof own) ? size : static_cast<int>(sizeof own);
    int n = source->callback->fn(own, room, source->callback->arg);
    // An answer outside 0 to room is not copied, as a larger n would read past the end of own. The
    // wipe below runs whatever the answer was.
    if (n >= 0 && n <= room) std::memcpy(buffer, own, static_cast<size_t>(n));
    OPENSSL_cleanse(own, sizeof own);
    return n >= 0 && n <= room ? n : -1;
}

}  // namespace

int build_trust_store(const TrustSources &sources, X509_STORE **out) noexcept {
    *out = nullptr;
    watch_memory();
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) return failure_code(VELK_INSUFFICIENT_STORAGE);
    int rc = load_sources(store, sources);
    // A memory shortage noted during loading overrides a success, so the caller gets no store that
    // may lack entries.
    if (rc == 0 && memory_ran_out()) rc = VELK_INSUFFICIENT_STORAGE;
    ERR_clear_error();
    if (rc != 0) {
        X509_STORE_free(store);
        return rc;
    }
    *out = store;
    return 0;
}

int read_pem_identity(const char *cert_file, const char *key_file, const Secret &password,
                      const velk_password_callback *callback, PemIdentity *out) noexcept {
    if (!given(cert_file)) return VELK_ERROR_PEM_FILE;
    watch_memory();
    BIO *in = BIO_new_file(cert_file, "r");
    if (in == nullptr) return pem_failure();
    out->cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    out->chain = out->cert != nullptr ? sk_X509_new_null() : nullptr;
    bool ok = out->chain != nullptr;
    // A file of three certificates puts the first in cert and the next two in chain; the fourth
    // read returns nullptr and ends the loop with ok still true.
    while (ok) {
        X509 *next = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (next == nullptr) break;
        // The chain owns a certificate only once the push succeeds; until then it must be freed
        // here.
        if (sk_X509_push(out->chain, next) <= 0) {
            X509_free(next);
            ok = false;
        }
    }
    BIO_free(in);
    if (!ok) return pem_failure();
    // The end of the file ends the chain.
    ERR_clear_error();
    if (memory_ran_out()) return VELK_INSUFFICIENT_STORAGE;

    in = BIO_new_file(given(key_file) ? key_file : cert_file, "r");
    if (in == nullptr) return pem_failure();
    PasswordSource source{&password, callback};
    out->key = PEM_read_bio_PrivateKey(in, nullptr, give_password, &source);
    BIO_free(in);
    // The same null result has two meanings: if give_password was called the key was found but not
    // opened, otherwise no usable key was read.
    if (out->key == nullptr) return failure_code(source.asked ? VELK_ERROR_BAD_KEY_PASSWORD : VELK_ERROR_PEM_FILE);
    if (X509_check_private_key(out->cert, out->key) != 1) return failure_code(VELK_ERROR_KEY_MISMATCH);
    ERR_clear_error();
    return memory_ran_out() ? VELK_INSUFFICIENT_STORAGE : 0;
}

// The free functions accept nullptr, so an identity that was only partly read can be passed.
// Resetting the fields makes a second call harmless.
void free_pem_identity(PemIdentity *identity) noexcept {
    X509_free(identity->cert);
    EVP_PKEY_free(identity->key);
    sk_X509_pop_free(identity->chain, X509_free);
    *identity = PemIdentity{};
}

int check_stapled_response(SSL *ssl, bool required, long *verify_error) noexcept {
    *verify_error = X509_V_OK;
    const unsigned char *der = nullptr;
    long n = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
    if (n <= 0 || der == nullptr) {
        if (!required) return 0;
        *verify_error = X509_V_ERR_OCSP_VERIFY_NEEDED;
        return VELK_ERROR_OCSP;
    }
    // The result starts as a failure, and only a status found in a verified, current response
    // replaces it; each step that fails below just falls through to the cleanup.
    int rc = VELK_ERROR_OCSP;
    *verify_error = X509_V_ERR_OCSP_VERIFY_FAILED;
    OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &der, n);
    OCSP_BASICRESP *basic = response != nullptr && OCSP_response_status(response) == OCSP_RESPONSE_STATUS_SUCCESSFUL
                                ? OCSP_response_get1_basic(response)
                                : nullptr;
    STACK_OF(X509) *verified = SSL_get0_verified_chain(ssl);
    X509 *leaf = sk_X509_num(verified) >= 1 ? sk_X509_value(verified, 0) : nullptr;
    // The verified chain runs from the server's certificate upwards, so its issuer is entry 1. A
    // chain of one certificate, or none, has no issuer and the response is rejected.
    X509 *issuer = sk_X509_num(verified) >= 2 ? sk_X509_value(verified, 1) : nullptr;
    X509_STORE *store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    if (basic != nullptr && leaf != nullptr && issuer != nullptr &&
        OCSP_basic_verify(basic, SSL_get_peer_cert_chain(ssl), store, 0) == 1) {
        OCSP_CERTID *id = OCSP_cert_to_id(nullptr, leaf, issuer);
        int status = -1, reason = 0;
        ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next_update = nullptr;
        // The three times point into basic, which must therefore be freed after this check. The
        // arguments 300 and -1 allow 300 seconds of skew and set no maximum age.
        if (id != nullptr &&
            OCSP_resp_find_status(basic, id, &status, &reason, &revoked, &this_update, &next_update) == 1 &&
            OCSP_check_validity(this_update, next_update, 300, -1) == 1) {
            if (status == V_OCSP_CERTSTATUS_GOOD) {
                rc = 0;
                *verify_error = X509_V_OK;
            } else if (status == V_OCSP_CERTSTATUS_REVOKED) {
                rc = VELK_ERROR_CERT_REVOKED;
                *verify_error = X509_V_ERR_CERT_REVOKED;
            } else {
                rc = required ? VELK_ERROR_OCSP : 0;
                *verify_error = required ? X509_V_ERR_OCSP_CERT_UNKNOWN : X509_V_OK;
            }
        }
        OCSP_CERTID_free(id);
    }
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(response);
    ERR_clear_error();
    return rc;
}

}  // namespace velk
