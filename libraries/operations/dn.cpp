// dn.cpp: distinguished names in their string form (RFC 4514), taken apart.
//
// ldap_explode_dn and ldap_explode_rdn read a DN (or one RDN) from left to
// right in one pass, without recursion, and hand out each RDN (or each
// attribute type and value) in a string of its own. Values are decoded as
// they are read (escapes, quoted strings) and written again in one escaped
// form, the one ldap_dn_escape_value gives, so that equal values come out
// alike whichever way they were written; a #hex value (the BER form of the
// value) is kept as written. Also accepted, as older DN strings have them:
// spaces around types, '=', values and separators, ';' between RDNs, and
// quoted values. The output is built in growing blocks of the C allocator
// whose first failure sticks, so a caller checks once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "ascii.h"
#include "buffer.h"

namespace {

using qorldap::hex_digit;
using qorldap::Buffer;


// A growing NULL-terminated array of strings that owns them until taken.
class StringList {
  public:
    StringList() = default;
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
    ~StringList() {
        for (size_t i = 0; i < size_; i++) std::free(items_[i]);
        std::free(items_);
    }

    // Moves the text of t to the end of the list. False when memory runs out.
    bool push(Buffer *t) {
        char *s = t->take();
        if (s == nullptr || !reserve(2)) {
            std::free(s);
            return false;
        }
        items_[size_++] = s;
        return true;
    }

    // Hands out the array with its terminator (release with ldap_value_free),
    // or NULL when memory runs out.
    char **take() {
        if (!reserve(1)) return nullptr;
        items_[size_] = nullptr;
        char **items = items_;
        items_ = nullptr;
        size_ = capacity_ = 0;
        return items;
    }

  private:
    bool reserve(size_t extra) {
        if (capacity_ - size_ >= extra) return true;
        size_t grown = capacity_ < 8 ? 8 : capacity_ * 2;
        if (grown > SIZE_MAX / sizeof(char *)) return false;
        auto *items = static_cast<char **>(std::realloc(items_, grown * sizeof(char *)));
        if (items == nullptr) return false;
        items_ = items;
        capacity_ = grown;
        return true;
    }

    char **items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};


using qorldap::is_alpha;
using qorldap::is_digit;

const char *skip_spaces(const char *p) {
    while (*p == ' ') p++;
    return p;
}

// An attribute type at p: a name (ALPHA *(ALPHA / DIGIT / "-")) or a
// numeric OID without leading zeros. Returns the position after it, or p.
const char *skip_type(const char *p) {
    const char *q = p;
    if (is_alpha(*q)) {
        while (is_alpha(*q) || is_digit(*q) || *q == '-') q++;
        return q;
    }
    int numbers = 0;
    for (;;) {
        if (!is_digit(*q)) return p;
        if (*q == '0') {
            q++;
        } else {
            while (is_digit(*q)) q++;
        }
        numbers++;
        if (*q != '.') break;
        q++;
    }
    return numbers >= 2 ? q : p;
}

// The characters that follow a '\' for themselves.
bool is_special(char c) { return c != '\0' && std::strchr(" \"#+,;<=>\\", c) != nullptr; }

// Reads the escape at p (a '\') into raw; returns the position after it, or
// nullptr when it is malformed.
const char *read_pair(const char *p, Buffer *raw) {
    if (is_special(p[1])) {
        raw->add(p[1]);
        return p + 2;
    }
    int high = hex_digit(p[1]);
    if (high < 0) return nullptr;
    int low = hex_digit(p[2]);
    if (low < 0) return nullptr;
    raw->add(static_cast<char>(high << 4 | low));
    return p + 3;
}

bool ends_value(char c) { return c == '\0' || c == ',' || c == ';' || c == '+'; }

// Reads a string value at p into raw, decoded, without the unescaped spaces
// at its end. Returns the position of the separator (or the end) after it,
// or nullptr when the value is malformed.
const char *read_string(const char *p, Buffer *raw) {
    size_t keep = 0;
    while (!ends_value(*p)) {
        char c = *p;
        if (c == '"' || c == '<' || c == '>') return nullptr;
        if (c == '\\') {
            p = read_pair(p, raw);
            if (p == nullptr) return nullptr;
            keep = raw->size();
            continue;
        }
        raw->add(c);
        p++;
        if (c != ' ') keep = raw->size();
    }
    raw->truncate(keep);
    return p;
}

// Reads the quoted value at p (its opening '"') into raw, decoded. Returns
// the position after the closing '"', or nullptr when it is malformed.
const char *read_quoted(const char *p, Buffer *raw) {
    for (p++; *p != '"'; ) {
        if (*p == '\0') return nullptr;
        if (*p == '\\') {
            p = read_pair(p, raw);
            if (p == nullptr) return nullptr;
            continue;
        }
        raw->add(*p++);
    }
    return p + 1;
}

// Reads the #hex value at p; returns the position after its last pair of
// hex digits, or nullptr when there is none.
const char *skip_hex_value(const char *p) {
    const char *q = p + 1;
    while (hex_digit(q[0]) >= 0 && hex_digit(q[1]) >= 0) q += 2;
    return q == p + 1 ? nullptr : q;
}

// Appends the len bytes of value to out, escaped for a DN string:
// ',' '+' '"' '\' '<' '>' ';' '=' with a '\' before them, NUL as \00, a
// leading '#' or space and a trailing space with a '\' before them.
void escape_dn_value(const unsigned char *value, size_t len, Buffer *out) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = value[i];
        if (c == '\0') {
            out->add("\\00", 3);
            continue;
        }
        bool escape = std::strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == '#' || c == ' ')) ||
                      (i + 1 == len && c == ' ');
        if (escape) out->add('\\');
        out->add(static_cast<char>(c));
    }
}

// Reads one attribute type and value at *p, with the spaces around them, and
// appends to out "type=value" (the value alone with notypes), the value
// escaped as escape_dn_value does, or a #hex value as written. raw is room
// for the decoded value. Leaves *p at the separator or the end after the
// value. False when the pair is malformed.
bool read_type_and_value(const char **p, bool notypes, Buffer *out, Buffer *raw) {
    const char *q = skip_spaces(*p);
    const char *type_end = skip_type(q);
    if (type_end == q) return false;
    if (!notypes) {
        out->add(q, static_cast<size_t>(type_end - q));
        out->add('=');
    }
    q = skip_spaces(type_end);
    if (*q != '=') return false;
    q = skip_spaces(q + 1);
    raw->clear();
    if (*q == '#') {
        const char *end = skip_hex_value(q);
        if (end == nullptr) return false;
        out->add(q, static_cast<size_t>(end - q));
        q = end;
    } else {
        q = *q == '"' ? read_quoted(q, raw) : read_string(q, raw);
        if (q == nullptr || raw->failed()) return false;
        escape_dn_value(raw->bytes(), raw->size(), out);
    }
    q = skip_spaces(q);
    if (!ends_value(*q)) return false;
    *p = q;
    return true;
}

// The work of ldap_explode_dn and, with one_rdn, of ldap_explode_rdn.
char **explode(const char *dn, bool notypes, bool one_rdn) {
    if (dn == nullptr) return nullptr;
    StringList list;
    Buffer out;
    Buffer raw;
    const char *p = skip_spaces(dn);
    if (*p == '\0') return one_rdn ? nullptr : list.take();
    for (;;) {
        if (!read_type_and_value(&p, notypes, &out, &raw)) return nullptr;
        char separator = *p;
        if (separator != '\0') p++;
        if (separator == '+' && !one_rdn) {
            out.add('+');
            continue;
        }
        if (!list.push(&out)) return nullptr;
        if (separator == '\0') return list.take();
        if (separator != '+' && one_rdn) return nullptr;
    }
}

}  // namespace

extern "C" {

LDAP_API char **ldap_explode_dn(const char *dn, int notypes) { return explode(dn, notypes != 0, false); }

LDAP_API char **ldap_explode_rdn(const char *rdn, int notypes) { return explode(rdn, notypes != 0, true); }

LDAP_API void ldap_value_free(char **vals) {
    if (vals == nullptr) return;
    for (char **v = vals; *v != nullptr; v++) std::free(*v);
    std::free(vals);
}

LDAP_API int ldap_dn_escape_value(const struct berval *in, struct berval *out) {
    if (out != nullptr) {
        out->bv_len = 0;
        out->bv_val = nullptr;
    }
    if (in == nullptr || out == nullptr || (in->bv_val == nullptr && in->bv_len != 0)) return LDAP_PARAM_ERROR;
    Buffer text;
    escape_dn_value(reinterpret_cast<const unsigned char *>(in->bv_val), in->bv_len, &text);
    size_t size = text.size();
    if (size > static_cast<ber_len_t>(-1)) return LDAP_NO_MEMORY;
    char *value = text.take();
    if (value == nullptr) return LDAP_NO_MEMORY;
    out->bv_val = value;
    out->bv_len = static_cast<ber_len_t>(size);
    return LDAP_SUCCESS;
}

}  // extern "C"
