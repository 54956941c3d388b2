// plugconf_fuzz.cpp: feeds arbitrary bytes to the configuration file reader.
//
// The input is the content of a configuration file, read from a memory
// stream by ldap_process_conf_data into a list that already holds an entry.
// The entries must be exactly those of a simple model of the format written
// here (pieces of at most 511 bytes per line, the bytes of a piece up to its
// first NUL, "#" first for a comment, four fields or more for an entry, the
// bounds of a read), each field inside its entry's block and terminated
// there. A failed read must leave the list as it was. Nothing may stay
// allocated once the entries are released (the sanitizers check).
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ldap.h"
#include "plugconf.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

using Field = std::optional<std::string>;

struct Entry {
    Field keyword, type, subtype, path, init, paramlist;
};

bool is_one_of(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The next field of s from *pos: delimiters skipped, then up to the next
// delimiter, which is passed over.
Field next_field(const std::string &s, size_t *pos, const char *delimiters) {
    while (*pos < s.size() && is_one_of(s[*pos], delimiters)) ++*pos;
    if (*pos == s.size()) return std::nullopt;
    size_t start = *pos;
    while (*pos < s.size() && !is_one_of(s[*pos], delimiters)) ++*pos;
    std::string field = s.substr(start, *pos - start);
    if (*pos < s.size()) ++*pos;
    return field;
}

// The model's reading of the whole input: the entries, or nullopt for a
// read past a bound.
std::optional<std::vector<Entry>> model(const uint8_t *data, size_t size) {
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && end - at < LDAP_CONF_LINE_SIZE - 1) {
            if (data[end++] == '\n') break;
        }
        if (end > static_cast<size_t>(LDAP_CONF_MAX_FILE_BYTES)) return std::nullopt;
        std::string piece(reinterpret_cast<const char *>(data + at), end - at);
        at = end;
        piece = piece.substr(0, piece.find('\0'));
        if (!piece.empty() && piece[0] == '#') continue;
        size_t pos = 0;
        Entry e;
        e.keyword = next_field(piece, &pos, " \t\n");
        e.type = next_field(piece, &pos, " \t\n");
        e.subtype = next_field(piece, &pos, " \t\n");
        e.path = next_field(piece, &pos, " \t\n");
        if (!e.keyword || !e.type || !e.subtype || !e.path) continue;
        e.init = next_field(piece, &pos, " \t\n");
        if (e.init) e.paramlist = next_field(piece, &pos, "\t\n");
        entries.push_back(e);
        if (entries.size() > LDAP_CONF_MAX_ENTRIES) return std::nullopt;
    }
    return entries;
}

// The field f of an entry whose block ends at end, as the model sees it.
Field field_of(const char *f, const char *begin, const char *end) {
    if (f == nullptr) return std::nullopt;
    check(f >= begin && f < end);
    const void *nul = std::memchr(f, '\0', static_cast<size_t>(end - f));
    check(nul != nullptr);
    return std::string(f, static_cast<const char *>(nul));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4 * LDAP_CONF_MAX_FILE_BYTES) return 0;
    // fmemopen refuses an empty buffer; an empty stream is the same as one
    // that has been read to its end.
    static char empty_byte = 0;
    FILE *fp = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(&empty_byte, 1, "r");
    if (fp == nullptr) return 0;
    if (size == 0) std::fgetc(fp);

    LDAP_Conf_File head{};
    LDAP_Conf_File earlier{};
    ldap_link_attach(&head.list, &earlier.list);
    int rc = ldap_process_conf_data(fp, &head);
    std::fclose(fp);
    check(head.list.next == &earlier.list);

    std::optional<std::vector<Entry>> expected = model(data, size);
    if (rc != LDAP_SUCCESS) {
        check(rc == LDAP_NO_MEMORY || (rc == LDAP_PLUG_CONF_NOT_OPENED && !expected));
        check(earlier.list.next == nullptr && head.list.tail == &earlier.list);
        return 0;
    }
    check(expected.has_value());
    std::vector<LDAP_Conf_File *> got;
    for (LDAP_Linked_List *n = earlier.list.next; n != nullptr; n = n->next) {
        got.push_back(reinterpret_cast<LDAP_Conf_File *>(n));
    }
    check(got.size() == expected->size());
    for (size_t i = 0; i < got.size(); i++) {
        LDAP_Conf_File *e = got[i];
        check(e->list.data_ptr == &e->data);
        const char *begin = reinterpret_cast<const char *>(e) + offsetof(LDAP_Conf_File_Databuff, data);
        const char *end = reinterpret_cast<const char *>(e) + malloc_usable_size(e);
        const LDAP_Conf_File_Data &d = e->data;
        const Entry &m = (*expected)[i];
        check(field_of(d.keyword, begin, end) == m.keyword);
        check(field_of(d.plugin_info.type, begin, end) == m.type);
        check(field_of(d.plugin_info.subtype, begin, end) == m.subtype);
        check(field_of(d.plugin_info.path, begin, end) == m.path);
        check(field_of(d.plugin_info.init, begin, end) == m.init);
        check(field_of(d.plugin_info.paramlist, begin, end) == m.paramlist);
    }
    for (LDAP_Conf_File *e : got) std::free(e);
    return 0;
}
