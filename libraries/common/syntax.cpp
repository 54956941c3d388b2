// syntax.cpp: base64 (RFC 4648, as LDIF writes values) and the numeric OIDs
// of RFC 4512, shared by the library (LDIF, controls) and the tool.
#include "syntax.h"

#include "ascii.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    for (; i + 3 <= n; i += 3) {
        unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
        out[o++] = kBase64[v >> 18];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = kBase64[(v >> 6) & 63];
        out[o++] = kBase64[v & 63];
    }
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
        int pad = (last && g[3] == '=') ? (g[2] == '=' ? 2 : 1) : 0;
        int a = base64_value(g[0]), b = base64_value(g[1]);
        int c = pad >= 2 ? 0 : base64_value(g[2]);
        int d = pad >= 1 ? 0 : base64_value(g[3]);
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
        if (s[i] != '.' || ++i == n) return 0;  // a dot between numbers, never at the end
    }
    return numbers >= 2 ? 1 : 0;
}

}  // extern "C"
