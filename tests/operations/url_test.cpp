// Tests of the LDAP URL module: URLs taken apart (every field checked), the
// faults of each part with their codes, lists of URLs, descriptions written
// back and parsed again, and every allocation of a parse failing in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap.h"

namespace {

// unique_ptr calls the deleter only for a non-null pointer, so a Desc left empty by a failed parse
// frees nothing. For a list, the Desc holds the head of the chain.
struct DescDeleter {
    void operator()(LDAPURLDesc *d) const { ldap_free_urldesc(d); }
};
using Desc = std::unique_ptr<LDAPURLDesc, DescDeleter>;

// The text from ldap_url_desc2str is released with std::free, so a plain unique_ptr, which would
// use delete, does not fit.
struct FreeDeleter {
    void operator()(char *s) const { std::free(s); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// The quotes keep an empty string apart from a null pointer: "" prints as a pair of quotes, null
// as a bare NULL. The null test has to come first, since std::string must not be built from a null
// pointer.
std::string show(const char *s) { return s != nullptr ? "\"" + std::string(s) + "\"" : "NULL"; }

// The elements of a NULL-terminated list joined by '|', or NULL.
std::string show(char **list) {
    // A null list prints as NULL, while a list with no elements prints as an empty pair of quotes,
    // so the two never compare equal.
    if (list == nullptr) return "NULL";
    std::string out = "\"";
    // The separator goes before each element except the first. The elements "cn" and "mail" give
    // "cn|mail" in quotes, just what the other show makes of the single string "cn|mail". That
    // lets the tables hold a list as one joined literal.
    for (char **p = list; *p != nullptr; p++) out += (p == list ? "" : "|") + std::string(*p);
    return out + "\"";
}

// Both describe and expected_fields build their lines here, so actual and expected text can differ
// only in the values. The string arguments must already have gone through show.
std::string show_fields(const std::string &scheme, const std::string &host, int port, const std::string &dn,
                        const std::string &attrs, int scope, const std::string &filter, const std::string &exts,
                        int crit) {
    return "scheme=" + scheme + " host=" + host + " port=" + std::to_string(port) + " dn=" + dn + " attrs=" + attrs +
           " scope=" + std::to_string(scope) + " filter=" + filter + " exts=" + exts + " crit=" + std::to_string(crit);
}

// Every field of d, and of the descriptions chained to it, one a line.
std::string describe(const LDAPURLDesc *d) {
    // A null d gives the empty string. Each description ends in a newline, so the text of a chain
    // equals the texts of its members put together, which the round trip test relies on.
    std::string out;
    for (; d != nullptr; d = d->lud_next) {
        out += show_fields(show(d->lud_scheme), show(d->lud_host), d->lud_port, show(d->lud_dn), show(d->lud_attrs),
                           d->lud_scope, show(d->lud_filter), show(d->lud_exts), d->lud_crit_exts) +
               "\n";
    }
    return out;
}

// Stands in *ludpp for what a call must overwrite, on failure too.
LDAPURLDesc unset_desc;

// A pointer still at unset_desc means the call never wrote its result. That is recorded as a
// failure, and null is returned in place of the pointer, because unset_desc is a static object and
// must not reach ldap_free_urldesc.
Desc owned(LDAPURLDesc *d, const char *what) {
    EXPECT_NE(d, &unset_desc) << what;
    return Desc(d != &unset_desc ? d : nullptr);
}

// Starting from unset_desc rather than null makes a call that leaves the pointer alone visible;
// with null it would look like a proper failure. The return code goes out through rc, and the
// caller owns the result.
Desc parse(const char *url, int *rc) {
    LDAPURLDesc *d = &unset_desc;
    *rc = ldap_url_parse(url, &d);
    return owned(d, url);
}

// Works as parse does, but the result may be the head of a chain linked by lud_next.
Desc parse_list(const char *urls, int *rc) {
    LDAPURLDesc *d = &unset_desc;
    *rc = ldap_url_parse_list(urls, &d);
    return owned(d, urls);
}

// The result is copied into a std::string before text frees the buffer. A null from the writer
// becomes a fixed phrase, so a refusal shows up as a mismatch instead of a std::string built from
// null.
std::string to_text(const LDAPURLDesc *d) {
    Text text(ldap_url_desc2str(d));
    return text != nullptr ? text.get() : "(desc2str failed)";
}

constexpr const char *kAll = "(objectClass=*)";

// Literals with "??" before '(', ')', '!' or '=' are split ("??" "?(") so
// that the compiler's trigraph warning stays quiet.

// ---- Parsing ------------------------------------------------------------------------

struct Valid {
    const char *url;
    // Expected in lower case whatever the URL uses: "LdApS" gives "ldaps".
    const char *scheme;
    const char *host;
    // With no port, or an empty one as in "h:/", this is 389 for ldap and 636 for ldaps. It is 0
    // for ldapi, whose host is a socket path.
    int port;
    // A missing DN is the empty string, not NULL, unlike a missing host or attribute list.
    const char *dn;
    const char *attrs;  // joined by '|', or NULL
    int scope;
    const char *filter;
    const char *exts;  // joined by '|', or NULL
    // The number of extensions marked with '!'. The list "!e-1,!1.2.3=,e.2=a=b" gives 2, and the
    // marks stay in the extension strings.
    int crit;
};

// Each row serves both the parse test and the round trip test, so a new row must also survive
// being written back and joined into a list. Lists are split before escapes are decoded: "?a%2Cb"
// is the one attribute "a,b", whereas "?a,b" gives "a|b" here.
const Valid kValid[] = {
    {"ldap://ldap.example.com/dc=example,dc=com", "ldap", "ldap.example.com", 389, "dc=example,dc=com", nullptr,
     LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://", "ldap", nullptr, 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap:///", "ldap", nullptr, 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldaps://h", "ldaps", "h", 636, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldaps://h:1636/", "ldaps", "h", 1636, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"LDAP://H.Example.COM:389/o=Org", "ldap", "H.Example.COM", 389, "o=Org", nullptr, LDAP_SCOPE_BASE, kAll,
     nullptr, 0},
    {"LdApS://h:1/", "ldaps", "h", 1, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h:/", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://:1389/", "ldap", nullptr, 1389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://192.0.2.1:65535/", "ldap", "192.0.2.1", 65535, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://[::1]:1389/cn=x", "ldap", "::1", 1389, "cn=x", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldaps://[2001:db8::7]", "ldaps", "2001:db8::7", 636, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://[::ffff:192.0.2.1]/", "ldap", "::ffff:192.0.2.1", 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h%C3%A9te.example/", "ldap", "h\xc3\xa9te.example", 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr,
     0},
    {"ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi/cn=config", "ldapi", "/var/run/slapd/ldapi", 0, "cn=config", nullptr,
     LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldapi:///", "ldapi", nullptr, 0, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    // Escapes in the DN: commas, question marks, spaces, '%' itself; raw UTF-8.
    {"ldap://h/o=Q%3F%2C%20Inc.,c=US", "ldap", "h", 389, "o=Q?, Inc.,c=US", nullptr, LDAP_SCOPE_BASE, kAll, nullptr,
     0},
    {"ldap://h/cn=100%25,o=a%2fb", "ldap", "h", 389, "cn=100%,o=a/b", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h/cn=J\xc3\xbcrgen", "ldap", "h", 389, "cn=J\xc3\xbcrgen", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h/cn=a/b:c@d", "ldap", "h", 389, "cn=a/b:c@d", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    // Attributes.
    {"ldap://h/dc=x?cn,mail,objectClass", "ldap", "h", 389, "dc=x", "cn|mail|objectClass", LDAP_SCOPE_BASE, kAll,
     nullptr, 0},
    {"ldap://h/?*,+,1.1,cn;lang-en", "ldap", "h", 389, "", "*|+|1.1|cn;lang-en", LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h/?a%2Cb", "ldap", "h", 389, "", "a,b", LDAP_SCOPE_BASE, kAll, nullptr, 0},
    // Scopes.
    {"ldap://h/o=x??base", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"ldap://h/o=x??one", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_ONELEVEL, kAll, nullptr, 0},
    {"ldap://h/o=x?cn?SUB", "ldap", "h", 389, "o=x", "cn", LDAP_SCOPE_SUBTREE, kAll, nullptr, 0},
    {"ldap://h/o=x??Subordinates", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_CHILDREN, kAll, nullptr, 0},
    {"ldap://h/o=x??%73ub", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_SUBTREE, kAll, nullptr, 0},
    {"ldap://h/o=x??onelevel", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_ONELEVEL, kAll, nullptr, 0},
    {"ldap://h/o=x??SubTree", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_SUBTREE, kAll, nullptr, 0},
    {"ldap://h/o=x??children", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_CHILDREN, kAll, nullptr, 0},
    {"ldap://h/o=x??subordinate", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_CHILDREN, kAll, nullptr, 0},
    {"ldap://h/o=x??one%6cevel?(cn=a)", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_ONELEVEL, "(cn=a)", nullptr, 0},
    // Filters.
    {"ldap://h/o=x??sub?(cn=J*)", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_SUBTREE, "(cn=J*)", nullptr, 0},
    {"ldap://h/??" "?(&(objectClass=person)(sn=O%27Brien)(cn=a%3Fb%25))", "ldap", "h", 389, "", nullptr,
     LDAP_SCOPE_BASE, "(&(objectClass=person)(sn=O'Brien)(cn=a?b%))", nullptr, 0},
    {"ldap://h/??" "?(cn=%5C28x%5C29)", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, "(cn=\\28x\\29)", nullptr, 0},
    {"ldap://h/???cn=x", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, "cn=x", nullptr, 0},
    // Extensions, critical or not.
    {"ldap://h/????bindname=cn%3Dadmin%2Cdc%3Dx,!x-crit", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, kAll,
     "bindname=cn=admin,dc=x|!x-crit", 1},
    {"ldap://h/???" "?!e-1,!1.2.3=,e.2=a=b", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, kAll, "!e-1|!1.2.3=|e.2=a=b",
     2},
    {"ldap://h:1/o=x?a,b?sub?(a=b)?e=1", "ldap", "h", 1, "o=x", "a|b", LDAP_SCOPE_SUBTREE, "(a=b)", "e=1", 0},
    {"ldap://h/o=x????", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    // Wrapping and prefix.
    {"<ldap://h/o=x>", "ldap", "h", 389, "o=x", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"<URL:ldaps://h/>", "ldaps", "h", 636, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
    {"url:ldap://h", "ldap", "h", 389, "", nullptr, LDAP_SCOPE_BASE, kAll, nullptr, 0},
};

// The newline matches the one describe adds after a description. Since only one line is expected,
// a parse that wrongly chained a second description would fail the comparison.
std::string expected_fields(const Valid &c) {
    return show_fields(show(c.scheme), show(c.host), c.port, show(c.dn), show(c.attrs), c.scope, show(c.filter),
                       show(c.exts), c.crit) +
           "\n";
}

TEST(UrlParse, ValidUrlsGiveEveryField) {
    for (const Valid &c : kValid) {
        int rc;
        Desc d = parse(c.url, &rc);
        // An ASSERT, because the fields mean nothing after a failed parse; it ends the whole test,
        // so later rows are not tried.
        ASSERT_EQ(rc, LDAP_SUCCESS) << c.url;
        EXPECT_EQ(describe(d.get()), expected_fields(c)) << c.url;
        EXPECT_EQ(ldap_is_ldap_url(c.url), 1) << c.url;
    }
}

struct Invalid {
    const char *url;
    // Also decides what ldap_is_ldap_url must answer: 0 for LDAP_URL_NOT_LDAP, 1 for the other
    // codes.
    int code;
};

// The code names the part at fault, so the same bad escape "%zz" gives BADURL in the DN, BADATTRS
// among the attributes and BAD_SCOPE in the scope. An escaped NUL is refused in each part, as the
// fields are C strings and would end there. Limits are tested from just outside: ports 0 and 65536
// fail here, while 1 and 65535 are in kValid. A '?' before the slash that ends the host gives
// NO_DN, and a fifth '?' gives BADURL.
const Invalid kInvalid[] = {
    // Not an LDAP URL.
    {"", LDAP_URL_NOT_LDAP},
    {"http://h/", LDAP_URL_NOT_LDAP},
    {"ldap:h", LDAP_URL_NOT_LDAP},
    {"ldap:/h", LDAP_URL_NOT_LDAP},
    {"ldapx://h/", LDAP_URL_NOT_LDAP},
    {"h:389", LDAP_URL_NOT_LDAP},
    {"URL:", LDAP_URL_NOT_LDAP},
    {" ldap://h/", LDAP_URL_NOT_LDAP},
    {"<<ldap://h/>>", LDAP_URL_NOT_LDAP},
    // The URL as a whole.
    {"<ldap://h/", LDAP_URL_ERR_BADURL},
    {"<ldap://h/>x", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=a b", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=a\tb", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=a\x7f", LDAP_URL_ERR_BADURL},
    {"ldap://h/ ", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=%zz", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=%4", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=x%", LDAP_URL_ERR_BADURL},
    {"ldap://h/dc=%00", LDAP_URL_ERR_BADURL},
    {"ldap://h/?a?sub?(a=b)?e?f", LDAP_URL_ERR_BADURL},
    {"ldap://h?cn", LDAP_URL_NO_DN},
    {"ldap://?", LDAP_URL_NO_DN},
    // Host.
    {"ldap://h,x/", LDAP_URL_ERR_BADHOST},
    {"ldap://user@h/", LDAP_URL_ERR_BADHOST},
    {"ldap://h%2Fx/", LDAP_URL_ERR_BADHOST},
    {"ldap://h%00/", LDAP_URL_ERR_BADHOST},
    {"ldap://h%4/", LDAP_URL_ERR_BADHOST},
    {"ldap://[::1/", LDAP_URL_ERR_BADHOST},
    {"ldap://[::g]/", LDAP_URL_ERR_BADHOST},
    {"ldap://[192.0.2.1]/", LDAP_URL_ERR_BADHOST},
    {"ldap://[]/", LDAP_URL_ERR_BADHOST},
    {"ldap://[::1]x/", LDAP_URL_ERR_BADHOST},
    {"ldap://[fe80::1%25eth0]/", LDAP_URL_ERR_BADHOST},
    {"ldapi://[x]/", LDAP_URL_ERR_BADHOST},
    {"ldapi://%2Fs%00/", LDAP_URL_ERR_BADHOST},
    // Port.
    {"ldap://h:0/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:65536/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:99999999999999999999999/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:12a/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:-1/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:1:2/", LDAP_URL_ERR_BADPORT},
    {"ldap://h:%33/", LDAP_URL_ERR_BADPORT},
    {"ldap://[::1]:0/", LDAP_URL_ERR_BADPORT},
    {"ldapi://%2Fs:389/", LDAP_URL_ERR_BADPORT},
    // Attributes.
    {"ldap://h/?cn,,sn", LDAP_URL_ERR_BADATTRS},
    {"ldap://h/?cn,", LDAP_URL_ERR_BADATTRS},
    {"ldap://h/?,", LDAP_URL_ERR_BADATTRS},
    {"ldap://h/?c%zz", LDAP_URL_ERR_BADATTRS},
    {"ldap://h/?%00", LDAP_URL_ERR_BADATTRS},
    // Scope.
    {"ldap://h/??subtrees", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??child", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??one%20level", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??childrenx", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??bases", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??%zz", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??base%00", LDAP_URL_BAD_SCOPE},
    {"ldap://h/??subordinatessubordinates", LDAP_URL_BAD_SCOPE},
    // Filter.
    {"ldap://h/??" "?(cn=x", LDAP_URL_ERR_BADFILTER},
    {"ldap://h/??" "?)(", LDAP_URL_ERR_BADFILTER},
    {"ldap://h/??" "?(cn=%zz)", LDAP_URL_ERR_BADFILTER},
    {"ldap://h/???%28cn=x", LDAP_URL_ERR_BADFILTER},
    {"ldap://h/??" "?(cn=%00)", LDAP_URL_ERR_BADFILTER},
    // Extensions.
    {"ldap://h/???" "?!", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/????x,,y", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/????x,", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/???" "?=v", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/????a_b=1", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/???" "?!!x", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/????e=%zz", LDAP_URL_ERR_BADEXTS},
    {"ldap://h/????e=%00", LDAP_URL_ERR_BADEXTS},
};

TEST(UrlParse, InvalidUrlsGiveTheirCode) {
    for (const Invalid &c : kInvalid) {
        int rc;
        Desc d = parse(c.url, &rc);
        EXPECT_EQ(rc, c.code) << c.url;
        // The parse helper has already reported a pointer left at unset_desc, so this check is for
        // a description handed out along with an error.
        EXPECT_EQ(d, nullptr) << c.url;
        EXPECT_EQ(ldap_is_ldap_url(c.url), c.code == LDAP_URL_NOT_LDAP ? 0 : 1) << c.url;
    }
}

// Each pointer argument is passed as null in turn while the other is valid, so the error can come
// only from the null one.
TEST(UrlParse, NullArguments) {
    LDAPURLDesc *d = nullptr;
    EXPECT_EQ(ldap_url_parse(nullptr, &d), LDAP_URL_ERR_PARAM);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(ldap_url_parse("ldap://h/", nullptr), LDAP_URL_ERR_PARAM);
    EXPECT_EQ(ldap_url_parse_list(nullptr, &d), LDAP_URL_ERR_PARAM);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(ldap_url_parse_list("ldap://h/", nullptr), LDAP_URL_ERR_PARAM);
    EXPECT_EQ(ldap_url_desc2str(nullptr), nullptr);
    EXPECT_EQ(ldap_is_ldap_url(nullptr), 0);
    // There is no result to check; the test passes if the call returns.
    ldap_free_urldesc(nullptr);
}

// ---- Lists ------------------------------------------------------------------------

struct ListCase {
    const char *urls;
    int code;
    // Empty for a failing list, which must give no chain at all, even when its first URLs are
    // good.
    std::vector<const char *> texts;  // each URL of the chain as ldap_url_desc2str writes it
};

const ListCase kLists[] = {
    {"ldap://a", LDAP_SUCCESS, {"ldap://a/"}},
    {"ldap://a ldap://b:1389", LDAP_SUCCESS, {"ldap://a/", "ldap://b:1389/"}},
    {"ldap://a,ldaps://b,ldapi://%2Fs", LDAP_SUCCESS, {"ldap://a/", "ldaps://b/", "ldapi://%2Fs/"}},
    {"  ldap://a/dc=x,dc=y ,\t ldap://b/dc=z,dc=w,\n", LDAP_SUCCESS, {"ldap://a/dc=x,dc=y", "ldap://b/dc=z,dc=w"}},
    {"ldap://a/dc=x,LDAP://b/dc=y", LDAP_SUCCESS, {"ldap://a/dc=x", "ldap://b/dc=y"}},
    {"<ldap://a/>,<URL:ldap://b/>,URL:ldap://c", LDAP_SUCCESS, {"ldap://a/", "ldap://b/", "ldap://c/"}},
    {"ldap://a/dc=x,,ldap://b", LDAP_SUCCESS, {"ldap://a/dc=x%2C", "ldap://b/"}},
    {"ldap://a/dc=x,dc=y,", LDAP_SUCCESS, {"ldap://a/dc=x,dc=y"}},
    {"", LDAP_URL_ERR_BADURL, {}},
    {" , ,", LDAP_URL_ERR_BADURL, {}},
    {"host", LDAP_URL_NOT_LDAP, {}},
    {"host:389 ldap://a", LDAP_URL_NOT_LDAP, {}},
    {"ldap://a host2", LDAP_URL_NOT_LDAP, {}},
    {"ldap://a, host2:389", LDAP_URL_NOT_LDAP, {}},
    {"ldap://a,host2", LDAP_URL_ERR_BADHOST, {}},
    {"ldap://a ldap://b:0", LDAP_URL_ERR_BADPORT, {}},
    {"ldap://a,ldap:b", LDAP_URL_NOT_LDAP, {}},
};

TEST(UrlParseList, ChainsTheUrlsInOrder) {
    for (const ListCase &c : kLists) {
        int rc;
        Desc d = parse_list(c.urls, &rc);
        ASSERT_EQ(rc, c.code) << c.urls;
        std::vector<std::string> texts;
        // After an expected failure d is null, the loop does not run, and the empty vector matches
        // the empty texts of the row.
        for (LDAPURLDesc *p = d.get(); p != nullptr; p = p->lud_next) texts.push_back(to_text(p));
        EXPECT_EQ(texts, std::vector<std::string>(c.texts.begin(), c.texts.end())) << c.urls;
    }
}

// ---- Writing back ------------------------------------------------------------------

// Every valid URL, written back, parses to the same description, and the
// texts joined into lists parse to the same chain.
TEST(UrlDesc2Str, RoundTripsEveryValidUrl) {
    // These grow over the whole table: the written URLs joined by spaces and by commas, and the
    // descriptions that either list must give, in table order.
    std::string spaced, commas, expected_chain;
    for (const Valid &c : kValid) {
        int rc;
        Desc d = parse(c.url, &rc);
        ASSERT_EQ(rc, LDAP_SUCCESS) << c.url;
        std::string text = to_text(d.get());
        Desc again = parse(text.c_str(), &rc);
        ASSERT_EQ(rc, LDAP_SUCCESS) << c.url << " written " << text;
        EXPECT_EQ(describe(again.get()), describe(d.get())) << c.url << " written " << text;
        // Writing must settle after one pass: the text parsed and written again is unchanged.
        EXPECT_EQ(to_text(again.get()), text) << c.url;
        // Only printable ASCII without the space may appear. Bytes of 0x80 and above fail whether
        // char is signed, when they are negative, or unsigned, when they exceed 0x7f. A raw space
        // would also break the list joined by spaces.
        for (char ch : text) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << c.url << " written " << text;
        spaced += (spaced.empty() ? "" : " ") + text;
        commas += (commas.empty() ? "" : ",") + text;
        expected_chain += describe(d.get());
    }
    // The comma list is the harder one, since many of these URLs hold commas of their own that
    // must not be taken for separators.
    for (const std::string &list : {spaced, commas}) {
        int rc;
        Desc chain = parse_list(list.c_str(), &rc);
        ASSERT_EQ(rc, LDAP_SUCCESS) << list;
        EXPECT_EQ(describe(chain.get()), expected_chain) << list;
    }
}

TEST(UrlDesc2Str, WritesTheShortestForm) {
    struct Case {
        const char *url;
        const char *text;
    };
    // A port is dropped only if it is the default of its own scheme: 636 goes for ldaps and stays
    // for ldap. A comma in a DN is written bare unless it ends the DN or text that looks like a
    // URL follows, as in "cn=a%2Cldap:b", where a list would be split. Between attributes the
    // comma must stay bare to separate them, so there the colon is escaped instead: "cn,ldapi:x"
    // becomes "cn,ldapi%3Ax".
    const Case cases[] = {
        {"LDAP://H:389", "ldap://H/"},
        {"ldaps://h:636/o=x?cn?one", "ldaps://h/o=x?cn?one"},
        {"ldap://h:636/", "ldap://h:636/"},
        {"ldap://[::1]:1389/", "ldap://[::1]:1389/"},
        {"ldap://h%C3%A9te/", "ldap://h%C3%A9te/"},
        {"ldapi://%2fvar%2frun%2fs/", "ldapi://%2Fvar%2Frun%2Fs/"},
        {"ldap://h/o=Q%3F%2C%20Inc.,c=US", "ldap://h/o=Q%3F,%20Inc.,c=US"},
        {"ldap://h/cn=J\xc3\xbcrgen%23%5C%22", "ldap://h/cn=J%C3%BCrgen%23%5C%22"},
        {"ldap://h/cn=a%2C", "ldap://h/cn=a%2C"},
        {"ldap://h/cn=a%2Cldap:b,%3CURL:ldapi:c", "ldap://h/cn=a%2Cldap:b%2C%3CURL:ldapi:c"},
        {"ldap://h/o=x????", "ldap://h/o=x"},
        {"ldap://h/??base?(objectClass=*)", "ldap://h/"},
        {"ldap://h/??sub", "ldap://h/??sub"},
        {"ldap://h/?a%2Cb,c", "ldap://h/?a%2Cb,c"},
        {"ldap://h/?cn,ldapi:x,URL:ldap:y", "ldap://h/?cn,ldapi%3Ax,URL%3Aldap%3Ay"},
        {"ldap://h/??" "?(cn=a,b%3F)", "ldap://h/??" "?(cn=a%2Cb%3F)"},
        {"ldap://h/???" "?!x=a%2Cb,y", "ldap://h/???" "?!x=a%2Cb,y"},
    };
    for (const Case &c : cases) {
        int rc;
        Desc d = parse(c.url, &rc);
        ASSERT_EQ(rc, LDAP_SUCCESS) << c.url;
        EXPECT_EQ(to_text(d.get()), c.text) << c.url;
    }
}

// Descriptions made by hand: defaults for what is NULL, and NULL for what no
// URL could give.
TEST(UrlDesc2Str, RefusesWhatNoUrlGives) {
    // The description fields are pointers to non-const char, hence arrays instead of literals. The
    // descriptions only borrow this storage and are never given to ldap_free_urldesc.
    char empty[] = "";
    // The underscore is what makes the type invalid; the parse table refuses "a_b=1" for the same
    // reason.
    char bad_type[] = "a_b";
    char *empty_attr[] = {empty, nullptr};
    char *bad_ext[] = {bad_type, nullptr};
    struct Case {
        const char *what;
        LDAPURLDesc desc;
        const char *text;  // NULL: refused
    };
    // The braces set every field to zero, so the DN, attributes, filter, extensions and next
    // pointer are null unless filled in later. The const_cast is acceptable because
    // ldap_url_desc2str takes the description as const and nothing here writes to or frees the
    // strings.
    auto desc = [](const char *scheme, const char *host, int port, int scope) {
        LDAPURLDesc d{};
        d.lud_scheme = const_cast<char *>(scheme);
        d.lud_host = const_cast<char *>(host);
        d.lud_port = port;
        d.lud_scope = scope;
        return d;
    };
    // Port 0 stands for no port given, so nothing is written for it with ldap, while -1 and 65536
    // are refused. The last four rows look alike here and get their differing field below.
    Case cases[] = {
        {"all NULL", desc(nullptr, nullptr, 0, LDAP_SCOPE_BASE), "ldap:///"},
        {"scheme in upper case", desc("LDAPS", "h", 636, LDAP_SCOPE_BASE), "ldaps://h/"},
        {"unknown scheme", desc("http", "h", 0, LDAP_SCOPE_BASE), nullptr},
        {"unknown scope", desc("ldap", "h", 0, 7), nullptr},
        {"negative port", desc("ldap", "h", -1, LDAP_SCOPE_BASE), nullptr},
        {"port too large", desc("ldap", "h", 65536, LDAP_SCOPE_BASE), nullptr},
        {"ldapi with a port", desc("ldapi", "/s", 389, LDAP_SCOPE_BASE), nullptr},
        {"host with a space", desc("ldap", "a b", 0, LDAP_SCOPE_BASE), nullptr},
        {"host with a colon", desc("ldap", "::zz", 0, LDAP_SCOPE_BASE), nullptr},
        {"empty attribute", desc("ldap", "h", 0, LDAP_SCOPE_BASE), nullptr},
        {"bad extension type", desc("ldap", "h", 0, LDAP_SCOPE_BASE), nullptr},
        {"unbalanced filter", desc("ldap", "h", 0, LDAP_SCOPE_BASE), nullptr},
        {"empty filter", desc("ldap", "h", 0, LDAP_SCOPE_BASE), "ldap://h/"},
    };
    // The indexes follow the order of the rows above: 9 is "empty attribute" and 12 is "empty
    // filter". Adding or moving a row before them means changing these numbers.
    cases[9].desc.lud_attrs = empty_attr;
    cases[10].desc.lud_exts = bad_ext;
    cases[11].desc.lud_filter = const_cast<char *>("(x");
    // An empty filter counts as absent and the URL is still written, unlike an empty attribute
    // name, which is refused.
    cases[12].desc.lud_filter = empty;
    for (const Case &c : cases) {
        Text text(ldap_url_desc2str(&c.desc));
        // Going through show compares the characters rather than the pointers, and lets an
        // expected refusal match as the text NULL.
        EXPECT_EQ(show(text.get()), show(c.text)) << c.what;
    }
}

// ---- Running out of memory ------------------------------------------------------

TEST(UrlAllocation, EveryFailureGivesNoMemoryAndLeaksNothing) {
    // Fills every part of a URL, with several attributes and extensions, so that a failure can
    // strike after some elements of an array are already allocated.
    const char *kUrl = "ldaps://[::1]:1636/o=Q%3F%2C%20Inc.?cn,mail,sn?sub?(cn=a%2Cb)?!e-1=v,e-2";
    // Uses both separators, a comma and a space, and has a DN with a comma that must not split.
    const char *kList = "ldap://a/dc=x,dc=y,ldaps://b/?cn ldapi://%2Fs/??one";
    // Shared by the two callbacks of each run: the first makes the call and stores its results
    // here, the second checks them.
    int rc = 0;
    LDAPURLDesc *d = nullptr;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_url_parse(kUrl, &d); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("parse, allocation " + std::to_string(k));
            // Takes ownership before the checks, so the description is freed at the end of each
            // run whether or not they hold.
            Desc owner(d);
            EXPECT_EQ(rc, failed ? LDAP_URL_NO_MEMORY : LDAP_SUCCESS);
            EXPECT_EQ(d == nullptr, failed);
            if (!failed) {
                EXPECT_EQ(to_text(d), "ldaps://[::1]:1636/o=Q%3F,%20Inc.?cn,mail,sn?sub?(cn=a%2Cb)?!e-1=v,e-2");
            }
        });
    // The count is exact: 4 single allocations, 4 for the attributes, 1 for the filter and 3 for
    // the extensions. A change in how the parser allocates has to be matched here.
    EXPECT_EQ(injected, 12u);  // description, scheme, host, DN, attribute array and 3 names, filter, extension array and 2

    injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = ldap_url_parse_list(kList, &d); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("list, allocation " + std::to_string(k));
            Desc owner(d);
            EXPECT_EQ(rc, failed ? LDAP_URL_NO_MEMORY : LDAP_SUCCESS);
            // The whole chain must be gone on failure, including URLs parsed before the allocation
            // that failed.
            EXPECT_EQ(d == nullptr, failed);
            if (failed) return;
            std::vector<std::string> texts;
            for (LDAPURLDesc *p = d; p != nullptr; p = p->lud_next) texts.push_back(to_text(p));
            // The parentheses around the vector are needed: the preprocessor would take the commas
            // inside the braces as separating macro arguments.
            EXPECT_EQ(texts, (std::vector<std::string>{"ldap://a/dc=x,dc=y", "ldaps://b/?cn", "ldapi://%2Fs/??one"}));
        });
    // Only a lower bound, so this does not depend on how the list parser splits its input.
    EXPECT_GT(injected, 10u);

    int parsed;
    // Parsed outside the injected runs, so that only the allocations of ldap_url_desc2str are made
    // to fail.
    Desc full = parse(kUrl, &parsed);
    ASSERT_EQ(parsed, LDAP_SUCCESS);
    char *text = nullptr;
    injected = qorldap_test::for_each_allocation_failure(
        [&] { text = ldap_url_desc2str(full.get()); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("desc2str, allocation " + std::to_string(k));
            EXPECT_EQ(text == nullptr, failed);
            // Frees the text of a successful run; after a failure text is null and std::free does
            // nothing.
            std::free(text);
        });
    // Guards against an empty test: at least one allocation must really have been made to fail.
    EXPECT_GT(injected, 0u);
}

}  // namespace
