// Tests of the BER codec: exact encodings, round trips, elements opened and
// closed across calls, the sticky error of the builder, hostile input to the
// decoder, the copy-by-value property, the element walkers and allocation
// failures in encoding and decoding.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "lber.h"
#include "loopback_server.h"

namespace {

using Bytes = qorldap_test::Bytes;

// Lets BerPtr release a BerElement on any way out of a test, including the early return of a
// failed ASSERT. The second argument 1 frees the buffer along with the element; with 0 the buffer
// stays with the caller, as InitTakeAndBervals shows.
struct BerDeleter {
    void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// Frees the berval and its bytes together, so it suits a berval the library allocated, such as one
// from ber_bvdup, and not one declared on the stack or held inside an array.
struct BervalDeleter {
    void operator()(struct berval *bv) const { ber_bvfree(bv); }
};
using BervalPtr = std::unique_ptr<struct berval, BervalDeleter>;

// Bytes from hex text and back, shared with the other tests.
using qorldap_test::hex;

// Tests compare this text instead of the raw vectors, so that a mismatch prints as readable hex.
std::string show(const Bytes &bytes) { return qorldap_test::to_hex(bytes); }

// The bytes built in ber, or an empty vector with ok false when flattening fails.
Bytes flatten(BerElement *ber, bool *ok = nullptr) {
    // Stays NULL unless ber_flatten succeeds. An empty result alone is ambiguous, since "N alone"
    // correctly builds no bytes, so a caller that expects failure has to look at ok.
    struct berval *bv = nullptr;
    int rc = ber_flatten(ber, &bv);
    if (ok != nullptr) *ok = rc == 0;
    if (rc != 0) return {};
    // The bytes are copied out before the berval is freed, so the result outlives both the berval
    // and the element.
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
}

// Opens an element for decoding bytes. Callers pass temporaries, as in reader(hex("...")), which
// are gone by the next statement, so this relies on ber_init taking its own copy. The result is
// null when ber_init fails, which the allocation failure test provokes.
BerPtr reader(const Bytes &bytes) {
    struct berval bv = {static_cast<ber_len_t>(bytes.size()),
                        const_cast<char *>(reinterpret_cast<const char *>(bytes.data()))};
    return BerPtr(ber_init(&bv));
}

// True while the read position lies within the buffer. ber_end itself counts as inside, because
// that is where the position rests once everything has been read.
bool inside(const BerElement *ber) {
    return ber->ber_ptr >= ber->ber_buf && ber->ber_ptr <= ber->ber_end;
}

// ---- Encoding: exact bytes ----

struct EncodeCase {
    // Printed with a failed expectation, since one test runs the whole table.
    const char *name;
    // Makes the ber_printf calls of the case on a fresh element and returns 0 on success. The
    // cases use lambdas without captures, which convert to this plain function pointer.
    int (*build)(BerElement *);
    // The encoding as hex text; "" means that the calls succeed and write nothing.
    const char *expected;
};

// Ended by a NULL pointer, as the v format needs to find the end. The empty string before it is a
// real value and is written as 04 00.
const char *const kStrings[] = {"ab", "", nullptr};
// The length 2 takes in the NUL, so the contents are 78 00. An encoder that used strlen would
// write one octet and fail the cases that use this value.
const struct berval kBv1 = {2, const_cast<char *>("x\0")};
const struct berval kBv2 = {0, const_cast<char *>("")};
// V takes an array of pointers ended by NULL, unlike W, which takes an array of structures ended
// by a NULL bv_val.
const struct berval *const kBervals[] = {&kBv1, &kBv2, nullptr};

// The integers sit on the edges of the shortest two's complement form. 128 needs 02 02 00 80,
// because a lone 80 would read as -128, and -129 needs ff 7f, because 7f alone would read as 127.
const EncodeCase kEncodeCases[] = {
    {"int 0", [](BerElement *b) { return ber_printf(b, "i", 0); }, "02 01 00"},
    {"int 127", [](BerElement *b) { return ber_printf(b, "i", 127); }, "02 01 7f"},
    {"int 128", [](BerElement *b) { return ber_printf(b, "i", 128); }, "02 02 00 80"},
    {"int 256", [](BerElement *b) { return ber_printf(b, "i", 256); }, "02 02 01 00"},
    {"int -1", [](BerElement *b) { return ber_printf(b, "i", -1); }, "02 01 ff"},
    {"int -128", [](BerElement *b) { return ber_printf(b, "i", -128); }, "02 01 80"},
    {"int -129", [](BerElement *b) { return ber_printf(b, "i", -129); }, "02 02 ff 7f"},
    {"int INT_MAX", [](BerElement *b) { return ber_printf(b, "i", INT_MAX); }, "02 04 7f ff ff ff"},
    {"int INT_MIN", [](BerElement *b) { return ber_printf(b, "i", INT_MIN); }, "02 04 80 00 00 00"},
    {"enumerated", [](BerElement *b) { return ber_printf(b, "e", 2); }, "0a 01 02"},
    {"boolean true", [](BerElement *b) { return ber_printf(b, "b", 7); }, "01 01 ff"},
    {"boolean false", [](BerElement *b) { return ber_printf(b, "b", 0); }, "01 01 00"},
    {"null", [](BerElement *b) { return ber_printf(b, "n"); }, "05 00"},
    {"string", [](BerElement *b) { return ber_printf(b, "s", "abc"); }, "04 03 61 62 63"},
    {"empty string", [](BerElement *b) { return ber_printf(b, "s", ""); }, "04 00"},
    {"bytes with NUL", [](BerElement *b) { return ber_printf(b, "o", "a\0b", 3u); }, "04 03 61 00 62"},
    {"berval", [](BerElement *b) { return ber_printf(b, "O", &kBv1); }, "04 02 78 00"},
    {"string array", [](BerElement *b) { return ber_printf(b, "{v}", kStrings); }, "30 06 04 02 61 62 04 00"},
    {"berval array", [](BerElement *b) { return ber_printf(b, "[V]", kBervals); }, "31 06 04 02 78 00 04 00"},
    {"empty sequence", [](BerElement *b) { return ber_printf(b, "{}"); }, "30 00"},
    // The bytes of the cases below are those Debian's liblber writes for the same calls.
    {"N writes nothing", [](BerElement *b) { return ber_printf(b, "{iN}", 5); }, "30 03 02 01 05"},
    {"N alone", [](BerElement *b) { return ber_printf(b, "N"); }, ""},
    {"paged results value closed by N}",
     [](BerElement *b) {
         static const struct berval empty = {0, const_cast<char *>("")};
         // The sequence stays open between the calls and N adds nothing before the closing brace.
         // The contents are 02 01 0a (3 octets) and 04 00 (2), hence the length 05.
         int rc = ber_printf(b, "{iO", 10, &empty);
         // Joining the results with | keeps a failure of either call: 0 | -1 is -1, so the test's
         // comparison with 0 fails whichever call went wrong.
         return rc | ber_printf(b, "N}");
     },
     "30 05 02 01 0a 04 00"},
    {"bit string of 9 bits", [](BerElement *b) { return ber_printf(b, "B", "\xa5\x80", ber_len_t{9}); },
     "03 03 07 a5 80"},
    {"bit string of 8 bits", [](BerElement *b) { return ber_printf(b, "B", "\xa5", ber_len_t{8}); }, "03 02 00 a5"},
    {"empty bit string", [](BerElement *b) { return ber_printf(b, "B", "", ber_len_t{0}); }, "03 01 00"},
    {"tagged bit string", [](BerElement *b) { return ber_printf(b, "tB", 0x83u, "\x80", ber_len_t{1}); },
     "83 02 07 80"},
    {"berval array ended by a NULL bv_val",
     [](BerElement *b) {
         // The NULL bv_val of the last entry ends the list, whatever its length says. The two
         // values take 3 and 4 octets, which gives the sequence length 07.
         static const struct berval values[] = {{1, const_cast<char *>("a")}, {2, const_cast<char *>("bc")},
                                                {0, nullptr}};
         return ber_printf(b, "{W}", values);
     },
     "30 07 04 01 61 04 02 62 63"},
    {"tagged string", [](BerElement *b) { return ber_printf(b, "ts", 0x80u, "x"); }, "80 01 78"},
    {"tagged integer", [](BerElement *b) { return ber_printf(b, "ti", 0x81u, 5); }, "81 01 05"},
    {"tagged null", [](BerElement *b) { return ber_printf(b, "{itn}", 3, 0x42u); }, "30 05 02 01 03 42 00"},
    {"multi-octet tag", [](BerElement *b) { return ber_printf(b, "t{}", 0xbf8100u); }, "bf 81 00 00"},
    {"two-octet tag", [](BerElement *b) { return ber_printf(b, "ts", 0x9f21u, ""); }, "9f 21 00"},
    {"tag in an earlier call",
     [](BerElement *b) {
         // The tag waits in the element until the next value is written, even across calls. It
         // then replaces the string's own 04, giving 80 01 79.
         int rc = ber_printf(b, "t", 0x80u);
         return rc | ber_printf(b, "s", "y");
     },
     "80 01 79"},
    // The calls of the controls encoder and of an extended request.
    {"non-critical control without value",
     [](BerElement *b) {
         // The outer a0 element spans four calls. The control holds 04 05 with five characters (7
         // octets) and 01 01 00 (3), so its length is 0a, and with its two header octets the outer
         // length is 0c.
         int rc = ber_printf(b, "t{", 0xa0u);
         rc |= ber_printf(b, "{sb", "1.2.3", 0);
         rc |= ber_printf(b, "}");
         return rc | ber_printf(b, "}");
     },
     "a0 0c 30 0a 04 05 31 2e 32 2e 33 01 01 00"},
    {"critical control with empty value",
     [](BerElement *b) {
         int rc = ber_printf(b, "t{", 0xa0u);
         rc |= ber_printf(b, "{sb", "1", 1);
         // A value of length 0 still writes 04 00, which keeps an empty value distinct from the
         // absent value of the case above. The inner length is 3 + 3 + 2 = 08.
         rc |= ber_printf_w(b, "o", "", 0u);
         rc |= ber_printf(b, "}");
         return rc | ber_printf(b, "}");
     },
     "a0 0a 30 08 04 01 31 01 01 ff 04 00"},
    {"extended request",
     [](BerElement *b) {
         // Both elements are left open here. The brace in "to}" closes the 77 element with 5 + 3 =
         // 08 octets, and the last call closes the sequence with 3 + 2 + 8 = 0d.
         int rc = ber_printf(b, "{it{ts", 7, 0x77u, 0x80u, "1.9");
         rc |= ber_printf_w(b, "to}", 0x81u, "v", 1u);
         return rc | ber_printf(b, "}");
     },
     "30 0d 02 01 07 77 08 80 03 31 2e 39 81 01 76"},
};

// Runs each table entry on an element of its own, so a failed case cannot spoil the next one. The
// return value, the flattening and the bytes are checked separately, which tells a refused call
// from a wrong encoding.
TEST(BerEncode, ExactBytes) {
    for (const EncodeCase &c : kEncodeCases) {
        BerPtr ber(ber_alloc_t(0));
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(c.build(ber.get()), 0) << c.name;
        bool ok = false;
        Bytes got = flatten(ber.get(), &ok);
        EXPECT_TRUE(ok) << c.name;
        // The expected text goes through hex and show as well, so both sides have the same
        // spelling and spacing.
        EXPECT_EQ(show(got), show(hex(c.expected))) << c.name;
    }
}

// Octets of tag and length of an OCTET STRING of len bytes.
size_t string_header_size(size_t len) {
    // One tag octet plus the length octets: one below 0x80, otherwise a count octet and one to
    // three octets of length. A length of 300 is written 82 01 2c, so the header is 4. The last
    // branch holds up to 0xffffff.
    return len < 0x80 ? 2 : len < 0x100 ? 3 : len < 0x10000 ? 4 : 5;
}

// Short and long length forms, of a primitive element and of a constructed
// one (whose length is written after its contents, which then move up).
TEST(BerEncode, LengthForms) {
    struct {
        // Octets of contents, chosen on both sides of the points where the length field grows: 127
        // and 128, 255 and 256, 65535 and 65536.
        size_t size;
        // The length octets expected right after the tag, the same for the string and for the set.
        const char *length;
    } const cases[] = {
        {0, "00"},          {127, "7f"},          {128, "81 80"},         {255, "81 ff"},
        {256, "82 01 00"}, {65535, "82 ff ff"}, {65536, "83 01 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string value(c.size, ' ');
        // A repeating alphabet instead of one repeated letter, so that contents moved by a wrong
        // distance do not compare equal.
        for (size_t i = 0; i < c.size; i++) value[i] = static_cast<char>('a' + i % 26);
        for (const char *kind : {"04", "31"}) {
            // The set holds one string whose header and bytes make c.size octets.
            bool set = kind[1] == '1';
            // Finds the longest string whose header and bytes fit in c.size. For 128 it stops at
            // 126, since 126 + 2 = 128. The sizes listed can be met exactly, but 130 could not:
            // 127 gives 129 and 128 gives 131. Check this before adding a size.
            size_t inner = c.size;
            while (set && inner > 0 && inner + string_header_size(inner) > c.size) inner--;
            BerPtr ber(ber_alloc_t(0));
            // An empty set needs a format of its own, because even an empty string would put the
            // two octets 04 00 into it.
            int rc = !set ? ber_printf(ber.get(), "o", value.data(), static_cast<ber_len_t>(inner))
                     : c.size == 0 ? ber_printf(ber.get(), "[]")
                                   : ber_printf(ber.get(), "[o]", value.data(), static_cast<ber_len_t>(inner));
            ASSERT_EQ(rc, 0) << kind;
            Bytes got = flatten(ber.get());
            Bytes header = hex(kind);
            Bytes length = hex(c.length);
            header.insert(header.end(), length.begin(), length.end());
            // This has to be an ASSERT: the next line takes header.size() octets from got, which
            // would run past the end of a shorter result.
            ASSERT_EQ(got.size(), header.size() + c.size) << kind;
            EXPECT_EQ(show(Bytes(got.begin(), got.begin() + header.size())), show(header)) << kind;
            // An empty set has no string to read back, so the decoding half starts at size 1.
            if (c.size == 0) continue;

            BerPtr in = reader(got);
            struct berval bv = {0, nullptr};
            // The o format stores bytes allocated for the caller, hence the free below. The reader
            // does not own them.
            ASSERT_NE(ber_scanf(in.get(), set ? "[o]" : "o", &bv), LBER_ERROR) << kind;
            EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), value.substr(0, inner)) << kind;
            // The decoder puts a NUL after the contents without counting it in bv_len, so the
            // value can also be used as a C string.
            EXPECT_EQ(bv.bv_val[bv.bv_len], '\0') << kind;
            std::free(bv.bv_val);
        }
    }
}

// Long forms of a constructed element's length: its contents are moved up
// when the length needs more than one octet.
TEST(BerEncode, ConstructedLongLengths) {
    // 126 is the subtle size: the string itself still has a short length, but with its two header
    // octets the inner sequence holds 128 and needs 81 80. The larger sizes need longer length
    // fields for the string and the sequences around it.
    for (size_t size : {126u, 200u, 300u, 70000u}) {
        SCOPED_TRACE(size);
        std::string value(size, 'q');
        // Marks the final octet, so a move that loses or repeats the end of the contents shows up
        // among the equal letters.
        value.back() = 'z';
        BerPtr ber(ber_alloc_t(0));
        // The integer is written after the inner sequence is closed, so it lands correctly only if
        // the write position moved along with the contents.
        ASSERT_EQ(ber_printf(ber.get(), "{{o}i}", value.data(), static_cast<ber_len_t>(size), 9), 0);
        Bytes got = flatten(ber.get());
        BerPtr in = reader(got);
        struct berval bv = {0, nullptr};
        ber_int_t n = 0;
        ASSERT_NE(ber_scanf(in.get(), "{{o}i}", &bv, &n), LBER_ERROR);
        EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), value);
        EXPECT_EQ(n, 9);
        // Reaching the end exactly shows that the lengths of both sequences match what was
        // written, with no octets left over.
        EXPECT_EQ(in->ber_ptr, in->ber_end);
        std::free(bv.bv_val);
    }
}

// Elements opened in one call may be closed in a later one, and a call may close just the
// innermost, as "s]" does with the set.
TEST(BerEncode, NestingAcrossCalls) {
    BerPtr ber(ber_alloc_t(0));
    ASSERT_EQ(ber_printf(ber.get(), "{i", 1), 0);
    ASSERT_EQ(ber_printf(ber.get(), "t{s", 0x63u, "dn"), 0);
    ASSERT_EQ(ber_printf(ber.get(), "["), 0);
    ASSERT_EQ(ber_printf(ber.get(), "s]", "a"), 0);
    // Starts as true, so the false expected below must come from flatten itself.
    bool ok = true;
    flatten(ber.get(), &ok);
    // Flattening too early is refused but does not mark the element failed: the two closing calls
    // that follow must still succeed on the same element.
    EXPECT_FALSE(ok) << "flattened with two elements open";
    ASSERT_EQ(ber_printf(ber.get(), "}"), 0);
    ASSERT_EQ(ber_printf(ber.get(), "}"), 0);
    // From the inside out: the set holds 04 01 61, so 03; the 63 element holds 4 octets of name
    // and 5 of set, so 09; the sequence holds 3 octets of integer and 11 of that element, so 0e.
    EXPECT_EQ(show(flatten(ber.get())), show(hex("30 0e 02 01 01 63 09 04 02 64 6e 31 03 04 01 61")));
}

// Exactly LBER_MAX_DEPTH elements may be open at once. The decoder's matching limit is checked in
// HostileInputIsRefused.
TEST(BerEncode, DepthLimit) {
    BerPtr ber(ber_alloc_t(0));
    for (int i = 0; i < LBER_MAX_DEPTH; i++) ASSERT_EQ(ber_printf(ber.get(), "{"), 0) << i;
    EXPECT_EQ(ber_printf(ber.get(), "{"), -1);
}

// Each failing call marks the element failed: later calls and ber_flatten fail.
TEST(BerEncode, StickyError) {
    struct {
        const char *name;
        // Makes one bad call and returns its result, which must be -1. Some formats begin validly,
        // such as "[}" and "iq", so the failure comes after something was already processed.
        int (*fail)(BerElement *);
    } const cases[] = {
        {"close without open", [](BerElement *b) { return ber_printf(b, "}"); }},
        {"close set as sequence", [](BerElement *b) { return ber_printf(b, "[}"); }},
        {"unknown format character", [](BerElement *b) { return ber_printf(b, "iq", 1); }},
        {"NULL format", [](BerElement *b) { return ber_printf(b, nullptr); }},
        {"NULL string", [](BerElement *b) { return ber_printf(b, "s", static_cast<char *>(nullptr)); }},
        {"NULL bytes", [](BerElement *b) { return ber_printf_w(b, "o", static_cast<char *>(nullptr), 0u); }},
        {"NULL berval", [](BerElement *b) { return ber_printf(b, "O", static_cast<struct berval *>(nullptr)); }},
        {"NULL array", [](BerElement *b) { return ber_printf(b, "v", static_cast<char **>(nullptr)); }},
        {"NULL berval array", [](BerElement *b) { return ber_printf(b, "W", static_cast<berval *>(nullptr)); }},
        {"bits without bytes", [](BerElement *b) { return ber_printf(b, "B", static_cast<char *>(nullptr), ber_len_t{3}); }},
        {"tag then close", [](BerElement *b) { return ber_printf(b, "{t}", 0x80u); }},
        {"tag not canonical", [](BerElement *b) { return ber_printf(b, "ts", 0x1fu, "x"); }},
        {"tag of two octets below 31", [](BerElement *b) { return ber_printf(b, "ts", 0x9f05u, "x"); }},
        {"tag LBER_DEFAULT", [](BerElement *b) { return ber_printf(b, "tn", LBER_DEFAULT); }},
    };
    for (const auto &c : cases) {
        BerPtr ber(ber_alloc_t(0));
        EXPECT_EQ(c.fail(ber.get()), -1) << c.name;
        // A call that would succeed on a fresh element; here it must fail because of the earlier
        // error alone. This is what lets callers join several results and check once at the end.
        EXPECT_EQ(ber_printf(ber.get(), "i", 1), -1) << c.name;
        bool ok = true;
        flatten(ber.get(), &ok);
        EXPECT_FALSE(ok) << c.name;
    }
    // Without an element there is nothing to mark failed, so the call itself has to report the
    // error.
    EXPECT_EQ(ber_printf(nullptr, "i", 1), -1);
}

// ---- Decoding ----

TEST(BerDecode, RoundTripOfEachFormat) {
    // Writes one message with several calls and reads it back with a single format. The strings
    // written by one v are read by two a letters, which works because v adds no wrapper of its
    // own; the brackets supply the set.
    const char *strings[] = {"one", "two", nullptr};
    BerPtr out(ber_alloc_t(0));
    ASSERT_EQ(ber_printf(out.get(), "{ieb", -300, 10, 1), 0);
    ASSERT_EQ(ber_printf(out.get(), "nsoO", "text", "a\0b", 3u, &kBv1), 0);
    ASSERT_EQ(ber_printf(out.get(), "t{[v]}}", 0xa3u, strings), 0);
    Bytes bytes = flatten(out.get());

    BerPtr in = reader(bytes);
    ber_int_t i = 0, e = 0;
    int b = 0;
    char *s = nullptr;
    struct berval o = {0, nullptr};
    struct berval *big_o = nullptr;
    ber_tag_t tag = 0;
    char *v1 = nullptr, *v2 = nullptr;
    // The t letter stores the tag of the element ahead without consuming it, so the brace after it
    // can still enter that element. The pointers must match the letters in order and type, because
    // the compiler cannot check them through the variable arguments.
    ASSERT_NE(ber_scanf(in.get(), "{iebnaoOt{[aa]}}", &i, &e, &b, &s, &o, &big_o, &tag, &v1, &v2), LBER_ERROR);
    EXPECT_EQ(i, -300);
    EXPECT_EQ(e, 10);
    EXPECT_EQ(b, 1);
    EXPECT_STREQ(s, "text");
    // The length is given explicitly on both sides; a comparison as C strings would stop at the
    // NUL and miss the b.
    EXPECT_EQ(std::string(o.bv_val, o.bv_len), std::string("a\0b", 3));
    ASSERT_NE(big_o, nullptr);
    EXPECT_EQ(std::string(big_o->bv_val, big_o->bv_len), std::string("x\0", 2));
    EXPECT_EQ(tag, 0xa3u);
    EXPECT_STREQ(v1, "one");
    EXPECT_STREQ(v2, "two");
    EXPECT_EQ(in->ber_ptr, in->ber_end);
    // The a and o letters hand over malloced bytes, while O hands over a whole berval, which is
    // why big_o goes to ber_bvfree instead.
    for (char *p : {s, o.bv_val, v1, v2}) std::free(p);
    ber_bvfree(big_o);
}

TEST(BerDecode, Integers) {
    struct {
        // Includes forms that ber_printf does not write by itself: the tag 82 in place of 02,
        // since i accepts another tag, and 00 00 01 for 1, which has superfluous leading zeros.
        const char *bytes;
        ber_int_t value;
    } const cases[] = {
        {"02 01 00", 0},
        {"02 01 7f", 127},
        {"02 02 00 80", 128},
        {"02 01 ff", -1},
        {"02 01 80", -128},
        {"02 02 ff 7f", -129},
        {"0a 01 05", 5},
        {"82 02 01 00", 256},  // any tag
        {"02 04 7f ff ff ff", INT_MAX},
        {"02 04 80 00 00 00", INT_MIN},
        {"02 04 ff ff ff ff", -1},
        {"02 03 00 00 01", 1},  // not minimal, still read
    };
    // The target is a ber_int_t, as the manual page has it: nothing is
    // written past its four bytes.
    for (const auto &c : cases) {
        BerPtr in = reader(hex(c.bytes));
        struct {
            // 42 is none of the expected values, so a call that reports success without storing a
            // number is caught.
            ber_int_t value = 42;
            // Directly behind the target, so a decoder that stored a wider integer would overwrite
            // this pattern.
            ber_int_t after = 0x5a5a5a5a;
        } target;
        EXPECT_NE(ber_scanf(in.get(), "i", &target.value), LBER_ERROR) << c.bytes;
        EXPECT_EQ(target.value, c.value) << c.bytes;
        EXPECT_EQ(target.after, 0x5a5a5a5a) << c.bytes;
    }
}

// Every malformed input is refused with LBER_ERROR; the position stays in
// the buffer and the sanitizer build checks that nothing is read outside it
// or leaked.
TEST(BerDecode, HostileInputIsRefused) {
    // LBER_MAX_DEPTH + 1 nested SEQUENCEs, the innermost empty.
    Bytes deep;
    // Each header takes two octets, so level i holds 2 * (LBER_MAX_DEPTH - i) octets: all headers
    // inside it. The innermost gets 0. A single short-form length octet suffices while
    // LBER_MAX_DEPTH is at most 63, where the outermost length is 126.
    for (int i = 0; i <= LBER_MAX_DEPTH; i++) {
        deep.push_back(0x30);
        deep.push_back(static_cast<unsigned char>(2 * (LBER_MAX_DEPTH - i)));
    }
    // Kept in a named variable because the case table stores its c_str(), which must stay valid
    // until the loop is done.
    const std::string too_deep(LBER_MAX_DEPTH + 1, '{');
    // Says which variable the format needs. ber_scanf takes its targets as variable arguments, so
    // a pointer of the wrong type would be undefined behaviour and not a compile error; kNone
    // passes no target.
    enum Target { kNone, kInteger, kInt, kString, kBerval, kTag };
    struct Case {
        const char *name;
        Bytes bytes;
        const char *format;
        Target target;
    };
    const Case cases[] = {
        {"empty buffer", hex(""), "x", kNone},
        {"empty buffer, enter", hex(""), "{", kNone},
        {"tag without length", hex("04"), "x", kNone},
        {"long length truncated", hex("04 82 01"), "o", kBerval},
        {"multi-octet tag truncated", hex("9f 81"), "x", kNone},
        {"contents past the buffer", hex("04 05 61 61"), "a", kString},
        {"element past its sequence", hex("30 03 04 05 61 61 61 61 61"), "{a", kString},
        {"sequence past the buffer", hex("30 09 04 01 61"), "{a", kString},
        {"huge length", hex("04 84 ff ff ff ff 61"), "o", kBerval},
        {"five length octets", hex("04 85 00 00 00 00 01 61"), "o", kBerval},
        {"reserved length octet", hex("04 ff 61"), "x", kNone},
        {"indefinite length", hex("30 80 04 01 61 00 00"), "{a", kString},
        {"indefinite length skipped", hex("30 80 00 00"), "x", kNone},
        {"tag overflow", hex("9f ff ff ff 01 00"), "x", kNone},
        {"tag with leading zero bits", hex("9f 80 21 00"), "x", kNone},
        {"short tag in long form", hex("9f 05 00"), "x", kNone},
        {"integer without contents", hex("02 00"), "i", kInteger},
        {"integer too long for a ber_int_t", hex("02 05 01 00 00 00 00"), "i", kInteger},
        {"2^31, one octet too many", hex("02 05 00 80 00 00 00"), "i", kInteger},
        {"enumerated too long", hex("0a 05 ff 7f ff ff ff"), "e", kInteger},
        {"boolean of two octets", hex("01 02 ff ff"), "b", kInt},
        {"boolean empty", hex("01 00"), "b", kInt},
        {"null with contents", hex("05 01 00"), "n", kNone},
        {"leave without enter", hex("30 00"), "}", kNone},
        {"unknown format character", hex("30 00"), "q", kNone},
        {"nesting deeper than the limit", deep, too_deep.c_str(), kNone},
        {"tag of nothing", hex(""), "t", kTag},
    };
    for (const Case &c : cases) {
        BerPtr in = reader(c.bytes);
        // Even the empty buffer must give an element, so that the refusal tested is that of
        // ber_scanf and not of ber_init.
        ASSERT_NE(in, nullptr) << c.name;
        ber_int_t i = 0;
        int b = 0;
        char *a = nullptr;
        struct berval o = {0, nullptr};
        ber_tag_t t = 0;
        // Picks the call whose argument has the type the format expects. Cases such as "{a" enter
        // a sequence first and still take a single target.
        ber_tag_t rc = c.target == kInteger     ? ber_scanf(in.get(), c.format, &i)
                       : c.target == kInt    ? ber_scanf(in.get(), c.format, &b)
                       : c.target == kString ? ber_scanf(in.get(), c.format, &a)
                       : c.target == kBerval ? ber_scanf(in.get(), c.format, &o)
                       : c.target == kTag    ? ber_scanf(in.get(), c.format, &t)
                                             : ber_scanf(in.get(), c.format);
        EXPECT_EQ(rc, LBER_ERROR) << c.name;
        // On refusal the integer keeps its initial value and the pointers stay NULL, so the caller
        // has nothing to free and the loop releases nothing here.
        EXPECT_EQ(i, 0) << c.name;
        EXPECT_EQ(a, nullptr) << c.name;
        EXPECT_EQ(o.bv_val, nullptr) << c.name;
        EXPECT_TRUE(inside(in.get())) << c.name;
    }
    // The limit itself is fine.
    BerPtr in = reader(Bytes(deep.begin() + 2, deep.end()));
    // Dropping the first two octets of deep removes its outermost header and leaves exactly
    // LBER_MAX_DEPTH levels. This shows that the too deep case above fails by one level and not
    // for some other reason.
    const std::string at_limit = std::string(LBER_MAX_DEPTH, '{') + std::string(LBER_MAX_DEPTH, '}');
    EXPECT_NE(ber_scanf(in.get(), at_limit.c_str()), LBER_ERROR);
}

// What ber_scanf with one of the letters A s m B v V W M l T (a list letter
// also as "{v}") read from bytes, as text: "tag=0x.. " and the values, or
// "error". Everything handed out is released here.
std::string scan_text(const Bytes &bytes, const char *format) {
    BerPtr in = reader(bytes);
    if (in == nullptr) return "no reader";
    // Looks behind an opening brace or bracket, so "{v}" and "[W]" are handled like the bare
    // letter. The full format still goes to ber_scanf.
    char letter = format[0] == '{' || format[0] == '[' ? format[1] : format[0];
    std::string out;
    // Bytes outside printable ASCII as \xNN.
    auto quoted = [](const char *p, size_t n) {
        // The brackets keep an empty value, shown as [], apart from a missing one, shown as NULL.
        // A space or a NUL at the edge of a value stays visible too.
        std::string text = "[";
        for (size_t i = 0; i < n; i++) {
            // Where char is signed, an octet such as 0xff would be negative and print as ffffffff;
            // the cast keeps it at two digits.
            auto octet = static_cast<unsigned char>(p[i]);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", octet);
            text += octet >= 0x20 && octet < 0x7f ? std::string(1, p[i]) : std::string(escaped);
        }
        return text + "]";
    };
    ber_tag_t rc = LBER_ERROR;
    switch (letter) {
        case 'A': {
            // A stores NULL for empty contents, where the other string letters give an empty
            // value, so NULL and success can come together.
            char *a = nullptr;
            rc = ber_scanf(in.get(), format, &a);
            out = a != nullptr ? quoted(a, std::strlen(a)) : "NULL";
            std::free(a);
            break;
        }
        case 's': {
            // One octet more than the decoder is told about. The room of 4 includes the NUL: "abc"
            // fits and gives 61 62 63 00 with the X (58) behind it untouched, while "abcd" is
            // refused.
            char buf[5];
            std::memset(buf, 'X', sizeof buf);
            // Room in the buffer on the way in, length of the contents without the NUL on the way
            // out.
            ber_len_t len = 4;
            rc = ber_scanf(in.get(), format, buf, &len);
            out = "len=" + std::to_string(len) + " " + show(Bytes(buf, buf + sizeof buf));
            break;
        }
        case 'm': {
            struct berval bv = {0, nullptr};
            rc = ber_scanf(in.get(), format, &bv);
            // m points into the reader's buffer instead of allocating. The value must therefore
            // not be freed and is valid only while the reader lives, so it is turned into text
            // right here.
            bool in_place = bv.bv_val == nullptr || (bv.bv_val >= in->ber_buf && bv.bv_val <= in->ber_end);
            out = (bv.bv_val != nullptr ? quoted(bv.bv_val, bv.bv_len) : "NULL") + (in_place ? "" : " copied");
            break;
        }
        case 'B': {
            char *bits = nullptr;
            // A value that no case expects, so a count left unset would show in the text. On
            // success it is the number of bits and not of octets.
            ber_len_t count = 77;
            rc = ber_scanf(in.get(), format, &bits, &count);
            out = "bits=" + std::to_string(count);
            // Rounds the bits up to whole octets: 13 bits give (13 + 7) / 8 = 2 and 0 bits give 0.
            // The 13 come from contents 03 ab c8, two octets less 3 unused bits.
            if (bits != nullptr) out += " " + show(Bytes(bits, bits + (count + 7) / 8));
            std::free(bits);
            break;
        }
        case 'v': {
            char **v = nullptr;
            rc = ber_scanf(in.get(), format, &v);
            out = v == nullptr ? "NULL" : "";
            // The list ends with a NULL pointer. Each string and the array are separate
            // allocations, and a NULL list, as from 30 00, skips the loop.
            for (char **p = v; p != nullptr && *p != nullptr; p++) {
                out += quoted(*p, std::strlen(*p));
                std::free(*p);
            }
            std::free(v);
            break;
        }
        case 'V': {
            struct berval **v = nullptr;
            rc = ber_scanf(in.get(), format, &v);
            out = v == nullptr ? "NULL" : "";
            for (struct berval **p = v; p != nullptr && *p != nullptr; p++) out += quoted((*p)->bv_val, (*p)->bv_len);
            // Frees the bervals, their bytes and the array in one call, where v above needs a
            // loop.
            ber_bvecfree(v);
            break;
        }
        case 'W': {
            struct berval *v = nullptr;
            rc = ber_scanf(in.get(), format, &v);
            out = v == nullptr ? "NULL" : "";
            // The bervals lie in one array ended by a NULL bv_val. An empty value inside the list
            // must therefore have a non-NULL bv_val, as "W in brackets" shows with [a][].
            for (struct berval *p = v; p != nullptr && p->bv_val != nullptr; p++) {
                out += quoted(p->bv_val, p->bv_len);
                std::free(p->bv_val);
            }
            std::free(v);
            break;
        }
        case 'M': {
            // M fills a caller's own record type with one berval in each. The fields around bv
            // make its offset nonzero and the record larger than a berval, so a decoder that
            // ignored either number would go wrong.
            struct Record {
                int before;
                struct berval bv;
                int after;
            };
            Record *v = nullptr;
            // Goes in as the size of one record and comes back as the number of records: two
            // strings give n=2, and an empty list gives n=0.
            ber_len_t size = sizeof(Record);
            // The cast matters because offsetof yields a size_t, and a variable argument must have
            // the exact type the callee reads.
            rc = ber_scanf(in.get(), format, &v, &size, static_cast<ber_len_t>(offsetof(Record, bv)));
            out = "n=" + std::to_string(size) + " " + (v == nullptr ? "NULL" : "");
            for (Record *p = v; p != nullptr && p->bv.bv_val != nullptr; p++) {
                out += quoted(p->bv.bv_val, p->bv.bv_len);
                // The contents are expected to point into the reader's buffer, as with m, so only
                // the array is freed below.
                if (p->bv.bv_val < in->ber_buf || p->bv.bv_val > in->ber_end) out += " copied";
            }
            std::free(v);
            break;
        }
        case 'l': {
            // Again a start value that no case expects; l must replace it with the length of the
            // element ahead.
            ber_len_t len = 77;
            rc = ber_scanf(in.get(), format, &len);
            out = "len=" + std::to_string(len);
            break;
        }
        case 'T': {
            ber_tag_t tag = 0;
            ber_int_t next = -1;
            // T moves past the tag and length but not the contents, so i continues inside the
            // element. From 02 01 05 02 01 06 it takes 05 as a tag, 02 as a length and 01 06 as
            // the number, which is 262.
            rc = ber_scanf(in.get(), "Ti", &tag, &next);
            char text[64];
            std::snprintf(text, sizeof text, "T=0x%x i=%d", tag, next);
            out = text;
            break;
        }
        default:
            return "bad case";
    }
    // Checked after the switch, so whatever a failing call had already stored has been released by
    // its case.
    if (rc == LBER_ERROR) return "error";
    char tag[32];
    // rc is the tag ber_scanf returned: for a list that of its last element, as 0x30 in "v
    // constructed inner", and 0 for an empty list.
    std::snprintf(tag, sizeof tag, "tag=0x%x ", rc);
    // The position stays in the buffer and l does not consume.
    if (!inside(in.get())) return "outside";
    return tag + out;
}

// Each letter against the bytes and results of Debian's liblber, but where
// noted: ours refuses an element whose contents run past the sequence it
// is in, and reads an empty BIT STRING (03 01 00), which ber_printf writes.
TEST(BerDecode, MoreLetters) {
    struct Case {
        const char *name;
        const char *bytes;
        const char *format;
        // What scan_text should return, so one string covers the returned tag, the values, NULL
        // against empty, and whether the bytes were left in place.
        const char *expected;
    } cases[] = {
        {"A empty is NULL", "04 00", "A", "tag=0x4 NULL"},
        {"A string", "04 03 61 62 63", "A", "tag=0x4 [abc]"},
        {"A any tag", "30 00", "A", "tag=0x30 NULL"},
        {"A with a NUL", "04 03 61 00 63", "A", "error"},
        {"A truncated", "04 05 61 62 63", "A", "error"},
        {"s fits", "04 03 61 62 63", "s", "tag=0x4 len=3 61 62 63 00 58"},
        {"s empty", "04 00", "s", "tag=0x4 len=0 00 58 58 58 58"},
        {"s keeps a NUL", "04 03 61 00 63", "s", "tag=0x4 len=3 61 00 63 00 58"},
        {"s no room for the NUL", "04 04 61 62 63 64", "s", "error"},
        {"s too long", "04 05 61 62 63 64 65", "s", "error"},
        {"m in place", "04 03 61 62 63", "m", "tag=0x4 [abc]"},
        {"m empty", "04 00", "m", "tag=0x4 []"},
        {"m truncated", "04 03 61", "m", "error"},
        {"B eight bits", "03 02 00 ff", "B", "tag=0x3 bits=8 ff"},
        {"B four bits", "03 02 04 f0", "B", "tag=0x3 bits=4 f0"},
        {"B one bit", "03 02 07 80", "B", "tag=0x3 bits=1 80"},
        {"B thirteen bits as sent", "03 03 03 ab c8", "B", "tag=0x3 bits=13 ab c8"},
        {"B no bits (libldap refuses)", "03 01 00", "B", "tag=0x3 bits=0 "},
        {"B eight unused", "03 02 08 00", "B", "error"},
        {"B unused without bits", "03 01 03", "B", "error"},
        {"B no contents", "03 00", "B", "error"},
        {"B any tag", "04 02 00 ff", "B", "tag=0x4 bits=8 ff"},
        {"v strings", "30 08 04 01 61 04 03 62 63 64", "v", "tag=0x4 [a][bcd]"},
        {"v empty is NULL", "30 00", "v", "tag=0x0 NULL"},
        {"v of a SET, empty string", "31 05 04 01 61 04 00", "v", "tag=0x4 [a][]"},
        {"v constructed inner", "30 06 04 01 61 30 01 62", "v", "tag=0x30 [a][b]"},
        {"v a list in the list", "30 0a 30 08 04 01 61 04 03 62 63 64", "{v}", "tag=0x30 [\\x04\\x01a\\x04\\x03bcd]"},
        {"v in braces", "30 08 04 01 61 04 03 62 63 64", "{v}", "tag=0x4 [a][bcd]"},
        {"v with a NUL", "30 05 04 03 61 00 63", "v", "error"},
        {"v inner past the list", "30 03 04 05 61", "v", "error"},
        {"v of a primitive", "04 01 61", "v", "error"},
        {"V bervals", "31 05 04 01 61 04 00", "V", "tag=0x4 [a][]"},
        {"V empty is NULL", "30 00", "V", "tag=0x0 NULL"},
        {"V keeps a NUL", "30 05 04 03 61 00 63", "V", "tag=0x4 [a\\x00c]"},
        {"V of a primitive", "04 01 61", "V", "error"},
        {"W bervals", "30 08 04 01 61 04 03 62 63 64", "W", "tag=0x4 [a][bcd]"},
        {"W empty is NULL", "30 00", "W", "tag=0x0 NULL"},
        {"W in brackets", "31 05 04 01 61 04 00", "[W]", "tag=0x4 [a][]"},
        {"W inner past the list", "30 03 04 05 61", "W", "error"},
        {"M records", "30 08 04 01 61 04 03 62 63 64", "M", "tag=0x4 n=2 [a][bcd]"},
        {"M empty is NULL", "30 00", "M", "tag=0x0 n=0 NULL"},
        {"M of a primitive", "04 01 61", "M", "error"},
        {"l not consumed", "04 03 61 62 63", "l", "tag=0x4 len=3"},
        {"l truncated", "04 05 61", "l", "error"},
        {"T skips the tag and length", "02 01 05 02 01 06", "T", "tag=0x5 T=0x2 i=262"},
        {"T truncated", "04 05 61", "T", "error"},
    };
    for (const Case &c : cases) {
        // Braces around a list letter add no level: "v" and "{v}" read the same two strings from
        // the same bytes. With a list inside the list, "{v}" therefore gives the inner list's raw
        // contents as one string.
        EXPECT_EQ(scan_text(hex(c.bytes), c.format), std::string(c.expected)) << c.name;
    }
}

// The letters' targets and their checks.
TEST(BerDecode, MoreLettersRefuseBadTargets) {
    BerPtr in = reader(hex("30 03 04 01 61"));
    // One octet short of a berval, so a record of this size could not hold the value at any
    // offset.
    ber_len_t size = sizeof(struct berval) - 1;
    void *records = nullptr;
    EXPECT_EQ(ber_scanf(in.get(), "M", &records, &size, ber_len_t{0}), LBER_ERROR) << "a record too small";
    // Now the record is large enough, but a berval at offset 8 would end 4 octets past it. size is
    // set afresh because M also uses it for output.
    size = sizeof(struct berval) + 4;
    EXPECT_EQ(ber_scanf(in.get(), "M", &records, &size, ber_len_t{8}), LBER_ERROR) << "an offset past the record";
    EXPECT_EQ(records, nullptr);
    char buf[4];
    // Without a length, s would not know the room in buf and must refuse instead of writing.
    EXPECT_EQ(ber_scanf(in.get(), "s", buf, static_cast<ber_len_t *>(nullptr)), LBER_ERROR);
    EXPECT_EQ(ber_scanf(in.get(), "v", static_cast<char ***>(nullptr)), LBER_ERROR);
    // A list "{v}" ends where it began: what follows is read next.
    BerPtr two = reader(hex("30 03 04 01 61 02 01 07"));
    char **v = nullptr;
    ber_int_t next = 0;
    // The result is the tag of the last value read, the integer. Reading it at all shows that the
    // position after the list is right behind its contents.
    EXPECT_EQ(ber_scanf(two.get(), "{v}i", &v, &next), 0x02u);
    EXPECT_EQ(next, 7);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "a");
    std::free(v[0]);
    std::free(v);
}

// Both functions report a bad header with LBER_DEFAULT, not LBER_ERROR, and leave the position
// where it was. The headers range from no octets at all to a length beyond the buffer (04 05 61)
// and a small tag in the long form (1f 05 00).
TEST(BerDecode, PeekAndSkipRefuseHostileHeaders) {
    for (const char *bytes : {"", "04", "04 05 61", "30 80 00 00", "04 85 00 00 00 00 00", "1f 05 00"}) {
        BerPtr in = reader(hex(bytes));
        ber_len_t len = 7;
        char *start = in->ber_ptr;
        EXPECT_EQ(ber_peek_tag(in.get(), &len), LBER_DEFAULT) << bytes;
        EXPECT_EQ(ber_skip_tag(in.get(), &len), LBER_DEFAULT) << bytes;
        EXPECT_EQ(in->ber_ptr, start) << bytes;
    }
    BerPtr in = reader(hex("9f 21 02 61 62"));
    ber_len_t len = 0;
    // Peeking reports the tag and length and stays put. Skipping passes the header but not the
    // contents: two tag octets and one length octet, so the position ends at 3.
    EXPECT_EQ(ber_peek_tag(in.get(), &len), 0x9f21u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(in->ber_ptr, in->ber_buf);
    EXPECT_EQ(ber_skip_tag(in.get(), &len), 0x9f21u);
    EXPECT_EQ(in->ber_ptr, in->ber_buf + 3);
}

// The library reads a message by copying its BerElement by value: the copy
// decodes from the same position and the original stays where it was.
TEST(BerDecode, CopyByValueReadsIndependently) {
    // The sequence holds 3 + 4 + 4 = 0b octets, so it ends at offset 13. The 99 behind it belongs
    // to no element and must not be touched.
    BerPtr in = reader(hex("61 0b 0a 01 20 04 02 64 6e 04 02 6e 6f 99"));
    for (int round = 0; round < 2; round++) {
        // The copy shares the original's buffer and has just its own position. It must not be
        // passed to ber_free and must not outlive in. The second round would fail if the first had
        // changed anything in the original.
        BerElement copy = *in;
        ber_int_t code = 0;
        char *matched = nullptr, *text = nullptr;
        ASSERT_NE(ber_scanf(&copy, "{iaa}", &code, &matched, &text), LBER_ERROR);
        EXPECT_EQ(code, 32);
        EXPECT_STREQ(matched, "dn");
        EXPECT_STREQ(text, "no");
        EXPECT_EQ(in->ber_ptr, in->ber_buf);
        EXPECT_EQ(copy.ber_ptr, in->ber_buf + 13);
        std::free(matched);
        std::free(text);
    }
}

// A failing "{iaa}" leaves the strings it stored with the caller.
TEST(BerDecode, FailureLeavesStoredStringsWithCaller) {
    // The last string claims 5 octets and has one. The code and the first string are stored before
    // that is found.
    BerPtr in = reader(hex("61 09 0a 01 01 04 01 6d 04 05 78"));
    ber_int_t code = 0;
    char *matched = nullptr, *text = nullptr;
    EXPECT_EQ(ber_scanf(in.get(), "{iaa}", &code, &matched, &text), LBER_ERROR);
    EXPECT_EQ(code, 1);
    // A caller has to start its pointers at NULL and free them after a failure as well, or the
    // strings already stored would leak.
    EXPECT_STREQ(matched, "m");
    EXPECT_EQ(text, nullptr);
    std::free(matched);
}

// An element that is being built has to be flattened and opened with ber_init first. Until then
// the reading functions refuse it, each with its own error value.
TEST(BerDecode, BuildingElementIsNotRead) {
    BerPtr ber(ber_alloc_t(0));
    ASSERT_EQ(ber_printf(ber.get(), "i", 1), 0);
    ber_len_t len = 0;
    char *last = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "x"), LBER_ERROR);
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), LBER_DEFAULT);
    EXPECT_EQ(ber_first_element(ber.get(), &len, &last), LBER_DEFAULT);
    EXPECT_EQ(ber_scanf(nullptr, "x"), LBER_ERROR);
}

// ---- Element walkers ----

// Walks the elements of the constructed element at the front of bytes,
// skipping each, and returns their tags.
std::vector<ber_tag_t> walk(const Bytes &bytes, std::ptrdiff_t *stop = nullptr) {
    BerPtr in = reader(bytes);
    std::vector<ber_tag_t> tags;
    ber_len_t len = 0;
    char *last = nullptr;
    // ber_first_element enters the outer element and sets last to its end; ber_next_element
    // compares the position with that same last. Neither moves past the element it reports.
    for (ber_tag_t tag = ber_first_element(in.get(), &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(in.get(), &len, last)) {
        tags.push_back(tag);
        // Moves to the next element, without which the walk would report the same one again. A
        // failed skip ends the walk, so malformed input cannot keep it looping.
        if (ber_scanf(in.get(), "x") == LBER_ERROR) break;
        EXPECT_LE(in->ber_ptr, last);
    }
    // The offset from the start of the buffer at which the walk ended, taken before the reader and
    // its buffer are released.
    if (stop != nullptr) *stop = in->ber_ptr - in->ber_buf;
    return tags;
}

TEST(BerWalk, FirstAndNextElement) {
    struct {
        const char *name;
        const char *bytes;
        // The tags reported before the walk stops. In "first element crosses the end" the buffer
        // does hold the three octets, but the sequence ends after two, so the list is empty: the
        // limit is the enclosing element, not the buffer.
        std::vector<ber_tag_t> tags;
    } const cases[] = {
        {"three controls", "a0 0f 30 03 04 01 61 30 03 04 01 62 30 03 04 01 63", {0x30, 0x30, 0x30}},
        {"mixed", "30 08 01 01 ff 04 00 9f 21 00", {0x01, 0x04, 0x9f21}},
        {"empty", "a0 00 30 00", {}},
        {"elements after the end are not reached", "30 03 04 01 61 04 01 62", {0x04}},
        {"first element crosses the end", "30 02 04 03 61 62 63", {}},
        {"second element crosses the end", "30 05 04 01 61 04 01 62", {0x04}},
        {"truncated header inside", "30 04 04 01 61 04", {0x04}},
        {"outer element past the buffer", "30 09 04 01 61", {}},
        {"nothing", "", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(walk(hex(c.bytes)), c.tags) << c.name;

    // The walk stops at the end of the entered element, not of the buffer.
    std::ptrdiff_t stop = 0;
    walk(hex("30 03 04 01 61 04 01 62"), &stop);
    // Two octets of header and three of the one element inside, in a buffer of 8 octets.
    EXPECT_EQ(stop, 5);
}

TEST(BerWalk, FirstElementSetsLastWhenEmpty) {
    BerPtr in = reader(hex("a0 00 04 00"));
    ber_len_t len = 9;
    char *last = nullptr;
    EXPECT_EQ(ber_first_element(in.get(), &len, &last), LBER_DEFAULT);
    // The result for an empty element is the same as for an error, but last is still set to its
    // end. That lets ber_next_element stop there instead of going on to the 04 00 behind it.
    EXPECT_EQ(last, in->ber_buf + 2);
    EXPECT_EQ(ber_next_element(in.get(), &len, last), LBER_DEFAULT);
}

// ---- Allocation and release ----

TEST(BerAlloc, InitTakeAndBervals) {
    // The buffer has to come from malloc, because ber_init_take makes it the element's own and
    // BerPtr later frees it. The caller must not free it as well.
    char *buf = static_cast<char *>(std::malloc(3));
    std::memcpy(buf, "\x04\x01z", 3);
    BerPtr in(ber_init_take(buf, 3));
    ASSERT_NE(in, nullptr);
    // The same pointer, so the bytes were taken over and not copied.
    EXPECT_EQ(in->ber_buf, buf);
    char *s = nullptr;
    ASSERT_NE(ber_scanf(in.get(), "a", &s), LBER_ERROR);
    EXPECT_STREQ(s, "z");
    std::free(s);
    EXPECT_EQ(ber_init_take(nullptr, 0), nullptr);
    EXPECT_EQ(ber_init(nullptr), nullptr);

    struct berval src = {3, const_cast<char *>("a\0c")};
    BervalPtr copy(ber_bvdup(&src));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->bv_val, copy->bv_len), std::string("a\0c", 3));
    // The copy has a NUL after its 3 counted octets, as the decoder's values do.
    EXPECT_EQ(copy->bv_val[3], '\0');
    struct berval none = {0, nullptr};
    BervalPtr empty(ber_bvdup(&none));
    ASSERT_NE(empty, nullptr);
    // A NULL value stays NULL in the copy and does not turn into an empty string; the copy itself
    // still exists and must be freed.
    EXPECT_EQ(empty->bv_val, nullptr);

    // Three zeroed slots for two bervals: the last stays NULL and ends the list for ber_bvecfree.
    auto **vec = static_cast<struct berval **>(std::calloc(3, sizeof(struct berval *)));
    vec[0] = ber_bvdup(&src);
    vec[1] = ber_bvdup(&none);
    ber_bvecfree(vec);  // LeakSanitizer checks that all went

    // ber_free(ber, 0) leaves the buffer to the caller.
    BerElement *ber = ber_alloc_t(0);
    ASSERT_EQ(ber_printf(ber, "s", "keep"), 0);
    // The pointer must be saved before ber_free, since the element that holds it is gone
    // afterwards.
    char *kept = ber->ber_buf;
    ber_free(ber, 0);
    EXPECT_EQ(std::memcmp(kept, "\x04\x04keep", 6), 0);
    std::free(kept);
}

// Every allocation of an encoding and of a decoding fails in turn: each
// round reports failure and leaks nothing.
TEST(BerAlloc, EachAllocationFailureIsReported) {
    std::string big(300, 'b');
    int rc = 0;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            // Set at the start of each round, so an early return counts as a failure and a success
            // from an earlier round cannot carry over.
            rc = -1;
            BerElement *ber = ber_alloc_t(0);
            if (ber == nullptr) return;
            struct berval *bv = nullptr;
            if (ber_printf(ber, "{it{s", 1, 0x77u, "1.2") == 0 &&
                ber_printf_w(ber, "o", big.data(), static_cast<ber_len_t>(big.size())) == 0 &&
                ber_printf(ber, "}}") == 0 && ber_flatten(ber, &bv) == 0) {
                rc = 0;
            }
            // Runs in failed rounds too, where bv is still NULL, so both releases are reached
            // however far the encoding got.
            ber_bvfree(bv);
            ber_free(ber, 1);
        },
        [&](unsigned k, bool failed) { EXPECT_EQ(rc, failed ? -1 : 0) << "allocation " << k; });
    // Guards against a test that passes without testing anything, as it would if the hook caught
    // no allocations.
    EXPECT_GE(failures, 3u);

    const Bytes bytes = hex("30 0c 04 02 64 6e 04 01 76 04 03 6f 62 6a");
    ber_tag_t tag = 0;
    failures = qorldap_test::for_each_allocation_failure(
        [&] {
            // Plays the part of rc above: if the reader cannot be allocated, the round ends with
            // this value and counts as a reported failure.
            tag = LBER_ERROR;
            BerPtr in = reader(bytes);
            if (in == nullptr) return;
            char *a = nullptr;
            struct berval o = {0, nullptr};
            struct berval *big_o = nullptr;
            tag = ber_scanf(in.get(), "{aoO}", &a, &o, &big_o);
            // A failure at a later letter leaves the earlier values with the caller, so these are
            // freed whatever ber_scanf returned. Those not reached are still NULL.
            std::free(a);
            std::free(o.bv_val);
            ber_bvfree(big_o);
        },
        [&](unsigned k, bool failed) {
            if (failed) {
                EXPECT_EQ(tag, LBER_ERROR) << "allocation " << k;
            } else {
                EXPECT_NE(tag, LBER_ERROR) << "allocation " << k;
            }
        });
    // The reader and the three allocating letters a, o and O together must give at least five
    // points of failure.
    EXPECT_GE(failures, 5u);
}

}  // namespace
