// extended.cpp: the well-known extended operations as calls of their own:
// Who am I? (RFC 4532), Password Modify (RFC 3062) and Cancel (RFC 3909),
// each asynchronous with a reader of its response, and synchronous; and
// StartTLS (RFC 4511 4.14), which secures the connection with the process's
// SSL environment once the server agrees. Unlike ldap_extended_operation_s
// they report every failure as a result code.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "queue.h"
#include "lderror.h"
#include "request.h"
#include "result.h"
#include "tlscontext.h"
#include "trace.h"

namespace {

constexpr ber_tag_t kRequestName = LDAP_TAG_EXOP_REQ_OID;
constexpr ber_tag_t kRequestValue = LDAP_TAG_EXOP_REQ_VALUE;
// PasswdModifyRequestValue fields (RFC 3062).
constexpr ber_tag_t kUserIdentity = 0x80;
// Context-specific primitive tags are 0x80 plus the field number, so field [1] is 0x81 and [2] is
// 0x82.
constexpr ber_tag_t kOldPassword = 0x81;
constexpr ber_tag_t kNewPassword = 0x82;
// PasswdModifyResponseValue: genPasswd [0].
constexpr ber_tag_t kGeneratedPassword = 0x80;

// NULL stands for an absent field and is accepted, as is an empty value with a NULL bv_val. Only a
// NULL bv_val with a nonzero length is refused.
bool usable(const struct berval *bv) { return bv == nullptr || bv->bv_val != nullptr || bv->bv_len == 0; }

// Sends the ExtendedRequest oid with value (NULL for none) and stores its
// message id in *msgidp. LDAP_SUCCESS or the failure (also in ld_errno).
int send_extended(LDAP *ld, const char *oid, const struct berval *value, LDAPControl **serverctrls,
                  LDAPControl **clientctrls, int *msgidp) {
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
    return request.send(LDAP_REQ_EXTENDED, nullptr, serverctrls, msgidp);
}

// Sends the ExtendedRequest oid with value (NULL for none), waits for the
// response and parses it.
int extended_s(LDAP *ld, const char *oid, const struct berval *value, LDAPControl **serverctrls,
               LDAPControl **clientctrls, struct berval **retdatap) {
    int msgid = 0;
    int rc = send_extended(ld, oid, value, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    rc = qorldap::wait_for_result(ld, msgid, nullptr, &res);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_parse_extended_result_direct(ld, res, nullptr, retdatap, 1);
}

// Appends the element tag with bv unless bv is NULL.
bool put_optional(BerElement *ber, ber_tag_t tag, const struct berval *bv) {
    // Leaving a field out counts as success, so calls can be chained with && and stop only at a
    // failed write.
    if (bv == nullptr) return true;
    return ber_printf(ber, "to", tag, bv->bv_val != nullptr ? bv->bv_val : "", bv->bv_len) != -1;
}

// Stores in *flat the PasswdModifyRequestValue for user, oldpw and newpw
// (each NULL to leave it out). LDAP_SUCCESS, LDAP_PARAM_ERROR or
// LDAP_ENCODING_ERROR. The caller wipes and releases *flat.
int passwd_request_value(const struct berval *user, const struct berval *oldpw, const struct berval *newpw,
                         berval **flat) {
    *flat = nullptr;
    if (!usable(user) || !usable(oldpw) || !usable(newpw)) return LDAP_PARAM_ERROR;
    // The request value holds passwords: built in an element wiped when it goes.
    BerElement *value = ber_alloc_t(0);
    if (value == nullptr) return LDAP_NO_MEMORY;
    bool built = ber_printf(value, "{") != -1 && put_optional(value, kUserIdentity, user) &&
                 put_optional(value, kOldPassword, oldpw) && put_optional(value, kNewPassword, newpw) &&
                 ber_printf(value, "}") != -1 && ber_flatten(value, flat) == 0;
    qorldap::wipe_and_free(value);
    return built ? LDAP_SUCCESS : LDAP_ENCODING_ERROR;
}

void wipe_and_free_berval(berval *bv) {
    if (bv == nullptr) return;
    if (bv->bv_val != nullptr) explicit_bzero(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
}

// Reads the password the server made for the user (genPasswd [0]) out of
// response, a PasswdModifyResponseValue, into *newpasswd (may be NULL).
// The response is wiped and released.
void take_generated(berval *response, struct berval *newpasswd) {
    if (response == nullptr) return;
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
    wipe_and_free_berval(response);
}

// The CancelRequestValue (RFC 3909) naming the operation cancelid.
int cancel_request_value(int cancelid, berval **flat) {
    *flat = nullptr;
    BerElement *value = ber_alloc_t(0);
    if (value == nullptr) return LDAP_NO_MEMORY;
    int rc = ber_printf(value, "{i}", cancelid) != -1 && ber_flatten(value, flat) == 0 ? LDAP_SUCCESS
                                                                                       : LDAP_ENCODING_ERROR;
    ber_free(value, 1);
    return rc;
}

// True when the handle's connection is open and secured by TLS.
bool tls_in_place(const LDAP *ld) {
    const Sockbuf *sb = ld->ld_sb;
    return sb->sb_sd != -1 && sb->velkSocHandle != nullptr && *sb->velkSocHandle != nullptr;
}

// True when the process has an SSL environment (ldap_ssl_client_init).
bool ssl_environment_ready() {
    if (ldap_mutex_lock(&SslMutex) != 0) return false;
    bool ready = doneVelkInit != 0 && pCurrentVelkEnv != nullptr;
    ldap_mutex_unlock(&SslMutex);
    return ready;
}

// What must hold before TLS may start on ld: LDAP_SUCCESS, or the code
// (also in ld_errno) of what does not.
int tls_may_start(LDAP *ld) {
    if (tls_in_place(ld)) return qorldap::set_error(ld, LDAP_LOCAL_ERROR);
    return LDAP_SUCCESS;
}

// True when TLS on ld goes with the key database: an SSL handle, or a
// process whose SSL environment is initialised.
bool with_key_database(const LDAP *ld) {
    return ld->sslInUse == 1 || ld->velkEnv != nullptr || ssl_environment_ready();
}

// Runs the TLS handshake on the open connection of ld: with the process's
// SSL environment and the handle's certificate label when there is a key
// database, else with the handle's TLS context. A connection whose
// handshake failed is in no state to carry anything: it is closed.
int install_tls_direct(LDAP *ld) {
    if (ld->ld_sb->sb_sd == -1) return qorldap::set_error(ld, LDAP_SERVER_DOWN);
    int rc = with_key_database(ld) ? ldap_ssl_start_direct(ld, nullptr, nullptr, nullptr)
                                   : qorldap::tls_secure_connection(ld);
    if (rc == LDAP_SUCCESS) return LDAP_SUCCESS;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "TLS on the handle's connection failed (%d): the connection is closed\n", rc);
    ldap_close_connection(ld);
    return qorldap::set_error(ld, rc);
}

// Runs StartTLS on the connection just opened for a handle that StartTLS
// secured before, before anything else is written on it (the exchange's
// start_tls_hook). A failure closes the connection.
int start_tls_again(LDAP *ld) noexcept {
    int rc = extended_s(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) rc = install_tls_direct(ld);
    if (rc != LDAP_SUCCESS && ld->ld_sb->sb_sd != -1) ldap_close_connection(ld);
    return rc;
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
    berval *flat = nullptr;
    int rc = passwd_request_value(user, oldpw, newpw, &flat);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    berval *response = nullptr;
    rc = extended_s(ld, LDAP_EXOP_MODIFY_PASSWD, flat, serverctrls, clientctrls, &response);
    wipe_and_free_berval(flat);
    take_generated(response, newpasswd);
    return rc;
}

LDAP_API int ldap_whoami(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (msgidp != nullptr) *msgidp = 0;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return send_extended(ld, LDAP_EXOP_WHO_AM_I, nullptr, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid) {
    if (authzid != nullptr) *authzid = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (res == nullptr || authzid == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return qorldap::read_extended_response(ld, res, nullptr, authzid);
}

LDAP_API int ldap_passwd(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    if (msgidp != nullptr) *msgidp = 0;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    berval *flat = nullptr;
    int rc = passwd_request_value(user, oldpw, newpw, &flat);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    rc = send_extended(ld, LDAP_EXOP_MODIFY_PASSWD, flat, serverctrls, clientctrls, msgidp);
    wipe_and_free_berval(flat);
    return rc;
}

LDAP_API int ldap_parse_passwd(LDAP *ld, LDAPMessage *res, struct berval *newpasswd) {
    if (newpasswd != nullptr) *newpasswd = berval{0, nullptr};
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (res == nullptr || newpasswd == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    berval *response = nullptr;
    int rc = qorldap::read_extended_response(ld, res, nullptr, &response);
    take_generated(response, newpasswd);
    return rc;
}

LDAP_API int ldap_cancel(LDAP *ld, int cancelid, LDAPControl **serverctrls, LDAPControl **clientctrls,
                         int *msgidp) {
    if (msgidp != nullptr) *msgidp = 0;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr || cancelid <= 0) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    berval *flat = nullptr;
    int rc = cancel_request_value(cancelid, &flat);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    rc = send_extended(ld, LDAP_EXOP_CANCEL, flat, serverctrls, clientctrls, msgidp);
    ber_bvfree(flat);
    return rc;
}

LDAP_API int ldap_cancel_s(LDAP *ld, int cancelid, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (cancelid <= 0) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    berval *flat = nullptr;
    int rc = cancel_request_value(cancelid, &flat);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    rc = extended_s(ld, LDAP_EXOP_CANCEL, flat, serverctrls, clientctrls, nullptr);
    ber_bvfree(flat);
    return rc;
}

LDAP_API int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int rc = tls_may_start(ld);
    if (rc != LDAP_SUCCESS) return rc;
    rc = extended_s(ld, LDAP_EXOP_START_TLS, nullptr, serverctrls, clientctrls, nullptr);
    // A refusal leaves the connection as it was, in the clear.
    if (rc != LDAP_SUCCESS) return rc;
    rc = install_tls_direct(ld);
    // The handle's next connections are secured the same way.
    if (rc == LDAP_SUCCESS) ld->ld_requests->setup.start_tls_hook = start_tls_again;
    return rc;
}

LDAP_API int ldap_install_tls(LDAP *ld) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    int rc = tls_may_start(ld);
    if (rc != LDAP_SUCCESS) return rc;
    return install_tls_direct(ld);
}

LDAP_API int ldap_tls_inplace(LDAP *ld) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return 0;
    return tls_in_place(ld) ? 1 : 0;
}

}  // extern "C"
