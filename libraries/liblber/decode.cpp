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
// original. Nothing is allocated except the strings handed to the caller.
#include <cstdarg>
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

// Sign-extends the len octets of a two's complement number into *out.
bool decode_integer(const unsigned char *p, ber_len_t len, long *out) {
    if (len == 0 || len > sizeof(long)) return false;
    unsigned long bits = (p[0] & 0x80) != 0 ? ~0UL : 0UL;
    for (ber_len_t i = 0; i < len; i++) bits = (bits << 8) | p[i];
    *out = static_cast<long>(bits);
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

bool scan_integer(Scan *s, long *out) {
    Header h;
    const char *contents;
    long value;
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
    case 'e': return scan_integer(s, va_arg(*ap, long *));
    case 'b': return scan_boolean(s, va_arg(*ap, int *));
    case 'n': return scan_null(s);
    case 'a': return scan_string(s, va_arg(*ap, char **));
    case 'o': return scan_berval(s, va_arg(*ap, struct berval *));
    case 'O': return scan_new_berval(s, va_arg(*ap, struct berval **));
    case 't': return scan_tag(s, va_arg(*ap, ber_tag_t *));
    case 'x': return scan_skip(s);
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
    for (const char *c = fmt; ok && *c != '\0'; c++) ok = scan_one(&s, *c, &ap);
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
