// ascii.h: classes of ASCII characters, as the LDAP syntaxes name them.
//
// These never consult the locale (unlike <cctype>): an LDAP string is read
// the same way in every program the library is loaded into. Each takes a
// char or an unsigned char alike; bytes from 0x80 up belong to no class.
#ifndef QORLDAP_COMMON_ASCII_H
#define QORLDAP_COMMON_ASCII_H

#include <cstddef>

namespace qorldap {

constexpr bool is_alpha(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(unsigned char c) noexcept { return is_alpha(c) || is_digit(c); }
// A character of a descriptor (RFC 4512 keychar): a letter, a digit or '-'.
constexpr bool is_keychar(unsigned char c) noexcept { return is_alnum(c) || c == '-'; }
constexpr unsigned char to_lower(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The value of the hex digit c, or -1 when c is none.
constexpr int hex_digit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when the an bytes at a and the bn bytes at b are equal but for the
// case of ASCII letters.
inline bool equal_ignoring_case(const char *a, size_t an, const char *b, size_t bn) noexcept {
    if (an != bn) return false;
    for (size_t i = 0; i < an; i++) {
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_ASCII_H
