// filter.cpp: search filters, from their string form to their BER form.
//
// The same writer reads a filter string twice. The first reading only checks
// it and measures the longest value that holds escapes; the second writes
// the elements with ber_printf, decoding escaped values into scratch room of
// that size (on the stack for short ones). So a bad filter is refused before
// anything is written. Nesting is followed on a fixed stack of the open and,
// or and not filters, kMaxFilterDepth deep, never by recursion, whatever the
// input. An item (what stands between its parentheses) is read on its own:
// the attribute description, the kind of match, then the value, cut into
// substring pieces at each unescaped '*'. The escaper of assertion values,
// ldap_bv2escaped_filter_value, is the inverse of the value reader and lives
// here too, as does the ValuesReturnFilter of the matched values control
// (RFC 3876), a sequence of the same items with no and, or or not around
// them.
#include "filter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "memory.h"
#include "ascii.h"
#include "buffer.h"

namespace {

// Tags of the Filter CHOICE.
constexpr ber_tag_t kAnd = 0xa0;
constexpr ber_tag_t kOr = 0xa1;
constexpr ber_tag_t kNot = 0xa2;
constexpr ber_tag_t kEqualityMatch = 0xa3;
constexpr ber_tag_t kSubstrings = 0xa4;
constexpr ber_tag_t kGreaterOrEqual = 0xa5;
constexpr ber_tag_t kLessOrEqual = 0xa6;
constexpr ber_tag_t kPresent = 0x87;
constexpr ber_tag_t kApproxMatch = 0xa8;
constexpr ber_tag_t kExtensibleMatch = 0xa9;
// Inside a SubstringFilter and a MatchingRuleAssertion.
constexpr ber_tag_t kInitial = 0x80;
constexpr ber_tag_t kAny = 0x81;
constexpr ber_tag_t kFinal = 0x82;
constexpr ber_tag_t kMatchingRule = 0x81;
constexpr ber_tag_t kMatchType = 0x82;
constexpr ber_tag_t kMatchValue = 0x83;
constexpr ber_tag_t kDnAttributes = 0x84;

// Escaped values up to this size are decoded on the stack.
constexpr size_t kLocalScratch = 256;

constexpr char kHexDigits[] = "0123456789abcdef";

using qorldap::hex_digit;
using qorldap::is_alpha;
using qorldap::is_digit;
using qorldap::is_keychar;

struct Span {
    const char *data;
    size_t len;
};

Span span(const char *begin, const char *end) { return {begin, static_cast<size_t>(end - begin)}; }

// The skip_ readers return the position after what they read at p (never
// past end), or p itself when nothing of that form starts there.

// A name: ALPHA *(ALPHA / DIGIT / "-").
const char *skip_descr(const char *p, const char *end) {
    if (p == end || !is_alpha(*p)) return p;
    const char *q = p + 1;
    while (q != end && is_keychar(*q)) q++;
    return q;
}

// A number without leading zeros.
const char *skip_number(const char *p, const char *end) {
    if (p == end || !is_digit(*p)) return p;
    if (*p == '0') return p + 1;
    const char *q = p + 1;
    while (q != end && is_digit(*q)) q++;
    return q;
}

// A numeric OID: numbers joined by dots, two at least.
const char *skip_numericoid(const char *p, const char *end) {
    const char *q = skip_number(p, end);
    if (q == p) return p;
    bool dotted = false;
    while (q != end && *q == '.') {
        const char *r = skip_number(q + 1, end);
        if (r == q + 1) return p;
        q = r;
        dotted = true;
    }
    return dotted ? q : p;
}

const char *skip_oid(const char *p, const char *end) {
    return p != end && is_digit(*p) ? skip_numericoid(p, end) : skip_descr(p, end);
}

// An attribute description: an OID and its options, each ";" 1*keychar.
const char *skip_attribute(const char *p, const char *end) {
    const char *q = skip_oid(p, end);
    if (q == p) return p;
    while (q != end && *q == ';') {
        const char *r = q + 1;
        while (r != end && is_keychar(*r)) r++;
        if (r == q + 1) return p;
        q = r;
    }
    return q;
}

// Checks an assertion value: '\' only as the start of two hex digits, '(',
// ')' and '*' only escaped. Sets *escaped when the value holds an escape.
bool check_value(Span v, bool *escaped) {
    for (size_t i = 0; i < v.len; i++) {
        char c = v.data[i];
        if (c == '(' || c == ')' || c == '*') return false;
        if (c != '\\') continue;
        if (v.len - i < 3 || hex_digit(v.data[i + 1]) < 0 || hex_digit(v.data[i + 2]) < 0) return false;
        *escaped = true;
        i += 2;
    }
    return true;
}

// Decodes the checked value v into out, which has room for v.len bytes, and
// returns the number of bytes.
size_t decode_value(Span v, char *out) {
    size_t n = 0;
    for (size_t i = 0; i < v.len; i++) {
        if (v.data[i] == '\\') {
            out[n++] = static_cast<char>(hex_digit(v.data[i + 1]) << 4 | hex_digit(v.data[i + 2]));
            i += 2;
        } else {
            out[n++] = v.data[i];
        }
    }
    return n;
}

// Reads a filter string and, given an element, writes its BER form there.
// Every step returns LDAP_SUCCESS, LDAP_FILTER_ERROR for what the string
// gets wrong, or LDAP_ENCODING_ERROR when the element refuses a write.
class FilterWriter {
  public:
    // With ber NULL the writer only checks; scratch has room for
    // longest_escaped() bytes of the checking run.
    FilterWriter(BerElement *ber, char *scratch) noexcept : ber_(ber), scratch_(scratch) {}

    int write(const char *filter) noexcept;
    // A ValuesReturnFilter (RFC 3876): a SEQUENCE of items, no and, or,
    // not, and no ":dn" (its extensible items have no dnAttributes).
    int write_values_return(const char *filter) noexcept;
    size_t longest_escaped() const noexcept { return longest_escaped_; }

  private:
    int item(const char *p, const char *end) noexcept;
    int simple(ber_tag_t tag, Span attr, Span value) noexcept;
    int equality_or_substrings(Span attr, Span value) noexcept;
    int extensible(Span attr, const char *p, const char *end) noexcept;
    int open_set(char op) noexcept;
    int close_set(char op) noexcept;
    bool check(Span value, bool *escaped) noexcept;
    bool put_value(ber_tag_t tag, Span value, bool escaped) noexcept;

    BerElement *ber_;
    char *scratch_;
    size_t longest_escaped_ = 0;
    bool items_only_ = false;  // a ValuesReturnFilter's item
};

// Checks value, noting the room its decoding needs.
bool FilterWriter::check(Span value, bool *escaped) noexcept {
    *escaped = false;
    if (!check_value(value, escaped)) return false;
    if (*escaped && value.len > longest_escaped_) longest_escaped_ = value.len;
    return true;
}

// Writes the checked value, decoded, as an OCTET STRING tagged tag.
bool FilterWriter::put_value(ber_tag_t tag, Span value, bool escaped) noexcept {
    if (!escaped) return ber_printf(ber_, "to", tag, value.data, static_cast<ber_len_t>(value.len)) != -1;
    size_t n = decode_value(value, scratch_);
    return ber_printf(ber_, "to", tag, scratch_, static_cast<ber_len_t>(n)) != -1;
}

int FilterWriter::open_set(char op) noexcept {
    if (ber_ == nullptr) return LDAP_SUCCESS;
    int rc = op == '&' ? ber_printf(ber_, "t[", kAnd) : op == '|' ? ber_printf(ber_, "t[", kOr)
                                                                 : ber_printf(ber_, "t{", kNot);
    return rc == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

int FilterWriter::close_set(char op) noexcept {
    if (ber_ == nullptr) return LDAP_SUCCESS;
    return ber_printf(ber_, op == '!' ? "}" : "]") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

// An AttributeValueAssertion under tag: equality, ordering, approximate.
int FilterWriter::simple(ber_tag_t tag, Span attr, Span value) noexcept {
    bool escaped = false;
    if (!check(value, &escaped)) return LDAP_FILTER_ERROR;
    if (ber_ == nullptr) return LDAP_SUCCESS;
    if (ber_printf(ber_, "t{o", tag, attr.data, static_cast<ber_len_t>(attr.len)) == -1 ||
        !put_value(LBER_OCTETSTRING, value, escaped) || ber_printf(ber_, "}") == -1)
        return LDAP_ENCODING_ERROR;
    return LDAP_SUCCESS;
}

// attr=value: equality without a '*', presence for a lone one (or for
// nothing but stars), else substrings.
int FilterWriter::equality_or_substrings(Span attr, Span value) noexcept {
    const char *end = value.data + value.len;
    if (std::memchr(value.data, '*', value.len) == nullptr) return simple(kEqualityMatch, attr, value);
    // Check every piece between the stars and count those that are not empty.
    size_t pieces = 0;
    for (const char *p = value.data;;) {
        const char *star = static_cast<const char *>(std::memchr(p, '*', static_cast<size_t>(end - p)));
        const char *stop = star != nullptr ? star : end;
        bool escaped = false;
        if (!check(span(p, stop), &escaped)) return LDAP_FILTER_ERROR;
        if (stop != p) pieces++;
        if (star == nullptr) break;
        p = star + 1;
    }
    if (ber_ == nullptr) return LDAP_SUCCESS;
    if (pieces == 0) {
        return ber_printf(ber_, "to", kPresent, attr.data, static_cast<ber_len_t>(attr.len)) == -1
                   ? LDAP_ENCODING_ERROR
                   : LDAP_SUCCESS;
    }
    if (ber_printf(ber_, "t{o{", kSubstrings, attr.data, static_cast<ber_len_t>(attr.len)) == -1)
        return LDAP_ENCODING_ERROR;
    for (const char *p = value.data;;) {
        const char *star = static_cast<const char *>(std::memchr(p, '*', static_cast<size_t>(end - p)));
        const char *stop = star != nullptr ? star : end;
        if (stop != p) {
            ber_tag_t tag = p == value.data ? kInitial : star == nullptr ? kFinal : kAny;
            Span piece = span(p, stop);
            bool escaped = false;
            check_value(piece, &escaped);
            if (!put_value(tag, piece, escaped)) return LDAP_ENCODING_ERROR;
        }
        if (star == nullptr) break;
        p = star + 1;
    }
    return ber_printf(ber_, "}}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

// [attr][:dn][:rule]:=value, with p at the first ':' after the attribute.
int FilterWriter::extensible(Span attr, const char *p, const char *end) noexcept {
    bool dn = false;
    if (end - p >= 4 && (p[1] | 0x20) == 'd' && (p[2] | 0x20) == 'n' && p[3] == ':') {
        if (items_only_) return LDAP_FILTER_ERROR;
        dn = true;
        p += 3;
    }
    Span rule = {nullptr, 0};
    if (end - p >= 2 && p[1] == '=') {
        p += 2;
    } else {
        const char *q = skip_oid(p + 1, end);
        if (q == p + 1 || end - q < 2 || q[0] != ':' || q[1] != '=') return LDAP_FILTER_ERROR;
        rule = span(p + 1, q);
        p = q + 2;
    }
    if (attr.len == 0 && rule.len == 0) return LDAP_FILTER_ERROR;
    Span value = span(p, end);
    bool escaped = false;
    if (!check(value, &escaped)) return LDAP_FILTER_ERROR;
    if (ber_ == nullptr) return LDAP_SUCCESS;
    if (ber_printf(ber_, "t{", kExtensibleMatch) == -1) return LDAP_ENCODING_ERROR;
    if (rule.len != 0 && ber_printf(ber_, "to", kMatchingRule, rule.data, static_cast<ber_len_t>(rule.len)) == -1)
        return LDAP_ENCODING_ERROR;
    if (attr.len != 0 && ber_printf(ber_, "to", kMatchType, attr.data, static_cast<ber_len_t>(attr.len)) == -1)
        return LDAP_ENCODING_ERROR;
    if (!put_value(kMatchValue, value, escaped)) return LDAP_ENCODING_ERROR;
    if (dn && ber_printf(ber_, "tb", kDnAttributes, 1) == -1) return LDAP_ENCODING_ERROR;
    return ber_printf(ber_, "}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

// The item between p and end (its closing parenthesis or the end of the string).
int FilterWriter::item(const char *p, const char *end) noexcept {
    const char *q = skip_attribute(p, end);
    Span attr = span(p, q);
    if (q == end) return LDAP_FILTER_ERROR;
    if (*q == ':') return extensible(attr, q, end);
    if (attr.len == 0) return LDAP_FILTER_ERROR;
    if (*q == '=') return equality_or_substrings(attr, span(q + 1, end));
    if (end - q < 2 || q[1] != '=') return LDAP_FILTER_ERROR;
    Span value = span(q + 2, end);
    switch (*q) {
    case '~': return simple(kApproxMatch, attr, value);
    case '>': return simple(kGreaterOrEqual, attr, value);
    case '<': return simple(kLessOrEqual, attr, value);
    default: return LDAP_FILTER_ERROR;
    }
}

int FilterWriter::write(const char *filter) noexcept {
    const char *p = filter;
    // Without its outer parentheses the outermost filter ends with the string.
    const bool bare = *p != '(';
    // The open and, or and not filters: their operator and their filters so far.
    char op[qorldap::kMaxFilterDepth];
    int children[qorldap::kMaxFilterDepth];
    int depth = 0;
    enum class Step { kBegin, kNextInSet, kEnd } step = Step::kBegin;
    for (;;) {
        switch (step) {
        case Step::kBegin: {  // a filter starts at p, at its '(' (unless bare and outermost)
            if (depth >= qorldap::kMaxFilterDepth) return LDAP_FILTER_ERROR;
            if (!bare || depth != 0) p++;
            if (*p == '&' || *p == '|' || *p == '!') {
                op[depth] = *p++;
                children[depth] = 0;
                int rc = open_set(op[depth]);
                if (rc != LDAP_SUCCESS) return rc;
                depth++;
                step = Step::kNextInSet;
                break;
            }
            const char *end = p;
            while (*end != '\0' && *end != ')') end++;
            int rc = item(p, end);
            if (rc != LDAP_SUCCESS) return rc;
            p = end;
            step = Step::kEnd;
            break;
        }
        case Step::kNextInSet: {  // inside the innermost open set: a filter or its end
            if (*p == '(') {
                step = Step::kBegin;
                break;
            }
            if (op[depth - 1] == '!' && children[depth - 1] != 1) return LDAP_FILTER_ERROR;
            int rc = close_set(op[depth - 1]);
            if (rc != LDAP_SUCCESS) return rc;
            depth--;
            step = Step::kEnd;
            break;
        }
        case Step::kEnd:  // the filter enclosed by the depth open sets ends at p
            if (bare && depth == 0) return *p == '\0' ? LDAP_SUCCESS : LDAP_FILTER_ERROR;
            if (*p != ')') return LDAP_FILTER_ERROR;
            p++;
            if (depth == 0) return *p == '\0' ? LDAP_SUCCESS : LDAP_FILTER_ERROR;
            if (++children[depth - 1] > 1 && op[depth - 1] == '!') return LDAP_FILTER_ERROR;
            step = Step::kNextInSet;
            break;
        }
    }
}

// "((a=1)(b=2*))": items in parentheses, the whole in parentheses too or
// not ("(a=1)(b=2*)"); a lone item may also stand bare ("a=1"). An and, or or
// not is refused as an item (its '&', '|' or '!' starts no attribute).
int FilterWriter::write_values_return(const char *filter) noexcept {
    items_only_ = true;
    if (ber_ != nullptr && ber_printf(ber_, "{") == -1) return LDAP_ENCODING_ERROR;
    const char *p = filter;
    if (*p != '(') {
        int rc = item(p, p + std::strlen(p));
        if (rc != LDAP_SUCCESS) return rc;
    } else {
        const bool enclosed = p[1] == '(';
        if (enclosed) p++;
        do {
            const char *end = ++p;
            while (*end != '\0' && *end != ')') end++;
            if (*end != ')') return LDAP_FILTER_ERROR;
            int rc = item(p, end);
            if (rc != LDAP_SUCCESS) return rc;
            p = end + 1;
        } while (*p == '(');
        if (enclosed && *p++ != ')') return LDAP_FILTER_ERROR;
        if (*p != '\0') return LDAP_FILTER_ERROR;
    }
    if (ber_ != nullptr && ber_printf(ber_, "}") == -1) return LDAP_ENCODING_ERROR;
    return LDAP_SUCCESS;
}

bool needs_filter_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '*' || c == '(' || c == ')' || c == '\\';
}

// Checks the string with one writer, then writes it with another: a filter
// (values_return false) or a ValuesReturnFilter.
int check_then_write(BerElement *ber, const char *filter, bool values_return) noexcept {
    if (filter == nullptr) return LDAP_FILTER_ERROR;
    // Longer values than a ber_len_t counts cannot be written.
    if (std::strlen(filter) > UINT32_MAX) return LDAP_ENCODING_ERROR;
    FilterWriter checker(nullptr, nullptr);
    int rc = values_return ? checker.write_values_return(filter) : checker.write(filter);
    if (rc != LDAP_SUCCESS) return rc;
    if (ber == nullptr) return LDAP_ENCODING_ERROR;
    char local[kLocalScratch];
    qorldap::CharPtr heap;
    char *scratch = local;
    if (checker.longest_escaped() > sizeof local) {
        heap.reset(static_cast<char *>(std::malloc(checker.longest_escaped())));
        if (heap == nullptr) return LDAP_NO_MEMORY;
        scratch = heap.get();
    }
    FilterWriter writer(ber, scratch);
    return values_return ? writer.write_values_return(filter) : writer.write(filter);
}

}  // namespace

namespace qorldap {

int put_filter(BerElement *ber, const char *filter) noexcept { return check_then_write(ber, filter, false); }

int put_values_return_filter(BerElement *ber, const char *filter) noexcept {
    return check_then_write(ber, filter, true);
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_put_vrFilter(BerElement *ber, const char *vrf) {
    return qorldap::put_values_return_filter(ber, vrf) == LDAP_SUCCESS ? 0 : -1;
}

LDAP_API int ldap_bv2escaped_filter_value(const struct berval *in, struct berval *out) {
    if (out != nullptr) {
        out->bv_len = 0;
        out->bv_val = nullptr;
    }
    if (in == nullptr || out == nullptr || (in->bv_val == nullptr && in->bv_len != 0)) return LDAP_PARAM_ERROR;
    const auto *bytes = reinterpret_cast<const unsigned char *>(in->bv_val);
    size_t size = 0;
    for (ber_len_t i = 0; i < in->bv_len; i++) size += needs_filter_escape(bytes[i]) ? 3 : 1;
    if (size > static_cast<ber_len_t>(-1)) return LDAP_NO_MEMORY;
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return LDAP_NO_MEMORY;
    char *w = text;
    for (ber_len_t i = 0; i < in->bv_len; i++) {
        unsigned char c = bytes[i];
        if (needs_filter_escape(c)) {
            *w++ = '\\';
            *w++ = kHexDigits[c >> 4];
            *w++ = kHexDigits[c & 0x0f];
        } else {
            *w++ = static_cast<char>(c);
        }
    }
    *w = '\0';
    out->bv_val = text;
    out->bv_len = static_cast<ber_len_t>(size);
    return LDAP_SUCCESS;
}

}  // extern "C"
