// Tests of the SSL environment module: binding the toolkit, initialising the
// process's environment, the life of environment references, the result
// names, the queries and the two string helpers. The toolkit is the test
// double (tests/support/velk_double.h). The SSL state of a process is never
// reset, so every scenario that touches it runs in a child process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "process_state.h"
#include "trace_capture.h"
#include "velk_double.h"

namespace {

using qorldap_test::RunInChild;
using qorldap_test::TraceCapture;
using qorldap_test::VelkDouble;
using Calls = std::vector<std::string>;

// Levels that the expected traces are paired with: kP goes with the progress messages and kE with
// the error ones. Comparing the level along with the text makes a message sent at the wrong level
// fail as well.
constexpr unsigned kP = 0xC8010000U;
constexpr unsigned kE = 0xC8110000U;

// Stores the pointer itself in velkLibrary, so the path has to outlive its use; the tests pass
// macros and literals. A null path stands for a missing library name, which loadVelkShared
// refuses. The cast is there because velkLibrary is a plain char pointer.
void use_library(const char *path) {
    velkLibrary = const_cast<char *>(path);
}

// True when the shared library at path is loaded in this process.
bool is_loaded(const char *path) {
    // RTLD_NOLOAD yields a handle only when the library is already resident, so asking cannot load
    // it. A handle obtained this way still adds a reference, and without the dlclose the query
    // itself would keep the library loaded and spoil later checks for unloading.
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// True when SslMutex is free.
bool ssl_mutex_free() {
    // Tried rather than locked, so that a mutex left held by the code under test gives a failed
    // expectation and not a hanging test.
    if (pthread_mutex_trylock(&SslMutex) != 0) return false;
    pthread_mutex_unlock(&SslMutex);
    return true;
}

// The traces of the SSL modules, without those of the path utilities.
std::vector<std::pair<unsigned, std::string>> ssl_traces(const TraceCapture &traces) {
    std::vector<std::pair<unsigned, std::string>> out;
    for (const auto &e : traces.entries()) {
        // rfind with position 0 can match only at the start, so this drops texts that begin with
        // either prefix and keeps those that merely contain one. The order of the remaining traces
        // is preserved, which the sequence comparisons rely on.
        if (e.text.rfind("ldap_change_env_var", 0) == 0 || e.text.rfind("Variable: ", 0) == 0) continue;
        out.emplace_back(e.level, e.text);
    }
    return out;
}

// Looks for a substring at whatever level it was traced, which is what the password checks need: a
// secret embedded in a longer message counts too.
bool any_trace_contains(const TraceCapture &traces, const std::string &needle) {
    for (const auto &t : traces.texts()) {
        if (t.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Builds the line the double logs for a buffer setting that succeeds. For example,
// set_buffer("E1", 202, "pw") gives velk_attribute_set_buffer(E1, 202, "pw", 0) = 0.
std::string set_buffer(const char *handle, int id, const std::string &text) {
    return std::string("velk_attribute_set_buffer(") + handle + ", " + std::to_string(id) + ", \"" + text +
           "\", 0) = 0";
}

// Initialises SSL with the whole double and the default key database.
void init_with_double() {
    use_library(VELK_DOUBLE);
    int reason = -1;
    // A failing ASSERT leaves only this helper, not the calling test, which then runs on without
    // an environment. The reason starts at -1 so that the 0 checked next is known to have been
    // written by the call.
    ASSERT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SUCCESS);
    ASSERT_EQ(reason, 0);
}

// ---- Binding --------------------------------------------------------------------

// The entry points in the order of the pointer record.
const char *const kDeclared[17] = {
    "velk_environment_open",          "velk_environment_close",           "velk_environment_init",
    "velk_secure_soc_open",           "velk_secure_soc_init",             "velk_secure_soc_close",
    "velk_secure_soc_read",           "velk_secure_soc_write",            "velk_attribute_set_buffer",
    "velk_attribute_get_buffer",      "velk_attribute_set_numeric_value", "velk_attribute_get_numeric_value",
    "velk_attribute_set_enum",        "velk_attribute_get_enum",          "velk_attribute_set_callback",
    "velk_attribute_get_cert_info",   "velk_get_cert_by_label",
};

// Never called. Its address is a recognisable value for sslWrite, used to show that getLoadPtrs
// leaves that field alone.
int fake_write(velk_handle, const char *, int, int *) {
    return 0;
}

// table_of reads the front of the record as a plain array of 17 pointers. If a field were added,
// removed or moved ahead of sslLoadPtr, that reading would be wrong, so the build stops here.
static_assert(offsetof(sslLoadStruct, sslLoadPtr) == 17 * sizeof(void *), "seventeen pointers come first");

// Copies the toolkit's entry points out as untyped pointers, in the order of kDeclared, so that
// they can be compared in a loop with null or with the results of dlsym. The bytes are copied
// because the fields have different function pointer types.
std::vector<void *> table_of(const sslLoadStruct &s) {
    std::vector<void *> fields(17);
    std::memcpy(fields.data(), &s, 17 * sizeof(void *));
    return fields;
}

// Follows a binding through its stages in one process: unbound, bound, bound again, and asked for
// while the library name is missing. The stages build on each other, so their order matters.
TEST(Binding, ResolvesEveryEntryPointOnceAndHandsOutTheTable) {
    EXPECT_TRUE(RunInChild([] {
        // Changed for good: the child ends with it, and the block that the
        // library hands to putenv stays in the environment.
        setenv("LD_LIBRARY_PATH", "/opt/x", 1);
        sslLoadStruct table;
        // The record is filled with a non-zero pattern so that the nulls checked below must come
        // from getLoadPtrs. It clears the 17 entries while unbound instead of leaving the caller's
        // old contents.
        std::memset(&table, 0xA5, sizeof table);
        getLoadPtrs(&table);
        for (void *p : table_of(table)) EXPECT_EQ(p, nullptr) << "before binding";

        use_library(VELK_DOUBLE);
        TraceCapture traces;
        ASSERT_EQ(loadVelkShared(), LDAP_SUCCESS);
        std::vector<std::pair<unsigned, std::string>> expected = {
            {kP, "ldap_set_libpath\n"},
            {kP, std::string("Loading Velk library: ") + VELK_DOUBLE + "\n"},
            {kP, "Successfully resolved the required Velk function addresses\n"},
        };
        EXPECT_EQ(ssl_traces(traces), expected);
        // The library's directory goes in front of the existing value with a colon between them:
        // /opt/x becomes /usr/lib:/opt/x. With no earlier value the result is just /usr/lib, as
        // the search path test below shows.
        EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/usr/lib:/opt/x");
        ASSERT_NE(pLoadVelk, nullptr);

        // Takes a second reference on the library that is already bound, to have a handle for
        // dlsym. The dlclose further down gives back this reference only, so the binding keeps the
        // library loaded.
        void *lib = dlopen(VELK_DOUBLE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        int sentinel = 0;
        // The three fields after the entry points get distinct values, one of them null, and must
        // come back unchanged: getLoadPtrs fills the toolkit's pointers and leaves the caller's
        // own load handle and its read and write functions as they were.
        table.sslLoadPtr = reinterpret_cast<pLoadHandle>(&sentinel);
        table.sslRead = nullptr;
        table.sslWrite = &fake_write;
        getLoadPtrs(&table);
        std::vector<void *> fields = table_of(table);
        // Each slot is compared with the address of the symbol of the same position. Two entry
        // points resolved into each other's slots would both be non-null, so a mere null check
        // would miss the swap.
        for (int i = 0; i < 17; i++) EXPECT_EQ(fields[i], dlsym(lib, kDeclared[i])) << kDeclared[i];
        EXPECT_EQ(table.sslLoadPtr, reinterpret_cast<pLoadHandle>(&sentinel));
        EXPECT_EQ(table.sslRead, nullptr);
        EXPECT_EQ(table.sslWrite, &fake_write);
        // A null table is accepted and ignored; the call only has to return.
        getLoadPtrs(nullptr);
        dlclose(lib);

        // Bound: neither the path nor the loader is touched again.
        pLoadHandle bound = pLoadVelk;
        traces.clear();
        EXPECT_EQ(loadVelkShared(), LDAP_SUCCESS);
        // The comparison covers all traces, path utilities included, so a single line proves that
        // the search path was not extended a second time.
        EXPECT_EQ(traces.texts(), std::vector<std::string>{"Velk library has already loaded\n"});
        EXPECT_EQ(pLoadVelk, bound);

        // The missing name is tested first, even while bound; the binding stays.
        traces.clear();
        use_library(nullptr);
        EXPECT_EQ(loadVelkShared(), LDAP_SSL_LIBRARY_NOT_LOADED);
        EXPECT_EQ(traces.texts(), std::vector<std::string>{"Missing Velk library name\n"});
        EXPECT_EQ(pLoadVelk, bound);
        EXPECT_TRUE(is_loaded(VELK_DOUBLE));
    }));
}

// Binding is all or nothing: one unresolved entry point gives the library back and leaves
// pLoadVelk null. Where a library lacks two symbols, the name in the trace shows which was looked
// up first. This fixes the order of resolution, which differs from the order of the pointer
// record.
TEST(Binding, MissingSymbolUnloadsTheLibraryAndNamesTheFirstOneResolved) {
    struct Case {
        const char *library;
        const char *first_missing;
    } cases[] = {
        {VELK_DOUBLE_NO_OPEN, "velk_environment_open"},
        {VELK_DOUBLE_NO_NUMERIC, "velk_attribute_set_numeric_value"},
        // Resolved in this order, although declared the other way round.
        {VELK_DOUBLE_NO_CALLBACK_NUMERIC, "velk_attribute_set_callback"},
        {VELK_DOUBLE_NO_ENUM_CERTINFO, "velk_attribute_get_cert_info"},
        {VELK_DOUBLE_NO_CERT_BY_LABEL, "velk_get_cert_by_label"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            use_library(c.library);
            TraceCapture traces;
            int reason = -1;
            EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_EQ(reason, LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_TRUE(traces.contains(kE, std::string("clearVelkShared: Failed to find symbol ") + c.first_missing +
                                                "\n"));
            EXPECT_EQ(pLoadVelk, nullptr);
            // The unloading is checked separately from the null pointer, since clearing pLoadVelk
            // without a dlclose would leave the library resident.
            EXPECT_FALSE(is_loaded(c.library));
            // Binding comes before the opening of an environment, so a failure here leaves no
            // reference record and no count of initialisations behind.
            EXPECT_EQ(pCurrentVelkEnv, nullptr);
            EXPECT_EQ(doneVelkInit, 0);

            // Every later attempt starts over and loads the library anew.
            traces.clear();
            EXPECT_EQ(loadVelkShared(), LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_EQ(traces.count(std::string("Loading Velk library: ") + c.library + "\n"), 1u);
            // A failed binding is not remembered. Once the name points at a complete library, the
            // same process can initialise normally.
            use_library(VELK_DOUBLE);
            EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SUCCESS);
            EXPECT_NE(pLoadVelk, nullptr);
        })) << c.library;
    }
}

// Two ways to have nothing to bind, with the same result code. They differ in the trace: a library
// that cannot be loaded is reported at the error level with its path, a missing name at the
// progress level.
TEST(Binding, NoLibraryToLoad) {
    struct Case {
        const char *library;
        unsigned level;
        std::string trace;
    } cases[] = {
        {"/nonexistent/libvelk5ssl.so", kE, "Failed to load /nonexistent/libvelk5ssl.so\n"},
        {nullptr, kP, "Missing Velk library name\n"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            use_library(c.library);
            TraceCapture traces;
            int reason = -1;
            EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_EQ(reason, LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_TRUE(traces.contains(c.level, c.trace));
            EXPECT_EQ(pLoadVelk, nullptr);
            // The failure path has to release the mutex too; otherwise the next initialisation
            // would block.
            EXPECT_TRUE(ssl_mutex_free());
        })) << c.trace;
    }
}

// The search path is extended before the library is loaded, and a failure there stops the binding.
// The result is the same code as for a library that cannot be loaded.
TEST(Binding, SearchPathThatCannotBeExtendedLoadsNothing) {
    EXPECT_TRUE(RunInChild([] {
        unsetenv("LD_LIBRARY_PATH");
        use_library(VELK_DOUBLE);
        // The first allocation is the new environment entry.
        qorldap_test::fail_allocation(1);
        // The result and the failure flag are kept in variables and checked after the injection
        // has ended, because the test's own code may allocate as well. The flag shows that the
        // injected failure was really met, so the result code is due to it.
        int rc = loadVelkShared();
        bool failed = qorldap_test::allocation_failed();
        qorldap_test::stop_failing_allocations();
        EXPECT_TRUE(failed);
        EXPECT_EQ(rc, LDAP_SSL_LIBRARY_NOT_LOADED);
        // The failed attempt leaves the variable unset, not empty or half written, and so the
        // retry below starts from the same state and yields /usr/lib without a colon.
        EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
        EXPECT_EQ(pLoadVelk, nullptr);
        EXPECT_FALSE(is_loaded(VELK_DOUBLE));
        EXPECT_EQ(loadVelkShared(), LDAP_SUCCESS);
        EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/usr/lib");
    }));
}

// ---- Initialisation ----------------------------------------------------------------

TEST(Init, SetsTheEnvironmentUpAsTheArgumentsSay) {
    // The calls go in a fixed order: open, timeout, key database, then either the password or the
    // stash file, and finally init. With a password the key database name is not read back and no
    // stash file is set. Without one, the name reported by the toolkit is read and its extension
    // replaced, so /home/u/my.kdb leads to /home/u/my.sth. A timeout of 0 becomes 43200, while
    // 86400 and -5 are passed on as they are.
    struct Case {
        const char *name;
        const char *keyfile;
        const char *password;
        int timeout;
        Calls calls;
    } cases[] = {
        {"defaults",
         nullptr,
         nullptr,
         0,
         {"velk_environment_open() = 0 E1", "velk_attribute_set_numeric_value(E1, 302, 43200) = 0",
          set_buffer("E1", 201, "/usr/ldap/lib/ldapkey.kdb"), "velk_attribute_get_buffer(E1, 201) = 0",
          set_buffer("E1", 204, "/usr/ldap/lib/ldapkey.sth"), "velk_environment_init(E1) = 0"}},
        {"own key database, stash file, longest timeout",
         "/home/u/my.kdb",
         nullptr,
         86400,
         {"velk_environment_open() = 0 E1", "velk_attribute_set_numeric_value(E1, 302, 86400) = 0",
          set_buffer("E1", 201, "/home/u/my.kdb"), "velk_attribute_get_buffer(E1, 201) = 0",
          set_buffer("E1", 204, "/home/u/my.sth"), "velk_environment_init(E1) = 0"}},
        {"password, negative timeout passed on",
         "/k/x.kdb",
         "pw",
         -5,
         {"velk_environment_open() = 0 E1", "velk_attribute_set_numeric_value(E1, 302, -5) = 0",
          set_buffer("E1", 201, "/k/x.kdb"), set_buffer("E1", 202, "pw"), "velk_environment_init(E1) = 0"}},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            use_library(VELK_DOUBLE);
            int reason = -1;
            EXPECT_EQ(ldap_ssl_client_init(c.keyfile, c.password, c.timeout, &reason), LDAP_SUCCESS);
            EXPECT_EQ(reason, 0);
            // The whole log is compared, so an additional call or a changed order fails, not just
            // a missing one.
            EXPECT_EQ(toolkit.calls(), c.calls);
            EXPECT_EQ(doneVelkInit, 1);
            ASSERT_NE(pCurrentVelkEnv, nullptr);
            EXPECT_EQ(toolkit.name(pCurrentVelkEnv->envHandle), "E1");
            // Being the current environment does not count as a reference. The count stands for
            // handles, and none exists yet.
            EXPECT_EQ(pCurrentVelkEnv->referenceCount, 0);
            EXPECT_TRUE(ssl_mutex_free());
        })) << c.name;
    }
}

// Compares the complete sequence for an initialisation with default arguments. It shows that
// binding comes first, that the reference record is created before the attributes are set, and
// that the toolkit's init call comes last.
TEST(Init, TracesEachStep) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        use_library(VELK_DOUBLE);
        TraceCapture traces;
        // The reason pointer may be null; the caller then goes without the toolkit's code.
        ASSERT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        std::vector<std::pair<unsigned, std::string>> expected = {
            {kP, "Loading Velk functions... \n"},
            {kP, "ldap_set_libpath\n"},
            {kP, std::string("Loading Velk library: ") + VELK_DOUBLE + "\n"},
            {kP, "Successfully resolved the required Velk function addresses\n"},
            {kP, "Opening Velk environment... \n"},
            {kP, "Create new Velk environment reference...\n"},
            {kP, "In prepare_velk_init_data()...\n"},
            {kP, "Initializing key database filename to default ...\n"},
            {kP, "Initializing key database stash file\n"},
            {kP, "Key database /usr/ldap/lib/ldapkey.kdb stash file name is /usr/ldap/lib/ldapkey.sth\n"},
            {kP, "prepare_velk_init_data() rc=0\n"},
            {kP, "Initialize Velk environment...\n"},
        };
        EXPECT_EQ(ssl_traces(traces), expected);
    }));
}

// The boundary is exact: 86401 is refused and 86400 accepted. The timeout is checked only after
// the environment has been opened, so a refusal leaves an opened environment as the current one,
// and the second half of the test follows its clean-up.
TEST(Init, TimeoutAboveADayIsRefusedBeforeTheToolkitHearsOfIt) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        use_library(VELK_DOUBLE);
        int reason = -1;
        EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 86401, &reason), LDAP_PARAM_ERROR);
        // The reason carries codes of the toolkit. This refusal is the library's own, so the
        // reason is set to 0 although the call failed.
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(toolkit.calls(), Calls{"velk_environment_open() = 0 E1"});
        EXPECT_EQ(doneVelkInit, 0);
        ASSERT_NE(pCurrentVelkEnv, nullptr);

        // The half-built environment is discarded by the next attempt.
        toolkit.reset();
        TraceCapture traces;
        EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 86400, &reason), LDAP_SUCCESS);
        EXPECT_TRUE(traces.contains(kP, "Delete unused Velk environment reference.\n"));
        Calls calls = toolkit.calls();
        ASSERT_GE(calls.size(), 3u);
        // The leftover is closed before the new environment is opened. The other order would have
        // two environments open for a moment and would fail here.
        EXPECT_EQ(calls[0], "velk_environment_close(E1) = 0");
        EXPECT_EQ(calls[1], "velk_environment_open() = 0 E2");
        EXPECT_EQ(calls[2], "velk_attribute_set_numeric_value(E2, 302, 86400) = 0");
        // One environment open at the end shows that the abandoned E1 was given back and only E2
        // remains.
        EXPECT_EQ(toolkit.open_environments(), 1);
    }));
}

TEST(Init, EachFailingToolkitCallGivesItsResultAndReason) {
    // The result depends on both the step and the toolkit's code. Setting the key database with
    // code 702 gives LDAP_SSL_BAD_PARAMETER, but with 102 gives LDAP_SSL_KEYRING_MISSING. The
    // second buffer setting is the password when one is passed and the stash file otherwise.
    struct Case {
        const char *entry;
        // Which call to the entry point fails, counted from 1. The same entry point serves several
        // attributes, so the name alone would not select the step.
        int nth;
        int rc;
        const char *keyfile;
        const char *password;
        // Makes the toolkit report no key database name, which leads to the default stash file
        // name. A failure to set that one gives LDAP_SSL_PASSWORD_MISSING, whereas a stash file
        // named after a reported key database gives LDAP_SSL_KEYRING_MISSING.
        bool no_kdb_reported;
        // Selects ldap_ssl_environment_init instead of ldap_ssl_client_init. Both give the same
        // results, but each puts its own name into the traces of the open and init calls.
        bool environment_init;
        int result;
        unsigned level;
        std::string trace;
    } cases[] = {
        {"velk_environment_open", 1, 5, nullptr, nullptr, false, false, LDAP_SSL_INIT_CALL_FAILED, kE,
         "ldap_ssl_client_init() velk_environment_open() rc=5 VELK_INVALID_STATE: RC=5\n"},
        {"velk_environment_open", 1, 5, nullptr, nullptr, false, true, LDAP_SSL_INIT_CALL_FAILED, kE,
         "ldap_ssl_environment_init() velk_environment_open() rc=5 VELK_INVALID_STATE: RC=5\n"},
        {"velk_attribute_set_numeric_value", 1, 705, nullptr, nullptr, false, false, LDAP_SSL_BAD_PARAMETER, kE,
         "prepare_velk_init_data() velk_attribute_set_enum(...timeout...) rc=705 "
         "VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705\n"},
        {"velk_attribute_set_buffer", 1, 702, "/k/x.kdb", nullptr, false, false, LDAP_SSL_BAD_PARAMETER, kE,
         "prepare_velk_init_data() velk_attribute_set_buffer(...kdb...) rc=702 VELK_ATTRIBUTE_INVALID_LENGTH: "
         "RC=702\n"},
        {"velk_attribute_set_buffer", 1, 102, nullptr, nullptr, false, false, LDAP_SSL_KEYRING_MISSING, kE,
         "prepare_velk_init_data() velk_attribute_get_buffer(...kdb...) rc=102 VELK_KEYFILE_IO_ERROR: RC=102\n"},
        {"velk_attribute_set_buffer", 2, 408, "/k/x.kdb", "Tr0ub4dor&3", false, false, LDAP_SSL_PASSWORD_MISSING, kP,
         "prepare_velk_init_data() velk_attribute_set_buffer(...kdb-pw...) rc=408 "
         "VELK_ERROR_BAD_KEYFILE_PASSWORD: RC=408\n"},
        {"velk_attribute_get_buffer", 1, 701, nullptr, nullptr, false, false, LDAP_SSL_KEYRING_MISSING, kE,
         "prepare_velk_init_data() velk_attribute_get_buffer(...kdb...) rc=701 VELK_ATTRIBUTE_INVALID_ID: RC=701\n"},
        {"velk_attribute_set_buffer", 2, 103, nullptr, nullptr, false, false, LDAP_SSL_KEYRING_MISSING, kE,
         "prepare_velk_init_data() velk_attribute_set_buffer(...stashfile...) rc=103 VELK_KEYFILE_INVALID_FORMAT: "
         "RC=103\n"},
        {"velk_attribute_set_buffer", 2, 104, nullptr, nullptr, true, false, LDAP_SSL_PASSWORD_MISSING, kE,
         "prepare_velk_init_data() velk_attribute_set_buffer() rc=104 VELK_KEYFILE_DUPLICATE_KEY: RC=104\n"},
        {"velk_environment_init", 1, 426, nullptr, nullptr, false, false, LDAP_SSL_INIT_CALL_FAILED, kE,
         "ldap_ssl_client_init(): velk_environment_init() returns rc = 426 VELK_ERROR_INITIALIZATION_FAILED: "
         "RC=426\n"},
        {"velk_environment_init", 1, 426, nullptr, nullptr, false, true, LDAP_SSL_INIT_CALL_FAILED, kE,
         "ldap_ssl_environment_init(): velk_environment_init() returns rc = 426 VELK_ERROR_INITIALIZATION_FAILED: "
         "RC=426\n"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            use_library(VELK_DOUBLE);
            toolkit.fail(c.entry, c.nth, c.rc);
            if (c.no_kdb_reported) toolkit.reply(VELK_KEYRING_FILE, nullptr, 0, 0);
            TraceCapture traces;
            int reason = -1;
            int rc = c.environment_init ? ldap_ssl_environment_init(c.keyfile, c.password, 0, &reason)
                                        : ldap_ssl_client_init(c.keyfile, c.password, 0, &reason);
            EXPECT_EQ(rc, c.result);
            // The toolkit's code is handed out unchanged as the reason, while the return value is
            // the library's own translation of it.
            EXPECT_EQ(reason, c.rc);
            EXPECT_TRUE(traces.contains(c.level, c.trace));
            if (c.password != nullptr) {
                // The failing password call is traced with its code and name only. The check
                // covers all traces of the attempt, not just the error message.
                EXPECT_FALSE(any_trace_contains(traces, c.password));
            }
            EXPECT_EQ(doneVelkInit, 0);
            // The opening is the dividing line. If it fails, the new record is deleted and there
            // is no current environment; if a later step fails, the opened environment stays
            // current until the next initialisation discards it.
            bool open_failed = std::strcmp(c.entry, "velk_environment_open") == 0;
            if (open_failed) {
                EXPECT_TRUE(traces.contains(kE, "Delete bad Velk environment reference.\n"));
                EXPECT_EQ(pCurrentVelkEnv, nullptr);
            } else {
                // Half-built: opened, current, without reference.
                ASSERT_NE(pCurrentVelkEnv, nullptr);
                EXPECT_EQ(pCurrentVelkEnv->referenceCount, 0);
            }
            EXPECT_EQ(toolkit.open_environments(), open_failed ? 0 : 1);
            // Checked for each case because the steps fail at different depths of the
            // initialisation, and each way out has to release the mutex.
            EXPECT_TRUE(ssl_mutex_free());

            // The next initialisation starts over.
            toolkit.reset();
            traces.clear();
            EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SUCCESS);
            EXPECT_EQ(reason, 0);
            // Only a half-built environment has to be discarded. After a failed opening there is
            // nothing left to delete, so the trace must then be absent.
            EXPECT_EQ(traces.contains(kP, "Delete unused Velk environment reference.\n"), !open_failed);
            EXPECT_EQ(toolkit.open_environments(), 1);
            EXPECT_EQ(doneVelkInit, 1);
        })) << c.trace;
    }
}

// The secret has to arrive unchanged in the toolkit call and must show up neither in the traces
// nor on standard error. This is the successful path; the table of failing calls checks the traces
// of a failing one.
TEST(Init, PasswordReachesTheToolkitAndNothingElse) {
    EXPECT_TRUE(RunInChild([] {
        const char secret[] = "Tr0ub4dor&3";
        VelkDouble toolkit(VELK_DOUBLE);
        use_library(VELK_DOUBLE);
        TraceCapture traces;
        std::string err = qorldap_test::capture_stderr(
            [&] { EXPECT_EQ(ldap_ssl_client_init("/k/x.kdb", secret, 0, nullptr), LDAP_SUCCESS); });
        // The last buffer set is the password, because the key database goes first and no stash
        // file follows when a password is given.
        EXPECT_EQ(toolkit.calls_of("velk_attribute_set_buffer").back(), set_buffer("E1", 202, secret));
        EXPECT_FALSE(any_trace_contains(traces, secret));
        EXPECT_EQ(err.find(secret), std::string::npos);
    }));
}

TEST(Init, SecondClientInitIsRefusedWithoutLookingAtItsArguments) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        toolkit.reset();
        TraceCapture traces;
        int reason = -1;
        // The timeout of 99999 is above the limit of 86400 and would give LDAP_PARAM_ERROR if it
        // were looked at. Getting LDAP_SSL_INIT_ALREADY_DONE therefore shows that the repeated
        // call is recognised first.
        EXPECT_EQ(ldap_ssl_client_init("/other.kdb", "x", 99999, &reason), LDAP_SSL_INIT_ALREADY_DONE);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(traces.texts(),
                  std::vector<std::string>{"ldap_ssl_client_init(): Multiple calls have been made.  Attempt 1.\n"});
        EXPECT_TRUE(toolkit.calls().empty());
        // A refused call does not raise the count, and the toolkit is not asked for anything, so
        // the existing environment stays as it was.
        EXPECT_EQ(doneVelkInit, 1);
        EXPECT_TRUE(ssl_mutex_free());
    }));
}

// Unlike the client initialisation, this one may be repeated. What becomes of the old environment
// depends on whether a handle still refers to it: unreferenced, it is closed during the
// replacement; referenced, it is closed when the last handle is released.
TEST(Init, EnvironmentInitReplacesTheCurrentEnvironment) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        // No handle holds the first environment: it is closed at once.
        TraceCapture traces;
        EXPECT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        EXPECT_TRUE(traces.contains(kP, "Delete unused Velk environment reference.\n"));
        EXPECT_EQ(toolkit.calls_of("velk_environment_close"), Calls{"velk_environment_close(E1) = 0"});
        EXPECT_EQ(toolkit.name(pCurrentVelkEnv->envHandle), "E2");
        // doneVelkInit counts successful initialisations and is more than a flag: 1 after the
        // client initialisation, then 2 and 3 after the replacements.
        EXPECT_EQ(doneVelkInit, 2);

        // A handle holds the second one: it outlives its replacement until the
        // handle goes.
        LDAP *ld = ldap_ssl_init("localhost", 636, nullptr);
        ASSERT_NE(ld, nullptr);
        // The pointer has to be kept here, since after the replacement pCurrentVelkEnv names
        // another record and only the handle still leads to this one.
        Velk_Env_Ref *second = pCurrentVelkEnv;
        toolkit.reset();
        EXPECT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());
        EXPECT_EQ(ld->velkEnv, second);
        EXPECT_EQ(toolkit.open_environments(), 2);
        EXPECT_EQ(doneVelkInit, 3);

        traces.clear();
        char text[128];
        // Both expected texts are built before ldap_unbind. Releasing the handle frees the record,
        // after which second->envHandle could no longer be read.
        std::snprintf(text, sizeof text, "Reset Velk environment reference count for %p to 0.\n",
                      static_cast<void *>(second));
        std::string reset = text;
        std::snprintf(text, sizeof text, "freeVelkEnvRef() velk_environment_close(%p) and free %p\n",
                      second->envHandle, static_cast<void *>(second));
        std::string closing = text;
        ASSERT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        std::vector<std::string> texts = traces.texts();
        // Gives the position of a trace, or the number of traces when it is absent. The two
        // comparisons together prove presence and order: a missing closing trace fails the second,
        // and a missing reset trace has the highest position and fails the first.
        auto at = [&](const std::string &t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
        EXPECT_LT(at(reset), at(closing));
        EXPECT_LT(at(closing), static_cast<long>(texts.size()));
        EXPECT_EQ(toolkit.calls_of("velk_environment_close"), Calls{"velk_environment_close(E2) = 0"});
        EXPECT_EQ(toolkit.open_environments(), 1);
        // After the whole sequence of replacing, holding and releasing, the double has counted no
        // misuse of the toolkit.
        EXPECT_EQ(toolkit.misuse(), 0);
    }));
}

// The reported name is a pointer with a length, and the text need not be terminated. The name ends
// at the length or at a terminator inside it, whichever comes first. Then the extension is
// replaced by .sth, or .sth is appended when there is none. If nothing usable is left, the default
// name is taken.
TEST(Init, StashFileIsNamedAfterWhatTheToolkitReportsAndNoFurther) {
    const std::string kDefault = "/usr/ldap/lib/ldapkey.sth";
    struct Case {
        const char *name;
        const char *bytes;
        // nbytes is what the double stores and length is what it reports; they differ on purpose.
        // For "/a/b.kdbXYZ" with 11 bytes and length 8, only /a/b.kdb may be used, which gives
        // /a/b.sth. The sizes are given by hand because some texts contain a terminator in the
        // middle.
        int nbytes;
        int length;
        std::string stash;
    } cases[] = {
        {"exactly the reported bytes, no terminator", "/a/b.kdb", 8, 8, "/a/b.sth"},
        {"length shorter than the block", "/a/b.kdbXYZ", 11, 8, "/a/b.sth"},
        {"terminator inside the length", "/a/b.kdb\0junk.x", 15, 15, "/a/b.sth"},
        {"huge length, terminated", "/a/b.kdb\0", 9, 1 << 30, "/a/b.sth"},
        {"no extension", "/a/b", 4, 4, "/a/b.sth"},
        {"no name", nullptr, 0, 9, kDefault},
        {"negative length", "/a/b.kdb", 8, -1, kDefault},
        {"zero length", "/a/b.kdb", 8, 0, kDefault},
        {"empty text", "\0/a/b.kdb", 9, 9, kDefault},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            use_library(VELK_DOUBLE);
            toolkit.reply(VELK_KEYRING_FILE, c.bytes, c.nbytes, c.length);
            TraceCapture traces;
            EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
            // Without a password the stash file is the last buffer set, so the last logged call
            // holds the name that was derived.
            EXPECT_EQ(toolkit.calls_of("velk_attribute_set_buffer").back(), set_buffer("E1", 204, c.stash));
            // This trace belongs to the default name alone. It confirms which way the name was
            // obtained, in addition to the name itself.
            EXPECT_EQ(traces.contains(kP, "Creating stash file name \n"), c.stash == kDefault);
        })) << c.name;
    }
}

// Each allocation of a replacement fails in turn, and the collected codes show what it was for.
// The toolkit reports no key database here, which makes the default stash file name an additional
// allocation.
TEST(Init, DefaultNamesThatCannotBeBuilt) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        // A first initialisation binds the library beforehand. Its allocations then do not take
        // part in the count, and the list of results covers the building of the environment alone.
        init_with_double();
        // No key database name reported back: the stash file is the default one.
        toolkit.reply(VELK_KEYRING_FILE, nullptr, 0, 0);
        std::vector<int> results;
        int reason = -1;
        int rc = 0;
        qorldap_test::for_each_allocation_failure(
            [&] { rc = ldap_ssl_environment_init(nullptr, nullptr, 0, &reason); },
            [&](unsigned k, bool failed) {
                // A run without a failure means that the allocations have been gone through, so it
                // has to succeed. The other runs add their code to the list in the order of the
                // allocations.
                if (!failed) {
                    EXPECT_EQ(rc, LDAP_SUCCESS) << k;
                    return;
                }
                results.push_back(rc);
                // Running out of memory is not a code of the toolkit, so the reason stays 0 and
                // only the return value tells what happened.
                EXPECT_EQ(reason, 0) << k;
            });
        // The reference record, the default key database name, the default
        // stash file name.
        EXPECT_EQ(results, (std::vector<int>{LDAP_NO_MEMORY, LDAP_SSL_KEYRING_MISSING, LDAP_SSL_PASSWORD_MISSING}));
    }));
}

// Debug sink: sets *context when the allocation failure of a reference
// record is traced ("File <source>:<line> - ...", at the error level).
void note_record_allocation_failure(unsigned level, const char *text, void *context) {
    // sizeof counts the terminator, hence the - 1 wherever the length of the text is meant.
    const char tail[] = " - Allocation failed for Velk environment reference\n";
    size_t n = std::strlen(text);
    // The start, the source name and the end are matched separately so that the line number
    // between them may change. The length is compared first because text + n - (sizeof tail - 1)
    // would otherwise point before the start of a short text.
    if (level == kE && std::strncmp(text, "File ", 5) == 0 && std::strstr(text, "sslenv.cpp:") != nullptr &&
        n > sizeof tail - 1 && std::strcmp(text + n - (sizeof tail - 1), tail) == 0) {
        *static_cast<bool *>(context) = true;
    }
}

// Goes through the failing allocations of a replacement and then of the creation of a handle with
// a label. Beyond the codes, it checks what is left behind: no current environment after the first
// failure, and no reference kept by a handle that was not made.
TEST(Init, AllocationFailuresGiveTheirCodesAndLeakNothing) {
    EXPECT_TRUE(RunInChild([] {
        init_with_double();
        int reason = -1;
        int rc = 0;
        bool first = true;
        // A sink that allocates nothing, so that it leaves the counted
        // allocations to the library.
        bool traced = false;
        ldap_set_debug_sink(&note_record_allocation_failure, &traced);
        // All trace levels are switched on, so that the message reaches the sink. This happens
        // after the first initialisation, whose traces are of no interest here.
        ldap_debug = 0xFFFFFFFFU;
        qorldap_test::for_each_allocation_failure(
            [&] {
                // The sink only ever sets the flag, so it has to be cleared before each run;
                // otherwise the message of an earlier run would count for a later one.
                traced = false;
                rc = ldap_ssl_environment_init(nullptr, nullptr, 0, &reason);
            },
            [&](unsigned k, bool failed) {
                if (!failed) {
                    EXPECT_EQ(rc, LDAP_SUCCESS) << k;
                    return;
                }
                EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_SSL_KEYRING_MISSING) << k << ": " << rc;
                EXPECT_EQ(reason, 0) << k;
                if (first) {
                    // The reference record itself, traced with the place
                    // that failed to allocate it.
                    EXPECT_EQ(rc, LDAP_NO_MEMORY);
                    // The old environment is discarded before the new record is allocated. When
                    // that allocation fails, neither is left, and the process has no current
                    // environment until an initialisation succeeds.
                    EXPECT_EQ(pCurrentVelkEnv, nullptr);
                    EXPECT_TRUE(traced);
                    first = false;
                }
            });
        ldap_debug = 0;
        // The sink was given the address of a local variable and must not stay registered beyond
        // its life.
        ldap_set_debug_sink(nullptr, nullptr);
        // One for the first initialisation and one for the final run without a failure. The runs
        // that failed in between did not count.
        EXPECT_EQ(doneVelkInit, 2);

        LDAP *ld = nullptr;
        qorldap_test::for_each_allocation_failure([&] { ld = ldap_ssl_init("localhost", 636, "label"); },
                                                  [&](unsigned k, bool failed) {
                                                      if (failed) {
                                                          EXPECT_EQ(ld, nullptr) << k;
                                                          // A handle that cannot be completed gives its
                                                          // reference back. If one stayed counted, a replaced
                                                          // environment would never drop to 0 and would not be
                                                          // closed.
                                                          EXPECT_EQ(pCurrentVelkEnv->referenceCount, 0) << k;
                                                      }
                                                  });
        ASSERT_NE(ld, nullptr);
        EXPECT_STREQ(ld->ssl_cert_label, "label");
        // Only the handle of the successful run holds a reference, however many attempts went
        // before it.
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }));
}

// ---- References -------------------------------------------------------------------

TEST(Refs, SslInitGivesEachHandleAReferenceOnTheCurrentEnvironment) {
    EXPECT_TRUE(RunInChild([] {
        // Without a current environment there is nothing to refer to, so no handle is made. The
        // check of the mutex below covers this early way out.
        EXPECT_EQ(ldap_ssl_init("localhost", 636, nullptr), nullptr) << "before any initialisation";
        EXPECT_TRUE(ssl_mutex_free());

        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *a = ldap_ssl_init("localhost", 636, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ssl_cert_label, nullptr);
        EXPECT_EQ(a->sslInUse, 1);
        EXPECT_EQ(a->velkEnv, pCurrentVelkEnv);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1);
        toolkit.reset();
        // An array of its own, so that comparing addresses tells a copy from the caller's pointer.
        // The handle keeps a copy and does not depend on the caller's text staying alive.
        char label[] = "client";
        LDAP *b = ldap_ssl_init("localhost", 636, label);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->ssl_cert_label, label);
        EXPECT_STREQ(b->ssl_cert_label, "client");
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 2);
        EXPECT_TRUE(toolkit.calls().empty()) << "ldap_ssl_init makes no toolkit call";

        // Releasing the handles drops their references; the current
        // environment stays open at 0.
        Velk_Env_Ref *env = pCurrentVelkEnv;
        // The record stays valid throughout, since the current environment is not freed when its
        // count reaches 0. That is why its address can be printed and its count read after both
        // handles are gone.
        char text[80];
        TraceCapture traces;
        ASSERT_EQ(ldap_unbind(a), LDAP_SUCCESS);
        std::snprintf(text, sizeof text, "Reset Velk environment reference count for %p to 1.\n",
                      static_cast<void *>(env));
        EXPECT_TRUE(traces.contains(kP, "In ssl_close_direct(): Socket closed - drop reference...\n"));
        EXPECT_TRUE(traces.contains(kP, text));
        ASSERT_EQ(ldap_unbind(b), LDAP_SUCCESS);
        std::snprintf(text, sizeof text, "Reset Velk environment reference count for %p to 0.\n",
                      static_cast<void *>(env));
        EXPECT_TRUE(traces.contains(kP, text));
        EXPECT_EQ(env->referenceCount, 0);
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());
        EXPECT_EQ(toolkit.open_environments(), 1);

        traces.clear();
        // A null reference is accepted without a trace or any other effect, and the mutex is free
        // afterwards.
        deleteVelkEnvRef(nullptr);
        EXPECT_TRUE(traces.texts().empty());
        EXPECT_TRUE(ssl_mutex_free());
    }));
}

// A replacement does not fall back to the previous environment. That one is discarded first, so a
// failure leaves either none, when the opening fails, or an opened one that was not initialised,
// when a later step fails.
TEST(Refs, HalfBuiltOrMissingCurrentEnvironmentAfterAFailedReplacement) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        toolkit.reset();
        toolkit.fail("velk_environment_open", 1, 3);
        EXPECT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SSL_INIT_CALL_FAILED);
        EXPECT_EQ(pCurrentVelkEnv, nullptr);
        // The count still tells of the first initialisation although no environment is left, so it
        // does not show whether a handle can be created.
        EXPECT_EQ(doneVelkInit, 1);
        EXPECT_EQ(ldap_ssl_init("localhost", 636, nullptr), nullptr);

        toolkit.reset();
        toolkit.fail("velk_environment_init", 1, 426);
        EXPECT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SSL_INIT_CALL_FAILED);
        ASSERT_NE(pCurrentVelkEnv, nullptr);
        // Creating a handle only asks for a current environment and does not check that its
        // initialisation was completed.
        LDAP *ld = ldap_ssl_init("localhost", 636, nullptr);
        ASSERT_NE(ld, nullptr) << "the half-built environment is handed out";
        EXPECT_EQ(ld->velkEnv, pCurrentVelkEnv);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }));
}

// Three conditions must hold before a drop closes an environment: the count reaches 0, it is not
// the current one, and no handle points at it. Each of the three parts below changes one of them.
TEST(Refs, DropToZeroClosesOnlyAnEnvironmentThatNothingReaches) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        toolkit.reset();
        // Made by hand to get an environment that is not the current one. It comes zeroed from the
        // C heap because the final drop frees it. The environment inside is opened through the
        // bound pointer, so the double counts it as E2.
        auto *ref = static_cast<Velk_Env_Ref *>(std::calloc(1, sizeof(Velk_Env_Ref)));
        ASSERT_EQ(pVelkEnvOpen(&ref->envHandle), 0);

        // Pointed at by a handle: kept at 0.
        ref->referenceCount = 1;
        ref->handleCount = 1;
        // handleCount is separate from referenceCount: the references are down to 0, but a handle
        // still points at the record, so freeing it would leave that handle with a dangling
        // pointer.
        deleteVelkEnvRef(ref);
        EXPECT_EQ(ref->referenceCount, 0);
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());

        // The current one is kept at 0 too.
        pCurrentVelkEnv->referenceCount = 1;
        deleteVelkEnvRef(pCurrentVelkEnv);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 0);
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());

        // Neither current nor pointed at: closed and freed by the drop.
        ref->referenceCount = 1;
        ref->handleCount = 0;
        TraceCapture traces;
        deleteVelkEnvRef(ref);
        EXPECT_EQ(toolkit.calls_of("velk_environment_close"), Calls{"velk_environment_close(E2) = 0"});
        // The two traces are the reset of the count and the closing. The record is freed by now,
        // so nothing may be read through ref any more.
        EXPECT_EQ(traces.texts().size(), 2u);
        EXPECT_TRUE(ssl_mutex_free());
    }));
}

TEST(Refs, RefusedEnvironmentCloseIsTracedAndTheRecordFreedAllTheSame) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        Velk_Env_Ref *unused = pCurrentVelkEnv;
        char text[128];
        // Prepared before the replacement, which frees the record whose handle is printed here.
        std::snprintf(text, sizeof text, "freeVelkEnvRef() velk_environment_close(%p) and free %p\n",
                      unused->envHandle, static_cast<void *>(unused));
        toolkit.reset();
        // The failure is put on the first close, which is the one for the unused environment
        // during the replacement.
        toolkit.fail("velk_environment_close", 1, 301);
        TraceCapture traces;
        ASSERT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        // Progress traces, one after the other; the record goes although the
        // toolkit kept its environment (the child's leak check sees it).
        std::vector<std::pair<unsigned, std::string>> expected = {
            {kP, "Delete unused Velk environment reference.\n"},
            {kP, text},
            {kP, "freeVelkEnvRef() velk_environment_close() rc=301 VELK_CLOSE_FAILED: RC=301\n"},
            {kP, "Create new Velk environment reference...\n"},
        };
        std::vector<std::pair<unsigned, std::string>> seen = ssl_traces(traces);
        // Searches for the four traces as one unbroken run inside the longer sequence. Their order
        // shows that a refused close is reported and the replacement then carries on with the new
        // record.
        EXPECT_NE(std::search(seen.begin(), seen.end(), expected.begin(), expected.end()), seen.end());
        EXPECT_EQ(toolkit.name(pCurrentVelkEnv->envHandle), "E2");
        EXPECT_EQ(doneVelkInit, 2);
    }));
}

// ---- Names, queries, file names ----------------------------------------------------

TEST(Names, EveryToolkitCodeHasItsText) {
    // Each code is paired with its name; the text returned is the name followed by the number, as
    // in VELK_INVALID_STATE: RC=5 for code 5.
    const std::pair<int, const char *> names[] = {
        {1, "VELK_INVALID_HANDLE"},
        {2, "VELK_API_NOT_AVAILABLE"},
        {3, "VELK_INTERNAL_ERROR"},
        {4, "VELK_INSUFFICIENT_STORAGE"},
        {5, "VELK_INVALID_STATE"},
        {6, "VELK_KEY_LABEL_NOT_FOUND"},
        {7, "VELK_CERTIFICATE_NOT_AVAILABLE"},
        {8, "VELK_ERROR_CERT_VALIDATION"},
        {9, "VELK_ERROR_CRYPTO"},
        {10, "VELK_ERROR_ASN"},
        {11, "VELK_ERROR_LDAP"},
        {12, "VELK_ERROR_UNKNOWN_ERROR"},
        {101, "VELK_OPEN_CIPHER_ERROR"},
        {102, "VELK_KEYFILE_IO_ERROR"},
        {103, "VELK_KEYFILE_INVALID_FORMAT"},
        {104, "VELK_KEYFILE_DUPLICATE_KEY"},
        {105, "VELK_KEYFILE_DUPLICATE_LABEL"},
        {106, "VELK_BAD_FORMAT_OR_INVALID_PASSWORD"},
        {107, "VELK_KEYFILE_CERT_EXPIRED"},
        {108, "VELK_ERROR_LOAD_VELKLIB"},
        {201, "VELK_NO_KEYFILE_PASSWORD"},
        {202, "VELK_KEYRING_OPEN_ERROR"},
        {203, "VELK_RSA_TEMP_KEY_PAIR"},
        {301, "VELK_CLOSE_FAILED"},
        {401, "VELK_ERROR_BAD_DATE"},
        {402, "VELK_ERROR_NO_CIPHERS"},
        {403, "VELK_ERROR_NO_CERTIFICATE"},
        {404, "VELK_ERROR_BAD_CERTIFICATE"},
        {405, "VELK_ERROR_UNSUPPORTED_CERTIFICATE_TYPE"},
        {406, "VELK_ERROR_IO"},
        {407, "VELK_ERROR_BAD_KEYFILE_LABEL"},
        {408, "VELK_ERROR_BAD_KEYFILE_PASSWORD"},
        {409, "VELK_ERROR_BAD_KEY_LEN_FOR_EXPORT"},
        {410, "VELK_ERROR_BAD_MESSAGE"},
        {411, "VELK_ERROR_BAD_MAC"},
        {412, "VELK_ERROR_UNSUPPORTED"},
        {413, "VELK_ERROR_BAD_CERT_SIG"},
        {414, "VELK_ERROR_BAD_CERT"},
        {415, "VELK_ERROR_BAD_PEER"},
        {416, "VELK_ERROR_PERMISSION_DENIED"},
        {417, "VELK_ERROR_SELF_SIGNED"},
        {418, "VELK_ERROR_NO_READ_FUNCTION"},
        {419, "VELK_ERROR_NO_WRITE_FUNCTION"},
        {420, "VELK_ERROR_SOCKET_CLOSED"},
        {421, "VELK_ERROR_BAD_V2_CIPHER"},
        {422, "VELK_ERROR_BAD_V3_CIPHER"},
        {423, "VELK_ERROR_BAD_SEC_TYPE"},
        {424, "VELK_ERROR_BAD_SEC_TYPE_COMBINATION"},
        {425, "VELK_ERROR_HANDLE_CREATION_FAILED"},
        {426, "VELK_ERROR_INITIALIZATION_FAILED"},
        {427, "VELK_ERROR_LDAP_NOT_AVAILABLE"},
        {428, "VELK_ERROR_NO_PRIVATE_KEY"},
        {501, "VELK_INVALID_BUFFER_SIZE"},
        {502, "VELK_WOULD_BLOCK"},
        {601, "VELK_ERROR_NOT_SSLV3"},
        {602, "VELK_MISC_INVALID_ID"},
        {701, "VELK_ATTRIBUTE_INVALID_ID"},
        {702, "VELK_ATTRIBUTE_INVALID_LENGTH"},
        {703, "VELK_ATTRIBUTE_INVALID_ENUMERATION"},
        {704, "VELK_ATTRIBUTE_INVALID_SID_CACHE"},
        {705, "VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE"},
    };
    for (const auto &[code, name] : names) {
        EXPECT_STREQ(getVelkError(code), (std::string(name) + ": RC=" + std::to_string(code)).c_str());
    }
    // Mostly the numbers just outside the ranges of known codes, such as 13 after 12, and 100 and
    // 109 around 101 to 108. A lookup running one past a range would be caught here. The text for
    // unknown codes does not contain the number.
    for (int code : {0, -1, 13, 100, 109, 204, 302, 429, 503, 603, 706, 100000}) {
        EXPECT_STREQ(getVelkError(code), "Unknown Velk Error: ") << code;
    }
    EXPECT_EQ(getVelkError(411), getVelkError(411)) << "a constant, not a buffer";
}

// The path is built in a new block that the caller frees. On the failures shown here the caller's
// pointer is left as it was.
TEST(Names, DefaultKeyName) {
    char *path = nullptr;
    ASSERT_EQ(getDefaultKeyName("ldapkey.kdb", '/', &path), LDAP_SUCCESS);
    EXPECT_STREQ(path, "/usr/ldap/lib/ldapkey.kdb");
    std::free(path);
    ASSERT_EQ(getDefaultKeyName("x", '\\', &path), LDAP_SUCCESS);
    // The separator is used only after the fixed beginning /usr/ldap, so with a backslash the
    // result mixes both kinds.
    EXPECT_STREQ(path, "/usr/ldap\\lib\\x");
    std::free(path);
    // Set back to null after the free, so that the checks below can tell an untouched pointer from
    // one that was written by a failing call.
    path = nullptr;
    EXPECT_EQ(getDefaultKeyName(nullptr, '/', &path), LDAP_PARAM_ERROR);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(getDefaultKeyName("x", '/', nullptr), LDAP_PARAM_ERROR);
    qorldap_test::fail_allocation(1);
    EXPECT_EQ(getDefaultKeyName("ldapkey.kdb", '/', &path), LDAP_NO_MEMORY);
    qorldap_test::stop_failing_allocations();
    EXPECT_EQ(path, nullptr);
}

// When 09 comes before 0A, another 0A is inserted in front of the 09, and the original one stays:
// 090A becomes 0A090A. Nothing changes when one of the two is missing or 0A already comes first.
// The search goes by characters, not by pairs, as A090A shows.
TEST(Names, FixupCipherSpecsPutsTripleDesFirst) {
    // Filler for the limit of 64 characters. 58 and 4 make 62, and the insertion brings it to
    // exactly 64, which is allowed. With one character more, the result would be 65, so the string
    // stays unchanged.
    const std::string longest(58, '5');
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"090A", "090A", "0A090A"},
        {"05090A", "05090A", "050A090A"},
        {"unaligned", "A090A", "A0A090A"},
        {"triple DES first", "0A09", "0A09"},
        {"only DES", "09", "09"},
        {"only triple DES", "0A", "0A"},
        {"empty", "", ""},
        {"result of exactly 64", longest + "090A", longest + "0A090A"},
        {"result of 65 left alone", longest + "5090A", longest + "5090A"},
    };
    for (const Case &c : cases) {
        // A block of exactly what the call may use: room for two more
        // characters only when the string grows.
        size_t size = c.in.size() + (c.out.size() > c.in.size() ? 3 : 1);
        // The size includes the terminator: one byte more for an unchanged string, three for one
        // that grows by two characters. A write beyond what the result needs would leave the
        // block.
        char *block = static_cast<char *>(std::malloc(size));
        // The copy below leaves out the terminator, so the zeroes provide it.
        std::memset(block, 0, size);
        std::memcpy(block, c.in.data(), c.in.size());
        fixupCipherSpecs(block);
        EXPECT_EQ(std::string(block), c.out) << c.name;
        std::free(block);
    }
    // A null string is accepted; the call only has to return.
    fixupCipherSpecs(nullptr);
}

// The three queries share one pattern: fetch the attribute, trace it within the reported length,
// and return the toolkit's pointer. They are therefore run through the same set of replies and
// failures.
TEST(Queries, ReadTheAttributeAndNeverPastWhatTheToolkitReported) {
    struct Query {
        char *(*fn)(velk_handle);
        int id;
        std::string shown;
        std::string refused;
    } queries[] = {
        {getSSLKeydatabase, VELK_KEYRING_FILE, "getSSLKeydatabase() current kdb=[ ",
         "getSSLKeydatabase() velk_attribute_get_buffer(...kdb...) rc=6 VELK_KEY_LABEL_NOT_FOUND: RC=6\n"},
        {getSSLCipher, VELK_CONNECT_CIPHER_SPEC, "getSSLCipher() current connect cipher=[ ",
         "getSSLCipher() velk_attribute_get_buffer(...cipher...) rc=6 VELK_KEY_LABEL_NOT_FOUND: RC=6\n"},
        {getSSLClientLabel, VELK_KEYRING_LABEL, "getSSLClientLabel() current client label=[ ",
         "getSSLClientLabelr() velk_attribute_get_buffer(...label...) rc=6 VELK_KEY_LABEL_NOT_FOUND: RC=6\n"},
    };
    struct Reply {
        const char *name;
        const char *bytes;
        // As in the stash file test, nbytes is what is stored and length is what is reported. The
        // trace ends at the length or at an earlier terminator. For "ab\0cd" with a length of 1000
        // it shows ab, and for a negative length it shows nothing between the brackets.
        int nbytes;
        int length;
        std::string shown;
    } replies[] = {
        {"exact, no terminator", "abc", 3, 3, "abc"},
        {"length shorter than the block", "abcdef", 6, 3, "abc"},
        {"terminator inside the length", "ab\0cd", 5, 1000, "ab"},
        {"negative length", "abc", 3, -7, ""},
        {"no text", nullptr, 0, 5, "null"},
    };
    EXPECT_TRUE(RunInChild([&] {
        // Asked before anything is bound, so it has to come first in the child. The query returns
        // null and does not call through an unresolved entry point.
        EXPECT_EQ(getSSLKeydatabase(nullptr), nullptr) << "toolkit not bound";
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        velk_handle env = pCurrentVelkEnv->envHandle;
        for (const Query &q : queries) {
            for (const Reply &r : replies) {
                toolkit.reset();
                toolkit.reply(q.id, r.bytes, r.nbytes, r.length);
                TraceCapture traces;
                // The addresses are compared, not the texts: the caller gets the toolkit's own
                // block and no copy. It need not be terminated, so only the trace is limited by
                // the length.
                EXPECT_EQ(q.fn(env), toolkit.reply_block(q.id)) << q.shown << r.name;
                EXPECT_EQ(traces.texts(), std::vector<std::string>{q.shown + r.shown + " ]\n"}) << r.name;
            }
            toolkit.reset();
            toolkit.reply(q.id, "abc");
            toolkit.fail("velk_attribute_get_buffer", 1, 6);
            TraceCapture traces;
            // With nothing stored by the toolkit, a refused query returns null even though a reply
            // is set up.
            EXPECT_EQ(q.fn(env), nullptr) << q.refused;
            EXPECT_TRUE(traces.contains(kE, q.refused));
            // A toolkit that stores its text before failing gets it returned.
            toolkit.store_on_failure(true);
            // The second call is named because the count goes on from the refused query above;
            // there is no reset in between.
            toolkit.fail("velk_attribute_get_buffer", 2, 6);
            EXPECT_EQ(q.fn(env), toolkit.reply_block(q.id)) << q.refused;
        }
        // The toolkit's own answer for the environment's key database.
        toolkit.reset();
        // With the replies cleared, the query returns the name that the initialisation set, which
        // ties the query to the environment it was asked about.
        EXPECT_STREQ(getSSLKeydatabase(env), "/usr/ldap/lib/ldapkey.kdb");
        EXPECT_EQ(getSSLClientLabel(nullptr), nullptr);
    }));
}

}  // namespace
