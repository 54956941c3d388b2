// Tests of the known controls without a server: the value of every request
// control byte for byte, each also read back by OpenSSL's independent DER
// parser; sort key strings; ldap_control_create and ldap_control_find; the
// readers of response values over well-formed values and a table of
// malformed ones, none of which may be read outside its bytes (the sanitizer
// build checks); the refused arguments; allocation failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asn1parse.h"
#include "failing_alloc.h"
#include "ldap.h"
#include "loopback_server.h"
#include "test_peers.h"

namespace {

using Bytes = qorldap_test::Bytes;
using qorldap_test::Asn1Line;
using qorldap_test::hex;
using qorldap_test::openssl_available;
using qorldap_test::to_hex;

// Lets a unique_ptr close a handle with ldap_unbind, so a test that leaves early through a failed
// ASSERT still releases it. unique_ptr does not call its deleter for NULL.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// The same for controls made by the library. Controls the tests build themselves, on the stack
// with borrowed strings, must not be given to it.
struct ControlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using Control = std::unique_ptr<LDAPControl, ControlFree>;

// A handle that never connects: the calls use it for their result code.
Handle handle() { return Handle(ldap_init("127.0.0.1", 9)); }

// Copies by length, so NUL bytes inside the value survive. A null pointer gives no bytes whatever
// bv_len says, which means an absent value and an empty one look alike here; tests that must tell
// them apart check bv_val directly.
Bytes bytes_of(const struct berval &bv) {
    if (bv.bv_val == nullptr) return {};
    return Bytes(bv.bv_val, bv.bv_val + bv.bv_len);
}

// ---- OpenSSL's reading ------------------------------------------------------------------

// What "openssl asn1parse" makes of der, as an outline: SEQ{...}, SET{...},
// APP4{...}, [n]{...} for constructed elements; 'bytes' for an OCTET STRING
// and [n]'bytes' for a context-specific primitive ('\xx' for bytes outside
// printable ASCII); INT:hex, ENUM:hex and BOOL:value as openssl prints them.
// Or a text saying why it could not read der as one element.
std::string openssl_outline(const Bytes &der) {
    // asn1parse gives a flat list of elements in the order of their bytes, each with its depth.
    // The nesting is rebuilt from the depths alone, without counting lengths again.
    std::vector<Asn1Line> lines;
    std::string trouble = qorldap_test::asn1parse(der, &lines);
    if (!trouble.empty()) return trouble;
    // Copies contents out of der, not out of the openssl text. The callers pass offset + header,
    // the first byte after tag and length.
    auto quoted = [&](long from, long length) {
        std::string out = "'";
        for (long i = from; i < from + length; i++) {
            unsigned char c = der[static_cast<size_t>(i)];
            // Room for a backslash, two hex digits and the NUL. c is unsigned, so %02x cannot give
            // more than two digits.
            char esc[4];
            std::snprintf(esc, sizeof esc, "\\%02x", c);
            // The backslash and the quote are escaped like unprintable bytes, so that contents
            // holding them cannot be mistaken for an escape or for the closing quote.
            out += c >= 0x20 && c < 0x7f && c != '\\' && c != '\'' ? std::string(1, static_cast<char>(c)) : esc;
        }
        return out + "'";
    };
    // The text after the first colon of the element's name, such as 012C for an INTEGER of 300.
    // Without a colon the result is empty, which leaves a bare "INT:" in the outline and makes the
    // comparison fail visibly.
    auto value_of = [](const std::string &name) {
        size_t colon = name.find(':');
        return colon == std::string::npos ? std::string() : name.substr(colon + 1);
    };
    std::string out;
    // The depths of the constructed elements still waiting for their closing brace, outermost
    // first, strictly increasing from bottom to top.
    std::vector<int> open;
    // Whether the next element needs a space before it. It is false at the start and right after
    // an opening brace, so that a first child follows its brace directly.
    bool space = false;
    for (const Asn1Line &l : lines) {
        // An element at some depth ends all open elements at that depth or deeper. In
        // [0]{[2]{[3]{'sn' 'x'}} [7]'cn'} the depths 0, 1 and 2 are open when [7] arrives at depth
        // 1: 2 and 1 are closed, giving "}}", and 0 stays open to hold [7].
        while (!open.empty() && open.back() >= l.depth) {
            out += "}";
            open.pop_back();
            space = true;
        }
        if (space) out += " ";
        int number = 0;
        // sscanf returns 1 once the number has been read. If the word in front differs it returns
        // before storing, so the second call does not spoil the number found by the first.
        bool context = std::sscanf(l.name.c_str(), "cont [ %d ]", &number) == 1;
        bool application = std::sscanf(l.name.c_str(), "appl [ %d ]", &number) == 1;
        // Asked before the tag's class, because a context tag may be either: [3] holding two
        // strings opens a brace, while [7] holding an attribute name is quoted as a primitive
        // further down.
        if (l.constructed) {
            // The names are compared by their beginning, since openssl may print more after the
            // type. A type not known here is put in as printed, so it shows up in the failing
            // comparison instead of vanishing.
            out += context       ? "[" + std::to_string(number) + "]"
                   : application ? "APP" + std::to_string(number)
                   : l.name.rfind("SEQUENCE", 0) == 0 ? "SEQ"
                   : l.name.rfind("SET", 0) == 0      ? "SET"
                                                      : l.name;
            out += "{";
            // An element without children closes through the same stack: "30 00" pushes depth 0,
            // no further line comes, and the end of the function adds the brace, giving SEQ{}.
            open.push_back(l.depth);
            space = false;
            continue;
        }
        if (context) {
            out += "[" + std::to_string(number) + "]" + quoted(l.offset + l.header, l.length);
        } else if (l.name.rfind("OCTET STRING", 0) == 0) {
            out += quoted(l.offset + l.header, l.length);
        } else if (l.name.rfind("INTEGER", 0) == 0) {
            out += "INT:" + value_of(l.name);
        } else if (l.name.rfind("ENUMERATED", 0) == 0) {
            out += "ENUM:" + value_of(l.name);
        } else if (l.name.rfind("BOOLEAN", 0) == 0) {
            out += "BOOL:" + value_of(l.name);
        } else {
            out += l.name;
        }
        space = true;
    }
    // No later line closes the elements that run to the end of the value, so their braces are
    // added here, one for each depth left.
    out.append(open.size(), '}');
    return out;
}

// ---- Request controls ---------------------------------------------------------------------

// Makes a control with the handle; its code.
using Maker = std::function<int(LDAP *, LDAPControl **)>;

// Makes a sort control from a key string and releases the key list whether or not the control was
// made. The tests read the control afterwards, so it must not point into the list. When the string
// is refused, its code is returned and *ctrl is not touched.
int sorted(LDAP *ld, const char *keys, int critical, LDAPControl **ctrl) {
    LDAPSortKey **list = nullptr;
    int rc = ldap_create_sort_keylist(&list, keys);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_create_sort_control(ld, list, critical, ctrl);
    ldap_free_sort_keylist(list);
    return rc;
}

// Longer than 127 bytes, so that both the cookie's length and that of the sequence around it need
// the long form. It stands at namespace scope so that a lambda without captures can use it.
const std::string kLongCookie(200, 'c');

// One request control with two separate expectations, the exact bytes and the structure openssl
// should find in them. Two tests go through the same rows, so a new row needs both texts, or
// neither when the control has no value.
struct EncodeCase {
    const char *name;
    Maker make;
    const char *oid;
    int critical;
    std::string expected;  // hex; empty: no value
    std::string outline;   // what openssl reads; empty for no value
};

// Writes s n times in a row. The space at the end of a repeated "63 " does not matter, because the
// test passes the text through hex before comparing.
std::string repeated(const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// Builds the rows anew on each call; the makers do their work when a test calls them with its
// handle.
std::vector<EncodeCase> encode_cases() {
    // Static, because the makers run after this function has returned and, having no captures, can
    // name only objects that live that long. The arrays are writable since the read control calls
    // take char **.
    static char sn[] = "sn", cn[] = "cn", plus[] = "+";
    static char *two[] = {sn, cn, nullptr};
    static char *none[] = {nullptr};
    static char *operational[] = {plus, nullptr};
    // 300 is 0x012c, so its INTEGER takes two octets and the sequence holds 4 + 2 = 6 bytes, with
    // 04 00 for the missing cookie. In the sort rows a key that is not reversed has no [1] element
    // at all, while a reversed one ends in 81 01 ff. The second key of the longest sort row is 4 +
    // 25 + 3 = 32 bytes, 0x20, and the whole value 6 + 34 = 40, 0x28.
    return {
        {"first page of 300", [](LDAP *ld, LDAPControl **c) { return ldap_create_page_control(ld, 300, nullptr, 1, c); },
         LDAP_CONTROL_PAGEDRESULTS, 1, "30 06 02 02 01 2c 04 00", "SEQ{INT:012C ''}"},
        {"page of 1 with an empty cookie",
         [](LDAP *ld, LDAPControl **c) {
             // Length 0 with a null pointer is a proper empty cookie and encodes as 04 00, exactly
             // like passing no cookie. A null pointer with a length above 0 is refused, as
             // RefusedArguments shows.
             struct berval empty = {0, nullptr};
             return ldap_create_page_control(ld, 1, &empty, 0, c);
         },
         LDAP_CONTROL_PAGEDRESULTS, 0, "30 05 02 01 01 04 00", "SEQ{INT:01 ''}"},
        {"ending with size 0 and the cookie",
         [](LDAP *ld, LDAPControl **c) {
             // A cookie is opaque bytes. The leading NUL would cut it to nothing if the encoder
             // measured it as a string, and 0xff would suffer if it were treated as text.
             char bytes[] = {'\x00', '\x01', '\xff'};
             struct berval cookie = {3, bytes};
             return ldap_create_page_control(ld, 0, &cookie, 1, c);
         },
         LDAP_CONTROL_PAGEDRESULTS, 1, "30 08 02 01 00 04 03 00 01 ff", "SEQ{INT:00 '\\00\\01\\ff'}"},
        {"the largest page, a long cookie",
         [](LDAP *ld, LDAPControl **c) {
             // The size takes 2 + 4 bytes, having its top bit clear and so needing no extra zero
             // octet. The cookie takes 04 81 c8 and 200 bytes. Together that is 6 + 203 = 209, the
             // d1 of the outer length.
             struct berval cookie = {static_cast<ber_len_t>(kLongCookie.size()), const_cast<char *>(kLongCookie.data())};
             return ldap_create_page_control(ld, 0x7fffffff, &cookie, 1, c);
         },
         LDAP_CONTROL_PAGEDRESULTS, 1, "30 81 d1 02 04 7f ff ff ff 04 81 c8 " + repeated("63 ", kLongCookie.size()),
         "SEQ{INT:7FFFFFFF '" + kLongCookie + "'}"},
        {"sort on sn", [](LDAP *ld, LDAPControl **c) { return sorted(ld, "sn", 1, c); }, LDAP_CONTROL_SORTREQUEST, 1,
         "30 06 30 04 04 02 73 6e", "SEQ{SEQ{'sn'}}"},
        {"sort on sn, then cn reversed by a rule",
         [](LDAP *ld, LDAPControl **c) { return sorted(ld, "sn -cn:caseIgnoreOrderingMatch", 0, c); },
         LDAP_CONTROL_SORTREQUEST, 0,
         "30 28 30 04 04 02 73 6e 30 20 04 02 63 6e 80 17 63 61 73 65 49 67 6e 6f 72 65 4f 72 64 65 72 69 6e 67 4d 61 74 "
         "63 68 81 01 ff",
         "SEQ{SEQ{'sn'} SEQ{'cn' [0]'caseIgnoreOrderingMatch' [1]'\\ff'}}"},
        {"sort reversed by OID",
         [](LDAP *ld, LDAPControl **c) { return sorted(ld, "-2.5.4.3", 1, c); }, LDAP_CONTROL_SORTREQUEST, 1,
         "30 0e 30 0c 04 07 32 2e 35 2e 34 2e 33 81 01 ff", "SEQ{SEQ{'2.5.4.3' [1]'\\ff'}}"},
        {"ManageDsaIT", [](LDAP *ld, LDAPControl **c) { return ldap_create_managedsait_control(ld, 1, c); },
         LDAP_CONTROL_MANAGEDSAIT, 1, "", ""},
        {"assertion (sn=Example)",
         [](LDAP *ld, LDAPControl **c) { return ldap_create_assertion_control(ld, "(sn=Example)", 1, c); },
         LDAP_CONTROL_ASSERT, 1, "a3 0d 04 02 73 6e 04 07 45 78 61 6d 70 6c 65", "[3]{'sn' 'Example'}"},
        {"assertion of an and, a not and a presence",
         [](LDAP *ld, LDAPControl **c) { return ldap_create_assertion_control(ld, "(&(!(sn=x))(cn=*))", 0, c); },
         LDAP_CONTROL_ASSERT, 0, "a0 0f a2 09 a3 07 04 02 73 6e 04 01 78 87 02 63 6e",
         "[0]{[2]{[3]{'sn' 'x'}} [7]'cn'}"},
        {"pre-read of sn and cn", [](LDAP *ld, LDAPControl **c) { return ldap_create_preread_control(ld, two, 1, c); },
         LDAP_CONTROL_PRE_READ, 1, "30 08 04 02 73 6e 04 02 63 6e", "SEQ{'sn' 'cn'}"},
        {"pre-read of everything", [](LDAP *ld, LDAPControl **c) { return ldap_create_preread_control(ld, none, 0, c); },
         LDAP_CONTROL_PRE_READ, 0, "30 00", "SEQ{}"},
        {"post-read of everything",
         [](LDAP *ld, LDAPControl **c) { return ldap_create_postread_control(ld, nullptr, 1, c); },
         LDAP_CONTROL_POST_READ, 1, "30 00", "SEQ{}"},
        {"post-read of the operational attributes",
         [](LDAP *ld, LDAPControl **c) { return ldap_create_postread_control(ld, operational, 1, c); },
         LDAP_CONTROL_POST_READ, 1, "30 03 04 01 2b", "SEQ{'+'}"},
    };
}

TEST(KnownControlEncoding, EveryValueByteForByte) {
    Handle ld = handle();
    for (const EncodeCase &c : encode_cases()) {
        SCOPED_TRACE(c.name);
        LDAPControl *raw = nullptr;
        ASSERT_EQ(c.make(ld.get(), &raw), LDAP_SUCCESS);
        // Ownership moves to the smart pointer at once, so the control is released at the end of
        // the round.
        Control ctrl(raw);
        EXPECT_STREQ(ctrl->ldctl_oid, c.oid);
        EXPECT_EQ(ctrl->ldctl_iscritical, c.critical);
        if (!c.expected.empty()) {
            // Both sides go through to_hex, so a failure prints readable bytes and the spacing
            // used in the table has no influence.
            EXPECT_EQ(to_hex(bytes_of(ctrl->ldctl_value)), to_hex(hex(c.expected)));
        } else {
            // A control without a value must have a null pointer as well as length 0. Comparing
            // through bytes_of would also accept an empty value, which is a different thing in the
            // protocol.
            EXPECT_EQ(ctrl->ldctl_value.bv_val, nullptr);
            EXPECT_EQ(ctrl->ldctl_value.bv_len, 0u);
        }
    }
}

TEST(KnownControlEncoding, OpenSslReadsEveryValueAsTheControlSays) {
    if (!openssl_available()) QORLDAP_PEER_MISSING() << "openssl is not installed: the independent reading is skipped";
    Handle ld = handle();
    for (const EncodeCase &c : encode_cases()) {
        // A control without a value gives openssl nothing to read.
        if (c.outline.empty()) continue;
        SCOPED_TRACE(c.name);
        LDAPControl *raw = nullptr;
        ASSERT_EQ(c.make(ld.get(), &raw), LDAP_SUCCESS);
        Control ctrl(raw);
        // The expected bytes in the table could share a misunderstanding with the encoder. This
        // reading comes from a parser that knows nothing of either, so a wrong tag or nesting
        // shows here even when the bytes agree.
        EXPECT_EQ(openssl_outline(bytes_of(ctrl->ldctl_value)), c.outline);
    }
}

// The _value calls give the value alone, the same bytes.
TEST(KnownControlEncoding, ValueCallsGiveTheControlsValue) {
    Handle ld = handle();
    LDAPSortKey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "sn -cn:caseIgnoreOrderingMatch"), LDAP_SUCCESS);
    // The bytes are only lent and the literal must not be written to, which is why the cast is
    // acceptable for an input. The lambdas below hold the cookie by reference, so it has to
    // outlive them.
    struct berval cookie = {3, const_cast<char *>("abc")};
    // Two ways to the same bytes: value makes the bare value, control makes the whole control with
    // the same arguments. The assertion (cn=a*b) adds a substring filter, which the table of exact
    // bytes does not have.
    struct Case {
        const char *name;
        std::function<int(struct berval *)> value;
        std::function<int(LDAPControl **)> control;
    } cases[] = {
        {"page", [&](struct berval *v) { return ldap_create_page_control_value(ld.get(), 5, &cookie, v); },
         [&](LDAPControl **c) { return ldap_create_page_control(ld.get(), 5, &cookie, 0, c); }},
        {"sort", [&](struct berval *v) { return ldap_create_sort_control_value(ld.get(), keys, v); },
         [&](LDAPControl **c) { return ldap_create_sort_control(ld.get(), keys, 0, c); }},
        {"assertion", [&](struct berval *v) { return ldap_create_assertion_control_value(ld.get(), "(cn=a*b)", v); },
         [&](LDAPControl **c) { return ldap_create_assertion_control(ld.get(), "(cn=a*b)", 0, c); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without bytes, so a call that reports success but stores nothing yields an empty
        // side in the comparison, which differs from the control's value.
        struct berval value = {1, nullptr};
        ASSERT_EQ(c.value(&value), LDAP_SUCCESS);
        LDAPControl *raw = nullptr;
        ASSERT_EQ(c.control(&raw), LDAP_SUCCESS);
        Control ctrl(raw);
        EXPECT_EQ(to_hex(bytes_of(value)), to_hex(bytes_of(ctrl->ldctl_value)));
        // The value belongs to the caller and is released with free. The copy inside the control
        // is separate and goes with the control, so neither release touches the other.
        std::free(value.bv_val);
    }
    // Released after the loop because both sort lambdas use the keys; creating values and controls
    // does not take them over.
    ldap_free_sort_keylist(keys);
}

TEST(KnownControlEncoding, RefusedArguments) {
    Handle ld = handle();
    // A key that exists but names no attribute. It differs from no_keys, a list that exists but
    // holds just its terminator; both must be refused.
    LDAPSortKey empty_key = {nullptr, nullptr, 0};
    LDAPSortKey *no_attribute[] = {&empty_key, nullptr};
    LDAPSortKey *no_keys[] = {nullptr};
    // A length that promises four bytes and a pointer that has none. The contradiction must be
    // noticed before anything is copied.
    struct berval no_bytes = {4, nullptr};
    // As large as a real handle, so a check that looks at any field stays inside the array. The
    // bytes after the text are zero. The calls must recognise that this is no handle and answer
    // LDAP_PARAM_ERROR instead of using it.
    char junk[sizeof(LDAP)] = "not a handle";
    LDAP *foreign = reinterpret_cast<LDAP *>(junk);
    // Each call stores into *c (a control) or *v (a value); the other is not passed.
    struct Case {
        const char *name;
        // One signature for both kinds of call. A lambda leaves the parameter it has no use for
        // unnamed, and passes neither when the missing place is itself what is being tested.
        std::function<int(LDAPControl **, struct berval *)> call;
        // A missing or malformed filter is answered with LDAP_FILTER_ERROR, the other refusals
        // with LDAP_PARAM_ERROR. A NULL filter counts as a bad filter, not as a bad argument.
        int code;
    } cases[] = {
        {"negative page size",
         [&](LDAPControl **c, struct berval *) { return ldap_create_page_control(ld.get(), -1, nullptr, 0, c); },
         LDAP_PARAM_ERROR},
        {"negative page size, value",
         [&](LDAPControl **, struct berval *v) { return ldap_create_page_control_value(ld.get(), -1, nullptr, v); },
         LDAP_PARAM_ERROR},
        {"cookie without bytes",
         [&](LDAPControl **c, struct berval *) { return ldap_create_page_control(ld.get(), 5, &no_bytes, 0, c); },
         LDAP_PARAM_ERROR},
        {"page control without a place",
         [&](LDAPControl **, struct berval *) { return ldap_create_page_control(ld.get(), 5, nullptr, 0, nullptr); },
         LDAP_PARAM_ERROR},
        {"page value without a place",
         [&](LDAPControl **, struct berval *) { return ldap_create_page_control_value(ld.get(), 5, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"no handle",
         [&](LDAPControl **c, struct berval *) { return ldap_create_page_control(nullptr, 5, nullptr, 0, c); },
         LDAP_PARAM_ERROR},
        {"a foreign handle",
         [&](LDAPControl **c, struct berval *) { return ldap_create_managedsait_control(foreign, 0, c); },
         LDAP_PARAM_ERROR},
        {"a foreign handle, value",
         [&](LDAPControl **, struct berval *v) { return ldap_create_assertion_control_value(foreign, "(a=b)", v); },
         LDAP_PARAM_ERROR},
        {"no sort keys",
         [&](LDAPControl **c, struct berval *) { return ldap_create_sort_control(ld.get(), nullptr, 0, c); },
         LDAP_PARAM_ERROR},
        {"an empty key list",
         [&](LDAPControl **c, struct berval *) { return ldap_create_sort_control(ld.get(), no_keys, 0, c); },
         LDAP_PARAM_ERROR},
        {"a key without attribute",
         [&](LDAPControl **, struct berval *v) { return ldap_create_sort_control_value(ld.get(), no_attribute, v); },
         LDAP_PARAM_ERROR},
        {"sort value without a place",
         [&](LDAPControl **, struct berval *) { return ldap_create_sort_control_value(ld.get(), no_keys, nullptr); },
         LDAP_PARAM_ERROR},
        {"a malformed assertion",
         [&](LDAPControl **c, struct berval *) { return ldap_create_assertion_control(ld.get(), "(sn=x", 0, c); },
         LDAP_FILTER_ERROR},
        {"no assertion",
         [&](LDAPControl **c, struct berval *) { return ldap_create_assertion_control(ld.get(), nullptr, 0, c); },
         LDAP_FILTER_ERROR},
        {"a malformed assertion, value",
         [&](LDAPControl **, struct berval *v) { return ldap_create_assertion_control_value(ld.get(), "sn=x)", v); },
         LDAP_FILTER_ERROR},
        {"ManageDsaIT without a place",
         [&](LDAPControl **, struct berval *) { return ldap_create_managedsait_control(ld.get(), 0, nullptr); },
         LDAP_PARAM_ERROR},
        {"post-read without a place",
         [&](LDAPControl **, struct berval *) { return ldap_create_postread_control(ld.get(), nullptr, 0, nullptr); },
         LDAP_PARAM_ERROR},
        {"a control without type",
         [&](LDAPControl **c, struct berval *) { return ldap_control_create(nullptr, 0, nullptr, 1, c); },
         LDAP_PARAM_ERROR},
        {"a value without bytes",
         [&](LDAPControl **c, struct berval *) { return ldap_control_create("1.2.3", 0, &no_bytes, 1, c); },
         LDAP_PARAM_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start out non-null with addresses of locals, so that untouched, cleared and
        // newly stored can be told apart after the call.
        LDAPControl placeholder{};
        LDAPControl *ctrl = &placeholder;
        char byte = 'x';
        struct berval value = {1, &byte};
        EXPECT_EQ(c.call(&ctrl, &value), c.code);
        // Whichever output the call was given is cleared.
        EXPECT_TRUE(ctrl == nullptr || (value.bv_val == nullptr && value.bv_len == 0) ||
                    (ctrl == &placeholder && value.bv_val == &byte));
        // Releases a control that a call made although it should have refused. The placeholder is
        // on the stack and must not reach ldap_control_free, hence the comparison of addresses.
        if (ctrl != nullptr && ctrl != &placeholder) ldap_control_free(ctrl);
    }
    // The handle keeps the code of a call that had one.
    LDAPControl *ctrl = nullptr;
    EXPECT_EQ(ldap_create_page_control(ld.get(), -5, nullptr, 0, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    // The success is asserted because its control is released below, and because the check after
    // it needs a call that went well.
    ASSERT_EQ(ldap_create_page_control(ld.get(), 5, nullptr, 0, &ctrl), LDAP_SUCCESS);
    // A success replaces the stored code too, so ldap_get_errno speaks of the latest call and not
    // of the latest failure.
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);
    ldap_control_free(ctrl);
}

// ---- Sort key strings ------------------------------------------------------------------

TEST(SortKeyList, ReadsKeyStrings) {
    // A plain copy of one parsed key, comparable member by member. An empty rule stands for a null
    // orderingRule, which does not lose anything here because the strings with an empty rule, such
    // as "sn:", are refused.
    struct Key {
        std::string attribute, rule;
        bool reverse;
        bool operator==(const Key &) const = default;
    };
    // Blanks and tabs separate keys, one leading '-' reverses the order, and one ':' splits off
    // the rule: "-cn:caseIgnoreOrderingMatch" gives attribute cn, that rule, reversed. An
    // attribute may carry options after ';', but a rule may not, nor may an option stand without
    // an attribute. Commas, bytes outside ASCII, a second '-' or ':' and strings without any key
    // are refused as a whole, so no partial list comes back.
    struct Case {
        const char *text;
        std::vector<Key> keys;  // empty: refused
    } cases[] = {
        {"sn", {{"sn", "", false}}},
        {"-sn", {{"sn", "", true}}},
        {"sn -cn:caseIgnoreOrderingMatch", {{"sn", "", false}, {"cn", "caseIgnoreOrderingMatch", true}}},
        {"  cn;lang-en:2.5.13.3\t uid  ", {{"cn;lang-en", "2.5.13.3", false}, {"uid", "", false}}},
        {"2.5.4.4:caseIgnoreOrderingMatch", {{"2.5.4.4", "caseIgnoreOrderingMatch", false}}},
        {"a b c d e f", {{"a", "", false}, {"b", "", false}, {"c", "", false}, {"d", "", false}, {"e", "", false},
                         {"f", "", false}}},
        {"", {}},
        {"   ", {}},
        {"-", {}},
        {"--sn", {}},
        {"sn:", {}},
        {":rule", {}},
        {"sn:rule:more", {}},
        {"sn,cn", {}},
        {"sn:-rule", {}},
        {"sn:ru;le", {}},
        {"sn -", {}},
        {"s\xc3\xa9n", {}},
        {";lang-en", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Starts as its own address, which is certainly not null, so the check for null after a
        // refusal proves that the call cleared it.
        LDAPSortKey **list = reinterpret_cast<LDAPSortKey **>(&list);
        int rc = ldap_create_sort_keylist(&list, c.text);
        if (c.keys.empty()) {
            EXPECT_EQ(rc, LDAP_PARAM_ERROR);
            EXPECT_EQ(list, nullptr);
            continue;
        }
        // Asserted, since the loop below follows the list up to its null terminator.
        ASSERT_EQ(rc, LDAP_SUCCESS);
        std::vector<Key> got;
        for (LDAPSortKey **k = list; *k != nullptr; k++)
            got.push_back({(*k)->attributeType, (*k)->orderingRule ? (*k)->orderingRule : "", (*k)->reverseOrder != 0});
        EXPECT_TRUE(got == c.keys);
        // Frees the list together with its keys, so the strings were copied into got before this
        // point.
        ldap_free_sort_keylist(list);
    }
    LDAPSortKey **list = nullptr;
    // A missing string and a missing place for the list are both refused, and releasing no list
    // has to be harmless.
    EXPECT_EQ(ldap_create_sort_keylist(&list, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_keylist(nullptr, "sn"), LDAP_PARAM_ERROR);
    ldap_free_sort_keylist(nullptr);
}

// ---- Any control ---------------------------------------------------------------------------

TEST(ControlCreate, CopiesOrTakesTheValue) {
    LDAPControl *ctrl = nullptr;
    // Copied: the caller's bytes stay the caller's.
    char mine[] = "v\0x";
    // mine holds 'v', NUL, 'x' and the terminator. The length 3 covers the NUL in the middle, so a
    // copy made as a string would stop after one byte and miss 00 78.
    struct berval value = {3, mine};
    // The criticality is passed as 5 and read back as 1: a value other than zero is stored as
    // plain true. The fourth argument asks for a copy when it is 1 and hands over the block when
    // it is 0.
    ASSERT_EQ(ldap_control_create("1.2.3", 5, &value, 1, &ctrl), LDAP_SUCCESS);
    EXPECT_STREQ(ctrl->ldctl_oid, "1.2.3");
    EXPECT_EQ(ctrl->ldctl_iscritical, 1);
    EXPECT_NE(ctrl->ldctl_value.bv_val, mine);
    EXPECT_EQ(to_hex(bytes_of(ctrl->ldctl_value)), "76 00 78");
    // The copy has a NUL after its last byte that bv_len does not count, so text values can also
    // be used as C strings.
    EXPECT_EQ(ctrl->ldctl_value.bv_val[3], '\0');
    ldap_control_free(ctrl);
    // Taken: the control releases the block (the sanitizers see a leak or a double free otherwise).
    char *block = strdup("taken");
    value = {5, block};
    ASSERT_EQ(ldap_control_create("1.2.4", 0, &value, 0, &ctrl), LDAP_SUCCESS);
    // The same address shows that nothing was copied. value still holds the pointer but no longer
    // owns it, and must not be used to free it.
    EXPECT_EQ(ctrl->ldctl_value.bv_val, block);
    EXPECT_EQ(ctrl->ldctl_iscritical, 0);
    ldap_control_free(ctrl);
    // No value, and an empty one, which needs a block of its own.
    ASSERT_EQ(ldap_control_create("1.2.5", 0, nullptr, 0, &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(ctrl->ldctl_value.bv_val, nullptr);
    ldap_control_free(ctrl);
    value = {0, nullptr};
    ASSERT_EQ(ldap_control_create("1.2.6", 0, &value, 0, &ctrl), LDAP_SUCCESS);
    // Both an absent and an empty value have length 0. The pointer alone tells them apart, so the
    // control must get a block even though the caller gave a null pointer.
    ASSERT_NE(ctrl->ldctl_value.bv_val, nullptr);
    EXPECT_EQ(ctrl->ldctl_value.bv_len, 0u);
    ldap_control_free(ctrl);
}

TEST(ControlFind, WalksTheControlsOfAType) {
    // These controls live on the stack and borrow literals. ldap_control_find only returns
    // pointers to them, so there is nothing to release.
    LDAPControl a = {const_cast<char *>("1.1"), {0, nullptr}, 0};
    LDAPControl b = {const_cast<char *>("1.2"), {0, nullptr}, 0};
    LDAPControl c = {const_cast<char *>("1.1"), {0, nullptr}, 1};
    // A control without a type stands first, so a search has to step over it before finding
    // anything; comparing its null type as a string would crash.
    LDAPControl untyped = {nullptr, {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&untyped, &a, &b, &c, nullptr};
    std::vector<LDAPControl *> found;
    // Used as the start of the search and as the place for where to go on. Each hit must move it
    // past the control found, or the loop would return &a for ever. It goes from &a over b to &c,
    // then to a miss, which sets it to null.
    LDAPControl **from = ctrls;
    while (LDAPControl *f = ldap_control_find("1.1", from, &from)) found.push_back(f);
    EXPECT_EQ(found, (std::vector<LDAPControl *>{&a, &c}));
    EXPECT_EQ(from, nullptr);
    EXPECT_EQ(ldap_control_find("1.2", ctrls, nullptr), &b);
    // Types are compared whole. "1." begins all three types and must match none of them.
    EXPECT_EQ(ldap_control_find("1.", ctrls, nullptr), nullptr);
    LDAPControl **next = ctrls;
    // A null type finds nothing. In particular it does not match the control whose own type is
    // null, and the place for the next start is cleared as after any other miss.
    EXPECT_EQ(ldap_control_find(nullptr, ctrls, &next), nullptr);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(ldap_control_find("1.1", nullptr, nullptr), nullptr);
}

// ---- Response controls -----------------------------------------------------------------------

// A response control of type oid holding the bytes value (NULL: no value).
struct Response {
    // Borrows oid, which must outlive the object, and copies the value. A null value leaves ctrl
    // zeroed, the state of a control sent without a value; an empty one gets a block of one byte,
    // since malloc(0) may return null and would turn it into no value at all.
    Response(const char *oid, const Bytes *value) {
        ctrl.ldctl_oid = const_cast<char *>(oid);
        if (value != nullptr) {
            // A block of exactly the value's size, so that the sanitizers
            // catch a read past it.
            bytes.reset(static_cast<char *>(std::malloc(value->empty() ? 1 : value->size())));
            // The data pointer of an empty vector may be null, and memcpy must not be given a null
            // pointer even for no bytes.
            if (!value->empty()) std::memcpy(bytes.get(), value->data(), value->size());
            ctrl.ldctl_value = {static_cast<ber_len_t>(value->size()), bytes.get()};
        }
    }
    // The block comes from malloc, so it has to go back through free rather than delete.
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    // Owns the block that ctrl points into. The library's parsers only read it, and ctrl must not
    // be passed to ldap_control_free, which would release it a second time.
    std::unique_ptr<char, Free> bytes;
    LDAPControl ctrl{};
};

TEST(ResponseControls, ReadWellFormedValues) {
    Handle ld = handle();
    // 128 is encoded as 00 80, because a lone 80 would mean -128. Lengths are treated more loosely
    // than numbers: 30 84 00 00 00 05 is an accepted way to write a length of 5, while an INTEGER
    // with a needless leading zero appears among the malformed values.
    struct PageCase {
        const char *value;
        ber_int_t count;
        const char *cookie;  // hex
    } pages[] = {
        {"30 05 02 01 00 04 00", 0, ""},
        {"30 08 02 01 05 04 03 01 02 03", 5, "01 02 03"},
        {"30 09 02 04 7f ff ff ff 04 01 00", 0x7fffffff, "00"},
        {"30 07 02 02 00 80 04 01 41", 128, "41"},
        // Long length forms are BER too.
        {"30 81 08 02 01 07 04 82 00 01 7a", 7, "7a"},
        {"30 84 00 00 00 05 02 01 01 04 00", 1, ""},
    };
    for (const PageCase &c : pages) {
        SCOPED_TRACE(c.value);
        Bytes value = hex(c.value);
        Response r(LDAP_CONTROL_PAGEDRESULTS, &value);
        // Neither output starts with a value the table expects, so a call that stored nothing is
        // noticed.
        ber_int_t count = -1;
        struct berval cookie = {9, nullptr};
        ASSERT_EQ(ldap_parse_pageresponse_control(ld.get(), &r.ctrl, &count, &cookie), LDAP_SUCCESS);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(to_hex(bytes_of(cookie)), to_hex(hex(c.cookie)));
        // An empty cookie, which tells the client that no more pages follow, comes back as a null
        // pointer and not as an allocated block of no bytes.
        if (cookie.bv_len == 0) {
            EXPECT_EQ(cookie.bv_val, nullptr);
        }
        // A cookie with bytes has a NUL behind them that its length does not count.
        if (cookie.bv_val != nullptr) {
            EXPECT_EQ(cookie.bv_val[cookie.bv_len], '\0');
        }
        std::free(cookie.bv_val);
        // Both outputs are optional; the value is still checked when neither is wanted.
        EXPECT_EQ(ldap_parse_pageresponse_control(ld.get(), &r.ctrl, nullptr, nullptr), LDAP_SUCCESS);
    }
    // The result is an ENUMERATED read as a signed number: 12 is 18, 35 is 53, and 00 ff is 255
    // because the zero octet keeps it from being negative.
    struct SortCase {
        const char *value;
        ber_int_t result;
        const char *attribute;
    } sorts[] = {
        {"30 03 0a 01 00", 0, nullptr},
        {"30 07 0a 01 12 80 02 73 6e", 18, "sn"},
        {"30 06 0a 01 35 80 01 78", 53, "x"},
        {"30 04 0a 02 00 ff", 255, nullptr},
    };
    for (const SortCase &c : sorts) {
        SCOPED_TRACE(c.value);
        Bytes value = hex(c.value);
        Response r(LDAP_CONTROL_SORTRESPONSE, &value);
        ber_int_t result = -1;
        // Not null on purpose, so that a null afterwards comes from the call. It is never
        // followed.
        char *attribute = reinterpret_cast<char *>(&result);
        ASSERT_EQ(ldap_parse_sortresponse_control(ld.get(), &r.ctrl, &result, &attribute), LDAP_SUCCESS);
        EXPECT_EQ(result, c.result);
        if (c.attribute == nullptr) {
            EXPECT_EQ(attribute, nullptr);
        } else {
            EXPECT_STREQ(attribute, c.attribute);
        }
        ldap_memfree(attribute);
        // The attribute may be left out, but the result may not: without a place for it the call
        // is refused with LDAP_PARAM_ERROR, as a later test shows.
        EXPECT_EQ(ldap_parse_sortresponse_control(ld.get(), &r.ctrl, &result, nullptr), LDAP_SUCCESS);
    }
    // A read entry: DN, an attribute of two values, one without values.
    Bytes entry = hex(
        "64 2a 04 0c 75 69 64 3d 61 2c 64 63 3d 63 6f 6d 30 1a 30 0e 04 02 73 6e 31 08 04 01 41 04 03 42 00 43 30 08 04 "
        "04 6e 6f 6e 65 31 00");
    // Both read controls carry the same kind of entry, so one reader has to take either type. The
    // entry's lengths: the DN takes 14 bytes, the attributes 16 + 10 = 26 (1a), and with their
    // header 14 + 28 = 42 (2a).
    for (const char *oid : {LDAP_CONTROL_PRE_READ, LDAP_CONTROL_POST_READ}) {
        SCOPED_TRACE(oid);
        Response r(oid, &entry);
        LDAPMessage *msg = nullptr;
        ASSERT_EQ(ldap_parse_readentry_control(ld.get(), &r.ctrl, &msg), LDAP_SUCCESS);
        EXPECT_EQ(ldap_msgtype(msg), LDAP_RES_SEARCH_ENTRY);
        // The entry did not arrive as a message of its own, so it has no message id and reports 0.
        EXPECT_EQ(ldap_msgid(msg), 0);
        EXPECT_EQ(ldap_count_entries(ld.get(), msg), 1);
        char *dn = ldap_get_dn(ld.get(), msg);
        EXPECT_STREQ(dn, "uid=a,dc=com");
        ldap_memfree(dn);
        std::vector<std::string> names;
        BerElement *pos = nullptr;
        for (char *a = ldap_first_attribute(ld.get(), msg, &pos); a != nullptr;
             a = ldap_next_attribute(ld.get(), msg, pos)) {
            // Copied into the vector before the name is released.
            names.push_back(a);
            ldap_memfree(a);
        }
        // The position is released by the caller after the walk. The 0 keeps the buffer, which
        // still belongs to the message and is read again below.
        ber_free(pos, 0);
        EXPECT_EQ(names, (std::vector<std::string>{"sn", "none"}));
        // Asks for "SN" although the entry says "sn": attribute names are matched without regard
        // to case.
        struct berval **v = ldap_get_values_len(ld.get(), msg, "SN");
        // Asserted because the second value is read next.
        ASSERT_EQ(ldap_count_values_len(v), 2);
        // Built with its length, since the value has a NUL in the middle and would compare as just
        // "B" otherwise.
        EXPECT_EQ(std::string(v[1]->bv_val, v[1]->bv_len), std::string("B\0C", 3));
        ldap_value_free_len(v);
        v = ldap_get_values_len(ld.get(), msg, "none");
        // The attribute is listed among the names but counts no values, and asking for them must
        // not fail.
        EXPECT_EQ(ldap_count_values_len(v), 0);
        ldap_value_free_len(v);
        // The message holds a copy of its own.
        r.bytes.reset();
        // The block is gone, so the control must not keep pointing to it. Were the message to
        // refer to the control's bytes instead of its own, the reading below would touch freed
        // memory and the sanitizers would report it.
        r.ctrl.ldctl_value = {0, nullptr};
        v = ldap_get_values_len(ld.get(), msg, "sn");
        EXPECT_EQ(ldap_count_values_len(v), 2);
        ldap_value_free_len(v);
        ldap_msgfree(msg);
    }
}

// Which reader a malformed case is for.
enum class Reader { kPage, kSort, kEntry };

// One value that a reader must refuse with LDAP_DECODING_ERROR. The reader also decides the type
// the control is given, through oid_of, so the refusal is about the value and not about the type.
struct MalformedCase {
    Reader reader;
    const char *name;
    const char *value;  // hex; NULL: the control has no value
};

// Lengths have to be checked against the enclosing element, not just against the whole value. In
// 30 05 02 01 05 04 01 41 the sequence ends after 04 01, so the cookie's byte 41 lies inside the
// value but outside the sequence. With a length of 2^32 - 1, adding it to a position could wrap
// around and pass a careless check. The size 00 80 00 00 00 is 2^31, one more than a ber_int_t can
// hold.
const MalformedCase kMalformed[] = {
    // The page response.
    {Reader::kPage, "no value", nullptr},
    {Reader::kPage, "an empty value", ""},
    {Reader::kPage, "a bare tag", "30"},
    {Reader::kPage, "an empty sequence", "30 00"},
    {Reader::kPage, "no cookie", "30 03 02 01 05"},
    {Reader::kPage, "no size", "30 02 04 00"},
    {Reader::kPage, "cookie before size", "30 05 04 00 02 01 05"},
    {Reader::kPage, "a SET", "31 05 02 01 05 04 00"},
    {Reader::kPage, "size as ENUMERATED", "30 05 0a 01 05 04 00"},
    {Reader::kPage, "an empty size", "30 04 02 00 04 00"},
    {Reader::kPage, "a negative size", "30 05 02 01 ff 04 00"},
    {Reader::kPage, "a size of five octets", "30 09 02 05 00 80 00 00 00 04 00"},
    {Reader::kPage, "a size not in its shortest form", "30 06 02 02 00 05 04 00"},
    {Reader::kPage, "a constructed cookie", "30 07 02 01 05 24 02 04 00"},
    {Reader::kPage, "a third element", "30 07 02 01 05 04 00 05 00"},
    {Reader::kPage, "bytes after the sequence", "30 05 02 01 05 04 00 00"},
    {Reader::kPage, "a sequence longer than the value", "30 06 02 01 05 04 00"},
    {Reader::kPage, "a cookie longer than the sequence", "30 05 02 01 05 04 01 41"},
    {Reader::kPage, "a cookie past the sequence's end", "30 05 02 01 05 04 02 41 42"},
    {Reader::kPage, "an indefinite length", "30 80 02 01 05 04 00 00 00"},
    {Reader::kPage, "a length of five octets", "30 85 00 00 00 00 05 02 01 05 04 00"},
    {Reader::kPage, "a length of 2^32 - 1", "30 84 ff ff ff ff 02 01 05 04 00"},
    {Reader::kPage, "a long length cut short", "30 82 00"},
    {Reader::kPage, "a tag of two octets", "3f 20 05 02 01 05 04 00"},
    // The sort response.
    {Reader::kSort, "no value", nullptr},
    {Reader::kSort, "an empty sequence", "30 00"},
    {Reader::kSort, "the result as INTEGER", "30 03 02 01 00"},
    {Reader::kSort, "a negative result", "30 03 0a 01 80"},
    {Reader::kSort, "a result not in its shortest form", "30 04 0a 02 00 12"},
    {Reader::kSort, "an empty attribute", "30 05 0a 01 12 80 00"},
    {Reader::kSort, "an attribute holding NUL", "30 07 0a 01 12 80 02 73 00"},
    {Reader::kSort, "a constructed attribute", "30 09 0a 01 12 a0 04 04 02 73 6e"},
    {Reader::kSort, "the attribute as [1]", "30 07 0a 01 12 81 02 73 6e"},
    {Reader::kSort, "the attribute as OCTET STRING", "30 07 0a 01 12 04 02 73 6e"},
    {Reader::kSort, "two attributes", "30 0b 0a 01 12 80 02 73 6e 80 02 63 6e"},
    {Reader::kSort, "an attribute cut short", "30 07 0a 01 12 80 05 73 6e"},
    {Reader::kSort, "bytes after the sequence", "30 03 0a 01 00 ff"},
    // The read entry.
    {Reader::kEntry, "no value", nullptr},
    {Reader::kEntry, "an empty value", ""},
    {Reader::kEntry, "a search result instead", "65 07 0a 01 00 04 00 04 00"},
    {Reader::kEntry, "a universal sequence", "30 06 04 00 30 02 30 00"},
    {Reader::kEntry, "no attribute list", "64 02 04 00"},
    {Reader::kEntry, "no DN", "64 02 30 00"},
    {Reader::kEntry, "a constructed DN", "64 06 24 02 04 00 30 00"},
    {Reader::kEntry, "an attribute without values", "64 08 04 00 30 04 30 02 04 00"},
    {Reader::kEntry, "values in a SEQUENCE", "64 0a 04 00 30 06 30 04 04 00 30 00"},
    {Reader::kEntry, "a value that is no OCTET STRING", "64 0c 04 00 30 08 30 06 04 00 31 02 02 00"},
    {Reader::kEntry, "an attribute with a third element", "64 0c 04 00 30 08 30 06 04 00 31 00 05 00"},
    {Reader::kEntry, "an attribute that is no SEQUENCE", "64 06 04 00 30 02 04 00"},
    {Reader::kEntry, "a value cut short", "64 0c 04 00 30 08 30 06 04 00 31 02 04 05"},
    {Reader::kEntry, "bytes after the attribute list", "64 06 04 00 30 00 05 00"},
    {Reader::kEntry, "bytes after the entry", "64 04 04 00 30 00 00"},
    {Reader::kEntry, "an entry longer than the value", "64 05 04 00 30 00"},
    {Reader::kEntry, "a DN past the entry's end", "64 04 04 04 30 00 30 00"},
    {Reader::kEntry, "an indefinite attribute list", "64 06 04 00 30 80 00 00"},
    {Reader::kEntry, "a description holding NUL", "64 0b 04 00 30 07 30 05 04 01 00 31 00"},
};

// Calls the parser for reader and returns its code, checking on the way that a failure leaves no
// stale output. It is also used with a control of the wrong type, no control and no handle, so the
// outputs must be cleared on those paths too.
int parse(LDAP *ld, Reader reader, LDAPControl *ctrl) {
    switch (reader) {
        case Reader::kPage: {
            ber_int_t count = 7;
            // The pointer leads to a local and the length is not 0, so both must be changed by the
            // call. Freeing the cookie below depends on that: after a failure it has to be null.
            struct berval cookie = {3, reinterpret_cast<char *>(&count)};
            int rc = ldap_parse_pageresponse_control(ld, ctrl, &count, &cookie);
            if (rc != LDAP_SUCCESS) {
                // On failure the count is set to 0 as well, so a caller who ignores the code does
                // not read a leftover number.
                EXPECT_EQ(count, 0);
                EXPECT_EQ(cookie.bv_val, nullptr);
                EXPECT_EQ(cookie.bv_len, 0u);
            }
            std::free(cookie.bv_val);
            return rc;
        }
        case Reader::kSort: {
            // Unlike the page count, the result is not checked after a failure; just the attribute
            // must be null then.
            ber_int_t result = 7;
            char *attribute = reinterpret_cast<char *>(&result);
            int rc = ldap_parse_sortresponse_control(ld, ctrl, &result, &attribute);
            if (rc != LDAP_SUCCESS) {
            EXPECT_EQ(attribute, nullptr);
        }
            ldap_memfree(attribute);
            return rc;
        }
        case Reader::kEntry: {
            // Any non-null address serves, as it is not followed. After a failure the message must
            // be null, or ldap_msgfree would be handed the address of a local.
            LDAPMessage *msg = reinterpret_cast<LDAPMessage *>(&reader);
            int rc = ldap_parse_readentry_control(ld, ctrl, &msg);
            if (rc != LDAP_SUCCESS) {
            EXPECT_EQ(msg, nullptr);
        }
            ldap_msgfree(msg);
            return rc;
        }
    }
    // Not reached for the three readers; it gives the function a value on the path after the
    // switch.
    return -1;
}

// The type that goes with each reader. For the entry it is the post-read one; the pre-read type is
// tried with well-formed values in the test above.
const char *oid_of(Reader reader) {
    return reader == Reader::kPage ? LDAP_CONTROL_PAGEDRESULTS
           : reader == Reader::kSort ? LDAP_CONTROL_SORTRESPONSE
                                     : LDAP_CONTROL_POST_READ;
}

TEST(ResponseControls, RefuseMalformedValues) {
    Handle ld = handle();
    for (const MalformedCase &c : kMalformed) {
        SCOPED_TRACE(c.name);
        // Keeps the two kinds of nothing apart: a null text makes a control without a value, an
        // empty text a control whose value has no bytes.
        Bytes value = c.value != nullptr ? hex(c.value) : Bytes();
        Response r(oid_of(c.reader), c.value != nullptr ? &value : nullptr);
        EXPECT_EQ(parse(ld.get(), c.reader, &r.ctrl), LDAP_DECODING_ERROR) << c.value;
        // The code is also left in the handle, where callers who look at ldap_get_errno will find
        // it.
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_DECODING_ERROR);
    }
}

// A control of another type, no control, and no handle.
TEST(ResponseControls, RefuseWhatIsNoSuchControl) {
    Handle ld = handle();
    Bytes page = hex("30 05 02 01 00 04 00");
    for (Reader reader : {Reader::kPage, Reader::kSort, Reader::kEntry}) {
        SCOPED_TRACE(oid_of(reader));
        // The value is a well-formed page response under a foreign type. Even the page reader,
        // which could decode it, must refuse, so the type is decisive and a mismatch is an
        // argument error rather than a decoding error.
        Response other(LDAP_CONTROL_SORTREQUEST, &page);
        EXPECT_EQ(parse(ld.get(), reader, &other.ctrl), LDAP_PARAM_ERROR);
        // A missing control has a code of its own. A caller can therefore pass on the result of
        // ldap_control_find unchecked and still learn that the server sent no such control.
        EXPECT_EQ(parse(ld.get(), reader, nullptr), LDAP_CONTROL_NOT_FOUND);
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_CONTROL_NOT_FOUND);
        // The type is right for each reader but the bytes are those of a page response. The
        // missing handle must be noticed before decoding, otherwise the sort and entry readers
        // would answer LDAP_DECODING_ERROR.
        Response right(oid_of(reader), &page);
        EXPECT_EQ(parse(nullptr, reader, &right.ctrl), LDAP_PARAM_ERROR);
    }
    Bytes sort = hex("30 03 0a 01 00");
    Response r(LDAP_CONTROL_SORTRESPONSE, &sort);
    // Well-formed values are used here and below, so the missing place for the result is the only
    // reason to refuse.
    EXPECT_EQ(ldap_parse_sortresponse_control(ld.get(), &r.ctrl, nullptr, nullptr), LDAP_PARAM_ERROR);
    Bytes entry = hex("64 04 04 00 30 00");
    Response e(LDAP_CONTROL_PRE_READ, &entry);
    EXPECT_EQ(ldap_parse_readentry_control(ld.get(), &e.ctrl, nullptr), LDAP_PARAM_ERROR);
}

// ---- Memory running out ------------------------------------------------------------------

TEST(KnownControlsAllocation, EveryFailureAnsweredAndNothingLeft) {
    Handle ld = handle();
    // The inputs are built once before any failure is injected, so the allocations that fail are
    // those made during the calls. The cases share them, which works because parsing leaves a
    // response unchanged.
    Bytes page = hex("30 08 02 01 05 04 03 01 02 03");
    Bytes sort = hex("30 07 0a 01 12 80 02 73 6e");
    Bytes entry = hex("64 12 04 00 30 0e 30 0c 04 02 73 6e 31 06 04 01 41 04 01 42");
    Response page_response(LDAP_CONTROL_PAGEDRESULTS, &page);
    Response sort_response(LDAP_CONTROL_SORTRESPONSE, &sort);
    Response entry_response(LDAP_CONTROL_PRE_READ, &entry);
    char sn[] = "sn";
    char *attrs[] = {sn, nullptr};
    struct berval cookie = {2, const_cast<char *>("ck")};
    // Each call starts from nothing and releases all it got before returning, since it is repeated
    // with a different allocation failing. What is left over is then a leak of the library.
    struct Case {
        const char *name;
        std::function<int()> call;
        bool encodes;  // the encoder may report memory running out as LDAP_ENCODING_ERROR
    } cases[] = {
        {"page control",
         [&] {
             LDAPControl *c = nullptr;
             int rc = ldap_create_page_control(ld.get(), 10, &cookie, 1, &c);
             // Success and a control must come together. A failure that left a pointer behind
             // would have the next line release something already freed or half built.
             EXPECT_EQ(rc == LDAP_SUCCESS, c != nullptr);
             ldap_control_free(c);
             return rc;
         },
         true},
        {"sort key list and control",
         [&] {
             LDAPSortKey **keys = nullptr;
             int rc = ldap_create_sort_keylist(&keys, "sn -cn:caseIgnoreOrderingMatch");
             // Nothing to release on this path: a failed parse must have dropped the keys it had
             // already built and left the list null.
             if (rc != LDAP_SUCCESS) {
                 EXPECT_EQ(keys, nullptr);
                 return rc;
             }
             LDAPControl *c = nullptr;
             rc = ldap_create_sort_control(ld.get(), keys, 1, &c);
             EXPECT_EQ(rc == LDAP_SUCCESS, c != nullptr);
             ldap_control_free(c);
             // Released after a failed control as well, because the control call does not take
             // over the keys.
             ldap_free_sort_keylist(keys);
             return rc;
         },
         true},
        {"assertion",
         [&] {
             LDAPControl *c = nullptr;
             // The C++ text \\2a is the filter escape \2a, a literal '*', so the first part is an
             // equality and the second a substring match. Together with the and around them they
             // lead the encoder through unescaping and nested elements while memory runs out.
             int rc = ldap_create_assertion_control(ld.get(), "(&(sn=a\\2a)(cn=*b*))", 1, &c);
             EXPECT_EQ(rc == LDAP_SUCCESS, c != nullptr);
             ldap_control_free(c);
             return rc;
         },
         true},
        {"pre-read",
         [&] {
             LDAPControl *c = nullptr;
             int rc = ldap_create_preread_control(ld.get(), attrs, 1, &c);
             ldap_control_free(c);
             return rc;
         },
         true},
        {"ManageDsaIT",
         [&] {
             LDAPControl *c = nullptr;
             int rc = ldap_create_managedsait_control(ld.get(), 1, &c);
             ldap_control_free(c);
             return rc;
         },
         false},
        {"control create",
         [&] {
             LDAPControl *c = nullptr;
             int rc = ldap_control_create("1.2.3", 1, &cookie, 1, &c);
             ldap_control_free(c);
             return rc;
         },
         false},
        {"page response",
         [&] {
             struct berval got = {0, nullptr};
             // The count is not asked for, so the cookie is the only output, and it is freed
             // whether or not it was filled.
             int rc = ldap_parse_pageresponse_control(ld.get(), &page_response.ctrl, nullptr, &got);
             std::free(got.bv_val);
             return rc;
         },
         false},
        {"sort response",
         [&] {
             ber_int_t result = 0;
             char *attribute = nullptr;
             int rc = ldap_parse_sortresponse_control(ld.get(), &sort_response.ctrl, &result, &attribute);
             ldap_memfree(attribute);
             return rc;
         },
         false},
        {"read entry",
         [&] {
             LDAPMessage *msg = nullptr;
             int rc = ldap_parse_readentry_control(ld.get(), &entry_response.ctrl, &msg);
             ldap_msgfree(msg);
             return rc;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Repeats the call with allocations made to fail and returns how many failures were
        // injected.
        unsigned injected = qorldap_test::for_each_allocation_failure(
            [&] {
                int rc = c.call();
                // Kept in a local, so the expectations below all judge the same answer. A round in
                // which no allocation failed must succeed; in one where an allocation failed,
                // success would mean that the failure was overlooked.
                bool failed = qorldap_test::allocation_failed();
                if (!failed) {
                    EXPECT_EQ(rc, LDAP_SUCCESS);
                } else if (c.encodes && rc == LDAP_ENCODING_ERROR) {
                    SUCCEED();
                } else {
                    EXPECT_EQ(rc, LDAP_NO_MEMORY);
                }
            },
            [](unsigned, bool) {});
        // Without this a case whose allocations escape the injection would pass without having
        // tested a single failure.
        EXPECT_GT(injected, 0u);
    }
}

}  // namespace
