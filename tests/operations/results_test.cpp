// Tests of the readers of received results: chains taken with ldap_result
// from the loopback server, which answers each request with prepared
// messages under the request's message id, exactly as a server would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "loopback_server.h"

namespace {

using qorldap_test::ber_int;
using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::hex;
using qorldap_test::ldap_message;
using qorldap_test::ldap_result;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;

// The operation sent is only a vehicle. The server callback uses nothing of a request but its
// message id, so entries, references, bind responses and broken messages can all come back as
// answers to this one extended operation.
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

// One message of a prepared answer: its protocol operation and the bytes
// after it (controls, or anything else).
struct Message {
    Bytes op;
    Bytes after = {};
};

// ---- Building messages ------------------------------------------------------------

Bytes octets(const std::string &s) { return tlv(0x04, s); }

// One attribute of an entry: a SEQUENCE of the description and the SET of its values.
// attribute("cn", {"x"}) is 30 09, 04 02 63 6e, 31 03, 04 01 78. An empty list of values still
// gives a SET, of length zero, which is well formed; the cases that lack the SET build their bytes
// by hand.
Bytes attribute(const std::string &type, std::initializer_list<std::string> values) {
    Bytes set;
    for (const std::string &v : values) set = cat({set, octets(v)});
    return tlv(0x30, cat({octets(type), tlv(0x31, set)}));
}

// The attributes must already be encoded and joined. Empty bytes give an entry with an empty
// attribute list, which is valid and differs from an entry without the list.
Bytes entry(const std::string &dn, const Bytes &attributes) {
    return tlv(0x64, cat({octets(dn), tlv(0x30, attributes)}));
}

// The URIs stand directly under the application tag, without a SEQUENCE around them, so a reader
// has to stop at the end of the operation itself.
Bytes reference(std::initializer_list<std::string> uris) {
    Bytes list;
    for (const std::string &u : uris) list = cat({list, octets(u)});
    return tlv(0x73, list);
}

// Same content as a reference, but under context tag 3, because it travels inside a result, behind
// the message text.
Bytes referral(std::initializer_list<std::string> uris) {
    Bytes list;
    for (const std::string &u : uris) list = cat({list, octets(u)});
    return tlv(0xa3, list);
}

// A controls element of controls, each already encoded.
Bytes controls(std::initializer_list<Bytes> each) {
    Bytes all;
    for (const Bytes &c : each) all = cat({all, c});
    return tlv(0xa0, all);
}

// Criticality is written only when true, since FALSE is the default and may be left out. A null
// value leaves the value element out, while "" writes an empty one; the readers have to keep these
// apart. The value is a C string, so it cannot hold a NUL byte.
Bytes control(const std::string &oid, bool critical, const char *value) {
    Bytes c = octets(oid);
    if (critical) c = cat({c, hex("01 01 ff")});
    if (value != nullptr) c = cat({c, octets(value)});
    return tlv(0x30, c);
}

// A plain successful end of a search. Appended to a prepared answer it completes the chain, so
// that ldap_result with all set can return.
const Bytes kDone = ldap_result(0x65, 0);

// ---- Describing what the readers hand out ----------------------------------------

std::string failure(int code) { return std::string("!") + ldap_err2string(code); }

// Makes binary values comparable as text: bytes from 0x20 to 0x7e stay, the rest become \x and two
// hex digits. The three bytes 00 01 ff read as \x00\x01\xff. The length decides where it ends, not
// a NUL.
std::string printable(const char *p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Without the cast a signed char of 0xff would be -1 and print as ffffffff, which would
        // not fit the buffer.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// The code has to be the handle's error number taken right after the call that gave dn, before
// another call replaces it.
std::string dn_text(const char *dn, int code) { return dn != nullptr ? dn : failure(code); }

// "{a,b}" for an array of values, "none" for NULL with success, "!..." else.
std::string values_text(struct berval **vals, int code) {
    // Three outcomes stay distinct here: "none" for an attribute the entry lacks, "{}" for one
    // present without values, and the error text for a failed read.
    if (vals == nullptr) return code == LDAP_SUCCESS ? "none" : failure(code);
    std::string out = "{";
    for (int i = 0; vals[i] != nullptr; i++) {
        if (i > 0) out += ",";
        out += printable(vals[i]->bv_val, vals[i]->bv_len);
        // Looks one byte past the counted length: each value must be followed by a NUL that bv_len
        // leaves out. The mark makes the comparison in the test fail if it is missing. An empty
        // value is checked too, so it needs a buffer of its own rather than a null bv_val.
        if (vals[i]->bv_val[vals[i]->bv_len] != '\0') out += "(no NUL)";
    }
    return out + "}";
}

// A null array and an empty one both give "[]"; callers that care about the difference test the
// pointer first.
std::string strings_text(char **v) {
    std::string out = "[";
    for (int i = 0; v != nullptr && v[i] != nullptr; i++) out += (i > 0 ? " " : "") + std::string(v[i]);
    return out + "]";
}

// Writes each control as its type, "!" if critical, and "=" with the value if it has one. A
// critical 1.2 with an empty value is "1.2!=", a plain 1.3 without one is "1.3".
std::string controls_text(LDAPControl **c) {
    std::string out = "[";
    for (int i = 0; c != nullptr && c[i] != nullptr; i++) {
        out += (i > 0 ? " " : "") + std::string(c[i]->ldctl_oid);
        if (c[i]->ldctl_iscritical) out += "!";
        if (c[i]->ldctl_value.bv_val != nullptr)
            out += "=" + printable(c[i]->ldctl_value.bv_val, c[i]->ldctl_value.bv_len);
    }
    return out + "]";
}

std::string dn_of(LDAP *ld, LDAPMessage *e) {
    char *dn = ldap_get_dn(ld, e);
    // The error number is read before the DN is released, so that it belongs to ldap_get_dn and
    // not to a later call.
    std::string text = dn_text(dn, ldap_get_errno(ld));
    ldap_memfree(dn);
    return text;
}

// The descriptions of the attributes of e, separated by commas, and the
// failure that ended the walk, if any.
std::string attributes_of(LDAP *ld, LDAPMessage *e) {
    // Starts as a pointer that is neither null nor usable. If ldap_first_attribute hands out no
    // name, it must have set the position to null itself, or the check below fails. That holds for
    // a failure as well as for an entry without attributes.
    BerElement *ber = reinterpret_cast<BerElement *>(0x1);
    std::string out;
    char *a = ldap_first_attribute(ld, e, &ber);
    if (a == nullptr) {
        EXPECT_EQ(ber, nullptr);
    }
    for (; a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
        out += (out.empty() ? "" : ",") + std::string(a);
        ldap_memfree(a);
    }
    // A null name ends the walk both at the last attribute and at a broken one; only the error
    // number tells them apart. Names read before the failure stay in the text, as in "cn,!Decoding
    // error".
    int end = ldap_get_errno(ld);
    if (end != LDAP_SUCCESS) out += (out.empty() ? "" : ",") + failure(end);
    if (ber != nullptr) {
        // The position stays at the end, or at the attribute that failed.
        EXPECT_EQ(ldap_next_attribute(ld, e, ber), nullptr);
        EXPECT_EQ(ldap_get_errno(ld), end);
    }
    // The zero tells ber_free to leave the buffer alone: the bytes belong to the message, which is
    // read again afterwards.
    ber_free(ber, 0);
    return out;
}

std::string values_of(LDAP *ld, LDAPMessage *e, const char *type) {
    struct berval **vals = ldap_get_values_len(ld, e, type);
    std::string text = values_text(vals, ldap_get_errno(ld));
    ldap_value_free_len(vals);
    return text;
}

// Outputs that are null are left out, so an expected text without "matched" or "text" also asserts
// that the reader gave null. An empty matched DN or message text in the result counts as absent:
// the bind response case sends both empty and expects just "code 14 errno 14".
std::string result_text(LDAP *ld, int rc, int code, char *matched, char *text, char **refs, LDAPControl **ctrls) {
    if (rc != LDAP_SUCCESS) return failure(rc);
    // The code handed out and the handle's error number are shown separately because they can
    // differ: a result code of -1 gives "code 2 errno -1".
    std::string out = "code " + std::to_string(code) + " errno " + std::to_string(ldap_get_errno(ld));
    if (matched != nullptr) out += " matched '" + std::string(matched) + "'";
    if (text != nullptr) out += " text '" + std::string(text) + "'";
    if (refs != nullptr) out += " refs " + strings_text(refs);
    if (ctrls != nullptr) out += " ctrls " + controls_text(ctrls);
    return out;
}

// ldap_parse_result with every output, described.
std::string result_of(LDAP *ld, LDAPMessage *res) {
    // A value that no prepared result carries, so that a code equal to rc after a failure proves
    // the reader wrote it.
    int code = -7;
    char *matched = nullptr, *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    // The last argument is 0, so the chain stays with the caller, who reads it again just below
    // and in later calls.
    int rc = ldap_parse_result(ld, res, &code, &matched, &text, &refs, &ctrls, 0);
    if (rc != LDAP_SUCCESS) {
        EXPECT_EQ(ldap_get_errno(ld), rc);
        EXPECT_EQ(code, rc);
        // A failed parse must also clear the matched DN and message text on the handle, or those
        // of an earlier result would seem to belong to this failure.
        EXPECT_EQ(ld->ld_matched, nullptr);
        EXPECT_EQ(ld->ld_error, nullptr);
    }
    std::string out = result_text(ld, rc, code, matched, text, refs, ctrls);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_memvfree(reinterpret_cast<void **>(refs));
    ldap_controls_free(ctrls);
    // Asking for nothing changes nothing.
    EXPECT_EQ(ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, nullptr, 0), rc);
    return out;
}

std::string reference_of(LDAP *ld, LDAPMessage *ref) {
    // Both outputs start as unusable pointers. The reader has to set them on every path, to null
    // if there is nothing to hand out, since they are examined and released below whatever rc
    // says.
    char **uris = reinterpret_cast<char **>(0x1);
    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(0x1);
    int rc = ldap_parse_reference(ld, ref, &uris, &ctrls, 0);
    EXPECT_EQ(ldap_get_errno(ld), rc);
    std::string out = rc != LDAP_SUCCESS ? failure(rc) : "refs " + strings_text(uris);
    if (ctrls != nullptr) out += " ctrls " + controls_text(ctrls);
    if (rc != LDAP_SUCCESS) {
        EXPECT_TRUE(uris == nullptr && ctrls == nullptr);
    }
    ldap_memvfree(reinterpret_cast<void **>(uris));
    ldap_controls_free(ctrls);
    EXPECT_EQ(ldap_parse_reference(ld, ref, nullptr, nullptr, 0), rc);
    return out;
}

// ---- The fixture ---------------------------------------------------------------------

class ResultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One queued answer serves one request. All its messages get the id of that request and
        // leave as a single run of bytes, which is what makes the client join them into one chain.
        srv_.on_request([this](const Request &r) -> Reply {
            // Guards the queue, which fetch() fills from the test while this callback empties it
            // for the server.
            std::lock_guard<std::mutex> lock(mutex_);
            // A request for which nothing was queued gets an empty reply; front() on an empty
            // queue would be undefined.
            if (answers_.empty()) return {};
            Bytes bytes;
            for (const Message &m : answers_.front()) bytes = cat({bytes, ldap_message(r.msgid, m.op, m.after)});
            answers_.pop_front();
            return {bytes};
        });
        ld_ = ldap_init("127.0.0.1", srv_.port());
        ASSERT_NE(ld_, nullptr);
    }
    // Runs before the members are destroyed, so the server still exists while the handle is being
    // closed.
    void TearDown() override { EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS); }

    // Sends a request, has the server answer it with messages, and returns
    // what ldap_result hands out (whole results with all set).
    LDAPMessage *fetch(std::vector<Message> messages, int all = 1) {
        {
            // The answer has to be queued before the request goes out, and the lock released
            // before ldap_result waits. The callback needs the same mutex, so holding it any
            // longer would leave the request unanswered until the timeout.
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(std::move(messages));
        }
        int msgid = 0;
        EXPECT_EQ(ldap_extended_operation(ld_, kWhoAmI, nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
        LDAPMessage *res = nullptr;
        struct timeval tv = {10, 0};
        // ldap_result gives the type of what it took, 0 on timeout and -1 on failure. With all set
        // to 0 it returns just the first message, and the others wait on the handle until someone
        // takes them; a test that fetches this way has to collect the rest.
        EXPECT_GT(ldap_result(ld_, msgid, all, &tv, &res), 0);
        return res;
    }

    std::mutex mutex_;
    std::deque<std::vector<Message>> answers_;
    // Declared after the mutex and the queue that its callback uses, so it is destroyed before
    // them.
    LoopbackServer srv_;
    LDAP *ld_ = nullptr;
};

// A search result with every kind of message, read with every call.
std::vector<Message> full_result() {
    // The order and content are fixed by the tests: they expect the types 64 73 79 64 73 65, two
    // entries, two references, and controls on the first reference and on the final result.
    // Changing anything here means changing the expected texts, the sizes in FullRead and the
    // count of control copies. The photo value is built with an explicit length because a plain
    // literal would end at its first NUL.
    return {
        {entry("cn=alice,dc=example",
               cat({attribute("cn", {"alice"}), attribute("objectClass", {"top", "person"}),
                    attribute("jpegPhoto", {std::string("\x00\x01\xff", 3), ""}), attribute("description", {})})),
         controls({control("1.9.1", false, nullptr)})},
        {reference({"ldap://b.example/dc=b", "ldap://c.example/dc=c"}), controls({control("1.9.2", true, "x")})},
        {tlv(0x79, tlv(0x80, "1.9.3"))},
        {entry("cn=bob,dc=example", {})},
        {reference({"ldap://d.example/"})},
        {ldap_result(0x65, LDAP_REFERRAL, "dc=example", "go elsewhere", referral({"ldap://e/", "ldap://f/"})),
         controls({control("1.2.3.4", true, "v\x01"), control("1.2.3.5", false, nullptr)})},
    };
}

TEST_F(ResultsTest, SearchResultReadWithEveryCall) {
    LDAPMessage *res = fetch(full_result());
    ASSERT_NE(res, nullptr);

    // The chain, message by message.
    EXPECT_EQ(ldap_count_messages(ld_, res), 6);
    EXPECT_EQ(ldap_count_entries(ld_, res), 2);
    EXPECT_EQ(ldap_count_references(ld_, res), 2);
    // The walk over messages stops at each one, including the intermediate response, which the
    // entry and reference walkers pass over.
    std::vector<int> types;
    for (LDAPMessage *m = ldap_first_message(ld_, res); m != nullptr; m = ldap_next_message(ld_, m)) {
        types.push_back(ldap_msgtype(m));
        EXPECT_EQ(ldap_msgid(m), res->lm_msgid);
    }
    EXPECT_EQ(types, (std::vector<int>{0x64, 0x73, 0x79, 0x64, 0x73, 0x65}));
    LDAPMessage *alice = ldap_first_entry(ld_, res);
    LDAPMessage *bob = ldap_next_entry(ld_, alice);
    // The first entry is the head of the chain itself, not a copy, so it lives only as long as the
    // chain.
    EXPECT_EQ(alice, res);
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(ldap_next_entry(ld_, bob), nullptr);
    LDAPMessage *ref1 = ldap_first_reference(ld_, res);
    LDAPMessage *ref2 = ldap_next_reference(ld_, ref1);
    ASSERT_NE(ref2, nullptr);
    EXPECT_EQ(ldap_next_reference(ld_, ref2), nullptr);
    // Entries and references counted from the middle of the chain.
    EXPECT_EQ(ldap_count_entries(ld_, ref1), 1);
    // Counting starts at the message given and includes it: from bob on there are bob, the second
    // reference and the final result, hence one reference.
    EXPECT_EQ(ldap_count_references(ld_, bob), 1);

    // Entries. Reading twice gives the same: nothing moves the messages.
    for (int round = 0; round < 2; round++) {
        // The second round catches a reader that moves the message's own read position instead of
        // working on a copy of it.
        SCOPED_TRACE(round);
        EXPECT_EQ(dn_of(ld_, alice), "cn=alice,dc=example");
        EXPECT_EQ(attributes_of(ld_, alice), "cn,objectClass,jpegPhoto,description");
        EXPECT_EQ(values_of(ld_, alice, "cn"), "{alice}");
        EXPECT_EQ(values_of(ld_, alice, "OBJECTCLASS"), "{top,person}");
        EXPECT_EQ(values_of(ld_, alice, "jpegphoto"), "{\\x00\\x01\\xff,}");
        EXPECT_EQ(values_of(ld_, alice, "description"), "{}");
        EXPECT_EQ(values_of(ld_, alice, "mail"), "none");
        // "c" is a prefix of "cn" and must not match: descriptions are compared over their full
        // length, ignoring case only, as the OBJECTCLASS lookup shows.
        EXPECT_EQ(values_of(ld_, alice, "c"), "none");
        EXPECT_EQ(dn_of(ld_, bob), "cn=bob,dc=example");
        EXPECT_EQ(attributes_of(ld_, bob), "");
        EXPECT_EQ(values_of(ld_, bob, "cn"), "none");
    }
    struct berval **photo = ldap_get_values_len(ld_, alice, "jpegPhoto");
    EXPECT_EQ(ldap_count_values_len(photo), 2);
    // The first photo value starts with a NUL, so its size can come only from bv_len.
    EXPECT_EQ(photo[0]->bv_len, 3u);
    EXPECT_EQ(photo[1]->bv_len, 0u);
    ldap_value_free_len(photo);
    EXPECT_EQ(ldap_count_values_len(nullptr), 0);

    // References.
    EXPECT_EQ(reference_of(ld_, ref1), "refs [ldap://b.example/dc=b ldap://c.example/dc=c] ctrls [1.9.2!=x]");
    EXPECT_EQ(reference_of(ld_, ref2), "refs [ldap://d.example/]");

    // The final result, from the head of the chain or from any message before it.
    const std::string final_result =
        "code 10 errno 10 matched 'dc=example' text 'go elsewhere' refs [ldap://e/ ldap://f/] "
        "ctrls [1.2.3.4!=v\\x01 1.2.3.5]";
    EXPECT_EQ(result_of(ld_, res), final_result);
    // The reader goes forward from the message it is given to the final one, so starting at the
    // second reference gives the same result as starting at the head.
    EXPECT_EQ(result_of(ld_, ref2), final_result);
    char *matched = nullptr, *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld_, &matched, &text), LDAP_REFERRAL);
    EXPECT_STREQ(matched, "dc=example");
    EXPECT_STREQ(text, "go elsewhere");
    // The strings from ldap_get_lderrno are the caller's to release.
    free(matched);
    free(text);
    int code = 0;
    // This call releases the whole chain. From here on res, alice, bob and both references point
    // to freed memory, so it has to be the last use of them.
    EXPECT_EQ(ldap_parse_result(ld_, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
}

// What each hostile entry gives: its DN, its attributes (and the failure
// that ended the walk), and the values of one attribute.
TEST_F(ResultsTest, HostileEntries) {
    const std::string dn = "cn=a";
    struct Case {
        const char *name;
        Message message;
        const char *dn;
        const char *attributes;
        // The description to look up, which need not be spelled as in the entry. In the case with
        // a NUL the stored description is three bytes long: the walk hands it out as the C string
        // "c", yet looking up "c" finds nothing, because the lengths differ.
        const char *type;
        // Expected text of values_of. It can succeed where the walk fails, since the lookup stops
        // at the first match: with a sound "cn" before a broken "sn", looking up "cn" gives "{x}"
        // and looking up "sn" a decoding error. The reverse happens as well: for the SET 31 03 04
        // 05 61 the walk yields "cn", but reading the value, which claims five bytes where one is
        // left, fails.
        const char *values;
    } cases[] = {
        {"no attributes", {entry(dn, {})}, "cn=a", "", "cn", "none"},
        {"no attribute list", {tlv(0x64, octets(dn))}, "!Decoding error", "!Decoding error", "cn",
         "!Decoding error"},
        {"empty entry", {hex("64 00")}, "!Decoding error", "!Decoding error", "cn", "!Decoding error"},
        {"DN not an OCTET STRING", {tlv(0x64, cat({tlv(0x30, Bytes{}), tlv(0x30, Bytes{})}))}, "!Decoding error",
         "!Decoding error", "cn", "!Decoding error"},
        {"attribute list not a SEQUENCE", {tlv(0x64, cat({octets(dn), tlv(0x31, attribute("cn", {"x"}))}))},
         "!Decoding error", "!Decoding error", "cn", "!Decoding error"},
        {"bytes after the attribute list", {tlv(0x64, cat({octets(dn), tlv(0x30, Bytes{}), octets("x")}))},
         "!Decoding error", "!Decoding error", "cn", "!Decoding error"},
        // The list claims five bytes that lie after the entry, in the message.
        {"attribute list longer than the entry", {tlv(0x64, cat({octets(dn), hex("30 05")})), hex("30 03 04 01 78")},
         "!Decoding error", "!Decoding error", "cn", "!Decoding error"},
        {"attribute without values", {entry(dn, attribute("cn", {}))}, "cn=a", "cn", "cn", "{}"},
        {"attribute without its SET", {entry(dn, tlv(0x30, octets("cn")))}, "cn=a", "!Decoding error", "cn",
         "!Decoding error"},
        {"second attribute without its SET, first looked up",
         {entry(dn, cat({attribute("cn", {"x"}), tlv(0x30, octets("sn"))}))}, "cn=a", "cn,!Decoding error", "cn",
         "{x}"},
        {"second attribute without its SET, second looked up",
         {entry(dn, cat({attribute("cn", {"x"}), tlv(0x30, octets("sn"))}))}, "cn=a", "cn,!Decoding error", "sn",
         "!Decoding error"},
        {"element of the list not a SEQUENCE", {entry(dn, cat({attribute("cn", {"x"}), octets("sn")}))}, "cn=a",
         "cn,!Decoding error", "sn", "!Decoding error"},
        {"attribute a SET", {entry(dn, tlv(0x31, cat({octets("cn"), tlv(0x31, octets("x"))})))}, "cn=a",
         "!Decoding error", "cn", "!Decoding error"},
        {"description not an OCTET STRING", {entry(dn, tlv(0x30, cat({ber_int(1), tlv(0x31, Bytes{})})))}, "cn=a",
         "!Decoding error", "cn", "!Decoding error"},
        {"bytes after the values", {entry(dn, tlv(0x30, cat({octets("cn"), tlv(0x31, octets("x")), octets("y")})))},
         "cn=a", "!Decoding error", "cn", "!Decoding error"},
        {"value past the end of its SET", {entry(dn, tlv(0x30, cat({octets("cn"), hex("31 03 04 05 61")})))},
         "cn=a", "cn", "cn", "!Decoding error"},
        {"value not an OCTET STRING", {entry(dn, tlv(0x30, cat({octets("cn"), tlv(0x31, ber_int(5))})))}, "cn=a",
         "cn", "cn", "!Decoding error"},
        {"indefinite length", {entry(dn, cat({hex("30 80"), octets("cn"), tlv(0x31, Bytes{}), hex("00 00")}))}, "cn=a",
         "!Decoding error", "cn", "!Decoding error"},
        {"description holding a NUL", {entry(dn, attribute(std::string("c\0n", 3), {"x"}))}, "cn=a", "c", "c",
         "none"},
        {"same description twice: the first counts", {entry(dn, cat({attribute("cn", {"1"}), attribute("CN", {"2"})}))},
         "cn=a", "cn,CN", "Cn", "{1}"},
        {"garbage after the entry is not looked at", {entry(dn, attribute("cn", {"x"})), hex("ff ff")}, "cn=a", "cn",
         "cn", "{x}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAPMessage *res = fetch({c.message, {kDone}});
        // A malformed entry is still delivered and found as an entry; its content is judged only
        // when a reader decodes it.
        LDAPMessage *e = ldap_first_entry(ld_, res);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(dn_of(ld_, e), c.dn);
        EXPECT_EQ(attributes_of(ld_, e), c.attributes);
        EXPECT_EQ(values_of(ld_, e, c.type), c.values);
        // The final result is read whatever the entry holds.
        EXPECT_EQ(result_of(ld_, res), "code 0 errno 0");
        // The readers were called without asking for release, so each case gives back its own
        // chain.
        ldap_msgfree(res);
    }
}

// What each hostile final message and reference gives.
TEST_F(ResultsTest, HostileResultsAndReferences) {
    // An ENUMERATED 0, the result code alone. The cases below use it to build results that break
    // off after the code or after the matched DN.
    const Bytes code0 = ber_int(0, 0x0a);
    struct Case {
        const char *name;
        std::vector<Message> messages;  // the last one is read (reference: the first)
        // Expected text of result_of. Two cases catch readers that are nearly right. The code 01
        // 00 00 00 00 is 2 to the 32nd, which would look like success if cut to 32 bits. The
        // referral a3 05 ends the nine bytes of its result, and the five bytes it claims lie
        // behind the result in the same message, so a reader bounded by the message alone would
        // accept it.
        const char *expected;
        // Handed to fetch(). The case without a final message sets it to 0, so that the chain
        // holds the entry alone and the parser has nothing to find.
        int all = 1;
    } cases[] = {
        {"success", {{kDone}}, "code 0 errno 0"},
        {"matched DN and text", {{ldap_result(0x65, 32, "dc=example", "no such object")}},
         "code 32 errno 32 matched 'dc=example' text 'no such object'"},
        {"no matched DN", {{tlv(0x65, code0)}}, "!Decoding error"},
        {"no message text", {{tlv(0x65, cat({code0, octets("")}))}}, "!Decoding error"},
        {"result code of five octets", {{tlv(0x65, cat({hex("0a 05 01 00 00 00 00"), octets(""), octets("")}))}},
         "!Decoding error"},
        {"negative result code", {{ldap_result(0x65, -1)}}, "code 2 errno -1"},
        {"result code the library does not know", {{ldap_result(0x65, 4711)}}, "code 4711 errno 4711"},
        {"largest result code", {{ldap_result(0x65, 0x7fffffff)}}, "code 2147483647 errno 2147483647"},
        {"empty referral", {{ldap_result(0x65, 10, "", "", tlv(0xa3, Bytes{}))}}, "!Decoding error"},
        {"referral URI not an OCTET STRING", {{ldap_result(0x65, 10, "", "", tlv(0xa3, ber_int(1)))}},
         "!Decoding error"},
        {"referral longer than the result", {{hex("65 09 0a 01 0a 04 00 04 00 a3 05"), hex("04 03 61 62 63")}},
         "!Decoding error"},
        {"extended response: referral, then name and value passed over",
         {{ldap_result(0x78, 0, "", "", cat({referral({"ldap://x/"}), tlv(0x8a, "1.2.3"), tlv(0x8b, "v")}))}},
         "code 0 errno 0 refs [ldap://x/]"},
        {"bind response with SASL credentials", {{ldap_result(0x61, 14, "", "", tlv(0x87, "creds"))}},
         "code 14 errno 14"},
        {"bytes in the result that are no element", {{ldap_result(0x65, 0, "", "", hex("ff"))}}, "!Decoding error"},
        {"controls", {{kDone, controls({control("1.2", true, ""), control("1.3", false, nullptr)})}},
         "code 0 errno 0 ctrls [1.2!= 1.3]"},
        {"empty controls element", {{kDone, controls({})}}, "code 0 errno 0"},
        {"control without type", {{kDone, controls({tlv(0x30, Bytes{})})}}, "!Decoding error"},
        {"garbage after the result", {{kDone, octets("x")}}, "!Decoding error"},
        {"bytes after the controls", {{kDone, cat({controls({}), hex("04 00")})}}, "!Decoding error"},
        {"intermediate response before the result",
         {{tlv(0x79, tlv(0x80, "1.2")), {}}, {ldap_result(0x78, 53, "", "busy")}}, "code 53 errno 53 text 'busy'"},
        {"no final message", {{entry("cn=a", {})}, {kDone}}, "!No results returned", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAPMessage *res = fetch(c.messages, c.all);
        EXPECT_EQ(result_of(ld_, res), c.expected);
        ldap_msgfree(res);
    }
    // The message that came alone above waits in the queue.
    LDAPMessage *rest = nullptr;
    struct timeval tv = {5, 0};
    // Only the final message is left of that last case, hence the type of a search result. Taking
    // it here leaves nothing queued for the cases that follow.
    EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, &tv, &rest), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(rest);

    // In the case of the URI longer than its reference, 73 02 04 05 claims five bytes and exactly
    // five follow in the controls element, so the read fails only if it is bounded by the
    // operation and not by the message.
    struct RefCase {
        const char *name;
        Message ref;
        const char *expected;
    } refs[] = {
        {"two URIs", {reference({"ldap://a/", "ldap://b/"})}, "refs [ldap://a/ ldap://b/]"},
        {"without URI", {hex("73 00")}, "!Decoding error"},
        {"URI not an OCTET STRING", {tlv(0x73, tlv(0x30, Bytes{}))}, "!Decoding error"},
        {"URI longer than the reference", {hex("73 02 04 05"), hex("a0 03 30 01 00")}, "!Decoding error"},
        {"with controls", {reference({"ldap://a/"}), controls({control("1.4", false, "z")})},
         "refs [ldap://a/] ctrls [1.4=z]"},
        {"garbage after the reference", {reference({"ldap://a/"}), hex("01 01 00")}, "!Decoding error"},
    };
    for (const RefCase &c : refs) {
        SCOPED_TRACE(c.name);
        // The final message is there to complete the chain; the reference is the one being read.
        LDAPMessage *res = fetch({c.ref, {kDone}});
        EXPECT_EQ(reference_of(ld_, ldap_first_reference(ld_, res)), c.expected);
        ldap_msgfree(res);
    }
}

TEST_F(ResultsTest, ArgumentsMessageTypesAndHandles) {
    LDAPMessage *res = fetch({{entry("cn=a", attribute("cn", {"x"}))}, {reference({"ldap://a/"})}, {kDone}});
    // Shortcuts into the chain, relying on the order just sent: entry, reference, final result.
    LDAPMessage *e = res, *ref = res->lm_chain, *done = ref->lm_chain;
    BerElement *ber = nullptr;

    // The walkers take no handle and stop at NULL.
    EXPECT_EQ(ldap_msgtype(nullptr), -1);
    EXPECT_EQ(ldap_msgid(nullptr), -1);
    EXPECT_EQ(ldap_first_message(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_next_message(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_next_message(nullptr, done), nullptr);
    EXPECT_EQ(ldap_count_messages(nullptr, nullptr), 0);
    EXPECT_EQ(ldap_count_messages(nullptr, res), 3);
    EXPECT_EQ(ldap_first_entry(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_first_entry(nullptr, ref), nullptr);
    EXPECT_EQ(ldap_next_entry(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_first_reference(nullptr, done), nullptr);
    EXPECT_EQ(ldap_next_reference(nullptr, nullptr), nullptr);
    EXPECT_EQ(ldap_count_entries(nullptr, nullptr), 0);
    EXPECT_EQ(ldap_count_references(nullptr, res), 1);

    // NULL arguments and messages of the wrong type.
    EXPECT_EQ(dn_of(ld_, nullptr), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(dn_of(ld_, ref), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(attributes_of(ld_, done), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(ldap_first_attribute(ld_, e, nullptr), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_PARAM_ERROR);
    // This position stays open through all the misuse that follows. That it still reads on near
    // the end of the test shows that none of the failed calls moved or released it.
    char *a = ldap_first_attribute(ld_, e, &ber);
    ASSERT_STREQ(a, "cn");
    ldap_memfree(a);
    EXPECT_EQ(ldap_next_attribute(ld_, nullptr, ber), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_next_attribute(ld_, e, nullptr), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_PARAM_ERROR);
    EXPECT_EQ(values_of(ld_, e, nullptr), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(values_of(ld_, ref, "cn"), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(reference_of(ld_, e), failure(LDAP_PARAM_ERROR));
    EXPECT_EQ(reference_of(ld_, nullptr), failure(LDAP_PARAM_ERROR));
    int code = -7;
    // Asks for release of a null chain: the call must report the parameter error, in the code
    // output too, rather than touch the message.
    EXPECT_EQ(ldap_parse_result(ld_, nullptr, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_PARAM_ERROR);
    EXPECT_EQ(code, LDAP_PARAM_ERROR);

    // Foreign and NULL handles, and a lock that cannot be taken: nothing
    // is read and nothing released.
    LDAP foreign{};
    // Nine bytes are the eight characters and their NUL. The rest of the handle is zero, so a
    // reader has to refuse it by this mark before using any other field.
    std::memcpy(foreign.ld_eyecatcher, "LDAP HDX", 9);
    for (LDAP *bad : {static_cast<LDAP *>(nullptr), &foreign}) {
        EXPECT_EQ(ldap_get_dn(bad, e), nullptr);
        EXPECT_EQ(ldap_next_attribute(bad, e, ber), nullptr);
        EXPECT_EQ(ldap_get_values_len(bad, e, "cn"), nullptr);
        // Release is requested, but a refused handle must leave the chain alone: res is read again
        // below and freed once at the end.
        EXPECT_EQ(ldap_parse_result(bad, res, nullptr, nullptr, nullptr, nullptr, nullptr, 1), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_parse_reference(bad, ref, nullptr, nullptr, 1), LDAP_PARAM_ERROR);
    }
    // The test itself holds the handle's mutex, so the readers, called from the same thread, have
    // to come back with an error instead of waiting for it.
    ASSERT_EQ(pthread_mutex_lock(&ld_->ld_threadSafetySupport->mutex), 0);
    BerElement *none = reinterpret_cast<BerElement *>(0x1);
    EXPECT_EQ(ldap_first_attribute(ld_, e, &none), nullptr);
    EXPECT_EQ(none, nullptr);
    // Taken straight from the field while the mutex is held. The handle records
    // LDAP_LOCK_NOT_OBTAINED, whereas the parse functions below return LDAP_LOCAL_ERROR.
    EXPECT_EQ(ld_->ld_errno, LDAP_LOCK_NOT_OBTAINED);
    EXPECT_EQ(ldap_get_values_len(ld_, e, "cn"), nullptr);
    EXPECT_EQ(ldap_parse_result(ld_, res, nullptr, nullptr, nullptr, nullptr, nullptr, 1), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ldap_parse_reference(ld_, ref, nullptr, nullptr, 1), LDAP_LOCAL_ERROR);
    ASSERT_EQ(pthread_mutex_unlock(&ld_->ld_threadSafetySupport->mutex), 0);

    // The position still reads on; past the last attribute it stays at the end.
    EXPECT_EQ(ldap_next_attribute(ld_, e, ber), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_SUCCESS);
    EXPECT_EQ(ldap_next_attribute(ld_, e, ber), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_), LDAP_SUCCESS);
    ber_free(ber, 0);
    // The one release of this chain. Had an earlier refused call with release requested freed it,
    // this would be a second free.
    ldap_msgfree(res);

    // freeit releases the chain from the message read, on success and on failure.
    LDAPMessage *alone = fetch({{reference({"ldap://a/"})}, {kDone}}, 0);
    // Fetched with all set to 0, the reference is a chain of its own, so the release covers it
    // alone. Its final message stays queued, as does that of the next fetch.
    EXPECT_EQ(ldap_parse_reference(ld_, alone, nullptr, nullptr, 1), LDAP_SUCCESS);
    alone = fetch({{hex("73 00")}, {kDone}}, 0);
    EXPECT_EQ(ldap_parse_reference(ld_, alone, nullptr, nullptr, 1), LDAP_DECODING_ERROR);
    // Fetched by its own message id, so the two final messages still queued do not get in the way.
    // The result holds only a code, which makes the parse fail and release it.
    LDAPMessage *rest = fetch({{tlv(0x65, ber_int(0, 0x0a))}});
    EXPECT_EQ(ldap_parse_result(ld_, rest, nullptr, nullptr, nullptr, nullptr, nullptr, 1), LDAP_DECODING_ERROR);
    struct timeval tv = {5, 0};
    // Collects the two final messages left behind by the two fetches of a single reference.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, &tv, &rest), LDAP_RES_SEARCH_RESULT);
        EXPECT_EQ(ldap_parse_result(ld_, rest, nullptr, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    }
}

// ---- Allocation failure ----------------------------------------------------------------

// Everything a full read of the chain of full_result() hands out, kept
// without allocating until the read is over.
struct FullRead {
    // Entries and references match full_result() exactly. The room for attributes exceeds the four
    // that an entry has there, so a null name always marks the end of the list.
    static constexpr int kEntries = 2, kAttributes = 8, kReferences = 2;
    static constexpr const char *kTypes[4] = {"cn", "objectClass", "jpegPhoto", "description"};
    char *dn[kEntries] = {};
    // Kept beside each pointer because null alone does not say whether a step failed or found
    // nothing, and the next call overwrites the handle's error number.
    int dn_errno[kEntries] = {};
    char *names[kEntries][kAttributes] = {};
    int names_end[kEntries] = {};
    struct berval **values[kEntries][4] = {};
    int values_errno[kEntries][4] = {};
    char **uris[kReferences] = {};
    LDAPControl **ref_controls[kReferences] = {};
    int ref_rc[kReferences] = {};
    int rc = -1, code = -1;
    char *matched = nullptr, *text = nullptr;
    char **referrals = nullptr;
    LDAPControl **controls = nullptr;

    // Stores plain pointers and numbers in fixed arrays and builds no strings, so the allocations
    // made during a read are the library's own and not the test's. It goes on after a failed step,
    // which lets the test check that the later steps are unharmed.
    void read(LDAP *ld, LDAPMessage *res) {
        int i = 0;
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr && i < kEntries; e = ldap_next_entry(ld, e), i++) {
            dn[i] = ldap_get_dn(ld, e);
            dn_errno[i] = ldap_get_errno(ld);
            BerElement *ber = nullptr;
            int n = 0;
            for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr && n < kAttributes;
                 a = ldap_next_attribute(ld, e, ber))
                names[i][n++] = a;
            names_end[i] = ldap_get_errno(ld);
            ber_free(ber, 0);
            for (int t = 0; t < 4; t++) {
                values[i][t] = ldap_get_values_len(ld, e, kTypes[t]);
                values_errno[i][t] = ldap_get_errno(ld);
            }
        }
        i = 0;
        for (LDAPMessage *r = ldap_first_reference(ld, res); r != nullptr && i < kReferences;
             r = ldap_next_reference(ld, r), i++)
            ref_rc[i] = ldap_parse_reference(ld, r, &uris[i], &ref_controls[i], 0);
        // The chain is kept, since the same messages are read again for every failing allocation.
        rc = ldap_parse_result(ld, res, &code, &matched, &text, &referrals, &controls, 0);
    }

    // One line per step, each naming the failure that ended it, if any.
    std::vector<std::string> describe(LDAP *ld) const {
        std::vector<std::string> lines;
        for (int i = 0; i < kEntries; i++) {
            lines.push_back(dn_text(dn[i], dn_errno[i]));
            std::string all;
            for (int n = 0; n < kAttributes && names[i][n] != nullptr; n++) all += std::string(names[i][n]) + ",";
            if (names_end[i] != LDAP_SUCCESS) all += failure(names_end[i]);
            lines.push_back(all);
            for (int t = 0; t < 4; t++) lines.push_back(values_text(values[i][t], values_errno[i][t]));
        }
        for (int i = 0; i < kReferences; i++) {
            lines.push_back(ref_rc[i] != LDAP_SUCCESS ? failure(ref_rc[i])
                                                      : strings_text(uris[i]) + controls_text(ref_controls[i]));
        }
        // This line shows the handle's current error number, so describe() has to follow read()
        // with no other call on the handle between them. Parsing the result is the last step of
        // read(), which makes the number belong to it.
        lines.push_back(result_text(ld, rc, code, matched, text, referrals, controls));
        return lines;
    }

    // The lines of the steps that decode controls: the first reference and
    // the final result.
    static bool decodes_controls(size_t line) { return line == 6 * kEntries || line == 6 * kEntries + 2; }

    // Steps that failed left null pointers, which the release functions are given as they are. The
    // pointers are not reset, so this may run only once for each read.
    void release() {
        for (int i = 0; i < kEntries; i++) {
            ldap_memfree(dn[i]);
            for (char *n : names[i]) ldap_memfree(n);
            for (struct berval **v : values[i]) ldap_value_free_len(v);
        }
        for (int i = 0; i < kReferences; i++) {
            ldap_memvfree(reinterpret_cast<void **>(uris[i]));
            ldap_controls_free(ref_controls[i]);
        }
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_memvfree(reinterpret_cast<void **>(referrals));
        ldap_controls_free(controls);
    }
};

// A full read with each of its allocations failing in turn: the step that
// met the failure ends with LDAP_NO_MEMORY (or, for the copy of a control's
// type or value, LDAP_DECODING_ERROR, as the decoder of controls reports
// it), every other step reads as without failure, and nothing is left
// allocated (the sanitizer build checks for leaks).
TEST_F(ResultsTest, AllocationFailureAtEveryStepOfAFullRead) {
    LDAPMessage *res = fetch(full_result());
    ASSERT_NE(res, nullptr);
    FullRead whole;
    whole.read(ld_, res);
    const std::vector<std::string> expected = whole.describe(ld_);
    whole.release();
    // Makes sure the reference reading is complete before others are measured against it.
    ASSERT_EQ(expected[1], "cn,objectClass,jpegPhoto,description,");
    const std::string no_memory = failure(LDAP_NO_MEMORY);

    FullRead attempt;
    int control_copies = 0;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] {
            // Starts from null pointers again, since release() left those of the previous attempt
            // dangling.
            attempt = FullRead{};
            attempt.read(ld_, res);
        },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            std::vector<std::string> got = attempt.describe(ld_);
            attempt.release();
            ASSERT_EQ(got.size(), expected.size());
            // Exactly one line may differ when an allocation failed and none when it did not: a
            // failure must neither spread to other steps nor go unreported.
            int differing = 0;
            for (size_t i = 0; i < got.size(); i++) {
                if (got[i] == expected[i]) continue;
                differing++;
                if (FullRead::decodes_controls(i) && got[i] == failure(LDAP_DECODING_ERROR)) {
                    control_copies++;
                    continue;
                }
                // The step stopped at the failure: what it read before is as expected.
                ASSERT_GE(got[i].size(), no_memory.size()) << got[i];
                // The size check before this keeps the subtraction from wrapping below zero.
                EXPECT_EQ(got[i].substr(got[i].size() - no_memory.size()), no_memory) << got[i];
                // rfind from position 0 tests for a prefix. If the second name of alice fails, the
                // line is "cn," and the error text; "cn," must begin the expected
                // "cn,objectClass,jpegPhoto,description,".
                EXPECT_EQ(expected[i].rfind(got[i].substr(0, got[i].size() - no_memory.size()), 0), 0u) << got[i];
            }
            EXPECT_EQ(differing, failed ? 1 : 0);
        });
    // A lower bound on the failures injected, so that the test cannot pass by hardly failing
    // anything.
    EXPECT_GT(injected, 40u);
    // Two controls with a value and one without.
    EXPECT_EQ(control_copies, 5);
    ldap_msgfree(res);
}

}  // namespace
