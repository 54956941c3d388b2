// result.cpp: reading the LDAPResult of a received message.
#include "result.h"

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
    // One to four octets: every value fits an int, and a longer encoding
    // (2^32, say) is never cut down to a smaller code.
    long code = 0;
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
