// tls_policy.cpp: asks OpenSSL what the configuration in force allows
// (tls_policy.h).
#include "tls_policy.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

namespace qorldap_test {
namespace {

// The three deleters let unique_ptr release OpenSSL objects on each early return below.
struct CtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct ConfFree {
    void operator()(CONF *conf) const { NCONF_free(conf); }
};

// A client context as the configuration makes it.
std::unique_ptr<SSL_CTX, CtxFree> client_context() {
    // The configuration is loaded before the context is made, because SSL_CTX_new applies its
    // system_default section. A context that cannot be made comes back null, which callers check.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    return std::unique_ptr<SSL_CTX, CtxFree>(SSL_CTX_new(TLS_client_method()));
}

std::string config_file() {
    const char *env = std::getenv("OPENSSL_CONF");
    // A set but empty OPENSSL_CONF gives an empty name, which tls_policy_line answers with no
    // line.
    if (env != nullptr) return env;
    // The caller owns this string, so it is copied before it is freed.
    char *file = CONF_get1_default_config_file();
    std::string name = file != nullptr ? file : "";
    OPENSSL_free(file);
    return name;
}

// Why the policy leaves out what needs key's line: that line, or the library.
std::string because(const std::string &what, const char *key) {
    std::string line = tls_policy_line(key);
    if (!line.empty()) return "the system's OpenSSL policy removes " + what + ": " + line;
    return "this OpenSSL offers no " + what + ", and no " + key +
           " line of its configuration removes it (the library is built without it)";
}

const char *version_name(int version) {
    switch (version) {
        case TLS1_VERSION: return "TLS 1.0";
        case TLS1_1_VERSION: return "TLS 1.1";
        case TLS1_2_VERSION: return "TLS 1.2";
        case TLS1_3_VERSION: return "TLS 1.3";
        default: return "that protocol version";
    }
}

}  // namespace

std::string tls_policy_line(const char *key) {
    const std::string file = config_file();
    if (file.empty()) return "";
    std::unique_ptr<CONF, ConfFree> conf(NCONF_new(nullptr));
    long error_line = 0;
    if (conf == nullptr || NCONF_load(conf.get(), file.c_str(), &error_line) <= 0) {
        // A failed lookup leaves entries in the thread's error queue; they are cleared so that
        // later OpenSSL calls are not blamed for them.
        ERR_clear_error();
        return "";
    }
    // openssl_conf -> ssl_conf -> system_default -> key, as OpenSSL reads it.
    const char *path[] = {"openssl_conf", "ssl_conf", "system_default"};
    // A null section means the lines before the first [section]. Each value found then names the
    // section to search next.
    const char *section = nullptr;
    for (const char *name : path) {
        const char *next = NCONF_get_string(conf.get(), section, name);
        if (next == nullptr) {
            ERR_clear_error();
            return "";
        }
        section = next;
    }
    const char *value = NCONF_get_string(conf.get(), section, key);
    if (value == nullptr) {
        ERR_clear_error();
        return "";
    }
    // The value and section belong to conf, so they are copied into the result before conf is
    // freed.
    return std::string(key) + " = " + value + " in [" + section + "] of " + file;
}

std::string tls_policy_refuses_version(int version) {
    auto ctx = client_context();
    if (ctx == nullptr) return "OpenSSL makes no client context";
    long lowest = SSL_CTX_get_min_proto_version(ctx.get());
    long highest = SSL_CTX_get_max_proto_version(ctx.get());
    const std::string what = version_name(version);
    // A bound of 0 means none is set. The version constants grow with the protocol: under
    // MinProtocol = TLSv1.3 lowest is 0x0304, so TLS 1.2 (0x0303) is refused.
    if (lowest != 0 && version < lowest) return because(what, "MinProtocol");
    if (highest != 0 && version > highest) return because(what, "MaxProtocol");
    return "";
}

std::string tls_policy_refuses_suite(const char *suite) {
    auto ctx = client_context();
    if (ctx == nullptr) return "OpenSSL makes no client context";
    // OpenSSL keeps TLS 1.3 suites in a list of their own, with its own setter and configuration
    // key; their names begin with TLS_.
    const bool tls13 = std::string(suite).rfind("TLS_", 0) == 0;
    // Named alone, as the toolkit's specs name suites: a library without
    // the suite refuses the name.
    bool named = tls13 ? SSL_CTX_set_ciphersuites(ctx.get(), suite) == 1
                       : SSL_CTX_set_cipher_list(ctx.get(), suite) == 1;
    ERR_clear_error();
    const char *key = tls13 ? "Ciphersuites" : "CipherString";
    if (!named) {
        std::string line = tls_policy_line(key);
        return std::string("this OpenSSL has no suite ") + suite +
               (line.empty() ? " (it is built without it)" : " (the system's OpenSSL policy: " + line + ")");
    }
    // What a connection may offer of it: its protocol versions and the
    // security level decide.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    // The caller owns the returned stack but not its ciphers. It is null when nothing can be
    // offered; the count is then -1 and the loop does not run.
    STACK_OF(SSL_CIPHER) *offered = ssl != nullptr ? SSL_get1_supported_ciphers(ssl.get()) : nullptr;
    bool found = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(offered) && !found; i++) {
        const char *name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i));
        // Names are compared because set_cipher_list leaves the TLS 1.3 suites in place, so a list
        // that isn't empty proves nothing.
        found = name != nullptr && std::string(name) == suite;
    }
    sk_SSL_CIPHER_free(offered);
    ERR_clear_error();
    if (found) return "";
    std::string what = std::string("the suite ") + suite;
    // Under MinProtocol = TLSv1.3 an older suite can be named but not offered, so the protocol
    // line is the reason, not CipherString.
    if (!tls13 && !tls_policy_refuses_version(TLS1_2_VERSION).empty()) return because(what, "MinProtocol");
    return because(what, key);
}

}  // namespace qorldap_test
