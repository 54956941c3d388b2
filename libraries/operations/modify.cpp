// modify.cpp: the modify operation (RFC 4511 4.6, increment of RFC 4525).
#include "callframe.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

int modify_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls, LDAPControl **clientctrls,
                  int *msgidp) {
    if (dn == nullptr || mods == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    for (LDAPMod **m = mods; *m != nullptr; m++) {
        if ((*m)->mod_type == nullptr || ((*m)->mod_op & ~(LDAP_MOD_OP | LDAP_MOD_BVALUES)) != 0 ||
            ((*m)->mod_op & LDAP_MOD_OP) > LDAP_MOD_INCREMENT)
            return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_modify_ext: dn \"%s\"\n", dn);
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    if (ber_printf(ber, "t{s{", static_cast<ber_tag_t>(LDAP_REQ_MODIFY), dn) == -1) return request.encoding_failed();
    for (LDAPMod **m = mods; *m != nullptr; m++) {
        if (ber_printf(ber, "{e{s", (*m)->mod_op & LDAP_MOD_OP, (*m)->mod_type) == -1 ||
            !qorldap::put_values(ber, *m) || ber_printf(ber, "}}") == -1)
            return request.encoding_failed();
    }
    if (ber_printf(ber, "}}") == -1) return request.encoding_failed();
    return request.send(LDAP_REQ_MODIFY, dn, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                             LDAPControl **clientctrls, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return modify_direct(ld, dn, mods, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                               LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = modify_direct(ld, dn, mods, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        return modify_direct(target, t.dn != nullptr ? t.dn : dn, mods, serverctrls, clientctrls, id);
    };
    return qorldap::finish_sync_chased(ld, qorldap::resend_with(LDAP_REQ_MODIFY, msgid, -1, resend));
}

}  // extern "C"
