// keyring.cpp: reading a key database (a PKCS#12 file) and a stash file.
//
// The file is read whole into memory, checked against its MAC with the
// password, and walked bag by bag: certificates, plain and encrypted private
// keys, and nested safe contents. A certificate is a client certificate when
// one of the keys matches it; its label is its friendly name (or that of its
// key). Every other certificate becomes a trust anchor, and the issuers of a
// client certificate among the file's certificates become its chain. Bags
// encrypted with a legacy algorithm are decrypted in a library context of
// the read's own that holds OpenSSL's legacy provider. Every bag is read
// whole or the read fails: a failure of OpenSSL is told apart from a file it
// cannot read through its error queue (errqueue.h), so that memory running
// out gives VELK_INSUFFICIENT_STORAGE, never a wrong password or a damaged
// file, and never a key database that lacks a certificate, a key or a label.
// The password and the file's bytes are wiped as soon as they are no longer
// needed; the keys live on only inside OpenSSL's objects.
#include "keyring.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errqueue.h"
#include "velkcodes.h"

namespace velk {

namespace {

// Key databases are small; anything larger than this is not one.
constexpr size_t kMaxKeyringBytes = 16u << 20;
// A stash file holds one password.
constexpr size_t kMaxStashBytes = 1024;
// Nesting of safe contents bags that is followed.
constexpr int kMaxBagDepth = 4;
// Issuers followed from a client certificate up.
constexpr int kMaxChainLength = 8;

char *copy_text(const char *s) noexcept {
    size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A malloc'ed block that is wiped before it is freed.
class WipedBlock {
public:
    explicit WipedBlock(size_t n) : bytes_(static_cast<unsigned char *>(std::malloc(n > 0 ? n : 1))), size_(n) {}
    ~WipedBlock() {
        if (bytes_ == nullptr) return;
        OPENSSL_cleanse(bytes_, size_);
        std::free(bytes_);
    }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    unsigned char *get() const { return bytes_; }
    char *release() {
        unsigned char *b = bytes_;
        bytes_ = nullptr;
        return reinterpret_cast<char *>(b);
    }

private:
    unsigned char *bytes_;
    size_t size_;
};

// Reads exactly n bytes; false on an error or an early end.
bool read_fully(int fd, unsigned char *buffer, size_t n) noexcept {
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// One certificate or key found in the file, with the friendly name of its bag.
struct Item {
    X509 *cert;
    EVP_PKEY *key;
    char *name;  // OPENSSL_malloc'ed, may be nullptr
};

// The certificates and keys of a file, in the order found.
class Items {
public:
    Items() = default;
    ~Items() {
        for (size_t i = 0; i < count_; i++) {
            X509_free(items_[i].cert);
            EVP_PKEY_free(items_[i].key);
            OPENSSL_free(items_[i].name);
        }
        std::free(items_);
    }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;

    // Takes over what item holds, also when it fails (it then frees it).
    bool add(Item item) noexcept {
        if (count_ == capacity_) {
            size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
            Item *grown = static_cast<Item *>(std::realloc(items_, capacity * sizeof(Item)));
            if (grown == nullptr) {
                X509_free(item.cert);
                EVP_PKEY_free(item.key);
                OPENSSL_free(item.name);
                return false;
            }
            items_ = grown;
            capacity_ = capacity;
        }
        items_[count_++] = item;
        return true;
    }
    size_t count() const { return count_; }
    Item &operator[](size_t i) { return items_[i]; }

private:
    Item *items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// A library context with OpenSSL's legacy and default providers, made for
// one read when it meets a bag that the default context cannot decrypt.
class LegacyContext {
public:
    LegacyContext() = default;
    ~LegacyContext() {
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    LegacyContext(const LegacyContext &) = delete;
    LegacyContext &operator=(const LegacyContext &) = delete;

    // The context, made on the first call; nullptr when the legacy provider
    // cannot be loaded (not installed) or memory ran out.
    OSSL_LIB_CTX *get() noexcept {
        if (tried_) return ctx_;
        tried_ = true;
        // Loading a provider looks for its module on disk, which sets errno
        // on the way; a failed allocation before or during it still counts.
        bool short_of_memory = memory_ran_out();
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ != nullptr) {
            legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
            default_ = legacy_ != nullptr ? OSSL_PROVIDER_load(ctx_, "default") : nullptr;
        }
        if (errno == ENOMEM) short_of_memory = true;
        errno = short_of_memory ? ENOMEM : 0;
        if (default_ == nullptr) {
            if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
            legacy_ = nullptr;
            OSSL_LIB_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (drain_out_of_memory()) errno = ENOMEM;
        return ctx_;
    }

private:
    bool tried_ = false;
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
};

struct Walk {
    const Secret &password;
    bool mac_checked;  // the file's MAC accepted the password
    Items certs;
    Items keys;
    LegacyContext legacy;
};

// The code for a bag that did not decrypt, in the default context and, when
// the legacy provider is there, in the legacy context: memory running out;
// else a damaged bag or a missing algorithm once the MAC has accepted the
// password, a wrong password before.
int undecrypted(const Walk &walk) noexcept {
    return failure_code(walk.mac_checked ? VELK_KEYFILE_INVALID_FORMAT : VELK_ERROR_BAD_KEYFILE_PASSWORD);
}

// True when a decryption that failed in the default context is worth trying
// in the legacy one: it did not fail for want of memory. Empties the queue.
bool try_legacy(Walk &walk) noexcept {
    bool out_of_memory = memory_ran_out();
    if (drain_out_of_memory()) out_of_memory = true;
    if (out_of_memory) {
        errno = ENOMEM;
        return false;
    }
    return walk.legacy.get() != nullptr;
}

int take_bags(Walk &walk, const STACK_OF(PKCS12_SAFEBAG) *bags, int depth) noexcept;

// Stores in *name the friendly name of bag as UTF-8 (OPENSSL_malloc'ed), or
// nullptr when it has none. A name that is there but cannot be read fails
// the bag, lest a client certificate lose its label.
int friendly_name(const PKCS12_SAFEBAG *bag, char **name) noexcept {
    *name = nullptr;
    const ASN1_TYPE *attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    if (attribute == nullptr || attribute->type != V_ASN1_BMPSTRING) return 0;
    const ASN1_BMPSTRING *text = attribute->value.bmpstring;
    if (text->length == 0) return 0;
    *name = OPENSSL_uni2utf8(text->data, text->length);
    return *name != nullptr ? 0 : failure_code(VELK_KEYFILE_INVALID_FORMAT);
}

// Adds the certificate or key of a bag with the bag's friendly name; takes
// over cert and key also when it fails.
int add_item(Items &items, const PKCS12_SAFEBAG *bag, X509 *cert, EVP_PKEY *key) noexcept {
    char *name = nullptr;
    int rc = friendly_name(bag, &name);
    if (rc != 0) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return rc;
    }
    return items.add({cert, key, name}) ? 0 : VELK_INSUFFICIENT_STORAGE;
}

int take_key(Walk &walk, PKCS12_SAFEBAG *bag, bool shrouded) noexcept {
    PKCS8_PRIV_KEY_INFO *decrypted = nullptr;
    const PKCS8_PRIV_KEY_INFO *p8 = nullptr;
    if (shrouded) {
        decrypted = PKCS12_decrypt_skey(bag, walk.password.text(), walk.password.length());
        if (decrypted == nullptr && try_legacy(walk)) {
            decrypted = PKCS12_decrypt_skey_ex(bag, walk.password.text(), walk.password.length(), walk.legacy.get(),
                                               nullptr);
        }
        // Once the MAC has accepted the password, a key that does not
        // decrypt is damaged or uses a scheme this toolkit lacks.
        if (decrypted == nullptr) return undecrypted(walk);
        p8 = decrypted;
    } else {
        p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        if (p8 == nullptr) return VELK_KEYFILE_INVALID_FORMAT;
    }
    EVP_PKEY *key = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(decrypted);
    if (key == nullptr) return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    return add_item(walk.keys, bag, nullptr, key);
}

int take_cert(Walk &walk, PKCS12_SAFEBAG *bag) noexcept {
    // Certificate revocation lists and other kinds of certificate bags are
    // of no use here.
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return 0;
    X509 *cert = PKCS12_SAFEBAG_get1_cert(bag);
    if (cert == nullptr) return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    // OpenSSL reads a certificate whose public key it fails to decode, for
    // want of memory as for a key type it lacks; such a certificate could
    // neither match its key nor verify a server.
    if (X509_get0_pubkey(cert) == nullptr) {
        X509_free(cert);
        return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    }
    return add_item(walk.certs, bag, cert, nullptr);
}

int take_bag(Walk &walk, PKCS12_SAFEBAG *bag, int depth) noexcept {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            return take_key(walk, bag, false);
        case NID_pkcs8ShroudedKeyBag:
            return take_key(walk, bag, true);
        case NID_certBag:
            return take_cert(walk, bag);
        case NID_safeContentsBag:
            if (depth >= kMaxBagDepth) return VELK_KEYFILE_INVALID_FORMAT;
            return take_bags(walk, PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
        default:
            return 0;  // secret bags and others: nothing this toolkit uses
    }
}

int take_bags(Walk &walk, const STACK_OF(PKCS12_SAFEBAG) *bags, int depth) noexcept {
    if (bags == nullptr) return VELK_KEYFILE_INVALID_FORMAT;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        int rc = take_bag(walk, sk_PKCS12_SAFEBAG_value(bags, i), depth);
        if (rc != 0) return rc;
    }
    return 0;
}

// Unpacks one authenticated safe: plain or password-encrypted data.
int take_safe(Walk &walk, PKCS7 *p7) noexcept {
    STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
        bags = PKCS12_unpack_p7data(p7);
        if (bags == nullptr) return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    } else if (nid == NID_pkcs7_encrypted) {
        bags = PKCS12_unpack_p7encdata(p7, walk.password.text(), walk.password.length());
        if (bags == nullptr && p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr &&
            try_legacy(walk)) {
            const PKCS7_ENC_CONTENT *content = p7->d.encrypted->enc_data;
            bags = static_cast<STACK_OF(PKCS12_SAFEBAG) *>(PKCS12_item_decrypt_d2i_ex(
                content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), walk.password.text(), walk.password.length(),
                content->enc_data, 1, walk.legacy.get(), nullptr));
        }
        if (bags == nullptr) return undecrypted(walk);
    } else {
        return 0;  // enveloped (public key) safes are not supported; skipped
    }
    int rc = take_bags(walk, bags, 0);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    return rc;
}

// Checks the file's MAC with the password. The MAC is computed here and
// compared, so that only a MAC that differs means a wrong password; one that
// cannot be computed means memory ran out or an algorithm this OpenSSL lacks.
int check_mac(PKCS12 *p12, const Secret &password) noexcept {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (PKCS12_gen_mac(p12, password.text(), password.length(), mac, &n) != 1)
        return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    const ASN1_OCTET_STRING *stored = nullptr;
    PKCS12_get0_mac(&stored, nullptr, nullptr, nullptr, p12);
    bool same = stored != nullptr && static_cast<int>(n) == ASN1_STRING_length(stored) &&
                CRYPTO_memcmp(mac, ASN1_STRING_get0_data(stored), n) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    return same ? 0 : VELK_ERROR_BAD_KEYFILE_PASSWORD;
}

int walk_file(Walk &walk, PKCS12 *p12) noexcept {
    if (PKCS12_mac_present(p12) == 1) {
        int rc = check_mac(p12, walk.password);
        if (rc != 0) return rc;
        walk.mac_checked = true;
    }
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    int rc = 0;
    for (int i = 0; i < sk_PKCS7_num(safes) && rc == 0; i++) rc = take_safe(walk, sk_PKCS7_value(safes, i));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return rc;
}

void free_keyring(Keyring *keyring) noexcept {
    for (size_t i = 0; i < keyring->count; i++) {
        std::free(keyring->identities[i].label);
        X509_free(keyring->identities[i].cert);
        EVP_PKEY_free(keyring->identities[i].key);
        sk_X509_pop_free(keyring->identities[i].chain, X509_free);
    }
    std::free(keyring->identities);
    X509_STORE_free(keyring->anchors);
    keyring->~Keyring();
    std::free(keyring);
}

// Stores in *key the key among keys that belongs to cert, or nullptr. A
// comparison that fails for want of memory fails the read, lest a client
// certificate pass for a trust anchor.
int matching_key(Items &keys, X509 *cert, Item **key) noexcept {
    *key = nullptr;
    for (size_t k = 0; k < keys.count(); k++) {
        if (X509_check_private_key(cert, keys[k].key) == 1) {
            *key = &keys[k];
            return 0;
        }
        // A mismatch leaves errors behind, memory running out others.
        int rc = failure_code(0);
        if (rc != 0) return rc;
    }
    return 0;
}

// True when issuer issued cert: the names and key identifiers match and its
// key verifies cert's signature.
bool issued_by(X509 *cert, X509 *issuer) noexcept {
    if (X509_check_issued(issuer, cert) != X509_V_OK) return false;
    EVP_PKEY *key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(cert, key) == 1;
}

bool self_signed(X509 *cert) noexcept {
    return X509_self_signed(cert, 1) == 1;
}

// Stores in *chain the issuers of cert among the file's certificates,
// nearest first, up to and without a self-signed root. Memory running out
// fails the read; the checks' failures leave errors behind that say nothing.
int find_chain(Items &certs, X509 *cert, STACK_OF(X509) **chain) noexcept {
    *chain = sk_X509_new_null();
    if (*chain == nullptr) return VELK_INSUFFICIENT_STORAGE;
    X509 *current = cert;
    for (int depth = 0; depth < kMaxChainLength && !self_signed(current); depth++) {
        X509 *issuer = nullptr;
        for (size_t i = 0; i < certs.count() && issuer == nullptr; i++) {
            X509 *candidate = certs[i].cert;
            if (candidate != current && candidate != cert && issued_by(current, candidate)) issuer = candidate;
        }
        int rc = failure_code(0);
        if (rc != 0) return rc;
        if (issuer == nullptr || self_signed(issuer)) break;
        for (int i = 0; i < sk_X509_num(*chain); i++) {
            if (sk_X509_value(*chain, i) == issuer) return 0;  // a loop of cross-signed authorities
        }
        if (sk_X509_push(*chain, issuer) <= 0) return VELK_INSUFFICIENT_STORAGE;
        X509_up_ref(issuer);
        current = issuer;
    }
    return 0;
}

// Sorts what the walk found into client certificates and trust anchors.
int build_keyring(Walk &walk, Keyring *keyring) noexcept {
    keyring->anchors = X509_STORE_new();
    if (keyring->anchors == nullptr) return failure_code(VELK_INSUFFICIENT_STORAGE);
    size_t n = walk.certs.count();
    keyring->identities = static_cast<Identity *>(std::calloc(n > 0 ? n : 1, sizeof(Identity)));
    if (keyring->identities == nullptr) return VELK_INSUFFICIENT_STORAGE;
    for (size_t i = 0; i < n; i++) {
        Item &cert = walk.certs[i];
        Item *key = nullptr;
        int rc = matching_key(walk.keys, cert.cert, &key);
        if (rc != 0) return rc;
        if (key == nullptr) {
            // Only memory running out fails this: a certificate already in
            // the store is accepted again.
            if (X509_STORE_add_cert(keyring->anchors, cert.cert) != 1) return failure_code(VELK_INSUFFICIENT_STORAGE);
            continue;
        }
        const char *name = cert.name != nullptr ? cert.name : key->name;
        if (name == nullptr) continue;  // a client certificate that no label can select
        if (find_identity(keyring, name) != nullptr) return VELK_KEYFILE_DUPLICATE_LABEL;
        STACK_OF(X509) *chain = nullptr;
        rc = find_chain(walk.certs, cert.cert, &chain);
        char *label = rc == 0 ? copy_text(name) : nullptr;
        if (label == nullptr) {
            sk_X509_pop_free(chain, X509_free);
            return rc != 0 ? rc : VELK_INSUFFICIENT_STORAGE;
        }
        X509_up_ref(cert.cert);
        EVP_PKEY_up_ref(key->key);
        keyring->identities[keyring->count++] = {label, cert.cert, key->key, chain};
    }
    return 0;
}

int parse_keyring(const unsigned char *bytes, size_t n, const Secret &password, Keyring **out) noexcept {
    const unsigned char *p = bytes;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(n));
    if (p12 == nullptr) return failure_code(VELK_KEYFILE_INVALID_FORMAT);
    Walk walk{password, false, {}, {}, {}};
    int rc = walk_file(walk, p12);
    PKCS12_free(p12);
    if (rc != 0) return rc;
    void *memory = std::malloc(sizeof(Keyring));
    if (memory == nullptr) return VELK_INSUFFICIENT_STORAGE;
    Keyring *keyring = new (memory) Keyring();
    rc = build_keyring(walk, keyring);
    // A read during which an allocation failed is not trusted, even where
    // every call succeeded: OpenSSL passes over some failures.
    if (rc == 0 && memory_ran_out()) rc = VELK_INSUFFICIENT_STORAGE;
    if (rc != 0) {
        free_keyring(keyring);
        return rc;
    }
    *out = keyring;
    return 0;
}

}  // namespace

bool Secret::assign(const char *text, size_t n) noexcept {
    clear();
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    adopt(copy, n);
    return true;
}

void Secret::adopt(char *text, size_t n) noexcept {
    clear();
    text_ = text;
    length_ = n;
}

void Secret::clear() noexcept {
    if (text_ == nullptr) return;
    OPENSSL_cleanse(text_, length_ + 1);
    std::free(text_);
    text_ = nullptr;
    length_ = 0;
}

int read_stash_file(const char *path, Secret &secret) noexcept {
    Descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return VELK_NO_KEYFILE_PASSWORD;
        return errno == EACCES ? VELK_ERROR_PERMISSION_DENIED : VELK_KEYFILE_IO_ERROR;
    }
    // The file that was opened is the one checked, whatever happens to the
    // name meanwhile.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VELK_KEYFILE_IO_ERROR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return VELK_ERROR_PERMISSION_DENIED;
    if (st.st_size <= 0) return VELK_NO_KEYFILE_PASSWORD;
    if (static_cast<size_t>(st.st_size) > kMaxStashBytes) return VELK_KEYFILE_IO_ERROR;
    size_t n = static_cast<size_t>(st.st_size);
    WipedBlock block(n + 1);
    if (block.get() == nullptr) return VELK_INSUFFICIENT_STORAGE;
    if (!read_fully(fd.get(), block.get(), n)) return VELK_KEYFILE_IO_ERROR;
    unsigned char *text = block.get();
    if (n > 0 && text[n - 1] == '\n') n--;
    if (n > 0 && text[n - 1] == '\r') n--;
    if (n == 0) return VELK_NO_KEYFILE_PASSWORD;
    if (std::memchr(text, '\0', n) != nullptr) return VELK_KEYFILE_IO_ERROR;
    text[n] = '\0';
    // The tail beyond n (a dropped line end) is wiped with the rest later.
    OPENSSL_cleanse(text + n, static_cast<size_t>(st.st_size) - n);
    secret.adopt(block.release(), n);
    return 0;
}

int read_keyring(const char *path, const Secret &password, Keyring **out) noexcept {
    *out = nullptr;
    Descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return VELK_KEYRING_OPEN_ERROR;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return VELK_KEYRING_OPEN_ERROR;
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxKeyringBytes) return VELK_KEYFILE_INVALID_FORMAT;
    size_t n = static_cast<size_t>(st.st_size);
    WipedBlock block(n);
    if (block.get() == nullptr) return VELK_INSUFFICIENT_STORAGE;
    if (!read_fully(fd.get(), block.get(), n)) return VELK_KEYFILE_IO_ERROR;
    // The queue and errno then tell of this read only.
    ERR_clear_error();
    watch_memory();
    int rc = parse_keyring(block.get(), n, password, out);
    ERR_clear_error();
    return rc;
}

const Identity *find_identity(const Keyring *keyring, const char *label) noexcept {
    for (size_t i = 0; i < keyring->count; i++) {
        if (std::strcmp(keyring->identities[i].label, label) == 0) return &keyring->identities[i];
    }
    return nullptr;
}

Keyring *hold_keyring(Keyring *keyring) noexcept {
    keyring->references.fetch_add(1, std::memory_order_relaxed);
    return keyring;
}

void release_keyring(Keyring *keyring) noexcept {
    if (keyring == nullptr) return;
    if (keyring->references.fetch_sub(1, std::memory_order_acq_rel) == 1) free_keyring(keyring);
}

}  // namespace velk
