// Tests of the path and environment utilities: one table per routine, the
// environment-changing cases in child processes, and every allocation
// failing in turn.
#include "pathenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "ldap.h"
#include "memory.h"
#include "process_state.h"

namespace {

using qorldap::CharPtr;
using qorldap_test::RunInChild;
using qorldap_test::ScopedEnv;
using qorldap_test::TempDir;
using qorldap_test::TraceLog;

// Makes a possibly null C string comparable and printable, since building a std::string from null
// is undefined. A real string with the text (null) would compare equal to a null pointer.
std::string or_null(const char *s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

// Keeps an unset variable apart from one set to the empty string, and copies the value, because
// the pointer from getenv may not survive a later change of the environment.
std::optional<std::string> env_value(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// ---- Path utilities ------------------------------------------------------------

TEST(IsSpace, ExactlyTabNewlineReturnAndSpace) {
    // The range covers -1, the usual EOF, and each unsigned char value. Vertical tab (11) and form
    // feed (12) must give 0, unlike with the C library's isspace.
    for (int ch = -1; ch < 256; ch++) {
        int expected = ch == 9 || ch == 10 || ch == 13 || ch == 32;
        EXPECT_EQ(ldap_isspace(ch), expected) << "character " << ch;
    }
}

// Everything from the last separator on is replaced by separator plus extension: a.b.c is cut
// after a.b and becomes a.b.so. Without a separator in the path, both are appended. A separator of
// '\0' cuts nothing and adds none, so the extension must bring its own period. A null path or
// extension gives null.
TEST(ChangeExtension, Table) {
    struct Case {
        const char *path;
        char sep;
        const char *ext;
        const char *expected;
    } cases[] = {
        {"libexample.a", '.', "so", "libexample.so"},
        {"libexample", '.', "so", "libexample.so"},
        {"a.b.c", '.', "so", "a.b.so"},
        {"/opt/x.d/libexample", '.', "so", "/opt/x.so"},  // the last period anywhere
        {"name", '\0', ".so", "name.so"},
        {"name.a", '\0', ".so", "name.a.so"},
        {"/etc/key.kdb", '.', "sth", "/etc/key.sth"},
        {"trailing.", '.', "so", "trailing.so"},
        {"", '.', "so", ".so"},
        {nullptr, '.', "so", nullptr},
        {"libexample.a", '.', nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // The result is a new block owned by the caller; CharPtr takes it over, so each round
        // releases its own.
        CharPtr got(ldap_change_extension(c.path, c.sep, c.ext));
        EXPECT_EQ(or_null(got.get()), or_null(c.expected)) << or_null(c.path) << " sep " << int(c.sep);
    }
}

// The result is no copy but a pointer into the argument, one past the last separator. For /a/b/
// that is offset 5, the terminator, hence an empty string rather than null. Null is kept for paths
// without a separator.
TEST(StripToBasename, Table) {
    struct Case {
        const char *path;
        char slash;
        std::optional<size_t> offset;  // where the result points into the argument
    } cases[] = {
        {"/a/b/c.kdb", '/', 5}, {"c.kdb", '/', std::nullopt}, {"/a/b/", '/', 5},
        {"/", '/', 1},          {"", '/', std::nullopt},      {"a\\b", '\\', 2},
        {"abc", '\0', std::nullopt},  // the terminator is no separator
    };
    for (const auto &c : cases) {
        // The expected offsets are relative to this buffer, so it must outlive the result and stay
        // unmoved until the comparison.
        std::string arg = c.path;
        char *got = ldap_strip_to_basename(arg.data(), c.slash);
        if (!c.offset) {
            EXPECT_EQ(got, nullptr) << c.path;
            continue;
        }
        EXPECT_EQ(got, arg.data() + *c.offset) << c.path;
    }
    EXPECT_EQ(ldap_strip_to_basename(nullptr, '/'), nullptr);
}

TEST(ConstructFullpath, Table) {
    char usr[] = "usr", lib[] = "lib", empty[] = "";
    // Segment arrays carry no count; the null pointer at the end is what stops the loop over them.
    char *two[] = {usr, lib, nullptr};
    char *none[] = {nullptr};
    char *with_empty[] = {usr, empty, lib, nullptr};
    struct Case {
        const char *path;
        char **segments;
        const char *basename;
        const char *expected;
    } cases[] = {
        {"/etc", nullptr, "ldap.conf", "/etc/ldap.conf"},
        {"/etc/", nullptr, "ldap.conf", "/etc//ldap.conf"},
        {"/", two, nullptr, "//usr/lib"},
        {"/etc", none, "ldap.conf", "/etc/ldap.conf"},
        {"/x", with_empty, "f", "/x/usr//lib/f"},
        {"", nullptr, "ldap.conf", "/ldap.conf"},
        {"/etc", nullptr, nullptr, "/etc"},
        {nullptr, two, "f", nullptr},
    };
    for (const auto &c : cases) {
        // Each segment and the basename get one slash in front, and no slash is merged or dropped:
        // / with usr and lib gives //usr/lib, and an empty segment leaves two slashes in a row. A
        // null basename adds nothing, and a null segment array acts like one holding only its
        // terminator.
        CharPtr got(ldap_construct_fullpath(c.path, c.segments, c.basename));
        EXPECT_EQ(or_null(got.get()), or_null(c.expected)) << or_null(c.path) << " + " << or_null(c.basename);
    }
}

TEST(NormalizePath, Table) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"/usr/lib", "/USR/LIB"},
        {"C:\\Program Files\\x", "C:/PROGRAM FILES/X"},
        {"", ""},
        {"a1-_.\xE9", "A1-_.\xE9"},  // bytes outside ASCII are left alone in the C locale
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        // Works in place: letters become upper case and backslashes become slashes, one byte for
        // one byte. The length never changes, so writing through data() keeps the std::string
        // consistent.
        ldap_normalize_path(s.data());
        EXPECT_EQ(s, c.out) << c.in;
    }
    ldap_normalize_path(nullptr);  // no string, nothing to do
}

// The comparison ignores case and the direction of slashes. A hit counts only if it starts the
// list or follows a separator, and ends at a separator, white space or the end of the list. In
// /usr/lib64:/usr/lib the hit at offset 0 is followed by 6, so the search must go on to offset 11.
// A trailing slash makes a different entry, and an empty element matches the empty entry in a::b.
TEST(PathIsFound, Table) {
    struct Case {
        const char *list;
        const char *element;
        int expected;
    } cases[] = {
        {"/usr/lib64:/usr/lib", "/usr/lib", 1},  // first occurrence is no entry, the second is
        {"/opt/lib:/USR/LIB", "/usr/lib", 1},
        {"\\usr\\lib", "/usr/lib", 1},
        {"/usr/lib :/opt/lib", "/usr/lib", 1},  // white space may follow an entry
        {"/usr/lib\t", "/usr/lib", 1},
        {"/usr/lib\v:/x", "/usr/lib", 1},  // isspace, not ldap_isspace
        {"/usr/lib", "/usr/lib", 1},
        {"/opt/lib: /usr/lib", "/usr/lib", 0},  // white space before an entry does not count
        {"/x/usr/lib", "/usr/lib", 0},
        {"/usr/lib64", "/usr/lib", 0},
        {"/usr/libx:/usr/lib/", "/usr/lib", 0},
        {"", "/usr/lib", 0},
        {"a::b", "", 1},
        {nullptr, "/usr/lib", 0},
        {"/usr/lib", nullptr, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ldap_path_is_found(':', c.list, c.element), c.expected)
            << or_null(c.list) << " / " << or_null(c.element);
    }
}

TEST(FileExists, Table) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string readable = dir.Write("readable", "x");
    std::string unreadable = dir.Write("unreadable", "x");
    // Mode 0 takes the read permission from the owner too, so the file exists but cannot be
    // opened. The routine answers whether a path can be opened, not whether it is present.
    chmod(unreadable.c_str(), 0);
    struct Case {
        std::string path;
        int expected;
        bool needs_permission_checks;
    } cases[] = {
        {readable, 1, false},
        {dir.path(), 1, false},  // a directory that can be opened counts
        {dir.path() + "/missing", 0, false},
        {unreadable, 0, true},
    };
    for (const auto &c : cases) {
        // The superuser opens the file despite mode 0, so the expected 0 would not hold there.
        if (c.needs_permission_checks && geteuid() == 0) {
            std::printf("skipping %s: permissions do not bind the superuser\n", c.path.c_str());
            continue;
        }
        EXPECT_EQ(ldap_file_exists(c.path.c_str()), c.expected) << c.path;
    }
    EXPECT_EQ(ldap_file_exists(nullptr), 0);
}

// The variable's value gets /ldap.conf appended, and the result is given only if that file can be
// opened. A value ending in a slash therefore yields a double slash, and a value naming the file
// itself looks for ldap.conf beneath a regular file and finds nothing.
TEST(LocateConfigFile, Table) {
    TempDir with, without;
    ASSERT_TRUE(with.ok() && without.ok());
    std::string conf = with.Write("ldap.conf", "plugin sasl X /p/x.a\n");
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {with.path(), conf},
        {with.path() + "/", with.path() + "//ldap.conf"},
        {without.path(), std::nullopt},
        {conf, std::nullopt},  // the variable names a directory, not the file
    };
    for (const auto &c : cases) {
        ScopedEnv env("QORLDAP_CONF", c.env);
        CharPtr got(ldap_locate_config_file());
        // Turns a null result into nullopt, so that found and not found compare in one expression.
        std::optional<std::string> got_s = got ? std::optional<std::string>(got.get()) : std::nullopt;
        EXPECT_EQ(got_s, c.expected) << c.env.value_or("(unset)");
    }
}

// Set but empty differs from unset: the empty directory plus /ldap.conf gives /ldap.conf, while an
// unset variable gives no path at all. The test first expects null with the file absent, then the
// path once the file is there.
TEST(LocateConfigFile, EmptyVariableTriesRootDirectory) {
    // Locals are destroyed in reverse order, so the lock, declared first, outlasts env and the
    // file created below.
    qorldap_test::SystemConfLock lock;
    ScopedEnv env("QORLDAP_CONF", "");
    // With such a file already present, the first expectation, a null result, could not hold.
    if (qorldap_test::PathExists("/ldap.conf")) GTEST_SKIP() << "/ldap.conf exists; not touching it";
    {
        CharPtr got(ldap_locate_config_file());
        EXPECT_EQ(got, nullptr);
    }
    qorldap_test::ScopedSystemFile file("/", "ldap.conf", "");
    if (!file.created()) GTEST_SKIP() << "cannot write /ldap.conf; the positive case is not run";
    CharPtr got(ldap_locate_config_file());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), "/ldap.conf");
    EXPECT_EQ(ldap_file_exists(got.get()), 1);
}

// ---- Environment variables and argument splitting ------------------------------------

TEST(ChangeEnvVar, Table) {
    struct Case {
        // An empty string counts as set but contributes no entry: the new value is /usr/lib alone,
        // without a stray separator.
        std::optional<std::string> before;
        // Mode 1 appends the directory; 0 puts it in front, and so does 7, a value with no meaning
        // of its own.
        int mode;
        std::optional<std::string> after;
        // False where the directory is already listed. /USR/LIB counts as /usr/lib, so the
        // variable keeps its exact text and the second trace line must be absent.
        bool changes;
    } cases[] = {
        {std::nullopt, 0, "/usr/lib", true},
        {"/opt/lib", 0, "/usr/lib:/opt/lib", true},
        {"/opt/lib", 1, "/opt/lib:/usr/lib", true},
        {"/opt/lib", 7, "/usr/lib:/opt/lib", true},
        {"/opt/lib:/USR/LIB", 0, "/opt/lib:/USR/LIB", false},
        {"", 0, "/usr/lib", true},
    };
    for (const auto &c : cases) {
        // The block handed to putenv stays in the environment: change it in a
        // child, so that nothing leaks into the other tests.
        EXPECT_TRUE(RunInChild([&] {
            if (c.before) {
                setenv("LD_LIBRARY_PATH", c.before->c_str(), 1);
            } else {
                unsetenv("LD_LIBRARY_PATH");
            }
            TraceLog log;
            EXPECT_EQ(ldap_change_env_var(c.mode, "LD_LIBRARY_PATH", ':', "/usr/lib"), LDAP_SUCCESS);
            EXPECT_EQ(env_value("LD_LIBRARY_PATH"), c.after);
            std::vector<std::pair<unsigned, std::string>> expected = {
                {LDAP_DEBUG_TRACE, "ldap_change_env_var() called\n"}};
            if (c.changes) {
                expected.emplace_back(
                    LDAP_DEBUG_TRACE,
                    "Variable: LD_LIBRARY_PATH has been set to: LD_LIBRARY_PATH=" + *c.after + "\n");
            }
            // Compares the whole log, so an extra, missing or reordered line fails as well.
            EXPECT_EQ(log.lines(), expected);
        })) << c.before.value_or("(unset)") << " mode " << c.mode;
    }
}

TEST(ChangeEnvVar, NullNameOrDirectoryIsRefused) {
    // Taken before the refused calls, since the tests' own environment may or may not have the
    // variable.
    auto before = env_value("LD_LIBRARY_PATH");
    EXPECT_EQ(ldap_change_env_var(0, nullptr, ':', "/usr/lib"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_change_env_var(0, "LD_LIBRARY_PATH", ':', nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(env_value("LD_LIBRARY_PATH"), before);
}

TEST(Locpath, DefaultDirectoryGoesInFrontOnce) {
    // The argument is the slash character used to build the path, not a list separator.
    CharPtr dir(ldap_get_default_locpath('/'));
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir.get(), "/usr/lib/nls/loc");
    struct Case {
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {std::nullopt, "/usr/lib/nls/loc"},
        {"/a/loc", "/usr/lib/nls/loc:/a/loc"},
        {"/a/loc:/usr/lib/nls/loc", "/a/loc:/usr/lib/nls/loc"},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            if (c.before) {
                setenv("LOCPATH", c.before->c_str(), 1);
            } else {
                unsetenv("LOCPATH");
            }
            EXPECT_EQ(ldap_set_locpath(), LDAP_SUCCESS);
            // The second call must find the directory that the first one put in. Otherwise the
            // unset case would end as /usr/lib/nls/loc:/usr/lib/nls/loc.
            EXPECT_EQ(ldap_set_locpath(), LDAP_SUCCESS);
            EXPECT_EQ(env_value("LOCPATH"), c.after);
        })) << c.before.value_or("(unset)");
    }
}

// Words are separated by space, tab and newline. Reaching max is no error: with max 2, a b c d e
// gives a and b, the rest is dropped and the result is still 0.
TEST(ConvertToArg, Table) {
    struct Case {
        const char *line;
        int max;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"  a\tb  c\n", 8, 0, {"a", "b", "c"}},
        {"a b c d e", 2, 0, {"a", "b"}},
        {"a b", 0, 0, {}},
        {"a b", 2, 0, {"a", "b"}},
        {"", 8, 0, {}},
        {" \t\n \n", 8, 0, {}},
        {"one\r two\r\n", 8, 0, {"one\r", "two\r"}},  // carriage return is an ordinary character
        {"\v\f", 8, 0, {"\v\f"}},
        {nullptr, 8, 1, {}},
    };
    for (const auto &c : cases) {
        // One slot more than max, because the null terminator follows the last word; with max 0 it
        // takes the only slot. The slots start non-null, so a terminator found below was written
        // by the call.
        std::vector<char *> argv(static_cast<size_t>(c.max) + 1, reinterpret_cast<char *>(1));
        // The call must store a count even when it fails: the null line returns 1 and still has to
        // turn this into 0.
        int argc = -1;
        EXPECT_EQ(ldap_convert_to_arg(c.line, c.max, &argc, argv.data()), c.rc) << or_null(c.line);
        // ASSERT rather than EXPECT, because argc indexes argv below and a wrong count could read
        // past the words that were stored.
        ASSERT_EQ(argc, static_cast<int>(c.words.size())) << or_null(c.line);
        for (int i = 0; i < argc; i++) EXPECT_EQ(argv[i], c.words[i]) << or_null(c.line) << " word " << i;
        EXPECT_EQ(argv[argc], nullptr) << or_null(c.line);
        // Freeing argv[0] requires the first word to lie at the very start of the block, even when
        // the line began with blanks. With no words there is no pointer to free.
        if (argc > 0) std::free(argv[0]);  // the one block behind all the words
    }
    EXPECT_EQ(ldap_convert_to_arg("a", 1, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// ---- Allocation failures ----------------------------------------------------------------

// The attempts below allocate nothing of their own, so that every injected
// failure lands in the library.
TEST(AllocationFailure, StringResultsAreNullAndNothingLeaks) {
    using qorldap_test::for_each_allocation_failure;
    char seg[] = "lib";
    char *segments[] = {seg, nullptr};
    struct Case {
        const char *what;
        // A plain function pointer, to which only lambdas without captures convert. That is why
        // the segments come in as a parameter, although only construct_fullpath uses them.
        char *(*make)(char **segments);
        const char *expected;
    } cases[] = {
        {"change_extension", [](char **) { return ldap_change_extension("lib.a", '.', "so"); }, "lib.so"},
        {"construct_fullpath", [](char **s) { return ldap_construct_fullpath("/usr", s, "x"); },
         "/usr/lib/x"},
        {"get_default_locpath", [](char **) { return ldap_get_default_locpath('/'); }, "/usr/lib/nls/loc"},
    };
    for (const auto &c : cases) {
        char *got = nullptr;
        // The first function is the attempt, the second checks it, given the failure's number and
        // whether one was injected. An attempt without a failure must give the normal result, so
        // both outcomes are checked for each routine.
        unsigned failures = for_each_allocation_failure(
            [&] { got = c.make(segments); },
            [&](unsigned k, bool failed) {
                // Owns the result of this round only; without it each successful attempt would
                // leak its string.
                CharPtr owner(got);
                EXPECT_EQ(or_null(got), or_null(failed ? nullptr : c.expected)) << c.what << " k=" << k;
            });
        // Zero would mean that no allocation was ever made to fail and that the null branch went
        // unchecked.
        EXPECT_GT(failures, 0u) << c.what;
    }
}

TEST(AllocationFailure, SearchConfigAndSplitting) {
    using qorldap_test::for_each_allocation_failure;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string conf = dir.Write("ldap.conf", "");
    // Directory, file and variable are set up before the attempts, so their allocations are not
    // among those made to fail.
    ScopedEnv env("QORLDAP_CONF", dir.path());

    int rc = -1;
    for_each_allocation_failure([&] { rc = ldap_path_is_found(':', "/opt:/usr/lib", "/usr/lib"); },
                                [&](unsigned k, bool failed) {
                                    // Running out of memory gets its own code instead of 0, so it
                                    // cannot pass for "not listed". A caller that only tests for
                                    // nonzero takes it as found.
                                    EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : 1) << "k=" << k;
                                });

    char *located = nullptr;
    for_each_allocation_failure([&] { located = ldap_locate_config_file(); },
                                [&](unsigned k, bool failed) {
                                    CharPtr owner(located);
                                    // Here a failed allocation gives null, the same answer as for
                                    // a missing file; the caller cannot tell the two apart.
                                    EXPECT_EQ(or_null(located), failed ? "(null)" : conf) << "k=" << k;
                                });

    char *argv[4] = {};
    // Declared outside the attempt, so the checking function sees what the call stored.
    int argc = -1;
    for_each_allocation_failure([&] { rc = ldap_convert_to_arg(" a b ", 3, &argc, argv); },
                                [&](unsigned k, bool failed) {
                                    EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : 0) << "k=" << k;
                                    // After a failure the count is 0 and argv[0] is null, so the
                                    // caller holds nothing that needs freeing.
                                    EXPECT_EQ(argc, failed ? 0 : 2) << "k=" << k;
                                    if (argc > 0) {
                                        std::free(argv[0]);
                                    } else {
                                        EXPECT_EQ(argv[0], nullptr) << "k=" << k;
                                    }
                                });
}

TEST(AllocationFailure, EnvironmentLeftAsItWas) {
    using qorldap_test::for_each_allocation_failure;
    // In a child for the same reason as the table test: a successful call leaves its block in the
    // environment.
    EXPECT_TRUE(RunInChild([] {
        setenv("LOCPATH", "/a/loc", 1);
        int rc = -1;
        for_each_allocation_failure(
            [&] { rc = ldap_set_locpath(); },
            [&](unsigned k, bool failed) {
                // The result of the attempt without a failure is checked after the loop.
                if (!failed) return;
                // A search that cannot copy counts as found: success, nothing changed.
                EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY)
                    << "k=" << k << " rc=" << rc;
                // The old value must survive whole, with no partly built one in its place. It is
                // also the starting point of the next attempt, which would otherwise find the
                // directory already listed and change nothing.
                EXPECT_EQ(env_value("LOCPATH"), "/a/loc") << "k=" << k;
            });
        EXPECT_EQ(rc, LDAP_SUCCESS);
        EXPECT_EQ(env_value("LOCPATH"), "/usr/lib/nls/loc:/a/loc");
    }));
}

}  // namespace
