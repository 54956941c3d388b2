// Tests of base64 and the numeric OID check shared by the library and the
// tool (common/syntax.cpp, compiled in: its names are hidden in the
// library): round trips over every length of a block, the forms refused
// (padding in the wrong place, non-zero bits after the padding, characters
// outside the alphabet), and OIDs by RFC 4512.
#include <gtest/gtest.h>

#include <string>

#include "syntax.h"

namespace {

std::string encode(const std::string &in) {
    std::string out(QORLDAP_BASE64_SIZE(in.size()), '?');
    size_t n = qorldap_base64_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data());
    EXPECT_EQ(n, out.size());
    return out;
}

// The decoded bytes, or "(refused)".
std::string decode(const std::string &in) {
    std::string out(in.size() / 4 * 3, '?');
    size_t n = qorldap_base64_decode(in.data(), in.size(), reinterpret_cast<unsigned char *>(out.data()));
    if (n == static_cast<size_t>(-1)) return "(refused)";
    out.resize(n);
    return out;
}

TEST(Base64, EncodesAndDecodesEveryTailLength) {
    const std::string all = std::string("\0\x01\xfe\xff", 4) + "any text, with /+= in it";
    for (size_t n = 0; n <= all.size(); n++) {
        std::string in = all.substr(0, n);
        EXPECT_EQ(decode(encode(in)), in) << "n=" << n;
    }
    EXPECT_EQ(encode("a"), "YQ==");
    EXPECT_EQ(encode("ab"), "YWI=");
    EXPECT_EQ(encode("abc"), "YWJj");
}

TEST(Base64, RefusesWhatIsNoBase64) {
    struct {
        const char *in;
        const char *why;
    } cases[] = {
        {"YQ=", "length no multiple of four"},
        {"YR==", "non-zero bits after the padding of one byte"},
        {"YWJ=", "non-zero bits after the padding of two bytes"},
        {"Y===", "three padding characters"},
        {"====", "padding alone"},
        {"YQ==YWJj", "padding before the last group"},
        {"YW=j", "padding inside a group"},
        {"YW J", "a space"},
        {"YW-j", "a character of the URL alphabet"},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.in), "(refused)") << c.why << ": " << c.in;
    EXPECT_EQ(decode(""), "");
}

TEST(NumericOid, FollowsRfc4512) {
    struct {
        const char *oid;
        int expected;
    } cases[] = {
        {"1.2", 1},   {"0.0", 1},     {"2.5.4.3", 1}, {"1.3.6.1.4.1.4203.1.10.2", 1}, {"10.20", 1},
        {"", 0},      {"1", 0},       {"1.", 0},      {".1", 0},  {"1..2", 0},  {"01.2", 0},
        {"1.02", 0},  {"1.2.x", 0},   {"1.2 ", 0},    {"cn", 0},  {"1.-2", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qorldap_is_numeric_oid(c.oid, std::char_traits<char>::length(c.oid)), c.expected) << c.oid;
    }
    // Only the n bytes given count.
    EXPECT_EQ(qorldap_is_numeric_oid("1.2=value", 3), 1);
}

}  // namespace
