// Tests of the distinguished name calls: ldap_explode_dn and
// ldap_explode_rdn with and without types over the forms a DN string takes
// (escapes, quotes, #hex, spaces), malformed names, ldap_dn_escape_value,
// the reader taking back exactly what the escaper writes, and allocation
// failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap.h"

namespace {

using Strings = std::vector<std::string>;

// The array handed out, released; {"NULL"} for NULL.
Strings take(char **vals) {
    if (vals == nullptr) return {"NULL"};
    Strings out;
    for (char **v = vals; *v != nullptr; v++) out.emplace_back(*v);
    ldap_value_free(vals);
    return out;
}

struct ExplodeCase {
    const char *dn;
    Strings with_types;
    Strings values;
};

const ExplodeCase kDnCases[] = {
    {"", {}, {}},
    {"cn=John Smith,ou=People,dc=example,dc=com",
     {"cn=John Smith", "ou=People", "dc=example", "dc=com"},
     {"John Smith", "People", "example", "com"}},
    {"CN=X,2.5.4.3=y,0.9.2342.19200300.100.1.25=com",
     {"CN=X", "2.5.4.3=y", "0.9.2342.19200300.100.1.25=com"},
     {"X", "y", "com"}},
    // Escaped separators stay escaped; a multi-valued RDN keeps its '+'.
    {"cn=Smith\\, John,dc=x", {"cn=Smith\\, John", "dc=x"}, {"Smith\\, John", "x"}},
    {"cn=a\\+b+sn=c,dc=x", {"cn=a\\+b+sn=c", "dc=x"}, {"a\\+b+c", "x"}},
    // Quoted values come out escaped.
    {"cn=\"Smith, John\",o=\"a+b;c<d>\"", {"cn=Smith\\, John", "o=a\\+b\\;c\\<d\\>"},
     {"Smith\\, John", "a\\+b\\;c\\<d\\>"}},
    {"cn=\"a\\\"b\",cn=\" a\"", {"cn=a\\\"b", "cn=\\ a"}, {"a\\\"b", "\\ a"}},
    // #hex stays as written.
    {"cn=#04024869,dc=x", {"cn=#04024869", "dc=x"}, {"#04024869", "x"}},
    // Hex escapes are decoded and written again the one way.
    {"cn=Lu\\C4\\8Di\\c4\\87", {"cn=Lu\xc4\x8di\xc4\x87"}, {"Lu\xc4\x8di\xc4\x87"}},
    {"cn=\\41\\42", {"cn=AB"}, {"AB"}},
    {"cn=\\2C\\3d\\3C\\22", {"cn=\\,\\=\\<\\\""}, {"\\,\\=\\<\\\""}},
    {"cn=a\\00b", {"cn=a\\00b"}, {"a\\00b"}},
    {"cn=\\20a\\20", {"cn=\\ a\\ "}, {"\\ a\\ "}},
    {"cn=a=b", {"cn=a\\=b"}, {"a\\=b"}},
    // Spaces around the parts, unescaped spaces at a value's end, ';' for ','.
    {" cn = a , dc = b ", {"cn=a", "dc=b"}, {"a", "b"}},
    {"cn=a b  ,dc=c", {"cn=a b", "dc=c"}, {"a b", "c"}},
    {"cn=a \\ ,dc=b", {"cn=a \\ ", "dc=b"}, {"a \\ ", "b"}},
    {"cn=a;dc=b", {"cn=a", "dc=b"}, {"a", "b"}},
    {"cn=a + sn=b", {"cn=a+sn=b"}, {"a+b"}},
    // Empty values, '#' inside and escaped at the start.
    {"cn=,dc=x", {"cn=", "dc=x"}, {"", "x"}},
    {"cn=a#b,cn=\\#c", {"cn=a#b", "cn=\\#c"}, {"a#b", "\\#c"}},
};

TEST(ExplodeDn, Table) {
    for (const ExplodeCase &c : kDnCases) {
        EXPECT_EQ(take(ldap_explode_dn(c.dn, 0)), c.with_types) << c.dn;
        EXPECT_EQ(take(ldap_explode_dn(c.dn, 1)), c.values) << c.dn;
    }
}

const ExplodeCase kRdnCases[] = {
    {"ou=x", {"ou=x"}, {"x"}},
    {"cn=a+sn=b", {"cn=a", "sn=b"}, {"a", "b"}},
    {"cn=Smith\\, John + uid=js", {"cn=Smith\\, John", "uid=js"}, {"Smith\\, John", "js"}},
    {"cn=\"a+b\"+o=#0101ff", {"cn=a\\+b", "o=#0101ff"}, {"a\\+b", "#0101ff"}},
};

TEST(ExplodeRdn, Table) {
    for (const ExplodeCase &c : kRdnCases) {
        EXPECT_EQ(take(ldap_explode_rdn(c.dn, 0)), c.with_types) << c.dn;
        EXPECT_EQ(take(ldap_explode_rdn(c.dn, 1)), c.values) << c.dn;
    }
}

const char *const kMalformedDns[] = {
    "cn", "=x", "cn=a,", ",cn=a", "cn=a,,dc=b", "cn=a+", "+cn=a", "cn=a,dc", " , ", "cn a=b",
    // Escapes.
    "cn=a\\", "cn=a\\x", "cn=a\\4", "cn=a\\4x", "cn=\\g0",
    // Characters that must be escaped.
    "cn=a\"b", "cn=a<b", "cn=a>b",
    // Quotes.
    "cn=\"abc", "cn=\"a\"b", "cn=\"a\\\"", "cn=\"a\\q\"",
    // #hex.
    "cn=#", "cn=#0", "cn=#zz", "cn=#040", "cn=#0402 x", "cn=#0402x",
    // Types.
    "1cn=a", "2=a", "01.2=a", "1..2=a", "1.=a", "c_n=a", "-cn=a", "cn;x=a", "c\xc3\xa9=a",
};

TEST(ExplodeDn, MalformedNamesGiveNull) {
    for (const char *dn : kMalformedDns) {
        EXPECT_EQ(ldap_explode_dn(dn, 0), nullptr) << dn;
        EXPECT_EQ(ldap_explode_dn(dn, 1), nullptr) << dn;
        EXPECT_EQ(ldap_explode_rdn(dn, 0), nullptr) << dn;
    }
    EXPECT_EQ(ldap_explode_dn(nullptr, 0), nullptr);
    for (const char *rdn : {"", "  ", "cn=a,dc=b", "cn=a;dc=b", "cn=a+sn=b,", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(ldap_explode_rdn(rdn, 0), nullptr) << (rdn != nullptr ? rdn : "NULL");
        EXPECT_EQ(ldap_explode_rdn(rdn, 1), nullptr) << (rdn != nullptr ? rdn : "NULL");
    }
    ldap_value_free(nullptr);
}

// ---- The value escaper ------------------------------------------------------------------

struct EscapeCase {
    std::string in;
    std::string out;
};

const EscapeCase kEscapeCases[] = {
    {"", ""},
    {"abc", "abc"},
    {"#a#", "\\#a#"},
    {" a b ", "\\ a b\\ "},
    {" ", "\\ "},
    {"  ", "\\ \\ "},
    {",+\"\\<>;=", "\\,\\+\\\"\\\\\\<\\>\\;\\="},
    {std::string("a\0b", 3), "a\\00b"},
    {"\n\x7f~*()", "\n\x7f~*()"},
    {"Lu\xc4\x8di\xc4\x87", "Lu\xc4\x8di\xc4\x87"},
};

std::string escape(const std::string &value) {
    struct berval in = {static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())};
    struct berval out = {99, nullptr};
    if (ldap_dn_escape_value(&in, &out) != LDAP_SUCCESS) return "failed";
    std::string text(out.bv_val, out.bv_len);
    if (out.bv_val[out.bv_len] != '\0') text += " (no NUL)";
    std::free(out.bv_val);
    return text;
}

TEST(DnValueEscape, Table) {
    for (const EscapeCase &c : kEscapeCases) EXPECT_EQ(escape(c.in), c.out) << c.out;
    struct berval out = {99, reinterpret_cast<char *>(1)};
    struct berval no_bytes = {3, nullptr};
    EXPECT_EQ(ldap_dn_escape_value(nullptr, &out), LDAP_PARAM_ERROR);
    EXPECT_EQ(out.bv_val, nullptr);
    EXPECT_EQ(out.bv_len, 0u);
    EXPECT_EQ(ldap_dn_escape_value(&no_bytes, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_dn_escape_value(&no_bytes, &out), LDAP_PARAM_ERROR);
}

// What the escaper writes, the reader takes back as the same value: every
// byte, and every case of the table, in the middle and at the ends of a DN.
TEST(DnValueEscape, TheReaderTakesBackWhatTheEscaperWrites) {
    std::vector<std::string> values;
    for (const EscapeCase &c : kEscapeCases) values.push_back(c.in);
    std::string all;
    for (int c = 255; c >= 0; c--) all += static_cast<char>(c);
    values.push_back(all);
    for (const std::string &v : values) {
        std::string e = escape(v);
        EXPECT_EQ(take(ldap_explode_dn(("cn=" + e + ",dc=x").c_str(), 1)), (Strings{e, "x"})) << e;
        EXPECT_EQ(take(ldap_explode_rdn(("uid=1+cn=" + e).c_str(), 0)), (Strings{"uid=1", "cn=" + e})) << e;
    }
}

// ---- Allocation failures ----------------------------------------------------------------

TEST(DnAllocation, EveryAllocationFailing) {
    std::string dn;
    for (int i = 0; i < 20; i++) dn += "cn=\"" + std::string(40, 'a' + i) + "\\,\"+sn=x\\41,";
    dn += "dc=com";
    Strings expected = take(ldap_explode_dn(dn.c_str(), 0));
    ASSERT_EQ(expected.size(), 21u);
    // The attempts call only the library; the test's own allocations come
    // after, in the check.
    char **vals = nullptr;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] { vals = ldap_explode_dn(dn.c_str(), 0); },
        [&](unsigned k, bool failed) {
            EXPECT_EQ(take(vals), failed ? Strings{"NULL"} : expected) << "allocation " << k;
        });
    EXPECT_GE(failures, 25u);

    failures = qorldap_test::for_each_allocation_failure(
        [&] { vals = ldap_explode_rdn("cn=a+sn=b+uid=c", 1); },
        [&](unsigned k, bool failed) {
            EXPECT_EQ(take(vals), failed ? Strings{"NULL"} : (Strings{"a", "b", "c"})) << "allocation " << k;
        });
    EXPECT_GE(failures, 4u);

    std::string value(100, ',');
    struct berval in = {static_cast<ber_len_t>(value.size()), value.data()};
    struct berval out = {0, nullptr};
    int rc = 0;
    failures = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_dn_escape_value(&in, &out); },
        [&](unsigned k, bool failed) {
            EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : LDAP_SUCCESS) << "allocation " << k;
            EXPECT_EQ(out.bv_val == nullptr, failed);
            std::free(out.bv_val);
        });
    EXPECT_GE(failures, 2u);
}

}  // namespace
