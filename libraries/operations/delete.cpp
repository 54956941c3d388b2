// delete.cpp: the delete operation (RFC 4511 4.8).
#include "callframe.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

// Sends a DelRequest for one entry and, in the synchronous form, waits for its result. Both public
// calls open a HandleFrame and then share delete_direct, which leaves that to them; this lets the
// synchronous call's resend callback run the same code on another handle when a referral is
// followed.
int delete_direct(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (dn == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_delete_ext: dn \"%s\"\n", dn);
    qorldap::RequestBuilder request(ld);
    // begin gets the addresses of this function's own parameters, so if it changes them the
    // caller's pointers stay as they were, and a resend starts from the original controls.
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    // DelRequest ::= [APPLICATION 10] LDAPDN, a primitive element.
    if (ber_printf(request.ber(), "ts", static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) == -1)
        return request.encoding_failed();
    return request.send(LDAP_REQ_DELETE, dn, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                             int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return delete_direct(ld, dn, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = delete_direct(ld, dn, serverctrls, clientctrls, &msgid);
    // A request that was not sent has no answer to wait for, so its code is returned at once.
    if (rc != LDAP_SUCCESS) return rc;
    // A referral without a DN means the same entry on the other server, so dn is kept.
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        return delete_direct(target, t.dn != nullptr ? t.dn : dn, serverctrls, clientctrls, id);
    };
    return qorldap::finish_sync_chased(ld, qorldap::resend_with(LDAP_REQ_DELETE, msgid, -1, resend));
}

}  // extern "C"
