// Tests of the dynamic loader against a real shared library of the tests.
#include <gtest/gtest.h>

#include "ldap-int.h"

namespace {

// The handle from loading is needed for each lookup and for unloading. A looked-up address is
// valid only while the library stays loaded, so answer() is called before the unload.
TEST(Loader, LoadsResolvesAndUnloads) {
    pLoadHandle h = ldapLoadLib(LOADER_PROBE_PATH, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->pModule, nullptr);
    auto answer = reinterpret_cast<int (*)(void)>(ldapGetSymAddress(h, "loader_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(ldapGetSymAddress(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(ldapGetSymAddress(h, nullptr), nullptr);
    EXPECT_EQ(ldapUnloadLib(h), 0);
}

TEST(Loader, FailuresGiveNull) {
    EXPECT_EQ(ldapLoadLib("/nonexistent/libnothing.so", 0), nullptr);
    EXPECT_EQ(ldapLoadLib(nullptr, 0), nullptr);
    // The same path loads with flags 0 in the test above, so the null comes from the flag alone.
    EXPECT_EQ(ldapLoadLib(LOADER_PROBE_PATH, 1), nullptr);  // flags other than 0
    EXPECT_EQ(ldapGetSymAddress(nullptr, "loader_probe_answer"), nullptr);
    EXPECT_EQ(ldapUnloadLib(nullptr), -1);
}

}  // namespace
