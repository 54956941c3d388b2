// Tests of the code unit and UTF-8 converters: the forms of both
// directions, bad input, the one result block, agreement with a plain
// one-character-at-a-time model of the algorithm at every length up to 300
// bytes and every alignment, allocation failure, refusal of inputs too large
// for 32-bit sizes, and agreement with glibc's iconv and ICU on random text,
// on mixed scripts in runs of every length from 1 to 20, and on 16 MiB.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap.h"
#include "loopback_server.h"
#include "ucsconv.h"

namespace {

using Bytes = qorldap_test::Bytes;

// Bytes from hex text and back, shared with the other tests.
using qorldap_test::hex;

std::string show(const Bytes &bytes) { return qorldap_test::to_hex(bytes); }

// Marks outputs that a converter must leave alone.
unsigned char g_untouched_cell;
unsigned char *const kUntouchedPtr = &g_untouched_cell;
constexpr unsigned kUntouchedLength = 0xDEADBEEF;

// What one call gave back. The input sits in a heap block of exactly its
// size, so that a read past its end is caught in the sanitizer build.
struct Outcome {
    int rc = -1;
    Bytes out;
    unsigned width = 0;
    bool ptr_untouched = false;
    bool length_untouched = false;
    bool null_and_zero = false;  // *outBufferPtr NULL and *outBufferLength 0
};

std::unique_ptr<unsigned char[]> exact_copy(const Bytes &in) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[in.size()]);
    if (!in.empty()) std::memcpy(block.get(), in.data(), in.size());
    return block;
}

Outcome finish(int rc, unsigned char *out, unsigned length) {
    Outcome o;
    o.rc = rc;
    o.ptr_untouched = out == kUntouchedPtr;
    o.length_untouched = length == kUntouchedLength;
    o.null_and_zero = out == nullptr && length == 0;
    if (rc == LDAP_SUCCESS) {
        o.out.assign(out, out + length);
        convert_free(out);
    }
    return o;
}

// Arms the allocation-failure fixture around one converter call only, so
// that the test's own allocations are never counted: the k-th allocation
// of the call fails (k = 0: none armed, but they are counted).
struct Armed {
    unsigned k = 0;
    unsigned allocations = 0;
    bool failed = false;
};

template <typename Call>
int armed_call(Armed *armed, Call call) {
    if (armed == nullptr) return call();
    qorldap_test::fail_allocation(armed->k != 0 ? armed->k : 1000000);
    int rc = call();
    armed->allocations = qorldap_test::allocations_seen();
    armed->failed = qorldap_test::allocation_failed();
    qorldap_test::stop_failing_allocations();
    return rc;
}

Outcome to_utf8(const Bytes &in, unsigned width, Armed *armed = nullptr) {
    auto block = exact_copy(in);
    unsigned char *out = kUntouchedPtr;
    unsigned length = kUntouchedLength;
    int rc = armed_call(armed, [&] {
        return convert_UniCodetoUTF8(block.get(), static_cast<unsigned>(in.size()), width, &out, &length);
    });
    return finish(rc, out, length);
}

Outcome to_units(const Bytes &in, Armed *armed = nullptr) {
    auto block = exact_copy(in);
    unsigned char *out = kUntouchedPtr;
    unsigned length = kUntouchedLength;
    unsigned width = kUntouchedLength;
    int rc = armed_call(armed, [&] {
        return convert_UTF8toUniCode(block.get(), static_cast<unsigned>(in.size()), &out, &length, &width);
    });
    Outcome o = finish(rc, out, length);
    o.width = width;
    return o;
}

// Runs convert for k = 1, 2, ... with the k-th allocation of the call
// failing, until a call runs without reaching it; returns the outcomes,
// the last one that of the call without failure.
template <typename Convert>
std::vector<Outcome> every_allocation_failure(Convert convert) {
    std::vector<Outcome> outcomes;
    for (unsigned k = 1; k < 100; k++) {
        Armed armed;
        armed.k = k;
        outcomes.push_back(convert(&armed));
        if (!armed.failed) break;
    }
    return outcomes;
}

Bytes repeat(const Bytes &unit, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; i++) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// ---- Forms ------------------------------------------------------------------------

TEST(ConvertUniCodeToUtf8, FormsOfEveryWidthAndLength) {
    struct Case {
        const char *name;
        const char *in;
        unsigned width;
        const char *out;
    };
    const Case cases[] = {
        {"empty, width 1", "", 1, ""},
        {"empty, width 2", "", 2, ""},
        {"empty, width 4", "", 4, ""},
        {"A", "00 41", 2, "41"},
        {"e acute", "00 E9", 2, "C3 A9"},
        {"euro", "20 AC", 2, "E2 82 AC"},
        {"lone surrogate", "D8 00", 2, "ED A0 80"},
        {"largest 1-byte form", "00 7F", 2, "7F"},
        {"smallest 2-byte form", "00 80", 2, "C2 80"},
        {"largest 2-byte form", "07 FF", 2, "DF BF"},
        {"smallest 3-byte form", "08 00", 2, "E0 A0 80"},
        {"largest unit of width 2", "FF FF", 2, "EF BF BF"},
        {"mixed text", "00 41 00 E9 4E 00 00 42", 2, "41 C3 A9 E4 B8 80 42"},
        {"width 1, e acute", "E9", 1, "C3 A9"},
        {"width 1, text", "41 FF 00", 1, "41 C3 BF 00"},
        {"width 3, smallest 4-byte form", "01 00 00", 3, "F0 90 80 80"},
        {"width 3, emoji", "01 F6 00", 3, "F0 9F 98 80"},
        {"width 3, largest 4-byte form", "1F FF FF", 3, "F7 BF BF BF"},
        {"width 3, smallest 5-byte form", "20 00 00", 3, "F8 88 80 80 80"},
        {"width 4, A", "00 00 00 41", 4, "41"},
        {"width 4, largest 5-byte form", "03 FF FF FF", 4, "FB BF BF BF BF"},
        {"width 4, smallest 6-byte form", "04 00 00 00", 4, "FC 84 80 80 80 80"},
        {"width 4, largest 6-byte form", "7F FF FF FF", 4, "FD BF BF BF BF BF"},
        {"width 4, smallest 7-byte form", "80 00 00 00", 4, "FE 82 80 80 80 80 80"},
        {"width 4, largest value", "FF FF FF FF", 4, "FE 83 BF BF BF BF BF"},
        {"width 5 keeps the last 4 bytes", "FF 00 00 00 41", 5, "41"},
        {"width 5, 7-byte form", "00 80 00 00 00", 5, "FE 82 80 80 80 80 80"},
        {"width 5, two units", "01 00 00 00 E9 02 00 00 20 AC", 5, "C3 A9 E2 82 AC"},
    };
    for (const Case &c : cases) {
        Outcome o = to_utf8(hex(c.in), c.width);
        ASSERT_EQ(o.rc, LDAP_SUCCESS) << c.name;
        EXPECT_EQ(show(o.out), show(hex(c.out))) << c.name;
    }
}

TEST(ConvertUniCodeToUtf8, BadLengthsAndWidthsLeaveOutputsAlone) {
    struct Case {
        const char *name;
        const char *in;
        unsigned width;
        int rc;
    };
    const Case cases[] = {
        {"three bytes, width 2", "00 41 00", 2, LDAP_ENCODING_ERROR},
        {"six bytes, width 4", "00 00 00 41 00 00", 4, LDAP_ENCODING_ERROR},
        {"one byte, width 3", "41", 3, LDAP_ENCODING_ERROR},
        {"width 0", "00 41", 0, LDAP_PARAM_ERROR},
        {"width 0, empty input", "", 0, LDAP_PARAM_ERROR},
    };
    for (const Case &c : cases) {
        Outcome o = to_utf8(hex(c.in), c.width);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_TRUE(o.ptr_untouched && o.length_untouched) << c.name;
    }
}

TEST(ConvertUtf8ToUniCode, EveryLeadClassAndTheWidthOfTheLongestClass) {
    struct Case {
        const char *name;
        const char *in;
        const char *out;
        unsigned width;
    };
    const Case cases[] = {
        {"empty", "", "", 0},
        {"ASCII", "41 42", "00 41 00 42", 2},
        {"1 byte, largest", "7F", "00 7F", 2},
        {"2 bytes, e acute", "C3 A9", "00 E9", 2},
        {"2 bytes, largest", "DF BF", "07 FF", 2},
        {"2 bytes, top bits of the second ignored", "C3 41", "00 C1", 2},
        {"2 bytes, overlong NUL", "C0 80", "00 00", 2},
        {"3 bytes, euro", "E2 82 AC", "20 AC", 2},
        {"3 bytes, largest", "EF BF BF", "FF FF", 2},
        {"3 bytes, surrogate", "ED A0 80", "D8 00", 2},
        {"4 bytes after ASCII", "41 F0 9F 98 80", "00 00 41 01 F6 00", 3},
        {"4 bytes, overlong small value", "F0 80 80 80", "00 00 00", 3},
        {"4 bytes, largest", "F7 BF BF BF", "1F FF FF", 3},
        {"5 bytes, smallest", "F8 88 80 80 80", "00 20 00 00", 4},
        {"5 bytes, largest", "FB BF BF BF BF", "03 FF FF FF", 4},
        {"6 bytes, smallest", "FC 84 80 80 80 80", "04 00 00 00", 4},
        {"6 bytes, largest", "FD BF BF BF BF BF", "7F FF FF FF", 4},
        {"7 bytes, FE", "FE 82 80 80 80 80 80", "80 00 00 00", 4},
        {"7 bytes, FF as FE", "FF 83 BF BF BF BF BF", "FF FF FF FF", 4},
        {"widths mixed, widest wins", "41 FC 84 80 80 80 80 C3 A9", "00 00 00 41 04 00 00 00 00 00 00 E9", 4},
    };
    for (const Case &c : cases) {
        Outcome o = to_units(hex(c.in));
        ASSERT_EQ(o.rc, LDAP_SUCCESS) << c.name;
        EXPECT_EQ(show(o.out), show(hex(c.out))) << c.name;
        EXPECT_EQ(o.width, c.width) << c.name;
    }
}

TEST(ConvertUtf8ToUniCode, MisplacedContinuationBytesAreDecodingErrors) {
    const char *const inputs[] = {"80", "BF", "41 80", "C3 A9 A9", "E2 82 AC 82"};
    for (const char *in : inputs) {
        Outcome o = to_units(hex(in));
        EXPECT_EQ(o.rc, LDAP_DECODING_ERROR) << in;
        EXPECT_TRUE(o.ptr_untouched) << in;
    }
}

TEST(ConvertUtf8ToUniCode, SequenceCutByTheEndOfInputIsADecodingError) {
    // Every lead class, cut after each of its bytes; the input block ends
    // exactly where the text does.
    const unsigned char leads[] = {0xC3, 0xE2, 0xF0, 0xF8, 0xFC, 0xFE};
    const unsigned lengths[] = {2, 3, 4, 5, 6, 7};
    for (size_t i = 0; i < sizeof leads; i++) {
        for (unsigned kept = 1; kept < lengths[i]; kept++) {
            for (const Bytes &prefix : {Bytes{}, Bytes(37, 'a')}) {
                Bytes in = prefix;
                in.push_back(leads[i]);
                in.insert(in.end(), kept - 1, 0x80);
                Outcome o = to_units(in);
                EXPECT_EQ(o.rc, LDAP_DECODING_ERROR) << show(in);
                EXPECT_TRUE(o.ptr_untouched) << show(in);
            }
        }
    }
}

// ---- The result block ------------------------------------------------------------------

// Records the usable size of the blocks the calling thread frees.
void note_free(const void *, unsigned long size, void *context) {
    static_cast<std::vector<unsigned long> *>(context)->push_back(size);
}

TEST(ConvertResult, OneAllocationOfTheResultSizeWhateverTheInput) {
    // A call allocates its result and nothing else: no working copy of the
    // text, in a unit of any width, whatever its size. The block freed is
    // that of the result (its usable size at most a page above its length).
    struct Case {
        const char *name;
        Bytes in;
        unsigned width;  // 0: UTF-8 to code units
    };
    const Case cases[] = {
        {"100 CJK units", repeat(hex("4E 00"), 100), 2},
        {"256 KiB of ASCII units", repeat(hex("00 41"), 128 * 1024), 2},
        {"256 KiB of CJK units", repeat(hex("4E 00"), 128 * 1024), 2},
        {"width 4, 64 KiB", repeat(hex("00 01 F6 00"), 16 * 1024), 4},
        {"256 KiB of ASCII", repeat(hex("41"), 256 * 1024), 0},
        {"256 KiB of CJK", repeat(hex("E4 B8 80"), 85 * 1024), 0},
        {"64 KiB of 4-byte sequences", repeat(hex("F0 9F 98 80"), 16 * 1024), 0},
        {"empty UTF-8", Bytes{}, 0},
        {"empty units", Bytes{}, 2},
    };
    for (const Case &c : cases) {
        Armed armed;
        auto block = exact_copy(c.in);
        unsigned char *out = nullptr;
        unsigned length = 0, width = 0;
        int rc = armed_call(&armed, [&] {
            auto n = static_cast<unsigned>(c.in.size());
            return c.width == 0 ? convert_UTF8toUniCode(block.get(), n, &out, &length, &width)
                                : convert_UniCodetoUTF8(block.get(), n, c.width, &out, &length);
        });
        ASSERT_EQ(rc, LDAP_SUCCESS) << c.name;
        EXPECT_EQ(armed.allocations, 1u) << c.name;
        std::vector<unsigned long> freed;
        qorldap_test::watch_frees(note_free, &freed);
        convert_free(out);
        qorldap_test::watch_frees(nullptr, nullptr);
        ASSERT_EQ(freed.size(), 1u) << c.name;
        EXPECT_GE(freed[0], length) << c.name;
        EXPECT_LE(freed[0], length + 4096u + 64u) << c.name;
    }
}

TEST(ConvertUniCodeToUtf8, WidestFormsFillTheResultToItsLastByte) {
    // The widest form of each width, as many times as a block and its tail
    // take, fills the exact result to its end.
    struct Case {
        const char *unit;
        unsigned width;
        const char *form;
    };
    const Case cases[] = {
        {"FF", 1, "C3 BF"},
        {"FF FF", 2, "EF BF BF"},
        {"FF FF FF", 3, "F8 BF BF BF BF"},
        {"FF FF FF FF", 4, "FE 83 BF BF BF BF BF"},
    };
    for (const Case &c : cases) {
        for (size_t units : {1u, 2u, 3u, 5u, 8u, 9u, 17u, 100u}) {
            Bytes in = repeat(hex(c.unit), units);
            Outcome o = to_utf8(in, c.width);
            ASSERT_EQ(o.rc, LDAP_SUCCESS) << c.unit << ", " << units;
            EXPECT_EQ(show(o.out), show(repeat(hex(c.form), units))) << c.unit << ", " << units;
        }
    }
}

// ---- Agreement with the plain algorithm ----------------------------------------------------

// What the plain algorithm gives: result code, output, width, and the
// allocations a call makes (the result, on success).
struct Plain {
    int rc = LDAP_SUCCESS;
    Bytes out;
    unsigned width = 0;
    unsigned allocations = 0;
};

// Code units to UTF-8, one unit at a time, the forms taken row by row from
// the table of UTF-8 forms.
Plain plain_to_utf8(const Bytes &in, uint32_t bytesPerCharacter) {
    Plain r;
    auto length = static_cast<uint32_t>(in.size());
    if (bytesPerCharacter == 0) {
        r.rc = LDAP_PARAM_ERROR;
        return r;
    }
    if (length % bytesPerCharacter != 0) {
        r.rc = LDAP_ENCODING_ERROR;
        return r;
    }
    static const uint64_t kFirst[8] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000u};
    static const unsigned char kLeadByte[8] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    for (uint32_t i = 0; i < length; i += bytesPerCharacter) {
        uint32_t curVal = 0;
        for (uint32_t k = 0; k < bytesPerCharacter; k++) curVal = curVal * 256 + in[i + k];
        uint32_t n = 1;
        while (n < 7 && curVal >= kFirst[n + 1]) n++;
        unsigned char form[7];
        uint64_t v = curVal;
        for (uint32_t k = n - 1; k >= 1; k--, v >>= 6) form[k] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        form[0] = static_cast<unsigned char>(n == 1 ? curVal : kLeadByte[n] | v);
        r.out.insert(r.out.end(), form, form + n);
    }
    r.allocations = 1;
    return r;
}

// UTF-8 to code units, one sequence at a time, the lead bytes tested in the
// order of the table of lead bytes.
Plain plain_to_units(const Bytes &in) {
    Plain r;
    auto length = static_cast<uint32_t>(in.size());
    std::vector<uint32_t> values;
    for (uint32_t at = 0; at < length;) {
        unsigned char lead = in[at];
        uint32_t n, width, curVal;
        if ((lead & 0x80) == 0) {
            n = 1, width = 2, curVal = lead;
        } else if ((lead & 0xFE) == 0xFE) {
            n = 7, width = 4, curVal = 0;
        } else if ((lead & 0xFC) == 0xFC) {
            n = 6, width = 4, curVal = lead & 0x01;
        } else if ((lead & 0xF8) == 0xF8) {
            n = 5, width = 4, curVal = lead & 0x03;
        } else if ((lead & 0xF0) == 0xF0) {
            n = 4, width = 3, curVal = lead & 0x07;
        } else if ((lead & 0xE0) == 0xE0) {
            n = 3, width = 2, curVal = lead & 0x0F;
        } else if ((lead & 0xC0) == 0xC0) {
            n = 2, width = 2, curVal = lead & 0x1F;
        } else {
            r.rc = LDAP_DECODING_ERROR;
            return r;
        }
        if (n > length - at) {
            r.rc = LDAP_DECODING_ERROR;
            return r;
        }
        if (n == 7) curVal = in[at + 1] & 0x03;
        for (uint32_t k = n == 7 ? 2 : 1; k < n; k++) curVal = (curVal << 6) | (in[at + k] & 0x3F);
        at += n;
        r.width = std::max(r.width, width);
        values.push_back(curVal);
    }
    r.allocations = 1;
    for (uint32_t v : values)
        for (unsigned k = r.width; k > 0; k--) r.out.push_back(static_cast<unsigned char>(v >> (8 * (k - 1))));
    return r;
}
// Calls a converter with its input at the given offset from the start of a
// heap block that ends exactly where the input does: every alignment of the
// input, and a read past its end caught in the sanitizer build.
template <typename Convert>
int call_at_offset(const Bytes &in, size_t offset, Armed *armed, Convert convert) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[offset + in.size()]);
    if (!in.empty()) std::memcpy(block.get() + offset, in.data(), in.size());
    return armed_call(armed, [&] { return convert(block.get() + offset, static_cast<unsigned>(in.size())); });
}

// Texts that reach every block path of the converters and their ends: runs
// of one form, runs of mixed forms with the limits of each form, and, for
// UTF-8, sequences of every class whose following bytes carry any top bits,
// and bytes that start no sequence. Each text is cut to exactly length bytes.
enum class TextKind { kAscii, kTwoByte, kThreeByte, kMixedRuns, kAnyUnits, kAnyLeads, kAnyBytes, kMostlyPlain };

uint32_t random_unit(std::mt19937 &rng, int form) {
    static const uint32_t kLimits[] = {0x00, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF};
    switch (form) {
        case 0: return rng() % 0x80;
        case 1: return 0x80 + rng() % 0x780;
        case 2: return 0x800 + rng() % 0xF800;
        default: return kLimits[rng() % (sizeof kLimits / sizeof kLimits[0])];
    }
}

Bytes ucs2_text(TextKind kind, size_t length, std::mt19937 &rng) {
    Bytes out;
    int form = 0;
    size_t run = 0;
    while (out.size() < length) {
        uint32_t v;
        switch (kind) {
            case TextKind::kAscii: v = random_unit(rng, 0); break;
            case TextKind::kTwoByte: v = random_unit(rng, 1); break;
            case TextKind::kThreeByte: v = random_unit(rng, 2); break;
            case TextKind::kMixedRuns:
                if (run == 0) form = static_cast<int>(rng() % 4), run = 1 + rng() % 24;
                run--;
                v = random_unit(rng, form);
                break;
            default: v = rng() & 0xFFFF; break;
        }
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }
    out.resize(length);
    return out;
}

void append_sequence(Bytes *out, uint32_t v, uint32_t n) {
    static const unsigned char kLeadByte[8] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    if (n == 1) {
        out->push_back(static_cast<unsigned char>(v));
        return;
    }
    out->push_back(static_cast<unsigned char>(kLeadByte[n] | (n < 7 ? static_cast<uint64_t>(v) >> (6 * (n - 1)) : 0)));
    for (uint32_t k = n - 1; k >= 1; k--) {
        uint32_t shift = 6 * (k - 1);
        out->push_back(static_cast<unsigned char>(0x80 | ((static_cast<uint64_t>(v) >> shift) & 0x3F)));
    }
}

Bytes utf8_text(TextKind kind, size_t length, std::mt19937 &rng) {
    Bytes out;
    int form = 0;
    size_t run = 0;
    while (out.size() < length) {
        switch (kind) {
            case TextKind::kAscii: append_sequence(&out, random_unit(rng, 0), 1); break;
            case TextKind::kTwoByte: append_sequence(&out, random_unit(rng, 1), 2); break;
            case TextKind::kThreeByte: append_sequence(&out, random_unit(rng, 2), 3); break;
            case TextKind::kMixedRuns: {
                if (run == 0) form = static_cast<int>(rng() % 4), run = 1 + rng() % 24;
                run--;
                if (form == 3) {
                    append_sequence(&out, 0x10000 + rng() % 0x100000, 4);
                } else {
                    uint32_t v = random_unit(rng, form);
                    append_sequence(&out, v, v < 0x80 ? 1 : v < 0x800 ? 2 : 3);
                }
                break;
            }
            case TextKind::kMostlyPlain: {
                // Runs of mixed forms, and now and then a form that only
                // the lenient reading takes: a following byte with other
                // top bits, a sequence of 5 to 7 bytes.
                if (run == 0) form = static_cast<int>(rng() % 4), run = 1 + rng() % 24;
                run--;
                uint32_t odd = rng() % 96;
                if (odd < 3) {
                    append_sequence(&out, rng(), 5 + rng() % 3);
                } else {
                    uint32_t v = form == 3 ? 0x10000 + rng() % 0x100000 : random_unit(rng, form);
                    uint32_t n = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
                    append_sequence(&out, v, n);
                    if (odd < 6 && n > 1)
                        out[out.size() - 1 - rng() % (n - 1)] ^= static_cast<unsigned char>(0x40 << (rng() % 2));
                }
                break;
            }
            case TextKind::kAnyLeads: {
                // A lead of any class (overlong forms included), then its
                // following bytes with random top bits.
                uint32_t n = 1 + rng() % 7;
                append_sequence(&out, rng(), n);
                for (size_t k = out.size() - n + 1; k < out.size(); k++)
                    out[k] = static_cast<unsigned char>(out[k] ^ (rng() & 0xC0));
                break;
            }
            default:
                // Mostly text, now and then a byte that starts no sequence.
                out.push_back(rng() % 64 == 0 ? static_cast<unsigned char>(0x80 + rng() % 0x40)
                                              : static_cast<unsigned char>(rng() % 0x80));
                break;
        }
    }
    out.resize(length);
    return out;
}

TEST(ConvertAgreement, CodeUnitsToUtf8MatchThePlainAlgorithmAtEveryLengthAndAlignment) {
    struct Case {
        const char *name;
        TextKind kind;
        unsigned width;
    };
    const Case cases[] = {
        {"ASCII", TextKind::kAscii, 2},          {"2-byte forms", TextKind::kTwoByte, 2},
        {"3-byte forms", TextKind::kThreeByte, 2}, {"mixed runs", TextKind::kMixedRuns, 2},
        {"any units", TextKind::kAnyUnits, 2},   {"width 1", TextKind::kAnyBytes, 1},
        {"width 3", TextKind::kAnyBytes, 3},     {"width 4", TextKind::kAnyBytes, 4},
        {"width 5", TextKind::kAnyBytes, 5},
    };
    std::mt19937 rng(31337);
    for (const Case &c : cases) {
        for (size_t length = 0; length <= 300; length++) {
            Bytes in;
            if (c.width == 2) {
                in = ucs2_text(c.kind, length, rng);
            } else {
                // Bytes, half of them zero, so that every form length comes up.
                for (size_t i = 0; i < length; i++) in.push_back(rng() % 2 ? 0 : static_cast<unsigned char>(rng()));
            }
            Plain expected = plain_to_utf8(in, c.width);
            for (size_t offset = 0; offset < 16; offset++) {
                unsigned char *out = kUntouchedPtr;
                unsigned outLength = kUntouchedLength;
                Armed armed;
                int rc = call_at_offset(in, offset, &armed, [&](const unsigned char *p, unsigned n) {
                    return convert_UniCodetoUTF8(p, n, c.width, &out, &outLength);
                });
                // Streamed only when an assertion fails.
                auto what = [&] {
                    return std::string(c.name) + ", " + std::to_string(length) + " bytes at offset " +
                           std::to_string(offset) + ": " + show(in);
                };
                ASSERT_EQ(rc, expected.rc) << what();
                if (rc != LDAP_SUCCESS) continue;
                ASSERT_EQ(outLength, expected.out.size()) << what();
                ASSERT_EQ(show(Bytes(out, out + outLength)), show(expected.out)) << what();
                EXPECT_EQ(armed.allocations, expected.allocations) << what();
                convert_free(out);
            }
        }
    }
}

TEST(ConvertAgreement, Utf8ToCodeUnitsMatchThePlainAlgorithmAtEveryLengthAndAlignment) {
    struct Case {
        const char *name;
        TextKind kind;
    };
    const Case cases[] = {
        {"ASCII", TextKind::kAscii},       {"2-byte sequences", TextKind::kTwoByte},
        {"3-byte sequences", TextKind::kThreeByte}, {"mixed runs", TextKind::kMixedRuns},
        {"any leads, any following bytes", TextKind::kAnyLeads}, {"stray continuation bytes", TextKind::kAnyBytes},
        {"plain text with lenient forms", TextKind::kMostlyPlain},
    };
    // Every length up to 300, and a few longer ones that pass through many
    // blocks on either side of a lenient form.
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; length++) lengths.push_back(length);
    for (size_t length : {511u, 1024u, 4099u, 20000u}) lengths.push_back(length);
    std::mt19937 rng(4711);
    for (const Case &c : cases) {
        for (size_t length : lengths) {
            Bytes in = utf8_text(c.kind, length, rng);
            Plain expected = plain_to_units(in);
            for (size_t offset = 0; offset < 16; offset++) {
                unsigned char *out = kUntouchedPtr;
                unsigned outLength = kUntouchedLength, width = kUntouchedLength;
                Armed armed;
                int rc = call_at_offset(in, offset, &armed, [&](const unsigned char *p, unsigned n) {
                    return convert_UTF8toUniCode(p, n, &out, &outLength, &width);
                });
                // Streamed only when an assertion fails.
                auto what = [&] {
                    return std::string(c.name) + ", " + std::to_string(length) + " bytes at offset " +
                           std::to_string(offset) + ": " + show(in);
                };
                ASSERT_EQ(rc, expected.rc) << what();
                EXPECT_EQ(armed.allocations, expected.allocations) << what();
                if (rc != LDAP_SUCCESS) {
                    EXPECT_EQ(out, kUntouchedPtr) << what();
                    continue;
                }
                ASSERT_EQ(width, expected.width) << what();
                ASSERT_EQ(outLength, expected.out.size()) << what();
                ASSERT_EQ(show(Bytes(out, out + outLength)), show(expected.out)) << what();
                convert_free(out);
            }
        }
    }
}

// ---- Allocation failure ------------------------------------------------------------------

TEST(ConvertAllocationFailure, TheResultBlockOfEitherDirection) {
    // The result is the only allocation: when it fails, NULL and 0 and
    // nothing left allocated; a bad input is refused before it.
    struct Case {
        const char *name;
        const char *in;
        unsigned width;  // 0: UTF-8 to code units
        unsigned attempts;
        int last_rc;
    };
    const Case cases[] = {
        {"units, empty", "", 2, 2, LDAP_SUCCESS},
        {"units, CJK", "4E 00 4E 00 00 41", 2, 2, LDAP_SUCCESS},
        {"units, width 4", "00 01 F6 00", 4, 2, LDAP_SUCCESS},
        {"UTF-8, empty", "", 0, 2, LDAP_SUCCESS},
        {"UTF-8, every width", "41 E2 82 AC F0 9F 98 80", 0, 2, LDAP_SUCCESS},
        {"UTF-8, bad", "41 E2 82 AC 80", 0, 1, LDAP_DECODING_ERROR},
        {"UTF-8, cut off", "41 E2 82", 0, 1, LDAP_DECODING_ERROR},
    };
    for (const Case &c : cases) {
        Bytes in = hex(c.in);
        std::vector<Outcome> outcomes = every_allocation_failure(
            [&](Armed *a) { return c.width == 0 ? to_units(in, a) : to_utf8(in, c.width, a); });
        ASSERT_EQ(outcomes.size(), c.attempts) << c.name;
        if (c.attempts == 2) {
            EXPECT_EQ(outcomes[0].rc, LDAP_NO_MEMORY) << c.name;
            EXPECT_TRUE(outcomes[0].null_and_zero) << c.name;
        }
        EXPECT_EQ(outcomes.back().rc, c.last_rc) << c.name;
    }
}

TEST(ConvertLimits, InputsTooLargeFor32BitSizesAreRefusedBeforeAnyAllocation) {
    // The lengths claim more than the block holds: a refusal must come
    // before the input is read.
    unsigned char block[8] = {};
    struct Case {
        const char *name;
        unsigned length;
        unsigned width;  // 0: UTF-8 to code units
    };
    const Case cases[] = {
        {"UTF-8, 4 x length over 32 bits", 0x40000000u, 0},
        {"UTF-8, 110 % of 4 x length over 32 bits", 0x3B000000u, 0},
        {"units, 110 % of length over 32 bits, width 1", 0xFFFFFFFFu, 1},
        {"units, 110 % of length over 32 bits, width 3", 0xFFFFFFFFu, 3},
        {"units, 110 % of length over 32 bits, width 4", 0xFFFFFFFCu, 4},
    };
    for (const Case &c : cases) {
        unsigned char *out = kUntouchedPtr;
        unsigned length = kUntouchedLength, width = kUntouchedLength;
        Armed armed;
        int rc = armed_call(&armed, [&] {
            return c.width == 0 ? convert_UTF8toUniCode(block, c.length, &out, &length, &width)
                                : convert_UniCodetoUTF8(block, c.length, c.width, &out, &length);
        });
        EXPECT_EQ(rc, LDAP_NO_MEMORY) << c.name;
        EXPECT_EQ(armed.allocations, 0u) << c.name;
        EXPECT_TRUE(out == kUntouchedPtr && length == kUntouchedLength) << c.name;
    }
}

// ---- Agreement with glibc's iconv and ICU ----------------------------------------------------

// Converts with iconv in one go; fails the test when iconv does.
Bytes iconv_convert(const char *to, const char *from, const Bytes &in) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    Bytes out(in.size() * 4 + 16);
    char *src = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    size_t srcleft = in.size();
    char *dst = reinterpret_cast<char *>(out.data());
    size_t dstleft = out.size();
    size_t r = iconv(cd, &src, &srcleft, &dst, &dstleft);
    EXPECT_NE(r, static_cast<size_t>(-1)) << from << " to " << to;
    iconv_close(cd);
    out.resize(out.size() - dstleft);
    return out;
}

Bytes icu_to_utf8(const Bytes &ucs2be) {
    std::vector<UChar> units(ucs2be.size() / 2);
    for (size_t i = 0; i < units.size(); i++) units[i] = static_cast<UChar>((ucs2be[2 * i] << 8) | ucs2be[2 * i + 1]);
    Bytes out(ucs2be.size() * 2 + 16);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(reinterpret_cast<char *>(out.data()), static_cast<int32_t>(out.size()), &length, units.data(),
                static_cast<int32_t>(units.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<size_t>(length));
    return out;
}

// The code points of UTF-8 text by ICU.
std::vector<UChar32> icu_code_points(const Bytes &utf8) {
    std::vector<UChar> utf16(utf8.size() + 1);
    int32_t n16 = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &n16, reinterpret_cast<const char *>(utf8.data()),
                  static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::vector<UChar32> points(utf8.size() + 1);
    int32_t n32 = 0;
    u_strToUTF32(points.data(), static_cast<int32_t>(points.size()), &n32, utf16.data(), n16, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    points.resize(static_cast<size_t>(n32));
    return points;
}

// A random code point of a mix that reaches every path: runs of ASCII,
// Latin-1 letters, CJK, the whole BMP and, when wanted, the planes above.
uint32_t random_code_point(std::mt19937 &rng, bool supplementary, uint32_t *run_kind) {
    if (rng() % 16 == 0) *run_kind = rng() % (supplementary ? 5 : 4);
    uint32_t v;
    switch (*run_kind) {
        case 0: v = rng() % 0x80; break;
        case 1: v = 0xC0 + rng() % 0x40; break;
        case 2: v = 0x4E00 + rng() % 0x5200; break;
        case 3: v = rng() % 0x10000; break;
        default: v = 0x10000 + rng() % 0x100000; break;
    }
    if (v >= 0xD800 && v <= 0xDFFF) v -= 0x800;
    return v;
}

TEST(ConvertAgreement, RandomUcs2MatchesIconvAndIcu) {
    std::mt19937 rng(20240607);
    for (int round = 0; round < 60; round++) {
        size_t units = round < 10 ? static_cast<size_t>(round) * 7 : rng() % 32769;
        Bytes in;
        uint32_t kind = 0;
        for (size_t i = 0; i < units; i++) {
            uint32_t v = random_code_point(rng, false, &kind);
            in.push_back(static_cast<unsigned char>(v >> 8));
            in.push_back(static_cast<unsigned char>(v));
        }
        Outcome o = to_utf8(in, 2);
        ASSERT_EQ(o.rc, LDAP_SUCCESS) << round;
        ASSERT_EQ(o.out, iconv_convert("UTF-8", "UCS-2BE", in)) << "round " << round << ", " << units << " units";
        ASSERT_EQ(o.out, icu_to_utf8(in)) << "round " << round;
    }
}

TEST(ConvertAgreement, UniformTextsOfEveryLengthMatchIconv) {
    // Runs of one form, of every length up to a few blocks and chunk ends,
    // both ways: the block paths and their ends against iconv.
    struct Kind {
        const char *name;
        uint32_t first, count;
    };
    const Kind kinds[] = {{"ASCII", 0x20, 0x5F}, {"2-byte forms", 0x80, 0x780}, {"3-byte forms", 0x800, 0xD000}};
    std::mt19937 rng(99);
    for (const Kind &k : kinds) {
        for (size_t units = 0; units <= 200; units++) {
            Bytes ucs2;
            for (size_t i = 0; i < units; i++) {
                uint32_t v = k.first + rng() % k.count;
                ucs2.push_back(static_cast<unsigned char>(v >> 8));
                ucs2.push_back(static_cast<unsigned char>(v));
            }
            Bytes utf8 = iconv_convert("UTF-8", "UCS-2BE", ucs2);
            Outcome there = to_utf8(ucs2, 2);
            ASSERT_EQ(there.rc, LDAP_SUCCESS) << k.name << ", " << units;
            ASSERT_EQ(there.out, utf8) << k.name << ", " << units << " units";
            Outcome back = to_units(utf8);
            ASSERT_EQ(back.rc, LDAP_SUCCESS) << k.name << ", " << units;
            ASSERT_EQ(back.out, ucs2) << k.name << ", " << units << " units";
        }
    }
}

TEST(ConvertAgreement, RandomUtf8MatchesIconvAndIcu) {
    std::mt19937 rng(7061990);
    for (int round = 0; round < 60; round++) {
        bool supplementary = round % 2 == 1;
        size_t target = round < 10 ? static_cast<size_t>(round) * 5 : rng() % 65537;
        // Code points to UTF-8 by ICU (through UTF-16), until the text is
        // about target bytes.
        std::vector<UChar32> points;
        uint32_t kind = 0;
        size_t bytes = 0;
        while (bytes < target) {
            UChar32 v = static_cast<UChar32>(random_code_point(rng, supplementary, &kind));
            bytes += U8_LENGTH(v);
            points.push_back(v);
        }
        std::vector<UChar> utf16(points.size() * 2 + 1);
        int32_t n16 = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF32(utf16.data(), static_cast<int32_t>(utf16.size()), &n16, points.data(),
                       static_cast<int32_t>(points.size()), &status);
        Bytes utf8(bytes + 1);
        int32_t n8 = 0;
        u_strToUTF8(reinterpret_cast<char *>(utf8.data()), static_cast<int32_t>(utf8.size()), &n8, utf16.data(), n16,
                    &status);
        ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        utf8.resize(static_cast<size_t>(n8));

        Outcome o = to_units(utf8);
        ASSERT_EQ(o.rc, LDAP_SUCCESS) << round;
        bool wide = false;
        for (UChar32 v : points) wide = wide || v > 0xFFFF;
        unsigned width = points.empty() ? 0 : wide ? 3 : 2;
        ASSERT_EQ(o.width, width) << round;
        if (width == 2) {
            ASSERT_EQ(o.out, iconv_convert("UCS-2BE", "UTF-8", utf8)) << round;
        }
        // Every unit against the code points of iconv (UCS-4) and ICU.
        Bytes ucs4 = iconv_convert("UCS-4BE", "UTF-8", utf8);
        std::vector<UChar32> icu = icu_code_points(utf8);
        ASSERT_EQ(ucs4.size(), points.size() * 4) << round;
        ASSERT_EQ(icu, points) << round;
        ASSERT_EQ(o.out.size(), points.size() * width) << round;
        for (size_t i = 0; i < points.size(); i++) {
            uint32_t ours = 0, theirs = 0;
            for (unsigned k = 0; k < width; k++) ours = (ours << 8) | o.out[i * width + k];
            for (unsigned k = 0; k < 4; k++) theirs = (theirs << 8) | ucs4[i * 4 + k];
            ASSERT_EQ(ours, theirs) << "round " << round << ", character " << i;
            ASSERT_EQ(ours, static_cast<uint32_t>(points[i])) << "round " << round << ", character " << i;
        }
    }
}

// ---- Mixed scripts, runs of every length, and 16 MiB ------------------------------------------

// A fast generator for the long texts (xorshift64*).
struct FastRandom {
    uint64_t state;
    uint32_t operator()() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
    }
};

// Code points in runs of one class after another (ASCII, the Latin-1 range,
// CJK, and when classes is 4 the planes above the BMP), each run run_length
// long, or of a random length from 1 to 20 when run_length is 0.
std::vector<uint32_t> mixed_runs(size_t count, unsigned classes, size_t run_length, FastRandom &rng) {
    std::vector<uint32_t> points;
    points.reserve(count);
    while (points.size() < count) {
        uint32_t kind = rng() % classes;
        size_t run = run_length != 0 ? run_length : 1 + rng() % 20;
        for (size_t i = 0; i < run && points.size() < count; i++) {
            switch (kind) {
                case 0: points.push_back(0x20 + rng() % 0x5F); break;
                case 1: points.push_back(0x80 + rng() % 0x80); break;
                case 2: points.push_back(0x4E00 + rng() % 0x5200); break;
                default: points.push_back(0x10000 + rng() % 0x100000); break;
            }
        }
    }
    return points;
}

// Big-endian UTF-16 of code points: UCS-2 for the BMP, pairs of surrogate
// units above.
Bytes utf16be(const std::vector<uint32_t> &points) {
    Bytes out(points.size() * 4);
    size_t n = 0;
    auto put = [&](uint32_t unit) {
        out[n++] = static_cast<unsigned char>(unit >> 8);
        out[n++] = static_cast<unsigned char>(unit);
    };
    for (uint32_t v : points) {
        if (v >= 0x10000) {
            put(0xD800 + ((v - 0x10000) >> 10));
            put(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            put(v);
        }
    }
    out.resize(n);
    return out;
}

// UTF-8 of code points below 0x110000.
Bytes utf8_of(const std::vector<uint32_t> &points) {
    Bytes out(points.size() * 4);
    size_t n = 0;
    for (uint32_t v : points) {
        if (v < 0x80) {
            out[n++] = static_cast<unsigned char>(v);
            continue;
        }
        unsigned length = v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
        static const unsigned char kLeadByte[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        out[n] = static_cast<unsigned char>(kLeadByte[length] | (v >> (6 * (length - 1))));
        for (unsigned k = 1; k < length; k++)
            out[n + k] = static_cast<unsigned char>(0x80 | ((v >> (6 * (length - 1 - k))) & 0x3F));
        n += length;
    }
    out.resize(n);
    return out;
}

// Big-endian UTF-16 to UTF-8 and back by ICU, host-order UChar in between.
std::vector<UChar> host_units(const Bytes &be) {
    std::vector<UChar> units(be.size() / 2);
    for (size_t i = 0; i < units.size(); i++) units[i] = static_cast<UChar>((be[2 * i] << 8) | be[2 * i + 1]);
    return units;
}

Bytes icu_utf8_to_utf16be(const Bytes &utf8) {
    std::vector<UChar> units(utf8.size() + 1);
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &n, reinterpret_cast<const char *>(utf8.data()),
                  static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    Bytes out;
    for (int32_t i = 0; i < n; i++)
        out.insert(out.end(), {static_cast<unsigned char>(units[i] >> 8), static_cast<unsigned char>(units[i])});
    return out;
}

// ICU's CESU-8 converter: each UTF-16 unit, surrogates too, as its own
// sequence of up to 3 bytes, what the converters write for units.
Bytes icu_cesu8(const Bytes &be) {
    std::vector<UChar> units = host_units(be);
    UErrorCode status = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("CESU-8", &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    Bytes out(units.size() * 3 + 16);
    int32_t n = ucnv_fromUChars(cnv, reinterpret_cast<char *>(out.data()), static_cast<int32_t>(out.size()),
                                units.data(), static_cast<int32_t>(units.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    ucnv_close(cnv);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The units of a result of the given width as values.
std::vector<uint32_t> unit_values(const Bytes &units, unsigned width) {
    std::vector<uint32_t> values;
    for (size_t i = 0; i + width <= units.size(); i += width) {
        uint32_t v = 0;
        for (unsigned k = 0; k < width; k++) v = (v << 8) | units[i + k];
        values.push_back(v);
    }
    return values;
}

// Checks one text both ways against iconv and ICU: the BMP text as UCS-2
// and as UTF-8; with characters above the BMP, their surrogate units (to
// CESU-8 like ICU's converter, and back) and their UTF-8 (to 3-byte units,
// the code points of iconv's UCS-4).
void check_against_peers(const std::vector<uint32_t> &points, const std::string &what) {
    bool bmp = std::all_of(points.begin(), points.end(), [](uint32_t v) { return v < 0x10000; });
    Bytes units = utf16be(points);
    Bytes utf8 = utf8_of(points);
    Outcome there = to_utf8(units, 2);
    ASSERT_EQ(there.rc, LDAP_SUCCESS) << what;
    Outcome back = to_units(bmp ? utf8 : there.out);
    ASSERT_EQ(back.rc, LDAP_SUCCESS) << what;
    ASSERT_TRUE(back.out == units) << what << ": units from the UTF-8 of units";
    if (bmp) {
        ASSERT_TRUE(there.out == utf8) << what;
        ASSERT_TRUE(there.out == iconv_convert("UTF-8", "UCS-2BE", units)) << what << ": iconv";
        ASSERT_TRUE(there.out == icu_to_utf8(units)) << what << ": ICU";
        ASSERT_TRUE(back.out == iconv_convert("UCS-2BE", "UTF-8", utf8)) << what << ": iconv";
        ASSERT_TRUE(back.out == icu_utf8_to_utf16be(utf8)) << what << ": ICU";
        EXPECT_EQ(back.width, points.empty() ? 0u : 2u) << what;
        return;
    }
    ASSERT_TRUE(there.out == icu_cesu8(units)) << what << ": ICU's CESU-8";
    Outcome wide = to_units(utf8);
    ASSERT_EQ(wide.rc, LDAP_SUCCESS) << what;
    ASSERT_EQ(wide.width, 3u) << what;
    ASSERT_TRUE(unit_values(wide.out, 3) == unit_values(iconv_convert("UCS-4BE", "UTF-8", utf8), 4))
        << what << ": iconv";
    ASSERT_TRUE(unit_values(wide.out, 3) == points) << what;
}

TEST(ConvertAgreement, MixedScriptRunsOfEveryLengthMatchIconvAndIcu) {
    // Runs of 1 to 20 characters of one class after another, and runs of
    // random lengths, so that a class changes at every place of a block;
    // with and without characters above the BMP.
    FastRandom rng{0x9E3779B97F4A7C15ULL};
    for (unsigned classes : {3u, 4u}) {
        for (size_t run = 0; run <= 20; run++) {
            for (size_t count : {7u, 100u, 1500u}) {
                std::vector<uint32_t> points = mixed_runs(count, classes, run, rng);
                check_against_peers(points, std::to_string(classes) + " classes, runs of " +
                                                (run == 0 ? std::string("1 to 20") : std::to_string(run)) + ", " +
                                                std::to_string(count) + " characters");
            }
        }
    }
}

// 16 MiB or more of mixed runs, both ways, within the BMP and with
// characters above it.
TEST(ConvertAgreement, SixteenMebibytesOfBmpTextMatchIconvAndIcu) {
    FastRandom rng{20261225};
    check_against_peers(mixed_runs(8u << 20, 3, 0, rng), "16 MiB, BMP");
}

TEST(ConvertAgreement, SixteenMebibytesOfTextOfAllPlanesMatchIconvAndIcu) {
    FastRandom rng{19700101};
    check_against_peers(mixed_runs(6u << 20, 4, 0, rng), "16 MiB, all planes");
}

}  // namespace
