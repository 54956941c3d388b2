// debug.cpp: tracing, the library's one window on what it is doing.
//
// ldap_debug switches tracing on; each PrintDebug formats one complete trace
// and hands it to the sink that the application chose, or to the default
// output: the file named by LDAP_DEBUG_FILE, appended to, or the standard
// error stream. Delivery is serialised by one mutex, so traces of different
// threads never interleave within a line. All state is constant-initialised:
// nothing runs when the library is loaded.
#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap-int.h"
#include "memory.h"

extern "C" {
LDAP_API unsigned int ldap_debug = 0;
LDAP_API unsigned int levelmap[LDAP_LEVELMAP_SIZE] = {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU,
                                                      0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU};
}

namespace {

pthread_mutex_t g_sink_mutex = PTHREAD_MUTEX_INITIALIZER;
ldap_debug_sink_fn g_sink = nullptr;
void *g_sink_context = nullptr;
// The default output; opened on the first trace that reaches it.
FILE *g_default_out = nullptr;
bool g_default_opened = false;

pthread_once_t g_init_debug_once = PTHREAD_ONCE_INIT;

// Parses a decimal or 0x-prefixed mask; false when text is not one.
bool parse_mask(const char *text, unsigned int *mask) {
    if (text == nullptr || *text == '\0') return false;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0' || *text == '-' || *text == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFUL) return false;
    *mask = static_cast<unsigned int>(value);
    return true;
}

void read_debug_environment() {
    unsigned int mask;
    if (parse_mask(std::getenv("LDAP_DEBUG"), &mask)) ldap_debug = mask;
}

// The default output, under g_sink_mutex.
FILE *default_output() {
    if (!g_default_opened) {
        g_default_opened = true;
        const char *name = std::getenv("LDAP_DEBUG_FILE");
        if (name != nullptr && *name != '\0') g_default_out = std::fopen(name, "ae");
    }
    return g_default_out != nullptr ? g_default_out : stderr;
}

// Hands one finished trace to the sink or the default output, under the lock.
void deliver(unsigned int level, const char *text) {
    pthread_mutex_lock(&g_sink_mutex);
    if (g_sink != nullptr) {
        g_sink(level, text, g_sink_context);
    } else {
        FILE *out = default_output();
        std::fputs(text, out);
        std::fflush(out);
    }
    pthread_mutex_unlock(&g_sink_mutex);
}

// Formats one dump line: offset, 16 hex bytes, their printable characters.
void format_dump_line(char *line, size_t room, const unsigned char *bytes, unsigned int offset,
                      unsigned int count) {
    static const char kHex[] = "0123456789abcdef";
    int n = std::snprintf(line, room, "%08x  ", offset);
    size_t pos = n > 0 ? static_cast<size_t>(n) : 0;
    for (unsigned int i = 0; i < 16; i++) {
        if (i < count) {
            line[pos++] = kHex[bytes[i] >> 4];
            line[pos++] = kHex[bytes[i] & 0xF];
        } else {
            line[pos++] = ' ';
            line[pos++] = ' ';
        }
        line[pos++] = ' ';
    }
    line[pos++] = ' ';
    for (unsigned int i = 0; i < count; i++) {
        unsigned char c = bytes[i];
        line[pos++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    line[pos++] = '\n';
    line[pos] = '\0';
}

}  // namespace

extern "C" {

LDAP_API void InitDebug(void) { pthread_once(&g_init_debug_once, read_debug_environment); }

LDAP_API void ldap_set_debug_sink(ldap_debug_sink_fn sink, void *context) {
    pthread_mutex_lock(&g_sink_mutex);
    g_sink = sink;
    g_sink_context = sink != nullptr ? context : nullptr;
    pthread_mutex_unlock(&g_sink_mutex);
}

LDAP_API void PrintDebug(unsigned int level, const char *format, ...) {
    if (format == nullptr) return;
    char small[512];
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) return;
    if (static_cast<size_t>(needed) < sizeof small) {
        deliver(level, small);
        return;
    }
    qorldap::CharPtr big(static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1)));
    if (big == nullptr) {
        deliver(level, small);  // truncated rather than lost
        return;
    }
    va_start(args, format);
    std::vsnprintf(big.get(), static_cast<size_t>(needed) + 1, format, args);
    va_end(args);
    deliver(level, big.get());
}

LDAP_API void PrintDebugDump(const void *buffer, unsigned int length, const char *title) {
    char line[128];
    std::snprintf(line, sizeof line, "%s (%u bytes)\n", title != nullptr ? title : "", length);
    deliver(0, line);
    if (buffer == nullptr) return;
    const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
    for (unsigned int offset = 0; offset < length; offset += 16) {
        unsigned int count = length - offset < 16 ? length - offset : 16;
        format_dump_line(line, sizeof line, bytes + offset, offset, count);
        deliver(0, line);
    }
}

}  // extern "C"
