// dnwrite.cpp: LDAPDN structures written as strings: ldap_dn2str,
// ldap_dn2bv, ldap_rdn2str, and the conversions of DN strings that go
// through them (ldap_dn2ufn, ldap_dn2dcedn, ldap_dcedn2dn,
// ldap_dn2ad_canonical).
//
// The writer makes one pass over the DN to bound the length of its string,
// reserves that much once, and writes every RDN into it. The forms:
// LDAPv3 (RFC 4514: the characters a value must not hold as they are, a
// leading '#', and spaces, tabs and line ends at either end as \XX; bytes
// from 0x80 up as \XX, or as they are with LDAP_DN_PRETTY when they are
// UTF-8; a BINARY value as #hex), LDAPv2 (RFC 1779: a '\' before the
// character; printable ASCII only), DCE ("/o=x/cn=a,sn=b", '\' before '/',
// ',' and '='; printable ASCII only), UFN (RFC 1781: the values alone,
// escaped as in LDAPv3, ", " between RDNs and " + " within one, and the
// trailing dc RDNs joined with '.') and AD canonical (the trailing dc RDNs
// as a domain name, then each other RDN's values after a '/', the most
// significant first).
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
using qorldap::is_alpha;
using qorldap::is_digit;
using qorldap::is_keychar;

constexpr char kHex[] = "0123456789ABCDEF";

void put_hex_byte(unsigned char c, Buffer *out) {
    char e[3] = {'\\', kHex[c >> 4], kHex[c & 15]};
    out->add(e, 3);
}

// A BINARY value: '#' and the hex digits of its bytes.
void put_binary(const struct berval &v, Buffer *out) {
    out->add('#');
    const auto *b = reinterpret_cast<const unsigned char *>(v.bv_val);
    for (ber_len_t i = 0; i < v.bv_len; i++) {
        char pair[2] = {kHex[b[i] >> 4], kHex[b[i] & 15]};
        out->add(pair, 2);
    }
}

bool must_escape(unsigned char c) {
    switch (c) {
    case '\0': case '"': case '+': case ',': case ';': case '<': case '=': case '>': case '\\':
        return true;
    default:
        return false;
    }
}

bool is_edge_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// A string value in the escapes of LDAPv3 (and UFN).
void put_v3_value(const unsigned char *b, size_t len, bool pretty, Buffer *out) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = b[i];
        if (c >= 0x80) {
            size_t n = qorldap::utf8_sequence_length(b + i, len - i);
            if (n == 0) n = 1;
            if (pretty && n > 1) {
                out->add(b + i, n);
            } else {
                for (size_t k = 0; k < n; k++) put_hex_byte(b[i + k], out);
            }
            i += n - 1;
            continue;
        }
        bool edge = (i == 0 || i + 1 == len) && is_edge_space(c);
        if (must_escape(c) || edge || (i == 0 && c == '#')) {
            put_hex_byte(c, out);
        } else {
            out->add(static_cast<char>(c));
        }
    }
}

// A string value in the escapes of LDAPv2; false for a byte it cannot hold.
bool put_v2_value(const unsigned char *b, size_t len, Buffer *out) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = b[i];
        if (!is_printable(c)) return false;
        if (must_escape(c) || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == len && c == ' ')) out->add('\\');
        out->add(static_cast<char>(c));
    }
    return true;
}

// A string value of DCE (printable ASCII only) or, with utf8, of AD
// canonical names (UTF-8 without NUL): '\' before '/', ',' and '='.
bool put_slash_value(const unsigned char *b, size_t len, bool utf8, Buffer *out) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = b[i];
        if (c >= 0x80 && utf8) {
            size_t n = qorldap::utf8_sequence_length(b + i, len - i);
            if (n == 0) return false;
            out->add(b + i, n);
            i += n - 1;
            continue;
        }
        if (utf8 ? c == '\0' : !is_printable(c)) return false;
        if (c == '/' || c == ',' || c == '=') out->add('\\');
        out->add(static_cast<char>(c));
    }
    return true;
}

// A domain label of UFN and AD canonical names, as it is: UTF-8 without NUL.
bool put_label(const struct berval &v, Buffer *out) {
    const auto *b = reinterpret_cast<const unsigned char *>(v.bv_val);
    for (ber_len_t i = 0; i < v.bv_len;) {
        size_t n = b[i] == 0 ? 0 : qorldap::utf8_sequence_length(b + i, v.bv_len - i);
        if (n == 0) return false;
        i += static_cast<ber_len_t>(n);
    }
    out->add(v.bv_val, v.bv_len);
    return true;
}

// A descriptor or a numeric OID, as the reader takes them.
bool valid_type(const struct berval &t) {
    const auto *b = reinterpret_cast<const unsigned char *>(t.bv_val);
    size_t n = t.bv_len;
    if (n == 0 || b == nullptr) return false;
    if (is_alpha(b[0])) {
        for (size_t i = 1; i < n; i++) {
            if (!is_keychar(b[i])) return false;
        }
        return true;
    }
    for (size_t i = 0; i < n; i++) {
        if (b[i] == '.' ? (i == 0 || i + 1 == n || b[i - 1] == '.') : !is_digit(b[i])) return false;
    }
    return true;
}

class Writer {
  public:
    explicit Writer(unsigned flags) noexcept
        : form_(flags & LDAP_DN_FORMAT_MASK), pretty_((flags & LDAP_DN_PRETTY) != 0) {}

    bool writable() const noexcept {
        return form_ == LDAP_DN_FORMAT_LDAPV3 || form_ == LDAP_DN_FORMAT_LDAPV2 || form_ == LDAP_DN_FORMAT_DCE ||
               form_ == LDAP_DN_FORMAT_UFN || form_ == LDAP_DN_FORMAT_AD_CANONICAL;
    }

    // dn (n RDNs) in the writer's form.
    int write_dn(LDAPDN dn, size_t n) noexcept {
        int rc = reserve(dn, n);
        if (rc != LDAP_SUCCESS) return rc;
        switch (form_) {
        case LDAP_DN_FORMAT_DCE:
            for (size_t i = n; i-- > 0;) {
                out_.add('/');
                rc = write_rdn(dn[i]);
                if (rc != LDAP_SUCCESS) return rc;
            }
            return LDAP_SUCCESS;
        case LDAP_DN_FORMAT_UFN:
            return write_ufn(dn, n);
        case LDAP_DN_FORMAT_AD_CANONICAL:
            return write_ad(dn, n);
        default:
            for (size_t i = 0; i < n; i++) {
                if (i != 0) out_.add(',');
                rc = write_rdn(dn[i]);
                if (rc != LDAP_SUCCESS) return rc;
            }
            return LDAP_SUCCESS;
        }
    }

    // One RDN alone.
    int write_single_rdn(LDAPRDN rdn) noexcept {
        LDAPRDN one[2] = {rdn, nullptr};
        int rc = reserve(one, 1);
        return rc != LDAP_SUCCESS ? rc : write_rdn(rdn);
    }

    // The string written, its length in *len; NULL when memory ran out.
    char *take(size_t *len) noexcept {
        *len = out_.size();
        return out_.take();
    }

  private:
    // Room for the longest string dn can give (a byte of a value takes at
    // most three), reserved at once.
    int reserve(LDAPDN dn, size_t n) noexcept {
        size_t total = 1;
        for (size_t i = 0; i < n; i++) {
            for (LDAPAVA **a = dn[i]; *a != nullptr; a++) {
                const LDAPAVA *ava = *a;
                if ((ava->la_value.bv_val == nullptr && ava->la_value.bv_len != 0) ||
                    (ava->la_attr.bv_val == nullptr && ava->la_attr.bv_len != 0))
                    return LDAP_PARAM_ERROR;
                size_t v = ava->la_value.bv_len;
                size_t t = ava->la_attr.bv_len;
                if (v > (SIZE_MAX / 4 - total) / 3 || t > SIZE_MAX / 4 - total - 3 * v) return LDAP_NO_MEMORY;
                total += t + 3 * v + 4;
            }
        }
        return out_.reserve(total) ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }

    // The value of ava in the escapes of the form.
    int write_value(const LDAPAVA *ava) noexcept {
        const struct berval &v = ava->la_value;
        if ((ava->la_flags & LDAP_AVA_BINARY) != 0) {
            put_binary(v, &out_);
            return LDAP_SUCCESS;
        }
        const auto *b = reinterpret_cast<const unsigned char *>(v.bv_val);
        bool ok = true;
        switch (form_) {
        case LDAP_DN_FORMAT_LDAPV2: ok = put_v2_value(b, v.bv_len, &out_); break;
        case LDAP_DN_FORMAT_DCE: ok = put_slash_value(b, v.bv_len, false, &out_); break;
        case LDAP_DN_FORMAT_AD_CANONICAL: ok = put_slash_value(b, v.bv_len, true, &out_); break;
        default: put_v3_value(b, v.bv_len, pretty_, &out_); break;
        }
        return ok ? LDAP_SUCCESS : LDAP_ENCODING_ERROR;
    }

    int write_rdn(LDAPRDN rdn) noexcept {
        bool types = form_ != LDAP_DN_FORMAT_UFN && form_ != LDAP_DN_FORMAT_AD_CANONICAL;
        for (LDAPAVA **a = rdn; *a != nullptr; a++) {
            if (a != rdn) {
                if (form_ == LDAP_DN_FORMAT_UFN) {
                    out_.add(" + ", 3);
                } else {
                    out_.add(form_ == LDAP_DN_FORMAT_DCE || form_ == LDAP_DN_FORMAT_AD_CANONICAL ? ',' : '+');
                }
            }
            if (types) {
                if (!valid_type((*a)->la_attr)) return LDAP_ENCODING_ERROR;
                out_.add((*a)->la_attr.bv_val, (*a)->la_attr.bv_len);
                out_.add('=');
            }
            int rc = write_value(*a);
            if (rc != LDAP_SUCCESS) return rc;
        }
        return LDAP_SUCCESS;
    }

    static bool is_domain_rdn(LDAPRDN rdn) {
        const LDAPAVA *ava = rdn[0];
        return ava != nullptr && rdn[1] == nullptr && (ava->la_flags & LDAP_AVA_BINARY) == 0 &&
               qorldap::equal_ignoring_case(ava->la_attr.bv_val, ava->la_attr.bv_len, "dc", 2);
    }

    // The index of the first RDN of the trailing run of dc RDNs (n for none).
    static size_t domain_start(LDAPDN dn, size_t n) {
        size_t d = n;
        while (d > 0 && is_domain_rdn(dn[d - 1])) d--;
        return d;
    }

    // The labels of the RDNs from d to n, joined with '.'; empty labels and
    // bytes that are not UTF-8 are refused.
    int write_domain(LDAPDN dn, size_t d, size_t n) noexcept {
        for (size_t i = d; i < n; i++) {
            if (i != d) out_.add('.');
            const struct berval &v = dn[i][0]->la_value;
            if (v.bv_len == 0 || !put_label(v, &out_)) return LDAP_ENCODING_ERROR;
        }
        return LDAP_SUCCESS;
    }

    int write_ufn(LDAPDN dn, size_t n) noexcept {
        size_t d = domain_start(dn, n);
        for (size_t i = 0; i < d; i++) {
            if (i != 0) out_.add(", ", 2);
            int rc = write_rdn(dn[i]);
            if (rc != LDAP_SUCCESS) return rc;
        }
        if (d == n) return LDAP_SUCCESS;
        if (d != 0) out_.add(", ", 2);
        return write_domain(dn, d, n);
    }

    int write_ad(LDAPDN dn, size_t n) noexcept {
        size_t d = domain_start(dn, n);
        int rc = LDAP_SUCCESS;
        if (d == n) {
            // No domain: each RDN with a '/' after it.
            for (size_t i = n; i-- > 0 && rc == LDAP_SUCCESS;) {
                rc = write_rdn(dn[i]);
                out_.add('/');
            }
            return rc;
        }
        rc = write_domain(dn, d, n);
        if (d == 0) out_.add('/');
        for (size_t i = d; i-- > 0 && rc == LDAP_SUCCESS;) {
            out_.add('/');
            rc = write_rdn(dn[i]);
        }
        return rc;
    }

    unsigned form_;
    bool pretty_;
    Buffer out_;
};

size_t count_rdns(LDAPDN dn) {
    size_t n = 0;
    while (dn[n] != nullptr) n++;
    return n;
}

// dn in the form of flags into *str (and its length into *len).
int write_dn(LDAPDN dn, unsigned flags, char **str, size_t *len) {
    *str = nullptr;
    *len = 0;
    Writer writer(flags);
    int rc = LDAP_SUCCESS;
    if (dn != nullptr) {
        if (!writer.writable()) return LDAP_PARAM_ERROR;
        rc = writer.write_dn(dn, count_rdns(dn));
    }
    if (rc != LDAP_SUCCESS) return rc;
    *str = writer.take(len);
    if (*str == nullptr) return LDAP_NO_MEMORY;
    if (*len > static_cast<ber_len_t>(-1)) {
        std::free(*str);
        *str = nullptr;
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

// The DN string dn read in the form read_flags and written in write_flags,
// or NULL.
char *convert(const char *dn, unsigned read_flags, unsigned write_flags) {
    if (dn == nullptr) return nullptr;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn, &parsed, read_flags) != LDAP_SUCCESS) return nullptr;
    char *out = nullptr;
    size_t len = 0;
    write_dn(parsed, write_flags, &out, &len);
    ldap_dnfree(parsed);
    return out;
}

}  // namespace

extern "C" {

LDAP_API int ldap_dn2str(LDAPDN dn, char **str, unsigned flags) {
    if (str == nullptr) return LDAP_PARAM_ERROR;
    size_t len = 0;
    return write_dn(dn, flags, str, &len);
}

LDAP_API int ldap_dn2bv(LDAPDN dn, struct berval *bv, unsigned flags) {
    if (bv == nullptr) return LDAP_PARAM_ERROR;
    char *str = nullptr;
    size_t len = 0;
    int rc = write_dn(dn, flags, &str, &len);
    bv->bv_val = str;
    bv->bv_len = static_cast<ber_len_t>(len);
    return rc;
}

LDAP_API int ldap_dn2bv_x(LDAPDN dn, struct berval *bv, unsigned flags, void *ctx) {
    (void)ctx;
    return ldap_dn2bv(dn, bv, flags);
}

LDAP_API int ldap_rdn2str(LDAPRDN rdn, char **str, unsigned flags) {
    if (str == nullptr) return LDAP_PARAM_ERROR;
    *str = nullptr;
    if (rdn == nullptr || rdn[0] == nullptr) return LDAP_PARAM_ERROR;
    Writer writer(flags);
    if (!writer.writable()) return LDAP_PARAM_ERROR;
    int rc = writer.write_single_rdn(rdn);
    if (rc != LDAP_SUCCESS) return rc;
    size_t len = 0;
    *str = writer.take(&len);
    return *str != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

LDAP_API char *ldap_dn2ufn(const char *dn) { return convert(dn, LDAP_DN_FORMAT_LDAP, LDAP_DN_FORMAT_UFN); }

LDAP_API char *ldap_dn2dcedn(const char *dn) { return convert(dn, LDAP_DN_FORMAT_LDAP, LDAP_DN_FORMAT_DCE); }

LDAP_API char *ldap_dcedn2dn(const char *dce) { return convert(dce, LDAP_DN_FORMAT_DCE, LDAP_DN_FORMAT_LDAPV3); }

LDAP_API char *ldap_dn2ad_canonical(const char *dn) {
    return convert(dn, LDAP_DN_FORMAT_LDAP, LDAP_DN_FORMAT_AD_CANONICAL);
}

}  // extern "C"
