// searchresult_fuzz.cpp: feeds arbitrary received results to every reader of
// results (entries, attributes, values, entry controls, references,
// intermediate responses, the final result).
//
// After a first byte of options, the input is a run of LDAPMessages; each
// whose envelope the exchange would accept (a SEQUENCE that it fills, a
// message id of at most four octets that is not negative, an
// application-class protocol operation with a one-octet tag) becomes an
// LDAPMessage as the exchange makes one: its own copy of the bytes, read by
// the BER codec and positioned at the protocol operation. The messages are
// chained as one result and read with every call: the chain walkers, and for
// each entry its DN, its attributes and the values of each and its controls,
// for each reference its URIs and controls, for each intermediate response
// its name, value and controls, and the final result with every output and
// with none. The readers must never read outside the bytes (the sanitizers
// check), answer only their documented codes, agree with each other (an entry
// whose DN cannot be read has no attributes either, a description handed out
// is found again by ldap_get_values_len, asking for less never changes a
// code) and leave nothing allocated once everything is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr int kMaxMessages = 256;
// Descriptions looked up again per entry: lookups walk the attributes from
// the start, so all of them would make a long entry quadratic.
constexpr int kMaxLookups = 64;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The handle all inputs share; it never connects.
LDAP *handle() {
    static LDAP *ld = ldap_init("localhost", 389);
    return ld;
}

// The LDAPMessage for the complete element of n bytes at bytes, or nullptr
// when the exchange would refuse its envelope.
LDAPMessage *make_message(const char *bytes, size_t n) {
    struct berval bv = {static_cast<ber_len_t>(n), const_cast<char *>(bytes)};
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr) return nullptr;
    ber_len_t len = 0;
    ber_int_t id = -1;
    ber_tag_t op = LBER_DEFAULT;
    bool ok = ber_skip_tag(ber, &len) == LBER_SEQUENCE &&
              len == static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr) && ber_peek_tag(ber, &len) == LBER_INTEGER &&
              len <= 4 && ber_scanf(ber, "i", &id) != LBER_ERROR && id >= 0 &&
              (op = ber_peek_tag(ber, &len)) != LBER_DEFAULT && op <= 0xff && (op & 0xc0) == 0x40;
    auto *msg = ok ? static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage))) : nullptr;
    if (msg == nullptr) {
        ber_free(ber, 1);
        return nullptr;
    }
    msg->lm_ber = ber;  // at the protocol operation
    msg->lm_msgid = static_cast<int>(id);
    msg->lm_msgtype = static_cast<int>(op);
    return msg;
}

int reported(int code) { return code >= 0 ? code : LDAP_PROTOCOL_ERROR; }

bool decoded_or_not(int code) { return code == LDAP_SUCCESS || code == LDAP_DECODING_ERROR; }

void check_values(struct berval **vals, size_t size) {
    int n = ldap_count_values_len(vals);
    for (int i = 0; i < n; i++) {
        check(vals[i]->bv_len < size && vals[i]->bv_val != nullptr && vals[i]->bv_val[vals[i]->bv_len] == '\0');
    }
    ldap_value_free_len(vals);
}

// True when the bytes of e hold name followed by a NUL: a description that
// a NUL cut short.
bool cut_at_nul(const LDAPMessage *e, const char *name) {
    const BerElement *ber = e->lm_ber;
    return memmem(ber->ber_buf, static_cast<size_t>(ber->ber_end - ber->ber_buf), name, std::strlen(name) + 1) !=
           nullptr;
}

void read_entry(LDAP *ld, LDAPMessage *e, size_t size) {
    char *dn = ldap_get_dn(ld, e);
    int dn_code = ldap_get_errno(ld);
    check(decoded_or_not(dn_code) && (dn != nullptr) == (dn_code == LDAP_SUCCESS));
    check(dn == nullptr || std::strlen(dn) < size);
    const bool entry_decodes = dn != nullptr;
    ldap_memfree(dn);

    BerElement *ber = nullptr;
    char *a = ldap_first_attribute(ld, e, &ber);
    check((a == nullptr) == (ber == nullptr));
    if (!entry_decodes) check(a == nullptr && ldap_get_errno(ld) == LDAP_DECODING_ERROR);
    int looked_up = 0;
    while (a != nullptr) {
        check(std::strlen(a) < size);
        if (looked_up++ < kMaxLookups) {
            // The attribute was read whole, and with it all before it: its
            // description finds it (or an earlier one of the same name),
            // unless its values do not decode or it was cut at a NUL.
            struct berval **vals = ldap_get_values_len(ld, e, a);
            check(vals != nullptr || ldap_get_errno(ld) == LDAP_DECODING_ERROR ||
                  (ldap_get_errno(ld) == LDAP_SUCCESS && cut_at_nul(e, a)));
            check_values(vals, size);
        }
        ldap_memfree(a);
        a = ldap_next_attribute(ld, e, ber);
    }
    int end = ldap_get_errno(ld);
    check(decoded_or_not(end));
    if (ber != nullptr) {
        // The end, or the failure, stays where it is.
        check(ldap_next_attribute(ld, e, ber) == nullptr && ldap_get_errno(ld) == end);
        ber_free(ber, 0);
    }
    struct berval **absent = ldap_get_values_len(ld, e, "\x7f");
    check(decoded_or_not(ldap_get_errno(ld)) && (absent == nullptr || ldap_get_errno(ld) == LDAP_SUCCESS));
    check_values(absent, size);

    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&ber);
    int rc = ldap_get_entry_controls(ld, e, &ctrls);
    check(decoded_or_not(rc) && ldap_get_errno(ld) == rc);
    if (rc != LDAP_SUCCESS) check(ctrls == nullptr);
    for (int i = 0; ctrls != nullptr && ctrls[i] != nullptr; i++) check(std::strlen(ctrls[i]->ldctl_oid) < size);
    ldap_controls_free(ctrls);
}

void read_intermediate(LDAP *ld, LDAPMessage *m, size_t size) {
    char *oid = nullptr;
    struct berval *value = nullptr;
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_intermediate(ld, m, &oid, &value, &ctrls, 0);
    check(decoded_or_not(rc) && ldap_get_errno(ld) == rc);
    if (rc != LDAP_SUCCESS) check(oid == nullptr && value == nullptr && ctrls == nullptr);
    check(oid == nullptr || std::strlen(oid) < size);
    check(value == nullptr || (value->bv_len < size && value->bv_val[value->bv_len] == '\0'));
    ldap_memfree(oid);
    ber_bvfree(value);
    ldap_controls_free(ctrls);
    check(ldap_parse_intermediate(ld, m, nullptr, nullptr, nullptr, 0) == rc);
}

void read_reference(LDAP *ld, LDAPMessage *ref, size_t size) {
    char **uris = nullptr;
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_reference(ld, ref, &uris, &ctrls, 0);
    check(decoded_or_not(rc) && ldap_get_errno(ld) == rc);
    check((rc == LDAP_SUCCESS) == (uris != nullptr && uris[0] != nullptr));
    for (int i = 0; uris != nullptr && uris[i] != nullptr; i++) check(std::strlen(uris[i]) < size);
    if (rc != LDAP_SUCCESS) check(ctrls == nullptr);
    ldap_memvfree(reinterpret_cast<void **>(uris));
    ldap_controls_free(ctrls);
    check(ldap_parse_reference(ld, ref, nullptr, nullptr, 0) == rc);
}

bool carries_result(const LDAPMessage *m) {
    return m->lm_msgtype != LDAP_RES_SEARCH_ENTRY && m->lm_msgtype != LDAP_RES_SEARCH_REFERENCE &&
           m->lm_msgtype != LDAP_RES_INTERMEDIATE;
}

void read_result(LDAP *ld, LDAPMessage *chain, size_t size) {
    const LDAPMessage *final_message = chain;
    while (final_message != nullptr && !carries_result(final_message)) final_message = final_message->lm_chain;

    int code = -7;
    char *matched = nullptr, *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_result(ld, chain, &code, &matched, &text, &refs, &ctrls, 0);
    if (final_message == nullptr) {
        check(rc == LDAP_NO_RESULTS_RETURNED);
    } else {
        check(decoded_or_not(rc));
    }
    if (rc == LDAP_SUCCESS) {
        check(code == reported(ldap_get_errno(ld)));
        check(matched == nullptr || (std::strlen(matched) < size && std::strcmp(matched, ld->ld_matched) == 0));
        check(text == nullptr || (std::strlen(text) < size && std::strcmp(text, ld->ld_error) == 0));
        check(refs == nullptr || refs[0] != nullptr);
    } else {
        check(code == rc && ldap_get_errno(ld) == rc && matched == nullptr && text == nullptr && refs == nullptr &&
              ctrls == nullptr && ld->ld_matched == nullptr && ld->ld_error == nullptr);
    }
    const int kept = ldap_get_errno(ld);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_memvfree(reinterpret_cast<void **>(refs));
    ldap_controls_free(ctrls);
    check(ldap_parse_result(ld, chain, nullptr, nullptr, nullptr, nullptr, nullptr, 0) == rc);
    check(ldap_get_errno(ld) == kept);

    // When the final message ends the chain, ldap_result2error reads the same
    // result code.
    if (rc == LDAP_SUCCESS && final_message->lm_chain == nullptr) {
        check(ldap_result2error(ld, chain, 0) == code && ldap_get_errno(ld) == kept);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 1024 * 1024) return 0;
    LDAP *ld = handle();
    if (ld == nullptr) return 0;
    const bool freeit = (data[0] & 1) != 0;

    // Cut the rest into elements, as the exchange cuts its input.
    struct berval bv = {static_cast<ber_len_t>(size - 1),
                        const_cast<char *>(reinterpret_cast<const char *>(data + 1))};
    BerElement *input = ber_init(&bv);
    if (input == nullptr) return 0;
    LDAPMessage *first = nullptr, *last = nullptr;
    int n = 0;
    for (; n < kMaxMessages; n++) {
        char *start = input->ber_ptr;
        ber_len_t len = 0;
        if (ber_skip_tag(input, &len) == LBER_DEFAULT) break;
        input->ber_ptr += len;
        LDAPMessage *msg = make_message(start, static_cast<size_t>(input->ber_ptr - start));
        if (msg == nullptr) break;
        (first == nullptr ? first : last->lm_chain) = msg;
        last = msg;
    }
    ber_free(input, 1);
    if (first == nullptr) return 0;

    // The walkers.
    check(ldap_count_messages(ld, first) == n && ldap_first_message(ld, first) == first);
    int entries = 0, references = 0, walked = 0;
    for (LDAPMessage *m = first; m != nullptr; m = ldap_next_message(ld, m), walked++) {
        check(ldap_msgtype(m) == m->lm_msgtype && ldap_msgid(m) == m->lm_msgid);
    }
    check(walked == n);
    for (LDAPMessage *e = ldap_first_entry(ld, first); e != nullptr; e = ldap_next_entry(ld, e), entries++) {
        check(ldap_msgtype(e) == LDAP_RES_SEARCH_ENTRY);
        read_entry(ld, e, size);
    }
    check(entries == ldap_count_entries(ld, first));
    for (LDAPMessage *r = ldap_first_reference(ld, first); r != nullptr; r = ldap_next_reference(ld, r), references++) {
        check(ldap_msgtype(r) == LDAP_RES_SEARCH_REFERENCE);
        read_reference(ld, r, size);
    }
    check(references == ldap_count_references(ld, first));
    for (LDAPMessage *m = first; m != nullptr; m = m->lm_chain) {
        if (m->lm_msgtype == LDAP_RES_INTERMEDIATE) read_intermediate(ld, m, size);
    }

    read_result(ld, first, size);
    if (freeit) {
        ldap_parse_result(ld, first, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    } else {
        ldap_msgfree(first);
    }
    return 0;
}
