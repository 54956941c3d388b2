// Tests of the DN reader and writer (dnparse.cpp, dnwrite.cpp): tables of
// DN strings written back in every form (RFC 4514's examples among them),
// each checked by hand and, where OpenLDAP's libldap is there, against what
// it writes for the same input in the same run; the space flags; hostile
// input (10,000 RDNs, escapes cut short, bytes that are not UTF-8, #hex of
// odd length, a NUL inside the bytes of ldap_bv2dn); the structures handed
// out; and allocation failures.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "failing_alloc.h"
#include "ldap.h"
#include "test_peers.h"

namespace {

// These bits serve both as read flags for ldap_str2dn and as write flags for ldap_dn2str. kUfn and
// kAd are for writing only: DnRead.Structure expects LDAP_PARAM_ERROR when they are given to the
// reader.
constexpr unsigned kV3 = LDAP_DN_FORMAT_LDAPV3;
// Pretty changes how UTF-8 is written: the bytes C4 8D come out raw, where plain kV3 writes
// \C4\8D.
constexpr unsigned kV3P = LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY;
constexpr unsigned kV2 = LDAP_DN_FORMAT_LDAPV2;
constexpr unsigned kDce = LDAP_DN_FORMAT_DCE;
constexpr unsigned kUfn = LDAP_DN_FORMAT_UFN;
constexpr unsigned kAd = LDAP_DN_FORMAT_AD_CANONICAL;
// Stands for a failed read and a failed write alike, so that a table row, ours() and
// Peer::convert() can be compared as plain strings.
constexpr const char *kRefused = "(refused)";

// OpenLDAP's libldap, loaded with dlopen into a namespace of its own (it
// exports the same names). Its result codes are its own: only success is
// compared.
struct Peer {
    // The DN is passed as void * because the structure belongs to the peer: it must go back to the
    // peer's own dnfree and memfree, never to the ldap_dnfree this test links with.
    int (*str2dn)(const char *, void **, unsigned) = nullptr;
    int (*dn2str)(void *, char **, unsigned) = nullptr;
    void (*dnfree)(void *) = nullptr;
    void (*memfree)(void *) = nullptr;
    // Empty only when the library loaded and all four calls were found; peer() hands out the
    // object on that condition alone.
    std::string error;

    // Takes the first name that loads and looks no further, even if that library then lacks a
    // call. The handle is kept open, since the four pointers lead into the library for the rest of
    // the run.
    Peer() {
        void *h = nullptr;
        for (const char *name : {"libldap.so.2", "libldap-2.5.so.0", "libldap.so"}) {
            // RTLD_LOCAL keeps the peer's symbols out of global lookup, so the direct ldap_* calls
            // in this program do not bind to them. RTLD_NOW makes an unresolved symbol fail here
            // rather than in the middle of a test.
            h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (h != nullptr) break;
        }
        if (h == nullptr) {
            error = "OpenLDAP's libldap cannot be loaded";
            return;
        }
        // The chain stops at the first call not found and leaves the later pointers NULL. The
        // error set below then keeps peer() from handing the object out, so they are not called.
        bool ok = find(h, "ldap_str2dn", &str2dn) && find(h, "ldap_dn2str", &dn2str) &&
                  find(h, "ldap_dnfree", &dnfree) && find(h, "ldap_memfree", &memfree);
        if (!ok) error = "OpenLDAP's libldap lacks its DN calls";
    }

    template <typename Fn>
    static bool find(void *h, const char *name, Fn *fn) {
        // dlsym on a handle also searches the library's dependencies, so a symbol that is found
        // need not come from the library that was opened.
        void *sym = dlsym(h, name);
        Dl_info info;
        // Asks which object the address lies in and wants "libldap" in its path, as in
        // /usr/lib/libldap.so.2. Without this, a function of the same name from elsewhere could be
        // taken for the peer's, and the comparison would prove nothing. The order matters: sym
        // before dladdr, dli_fname before strstr.
        if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr ||
            std::strstr(info.dli_fname, "libldap") == nullptr)
            return false;
        *fn = reinterpret_cast<Fn>(sym);
        return true;
    }

    // in read with read_flags and written with write_flags, or kRefused.
    std::string convert(const char *in, unsigned read_flags, unsigned write_flags) const {
        void *dn = nullptr;
        // Only zero counts as success; a failed read and a failed write both end as kRefused,
        // which is why a row cannot tell at which step the peer gave up.
        if (str2dn(in, &dn, read_flags) != 0) return kRefused;
        char *s = nullptr;
        int rc = dn2str(dn, &s, write_flags);
        std::string out = rc == 0 && s != nullptr ? s : kRefused;
        // Must follow the line above, which copies the text into out; s belongs to the peer and is
        // gone after this.
        memfree(s);
        dnfree(dn);
        return out;
    }
};

// NULL means there is nothing to compare with: the tables then check only their own expected
// strings.
const Peer *peer() {
#ifdef QORLDAP_TEST_WITHOUT_LIBLDAP
    return nullptr;
#else
    // Built on the first call and shared by the later ones, so the library is searched for and
    // loaded once per run.
    static const Peer p;
    return p.error.empty() ? &p : nullptr;
#endif
}

// The same read and write as Peer::convert, through the library under test. *write_rc is set only
// if the read succeeded, so a caller can tell a writer's refusal from a reader's, which the
// returned kRefused alone does not show.
std::string ours(const char *in, unsigned read_flags, unsigned write_flags, int *write_rc = nullptr) {
    LDAPDN dn = nullptr;
    if (ldap_str2dn(in, &dn, read_flags) != LDAP_SUCCESS) return kRefused;
    char *s = nullptr;
    int rc = ldap_dn2str(dn, &s, write_flags);
    if (write_rc != nullptr) *write_rc = rc;
    // The text is copied here because s is released next. After a failed write the release still
    // runs, with whatever the writer left in s; BuiltStructures expects that to be NULL.
    std::string out = rc == LDAP_SUCCESS ? s : kRefused;
    ldap_memfree(s);
    ldap_dnfree(dn);
    return out;
}

// One input, read as kV3 and written in one form. Setting differs does not skip the comparison
// with libldap but turns it round: the two results must then be unequal.
struct WriteCase {
    const char *in;
    unsigned write;
    const char *out;      // kRefused: LDAP_ENCODING_ERROR
    const char *differs;  // why libldap writes otherwise; NULL: it writes the same
};

// Read as LDAP_DN_FORMAT_LDAPV3 (RFC 4514), written in a form.
const WriteCase kWrites[] = {
    // RFC 4514, section 4: the examples, written back as they are (a space
    // inside a value stays, '"' and ',' come back as \22 and \2C, CR as it is).
    {"UID=jsmith,DC=example,DC=net", kV3, "UID=jsmith,DC=example,DC=net", nullptr},
    {"OU=Sales+CN=J.  Smith,DC=example,DC=net", kV3, "OU=Sales+CN=J.  Smith,DC=example,DC=net", nullptr},
    {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", kV3,
     "CN=James \\22Jim\\22 Smith\\2C III,DC=example,DC=net", nullptr},
    {"CN=Before\\0dAfter,DC=example,DC=net", kV3, "CN=Before\rAfter,DC=example,DC=net", nullptr},
    {"1.3.6.1.4.1.1466.0=#04024869", kV3, "1.3.6.1.4.1.1466.0=#04024869", nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87", kV3, "CN=Lu\\C4\\8Di\\C4\\87", nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87", kV3P, "CN=Lu\xc4\x8di\xc4\x87", nullptr},
    {"CN=Lu\xc4\x8di\xc4\x87", kV3, "CN=Lu\\C4\\8Di\\C4\\87", nullptr},
    // Every character a value must not hold as it is, and the ends.
    {"cn=\\2C\\2B\\22\\5C\\3C\\3E\\3B\\3D", kV3, "cn=\\2C\\2B\\22\\5C\\3C\\3E\\3B\\3D", nullptr},
    {"cn=\\ a\\ ,o=\\#x,o=a#", kV3, "cn=\\20a\\20,o=\\23x,o=a#", nullptr},
    {"cn=a\\20\\20", kV3, "cn=a \\20", nullptr},
    {"cn=\\09a\\0a", kV3, "cn=\\09a\\0A", nullptr},
    {"cn=a\\00b", kV3, "cn=a\\00b", nullptr},
    {"cn=a=b", kV3, "cn=a\\3Db", nullptr},
    {"cn=,dc=x", kV3, "cn=,dc=x", nullptr},
    {"cn=#04024869abcd", kV3, "cn=#04024869ABCD", nullptr},
    {" cn = a , o = b ", kV3, "cn=a,o=b", nullptr},
    {"cn=a + sn=b", kV3, "cn=a+sn=b", nullptr},
    {"2.5.4.3=x,c-n=y", kV3, "2.5.4.3=x,c-n=y", nullptr},
    {"", kV3, "", nullptr},
    // Escaped bytes that are not UTF-8 come back escaped.
    {"cn=\\E9", kV3, "cn=\\E9", "libldap refuses to write a value that is not UTF-8"},
    {"cn=\\C4\\8D\\C4", kV3P, "cn=\xc4\x8d\\C4", "libldap refuses to write a value that is not UTF-8"},
    {"cn=\\ED\\A0\\80", kV3P, "cn=\\ED\\A0\\80", "libldap takes an encoded surrogate for UTF-8"},
    // LDAPv2: a backslash before the character; printable ASCII only.
    {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", kV2,
     "CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", nullptr},
    {"cn=\\ a\\ ,o=\\#x", kV2, "cn=\\ a\\ ,o=\\#x", nullptr},
    {"cn=a=b+sn=c\\3Bd", kV2, "cn=a\\=b+sn=c\\;d", nullptr},
    {"1.3.6.1.4.1.1466.0=#04024869", kV2, "1.3.6.1.4.1.1466.0=#04024869", nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87", kV2, kRefused, nullptr},
    {"cn=a\\00b", kV2, kRefused, nullptr},
    // DCE: most significant first.
    {"UID=jsmith,DC=example,DC=net", kDce, "/DC=net/DC=example/UID=jsmith", nullptr},
    {"OU=Sales+CN=J.  Smith,DC=example,DC=net", kDce, "/DC=net/DC=example/OU=Sales,CN=J.  Smith", nullptr},
    {"cn=a/b\\,c\\3Dd\\2B\\22,o=x", kDce, "/o=x/cn=a\\/b\\,c\\=d+\"", nullptr},
    {"cn=\\09", kDce, kRefused, nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87", kDce, kRefused, nullptr},
    // UFN (RFC 1781), with the domain of the trailing dc RDNs.
    {"UID=jsmith,DC=example,DC=net", kUfn, "jsmith, example.net", nullptr},
    {"OU=Sales+CN=J.  Smith,DC=example,DC=net", kUfn, "Sales + J.  Smith, example.net", nullptr},
    {"cn=Bob,o=Foo,c=US", kUfn, "Bob, Foo, US", nullptr},
    {"uid=a\\,b,o=x", kUfn, "a\\2Cb, x", nullptr},
    {"dc=a,ou=b,dc=c", kUfn, "a, b, c", nullptr},
    {"cn=x,DC=a\\2Cb,dc=c", kUfn, "x, a,b.c", nullptr},
    {"dc=a+cn=b,dc=c", kUfn, "a + b, c", nullptr},
    {"cn=x,dc=#0402,dc=c", kUfn, "x, #0402, c", nullptr},
    {"dc=x,domainComponent=y,DC=z", kUfn, "x, y, z", nullptr},
    {"cn=x,dc=,dc=c", kUfn, kRefused, nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87", kUfn | LDAP_DN_PRETTY, "Lu\xc4\x8di\xc4\x87", nullptr},
    // AD canonical names.
    {"UID=jsmith,DC=example,DC=net", kAd, "example.net/jsmith", nullptr},
    {"OU=Sales+CN=J.  Smith,DC=example,DC=net", kAd, "example.net/Sales,J.  Smith", nullptr},
    {"cn=Bob,o=Foo,c=US", kAd, "US/Foo/Bob/", nullptr},
    {"dc=example,dc=com", kAd, "example.com/", nullptr},
    {"cn=a/b\\,c\\3Dd\\5C,o=x", kAd, "x/a\\/b\\,c\\=d\\/", nullptr},
    {"CN=Lu\\C4\\8Di\\C4\\87,dc=x", kAd, "x/Lu\xc4\x8di\xc4\x87", nullptr},
    {"cn=x,dc=#0402,dc=c", kAd, "c/#0402/x", nullptr},
    {"cn=a\\00b", kAd, kRefused, "libldap writes the value cut at its NUL"},
    {"cn=x,dc=,dc=c", kAd, kRefused, "libldap writes bytes it did not initialise for an empty dc value"},
    {"cn=\\E9", kAd, kRefused, nullptr},
};

TEST(DnWrite, Table) {
    const Peer *p = peer();
    for (const WriteCase &c : kWrites) {
        std::string name = std::string(c.in) + " in form " + std::to_string(c.write);
        // Stays LDAP_SUCCESS if ours() cannot even read the input. A row that expects kRefused
        // then fails on the code below, so a refusal in this table has to come from the writer.
        int rc = LDAP_SUCCESS;
        std::string got = ours(c.in, kV3, c.write, &rc);
        EXPECT_EQ(got, c.out) << name;
        if (std::string(c.out) == kRefused) {
            EXPECT_EQ(rc, LDAP_ENCODING_ERROR) << name;
        }
        // The expected string has been checked by now, so without libldap a row loses only the
        // second opinion.
        if (p == nullptr) continue;
        std::string theirs = p->convert(c.in, kV3, c.write);
        if (c.differs == nullptr) {
            EXPECT_EQ(got, theirs) << name << " (libldap)";
        } else {
            // A listed difference must be real: should libldap come to write the same, the row
            // fails and its note has to go.
            EXPECT_NE(got, theirs) << name << ": listed as a difference (" << c.differs << ")";
        }
    }
}

// Both tables pass over the comparison silently when peer() is NULL; this test is where that
// absence is reported.
TEST(DnWrite, QORLDAP_NEEDS_LIBLDAP(PeerLoads)) {
    if (peer() == nullptr) QORLDAP_PEER_MISSING() << "OpenLDAP's libldap cannot be loaded or lacks ldap_str2dn";
}

// Round trips: what is written in LDAPv3 reads back to the same structure
// and is written the same again.
TEST(DnWrite, RoundTrips) {
    // Uses only the inputs of the table. Rows that are refused in their own form, such as the
    // empty dc value in UFN, must still be writable in LDAPv3.
    for (const WriteCase &c : kWrites) {
        std::string once = ours(c.in, kV3, kV3);
        // Needed before the comparisons: "(refused)" is not a readable DN, so if once held it,
        // reading it back would give kRefused again and the checks would pass on nothing.
        ASSERT_NE(once, kRefused) << c.in;
        EXPECT_EQ(ours(once.c_str(), kV3, kV3), once) << c.in;
        // The pedantic reader refuses "cn=a, o=b", so this also shows that the writer puts no
        // optional spaces in: " cn = a , o = b " is written as "cn=a,o=b", which it accepts.
        EXPECT_EQ(ours(once.c_str(), kV3 | LDAP_DN_PEDANTIC, kV3), once) << c.in;
        std::string pretty = ours(c.in, kV3, kV3P);
        // Raw UTF-8 and its hex escapes must decode to the same bytes: the pretty text with C4 8D
        // unescaped is written again as \C4\8D, equal to once.
        EXPECT_EQ(ours(pretty.c_str(), kV3, kV3), once) << c.in;
    }
}

// The counterpart of WriteCase with the read form varying. Writing in LDAPv3 whatever was read
// makes the decoded structure visible: "/o=x/cn=a" read as DCE shows as "cn=a,o=x", so the RDNs
// were turned round.
struct ReadCase {
    const char *in;
    unsigned read;
    const char *out;  // written in LDAPv3; kRefused: LDAP_DECODING_ERROR
    const char *differs;
};

// A form for reading only; BuiltStructures expects the writer to refuse it with LDAP_PARAM_ERROR.
constexpr unsigned kLdap = LDAP_DN_FORMAT_LDAP;
// Still lets through a space at the very start and one after a separating comma, as in " cn=a,
// o=b". It refuses a second space there and spaces around '=' or '+' or before a comma; an escaped
// space is part of the value and stays.
constexpr unsigned kNoLt = LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_P_NOLEADTRAILSPACES;
// Stricter than kNoLt: the leading space and the single space after a comma are refused as well.
constexpr unsigned kNoSp = LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_P_NOSPACEAFTERRDN;
// Pedantic does not mean the same in each form: with LDAPv3 "cn=a, o=b" is refused, while with
// LDAPv2 " cn = a ; o = b " is still read.
constexpr unsigned kPed = LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PEDANTIC;

const ReadCase kReads[] = {
    // The older forms: ';' and quotes in LDAP and LDAPv2 only, "OID." in LDAPv2.
    {"cn=a;o=b", kLdap, "cn=a,o=b", nullptr},
    {"cn=a;o=b", kV3, kRefused, nullptr},
    {"cn=\"Smith, John\",o=x", kLdap, "cn=Smith\\2C John,o=x", nullptr},
    {"cn=\"a\\\"b\" ,o=x", kV2, "cn=a\\22b,o=x", nullptr},
    {"cn=\"Smith, John\",o=x", kV3, kRefused, nullptr},
    {"OID.2.5.4.3=x;oid.2.5.4.4=y", kV2, "2.5.4.3=x,2.5.4.4=y", nullptr},
    {"OID.2.5.4.3=x", kLdap, kRefused, nullptr},
    {"OID.2.5.4.3=x", kV2 | LDAP_DN_PEDANTIC, kRefused, nullptr},
    {"cn=a\\,b", kV2, "cn=a\\2Cb", nullptr},
    {"cn=a\\2Cb", kV2, kRefused, "libldap drops the backslash of a hex escape in LDAPv2 (\"a2Cb\")"},
    {"cn=a\\2Cb", kV2 | LDAP_DN_PEDANTIC, kRefused, nullptr},
    {" cn = a ; o = b ", kV2 | LDAP_DN_PEDANTIC, "cn=a,o=b", nullptr},
    // DCE.
    {"/o=x/cn=a", kDce, "cn=a,o=x", nullptr},
    {"/o=x/cn=a,sn=b", kDce, "cn=a+sn=b,o=x", nullptr},
    {"/o=x/cn=a\\/b\\,c\\=d", kDce, "cn=a/b\\2Cc\\3Dd,o=x", nullptr},
    {"/o=x /cn= a", kDce, "cn=a,o=x", nullptr},
    {"/o=x/", kDce, kRefused, nullptr},
    {"o=x/cn=a", kDce, kRefused, nullptr},
    {"/o=x/cn=a", kV3, kRefused, nullptr},
    // The space flags.
    {" cn=a, o=b", kNoLt, "cn=a,o=b", nullptr},
    {"cn=a,  o=b", kNoLt, kRefused, nullptr},
    {"cn = a", kNoLt, kRefused, nullptr},
    {"cn= a", kNoLt, kRefused, nullptr},
    {"cn=a ,o=b", kNoLt, kRefused, nullptr},
    {"cn=a + sn=b", kNoLt, kRefused, nullptr},
    {"cn=a\\ ,o=b", kNoLt, "cn=a\\20,o=b", nullptr},
    {" cn=a,o=b", kNoSp, kRefused, nullptr},
    {"cn=a, o=b", kNoSp, kRefused, nullptr},
    {"cn = a", kNoSp, kRefused, nullptr},
    {"cn=a,o=b", kNoSp, "cn=a,o=b", nullptr},
    {"cn=a, o=b", kPed, kRefused, nullptr},
    {"cn=a,o=b", kPed, "cn=a,o=b", nullptr},
    // Types.
    {"01.2=x,1=y", kV3, "01.2=x,1=y", nullptr},
    {"-cn=x", kV3, kRefused, nullptr},
    {"cn_x=y", kV3, kRefused, nullptr},
    {"1cn=x", kV3, kRefused, nullptr},
    {"1..2=x", kV3, kRefused, nullptr},
    // Hostile and malformed: the RDNs around separators, escapes cut short,
    // #hex of odd length or none, characters a value must not hold, bytes
    // that are not UTF-8.
    {",", kV3, kRefused, nullptr},
    {"cn=a,", kV3, kRefused, nullptr},
    {",cn=a", kV3, kRefused, nullptr},
    {"cn=a,,o=b", kV3, kRefused, nullptr},
    {"cn=a+", kV3, kRefused, nullptr},
    {"cn", kV3, kRefused, nullptr},
    {"=a", kV3, kRefused, nullptr},
    {"cn=a\\", kV3, kRefused, nullptr},
    {"cn=\\4", kV3, kRefused, nullptr},
    {"cn=\\4g", kV3, kRefused, nullptr},
    {"cn=a\\zz", kV3, kRefused, nullptr},
    {"cn=#0402486", kV3, kRefused, nullptr},
    {"cn=#0", kV3, kRefused, nullptr},
    {"cn=#", kV3, kRefused, nullptr},
    {"cn=# ", kV3, kRefused, "libldap takes \"# \" for an empty BINARY value"},
    {"cn=#0402x", kV3, kRefused, nullptr},
    {"cn=##", kV3, kRefused, nullptr},
    {"cn=a\"b", kV3, kRefused, nullptr},
    {"cn=x<y>z", kV3, kRefused, nullptr},
    {"cn=a;b", kLdap, kRefused, nullptr},
    {"cn=a+b", kV3, kRefused, nullptr},
    // Raw bytes that are not UTF-8 (libldap reads them, then refuses to
    // write them, so the strings compare alike).
    {"cn=\"a", kLdap, kRefused, nullptr},
    {"cn=\"a\"b", kLdap, kRefused, nullptr},
    {"cn=\xff", kV3, kRefused, nullptr},
    {"cn=a\xc3", kV3, kRefused, nullptr},
    {"cn=\xc0\x80", kV3, kRefused, nullptr},
};

TEST(DnRead, Table) {
    const Peer *p = peer();
    for (const ReadCase &c : kReads) {
        std::string name = std::string(c.in) + " read as " + std::to_string(c.read);
        // A pointer that is not NULL to start with, so that the check for NULL below shows the
        // reader cleared it on failure. It must never be followed or freed, only overwritten.
        LDAPDN dn = reinterpret_cast<LDAPDN>(&name);
        int rc = ldap_str2dn(c.in, &dn, c.read);
        if (std::string(c.out) == kRefused) {
            EXPECT_EQ(rc, LDAP_DECODING_ERROR) << name;
            EXPECT_EQ(dn, nullptr) << name;
        }
        // Runs for refused rows too, with the NULL just checked.
        ldap_dnfree(dn);
        // Reads the input a second time, since the first read was there for its result code and
        // pointer. For a refused row ours() stops at the read.
        std::string got = ours(c.in, c.read, kV3);
        EXPECT_EQ(got, c.out) << name;
        if (p == nullptr) continue;
        std::string theirs = p->convert(c.in, c.read, kV3);
        if (c.differs == nullptr) {
            EXPECT_EQ(got, theirs) << name << " (libldap)";
        } else {
            // As in DnWrite.Table, a listed difference that no longer exists fails the row.
            EXPECT_NE(got, theirs) << name << ": listed as a difference (" << c.differs << ")";
        }
    }
}

// What ldap_str2dn hands out: types as written, values decoded, the flags.
TEST(DnRead, Structure) {
    LDAPDN dn = nullptr;
    // One input for each kind of AVA: two plain strings in one RDN, a #hex value, and a value with
    // a NUL inside.
    ASSERT_EQ(ldap_str2dn("OU=Sales+CN=J.  Smith,1.3.6.1.4.1.1466.0=#04024869,cn=a\\00b", &dn, kV3), LDAP_SUCCESS);
    ASSERT_NE(dn, nullptr);
    // The indexes say where the AVA must be found, as dn[rdn][ava]. Values are given with a length
    // where they hold bytes a C string cannot, such as the three bytes of a\00b.
    struct Want {
        size_t rdn, ava;
        std::string attr, value;
        unsigned flags;
    } wants[] = {
        {0, 0, "OU", "Sales", LDAP_AVA_STRING | LDAP_AVA_FREE_VALUE},
        {0, 1, "CN", "J.  Smith", LDAP_AVA_STRING | LDAP_AVA_FREE_VALUE},
        {1, 0, "1.3.6.1.4.1.1466.0", std::string("\x04\x02Hi", 4), LDAP_AVA_BINARY | LDAP_AVA_FREE_VALUE},
        {2, 0, "cn", std::string("a\0b", 3), LDAP_AVA_NONPRINTABLE | LDAP_AVA_FREE_VALUE},
    };
    for (const Want &w : wants) {
        const LDAPAVA *a = dn[w.rdn][w.ava];
        // Built from the length, not up to the first NUL, or the value of the last AVA would be
        // cut to "a".
        EXPECT_EQ(std::string(a->la_attr.bv_val, a->la_attr.bv_len), w.attr);
        // Attribute and value each have a NUL after their last byte that bv_len does not count, so
        // they can also be used as C strings.
        EXPECT_EQ(a->la_attr.bv_val[a->la_attr.bv_len], '\0');
        EXPECT_EQ(std::string(a->la_value.bv_val, a->la_value.bv_len), w.value) << w.attr;
        EXPECT_EQ(a->la_value.bv_val[a->la_value.bv_len], '\0');
        EXPECT_EQ(a->la_flags, w.flags) << w.attr;
    }
    // Both levels end in a NULL pointer. RDN 0 has two AVAs, so its end is at index 2; the DN has
    // three RDNs, so its end is at index 3.
    EXPECT_EQ(dn[0][2], nullptr);
    EXPECT_EQ(dn[1][1], nullptr);
    EXPECT_EQ(dn[3], nullptr);
    ldap_dnfree(dn);

    // The empty DN and LDAP_DN_SKIP give NULL.
    dn = reinterpret_cast<LDAPDN>(&wants);
    // An empty DN is a success that gives NULL, so callers must go by the result code and not by
    // the pointer. The junk put in dn just before shows that NULL is really stored.
    EXPECT_EQ(ldap_str2dn("", &dn, kV3), LDAP_SUCCESS);
    EXPECT_EQ(dn, nullptr);
    EXPECT_EQ(ldap_str2dn("cn=a", &dn, kV3 | LDAP_DN_SKIP), LDAP_SUCCESS);
    EXPECT_EQ(dn, nullptr);
    // LDAP_DN_SKIP drops only the result: the string is still checked, and an escape cut short is
    // refused as usual.
    EXPECT_EQ(ldap_str2dn("cn=a\\", &dn, kV3 | LDAP_DN_SKIP), LDAP_DECODING_ERROR);
    EXPECT_EQ(ldap_str2dn(nullptr, &dn, kV3), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_str2dn("cn=a", nullptr, kV3), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_str2dn("cn=a", &dn, kUfn), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_str2dn("cn=a", &dn, kAd), LDAP_PARAM_ERROR);
}

TEST(DnRead, ManyRdns) {
    std::string big;
    // Gives cn=n0,cn=n1 and so on, with no space and nothing to escape. The writer's output must
    // therefore equal the input byte for byte.
    for (int i = 0; i < 10000; i++) big += (i == 0 ? "" : ",") + std::string("cn=n") + std::to_string(i);
    LDAPDN dn = nullptr;
    ASSERT_EQ(ldap_str2dn(big.c_str(), &dn, kV3), LDAP_SUCCESS);
    size_t n = 0;
    while (dn[n] != nullptr) n++;
    EXPECT_EQ(n, 10000u);
    char *s = nullptr;
    ASSERT_EQ(ldap_dn2str(dn, &s, kV3), LDAP_SUCCESS);
    EXPECT_EQ(std::string(s), big);
    ldap_memfree(s);
    ldap_dnfree(dn);
    // And 10,000 AVAs in one RDN.
    std::string wide(big);
    // The names hold no comma of their own, so this turns each separator, and nothing else, into
    // '+': one RDN with all the AVAs.
    for (char &c : wide) c = c == ',' ? '+' : c;
    ASSERT_EQ(ldap_str2dn(wide.c_str(), &dn, kV3), LDAP_SUCCESS);
    ASSERT_EQ(ldap_dn2str(dn, &s, kV3), LDAP_SUCCESS);
    EXPECT_EQ(std::string(s), wide);
    ldap_memfree(s);
    ldap_dnfree(dn);
}

// ldap_bv2dn reads only the bytes given: each case is copied into a block of
// exactly its length, so that a read past it is caught by the sanitizers.
TEST(DnRead, Bv2dnBounded) {
    // Each rc must hold for all three forms in the loop, though the reason can differ: an unclosed
    // quote is refused in LDAPv3 for the quote itself, and in the older forms for the missing end.
    struct {
        std::string bytes;
        int rc;
        const char *out;
    } cases[] = {
        {"cn=a", LDAP_SUCCESS, "cn=a"},
        {std::string("cn=a\0b", 6), LDAP_DECODING_ERROR, nullptr},
        {std::string("\0", 1), LDAP_DECODING_ERROR, nullptr},
        {"cn=a\\", LDAP_DECODING_ERROR, nullptr},
        {"cn=\\4", LDAP_DECODING_ERROR, nullptr},
        {"cn=#040", LDAP_DECODING_ERROR, nullptr},
        {"cn=\"ab", LDAP_DECODING_ERROR, nullptr},
        {"cn=a\xe2\x82", LDAP_DECODING_ERROR, nullptr},
        {"OID.", LDAP_DECODING_ERROR, nullptr},
        {"cn=a,o=b ", LDAP_SUCCESS, "cn=a,o=b"},
        {"", LDAP_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        // The extra byte is not part of the value and is left out of bv_len. It is set to 'x' only
        // after the loop over the forms.
        char *block = static_cast<char *>(std::malloc(c.bytes.size() + 1));
        std::memcpy(block, c.bytes.data(), c.bytes.size());
        struct berval bv = {static_cast<ber_len_t>(c.bytes.size()), block};
        for (unsigned form : {kV3, kLdap, kV2}) {
            LDAPDN dn = nullptr;
            int rc = ldap_bv2dn_x(&bv, &dn, form, nullptr);
            EXPECT_EQ(rc, c.rc) << c.bytes << " form " << form;
            if (rc == LDAP_SUCCESS) {
                struct berval out = {0, nullptr};
                ASSERT_EQ(ldap_dn2bv_x(dn, &out, kV3, nullptr), LDAP_SUCCESS);
                // Built from bv_len, so the length handed out is checked along with the bytes.
                EXPECT_EQ(std::string(out.bv_val, out.bv_len), c.out);
                ldap_memfree(out.bv_val);
            }
            ldap_dnfree(dn);
        }
        // Not NUL-terminated: the byte after the given length is garbage.
        block[c.bytes.size()] = 'x';
        LDAPDN dn = nullptr;
        // With 'x' after the end, a reader that looked past bv_len would go wrong: the empty case
        // would no longer be an empty DN, and in "cn=a\" the backslash would seem to have a
        // character after it. Only success or failure is compared here.
        EXPECT_EQ(ldap_bv2dn(&bv, &dn, kV3) == LDAP_SUCCESS, c.rc == LDAP_SUCCESS) << c.bytes;
        ldap_dnfree(dn);
        std::free(block);
    }
}

TEST(DnRdn, ReadAndWrite) {
    LDAPRDN rdn = nullptr;
    char *next = nullptr;
    const char *in = "cn=a+sn=b\\2C,o=x";
    ASSERT_EQ(ldap_str2rdn(in, &rdn, &next, kV3), LDAP_SUCCESS);
    // "cn=a+sn=b\2C" is 12 characters, so next points at the comma itself: the separator is left
    // for the caller to step over.
    EXPECT_EQ(next, in + 12);
    // One RDN written five ways. The value's own comma is escaped in each, as \2C or as a
    // backslash and comma; in DCE and AD that keeps it apart from the plain comma that joins the
    // AVAs.
    struct {
        unsigned form;
        const char *out;
    } forms[] = {{kV3, "cn=a+sn=b\\2C"}, {kV2, "cn=a+sn=b\\,"}, {kDce, "cn=a,sn=b\\,"},
                 {kUfn, "a + b\\2C"},    {kAd, "a,b\\,"}};
    for (const auto &f : forms) {
        char *s = nullptr;
        ASSERT_EQ(ldap_rdn2str(rdn, &s, f.form), LDAP_SUCCESS) << f.form;
        EXPECT_STREQ(s, f.out);
        ldap_memfree(s);
    }
    ldap_rdnfree(rdn);
    ASSERT_EQ(ldap_str2rdn("cn=a", &rdn, &next, kV3), LDAP_SUCCESS);
    // With no RDN to follow, next is at the terminating NUL and not NULL, so a caller can test
    // *next after each success.
    EXPECT_EQ(*next, '\0');
    ldap_rdnfree(rdn);
    // Unlike ldap_str2dn, which takes the empty string for an empty DN, the RDN reader needs at
    // least one AVA.
    EXPECT_EQ(ldap_str2rdn("", &rdn, &next, kV3), LDAP_DECODING_ERROR);
    EXPECT_EQ(rdn, nullptr);
    // The next pointer is optional: passing NULL for it still gives the ordinary decoding error.
    EXPECT_EQ(ldap_str2rdn("cn=a\\", &rdn, nullptr, kV3), LDAP_DECODING_ERROR);
    char *s = nullptr;
    EXPECT_EQ(ldap_rdn2str(nullptr, &s, kV3), LDAP_PARAM_ERROR);
}

// The writer over structures a program builds: types it must refuse, the
// forms it cannot write, a NULL DN.
TEST(DnWrite, BuiltStructures) {
    // Arrays and not literals, because bv_val is a plain char *. The whole structure lives on the
    // stack, so it must not be given to ldap_dnfree; only the strings written from it are
    // released.
    char attr[] = "cn", bad_attr[] = "c n", value[] = "a";
    LDAPAVA ava = {{2, attr}, {1, value}, LDAP_AVA_STRING};
    LDAPAVA bad = {{3, bad_attr}, {1, value}, LDAP_AVA_STRING};
    LDAPAVA *rdn[] = {&ava, nullptr};
    LDAPAVA *bad_rdn[] = {&bad, nullptr};
    LDAPRDN dn[] = {rdn, nullptr};
    LDAPRDN bad_dn[] = {bad_rdn, nullptr};
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_dn2str(dn, &s, kV3), LDAP_SUCCESS);
    EXPECT_STREQ(s, "cn=a");
    ldap_memfree(s);
    // The space in "c n" makes the type unwritable. s still holds the address just freed, so the
    // NULL check that follows shows the writer cleared it.
    EXPECT_EQ(ldap_dn2str(bad_dn, &s, kV3), LDAP_ENCODING_ERROR);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ldap_dn2str(dn, &s, LDAP_DN_FORMAT_LDAP), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_dn2str(dn, &s, 0x60), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_dn2str(dn, nullptr, kV3), LDAP_PARAM_ERROR);
    // A length of 1 with no bytes is a bad argument, not an encoding error. dn reaches ava through
    // rdn and so sees the change, which is why this comes after the writes that need a good value.
    ava.la_value.bv_val = nullptr;
    EXPECT_EQ(ldap_dn2str(dn, &s, kV3), LDAP_PARAM_ERROR);
    for (unsigned form : {kV3, kV2, kDce, kUfn, kAd}) {
        // A NULL DN is the empty DN and gives an allocated "" in every form, not a NULL string, so
        // it has to be freed like the others.
        ASSERT_EQ(ldap_dn2str(nullptr, &s, form), LDAP_SUCCESS);
        EXPECT_STREQ(s, "");
        ldap_memfree(s);
    }
}

// Each call reads one form and writes another in one step, and reports failure only by returning
// NULL. The empty string is no failure: it gives "".
TEST(DnConvert, Strings) {
    struct {
        // The ldap_dn2dcedn row shows that input in the older syntax, with ';' and quotes, is
        // taken. ldap_dcedn2dn wants the leading '/', and refuses the hex escape \2C.
        char *(*fn)(const char *);
        const char *in, *out;
    } cases[] = {
        {ldap_dn2ufn, "cn=a,dc=b,dc=c", "a, b.c"},
        {ldap_dn2dcedn, "cn=a;o=\"b,c\"", "/o=b\\,c/cn=a"},
        {ldap_dcedn2dn, "/dc=c/dc=b/cn=a", "cn=a,dc=b,dc=c"},
        {ldap_dcedn2dn, "/o=x/cn=a;b", "cn=a\\3Bb,o=x"},
        {ldap_dn2ad_canonical, "cn=a,dc=b,dc=c", "b.c/a"},
        {ldap_dn2ad_canonical, "cn=Lu\\C4\\8Di,dc=x", "x/Lu\xc4\x8di"},
        {ldap_dn2ufn, "", ""},
        {ldap_dn2dcedn, "", ""},
        {ldap_dcedn2dn, "", ""},
        {ldap_dn2ad_canonical, "", ""},
        {ldap_dn2ufn, "cn", nullptr},
        {ldap_dn2dcedn, "cn", nullptr},
        {ldap_dcedn2dn, "cn=a", nullptr},
        {ldap_dcedn2dn, "/o=x/cn=a\\2Cb", nullptr},
        {ldap_dn2ad_canonical, "cn", nullptr},
        {ldap_dn2ad_canonical, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char *s = c.fn(c.in);
        if (c.out == nullptr) {
            EXPECT_EQ(s, nullptr) << (c.in != nullptr ? c.in : "NULL");
        } else {
            ASSERT_NE(s, nullptr) << c.in;
            EXPECT_STREQ(s, c.out);
        }
        ldap_memfree(s);
    }
}

// Every allocation that fails gives LDAP_NO_MEMORY with nothing handed out
// and nothing left allocated (the sanitizer build finds leaks).
TEST(DnAlloc, EveryFailure) {
    // Has a two-valued RDN, a plain one and a #hex value, so that failures fall in different parts
    // of the reader.
    const char *in = "OU=Sales+CN=J.  Smith,DC=example,1.3.6.1.4.1.1466.0=#04024869";
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            LDAPDN dn = nullptr;
            int rc = ldap_str2dn(in, &dn, kV3);
            // The code and the pointer must agree on every attempt. The checks sit in this
            // callback because dn is local to it, so the one that runs after each attempt has
            // nothing to do.
            EXPECT_EQ(rc == LDAP_SUCCESS, dn != nullptr);
            if (rc != LDAP_SUCCESS) {
                EXPECT_EQ(rc, LDAP_NO_MEMORY);
            }
            ldap_dnfree(dn);
        },
        [](unsigned, bool) {});
    // Guards the test itself: if no allocation were made to fail, the checks above would pass
    // without having tried anything.
    EXPECT_GT(failures, 5u);
    LDAPDN dn = nullptr;
    // Read once with no failures forced, then written by all the attempts below. A failed write
    // must leave it whole, as the next attempt and the next form use it again.
    ASSERT_EQ(ldap_str2dn(in, &dn, kV3), LDAP_SUCCESS);
    for (unsigned form : {kV3, kUfn, kAd, kDce}) {
        failures = qorldap_test::for_each_allocation_failure(
            [&] {
                char *s = nullptr;
                int rc = ldap_dn2str(dn, &s, form);
                EXPECT_EQ(rc == LDAP_SUCCESS, s != nullptr);
                if (rc != LDAP_SUCCESS) {
                    EXPECT_EQ(rc, LDAP_NO_MEMORY);
                }
                ldap_memfree(s);
            },
            [](unsigned, bool) {});
        // The string handed out has to be allocated, so each form has at least one allocation that
        // can fail.
        EXPECT_GE(failures, 1u);
    }
    ldap_dnfree(dn);
}

}  // namespace
