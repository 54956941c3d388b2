// operations_slapd_test.cpp: the update, compare, abandon and bind
// operations against a throwaway slapd, each test on a server of its own so
// that what one changes no other sees. The requests' exact bytes are checked
// against the loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "loopback_server.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using qorldap_test::LoopbackServer;
using qorldap_test::SlapdServer;
using qorldap_test::SlapdUser;

// unique_ptr skips its deleter for a null pointer, so a failed ldap_init never reaches
// ldap_unbind. Otherwise the handle is unbound and freed when its Handle goes out of scope.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

constexpr char kCarol[] = "uid=carol,ou=people,dc=example,dc=com";
constexpr char kCarol2[] = "uid=carol2,ou=people,dc=example,dc=com";

// googletest builds a new fixture object for each test, so server_ starts afresh and no test has
// to undo its changes. Handles are locals of the test body and are therefore unbound before
// server_ is destroyed.
class OperationsSlapdTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server_.running()) << server_.error(); }

    // A new handle, bound as user unless there is none (anonymous).
    Handle connect(std::optional<SlapdUser> user) {
        Handle ld(ldap_init(server_.host(), server_.port()));
        // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a
        // function that returns a Handle. A caller may therefore get a null handle, or one whose
        // bind failed, with the failure already recorded.
        EXPECT_NE(ld, nullptr);
        if (ld != nullptr && user) {
            berval cred{static_cast<ber_len_t>(std::strlen(user->password)), const_cast<char *>(user->password)};
            EXPECT_EQ(ldap_sasl_bind_s(ld.get(), user->dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr),
                      LDAP_SUCCESS);
        }
        return ld;
    }

    // Gives back the LDAP result code itself: LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE for an
    // answered comparison, an error code otherwise. LDAP_SUCCESS is not the code of a match. The
    // value's length comes from strlen, so values holding a NUL byte need ldap_compare_ext_s
    // directly.
    static int compare(LDAP *ld, const char *dn, const char *attr, const char *value) {
        berval bv{static_cast<ber_len_t>(std::strlen(value)), const_cast<char *>(value)};
        return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
    }

    SlapdServer server_;
};

// An LDAPMod of string values that keeps its own storage (copies point at
// their own values once get() is called).
struct Mod {
    // The closing nullptr is added here, so callers list only the real values. An empty list
    // becomes {nullptr}, an attribute with no values, which is what deleting a whole attribute
    // takes.
    Mod(int op, const char *type, std::vector<const char *> values) : values_(std::move(values)) {
        values_.push_back(nullptr);
        mod_.mod_op = op;
        mod_.mod_type = const_cast<char *>(type);
    }
    // The pointer is set on each call and not in the constructor, because a copied Mod has a
    // vector with a buffer of its own. The result points into this object and is good only while
    // the Mod stays where it is, unchanged.
    LDAPMod *get() {
        mod_.mod_values = const_cast<char **>(values_.data());
        return &mod_;
    }

  private:
    LDAPMod mod_{};
    std::vector<const char *> values_;
};

// The array returned borrows from mods: keep that vector alive and do not grow it while the array
// is in use. The parameter is a non-const reference because get() writes to each Mod, and it also
// keeps temporaries out.
std::vector<LDAPMod *> mods_of(std::vector<Mod> &mods) {
    std::vector<LDAPMod *> out;
    for (Mod &m : mods) out.push_back(m.get());
    out.push_back(nullptr);
    return out;
}

// cn has two values so that a test can delete "Carol" and still leave the cn that the person
// schema requires.
std::vector<Mod> carol() {
    return {Mod(LDAP_MOD_ADD, "objectClass", {"inetOrgPerson"}), Mod(LDAP_MOD_ADD, "uid", {"carol"}),
            Mod(LDAP_MOD_ADD, "cn", {"Carol Example", "Carol"}), Mod(LDAP_MOD_ADD, "sn", {"Example"})};
}

// One entry is taken through its whole life, each step relying on the one before. ASSERT guards
// the writes that later checks build on; the comparisons in between use EXPECT.
TEST_F(OperationsSlapdTest, QORLDAP_NEEDS_SLAPD(AddCompareModifyRenameDeleteRoundTrip)) {
    Handle ld = connect(SlapdServer::admin());
    std::vector<Mod> entry = carol();
    std::vector<LDAPMod *> attrs = mods_of(entry);
    ASSERT_EQ(ldap_add_ext_s(ld.get(), kCarol, attrs.data(), nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_add_ext_s(ld.get(), kCarol, attrs.data(), nullptr, nullptr), LDAP_ALREADY_EXISTS);
    EXPECT_EQ(compare(ld.get(), kCarol, "cn", "Carol"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(compare(ld.get(), kCarol, "cn", "Dave"), LDAP_COMPARE_FALSE);

    // Add, replace and delete, as one modification list, applied in order.
    std::vector<Mod> changes = {Mod(LDAP_MOD_ADD, "mail", {"carol@example.com", "c@example.com"}),
                                Mod(LDAP_MOD_REPLACE, "sn", {"Sample"}),
                                Mod(LDAP_MOD_DELETE, "mail", {"c@example.com"}),
                                Mod(LDAP_MOD_DELETE, "cn", {"Carol"})};
    std::vector<LDAPMod *> list = mods_of(changes);
    ASSERT_EQ(ldap_modify_ext_s(ld.get(), kCarol, list.data(), nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(compare(ld.get(), kCarol, "sn", "Sample"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(compare(ld.get(), kCarol, "sn", "Example"), LDAP_COMPARE_FALSE);
    EXPECT_EQ(compare(ld.get(), kCarol, "mail", "carol@example.com"), LDAP_COMPARE_TRUE);
    // One mail value is left, so the answer is a plain false; with the attribute gone altogether
    // it would be an error code. The same holds for cn below, where "Carol Example" remains.
    EXPECT_EQ(compare(ld.get(), kCarol, "mail", "c@example.com"), LDAP_COMPARE_FALSE);
    EXPECT_EQ(compare(ld.get(), kCarol, "cn", "Carol"), LDAP_COMPARE_FALSE);

    // Binary values go as they are.
    char raw[] = {'v', 0, '\x01'};
    // The length of 3 counts the NUL in the middle. Sent as a C string, the value would end after
    // the 'v'.
    berval value{3, raw};
    berval *values[] = {&value, nullptr};
    LDAPMod binary{};
    // mod_values and mod_bvalues share a union; LDAP_MOD_BVALUES says that the counted form is the
    // one filled in.
    binary.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    binary.mod_type = const_cast<char *>("description");
    binary.mod_bvalues = values;
    LDAPMod *binary_list[] = {&binary, nullptr};
    ASSERT_EQ(ldap_modify_ext_s(ld.get(), kCarol, binary_list, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), kCarol, "description", &value, nullptr, nullptr), LDAP_COMPARE_TRUE);

    // A null new superior keeps the entry under ou=people. The 1 deletes the old RDN value, so uid
    // holds carol2 alone afterwards, as the two uid comparisons below check.
    ASSERT_EQ(ldap_rename_s(ld.get(), kCarol, "uid=carol2", nullptr, 1, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(compare(ld.get(), kCarol, "cn", "Carol Example"), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(compare(ld.get(), kCarol2, "uid", "carol2"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(compare(ld.get(), kCarol2, "uid", "carol"), LDAP_COMPARE_FALSE);
    // A new superior that does not exist.
    EXPECT_EQ(ldap_rename_s(ld.get(), kCarol2, "uid=carol", "ou=nowhere,dc=example,dc=com", 1, nullptr, nullptr),
              LDAP_NO_SUCH_OBJECT);
    // Two null pointers count as equal for EXPECT_STRNE, so this requires that a matched DN was
    // stored, whatever its text.
    EXPECT_STRNE(ld->ld_matched, nullptr);

    // Works only because the refused rename left the entry under its carol2 name.
    ASSERT_EQ(ldap_delete_ext_s(ld.get(), kCarol2, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), kCarol2, nullptr, nullptr), LDAP_NO_SUCH_OBJECT);
    // The matched DN is the deepest entry on the path that does exist: carol2 is gone, its parent
    // is still there.
    EXPECT_STREQ(ld->ld_matched, SlapdServer::people_dn());
}

TEST_F(OperationsSlapdTest, QORLDAP_NEEDS_SLAPD(TypicalFailures)) {
    Handle admin = connect(SlapdServer::admin());
    Handle anonymous = connect(std::nullopt);
    Handle alice = connect(SlapdServer::alice());
    std::vector<Mod> entry = carol();
    std::vector<LDAPMod *> attrs = mods_of(entry);
    // Only the root DN may write.
    EXPECT_EQ(ldap_add_ext_s(alice.get(), kCarol, attrs.data(), nullptr, nullptr), LDAP_INSUFFICIENT_ACCESS);
    // Either code is accepted, as a server may refuse an anonymous write as lacking rights or as
    // needing authentication.
    int anonymous_add = ldap_add_ext_s(anonymous.get(), kCarol, attrs.data(), nullptr, nullptr);
    EXPECT_TRUE(anonymous_add == LDAP_INSUFFICIENT_ACCESS || anonymous_add == LDAP_STRONG_AUTH_REQUIRED)
        << anonymous_add;
    // mail is an IA5 string.
    std::vector<Mod> bad = carol();
    // The bytes c3 a9 are one accented letter in UTF-8, both above the 7-bit range of IA5. The
    // second escape ends at the @, which is no hex digit.
    bad.push_back(Mod(LDAP_MOD_ADD, "mail", {"caf\xc3\xa9@example.com"}));
    // Built after the push_back, which may move the Mods and would leave earlier pointers
    // dangling. The add then goes out as admin, so that missing rights cannot hide the syntax
    // error.
    std::vector<LDAPMod *> bad_attrs = mods_of(bad);
    EXPECT_EQ(ldap_add_ext_s(admin.get(), kCarol, bad_attrs.data(), nullptr, nullptr), LDAP_INVALID_SYNTAX);
    EXPECT_EQ(ldap_delete_ext_s(admin.get(), SlapdServer::people_dn(), nullptr, nullptr),
              LDAP_NOT_ALLOWED_ON_NONLEAF);
    EXPECT_EQ(compare(admin.get(), SlapdServer::alice().dn, "nosuchattribute", "x"), LDAP_UNDEFINED_TYPE);

    // Binds: a wrong password, an unknown SASL mechanism.
    berval wrong{5, const_cast<char *>("wrong")};
    // These binds come last on alice's handle, because a failed bind leaves the session anonymous.
    EXPECT_EQ(ldap_sasl_bind_s(alice.get(), SlapdServer::alice().dn, LDAP_SASL_SIMPLE, &wrong, nullptr, nullptr,
                               nullptr),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_sasl_bind_s(alice.get(), "", "NO-SUCH-MECHANISM", nullptr, nullptr, nullptr, nullptr),
              LDAP_STRONG_AUTH_NOT_SUPPORTED);

    // NULL where a value is required; nothing is sent.
    EXPECT_EQ(ldap_add_ext_s(admin.get(), nullptr, attrs.data(), nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_compare_ext_s(admin.get(), kCarol, "cn", nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_rename_s(admin.get(), kCarol, nullptr, nullptr, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_delete_ext_s(nullptr, kCarol, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(OperationsSlapdTest, QORLDAP_NEEDS_SLAPD(AsynchronousFormsAndAbandon)) {
    // Not made with connect(), since the bind is itself one of the asynchronous calls under test.
    Handle ld(ldap_init(server_.host(), server_.port()));
    ASSERT_NE(ld, nullptr);
    // Returns a message id, or -1 on failure, not a result code. The answer is collected before
    // anything else is sent, as LDAP allows no other request while a bind is outstanding.
    int bind = ldap_simple_bind(ld.get(), SlapdServer::admin().dn, SlapdServer::admin().password);
    ASSERT_GT(bind, 0);
    LDAPMessage *res = nullptr;
    timeval tv{5, 0};
    ASSERT_EQ(ldap_result(ld.get(), bind, 1, &tv, &res), LDAP_RES_BIND);
    // The final 1 frees res, as it does in the ldap_result2error calls below, so res can be used
    // again without a leak.
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), res, nullptr, 1), LDAP_SUCCESS);

    std::vector<Mod> entry = carol();
    std::vector<LDAPMod *> attrs = mods_of(entry);
    // Three independent requests in flight (the server may run them in any
    // order), collected in another order than sent.
    int add = 0, compare_id = 0, modify = 0;
    // LDAP_SUCCESS from an asynchronous call means only that the request went out; the server's
    // verdict comes with ldap_result under the id stored in add.
    ASSERT_EQ(ldap_add_ext(ld.get(), kCarol, attrs.data(), nullptr, nullptr, &add), LDAP_SUCCESS);
    berval uid{5, const_cast<char *>("alice")};
    ASSERT_EQ(ldap_compare_ext(ld.get(), SlapdServer::alice().dn, "uid", &uid, nullptr, nullptr, &compare_id),
              LDAP_SUCCESS);
    std::vector<Mod> change = {Mod(LDAP_MOD_REPLACE, "description", {"changed"})};
    std::vector<LDAPMod *> list = mods_of(change);
    // The three requests touch three different entries, carol, alice and bob, so no result depends
    // on which the server runs first.
    ASSERT_EQ(ldap_modify_ext(ld.get(), SlapdServer::bob().dn, list.data(), nullptr, nullptr, &modify), LDAP_SUCCESS);
    // The last request sent is asked for first. Answers to the other two that arrive meanwhile
    // have to be kept until their own ids are asked for.
    ASSERT_EQ(ldap_result(ld.get(), modify, 1, &tv, &res), LDAP_RES_MODIFY);
    EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);
    ASSERT_EQ(ldap_result(ld.get(), compare_id, 1, &tv, &res), LDAP_RES_COMPARE);
    EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_COMPARE_TRUE);
    ASSERT_EQ(ldap_result(ld.get(), add, 1, &tv, &res), LDAP_RES_ADD);
    EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);
    EXPECT_EQ(compare(ld.get(), kCarol, "cn", "Carol"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(compare(ld.get(), SlapdServer::bob().dn, "description", "changed"), LDAP_COMPARE_TRUE);
    berval cn{5, const_cast<char *>("Carol")};

    // An abandoned request's answer, if the server still sends one, never
    // reaches the caller.
    int abandoned = 0;
    ASSERT_EQ(ldap_compare_ext(ld.get(), SlapdServer::alice().dn, "uid", &cn, nullptr, nullptr, &abandoned),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_abandon_ext(ld.get(), abandoned, nullptr, nullptr), LDAP_SUCCESS);
    timeval short_wait{0, 300000};
    // Waits 300000 microseconds, 0.3 s, for an id that no longer has an answer coming, then ends
    // in -1 with the reason in ld_errno.
    EXPECT_EQ(ldap_result(ld.get(), abandoned, 1, &short_wait, &res), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    // The connection goes on.
    EXPECT_EQ(compare(ld.get(), SlapdServer::alice().dn, "uid", "alice"), LDAP_COMPARE_TRUE);
    // Message id 0 is reserved for the server's unsolicited notifications, so it never names a
    // request.
    EXPECT_EQ(ldap_abandon_ext(ld.get(), 0, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(OperationsSlapdTest, QORLDAP_NEEDS_SLAPD(WhoAmIAndPasswordModify)) {
    Handle ld = connect(SlapdServer::alice());
    berval *id = nullptr;
    ASSERT_EQ(ldap_whoami_s(ld.get(), &id, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(id, nullptr);
    // The identity comes back in the "dn:" form of an authorization id. It is compared by its
    // length, not as a C string.
    EXPECT_EQ(std::string(id->bv_val, id->bv_len), std::string("dn:") + SlapdServer::alice().dn);
    ber_bvfree(id);
    Handle anonymous = connect(std::nullopt);
    ASSERT_EQ(ldap_whoami_s(anonymous.get(), &id, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_TRUE(id == nullptr || id->bv_len == 0);
    ber_bvfree(id);

    // Her own password, old and new given; then one the server makes up.
    berval old_pw{static_cast<ber_len_t>(std::strlen(SlapdServer::alice().password)),
                  const_cast<char *>(SlapdServer::alice().password)};
    berval new_pw{12, const_cast<char *>("new-password")};
    // A null user means the identity the session is bound as, here alice.
    ASSERT_EQ(ldap_passwd_s(ld.get(), nullptr, &old_pw, &new_pw, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    // New passwords are tried on the second handle, so that ld stays bound as alice for the
    // changes that follow.
    EXPECT_EQ(ldap_simple_bind_s(anonymous.get(), SlapdServer::alice().dn, "new-password"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(anonymous.get(), SlapdServer::alice().dn, SlapdServer::alice().password),
              LDAP_INVALID_CREDENTIALS);
    berval generated{0, nullptr};
    // With no new password given, the server generates one and returns it. new_pw is now the old
    // password, set by the change above.
    ASSERT_EQ(ldap_passwd_s(ld.get(), nullptr, &new_pw, nullptr, &generated, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(generated.bv_val, nullptr);
    EXPECT_GT(generated.bv_len, 0u);
    // Copied before the buffer is freed; the string also supplies the terminating NUL that
    // ldap_simple_bind_s needs.
    std::string made(generated.bv_val, generated.bv_len);
    std::free(generated.bv_val);
    EXPECT_EQ(ldap_simple_bind_s(anonymous.get(), SlapdServer::alice().dn, made.c_str()), LDAP_SUCCESS);
    // Someone else's password is not hers to change.
    berval bob{static_cast<ber_len_t>(std::strlen(SlapdServer::bob().dn)), const_cast<char *>(SlapdServer::bob().dn)};
    EXPECT_EQ(ldap_passwd_s(ld.get(), &bob, nullptr, &new_pw, nullptr, nullptr, nullptr), LDAP_INSUFFICIENT_ACCESS);
}

TEST(OperationsStoppedServer, QORLDAP_NEEDS_SLAPD(AStoppedServerIsServerDownNotMinusOne)) {
    auto stopped = std::make_unique<SlapdServer>();
    ASSERT_TRUE(stopped->running()) << stopped->error();
    // The port is read while the object still exists. Once reset() has destroyed the server, it is
    // a port where the test expects no listener.
    int port = stopped->port();
    stopped.reset();
    Handle ld(ldap_init("127.0.0.1", port));
    // ldap_init opens no connection, so it succeeds with the server gone; the first operation is
    // what meets the failure.
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), kCarol, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    int msgid = 0;
    // The asynchronous form also returns the error code itself, and msgid keeps its 0 because no
    // request went out.
    EXPECT_EQ(ldap_delete_ext(ld.get(), kCarol, nullptr, nullptr, &msgid), LDAP_SERVER_DOWN);
    EXPECT_EQ(msgid, 0);
}

// The requests, byte for byte (message id 1, no controls).
TEST(OperationRequests, EncodeAsRfc4511Says) {
    struct Case {
        const char *name;
        std::function<int(LDAP *, int *)> send;
        const char *bytes;
    };
    // Static, because lambdas without captures can name only such variables of the function. Not
    // const, since mods_of() writes to the Mods. The empty value lists should appear in the bytes
    // as an empty set, 31 00.
    static std::vector<Mod> add_mods = {Mod(LDAP_MOD_ADD, "cn", {"a", "b"}), Mod(LDAP_MOD_ADD, "sn", {})};
    static std::vector<Mod> mod_mods = {Mod(LDAP_MOD_REPLACE, "sn", {"x"}), Mod(LDAP_MOD_INCREMENT, "n", {"1"}),
                                        Mod(LDAP_MOD_DELETE, "d", {})};
    static berval value{1, const_cast<char *>("v")};
    const Case cases[] = {
        {"delete", [](LDAP *ld, int *id) { return ldap_delete_ext(ld, "dc=x", nullptr, nullptr, id); },
         "30 09 02 01 01 4a 04 64 63 3d 78"},
        {"compare",
         [](LDAP *ld, int *id) { return ldap_compare_ext(ld, "dc=x", "cn", &value, nullptr, nullptr, id); },
         "30 14 02 01 01 6e 0f 04 04 64 63 3d 78 30 07 04 02 63 6e 04 01 76"},
        {"add",
         [](LDAP *ld, int *id) {
             std::vector<LDAPMod *> m = mods_of(add_mods);
             return ldap_add_ext(ld, "dc=x", m.data(), nullptr, nullptr, id);
         },
         "30 23 02 01 01 68 1e 04 04 64 63 3d 78 30 16 30 0c 04 02 63 6e 31 06 04 01 61 04 01 62 30 06 04 02 73 "
         "6e 31 00"},
        {"modify with increment",
         [](LDAP *ld, int *id) {
             // The operations are encoded as 0a 01 and their number: replace 02, increment 03,
             // delete 01. The three changes take 16, 15 and 12 bytes, together 43, the 2b that
             // heads their sequence.
             std::vector<LDAPMod *> m = mods_of(mod_mods);
             return ldap_modify_ext(ld, "dc=x", m.data(), nullptr, nullptr, id);
         },
         "30 38 02 01 01 66 33 04 04 64 63 3d 78 30 2b 30 0e 0a 01 02 30 09 04 02 73 6e 31 03 04 01 78 30 0d 0a "
         "01 03 30 08 04 01 6e 31 03 04 01 31 30 0a 0a 01 01 30 05 04 01 64 31 00"},
        {"rename with new superior",
         [](LDAP *ld, int *id) { return ldap_rename(ld, "cn=a,dc=x", "cn=b", "dc=y", 1, nullptr, nullptr, id); },
         "30 1f 02 01 01 6c 1a 04 09 63 6e 3d 61 2c 64 63 3d 78 04 04 63 6e 3d 62 01 01 ff 80 04 64 63 3d 79"},
        {"search",
         [](LDAP *ld, int *id) {
             static char cn[] = "cn";
             static char *attrs[] = {cn, nullptr};
             // The limits appear as 02 01 05 for 5 entries, then 02 01 02 for 2 seconds; the 01 01
             // ff after them is the attributes-only flag.
             struct timeval limit = {2, 0};
             return ldap_search_ext(ld, "dc=x", LDAP_SCOPE_ONELEVEL, "(cn=a)", attrs, 1, nullptr, nullptr, &limit,
                                    5, id);
         },
         "30 29 02 01 01 63 24 04 04 64 63 3d 78 0a 01 01 0a 01 00 02 01 05 02 01 02 01 01 ff a3 07 04 02 63 6e "
         "04 01 61 30 04 04 02 63 6e"},
        {"SASL bind",
         [](LDAP *ld, int *id) {
             // Null credentials are left out rather than sent empty: a3 0a holds just the
             // mechanism name, 04 08 and its eight letters.
             return ldap_sasl_bind(ld, "", "EXTERNAL", nullptr, nullptr, nullptr, id);
         },
         "30 16 02 01 01 60 11 02 01 03 04 00 a3 0a 04 08 45 58 54 45 52 4e 41 4c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and handle for each case make its request the first one, with message id 1
        // as the expected bytes have it.
        LoopbackServer srv;
        Handle ld(ldap_init("127.0.0.1", srv.port()));
        ASSERT_NE(ld, nullptr);
        int msgid = 0;
        ASSERT_EQ(c.send(ld.get(), &msgid), LDAP_SUCCESS);
        EXPECT_EQ(msgid, 1);
        // Sending returns before the server has necessarily read the request. Waiting here, with
        // ASSERT, also keeps requests()[0] from being read out of an empty list.
        ASSERT_TRUE(srv.wait_for_requests(1));
        EXPECT_EQ(qorldap_test::to_hex(srv.requests()[0].bytes), c.bytes);
    }
}

}  // namespace
