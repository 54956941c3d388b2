// referral_slapd_test.cpp: following referrals and continuation references
// between two throwaway slapd servers, A and B, holding the same seeded
// database. Referral objects (objectClass referral, RFC 3296) are added at
// run time with the ManageDsaIT control, pointing at the other server:
//
//   A: ou=remote -> B ou=remote      B: ou=remote, cn=thing,ou=remote
//   A: ou=loop   -> B ou=loop        B: ou=loop -> A ou=loop
//   A: ou=h1 -> B ou=h1 -> A ou=h2 -> B ou=h2 (three hops to a real entry)
//   A: ou=secure -> ldaps:// of a third server C, with TLS, ou=people
#define LDAP_DEPRECATED 1  // ldap_search_s

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;

// Closes the connection and frees the handle. A result is parsed through its handle, so the tests
// declare the Handle before the Message; destruction in reverse order then frees the messages
// first.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind_ext(ld, nullptr, nullptr); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;
// ldap_msgfree frees the whole chain that starts at its argument, so a Message must own the head
// of a chain. Pointers from ldap_first_entry or ldap_next_message are borrowed from it and need no
// freeing.
struct MsgFree {
    void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

// The URL ends at the port, without a slash: ldap_initialize takes it as it is, and callers that
// name an entry add "/" and the DN themselves.
std::string url_of(const SlapdServer &s) { return "ldap://127.0.0.1:" + std::to_string(s.port()); }

// Sets referral chasing explicitly in both directions, so the handle does not depend on the
// process default that one test changes. ldap_initialize does not connect yet; the first operation
// does.
Handle open_handle(const SlapdServer &s, bool chase) {
    LDAP *raw = nullptr;
    EXPECT_EQ(ldap_initialize(&raw, url_of(s).c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(ldap_set_option(raw, LDAP_OPT_REFERRALS, chase ? LDAP_OPT_ON : LDAP_OPT_OFF), LDAP_SUCCESS);
    // A CA of the test PKI that signed no server here, never the machine's
    // trust store: ldaps:// referrals fail unless a case trusts the test CA.
    if (test_pki().ready()) {
        EXPECT_EQ(ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, test_pki().file("other-ca.pem").c_str()),
                  LDAP_SUCCESS);
    }
    return Handle(raw);
}

// Returns the result code instead of asserting, because rebind_as_admin hands it on to the library
// as its own answer. The credential borrows the password's bytes, and its length leaves out the
// terminating null.
int bind_admin(LDAP *ld) {
    berval cred{std::strlen(SlapdServer::admin().password), const_cast<char *>(SlapdServer::admin().password)};
    return ldap_sasl_bind_s(ld, SlapdServer::admin().dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Adds an entry as the administrator, referral objects with ManageDsaIT.
using Attrs = std::vector<std::pair<const char *, std::vector<std::string>>>;
// Takes attrs by value because LDAPMod wants writable char pointers: they point straight into the
// strings of this copy, which lives until the add is done. A failed ASSERT here leaves this
// function only, not its caller, so SetUpTestSuite looks for recorded failures afterwards.
void add_entry(const SlapdServer &s, const std::string &dn, Attrs attrs) {
    Handle ld = open_handle(s, false);
    ASSERT_EQ(bind_admin(ld.get()), LDAP_SUCCESS);
    // Sized once and never grown, since list keeps the addresses of its elements; a reallocation
    // would leave them dangling.
    std::vector<LDAPMod> mods(attrs.size());
    std::vector<std::vector<char *>> values(attrs.size());
    std::vector<LDAPMod *> list;
    for (size_t i = 0; i < attrs.size(); i++) {
        for (std::string &v : attrs[i].second) values[i].push_back(v.data());
        // The null ends the value list as the C interface expects. It has to be pushed before
        // values[i].data() is stored below, as a push may move the buffer.
        values[i].push_back(nullptr);
        mods[i].mod_op = LDAP_MOD_ADD;
        mods[i].mod_type = const_cast<char *>(attrs[i].first);
        mods[i].mod_values = values[i].data();
        list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    // Not critical and without a value. It goes with every add, also that of a plain entry, and
    // makes the server treat a referral object as an ordinary entry instead of acting on it.
    LDAPControl manage{const_cast<char *>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 0};
    LDAPControl *controls[] = {&manage, nullptr};
    ASSERT_EQ(ldap_add_ext_s(ld.get(), dn.c_str(), list.data(), controls, nullptr), LDAP_SUCCESS) << dn;
}

// The referral class has no ou attribute of its own; extensibleObject allows the one that names
// the entry. The target is stored as given and need not exist yet, so two servers can be made to
// point at each other.
void add_referral(const SlapdServer &s, const char *ou, const std::string &to) {
    add_entry(s, std::string("ou=") + ou + ",dc=example,dc=com",
              {{"objectClass", {"referral", "extensibleObject"}}, {"ou", {ou}}, {"ref", {to}}});
}

void add_ou(const SlapdServer &s, const char *ou) {
    add_entry(s, std::string("ou=") + ou + ",dc=example,dc=com", {{"objectClass", {"organizationalUnit"}}, {"ou", {ou}}});
}

// The DNs of the entries and the URLs of the references of a search chain.
struct Chain {
    std::vector<std::string> entries;
    std::vector<std::string> references;
};

// Keeps the order of the chain and skips the final result message. A reference with several URLs
// adds one element for each, so references counts URLs, not messages. A null res yields an empty
// Chain.
Chain chain_of(LDAP *ld, LDAPMessage *res) {
    Chain c;
    for (LDAPMessage *m = ldap_first_message(ld, res); m != nullptr; m = ldap_next_message(ld, m)) {
        if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) {
            char *dn = ldap_get_dn(ld, m);
            c.entries.emplace_back(dn != nullptr ? dn : "");
            ldap_memfree(dn);
        } else if (ldap_msgtype(m) == LDAP_RES_SEARCH_REFERENCE) {
            char **urls = nullptr;
            // The last argument, 0, leaves the message unfreed: it is still part of the chain that
            // the caller's Message owns, and the loop steps on from it.
            EXPECT_EQ(ldap_parse_reference(ld, m, &urls, nullptr, 0), LDAP_SUCCESS);
            for (char **u = urls; u != nullptr && *u != nullptr; u++) c.references.emplace_back(*u);
            ldap_memvfree(reinterpret_cast<void **>(urls));
        }
    }
    return c;
}

// Expects the code inside the message to be LDAP_REFERRAL, which can differ from what the call
// returned: after a loop or an exceeded hop limit the call reports that error, while the message
// handed out is still a server's referral.
std::vector<std::string> referrals_of(LDAP *ld, LDAPMessage *res) {
    char **urls = nullptr;
    int code = 0;
    std::vector<std::string> out;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, &urls, nullptr, 0), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    for (char **u = urls; u != nullptr && *u != nullptr; u++) out.emplace_back(*u);
    ldap_memvfree(reinterpret_cast<void **>(urls));
    return out;
}

// The option hands out an allocated copy, freed here after it is copied into the string; no text
// at all becomes an empty string.
std::string diagnostic(LDAP *ld) {
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    std::string s = text != nullptr ? text : "";
    ldap_memfree(text);
    return s;
}

// Only B holds this entry. On A the name lies below the referral object ou=remote, so A answers a
// request for it with a referral.
constexpr char kThing[] = "cn=thing,ou=remote,dc=example,dc=com";

// The three servers are started once and shared by the tests, so changes to the data last. The
// update test replaces the description "on B" of cn=thing, which an earlier test reads: that one
// has to run first.
class ReferralTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        a_ = new SlapdServer();
        b_ = new SlapdServer();
        SlapdOptions tls;
        tls.tls = true;
        c_ = new SlapdServer(tls);
        // Leaves ready_ false without reporting anything; SetUp then fails each test with the
        // error text of the server that did not start.
        if (!a_->running() || !b_->running() || !c_->running()) return;
        std::string to_a = url_of(*a_) + "/", to_b = url_of(*b_) + "/";
        add_referral(*a_, "remote", to_b + "ou=remote,dc=example,dc=com");
        // Must come before cn=thing, as slapd refuses an entry whose parent is missing.
        add_ou(*b_, "remote");
        add_entry(*b_, kThing, {{"objectClass", {"organizationalRole"}}, {"cn", {"thing"}}, {"description", {"on B"}}});
        add_referral(*a_, "loop", to_b + "ou=loop,dc=example,dc=com");
        add_referral(*b_, "loop", to_a + "ou=loop,dc=example,dc=com");
        add_referral(*a_, "h1", to_b + "ou=h1,dc=example,dc=com");
        // The name changes on this hop: a request for ou=h1 goes on as one for ou=h2 on A, which
        // sends it back to B.
        add_referral(*b_, "h1", to_a + "ou=h2,dc=example,dc=com");
        add_referral(*a_, "h2", to_b + "ou=h2,dc=example,dc=com");
        add_ou(*b_, "h2");
        add_referral(*a_, "secure",
                     "ldaps://127.0.0.1:" + std::to_string(c_->tls_port()) + "/ou=people,dc=example,dc=com");
        // Catches a failure of any add above, since those helpers return nothing.
        ready_ = !::testing::Test::HasFailure();
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
        delete c_;
    }
    // A fatal failure here keeps the test body from running, so the bodies use the servers without
    // checking them again.
    void SetUp() override {
        ASSERT_TRUE(a_->running()) << a_->error();
        ASSERT_TRUE(b_->running()) << b_->error();
        ASSERT_TRUE(c_->running()) << c_->error();
        ASSERT_TRUE(ready_) << "the referral objects could not be added";
    }

    static SlapdServer *a_;
    static SlapdServer *b_;
    static SlapdServer *c_;
    static bool ready_;
};

SlapdServer *ReferralTest::a_ = nullptr;
SlapdServer *ReferralTest::b_ = nullptr;
SlapdServer *ReferralTest::c_ = nullptr;
bool ReferralTest::ready_ = false;

TEST_F(ReferralTest, OffByDefaultAndTheReferralComesBackAsBefore) {
    LDAP *raw = nullptr;
    // Does not use open_handle, which sets the option and would hide the default under test.
    ASSERT_EQ(ldap_initialize(&raw, url_of(*a_).c_str()), LDAP_SUCCESS);
    Handle ld(raw);
    int on = -1;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &on), LDAP_SUCCESS);
    EXPECT_EQ(on, 0);
    LDAPMessage *raw_res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kThing, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                0, &raw_res),
              LDAP_REFERRAL);
    Message res(raw_res);
    ASSERT_NE(res, nullptr);
    // A builds this URL from the ref value: the object's DN in it is extended by the part of the
    // requested name below the object, here cn=thing, and the scope of the search follows. The
    // attribute field between the two question marks is empty.
    EXPECT_EQ(referrals_of(ld.get(), res.get()),
              std::vector<std::string>{url_of(*b_) + "/cn=thing,ou=remote,dc=example,dc=com??base"});
    // A subtree search keeps its continuation references.
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(cn=thing)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &raw_res),
              LDAP_SUCCESS);
    // Frees the first result; raw_res already holds the second one.
    res.reset(raw_res);
    Chain c = chain_of(ld.get(), res.get());
    EXPECT_TRUE(c.entries.empty());
    // One for each referral object on A: remote, loop, h1, h2 and secure. The filter does not hold
    // references back, so they come although none of these objects is a cn=thing.
    EXPECT_EQ(c.references.size(), 5u);
}

TEST_F(ReferralTest, SearchUnderAReferralObjectIsAnsweredByTheOtherServer) {
    Handle ld = open_handle(*a_, true);
    int on = -1;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &on), LDAP_SUCCESS);
    EXPECT_EQ(on, 1);
    const char *attrs[] = {"description", nullptr};
    LDAPMessage *raw_res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld.get(), kThing, LDAP_SCOPE_BASE, nullptr, const_cast<char **>(attrs), 0, nullptr,
                                nullptr, nullptr, 0, &raw_res),
              LDAP_SUCCESS);
    Message res(raw_res);
    EXPECT_EQ(chain_of(ld.get(), res.get()).entries, std::vector<std::string>{kThing});
    LDAPMessage *entry = ldap_first_entry(ld.get(), res.get());
    ASSERT_NE(entry, nullptr);
    berval **values = ldap_get_values_len(ld.get(), entry, "description");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), "on B");
    ldap_value_free_len(values);
    // The classic call goes the same way.
    ASSERT_EQ(ldap_search_s(ld.get(), kThing, LDAP_SCOPE_BASE, nullptr, nullptr, 0, &raw_res), LDAP_SUCCESS);
    res.reset(raw_res);
    EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 1);
}

TEST_F(ReferralTest, ContinuationReferencesOfASubtreeSearchAreFollowed) {
    Handle ld = open_handle(*a_, true);
    LDAPMessage *raw_res = nullptr;
    // The filter goes along to the referred servers, so it has to match what is found at the end
    // of each path: cn=thing behind ou=remote, and ou=h2 behind both ou=h1 and ou=h2. The same
    // entry reached by two paths is kept twice.
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(|(cn=thing)(ou=h2))", nullptr,
                                0, nullptr, nullptr, nullptr, 0, &raw_res),
              LDAP_SUCCESS);
    Message res(raw_res);
    Chain c = chain_of(ld.get(), res.get());
    // ou=remote leads to cn=thing, ou=h1 (three hops) and ou=h2 to B's ou=h2;
    // the loop's reference leads nowhere and stays.
    std::vector<std::string> want = {kThing, "ou=h2,dc=example,dc=com", "ou=h2,dc=example,dc=com"};
    // ou=secure's server is not trusted without the test CA: its reference
    // stays too.
    std::sort(c.entries.begin(), c.entries.end());
    // Both sides are sorted, so the order in which references are followed is not part of the
    // check.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(c.entries, want);
    std::vector<std::string> left = {url_of(*b_) + "/ou=loop,dc=example,dc=com??sub",
                                     "ldaps://127.0.0.1:" + std::to_string(c_->tls_port()) +
                                         "/ou=people,dc=example,dc=com??sub"};
    std::sort(c.references.begin(), c.references.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(c.references, left);
    // The merged entries look as if the first server had sent them.
    int msgid = ldap_msgid(res.get());
    for (LDAPMessage *m = res.get(); m != nullptr; m = ldap_next_message(ld.get(), m))
        EXPECT_EQ(ldap_msgid(m), msgid);
}

// A sends the search to B, and B sends it back to the same name on A, a target already visited.
// What the caller gets is A's own first referral, the one that points at B.
TEST_F(ReferralTest, ALoopStopsWithLoopDetect) {
    Handle ld = open_handle(*a_, true);
    LDAPMessage *raw_res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "ou=loop,dc=example,dc=com", LDAP_SCOPE_BASE, nullptr, nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &raw_res),
              LDAP_LOOP_DETECT);
    Message res(raw_res);
    ASSERT_NE(res, nullptr);
    EXPECT_NE(diagnostic(ld.get()).find("loop"), std::string::npos) << diagnostic(ld.get());
    EXPECT_EQ(referrals_of(ld.get(), res.get()),
              std::vector<std::string>{url_of(*b_) + "/ou=loop,dc=example,dc=com??base"});
    // A compare ends the same way.
    berval value{4, const_cast<char *>("loop")};
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), "ou=loop,dc=example,dc=com", "ou", &value, nullptr, nullptr),
              LDAP_LOOP_DETECT);
}

// ou=h1 needs three hops: to B's ou=h1, to A's ou=h2, to B's ou=h2. A limit of 3 just suffices, 2
// stops before the last hop and 1 before the second. Each case has a new handle, so no limit or
// diagnostic text carries over.
TEST_F(ReferralTest, HopLimit) {
    struct Case {
        int limit;
        int rc;
    } cases[] = {{3, LDAP_SUCCESS}, {2, LDAP_REFERRAL_LIMIT_EXCEEDED}, {1, LDAP_REFERRAL_LIMIT_EXCEEDED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        Handle ld = open_handle(*a_, true);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFHOPLIMIT, &c.limit), LDAP_SUCCESS);
        LDAPMessage *raw_res = nullptr;
        EXPECT_EQ(ldap_search_ext_s(ld.get(), "ou=h1,dc=example,dc=com", LDAP_SCOPE_BASE, nullptr, nullptr, 0,
                                    nullptr, nullptr, nullptr, 0, &raw_res),
                  c.rc);
        Message res(raw_res);
        if (c.rc == LDAP_SUCCESS) {
            EXPECT_EQ(chain_of(ld.get(), res.get()).entries, std::vector<std::string>{"ou=h2,dc=example,dc=com"});
        } else {
            EXPECT_NE(diagnostic(ld.get()).find("hop limit"), std::string::npos) << diagnostic(ld.get());
            EXPECT_EQ(referrals_of(ld.get(), res.get()).size(), 1u);
        }
    }
}

// Handed to the library by pointer, so it must live as long as operations on the handle may call
// the procedure. Changing answer takes effect at the next call, without setting the procedure
// again.
struct RebindLog {
    std::vector<std::string> urls;
    std::vector<ber_tag_t> requests;
    int answer = LDAP_SUCCESS;
};

// The handle passed in is the one for the referred server, not the caller's, so the bind is made
// there. The call is logged before answer is looked at, which lets a refused call be seen in the
// log too.
int rebind_as_admin(LDAP *ld, const char *url, ber_tag_t request, ber_int_t, void *params) {
    auto *log = static_cast<RebindLog *>(params);
    log->urls.emplace_back(url);
    log->requests.push_back(request);
    if (log->answer != LDAP_SUCCESS) return log->answer;
    return bind_admin(ld);
}

TEST_F(ReferralTest, UpdatesAreFollowedAndBoundThroughTheRebindProcedure) {
    // Bound on A (which refuses anonymous updates) as its administrator,
    // whom it refers to B as anyone else.
    Handle ld = open_handle(*a_, true);
    ASSERT_EQ(bind_admin(ld.get()), LDAP_SUCCESS);
    // Without a rebind procedure the referred server sees an anonymous
    // client, and its refusal is the result.
    char description[] = "description";
    // Writable arrays, not literals, because LDAPMod holds plain char pointers.
    char changed[] = "changed on B";
    char *vals[] = {changed, nullptr};
    LDAPMod mod{LDAP_MOD_REPLACE, description, {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    EXPECT_EQ(ldap_modify_ext_s(ld.get(), kThing, mods, nullptr, nullptr), LDAP_STRONG_AUTH_REQUIRED);

    RebindLog log;
    ASSERT_EQ(ldap_set_rebind_proc(ld.get(), rebind_as_admin, &log), LDAP_SUCCESS);
    const std::string b_thing = url_of(*b_) + "/" + kThing;
    const char *added = "cn=added,ou=remote,dc=example,dc=com";
    char oc[] = "objectClass", role[] = "organizationalRole", cn[] = "cn", name[] = "added";
    char *oc_vals[] = {role, nullptr}, *cn_vals[] = {name, nullptr};
    LDAPMod add_oc{LDAP_MOD_ADD, oc, {oc_vals}}, add_cn{LDAP_MOD_ADD, cn, {cn_vals}};
    LDAPMod *add_mods[] = {&add_oc, &add_cn, nullptr};
    berval thing_value{5, const_cast<char *>("thing")};

    // The order matters from here on: the rename needs the added entry, and the delete names it by
    // its new RDN. At the end only the changed description of cn=thing is left on B.
    EXPECT_EQ(ldap_modify_ext_s(ld.get(), kThing, mods, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), kThing, "cn", &thing_value, nullptr, nullptr), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ldap_add_ext_s(ld.get(), added, add_mods, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_rename_s(ld.get(), added, "cn=renamed", nullptr, 1, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), "cn=renamed,ou=remote,dc=example,dc=com", nullptr, nullptr),
              LDAP_SUCCESS);
    // Exactly one call per operation, in the order above, each with the tag of the operation being
    // referred. The earlier modify is not in the list, as the procedure was not set then.
    std::vector<ber_tag_t> want_requests = {LDAP_REQ_MODIFY, LDAP_REQ_COMPARE, LDAP_REQ_ADD, LDAP_REQ_MODDN,
                                            LDAP_REQ_DELETE};
    EXPECT_EQ(log.requests, want_requests);
    // Fatal, since the elements are indexed below. These URLs end at the DN: unlike a search, an
    // update has no scope to append.
    ASSERT_EQ(log.urls.size(), 5u);
    EXPECT_EQ(log.urls[0], b_thing);
    EXPECT_EQ(log.urls[2], url_of(*b_) + "/" + added);

    // What B holds now, read there directly.
    Handle on_b = open_handle(*b_, false);
    LDAPMessage *raw_res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(on_b.get(), "ou=remote,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(description=changed on B)",
                                nullptr, 0, nullptr, nullptr, nullptr, 0, &raw_res),
              LDAP_SUCCESS);
    Message res(raw_res);
    EXPECT_EQ(chain_of(on_b.get(), res.get()).entries, std::vector<std::string>{kThing});
    ASSERT_EQ(ldap_search_ext_s(on_b.get(), "ou=remote,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(cn=renamed)",
                                nullptr, 0, nullptr, nullptr, nullptr, 0, &raw_res),
              LDAP_SUCCESS);
    res.reset(raw_res);
    EXPECT_TRUE(chain_of(on_b.get(), res.get()).entries.empty());

    // A rebind procedure that fails leaves the referral to the caller.
    log.answer = LDAP_INVALID_CREDENTIALS;
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), kThing, "cn", &thing_value, nullptr, nullptr), LDAP_REFERRAL);
    // Shows that the procedure was called and its error turned into the referral, rather than the
    // referral never being tried.
    EXPECT_EQ(log.urls.back(), b_thing);
}

// The handle made for an ldaps:// URL has the TLS settings of the caller's:
// with the test CA the referred server is trusted, with another CA it is not
// and the referral comes back.
TEST_F(ReferralTest, AnLdapsUrlIsFollowedWithTheHandlesTlsSettings) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    // C holds alice under ou=people. The ref of ou=secure names that container, so A's referral
    // turns this name into uid=alice,ou=people,dc=example,dc=com.
    const char *alice = "uid=alice,ou=secure,dc=example,dc=com";
    struct Case {
        const char *ca;
        int rc;
        size_t entries;
    } cases[] = {{"ca.pem", LDAP_SUCCESS, 1}, {"other-ca.pem", LDAP_REFERRAL, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ca);
        Handle ld = open_handle(*a_, true);
        // Replaces the CA file that open_handle set. The second case sets the same untrusted one
        // again, so both cases differ in nothing but the CA.
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, test_pki().file(c.ca).c_str()), LDAP_SUCCESS);
        int demand = LDAP_OPT_X_TLS_DEMAND;
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand), LDAP_SUCCESS);
        LDAPMessage *raw_res = nullptr;
        EXPECT_EQ(ldap_search_ext_s(ld.get(), alice, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr, 0, &raw_res),
                  c.rc);
        Message res(raw_res);
        EXPECT_EQ(chain_of(ld.get(), res.get()).entries.size(), c.entries);
    }
}

TEST_F(ReferralTest, ProcessDefaultTurnsChasingOnForNewHandles) {
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_REFERRALS, LDAP_OPT_ON), LDAP_SUCCESS);
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_initialize(&raw, url_of(*a_).c_str()), LDAP_SUCCESS);
    Handle ld(raw);
    // Turned off again before the handle is used: the compare below succeeds only if the handle
    // took the default over when it was made. It also keeps the setting from reaching handles made
    // later in the process.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
    berval value{5, const_cast<char *>("thing")};
    // A alone would answer with a referral; a true compare has to come from B, which allows it to
    // an anonymous client.
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), kThing, "cn", &value, nullptr, nullptr), LDAP_COMPARE_TRUE);
}

}  // namespace
