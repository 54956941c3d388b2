// slapd_test.cpp: simple binds against the tests' real directory server.
//
// One handle per case, made with ldap_init for the server's loopback port:
// binding as a seeded user with the right password succeeds, anonymously too;
// a wrong password and a DN that does not exist are both refused with
// LDAP_INVALID_CREDENTIALS, as the server may not tell them apart.
#include <ldap.h>

#include <memory>
#include <string>

#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;
using qorldap_test::SlapdTest;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

using SlapdBindTest = SlapdTest;

TEST_F(SlapdBindTest, SimpleBindResults) {
    const struct {
        const char *name;
        const char *dn;
        const char *password;
        int expected;
    } cases[] = {
        {"alice", SlapdServer::alice().dn, SlapdServer::alice().password, LDAP_SUCCESS},
        {"bob", SlapdServer::bob().dn, SlapdServer::bob().password, LDAP_SUCCESS},
        {"wrong password", SlapdServer::alice().dn, "not-her-password", LDAP_INVALID_CREDENTIALS},
        {"someone else's password", SlapdServer::alice().dn, SlapdServer::bob().password, LDAP_INVALID_CREDENTIALS},
        {"anonymous", nullptr, nullptr, LDAP_SUCCESS},
        {"unknown DN", "uid=nobody,ou=people,dc=example,dc=com", "whatever", LDAP_INVALID_CREDENTIALS},
    };
    for (const auto &c : cases) {
        Handle ld(ldap_init(server().host(), server().port()));
        ASSERT_NE(ld, nullptr) << c.name;
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), c.dn, c.password), c.expected) << c.name;
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.expected) << c.name;
    }
}

TEST_F(SlapdBindTest, RebindsOnOneConnection) {
    Handle ld(ldap_init(server().host(), server().port()));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, "wrong"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, SlapdServer::alice().password), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "", ""), LDAP_SUCCESS);
}

}  // namespace
