// ldaprc.cpp: reads the client configuration of ldap.conf(5) (its files and
// LDAP<KEY> variables, ldaprc.h says which and in what order) into the
// process's defaults for new handles.
//
// Each value goes in through the option it names, with that option's own
// checks (set_default_option): a value that the option refuses, or that is
// not a value of its key, is ignored, as are unknown keys, and the setting
// before it stays. Nothing here re-enters a public call, which would wait
// for this very reading to end.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "defaults.h"
#include "invariant.h"
#include "ldaprc.h"
#include "memory.h"
#include "trace.h"

namespace {

constexpr const char *kSystemFile = "/etc/ldap/ldap.conf";
// Set by the tests only, before the reading (ldaprc.h).
const char *system_file_for_tests = nullptr;

enum class Kind {
    kUri,       // LDAP_OPT_URI: a list of URLs
    kText,      // a char * option, the value as it is
    kCount,     // an int of 0 or more (the option may refuse some)
    kSeconds,   // a struct timeval of whole seconds, 1 or more
    kDeref,     // never, searching, finding, always
    kCheck,     // never, allow, try, demand, hard (certificates, names)
    kCrlCheck,  // none, peer, all
    kProtocol,  // major[.minor], each 0 to 255: (major << 8) + minor
    kSwitch,    // on, true, yes; anything else is off
};

struct Key {
    const char *name;
    Kind kind;
    int option;
    bool user_only;  // ignored in the system file and in $LDAPCONF
};

// The keys of ldap.conf(5) that an option of the library takes. The others
// (BINDDN, HOST, PORT, SOCKET_BIND_ADDRESSES, TLS_RANDFILE, the SASL_* and
// GSSAPI_* keys, which have no process default here) are ignored, as
// unknown keys are.
constexpr Key kKeys[] = {
    {"URI", Kind::kUri, LDAP_OPT_URI, false},
    {"BASE", Kind::kText, LDAP_OPT_DEFBASE, false},
    {"DEREF", Kind::kDeref, LDAP_OPT_DEREF, false},
    {"SIZELIMIT", Kind::kCount, LDAP_OPT_SIZELIMIT, false},
    {"TIMELIMIT", Kind::kCount, LDAP_OPT_TIMELIMIT, false},
    {"TIMEOUT", Kind::kSeconds, LDAP_OPT_TIMEOUT, false},
    {"NETWORK_TIMEOUT", Kind::kSeconds, LDAP_OPT_NETWORK_TIMEOUT, false},
    {"VERSION", Kind::kCount, LDAP_OPT_PROTOCOL_VERSION, false},
    {"REFERRALS", Kind::kSwitch, LDAP_OPT_REFERRALS, false},
    {"KEEPALIVE_IDLE", Kind::kCount, LDAP_OPT_X_KEEPALIVE_IDLE, false},
    {"KEEPALIVE_PROBES", Kind::kCount, LDAP_OPT_X_KEEPALIVE_PROBES, false},
    {"KEEPALIVE_INTERVAL", Kind::kCount, LDAP_OPT_X_KEEPALIVE_INTERVAL, false},
    {"TLS_CACERT", Kind::kText, LDAP_OPT_X_TLS_CACERTFILE, false},
    {"TLS_CACERTDIR", Kind::kText, LDAP_OPT_X_TLS_CACERTDIR, false},
    {"TLS_CERT", Kind::kText, LDAP_OPT_X_TLS_CERTFILE, true},
    {"TLS_KEY", Kind::kText, LDAP_OPT_X_TLS_KEYFILE, true},
    {"TLS_CIPHER_SUITE", Kind::kText, LDAP_OPT_X_TLS_CIPHER_SUITE, false},
    {"TLS_ECNAME", Kind::kText, LDAP_OPT_X_TLS_ECNAME, false},
    {"TLS_PROTOCOL_MIN", Kind::kProtocol, LDAP_OPT_X_TLS_PROTOCOL_MIN, false},
    {"TLS_PROTOCOL_MAX", Kind::kProtocol, LDAP_OPT_X_TLS_PROTOCOL_MAX, false},
    {"TLS_REQCERT", Kind::kCheck, LDAP_OPT_X_TLS_REQUIRE_CERT, false},
    {"TLS_REQSAN", Kind::kCheck, LDAP_OPT_X_TLS_REQUIRE_SAN, false},
    {"TLS_CRLCHECK", Kind::kCrlCheck, LDAP_OPT_X_TLS_CRLCHECK, false},
    {"TLS_CRLFILE", Kind::kText, LDAP_OPT_X_TLS_CRLFILE, false},
};

// The longest "LDAP" plus key name, and its NUL.
constexpr size_t kMaxVariableName = 32;

const Key *find_key(const char *name, size_t len) {
    for (const Key &k : kKeys) {
        if (qorldap::equal_ignoring_case(k.name, std::strlen(k.name), name, len)) return &k;
    }
    return nullptr;
}

struct Word {
    const char *text;
    int value;
};

bool same_word(const char *a, const char *b) {
    return qorldap::equal_ignoring_case(a, std::strlen(a), b, std::strlen(b));
}

// The value of the keyword text among words (any case); false for none.
template <size_t N>
bool keyword(const char *text, const Word (&words)[N], int *out) {
    for (const Word &w : words) {
        if (same_word(w.text, text)) {
            *out = w.value;
            return true;
        }
    }
    return false;
}

// A decimal number of digits only, at most max; false for anything else.
bool digits(const char *text, size_t len, long max, long *out) {
    if (len == 0) return false;
    long v = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// A whole number with an optional sign, within int.
bool integer(const char *text, int *out) {
    bool negative = *text == '-';
    if (*text == '+' || *text == '-') text++;
    long v = 0;
    if (!digits(text, std::strlen(text), static_cast<long>(INT_MAX), &v)) return false;
    *out = static_cast<int>(negative ? -v : v);
    return true;
}

bool protocol(const char *text, int *out) {
    const char *dot = std::strchr(text, '.');
    long major = 0, minor = 0;
    size_t major_len = dot != nullptr ? static_cast<size_t>(dot - text) : std::strlen(text);
    if (!digits(text, major_len, 255, &major)) return false;
    if (dot != nullptr && !digits(dot + 1, std::strlen(dot + 1), 255, &minor)) return false;
    *out = static_cast<int>((major << 8) + minor);
    return true;
}

// Sets the option of key to value (a text without the blanks around it;
// empty only from a variable, where it clears a text or the URI).
void apply(const Key &key, const char *value) {
    static constexpr Word kDerefWords[] = {{"never", LDAP_DEREF_NEVER},
                                           {"searching", LDAP_DEREF_SEARCHING},
                                           {"finding", LDAP_DEREF_FINDING},
                                           {"always", LDAP_DEREF_ALWAYS}};
    static constexpr Word kCheckWords[] = {{"never", LDAP_OPT_X_TLS_NEVER},
                                           {"allow", LDAP_OPT_X_TLS_ALLOW},
                                           {"try", LDAP_OPT_X_TLS_TRY},
                                           {"demand", LDAP_OPT_X_TLS_DEMAND},
                                           {"hard", LDAP_OPT_X_TLS_HARD}};
    static constexpr Word kCrlWords[] = {
        {"none", LDAP_OPT_X_TLS_CRL_NONE}, {"peer", LDAP_OPT_X_TLS_CRL_PEER}, {"all", LDAP_OPT_X_TLS_CRL_ALL}};
    int number = 0;
    bool ok = false;
    switch (key.kind) {
        case Kind::kUri:
        case Kind::kText:
            // Whatever the option answers, the reading goes on.
            qorldap::set_default_option(key.option, *value != '\0' ? value : nullptr);
            return;
        case Kind::kSwitch: {
            bool on = same_word(value, "on") || same_word(value, "true") || same_word(value, "yes");
            qorldap::set_default_option(key.option, on ? LDAP_OPT_ON : LDAP_OPT_OFF);
            return;
        }
        case Kind::kSeconds: {
            ok = integer(value, &number) && number > 0;
            if (!ok) return;
            struct timeval tv = {number, 0};
            qorldap::set_default_option(key.option, &tv);
            return;
        }
        case Kind::kCount:
            ok = integer(value, &number);
            break;
        case Kind::kDeref:
            ok = keyword(value, kDerefWords, &number);
            break;
        case Kind::kCheck:
            ok = keyword(value, kCheckWords, &number);
            break;
        case Kind::kCrlCheck:
            ok = keyword(value, kCrlWords, &number);
            break;
        case Kind::kProtocol:
            ok = protocol(value, &number);
            break;
    }
    if (ok) qorldap::set_default_option(key.option, &number);
}

// A setting of a file: from_system says whether it is the system file or
// $LDAPCONF, where the user-only keys are ignored.
void apply_setting(void *arg, const qorldap::LdaprcSetting &setting) {
    bool from_system = *static_cast<const bool *>(arg);
    const Key *key = find_key(setting.key, setting.key_len);
    if (key == nullptr || (from_system && key->user_only)) return;
    // The reader passes on no line longer than its bound.
    QORLDAP_ASSERT(setting.value_len <= qorldap::kLdaprcMaxLineBytes);
    char value[qorldap::kLdaprcMaxLineBytes + 1];
    std::memcpy(value, setting.value, setting.value_len);
    value[setting.value_len] = '\0';
    apply(*key, value);
}

// Reads the file at path, if it is there and a regular file within the
// bound (a larger one is not read at all).
void read_file(const char *path, bool from_system) {
    // Not blocking, so that a FIFO put there is never waited for.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    // One byte more than the bound shows a file that grew past it.
    qorldap::CharPtr text(static_cast<char *>(std::malloc(qorldap::kLdaprcMaxFileBytes + 1)));
    size_t size = 0;
    bool failed = text == nullptr;
    while (!failed && size <= qorldap::kLdaprcMaxFileBytes) {
        ssize_t n = read(fd, text.get() + size, qorldap::kLdaprcMaxFileBytes + 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // A file that cannot be read to its end is not read at all.
        failed = n < 0;
        if (!failed) size += static_cast<size_t>(n);
    }
    close(fd);
    if (failed) return;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldaprc: reading %s\n", path);
    if (!qorldap::read_ldaprc_text(text.get(), size, apply_setting, &from_system)) {
        LDAP_TRACE(LDAP_DEBUG_ERROR, "ldaprc: %s is too large, not read\n", path);
    }
}

// Reads dir/prefix+name, when the path fits.
void read_user_file(const char *dir, const char *prefix, const char *name) {
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s%s", dir, prefix, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) read_file(path, false);
}

void read_user_files(const char *home, const char *name) {
    if (home != nullptr && *home != '\0') {
        read_user_file(home, "", name);
        read_user_file(home, ".", name);
    }
    read_user_file(".", "", name);
}

// The variables LDAP<KEY> of the keys, each within the bound of a line.
void read_variables() {
    for (const Key &key : kKeys) {
        char name[kMaxVariableName];
        int n = std::snprintf(name, sizeof name, "LDAP%s", key.name);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof name) continue;
        const char *value = secure_getenv(name);
        if (value == nullptr || std::strlen(value) > qorldap::kLdaprcMaxLineBytes) continue;
        if (*value == '\0' && key.kind != Kind::kUri && key.kind != Kind::kText) continue;
        apply(key, value);
    }
}

// A program that runs with privileges its user does not have: set-user-ID
// or set-group-ID, or given capabilities (the loader's secure mode).
bool raised_privileges() {
    return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

}  // namespace

namespace qorldap {

void set_ldaprc_system_file(const char *path) noexcept { system_file_for_tests = path; }

void read_client_config() noexcept {
    InitDebug();
    const char *system_file = system_file_for_tests != nullptr ? system_file_for_tests : kSystemFile;
    // Its user's files and environment must not steer such a program: it
    // reads what its administrator wrote only, even with LDAPNOINIT set.
    if (raised_privileges()) {
        read_file(system_file, true);
        return;
    }
    if (secure_getenv("LDAPNOINIT") != nullptr) return;
    read_file(system_file, true);
    const char *home = secure_getenv("HOME");
    read_user_files(home, "ldaprc");
    const char *conf = secure_getenv("LDAPCONF");
    if (conf != nullptr && *conf != '\0') read_file(conf, true);
    const char *rc = secure_getenv("LDAPRC");
    if (rc != nullptr && *rc != '\0') read_user_files(home, rc);
    read_variables();
}

}  // namespace qorldap
