// classic.cpp: the calls of RFC 1823 and of the C API draft that older
// programs use, each on the _ext call it stands for.
//
// The asynchronous forms answer with a message id, or -1 with the failure
// left in the handle by the _ext call; the synchronous forms return that
// call's result code. Only ldap_unbind_ext works on the handle itself, to
// send its controls with the UnbindRequest. ldap_get_values and
// ldap_mods_free build or release arrays of the C allocator; ldap_dn2ufn is
// in dnwrite.cpp, beside the DN writer it uses.
// The deprecated declarations of ldap.h, so that each definition is checked
// against its declaration.
#define LDAP_DEPRECATED 1

#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "queue.h"
#include "lderror.h"
#include "memory.h"
#include "request.h"
#include "trace.h"

namespace {

// The message id of a request the _ext call sent, or -1 after its failure
// (rc, the _ext call's code, is taken before msgid is read).
int msgid_or_failure(int rc, int msgid) { return rc == LDAP_SUCCESS ? msgid : -1; }

void free_strings(char **v) noexcept { ldap_memvfree(reinterpret_cast<void **>(v)); }
using Strings = qorldap::unique_with<char *, free_strings>;
using Values = qorldap::unique_with<struct berval *, ldap_value_free_len>;

// Sends an UnbindRequest with serverctrls on the open connection of ld and
// closes the connection. Returns LDAP_SUCCESS, or the failure of the
// controls, which are then left out. Caller holds the lock.
int send_unbind_with_controls(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    int rc = LDAP_SUCCESS;
    {
        qorldap::RequestBuilder request(ld);
        rc = request.begin(&serverctrls, &clientctrls);
        if (rc == LDAP_SUCCESS) {
            // UnbindRequest ::= [APPLICATION 2] NULL
            if (ber_printf(request.ber(), "tn", static_cast<ber_tag_t>(LDAP_REQ_UNBIND)) == -1) {
                rc = request.encoding_failed();
            } else if (request.send(LDAP_REQ_UNBIND, nullptr, serverctrls, nullptr) == LDAP_SUCCESS) {
                qorldap::forget_bind(ld);
                ldap_close_connection(ld);
                return LDAP_SUCCESS;
            }
        }
    }
    // ldap_unbind says goodbye without the controls.
    return rc;
}

}  // namespace

extern "C" {

// ---- Always declared ------------------------------------------------------------

LDAP_API int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    int rc = LDAP_SUCCESS;
    {
        qorldap::HandleFrame frame(ld);
        if (!frame.valid()) return frame.refusal();
        if (ld->ld_sb->sb_sd != -1) rc = send_unbind_with_controls(ld, serverctrls, clientctrls);
    }
    int unbound = ldap_unbind(ld);
    return rc != LDAP_SUCCESS ? rc : unbound;
}

LDAP_API int ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    return ldap_unbind_ext(ld, serverctrls, clientctrls);
}

LDAP_API void ldap_mods_free(LDAPMod **mods, int freemods) {
    if (mods == nullptr) return;
    for (LDAPMod **m = mods; *m != nullptr; m++) {
        if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
            ldap_value_free_len((*m)->mod_bvalues);
        } else {
            free_strings((*m)->mod_values);
        }
        std::free((*m)->mod_type);
        std::free(*m);
    }
    if (freemods != 0) std::free(mods);
}

// ---- Deprecated ------------------------------------------------------------------

LDAP_API int ldap_bind(LDAP *ld, const char *who, const char *cred, int method) {
    if (method == static_cast<int>(LDAP_AUTH_SIMPLE)) return ldap_simple_bind(ld, who, cred);
    qorldap::HandleFrame frame(ld);
    if (frame.valid()) qorldap::set_error(ld, LDAP_AUTH_UNKNOWN);
    return -1;
}

LDAP_API int ldap_bind_s(LDAP *ld, const char *who, const char *cred, int method) {
    if (method == static_cast<int>(LDAP_AUTH_SIMPLE)) return ldap_simple_bind_s(ld, who, cred);
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return qorldap::set_error(ld, LDAP_AUTH_UNKNOWN);
}

LDAP_API int ldap_unbind_s(LDAP *ld) { return ldap_unbind(ld); }

LDAP_API int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly) {
    int msgid = 0;
    int rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, -1, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPMessage **res) {
    return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, -1, res);
}

LDAP_API int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                            int attrsonly, struct timeval *timeout, LDAPMessage **res) {
    return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, timeout, -1, res);
}

LDAP_API int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs) {
    int msgid = 0;
    int rc = ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) {
    return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}

LDAP_API int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods) {
    int msgid = 0;
    int rc = ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) {
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}

LDAP_API int ldap_delete(LDAP *ld, const char *dn) {
    int msgid = 0;
    int rc = ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_delete_s(LDAP *ld, const char *dn) { return ldap_delete_ext_s(ld, dn, nullptr, nullptr); }

LDAP_API int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    int msgid = 0;
    int rc = ldap_rename(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

LDAP_API int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn) { return ldap_modrdn2(ld, dn, newrdn, 1); }

LDAP_API int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn) {
    return ldap_modrdn2_s(ld, dn, newrdn, 1);
}

LDAP_API int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) {
    struct berval bv = {0, nullptr};
    if (value != nullptr) bv = {static_cast<ber_len_t>(std::strlen(value)), const_cast<char *>(value)};
    int msgid = 0;
    int rc = ldap_compare_ext(ld, dn, attr, value != nullptr ? &bv : nullptr, nullptr, nullptr, &msgid);
    return msgid_or_failure(rc, msgid);
}

LDAP_API int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) {
    struct berval bv = {0, nullptr};
    if (value != nullptr) bv = {static_cast<ber_len_t>(std::strlen(value)), const_cast<char *>(value)};
    return ldap_compare_ext_s(ld, dn, attr, value != nullptr ? &bv : nullptr, nullptr, nullptr);
}

LDAP_API char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target) {
    Values values(ldap_get_values_len(ld, entry, target));
    if (values == nullptr) return nullptr;
    int n = ldap_count_values_len(values.get());
    Strings strings(static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *))));
    for (int i = 0; strings != nullptr && i < n; i++) {
        // Each value is followed by a NUL that bv_len does not count.
        strings.get()[i] = qorldap::dup_string(values.get()[i]->bv_val);
        if (strings.get()[i] == nullptr) strings.reset();
    }
    if (strings == nullptr) {
        qorldap::HandleFrame frame(ld);
        if (frame.valid()) qorldap::set_error(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    return strings.release();
}

LDAP_API int ldap_count_values(char **vals) {
    int n = 0;
    if (vals != nullptr) {
        while (vals[n] != nullptr) n++;
    }
    return n;
}

}  // extern "C"
