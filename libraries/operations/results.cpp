// results.cpp: reading the messages of a received result.
//
// ldap_result hands out a result as a chain of LDAPMessages (lm_chain): the
// search entries, search references and intermediate responses of a request,
// then its final message. The calls here walk such a chain by message type,
// and decode its entries (DN, attribute descriptions, values), its
// references (URIs) and its final LDAPResult (code, matched DN, message text,
// referral, response controls). Nothing here changes a message: every read
// starts from a copy of the message's BerElement, narrowed to the one
// element being read, so a chain can be read again and again, and by several
// threads at once, and no read goes outside the bytes that arrived. The
// result code is read by read_result_head (result.h), the controls by
// get_ctrls_from_ber, like every other reader of the library.
//
// The rules of decoding: an entry's protocol operation holds exactly an
// OCTET STRING (the DN) and a SEQUENCE (the attribute list); an attribute is
// a SEQUENCE of exactly an OCTET STRING (the description) and a SET (the
// values, possibly none), each value an OCTET STRING; a reference holds one
// OCTET STRING (a URI) or more; a referral ([3] after the message text of a
// result) likewise; what follows a result's or a reference's protocol
// operation is nothing or one controls element ([0]). Anything else is
// LDAP_DECODING_ERROR. The readers of an entry do not look past its protocol
// operation.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "callframe.h"
#include "ldap-int.h"
#include "lderror.h"
#include "memory.h"
#include "result.h"
#include "referral.h"
#include "trace.h"

namespace {

using qorldap::CharPtr;
using qorldap::HandleFrame;
using qorldap::unique_free;

constexpr int kTypeEntry = LDAP_RES_SEARCH_ENTRY;
constexpr int kTypeReference = LDAP_RES_SEARCH_REFERENCE;
constexpr int kTypeIntermediate = LDAP_RES_INTERMEDIATE;
// The fields of an IntermediateResponse: responseName [0], responseValue [1].
constexpr ber_tag_t kIntermediateName = 0x80;
constexpr ber_tag_t kIntermediateValue = 0x81;

// Owners of what the readers build before it is handed out.
void free_string_vector(char **v) noexcept { ldap_memvfree(reinterpret_cast<void **>(v)); }
using StringVector = qorldap::unique_with<char *, free_string_vector>;
using Controls = qorldap::unique_with<LDAPControl *, ldap_controls_free>;
using Values = qorldap::unique_with<struct berval *, ldap_value_free_len>;
using Berval = qorldap::unique_with<struct berval, ber_bvfree>;

// ---- Bounded readers ----------------------------------------------------------
//
// A reader is a BerElement copied from a message's element, its position and
// end moved to the contents of one element (a Span): the codec then never
// reads past that element. Readers are made once per call and pointed at one
// span after the other.

// The contents of one element, from begin up to end.
struct Span {
    char *begin = nullptr;
    char *end = nullptr;

    size_t size() const { return static_cast<size_t>(end - begin); }
};

bool at_end(const BerElement &r) {
    return r.ber_ptr >= r.ber_end;
}

void point_at(BerElement *r, const Span &s) {
    r->ber_ptr = s.begin;
    r->ber_end = s.end;
}

// Consumes the element at the position of r, which must lie wholly inside
// r, whatever its tag, and stores the bounds of its contents in *contents.
// Returns its tag, or LBER_DEFAULT with r unmoved when no whole element
// follows.
ber_tag_t take_element(BerElement *r, Span *contents) {
    ber_len_t len = 0;
    ber_tag_t tag = ber_skip_tag(r, &len);
    if (tag == LBER_DEFAULT) return tag;
    contents->begin = r->ber_ptr;
    contents->end = r->ber_ptr + len;
    r->ber_ptr = contents->end;
    return tag;
}

// A new NUL-terminated copy of the bytes of s (a string holding a NUL byte
// ends early), or nullptr when memory runs out.
char *copy_text(const Span &s) {
    size_t n = s.size();
    char *text = static_cast<char *>(std::malloc(n + 1));
    if (text == nullptr) return nullptr;
    if (n != 0) std::memcpy(text, s.begin, n);
    text[n] = '\0';
    return text;
}

// A new berval holding a copy of the bytes of s with a NUL after them, or
// nullptr when memory runs out.
struct berval *copy_value(const Span &s) {
    unique_free<struct berval> bv(static_cast<struct berval *>(std::malloc(sizeof(struct berval))));
    if (bv == nullptr) return nullptr;
    bv->bv_val = copy_text(s);
    if (bv->bv_val == nullptr) return nullptr;
    bv->bv_len = static_cast<ber_len_t>(s.size());
    return bv.release();
}

// ---- Walking a chain ------------------------------------------------------------

LDAPMessage *first_of_type(LDAPMessage *m, int type) {
    while (m != nullptr && m->lm_msgtype != type) m = m->lm_chain;
    return m;
}

int count_of_type(const LDAPMessage *m, int type) {
    int n = 0;
    for (; m != nullptr; m = m->lm_chain) n += m->lm_msgtype == type ? 1 : 0;
    return n;
}

// The first message of the chain from m that carries an LDAPResult: search
// entries, search references and intermediate responses are passed over.
LDAPMessage *first_result(LDAPMessage *m) {
    while (m != nullptr &&
           (m->lm_msgtype == kTypeEntry || m->lm_msgtype == kTypeReference || m->lm_msgtype == kTypeIntermediate))
        m = m->lm_chain;
    return m;
}

// ---- Entries ------------------------------------------------------------------------

// An entry opened for reading: a reader over its message, and its DN and
// attribute list.
struct Entry {
    BerElement reader{};
    Span dn;
    Span attributes;
};

// Opens the search entry msg. LDAP_PARAM_ERROR for a NULL msg or one that is
// no search entry, LDAP_DECODING_ERROR for an entry that does not decode.
int open_entry(const LDAPMessage *msg, Entry *out) {
    if (msg == nullptr || msg->lm_msgtype != kTypeEntry) return LDAP_PARAM_ERROR;
    if (msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    BerElement *r = &out->reader;
    *r = *msg->lm_ber;
    Span op;
    if (take_element(r, &op) != static_cast<ber_tag_t>(kTypeEntry)) return LDAP_DECODING_ERROR;
    point_at(r, op);
    if (take_element(r, &out->dn) != LBER_OCTETSTRING || take_element(r, &out->attributes) != LBER_SEQUENCE ||
        !at_end(*r))
        return LDAP_DECODING_ERROR;
    return LDAP_SUCCESS;
}

// Takes the attribute at the position of the attribute list reader list,
// finding its description and values with the reader scratch.
// LDAP_DECODING_ERROR, with list unmoved, when it does not decode.
int take_attribute(BerElement *list, BerElement *scratch, Span *type, Span *values) {
    char *before = list->ber_ptr;
    Span attribute;
    if (take_element(list, &attribute) == LBER_SEQUENCE) {
        point_at(scratch, attribute);
        if (take_element(scratch, type) == LBER_OCTETSTRING && take_element(scratch, values) == LBER_SET &&
            at_end(*scratch))
            return LDAP_SUCCESS;
    }
    list->ber_ptr = before;
    return LDAP_DECODING_ERROR;
}

// True when the description in type is target, of length n, ignoring the
// case of ASCII letters (descriptions are case-insensitive).
bool same_description(const Span &type, const char *target, size_t n) {
    if (type.size() != n) return false;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(type.begin);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(target);
    for (size_t i = 0; i < n; i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads the description of the attribute at the position of pos and moves
// pos past it. nullptr at the end of the list (ld_errno untouched), or with
// LDAP_DECODING_ERROR or LDAP_NO_MEMORY in ld_errno and pos unmoved.
char *take_description(LDAP *ld, BerElement *pos) {
    if (at_end(*pos)) return nullptr;
    char *before = pos->ber_ptr;
    BerElement scratch = *pos;
    Span type, values;
    if (take_attribute(pos, &scratch, &type, &values) != LDAP_SUCCESS) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }
    char *name = copy_text(type);
    if (name == nullptr) {
        pos->ber_ptr = before;
        ld->ld_errno = LDAP_NO_MEMORY;
    }
    return name;
}

// Builds the array of the values in the SET values, read with r.
int copy_values(BerElement *r, const Span &values, Values *out) {
    size_t n = 0;
    Span value;
    for (point_at(r, values); !at_end(*r); n++) {
        if (take_element(r, &value) != LBER_OCTETSTRING) return LDAP_DECODING_ERROR;
    }
    Values array(static_cast<struct berval **>(std::calloc(n + 1, sizeof(struct berval *))));
    if (array == nullptr) return LDAP_NO_MEMORY;
    size_t i = 0;
    for (point_at(r, values); !at_end(*r); i++) {
        if (take_element(r, &value) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
        array.get()[i] = copy_value(value);
        if (array.get()[i] == nullptr) return LDAP_NO_MEMORY;
    }
    *out = std::move(array);
    return LDAP_SUCCESS;
}

// The values of the first attribute of entry described by target, in *out
// (nullptr when the entry has no such attribute).
int find_values(const LDAPMessage *entry, const char *target, Values *out) {
    Entry e;
    int rc = open_entry(entry, &e);
    if (rc != LDAP_SUCCESS) return rc;
    const size_t n = std::strlen(target);
    BerElement list = e.reader;
    BerElement scratch = e.reader;
    Span type, values;
    for (point_at(&list, e.attributes); !at_end(list);) {
        if (take_attribute(&list, &scratch, &type, &values) != LDAP_SUCCESS) return LDAP_DECODING_ERROR;
        if (same_description(type, target, n)) return copy_values(&scratch, values, out);
    }
    return LDAP_SUCCESS;
}

// ---- References and results -------------------------------------------------------

// Reads the URIs of list, a reference or a referral, with r: one OCTET
// STRING or more. The copies are made only when want is set.
int read_uris(BerElement *r, const Span &list, bool want, StringVector *out) {
    size_t n = 0;
    Span uri;
    for (point_at(r, list); !at_end(*r); n++) {
        if (take_element(r, &uri) != LBER_OCTETSTRING) return LDAP_DECODING_ERROR;
    }
    if (n == 0) return LDAP_DECODING_ERROR;
    if (!want) return LDAP_SUCCESS;
    StringVector uris(static_cast<char **>(std::calloc(n + 1, sizeof(char *))));
    if (uris == nullptr) return LDAP_NO_MEMORY;
    size_t i = 0;
    for (point_at(r, list); !at_end(*r); i++) {
        if (take_element(r, &uri) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
        uris.get()[i] = copy_text(uri);
        if (uris.get()[i] == nullptr) return LDAP_NO_MEMORY;
    }
    *out = std::move(uris);
    return LDAP_SUCCESS;
}

// Reads what follows a protocol operation, tail reading from its end to the
// end of the message: nothing, or one controls element, decoded into *out.
int read_controls(const BerElement &tail, Controls *out) {
    if (at_end(tail)) return LDAP_SUCCESS;
    BerElement rest = tail;
    Span inner;
    if (take_element(&rest, &inner) != LDAP_TAG_CONTROLS || !at_end(rest)) return LDAP_DECODING_ERROR;
    BerElement copy = tail;
    LDAPControl **ctrls = nullptr;
    int rc = get_ctrls_from_ber(&copy, &ctrls);
    out->reset(ctrls);
    return rc;
}

// What the final message of a result holds.
struct Result {
    int code = 0;
    CharPtr matched;
    CharPtr diagnostic;
    StringVector referrals;
    Controls controls;
};

// Decodes the LDAPResult of msg with its referral (copied only when
// want_referrals is set) and its controls.
int decode_result(const LDAPMessage *msg, bool want_referrals, Result *out) {
    qorldap::ResultHead head;
    int rc = qorldap::read_result_head(msg, &head);
    if (rc != LDAP_SUCCESS) return rc;
    out->code = head.code;
    out->matched = std::move(head.matched);
    out->diagnostic = std::move(head.diagnostic);
    BerElement rest = head.ber;
    rest.ber_end = head.end;
    ber_len_t len = 0;
    if (!at_end(rest) && ber_peek_tag(&rest, &len) == LDAP_TAG_REFERRAL) {
        Span uris;
        if (take_element(&rest, &uris) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
        BerElement r = rest;
        rc = read_uris(&r, uris, want_referrals, &out->referrals);
        if (rc != LDAP_SUCCESS) return rc;
    }
    // What else the operation holds (a response name and value, SASL
    // credentials) is passed over, element by element.
    for (Span skipped; !at_end(rest);) {
        if (take_element(&rest, &skipped) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
    }
    BerElement tail = *msg->lm_ber;
    tail.ber_ptr = head.end;
    return read_controls(tail, &out->controls);
}

// Decodes the search reference msg: its URIs (copied only when want_uris is
// set) and its controls.
int decode_reference(const LDAPMessage *msg, bool want_uris, StringVector *uris, Controls *controls) {
    if (msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    BerElement whole = *msg->lm_ber;
    Span op;
    if (take_element(&whole, &op) != static_cast<ber_tag_t>(kTypeReference)) return LDAP_DECODING_ERROR;
    BerElement r = whole;
    int rc = read_uris(&r, op, want_uris, uris);
    if (rc != LDAP_SUCCESS) return rc;
    return read_controls(whole, controls);
}

// Decodes the IntermediateResponse msg (RFC 4511 4.13): responseName [0]
// and responseValue [1], each optional, then its controls. The name is
// copied when name is not NULL, the value when want_value.
int decode_intermediate(const LDAPMessage *msg, CharPtr *name, bool want_value, Berval *value,
                        Controls *controls) {
    if (msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    BerElement whole = *msg->lm_ber;
    Span op;
    if (take_element(&whole, &op) != static_cast<ber_tag_t>(kTypeIntermediate)) return LDAP_DECODING_ERROR;
    BerElement r = whole;
    point_at(&r, op);
    Span field;
    ber_len_t len = 0;
    if (!at_end(r) && ber_peek_tag(&r, &len) == kIntermediateName) {
        if (take_element(&r, &field) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
        if (name != nullptr) {
            name->reset(copy_text(field));
            if (*name == nullptr) return LDAP_NO_MEMORY;
        }
    }
    if (!at_end(r) && ber_peek_tag(&r, &len) == kIntermediateValue) {
        if (take_element(&r, &field) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
        if (want_value) {
            value->reset(copy_value(field));
            if (*value == nullptr) return LDAP_NO_MEMORY;
        }
    }
    if (!at_end(r)) return LDAP_DECODING_ERROR;
    return read_controls(whole, controls);
}

// A copy for the caller of a string read from a result: nullptr for an empty
// one. False when memory runs out.
bool copy_for_caller(const CharPtr &s, CharPtr *out) {
    if (s == nullptr || s.get()[0] == '\0') return true;
    out->reset(qorldap::dup_string(s.get()));
    return *out != nullptr;
}

void replace_string(char **field, char *value) {
    std::free(*field);
    *field = value;
}

}  // namespace

namespace qorldap {

int referral_urls(const LDAPMessage *msg, int *code, char ***urls) noexcept {
    *code = LDAP_SUCCESS;
    *urls = nullptr;
    StringVector uris;
    if (msg->lm_msgtype == kTypeReference) {
        Controls controls;
        int rc = decode_reference(msg, true, &uris, &controls);
        if (rc != LDAP_SUCCESS) return rc;
        *code = LDAP_REFERRAL;
    } else {
        Result parsed;
        int rc = decode_result(msg, true, &parsed);
        if (rc != LDAP_SUCCESS) return rc;
        *code = parsed.code;
        uris = std::move(parsed.referrals);
    }
    *urls = uris.release();
    return LDAP_SUCCESS;
}

}  // namespace qorldap

extern "C" {

// ---- Messages of a chain -----------------------------------------------------------

LDAP_API int ldap_msgtype(LDAPMessage *lm) {
    return lm != nullptr ? lm->lm_msgtype : -1;
}

LDAP_API int ldap_msgid(LDAPMessage *lm) {
    return lm != nullptr ? lm->lm_msgid : -1;
}

LDAP_API LDAPMessage *ldap_first_message(LDAP *, LDAPMessage *chain) {
    return chain;
}

LDAP_API LDAPMessage *ldap_next_message(LDAP *, LDAPMessage *msg) {
    return msg != nullptr ? msg->lm_chain : nullptr;
}

LDAP_API int ldap_count_messages(LDAP *, LDAPMessage *chain) {
    int n = 0;
    for (; chain != nullptr; chain = chain->lm_chain) n++;
    return n;
}

LDAP_API LDAPMessage *ldap_first_entry(LDAP *, LDAPMessage *chain) {
    return first_of_type(chain, kTypeEntry);
}

LDAP_API LDAPMessage *ldap_next_entry(LDAP *, LDAPMessage *entry) {
    return entry != nullptr ? first_of_type(entry->lm_chain, kTypeEntry) : nullptr;
}

LDAP_API int ldap_count_entries(LDAP *, LDAPMessage *chain) {
    return count_of_type(chain, kTypeEntry);
}

LDAP_API LDAPMessage *ldap_first_reference(LDAP *, LDAPMessage *chain) {
    return first_of_type(chain, kTypeReference);
}

LDAP_API LDAPMessage *ldap_next_reference(LDAP *, LDAPMessage *ref) {
    return ref != nullptr ? first_of_type(ref->lm_chain, kTypeReference) : nullptr;
}

LDAP_API int ldap_count_references(LDAP *, LDAPMessage *chain) {
    return count_of_type(chain, kTypeReference);
}

// ---- Entries ---------------------------------------------------------------------------

LDAP_API char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    HandleFrame frame(ld);
    if (!frame.valid()) return nullptr;
    Entry e;
    int rc = open_entry(entry, &e);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return nullptr;
    }
    char *dn = copy_text(e.dn);
    if (dn == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
    return dn;
}

LDAP_API char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    if (ber != nullptr) *ber = nullptr;
    HandleFrame frame(ld);
    if (!frame.valid()) return nullptr;
    if (ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    Entry e;
    int rc = open_entry(entry, &e);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return nullptr;
    }
    if (e.attributes.size() == 0) return nullptr;
    unique_free<BerElement> pos(static_cast<BerElement *>(std::malloc(sizeof(BerElement))));
    if (pos == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    *pos = e.reader;
    point_at(pos.get(), e.attributes);
    char *name = take_description(ld, pos.get());
    if (name != nullptr) *ber = pos.release();
    return name;
}

LDAP_API char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    HandleFrame frame(ld);
    if (!frame.valid()) return nullptr;
    if (entry == nullptr || ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    return take_description(ld, ber);
}

LDAP_API struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target) {
    HandleFrame frame(ld);
    if (!frame.valid()) return nullptr;
    if (target == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    Values values;
    int rc = find_values(entry, target, &values);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return nullptr;
    }
    return values.release();
}

LDAP_API int ldap_count_values_len(struct berval **vals) {
    int n = 0;
    if (vals != nullptr) {
        while (vals[n] != nullptr) n++;
    }
    return n;
}

LDAP_API void ldap_value_free_len(struct berval **vals) {
    if (vals == nullptr) return;
    for (struct berval **v = vals; *v != nullptr; v++) ber_bvfree(*v);
    std::free(vals);
}

// ---- Results and references ------------------------------------------------------------

LDAP_API int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                               char ***referralsp, LDAPControl ***serverctrlsp, int freeit) {
    if (matcheddnp != nullptr) *matcheddnp = nullptr;
    if (errmsgp != nullptr) *errmsgp = nullptr;
    if (referralsp != nullptr) *referralsp = nullptr;
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
    HandleFrame frame(ld);
    int refused = !frame.valid() ? frame.refusal() : res == nullptr ? LDAP_PARAM_ERROR : LDAP_SUCCESS;
    if (errcodep != nullptr) *errcodep = refused;
    if (refused != LDAP_SUCCESS) {
        if (frame.valid()) ld->ld_errno = refused;
        return refused;
    }

    const LDAPMessage *msg = first_result(res);
    Result parsed;
    CharPtr matched, text;
    int rc = msg != nullptr ? decode_result(msg, referralsp != nullptr, &parsed) : LDAP_NO_RESULTS_RETURNED;
    if (rc == LDAP_SUCCESS && ((matcheddnp != nullptr && !copy_for_caller(parsed.matched, &matched)) ||
                               (errmsgp != nullptr && !copy_for_caller(parsed.diagnostic, &text))))
        rc = LDAP_NO_MEMORY;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_parse_result: msgid %d, return(%d), result code %d\n",
               msg != nullptr ? msg->lm_msgid : -1, rc, rc == LDAP_SUCCESS ? parsed.code : rc);
    if (freeit) ldap_msgfree(res);
    replace_string(&ld->ld_matched, nullptr);
    replace_string(&ld->ld_error, nullptr);
    if (rc != LDAP_SUCCESS) {
        if (errcodep != nullptr) *errcodep = rc;
        return qorldap::set_error(ld, rc);
    }
    ld->ld_errno = parsed.code;
    ld->ld_matched = parsed.matched.release();
    ld->ld_error = parsed.diagnostic.release();
    if (errcodep != nullptr) *errcodep = qorldap::reported_code(parsed.code);
    if (matcheddnp != nullptr) *matcheddnp = matched.release();
    if (errmsgp != nullptr) *errmsgp = text.release();
    if (referralsp != nullptr) *referralsp = parsed.referrals.release();
    if (serverctrlsp != nullptr) *serverctrlsp = parsed.controls.release();
    return LDAP_SUCCESS;
}

LDAP_API int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp,
                                  int freeit) {
    if (referralsp != nullptr) *referralsp = nullptr;
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
    HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (ref == nullptr || ref->lm_msgtype != kTypeReference) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    StringVector uris;
    Controls controls;
    int rc = decode_reference(ref, referralsp != nullptr, &uris, &controls);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_parse_reference: msgid %d, return(%d)\n", ref->lm_msgid, rc);
    if (freeit) ldap_msgfree(ref);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    if (referralsp != nullptr) *referralsp = uris.release();
    if (serverctrlsp != nullptr) *serverctrlsp = controls.release();
    return LDAP_SUCCESS;
}

LDAP_API int ldap_parse_intermediate(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                    LDAPControl ***serverctrlsp, int freeit) {
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
    HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    LDAPMessage *msg = first_of_type(res, kTypeIntermediate);
    if (msg == nullptr) {
        if (freeit) ldap_msgfree(res);
        return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    }
    CharPtr name;
    Berval value_record;
    Controls controls;
    int rc = decode_intermediate(msg, retoidp != nullptr ? &name : nullptr, retdatap != nullptr, &value_record,
                                 &controls);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_parse_intermediate: msgid %d, return(%d)\n", msg->lm_msgid, rc);
    if (freeit) ldap_msgfree(res);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    if (retoidp != nullptr) *retoidp = name.release();
    if (retdatap != nullptr) *retdatap = value_record.release();
    if (serverctrlsp != nullptr) *serverctrlsp = controls.release();
    return qorldap::set_error(ld, LDAP_SUCCESS);
}

LDAP_API int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp) {
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
    HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (entry == nullptr || serverctrlsp == nullptr || entry->lm_msgtype != kTypeEntry || entry->lm_ber == nullptr)
        return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    BerElement whole = *entry->lm_ber;
    Span op;
    if (take_element(&whole, &op) != static_cast<ber_tag_t>(kTypeEntry))
        return qorldap::set_error(ld, LDAP_DECODING_ERROR);
    Controls controls;
    int rc = read_controls(whole, &controls);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    *serverctrlsp = controls.release();
    return LDAP_SUCCESS;
}

// ---- Releasing what the readers hand out ------------------------------------------------

LDAP_API void ldap_memfree(void *p) {
    std::free(p);
}

LDAP_API void ldap_memvfree(void **v) {
    if (v == nullptr) return;
    for (void **p = v; *p != nullptr; p++) std::free(*p);
    std::free(v);
}

}  // extern "C"
