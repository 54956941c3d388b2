// extended.cpp: the well-known extended operations as calls of their own:
// Who am I? (RFC 4532) and Password Modify (RFC 3062). Unlike
// ldap_extended_operation_s they report every failure as a result code.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "lderror.h"
#include "request.h"
#include "trace.h"

namespace {

constexpr ber_tag_t kRequestName = LDAP_TAG_EXOP_REQ_OID;
constexpr ber_tag_t kRequestValue = LDAP_TAG_EXOP_REQ_VALUE;
// PasswdModifyRequestValue fields (RFC 3062).
constexpr ber_tag_t kUserIdentity = 0x80;
constexpr ber_tag_t kOldPassword = 0x81;
constexpr ber_tag_t kNewPassword = 0x82;
// PasswdModifyResponseValue: genPasswd [0].
constexpr ber_tag_t kGeneratedPassword = 0x80;

bool usable(const struct berval *bv) { return bv == nullptr || bv->bv_val != nullptr || bv->bv_len == 0; }

// Sends the ExtendedRequest oid with value (NULL for none), waits for the
// response and parses it.
int extended_s(LDAP *ld, const char *oid, const struct berval *value, LDAPControl **serverctrls,
               LDAPControl **clientctrls, struct berval **retdatap) {
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    if (ber_printf(ber, "t{ts", static_cast<ber_tag_t>(LDAP_REQ_EXTENDED), kRequestName, oid) == -1)
        return request.encoding_failed();
    if (value != nullptr &&
        ber_printf(ber, "to", kRequestValue, value->bv_val != nullptr ? value->bv_val : "", value->bv_len) == -1)
        return request.encoding_failed();
    if (ber_printf(ber, "}") == -1) return request.encoding_failed();
    int msgid = 0;
    rc = request.send(LDAP_REQ_EXTENDED, nullptr, serverctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    rc = qorldap::wait_for_result(ld, msgid, nullptr, &res);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_parse_extended_result_direct(ld, res, nullptr, retdatap, 1);
}

// Appends the element tag with bv unless bv is NULL.
bool put_optional(BerElement *ber, ber_tag_t tag, const struct berval *bv) {
    if (bv == nullptr) return true;
    return ber_printf(ber, "to", tag, bv->bv_val != nullptr ? bv->bv_val : "", bv->bv_len) != -1;
}

}  // namespace

extern "C" {

LDAP_API int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    if (authzid != nullptr) *authzid = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (authzid == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return extended_s(ld, LDAP_EXOP_WHO_AM_I, nullptr, serverctrls, clientctrls, authzid);
}

LDAP_API int ldap_passwd_s(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                           struct berval *newpasswd, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    if (newpasswd != nullptr) *newpasswd = berval{0, nullptr};
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (!usable(user) || !usable(oldpw) || !usable(newpw)) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    // The request value holds passwords: built in an element wiped when it goes.
    BerElement *value = ber_alloc_t(0);
    if (value == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    berval *flat = nullptr;
    bool built = ber_printf(value, "{") != -1 && put_optional(value, kUserIdentity, user) &&
                 put_optional(value, kOldPassword, oldpw) && put_optional(value, kNewPassword, newpw) &&
                 ber_printf(value, "}") != -1 && ber_flatten(value, &flat) == 0;
    qorldap::wipe_and_free(value);
    if (!built) return qorldap::set_error(ld, LDAP_ENCODING_ERROR);
    berval *response = nullptr;
    int rc = extended_s(ld, LDAP_EXOP_MODIFY_PASSWD, flat, serverctrls, clientctrls, &response);
    explicit_bzero(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
    if (response != nullptr) {
        // A password the server made for the user: genPasswd [0].
        BerElement *ber = ber_init(response);
        char *generated = nullptr;
        ber_len_t len = 0;
        ber_tag_t tag = ber != nullptr ? ber_skip_tag(ber, &len) : LBER_DEFAULT;
        if (tag == LBER_SEQUENCE && ber_peek_tag(ber, &len) == kGeneratedPassword &&
            ber_scanf(ber, "a", &generated) != LBER_ERROR && newpasswd != nullptr) {
            newpasswd->bv_val = generated;
            newpasswd->bv_len = static_cast<ber_len_t>(std::strlen(generated));
            generated = nullptr;
        }
        if (generated != nullptr) {
            explicit_bzero(generated, std::strlen(generated));
            std::free(generated);
        }
        if (ber != nullptr) qorldap::wipe_and_free(ber);
        explicit_bzero(response->bv_val, response->bv_len);
        ber_bvfree(response);
    }
    return rc;
}

}  // extern "C"
