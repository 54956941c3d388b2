// Tests of the plugin registry with real plugin libraries built for the tests
// (tests/support/plugins): registration and its failures, replacement, the
// direct form, listing and its limit, and many threads at once. Every case
// does its work in a child process, so that this process keeps an empty
// registry and an unread configuration for the cases that follow it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "plugconf.h"
#include "process_state.h"

namespace {

using qorldap_test::RunInChild;
using qorldap_test::ScopedEnv;
using qorldap_test::SystemConfLock;
using qorldap_test::TempDir;
using qorldap_test::TraceLog;

using OptStr = std::optional<std::string>;

// A null pointer becomes an empty optional and "" stays an empty string, so comparisons can tell a
// missing field from an empty one. The text is copied, so the result outlives the string it was
// read from.
OptStr opt(const char *s) { return s != nullptr ? OptStr(s) : std::nullopt; }

// The path of a test plugin library with the given extension.
std::string plugin_path(const std::string &name, const std::string &ext = ".so") {
    // The extension is a parameter because registration is tried with ".a", ".so" and none: "good"
    // with "" gives a path ending in /libqplug_good. The default ".so" is the form that
    // plugin_symbol hands to dlopen.
    return std::string(QORLDAP_TEST_PLUGIN_DIR) + "/libqplug_" + name + ext;
}

// A symbol of a test plugin, which stays loaded from here on.
void *plugin_symbol(const std::string &name, const char *symbol) {
    // The handle is deliberately not closed. The reference it holds keeps the library mapped, so
    // the addresses returned here stay valid and can be compared with those the registry resolved
    // from the same library.
    void *lib = dlopen(plugin_path(name).c_str(), RTLD_NOW);
    return lib != nullptr ? dlsym(lib, symbol) : nullptr;
}

// The counter lives in the library and runs on through the whole process, so tests take a count
// first and check the difference. A result of -1 means the library or the symbol was not found.
int good_init_calls() {
    auto fn = reinterpret_cast<int (*)()>(plugin_symbol("good", "good_plugin_init_calls"));
    return fn != nullptr ? fn() : -1;
}

int named_init_calls() {
    auto fn = reinterpret_cast<int (*)()>(plugin_symbol("named", "named_plugin_init_calls"));
    return fn != nullptr ? fn() : -1;
}

// A plugin description whose strings the test owns.
struct Desc {
    // The order matters, since the tests fill this as an aggregate: type, subtype, path, init,
    // paramlist. The last two may be left out and then count as absent.
    OptStr type, subtype, path, init = std::nullopt, paramlist = std::nullopt;

    // The result borrows its pointers from this object, so the Desc must outlive it and its
    // strings must not change meanwhile. The lambda takes its argument by reference because a copy
    // would be gone before its pointer was used. Empty optionals become null pointers.
    LDAP_File_Plugin_Info info() {
        auto p = [](OptStr &s) { return s ? s->data() : nullptr; };
        return {p(type), p(subtype), p(path), p(init), p(paramlist)};
    }
};

// What the registry holds for a type and subtype, read under its lock.
struct Record {
    // Points at the registry's own record, not a copy, so that a test can tell an untouched record
    // from a replaced one by its address. The strings below are copies.
    LDAP_GPT *address = nullptr;
    OptStr type, subtype, path, init, paramlist;
    void *bind = nullptr;
    void *init_fn = nullptr;
    // Compares pointers, not text: equal contents are expected, but the same address would mean
    // that the registry kept the caller's buffer.
    bool shares_strings_with(const LDAP_File_Plugin_Info &i) const {
        return address->data.type == i.type || address->data.path == i.path;
    }
};

// Everything is copied into the Record before the lock is released, because another thread could
// replace the entry afterwards. The key only borrows the two strings for the lookup, hence the
// const_casts. An empty result means that nothing is registered under the key.
std::optional<Record> registered(const std::string &type, const std::string &subtype) {
    EXPECT_EQ(ldap_init_all_mutex(), 0);
    EXPECT_EQ(ldap_mutex_lock(&SaslPblockMutex), 0);
    LDAP_GPT key{};
    key.data.type = const_cast<char *>(type.c_str());
    key.data.subtype = const_cast<char *>(subtype.c_str());
    std::optional<Record> out;
    if (LDAP_GPT *g = ldap_gpt_get(&key)) {
        // Both lookups run under one hold of the lock, so they must agree: 1 when a record was
        // found, 0 in the other branch.
        EXPECT_EQ(ldap_is_plugin_registered(&key), 1);
        out = Record{g, opt(g->data.type), opt(g->data.subtype), opt(g->data.path), opt(g->data.init),
                     opt(g->data.paramlist), g->plugconf_sasl_bind, g->plugconf_init_fn};
    } else {
        EXPECT_EQ(ldap_is_plugin_registered(&key), 0);
    }
    ldap_mutex_unlock(&SaslPblockMutex);
    return out;
}

// The listing as (type, subtype, path, init, paramlist) tuples.
using Listed = std::vector<std::vector<OptStr>>;

// Copies the listing and frees it before returning, so callers own plain strings and have nothing
// to release. The array ends with a null pointer. If the query fails without storing anything,
// array is still null, the loop is skipped and the free must still succeed. The code returned is
// that of the query.
int list_plugins(Listed *out) {
    LDAP_File_Plugin_Info **array = nullptr;
    int rc = ldap_query_plugin(&array);
    out->clear();
    for (LDAP_File_Plugin_Info **e = array; e != nullptr && *e != nullptr; e++) {
        out->push_back(
            {opt((*e)->type), opt((*e)->subtype), opt((*e)->path), opt((*e)->init), opt((*e)->paramlist)});
    }
    EXPECT_EQ(ldap_free_query_plugin(&array), LDAP_SUCCESS);
    EXPECT_EQ(array, nullptr);
    return rc;
}

size_t listed_with_subtype(const Listed &l, const std::string &subtype) {
    // Slot 1 of each listed entry is the subtype. An entry without one holds an empty optional,
    // which never equals a string, so it isn't counted.
    return static_cast<size_t>(
        std::count_if(l.begin(), l.end(), [&](const auto &e) { return e[1] == subtype; }));
}

// ---- Registration ----------------------------------------------------------------------

TEST(Register, Table) {
    EXPECT_TRUE(RunInChild([] {
        struct Case {
            const char *what;
            std::string lib;  // "" for none
            std::string ext;
            OptStr init;
            int rc;
            const char *bind_symbol = nullptr;  // in lib, when rc is 0
            const char *init_symbol = nullptr;
        } cases[] = {
            {"default init, .a path", "good", ".a", std::nullopt, LDAP_SUCCESS, "good_plugin_bind",
             "plugconf_init"},
            {"path without extension", "good", "", std::nullopt, LDAP_SUCCESS, "good_plugin_bind",
             "plugconf_init"},
            {".so path", "good", ".so", std::nullopt, LDAP_SUCCESS, "good_plugin_bind", "plugconf_init"},
            {"init named in the description", "named", ".a", "custom_init", LDAP_SUCCESS, "named_plugin_bind",
             "custom_init"},
            {"library without plugconf_init", "named", ".a", std::nullopt, LDAP_PLUG_SYMBOL_NOT_RESOLVED},
            {"named init that is absent", "good", ".a", "no_such_init", LDAP_PLUG_SYMBOL_NOT_RESOLVED},
            {"init that stores no bind function", "named", ".a", "nobind_init", LDAP_NO_RESULTS_RETURNED},
            {"init that fails", "failing", ".a", std::nullopt, LDAP_PLUG_LIB_NOT_INITIALISED},
            {"no initialisation function", "nofn", ".a", std::nullopt, LDAP_PLUG_SYMBOL_NOT_RESOLVED},
            {"library that does not exist", "missing", ".a", std::nullopt, LDAP_PLUG_LIB_NOT_LOADED},
            {"no path", "", "", std::nullopt, LDAP_PARAM_ERROR},
        };
        int n = 0;
        for (const auto &c : cases) {
            // Each case gets its own subtype, table-0, table-1 and so on, so a record left by an
            // earlier success can't be mistaken for the result of a later case that should fail.
            std::string subtype = "table-" + std::to_string(n++);
            Desc d{"sasl-table", subtype, c.lib.empty() ? std::nullopt : OptStr(plugin_path(c.lib, c.ext)),
                   c.init, "-x 1"};
            LDAP_File_Plugin_Info info = d.info();
            EXPECT_EQ(ldap_register_plugin(&info), c.rc) << c.what;
            std::optional<Record> r = registered("sasl-table", subtype);
            // Checks both directions: a success must leave a record and a failure must leave none,
            // even when the library was loaded and only its initialisation failed. It is an ASSERT
            // because the lines below read the record.
            ASSERT_EQ(r.has_value(), c.rc == LDAP_SUCCESS) << c.what;
            if (!r) continue;
            EXPECT_EQ(r->path, d.path) << c.what;
            EXPECT_EQ(r->init, d.init) << c.what;
            EXPECT_EQ(r->paramlist, d.paramlist) << c.what;
            EXPECT_FALSE(r->shares_strings_with(info)) << c.what << ": the registry keeps its own copies";
            // plugin_symbol opens the ".so" file whatever extension the case used, so equal
            // addresses show that a path ending in ".a", or in nothing, led to that same library.
            EXPECT_EQ(r->bind, plugin_symbol(c.lib, c.bind_symbol)) << c.what;
            EXPECT_EQ(r->init_fn, plugin_symbol(c.lib, c.init_symbol)) << c.what;
        }
        auto last_type = reinterpret_cast<const char *(*)()>(plugin_symbol("good", "good_plugin_last_type"));
        ASSERT_NE(last_type, nullptr);
        EXPECT_STREQ(last_type(), "sasl-table");  // the block carried the type under id 101
    }));
}

TEST(Register, DescriptionWithoutKeyLoadsNothing) {
    EXPECT_TRUE(RunInChild([] {
        // Taken before any attempt. Three incomplete descriptions, each tried in both forms, and
        // one null description must all leave the count where it is.
        int before = good_init_calls();
        std::string path = plugin_path("good", ".a");
        Desc cases[] = {
            {std::nullopt, "nokey", path},
            {"sasl-nokey", std::nullopt, path},
            {std::nullopt, std::nullopt, path},
        };
        for (auto &d : cases) {
            LDAP_File_Plugin_Info info = d.info();
            EXPECT_EQ(ldap_register_plugin(&info), LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_register_plugin_direct(&info, 0), LDAP_PARAM_ERROR);
        }
        EXPECT_EQ(ldap_register_plugin(nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(good_init_calls(), before);
    }));
}

TEST(Register, BareLibraryNameIsNotSearchedFor) {
    EXPECT_TRUE(RunInChild([] {
        Desc loaded{"sasl-bare", "loaded", plugin_path("good", ".a")};
        LDAP_File_Plugin_Info info = loaded.info();
        // This registration has to come first: it brings the library into the process, which is
        // what lets the loader find it by bare name in the next step.
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        // The platform loader would find the bare name now (the library is loaded
        // and carries it as its soname) ...
        pLoadHandle direct = ldapLoadLib("libqplug_good.so", 0);
        ASSERT_NE(direct, nullptr);
        ldapUnloadLib(direct);
        // ... but the registry loads only what names a file.
        Desc bare{"sasl-bare", "bare", "libqplug_good.a"};
        // The ".a" ending is accepted elsewhere with a full path, so the missing directory is the
        // only thing that can make this one fail.
        info = bare.info();
        EXPECT_EQ(ldap_register_plugin(&info), LDAP_PLUG_LIB_NOT_LOADED);
        EXPECT_FALSE(registered("sasl-bare", "bare"));
    }));
}

TEST(Register, SameKeyAgainReplacesTheRecord) {
    EXPECT_TRUE(RunInChild([] {
        int before = good_init_calls();
        // The two paths differ only in extension and reach the same library, so one counter sees
        // both initialisations, while the stored path and paramlist still tell the records apart.
        Desc first{"sasl-again", "X", plugin_path("good", ".a"), std::nullopt, "first"};
        Desc second{"sasl-again", "X", plugin_path("good", ""), std::nullopt, "second"};
        LDAP_File_Plugin_Info info = first.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        info = second.info();
        {
            // The log lives only in this inner block, so it sees the second registration and not
            // the first, nor the lookups made further down.
            TraceLog log;
            ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
            EXPECT_EQ(log.Count("ldap_gpt_eval()\n"), 1u);  // the one record compared with the key
        }
        EXPECT_EQ(good_init_calls(), before + 2);  // loaded and initialised both times

        Listed l;
        ASSERT_EQ(list_plugins(&l), LDAP_SUCCESS);
        // One entry, not two: the old record has to leave the registry when the new one goes in.
        EXPECT_EQ(listed_with_subtype(l, "X"), 1u);
        std::optional<Record> r = registered("sasl-again", "X");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->paramlist, "second");
        // The path is kept as the caller wrote it, here without an extension, and not as the file
        // name that was loaded.
        EXPECT_EQ(r->path, second.path);
    }));
}

TEST(RegisterDirect, WithoutLoadRegistersANewPlugin) {
    EXPECT_TRUE(RunInChild([] {
        int before = good_init_calls();
        Desc d{"sasl-direct", "new", plugin_path("good", ".a")};
        LDAP_File_Plugin_Info info = d.info();
        // The 0 asks for no load, but with no record under this key there is nothing to
        // reinitialise, so the call has to do a full registration: one initialisation and a bind
        // function in the new record.
        EXPECT_EQ(ldap_register_plugin_direct(&info, 0), LDAP_SUCCESS);
        EXPECT_EQ(good_init_calls(), before + 1);
        std::optional<Record> r = registered("sasl-direct", "new");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bind, plugin_symbol("good", "good_plugin_bind"));
    }));
}

TEST(RegisterDirect, WithoutLoadReinitialisesTheRecordedPlugin) {
    EXPECT_TRUE(RunInChild([] {
        Desc good{"sasl-direct", "again", plugin_path("good", ".a"), std::nullopt, "kept"};
        LDAP_File_Plugin_Info info = good.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        std::optional<Record> before = registered("sasl-direct", "again");
        ASSERT_TRUE(before);

        // Another plugin's library is now the one loaded last.
        Desc other{"sasl-direct", "other", plugin_path("named", ".a"), "custom_init"};
        LDAP_File_Plugin_Info other_info = other.info();
        ASSERT_EQ(ldap_register_plugin(&other_info), LDAP_SUCCESS);

        // Counted after both registrations, so that only the direct call below can change either
        // number.
        int good_calls = good_init_calls(), named_calls = named_init_calls();
        // Same key, but a library that has no initialisation function and fails when registered
        // normally, as the table shows. Success with this description therefore means that its
        // path was not used.
        Desc changed{"sasl-direct", "again", plugin_path("nofn", ".a"), std::nullopt, "changed"};
        info = changed.info();
        EXPECT_EQ(ldap_register_plugin_direct(&info, 0), LDAP_SUCCESS);
        EXPECT_EQ(good_init_calls(), good_calls + 1);  // the function recorded for the plugin ran
        EXPECT_EQ(named_init_calls(), named_calls);

        std::optional<Record> after = registered("sasl-direct", "again");
        ASSERT_TRUE(after);
        // The same address rules out a replacement by an equal record, which comparing the strings
        // alone would miss.
        EXPECT_EQ(after->address, before->address);  // the registry is unchanged
        EXPECT_EQ(after->paramlist, "kept");
        EXPECT_EQ(after->path, good.path);
        EXPECT_EQ(after->bind, before->bind);
    }));
}

TEST(Register, TraceOnlyWithTypeSubtypeAndPath) {
    EXPECT_TRUE(RunInChild([] {
        Desc with_path{"sasl-trace", "T", plugin_path("good", ".a")};
        Desc without_path{"sasl-trace", "U", std::nullopt};
        TraceLog log;
        LDAP_File_Plugin_Info info = with_path.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        info = without_path.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_PARAM_ERROR);
        // The expected text carries the path as given, with its ".a" ending, and two spaces
        // between the fields. The load message below repeats the same path.
        std::string line =
            "ldap_register_plugin()\ntype=sasl-trace  subtype=T  path=" + *with_path.path + "\n";
        EXPECT_EQ(log.Count(line), 1u);
        EXPECT_EQ(log.Count("ldap_load_plugin(): " + *with_path.path + "\n"), 1u);
        size_t registrations = 0;
        for (const auto &l : log.lines()) {
            // rfind with position 0 matches only at the start of the message. The loop covers both
            // calls, so a total of 1 means that the call without a path traced nothing of its own.
            registrations += l.second.rfind("ldap_register_plugin()", 0) == 0 ? 1 : 0;
            EXPECT_EQ(l.first, LDAP_DEBUG_TRACE) << l.second;
        }
        EXPECT_EQ(registrations, 1u);
    }));
}

// ---- Listing -----------------------------------------------------------------------------

TEST(Query, EmptyThen63ThenTooMany) {
    EXPECT_TRUE(RunInChild([] {
        // Starts as its own address, simply to be non-null: the null checked below must then have
        // been written by the query.
        LDAP_File_Plugin_Info **array = reinterpret_cast<LDAP_File_Plugin_Info **>(&array);
        EXPECT_EQ(ldap_query_plugin(&array), LDAP_SUCCESS);
        EXPECT_EQ(array, nullptr);

        Listed expected;
        for (int i = 0; i < 64; i++) {
            // Even entries get a paramlist and odd ones none: S0 has "p0", S1 has null. The
            // listing must keep that difference.
            Desc d{"sasl", "S" + std::to_string(i), plugin_path("good", ".a"), std::nullopt,
                   i % 2 == 0 ? OptStr("p" + std::to_string(i)) : std::nullopt};
            LDAP_File_Plugin_Info info = d.info();
            ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
            expected.push_back({d.type, d.subtype, d.path, d.init, d.paramlist});
            // At i = 62 there are 63 records, the most that a listing can return. The next pass
            // adds the 64th, which still registers but makes the query after the loop fail.
            if (i == 62) {
                Listed l;
                EXPECT_EQ(list_plugins(&l), LDAP_SUCCESS);
                EXPECT_EQ(l, expected);  // registry order, every string copied
            }
        }
        LDAP_File_Plugin_Info **untouched = reinterpret_cast<LDAP_File_Plugin_Info **>(&untouched);
        // Remembers the non-null starting value, to show that a failed query leaves the caller's
        // pointer alone.
        LDAP_File_Plugin_Info **sentinel = untouched;
        EXPECT_EQ(ldap_query_plugin(&untouched), LDAP_PARAM_ERROR);
        EXPECT_EQ(untouched, sentinel);
    }));
}

TEST(Query, FreeingNothingLeavesTheLockFree) {
    EXPECT_TRUE(RunInChild([] {
        LDAP_File_Plugin_Info **array = nullptr;
        // Freeing an empty listing succeeds however often it is repeated. Only a null address for
        // the array itself is a parameter error, for the free and for the query alike.
        EXPECT_EQ(ldap_free_query_plugin(&array), LDAP_SUCCESS);
        EXPECT_EQ(ldap_free_query_plugin(&array), LDAP_SUCCESS);
        EXPECT_EQ(ldap_free_query_plugin(nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_query_plugin(nullptr), LDAP_PARAM_ERROR);
        Desc d{"sasl-free", "F", plugin_path("good", ".a")};
        LDAP_File_Plugin_Info info = d.info();
        EXPECT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);  // would hang on a held lock
        Listed l;
        EXPECT_EQ(list_plugins(&l), LDAP_SUCCESS);
        EXPECT_EQ(listed_with_subtype(l, "F"), 1u);
    }));
}

// ---- Without a configuration file --------------------------------------------------------

TEST(Register, SucceedsWithNoConfigurationFileAnywhere) {
    SystemConfLock lock;
    // A system-wide file would be found even with the variable below pointing to an empty
    // directory, so the case can't be run on such a machine.
    if (qorldap_test::PathExists("/etc/ldap.conf") || qorldap_test::PathExists("/usr/ldap/ldap.conf")) {
        GTEST_SKIP() << "/etc/ldap.conf or /usr/ldap/ldap.conf exists on this machine";
    }
    TempDir empty;
    ASSERT_TRUE(empty.ok());
    // Set before the child is started, so that the child inherits it.
    ScopedEnv env("QORLDAP_CONF", empty.path());
    EXPECT_TRUE(RunInChild([] {
        Desc d{"sasl-noconf", "N", plugin_path("good", ".a")};
        LDAP_File_Plugin_Info info = d.info();
        EXPECT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        // Still 0 after a successful registration: a missing file is not an error, and it isn't
        // recorded as read either.
        EXPECT_EQ(ldap_is_conf_file_read(), 0);
        EXPECT_TRUE(registered("sasl-noconf", "N"));
    }));
}

// ---- Threads -------------------------------------------------------------------------------

// 16 threads register, list and free at once, starting together on a fresh
// process, so that the first registrations also race for the first read of
// the configuration file.
TEST(RegistryThreads, SixteenThreadsRegisterListAndFree) {
    constexpr int kThreads = 16, kRounds = 12;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The CONF entry names a plugin that no thread registers. It is there only to show, after the
    // join, that the file was read.
    dir.Write("ldap.conf", "plugin sasl-thr CONF " + plugin_path("good", ".a") + "\n");
    ScopedEnv env("QORLDAP_CONF", dir.path());
    EXPECT_TRUE(RunInChild([] {
        // No thread gets past the latch until all 16 have arrived, which makes their first library
        // calls overlap.
        std::latch start(kThreads);
        // One slot per thread, written only by that thread and read after the join, so the counts
        // need no lock.
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int r = 0; r < kRounds; r++) {
                    // Only this thread uses the key own-t, while all the threads keep replacing
                    // the record under "shared".
                    Desc own{"sasl-thr", "own-" + std::to_string(t), plugin_path("good", ".a"), std::nullopt,
                             "round " + std::to_string(r)};
                    Desc shared{"sasl-thr", "shared", plugin_path("named", ".a"), "custom_init"};
                    LDAP_File_Plugin_Info a = own.info(), b = shared.info();
                    // Even rounds pass 0 and odd rounds 1. Round 0 finds no record and has to
                    // register one; from round 2 on, the 0 meets a record that already exists.
                    failures[t] += ldap_register_plugin_direct(&a, r % 2) != LDAP_SUCCESS;
                    failures[t] += ldap_register_plugin(&b) != LDAP_SUCCESS;
                    LDAP_File_Plugin_Info **array = nullptr;
                    failures[t] += ldap_query_plugin(&array) != LDAP_SUCCESS;
                    bool own_listed = false;
                    for (auto **e = array; e != nullptr && *e != nullptr; e++) {
                        // Compares text. The thread's own plugin must appear in every listing it
                        // takes, even while other threads are replacing their records.
                        own_listed |= own.subtype == (*e)->subtype;
                    }
                    failures[t] += !own_listed;
                    failures[t] += ldap_free_query_plugin(&array) != LDAP_SUCCESS;
                }
            });
        }
        for (auto &th : threads) th.join();
        for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(ldap_is_conf_file_read(), 1);
        LDAP_Conf_File key{};
        key.data.keyword = const_cast<char *>("plugin");
        key.data.plugin_info.type = const_cast<char *>("sasl-thr");
        key.data.plugin_info.subtype = const_cast<char *>("CONF");
        // The entry is looked up in the configuration list, not in the registry: reading the file
        // stores the line but registers no plugin.
        EXPECT_NE(ldap_conf_entry_get(&conf_file, &key), nullptr);
        Listed l;
        ASSERT_EQ(list_plugins(&l), LDAP_SUCCESS);
        // 16 own plugins and one shared make 17. The 16 × 12 × 2 = 384 registration calls must
        // leave no duplicates, and the CONF entry must not be among the records.
        EXPECT_EQ(l.size(), static_cast<size_t>(kThreads + 1));
        EXPECT_EQ(listed_with_subtype(l, "shared"), 1u);
        for (int t = 0; t < kThreads; t++)
            EXPECT_EQ(listed_with_subtype(l, "own-" + std::to_string(t)), 1u) << t;
    }));
}

}  // namespace
