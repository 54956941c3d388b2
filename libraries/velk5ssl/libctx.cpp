// libctx.cpp: the OpenSSL library context that the toolkit's TLS contexts
// work in (libctx.h).
#include "libctx.h"

#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "errqueue.h"

namespace velk {

void fill_algorithm_tables(OSSL_LIB_CTX *ctx) noexcept {
    EVP_MD_do_all_provided(ctx, [](EVP_MD *, void *) {}, nullptr);
    EVP_CIPHER_do_all_provided(ctx, [](EVP_CIPHER *, void *) {}, nullptr);
    EVP_MAC_do_all_provided(ctx, [](EVP_MAC *, void *) {}, nullptr);
    EVP_KDF_do_all_provided(ctx, [](EVP_KDF *, void *) {}, nullptr);
    EVP_RAND_do_all_provided(ctx, [](EVP_RAND *, void *) {}, nullptr);
    EVP_KEYMGMT_do_all_provided(ctx, [](EVP_KEYMGMT *, void *) {}, nullptr);
    EVP_KEYEXCH_do_all_provided(ctx, [](EVP_KEYEXCH *, void *) {}, nullptr);
    EVP_KEM_do_all_provided(ctx, [](EVP_KEM *, void *) {}, nullptr);
    EVP_SIGNATURE_do_all_provided(ctx, [](EVP_SIGNATURE *, void *) {}, nullptr);
    EVP_ASYM_CIPHER_do_all_provided(ctx, [](EVP_ASYM_CIPHER *, void *) {}, nullptr);
    OSSL_DECODER_do_all_provided(ctx, [](OSSL_DECODER *, void *) {}, nullptr);
    OSSL_ENCODER_do_all_provided(ctx, [](OSSL_ENCODER *, void *) {}, nullptr);
}

namespace {

constexpr char kProviderName[] = "velk5ssl";

// The key types whose public keys a handshake decodes: those of the
// certificates that sign in TLS 1.2 and 1.3.
constexpr const char *kSigningKeyTypes[] = {"RSA", "RSA-PSS", "EC", "ED25519", "ED448", "DSA"};

// The ciphers of TLS suites: the record layer's and those that OpenSSL's
// TLS layer looks for when it lists the suites it can offer.
constexpr const char *kTlsCiphers[] = {
    "AES-128-CBC",           "AES-256-CBC",           "AES-128-GCM",             "AES-256-GCM",
    "AES-128-CCM",           "AES-256-CCM",           "ARIA-128-GCM",            "ARIA-256-GCM",
    "CAMELLIA-128-CBC",      "CAMELLIA-256-CBC",      "ChaCha20-Poly1305",       "DES-EDE3-CBC",
    "AES-128-CBC-HMAC-SHA1", "AES-256-CBC-HMAC-SHA1", "AES-128-CBC-HMAC-SHA256", "AES-256-CBC-HMAC-SHA256",
};

// Room for every algorithm kept of a kind (the default provider has some
// forty decoders and a hundred and twenty ciphers).
constexpr size_t kMaxKept = 64;

// The algorithms of one kind that the provider offers, ended by an empty one.
struct Kept {
    OSSL_ALGORITHM list[kMaxKept + 1] = {};
};

// The state of the process's TLS library context; written once, under
// g_once, before any TLS context is made.
struct TlsLibraryContext {
    OSSL_LIB_CTX *algorithms = nullptr;  // where the default provider runs
    OSSL_PROVIDER *provider = nullptr;   // the default provider, in it
    OSSL_LIB_CTX *tls = nullptr;         // the TLS contexts' own, or nullptr
    OSSL_FUNC_provider_get_params_fn *get_params = nullptr;
    OSSL_FUNC_provider_gettable_params_fn *gettable_params = nullptr;
    OSSL_FUNC_provider_get_capabilities_fn *get_capabilities = nullptr;
    Kept decoders;
    Kept ciphers;
    bool memory_failed = false;
};

TlsLibraryContext g_context;
std::once_flag g_once;

// ---- The provider ------------------------------------------------------------------
//
// Its provider context is the default provider's, which every algorithm it
// hands out is given back.

const OSSL_ALGORITHM *query_operation(void *, int operation, int *no_store) {
    if (operation == OSSL_OP_DECODER || operation == OSSL_OP_CIPHER) {
        *no_store = 0;
        return operation == OSSL_OP_DECODER ? g_context.decoders.list : g_context.ciphers.list;
    }
    return OSSL_PROVIDER_query_operation(g_context.provider, operation, no_store);
}

const OSSL_PARAM *gettable_params(void *provctx) {
    return g_context.gettable_params != nullptr ? g_context.gettable_params(provctx) : nullptr;
}

int get_params(void *provctx, OSSL_PARAM params[]) {
    return g_context.get_params != nullptr ? g_context.get_params(provctx, params) : 1;
}

// The groups and signature algorithms that the TLS layer asks providers for.
int get_capabilities(void *provctx, const char *capability, OSSL_CALLBACK *cb, void *arg) {
    return g_context.get_capabilities != nullptr ? g_context.get_capabilities(provctx, capability, cb, arg) : 0;
}

void teardown(void *) {}

using Function = void (*)();

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Function>(query_operation)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<Function>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<Function>(get_params)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<Function>(get_capabilities)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Function>(teardown)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out, void **provctx) {
    *out = kDispatch;
    *provctx = OSSL_PROVIDER_get0_provider_ctx(g_context.provider);
    return *provctx != nullptr;
}

// ---- Building it ---------------------------------------------------------------------

// True when the default library context runs the default provider alone and
// no FIPS properties are asked for: OpenSSL as configured out of the box.
bool default_configuration() noexcept {
    struct Count {
        int providers = 0;
        bool others = false;
    } count;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER *p, void *data) {
            Count *c = static_cast<Count *>(data);
            c->providers++;
            if (std::strcmp(OSSL_PROVIDER_get0_name(p), "default") != 0) c->others = true;
            return 1;
        },
        &count);
    return count.providers == 1 && !count.others && EVP_default_properties_is_fips_enabled(nullptr) == 0;
}

// True when the first of the names of a is one of names.
template <size_t N>
bool named(const OSSL_ALGORITHM &a, const char *const (&names)[N]) noexcept {
    size_t first = std::strcspn(a.algorithm_names, ":");
    for (const char *name : names) {
        if (std::strlen(name) == first && std::strncmp(a.algorithm_names, name, first) == 0) return true;
    }
    return false;
}

bool handshake_decoder(const OSSL_ALGORITHM &a) noexcept {
    return a.property_definition != nullptr &&
           std::strstr(a.property_definition, "structure=SubjectPublicKeyInfo") != nullptr && named(a, kSigningKeyTypes);
}

bool tls_cipher(const OSSL_ALGORITHM &a) noexcept { return named(a, kTlsCiphers); }

// Keeps in kept the default provider's algorithms of operation that wanted
// accepts; false when there are none or too many.
bool keep(const TlsLibraryContext &c, int operation, bool (*wanted)(const OSSL_ALGORITHM &), Kept &kept) noexcept {
    int no_store = 0;
    const OSSL_ALGORITHM *a = OSSL_PROVIDER_query_operation(c.provider, operation, &no_store);
    size_t n = 0;
    for (; a != nullptr && a->algorithm_names != nullptr; a++) {
        if (!wanted(*a)) continue;
        if (n == kMaxKept) return false;
        kept.list[n++] = *a;
    }
    return n > 0;
}

// Takes the default provider's functions and the algorithms kept of it;
// false when it lacks what the provider forwards to.
bool take_default_provider(TlsLibraryContext &c) noexcept {
    const OSSL_DISPATCH *d = OSSL_PROVIDER_get0_dispatch(c.provider);
    for (; d != nullptr && d->function_id != 0; d++) {
        switch (d->function_id) {
            case OSSL_FUNC_PROVIDER_GET_PARAMS:
                c.get_params = OSSL_FUNC_provider_get_params(d);
                break;
            case OSSL_FUNC_PROVIDER_GETTABLE_PARAMS:
                c.gettable_params = OSSL_FUNC_provider_gettable_params(d);
                break;
            case OSSL_FUNC_PROVIDER_GET_CAPABILITIES:
                c.get_capabilities = OSSL_FUNC_provider_get_capabilities(d);
                break;
            default:
                break;
        }
    }
    return c.get_capabilities != nullptr && keep(c, OSSL_OP_DECODER, handshake_decoder, c.decoders) &&
           keep(c, OSSL_OP_CIPHER, tls_cipher, c.ciphers);
}

void discard(TlsLibraryContext &c) noexcept {
    OSSL_LIB_CTX_free(c.tls);  // its provider's teardown does nothing
    c.tls = nullptr;
    if (c.provider != nullptr) OSSL_PROVIDER_unload(c.provider);
    c.provider = nullptr;
    OSSL_LIB_CTX_free(c.algorithms);
    c.algorithms = nullptr;
}

// An allocation that fails while the context is built is told by errno
// (errqueue.h), looked at here apart from the caller's watch and added to it.
void build(TlsLibraryContext &c) noexcept {
    int watched = errno;
    errno = 0;
    if (!default_configuration()) {
        c.memory_failed = memory_ran_out();
        if (watched == ENOMEM) errno = ENOMEM;
        return;
    }
    c.algorithms = OSSL_LIB_CTX_new();
    c.provider = c.algorithms != nullptr ? OSSL_PROVIDER_load(c.algorithms, "default") : nullptr;
    bool ok = c.provider != nullptr && take_default_provider(c);
    if (ok) {
        c.tls = OSSL_LIB_CTX_new();
        ok = c.tls != nullptr && OSSL_PROVIDER_add_builtin(c.tls, kProviderName, provider_init) == 1 &&
             OSSL_PROVIDER_load(c.tls, kProviderName) != nullptr;
    }
    // OpenSSL fills a context's tables once, at its first use of each kind.
    if (ok) fill_algorithm_tables(c.tls);
    if (memory_ran_out()) c.memory_failed = true;
    if (!ok || c.memory_failed) discard(c);
    ERR_clear_error();
    if (watched == ENOMEM) errno = ENOMEM;
}

}  // namespace

bool prepare_tls_library_context() noexcept {
    std::call_once(g_once, [] { build(g_context); });
    return !g_context.memory_failed;
}

OSSL_LIB_CTX *tls_library_context() noexcept { return g_context.tls; }

}  // namespace velk
