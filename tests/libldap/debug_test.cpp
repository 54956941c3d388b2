// Tests of tracing: what reaches a sink, dumps, the default output and
// LDAP_DEBUG.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ldap-int.h"

namespace {

// Checks the tracing functions by routing their output to a collecting sink, or by watching what a
// child process writes to a file or to standard error. SinkTest installs collect() with its own
// Collected as the context, so a test can compare the level and text of the traces in order of
// arrival. The sink is shared by the whole process, so it is set and cleared around each of these
// tests. FreshProcess cases install no sink and do their tracing inside EXPECT_EXIT.
struct Collected {
    std::vector<std::pair<unsigned, std::string>> traces;
};

void collect(unsigned level, const char *text, void *context) {
    static_cast<Collected *>(context)->traces.emplace_back(level, text);
}

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ldap_set_debug_sink(collect, &got_); }
    // The sink's context points at got_, which dies with the fixture, so the sink has to be
    // cleared before that.
    void TearDown() override { ldap_set_debug_sink(nullptr, nullptr); }
    Collected got_;
};

TEST_F(SinkTest, EachTraceArrivesOnceFullyFormatted) {
    PrintDebug(0xC8010000U, "ldap_copy_controls: return(rc=%d), %d controls copied to %s\n", 0, 3, "here");
    // Long text must arrive uncut and in one piece: a single trace of 3001 characters, newline
    // included.
    std::string long_text(3000, 'x');
    PrintDebug(0xC8110000U, "%s\n", long_text.c_str());
    ASSERT_EQ(got_.traces.size(), 2u);
    EXPECT_EQ(got_.traces[0].first, 0xC8010000U);
    EXPECT_EQ(got_.traces[0].second, "ldap_copy_controls: return(rc=0), 3 controls copied to here\n");
    EXPECT_EQ(got_.traces[1].first, 0xC8110000U);
    EXPECT_EQ(got_.traces[1].second, long_text + "\n");
}

TEST_F(SinkTest, DumpShowsTitleThenOffsetHexAndText) {
    // 19 bytes without the terminating NUL: 16 fill the first row, and X, Y and 0x01 go to a
    // second row at offset 0x10. The unprintable 0x01 appears as a dot in the text column.
    const char bytes[] = "0123456789abcdefXY\x01";
    PrintDebugDump(bytes, 19, "get_ctrls_from_ber: control value:");
    ASSERT_EQ(got_.traces.size(), 3u);
    for (const auto &t : got_.traces) EXPECT_EQ(t.first, 0u);
    EXPECT_EQ(got_.traces[0].second, "get_ctrls_from_ber: control value: (19 bytes)\n");
    EXPECT_EQ(got_.traces[1].second,
              "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n");
    EXPECT_EQ(got_.traces[2].second,
              "00000010  58 59 01                                         XY.\n");
}

TEST_F(SinkTest, EmptyDumpIsTitleOnly) {
    PrintDebugDump("", 0, "nothing");
    ASSERT_EQ(got_.traces.size(), 1u);
    EXPECT_EQ(got_.traces[0].second, "nothing (0 bytes)\n");
}

TEST_F(SinkTest, ConcurrentTracesStayWhole) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++) PrintDebug(0xC8010000U, "thread %d trace %d\n", t, i);
        });
    }
    for (auto &th : threads) th.join();
    // collect() appends without a lock, so the full count of 8 * 200 = 1600 relies on PrintDebug
    // calling the sink from one thread at a time.
    ASSERT_EQ(got_.traces.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto &t : got_.traces) {
        int a, b;
        ASSERT_EQ(std::sscanf(t.second.c_str(), "thread %d trace %d\n", &a, &b), 2) << t.second;
        // sscanf ignores whatever follows the second number, so the text is rebuilt from both
        // numbers and compared whole to catch traces that ran together.
        EXPECT_EQ(t.second, "thread " + std::to_string(a) + " trace " + std::to_string(b) + "\n");
    }
}

TEST(LevelMap, StartsWithAllBitsSet) {
    for (unsigned i = 0; i < LDAP_LEVELMAP_SIZE; i++) EXPECT_EQ(levelmap[i], 0xFFFFFFFFU) << i;
}

// The default output and LDAP_DEBUG are read once per process, so each case
// runs in a fresh process of its own (a re-executed death test).
class FreshProcess : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(FreshProcess, DefaultOutputAppendsToDebugFile) {
    std::string path = ::testing::TempDir() + "qorldap_debug_file.txt";
    {
        // The re-executed child runs this test from its start and seeds the file again. Opening it
        // truncates, so "earlier" is still there just once.
        std::ofstream seed(path);
        seed << "earlier\n";
    }
    EXPECT_EXIT(
        {
            setenv("LDAP_DEBUG_FILE", path.c_str(), 1);
            PrintDebug(0xC8010000U, "to the file %d\n", 7);
            PrintDebugDump("A", 1, "t");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The hex column is 16 * 3 = 48 characters wide. "41" takes 2 of them, which leaves 46 blanks
    // before the space that precedes the text.
    EXPECT_EQ(read_file(path), "earlier\nto the file 7\nt (1 bytes)\n00000000  41" + std::string(46, ' ') + " A\n");
    std::remove(path.c_str());
}

TEST_F(FreshProcess, DefaultOutputIsStandardError) {
    EXPECT_EXIT(
        {
            unsetenv("LDAP_DEBUG_FILE");
            PrintDebug(0xC8110000U, "on stderr %s\n", "now");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "on stderr now\n");
}

TEST_F(FreshProcess, InitDebugReadsTheMaskOnce) {
    // Decimal and 0x or 0X hexadecimal are accepted up to 4294967295. Empty, signed, partly
    // numeric, digitless or larger values give 0 as a whole: "12abc" does not become 12.
    struct Case {
        const char *value;
        unsigned expected;
    } cases[] = {
        {"16", 16}, {"0x10", 16}, {"0XC8010000", 0xC8010000U}, {"4294967295", 0xFFFFFFFFU},
        {"", 0}, {"12abc", 0}, {"-1", 0}, {"0x", 0}, {"4294967296", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                setenv("LDAP_DEBUG", c.value, 1);
                InitDebug();
                setenv("LDAP_DEBUG", "99", 1);
                InitDebug();  // read once: the later value is not seen
                std::exit(ldap_debug == c.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "LDAP_DEBUG=\"" << c.value << "\"";
    }
}

}  // namespace
