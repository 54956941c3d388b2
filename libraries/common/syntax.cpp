// syntax.cpp: base64 (RFC 4648, as LDIF writes values) and the numeric OIDs
// of RFC 4512, and lists of SASL security properties, shared by the library
// (LDIF, controls, options) and the tool.
#include "syntax.h"

#include <cstring>

#include "ascii.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kBase64. '=' gives -1 like other characters outside the alphabet, and the decoder relies
// on this to refuse padding in the wrong place.
int base64_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

extern "C" {

size_t qorldap_base64_encode(const unsigned char *in, size_t n, char *out) noexcept {
    size_t o = 0, i = 0;
    // Each full group of three bytes becomes four 6-bit indices, high bits first: 4D 61 6E gives v
    // = 0x4D616E, indices 19, 22, 5, 46 and the text "TWFu".
    for (; i + 3 <= n; i += 3) {
        unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
        out[o++] = kBase64[v >> 18];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = kBase64[(v >> 6) & 63];
        out[o++] = kBase64[v & 63];
    }
    // One or two bytes are left; the absent ones count as zero bits and '=' fills the group to
    // four characters. A lone 4D gives v = 0x4D0000, indices 19 and 16, so "TQ==".
    if (i < n) {
        unsigned v = unsigned{in[i]} << 16 | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0);
        out[o++] = kBase64[v >> 18];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}

size_t qorldap_base64_decode(const char *in, size_t n, unsigned char *out) noexcept {
    constexpr size_t kBad = static_cast<size_t>(-1);
    if (n % 4 != 0) return kBad;
    size_t o = 0;
    for (size_t i = 0; i < n; i += 4) {
        const unsigned char *g = reinterpret_cast<const unsigned char *>(in + i);
        bool last = i + 4 == n;
        // Padding is recognised only in the final group and only from its end. In "TQ=A" pad stays
        // 0, so the '=' reaches base64_value and the input is refused.
        int pad = (last && g[3] == '=') ? (g[2] == '=' ? 2 : 1) : 0;
        int a = base64_value(g[0]), b = base64_value(g[1]);
        int c = pad >= 2 ? 0 : base64_value(g[2]);
        int d = pad >= 1 ? 0 : base64_value(g[3]);
        // A failure here can come after earlier groups were decoded, so out may already hold bytes
        // when kBad is returned.
        if (a < 0 || b < 0 || c < 0 || d < 0) return kBad;
        unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        // The bits that padding drops must be zero, so that one value has one form.
        if ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0)) return kBad;
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(v);
    }
    return o;
}

int qorldap_is_numeric_oid(const char *s, size_t n) noexcept {
    size_t numbers = 0;
    for (size_t i = 0; i < n;) {
        size_t start = i;
        while (i < n && qorldap::is_digit(static_cast<unsigned char>(s[i]))) i++;
        if (i == start) return 0;                       // an empty number, or a character that is none
        if (s[start] == '0' && i - start > 1) return 0;  // a leading zero
        numbers++;
        if (i == n) break;
        // The increment steps over the dot, so the next round starts on the following number; in
        // "1..2" that round finds no digit and returns 0.
        if (s[i] != '.' || ++i == n) return 0;  // a dot between numbers, never at the end
    }
    // A single number such as "2" is refused, and so is empty input, which never enters the loop.
    return numbers >= 2 ? 1 : 0;
}

int qorldap_parse_secprops(const char *text, struct qorldap_secprops *out, size_t *bad_at, size_t *bad_len) noexcept {
    static const struct {
        const char *name;
        unsigned flag;
    } kFlags[] = {{"none", 0},
                  {"noplain", QORLDAP_SECPROP_NOPLAIN},
                  {"noactive", QORLDAP_SECPROP_NOACTIVE},
                  {"nodict", QORLDAP_SECPROP_NODICT},
                  {"forwardsec", QORLDAP_SECPROP_FORWARDSEC},
                  {"noanonymous", QORLDAP_SECPROP_NOANONYMOUS},
                  {"passcred", QORLDAP_SECPROP_PASSCRED}};
    *out = qorldap_secprops{};
    // A null text fails with an empty bad item, while an empty string skips the loop and succeeds
    // with no field set.
    if (text == nullptr) {
        if (bad_at != nullptr) *bad_at = 0;
        if (bad_len != nullptr) *bad_len = 0;
        return 0;
    }
    for (size_t at = 0; text[at] != '\0';) {
        size_t len = 0;
        while (text[at + len] != '\0' && text[at + len] != ',') len++;
        const char *item = text + at;
        // An empty item counts as known, which bypasses both lookups; "noplain,,nodict" and a
        // trailing comma are therefore accepted.
        bool known = len == 0;
        for (const auto &f : kFlags) {
            if (known) break;
            // The item ends at a comma or NUL, so lengths are compared first; a mere prefix such
            // as "nopl" does not match.
            if (std::strlen(f.name) == len && std::memcmp(item, f.name, len) == 0) {
                known = true;
                out->has_flags = 1;
                if (f.flag == 0) out->none = 1;
                // Flags accumulate over the list: "none,noplain" sets none and leaves flags at
                // QORLDAP_SECPROP_NOPLAIN.
                out->flags |= f.flag;
            }
        }
        static const char *const kNumbers[] = {"minssf=", "maxssf=", "maxbufsize="};
        for (int k = 0; k < 3 && !known; k++) {
            size_t n = std::strlen(kNumbers[k]);
            // Requiring len above n keeps memcmp inside the item and refuses "minssf=" with no
            // digits.
            if (len <= n || std::memcmp(item, kNumbers[k], n) != 0) continue;
            unsigned long v = 0;
            size_t i = n;
            for (; i < len && qorldap::is_digit(item[i]) && v <= 0x7FFFFFFFUL; i++) {
                v = v * 10 + static_cast<unsigned long>(item[i] - '0');
            }
            // Leaving with known still false reports the item as bad: "minssf=5x" stops at the x
            // with i short of len, and "minssf=2147483648" exceeds the limit by one.
            if (i != len || v > 0x7FFFFFFFUL) break;
            known = true;
            // k follows the order of kNumbers, so the two must change together. A property named
            // twice keeps its last value.
            int *has = k == 0 ? &out->has_ssf_min : k == 1 ? &out->has_ssf_max : &out->has_maxbufsize;
            unsigned long *field = k == 0 ? &out->ssf_min : k == 1 ? &out->ssf_max : &out->maxbufsize;
            *has = 1;
            *field = v;
        }
        // One bad item voids the whole list: fields set by earlier items are cleared too, so the
        // caller never sees a partial result.
        if (!known) {
            if (bad_at != nullptr) *bad_at = at;
            if (bad_len != nullptr) *bad_len = len;
            *out = qorldap_secprops{};
            return 0;
        }
        at += len;
        if (text[at] == ',') at++;
    }
    return 1;
}

}  // extern "C"
