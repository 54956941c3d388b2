// iconvlayer.cpp: the iconv layer, which converts text between the local
// code set of the process and a named code set for the translation calls.
//
// Each descriptor names a slot of a fixed table; the slot keeps the iconv
// converter with the two code set names and the direction it was opened
// with, so that a change of locale (or of the name asked for) reopens it,
// and, for the routines that go by way of UCS-2, a second converter between
// the local code set and big-endian UCS-2, opened on first use. Every
// conversion starts from the converter's initial state, because the
// converters are shared by all translations of the process. iconv reports
// an invalid input sequence and an unconvertible character alike (EILSEQ);
// the layer tells them apart by converting the offending character once more
// to UTF-8, which every valid character has.
#include "ldap-iconv.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ldap.h"
#include "memory.h"
#include "ucsconv.h"

extern "C" {
LDAP_API ldap_iconv_t mode_LocalToUtf8 = 0;
LDAP_API ldap_iconv_t mode_Utf8ToLocal = 0;
LDAP_API ldap_iconv_t mode_LocalToUnicode = 0;
LDAP_API ldap_iconv_t mode_UnicodeToLocal = 0;

LDAP_API int flag_LocalToUtf8 = 0;
LDAP_API int flag_Utf8ToLocal = 0;
LDAP_API int flag_LocalToUnicode = 0;
LDAP_API int flag_UnicodeToLocal = 0;
}

namespace {

constexpr size_t kNameRoom = 64;
constexpr unsigned kConverterSlots = 64;
// Bytes of UCS-2 handled per step by the routines that go by way of UCS-2.
constexpr size_t kUcs2Block = 8192;
// Characters of UTF-8 taken per step by utf8_transform_then_translate.
constexpr size_t kUtf8BlockCharacters = 4096;
const char kUcs2Name[] = "UCS-2BE";

struct Converter {
    bool in_use;      // the slot belongs to a descriptor
    bool open;        // cd converts
    bool ucs2_open;   // ucs2 converts
    int direction;    // 1: local to named, 0: named to local
    iconv_t cd;       // between local and named
    iconv_t ucs2;     // between local and big-endian UCS-2, same direction
    char local[kNameRoom];
    char named[kNameRoom];
};

// Constant-initialised: every slot free.
Converter g_converters[kConverterSlots];

inline bool iconv_failed(size_t r) { return r == static_cast<size_t>(-1); }
inline bool open_failed(iconv_t cd) { return cd == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1)); }

const char *local_codeset() {
    const char *name = nl_langinfo(CODESET);
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// The name iconv is given for codeset: UCS-2 is always big-endian here.
const char *iconv_name(const char *codeset) {
    if (strcasecmp(codeset, "UCS-2") == 0 || strcasecmp(codeset, "UCS2") == 0) return kUcs2Name;
    return codeset;
}

Converter *find_converter(ldap_iconv_t descriptor) {
    if (descriptor == 0 || descriptor > kConverterSlots) return nullptr;
    Converter *c = &g_converters[descriptor - 1];
    return c->in_use ? c : nullptr;
}

// Claims a free slot; returns its descriptor, or 0 when all are taken.
ldap_iconv_t claim_converter() {
    for (unsigned i = 0; i < kConverterSlots; i++) {
        if (g_converters[i].in_use) continue;
        g_converters[i] = Converter{};
        g_converters[i].in_use = true;
        return i + 1;
    }
    return 0;
}

void close_converter(Converter *c) {
    if (c->open) iconv_close(c->cd);
    if (c->ucs2_open) iconv_close(c->ucs2);
    c->open = false;
    c->ucs2_open = false;
}

int open_error(int err) {
    switch (err) {
        case EINVAL: return LDAP_PARAM_ERROR;  // unknown code set or pair
        case ENOMEM: return LDAP_NO_MEMORY;
        default: return LDAP_LOCAL_ERROR;
    }
}

// True when the bytes at in start with a character that is valid in source:
// it converts to UTF-8.
bool valid_character(const char *source, char *in, size_t inleft) {
    iconv_t probe = iconv_open("UTF-8", source);
    if (open_failed(probe)) return false;
    char buffer[32];
    char *out = buffer;
    size_t outleft = sizeof buffer;
    size_t r = iconv(probe, &in, &inleft, &out, &outleft);
    bool valid = out != buffer || (iconv_failed(r) && errno == E2BIG);
    iconv_close(probe);
    return valid;
}

// The result code of a conversion that stopped with err at in (source
// being the code set of the input).
int conversion_error(int err, const char *source, char *in, size_t inleft) {
    switch (err) {
        case E2BIG: return LDAP_XLATE_OUTPUT_OVERFLOW;
        case EINVAL: return LDAP_XLATE_INPUT_TRUNCATED;
        case EILSEQ: return valid_character(source, in, inleft) ? LDAP_XLATE_NO_TARGET_CHAR : LDAP_XLATE_BAD_INPUT_CHAR;
        default: return LDAP_LOCAL_ERROR;
    }
}

// The code set the input of c's conversions is in.
const char *source_of(const Converter *c) { return c->direction == 1 ? c->local : iconv_name(c->named); }

bool arguments_present(char **inbufp, unsigned long *inlenp, char **outbufp, unsigned long *outlenp) {
    return inbufp != nullptr && *inbufp != nullptr && inlenp != nullptr && outbufp != nullptr &&
           *outbufp != nullptr && outlenp != nullptr;
}

// The local/UCS-2 converter of c for the given direction, opened on first use.
int ucs2_converter(Converter *c, int direction, iconv_t *cd) {
    if (!c->open || c->direction != direction) return LDAP_PARAM_ERROR;
    if (!c->ucs2_open) {
        iconv_t u = direction == 1 ? iconv_open(kUcs2Name, c->local) : iconv_open(c->local, kUcs2Name);
        if (open_failed(u)) return open_error(errno);
        c->ucs2 = u;
        c->ucs2_open = true;
    }
    *cd = c->ucs2;
    return LDAP_SUCCESS;
}

// What both directions through UCS-2 do first: check the arguments, find
// the converter of descriptor (*c), open its local/UCS-2 converter for the
// direction (1: local to UTF-8, 0: UTF-8 to local) into *cd and reset its
// shift state. LDAP_SUCCESS, LDAP_PARAM_ERROR, or the code of a failed open.
int begin_ucs2_pass(ldap_iconv_t descriptor, int direction, char **inbufp, unsigned long *inlenp, char **outbufp,
                    unsigned long *outlenp, Converter **c, iconv_t *cd) {
    if (!arguments_present(inbufp, inlenp, outbufp, outlenp)) return LDAP_PARAM_ERROR;
    *c = find_converter(descriptor);
    if (*c == nullptr) return LDAP_PARAM_ERROR;
    int rc = ucs2_converter(*c, direction, cd);
    if (rc != LDAP_SUCCESS) return rc;
    iconv(*cd, nullptr, nullptr, nullptr, nullptr);
    return LDAP_SUCCESS;
}

// A conversion in progress: where input and output stand.
struct Cursor {
    char *in;
    size_t inleft;
    char *out;
    size_t outleft;
};

Cursor cursor_from(char **inbufp, unsigned long *inlenp, char **outbufp, unsigned long *outlenp) {
    return Cursor{*inbufp, static_cast<size_t>(*inlenp), *outbufp, static_cast<size_t>(*outlenp)};
}

void store_cursor(const Cursor &cur, char **inbufp, unsigned long *inlenp, char **outbufp,
                  unsigned long *outlenp) {
    *inbufp = cur.in;
    *inlenp = cur.inleft;
    *outbufp = cur.out;
    *outlenp = cur.outleft;
}

// Bytes of the UTF-8 sequence a lead byte starts, as convert_UTF8toUniCode
// reads it; 0 for a byte that starts none.
inline size_t utf8_sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xFE) == 0xFE) return 7;
    if ((b & 0xFC) == 0xFC) return 6;
    if ((b & 0xF8) == 0xF8) return 5;
    if ((b & 0xF0) == 0xF0) return 4;
    if ((b & 0xE0) == 0xE0) return 3;
    if ((b & 0xC0) == 0xC0) return 2;
    return 0;
}

// Converts one step of local text in cur by way of UCS-2. Returns
// LDAP_SUCCESS while there is more to do (*done false) or when all is
// converted (*done true), else the failure, with cur at the failing
// character. *grow asks for a full block on the next step.
int local_to_utf8_step(iconv_t cd, const char *local, Cursor *cur, bool *grow, bool *done) {
    unsigned char units[kUcs2Block];
    // Each unit takes at most 3 bytes of UTF-8: this many always fit.
    size_t room = cur->outleft / 3 * 2;
    if (room < 2) room = 2;
    if (room > sizeof units || *grow) room = sizeof units;
    *grow = false;

    char *in_before = cur->in;
    size_t inleft_before = cur->inleft;
    char *u = reinterpret_cast<char *>(units);
    size_t uleft = room;
    size_t r = iconv(cd, &cur->in, &cur->inleft, &u, &uleft);
    int err = iconv_failed(r) ? errno : 0;
    size_t produced = room - uleft;

    if (produced > 0) {
        unsigned char *utf8 = nullptr;
        unsigned int utf8_length = 0;
        int rc = convert_UniCodetoUTF8(units, static_cast<unsigned int>(produced), 2, &utf8, &utf8_length);
        if (rc == LDAP_SUCCESS && utf8_length > cur->outleft) rc = LDAP_XLATE_OUTPUT_OVERFLOW;
        if (rc != LDAP_SUCCESS) {
            convert_free(utf8);
            cur->in = in_before;
            cur->inleft = inleft_before;
            return rc;
        }
        std::memcpy(cur->out, utf8, utf8_length);
        cur->out += utf8_length;
        cur->outleft -= utf8_length;
        convert_free(utf8);
    }
    if (err == 0) {
        *done = true;
        return LDAP_SUCCESS;
    }
    if (err == E2BIG) {
        // The block was full; or one character needs more units than the
        // room allowed, which a full block gives it.
        if (produced == 0) {
            if (room == sizeof units) return LDAP_XLATE_OUTPUT_OVERFLOW;
            *grow = true;
        }
        return LDAP_SUCCESS;
    }
    return conversion_error(err, local, cur->in, cur->inleft);
}

// Converts one step of UTF-8 in cur to local text by way of UCS-2: the
// characters up to the next one that cannot go (or a block of them).
// Returns and sets *done as local_to_utf8_step.
int utf8_to_local_step(iconv_t cd, Cursor *cur, bool *done) {
    const auto *p = reinterpret_cast<const unsigned char *>(cur->in);
    size_t bytes = 0, characters = 0;
    int stop = LDAP_SUCCESS;
    while (characters < kUtf8BlockCharacters && bytes < cur->inleft) {
        size_t n = utf8_sequence_length(p[bytes]);
        if (n == 0) {
            stop = LDAP_XLATE_BAD_INPUT_CHAR;
            break;
        }
        if (n > cur->inleft - bytes) {
            stop = LDAP_XLATE_INPUT_TRUNCATED;
            break;
        }
        if (n >= 4) {
            stop = LDAP_XLATE_NO_TARGET_CHAR;  // beyond UCS-2
            break;
        }
        bytes += n;
        characters++;
    }
    if (bytes > 0) {
        unsigned char *units = nullptr;
        unsigned int units_length = 0, width = 0;
        int rc = convert_UTF8toUniCode(p, static_cast<unsigned int>(bytes), &units, &units_length, &width);
        if (rc != LDAP_SUCCESS) return rc;
        qorldap::unique_free<unsigned char> owner(units);
        char *u = reinterpret_cast<char *>(units);
        size_t uleft = units_length;
        size_t r = iconv(cd, &u, &uleft, &cur->out, &cur->outleft);
        int err = iconv_failed(r) ? errno : 0;
        // Input advances by the characters whose units were consumed.
        size_t consumed = (units_length - uleft) / 2;
        size_t advance = 0;
        for (size_t k = 0; k < consumed; k++) advance += utf8_sequence_length(p[advance]);
        cur->in += advance;
        cur->inleft -= advance;
        if (err != 0) return conversion_error(err, kUcs2Name, u, uleft);
    }
    if (stop != LDAP_SUCCESS) return stop;
    *done = cur->inleft == 0;
    return LDAP_SUCCESS;
}

// Brings the output of cd back to the initial state; a failure is
// reported as a conversion's.
int finish_output(iconv_t cd, Cursor *cur) {
    if (!iconv_failed(iconv(cd, nullptr, nullptr, &cur->out, &cur->outleft))) return LDAP_SUCCESS;
    return errno == E2BIG ? LDAP_XLATE_OUTPUT_OVERFLOW : LDAP_LOCAL_ERROR;
}

}  // namespace

extern "C" {

LDAP_API const char *ldap_get_locale(void) {
    const char *name = setlocale(LC_CTYPE, nullptr);
    return name != nullptr ? name : "";
}

LDAP_API const char *ldap_get_iconv_local_codepage(void) { return local_codeset(); }

LDAP_API int ldap_init_iconv(ldap_iconv_t *descriptor, const char *codeset, int direction, int *reset) {
    if (descriptor == nullptr || codeset == nullptr) return LDAP_PARAM_ERROR;
    if (direction != 0 && direction != 1) return LDAP_PARAM_ERROR;
    const char *local = local_codeset();
    if (local == nullptr || std::strlen(local) >= kNameRoom) return LDAP_LOCAL_ERROR;
    if (std::strlen(codeset) >= kNameRoom) return LDAP_PARAM_ERROR;

    bool want_reset = reset != nullptr && *reset != 0;
    Converter *c = find_converter(*descriptor);
    if (c != nullptr && c->open && !want_reset && c->direction == direction && std::strcmp(c->local, local) == 0 &&
        std::strcmp(c->named, codeset) == 0)
        return LDAP_SUCCESS;

    ldap_iconv_t claimed = 0;
    if (c == nullptr) {
        claimed = claim_converter();
        if (claimed == 0) return LDAP_NO_MEMORY;
        c = find_converter(claimed);
    } else {
        close_converter(c);
    }
    const char *named = iconv_name(codeset);
    iconv_t cd = direction == 1 ? iconv_open(named, local) : iconv_open(local, named);
    if (open_failed(cd)) {
        int err = errno;
        if (claimed != 0) c->in_use = false;
        return open_error(err);
    }
    c->cd = cd;
    c->open = true;
    c->direction = direction;
    std::strcpy(c->local, local);
    std::strcpy(c->named, codeset);
    if (claimed != 0) *descriptor = claimed;
    if (reset != nullptr) *reset = 0;
    return LDAP_SUCCESS;
}

LDAP_API void ldap_close_iconv(ldap_iconv_t *descriptor) {
    if (descriptor == nullptr) return;
    Converter *c = find_converter(*descriptor);
    if (c != nullptr) {
        close_converter(c);
        c->in_use = false;
    }
    *descriptor = 0;
}

LDAP_API int iconv_safe(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp, char **outbufp,
                        unsigned long *outlenp) {
    if (!arguments_present(inbufp, inlenp, outbufp, outlenp)) return LDAP_PARAM_ERROR;
    Converter *c = find_converter(descriptor);
    if (c == nullptr || !c->open) return LDAP_PARAM_ERROR;

    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    Cursor cur = cursor_from(inbufp, inlenp, outbufp, outlenp);
    int rc = LDAP_SUCCESS;
    if (iconv_failed(iconv(c->cd, &cur.in, &cur.inleft, &cur.out, &cur.outleft)))
        rc = conversion_error(errno, source_of(c), cur.in, cur.inleft);
    else
        rc = finish_output(c->cd, &cur);
    store_cursor(cur, inbufp, inlenp, outbufp, outlenp);
    return rc;
}

LDAP_API int translate_then_utf8_transform(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp,
                                           char **outbufp, unsigned long *outlenp) {
    Converter *c = nullptr;
    iconv_t cd;
    int rc = begin_ucs2_pass(descriptor, 1, inbufp, inlenp, outbufp, outlenp, &c, &cd);
    if (rc != LDAP_SUCCESS) return rc;
    Cursor cur = cursor_from(inbufp, inlenp, outbufp, outlenp);
    bool grow = false, done = cur.inleft == 0;
    while (!done && rc == LDAP_SUCCESS) rc = local_to_utf8_step(cd, c->local, &cur, &grow, &done);
    store_cursor(cur, inbufp, inlenp, outbufp, outlenp);
    return rc;
}

LDAP_API int utf8_transform_then_translate(ldap_iconv_t descriptor, char **inbufp, unsigned long *inlenp,
                                           char **outbufp, unsigned long *outlenp) {
    Converter *c = nullptr;
    iconv_t cd;
    int rc = begin_ucs2_pass(descriptor, 0, inbufp, inlenp, outbufp, outlenp, &c, &cd);
    if (rc != LDAP_SUCCESS) return rc;
    Cursor cur = cursor_from(inbufp, inlenp, outbufp, outlenp);
    bool done = cur.inleft == 0;
    while (!done && rc == LDAP_SUCCESS) rc = utf8_to_local_step(cd, &cur, &done);
    if (rc == LDAP_SUCCESS) rc = finish_output(cd, &cur);
    store_cursor(cur, inbufp, inlenp, outbufp, outlenp);
    return rc;
}

}  // extern "C"
