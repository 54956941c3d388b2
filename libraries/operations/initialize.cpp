// initialize.cpp: handles made from a list of LDAP URLs.
//
// ldap_initialize takes a space- or comma-separated list of ldap://, ldaps://
// and ldapi:// URLs (RFC 4516). The handle remembers the list; whenever it
// opens a connection it tries the URLs in order, each within the network
// timeout, until one connects (and, for ldaps://, completes its TLS handshake
// with the process's SSL environment when it has one, else with the
// handle's TLS context): failover. A server that accepts the connection and
// does not answer its first request within the first-answer limit
// (LDAP_OPT_X_FIRST_ANSWER_TIMEOUT) is left for the URLs after it (see
// FirstAnswer in queue.h). An ldapi:// URL names a
// Unix-domain socket by its absolute path (kDefaultLdapiPath when it names
// none), which must fit sockaddr_un; it is never secured. An ldap:/// or
// ldaps:/// URL without a host whose DN ends in dc RDNs ("ldap:///dc=example,
// dc=com") stands for the servers that DNS names for that domain (SRV
// records of _ldap._tcp or _ldaps._tcp, srv.h), looked up each time a
// connection is opened (a cached answer within its TTL), so that a
// long-lived handle follows DNS; when DNS names none it stands for
// localhost, as any URL without a host does. Without a list a handle takes the
// process's default one (LDAP_OPT_URI on no handle), ldap://localhost:389
// while none is set.
#include "initialize.h"

#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "buffer.h"
#include "callframe.h"
#include "defaults.h"
#include "memory.h"
#include "queue.h"
#include "srv.h"
#include "sslenv.h"
#include "trace.h"

namespace {

constexpr char kLocalhost[] = "ldap://localhost:389";
// The socket of "ldapi:///" (<ldap.h>): where Debian's slapd listens for
// its ldapi:///, and the path libldap connects to for it.
constexpr char kDefaultLdapiPath[] = LDAP_LDAPI_DEFAULT_PATH;

bool is_ldapi(const LDAPURLDesc *u) { return std::strcmp(u->lud_scheme, "ldapi") == 0; }

// The socket path of an ldapi URL.
const char *ldapi_path(const LDAPURLDesc *u) { return u->lud_host != nullptr ? u->lud_host : kDefaultLdapiPath; }

// A path a connection can be opened to without depending on the working
// directory or being cut short: absolute, and short enough for sun_path
// with its NUL (the URL parser has already refused an escaped NUL).
bool ldapi_path_ok(const char *path) {
    return path[0] == '/' && std::strlen(path) < sizeof(sockaddr_un::sun_path);
}

// Kept in the handle's ldapreq as hook_data. The struct owns the urls chain; in_use only points
// into that chain, is never freed by itself and is null until an open succeeds.
struct UrlList {
    LDAPURLDesc *urls;
    const LDAPURLDesc *in_use;
};

// Installed as free_hook_data beside the list, so that whoever drops or replaces the hook data
// frees the URL chain along with the struct.
void free_list(void *data) noexcept {
    auto *list = static_cast<UrlList *>(data);
    if (list == nullptr) return;
    ldap_free_urldesc(list->urls);
    std::free(list);
}

// Opens a connection to one server of u (name: host name or socket path).
int open_one(LDAP *ld, const LDAPURLDesc *u, const char *name, int port) noexcept {
    qorldap::ConnectionSetup *setup = &ld->ld_requests->setup;
    bool local = is_ldapi(u);
    char *host = qorldap::dup_string(name);
    if (host == nullptr) return LDAP_NO_MEMORY;
    std::free(ld->ld_host);
    ld->ld_host = host;
    ld->ld_defport = port;
    bool tls = std::strcmp(u->lud_scheme, "ldaps") == 0;
    // In a process whose SSL environment holds a key database
    // (ldap_ssl_client_init), ldaps:// uses it; otherwise the handle's
    // TLS context secures the connection.
    if (tls && ld->velkEnv == nullptr && qorldap::hold_current_velk_env(ld)) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_initialize: %s:%d is secured with the SSL environment\n", host, port);
    }
    setup->tls_choice = tls ? 1 : 0;
    setup->local_path = local ? name : nullptr;
    int rc = qorldap::open_handle_connection(ld);
    setup->local_path = nullptr;
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_initialize: %s://%s:%d failed (%d), trying the next\n", u->lud_scheme,
                   host, port, rc);
    }
    return rc;
}

// The servers of an ldap:/// or ldaps:/// URL whose DN ends in dc RDNs:
// the SRV records of _ldap._tcp or _ldaps._tcp of that domain, looked up
// (through the cache, so within their TTL) when a connection is opened and
// tried in RFC 2782's order. kNoService etc. when DNS names none: the URL
// then stands for its default host, as it does without a domain.
qorldap::SrvStatus open_from_srv(LDAP *ld, const LDAPURLDesc *u, int *rc) noexcept {
    if (u->lud_host != nullptr || is_ldapi(u) || u->lud_dn == nullptr || u->lud_dn[0] == '\0')
        return qorldap::SrvStatus::kBadName;
    char *domain = nullptr;
    if (ldap_dn2domain(u->lud_dn, &domain) != LDAP_SUCCESS || domain == nullptr) return qorldap::SrvStatus::kBadName;
    qorldap::CharPtr owner(domain);
    qorldap::unique_free<qorldap::SrvSet> set(static_cast<qorldap::SrvSet *>(std::malloc(sizeof(qorldap::SrvSet))));
    if (!set) {
        *rc = LDAP_NO_MEMORY;
        return qorldap::SrvStatus::kNoMemory;
    }
    qorldap::SrvResolveOptions options;
    long limit = ld->ld_requests->limits.network_timeout_ms;
    if (limit > 0) options.timeout_ms = limit < INT32_MAX ? static_cast<int>(limit) : INT32_MAX;
    const char *service = std::strcmp(u->lud_scheme, "ldaps") == 0 ? "ldaps" : "ldap";
    qorldap::SrvStatus status = qorldap::lookup_srv(service, domain, options, set.get());
    if (status != qorldap::SrvStatus::kFound) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_initialize: no SRV records of _%s._tcp.%s (%d)\n", service, domain,
                   static_cast<int>(status));
        if (status == qorldap::SrvStatus::kNoMemory) *rc = LDAP_NO_MEMORY;
        return status;
    }
    qorldap::order_srv(set->records, set->count, qorldap::srv_random, nullptr);
    *rc = LDAP_SERVER_DOWN;
    for (size_t i = 0; i < set->count; i++) {
        const qorldap::SrvRecord &r = set->records[i];
        *rc = open_one(ld, u, r.target, r.port);
        if (*rc == LDAP_SUCCESS || *rc == LDAP_NO_MEMORY) break;
    }
    return status;
}

// Tries the handle's URLs in order; the result of the last when none connects.
int open_from_urls(LDAP *ld) noexcept {
    qorldap::ConnectionSetup *setup = &ld->ld_requests->setup;
    auto *list = static_cast<UrlList *>(setup->hook_data);
    list->in_use = nullptr;
    int rc = LDAP_SERVER_DOWN;
    size_t index = 0;
    for (const LDAPURLDesc *u = list->urls; u != nullptr; u = u->lud_next, index++) {
        // A server that stayed silent is passed over with those before it.
        if (index < setup->skip_urls) continue;
        qorldap::SrvStatus found = open_from_srv(ld, u, &rc);
        if (found == qorldap::SrvStatus::kNoMemory) return rc;
        if (found != qorldap::SrvStatus::kFound) {
            bool local = is_ldapi(u);
            const char *name = local ? ldapi_path(u) : u->lud_host != nullptr ? u->lud_host : "localhost";
            rc = open_one(ld, u, name, u->lud_port);
        }
        if (rc == LDAP_SUCCESS) {
            list->in_use = u;
            setup->url_index = index;
            setup->more_urls = u->lud_next != nullptr;
            return rc;
        }
        if (rc == LDAP_NO_MEMORY) return rc;
    }
    return rc;
}

// Parses uris into a new list; an ldapi URL whose path cannot name a socket
// is a bad host.
int parse_list(const char *uris, UrlList **out) {
    *out = nullptr;
    LDAPURLDesc *urls = nullptr;
    int rc = ldap_url_parse_list(uris, &urls);
    if (rc != LDAP_SUCCESS) return rc;
    for (const LDAPURLDesc *u = urls; u != nullptr; u = u->lud_next) {
        if (is_ldapi(u) && !ldapi_path_ok(ldapi_path(u))) {
            ldap_free_urldesc(urls);
            return LDAP_URL_ERR_BADHOST;
        }
    }
    auto *list = static_cast<UrlList *>(std::malloc(sizeof(UrlList)));
    if (list == nullptr) {
        ldap_free_urldesc(urls);
        return LDAP_NO_MEMORY;
    }
    *list = UrlList{urls, nullptr};
    *out = list;
    return LDAP_SUCCESS;
}

// One URL as LDAP_OPT_URI reads it back: scheme://host:port, with the port
// also when it is the default (none for ldapi), and the rest of the URL only
// when there is more than the host.
bool add_url_text(qorldap::Buffer *out, const LDAPURLDesc *u) {
    qorldap::CharPtr text(ldap_url_desc2str(u));
    if (!text) return false;
    const char *host = std::strstr(text.get(), "://");
    if (host == nullptr) return false;
    host += 3;
    const char *rest = std::strchr(host, '/');
    size_t host_len = rest != nullptr ? static_cast<size_t>(rest - host) : std::strlen(host);
    if (rest != nullptr && std::strcmp(rest, "/") == 0) rest = nullptr;
    // desc2str leaves the default port out; a bracketed IPv6 address has
    // colons of its own.
    const char *bracket = static_cast<const char *>(std::memchr(host, ']', host_len));
    const char *after = bracket != nullptr ? bracket : host;
    bool has_port = std::memchr(after, ':', host_len - static_cast<size_t>(after - host)) != nullptr;
    out->add(text.get(), static_cast<size_t>(host - text.get()) + host_len);
    if (!has_port && u->lud_port != 0) {
        char port[16];
        std::snprintf(port, sizeof port, ":%d", u->lud_port);
        out->add(port);
    }
    if (rest != nullptr) out->add(rest);
    return true;
}

// The URLs of a list separated by spaces, as LDAP_OPT_URI reads them back.
int list_text(const LDAPURLDesc *urls, char **out) {
    *out = nullptr;
    if (urls == nullptr) return LDAP_SUCCESS;
    qorldap::Buffer joined;
    for (const LDAPURLDesc *u = urls; u != nullptr; u = u->lud_next) {
        if (joined.size() != 0) joined.add(' ');
        if (!add_url_text(&joined, u)) return LDAP_NO_MEMORY;
    }
    *out = joined.take();
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

// The list new handles start with when none is given: the process's
// default (ldap_set_option with no handle), else ldap://localhost.
int default_list(UrlList **out) {
    qorldap::read_client_config_once();
    qorldap::HandleDefaults &d = qorldap::hold_defaults();
    qorldap::CharPtr uri(d.uri != nullptr ? qorldap::dup_string(d.uri) : nullptr);
    bool copied = d.uri == nullptr || uri;
    qorldap::release_defaults();
    if (!copied) return LDAP_NO_MEMORY;
    return parse_list(uri ? uri.get() : kLocalhost, out);
}

void attach(qorldap::ConnectionSetup *setup, UrlList *list) {
    if (setup->free_hook_data != nullptr) setup->free_hook_data(setup->hook_data);
    setup->hook_data = list;
    setup->free_hook_data = free_list;
    setup->open_hook = open_from_urls;
}

}  // namespace

namespace qorldap {

int uri_of(LDAP *ld, char **out) noexcept {
    *out = nullptr;
    const ldapreq *state = ld->ld_requests;
    const auto *list = state != nullptr ? static_cast<const UrlList *>(state->setup.hook_data) : nullptr;
    if (list == nullptr) {
        const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
        char text[300];
        bool v6 = host != nullptr && std::strchr(host, ':') != nullptr;
        int n = std::snprintf(text, sizeof text, v6 ? "%s://[%s]:%d" : "%s://%s:%d",
                              ld->sslInUse == 1 ? "ldaps" : "ldap", host != nullptr ? host : "localhost",
                              ld->ld_defport);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text) return LDAP_PARAM_ERROR;
        *out = dup_string(text);
        return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    if (list->in_use != nullptr && ld->ld_sb->sb_sd != -1) {
        qorldap::Buffer one;
        if (!add_url_text(&one, list->in_use)) return LDAP_NO_MEMORY;
        *out = one.take();
        return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    return list_text(list->urls, out);
}

bool only_local_urls(const LDAP *ld) noexcept {
    const ldapreq *state = ld->ld_requests;
    if (state == nullptr || state->setup.open_hook != open_from_urls) return false;
    const auto *list = static_cast<const UrlList *>(state->setup.hook_data);
    if (list == nullptr || list->urls == nullptr) return false;
    for (const LDAPURLDesc *u = list->urls; u != nullptr; u = u->lud_next) {
        if (!is_ldapi(u)) return false;
    }
    return true;
}

int set_uri(LDAP *ld, const char *uris) noexcept {
    ldapreq *state = exchange_state(ld);
    if (state == nullptr) return LDAP_NO_MEMORY;
    UrlList *list = nullptr;
    int rc = uris != nullptr ? parse_list(uris, &list) : default_list(&list);
    if (rc != LDAP_SUCCESS) return rc;
    attach(&state->setup, list);
    return LDAP_SUCCESS;
}

int default_uri(char **out) noexcept {
    qorldap::HandleDefaults &d = qorldap::hold_defaults();
    *out = qorldap::dup_string(d.uri != nullptr ? d.uri : kLocalhost);
    qorldap::release_defaults();
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

int set_default_uri(const char *uris) noexcept {
    char *text = nullptr;
    if (uris != nullptr) {
        UrlList *list = nullptr;
        int rc = parse_list(uris, &list);
        if (rc != LDAP_SUCCESS) return rc;
        rc = list_text(list->urls, &text);
        free_list(list);
        if (rc != LDAP_SUCCESS) return rc;
    }
    qorldap::HandleDefaults &d = qorldap::hold_defaults();
    std::free(d.uri);
    d.uri = text;
    qorldap::release_defaults();
    return LDAP_SUCCESS;
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_initialize(LDAP **ldp, const char *uri) {
    if (ldp == nullptr) return LDAP_PARAM_ERROR;
    *ldp = nullptr;
    UrlList *list = nullptr;
    int rc = uri != nullptr ? parse_list(uri, &list) : default_list(&list);
    if (rc != LDAP_SUCCESS) return rc;
    const LDAPURLDesc *first = list->urls;
    LDAP *ld = ldap_init(first->lud_host, first->lud_port);
    ldapreq *state = ld != nullptr ? qorldap::exchange_state(ld) : nullptr;
    if (state == nullptr) {
        free_list(list);
        if (ld != nullptr) ldap_unbind(ld);
        return LDAP_NO_MEMORY;
    }
    attach(&state->setup, list);
    *ldp = ld;
    return LDAP_SUCCESS;
}

}  // extern "C"
