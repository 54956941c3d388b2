// pathenv.cpp: path and environment utilities.
//
// Derives file names (a new extension, the base name), joins a directory with
// further components, decides whether a directory is already an element of a
// search-path list such as LD_LIBRARY_PATH, puts a directory into such a list
// in the process environment, finds the configuration file in the directory
// named by QORLDAP_CONF, and splits a line into words. Every new string comes
// from the C allocator and is the caller's; working copies are held by owners
// so that every early return releases them. Nothing here keeps state or locks.
#include "pathenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conffile.h"
#include "ldap.h"
#include "memory.h"
#include "trace.h"

namespace {

using qorldap::CharPtr;
using qorldap::dup_string;

constexpr char kDefaultLocPath[] = "/usr/lib/nls/loc";
constexpr char kWordDelimiters[] = " \t\n";

// Copies s to end and returns the position after the copy.
char *append(char *end, const char *s) {
    size_t n = std::strlen(s);
    std::memcpy(end, s, n);
    return end + n;
}

bool is_word_delimiter(char c) {
    return c != '\0' && std::strchr(kWordDelimiters, c) != nullptr;
}

// True when the occurrence of an element at list + pos, len bytes long, is a
// whole entry of the list: it starts the list or follows a separator, and the
// list ends, a separator or white space follows it.
bool is_whole_entry(const char *list, size_t pos, size_t len, char separator) {
    char after = list[pos + len];
    bool end_ok = after == '\0' || after == separator ||
                  std::isspace(static_cast<unsigned char>(after)) != 0;
    bool start_ok = pos == 0 || list[pos - 1] == separator;
    return end_ok && start_ok;
}

// Builds the "name=value" block for ldap_change_env_var, or nullptr when
// memory runs out.
char *make_env_entry(int mode, const char *env, char separator, const char *new_path,
                     const char *old_value) {
    size_t old_len = old_value != nullptr ? std::strlen(old_value) : 0;
    size_t size = std::strlen(env) + old_len + std::strlen(new_path) + 8;
    char *entry = static_cast<char *>(std::calloc(size, 1));
    if (entry == nullptr) return nullptr;
    if (old_len == 0) {
        std::snprintf(entry, size, "%s=%s", env, new_path);
    } else if (mode == 1) {
        std::snprintf(entry, size, "%s=%s%c%s", env, old_value, separator, new_path);
    } else {
        std::snprintf(entry, size, "%s=%s%c%s", env, new_path, separator, old_value);
    }
    return entry;
}

}  // namespace

extern "C" {

LDAP_API int ldap_isspace(int ch) {
    return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' ? 1 : 0;
}

LDAP_API char *ldap_change_extension(const char *path, char sep, const char *ext) {
    if (path == nullptr || ext == nullptr) return nullptr;
    CharPtr copy(dup_string(path));
    if (!copy) return nullptr;
    if (sep != '\0') {
        char *last = std::strrchr(copy.get(), sep);
        if (last != nullptr) *last = '\0';
    }
    size_t size = std::strlen(copy.get()) + std::strlen(ext) + 2;
    char *result = static_cast<char *>(std::malloc(size));
    if (result == nullptr) return nullptr;
    if (sep != '\0') {
        std::snprintf(result, size, "%s%c%s", copy.get(), sep, ext);
    } else {
        std::snprintf(result, size, "%s%s", copy.get(), ext);
    }
    return result;
}

LDAP_API char *ldap_strip_to_basename(char *path, char slash) {
    // strrchr would find a NUL separator at the terminator, and the position
    // after it lies outside the string.
    if (path == nullptr || slash == '\0') return nullptr;
    char *last = std::strrchr(path, slash);
    return last != nullptr ? last + 1 : nullptr;
}

LDAP_API char *ldap_construct_fullpath(const char *path, char **segment, const char *basename) {
    if (path == nullptr) return nullptr;
    size_t size = std::strlen(path) + 1;
    for (char **s = segment; s != nullptr && *s != nullptr; s++) size += std::strlen(*s) + 1;
    if (basename != nullptr) size += std::strlen(basename) + 1;
    char *result = static_cast<char *>(std::calloc(size, 1));
    if (result == nullptr) return nullptr;
    char *end = append(result, path);
    for (char **s = segment; s != nullptr && *s != nullptr; s++) {
        *end++ = '/';
        end = append(end, *s);
    }
    if (basename != nullptr) {
        *end++ = '/';
        end = append(end, basename);
    }
    return result;
}

LDAP_API void ldap_normalize_path(char *p) {
    if (p == nullptr) return;
    for (; *p != '\0'; p++) {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (*p == '\\') *p = '/';
    }
}

LDAP_API int ldap_path_is_found(char separator, const char *list, const char *element) {
    if (list == nullptr || element == nullptr) return 0;
    CharPtr list_copy(dup_string(list));
    if (!list_copy) return LDAP_NO_MEMORY;
    CharPtr element_copy(dup_string(element));
    if (!element_copy) return LDAP_NO_MEMORY;
    ldap_normalize_path(list_copy.get());
    ldap_normalize_path(element_copy.get());

    const char *haystack = list_copy.get();
    size_t len = std::strlen(element_copy.get());
    for (const char *hit = std::strstr(haystack, element_copy.get()); hit != nullptr;
         hit = std::strstr(hit + 1, element_copy.get())) {
        if (is_whole_entry(haystack, static_cast<size_t>(hit - haystack), len, separator)) return 1;
        if (*hit == '\0') break;  // an empty element matches once, at the end
    }
    return 0;
}

LDAP_API int ldap_file_exists(const char *path) {
    if (path == nullptr) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

LDAP_API char *ldap_locate_config_file(void) {
    bool failed = false;
    return qorldap::conf_file_in(std::getenv(qorldap::kConfDirVariable), &failed);
}

}  // extern "C"

char *qorldap::conf_file_in(const char *dir, bool *failed) noexcept {
    if (dir == nullptr) return nullptr;
    CharPtr candidate(ldap_construct_fullpath(dir, nullptr, kConfFileName));
    if (!candidate) {
        *failed = true;
        return nullptr;
    }
    if (ldap_file_exists(candidate.get()) == 0) return nullptr;
    return candidate.release();
}

extern "C" {

LDAP_API int ldap_change_env_var(int mode, const char *env, char separator, const char *new_path) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_change_env_var() called\n");
    if (env == nullptr || new_path == nullptr) return LDAP_PARAM_ERROR;
    const char *old_value = std::getenv(env);
    if (old_value != nullptr && ldap_path_is_found(separator, old_value, new_path) != 0) {
        return LDAP_SUCCESS;
    }
    char *entry = make_env_entry(mode, env, separator, new_path, old_value);
    if (entry == nullptr) return LDAP_NO_MEMORY;
    // putenv keeps the block itself as part of the environment: once it is
    // there it is never released, or the environment would point to freed
    // memory. When putenv cannot take it, nothing has changed.
    if (putenv(entry) != 0) {
        std::free(entry);
        return LDAP_NO_MEMORY;
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "Variable: %s has been set to: %s\n", env, entry);
    return LDAP_SUCCESS;
}

LDAP_API char *ldap_get_default_locpath(char /*slash*/) {
    return dup_string(kDefaultLocPath);
}

LDAP_API int ldap_set_locpath(void) {
    CharPtr dir(ldap_get_default_locpath('/'));
    if (!dir) return LDAP_LOCAL_ERROR;
    return ldap_change_env_var(0, "LOCPATH", ':', dir.get());
}

LDAP_API int ldap_convert_to_arg(const char *line, int max, int *argc, char **argv) {
    if (argc == nullptr || argv == nullptr) return LDAP_PARAM_ERROR;
    *argc = 0;
    argv[0] = nullptr;
    if (line == nullptr) return 1;
    // The copy starts at the first word, so that argv[0] is its start and
    // the caller can release it.
    while (is_word_delimiter(*line)) line++;
    CharPtr copy(dup_string(line));
    if (!copy) return LDAP_NO_MEMORY;

    int count = 0;
    char *cursor = copy.get();
    while (count < max) {
        while (is_word_delimiter(*cursor)) cursor++;
        if (*cursor == '\0') break;
        argv[count++] = cursor;
        while (*cursor != '\0' && !is_word_delimiter(*cursor)) cursor++;
        if (*cursor != '\0') *cursor++ = '\0';
    }
    argv[count] = nullptr;
    *argc = count;
    if (count > 0) copy.release();  // now reachable as argv[0]
    return LDAP_SUCCESS;
}

}  // extern "C"
