// url_fuzz.cpp: parses arbitrary text as an LDAP URL and as a list of them,
// writes every description back and parses it again.
//
// The input, up to its first NUL, goes to ldap_url_parse and
// ldap_url_parse_list. A failure must leave no description; ldap_is_ldap_url
// must answer 1 exactly when the parse does not say LDAP_URL_NOT_LDAP. A
// description must hold what the header promises (a known scheme, a port in
// range, a DN and a filter, non-empty attributes, the count of critical
// extensions), ldap_url_desc2str must write it as printable ASCII, parsing
// that must give the same description and writing it again the same text;
// the texts of a chain joined by spaces and by commas must parse to the same
// chain. A list that parses makes a handle with ldap_initialize, unless an
// ldapi socket path is relative or too long for sun_path (then
// LDAP_URL_ERR_BADHOST), and the handle's LDAP_OPT_URI parses to as many
// URLs. Any difference aborts; nothing may stay allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool same_string(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool same_list(char **a, char **b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (;; a++, b++) {
        if (*a == nullptr || *b == nullptr) return *a == *b;
        if (std::strcmp(*a, *b) != 0) return false;
    }
}

bool same_desc(const LDAPURLDesc *a, const LDAPURLDesc *b) {
    return same_string(a->lud_scheme, b->lud_scheme) && same_string(a->lud_host, b->lud_host) &&
           a->lud_port == b->lud_port && same_string(a->lud_dn, b->lud_dn) && same_list(a->lud_attrs, b->lud_attrs) &&
           a->lud_scope == b->lud_scope && same_string(a->lud_filter, b->lud_filter) &&
           same_list(a->lud_exts, b->lud_exts) && a->lud_crit_exts == b->lud_crit_exts;
}

bool same_chain(const LDAPURLDesc *a, const LDAPURLDesc *b) {
    for (; a != nullptr && b != nullptr; a = a->lud_next, b = b->lud_next) {
        if (!same_desc(a, b)) return false;
    }
    return a == nullptr && b == nullptr;
}

void check_fields(const LDAPURLDesc *d) {
    bool ldapi = same_string(d->lud_scheme, "ldapi");
    check(ldapi || same_string(d->lud_scheme, "ldap") || same_string(d->lud_scheme, "ldaps"));
    check(ldapi ? d->lud_port == 0 : d->lud_port >= 1 && d->lud_port <= 65535);
    check(d->lud_host == nullptr || d->lud_host[0] != '\0');
    check(d->lud_dn != nullptr && d->lud_filter != nullptr && d->lud_filter[0] != '\0');
    check(d->lud_scope >= LDAP_SCOPE_BASE && d->lud_scope <= LDAP_SCOPE_CHILDREN);
    if (d->lud_attrs != nullptr) {
        check(d->lud_attrs[0] != nullptr);
        for (char **a = d->lud_attrs; *a != nullptr; a++) check((*a)[0] != '\0');
    }
    int critical = 0;
    if (d->lud_exts != nullptr) {
        check(d->lud_exts[0] != nullptr);
        for (char **e = d->lud_exts; *e != nullptr; e++) critical += (*e)[0] == '!';
    }
    check(critical == d->lud_crit_exts);
}

// Writes d back, checks that the text parses to d and is written alike
// again, and returns the text.
std::string round_trip(const LDAPURLDesc *d) {
    check_fields(d);
    char *text = ldap_url_desc2str(d);
    check(text != nullptr);
    for (const char *p = text; *p != '\0'; p++) check(*p > 0x20 && *p < 0x7f);
    LDAPURLDesc *again = nullptr;
    check(ldap_url_parse(text, &again) == LDAP_SUCCESS);
    check(same_desc(d, again));
    char *text_again = ldap_url_desc2str(again);
    check(text_again != nullptr && std::strcmp(text, text_again) == 0);
    std::string out = text;
    std::free(text_again);
    std::free(text);
    ldap_free_urldesc(again);
    return out;
}

// True when ldap_initialize can open every socket path of the chain's
// ldapi URLs: none (the default), or absolute and at most 107 bytes.
bool sockets_ok(const LDAPURLDesc *chain) {
    for (const LDAPURLDesc *p = chain; p != nullptr; p = p->lud_next) {
        if (std::strcmp(p->lud_scheme, "ldapi") != 0 || p->lud_host == nullptr) continue;
        if (p->lud_host[0] != '/' || std::strlen(p->lud_host) > 107) return false;
    }
    return true;
}

// The handle of list (which parses to chain) and its URI read back.
void check_handle(const LDAPURLDesc *chain, const char *list) {
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, list);
    if (!sockets_ok(chain)) {
        check(rc == LDAP_URL_ERR_BADHOST && ld == nullptr);
        return;
    }
    check(rc == LDAP_SUCCESS && ld != nullptr);
    char *uri = nullptr;
    check(ldap_get_option(ld, LDAP_OPT_URI, &uri) == LDAP_SUCCESS && uri != nullptr);
    LDAPURLDesc *again = nullptr;
    check(ldap_url_parse_list(uri, &again) == LDAP_SUCCESS);
    const LDAPURLDesc *a = chain, *b = again;
    for (; a != nullptr && b != nullptr; a = a->lud_next, b = b->lud_next) {
        check(std::strcmp(a->lud_scheme, b->lud_scheme) == 0 && same_string(a->lud_host, b->lud_host));
    }
    check(a == nullptr && b == nullptr);
    ldap_free_urldesc(again);
    std::free(uri);
    ldap_unbind(ld);
}

void check_relist(const LDAPURLDesc *chain, const std::string &list) {
    LDAPURLDesc *again = nullptr;
    check(ldap_url_parse_list(list.c_str(), &again) == LDAP_SUCCESS);
    check(same_chain(chain, again));
    ldap_free_urldesc(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    const char *url = input.c_str();  // up to the first NUL

    static LDAPURLDesc unset;  // stands for what each call must overwrite
    LDAPURLDesc *d = &unset;
    int rc = ldap_url_parse(url, &d);
    check(d != &unset);
    check(ldap_is_ldap_url(url) == (rc != LDAP_URL_NOT_LDAP ? 1 : 0));
    if (rc != LDAP_SUCCESS) {
        check(d == nullptr && rc != LDAP_URL_NO_MEMORY && rc != LDAP_URL_ERR_PARAM);
    } else {
        check(d != nullptr && d->lud_next == nullptr);
        std::string text = round_trip(d);
        check_relist(d, text);
        ldap_free_urldesc(d);
    }

    LDAPURLDesc *chain = &unset;
    rc = ldap_url_parse_list(url, &chain);
    check(chain != &unset);
    if (rc != LDAP_SUCCESS) {
        check(chain == nullptr && rc != LDAP_URL_NO_MEMORY && rc != LDAP_URL_ERR_PARAM);
        return 0;
    }
    std::string spaced, commas;
    for (const LDAPURLDesc *p = chain; p != nullptr; p = p->lud_next) {
        std::string text = round_trip(p);
        spaced += (spaced.empty() ? "" : " ") + text;
        commas += (commas.empty() ? "" : ",") + text;
    }
    check_relist(chain, spaced);
    check_relist(chain, commas);
    check_handle(chain, url);
    ldap_free_urldesc(chain);
    return 0;
}
