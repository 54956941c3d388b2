// sslenv.cpp: the SSL toolkit binding and the process's SSL environment.
//
// The toolkit is not linked: the first initialisation loads its shared
// library (velkLibrary) and resolves its seventeen entry points into the
// global pointers through which every SSL call of the library goes; the
// binding then stays for the life of the process. Left at its default name,
// the toolkit is looked for as the file named by QORLDAP_VELK_LIBRARY (read
// with secure_getenv), else beside the shared client library, else in the
// library directory of the installation, else by the loader's search path. One toolkit environment,
// which holds the key database, serves the whole process, and handles share
// it through a reference record (Velk_Env_Ref). An initialisation makes a new
// current environment; the one it replaces stays open for as long as a
// handle points at it, so a handle can always reach the environment it was
// given. The binding, the current environment and every reference record are
// guarded by SslMutex. The module also names the toolkit's result codes,
// offers three attribute queries and builds the default key database name.
// The key database password is handed to the toolkit and to nothing else: it
// is never copied or traced.
#include "sslenv.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap-int.h"
#include "memory.h"
#include "pathenv.h"
#include "trace.h"

namespace {

char g_default_library[] = "libvelk5ssl.so";

// The toolkit's full path in the installation's library directory, compiled
// in by the build (CMakeLists.txt); it serves a client library linked
// statically into a program, which has no directory of its own.
#ifdef QORLDAP_VELK_INSTALLED_PATH
constexpr const char *kInstalledToolkit = QORLDAP_VELK_INSTALLED_PATH;
#else
constexpr const char *kInstalledToolkit = nullptr;
#endif

// The environment variable naming the toolkit's full path, for a toolkit
// kept elsewhere. Programs running with raised privileges never read it.
constexpr char kToolkitVariable[] = "QORLDAP_VELK_LIBRARY";

}  // namespace

extern "C" {

LDAP_API char *velkLibrary = g_default_library;
LDAP_API pLoadHandle pLoadVelk = nullptr;

LDAP_API velk_environment_open_fn pVelkEnvOpen = nullptr;
LDAP_API velk_environment_close_fn pVelkEnvClose = nullptr;
LDAP_API velk_environment_init_fn pVelkEnvInit = nullptr;
LDAP_API velk_secure_soc_open_fn pVelkSecureSocOpen = nullptr;
LDAP_API velk_secure_soc_init_fn pVelkSecureSocInit = nullptr;
LDAP_API velk_secure_soc_close_fn pVelkSecureSocClose = nullptr;
LDAP_API velk_secure_soc_read_fn pVelkSecureSocRead = nullptr;
LDAP_API velk_secure_soc_write_fn pVelkSecureSocWrite = nullptr;
LDAP_API velk_attribute_set_buffer_fn pVelkAttributeSetBuffer = nullptr;
LDAP_API velk_attribute_get_buffer_fn pVelkAttributeGetBuffer = nullptr;
LDAP_API velk_attribute_set_numeric_value_fn pVelkAttributeSetNumericValue = nullptr;
LDAP_API velk_attribute_get_numeric_value_fn pVelkAttributeGetNumericValue = nullptr;
LDAP_API velk_attribute_set_enum_fn pVelkAttributeSetEnum = nullptr;
LDAP_API velk_attribute_get_enum_fn pVelkAttributeGetEnum = nullptr;
LDAP_API velk_attribute_set_callback_fn pVelkAttributeSetCallback = nullptr;
LDAP_API velk_attribute_get_cert_info_fn pVelkAttributeGetCertInfo = nullptr;
LDAP_API velk_get_cert_by_label_fn pVelkGetCertByLabel = nullptr;

LDAP_API Velk_Env_Ref *pCurrentVelkEnv = nullptr;
LDAP_API int doneVelkInit = 0;

}  // extern "C"

namespace {

using qorldap::CharPtr;

constexpr unsigned kProgress = LDAP_DEBUG_TRACE;
constexpr unsigned kError = LDAP_DEBUG_ERROR;

// Session timeout used when the caller passes 0, and the largest accepted.
int sslV3Timeout = 43200;
constexpr int kLongestTimeout = 86400;

constexpr char kDefaultKeyDirectory[] = "/usr/ldap";
constexpr char kDefaultKeyDatabase[] = "ldapkey.kdb";
constexpr char kDefaultStashFile[] = "ldapkey.sth";

// The longest cipher-spec string fixupCipherSpecs writes.
constexpr size_t kLongestCipherSpecs = 64;

// ---- The binding -------------------------------------------------------------

// One entry point: its symbol and the global pointer that receives it.
struct Binding {
    const char *symbol;
    void *pointer;
};

static_assert(sizeof(void *) == sizeof(velk_environment_open_fn), "function pointers are stored as addresses");

// The entry points in the order in which they are resolved, which is not the
// order in which the pointers are declared.
const Binding kResolveOrder[] = {
    {"velk_environment_open", &pVelkEnvOpen},
    {"velk_environment_close", &pVelkEnvClose},
    {"velk_environment_init", &pVelkEnvInit},
    {"velk_secure_soc_open", &pVelkSecureSocOpen},
    {"velk_secure_soc_init", &pVelkSecureSocInit},
    {"velk_secure_soc_close", &pVelkSecureSocClose},
    {"velk_secure_soc_read", &pVelkSecureSocRead},
    {"velk_secure_soc_write", &pVelkSecureSocWrite},
    {"velk_attribute_set_buffer", &pVelkAttributeSetBuffer},
    {"velk_attribute_get_buffer", &pVelkAttributeGetBuffer},
    {"velk_attribute_set_callback", &pVelkAttributeSetCallback},
    {"velk_attribute_get_cert_info", &pVelkAttributeGetCertInfo},
    {"velk_attribute_set_numeric_value", &pVelkAttributeSetNumericValue},
    {"velk_attribute_get_numeric_value", &pVelkAttributeGetNumericValue},
    {"velk_attribute_set_enum", &pVelkAttributeSetEnum},
    {"velk_attribute_get_enum", &pVelkAttributeGetEnum},
    {"velk_get_cert_by_label", &pVelkGetCertByLabel},
};

// ---- Result names ---------------------------------------------------------------

struct ResultName {
    int code;
    const char *text;
};

const ResultName kResultNames[] = {
    {1, "VELK_INVALID_HANDLE: RC=1"},
    {2, "VELK_API_NOT_AVAILABLE: RC=2"},
    {3, "VELK_INTERNAL_ERROR: RC=3"},
    {4, "VELK_INSUFFICIENT_STORAGE: RC=4"},
    {5, "VELK_INVALID_STATE: RC=5"},
    {6, "VELK_KEY_LABEL_NOT_FOUND: RC=6"},
    {7, "VELK_CERTIFICATE_NOT_AVAILABLE: RC=7"},
    {8, "VELK_ERROR_CERT_VALIDATION: RC=8"},
    {9, "VELK_ERROR_CRYPTO: RC=9"},
    {10, "VELK_ERROR_ASN: RC=10"},
    {11, "VELK_ERROR_LDAP: RC=11"},
    {12, "VELK_ERROR_UNKNOWN_ERROR: RC=12"},
    {101, "VELK_OPEN_CIPHER_ERROR: RC=101"},
    {102, "VELK_KEYFILE_IO_ERROR: RC=102"},
    {103, "VELK_KEYFILE_INVALID_FORMAT: RC=103"},
    {104, "VELK_KEYFILE_DUPLICATE_KEY: RC=104"},
    {105, "VELK_KEYFILE_DUPLICATE_LABEL: RC=105"},
    {106, "VELK_BAD_FORMAT_OR_INVALID_PASSWORD: RC=106"},
    {107, "VELK_KEYFILE_CERT_EXPIRED: RC=107"},
    {108, "VELK_ERROR_LOAD_VELKLIB: RC=108"},
    {201, "VELK_NO_KEYFILE_PASSWORD: RC=201"},
    {202, "VELK_KEYRING_OPEN_ERROR: RC=202"},
    {203, "VELK_RSA_TEMP_KEY_PAIR: RC=203"},
    {301, "VELK_CLOSE_FAILED: RC=301"},
    {401, "VELK_ERROR_BAD_DATE: RC=401"},
    {402, "VELK_ERROR_NO_CIPHERS: RC=402"},
    {403, "VELK_ERROR_NO_CERTIFICATE: RC=403"},
    {404, "VELK_ERROR_BAD_CERTIFICATE: RC=404"},
    {405, "VELK_ERROR_UNSUPPORTED_CERTIFICATE_TYPE: RC=405"},
    {406, "VELK_ERROR_IO: RC=406"},
    {407, "VELK_ERROR_BAD_KEYFILE_LABEL: RC=407"},
    {408, "VELK_ERROR_BAD_KEYFILE_PASSWORD: RC=408"},
    {409, "VELK_ERROR_BAD_KEY_LEN_FOR_EXPORT: RC=409"},
    {410, "VELK_ERROR_BAD_MESSAGE: RC=410"},
    {411, "VELK_ERROR_BAD_MAC: RC=411"},
    {412, "VELK_ERROR_UNSUPPORTED: RC=412"},
    {413, "VELK_ERROR_BAD_CERT_SIG: RC=413"},
    {414, "VELK_ERROR_BAD_CERT: RC=414"},
    {415, "VELK_ERROR_BAD_PEER: RC=415"},
    {416, "VELK_ERROR_PERMISSION_DENIED: RC=416"},
    {417, "VELK_ERROR_SELF_SIGNED: RC=417"},
    {418, "VELK_ERROR_NO_READ_FUNCTION: RC=418"},
    {419, "VELK_ERROR_NO_WRITE_FUNCTION: RC=419"},
    {420, "VELK_ERROR_SOCKET_CLOSED: RC=420"},
    {421, "VELK_ERROR_BAD_V2_CIPHER: RC=421"},
    {422, "VELK_ERROR_BAD_V3_CIPHER: RC=422"},
    {423, "VELK_ERROR_BAD_SEC_TYPE: RC=423"},
    {424, "VELK_ERROR_BAD_SEC_TYPE_COMBINATION: RC=424"},
    {425, "VELK_ERROR_HANDLE_CREATION_FAILED: RC=425"},
    {426, "VELK_ERROR_INITIALIZATION_FAILED: RC=426"},
    {427, "VELK_ERROR_LDAP_NOT_AVAILABLE: RC=427"},
    {428, "VELK_ERROR_NO_PRIVATE_KEY: RC=428"},
    {430, "VELK_ERROR_TIMED_OUT: RC=430"},
    {501, "VELK_INVALID_BUFFER_SIZE: RC=501"},
    {502, "VELK_WOULD_BLOCK: RC=502"},
    {601, "VELK_ERROR_NOT_SSLV3: RC=601"},
    {602, "VELK_MISC_INVALID_ID: RC=602"},
    {701, "VELK_ATTRIBUTE_INVALID_ID: RC=701"},
    {702, "VELK_ATTRIBUTE_INVALID_LENGTH: RC=702"},
    {703, "VELK_ATTRIBUTE_INVALID_ENUMERATION: RC=703"},
    {704, "VELK_ATTRIBUTE_INVALID_SID_CACHE: RC=704"},
    {705, "VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705"},
};

constexpr char kUnknownResult[] = "Unknown Velk Error: ";

// ---- Helpers ------------------------------------------------------------------------

// SslMutex for the life of the object. Where a caller goes on without the
// lock when it cannot be had, held() tells it; only a held lock is released.
class SslLock {
  public:
    SslLock() noexcept : held_(ldap_mutex_lock(&SslMutex) == 0) {}
    ~SslLock() {
        if (held_) ldap_mutex_unlock(&SslMutex);
    }
    SslLock(const SslLock &) = delete;
    SslLock &operator=(const SslLock &) = delete;

    bool held() const noexcept { return held_; }

  private:
    bool held_;
};

void set_reason(int *reason, int value) {
    if (reason != nullptr) *reason = value;
}

// A toolkit call refused: its code becomes the reason, code the result.
int refused(int rc, int *reason, int code) {
    set_reason(reason, rc);
    return code;
}

const char *or_null(const char *s) {
    return s != nullptr ? s : "null";
}

// What a query got back from the toolkit.
struct QueryResult {
    int rc = 0;
    char *text = nullptr;
    int shown = 0;  // bytes of text that may be shown

    const char *shown_text() const { return text != nullptr ? text : "null"; }
    int shown_length() const { return text != nullptr ? shown : 4; }
};

// Reads the buffer attribute id of handle; the toolkit must be bound.
QueryResult query(velk_handle handle, VELK_BUF_ID id) {
    QueryResult result;
    int length = 0;
    result.rc = pVelkAttributeGetBuffer(handle, id, &result.text, &length);
    result.shown = qorldap::velk_text_length(result.text, length);
    return result;
}

// The buffer attribute id of handle for the getSSL* queries, or NULL: the
// toolkit's own text (not to be freed). Traces "<caller>() current
// <what>=[ text ]", or the toolkit's refusal, "<refusing>() ...", naming the
// attribute by short.
char *traced_query(velk_handle handle, VELK_BUF_ID id, const char *caller, const char *refusing,
                   const char *short_name, const char *what) {
    if (!qorldap::velk_bound()) return nullptr;
    QueryResult q = query(handle, id);
    if (q.rc != 0) {
        LDAP_TRACE(kError, "%s() velk_attribute_get_buffer(...%s...) rc=%d %s\n", refusing, short_name, q.rc,
                   getVelkError(q.rc));
    } else {
        LDAP_TRACE(kProgress, "%s() %s=[ %.*s ]\n", caller, what, q.shown_length(), q.shown_text());
    }
    return q.text;
}

// ---- Reference records ----------------------------------------------------------------

// Closes the toolkit environment of the record and frees the record, even
// when the toolkit refuses to close it.
void freeVelkEnvRef(Velk_Env_Ref *velkEnvRef) {
    if (velkEnvRef == nullptr) return;
    LDAP_TRACE(kProgress, "freeVelkEnvRef() velk_environment_close(%p) and free %p\n", velkEnvRef->envHandle,
               static_cast<void *>(velkEnvRef));
    int rc = pVelkEnvClose(&velkEnvRef->envHandle);
    if (rc != 0) {
        LDAP_TRACE(kProgress, "freeVelkEnvRef() velk_environment_close() rc=%d %s\n", rc, getVelkError(rc));
    }
    std::free(velkEnvRef);
}

// True when nothing can reach the record any longer: it is not current and no
// handle points at it.
bool unreachable(const Velk_Env_Ref *env) {
    return env != pCurrentVelkEnv && env->handleCount == 0;
}

// A handle stops pointing at env.
void let_go(Velk_Env_Ref *env) {
    env->handleCount--;
    if (unreachable(env)) freeVelkEnvRef(env);
}

// Makes a new, empty current record. The current one is closed first when no
// handle points at it; otherwise it stops being current and lives on with
// the handles that point at it.
int createVelkEnvRef() {
    if (pCurrentVelkEnv != nullptr && pCurrentVelkEnv->handleCount == 0) {
        LDAP_TRACE(kProgress, "Delete unused Velk environment reference.\n");
        freeVelkEnvRef(pCurrentVelkEnv);
        pCurrentVelkEnv = nullptr;
    }
    LDAP_TRACE(kProgress, "Create new Velk environment reference...\n");
    pCurrentVelkEnv = static_cast<Velk_Env_Ref *>(std::calloc(1, sizeof(Velk_Env_Ref)));
    if (pCurrentVelkEnv == nullptr) {
        LDAP_TRACE(kError, "File %s:%d - Allocation failed for Velk environment reference\n", __FILE__, __LINE__);
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

// ---- Environment attributes --------------------------------------------------------------

int set_key_database(velk_handle env, const char *keyfile, int *reason) {
    if (keyfile != nullptr) {
        LDAP_TRACE(kProgress, "Initializing key database filename to %s ...\n", keyfile);
        int rc = pVelkAttributeSetBuffer(env, VELK_KEYRING_FILE, keyfile, 0);
        if (rc == 0) return LDAP_SUCCESS;
        LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_set_buffer(...kdb...) rc=%d %s\n", rc,
                   getVelkError(rc));
        return refused(rc, reason, LDAP_SSL_BAD_PARAMETER);
    }
    LDAP_TRACE(kProgress, "Initializing key database filename to default ...\n");
    char *name = nullptr;
    if (getDefaultKeyName(kDefaultKeyDatabase, '/', &name) != LDAP_SUCCESS) return LDAP_SSL_KEYRING_MISSING;
    CharPtr owner(name);
    int rc = pVelkAttributeSetBuffer(env, VELK_KEYRING_FILE, name, 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_get_buffer(...kdb...) rc=%d %s\n", rc,
               getVelkError(rc));
    return refused(rc, reason, LDAP_SSL_KEYRING_MISSING);
}

int set_password(velk_handle env, const char *password, int *reason) {
    LDAP_TRACE(kProgress, "Initializing key database password...\n");
    int rc = pVelkAttributeSetBuffer(env, VELK_KEYRING_PW, password, 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kProgress, "prepare_velk_init_data() velk_attribute_set_buffer(...kdb-pw...) rc=%d %s\n", rc,
               getVelkError(rc));
    return refused(rc, reason, LDAP_SSL_PASSWORD_MISSING);
}

// The toolkit reported no key database name: the stash file is the default
// one, in the default key database directory.
int set_default_stash_file(velk_handle env, int *reason) {
    LDAP_TRACE(kProgress, "Creating stash file name \n");
    char *stash = nullptr;
    if (getDefaultKeyName(kDefaultStashFile, '/', &stash) != LDAP_SUCCESS) return LDAP_SSL_PASSWORD_MISSING;
    CharPtr owner(stash);
    int rc = pVelkAttributeSetBuffer(env, VELK_KEYRING_STASH_FILE, stash, 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_set_buffer() rc=%d %s\n", rc, getVelkError(rc));
    return refused(rc, reason, LDAP_SSL_PASSWORD_MISSING);
}

// The password comes from the stash file named after the key database, as
// the toolkit reports its name back.
int set_stash_file(velk_handle env, int *reason) {
    LDAP_TRACE(kProgress, "Initializing key database stash file\n");
    char *kdb = nullptr;
    int length = 0;
    int rc = pVelkAttributeGetBuffer(env, VELK_KEYRING_FILE, &kdb, &length);
    if (rc != 0) {
        LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_get_buffer(...kdb...) rc=%d %s\n", rc,
                   getVelkError(rc));
        return refused(rc, reason, LDAP_SSL_KEYRING_MISSING);
    }
    int n = qorldap::velk_text_length(kdb, length);
    if (n == 0) return set_default_stash_file(env, reason);
    CharPtr name(strndup(kdb, static_cast<size_t>(n)));
    if (name == nullptr) return LDAP_NO_MEMORY;
    CharPtr stash(ldap_change_extension(name.get(), '.', "sth"));
    if (stash == nullptr) return LDAP_NO_MEMORY;
    LDAP_TRACE(kProgress, "Key database %s stash file name is %s\n", name.get(), stash.get());
    rc = pVelkAttributeSetBuffer(env, VELK_KEYRING_STASH_FILE, stash.get(), 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_set_buffer(...stashfile...) rc=%d %s\n", rc,
               getVelkError(rc));
    return refused(rc, reason, LDAP_SSL_KEYRING_MISSING);
}

// ---- Initialisation ------------------------------------------------------------------------

// The work of ldap_ssl_client_init (once: refuses a second initialisation)
// and ldap_ssl_environment_init; who names the caller in the traces.
int initialise(const char *who, bool once, const char *keyfile, const char *keyfile_pw, int sslTimeout,
               int *reason) {
    InitDebug();
    set_reason(reason, 0);
    if (ldap_init_all_mutex() != 0) return LDAP_LOCK_NOT_OBTAINED;
    SslLock lock;
    if (!lock.held()) return LDAP_LOCK_NOT_OBTAINED;
    if (once && doneVelkInit != 0) {
        LDAP_TRACE(kProgress, "ldap_ssl_client_init(): Multiple calls have been made.  Attempt %d.\n", doneVelkInit);
        return LDAP_SSL_INIT_ALREADY_DONE;
    }
    LDAP_TRACE(kProgress, "Loading Velk functions... \n");
    if (loadVelkShared() != LDAP_SUCCESS) {
        set_reason(reason, LDAP_SSL_LIBRARY_NOT_LOADED);
        return LDAP_SSL_LIBRARY_NOT_LOADED;
    }
    LDAP_TRACE(kProgress, "Opening Velk environment... \n");
    int rc = createVelkEnvRef();
    if (rc != LDAP_SUCCESS) return rc;
    rc = pVelkEnvOpen(&pCurrentVelkEnv->envHandle);
    if (rc != 0) {
        LDAP_TRACE(kError, "%s velk_environment_open() rc=%d %s\n", who, rc, getVelkError(rc));
        set_reason(reason, rc);
        LDAP_TRACE(kError, "Delete bad Velk environment reference.\n");
        freeVelkEnvRef(pCurrentVelkEnv);
        pCurrentVelkEnv = nullptr;
        return LDAP_SSL_INIT_CALL_FAILED;
    }
    // A failure from here on leaves the opened environment current with no
    // reference; the next initialisation discards it.
    rc = prepare_velk_init_data(keyfile, keyfile_pw, sslTimeout, reason);
    if (rc != LDAP_SUCCESS) return rc;
    LDAP_TRACE(kProgress, "Initialize Velk environment...\n");
    rc = pVelkEnvInit(pCurrentVelkEnv->envHandle);
    if (rc != 0) {
        LDAP_TRACE(kError, "%s: velk_environment_init() returns rc = %d %s\n", who, rc, getVelkError(rc));
        set_reason(reason, rc);
        return LDAP_SSL_INIT_CALL_FAILED;
    }
    doneVelkInit++;
    return LDAP_SUCCESS;
}

}  // namespace

namespace qorldap {

bool velk_bound() noexcept {
    return __atomic_load_n(&pLoadVelk, __ATOMIC_ACQUIRE) != nullptr;
}

int velk_text_length(const char *text, int length) noexcept {
    if (text == nullptr || length <= 0) return 0;
    return static_cast<int>(strnlen(text, static_cast<size_t>(length)));
}

bool hold_current_velk_env(LDAP *ld) noexcept {
    SslLock lock;
    Velk_Env_Ref *env = pCurrentVelkEnv;
    if (env == nullptr) return false;
    Velk_Env_Ref *old = ld->velkEnv;
    ld->velkEnv = env;
    env->referenceCount++;
    if (old == env) return true;
    env->handleCount++;
    if (old != nullptr) let_go(old);
    return true;
}

void release_velk_env(LDAP *ld) noexcept {
    SslLock lock;
    Velk_Env_Ref *env = ld->velkEnv;
    if (env == nullptr) return;
    ld->velkEnv = nullptr;
    let_go(env);
}

}  // namespace qorldap

namespace {

// load_toolkit loads the toolkit from path (a bare name goes by the loader's
// search path), tracing the attempt; nullptr when it cannot be loaded.
pLoadHandle load_toolkit(const char *path) {
    LDAP_TRACE(kProgress, "Loading Velk library: %s\n", path);
    pLoadHandle handle = ldapLoadLib(path, 0);
    if (handle == nullptr) LDAP_TRACE(kError, "Failed to load %s\n", path);
    return handle;
}

// beside_client_library returns a new string naming the toolkit in the
// directory of the shared client library that this code was loaded from, or
// nullptr when the code is part of the program itself (a static link) or
// memory runs out. The caller releases it with free.
char *beside_client_library() {
    Dl_info info;
    struct link_map *own = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&loadVelkShared), &info, reinterpret_cast<void **>(&own),
                RTLD_DL_LINKMAP) == 0 ||
        own == nullptr || own->l_name == nullptr || own->l_name[0] == '\0') {
        return nullptr;
    }
    struct link_map *program = nullptr;
    void *self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (self != nullptr) {
        if (dlinfo(self, RTLD_DI_LINKMAP, &program) != 0) program = nullptr;
        dlclose(self);
    }
    if (own == program) return nullptr;
    const char *slash = std::strrchr(own->l_name, '/');
    if (slash == nullptr) return nullptr;
    size_t dir = static_cast<size_t>(slash - own->l_name) + 1;
    size_t name = sizeof g_default_library;  // with its NUL
    char *path = static_cast<char *>(std::malloc(dir + name));
    if (path == nullptr) return nullptr;
    std::memcpy(path, own->l_name, dir);
    std::memcpy(path + dir, g_default_library, name);
    return path;
}

// load_default_toolkit looks for the toolkit under its default name, first
// found first taken: the full path in QORLDAP_VELK_LIBRARY when that is set
// (nothing else then: a relative path is refused), the directory of the
// shared client library, the installation's library directory, and last the
// loader's search path. Returns the loaded library, or nullptr.
pLoadHandle load_default_toolkit() {
    const char *chosen = secure_getenv(kToolkitVariable);
    if (chosen != nullptr && chosen[0] != '\0') {
        if (chosen[0] != '/') {
            LDAP_TRACE(kError, "%s is not a full path: %s\n", kToolkitVariable, chosen);
            return nullptr;
        }
        return load_toolkit(chosen);
    }
    CharPtr beside(beside_client_library());
    if (beside != nullptr) {
        if (pLoadHandle handle = load_toolkit(beside.get())) return handle;
    }
    if (kInstalledToolkit != nullptr && (beside == nullptr || std::strcmp(beside.get(), kInstalledToolkit) != 0)) {
        if (pLoadHandle handle = load_toolkit(kInstalledToolkit)) return handle;
    }
    return load_toolkit(g_default_library);
}

}  // namespace

extern "C" {

// ---- Binding --------------------------------------------------------------------------

LDAP_API int ldap_set_libpath(void) {
    LDAP_TRACE(kProgress, "ldap_set_libpath\n");
    return ldap_change_env_var(0, "LD_LIBRARY_PATH", ':', "/usr/lib");
}

LDAP_API int clearLoadVelk(pLoadHandle *ppLoad, const char *pEntryName) {
    if (ppLoad != nullptr) {
        ldapUnloadLib(*ppLoad);
        *ppLoad = nullptr;
    }
    LDAP_TRACE(kError, "clearVelkShared: Failed to find symbol %s\n", or_null(pEntryName));
    return LDAP_SSL_LIBRARY_NOT_LOADED;
}

LDAP_API int loadVelkShared(void) {
    if (velkLibrary == nullptr) {
        LDAP_TRACE(kProgress, "Missing Velk library name\n");
        return LDAP_SSL_LIBRARY_NOT_LOADED;
    }
    if (qorldap::velk_bound()) {
        LDAP_TRACE(kProgress, "Velk library has already loaded\n");
        return LDAP_SUCCESS;
    }
    if (ldap_set_libpath() != LDAP_SUCCESS) {
        LDAP_TRACE(kProgress, "Error while setting up the lib path\n");
        return LDAP_SSL_LIBRARY_NOT_LOADED;
    }
    // The handle is published only once every pointer is resolved, so that a
    // thread that finds pLoadVelk set without the lock finds them all set.
    pLoadHandle handle =
        velkLibrary == g_default_library ? load_default_toolkit() : load_toolkit(velkLibrary);
    if (handle == nullptr) return LDAP_SSL_LIBRARY_NOT_LOADED;
    for (const Binding &binding : kResolveOrder) {
        void *address = ldapGetSymAddress(handle, binding.symbol);
        if (address == nullptr) return clearLoadVelk(&handle, binding.symbol);
        std::memcpy(binding.pointer, &address, sizeof address);
    }
    LDAP_TRACE(kProgress, "Successfully resolved the required Velk function addresses\n");
    __atomic_store_n(&pLoadVelk, handle, __ATOMIC_RELEASE);
    return LDAP_SUCCESS;
}

LDAP_API void getLoadPtrs(sslLoadStruct *pLoadStruct) {
    if (pLoadStruct == nullptr) return;
    pLoadStruct->pVelkEnvOpen = pVelkEnvOpen;
    pLoadStruct->pVelkEnvClose = pVelkEnvClose;
    pLoadStruct->pVelkEnvInit = pVelkEnvInit;
    pLoadStruct->pVelkSecureSocOpen = pVelkSecureSocOpen;
    pLoadStruct->pVelkSecureSocInit = pVelkSecureSocInit;
    pLoadStruct->pVelkSecureSocClose = pVelkSecureSocClose;
    pLoadStruct->pVelkSecureSocRead = pVelkSecureSocRead;
    pLoadStruct->pVelkSecureSocWrite = pVelkSecureSocWrite;
    pLoadStruct->pVelkAttributeSetBuffer = pVelkAttributeSetBuffer;
    pLoadStruct->pVelkAttributeGetBuffer = pVelkAttributeGetBuffer;
    pLoadStruct->pVelkAttributeSetNumericValue = pVelkAttributeSetNumericValue;
    pLoadStruct->pVelkAttributeGetNumericValue = pVelkAttributeGetNumericValue;
    pLoadStruct->pVelkAttributeSetEnum = pVelkAttributeSetEnum;
    pLoadStruct->pVelkAttributeGetEnum = pVelkAttributeGetEnum;
    pLoadStruct->pVelkAttributeSetCallback = pVelkAttributeSetCallback;
    pLoadStruct->pVelkAttributeGetCertInfo = pVelkAttributeGetCertInfo;
    pLoadStruct->pVelkGetCertByLabel = pVelkGetCertByLabel;
}

// ---- Environments -----------------------------------------------------------------------

LDAP_API int ldap_ssl_client_init(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                  int *pSSLReasonCode) {
    return initialise("ldap_ssl_client_init()", true, keyfile, keyfile_pw, sslTimeout, pSSLReasonCode);
}

LDAP_API int ldap_ssl_environment_init(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                       int *pSSLReasonCode) {
    return initialise("ldap_ssl_environment_init()", false, keyfile, keyfile_pw, sslTimeout, pSSLReasonCode);
}

LDAP_API int prepare_velk_init_data(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                    int *pSSLReasonCode) {
    LDAP_TRACE(kProgress, "In prepare_velk_init_data()...\n");
    if (!qorldap::velk_bound()) return LDAP_SSL_LIBRARY_NOT_LOADED;
    if (pCurrentVelkEnv == nullptr) return LDAP_SSL_INIT_REQUIRED;
    velk_handle env = pCurrentVelkEnv->envHandle;
    if (sslTimeout > kLongestTimeout) return LDAP_PARAM_ERROR;
    if (sslTimeout == 0) sslTimeout = sslV3Timeout;
    int rc = pVelkAttributeSetNumericValue(env, VELK_V3_SESSION_TIMEOUT, sslTimeout);
    if (rc != 0) {
        LDAP_TRACE(kError, "prepare_velk_init_data() velk_attribute_set_enum(...timeout...) rc=%d %s\n", rc,
                   getVelkError(rc));
        return refused(rc, pSSLReasonCode, LDAP_SSL_BAD_PARAMETER);
    }
    rc = set_key_database(env, keyfile, pSSLReasonCode);
    if (rc != LDAP_SUCCESS) return rc;
    rc = keyfile_pw != nullptr ? set_password(env, keyfile_pw, pSSLReasonCode)
                               : set_stash_file(env, pSSLReasonCode);
    if (rc != LDAP_SUCCESS) return rc;
    LDAP_TRACE(kProgress, "prepare_velk_init_data() rc=%d\n", rc);
    return LDAP_SUCCESS;
}

LDAP_API void deleteVelkEnvRef(Velk_Env_Ref *velkEnvRef) {
    (void)ldap_init_all_mutex();
    SslLock lock;
    if (velkEnvRef == nullptr) return;
    velkEnvRef->referenceCount--;
    LDAP_TRACE(kProgress, "Reset Velk environment reference count for %p to %d.\n", static_cast<void *>(velkEnvRef),
               velkEnvRef->referenceCount);
    if (velkEnvRef->referenceCount == 0 && unreachable(velkEnvRef)) freeVelkEnvRef(velkEnvRef);
}

LDAP_API LDAP *ldap_ssl_init(const char *host, int port, const char *name) {
    if (ldap_init_all_mutex() != 0) return nullptr;
    {
        SslLock lock;
        if (!lock.held() || doneVelkInit == 0 || pCurrentVelkEnv == nullptr) return nullptr;
    }
    CharPtr label;
    if (name != nullptr) {
        label.reset(qorldap::dup_string(name));
        if (label == nullptr) return nullptr;
    }
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr) return nullptr;
    ld->ssl_cert_label = label.release();
    ld->sslInUse = 1;
    // Another thread's failed ldap_ssl_environment_init may have left no
    // current environment since the test above.
    if (!qorldap::hold_current_velk_env(ld)) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// ---- Names, queries and file names ------------------------------------------------------------

LDAP_API char *getVelkError(int rc) {
    for (const ResultName &entry : kResultNames) {
        if (entry.code == rc) return const_cast<char *>(entry.text);
    }
    return const_cast<char *>(kUnknownResult);
}

LDAP_API char *getSSLKeydatabase(velk_handle velkEnvHandle) {
    return traced_query(velkEnvHandle, VELK_KEYRING_FILE, "getSSLKeydatabase", "getSSLKeydatabase", "kdb",
                        "current kdb");
}

LDAP_API char *getSSLCipher(velk_handle velkEnvHandle) {
    return traced_query(velkEnvHandle, VELK_CONNECT_CIPHER_SPEC, "getSSLCipher", "getSSLCipher", "cipher",
                        "current connect cipher");
}

LDAP_API char *getSSLClientLabel(velk_handle velkEnvHandle) {
    // Its refusal keeps the name this trace has always carried,
    // "getSSLClientLabelr()", which trace readers match.
    return traced_query(velkEnvHandle, VELK_KEYRING_LABEL, "getSSLClientLabel", "getSSLClientLabelr", "label",
                        "current client label");
}

LDAP_API int getDefaultKeyName(const char *basename, int slash, char **fullpath) {
    if (basename == nullptr || fullpath == nullptr) return LDAP_PARAM_ERROR;
    size_t size = std::strlen(kDefaultKeyDirectory) + std::strlen(basename) + 6;
    *fullpath = static_cast<char *>(std::malloc(size));
    if (*fullpath == nullptr) return LDAP_NO_MEMORY;
    std::snprintf(*fullpath, size, "%s%clib%c%s", kDefaultKeyDirectory, slash, slash, basename);
    return LDAP_SUCCESS;
}

LDAP_API void fixupCipherSpecs(char *pSpecs) {
    if (pSpecs == nullptr || pSpecs[0] == '\0') return;
    const char *triple_des = std::strstr(pSpecs, "0A");
    const char *des = std::strstr(pSpecs, "09");
    if (triple_des == nullptr || des == nullptr || triple_des < des) return;
    size_t length = std::strlen(pSpecs);
    if (length + 2 > kLongestCipherSpecs) return;
    char buffer[kLongestCipherSpecs + 1] = {};
    size_t before = static_cast<size_t>(des - pSpecs);
    std::memcpy(buffer, pSpecs, before);
    std::memcpy(buffer + before, "0A", 2);
    std::memcpy(buffer + before + 2, des, length - before);
    std::memcpy(pSpecs, buffer, length + 3);
}

}  // extern "C"
