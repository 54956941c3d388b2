// Allocation failure at every allocation in turn of the plugin configuration
// and registry: each round gives a result of the failure table, leaves the
// registry and the entry list as they were and leaks nothing (the sanitizer
// build checks the leaks).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap.h"
#include "plugconf.h"
#include "process_state.h"

namespace {

using qorldap_test::for_each_allocation_failure;
using qorldap_test::RunInChild;
using qorldap_test::ScopedEnv;
using qorldap_test::TempDir;

using OptStr = std::optional<std::string>;

std::string plugin_path(const std::string &name, const std::string &ext) {
    return std::string(QORLDAP_TEST_PLUGIN_DIR) + "/libqplug_" + name + ext;
}

struct Desc {
    std::string type, subtype, path;
    OptStr paramlist = std::nullopt;
    LDAP_File_Plugin_Info info() {
        return {type.data(), subtype.data(), path.data(), nullptr, paramlist ? paramlist->data() : nullptr};
    }
};

// The registered record for the key (nullptr for none) and its parameter list.
std::pair<LDAP_GPT *, OptStr> lookup(const std::string &type, const std::string &subtype) {
    ldap_init_all_mutex();
    ldap_mutex_lock(&SaslPblockMutex);
    LDAP_GPT key{};
    key.data.type = const_cast<char *>(type.c_str());
    key.data.subtype = const_cast<char *>(subtype.c_str());
    LDAP_GPT *g = ldap_gpt_get(&key);
    OptStr params = g != nullptr && g->data.paramlist != nullptr ? OptStr(g->data.paramlist) : std::nullopt;
    ldap_mutex_unlock(&SaslPblockMutex);
    return {g, params};
}

int registry_size() {
    ldap_init_all_mutex();
    ldap_mutex_lock(&SaslPblockMutex);
    int n = ldap_link_count(&gpt_table);
    ldap_mutex_unlock(&SaslPblockMutex);
    return n;
}

// Results a registration may give when an allocation fails: its own, the
// platform loader's, and the plugin's (whose initialisation then fails).
const std::set<int> kRegistrationFailures = {LDAP_OPERATIONS_ERROR, LDAP_NO_MEMORY, LDAP_PLUG_LIB_NOT_LOADED,
                                             LDAP_PLUG_LIB_NOT_INITIALISED};

// Each registry case runs in a child with a state of its own: the
// configuration read once, up front, from an empty file, so that
// registrations do not read it again, and the plugin library loaded once, so
// that rounds fail in the registry rather than deep in the platform loader.
template <typename Body>
::testing::AssertionResult InPreparedChild(Body body) {
    TempDir dir;
    dir.Write("ldap.conf", "");
    ScopedEnv env("QORLDAP_CONF", dir.path());
    return RunInChild([&] {
        ASSERT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
        Desc warm{"sasl-alloc", "warm", plugin_path("good", ".a")};
        LDAP_File_Plugin_Info info = warm.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        body();
    });
}

TEST(RegistryAlloc, NewRegistration) {
    EXPECT_TRUE(InPreparedChild([] {
        Desc d{"sasl-alloc", "new", plugin_path("good", ".a"), "-v"};
        int size = registry_size();
        int rc = -1;
        unsigned failures = for_each_allocation_failure(
            [&] {
                LDAP_File_Plugin_Info info = d.info();
                rc = ldap_register_plugin(&info);
            },
            [&](unsigned k, bool failed) {
                if (!failed) return;
                EXPECT_EQ(kRegistrationFailures.count(rc), 1u) << "k=" << k << " rc=" << rc;
                EXPECT_EQ(lookup("sasl-alloc", "new").first, nullptr) << "k=" << k;
                EXPECT_EQ(registry_size(), size) << "k=" << k;
            });
        EXPECT_GT(failures, 0u);
        EXPECT_EQ(rc, LDAP_SUCCESS);
        EXPECT_EQ(lookup("sasl-alloc", "new").second, "-v");
        EXPECT_EQ(registry_size(), size + 1);
    }));
}

TEST(RegistryAlloc, Replacement) {
    EXPECT_TRUE(InPreparedChild([] {
        Desc old_desc{"sasl-alloc", "replace", plugin_path("good", ".a"), "old"};
        LDAP_File_Plugin_Info info = old_desc.info();
        ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        LDAP_GPT *old_record = lookup("sasl-alloc", "replace").first;
        int size = registry_size();

        Desc new_desc{"sasl-alloc", "replace", plugin_path("good", ".so"), "new"};
        int rc = -1;
        for_each_allocation_failure(
            [&] {
                LDAP_File_Plugin_Info i = new_desc.info();
                rc = ldap_register_plugin(&i);
            },
            [&](unsigned k, bool failed) {
                if (!failed) return;
                EXPECT_EQ(kRegistrationFailures.count(rc), 1u) << "k=" << k << " rc=" << rc;
                auto [record, params] = lookup("sasl-alloc", "replace");
                EXPECT_EQ(record, old_record) << "k=" << k;
                EXPECT_EQ(params, "old") << "k=" << k;
            });
        EXPECT_EQ(rc, LDAP_SUCCESS);
        EXPECT_EQ(lookup("sasl-alloc", "replace").second, "new");
        EXPECT_EQ(registry_size(), size);
    }));
}

TEST(RegistryAlloc, ReinitialisationWithoutLoad) {
    EXPECT_TRUE(InPreparedChild([] {
        Desc d{"sasl-alloc", "warm", plugin_path("good", ".a"), "ignored"};
        auto before = lookup("sasl-alloc", "warm");
        int rc = -1;
        for_each_allocation_failure(
            [&] {
                LDAP_File_Plugin_Info info = d.info();
                rc = ldap_register_plugin_direct(&info, 0);
            },
            [&](unsigned k, bool failed) {
                if (failed) {
                    EXPECT_EQ(kRegistrationFailures.count(rc), 1u) << "k=" << k << " rc=" << rc;
                }
                EXPECT_EQ(lookup("sasl-alloc", "warm"), before) << "k=" << k;
            });
        EXPECT_EQ(rc, LDAP_SUCCESS);
    }));
}

TEST(RegistryAlloc, Listing) {
    EXPECT_TRUE(InPreparedChild([] {
        for (const char *s : {"list-a", "list-b", "list-c"}) {
            Desc d{"sasl-alloc", s, plugin_path("good", ".a"), std::nullopt};
            LDAP_File_Plugin_Info info = d.info();
            ASSERT_EQ(ldap_register_plugin(&info), LDAP_SUCCESS);
        }
        int size = registry_size();
        int rc = -1;
        size_t listed = 0;
        unsigned failures = for_each_allocation_failure(
            [&] {
                LDAP_File_Plugin_Info **sentinel = reinterpret_cast<LDAP_File_Plugin_Info **>(&sentinel);
                LDAP_File_Plugin_Info **array = sentinel;
                rc = ldap_query_plugin(&array);
                listed = 0;
                if (array == sentinel) return;  // untouched: the array itself was not had
                for (auto **e = array; *e != nullptr; e++) listed++;
                ldap_free_query_plugin(&array);
            },
            [&](unsigned k, bool failed) {
                EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : LDAP_SUCCESS) << "k=" << k;
                if (failed) {
                    EXPECT_LE(listed, static_cast<size_t>(size)) << "k=" << k;
                }
                EXPECT_EQ(registry_size(), size) << "k=" << k;
            });
        EXPECT_GT(failures, 0u);
        EXPECT_EQ(listed, static_cast<size_t>(size));
    }));
}

TEST(PblockAlloc, FailedSetLeavesTheBlockUnchanged) {
    LDAP_Pblock *b = plugconf_pblock_new();
    ASSERT_NE(b, nullptr);
    char v[] = "v";
    int rc = -1;
    for_each_allocation_failure([&] { rc = plugconf_pblock_set(b, 101, v); },
                                [&](unsigned k, bool failed) {
                                    void *got = nullptr;
                                    int get_rc = plugconf_pblock_get(b, 101, &got);
                                    EXPECT_EQ(rc, failed ? LDAP_NO_MEMORY : 0) << "k=" << k;
                                    EXPECT_EQ(get_rc, failed ? LDAP_NO_RESULTS_RETURNED : 0) << "k=" << k;
                                });
    plugconf_pblock_free(b);
}

// A read that fails part-way attaches none of its entries, so that the next
// read, which reads the whole file again, lists every entry once. Each round
// runs in a fresh child: a round whose failure the C library absorbs (stdio
// falls back to an unbuffered stream) completes the read, and the process
// would never read the file again.
TEST(ConfReadAlloc, FailedReadAttachesNothing) {
    constexpr int kEntries = 5;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string text = "# plugins\n";
    for (int i = 0; i < kEntries; i++) text += "plugin sasl S" + std::to_string(i) + " /p/x.a\n";
    dir.Write("ldap.conf", text);
    ScopedEnv env("QORLDAP_CONF", dir.path());
    auto *injected = static_cast<int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(injected, MAP_FAILED);
    std::set<int> results;
    unsigned k = 1;
    for (;; k++) {
        *injected = 0;
        ASSERT_TRUE(RunInChild([&] {
            qorldap_test::fail_allocation(k);
            int rc = ldap_read_conf_file(&conf_file);
            bool failed = qorldap_test::allocation_failed();
            qorldap_test::stop_failing_allocations();
            *injected = failed ? 1 : 0;
            int entries = ldap_link_count(&conf_file.list);
            if (rc != LDAP_SUCCESS) {
                EXPECT_TRUE(failed);
                EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_PLUG_CONF_NOT_OPENED) << "rc=" << rc;
                EXPECT_EQ(entries, 0);
                EXPECT_EQ(ldap_is_conf_file_read(), 0);
                EXPECT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);  // the next read
                entries = ldap_link_count(&conf_file.list);
            }
            EXPECT_EQ(entries, kEntries);
            EXPECT_EQ(ldap_is_conf_file_read(), 1);
            *injected |= rc == LDAP_NO_MEMORY ? 2 : 0;
        })) << "k=" << k;
        if ((*injected & 1) == 0) break;
        results.insert(*injected);
    }
    munmap(injected, sizeof(int));
    EXPECT_EQ(results.count(3), 1u) << "no round failed while the lines were read";
}

TEST(ConfReadAlloc, StreamReadKeepsEarlierEntries) {
    LDAP_Conf_File head{};
    LDAP_Conf_File earlier{};
    ldap_link_attach(&head.list, &earlier.list);
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs("a t s p\nb t s p\n", fp);
    int rc = -1;
    for_each_allocation_failure(
        [&] {
            std::rewind(fp);
            rc = ldap_process_conf_data(fp, &head);
        },
        [&](unsigned k, bool failed) {
            int n = ldap_link_count(&head.list);
            if (rc == LDAP_SUCCESS) {
                EXPECT_EQ(n, 3) << "k=" << k;
                return;
            }
            EXPECT_TRUE(failed) << "k=" << k;
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << "k=" << k;
            EXPECT_EQ(n, 1) << "k=" << k;
            EXPECT_EQ(head.list.next, &earlier.list) << "k=" << k;
        });
    EXPECT_EQ(rc, LDAP_SUCCESS);
    std::fclose(fp);
    for (LDAP_Linked_List *n = earlier.list.next; n != nullptr;) {
        LDAP_Linked_List *next = n->next;
        std::free(n);
        n = next;
    }
}

}  // namespace
