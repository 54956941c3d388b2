// ldaprc_read.cpp: the lines of an ldap.conf(5) file into its settings.
//
// The text is outside input; the reader only looks at it, within its size,
// and never copies it: each setting points into the text.
#include <cstring>

#include "ldaprc.h"

namespace qorldap {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The setting of one line, line[0, len) without its newline; false for a
// line that holds none.
bool setting_of(const char *line, size_t len, LdaprcSetting *out) {
    if (len > kLdaprcMaxLineBytes || std::memchr(line, '\0', len) != nullptr) return false;
    size_t at = 0;
    while (at < len && is_blank(line[at])) at++;
    if (at == len || line[at] == '#') return false;
    size_t key = at;
    while (at < len && !is_blank(line[at])) at++;
    size_t key_end = at;
    while (at < len && is_blank(line[at])) at++;
    size_t end = len;
    while (end > at && is_blank(line[end - 1])) end--;
    if (end == at) return false;
    *out = {line + key, key_end - key, line + at, end - at};
    return true;
}

}  // namespace

bool read_ldaprc_text(const char *text, size_t size, void (*each)(void *arg, const LdaprcSetting &setting),
                      void *arg) noexcept {
    if (size > kLdaprcMaxFileBytes) return false;
    size_t at = 0;
    while (at < size) {
        const void *newline = std::memchr(text + at, '\n', size - at);
        size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - text) : size;
        LdaprcSetting setting;
        if (setting_of(text + at, end - at, &setting)) each(arg, setting);
        at = newline != nullptr ? end + 1 : size;
    }
    return true;
}

}  // namespace qorldap
