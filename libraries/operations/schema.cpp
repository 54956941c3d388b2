// schema.cpp: subschema definitions (RFC 4512, 4.1) read and written back.
//
// Every reader runs the same loop over a definition: "(", the OID, then
// fields named by keywords until ")". A table for each kind gives its
// keywords, what value each takes and its place in RFC 4512's order; the
// values are read through a bounded cursor over the text into a Parsed
// record whose owner releases whatever a failure leaves, and only a
// complete definition is moved into the caller's structure. Quoted strings
// are kept as written and checked to be UTF-8. The writers put the fields
// back in RFC 4512's order, in the spacing that OpenLDAP's writers use, so
// that reading what they wrote gives the same structure again.
#include "ldap_schema.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "buffer.h"
#include "memory.h"
#include "utf8.h"

namespace {

using qorldap::equal_ignoring_case;
using qorldap::is_alpha;
using qorldap::is_digit;
using qorldap::is_keychar;

// A span of the definition's text.
struct Span {
    // Points into the caller's string without a NUL at the end, so it is valid only while that
    // string lives; copy_span makes the copy that a structure keeps.
    const char *p = nullptr;
    size_t n = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Since '$' and the quote end a word, "cn$sn" splits without spaces. A '{' does not, so "1.2{64}"
// arrives as one word, which read_noidlen relies on.
bool ends_word(char c) { return is_space(c) || c == '(' || c == ')' || c == '$' || c == '\''; }

// True when the n bytes at p are well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF).
bool is_utf8(const char *p, size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n;) {
        // The bytes that remain are passed along, so a sequence cut off at the end of the span is
        // not read past it. A length of 0 means malformed.
        size_t len = qorldap::utf8_sequence_length(s + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Digits joined by single dots, neither first nor last: a numeric OID.
bool is_numericoid(const char *p, size_t n) {
    if (n == 0 || p[0] == '.' || p[n - 1] == '.') return false;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '.') {
            // Reading p[i + 1] stays inside the span, because the first check ruled out a dot in
            // the last place. "1.3.6" passes, "1..3" fails here.
            if (p[i + 1] == '.') return false;
        } else if (!is_digit(static_cast<unsigned char>(p[i]))) {
            return false;
        }
    }
    return true;
}

// A letter, then letters, digits and hyphens (RFC 4512 descr).
bool is_descr(const char *p, size_t n) {
    if (n == 0 || !is_alpha(static_cast<unsigned char>(p[0]))) return false;
    for (size_t i = 1; i < n; i++) {
        if (!is_keychar(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

// descr, then sep and a numeric OID: an OID macro (sep ':') or a numeric
// OID under a descr prefix (sep '.').
bool is_descr_then_oid(const char *p, size_t n, char sep) {
    const void *at = std::memchr(p, sep, n);
    if (at == nullptr) return false;
    size_t k = static_cast<size_t>(static_cast<const char *>(at) - p);
    // The first sep splits the word: for "macro:1.2", k is 5, leaving the descr "macro" and the 3
    // bytes "1.2". With nothing after sep the length is 0, which is_numericoid refuses.
    return is_descr(p, k) && is_numericoid(p + k + 1, n - k - 1);
}

// Where an OID may stand, and what the options let stand there.
enum class OidPlace { Numeric, Any };

// A numeric OID passes in either place. A plain descr passes where place is Any, and in a Numeric
// place only under an option, the macro option admitting it as well as ALLOW_DESCR. An empty span
// fails each test, so callers need not check for one.
bool oid_acceptable(Span w, OidPlace place, int flags) {
    if (is_numericoid(w.p, w.n)) return true;
    bool descr = is_descr(w.p, w.n);
    if (place == OidPlace::Any && descr) return true;
    if ((flags & (LDAP_SCHEMA_ALLOW_DESCR | LDAP_SCHEMA_ALLOW_OID_MACRO)) != 0 && descr) return true;
    if ((flags & LDAP_SCHEMA_ALLOW_OID_MACRO) != 0 && is_descr_then_oid(w.p, w.n, ':')) return true;
    if (place == OidPlace::Numeric && (flags & LDAP_SCHEMA_ALLOW_DESCR_PREFIX) != 0 &&
        is_descr_then_oid(w.p, w.n, '.')) {
        return true;
    }
    return false;
}

char *copy_span(Span w) {
    // Allocated with malloc because the copy ends up in a public structure whose free function
    // calls std::free on it.
    char *out = static_cast<char *>(std::malloc(w.n + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, w.p, w.n);
    out[w.n] = '\0';
    return out;
}

void free_strings(char **list) {
    if (list == nullptr) return;
    // The walk stops at the NULL entry, so a list must be terminated even when it is released
    // half-built; PointerList keeps that true after each add.
    for (char **p = list; *p != nullptr; p++) std::free(*p);
    std::free(list);
}

void free_extensions(LDAPSchemaExtensionItem **list) {
    if (list == nullptr) return;
    for (LDAPSchemaExtensionItem **p = list; *p != nullptr; p++) {
        // An item may be incomplete here: a NULL name or NULL values is simply passed over.
        std::free((*p)->lsei_name);
        free_strings((*p)->lsei_values);
        std::free(*p);
    }
    std::free(list);
}

// A NULL-terminated array of pointers that grows as items are added; the
// array (never NULL once begun) passes to the caller with take().
template <typename T>
class PointerList {
public:
    PointerList() = default;
    PointerList(const PointerList &) = delete;
    PointerList &operator=(const PointerList &) = delete;
    // Releases the array alone, not the items. A reader that fails with strings in its list must
    // therefore call free_strings(list.take()) first.
    ~PointerList() { std::free(items_); }

    // Makes sure that there is an array, empty if nothing comes.
    bool begin() { return reserve(1); }
    // Adds item, which the list's owner takes over only on success.
    bool add(T *item) {
        // Two more places than the count: one for the item and one for the NULL behind it.
        if (!reserve(count_ + 2)) return false;
        items_[count_++] = item;
        items_[count_] = nullptr;
        return true;
    }
    T **get() const { return items_; }
    // Leaves the list empty and ready for use again. The result is NULL when nothing was ever
    // reserved, which is how a definition without extensions ends up with a NULL extensions field.
    T **take() {
        T **out = items_;
        items_ = nullptr;
        count_ = capacity_ = 0;
        return out;
    }

private:
    bool reserve(size_t need) {
        if (need <= capacity_) return true;
        // Capacity starts at 4 and doubles, so a fifth pointer, counting the terminator, brings it
        // to 8.
        size_t cap = capacity_ == 0 ? 4 : capacity_ * 2;
        while (cap < need) cap *= 2;
        // Checked before the multiplication below, which could otherwise wrap round and allocate
        // too little.
        if (cap > SIZE_MAX / sizeof(T *)) return false;
        auto *grown = static_cast<T **>(std::realloc(items_, cap * sizeof(T *)));
        // A failed realloc leaves the old array in place, and items_ still owns it.
        if (grown == nullptr) return false;
        // The first array is terminated at once, so begin() alone already yields a valid empty
        // list.
        if (items_ == nullptr) grown[0] = nullptr;
        items_ = grown;
        capacity_ = cap;
        return true;
    }

    T **items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// Everything a definition of any kind may hold; what is still here when
// it goes away is released.
struct Parsed {
    char *oid = nullptr;
    char **names = nullptr;
    char *desc = nullptr;
    int obsolete = LDAP_SCHEMA_NO;
    char *sup = nullptr;
    char **sups = nullptr;
    char *equality = nullptr;
    char *ordering = nullptr;
    char *substr = nullptr;
    char *syntax = nullptr;
    // 0 stands for no length given, and the writer then leaves the braces out.
    int syntax_len = 0;
    int single_value = LDAP_SCHEMA_NO;
    int collective = LDAP_SCHEMA_NO;
    int no_user_mod = LDAP_SCHEMA_NO;
    // The values set here for usage and kind are what RFC 4512 assumes when the keyword is absent:
    // userApplications and STRUCTURAL.
    int usage = LDAP_SCHEMA_USER_APPLICATIONS;
    int kind = LDAP_SCHEMA_STRUCTURAL;
    char **must = nullptr;
    char **may = nullptr;
    char **applies = nullptr;
    PointerList<LDAPSchemaExtensionItem> extensions;

    Parsed() = default;
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed() {
        // A field moved to the caller was set to NULL by take(), so after a success this releases
        // just what was not moved, and after a failure whatever had been read.
        for (char *s : {oid, desc, sup, equality, ordering, substr, syntax}) std::free(s);
        for (char **l : {names, sups, must, may, applies}) free_strings(l);
        free_extensions(extensions.take());
    }
};

// What a keyword's value is and where it goes.
enum class Value {
    Names,      // qdescrs
    Desc,       // qdstring
    Obsolete,   // no value: flags
    SingleValue,
    Collective,
    NoUserMod,
    Sup,        // oid
    Sups,       // oids
    Equality,   // oid
    Ordering,
    Substr,
    Syntax,     // noidlen
    MrSyntax,   // numericoid
    Usage,      // a usage keyword
    Abstract,   // no value: the kind
    Structural,
    Auxiliary,
    Must,       // oids
    May,
    Applies,
};

// One row of a kind's table. The reader matches word without regard to case, lets value choose how
// to read on, and uses slot to detect repeated and misplaced fields.
struct Keyword {
    const char *word;
    Value value;
    int slot;  // the field's place in RFC 4512's order; one slot for the kinds
};

// The tables go up to slot 11, so in strict order an extension must follow the fields, and a field
// after an extension is out of order.
constexpr int kExtensionSlot = 15;  // after every field
// The size of the seen array in Reader::read. A slot added to a table must stay below
// kExtensionSlot.
constexpr int kSlots = 16;

constexpr Keyword kSyntaxFields[] = {{"NAME", Value::Names, 0}, {"DESC", Value::Desc, 1}};
constexpr Keyword kMatchingRuleFields[] = {
    {"NAME", Value::Names, 0}, {"DESC", Value::Desc, 1}, {"OBSOLETE", Value::Obsolete, 2},
    {"SYNTAX", Value::MrSyntax, 3}};
constexpr Keyword kMatchingRuleUseFields[] = {
    {"NAME", Value::Names, 0}, {"DESC", Value::Desc, 1}, {"OBSOLETE", Value::Obsolete, 2},
    {"APPLIES", Value::Applies, 3}};
constexpr Keyword kAttributeTypeFields[] = {
    {"NAME", Value::Names, 0},          {"DESC", Value::Desc, 1},
    {"OBSOLETE", Value::Obsolete, 2},   {"SUP", Value::Sup, 3},
    {"EQUALITY", Value::Equality, 4},   {"ORDERING", Value::Ordering, 5},
    {"SUBSTR", Value::Substr, 6},       {"SYNTAX", Value::Syntax, 7},
    {"SINGLE-VALUE", Value::SingleValue, 8}, {"COLLECTIVE", Value::Collective, 9},
    {"NO-USER-MODIFICATION", Value::NoUserMod, 10}, {"USAGE", Value::Usage, 11}};
// The three kinds share slot 4, so "ABSTRACT AUXILIARY" is refused as a duplicate although the two
// words differ.
constexpr Keyword kObjectClassFields[] = {
    {"NAME", Value::Names, 0},           {"DESC", Value::Desc, 1},
    {"OBSOLETE", Value::Obsolete, 2},    {"SUP", Value::Sups, 3},
    {"ABSTRACT", Value::Abstract, 4},    {"STRUCTURAL", Value::Structural, 4},
    {"AUXILIARY", Value::Auxiliary, 4},  {"MUST", Value::Must, 5},
    {"MAY", Value::May, 6}};

struct Kind {
    const Keyword *fields;
    size_t count;
    // Means something only when has_required is true; otherwise it holds the default argument of
    // kind_of.
    Value required;  // a field that must be there
    bool has_required;
};

// Takes the table by reference so that its length is deduced, and adding a row needs no count to
// be changed.
template <size_t N>
constexpr Kind kind_of(const Keyword (&fields)[N], bool has_required = false, Value required = Value::Names) {
    return Kind{fields, N, required, has_required};
}

constexpr Kind kSyntax = kind_of(kSyntaxFields);
// A matching rule without SYNTAX, or a matching rule use without APPLIES, is incomplete in RFC
// 4512; the other three kinds have no field that must be there.
constexpr Kind kMatchingRule = kind_of(kMatchingRuleFields, true, Value::MrSyntax);
constexpr Kind kMatchingRuleUse = kind_of(kMatchingRuleUseFields, true, Value::Applies);
constexpr Kind kAttributeType = kind_of(kAttributeTypeFields);
constexpr Kind kObjectClass = kind_of(kObjectClassFields);

// Reads one definition of a kind from the text [begin, end).
class Reader {
public:
    // The text is not copied, so it must outlive the reader and the where() pointer taken from it.
    Reader(const char *begin, size_t n, int flags) : begin_(begin), cur_(begin), end_(begin + n), flags_(flags) {}

    bool read(const Kind &kind, Parsed *out);

    int code() const { return code_; }
    const char *where() const { return where_; }

private:
    // Records the code and the place, and returns false so that a caller can fail and return in
    // one statement.
    bool fail(int code, const char *at) {
        code_ = code;
        where_ = at;
        return false;
    }
    bool out_of_memory() { return fail(LDAP_SCHERR_OUTOFMEM, cur_); }

    void skip_space() {
        while (cur_ < end_ && is_space(*cur_)) cur_++;
    }
    // The next character after spaces, '\0' at the end of the text.
    char peek() {
        // Skipping moves the cursor for good: afterwards cur_ stands on the character returned.
        // Callers therefore save cur_ after a peek, so that an error points at the token and not
        // at the spaces before it.
        skip_space();
        return cur_ < end_ ? *cur_ : '\0';
    }
    // A bare word at the cursor (possibly empty), which it passes.
    Span word() {
        // The word is empty when the cursor stands on a delimiter, and the cursor then does not
        // move. A loop over words must treat that as an error or it would never end.
        Span w{cur_, 0};
        while (cur_ < end_ && !ends_word(*cur_)) cur_++;
        w.n = static_cast<size_t>(cur_ - w.p);
        return w;
    }
    // The text between quotes at the cursor, which must be on a quote;
    // code when the closing quote is missing or the text is no UTF-8.
    bool quoted(Span *out, int code) {
        const char *open = cur_;
        // The next quote closes the string, whatever precedes it. An escape such as \27 stays as
        // its three characters, which is why the writers can put strings back without escaping
        // them. The count cannot wrap, since the cursor is on a quote before end_.
        const void *close = std::memchr(cur_ + 1, '\'', static_cast<size_t>(end_ - cur_ - 1));
        if (close == nullptr) return fail(code, open);
        out->p = cur_ + 1;
        out->n = static_cast<size_t>(static_cast<const char *>(close) - out->p);
        if (!is_utf8(out->p, out->n)) return fail(code, open);
        cur_ = static_cast<const char *>(close) + 1;
        return true;
    }

    bool read_oid(Span *out, OidPlace place, int code);
    bool read_oid_copy(char **out, OidPlace place, int code);
    bool read_oids(char ***out, int code);
    bool read_qdstrings(char ***out, int code);
    bool read_noidlen(Parsed *out);
    bool read_usage(int *out);
    bool read_value(Value value, Parsed *out);
    bool read_extension(Span name);
    bool starts_field(Span w, const Kind &kind) const;

    const char *begin_;
    const char *cur_;
    const char *end_;
    int flags_;
    // Stays 0 until fail() runs; read_extension uses this to tell running out of memory from a
    // syntax error.
    int code_ = 0;
    const char *where_ = nullptr;
    // The record being filled, set by read(). read_extension needs it because it is not passed
    // one.
    Parsed *parsed_ = nullptr;
};

// Returns the table row for a word, or NULL when the kind has no such field. A word may be a
// keyword in one kind and unknown in another, as SUP is for a matching rule.
const Keyword *find_keyword(const Kind &kind, Span w) {
    for (size_t i = 0; i < kind.count; i++) {
        const Keyword &k = kind.fields[i];
        if (equal_ignoring_case(w.p, w.n, k.word, std::strlen(k.word))) return &k;
    }
    return nullptr;
}

// A bare "X-" has no name after the prefix and is refused. Unlike the keywords, the prefix must be
// in upper case.
bool is_extension_name(Span w) { return w.n > 2 && w.p[0] == 'X' && w.p[1] == '-'; }

bool Reader::starts_field(Span w, const Kind &kind) const {
    return find_keyword(kind, w) != nullptr || is_extension_name(w);
}

// An OID, quoted where the options allow it.
bool Reader::read_oid(Span *out, OidPlace place, int code) {
    char c = peek();
    // Taken after peek() and before the quote, so a refused OID is reported at its first
    // character, quote included.
    const char *at = cur_;
    if (c == '\0') return fail(LDAP_SCHERR_EMPTY, end_);
    if (c == '\'') {
        if ((flags_ & LDAP_SCHEMA_ALLOW_QUOTED) == 0) return fail(code, at);
        if (!quoted(out, code)) return false;
    } else {
        *out = word();
    }
    if (!oid_acceptable(*out, place, flags_)) return fail(code, at);
    return true;
}

bool Reader::read_oid_copy(char **out, OidPlace place, int code) {
    Span w;
    if (!read_oid(&w, place, code)) return false;
    *out = copy_span(w);
    // The || keeps both outcomes in one line: out_of_memory() runs only for a NULL copy and
    // returns false.
    return *out != nullptr || out_of_memory();
}

// oids: an oid, or "(" oid *( "$" oid ) ")".
bool Reader::read_oids(char ***out, int code) {
    PointerList<char> list;
    // Without a parenthesis there is exactly one OID, which still becomes a list, so "SUP top"
    // gives {"top", NULL}.
    if (peek() != '(') {
        char *one = nullptr;
        if (!read_oid_copy(&one, OidPlace::Any, code)) return false;
        // A failed add leaves the string with this function, which must release it.
        if (!list.add(one)) {
            std::free(one);
            return out_of_memory();
        }
        *out = list.take();
        return true;
    }
    cur_++;
    for (;;) {
        char *one = nullptr;
        char c = peek();
        if (c == '\0') {
            free_strings(list.take());
            return fail(LDAP_SCHERR_NORIGHTPAREN, end_);
        }
        // An OID is due at the start and after each '$', so "()" and "( cn $ )" both fail here:
        // word() is empty at the ')' and no option accepts an empty OID.
        if (!read_oid_copy(&one, OidPlace::Any, code)) {
            free_strings(list.take());
            return false;
        }
        if (!list.add(one)) {
            std::free(one);
            free_strings(list.take());
            return out_of_memory();
        }
        // Only ')' or '$' may follow an OID. For "( cn $ sn )" the loop reads cn, steps over the
        // '$', reads sn and stops at the ')', leaving {"cn", "sn", NULL}.
        c = peek();
        if (c == ')') {
            cur_++;
            break;
        }
        if (c == '$') {
            cur_++;
            continue;
        }
        free_strings(list.take());
        return fail(c == '\0' ? LDAP_SCHERR_NORIGHTPAREN : LDAP_SCHERR_UNEXPTOKEN, cur_);
    }
    *out = list.take();
    return true;
}

// qdescrs or qdstrings: a quoted string, or "(" any number of them ")".
bool Reader::read_qdstrings(char ***out, int code) {
    PointerList<char> list;
    // Creates the array up front, so that "()" gives an empty list and not NULL. The writers keep
    // the two apart: an empty names list is written as "NAME () ", a NULL one not at all.
    if (!list.begin()) return out_of_memory();
    bool in_list = peek() == '(';
    if (in_list) cur_++;
    for (;;) {
        char c = peek();
        // Tested before a string is asked for, so the list may be empty, unlike one of OIDs. No
        // separator stands between the strings.
        if (in_list && c == ')') {
            cur_++;
            break;
        }
        if (c == '\0') {
            free_strings(list.take());
            return fail(in_list ? LDAP_SCHERR_NORIGHTPAREN : LDAP_SCHERR_EMPTY, end_);
        }
        Span s;
        if (c != '\'' || !quoted(&s, code)) {
            free_strings(list.take());
            // When quoted() failed it already recorded its code and place, so only a missing
            // opening quote is recorded here.
            return c != '\'' ? fail(code, cur_) : false;
        }
        char *one = copy_span(s);
        if (one == nullptr || !list.add(one)) {
            // Covers both failures: one is NULL when the copy failed, and still owned here when
            // the add did.
            std::free(one);
            free_strings(list.take());
            return out_of_memory();
        }
        if (!in_list) break;
    }
    *out = list.take();
    return true;
}

// noidlen: numericoid, then "{" digits "}" without spaces.
bool Reader::read_noidlen(Parsed *out) {
    char c = peek();
    const char *at = cur_;
    if (c == '\0') return fail(LDAP_SCHERR_EMPTY, end_);
    Span whole;
    if (c == '\'') {
        if ((flags_ & LDAP_SCHEMA_ALLOW_QUOTED) == 0) return fail(LDAP_SCHERR_NODIGIT, at);
        if (!quoted(&whole, LDAP_SCHERR_NODIGIT)) return false;
    } else {
        whole = word();
    }
    const void *brace = std::memchr(whole.p, '{', whole.n);
    Span oid = whole;
    if (brace != nullptr) oid.n = static_cast<size_t>(static_cast<const char *>(brace) - whole.p);
    if (!oid_acceptable(oid, OidPlace::Numeric, flags_)) return fail(LDAP_SCHERR_NODIGIT, at);
    if (brace != nullptr) {
        const char *p = static_cast<const char *>(brace) + 1;
        const char *stop = whole.p + whole.n;
        const char *digits = p;
        // Wider than int, and checked after each digit, so the value passes INT_MAX by one digit
        // at most before it is refused and the multiplication cannot overflow.
        long long len = 0;
        while (p < stop && is_digit(static_cast<unsigned char>(*p))) {
            len = len * 10 + (*p - '0');
            if (len > INT_MAX) return fail(LDAP_SCHERR_UNEXPTOKEN, at);
            p++;
        }
        // At least one digit, then '}' as the last character: "{}", "{64" and "{64}x" all fail.
        // The test of p + 1 comes before *p is read, so nothing beyond the word is touched.
        if (p == digits || p + 1 != stop || *p != '}') return fail(LDAP_SCHERR_UNEXPTOKEN, at);
        out->syntax_len = static_cast<int>(len);
    }
    // Copies the part before the brace only; the length travels separately in syntax_len.
    out->syntax = copy_span(oid);
    return out->syntax != nullptr || out_of_memory();
}

bool Reader::read_usage(int *out) {
    static constexpr struct {
        const char *word;
        int usage;
    } kUsages[] = {{"userApplications", LDAP_SCHEMA_USER_APPLICATIONS},
                   {"directoryOperation", LDAP_SCHEMA_DIRECTORY_OPERATION},
                   {"distributedOperation", LDAP_SCHEMA_DISTRIBUTED_OPERATION},
                   {"dSAOperation", LDAP_SCHEMA_DSA_OPERATION}};
    // Separates a definition that ends after USAGE from one with an unknown word, which is
    // reported at that word.
    if (peek() == '\0') return fail(LDAP_SCHERR_EMPTY, end_);
    const char *at = cur_;
    Span w = word();
    for (const auto &u : kUsages) {
        if (equal_ignoring_case(w.p, w.n, u.word, std::strlen(u.word))) {
            *out = u.usage;
            return true;
        }
    }
    return fail(LDAP_SCHERR_UNEXPTOKEN, at);
}

// Stores the value of one keyword in the record. The pointer fields are assigned without releasing
// what they held, which relies on read() refusing a second keyword for the same slot.
bool Reader::read_value(Value value, Parsed *out) {
    switch (value) {
    case Value::Names:
        return read_qdstrings(&out->names, LDAP_SCHERR_BADNAME);
    case Value::Desc: {
        char c = peek();
        if (c == '\0') return fail(LDAP_SCHERR_EMPTY, end_);
        Span s;
        if (c != '\'') return fail(LDAP_SCHERR_BADDESC, cur_);
        if (!quoted(&s, LDAP_SCHERR_BADDESC)) return false;
        out->desc = copy_span(s);
        return out->desc != nullptr || out_of_memory();
    }
    case Value::Obsolete:
        out->obsolete = LDAP_SCHEMA_YES;
        return true;
    case Value::SingleValue:
        out->single_value = LDAP_SCHEMA_YES;
        return true;
    case Value::Collective:
        out->collective = LDAP_SCHEMA_YES;
        return true;
    case Value::NoUserMod:
        out->no_user_mod = LDAP_SCHEMA_YES;
        return true;
    // The kinds take no value; each just replaces the STRUCTURAL default.
    case Value::Abstract:
        out->kind = LDAP_SCHEMA_ABSTRACT;
        return true;
    case Value::Structural:
        out->kind = LDAP_SCHEMA_STRUCTURAL;
        return true;
    case Value::Auxiliary:
        out->kind = LDAP_SCHEMA_AUXILIARY;
        return true;
    case Value::Sup:
        return read_oid_copy(&out->sup, OidPlace::Any, LDAP_SCHERR_BADSUP);
    case Value::Sups:
        return read_oids(&out->sups, LDAP_SCHERR_BADSUP);
    case Value::Equality:
        return read_oid_copy(&out->equality, OidPlace::Any, LDAP_SCHERR_BADNAME);
    case Value::Ordering:
        return read_oid_copy(&out->ordering, OidPlace::Any, LDAP_SCHERR_BADNAME);
    case Value::Substr:
        return read_oid_copy(&out->substr, OidPlace::Any, LDAP_SCHERR_BADNAME);
    case Value::Syntax:
        // Only an attribute type's SYNTAX may carry a length. The matching rule's goes through
        // read_oid_copy below, where "1.2{64}" is refused because '{' belongs to no form of OID.
        return read_noidlen(out);
    case Value::MrSyntax:
        return read_oid_copy(&out->syntax, OidPlace::Numeric, LDAP_SCHERR_NODIGIT);
    case Value::Usage:
        return read_usage(&out->usage);
    case Value::Must:
        return read_oids(&out->must, LDAP_SCHERR_BADNAME);
    case Value::May:
        return read_oids(&out->may, LDAP_SCHERR_BADNAME);
    case Value::Applies:
        return read_oids(&out->applies, LDAP_SCHERR_BADNAME);
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return fail(LDAP_SCHERR_UNEXPTOKEN, cur_);
}

// An extension: its name was read, its qdstrings follow.
bool Reader::read_extension(Span name) {
    // word() stops only at spaces and delimiters, so the name can hold arbitrary bytes; the quoted
    // values get the same check in quoted().
    if (!is_utf8(name.p, name.n)) return fail(LDAP_SCHERR_UNEXPTOKEN, name.p);
    // Zeroed, so that the members not yet read are NULL when a failure releases them.
    auto *item = static_cast<LDAPSchemaExtensionItem *>(std::calloc(1, sizeof(LDAPSchemaExtensionItem)));
    if (item == nullptr) return out_of_memory();
    // Holds the item itself but not its members, hence the explicit releases in the failure branch
    // below.
    qorldap::unique_free<LDAPSchemaExtensionItem> held(item);
    item->lsei_name = copy_span(name);
    if (item->lsei_name == nullptr) return out_of_memory();
    if (!read_qdstrings(&item->lsei_values, LDAP_SCHERR_BADNAME) || !parsed_->extensions.add(item)) {
        // Two failures meet here. A reader that failed has set code_; a code_ still 0 means that
        // the values were read and the list could not grow.
        bool memory = code_ == 0;
        std::free(item->lsei_name);
        free_strings(item->lsei_values);
        return memory ? out_of_memory() : false;
    }
    // The list owns the item from here on, and the Parsed record releases it if a later field
    // fails.
    held.release();
    return true;
}

// Fills out field by field and stops at the first error, leaving what was read so far for the
// record's destructor. The checks run in text order, except that a missing required field is
// noticed only once the text is complete.
bool Reader::read(const Kind &kind, Parsed *out) {
    parsed_ = out;
    if (peek() == '\0') return fail(LDAP_SCHERR_EMPTY, end_);
    if (*cur_ != '(') return fail(LDAP_SCHERR_NOLEFTPAREN, cur_);
    cur_++;

    // The OID, unless the options let it be left out and a field or the end comes first.
    char c = peek();
    if (c == '\0') return fail(LDAP_SCHERR_NORIGHTPAREN, end_);
    bool has_oid = true;
    if ((flags_ & LDAP_SCHEMA_ALLOW_NO_OID) != 0) {
        const char *save = cur_;
        // A look ahead to tell a field from an OID. The cursor goes back right after it, so the
        // word is read again as whichever it is. A quote or ')' cannot begin a field, hence the
        // empty span.
        Span w = c == '\'' || c == ')' ? Span{} : word();
        cur_ = save;
        // With the option set, "( NAME 'x' )" is read without an OID and out->oid stays NULL. So
        // is the empty definition "()".
        if (c == ')' || starts_field(w, kind)) has_oid = false;
    }
    if (has_oid) {
        // A name in the OID's place that reads as a field would not read back as the OID.
        Span w;
        const char *at = cur_;
        if (!read_oid(&w, OidPlace::Numeric, LDAP_SCHERR_NODIGIT)) return false;
        // This matters when a descr may stand for the OID: in "( DESC 'x' )" the word DESC would
        // otherwise be taken as the OID.
        if (starts_field(w, kind)) return fail(LDAP_SCHERR_NODIGIT, at);
        out->oid = copy_span(w);
        if (out->oid == nullptr) return out_of_memory();
    }

    // seen refuses repeats and later answers whether the required field came; last_slot is the
    // highest slot met so far and serves the order check.
    bool seen[kSlots] = {};
    int last_slot = -1;
    for (;;) {
        c = peek();
        if (c == '\0') return fail(LDAP_SCHERR_NORIGHTPAREN, end_);
        if (c == ')') {
            cur_++;
            break;
        }
        const char *at = cur_;
        Span w = word();
        // The cursor is on a '(', '$' or quote where a field name should start.
        if (w.n == 0) return fail(LDAP_SCHERR_UNEXPTOKEN, at);
        int slot;
        const Keyword *k = nullptr;
        if (is_extension_name(w)) {
            // Extensions share one slot and skip the test for repeats, so any number of them may
            // follow one another.
            slot = kExtensionSlot;
        } else {
            k = find_keyword(kind, w);
            if (k == nullptr) return fail(LDAP_SCHERR_UNEXPTOKEN, at);
            slot = k->slot;
            if (seen[slot]) return fail(LDAP_SCHERR_DUPOPT, at);
        }
        // In "( 1.2 DESC 'a' NAME 'b' )", DESC sets last_slot to 1, and NAME with slot 0 fails
        // here unless the option allows it. Equal slots pass, which lets one extension follow
        // another.
        if (slot < last_slot && (flags_ & LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS) == 0) {
            return fail(LDAP_SCHERR_OUT_OF_ORDER, at);
        }
        seen[slot] = true;
        if (slot > last_slot) last_slot = slot;
        if (k == nullptr ? !read_extension(w) : !read_value(k->value, out)) return false;
    }
    // Spaces may follow the closing parenthesis, but a second definition or other text in the same
    // string is an error.
    if (peek() != '\0') return fail(LDAP_SCHERR_UNEXPTOKEN, cur_);
    if (kind.has_required) {
        bool found = false;
        for (size_t i = 0; i < kind.count; i++) {
            // Looks up the slot of the required value in the kind's own table, then asks whether
            // that slot was filled.
            if (kind.fields[i].value == kind.required) found = seen[kind.fields[i].slot];
        }
        // A field that is absent has no place of its own, so the start of the text is reported.
        if (!found) return fail(LDAP_SCHERR_MISSING, begin_);
    }
    return true;
}

// Runs the reader of a kind over s and reports a failure through code and errp.
bool read_definition(const char *s, int *code, const char **errp, int flags, const Kind &kind, Parsed *out) {
    // There is no text to point into, so the error place is NULL.
    if (s == nullptr) {
        if (code != nullptr) *code = LDAP_SCHERR_EMPTY;
        if (errp != nullptr) *errp = nullptr;
        return false;
    }
    Reader reader(s, std::strlen(s), flags);
    if (reader.read(kind, out)) {
        // On success only the code is written; *errp keeps whatever the caller had in it.
        if (code != nullptr) *code = 0;
        return true;
    }
    if (code != nullptr) *code = reader.code();
    if (errp != nullptr) *errp = reader.where();
    return false;
}

template <typename T>
T *new_record(int *code, const char **errp, const char *s) {
    // Zeroed, so a member that the caller does not set stays NULL or 0.
    auto *out = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (out == nullptr) {
        // read_definition has already stored 0 for success by now, so the code must be replaced.
        // The fields read so far are released by the caller's Parsed record.
        if (code != nullptr) *code = LDAP_SCHERR_OUTOFMEM;
        if (errp != nullptr) *errp = s;
    }
    return out;
}

template <typename T>
T *take(T *&field) {
    // Clearing the field is what moves ownership: the record's destructor then frees NULL instead
    // of memory that the new structure points to.
    T *out = field;
    field = nullptr;
    return out;
}

// The writers' growing text, with a sticky error (its Buffer's): after the
// first failure every call does nothing and finish() returns NULL.
class Text {
public:
    void add(const char *p, size_t n) { buf_.add(p, n); }
    void add(const char *s) {
        // A NULL string, such as a NULL description, adds nothing and is no error.
        if (s != nullptr) buf_.add(s);
    }
    void add_char(char c) { buf_.add(c); }
    void add_number(int v) {
        // Sixteen places are ample for the ten digits of the largest 32-bit int.
        char digits[16];
        size_t n = 0;
        unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
        // Digits come out lowest first: 64 stores '4', then '6', and the loop below adds them in
        // reverse as "64". The do loop makes 0 print as "0".
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (n > 0) add_char(digits[--n]);
    }
    // The text, NUL-terminated, which the caller releases with free.
    char *finish(size_t *len) {
        // Read before take() hands the bytes over.
        size_t size = buf_.size();
        char *out = buf_.take();
        if (out != nullptr && len != nullptr) *len = size;
        return out;
    }

private:
    qorldap::Buffer buf_;
};

// The list must not be NULL; the writers test for that before they come here.
size_t count_of(char *const *list) {
    size_t n = 0;
    while (list[n] != nullptr) n++;
    return n;
}

void write_open(Text &t, const char *oid) {
    t.add("( ", 2);
    // Without an OID the text begins straight with a field, and reading it back needs
    // LDAP_SCHEMA_ALLOW_NO_OID.
    if (oid != nullptr) {
        t.add(oid);
        t.add_char(' ');
    }
}

// Writes the three shapes that read_qdstrings accepts: "() " for none, "'a' " for one and "( 'a'
// 'b' ) " for more. Each ends in a space, as every piece before the closing parenthesis does, so
// the next piece can follow directly.
void write_quoted_list(Text &t, char *const *list) {
    size_t n = count_of(list);
    if (n == 0) {
        t.add("() ", 3);
        return;
    }
    if (n > 1) t.add("( ", 2);
    for (size_t i = 0; i < n; i++) {
        t.add_char('\'');
        t.add(list[i]);
        t.add("' ", 2);
    }
    if (n > 1) t.add(") ", 2);
}

void write_names(Text &t, char *const *names) {
    if (names == nullptr) return;
    t.add("NAME ", 5);
    write_quoted_list(t, names);
}

void write_desc(Text &t, const char *desc) {
    if (desc == nullptr) return;
    t.add("DESC '", 6);
    t.add(desc);
    t.add("' ", 2);
}

void write_flag(Text &t, int value, const char *keyword) {
    // Anything other than LDAP_SCHEMA_NO counts as set, not just LDAP_SCHEMA_YES.
    if (value == LDAP_SCHEMA_NO) return;
    t.add(keyword);
    t.add_char(' ');
}

void write_oid(Text &t, const char *keyword, const char *oid) {
    if (oid == nullptr) return;
    t.add(keyword);
    t.add_char(' ');
    t.add(oid);
    t.add_char(' ');
}

// One OID is written bare, as "MAY cn ", and several as "MAY ( cn $ sn ) ".
void write_oids(Text &t, const char *keyword, char *const *oids) {
    if (oids == nullptr) return;
    size_t n = count_of(oids);
    // An empty list is left out together with its keyword, because read_oids does not accept "()".
    if (n == 0) return;
    t.add(keyword);
    t.add_char(' ');
    if (n == 1) {
        t.add(oids[0]);
        t.add_char(' ');
        return;
    }
    t.add("( ", 2);
    for (size_t i = 0; i < n; i++) {
        if (i > 0) t.add("$ ", 2);
        t.add(oids[i]);
        t.add_char(' ');
    }
    t.add(") ", 2);
}

void write_extensions(Text &t, LDAPSchemaExtensionItem *const *extensions) {
    if (extensions == nullptr) return;
    for (size_t i = 0; extensions[i] != nullptr; i++) {
        const LDAPSchemaExtensionItem *e = extensions[i];
        // An item without a name cannot be written as a field, so it is passed over.
        if (e->lsei_name == nullptr) continue;
        t.add(e->lsei_name);
        t.add_char(' ');
        // read_extension expects a value list after the name, so absent values are written as an
        // empty one. Reading that back gives an empty array where there was NULL.
        if (e->lsei_values == nullptr) {
            t.add("() ", 3);
        } else {
            write_quoted_list(t, e->lsei_values);
        }
    }
}

char *finish(Text &t, size_t *len) {
    // The piece before it ended in a space, so an OID alone becomes "( 1.2 )".
    t.add_char(')');
    return t.finish(len);
}

// The order of the calls here and in the writers below is the slot order of the kind's table. Keep
// both in step, or a strict reader will refuse the text as out of order.
char *write_syntax(const LDAPSyntax *syn, size_t *len) {
    Text t;
    write_open(t, syn->syn_oid);
    write_names(t, syn->syn_names);
    write_desc(t, syn->syn_desc);
    write_extensions(t, syn->syn_extensions);
    return finish(t, len);
}

char *write_matchingrule(const LDAPMatchingRule *mr, size_t *len) {
    Text t;
    write_open(t, mr->mr_oid);
    write_names(t, mr->mr_names);
    write_desc(t, mr->mr_desc);
    write_flag(t, mr->mr_obsolete, "OBSOLETE");
    write_oid(t, "SYNTAX", mr->mr_syntax_oid);
    write_extensions(t, mr->mr_extensions);
    return finish(t, len);
}

char *write_matchingruleuse(const LDAPMatchingRuleUse *mru, size_t *len) {
    Text t;
    write_open(t, mru->mru_oid);
    write_names(t, mru->mru_names);
    write_desc(t, mru->mru_desc);
    write_flag(t, mru->mru_obsolete, "OBSOLETE");
    write_oids(t, "APPLIES", mru->mru_applies_oids);
    write_extensions(t, mru->mru_extensions);
    return finish(t, len);
}

char *write_attributetype(const LDAPAttributeType *at, size_t *len) {
    // Indexed by at_usage. The first entry is never used, because userApplications is the default
    // and is not written.
    static constexpr const char *kUsages[] = {nullptr, "directoryOperation", "distributedOperation", "dSAOperation"};
    Text t;
    write_open(t, at->at_oid);
    write_names(t, at->at_names);
    write_desc(t, at->at_desc);
    write_flag(t, at->at_obsolete, "OBSOLETE");
    write_oid(t, "SUP", at->at_sup_oid);
    write_oid(t, "EQUALITY", at->at_equality_oid);
    write_oid(t, "ORDERING", at->at_ordering_oid);
    write_oid(t, "SUBSTR", at->at_substr_oid);
    // Not left to write_oid, which would put a space between the OID and the brace: the length
    // must follow directly, as in "SYNTAX 1.2{64} ", for read_noidlen to see one word.
    if (at->at_syntax_oid != nullptr) {
        t.add("SYNTAX ", 7);
        t.add(at->at_syntax_oid);
        if (at->at_syntax_len > 0) {
            t.add_char('{');
            t.add_number(at->at_syntax_len);
            t.add_char('}');
        }
        t.add_char(' ');
    }
    write_flag(t, at->at_single_value, "SINGLE-VALUE");
    write_flag(t, at->at_collective, "COLLECTIVE");
    write_flag(t, at->at_no_user_mod, "NO-USER-MODIFICATION");
    // The range test protects the table above: a structure filled in by an application may hold
    // any number, and one out of range is simply not written.
    if (at->at_usage > 0 && at->at_usage <= LDAP_SCHEMA_DSA_OPERATION) write_oid(t, "USAGE", kUsages[at->at_usage]);
    write_extensions(t, at->at_extensions);
    return finish(t, len);
}

char *write_objectclass(const LDAPObjectClass *oc, size_t *len) {
    // Indexed by oc_kind, each word carrying its own trailing space. STRUCTURAL is written
    // although it is the default, so a definition read without a kind gains the word when written
    // back.
    static constexpr const char *kKinds[] = {"ABSTRACT ", "STRUCTURAL ", "AUXILIARY "};
    Text t;
    write_open(t, oc->oc_oid);
    write_names(t, oc->oc_names);
    write_desc(t, oc->oc_desc);
    write_flag(t, oc->oc_obsolete, "OBSOLETE");
    write_oids(t, "SUP", oc->oc_sup_oids);
    if (oc->oc_kind >= LDAP_SCHEMA_ABSTRACT && oc->oc_kind <= LDAP_SCHEMA_AUXILIARY) t.add(kKinds[oc->oc_kind]);
    write_oids(t, "MUST", oc->oc_at_oids_must);
    write_oids(t, "MAY", oc->oc_at_oids_may);
    write_extensions(t, oc->oc_extensions);
    return finish(t, len);
}

// Serves the four bv functions; T follows from the structure and must match the writer passed. bv
// is changed only on success, and the caller then owns bv_val.
template <typename T>
struct berval *to_berval(const T *def, struct berval *bv, char *(*write)(const T *, size_t *)) {
    if (def == nullptr || bv == nullptr) return nullptr;
    size_t len = 0;
    char *text = write(def, &len);
    if (text == nullptr) return nullptr;
    bv->bv_val = text;
    bv->bv_len = len;
    return bv;
}

const char *name_or_oid(char *const *names, const char *oid) {
    // The first name is the preferred one. The result points into the structure, so it must not be
    // freed and ends with it; it is NULL when there is neither name nor OID.
    if (names != nullptr && names[0] != nullptr) return names[0];
    return oid;
}

// The position is the LDAP_SCHERR_ code, so entries must stay in that order. The arrays are
// writable because ldap_scherr2str returns a plain char pointer.
char kSchemaErrors[][32] = {"Success",
                            "Out of memory",
                            "Unexpected token",
                            "Missing opening parenthesis",
                            "Missing closing parenthesis",
                            "Expecting digit",
                            "Expecting a name",
                            "Bad description",
                            "Bad superiors",
                            "Duplicate option",
                            "Unexpected end of data",
                            "Missing required field",
                            "Out of order field"};
char kUnknownSchemaError[] = "Unknown error";

}  // namespace

extern "C" {

// The pattern of the four str2 functions: parse into p, allocate the structure, then move the
// fields across. Nothing can fail once the moving starts, so the caller gets a complete structure
// or NULL, and p releases the rest.
LDAP_API LDAPSyntax *ldap_str2syntax(const char *s, int *code, const char **errp, const int flags) {
    Parsed p;
    if (!read_definition(s, code, errp, flags, kSyntax, &p)) return nullptr;
    auto *syn = new_record<LDAPSyntax>(code, errp, s);
    if (syn == nullptr) return nullptr;
    syn->syn_oid = take(p.oid);
    syn->syn_names = take(p.names);
    syn->syn_desc = take(p.desc);
    syn->syn_extensions = p.extensions.take();
    return syn;
}

// The caller releases the text with free; a NULL structure gives NULL.
LDAP_API char *ldap_syntax2str(const LDAPSyntax *syn) { return syn != nullptr ? write_syntax(syn, nullptr) : nullptr; }

LDAP_API struct berval *ldap_syntax2bv(const LDAPSyntax *syn, struct berval *bv) {
    return to_berval(syn, bv, write_syntax);
}

LDAP_API const char *ldap_syntax2name(const LDAPSyntax *syn) {
    return syn != nullptr ? name_or_oid(syn->syn_names, syn->syn_oid) : nullptr;
}

// Releases the structure together with the strings and lists it owns, so pointers got from
// ldap_syntax2name end here too.
LDAP_API void ldap_syntax_free(LDAPSyntax *syn) {
    if (syn == nullptr) return;
    std::free(syn->syn_oid);
    free_strings(syn->syn_names);
    std::free(syn->syn_desc);
    free_extensions(syn->syn_extensions);
    std::free(syn);
}

LDAP_API LDAPMatchingRule *ldap_str2matchingrule(const char *s, int *code, const char **errp, const int flags) {
    Parsed p;
    if (!read_definition(s, code, errp, flags, kMatchingRule, &p)) return nullptr;
    auto *mr = new_record<LDAPMatchingRule>(code, errp, s);
    if (mr == nullptr) return nullptr;
    mr->mr_oid = take(p.oid);
    mr->mr_names = take(p.names);
    mr->mr_desc = take(p.desc);
    mr->mr_obsolete = p.obsolete;
    // Filled by a SYNTAX that takes no length, so p.syntax_len has nothing to pass on.
    mr->mr_syntax_oid = take(p.syntax);
    mr->mr_extensions = p.extensions.take();
    return mr;
}

LDAP_API char *ldap_matchingrule2str(const LDAPMatchingRule *mr) {
    return mr != nullptr ? write_matchingrule(mr, nullptr) : nullptr;
}

LDAP_API struct berval *ldap_matchingrule2bv(const LDAPMatchingRule *mr, struct berval *bv) {
    return to_berval(mr, bv, write_matchingrule);
}

LDAP_API const char *ldap_matchingrule2name(const LDAPMatchingRule *mr) {
    return mr != nullptr ? name_or_oid(mr->mr_names, mr->mr_oid) : nullptr;
}

LDAP_API void ldap_matchingrule_free(LDAPMatchingRule *mr) {
    if (mr == nullptr) return;
    std::free(mr->mr_oid);
    free_strings(mr->mr_names);
    std::free(mr->mr_desc);
    std::free(mr->mr_syntax_oid);
    free_extensions(mr->mr_extensions);
    std::free(mr);
}

LDAP_API LDAPMatchingRuleUse *ldap_str2matchingruleuse(const char *s, int *code, const char **errp,
                                                       const int flags) {
    Parsed p;
    if (!read_definition(s, code, errp, flags, kMatchingRuleUse, &p)) return nullptr;
    auto *mru = new_record<LDAPMatchingRuleUse>(code, errp, s);
    if (mru == nullptr) return nullptr;
    mru->mru_oid = take(p.oid);
    mru->mru_names = take(p.names);
    mru->mru_desc = take(p.desc);
    mru->mru_obsolete = p.obsolete;
    // Not NULL after a successful read: the kind requires APPLIES, and read_oids accepts no empty
    // list.
    mru->mru_applies_oids = take(p.applies);
    mru->mru_extensions = p.extensions.take();
    return mru;
}

LDAP_API char *ldap_matchingruleuse2str(const LDAPMatchingRuleUse *mru) {
    return mru != nullptr ? write_matchingruleuse(mru, nullptr) : nullptr;
}

LDAP_API struct berval *ldap_matchingruleuse2bv(const LDAPMatchingRuleUse *mru, struct berval *bv) {
    return to_berval(mru, bv, write_matchingruleuse);
}

LDAP_API const char *ldap_matchingruleuse2name(const LDAPMatchingRuleUse *mru) {
    return mru != nullptr ? name_or_oid(mru->mru_names, mru->mru_oid) : nullptr;
}

LDAP_API void ldap_matchingruleuse_free(LDAPMatchingRuleUse *mru) {
    if (mru == nullptr) return;
    std::free(mru->mru_oid);
    free_strings(mru->mru_names);
    std::free(mru->mru_desc);
    free_strings(mru->mru_applies_oids);
    free_extensions(mru->mru_extensions);
    std::free(mru);
}

LDAP_API LDAPAttributeType *ldap_str2attributetype(const char *s, int *code, const char **errp, const int flags) {
    Parsed p;
    if (!read_definition(s, code, errp, flags, kAttributeType, &p)) return nullptr;
    auto *at = new_record<LDAPAttributeType>(code, errp, s);
    if (at == nullptr) return nullptr;
    at->at_oid = take(p.oid);
    at->at_names = take(p.names);
    at->at_desc = take(p.desc);
    at->at_obsolete = p.obsolete;
    // An attribute type has a single superior, held in p.sup; an object class may have several and
    // uses p.sups.
    at->at_sup_oid = take(p.sup);
    at->at_equality_oid = take(p.equality);
    at->at_ordering_oid = take(p.ordering);
    at->at_substr_oid = take(p.substr);
    at->at_syntax_oid = take(p.syntax);
    // The length was split off the syntax OID while reading; the writer joins the two again.
    at->at_syntax_len = p.syntax_len;
    at->at_single_value = p.single_value;
    at->at_collective = p.collective;
    at->at_no_user_mod = p.no_user_mod;
    at->at_usage = p.usage;
    at->at_extensions = p.extensions.take();
    return at;
}

LDAP_API char *ldap_attributetype2str(const LDAPAttributeType *at) {
    return at != nullptr ? write_attributetype(at, nullptr) : nullptr;
}

LDAP_API struct berval *ldap_attributetype2bv(const LDAPAttributeType *at, struct berval *bv) {
    return to_berval(at, bv, write_attributetype);
}

LDAP_API const char *ldap_attributetype2name(const LDAPAttributeType *at) {
    return at != nullptr ? name_or_oid(at->at_names, at->at_oid) : nullptr;
}

LDAP_API void ldap_attributetype_free(LDAPAttributeType *at) {
    if (at == nullptr) return;
    // The list holds copies of the pointers, which is enough since the structure itself goes right
    // after.
    for (char *s : {at->at_oid, at->at_desc, at->at_sup_oid, at->at_equality_oid, at->at_ordering_oid,
                    at->at_substr_oid, at->at_syntax_oid}) {
        std::free(s);
    }
    free_strings(at->at_names);
    free_extensions(at->at_extensions);
    std::free(at);
}

LDAP_API LDAPObjectClass *ldap_str2objectclass(const char *s, int *code, const char **errp, const int flags) {
    Parsed p;
    if (!read_definition(s, code, errp, flags, kObjectClass, &p)) return nullptr;
    auto *oc = new_record<LDAPObjectClass>(code, errp, s);
    if (oc == nullptr) return nullptr;
    oc->oc_oid = take(p.oid);
    oc->oc_names = take(p.names);
    oc->oc_desc = take(p.desc);
    oc->oc_obsolete = p.obsolete;
    oc->oc_sup_oids = take(p.sups);
    // LDAP_SCHEMA_STRUCTURAL when the text named no kind.
    oc->oc_kind = p.kind;
    oc->oc_at_oids_must = take(p.must);
    oc->oc_at_oids_may = take(p.may);
    oc->oc_extensions = p.extensions.take();
    return oc;
}

LDAP_API char *ldap_objectclass2str(const LDAPObjectClass *oc) {
    return oc != nullptr ? write_objectclass(oc, nullptr) : nullptr;
}

LDAP_API struct berval *ldap_objectclass2bv(const LDAPObjectClass *oc, struct berval *bv) {
    return to_berval(oc, bv, write_objectclass);
}

LDAP_API const char *ldap_objectclass2name(const LDAPObjectClass *oc) {
    return oc != nullptr ? name_or_oid(oc->oc_names, oc->oc_oid) : nullptr;
}

LDAP_API void ldap_objectclass_free(LDAPObjectClass *oc) {
    if (oc == nullptr) return;
    std::free(oc->oc_oid);
    free_strings(oc->oc_names);
    std::free(oc->oc_desc);
    free_strings(oc->oc_sup_oids);
    free_strings(oc->oc_at_oids_must);
    free_strings(oc->oc_at_oids_may);
    free_extensions(oc->oc_extensions);
    std::free(oc);
}

LDAP_API char *ldap_scherr2str(int code) {
    // The negative test comes first, since the conversion to size_t would turn -1 into a huge
    // number. The quotient of the sizes is the number of messages.
    if (code < 0 || static_cast<size_t>(code) >= sizeof kSchemaErrors / sizeof kSchemaErrors[0]) {
        return kUnknownSchemaError;
    }
    // Static storage, which the caller must not free.
    return kSchemaErrors[code];
}

}  // extern "C"
