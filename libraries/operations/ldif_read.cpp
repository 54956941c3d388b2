// ldif_read.cpp: reading LDIF (RFC 2849).
//
// The reader hands out one record at a time from a FILE (read in 64 KiB
// blocks) or from bytes in memory. A record's lines are unfolded into one
// reused line buffer, checked and parsed one by one into a reused store of
// items (types and values, base64 decoded, files of URLs read); only when
// the record has ended well is it laid out in one block of the C allocator
// for the caller. Each line, each record and each file named by a URL has a
// bound; a record that fails leaves the reader positioned so that the next
// call skips to the record after it.
#include "ldif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ascii.h"
#include "buffer.h"
#include "invariant.h"
#include "ldap.h"
#include "memory.h"
#include "syntax.h"

namespace {

using qorldap::Buffer;
using qorldap::equal_ignoring_case;
using qorldap::is_digit;
using qorldap::is_attribute_description;
using qorldap::kLdifChunk;
using qorldap::kModOpNames;

// Turns LDIF text into records, handing out one for each successful call until the input ends.
// read_next takes logical lines from next_logical, parse_line moves a State from line to line
// while it collects types and values in store and items, and finish copies the collected pieces
// into one allocation. Pieces are kept as offsets, because store and items can move when they
// grow. Failures go through fail, which sets the error text and decides whether the next call must
// skip the rest of a record; an unreadable input or an unsupported version ends the reader for
// good.
bool is_keyword(const char *s, size_t n, const char *keyword) {
    return equal_ignoring_case(s, n, keyword, std::strlen(keyword));
}

// Bounds that hold until ldap_ldif_reader_set_limits changes them: 1 MiB for a logical line, 16
// MiB each for a record and for a file named by a URL.
constexpr size_t kDefaultLineBytes = size_t{1} << 20;
constexpr size_t kDefaultRecordBytes = size_t{16} << 20;
constexpr size_t kDefaultFileBytes = size_t{16} << 20;

// One parsed line of a record, its bytes in the reader's store.
enum ItemKind : unsigned char { kValue, kModOp, kControl };
struct Item {
    // The struct is cleared with memset and moved by realloc in new_item, so its members must stay
    // plain data.
    ItemKind kind;
    int op;              // kModOp: LDAP_MOD_ADD ...; kControl: criticality
    bool has_value;      // kControl: a value was given
    size_t type_off, type_len;    // the type, the modification's type, or the control's OID
    size_t value_off, value_len;  // the value, or the control's value
    size_t leader;       // kValue: the item whose LDAPMod it goes to (a kModOp, or the first value of its type)
    size_t count;        // a leader: values in its LDAPMod
    size_t mod_index;    // a leader: its LDAPMod
    size_t filled;       // a leader: values placed so far
};

// States of a record between its lines.
enum State {
    kStart,          // after the dn line
    kControls,       // after control lines
    kContent,        // an entry's attributes
    kAdd,            // the attributes of an add
    kDelete,         // after "changetype: delete"
    kModBetween,     // a modify, between modifications
    kModIn,          // a modify, in a modification
    // The rename states must keep their order: parse_line goes on by adding 1 and derives the
    // expected keyword from the distance to this one.
    kRenameNewRdn,   // a rename, before newrdn
    kRenameDelete,   // a rename, before deleteoldrdn
    kRenameSuperior, // a rename, before an optional newsuperior
    kRenameDone,
};

// Whether the input holds plain entries or changes. The first record settles it, and check_kind
// then requires the same of the others.
enum FileKind { kUnknownKind, kContentKind, kChangeKind };

// Where each part of a record's block lies (offsets from its start), and how
// many of each part it holds.
struct RecordLayout {
    size_t n_mods = 0, n_values = 0, n_controls = 0;
    size_t off_mods = 0, off_modstructs = 0, off_valarrays = 0, off_bervals = 0;
    size_t off_ctrlv = 0, off_ctrls = 0, off_text = 0, total = 0;
};

// Where a value goes: bytes in the store.
struct Piece {
    // The zeros make a field that did not occur an empty piece, which finish can size like the
    // others.
    size_t off = 0, len = 0;
};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

bool holds_nul(const char *p, size_t n) { return n != 0 && std::memchr(p, '\0', n) != nullptr; }

// Next multiple of 8, for aligning the parts of a record block: 13 gives 16, and 16 stays 16.
size_t round_up(size_t n) { return (n + 7) & ~size_t{7}; }

bool add_size(size_t *total, size_t n) {
    // The test comes before the addition, so on overflow the total keeps its old value.
    if (n > SIZE_MAX - *total) return false;
    *total += n;
    return true;
}

// A copy of up to 40 bytes of s for an error text, other bytes than
// printable ASCII shown as '?'.
void quote(const char *s, size_t n, char *out, size_t room) {
    size_t k = n < 40 ? n : 40;
    // Leaves a place for the NUL, so room must be at least 1.
    if (k > room - 1) k = room - 1;
    for (size_t i = 0; i < k; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    out[k] = '\0';
}

// Drops the spaces that may follow the ':' of a line.
void skip_spaces(const char **spec, size_t *sn) {
    while (*sn != 0 && (*spec)[0] == ' ') {
        (*spec)++;
        (*sn)--;
    }
}

}  // namespace

struct ldap_ldif_reader {
    // The input: a FILE read in blocks, or the caller's bytes.
    FILE *fp = nullptr;
    const unsigned char *data = nullptr;
    // The unread bytes are base()[pos] up to end. For memory input this window is the whole input;
    // for a FILE it is the unread part of chunk.
    size_t pos = 0, end = 0;
    unsigned char *chunk = nullptr;
    // Set at the end of the file or on a read error, so that fread is not called again after
    // either.
    bool input_done = false;
    bool read_failed = false;

    unsigned flags = 0;
    LDAPLDIFLimits limits{kDefaultLineBytes, kDefaultRecordBytes, kDefaultFileBytes};
    unsigned long line_no = 0;       // physical lines consumed
    unsigned long logical_line = 0;  // first line of the current logical line
    bool in_record = false;          // lines of a record consumed, its end not yet
    bool partial_line = false;       // a line was left unread past a bound
    bool skip = false;               // the next call first skips the rest of a record
    bool started = false;            // a line other than a comment was seen
    FileKind kind = kUnknownKind;
    int sticky = LDAP_SUCCESS;       // answered by every later call

    Buffer line;   // the current logical line
    Buffer store;  // types and values of the record
    Buffer path;   // the path of a URL
    Item *items = nullptr;
    size_t n_items = 0, cap_items = 0;
    // Bytes charged against limits.record_bytes: the unfolded lines and the contents of URL files.
    // Comment lines are not charged.
    size_t record_used = 0;

    char error[200] = "";
    unsigned long error_line = 0;

    ~ldap_ldif_reader() {
        // Only the two raw blocks are freed here; the Bytes members release their own.
        std::free(chunk);
        std::free(items);
    }

    // ---- Input -------------------------------------------------------------------

    const unsigned char *base() const { return fp != nullptr ? chunk : data; }

    // True when at least one unread byte is there. A new block overwrites chunk from its start, so
    // pointers into the old one are void afterwards.
    bool fill() {
        if (pos < end) return true;
        if (fp == nullptr || input_done) return false;
        size_t n = std::fread(chunk, 1, kLdifChunk, fp);
        if (n == 0) {
            input_done = true;
            // fread returns 0 in both cases; ferror tells a failed read from the plain end.
            read_failed = std::ferror(fp) != 0;
            return false;
        }
        pos = 0;
        end = n;
        return true;
    }

    // Bytes come as 0 to 255, so -1 can stand for the end without being mistaken for one.
    int peek() { return fill() ? base()[pos] : -1; }

    // Appends the next physical line, without its LF, to out, at most room
    // bytes of it: past that, *over is set and the rest stays unread. False
    // at the end of the input (nothing read) or when memory runs out (*nomem).
    bool next_physical(Buffer *out, size_t room, bool *over, bool *nomem) {
        *over = *nomem = false;
        if (!fill()) return false;
        for (;;) {
            const unsigned char *b = base() + pos;
            size_t avail = end - pos;
            const void *lf = std::memchr(b, '\n', avail);
            size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - b) : avail;
            if (take > room) {
                *over = true;
                partial_line = true;
                return out->add(b, room) || !(*nomem = true);
            }
            if (!out->add(b, take)) return !(*nomem = true);
            room -= take;
            pos += take;
            if (lf != nullptr) {
                pos++;
                line_no++;
                return true;
            }
            if (!fill()) {
                line_no++;
                return true;
            }
        }
    }

    // Consumes the rest of the physical line; true when it held nothing (but a CR).
    bool discard_physical() {
        size_t n = 0;
        bool cr_only = true;
        while (fill()) {
            const unsigned char *b = base() + pos;
            size_t avail = end - pos;
            const void *lf = std::memchr(b, '\n', avail);
            size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - b) : avail;
            // Stays true only for a CR that is the first byte of the line. n counts the bytes of
            // earlier blocks, so a line split between two blocks is judged alike.
            for (size_t i = 0; i < take && cr_only; i++) cr_only = b[i] == '\r' && n + i == 0;
            n += take;
            pos += take;
            if (lf != nullptr) {
                pos++;
                break;
            }
        }
        line_no++;
        return n == 0 || (n == 1 && cr_only);
    }

    // ---- Failures -------------------------------------------------------------------

    int fail(int code, unsigned long at, const char *fmt, ...) __attribute__((format(printf, 4, 5))) {
        int n = std::snprintf(error, sizeof error, "line %lu: ", at);
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(error + n, sizeof error - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
        error_line = at;
        // After a failure inside a record its remaining lines must be skipped. If the closing
        // empty line has already been read, in_record is false and nothing is skipped; otherwise
        // the following record would be lost.
        skip = in_record || partial_line;
        return code;
    }

    int fail_read() {
        // A broken input cannot be resumed, so later calls repeat this code. The line reported is
        // the one after the last line fully read.
        sticky = LDAP_LOCAL_ERROR;
        return fail(LDAP_LOCAL_ERROR, line_no + 1, "the input cannot be read");
    }

    // Skips what is left of the failed record: up to and with its next
    // empty line, or to the end of the input.
    int skip_record() {
        skip = false;
        if (partial_line) {
            partial_line = false;
            // The result is ignored on purpose: a remainder of just a CR looks like an empty line
            // but does not end the record.
            discard_physical();
        }
        while (fill()) {
            if (discard_physical()) break;
        }
        in_record = false;
        // The loop also stops when fread fails, which must not pass for the end of the input.
        return read_failed ? fail_read() : LDAP_SUCCESS;
    }

    // ---- Lines -----------------------------------------------------------------------

    void strip_cr() {
        // Accepts CRLF line ends by dropping one CR. A CR that remains in a line of a record is
        // refused when that line is parsed.
        if (line.size() != 0 && line.data()[line.size() - 1] == '\r') line.truncate(line.size() - 1);
    }

    // Reads the next logical line into line (continuation lines joined);
    // *eof at the end of the input. An empty line ends a record.
    int next_logical(bool *eof) {
        line.reset();
        *eof = false;
        logical_line = line_no + 1;
        bool over = false, nomem = false;
        if (!next_physical(&line, limits.line_bytes, &over, &nomem)) {
            if (nomem) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
            if (read_failed) return fail_read();
            in_record = false;
            *eof = true;
            return LDAP_SUCCESS;
        }
        if (over) {
            in_record = true;
            return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "line longer than %zu bytes", limits.line_bytes);
        }
        if (nomem) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        strip_cr();
        if (line.size() == 0) {
            in_record = false;
            return LDAP_SUCCESS;
        }
        in_record = true;
        while (peek() == ' ') {
            pos++;
            size_t before = line.size();
            if (!next_physical(&line, limits.line_bytes - line.size(), &over, &nomem)) {
                if (nomem) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
                line_no++;  // a last line of one space
                break;
            }
            if (over)
                return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "line longer than %zu bytes", limits.line_bytes);
            if (nomem) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
            if (line.size() > before) strip_cr();
        }
        if (read_failed) return fail_read();
        return LDAP_SUCCESS;
    }

    // ---- Values --------------------------------------------------------------------------

    // Reads the file that the URL (n bytes at u) names into the store.
    int read_url(const char *u, size_t n, Piece *out) {
        if ((flags & LDAP_LDIF_READ_URLS) == 0)
            return fail(LDAP_NOT_SUPPORTED, logical_line, "URL values are not read (LDAP_LDIF_READ_URLS)");
        if (n < 8 || !is_keyword(u, 7, "file://") || u[7] != '/')
            return fail(LDAP_NOT_SUPPORTED, logical_line, "only file:/// URLs of absolute paths are read");
        path.reset();
        for (size_t i = 7; i < n; i++) {
            char c = u[i];
            if (c == '%') {
                int hi = i + 2 < n ? qorldap::hex_digit(u[i + 1]) : -1;
                int lo = i + 2 < n ? qorldap::hex_digit(u[i + 2]) : -1;
                if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                    return fail(LDAP_DECODING_ERROR, logical_line, "bad escape in the URL");
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
            if (!path.add(&c, 1)) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        }
        if (!path.add("", 1)) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        Descriptor file{open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
        if (file.fd < 0)
            return fail(LDAP_LOCAL_ERROR, logical_line, "the file of the URL cannot be opened: %s",
                        std::strerror(errno));
        struct stat st;
        if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(LDAP_LOCAL_ERROR, logical_line, "the URL names no regular file");
        size_t left = limits.record_bytes - record_used;
        size_t bound = limits.file_bytes < left ? limits.file_bytes : left;
        if (static_cast<unsigned long long>(st.st_size) > bound)
            return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "the file of the URL is larger than %zu bytes", bound);
        out->off = store.size();
        size_t got = 0;
        for (;;) {
            size_t room = bound - got;
            size_t want = room < 65535 ? room + 1 : 65536;  // one byte more shows a file past the bound
            if (!store.reserve(want)) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
            ssize_t r = ::read(file.fd, store.tail(), want);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(LDAP_LOCAL_ERROR, logical_line, "the file of the URL cannot be read");
            if (r == 0) break;
            store.grow_by(static_cast<size_t>(r));
            got += static_cast<size_t>(r);
            if (got > bound)
                return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "the file of the URL is larger than %zu bytes",
                            bound);
        }
        record_used += got;
        out->len = got;
        return LDAP_SUCCESS;
    }

    // Stores the value spec at s (n bytes, after the type's ':'): ": text",
    // ":: base64" or ":< URL" (urls false: refused).
    int take_value(const char *s, size_t n, bool urls, Piece *out) {
        char form = n != 0 && (s[0] == ':' || s[0] == '<') ? s[0] : ' ';
        if (form != ' ') {
            s++;
            n--;
        }
        while (n != 0 && s[0] == ' ') {
            s++;
            n--;
        }
        if (form == '<') {
            if (!urls) return fail(LDAP_DECODING_ERROR, logical_line, "no URL may stand here");
            return read_url(s, n, out);
        }
        out->off = store.size();
        if (form == ' ') {
            if (!store.add(s, n)) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
            out->len = n;
            return LDAP_SUCCESS;
        }
        if (!store.reserve(n / 4 * 3 + 1)) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        size_t got = qorldap_base64_decode(s, n, reinterpret_cast<unsigned char *>(store.tail()));
        if (got == static_cast<size_t>(-1)) return fail(LDAP_DECODING_ERROR, logical_line, "base64 value does not decode");
        store.grow_by(got);
        out->len = got;
        return LDAP_SUCCESS;
    }

    // Returns a zeroed item at the end of items, which doubles from 32. Growth can move the array,
    // so other code refers to items by index, and the pointer lasts only until the next call. NULL
    // means no memory; the existing items are kept.
    Item *new_item(ItemKind item_kind) {
        if (n_items == cap_items) {
            size_t want = cap_items == 0 ? 32 : cap_items * 2;
            void *p = want > SIZE_MAX / sizeof(Item) ? nullptr : std::realloc(items, want * sizeof(Item));
            if (p == nullptr) return nullptr;
            items = static_cast<Item *>(p);
            cap_items = want;
        }
        Item *it = &items[n_items++];
        std::memset(it, 0, sizeof *it);
        it->kind = item_kind;
        return it;
    }

    int store_type(const char *t, size_t n, Item *it) {
        it->type_off = store.size();
        it->type_len = n;
        return store.add(t, n) ? LDAP_SUCCESS : fail(LDAP_NO_MEMORY, logical_line, "out of memory");
    }

    // The pointer is good until store grows. Empty pieces add nothing, so the store may have no
    // block yet, and the empty string then takes its place.
    const char *at(size_t off) const { return store.data() != nullptr ? store.data() + off : ""; }

    // "control: oid[ true|false][value spec]"
    int take_control(const char *s, size_t n) {
        while (n != 0 && s[0] == ' ') {
            s++;
            n--;
        }
        size_t k = 0;
        while (k < n && (is_digit(static_cast<unsigned char>(s[k])) || s[k] == '.')) k++;
        if (!qorldap_is_numeric_oid(s, k)) return fail(LDAP_DECODING_ERROR, logical_line, "bad control OID");
        Item *it = new_item(kControl);
        if (it == nullptr) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        int rc = store_type(s, k, it);
        if (rc != LDAP_SUCCESS) return rc;
        s += k;
        n -= k;
        size_t spaces = 0;
        while (spaces < n && s[spaces] == ' ') spaces++;
        if (spaces != 0 && n - spaces >= 4 && is_keyword(s + spaces, 4, "true")) {
            it->op = 1;
            s += spaces + 4;
            n -= spaces + 4;
        } else if (spaces != 0 && n - spaces >= 5 && is_keyword(s + spaces, 5, "false")) {
            s += spaces + 5;
            n -= spaces + 5;
        }
        while (n != 0 && s[0] == ' ') {
            s++;
            n--;
        }
        if (n == 0) return LDAP_SUCCESS;
        if (s[0] != ':') return fail(LDAP_DECODING_ERROR, logical_line, "bad control line");
        Piece v;
        rc = take_value(s + 1, n - 1, true, &v);
        if (rc != LDAP_SUCCESS) return rc;
        it = &items[n_items - 1];
        it->has_value = true;
        it->value_off = v.off;
        it->value_len = v.len;
        return LDAP_SUCCESS;
    }

    int take_attribute_value(const char *type, size_t tn, const char *spec, size_t sn, size_t leader) {
        Item *it = new_item(kValue);
        if (it == nullptr) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
        // For a modify this is the final leader. Entries and adds pass 0, which group_values
        // replaces.
        it->leader = leader;
        int rc = store_type(type, tn, it);
        if (rc != LDAP_SUCCESS) return rc;
        Piece v;
        rc = take_value(spec, sn, true, &v);
        if (rc != LDAP_SUCCESS) return rc;
        it = &items[n_items - 1];
        it->value_off = v.off;
        it->value_len = v.len;
        return LDAP_SUCCESS;
    }

    // ---- Records --------------------------------------------------------------------------

    int check_kind(FileKind k, unsigned long at_line) {
        // A reader limited to content stops at the first control or changetype line, before the
        // record's other lines are parsed.
        if (k == kChangeKind && (flags & LDAP_LDIF_READ_CONTENT_ONLY) != 0)
            return fail(LDAP_DECODING_ERROR, at_line, "change records are not read here");
        // Mixing the two kinds in one input is refused. The line is a parameter because a record
        // of a lone dn line is known to be content only at its end.
        if (kind != kUnknownKind && kind != k)
            return fail(LDAP_DECODING_ERROR, at_line,
                        k == kChangeKind ? "a change record among content records"
                                         : "a content record among change records");
        kind = k;
        return LDAP_SUCCESS;
    }

    unsigned long first_line_ = 0;  // the logical line that opened the record being read

    int read_next(LDAPLDIFRecord **out);
    int read_first_line(bool *eof);
    int take_dn_line(Piece *fields);
    int check_record_end(State state, size_t mod_leader);
    int parse_line(State *state, Piece *fields, size_t *mod_leader);
    int parse_change_head(State *state, const char *s, size_t tn, const char *spec, size_t sn, bool separator,
                          bool *taken);
    int parse_modification_start(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                 bool separator, size_t *mod_leader);
    int parse_modification_value(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                 bool separator, const char *shown, size_t mod_leader);
    int parse_rename_line(State *state, const char *s, size_t tn, const char *spec, size_t sn, bool separator,
                          Piece *fields);
    bool measure(const Piece *fields, bool with_mods, RecordLayout *layout);
    int finish(State state, const Piece *fields, unsigned long first_line, LDAPLDIFRecord **out);
    int group_values();
};

namespace {

// The fields of a record kept as pieces of the store.
enum Field { kDn, kNewRdn, kNewSuperior, kDeleteOldRdn, kFieldCount };

// Sets the state that follows the changetype line; "modrdn" and "moddn" mean the same. Another
// word leaves *state alone and gives -1.
int change_type(const char *s, size_t n, State *state) {
    if (is_keyword(s, n, "add")) *state = kAdd;
    else if (is_keyword(s, n, "delete")) *state = kDelete;
    else if (is_keyword(s, n, "modify")) *state = kModBetween;
    else if (is_keyword(s, n, "modrdn") || is_keyword(s, n, "moddn")) *state = kRenameNewRdn;
    else return -1;
    return 0;
}

// The index of the name is the operation, so "replace" gives 2. The -1 also lets parse_line tell a
// new modification from a value line.
int mod_op(const char *s, size_t n) {
    for (int op = 0; op < 4; op++) {
        if (is_keyword(s, n, kModOpNames[op])) return op;
    }
    return -1;
}

}  // namespace

// The lines after the dn line that make a change record (control and
// changetype lines), or the first line of a content record, which settles
// the kind of the file. *taken when the line was one of the former.
int ldap_ldif_reader::parse_change_head(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                        bool separator, bool *taken) {
    *taken = false;
    if (!separator && is_keyword(s, tn, "control")) {
        *taken = true;
        int rc = check_kind(kChangeKind, logical_line);
        if (rc != LDAP_SUCCESS) return rc;
        *state = kControls;
        return take_control(spec, sn);
    }
    if (!separator && is_keyword(s, tn, "changetype")) {
        *taken = true;
        int rc = check_kind(kChangeKind, logical_line);
        if (rc != LDAP_SUCCESS) return rc;
        skip_spaces(&spec, &sn);
        if (change_type(spec, sn, state) != 0) {
            char shown[48];
            quote(spec, sn, shown, sizeof shown);
            return fail(LDAP_DECODING_ERROR, logical_line, "unknown change type \"%s\"", shown);
        }
        return LDAP_SUCCESS;
    }
    if (*state == kControls)
        return fail(LDAP_DECODING_ERROR, logical_line, "changetype line expected after the controls");
    if (separator) return fail(LDAP_DECODING_ERROR, logical_line, "unexpected \"-\"");
    int rc = check_kind(kContentKind, logical_line);
    if (rc != LDAP_SUCCESS) return rc;
    *state = kContent;
    return LDAP_SUCCESS;
}

// "add: type" (or delete, replace, increment) opening a modification.
int ldap_ldif_reader::parse_modification_start(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                               bool separator, size_t *mod_leader) {
    int op = separator ? -1 : mod_op(s, tn);
    if (op < 0) return fail(LDAP_DECODING_ERROR, logical_line, "add:, delete:, replace: or increment: expected");
    skip_spaces(&spec, &sn);
    char shown[48];
    quote(spec, sn, shown, sizeof shown);
    if (!is_attribute_description(spec, sn))
        return fail(LDAP_DECODING_ERROR, logical_line, "bad attribute description \"%s\"", shown);
    Item *it = new_item(kModOp);
    if (it == nullptr) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
    it->op = op;
    *mod_leader = n_items - 1;
    *state = kModIn;
    return store_type(spec, sn, it);
}

// A value of the modification at mod_leader, or the "-" that ends it.
int ldap_ldif_reader::parse_modification_value(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                               bool separator, const char *shown, size_t mod_leader) {
    if (separator) {
        *state = kModBetween;
        return LDAP_SUCCESS;
    }
    QORLDAP_ASSERT(mod_leader < n_items && items[mod_leader].kind == kModOp);
    const Item &mod = items[mod_leader];
    if (!equal_ignoring_case(s, tn, at(mod.type_off), mod.type_len)) {
        if (mod_op(s, tn) >= 0)
            return fail(LDAP_DECODING_ERROR, logical_line, "\"-\" missing before this modification");
        char wanted[48];
        quote(at(mod.type_off), mod.type_len, wanted, sizeof wanted);
        return fail(LDAP_DECODING_ERROR, logical_line, "a value of \"%s\" in the modification of \"%s\"", shown,
                    wanted);
    }
    return take_attribute_value(s, tn, spec, sn, mod_leader);
}

// newrdn, deleteoldrdn and newsuperior, in that order.
int ldap_ldif_reader::parse_rename_line(State *state, const char *s, size_t tn, const char *spec, size_t sn,
                                        bool separator, Piece *fields) {
    static const char *const kKeys[] = {"newrdn", "deleteoldrdn", "newsuperior"};
    int step = *state - kRenameNewRdn;
    QORLDAP_ASSERT(step >= 0 && step <= 2);
    if (separator || !is_keyword(s, tn, kKeys[step]))
        return fail(LDAP_DECODING_ERROR, logical_line,
                    step == 2 ? "nothing but newsuperior may follow deleteoldrdn" : "%s line expected", kKeys[step]);
    Field field = step == 0 ? kNewRdn : step == 1 ? kDeleteOldRdn : kNewSuperior;
    int rc = take_value(spec, sn, false, &fields[field]);
    if (rc != LDAP_SUCCESS) return rc;
    if (field == kDeleteOldRdn) {
        const Piece &p = fields[field];
        if (p.len != 1 || (at(p.off)[0] != '0' && at(p.off)[0] != '1'))
            return fail(LDAP_DECODING_ERROR, logical_line, "deleteoldrdn must be 0 or 1");
    } else if (holds_nul(at(fields[field].off), fields[field].len)) {
        return fail(LDAP_DECODING_ERROR, logical_line, "the DN holds a NUL byte");
    }
    *state = static_cast<State>(*state + 1);
    return LDAP_SUCCESS;
}

// Parses the logical line in line as a line of a record in state *state.
int ldap_ldif_reader::parse_line(State *state, Piece *fields, size_t *mod_leader) {
    const char *s = line.data();
    size_t n = line.size();
    if (std::memchr(s, '\0', n) != nullptr) return fail(LDAP_DECODING_ERROR, logical_line, "NUL byte in the line");
    if (std::memchr(s, '\r', n) != nullptr)
        return fail(LDAP_DECODING_ERROR, logical_line, "CR byte inside the line");
    if (s[0] == ' ') return fail(LDAP_DECODING_ERROR, logical_line, "continuation line without a line before it");
    if (n > limits.record_bytes - record_used)
        return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "record longer than %zu bytes", limits.record_bytes);
    record_used += n;
    bool separator = n == 1 && s[0] == '-';
    const char *colon = static_cast<const char *>(std::memchr(s, ':', n));
    if (colon == nullptr && !separator) return fail(LDAP_DECODING_ERROR, logical_line, "no ':' in the line");
    size_t tn = separator ? 0 : static_cast<size_t>(colon - s);
    const char *spec = separator ? s : colon + 1;
    size_t sn = separator ? 0 : n - tn - 1;
    char shown[48];
    quote(s, tn, shown, sizeof shown);

    if (*state == kStart || *state == kControls) {
        bool taken = false;
        int rc = parse_change_head(state, s, tn, spec, sn, separator, &taken);
        if (rc != LDAP_SUCCESS || taken) return rc;
    }
    switch (*state) {
    case kContent:
    case kAdd:
        if (separator) return fail(LDAP_DECODING_ERROR, logical_line, "unexpected \"-\"");
        if (!is_attribute_description(s, tn))
            return fail(LDAP_DECODING_ERROR, logical_line, "bad attribute description \"%s\"", shown);
        return take_attribute_value(s, tn, spec, sn, 0);
    case kDelete:
        return fail(LDAP_DECODING_ERROR, logical_line, "nothing may follow \"changetype: delete\"");
    case kModBetween:
        return parse_modification_start(state, s, tn, spec, sn, separator, mod_leader);
    case kModIn:
        return parse_modification_value(state, s, tn, spec, sn, separator, shown, *mod_leader);
    case kRenameNewRdn:
    case kRenameDelete:
    case kRenameSuperior:
        return parse_rename_line(state, s, tn, spec, sn, separator, fields);
    case kRenameDone:
        return fail(LDAP_DECODING_ERROR, logical_line, "nothing may follow newsuperior");
    default:
        return fail(LDAP_DECODING_ERROR, logical_line, "unexpected line");
    }
}

// Finds the leader of each value of an entry or an add: the first value of
// its type (types compared without regard to case), through a hash table.
int ldap_ldif_reader::group_values() {
    // Grows to a power of two with at least twice as many slots as items, so the mask below works
    // and a free slot is left for a search to end on. 20 items give 64 slots.
    size_t slots = 16;
    while (slots / 2 < n_items) slots *= 2;
    // A zero slot is free; a used one holds an item's index plus 1, so that index 0 can be told
    // from free.
    qorldap::unique_free<size_t> table(static_cast<size_t *>(std::calloc(slots, sizeof(size_t))));
    if (table == nullptr) return fail(LDAP_NO_MEMORY, logical_line, "out of memory");
    for (size_t i = 0; i < n_items; i++) {
        Item &it = items[i];
        if (it.kind != kValue) continue;
        uint64_t h = 1469598103934665603ULL;
        for (size_t k = 0; k < it.type_len; k++) {
            unsigned char c = static_cast<unsigned char>(at(it.type_off)[k]);
            // Types that differ only in case must start at the same slot, so letters are folded
            // before they enter the hash.
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            h = (h ^ c) * 1099511628211ULL;
        }
        // Linear probing: a different type moves the search on, a free slot makes this item a
        // leader, and an equal type names the leader already there. A leader thus stands at or
        // before its values in items, which finish relies on.
        for (size_t s = static_cast<size_t>(h) & (slots - 1);; s = (s + 1) & (slots - 1)) {
            size_t *slot = table.get() + s;
            if (*slot == 0) {
                *slot = i + 1;
                it.leader = i;
                break;
            }
            const Item &other = items[*slot - 1];
            if (equal_ignoring_case(at(it.type_off), it.type_len, at(other.type_off), other.type_len)) {
                it.leader = *slot - 1;
                break;
            }
        }
    }
    return LDAP_SUCCESS;
}

namespace {

// The type of the record that ended in state.
int record_type(State state) {
    switch (state) {
    case kAdd: return LDAP_LDIF_ADD;
    case kDelete: return LDAP_LDIF_DELETE;
    case kModBetween: return LDAP_LDIF_MODIFY;
    case kRenameSuperior:
    case kRenameDone: return LDAP_LDIF_MODDN;
    default: return LDAP_LDIF_CONTENT;
    }
}

}  // namespace

// Counts the modifications, values and controls of the record's items and
// places each part of its block. False when a size does not fit a size_t.
bool ldap_ldif_reader::measure(const Piece *fields, bool with_mods, RecordLayout *l) {
    size_t text = 0;
    bool ok = true;
    for (size_t i = 0; i < n_items; i++) {
        Item &it = items[i];
        if (it.kind == kControl) {
            l->n_controls++;
            ok = ok && add_size(&text, it.type_len + 1) && (!it.has_value || add_size(&text, it.value_len + 1));
        } else if (it.kind == kModOp || (it.kind == kValue && it.leader == i)) {
            it.mod_index = l->n_mods++;
            it.count = it.filled = 0;
            ok = ok && add_size(&text, it.type_len + 1);
        }
        if (it.kind == kValue) {
            l->n_values++;
            items[it.leader].count++;
            ok = ok && add_size(&text, it.value_len + 1);
        }
    }
    for (int f = kDn; f <= kNewSuperior; f++) ok = ok && add_size(&text, fields[f].len + 1);
    size_t ptr = sizeof(void *);
    size_t value_arrays = 0;
    for (size_t i = 0; i < n_items; i++) {
        const Item &it = items[i];
        if ((it.kind == kModOp || (it.kind == kValue && it.leader == i)) && it.count != 0)
            ok = ok && add_size(&value_arrays, (it.count + 1) * ptr);
    }
    l->off_mods = round_up(sizeof(LDAPLDIFRecord));
    size_t off_modv = l->off_mods + (with_mods ? (l->n_mods + 1) * ptr : 0);
    l->off_modstructs = round_up(off_modv);
    l->off_valarrays = l->off_modstructs + l->n_mods * sizeof(LDAPMod);
    l->off_bervals = round_up(l->off_valarrays + value_arrays);
    l->off_ctrlv = round_up(l->off_bervals + l->n_values * sizeof(struct berval));
    l->off_ctrls = round_up(l->off_ctrlv + (l->n_controls != 0 ? (l->n_controls + 1) * ptr : 0));
    l->off_text = l->off_ctrls + l->n_controls * sizeof(LDAPControl);
    l->total = l->off_text;
    return ok && add_size(&l->total, text);
}

// Lays the record out in one block for the caller.
int ldap_ldif_reader::finish(State state, const Piece *fields, unsigned long first_line, LDAPLDIFRecord **out) {
    int type = record_type(state);
    bool with_mods = type == LDAP_LDIF_CONTENT || type == LDAP_LDIF_ADD || type == LDAP_LDIF_MODIFY;
    if (type == LDAP_LDIF_CONTENT || type == LDAP_LDIF_ADD) {
        int rc = group_values();
        if (rc != LDAP_SUCCESS) return rc;
    }
    RecordLayout layout;
    if (!measure(fields, with_mods, &layout)) return fail(LDAP_NO_MEMORY, first_line, "out of memory");
    char *block = static_cast<char *>(std::calloc(1, layout.total));
    if (block == nullptr) return fail(LDAP_NO_MEMORY, first_line, "out of memory");

    char *tp = block + layout.off_text;
    auto copy = [&](size_t off, size_t len) {
        char *s = tp;
        if (len != 0) std::memcpy(tp, at(off), len);
        tp[len] = '\0';
        tp += len + 1;
        return s;
    };
    LDAPLDIFRecord *rec = reinterpret_cast<LDAPLDIFRecord *>(block);
    rec->lr_changetype = type;
    rec->lr_line = first_line;
    rec->lr_dn = copy(fields[kDn].off, fields[kDn].len);
    if (type == LDAP_LDIF_MODDN) {
        rec->lr_newrdn = copy(fields[kNewRdn].off, fields[kNewRdn].len);
        rec->lr_deleteoldrdn = at(fields[kDeleteOldRdn].off)[0] == '1';
        if (state == kRenameDone) rec->lr_newsuperior = copy(fields[kNewSuperior].off, fields[kNewSuperior].len);
    }
    LDAPMod **modv = with_mods ? reinterpret_cast<LDAPMod **>(block + layout.off_mods) : nullptr;
    LDAPMod *mods = reinterpret_cast<LDAPMod *>(block + layout.off_modstructs);
    struct berval **arrays = reinterpret_cast<struct berval **>(block + layout.off_valarrays);
    struct berval *bervals = reinterpret_cast<struct berval *>(block + layout.off_bervals);
    LDAPControl **ctrlv = layout.n_controls != 0 ? reinterpret_cast<LDAPControl **>(block + layout.off_ctrlv) : nullptr;
    LDAPControl *ctrls = reinterpret_cast<LDAPControl *>(block + layout.off_ctrls);
    rec->lr_mods = modv;
    rec->lr_controls = ctrlv;
    size_t c = 0;
    for (size_t i = 0; i < n_items; i++) {
        Item &it = items[i];
        if (it.kind == kControl) {
            LDAPControl *ctl = &ctrls[c];
            ctrlv[c++] = ctl;
            ctl->ldctl_oid = copy(it.type_off, it.type_len);
            ctl->ldctl_iscritical = it.op;
            if (it.has_value) {
                ctl->ldctl_value.bv_len = static_cast<ber_len_t>(it.value_len);
                ctl->ldctl_value.bv_val = copy(it.value_off, it.value_len);
            }
            continue;
        }
        if (it.kind == kModOp || it.leader == i) {
            LDAPMod *m = &mods[it.mod_index];
            modv[it.mod_index] = m;
            m->mod_op = (it.kind == kModOp ? it.op : LDAP_MOD_ADD) | LDAP_MOD_BVALUES;
            m->mod_type = copy(it.type_off, it.type_len);
            if (it.count != 0) {
                m->mod_bvalues = arrays;
                arrays += it.count + 1;
            }
        }
        if (it.kind == kValue) {
            Item &lead = items[it.leader];
            QORLDAP_ASSERT(lead.filled < lead.count);
            struct berval *bv = bervals++;
            bv->bv_len = static_cast<ber_len_t>(it.value_len);
            bv->bv_val = copy(it.value_off, it.value_len);
            mods[lead.mod_index].mod_bvalues[lead.filled++] = bv;
        }
    }
    // The counting pass measured what this one wrote.
    QORLDAP_ASSERT(c == layout.n_controls);
    QORLDAP_ASSERT(bervals == reinterpret_cast<struct berval *>(block + layout.off_bervals) + layout.n_values);
    QORLDAP_ASSERT(tp <= block + layout.total);
    *out = rec;
    return LDAP_SUCCESS;
}

// Reads up to the first line of a record, past comments, empty lines and
// (before the first record) the version line; *eof at the end of the input.
int ldap_ldif_reader::read_first_line(bool *eof) {
    for (;;) {
        int rc = next_logical(eof);
        if (rc != LDAP_SUCCESS || *eof) return rc;
        if (line.size() == 0 || line.data()[0] == '#') continue;
        if (!started && line.size() >= 8 && is_keyword(line.data(), 8, "version:")) {
            started = true;
            const char *v = line.data() + 8;
            size_t vn = line.size() - 8;
            skip_spaces(&v, &vn);
            if (vn == 1 && v[0] == '1') continue;
            char shown[48];
            quote(v, vn, shown, sizeof shown);
            sticky = LDAP_DECODING_ERROR;
            return fail(LDAP_DECODING_ERROR, logical_line, "LDIF version \"%s\" is not read (only 1)", shown);
        }
        started = true;
        return LDAP_SUCCESS;
    }
}

// The dn line that opens the record, in line, into fields[kDn].
int ldap_ldif_reader::take_dn_line(Piece *fields) {
    const char *s = line.data();
    size_t n = line.size();
    if (s[0] == ' ') return fail(LDAP_DECODING_ERROR, logical_line, "continuation line without a line before it");
    if (n < 3 || !is_keyword(s, 3, "dn:")) return fail(LDAP_DECODING_ERROR, logical_line, "dn line expected");
    if (std::memchr(s, '\0', n) != nullptr) return fail(LDAP_DECODING_ERROR, logical_line, "NUL byte in the line");
    if (std::memchr(s, '\r', n) != nullptr) return fail(LDAP_DECODING_ERROR, logical_line, "CR byte inside the line");
    record_used = n;
    if (record_used > limits.record_bytes)
        return fail(LDAP_SIZELIMIT_EXCEEDED, logical_line, "record longer than %zu bytes", limits.record_bytes);
    int rc = take_value(s + 3, n - 3, false, &fields[kDn]);
    if (rc != LDAP_SUCCESS) return rc;
    if (holds_nul(at(fields[kDn].off), fields[kDn].len))
        return fail(LDAP_DECODING_ERROR, logical_line, "the DN holds a NUL byte");
    return LDAP_SUCCESS;
}

// At the end of the record: what must have come for the state it ended in.
int ldap_ldif_reader::check_record_end(State state, size_t mod_leader) {
    const unsigned long last = line_no;
    switch (state) {
    case kStart:
        return check_kind(kContentKind, first_line_);
    case kControls:
        return fail(LDAP_DECODING_ERROR, last, "changetype line expected after the controls");
    case kAdd:
        if (n_items == 0 || items[n_items - 1].kind != kValue)
            return fail(LDAP_DECODING_ERROR, last, "an added entry needs attributes");
        return LDAP_SUCCESS;
    case kModIn: {
        char shown[48];
        const Item &mod = items[mod_leader];
        quote(at(mod.type_off), mod.type_len, shown, sizeof shown);
        return fail(LDAP_DECODING_ERROR, last, "\"-\" missing after the modification of \"%s\"", shown);
    }
    case kRenameNewRdn:
    case kRenameDelete:
        return fail(LDAP_DECODING_ERROR, last,
                    state == kRenameNewRdn ? "newrdn line missing" : "deleteoldrdn line missing");
    default:
        return LDAP_SUCCESS;
    }
}

int ldap_ldif_reader::read_next(LDAPLDIFRecord **out) {
    if (sticky != LDAP_SUCCESS) return sticky;
    error[0] = '\0';
    error_line = 0;
    if (skip) {
        int rc = skip_record();
        if (rc != LDAP_SUCCESS) return rc;
    }
    store.reset();
    n_items = 0;
    record_used = 0;
    partial_line = false;

    bool eof = false;
    int rc = read_first_line(&eof);
    if (rc != LDAP_SUCCESS || eof) return rc;
    first_line_ = logical_line;
    Piece fields[kFieldCount];
    rc = take_dn_line(fields);
    if (rc != LDAP_SUCCESS) return rc;

    State state = kStart;
    size_t mod_leader = 0;
    for (;;) {
        rc = next_logical(&eof);
        if (rc != LDAP_SUCCESS) return rc;
        if (eof || line.size() == 0) break;
        if (line.data()[0] == '#') continue;
        rc = parse_line(&state, fields, &mod_leader);
        if (rc != LDAP_SUCCESS) return rc;
    }
    rc = check_record_end(state, mod_leader);
    if (rc != LDAP_SUCCESS) return rc;
    return finish(state, fields, first_line_, out);
}

namespace {

// fp chooses between the two kinds of input. The bytes at data are not copied, so they must last
// as long as the reader is used.
int new_reader(FILE *fp, const char *data, size_t len, unsigned flags, LDAPLDIFReader **readerp) {
    if (readerp != nullptr) *readerp = nullptr;
    if (readerp == nullptr || (flags & ~(LDAP_LDIF_READ_URLS | LDAP_LDIF_READ_CONTENT_ONLY)) != 0)
        return LDAP_PARAM_ERROR;
    qorldap::unique_free<void> block(std::malloc(sizeof(ldap_ldif_reader)));
    if (block == nullptr) return LDAP_NO_MEMORY;
    ldap_ldif_reader *r = new (block.get()) ldap_ldif_reader;
    block.release();
    r->fp = fp;
    r->flags = flags;
    r->data = reinterpret_cast<const unsigned char *>(data);
    // An empty window makes the first fill read a block from the FILE.
    r->end = fp != nullptr ? 0 : len;
    if (fp != nullptr) {
        r->chunk = static_cast<unsigned char *>(std::malloc(kLdifChunk));
        if (r->chunk == nullptr) {
            ldap_ldif_reader_free(r);
            return LDAP_NO_MEMORY;
        }
    }
    *readerp = r;
    return LDAP_SUCCESS;
}

}  // namespace

extern "C" {

LDAP_API int ldap_ldif_reader_new_file(FILE *fp, unsigned int flags, LDAPLDIFReader **readerp) {
    // Caught here because new_reader would take a NULL fp for memory input.
    if (fp == nullptr) {
        if (readerp != nullptr) *readerp = nullptr;
        return LDAP_PARAM_ERROR;
    }
    return new_reader(fp, nullptr, 0, flags, readerp);
}

LDAP_API int ldap_ldif_reader_new_memory(const char *data, size_t len, unsigned int flags,
                                         LDAPLDIFReader **readerp) {
    // NULL is accepted for an empty input, which then yields no record.
    if (data == nullptr && len != 0) {
        if (readerp != nullptr) *readerp = nullptr;
        return LDAP_PARAM_ERROR;
    }
    return new_reader(nullptr, data, len, flags, readerp);
}

LDAP_API int ldap_ldif_reader_set_limits(LDAPLDIFReader *reader, const LDAPLDIFLimits *limits) {
    if (reader == nullptr || limits == nullptr) return LDAP_PARAM_ERROR;
    // Zero leaves a limit as it is, so a caller can change one alone.
    if (limits->line_bytes != 0) reader->limits.line_bytes = limits->line_bytes;
    if (limits->record_bytes != 0) reader->limits.record_bytes = limits->record_bytes;
    if (limits->file_bytes != 0) reader->limits.file_bytes = limits->file_bytes;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_ldif_read_record(LDAPLDIFReader *reader, LDAPLDIFRecord **recordp) {
    if (recordp != nullptr) *recordp = nullptr;
    if (reader == nullptr || recordp == nullptr) return LDAP_PARAM_ERROR;
    // Success with *recordp NULL means the end of the input. A record handed out belongs to the
    // caller and is independent of the reader.
    return reader->read_next(recordp);
}

LDAP_API const char *ldap_ldif_reader_error(const LDAPLDIFReader *reader, unsigned long *linep) {
    if (reader == nullptr) return nullptr;
    if (linep != nullptr) *linep = reader->error_line;
    // The text lives in the reader: a later read may overwrite it, and freeing the reader ends it.
    return reader->error;
}

LDAP_API void ldap_ldif_reader_free(LDAPLDIFReader *reader) {
    if (reader == nullptr) return;
    // Counterpart of the placement new in new_reader. The FILE or the memory read from is left to
    // the caller.
    reader->~ldap_ldif_reader();
    std::free(reader);
}

// One free is enough, because finish puts the record, its arrays and its text into one block; no
// part of it may be freed alone.
LDAP_API void ldap_ldif_record_free(LDAPLDIFRecord *record) { std::free(record); }

}  // extern "C"
