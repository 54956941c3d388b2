// velk_double.cpp: a stand-in for the SSL toolkit, for the tests.
//
// Exports the seventeen entry points of velkssl.h and the control functions
// of velk_double.h. It keeps its handles, attributes and log in fixed
// storage, so that an entry point never allocates: the allocation-failure
// fixture of a test then fails only the library's allocations. Replies of
// velk_attribute_get_buffer chosen by a test are the one exception: their
// blocks are allocated, with exactly the bytes chosen, when the test chooses
// them. All state is guarded by one mutex; reads and writes on a secure
// socket run outside it, on the descriptor set as VELK_FD, and pass the bytes
// through unchanged.
//
// Built several times: with OMIT_<symbol> defined, the entry point <symbol>
// is left out, for the tests of a toolkit that lacks it.
#include "velk_double.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plays the toolkit with a table of objects whose addresses serve as the handles. An entry point
// takes the lock, formats the handle's name, asks next_result() for the code a test scripted, and
// only when that is 0 goes on to check its arguments and do its work; at the end it records a log
// line with the outcome. Closed objects keep their slots, so late use of a handle is recognised
// and counted as misuse. Tests set scripts and replies before the calls they are meant for, then
// read the log and counters.
constexpr int kInvalidHandle = 1;          // VELK_INVALID_HANDLE
constexpr int kInsufficientStorage = 4;    // VELK_INSUFFICIENT_STORAGE
constexpr int kIoError = 406;              // VELK_ERROR_IO

// Slots aren't reused after a close, so this bounds the handles opened in the whole life of the
// process, not those open at one time.
constexpr int kMaxObjects = 4096;
// Distinct ids that one handle can hold. Setting a known id again reuses its slot; a ninth id gets
// kInsufficientStorage.
constexpr int kMaxAttributes = 8;
// Includes the terminating NUL, so the longest text that can be stored has 255 bytes.
constexpr int kTextRoom = 256;
constexpr int kMaxLines = 4096;
// Includes the terminating NUL; vsnprintf() cuts a longer line to 319 characters.
constexpr int kLineRoom = 320;
constexpr int kMaxScripts = 64;
constexpr int kMaxReplies = 16;

// Indexes both g_calls and kEntryNames, so the order must match the names below. kEntries stays
// last because it is the size of both arrays.
enum Entry {
    kEnvOpen,
    kEnvClose,
    kEnvInit,
    kSocOpen,
    kSocInit,
    kSocClose,
    kSocRead,
    kSocWrite,
    kSetBuffer,
    kGetBuffer,
    kSetNumeric,
    kGetNumeric,
    kSetEnum,
    kGetEnum,
    kSetCallback,
    kGetCertInfo,
    kGetCertByLabel,
    kEntries
};

// velk_double_script() finds an entry point by these strings. The size is fixed by kEntries, so a
// forgotten name would leave a null pointer at the end for strcmp() to read.
const char *const kEntryNames[kEntries] = {
    "velk_environment_open",
    "velk_environment_close",
    "velk_environment_init",
    "velk_secure_soc_open",
    "velk_secure_soc_init",
    "velk_secure_soc_close",
    "velk_secure_soc_read",
    "velk_secure_soc_write",
    "velk_attribute_set_buffer",
    "velk_attribute_get_buffer",
    "velk_attribute_set_numeric_value",
    "velk_attribute_get_numeric_value",
    "velk_attribute_set_enum",
    "velk_attribute_get_enum",
    "velk_attribute_set_callback",
    "velk_attribute_get_cert_info",
    "velk_get_cert_by_label",
};

// One slot serves buffer, numeric and enum attributes alike: text and length for the first, value
// for the other two. Lookup goes by id alone, so ids of different kinds must differ to have
// separate slots.
struct Attribute {
    int id;
    int value;
    int length;
    char text[kTextRoom];
};

struct Object {
    char name[16];
    bool environment;
    bool closed;
    // A copy of the VELK_FD attribute, or -1 until that is set; reads and writes use this field.
    int fd;
    int count;
    Attribute attributes[kMaxAttributes];
};

struct Script {
    int entry;
    // The call it applies to, counted from 1 since the last reset; 0 matches each call.
    int nth;
    int rc;
};

struct Reply {
    int id;
    char *block;
    // The length reported to the caller. It is chosen separately from the size of block and may
    // differ from it.
    int length;
};

// Not recursive: the helpers below expect the caller to hold it and must not take it themselves.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Object g_objects[kMaxObjects];
int g_object_count = 0;
int g_environments = 0;
int g_sockets = 0;
char g_lines[kMaxLines][kLineRoom];
int g_line_count = 0;
bool g_recording = true;
Script g_scripts[kMaxScripts];
int g_script_count = 0;
int g_calls[kEntries];
Reply g_replies[kMaxReplies];
int g_reply_count = 0;
// When set, velk_attribute_get_buffer() fills its outputs even if it returns an error, so a test
// can check that a caller ignores them.
bool g_store_on_failure = false;
int g_misuse = 0;
// An array rather than a string literal because the entry point hands it out as a non-const char
// pointer.
char g_default_cipher[] = "0A";

class Lock {
  public:
    Lock() { pthread_mutex_lock(&g_mutex); }
    ~Lock() { pthread_mutex_unlock(&g_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

__attribute__((format(printf, 1, 2))) void record(const char *format, ...) {
    // Once the table is full further lines are dropped; the recorded ones are never overwritten.
    if (!g_recording || g_line_count >= kMaxLines) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(g_lines[g_line_count++], kLineRoom, format, ap);
    va_end(ap);
}

// Counts a call of entry and returns the code chosen for it, 0 by default.
int next_result(Entry entry) {
    // Counted before the search, so the first call has n = 1. The first matching script wins: with
    // {read, 0, 406} added before {read, 2, 5}, the second read still returns 406. A script for
    // one call must therefore be added ahead of one for all calls.
    int n = ++g_calls[entry];
    for (int i = 0; i < g_script_count; i++) {
        const Script &s = g_scripts[i];
        if (s.entry == entry && (s.nth == 0 || s.nth == n)) return s.rc;
    }
    return 0;
}

Object *object_of(velk_handle handle) {
    auto *p = static_cast<Object *>(handle);
    // The upper bound is the number of slots handed out, so a pointer to a slot not yet opened
    // counts as unknown too. The address is compared before anything is read through it.
    if (p < g_objects || p >= g_objects + g_object_count) return nullptr;
    return p;
}

// The object of handle, or nullptr for NULL and (counted as misuse) for a
// closed or unknown handle.
Object *usable(velk_handle handle) {
    if (handle == nullptr) return nullptr;
    Object *o = object_of(handle);
    if (o == nullptr || o->closed) {
        // Only closed and unknown handles count. An open handle of the wrong kind passes here, and
        // the callers that care check environment themselves.
        g_misuse++;
        return nullptr;
    }
    return o;
}

const char *name_of(velk_handle handle) {
    if (handle == nullptr) return "null";
    Object *o = object_of(handle);
    if (o == nullptr) return "?";
    return o->name;
}

// The log name, marked with "!" for a closed handle.
const char *shown_name(velk_handle handle, char *room, size_t size) {
    Object *o = object_of(handle);
    // Gives "S2" for an open socket and "S2!" once it is closed. A name takes at most 15
    // characters, so with the mark and the NUL 17 bytes suffice; callers provide 24.
    std::snprintf(room, size, "%s%s", name_of(handle), o != nullptr && o->closed ? "!" : "");
    return room;
}

Object *new_object(bool environment) {
    if (g_object_count >= kMaxObjects) return nullptr;
    Object *o = &g_objects[g_object_count++];
    std::memset(o, 0, sizeof *o);
    o->environment = environment;
    // Zero would be a valid descriptor, so the cleared memory can't stand for "not set".
    o->fd = -1;
    // Environments and sockets are numbered separately, in order of opening: one environment and
    // two sockets become E1, S1 and S2.
    int number = environment ? ++g_environments : ++g_sockets;
    std::snprintf(o->name, sizeof o->name, "%c%d", environment ? 'E' : 'S', number);
    return o;
}

Attribute *attribute(Object *o, int id, bool create) {
    for (int i = 0; i < o->count; i++) {
        if (o->attributes[i].id == id) return &o->attributes[i];
    }
    // Without create, nullptr means the id was never set; with create, it means the table of this
    // object is full.
    if (!create || o->count >= kMaxAttributes) return nullptr;
    Attribute *a = &o->attributes[o->count++];
    std::memset(a, 0, sizeof *a);
    a->id = id;
    return a;
}

Reply *reply_for(int id) {
    for (int i = 0; i < g_reply_count; i++) {
        if (g_replies[i].id == id) return &g_replies[i];
    }
    return nullptr;
}

int open_count(bool environment) {
    int n = 0;
    for (int i = 0; i < g_object_count; i++) {
        if (g_objects[i].environment == environment && !g_objects[i].closed) n++;
    }
    return n;
}

// The descriptor of a usable secure socket, or -1.
int descriptor_of(velk_handle soc) {
    // Goes through usable(), so asking for the descriptor of a closed socket also counts as
    // misuse.
    Object *o = usable(soc);
    return o != nullptr ? o->fd : -1;
}

}  // namespace

extern "C" {

// ---- Entry points ------------------------------------------------------------------

#ifndef OMIT_velk_environment_open
VELK_API int velk_environment_open(velk_handle *env) {
    Lock lock;
    int rc = next_result(kEnvOpen);
    Object *o = nullptr;
    // A missing output pointer is ruled out before an object is taken, so the failing call uses up
    // no slot.
    if (rc == 0 && env != nullptr) {
        o = new_object(true);
        if (o == nullptr) rc = kInsufficientStorage;
    }
    if (rc == 0 && env == nullptr) rc = kInvalidHandle;
    if (rc == 0) *env = o;
    // o is read only on success, since it is still null after a failure. A first successful call
    // logs "velk_environment_open() = 0 E1".
    record("velk_environment_open() = %d%s%s", rc, rc == 0 ? " " : "", rc == 0 ? o->name : "");
    return rc;
}
#endif

#ifndef OMIT_velk_environment_close
VELK_API int velk_environment_close(velk_handle *env) {
    Lock lock;
    char shown[24];
    velk_handle h = env != nullptr ? *env : nullptr;
    // Formatted before the close, so the line shows the handle as the caller passed it, without
    // the mark for a closed one.
    shown_name(h, shown, sizeof shown);
    int rc = next_result(kEnvClose);
    Object *o = nullptr;
    // A scripted failure leaves the object open and the caller's variable untouched, so
    // velk_double_open_environments() still counts it.
    if (rc == 0) {
        o = usable(h);
        if (o == nullptr || !o->environment) rc = kInvalidHandle;
    }
    if (rc == 0) {
        o->closed = true;
        *env = nullptr;
    }
    record("velk_environment_close(%s) = %d", shown, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_environment_init
// Keeps no record that it ran: the other entry points don't check whether a handle was
// initialised.
VELK_API int velk_environment_init(velk_handle env) {
    Lock lock;
    char shown[24];
    shown_name(env, shown, sizeof shown);
    int rc = next_result(kEnvInit);
    if (rc == 0 && usable(env) == nullptr) rc = kInvalidHandle;
    record("velk_environment_init(%s) = %d", shown, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_secure_soc_open
VELK_API int velk_secure_soc_open(velk_handle env, velk_handle *soc) {
    Lock lock;
    char shown[24];
    shown_name(env, shown, sizeof shown);
    int rc = next_result(kSocOpen);
    if (rc == 0) {
        // Only an open environment will do. The new socket keeps no link to it, so closing the
        // environment later leaves its sockets open in the counts.
        Object *e = usable(env);
        if (e == nullptr || !e->environment || soc == nullptr) rc = kInvalidHandle;
    }
    Object *o = nullptr;
    if (rc == 0) {
        o = new_object(false);
        if (o == nullptr) rc = kInsufficientStorage;
    }
    if (rc == 0) *soc = o;
    record("velk_secure_soc_open(%s) = %d%s%s", shown, rc, rc == 0 ? " " : "", rc == 0 ? o->name : "");
    return rc;
}
#endif

#ifndef OMIT_velk_secure_soc_init
// No handshake takes place and nothing is sent on the descriptor; a test that needs a failed
// handshake scripts the code.
VELK_API int velk_secure_soc_init(velk_handle soc) {
    Lock lock;
    char shown[24];
    shown_name(soc, shown, sizeof shown);
    int rc = next_result(kSocInit);
    if (rc == 0 && usable(soc) == nullptr) rc = kInvalidHandle;
    record("velk_secure_soc_init(%s) = %d", shown, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_secure_soc_close
VELK_API int velk_secure_soc_close(velk_handle *soc) {
    Lock lock;
    char shown[24];
    velk_handle h = soc != nullptr ? *soc : nullptr;
    shown_name(h, shown, sizeof shown);
    int rc = next_result(kSocClose);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(h);
        if (o == nullptr || o->environment) rc = kInvalidHandle;
    }
    if (rc == 0) {
        // Only marks the object. The descriptor set as VELK_FD isn't closed and remains the
        // business of whoever opened it.
        o->closed = true;
        *soc = nullptr;
    }
    record("velk_secure_soc_close(%s) = %d", shown, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_secure_soc_read
VELK_API int velk_secure_soc_read(velk_handle soc, char *buffer, int size, int *moved) {
    char shown[24];
    int rc, fd;
    {
        // The lock covers only the lookup. Held during recv(), it would stall the other threads'
        // calls for as long as the peer stays silent.
        Lock lock;
        shown_name(soc, shown, sizeof shown);
        rc = next_result(kSocRead);
        fd = descriptor_of(soc);
    }
    ssize_t n = 0;
    // A scripted failure skips recv(), so bytes already waiting stay in the socket for the next
    // read.
    if (rc == 0) {
        if (fd < 0 || buffer == nullptr || size < 0 || moved == nullptr) {
            rc = kInvalidHandle;
        } else {
            do {
                n = recv(fd, buffer, static_cast<size_t>(size), 0);
            } while (n == -1 && errno == EINTR);
            // Includes a non-blocking descriptor with nothing to read; only an interrupted call is
            // repeated.
            if (n < 0) rc = kIoError;
        }
    }
    // When the peer has closed the connection, recv() returns 0 and the call succeeds with *moved
    // at 0.
    if (rc == 0) *moved = static_cast<int>(n);
    Lock lock;
    // Logs the size asked for, then the code and the bytes received: 4 bytes read into a 10-byte
    // buffer give "(S1, 10) = 0 4".
    record("velk_secure_soc_read(%s, %d) = %d %d", shown, size, rc, rc == 0 ? static_cast<int>(n) : 0);
    return rc;
}
#endif

#ifndef OMIT_velk_secure_soc_write
VELK_API int velk_secure_soc_write(velk_handle soc, const char *buffer, int size, int *moved) {
    char shown[24];
    int rc, fd;
    {
        Lock lock;
        shown_name(soc, shown, sizeof shown);
        rc = next_result(kSocWrite);
        fd = descriptor_of(soc);
    }
    ssize_t n = 0;
    if (rc == 0) {
        if (fd < 0 || buffer == nullptr || size < 0 || moved == nullptr) {
            rc = kInvalidHandle;
        } else {
            do {
                // MSG_NOSIGNAL turns a write to a closed connection into an error code, where
                // SIGPIPE would by default end the test process.
                n = send(fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
            } while (n == -1 && errno == EINTR);
            if (n < 0) rc = kIoError;
        }
    }
    // May be less than size, because a short send() isn't continued; the caller has to send the
    // rest.
    if (rc == 0) *moved = static_cast<int>(n);
    Lock lock;
    record("velk_secure_soc_write(%s, %d) = %d %d", shown, size, rc, rc == 0 ? static_cast<int>(n) : 0);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_set_buffer
VELK_API int velk_attribute_set_buffer(velk_handle handle, VELK_BUF_ID id, const char *buffer, int length) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kSetBuffer);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(handle);
        if (o == nullptr || buffer == nullptr) rc = kInvalidHandle;
    }
    int n = 0;
    if (rc == 0) {
        // A length of 0 means that buffer is NUL-terminated and is measured here; "abc" with
        // length 0 is stored with length 3.
        n = length != 0 ? length : static_cast<int>(std::strlen(buffer));
        Attribute *a = attribute(o, id, true);
        // n must stay below kTextRoom to leave space for the NUL written after the copy: 255 bytes
        // fit, 256 don't.
        if (a == nullptr || n < 0 || n >= kTextRoom) {
            rc = kInsufficientStorage;
        } else {
            std::memcpy(a->text, buffer, static_cast<size_t>(n));
            a->text[n] = '\0';
            a->length = n;
        }
    }
    // Logs the length argument as passed, so a measured text shows 0 here.
    record("velk_attribute_set_buffer(%s, %d, \"%.200s\", %d) = %d", shown, static_cast<int>(id),
           buffer != nullptr ? buffer : "(null)", length, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_get_buffer
VELK_API int velk_attribute_get_buffer(velk_handle handle, VELK_BUF_ID id, char **buffer, int *length) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kGetBuffer);
    // Looked up even after a scripted failure, since g_store_on_failure may still need the object.
    Object *o = usable(handle);
    if (rc == 0 && (o == nullptr || buffer == nullptr || length == nullptr)) rc = kInvalidHandle;
    // The sources are tried in order: a reply chosen by the test, the value set on this handle,
    // the default cipher, and on success a null buffer with length 0. The caller gets a pointer
    // into the double's own storage and must not free it.
    if ((rc == 0 || g_store_on_failure) && buffer != nullptr && length != nullptr) {
        if (Reply *r = reply_for(id)) {
            *buffer = r->block;
            *length = r->length;
        } else if (Attribute *a = o != nullptr ? attribute(o, id, false) : nullptr) {
            *buffer = a->text;
            *length = a->length;
        } else if (id == VELK_CONNECT_CIPHER_SPEC && o != nullptr) {
            *buffer = g_default_cipher;
            *length = 2;
        } else if (rc == 0) {
            *buffer = nullptr;
            *length = 0;
        }
    }
    record("velk_attribute_get_buffer(%s, %d) = %d", shown, static_cast<int>(id), rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_set_numeric_value
VELK_API int velk_attribute_set_numeric_value(velk_handle handle, VELK_NUM_ID id, int value) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kSetNumeric);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(handle);
        if (o == nullptr) rc = kInvalidHandle;
    }
    if (rc == 0) {
        Attribute *a = attribute(o, id, true);
        if (a == nullptr) {
            rc = kInsufficientStorage;
        } else {
            a->value = value;
            // Copied so that descriptor_of() finds it without searching the attributes.
            if (id == VELK_FD) o->fd = value;
        }
    }
    record("velk_attribute_set_numeric_value(%s, %d, %d) = %d", shown, static_cast<int>(id), value, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_get_numeric_value
VELK_API int velk_attribute_get_numeric_value(velk_handle handle, VELK_NUM_ID id, int *value) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kGetNumeric);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(handle);
        if (o == nullptr || value == nullptr) rc = kInvalidHandle;
    }
    // An attribute that was never set reads as 0 and is no error.
    if (rc == 0) {
        // Bytes pass straight through: nothing is ever held back.
        Attribute *a = id == VELK_BYTES_PENDING ? nullptr : attribute(o, id, false);
        *value = a != nullptr ? a->value : 0;
    }
    record("velk_attribute_get_numeric_value(%s, %d) = %d", shown, static_cast<int>(id), rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_set_enum
VELK_API int velk_attribute_set_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE value) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kSetEnum);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(handle);
        if (o == nullptr) rc = kInvalidHandle;
    }
    if (rc == 0) {
        // Kept in the same value field that numeric attributes use.
        Attribute *a = attribute(o, id, true);
        if (a == nullptr) {
            rc = kInsufficientStorage;
        } else {
            a->value = value;
        }
    }
    record("velk_attribute_set_enum(%s, %d, %d) = %d", shown, static_cast<int>(id), static_cast<int>(value), rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_get_enum
VELK_API int velk_attribute_get_enum(velk_handle handle, VELK_ENUM_ID id, VELK_ENUM_VALUE *value) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kGetEnum);
    Object *o = nullptr;
    if (rc == 0) {
        o = usable(handle);
        if (o == nullptr || value == nullptr) rc = kInvalidHandle;
    }
    if (rc == 0) {
        Attribute *a = attribute(o, id, false);
        *value = static_cast<VELK_ENUM_VALUE>(a != nullptr ? a->value : 0);
    }
    record("velk_attribute_get_enum(%s, %d) = %d", shown, static_cast<int>(id), rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_set_callback
// The callback is neither stored nor called; the log shows only whether one was given.
VELK_API int velk_attribute_set_callback(velk_handle handle, int id, void *callback) {
    Lock lock;
    char shown[24];
    shown_name(handle, shown, sizeof shown);
    int rc = next_result(kSetCallback);
    if (rc == 0 && usable(handle) == nullptr) rc = kInvalidHandle;
    record("velk_attribute_set_callback(%s, %d, %s) = %d", shown, id, callback != nullptr ? "fn" : "null", rc);
    return rc;
}
#endif

#ifndef OMIT_velk_attribute_get_cert_info
VELK_API int velk_attribute_get_cert_info(velk_handle soc, int id, void **info) {
    Lock lock;
    char shown[24];
    shown_name(soc, shown, sizeof shown);
    int rc = next_result(kGetCertInfo);
    if (rc == 0 && (usable(soc) == nullptr || info == nullptr)) rc = kInvalidHandle;
    // Success comes with a null pointer: the double has no certificates to describe.
    if (rc == 0) *info = nullptr;
    record("velk_attribute_get_cert_info(%s, %d) = %d", shown, id, rc);
    return rc;
}
#endif

#ifndef OMIT_velk_get_cert_by_label
VELK_API int velk_get_cert_by_label(velk_handle env, const char *label, void **cert) {
    Lock lock;
    char shown[24];
    shown_name(env, shown, sizeof shown);
    int rc = next_result(kGetCertByLabel);
    if (rc == 0 && (usable(env) == nullptr || cert == nullptr)) rc = kInvalidHandle;
    // The label is only logged and never looked up, so each successful call yields null.
    if (rc == 0) *cert = nullptr;
    record("velk_get_cert_by_label(%s, \"%.200s\") = %d", shown, label != nullptr ? label : "(null)", rc);
    return rc;
}
#endif

// ---- Control ----------------------------------------------------------------------------

VELK_API void velk_double_reset(void) {
    // Objects and their numbering are left alone, so handles opened earlier remain valid and the
    // next environment after E1 is E2 even across a reset.
    Lock lock;
    g_line_count = 0;
    g_script_count = 0;
    std::memset(g_calls, 0, sizeof g_calls);
    // Ends the life of the blocks handed out by velk_attribute_get_buffer() and
    // velk_double_reply_block().
    for (int i = 0; i < g_reply_count; i++) std::free(g_replies[i].block);
    g_reply_count = 0;
    g_store_on_failure = false;
    g_misuse = 0;
    g_recording = true;
}

VELK_API void velk_double_script(const char *entry, int nth, int rc) {
    Lock lock;
    for (int e = 0; e < kEntries; e++) {
        if (std::strcmp(kEntryNames[e], entry) != 0) continue;
        if (g_script_count < kMaxScripts) g_scripts[g_script_count++] = Script{e, nth, rc};
        return;
    }
    // A misspelt name stops the test program at once; otherwise the script would silently never
    // match.
    std::fprintf(stderr, "velk_double_script: no entry point %s\n", entry);
    std::abort();
}

VELK_API void velk_double_reply(int id, const char *bytes, int nbytes, int length) {
    Lock lock;
    // One reply is kept for each id, whatever the handle. A second one for the same id frees the
    // old block, so pointers to it must no longer be used.
    Reply *r = reply_for(id);
    if (r == nullptr) {
        if (g_reply_count >= kMaxReplies) std::abort();
        r = &g_replies[g_reply_count++];
        r->id = id;
    } else {
        std::free(r->block);
    }
    // Null bytes make a reply whose buffer is null, still reported with the chosen length.
    r->block = nullptr;
    if (bytes != nullptr) {
        // Exactly the chosen bytes, so that a read past them is caught.
        r->block = static_cast<char *>(std::malloc(nbytes > 0 ? static_cast<size_t>(nbytes) : 0));
        if (nbytes > 0) std::memcpy(r->block, bytes, static_cast<size_t>(nbytes));
    }
    // Taken as given: 2 bytes with length 5 produce a block of 2 bytes that is announced as 5.
    r->length = length;
}

VELK_API const char *velk_double_reply_block(int id) {
    Lock lock;
    Reply *r = reply_for(id);
    return r != nullptr ? r->block : nullptr;
}

VELK_API void velk_double_store_on_failure(int on) {
    Lock lock;
    g_store_on_failure = on != 0;
}

VELK_API void velk_double_record(int on) {
    Lock lock;
    g_recording = on != 0;
}

VELK_API int velk_double_log(char *out, int room) {
    Lock lock;
    int total = 0;
    for (int i = 0; i < g_line_count; i++) {
        // Once the room is used up snprintf() gets a null pointer and size 0, and merely measures.
        // With the lines "ab" and "cd" and room 5, the first writes 3 bytes, the second fits only
        // "c" and a NUL, and 6 is returned.
        int n = std::snprintf(out != nullptr && total < room ? out + total : nullptr,
                              out != nullptr && total < room ? static_cast<size_t>(room - total) : 0, "%s\n",
                              g_lines[i]);
        // n leaves out the NUL, so the next line overwrites it and the text stays in one piece. A
        // total of room or more tells the caller that the text was cut.
        total += n;
    }
    if (out != nullptr && room > 0 && total >= room) out[room - 1] = '\0';
    return total;
}

VELK_API int velk_double_misuse(void) {
    Lock lock;
    return g_misuse;
}

VELK_API int velk_double_open_environments(void) {
    Lock lock;
    return open_count(true);
}

VELK_API int velk_double_open_sockets(void) {
    Lock lock;
    return open_count(false);
}

VELK_API const char *velk_double_name(velk_handle handle) {
    Lock lock;
    // The pointer stays usable after the lock is released, because a name lives in a slot that is
    // never reused.
    return name_of(handle);
}

}  // extern "C"
