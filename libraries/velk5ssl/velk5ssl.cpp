// velk5ssl.cpp: the SSL toolkit that the client library loads at run time,
// on OpenSSL.
//
// An environment gathers the key database file, its password or stash file,
// the PEM files of its trust anchors, client identity and CRLs, the checks
// of the server and the protocol settings; its initialisation reads the key
// database (when one is set) and the PEM files and builds the TLS client
// context: TLS 1.2 at least, one trust store (trust.h) for all its
// connections, the server's certificate checked as VELK_REQUIRE_CERT,
// VELK_REQUIRE_SAN, VELK_CRL_CHECK and VELK_OCSP_STAPLING say. A secure socket is
// one TLS connection over a descriptor of the caller's, which it never
// closes: the caller sets the descriptor, optionally the label of a client
// certificate, a cipher spec string, the server's host name and a time
// limit, then runs the handshake and moves data. The server's certificate
// must name that host among its subject alternative names (its subject's
// common name is never taken for one). A client certificate goes out with
// the issuers that the key database holds for it (keyring.h); without a
// label, the PEM certificate of the environment goes out, if it has one.
//
// The sessions that an environment's handshakes make are kept in its
// session cache (sessions.h), filed by OpenSSL's client callback for new
// sessions, and offered again by later secure sockets of the same
// environment that connect to the same server under the same settings: the
// server's name, the peer address and port of the descriptor, the client
// certificate's label and the cipher restriction make the key. A session is
// offered only when its server certificate names the host asked for, and a
// failed handshake forgets the sessions of its key.
//
// Each handshake, read and write is one TLS call run over the descriptor
// without blocking in it, and waited for in poll until the deadline that it
// takes from the socket's time limit when it starts (tlscall.h).
//
// OpenSSL's own initialisation is asked for, and its result checked, before
// an entry point makes any other OpenSSL call. Every failure is answered with
// a toolkit result code (velkcodes.h), memory running out with
// VELK_INSUFFICIENT_STORAGE whatever OpenSSL call it hit (errqueue.h), and
// leaves OpenSSL's error queue empty. The toolkit keeps no global state but
// the BIO method, what it learnt of OpenSSL's initialisation and the library
// context its TLS contexts work in (libctx.h), and writes no traces:
// passwords reach nothing but OpenSSL's key decoding and are
// wiped once the key database and the key file are read.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errqueue.h"
#include "keyring.h"
#include "libctx.h"
#include "sessions.h"
#include "tlscall.h"
#include "trust.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace velk {

namespace {

constexpr uint32_t kEnvironmentMagic = 0x766b656e;  // "vken"
constexpr uint32_t kSocketMagic = 0x766b736f;       // "vkso"
constexpr int kDefaultSessionTimeout = 43200;
constexpr int kMaxSessionTimeout = 86400;

struct Environment {
    uint32_t magic = kEnvironmentMagic;
    char *keyring_file = nullptr;
    char *stash_file = nullptr;
    Secret password;
    int session_timeout = kDefaultSessionTimeout;
    int session_cache_size = kDefaultSessionCacheSize;
    // Trust and identity from PEM files, and the TLS settings of the
    // context (nullptr or 0: none given).
    char *ca_file = nullptr;
    char *ca_dir = nullptr;
    char *cert_file = nullptr;
    char *key_file = nullptr;
    char *crl_file = nullptr;
    char *cipher_suite = nullptr;
    char *groups = nullptr;
    Secret key_password;
    velk_password_callback key_password_callback{};
    int protocol_min = 0;
    int protocol_max = 0;
    VELK_ENUM_VALUE require_cert = VELK_REQUIRE_CERT_DEMAND;
    VELK_ENUM_VALUE require_san = VELK_REQUIRE_CERT_NEVER;
    VELK_ENUM_VALUE crl_check = VELK_CRL_NONE;
    VELK_ENUM_VALUE system_trust = VELK_SYSTEM_TRUST_AUTO;
    VELK_ENUM_VALUE ocsp_stapling = VELK_OCSP_STAPLING_CHECK;
    std::atomic<bool> ready{false};
    SSL_CTX *ctx = nullptr;
    Keyring *keyring = nullptr;
    SessionCache *sessions = nullptr;  // nullptr when sessions are not kept

    ~Environment() {
        std::free(keyring_file);
        std::free(stash_file);
        for (char *text : {ca_file, ca_dir, cert_file, key_file, crl_file, cipher_suite, groups}) std::free(text);
        SSL_CTX_free(ctx);
        release_keyring(keyring);
        release_session_cache(sessions);
        magic = 0;
    }
};

enum class SocketState { kOpen, kConnected, kBroken };

struct SecureSocket {
    uint32_t magic = kSocketMagic;
    SocketState state = SocketState::kOpen;
    SSL *ssl = nullptr;
    Keyring *keyring = nullptr;
    int fd = -1;
    // VELK_IO_TIMEOUT in milliseconds, 0 for none; it may be set while
    // another thread moves data.
    std::atomic<int> io_timeout{0};
    char *label = nullptr;
    char *peer_name = nullptr;
    char *specs = nullptr;   // the cipher specs kept from VELK_V3_CIPHER_SPECS
    char *suites = nullptr;  // the OpenSSL cipher list they were made into
    char negotiated[5] = {};
    // The environment's session cache, and the key under which this
    // socket's sessions are filed (set by the handshake).
    SessionCache *sessions = nullptr;
    char *session_key = nullptr;
    size_t session_key_length = 0;
    bool resumed = false;
    // The environment's checks of the server, copied when the socket opens
    // (the environment may be closed before it).
    VELK_ENUM_VALUE require_cert = VELK_REQUIRE_CERT_DEMAND;
    VELK_ENUM_VALUE require_san = VELK_REQUIRE_CERT_NEVER;
    VELK_ENUM_VALUE ocsp_stapling = VELK_OCSP_STAPLING_CHECK;
    // The environment's VELK_CIPHER_SUITE fixes the suites: cipher specs
    // then change nothing.
    bool suites_fixed = false;
    bool peer_is_address = false;
    // What the handshake found, once it has run (also when it failed).
    bool shaken = false;
    int ocsp_code = 0;       // the code of a refused stapled response
    long ocsp_error = 0;     // its X509_V_ERR code, X509_V_OK for none
    long verify_result = 0;  // VELK_VERIFY_RESULT
    unsigned char *peer_der = nullptr;
    int peer_der_length = 0;

    ~SecureSocket() {
        // OpenSSL may hand over a session while it frees the connection.
        if (ssl != nullptr) SSL_set_app_data(ssl, nullptr);
        SSL_free(ssl);
        release_keyring(keyring);
        release_session_cache(sessions);
        std::free(session_key);
        std::free(label);
        std::free(peer_name);
        std::free(specs);
        std::free(suites);
        OPENSSL_free(peer_der);
        magic = 0;
    }
};

template <typename T>
T *create() noexcept {
    void *memory = std::malloc(sizeof(T));
    return memory != nullptr ? new (memory) T() : nullptr;
}

template <typename T>
void destroy(T *object) noexcept {
    object->~T();
    std::free(object);
}

uint32_t magic_of(velk_handle handle) noexcept {
    uint32_t magic = 0;
    if (handle != nullptr) std::memcpy(&magic, handle, sizeof magic);
    return magic;
}

Environment *as_environment(velk_handle handle) noexcept {
    return magic_of(handle) == kEnvironmentMagic ? static_cast<Environment *>(handle) : nullptr;
}

SecureSocket *as_socket(velk_handle handle) noexcept {
    return magic_of(handle) == kSocketMagic ? static_cast<SecureSocket *>(handle) : nullptr;
}

// ---- Text arguments ------------------------------------------------------------

// The length of the text of a buffer attribute: length bytes, or up to the
// NUL when length is 0. A NUL within the given length is refused.
int text_length(const char *buffer, int length, size_t *n) noexcept {
    if (buffer == nullptr || length < 0) return VELK_ATTRIBUTE_INVALID_LENGTH;
    if (length == 0) {
        *n = std::strlen(buffer);
        return 0;
    }
    if (std::memchr(buffer, '\0', static_cast<size_t>(length)) != nullptr) return VELK_ATTRIBUTE_INVALID_LENGTH;
    *n = static_cast<size_t>(length);
    return 0;
}

char *copy_bytes(const char *text, size_t n) noexcept {
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

int replace_text(char **slot, const char *text, size_t n) noexcept {
    char *copy = copy_bytes(text, n);
    if (copy == nullptr) return VELK_INSUFFICIENT_STORAGE;
    std::free(*slot);
    *slot = copy;
    return 0;
}

// Hands out n bytes the toolkit keeps.
int hand_out_bytes(const unsigned char *bytes, int n, char **buffer, int *length) noexcept {
    static const char kEmpty[] = "";
    *buffer = bytes != nullptr ? reinterpret_cast<char *>(const_cast<unsigned char *>(bytes)) : const_cast<char *>(kEmpty);
    *length = bytes != nullptr ? n : 0;
    return 0;
}

// Hands out text the toolkit keeps; a missing text reads as empty.
int hand_out(const char *text, char **buffer, int *length) noexcept {
    static const char kEmpty[] = "";
    const char *t = text != nullptr ? text : kEmpty;
    *buffer = const_cast<char *>(t);
    *length = static_cast<int>(std::strlen(t));
    return 0;
}

// ---- OpenSSL's initialisation -----------------------------------------------------

enum class OpenSsl { kUnknown, kSound, kBroken };

std::atomic<OpenSsl> g_openssl{OpenSsl::kUnknown};

// OpenSSL initialises itself once per process and never again, and parts of
// that initialisation fail unreported: loading the configuration ignores
// errors, and tables that fail to fill stay short. The toolkit's first call
// has OpenSSL initialise itself and fill its tables (also those that the
// first TLS context of the process fills); a process where that
// met a failed allocation (errqueue.h) would run OpenSSL short of something
// for good, so the toolkit refuses to work in it, with the code of memory
// running out. So it does when OpenSSL reports its initialisation failed or
// is left without its default library context (whose locks every later call
// takes), or without the index under which the TLS layer finds its
// connection during a verification.
int openssl_ready() noexcept {
    OpenSsl state = g_openssl.load(std::memory_order_acquire);
    if (state == OpenSsl::kBroken) return VELK_INSUFFICIENT_STORAGE;
    watch_memory();
    bool ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1 &&
              OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1 &&
              OSSL_LIB_CTX_get0_global_default() != nullptr;
    if (ok && state == OpenSsl::kUnknown) {
        fill_algorithm_tables(nullptr);
        ok = SSL_get_ex_data_X509_STORE_CTX_idx() >= 0;
    }
    ok = ok && prepare_tls_library_context();
    // The first TLS context of the process fills OpenSSL's tables of TLS
    // groups and signature algorithms (their names and objects) for good.
    if (ok && state == OpenSsl::kUnknown) {
        SSL_CTX *probe = SSL_CTX_new_ex(tls_library_context(), nullptr, TLS_client_method());
        ok = probe != nullptr;
        SSL_CTX_free(probe);
    }
    ok = ok && !memory_ran_out();
    ERR_clear_error();
    if (state == OpenSsl::kUnknown) {
        if (!ok) {
            g_openssl.store(OpenSsl::kBroken, std::memory_order_release);
        } else {
            g_openssl.compare_exchange_strong(state, OpenSsl::kSound, std::memory_order_acq_rel);
        }
    }
    return ok ? 0 : VELK_INSUFFICIENT_STORAGE;
}

// ---- Cipher specs --------------------------------------------------------------

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A spec as the toolkit writes it: two upper-case hex digits below 0x100,
// four above.
void spec_text(unsigned id, char out[5]) noexcept {
    std::snprintf(out, 5, id < 0x100 ? "%02X" : "%04X", id & 0xFFFF);
}

bool is_tls13(const SSL_CIPHER *c) noexcept {
    return (SSL_CIPHER_get_protocol_id(c) & 0xFF00) == 0x1300;
}

// The specs of the suites before TLS 1.3 that ssl offers, in its order, as
// one string (malloc'ed); nullptr when memory runs out.
char *offered_specs(SSL *ssl, int *count) noexcept {
    *count = 0;
    STACK_OF(SSL_CIPHER) *offered = SSL_get1_supported_ciphers(ssl);
    int n = offered != nullptr ? sk_SSL_CIPHER_num(offered) : 0;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) * 4 + 1));
    if (text == nullptr) {
        sk_SSL_CIPHER_free(offered);
        return nullptr;
    }
    char *end = text;
    for (int i = 0; i < n; i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(offered, i);
        if (is_tls13(c)) continue;
        spec_text(SSL_CIPHER_get_protocol_id(c), end);
        end += std::strlen(end);
        ++*count;
    }
    *end = '\0';
    sk_SSL_CIPHER_free(offered);
    return text;
}

// Appends the OpenSSL name of the suite with the two-digit number code to
// names, unless this OpenSSL has no such suite, it encrypts nothing or
// authenticates no server, or it is listed already. Returns false when
// memory runs out.
bool append_suite(SSL *ssl, unsigned code, char **names, size_t *used) noexcept {
    const unsigned char id[2] = {0, static_cast<unsigned char>(code)};
    const SSL_CIPHER *c = SSL_CIPHER_find(ssl, id);
    if (c == nullptr || SSL_CIPHER_get_cipher_nid(c) == NID_undef || SSL_CIPHER_get_auth_nid(c) == NID_auth_null)
        return true;
    const char *name = SSL_CIPHER_get_name(c);
    size_t n = std::strlen(name);
    if (*names != nullptr) {
        for (const char *p = *names; (p = std::strstr(p, name)) != nullptr; p += n) {
            bool starts = p == *names || p[-1] == ':';
            if (starts && (p[n] == ':' || p[n] == '\0')) return true;
        }
    }
    char *grown = static_cast<char *>(std::realloc(*names, *used + n + 2));
    if (grown == nullptr) return false;
    if (*used > 0) grown[(*used)++] = ':';
    std::memcpy(grown + *used, name, n + 1);
    *used += n;
    *names = grown;
    return true;
}

// Restricts the suites before TLS 1.3 that the socket offers to those the
// two-digit specs of text name, in their order. Pairs that are not hex or
// name no usable suite, and a lone last digit, are skipped.
int restrict_suites(SecureSocket *s, const char *text, size_t n) noexcept {
    char *names = nullptr;
    size_t used = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) continue;
        if (!append_suite(s->ssl, static_cast<unsigned>(high * 16 + low), &names, &used)) {
            std::free(names);
            return VELK_INSUFFICIENT_STORAGE;
        }
    }
    if (names == nullptr) return VELK_ERROR_BAD_V3_CIPHER;
    int count = 0;
    bool listed = SSL_set_cipher_list(s->ssl, names) == 1;
    ERR_clear_error();
    char *kept = listed ? offered_specs(s->ssl, &count) : nullptr;
    if (kept == nullptr || count == 0) {
        // Nothing that this TLS stack may use (its protocol versions and
        // security level) is left: the list in force before stays.
        int rc = listed && kept == nullptr ? VELK_INSUFFICIENT_STORAGE : VELK_ERROR_BAD_V3_CIPHER;
        std::free(kept);
        std::free(names);
        SSL_set_cipher_list(s->ssl, s->suites != nullptr ? s->suites : SSL_DEFAULT_CIPHER_LIST);
        ERR_clear_error();
        return rc;
    }
    std::free(s->specs);
    std::free(s->suites);
    s->specs = kept;
    s->suites = names;
    return 0;
}

// ---- Secure socket attributes ---------------------------------------------------

int use_identity(SecureSocket *s, const char *text, size_t n) noexcept {
    char *label = copy_bytes(text, n);
    if (label == nullptr) return VELK_INSUFFICIENT_STORAGE;
    const Identity *identity = s->keyring != nullptr ? find_identity(s->keyring, label) : nullptr;
    if (identity == nullptr) {
        std::free(label);
        return VELK_ERROR_BAD_KEYFILE_LABEL;
    }
    watch_memory();
    // The certificate goes out with its issuers from the key database. The
    // TLS layer refuses a certificate or chain below its security level (a
    // key too small, a digest too weak).
    bool ok = SSL_use_cert_and_key(s->ssl, identity->cert, identity->key, identity->chain, 1) == 1;
    if (!ok) {
        std::free(label);
        return failure_code(VELK_ERROR_BAD_CERTIFICATE);
    }
    ERR_clear_error();
    std::free(s->label);
    s->label = label;
    return 0;
}

int set_socket_buffer(SecureSocket *s, VELK_BUF_ID id, const char *text, size_t n) noexcept {
    if (s->state != SocketState::kOpen) return VELK_INVALID_STATE;
    switch (id) {
        case VELK_KEYRING_LABEL:
            return use_identity(s, text, n);
        case VELK_V3_CIPHER_SPECS:
            // The environment's cipher suite string wins over specs.
            return s->suites_fixed ? 0 : restrict_suites(s, text, n);
        case VELK_PEER_HOST_NAME:
            return replace_text(&s->peer_name, text, n);
        default:
            return VELK_ATTRIBUTE_INVALID_ID;
    }
}

int get_socket_buffer(SecureSocket *s, VELK_BUF_ID id, char **buffer, int *length) noexcept {
    switch (id) {
        case VELK_KEYRING_LABEL:
            return hand_out(s->label, buffer, length);
        case VELK_PEER_HOST_NAME:
            return hand_out(s->peer_name, buffer, length);
        case VELK_CONNECT_CIPHER_SPEC:
            if (s->state != SocketState::kConnected) return VELK_INVALID_STATE;
            return hand_out(s->negotiated, buffer, length);
        case VELK_V3_CIPHER_SPECS:
            // Empty while the TLS stack's own list applies.
            return hand_out(s->specs, buffer, length);
        case VELK_PEER_CERT:
            if (!s->shaken) return VELK_INVALID_STATE;
            return hand_out_bytes(s->peer_der, s->peer_der_length, buffer, length);
        case VELK_PROTOCOL_NAME:
            if (s->state != SocketState::kConnected) return VELK_INVALID_STATE;
            return hand_out(SSL_get_version(s->ssl), buffer, length);
        case VELK_CIPHER_NAME:
            if (s->state != SocketState::kConnected) return VELK_INVALID_STATE;
            return hand_out(SSL_CIPHER_get_name(SSL_get_current_cipher(s->ssl)), buffer, length);
        case VELK_VERIFY_ERROR_TEXT:
            if (!s->shaken) return VELK_INVALID_STATE;
            return hand_out(s->verify_result == X509_V_OK ? "" : X509_verify_cert_error_string(s->verify_result),
                            buffer, length);
        // Channel binding data (VELK_CB_TLS_*) is read here too.
        default:
            return VELK_ATTRIBUTE_INVALID_ID;
    }
}

// ---- Environment attributes -----------------------------------------------------

// The slot of a file name or setting text of an environment; nullptr for
// another attribute.
char **environment_text(Environment *env, VELK_BUF_ID id) noexcept {
    switch (id) {
        case VELK_CA_FILE: return &env->ca_file;
        case VELK_CA_DIR: return &env->ca_dir;
        case VELK_CERT_FILE: return &env->cert_file;
        case VELK_KEY_FILE: return &env->key_file;
        case VELK_CRL_FILE: return &env->crl_file;
        case VELK_CIPHER_SUITE: return &env->cipher_suite;
        case VELK_ECNAME: return &env->groups;
        default: return nullptr;
    }
}

int set_environment_buffer(Environment *env, VELK_BUF_ID id, const char *text, size_t n) noexcept {
    if (env->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
    switch (id) {
        case VELK_KEYRING_FILE:
            return replace_text(&env->keyring_file, text, n);
        case VELK_KEYRING_STASH_FILE:
            return replace_text(&env->stash_file, text, n);
        case VELK_KEYRING_PW:
            return env->password.assign(text, n) ? 0 : VELK_INSUFFICIENT_STORAGE;
        case VELK_KEY_PW:
            return env->key_password.assign(text, n) ? 0 : VELK_INSUFFICIENT_STORAGE;
        default:
            if (char **slot = environment_text(env, id)) return replace_text(slot, text, n);
            return VELK_ATTRIBUTE_INVALID_ID;
    }
}

int get_environment_buffer(Environment *env, VELK_BUF_ID id, char **buffer, int *length) noexcept {
    switch (id) {
        case VELK_KEYRING_FILE:
            return hand_out(env->keyring_file, buffer, length);
        case VELK_KEYRING_STASH_FILE:
            return hand_out(env->stash_file, buffer, length);
        default:
            if (char **slot = environment_text(env, id)) return hand_out(*slot, buffer, length);
            return VELK_ATTRIBUTE_INVALID_ID;  // passwords are never handed out
    }
}

// The enumerated attribute id of an environment; nullptr for another.
VELK_ENUM_VALUE *environment_enum(Environment *env, VELK_ENUM_ID id) noexcept {
    switch (id) {
        case VELK_REQUIRE_CERT: return &env->require_cert;
        case VELK_REQUIRE_SAN: return &env->require_san;
        case VELK_CRL_CHECK: return &env->crl_check;
        case VELK_SYSTEM_TRUST: return &env->system_trust;
        case VELK_OCSP_STAPLING: return &env->ocsp_stapling;
        default: return nullptr;
    }
}

bool enum_accepts(VELK_ENUM_ID id, VELK_ENUM_VALUE value) noexcept {
    switch (id) {
        case VELK_REQUIRE_CERT:
        case VELK_REQUIRE_SAN: return value >= VELK_REQUIRE_CERT_NEVER && value <= VELK_REQUIRE_CERT_DEMAND;
        case VELK_CRL_CHECK: return value >= VELK_CRL_NONE && value <= VELK_CRL_ALL;
        case VELK_SYSTEM_TRUST: return value >= VELK_SYSTEM_TRUST_AUTO && value <= VELK_SYSTEM_TRUST_OFF;
        case VELK_OCSP_STAPLING: return value >= VELK_OCSP_STAPLING_OFF && value <= VELK_OCSP_STAPLING_REQUIRE;
        default: return false;
    }
}

// ---- Environment initialisation --------------------------------------------------

// OpenSSL hands over each new session of a connection, also a TLS 1.3
// ticket that arrives after the handshake: it is filed under the socket's
// key, and the cache takes over OpenSSL's reference (1).
int file_new_session(SSL *ssl, SSL_SESSION *session) noexcept {
    SecureSocket *s = static_cast<SecureSocket *>(SSL_get_app_data(ssl));
    if (s == nullptr || s->sessions == nullptr || s->session_key == nullptr) return 0;
    keep_session(s->sessions, s->session_key, s->session_key_length, session);
    return 1;
}

// Sessions are kept when the environment allows any time and any room for
// them; OpenSSL's own store stays unused, the environment's cache is it.
int keep_sessions(Environment *env, SSL_CTX *ctx) noexcept {
    if (env->session_timeout == 0 || env->session_cache_size == 0) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        return 0;
    }
    env->sessions = new_session_cache(env->session_cache_size, env->session_timeout);
    if (env->sessions == nullptr) return VELK_INSUFFICIENT_STORAGE;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, file_new_session);
    return 0;
}

// ---- Checks of the server ------------------------------------------------------------

SecureSocket *socket_of(SSL *ssl) noexcept { return static_cast<SecureSocket *>(SSL_get_app_data(ssl)); }

bool strict(VELK_ENUM_VALUE mode) noexcept { return mode == VELK_REQUIRE_CERT_TRY || mode == VELK_REQUIRE_CERT_DEMAND; }

// True when cert carries a subject alternative name of the kind of the host
// reached: an IP address for an address, a DNS name for a host name (either
// without one).
bool carries_alt_name(X509 *cert, const SecureSocket *s) noexcept {
    GENERAL_NAMES *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool named = s->peer_name == nullptr || s->peer_name[0] == '\0';
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; i++) {
        int type = sk_GENERAL_NAME_value(names, i)->type;
        found = named ? type == GEN_DNS || type == GEN_IPADD : type == (s->peer_is_address ? GEN_IPADD : GEN_DNS);
    }
    GENERAL_NAMES_free(names);
    return found;
}

// The verification of the server's chain and name (set up by
// name_server), then the subject alternative name that VELK_REQUIRE_SAN
// asks for. Under VELK_REQUIRE_CERT_ALLOW a failure is recorded (the TLS
// layer keeps the context's error as the verification result) and passed
// over; under NEVER the TLS layer itself passes over it.
int verify_server(X509_STORE_CTX *store, void *) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SecureSocket *s = ssl != nullptr ? socket_of(ssl) : nullptr;
    int ok = X509_verify_cert(store);
    if (s == nullptr) return ok;
    if (ok == 1 && strict(s->require_cert) && strict(s->require_san) &&
        !carries_alt_name(X509_STORE_CTX_get0_cert(store), s)) {
        X509_STORE_CTX_set_error(store, s->peer_is_address ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                           : X509_V_ERR_HOSTNAME_MISMATCH);
        ok = 0;
    }
    // An internal failure (memory running out) is no verdict to pass over.
    return s->require_cert == VELK_REQUIRE_CERT_ALLOW && ok >= 0 ? 1 : ok;
}

// OpenSSL's callback for the server's certificate status, run after its
// chain was verified, also when the server stapled nothing.
int check_status(SSL *ssl, void *) {
    SecureSocket *s = socket_of(ssl);
    if (s == nullptr) return 1;
    s->ocsp_code = check_stapled_response(ssl, s->ocsp_stapling == VELK_OCSP_STAPLING_REQUIRE, &s->ocsp_error);
    if (s->require_cert == VELK_REQUIRE_CERT_ALLOW) s->ocsp_code = 0;
    return s->ocsp_code == 0 ? 1 : 0;
}

// ---- The TLS context -------------------------------------------------------------------

// The protocol versions of VELK_PROTOCOL_MIN and _MAX: never below TLS 1.2,
// nor below the floor of the system's configuration.
int limit_versions(Environment *env, SSL_CTX *ctx) noexcept {
    int floor = SSL_CTX_get_min_proto_version(ctx);
    int min = env->protocol_min > TLS1_2_VERSION ? env->protocol_min : TLS1_2_VERSION;
    if (floor > min) min = floor;
    if (env->protocol_max != 0 && env->protocol_max < min) return VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE;
    if (SSL_CTX_set_min_proto_version(ctx, min) != 1) return failure_code(VELK_INTERNAL_ERROR);
    if (env->protocol_max != 0 && SSL_CTX_set_max_proto_version(ctx, env->protocol_max) != 1)
        return failure_code(VELK_INTERNAL_ERROR);
    return 0;
}

// VELK_CIPHER_SUITE: its TLS 1.3 names (TLS_*) become the TLS 1.3 suites,
// the rest the cipher list before TLS 1.3; a part that the string leaves
// empty keeps the TLS stack's own. VELK_ECNAME: the groups.
int choose_suites(Environment *env, SSL_CTX *ctx) noexcept {
    watch_memory();
    if (env->cipher_suite != nullptr) {
        size_t n = std::strlen(env->cipher_suite);
        char *tls13 = static_cast<char *>(std::malloc(n + 1));
        char *older = static_cast<char *>(std::malloc(n + 1));
        if (tls13 == nullptr || older == nullptr) {
            std::free(tls13);
            std::free(older);
            return VELK_INSUFFICIENT_STORAGE;
        }
        tls13[0] = older[0] = '\0';
        for (const char *p = env->cipher_suite; *p != '\0';) {
            size_t len = std::strcspn(p, ":, ");
            if (len > 0) {
                char *to = std::strncmp(p, "TLS_", 4) == 0 ? tls13 : older;
                if (to[0] != '\0') std::strcat(to, ":");
                std::strncat(to, p, len);
            }
            p += len;
            if (*p != '\0') p++;
        }
        bool ok = tls13[0] != '\0' || older[0] != '\0';
        if (ok && tls13[0] != '\0') ok = SSL_CTX_set_ciphersuites(ctx, tls13) == 1;
        if (ok && older[0] != '\0') ok = SSL_CTX_set_cipher_list(ctx, older) == 1;
        std::free(tls13);
        std::free(older);
        if (!ok) return failure_code(VELK_ERROR_BAD_V3_CIPHER);
    }
    if (env->groups != nullptr && SSL_CTX_set1_groups_list(ctx, env->groups) != 1)
        return failure_code(VELK_ERROR_BAD_V3_CIPHER);
    // A list made while an allocation failed may be short of a suite.
    return memory_ran_out() ? VELK_INSUFFICIENT_STORAGE : 0;
}

// The trust store: the key database's anchors, the CA file and directory,
// and the system's store when VELK_SYSTEM_TRUST asks for it; the CRLs.
int trust(Environment *env, SSL_CTX *ctx) noexcept {
    TrustSources sources;
    sources.anchors = env->keyring != nullptr ? env->keyring->anchors : nullptr;
    sources.ca_file = env->ca_file;
    sources.ca_dir = env->ca_dir;
    sources.crl_file = env->crl_file;
    sources.crl_check = env->crl_check;
    bool own = env->keyring != nullptr || (env->ca_file != nullptr && env->ca_file[0] != '\0') ||
               (env->ca_dir != nullptr && env->ca_dir[0] != '\0');
    sources.system = env->system_trust == VELK_SYSTEM_TRUST_ON || (env->system_trust == VELK_SYSTEM_TRUST_AUTO && !own);
    X509_STORE *store = nullptr;
    int rc = build_trust_store(sources, &store);
    if (rc != 0) return rc;
    SSL_CTX_set_cert_store(ctx, store);
    return 0;
}

// The client certificate of VELK_CERT_FILE, sent when no label of the key
// database is chosen.
int identify(Environment *env, SSL_CTX *ctx) noexcept {
    if (env->cert_file == nullptr && env->key_file == nullptr) return 0;
    PemIdentity identity;
    const velk_password_callback *callback = env->key_password_callback.fn != nullptr ? &env->key_password_callback
                                                                                      : nullptr;
    int rc = read_pem_identity(env->cert_file, env->key_file, env->key_password, callback, &identity);
    if (rc == 0) {
        watch_memory();
        if (SSL_CTX_use_cert_and_key(ctx, identity.cert, identity.key, identity.chain, 1) != 1) {
            rc = failure_code(VELK_ERROR_BAD_CERTIFICATE);
        } else if (memory_ran_out()) {
            rc = VELK_INSUFFICIENT_STORAGE;
        }
        ERR_clear_error();
    }
    free_pem_identity(&identity);
    return rc;
}

// The TLS client context.
int make_context(Environment *env) noexcept {
    watch_memory();
    SSL_CTX *ctx = SSL_CTX_new_ex(tls_library_context(), nullptr, TLS_client_method());
    if (ctx == nullptr) return failure_code(VELK_INTERNAL_ERROR);
    // A context made while an allocation failed may lack signature
    // algorithms or groups that the server needs.
    if (memory_ran_out()) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return VELK_INSUFFICIENT_STORAGE;
    }
    // An end of the connection without close_notify is an end like any
    // other: LDAP messages carry their own lengths, so a cut is seen anyway.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, env->require_cert == VELK_REQUIRE_CERT_NEVER ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                       nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_server, nullptr);
    if (env->require_cert != VELK_REQUIRE_CERT_NEVER && env->ocsp_stapling != VELK_OCSP_STAPLING_OFF) {
        SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
        SSL_CTX_set_tlsext_status_cb(ctx, check_status);
    }
    // A client certificate's chain is the one the key database or the
    // certificate file gives it, never one built anew from the trust anchors
    // at each handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_timeout(ctx, env->session_timeout);
    int rc = limit_versions(env, ctx);
    if (rc == 0) rc = choose_suites(env, ctx);
    if (rc == 0) rc = trust(env, ctx);
    if (rc == 0) rc = identify(env, ctx);
    if (rc == 0) rc = keep_sessions(env, ctx);
    if (rc != 0) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return rc;
    }
    env->ctx = ctx;
    return 0;
}

// Reads the key database, when one is set, and makes the TLS context.
int initialise(Environment *env) noexcept {
    if (env->keyring_file != nullptr || env->stash_file != nullptr || !env->password.empty()) {
        if (env->keyring_file == nullptr || access(env->keyring_file, R_OK) != 0) return VELK_KEYRING_OPEN_ERROR;
        Secret stashed;
        const Secret *password = &env->password;
        if (password->empty()) {
            if (env->stash_file == nullptr) return VELK_NO_KEYFILE_PASSWORD;
            int rc = read_stash_file(env->stash_file, stashed);
            if (rc != 0) return rc;
            password = &stashed;
        }
        int rc = read_keyring(env->keyring_file, *password, &env->keyring);
        // The password has done its work, right or wrong.
        env->password.clear();
        if (rc != 0) return rc;
    }
    int rc = make_context(env);
    // So has the key's.
    env->key_password.clear();
    return rc;
}

// ---- Handshake ---------------------------------------------------------------------

// Names the server for SNI and for the check of its certificate: a host name
// is matched against the certificate's DNS names, an address (v6 with or
// without brackets) against its IP addresses; the subject's common name is
// never taken for a name, even in a certificate without DNS names. Without a
// name only the chain of the certificate is verified.
int name_server(SecureSocket *s) noexcept {
    if (s->peer_name == nullptr || s->peer_name[0] == '\0') return 0;
    const char *name = s->peer_name;
    size_t n = std::strlen(name);
    char *unbracketed = nullptr;
    if (n >= 2 && name[0] == '[' && name[n - 1] == ']') {
        unbracketed = copy_bytes(name + 1, n - 2);
        if (unbracketed == nullptr) return VELK_INSUFFICIENT_STORAGE;
        name = unbracketed;
    }
    unsigned char address[16];
    bool is_address = inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
    s->peer_is_address = is_address;
    // Under VELK_REQUIRE_CERT_NEVER nothing is checked, the name neither.
    const bool check = s->require_cert != VELK_REQUIRE_CERT_NEVER;
    bool ok = true;
    watch_memory();
    SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (is_address) {
        if (check) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name) == 1;
    } else {
        // Server name indication carries host names only, never addresses.
        ok = SSL_set_tlsext_host_name(s->ssl, name) == 1 && (!check || SSL_set1_host(s->ssl, name) == 1);
    }
    std::free(unbracketed);
    if (!ok) return failure_code(VELK_ERROR_BAD_PEER);
    ERR_clear_error();
    return 0;
}

// ---- Sessions ------------------------------------------------------------------------

// Offers the server a session filed under the socket's key, if there is
// one fit for it. Memory running out here only costs the resumption.
void offer_session(SecureSocket *s) noexcept {
    if (s->sessions == nullptr) return;
    const char *parts[] = {s->peer_name, s->label, s->suites};
    s->session_key = session_key(s->fd, parts, sizeof parts / sizeof parts[0], &s->session_key_length);
    if (s->session_key == nullptr) return;
    SSL_SESSION *session = find_session(s->sessions, s->session_key, s->session_key_length);
    if (session == nullptr) return;
    if (session_names_host(session, s->peer_name)) SSL_set_session(s->ssl, session);
    SSL_SESSION_free(session);
    ERR_clear_error();
}

// Keeps what the handshake found of the server's certificate: its DER (when
// it arrived) and the verification result, a stapled response's above
// OpenSSL's own. Memory running out here only leaves the DER empty.
void note_verification(SecureSocket *s) noexcept {
    s->shaken = true;
    s->verify_result = s->ocsp_error != X509_V_OK ? s->ocsp_error : SSL_get_verify_result(s->ssl);
    // A certificate that failed its verification is only in the chain.
    X509 *peer = SSL_get0_peer_certificate(s->ssl);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(s->ssl);
    if (peer == nullptr && sk_X509_num(chain) > 0) peer = sk_X509_value(chain, 0);
    unsigned char *der = nullptr;
    int n = peer != nullptr ? i2d_X509(peer, &der) : 0;
    if (n > 0) {
        OPENSSL_free(s->peer_der);
        s->peer_der = der;
        s->peer_der_length = n;
    }
    ERR_clear_error();
}

int handshake(SecureSocket *s) noexcept {
    if (s->state != SocketState::kOpen || s->fd < 0) return VELK_INVALID_STATE;
    int rc = name_server(s);
    if (rc != 0) return rc;
    offer_session(s);
    BIO *bio = descriptor_bio(s->fd);
    if (bio == nullptr) return VELK_INSUFFICIENT_STORAGE;
    SSL_set_bio(s->ssl, bio, bio);
    int result = 0;
    rc = run_tls(s->ssl, s->fd, s->io_timeout.load(std::memory_order_relaxed), [s] { return SSL_connect(s->ssl); },
                 &result);
    note_verification(s);
    // A stapled response refused fails the handshake with the code of why.
    if (rc != 0 && s->ocsp_code != 0) rc = s->ocsp_code;
    if (rc != 0) {
        // Also when out of time: a handshake is not resumed. The sessions
        // of a server that failed one are not offered to it again.
        s->state = SocketState::kBroken;
        if (s->session_key != nullptr) forget_sessions(s->sessions, s->session_key, s->session_key_length);
        return rc;
    }
    s->resumed = SSL_session_reused(s->ssl) == 1;
    spec_text(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(s->ssl)), s->negotiated);
    s->state = SocketState::kConnected;
    return 0;
}

int check_transfer(SecureSocket *s, const void *buffer, int size, int *moved) noexcept {
    if (s == nullptr) return VELK_INVALID_HANDLE;
    if (buffer == nullptr || size < 0 || moved == nullptr) return VELK_INVALID_BUFFER_SIZE;
    *moved = 0;
    if (s->state == SocketState::kOpen) return VELK_INVALID_STATE;
    if (s->state == SocketState::kBroken) return VELK_ERROR_SOCKET_CLOSED;
    return 0;
}

}  // namespace

}  // namespace velk

using velk::as_environment;
using velk::as_socket;

extern "C" {

VELK_API int velk_environment_open(velk_handle *env) {
    if (env == nullptr) return VELK_INVALID_HANDLE;
    *env = nullptr;
    int rc = velk::openssl_ready();
    if (rc != 0) return rc;
    velk::Environment *e = velk::create<velk::Environment>();
    if (e == nullptr) return VELK_INSUFFICIENT_STORAGE;
    *env = e;
    return 0;
}

VELK_API int velk_environment_close(velk_handle *env) {
    if (env == nullptr) return VELK_INVALID_HANDLE;
    velk::Environment *e = as_environment(*env);
    if (e == nullptr) return VELK_INVALID_HANDLE;
    velk::destroy(e);
    *env = nullptr;
    return 0;
}

VELK_API int velk_environment_init(velk_handle env) {
    velk::Environment *e = as_environment(env);
    if (e == nullptr) return VELK_INVALID_HANDLE;
    if (e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
    int rc = velk::openssl_ready();
    if (rc == 0) rc = velk::initialise(e);
    if (rc != 0) return rc;
    e->ready.store(true, std::memory_order_release);
    return 0;
}

VELK_API int velk_secure_soc_open(velk_handle env, velk_handle *soc) {
    if (soc == nullptr) return VELK_INVALID_HANDLE;
    *soc = nullptr;
    velk::Environment *e = as_environment(env);
    if (e == nullptr) return VELK_INVALID_HANDLE;
    if (!e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
    velk::SecureSocket *s = velk::create<velk::SecureSocket>();
    if (s == nullptr) return VELK_INSUFFICIENT_STORAGE;
    s->ssl = SSL_new(e->ctx);
    if (s->ssl == nullptr) {
        ERR_clear_error();
        velk::destroy(s);
        return VELK_INSUFFICIENT_STORAGE;
    }
    // Its verification and status callbacks, and OpenSSL's handing over of
    // new sessions, find the socket by the connection.
    SSL_set_app_data(s->ssl, s);
    s->keyring = e->keyring != nullptr ? velk::hold_keyring(e->keyring) : nullptr;
    s->sessions = velk::hold_session_cache(e->sessions);
    s->require_cert = e->require_cert;
    s->require_san = e->require_san;
    s->ocsp_stapling = e->ocsp_stapling;
    s->suites_fixed = e->cipher_suite != nullptr;
    *soc = s;
    return 0;
}

VELK_API int velk_secure_soc_init(velk_handle soc) {
    velk::SecureSocket *s = as_socket(soc);
    if (s == nullptr) return VELK_INVALID_HANDLE;
    return velk::handshake(s);
}

VELK_API int velk_secure_soc_close(velk_handle *soc) {
    if (soc == nullptr) return VELK_INVALID_HANDLE;
    velk::SecureSocket *s = as_socket(*soc);
    if (s == nullptr) return VELK_INVALID_HANDLE;
    if (s->state == velk::SocketState::kConnected) {
        // close_notify, without waiting for the peer's.
        ERR_clear_error();
        (void)SSL_shutdown(s->ssl);
        ERR_clear_error();
    }
    velk::destroy(s);
    *soc = nullptr;
    return 0;
}

VELK_API int velk_secure_soc_read(velk_handle soc, char *buffer, int size, int *moved) {
    velk::SecureSocket *s = as_socket(soc);
    int rc = velk::check_transfer(s, buffer, size, moved);
    if (rc != 0 || size == 0) return rc;
    int result = 0;
    bool ended = false;
    rc = velk::run_tls(s->ssl, s->fd, s->io_timeout.load(std::memory_order_relaxed),
                       [s, buffer, size] { return SSL_read(s->ssl, buffer, size); }, &result, &ended);
    if (ended) return 0;  // the peer has closed the connection: nothing moved
    // A read out of time has taken nothing from OpenSSL; what part of a
    // record arrived stays with it for the next read.
    if (rc == VELK_ERROR_TIMED_OUT) return rc;
    if (rc != 0) {
        s->state = velk::SocketState::kBroken;
        return rc;
    }
    *moved = result;
    return 0;
}

VELK_API int velk_secure_soc_write(velk_handle soc, const char *buffer, int size, int *moved) {
    velk::SecureSocket *s = as_socket(soc);
    int rc = velk::check_transfer(s, buffer, size, moved);
    if (rc != 0 || size == 0) return rc;
    int result = 0;
    rc = velk::run_tls(s->ssl, s->fd, s->io_timeout.load(std::memory_order_relaxed),
                       [s, buffer, size] { return SSL_write(s->ssl, buffer, size); }, &result);
    if (rc != 0) {
        // Also when out of time: part of a record may have gone.
        s->state = velk::SocketState::kBroken;
        return rc;
    }
    *moved = result;
    return 0;
}

VELK_API int velk_attribute_set_buffer(velk_handle handle, VELK_BUF_ID id, const char *buffer, int length) {
    size_t n = 0;
    velk::Environment *e = as_environment(handle);
    velk::SecureSocket *s = e == nullptr ? as_socket(handle) : nullptr;
    if (e == nullptr && s == nullptr) return VELK_INVALID_HANDLE;
    int rc = velk::text_length(buffer, length, &n);
    if (rc != 0) return rc;
    return e != nullptr ? velk::set_environment_buffer(e, id, buffer, n) : velk::set_socket_buffer(s, id, buffer, n);
}

VELK_API int velk_attribute_get_buffer(velk_handle handle, VELK_BUF_ID id, char **buffer, int *length) {
    if (buffer == nullptr || length == nullptr) return VELK_ATTRIBUTE_INVALID_LENGTH;
    if (velk::Environment *e = as_environment(handle)) return velk::get_environment_buffer(e, id, buffer, length);
    if (velk::SecureSocket *s = as_socket(handle)) return velk::get_socket_buffer(s, id, buffer, length);
    return VELK_INVALID_HANDLE;
}

VELK_API int velk_attribute_set_numeric_value(velk_handle handle, VELK_NUM_ID id, int value) {
    if (velk::Environment *e = as_environment(handle)) {
        if (id == VELK_PROTOCOL_MIN || id == VELK_PROTOCOL_MAX) {
            if (e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
            // A minimum below TLS 1.2 means TLS 1.2; a maximum must be one
            // that is offered.
            int lowest = id == VELK_PROTOCOL_MIN ? SSL3_VERSION : TLS1_2_VERSION;
            if (value != 0 && (value < lowest || value > TLS1_3_VERSION)) return VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE;
            (id == VELK_PROTOCOL_MIN ? e->protocol_min : e->protocol_max) = value;
            return 0;
        }
        if (id != VELK_V3_SESSION_TIMEOUT && id != VELK_SESSION_CACHE_SIZE) return VELK_ATTRIBUTE_INVALID_ID;
        if (e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
        int most = id == VELK_V3_SESSION_TIMEOUT ? velk::kMaxSessionTimeout : velk::kMaxSessionCacheSize;
        if (value < 0 || value > most) return VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE;
        (id == VELK_V3_SESSION_TIMEOUT ? e->session_timeout : e->session_cache_size) = value;
        return 0;
    }
    velk::SecureSocket *s = as_socket(handle);
    if (s == nullptr) return VELK_INVALID_HANDLE;
    switch (id) {
        case VELK_FD:
            if (s->state != velk::SocketState::kOpen) return VELK_INVALID_STATE;
            if (value < 0) return VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE;
            s->fd = value;
            return 0;
        case VELK_IO_TIMEOUT:
            // At any time: a call under way keeps the deadline it took.
            if (value < 0) return VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE;
            s->io_timeout.store(value, std::memory_order_relaxed);
            return 0;
        default:
            return VELK_ATTRIBUTE_INVALID_ID;
    }
}

VELK_API int velk_attribute_get_numeric_value(velk_handle handle, VELK_NUM_ID id, int *value) {
    if (value == nullptr) return VELK_ATTRIBUTE_INVALID_LENGTH;
    if (velk::Environment *e = as_environment(handle)) {
        if (id == VELK_V3_SESSION_TIMEOUT) {
            *value = e->session_timeout;
        } else if (id == VELK_SESSION_CACHE_SIZE) {
            *value = e->session_cache_size;
        } else if (id == VELK_PROTOCOL_MIN || id == VELK_PROTOCOL_MAX) {
            *value = id == VELK_PROTOCOL_MIN ? e->protocol_min : e->protocol_max;
        } else {
            return VELK_ATTRIBUTE_INVALID_ID;
        }
        return 0;
    }
    velk::SecureSocket *s = as_socket(handle);
    if (s == nullptr) return VELK_INVALID_HANDLE;
    switch (id) {
        case VELK_FD:
            *value = s->fd;
            return 0;
        case VELK_IO_TIMEOUT:
            *value = s->io_timeout.load(std::memory_order_relaxed);
            return 0;
        case VELK_BYTES_PENDING:
            *value = s->state == velk::SocketState::kConnected ? SSL_pending(s->ssl) : 0;
            return 0;
        case VELK_SESSION_RESUMED:
            if (s->state != velk::SocketState::kConnected) return VELK_INVALID_STATE;
            *value = s->resumed ? 1 : 0;
            return 0;
        case VELK_PROTOCOL_VERSION:
            if (s->state != velk::SocketState::kConnected) return VELK_INVALID_STATE;
            *value = SSL_version(s->ssl);
            return 0;
        case VELK_VERIFY_RESULT:
            if (!s->shaken) return VELK_INVALID_STATE;
            *value = static_cast<int>(s->verify_result);
            return 0;
        default:
            return VELK_ATTRIBUTE_INVALID_ID;
    }
}

// SSL version 2 (and 3, and TLS before 1.2) is never offered: switching it
// off is accepted and changes nothing; switching it on is refused. The
// checks of the server are the environment's.
VELK_API int velk_attribute_set_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE value) {
    velk::Environment *e = as_environment(handle);
    if (e == nullptr && as_socket(handle) == nullptr) return VELK_INVALID_HANDLE;
    if (id == VELK_PROTOCOL_SSLV2) return value == VELK_PROTOCOL_SSLV2_OFF ? 0 : VELK_ATTRIBUTE_INVALID_ENUMERATION;
    VELK_ENUM_VALUE *slot = e != nullptr ? velk::environment_enum(e, id) : nullptr;
    if (slot == nullptr) return VELK_ATTRIBUTE_INVALID_ID;
    if (!velk::enum_accepts(id, value)) return VELK_ATTRIBUTE_INVALID_ENUMERATION;
    if (e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
    *slot = value;
    return 0;
}

VELK_API int velk_attribute_get_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE *value) {
    if (value == nullptr) return VELK_ATTRIBUTE_INVALID_LENGTH;
    velk::Environment *e = as_environment(handle);
    if (e == nullptr && as_socket(handle) == nullptr) return VELK_INVALID_HANDLE;
    if (id == VELK_PROTOCOL_SSLV2) {
        *value = VELK_PROTOCOL_SSLV2_OFF;
        return 0;
    }
    VELK_ENUM_VALUE *slot = e != nullptr ? velk::environment_enum(e, id) : nullptr;
    if (slot == nullptr) return VELK_ATTRIBUTE_INVALID_ID;
    *value = *slot;
    return 0;
}

// The one callback: the key password of an environment, copied; NULL (or a
// NULL function) removes it.
VELK_API int velk_attribute_set_callback(velk_handle handle, int id, void *callback) {
    velk::Environment *e = as_environment(handle);
    if (e == nullptr && as_socket(handle) == nullptr) return VELK_INVALID_HANDLE;
    if (e == nullptr || id != VELK_CB_KEY_PASSWORD) return VELK_ATTRIBUTE_INVALID_ID;
    if (e->ready.load(std::memory_order_acquire)) return VELK_INVALID_STATE;
    e->key_password_callback =
        callback != nullptr ? *static_cast<const velk_password_callback *>(callback) : velk_password_callback{};
    return 0;
}

// Certificate information and certificates by label are not offered by
// this toolkit.
VELK_API int velk_attribute_get_cert_info(velk_handle, int, void **info) {
    if (info != nullptr) *info = nullptr;
    return VELK_API_NOT_AVAILABLE;
}

VELK_API int velk_get_cert_by_label(velk_handle, const char *, void **cert) {
    if (cert != nullptr) *cert = nullptr;
    return VELK_API_NOT_AVAILABLE;
}

}  // extern "C"
