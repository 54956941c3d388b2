// ldaprc_fuzz.cpp: feeds arbitrary bytes to the reader of ldap.conf(5)
// files' lines.
//
// The input is the text of a file. The settings read must be exactly those
// of a simple model of the format written here (lines split at newlines, a
// line over the line bound or with a NUL byte skipped, the blanks around the
// key and the value dropped, comments and lines with a key only skipped),
// each pointing into the input; a text over the file bound gives none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ldaprc.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Setting {
    std::string key, value;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<Setting> model(const std::string &text) {
    std::vector<Setting> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.size() > qorldap::kLdaprcMaxLineBytes || line.find('\0') != std::string::npos) continue;
        size_t first = 0;
        while (first < line.size() && blank(line[first])) first++;
        line.erase(0, first);
        while (!line.empty() && blank(line.back())) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t key_end = 0;
        while (key_end < line.size() && !blank(line[key_end])) key_end++;
        if (key_end == line.size()) continue;
        size_t value = key_end;
        while (blank(line[value])) value++;
        out.push_back({line.substr(0, key_end), line.substr(value)});
    }
    return out;
}

struct Seen {
    const char *begin, *end;
    std::vector<Setting> settings;
};

void collect(void *arg, const qorldap::LdaprcSetting &s) {
    auto *seen = static_cast<Seen *>(arg);
    check(s.key_len > 0 && s.value_len > 0);
    check(s.key >= seen->begin && s.key + s.key_len <= seen->end);
    check(s.value >= s.key + s.key_len && s.value + s.value_len <= seen->end);
    seen->settings.push_back({std::string(s.key, s.key_len), std::string(s.value, s.value_len)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2 * qorldap::kLdaprcMaxFileBytes) return 0;
    // A copy of exactly the input's size, so that the sanitizers see a read
    // past its end.
    std::vector<char> text(data, data + size);
    Seen seen{text.data(), text.data() + size, {}};
    bool read = qorldap::read_ldaprc_text(text.data(), size, collect, &seen);
    check(read == (size <= qorldap::kLdaprcMaxFileBytes));
    if (!read) {
        check(seen.settings.empty());
        return 0;
    }
    std::vector<Setting> expected = model(std::string(text.begin(), text.end()));
    check(seen.settings.size() == expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        check(seen.settings[i].key == expected[i].key);
        check(seen.settings[i].value == expected[i].value);
    }
    return 0;
}
