// Tests of the iconv layer: when descriptors are opened and reopened, the
// local code set of each locale, big-endian UCS-2, failures of iconv_open,
// the end of output in a stateful code set, and the routines by way of UCS-2
// on texts longer than their blocks.
//
// The executable counts iconv_open calls by defining (and exporting)
// iconv_open itself; the definition hands every call on to the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ldap-iconv.h"
#include "ldap.h"
#include "xlate_locales.h"

namespace {
// Checks a conversion layer that hands out numbered descriptors on top of iconv, by counting real
// opens and comparing converted bytes. Tests set the locale first, because it decides the local
// side of a conversion, then open a descriptor with ldap_init_iconv and pass it to convert, which
// runs one of three interchangeable routines. The counter here is shared by the whole process and
// never reset, so tests compare its value before and after a call. The fixture closes its two
// descriptors and restores the locale after each test.
std::atomic<int> g_iconv_opens{0};
}

// C linkage and default visibility let calls from a shared library resolve to this definition.
// RTLD_NEXT finds the next one in search order, which avoids calling itself, and the static keeps
// that lookup to one. Failed opens are counted as well.
extern "C" __attribute__((visibility("default"))) iconv_t iconv_open(const char *tocode, const char *fromcode) {
    static auto next = reinterpret_cast<iconv_t (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "iconv_open"));
    g_iconv_opens++;
    return next(tocode, fromcode);
}

namespace {

using xlate_test::kEucJpLocale;
using xlate_test::kLatin1Locale;
using xlate_test::kUtf8Locale;

using Conversion = int (*)(ldap_iconv_t, char **, unsigned long *, char **, unsigned long *);

// inleft is the number of input bytes not consumed, which shows where a conversion stopped when
// the output ran out.
struct Result {
    int rc;
    std::string written;
    unsigned long inleft;
};

// Converts in with descriptor d into room bytes (an exactly sized block).
Result convert(Conversion fn, ldap_iconv_t d, const std::string &in, size_t room) {
    // Neither block has a spare byte or a terminating NUL, so a routine that goes one byte too far
    // leaves the allocation, where a memory checker can report it.
    std::unique_ptr<char[]> inblock(new char[in.size()]);
    std::memcpy(inblock.get(), in.data(), in.size());
    std::unique_ptr<char[]> outblock(new char[room]);
    char *inp = inblock.get(), *outp = outblock.get();
    unsigned long inlen = in.size(), outlen = room;
    int rc = fn(d, &inp, &inlen, &outp, &outlen);
    // Pointer and count must move together, whatever the return code: with 4 bytes in and 1 left,
    // the pointer has advanced by 3.
    EXPECT_EQ(inp, inblock.get() + (in.size() - inlen));
    EXPECT_EQ(outp, outblock.get() + (room - outlen));
    return Result{rc, std::string(outblock.get(), outp), inlen};
}

class IconvLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xlate_test::use_build_locales(); }
    void TearDown() override {
        // Runs after a failed ASSERT too, so a descriptor may still be 0 here. The locale belongs
        // to the whole process and would otherwise carry over into the next test.
        for (ldap_iconv_t *d : {&a_, &b_}) ldap_close_iconv(d);
        std::setlocale(LC_ALL, "C");
    }
    // 0 stands for a descriptor that is not open; closing sets it back to 0.
    ldap_iconv_t a_ = 0, b_ = 0;
};

TEST_F(IconvLayer, LocalCodeSetFollowsTheLocale) {
    struct Case {
        const char *locale, *codeset;
    };
    const Case cases[] = {{kLatin1Locale, "ISO-8859-1"}, {kEucJpLocale, "EUC-JP"}, {kUtf8Locale, "UTF-8"}};
    // The locale changes within one process, so an answer remembered from the first case would
    // fail the second.
    for (const Case &c : cases) {
        ASSERT_TRUE(xlate_test::set_locale(c.locale)) << c.locale;
        EXPECT_STREQ(ldap_get_iconv_local_codepage(), c.codeset) << c.locale;
        EXPECT_STREQ(ldap_get_locale(), c.locale);
    }
}

TEST_F(IconvLayer, DescriptorIsReopenedOnlyWhenSomethingChanged) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    int reset = 0;
    // Direction 1 converts from the local code set to the named one, 0 the other way. The field
    // opens is the number of iconv_open calls expected in that step alone.
    struct Step {
        const char *what;
        const char *locale;
        const char *codeset;
        int direction;
        int reset;
        int opens;
    };
    // Order matters: each step is judged against the state the one before left behind, and the
    // changing steps alter one thing at a time.
    const Step steps[] = {
        {"first use", kLatin1Locale, "UTF-8", 1, 0, 1},
        {"nothing changed", kLatin1Locale, "UTF-8", 1, 0, 0},
        {"reset flag", kLatin1Locale, "UTF-8", 1, 1, 1},
        {"nothing changed after the reset", kLatin1Locale, "UTF-8", 1, 0, 0},
        {"other code set", kLatin1Locale, "UCS-2", 1, 0, 1},
        {"other direction", kLatin1Locale, "UCS-2", 0, 0, 1},
        {"other locale", kEucJpLocale, "UCS-2", 0, 0, 1},
        {"same again", kEucJpLocale, "UCS-2", 0, 0, 0},
    };
    ldap_iconv_t first = 0;
    for (const Step &s : steps) {
        ASSERT_TRUE(xlate_test::set_locale(s.locale));
        // The flag works both ways: 1 asks for a reopen, and the call must set it back to 0 once
        // that succeeds.
        reset = s.reset;
        int before = g_iconv_opens;
        EXPECT_EQ(ldap_init_iconv(&a_, s.codeset, s.direction, &reset), LDAP_SUCCESS) << s.what;
        EXPECT_EQ(g_iconv_opens - before, s.opens) << s.what;
        EXPECT_EQ(reset, 0) << s.what;
        if (first == 0) first = a_;
        EXPECT_EQ(a_, first) << s.what << ": a reopened descriptor keeps its number";
    }
    // The last state converts as opened: big-endian UCS-2 to EUC-JP.
    Result r = convert(iconv_safe, a_, std::string("\x65\xE5\x00\x41", 4), 8);
    EXPECT_EQ(r.rc, LDAP_SUCCESS);
    // U+65E5 becomes C6 FC and U+0041 becomes 41, so 4 bytes turn into 3. The literal is split
    // because A is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(r.written, "\xC6\xFC" "A");
}

TEST_F(IconvLayer, Ucs2IsBigEndian) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    for (const char *name : {"UCS-2", "ucs-2", "UCS2"}) {
        // Closing first makes every spelling go through a first open rather than a reopen.
        ldap_close_iconv(&a_);
        ASSERT_EQ(ldap_init_iconv(&a_, name, 1, nullptr), LDAP_SUCCESS) << name;
        Result r = convert(iconv_safe, a_, "A\xE9", 8);
        EXPECT_EQ(r.rc, LDAP_SUCCESS) << name;
        // The length is given because the text starts with a NUL. Latin-1 E9 is U+00E9, high byte
        // first 00 E9.
        EXPECT_EQ(r.written, std::string("\x00\x41\x00\xE9", 4)) << name;
    }
}

TEST_F(IconvLayer, BadArgumentsAndUnknownCodeSets) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    EXPECT_EQ(ldap_init_iconv(nullptr, "UTF-8", 1, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_init_iconv(&a_, nullptr, 1, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_init_iconv(&a_, "UTF-8", 2, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_init_iconv(&a_, "NO-SUCH-CODESET", 1, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(a_, 0u) << "a failed first open leaves the descriptor unopened";
    EXPECT_EQ(ldap_init_iconv(&a_, std::string(100, 'X').c_str(), 1, nullptr), LDAP_PARAM_ERROR);

    // A failed reopen leaves a descriptor that converts nothing until it is
    // opened again.
    ASSERT_EQ(ldap_init_iconv(&a_, "UTF-8", 1, nullptr), LDAP_SUCCESS);
    int reset = 1;
    EXPECT_EQ(ldap_init_iconv(&a_, "NO-SUCH-CODESET", 1, &reset), LDAP_PARAM_ERROR);
    // The request stays pending after a failure, so the caller's flag does not claim a reopen that
    // never happened.
    EXPECT_EQ(reset, 1);
    for (Conversion fn : {iconv_safe, translate_then_utf8_transform, utf8_transform_then_translate})
        EXPECT_EQ(convert(fn, a_, "A", 4).rc, LDAP_PARAM_ERROR);
    // The same descriptor recovers without being closed in between, and without a reset flag.
    ASSERT_EQ(ldap_init_iconv(&a_, "UTF-8", 1, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(convert(iconv_safe, a_, "\xE9", 4).written, "\xC3\xA9");

    // Conversions check their pointers and descriptors.
    char in[] = "A", out[4];
    // nullp tells a pointer to a null buffer apart from a missing pointer. Each call below has one
    // bad argument, so the refusal can only come from that one.
    char *inp = in, *outp = out, *nullp = nullptr;
    unsigned long inlen = 1, outlen = 4;
    for (Conversion fn : {iconv_safe, translate_then_utf8_transform, utf8_transform_then_translate}) {
        EXPECT_EQ(fn(a_, nullptr, &inlen, &outp, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(a_, &nullp, &inlen, &outp, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(a_, &inp, nullptr, &outp, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(a_, &inp, &inlen, nullptr, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(a_, &inp, &inlen, &nullp, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(a_, &inp, &inlen, &outp, nullptr), LDAP_PARAM_ERROR);
        // 0 is the unopened value and 12345 a number this test was never given.
        EXPECT_EQ(fn(0, &inp, &inlen, &outp, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(fn(12345, &inp, &inlen, &outp, &outlen), LDAP_PARAM_ERROR);
    }
    // The routines by way of UCS-2 need the direction they convert in.
    EXPECT_EQ(convert(utf8_transform_then_translate, a_, "A", 4).rc, LDAP_PARAM_ERROR);
    // b_ converts from UTF-8 to the local code set, the reverse of what
    // translate_then_utf8_transform needs.
    ASSERT_EQ(ldap_init_iconv(&b_, "UTF-8", 0, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(convert(translate_then_utf8_transform, b_, "A", 4).rc, LDAP_PARAM_ERROR);
}

TEST_F(IconvLayer, ClosedDescriptorsFreeTheirSlots) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    std::vector<ldap_iconv_t> open;
    int rc = LDAP_SUCCESS;
    // The cap only ends the loop if the layer never runs out; rc would then still be LDAP_SUCCESS
    // and the next check fails.
    while (open.size() < 1000) {
        ldap_iconv_t d = 0;
        rc = ldap_init_iconv(&d, "UTF-8", 1, nullptr);
        if (rc != LDAP_SUCCESS) break;
        open.push_back(d);
    }
    EXPECT_EQ(rc, LDAP_NO_MEMORY);
    ASSERT_FALSE(open.empty());
    // The table is full at this point, so the open that follows can succeed only if this close
    // gave its slot back.
    ldap_close_iconv(&open.back());
    EXPECT_EQ(open.back(), 0u);
    EXPECT_EQ(ldap_init_iconv(&open.back(), "UTF-8", 1, nullptr), LDAP_SUCCESS);
    for (ldap_iconv_t &d : open) ldap_close_iconv(&d);
    ldap_close_iconv(nullptr);
}

TEST_F(IconvLayer, StatefulTargetEndsInItsInitialState) {
    // EUC-JP text to ISO-2022-JP: the output must shift back to ASCII at its
    // end; without room for that the result is an overflow.
    ASSERT_TRUE(xlate_test::set_locale(kEucJpLocale));
    ASSERT_EQ(ldap_init_iconv(&a_, "ISO-2022-JP", 1, nullptr), LDAP_SUCCESS);
    const std::string in = "\xC6\xFC";                      // one kanji
    const std::string expected = "\x1B$B\x46\x7C\x1B(B";  // shift in, kanji, shift out
    Result r = convert(iconv_safe, a_, in, 16);
    EXPECT_EQ(r.rc, LDAP_SUCCESS);
    EXPECT_EQ(r.written, expected);
    // The full output takes 3 + 2 + 3 = 8 bytes. With 7, the first shift and the kanji fit and
    // leave 2 bytes, too few for the closing shift.
    Result tight = convert(iconv_safe, a_, in, expected.size() - 1);
    EXPECT_EQ(tight.rc, LDAP_XLATE_OUTPUT_OVERFLOW);
    // All input is consumed despite the overflow, so inleft of 0 does not by itself mean success.
    EXPECT_EQ(tight.inleft, 0u);
    // Each conversion starts from the initial state again.
    Result again = convert(iconv_safe, a_, in, 16);
    // The run before stopped while still shifted to kanji. Had that state survived, the leading
    // shift would be missing here.
    EXPECT_EQ(again.written, expected);
}

TEST_F(IconvLayer, RoutesByUcs2AgreeWithDirectConversionOnLongTexts) {
    // Random EUC-JP text far longer than the routines' blocks, through UCS-2
    // and directly: the same UTF-8, and back the same text. Also with output
    // room that ends in the middle.
    ASSERT_TRUE(xlate_test::set_locale(kEucJpLocale));
    // The fixed seed gives the same text on every run, so a failure can be repeated.
    std::mt19937 rng(4242);
    std::string euc;
    // Characters are appended whole, so the text ends at 70000 or 70001 bytes and never in the
    // middle of a character.
    while (euc.size() < 70000) {
        switch (rng() % 3) {
            case 0: euc.push_back(static_cast<char>('a' + rng() % 26)); break;
            case 1:  // JIS X 0208 kanji rows 16 to 47
                // Lead bytes run from B0 to BF and trail bytes from A1 to FE. Every such pair is
                // an assigned character, so none can fail to convert.
                euc.push_back(static_cast<char>(0xB0 + rng() % 0x10));
                euc.push_back(static_cast<char>(0xA1 + rng() % 0x5E));
                break;
            default:  // hiragana
                euc.push_back(static_cast<char>(0xA4));
                // Trail bytes stop at F0, within the assigned part of the hiragana row.
                euc.push_back(static_cast<char>(0xA1 + rng() % 0x50));
                break;
        }
    }
    // Each route has a descriptor of its own in each direction, so neither can disturb the other's
    // conversion state.
    ldap_iconv_t to_utf8 = 0, to_ucs2_route = 0, from_utf8 = 0, from_ucs2_route = 0;
    ASSERT_EQ(ldap_init_iconv(&to_utf8, "UTF-8", 1, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_init_iconv(&to_ucs2_route, "UTF-8", 1, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_init_iconv(&from_utf8, "UTF-8", 0, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_init_iconv(&from_ucs2_route, "UTF-8", 0, nullptr), LDAP_SUCCESS);

    // Twice the size is always enough: ASCII stays at one byte, and the two-byte characters used
    // here grow to three.
    Result direct = convert(iconv_safe, to_utf8, euc, euc.size() * 2);
    ASSERT_EQ(direct.rc, LDAP_SUCCESS);
    Result routed = convert(translate_then_utf8_transform, to_ucs2_route, euc, euc.size() * 2);
    ASSERT_EQ(routed.rc, LDAP_SUCCESS);
    // EXPECT_TRUE on the comparison keeps a failure from printing both long texts.
    EXPECT_TRUE(routed.written == direct.written);

    // The room is exactly the size expected, so a routine that wanted spare output space would
    // report an overflow.
    Result back = convert(utf8_transform_then_translate, from_ucs2_route, direct.written, euc.size());
    ASSERT_EQ(back.rc, LDAP_SUCCESS);
    EXPECT_TRUE(back.written == euc);

    // One limit falls about a third of the way through and the other just before the end, where
    // only the last characters are missing.
    for (size_t room : {direct.written.size() / 3 + 1, direct.written.size() - 2}) {
        Result part = convert(translate_then_utf8_transform, to_ucs2_route, euc, room);
        Result part_direct = convert(iconv_safe, to_utf8, euc, room);
        EXPECT_EQ(part.rc, LDAP_XLATE_OUTPUT_OVERFLOW) << room;
        // The route through UCS-2 works in blocks and may have read beyond what fits, yet it must
        // report the same stopping point in the original input as the direct conversion.
        EXPECT_EQ(part.inleft, part_direct.inleft) << room;
        EXPECT_TRUE(part.written == part_direct.written) << room;
        // Half the room is always too little on the way back, since EUC-JP needs at least two
        // thirds of the UTF-8 size here: 300 bytes of kanji become 200, while 298 / 2 is 149.
        Result part_back = convert(utf8_transform_then_translate, from_ucs2_route, direct.written, room / 2);
        Result part_back_direct = convert(iconv_safe, from_utf8, direct.written, room / 2);
        EXPECT_EQ(part_back.rc, LDAP_XLATE_OUTPUT_OVERFLOW) << room;
        EXPECT_EQ(part_back.inleft, part_back_direct.inleft) << room;
        EXPECT_TRUE(part_back.written == part_back_direct.written) << room;
    }
    // These descriptors are local to the test, so TearDown does not close them.
    for (ldap_iconv_t *d : {&to_utf8, &to_ucs2_route, &from_utf8, &from_ucs2_route}) ldap_close_iconv(d);
}

}  // namespace
