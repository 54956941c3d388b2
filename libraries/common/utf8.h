// utf8.h: telling well-formed UTF-8 from other bytes, for the readers and
// writers of DNs and schema definitions.
#ifndef QORLDAP_COMMON_UTF8_H
#define QORLDAP_COMMON_UTF8_H

#include <cstddef>

namespace qorldap {

// The length of the well-formed UTF-8 sequence at the n bytes of s (n > 0),
// or 0 when they do not start with one: no overlong forms, no surrogates,
// nothing past U+10FFFF, never a byte past s + n.
inline size_t utf8_sequence_length(const unsigned char *s, size_t n) noexcept {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (n < len || s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < len; i++) {
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    }
    return len;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_UTF8_H
