// Tests of code page translation: the four calls and their worker against
// the real iconv layer in ISO-8859-1, EUC-JP and UTF-8 locales; every size of
// output room; the four failure codes; the LDAP_USE_UNICODE rule; traces and
// dumps; and translations from many threads at once.
//
// The test executable sees which routines the library calls by defining them
// itself: the dynamic linker binds the library's calls of its exported
// routines (and of pthread_mutex_init) to these definitions first, and each
// one counts the call and hands it on to the real routine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ldap-iconv.h"
#include "ldap-int.h"
#include "ldap.h"
#include "xlate_locales.h"

namespace {

// Drives tables of texts and of calls through one helper, run, and compares return code, bytes
// written and lengths left with values worked out from the same tables. Library calls made during
// a translation pass through the exported definitions here, which count them in these atomics
// before the real routine runs, so a test can also check which route was taken and whether the
// lock was released. The fixture Xlate clears the counts, the debug settings, LDAP_USE_UNICODE and
// the locale around each test, because all of these belong to the whole process. A test therefore
// sets its locale and environment first, then translates, then reads the counts. The last two
// tests do the same from 16 threads.
std::atomic<int> g_get_locale_calls{0};
std::atomic<int> g_get_codepage_calls{0};
std::atomic<int> g_iconv_safe_calls{0};
std::atomic<int> g_to_utf8_transform_calls{0};
std::atomic<int> g_from_utf8_transform_calls{0};
std::atomic<int> g_xlate_locks{0};
std::atomic<int> g_xlate_unlocks{0};
// Left out of reset_counts on purpose of the check that uses it: the mutex is made once in a
// process, so the total must still be 1 whichever tests ran before.
std::atomic<int> g_xlate_mutex_inits{0};

// Finds the next definition of name after this executable in the dynamic linker's search order,
// which is the library's own routine; an ordinary lookup would find the counting definition again
// and recurse without end. F appears only in the return type, so each caller has to spell it out.
// Callers keep the result in a function-local static, which C++ initialises once even when several
// threads arrive together.
template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Conversion = int (*)(ldap_iconv_t, char **, unsigned long *, char **, unsigned long *);

// Zeroes the counts a test compares with exact numbers. Tests that loop over cases call it again
// before each case, since SetUp runs only once per test.
void reset_counts() {
    for (auto *c : {&g_get_locale_calls, &g_get_codepage_calls, &g_iconv_safe_calls, &g_to_utf8_transform_calls,
                    &g_from_utf8_transform_calls, &g_xlate_locks, &g_xlate_unlocks})
        *c = 0;
}

}  // namespace

// Exported, so that the library's calls reach them.
#define SPY __attribute__((visibility("default")))

extern "C" {

SPY const char *ldap_get_locale(void) {
    static auto next = real<const char *(*)()>("ldap_get_locale");
    g_get_locale_calls++;
    return next();
}

SPY const char *ldap_get_iconv_local_codepage(void) {
    static auto next = real<const char *(*)()>("ldap_get_iconv_local_codepage");
    g_get_codepage_calls++;
    return next();
}

// Counts translations that take the direct route. The two transform routines below count those
// that go by way of UCS-2, one for each direction, so the three numbers together show the route of
// a call.
SPY int iconv_safe(ldap_iconv_t d, char **inbufp, unsigned long *inlenp, char **outbufp, unsigned long *outlenp) {
    static auto next = real<Conversion>("iconv_safe");
    g_iconv_safe_calls++;
    return next(d, inbufp, inlenp, outbufp, outlenp);
}

SPY int translate_then_utf8_transform(ldap_iconv_t d, char **inbufp, unsigned long *inlenp, char **outbufp,
                                  unsigned long *outlenp) {
    static auto next = real<Conversion>("translate_then_utf8_transform");
    g_to_utf8_transform_calls++;
    return next(d, inbufp, inlenp, outbufp, outlenp);
}

SPY int utf8_transform_then_translate(ldap_iconv_t d, char **inbufp, unsigned long *inlenp, char **outbufp,
                                  unsigned long *outlenp) {
    static auto next = real<Conversion>("utf8_transform_then_translate");
    g_from_utf8_transform_calls++;
    return next(d, inbufp, inlenp, outbufp, outlenp);
}

SPY int ldap_mutex_lock(mutex_type *mutex) {
    static auto next = real<int (*)(mutex_type *)>("ldap_mutex_lock");
    // Other mutexes pass through uncounted, so that the numbers speak of the translation lock
    // alone.
    if (mutex == &XlateMutex) g_xlate_locks++;
    return next(mutex);
}

SPY int ldap_mutex_unlock(mutex_type *mutex) {
    static auto next = real<int (*)(mutex_type *)>("ldap_mutex_unlock");
    if (mutex == &XlateMutex) g_xlate_unlocks++;
    return next(mutex);
}

// The signature, noexcept included, has to agree with the declaration in pthread.h, or the
// definition will not compile. The definition serves every mutex initialised through it, hence the
// comparison with XlateMutex before counting.
SPY int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept {
    static auto next = real<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)>("pthread_mutex_init");
    if (mutex == &XlateMutex) g_xlate_mutex_inits++;
    return next(mutex, attr);
}

}  // extern "C"

namespace {

using xlate_test::kEucJpLocale;
using xlate_test::kLatin1Locale;
using xlate_test::kUtf8Locale;
using Bytes = std::string;

// Turns text such as "C3 BC" into the two bytes C3 and BC. Each round reads at most two hex
// digits, and %n, which does not add to the return value, tells how far to move on. At the end of
// the text sscanf no longer returns 1 and the loop stops, so an empty text gives no bytes. A "00"
// becomes a real zero byte within the string, which keeps its length.
Bytes hex(const char *text) {
    Bytes out;
    unsigned value;
    int used;
    while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
        out.push_back(static_cast<char>(value));
        text += used;
    }
    return out;
}

// Makes byte strings readable in failure messages; both sides of a comparison go through it.
// Reading each byte as unsigned char matters: a negative char would be widened and printed as
// FFFFFFFC instead of FC, which also would not fit the cell of two digits, a blank and the
// terminating zero.
std::string show(const Bytes &bytes) {
    std::string s;
    char cell[4];
    for (unsigned char b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        s += cell;
    }
    return s;
}

// Bytes as a dump line shows them.
std::string dump_hex(const Bytes &bytes) {
    std::string s;
    char cell[4];
    for (unsigned char b : bytes) {
        std::snprintf(cell, sizeof cell, "%02x ", b);
        s += cell;
    }
    return s;
}

using XlateFn = int (*)(char *, unsigned long *, char *, unsigned long *);

// What a translation call gave back. Input and output sit in heap blocks of
// exactly their sizes, so that the sanitizer build catches any access past
// them.
struct Result {
    int rc;
    Bytes written;
    unsigned long inleft;
    unsigned long outleft;
};

// Makes one translation on fresh blocks and works out what was written from the room left: with
// room 4 and outlen 1 on return, the first 3 bytes are the output. Room 0 and empty input still
// give non-null pointers, as new char[0] does, so such a call tests the lengths and not the null
// check. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that
// returns a value.
Result run(XlateFn fn, const Bytes &in, size_t room) {
    std::unique_ptr<char[]> inblock(new char[in.size()]);
    std::memcpy(inblock.get(), in.data(), in.size());
    std::unique_ptr<char[]> outblock(new char[room]);
    unsigned long inlen = in.size(), outlen = room;
    int rc = fn(inblock.get(), &inlen, outblock.get(), &outlen);
    EXPECT_LE(outlen, room);
    EXPECT_LE(inlen, in.size());
    // Without the min, an outlen larger than the room would make the unsigned subtraction wrap
    // round and the copy run far past the block; the EXPECT above has reported that case already
    // but does not stop the function.
    Bytes written(outblock.get(), outblock.get() + (room - std::min<size_t>(outlen, room)));
    return Result{rc, written, inlen, outlen};
}

// A text as characters, each in its three forms.
struct Char {
    const char *local;
    const char *utf8;
    const char *ucs2;
};

// The characters stand in text order, since the test of output room adds up their sizes one by one
// to find where a translation must stop.
struct Text {
    const char *name;
    const char *locale;
    std::vector<Char> chars;
    bool bmp_only;  // every character has a UCS-2 form
};

enum Form { kLocal, kUtf8, kUcs2 };

Bytes form_of(const Char &c, Form f) { return hex(f == kLocal ? c.local : f == kUtf8 ? c.utf8 : c.ucs2); }

// Joins the characters' bytes in one form, so that input and expected output come from the same
// table and cannot drift apart.
Bytes text_in(const Text &t, Form f) {
    Bytes out;
    for (const Char &c : t.chars) out += form_of(c, f);
    return out;
}

const std::vector<Text> &texts() {
    // The order of rows counts: the thread test takes the EUC-JP text as entry 1. The Latin-1 text
    // ends in a zero byte to show that translation goes by length and does not stop at a
    // terminator. The EUC-JP text mixes characters of one and two local bytes, which take one or
    // three bytes in UTF-8, so lengths differ in every form.
    static const std::vector<Text> all = {
        {"Latin-1 text",
         kLatin1Locale,
         {{"47", "47", "00 47"},
          {"72", "72", "00 72"},
          {"FC", "C3 BC", "00 FC"},
          {"DF", "C3 9F", "00 DF"},
          {"65", "65", "00 65"},
          {"2C", "2C", "00 2C"},
          {"20", "20", "00 20"},
          {"E9", "C3 A9", "00 E9"},
          {"FF", "C3 BF", "00 FF"},
          {"00", "00", "00 00"}},
         true},
        {"EUC-JP text",
         kEucJpLocale,
         {{"C6 FC", "E6 97 A5", "65 E5"},
          {"CB DC", "E6 9C AC", "67 2C"},
          {"B8 EC", "E8 AA 9E", "8A 9E"},
          {"41", "41", "00 41"},
          {"A4 CE", "E3 81 AE", "30 6E"},
          {"A5 C6", "E3 83 86", "30 C6"},
          {"8E B1", "EF BD B1", "FF 71"},
          {"A1 BC", "E3 83 BC", "30 FC"},
          {"20", "20", "00 20"}},
         true},
        {"UTF-8 text", kUtf8Locale,
         {{"41", "41", "00 41"}, {"C3 A9", "C3 A9", "00 E9"}, {"E2 82 AC", "E2 82 AC", "20 AC"}, {"42", "42", "00 42"}},
         true},
    };
    return all;
}

// One public call with the forms it reads and writes. Modes 0 and 1 are the two calls that work
// with UTF-8, and the route test relies on that numbering.
struct Call {
    const char *name;
    XlateFn fn;
    Form from;
    Form to;
    int mode;
};

// The trace test picks its calls by position in this table, so a new entry belongs at the end.
const Call kCalls[] = {
    {"ldap_xlate_local_to_utf8", ldap_xlate_local_to_utf8, kLocal, kUtf8, 0},
    {"ldap_xlate_utf8_to_local", ldap_xlate_utf8_to_local, kUtf8, kLocal, 1},
    {"ldap_xlate_local_to_unicode", ldap_xlate_local_to_unicode, kLocal, kUcs2, 2},
    {"ldap_xlate_unicode_to_local", ldap_xlate_unicode_to_local, kUcs2, kLocal, 3},
};

// Sets an environment variable (NULL: unsets it) for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        // Copied at once, because the setenv or unsetenv that follows may invalidate the text
        // getenv returned.
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    bool had_;
    std::string old_;
};

// Traces in the order they arrived, each as level and text. Nothing guards the vector, so it
// serves only tests that trace from a single thread.
struct Collected {
    std::vector<std::pair<unsigned, std::string>> traces;
};

// The debug sink; context is the Collected that trace_into registered. The text is copied into a
// string, so the entry does not depend on the caller's buffer afterwards.
void collect(unsigned level, const char *text, void *context) {
    static_cast<Collected *>(context)->traces.emplace_back(level, text);
}

// Keeps process-wide state from leaking between tests. LDAP_USE_UNICODE is removed before each
// test as well as after it, since the environment the tests are started in may already have it
// set.
class Xlate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xlate_test::use_build_locales(); }
    void SetUp() override {
        unsetenv("LDAP_USE_UNICODE");
        reset_counts();
    }
    void TearDown() override {
        ldap_set_debug_sink(nullptr, nullptr);
        ldap_debug = 0;
        // Gives back the all-ones entry after the dump test has changed it; with another value
        // later tests could miss the dumps they expect.
        levelmap[4] = 0xFFFFFFFFU;
        unsetenv("LDAP_USE_UNICODE");
        std::setlocale(LC_ALL, "C");
    }
    // The sink keeps a pointer to the Collected, which is usually a local of a loop body. Tests
    // that go on afterwards set ldap_debug to 0 before that object goes away or before they read
    // it.
    void trace_into(Collected *c, unsigned mask = 0xFFFFFFFFU) {
        ldap_set_debug_sink(collect, c);
        ldap_debug = mask;
    }
};

// ---- Code page names ----------------------------------------------------------------

TEST_F(Xlate, CompliantCodepageDefaultsAndCopies) {
    struct Case {
        const char *name;
        const char *in;
        const char *out;
        std::vector<std::string> traces;
    };
    const Case cases[] = {
        {"NULL",
         nullptr,
         "ISO8859-1",
         {"ldap_get_iconv_compliant_codepage() \n",
          "ldap_get_iconv_compliant_codepage(): using default: ISO8859-1\n"}},
        {"empty",
         "",
         "ISO8859-1",
         {"ldap_get_iconv_compliant_codepage(): \n",
          "ldap_get_iconv_compliant_codepage(): replacing empty string with default: ISO8859-1\n"}},
        {"EUC-JP", "EUC-JP", "EUC-JP", {"ldap_get_iconv_compliant_codepage(): EUC-JP\n"}},
        {"no table of names", "utf8", "utf8", {"ldap_get_iconv_compliant_codepage(): utf8\n"}},
    };
    for (const Case &c : cases) {
        Collected got;
        trace_into(&got);
        char *copy = ldap_get_iconv_compliant_codepage(c.in);
        ldap_debug = 0;
        ASSERT_NE(copy, nullptr) << c.name;
        EXPECT_STREQ(copy, c.out) << c.name;
        EXPECT_NE(copy, c.in) << c.name;
        std::free(copy);
        // ASSERT, since the loop below indexes got.traces by the expected count.
        ASSERT_EQ(got.traces.size(), c.traces.size()) << c.name;
        for (size_t i = 0; i < c.traces.size(); i++) {
            EXPECT_EQ(got.traces[i].first, LDAP_DEBUG_TRACE) << c.name;
            EXPECT_EQ(got.traces[i].second, c.traces[i]) << c.name;
        }
    }
}

// ---- Arguments -------------------------------------------------------------------------

TEST_F(Xlate, NullArgumentChangesNothingTracesNothingLocksNothing) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    Collected got;
    trace_into(&got);
    for (const Call &call : kCalls) {
        for (int which = 0; which < 4; which++) {
            char in[4] = "abc", out[8];
            unsigned long inlen = 3, outlen = sizeof out;
            int rc = call.fn(which == 0 ? nullptr : in, which == 1 ? nullptr : &inlen, which == 2 ? nullptr : out,
                             which == 3 ? nullptr : &outlen);
            EXPECT_EQ(rc, LDAP_PARAM_ERROR) << call.name << ", argument " << which;
            EXPECT_EQ(inlen, 3u) << call.name << ", argument " << which;
            EXPECT_EQ(outlen, sizeof out) << call.name << ", argument " << which;
        }
    }
    EXPECT_TRUE(got.traces.empty());
    EXPECT_EQ(g_xlate_locks, 0);
    EXPECT_EQ(g_get_locale_calls, 0);
}

// ---- Translations ------------------------------------------------------------------------

TEST_F(Xlate, EveryTextTranslatesBothWaysOnBothRoutes) {
    // The cast is needed because a braced list in a range-for must have elements of one type, and
    // a bare nullptr does not match "y". A null route leaves the variable unset.
    for (const char *route : {static_cast<const char *>(nullptr), "y"}) {
        ScopedEnv env("LDAP_USE_UNICODE", route);
        for (const Text &t : texts()) {
            ASSERT_TRUE(xlate_test::set_locale(t.locale)) << t.locale;
            for (const Call &call : kCalls) {
                Bytes in = text_in(t, call.from), expected = text_in(t, call.to);
                // Room of exactly the expected size must be enough, so a routine that wants a
                // spare byte or adds a terminator fails here. With 7 bytes more, the same 7 must
                // be reported as left over.
                for (size_t extra : {0u, 7u}) {
                    Result r = run(call.fn, in, expected.size() + extra);
                    std::string what = std::string(t.name) + ", " + call.name + ", route " + (route ? route : "unset");
                    ASSERT_EQ(r.rc, LDAP_SUCCESS) << what;
                    EXPECT_EQ(show(r.written), show(expected)) << what;
                    EXPECT_EQ(r.inleft, 0u) << what;
                    EXPECT_EQ(r.outleft, extra) << what;
                }
            }
        }
    }
}

// Works out the stopping point from the character table. For the Latin-1 text going to UTF-8 with
// room 3, the first two characters take one byte each and the third needs two, so 2 bytes are
// written, one byte of room stays unused and 8 of the 10 input bytes remain. Only the full size
// gives LDAP_SUCCESS; every smaller room, 0 included, gives the overflow code.
TEST_F(Xlate, OutputRoomOfEverySizeStopsAtTheLastWholeCharacter) {
    for (const char *route : {static_cast<const char *>(nullptr), "Y"}) {
        ScopedEnv env("LDAP_USE_UNICODE", route);
        for (const Text &t : texts()) {
            ASSERT_TRUE(xlate_test::set_locale(t.locale)) << t.locale;
            for (const Call &call : kCalls) {
                Bytes in = text_in(t, call.from), full = text_in(t, call.to);
                for (size_t room = 0; room <= full.size(); room++) {
                    // The characters that fit whole, and the input they take.
                    size_t fits = 0, consumed = 0;
                    for (const Char &c : t.chars) {
                        // Stops at the first character that does not fit; a shorter one further on
                        // must not be moved up into the gap.
                        if (fits + form_of(c, call.to).size() > room) break;
                        fits += form_of(c, call.to).size();
                        consumed += form_of(c, call.from).size();
                    }
                    std::string what = std::string(t.name) + ", " + call.name + ", route " +
                                       (route ? route : "unset") + ", room " + std::to_string(room);
                    Result r = run(call.fn, in, room);
                    EXPECT_EQ(r.rc, room < full.size() ? LDAP_XLATE_OUTPUT_OVERFLOW : LDAP_SUCCESS) << what;
                    EXPECT_EQ(show(r.written), show(full.substr(0, fits))) << what;
                    EXPECT_EQ(r.inleft, in.size() - consumed) << what;
                }
            }
        }
    }
}

// On failure the text before the offending character is still delivered, and inleft counts from
// the first byte of that character: "41 E2 82 AC" to Latin-1 writes 41 and leaves 3. The output
// room of 64 exceeds every result, so overflow cannot hide the code being tested.
TEST_F(Xlate, FailuresGiveTheirCodeAndHowFarTheTranslationGot) {
    // Tells on which route a row holds. kBoth rows run twice and must give the same result each
    // time; where the routes differ there is one row for each, such as the emoji that passes
    // directly between UTF-8 forms but has no UCS-2 form to go through.
    enum Route { kDirect, kUnicode, kBoth };
    struct Case {
        const char *name;
        const char *locale;
        XlateFn fn;
        Route route;
        const char *in;
        int rc;
        const char *written;
        unsigned long inleft;
    };
    const Case cases[] = {
        {"EUC-JP cut after its first byte", kEucJpLocale, ldap_xlate_local_to_utf8, kBoth, "41 C6", LDAP_XLATE_INPUT_TRUNCATED, "41", 1},
        {"UTF-8 cut", kLatin1Locale, ldap_xlate_utf8_to_local, kBoth, "41 E2 82", LDAP_XLATE_INPUT_TRUNCATED, "41", 2},
        {"UCS-2 of odd length", kLatin1Locale, ldap_xlate_unicode_to_local, kBoth, "00 41 00", LDAP_XLATE_INPUT_TRUNCATED, "41", 1},
        {"EUC-JP local to UCS-2, cut", kEucJpLocale, ldap_xlate_local_to_unicode, kBoth, "41 C6", LDAP_XLATE_INPUT_TRUNCATED, "00 41", 1},
        {"invalid EUC-JP", kEucJpLocale, ldap_xlate_local_to_utf8, kBoth, "41 FF FF", LDAP_XLATE_BAD_INPUT_CHAR, "41", 2},
        {"invalid UTF-8 in a UTF-8 locale", kUtf8Locale, ldap_xlate_local_to_utf8, kBoth, "41 FF", LDAP_XLATE_BAD_INPUT_CHAR, "41", 1},
        {"UTF-8 byte FF, directly", kLatin1Locale, ldap_xlate_utf8_to_local, kDirect, "41 FF 41", LDAP_XLATE_BAD_INPUT_CHAR, "41", 2},
        // By way of UCS-2 the UTF-8 is read as the converter reads it: FF
        // starts a sequence of 7 bytes.
        {"UTF-8 byte FF, by UCS-2", kLatin1Locale, ldap_xlate_utf8_to_local, kUnicode, "41 FF 41", LDAP_XLATE_INPUT_TRUNCATED, "41", 2},
        {"7-byte sequence, by UCS-2", kLatin1Locale, ldap_xlate_utf8_to_local, kUnicode, "41 FE 82 80 80 80 80 80 41", LDAP_XLATE_NO_TARGET_CHAR, "41", 8},
        {"continuation byte BF", kLatin1Locale, ldap_xlate_utf8_to_local, kBoth, "41 42 BF 41", LDAP_XLATE_BAD_INPUT_CHAR, "41 42", 2},
        {"UTF-8 continuation byte first", kLatin1Locale, ldap_xlate_utf8_to_local, kBoth, "41 80", LDAP_XLATE_BAD_INPUT_CHAR, "41", 1},
        {"lone surrogate", kLatin1Locale, ldap_xlate_unicode_to_local, kBoth, "00 41 D8 00", LDAP_XLATE_BAD_INPUT_CHAR, "41", 2},
        {"euro sign to Latin-1", kLatin1Locale, ldap_xlate_utf8_to_local, kBoth, "41 E2 82 AC", LDAP_XLATE_NO_TARGET_CHAR, "41", 3},
        {"UCS-2 euro sign to Latin-1", kLatin1Locale, ldap_xlate_unicode_to_local, kBoth, "00 41 20 AC", LDAP_XLATE_NO_TARGET_CHAR, "41", 2},
        {"emoji to UCS-2", kUtf8Locale, ldap_xlate_local_to_unicode, kBoth, "41 F0 9F 98 80", LDAP_XLATE_NO_TARGET_CHAR, "00 41", 4},
        {"emoji local to UTF-8, directly", kUtf8Locale, ldap_xlate_local_to_utf8, kDirect, "41 F0 9F 98 80", LDAP_SUCCESS, "41 F0 9F 98 80", 0},
        {"emoji local to UTF-8, by UCS-2", kUtf8Locale, ldap_xlate_local_to_utf8, kUnicode, "41 F0 9F 98 80", LDAP_XLATE_NO_TARGET_CHAR, "41", 4},
        {"emoji UTF-8 to local, directly", kUtf8Locale, ldap_xlate_utf8_to_local, kDirect, "41 F0 9F 98 80", LDAP_SUCCESS, "41 F0 9F 98 80", 0},
        {"emoji UTF-8 to local, by UCS-2", kUtf8Locale, ldap_xlate_utf8_to_local, kUnicode, "41 F0 9F 98 80", LDAP_XLATE_NO_TARGET_CHAR, "41", 4},
        {"overlong NUL, directly", kLatin1Locale, ldap_xlate_utf8_to_local, kDirect, "C0 80 41", LDAP_XLATE_BAD_INPUT_CHAR, "", 3},
        {"overlong NUL, by UCS-2", kLatin1Locale, ldap_xlate_utf8_to_local, kUnicode, "C0 80 41", LDAP_SUCCESS, "00 41", 0},
        {"CJK character with no Latin-1 form", kLatin1Locale, ldap_xlate_utf8_to_local, kBoth, "E6 97 A5", LDAP_XLATE_NO_TARGET_CHAR, "", 3},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(xlate_test::set_locale(c.locale)) << c.locale;
        for (Route route : {kDirect, kUnicode}) {
            if (c.route != kBoth && c.route != route) continue;
            ScopedEnv env("LDAP_USE_UNICODE", route == kUnicode ? "yes" : nullptr);
            std::string what = std::string(c.name) + (route == kUnicode ? ", by UCS-2" : ", directly");
            Bytes in = hex(c.in);
            Result r = run(c.fn, in, 64);
            EXPECT_EQ(r.rc, c.rc) << what;
            EXPECT_EQ(show(r.written), show(hex(c.written))) << what;
            EXPECT_EQ(r.inleft, c.inleft) << what;
        }
    }
}

// Exactly one of the three converters must run for each translation. The values "y", "Y" and "yes"
// send the two UTF-8 calls through UCS-2, while "no", "1", an empty value and an unset variable do
// not. The two calls that read or write UCS-2 themselves use iconv_safe whatever the value.
TEST_F(Xlate, UseUnicodeChoosesTheRouteOfTheUtf8CallsOnly) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    struct Case {
        const char *value;  // NULL: unset
        bool by_unicode;
    };
    const Case cases[] = {{"y", true},   {"Y", true},   {"yes", true},  {"no", false},
                          {"1", false},  {"", false},   {nullptr, false}};
    for (const Case &c : cases) {
        ScopedEnv env("LDAP_USE_UNICODE", c.value);
        const char *name = c.value ? c.value : "(unset)";
        for (const Call &call : kCalls) {
            // Needed for every call, as the expected numbers, including one lock and one unlock,
            // are those of a single translation.
            reset_counts();
            Bytes in = call.from == kUcs2 ? hex("00 41") : Bytes("A");
            Result r = run(call.fn, in, 8);
            ASSERT_EQ(r.rc, LDAP_SUCCESS) << name << ", " << call.name;
            bool unicode = c.by_unicode && call.mode < 2;
            EXPECT_EQ(g_iconv_safe_calls, unicode ? 0 : 1) << name << ", " << call.name;
            EXPECT_EQ(g_to_utf8_transform_calls, unicode && call.mode == 0 ? 1 : 0) << name << ", " << call.name;
            EXPECT_EQ(g_from_utf8_transform_calls, unicode && call.mode == 1 ? 1 : 0) << name << ", " << call.name;
            EXPECT_EQ(g_xlate_locks, 1) << name << ", " << call.name;
            EXPECT_EQ(g_xlate_unlocks, 1) << name << ", " << call.name;
        }
    }
}

// A descriptor kept from an earlier locale would show in the bytes: read as Latin-1, the EUC-JP
// input C6 FC would give C3 86 C3 BC instead of E6 97 A5. The last step goes back to the first
// locale, so returning to a code set used before is covered too.
TEST_F(Xlate, LocaleChangesBetweenTranslationsAreFollowed) {
    struct Step {
        const char *locale;
        const char *local;
        const char *utf8;
    };
    const Step steps[] = {{kLatin1Locale, "E9", "C3 A9"},
                          {kEucJpLocale, "C6 FC", "E6 97 A5"},
                          {kUtf8Locale, "C3 A9", "C3 A9"},
                          {kLatin1Locale, "FC", "C3 BC"}};
    for (const Step &s : steps) {
        ASSERT_TRUE(xlate_test::set_locale(s.locale));
        Result r = run(ldap_xlate_local_to_utf8, hex(s.local), 8);
        EXPECT_EQ(r.rc, LDAP_SUCCESS) << s.locale;
        EXPECT_EQ(show(r.written), show(hex(s.utf8))) << s.locale;
        Result back = run(ldap_xlate_utf8_to_local, hex(s.utf8), 8);
        EXPECT_EQ(show(back.written), show(hex(s.local))) << s.locale;
    }
}

// Sets the library's flag by hand, as a request to reopen. The next translation in that direction
// must both give the right bytes and put the flag back to 0.
TEST_F(Xlate, ResetFlagIsClearedOnceTheDescriptorIsReopened) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    flag_LocalToUtf8 = 1;
    Result r = run(ldap_xlate_local_to_utf8, hex("E9"), 8);
    EXPECT_EQ(r.rc, LDAP_SUCCESS);
    EXPECT_EQ(show(r.written), show(hex("C3 A9")));
    EXPECT_EQ(flag_LocalToUtf8, 0);
}

// ---- The worker ----------------------------------------------------------------------------

TEST_F(Xlate, WorkerMovesTheInputPointerAndRestoresTheOutputPointer) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    char in[] = "caf\xE9!";
    char out[4];
    char *inp = in, *outp = out;
    unsigned long inlen = 5, outlen = sizeof out;
    int rc = ldap_xlate_codepage(&inp, &inlen, &outp, &outlen, "UTF-8", 0, nullptr);
    EXPECT_EQ(rc, LDAP_XLATE_OUTPUT_OVERFLOW);
    EXPECT_EQ(inp, in + 3);
    EXPECT_EQ(inlen, 2u);
    EXPECT_EQ(outp, out);
    EXPECT_EQ(outlen, 1u);
    EXPECT_EQ(Bytes(out, 3), "caf");
}

// These refusals happen with the lock held, unlike those for null arguments to the four calls, so
// each must also release it; a missing unlock would leave the next translation waiting. Pointers
// and lengths have to come back untouched. The rows with a bad mode name a real code set, so that
// the mode alone is the cause.
TEST_F(Xlate, WorkerRefusesUnknownModesAndCodeSetsAfterTakingTheLock) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    struct Case {
        const char *name;
        const char *codepage;
        int mode;
    };
    const Case cases[] = {
        {"mode -1", "UTF-8", -1},
        {"mode 4", "UTF-8", 4},
        {"mode 99", "UCS-2", 99},
        {"unknown code set, mode 0", "NO-SUCH-CODESET", 0},
        {"unknown code set, mode 3", "NO-SUCH-CODESET", 3},
        {"NULL code set", nullptr, 1},
    };
    for (const Case &c : cases) {
        reset_counts();
        char in[] = "abc", out[8];
        char *inp = in, *outp = out;
        unsigned long inlen = 3, outlen = sizeof out;
        int rc = ldap_xlate_codepage(&inp, &inlen, &outp, &outlen, c.codepage, c.mode, nullptr);
        EXPECT_EQ(rc, LDAP_PARAM_ERROR) << c.name;
        EXPECT_EQ(inp, in) << c.name;
        EXPECT_EQ(outp, out) << c.name;
        EXPECT_EQ(inlen, 3u) << c.name;
        EXPECT_EQ(outlen, sizeof out) << c.name;
        EXPECT_EQ(g_xlate_locks, 1) << c.name;
        EXPECT_EQ(g_xlate_unlocks, 1) << c.name;
    }
}

// The worker checks its own pointers, so a direct caller gets the same code as one using the four
// calls. One pointer is null at a time, and both lengths must keep their values through all four
// attempts.
TEST_F(Xlate, WorkerRefusesNullPointers) {
    char in[] = "abc", out[8];
    char *inp = in, *outp = out;
    unsigned long inlen = 3, outlen = sizeof out;
    EXPECT_EQ(ldap_xlate_codepage(nullptr, &inlen, &outp, &outlen, "UTF-8", 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_codepage(&inp, nullptr, &outp, &outlen, "UTF-8", 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_codepage(&inp, &inlen, nullptr, &outlen, "UTF-8", 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_codepage(&inp, &inlen, &outp, nullptr, "UTF-8", 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(inlen, 3u);
    EXPECT_EQ(outlen, sizeof out);
}

// ---- Traces and dumps ------------------------------------------------------------------------

TEST_F(Xlate, TracingOnShowsLocaleAndDumpsBeforeAndAfter) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    struct Case {
        const Call *call;
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {&kCalls[0], "63 61 66 E9", "63 61 66 C3 A9"},
        {&kCalls[1], "63 61 66 C3 A9", "63 61 66 E9"},
        {&kCalls[2], "63 E9", "00 63 00 E9"},
        {&kCalls[3], "00 63 00 E9", "63 E9"},
    };
    for (const Case &c : cases) {
        Collected got;
        trace_into(&got);
        Bytes in = hex(c.in), out = hex(c.out);
        Result r = run(c.call->fn, in, 16);
        ldap_debug = 0;
        std::string name = c.call->name;
        ASSERT_EQ(r.rc, LDAP_SUCCESS) << name;
        ASSERT_EQ(got.traces.size(), 5u) << name;
        EXPECT_EQ(got.traces[0].first, LDAP_DEBUG_XLATE) << name;
        EXPECT_EQ(got.traces[0].second, name + "() locale: en_US.ISO-8859-1\tcodeset: ISO-8859-1\n");
        EXPECT_EQ(got.traces[1].second, name + " input data ( before ): (" + std::to_string(in.size()) + " bytes)\n");
        // Searches instead of comparing the whole, so the test depends only on the hex part of the
        // dump.
        EXPECT_NE(got.traces[2].second.find(dump_hex(in)), std::string::npos) << got.traces[2].second;
        EXPECT_EQ(got.traces[3].second, name + " input data ( after ): (" + std::to_string(out.size()) + " bytes)\n");
        EXPECT_NE(got.traces[4].second.find(dump_hex(out)), std::string::npos) << got.traces[4].second;
    }
}

// The euro sign has no Latin-1 form, so only 41 42 is written. The second dump must still appear
// and must cover those 2 bytes, not the 16 bytes of room.
TEST_F(Xlate, AfterDumpShowsTheTextWrittenUpToAFailure) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    Collected got;
    trace_into(&got);
    Result r = run(ldap_xlate_utf8_to_local, hex("41 42 E2 82 AC"), 16);
    ldap_debug = 0;
    EXPECT_EQ(r.rc, LDAP_XLATE_NO_TARGET_CHAR);
    ASSERT_EQ(got.traces.size(), 5u);
    EXPECT_EQ(got.traces[3].second, "ldap_xlate_utf8_to_local input data ( after ): (2 bytes)\n");
    EXPECT_NE(got.traces[4].second.find("41 42 "), std::string::npos);
}

TEST_F(Xlate, DumpsNeedTheDebugMaskToShareABitWithLevelmapEntry4) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    struct Case {
        unsigned debug, entry4;
        bool dumps;
    };
    // The masks are combined bit by bit: FFFFFFFF with 0 and 1 with 2 share nothing, while 2 with
    // 3 share bit 2. The locale line does not depend on the entry, so without dumps one trace
    // remains out of five.
    const Case cases[] = {{0xFFFFFFFFU, 0, false}, {0x1, 0x2, false}, {0x2, 0x3, true}};
    for (const Case &c : cases) {
        Collected got;
        levelmap[4] = c.entry4;
        trace_into(&got, c.debug);
        Result r = run(ldap_xlate_local_to_utf8, Bytes("ab"), 8);
        ldap_debug = 0;
        EXPECT_EQ(r.rc, LDAP_SUCCESS);
        ASSERT_EQ(got.traces.size(), c.dumps ? 5u : 1u) << c.debug << " " << c.entry4;
        EXPECT_EQ(got.traces[0].first, LDAP_DEBUG_XLATE);
    }
}

// The sink is installed but the mask is 0, so an empty list means that nothing was sent, not that
// nobody listened. The counts show that the locale and code page names are not even fetched when
// no trace will use them.
TEST_F(Xlate, TracingOffCallsNoLocaleFunctionAndWritesNothing) {
    ASSERT_TRUE(xlate_test::set_locale(kLatin1Locale));
    Collected got;
    trace_into(&got, 0);
    for (const Call &call : kCalls) {
        Bytes in = call.from == kUcs2 ? hex("00 41") : Bytes("A");
        EXPECT_EQ(run(call.fn, in, 8).rc, LDAP_SUCCESS) << call.name;
    }
    EXPECT_TRUE(got.traces.empty());
    EXPECT_EQ(g_get_locale_calls, 0);
    EXPECT_EQ(g_get_codepage_calls, 0);
}

// ---- Threads ------------------------------------------------------------------------------------

TEST_F(Xlate, ConcurrentFirstCallsMakeOneMutex) {
    constexpr int kThreads = 16;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> nonzero{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            waiting--;
            while (waiting.load() > 0) {
            }
            if (ldap_init_xlate_mutex() != 0) nonzero++;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(nonzero, 0);
    EXPECT_EQ(g_xlate_mutex_inits, 1);
    EXPECT_EQ(ldap_mutex_lock(&XlateMutex), 0);
    EXPECT_EQ(ldap_mutex_unlock(&XlateMutex), 0);
}

TEST_F(Xlate, SixteenThreadsGiveTheResultsOfOne) {
    ASSERT_TRUE(xlate_test::set_locale(kEucJpLocale));
    // Different texts in every mode, some failing, some too long for their
    // room; the results of one thread first.
    struct Job {
        XlateFn fn;
        Bytes in;
        size_t room;
        Result expected;
    };
    const Text &euc = texts()[1];
    std::vector<Job> jobs;
    for (const Call &call : kCalls) {
        Bytes in = text_in(euc, call.from);
        Bytes out = text_in(euc, call.to);
        jobs.push_back(Job{call.fn, in, out.size(), {}});
        // Half the room forces an overflow, often inside a character: UTF-8 output of 23 bytes
        // gets room 11, where the first four characters take 10 and the next needs 3.
        jobs.push_back(Job{call.fn, in, out.size() / 2, {}});
        // The text ends in a blank, which is one byte in EUC-JP and UTF-8, so cutting a byte there
        // gives a shorter valid text. In UCS-2 it cuts the blank in two, and the translation ends
        // with truncated input.
        jobs.push_back(Job{call.fn, in.substr(0, in.size() - 1), out.size(), {}});
    }
    for (const char *route : {static_cast<const char *>(nullptr), "y"}) {
        ScopedEnv env("LDAP_USE_UNICODE", route);
        // Computed again for each route, before any worker starts, so that the comparison is
        // always with the same route.
        for (Job &j : jobs) j.expected = run(j.fn, j.in, j.room);
        constexpr int kThreads = 16, kRounds = 200;
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; i++) {
                    // Thread number plus round spreads the 12 jobs, so that different calls and
                    // texts meet at the lock in each round. Every thread passes through all jobs
                    // many times in its 200 rounds.
                    const Job &j = jobs[(static_cast<size_t>(t) + static_cast<size_t>(i)) % jobs.size()];
                    Result r = run(j.fn, j.in, j.room);
                    if (r.rc != j.expected.rc || r.written != j.expected.written || r.inleft != j.expected.inleft ||
                        r.outleft != j.expected.outleft)
                        mismatches++;
                }
            });
        }
        // Must come before env goes out of scope, since its destructor changes the environment the
        // workers' translations depend on.
        for (auto &th : threads) th.join();
        EXPECT_EQ(mismatches, 0) << (route ? route : "unset");
    }
}

}  // namespace
