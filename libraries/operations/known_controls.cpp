// known_controls.cpp: building and reading the controls the library knows.
//
// Any control can be made with ldap_control_create and found in an array
// with ldap_control_find. For the known ones the module encodes the request
// values with the BER codec: simple paged results (RFC 2696), server-side
// sorting (RFC 2891, with the "[-]attribute[:rule]" key lists of the classic
// interface), ManageDsaIT (RFC 3296, no value), the assertion control (RFC
// 4528, a filter in the BER form of filter.h) and pre-read and post-read
// (RFC 4527, an attribute list). It reads the values that servers send back:
// the page response (size and cookie), the sort response (result code and
// attribute) and the read entry, a SearchResultEntry that is handed out as a
// message of its own so that the readers of results.cpp read it like any
// search entry. Values from a server are read through Cursor, a bounded
// reader that checks every length before it reads; anything that is not
// exactly the value's ASN.1 form is LDAP_DECODING_ERROR.
#include "known_controls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ascii.h"
#include "callframe.h"
#include "filter.h"
#include "lderror.h"
#include "memory.h"
#include "trace.h"

namespace {

using qorldap::CharPtr;
using qorldap::HandleFrame;
using qorldap::unique_free;

// Identifier octets of the elements in these values.
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kEnumerated = 0x0a;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContext0 = 0x80;  // [0], primitive
constexpr unsigned char kSearchEntry = 0x64;
constexpr ber_tag_t kOrderingRuleTag = 0x80U;
constexpr ber_tag_t kReverseOrderTag = 0x81U;

// ---- Reading a server's value ---------------------------------------------------

// A bounded reader over bytes it does not own. Every getter checks what is
// left before it reads and moves on only when it succeeds; a constructed
// element is read into a cursor of its own, bounded by its contents.
class Cursor {
  public:
    Cursor() = default;
    Cursor(const void *data, size_t size) : data_(static_cast<const unsigned char *>(data)), size_(size) {}
    explicit Cursor(const struct berval &bv) : Cursor(bv.bv_val, bv.bv_len) {}

    bool empty() const { return size_ == 0; }
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    bool next_is(unsigned char tag) const { return size_ != 0 && data_[0] == tag; }

    // Reads the element at the front, whose identifier must be the one
    // octet tag (no value here has tags of more octets), and stores its
    // contents in *contents. Definite lengths only, of up to four octets.
    bool take(unsigned char tag, Cursor *contents) {
        if (size_ < 2 || data_[0] != tag) return false;
        size_t header = 2;
        size_t length = data_[1];
        if ((length & 0x80) != 0) {
            size_t octets = length & 0x7f;
            // 0x80 is the indefinite form.
            if (octets == 0 || octets > 4 || size_ - 2 < octets) return false;
            length = 0;
            for (size_t i = 0; i < octets; i++) length = (length << 8) | data_[2 + i];
            header += octets;
        }
        if (length > size_ - header) return false;
        *contents = Cursor(data_ + header, length);
        data_ += header + length;
        size_ -= header + length;
        return true;
    }

    // Reads an INTEGER or ENUMERATED (identifier tag) of 0 to 2^31 - 1 in
    // its shortest form (X.690 8.3.2) into *out.
    bool take_count(unsigned char tag, ber_int_t *out) {
        Cursor saved = *this;
        Cursor c;
        if (!take(tag, &c) || c.size_ < 1 || c.size_ > 4 || (c.data_[0] & 0x80) != 0 ||
            (c.size_ > 1 && c.data_[0] == 0 && (c.data_[1] & 0x80) == 0)) {
            *this = saved;
            return false;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < c.size_; i++) v = (v << 8) | c.data_[i];
        *out = static_cast<ber_int_t>(v);
        return true;
    }

  private:
    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

// A new block holding the bytes of c and a NUL, or nullptr.
char *copy_bytes(const Cursor &c) {
    char *copy = static_cast<char *>(std::malloc(c.size() + 1));
    if (copy == nullptr) return nullptr;
    if (c.size() != 0) std::memcpy(copy, c.data(), c.size());
    copy[c.size()] = '\0';
    return copy;
}

// Checks that value is a SearchResultEntry as RFC 4511 4.5.2 writes it: an
// OCTET STRING (the DN) and a SEQUENCE of attributes, each a SEQUENCE of an
// OCTET STRING (the description, which holds no NUL byte, so that the name
// ldap_first_attribute hands out finds the attribute again) and a SET of
// OCTET STRINGs, with nothing after any of them.
bool is_search_entry(const struct berval &value) {
    Cursor whole(value), op, dn, attributes;
    if (!whole.take(kSearchEntry, &op) || !whole.empty()) return false;
    if (!op.take(kOctetString, &dn) || !op.take(kSequence, &attributes) || !op.empty()) return false;
    while (!attributes.empty()) {
        Cursor attribute, type, values, v;
        if (!attributes.take(kSequence, &attribute) || !attribute.take(kOctetString, &type) ||
            !attribute.take(kSet, &values) || !attribute.empty() ||
            std::memchr(type.data(), '\0', type.size()) != nullptr)
            return false;
        while (!values.empty()) {
            if (!values.take(kOctetString, &v)) return false;
        }
    }
    return true;
}

// The checks every reader of a response control makes: a control there, of
// type oid (or alt, when not NULL), with a value.
int check_response(const LDAPControl *ctrl, const char *oid, const char *alt = nullptr) {
    if (ctrl == nullptr) return LDAP_CONTROL_NOT_FOUND;
    if (ctrl->ldctl_oid == nullptr ||
        (std::strcmp(ctrl->ldctl_oid, oid) != 0 && (alt == nullptr || std::strcmp(ctrl->ldctl_oid, alt) != 0)))
        return LDAP_PARAM_ERROR;
    if (ctrl->ldctl_value.bv_val == nullptr) return LDAP_DECODING_ERROR;
    return LDAP_SUCCESS;
}

// ---- Building a value -----------------------------------------------------------------

void free_builder(BerElement *ber) noexcept { ber_free(ber, 1); }
using Builder = qorldap::unique_with<BerElement, free_builder>;

// Moves the bytes built in ber into *value.
int flatten_into(BerElement *ber, struct berval *value) {
    struct berval *flat = nullptr;
    if (ber_flatten(ber, &flat) == -1) return LDAP_NO_MEMORY;
    *value = *flat;
    std::free(flat);
    return LDAP_SUCCESS;
}

int encode_sort_value(LDAPSortKey **keys, struct berval *value) {
    if (keys == nullptr || keys[0] == nullptr) return LDAP_PARAM_ERROR;
    for (LDAPSortKey **k = keys; *k != nullptr; k++) {
        if ((*k)->attributeType == nullptr) return LDAP_PARAM_ERROR;
    }
    Builder ber(ber_alloc_t(LBER_USE_DER));
    if (ber == nullptr) return LDAP_NO_MEMORY;
    int rc = ber_printf(ber.get(), "{");
    for (LDAPSortKey **k = keys; rc != -1 && *k != nullptr; k++) {
        const LDAPSortKey *key = *k;
        rc = ber_printf(ber.get(), "{s", key->attributeType);
        if (rc != -1 && key->orderingRule != nullptr)
            rc = ber_printf(ber.get(), "ts", kOrderingRuleTag, key->orderingRule);
        // DER leaves out a BOOLEAN at its DEFAULT FALSE.
        if (rc != -1 && key->reverseOrder != 0) rc = ber_printf(ber.get(), "tb", kReverseOrderTag, 1);
        if (rc != -1) rc = ber_printf(ber.get(), "}");
    }
    if (rc == -1 || ber_printf(ber.get(), "}") == -1) return LDAP_ENCODING_ERROR;
    return flatten_into(ber.get(), value);
}

int encode_assertion_value(const char *assertion, struct berval *value) {
    if (assertion == nullptr) return LDAP_FILTER_ERROR;
    Builder ber(ber_alloc_t(LBER_USE_DER));
    if (ber == nullptr) return LDAP_NO_MEMORY;
    int rc = qorldap::put_filter(ber.get(), assertion);
    if (rc != LDAP_SUCCESS) return rc;
    return flatten_into(ber.get(), value);
}

int encode_attribute_selection(char **attrs, struct berval *value) {
    Builder ber(ber_alloc_t(LBER_USE_DER));
    if (ber == nullptr) return LDAP_NO_MEMORY;
    int rc = attrs != nullptr ? ber_printf(ber.get(), "{v}", attrs) : ber_printf(ber.get(), "{}");
    if (rc == -1) return LDAP_ENCODING_ERROR;
    return flatten_into(ber.get(), value);
}

using ControlPtr = qorldap::unique_with<LDAPControl, ldap_control_free>;

// Stores in *ctrlp a new control of type oid holding value, whose block it
// takes whatever the outcome (value {0, NULL}: no value).
int make_control(const char *oid, int iscritical, struct berval value, LDAPControl **ctrlp) {
    CharPtr owned(value.bv_val);
    unique_free<LDAPControl> ctrl(static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl))));
    if (ctrl == nullptr) return LDAP_NO_MEMORY;
    ctrl->ldctl_oid = qorldap::dup_string(oid);
    if (ctrl->ldctl_oid == nullptr) return LDAP_NO_MEMORY;
    ctrl->ldctl_iscritical = iscritical != 0;
    ctrl->ldctl_value.bv_len = value.bv_len;
    ctrl->ldctl_value.bv_val = owned.release();
    *ctrlp = ctrl.release();
    return LDAP_SUCCESS;
}

// Makes the control oid from the value that encode stores, as the
// ldap_create_*_control calls do.
template <typename Encode>
int make_encoded_control(const char *oid, int iscritical, LDAPControl **ctrlp, Encode encode) {
    if (ctrlp == nullptr) return LDAP_PARAM_ERROR;
    *ctrlp = nullptr;
    struct berval value = {0, nullptr};
    int rc = encode(&value);
    if (rc != LDAP_SUCCESS) return rc;
    return make_control(oid, iscritical, value, ctrlp);
}

// Runs work under the handle's frame and leaves its code in the handle.
template <typename Work>
int on_handle(LDAP *ld, Work work) {
    HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return qorldap::set_error(ld, work());
}

// Runs the encoder of a ldap_create_*_value call for *value.
template <typename Encode>
int make_value(LDAP *ld, struct berval *value, Encode encode) {
    if (value != nullptr) *value = {0, nullptr};
    return on_handle(ld, [&] { return value == nullptr ? LDAP_PARAM_ERROR : encode(value); });
}

// ---- Sort key lists -------------------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t'; }
using qorldap::is_alnum;
bool in_attribute(char c) { return is_alnum(c) || c == '-' || c == '.' || c == ';'; }
bool in_rule(char c) { return is_alnum(c) || c == '-' || c == '.'; }

// One key of a key string, pointing into it.
struct KeyText {
    const char *attribute = nullptr;
    size_t attribute_len = 0;
    const char *rule = nullptr;
    size_t rule_len = 0;
    bool reverse = false;
};

// Reads the key at *p, which is no space, into *key and moves *p past it.
// False when it is malformed.
bool read_key(const char **p, KeyText *key) {
    const char *s = *p;
    key->reverse = *s == '-';
    if (key->reverse) s++;
    if (!is_alnum(*s)) return false;
    key->attribute = s;
    while (in_attribute(*s)) s++;
    key->attribute_len = static_cast<size_t>(s - key->attribute);
    if (*s == ':') {
        s++;
        if (!is_alnum(*s)) return false;
        key->rule = s;
        while (in_rule(*s)) s++;
        key->rule_len = static_cast<size_t>(s - key->rule);
    }
    if (*s != '\0' && !is_space(*s)) return false;
    *p = s;
    return true;
}

// Counts the keys of text, checking each. -1 when one is malformed.
long count_keys(const char *text) {
    long n = 0;
    for (const char *p = text;;) {
        while (is_space(*p)) p++;
        if (*p == '\0') return n;
        KeyText key;
        if (!read_key(&p, &key)) return -1;
        n++;
    }
}

char *copy_span(const char *s, size_t n) {
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

using KeyList = qorldap::unique_with<LDAPSortKey *, ldap_free_sort_keylist>;

// Builds the n keys of text, already checked, into the zero-filled keys.
int fill_keys(const char *text, LDAPSortKey **keys) {
    const char *p = text;
    for (size_t i = 0; keys[i] == nullptr && *p != '\0'; i++) {
        while (is_space(*p)) p++;
        if (*p == '\0') break;
        KeyText key;
        if (!read_key(&p, &key)) return LDAP_PARAM_ERROR;
        keys[i] = static_cast<LDAPSortKey *>(std::calloc(1, sizeof(LDAPSortKey)));
        if (keys[i] == nullptr) return LDAP_NO_MEMORY;
        keys[i]->reverseOrder = key.reverse ? 1 : 0;
        keys[i]->attributeType = copy_span(key.attribute, key.attribute_len);
        if (keys[i]->attributeType == nullptr) return LDAP_NO_MEMORY;
        if (key.rule != nullptr) {
            keys[i]->orderingRule = copy_span(key.rule, key.rule_len);
            if (keys[i]->orderingRule == nullptr) return LDAP_NO_MEMORY;
        }
    }
    return LDAP_SUCCESS;
}

}  // namespace

namespace qorldap {

int encode_page_value(ber_int_t pagesize, const struct berval *cookie, struct berval *value) noexcept {
    *value = {0, nullptr};
    if (pagesize < 0) return LDAP_PARAM_ERROR;
    const char *bytes = "";
    ber_len_t len = 0;
    if (cookie != nullptr && cookie->bv_len != 0) {
        if (cookie->bv_val == nullptr) return LDAP_PARAM_ERROR;
        bytes = cookie->bv_val;
        len = cookie->bv_len;
    }
    Builder ber(ber_alloc_t(LBER_USE_DER));
    if (ber == nullptr) return LDAP_NO_MEMORY;
    if (ber_printf(ber.get(), "{io}", pagesize, bytes, len) == -1) return LDAP_ENCODING_ERROR;
    return flatten_into(ber.get(), value);
}

int decode_page_value(const struct berval &value, ber_int_t *count, struct berval *cookie) noexcept {
    Cursor whole(value), seq, bytes;
    ber_int_t size = 0;
    if (!whole.take(kSequence, &seq) || !whole.empty() || !seq.take_count(kInteger, &size) ||
        !seq.take(kOctetString, &bytes) || !seq.empty())
        return LDAP_DECODING_ERROR;
    if (cookie != nullptr) {
        *cookie = {0, nullptr};
        if (!bytes.empty()) {
            cookie->bv_val = copy_bytes(bytes);
            if (cookie->bv_val == nullptr) return LDAP_NO_MEMORY;
            cookie->bv_len = static_cast<ber_len_t>(bytes.size());
        }
    }
    if (count != nullptr) *count = size;
    return LDAP_SUCCESS;
}

}  // namespace qorldap

extern "C" {

// ---- Any control ----------------------------------------------------------------------

LDAP_API int ldap_control_create(const char *requestOID, int iscritical, struct berval *value, int dupval,
                                 LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    if (requestOID == nullptr || ctrlp == nullptr) return LDAP_PARAM_ERROR;
    if (value != nullptr && value->bv_val == nullptr && value->bv_len != 0) return LDAP_PARAM_ERROR;
    ControlPtr ctrl(static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl))));
    if (ctrl == nullptr) return LDAP_NO_MEMORY;
    ctrl->ldctl_oid = qorldap::dup_string(requestOID);
    if (ctrl->ldctl_oid == nullptr) return LDAP_NO_MEMORY;
    ctrl->ldctl_iscritical = iscritical != 0;
    if (value != nullptr) {
        // An empty value needs a block of its own: a NULL bv_val means none.
        if (dupval != 0 || value->bv_val == nullptr) {
            ctrl->ldctl_value.bv_val = copy_bytes(Cursor(value->bv_val, value->bv_len));
            if (ctrl->ldctl_value.bv_val == nullptr) return LDAP_NO_MEMORY;
        } else {
            // Taken last, once nothing can fail: after a failure it is still the caller's.
            ctrl->ldctl_value.bv_val = value->bv_val;
        }
        ctrl->ldctl_value.bv_len = value->bv_len;
    }
    *ctrlp = ctrl.release();
    return LDAP_SUCCESS;
}

LDAP_API LDAPControl *ldap_control_find(const char *oid, LDAPControl **ctrls, LDAPControl ***nextctrlp) {
    if (nextctrlp != nullptr) *nextctrlp = nullptr;
    if (oid == nullptr || ctrls == nullptr) return nullptr;
    for (LDAPControl **c = ctrls; *c != nullptr; c++) {
        if ((*c)->ldctl_oid != nullptr && std::strcmp((*c)->ldctl_oid, oid) == 0) {
            if (nextctrlp != nullptr) *nextctrlp = c + 1;
            return *c;
        }
    }
    return nullptr;
}

// ---- Simple paged results --------------------------------------------------------------

LDAP_API int ldap_create_page_control_value(LDAP *ld, ber_int_t pagesize, struct berval *cookie,
                                            struct berval *value) {
    return make_value(ld, value, [&](struct berval *out) { return qorldap::encode_page_value(pagesize, cookie, out); });
}

LDAP_API int ldap_create_page_control(LDAP *ld, ber_int_t pagesize, struct berval *cookie, int iscritical,
                                      LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        return make_encoded_control(LDAP_CONTROL_PAGEDRESULTS, iscritical, ctrlp, [&](struct berval *out) {
            return qorldap::encode_page_value(pagesize, cookie, out);
        });
    });
}

LDAP_API int ldap_parse_pageresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *count, struct berval *cookie) {
    if (count != nullptr) *count = 0;
    if (cookie != nullptr) *cookie = {0, nullptr};
    return on_handle(ld, [&] {
        int rc = check_response(ctrl, LDAP_CONTROL_PAGEDRESULTS);
        if (rc != LDAP_SUCCESS) return rc;
        return qorldap::decode_page_value(ctrl->ldctl_value, count, cookie);
    });
}

// ---- Server-side sorting ------------------------------------------------------------------

LDAP_API int ldap_create_sort_keylist(LDAPSortKey ***sortKeyList, const char *keyString) {
    if (sortKeyList != nullptr) *sortKeyList = nullptr;
    if (sortKeyList == nullptr || keyString == nullptr) return LDAP_PARAM_ERROR;
    long n = count_keys(keyString);
    if (n <= 0) return LDAP_PARAM_ERROR;
    KeyList keys(static_cast<LDAPSortKey **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(LDAPSortKey *))));
    if (keys == nullptr) return LDAP_NO_MEMORY;
    int rc = fill_keys(keyString, keys.get());
    if (rc != LDAP_SUCCESS) return rc;
    *sortKeyList = keys.release();
    return LDAP_SUCCESS;
}

LDAP_API void ldap_free_sort_keylist(LDAPSortKey **sortKeyList) {
    if (sortKeyList == nullptr) return;
    for (LDAPSortKey **k = sortKeyList; *k != nullptr; k++) {
        std::free((*k)->attributeType);
        std::free((*k)->orderingRule);
        std::free(*k);
    }
    std::free(sortKeyList);
}

LDAP_API int ldap_create_sort_control_value(LDAP *ld, LDAPSortKey **keys, struct berval *value) {
    return make_value(ld, value, [&](struct berval *out) { return encode_sort_value(keys, out); });
}

LDAP_API int ldap_create_sort_control(LDAP *ld, LDAPSortKey **keys, int iscritical, LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        return make_encoded_control(LDAP_CONTROL_SORTREQUEST, iscritical, ctrlp,
                                    [&](struct berval *out) { return encode_sort_value(keys, out); });
    });
}

LDAP_API int ldap_parse_sortresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *result, char **attribute) {
    if (result != nullptr) *result = 0;
    if (attribute != nullptr) *attribute = nullptr;
    return on_handle(ld, [&] {
        int rc = check_response(ctrl, LDAP_CONTROL_SORTRESPONSE);
        if (rc != LDAP_SUCCESS) return rc;
        if (result == nullptr) return LDAP_PARAM_ERROR;
        Cursor whole(ctrl->ldctl_value), seq, cause;
        ber_int_t code = 0;
        if (!whole.take(kSequence, &seq) || !whole.empty() || !seq.take_count(kEnumerated, &code))
            return LDAP_DECODING_ERROR;
        bool named = seq.next_is(kContext0);
        // An attribute description is never empty and holds no NUL.
        if (named && (!seq.take(kContext0, &cause) || cause.empty() ||
                      std::memchr(cause.data(), '\0', cause.size()) != nullptr))
            return LDAP_DECODING_ERROR;
        if (!seq.empty()) return LDAP_DECODING_ERROR;
        if (named && attribute != nullptr) {
            *attribute = copy_bytes(cause);
            if (*attribute == nullptr) return LDAP_NO_MEMORY;
        }
        *result = code;
        return LDAP_SUCCESS;
    });
}

// ---- ManageDsaIT, assertions, reading entries ---------------------------------------------------

LDAP_API int ldap_create_managedsait_control(LDAP *ld, int iscritical, LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        if (ctrlp == nullptr) return LDAP_PARAM_ERROR;
        return make_control(LDAP_CONTROL_MANAGEDSAIT, iscritical, {0, nullptr}, ctrlp);
    });
}

LDAP_API int ldap_create_assertion_control_value(LDAP *ld, const char *assertion, struct berval *value) {
    return make_value(ld, value, [&](struct berval *out) { return encode_assertion_value(assertion, out); });
}

LDAP_API int ldap_create_assertion_control(LDAP *ld, const char *assertion, int iscritical, LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        return make_encoded_control(LDAP_CONTROL_ASSERT, iscritical, ctrlp,
                                    [&](struct berval *out) { return encode_assertion_value(assertion, out); });
    });
}

LDAP_API int ldap_create_preread_control(LDAP *ld, char **attrs, int iscritical, LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        return make_encoded_control(LDAP_CONTROL_PRE_READ, iscritical, ctrlp,
                                    [&](struct berval *out) { return encode_attribute_selection(attrs, out); });
    });
}

LDAP_API int ldap_create_postread_control(LDAP *ld, char **attrs, int iscritical, LDAPControl **ctrlp) {
    if (ctrlp != nullptr) *ctrlp = nullptr;
    return on_handle(ld, [&] {
        return make_encoded_control(LDAP_CONTROL_POST_READ, iscritical, ctrlp,
                                    [&](struct berval *out) { return encode_attribute_selection(attrs, out); });
    });
}

LDAP_API int ldap_parse_readentry_control(LDAP *ld, LDAPControl *ctrl, LDAPMessage **entryp) {
    if (entryp != nullptr) *entryp = nullptr;
    return on_handle(ld, [&] {
        int rc = check_response(ctrl, LDAP_CONTROL_PRE_READ, LDAP_CONTROL_POST_READ);
        if (rc != LDAP_SUCCESS) return rc;
        if (entryp == nullptr) return LDAP_PARAM_ERROR;
        if (!is_search_entry(ctrl->ldctl_value)) return LDAP_DECODING_ERROR;
        unique_free<LDAPMessage> msg(static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage))));
        if (msg == nullptr) return LDAP_NO_MEMORY;
        msg->lm_msgtype = LDAP_RES_SEARCH_ENTRY;
        msg->lm_ber = ber_init(&ctrl->ldctl_value);
        if (msg->lm_ber == nullptr) return LDAP_NO_MEMORY;
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_parse_readentry_control: entry of %u bytes\n",
                   static_cast<unsigned>(ctrl->ldctl_value.bv_len));
        *entryp = msg.release();
        return LDAP_SUCCESS;
    });
}

}  // extern "C"
