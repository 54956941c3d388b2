// filter_fuzz.cpp: feeds arbitrary strings to the search filter encoder.
//
// The input, up to its first NUL, is a filter string put where a search
// request has its filter. put_filter must answer LDAP_SUCCESS or
// LDAP_FILTER_ERROR (nothing else can fail here), append nothing for a
// refused filter, and for an accepted one write a Filter that the codec's
// reader (ber_skip_tag, ber_peek_tag, ber_scanf) finds well-formed to the
// last byte: every and, or and not filter holding whole filters, not
// exactly one, every item its fields in order. The decoded filter is then
// written again as a string, its values escaped with
// ldap_bv2escaped_filter_value, and that string must encode to the same
// bytes. The walk keeps its own stack; the sanitizers check reads and leaks.
//
// The same input is also read as a ValuesReturnFilter (put_values_return_
// filter): accepted, it must be a SEQUENCE of at least one item and nothing
// else, which written again as "((item)(item)...)" encodes to the same
// bytes (so no ":dn" got in); refused, it must have appended nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "ldap.h"

namespace {

constexpr ber_tag_t kSearchRequest = 0x63;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads the primitive element tagged tag at the position of ber into *out.
bool read_bytes(BerElement *ber, ber_tag_t tag, std::string *out) {
    ber_len_t len = 0;
    if (ber_peek_tag(ber, &len) != tag) return false;
    struct berval bv = {0, nullptr};
    if (ber_scanf(ber, "o", &bv) == LBER_ERROR) return false;
    out->assign(bv.bv_val, bv.bv_len);
    std::free(bv.bv_val);
    return true;
}

std::string escaped(const std::string &value) {
    struct berval in = {static_cast<ber_len_t>(value.size()), const_cast<char *>(value.data())};
    struct berval out = {0, nullptr};
    check(ldap_bv2escaped_filter_value(&in, &out) == LDAP_SUCCESS);
    std::string text(out.bv_val, out.bv_len);
    std::free(out.bv_val);
    return text;
}

// Enters the constructed element tagged tag; *end is the end of its contents.
bool enter(BerElement *ber, ber_tag_t tag, char **end) {
    ber_len_t len = 0;
    if (ber_skip_tag(ber, &len) != tag) return false;
    *end = ber->ber_ptr + len;
    return true;
}

// Reads one item (no and, or, not) at the position of ber and appends its
// string form to text.
bool read_item(BerElement *ber, ber_tag_t tag, std::string *text) {
    std::string attr, value;
    char *end = nullptr;
    switch (tag) {
    case 0xa3: case 0xa5: case 0xa6: case 0xa8: {
        static const char *const kOps[] = {"=", "", ">=", "<=", "", "~="};
        if (!enter(ber, tag, &end) || !read_bytes(ber, LBER_OCTETSTRING, &attr) ||
            !read_bytes(ber, LBER_OCTETSTRING, &value) || ber->ber_ptr != end || attr.empty())
            return false;
        *text += "(" + attr + kOps[tag - 0xa3] + escaped(value) + ")";
        return true;
    }
    case 0x87:
        if (!read_bytes(ber, tag, &attr) || attr.empty()) return false;
        *text += "(" + attr + "=*)";
        return true;
    case 0xa4: {
        char *pieces_end = nullptr;
        if (!enter(ber, tag, &end) || !read_bytes(ber, LBER_OCTETSTRING, &attr) || attr.empty() ||
            !enter(ber, LBER_SEQUENCE, &pieces_end) || pieces_end != end)
            return false;
        *text += "(" + attr + "=";
        int pieces = 0;
        bool ended = false;
        while (ber->ber_ptr < end) {
            ber_len_t len = 0;
            ber_tag_t piece = ber_peek_tag(ber, &len);
            // One initial, first; one final, last; no empty piece.
            if (ended || (piece == 0x80 && pieces != 0) || (piece != 0x80 && piece != 0x81 && piece != 0x82))
                return false;
            if (pieces == 0 && piece != 0x80) *text += "*";
            if (!read_bytes(ber, piece, &value) || value.empty()) return false;
            *text += escaped(value) + (piece == 0x82 ? "" : "*");
            ended = piece == 0x82;
            pieces++;
        }
        *text += ")";
        return pieces > 0 && ber->ber_ptr == end;
    }
    case 0xa9: {
        std::string rule;
        ber_len_t len = 0;
        if (!enter(ber, tag, &end)) return false;
        if (ber_peek_tag(ber, &len) == 0x81 && !read_bytes(ber, 0x81, &rule)) return false;
        if (ber_peek_tag(ber, &len) == 0x82 && !read_bytes(ber, 0x82, &attr)) return false;
        if ((rule.empty() && attr.empty()) || !read_bytes(ber, 0x83, &value)) return false;
        bool dn = false;
        if (ber->ber_ptr < end) {
            int flag = 0;
            if (ber_peek_tag(ber, &len) != 0x84 || ber_scanf(ber, "b", &flag) == LBER_ERROR || flag == 0) return false;
            dn = true;
        }
        *text += "(" + attr + (dn ? ":dn" : "") + (rule.empty() ? "" : ":" + rule) + ":=" + escaped(value) + ")";
        return ber->ber_ptr == end;
    }
    default:
        return false;
    }
}

// Reads the Filter at the position of ber, which must end at end, and
// writes its string form to text.
bool read_filter(BerElement *ber, char *end, std::string *text) {
    struct Open {
        char *end;
        ber_tag_t tag;
        int filters;
    };
    std::vector<Open> open;
    for (;;) {
        if (!open.empty() && ber->ber_ptr == open.back().end) {
            if (open.back().tag == 0xa2 && open.back().filters != 1) return false;
            *text += ")";
            open.pop_back();
        } else {
            if (!open.empty() && ber->ber_ptr > open.back().end) return false;
            ber_len_t len = 0;
            ber_tag_t tag = ber_peek_tag(ber, &len);
            if (tag == 0xa0 || tag == 0xa1 || tag == 0xa2) {
                char *set_end = nullptr;
                if (!enter(ber, tag, &set_end)) return false;
                open.push_back({set_end, tag, 0});
                *text += tag == 0xa0 ? "(&" : tag == 0xa1 ? "(|" : "(!";
                continue;
            }
            if (!read_item(ber, tag, text)) return false;
        }
        if (open.empty()) return ber->ber_ptr == end;
        open.back().filters++;
    }
}

// put_filter in a search request: the code, and the request's bytes on success.
int encode(const char *filter, std::string *out) {
    BerElement *ber = ber_alloc_t(0);
    check(ber != nullptr);
    check(ber_printf(ber, "{it{", 1, kSearchRequest) == 0);
    const char *before = ber->ber_ptr;
    int rc = qorldap::put_filter(ber, filter);
    if (rc == LDAP_SUCCESS) {
        struct berval *bv = nullptr;
        check(ber_printf(ber, "}}") == 0 && ber_flatten(ber, &bv) == 0);
        out->assign(bv->bv_val, bv->bv_len);
        ber_bvfree(bv);
    } else {
        check(ber->ber_ptr == before);
    }
    ber_free(ber, 1);
    return rc;
}

// put_values_return_filter into a fresh element: the code, and the bytes.
int encode_values_return(const char *filter, std::string *out) {
    BerElement *ber = ber_alloc_t(0);
    check(ber != nullptr);
    int rc = qorldap::put_values_return_filter(ber, filter);
    struct berval *bv = nullptr;
    check(ber_flatten(ber, &bv) == 0);
    out->assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    ber_free(ber, 1);
    return rc;
}

void check_values_return(const std::string &filter) {
    std::string bytes;
    int rc = encode_values_return(filter.c_str(), &bytes);
    check(rc == LDAP_SUCCESS || rc == LDAP_FILTER_ERROR);
    if (rc != LDAP_SUCCESS) {
        check(bytes.empty());
        return;
    }
    struct berval bv = {static_cast<ber_len_t>(bytes.size()), bytes.data()};
    BerElement *ber = ber_init(&bv);
    check(ber != nullptr);
    char *end = nullptr;
    check(enter(ber, LBER_SEQUENCE, &end) && end == ber->ber_end);
    std::string text = "(";
    int items = 0;
    while (ber->ber_ptr < end) {
        ber_len_t len = 0;
        check(read_item(ber, ber_peek_tag(ber, &len), &text));
        items++;
    }
    check(items > 0 && ber->ber_ptr == end);
    text += ")";
    ber_free(ber, 1);
    std::string again;
    check(encode_values_return(text.c_str(), &again) == LDAP_SUCCESS);
    check(again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string filter(reinterpret_cast<const char *>(data), size);
    check_values_return(filter);
    std::string request;
    int rc = encode(filter.c_str(), &request);
    check(rc == LDAP_SUCCESS || rc == LDAP_FILTER_ERROR);
    if (rc != LDAP_SUCCESS) return 0;

    struct berval bv = {static_cast<ber_len_t>(request.size()), request.data()};
    BerElement *ber = ber_init(&bv);
    check(ber != nullptr);
    char *message_end = nullptr;
    char *request_end = nullptr;
    ber_int_t msgid = 0;
    check(enter(ber, LBER_SEQUENCE, &message_end) && message_end == ber->ber_end);
    check(ber_scanf(ber, "i", &msgid) != LBER_ERROR && msgid == 1);
    check(enter(ber, kSearchRequest, &request_end) && request_end == ber->ber_end);
    std::string text;
    check(read_filter(ber, request_end, &text));
    ber_free(ber, 1);

    std::string again;
    check(encode(text.c_str(), &again) == LDAP_SUCCESS);
    check(again == request);
    return 0;
}
