// options_test.cpp: ldap_set_option and ldap_get_option on a handle and on
// the process's defaults, and the time limits they set: the operation
// timeout of the synchronous calls (which abandon their request) and the
// network timeout of a connect that never completes.
#include <gtest/gtest.h>
#include <netinet/in.h>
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

TEST(Options, TextsControlsTimeoutsAndRefusals) {
    Handle ld(ldap_init("127.0.0.1", 389));
    ASSERT_NE(ld, nullptr);
    // The handle's error state.
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, "dc=example", "no such entry"), LDAP_SUCCESS);
    int code = 0;
    char *text = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
    // A text comes back as a copy that the caller frees. The variable is reused, so each copy is
    // freed before the next get.
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "no such entry");
    std::free(text);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_MATCHED_DN, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "dc=example");
    std::free(text);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "127.0.0.1:389");
    std::free(text);
    // An IPv6 address needs the brackets to set its own colons apart from the one before the port.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_HOST_NAME, "[::1]:1389"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &text), LDAP_SUCCESS);
    EXPECT_STREQ(text, "[::1]:1389");
    std::free(text);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_HOST_NAME, "host:0"), LDAP_PARAM_ERROR);
    int fd = 0;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
    // No request has been sent, so there is no socket yet.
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
    // Null clears the list here, whereas the integer options refuse it. The next get must then
    // overwrite got, which still points at freed memory.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, nullptr);

    // Timeouts: none, then a limit, rounded up to milliseconds.
    struct timeval *tv = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &tv), LDAP_SUCCESS);
    EXPECT_EQ(tv, nullptr);
    // Unlike the operation timeout, the network timeout has a limit from the start.
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv), LDAP_SUCCESS);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->tv_sec, 30);
    std::free(tv);
    // 2 seconds and 500 microseconds are 2000.5 milliseconds, rounded up to 2001, which reads back
    // as 2 seconds and 1000 microseconds.
    struct timeval limit = {2, 500};
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &tv), LDAP_SUCCESS);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->tv_sec, 2);
    EXPECT_EQ(tv->tv_usec, 1000);
    std::free(tv);
    // A full million microseconds is one more than the field may hold, so it is refused and not
    // carried into the seconds.
    struct timeval bad = {1, 1000000};
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &bad), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv), LDAP_SUCCESS);
    EXPECT_EQ(tv, nullptr);

    // Referrals are handed back, never chased.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_ON), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, 0);
    // Unknown, read-only, handle-only.
    EXPECT_EQ(ldap_set_option(ld.get(), 0x7abc, &code), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_get_option(ld.get(), 0x7abc, &code), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DESC, &code), LDAP_PARAM_ERROR);
    // A null handle means the defaults, which have no result of an operation to report.
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_RESULT_CODE, &code), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, nullptr), LDAP_PARAM_ERROR);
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

}  // namespace
