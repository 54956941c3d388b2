// pathenv_fuzz.cpp: feeds arbitrary strings to the path and environment
// utilities.
//
// The first byte of the input chooses the separator and mode bytes; the rest
// is split at NUL bytes into arguments, used in turn. Every routine of
// pathenv.h that works on strings (all but the ones that look at the file
// system) is called and its answer compared with a simple model of it written
// here on std::string; any difference aborts. The search-path variable that
// ldap_change_env_var changes is one of the target's own, removed again after
// each call together with the block the library gave to putenv, so that the
// environment does not grow from one input to the next.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "pathenv.h"

namespace {

constexpr char kVar[] = "QORLDAP_FUZZ_PATH";
constexpr int kMaxWords = 40;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Args {
    std::vector<std::string> list;
    size_t next = 0;
    const std::string &get() {
        static const std::string none;
        if (list.empty()) return none;
        return list[next++ % list.size()];
    }
};

// ---- Models ---------------------------------------------------------------

std::string model_change_extension(const std::string &path, char sep, const std::string &ext) {
    if (sep == '\0') return path + ext;
    size_t last = path.rfind(sep);
    return (last == std::string::npos ? path : path.substr(0, last)) + sep + ext;
}

std::string model_normalize(std::string s) {
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '\\') c = '/';
    }
    return s;
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int model_path_is_found(char separator, const std::string &list, const std::string &element) {
    std::string l = model_normalize(list), e = model_normalize(element);
    if (e.size() > l.size()) return 0;
    for (size_t pos = 0; pos + e.size() <= l.size(); pos++) {
        if (l.compare(pos, e.size(), e) != 0) continue;
        bool start_ok = pos == 0 || l[pos - 1] == separator;
        size_t after = pos + e.size();
        bool end_ok = after == l.size() || l[after] == separator || is_c_space(l[after]);
        if (start_ok && end_ok) return 1;
    }
    return 0;
}

std::vector<std::string> model_words(const std::string &line, int max) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (static_cast<int>(words.size()) < max) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\n')) pos++;
        if (pos == line.size()) break;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\n') pos++;
        words.push_back(line.substr(start, pos - start));
    }
    return words;
}

// ---- The routines ---------------------------------------------------------

void check_change_extension(const std::string &path, char sep, const std::string &ext) {
    char *got = ldap_change_extension(path.c_str(), sep, ext.c_str());
    check(got != nullptr && model_change_extension(path, sep, ext) == got);
    std::free(got);
}

void check_strip_to_basename(std::string path, char slash) {
    char *got = ldap_strip_to_basename(path.data(), slash);
    size_t last = slash == '\0' ? std::string::npos : path.rfind(slash);
    if (last == std::string::npos) {
        check(got == nullptr);
    } else {
        check(got == path.data() + last + 1);
    }
}

void check_construct_fullpath(const std::string &path, std::vector<std::string> segments, const std::string *base) {
    std::vector<char *> array;
    std::string expected = path;
    for (std::string &s : segments) {
        array.push_back(s.data());
        expected += "/" + s;
    }
    array.push_back(nullptr);
    if (base != nullptr) expected += "/" + *base;
    char *got = ldap_construct_fullpath(path.c_str(), segments.empty() ? nullptr : array.data(),
                                        base != nullptr ? base->c_str() : nullptr);
    check(got != nullptr && expected == got);
    std::free(got);
}

void check_normalize_path(std::string s) {
    ldap_normalize_path(s.data());
    check(std::strlen(s.c_str()) == s.size());
}

void check_convert_to_arg(const std::string &line, int max) {
    char *argv[kMaxWords + 1];
    int argc = -1;
    int rc = ldap_convert_to_arg(line.c_str(), max, &argc, argv);
    check(rc == 0);
    std::vector<std::string> expected = model_words(line, max);
    check(argc == static_cast<int>(expected.size()));
    for (int i = 0; i < argc; i++) check(expected[static_cast<size_t>(i)] == argv[i]);
    check(argv[argc] == nullptr);
    if (argc > 0) std::free(argv[0]);  // the one copy all words point into
}

// Sets kVar from old (unset when old is null) with a block of the target's
// own, calls ldap_change_env_var and compares the value with the model; then
// removes the variable and releases both blocks.
void check_change_env_var(int mode, const std::string *old, char separator, const std::string &new_path) {
    std::string own_block;
    if (old != nullptr) {
        own_block = std::string(kVar) + "=" + *old;
        check(putenv(own_block.data()) == 0);
    }
    const char *before = std::getenv(kVar);
    check(ldap_change_env_var(mode, kVar, separator, new_path.c_str()) == LDAP_SUCCESS);
    const char *after = std::getenv(kVar);

    std::string expected;
    bool found = old != nullptr && model_path_is_found(separator, *old, new_path) != 0;
    if (found) {
        expected = *old;
        check(after == before);
    } else {
        if (old == nullptr || old->empty()) {
            expected = new_path;
        } else if (mode == 1) {
            expected = *old + separator + new_path;
        } else {
            expected = new_path + separator + *old;
        }
        expected = expected.substr(0, expected.find('\0'));  // a NUL separator ends the value
        check(after != nullptr && after != before);
    }
    check(after != nullptr && expected == after);

    char *library_block = found ? nullptr : const_cast<char *>(after) - sizeof kVar;
    unsetenv(kVar);
    std::free(library_block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const uint8_t control = data[0];
    // The separator: one of a few usual ones, or the byte itself.
    static const char kSeparators[] = {':', ';', '/', '\\', ' ', '.', ',', '\0'};
    const char sep = (control & 0x80) != 0 ? static_cast<char>(control & 0x7f) : kSeparators[control & 7];
    Args args;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t start = 0;;) {
        size_t nul = rest.find('\0', start);
        args.list.push_back(rest.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }

    for (const std::string &a : args.list) {
        check_normalize_path(a);
        for (char c : a) check(ldap_isspace(static_cast<unsigned char>(c)) == (c == ' ' || c == '\t' || c == '\n' || c == '\r'));
    }

    const std::string &path = args.get();
    const std::string &ext = args.get();
    check_change_extension(path, sep, ext);
    check_change_extension(path, '.', ext);
    check_strip_to_basename(path, sep);
    check_strip_to_basename(path, '/');

    std::vector<std::string> segments;
    for (size_t i = 0; i < (control & 3u) && i < args.list.size(); i++) segments.push_back(args.get());
    const std::string &base = args.get();
    check_construct_fullpath(path, segments, (control & 4) != 0 ? &base : nullptr);

    const std::string &list = args.get();
    const std::string &element = args.get();
    check(ldap_path_is_found(sep, list.c_str(), element.c_str()) == model_path_is_found(sep, list, element));
    check(ldap_path_is_found(':', list.c_str(), list.c_str()) == model_path_is_found(':', list, list));

    check_convert_to_arg(rest.substr(0, rest.find('\0')), static_cast<int>(control % (kMaxWords + 3)) - 2);
    check_convert_to_arg(list, kMaxWords);

    check_change_env_var((control & 8) != 0 ? 1 : 0, (control & 16) != 0 ? nullptr : &list, sep, element);
    return 0;
}
