// result_fuzz.cpp: feeds arbitrary received results to ldap_result2error and
// ldap_parse_extended_result.
//
// After a first byte of options, the input is a run of LDAPMessages; each
// whose envelope the exchange would accept (a SEQUENCE that it fills, a
// message id of at most four octets that is not negative, an application-class
// protocol operation with a one-octet tag) becomes an LDAPMessage as the
// exchange makes one: its own copy of the bytes, read by the BER codec and
// positioned at the protocol operation. The messages are chained as one
// result, which both routines read (they look at its last message). The
// decoders must never read outside the bytes (the sanitizers check), agree
// with each other on a result that both can read, leave the code they return
// in the handle, and leave nothing allocated once the results are released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap-int.h"

namespace {

constexpr int kMaxMessages = 64;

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
    bool ok = ber_skip_tag(ber, &len) == LBER_SEQUENCE && len == static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr) &&
              ber_peek_tag(ber, &len) == LBER_INTEGER && len <= 4 && ber_scanf(ber, "i", &id) != LBER_ERROR &&
              id >= 0 && (op = ber_peek_tag(ber, &len)) != LBER_DEFAULT && op <= 0xff && (op & 0xc0) == 0x40;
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

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// What a call returns for the code it leaves in the handle: no result code
// of the protocol is negative, so a negative one from the server is kept in
// the handle and answered with LDAP_PROTOCOL_ERROR.
int reported(int code) { return code >= 0 ? code : LDAP_PROTOCOL_ERROR; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 1024 * 1024) return 0;
    LDAP *ld = handle();
    if (ld == nullptr) return 0;
    const uint8_t options = data[0];
    const bool freeit = (options & 1) != 0;
    const bool want_name = (options & 2) != 0;
    const bool want_value = (options & 4) != 0;

    // Cut the rest into elements, as the exchange cuts its input.
    struct berval bv = {static_cast<ber_len_t>(size - 1), const_cast<char *>(reinterpret_cast<const char *>(data + 1))};
    BerElement *input = ber_init(&bv);
    if (input == nullptr) return 0;
    LDAPMessage *first = nullptr, *last = nullptr;
    for (int i = 0; i < kMaxMessages; i++) {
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

    const int last_type = last->lm_msgtype;
    int code = ldap_result2error(ld, first, 0);
    const int kept = ldap_get_errno(ld);
    check(code == reported(kept));
    if (last_type == LDAP_RES_SEARCH_ENTRY || last_type == LDAP_RES_SEARCH_REFERENCE) {
        check(code == LDAP_PARAM_ERROR && ld->ld_matched == nullptr && ld->ld_error == nullptr);
    }
    const std::string matched = text(ld->ld_matched), error = text(ld->ld_error);

    char *name = reinterpret_cast<char *>(uintptr_t{1});
    struct berval *value = reinterpret_cast<struct berval *>(uintptr_t{1});
    int rc = ldap_parse_extended_result(ld, first, want_name ? &name : nullptr, want_value ? &value : nullptr, freeit);
    check(rc == reported(ldap_get_errno(ld)));
    if (want_name && name != nullptr) check(std::strlen(name) < size);
    if (want_value && value != nullptr) {
        check(value->bv_len < size);
        check(value->bv_len == 0 || value->bv_val != nullptr);
    }
    // A result that the reading of an ExtendedResponse accepts is read alike
    // by ldap_result2error: the same code, matched DN and text. (A code that
    // is also one of the reading's failures tells nothing.)
    if (rc != LDAP_DECODING_ERROR && rc != LDAP_NO_MEMORY && last_type != LDAP_RES_SEARCH_ENTRY &&
        last_type != LDAP_RES_SEARCH_REFERENCE) {
        check(ldap_get_errno(ld) == kept);
        check(text(ld->ld_matched) == matched && text(ld->ld_error) == error);
    }
    if (want_name) std::free(name);
    if (want_value) ber_bvfree(value);
    if (!freeit) check(ldap_result2error(ld, first, 1) == code);
    return 0;
}
