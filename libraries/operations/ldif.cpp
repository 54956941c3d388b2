// ldif.cpp: writing LDIF (RFC 2849), and carrying out a record read from it.
//
// The writer formats records into a sink: a 64 KiB block handed to fwrite
// whenever it fills (nothing is allocated after the writer is made, so a
// search can be streamed entry by entry), or a growing block of the C
// allocator that the caller takes. Lines are folded at a width as
// ldapsearch folds them: a line breaks before the character that would pass
// the width, and the continuation's leading space counts towards it. An
// entry is read from its message with the BER codec, checked whole before a
// byte of it is written.
//
// The reader is in ldif_read.cpp; what the two share is in ldif.h.
#include "ldif.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ldap.h"
#include "ascii.h"
#include "memory.h"
#include "syntax.h"

// ---- Shared pieces -----------------------------------------------------------

namespace qorldap {

// Indexed by the operation bits of mod_op when writing, and searched by the reader, where the
// index found becomes the operation. The order therefore has to follow the LDAP_MOD_* numbers.
const char *const kModOpNames[4] = {"add", "delete", "replace", "increment"};

bool is_attribute_description(const char *s, size_t n) noexcept {
    size_t type_end = 0;
    while (type_end < n && s[type_end] != ';') type_end++;
    if (type_end == 0) return false;
    if (is_alpha(static_cast<unsigned char>(s[0]))) {
        for (size_t i = 1; i < type_end; i++) {
            if (!is_keychar(static_cast<unsigned char>(s[i]))) return false;
        }
    } else if (!qorldap_is_numeric_oid(s, type_end)) {
        return false;
    }
    // Options: ";" and one or more key characters each.
    for (size_t i = type_end; i < n;) {
        size_t start = ++i;
        while (i < n && s[i] != ';') {
            if (!is_keychar(static_cast<unsigned char>(s[i]))) return false;
            i++;
        }
        if (i == start) return false;
    }
    return true;
}

}  // namespace qorldap

namespace {

using qorldap::is_attribute_description;

using qorldap::equal_ignoring_case;
using qorldap::kLdifChunk;
using qorldap::kModOpNames;

// ---- Writing ---------------------------------------------------------------------

// True when the value must be written in base64: it is no safe string
// (RFC 2849), ends with a space, or holds a control or non-ASCII byte.
bool needs_base64(const unsigned char *v, size_t n) {
    if (n == 0) return false;
    // A leading space would be lost, as readers skip spaces after the colon, and a leading ':' or
    // '<' is no safe start because these characters mark base64 and URL values.
    if (v[0] == ' ' || v[0] == ':' || v[0] == '<' || v[n - 1] == ' ') return true;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < 0x20 || v[i] >= 0x7f) return true;
    }
    return false;
}

}  // namespace

struct ldap_ldif_writer {
    FILE *fp = nullptr;
    char *buf = nullptr;      // the FILE's 64 KiB block, or the growing text
    size_t len = 0;
    size_t cap = 0;
    size_t record_start = 0;  // where the record being written began (buffer writers)
    // Width at which lines fold, 0 for no folding. It is never 1, since a continuation line needs
    // its space and at least one character.
    size_t wrap = 0;
    // Characters already on the current output line, kept up to date by head and folded but not by
    // put.
    size_t column = 0;
    bool version_pending = false;
    bool version_in_record = false;  // the version line belongs to the record being written
    // Set by grow and cleared once the record or the take that met it has been answered, so that a
    // buffer writer can be used again.
    bool out_of_memory = false;
    // Stays set once fwrite has failed, since part of the text is then lost and later records
    // would follow a gap.
    bool write_failed = false;

    ~ldap_ldif_writer() { std::free(buf); }

    bool flush() {
        if (fp == nullptr || write_failed) return !write_failed;
        if (len != 0 && std::fwrite(buf, 1, len, fp) != len) write_failed = true;
        len = 0;
        return !write_failed;
    }

    // Grows a buffer writer's text to hold n more bytes.
    bool grow(size_t n) {
        if (out_of_memory) return false;
        // Holding the sum to half of SIZE_MAX keeps the doubling below from overflowing. The
        // assignment inside the return sets the flag and yields false.
        if (n > SIZE_MAX / 2 - len) return !(out_of_memory = true);
        size_t want = cap < 4096 ? 4096 : cap;
        while (want < len + n) want *= 2;
        char *p = static_cast<char *>(std::realloc(buf, want));
        if (p == nullptr) return !(out_of_memory = true);
        buf = p;
        cap = want;
        return true;
    }

    // Appends bytes to buf. A FILE writer fills the block, flushes and repeats, so input longer
    // than the block passes in pieces; a buffer writer grows once and leaves the loop. Failures
    // are not returned but kept in write_failed or out_of_memory, which end_record looks at.
    void put(const char *p, size_t n) {
        if (n == 0) return;
        while (cap - len < n) {
            if (fp == nullptr) {
                if (!grow(n)) return;
                break;
            }
            size_t room = cap - len;
            std::memcpy(buf + len, p, room);
            len += room;
            p += room;
            n -= room;
            if (!flush()) return;
        }
        std::memcpy(buf + len, p, n);
        len += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }

    // The head of a line ("type:" and its space): never broken.
    void head(const char *type, size_t n, const char *colons) {
        put(type, n);
        put(colons);
        column = n + std::strlen(colons);
    }

    // Bytes of a line's value, folded at the width.
    void folded(const char *p, size_t n) {
        while (n != 0) {
            // With wrap 10, "cn: abcdefghij" stands at column 4 after its head, takes "abcdef",
            // breaks, and goes on with a space and "ghij". The break waits for a further byte, so
            // a line ending exactly at the width gets no empty continuation.
            if (wrap != 0 && column >= wrap) {
                put("\n ", 2);
                // The continuation's space takes the first place. With a wrap of 1 no room would
                // be left, k would be 0 and the loop would not end.
                column = 1;
            }
            size_t k = wrap == 0 ? n : wrap - column;
            if (k > n) k = n;
            put(p, k);
            column += k;
            p += k;
            n -= k;
        }
    }

    // One line "type: value" or "type:: base64", or "type:" for an empty value.
    void line(const char *type, size_t tn, const char *value, size_t vn, bool force_base64 = false) {
        const unsigned char *v = reinterpret_cast<const unsigned char *>(value);
        if (vn == 0) {
            head(type, tn, ":");
        } else if (force_base64 || needs_base64(v, vn)) {
            head(type, tn, ":: ");
            char chunk[QORLDAP_BASE64_SIZE(48)];
            for (size_t i = 0; i < vn; i += 48) {
                size_t k = vn - i < 48 ? vn - i : 48;
                folded(chunk, qorldap_base64_encode(v + i, k, chunk));
            }
        } else {
            head(type, tn, ": ");
            folded(value, vn);
        }
        put("\n", 1);
    }
    void line(const char *type, const char *value) { line(type, std::strlen(type), value, std::strlen(value)); }

    // Opens a record (the version line before the first one).
    void begin_record() {
        // Remembered for end_record, which cuts a buffer writer back to here after a failed
        // allocation.
        record_start = len;
        version_in_record = version_pending;
        if (version_pending) {
            put("version: 1\n");
            version_pending = false;
        }
    }

    // Closes a record with its empty line; the code of the record.
    int end_record() {
        put("\n", 1);
        if (write_failed) return LDAP_LOCAL_ERROR;
        if (out_of_memory) {
            // Drops the half-written record: a version line that went with it becomes pending
            // again, and len returns to the record's start. Earlier records stay in buf, and the
            // caller may try again or take them.
            out_of_memory = false;
            version_pending = version_pending || version_in_record;
            len = record_start;
            return LDAP_NO_MEMORY;
        }
        return LDAP_SUCCESS;
    }
};

namespace {

// Values of userPassword are always written in base64, as ldapsearch writes them.
bool is_password_type(const char *type, size_t n) {
    return equal_ignoring_case(type, n, "userPassword", 12);
}

// ---- Entries of search results ------------------------------------------------------

struct Span {
    // Points into the message's own buffer and owns nothing, so it is good only while the message
    // lives.
    const char *p = nullptr;
    size_t n = 0;
};

// Consumes the element at the position of r, which must lie inside r, and
// stores the bounds of its contents in *contents. Its tag, or LBER_DEFAULT.
ber_tag_t take_element(BerElement *r, Span *contents) {
    ber_len_t len = 0;
    ber_tag_t tag = ber_skip_tag(r, &len);
    if (tag == LBER_DEFAULT) return tag;
    // ber_ptr now stands at the contents, past tag and length. Stepping over them leaves r at the
    // next element of the same level.
    contents->p = r->ber_ptr;
    contents->n = len;
    r->ber_ptr += len;
    return tag;
}

void point_at(BerElement *r, const Span &s) {
    r->ber_ptr = const_cast<char *>(s.p);
    r->ber_end = const_cast<char *>(s.p + s.n);
}

bool at_end(const BerElement &r) { return r.ber_ptr >= r.ber_end; }

// Walks the search entry msg: with w NULL it only checks it, else it writes
// it. LDAP_PARAM_ERROR or LDAP_DECODING_ERROR.
int walk_entry(const LDAPMessage *msg, ldap_ldif_writer *w) {
    if (msg == nullptr || msg->lm_msgtype != LDAP_RES_SEARCH_ENTRY) return LDAP_PARAM_ERROR;
    if (msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    // A copy of the decoder's struct: walking moves only the copy, so the message's own read
    // position stays put and the entry can be walked twice.
    BerElement r = *msg->lm_ber;
    Span op, dn, attrs, attr, type, values, value;
    if (take_element(&r, &op) != static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY)) return LDAP_DECODING_ERROR;
    point_at(&r, op);
    if (take_element(&r, &dn) != LBER_OCTETSTRING || take_element(&r, &attrs) != LBER_SEQUENCE || !at_end(r))
        return LDAP_DECODING_ERROR;
    if (w != nullptr) w->line("dn", 2, dn.p, dn.n);
    BerElement list = r, inner = r, vals = r;
    for (point_at(&list, attrs); !at_end(list);) {
        if (take_element(&list, &attr) != LBER_SEQUENCE) return LDAP_DECODING_ERROR;
        point_at(&inner, attr);
        // The type is checked because it is written unencoded; a ':' or a line feed in it would
        // change the structure of the lines.
        if (take_element(&inner, &type) != LBER_OCTETSTRING || take_element(&inner, &values) != LBER_SET ||
            !at_end(inner) || !is_attribute_description(type.p, type.n))
            return LDAP_DECODING_ERROR;
        bool password = is_password_type(type.p, type.n);
        point_at(&vals, values);
        // An attribute without values, as a search for types only returns, still appears as
        // "type:".
        if (at_end(vals) && w != nullptr) w->line(type.p, type.n, "", 0);
        while (!at_end(vals)) {
            if (take_element(&vals, &value) != LBER_OCTETSTRING) return LDAP_DECODING_ERROR;
            if (w != nullptr) w->line(type.p, type.n, value.p, value.n, password);
        }
    }
    return LDAP_SUCCESS;
}

// ---- Records given by the caller -------------------------------------------------------

bool mods_valid(LDAPMod **mods, bool modify) {
    for (LDAPMod **m = mods; m != nullptr && *m != nullptr; m++) {
        const LDAPMod *mod = *m;
        if (mod->mod_type == nullptr || !is_attribute_description(mod->mod_type, std::strlen(mod->mod_type)))
            return false;
        if (modify && (mod->mod_op & ~(LDAP_MOD_OP | LDAP_MOD_BVALUES)) != 0) return false;
        // write_record uses these bits as an index into the four names of kModOpNames, so a larger
        // number must not get through.
        if (modify && (mod->mod_op & LDAP_MOD_OP) > LDAP_MOD_INCREMENT) return false;
        if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
            for (struct berval **v = mod->mod_bvalues; v != nullptr && *v != nullptr; v++) {
                // A NULL bv_val is accepted only with length 0, which is written as an empty value
                // without touching the pointer.
                if ((*v)->bv_val == nullptr && (*v)->bv_len != 0) return false;
            }
        }
    }
    return true;
}

// Writes the values of mod, each as a line of its type.
void write_values(ldap_ldif_writer *w, const LDAPMod *mod) {
    size_t tn = std::strlen(mod->mod_type);
    bool password = is_password_type(mod->mod_type, tn);
    if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
        for (struct berval **v = mod->mod_bvalues; v != nullptr && *v != nullptr; v++)
            w->line(mod->mod_type, tn, (*v)->bv_val, (*v)->bv_len, password);
    } else {
        for (char **v = mod->mod_values; v != nullptr && *v != nullptr; v++)
            w->line(mod->mod_type, tn, *v, std::strlen(*v), password);
    }
}

bool controls_valid(LDAPControl **ctrls) {
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
        const char *oid = (*c)->ldctl_oid;
        if (oid == nullptr || !qorldap_is_numeric_oid(oid, std::strlen(oid))) return false;
        if ((*c)->ldctl_value.bv_val == nullptr && (*c)->ldctl_value.bv_len != 0) return false;
    }
    return true;
}

// "control: oid[ true][: value | :: base64]"
void write_control(ldap_ldif_writer *w, const LDAPControl *c) {
    w->head("control", 7, ": ");
    w->folded(c->ldctl_oid, std::strlen(c->ldctl_oid));
    if (c->ldctl_iscritical) w->folded(" true", 5);
    const struct berval &v = c->ldctl_value;
    if (v.bv_val != nullptr) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(v.bv_val);
        if (v.bv_len != 0 && needs_base64(p, v.bv_len)) {
            w->folded(":: ", 3);
            char chunk[QORLDAP_BASE64_SIZE(48)];
            for (size_t i = 0; i < v.bv_len; i += 48) {
                size_t k = v.bv_len - i < 48 ? v.bv_len - i : 48;
                w->folded(chunk, qorldap_base64_encode(p + i, k, chunk));
            }
        } else {
            w->folded(v.bv_len != 0 ? ": " : ":", v.bv_len != 0 ? 2 : 1);
            w->folded(v.bv_val, v.bv_len);
        }
    }
    w->put("\n", 1);
}

// Works in two steps: the checks can still return without output, while after begin_record only
// memory or fwrite can fail. A new check therefore belongs above begin_record, or a refused record
// would leave part of itself in the output.
int write_record(ldap_ldif_writer *w, const LDAPLDIFRecord *r) {
    if (r->lr_dn == nullptr || !controls_valid(r->lr_controls)) return LDAP_PARAM_ERROR;
    switch (r->lr_changetype) {
    case LDAP_LDIF_CONTENT:
    case LDAP_LDIF_ADD:
        if (!mods_valid(r->lr_mods, false)) return LDAP_PARAM_ERROR;
        break;
    case LDAP_LDIF_MODIFY:
        if (!mods_valid(r->lr_mods, true)) return LDAP_PARAM_ERROR;
        break;
    case LDAP_LDIF_MODDN:
        if (r->lr_newrdn == nullptr) return LDAP_PARAM_ERROR;
        break;
    case LDAP_LDIF_DELETE:
        break;
    default:
        return LDAP_PARAM_ERROR;
    }
    if (r->lr_changetype == LDAP_LDIF_CONTENT && r->lr_controls != nullptr && r->lr_controls[0] != nullptr)
        return LDAP_PARAM_ERROR;
    w->begin_record();
    w->line("dn", r->lr_dn);
    for (LDAPControl **c = r->lr_controls; c != nullptr && *c != nullptr; c++) write_control(w, *c);
    // Indexed by lr_changetype, which the switch above has limited to known values, so the order
    // must match the LDAP_LDIF_* numbers. The first slot stands for content records, which get no
    // changetype line.
    static const char *const kTypes[] = {nullptr, "add", "delete", "modify", "modrdn"};
    if (r->lr_changetype != LDAP_LDIF_CONTENT) w->line("changetype", kTypes[r->lr_changetype]);
    switch (r->lr_changetype) {
    case LDAP_LDIF_CONTENT:
    case LDAP_LDIF_ADD:
        for (LDAPMod **m = r->lr_mods; m != nullptr && *m != nullptr; m++) write_values(w, *m);
        break;
    case LDAP_LDIF_MODIFY:
        for (LDAPMod **m = r->lr_mods; m != nullptr && *m != nullptr; m++) {
            w->line(kModOpNames[(*m)->mod_op & LDAP_MOD_OP], (*m)->mod_type);
            write_values(w, *m);
            // Each modification is closed by its own "-", the last one too. One without values is
            // just its keyword line and this one.
            w->put("-\n", 2);
        }
        break;
    case LDAP_LDIF_MODDN:
        w->line("newrdn", r->lr_newrdn);
        w->line("deleteoldrdn", r->lr_deleteoldrdn ? "1" : "0");
        if (r->lr_newsuperior != nullptr) w->line("newsuperior", r->lr_newsuperior);
        break;
    default:
        break;
    }
    return w->end_record();
}

int writer_state(const ldap_ldif_writer *w) {
    if (w == nullptr) return LDAP_PARAM_ERROR;
    return w->write_failed ? LDAP_LOCAL_ERROR : LDAP_SUCCESS;
}

}  // namespace

extern "C" {

LDAP_API int ldap_ldif_writer_new(FILE *fp, int wrap, unsigned int flags, LDAPLDIFWriter **writerp) {
    if (writerp != nullptr) *writerp = nullptr;
    if (writerp == nullptr || wrap < 0 || (flags & ~LDAP_LDIF_WRITE_VERSION) != 0) return LDAP_PARAM_ERROR;
    qorldap::unique_free<void> block(std::malloc(sizeof(ldap_ldif_writer)));
    if (block == nullptr) return LDAP_NO_MEMORY;
    // Built in malloc memory, so that a failed allocation becomes a return code and no exception.
    // Once released from block, w has to be cleaned up with ldap_ldif_writer_free.
    ldap_ldif_writer *w = new (block.get()) ldap_ldif_writer;
    block.release();
    w->fp = fp;
    w->wrap = wrap == 1 ? 2 : static_cast<size_t>(wrap);
    w->version_pending = (flags & LDAP_LDIF_WRITE_VERSION) != 0;
    if (fp != nullptr) {
        w->buf = static_cast<char *>(std::malloc(kLdifChunk));
        if (w->buf == nullptr) {
            ldap_ldif_writer_free(w);
            return LDAP_NO_MEMORY;
        }
        w->cap = kLdifChunk;
    }
    *writerp = w;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_ldif_write_entry(LDAPLDIFWriter *writer, LDAPMessage *entry) {
    int rc = writer_state(writer);
    if (rc != LDAP_SUCCESS) return rc;
    // The first walk only checks and the second writes. A malformed entry is thus refused before
    // begin_record, and the second walk over the same bytes needs no test of its result.
    rc = walk_entry(entry, nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    writer->begin_record();
    walk_entry(entry, writer);
    return writer->end_record();
}

LDAP_API int ldap_ldif_write_result(LDAPLDIFWriter *writer, LDAPMessage *chain) {
    int rc = writer_state(writer);
    if (rc != LDAP_SUCCESS) return rc;
    for (LDAPMessage *m = chain; m != nullptr; m = m->lm_chain) {
        // Messages of other types in the chain are passed over. A chain without entries succeeds
        // with no output.
        if (m->lm_msgtype != LDAP_RES_SEARCH_ENTRY) continue;
        rc = ldap_ldif_write_entry(writer, m);
        if (rc != LDAP_SUCCESS) return rc;
    }
    return LDAP_SUCCESS;
}

LDAP_API int ldap_ldif_write_mods(LDAPLDIFWriter *writer, const char *dn, LDAPMod **mods) {
    int rc = writer_state(writer);
    if (rc != LDAP_SUCCESS) return rc;
    if (dn == nullptr) return LDAP_PARAM_ERROR;
    LDAPLDIFRecord record{};
    record.lr_changetype = LDAP_LDIF_CONTENT;
    record.lr_dn = const_cast<char *>(dn);
    record.lr_mods = mods;
    return write_record(writer, &record);
}

LDAP_API int ldap_ldif_write_record(LDAPLDIFWriter *writer, const LDAPLDIFRecord *record) {
    int rc = writer_state(writer);
    if (rc != LDAP_SUCCESS) return rc;
    if (record == nullptr) return LDAP_PARAM_ERROR;
    return write_record(writer, record);
}

LDAP_API int ldap_ldif_writer_take(LDAPLDIFWriter *writer, char **textp, size_t *lenp) {
    if (textp != nullptr) *textp = nullptr;
    if (writer == nullptr || textp == nullptr || writer->fp != nullptr) return LDAP_PARAM_ERROR;
    // The closing NUL needs one byte, which *lenp does not count. This also allocates a first
    // block for a writer that holds nothing, so the caller gets an empty string and not NULL.
    if (writer->cap - writer->len < 1 && !writer->grow(1)) {
        writer->out_of_memory = false;
        return LDAP_NO_MEMORY;
    }
    writer->buf[writer->len] = '\0';
    *textp = writer->buf;
    if (lenp != nullptr) *lenp = writer->len;
    // The block now belongs to the caller. With buf NULL and cap 0 the next record starts a new
    // block; the version state carries over, so a version line already taken is not repeated.
    writer->buf = nullptr;
    writer->len = writer->cap = writer->record_start = 0;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_ldif_writer_flush(LDAPLDIFWriter *writer) {
    if (writer == nullptr) return LDAP_PARAM_ERROR;
    return writer->flush() ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
}

LDAP_API int ldap_ldif_writer_free(LDAPLDIFWriter *writer) {
    if (writer == nullptr) return LDAP_SUCCESS;
    // The last bytes go out here, so for a FILE writer this code is the final chance to learn of a
    // failed write. The writer is freed either way.
    int rc = writer->flush() ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
    writer->~ldap_ldif_writer();
    std::free(writer);
    return rc;
}

LDAP_API int ldap_ldif_apply_record(LDAP *ld, const LDAPLDIFRecord *record, LDAPControl **clientctrls) {
    if (record == nullptr) return LDAP_PARAM_ERROR;
    LDAPControl **ctrls = record->lr_controls;
    switch (record->lr_changetype) {
    // A content record has no operation of its own and is carried out as an add.
    case LDAP_LDIF_CONTENT:
    case LDAP_LDIF_ADD:
        return ldap_add_ext_s(ld, record->lr_dn, record->lr_mods, ctrls, clientctrls);
    case LDAP_LDIF_DELETE:
        return ldap_delete_ext_s(ld, record->lr_dn, ctrls, clientctrls);
    case LDAP_LDIF_MODIFY:
        return ldap_modify_ext_s(ld, record->lr_dn, record->lr_mods, ctrls, clientctrls);
    case LDAP_LDIF_MODDN:
        return ldap_rename_s(ld, record->lr_dn, record->lr_newrdn, record->lr_newsuperior, record->lr_deleteoldrdn,
                             ctrls, clientctrls);
    default:
        return LDAP_PARAM_ERROR;
    }
}

}  // extern "C"
