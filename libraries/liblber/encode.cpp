// encode.cpp: building BER elements with ber_printf.
//
// The element being built is a growing buffer: ber_buf to ber_ptr holds the
// bytes written so far, ber_ptr to ber_end the room left, and the buffer is
// moved to a larger block (the old one wiped) when an element does not fit. A constructed element
// is opened by writing its tag and reserving one length octet; when it is
// closed, its length is written there in the shortest definite form, the
// contents being moved up when the long form needs more octets. The open
// elements are kept as offsets (the buffer moves when it grows) in the
// element's seqorset, so one ber_printf may open what a later one closes.
// The first failure marks the element failed and every later call fails, so
// a caller may check only at the end.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber_internal.h"
#include "invariant.h"
#include "lber.h"

namespace {

using qorldap::ber::kMaxTagOctets;

// The most length octets a definite length of 32 bits needs: 0x84 and four.
constexpr size_t kMaxLengthOctets = 1 + sizeof(ber_len_t);
constexpr size_t kMaxContents = static_cast<ber_len_t>(-1);
constexpr ber_tag_t kTagBitString = 0x03;

size_t bytes_used(const BerElement *ber) {
    return ber->ber_buf != nullptr ? static_cast<size_t>(ber->ber_ptr - ber->ber_buf) : 0;
}

size_t bytes_room(const BerElement *ber) {
    return ber->ber_buf != nullptr ? static_cast<size_t>(ber->ber_end - ber->ber_ptr) : 0;
}

// Makes room for extra more bytes after ber_ptr. Returns false when the size
// would overflow or memory runs out; the buffer is then unchanged.
bool reserve(BerElement *ber, size_t extra) {
    if (bytes_room(ber) >= extra) return true;
    size_t used = bytes_used(ber);
    if (extra > SIZE_MAX / 2 - used) return false;
    size_t want = used + extra;
    size_t capacity = used + bytes_room(ber);
    size_t grown = capacity < 64 ? 64 : capacity;
    while (grown < want) grown *= 2;
    // A new block rather than realloc: the old one is wiped before it is
    // released, since a request being built may hold a password.
    char *buf = static_cast<char *>(std::malloc(grown));
    if (buf == nullptr) return false;
    if (ber->ber_buf != nullptr) {
        std::memcpy(buf, ber->ber_buf, used);
        explicit_bzero(ber->ber_buf, capacity);
        std::free(ber->ber_buf);
    }
    ber->ber_buf = buf;
    ber->ber_ptr = buf + used;
    ber->ber_end = buf + grown;
    return true;
}

// Stores in out the shortest definite form of len and returns its size.
size_t length_octets(ber_len_t len, unsigned char out[kMaxLengthOctets]) {
    if (len < 0x80) {
        out[0] = static_cast<unsigned char>(len);
        return 1;
    }
    size_t n = 1;
    while (n < sizeof(ber_len_t) && (len >> (8 * n)) != 0) n++;
    out[0] = static_cast<unsigned char>(0x80 | n);
    for (size_t i = 0; i < n; i++) out[1 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

// Every caller reserved the room first.
void append(BerElement *ber, const void *data, size_t len) {
    if (len == 0) return;
    QORLDAP_ASSERT(bytes_room(ber) >= len);
    std::memcpy(ber->ber_ptr, data, len);
    ber->ber_ptr += len;
}

// Takes the tag of the next element: the one a 't' left waiting, else
// default_tag. Returns the number of identifier octets stored in out, 0 when
// the tag is not a canonical identifier.
size_t next_tag(BerElement *ber, ber_tag_t default_tag, unsigned char out[kMaxTagOctets]) {
    ber_tag_t tag = default_tag;
    if (ber->ber_usertag != 0) {
        tag = ber->ber_tag;
        ber->ber_usertag = 0;
    }
    return qorldap::ber::tag_octets(tag, out);
}

// Writes a primitive element with the len bytes at data as its contents.
bool put_primitive(BerElement *ber, ber_tag_t default_tag, const void *data, size_t len) {
    if (len > kMaxContents) return false;
    unsigned char tag[kMaxTagOctets];
    unsigned char length[kMaxLengthOctets];
    size_t tag_len = next_tag(ber, default_tag, tag);
    if (tag_len == 0) return false;
    size_t length_len = length_octets(static_cast<ber_len_t>(len), length);
    if (!reserve(ber, tag_len + length_len + len)) return false;
    append(ber, tag, tag_len);
    append(ber, length, length_len);
    append(ber, data, len);
    return true;
}

// Writes value as an INTEGER (or ENUMERATED) in minimal two's complement.
bool put_integer(BerElement *ber, ber_tag_t default_tag, int value) {
    unsigned char octets[sizeof(int)];
    auto bits = static_cast<unsigned int>(value);
    for (size_t i = 0; i < sizeof octets; i++) {
        octets[i] = static_cast<unsigned char>(bits >> (8 * (sizeof octets - 1 - i)));
    }
    // Drop a leading octet while the next one still carries the sign.
    size_t skip = 0;
    while (skip + 1 < sizeof octets &&
           ((octets[skip] == 0x00 && (octets[skip + 1] & 0x80) == 0) ||
            (octets[skip] == 0xff && (octets[skip + 1] & 0x80) != 0))) {
        skip++;
    }
    return put_primitive(ber, default_tag, octets + skip, sizeof octets - skip);
}

bool put_string(BerElement *ber, const char *s) {
    return s != nullptr && put_primitive(ber, LBER_OCTETSTRING, s, std::strlen(s));
}

bool put_bytes(BerElement *ber, const char *data, ber_len_t len) {
    return data != nullptr && put_primitive(ber, LBER_OCTETSTRING, data, len);
}

bool put_berval(BerElement *ber, const struct berval *bv) {
    return bv != nullptr && put_bytes(ber, bv->bv_val, bv->bv_len);
}

bool put_strings(BerElement *ber, const char **array) {
    if (array == nullptr) return false;
    for (const char **p = array; *p != nullptr; p++) {
        if (!put_string(ber, *p)) return false;
    }
    return true;
}

bool put_bervals(BerElement *ber, const struct berval **array) {
    if (array == nullptr) return false;
    for (const struct berval **p = array; *p != nullptr; p++) {
        if (!put_berval(ber, *p)) return false;
    }
    return true;
}

// Writes the array of bervals that ends at the first with a NULL bv_val.
bool put_berval_array(BerElement *ber, const struct berval *array) {
    if (array == nullptr) return false;
    for (const struct berval *p = array; p->bv_val != nullptr; p++) {
        if (!put_bytes(ber, p->bv_val, p->bv_len)) return false;
    }
    return true;
}

// Writes a BIT STRING of bits bits from data: the count of unused bits in
// the last octet, then the octets (those unused bits as the caller gave them).
bool put_bitstring(BerElement *ber, const char *data, ber_len_t bits) {
    if (data == nullptr && bits != 0) return false;
    ber_len_t octets = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    if (octets > kMaxContents - 1) return false;
    unsigned char tag[kMaxTagOctets];
    unsigned char length[kMaxLengthOctets];
    size_t tag_len = next_tag(ber, kTagBitString, tag);
    if (tag_len == 0) return false;
    size_t length_len = length_octets(octets + 1, length);
    if (!reserve(ber, tag_len + length_len + 1 + octets)) return false;
    unsigned char unused = static_cast<unsigned char>((8 - bits % 8) % 8);
    append(ber, tag, tag_len);
    append(ber, length, length_len);
    append(ber, &unused, 1);
    append(ber, data, octets);
    return true;
}

// Opens a constructed element: writes its tag and reserves its length octet.
bool open_constructed(BerElement *ber, char kind, ber_tag_t default_tag) {
    seqorset *sos = ber->ber_sos;
    if (sos->sos_depth >= LBER_MAX_DEPTH) return false;
    unsigned char tag[kMaxTagOctets];
    size_t tag_len = next_tag(ber, default_tag, tag);
    if (tag_len == 0 || !reserve(ber, tag_len + 1)) return false;
    append(ber, tag, tag_len);
    sos->sos_len_at[sos->sos_depth] = bytes_used(ber);
    sos->sos_kind[sos->sos_depth] = kind;
    sos->sos_depth++;
    *ber->ber_ptr++ = 0;
    return true;
}

// Closes the innermost open element, which kind must have opened, and writes
// its length.
bool close_constructed(BerElement *ber, char kind) {
    seqorset *sos = ber->ber_sos;
    if (sos->sos_depth == 0 || sos->sos_kind[sos->sos_depth - 1] != kind) return false;
    if (ber->ber_usertag != 0) return false;  // a 't' with no element to tag
    size_t len_at = sos->sos_len_at[sos->sos_depth - 1];
    size_t contents = bytes_used(ber) - (len_at + 1);
    if (contents > kMaxContents) return false;
    unsigned char length[kMaxLengthOctets];
    size_t length_len = length_octets(static_cast<ber_len_t>(contents), length);
    size_t more = length_len - 1;
    if (more != 0) {
        if (!reserve(ber, more)) return false;
        char *start = ber->ber_buf + len_at + 1;
        std::memmove(start + more, start, contents);
        ber->ber_ptr += more;
    }
    // The length octets land where open_constructed reserved the first one,
    // inside what has been written.
    QORLDAP_ASSERT(len_at + length_len + contents == bytes_used(ber));
    std::memcpy(ber->ber_buf + len_at, length, length_len);
    sos->sos_depth--;
    return true;
}

// Writes one format character's element, taking its arguments from ap.
bool put_one(BerElement *ber, char c, va_list *ap) {
    switch (c) {
    case 't':
        ber->ber_tag = va_arg(*ap, ber_tag_t);
        ber->ber_usertag = 1;
        return true;
    case '{': return open_constructed(ber, '{', LBER_SEQUENCE);
    case '[': return open_constructed(ber, '[', LBER_SET);
    case '}': return close_constructed(ber, '{');
    case ']': return close_constructed(ber, '[');
    case 'i': return put_integer(ber, LBER_INTEGER, va_arg(*ap, int));
    case 'e': return put_integer(ber, LBER_ENUMERATED, va_arg(*ap, int));
    case 'b': {
        unsigned char octet = va_arg(*ap, int) != 0 ? 0xff : 0x00;
        return put_primitive(ber, LBER_BOOLEAN, &octet, 1);
    }
    case 'n': return put_primitive(ber, LBER_NULL, nullptr, 0);
    case 's': return put_string(ber, va_arg(*ap, const char *));
    case 'o': {
        const char *data = va_arg(*ap, const char *);
        return put_bytes(ber, data, va_arg(*ap, ber_len_t));
    }
    case 'O': return put_berval(ber, va_arg(*ap, const struct berval *));
    case 'v': return put_strings(ber, va_arg(*ap, const char **));
    case 'V': return put_bervals(ber, va_arg(*ap, const struct berval **));
    case 'W': return put_berval_array(ber, va_arg(*ap, const struct berval *));
    case 'B': {
        const char *data = va_arg(*ap, const char *);
        return put_bitstring(ber, data, va_arg(*ap, ber_len_t));
    }
    // Writes nothing: callers put it before a closing brace.
    case 'N': return true;
    default: return false;
    }
}

// The work of ber_printf and ber_printf_w.
int put_format(BerElement *ber, const char *fmt, va_list *ap) {
    if (ber == nullptr || ber->ber_sos == nullptr) return -1;
    seqorset *sos = ber->ber_sos;
    if (sos->sos_failed) return -1;
    if (fmt == nullptr) {
        sos->sos_failed = true;
        return -1;
    }
    for (const char *c = fmt; *c != '\0'; c++) {
        if (!put_one(ber, *c, ap)) {
            sos->sos_failed = true;
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

LDAP_API int ber_printf(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = put_format(ber, fmt, &ap);
    va_end(ap);
    return rc;
}

LDAP_API int ber_printf_w(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = put_format(ber, fmt, &ap);
    va_end(ap);
    return rc;
}

}  // extern "C"
