// options_test.cpp: ldap_set_option and ldap_get_option on a handle and on
// the process's defaults, and the time limits they set: the operation
// timeout of the synchronous calls (which abandon their request) and the
// network timeout of a connect that never completes; the options that are
// stored and read back, the SASL security properties, the trace level, and
// TCP keep-alive as the connected socket has it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "loopback_server.h"
#include "process_state.h"

namespace {

using qorldap_test::LoopbackServer;
using qorldap_test::RunInChild;

// Sets options and reads them back, checks that refused values change nothing, and measures that
// the time limits really end a wait. The option tests make handles with no server behind them,
// since a handle connects only when it sends its first request. Changes to the process's defaults
// run in a child process, so the other tests keep the initial ones. The timing tests face a peer
// that never answers or never accepts, and bound the elapsed time on both sides: the call must
// have waited, and the limit must have ended it.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Seconds a call may run past its limit; code built with a sanitizer is slower and gets more. The
// lower bounds don't use this and sit 0.01 seconds under the limit.
constexpr double kMargin = 1.5;
#else
constexpr double kMargin = 0.5;
#endif

// The steady clock is unaffected when the system time is set, so a test can't fail or pass because
// of that.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Options, IntegerOptionsOnAHandleAndOnTheDefaults) {
    // For each option good differs from start, so that reading it back proves the set took effect.
    struct Case {
        int option;
        int start;  // what a new handle has
        int good;
        int bad;
    } cases[] = {
        {LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3, LDAP_VERSION2, 4},
        {LDAP_OPT_DEREF, LDAP_DEREF_NEVER, LDAP_DEREF_ALWAYS, 4},
        {LDAP_OPT_SIZELIMIT, 0, 500, -1},
        {LDAP_OPT_TIMELIMIT, 0, 30, -1},
    };
    // The defaults change for the whole process: a child of its own.
    EXPECT_TRUE(RunInChild([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.option);
            Handle ld(ldap_init("127.0.0.1", 389));
            ASSERT_NE(ld, nullptr);
            // No option starts at -7, so a get that returns success without writing a value is
            // caught.
            int value = -7;
            ASSERT_EQ(ldap_get_option(ld.get(), c.option, &value), LDAP_SUCCESS);
            EXPECT_EQ(value, c.start);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, &c.good), LDAP_SUCCESS);
            EXPECT_EQ(ldap_get_option(ld.get(), c.option, &value), LDAP_SUCCESS);
            EXPECT_EQ(value, c.good);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, &c.bad), LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, nullptr), LDAP_PARAM_ERROR);
            // Neither the value out of range nor the null pointer may disturb the earlier setting.
            EXPECT_EQ(ldap_get_option(ld.get(), c.option, &value), LDAP_SUCCESS);
            EXPECT_EQ(value, c.good);

            // A default reaches the handles made after it, not those before.
            ASSERT_EQ(ldap_set_option(nullptr, c.option, &c.good), LDAP_SUCCESS);
            Handle later(ldap_init("127.0.0.1", 389));
            ASSERT_EQ(ldap_get_option(later.get(), c.option, &value), LDAP_SUCCESS);
            EXPECT_EQ(value, c.good);
            ASSERT_EQ(ldap_get_option(nullptr, c.option, &value), LDAP_SUCCESS);
            EXPECT_EQ(value, c.good);
            // The next case makes its handles from the same defaults in this child, so the
            // starting value is put back.
            ASSERT_EQ(ldap_set_option(nullptr, c.option, &c.start), LDAP_SUCCESS);
        }
    }));
}

TEST(Options, TextsControlsAndRefusals) {
    Handle ld(ldap_init("127.0.0.1", 389));
    ASSERT_NE(ld, nullptr);
    // The handle's error state.
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, "dc=example", "no such entry"), LDAP_SUCCESS);
    int code = 0;
    char *text = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "no such entry");
    std::free(text);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_MATCHED_DN, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "dc=example");
    std::free(text);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "127.0.0.1:389");
    std::free(text);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_HOST_NAME, "[::1]:1389"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "[::1]:1389");
    std::free(text);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_HOST_NAME, "host:0"), LDAP_PARAM_ERROR);
    int fd = 0;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
    EXPECT_EQ(fd, -1);

    // Default controls: copies both ways.
    char value[] = "v";
    LDAPControl control{const_cast<char *>("1.2.3.4"), {1, value}, 1};
    LDAPControl *controls[] = {&control, nullptr};
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, controls), LDAP_SUCCESS);
    LDAPControl **got = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got), LDAP_SUCCESS);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got[0]->ldctl_oid, "1.2.3.4");
    EXPECT_NE(got[0], &control);
    EXPECT_EQ(got[1], nullptr);
    ldap_controls_free(got);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, nullptr);

    // Referrals are handed back unless chasing is turned on.
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_ON), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, 0);
    // Unknown, read-only, handle-only.
    EXPECT_EQ(ldap_set_option(ld.get(), 0x7abc, &code), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_get_option(ld.get(), 0x7abc, &code), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DESC, &code), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_RESULT_CODE, &code), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, nullptr), LDAP_PARAM_ERROR);
}

// The default search base: a copy each way, on the defaults and on a
// handle apart; a new handle starts with the defaults' own copy.
TEST(Options, DefaultBaseIsCopiedEachWay) {
    ASSERT_TRUE(RunInChild([] {
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEFBASE, &text), LDAP_SUCCESS);
        EXPECT_EQ(text, nullptr);
        std::string base = "dc=example,dc=com";
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, base.c_str()), LDAP_SUCCESS);
        base[0] = 'X';
        Handle ld(ldap_init("127.0.0.1", 389));
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, "dc=later"), LDAP_SUCCESS);
        EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFBASE, &text), LDAP_SUCCESS);
        EXPECT_STREQ(text, "dc=example,dc=com");
        ldap_memfree(text);
        EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DEFBASE, "ou=own"), LDAP_SUCCESS);
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEFBASE, &text), LDAP_SUCCESS);
        EXPECT_STREQ(text, "dc=later");
        ldap_memfree(text);
        EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFBASE, &text), LDAP_SUCCESS);
        EXPECT_STREQ(text, "ou=own");
        ldap_memfree(text);
        EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DEFBASE, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFBASE, &text), LDAP_SUCCESS);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEFBASE, nullptr), LDAP_PARAM_ERROR);
    }));
}

// What a timeout option reads back after a set: the value as it was set, to
// the microsecond, or none (NULL); a refused value leaves the old one.
TEST(Options, TimeoutsReadBackWhatWasSet) {
    constexpr long kKept = -2;  // the refusal keeps the old value, {7, 7}
    struct Case {
        const char *name;
        bool null;  // set a NULL invalue
        struct timeval value;
        int rc;
        long sec;  // read back; -1 for NULL (no limit), kKept for {7, 7}
        long usec;
        long ms;  // what LDAPExchangeLimits shows: 0 none, -1 only a look
    } cases[] = {
        {"5.000500", false, {5, 500}, LDAP_SUCCESS, 5, 500, 5001},
        {"zero looks only", false, {0, 0}, LDAP_SUCCESS, 0, 0, -1},
        {"one microsecond", false, {0, 1}, LDAP_SUCCESS, 0, 1, 1},
        {"0.999999", false, {0, 999999}, LDAP_SUCCESS, 0, 999999, 1000},
        {"huge", false, {100000000000L, 0}, LDAP_SUCCESS, 100000000000L, 0, 100000000000000L},
        {"-1 is none", false, {-1, 0}, LDAP_SUCCESS, -1, 0, 0},
        {"-5 is none", false, {-5, 0}, LDAP_SUCCESS, -1, 0, 0},
        {"-1 with microseconds", false, {-1, 500}, LDAP_SUCCESS, -1, 0, 0},
        {"a million microseconds", false, {1, 1000000}, LDAP_PARAM_ERROR, kKept, 0, 7001},
        {"negative microseconds", false, {1, -1}, LDAP_PARAM_ERROR, kKept, 0, 7001},
        {"NULL", true, {0, 0}, LDAP_PARAM_ERROR, kKept, 0, 7001},
    };
    const int options[] = {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT};
    // The defaults change for the whole process: a child of its own.
    EXPECT_TRUE(RunInChild([&] {
        Handle ld(ldap_init("127.0.0.1", 389));
        ASSERT_NE(ld, nullptr);
        for (LDAP *target : {ld.get(), static_cast<LDAP *>(nullptr)}) {
            for (int option : options) {
                for (const Case &c : cases) {
                    SCOPED_TRACE(std::string(c.name) + (option == LDAP_OPT_TIMEOUT ? " timeout" : " network") +
                                 (target == nullptr ? " default" : " handle"));
                    struct timeval kept = {7, 7};
                    ASSERT_EQ(ldap_set_option(target, option, &kept), LDAP_SUCCESS);
                    EXPECT_EQ(ldap_set_option(target, option, c.null ? nullptr : &c.value), c.rc);
                    struct timeval *tv = reinterpret_cast<struct timeval *>(&kept);
                    ASSERT_EQ(ldap_get_option(target, option, &tv), LDAP_SUCCESS);
                    long sec = c.sec == kKept ? 7 : c.sec, usec = c.sec == kKept ? 7 : c.usec;
                    if (sec == -1) {
                        EXPECT_EQ(tv, nullptr);
                    } else {
                        ASSERT_NE(tv, nullptr);
                        EXPECT_EQ(tv->tv_sec, sec);
                        EXPECT_EQ(tv->tv_usec, usec);
                    }
                    std::free(tv);
                    if (target == nullptr) {
                        // A handle made now starts with the default.
                        Handle later(ldap_init("127.0.0.1", 389));
                        ASSERT_EQ(ldap_get_option(later.get(), option, &tv), LDAP_SUCCESS);
                        EXPECT_EQ(tv == nullptr, sec == -1);
                        if (tv != nullptr) {
                        EXPECT_EQ(tv->tv_usec, usec);
                    }
                        std::free(tv);
                        continue;
                    }
                    LDAPExchangeLimits limits;
                    ASSERT_EQ(ldap_get_exchange_limits(target, &limits), LDAP_SUCCESS);
                    EXPECT_EQ(option == LDAP_OPT_TIMEOUT ? limits.op_timeout_ms : limits.network_timeout_ms, c.ms);
                    // Another field changed through the limits keeps the
                    // timeout as it was set.
                    limits.unsolicited_messages = 99;
                    ASSERT_EQ(ldap_set_exchange_limits(target, &limits), LDAP_SUCCESS);
                    ASSERT_EQ(ldap_get_option(target, option, &tv), LDAP_SUCCESS);
                    EXPECT_EQ(tv == nullptr, sec == -1);
                    if (tv != nullptr) {
                        EXPECT_EQ(tv->tv_usec, usec);
                    }
                    std::free(tv);
                }
            }
        }
        // The limits in milliseconds set the options: -1 only looks, 0 is none.
        struct {
            long ms;
            long sec;  // -1: NULL
            long usec;
        } from_ms[] = {{250, 0, 250000}, {-1, 0, 0}, {0, -1, 0}, {61001, 61, 1000}};
        for (const auto &m : from_ms) {
            SCOPED_TRACE(m.ms);
            LDAPExchangeLimits limits;
            ASSERT_EQ(ldap_get_exchange_limits(ld.get(), &limits), LDAP_SUCCESS);
            limits.op_timeout_ms = m.ms;
            limits.network_timeout_ms = m.ms;
            ASSERT_EQ(ldap_set_exchange_limits(ld.get(), &limits), LDAP_SUCCESS);
            for (int option : options) {
                struct timeval *tv = nullptr;
                ASSERT_EQ(ldap_get_option(ld.get(), option, &tv), LDAP_SUCCESS);
                EXPECT_EQ(tv == nullptr, m.sec == -1);
                if (tv != nullptr) {
                    EXPECT_EQ(tv->tv_sec, m.sec);
                    EXPECT_EQ(tv->tv_usec, m.usec);
                }
                std::free(tv);
            }
        }
    }));
    // A new handle's limits: no operation timeout, a network one of 30 s.
    Handle ld(ldap_init("127.0.0.1", 389));
    ASSERT_NE(ld, nullptr);
    struct timeval *tv = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &tv), LDAP_SUCCESS);
    EXPECT_EQ(tv, nullptr);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv), LDAP_SUCCESS);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->tv_sec, 30);
    EXPECT_EQ(tv->tv_usec, 0);
    std::free(tv);
}

// An operation timeout of {0, 0} makes every wait a look: ldap_result without
// a timeout answers 0 (LDAP_TIMEOUT in the handle) until the answer is there,
// the synchronous calls LDAP_TIMEOUT at once; ldap_result with tv_sec -1
// waits without a limit whatever the option says. A network timeout of
// {0, 0} still connects on loopback and sends.
TEST(Options, ZeroTimeoutsOnlyLook) {
    LoopbackServer server;
    // Deletes are answered after 300 ms, everything else never.
    server.on_request([](const qorldap_test::Request &r) -> qorldap_test::Reply {
        if (r.op != 0x4au) return {};
        usleep(300000);
        return {qorldap_test::ldap_message(r.msgid, qorldap_test::ldap_result(0x6b, LDAP_SUCCESS))};
    });
    Handle ld(ldap_init("127.0.0.1", server.port()));
    ASSERT_NE(ld, nullptr);
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &zero), LDAP_SUCCESS);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "y"), LDAP_TIMEOUT);
    struct berval x = {1, const_cast<char *>("x")};
    EXPECT_EQ(ldap_compare_ext_s(ld.get(), "cn=x", "cn", &x, nullptr, nullptr), LDAP_TIMEOUT);
    EXPECT_LE(seconds_since(start), kMargin);
    ASSERT_TRUE(server.wait_for_requests(2));

    int msgid = 0;
    ASSERT_EQ(ldap_delete_ext(ld.get(), "cn=x", nullptr, nullptr, &msgid), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld.get(), msgid, 1, nullptr, &res), 0);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // Looked at again until the answer came, within a limit of the test's own.
    int type = 0;
    while (type == 0 && seconds_since(start) < 10) {
        type = ldap_result(ld.get(), msgid, 1, nullptr, &res);
        if (type == 0) usleep(20000);
    }
    EXPECT_EQ(type, LDAP_RES_DELETE);
    ldap_msgfree(res);

    // tv_sec -1 waits as long as it takes, here 300 ms.
    ASSERT_EQ(ldap_delete_ext(ld.get(), "cn=x", nullptr, nullptr, &msgid), LDAP_SUCCESS);
    struct timeval unlimited = {-1, 0};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(ld.get(), msgid, 1, &unlimited, &res), LDAP_RES_DELETE);
    EXPECT_GE(seconds_since(start), 0.2);
    ldap_msgfree(res);
    struct timeval bad = {-2, 0};
    EXPECT_EQ(ldap_result(ld.get(), msgid, 1, &bad, &res), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
}

// The operation timeout ends every synchronous wait; the request is then
// abandoned, so that the server can stop working on it.
TEST(Options, OperationTimeoutEndsSynchronousCallsAndAbandons) {
    LoopbackServer server;  // never answers
    Handle ld(ldap_init("127.0.0.1", server.port()));
    ASSERT_NE(ld, nullptr);
    struct timeval limit = {0, 300000};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), "cn=x", nullptr, nullptr), LDAP_TIMEOUT);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.29);
    EXPECT_LE(took, 0.3 + kMargin);
    // The delete and the abandon that follows its timeout. The server reads them on its own time,
    // hence the wait before indexing.
    ASSERT_TRUE(server.wait_for_requests(2));
    std::vector<qorldap_test::Request> requests = server.requests();
    EXPECT_EQ(requests[0].op, 0x4au);
    EXPECT_EQ(requests[1].op, 0x50u);
    // The AbandonRequest names the delete's message id: 02 01 <id>.
    EXPECT_EQ(requests[1].bytes.back(), static_cast<unsigned char>(requests[0].msgid));

    // The older synchronous calls and ldap_result without a timeout too.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "y"), LDAP_TIMEOUT);
    int msgid = 0;
    ASSERT_EQ(ldap_delete_ext(ld.get(), "cn=x", nullptr, nullptr, &msgid), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    start = std::chrono::steady_clock::now();
    // A null timeout here doesn't mean waiting for ever: the handle's operation timeout applies in
    // its place.
    EXPECT_EQ(ldap_result(ld.get(), msgid, 1, nullptr, &res), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    EXPECT_LE(seconds_since(start), 0.3 + kMargin);
}

// A listening socket whose backlog is full lets no connect complete: the
// network timeout ends it with LDAP_SERVER_DOWN.
TEST(Options, NetworkTimeoutEndsAConnectThatNeverCompletes) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the system picks a free one; getsockname then writes it back
    // for the connects below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // Fill the backlog with connections nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, because a connect to a full backlog would otherwise hang the test itself.
        // Several are made since a backlog of 0 can still admit a connection.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
        fillers.push_back(fd);
    }
    // Gives the fillers time to take up the backlog before the measured connect starts.
    usleep(100000);
    Handle ld(ldap_init("127.0.0.1", ntohs(addr.sin_port)));
    ASSERT_NE(ld, nullptr);
    struct timeval limit = {0, 400000};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    // No operation timeout is set, so the 0.4 seconds come from the network timeout, and the code
    // is that of an unreachable server, not LDAP_TIMEOUT.
    EXPECT_EQ(ldap_delete_ext_s(ld.get(), "cn=x", nullptr, nullptr), LDAP_SERVER_DOWN);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.39);
    EXPECT_LE(took, 0.4 + kMargin);
    // Closed only after the measurement, since the fillers have to hold the backlog until then.
    for (int fd : fillers) close(fd);
    close(listener);
}


// The options that are stored and read back, on a handle and (but for the
// SASL ones, which belong to a handle) on the defaults: start value, a good
// value read back, a refused one leaving it.
TEST(Options, StoredOptionsReadBackWhatWasSet) {
    struct Case {
        const char *name;
        int option;
        int start;
        int good;
        int bad;  // refused; 0 for none
    } ints[] = {
        {"refhoplimit", LDAP_OPT_REFHOPLIMIT, 5, 9, -1},
        {"keepalive idle", LDAP_OPT_X_KEEPALIVE_IDLE, 0, 30, -5},
        {"keepalive probes", LDAP_OPT_X_KEEPALIVE_PROBES, 0, 4, -1},
        {"keepalive interval", LDAP_OPT_X_KEEPALIVE_INTERVAL, 0, 7, -1},
    };
    const int flags[] = {LDAP_OPT_RESTART, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_X_SASL_NOCANON};
    EXPECT_TRUE(RunInChild([&] {
        for (const Case &c : ints) {
            SCOPED_TRACE(c.name);
            Handle ld(ldap_init("127.0.0.1", 389));
            int v = -7;
            ASSERT_EQ(ldap_get_option(ld.get(), c.option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, c.start);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, &c.good), LDAP_SUCCESS);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, &c.bad), LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_set_option(ld.get(), c.option, nullptr), LDAP_PARAM_ERROR);
            ASSERT_EQ(ldap_get_option(ld.get(), c.option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, c.good);
            // A default reaches the handles made after it.
            EXPECT_EQ(ldap_set_option(nullptr, c.option, &c.good), LDAP_SUCCESS);
            Handle later(ldap_init("127.0.0.1", 389));
            ASSERT_EQ(ldap_get_option(later.get(), c.option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, c.good);
        }
        for (int option : flags) {
            SCOPED_TRACE(option);
            Handle ld(ldap_init("127.0.0.1", 389));
            int v = -7;
            ASSERT_EQ(ldap_get_option(ld.get(), option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, 0);
            EXPECT_EQ(ldap_set_option(ld.get(), option, LDAP_OPT_ON), LDAP_SUCCESS);
            ASSERT_EQ(ldap_get_option(ld.get(), option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, 1);
            EXPECT_EQ(ldap_set_option(ld.get(), option, LDAP_OPT_OFF), LDAP_SUCCESS);
            ASSERT_EQ(ldap_get_option(ld.get(), option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, 0);
        }
    }));
}

// The TLS options: numbers within their ranges, texts copied in and out,
// defaults that reach the handles made after them (and only those), and the
// session's read-only values, empty without a secured connection.
TEST(Options, TlsSettingsOnHandlesAndDefaults) {
    struct Case {
        const char *name;
        int option;
        int start;
        int good;
        int bad;
    } ints[] = {
        {"tls", LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_HARD, 5},
        {"require_cert", LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND, LDAP_OPT_X_TLS_ALLOW, -1},
        {"require_san", LDAP_OPT_X_TLS_REQUIRE_SAN, LDAP_OPT_X_TLS_ALLOW, LDAP_OPT_X_TLS_DEMAND, 5},
        {"crlcheck", LDAP_OPT_X_TLS_CRLCHECK, LDAP_OPT_X_TLS_CRL_NONE, LDAP_OPT_X_TLS_CRL_ALL, 3},
        {"protocol_min", LDAP_OPT_X_TLS_PROTOCOL_MIN, 0, LDAP_OPT_X_TLS_PROTOCOL_TLS1_2, 0x0200},
        {"protocol_max", LDAP_OPT_X_TLS_PROTOCOL_MAX, 0, LDAP_OPT_X_TLS_PROTOCOL_TLS1_3, -1},
        {"ocsp", LDAP_OPT_X_TLS_OCSP_STAPLING, LDAP_OPT_X_TLS_OCSP_CHECK, LDAP_OPT_X_TLS_OCSP_REQUIRE, 3},
        {"auto_reload", LDAP_OPT_X_TLS_AUTO_RELOAD, 0, 1, 2},
    };
    const int texts[] = {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR,      LDAP_OPT_X_TLS_CERTFILE,
                         LDAP_OPT_X_TLS_KEYFILE,    LDAP_OPT_X_TLS_CRLFILE,        LDAP_OPT_X_TLS_CIPHER_SUITE,
                         LDAP_OPT_X_TLS_ECNAME,     LDAP_OPT_X_TLS_KEYPASSWORD_FILE};
    auto text_of = [](LDAP *ld, int option) {
        char *v = nullptr;
        EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_SUCCESS);
        std::string out = v != nullptr ? v : "(null)";
        ldap_memfree(v);
        return out;
    };
    EXPECT_TRUE(RunInChild([&] {
        Handle earlier(ldap_init("127.0.0.1", 389));
        for (const Case &c : ints) {
            SCOPED_TRACE(c.name);
            for (LDAP *ld : {earlier.get(), static_cast<LDAP *>(nullptr)}) {
                int v = -7;
                ASSERT_EQ(ldap_get_option(ld, c.option, &v), LDAP_SUCCESS);
                EXPECT_EQ(v, c.start);
                EXPECT_EQ(ldap_set_option(ld, c.option, &c.bad), LDAP_PARAM_ERROR);
                EXPECT_EQ(ldap_set_option(ld, c.option, nullptr), LDAP_PARAM_ERROR);
            }
            EXPECT_EQ(ldap_set_option(nullptr, c.option, &c.good), LDAP_SUCCESS);
            Handle later(ldap_init("127.0.0.1", 389));
            int v = -7;
            ASSERT_EQ(ldap_get_option(later.get(), c.option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, c.good);
            ASSERT_EQ(ldap_get_option(earlier.get(), c.option, &v), LDAP_SUCCESS);
            EXPECT_EQ(v, c.start) << "a handle made before keeps its value";
        }
        for (int option : texts) {
            SCOPED_TRACE(option);
            char given[] = "/etc/given.pem";
            EXPECT_EQ(ldap_set_option(nullptr, option, given), LDAP_SUCCESS);
            given[1] = 'X';
            Handle later(ldap_init("127.0.0.1", 389));
            EXPECT_EQ(text_of(later.get(), option), "/etc/given.pem");
            EXPECT_EQ(text_of(earlier.get(), option), "(null)");
            EXPECT_EQ(ldap_set_option(later.get(), option, nullptr), LDAP_SUCCESS);
            EXPECT_EQ(text_of(later.get(), option), "(null)");
            EXPECT_EQ(text_of(nullptr, option), "/etc/given.pem");
        }
        // The key password callback is kept as given.
        LDAPTLSPasswordCallback cb{[](char *, int, void *) { return -1; }, &ints};
        EXPECT_EQ(ldap_set_option(earlier.get(), LDAP_OPT_X_TLS_KEYPASSWORD_CB, &cb), LDAP_SUCCESS);
        LDAPTLSPasswordCallback back{nullptr, nullptr};
        EXPECT_EQ(ldap_get_option(earlier.get(), LDAP_OPT_X_TLS_KEYPASSWORD_CB, &back), LDAP_SUCCESS);
        EXPECT_EQ(back.fn, cb.fn);
        EXPECT_EQ(back.arg, cb.arg);
        // NEWCTX builds a client context only and is not read back; the
        // session's values are read only, and empty without a connection.
        int zero = 0, one = 1;
        for (LDAP *ld : {earlier.get(), static_cast<LDAP *>(nullptr)}) {
            EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
            EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &one), LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_PARAM_ERROR);
            EXPECT_EQ(text_of(ld, LDAP_OPT_X_TLS_PACKAGE), "velk5ssl");
            EXPECT_EQ(text_of(ld, LDAP_OPT_X_TLS_VERSION), "(null)");
            EXPECT_EQ(text_of(ld, LDAP_OPT_X_TLS_CIPHER), "(null)");
            berval cert{5, reinterpret_cast<char *>(&one)};
            EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &cert), LDAP_SUCCESS);
            EXPECT_EQ(cert.bv_len, 0u);
            EXPECT_EQ(cert.bv_val, nullptr);
            for (int option : {LDAP_OPT_X_TLS_PACKAGE, LDAP_OPT_X_TLS_VERSION, LDAP_OPT_X_TLS_CIPHER,
                               LDAP_OPT_X_TLS_PEERCERT}) {
                EXPECT_EQ(ldap_set_option(ld, option, "x"), LDAP_PARAM_ERROR);
            }
        }
    }));
}

// The SASL options: the security properties as numbers and as a list, the
// bind state that only a bind sets, and what has no process default.
TEST(Options, SaslSecurityPropertiesAndReadOnlyState) {
    Handle ld(ldap_init("127.0.0.1", 389));
    ASSERT_NE(ld, nullptr);
    auto number = [&](int option) {
        ber_len_t v = 777;
        EXPECT_EQ(ldap_get_option(ld.get(), option, &v), LDAP_SUCCESS);
        return static_cast<unsigned long>(v);
    };
    EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF_MIN), 0u);
    EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF_MAX), 0x7FFFFFFFu);
    EXPECT_EQ(number(LDAP_OPT_X_SASL_MAXBUFSIZE), 0xFFFFFFu);
    EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF), 0u);
    EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF_EXTERNAL), 0u);
    struct {
        const char *list;
        int rc;
        unsigned long min, max, maxbuf;  // after it
    } lists[] = {
        {"minssf=56,maxssf=128,maxbufsize=4096", LDAP_SUCCESS, 56, 128, 4096},
        {"none", LDAP_SUCCESS, 56, 128, 4096},  // flags only
        {"noplain,,noactive,maxssf=256", LDAP_SUCCESS, 56, 256, 4096},
        {"", LDAP_SUCCESS, 56, 256, 4096},
        {"bogus", LDAP_PARAM_ERROR, 56, 256, 4096},
        {"minssf=x", LDAP_PARAM_ERROR, 56, 256, 4096},
        {"minssf=", LDAP_PARAM_ERROR, 56, 256, 4096},
        {"minssf=2147483648", LDAP_PARAM_ERROR, 56, 256, 4096},
        {"minssf=0,noplain,bogus", LDAP_PARAM_ERROR, 56, 256, 4096},  // all or nothing
        {"minssf=0", LDAP_SUCCESS, 0, 256, 4096},
    };
    for (const auto &c : lists) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, c.list), c.rc);
        EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF_MIN), c.min);
        EXPECT_EQ(number(LDAP_OPT_X_SASL_SSF_MAX), c.max);
        EXPECT_EQ(number(LDAP_OPT_X_SASL_MAXBUFSIZE), c.maxbuf);
    }
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, nullptr), LDAP_PARAM_ERROR);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, &text), LDAP_PARAM_ERROR) << "set only";
    const int numbers[] = {LDAP_OPT_X_SASL_SSF_MIN, LDAP_OPT_X_SASL_SSF_MAX, LDAP_OPT_X_SASL_MAXBUFSIZE,
                           LDAP_OPT_X_SASL_SSF_EXTERNAL};
    for (int option : numbers) {
        SCOPED_TRACE(option);
        ber_len_t v = 40;
        EXPECT_EQ(ldap_set_option(ld.get(), option, &v), LDAP_SUCCESS);
        EXPECT_EQ(number(option), 40u);
        v = ber_len_t{0x80000000};
        EXPECT_EQ(ldap_set_option(ld.get(), option, &v), LDAP_PARAM_ERROR);
        EXPECT_EQ(number(option), 40u);
        EXPECT_EQ(ldap_set_option(nullptr, option, &v), LDAP_PARAM_ERROR) << "no process default";
        EXPECT_EQ(ldap_get_option(nullptr, option, &v), LDAP_PARAM_ERROR);
    }
    // Before any bind: no state, and none can be set.
    const int texts[] = {LDAP_OPT_X_SASL_MECH, LDAP_OPT_X_SASL_REALM, LDAP_OPT_X_SASL_AUTHCID,
                         LDAP_OPT_X_SASL_AUTHZID, LDAP_OPT_X_SASL_USERNAME};
    for (int option : texts) {
        SCOPED_TRACE(option);
        text = reinterpret_cast<char *>(1);
        EXPECT_EQ(ldap_get_option(ld.get(), option, &text), LDAP_SUCCESS);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(ldap_set_option(ld.get(), option, "x"), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_option(nullptr, option, &text), LDAP_PARAM_ERROR);
    }
    ber_len_t ssf = 56;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF, &ssf), LDAP_PARAM_ERROR);
}

// The trace level is the process's mask ldap_debug, with a handle or not.
TEST(Options, DebugLevelIsTheProcessTraceMask) {
    EXPECT_TRUE(RunInChild([] {
        Handle ld(ldap_init("127.0.0.1", 389));
        int level = static_cast<int>(LDAP_DEBUG_XLATE);
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), LDAP_SUCCESS);
        EXPECT_EQ(ldap_debug, LDAP_DEBUG_XLATE);
        int got = 0;
        EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEBUG_LEVEL, &got), LDAP_SUCCESS);
        EXPECT_EQ(got, level);
        level = 0;
        EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DEBUG_LEVEL, &level), LDAP_SUCCESS);
        EXPECT_EQ(ldap_debug, 0u);
        ldap_debug = LDAP_DEBUG_ERROR;
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &got), LDAP_SUCCESS);
        EXPECT_EQ(static_cast<unsigned>(got), LDAP_DEBUG_ERROR);
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, nullptr), LDAP_PARAM_ERROR);
    }));
    // LDAP_DEBUG is read before a level is set, so that the level set stays.
    EXPECT_TRUE(RunInChild([] {
        setenv("LDAP_DEBUG", "0x10", 1);
        int level = 0x20;
        EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), LDAP_SUCCESS);
        InitDebug();
        EXPECT_EQ(ldap_debug, 0x20u);
    }));
}

// Keep-alive reaches the socket of each connection opened after it is set.
TEST(Options, KeepAliveIsAppliedToTheConnectedSocket) {
    struct Case {
        int idle, probes, interval;
    } cases[] = {{0, 0, 0}, {45, 0, 0}, {30, 4, 7}, {0, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.idle << "/" << c.probes << "/" << c.interval);
        LoopbackServer server;
        Handle ld(ldap_init("127.0.0.1", server.port()));
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_KEEPALIVE_IDLE, &c.idle), LDAP_SUCCESS);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_KEEPALIVE_PROBES, &c.probes), LDAP_SUCCESS);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_KEEPALIVE_INTERVAL, &c.interval), LDAP_SUCCESS);
        int msgid = 0;
        ASSERT_EQ(ldap_delete_ext(ld.get(), "cn=x", nullptr, nullptr, &msgid), LDAP_SUCCESS);
        int fd = -1;
        ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
        ASSERT_GE(fd, 0);
        // What a fresh socket has, for the values left to the system.
        int fresh = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fresh, 0);
        auto read = [](int s, int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            EXPECT_EQ(getsockopt(s, level, name, &v, &len), 0);
            return v;
        };
        bool any = c.idle > 0 || c.probes > 0 || c.interval > 0;
        EXPECT_EQ(read(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, any);
        EXPECT_EQ(read(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle > 0 ? c.idle : read(fresh, IPPROTO_TCP, TCP_KEEPIDLE));
        EXPECT_EQ(read(fd, IPPROTO_TCP, TCP_KEEPCNT), c.probes > 0 ? c.probes : read(fresh, IPPROTO_TCP, TCP_KEEPCNT));
        EXPECT_EQ(read(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                  c.interval > 0 ? c.interval : read(fresh, IPPROTO_TCP, TCP_KEEPINTVL));
        close(fresh);
    }
}

}  // namespace
