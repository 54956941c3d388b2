// Extended operations against the tests' real directory server: Who am I?
// (RFC 4532) synchronously and asynchronously, anonymously and bound;
// Password Modify (RFC 3062) with a request value built by the library's own
// encoder; an operation the server does not know; and server controls the
// server does not know, critical and not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "slapd_server.h"
#include "trace_capture.h"

namespace {

using qorldap_test::SlapdServer;
using qorldap_test::SlapdTest;
using qorldap_test::SlapdUser;

// Runs extended operations through the client library against a live server and checks both the
// returned code and the state left in the handle. The fixture's connect opens a separate handle
// per call, sync and async each carry out one request, and both hand back an Answer that owns the
// response name and data. Everything the library allocates for a test goes into a unique_ptr or is
// freed at once, so an ASSERT that leaves a test early still releases the handle and the answer.
constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kPasswordModify = "1.3.6.1.4.1.4203.1.11.1";
constexpr const char *kUnknownControl = "1.3.6.1.4.1.99999.7";

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

struct BervalFree {
    void operator()(struct berval *bv) const { ber_bvfree(bv); }
};
using Berval = std::unique_ptr<struct berval, BervalFree>;

struct Free {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Free>;

// The outcome of one extended operation.
struct Answer {
    // Differs from LDAP_SUCCESS and from the -3 that async sets, so an Answer nobody filled in
    // cannot pass for a success.
    int rc = -2;
    Text oid;
    Berval data;
    // Needs data to be non-null, so callers assert that first. The explicit length keeps NUL bytes
    // and turns a present value of length 0 into an empty string.
    std::string value() const { return std::string(data->bv_val, data->bv_len); }
};

class ExtendedOperationSlapdTest : public SlapdTest {
  protected:
    // A new handle, bound as user unless user is NULL (then anonymous).
    Handle connect(const SlapdUser *user) {
        Handle ld(ldap_init(server().host(), server().port()));
        // ASSERT macros work only in functions returning void, so failures are merely recorded
        // here and callers must check the handle for null themselves.
        EXPECT_NE(ld, nullptr);
        if (ld != nullptr && user != nullptr) {
            EXPECT_EQ(ldap_simple_bind_s(ld.get(), user->dn, user->password), LDAP_SUCCESS);
        }
        return ld;
    }

    static Answer sync(LDAP *ld, const char *oid, const struct berval *value, LDAPControl **server_controls) {
        Answer a;
        char *retoid = nullptr;
        struct berval *retdata = nullptr;
        // Both out pointers start as null, so a response without name or data leaves the Answer's
        // members null.
        a.rc = ldap_extended_operation_s(ld, oid, value, server_controls, nullptr, &retoid, &retdata);
        a.oid.reset(retoid);
        a.data.reset(retdata);
        return a;
    }

    static Answer async(LDAP *ld, const char *oid, const struct berval *value) {
        Answer a;
        int msgid = 0;
        a.rc = ldap_extended_operation(ld, oid, value, nullptr, nullptr, &msgid);
        // A request that was not sent has no message id to wait for.
        if (a.rc != LDAP_SUCCESS) return a;
        LDAPMessage *res = nullptr;
        // Waits without a time limit for the complete response. Any other outcome, a failed wait
        // included, becomes -3, so it cannot be mistaken for a server's result code.
        if (ldap_result(ld, msgid, 1, nullptr, &res) != LDAP_RES_EXTENDED) {
            ldap_msgfree(res);
            a.rc = -3;
            return a;
        }
        EXPECT_EQ(res->lm_msgid, msgid);
        char *retoid = nullptr;
        struct berval *retdata = nullptr;
        // The final 1 makes the parser free res, which must not be touched afterwards.
        a.rc = ldap_parse_extended_result(ld, res, &retoid, &retdata, 1);
        a.oid.reset(retoid);
        a.data.reset(retdata);
        return a;
    }
};

TEST_F(ExtendedOperationSlapdTest, WhoAmI) {
    const SlapdUser alice = SlapdServer::alice();
    const std::string alice_authz = std::string("dn:") + alice.dn;
    const struct {
        const char *name;
        const SlapdUser *user;
        bool asynchronous;
        std::string expected;
    } cases[] = {
        {"anonymous, sync", nullptr, false, ""},
        {"anonymous, async", nullptr, true, ""},
        {"alice, sync", &alice, false, alice_authz},
        {"alice, async", &alice, true, alice_authz},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A handle per case keeps alice's bind from leaking into an anonymous case.
        Handle ld = connect(c.user);
        ASSERT_NE(ld, nullptr);
        Answer a = c.asynchronous ? async(ld.get(), kWhoAmI, nullptr) : sync(ld.get(), kWhoAmI, nullptr, nullptr);
        EXPECT_EQ(a.rc, LDAP_SUCCESS);
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);
        // The response carries no name (RFC 4532); an anonymous client is
        // told an empty authorization identity, not none.
        EXPECT_EQ(a.oid, nullptr);
        ASSERT_NE(a.data, nullptr);
        EXPECT_EQ(a.value(), c.expected);
    }
}

// The request value of Password Modify, made with the library's encoder:
// SEQUENCE { [0] userIdentity, [1] oldPasswd, [2] newPasswd }.
Berval password_modify_value(const char *dn, const char *old_password, const char *new_password) {
    BerElement *ber = ber_alloc_t(0);
    if (ber == nullptr) return nullptr;
    struct berval *bv = nullptr;
    // Each t sets the tag for the s after it. The tags are context-specific and primitive, 0x80
    // plus the field number, so newPasswd, field 2, gets 0x82.
    if (ber_printf(ber, "{tststs}", 0x80U, dn, 0x81U, old_password, 0x82U, new_password) != 0 ||
        ber_flatten(ber, &bv) != 0)
        bv = nullptr;
    // ber_flatten copies the encoding into a berval of its own, so the element can go before the
    // value is returned. After a failure the result is null.
    ber_free(ber, 1);
    return Berval(bv);
}

TEST_F(ExtendedOperationSlapdTest, PasswordModifyChangesThePassword) {
    const SlapdUser alice = SlapdServer::alice();
    const char *new_password = "alice-renewed-7";
    Handle ld = connect(&alice);
    ASSERT_NE(ld, nullptr);
    Berval value = password_modify_value(alice.dn, alice.password, new_password);
    ASSERT_NE(value, nullptr);

    // With every trace on, neither password shows in any of them.
    std::vector<std::string> traces;
    {
        // The block ends the capture before the binds below, whose requests carry passwords too;
        // traces is declared outside so that the texts outlive it.
        qorldap_test::TraceCapture capture;
        Answer a = sync(ld.get(), kPasswordModify, value.get(), nullptr);
        EXPECT_EQ(a.rc, LDAP_SUCCESS);
        traces = capture.texts();
    }
    // With no traces at all the loop below would pass without checking anything.
    EXPECT_FALSE(traces.empty());
    for (const std::string &t : traces) {
        EXPECT_EQ(t.find(alice.password), std::string::npos) << t;
        EXPECT_EQ(t.find(new_password), std::string::npos) << t;
    }

    Handle fresh(ldap_init(server().host(), server().port()));
    ASSERT_NE(fresh, nullptr);
    // The old password is tried first, and the same handle then binds with the new one, so a
    // refused bind must leave the handle usable.
    EXPECT_EQ(ldap_simple_bind_s(fresh.get(), alice.dn, alice.password), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_simple_bind_s(fresh.get(), alice.dn, new_password), LDAP_SUCCESS);
}

TEST_F(ExtendedOperationSlapdTest, UnknownOperationGivesTheServersCodeAndText) {
    Handle ld = connect(nullptr);
    ASSERT_NE(ld, nullptr);
    Answer a = sync(ld.get(), "1.3.6.1.4.1.99999.42", nullptr, nullptr);
    EXPECT_EQ(a.rc, LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(a.oid, nullptr);
    EXPECT_EQ(a.data, nullptr);
    char *text = nullptr;
    // The text belongs to the caller, hence the copy and the free. The null argument declines the
    // matched DN.
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, &text), LDAP_PROTOCOL_ERROR);
    ASSERT_NE(text, nullptr);
    std::string diagnostic = text;
    std::free(text);
    EXPECT_FALSE(diagnostic.empty());

    // Reading the text above must not have cleared it in the handle, since ldap_perror has to
    // print it again on its second line.
    std::string printed = qorldap_test::capture_stderr([&] { ldap_perror(ld.get(), "exop"); });
    EXPECT_EQ(printed, std::string("exop: ") + ldap_err2string(LDAP_PROTOCOL_ERROR) + "\n" +
                           "exop: additional info: " + diagnostic + "\n");
}

TEST_F(ExtendedOperationSlapdTest, UnknownServerControl) {
    const struct {
        const char *name;
        int critical;
        int expected;
    } cases[] = {
        {"critical", 1, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"not critical: ignored", 0, LDAP_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LDAPControl control{};
        control.ldctl_oid = const_cast<char *>(kUnknownControl);
        control.ldctl_iscritical = c.critical;
        // The list ends with a null pointer. It and the control live on the stack, which suffices
        // because the call is synchronous.
        LDAPControl *controls[] = {&control, nullptr};
        Handle ld = connect(nullptr);
        ASSERT_NE(ld, nullptr);
        // The server knows this operation, so the control alone decides the outcome.
        Answer a = sync(ld.get(), kWhoAmI, nullptr, controls);
        EXPECT_EQ(a.rc, c.expected);
        EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
    }
}

}  // namespace
