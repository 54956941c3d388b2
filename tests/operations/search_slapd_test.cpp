// search_slapd_test.cpp: searches against a throwaway slapd, side by side
// with Debian's ldapsearch on the same data: for a table of searches the
// entries and values the library finds are those `ldapsearch -LLL` prints.
// Also size limits, a search of 10,000 entries read one entry at a time in
// bounded memory, abandoning a running search, and referrals handed back
// unchased, and the matched values control with ldap_put_vrFilter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;

// unique_ptr runs its deleter only on a pointer that isn't null, so a failed ldap_init leaves
// nothing to unbind. A test that stops at a failed ASSERT still closes its connection.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

constexpr char kBase[] = "dc=example,dc=com";
constexpr char kStaff[] = "ou=staff,dc=example,dc=com";

// dn -> attribute description -> values (in the order received).
using Entries = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Returns the handle even when a check fails: null if ldap_init failed, unbound if only the bind
// did. The checks are EXPECT because the ASSERT macros return without a value, which a function
// with a result can't do.
Handle admin_handle(const SlapdServer &s) {
    Handle ld(ldap_init(s.host(), s.port()));
    EXPECT_NE(ld, nullptr);
    if (ld != nullptr) {
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::admin().dn, SlapdServer::admin().password),
                  LDAP_SUCCESS);
    }
    return ld;
}

// Adds the entries of the given (dn, attributes) list, pipelined.
void add_all(LDAP *ld, const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> &entries) {
    // The message ids of adds that were sent and whose answers have not been read yet.
    std::vector<int> ids;
    for (const auto &[dn, attrs] : entries) {
        // One LDAPMod carries all values of its type, but the list may name a type twice, as
        // staff() does with cn. Grouping merges those, keeping the values in list order; the types
        // themselves come out sorted.
        std::map<std::string, std::vector<std::string>> grouped;
        for (const auto &[type, value] : attrs) grouped[type].push_back(value);
        // The request is built from pointers, not copies: each LDAPMod points at an array in
        // pointers, that array at the bervals in values, and those at the strings in grouped. All
        // of them must stay unchanged until ldap_add_ext has returned.
        std::vector<LDAPMod> mods;
        std::vector<std::vector<berval>> values;
        std::vector<std::vector<berval *>> pointers;
        mods.reserve(grouped.size());
        values.reserve(grouped.size());
        pointers.reserve(grouped.size());
        for (auto &[type, vals] : grouped) {
            values.emplace_back();
            for (const std::string &v : vals)
                values.back().push_back({static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())});
            pointers.emplace_back();
            // Addresses are taken only once the inner vector is complete, since a later push_back
            // could move the bervals and leave the pointers dangling.
            for (berval &bv : values.back()) pointers.back().push_back(&bv);
            // The array carries no count; the null pointer marks its end.
            pointers.back().push_back(nullptr);
            LDAPMod mod{};
            // LDAP_MOD_BVALUES says that the values are bervals with a length rather than C
            // strings, which is what mod_bvalues below holds.
            mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
            mod.mod_type = const_cast<char *>(type.c_str());
            mod.mod_bvalues = pointers.back().data();
            mods.push_back(mod);
        }
        std::vector<LDAPMod *> list;
        // As with the bervals, mods must have its final size before pointers into it are
        // collected.
        for (LDAPMod &m : mods) list.push_back(&m);
        list.push_back(nullptr);
        int id = 0;
        // A failed ASSERT returns from add_all only; the caller goes on and must notice the
        // missing entries itself.
        ASSERT_EQ(ldap_add_ext(ld, dn.c_str(), list.data(), nullptr, nullptr, &id), LDAP_SUCCESS);
        ids.push_back(id);
        // The first entry is the others' parent: it must be there first.
        // After it, a bounded number in flight.
        if (ids.size() >= 200 || &dn == &entries.front().first) {
            // dn is a reference into the list, so comparing addresses picks out the first element
            // without comparing names. For the 301 entries of staff(300) the first is waited for
            // alone, the next 200 are collected together, and the last 100 are left to the loop at
            // the end.
            for (int i : ids) {
                LDAPMessage *res = nullptr;
                timeval tv{30, 0};
                // Zero means that the 30 seconds ran out and -1 an error, so both fail here. The 1
                // passed to ldap_result2error below frees the message.
                ASSERT_GT(ldap_result(ld, i, 1, &tv, &res), 0);
                ASSERT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS) << dn;
            }
            ids.clear();
        }
    }
    // Collects what the last incomplete batch left; there is nothing to do if the batch was
    // emptied on the final entry.
    for (int i : ids) {
        LDAPMessage *res = nullptr;
        timeval tv{30, 0};
        ASSERT_GT(ldap_result(ld, i, 1, &tv, &res), 0);
        ASSERT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    }
}

// Returns count + 1 entries, the parent first because its children can't be added before it.
// Everything in an entry follows from its number, and the tests' expectations are computed from
// the same rules. Number 55 gives uid user055, cn "User 55" and "Zo\xc3\xab 55" (a multiple of 5),
// sn Surname6 (55 % 7) and the starred description (a multiple of 11). Changing a rule here means
// changing those expectations.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> staff(int count) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
    out.push_back({kStaff, {{"objectClass", "organizationalUnit"}, {"ou", "staff"}}});
    for (int i = 0; i < count; i++) {
        char uid[32];
        // Three digits are a minimum: 7 becomes user007, while 1000 in the larger data set becomes
        // user1000.
        std::snprintf(uid, sizeof uid, "user%03d", i);
        std::vector<std::pair<std::string, std::string>> attrs = {
            {"objectClass", "inetOrgPerson"},
            {"uid", uid},
            {"cn", "User " + std::to_string(i)},
            {"sn", "Surname" + std::to_string(i % 7)},
            {"mail", std::string(uid) + "@example.com"},
            {"employeeNumber", std::to_string(i)},
        };
        // A second cn value with a character outside ASCII, in UTF-8. The space also ends the hex
        // escape, which would otherwise take in a hex digit that followed it.
        if (i % 5 == 0) attrs.push_back({"cn", "Zo\xc3\xab " + std::to_string(i)});
        // Multiples of both 11 and 13, such as 0, 143 and 286, get two description values, this
        // one first.
        if (i % 11 == 0) attrs.push_back({"description", "*star and (parens) \\ backslash"});
        // Not a safe LDIF string: ldapsearch prints it in base64.
        if (i % 13 == 0) attrs.push_back({"description", "binary\x01\x02\x7f end"});
        out.push_back({std::string("uid=") + uid + "," + kStaff, attrs});
    }
    return out;
}

// The server of the comparisons, with 300 more entries, made once.
SlapdServer &populated() {
    // The static is set by the first call and shared by the tests that follow, so they must only
    // read from this server. The object is never deleted, which keeps it usable whatever order the
    // tests run in.
    static SlapdServer *server = [] {
        auto *s = new SlapdServer();
        // A server that did not start is still returned, unfilled, so that each test can check
        // running() and print error().
        if (s->running()) {
            Handle ld = admin_handle(*s);
            add_all(ld.get(), staff(300));
            // A referral object (RFC 3296).
            add_all(ld.get(), {{"ou=elsewhere,dc=example,dc=com",
                                {{"objectClass", "referral"},
                                 {"objectClass", "extensibleObject"},
                                 {"ou", "elsewhere"},
                                 {"ref", "ldap://other.example.com/ou=elsewhere,dc=example,dc=com"}}}});
        }
        return s;
    }();
    return *server;
}

// Reads a search result chain into Entries; references are counted.
Entries read_entries(LDAP *ld, LDAPMessage *chain, int *references = nullptr) {
    // Only entries are copied out, keyed by DN, so the order in which they arrived is lost while
    // the order of values within an attribute is kept. The chain still belongs to the caller. A
    // chain with nothing but a final result gives an empty map.
    Entries out;
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        EXPECT_NE(dn, nullptr);
        // An entry without a readable DN is filed under "?" so that the comparison fails visibly
        // instead of crashing. The map has its own copy of the key, so dn can be freed at once.
        auto &attrs = out[dn != nullptr ? dn : "?"];
        ldap_memfree(dn);
        // The cursor of the attribute walk, allocated by ldap_first_attribute. It is released
        // after the loop with ber_free(pos, 0), where 0 leaves alone the buffer, which belongs to
        // the message.
        BerElement *pos = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &pos); a != nullptr; a = ldap_next_attribute(ld, e, pos)) {
            // Creates the key before any value is read, so a type that came without values, as in
            // a search for types only, still appears with an empty list.
            auto &vals = attrs[a];
            struct berval **v = ldap_get_values_len(ld, e, a);
            // The length is passed on, so values with zero or control bytes arrive whole.
            for (int i = 0; v != nullptr && v[i] != nullptr; i++) vals.emplace_back(v[i]->bv_val, v[i]->bv_len);
            ldap_value_free_len(v);
            ldap_memfree(a);
        }
        ber_free(pos, 0);
    }
    if (references != nullptr) *references = ldap_count_references(ld, chain);
    return out;
}

// Collects six bits per character and gives out a byte whenever eight are there. "Zm8=" gives the
// indexes 25, 38 and 60, that is 18 bits: the bytes "f" and "o", with two padding bits left over
// and dropped. Characters outside the alphabet are skipped, and "=" ends the input.
std::string base64_decode(const std::string &in) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        size_t d = kAlphabet.find(c);
        if (d == std::string::npos) continue;
        // Bits already given out are not cleared: they move up and fall off the top of the
        // unsigned value, and the mask below keeps them out of the next byte.
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// Turns each three bytes into four characters and pads what is left. "fo" has no full group; its
// 16 bits give the indexes 25, 38 and 60, then one "=", so "Zm8=". Empty input gives an empty
// string.
std::string base64_encode(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // char may be signed; without the casts a byte of 0x80 or more would be sign-extended and
        // overwrite the bits of its neighbours.
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
    }
    if (i < in.size()) {
        // One leftover byte gives two characters and "==", two give three characters and "=".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Runs ldapsearch -LLL and reads its LDIF; *code gets its exit status.
Entries ldapsearch(const SlapdServer &s, const char *base, const char *scope, const char *filter,
                   const std::vector<std::string> &attrs, bool attrsonly, int *code) {
    // The name is the same for each call on a server, and the shell truncates the file each time,
    // so two calls must not overlap.
    std::string out_file = s.directory() + "/ldapsearch.ldif";
    // Without line wrapping each value stays on one line, which the reader below depends on. The
    // single quotes keep the shell away from the parentheses, stars, bars and backslashes of a
    // filter; in turn, no argument may contain a single quote. No bind DN is given, so the tool
    // searches anonymously, like the handle it is compared with.
    std::string cmd = "ldapsearch -LLL -x -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(s.port()) +
                      " -b '" + base + "' -s " + scope + (attrsonly ? " -A" : "") + " '" + filter + "'";
    for (const std::string &a : attrs) cmd += " '" + a + "'";
    cmd += " > " + out_file + " 2>/dev/null";
    // The exit status is kept because the caller compares it with the library's result code. A
    // tool that did not exit normally gives -1.
    int status = std::system(cmd.c_str());
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Entries out;
    std::ifstream in(out_file);
    std::string line, dn;
    while (std::getline(in, line)) {
        // References are printed as comments ("# refldap://...").
        if (!line.empty() && line[0] == '#') continue;
        // A blank line ends a record.
        if (line.empty()) {
            dn.clear();
            continue;
        }
        // The first colon ends the type; later ones, as in a URL, belong to the value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string type = line.substr(0, colon);
        std::string value;
        if (line.compare(colon, 2, "::") == 0) {
            // The comparison adds 1 when a space follows the colons. In "cn:: Wm8=" the first
            // colon is at 2 and the space at 4, so the value is read from 5.
            value = base64_decode(line.substr(colon + 2 + (line.size() > colon + 2 && line[colon + 2] == ' ')));
        } else {
            // Only the one separating space is dropped. "ou: staff" is read from position 4; "cn:"
            // with nothing behind it is read from 3, the end of the line, which substr allows and
            // answers with an empty string.
            value = line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' '));
        }
        if (type == "dn") {
            dn = value;
            // Creates the entry even if no attribute line follows, as happens when "1.1" is asked
            // for, to agree with read_entries().
            out[dn];
        } else {
            out[dn][type].push_back(value);
        }
    }
    return out;
}

// Any word other than "base" and "one" means the subtree.
int scope_of(const char *scope) {
    if (std::strcmp(scope, "base") == 0) return LDAP_SCOPE_BASE;
    if (std::strcmp(scope, "one") == 0) return LDAP_SCOPE_ONELEVEL;
    return LDAP_SCOPE_SUBTREE;
}

// Both sides end up as Entries, so the order of entries and of attributes doesn't count, but the
// order of values does. Result codes are compared too, which lets the case with a missing base
// pass when both sides report the same error and find nothing.
TEST(SearchSlapd, FindsWhatLdapsearchFinds) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    struct Case {
        const char *base;
        const char *scope;
        const char *filter;
        std::vector<std::string> attrs;
        bool attrsonly;
    } cases[] = {
        {kBase, "base", "(objectClass=*)", {}, false},
        {kBase, "sub", "(objectClass=*)", {}, false},
        {"ou=people,dc=example,dc=com", "one", "(objectClass=*)", {}, false},
        {kBase, "sub", "(uid=alice)", {}, false},
        {kBase, "sub", "(&(objectClass=inetOrgPerson)(sn=Surname3))", {}, false},
        {kBase, "sub", "(|(uid=user001)(uid=user002)(uid=alice))", {"cn", "mail"}, false},
        {kBase, "sub", "(!(objectClass=inetOrgPerson))", {}, false},
        {kStaff, "one", "(cn=User 1*)", {"cn"}, false},
        {kStaff, "sub", "(cn=*ser 2*5)", {"cn"}, false},
        {kBase, "sub", "(mail=*@example.com)", {"mail"}, false},
        {kStaff, "sub", "(employeeNumber>=250)", {}, false},
        {kStaff, "sub", "(sn~=Surname1)", {"sn"}, false},
        {kStaff, "sub", "(cn:caseExactMatch:=User 5)", {"cn"}, false},
        {kBase, "sub", "(ou:dn:=people)", {"uid"}, false},
        {kStaff, "one", "(uid=user0*)", {"1.1"}, false},
        {kStaff, "one", "(uid=user01*)", {"*", "+"}, false},
        {kStaff, "one", "(uid=user02*)", {}, true},
        {kStaff, "sub", "(description=\\2astar*)", {"description"}, false},
        {kStaff, "sub", "(description=*\\28parens\\29*)", {"uid"}, false},
        {kStaff, "sub", "(cn=Zo\xc3\xab*)", {"cn"}, false},
        {kStaff, "sub", "(description=binary\\01\\02*)", {"description"}, false},
        {kStaff, "sub", "(&(uid=user1*)(!(sn=Surname1))(|(sn=Surname2)(sn=Surname4)))", {"uid", "sn"}, false},
        {"ou=nowhere,dc=example,dc=com", "sub", "(objectClass=*)", {}, false},
    };
    // One handle serves all cases, so a message left behind by one search could disturb the next.
    Handle ld(ldap_init(s.host(), s.port()));
    ASSERT_NE(ld, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.scope + " " + c.filter);
        int tool_code = -1;
        Entries expected = ldapsearch(s, c.base, c.scope, c.filter, c.attrs, c.attrsonly, &tool_code);
        // ldap_search_ext_s takes a null-terminated array of char pointers; these point into the
        // case's own strings. An empty list is passed as a null pointer, which asks for all user
        // attributes, as the tool does when none is named.
        std::vector<char *> attrs;
        for (const std::string &a : c.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld.get(), c.base, scope_of(c.scope), c.filter, c.attrs.empty() ? nullptr : attrs.data(),
                                   c.attrsonly, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
        EXPECT_EQ(rc, tool_code);
        Entries got = read_entries(ld.get(), res);
        ldap_msgfree(res);
        // ldapsearch -A prints every type with an empty value.
        if (c.attrsonly) {
            // Drops those empty strings but keeps the types, the shape read_entries() gives to
            // types without values.
            for (auto &entry : expected) {
                for (auto &attribute : entry.second) attribute.second.clear();
            }
        }
        EXPECT_EQ(got, expected);
        // The synchronous call must have taken all messages of its search; none may stay queued on
        // the handle.
        EXPECT_EQ(ld->ld_responses, nullptr);
    }
}

// Filters run against the staff entries, each with the entries it must find,
// said as a rule over the entries' numbers (see staff()).
TEST(SearchSlapd, FiltersFindTheEntriesTheyDescribe) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    // Holds for 1, 10 to 19 and 100 to 199, the numbers for which "User 1*" matches.
    auto starts_with_1 = [](int i) { return std::to_string(i)[0] == '1'; };
    struct Case {
        const char *filter;
        std::function<bool(int)> finds;
        bool finds_staff;  // the organizational unit itself
    } cases[] = {
        {"(uid=user042)", [](int i) { return i == 42; }, false},
        {"(UID=USER042)", [](int i) { return i == 42; }, false},
        {"(uid=user04*)", [](int i) { return i >= 40 && i <= 49; }, false},
        {"(uid=*9)", [](int i) { return i % 10 == 9; }, false},
        // "user" and three digits: a 2 before a final 7.
        {"(uid=u*r*2*7)", [](int i) { return i % 10 == 7 && (i / 100 == 2 || i / 10 % 10 == 2); }, false},
        {"(cn=*ser 1*)", starts_with_1, false},
        {"(mail=user29*@example.com)", [](int i) { return i >= 290; }, false},
        {"(|(sn=Surname0)(sn=Surname6))", [](int i) { return i % 7 == 0 || i % 7 == 6; }, false},
        {"(&(sn=Surname2)(!(uid=user1*)))", [](int i) { return i % 7 == 2 && !(i >= 100 && i <= 199); }, false},
        {"(description=*)", [](int i) { return i % 11 == 0 || i % 13 == 0; }, false},
        {"(description=\\2astar*)", [](int i) { return i % 11 == 0; }, false},
        {"(description=*\\28PARENS\\29*)", [](int i) { return i % 11 == 0; }, false},
        {"(cn=Zo\xc3\xab 1*)", [&](int i) { return i % 5 == 0 && starts_with_1(i); }, false},
        {"(cn=Zo\\c3\\ab 2*)", [](int i) { return i % 5 == 0 && std::to_string(i)[0] == '2'; }, false},
        {"(cn:caseExactMatch:=User 5)", [](int i) { return i == 5; }, false},
        {"(cn:caseExactMatch:=user 5)", [](int) { return false; }, false},
        {"(uid:dn:=user007)", [](int i) { return i == 7; }, false},
        {"(:dn:2.5.13.2:=staff)", [](int) { return true; }, true},
        {"(employeeNumber=12)", [](int i) { return i == 12; }, false},
        {"(!(objectClass=inetOrgPerson))", [](int) { return false; }, true},
        {"(objectClass=organizationalUnit)", [](int) { return false; }, true},
        {"(&)", [](int) { return true; }, true},
        {"(|)", [](int) { return false; }, false},
        {"(nosuchattribute=x)", [](int) { return false; }, false},
        {"(&(objectClass=*)(|(uid=user000)(uid=user299))(!(|(uid=user000))))", [](int i) { return i == 299; },
         false},
    };
    Handle ld(ldap_init(s.host(), s.port()));
    ASSERT_NE(ld, nullptr);
    // "1.1" asks for no attributes: only DNs are compared here. It is an array because the
    // attribute list takes pointers to char that is not const.
    char no_attributes[] = "1.1";
    char *attrs[] = {no_attributes, nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        std::set<std::string> expected;
        if (c.finds_staff) expected.insert(kStaff);
        // The bound must be the count given to staff() in populated(), and the DN format the one
        // staff() uses. Each number is put to the rule, so an entry missed and an entry wrongly
        // found both show up.
        for (int i = 0; i < 300; i++) {
            char dn[64];
            std::snprintf(dn, sizeof dn, "uid=user%03d,%s", i, kStaff);
            if (c.finds(i)) expected.insert(dn);
        }
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_SUBTREE, c.filter, attrs, 0, nullptr, nullptr,
                                    nullptr, LDAP_NO_LIMIT, &res),
                  LDAP_SUCCESS);
        std::set<std::string> found;
        for (const auto &e : read_entries(ld.get(), res)) found.insert(e.first);
        ldap_msgfree(res);
        EXPECT_EQ(found, expected);
    }
}

TEST(SearchSlapd, SizeLimitKeepsTheEntriesThatArrived) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    Handle ld(ldap_init(s.host(), s.port()));
    LDAPMessage *res = nullptr;
    // 300 entries match, so the limit of 10 is reached. The error code comes together with a
    // result that holds the entries so far and must be freed as after a success.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user*)", nullptr, 0, nullptr, nullptr,
                                nullptr, 10, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 10);
    ldap_msgfree(res);
    // The handle's size limit applies when the call names none.
    int limit = 3;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &limit), LDAP_SUCCESS);
    // -1 leaves the limit to the handle. Zero would not do here: it is LDAP_NO_LIMIT, an explicit
    // request for no limit.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user*)", nullptr, 0, nullptr, nullptr,
                                nullptr, -1, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 3);
    ldap_msgfree(res);
    // A filter that does not parse sends nothing.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(uid=user*", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, &res),
              LDAP_FILTER_ERROR);
    // res still held the address of the result freed above, so this also checks that a failing
    // call resets it.
    EXPECT_EQ(res, nullptr);
    // 7 is not a scope. The null filter is not the reason for the error: other searches here pass
    // one and succeed.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, 7, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &res),
              LDAP_PARAM_ERROR);
}

TEST(SearchSlapd, ReferralsAreHandedBackNotChased) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    Handle ld(ldap_init(s.host(), s.port()));
    LDAPMessage *res = nullptr;
    // Below the base: a search reference among the entries.
    ASSERT_EQ(ldap_search_ext_s(ld.get(), kBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, &res),
              LDAP_SUCCESS);
    // Only the number of references matters here; the entries read are thrown away.
    int references = 0;
    read_entries(ld.get(), res, &references);
    EXPECT_EQ(references, 1);
    LDAPMessage *ref = ldap_first_reference(ld.get(), res);
    ASSERT_NE(ref, nullptr);
    char **urls = nullptr;
    // The final 0 keeps ref alive: it is part of the chain in res and goes with it below. The URLs
    // are a separate allocation with their own release.
    ASSERT_EQ(ldap_parse_reference(ld.get(), ref, &urls, nullptr, 0), LDAP_SUCCESS);
    ASSERT_NE(urls, nullptr);
    // The server adds the scope the search goes on with there.
    EXPECT_EQ(std::string(urls[0]).rfind("ldap://other.example.com/ou=elsewhere,dc=example,dc=com", 0), 0u)
        << urls[0];
    ldap_memvfree(reinterpret_cast<void **>(urls));
    ldap_msgfree(res);
    // At the referral object itself: a referral result.
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "ou=elsewhere,dc=example,dc=com", LDAP_SCOPE_BASE, nullptr, nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &res),
              LDAP_REFERRAL);
    int code = 0;
    // The final 1 frees res, so no ldap_msgfree follows.
    ASSERT_EQ(ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, &urls, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(urls, nullptr);
    // rfind with position 0 can match only at the very start, so this is a prefix test that
    // doesn't search the rest of the string.
    EXPECT_EQ(std::string(urls[0]).rfind("ldap://other.example.com/ou=elsewhere,dc=example,dc=com", 0), 0u)
        << urls[0];
    ldap_memvfree(reinterpret_cast<void **>(urls));
}

// Reads one number from the process status. field includes the colon: for "VmRSS:" and a line
// "VmRSS:", a tab and "5120 kB", reading starts behind the tab and atol stops before the unit,
// giving 5120. The answer is -1 if the line isn't there.
long rss_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// 10,000 entries read one at a time, in the memory of a few; then a running
// search abandoned half-way.
TEST(SearchSlapd, TenThousandEntriesOneAtATimeAndAbandon) {
    // Loaded with slapadd when the server is made: much faster than adds.
    std::string ldif = std::filesystem::temp_directory_path().string() + "/qorldap-staff-" +
                       std::to_string(getpid()) + ".ldif";
    {
        // The block closes the stream, so the file is complete on disk before the server is made
        // from it.
        std::ofstream out(ldif);
        for (const auto &[dn, attrs] : staff(10000)) {
            out << "dn: " << dn << "\n";
            for (const auto &[type, value] : attrs) {
                // The length 6 is needed because the list begins with a zero byte, at which a
                // plain C string would end. A value that is empty, holds one of these bytes or
                // begins with a space, colon, "<" or a byte beyond ASCII can't be written as it
                // stands.
                bool safe = value.find_first_of(std::string("\0\r\n\x01\x02\x7f", 6)) == std::string::npos &&
                            !value.empty() && value[0] != ' ' && value[0] != ':' && value[0] != '<' &&
                            static_cast<unsigned char>(value[0]) < 0x80;
                // A byte beyond ASCII anywhere in the value also calls for base64, as in the
                // second cn of staff().
                for (unsigned char ch : value) safe = safe && ch < 0x80;
                out << type << (safe ? ": " + value : ":: " + base64_encode(value)) << "\n";
            }
            out << "\n";
        }
    }
    qorldap_test::SlapdOptions options;
    options.extra_ldif = ldif;
    SlapdServer s(options);
    // The constructor has already loaded the file, so it can go before the first check that might
    // end the test.
    std::remove(ldif.c_str());
    ASSERT_TRUE(s.running()) << s.error();
    // The root DN has no size limit.
    Handle ld = admin_handle(s);
    int msgid = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &msgid),
              LDAP_SUCCESS);
    long before = rss_kib("VmRSS:");
    {
        // Writing 5 sets the peak, VmHWM, back to the present size. Without it the peak would
        // include building the 10,000 entries above. The write must have reached the kernel before
        // reading starts, hence the block that closes the stream.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    int entries = 0, type = 0;
    // Takes one message per round and frees it before the next, which is what keeps memory
    // bounded. The search result message ends the loop; a timeout or an error ends the test.
    for (;;) {
        LDAPMessage *msg = nullptr;
        timeval tv{30, 0};
        type = ldap_result(ld.get(), msgid, 0, &tv, &msg);
        ASSERT_GT(type, 0);
        if (type == LDAP_RES_SEARCH_ENTRY) entries++;
        bool last = type == LDAP_RES_SEARCH_RESULT;
        if (last) {
            // The 0 leaves msg to the ldap_msgfree below, which serves entries and the final
            // result alike.
            EXPECT_EQ(ldap_result2error(ld.get(), msg, 0), LDAP_SUCCESS);
        }
        ldap_msgfree(msg);
        if (last) break;
    }
    long peak = rss_kib("VmHWM:");
    EXPECT_EQ(entries, 10000);
#if !defined(__SANITIZE_ADDRESS__)
    // The whole result is about 3 MB; one entry at a time holds a read's worth.
    EXPECT_LT(peak - before, 2048) << "KiB";
#endif
    (void)before;
    (void)peak;

    ASSERT_EQ(ldap_search_ext(ld.get(), kStaff, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &msgid),
              LDAP_SUCCESS);
    // Ten of 10,000 entries are read, so the search is still unfinished when it is abandoned.
    for (int i = 0; i < 10; i++) {
        LDAPMessage *msg = nullptr;
        timeval tv{30, 0};
        ASSERT_EQ(ldap_result(ld.get(), msgid, 0, &tv, &msg), LDAP_RES_SEARCH_ENTRY);
        ldap_msgfree(msg);
    }
    ASSERT_EQ(ldap_abandon_ext(ld.get(), msgid, nullptr, nullptr), LDAP_SUCCESS);
    LDAPMessage *msg = nullptr;
    timeval short_wait{0, 300000};
    // Entries of the abandoned search that still arrive must not be handed out. The wait therefore
    // runs out, which is reported as -1 with LDAP_TIMEOUT in the handle.
    EXPECT_EQ(ldap_result(ld.get(), msgid, 0, &short_wait, &msg), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    // The handle goes on.
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kStaff, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);
    ldap_msgfree(res);
}

}  // namespace

namespace {

// What ldap_result returns for each value of all on a finished search of
// four messages: the whole chain tells by its value (the final message's
// type) that the whole answer is there; one message at a time ends with it.
TEST(SearchSlapd, ResultReturnsTheTypeThatEndsWhatItHandsOut) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    // Besides the three named constants, 3 and -1 are tried: a value that is none of them behaves
    // like LDAP_MSG_ALL.
    struct Case {
        int all;
        bool whole;
    } cases[] = {{LDAP_MSG_ONE, false}, {LDAP_MSG_ALL, true}, {LDAP_MSG_RECEIVED, false}, {3, true}, {-1, true}};
    Handle ld(ldap_init(s.host(), s.port()));
    ASSERT_NE(ld, nullptr);
    for (const Case &c : cases) {
        int msgid = 0;
        ASSERT_EQ(ldap_search_ext(ld.get(), "ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                  nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
                  LDAP_SUCCESS);
        timeval tv{30, 0};
        std::vector<int> types, chains;
        // Runs until the final message has come, noting for each call the type returned and the
        // length of the chain. With the whole chain at once that is a single round.
        for (int type = 0; type != LDAP_RES_SEARCH_RESULT;) {
            LDAPMessage *res = nullptr;
            type = ldap_result(ld.get(), msgid, c.all, &tv, &res);
            ASSERT_GT(type, 0) << "all " << c.all;
            int n = 0;
            for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) n++;
            types.push_back(type);
            chains.push_back(n);
            ldap_msgfree(res);
        }
        // The expected types for one message at a time: entries, then one final result. At least
        // one round has run, so the size minus one can't wrap.
        std::vector<int> entries(types.size() - 1, LDAP_RES_SEARCH_ENTRY);
        entries.push_back(LDAP_RES_SEARCH_RESULT);
        if (c.whole) {
            EXPECT_EQ(types, std::vector<int>{LDAP_RES_SEARCH_RESULT}) << "all " << c.all;
            ASSERT_EQ(chains.size(), 1u);
            EXPECT_GE(chains[0], 3) << "all " << c.all;  // ou=people, alice, bob, the result
        } else {
            EXPECT_EQ(types, entries) << "all " << c.all;
            EXPECT_GE(types.size(), 3u) << "all " << c.all;
            EXPECT_EQ(chains, std::vector<int>(types.size(), 1)) << "all " << c.all;
        }
    }
    // A result of one message answers its own type.
    berval value{5, const_cast<char *>("alice")};
    int msgid = 0;
    ASSERT_EQ(ldap_compare_ext(ld.get(), SlapdServer::alice().dn, "uid", &value, nullptr, nullptr, &msgid),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    timeval tv{30, 0};
    EXPECT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &tv, &res), LDAP_RES_COMPARE);
    ldap_msgfree(res);
}

}  // namespace

// The matched values control (RFC 3876) with a filter of ldap_put_vrFilter:
// slapd announces it in its root DSE and returns only the values that an
// item of the filter matches, dropping attributes left without any.
TEST(SearchSlapd, MatchedValuesReturnOnlyTheValuesTheFilterMatches) {
    SlapdServer &s = populated();
    ASSERT_TRUE(s.running()) << s.error();
    Handle ld(ldap_init(s.host(), s.port()));
    ASSERT_NE(ld, nullptr);
    char supported[] = "supportedControl";
    char *dse_attrs[] = {supported, nullptr};
    LDAPMessage *res = nullptr;
    // supportedControl is an operational attribute, returned only when asked for by name.
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", dse_attrs, 0, nullptr, nullptr,
                                nullptr, LDAP_NO_LIMIT, &res),
              LDAP_SUCCESS);
    Entries dse = read_entries(ld.get(), res);
    ldap_msgfree(res);
    // The lookups create what is missing, so an absent attribute gives an empty list and the check
    // below fails with its message.
    const std::vector<std::string> &controls = dse[""]["supportedControl"];
    ASSERT_NE(std::find(controls.begin(), controls.end(), LDAP_CONTROL_VALUESRETURNFILTER), controls.end())
        << "slapd does not announce the matched values control";

    char cn[] = "cn", sn[] = "sn", mail[] = "mail", description[] = "description";
    char *attrs[] = {cn, sn, mail, description, nullptr};
    // The expected values are those staff() gives to number 55. The last filter differs from the
    // cn only in case, so under an exact match no value is left; the entry itself must still come
    // back.
    struct {
        const char *vrf;
        Entries::mapped_type expected;
    } cases[] = {
        {"((cn=Zo*)(mail=*))", {{"cn", {"Zo\xc3\xab 55"}}, {"mail", {"user055@example.com"}}}},
        {"(cn=User 55)", {{"cn", {"User 55"}}}},
        {"cn=*", {{"cn", {"User 55", "Zo\xc3\xab 55"}}}},
        {"(sn=Surname6)(description=\\2a*)", {{"sn", {"Surname6"}}, {"description", {"*star and (parens) \\ backslash"}}}},
        {"((cn:caseExactMatch:=user 55))", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vrf);
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        ASSERT_NE(ber, nullptr);
        ASSERT_EQ(ldap_put_vrFilter(ber, c.vrf), 0);
        berval *value = nullptr;
        // ber_flatten makes a copy of the encoded filter, so ber can be freed right after it while
        // value lives on until the search is over.
        ASSERT_EQ(ber_flatten(ber, &value), 0);
        ber_free(ber, 1);
        // The control copies the berval but shares its bytes, so value must not be freed before
        // the search returns. The 1 marks the control as critical: a server that can't apply it
        // must refuse the search instead of returning all values.
        LDAPControl control{const_cast<char *>(LDAP_CONTROL_VALUESRETURNFILTER), *value, 1};
        LDAPControl *controls_in[] = {&control, nullptr};
        res = nullptr;
        int rc = ldap_search_ext_s(ld.get(), "uid=user055,ou=staff,dc=example,dc=com", LDAP_SCOPE_BASE,
                                   "(objectClass=*)", attrs, 0, controls_in, nullptr, nullptr, LDAP_NO_LIMIT, &res);
        // Freed before rc is checked, because a failed ASSERT leaves the test at once.
        ber_bvfree(value);
        ASSERT_EQ(rc, LDAP_SUCCESS);
        Entries got = read_entries(ld.get(), res);
        ldap_msgfree(res);
        // Must come first: begin() of an empty map can't be dereferenced.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second, c.expected);
    }
}
