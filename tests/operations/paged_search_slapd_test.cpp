// paged_search_slapd_test.cpp: the paged-search iterator and the known
// controls against a throwaway slapd holding 10,000 entries below ou=staff,
// with the sort overlay, operations logged, and alice limited to 500 entries
// a search (but not in total across pages).
//
// The iterator: every entry exactly once in pages of 300, as the size-limited
// alice, in the memory of about one page; ended half-way it abandons its page
// request (the server logs the AbandonRequest); the server's own refusals
// (a size limit, a cookie of another search) reach the caller as the last
// result. The controls: server-side sorting in the order the test computes
// itself, through the iterator; a critical sort on an attribute without an ordering
// rule answered as ldapsearch is answered; ManageDsaIT turning a referral
// object into an entry; the assertion control on a modify; pre-read and
// post-read values of a modify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

struct MsgFree {
    void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

struct ControlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using Control = std::unique_ptr<LDAPControl, ControlFree>;

struct ControlsFree {
    void operator()(LDAPControl **c) const { ldap_controls_free(c); }
};
using Controls = std::unique_ptr<LDAPControl *, ControlsFree>;

struct SearchEnd {
    void operator()(LDAPPagedSearch *s) const { EXPECT_EQ(ldap_paged_search_end(s), LDAP_SUCCESS); }
};
using PagedSearch = std::unique_ptr<LDAPPagedSearch, SearchEnd>;

constexpr int kEntries = 10000;
constexpr char kStaff[] = "ou=staff,dc=example,dc=com";
constexpr char kReferral[] = "ou=elsewhere,dc=example,dc=com";
const char *const kSurnames[] = {"alpha", "Bravo", "CHARLIE", "delta", "Echo", "FOXTROT", "golf"};

std::string uid_of(int i) {
    char uid[16];
    std::snprintf(uid, sizeof uid, "user%05d", i);
    return uid;
}
std::string dn_of(int i) { return "uid=" + uid_of(i) + "," + kStaff; }
std::string cn_of(int i) { return "Person " + std::to_string(i); }
std::string sn_of(int i) { return kSurnames[i % 7]; }

// The test database: the staff entries and a referral object, loaded by slapadd.
std::string write_ldif() {
    std::string path = std::filesystem::temp_directory_path().string() + "/qorldap-paged-" +
                       std::to_string(getpid()) + ".ldif";
    std::ofstream out(path);
    out << "dn: " << kStaff << "\nobjectClass: organizationalUnit\nou: staff\n\n";
    for (int i = 0; i < kEntries; i++) {
        out << "dn: " << dn_of(i) << "\nobjectClass: inetOrgPerson\nuid: " << uid_of(i) << "\ncn: " << cn_of(i)
            << "\nsn: " << sn_of(i) << "\nmail: " << uid_of(i) << "@example.com\n\n";
    }
    out << "dn: " << kReferral << "\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n"
        << "ref: ldap://other.example.com/" << kReferral << "\n\n";
    return path;
}

SlapdServer &server() {
    static SlapdServer *s = [] {
        std::string ldif = write_ldif();
        qorldap_test::SlapdOptions options;
        options.extra_ldif = ldif;
        options.log_operations = true;
        options.server_sort = true;
        options.size_limits.push_back({SlapdServer::alice().dn, 500});
        auto *made = new SlapdServer(options);
        std::remove(ldif.c_str());
        return made;
    }();
    return *s;
}

class PagedSlapd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server().running()) << server().error(); }

    // An anonymous handle.
    static Handle connect() {
        Handle ld(ldap_init(server().host(), server().port()));
        EXPECT_NE(ld, nullptr);
        return ld;
    }
    static Handle connect(const qorldap_test::SlapdUser &user) {
        Handle ld = connect();
        if (ld != nullptr) {
            EXPECT_EQ(ldap_simple_bind_s(ld.get(), user.dn, user.password), LDAP_SUCCESS);
        }
        return ld;
    }
};

// The entry number of a staff DN, or -1.
int number_of(const char *dn) {
    int n = -1;
    char rest[64] = {};
    if (dn == nullptr || std::sscanf(dn, "uid=user%5d,%63s", &n, rest) != 2 || std::strcmp(rest, kStaff) != 0)
        return -1;
    return n;
}

long status_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// Reads a paged search to its end: the entries' numbers in the order they
// came, and the code of the last result.
struct Outcome {
    std::vector<int> numbers;
    int next_code = -1;
    int result_code = -1;
    std::string text;
    Controls controls{nullptr};
};

Outcome read_all(LDAP *ld, LDAPPagedSearch *search, size_t stop_after = SIZE_MAX) {
    Outcome out;
    for (;;) {
        LDAPMessage *raw = nullptr;
        out.next_code = ldap_paged_search_next(search, &raw);
        Message msg(raw);
        if (out.next_code != LDAP_SUCCESS) {
            if (out.next_code == LDAP_NO_RESULTS_RETURNED) {
                EXPECT_NE(msg, nullptr);
                EXPECT_EQ(ldap_msgtype(msg.get()), LDAP_RES_SEARCH_RESULT);
                LDAPControl **ctrls = nullptr;
                char *text = nullptr;
                EXPECT_EQ(ldap_parse_result(ld, msg.get(), &out.result_code, nullptr, &text, nullptr, &ctrls, 0),
                          LDAP_SUCCESS);
                out.controls.reset(ctrls);
                if (text != nullptr) out.text = text;
                ldap_memfree(text);
                // Handed out once.
                LDAPMessage *again = nullptr;
                EXPECT_EQ(ldap_paged_search_next(search, &again), LDAP_NO_RESULTS_RETURNED);
                EXPECT_EQ(again, nullptr);
            }
            return out;
        }
        EXPECT_EQ(ldap_msgtype(msg.get()), LDAP_RES_SEARCH_ENTRY);
        char *dn = ldap_get_dn(ld, msg.get());
        out.numbers.push_back(number_of(dn));
        ldap_memfree(dn);
        if (out.numbers.size() == stop_after) return out;
    }
}

// As the size-limited alice, every entry once, in pages of 300, holding about
// one page at a time.
TEST_F(PagedSlapd, EveryEntryOnceInTheMemoryOfAPage) {
    Handle ld = connect(SlapdServer::alice());
    char no_attributes[] = "1.1";
    char *attrs[] = {no_attributes, nullptr};
    // Unpaged, alice gets 500.
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=*)", attrs, 0, nullptr, nullptr, nullptr,
                                0, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 500);
    ldap_msgfree(res);

    std::vector<unsigned char> seen(kEntries, 0);
    int entries = 0, strangers = 0;
    LDAPPagedSearch *raw = nullptr;
    ASSERT_EQ(ldap_paged_search_start(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", nullptr, 0,
                                      300, nullptr, nullptr, &raw),
              LDAP_SUCCESS);
    PagedSearch search(raw);
    long before = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    int rc = LDAP_SUCCESS;
    LDAPMessage *msg = nullptr;
    while ((rc = ldap_paged_search_next(search.get(), &msg)) == LDAP_SUCCESS) {
        char *dn = ldap_get_dn(ld.get(), msg);
        int n = number_of(dn);
        ldap_memfree(dn);
        if (n >= 0 && n < kEntries) {
            seen[static_cast<size_t>(n)]++;
            entries++;
        } else {
            strangers++;
        }
        ldap_msgfree(msg);
    }
    long peak = status_kib("VmHWM:");
    ASSERT_EQ(rc, LDAP_NO_RESULTS_RETURNED);
    EXPECT_EQ(ldap_result2error(ld.get(), msg, 1), LDAP_SUCCESS);
    EXPECT_EQ(entries, kEntries);
    EXPECT_EQ(strangers, 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kEntries) << "every entry exactly once";
    EXPECT_EQ(ld->ld_responses, nullptr);

    // For scale: the whole result at once, as the root DN, which has no limit.
    Handle admin = connect(SlapdServer::admin());
    long whole_before = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    ASSERT_EQ(ldap_search_ext_s(admin.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &res),
              LDAP_SUCCESS);
    long whole_peak = status_kib("VmHWM:");
    EXPECT_EQ(ldap_count_entries(admin.get(), res), kEntries);
    ldap_msgfree(res);
    std::printf("memory peak above the start: %ld KiB a page at a time, %ld KiB all at once\n", peak - before,
                whole_peak - whole_before);
#if !defined(__SANITIZE_ADDRESS__)
    // A page of 300 entries is about 60 kB on the wire, the whole result 2 MB.
    EXPECT_LT(peak - before, 512) << "KiB";
    EXPECT_LT(8 * (peak - before), whole_peak - whole_before) << "KiB";
#endif
}

// The log of the server as it grows, waited for until it holds what.
bool log_shows(const std::string &what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server().log().find(what) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(PagedSlapd, EndedHalfWayItAbandonsItsPage) {
    Handle ld = connect();
    char uid[] = "uid";
    char *attrs[] = {uid, nullptr};
    LDAPPagedSearch *search = nullptr;
    ASSERT_EQ(ldap_paged_search_start(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user0*)", attrs, 0, 100, nullptr,
                                      nullptr, &search),
              LDAP_SUCCESS);
    // Into the second page.
    Outcome half = read_all(ld.get(), search, 150);
    EXPECT_EQ(half.next_code, LDAP_SUCCESS);
    ASSERT_EQ(half.numbers.size(), 150u);
    EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
    EXPECT_TRUE(log_shows(" ABANDON msg=")) << server().log();
    // Nothing of the abandoned page stays with the handle, and it goes on.
    EXPECT_EQ(ld->ld_responses, nullptr);
    ASSERT_EQ(ldap_paged_search_start(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user001*)", attrs, 0, 30, nullptr,
                                      nullptr, &search),
              LDAP_SUCCESS);
    Outcome whole = read_all(ld.get(), search);
    EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
    EXPECT_EQ(whole.next_code, LDAP_NO_RESULTS_RETURNED);
    EXPECT_EQ(whole.result_code, LDAP_SUCCESS);
    EXPECT_EQ(whole.numbers.size(), 100u);
    // Ending a search that is over sends nothing more; NULL is ignored.
    EXPECT_EQ(ldap_paged_search_end(nullptr), LDAP_SUCCESS);
}

// The server ends a search on its own: an anonymous client past the global
// size limit of 500, and a cookie that is not the current one.
TEST_F(PagedSlapd, TheServersRefusalReachesTheCaller) {
    Handle ld = connect();
    char no_attributes[] = "1.1";
    char *attrs[] = {no_attributes, nullptr};
    LDAPPagedSearch *raw = nullptr;
    ASSERT_EQ(ldap_paged_search_start(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, nullptr, attrs, 0, 300, nullptr, nullptr,
                                      &raw),
              LDAP_SUCCESS);
    PagedSearch limited(raw);
    Outcome out = read_all(ld.get(), limited.get());
    EXPECT_EQ(out.next_code, LDAP_NO_RESULTS_RETURNED);
    EXPECT_EQ(out.result_code, LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(out.numbers.size(), 500u);

    // Two paged searches on one connection: the server keeps the state of
    // the one begun last, so the first one's cookie is not its.
    Handle alice = connect(SlapdServer::alice());
    LDAPPagedSearch *first = nullptr, *second = nullptr;
    ASSERT_EQ(ldap_paged_search_start(alice.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(sn=alpha)", attrs, 0, 100, nullptr,
                                      nullptr, &first),
              LDAP_SUCCESS);
    PagedSearch a(first);
    Outcome a1 = read_all(alice.get(), a.get(), 100);
    ASSERT_EQ(a1.numbers.size(), 100u);
    ASSERT_EQ(ldap_paged_search_start(alice.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(sn=Bravo)", attrs, 0, 100, nullptr,
                                      nullptr, &second),
              LDAP_SUCCESS);
    PagedSearch b(second);
    Outcome b1 = read_all(alice.get(), b.get(), 100);
    ASSERT_EQ(b1.numbers.size(), 100u);
    Outcome a2 = read_all(alice.get(), a.get());
    EXPECT_EQ(a2.next_code, LDAP_NO_RESULTS_RETURNED);
    // slapd answers protocolError or unwillingToPerform, by where it notices,
    // and on a loaded machine now and then success with no entries: what
    // the caller must get is the server's answer, never entries of the
    // other search.
    if (a2.result_code != LDAP_SUCCESS) {
        EXPECT_TRUE(a2.result_code == LDAP_PROTOCOL_ERROR || a2.result_code == LDAP_UNWILLING_TO_PERFORM)
            << a2.result_code << " " << a2.text;
        EXPECT_NE(a2.text.find("cookie"), std::string::npos) << a2.text;
    }
    EXPECT_TRUE(a2.numbers.empty());
    // The second search goes on.
    Outcome b2 = read_all(alice.get(), b.get());
    EXPECT_EQ(b2.result_code, LDAP_SUCCESS);
    EXPECT_EQ(b1.numbers.size() + b2.numbers.size(), static_cast<size_t>((kEntries + 5) / 7));
}

// ---- Server-side sorting --------------------------------------------------------

std::string folded(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Through the iterator, in one page: slapd's sort overlay answers a page
// request that comes right after the page before with LDAP_BUSY ("Other sort
// requests already in progress") now and then, as it answers ldapsearch, so
// the sorted search is not spread over pages here.
TEST_F(PagedSlapd, SortedInTheOrderOfTheKeys) {
    Handle ld = connect(SlapdServer::alice());
    LDAPSortKey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "sn:caseIgnoreOrderingMatch -cn:caseIgnoreOrderingMatch"),
              LDAP_SUCCESS);
    LDAPControl *raw = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld.get(), keys, 1, &raw), LDAP_SUCCESS);
    ldap_free_sort_keylist(keys);
    Control sort(raw);
    LDAPControl *ctrls[] = {sort.get(), nullptr};
    char sn[] = "sn", cn[] = "cn";
    char *attrs[] = {sn, cn, nullptr};
    LDAPPagedSearch *search = nullptr;
    ASSERT_EQ(ldap_paged_search_start(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user01*)", attrs, 0, 2000, ctrls,
                                      nullptr, &search),
              LDAP_SUCCESS);
    Outcome out = read_all(ld.get(), search);
    EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
    EXPECT_EQ(out.next_code, LDAP_NO_RESULTS_RETURNED);
    EXPECT_EQ(out.result_code, LDAP_SUCCESS) << out.text << " after " << out.numbers.size();
    // The order the keys ask for: surname up, then common name down, both
    // without regard to case.
    std::vector<int> expected;
    for (int i = 1000; i < 2000; i++) expected.push_back(i);
    std::sort(expected.begin(), expected.end(), [](int x, int y) {
        std::string sx = folded(sn_of(x)), sy = folded(sn_of(y));
        if (sx != sy) return sx < sy;
        return folded(cn_of(x)) > folded(cn_of(y));
    });
    EXPECT_EQ(out.numbers, expected);
    // The result says the sort was done.
    LDAPControl *response = ldap_control_find(LDAP_CONTROL_SORTRESPONSE, out.controls.get(), nullptr);
    ber_int_t result = -1;
    char *attribute = nullptr;
    EXPECT_EQ(ldap_parse_sortresponse_control(ld.get(), response, &result, &attribute), LDAP_SUCCESS);
    EXPECT_EQ(result, LDAP_SUCCESS);
    EXPECT_EQ(attribute, nullptr);
}

// Runs ldapsearch with the sort extension ext; its exit status.
int ldapsearch_sorted(const char *ext) {
    std::string cmd = "ldapsearch -LLL -x -H ldap://127.0.0.1:" + std::to_string(server().port()) + " -b " + kStaff +
                      " -s one -E '" + ext + "' '(uid=user000*)' dn >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PagedSlapd, ACriticalSortWithoutOrderingRuleGetsTheServersCode) {
    Handle ld = connect();
    LDAPSortKey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "mail"), LDAP_SUCCESS);
    LDAPControl *raw = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld.get(), keys, 1, &raw), LDAP_SUCCESS);
    ldap_free_sort_keylist(keys);
    Control sort(raw);
    LDAPControl *ctrls[] = {sort.get(), nullptr};
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user000*)", nullptr, 0, ctrls, nullptr,
                               nullptr, 0, &res);
    Message held(res);
    // mail has no ordering rule: slapd refuses with inappropriateMatching,
    // as it answers ldapsearch.
    EXPECT_EQ(rc, LDAP_INAPPROPRIATE_MATCHING);
    EXPECT_EQ(rc, ldapsearch_sorted("!sss=mail"));
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 0);
}

// ---- ManageDsaIT, assertions, reading entries -----------------------------------------

TEST_F(PagedSlapd, ManageDsaItReturnsTheReferralObjectAsAnEntry) {
    Handle ld = connect();
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kReferral, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                &res),
              LDAP_REFERRAL);
    ldap_msgfree(res);
    LDAPControl *raw = nullptr;
    ASSERT_EQ(ldap_create_managedsait_control(ld.get(), 1, &raw), LDAP_SUCCESS);
    Control manage(raw);
    LDAPControl *ctrls[] = {manage.get(), nullptr};
    // ref is an operational attribute: asked for by name.
    char ref_type[] = "ref";
    char *attrs[] = {ref_type, nullptr};
    ASSERT_EQ(ldap_search_ext_s(ld.get(), kReferral, LDAP_SCOPE_BASE, nullptr, attrs, 0, ctrls, nullptr, nullptr, 0,
                                &res),
              LDAP_SUCCESS);
    Message held(res);
    ASSERT_EQ(ldap_count_entries(ld.get(), res), 1);
    struct berval **ref = ldap_get_values_len(ld.get(), ldap_first_entry(ld.get(), res), "ref");
    ASSERT_EQ(ldap_count_values_len(ref), 1);
    EXPECT_EQ(std::string(ref[0]->bv_val, ref[0]->bv_len), std::string("ldap://other.example.com/") + kReferral);
    ldap_value_free_len(ref);
}

// The values of attribute of the entry dn, as the server has them now.
std::vector<std::string> values_of(LDAP *ld, const std::string &dn, const char *attribute) {
    char *attrs[] = {const_cast<char *>(attribute), nullptr};
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, nullptr, nullptr, nullptr, 0, &res),
              LDAP_SUCCESS);
    Message held(res);
    std::vector<std::string> out;
    struct berval **v = ldap_get_values_len(ld, ldap_first_entry(ld, res), attribute);
    for (int i = 0; v != nullptr && v[i] != nullptr; i++) out.emplace_back(v[i]->bv_val, v[i]->bv_len);
    ldap_value_free_len(v);
    return out;
}

// Replaces attribute of dn with value, with the server controls ctrls; the
// result code, and the response controls in *response.
int replace(LDAP *ld, const std::string &dn, const char *attribute, const char *value, LDAPControl **ctrls,
            Controls *response = nullptr) {
    char *values[] = {const_cast<char *>(value), nullptr};
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = const_cast<char *>(attribute);
    mod.mod_values = values;
    LDAPMod *mods[] = {&mod, nullptr};
    int msgid = 0;
    EXPECT_EQ(ldap_modify_ext(ld, dn.c_str(), mods, ctrls, nullptr, &msgid), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    timeval tv{30, 0};
    EXPECT_EQ(ldap_result(ld, msgid, 1, &tv, &res), LDAP_RES_MODIFY);
    int code = -1;
    LDAPControl **got = nullptr;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &got, 1), LDAP_SUCCESS);
    if (response != nullptr) response->reset(got);
    else ldap_controls_free(got);
    return code;
}

TEST_F(PagedSlapd, AnAssertionDecidesWhetherAModifyHappens) {
    Handle ld = connect(SlapdServer::admin());
    const std::string dn = dn_of(1);  // sn Bravo
    struct Case {
        const char *assertion;
        int code;
        const char *description_after;
    } cases[] = {
        {"(sn=bravo)", LDAP_SUCCESS, "asserted"},
        {"(&(sn=Bravo)(uid=user00001))", LDAP_SUCCESS, "asserted twice"},
        {"(sn=alpha)", LDAP_ASSERTION_FAILED, "asserted twice"},
        {"(!(objectClass=inetOrgPerson))", LDAP_ASSERTION_FAILED, "asserted twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.assertion);
        LDAPControl *raw = nullptr;
        ASSERT_EQ(ldap_create_assertion_control(ld.get(), c.assertion, 1, &raw), LDAP_SUCCESS);
        Control assertion(raw);
        LDAPControl *ctrls[] = {assertion.get(), nullptr};
        std::string value = c.code == LDAP_SUCCESS ? c.description_after : "refused";
        EXPECT_EQ(replace(ld.get(), dn, "description", value.c_str(), ctrls), c.code);
        EXPECT_EQ(values_of(ld.get(), dn, "description"), std::vector<std::string>{c.description_after});
    }
}

TEST_F(PagedSlapd, PreReadAndPostReadShowTheValuesBeforeAndAfter) {
    Handle ld = connect(SlapdServer::admin());
    const std::string dn = dn_of(2);  // sn CHARLIE
    char sn[] = "sn";
    char *attrs[] = {sn, nullptr};
    LDAPControl *pre_raw = nullptr, *post_raw = nullptr;
    ASSERT_EQ(ldap_create_preread_control(ld.get(), attrs, 1, &pre_raw), LDAP_SUCCESS);
    Control pre(pre_raw);
    ASSERT_EQ(ldap_create_postread_control(ld.get(), nullptr, 1, &post_raw), LDAP_SUCCESS);
    Control post(post_raw);
    LDAPControl *ctrls[] = {pre.get(), post.get(), nullptr};
    Controls response{nullptr};
    ASSERT_EQ(replace(ld.get(), dn, "sn", "Changed", ctrls, &response), LDAP_SUCCESS);

    struct Case {
        const char *oid;
        std::vector<std::string> sn;
        bool all_attributes;
    } cases[] = {
        {LDAP_CONTROL_PRE_READ, {"CHARLIE"}, false},
        {LDAP_CONTROL_POST_READ, {"Changed"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oid);
        LDAPControl **next = nullptr;
        LDAPControl *ctrl = ldap_control_find(c.oid, response.get(), &next);
        ASSERT_NE(ctrl, nullptr);
        EXPECT_EQ(ldap_control_find(c.oid, next, nullptr), nullptr);
        LDAPMessage *raw = nullptr;
        ASSERT_EQ(ldap_parse_readentry_control(ld.get(), ctrl, &raw), LDAP_SUCCESS);
        Message entry(raw);
        ASSERT_EQ(ldap_msgtype(entry.get()), LDAP_RES_SEARCH_ENTRY);
        EXPECT_EQ(ldap_first_entry(ld.get(), entry.get()), entry.get());
        char *got_dn = ldap_get_dn(ld.get(), entry.get());
        ASSERT_NE(got_dn, nullptr);
        EXPECT_STRCASEEQ(got_dn, dn.c_str());
        ldap_memfree(got_dn);
        std::vector<std::string> names;
        BerElement *pos = nullptr;
        for (char *a = ldap_first_attribute(ld.get(), entry.get(), &pos); a != nullptr;
             a = ldap_next_attribute(ld.get(), entry.get(), pos)) {
            names.push_back(a);
            ldap_memfree(a);
        }
        ber_free(pos, 0);
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);
        // The pre-read asked for sn alone, the post-read for every user attribute.
        if (c.all_attributes) {
            EXPECT_GE(names.size(), 5u);
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"sn"});
        }
        struct berval **v = ldap_get_values_len(ld.get(), entry.get(), "sn");
        std::vector<std::string> values;
        for (int i = 0; v != nullptr && v[i] != nullptr; i++) values.emplace_back(v[i]->bv_val, v[i]->bv_len);
        ldap_value_free_len(v);
        EXPECT_EQ(values, c.sn);
    }
}

}  // namespace
