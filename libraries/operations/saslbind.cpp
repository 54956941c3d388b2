// saslbind.cpp: the BindRequest carrier (RFC 4511 4.2, 4.2.2): simple and
// SASL binds, asynchronous and synchronous, and the BindResponse's server
// credentials. The password or credentials live only in the request
// element, which is wiped before it is released.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "lderror.h"
#include "memory.h"
#include "request.h"
#include "result.h"
#include "trace.h"

namespace {

// The tag of the authentication choice. The "t" in a ber_printf format applies it to the element
// written next, so it is passed just ahead of the password string or the SASL sequence.
constexpr ber_tag_t kSimple = LDAP_AUTH_SIMPLE;
constexpr ber_tag_t kSasl = LDAP_AUTH_SASL;

// Encodes and sends one BindRequest for the three bind entry points, which have already entered a
// HandleFrame and pass a msgidp that is not NULL.
int sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                     LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (dn == nullptr) dn = "";
    // A length without bytes is refused, since the encoder would read len bytes from nowhere. A
    // NULL bv_val with length 0 passes and counts as empty.
    if (cred != nullptr && cred->bv_val == nullptr && cred->bv_len != 0) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    const char *bytes = cred != nullptr && cred->bv_val != nullptr ? cred->bv_val : "";
    ber_len_t len = cred != nullptr ? cred->bv_len : 0;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_bind: dn \"%s\" mechanism %s\n", dn,
               mechanism != nullptr ? mechanism : "(simple)");
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    // The sequence opened here stays open; the last brace of whichever branch runs below closes
    // it.
    if (ber_printf(ber, "t{is", static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version, dn) == -1)
        return request.encoding_failed();
    // The pointer is compared, not the text: LDAP_SASL_SIMPLE is the NULL mechanism, so an empty
    // name "" still takes the SASL branch.
    if (mechanism == LDAP_SASL_SIMPLE) {
        rc = ber_printf(ber, "to}", kSimple, bytes, len);
    } else {
        rc = ber_printf(ber, "t{s", kSasl, mechanism);
        // Credentials are optional in a SASL bind. A NULL cred leaves the element out, while one
        // of length 0 sends an element that is present but empty, which SASL tells apart.
        if (rc != -1 && cred != nullptr) rc = ber_printf(ber, "o", bytes, len);
        if (rc != -1) rc = ber_printf(ber, "}}");
    }
    if (rc == -1) return request.encoding_failed();
    return request.send(LDAP_REQ_BIND, dn, serverctrls, msgidp);
}

// Reads the BindResponse res into the handle and *servercredp.
int parse_bind_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp) {
    if (servercredp != nullptr) *servercredp = nullptr;
    // The texts of the previous operation go first, so a failure below cannot leave them beside a
    // new error code.
    std::free(ld->ld_matched);
    ld->ld_matched = nullptr;
    std::free(ld->ld_error);
    ld->ld_error = nullptr;
    if (res->lm_msgtype != LDAP_RES_BIND) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    qorldap::ResultHead head;
    int rc = qorldap::read_result_head(res, &head);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    berval *creds = nullptr;
    ber_len_t len;
    for (ber_tag_t tag; (tag = ber_next_element(&head.ber, &len, head.end)) != LBER_DEFAULT;) {
        // Only the first credentials element is kept; a repeated one falls to the skip below, so
        // creds is not overwritten and leaked.
        if (tag == LDAP_TAG_SASL_RES_CREDS && creds == nullptr) {
            if (ber_scanf(&head.ber, "O", &creds) == LBER_ERROR) return qorldap::set_error(ld, LDAP_NO_MEMORY);
            continue;
        }
        if (ber_scanf(&head.ber, "x") == LBER_ERROR) {
            ber_bvfree(creds);
            return qorldap::set_error(ld, LDAP_DECODING_ERROR);
        }
    }
    // The loop ends on LBER_DEFAULT both at the end of the message and at a malformed element. A
    // cursor short of the end means the second.
    if (head.ber.ber_ptr != head.end) {
        ber_bvfree(creds);
        return qorldap::set_error(ld, LDAP_DECODING_ERROR);
    }
    // The server's code and texts enter the handle only after the whole response was read.
    ld->ld_errno = head.code;
    ld->ld_matched = head.matched.release();
    ld->ld_error = head.diagnostic.release();
    if (servercredp != nullptr) {
        *servercredp = creds;
    } else {
        ber_bvfree(creds);
    }
    return qorldap::reported_code(head.code);
}

}  // namespace

extern "C" {

LDAP_API int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp) {
    if (servercredp != nullptr) *servercredp = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int msgid = 0;
    int rc = sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    rc = qorldap::wait_for_result(ld, msgid, nullptr, &res);
    if (rc != LDAP_SUCCESS) return rc;
    rc = parse_bind_direct(ld, res, servercredp);
    // The credentials outlive res, because "O" allocated a copy of them.
    ldap_msgfree(res);
    return rc;
}

LDAP_API int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit) {
    if (servercredp != nullptr) *servercredp = nullptr;
    if (res == nullptr) return LDAP_PARAM_ERROR;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int rc = parse_bind_direct(ld, res, servercredp);
    if (freeit) ldap_msgfree(res);
    return rc;
}

// Returns the message id, or -1 on failure.
LDAP_API int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return -1;
    // A NULL password stays as this empty value and is sent as a zero-length one.
    berval cred{0, nullptr};
    if (passwd != nullptr) {
        cred.bv_val = const_cast<char *>(passwd);
        cred.bv_len = static_cast<ber_len_t>(std::strlen(passwd));
    }
    int msgid = 0;
    if (sasl_bind_direct(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid) != LDAP_SUCCESS) return -1;
    return msgid;
}

}  // extern "C"
