// Tests of the error module: the table of result codes and messages,
// ldap_perror's output, the handle's error state with its copies under
// allocation failure, ldap_result2error on received result messages, and the
// library's two helpers that record a code with a text.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "lderror.h"
#include "trace_capture.h"

namespace {

using qorldap_test::capture_stderr;
using qorldap_test::TraceCapture;

// The unique_ptr calls this only for a non-null handle, so a failed ldap_init needs no special
// case.
struct Unbinder {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbinder>;

// ADD_FAILURE marks the test failed but does not leave it, and an ASSERT macro cannot be used in a
// function that returns a value. The null handle therefore reaches the caller, and each test has
// to check it with ASSERT_NE before its first use.
Handle new_handle() {
    Handle ld(ldap_init("localhost", 0));
    if (ld == nullptr) ADD_FAILURE() << "ldap_init failed";
    return ld;
}

// Turns a C string into a form that EXPECT_EQ compares by content and prints readably, with NULL
// allowed. The quotes keep the three cases apart: a null pointer gives NULL, an empty string gives
// two quote marks, and a string holding the word NULL comes out quoted.
std::string or_null(const char *s) { return s != nullptr ? "\"" + std::string(s) + "\"" : "NULL"; }

// ---- The table ------------------------------------------------------------------

struct CodeMessage {
    int code;
    const char *message;
};

// The whole table in its own order.
constexpr CodeMessage kTable[] = {
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Timelimit exceeded"},
    {4, "Sizelimit exceeded"},
    {5, "Compare false"},
    {6, "Compare true"},
    {7, "Strong authentication not supported"},
    {8, "Strong authentication required"},
    {9, "Partial results and referral received"},
    {16, "No such attribute"},
    {10, "Referral returned"},
    {11, "Administration limit exceeded"},
    {12, "Critical extension not supported"},
    {13, "Confidentiality is required"},
    {14, "SASL Bind in progress"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Object is a leaf"},
    {36, "Alias dereferencing problem"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "DSA is busy"},
    {52, "DSA is unavailable"},
    {53, "DSA is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on nonleaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Affects multiple DSAS"},
    {80, "Unknown error"},
    {81, "Can't contact LDAP server"},
    {82, "Local error"},
    {83, "Encoding error"},
    {84, "Decoding error"},
    {85, "Timed out"},
    {86, "Unknown authentication method"},
    {87, "Bad search filter"},
    {88, "User cancelled operation"},
    {89, "Bad parameter to an ldap routine"},
    {90, "Out of memory"},
    {91, "Connection error"},
    {92, "Not Supported"},
    {93, "Control not found"},
    {94, "No results returned"},
    {95, "More result to return"},
    {96, "URL doesn't begin with ldap://"},
    {97, "URL has no DN (required)"},
    {98, "URL scope string is invalid"},
    {99, "can't allocate memory space"},
    {100, "Client loop"},
    {101, "Referral limit exceeded"},
    {112, "ldap_ssl_client_init successfully called previously in this process."},
    {113, "SSL initialization call failed"},
    {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {115, "An invalid ssl parameter was previously specified."},
    {116, "Failed to connect to ssl server."},
    {117, "Failed to identify the maximum SSL encryption level for this host."},
    {118, "The SSL library cannot be loaded."},
    {119, "SSL Keyring file not found"},
    {120, "SSL password not specified"},
    {128, "No explicit owner found"},
    {129, "Could not obtain lock"},
    {133, "LDAP servers found"},
    {134, "Truncated DNS results"},
    {135, "Invalid DNS data"},
    {136, "Can't resolve system domain or nameserver"},
    {137, "DNS Configuration file error"},
    {160, "Output buffer overflow"},
    {161, "Input buffer truncated"},
    {162, "Unusable input character"},
    {163, "No codeset point to map to"},
    {176, "NT Registry file not found"},
    {177, "Cannot open NT Registry"},
    {178, "Cannot find NT Registry entry"},
    {192, "Plugin configuration file not opened"},
    {193, "Plugin library not loaded"},
    {194, "Plugin function not resolved"},
    {195, "Plugin library not initialized"},
    {196, "Plugin function could not bind"},
    {208, "gss_init_sec_context failed"},
};
// Pins the number of rows, so that one lost or added by accident stops the build: the loop over
// the table would not notice a missing row. A deliberate change to the table has to change this
// number too.
static_assert(sizeof kTable / sizeof kTable[0] == 92);

TEST(ErrorTable, EveryCodeHasItsMessageFromOneStoredText) {
    for (const CodeMessage &row : kTable) {
        const char *text = ldap_err2string(row.code);
        EXPECT_STREQ(text, row.message) << "code " << row.code;
        // Stored once, handed out as stored: the same pointer every time.
        EXPECT_EQ(text, ldap_err2string(row.code)) << "code " << row.code;
    }
}

// Most of these values sit in the holes between the table's groups, often right at an edge: 22 and
// 31 bound the hole between 21 and 32, 72 follows 71, and 102 follows 101. INT_MIN and INT_MAX
// cover a lookup that would use the code as an index. Code 80 has the same text as its own table
// entry, so the text alone does not tell whether a code is known.
TEST(ErrorTable, CodesOutsideTheTableAreUnknownError) {
    // -1 is the terminating row's code and 15 the gap before row 16's code.
    for (int code : {15, -1, 22, 31, 72, 102, 123, 130, 132, 138, 164, 198, 209, 255, 1000, INT_MIN, INT_MAX}) {
        EXPECT_STREQ(ldap_err2string(code), "Unknown error") << "code " << code;
    }
}

TEST(ErrorTable, TheCodesAddedBesideTheTableHaveTexts) {
    // Relies on the URL error codes being consecutive from the first constant to the last. Only
    // the fallback text is ruled out here; the exact wording is checked for single codes below.
    for (int code = LDAP_URL_ERR_PARAM; code <= LDAP_URL_ERR_BADEXTS; code++) {
        EXPECT_STRNE(ldap_err2string(code), "Unknown error") << "code " << code;
    }
    EXPECT_STREQ(ldap_err2string(LDAP_URL_ERR_BADPORT), "URL port is invalid");
    // And the other codes added beside the table.
    EXPECT_STREQ(ldap_err2string(LDAP_ASSERTION_FAILED), "Assertion failed");
    EXPECT_STREQ(ldap_err2string(LDAP_PLUG_VERSION_MISMATCH), "Plugin does not implement this SASL contract version");
    EXPECT_STREQ(ldap_err2string(LDAP_CANNOT_CANCEL), "Cannot cancel");
}

// One lookup finds its code and the other does not, and both must trace. The total of two entries
// also shows that neither path writes a further line.
TEST(ErrorTable, LookupTracesItsEntry) {
    TraceCapture cap;
    ldap_err2string(LDAP_NO_SUCH_OBJECT);
    ldap_err2string(1000);
    ASSERT_EQ(cap.entries().size(), 2u);
    EXPECT_TRUE(cap.contains(LDAP_DEBUG_TRACE, "ldap_err2string\n"));
    EXPECT_EQ(cap.count("ldap_err2string\n"), 2u);
}

// ---- ldap_perror --------------------------------------------------------------------

struct PerrorCase {
    const char *name;
    int code;
    // NULL and the empty string have the same effect on the output: the matched line is left out.
    // The same holds for the text and its additional info line.
    const char *matched;
    const char *text;
    // NULL is printed as an empty prefix, so the line then starts with the colon.
    const char *prefix;
    // Everything written to stderr, with the prefix repeated on each line. For a code outside the
    // table this is a single line with the number, even when a matched DN and a text are set.
    const char *expected;
};

constexpr PerrorCase kPerrorCases[] = {
    {"matched DN, empty text", 32, "dc=example,dc=com", "", "search",
     "search: No such object\nsearch: matched: dc=example,dc=com\n"},
    {"NULL prefix, success", 0, nullptr, nullptr, nullptr, ": Success\n"},
    {"additional info only", 49, "", "wrong password", "bind",
     "bind: Invalid credentials\nbind: additional info: wrong password\n"},
    {"all three lines", 32, "dc=com", "no such entry", "p",
     "p: No such object\np: matched: dc=com\np: additional info: no such entry\n"},
    {"code 80 is in the table", 80, nullptr, "x", "p", "p: Unknown error\np: additional info: x\n"},
    {"code outside the table", 1000, "dc=com", "text", "pfx", "pfx: Not an LDAP errno 1000\n"},
    {"terminator code", -1, nullptr, nullptr, "pfx", "pfx: Not an LDAP errno -1\n"},
};

// Each case loads the handle through ldap_set_lderrno, prints it, and then reads the state back to
// show that printing neither cleared nor changed it.
TEST(Perror, WritesTheErrorStateAndLeavesItAsItWas) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    for (const PerrorCase &c : kPerrorCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ldap_set_lderrno(ld.get(), c.code, c.matched, c.text), LDAP_SUCCESS);
        // Created after the state is set, so that only what ldap_perror traces is captured.
        TraceCapture cap;
        std::string out = capture_stderr([&] { ldap_perror(ld.get(), c.prefix); });
        EXPECT_EQ(out, c.expected);
        // The single entry also shows that ldap_perror does not get its message through
        // ldap_err2string, which would add a trace line of its own.
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"ldap_perror\n"});
        char *m = nullptr;
        char *s = nullptr;
        // Hands out copies that the caller owns, hence the two calls to free below; free accepts
        // the NULL that a missing string gives.
        EXPECT_EQ(ldap_get_lderrno(ld.get(), &m, &s), c.code);
        EXPECT_EQ(or_null(m), or_null(c.matched));
        EXPECT_EQ(or_null(s), or_null(c.text));
        std::free(m);
        std::free(s);
    }
}

// Covers a null handle and one whose eye catcher does not match. For both, the output must be that
// of the C library's perror, built from errno and not from the LDAP code stored in the handle.
TEST(Perror, WithoutAUsableHandleFallsBackToPerror) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    // A code with a known message, so that reading it by mistake would show up in the output as
    // "No such object".
    ld->ld_errno = LDAP_NO_SUCH_OBJECT;
    const char kept = ld->ld_eyecatcher[3];
    // One changed byte is enough to make the handle count as foreign. The old byte is kept,
    // because the handle must be recognisable again when ldap_unbind releases it at the end of the
    // test.
    ld->ld_eyecatcher[3] = 'X';
    std::vector<unsigned char> before(sizeof(LDAP));
    // A byte copy of the whole structure, padding included, so that the memcmp below finds a write
    // to any field.
    std::memcpy(before.data(), ld.get(), sizeof(LDAP));
    const std::string expected = std::string("pfx: ") + std::strerror(ENOENT) + "\n";
    for (LDAP *handle : {static_cast<LDAP *>(nullptr), ld.get()}) {
        std::string out = capture_stderr([&] {
            // Set inside the captured call, directly before ldap_perror, because the work of
            // redirecting stderr may itself change errno.
            errno = ENOENT;
            ldap_perror(handle, "pfx");
        });
        EXPECT_EQ(out, expected) << (handle == nullptr ? "NULL handle" : "foreign handle");
    }
    EXPECT_EQ(std::memcmp(before.data(), ld.get(), sizeof(LDAP)), 0) << "foreign handle was written";
    ld->ld_eyecatcher[3] = kept;
}

// ---- Error state --------------------------------------------------------------------

TEST(ErrorState, SetStoresCopiesThatGetHandsOutAsCopies) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    std::string matched = "dc=example";
    std::string text = "no entry";
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, matched.c_str(), text.c_str()), LDAP_SUCCESS);
    EXPECT_NE(ld->ld_matched, matched.c_str());
    matched[0] = 'X';  // the handle kept its own copy
    char *m = nullptr;
    char *s = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld.get(), &m, &s), LDAP_NO_SUCH_OBJECT);
    EXPECT_STREQ(m, "dc=example");
    EXPECT_STREQ(s, "no entry");
    // Three separate buffers exist by now: the caller's string, the handle's copy and the copy
    // handed out. Only the last is the test's to free.
    EXPECT_NE(m, ld->ld_matched);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_NO_SUCH_OBJECT);

    // A later set replaces the handle's strings, not the ones handed out.
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_INVALID_SYNTAX, nullptr, "bad value"), LDAP_SUCCESS);
    EXPECT_STREQ(m, "dc=example");
    EXPECT_STREQ(s, "no entry");
    std::free(m);
    std::free(s);
    EXPECT_EQ(ld->ld_matched, nullptr);
    EXPECT_STREQ(ld->ld_error, "bad value");

    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_SUCCESS, nullptr, nullptr), LDAP_SUCCESS);
    // A non-null marker that is never dereferenced. It shows that the outputs are actively set to
    // NULL when the handle has no strings, rather than left as they were.
    m = s = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), &m, &s), LDAP_SUCCESS);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(s, nullptr);
}

// The arguments point at the very strings the call replaces. The new copies therefore have to be
// made before the old ones are freed; in the other order the call would read freed memory.
TEST(ErrorState, SetAcceptsTheHandlesOwnStrings) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), 32, "dc=a", "text"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), 33, ld->ld_matched, ld->ld_error), LDAP_SUCCESS);
    EXPECT_EQ(ld->ld_errno, 33);
    EXPECT_STREQ(ld->ld_matched, "dc=a");
    EXPECT_STREQ(ld->ld_error, "text");
}

TEST(ErrorState, GetWithoutOutputsOrHandle) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_BUSY, "dc=a", "busy"), LDAP_SUCCESS);
    // Arms the injector for the first allocation, though none is expected: with both outputs null
    // there is nothing to copy. The count is read before the injector is stopped, and the checks
    // come after that, so their own allocations stay out of it.
    qorldap_test::fail_allocation(1);
    int rc = ldap_get_lderrno(ld.get(), nullptr, nullptr);
    unsigned allocations = qorldap_test::allocations_seen();
    qorldap_test::stop_failing_allocations();
    EXPECT_EQ(rc, LDAP_BUSY);
    EXPECT_EQ(allocations, 0u);

    // Two different markers, so that an output that was cleared, written or swapped would be
    // noticed. Without a handle the call returns the error and leaves both alone, unlike the case
    // of a handle without strings, where they become NULL.
    char *m = reinterpret_cast<char *>(1);
    char *s = reinterpret_cast<char *>(2);
    EXPECT_EQ(ldap_get_lderrno(nullptr, &m, &s), LDAP_PARAM_ERROR);
    EXPECT_EQ(m, reinterpret_cast<char *>(1));
    EXPECT_EQ(s, reinterpret_cast<char *>(2));
    EXPECT_EQ(ldap_get_errno(nullptr), LDAP_PARAM_ERROR);
}

// The code is recorded even when a copy fails, while the return value reports the lack of memory.
// If allocation 1 fails, both strings end up NULL; if allocation 2 fails, the matched DN is kept
// and only the text is NULL. The old strings never survive.
TEST(ErrorState, SetUnderAllocationFailure) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    // An ASSERT in a lambda leaves only the lambda, so a failure here is reported but does not end
    // the test.
    auto reset = [&] { ASSERT_EQ(ldap_set_lderrno(ld.get(), 1, "old matched", "old text"), LDAP_SUCCESS); };
    reset();
    int rc = 0;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, "dc=example", "no entry"); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(ld->ld_errno, LDAP_NO_SUCH_OBJECT);
            // The matched DN is copied first, then the message text.
            bool matched_copied = !failed || k > 1;
            EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : LDAP_SUCCESS);
            EXPECT_EQ(or_null(ld->ld_matched), matched_copied ? "\"dc=example\"" : "NULL");
            EXPECT_EQ(or_null(ld->ld_error), failed ? "NULL" : "\"no entry\"");
            // Puts the old strings back before the next round. Otherwise a NULL left by this round
            // could pass for the result of the next.
            reset();
        });
    // Exactly two allocations, one for each string. A further one inside ldap_set_lderrno would
    // change this count and the meaning of k above.
    EXPECT_EQ(injected, 2u);
}

// Unlike setting, reading does not report a failed copy: the return value stays the handle's code
// and only the output concerned becomes NULL. The two copies are independent, so with allocation 1
// failing the text is still delivered.
TEST(ErrorState, GetUnderAllocationFailure) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_BUSY, "dc=example", "busy"), LDAP_SUCCESS);
    int rc = 0;
    char *m = nullptr;
    char *s = nullptr;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_get_lderrno(ld.get(), &m, &s); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(rc, LDAP_BUSY);
            EXPECT_EQ(or_null(m), failed && k == 1 ? "NULL" : "\"dc=example\"");
            EXPECT_EQ(or_null(s), failed && k == 2 ? "NULL" : "\"busy\"");
            std::free(m);
            std::free(s);
        });
    EXPECT_EQ(injected, 2u);
}

// ---- Recording a code and a text from inside the library ------------------------

// Holds the handle's lock as a call on it does.
class HeldLock {
  public:
    // Uses EXPECT because ASSERT cannot be used in a constructor.
    explicit HeldLock(LDAP *ld) : mutex_(&ld->ld_threadSafetySupport->mutex) {
        EXPECT_EQ(pthread_mutex_lock(mutex_), 0);
    }
    ~HeldLock() { EXPECT_EQ(pthread_mutex_unlock(mutex_), 0); }
    // A copy would unlock the same mutex a second time when it is destroyed.
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

// With the lock held only the helper for lock holders records the text: the
// other one goes through ldap_set_lderrno, whose second lock fails.
TEST(ErrorState, TextHelpersWithTheLockHeldAndWithout) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    struct Case {
        const char *name;
        int code;
        const char *text;  // nullptr: the handle's own text, "old text"
        // A flag rather than a pointer, because the handle's text is replaced in every round and
        // its address is known only at the time of the call.
        bool own_text;
    };
    const Case kCases[] = {
        {"a text", LDAP_NOT_SUPPORTED, "The connection is not secured by TLS", false},
        {"no text", LDAP_NO_MEMORY, nullptr, false},
        {"the handle's own text", LDAP_LOCAL_ERROR, nullptr, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ldap_set_lderrno(ld.get(), 1, "old matched", "old text"), LDAP_SUCCESS);
        std::string expected = c.own_text ? "\"old text\"" : or_null(c.text);
        {
            HeldLock held(ld.get());
            // The return value is the code passed in even though it was not recorded. The handle
            // instead gets the code for the failed lock, and both strings keep their old values,
            // which is why the own-text case can still use them below.
            EXPECT_EQ(qorldap::set_error_text(ld.get(), c.code, c.text), c.code);
            EXPECT_EQ(ld->ld_errno, LDAP_LOCK_NOT_OBTAINED);
            EXPECT_STREQ(ld->ld_error, "old text");
            EXPECT_STREQ(ld->ld_matched, "old matched");
            // Has to be read at this point: it is the handle's current string, which the next call
            // replaces while also using it as its source.
            const char *text = c.own_text ? ld->ld_error : c.text;
            EXPECT_EQ(qorldap::set_error_text_locked(ld.get(), c.code, text), c.code);
            EXPECT_EQ(ld->ld_errno, c.code);
            EXPECT_EQ(or_null(ld->ld_error), expected);
            if (c.text != nullptr) {
                EXPECT_NE(ld->ld_error, c.text);
            }
            // Both helpers record only a code and a text, so a matched DN left from an earlier
            // error is dropped.
            EXPECT_EQ(ld->ld_matched, nullptr);
        }
        // Without the lock the other helper gives the same state.
        ASSERT_EQ(ldap_set_lderrno(ld.get(), 1, "old matched", "old text"), LDAP_SUCCESS);
        EXPECT_EQ(qorldap::set_error_text(ld.get(), c.code, c.own_text ? ld->ld_error : c.text), c.code);
        EXPECT_EQ(ld->ld_errno, c.code);
        EXPECT_EQ(or_null(ld->ld_error), expected);
        EXPECT_EQ(ld->ld_matched, nullptr);
    }
}

// The helper returns the code it was given whether or not the text could be copied, where
// ldap_set_lderrno would return LDAP_NO_MEMORY. A failed copy shows only as a NULL text beside the
// new code.
TEST(ErrorState, TextHelperForLockHoldersUnderAllocationFailure) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), 1, "old matched", "old text"), LDAP_SUCCESS);
    // Declared after the handle and so destroyed before it: the mutex is unlocked while the handle
    // still exists.
    HeldLock held(ld.get());
    int rc = 0;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = qorldap::set_error_text_locked(ld.get(), LDAP_NO_SUCH_OBJECT, "no entry"); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
            EXPECT_EQ(ld->ld_errno, LDAP_NO_SUCH_OBJECT);
            EXPECT_EQ(or_null(ld->ld_error), failed ? "NULL" : "\"no entry\"");
            EXPECT_EQ(ld->ld_matched, nullptr);
        });
    EXPECT_EQ(injected, 1u);
}

// ---- ldap_result2error ----------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// One TLV with a short-form length.
Bytes tlv(uint8_t tag, const Bytes &contents) {
    // The length is a single byte whose top bit must stay clear, so the contents may be at most
    // 127 bytes long. Nothing checks this; 128 bytes would already be read as a long-form length.
    Bytes out{tag, static_cast<uint8_t>(contents.size())};
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes octets(const std::string &s) { return tlv(0x04, Bytes(s.begin(), s.end())); }

// An ENUMERATED in its shortest two's-complement form.
Bytes enumerated(int value) {
    // Starts from all four bytes and drops leading ones that only repeat the sign. 1000 is 00 00
    // 03 e8 and becomes 03 e8. For 128 the zero before 80 has to stay, since 80 alone would read
    // as -128. The size check keeps the last byte, so 0 is encoded as one zero byte.
    Bytes be;
    auto v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) be.push_back(static_cast<uint8_t>(v >> shift));
    while (be.size() > 1 && ((be[0] == 0x00 && !(be[1] & 0x80)) || (be[0] == 0xff && (be[1] & 0x80)))) {
        be.erase(be.begin());
    }
    return tlv(0x0a, be);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The protocol operation of an LDAPResult-shaped response.
Bytes result_op(uint8_t tag, int code, const std::string &matched, const std::string &text) {
    // For code 32, "dc=example" and an empty text, the contents are 3 + 12 + 2 = 17 bytes, so the
    // message starts with the tag and the length byte 0x11.
    return tlv(tag, cat({enumerated(code), octets(matched), octets(text)}));
}

// These two must stay above kResultCases, which copies them during start-up: objects in one source
// file are initialised in the order of their definitions.
const Bytes kEntryOp = tlv(0x64, cat({octets("cn=a,dc=example"), tlv(0x30, {})}));
const Bytes kReferenceOp = tlv(0x73, octets("ldap://other/dc=example"));

struct MessageSpec {
    int type;
    Bytes op;
};

// A chain of received messages as the exchange makes them: calloc'ed, each
// lm_ber positioned at its protocol operation; ldap_msgfree releases it.
LDAPMessage *make_chain(const std::vector<MessageSpec> &specs) {
    LDAPMessage *head = nullptr;
    // Points at the place where the next message is to be hooked in: first the head, then the
    // lm_chain of the message just added. The list thus keeps the order of the specs, and calloc's
    // zeroed lm_chain ends it.
    LDAPMessage **link = &head;
    for (const MessageSpec &spec : specs) {
        auto *msg = static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage)));
        msg->lm_msgid = 7;
        msg->lm_msgtype = spec.type;
        berval bv{static_cast<ber_len_t>(spec.op.size()),
                  const_cast<char *>(reinterpret_cast<const char *>(spec.op.data()))};
        msg->lm_ber = ber_init(&bv);
        *link = msg;
        link = &msg->lm_chain;
    }
    return head;
}

struct Result2ErrorCase {
    const char *name;
    std::vector<MessageSpec> chain;
    // Both the return value and the code left in the handle.
    int expected;
    const char *matched;
    const char *text;
};

// Only the last message counts: a chain that starts with a complete result but ends in an entry is
// a parameter error. In the row cut short, the header announces 5 bytes and only 4 follow. In the
// one without message text the lengths agree and code 32 is readable, yet the missing third
// element makes the whole result a decoding error.
const Result2ErrorCase kResultCases[] = {
    {"bind result", {{0x61, result_op(0x61, 49, "", "bad credentials")}}, 49, "", "bad credentials"},
    {"entries and a reference before the result",
     {{0x64, kEntryOp}, {0x73, kReferenceOp}, {0x64, kEntryOp}, {0x65, result_op(0x65, 32, "dc=example", "")}},
     32, "dc=example", ""},
    {"result code outside the table", {{0x65, result_op(0x65, 1000, "dc=x", "odd")}}, 1000, "dc=x", "odd"},
    {"chain ending in an entry", {{0x65, result_op(0x65, 0, "", "")}, {0x64, kEntryOp}}, LDAP_PARAM_ERROR,
     nullptr, nullptr},
    {"chain ending in a reference", {{0x64, kEntryOp}, {0x73, kReferenceOp}}, LDAP_PARAM_ERROR, nullptr,
     nullptr},
    {"result cut short", {{0x65, Bytes{0x65, 0x05, 0x0a, 0x01, 0x00, 0x04}}}, LDAP_DECODING_ERROR, nullptr,
     nullptr},
    // Nothing of a result that cannot be read whole is kept.
    {"result without message text", {{0x65, tlv(0x65, cat({enumerated(32), octets("dc=com")}))}},
     LDAP_DECODING_ERROR, nullptr, nullptr},
    {"truncated header", {{0x67, Bytes{0x67}}}, LDAP_DECODING_ERROR, nullptr, nullptr},
};

TEST(Result2Error, SetsTheStateFromTheLastMessage) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    for (const Result2ErrorCase &c : kResultCases) {
        SCOPED_TRACE(c.name);
        LDAPMessage *chain = make_chain(c.chain);
        LDAPMessage *last = chain;
        while (last->lm_chain != nullptr) last = last->lm_chain;
        // Remembers the read position before the first call. Only the position and end pointers
        // are compared later.
        const BerElement before = *last->lm_ber;
        // Two calls that keep the chain, then one that frees it. The second shows that the first
        // left the message readable. The freeing call has to come last, as chain and last are
        // dangling after it.
        for (int freeit : {0, 0, 1}) {
            // Code 5 and the old strings are not expected by any case, so a call that failed to
            // update the state would be caught in every round, including the repeated ones.
            ASSERT_EQ(ldap_set_lderrno(ld.get(), 5, "old matched", "old text"), LDAP_SUCCESS);
            if (freeit == 0) {
                TraceCapture cap;
                EXPECT_EQ(ldap_result2error(ld.get(), chain, freeit), c.expected);
                EXPECT_TRUE(cap.contains(LDAP_DEBUG_TRACE, "ldap_result2error\n"));
                // The message keeps its position for a later reader.
                EXPECT_EQ(last->lm_ber->ber_ptr, before.ber_ptr);
                EXPECT_EQ(last->lm_ber->ber_end, before.ber_end);
            } else {
                // The chain goes; a leak of it is caught by the sanitizer build.
                EXPECT_EQ(ldap_result2error(ld.get(), chain, freeit), c.expected);
            }
            EXPECT_EQ(ld->ld_errno, c.expected);
            EXPECT_EQ(or_null(ld->ld_matched), or_null(c.matched));
            EXPECT_EQ(or_null(ld->ld_error), or_null(c.text));
        }
    }
}

// Returns the same code as a chain that ends in an entry, but there the error is recorded and the
// strings are dropped, while here the handle keeps its state. The request to free is harmless
// without a chain.
TEST(Result2Error, NullMessageTouchesNothing) {
    Handle ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_lderrno(ld.get(), 5, "m", "s"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_result2error(ld.get(), nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_errno, 5);
    EXPECT_STREQ(ld->ld_matched, "m");
    EXPECT_STREQ(ld->ld_error, "s");
}

}  // namespace
