// concurrency_test.cpp: threads sharing one handle. A thread waiting for its
// answer lets the others send and collect theirs, and every answer reaches
// the thread whose request it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap-int.h"
#include "loopback_server.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::SlapdServer;
using qorldap_test::SlapdTest;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

class SharedHandleTest : public SlapdTest {};

// 16 threads, each with its own who-am-I, compare and search requests, some
// asynchronous and collected by message id, some synchronous.
TEST_F(SharedHandleTest, QORLDAP_NEEDS_SLAPD(EveryAnswerReachesTheThreadThatAsked)) {
    Handle ld(ldap_init(server().host(), server().port()));
    ASSERT_NE(ld, nullptr);
    const qorldap_test::SlapdUser alice = SlapdServer::alice();
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), alice.dn, alice.password), LDAP_SUCCESS);
    constexpr int kThreads = 16, kRounds = 40;
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                // A compare whose answer depends on the thread and the round.
                bool match = (t + r) % 2 == 0;
                std::string value = match ? "alice" : "alice-" + std::to_string(t);
                berval bv{static_cast<ber_len_t>(value.size()), value.data()};
                int compare_id = 0, whoami_id = 0;
                if (ldap_compare_ext(ld.get(), alice.dn, "uid", &bv, nullptr, nullptr, &compare_id) != LDAP_SUCCESS ||
                    ldap_extended_operation(ld.get(), kWhoAmI, nullptr, nullptr, nullptr, &whoami_id) !=
                        LDAP_SUCCESS) {
                    wrong++;
                    continue;
                }
                timeval tv{10, 0};
                LDAPMessage *res = nullptr;
                // Collected in reverse order of sending.
                if (ldap_result(ld.get(), whoami_id, 1, &tv, &res) != LDAP_RES_EXTENDED ||
                    res->lm_msgid != whoami_id) {
                    wrong++;
                }
                ldap_msgfree(res);
                res = nullptr;
                if (ldap_result(ld.get(), compare_id, 1, &tv, &res) != LDAP_RES_COMPARE ||
                    res->lm_msgid != compare_id) {
                    wrong++;
                } else {
                    // The code comes from this thread's own message.
                    LDAPMessage *mine = res;
                    res = nullptr;
                    if (ldap_result2error(ld.get(), mine, 1) != (match ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE))
                        wrong++;
                }
                ldap_msgfree(res);
                // And one synchronous call, which waits holding nothing.
                int sync = ldap_compare_ext_s(ld.get(), alice.dn, "uid", &bv, nullptr, nullptr);
                if (sync != (match ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE)) wrong++;
                // A search that finds alice or nobody, read one message at a
                // time, and the same search synchronously.
                std::string filter = "(uid=" + value + ")";
                int search_id = 0;
                if (ldap_search_ext(ld.get(), alice.dn, LDAP_SCOPE_BASE, filter.c_str(), nullptr, 0, nullptr,
                                    nullptr, nullptr, 0, &search_id) != LDAP_SUCCESS) {
                    wrong++;
                    continue;
                }
                int entries = 0;
                for (;;) {
                    LDAPMessage *msg = nullptr;
                    int type = ldap_result(ld.get(), search_id, 0, &tv, &msg);
                    if (type <= 0 || msg->lm_msgid != search_id) {
                        wrong++;
                        ldap_msgfree(msg);
                        break;
                    }
                    if (type == LDAP_RES_SEARCH_ENTRY) entries++;
                    ldap_msgfree(msg);
                    if (type == LDAP_RES_SEARCH_RESULT) break;
                }
                if (entries != (match ? 1 : 0)) wrong++;
                LDAPMessage *found = nullptr;
                if (ldap_search_ext_s(ld.get(), alice.dn, LDAP_SCOPE_BASE, filter.c_str(), nullptr, 0, nullptr,
                                      nullptr, nullptr, 0, &found) != LDAP_SUCCESS ||
                    ldap_count_entries(ld.get(), found) != (match ? 1 : 0)) {
                    wrong++;
                }
                ldap_msgfree(found);
            }
            done++;
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(done.load(), kThreads);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ld->ld_responses, nullptr) << "nothing left behind";
}

// A thread waiting for an answer that does not come does not hold up another
// thread's requests on the same handle.
TEST(SharedHandle, AWaitingThreadLetsOthersSendAndCollect) {
    LoopbackServer server;
    // The first request is never answered; every later one at once.
    server.on_request([](const Request &r) -> Reply {
        if (r.msgid == 1) return {};
        return {qorldap_test::ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0))};
    });
    Handle ld(ldap_init("127.0.0.1", server.port()));
    ASSERT_NE(ld, nullptr);
    int silent = 0;
    ASSERT_EQ(ldap_extended_operation(ld.get(), kWhoAmI, nullptr, nullptr, nullptr, &silent), LDAP_SUCCESS);
    std::atomic<bool> waiter_returned{false};
    std::thread waiter([&] {
        timeval tv{20, 0};
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld.get(), silent, 1, &tv, &res), -1);
        waiter_returned = true;
    });
    // Should an assertion below end the test, the server goes away, which
    // ends the waiter's wait, and the waiter is joined before the handle
    // it uses is unbound.
    struct JoinWaiter {
        std::thread &waiter;
        LoopbackServer &server;
        ~JoinWaiter() {
            if (!waiter.joinable()) return;
            server.drop_connections();
            waiter.join();
        }
    } join_waiter{waiter, server};
    // Give the waiter time to start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 50; i++) {
        char *oid = nullptr;
        berval *value = nullptr;
        ASSERT_EQ(ldap_extended_operation_s(ld.get(), kWhoAmI, nullptr, nullptr, nullptr, &oid, &value),
                  LDAP_SUCCESS);
        std::free(oid);
        ber_bvfree(value);
    }
    EXPECT_FALSE(waiter_returned.load()) << "the waiter ran out before the others were done";
    // Closing the connection ends the waiter's wait.
    server.on_request([](const Request &) -> Reply { return {{}, true}; });
    char *oid = nullptr;
    berval *value = nullptr;
    EXPECT_NE(ldap_extended_operation_s(ld.get(), kWhoAmI, nullptr, nullptr, nullptr, &oid, &value), LDAP_SUCCESS);
    waiter.join();
    EXPECT_TRUE(waiter_returned.load());
}

}  // namespace
