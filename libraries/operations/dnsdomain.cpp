// dnsdomain.cpp: DNS domains and DNs (RFC 2247), and the servers that the
// SRV records of a domain name (ldap_domain2hostlist).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "buffer.h"
#include "ldap-int.h"
#include "memory.h"
#include "srv.h"

namespace {

// A single-valued RDN whose type is dc (domainComponent, or its OID) and
// whose value is not empty.
bool is_domain_component(const LDAPRDN rdn) {
    if (rdn == nullptr || rdn[0] == nullptr || rdn[1] != nullptr) return false;
    const LDAPAVA *ava = rdn[0];
    static constexpr char kDc[] = "dc";
    static constexpr char kDcOid[] = "0.9.2342.19200300.100.1.25";
    bool dc = qorldap::equal_ignoring_case(ava->la_attr.bv_val, ava->la_attr.bv_len, kDc, sizeof kDc - 1) ||
              qorldap::equal_ignoring_case(ava->la_attr.bv_val, ava->la_attr.bv_len, kDcOid, sizeof kDcOid - 1);
    return dc && ava->la_value.bv_len != 0 && (ava->la_flags & LDAP_AVA_BINARY) == 0;
}

// Adds label to out as a dc value: RFC 4514's specials escaped.
void add_dc_value(qorldap::Buffer *out, const char *label, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char c = label[i];
        bool special = std::strchr(",+\"\\<>;", c) != nullptr || (i == 0 && (c == '#' || c == ' ')) ||
                       (i + 1 == n && c == ' ');
        if (special) out->add('\\');
        out->add(c);
    }
}

}  // namespace

extern "C" {

LDAP_API int ldap_dn2domain(const char *dn, char **domain) {
    if (dn == nullptr || domain == nullptr) return LDAP_PARAM_ERROR;
    *domain = nullptr;
    LDAPDN parsed = nullptr;
    int rc = ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP);
    if (rc == LDAP_NO_MEMORY) return rc;
    if (rc != LDAP_SUCCESS) return LDAP_LOCAL_ERROR;
    qorldap::unique_with<LDAPRDN, ldap_dnfree> owner(parsed);
    if (parsed == nullptr) return LDAP_SUCCESS;
    size_t n = 0;
    while (parsed[n] != nullptr) n++;
    size_t first = n;
    while (first > 0 && is_domain_component(parsed[first - 1])) first--;
    if (first == n) return LDAP_SUCCESS;
    qorldap::Buffer out;
    for (size_t i = first; i < n; i++) {
        if (i != first) out.add('.');
        out.add(parsed[i][0]->la_value.bv_val, parsed[i][0]->la_value.bv_len);
    }
    out.add('\0');
    *domain = out.take();
    return *domain != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

LDAP_API int ldap_domain2dn(const char *domain, char **dn) {
    if (domain == nullptr || dn == nullptr) return LDAP_PARAM_ERROR;
    *dn = nullptr;
    qorldap::Buffer out;
    bool any = false;
    for (const char *p = domain; *p != '\0';) {
        const char *dot = std::strchr(p, '.');
        size_t n = dot != nullptr ? static_cast<size_t>(dot - p) : std::strlen(p);
        if (n != 0) {
            if (any) out.add(',');
            out.add("dc=");
            add_dc_value(&out, p, n);
            any = true;
        }
        p += n;
        if (*p == '.') p++;
    }
    if (!any) return LDAP_SUCCESS;
    out.add('\0');
    *dn = out.take();
    return *dn != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

LDAP_API int ldap_domain2hostlist(const char *domain, char **list) {
    if (list == nullptr) return LDAP_PARAM_ERROR;
    *list = nullptr;
    if (domain == nullptr || domain[0] == '\0') return LDAP_PARAM_ERROR;
    qorldap::unique_free<qorldap::SrvSet> set(static_cast<qorldap::SrvSet *>(std::malloc(sizeof(qorldap::SrvSet))));
    if (!set) return LDAP_NO_MEMORY;
    switch (qorldap::lookup_srv("ldap", domain, qorldap::SrvResolveOptions{}, set.get())) {
        case qorldap::SrvStatus::kFound:
            break;
        case qorldap::SrvStatus::kBadName:
            return LDAP_PARAM_ERROR;
        case qorldap::SrvStatus::kNoMemory:
            return LDAP_NO_MEMORY;
        default:
            return LDAP_UNAVAILABLE;
    }
    qorldap::order_srv(set->records, set->count, qorldap::srv_random, nullptr);
    qorldap::Buffer out;
    for (size_t i = 0; i < set->count; i++) {
        char port[8];
        std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(set->records[i].port));
        if (i != 0) out.add(' ');
        out.add(set->records[i].target);
        out.add(port);
    }
    out.add('\0');
    *list = out.take();
    return *list != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

}  // extern "C"
