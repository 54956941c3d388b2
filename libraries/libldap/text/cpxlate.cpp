// cpxlate.cpp: translation between the process's local code page and UTF-8
// or UCS-2.
//
// Four calls, one per direction, share the worker ldap_xlate_codepage, which
// runs every translation of the process under XlateMutex, because the iconv
// layer's descriptors and reset flags are shared process-wide: preparing a
// descriptor and converting with it happen under one hold of the lock. The
// mutex is made once through pthread_once, on the first translation. The
// traces and dumps of a call run outside the lock; with tracing off a call
// costs the lock, one environment read and the conversion.
#include <pthread.h>

#include <cstdlib>

#include "ldap-iconv.h"
#include "ldap-int.h"
#include "memory.h"
#include "trace.h"

extern "C" {
LDAP_API mutex_type XlateMutex;
}

namespace {

pthread_mutexattr_t xlate_mutex_attributes;
pthread_once_t ldap_init_xlate_mutex_once_flag = PTHREAD_ONCE_INIT;

// Index of the levelmap entry that decides the dumps of translation data.
constexpr unsigned kXlateDump = 4;

constexpr char kDefaultCodepage[] = "ISO8859-1";

void ldap_init_xlate_mutex_once() {
    pthread_mutexattr_init(&xlate_mutex_attributes);
    pthread_mutex_init(&XlateMutex, &xlate_mutex_attributes);
}

// What distinguishes the four translation calls.
struct Translation {
    const char *name;  // the public call, for its locale trace
    const char *codeset;
    int mode;
    int *reset;
    const char *before_title;
    const char *after_title;
};

// The four translation calls.
constexpr Translation kLocalToUtf8{"ldap_xlate_local_to_utf8", "UTF-8", 0, &flag_LocalToUtf8, "ldap_xlate_local_to_utf8 input data ( before ):",
                                   "ldap_xlate_local_to_utf8 input data ( after ):"};
constexpr Translation kUtf8ToLocal{"ldap_xlate_utf8_to_local", "UTF-8", 1, &flag_Utf8ToLocal, "ldap_xlate_utf8_to_local input data ( before ):",
                                   "ldap_xlate_utf8_to_local input data ( after ):"};
constexpr Translation kLocalToUnicode{"ldap_xlate_local_to_unicode", "UCS-2", 2, &flag_LocalToUnicode,
                                      "ldap_xlate_local_to_unicode input data ( before ):",
                                      "ldap_xlate_local_to_unicode input data ( after ):"};
constexpr Translation kUnicodeToLocal{"ldap_xlate_unicode_to_local", "UCS-2", 3, &flag_UnicodeToLocal,
                                      "ldap_xlate_unicode_to_local input data ( before ):",
                                      "ldap_xlate_unicode_to_local input data ( after ):"};

// True when "LDAP_USE_UNICODE" asks for the route by way of UCS-2.
bool use_unicode() {
    const char *value = std::getenv("LDAP_USE_UNICODE");
    return value != nullptr && (value[0] == 'y' || value[0] == 'Y');
}

using Conversion = int (*)(ldap_iconv_t, char **, unsigned long *, char **, unsigned long *);

// How one mode translates: the descriptor, its direction and the routine.
struct Route {
    ldap_iconv_t *descriptor;
    int direction;
    Conversion convert;
};

// The route of mode; false for a mode other than 0 to 3.
bool route_of(int mode, bool unicode, Route *r) {
    switch (mode) {
        case 0:
            *r = unicode ? Route{&mode_LocalToUnicode, 1, translate_then_utf8_transform}
                         : Route{&mode_LocalToUtf8, 1, iconv_safe};
            return true;
        case 1:
            *r = unicode ? Route{&mode_UnicodeToLocal, 0, utf8_transform_then_translate}
                         : Route{&mode_Utf8ToLocal, 0, iconv_safe};
            return true;
        case 2: *r = Route{&mode_LocalToUnicode, 1, iconv_safe}; return true;
        case 3: *r = Route{&mode_UnicodeToLocal, 0, iconv_safe}; return true;
        default: return false;
    }
}

bool arguments_present(const char *inbufp, const unsigned long *inlenp, const char *outbufp,
                       const unsigned long *outlenp) {
    return inbufp != nullptr && inlenp != nullptr && outbufp != nullptr && outlenp != nullptr;
}

// The locale and code set for the locale trace; false when the trace is
// skipped. Called only while tracing is on.
bool locale_for_trace(const char **loc, const char **code) {
    *loc = ldap_get_locale();
    *code = ldap_get_iconv_local_codepage();
    if (*loc == nullptr) *loc = "";
    return *code != nullptr;
}

// The work of a translation call: its argument check, its locale trace and
// the dumps around the worker. The caller's own pointers are never changed.
int translate(const Translation &t, char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp) {
    if (!arguments_present(inbufp, inlenp, outbufp, outlenp)) return LDAP_PARAM_ERROR;
    const char *loc, *code;
    if (ldap_debug != 0 && locale_for_trace(&loc, &code))
        PrintDebug(LDAP_DEBUG_XLATE, "%s() locale: %s\tcodeset: %s\n", t.name, loc, code);
    unsigned long outlen_in = *outlenp;
    if (qorldap::dump_wanted(kXlateDump)) PrintDebugDump(inbufp, static_cast<unsigned int>(*inlenp), t.before_title);
    char *in = inbufp;
    char *out = outbufp;
    int rc = ldap_xlate_codepage(&in, inlenp, &out, outlenp, t.codeset, t.mode, t.reset);
    if (qorldap::dump_wanted(kXlateDump))
        PrintDebugDump(outbufp, static_cast<unsigned int>(outlen_in - *outlenp), t.after_title);
    return rc;
}

}  // namespace

extern "C" {

LDAP_API int ldap_init_xlate_mutex(void) {
    pthread_once(&ldap_init_xlate_mutex_once_flag, ldap_init_xlate_mutex_once);
    return 0;
}

LDAP_API char *ldap_get_iconv_compliant_codepage(const char *codepage) {
    if (codepage != nullptr)
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_get_iconv_compliant_codepage(): %s\n", codepage);
    else
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_get_iconv_compliant_codepage() \n");
    if (codepage == nullptr) {
        codepage = kDefaultCodepage;
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_get_iconv_compliant_codepage(): using default: %s\n", codepage);
    } else if (*codepage == '\0') {
        codepage = kDefaultCodepage;
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_get_iconv_compliant_codepage(): replacing empty string with default: %s\n",
                   codepage);
    }
    return qorldap::dup_string(codepage);
}

LDAP_API int ldap_xlate_codepage(char **inbufp, unsigned long *inlenp, char **outbufp, unsigned long *outlenp,
                                 const char *codepage, int mode, int *reset) {
    if (inbufp == nullptr || inlenp == nullptr || outbufp == nullptr || outlenp == nullptr) return LDAP_PARAM_ERROR;
    char *outbufp_anchor = *outbufp;
    ldap_init_xlate_mutex();
    ldap_mutex_lock(&XlateMutex);
    Route r;
    int rc = LDAP_PARAM_ERROR;
    if (route_of(mode, use_unicode(), &r)) {
        rc = ldap_init_iconv(r.descriptor, codepage, r.direction, reset);
        if (rc == 0) rc = r.convert(*r.descriptor, inbufp, inlenp, outbufp, outlenp);
    }
    *outbufp = outbufp_anchor;
    ldap_mutex_unlock(&XlateMutex);
    return rc;
}

LDAP_API int ldap_xlate_local_to_utf8(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp) {
    return translate(kLocalToUtf8, inbufp, inlenp, outbufp, outlenp);
}

LDAP_API int ldap_xlate_utf8_to_local(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp) {
    return translate(kUtf8ToLocal, inbufp, inlenp, outbufp, outlenp);
}

LDAP_API int ldap_xlate_local_to_unicode(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp) {
    return translate(kLocalToUnicode, inbufp, inlenp, outbufp, outlenp);
}

LDAP_API int ldap_xlate_unicode_to_local(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp) {
    return translate(kUnicodeToLocal, inbufp, inlenp, outbufp, outlenp);
}

}  // extern "C"
