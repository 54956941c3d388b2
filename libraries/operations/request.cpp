// request.cpp: the steps every directory operation shares.
#include "request.h"

#include <cstring>

#include "lderror.h"
#include "queue.h"

namespace qorldap {

// Wipes up to ber_end, not just to the write position. explicit_bzero is used because a compiler
// may drop a plain memset just before a free.
void wipe_and_free(BerElement *ber) noexcept {
    if (ber->ber_buf != nullptr && ber->ber_end > ber->ber_buf) {
        explicit_bzero(ber->ber_buf, static_cast<size_t>(ber->ber_end - ber->ber_buf));
    }
    ber_free(ber, 1);
}

// Covers a request given up before send() passes it on; after that ber_ is NULL and nothing is
// released here.
RequestBuilder::~RequestBuilder() {
    if (ber_ != nullptr) wipe_and_free(ber_);
}

int RequestBuilder::begin(LDAPControl ***serverctrls, LDAPControl ***clientctrls) noexcept {
    // Checked before the element and id are taken, so refused controls use up no message id.
    int rc = verify_and_set_request_controls(ld_, serverctrls, clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    ber_ = alloc_ber_with_options(ld_);
    if (ber_ == nullptr) return ld_->ld_errno = LDAP_NO_MEMORY;
    msgid_ = next_msgid(ld_);
    if (ber_printf(ber_, "{i", msgid_) == -1) return encoding_failed();
    return LDAP_SUCCESS;
}

int RequestBuilder::encoding_failed() noexcept { return ld_->ld_errno = LDAP_ENCODING_ERROR; }

int RequestBuilder::send(unsigned tag, const char *dn, LDAPControl **serverctrls, int *msgidp) noexcept {
    // Cleared first, so a failed send leaves 0 and not an old id.
    if (msgidp != nullptr) *msgidp = 0;
    // The controls follow the protocol operation inside the envelope, so the operation's own
    // sequence must be closed by now.
    int rc = put_ctrls_into_ber(ber_, serverctrls);
    if (rc != LDAP_SUCCESS) return ld_->ld_errno = rc;
    if (ber_printf(ber_, "}") == -1) return encoding_failed();
    BerElement *ber = ber_;
    // Cleared before the call, or the destructor would free the element a second time.
    ber_ = nullptr;
    // The exchange owns the element from here on, whatever happens.
    if (send_initial_request(ld_, tag, dn, ber) == -1) {
        // A failed send may leave 0 or -1 in ld_errno. Returning 0 would read as success, so both
        // become LDAP_SERVER_DOWN; other codes pass through.
        if (ld_->ld_errno == LDAP_SUCCESS || ld_->ld_errno == -1) ld_->ld_errno = LDAP_SERVER_DOWN;
        return ld_->ld_errno;
    }
    if (msgidp != nullptr) *msgidp = msgid_;
    return LDAP_SUCCESS;
}

// On failure the element is left with a half-written set, so the caller must drop the request.
bool put_values(BerElement *ber, const LDAPMod *mod) noexcept {
    if (ber_printf(ber, "[") == -1) return false;
    if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
        for (struct berval **v = mod->mod_bvalues; v != nullptr && *v != nullptr; v++) {
            // A NULL bv_val with length 0 is an empty value and is encoded as one; with length 5,
            // say, there is nothing to read and it is refused.
            if ((*v)->bv_val == nullptr && (*v)->bv_len != 0) return false;
            if (ber_printf(ber, "o", (*v)->bv_val != nullptr ? (*v)->bv_val : "", (*v)->bv_len) == -1) return false;
        }
    } else {
        for (char **v = mod->mod_values; v != nullptr && *v != nullptr; v++) {
            if (ber_printf(ber, "s", *v) == -1) return false;
        }
    }
    return ber_printf(ber, "]") != -1;
}

int finish_sync(LDAP *ld, LDAPMessage *res, bool keep) noexcept {
    return ldap_result2error_direct(ld, res, keep ? 0 : 1);
}

// A referral comes back as its result code here; finish_sync_chased is the variant that follows
// it.
int finish_sync_request(LDAP *ld, int msgid) noexcept {
    LDAPMessage *res = nullptr;
    int rc = wait_for_result(ld, msgid, nullptr, &res);
    if (rc != LDAP_SUCCESS) return rc;
    return finish_sync(ld, res, false);
}

int wait_for_result(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **res) noexcept {
    *res = nullptr;
    struct timeval limit;
    struct timeval *wait = nullptr;
    if (timeout != nullptr) {
        // A copy, since the wait takes a pointer to non-const and the caller's timeout is const.
        limit = *timeout;
        wait = &limit;
    }
    // A positive return is the type of the message received; 0 (timed out) and -1 (failed) both go
    // on to the error path.
    if (ldap_result_direct(ld, msgid, 1, wait, res) > 0) return LDAP_SUCCESS;
    // Saved before the abandon below, which can overwrite ld_errno; set_error then stores this
    // code again.
    int rc = ld->ld_errno;
    // A zero timeout that found nothing ran out as well.
    if (rc == LDAP_SUCCESS) rc = LDAP_TIMEOUT;
    if (rc == LDAP_TIMEOUT) (void)abandon_direct(ld, msgid, nullptr);
    return qorldap::set_error(ld, rc);
}

int abandon_direct(LDAP *ld, int msgid, LDAPControl **serverctrls) noexcept {
    // Answers already queued for the request go, and those still to come.
    if (ldapreq *state = ld->ld_requests) state->queue.abandon(msgid);
    // Nobody to tell without a connection.
    if (ld->ld_sb->sb_sd == -1) return LDAP_SUCCESS;
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    // The abandon has a message id of its own, but the protocol defines no response to it, so
    // nothing waits for that id.
    int id = next_msgid(ld);
    if (ber_printf(ber, "{it", id, LDAP_REQ_ABANDON) == -1 || ber_printf(ber, "i", msgid) == -1) {
        ber_free(ber, 1);
        return qorldap::set_error(ld, LDAP_ENCODING_ERROR);
    }
    // The abandoned id is an INTEGER tagged [APPLICATION 16]; ber_printf's t
    // applies to it.
    int rc = put_ctrls_into_ber(ber, serverctrls);
    if (rc != LDAP_SUCCESS || ber_printf(ber, "}") == -1) {
        ber_free(ber, 1);
        // When the controls were encoded but the closing brace failed, rc is still LDAP_SUCCESS,
        // hence the choice.
        return qorldap::set_error(ld, rc != LDAP_SUCCESS ? rc : LDAP_ENCODING_ERROR);
    }
    // The element is not freed on failure here, as the exchange already owns it.
    if (send_initial_request(ld, LDAP_REQ_ABANDON, nullptr, ber) == -1) {
        if (ld->ld_errno == LDAP_SUCCESS || ld->ld_errno == -1) ld->ld_errno = LDAP_SERVER_DOWN;
        return ld->ld_errno;
    }
    return LDAP_SUCCESS;
}

}  // namespace qorldap
