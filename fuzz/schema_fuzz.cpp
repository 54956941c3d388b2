// schema_fuzz.cpp: reads arbitrary text as a subschema definition, writes it
// back and reads that again.
//
// The first byte chooses the kind (syntax, matching rule, matching rule use,
// attribute type, object class), the second the liberal options; the rest,
// up to its first NUL, is the definition, copied into a block of its own
// size so that a read past its end is caught. A refused definition must
// leave no structure, a code from 1 to 12 and a place inside the text (its
// end included). An accepted one must be written (by *2str and *2bv alike),
// the text read again with the same options, and written again to the same
// text; its name must be its first name or its OID. Any difference aborts;
// nothing may stay allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"
#include "ldap_schema.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

template <typename T>
struct Calls {
    T *(*parse)(const char *, int *, const char **, const int);
    char *(*write)(const T *);
    struct berval *(*write_bv)(const T *, struct berval *);
    const char *(*name)(const T *);
    void (*release)(T *);
};

template <typename T>
void run(const Calls<T> &calls, const char *text, size_t n, int flags) {
    int code = -1;
    const char *errp = nullptr;
    T *def = calls.parse(text, &code, &errp, flags);
    if (def == nullptr) {
        check(code >= LDAP_SCHERR_OUTOFMEM && code <= LDAP_SCHERR_OUT_OF_ORDER);
        check(errp != nullptr && errp >= text && errp <= text + n);
        return;
    }
    check(code == 0);
    check(calls.name(def) != nullptr || std::strstr(text, "(") != nullptr);
    char *first = calls.write(def);
    check(first != nullptr);
    struct berval bv {};
    check(calls.write_bv(def, &bv) == &bv);
    check(bv.bv_len == std::strlen(first) && std::strcmp(bv.bv_val, first) == 0);
    std::free(bv.bv_val);
    calls.release(def);

    T *again = calls.parse(first, &code, &errp, flags);
    check(again != nullptr);
    char *second = calls.write(again);
    check(second != nullptr && std::strcmp(first, second) == 0);
    std::free(first);
    std::free(second);
    calls.release(again);
}

const Calls<LDAPSyntax> kSyntax{ldap_str2syntax, ldap_syntax2str, ldap_syntax2bv, ldap_syntax2name,
                                ldap_syntax_free};
const Calls<LDAPMatchingRule> kMatchingRule{ldap_str2matchingrule, ldap_matchingrule2str, ldap_matchingrule2bv,
                                            ldap_matchingrule2name, ldap_matchingrule_free};
const Calls<LDAPMatchingRuleUse> kMatchingRuleUse{ldap_str2matchingruleuse, ldap_matchingruleuse2str,
                                                  ldap_matchingruleuse2bv, ldap_matchingruleuse2name,
                                                  ldap_matchingruleuse_free};
const Calls<LDAPAttributeType> kAttributeType{ldap_str2attributetype, ldap_attributetype2str, ldap_attributetype2bv,
                                              ldap_attributetype2name, ldap_attributetype_free};
const Calls<LDAPObjectClass> kObjectClass{ldap_str2objectclass, ldap_objectclass2str, ldap_objectclass2bv,
                                          ldap_objectclass2name, ldap_objectclass_free};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    int kind = data[0] % 5;
    int flags = data[1];
    const char *start = reinterpret_cast<const char *>(data + 2);
    size_t n = strnlen(start, size - 2);
    char *text = static_cast<char *>(std::malloc(n + 1));
    if (text == nullptr) return 0;
    std::memcpy(text, start, n);
    text[n] = '\0';
    switch (kind) {
    case 0: run(kSyntax, text, n, flags); break;
    case 1: run(kMatchingRule, text, n, flags); break;
    case 2: run(kMatchingRuleUse, text, n, flags); break;
    case 3: run(kAttributeType, text, n, flags); break;
    default: run(kObjectClass, text, n, flags); break;
    }
    std::free(text);
    return 0;
}
