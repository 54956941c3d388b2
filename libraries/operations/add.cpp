// add.cpp: the add operation (RFC 4511 4.7).
#include "callframe.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

int add_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls, LDAPControl **clientctrls,
               int *msgidp) {
    if (dn == nullptr || attrs == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    for (LDAPMod **m = attrs; *m != nullptr; m++) {
        if ((*m)->mod_type == nullptr || ((*m)->mod_op & LDAP_MOD_OP) != LDAP_MOD_ADD)
            return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_add_ext: dn \"%s\"\n", dn);
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    if (ber_printf(ber, "t{s{", static_cast<ber_tag_t>(LDAP_REQ_ADD), dn) == -1) return request.encoding_failed();
    for (LDAPMod **m = attrs; *m != nullptr; m++) {
        if (ber_printf(ber, "{s", (*m)->mod_type) == -1 || !qorldap::put_values(ber, *m) ||
            ber_printf(ber, "}") == -1)
            return request.encoding_failed();
    }
    if (ber_printf(ber, "}}") == -1) return request.encoding_failed();
    return request.send(LDAP_REQ_ADD, dn, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                          LDAPControl **clientctrls, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return add_direct(ld, dn, attrs, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                            LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = add_direct(ld, dn, attrs, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        return add_direct(target, t.dn != nullptr ? t.dn : dn, attrs, serverctrls, clientctrls, id);
    };
    return qorldap::finish_sync_chased(ld, qorldap::resend_with(LDAP_REQ_ADD, msgid, -1, resend));
}

}  // extern "C"
