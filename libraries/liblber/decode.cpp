// decode.cpp: reading BER elements with ber_scanf and the element walkers.
//
// The bytes come from the network, so every read goes through a Cursor, a
// bounded view that checks the length before it reads and moves only on
// success. An element is accepted only when its tag, its length and all of
// its contents lie inside the bound: the end of the buffer, or of the
// constructed element being read. Lengths are definite, of at most four
// octets; tags are of at most four identifier octets in canonical form (see
// ber_internal.h). The reading position lives only in ber_ptr and ber_end,
// and the elements a ber_scanf call enters are kept on a stack local to the
// call, so a copy of a BerElement by value reads independently of the
// original. Nothing is allocated except what is handed to the caller.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber_internal.h"
#include "lber.h"
#include "memory.h"

namespace {

using qorldap::ber::kMaxTagOctets;

// Bytes still to read, none past left.
struct Cursor {
    const unsigned char *p;
    size_t left;
};

bool get_octet(Cursor *c, unsigned char *out) {
    if (c->left == 0) return false;
    *out = *c->p++;
    c->left--;
    return true;
}

// Reads identifier octets; fails on a truncated or non-canonical identifier
// and on one longer than a ber_tag_t holds.
bool read_tag(Cursor *c, ber_tag_t *tag) {
    unsigned char octet;
    if (!get_octet(c, &octet)) return false;
    ber_tag_t value = octet;
    if ((octet & 0x1f) != 0x1f) {
        *tag = value;
        return true;
    }
    for (size_t n = 1; n < kMaxTagOctets; n++) {
        if (!get_octet(c, &octet)) return false;
        value = (value << 8) | octet;
        if ((octet & 0x80) == 0) {
            *tag = value;
            return qorldap::ber::tag_is_canonical(value);
        }
    }
    return false;
}

// Reads a definite length; the indefinite form (0x80) and lengths of more
// than four octets are refused.
bool read_length(Cursor *c, ber_len_t *len) {
    unsigned char octet;
    if (!get_octet(c, &octet)) return false;
    if (octet < 0x80) {
        *len = octet;
        return true;
    }
    size_t count = octet & 0x7f;
    if (count == 0 || count > sizeof(ber_len_t)) return false;
    ber_len_t value = 0;
    for (size_t i = 0; i < count; i++) {
        if (!get_octet(c, &octet)) return false;
        value = (value << 8) | octet;
    }
    *len = value;
    return true;
}

// The header of the element at the front of a cursor.
struct Header {
    ber_tag_t tag;
    ber_len_t len;
    size_t size;  // octets of tag and length
};

// Reads the header at the front of c, which is not moved; succeeds only when
// the element's contents lie inside c as well.
bool read_header(Cursor c, Header *h) {
    size_t before = c.left;
    if (!read_tag(&c, &h->tag) || !read_length(&c, &h->len)) return false;
    if (h->len > c.left) return false;
    h->size = before - c.left;
    return true;
}

// The bytes of ber from its position up to bound (none when the position is
// at or past it).
Cursor cursor_to(const BerElement *ber, const char *bound) {
    if (ber->ber_ptr == nullptr || bound == nullptr || ber->ber_ptr >= bound) return Cursor{nullptr, 0};
    return Cursor{reinterpret_cast<const unsigned char *>(ber->ber_ptr), static_cast<size_t>(bound - ber->ber_ptr)};
}

bool is_reader(const BerElement *ber) {
    return ber != nullptr && ber->ber_sos == nullptr;
}

// Reads the header of the element at the position of ber that lies wholly
// before bound, and records its tag and length in ber; nothing is consumed.
bool peek_header(BerElement *ber, const char *bound, Header *h) {
    if (!read_header(cursor_to(ber, bound), h)) return false;
    ber->ber_tag = h->tag;
    ber->ber_len = h->len;
    return true;
}

// The earlier of last and the end of ber's data.
const char *bound_of(const BerElement *ber, const char *last) {
    return last < ber->ber_end ? last : ber->ber_end;
}

// Returns a new block holding the len bytes at data and a NUL after them.
char *copy_contents(const char *data, ber_len_t len) {
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (copy == nullptr) return nullptr;
    if (len != 0) std::memcpy(copy, data, len);
    copy[len] = '\0';
    return copy;
}

// Sign-extends the len octets of a two's complement number into *out. One to
// four octets: every such value fits a ber_int_t, and a longer INTEGER is
// refused rather than cut down to its low octets.
static_assert(sizeof(ber_int_t) == 4 && sizeof(uint32_t) == 4);
bool decode_integer(const unsigned char *p, ber_len_t len, ber_int_t *out) {
    if (len == 0 || len > sizeof(ber_int_t)) return false;
    uint32_t bits = (p[0] & 0x80) != 0 ? UINT32_MAX : 0;
    for (ber_len_t i = 0; i < len; i++) bits = (bits << 8) | p[i];
    *out = static_cast<ber_int_t>(bits);
    return true;
}

// The state of one ber_scanf call: the element being read and the ends of
// the constructed elements it has entered.
struct Scan {
    BerElement *ber;
    char *ends[LBER_MAX_DEPTH];
    int depth;
    ber_tag_t tag;  // tag of the element last read

    const char *bound() const { return depth > 0 ? ends[depth - 1] : ber->ber_end; }
};

// Consumes the next element inside the current bound, storing its header in
// *h and the start of its contents in *contents.
bool take_element(Scan *s, Header *h, const char **contents) {
    if (!peek_header(s->ber, s->bound(), h)) return false;
    *contents = s->ber->ber_ptr + h->size;
    s->ber->ber_ptr += h->size + h->len;
    s->tag = h->tag;
    return true;
}

bool scan_enter(Scan *s) {
    Header h;
    if (s->depth >= LBER_MAX_DEPTH || !peek_header(s->ber, s->bound(), &h)) return false;
    s->ber->ber_ptr += h.size;
    s->ends[s->depth++] = s->ber->ber_ptr + h.len;
    s->tag = h.tag;
    return true;
}

bool scan_leave(Scan *s) {
    if (s->depth == 0) return false;
    s->ber->ber_ptr = s->ends[--s->depth];
    return true;
}

bool scan_integer(Scan *s, ber_int_t *out) {
    Header h;
    const char *contents;
    ber_int_t value;
    if (out == nullptr || !take_element(s, &h, &contents)) return false;
    if (!decode_integer(reinterpret_cast<const unsigned char *>(contents), h.len, &value)) return false;
    *out = value;
    return true;
}

bool scan_boolean(Scan *s, int *out) {
    Header h;
    const char *contents;
    if (out == nullptr || !take_element(s, &h, &contents) || h.len != 1) return false;
    *out = contents[0] != 0 ? 1 : 0;
    return true;
}

bool scan_null(Scan *s) {
    Header h;
    const char *contents;
    return take_element(s, &h, &contents) && h.len == 0;
}

bool scan_string(Scan *s, char **out) {
    Header h;
    const char *contents;
    if (out == nullptr || !take_element(s, &h, &contents)) return false;
    char *copy = copy_contents(contents, h.len);
    if (copy == nullptr) return false;
    *out = copy;
    return true;
}

bool scan_berval(Scan *s, struct berval *out) {
    Header h;
    const char *contents;
    if (out == nullptr || !take_element(s, &h, &contents)) return false;
    char *copy = copy_contents(contents, h.len);
    if (copy == nullptr) return false;
    out->bv_val = copy;
    out->bv_len = h.len;
    return true;
}

bool scan_new_berval(Scan *s, struct berval **out) {
    if (out == nullptr) return false;
    qorldap::unique_free<struct berval> bv(static_cast<struct berval *>(std::malloc(sizeof(struct berval))));
    if (bv == nullptr || !scan_berval(s, bv.get())) return false;
    *out = bv.release();
    return true;
}

// A: as a, but an empty string gives NULL. Contents holding a NUL byte
// are refused: a C string cannot hold them.
bool scan_string_or_null(Scan *s, char **out) {
    Header h;
    const char *contents;
    if (out == nullptr || !take_element(s, &h, &contents)) return false;
    if (std::memchr(contents, '\0', h.len) != nullptr) return false;
    if (h.len == 0) {
        *out = nullptr;
        return true;
    }
    char *copy = copy_contents(contents, h.len);
    if (copy == nullptr) return false;
    *out = copy;
    return true;
}

// s: the contents and a NUL into the caller's buffer of *size bytes; *size
// becomes the length of the contents. Refused when they do not fit.
bool scan_into_buffer(Scan *s, char *buf, ber_len_t *size) {
    Header h;
    if (buf == nullptr || size == nullptr || !peek_header(s->ber, s->bound(), &h)) return false;
    if (h.len >= *size) return false;
    const char *contents;
    if (!take_element(s, &h, &contents)) return false;
    if (h.len != 0) std::memcpy(buf, contents, h.len);
    buf[h.len] = '\0';
    *size = h.len;
    return true;
}

// m: the contents where they lie in the element's buffer, not copied.
bool scan_in_place(Scan *s, struct berval *out) {
    Header h;
    const char *contents;
    if (out == nullptr || !take_element(s, &h, &contents)) return false;
    out->bv_val = const_cast<char *>(contents);
    out->bv_len = h.len;
    return true;
}

// B: a BIT STRING: its bits in a new block (free) and their number. The
// first contents octet counts the unused bits of the last (0 to 7, and 0
// when no bits follow); the bits are handed out as they came.
bool scan_bitstring(Scan *s, char **bits, ber_len_t *count) {
    Header h;
    const char *contents;
    if (bits == nullptr || count == nullptr || !take_element(s, &h, &contents) || h.len == 0) return false;
    auto unused = static_cast<unsigned char>(contents[0]);
    ber_len_t octets = h.len - 1;
    if (unused > 7 || (octets == 0 && unused != 0)) return false;
    // The number of bits must fit a ber_len_t.
    if (octets > static_cast<ber_len_t>(-1) / 8) return false;
    // A block of one byte for no bits, so that success never hands out NULL.
    char *copy = static_cast<char *>(std::calloc(octets != 0 ? octets : 1, 1));
    if (copy == nullptr) return false;
    if (octets != 0) std::memcpy(copy, contents + 1, octets);
    *bits = copy;
    *count = octets * 8 - unused;
    return true;
}

// The elements inside the constructed element at the position of s, for v,
// V, W and M: enters it, counts its inner elements (each must lie inside
// it) and leaves the position at the first. False when it cannot be
// entered or holds anything else.
bool enter_list(Scan *s, size_t *count) {
    if (!scan_enter(s)) return false;
    Cursor c = cursor_to(s->ber, s->bound());
    size_t n = 0;
    while (c.left != 0) {
        Header h;
        if (!read_header(c, &h)) return false;
        c.p += h.size + h.len;
        c.left -= h.size + h.len;
        n++;
    }
    *count = n;
    return true;
}

// Reads the inner elements of a list entered with enter_list, handing each
// one's contents to take (false stops), then leaves the list. The tag of
// the call is the last inner element's, 0 for an empty list.
template <typename Take>
bool read_list(Scan *s, size_t count, Take take) {
    s->tag = 0;
    for (size_t i = 0; i < count; i++) {
        Header h;
        const char *contents;
        if (!take_element(s, &h, &contents) || !take(i, contents, h.len)) return false;
    }
    return scan_leave(s);
}

// v: a new NULL-terminated array of new strings, NULL for an empty list;
// the caller frees each string and the array. Contents holding a NUL byte
// are refused.
bool scan_string_array(Scan *s, char ***out) {
    size_t count;
    if (out == nullptr || !enter_list(s, &count)) return false;
    if (count == 0) {
        *out = nullptr;
        return read_list(s, 0, [](size_t, const char *, ber_len_t) { return true; });
    }
    struct Owner {
        char **v;
        ~Owner() {
            if (v == nullptr) return;
            for (char **p = v; *p != nullptr; p++) std::free(*p);
            std::free(v);
        }
    } owner{static_cast<char **>(std::calloc(count + 1, sizeof(char *)))};
    if (owner.v == nullptr) return false;
    bool ok = read_list(s, count, [&](size_t i, const char *contents, ber_len_t len) {
        if (std::memchr(contents, '\0', len) != nullptr) return false;
        return (owner.v[i] = copy_contents(contents, len)) != nullptr;
    });
    if (!ok) return false;
    *out = owner.v;
    owner.v = nullptr;
    return true;
}

// V: a new NULL-terminated array of new bervals (ber_bvecfree), NULL for an
// empty list.
bool scan_berval_vector(Scan *s, struct berval ***out) {
    size_t count;
    if (out == nullptr || !enter_list(s, &count)) return false;
    if (count == 0) {
        *out = nullptr;
        return read_list(s, 0, [](size_t, const char *, ber_len_t) { return true; });
    }
    struct Owner {
        struct berval **v;
        ~Owner() { ber_bvecfree(v); }
    } owner{static_cast<struct berval **>(std::calloc(count + 1, sizeof(struct berval *)))};
    if (owner.v == nullptr) return false;
    bool ok = read_list(s, count, [&](size_t i, const char *contents, ber_len_t len) {
        auto *bv = static_cast<struct berval *>(std::malloc(sizeof(struct berval)));
        if (bv == nullptr) return false;
        bv->bv_val = copy_contents(contents, len);
        bv->bv_len = len;
        if (bv->bv_val == nullptr) {
            std::free(bv);
            return false;
        }
        owner.v[i] = bv;
        return true;
    });
    if (!ok) return false;
    *out = owner.v;
    owner.v = nullptr;
    return true;
}

// W: a new array of bervals whose values are new blocks, ended by one with
// a NULL bv_val; NULL for an empty list. The caller frees each bv_val and
// the array.
bool scan_berval_array(Scan *s, struct berval **out) {
    size_t count;
    if (out == nullptr || !enter_list(s, &count)) return false;
    if (count == 0) {
        *out = nullptr;
        return read_list(s, 0, [](size_t, const char *, ber_len_t) { return true; });
    }
    struct Owner {
        struct berval *v;
        ~Owner() {
            if (v == nullptr) return;
            for (struct berval *p = v; p->bv_val != nullptr; p++) std::free(p->bv_val);
            std::free(v);
        }
    } owner{static_cast<struct berval *>(std::calloc(count + 1, sizeof(struct berval)))};
    if (owner.v == nullptr) return false;
    bool ok = read_list(s, count, [&](size_t i, const char *contents, ber_len_t len) {
        owner.v[i].bv_len = len;
        return (owner.v[i].bv_val = copy_contents(contents, len)) != nullptr;
    });
    if (!ok) return false;
    *out = owner.v;
    owner.v = nullptr;
    return true;
}

// M: a new array (free) of count + 1 elements of *size bytes, each with a
// berval at offset off pointing at the contents where they lie in the
// element's buffer; the last element is zeroed. *size becomes the count.
// NULL (and a count of 0) for an empty list.
bool scan_berval_records(Scan *s, void **out, ber_len_t *size, ber_len_t off) {
    if (out == nullptr || size == nullptr) return false;
    size_t record = *size;
    if (off > record || record - off < sizeof(struct berval)) return false;
    size_t count;
    if (!enter_list(s, &count)) return false;
    if (count == 0) {
        *out = nullptr;
        *size = 0;
        return read_list(s, 0, [](size_t, const char *, ber_len_t) { return true; });
    }
    if (count + 1 > SIZE_MAX / record) return false;
    qorldap::unique_free<char> records(static_cast<char *>(std::calloc(count + 1, record)));
    if (!records) return false;
    bool ok = read_list(s, count, [&](size_t i, const char *contents, ber_len_t len) {
        struct berval bv = {len, const_cast<char *>(contents)};
        std::memcpy(records.get() + i * record + off, &bv, sizeof bv);
        return true;
    });
    if (!ok) return false;
    *out = records.release();
    *size = static_cast<ber_len_t>(count);
    return true;
}

// l: the content length of the next element, which is not consumed.
bool scan_length(Scan *s, ber_len_t *out) {
    Header h;
    if (out == nullptr || !peek_header(s->ber, s->bound(), &h)) return false;
    *out = h.len;
    s->tag = h.tag;
    return true;
}

// T: consumes the tag and length of the next element (its contents, which
// must lie inside the bound, are read next) and stores its tag.
bool scan_skip_tag(Scan *s, ber_tag_t *out) {
    Header h;
    if (out == nullptr || !peek_header(s->ber, s->bound(), &h)) return false;
    s->ber->ber_ptr += h.size;
    *out = h.tag;
    s->tag = h.tag;
    return true;
}

bool scan_tag(Scan *s, ber_tag_t *out) {
    Header h;
    if (out == nullptr || !peek_header(s->ber, s->bound(), &h)) return false;
    *out = h.tag;
    s->tag = h.tag;
    return true;
}

bool scan_skip(Scan *s) {
    Header h;
    const char *contents;
    return take_element(s, &h, &contents);
}

// Reads what one format character asks for into the target taken from ap.
bool scan_one(Scan *s, char c, va_list *ap) {
    switch (c) {
    case '{':
    case '[': return scan_enter(s);
    case '}':
    case ']': return scan_leave(s);
    case 'i':
    case 'e': return scan_integer(s, va_arg(*ap, ber_int_t *));
    case 'b': return scan_boolean(s, va_arg(*ap, int *));
    case 'n': return scan_null(s);
    case 'a': return scan_string(s, va_arg(*ap, char **));
    case 'o': return scan_berval(s, va_arg(*ap, struct berval *));
    case 'O': return scan_new_berval(s, va_arg(*ap, struct berval **));
    case 't': return scan_tag(s, va_arg(*ap, ber_tag_t *));
    case 'x': return scan_skip(s);
    case 'A': return scan_string_or_null(s, va_arg(*ap, char **));
    case 's': {
        char *buf = va_arg(*ap, char *);
        return scan_into_buffer(s, buf, va_arg(*ap, ber_len_t *));
    }
    case 'm': return scan_in_place(s, va_arg(*ap, struct berval *));
    case 'B': {
        char **bits = va_arg(*ap, char **);
        return scan_bitstring(s, bits, va_arg(*ap, ber_len_t *));
    }
    case 'v': return scan_string_array(s, va_arg(*ap, char ***));
    case 'V': return scan_berval_vector(s, va_arg(*ap, struct berval ***));
    case 'W': return scan_berval_array(s, va_arg(*ap, struct berval **));
    case 'M': {
        void **records = va_arg(*ap, void **);
        ber_len_t *size = va_arg(*ap, ber_len_t *);
        return scan_berval_records(s, records, size, va_arg(*ap, ber_len_t));
    }
    case 'l': return scan_length(s, va_arg(*ap, ber_len_t *));
    case 'T': return scan_skip_tag(s, va_arg(*ap, ber_tag_t *));
    default: return false;
    }
}

}  // namespace

extern "C" {

LDAP_API ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) {
    if (!is_reader(ber) || fmt == nullptr) return LBER_ERROR;
    Scan s;
    s.ber = ber;
    s.depth = 0;
    s.tag = 0;
    va_list ap;
    va_start(ap, fmt);
    bool ok = true;
    for (const char *c = fmt; ok && *c != '\0'; c++) {
        // "{v}" (and "[v]", with V, W or M too) names the list that the
        // letter reads, which enters and leaves it itself.
        if ((*c == '{' || *c == '[') && c[1] != '\0' && std::strchr("vVWM", c[1]) != nullptr &&
            (c[2] == '}' || c[2] == ']')) {
            ok = scan_one(&s, c[1], &ap);
            c += 2;
            continue;
        }
        ok = scan_one(&s, *c, &ap);
    }
    va_end(ap);
    return ok ? s.tag : LBER_ERROR;
}

LDAP_API ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) {
    Header h;
    if (!is_reader(ber) || !peek_header(ber, ber->ber_end, &h)) return LBER_DEFAULT;
    if (len != nullptr) *len = h.len;
    return h.tag;
}

LDAP_API ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) {
    Header h;
    if (!is_reader(ber) || !peek_header(ber, ber->ber_end, &h)) return LBER_DEFAULT;
    ber->ber_ptr += h.size;
    if (len != nullptr) *len = h.len;
    return h.tag;
}

LDAP_API ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) {
    if (last == nullptr || !is_reader(ber)) return LBER_DEFAULT;
    *last = ber->ber_ptr;
    Header h;
    if (!peek_header(ber, ber->ber_end, &h)) return LBER_DEFAULT;
    ber->ber_ptr += h.size;
    *last = ber->ber_ptr + h.len;
    return ber_next_element(ber, len, *last);
}

LDAP_API ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last) {
    Header h;
    if (last == nullptr || !is_reader(ber) || !peek_header(ber, bound_of(ber, last), &h)) return LBER_DEFAULT;
    if (len != nullptr) *len = h.len;
    return h.tag;
}

}  // extern "C"
