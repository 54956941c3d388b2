// The extensions against the loopback scripted server, for what slapd
// cannot be made to send: intermediate responses (ldap_parse_intermediate),
// search entries with controls and broken ones (ldap_get_entry_controls),
// the Cancel codes LDAP_TOO_LATE and LDAP_CANNOT_CANCEL with the bytes of
// the Cancel request; and ldap_init_fd on a local socket pair and its
// refusals.
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ldap.h"
#include "failing_alloc.h"
#include "loopback_server.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::hex;
using qorldap_test::ldap_message;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// Frees a whole result chain. Entries reached through the chain belong to it and must not be given
// an owner of their own.
struct MsgFree {
    void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

// These are BER tags of constructed application types, 0x60 plus the operation's number: 23 gives
// 0x77 and 3 gives 0x63. The scripted handlers compare them with the tag of the request that came
// in.
constexpr unsigned kExtendedRequest = 0x77;
constexpr unsigned kSearchRequest = 0x63;

// Makes a handle for the scripted server without connecting: the first request does that. Tests
// that expect zero connections depend on it. The 5-second limits end a test whose script sends no
// answer.
Handle open_on(const LoopbackServer &server) {
    Handle ld(ldap_init("127.0.0.1", server.port()));
    struct timeval tv = {5, 0};
    ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
    return ld;
}

// One control: SEQUENCE { type, criticality TRUE, value }.
Bytes control(std::string_view oid, std::string_view value) {
    // For "1.9.9" and "cv" the parts take 7, 3 and 4 bytes, so the sequence is 30 0e followed by
    // those 14 bytes. The callers put one or more of these inside a 0xa0 element.
    return tlv(0x30, cat({tlv(0x04, oid), tlv(0x01, hex("ff")), tlv(0x04, value)}));
}

// Walks to the end of the chain, where the message that closes the operation stands. The chain
// must not be null.
LDAPMessage *last_of(LDAPMessage *chain) {
    while (chain->lm_chain != nullptr) chain = chain->lm_chain;
    return chain;
}

// Takes one message per call, so the intermediate response and the final one can be looked at
// separately. On a timeout or an error the Message is empty and only the type tells.
Message next_message(LDAP *ld, int msgid, int *type) {
    struct timeval tv = {5, 0};
    LDAPMessage *res = nullptr;
    *type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &res);
    return Message(res);
}

TEST(Intermediate, ParsedFieldByField) {
    struct Case {
        const char *name;
        Bytes op;
        // An empty value sends no controls at all. The broken row holds 30 03 04 01, a sequence
        // that claims three bytes where only two follow.
        Bytes controls;
        int rc;
        const char *oid;
        // Null means that the element is absent and "" that it is present with no bytes. The
        // parser has to keep these apart: a null berval for the first, a berval of length 0 for
        // the second.
        const char *value;
        int ncontrols;
    } cases[] = {
        {"name, value and a control", tlv(0x79, cat({tlv(0x80, "1.2.3.4"), tlv(0x81, "some value")})),
         tlv(0xa0, control("1.9.9", "cv")), LDAP_SUCCESS, "1.2.3.4", "some value", 1},
        {"name only", tlv(0x79, tlv(0x80, "1.2.3.5")), {}, LDAP_SUCCESS, "1.2.3.5", nullptr, 0},
        {"value only", tlv(0x79, tlv(0x81, "")), {}, LDAP_SUCCESS, nullptr, "", 0},
        {"empty", tlv(0x79, Bytes{}), {}, LDAP_SUCCESS, nullptr, nullptr, 0},
        {"value before name", tlv(0x79, cat({tlv(0x81, "v"), tlv(0x80, "1.2")})), {}, LDAP_DECODING_ERROR,
         nullptr, nullptr, 0},
        {"unknown element", tlv(0x79, cat({tlv(0x80, "1.2"), tlv(0x04, "x")})), {}, LDAP_DECODING_ERROR, nullptr,
         nullptr, 0},
        {"broken controls", tlv(0x79, tlv(0x80, "1.2")), tlv(0xa0, hex("30 03 04 01")), LDAP_DECODING_ERROR,
         nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Every row has a server and a connection of its own, so a message that failed to decode
        // cannot disturb the next row.
        LoopbackServer server;
        server.on_request([&c](const Request &r) -> Reply {
            if (r.op != kExtendedRequest) return {};
            // Both messages carry the id of the request and are joined into one reply, so the
            // final response may already have arrived while the intermediate one is being parsed.
            return {cat({ldap_message(r.msgid, c.op, c.controls),
                         ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0))})};
        });
        Handle ld = open_on(server);
        int msgid = 0;
        ASSERT_EQ(ldap_extended_operation(ld.get(), "1.3.6.1.4.1.99999.1", nullptr, nullptr, nullptr, &msgid),
                  LDAP_SUCCESS)
            << c.name;
        int type = 0;
        Message first = next_message(ld.get(), msgid, &type);
        ASSERT_EQ(type, LDAP_RES_INTERMEDIATE) << c.name;
        // The three outputs start as pointers that are not null. The rows that end in
        // LDAP_DECODING_ERROR thus show that the parser resets them and hands out nothing half
        // built.
        char *oid = reinterpret_cast<char *>(&type);
        struct berval *value = reinterpret_cast<struct berval *>(&type);
        LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&type);
        // The 0 leaves the message with its owner, first.
        EXPECT_EQ(ldap_parse_intermediate(ld.get(), first.get(), &oid, &value, &ctrls, 0), c.rc) << c.name;
        // EXPECT_STREQ takes two null pointers as equal, which covers the rows without a name.
        EXPECT_STREQ(oid, c.oid) << c.name;
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.name;
        } else {
            ASSERT_NE(value, nullptr) << c.name;
            EXPECT_EQ(std::string(value->bv_val, value->bv_len), c.value) << c.name;
        }
        int n = 0;
        // The array ends with a null pointer. A null array counts as zero, so rows without
        // controls need no case of their own.
        for (LDAPControl **p = ctrls; p != nullptr && *p != nullptr; p++) n++;
        EXPECT_EQ(n, c.ncontrols) << c.name;
        if (n == 1) {
            EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.9.9") << c.name;
        }
        // In the failing rows all three pointers are null here, so the release functions have to
        // accept that.
        ldap_memfree(oid);
        ber_bvfree(value);
        ldap_controls_free(ctrls);
        // The final response follows, and is no intermediate response.
        Message last = next_message(ld.get(), msgid, &type);
        ASSERT_EQ(type, LDAP_RES_EXTENDED) << c.name;
        // No output is asked for, so the refusal comes from the kind of message alone.
        EXPECT_EQ(ldap_parse_intermediate(ld.get(), last.get(), nullptr, nullptr, nullptr, 0), LDAP_PARAM_ERROR)
            << c.name;
    }
}

TEST(Intermediate, FoundInAWholeChainAndReleasedWithIt) {
    LoopbackServer server;
    server.on_request([](const Request &r) -> Reply {
        if (r.op != kExtendedRequest) return {};
        return {cat({ldap_message(r.msgid, tlv(0x79, tlv(0x80, "1.2.3.6"))),
                     ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0))})};
    });
    Handle ld = open_on(server);
    int msgid = 0;
    ASSERT_EQ(ldap_extended_operation(ld.get(), "1.3.6.1.4.1.99999.1", nullptr, nullptr, nullptr, &msgid),
              LDAP_SUCCESS);
    struct timeval tv = {5, 0};
    LDAPMessage *chain = nullptr;
    // With LDAP_MSG_ALL the type returned is that of the final response, although the chain also
    // holds the intermediate one.
    ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &tv, &chain), LDAP_RES_EXTENDED);
    char *oid = nullptr;
    // The 1 at the end frees the whole chain, not just the message that was found. That is why
    // chain has no Message to own it and must not be used after this call.
    EXPECT_EQ(ldap_parse_intermediate(ld.get(), chain, &oid, nullptr, nullptr, 1), LDAP_SUCCESS);
    // The name is read after the chain is gone, so it has to be a copy, which the caller then
    // frees.
    EXPECT_STREQ(oid, "1.2.3.6");
    ldap_memfree(oid);
}

// Each reader, with every one of its allocations failing in turn, fails
// with nothing handed out (nor, under the sanitizers, leaked), until it
// succeeds: LDAP_NO_MEMORY, or LDAP_DECODING_ERROR where the control
// decoder's copy of a control's type or value fails (its documented code for
// any failure of that step).
TEST(Readers, RunOutOfMemoryCleanly) {
    LoopbackServer server;
    server.on_request([](const Request &r) -> Reply {
        // One script serves both readers: an extended request gets an intermediate response with a
        // control, and anything else gets a search entry with two.
        if (r.op == kExtendedRequest) {
            Bytes op = tlv(0x79, cat({tlv(0x80, "1.2.3.4"), tlv(0x81, "value")}));
            return {cat({ldap_message(r.msgid, op, tlv(0xa0, control("1.9.9", "cv"))),
                         ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0))})};
        }
        Bytes entry = tlv(0x64, cat({tlv(0x04, "cn=x"), tlv(0x30, Bytes{})}));
        return {cat({ldap_message(r.msgid, entry, tlv(0xa0, cat({control("1.2.1", "a"), control("1.2.2", "b")}))),
                     ldap_message(r.msgid, qorldap_test::ldap_result(0x65, 0))})};
    });
    Handle ld = open_on(server);
    int msgid = 0;
    ASSERT_EQ(ldap_extended_operation(ld.get(), "1.3.6.1.4.1.99999.1", nullptr, nullptr, nullptr, &msgid),
              LDAP_SUCCESS);
    struct timeval tv = {5, 0};
    LDAPMessage *chain = nullptr;
    ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &tv, &chain), LDAP_RES_EXTENDED);
    // Owns the chain for the rest of the test. The parser is run on it again and again, so each of
    // those calls passes 0 for the freeing argument.
    Message intermediate(chain);
    LDAPMessage *found = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, &found),
              LDAP_SUCCESS);
    Message search(found);
    // Points into the chain that search owns; it is not freed separately.
    LDAPMessage *entry = ldap_first_entry(ld.get(), found);
    ASSERT_NE(entry, nullptr);

    char *oid = nullptr;
    struct berval *value = nullptr;
    LDAPControl **ctrls = nullptr;
    // The reader lambdas store their result here and check reads it after each run. The starting
    // value of -1 is none of the codes check accepts.
    int rc = -1;
    // Setting the pointers back to null matters as much as freeing them: the next run must start
    // empty, or check would take an old pointer for something handed out by a failing call.
    auto release = [&] {
        ldap_memfree(oid);
        ber_bvfree(value);
        ldap_controls_free(ctrls);
        oid = nullptr;
        value = nullptr;
        ctrls = nullptr;
    };
    // Judges one run, with k telling which allocation it was, and then releases what the run
    // produced.
    auto check = [&](unsigned k, bool failed) {
        if (failed) {
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << "allocation " << k << ": " << rc;
            EXPECT_EQ(oid, nullptr) << "allocation " << k;
            EXPECT_EQ(value, nullptr) << "allocation " << k;
            EXPECT_EQ(ctrls, nullptr) << "allocation " << k;
        } else {
            EXPECT_EQ(rc, LDAP_SUCCESS) << "allocation " << k;
            // Only the controls are checked on success, because the second reader fills neither
            // the name nor the value.
            EXPECT_NE(ctrls, nullptr) << "allocation " << k;
        }
        release();
    };
    // A count of zero would mean that no failing run took place, and the test would have shown
    // nothing.
    EXPECT_GT(qorldap_test::for_each_allocation_failure(
                  [&] { rc = ldap_parse_intermediate(ld.get(), chain, &oid, &value, &ctrls, 0); }, check),
              0u);
    EXPECT_GT(qorldap_test::for_each_allocation_failure(
                  [&] { rc = ldap_get_entry_controls(ld.get(), entry, &ctrls); }, check),
              0u);
}

TEST(EntryControls, ReadFromEachEntry) {
    struct Case {
        const char *name;
        // The value stands after the entry, where controls belong. In the broken row, 30 02 01 01,
        // the sequence holds a boolean header whose one byte of content is missing. The last row
        // puts an octet string where the 0xa0 element should be.
        Bytes controls;
        int rc;
        int ncontrols;
    } cases[] = {
        {"two controls", tlv(0xa0, cat({control("1.2.1", "a"), control("1.2.2", "")})), LDAP_SUCCESS, 2},
        {"none", {}, LDAP_SUCCESS, 0},
        {"broken controls", tlv(0xa0, hex("30 02 01 01")), LDAP_DECODING_ERROR, 0},
        {"something else after the entry", tlv(0x04, "x"), LDAP_DECODING_ERROR, 0},
    };
    for (const Case &c : cases) {
        LoopbackServer server;
        server.on_request([&c](const Request &r) -> Reply {
            if (r.op != kSearchRequest) return {};
            Bytes entry = tlv(0x64, cat({tlv(0x04, "cn=x"), tlv(0x30, Bytes{})}));
            return {cat({ldap_message(r.msgid, entry, c.controls),
                         ldap_message(r.msgid, qorldap_test::ldap_result(0x65, 0))})};
        });
        Handle ld = open_on(server);
        LDAPMessage *res = nullptr;
        // The result is not checked here, since some rows carry broken controls. What counts is
        // that the entry can still be reached, which is asserted below.
        ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr,
                          0, &res);
        Message owner(res);
        LDAPMessage *entry = ldap_first_entry(ld.get(), res);
        ASSERT_NE(entry, nullptr) << c.name;
        // Not null at the start, so the count below is zero only if the call cleared the pointer.
        LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&entry);
        EXPECT_EQ(ldap_get_entry_controls(ld.get(), entry, &ctrls), c.rc) << c.name;
        int n = 0;
        for (LDAPControl **p = ctrls; p != nullptr && *p != nullptr; p++) n++;
        EXPECT_EQ(n, c.ncontrols) << c.name;
        // Only the first row yields two controls. Their order must be the order in which they were
        // sent.
        if (n == 2) {
            EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.1") << c.name;
            EXPECT_EQ(ctrls[0]->ldctl_iscritical, 1) << c.name;
            EXPECT_EQ(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len), "a") << c.name;
        }
        ldap_controls_free(ctrls);
        // The final message is no entry.
        LDAPControl **none = nullptr;
        // Passes the search's closing message, which lies in the same chain as the entry.
        EXPECT_EQ(ldap_get_entry_controls(ld.get(), last_of(res), &none), LDAP_PARAM_ERROR) << c.name;
        EXPECT_EQ(ldap_get_entry_controls(ld.get(), entry, nullptr), LDAP_PARAM_ERROR) << c.name;
    }
}

TEST(Cancel, ServerCodesAndTheRequestsBytes) {
    struct Case {
        int code;
    } cases[] = {{LDAP_SUCCESS}, {LDAP_TOO_LATE}, {LDAP_CANNOT_CANCEL}, {LDAP_NO_SUCH_OPERATION}};
    for (const Case &c : cases) {
        LoopbackServer server;
        server.on_request([&c](const Request &r) -> Reply {
            // Whatever request arrives is answered with an extended response carrying the row's
            // code. The test looks at the request itself afterwards.
            return {ldap_message(r.msgid, qorldap_test::ldap_result(0x78, c.code))};
        });
        Handle ld = open_on(server);
        // The server's code comes back unchanged as the return value. The id 300 belongs to no
        // operation of this handle, and the request is sent all the same.
        EXPECT_EQ(ldap_cancel_s(ld.get(), 300, nullptr, nullptr), c.code) << c.code;
        // Read while the handle is still open, so the unbind sent when it is destroyed is not
        // among the requests. 300 is 0x012c and needs two content bytes, which gives the integer
        // 02 02 01 2c expected below.
        std::vector<Request> sent = server.requests();
        ASSERT_EQ(sent.size(), 1u) << c.code;
        // ExtendedRequest { [0] "1.3.6.1.1.8", [1] CancelRequestValue { cancelID 300 } }.
        Bytes expected = ldap_message(
            sent[0].msgid, tlv(0x77, cat({tlv(0x80, "1.3.6.1.1.8"), tlv(0x81, tlv(0x30, hex("02 02 01 2c")))})));
        EXPECT_EQ(qorldap_test::to_hex(sent[0].bytes), qorldap_test::to_hex(expected)) << c.code;
    }
}

TEST(Cancel, ArgumentsRefusedBeforeSending) {
    LoopbackServer server;
    Handle ld = open_on(server);
    // Starts at 7 so that the 0 found after the refused call must have been written by it.
    int msgid = 7;
    EXPECT_EQ(ldap_cancel(ld.get(), 0, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
    EXPECT_EQ(msgid, 0);
    // The id to cancel is acceptable here; what is refused is the missing place for the new
    // request's own id.
    EXPECT_EQ(ldap_cancel(ld.get(), 5, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_cancel_s(ld.get(), -1, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_whoami(ld.get(), nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_passwd(ld.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    // A length of 3 with no bytes behind it: the call has to notice this before it builds the
    // request.
    struct berval broken = {3, nullptr};
    EXPECT_EQ(ldap_passwd(ld.get(), &broken, nullptr, nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_cancel_s(nullptr, 5, nullptr, nullptr), LDAP_PARAM_ERROR);
    // The handle would have connected for its first request, so zero connections shows that each
    // refusal came before anything was sent.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(StartTls, InstallingWithoutConnectionSendsNothing) {
    LoopbackServer server;
    Handle ld = open_on(server);
    // Installing TLS needs an existing connection. The call reports that there is none and does
    // not open one.
    EXPECT_EQ(ldap_install_tls(ld.get()), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_tls_inplace(ld.get()), 0);
    EXPECT_EQ(ldap_tls_inplace(nullptr), 0);
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Rebind, ProcedureIsKept) {
    LoopbackServer server;
    Handle ld = open_on(server);
    // A lambda without captures converts to the plain function pointer that the call takes.
    // Nothing in this test follows a referral, so it is never run.
    auto proc = [](LDAP *, const char *, ber_tag_t, ber_int_t, void *) -> int { return LDAP_SUCCESS; };
    int params = 0;
    EXPECT_EQ(ldap_set_rebind_proc(ld.get(), proc, &params), LDAP_SUCCESS);
    // A null procedure is accepted and is no error; only the null handle below is.
    EXPECT_EQ(ldap_set_rebind_proc(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_set_rebind_proc(nullptr, proc, nullptr), LDAP_PARAM_ERROR);
}

// A stream socket pair: [0] for the handle, [1] the test's end.
struct Pair {
    // -1 marks an end that is not open, which the destructor checks before closing.
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    // Closes only the test's end. Once ldap_init_fd has succeeded, fd[0] belongs to the handle,
    // and closing it here too could hit a descriptor number that has been reused.
    ~Pair() {
        if (fd[1] != -1) close(fd[1]);
    }
};

TEST(InitFd, LocalSocketCarriesRequests) {
    Pair pair;
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_init_fd(pair.fd[0], LDAP_PROTO_IPC, nullptr, &raw), LDAP_SUCCESS);
    Handle ld(raw);
    struct timeval tv = {5, 0};
    ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
    // The answer waits in the socket before the request goes out: message id 1.
    Bytes answer = ldap_message(1, qorldap_test::ldap_result(0x61, 0));
    // Writing the answer ahead spares the test a second thread. It works because the first request
    // on a new handle has message id 1; with another id the bind would wait until its timeout.
    ASSERT_EQ(write(pair.fd[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "pw"), LDAP_SUCCESS);
    unsigned char got[256];
    // The request has been sitting in the socket since the bind. Its first byte, 0x30, is the tag
    // of the sequence that wraps every LDAP message.
    ssize_t n = read(pair.fd[1], got, sizeof got);
    ASSERT_GT(n, 2);
    EXPECT_EQ(got[0], 0x30);
    // The peer goes: the handle fails and connects nowhere else.
    close(pair.fd[1]);
    // Keeps the destructor from closing the same number a second time.
    pair.fd[1] = -1;
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "pw"), LDAP_SERVER_DOWN);
    // The first failure finds the connection gone. The second, and the connect after it, show that
    // the handle does not fall back on some default server.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "pw"), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_connect(ld.get()), LDAP_SERVER_DOWN);
    int desc = -2;
    ldap_get_option(ld.get(), LDAP_OPT_DESC, &desc);
    EXPECT_EQ(desc, -1);
}

TEST(InitFd, Refusals) {
    // Both sockets are real and open, so each refusal comes from the argument under test and not
    // from a dead descriptor.
    int stream = socket(AF_INET, SOCK_STREAM, 0);
    int datagram = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stream, 0);
    ASSERT_GE(datagram, 0);
    struct Case {
        const char *name;
        int fd;
        int proto;
        const char *url;
        // False passes a null pointer for the new handle, which leaves no output to look at
        // afterwards.
        bool want_ldp;
        int rc;
    } cases[] = {
        {"no ldp", stream, LDAP_PROTO_TCP, nullptr, false, LDAP_PARAM_ERROR},
        {"negative fd", -1, LDAP_PROTO_TCP, nullptr, true, LDAP_PARAM_ERROR},
        {"unknown proto", stream, 99, nullptr, true, LDAP_PARAM_ERROR},
        {"udp", datagram, LDAP_PROTO_UDP, nullptr, true, LDAP_NOT_SUPPORTED},
        {"datagram socket as tcp", datagram, LDAP_PROTO_TCP, nullptr, true, LDAP_PARAM_ERROR},
        {"no socket at all", STDIN_FILENO, LDAP_PROTO_TCP, nullptr, true, LDAP_PARAM_ERROR},
        {"bad url", stream, LDAP_PROTO_TCP, "http://x/", true, LDAP_URL_NOT_LDAP},
    };
    for (const Case &c : cases) {
        // Holds its own address as a value that is not null, so finding null afterwards proves
        // that the failing call wrote it.
        LDAP *ld = reinterpret_cast<LDAP *>(&ld);
        EXPECT_EQ(ldap_init_fd(c.fd, c.proto, c.url, c.want_ldp ? &ld : nullptr), c.rc) << c.name;
        if (c.want_ldp) {
            EXPECT_EQ(ld, nullptr) << c.name;
        }
    }
    // The sockets are still the test's.
    EXPECT_EQ(close(stream), 0);
    // close returns 0 only for a descriptor that is still open, so a refused ldap_init_fd must not
    // have taken the socket over or closed it.
    EXPECT_EQ(close(datagram), 0);
}

TEST(CreateAndConnect, CreateRefusesNoPointer) {
    EXPECT_EQ(ldap_create(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_connect(nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
