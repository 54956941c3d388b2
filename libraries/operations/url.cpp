// url.cpp: LDAP URLs (RFC 4516) taken apart and written again.
//
// ldap_url_parse reads one URL from left to right: the optional "<...>"
// wrapping and "URL:" prefix, the scheme (ldap, ldaps, ldapi), the host and
// port (or, for ldapi, the socket path), then the DN, attributes, scope,
// filter and extensions that '?' separates. Each part is checked as it is
// read and its percent escapes are decoded into a block of the C allocator
// that goes straight into the description, so that a failure at any point
// releases everything through the description's owner. ldap_url_parse_list
// splits a list of URLs and parses each one into a chain. ldap_url_desc2str
// writes a description back, escaping what the parser would read otherwise,
// so that parsing what it wrote gives the same description again.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "ldap.h"
#include "memory.h"
#include "ascii.h"
#include "buffer.h"

namespace {

using qorldap::CharPtr;

constexpr char kDefaultFilter[] = "(objectClass=*)";

struct Scheme {
    const char *name;
    size_t length;
    int default_port;  // 0: the scheme has no port (ldapi)
};

constexpr Scheme kSchemes[] = {{"ldap", 4, LDAP_PORT}, {"ldaps", 5, 636}, {"ldapi", 5, 0}};

struct ScopeName {
    const char *name;
    int scope;
};

// The names a URL may give a scope, in any case; the first of each scope is
// the one written.
constexpr ScopeName kScopes[] = {{"base", LDAP_SCOPE_BASE},
                                 {"one", LDAP_SCOPE_ONELEVEL},
                                 {"onelevel", LDAP_SCOPE_ONELEVEL},
                                 {"sub", LDAP_SCOPE_SUBTREE},
                                 {"subtree", LDAP_SCOPE_SUBTREE},
                                 {"subordinates", LDAP_SCOPE_CHILDREN},
                                 {"subordinate", LDAP_SCOPE_CHILDREN},
                                 {"children", LDAP_SCOPE_CHILDREN}};

using DescPtr = qorldap::unique_with<LDAPURLDesc, ldap_free_urldesc>;

// ---- Characters --------------------------------------------------------------------

using qorldap::is_alpha;
using qorldap::is_digit;
bool is_unreserved(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using qorldap::to_lower;

using qorldap::Buffer;

int hex_value(unsigned char c) { return qorldap::hex_digit(c); }

// True when the n bytes at s begin with prefix, compared without regard to
// the case of ASCII letters.
bool has_prefix(const char *s, size_t n, const char *prefix) {
    size_t m = std::strlen(prefix);
    if (n < m) return false;
    for (size_t i = 0; i < m; i++) {
        if (to_lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// Skips a "URL:" prefix (any case) at s, of n bytes. Returns the bytes skipped.
size_t skip_url_prefix(const char *s, size_t n) { return has_prefix(s, n, "url:") ? 4 : 0; }

// The scheme whose name and ':' (and, with slashes, "://") begin the n bytes
// at s, or nullptr.
const Scheme *match_scheme(const char *s, size_t n, bool slashes) {
    for (const Scheme &scheme : kSchemes) {
        if (!has_prefix(s, n, scheme.name)) continue;
        const char *rest = s + scheme.length;
        size_t left = n - scheme.length;
        if (slashes ? has_prefix(rest, left, "://") : has_prefix(rest, left, ":")) return &scheme;
    }
    return nullptr;
}

// True when the n bytes at s begin an entry of a list of URLs: a '<', or an
// LDAP scheme and ':' after an optional "URL:".
bool starts_url(const char *s, size_t n) {
    if (n > 0 && *s == '<') return true;
    size_t skipped = skip_url_prefix(s, n);
    return match_scheme(s + skipped, n - skipped, false) != nullptr;
}

// A host name, once decoded, holds unreserved characters and bytes of
// UTF-8 (any byte from 0x80) only.
bool host_name_ok(const char *host) {
    for (const char *p = host; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!is_unreserved(c) && c < 0x80) return false;
    }
    return true;
}

bool ipv6_ok(const char *literal) {
    unsigned char address[16];
    return inet_pton(AF_INET6, literal, address) == 1;
}

// An extension, once decoded: an optional '!', a type of letters, digits,
// '-' and '.', then nothing or '=' and a value of any bytes.
bool extension_ok(const char *ext) {
    const char *p = ext;
    if (*p == '!') p++;
    const char *type = p;
    while (is_alpha(static_cast<unsigned char>(*p)) || is_digit(static_cast<unsigned char>(*p)) || *p == '-' ||
           *p == '.')
        p++;
    return p != type && (*p == '\0' || *p == '=');
}

// A filter's parentheses, once decoded, must pair up.
bool filter_ok(const char *filter) {
    size_t depth = 0;
    for (const char *p = filter; *p != '\0'; p++) {
        if (*p == '(') {
            depth++;
        } else if (*p == ')') {
            if (depth == 0) return false;
            depth--;
        }
    }
    return depth == 0;
}

// ---- Reading -----------------------------------------------------------------------

// A part of the URL being read: n bytes at p, not NUL-terminated.
struct Span {
    const char *p;
    size_t n;
};

enum class Decoded { ok, bad, no_memory };

// The byte that the escape at p ('%' and two hex digits; left bytes from p
// on) stands for, or -1 when it is malformed or %00.
int escaped_byte(const char *p, size_t left) {
    if (left < 3) return -1;
    int high = hex_value(static_cast<unsigned char>(p[1]));
    int low = hex_value(static_cast<unsigned char>(p[2]));
    if (high < 0 || low < 0 || (high | low) == 0) return -1;
    return high << 4 | low;
}

// Decodes the percent escapes of part into a new NUL-terminated string in
// *out. A '%' not followed by two hex digits, or the escape %00, is bad.
Decoded decode(Span part, char **out) {
    *out = nullptr;
    CharPtr text(static_cast<char *>(std::malloc(part.n + 1)));
    if (text == nullptr) return Decoded::no_memory;
    size_t used = 0;
    for (size_t i = 0; i < part.n; i++) {
        unsigned char c = static_cast<unsigned char>(part.p[i]);
        if (c == '%') {
            int byte = escaped_byte(part.p + i, part.n - i);
            if (byte < 0) return Decoded::bad;
            c = static_cast<unsigned char>(byte);
            i += 2;
        }
        text.get()[used++] = static_cast<char>(c);
    }
    text.get()[used] = '\0';
    *out = text.release();
    return Decoded::ok;
}

// Decodes part into *out; returns LDAP_SUCCESS, bad_code for a bad escape,
// or LDAP_URL_NO_MEMORY.
int decode_part(Span part, char **out, int bad_code) {
    switch (decode(part, out)) {
    case Decoded::ok:
        return LDAP_SUCCESS;
    case Decoded::bad:
        return bad_code;
    case Decoded::no_memory:
        break;
    }
    return LDAP_URL_NO_MEMORY;
}

// Splits part at each ',' into a new NULL-terminated array in *out, each
// piece decoded and checked by ok; an empty piece, a bad escape or a piece
// that ok refuses gives bad_code. Counts in *marked the pieces that begin
// with '!' once decoded. *out owns what was made when a piece fails.
int read_list(Span part, char ***out, bool (*ok)(const char *), int bad_code, int *marked) {
    size_t count = 1;
    for (size_t i = 0; i < part.n; i++) count += part.p[i] == ',';
    *out = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    if (*out == nullptr) return LDAP_URL_NO_MEMORY;
    *marked = 0;
    const char *p = part.p;
    const char *end = part.p + part.n;
    for (size_t k = 0; k < count; k++) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char *piece_end = comma != nullptr ? comma : end;
        if (piece_end == p) return bad_code;
        int rc = decode_part({p, static_cast<size_t>(piece_end - p)}, &(*out)[k], bad_code);
        if (rc != LDAP_SUCCESS) return rc;
        if (ok != nullptr && !ok((*out)[k])) return bad_code;
        *marked += (*out)[k][0] == '!';
        p = piece_end + 1;
    }
    return LDAP_SUCCESS;
}

// Reads the port digits of part (nothing: the scheme's default).
int read_port(Span part, const Scheme &scheme, int *port) {
    *port = scheme.default_port;
    if (part.n == 0) return LDAP_SUCCESS;
    long value = 0;
    for (size_t i = 0; i < part.n; i++) {
        if (!is_digit(static_cast<unsigned char>(part.p[i]))) return LDAP_URL_ERR_BADPORT;
        value = value * 10 + (part.p[i] - '0');
        if (value > 65535) return LDAP_URL_ERR_BADPORT;
    }
    if (value == 0) return LDAP_URL_ERR_BADPORT;
    *port = static_cast<int>(value);
    return LDAP_SUCCESS;
}

// Reads the authority part (host and port, or the socket path of ldapi) into d.
int read_authority(Span part, const Scheme &scheme, LDAPURLDesc *d) {
    const char *p = part.p;
    const char *end = part.p + part.n;
    if (scheme.default_port == 0) {  // ldapi: a percent-encoded path, no port
        d->lud_port = 0;
        for (const char *q = p; q < end; q++) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (c == ':') return LDAP_URL_ERR_BADPORT;
            if (!is_unreserved(c) && !is_sub_delim(c) && c != '%' && c < 0x80) return LDAP_URL_ERR_BADHOST;
        }
        if (part.n == 0) return LDAP_SUCCESS;
        return decode_part(part, &d->lud_host, LDAP_URL_ERR_BADHOST);
    }
    if (p < end && *p == '[') {
        const char *close = static_cast<const char *>(std::memchr(p, ']', part.n));
        if (close == nullptr) return LDAP_URL_ERR_BADHOST;
        for (const char *q = p + 1; q < close; q++) {
            if (*q == '%') return LDAP_URL_ERR_BADHOST;  // no zone identifiers
        }
        int rc = decode_part({p + 1, static_cast<size_t>(close - p - 1)}, &d->lud_host, LDAP_URL_ERR_BADHOST);
        if (rc != LDAP_SUCCESS) return rc;
        if (!ipv6_ok(d->lud_host)) return LDAP_URL_ERR_BADHOST;
        p = close + 1;
        if (p < end && *p != ':') return LDAP_URL_ERR_BADHOST;
    } else {
        const char *host_end = p;
        while (host_end < end && *host_end != ':') {
            unsigned char c = static_cast<unsigned char>(*host_end);
            if (!is_unreserved(c) && c != '%' && c < 0x80) return LDAP_URL_ERR_BADHOST;
            host_end++;
        }
        if (host_end != p) {
            int rc = decode_part({p, static_cast<size_t>(host_end - p)}, &d->lud_host, LDAP_URL_ERR_BADHOST);
            if (rc != LDAP_SUCCESS) return rc;
            if (!host_name_ok(d->lud_host)) return LDAP_URL_ERR_BADHOST;
        }
        p = host_end;
    }
    if (p == end) return read_port({p, 0}, scheme, &d->lud_port);
    return read_port({p + 1, static_cast<size_t>(end - p - 1)}, scheme, &d->lud_port);
}

// Reads the scope's name, decoded without an allocation since no name is long.
int read_scope(Span part, int *scope) {
    *scope = LDAP_SCOPE_BASE;
    if (part.n == 0) return LDAP_SUCCESS;
    char name[16];
    size_t used = 0;
    for (size_t i = 0; i < part.n; i++) {
        unsigned char c = static_cast<unsigned char>(part.p[i]);
        if (c == '%') {
            int byte = escaped_byte(part.p + i, part.n - i);
            if (byte < 0) return LDAP_URL_BAD_SCOPE;
            c = static_cast<unsigned char>(byte);
            i += 2;
        }
        if (used == sizeof name - 1) return LDAP_URL_BAD_SCOPE;
        name[used++] = static_cast<char>(to_lower(c));
    }
    name[used] = '\0';
    for (const ScopeName &s : kScopes) {
        if (std::strlen(s.name) == used && std::memcmp(s.name, name, used) == 0) {
            *scope = s.scope;
            return LDAP_SUCCESS;
        }
    }
    return LDAP_URL_BAD_SCOPE;
}

// Reads the parts after the authority ("/dn?attrs?scope?filter?exts",
// without the '/') into d.
int read_query(Span rest, LDAPURLDesc *d) {
    Span fields[5] = {};
    size_t count = 0;
    const char *p = rest.p;
    const char *end = rest.p + rest.n;
    for (;;) {
        const char *mark = static_cast<const char *>(std::memchr(p, '?', static_cast<size_t>(end - p)));
        const char *field_end = mark != nullptr ? mark : end;
        if (count == 5) return LDAP_URL_ERR_BADURL;
        fields[count++] = {p, static_cast<size_t>(field_end - p)};
        if (mark == nullptr) break;
        p = mark + 1;
    }
    int rc = decode_part(fields[0], &d->lud_dn, LDAP_URL_ERR_BADURL);
    if (rc != LDAP_SUCCESS) return rc;
    int unused = 0;
    if (fields[1].n != 0) {
        rc = read_list(fields[1], &d->lud_attrs, nullptr, LDAP_URL_ERR_BADATTRS, &unused);
        if (rc != LDAP_SUCCESS) return rc;
    }
    rc = read_scope(fields[2], &d->lud_scope);
    if (rc != LDAP_SUCCESS) return rc;
    if (fields[3].n == 0) {
        d->lud_filter = qorldap::dup_string(kDefaultFilter);
        if (d->lud_filter == nullptr) return LDAP_URL_NO_MEMORY;
    } else {
        rc = decode_part(fields[3], &d->lud_filter, LDAP_URL_ERR_BADFILTER);
        if (rc != LDAP_SUCCESS) return rc;
        if (!filter_ok(d->lud_filter)) return LDAP_URL_ERR_BADFILTER;
    }
    if (fields[4].n != 0) {
        rc = read_list(fields[4], &d->lud_exts, extension_ok, LDAP_URL_ERR_BADEXTS, &d->lud_crit_exts);
        if (rc != LDAP_SUCCESS) return rc;
    }
    return LDAP_SUCCESS;
}

// Parses the URL of n bytes at url (not NUL-terminated) into *out.
int parse(const char *url, size_t n, DescPtr *out) {
    const char *p = url;
    const char *end = url + n;
    bool wrapped = p < end && *p == '<';
    if (wrapped) p++;
    p += skip_url_prefix(p, static_cast<size_t>(end - p));
    const Scheme *scheme = match_scheme(p, static_cast<size_t>(end - p), true);
    if (scheme == nullptr) return LDAP_URL_NOT_LDAP;
    p += scheme->length + 3;
    if (wrapped) {
        if (end[-1] != '>') return LDAP_URL_ERR_BADURL;
        end--;
    }
    for (const char *q = p; q < end; q++) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c <= 0x20 || c == 0x7f) return LDAP_URL_ERR_BADURL;
    }

    DescPtr d(static_cast<LDAPURLDesc *>(std::calloc(1, sizeof(LDAPURLDesc))));
    if (d == nullptr) return LDAP_URL_NO_MEMORY;
    d->lud_scheme = qorldap::dup_string(scheme->name);
    if (d->lud_scheme == nullptr) return LDAP_URL_NO_MEMORY;

    const char *authority_end = p;
    while (authority_end < end && *authority_end != '/' && *authority_end != '?') authority_end++;
    int rc = read_authority({p, static_cast<size_t>(authority_end - p)}, *scheme, d.get());
    if (rc != LDAP_SUCCESS) return rc;
    if (authority_end < end && *authority_end == '?') return LDAP_URL_NO_DN;
    Span rest = {authority_end, 0};
    if (authority_end < end) rest = {authority_end + 1, static_cast<size_t>(end - authority_end - 1)};
    rc = read_query(rest, d.get());
    if (rc != LDAP_SUCCESS) return rc;
    *out = std::move(d);
    return LDAP_SUCCESS;
}

// ---- Writing -----------------------------------------------------------------------


// What a part may hold unescaped besides the unreserved characters: a host
// nothing; a DN the other characters of a path segment and '/' (and ',',
// with the exception write_escaped makes); an extension and the filter the
// same but ','; an attribute name neither ',' nor ':', so that no name can
// be taken for the beginning of a URL in a list of URLs.
enum class Part { host, dn, list, attribute };

bool write_raw(unsigned char c, Part part) {
    if (is_unreserved(c)) return true;
    if (part == Part::host) return false;
    if (c == ',') return part == Part::dn;
    if (c == ':') return part != Part::attribute;
    return is_sub_delim(c) || c == '@' || c == '/';
}

// Writes s escaped for part. In a DN a ',' stays as it is but where a list
// of URLs would take it for a separator: at the end, or before what begins
// a URL.
void write_escaped(Buffer *out, const char *s, Part part) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = std::strlen(s);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool raw = write_raw(c, part);
        if (raw && c == ',') raw = i + 1 < n && !starts_url(s + i + 1, n - i - 1);
        if (raw) {
            out->add(static_cast<char>(c));
        } else {
            char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out->add(escape, 3);
        }
    }
}

// Writes the array list, escaped, with ',' between its elements. False for
// an element that the parser would refuse.
bool write_list(Buffer *out, char **list, bool (*ok)(const char *), Part part) {
    for (size_t i = 0; list[i] != nullptr; i++) {
        if (list[i][0] == '\0' || (ok != nullptr && !ok(list[i]))) return false;
        if (i > 0) out->add(',');
        write_escaped(out, list[i], part);
    }
    return true;
}

const Scheme *find_scheme(const char *name) {
    if (name == nullptr) return &kSchemes[0];
    size_t n = std::strlen(name);
    for (const Scheme &scheme : kSchemes) {
        if (n == scheme.length && has_prefix(name, n, scheme.name)) return &scheme;
    }
    return nullptr;
}

const char *scope_name(int scope) {
    for (const ScopeName &s : kScopes) {
        if (s.scope == scope) return s.name;
    }
    return nullptr;
}

// Writes the host and port of d for scheme. False when the parser would
// read them otherwise.
bool write_authority(Buffer *out, const LDAPURLDesc *d, const Scheme &scheme) {
    const char *host = d->lud_host != nullptr ? d->lud_host : "";
    if (scheme.default_port == 0) {
        if (d->lud_port != 0) return false;
        write_escaped(out, host, Part::host);
        return true;
    }
    if (d->lud_port < 0 || d->lud_port > 65535) return false;
    if (std::strchr(host, ':') != nullptr) {
        if (!ipv6_ok(host)) return false;
        out->add('[');
        out->add(host);
        out->add(']');
    } else {
        if (!host_name_ok(host)) return false;
        write_escaped(out, host, Part::host);
    }
    if (d->lud_port != 0 && d->lud_port != scheme.default_port) {
        char port[8];
        std::snprintf(port, sizeof port, ":%d", d->lud_port);
        out->add(port);
    }
    return true;
}

}  // namespace

extern "C" {

LDAP_API int ldap_is_ldap_url(const char *url) {
    if (url == nullptr) return 0;
    size_t n = std::strlen(url);
    size_t skipped = url[0] == '<' ? 1 : 0;
    skipped += skip_url_prefix(url + skipped, n - skipped);
    return match_scheme(url + skipped, n - skipped, true) != nullptr ? 1 : 0;
}

LDAP_API int ldap_url_parse(const char *url, LDAPURLDesc **ludpp) {
    if (ludpp == nullptr) return LDAP_URL_ERR_PARAM;
    *ludpp = nullptr;
    if (url == nullptr) return LDAP_URL_ERR_PARAM;
    DescPtr d;
    int rc = parse(url, std::strlen(url), &d);
    if (rc == LDAP_SUCCESS) *ludpp = d.release();
    return rc;
}

LDAP_API int ldap_url_parse_list(const char *urls, LDAPURLDesc **ludpp) {
    if (ludpp == nullptr) return LDAP_URL_ERR_PARAM;
    *ludpp = nullptr;
    if (urls == nullptr) return LDAP_URL_ERR_PARAM;
    DescPtr head;
    LDAPURLDesc *tail = nullptr;
    const char *p = urls;
    const char *end = urls + std::strlen(urls);
    for (;;) {
        while (p < end && (is_space(static_cast<unsigned char>(*p)) || *p == ',')) p++;
        if (p == end) break;
        // An entry ends at a space, or at a ',' followed by a space, the end
        // or the beginning of another URL.
        const char *q = p;
        for (; q < end && !is_space(static_cast<unsigned char>(*q)); q++) {
            if (*q != ',') continue;
            const char *next = q + 1;
            if (next == end || is_space(static_cast<unsigned char>(*next)) ||
                starts_url(next, static_cast<size_t>(end - next)))
                break;
        }
        DescPtr d;
        int rc = parse(p, static_cast<size_t>(q - p), &d);
        if (rc != LDAP_SUCCESS) return rc;
        LDAPURLDesc *added = d.get();
        if (tail == nullptr) {
            head = std::move(d);
        } else {
            tail->lud_next = d.release();
        }
        tail = added;
        p = q;
    }
    if (head == nullptr) return LDAP_URL_ERR_BADURL;
    *ludpp = head.release();
    return LDAP_SUCCESS;
}

LDAP_API void ldap_free_urldesc(LDAPURLDesc *ludp) {
    while (ludp != nullptr) {
        LDAPURLDesc *next = ludp->lud_next;
        std::free(ludp->lud_scheme);
        std::free(ludp->lud_host);
        std::free(ludp->lud_dn);
        for (char **list : {ludp->lud_attrs, ludp->lud_exts}) {
            if (list == nullptr) continue;
            for (char **s = list; *s != nullptr; s++) std::free(*s);
            std::free(list);
        }
        std::free(ludp->lud_filter);
        std::free(ludp);
        ludp = next;
    }
}

LDAP_API char *ldap_url_desc2str(const LDAPURLDesc *ludp) {
    if (ludp == nullptr) return nullptr;
    const Scheme *scheme = find_scheme(ludp->lud_scheme);
    if (scheme == nullptr) return nullptr;
    const char *scope = scope_name(ludp->lud_scope);
    if (scope == nullptr) return nullptr;
    const char *filter = ludp->lud_filter;
    if (filter != nullptr && (filter[0] == '\0' || std::strcmp(filter, kDefaultFilter) == 0)) filter = nullptr;
    if (filter != nullptr && !filter_ok(filter)) return nullptr;
    bool has_attrs = ludp->lud_attrs != nullptr && ludp->lud_attrs[0] != nullptr;
    bool has_exts = ludp->lud_exts != nullptr && ludp->lud_exts[0] != nullptr;
    // The last of the fields after the DN that is written (0: none).
    int last = has_exts ? 4 : filter != nullptr ? 3 : ludp->lud_scope != LDAP_SCOPE_BASE ? 2 : has_attrs ? 1 : 0;

    Buffer out;
    out.add(scheme->name);
    out.add("://");
    if (!write_authority(&out, ludp, *scheme)) return nullptr;
    out.add('/');
    write_escaped(&out, ludp->lud_dn != nullptr ? ludp->lud_dn : "", Part::dn);
    if (last >= 1) {
        out.add('?');
        if (has_attrs && !write_list(&out, ludp->lud_attrs, nullptr, Part::attribute)) return nullptr;
    }
    if (last >= 2) {
        out.add('?');
        if (ludp->lud_scope != LDAP_SCOPE_BASE) out.add(scope);
    }
    if (last >= 3) {
        out.add('?');
        if (filter != nullptr) write_escaped(&out, filter, Part::list);
    }
    if (last >= 4) {
        out.add('?');
        if (!write_list(&out, ludp->lud_exts, extension_ok, Part::list)) return nullptr;
    }
    return out.take();
}

}  // extern "C"
