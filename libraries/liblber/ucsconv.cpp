// ucsconv.cpp: conversion between fixed-width big-endian code units and UTF-8.
//
// A conversion reads its input twice: a counting pass finds the exact size of
// the result (and, from UTF-8, the unit width and any bad sequence), then the
// result is allocated once, at exactly that size, and a writing pass fills it.
// Nothing else is allocated, so a call works in memory proportional to its
// result whatever the input's size. Both passes go through the input in
// 16-byte blocks and decide per block, not per character, how to treat it
// (SSE2 where the target has it; SSSE3, checked at run time, for blocks that
// mix forms of different lengths). From code units, a block whose eight units
// all have one UTF-8 length is converted in vector registers, any other block
// with a byte shuffle or unit by unit without a branch per unit. From UTF-8,
// a block whose bytes have the usual structure (every byte after a lead byte
// a continuation byte 10xxxxxx, leads of 2 to 4 bytes) is counted with vector
// operations and decoded with a shuffle or lead by lead, an all-ASCII block
// widened at once, and only blocks with anything else (the longer forms,
// following bytes with other top bits, stray continuation bytes) go through
// the one-sequence-at-a-time decoder that decides what the lenient forms
// mean. Every path gives the bytes the one-character-at-a-time algorithm
// gives.
#include "ucsconv.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "ldap.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// True when 110 % of size, plus 4 bytes, is within 32 bits. The converters
// refuse, before reading it, an input whose size (4 times its length from
// UTF-8) fails this: the limit of the working blocks they once used, kept so
// that the same inputs are refused as before.
inline bool within_32bit_sizes(uint64_t size) { return size <= kMax32 && size * 110 / 100 + 4 <= kMax32; }

inline uint32_t load_be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

// Stores the bytes of w at d, lowest first, with one 4-byte write; a caller
// that needs fewer leaves the rest for what comes next to overwrite.
inline void store_le32(unsigned char *d, uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(d, &w, 4);
}

inline void store_be32(unsigned char *d, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(d, &v, 4);
}

// Asks for huge pages under a result of several megabytes: written once
// from end to end, it costs a page fault per 4 KiB otherwise, which at that
// size takes longer than the conversion. Only a hint; nothing depends on it.
void prefer_huge_pages(unsigned char *block, uint64_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = 2 * 1024 * 1024;
    if (size < 2 * kHuge) return;
    uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t last = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// ---- Code units to UTF-8 --------------------------------------------------------

// Bytes of the UTF-8 form of v.
inline uint32_t utf8_length(uint32_t v) {
    if (v < 0x80) return 1;
    if (v < 0x800) return 2;
    if (v < 0x10000) return 3;
    if (v < 0x200000) return 4;
    if (v < 0x4000000) return 5;
    if (v < 0x80000000u) return 6;
    return 7;
}

// Writes the n-byte UTF-8 form of v at d (n from utf8_length).
inline void write_utf8(unsigned char *d, uint32_t v, uint32_t n) {
    static constexpr unsigned char kLead[8] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    if (n == 1) {
        d[0] = static_cast<unsigned char>(v);
        return;
    }
    for (uint32_t k = n - 1; k > 0; k--) {
        d[k] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    // What is left of v belongs in the lead byte (nothing for 7 bytes).
    d[0] = static_cast<unsigned char>(kLead[n] | v);
}

// The value of the unit at p: its bytes most significant first, keeping the
// last 4 of a wider unit.
inline uint32_t unit_value(const unsigned char *p, uint32_t bytesPerCharacter) {
    if (bytesPerCharacter >= 4) return load_be32(p + bytesPerCharacter - 4);
    uint32_t v = 0;
    for (uint32_t k = 0; k < bytesPerCharacter; k++) v = (v << 8) | p[k];
    return v;
}

inline uint32_t ucs2_at(const unsigned char *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// The UTF-8 form of a unit below 0x10000 as the bytes of a 32-bit word,
// lowest first, and its length, chosen without a branch.
inline uint32_t ucs2_form(uint32_t c, uint32_t *n) {
    uint32_t two = c >= 0x80;
    uint32_t three = c >= 0x800;
    *n = 1 + two + three;
    uint32_t w2 = (0xC0 | (c >> 6)) | ((0x80 | (c & 0x3F)) << 8);
    uint32_t w3 = (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16);
    uint32_t w = three ? w3 : w2;
    return two ? w : c;
}

// Bytes of UTF-8 the 2-byte units in [s, e) take.
uint64_t count_ucs2(const unsigned char *s, const unsigned char *e) {
    uint64_t total = static_cast<uint64_t>(e - s) / 2;
#if defined(__SSE2__)
    // Per unit, one byte more from 0x80 and one more from 0x800: lanes of
    // -1 where a unit is below a limit are summed, and subtracted from 2 per
    // unit. A lane loses at most 2 a block; it is emptied before it can wrap.
    const __m128i below80 = _mm_set1_epi16(static_cast<short>(0x80FF));  // the unit's bytes as loaded
    const __m128i below800 = _mm_set1_epi16(0x00F8);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    while (e - s >= 16) {
        size_t blocks = static_cast<size_t>(e - s) / 16;
        if (blocks > 16000) blocks = 16000;
        __m128i acc = zero;
        for (size_t b = 0; b < blocks; b++, s += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            acc = _mm_add_epi16(acc, _mm_cmpeq_epi16(_mm_and_si128(v, below80), zero));
            acc = _mm_add_epi16(acc, _mm_cmpeq_epi16(_mm_and_si128(v, below800), zero));
        }
        __m128i sum = _mm_madd_epi16(acc, ones);  // four 32-bit sums, each -2 x blocks x 2 at most
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
        total += 16 * static_cast<uint64_t>(blocks);  // 2 per unit, 8 units a block
        total -= static_cast<uint64_t>(-static_cast<int64_t>(_mm_cvtsi128_si32(sum)));
    }
#endif
    for (; s < e; s += 2) {
        uint32_t c = ucs2_at(s);
        total += (c >= 0x80) + (c >= 0x800);
    }
    return total;
}

// Bytes of UTF-8 the units of any width in [s, e) take.
uint64_t count_units(const unsigned char *s, const unsigned char *e, uint32_t bytesPerCharacter) {
    if (bytesPerCharacter == 2) return count_ucs2(s, e);
    uint64_t total = 0;
    for (; s < e; s += bytesPerCharacter) total += utf8_length(unit_value(s, bytesPerCharacter));
    return total;
}

#if defined(__SSE2__)

// Writes the 2-byte forms of the eight units of 0x80 to 0x7FF in v (as
// loaded, big-endian) at d; returns d advanced past them.
__attribute__((always_inline)) inline unsigned char *two_byte_forms(__m128i v, unsigned char *d) {
    __m128i c = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // the unit values
    __m128i b0 = _mm_or_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0xC0));
    __m128i b1 = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(b0, _mm_slli_epi16(b1, 8)));
    return d + 16;
}

// Writes the 3-byte forms of the eight units of 0x800 and above in v at d,
// reaching 2 bytes past them; returns d advanced past them.
__attribute__((always_inline)) inline unsigned char *three_byte_forms(__m128i v, unsigned char *d) {
    __m128i c = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    __m128i b0 = _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
    __m128i b1 =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    __m128i b2 = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    __m128i b01 = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
    // Four bytes per unit (the fourth zero), then three: each 64-bit
    // half holds two units, squeezed to six bytes.
    const __m128i low3 = _mm_set1_epi64x(0xFFFFFF);
    const __m128i next3 = _mm_set1_epi64x(0xFFFFFF000000);
    __m128i lo = _mm_unpacklo_epi16(b01, b2);
    __m128i hi = _mm_unpackhi_epi16(b01, b2);
    lo = _mm_or_si128(_mm_and_si128(lo, low3), _mm_and_si128(_mm_srli_epi64(lo, 8), next3));
    hi = _mm_or_si128(_mm_and_si128(hi, low3), _mm_and_si128(_mm_srli_epi64(hi, 8), next3));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 6), _mm_srli_si128(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 12), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 18), _mm_srli_si128(hi, 8));
    return d + 24;
}

#endif

// Writes the UTF-8 form of the 2-byte units in [s, e) to exactly the room
// [d, dEnd) they take.
void encode_ucs2(const unsigned char *s, const unsigned char *e, unsigned char *d, unsigned char *dEnd) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i below80 = _mm_set1_epi16(static_cast<short>(0x80FF));
    const __m128i below800 = _mm_set1_epi16(0x00F8);
    // Eight units a block, while the block and the widest writes of its
    // form (26 bytes for 24) are within the input and the result.
    while (e - s >= 16 && dEnd - d >= 32) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, below80), zero));
        int small = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, below800), zero));
        if (ascii == 0xFFFF) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(_mm_srli_epi16(v, 8), zero));
            d += 8;
        } else if (small == 0xFFFF && ascii == 0) {
            d = two_byte_forms(v, d);
        } else if (small == 0) {
            d = three_byte_forms(v, d);
        } else {
            // Forms of different lengths: unit by unit, one 4-byte write each.
            for (int k = 0; k < 16; k += 2) {
                uint32_t n;
                store_le32(d, ucs2_form(ucs2_at(s + k), &n));
                d += n;
            }
        }
        s += 16;
    }
#endif
    // The last units: one 4-byte write while 4 bytes of room are left, then
    // exact writes.
    for (; s < e && dEnd - d >= 4; s += 2) {
        uint32_t n;
        store_le32(d, ucs2_form(ucs2_at(s), &n));
        d += n;
    }
    for (; s < e; s += 2) {
        uint32_t c = ucs2_at(s);
        uint32_t n = utf8_length(c);
        write_utf8(d, c, n);
        d += n;
    }
}

// Writes the UTF-8 form of the units of any width in [s, e) to exactly the
// room [d, dEnd) they take.
void encode_units(const unsigned char *s, const unsigned char *e, uint32_t bytesPerCharacter, unsigned char *d,
                  unsigned char *dEnd) {
    if (bytesPerCharacter == 2) {
        encode_ucs2(s, e, d, dEnd);
        return;
    }
    for (; s < e; s += bytesPerCharacter) {
        uint32_t v = unit_value(s, bytesPerCharacter);
        uint32_t n = utf8_length(v);
        write_utf8(d, v, n);
        d += n;
    }
}

// ---- UTF-8 to code units --------------------------------------------------------

// Sequence length by lead byte, in the order the classes are tested: 0 for
// a byte that cannot start a sequence.
constexpr unsigned char kSequenceLength[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // A0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 7, 7,  // E0
};

// Value bits of the lead byte by sequence length.
constexpr unsigned char kLeadMask[8] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};

// The value bits of a sequence of 1 to 4 bytes, by its length, in the bytes
// of a big-endian word that holds just the sequence: the lead's bits in its
// highest byte, six bits of each byte after it below.
constexpr uint32_t kValueBits[5] = {0, 0x7F, 0x1F3F, 0x0F3F3F, 0x073F3F3F};

// What a walk over UTF-8 has found so far.
struct Utf8Walk {
    const unsigned char *p;    // cursor, at the start of a sequence
    const unsigned char *end;  // end of the input
    unsigned char *d;          // where the next unit goes (writing pass)
    uint32_t characters;       // sequences met (counting pass)
    bool four;                 // a 4-byte sequence met
    bool longer;               // a 5- to 7-byte sequence met
    bool plain;                // every block had the usual structure (see walk_blocks)
    // Counting: the end of the blocks whose structure was checked (those
    // after it were decoded sequence by sequence). Writing with plain: the
    // bytes before it may be taken to have the usual structure.
    const unsigned char *checked;
};

// Decodes the sequence at w->p into *value and advances past it. Returns
// false for a byte that cannot start a sequence or a sequence cut off by the
// end of the input, reading nothing past that end.
inline bool decode_one(Utf8Walk *w, uint32_t *value) {
    uint32_t n = kSequenceLength[*w->p];
    if (n == 0 || n > static_cast<size_t>(w->end - w->p)) return false;
    uint32_t v = *w->p & kLeadMask[n];
    for (uint32_t k = 1; k < n; k++) v = (v << 6) | (w->p[k] & 0x3F);
    w->p += n;
    w->four |= n == 4;
    w->longer |= n > 4;
    *value = v;
    return true;
}

// Stores v as a unit of Width bytes at w->d (nothing when counting).
template <unsigned Width>
inline void put_unit(Utf8Walk *w, uint32_t v) {
    if constexpr (Width == 2) {
        w->d[0] = static_cast<unsigned char>(v >> 8);
        w->d[1] = static_cast<unsigned char>(v);
    } else if constexpr (Width == 3) {
        w->d[0] = static_cast<unsigned char>(v >> 16);
        w->d[1] = static_cast<unsigned char>(v >> 8);
        w->d[2] = static_cast<unsigned char>(v);
    } else if constexpr (Width == 4) {
        store_be32(w->d, v);
    }
    w->d += Width;
}

// Decodes sequence by sequence until the cursor reaches stop (or the end).
// Returns false at a bad sequence.
template <unsigned Width>
bool walk_sequences(Utf8Walk *w, const unsigned char *stop) {
    while (w->p < stop) {
        uint32_t v;
        if (!decode_one(w, &v)) return false;
        if constexpr (Width == 0) {
            w->characters++;
        } else {
            put_unit<Width>(w, v);
        }
    }
    return true;
}

#if defined(__SSE2__)

// The end of the sequence that the bytes before p, the last of a run of
// blocks of the usual structure starting at start, leave open into p; p when
// none does. A lead byte there is one of 2 to 4 bytes.
inline const unsigned char *end_of_open_sequence(const unsigned char *start, const unsigned char *p) {
    for (ptrdiff_t back = 1; back <= 3 && back <= p - start; back++) {
        unsigned char b = p[-back];
        if (b >= 0xC0) return p - back + kSequenceLength[b];
        if (b < 0x80) break;
    }
    return p;
}

// Writes the unit of the sequence of 1 to 4 bytes at s, which has 3 readable
// bytes after it, at d with one 4-byte write; returns d advanced by Width.
template <unsigned Width>
inline unsigned char *put_sequence(const unsigned char *s, unsigned char *d) {
    uint32_t n = kSequenceLength[*s];
    uint32_t y = load_be32(s) >> (32 - 8 * n);
    y &= kValueBits[n];
    uint32_t v = (y & 0xFF) | ((y >> 2) & 0x3FC0) | ((y >> 4) & 0xFF000) | ((y >> 6) & 0x3FC0000);
    if constexpr (Width == 2) {
        d[0] = static_cast<unsigned char>(v >> 8);
        d[1] = static_cast<unsigned char>(v);
    } else if constexpr (Width == 3) {
        store_be32(d, v << 8);
    } else {
        store_be32(d, v);
    }
    return d + Width;
}

// True when the block cur, after the block prev (zero at the start of a
// run of blocks), has the usual structure: byte i is a continuation byte
// exactly when a lead byte of more than k bytes stands k = 1, 2 or 3 bytes
// before it, and no byte is 0xF8 or above. *isFollowing receives the
// continuation bytes (lanes of all ones).
__attribute__((always_inline)) inline bool plain_structure(__m128i cur, __m128i prev, __m128i *isFollowing) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i f8 = _mm_set1_epi8(static_cast<char>(0xF8));
    __m128i prev1 = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
    __m128i prev2 = _mm_or_si128(_mm_slli_si128(cur, 2), _mm_srli_si128(prev, 14));
    __m128i prev3 = _mm_or_si128(_mm_slli_si128(cur, 3), _mm_srli_si128(prev, 13));
    // Not zero where the byte 1 before is 0xC0 or above, the one 2 before
    // 0xE0 or above, or the one 3 before 0xF0 or above.
    __m128i expected = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(prev1, _mm_set1_epi8(static_cast<char>(0xBF))),
                                                 _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xDF)))),
                                    _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xEF))));
    *isFollowing = _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xC0))),
                                  _mm_set1_epi8(static_cast<char>(0x80)));
    // Odd where "not expected" and "continuation byte" agree.
    __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(_mm_cmpeq_epi8(expected, zero), *isFollowing),
                               _mm_cmpeq_epi8(_mm_min_epu8(cur, f8), f8));
    return _mm_movemask_epi8(odd) == 0;
}

// True when no sequence of the block prev, of the usual structure, reaches
// into the next: none of its bytes is a lead of 2 bytes or more. (Only the
// last three could reach; any lead is 0xC0 or above.)
__attribute__((always_inline)) inline bool closes_sequences(__m128i prev) {
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(prev, c0), c0)) == 0;
}

// True when the block holds eight sequences of 2 bytes, the first starting
// with it.
__attribute__((always_inline)) inline bool eight_two_byte_sequences(__m128i cur) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(cur, _mm_set1_epi16(static_cast<short>(0xC0E0))),
                                             _mm_set1_epi16(static_cast<short>(0x80C0)))) == 0xFFFF;
}

// Writes the eight UCS-2 units of such a block at d; returns d past them.
__attribute__((always_inline)) inline unsigned char *put_two_byte_units(__m128i cur, unsigned char *d) {
    __m128i value = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(cur, _mm_set1_epi16(0x1F)), 6),
                                 _mm_and_si128(_mm_srli_epi16(cur, 8), _mm_set1_epi16(0x3F)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(_mm_slli_epi16(value, 8), _mm_srli_epi16(value, 8)));
    return d + 16;
}

// Goes through blocks of 16 bytes from w->p, a sequence start that nothing
// before leaves open, while each has the usual structure, is 32 bytes or
// more from the end of the input and (writing) has room for its widest
// writes. Counts the sequences or writes their units. Returns the end of
// the block that stopped it when that block lacked the structure (the
// caller decodes sequence by sequence to there), or null when it stopped
// near the end; w->p is left at a sequence start either way.
template <unsigned Width>
const unsigned char *walk_blocks(Utf8Walk *w, const unsigned char *dEnd) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
    const unsigned char *start = w->p;
    const unsigned char *p = w->p;
    unsigned char *d = w->d;
    __m128i prev = zero;       // the block before, zero at the start
    __m128i following = zero;  // continuation bytes counted, per lane
    unsigned counted = 0;      // blocks in following
    uint32_t characters = 0;
    __m128i highest = zero;  // the highest byte in each lane
    const unsigned char *stoppedAt = nullptr;
    while (w->end - p >= 32 && (Width == 0 || dEnd - d >= 16 * static_cast<ptrdiff_t>(Width) + 4)) {
        __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int high = _mm_movemask_epi8(cur);
        if (high == 0 && closes_sequences(prev)) {
            // ASCII, with no sequence left open before it.
            if constexpr (Width == 0) {
                characters += 16;
            } else if constexpr (Width == 2) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(zero, cur));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(zero, cur));
                d += 32;
            } else {
                for (int k = 0; k < 16; k++) d = put_sequence<Width>(p + k, d);
            }
            prev = cur;
            p += 16;
            continue;
        }
        __m128i isFollowing;
        if (!plain_structure(cur, prev, &isFollowing)) {
            stoppedAt = p + 16;
            w->plain = false;
            break;
        }
        highest = _mm_max_epu8(highest, cur);
        if constexpr (Width == 0) {
            characters += 16;
            following = _mm_sub_epi8(following, isFollowing);
            if (++counted == 255) {
                __m128i sums = _mm_sad_epu8(following, zero);
                characters -= static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
                following = zero;
                counted = 0;
            }
        } else if (Width == 2 && eight_two_byte_sequences(cur)) {
            d = put_two_byte_units(cur, d);
        } else {
            // Lead by lead; each is read with 3 bytes after it, within the
            // input since 16 more bytes follow the block.
            auto leads = static_cast<unsigned>(~_mm_movemask_epi8(isFollowing)) & 0xFFFFu;
            while (leads != 0) {
                d = put_sequence<Width>(p + std::countr_zero(leads), d);
                leads &= leads - 1;
            }
        }
        prev = cur;
        p += 16;
    }
    if constexpr (Width == 0) {
        __m128i sums = _mm_sad_epu8(following, zero);
        characters -= static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        w->characters += characters;
        w->checked = p;
    }
    // A byte 0xF0 to 0xF7 in a block of the usual structure is a lead of 4.
    w->four |= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(highest, f0), f0)) != 0;
    w->d = d;
    w->p = end_of_open_sequence(start, p);
    return stoppedAt;
}


// ---- SSSE3: any mix of forms in one block --------------------------------------------
//
// Where the processor has SSSE3 (checked at run time), a byte shuffle packs
// a block's results together, so that blocks mixing forms of different
// lengths go through in vector registers too.

// Byte shuffles by a mask of lanes, and the bytes they keep.
struct Packs {
    unsigned char shuffle[256][16];
    unsigned char length[256];
};

// For UTF-8 to UCS-2: the 16-bit lanes whose bit is set in the mask, in
// order.
constexpr Packs make_unit_packs() {
    Packs t{};
    for (unsigned m = 0; m < 256; m++) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; i++) {
            if ((m >> i & 1) == 0) continue;
            t.shuffle[m][k++] = static_cast<unsigned char>(2 * i);
            t.shuffle[m][k++] = static_cast<unsigned char>(2 * i + 1);
        }
        t.length[m] = static_cast<unsigned char>(k);
        for (; k < 16; k++) t.shuffle[m][k] = 0x80;
    }
    return t;
}

// For UCS-2 to UTF-8: four 32-bit lanes holding the bytes of a form each,
// lowest first; bit i of the mask set when lane i has 2 bytes or more, bit
// 4 + i when it has 3. The first bytes of every lane, in order.
constexpr Packs make_form_packs() {
    Packs t{};
    for (unsigned m = 0; m < 256; m++) {
        unsigned k = 0;
        for (unsigned i = 0; i < 4; i++) {
            unsigned n = 1 + (m >> i & 1) + (m >> (4 + i) & 1);
            for (unsigned b = 0; b < n; b++) t.shuffle[m][k++] = static_cast<unsigned char>(4 * i + b);
        }
        t.length[m] = static_cast<unsigned char>(k);
        for (; k < 16; k++) t.shuffle[m][k] = 0x80;
    }
    return t;
}

constexpr Packs kUnitPacks = make_unit_packs();
constexpr Packs kFormPacks = make_form_packs();

// QORLDAP_UCSCONV_SSE2_ONLY, defined when building, keeps to the SSE2 paths
// (to test them on a processor that has SSSE3).
bool have_ssse3() {
#if defined(QORLDAP_UCSCONV_SSE2_ONLY)
    return false;
#else
    return __builtin_cpu_supports("ssse3");
#endif
}

// a where mask is set, else b.
__attribute__((always_inline)) inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Writes the UTF-8 forms of the eight units below 0x10000 in v (as loaded,
// big-endian) at d with two 16-byte writes, the second reaching at most 28
// bytes past d; returns d advanced past them. The bytes of every form are
// computed for the eight units at once in 16-bit lanes, then spread into
// 32-bit lanes, four units each, that a shuffle packs.
__attribute__((target("ssse3"))) inline unsigned char *put_eight_forms_ssse3(__m128i v, unsigned char *d) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0x80FF))), zero);
    const __m128i small = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00F8)), zero);  // below 0x800
    const __m128i c = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));             // the unit values
    const __m128i low6 = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i mid6 =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i lead2 = _mm_or_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0xC0));
    const __m128i lead3 = _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
    __m128i b0 = select(ascii, c, select(small, lead2, lead3));
    __m128i b1 = select(small, low6, mid6);
    __m128i b01 = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
    // Bits 0-7: the units of 2 bytes or more; bits 8-15: those of 3.
    unsigned forms = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_andnot_si128(ascii, _mm_set1_epi16(-1)), _mm_andnot_si128(small, _mm_set1_epi16(-1)))));
    unsigned m = (forms & 0xF) | ((forms >> 4) & 0xF0);
    __m128i packed = _mm_shuffle_epi8(_mm_unpacklo_epi16(b01, low6),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(kFormPacks.shuffle[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), packed);
    d += kFormPacks.length[m];
    m = ((forms >> 4) & 0xF) | ((forms >> 8) & 0xF0);
    packed = _mm_shuffle_epi8(_mm_unpackhi_epi16(b01, low6),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(kFormPacks.shuffle[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), packed);
    return d + kFormPacks.length[m];
}

// True when none of the 32 units in v is below 0x80.
__attribute__((always_inline)) inline bool no_ascii_units(const __m128i v[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i below80 = _mm_set1_epi16(static_cast<short>(0x80FF));
    __m128i ascii = zero;
    for (int k = 0; k < 4; k++) ascii = _mm_or_si128(ascii, _mm_cmpeq_epi16(_mm_and_si128(v[k], below80), zero));
    return _mm_movemask_epi8(ascii) == 0;
}

// encode_ucs2 with blocks of any mix of forms in vector registers. The
// choice of path is made for four blocks at a time: text that changes form
// every few characters then takes the same path block after block, rather
// than a branch per block that the processor cannot foresee.
__attribute__((target("ssse3"))) void encode_ucs2_ssse3(const unsigned char *s, const unsigned char *e,
                                                        unsigned char *d, unsigned char *dEnd) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i below80 = _mm_set1_epi16(static_cast<short>(0x80FF));
    const __m128i below800 = _mm_set1_epi16(0x00F8);
    // 32 units at a time while they and the widest writes of their forms
    // (96 bytes, and 16 more for the last 16-byte write) are within the
    // input and the result.
    while (e - s >= 64 && dEnd - d >= 112) {
        __m128i v[4];
        __m128i high = zero;                       // bits of 0x80 and above, any unit
        __m128i anySmall = zero;                   // lanes below 0x800, any block
        __m128i allSmall = _mm_set1_epi8(-1);      // lanes below 0x800, every block
        for (int k = 0; k < 4; k++) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * k));
            high = _mm_or_si128(high, _mm_and_si128(v[k], below80));
            __m128i small = _mm_cmpeq_epi16(_mm_and_si128(v[k], below800), zero);
            anySmall = _mm_or_si128(anySmall, small);
            allSmall = _mm_and_si128(allSmall, small);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) == 0xFFFF) {
            for (int k = 0; k < 4; k++, d += 8)
                _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(_mm_srli_epi16(v[k], 8), zero));
        } else if (_mm_movemask_epi8(anySmall) == 0) {
            for (int k = 0; k < 4; k++) d = three_byte_forms(v[k], d);
        } else if (_mm_movemask_epi8(allSmall) == 0xFFFF && no_ascii_units(v)) {
            for (int k = 0; k < 4; k++) d = two_byte_forms(v[k], d);
        } else {
            for (int k = 0; k < 4; k++) d = put_eight_forms_ssse3(v[k], d);
        }
        s += 64;
    }
    encode_ucs2(s, e, d, dEnd);
}

// Writes the UCS-2 units of the sequences of 1 to 3 bytes that start in the
// block b0 (each with 2 bytes after it: b1 and b2 are the block's bytes
// shifted by 1 and 2) at d; leads holds the bits of the bytes that start
// one. Returns d advanced past them.
__attribute__((target("ssse3"))) inline unsigned char *put_units_ssse3(__m128i b0, __m128i b1, __m128i b2,
                                                                       unsigned leads, unsigned char *d) {
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
    __m128i two = _mm_cmpeq_epi8(_mm_and_si128(b0, _mm_set1_epi8(static_cast<char>(0xE0))), top2);
    __m128i three = _mm_cmpeq_epi8(_mm_and_si128(b0, _mm_set1_epi8(static_cast<char>(0xF0))),
                                   _mm_set1_epi8(static_cast<char>(0xE0)));
    // The low and the high byte of each unit, by the length of its sequence
    // (bytes shifted within 16-bit lanes, then masked to stay in their own).
    __m128i lo2 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 6), top2), _mm_and_si128(b1, low6));
    __m128i lo3 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b1, 6), top2), _mm_and_si128(b2, low6));
    __m128i hi2 = _mm_and_si128(_mm_srli_epi16(b0, 2), _mm_set1_epi8(0x07));
    __m128i hi3 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 4), _mm_set1_epi8(static_cast<char>(0xF0))),
                               _mm_and_si128(_mm_srli_epi16(b1, 2), _mm_set1_epi8(0x0F)));
    __m128i lo = select(three, lo3, select(two, lo2, b0));
    __m128i hi = _mm_or_si128(_mm_and_si128(three, hi3), _mm_and_si128(two, hi2));
    // Big-endian units, high byte first, then packed.
    unsigned m = leads & 0xFF;
    __m128i units = _mm_unpacklo_epi8(hi, lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                     _mm_shuffle_epi8(units, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kUnitPacks.shuffle[m]))));
    d += kUnitPacks.length[m];
    m = (leads >> 8) & 0xFF;
    units = _mm_unpackhi_epi8(hi, lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                     _mm_shuffle_epi8(units, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kUnitPacks.shuffle[m]))));
    return d + kUnitPacks.length[m];
}

// True when the first 12 bytes of x, which start at a sequence start of
// input of the usual structure, are four sequences of 3 bytes: leads of 3
// bytes stand at 0, 3, 6 and 9 (the structure makes the others continuation
// bytes).
__attribute__((always_inline)) inline bool four_three_byte_sequences(__m128i x) {
    unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xF0))), _mm_set1_epi8(static_cast<char>(0xE0)))));
    return (leads & 0xFFF) == 0x249;
}

// Writes the eight UCS-2 units of the sequences of 3 bytes that the first 12
// bytes of a and of b hold at d (16 bytes); returns d past them.
__attribute__((target("ssse3"))) inline unsigned char *put_three_byte_units_ssse3(__m128i a, __m128i b,
                                                                                  unsigned char *d) {
    // In 16-bit lanes: lead and first continuation byte (x), first and
    // second continuation byte (y), the first four from a, the next four
    // from b.
    const __m128i leadsA = _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i leadsB = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 3, 4, 6, 7, 9, 10);
    const __m128i tailsA = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i tailsB = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, 1, 2, 4, 5, 7, 8, 10, 11);
    __m128i x = _mm_or_si128(_mm_shuffle_epi8(a, leadsA), _mm_shuffle_epi8(b, leadsB));
    __m128i y = _mm_or_si128(_mm_shuffle_epi8(a, tailsA), _mm_shuffle_epi8(b, tailsB));
    // The unit's high byte: the lead's four bits, then the first
    // continuation's top four; its low byte: that one's last two, then the
    // second continuation's six.
    __m128i hi = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(x, _mm_set1_epi16(0x000F)), 4),
                              _mm_and_si128(_mm_srli_epi16(x, 10), _mm_set1_epi16(0x000F)));
    __m128i lo = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(y, _mm_set1_epi16(0x0003)), 6),
                              _mm_and_si128(_mm_srli_epi16(y, 8), _mm_set1_epi16(0x003F)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(hi, _mm_slli_epi16(lo, 8)));
    return d + 16;
}

// walk_blocks writing UCS-2 (no sequence of 4 bytes or more in the input),
// with blocks of any mix of forms in vector registers. When the counting
// pass found every block of the usual structure (w->plain), the structure
// is not tested again, and blocks are taken only from the bytes it checked
// (w->checked): beyond them, where it decoded sequence by sequence, so is
// the rest decoded here.
__attribute__((target("ssse3"))) const unsigned char *walk_blocks_ucs2_ssse3(Utf8Walk *w,
                                                                             const unsigned char *dEnd) {
    const __m128i zero = _mm_setzero_si128();
    const unsigned char *start = w->p;
    const unsigned char *p = w->p;
    unsigned char *d = w->d;
    __m128i prev = zero;
    const unsigned char *stoppedAt = nullptr;
    const bool plain = w->plain;
    const unsigned char *checked = plain ? w->checked : start;
    // Input of the usual structure all through: the path is chosen for four
    // blocks at a time (see encode_ucs2_ssse3), while every block of the
    // four is checked, 32 bytes or more from the end and their widest writes
    // fit.
    while (plain && checked - p >= 64 && w->end - p >= 80 && dEnd - d >= 144) {
        // Runs of sequences of 3 bytes (most scripts of East Asia), eight
        // at a time: 24 bytes into 16.
        bool threes = false;
        while (checked - p >= 24 && w->end - p >= 80 && dEnd - d >= 144) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
            if (!four_three_byte_sequences(a) || !four_three_byte_sequences(b)) break;
            d = put_three_byte_units_ssse3(a, b, d);
            p += 24;
            threes = true;
        }
        if (threes) continue;
        __m128i v[4];
        __m128i high = zero;
        bool pairs = true;
        for (int k = 0; k < 4; k++) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            high = _mm_or_si128(high, v[k]);
            pairs = pairs && eight_two_byte_sequences(v[k]);
        }
        if (_mm_movemask_epi8(high) == 0) {
            for (int k = 0; k < 4; k++, d += 32) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(zero, v[k]));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(zero, v[k]));
            }
        } else if (pairs) {
            for (int k = 0; k < 4; k++) d = put_two_byte_units(v[k], d);
        } else {
            for (int k = 0; k < 4; k++) {
                const unsigned char *b = p + 16 * k;
                __m128i isFollowing = _mm_cmpeq_epi8(_mm_and_si128(v[k], _mm_set1_epi8(static_cast<char>(0xC0))),
                                                     _mm_set1_epi8(static_cast<char>(0x80)));
                auto leads = static_cast<unsigned>(~_mm_movemask_epi8(isFollowing));
                d = put_units_ssse3(v[k], _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 1)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 2)), leads, d);
            }
        }
        prev = v[3];
        p += 64;
    }
    while (w->end - p >= 32 && dEnd - d >= 36 && (!plain || checked - p >= 16)) {
        __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (_mm_movemask_epi8(cur) == 0 && (plain || closes_sequences(prev))) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(zero, cur));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi8(zero, cur));
            d += 32;
        } else {
            __m128i isFollowing;
            if (plain) {
                isFollowing = _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xC0))),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
            } else if (!plain_structure(cur, prev, &isFollowing)) {
                stoppedAt = p + 16;
                break;
            }
            if (eight_two_byte_sequences(cur)) {
                d = put_two_byte_units(cur, d);
                prev = cur;
                p += 16;
                continue;
            }
            // The bytes after each: a lead at 14 or 15 reads into the next
            // block, within the input.
            __m128i next1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
            __m128i next2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
            auto leads = static_cast<unsigned>(~_mm_movemask_epi8(isFollowing));
            d = put_units_ssse3(cur, next1, next2, leads, d);
        }
        prev = cur;
        p += 16;
    }
    w->d = d;
    w->p = end_of_open_sequence(start, p);
    return stoppedAt;
}

#endif

// The whole input, counted (Width 0) or written as units of Width bytes to
// [w->d, dEnd). Returns false at a bad sequence.
template <unsigned Width>
bool walk_utf8(Utf8Walk *w, const unsigned char *dEnd, bool ssse3 = false) {
#if defined(__SSE2__)
    for (;;) {
        const unsigned char *stoppedAt =
            Width == 2 && ssse3 ? walk_blocks_ucs2_ssse3(w, dEnd) : walk_blocks<Width>(w, dEnd);
        if (stoppedAt == nullptr) break;
        if (!walk_sequences<Width>(w, stoppedAt)) return false;
    }
#else
    (void)dEnd;
    (void)ssse3;
#endif
    return walk_sequences<Width>(w, w->end);
}

}  // namespace

extern "C" {

LDAP_API void convert_alloc(unsigned char **newBufferPtr, unsigned int length) {
    // A zero-length result is a real block too, released like any other.
    *newBufferPtr = static_cast<unsigned char *>(std::malloc(length != 0 ? length : 1));
}

LDAP_API void convert_free(unsigned char *oldBufferPtr) { std::free(oldBufferPtr); }

LDAP_API int convert_UniCodetoUTF8(const unsigned char *inBufferPtr, unsigned int inBufferLength,
                                   unsigned int bytesPerCharacter, unsigned char **outBufferPtr,
                                   unsigned int *outBufferLength) {
    if (bytesPerCharacter == 0) return LDAP_PARAM_ERROR;
    if (inBufferLength % bytesPerCharacter != 0) return LDAP_ENCODING_ERROR;
    if (!within_32bit_sizes(inBufferLength)) return LDAP_NO_MEMORY;
    const unsigned char *end = inBufferPtr + inBufferLength;
    uint64_t total = count_units(inBufferPtr, end, bytesPerCharacter);
    if (total > kMax32) return LDAP_NO_MEMORY;

    unsigned char *block;
    convert_alloc(&block, static_cast<uint32_t>(total));
    if (block == nullptr) {
        *outBufferPtr = nullptr;
        *outBufferLength = 0;
        return LDAP_NO_MEMORY;
    }
    prefer_huge_pages(block, total);
#if defined(__SSE2__)
    if (bytesPerCharacter == 2 && have_ssse3())
        encode_ucs2_ssse3(inBufferPtr, end, block, block + total);
    else
#endif
        encode_units(inBufferPtr, end, bytesPerCharacter, block, block + total);
    *outBufferPtr = block;
    *outBufferLength = static_cast<uint32_t>(total);
    return LDAP_SUCCESS;
}

LDAP_API int convert_UTF8toUniCode(const unsigned char *inBufferPtr, unsigned int inBufferLength,
                                   unsigned char **outBufferPtr, unsigned int *outBufferLength,
                                   unsigned int *bytesPerCharacter) {
    if (!within_32bit_sizes(4 * static_cast<uint64_t>(inBufferLength))) return LDAP_NO_MEMORY;
    const unsigned char *end = inBufferPtr + inBufferLength;
    Utf8Walk count{inBufferPtr, end, nullptr, 0, false, false, true, inBufferPtr};
    bool ok = walk_utf8<0>(&count, nullptr);
    uint32_t width = count.longer ? 4 : count.four ? 3 : count.characters != 0 ? 2 : 0;
    *bytesPerCharacter = width;
    // At most 4 bytes for each input byte: within 32 bits, as checked above.
    *outBufferLength = count.characters * width;
    if (!ok) return LDAP_DECODING_ERROR;

    // The walk below cannot fail: the input was found good.
    unsigned char *block;
    convert_alloc(&block, *outBufferLength);
    if (block == nullptr) {
        *outBufferPtr = nullptr;
        *outBufferLength = 0;
        return LDAP_NO_MEMORY;
    }
    prefer_huge_pages(block, *outBufferLength);
    Utf8Walk write{inBufferPtr, end, block, 0, false, false, count.plain, count.checked};
    unsigned char *dEnd = block + *outBufferLength;
    switch (width) {
#if defined(__SSE2__)
        case 2: walk_utf8<2>(&write, dEnd, have_ssse3()); break;
#else
        case 2: walk_utf8<2>(&write, dEnd); break;
#endif
        case 3: walk_utf8<3>(&write, dEnd); break;
        case 4: walk_utf8<4>(&write, dEnd); break;
        default: break;
    }
    *outBufferPtr = block;
    return LDAP_SUCCESS;
}

}  // extern "C"
