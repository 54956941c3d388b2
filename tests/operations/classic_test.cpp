// classic_test.cpp: what the classic calls (libraries/operations/classic.cpp)
// and the API information do without a server: their refusals, the
// releases of ldap_mods_free and ber_bvarray_free (the sanitizer build
// catches a leak or a double free), and ldap_dn2ufn. Their exchanges with
// a server are compared with libldap's in tests/compat.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"

namespace {

char *dup(const char *s) { return strdup(s); }

TEST(Classic, ModsFreeReleasesStringsAndBervals) {
    auto **mods = static_cast<LDAPMod **>(std::calloc(3, sizeof(LDAPMod *)));
    mods[0] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
    mods[0]->mod_op = LDAP_MOD_ADD;
    mods[0]->mod_type = dup("cn");
    mods[0]->mod_values = static_cast<char **>(std::calloc(3, sizeof(char *)));
    mods[0]->mod_values[0] = dup("a");
    mods[0]->mod_values[1] = dup("b");
    mods[1] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
    mods[1]->mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mods[1]->mod_type = dup("jpegPhoto");
    mods[1]->mod_bvalues = static_cast<berval **>(std::calloc(2, sizeof(berval *)));
    berval one = {3, const_cast<char *>("x\0y")};
    mods[1]->mod_bvalues[0] = ber_bvdup(&one);
    ldap_mods_free(mods, 1);
    ldap_mods_free(nullptr, 1);

    // freemods 0 keeps the array, which may live on the stack.
    LDAPMod *on_stack[2] = {static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod))), nullptr};
    on_stack[0]->mod_type = dup("sn");
    ldap_mods_free(on_stack, 0);
}

TEST(Classic, BerReleases) {
    auto *array = static_cast<BerVarray>(std::calloc(3, sizeof(BerValue)));
    array[0] = {3, dup("one")};
    array[1] = {0, dup("")};
    ber_bvarray_free(array);
    ber_bvarray_free(nullptr);
    auto **v = static_cast<void **>(std::calloc(2, sizeof(void *)));
    v[0] = dup("x");
    ber_memvfree(v);
    ber_memvfree(nullptr);
    ber_memfree(dup("y"));
    ber_memfree(nullptr);
}

TEST(Classic, Dn2Ufn) {
    struct {
        const char *dn;
        const char *ufn;  // NULL: no name
    } cases[] = {
        {"cn=Bob,o=Foo,c=US", "Bob, Foo, US"},
        {"cn=Bob Smith+uid=bob,ou=People", "Bob Smith + bob, People"},
        {"CN=x ; OU=y", "x, y"},
        {"uid=a\\2Cb,o=x", "a\\2Cb, x"},
        {"uid=a,dc=example,dc=com", "a, example.com"},
        {"", ""},
        {"cn", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char *ufn = ldap_dn2ufn(c.dn);
        if (c.ufn == nullptr) {
            EXPECT_EQ(ufn, nullptr) << (c.dn != nullptr ? c.dn : "NULL");
        } else {
            ASSERT_NE(ufn, nullptr) << c.dn;
            EXPECT_STREQ(ufn, c.ufn) << c.dn;
        }
        ldap_memfree(ufn);
    }
}

TEST(Classic, RefusalsWithoutAServer) {
    LDAP *ld = ldap_init("127.0.0.1", 1);
    ASSERT_NE(ld, nullptr);
    // A method other than simple: the asynchronous form answers -1, the
    // synchronous one the code; both leave it in the handle.
    EXPECT_EQ(ldap_bind(ld, nullptr, nullptr, LDAP_AUTH_NONE), -1);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_AUTH_UNKNOWN);
    EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, static_cast<int>(LDAP_AUTH_SASL)), LDAP_AUTH_UNKNOWN);
    // Arguments the _ext calls refuse: -1 with their code.
    struct {
        const char *what;
        int msgid;
    } async[] = {
        {"delete NULL dn", ldap_delete(ld, nullptr)},
        {"compare NULL value", ldap_compare(ld, "cn=x", "cn", nullptr)},
        {"modrdn NULL rdn", ldap_modrdn(ld, "cn=x", nullptr)},
        {"search bad scope", ldap_search(ld, "", 7, nullptr, nullptr, 0)},
    };
    for (const auto &c : async) {
        EXPECT_EQ(c.msgid, -1) << c.what;
        EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR) << c.what;
    }
    EXPECT_EQ(ldap_compare_s(ld, "cn=x", "cn", nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_delete_s(ld, nullptr), LDAP_PARAM_ERROR);
    // Nothing is listening on port 1.
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&res);
    EXPECT_EQ(ldap_search_s(ld, "", LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res), LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_values(ld, nullptr, "cn"), nullptr);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_count_values(nullptr), 0);
    // Unconnected, nothing is sent and the handle goes (the sanitizer build
    // sees it released).
    EXPECT_EQ(ldap_unbind_ext_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_unbind_ext(nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind_s(nullptr), LDAP_PARAM_ERROR);
}

TEST(Classic, ApiInfo) {
    LDAPAPIInfo info{};
    info.ldapai_info_version = LDAP_API_INFO_VERSION;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info), LDAP_SUCCESS);
    EXPECT_EQ(info.ldapai_api_version, LDAP_API_VERSION);
    EXPECT_EQ(info.ldapai_protocol_version, LDAP_VERSION3);
    EXPECT_STREQ(info.ldapai_vendor_name, "qorldap");
    EXPECT_EQ(info.ldapai_vendor_version, LDAP_VENDOR_VERSION);
    std::string names;
    for (char **e = info.ldapai_extensions; e != nullptr && *e != nullptr; e++) {
        names += std::string(names.empty() ? "" : " ") + *e;
        LDAPAPIFeatureInfo feature{LDAP_FEATURE_INFO_VERSION, *e, 0};
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_FEATURE_INFO, &feature), LDAP_SUCCESS) << *e;
        EXPECT_GT(feature.ldapaif_version, 0) << *e;
    }
    EXPECT_EQ(names, "THREAD_SAFE SESSION_THREAD_SAFE X_QORLDAP");
    ldap_memvfree(reinterpret_cast<void **>(info.ldapai_extensions));
    ldap_memfree(info.ldapai_vendor_name);

    struct {
        const char *what;
        int info_version;
        const char *feature;
    } refused[] = {
        {"info version 2", 2, nullptr},
        {"feature info version 0", 0, "THREAD_SAFE"},
        {"unknown feature", LDAP_FEATURE_INFO_VERSION, "thread_safe"},
        {"no feature name", LDAP_FEATURE_INFO_VERSION, ""},
    };
    for (const auto &c : refused) {
        if (c.feature == nullptr) {
            LDAPAPIInfo other{};
            other.ldapai_info_version = c.info_version;
            EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &other), LDAP_PARAM_ERROR) << c.what;
            EXPECT_EQ(other.ldapai_info_version, LDAP_API_INFO_VERSION) << c.what;
            EXPECT_EQ(other.ldapai_extensions, nullptr) << c.what;
            continue;
        }
        LDAPAPIFeatureInfo feature{c.info_version, const_cast<char *>(c.feature), 9};
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_FEATURE_INFO, &feature), LDAP_PARAM_ERROR) << c.what;
        EXPECT_EQ(feature.ldapaif_info_version, LDAP_FEATURE_INFO_VERSION) << c.what;
    }
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
