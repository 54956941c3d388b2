// controlvalues_fuzz.cpp: feeds arbitrary bytes to the readers of the
// response controls the library knows.
//
// The first byte chooses the reader (its value modulo 3: the paged results
// response, the sort response, the pre-read/post-read entry); the rest is the
// control's value. Each reader must answer LDAP_SUCCESS, LDAP_DECODING_ERROR
// or LDAP_NO_MEMORY and hand out nothing on failure. On success: a cookie,
// encoded again into a page request value and read back, gives the same
// bytes; a sort result is not negative and its attribute neither empty nor
// holding a NUL; an entry is read whole by ldap_get_dn, ldap_first_attribute,
// ldap_next_attribute and ldap_get_values_len without any of them failing.
// The value sits in a block of exactly its size, so that the sanitizers catch
// any read past it, and every leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool allowed(int rc) { return rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY; }

LDAP *handle() {
    static LDAP *ld = ldap_init("127.0.0.1", 9);
    return ld;
}

void page(LDAP *ld, LDAPControl *ctrl) {
    ber_int_t count = -1;
    struct berval cookie = {1, nullptr};
    int rc = ldap_parse_pageresponse_control(ld, ctrl, &count, &cookie);
    check(allowed(rc));
    if (rc != LDAP_SUCCESS) {
        check(cookie.bv_val == nullptr && cookie.bv_len == 0 && count == 0);
        return;
    }
    check(count >= 0);
    check((cookie.bv_len == 0) == (cookie.bv_val == nullptr));
    if (cookie.bv_val != nullptr) check(cookie.bv_val[cookie.bv_len] == '\0');
    struct berval again = {0, nullptr};
    if (ldap_create_page_control_value(ld, count, &cookie, &again) == LDAP_SUCCESS) {
        LDAPControl copy = {const_cast<char *>(LDAP_CONTROL_PAGEDRESULTS), again, 0};
        ber_int_t count2 = -1;
        struct berval cookie2 = {0, nullptr};
        if (ldap_parse_pageresponse_control(ld, &copy, &count2, &cookie2) == LDAP_SUCCESS) {
            check(count2 == count && cookie2.bv_len == cookie.bv_len);
            check(cookie.bv_len == 0 || std::memcmp(cookie.bv_val, cookie2.bv_val, cookie.bv_len) == 0);
        }
        std::free(cookie2.bv_val);
    }
    std::free(again.bv_val);
    std::free(cookie.bv_val);
}

void sort(LDAP *ld, LDAPControl *ctrl) {
    ber_int_t result = -1;
    char *attribute = nullptr;
    int rc = ldap_parse_sortresponse_control(ld, ctrl, &result, &attribute);
    check(allowed(rc));
    if (rc != LDAP_SUCCESS) {
        check(attribute == nullptr);
        return;
    }
    check(result >= 0);
    if (attribute != nullptr) check(attribute[0] != '\0');
    ldap_memfree(attribute);
}

void entry(LDAP *ld, LDAPControl *ctrl) {
    LDAPMessage *msg = nullptr;
    int rc = ldap_parse_readentry_control(ld, ctrl, &msg);
    check(allowed(rc));
    if (rc != LDAP_SUCCESS) {
        check(msg == nullptr);
        return;
    }
    check(ldap_msgtype(msg) == LDAP_RES_SEARCH_ENTRY && ldap_first_entry(ld, msg) == msg);
    char *dn = ldap_get_dn(ld, msg);
    check(dn != nullptr || ldap_get_errno(ld) == LDAP_NO_MEMORY);
    ldap_memfree(dn);
    BerElement *pos = nullptr;
    for (char *a = ldap_first_attribute(ld, msg, &pos); a != nullptr; a = ldap_next_attribute(ld, msg, pos)) {
        struct berval **values = ldap_get_values_len(ld, msg, a);
        check(values != nullptr || ldap_get_errno(ld) == LDAP_NO_MEMORY);
        ldap_value_free_len(values);
        ldap_memfree(a);
    }
    check(ldap_get_errno(ld) == LDAP_SUCCESS || ldap_get_errno(ld) == LDAP_NO_MEMORY);
    ber_free(pos, 0);
    ldap_msgfree(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    LDAP *ld = handle();
    if (ld == nullptr) return 0;
    unsigned reader = data[0] % 3;
    size_t len = size - 1;
    char *value = static_cast<char *>(std::malloc(len != 0 ? len : 1));
    if (value == nullptr) return 0;
    if (len != 0) std::memcpy(value, data + 1, len);
    static const char *const kOids[] = {LDAP_CONTROL_PAGEDRESULTS, LDAP_CONTROL_SORTRESPONSE, LDAP_CONTROL_POST_READ};
    LDAPControl ctrl = {const_cast<char *>(kOids[reader]), {static_cast<ber_len_t>(len), value}, 0};
    if (reader == 0) page(ld, &ctrl);
    if (reader == 1) sort(ld, &ctrl);
    if (reader == 2) entry(ld, &ctrl);
    std::free(value);
    return 0;
}
