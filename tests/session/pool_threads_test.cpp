// Threads hammering one pool: checkouts, returns and the pool's own
// operations from 24 threads on fewer connections, while a background
// thread checks idle connections; every call succeeds and the counters add
// up to what the threads did.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pool_support.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using namespace qorldap_test;

// Two tests run worker threads against a pool over two slapd servers, and the workers only bump
// atomic failure counts, which the main thread judges after joining them. The first test gives
// each thread a fixed mix of work, so the pool's totals can be compared with exact numbers. The
// second keeps six threads asking for two connections while the main thread kills and restarts the
// first server, following the move of connections through the per-server counters. In both, the
// servers are declared before the pool and so outlive it.
TEST(PoolThreads, QORLDAP_NEEDS_SLAPD(ManyThreadsShareFewConnections)) {
    SlapdServer a, b;
    ASSERT_TRUE(a.running()) << a.error();
    ASSERT_TRUE(b.running()) << b.error();
    Config config = make_config(uri_of(a) + " " + uri_of(b));
    // Round robin sends work to both servers, which the per-server checks at the end rely on;
    // under failover only the active server would be picked.
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_POLICY, LDAP_POOL_ROUND_ROBIN);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 2);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 5);
    // With 24 threads on 5 connections about 19 can be waiting at once, so 64 leaves room and no
    // checkout should be turned away for a full queue.
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_WAITERS, 64);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS, 20000);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, 5);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_CHECK_IDLE_MS, 5);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_OPERATIONS, 25);
    // The pool gets the address of log as callback argument, so log is declared before the pool
    // and destroyed after it.
    LogLines log;
    ldap_pool_config_set_log_proc(config.get(), LogLines::collect, &log);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);

    constexpr int kThreads = 24, kRounds = 30;
    std::atomic<int> failures{0}, pool_ops{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop variable changes while the thread runs; the rest
        // is shared by reference and stays valid until the join.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                // Thread and round together rotate the three kinds of work: thread 0 starts with a
                // checkout, thread 1 with a search, thread 2 with a whoami. Over 30 rounds each
                // thread does each kind 10 times.
                if ((t + r) % 3 == 0) {
                    // A handle of its own for a classic call.
                    LDAP *ld = nullptr;
                    int rc = ldap_pool_checkout(pool.get(), -1, &ld);
                    if (rc != LDAP_SUCCESS) {
                        failures++;
                        // Nothing was checked out, so there is no handle to release.
                        continue;
                    }
                    berval *id = nullptr;
                    rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
                    if (rc != LDAP_SUCCESS || id == nullptr || id->bv_len == 0) failures++;
                    ber_bvfree(id);
                    ldap_pool_release(pool.get(), ld, rc);
                } else if ((t + r) % 3 == 1) {
                    LDAPMessage *res = nullptr;
                    int rc = ldap_pool_search_s(pool.get(), SlapdServer::people_dn(), LDAP_SCOPE_ONELEVEL, "(uid=*)",
                                                nullptr, 0, nullptr, 0, -1, &res);
                    // The search hands back no connection, so the entries are counted through the
                    // pool's reader handle, and only when the search succeeded.
                    if (rc != LDAP_SUCCESS || ldap_count_entries(ldap_pool_reader(pool.get()), res) != 2) failures++;
                    ldap_msgfree(res);
                    pool_ops++;
                } else {
                    int rc = 0;
                    // rc needs no check of its own: without an identity whoami returns "(none)",
                    // which differs from the expected text.
                    if (whoami(pool.get(), &rc) != std::string("dn:") + SlapdServer::alice().dn) failures++;
                    pool_ops++;
                }
                // Rounds 0, 10 and 20 also take a snapshot, so statistics are read while other
                // threads change them.
                if (r % 10 == 0) {
                    Stats s = stats_of(pool.get());
                    char *json = ldap_pool_stats_json(s.get());
                    if (json == nullptr) failures++;
                    std::free(json);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    Stats s = stats_of(pool.get());
    unsigned long long checkouts = ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CHECKOUTS);
    // Each round counts as one checkout whichever branch it took, so the pool's own operations
    // count too: 24 * 30 = 720.
    EXPECT_EQ(checkouts, static_cast<unsigned long long>(kThreads * kRounds));
    // Only searches and whoamis run by the pool are counted here, 480 of the 720 rounds; the
    // classic call on a checked-out handle is not.
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_OPERATIONS), static_cast<unsigned>(pool_ops.load()));
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILURES), 0u);
    EXPECT_LE(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_OPEN_CONNECTIONS), 5u);
    // Worn-out connections (25 uses) were replaced on both servers.
    for (int server = 0; server < 2; server++) {
        EXPECT_GT(ldap_pool_stats_get(s.get(), server, LDAP_POOL_STAT_OPERATIONS), 0u) << server;
        EXPECT_GT(ldap_pool_stats_get(s.get(), server, LDAP_POOL_STAT_CONNECTIONS_CLOSED), 0u) << server;
    }
    // All three values come from one snapshot, so the equation holds even if maintenance opens or
    // closes a connection meanwhile.
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CONNECTIONS_OPENED) -
                  ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CONNECTIONS_CLOSED),
              ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_OPEN_CONNECTIONS));
    EXPECT_EQ(log.get().find(SlapdServer::alice().password), std::string::npos);
}

// A pool whose every connection is always in use still probes the first
// server when it returns, and fails back to it: a due probe takes the slot
// of a connection given back, and connections given back to the server
// that is no longer the failover one are closed, their slots opening
// connections to the first.
TEST(PoolThreads, QORLDAP_NEEDS_SLAPD(FullPoolFailsBackUnderSteadyDemand)) {
    SlapdServer a, b;
    ASSERT_TRUE(a.running()) << a.error();
    ASSERT_TRUE(b.running()) << b.error();
    Config config = make_config(uri_of(a) + " " + uri_of(b));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 2);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 2);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, 20);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                int rc = 0;
                whoami(pool.get(), &rc);
                // Killing the server may cut an operation short, so LDAP_SERVER_DOWN is accepted;
                // any other error, such as a checkout that timed out, counts as a failure.
                if (rc != LDAP_SUCCESS && rc != LDAP_SERVER_DOWN) failures++;
            }
        });
    }
    // Polls until the server has exactly this many open connections and gives up after 10 s. The
    // quarantine of at most 200 ms and the failback time of 300 ms from make_config fit well
    // within that.
    auto until = [&](int server, unsigned open) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (counter(pool.get(), server, LDAP_POOL_STAT_OPEN_CONNECTIONS) != open) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    // These checks are EXPECT, not ASSERT: an early return would destroy threads not yet joined,
    // which ends the process. Each wait also completes one phase before the next begins, so the
    // kill meets a pool with both slots on the first server.
    EXPECT_TRUE(until(0, 2));
    a.kill_server();
    EXPECT_TRUE(until(1, 2));
    EXPECT_TRUE(a.restart()) << a.error();
    EXPECT_TRUE(until(0, 2)) << counter(pool.get(), 0, LDAP_POOL_STAT_PROBES) << " probes";
    stop = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Exactly one failback shows that the pool did not swing between the servers after the
    // restart.
    EXPECT_EQ(counter(pool.get(), -1, LDAP_POOL_STAT_FAILBACKS), 1u);
    EXPECT_EQ(counter(pool.get(), 1, LDAP_POOL_STAT_OPEN_CONNECTIONS), 0u);
}

}  // namespace
