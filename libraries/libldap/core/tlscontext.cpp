// tlscontext.cpp: TLS without a key database (see tlscontext.h).
//
// A context is a toolkit environment built from a snapshot of a handle's
// TLS settings: trust from the CA file or directory (the system's store when
// neither is set), the client certificate and key, CRLs, the protocol range,
// suites and groups, and the checks of the server's certificate. The
// contexts that can still be found live in one list; a handle whose settings
// equal a listed context's takes that one, so the files (the system store's
// anchors among them) are read once per context, not once per connection.
// A context is closed when nothing refers to it any longer: no handle keeps
// it, no connection runs in it, and it is not among the few contexts used
// last, which stay open after their last handle goes (so that a program
// that opens one handle at a time reads its files once, not once a
// connection). NEWCTX and a changed file under
// LDAP_OPT_X_TLS_AUTO_RELOAD take a context off the list, so that later
// connections get a new one; the connections in the old one go on in it.
// The key password (from its file or the application's callback) goes to
// the toolkit and nowhere else; the copy read from the file is wiped.
#include "tlscontext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "sslconn.h"
#include "sslenv.h"
#include "trace.h"

namespace qorldap {

namespace {

constexpr unsigned kProgress = LDAP_DEBUG_TRACE;
constexpr unsigned kError = LDAP_DEBUG_ERROR;

constexpr char kPackage[] = "velk5ssl";
// The longest key password file read.
constexpr size_t kLongestPasswordFile = 4096;
// The files of AUTO_RELOAD are looked at no more often than this.
constexpr long kReloadCheckSeconds = 1;

// The files a context is built from, in the order of their stamps.
constexpr TlsText kWatched[] = {kTlsCaFile, kTlsCaDir, kTlsCertFile, kTlsKeyFile, kTlsCrlFile,
                                kTlsKeyPasswordFile};
constexpr size_t kWatchedCount = sizeof kWatched / sizeof kWatched[0];

// What a file was like when a context read it.
struct FileStamp {
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

}  // namespace

struct TlsContext {
    TlsContext *next;  // in the list of contexts that can be found
    bool listed;
    TlsSettings settings;  // the snapshot it was built from
    velk_handle env;
    int refs;              // handles keeping it and connections in it
    unsigned generation;   // the process's NEWCTX count when it was built
    FileStamp stamps[kWatchedCount];
    struct timespec checked;  // when the stamps were last compared
};

namespace {

// Guarded by SslMutex.
TlsContext *g_contexts = nullptr;
// Bumped by NEWCTX on no handle, which takes no lock but the defaults':
// contexts built before are not found again.
unsigned g_generation = 0;

unsigned generation() { return __atomic_load_n(&g_generation, __ATOMIC_RELAXED); }

// SslMutex for the life of the object.
class SslHeld {
  public:
    SslHeld() noexcept : held_(ldap_init_all_mutex() == 0 && ldap_mutex_lock(&SslMutex) == 0) {}
    ~SslHeld() {
        if (held_) ldap_mutex_unlock(&SslMutex);
    }
    SslHeld(const SslHeld &) = delete;
    SslHeld &operator=(const SslHeld &) = delete;
    bool held() const noexcept { return held_; }

  private:
    bool held_;
};

bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Equal settings build equal contexts (AUTO_RELOAD and the TLS mode do not
// change what is built).
bool same_settings(const TlsSettings &a, const TlsSettings &b) {
    for (int i = 0; i < kTlsTextCount; i++) {
        if (!same_text(a.text[i], b.text[i])) return false;
    }
    return a.require_cert == b.require_cert && a.require_san == b.require_san && a.crlcheck == b.crlcheck &&
           a.protocol_min == b.protocol_min && a.protocol_max == b.protocol_max && a.ocsp == b.ocsp &&
           a.password_cb.fn == b.password_cb.fn && a.password_cb.arg == b.password_cb.arg;
}

FileStamp stamp_of(const char *path) {
    FileStamp s{};
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    // A directory's size says nothing; its time changes with its names.
    s.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

bool same_stamp(const FileStamp &a, const FileStamp &b) {
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

void take_stamps(TlsContext *ctx) {
    for (size_t i = 0; i < kWatchedCount; i++) ctx->stamps[i] = stamp_of(ctx->settings.text[kWatched[i]]);
}

struct timespec now() {
    struct timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// True when a file of ctx changed since it was built; looks at most once a
// second.
bool files_changed(TlsContext *ctx) {
    struct timespec t = now();
    if (t.tv_sec - ctx->checked.tv_sec < kReloadCheckSeconds) return false;
    ctx->checked = t;
    for (size_t i = 0; i < kWatchedCount; i++) {
        if (!same_stamp(ctx->stamps[i], stamp_of(ctx->settings.text[kWatched[i]]))) return true;
    }
    return false;
}

void unlist(TlsContext *ctx) {
    if (!ctx->listed) return;
    for (TlsContext **p = &g_contexts; *p != nullptr; p = &(*p)->next) {
        if (*p == ctx) {
            *p = ctx->next;
            break;
        }
    }
    ctx->listed = false;
    ctx->next = nullptr;
}

// Closes and frees ctx. Caller holds SslMutex.
void destroy(TlsContext *ctx) {
    unlist(ctx);
    if (ctx->env != nullptr) {
        LDAP_TRACE(kProgress, "TLS context %p closed\n", static_cast<void *>(ctx));
        int rc = pVelkEnvClose(&ctx->env);
        if (rc != 0) LDAP_TRACE(kError, "TLS context: velk_environment_close() rc=%d %s\n", rc, getVelkError(rc));
    }
    tls_settings_clear(&ctx->settings);
    std::free(ctx);
}

// Drops one reference. Caller holds SslMutex.
void let_go(TlsContext *ctx) {
    if (ctx == nullptr) return;
    if (--ctx->refs == 0) destroy(ctx);
}

// The contexts used last, most recent first, each with a reference of its
// own. Guarded by SslMutex.
constexpr int kResident = 4;
TlsContext *g_resident[kResident] = {};

// Lets go of the resident contexts that cannot be found again (NEWCTX, a
// changed file, a new generation).
void sweep_resident() {
    int kept = 0;
    for (int i = 0; i < kResident; i++) {
        TlsContext *c = g_resident[i];
        g_resident[i] = nullptr;
        if (c == nullptr) continue;
        if (c->listed && c->generation == generation()) {
            g_resident[kept++] = c;
        } else {
            let_go(c);
        }
    }
}

// Puts ctx first among the resident contexts, the oldest one leaving when
// they are all taken.
void make_resident(TlsContext *ctx) {
    int at = kResident - 1;
    for (int i = 0; i < kResident; i++) {
        if (g_resident[i] == ctx) {
            at = i;
            break;
        }
    }
    if (g_resident[at] != ctx) {
        let_go(g_resident[at]);
        g_resident[at] = nullptr;
        ctx->refs++;
    }
    for (int i = at; i > 0; i--) g_resident[i] = g_resident[i - 1];
    g_resident[0] = ctx;
}

// ---- Building --------------------------------------------------------------------

// What building a context gave: an LDAP code and the toolkit's code.
struct BuildResult {
    int code;
    int toolkit;
    const char *step;  // what was refused, for the error text
};

int velk_require(int value) {
    switch (value) {
        case LDAP_OPT_X_TLS_NEVER:
            return VELK_REQUIRE_CERT_NEVER;
        case LDAP_OPT_X_TLS_ALLOW:
            return VELK_REQUIRE_CERT_ALLOW;
        case LDAP_OPT_X_TLS_TRY:
            return VELK_REQUIRE_CERT_TRY;
        default:  // HARD and DEMAND
            return VELK_REQUIRE_CERT_DEMAND;
    }
}

int velk_crl(int value) {
    return value == LDAP_OPT_X_TLS_CRL_PEER  ? VELK_CRL_PEER
           : value == LDAP_OPT_X_TLS_CRL_ALL ? VELK_CRL_ALL
                                             : VELK_CRL_NONE;
}

int velk_ocsp(int value) {
    return value == LDAP_OPT_X_TLS_OCSP_OFF       ? VELK_OCSP_STAPLING_OFF
           : value == LDAP_OPT_X_TLS_OCSP_REQUIRE ? VELK_OCSP_STAPLING_REQUIRE
                                                  : VELK_OCSP_STAPLING_CHECK;
}

// Reads the key password file into buffer (at most size - 1 bytes, without
// the line end); false when it cannot be read or is too long.
bool read_password_file(const char *path, char *buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) < size;
    size_t got = 0;
    while (ok && got < size - 1) {
        ssize_t n = read(fd, buffer + got, size - 1 - got);
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) {
        explicit_bzero(buffer, size);
        return false;
    }
    while (got > 0 && (buffer[got - 1] == '\n' || buffer[got - 1] == '\r')) got--;
    buffer[got] = '\0';
    return true;
}

constexpr VELK_BUF_ID kBufferOf[kTlsTextCount] = {VELK_CA_FILE,  VELK_CA_DIR,       VELK_CERT_FILE, VELK_KEY_FILE,
                                                  VELK_CRL_FILE, VELK_CIPHER_SUITE, VELK_ECNAME,    VELK_KEY_PW};
constexpr const char *kTextName[kTlsTextCount] = {"CA file",       "CA directory", "certificate file",
                                                  "key file",      "CRL file",     "cipher suite",
                                                  "curve names",   "key password file"};

BuildResult set_attributes(velk_handle env, const TlsSettings &s) {
    for (int i = 0; i < kTlsTextCount; i++) {
        if (i == kTlsKeyPasswordFile || s.text[i] == nullptr || s.text[i][0] == '\0') continue;
        int rc = pVelkAttributeSetBuffer(env, kBufferOf[i], s.text[i], 0);
        if (rc != 0) return {LDAP_SSL_BAD_PARAMETER, rc, kTextName[i]};
    }
    if (const char *file = s.text[kTlsKeyPasswordFile]; file != nullptr && file[0] != '\0') {
        char password[kLongestPasswordFile];
        if (!read_password_file(file, password, sizeof password)) {
            return {LDAP_SSL_PASSWORD_MISSING, 0, "key password file"};
        }
        int rc = pVelkAttributeSetBuffer(env, VELK_KEY_PW, password, 0);
        explicit_bzero(password, sizeof password);
        if (rc != 0) return {LDAP_SSL_PASSWORD_MISSING, rc, "key password"};
    }
    if (s.password_cb.fn != nullptr) {
        velk_password_callback cb{s.password_cb.fn, s.password_cb.arg};
        int rc = pVelkAttributeSetCallback(env, VELK_CB_KEY_PASSWORD, &cb);
        if (rc != 0) return {LDAP_SSL_BAD_PARAMETER, rc, "key password callback"};
    }
    if (s.protocol_min != 0) {
        int rc = pVelkAttributeSetNumericValue(env, VELK_PROTOCOL_MIN, s.protocol_min);
        if (rc != 0) return {LDAP_SSL_BAD_PARAMETER, rc, "lowest protocol version"};
    }
    if (s.protocol_max != 0) {
        int rc = pVelkAttributeSetNumericValue(env, VELK_PROTOCOL_MAX, s.protocol_max);
        if (rc != 0) return {LDAP_SSL_BAD_PARAMETER, rc, "highest protocol version"};
    }
    struct {
        VELK_ENUM_ID id;
        int value;
        const char *name;
    } const enums[] = {
        {VELK_REQUIRE_CERT, velk_require(s.require_cert), "certificate check"},
        {VELK_REQUIRE_SAN, velk_require(s.require_san), "subjectAltName check"},
        {VELK_CRL_CHECK, velk_crl(s.crlcheck), "CRL check"},
        {VELK_OCSP_STAPLING, velk_ocsp(s.ocsp), "OCSP stapling"},
    };
    for (const auto &e : enums) {
        int rc = pVelkAttributeSetEnum(env, e.id, static_cast<VELK_ENUM_VALUE>(e.value));
        if (rc != 0) return {LDAP_SSL_BAD_PARAMETER, rc, e.name};
    }
    return {LDAP_SUCCESS, 0, nullptr};
}

// Builds a context from s. Caller holds SslMutex with the toolkit bound.
BuildResult build(const TlsSettings &s, TlsContext **out) {
    *out = nullptr;
    unique_free<TlsContext> ctx(static_cast<TlsContext *>(std::calloc(1, sizeof(TlsContext))));
    if (ctx == nullptr) return {LDAP_NO_MEMORY, 0, nullptr};
    ctx->settings = kTlsDefaultSettings;
    if (!tls_settings_copy(&ctx->settings, s)) return {LDAP_NO_MEMORY, 0, nullptr};
    // Taken before the files are read: a change while they are read shows
    // at the next look.
    take_stamps(ctx.get());
    ctx->checked = now();
    int rc = pVelkEnvOpen(&ctx->env);
    BuildResult r{LDAP_SUCCESS, 0, nullptr};
    if (rc != 0) {
        ctx->env = nullptr;
        r = {LDAP_SSL_INIT_CALL_FAILED, rc, nullptr};
    } else {
        r = set_attributes(ctx->env, s);
        if (r.code == LDAP_SUCCESS && (rc = pVelkEnvInit(ctx->env)) != 0) r = {LDAP_SSL_INIT_CALL_FAILED, rc, nullptr};
    }
    if (r.code != LDAP_SUCCESS) {
        LDAP_TRACE(kError, "TLS context: building failed (%d), toolkit rc=%d %s\n", r.code, r.toolkit,
                   getVelkError(r.toolkit));
        destroy(ctx.release());
        return r;
    }
    ctx->generation = generation();
    ctx->refs = 1;
    ctx->listed = true;
    ctx->next = g_contexts;
    g_contexts = ctx.get();
    LDAP_TRACE(kProgress, "TLS context %p built\n", static_cast<void *>(ctx.get()));
    *out = ctx.release();
    return r;
}

// Whether ctx may serve settings s now: still listed, of this generation,
// built from equal settings, and its files unchanged when they are watched.
bool still_good(TlsContext *ctx, const TlsSettings &s) {
    if (!ctx->listed || ctx->generation != generation() || !same_settings(ctx->settings, s)) return false;
    if (s.auto_reload && files_changed(ctx)) {
        LDAP_TRACE(kProgress, "TLS context %p: its files changed, a new one is built\n", static_cast<void *>(ctx));
        unlist(ctx);
        return false;
    }
    return true;
}

// The context for the handle's settings, with a reference for the caller;
// the handle keeps one too. Caller holds SslMutex with the toolkit bound.
BuildResult context_for(TlsHandleState *state, TlsContext **out) {
    const TlsSettings &s = state->settings;
    sweep_resident();
    if (state->new_context) {
        // NEWCTX on the handle: the context of these settings is not found again.
        state->new_context = false;
        for (TlsContext *c = g_contexts; c != nullptr; c = c->next) {
            if (c->generation == generation() && same_settings(c->settings, s)) {
                unlist(c);
                break;
            }
        }
    }
    TlsContext *ctx = state->kept;
    if (ctx == nullptr || !still_good(ctx, s)) {
        ctx = nullptr;
        for (TlsContext *c = g_contexts; c != nullptr; c = c->next) {
            if (still_good(c, s)) {
                ctx = c;
                break;
            }
        }
        if (ctx != nullptr) {
            ctx->refs++;
        } else {
            BuildResult r = build(s, &ctx);
            if (r.code != LDAP_SUCCESS) return r;
        }
        let_go(state->kept);
        state->kept = ctx;
    }
    make_resident(ctx);
    ctx->refs++;
    *out = ctx;
    return {LDAP_SUCCESS, 0, nullptr};
}

// ---- Error texts -------------------------------------------------------------------

// The cause of a refused handshake in words.
const char *handshake_cause(int toolkit, int verify) {
    switch (verify) {  // OpenSSL's X509_V_ERR_* numbers
        case 2:
        case 19:
        case 20:
        case 21:
            return "the server's certificate is not signed by a trusted CA (unknown CA)";
        case 18:
            return "the server's certificate is self-signed and not trusted (unknown CA)";
        case 9:
            return "the server's certificate is not yet valid";
        case 10:
            return "the server's certificate has expired";
        case 23:
            return "the server's certificate is revoked";
        case 3:
            return "no CRL of the server certificate's issuer";
        case 62:
        case 64:
            return "the server's certificate does not name the host (wrong host)";
        default:
            break;
    }
    switch (toolkit) {
        case VELK_ERROR_BAD_DATE:
            return "the server's certificate has expired or is not yet valid";
        case VELK_ERROR_BAD_PEER:
            return "the server's certificate does not name the host (wrong host)";
        case VELK_ERROR_SELF_SIGNED:
            return "the server's certificate is self-signed and not trusted (unknown CA)";
        case VELK_ERROR_CERT_VALIDATION:
            return "the server's certificate could not be verified";
        case VELK_ERROR_CERT_REVOKED:
            return "the server's certificate is revoked";
        case VELK_ERROR_OCSP:
            return "the server's OCSP response is missing or does not verify";
        case VELK_ERROR_CRL_MISSING:
            return "no CRL of the server certificate's issuer";
        case VELK_ERROR_TIMED_OUT:
            return "the handshake ran out of time";
        default:
            return "the TLS handshake failed";
    }
}

// The cause of a context that could not be built, in words.
const char *build_cause(int toolkit) {
    switch (toolkit) {
        case VELK_ERROR_PEM_FILE:
            return "a CA, certificate, key or CRL file is missing or not PEM (bad PEM file)";
        case VELK_ERROR_BAD_KEY_PASSWORD:
            return "the key password does not open the key (wrong key password)";
        case VELK_ERROR_KEY_MISMATCH:
            return "the key is not that of the certificate";
        default:
            return "the TLS settings were refused";
    }
}

// Leaves code, the toolkit's code and text in the handle.
int fail(LDAP *ld, int code, int toolkit, const char *text) {
    ld->extError = toolkit;
    char message[400];
    const char *name = getVelkError(toolkit);
    if (toolkit != 0 && std::strncmp(name, "Unknown", 7) != 0) {
        std::snprintf(message, sizeof message, "TLS could not be set up: %s (%s)", text, name);
    } else if (toolkit != 0) {
        std::snprintf(message, sizeof message, "TLS could not be set up: %s (toolkit code %d)", text, toolkit);
    } else {
        std::snprintf(message, sizeof message, "TLS could not be set up: %s", text);
    }
    std::free(ld->ld_matched);
    ld->ld_matched = nullptr;
    std::free(ld->ld_error);
    ld->ld_error = dup_string(message);
    return set_error(ld, code);
}

int fail_build(LDAP *ld, const BuildResult &r) {
    if (r.code == LDAP_NO_MEMORY) return set_error(ld, LDAP_NO_MEMORY);
    char text[200];
    if (r.step != nullptr && r.toolkit == 0) {
        std::snprintf(text, sizeof text, "the %s cannot be read", r.step);
    } else if (r.step != nullptr && r.toolkit != VELK_ERROR_PEM_FILE && r.toolkit != VELK_ERROR_BAD_KEY_PASSWORD) {
        std::snprintf(text, sizeof text, "the %s was refused", r.step);
    } else {
        std::snprintf(text, sizeof text, "%s", build_cause(r.toolkit));
    }
    return fail(ld, r.code, r.toolkit, text);
}

// The handshake's refusal, with the toolkit's own words when it has them.
int fail_handshake(LDAP *ld, velk_handle soc, int rc) {
    int verify = 0;
    if (pVelkAttributeGetNumericValue(soc, VELK_VERIFY_RESULT, &verify) != 0) verify = 0;
    char *why = nullptr;
    int length = 0;
    char text[300];
    const char *cause = handshake_cause(rc, verify);
    if (pVelkAttributeGetBuffer(soc, VELK_VERIFY_ERROR_TEXT, &why, &length) == 0 &&
        velk_text_length(why, length) > 0) {
        std::snprintf(text, sizeof text, "%s: %.*s", cause, velk_text_length(why, length), why);
    } else {
        std::snprintf(text, sizeof text, "%s", cause);
    }
    return fail(ld, LDAP_SSL_CONNECT_FAILED, rc, text);
}

int put_text(const char *text, int length, void *outvalue) {
    auto **out = static_cast<char **>(outvalue);
    *out = nullptr;
    if (text == nullptr) return LDAP_SUCCESS;
    *out = length < 0 ? dup_string(text) : strndup(text, static_cast<size_t>(length));
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

// A text attribute of the handle's secured connection into *outvalue (NULL
// when there is none).
int put_connection_text(const LDAP *ld, VELK_BUF_ID id, void *outvalue) {
    velk_handle soc = ld != nullptr ? connected_secure_socket(ld) : nullptr;
    if (soc == nullptr) return put_text(nullptr, 0, outvalue);
    char *text = nullptr;
    int length = 0;
    if (pVelkAttributeGetBuffer(soc, id, &text, &length) != 0) return put_text(nullptr, 0, outvalue);
    return put_text(text, velk_text_length(text, length), outvalue);
}

int put_peer_cert(const LDAP *ld, void *outvalue) {
    auto *bv = static_cast<berval *>(outvalue);
    *bv = berval{0, nullptr};
    velk_handle soc = ld != nullptr ? connected_secure_socket(ld) : nullptr;
    if (soc == nullptr) return LDAP_SUCCESS;
    char *der = nullptr;
    int length = 0;
    if (pVelkAttributeGetBuffer(soc, VELK_PEER_CERT, &der, &length) != 0 || der == nullptr || length <= 0) {
        return LDAP_SUCCESS;
    }
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
    if (copy == nullptr) return LDAP_NO_MEMORY;
    std::memcpy(copy, der, static_cast<size_t>(length));
    *bv = berval{static_cast<ber_len_t>(length), copy};
    return LDAP_SUCCESS;
}

int set_text(TlsSettings *s, TlsText which, const void *invalue) {
    char *copy = nullptr;
    if (invalue != nullptr && (copy = dup_string(static_cast<const char *>(invalue))) == nullptr) {
        return LDAP_NO_MEMORY;
    }
    std::free(s->text[which]);
    s->text[which] = copy;
    return LDAP_SUCCESS;
}

// An int option within [low, high].
int set_int(int *field, const void *invalue, int low, int high) {
    if (invalue == nullptr) return LDAP_PARAM_ERROR;
    int v = *static_cast<const int *>(invalue);
    if (v < low || v > high) return LDAP_PARAM_ERROR;
    *field = v;
    return LDAP_SUCCESS;
}

// A protocol version: 0 for none, else SSL 3.0 to TLS 1.3 and beyond in the
// form (major << 8) + minor.
int set_protocol(int *field, const void *invalue) {
    if (invalue == nullptr) return LDAP_PARAM_ERROR;
    int v = *static_cast<const int *>(invalue);
    if (v != 0 && (v < LDAP_OPT_X_TLS_PROTOCOL_SSL3 || v > 0x03FF)) return LDAP_PARAM_ERROR;
    *field = v;
    return LDAP_SUCCESS;
}

int text_option(int option) {
    switch (option) {
        case LDAP_OPT_X_TLS_CACERTFILE:
            return kTlsCaFile;
        case LDAP_OPT_X_TLS_CACERTDIR:
            return kTlsCaDir;
        case LDAP_OPT_X_TLS_CERTFILE:
            return kTlsCertFile;
        case LDAP_OPT_X_TLS_KEYFILE:
            return kTlsKeyFile;
        case LDAP_OPT_X_TLS_CRLFILE:
            return kTlsCrlFile;
        case LDAP_OPT_X_TLS_CIPHER_SUITE:
            return kTlsCipherSuite;
        case LDAP_OPT_X_TLS_ECNAME:
            return kTlsEcName;
        case LDAP_OPT_X_TLS_KEYPASSWORD_FILE:
            return kTlsKeyPasswordFile;
        default:
            return -1;
    }
}

}  // namespace

bool tls_settings_copy(TlsSettings *to, const TlsSettings &from) noexcept {
    if (to == &from) return true;
    char *copies[kTlsTextCount] = {};
    for (int i = 0; i < kTlsTextCount; i++) {
        if (from.text[i] == nullptr) continue;
        copies[i] = dup_string(from.text[i]);
        if (copies[i] == nullptr) {
            for (char *c : copies) std::free(c);
            return false;
        }
    }
    tls_settings_clear(to);
    *to = from;
    std::memcpy(to->text, copies, sizeof copies);
    return true;
}

void tls_settings_clear(TlsSettings *s) noexcept {
    for (char *t : s->text) std::free(t);
    *s = kTlsDefaultSettings;
}

TlsHandleState *new_tls_state(const TlsSettings &defaults) noexcept {
    auto *state = static_cast<TlsHandleState *>(std::calloc(1, sizeof(TlsHandleState)));
    if (state == nullptr) return nullptr;
    state->settings = kTlsDefaultSettings;
    if (!tls_settings_copy(&state->settings, defaults)) {
        std::free(state);
        return nullptr;
    }
    return state;
}

void free_tls_state(TlsHandleState *state) noexcept {
    if (state == nullptr) return;
    if (state->kept != nullptr || state->connection != nullptr) {
        SslHeld lock;
        let_go(state->connection);
        let_go(state->kept);
    }
    tls_settings_clear(&state->settings);
    std::free(state);
}

bool is_tls_option(int option) noexcept {
    switch (option) {
        case LDAP_OPT_X_TLS:
        case LDAP_OPT_X_TLS_REQUIRE_CERT:
        case LDAP_OPT_X_TLS_REQUIRE_SAN:
        case LDAP_OPT_X_TLS_CRLCHECK:
        case LDAP_OPT_X_TLS_PROTOCOL_MIN:
        case LDAP_OPT_X_TLS_PROTOCOL_MAX:
        case LDAP_OPT_X_TLS_NEWCTX:
        case LDAP_OPT_X_TLS_PACKAGE:
        case LDAP_OPT_X_TLS_VERSION:
        case LDAP_OPT_X_TLS_CIPHER:
        case LDAP_OPT_X_TLS_PEERCERT:
        case LDAP_OPT_X_TLS_KEYPASSWORD_CB:
        case LDAP_OPT_X_TLS_OCSP_STAPLING:
        case LDAP_OPT_X_TLS_AUTO_RELOAD:
            return true;
        default:
            return text_option(option) != -1;
    }
}

int tls_set_option(TlsSettings *s, TlsHandleState *state, int option, const void *invalue) noexcept {
    if (int which = text_option(option); which != -1) return set_text(s, static_cast<TlsText>(which), invalue);
    switch (option) {
        case LDAP_OPT_X_TLS:
            return set_int(&s->mode, invalue, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_TRY);
        case LDAP_OPT_X_TLS_REQUIRE_CERT:
            return set_int(&s->require_cert, invalue, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_TRY);
        case LDAP_OPT_X_TLS_REQUIRE_SAN:
            return set_int(&s->require_san, invalue, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_TRY);
        case LDAP_OPT_X_TLS_CRLCHECK:
            return set_int(&s->crlcheck, invalue, LDAP_OPT_X_TLS_CRL_NONE, LDAP_OPT_X_TLS_CRL_ALL);
        case LDAP_OPT_X_TLS_PROTOCOL_MIN:
            return set_protocol(&s->protocol_min, invalue);
        case LDAP_OPT_X_TLS_PROTOCOL_MAX:
            return set_protocol(&s->protocol_max, invalue);
        case LDAP_OPT_X_TLS_OCSP_STAPLING:
            return set_int(&s->ocsp, invalue, LDAP_OPT_X_TLS_OCSP_OFF, LDAP_OPT_X_TLS_OCSP_REQUIRE);
        case LDAP_OPT_X_TLS_AUTO_RELOAD:
            return set_int(&s->auto_reload, invalue, 0, 1);
        case LDAP_OPT_X_TLS_KEYPASSWORD_CB: {
            const auto *cb = static_cast<const LDAPTLSPasswordCallback *>(invalue);
            s->password_cb = cb != nullptr ? *cb : LDAPTLSPasswordCallback{nullptr, nullptr};
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_X_TLS_NEWCTX: {
            // A client context only: a non-zero value asks for a server's.
            if (invalue == nullptr || *static_cast<const int *>(invalue) != 0) return LDAP_PARAM_ERROR;
            if (state != nullptr) {
                state->new_context = true;
            } else {
                __atomic_add_fetch(&g_generation, 1, __ATOMIC_RELAXED);
            }
            return LDAP_SUCCESS;
        }
        default:  // the read-only ones
            return LDAP_PARAM_ERROR;
    }
}

int tls_get_option(const TlsSettings &s, LDAP *ld, int option, void *outvalue) noexcept {
    if (outvalue == nullptr) return LDAP_PARAM_ERROR;
    if (int which = text_option(option); which != -1) return put_text(s.text[which], -1, outvalue);
    int *out = static_cast<int *>(outvalue);
    switch (option) {
        case LDAP_OPT_X_TLS:
            *out = s.mode;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_REQUIRE_CERT:
            *out = s.require_cert;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_REQUIRE_SAN:
            *out = s.require_san;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_CRLCHECK:
            *out = s.crlcheck;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_PROTOCOL_MIN:
            *out = s.protocol_min;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_PROTOCOL_MAX:
            *out = s.protocol_max;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_OCSP_STAPLING:
            *out = s.ocsp;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_AUTO_RELOAD:
            *out = s.auto_reload;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_KEYPASSWORD_CB:
            *static_cast<LDAPTLSPasswordCallback *>(outvalue) = s.password_cb;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_TLS_PACKAGE:
            return put_text(kPackage, -1, outvalue);
        case LDAP_OPT_X_TLS_VERSION:
            return put_connection_text(ld, VELK_PROTOCOL_NAME, outvalue);
        case LDAP_OPT_X_TLS_CIPHER:
            return put_connection_text(ld, VELK_CIPHER_NAME, outvalue);
        case LDAP_OPT_X_TLS_PEERCERT:
            return put_peer_cert(ld, outvalue);
        default:  // NEWCTX: set only
            return LDAP_PARAM_ERROR;
    }
}

bool tls_hard(const LDAP *ld) noexcept {
    const ldapreq *state = ld->ld_requests;
    return state != nullptr && state->tls.state != nullptr &&
           state->tls.state->settings.mode == LDAP_OPT_X_TLS_HARD;
}

void tls_connection_closed(LDAP *ld) noexcept {
    ldapreq *state = ld->ld_requests;
    if (state == nullptr || state->tls.state == nullptr || state->tls.state->connection == nullptr) return;
    SslHeld lock;
    let_go(state->tls.state->connection);
    state->tls.state->connection = nullptr;
}

int tls_secure_connection(LDAP *ld) noexcept {
    ld->extError = 0;
    ldapreq *state = exchange_state(ld);
    if (state == nullptr || state->tls.state == nullptr) return set_error(ld, LDAP_NO_MEMORY);
    Sockbuf *sb = ld->ld_sb;
    if (state->setup.local_connection) {
        LDAP_TRACE(kError, "tls_secure_connection: an ldapi:// connection is not secured\n");
        return set_error(ld, LDAP_NOT_SUPPORTED);
    }
    TlsHandleState *tls = state->tls.state;
    // A context left from the connection before goes first.
    discard_secure_socket(sb);
    if (tls->connection != nullptr) tls_connection_closed(ld);
    TlsContext *ctx = nullptr;
    {
        SslHeld lock;
        if (!lock.held()) return set_error(ld, LDAP_LOCK_NOT_OBTAINED);
        if (loadVelkShared() != LDAP_SUCCESS) {
            return fail(ld, LDAP_SSL_LIBRARY_NOT_LOADED, 0, "the SSL toolkit cannot be loaded");
        }
        BuildResult r = context_for(tls, &ctx);
        if (r.code != LDAP_SUCCESS) return fail_build(ld, r);
    }
    tls->connection = ctx;
    auto *cell = static_cast<velk_handle *>(std::calloc(1, sizeof(velk_handle)));
    if (cell == nullptr) return set_error(ld, LDAP_NO_MEMORY);
    sb->velkSocHandle = cell;
    int rc = pVelkSecureSocOpen(ctx->env, cell);
    if (rc != 0) {
        LDAP_TRACE(kError, "tls_secure_connection: velk_secure_soc_open() rc=%d %s\n", rc, getVelkError(rc));
        return fail(ld, LDAP_SSL_INIT_CALL_FAILED, rc, "no secure socket could be opened");
    }
    velk_handle soc = *cell;
    rc = pVelkAttributeSetNumericValue(soc, VELK_FD, sb->sb_sd);
    if (rc != 0) return fail(ld, LDAP_SSL_BAD_PARAMETER, rc, "the socket was refused");
    if (ld->ssl_cipher != nullptr) {
        rc = pVelkAttributeSetBuffer(soc, VELK_V3_CIPHER_SPECS, ld->ssl_cipher, 0);
        if (rc != 0) return fail(ld, LDAP_SSL_BAD_PARAMETER, rc, "the cipher specs were refused");
    }
    name_peer(ld, soc);
    limit_handshake(ld, soc);
    rc = pVelkSecureSocInit(soc);
    if (rc != 0) {
        LDAP_TRACE(kError, "tls_secure_connection: velk_secure_soc_init() rc=%d %s\n", rc, getVelkError(rc));
        return fail_handshake(ld, soc, rc);
    }
    LDAP_TRACE(kProgress, "tls_secure_connection: secured in TLS context %p\n", static_cast<void *>(ctx));
    return LDAP_SUCCESS;
}

}  // namespace qorldap
