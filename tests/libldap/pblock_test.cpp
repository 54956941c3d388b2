// Tests of parameter blocks: one value per id, the pointer kept as given, and
// the results for missing ids and bad arguments.
#include <gtest/gtest.h>

#include <memory>

#include "plugconf.h"

namespace {

struct BlockDeleter {
    void operator()(LDAP_Pblock *b) const { plugconf_pblock_free(b); }
};
using Block = std::unique_ptr<LDAP_Pblock, BlockDeleter>;

TEST(Pblock, ValuesByIdLatestWins) {
    Block b(plugconf_pblock_new());
    ASSERT_NE(b, nullptr);
    char type[] = "sasl";
    int other = 0;
    EXPECT_EQ(plugconf_pblock_set(b.get(), LDAP_PBLOCK_PLUGIN_TYPE, type), 0);
    EXPECT_EQ(plugconf_pblock_set(b.get(), LDAP_PBLOCK_SASL_BIND_FN, &other), 0);
    EXPECT_EQ(plugconf_pblock_set(b.get(), LDAP_PBLOCK_SASL_BIND_FN, nullptr), 0);
    EXPECT_EQ(plugconf_pblock_set(b.get(), LDAP_PBLOCK_SASL_BIND_FN, type + 1), 0);

    struct Case {
        int id;
        int rc;
        void *value;
    } cases[] = {
        {LDAP_PBLOCK_PLUGIN_TYPE, 0, type},
        {LDAP_PBLOCK_SASL_BIND_FN, 0, type + 1},
        {102, LDAP_NO_RESULTS_RETURNED, &other},  // nothing stored: value untouched
    };
    for (const auto &c : cases) {
        void *value = &other;
        EXPECT_EQ(plugconf_pblock_get(b.get(), c.id, &value), c.rc) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_EQ(ldap_link_count(&b->pairs), 2);  // one pair per id
}

TEST(Pblock, NullArguments) {
    Block b(plugconf_pblock_new());
    void *value = nullptr;
    EXPECT_EQ(plugconf_pblock_set(nullptr, 101, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(plugconf_pblock_get(nullptr, 101, &value), LDAP_PARAM_ERROR);
    EXPECT_EQ(plugconf_pblock_get(b.get(), 101, nullptr), LDAP_PARAM_ERROR);
    plugconf_pblock_free(nullptr);
}

}  // namespace
