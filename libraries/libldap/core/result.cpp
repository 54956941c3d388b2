// result.cpp: reading the result of a received message: the LDAPResult that
// every response opens with, and the whole ExtendedResponse for
// ldap_parse_extended_result, which ldap_extended_operation_s and the
// well-known extended operations use.
#include "result.h"

#include <cstdlib>
#include <utility>

#include "callframe.h"

namespace qorldap {

int read_string(BerElement *ber, char *end, ber_tag_t tag, CharPtr *out) noexcept {
    ber_len_t len;
    if (ber_next_element(ber, &len, end) != tag) return LDAP_DECODING_ERROR;
    char *s = nullptr;
    if (ber_scanf(ber, "a", &s) == LBER_ERROR) return LDAP_NO_MEMORY;
    out->reset(s);
    return LDAP_SUCCESS;
}

int read_result_head(const LDAPMessage *msg, ResultHead *head) noexcept {
    if (msg == nullptr || msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    head->ber = *msg->lm_ber;
    ber_len_t len;
    ber_tag_t op = ber_peek_tag(&head->ber, &len);
    if (op == LBER_DEFAULT || (op & 0x20) == 0) return LDAP_DECODING_ERROR;
    // One to four octets (ber_scanf's own limit for a ber_int_t): every value
    // fits an int, and a longer encoding (2^32, say) is never cut down to a
    // smaller code.
    ber_int_t code = 0;
    ber_tag_t tag = ber_first_element(&head->ber, &len, &head->end);
    if ((tag != LBER_ENUMERATED && tag != LBER_INTEGER) || len < 1 || len > 4 ||
        ber_scanf(&head->ber, "e", &code) == LBER_ERROR)
        return LDAP_DECODING_ERROR;
    head->code = static_cast<int>(code);
    int rc = read_string(&head->ber, head->end, LBER_OCTETSTRING, &head->matched);
    if (rc == LDAP_SUCCESS) rc = read_string(&head->ber, head->end, LBER_OCTETSTRING, &head->diagnostic);
    return rc;
}

}  // namespace qorldap

namespace {

using qorldap::CharPtr;
using qorldap::read_result_head;
using qorldap::read_string;
using qorldap::ResultHead;
using BervalPtr = qorldap::unique_with<berval, ber_bvfree>;

void replace_string(char **field, char *value) {
    std::free(*field);
    *field = value;
}

// What an ExtendedResponse holds, decoded before anything is stored.
struct ExtendedResult {
    int code = 0;
    CharPtr matched;
    CharPtr diagnostic;
    CharPtr name;
    BervalPtr value;
};

// Decodes the ExtendedResponse msg into *out; LDAP_SUCCESS,
// LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
int decode_extended(const LDAPMessage *msg, bool want_name, bool want_value, ExtendedResult *out) {
    ResultHead head;
    int rc = read_result_head(msg, &head);
    if (rc != LDAP_SUCCESS) return rc;
    out->code = head.code;
    out->matched = std::move(head.matched);
    out->diagnostic = std::move(head.diagnostic);
    bool seen_name = false, seen_value = false;
    ber_len_t len;
    for (ber_tag_t tag; (tag = ber_next_element(&head.ber, &len, head.end)) != LBER_DEFAULT;) {
        // The referral ([3]) and elements of later protocol revisions are skipped.
        if (tag == LDAP_TAG_EXOP_RES_OID && !seen_name) {
            seen_name = true;
            if (want_name) {
                rc = read_string(&head.ber, head.end, LDAP_TAG_EXOP_RES_OID, &out->name);
                if (rc != LDAP_SUCCESS) return rc;
                continue;
            }
        } else if (tag == LDAP_TAG_EXOP_RES_VALUE && !seen_value) {
            seen_value = true;
            if (want_value) {
                berval *value = nullptr;
                if (ber_scanf(&head.ber, "O", &value) == LBER_ERROR) return LDAP_NO_MEMORY;
                out->value.reset(value);
                continue;
            }
        }
        if (ber_scanf(&head.ber, "x") == LBER_ERROR) return LDAP_DECODING_ERROR;
    }
    // Bytes before the end of the response that are no element.
    return head.ber.ber_ptr == head.end ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
}

}  // namespace

namespace qorldap {

int read_extended_response(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap) noexcept {
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    ExtendedResult parsed;
    // The response ends the chain, after any intermediate responses.
    int rc = decode_extended(last_of_chain(res), retoidp != nullptr, retdatap != nullptr, &parsed);
    replace_string(&ld->ld_matched, nullptr);
    replace_string(&ld->ld_error, nullptr);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return rc;
    }
    ld->ld_errno = parsed.code;
    ld->ld_matched = parsed.matched.release();
    ld->ld_error = parsed.diagnostic.release();
    if (retoidp != nullptr) *retoidp = parsed.name.release();
    if (retdatap != nullptr) *retdatap = parsed.value.release();
    return LDAP_SUCCESS;
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp,
                                               struct berval **retdatap, int freeit) {
    int rc = qorldap::read_extended_response(ld, res, retoidp, retdatap);
    if (freeit) ldap_msgfree(res);
    return rc != LDAP_SUCCESS ? rc : qorldap::reported_code(ld->ld_errno);
}

LDAP_API int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                        int freeit) {
    if (res == nullptr) return LDAP_PARAM_ERROR;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return ldap_parse_extended_result_direct(ld, res, retoidp, retdatap, freeit);
}

}  // extern "C"
