// schema_test.cpp: the readers and writers of subschema definitions.
//
// Tables of definitions read and written back, of definitions refused with
// their code and place, the definitions of slapd's schema files and of a
// throwaway slapd's cn=Subschema read, written and read again, and, beside
// OpenLDAP's libldap (loaded with dlopen into a namespace of its own), the
// writers' output compared with its writers' for the same input.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "ldap_schema.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

// The calls of one kind of definition, through untyped pointers.
struct Kind {
    // Peer::round builds libldap's symbol names from it, so "syntax" must give ldap_str2syntax,
    // ldap_syntax2str and ldap_syntax_free exactly.
    const char *name;  // as in ldap_str2<name>
    // The caller owns the definition returned and gives it back through release of the same Kind;
    // null means refused, with *code and *errp telling why and where.
    void *(*parse)(const char *s, int *code, const char **errp, int flags);
    // Returns allocated text, which round passes to free.
    char *(*write)(const void *def);
    const char *(*name_of)(const void *def);
    void (*release)(void *def);
};

// The library's functions are template arguments, not parameters, so the lambdas capture nothing
// and convert to the plain function pointers of Kind. Each lambda casts the data pointer and calls
// the function with its real type; casting the function pointers themselves and calling through
// them would be undefined behaviour.
template <typename T, T *(*Parse)(const char *, int *, const char **, const int), char *(*Write)(const T *),
          const char *(*Name)(const T *), void (*Free)(T *)>
Kind make_kind(const char *name) {
    return Kind{name, [](const char *s, int *code, const char **errp, int flags) -> void * {
                    return Parse(s, code, errp, flags);
                },
                [](const void *def) { return Write(static_cast<const T *>(def)); },
                [](const void *def) { return Name(static_cast<const T *>(def)); },
                [](void *def) { Free(static_cast<T *>(def)); }};
}

// The five Kind objects are compared by address, as in known_difference, so they are passed by
// pointer or reference and not copied.
const Kind kSyntax = make_kind<LDAPSyntax, ldap_str2syntax, ldap_syntax2str, ldap_syntax2name, ldap_syntax_free>(
    "syntax");
const Kind kMatchingRule = make_kind<LDAPMatchingRule, ldap_str2matchingrule, ldap_matchingrule2str,
                                     ldap_matchingrule2name, ldap_matchingrule_free>("matchingrule");
const Kind kMatchingRuleUse = make_kind<LDAPMatchingRuleUse, ldap_str2matchingruleuse, ldap_matchingruleuse2str,
                                        ldap_matchingruleuse2name, ldap_matchingruleuse_free>("matchingruleuse");
const Kind kAttributeType = make_kind<LDAPAttributeType, ldap_str2attributetype, ldap_attributetype2str,
                                      ldap_attributetype2name, ldap_attributetype_free>("attributetype");
const Kind kObjectClass = make_kind<LDAPObjectClass, ldap_str2objectclass, ldap_objectclass2str,
                                    ldap_objectclass2name, ldap_objectclass_free>("objectclass");

// The letters are those of the kind column in kGood and kBad. 'o' has no case of its own: it and
// any unlisted letter give the object class.
const Kind *kind_named(char c) {
    switch (c) {
    case 's': return &kSyntax;
    case 'm': return &kMatchingRule;
    case 'u': return &kMatchingRuleUse;
    case 'a': return &kAttributeType;
    default: return &kObjectClass;
    }
}

// Reads s as kind and writes it back; "" with *code set when it is refused.
std::string round(const Kind &kind, const char *s, int flags, int *code = nullptr, const char **errp = nullptr) {
    // Starts at -1, a value ldap_scherr2str does not know, so a reader that leaves the code unset
    // stands out in the messages.
    int c = -1;
    const char *e = nullptr;
    void *def = kind.parse(s, &c, &e, flags);
    // Both outputs are copied before the null check, as a refusal is when callers need them. *errp
    // points into s, so it is good only while the caller keeps that text.
    if (code != nullptr) *code = c;
    if (errp != nullptr) *errp = e;
    if (def == nullptr) return "";
    char *text = kind.write(def);
    // A failing writer gives a text of its own, since "" already means that the reader refused the
    // input.
    std::string out = text != nullptr ? text : "(writer failed)";
    std::free(text);
    kind.release(def);
    return out;
}

// What reading written text again gives: the same text.
void expect_stable(const Kind &kind, const std::string &written, int flags, const std::string &context) {
    // The flags of the first reading are needed again: "( MSADat2:104 ... )" is written back with
    // its macro and would be refused without LDAP_SCHEMA_ALLOW_OID_MACRO. A refusal here gives "",
    // which differs from written and fails.
    int code = -1;
    std::string again = round(kind, written.c_str(), flags, &code);
    EXPECT_EQ(again, written) << context << ": reading the writer's output again (code " << code << ")";
}

// OpenLDAP's libldap, loaded into a namespace of its own.
class Peer {
public:
    // The library is loaded on the first call and stays loaded until the process ends. Callers
    // check loaded() before they use round.
    static const Peer &get() {
        static const Peer peer;
        return peer;
    }
    bool loaded() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; }

    // Its writer's output for s read as kind (empty when it refuses s).
    std::string round(const Kind &kind, const char *s, int flags, int *code = nullptr) const {
        // The same steps as the free function round, but with functions looked up by name: for
        // "attributetype" they are ldap_str2attributetype, ldap_attributetype2str and
        // ldap_attributetype_free.
        std::string base = kind.name;
        auto parse = reinterpret_cast<void *(*)(const char *, int *, const char **, int)>(
            sym(("ldap_str2" + base).c_str()));
        auto write = reinterpret_cast<char *(*)(const void *)>(sym(("ldap_" + base + "2str").c_str()));
        auto release = reinterpret_cast<void (*)(void *)>(sym(("ldap_" + base + "_free").c_str()));
        // A missing symbol gives a text that no writer produces, so the comparison with this
        // library's output fails visibly.
        if (parse == nullptr || write == nullptr || release == nullptr || memfree_ == nullptr) return "(no call)";
        int c = -1;
        const char *e = nullptr;
        void *def = parse(s, &c, &e, flags);
        if (code != nullptr) *code = c;
        if (def == nullptr) return "";
        char *text = write(def);
        std::string out = text != nullptr ? text : "";
        // The text comes from libldap and goes back through its own ldap_memfree, just as the
        // definition goes back through its own release function; the two libraries' memory is
        // never mixed.
        memfree_(text);
        release(def);
        return out;
    }

private:
    Peer() {
        // Tried in order, and the first that loads is kept.
        for (const char *name : {"libldap.so.2", "libldap-2.5.so.0", "libldap.so"}) {
            // RTLD_LOCAL keeps libldap's symbols out of the lookup for objects loaded later. Both
            // libraries define functions of the same names, so libldap's are reached through dlsym
            // on this handle alone.
            handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle_ != nullptr) break;
        }
        if (handle_ == nullptr) {
            error_ = "OpenLDAP's libldap cannot be loaded";
            return;
        }
        memfree_ = reinterpret_cast<void (*)(void *)>(sym("ldap_memfree"));
    }
    // Needs a loaded library: with glibc a null handle means RTLD_DEFAULT, and the search could
    // find this library's function of the same name. The constructor therefore returns before its
    // lookup when nothing was loaded.
    void *sym(const char *name) const { return dlsym(handle_, name); }

    void *handle_ = nullptr;
    void (*memfree_)(void *) = nullptr;
    std::string error_;
};

// ---- definitions read and written back ----

struct GoodCase {
    char kind;
    const char *input;
    int flags;
    const char *written;  // nullptr: the input itself
};

// Most entries come back unchanged. Where written is given, the writer normalises: "USAGE
// userApplications" is the default and disappears, an object class without a kind gets STRUCTURAL,
// "SUP ( top )" loses its parentheses, and fields read out of order come back in the standard
// order.
constexpr GoodCase kGood[] = {
    {'a', "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'RFC4519: common name(s)' SUP name X-ORIGIN 'RFC 4519' )", 0,
     nullptr},
    {'a',
     "( 2.5.4.3 NAME 'cn' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} SINGLE-VALUE COLLECTIVE NO-USER-MODIFICATION USAGE dSAOperation "
     "X-A ( 'a' 'b' ) )",
     0, nullptr},
    {'a', "( 2.5.4.3 OBSOLETE ORDERING x USAGE directoryOperation )", 0, nullptr},
    {'a', "( 2.5.4.3 USAGE distributedOperation )", 0, nullptr},
    {'a', "( 2.5.4.3 USAGE userApplications )", 0, "( 2.5.4.3 )"},
    {'a', "(2.5.4.3 NAME 'cn')", 0, "( 2.5.4.3 NAME 'cn' )"},
    {'a', "\t( 1.2\tname\n'cn'\r\n)  ", 0, "( 1.2 NAME 'cn' )"},
    {'a', "( 1.2 USAGE dsaoperation )", 0, "( 1.2 USAGE dSAOperation )"},
    {'a', "( 2.5.4.3 DESC 'a\\27b\\5Cc' )", 0, nullptr},
    {'a', "( 2.5.4.3 NAME () X-foo ( ) )", 0, "( 2.5.4.3 NAME () X-foo () )"},
    {'a', "( 1.2 DESC '\xc3\xa9t\xc3\xa9' )", 0, nullptr},
    {'a', "( 1.2 X-A 'a' X-A 'b' )", 0, nullptr},
    {'a', "( 1.2 SYNTAX 1.2.3{2147483647} )", 0, nullptr},
    {'a', "( 1.2 DESC 'x' NAME 'cn' )", LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS, "( 1.2 NAME 'cn' DESC 'x' )"},
    {'a', "( 1.2 X-A 'a' SYNTAX 1.3 SUP b )", LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS,
     "( 1.2 SUP b SYNTAX 1.3 X-A 'a' )"},
    {'a', "( NAME 'cn' )", LDAP_SCHEMA_ALLOW_NO_OID, nullptr},
    {'a', "( )", LDAP_SCHEMA_ALLOW_NO_OID, nullptr},
    {'a', "( '1.2' SUP 'x' SYNTAX '1.3{5}' )", LDAP_SCHEMA_ALLOW_QUOTED, "( 1.2 SUP x SYNTAX 1.3{5} )"},
    {'a', "( cnOID SYNTAX someSyntax )", LDAP_SCHEMA_ALLOW_DESCR, nullptr},
    {'a', "( cn.1.2 )", LDAP_SCHEMA_ALLOW_DESCR_PREFIX, nullptr},
    {'a', "( MSADat2:104 NAME 'ownerBL' SYNTAX 'MSAD:5{64}' )",
     LDAP_SCHEMA_ALLOW_OID_MACRO | LDAP_SCHEMA_ALLOW_QUOTED, "( MSADat2:104 NAME 'ownerBL' SYNTAX MSAD:5{64} )"},
    {'a', "( id-at-role NAME 'role' SYNTAX RoleSyntax )", LDAP_SCHEMA_ALLOW_OID_MACRO, nullptr},
    {'a', "( 1.2 NAME 'cn' )", LDAP_SCHEMA_SKIP, nullptr},
    {'o',
     "( 2.5.6.6 NAME 'person' DESC 'RFC2256: a person' SUP top STRUCTURAL MUST ( sn $ cn ) "
     "MAY ( userPassword $ telephoneNumber $ seeAlso $ description ) )",
     0, nullptr},
    {'o', "( 2.5.6.6 NAME 'person' SUP ( top $ x ) ABSTRACT MUST sn )", 0, nullptr},
    {'o', "( 2.5.6.6 AUXILIARY MAY ( a$b$1.2.3 ) )", 0, "( 2.5.6.6 AUXILIARY MAY ( a $ b $ 1.2.3 ) )"},
    {'o', "( 2.5.6.6 )", 0, "( 2.5.6.6 STRUCTURAL )"},
    {'o', "( 2.5.6.6 OBSOLETE SUP ( top ) )", 0, "( 2.5.6.6 OBSOLETE SUP top STRUCTURAL )"},
    {'s', "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' X-NOT-HUMAN-READABLE 'FALSE' )", 0, nullptr},
    {'s', "( 1.2.3 NAME 'RoleSyntax' DESC 'x' )", 0, nullptr},
    {'s', "( 1.2.3 )", 0, nullptr},
    {'m', "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )", 0, nullptr},
    {'m', "( 2.5.13.2 OBSOLETE SYNTAX 1.3 X-A 'b' )", 0, nullptr},
    {'u', "( 2.5.13.2 NAME 'caseIgnoreMatch' APPLIES ( cn $ sn ) )", 0, nullptr},
    {'u', "( 2.5.13.2 APPLIES cn )", 0, nullptr},
};

TEST(SchemaTest, DefinitionsAreReadAndWrittenBack) {
    for (const GoodCase &c : kGood) {
        const Kind &kind = *kind_named(c.kind);
        int code = -1;
        const char *errp = nullptr;
        std::string out = round(kind, c.input, c.flags, &code, &errp);
        // A null written stands for the input, so entries that survive unchanged need not be typed
        // twice.
        std::string expected = c.written != nullptr ? c.written : c.input;
        EXPECT_EQ(out, expected) << kind.name << " " << c.input << ": code " << code << " at "
                                 << (errp != nullptr ? errp : "(null)");
        // Skipped when the definition was refused, as the comparison above has then already
        // failed.
        if (!out.empty()) expect_stable(kind, out, c.flags, c.input);
    }
}

TEST(SchemaTest, StructuresHoldTheFields) {
    int code = -1;
    const char *errp = nullptr;
    LDAPAttributeType *at = ldap_str2attributetype(
        "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'd' SUP name EQUALITY e ORDERING o SUBSTR s "
        "SYNTAX 1.2{64} SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation X-ORIGIN ( 'a' 'b' ) X-B 'c' )",
        &code, &errp, 0);
    // Fatal, because the checks that follow dereference at. The same goes for the assertions on
    // at_names and at_extensions before they are indexed.
    ASSERT_NE(at, nullptr) << code;
    EXPECT_STREQ(at->at_oid, "2.5.4.3");
    ASSERT_NE(at->at_names, nullptr);
    EXPECT_STREQ(at->at_names[0], "cn");
    EXPECT_STREQ(at->at_names[1], "commonName");
    // The arrays carry no count; a null pointer ends them, here after two names.
    EXPECT_EQ(at->at_names[2], nullptr);
    EXPECT_STREQ(at->at_desc, "d");
    EXPECT_STREQ(at->at_sup_oid, "name");
    EXPECT_STREQ(at->at_equality_oid, "e");
    EXPECT_STREQ(at->at_ordering_oid, "o");
    EXPECT_STREQ(at->at_substr_oid, "s");
    // The reader splits "1.2{64}" into the OID and the length, and the writer joins them again.
    EXPECT_STREQ(at->at_syntax_oid, "1.2");
    EXPECT_EQ(at->at_syntax_len, 64);
    EXPECT_EQ(at->at_single_value, LDAP_SCHEMA_YES);
    EXPECT_EQ(at->at_collective, LDAP_SCHEMA_NO);
    EXPECT_EQ(at->at_no_user_mod, LDAP_SCHEMA_YES);
    EXPECT_EQ(at->at_usage, LDAP_SCHEMA_DSA_OPERATION);
    ASSERT_NE(at->at_extensions, nullptr);
    EXPECT_STREQ(at->at_extensions[0]->lsei_name, "X-ORIGIN");
    EXPECT_STREQ(at->at_extensions[0]->lsei_values[1], "b");
    EXPECT_EQ(at->at_extensions[0]->lsei_values[2], nullptr);
    EXPECT_STREQ(at->at_extensions[1]->lsei_values[0], "c");
    EXPECT_EQ(at->at_extensions[2], nullptr);
    EXPECT_STREQ(ldap_attributetype2name(at), "cn");
    // A caller may take a field over.
    free(at->at_desc);
    at->at_desc = nullptr;
    berval bv{};
    // On success the function returns the berval it was given, and for a null definition it
    // returns null, as checked further down.
    ASSERT_EQ(ldap_attributetype2bv(at, &bv), &bv);
    EXPECT_EQ(std::string(bv.bv_val, bv.bv_len).find("DESC"), std::string::npos);
    // bv_len does not count the terminating NUL, though there is one. The text in bv_val is the
    // caller's to free; bv itself lives on the stack.
    EXPECT_EQ(bv.bv_len, std::strlen(bv.bv_val));
    free(bv.bv_val);
    ldap_attributetype_free(at);

    LDAPObjectClass *oc = ldap_str2objectclass("( 1.2 SUP ( a $ b ) AUXILIARY MUST c )", &code, &errp, 0);
    ASSERT_NE(oc, nullptr);
    // A field that is absent from the definition is a null pointer, not an empty array, and the
    // name then falls back to the OID.
    EXPECT_EQ(oc->oc_names, nullptr);
    EXPECT_STREQ(ldap_objectclass2name(oc), "1.2");
    EXPECT_STREQ(oc->oc_sup_oids[1], "b");
    EXPECT_EQ(oc->oc_kind, LDAP_SCHEMA_AUXILIARY);
    EXPECT_STREQ(oc->oc_at_oids_must[0], "c");
    EXPECT_EQ(oc->oc_at_oids_may, nullptr);
    ldap_objectclass_free(oc);

    EXPECT_EQ(ldap_syntax2name(nullptr), nullptr);
    EXPECT_EQ(ldap_syntax2str(nullptr), nullptr);
    EXPECT_EQ(ldap_objectclass2bv(nullptr, &bv), nullptr);
    // The free functions accept null, so cleanup code needs no check of its own.
    ldap_syntax_free(nullptr);
    ldap_matchingrule_free(nullptr);
    ldap_matchingruleuse_free(nullptr);
    ldap_attributetype_free(nullptr);
    ldap_objectclass_free(nullptr);
}

// ---- definitions refused ----

struct BadCase {
    char kind;
    const char *input;
    int flags;
    int code;
    long offset;  // of *errp in input; -1: the end of the input
};

// The place is where the offending token begins, not where the reader noticed the trouble: an
// unclosed quote is reported at its opening, a repeated option at its second keyword, a bad length
// in braces at the start of the OID. A missing mandatory field points to the start of the
// definition, and input that just stops points to its end.
constexpr BadCase kBad[] = {
    {'a', "", 0, LDAP_SCHERR_EMPTY, -1},
    {'a', "   ", 0, LDAP_SCHERR_EMPTY, -1},
    {'a', "2.5.4.3 )", 0, LDAP_SCHERR_NOLEFTPAREN, 0},
    {'a', ")", 0, LDAP_SCHERR_NOLEFTPAREN, 0},
    {'a', "(", 0, LDAP_SCHERR_NORIGHTPAREN, -1},
    {'a', "( 2.5.4.3 NAME 'cn'", 0, LDAP_SCHERR_NORIGHTPAREN, -1},
    {'a', "( 2.5.4.3 NAME ( 'cn' 'sn' )", 0, LDAP_SCHERR_NORIGHTPAREN, -1},
    {'a', "( 2.5.4.3 NAME ( 'cn' 'sn'", 0, LDAP_SCHERR_NORIGHTPAREN, -1},
    {'o', "( 1.2 MUST ( a $ b", 0, LDAP_SCHERR_NORIGHTPAREN, -1},
    {'a', "( 2.5.4.3 )x", 0, LDAP_SCHERR_UNEXPTOKEN, 11},
    {'a', "( 2.5.4.3 ))", 0, LDAP_SCHERR_UNEXPTOKEN, 11},
    {'a', "( 2.5.4.3 NAME 'cn )", 0, LDAP_SCHERR_BADNAME, 15},
    {'a', "( 2.5.4.3 DESC 'cn )", 0, LDAP_SCHERR_BADDESC, 15},
    {'a', "( 2.5.4.3 X-A 'cn )", 0, LDAP_SCHERR_BADNAME, 14},
    {'a', "( 2.5.4.3 NAME ( 'cn' 'sn )", 0, LDAP_SCHERR_BADNAME, 22},
    {'a', "( 2.5.4.3 DESC 'a''b' )", 0, LDAP_SCHERR_UNEXPTOKEN, 18},
    {'a', "( 2.5.4.3 NAME", 0, LDAP_SCHERR_EMPTY, -1},
    {'a', "( 2.5.4.3 NAME cn )", 0, LDAP_SCHERR_BADNAME, 15},
    {'a', "( 2.5.4.3 DESC x )", 0, LDAP_SCHERR_BADDESC, 15},
    {'a', "( 2.5.4.3 X-A b )", 0, LDAP_SCHERR_BADNAME, 14},
    {'a', "( 2.5.4.3 NAME 'cn' NAME 'x' )", 0, LDAP_SCHERR_DUPOPT, 20},
    {'a', "( 2.5.4.3 SINGLE-VALUE SINGLE-VALUE )", 0, LDAP_SCHERR_DUPOPT, 23},
    {'a', "( 2.5.4.3 SUP a SUP b )", LDAP_SCHEMA_ALLOW_ALL, LDAP_SCHERR_DUPOPT, 16},
    {'o', "( 1.2 ABSTRACT AUXILIARY )", 0, LDAP_SCHERR_DUPOPT, 15},
    {'o', "( 1.2 STRUCTURAL STRUCTURAL )", 0, LDAP_SCHERR_DUPOPT, 17},
    {'a', "( 1.2 DESC 'x' NAME 'cn' )", 0, LDAP_SCHERR_OUT_OF_ORDER, 15},
    {'a', "( 1.2 X-A 'a' NAME 'x' )", 0, LDAP_SCHERR_OUT_OF_ORDER, 14},
    {'a', "( 2.5.4.3 FOO )", 0, LDAP_SCHERR_UNEXPTOKEN, 10},
    {'a', "( 2.5.4.3 x-a 'x' )", 0, LDAP_SCHERR_UNEXPTOKEN, 10},
    {'a', "( 2.5.4.3 X- 'x' )", 0, LDAP_SCHERR_UNEXPTOKEN, 10},
    {'a', "( 2.5.4.3 'x' )", 0, LDAP_SCHERR_UNEXPTOKEN, 10},
    {'a', "( 2.5.4.3 $ )", 0, LDAP_SCHERR_UNEXPTOKEN, 10},
    {'s', "( 1.2 OBSOLETE )", 0, LDAP_SCHERR_UNEXPTOKEN, 6},
    {'a', "( NAME 'cn' )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( cn-oid )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( cnOID:1.2 )", LDAP_SCHEMA_ALLOW_DESCR, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( '1.2' )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( 2.5.4.3. )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( 2..5 )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( .2 )", 0, LDAP_SCHERR_NODIGIT, 2},
    {'a', "( 2.5.4.3 SYNTAX '1.2.3' )", 0, LDAP_SCHERR_NODIGIT, 17},
    {'a', "( 2.5.4.3 SYNTAX a )", 0, LDAP_SCHERR_NODIGIT, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{ )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{} )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{12 )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{1}2 )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{2147483648} )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3{99999999999999999999999} )", 0, LDAP_SCHERR_UNEXPTOKEN, 17},
    {'a', "( 2.5.4.3 SYNTAX 1.2.3 {12} )", 0, LDAP_SCHERR_UNEXPTOKEN, 23},
    {'a', "( 2.5.4.3 SUP 'x' )", 0, LDAP_SCHERR_BADSUP, 14},
    {'a', "( 2.5.4.3 SUP a:1 )", 0, LDAP_SCHERR_BADSUP, 14},
    {'a', "( 2.5.4.3 SUP )", 0, LDAP_SCHERR_BADSUP, 14},
    {'a', "( 2.5.4.3 EQUALITY 'x' )", 0, LDAP_SCHERR_BADNAME, 19},
    {'a', "( 2.5.4.3 USAGE foo )", 0, LDAP_SCHERR_UNEXPTOKEN, 16},
    {'a', "( 2.5.4.3 USAGE", 0, LDAP_SCHERR_EMPTY, -1},
    {'o', "( 1.2 MUST ( a b ) )", 0, LDAP_SCHERR_UNEXPTOKEN, 15},
    {'o', "( 1.2 MUST ( a $ ) )", 0, LDAP_SCHERR_BADNAME, 17},
    {'o', "( 1.2 MUST ( $ a ) )", 0, LDAP_SCHERR_BADNAME, 13},
    {'o', "( 1.2 MUST ( ) )", 0, LDAP_SCHERR_BADNAME, 13},
    {'o', "( 1.2 MUST 'a' )", 0, LDAP_SCHERR_BADNAME, 11},
    {'o', "( 1.2 SUP 'top' )", 0, LDAP_SCHERR_BADSUP, 10},
    {'o', "( 1.2 MUST ( a $ 'b ) )", LDAP_SCHEMA_ALLOW_QUOTED, LDAP_SCHERR_BADNAME, 17},
    {'m', "( 2.5.13.2 NAME 'caseIgnoreMatch' )", 0, LDAP_SCHERR_MISSING, 0},
    {'m', "( 2.5.13.2 SYNTAX x )", 0, LDAP_SCHERR_NODIGIT, 18},
    {'u', "( 2.5.13.2 NAME 'x' )", 0, LDAP_SCHERR_MISSING, 0},
    // Invalid UTF-8: a stray continuation byte, an overlong form, a surrogate, a cut sequence.
    {'a', "( 1.2 DESC '\x80' )", 0, LDAP_SCHERR_BADDESC, 11},
    {'a', "( 1.2 NAME '\xc0\xaf' )", 0, LDAP_SCHERR_BADNAME, 11},
    {'a', "( 1.2 X-A '\xed\xa0\x80' )", 0, LDAP_SCHERR_BADNAME, 10},
    {'a', "( 1.2 DESC 'a\xe2\x82' )", 0, LDAP_SCHERR_BADDESC, 11},
    {'a', "( 1.2 X-\xff 'a' )", 0, LDAP_SCHERR_UNEXPTOKEN, 6},
};

TEST(SchemaTest, HostileDefinitionsAreRefusedWithCodeAndPlace) {
    for (const BadCase &c : kBad) {
        const Kind &kind = *kind_named(c.kind);
        // The input in a block of its own size, so that a read past its end is caught by the sanitizers.
        size_t n = std::strlen(c.input);
        std::unique_ptr<char[]> copy(new char[n + 1]);
        // n + 1 copies the terminating NUL as well, which is the last byte the reader may look at.
        std::memcpy(copy.get(), c.input, n + 1);
        int code = -1;
        const char *errp = nullptr;
        std::string out = round(kind, copy.get(), c.flags, &code, &errp);
        EXPECT_EQ(out, "") << kind.name << " " << c.input;
        EXPECT_EQ(code, c.code) << kind.name << " " << c.input << ": " << ldap_scherr2str(code);
        // Fatal, since the offset below is a pointer difference, which needs errp to point into
        // copy.
        ASSERT_NE(errp, nullptr) << c.input;
        long offset = errp - copy.get();
        // -1 in the table becomes n, the position of the terminating NUL, so the entries need no
        // hand-counted lengths.
        EXPECT_EQ(offset, c.offset < 0 ? static_cast<long>(n) : c.offset) << kind.name << " " << c.input;
    }
}

TEST(SchemaTest, NullInputAndErrorTexts) {
    int code = -1;
    // Starts non-null to show that a null input resets it: there is no text it could point into.
    const char *errp = "x";
    EXPECT_EQ(ldap_str2objectclass(nullptr, &code, &errp, 0), nullptr);
    EXPECT_EQ(code, LDAP_SCHERR_EMPTY);
    EXPECT_EQ(errp, nullptr);
    // Both outputs are optional; a refusal with neither given must not write through null.
    EXPECT_EQ(ldap_str2syntax("( 1.2", nullptr, nullptr, 0), nullptr);
    EXPECT_STREQ(ldap_scherr2str(0), "Success");
    EXPECT_STREQ(ldap_scherr2str(LDAP_SCHERR_DUPOPT), "Duplicate option");
    EXPECT_STREQ(ldap_scherr2str(LDAP_SCHERR_OUT_OF_ORDER), "Out of order field");
    // -1 and 13 lie on either side of the known codes, so the lookup is checked at both ends.
    EXPECT_STREQ(ldap_scherr2str(-1), "Unknown error");
    EXPECT_STREQ(ldap_scherr2str(13), "Unknown error");
}

// A definition of about a megabyte: read whole when it is sound, refused at
// its end when it is cut short.
TEST(SchemaTest, MegabyteDefinitions) {
    std::string names = "( 1.2 NAME (";
    size_t count = 0;
    while (names.size() < (1u << 20)) names += " 'n" + std::to_string(count++) + "'";
    // The first parenthesis closes the list of names, the second the definition. names itself
    // stays without both and serves below as the input that was cut short.
    std::string sound = names + " ) )";
    LDAPAttributeType *at = ldap_str2attributetype(sound.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(at, nullptr);
    size_t read = 0;
    while (at->at_names[read] != nullptr) read++;
    EXPECT_EQ(read, count);
    char *text = ldap_attributetype2str(at);
    ASSERT_NE(text, nullptr);
    // The two parts joined are sound itself. It can be compared directly because it is built in
    // the writer's own layout: one space between tokens and each name in single quotes.
    EXPECT_EQ(text, sound.substr(0, 12) + sound.substr(12));
    free(text);
    ldap_attributetype_free(at);

    int code = -1;
    const char *errp = nullptr;
    EXPECT_EQ(ldap_str2attributetype(names.c_str(), &code, &errp, 0), nullptr);
    EXPECT_EQ(code, LDAP_SCHERR_NORIGHTPAREN);
    // The end of the text, a megabyte in: the reader has gone through all the names before it
    // finds the closing parenthesis missing.
    EXPECT_EQ(errp, names.c_str() + names.size());

    std::string desc = "( 1.2 DESC '" + std::string(1u << 20, 'd') + " )";
    EXPECT_EQ(ldap_str2attributetype(desc.c_str(), &code, &errp, 0), nullptr);
    EXPECT_EQ(code, LDAP_SCHERR_BADDESC);
    // The opening quote: "( 1.2 DESC '" has 12 characters, so it is at offset 11, however long the
    // unclosed text after it.
    EXPECT_EQ(errp, desc.c_str() + 11);

    // The second parenthesis stands where the OID belongs, so the reader refuses at once with the
    // code for a bad OID; nesting depth must not cost it anything.
    std::string parens(1u << 20, '(');
    EXPECT_EQ(ldap_str2objectclass(parens.c_str(), &code, &errp, 0), nullptr);
    EXPECT_EQ(code, LDAP_SCHERR_NODIGIT);
}

// ---- slapd's schema files ----

struct FileDefinition {
    std::string file;
    const Kind *kind;
    std::string text;
};

// The definitions of the schema files: a line starting with a keyword, and
// the lines after it that start with white space.
std::vector<FileDefinition> schema_file_definitions() {
    std::vector<FileDefinition> out;
    std::vector<std::filesystem::path> files;
    // The form of directory_iterator used here throws when the directory cannot be opened, so a
    // machine without the schema files fails the test instead of passing on an empty list.
    for (const auto &e : std::filesystem::directory_iterator("/etc/ldap/schema")) {
        if (e.path().extension() == ".schema") files.push_back(e.path());
    }
    // The iterator's order is unspecified; sorting gives the same order of definitions, and of
    // failures, on each run.
    std::sort(files.begin(), files.end());
    for (const auto &path : files) {
        std::ifstream in(path);
        std::string line;
        // Points into out, whose elements move when push_back reallocates. That is sound because
        // it is cleared at each line that is not a continuation and set again right after the next
        // push_back, with no insertion between setting and use.
        FileDefinition *current = nullptr;
        while (std::getline(in, line)) {
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                // Joined with a space, since getline removed the line break that separated the
                // tokens.
                if (current != nullptr) current->text += " " + line;
                continue;
            }
            // Blank lines, comments and other keywords end the definition too, so indented lines
            // after them are dropped instead of being added to the previous one.
            current = nullptr;
            std::string word = line.substr(0, line.find_first_of(" \t"));
            // Keywords are matched in any case. The cast to unsigned char is required because
            // tolower is undefined for negative char values.
            for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const Kind *kind = nullptr;
            if (word == "attributetype" || word == "attributetypes") kind = &kAttributeType;
            if (word == "objectclass" || word == "objectclasses") kind = &kObjectClass;
            if (word == "ldapsyntax") kind = &kSyntax;
            if (kind == nullptr) continue;
            std::string rest = line.substr(word.size());
            // If nothing but the keyword is on the line, find_first_not_of gives npos and erase
            // empties rest; the definition then consists of the continuation lines.
            rest.erase(0, rest.find_first_not_of(" \t"));
            out.push_back({path.filename().string(), kind, rest});
            current = &out.back();
        }
    }
    return out;
}

// The files use OID macros, quoted OIDs and fields out of RFC 4512's order.
constexpr int kFileFlags =
    LDAP_SCHEMA_ALLOW_OID_MACRO | LDAP_SCHEMA_ALLOW_QUOTED | LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS;

TEST(SchemaTest, EverySchemaFileDefinitionIsReadAndWrittenBack) {
    std::vector<FileDefinition> defs = schema_file_definitions();
    // Guards against an empty success: if the line reader stopped recognising keywords, the loop
    // below would have nothing to check.
    ASSERT_GT(defs.size(), 1000u);
    for (const FileDefinition &d : defs) {
        int code = -1;
        const char *errp = nullptr;
        std::string out = round(*d.kind, d.text.c_str(), kFileFlags, &code, &errp);
        // On a refusal errp points into d.text, so the message shows the rest of the definition
        // from the place of the error.
        ASSERT_NE(out, "") << d.file << ": " << d.text << ": " << ldap_scherr2str(code) << " at " << errp;
        expect_stable(*d.kind, out, kFileFlags, d.file + ": " + d.text);
    }
}

// Where this library's writers and libldap's part for the same input, and
// why: a syntax's NAME (pmi.schema's ldapsyntax lines) is written back here;
// libldap reads it but leaves it out when it writes. Taking our NAME field
// out must give libldap's text.
bool known_difference(const std::string &ours, const std::string &theirs, const Kind &kind) {
    // For the other kinds any difference from libldap is a failure.
    if (&kind != &kSyntax) return false;
    size_t at = ours.find(" NAME '");
    if (at == std::string::npos) return false;
    // " NAME '" has 7 characters, so the search for the closing quote starts at the name. In "(
    // 1.2.3 NAME 'RoleSyntax' DESC 'x' )" at is 7 and end is 24; cutting 7 to 24 leaves "( 1.2.3
    // DESC 'x' )". A list of names in parentheses does not match the pattern and is not excused.
    size_t end = ours.find('\'', at + 7);
    if (end == std::string::npos) return false;
    return ours.substr(0, at) + ours.substr(end + 1) == theirs;
}

TEST(SchemaTest, QORLDAP_NEEDS_LIBLDAP(SchemaFilesAreWrittenAsLibldapWritesThem)) {
    const Peer &peer = Peer::get();
    if (!peer.loaded()) QORLDAP_PEER_MISSING() << peer.error();
    size_t same = 0, differ = 0;
    for (const FileDefinition &d : schema_file_definitions()) {
        std::string ours = round(*d.kind, d.text.c_str(), kFileFlags);
        std::string theirs = peer.round(*d.kind, d.text.c_str(), kFileFlags);
        // Two refusals would also compare equal, as both give "".
        // EverySchemaFileDefinitionIsReadAndWrittenBack covers that, because it fails on any
        // definition this library refuses.
        if (ours == theirs) {
            same++;
            continue;
        }
        differ++;
        EXPECT_TRUE(known_difference(ours, theirs, *d.kind)) << d.file << ": " << d.text << "\n ours:    " << ours
                                                             << "\n libldap: " << theirs;
    }
    EXPECT_GT(same, 1000u);
    // A ceiling on the excused cases, so that a new kind of difference cannot hide behind
    // known_difference in large numbers.
    EXPECT_LE(differ, 3u);
}

// ---- a throwaway slapd's cn=Subschema ----

struct SubschemaValues {
    const Kind *kind;
    std::vector<std::string> values;
};

std::vector<SubschemaValues> read_subschema(const qorldap_test::SlapdServer &server) {
    // Pairs each attribute of the subschema entry with the Kind that reads its values; both the
    // request and the loop over the answer follow this table.
    static const struct {
        const char *attr;
        const Kind *kind;
    } kAttrs[] = {{"ldapSyntaxes", &kSyntax},
                  {"matchingRules", &kMatchingRule},
                  {"matchingRuleUse", &kMatchingRuleUse},
                  {"attributeTypes", &kAttributeType},
                  {"objectClasses", &kObjectClass}};
    std::vector<SubschemaValues> out;
    LDAP *ld = ldap_init(server.host(), server.port());
    // EXPECT with an explicit return, because the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_NE(ld, nullptr);
    if (ld == nullptr) return out;
    // Room for the five names of kAttrs and the null that ends the list; a new row in the table
    // needs a larger array and loop bound.
    char *attrs[6];
    for (size_t i = 0; i < 5; i++) attrs[i] = const_cast<char *>(kAttrs[i].attr);
    attrs[5] = nullptr;
    LDAPMessage *res = nullptr;
    // The attributes are asked for by name because they are operational: a server does not return
    // them in a search that merely asks for the user attributes.
    int rc = ldap_search_ext_s(ld, "cn=Subschema", LDAP_SCOPE_BASE, "(objectClass=subschema)", attrs, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
    // A failed search is recorded by the checks and then passes through as a null entry, which
    // gives empty value lists instead of a crash.
    LDAPMessage *entry = res != nullptr ? ldap_first_entry(ld, res) : nullptr;
    EXPECT_NE(entry, nullptr);
    for (const auto &a : kAttrs) {
        SubschemaValues v{a.kind, {}};
        berval **vals = entry != nullptr ? ldap_get_values_len(ld, entry, a.attr) : nullptr;
        for (size_t i = 0; vals != nullptr && vals[i] != nullptr; i++) {
            // Built from pointer and length, as a berval does not promise a terminating NUL; the
            // copies also outlive the message freed below.
            v.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        }
        ldap_value_free_len(vals);
        out.push_back(std::move(v));
    }
    ldap_msgfree(res);
    ldap_unbind(ld);
    return out;
}

// Adds nothing to the base fixture but a suite name of its own for the tests that need a running
// slapd.
class SchemaSlapdTest : public qorldap_test::SlapdTest {};

TEST_F(SchemaSlapdTest, QORLDAP_NEEDS_SLAPD(EverySubschemaDefinitionIsReadAndWrittenBack)) {
    size_t total = 0;
    for (const SubschemaValues &v : read_subschema(server())) {
        // Checked for each kind, since a large number of attribute types could otherwise hide a
        // kind that came back empty.
        EXPECT_FALSE(v.values.empty()) << v.kind->name;
        for (const std::string &value : v.values) {
            total++;
            int code = -1;
            const char *errp = nullptr;
            // No flags: what the server publishes must be readable under the strict rules, unlike
            // the schema files, which need kFileFlags.
            std::string out = round(*v.kind, value.c_str(), 0, &code, &errp);
            ASSERT_NE(out, "") << v.kind->name << ": " << value << ": " << ldap_scherr2str(code) << " at " << errp;
            // slapd writes its definitions as this library does.
            EXPECT_EQ(out, value) << v.kind->name;
            expect_stable(*v.kind, out, 0, value);
            // Its canonical name is its first name, or its OID.
            void *def = v.kind->parse(value.c_str(), nullptr, nullptr, 0);
            const char *name = v.kind->name_of(def);
            // The name must occur in quotes or be the OID, which starts at position 2, right after
            // "( ". The definition cannot be null here, because round has just read the same text
            // with the same flags.
            EXPECT_TRUE(name != nullptr && (value.find("'" + std::string(name) + "'") != std::string::npos ||
                                            value.compare(2, std::strlen(name), name) == 0))
                << value;
            // Released after the last use of name, which may point into the definition.
            v.kind->release(def);
        }
    }
    EXPECT_GT(total, 300u);
}

TEST_F(SchemaSlapdTest, QORLDAP_NEEDS_LIBLDAP(SubschemaIsWrittenAsLibldapWritesIt)) {
    const Peer &peer = Peer::get();
    if (!peer.loaded()) QORLDAP_PEER_MISSING() << peer.error();
    for (const SubschemaValues &v : read_subschema(server())) {
        for (const std::string &value : v.values) {
            int ours_code = -1, theirs_code = -1;
            std::string ours = round(*v.kind, value.c_str(), 0, &ours_code);
            std::string theirs = peer.round(*v.kind, value.c_str(), 0, &theirs_code);
            // Strict equality, without the allowance that known_difference makes for the schema
            // files.
            EXPECT_EQ(ours, theirs) << v.kind->name << ": " << value;
        }
    }
}

}  // namespace
