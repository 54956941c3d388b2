// rename.cpp: the modify DN operation (RFC 4511 4.9).
#include "callframe.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

// The context-specific primitive tag [0], which marks the optional newSuperior after the untagged
// fields.
constexpr ber_tag_t kNewSuperior = 0x80;

// The control arrays come in by value, so what begin() puts in their place stays local. Each
// resend starts again from the caller's own arguments, and NULL then means the defaults of the
// handle it goes out on.
int rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                  LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (dn == nullptr || newrdn == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_rename: dn \"%s\" new RDN \"%s\"\n", dn, newrdn);
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    // The t replaces the tag of the sequence opened next, so the braces become the ModifyDN
    // operation itself.
    if (ber_printf(ber, "t{ssb", static_cast<ber_tag_t>(LDAP_REQ_MODDN), dn, newrdn, deleteoldrdn != 0) == -1)
        return request.encoding_failed();
    // A NULL newSuperior leaves the field out, while an empty string is still sent as a
    // zero-length DN.
    if (newSuperior != nullptr && ber_printf(ber, "ts", kNewSuperior, newSuperior) == -1)
        return request.encoding_failed();
    // Closes only the operation; the envelope opened by begin() stays open for send() to add the
    // controls.
    if (ber_printf(ber, "}") == -1) return request.encoding_failed();
    return request.send(LDAP_REQ_MODDN, dn, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return rename_direct(ld, dn, newrdn, newSuperior, deleteoldrdn, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                           int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = rename_direct(ld, dn, newrdn, newSuperior, deleteoldrdn, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    // A named object, because resend_with keeps only its address. Capturing by reference works
    // since finish_sync_chased returns before these arguments go away.
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        // A referral can replace only the entry's DN; newSuperior goes out again as the caller
        // gave it.
        return rename_direct(target, t.dn != nullptr ? t.dn : dn, newrdn, newSuperior, deleteoldrdn, serverctrls, clientctrls, id);
    };
    return qorldap::finish_sync_chased(ld, qorldap::resend_with(LDAP_REQ_MODDN, msgid, -1, resend));
}

}  // extern "C"
