// controls_fuzz.cpp: feeds arbitrary bytes to the decoder of received controls.
//
// The input stands for what follows the protocol operation of a received
// message. get_ctrls_from_ber must answer LDAP_SUCCESS, LDAP_DECODING_ERROR
// or LDAP_NO_MEMORY, hand back either a well-formed array (every control with
// an OID, every value NUL-terminated after its bytes) or NULL on failure, and
// leave nothing allocated once that array is released (the sanitizers check
// reads and leaks).
#include <cstddef>
#include <cstdint>

#include "ldap-int.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct berval bv;
    bv.bv_len = static_cast<ber_len_t>(size);
    bv.bv_val = const_cast<char *>(reinterpret_cast<const char *>(data));
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr) return 0;
    LDAPControl **ctrls = nullptr;
    int rc = get_ctrls_from_ber(ber, &ctrls);
    check(rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY);
    if (rc != LDAP_SUCCESS) check(ctrls == nullptr);
    for (int i = 0; ctrls != nullptr && ctrls[i] != nullptr; i++) {
        const LDAPControl *c = ctrls[i];
        check(c->ldctl_oid != nullptr);
        check(c->ldctl_value.bv_val != nullptr || c->ldctl_value.bv_len == 0);
        if (c->ldctl_value.bv_val != nullptr) check(c->ldctl_value.bv_val[c->ldctl_value.bv_len] == '\0');
    }
    check(ctrls == nullptr || count_controls(ctrls) > 0);
    ldap_controls_free(ctrls);
    ber_free(ber, 1);
    return 0;
}
