// ucsconv_fuzz.cpp: compares the UCS-2/UTF-8 converters with a model that
// converts one character at a time.
//
// The first byte of the input chooses the width of the code units for
// convert_UniCodetoUTF8 (0 to 8, 0 being refused); the rest is converted both
// ways: as UTF-8 by convert_UTF8toUniCode, and as code units of that width by
// convert_UniCodetoUTF8. The converters' fast paths (blocks of ASCII, of two-
// and three-byte forms, chunks sized from estimates) must give exactly what
// the model gives: the same result code, the same bytes, the same lengths and
// width; on a failure the outputs the header promises to leave alone must be
// untouched. Any difference aborts; nothing may stay allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ldap.h"
#include "ucsconv.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

using Bytes = std::vector<unsigned char>;

// ---- The model ----------------------------------------------------------------

// The UTF-8 form of v: 1 byte below 0x80, else a lead byte with n - 1 one
// bits and a zero bit, then n - 1 bytes of 10xxxxxx, for the smallest n
// whose form has room for v's bits (7 bytes, lead 0xFE, for 32 bits).
void model_put_utf8(uint32_t v, Bytes *out) {
    if (v < 0x80) {
        out->push_back(static_cast<unsigned char>(v));
        return;
    }
    unsigned n = 2;
    // n bytes carry 5 * n + 1 bits (6 for each byte after the lead, 7 - n
    // in the lead), up to 36 for n = 7.
    while (n < 7 && (static_cast<uint64_t>(v) >> (5 * n + 1)) != 0) n++;
    unsigned lead_bits = 7 - n;
    unsigned lead = (0xFFu << (8 - n)) & 0xFFu;
    out->push_back(static_cast<unsigned char>(lead | ((static_cast<uint64_t>(v) >> (6 * (n - 1))) &
                                                      ((1u << lead_bits) - 1))));
    for (unsigned k = n - 1; k > 0; k--) out->push_back(static_cast<unsigned char>(0x80 | ((v >> (6 * (k - 1))) & 0x3F)));
}

int model_to_utf8(const unsigned char *in, size_t len, unsigned width, Bytes *out) {
    if (width == 0) return LDAP_PARAM_ERROR;
    if (len % width != 0) return LDAP_ENCODING_ERROR;
    for (size_t i = 0; i < len; i += width) {
        uint32_t v = 0;
        // The unit's bytes, most significant first; only the last 4 count.
        for (unsigned k = 0; k < width; k++) v = (v << 8) | in[i + k];
        model_put_utf8(v, out);
    }
    return LDAP_SUCCESS;
}

// The length of the sequence a lead byte starts, 0 for none.
unsigned model_sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    unsigned n = 0;
    while (n < 7 && (b & (0x80u >> n)) != 0) n++;
    return n;  // 0xFE and 0xFF: 7
}

int model_from_utf8(const unsigned char *in, size_t len, Bytes *out, unsigned *width) {
    std::vector<uint32_t> values;
    unsigned longest = 0;
    for (size_t i = 0; i < len;) {
        unsigned n = model_sequence_length(in[i]);
        if (n == 0 || n > len - i) return LDAP_DECODING_ERROR;
        uint32_t v = n == 1 ? in[i] : in[i] & ((1u << (7 - n)) - 1);
        for (unsigned k = 1; k < n; k++) v = (v << 6) | (in[i + k] & 0x3F);  // top two bits ignored
        values.push_back(v);
        if (n > longest) longest = n;
        i += n;
    }
    *width = longest == 0 ? 0 : longest <= 3 ? 2 : longest == 4 ? 3 : 4;
    for (uint32_t v : values) {
        for (unsigned k = *width; k > 0; k--) out->push_back(static_cast<unsigned char>(v >> (8 * (k - 1))));
    }
    return LDAP_SUCCESS;
}

// ---- Against the converters ----------------------------------------------------

unsigned char *const kUntouched = reinterpret_cast<unsigned char *>(uintptr_t{0x5a5a5a5a});
constexpr unsigned kLengthUntouched = 0xA5A5A5A5u;

void check_to_utf8(const unsigned char *in, size_t len, unsigned width) {
    Bytes expected;
    int expected_rc = model_to_utf8(in, len, width, &expected);
    unsigned char *out = kUntouched;
    unsigned out_len = kLengthUntouched;
    int rc = convert_UniCodetoUTF8(in, static_cast<unsigned>(len), width, &out, &out_len);
    check(rc == expected_rc);
    if (rc != LDAP_SUCCESS) {
        check(out == kUntouched && out_len == kLengthUntouched);
        return;
    }
    check(out != nullptr && out != kUntouched && out_len == expected.size());
    check(expected.empty() || std::memcmp(out, expected.data(), expected.size()) == 0);
    convert_free(out);
}

void check_from_utf8(const unsigned char *in, size_t len) {
    Bytes expected;
    unsigned expected_width = 0;
    int expected_rc = model_from_utf8(in, len, &expected, &expected_width);
    unsigned char *out = kUntouched;
    unsigned out_len = kLengthUntouched;
    unsigned width = kLengthUntouched;
    int rc = convert_UTF8toUniCode(in, static_cast<unsigned>(len), &out, &out_len, &width);
    check(rc == expected_rc);
    if (rc != LDAP_SUCCESS) {
        check(out == kUntouched);
        return;
    }
    check(out != nullptr && out != kUntouched);
    check(width == expected_width && out_len == expected.size());
    check(expected.empty() || std::memcmp(out, expected.data(), expected.size()) == 0);
    convert_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1024 * 1024) return 0;
    unsigned width = data[0] % 9;
    // The bytes after the first are copied into a block of their own, so that
    // the sanitizers see every read past their end.
    Bytes rest(data + 1, data + size);
    const unsigned char *in = rest.empty() ? data + size : rest.data();
    check_from_utf8(in, rest.size());
    check_to_utf8(in, rest.size(), width);
    // The usual width too, on the same bytes cut to an even length.
    if (width != 2) check_to_utf8(in, rest.size() & ~size_t{1}, 2);
    return 0;
}
