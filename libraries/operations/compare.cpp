// compare.cpp: the compare operation (RFC 4511 4.10).
#include "callframe.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

// Builds and sends a CompareRequest, with one shared routine behind both public calls.
// compare_direct checks its arguments, encodes the request and sends it; it opens no HandleFrame,
// so its callers must have a valid one. The asynchronous call hands back the message id, while the
// synchronous one passes that id to finish_sync_chased with a callback that can send the compare
// again for a referral.
int compare_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (dn == nullptr || attr == nullptr || bvalue == nullptr || (bvalue->bv_val == nullptr && bvalue->bv_len != 0))
        return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_compare_ext: dn \"%s\" attribute \"%s\"\n", dn, attr);
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    // The value goes out by pointer and length, so it may hold NUL bytes, while dn and attr end at
    // their first NUL. A null bv_val gets this far only with length 0 and is sent as an empty
    // value.
    if (ber_printf(request.ber(), "t{s{so}}", static_cast<ber_tag_t>(LDAP_REQ_COMPARE), dn, attr,
                   bvalue->bv_val != nullptr ? bvalue->bv_val : "", bvalue->bv_len) == -1)
        return request.encoding_failed();
    return request.send(LDAP_REQ_COMPARE, dn, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    // Without msgidp the caller could not ask for the answer, so nothing is sent.
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return compare_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = compare_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    // Uses the referral's DN if it names one, otherwise the original; attribute, value and
    // controls stay the same.
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        return compare_direct(target, t.dn != nullptr ? t.dn : dn, attr, bvalue, serverctrls, clientctrls, id);
    };
    return qorldap::finish_sync_chased(ld, qorldap::resend_with(LDAP_REQ_COMPARE, msgid, -1, resend));
}

}  // extern "C"
