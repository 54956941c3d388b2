// dnstr_fuzz.cpp: feeds arbitrary bytes to the DN reader and checks the
// writer against it.
//
// The first byte chooses the form read (LDAP, LDAPv3, LDAPv2, DCE) and the
// space flags; the rest is the DN, given to ldap_bv2dn by its length (the
// replay and libFuzzer hand it in a block of exactly that size, so a read
// past it is caught). The reader must answer LDAP_SUCCESS or
// LDAP_DECODING_ERROR. A DN it accepts must be written in LDAPv3, plain and
// with LDAP_DN_PRETTY; both strings must read back, pedantically, to the
// same types, values and flags, and be written again to the same bytes. The
// other forms are written too; they may refuse with LDAP_ENCODING_ERROR
// only. The sanitizers check reads and leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ldap.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool same_bv(const struct berval &a, const struct berval &b) {
    return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

bool same_dn(LDAPDN a, LDAPDN b) {
    if (a == nullptr || b == nullptr) return a == b;
    size_t i = 0;
    for (; a[i] != nullptr && b[i] != nullptr; i++) {
        size_t j = 0;
        for (; a[i][j] != nullptr && b[i][j] != nullptr; j++) {
            const LDAPAVA *x = a[i][j], *y = b[i][j];
            if (!same_bv(x->la_attr, y->la_attr) || !same_bv(x->la_value, y->la_value) ||
                x->la_flags != y->la_flags)
                return false;
        }
        if (a[i][j] != b[i][j]) return false;
    }
    return a[i] == b[i];
}

std::string write(LDAPDN dn, unsigned flags) {
    char *s = nullptr;
    check(ldap_dn2str(dn, &s, flags) == LDAP_SUCCESS && s != nullptr);
    std::string out(s);
    ldap_memfree(s);
    return out;
}

// s written from dn reads back to dn pedantically and writes as s again.
void check_reads_back(LDAPDN dn, const std::string &s, unsigned flags) {
    LDAPDN again = nullptr;
    check(ldap_str2dn(s.c_str(), &again, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PEDANTIC) == LDAP_SUCCESS);
    check(same_dn(dn, again));
    check(write(again, flags) == s);
    ldap_dnfree(again);
}

constexpr unsigned kForms[] = {LDAP_DN_FORMAT_LDAP, LDAP_DN_FORMAT_LDAPV3, LDAP_DN_FORMAT_LDAPV2,
                               LDAP_DN_FORMAT_DCE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned flags = kForms[data[0] & 3];
    if ((data[0] & 4) != 0) flags |= LDAP_DN_P_NOLEADTRAILSPACES;
    if ((data[0] & 8) != 0) flags |= LDAP_DN_P_NOSPACEAFTERRDN;
    struct berval bv = {static_cast<ber_len_t>(size - 1),
                        const_cast<char *>(reinterpret_cast<const char *>(data + 1))};
    LDAPDN dn = nullptr;
    int rc = ldap_bv2dn(&bv, &dn, flags);
    check(rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR);
    if (rc != LDAP_SUCCESS) {
        check(dn == nullptr);
        return 0;
    }
    std::string plain = write(dn, LDAP_DN_FORMAT_LDAPV3);
    check_reads_back(dn, plain, LDAP_DN_FORMAT_LDAPV3);
    std::string pretty = write(dn, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY);
    check_reads_back(dn, pretty, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY);
    for (unsigned form : {LDAP_DN_FORMAT_LDAPV2, LDAP_DN_FORMAT_DCE, LDAP_DN_FORMAT_UFN,
                          LDAP_DN_FORMAT_AD_CANONICAL}) {
        char *s = nullptr;
        int wrc = ldap_dn2str(dn, &s, form);
        check(wrc == LDAP_SUCCESS || wrc == LDAP_ENCODING_ERROR);
        check((wrc == LDAP_SUCCESS) == (s != nullptr));
        ldap_memfree(s);
    }
    ldap_dnfree(dn);
    return 0;
}
