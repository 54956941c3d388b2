// Tests of LDIF without a server: the examples of RFC 2849 read and written
// back, round trips of values that need base64, folding at the widths
// ldapsearch folds at, hostile input, the reader over a FILE, URL values, and
// every allocation of the reader and the writer failing in turn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap.h"

namespace {

// ---- Helpers ------------------------------------------------------------------------

struct Read {
    int rc = LDAP_SUCCESS;        // the first failure, or LDAP_SUCCESS
    std::string error;            // its text
    unsigned long line = 0;       // its line
    // Owned by whoever holds the Read, which has no destructor: each test hands it to free_all
    // when done. Records read before a failure are kept here too.
    std::vector<LDAPLDIFRecord *> records;
};

// Clearing the list after freeing makes a second call harmless and lets the same Read be assigned
// again, as DescriptionsKeptAndGathered does with its r.
void free_all(Read *r) {
    for (LDAPLDIFRecord *rec : r->records) ldap_ldif_record_free(rec);
    r->records.clear();
}

// Reads every record of text, up to the first failure.
Read read_all(const std::string &text, unsigned flags = 0, const LDAPLDIFLimits *limits = nullptr) {
    Read out;
    LDAPLDIFReader *reader = nullptr;
    EXPECT_EQ(ldap_ldif_reader_new_memory(text.data(), text.size(), flags, &reader), LDAP_SUCCESS);
    if (reader == nullptr) return out;
    // The limits go in before the first read, so that they bind from the first line on. Without
    // them the reader keeps the bounds it was made with.
    if (limits != nullptr) ldap_ldif_reader_set_limits(reader, limits);
    for (;;) {
        // Starts as null for each call, so that the check after a failure would notice a
        // half-built record handed out together with an error code.
        LDAPLDIFRecord *rec = nullptr;
        int rc = ldap_ldif_read_record(reader, &rec);
        if (rc != LDAP_SUCCESS) {
            EXPECT_EQ(rec, nullptr);
            out.rc = rc;
            // The text is copied into the std::string while the reader still exists. The same call
            // fills in the line number through its second argument.
            out.error = ldap_ldif_reader_error(reader, &out.line);
            break;
        }
        // Success without a record is the end of the input, so the loop has two ways out: a
        // failure, which sets rc, and this one, which leaves rc at LDAP_SUCCESS.
        if (rec == nullptr) break;
        out.records.push_back(rec);
    }
    // The records stay valid after their reader is gone: the callers look at them and free them
    // later.
    ldap_ldif_reader_free(reader);
    return out;
}

// Writes records with a writer to a buffer.
std::string write_all(const std::vector<LDAPLDIFRecord *> &records, int wrap, unsigned flags = 0) {
    // A null FILE makes the writer collect its output in memory, from where ldap_ldif_writer_take
    // fetches it below.
    LDAPLDIFWriter *w = nullptr;
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, wrap, flags, &w), LDAP_SUCCESS);
    for (const LDAPLDIFRecord *r : records) EXPECT_EQ(ldap_ldif_write_record(w, r), LDAP_SUCCESS);
    char *text = nullptr;
    size_t len = 0;
    // The taken text now belongs to the caller and is released with std::free, apart from the
    // writer, which still has to be freed.
    EXPECT_EQ(ldap_ldif_writer_take(w, &text, &len), LDAP_SUCCESS);
    std::string out(text, len);
    std::free(text);
    EXPECT_EQ(ldap_ldif_writer_free(w), LDAP_SUCCESS);
    return out;
}

// Reads text, writes it back without folding and returns that.
std::string rewrite(const std::string &text, unsigned flags = 0, int wrap = LDAP_LDIF_WRAP_NONE) {
    // The flags reach the reader alone; the writing side always asks for the version line. A text
    // has to start with "version: 1" itself if it is to come back unchanged, as those passed here
    // do.
    Read r = read_all(text, flags);
    EXPECT_EQ(r.rc, LDAP_SUCCESS) << r.error;
    std::string out = write_all(r.records, wrap, LDAP_LDIF_WRITE_VERSION);
    free_all(&r);
    return out;
}

// An LDAP_MOD_BVALUES modification over string values, owning them.
struct Mods {
    // The strings are the storage that the berval and LDAPMod pointers below refer to. They must
    // not move or change while list is in use, and a copy of a Mods would still point into the
    // object it was copied from, so each test builds its own in place.
    std::vector<std::string> types;
    std::vector<std::vector<std::string>> values;
    std::vector<LDAPMod> mods;
    std::vector<std::vector<berval>> bvs;
    std::vector<std::vector<berval *>> ptrs;
    std::vector<LDAPMod *> list;

    Mods(std::initializer_list<std::pair<std::string, std::vector<std::string>>> attrs) {
        for (const auto &[t, v] : attrs) {
            types.push_back(t);
            values.push_back(v);
        }
        // Each outer vector gets its final size before an address is taken. Growing mods or bvs
        // later would move their elements and leave ptrs and list pointing at the old places.
        mods.resize(types.size());
        bvs.resize(types.size());
        ptrs.resize(types.size());
        for (size_t i = 0; i < types.size(); i++) {
            for (const std::string &v : values[i])
                bvs[i].push_back({static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())});
            // Done in a second pass, once bvs[i] has stopped growing, because push_back may move
            // the bervals whose addresses are stored here.
            for (berval &bv : bvs[i]) ptrs[i].push_back(&bv);
            // The C interface finds the end of the values by a null pointer. An attribute given
            // without values gets a list holding just this terminator.
            ptrs[i].push_back(nullptr);
            mods[i].mod_op = LDAP_MOD_BVALUES;
            mods[i].mod_type = const_cast<char *>(types[i].c_str());
            mods[i].mod_bvalues = ptrs[i].data();
            list.push_back(&mods[i]);
        }
        // Also what makes an empty Mods usable: list then holds one null pointer, a valid
        // modification list of no entries, which the folding test uses to write a DN alone.
        list.push_back(nullptr);
    }
    LDAPMod **get() { return list.data(); }
};

// Writes one record from a DN and modifications, with flags 0 and thus no version line. The result
// has no changetype line either, so read_all takes it back as the content of an entry.
std::string write_mods(const char *dn, LDAPMod **mods, int wrap = LDAP_LDIF_WRAP_DEFAULT) {
    LDAPLDIFWriter *w = nullptr;
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, wrap, 0, &w), LDAP_SUCCESS);
    EXPECT_EQ(ldap_ldif_write_mods(w, dn, mods), LDAP_SUCCESS);
    char *text = nullptr;
    // The length is not asked for, so the text is used as a C string. That loses nothing here,
    // because a value holding a NUL byte is written in base64.
    EXPECT_EQ(ldap_ldif_writer_take(w, &text, nullptr), LDAP_SUCCESS);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    ldap_ldif_writer_free(w);
    return out;
}

// The values of the attribute type of a record's LDAPMod.
std::vector<std::string> values_of(const LDAPLDIFRecord *r, const char *type) {
    // Gathers from each LDAPMod whose type matches, ignoring case. The whole description is
    // compared, options included, so "ou" does not find the values of "ou;lang-ja". An unknown
    // type, or a modification without values, gives an empty vector.
    std::vector<std::string> out;
    for (LDAPMod **m = r->lr_mods; m != nullptr && *m != nullptr; m++) {
        if (strcasecmp((*m)->mod_type, type) != 0) continue;
        for (berval **v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; v++)
            out.emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    return out;
}

// ---- The examples of RFC 2849 -------------------------------------------------------------
//
// Written here from the RFC's section "Examples" as this machine has no copy
// of the RFC (from memory; the base64 values were checked to decode to the
// texts the RFC gives for them). Each is read and written back without
// folding, and the result must be the example but for what RFC 2849 lets
// two writers of the same records differ in:
//  - comment lines are dropped (they are not part of any record);
//  - "type:value" is written "type: value" (FILL is optional space);
//  - lines the example folds are written unfolded (folding is free);
//  - "changetype: moddn" would come back as "modrdn" (the same change);
//  - the value of userpassword is written in base64 (any value may be);
//  - a URL value is written as its contents, in base64 when they need it;
//  - every record ends with an empty line, the last one included.
// The expected texts below spell out each example after those changes.

const char kExample1[] =
    "version: 1\n"
    "dn: cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Barbara Jensen\n"
    "cn: Barbara J Jensen\n"
    "cn: Babs Jensen\n"
    "sn: Jensen\n"
    "uid: bjensen\n"
    "telephonenumber: +1 408 555 1212\n"
    "description: A big sailing fan.\n"
    "\n"
    "dn: cn=Bjorn Jensen, ou=Accounting, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Bjorn Jensen\n"
    "sn: Jensen\n"
    "telephonenumber: +1 408 555 1212\n";

// Two things are tried at once: no space after the colon, and a fold in the middle of a word. The
// one space that starts the continuation line is the fold mark and is dropped, so "sea" and "rch"
// must join to "search".
const char kExample2[] =
    "version: 1\n"
    "dn:cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\n"
    "objectclass:top\n"
    "objectclass:person\n"
    "objectclass:organizationalPerson\n"
    "cn:Barbara Jensen\n"
    "cn:Barbara J Jensen\n"
    "cn:Babs Jensen\n"
    "sn:Jensen\n"
    "uid:bjensen\n"
    "telephonenumber:+1 408 555 1212\n"
    "description:Babs is a big sailing fan, and travels extensively in sea\n"
    " rch of perfect sailing conditions.\n"
    "title:Product Manager, Rod and Reel Division\n";
// The same records as the writer puts them: one space after each colon, the description on one
// line, and the empty line that ends a record.
const char kExample2Written[] =
    "version: 1\n"
    "dn: cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Barbara Jensen\n"
    "cn: Barbara J Jensen\n"
    "cn: Babs Jensen\n"
    "sn: Jensen\n"
    "uid: bjensen\n"
    "telephonenumber: +1 408 555 1212\n"
    "description: Babs is a big sailing fan, and travels extensively in search of perfect sailing conditions.\n"
    "title: Product Manager, Rod and Reel Division\n"
    "\n";

const char kExample3Base64[] =
    "V2hhdCBhIGNhcmVmdWwgcmVhZGVyIHlvdSBhcmUhICBUaGlzIHZhbHVlIGlzIGJhc2UtNjQtZW5jb2RlZCBiZWNhdXNlIGl0IGhhcyBhIGNvbnRyb2wg"
    "Y2hhcmFjdGVyIGluIGl0IChhIENSKS4NICBCeSB0aGUgd2F5LCB5b3Ugc2hvdWxkIHJlYWxseSBnZXQgb3V0IG1vcmUu";
// A std::string, so that the example and its expected text can both be built from it. It must stay
// above kExample3: objects of one source file are initialised in the order they are defined.
const std::string kExample3Head =
    "version: 1\n"
    "dn: cn=Gern Jensen, ou=Product Testing, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Gern Jensen\n"
    "cn: Gern O Jensen\n"
    "sn: Jensen\n"
    "uid: gernj\n"
    "telephonenumber: +1 408 555 1212\n";
// The value is cut after 76 characters and goes on behind a newline and one space. The reader has
// to join the two parts before it decodes them.
const std::string kExample3 = kExample3Head + "description:: " + std::string(kExample3Base64, 76) + "\n " +
                              std::string(kExample3Base64 + 76) + "\n";

// Example 4 names /usr/local/directory/photos/hjensen.jpg; the test puts a
// file of its own in its place.
const char kExample4Head[] =
    "version: 1\n"
    "dn: cn=Horatio Jensen, ou=Product Testing, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Horatio Jensen\n"
    "cn: Horatio N Jensen\n"
    "sn: Jensen\n"
    "uid: hjensen\n"
    "telephonenumber: +1 408 555 1212\n";

// Besides base64 DNs and options, this example has a comment that goes on over a continuation
// line: the line starting with a space after "# givenname;lang-ja;phonetic::" belongs to the
// comment and must vanish with it.
const char kExample5[] =
    "version: 1\n"
    "dn:: b3U95Za25qWt6YOoLG89QWlyaXVz\n"
    "# dn:: ou=<JapaneseOU>,o=Airius\n"
    "objectclass: top\n"
    "objectclass: organizationalUnit\n"
    "ou:: 5Za25qWt6YOo\n"
    "# ou:: <JapaneseOU>\n"
    "ou;lang-ja:: 5Za25qWt6YOo\n"
    "# ou;lang-ja:: <JapaneseOU>\n"
    "ou;lang-ja;phonetic:: 44GI44GE44GO44KH44GG44G2\n"
    "# ou;lang-ja:: <JapaneseOU_in_phonetic_representation>\n"
    "ou;lang-en: Sales\n"
    "description: Japanese office\n"
    "\n"
    "dn:: dWlkPXJvZ2FzYXdhcmEsb3U95Za25qWt6YOoLG89QWlyaXVz\n"
    "# dn:: uid=<uid>,ou=<JapaneseOU>,o=Airius\n"
    "userpassword: {SHA}O3HSv1MusyL4kTjP+HKI5uxuNoM=\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "objectclass: inetOrgPerson\n"
    "uid: rogasawara\n"
    "mail: rogasawara@airius.co.jp\n"
    "givenname;lang-ja:: 44Ot44OJ44OL44O8\n"
    "# givenname;lang-ja:: <JapaneseGivenname>\n"
    "sn;lang-ja:: 5bCP56yg5Y6f\n"
    "# sn;lang-ja:: <JapaneseSn>\n"
    "cn;lang-ja:: 5bCP56yg5Y6fIOODreODieODi+ODvA==\n"
    "# cn;lang-ja:: <JapaneseCn>\n"
    "title;lang-ja:: 5Za25qWt6YOoIOmDqOmVtw==\n"
    "# title;lang-ja:: <JapaneseTitle>\n"
    "preferredlanguage: ja\n"
    "givenname;lang-ja;phonetic:: 44KN44Gp44Gr44O8\n"
    "# givenname;lang-ja;phonetic::\n"
    " <JapaneseGivenname_in_phonetic_representation_kana>\n"
    "sn;lang-ja;phonetic:: 44GK44GM44GV44KP44KJ\n"
    "# sn;lang-ja;phonetic:: <JapaneseSn_in_phonetic_representation_kana>\n"
    "cn;lang-ja;phonetic:: 44GK44GM44GV44KP44KJIOOCjeOBqeOBq+ODvA==\n"
    "# cn;lang-ja;phonetic:: <JapaneseCn_in_phonetic_representation_kana>\n"
    "title;lang-ja;phonetic:: 44GI44GE44GO44KH44GG44G2IOOBtuOBoeOCh+OBhg==\n"
    "# title;lang-ja;phonetic::\n"
    "# <JapaneseTitle_in_phonetic_representation_kana>\n"
    "givenname;lang-en: Rodney\n"
    "sn;lang-en: Ogasawara\n"
    "cn;lang-en: Rodney Ogasawara\n"
    "title;lang-en: Sales, Director\n";

// Example 6 (its add holds a URL value, like example 4).
const char kExample6Add[] =
    "version: 1\n"
    "# Add a new entry\n"
    "dn: cn=Fiona Jensen, ou=Marketing, dc=airius, dc=com\n"
    "changetype: add\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Fiona Jensen\n"
    "sn: Jensen\n"
    "uid: fiona\n"
    "telephonenumber: +1 408 555 1212\n";
// Starts with the empty line that ends the add record, so that the test can put the jpegphoto line
// between kExample6Add and this text.
const char kExample6Rest[] =
    "\n"
    "# Delete an existing entry\n"
    "dn: cn=Robert Jensen, ou=Marketing, dc=airius, dc=com\n"
    "changetype: delete\n"
    "\n"
    "# Modify an entry's relative distinguished name\n"
    "dn: cn=Paul Jensen, ou=Product Development, dc=airius, dc=com\n"
    "changetype: modrdn\n"
    "newrdn: cn=Paula Jensen\n"
    "deleteoldrdn: 1\n"
    "\n"
    "# Rename an entry and move all of its children to a new location in\n"
    "# the directory tree (only implemented by LDAPv3 servers).\n"
    "dn: ou=PD Accountants, ou=Product Development, dc=airius, dc=com\n"
    "changetype: modrdn\n"
    "newrdn: ou=Product Development Accountants\n"
    "deleteoldrdn: 0\n"
    "newsuperior: ou=Accounting, dc=airius, dc=com\n"
    "\n"
    "# Modify an entry: add an additional value to the postaladdress\n"
    "# attribute, completely delete the description attribute, replace\n"
    "# the telephonenumber attribute with two values, and delete a specific\n"
    "# value from the facsimiletelephonenumber attribute\n"
    "dn: cn=Paula Jensen, ou=Product Development, dc=airius, dc=com\n"
    "changetype: modify\n"
    "add: postaladdress\n"
    "postaladdress: 123 Anystreet $ Sunnyvale, CA $ 94086\n"
    "-\n"
    "delete: description\n"
    "-\n"
    "replace: telephonenumber\n"
    "telephonenumber: +1 408 555 1234\n"
    "telephonenumber: +1 408 555 5678\n"
    "-\n"
    "delete: facsimiletelephonenumber\n"
    "facsimiletelephonenumber: +1 408 555 9876\n"
    "-\n"
    "\n"
    "# Modify an entry: replace the postaladdress attribute with an empty\n"
    "# set of values (which will cause the attribute to be removed), and\n"
    "# delete the entire description attribute. Note that the first will\n"
    "# always succeed, while the second will only succeed if at least\n"
    "# one value for the description attribute is present.\n"
    "dn: cn=Ingrid Jensen, ou=Product Support, dc=airius, dc=com\n"
    "changetype: modify\n"
    "replace: postaladdress\n"
    "-\n"
    "delete: description\n"
    "-\n";

// The control has a criticality but no value. The test checks that this is kept apart from an
// empty value: bv_val has to be null.
const char kExample7[] =
    "version: 1\n"
    "# Delete an entry. The operation will attach the LDAPv3\n"
    "# Tree Delete Control defined in [9]. The criticality\n"
    "# field is \"true\" and the controlValue field is\n"
    "# absent, as required by [9].\n"
    "dn: ou=Product Development, dc=airius, dc=com\n"
    "control: 1.2.840.113556.1.4.805 true\n"
    "changetype: delete\n";

// The text without its comment lines (and their continuation lines).
std::string without_comments(const std::string &text) {
    // Works line by line, keeping each line's newline. The text must end in a newline: the scan
    // steps from one to the next and does not handle a last line without one.
    std::string out;
    size_t i = 0;
    bool comment = false;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        std::string line = text.substr(i, e - i + 1);
        i = e + 1;
        // A '#' in the first column starts a comment and a line starting with a space leaves the
        // state as it was, so a continuation shares the fate of the line above it. Other lines,
        // the empty one included, end the comment.
        if (line[0] == '#') comment = true;
        else if (line[0] != ' ') comment = false;
        if (!comment) out += line;
    }
    return out;
}

// A file that exists as long as the object does. It must outlive each read of a URL naming it,
// since the reader opens the file while it reads the record.
class TempFile {
  public:
    explicit TempFile(const std::string &contents) {
        // A writable array and not a literal, because mkstemp replaces the Xs in place with the
        // name it chose.
        char name[] = "/tmp/qorldap-ldif-XXXXXX";
        int fd = mkstemp(name);
        // EXPECT and not ASSERT: the fatal macros return from the function they stand in, which a
        // constructor does not allow. The fd is therefore tested again before it is used.
        EXPECT_GE(fd, 0);
        path_ = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

TEST(LdifRfcExamples, ReadAndWrittenBack) {
    // The added newline is the empty line after the last record, which the example lacks and the
    // writer puts there. The comparisons below add it for the same reason.
    EXPECT_EQ(rewrite(kExample1), std::string(kExample1) + "\n");
    EXPECT_EQ(rewrite(kExample2), kExample2Written);
    // The expected text has the base64 on one line, since rewrite turns folding off.
    std::string three = kExample3Head + "description:: " + kExample3Base64 + "\n\n";
    EXPECT_EQ(rewrite(kExample3), three);
    Read r3 = read_all(kExample3);
    ASSERT_EQ(r3.records.size(), 1u);
    // Looks at the decoded value as well: writing the same base64 back would not show that the
    // bytes in between are right. The CR inside the value is what forces base64 here.
    EXPECT_EQ(values_of(r3.records[0], "description")[0],
              "What a careful reader you are!  This value is base-64-encoded because it has a control character in "
              "it (a CR).\r  By the way, you should really get out more.");
    free_all(&r3);

    // Example 4: the URL value read from a file of the test's.
    TempFile photo(std::string("\xff\xd8\xff\xe0 a JPEG, or nearly", 22));
    std::string four = std::string(kExample4Head) + "jpegphoto:< file://" + photo.path() + "\n";
    // The 22 bytes of the file come back as 32 base64 characters: seven groups of three bytes,
    // then one byte padded with "==". The first byte, 0xff, is not ASCII, so the value cannot be
    // written plainly.
    EXPECT_EQ(rewrite(four, LDAP_LDIF_READ_URLS),
              std::string(kExample4Head) + "jpegphoto:: /9j/4CBhIEpQRUcsIG9yIG5lYXJseQ==\n\n");

    // Example 5: comments dropped, userpassword in base64.
    std::string five = without_comments(kExample5);
    // Found by its text, so that the example may change around it. The 47 below is the length of
    // this line without its newline and has to change along with it.
    size_t pw = five.find("userpassword: {SHA}O3HSv1MusyL4kTjP+HKI5uxuNoM=");
    ASSERT_NE(pw, std::string::npos);
    five.replace(pw, 47, "userpassword:: e1NIQX1PM0hTdjFNdXN5TDRrVGpQK0hLSTV1eHVOb009");
    // The example goes in with its comments, and the expected text is free of them, so this checks
    // that the reader drops comments between attributes and those that are folded.
    EXPECT_EQ(rewrite(kExample5), five + "\n");
    Read r5 = read_all(kExample5);
    ASSERT_EQ(r5.records.size(), 2u);
    // lr_dn holds the decoded UTF-8 bytes, not the base64 of the line.
    EXPECT_STREQ(r5.records[0]->lr_dn, "ou=\xe5\x96\xb6\xe6\xa5\xad\xe9\x83\xa8,o=Airius");
    // ou and ou;lang-ja are two descriptions: two LDAPMods.
    EXPECT_EQ(values_of(r5.records[0], "ou").size(), 1u);
    EXPECT_EQ(values_of(r5.records[0], "ou;lang-ja").size(), 1u);
    free_all(&r5);

    // Example 6: the add's URL value from a file, then the other changes.
    std::string six = std::string(kExample6Add) + "jpegphoto:< file://" + photo.path() + "\n" + kExample6Rest;
    // Built like six, but with the contents of the file in place of its URL. Stripping the
    // comments afterwards leaves the changes in the order and form the writer gives them.
    std::string six_written = without_comments(std::string(kExample6Add) +
                                               "jpegphoto:: /9j/4CBhIEpQRUcsIG9yIG5lYXJseQ==\n" + kExample6Rest) +
                              "\n";
    EXPECT_EQ(rewrite(six, LDAP_LDIF_READ_URLS), six_written);
    Read r6 = read_all(six, LDAP_LDIF_READ_URLS);
    // One add, one delete, two renames and two modifies. The size is asserted before the indexing
    // below.
    ASSERT_EQ(r6.records.size(), 6u);
    EXPECT_EQ(r6.records[0]->lr_changetype, LDAP_LDIF_ADD);
    EXPECT_EQ(r6.records[1]->lr_changetype, LDAP_LDIF_DELETE);
    EXPECT_EQ(r6.records[2]->lr_changetype, LDAP_LDIF_MODDN);
    EXPECT_STREQ(r6.records[2]->lr_newrdn, "cn=Paula Jensen");
    EXPECT_EQ(r6.records[2]->lr_deleteoldrdn, 1);
    // Null when the line is absent, so a rename in place can be told from a move, as the next
    // record shows.
    EXPECT_EQ(r6.records[2]->lr_newsuperior, nullptr);
    EXPECT_STREQ(r6.records[3]->lr_newsuperior, "ou=Accounting, dc=airius, dc=com");
    const LDAPLDIFRecord *mod = r6.records[4];
    ASSERT_EQ(mod->lr_changetype, LDAP_LDIF_MODIFY);
    // The kinds of the four parts, in the order of the example. A modify keeps its parts apart and
    // in sequence, even where two have the same kind.
    const int ops[] = {LDAP_MOD_ADD, LDAP_MOD_DELETE, LDAP_MOD_REPLACE, LDAP_MOD_DELETE};
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(mod->lr_mods[i], nullptr);
        // The kind comes combined with LDAP_MOD_BVALUES, because the reader hands out values as
        // bervals, which may hold NUL bytes.
        EXPECT_EQ(mod->lr_mods[i]->mod_op, ops[i] | LDAP_MOD_BVALUES);
    }
    EXPECT_EQ(mod->lr_mods[4], nullptr);
    EXPECT_EQ(mod->lr_mods[1]->mod_bvalues, nullptr);  // delete: description, no values
    // A replace without values, which takes the attribute away. It has a null list like the delete
    // above, so code walking mod_bvalues must test the list pointer first, as values_of does.
    EXPECT_EQ(r6.records[5]->lr_mods[0]->mod_bvalues, nullptr);
    free_all(&r6);

    // Example 7: a control.
    EXPECT_EQ(rewrite(kExample7), without_comments(kExample7) + "\n");
    Read r7 = read_all(kExample7);
    ASSERT_EQ(r7.records.size(), 1u);
    ASSERT_NE(r7.records[0]->lr_controls, nullptr);
    EXPECT_STREQ(r7.records[0]->lr_controls[0]->ldctl_oid, "1.2.840.113556.1.4.805");
    EXPECT_EQ(r7.records[0]->lr_controls[0]->ldctl_iscritical, 1);
    // No value was given, which is not the same as an empty one.
    EXPECT_EQ(r7.records[0]->lr_controls[0]->ldctl_value.bv_val, nullptr);
    EXPECT_EQ(r7.records[0]->lr_controls[1], nullptr);
    free_all(&r7);
}

// ---- Values, DNs and controls in both directions -----------------------------------------

TEST(LdifRoundTrip, ValuesThatNeedBase64) {
    // The length is given because the first byte is a NUL, at which a plain C string would end.
    // Seven bytes make the 12 base64 characters expected below.
    const std::string binary("\x00\x01\xff\xfe\r\n\x7f", 7);
    // The cases mark where plain text ends. A space, ':' or '<' at the start would be read as part
    // of the separator, and a space at the end is easily lost, so these go to base64, as do
    // control and non-ASCII bytes. The same characters inside a value are harmless, and so is a
    // leading '#', which means a comment at the start of a line alone.
    struct Case {
        std::string value;
        std::string line;  // how it is written
    } cases[] = {
        {"plain", "description: plain"},
        {" leading space", "description:: IGxlYWRpbmcgc3BhY2U="},
        {":colon", "description:: OmNvbG9u"},
        {"<less", "description:: PGxlc3M="},
        {"trailing ", "description:: dHJhaWxpbmcg"},
        {"inner: colon < and space", "description: inner: colon < and space"},
        {"#hash", "description: #hash"},
        {"tab\there", "description:: dGFiCWhlcmU="},
        {"Zo\xc3\xab", "description:: Wm/Dqw=="},
        {binary, "description:: AAH//g0Kfw=="},
        {"", "description:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Mods mods{{"description", {c.value}}};
        std::string text = write_mods("cn=x", mods.get());
        // Compares the whole record, so a stray line or a missing end of record shows up too. The
        // empty value has no space after its colon.
        EXPECT_EQ(text, "dn: cn=x\n" + c.line + "\n\n");
        Read r = read_all(text);
        ASSERT_EQ(r.rc, LDAP_SUCCESS) << r.error;
        ASSERT_EQ(r.records.size(), 1u);
        // Compared as std::string objects, by length, so the bytes after the NUL of the binary
        // value count as well.
        EXPECT_EQ(values_of(r.records[0], "description"), std::vector<std::string>{c.value});
        free_all(&r);
    }
    // DNs, new RDNs, new superiors and control values like values.
    struct DnCase {
        // The empty DN is legal and must come back as an empty string. The escaped comma stays as
        // written: the DN passes through as text, and its backslash needs no base64.
        const char *dn;
        const char *line;
    } dns[] = {
        {"cn=Zo\xc3\xab,dc=example", "dn:: Y249Wm/DqyxkYz1leGFtcGxl"},
        {" cn=lead", "dn:: IGNuPWxlYWQ="},
        {"", "dn:"},
        {"cn=a\\2Cb,dc=x", "dn: cn=a\\2Cb,dc=x"},
    };
    for (const DnCase &c : dns) {
        Mods mods{{"cn", {"a"}}};
        std::string text = write_mods(c.dn, mods.get());
        EXPECT_EQ(text, std::string(c.line) + "\ncn: a\n\n");
        Read r = read_all(text);
        ASSERT_EQ(r.records.size(), 1u) << r.error;
        EXPECT_STREQ(r.records[0]->lr_dn, c.dn);
        free_all(&r);
    }
    // Three forms of a control: critical with a base64 value, a plain value without criticality,
    // and an OID alone. The text must come back unchanged, so it has no optional spacing, its
    // lines are too short to fold, and it ends with the empty line.
    const char change[] =
        "dn:: Y249Wm/DqyxkYz1leGFtcGxl\n"
        "control: 1.2.3 true:: AAE=\n"
        "control: 1.2.4: text\n"
        "control: 1.2.5\n"
        "changetype: modrdn\n"
        "newrdn:: Y249WsOr\n"
        "deleteoldrdn: 0\n"
        "newsuperior:: b3U9TMOkbmRlcg==\n"
        "\n";
    Read r = read_all(change);
    ASSERT_EQ(r.records.size(), 1u) << r.error;
    const LDAPLDIFRecord *rec = r.records[0];
    EXPECT_STREQ(rec->lr_newrdn, "cn=Z\xc3\xab");
    EXPECT_STREQ(rec->lr_newsuperior, "ou=L\xc3\xa4nder");
    ASSERT_NE(rec->lr_controls, nullptr);
    // Built from pointer and length, because the value AAE= decodes to a NUL followed by 0x01.
    EXPECT_EQ(std::string(rec->lr_controls[0]->ldctl_value.bv_val, rec->lr_controls[0]->ldctl_value.bv_len),
              std::string("\x00\x01", 2));
    // Without a criticality in the line the control is not critical, and the writer leaves the
    // word out again.
    EXPECT_EQ(rec->lr_controls[1]->ldctl_iscritical, 0);
    EXPECT_STREQ(rec->lr_controls[1]->ldctl_value.bv_val, "text");
    // Null for the control that has no value, so that the writer can return "control: 1.2.5"
    // without a colon after the OID.
    EXPECT_EQ(rec->lr_controls[2]->ldctl_value.bv_val, nullptr);
    EXPECT_EQ(write_all(r.records, LDAP_LDIF_WRAP_DEFAULT), change);
    free_all(&r);
}

TEST(LdifRoundTrip, DescriptionsKeptAndGathered) {
    // Options are kept as written; values of one description (in any case)
    // go to one LDAPMod in order; increment comes back as increment.
    Read r = read_all(
        "dn: cn=x\ncn;lang-en: a\nCN: b\ncn;lang-en: c\n2.5.4.3: d\n\n");
    ASSERT_EQ(r.records.size(), 1u) << r.error;
    LDAPMod **m = r.records[0]->lr_mods;
    ASSERT_NE(m[0], nullptr);
    EXPECT_STREQ(m[0]->mod_type, "cn;lang-en");
    EXPECT_EQ(values_of(r.records[0], "cn;lang-en"), (std::vector<std::string>{"a", "c"}));
    EXPECT_STREQ(m[1]->mod_type, "CN");
    EXPECT_STREQ(m[2]->mod_type, "2.5.4.3");
    EXPECT_EQ(m[3], nullptr);
    // Writing follows the LDAPMods, so "c" now comes before "b". The order within a description is
    // kept, the order of lines between descriptions is not.
    EXPECT_EQ(write_all(r.records, 0), "dn: cn=x\ncn;lang-en: a\ncn;lang-en: c\nCN: b\n2.5.4.3: d\n\n");
    free_all(&r);

    const char inc[] = "dn: cn=x\nchangetype: modify\nincrement: uidNumber\nuidNumber: 1\n-\n\n";
    // The old records were freed just above, so assigning over r leaks nothing.
    r = read_all(inc);
    ASSERT_EQ(r.records.size(), 1u) << r.error;
    EXPECT_EQ(r.records[0]->lr_mods[0]->mod_op, LDAP_MOD_INCREMENT | LDAP_MOD_BVALUES);
    EXPECT_EQ(write_all(r.records, 0), inc);
    free_all(&r);
}

// ---- Folding ------------------------------------------------------------------------------------

// Widths and what ldapsearch -o ldif-wrap=N prints for them (measured with
// Debian's ldapsearch against slapd; the slapd test compares whole outputs).
TEST(LdifFolding, AsLdapsearchFolds) {
    struct Case {
        int wrap;
        const char *type;
        std::string value;
        std::string expected;
    } cases[] = {
        // 13 + 65 = 78 columns: not folded; one more character is.
        {78, "description", std::string(65, 'a'), "description: " + std::string(65, 'a') + "\n"},
        {78, "description", std::string(66, 'a'), "description: " + std::string(65, 'a') + "\n a\n"},
        {78, "description", std::string(143, 'a'),
         "description: " + std::string(65, 'a') + "\n " + std::string(77, 'a') + "\n a\n"},
        {20, "description", std::string(30, 'a'), "description: aaaaaaa\n " + std::string(19, 'a') + "\n aaaa\n"},
        // The head is never broken: the value starts on the next line.
        {10, "description", std::string(12, 'a'), "description: \n aaaaaaaaa\n aaa\n"},
        {5, "cn", "long", "cn: l\n ong\n"},
        {2, "dn", "cn=x", "dn: \n c\n n\n =\n x\n"},
        {1, "dn", "cn", "dn: \n c\n n\n"},
        {0, "description", std::string(300, 'a'), "description: " + std::string(300, 'a') + "\n"},
        // base64 folds the same way: 14 + 64 = 78.
        {78, "description", std::string(66, '\0'),
         "description:: " + std::string(64, 'A') + "\n AAAAAAAAAAAAAAAAAAAAAAAA\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.wrap) + " " + c.expected);
        Mods mods{{c.type, {c.value}}};
        // The empty DN gives the short line "dn:", which is not folded at these widths, so the
        // attribute line is the one under test.
        std::string text = write_mods("", mods.get(), c.wrap);
        EXPECT_EQ(text, "dn:\n" + c.expected + "\n");
        Read r = read_all(text);
        ASSERT_EQ(r.records.size(), 1u) << r.error;
        // Also covers the cases whose attribute is called dn: after the record's own dn line, a
        // second one is read as an ordinary attribute.
        EXPECT_EQ(values_of(r.records[0], c.type), std::vector<std::string>{c.value});
        free_all(&r);
    }
    // A folded DN.
    Mods none{};
    // "dn: " and 16 characters fill the 20 columns, and the remaining "le,dc=com" follows on a
    // line of its own. With no modifications the record is just its DN.
    EXPECT_EQ(write_mods("cn=long,dc=example,dc=com", none.get(), 20), "dn: cn=long,dc=examp\n le,dc=com\n\n");
}

// ---- Hostile input -------------------------------------------------------------------------------------

TEST(LdifHostile, EachRefusedWithItsLine) {
    // Bounds on a line, on a record and on a file named by a URL, in bytes and in this order. The
    // last one is what the running program, reached through /proc/self/exe, exceeds.
    LDAPLDIFLimits small{64, 1024, 16};
    struct Case {
        const char *name;
        std::string text;
        // The codes sort the refusals: LDAP_DECODING_ERROR for text that is not valid,
        // LDAP_SIZELIMIT_EXCEEDED for a bound, LDAP_NOT_SUPPORTED for URLs that are not allowed or
        // not of the accepted form, and LDAP_LOCAL_ERROR for a file that cannot be used.
        int code;
        unsigned long line;
        const char *words;  // part of the error text
        // This and the next field have defaults, so most cases name neither. A null limits leaves
        // the reader's own bounds in force.
        unsigned flags = 0;
        const LDAPLDIFLimits *limits = nullptr;
    } cases[] = {
        {"line past the bound", "dn: cn=x\ncn: " + std::string(100, 'a') + "\n", LDAP_SIZELIMIT_EXCEEDED, 2,
         "longer than 64", 0, &small},
        {"folded line past the bound", "dn: cn=x\ncn: a\n" + std::string(30, ' ') + "\n " + std::string(50, 'b'),
         LDAP_SIZELIMIT_EXCEEDED, 2, "longer than 64", 0, &small},
        {"record past the bound", "dn: cn=x\n" + [] {
             std::string s;
             for (int i = 0; i < 40; i++) s += "cn: " + std::string(40, 'a') + "\n";
             return s;
         }(), LDAP_SIZELIMIT_EXCEEDED, 25, "record longer", 0, &small},
        {"base64 that does not decode", "dn: cn=x\ncn:: YWJj!\n", LDAP_DECODING_ERROR, 2,
         "base64 value does not decode"},
        {"base64 cut short", "dn: cn=x\ncn: a\ncn:: YW\n Jj\n ZA", LDAP_DECODING_ERROR, 3, "does not decode"},
        {"base64 with bits after its padding", "dn: cn=x\ncn:: YR==\n", LDAP_DECODING_ERROR, 2, "does not decode"},
        {"continuation without a line", " dn: cn=x\ncn: a\n", LDAP_DECODING_ERROR, 1, "continuation"},
        {"folding after the end of a record", "dn: cn=x\ncn: a\n\n more\n", LDAP_DECODING_ERROR, 4, "continuation"},
        {"unknown change type", "dn: cn=x\nchangetype: rename\n", LDAP_DECODING_ERROR, 2, "unknown change type"},
        {"NUL byte", std::string("dn: cn=x\ncn: a\0b\n", 17), LDAP_DECODING_ERROR, 2, "NUL"},
        {"NUL byte in a base64 DN", "dn:: Y24AeA==\ncn: a\n", LDAP_DECODING_ERROR, 1, "NUL"},
        {"lone CR", "dn: cn=x\ncn: a\rb\n", LDAP_DECODING_ERROR, 2, "CR"},
        {"missing dn", "cn: a\nsn: b\n", LDAP_DECODING_ERROR, 1, "dn line expected"},
        {"version 2", "version: 2\ndn: cn=x\ncn: a\n", LDAP_DECODING_ERROR, 1, "version"},
        {"modify separator missing",
         "dn: cn=x\nchangetype: modify\nadd: cn\ncn: a\nreplace: sn\nsn: b\n-\n", LDAP_DECODING_ERROR, 5,
         "\"-\" missing"},
        {"last modify separator missing", "dn: cn=x\nchangetype: modify\nadd: cn\ncn: a\n\n", LDAP_DECODING_ERROR, 5,
         "\"-\" missing"},
        {"value of another attribute", "dn: cn=x\nchangetype: modify\nadd: cn\nsn: a\n-\n", LDAP_DECODING_ERROR, 4,
         "in the modification"},
        {"bad attribute name", "dn: cn=x\nc_n: a\n", LDAP_DECODING_ERROR, 2, "bad attribute description"},
        {"empty option", "dn: cn=x\ncn;: a\n", LDAP_DECODING_ERROR, 2, "bad attribute description"},
        {"bad modify attribute", "dn: cn=x\nchangetype: modify\nadd: c n\n", LDAP_DECODING_ERROR, 3,
         "bad attribute description"},
        {"no colon", "dn: cn=x\ncn a\n", LDAP_DECODING_ERROR, 2, "no ':'"},
        {"something after a delete", "dn: cn=x\nchangetype: delete\ncn: a\n", LDAP_DECODING_ERROR, 3, "delete"},
        {"rename without deleteoldrdn", "dn: cn=x\nchangetype: modrdn\nnewrdn: cn=y\n", LDAP_DECODING_ERROR, 3,
         "deleteoldrdn"},
        {"deleteoldrdn not 0 or 1", "dn: cn=x\nchangetype: moddn\nnewrdn: cn=y\ndeleteoldrdn: yes\n",
         LDAP_DECODING_ERROR, 4, "0 or 1"},
        {"add without attributes", "dn: cn=x\nchangetype: add\n\n", LDAP_DECODING_ERROR, 3, "needs attributes"},
        {"control without changetype", "dn: cn=x\ncontrol: 1.2.3\ncn: a\n", LDAP_DECODING_ERROR, 3, "changetype"},
        {"bad control OID", "dn: cn=x\ncontrol: 1..2\nchangetype: delete\n", LDAP_DECODING_ERROR, 2, "OID"},
        {"control OID of one number", "dn: cn=x\ncontrol: 1\nchangetype: delete\n", LDAP_DECODING_ERROR, 2, "OID"},
        {"control OID with a leading zero", "dn: cn=x\ncontrol: 1.02\nchangetype: delete\n", LDAP_DECODING_ERROR, 2,
         "OID"},
        {"change among content", "dn: cn=x\ncn: a\n\ndn: cn=y\nchangetype: delete\n", LDAP_DECODING_ERROR, 5,
         "among content"},
        {"content among changes", "dn: cn=x\nchangetype: delete\n\ndn: cn=y\ncn: a\n", LDAP_DECODING_ERROR, 5,
         "among change"},
        {"change where content only", "dn: cn=x\nchangetype: delete\n", LDAP_DECODING_ERROR, 2, "not read here",
         LDAP_LDIF_READ_CONTENT_ONLY},
        {"URL not allowed", "dn: cn=x\ncn:< file:///etc/hostname\n", LDAP_NOT_SUPPORTED, 2, "URL"},
        {"URL of another scheme", "dn: cn=x\ncn:< http://example.com/x\n", LDAP_NOT_SUPPORTED, 2, "file:///",
         LDAP_LDIF_READ_URLS},
        {"URL with a host", "dn: cn=x\ncn:< file://host/etc/hostname\n", LDAP_NOT_SUPPORTED, 2, "file:///",
         LDAP_LDIF_READ_URLS},
        {"URL relative", "dn: cn=x\ncn:< file:etc/hostname\n", LDAP_NOT_SUPPORTED, 2, "file:///",
         LDAP_LDIF_READ_URLS},
        {"URL escaping NUL", "dn: cn=x\ncn:< file:///etc%00/hostname\n", LDAP_DECODING_ERROR, 2, "escape",
         LDAP_LDIF_READ_URLS},
        {"URL of a directory", "dn: cn=x\ncn:< file:///tmp\n", LDAP_LOCAL_ERROR, 2, "regular file",
         LDAP_LDIF_READ_URLS},
        {"URL of no file", "dn: cn=x\ncn:< file:///nonexistent/qorldap\n", LDAP_LOCAL_ERROR, 2, "cannot be opened",
         LDAP_LDIF_READ_URLS},
        {"URL of a file past the bound", "dn: cn=x\ncn:< file:///proc/self/exe\n", LDAP_SIZELIMIT_EXCEEDED, 2,
         "larger than 16", LDAP_LDIF_READ_URLS, &small},
        {"URL in a DN", "dn:< file:///etc/hostname\ncn: a\n", LDAP_DECODING_ERROR, 1, "no URL",
         LDAP_LDIF_READ_URLS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Read r = read_all(c.text, c.flags, c.limits);
        EXPECT_EQ(r.rc, c.code) << r.error;
        EXPECT_EQ(r.line, c.line) << r.error;
        // With 0 as its second argument rfind tries the start of the text and nothing else, so
        // this checks that the message begins with its line number, the same number that the
        // reader returned.
        EXPECT_EQ(r.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(c.words), std::string::npos) << r.error;
        // Nothing of the refused record; the ones before it (some cases have one) are whole.
        for (const LDAPLDIFRecord *rec : r.records) EXPECT_LT(rec->lr_line, c.line);
        free_all(&r);
    }
}

TEST(LdifHostile, GoesOnAfterARefusedRecord) {
    // A bad record is skipped to its end; a bad version stops the reader.
    const std::string text = "dn: cn=a\ncn: a\n\ndn: cn=b\ncn:: !!\n cont\nsn: x\n\ndn: cn=c\ncn: " +
                             std::string(200, 'c') + "\n more\n\ndn: cn=d\ncn: d\n";
    // By lines, the text has cn=a at 1, cn=b at 4 with bad base64 at 5, cn=c at 9 with its long
    // line at 10, and cn=d at 13.
    LDAPLDIFReader *reader = nullptr;
    ASSERT_EQ(ldap_ldif_reader_new_memory(text.data(), text.size(), 0, &reader), LDAP_SUCCESS);
    // Only the line bound is of interest. A 0 in the other two does not mean that nothing is
    // allowed, as the records of this test are still read.
    LDAPLDIFLimits limits{100, 0, 0};
    ASSERT_EQ(ldap_ldif_reader_set_limits(reader, &limits), LDAP_SUCCESS);
    LDAPLDIFRecord *rec = nullptr;
    ASSERT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_SUCCESS);
    EXPECT_STREQ(rec->lr_dn, "cn=a");
    ldap_ldif_record_free(rec);
    EXPECT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_DECODING_ERROR);
    EXPECT_STREQ(ldap_ldif_reader_error(reader, nullptr), "line 5: base64 value does not decode");
    EXPECT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_STREQ(ldap_ldif_reader_error(reader, nullptr), "line 10: line longer than 100 bytes");
    ASSERT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_SUCCESS);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->lr_dn, "cn=d");
    // Lines are counted from the start of the input, through the skipped records and their
    // continuation lines, and lr_line is that of the dn line.
    EXPECT_EQ(rec->lr_line, 13u);
    // A successful read empties the error text, so it does not still speak of the record before.
    EXPECT_STREQ(ldap_ldif_reader_error(reader, nullptr), "");
    ldap_ldif_record_free(rec);
    EXPECT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_SUCCESS);
    EXPECT_EQ(rec, nullptr);
    ldap_ldif_reader_free(reader);

    const char bad_version[] = "version: 3\n\ndn: cn=a\ncn: a\n";
    // The length leaves out the literal's closing NUL, which would otherwise be part of the input.
    ASSERT_EQ(ldap_ldif_reader_new_memory(bad_version, sizeof bad_version - 1, 0, &reader), LDAP_SUCCESS);
    // Asked twice, because this error lasts: the reader must not go on to the record after the
    // empty line, written for a version it does not know.
    for (int i = 0; i < 2; i++) EXPECT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_DECODING_ERROR);
    ldap_ldif_reader_free(reader);
}

// A line of a gigabyte from a FILE: refused at the bound, read in blocks,
// without growing past it (the sanitizer build would report a huge allocation).
TEST(LdifHostile, GigabyteLineFromAFile) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs("dn: cn=x\ncn: ", fp);
    // ftruncate does not move the file position, so the text put into the FILE above lands at the
    // start of the file when rewind flushes it, and the size stays at a gigabyte.
    ASSERT_EQ(ftruncate(fileno(fp), off_t{1} << 30), 0);  // a sparse gigabyte of NULs, read lazily
    std::rewind(fp);
    LDAPLDIFReader *reader = nullptr;
    ASSERT_EQ(ldap_ldif_reader_new_file(fp, 0, &reader), LDAP_SUCCESS);
    LDAPLDIFRecord *rec = nullptr;
    EXPECT_EQ(ldap_ldif_read_record(reader, &rec), LDAP_SIZELIMIT_EXCEEDED);
    // 1048576 is the line bound of a reader that was given no limits. The line is full of NUL
    // bytes too, but the test expects the size to be the error reported.
    EXPECT_STREQ(ldap_ldif_reader_error(reader, nullptr), "line 2: line longer than 1048576 bytes");
    // The position shows how far the FILE was read: past the 1 MiB bound by some blocks at most,
    // not to the end of the line.
    EXPECT_LT(std::ftell(fp), 4L << 20);
    ldap_ldif_reader_free(reader);
    std::fclose(fp);
}

// ---- FILEs ------------------------------------------------------------------------------------------

TEST(LdifFile, ReaderAndWriterOverFiles) {
    // Many records through a FILE, across the reader's 64 KiB blocks, CR LF
    // line ends and folding included.
    std::string text = "version: 1\r\n";
    // A record is about 168 bytes, so 3000 make some 500000 and spread over several blocks. Line
    // ends, folds and base64 then fall across block borders at many different places.
    for (int i = 0; i < 3000; i++) {
        text += "dn: uid=user" + std::to_string(i) + ",dc=example\r\n";
        // The letter changes from record to record, so bytes taken from the wrong block would show
        // in the comparison.
        text += "description: " + std::string(100, 'a' + i % 26) + "\r\n rest\r\n";
        text += "cn:: Wm/Dqw==\r\n\r\n";
    }
    FILE *in = tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    LDAPLDIFReader *reader = nullptr;
    LDAPLDIFWriter *writer = nullptr;
    ASSERT_EQ(ldap_ldif_reader_new_file(in, 0, &reader), LDAP_SUCCESS);
    ASSERT_EQ(ldap_ldif_writer_new(out, LDAP_LDIF_WRAP_NONE, 0, &writer), LDAP_SUCCESS);
    int n = 0;
    // The loop ends on a failure as well as at the end of the input. The empty error text and the
    // count checked after it tell the two apart.
    for (LDAPLDIFRecord *rec = nullptr; ldap_ldif_read_record(reader, &rec) == LDAP_SUCCESS && rec != nullptr; n++) {
        EXPECT_EQ(rec->lr_line, 2u + 5u * static_cast<unsigned>(n));
        EXPECT_EQ(ldap_ldif_write_record(writer, rec), LDAP_SUCCESS);
        ldap_ldif_record_free(rec);
    }
    EXPECT_STREQ(ldap_ldif_reader_error(reader, nullptr), "");
    EXPECT_EQ(n, 3000);
    // Freed before the output is measured, and its result checked, since it reports a failure of
    // the writing.
    EXPECT_EQ(ldap_ldif_writer_free(writer), LDAP_SUCCESS);
    ldap_ldif_reader_free(reader);
    std::fflush(out);
    // The position at the end of writing is the length of the output. The rewind that follows is
    // also required by C between writing to a stream and reading from it.
    std::string written(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
    std::string expected;
    for (int i = 0; i < 3000; i++) {
        expected += "dn: uid=user" + std::to_string(i) + ",dc=example\n";
        // The CRs are gone and the fold is joined, so "rest" follows the letters directly.
        expected += "description: " + std::string(100, 'a' + i % 26) + "rest\ncn:: Wm/Dqw==\n\n";
    }
    EXPECT_EQ(written, expected);
    std::fclose(in);
    std::fclose(out);

    // A FILE that cannot be written: the writer says so, and keeps saying it.
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(ldap_ldif_writer_new(full, 78, 0, &writer), LDAP_SUCCESS);
    // Large enough not to fit in the usual stdio buffer, so that the failure comes up during the
    // call and not first when the FILE is closed.
    Mods mods{{"description", {std::string(70000, 'x')}}};
    EXPECT_EQ(ldap_ldif_write_mods(writer, "cn=x", mods.get()), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ldap_ldif_write_mods(writer, "cn=x", mods.get()), LDAP_LOCAL_ERROR);
    // Freeing the writer reports the failure again, so a caller that checks just this last result
    // still learns of it.
    EXPECT_EQ(ldap_ldif_writer_free(writer), LDAP_LOCAL_ERROR);
    std::fclose(full);
}

TEST(LdifArguments, Refused) {
    // Starts as a pointer that is not null, so that the check below proves the refused call has
    // set it to null and not merely left it alone.
    LDAPLDIFWriter *w = reinterpret_cast<LDAPLDIFWriter *>(1);
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, -1, 0, &w), LDAP_PARAM_ERROR);
    EXPECT_EQ(w, nullptr);
    // A flag bit the writer does not know is refused, not ignored. The reader is tested for the
    // same with 0x100 below.
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, 0, 0x80, &w), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_writer_new(nullptr, 0, 0, nullptr), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_ldif_writer_new(nullptr, 0, 0, &w), LDAP_SUCCESS);
    EXPECT_EQ(ldap_ldif_write_mods(w, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_write_record(w, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_write_entry(w, nullptr), LDAP_PARAM_ERROR);
    // A space is not allowed in an attribute description. The writer refuses here what its own
    // reader would not accept back.
    Mods bad{{"c n", {"a"}}};
    EXPECT_EQ(ldap_ldif_write_mods(w, "cn=x", bad.get()), LDAP_PARAM_ERROR);
    LDAPLDIFRecord rec{};
    rec.lr_dn = const_cast<char *>("cn=x");
    // Not one of the change types. The record is otherwise zeroed, so the refusal comes from this
    // field.
    rec.lr_changetype = 9;
    EXPECT_EQ(ldap_ldif_write_record(w, &rec), LDAP_PARAM_ERROR);
    rec.lr_changetype = LDAP_LDIF_MODDN;
    EXPECT_EQ(ldap_ldif_write_record(w, &rec), LDAP_PARAM_ERROR);  // no new RDN
    char *text = nullptr;
    // The same writer has gone through the refusals above, so the empty text shows that none of
    // them left part of a record behind, such as a dn line.
    ASSERT_EQ(ldap_ldif_writer_take(w, &text, nullptr), LDAP_SUCCESS);
    EXPECT_STREQ(text, "");  // nothing was written
    std::free(text);
    ldap_ldif_writer_free(w);

    LDAPLDIFReader *r = nullptr;
    EXPECT_EQ(ldap_ldif_reader_new_file(nullptr, 0, &r), LDAP_PARAM_ERROR);
    // Null with a length of 1 is refused, while null with length 0 is accepted further down as an
    // empty input.
    EXPECT_EQ(ldap_ldif_reader_new_memory(nullptr, 1, 0, &r), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_reader_new_memory("", 0, 0x100, &r), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_read_record(nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ldif_reader_error(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_ldif_apply_record(nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_ldif_reader_new_memory(nullptr, 0, 0, &r), LDAP_SUCCESS);
    // Again a pointer that is not null: at the end of the input the reader has to store null, as
    // that is how the caller knows it is finished.
    LDAPLDIFRecord *none = reinterpret_cast<LDAPLDIFRecord *>(1);
    EXPECT_EQ(ldap_ldif_read_record(r, &none), LDAP_SUCCESS);
    EXPECT_EQ(none, nullptr);
    ldap_ldif_reader_free(r);
}

// ---- Allocation failures ------------------------------------------------------------------------

TEST(LdifAllocation, EveryAllocationOfTheReaderFailing) {
    TempFile photo("photo bytes");
    // Chosen to take the reader through its allocating paths: a control with a value, base64, an
    // option, a file behind a URL, and a value of 5000 bytes for which buffers have to grow.
    const std::string text = std::string("version: 1\ndn: cn=a\ncontrol: 1.2.3 true:: AAE=\nchangetype: add\n") +
                             "cn: a\ncn;lang-en:: Wm/Dqw==\njpegPhoto:< file://" + photo.path() + "\n" + "sn: " +
                             std::string(5000, 's') + "\n\n";
    // Made before any allocation is made to fail, as the measure for the run that gets through.
    const std::string expected = rewrite(text, LDAP_LDIF_READ_URLS);
    // rc and rec live outside the two lambdas: the first does the work and leaves its results
    // here, the second judges them and frees the record.
    int rc = 0;
    LDAPLDIFRecord *rec = nullptr;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            LDAPLDIFReader *reader = nullptr;
            // Reset on each run, so that the pointer to a record freed after an earlier run is not
            // seen or freed again.
            rec = nullptr;
            rc = ldap_ldif_reader_new_memory(text.data(), text.size(), LDAP_LDIF_READ_URLS, &reader);
            if (rc == LDAP_SUCCESS) rc = ldap_ldif_read_record(reader, &rec);
            // Reached on each path, also when the reader could not be made and the pointer is
            // still null.
            ldap_ldif_reader_free(reader);
        },
        [&](unsigned k, bool failed) {
            if (failed) {
                // The failure must come out as LDAP_NO_MEMORY wherever it strikes, not as a
                // decoding or file error from the step that needed the memory.
                EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << k;
                EXPECT_EQ(rec, nullptr) << "allocation " << k;
            } else {
                ASSERT_EQ(rc, LDAP_SUCCESS);
                EXPECT_EQ(write_all({rec}, LDAP_LDIF_WRAP_NONE, LDAP_LDIF_WRITE_VERSION), expected);
            }
            ldap_ldif_record_free(rec);
        });
    // Guards the test itself: if no allocation were made to fail, the checks for failures would
    // not run and the test would pass without testing anything.
    EXPECT_GE(failures, 5u);
}

TEST(LdifAllocation, EveryAllocationOfTheWriterFailing) {
    Mods mods{{"cn", {"a", "Zo\xc3\xab"}}, {"description", {std::string(9000, 'd')}}};
    // Folded at the default width and compared below with output folded at 78, so the two must
    // fold alike: the 9000-byte value takes many lines.
    const std::string one = write_mods("cn=a", mods.get());
    int rc = 0;
    char *out = nullptr;
    unsigned failures = qorldap_test::for_each_allocation_failure(
        [&] {
            out = nullptr;
            LDAPLDIFWriter *w = nullptr;
            rc = ldap_ldif_writer_new(nullptr, 78, LDAP_LDIF_WRITE_VERSION, &w);
            // Two records: a failure drops only the record it hits.
            for (int i = 0; i < 2 && rc == LDAP_SUCCESS; i++) rc = ldap_ldif_write_mods(w, "cn=a", mods.get());
            // Skipped after a failure, so out stays null, which the check below relies on.
            if (rc == LDAP_SUCCESS) rc = ldap_ldif_writer_take(w, &out, nullptr);
            ldap_ldif_writer_free(w);
        },
        [&](unsigned k, bool failed) {
            if (failed) {
                EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << k;
                EXPECT_EQ(out, nullptr);
            } else {
                EXPECT_EQ(rc, LDAP_SUCCESS);
                // The version line comes once, before the first record, and not again before the
                // second.
                EXPECT_EQ(std::string(out != nullptr ? out : ""), "version: 1\n" + one + one);
            }
            std::free(out);
        });
    EXPECT_GE(failures, 3u);

    // A writer to a FILE allocates only when it is made.
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs("warm", fp);  // the FILE's own buffer exists before the count starts
    LDAPLDIFWriter *w = nullptr;
    // The number depends on the writer making two allocations when it is created. If that count
    // changes, this must change too, or the failure strikes while the writer is being made.
    qorldap_test::fail_allocation(3);  // the first after the writer's own two
    ASSERT_EQ(ldap_ldif_writer_new(fp, 78, 0, &w), LDAP_SUCCESS);
    // A hundred records, each with base64 and a long folded value, so a buffer growing with the
    // output or with a value would ask for memory here.
    for (int i = 0; i < 100; i++) EXPECT_EQ(ldap_ldif_write_mods(w, "cn=a", mods.get()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_ldif_writer_free(w), LDAP_SUCCESS);
    // Asked before the failing is switched off. False means that the third allocation was never
    // requested, not just that a failure went unnoticed.
    EXPECT_FALSE(qorldap_test::allocation_failed());
    qorldap_test::stop_failing_allocations();
    std::fclose(fp);
}

}  // namespace
