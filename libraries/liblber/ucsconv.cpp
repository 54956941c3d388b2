// ucsconv.cpp: conversion between fixed-width big-endian code units and UTF-8.
//
// A conversion gathers its output in a chain of heap chunks, each sized 10 %
// above an estimate taken from the input still to convert, and then copies
// the chain once into a buffer of exactly the result's size for the caller.
// The per-character work is written for speed: runs of ASCII go through in
// blocks (SSE2 where the target has it), and inside a stretch where the room
// left in the chunk is known to suffice no room is checked per character. The
// room checks that remain open new chunks at exactly the characters where a
// check per character would, so the chain, and the result, do not depend on
// the fast paths.
#include "ucsconv.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ldap.h"

namespace {

// One heap block of the chain: this header and, in the same allocation, a
// data area of totalLength + 3 bytes.
struct dataChunk {
    uint32_t length;       // bytes of data in use
    uint32_t totalLength;  // capacity of data as the room checks see it
    dataChunk *next;       // next chunk of the chain; null at its end
    unsigned char data[];
};
using DataChunk = dataChunk;

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// The data area newDataChunk allocates for approximateSize, 10 % above it.
inline uint64_t chunk_buffer_length(uint64_t approximateSize) { return approximateSize * 110 / 100; }

// True when a chunk for approximateSize has sizes that fit in 32 bits.
inline bool chunk_fits(uint64_t approximateSize) {
    return approximateSize <= kMax32 && chunk_buffer_length(approximateSize) + 4 <= kMax32;
}

// Makes a chunk meant for about approximateSize bytes and links it behind
// curBuffer (when not null). Returns the chunk, or null when it cannot be
// allocated, leaving the chain as it was.
DataChunk *newDataChunk(DataChunk *curBuffer, uint32_t approximateSize) {
    uint64_t bufferLength = chunk_buffer_length(approximateSize);
    if (bufferLength + 4 > kMax32) return nullptr;
    auto *chunk = static_cast<DataChunk *>(std::malloc(sizeof(DataChunk) + bufferLength + 4));
    if (chunk == nullptr) return nullptr;
    chunk->length = 0;
    chunk->totalLength = static_cast<uint32_t>(bufferLength + 1);
    chunk->next = nullptr;
    if (curBuffer != nullptr) curBuffer->next = chunk;
    return chunk;
}

// Owns a chain from its first chunk; frees every chunk, first to last.
class ChunkChain {
  public:
    explicit ChunkChain(DataChunk *first) : first_(first) {}
    ChunkChain(const ChunkChain &) = delete;
    ChunkChain &operator=(const ChunkChain &) = delete;
    ~ChunkChain() {
        while (first_ != nullptr) {
            DataChunk *next = first_->next;
            std::free(first_);
            first_ = next;
        }
    }
    DataChunk *first() const { return first_; }

  private:
    DataChunk *first_;
};

// The room the checks see in chunk; 0 once the last character went past it.
inline uint32_t room_left(const DataChunk *chunk) {
    return chunk->length < chunk->totalLength ? chunk->totalLength - chunk->length : 0;
}

inline uint32_t load_be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(unsigned char *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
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

// The most bytes one unit of the given width can need: 0xFF, 0xFFFF and
// 0xFFFFFF take 2, 3 and 5 bytes; 4 bytes and more reach the 7-byte form.
inline uint32_t utf8_max_length(uint32_t bytesPerCharacter) {
    switch (bytesPerCharacter) {
        case 1: return 2;
        case 2: return 3;
        case 3: return 5;
        default: return 7;
    }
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

// True when the UTF-8 form of the whole input fits in 32 bits. The bound
// from the widest form decides for all but inputs of gigabytes; those are
// measured exactly.
bool utf8_result_fits(const unsigned char *in, uint32_t inLength, uint32_t bytesPerCharacter) {
    uint64_t units = inLength / bytesPerCharacter;
    if (units * utf8_max_length(bytesPerCharacter) <= kMax32) return true;
    uint64_t total = 0;
    for (uint64_t i = 0; i < inLength; i += bytesPerCharacter) total += utf8_length(unit_value(in + i, bytesPerCharacter));
    return total <= kMax32;
}

// Stores the bytes of w at d, lowest first, with one 4-byte write; a
// caller that needs fewer leaves the rest for what comes next to overwrite.
inline void store_bytes(unsigned char *d, uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(d, &w, 4);
}

// Writes the ASCII units at *s as long as whole blocks of them are ASCII;
// advances *s and returns the end of what was written.
inline unsigned char *encode_ascii_blocks(const unsigned char **s, const unsigned char *e, unsigned char *d) {
#if defined(__SSE2__)
    // Eight units at a time: high byte 0 and top bit of the low byte clear.
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0x80FF));
    const __m128i zero = _mm_setzero_si128();
    const unsigned char *p = *s;
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, mask), zero)) != 0xFFFF) break;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(_mm_srli_epi16(v, 8), zero));
        p += 16;
        d += 8;
    }
    *s = p;
#else
    (void)s;
    (void)e;
#endif
    return d;
}

// Writes units of 0x80 to 0x7FF at *s, eight at a time, as long as whole
// blocks of them are in that range; advances *s and returns the end of what
// was written.
inline unsigned char *encode_two_byte_blocks(const unsigned char **s, const unsigned char *e, unsigned char *d) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const unsigned char *p = *s;
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i c = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // the unit values
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xF800))), zero)) !=
                0xFFFF ||
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xFF80))), zero)) != 0)
            break;
        __m128i b0 = _mm_or_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0xC0));
        __m128i b1 = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_or_si128(b0, _mm_slli_epi16(b1, 8)));
        p += 16;
        d += 16;
    }
    *s = p;
#else
    (void)s;
    (void)e;
#endif
    return d;
}

// Writes units of 0x800 and above at *s, eight at a time, as long as whole
// blocks of them are in that range; advances *s and returns the end of what
// was written. A block's last write reaches 2 bytes past its 24, into the
// room of what follows or the spare bytes of the chunk.
inline unsigned char *encode_three_byte_blocks(const unsigned char **s, const unsigned char *e, unsigned char *d) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i low3 = _mm_set1_epi64x(0xFFFFFF);
    const __m128i next3 = _mm_set1_epi64x(0xFFFFFF000000);
    const unsigned char *p = *s;
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i c = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xF800))), zero)) != 0)
            break;
        __m128i b0 = _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
        __m128i b1 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
        __m128i b2 = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
        __m128i b01 = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
        // Four bytes per unit (the fourth zero), then three: each 64-bit
        // half holds two units, squeezed to six bytes.
        __m128i lo = _mm_unpacklo_epi16(b01, b2);
        __m128i hi = _mm_unpackhi_epi16(b01, b2);
        lo = _mm_or_si128(_mm_and_si128(lo, low3), _mm_and_si128(_mm_srli_epi64(lo, 8), next3));
        hi = _mm_or_si128(_mm_and_si128(hi, low3), _mm_and_si128(_mm_srli_epi64(hi, 8), next3));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 6), _mm_srli_si128(lo, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 12), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 18), _mm_srli_si128(hi, 8));
        p += 16;
        d += 24;
    }
    *s = p;
#else
    (void)s;
    (void)e;
#endif
    return d;
}

// Writes the UTF-8 form of the 2-byte units in [s, e) at d, which has room
// for 3 bytes per unit. Runs of units of one form go through in blocks. A
// 3-byte form is stored with wider writes whose last bytes may fall past that
// room, into the 3 spare bytes every chunk has. Returns the end of what was
// written.
unsigned char *encode_ucs2_run(const unsigned char *s, const unsigned char *e, unsigned char *d) {
    while (s < e) {
        uint32_t c = (static_cast<uint32_t>(s[0]) << 8) | s[1];
        s += 2;
        if (c < 0x80) {
            *d++ = static_cast<unsigned char>(c);
            d = encode_ascii_blocks(&s, e, d);
        } else if (c < 0x800) {
            d[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            d[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            d = encode_two_byte_blocks(&s, e, d + 2);
        } else {
            store_bytes(d, (0xE0 | (c >> 12)) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | ((0x80 | (c & 0x3F)) << 16));
            d = encode_three_byte_blocks(&s, e, d + 3);
        }
    }
    return d;
}

// Writes the UTF-8 form of the units of any width in [s, e) at d, which has
// room for the widest form of each; returns the end of what was written.
unsigned char *encode_units_run(const unsigned char *s, const unsigned char *e, uint32_t bytesPerCharacter,
                                unsigned char *d) {
    for (; s < e; s += bytesPerCharacter) {
        uint32_t v = unit_value(s, bytesPerCharacter);
        uint32_t n = utf8_length(v);
        write_utf8(d, v, n);
        d += n;
    }
    return d;
}

// Converts every unit into the chain that starts with first, opening chunks
// as the room checks demand. Returns the bytes written, or false in *ok when
// a chunk cannot be allocated.
uint32_t encode_units(const unsigned char *in, uint32_t inLength, uint32_t bytesPerCharacter, DataChunk *first,
                      bool *ok) {
    const uint32_t maxLength = utf8_max_length(bytesPerCharacter);
    DataChunk *cur = first;
    uint32_t outLength = 0;
    uint32_t i = 0;
    *ok = true;
    while (i < inLength) {
        uint32_t room = room_left(cur);
        uint32_t units = (inLength - i) / bytesPerCharacter;
        uint32_t safe = room / maxLength < units ? room / maxLength : units;
        if (safe == 0) {
            // Room for fewer than the widest form: one unit, checked.
            uint32_t v = unit_value(in + i, bytesPerCharacter);
            uint32_t n = utf8_length(v);
            if (room < n) {
                cur = newDataChunk(cur, inLength - i);
                if (cur == nullptr) {
                    *ok = false;
                    return outLength;
                }
            }
            write_utf8(cur->data + cur->length, v, n);
            cur->length += n;
            outLength += n;
            i += bytesPerCharacter;
            continue;
        }
        const unsigned char *s = in + i;
        const unsigned char *e = s + static_cast<size_t>(safe) * bytesPerCharacter;
        unsigned char *d = cur->data + cur->length;
        unsigned char *end = bytesPerCharacter == 2 ? encode_ucs2_run(s, e, d)
                                                    : encode_units_run(s, e, bytesPerCharacter, d);
        auto written = static_cast<uint32_t>(end - d);
        cur->length += written;
        outLength += written;
        i += safe * bytesPerCharacter;
    }
    return outLength;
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

// Bit n of a "seen" set marks a sequence of n bytes; the result width is
// that of the longest class met.
inline uint32_t width_of(uint32_t seen) {
    if (seen & ((1u << 5) | (1u << 6) | (1u << 7))) return 4;
    if (seen & (1u << 4)) return 3;
    return seen != 0 ? 2 : 0;
}

// Stores each of the characters the chunk can take without a room check:
// while more than 3 bytes are left before each store.
inline uint32_t stores_without_check(const DataChunk *chunk) {
    uint32_t room = room_left(chunk);
    return room >= 4 ? (room - 4) / 4 + 1 : 0;
}

struct DecodeState {
    const unsigned char *p;    // cursor
    const unsigned char *end;  // end of the input
    uint32_t seen;             // sequence lengths met (bit n for n bytes)
    uint32_t characters;
};

// Decodes the sequence at st->p into *value and advances past it. Returns
// false for a byte that cannot start a sequence or a sequence cut off by the
// end of the input, reading nothing past that end.
inline bool decode_one(DecodeState *st, uint32_t *value) {
    uint32_t n = kSequenceLength[*st->p];
    if (n == 0 || n > static_cast<size_t>(st->end - st->p)) return false;
    uint32_t v = *st->p & kLeadMask[n];
    for (uint32_t k = 1; k < n; k++) v = (v << 6) | (st->p[k] & 0x3F);
    st->p += n;
    st->seen |= 1u << n;
    *value = v;
    return true;
}

// Widens the ASCII bytes at *p to 4-byte values at *q as long as whole
// blocks of them are ASCII and fit before qend.
inline void widen_ascii_blocks(const unsigned char **p, const unsigned char *end, unsigned char **q,
                               const unsigned char *qend) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const unsigned char *s = *p;
    unsigned char *d = *q;
    while (qend - d >= 64 && end - s >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        if (_mm_movemask_epi8(v) != 0) break;
        __m128i lo = _mm_unpacklo_epi8(zero, v);  // 0 b0 0 b1 ...
        __m128i hi = _mm_unpackhi_epi8(zero, v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi16(zero, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi16(zero, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), _mm_unpacklo_epi16(zero, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 48), _mm_unpackhi_epi16(zero, hi));
        s += 16;
        d += 64;
    }
    *p = s;
    *q = d;
#else
    (void)p;
    (void)end;
    (void)q;
    (void)qend;
#endif
}

// Widens 2-byte sequences at *p to 4-byte values at *q, eight at a time, as
// long as whole blocks of them are 2-byte sequences and fit before qend.
inline void widen_two_byte_blocks(const unsigned char **p, const unsigned char *end, unsigned char **q,
                                  const unsigned char *qend) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const unsigned char *s = *p;
    unsigned char *d = *q;
    while (qend - d >= 32 && end - s >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));  // lanes: lead | next << 8
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(0xE0)), _mm_set1_epi16(0xC0))) != 0xFFFF)
            break;
        __m128i value = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
                                     _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
        __m128i be = _mm_or_si128(_mm_slli_epi16(value, 8), _mm_srli_epi16(value, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi16(zero, be));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), _mm_unpackhi_epi16(zero, be));
        s += 16;
        d += 32;
    }
    *p = s;
    *q = d;
#else
    (void)p;
    (void)end;
    (void)q;
    (void)qend;
#endif
}

// Widens 3-byte sequences at *p to 4-byte values at *q as long as they
// follow one another, 4 bytes of input are left and the values fit before
// qend; each sequence is read with one 4-byte load.
inline void widen_three_byte_run(const unsigned char **p, const unsigned char *end, unsigned char **q,
                                 const unsigned char *qend) {
    const unsigned char *s = *p;
    unsigned char *d = *q;
    while (d < qend && end - s >= 4) {
        uint32_t x;
        std::memcpy(&x, s, 4);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
        if ((x & 0xF0) != 0xE0) break;
        store_be32(d, ((x & 0x0F) << 12) | ((x >> 2) & 0x0FC0) | ((x >> 16) & 0x3F));
        s += 3;
        d += 4;
    }
    *p = s;
    *q = d;
}

// Decodes at most budget characters into d (4 bytes each), stopping early at
// a bad sequence. Returns the number stored; *bad is set for a bad sequence.
uint32_t decode_run(DecodeState *st, unsigned char *d, uint32_t budget, bool *bad) {
    const unsigned char *p = st->p;
    const unsigned char *end = st->end;
    unsigned char *q = d;
    unsigned char *qend = d + static_cast<size_t>(budget) * 4;
    uint32_t seen = st->seen;
    uint32_t v;
    // While 3 bytes are left, sequences of up to 3 bytes need no test of
    // the end of the input.
    while (q < qend && end - p >= 3) {
        uint32_t b = *p;
        if (b < 0x80) {
            store_be32(q, b);
            q += 4;
            p += 1;
            seen |= 1u << 1;
            widen_ascii_blocks(&p, end, &q, qend);
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            store_be32(q, ((b & 0x1F) << 6) | (p[1] & 0x3Fu));
            q += 4;
            p += 2;
            seen |= 1u << 2;
            widen_two_byte_blocks(&p, end, &q, qend);
            continue;
        }
        if ((b & 0xF0) == 0xE0) {
            store_be32(q, ((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
            q += 4;
            p += 3;
            seen |= 1u << 3;
            widen_three_byte_run(&p, end, &q, qend);
            continue;
        }
        // Longer sequences and bytes that start none.
        st->p = p;
        st->seen = seen;
        if (!decode_one(st, &v)) {
            *bad = true;
            return static_cast<uint32_t>((q - d) / 4);
        }
        p = st->p;
        seen = st->seen;
        store_be32(q, v);
        q += 4;
    }
    // The last bytes, every sequence tested against the end.
    st->seen = seen;
    while (q < qend && p < end) {
        st->p = p;
        if (!decode_one(st, &v)) {
            *bad = true;
            return static_cast<uint32_t>((q - d) / 4);
        }
        p = st->p;
        store_be32(q, v);
        q += 4;
    }
    st->p = p;
    return static_cast<uint32_t>((q - d) / 4);
}

// Decodes the whole input into the chain that starts with first. Returns
// LDAP_SUCCESS, LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
int decode_utf8(DecodeState *st, DataChunk *first) {
    DataChunk *cur = first;
    while (st->p < st->end) {
        uint32_t budget = stores_without_check(cur);
        if (budget == 0) {
            // The checked path: decode, then open a chunk when 3 bytes or
            // fewer are left, sized from the input after the cursor.
            uint32_t v;
            if (!decode_one(st, &v)) return LDAP_DECODING_ERROR;
            cur = newDataChunk(cur, static_cast<uint32_t>(4 * static_cast<size_t>(st->end - st->p)));
            if (cur == nullptr) return LDAP_NO_MEMORY;
            store_be32(cur->data + cur->length, v);
            cur->length += 4;
            st->characters++;
            continue;
        }
        bool bad = false;
        uint32_t stored = decode_run(st, cur->data + cur->length, budget, &bad);
        cur->length += stored * 4;
        st->characters += stored;
        if (bad) return LDAP_DECODING_ERROR;
    }
    return LDAP_SUCCESS;
}

// Copies the 4-byte values of one chunk to out as their last width bytes.
unsigned char *narrow_chunk(const DataChunk *chunk, uint32_t width, unsigned char *out) {
    const unsigned char *s = chunk->data;
    const unsigned char *e = s + chunk->length;
    if (width == 4) {
        std::memcpy(out, s, chunk->length);
        return out + chunk->length;
    }
    if (width == 2) {
#if defined(__SSE2__)
        // Eight values at a time: the low half of each 32-bit value, sign
        // extended so that the saturating pack keeps it exactly.
        while (e - s >= 32) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
            __m128i packed = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
            s += 32;
            out += 16;
        }
#endif
        for (; s < e; s += 4, out += 2) {
            out[0] = s[2];
            out[1] = s[3];
        }
        return out;
    }
    for (; s < e; s += 4, out += 3) {
        out[0] = s[1];
        out[1] = s[2];
        out[2] = s[3];
    }
    return out;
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
    if (!chunk_fits(inBufferLength) || !utf8_result_fits(inBufferPtr, inBufferLength, bytesPerCharacter))
        return LDAP_NO_MEMORY;
    ChunkChain chain(newDataChunk(nullptr, inBufferLength));
    if (chain.first() == nullptr) return LDAP_NO_MEMORY;

    bool ok;
    uint32_t outLength = encode_units(inBufferPtr, inBufferLength, bytesPerCharacter, chain.first(), &ok);
    if (!ok) {
        *outBufferPtr = nullptr;
        *outBufferLength = 0;
        return LDAP_NO_MEMORY;
    }
    *outBufferLength = outLength;
    convert_alloc(outBufferPtr, outLength);
    if (*outBufferPtr == nullptr) {
        *outBufferLength = 0;
        return LDAP_NO_MEMORY;
    }
    unsigned char *out = *outBufferPtr;
    for (const DataChunk *c = chain.first(); c != nullptr; c = c->next) {
        if (c->length == 0) continue;
        std::memcpy(out, c->data, c->length);
        out += c->length;
    }
    return LDAP_SUCCESS;
}

LDAP_API int convert_UTF8toUniCode(const unsigned char *inBufferPtr, unsigned int inBufferLength,
                                   unsigned char **outBufferPtr, unsigned int *outBufferLength,
                                   unsigned int *bytesPerCharacter) {
    uint64_t estimate = 4 * static_cast<uint64_t>(inBufferLength);
    if (!chunk_fits(estimate)) return LDAP_NO_MEMORY;
    ChunkChain chain(newDataChunk(nullptr, static_cast<uint32_t>(estimate)));
    if (chain.first() == nullptr) return LDAP_NO_MEMORY;

    *bytesPerCharacter = 0;
    DecodeState st{inBufferPtr, inBufferPtr + inBufferLength, 0, 0};
    int rc = decode_utf8(&st, chain.first());
    uint32_t width = width_of(st.seen);
    *bytesPerCharacter = width;
    // At most 4 bytes for each input byte: within the estimate checked above.
    *outBufferLength = st.characters * width;
    if (rc != LDAP_SUCCESS) return rc;

    convert_alloc(outBufferPtr, *outBufferLength);
    if (*outBufferPtr == nullptr) {
        *outBufferLength = 0;
        return LDAP_NO_MEMORY;
    }
    unsigned char *out = *outBufferPtr;
    for (const DataChunk *c = chain.first(); c != nullptr; c = c->next) out = narrow_chunk(c, width, out);
    return LDAP_SUCCESS;
}

}  // extern "C"
