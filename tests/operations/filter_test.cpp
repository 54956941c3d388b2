// Tests of the search filter encoder (put_filter, compiled into this test
// since it is not exported) and of ldap_bv2escaped_filter_value: exact
// encodings, each also read back by OpenSSL's independent DER parser;
// refused filters leaving the element as it was; the nesting limit against
// deep and long hostile strings; the element's refusals; allocation
// failures; the ValuesReturnFilter of the matched values control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1parse.h"
#include "failing_alloc.h"
#include "filter.h"
#include "ldap.h"
#include "loopback_server.h"
#include "test_peers.h"

namespace {

using Bytes = qorldap_test::Bytes;
using qorldap_test::Asn1Line;
using qorldap_test::hex;
using qorldap_test::openssl_available;

struct BerDeleter {
    void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// The bytes built in ber; empty with *ok false when it cannot be flattened.
Bytes flatten(BerElement *ber, bool *ok = nullptr) {
    struct berval *bv = nullptr;
    int rc = ber_flatten(ber, &bv);
    if (ok != nullptr) *ok = rc == 0;
    if (rc != 0) return {};
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
}

// put_filter into a fresh element: the code, and the bytes on success.
int encode(const char *filter, Bytes *out) {
    BerPtr ber(ber_alloc_t(0));
    int rc = qorldap::put_filter(ber.get(), filter);
    if (rc == LDAP_SUCCESS) *out = flatten(ber.get());
    return rc;
}

std::string show(const Bytes &bytes) { return qorldap_test::to_hex(bytes); }

// ---- Encodings ------------------------------------------------------------------------

struct EncodeCase {
    const char *filter;
    const char *expected;  // hex
    // The element tree as "openssl asn1parse" reads it: [n] for a
    // context-specific tag, SEQ, the bytes of a primitive in quotes ('\xx'
    // for those outside printable ASCII), a constructed one's elements in
    // braces.
    const char *outline;
};

const EncodeCase kEncodeCases[] = {
    // Equality, bare or not, with options, with a numeric OID, with an empty value.
    {"(cn=foo)", "a3 09 04 02 63 6e 04 03 66 6f 6f", "[3]{'cn' 'foo'}"},
    {"cn=foo", "a3 09 04 02 63 6e 04 03 66 6f 6f", "[3]{'cn' 'foo'}"},
    {"(cn;lang-en=x)", "a3 0f 04 0a 63 6e 3b 6c 61 6e 67 2d 65 6e 04 01 78", "[3]{'cn;lang-en' 'x'}"},
    {"(2.5.4.3=x)", "a3 0c 04 07 32 2e 35 2e 34 2e 33 04 01 78", "[3]{'2.5.4.3' 'x'}"},
    {"(cn=)", "a3 06 04 02 63 6e 04 00", "[3]{'cn' ''}"},
    {"(cn==x)", "a3 08 04 02 63 6e 04 02 3d 78", "[3]{'cn' '=x'}"},
    // Ordering and approximate matches.
    {"(age>=5)", "a5 08 04 03 61 67 65 04 01 35", "[5]{'age' '5'}"},
    {"(age<=5)", "a6 08 04 03 61 67 65 04 01 35", "[6]{'age' '5'}"},
    {"(cn>=)", "a5 06 04 02 63 6e 04 00", "[5]{'cn' ''}"},
    {"(cn~=fred)", "a8 0a 04 02 63 6e 04 04 66 72 65 64", "[8]{'cn' 'fred'}"},
    // Presence and substrings.
    {"(objectClass=*)", "87 0b 6f 62 6a 65 63 74 43 6c 61 73 73", "[7]'objectClass'"},
    {"(cn=*foo*)", "a4 0b 04 02 63 6e 30 05 81 03 66 6f 6f", "[4]{'cn' SEQ{[1]'foo'}}"},
    {"(cn=a*b*c*d)", "a4 12 04 02 63 6e 30 0c 80 01 61 81 01 62 81 01 63 82 01 64",
     "[4]{'cn' SEQ{[0]'a' [1]'b' [1]'c' [2]'d'}}"},
    {"(cn=a*)", "a4 09 04 02 63 6e 30 03 80 01 61", "[4]{'cn' SEQ{[0]'a'}}"},
    {"(cn=*z)", "a4 09 04 02 63 6e 30 03 82 01 7a", "[4]{'cn' SEQ{[2]'z'}}"},
    {"(cn=a**b)", "a4 0c 04 02 63 6e 30 06 80 01 61 82 01 62", "[4]{'cn' SEQ{[0]'a' [2]'b'}}"},
    {"(cn=**)", "87 02 63 6e", "[7]'cn'"},
    // Sets, negation, the empty sets.
    {"(&(a=b)(c=d))", "a0 10 a3 06 04 01 61 04 01 62 a3 06 04 01 63 04 01 64", "[0]{[3]{'a' 'b'} [3]{'c' 'd'}}"},
    {"&(a=b)(c=d)", "a0 10 a3 06 04 01 61 04 01 62 a3 06 04 01 63 04 01 64", "[0]{[3]{'a' 'b'} [3]{'c' 'd'}}"},
    {"(|(a=b)(c=d))", "a1 10 a3 06 04 01 61 04 01 62 a3 06 04 01 63 04 01 64", "[1]{[3]{'a' 'b'} [3]{'c' 'd'}}"},
    {"(!(a=b))", "a2 08 a3 06 04 01 61 04 01 62", "[2]{[3]{'a' 'b'}}"},
    {"(&)", "a0 00", "[0]{}"},
    {"(|)", "a1 00", "[1]{}"},
    {"(&(objectClass=person)(|(cn=a*)(!(sn=b))))",
     "a0 2f a3 15 04 0b 6f 62 6a 65 63 74 43 6c 61 73 73 04 06 70 65 72 73 6f 6e a1 16 a4 09 04 02 63 6e 30 03 80 "
     "01 61 a2 09 a3 07 04 02 73 6e 04 01 62",
     "[0]{[3]{'objectClass' 'person'} [1]{[4]{'cn' SEQ{[0]'a'}} [2]{[3]{'sn' 'b'}}}}"},
    {"(!(|(a=*)(b=c*d)))", "a2 12 a1 10 87 01 61 a4 0b 04 01 62 30 06 80 01 63 82 01 64",
     "[2]{[1]{[7]'a' [4]{'b' SEQ{[0]'c' [2]'d'}}}}"},
    // Extensible matches: rule, type, value, dnAttributes in that order.
    {"(cn:caseExactMatch:=Fred)",
     "a9 1a 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 82 02 63 6e 83 04 46 72 65 64",
     "[9]{[1]'caseExactMatch' [2]'cn' [3]'Fred'}"},
    {"(cn:dn:2.5.13.5:=x)", "a9 14 81 08 32 2e 35 2e 31 33 2e 35 82 02 63 6e 83 01 78 84 01 ff",
     "[9]{[1]'2.5.13.5' [2]'cn' [3]'x' [4]'\\ff'}"},
    {"(:dn:2.5.13.5:=x)", "a9 10 81 08 32 2e 35 2e 31 33 2e 35 83 01 78 84 01 ff",
     "[9]{[1]'2.5.13.5' [3]'x' [4]'\\ff'}"},
    {"(:1.2.3:=x)", "a9 0a 81 05 31 2e 32 2e 33 83 01 78", "[9]{[1]'1.2.3' [3]'x'}"},
    {"(o:dn:=Ace)", "a9 0b 82 01 6f 83 03 41 63 65 84 01 ff", "[9]{[2]'o' [3]'Ace' [4]'\\ff'}"},
    {"(cn:DN:=x)", "a9 0a 82 02 63 6e 83 01 78 84 01 ff", "[9]{[2]'cn' [3]'x' [4]'\\ff'}"},
    // Escapes give bytes (NUL included); UTF-8 passes, escaped or not.
    {"(cn=\\28\\29\\2a\\5c\\00)", "a3 0b 04 02 63 6e 04 05 28 29 2a 5c 00", "[3]{'cn' '()*\\5c\\00'}"},
    {"(cn=*\\2A*)", "a4 09 04 02 63 6e 30 03 81 01 2a", "[4]{'cn' SEQ{[1]'*'}}"},
    {"(cn=\\2a)", "a3 07 04 02 63 6e 04 01 2a", "[3]{'cn' '*'}"},
    {"(cn=Lu\\c4\\8di\\c4\\87)", "a3 0d 04 02 63 6e 04 07 4c 75 c4 8d 69 c4 87", "[3]{'cn' 'Lu\\c4\\8di\\c4\\87'}"},
    {"(cn=\xc3\xa9)", "a3 08 04 02 63 6e 04 02 c3 a9", "[3]{'cn' '\\c3\\a9'}"},
};

TEST(FilterEncoding, ExactBytes) {
    for (const EncodeCase &c : kEncodeCases) {
        Bytes out;
        ASSERT_EQ(encode(c.filter, &out), LDAP_SUCCESS) << c.filter;
        EXPECT_EQ(show(out), show(hex(c.expected))) << c.filter;
    }
}

// How an outline shows a tag that openssl names.
std::string label(const std::string &name) {
    int number = 0;
    if (std::sscanf(name.c_str(), "cont [ %d ]", &number) == 1) return "[" + std::to_string(number) + "]";
    if (name.rfind("SEQUENCE", 0) == 0) return "SEQ";
    if (name.rfind("SET", 0) == 0) return "SET";
    if (name.rfind("OCTET STRING", 0) == 0) return "";
    return name;
}

std::string quoted(const Bytes &der, long from, long length) {
    std::string out = "'";
    for (long i = from; i < from + length; i++) {
        unsigned char c = der[static_cast<size_t>(i)];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "\\%02x", c);
            out += esc;
        }
    }
    return out + "'";
}

// OpenSSL's reading of der as an outline (see EncodeCase), or a text that
// says why it could not read it all.
std::string openssl_outline(const Bytes &der) {
    std::vector<Asn1Line> lines;
    std::string trouble = qorldap_test::asn1parse(der, &lines);
    if (!trouble.empty()) return trouble;
    std::string out;
    std::vector<int> open;
    bool space = false;
    for (const Asn1Line &l : lines) {
        while (!open.empty() && open.back() >= l.depth) {
            out += "}";
            open.pop_back();
            space = true;
        }
        if (space) out += " ";
        out += label(l.name);
        if (l.constructed) {
            out += "{";
            open.push_back(l.depth);
            space = false;
        } else {
            out += quoted(der, l.offset + l.header, l.length);
            space = true;
        }
    }
    out.append(open.size(), '}');
    return out;
}

TEST(FilterEncoding, OpenSslReadsEveryEncodingAsTheFilterSays) {
    if (!openssl_available()) QORLDAP_PEER_MISSING() << "openssl is not installed: the independent reading is skipped";
    for (const EncodeCase &c : kEncodeCases) {
        Bytes out;
        ASSERT_EQ(encode(c.filter, &out), LDAP_SUCCESS) << c.filter;
        EXPECT_EQ(openssl_outline(out), c.outline) << c.filter;
    }
}

// A long value takes the long length forms; a long escaped value is decoded
// outside the stack.
TEST(FilterEncoding, SixteenMebibyteValues) {
    const size_t kSize = 16u << 20;
    std::string filter = "(cn=" + std::string(kSize, 'a') + ")";
    Bytes out;
    ASSERT_EQ(encode(filter.c_str(), &out), LDAP_SUCCESS);
    ASSERT_EQ(out.size(), 6 + 4 + 6 + kSize);
    EXPECT_EQ(show(Bytes(out.begin(), out.begin() + 16)), "a3 84 01 00 00 0a 04 02 63 6e 04 84 01 00 00 00");

    const size_t kEscapes = kSize / 3;
    filter = "(cn=*";
    for (size_t i = 0; i < kEscapes; i++) filter += "\\2A";
    filter += ")";
    ASSERT_EQ(encode(filter.c_str(), &out), LDAP_SUCCESS);
    ASSERT_EQ(kEscapes, 0x555555u);
    ASSERT_EQ(out.size(), 5 + 4 + 5 + 5 + kEscapes);
    EXPECT_EQ(show(Bytes(out.begin(), out.begin() + 19)),
              "a4 83 55 55 63 04 02 63 6e 30 83 55 55 5a 82 83 55 55 55");
    EXPECT_EQ(out.back(), '*');
}

// ---- Refused filters --------------------------------------------------------------------

const char *const kRefused[] = {
    // Parentheses.
    "", "()", "(", ")", "(cn=foo", "cn=foo)", "(cn=foo))", "((cn=foo))", "(cn=foo)(sn=bar)", "(&(a=b)",
    "(|(a=b)))", "(&a=b)", "(&(a=b)c)", "(&(a=b)())",
    // Spaces outside values.
    " (cn=foo)", "(cn=foo) ", "(& (a=b))", "(&(a=b) )", "( cn=foo)", "(cn =foo)",
    // Negation of nothing or of two filters.
    "(!)", "(!(a=b)(c=d))", "(!(a=b)", "(&(cn=a)(!))",
    // Escapes.
    "(cn=\\)", "(cn=\\4)", "(cn=a\\2)", "(cn=\\zz)", "(cn=\\4g)", "(cn=\\g4)", "(cn=a\\*)", "(cn=\\\\)",
    "(cn=*\\*)", "(cn=a\\",
    // Unescaped '(', ')', '*' where they cannot stand.
    "(cn=a(b)", "(cn=a)b)", "(cn=a(*)", "(cn=*(*)", "(cn>=a*)", "(cn~=*)", "(cn<=*x)", "(cn:=a*)",
    "(cn:dn:=*)",
    // Attribute descriptions and match kinds.
    "(=foo)", "(cn)", "(c n=foo)", "(1cn=foo)", "(2=x)", "(1.02=x)", "(1..2=x)", "(1.=x)", "(.1=x)", "(cn;=x)",
    "(-cn=x)", "(cn;lang_en=x)", "(_cn=x)", "(c\xc3\xa9=x)", "(cn<x)", "(cn>x)", "(cn~x)", "(cn!=x)", "(*=x)",
    "(cn=>x)x", "=x",
    // Extensible matches.
    "(:=x)", "(:dn:=x)", "(cn:x)", "(cn:dn)", "(cn:dn:1..2:=x)", "(cn:1.2.3=x)", "(cn::=x)",
    "(cn:2.5.13.5:dn:=x)", "(cn:=x:=y)x", "(:caseExactMatch)",
};

TEST(FilterRefused, MalformedFiltersLeaveTheElementAsItWas) {
    for (const char *filter : kRefused) {
        BerPtr ber(ber_alloc_t(0));
        ASSERT_EQ(ber_printf(ber.get(), "{"), 0);
        EXPECT_EQ(qorldap::put_filter(ber.get(), filter), LDAP_FILTER_ERROR) << filter;
        EXPECT_EQ(ber_printf(ber.get(), "}"), 0) << filter;
        EXPECT_EQ(show(flatten(ber.get())), "30 00") << filter;
    }
    Bytes out;
    EXPECT_EQ(encode(nullptr, &out), LDAP_FILTER_ERROR);
}

// and, or and not in turn, depth of them around an item.
std::string nested(int depth, const std::string &item) {
    std::string open, close;
    for (int i = 0; i < depth; i++) {
        open += i % 3 == 0 ? "(&" : i % 3 == 1 ? "(|" : "(!";
        close += ")";
    }
    return open + item + close;
}

TEST(FilterRefused, NestingBeyondTheLimitAndHostileLengths) {
    Bytes out;
    // The deepest filter allowed fits in a search request; one more is refused.
    std::string deepest = nested(qorldap::kMaxFilterDepth - 1, "(cn=a*b)");
    BerPtr ber(ber_alloc_t(0));
    ASSERT_EQ(ber_printf(ber.get(), "{it{", 1, 0x63u), 0);
    EXPECT_EQ(qorldap::put_filter(ber.get(), deepest.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(ber_printf(ber.get(), "}}"), 0);
    EXPECT_EQ(encode(nested(qorldap::kMaxFilterDepth, "(cn=a*b)").c_str(), &out), LDAP_FILTER_ERROR);
    EXPECT_EQ(encode(nested(qorldap::kMaxFilterDepth, "(cn=a)").c_str(), &out), LDAP_FILTER_ERROR);

    struct {
        const char *name;
        std::string filter;
    } hostile[] = {
        {"100,000 nested and, balanced", nested(100000, "(a=b)")},
        {"100,000 open and", [] {
             std::string s;
             for (int i = 0; i < 100000; i++) s += "(&";
             return s;
         }()},
        {"16 MiB of '('", std::string(16u << 20, '(')},
        {"16 MiB of ')'", std::string(16u << 20, ')')},
        {"16 MiB value, lone backslash at its end", "(cn=" + std::string(16u << 20, 'x') + "\\)"},
        {"16 MiB value, unbalanced", "(cn=" + std::string(16u << 20, 'x')},
        {"16 MiB of stars after a type", "(cn>=" + std::string(16u << 20, '*') + ")"},
    };
    for (const auto &h : hostile) EXPECT_EQ(encode(h.filter.c_str(), &out), LDAP_FILTER_ERROR) << h.name;
}

// ---- The element's refusals -------------------------------------------------------------

TEST(FilterElement, RefusalsOfTheElementAreEncodingErrors) {
    EXPECT_EQ(qorldap::put_filter(nullptr, "(a=b)"), LDAP_ENCODING_ERROR);
    EXPECT_EQ(qorldap::put_filter(nullptr, "(a=b"), LDAP_FILTER_ERROR);  // the filter is checked first

    const struct berval bytes = {2, const_cast<char *>("\x30\x00")};
    BerPtr reader(ber_init(&bytes));
    EXPECT_EQ(qorldap::put_filter(reader.get(), "(a=b)"), LDAP_ENCODING_ERROR);

    BerPtr failed(ber_alloc_t(0));
    EXPECT_EQ(ber_printf(failed.get(), "}"), -1);
    EXPECT_EQ(qorldap::put_filter(failed.get(), "(a=b)"), LDAP_ENCODING_ERROR);

    // Elements already open leave the codec too little depth for the filter.
    BerPtr crowded(ber_alloc_t(0));
    for (int i = 0; i < LBER_MAX_DEPTH - 2; i++) ASSERT_EQ(ber_printf(crowded.get(), "{"), 0);
    EXPECT_EQ(qorldap::put_filter(crowded.get(), "(&(cn=a*b))"), LDAP_ENCODING_ERROR);
    EXPECT_EQ(ber_printf(crowded.get(), "}"), -1);  // the element has failed
}

// ---- The value escaper ------------------------------------------------------------------

struct EscapeCase {
    std::string in;
    std::string out;
};

const EscapeCase kEscapeCases[] = {
    {"", ""},
    {"abc", "abc"},
    {"a*b", "a\\2ab"},
    {"(x)", "\\28x\\29"},
    {"\\", "\\5c"},
    {std::string("a\0b", 3), "a\\00b"},
    {"\x01\t\n\x1f\x7f", "\\01\\09\\0a\\1f\\7f"},
    {" =<>~&|!:#,+;\"", " =<>~&|!:#,+;\""},
    {"Lu\xc4\x8di\xc4\x87", "Lu\xc4\x8di\xc4\x87"},
    {"\x80\xff", "\x80\xff"},
};

TEST(FilterValueEscape, Table) {
    for (const EscapeCase &c : kEscapeCases) {
        struct berval in = {static_cast<ber_len_t>(c.in.size()), const_cast<char *>(c.in.data())};
        struct berval out = {99, nullptr};
        ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &out), LDAP_SUCCESS) << c.out;
        EXPECT_EQ(std::string(out.bv_val, out.bv_len), c.out);
        EXPECT_EQ(out.bv_val[out.bv_len], '\0');
        std::free(out.bv_val);
    }
    struct berval out = {99, reinterpret_cast<char *>(1)};
    struct berval no_bytes = {3, nullptr};
    struct berval empty = {0, nullptr};
    EXPECT_EQ(ldap_bv2escaped_filter_value(nullptr, &out), LDAP_PARAM_ERROR);
    EXPECT_EQ(out.bv_val, nullptr);
    EXPECT_EQ(out.bv_len, 0u);
    EXPECT_EQ(ldap_bv2escaped_filter_value(&empty, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_bv2escaped_filter_value(&no_bytes, &out), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_bv2escaped_filter_value(&empty, &out), LDAP_SUCCESS);
    EXPECT_STREQ(out.bv_val, "");
    std::free(out.bv_val);
}

// An escaped value stands in every kind of filter for exactly its bytes.
TEST(FilterValueEscape, EveryByteSurvivesTheFilter) {
    std::string all;
    for (int c = 0; c < 256; c++) all += static_cast<char>(c);
    struct berval in = {static_cast<ber_len_t>(all.size()), all.data()};
    struct berval escaped = {0, nullptr};
    ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &escaped), LDAP_SUCCESS);
    std::string value(escaped.bv_val, escaped.bv_len);
    std::free(escaped.bv_val);
    const Bytes bytes(all.begin(), all.end());
    const Bytes cn = qorldap_test::tlv(0x04, "cn");
    struct {
        std::string filter;
        Bytes expected;
    } cases[] = {
        {"(cn=" + value + ")", qorldap_test::tlv(0xa3, qorldap_test::cat({cn, qorldap_test::tlv(0x04, bytes)}))},
        {"(cn>=" + value + ")", qorldap_test::tlv(0xa5, qorldap_test::cat({cn, qorldap_test::tlv(0x04, bytes)}))},
        {"(cn=*" + value + "*)",
         qorldap_test::tlv(0xa4, qorldap_test::cat({cn, qorldap_test::tlv(0x30, qorldap_test::tlv(0x81, bytes))}))},
        {"(cn:=" + value + ")",
         qorldap_test::tlv(0xa9, qorldap_test::cat({qorldap_test::tlv(0x82, "cn"), qorldap_test::tlv(0x83, bytes)}))},
    };
    for (const auto &c : cases) {
        Bytes out;
        ASSERT_EQ(encode(c.filter.c_str(), &out), LDAP_SUCCESS) << c.filter;
        EXPECT_EQ(show(out), show(c.expected)) << c.filter;
    }
}

// ---- Allocation failures ----------------------------------------------------------------

// Each allocation of the encoder failing in turn: LDAP_NO_MEMORY with the
// element untouched, or LDAP_ENCODING_ERROR with the element failed; never
// a leak (the sanitizer build checks).
TEST(FilterAllocation, EveryAllocationFailing) {
    std::string filter = "(&(objectClass=person)(|(cn=" + std::string(300, 'x') + "*)(!(sn=";
    for (int i = 0; i < 300; i++) filter += "\\2a";
    filter += "))(cn:dn:2.5.13.5:=Fred)))";
    Bytes expected;
    ASSERT_EQ(encode(filter.c_str(), &expected), LDAP_SUCCESS);

    // The attempt makes only the element and calls put_filter: the test's
    // own allocations come after, in the check.
    int rc = 0;
    BerElement *ber = nullptr;
    int no_memory = 0, encoding = 0;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            ber = ber_alloc_t(0);
            if (ber != nullptr) rc = qorldap::put_filter(ber, filter.c_str());
        },
        [&](unsigned k, bool failed) {
            if (ber == nullptr) return;
            if (!failed) {
                EXPECT_EQ(rc, LDAP_SUCCESS) << "allocation " << k;
                EXPECT_EQ(show(flatten(ber)), show(expected));
            } else if (rc == LDAP_NO_MEMORY) {
                no_memory++;
                EXPECT_EQ(ber->ber_ptr, ber->ber_buf) << "allocation " << k << ": the element was written to";
            } else {
                encoding++;
                EXPECT_EQ(rc, LDAP_ENCODING_ERROR) << "allocation " << k;
                EXPECT_EQ(ber_printf(ber, "n"), -1) << "allocation " << k << ": the element has not failed";
            }
            ber_free(ber, 1);
        });
    EXPECT_EQ(no_memory, 1);  // the room for the escaped value
    EXPECT_GE(encoding, 3);   // the element's buffer growing
    EXPECT_GE(failures, 5u);

    // The escaper.
    struct berval in = {5, const_cast<char *>("(a*b)")};
    struct berval out = {0, nullptr};
    failures = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_bv2escaped_filter_value(&in, &out); },
        [&](unsigned k, bool failed) {
            EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : LDAP_SUCCESS) << "allocation " << k;
            if (failed) {
                EXPECT_EQ(out.bv_val, nullptr);
            } else {
                EXPECT_STREQ(out.bv_val, "\\28a\\2ab\\29");
            }
            std::free(out.bv_val);
        });
    EXPECT_EQ(failures, 1u);
}


// ---- ValuesReturnFilter ---------------------------------------------------------------

// The bytes are those libldap writes for the same strings (measured with
// its ldap_put_vrFilter); the compat case vrfilter compares the two again.
TEST(ValuesReturnFilter, ExactBytesAndRefusals) {
    struct {
        const char *vrf;
        const char *bytes;  // NULL: refused, nothing appended
    } cases[] = {
        {"((mail=*)(cn=a*))", "30 11 87 04 6d 61 69 6c a4 09 04 02 63 6e 30 03 80 01 61"},
        {"(mail=*)", "30 06 87 04 6d 61 69 6c"},
        {"mail=*", "30 06 87 04 6d 61 69 6c"},
        {"(cn=a)(sn=b)", "30 12 a3 07 04 02 63 6e 04 01 61 a3 07 04 02 73 6e 04 01 62"},
        {"((cn=a*b*c))", "30 11 a4 0f 04 02 63 6e 30 09 80 01 61 81 01 62 82 01 63"},
        {"((cn>=a)(sn<=b)(o~=c))",
         "30 1a a5 07 04 02 63 6e 04 01 61 a6 07 04 02 73 6e 04 01 62 a8 06 04 01 6f 04 01 63"},
        {"((cn:caseExactMatch:=Foo))",
         "30 1b a9 19 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 82 02 63 6e 83 03 46 6f 6f"},
        {"((:caseExactMatch:=x))", "30 15 a9 13 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 83 01 78"},
        {"((cn=a\\2ab))", "30 0b a3 09 04 02 63 6e 04 03 61 2a 62"},
        {"((cn=))", "30 08 a3 06 04 02 63 6e 04 00"},
        {"((1.2.3=x))", "30 0c a3 0a 04 05 31 2e 32 2e 33 04 01 78"},
        {"((cn;lang-en=x))", "30 11 a3 0f 04 0a 63 6e 3b 6c 61 6e 67 2d 65 6e 04 01 78"},
        // No and, or, not, dnAttributes or empty list; nothing outside.
        {"((&(a=b)))", nullptr},
        {"((|(a=b)(c=d)))", nullptr},
        {"((!(a=b)))", nullptr},
        {"(&(a=b))", nullptr},
        {"((cn:dn:=x))", nullptr},
        {"()", nullptr},
        {"(())", nullptr},
        {"", nullptr},
        {"((cn=a)", nullptr},
        {"((cn=a)))", nullptr},
        {"((cn=a)(sn=b)", nullptr},
        {"((cn=a))(sn=b)", nullptr},
        {"(cn=a)x", nullptr},
        {" ((cn=a))", nullptr},
        {"((cn=a) )", nullptr},
        {"cn=a)", nullptr},
        {"((cn=a(b))", nullptr},
        {"((=a))", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vrf);
        BerPtr ber(ber_alloc_t(0));
        int rc = ldap_put_vrFilter(ber.get(), c.vrf);
        EXPECT_EQ(qorldap::put_values_return_filter(ber.get(), c.vrf),
                  c.bytes != nullptr ? LDAP_SUCCESS : LDAP_FILTER_ERROR);
        if (c.bytes == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(show(flatten(ber.get())), "");
            continue;
        }
        EXPECT_EQ(rc, 0);
        // Written twice: the same bytes twice.
        EXPECT_EQ(show(flatten(ber.get())), std::string(c.bytes) + " " + c.bytes);
    }
    EXPECT_EQ(ldap_put_vrFilter(nullptr, "(cn=a)"), -1);
    BerPtr ber(ber_alloc_t(0));
    EXPECT_EQ(ldap_put_vrFilter(ber.get(), nullptr), -1);
}

// Each allocation of a ValuesReturnFilter failing in turn: -1, with the
// element untouched (the room for an escaped value) or failed (its buffer).
TEST(ValuesReturnFilter, EveryAllocationFailing) {
    std::string vrf = "((cn=" + std::string(300, 'x') + "*)(sn=";
    for (int i = 0; i < 300; i++) vrf += "\\2a";
    vrf += ")(cn:2.5.13.5:=Fred))";
    BerPtr good(ber_alloc_t(0));
    ASSERT_EQ(ldap_put_vrFilter(good.get(), vrf.c_str()), 0);
    std::string expected = show(flatten(good.get()));
    int rc = 0;
    BerElement *ber = nullptr;
    int untouched = 0, failed_element = 0;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            ber = ber_alloc_t(0);
            if (ber != nullptr) rc = ldap_put_vrFilter(ber, vrf.c_str());
        },
        [&](unsigned k, bool failed) {
            if (ber == nullptr) return;
            if (!failed) {
                EXPECT_EQ(rc, 0) << "allocation " << k;
                EXPECT_EQ(show(flatten(ber)), expected);
            } else {
                EXPECT_EQ(rc, -1) << "allocation " << k;
                if (ber->ber_ptr == ber->ber_buf) {
                    untouched++;
                } else {
                    failed_element++;
                    EXPECT_EQ(ber_printf(ber, "n"), -1) << "allocation " << k << ": the element has not failed";
                }
            }
            ber_free(ber, 1);
        });
    EXPECT_GE(untouched, 1);  // the room for the escaped value, the element's first buffer
    EXPECT_GE(failed_element, 2);
    EXPECT_GE(failures, 4u);
}

}  // namespace
