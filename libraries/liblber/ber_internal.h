// ber_internal.h: what the codec's sources share and nobody else sees.
//
// An element being built carries a seqorset: the stack of constructed
// elements still open and the sticky error bit. The builder and its state
// live in one heap block, so ber_free releases both with one free. Tags are
// handled as ber_tag_t values holding their identifier octets read as a
// big-endian number (0x04, 0x30, 0xa0, 0x9f21 for [33], 0x7f8100 for
// [APPLICATION 128]); the helpers below turn such a value into its octets and
// tell whether it is the one canonical identifier X.690 allows.
#ifndef QORLDAP_LIBLBER_BER_INTERNAL_H
#define QORLDAP_LIBLBER_BER_INTERNAL_H

#include <cstddef>
#include <type_traits>

#include "lber.h"

// The constructed elements a builder has opened and not yet closed. For each
// one, sos_len_at is the offset in the buffer of the single length octet
// reserved when it was opened, and sos_kind the format character that opened
// it ('{' or '['). sos_failed is set by the first failing ber_printf.
struct seqorset {
    size_t sos_len_at[LBER_MAX_DEPTH];
    char sos_kind[LBER_MAX_DEPTH];
    int sos_depth;
    bool sos_failed;
};

namespace qorldap::ber {

// One heap block for an element being built: the element comes first, so
// that freeing the element frees its state too.
struct Builder {
    BerElement ber;
    seqorset sos;
};
static_assert(std::is_standard_layout_v<Builder> && offsetof(Builder, ber) == 0);

// A ber_tag_t holds at most four identifier octets: a leading octet and up
// to three more, which carry tag numbers below 2^21.
constexpr size_t kMaxTagOctets = sizeof(ber_tag_t);

// Stores the identifier octets of tag in out, first octet first, and returns
// their number; returns 0 when tag is not a canonical identifier (a leading
// octet with tag number 31 must be followed by the shortest run of octets
// whose last one alone has bit 8 clear, and only for tag numbers from 31 on).
inline size_t tag_octets(ber_tag_t tag, unsigned char out[kMaxTagOctets]) {
    size_t n = 1;
    while (n < kMaxTagOctets && (tag >> (8 * n)) != 0) n++;
    for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(tag >> (8 * (n - 1 - i)));
    if (n == 1) return (out[0] & 0x1f) == 0x1f ? 0 : 1;
    if ((out[0] & 0x1f) != 0x1f || out[1] == 0x80) return 0;
    for (size_t i = 1; i + 1 < n; i++) {
        if ((out[i] & 0x80) == 0) return 0;
    }
    if ((out[n - 1] & 0x80) != 0) return 0;
    if (n == 2 && out[1] < 0x1f) return 0;
    return n;
}

inline bool tag_is_canonical(ber_tag_t tag) {
    unsigned char octets[kMaxTagOctets];
    return tag_octets(tag, octets) != 0;
}

}  // namespace qorldap::ber

#endif  // QORLDAP_LIBLBER_BER_INTERNAL_H
