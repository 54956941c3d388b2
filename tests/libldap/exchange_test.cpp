// Tests of the message exchange and the simple bind, against the loopback
// server (prepared bytes, exact requests) and a real directory server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "loopback_server.h"
#include "slapd_server.h"
#include "test_peers.h"
#include "trace_capture.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::hex;
using qorldap_test::ldap_message;
using qorldap_test::ldap_result;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;
using qorldap_test::to_hex;

// Application class, constructed, number 3. It is handed to ber_printf as the "t" argument, which
// replaces the tag of the element that follows it, here the inner brace.
constexpr unsigned kSearchRequest = 0x63;
const char kNoticeOfDisconnection[] = "1.3.6.1.4.1.1466.20036";

// EXPECT_EQ on two char pointers would compare addresses, so both sides are turned into strings. A
// null pointer becomes "(null)", which the case tables use as the expected text where nothing may
// be set.
std::string text_or_null(const char *s) {
    return s != nullptr ? s : "(null)";
}

// Copies from the read position to the end, not from the start of the buffer. The result therefore
// shows what the next reader of the element would see, and changes once something has been scanned
// from it.
Bytes bytes_of(const BerElement *ber) {
    return Bytes(ber->ber_ptr, ber->ber_end);
}

// Builds a SearchResultEntry: the name, then a list holding the single attribute "cn" whose set
// has one value. Only the protocol operation is built; ldap_message adds the envelope with the
// message id.
Bytes search_entry(const std::string &dn, const std::string &value) {
    return tlv(0x64, cat({tlv(0x04, dn),
                          tlv(0x30, tlv(0x30, cat({tlv(0x04, "cn"), tlv(0x31, tlv(0x04, value))})))}));
}

// Builds a SearchResultReference holding one URL, again without the envelope.
Bytes search_reference(const std::string &url) {
    return tlv(0x73, tlv(0x04, url));
}

// Sends a small request (a SearchRequest holding one string) under the
// handle's next message id; returns what send_initial_request returns.
int send_request(LDAP *ld) {
    // The element is given away with the call to send_initial_request: the tests do not free it
    // afterwards, not even when the call returns -1.
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return -1;
    // The id is raised before encoding, so the first request of a fresh handle carries 1 and the
    // second 2. Tests prepare their answers for these fixed ids.
    ld->ld_msgid++;
    // With id 1 this gives 30 11 02 01 01 63 0c 04 0a and the ten letters: the string takes 12
    // octets, the operation 14 and the content of the envelope 17.
    EXPECT_EQ(ber_printf(ber, "{it{s}}", ld->ld_msgid, kSearchRequest, "dc=example"), 0);
    return send_initial_request(ld, kSearchRequest, "dc=example", ber);
}

class ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This only makes the handle. The connection is opened by the first request, so a test can
        // still change the port or limits here, or check that no connection was made.
        ld_ = ldap_init("127.0.0.1", srv_.port());
        ASSERT_NE(ld_, nullptr);
    }
    // Runs before the members are destroyed, so the server still exists when the unbind is sent. A
    // test that unbinds the handle itself must set ld_ to nullptr, or it would be unbound twice.
    void TearDown() override {
        if (ld_ != nullptr) {
            EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
        }
    }

    // The types of the messages of a chain, in order.
    static std::vector<int> chain_types(const LDAPMessage *m) {
        std::vector<int> types;
        for (; m != nullptr; m = m->lm_chain) types.push_back(m->lm_msgtype);
        return types;
    }

    LoopbackServer srv_;
    LDAP *ld_ = nullptr;
};

// ---- Simple bind ------------------------------------------------------------------

TEST_F(ExchangeTest, SimpleBindSendsExactRequestAndTakesResult) {
    struct Case {
        const char *name;
        const char *dn;
        const char *passwd;
        // The lengths add up from the inside: version 3 octets, name 2 + 8, password 2 + 6, which
        // is 21 or 0x15. With the operation's two header octets and three for the id that makes 26
        // or 0x1a. A null name and password are sent as empty strings, 04 00 and 80 00.
        const char *request;  // expected bytes, message id 1
        Bytes response;
        int rc;
        const char *matched;
        const char *error;
    } cases[] = {
        {"success", "cn=admin", "secret",
         "30 1a 02 01 01 60 15 02 01 03 04 08 63 6e 3d 61 64 6d 69 6e 80 06 73 65 63 72 65 74",
         ldap_message(1, ldap_result(0x61, 0)), LDAP_SUCCESS, "", ""},
        {"invalid credentials", "cn=admin", "secret",
         "30 1a 02 01 01 60 15 02 01 03 04 08 63 6e 3d 61 64 6d 69 6e 80 06 73 65 63 72 65 74",
         ldap_message(1, ldap_result(0x61, 49, "dc=example", "invalid password")), LDAP_INVALID_CREDENTIALS,
         "dc=example", "invalid password"},
        {"anonymous", nullptr, nullptr, "30 0c 02 01 01 60 07 02 01 03 04 00 80 00",
         ldap_message(1, ldap_result(0x61, 0)), LDAP_SUCCESS, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A server and handle of its own for each case keep the message id at 1 and the request
        // count at 1, which the prepared bytes and the checks below rely on.
        LoopbackServer srv;
        srv.reply_in_order({{c.response}});
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, c.dn, c.passwd), c.rc);
        // The code is both returned and left in the handle, together with the matched name and the
        // diagnostic text of the same result.
        EXPECT_EQ(ld->ld_errno, c.rc);
        EXPECT_EQ(text_or_null(ld->ld_matched), c.matched);
        EXPECT_EQ(text_or_null(ld->ld_error), c.error);
        ASSERT_EQ(srv.requests().size(), 1u);
        EXPECT_EQ(to_hex(srv.requests()[0].bytes), c.request);
        // The bind took its answer out of the queue, so no later ldap_result can meet it.
        EXPECT_EQ(ld->ld_responses, nullptr);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }
}

TEST_F(ExchangeTest, SecondBindUsesNextMessageIdOnSameConnection) {
    // The answer copies the id of the request, so one handler serves both binds.
    srv_.on_request([](const Request &r) -> Reply { return {ldap_message(r.msgid, ldap_result(0x61, 0))}; });
    ASSERT_EQ(ldap_simple_bind_s(ld_, "cn=a", "x"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_simple_bind_s(ld_, "cn=b", "y"), LDAP_SUCCESS);
    auto reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].msgid, 1);
    EXPECT_EQ(reqs[1].msgid, 2);
    EXPECT_EQ(reqs[1].op, 0x60u);
    // The second bind reuses the open connection instead of connecting again.
    EXPECT_EQ(srv_.connections(), 1u);
}

TEST_F(ExchangeTest, BindTracesNeverShowThePassword) {
    srv_.reply_in_order({{ldap_message(1, ldap_result(0x61, 49, "", "invalid credentials"))}});
    // Declared outside the block so that the collected text outlives the capture.
    std::string all;
    {
        // The mask has all 32 bits set, so no trace level is left out. The bind is made to fail so
        // that the error path is traced as well.
        qorldap_test::TraceCapture capture(0xffffffffU);
        EXPECT_EQ(ldap_simple_bind_s(ld_, "cn=admin", "pw-Zq81x"), LDAP_INVALID_CREDENTIALS);
        for (const std::string &text : capture.texts()) all += text;
    }
    // Shows that the bind was traced at all; with an empty trace the password check below would
    // pass without proving anything.
    EXPECT_NE(all.find("cn=admin"), std::string::npos) << all;
    EXPECT_EQ(all.find("pw-Zq81x"), std::string::npos) << all;
}

TEST_F(ExchangeTest, BindToServerNotListeningIsServerDown) {
    int port;
    {
        // Lives only to the end of the block. Its port number was valid a moment ago and has no
        // listener once the server is destroyed, so the connect is refused.
        LoopbackServer gone;
        port = gone.port();
    }
    LDAP *ld = ldap_init("127.0.0.1", port);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "x"), LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    // A descriptor of -1 means no connection: the failed attempt leaves no socket behind in the
    // handle.
    EXPECT_EQ(ld->ld_sb->sb_sd, -1);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// After a connect that failed errno tells why, for a program that reports
// strerror(errno): not the EINPROGRESS of the non-blocking connect.
TEST_F(ExchangeTest, FailedConnectLeavesItsCauseInErrno) {
    int port;
    {
        LoopbackServer gone;
        port = gone.port();
    }
    std::string v4 = "ldap://127.0.0.1:" + std::to_string(port);
    // Two entries with the same dead port: the first refusal makes the library try the next one,
    // and the cause must still be in errno after the last.
    std::string list = "ldap://127.0.0.1:" + std::to_string(port) + " ldap://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char *name;
        std::string url;
    } const cases[] = {{"one URL", v4}, {"a list, each refused", list}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, c.url.c_str()), LDAP_SUCCESS);
        // Cleared first, so a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "x"), LDAP_SERVER_DOWN);
        EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
        int msgid = 0;
        errno = 0;
        // An asynchronous call reaches the same connect while sending. It reports the failure by
        // its return value, since no request is under way for which a result could be fetched.
        EXPECT_EQ(ldap_delete_ext(ld, "cn=a", nullptr, nullptr, &msgid), LDAP_SERVER_DOWN);
        EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
        ldap_unbind(ld);
    }
}

// ---- Frame answers ------------------------------------------------------------------

TEST_F(ExchangeTest, PublicCallsAnswerInvalidHandleAndLockFailure) {
    LDAP foreign{};
    // Nine octets are the eight characters and the closing NUL. The rest of the handle is zero, so
    // it must be turned down by its eyecatcher before anything else in it is used.
    std::memcpy(foreign.ld_eyecatcher, "LDAP HDX", 9);
    // Not null on purpose: the check after the first ldap_result shows that the output is cleared
    // even when the handle is refused.
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(0x1);
    EXPECT_EQ(ldap_simple_bind_s(nullptr, "cn=a", "x"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_simple_bind_s(&foreign, "cn=a", "x"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_result(nullptr, 1, 1, nullptr, &res), -1);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_result(&foreign, 1, 1, nullptr, &res), -1);
    // The message pointer cannot be read, so the call has to judge the handle before it looks at
    // the message.
    EXPECT_EQ(ldap_parse_extended_result(&foreign, reinterpret_cast<LDAPMessage *>(0x1), nullptr, nullptr, 0),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_extended_result(ld_, nullptr, nullptr, nullptr, 1), LDAP_PARAM_ERROR);

    // The handle's lock is error-checking: taken by this thread, the calls
    // cannot take it again.
    ASSERT_EQ(pthread_mutex_lock(&ld_->ld_threadSafetySupport->mutex), 0);
    // The caller gets a general local error, and the precise reason is left in ld_errno even
    // though the lock was not obtained.
    EXPECT_EQ(ldap_simple_bind_s(ld_, "cn=a", "x"), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_LOCK_NOT_OBTAINED);
    // Reset so that the next check sees a value set by ldap_result and not the one left by the
    // bind.
    ld_->ld_errno = 0;
    EXPECT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_LOCK_NOT_OBTAINED);
    EXPECT_EQ(ldap_parse_extended_result(ld_, reinterpret_cast<LDAPMessage *>(0x1), nullptr, nullptr, 0),
              LDAP_LOCAL_ERROR);
    // Must come before TearDown, which unbinds this same handle.
    ASSERT_EQ(pthread_mutex_unlock(&ld_->ld_threadSafetySupport->mutex), 0);
    // None of the refused calls got as far as sending a request.
    EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(ExchangeTest, ResultRejectsBadArguments) {
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld_, 1, 1, nullptr, nullptr), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    // A tv_sec of -1 means no limit; other negative parts are refused.
    for (struct timeval negative : {timeval{-2, 0}, timeval{0, -1}}) {
        EXPECT_EQ(ldap_result(ld_, 1, 1, &negative, &res), -1);
        EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    }
    // Id 0 belongs to unsolicited messages from the server, so no request can be waited for under
    // it.
    EXPECT_EQ(ldap_result(ld_, 0, 1, nullptr, &res), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
}

// ---- ldap_result -------------------------------------------------------------------------

TEST_F(ExchangeTest, MessagesOfOtherIdsAreKeptForLaterCalls) {
    // Nothing for request 1; request 2 is answered after request 1.
    srv_.reply_in_order(
        {{}, {cat({ldap_message(2, ldap_result(0x67, 0)), ldap_message(1, ldap_result(0x69, 68))})}});
    // The first request gets no answer. The second releases both answers in one piece, the one for
    // id 2 in front.
    ASSERT_EQ(send_request(ld_), 1);
    ASSERT_EQ(send_request(ld_), 2);
    LDAPMessage *res = nullptr;
    // To reach the answer for 1 the call must read the one for 2 first and put it in the queue
    // rather than drop it.
    ASSERT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), 0x69);
    EXPECT_EQ(res->lm_msgid, 1);
    EXPECT_EQ(ldap_msgfree(res), 0x69);
    // The answer to 2 is already here: a zero timeout finds it.
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_result(ld_, 2, 1, &zero, &res), 0x67);
    EXPECT_EQ(res->lm_msgid, 2);
    // A message handed out is unlinked from the queue, so freeing it cannot touch messages that
    // still wait there.
    EXPECT_EQ(res->lm_next, nullptr);
    ldap_msgfree(res);
    EXPECT_EQ(ld_->ld_responses, nullptr);
}

// Result codes are ENUMERATED values of one to four octets; a longer one is
// never cut down (2^32 read as 0 would turn a failure into success), and a
// negative one, which no server may send, is kept in the handle but never
// returned as -1, the "not sent" of the synchronous calls.
TEST_F(ExchangeTest, ResultCodesOutsideFourOctetsOrBelowZero) {
    // Takes the octets of the code as they are, since the cases need lengths that no ordinary
    // integer encoding would give.
    auto result_with_code = [](unsigned op, const Bytes &code) {
        return tlv(op, cat({tlv(0x0a, code), tlv(0x04, "dc=x"), tlv(0x04, "text")}));
    };
    // Cut to four octets, 01 00 00 00 31 would read as 49 and pass for an ordinary refusal of the
    // password; it must be a decoding error instead. 7f ff ff ff is the largest code that fits and
    // comes through unchanged.
    struct Case {
        const char *name;
        Bytes code;
        int rc;     // returned
        int errno_; // left in ld_errno
    } cases[] = {
        {"2^32", Bytes{0x01, 0x00, 0x00, 0x00, 0x00}, LDAP_DECODING_ERROR, LDAP_DECODING_ERROR},
        {"2^32 + 49", Bytes{0x01, 0x00, 0x00, 0x00, 0x31}, LDAP_DECODING_ERROR, LDAP_DECODING_ERROR},
        {"no octet", Bytes{}, LDAP_DECODING_ERROR, LDAP_DECODING_ERROR},
        {"-1", Bytes{0xff}, LDAP_PROTOCOL_ERROR, -1},
        {"2^31 - 1 in four octets", Bytes{0x7f, 0xff, 0xff, 0xff}, 0x7fffffff, 0x7fffffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bind and the extended operation are both checked, so the same rule has to hold for
        // either synchronous call.
        for (unsigned op : {0x61u, 0x78u}) {
            SCOPED_TRACE(op == 0x61 ? "bind" : "extended");
            LoopbackServer srv;
            srv.on_request([&](const Request &r) -> Reply {
                return {ldap_message(r.msgid, result_with_code(op, c.code))};
            });
            LDAP *ld = ldap_init("127.0.0.1", srv.port());
            ASSERT_NE(ld, nullptr);
            if (op == 0x61) {
                EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "x"), c.rc);
            } else {
                char *oid = nullptr;
                berval *value = nullptr;
                EXPECT_EQ(ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, &oid, &value), c.rc);
            }
            EXPECT_EQ(ld->ld_errno, c.errno_);
            // Nothing of a result that is not read whole stays in the handle.
            if (c.rc == LDAP_DECODING_ERROR) {
                EXPECT_EQ(ld->ld_matched, nullptr);
                EXPECT_EQ(ld->ld_error, nullptr);
            }
            EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        }
    }
}

// Message ids wrap from 2^31-1 to 1 without overflow, passing over an id
// whose result still waits in the queue.
TEST_F(ExchangeTest, MessageIdsWrapPastIdsStillInUse) {
    srv_.on_request([](const Request &r) -> Reply {
        return {ldap_message(r.msgid, ldap_result(0x78, 0))};
    });
    int first = 0, last = 0, wrapped = 0;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &first), LDAP_SUCCESS);
    EXPECT_EQ(first, 1);
    // Moves the counter to one below the largest id. The next request gets 2^31-1; the one after
    // wraps to 1, finds it taken by the uncollected first result, and gets 2.
    ld_->ld_msgid = 0x7ffffffe;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &last), LDAP_SUCCESS);
    EXPECT_EQ(last, 0x7fffffff);
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &wrapped), LDAP_SUCCESS);
    EXPECT_EQ(wrapped, 2);
    // The requests went out in the order first, last, wrapped. Asking in another order makes the
    // call look results up by id and queue those it meets on the way.
    for (int id : {wrapped, first, last}) {
        LDAPMessage *res = nullptr;
        // A limit of five seconds turns a lost answer into a failed test instead of an endless
        // wait.
        struct timeval tv = {5, 0};
        ASSERT_EQ(ldap_result(ld_, id, 1, &tv, &res), LDAP_RES_EXTENDED) << id;
        EXPECT_EQ(res->lm_msgid, id);
        ldap_msgfree(res);
    }
    // Once collected, id 1 is free again; the ids go on from 2.
    int next = 0;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &next), LDAP_SUCCESS);
    EXPECT_EQ(next, 3);
    EXPECT_TRUE(srv_.wait_for_requests(4));
}

TEST_F(ExchangeTest, AnyIdTakesTheFirstResultThatArrived) {
    srv_.reply_in_order(
        {{}, {cat({ldap_message(2, ldap_result(0x67, 0)), ldap_message(1, ldap_result(0x69, 0))})}});
    ASSERT_EQ(send_request(ld_), 1);
    ASSERT_EQ(send_request(ld_), 2);
    LDAPMessage *res = nullptr;
    // Arrival decides, not the number: the answer to 2 was put in front of the answer to 1.
    ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, nullptr, &res), 0x67);
    EXPECT_EQ(res->lm_msgid, 2);
    ldap_msgfree(res);
    ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, nullptr, &res), 0x69);
    EXPECT_EQ(res->lm_msgid, 1);
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, WholeResultIsOneChainEndingInTheFinalMessage) {
    // The result for id 2 stands in the middle of the messages for id 1, so the chain has to be
    // built across it.
    Bytes answer =
        cat({ldap_message(1, search_entry("cn=a", "1")), ldap_message(1, search_reference("ldap://b/")),
             ldap_message(2, ldap_result(0x65, 0)), ldap_message(1, search_entry("cn=c", "3")),
             ldap_message(1, ldap_result(0x65, 32, "dc=example", "no such object"))});
    srv_.reply_in_order({{}, {answer}});
    ASSERT_EQ(send_request(ld_), 1);
    ASSERT_EQ(send_request(ld_), 2);
    LDAPMessage *res = nullptr;
    // With "all" set the call returns the type of the last message in the chain, although res
    // points at the first.
    ASSERT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(chain_types(res), (std::vector<int>{0x64, 0x73, 0x64, 0x65}));
    for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) EXPECT_EQ(m->lm_msgid, 1);
    // Each message's element stands at its protocol operation.
    EXPECT_EQ(bytes_of(res->lm_ber), search_entry("cn=a", "1"));
    LDAPMessage *last = res->lm_chain->lm_chain->lm_chain;
    ber_len_t len;
    EXPECT_EQ(ber_peek_tag(last->lm_ber, &len), 0x65u);
    // Scanning moves the read position. The copy has a position of its own but shares the buffer,
    // so the message stays unread and the copy must not be freed.
    BerElement copy = *last->lm_ber;
    ber_int_t code = -1;
    char *matched = nullptr, *error = nullptr;
    // Each "a" hands out an allocated string, which is why both are freed below.
    ASSERT_NE(ber_scanf(&copy, "{iaa}", &code, &matched, &error), LBER_ERROR);
    EXPECT_EQ(code, 32);
    EXPECT_STREQ(matched, "dc=example");
    EXPECT_STREQ(error, "no such object");
    free(matched);
    free(error);
    // ldap_msgfree frees the whole chain but returns the type of its first message, here an entry,
    // unlike ldap_result above.
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_ENTRY);
    // The server has nothing more to send, so this can only succeed from the queue; had the
    // message been dropped, the call without a timeout would wait on.
    ASSERT_EQ(ldap_result(ld_, 2, 1, nullptr, &res), 0x65);
    EXPECT_EQ(res->lm_chain, nullptr);
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, OneMessageAtATimeWithoutAll) {
    Bytes answer =
        cat({ldap_message(1, search_entry("cn=a", "1")), ldap_message(1, search_reference("ldap://b/")),
             ldap_message(1, tlv(0x79, tlv(0x80, "1.2.3"))), ldap_message(1, ldap_result(0x65, 0))});
    srv_.reply_in_order({{answer}});
    ASSERT_EQ(send_request(ld_), 1);
    // Without "all" each call hands out one message in order of arrival, unchained, and does not
    // wait for the final result.
    for (int expected : {0x64, 0x73, 0x79, 0x65}) {
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(ld_, 1, 0, nullptr, &res), expected);
        EXPECT_EQ(res->lm_chain, nullptr);
        EXPECT_EQ(res->lm_next, nullptr);
        ldap_msgfree(res);
    }
    EXPECT_EQ(ld_->ld_responses, nullptr);
}

TEST_F(ExchangeTest, IntermediateResponsesAreChainedBeforeTheFinalOne) {
    Bytes answer =
        cat({ldap_message(1, tlv(0x79, tlv(0x80, "1.2.3"))), ldap_message(1, ldap_result(0x78, 0))});
    srv_.reply_in_order({{answer}});
    ASSERT_EQ(send_request(ld_), 1);
    LDAPMessage *res = nullptr;
    // The return value is the type of the final message, 0x78, while the chain starts with the
    // intermediate one, 0x79.
    ASSERT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), LDAP_RES_EXTENDED);
    EXPECT_EQ(chain_types(res), (std::vector<int>{0x79, 0x78}));
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, LargeMessageArrivesWhole) {
    // Larger than a single IP packet can be, so the message arrives in several pieces that
    // ldap_result must join before decoding.
    std::string value(300000, 'v');
    srv_.reply_in_order(
        {{cat({ldap_message(1, search_entry("cn=big", value)), ldap_message(1, ldap_result(0x65, 0))})}});
    ASSERT_EQ(send_request(ld_), 1);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(bytes_of(res->lm_ber), search_entry("cn=big", value));
    EXPECT_EQ(chain_types(res), (std::vector<int>{0x64, 0x65}));
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, ZeroTimeoutPollsAndPositiveTimeoutRunsOut) {
    ASSERT_EQ(send_request(ld_), 1);  // the server stays silent
    LDAPMessage *res = nullptr;
    struct timeval zero = {0, 0};
    // Both waits leave LDAP_TIMEOUT in the handle, but a poll returns 0 and a wait that ran out
    // returns -1.
    EXPECT_EQ(ldap_result(ld_, 1, 1, &zero, &res), 0);
    EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    struct timeval short_wait = {0, 20000};
    EXPECT_EQ(ldap_result(ld_, 1, 1, &short_wait, &res), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // A timeout leaves the connection usable.
    EXPECT_NE(ld_->ld_sb->sb_sd, -1);
}

TEST_F(ExchangeTest, ResultWithoutConnectionIsServerDown) {
    LDAPMessage *res = nullptr;
    // ldap_result does not open a connection. Without one it has to fail at once, as the null
    // timeout would otherwise mean waiting without end.
    EXPECT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_SERVER_DOWN);
}

// What the server sends instead of a proper answer, and what the waiting
// caller gets. Every case leaves the connection closed.
TEST_F(ExchangeTest, BrokenStreamsEndTheWaitAndCloseTheConnection) {
    Bytes good = ldap_message(1, ldap_result(0x65, 0));
    // A notice of disconnection is an extended response under id 0 that carries this OID as its
    // name. Its diagnostic text must reach ld_error.
    Bytes notice = ldap_message(0, ldap_result(0x78, LDAP_UNAVAILABLE, "", "server is shutting down",
                                               tlv(0x8a, kNoticeOfDisconnection)));
    struct Case {
        const char *name;
        Bytes bytes;
        // LDAP_SERVER_DOWN stands for a stream that ended, LDAP_DECODING_ERROR for octets that
        // cannot be accepted. An announced length of 0x03000000 is within the limit, so the reader
        // waits for more and meets the close; 0x04000001 is over it and is refused from the header
        // alone.
        int errno_after;
        const char *error;  // ld_error afterwards, nullptr: not looked at
        // Zero keeps the default limit. A limit of 8 is too small even for the short valid answer,
        // whose content takes 12 octets.
        long max_incoming = 0;
    } cases[] = {
        {"closed without answer", {}, LDAP_SERVER_DOWN, nullptr},
        {"closed mid-header", Bytes(good.begin(), good.begin() + 1), LDAP_SERVER_DOWN, nullptr},
        {"closed mid-message", Bytes(good.begin(), good.end() - 3), LDAP_SERVER_DOWN, nullptr},
        {"huge announced length, then closed", hex("30 84 03 00 00 00 02 01 01"), LDAP_SERVER_DOWN, nullptr},
        {"not a SEQUENCE", hex("04 03 61 62 63"), LDAP_DECODING_ERROR, nullptr},
        {"indefinite length", hex("30 80 02 01 01 65 07 0a 01 00 04 00 04 00 00 00"), LDAP_DECODING_ERROR,
         nullptr},
        {"length of five octets", hex("30 85 00 00 00 00 0c"), LDAP_DECODING_ERROR, nullptr},
        {"beyond the default limit", hex("30 84 04 00 00 01"), LDAP_DECODING_ERROR, nullptr},
        {"beyond sb_max_incoming", good, LDAP_DECODING_ERROR, nullptr, 8},
        {"message id not an INTEGER", hex("30 05 04 01 01 65 00"), LDAP_DECODING_ERROR, nullptr},
        {"negative message id", hex("30 05 02 01 ff 65 00"), LDAP_DECODING_ERROR, nullptr},
        {"message id of five octets", hex("30 09 02 05 00 80 00 00 00 65 00"), LDAP_DECODING_ERROR, nullptr},
        {"no protocol operation", hex("30 03 02 01 01"), LDAP_DECODING_ERROR, nullptr},
        {"operation of universal class", hex("30 05 02 01 01 04 00"), LDAP_DECODING_ERROR, nullptr},
        {"operation longer than the message", hex("30 05 02 01 01 65 05"), LDAP_DECODING_ERROR, nullptr},
        {"notice of disconnection", notice, LDAP_SERVER_DOWN, "server is shutting down"},
        {"message id 0 that is no notification", ldap_message(0, ldap_result(0x65, 0)), LDAP_DECODING_ERROR,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv;
        // The second field makes the server close the connection after the bytes, which ends the
        // wait in the cases where the message is cut short.
        srv.reply_in_order({{c.bytes, true}});
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);
        ld->ld_sb->sb_max_incoming = c.max_incoming;
        ASSERT_EQ(send_request(ld), 1);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld, 1, 1, nullptr, &res), -1);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(ld->ld_errno, c.errno_after);
        if (c.error != nullptr) {
            EXPECT_EQ(text_or_null(ld->ld_error), c.error);
        }
        EXPECT_EQ(ld->ld_sb->sb_sd, -1);
        // The buffer of a partly read message is released too, so its octets cannot be taken for
        // the start of a message on a later connection.
        EXPECT_EQ(ld->ld_sb->sb_ber.ber_buf, nullptr);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }
}

TEST_F(ExchangeTest, RequestAfterLostConnectionReconnects) {
    // The first request is met with a close and no bytes; the second is answered under id 2, as
    // the counter goes on across connections.
    srv_.reply_in_order({{{}, true}, {ldap_message(2, ldap_result(0x61, 0))}});
    ASSERT_EQ(send_request(ld_), 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_SERVER_DOWN);
    // The loss was noticed by ldap_result, which closed the socket. The bind finds no connection
    // and opens a new one by itself.
    EXPECT_EQ(ldap_simple_bind_s(ld_, "cn=a", "x"), LDAP_SUCCESS);
    EXPECT_EQ(srv_.connections(), 2u);
    auto reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].connection, 2u);
    EXPECT_EQ(reqs[1].msgid, 2);
}

// ---- Sending -------------------------------------------------------------------------------

TEST_F(ExchangeTest, SendReturnsTheMessageIdOfTheEncodedRequest) {
    BerElement *ber = alloc_ber_with_options(ld_);
    // The id 300 is written straight into the request and needs two octets, 01 2c. The handle's
    // own counter is not raised, so the returned 300 must have been read back from the encoding.
    ASSERT_EQ(ber_printf(ber, "{it{s}}", 300, kSearchRequest, "x"), 0);
    EXPECT_EQ(send_initial_request(ld_, kSearchRequest, nullptr, ber), 300);
    ASSERT_TRUE(srv_.wait_for_requests(1));
    EXPECT_EQ(to_hex(srv_.requests()[0].bytes), "30 09 02 02 01 2c 63 03 04 01 78");
}

TEST_F(ExchangeTest, SendRefusesIncompleteRequests) {
    // Both braces are left open, so the lengths of the two sequences are not settled and the
    // element cannot be sent.
    BerElement *open = alloc_ber_with_options(ld_);
    ASSERT_EQ(ber_printf(open, "{it{s", 1, kSearchRequest, "x"), 0);
    EXPECT_EQ(send_initial_request(ld_, kSearchRequest, nullptr, open), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_ENCODING_ERROR);
    // Closed properly, but a string stands where the INTEGER message id has to be.
    BerElement *no_id = alloc_ber_with_options(ld_);
    ASSERT_EQ(ber_printf(no_id, "{s}", "x"), 0);
    EXPECT_EQ(send_initial_request(ld_, kSearchRequest, nullptr, no_id), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_ENCODING_ERROR);
    // The requests are checked before a connection is opened, so a faulty one costs no connect.
    EXPECT_EQ(srv_.connections(), 0u);
}

TEST_F(ExchangeTest, UnbindSaysGoodbyeOnlyWhenConnected) {
    srv_.reply_in_order({{ldap_message(1, ldap_result(0x61, 0))}});
    ASSERT_EQ(ldap_simple_bind_s(ld_, "cn=a", "x"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
    // The handle is gone; this keeps TearDown from unbinding it again.
    ld_ = nullptr;
    // An unbind has no answer to wait for, so the test has to wait until the server has received
    // it before looking at its bytes.
    ASSERT_TRUE(srv_.wait_for_requests(2));
    EXPECT_EQ(to_hex(srv_.requests()[1].bytes), "30 05 02 01 02 42 00");

    LoopbackServer other;
    // This handle has sent nothing and thus has no connection; unbinding it must not open one just
    // to say goodbye.
    LDAP *ld = ldap_init("127.0.0.1", other.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(other.connections(), 0u);
}

TEST_F(ExchangeTest, UnbindRequestDoesNotOpenAConnection) {
    BerElement *ber = alloc_ber_with_options(ld_);
    ASSERT_EQ(ber_printf(ber, "{itn}", 7, static_cast<ber_tag_t>(LDAP_REQ_UNBIND)), 0);
    // Cleared so that the check below can show that the call left it alone: with no connection an
    // unbind is simply not sent, which returns -1 but counts as no error.
    ld_->ld_errno = 0;
    EXPECT_EQ(send_initial_request(ld_, LDAP_REQ_UNBIND, nullptr, ber), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
    EXPECT_EQ(srv_.connections(), 0u);
}

TEST_F(ExchangeTest, SendToServerNotListeningIsServerDown) {
    int port;
    {
        LoopbackServer gone;
        port = gone.port();
    }
    // The port is read when connecting, not when the handle is made, so the change still takes
    // effect; otherwise the request would reach the fixture's listening server.
    ld_->ld_defport = port;
    EXPECT_EQ(send_request(ld_), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(ld_->ld_sb->sb_sd, -1);
}

// ---- ldap_parse_extended_result ------------------------------------------------------

TEST_F(ExchangeTest, ParseExtendedResult) {
    // Name and value are optional and independent. An empty value is handed out as a berval of
    // length 0, which differs from no value at all. In the last case the name announces 9 octets
    // while only 2 are left; the lengths outside it are right, so only the parsing can notice.
    struct Case {
        const char *name;
        Bytes op;
        int rc;
        const char *oid;    // nullptr: none handed out
        const char *value;  // nullptr: none handed out
        const char *error;  // ld_error afterwards
    } cases[] = {
        {"name and value", ldap_result(0x78, 0, "", "", cat({tlv(0x8a, "1.2.3.4"), tlv(0x8b, "v\x01")})), 0,
         "1.2.3.4", "v\x01", ""},
        {"neither", ldap_result(0x78, 0), 0, nullptr, nullptr, ""},
        {"empty value", ldap_result(0x78, 0, "", "", tlv(0x8b, "")), 0, nullptr, "", ""},
        {"referral skipped",
         ldap_result(0x78, 10, "dc=x", "go elsewhere",
                     cat({tlv(0xa3, tlv(0x04, "ldap://other/")), tlv(0x8a, "1.9")})),
         LDAP_REFERRAL, "1.9", nullptr, "go elsewhere"},
        {"error with text", ldap_result(0x78, 53, "", "unwilling"), 53, nullptr, nullptr, "unwilling"},
        {"no diagnostic", tlv(0x78, cat({qorldap_test::ber_int(0, 0x0a), tlv(0x04, "")})),
         LDAP_DECODING_ERROR, nullptr, nullptr, "(null)"},
        {"result code too long", tlv(0x78, cat({hex("0a 05 01 00 00 00 00"), tlv(0x04, ""), tlv(0x04, "")})),
         LDAP_DECODING_ERROR, nullptr, nullptr, "(null)"},
        {"name longer than the response", cat({hex("78 0b 0a 01 00 04 00 04 00 8a 09"), Bytes{'1', '.'}}),
         LDAP_DECODING_ERROR, nullptr, nullptr, "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv;
        srv.on_request([&](const Request &r) -> Reply { return {ldap_message(r.msgid, c.op)}; });
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);
        // Allocated because the handle owns and frees this text. Parsing must replace it, or clear
        // it when the response cannot be decoded.
        ld->ld_error = strdup("old text");
        ASSERT_EQ(send_request(ld), 1);
        LDAPMessage *res = nullptr;
        // Succeeds for the faulty responses too: ldap_result checks the envelope and leaves the
        // fields of the operation to the parser.
        ASSERT_EQ(ldap_result(ld, 1, 1, nullptr, &res), 0x78);
        // Neither pointer is valid, so each must be overwritten on failure as well; otherwise the
        // calls that free them below would be given address 1.
        char *oid = reinterpret_cast<char *>(0x1);
        struct berval *value = reinterpret_cast<struct berval *>(0x1);
        // With freeit set the call frees the message, also when decoding fails, so res must not be
        // used or freed afterwards.
        EXPECT_EQ(ldap_parse_extended_result(ld, res, &oid, &value, 1), c.rc);
        EXPECT_EQ(ld->ld_errno, c.rc);
        EXPECT_EQ(text_or_null(oid), text_or_null(c.oid));
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value->bv_val, value->bv_len), c.value);
        }
        EXPECT_EQ(text_or_null(ld->ld_error), c.error);
        free(oid);
        ber_bvfree(value);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }
}

TEST_F(ExchangeTest, ParseExtendedResultKeepsMessageWithoutFreeit) {
    srv_.reply_in_order({{ldap_message(1, ldap_result(0x78, 0, "", "", tlv(0x8b, "data")))}});
    ASSERT_EQ(send_request(ld_), 1);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, 1, 1, nullptr, &res), 0x78);
    // The second round gives the same value only if parsing leaves the message's read position
    // where it was.
    for (int round = 0; round < 2; round++) {
        struct berval *value = nullptr;
        EXPECT_EQ(ldap_parse_extended_result(ld_, res, nullptr, &value, 0), LDAP_SUCCESS) << round;
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value->bv_val, value->bv_len), "data");
        ber_bvfree(value);
    }
    // With freeit 0 the message still belongs to the caller, who frees it once here.
    EXPECT_EQ(ldap_msgfree(res), 0x78);
    EXPECT_EQ(ldap_msgfree(nullptr), -1);
}

// ---- A real directory server -------------------------------------------------------------

class ExchangeSlapdTest : public qorldap_test::SlapdTest {};

TEST_F(ExchangeSlapdTest, QORLDAP_NEEDS_SLAPD(SimpleBindAgainstDirectoryServer)) {
    struct Case {
        const char *name;
        const char *dn;
        const char *passwd;
        int rc;
    } cases[] = {
        {"right password", server().alice().dn, server().alice().password, LDAP_SUCCESS},
        {"wrong password", server().alice().dn, "not-her-password", LDAP_INVALID_CREDENTIALS},
        {"anonymous", nullptr, nullptr, LDAP_SUCCESS},
    };
    // Each case binds on a connection of its own, so an earlier successful bind cannot affect a
    // later one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAP *ld = ldap_init(server().host(), server().port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, c.dn, c.passwd), c.rc);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }
}

}  // namespace
