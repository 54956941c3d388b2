// dnparse.cpp: DN strings read into LDAPDN structures: ldap_str2dn,
// ldap_bv2dn, ldap_str2rdn, and ldap_dnfree and ldap_rdnfree for what they
// hand out.
//
// A reader walks the bytes it was given from left to right with a bounded
// cursor, without recursion, whatever the number of RDNs. It reads RFC 4514
// (LDAP_DN_FORMAT_LDAPV3), the same with the ';' separators and quoted
// values of older DN strings (LDAP_DN_FORMAT_LDAP), RFC 1779
// (LDAP_DN_FORMAT_LDAPV2: also the "OID." prefix, without \XX escapes), and
// the DCE form "/o=x/cn=a,sn=b" (most significant RDN first). Values come
// out decoded: escapes resolved, quotes removed, a #hex value as the bytes
// it spells (LDAP_AVA_BINARY). Raw bytes of a string must be UTF-8;
// escaped ones may be anything, NUL included. Each AVA is one block of the
// C allocator with its type behind it, its value a block of its own
// (LDAP_AVA_FREE_VALUE), as programs written for the usual LDAP C API
// expect; the arrays of AVAs and RDNs grow by doubling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "ascii.h"
#include "buffer.h"
#include "utf8.h"

namespace {

using qorldap::Buffer;
using qorldap::hex_digit;
using qorldap::is_alpha;
using qorldap::is_digit;
using qorldap::is_keychar;

void free_ava(LDAPAVA *ava) noexcept {
    if ((ava->la_flags & LDAP_AVA_FREE_ATTR) != 0) std::free(ava->la_attr.bv_val);
    if ((ava->la_flags & LDAP_AVA_FREE_VALUE) != 0) std::free(ava->la_value.bv_val);
    std::free(ava);
}

// A growing NULL-terminated array of pointers that owns its elements
// (released with Release) until take() hands it out.
template <typename T, void (*Release)(T)>
class OwnedArray {
  public:
    OwnedArray() = default;
    OwnedArray(const OwnedArray &) = delete;
    OwnedArray &operator=(const OwnedArray &) = delete;
    ~OwnedArray() {
        for (size_t i = 0; i < size_; i++) Release(items_[i]);
        std::free(items_);
    }

    // Appends item, which the array owns from now on (it is released when
    // memory runs out). False when memory runs out.
    bool push(T item) noexcept {
        if (size_ + 1 >= capacity_ && !grow()) {
            Release(item);
            return false;
        }
        items_[size_++] = item;
        return true;
    }
    size_t size() const noexcept { return size_; }
    T *items() noexcept { return items_; }

    // The array with its terminator; the caller owns it. Never fails once
    // something was pushed (push keeps room for the terminator).
    T *take() noexcept {
        if (items_ == nullptr && !grow()) return nullptr;
        items_[size_] = nullptr;
        T *items = items_;
        items_ = nullptr;
        size_ = capacity_ = 0;
        return items;
    }

  private:
    bool grow() noexcept {
        size_t grown = capacity_ < 4 ? 4 : capacity_ * 2;
        if (grown > SIZE_MAX / sizeof(T)) return false;
        T *items = static_cast<T *>(std::realloc(items_, grown * sizeof(T)));
        if (items == nullptr) return false;
        items_ = items;
        capacity_ = grown;
        return true;
    }

    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

using AvaArray = OwnedArray<LDAPAVA *, free_ava>;
using RdnArray = OwnedArray<LDAPRDN, ldap_rdnfree>;

// A new AVA of the type at type (tlen bytes) and the value in value, or
// nullptr when memory runs out.
LDAPAVA *make_ava(const char *type, size_t tlen, const Buffer &value, unsigned kind) noexcept {
    auto *ava = static_cast<LDAPAVA *>(std::malloc(sizeof(LDAPAVA) + tlen + 1));
    if (ava == nullptr) return nullptr;
    size_t vlen = value.size();
    char *v = static_cast<char *>(std::malloc(vlen + 1));
    if (v == nullptr) {
        std::free(ava);
        return nullptr;
    }
    char *attr = reinterpret_cast<char *>(ava + 1);
    std::memcpy(attr, type, tlen);
    attr[tlen] = '\0';
    if (vlen != 0) std::memcpy(v, value.data(), vlen);
    v[vlen] = '\0';
    ava->la_attr.bv_val = attr;
    ava->la_attr.bv_len = static_cast<ber_len_t>(tlen);
    ava->la_value.bv_val = v;
    ava->la_value.bv_len = static_cast<ber_len_t>(vlen);
    ava->la_flags = kind | LDAP_AVA_FREE_VALUE;
    return ava;
}

// The characters that follow a '\' for themselves (RFC 4514 special, and
// the space).
bool is_special(unsigned char c) {
    switch (c) {
    case ' ': case '"': case '#': case '+': case ',': case ';': case '<': case '=': case '>': case '\\':
        return true;
    default:
        return false;
    }
}

bool has_nonprintable(const Buffer &value) {
    const unsigned char *b = value.bytes();
    for (size_t i = 0; i < value.size(); i++) {
        if (b[i] < 0x20 || b[i] >= 0x7f) return true;
    }
    return false;
}

// Reads one DN string (or its first RDN) in one form.
class Reader {
  public:
    Reader(const char *begin, const char *end, unsigned flags) noexcept
        : p_(begin), end_(end), form_(flags & LDAP_DN_FORMAT_MASK) {
        bool v2 = form_ == LDAP_DN_FORMAT_LDAPV2;
        no_space_after_rdn_ = !v2 && (flags & LDAP_DN_P_NOSPACEAFTERRDN) != 0;
        // Without the space after an RDN, there is no space anywhere.
        strict_spaces_ = no_space_after_rdn_ || (!v2 && (flags & LDAP_DN_P_NOLEADTRAILSPACES) != 0);
        older_forms_ = v2 || form_ == LDAP_DN_FORMAT_LDAP;
        oid_prefix_ = v2 && (flags & LDAP_DN_PEDANTIC) == 0;
        hex_escapes_ = !v2;
    }

    // The whole DN into *dn (NULL for the empty DN).
    int read_dn(LDAPDN *dn) noexcept {
        if (form_ == LDAP_DN_FORMAT_DCE) return read_dce(dn);
        int rc = skip_rdn_start();
        if (rc != LDAP_SUCCESS) return rc;
        if (at_end()) return LDAP_SUCCESS;
        RdnArray rdns;
        for (;;) {
            LDAPRDN rdn = nullptr;
            rc = read_rdn_body(&rdn);
            if (rc != LDAP_SUCCESS) return rc;
            if (!rdns.push(rdn)) return LDAP_NO_MEMORY;
            if (at_end()) break;
            p_++;  // ',' or ';'
            rc = skip_rdn_start();
            if (rc != LDAP_SUCCESS) return rc;
            if (at_end()) return LDAP_DECODING_ERROR;
        }
        *dn = rdns.take();
        return LDAP_SUCCESS;
    }

    // The first RDN into *rdn, *next at the separator after it or the end.
    int read_first_rdn(LDAPRDN *rdn, const char **next) noexcept {
        if (form_ == LDAP_DN_FORMAT_DCE) return LDAP_PARAM_ERROR;
        int rc = skip_rdn_start();
        if (rc != LDAP_SUCCESS) return rc;
        if (at_end()) return LDAP_DECODING_ERROR;
        rc = read_rdn_body(rdn);
        if (rc == LDAP_SUCCESS) *next = p_;
        return rc;
    }

  private:
    bool at_end() const noexcept { return p_ == end_; }
    unsigned char peek() const noexcept { return p_ < end_ ? static_cast<unsigned char>(*p_) : 0; }
    unsigned char peek_at(size_t i) const noexcept {
        return i < static_cast<size_t>(end_ - p_) ? static_cast<unsigned char>(p_[i]) : 0;
    }

    // The spaces before the first RDN and after an RDN's separator: one
    // unless no_space_after_rdn_, then more unless strict_spaces_.
    int skip_rdn_start() noexcept {
        if (peek() != ' ') return LDAP_SUCCESS;
        if (no_space_after_rdn_) return LDAP_DECODING_ERROR;
        p_++;
        if (!strict_spaces_) {
            while (peek() == ' ') p_++;
        }
        return LDAP_SUCCESS;
    }

    // Spaces around '=', '+' and after a quoted or #hex value.
    int skip_inner_spaces() noexcept {
        if (peek() != ' ') return LDAP_SUCCESS;
        if (strict_spaces_) return LDAP_DECODING_ERROR;
        while (peek() == ' ') p_++;
        return LDAP_SUCCESS;
    }

    // An attribute type: a descriptor (ALPHA *keychar) or a numeric OID
    // (digits separated by single dots), with the "OID." prefix of RFC 1779
    // when allowed (and dropped).
    bool read_type(const char **type, size_t *len) noexcept {
        if (oid_prefix_ && (peek() | 0x20) == 'o' && (peek_at(1) | 0x20) == 'i' && (peek_at(2) | 0x20) == 'd' &&
            peek_at(3) == '.' && is_digit(peek_at(4)))
            p_ += 4;
        const char *start = p_;
        if (is_alpha(peek())) {
            while (is_keychar(peek())) p_++;
        } else if (is_digit(peek())) {
            for (;;) {
                while (is_digit(peek())) p_++;
                if (peek() != '.' || !is_digit(peek_at(1))) break;
                p_++;
            }
        } else {
            return false;
        }
        *type = start;
        *len = static_cast<size_t>(p_ - start);
        return true;
    }

    // The escape at p_ (a '\') into value_.
    int read_escape() noexcept {
        unsigned char c = peek_at(1);
        if (is_special(c)) {
            value_.add(static_cast<char>(c));
            p_ += 2;
            return LDAP_SUCCESS;
        }
        int high = hex_escapes_ ? hex_digit(c) : -1;
        int low = high < 0 ? -1 : hex_digit(peek_at(2));
        if (low < 0) return LDAP_DECODING_ERROR;
        value_.add(static_cast<char>(high << 4 | low));
        p_ += 3;
        return LDAP_SUCCESS;
    }

    // The raw UTF-8 sequence at p_ (a byte from 0x80 up) into value_.
    int read_utf8() noexcept {
        size_t n = qorldap::utf8_sequence_length(reinterpret_cast<const unsigned char *>(p_),
                                                  static_cast<size_t>(end_ - p_));
        if (n == 0) return LDAP_DECODING_ERROR;
        value_.add(p_, n);
        p_ += n;
        return LDAP_SUCCESS;
    }

    // A string value, without the unescaped spaces at its end, up to the
    // separator or the end.
    int read_string() noexcept {
        size_t keep = 0;
        while (!at_end()) {
            unsigned char c = peek();
            if (c == ',' || c == '+' || (c == ';' && older_forms_)) break;
            int rc = LDAP_SUCCESS;
            if (c == '"' || c == '<' || c == '>' || c == ';') {
                rc = LDAP_DECODING_ERROR;
            } else if (c == '\\') {
                rc = read_escape();
                keep = value_.size();
            } else if (c >= 0x80) {
                rc = read_utf8();
                keep = value_.size();
            } else {
                value_.add(static_cast<char>(c));
                p_++;
                if (c != ' ') keep = value_.size();
            }
            if (rc != LDAP_SUCCESS) return rc;
        }
        if (keep != value_.size() && strict_spaces_) return LDAP_DECODING_ERROR;
        value_.truncate(keep);
        return LDAP_SUCCESS;
    }

    // A quoted value (p_ at its opening '"').
    int read_quoted() noexcept {
        p_++;
        for (;;) {
            if (at_end()) return LDAP_DECODING_ERROR;
            unsigned char c = peek();
            if (c == '"') break;
            int rc = LDAP_SUCCESS;
            if (c == '\\') {
                rc = read_escape();
            } else if (c >= 0x80) {
                rc = read_utf8();
            } else {
                value_.add(static_cast<char>(c));
                p_++;
            }
            if (rc != LDAP_SUCCESS) return rc;
        }
        p_++;
        return skip_inner_spaces();
    }

    // A #hex value (p_ at its '#'): one or more pairs of hex digits.
    int read_hex() noexcept {
        p_++;
        while (hex_digit(peek()) >= 0) {
            int low = hex_digit(peek_at(1));
            if (low < 0) return LDAP_DECODING_ERROR;
            value_.add(static_cast<char>(hex_digit(peek()) << 4 | low));
            p_ += 2;
        }
        if (value_.size() == 0) return LDAP_DECODING_ERROR;
        return skip_inner_spaces();
    }

    // type=value at p_ into *ava.
    int read_ava(LDAPAVA **ava) noexcept {
        const char *type = nullptr;
        size_t tlen = 0;
        if (!read_type(&type, &tlen)) return LDAP_DECODING_ERROR;
        int rc = skip_inner_spaces();
        if (rc != LDAP_SUCCESS) return rc;
        if (peek() != '=') return LDAP_DECODING_ERROR;
        p_++;
        rc = skip_inner_spaces();
        if (rc != LDAP_SUCCESS) return rc;
        value_.clear();
        unsigned kind = LDAP_AVA_STRING;
        if (peek() == '#') {
            rc = read_hex();
            kind = LDAP_AVA_BINARY;
        } else if (peek() == '"' && older_forms_) {
            rc = read_quoted();
        } else {
            rc = read_string();
        }
        if (rc != LDAP_SUCCESS) return rc;
        if (value_.failed()) return LDAP_NO_MEMORY;
        if (kind == LDAP_AVA_STRING && has_nonprintable(value_)) kind = LDAP_AVA_NONPRINTABLE;
        *ava = make_ava(type, tlen, value_, kind);
        return *ava != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }

    // The AVAs of one RDN, up to its separator (',' or ';') or the end.
    int read_rdn_body(LDAPRDN *rdn) noexcept {
        AvaArray avas;
        for (;;) {
            LDAPAVA *ava = nullptr;
            int rc = read_ava(&ava);
            if (rc != LDAP_SUCCESS) return rc;
            if (!avas.push(ava)) return LDAP_NO_MEMORY;
            unsigned char c = peek();
            if (at_end() || c == ',' || (c == ';' && older_forms_)) break;
            if (c != '+') return LDAP_DECODING_ERROR;
            p_++;
            rc = skip_inner_spaces();
            if (rc != LDAP_SUCCESS) return rc;
        }
        *rdn = avas.take();
        return LDAP_SUCCESS;
    }

    // A DCE value: up to '/', ',' or the end, a backslash before each of
    // / , = and itself for the character, without the spaces at its end.
    int read_dce_value() noexcept {
        size_t keep = 0;
        while (!at_end() && peek() != '/' && peek() != ',') {
            unsigned char c = peek();
            int rc = LDAP_SUCCESS;
            if (c == '\\') {
                unsigned char e = peek_at(1);
                if (e != '/' && e != ',' && e != '=' && e != '\\') return LDAP_DECODING_ERROR;
                value_.add(static_cast<char>(e));
                p_ += 2;
                keep = value_.size();
            } else if (c >= 0x80) {
                rc = read_utf8();
                keep = value_.size();
            } else {
                value_.add(static_cast<char>(c));
                p_++;
                if (c != ' ') keep = value_.size();
            }
            if (rc != LDAP_SUCCESS) return rc;
        }
        value_.truncate(keep);
        return value_.failed() ? LDAP_NO_MEMORY : LDAP_SUCCESS;
    }

    int read_dce_ava(LDAPAVA **ava) noexcept {
        while (peek() == ' ') p_++;
        const char *type = nullptr;
        size_t tlen = 0;
        if (!read_type(&type, &tlen)) return LDAP_DECODING_ERROR;
        while (peek() == ' ') p_++;
        if (peek() != '=') return LDAP_DECODING_ERROR;
        p_++;
        while (peek() == ' ') p_++;
        value_.clear();
        int rc = read_dce_value();
        if (rc != LDAP_SUCCESS) return rc;
        unsigned kind = has_nonprintable(value_) ? LDAP_AVA_NONPRINTABLE : LDAP_AVA_STRING;
        *ava = make_ava(type, tlen, value_, kind);
        return *ava != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }

    // "/rdn/rdn" with the most significant RDN first; *dn the other way.
    int read_dce(LDAPDN *dn) noexcept {
        if (at_end()) return LDAP_SUCCESS;
        RdnArray rdns;
        while (!at_end()) {
            if (peek() != '/') return LDAP_DECODING_ERROR;
            p_++;
            AvaArray avas;
            for (;;) {
                LDAPAVA *ava = nullptr;
                int rc = read_dce_ava(&ava);
                if (rc != LDAP_SUCCESS) return rc;
                if (!avas.push(ava)) return LDAP_NO_MEMORY;
                if (peek() != ',') break;
                p_++;
            }
            if (!rdns.push(avas.take())) return LDAP_NO_MEMORY;
        }
        LDAPRDN *items = rdns.items();
        for (size_t i = 0, j = rdns.size() - 1; i < j; i++, j--) {
            LDAPRDN t = items[i];
            items[i] = items[j];
            items[j] = t;
        }
        *dn = rdns.take();
        return LDAP_SUCCESS;
    }

    const char *p_;
    const char *end_;
    unsigned form_;
    bool strict_spaces_ = false;
    bool no_space_after_rdn_ = false;
    bool older_forms_ = false;  // ';' between RDNs and quoted values
    bool oid_prefix_ = false;
    bool hex_escapes_ = true;
    Buffer value_;
};

bool readable_form(unsigned flags) {
    unsigned form = flags & LDAP_DN_FORMAT_MASK;
    return form == LDAP_DN_FORMAT_LDAP || form == LDAP_DN_FORMAT_LDAPV3 || form == LDAP_DN_FORMAT_LDAPV2 ||
           form == LDAP_DN_FORMAT_DCE;
}

int read_dn(const char *begin, size_t len, unsigned flags, LDAPDN *dn) {
    if (!readable_form(flags) || len > static_cast<ber_len_t>(-1)) return LDAP_PARAM_ERROR;
    Reader reader(begin, begin + len, flags);
    LDAPDN parsed = nullptr;
    int rc = reader.read_dn(&parsed);
    if (rc == LDAP_SUCCESS && (flags & LDAP_DN_SKIP) != 0) {
        ldap_dnfree(parsed);
        parsed = nullptr;
    }
    *dn = parsed;
    return rc;
}

}  // namespace

extern "C" {

LDAP_API int ldap_str2dn(const char *str, LDAPDN *dn, unsigned flags) {
    if (dn != nullptr) *dn = nullptr;
    if (str == nullptr || dn == nullptr) return LDAP_PARAM_ERROR;
    return read_dn(str, std::strlen(str), flags, dn);
}

LDAP_API int ldap_bv2dn(struct berval *bv, LDAPDN *dn, unsigned flags) {
    if (dn != nullptr) *dn = nullptr;
    if (bv == nullptr || dn == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0)) return LDAP_PARAM_ERROR;
    if (bv->bv_len != 0 && std::memchr(bv->bv_val, '\0', bv->bv_len) != nullptr) return LDAP_DECODING_ERROR;
    return read_dn(bv->bv_val, bv->bv_len, flags, dn);
}

LDAP_API int ldap_bv2dn_x(struct berval *bv, LDAPDN *dn, unsigned flags, void *ctx) {
    (void)ctx;
    return ldap_bv2dn(bv, dn, flags);
}

LDAP_API int ldap_str2rdn(const char *str, LDAPRDN *rdn, char **next, unsigned flags) {
    if (rdn != nullptr) *rdn = nullptr;
    if (str == nullptr || rdn == nullptr || !readable_form(flags)) return LDAP_PARAM_ERROR;
    size_t len = std::strlen(str);
    if (len > static_cast<ber_len_t>(-1)) return LDAP_PARAM_ERROR;
    Reader reader(str, str + len, flags);
    const char *after = nullptr;
    int rc = reader.read_first_rdn(rdn, &after);
    if (rc == LDAP_SUCCESS && next != nullptr) *next = const_cast<char *>(after);
    return rc;
}

LDAP_API void ldap_rdnfree(LDAPRDN rdn) {
    if (rdn == nullptr) return;
    for (LDAPAVA **a = rdn; *a != nullptr; a++) free_ava(*a);
    std::free(rdn);
}

LDAP_API void ldap_dnfree(LDAPDN dn) {
    if (dn == nullptr) return;
    for (LDAPRDN *r = dn; *r != nullptr; r++) ldap_rdnfree(*r);
    std::free(dn);
}

}  // extern "C"
