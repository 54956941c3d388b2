// keyring.h: the key database of an SSL environment, read from a PKCS#12
// file, and the secret that opens it.
//
// A key database holds two kinds of certificates: those that come with their
// private key are client certificates, each known by its label (the friendly
// name of its bag); the others are the trust anchors against which the
// server's certificate is verified, with those of the environment's PEM
// files (trust.h). A client certificate
// is sent with its chain: its issuers among the file's certificates, found
// by name and signature from the certificate up, the self-signed root left
// out (the server has its own). A Keyring is shared by
// the environment that read it and by the secure sockets opened in it, so it
// is reference counted; it never changes once read.
#ifndef QORLDAP_VELK5SSL_KEYRING_H
#define QORLDAP_VELK5SSL_KEYRING_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>

namespace velk {

// A password held in memory of its own, wiped with OPENSSL_cleanse when it
// is replaced or released. Never copied.
class Secret {
public:
    Secret() = default;
    ~Secret() { clear(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    // Replaces the secret with a copy of the n bytes at text; false, with the
    // secret empty, when memory runs out.
    bool assign(const char *text, size_t n) noexcept;
    // Takes over a malloc'ed, NUL-terminated block of n bytes.
    void adopt(char *text, size_t n) noexcept;
    void clear() noexcept;

    bool empty() const noexcept { return text_ == nullptr; }
    const char *text() const noexcept { return text_; }
    int length() const noexcept { return static_cast<int>(length_); }

private:
    char *text_ = nullptr;
    size_t length_ = 0;
};

// One client certificate with its private key and the chain sent with it.
struct Identity {
    char *label;
    X509 *cert;
    EVP_PKEY *key;
    STACK_OF(X509) *chain;  // its issuers, nearest first; may be empty
};

struct Keyring {
    std::atomic<int> references{1};
    Identity *identities = nullptr;
    size_t count = 0;
    X509_STORE *anchors = nullptr;  // the certificates without key
};

// read_stash_file stores in secret the password that the stash file at path
// holds (one trailing line end dropped). Returns 0; VELK_NO_KEYFILE_PASSWORD
// when the file does not exist or is empty; VELK_ERROR_PERMISSION_DENIED
// when it cannot be read by this process, is readable or writable by group or
// others, or is not owned by the process's user; VELK_KEYFILE_IO_ERROR when
// it is no regular file, is too long or fails to read.
int read_stash_file(const char *path, Secret &secret) noexcept;

// read_keyring reads the PKCS#12 file at path with password and stores a new
// Keyring (one reference, the caller's) in *out. A file whose bags are
// encrypted with algorithms that only OpenSSL's legacy provider has (RC2,
// as "openssl pkcs12 -legacy" writes) is read in a library context of the
// read's own, with the legacy and default providers loaded into it and
// freed with it: the process's other OpenSSL users never see the legacy
// provider. Returns 0;
// VELK_KEYRING_OPEN_ERROR for a file that is missing or cannot be opened;
// VELK_KEYFILE_IO_ERROR when reading it fails; VELK_KEYFILE_INVALID_FORMAT
// for a file that is not PKCS#12, or that needs the legacy provider where it
// is not installed; VELK_ERROR_BAD_KEYFILE_PASSWORD when the
// password does not open it; VELK_KEYFILE_DUPLICATE_LABEL when two client
// certificates share a label; VELK_INSUFFICIENT_STORAGE when an allocation
// failed anywhere in the read, whatever OpenSSL made of it. A keyring is
// only handed out with every certificate, key and label of the file.
int read_keyring(const char *path, const Secret &password, Keyring **out) noexcept;

// find_identity returns the client certificate of keyring labelled label, or
// nullptr.
const Identity *find_identity(const Keyring *keyring, const char *label) noexcept;

// hold_keyring and release_keyring take and drop a reference; the last drop
// frees the keyring.
Keyring *hold_keyring(Keyring *keyring) noexcept;
void release_keyring(Keyring *keyring) noexcept;

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_KEYRING_H
