// LDIF against a throwaway slapd: change records read from LDIF and applied
// with ldap_ldif_apply_record, the entries read back; and the writer's
// output of search results byte for byte what Debian's `ldapsearch -LLL`
// prints for the same searches, with its default folding and with
// -o ldif-wrap=no.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;
using qorldap_test::SlapdTest;

// unique_ptr does not call its deleter on a null pointer, so a handle whose ldap_init failed is
// dropped without an unbind.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// Must stay the DN that entries("staff") builds as its base; the change records of the last test
// spell the same DN out by hand.
constexpr char kStaff[] = "ou=staff,dc=example,dc=com";

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A null handle is
// therefore returned to the caller, and both tests check for it before they use the handle.
Handle admin(const SlapdServer &s) {
    Handle ld(ldap_init(s.host(), s.port()));
    EXPECT_NE(ld, nullptr);
    if (ld != nullptr) {
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::admin().dn, SlapdServer::admin().password), LDAP_SUCCESS);
    }
    return ld;
}

// Applies every record of text in order; the result code of each.
std::vector<int> apply_all(LDAP *ld, const std::string &text) {
    std::vector<int> codes;
    LDAPLDIFReader *reader = nullptr;
    EXPECT_EQ(ldap_ldif_reader_new_memory(text.data(), text.size(), 0, &reader), LDAP_SUCCESS);
    for (;;) {
        LDAPLDIFRecord *rec = nullptr;
        // The end of the input is LDAP_SUCCESS with a null record, a bad record is any other code,
        // so both have to be looked at before rec is used.
        int rc = ldap_ldif_read_record(reader, &rec);
        EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_ldif_reader_error(reader, nullptr);
        if (rc != LDAP_SUCCESS || rec == nullptr) break;
        // The result is collected and not checked here, and the loop goes on after a refused
        // change. That lets a test hold expected failures against their place in the input.
        codes.push_back(ldap_ldif_apply_record(ld, rec, nullptr));
        ldap_ldif_record_free(rec);
    }
    ldap_ldif_reader_free(reader);
    return codes;
}

// The LDIF of a search as the library writes it.
std::string search_ldif(LDAP *ld, const char *base, int scope, const char *filter, std::vector<std::string> attrs,
                        bool attrsonly, int wrap) {
    // The API wants a null-terminated array of writable char pointers. They point into attrs,
    // which is taken by value so that its strings belong to this call and outlive the search.
    std::vector<char *> list;
    for (std::string &a : attrs) list.push_back(a.data());
    list.push_back(nullptr);
    LDAPMessage *res = nullptr;
    // With no names given the attribute list is null, which asks for all user attributes, just as
    // ldapsearch does when its command line names none.
    ldap_search_ext_s(ld, base, scope, filter, attrs.empty() ? nullptr : list.data(), attrsonly, nullptr, nullptr,
                      nullptr, LDAP_NO_LIMIT, &res);
    LDAPLDIFWriter *w = nullptr;
    // With a null FILE the writer gathers its text in memory, to be fetched with
    // ldap_ldif_writer_take below.
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, wrap, 0, &w), LDAP_SUCCESS);
    EXPECT_EQ(ldap_ldif_write_result(w, res), LDAP_SUCCESS);
    ldap_msgfree(res);
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(ldap_ldif_writer_take(w, &text, &len), LDAP_SUCCESS);
    // Built from pointer and length; the buffer itself then belongs to this function and is
    // released with free.
    std::string out(text, len);
    std::free(text);
    ldap_ldif_writer_free(w);
    return out;
}

// What ldapsearch -LLL prints for the same search, bound as the root DN.
std::string ldapsearch(const SlapdServer &s, const char *base, const char *scope, const char *filter,
                       const std::vector<std::string> &attrs, bool attrsonly, bool nowrap) {
    std::string out_file = s.directory() + "/ldif-ldapsearch.out";
    // The single quotes keep the shell from acting on the parentheses, '*' and ';' in filters and
    // attribute names such as cn;lang-en. No argument may therefore hold a single quote itself. -y
    // takes the password from a file, which keeps it off the command line.
    std::string cmd = "ldapsearch -LLL -x -D '" + std::string(SlapdServer::admin().dn) + "' -y '" + s.directory() +
                      "/credentials/admin.pw' -H ldap://127.0.0.1:" + std::to_string(s.port()) + " -b '" + base +
                      "' -s " + scope + (attrsonly ? " -A" : "") + (nowrap ? " -o ldif-wrap=no" : "") + " '" +
                      filter + "'";
    for (const std::string &a : attrs) cmd += " '" + a + "'";
    cmd += " > " + out_file + " 2>/dev/null";
    // system gives -1 when no child process could be made; an ldapsearch that is absent or fails
    // gives another status and passes here. The test guards against that by looking for "dn:" in
    // the output.
    EXPECT_NE(std::system(cmd.c_str()), -1);
    std::ifstream in(out_file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Three bytes become one 24-bit number, cut into four 6-bit indexes. For "Zo\xc3\xab" the first
// group 0x5A6FC3 gives 22, 38, 63, 3, which is "Wm/D"; the lone last byte gives 0xAB0000, so 42,
// 48 and two '=' for the bytes that are not there: "Wm/Dqw==".
std::string base64(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        // No mask is needed here: v is below 2^24, so the shift leaves at most 63.
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Entries below ou=<ou> with values of every kind the writer treats apart,
// as LDIF change records (so that each test has a subtree of its own).
std::string entries(const std::string &ou) {
    const std::string base = "ou=" + ou + ",dc=example,dc=com";
    // The organizational unit comes first because slapd refuses an entry whose parent does not
    // exist. The lengths aim at folding at 78 columns: "description: " takes 13, so 65 z just fit,
    // 77 y leave 12 for a second line, and 200 x take three lines of 65, 77 and 58.
    return "dn: " + base + "\n"
           "changetype: add\n"
           "objectClass: organizationalUnit\n"
           "ou: " + ou + "\n"
           "\n"
           "dn:: " + base64("cn=Zo\xc3\xab Example," + base) + "\n"
           "changetype: add\n"
           "objectClass: inetOrgPerson\n"
           "cn:: Wm/DqyBFeGFtcGxl\n"
           "cn;lang-en: Zoe Example\n"
           "sn: Example\n"
           "description:: IGxlYWRpbmcgc3BhY2U=\n"          // " leading space"
           "description: :colon first\n"
           "description:: PGxlc3MgdGhhbg==\n"              // "<less than"
           "description:: dHJhaWxpbmcgc3BhY2Ug\n"          // "trailing space "
           "description: inner: colon and < sign\n"
           "description:: bGluZQpicmVhaw==\n"              // "line\nbreak"
           "description: " + std::string(200, 'x') + "\n"
           "userPassword: not-a-real-password\n"
           "jpegPhoto:: " + std::string(300, 'A') + "\n"
           "\n"
           "dn: uid=plain," + base + "\n"
           "changetype: add\n"
           "objectClass: inetOrgPerson\n"
           "uid: plain\n"
           "cn: Plain Person\n"
           "sn: Person\n"
           "mail: plain@example.com\n"
           "description: " + std::string(77, 'y') + "\n"
           "description: " + std::string(65, 'z') + "\n"
           "\n";
}

TEST_F(SlapdTest, LdifWriterMatchesLdapsearch) {
    Handle ld = admin(server());
    ASSERT_NE(ld, nullptr);
    // Stops at the first entry that could not be added, since the comparisons below would
    // otherwise run over a partly filled subtree.
    for (int rc : apply_all(ld.get(), entries("writer"))) ASSERT_EQ(rc, LDAP_SUCCESS);
    const char *writer_base = "ou=writer,dc=example,dc=com";
    // Between them the cases cover operational attributes ("+"), an attribute with an option,
    // types without values, a password, the root DSE (empty base) and a search that finds nothing.
    // Both sides bind as the root DN, so access rules cannot make their results differ.
    struct Case {
        const char *base;
        const char *scope;
        const char *filter;
        std::vector<std::string> attrs;
        bool attrsonly;
    } cases[] = {
        {"dc=example,dc=com", "sub", "(objectClass=*)", {}, false},
        {writer_base, "one", "(objectClass=inetOrgPerson)", {"*", "+"}, false},
        {writer_base, "sub", "(cn=Zo*)", {"description", "cn;lang-en", "jpegPhoto"}, false},
        {writer_base, "sub", "(uid=plain)", {}, true},
        {"uid=alice,ou=people,dc=example,dc=com", "base", "(objectClass=*)", {"userPassword", "cn"}, false},
        {"", "base", "(objectClass=*)", {"objectClass"}, false},
        {writer_base, "sub", "(uid=nobody)", {}, false},
    };
    for (const Case &c : cases) {
        for (bool nowrap : {false, true}) {
            SCOPED_TRACE(std::string(c.base) + " " + c.filter + (nowrap ? " ldif-wrap=no" : ""));
            std::string expected = ldapsearch(server(), c.base, c.scope, c.filter, c.attrs, c.attrsonly, nowrap);
            // Maps the word ldapsearch takes to the library's constant; a word other than "base"
            // or "one" counts as a subtree search.
            int scope = std::strcmp(c.scope, "base") == 0  ? LDAP_SCOPE_BASE
                        : std::strcmp(c.scope, "one") == 0 ? LDAP_SCOPE_ONELEVEL
                                                            : LDAP_SCOPE_SUBTREE;
            std::string got = search_ldif(ld.get(), c.base, scope, c.filter, c.attrs, c.attrsonly,
                                          nowrap ? LDAP_LDIF_WRAP_NONE : LDAP_LDIF_WRAP_DEFAULT);
            EXPECT_EQ(got, expected);
            // The searches that find something find it (ldapsearch ran).
            if (std::strcmp(c.filter, "(uid=nobody)") != 0) {
                // Without this check two empty strings would compare equal if ldapsearch had not
                // run at all.
                EXPECT_NE(expected.find("dn:"), std::string::npos);
            }
        }
    }
}

TEST_F(SlapdTest, LdifChangeRecordsApplied) {
    Handle ld = admin(server());
    ASSERT_NE(ld, nullptr);
    // entries("staff") supplies three adds, then follow a modify, a rename and three deletes:
    // eight records, so eight codes. Their order matters, since the modify must come before the
    // rename takes uid=plain away.
    const std::string changes = entries("staff") +
        "dn: uid=plain,ou=staff,dc=example,dc=com\n"
        "changetype: modify\n"
        "add: telephoneNumber\n"
        "telephoneNumber: +1 408 555 1212\n"
        "telephoneNumber: +1 408 555 1213\n"
        "-\n"
        "delete: description\n"
        "-\n"
        "replace: mail\n"
        "mail: new@example.com\n"
        "-\n"
        "delete: telephoneNumber\n"
        "telephoneNumber: +1 408 555 1212\n"
        "-\n"
        "\n"
        // The ManageDsaIT control, critical, which slapd knows.
        "dn: uid=plain,ou=staff,dc=example,dc=com\n"
        "control: 2.16.840.1.113730.3.4.2 true\n"
        "changetype: modrdn\n"
        "newrdn: uid=renamed\n"
        "deleteoldrdn: 1\n"
        "newsuperior: ou=people,dc=example,dc=com\n"
        "\n"
        "dn:: Y249Wm/DqyBFeGFtcGxlLG91PXN0YWZmLGRjPWV4YW1wbGUsZGM9Y29t\n"
        "changetype: delete\n"
        "\n"
        "dn: cn=nobody,ou=staff,dc=example,dc=com\n"
        "changetype: delete\n"
        "\n"
        // A critical control slapd does not know.
        "dn: ou=staff,dc=example,dc=com\n"
        "control: 1.2.3.4.5.6 true\n"
        "changetype: delete\n"
        "\n";
    std::vector<int> codes = apply_all(ld.get(), changes);
    // The last delete names an entry that has lost both its children by then, one renamed away and
    // one deleted. The unknown critical control is thus the one thing that makes slapd refuse it.
    std::vector<int> expected = {LDAP_SUCCESS, LDAP_SUCCESS, LDAP_SUCCESS, LDAP_SUCCESS,       LDAP_SUCCESS,
                                 LDAP_SUCCESS, LDAP_NO_SUCH_OBJECT, LDAP_UNAVAILABLE_CRITICAL_EXTENSION};
    EXPECT_EQ(codes, expected);
    // One of the two added numbers was deleted again, description is gone, and deleteoldrdn 1
    // replaced uid plain by renamed. The order of the lines counts too: attributes the changes
    // touched come after the untouched objectClass, cn and sn.
    EXPECT_EQ(search_ldif(ld.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=renamed)", {}, false, 78),
              "dn: uid=renamed,ou=people,dc=example,dc=com\n"
              "objectClass: inetOrgPerson\n"
              "cn: Plain Person\n"
              "sn: Person\n"
              "telephoneNumber: +1 408 555 1213\n"
              "mail: new@example.com\n"
              "uid: renamed\n"
              "\n");
    // That ou=staff is left alone shows three things at once: the rename moved its entry out, the
    // delete with the base64 DN hit its target, and the refused last delete changed nothing.
    EXPECT_EQ(search_ldif(ld.get(), kStaff, LDAP_SCOPE_SUBTREE, "(objectClass=*)", {}, false, 78),
              "dn: ou=staff,dc=example,dc=com\nobjectClass: organizationalUnit\nou: staff\n\n");
}

}  // namespace
