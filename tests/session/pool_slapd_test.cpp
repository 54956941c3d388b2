// The pool against throwaway slapd servers: checkout and return within the
// limits, the order of waiting threads, failover when a server is killed and
// failback once it is back, retries of idempotent operations only, the bind
// of replacement connections, the protocol log without secrets, and the
// counters of each scenario.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool_support.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using namespace qorldap_test;
using Clock = std::chrono::steady_clock;

const std::string kAliceId = std::string("dn:") + SlapdServer::alice().dn;

// Polls cond every 10 ms until it holds or limit passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(PoolCheckout, QORLDAP_NEEDS_SLAPD(WithinTheMinimumAndMaximumAndTheDeadline)) {
    SlapdServer a;
    ASSERT_TRUE(a.running()) << a.error();
    Config config = make_config(uri_of(a));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 2);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 3);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    // The minimum is open before the first checkout.
    EXPECT_EQ(counter(pool.get(), -1, LDAP_POOL_STAT_OPEN_CONNECTIONS), 2u);

    LDAP *held[3] = {};
    for (LDAP *&ld : held) {
        ASSERT_EQ(ldap_pool_checkout(pool.get(), 1000, &ld), LDAP_SUCCESS);
        // Each handle is bound as the pool's identity, for the classic calls.
        berval *id = nullptr;
        ASSERT_EQ(ldap_whoami_s(ld, &id, nullptr, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(std::string(id->bv_val, id->bv_len), kAliceId);
        ber_bvfree(id);
    }
    EXPECT_NE(held[0], held[1]);
    EXPECT_NE(held[1], held[2]);
    // All three busy: a checkout waits for its deadline and gives up.
    LDAP *extra = reinterpret_cast<LDAP *>(1);
    auto start = Clock::now();
    EXPECT_EQ(ldap_pool_checkout(pool.get(), 150, &extra), LDAP_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(extra, nullptr);
    // A checkout that may not wait fails at once.
    EXPECT_EQ(ldap_pool_checkout(pool.get(), 0, &extra), LDAP_TIMEOUT);

    // What was not checked out of the pool is refused and left alone.
    LDAP *stranger = ldap_init("127.0.0.1", a.port());
    EXPECT_EQ(ldap_pool_release(pool.get(), stranger, LDAP_SUCCESS), LDAP_PARAM_ERROR);
    ldap_unbind(stranger);
    for (LDAP *ld : held) EXPECT_EQ(ldap_pool_release(pool.get(), ld, LDAP_SUCCESS), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_release(pool.get(), held[0], LDAP_SUCCESS), LDAP_PARAM_ERROR);  // twice

    // A returned handle is used again: no fourth connection.
    LDAP *again = nullptr;
    ASSERT_EQ(ldap_pool_checkout(pool.get(), 1000, &again), LDAP_SUCCESS);
    EXPECT_TRUE(again == held[0] || again == held[1] || again == held[2]);
    EXPECT_EQ(ldap_pool_release(pool.get(), again, LDAP_SUCCESS), LDAP_SUCCESS);

    Stats s = stats_of(pool.get());
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CONNECTIONS_OPENED), 3u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_OPEN_CONNECTIONS), 3u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CHECKOUTS), 6u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CHECKOUT_WAITS), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CHECKOUT_TIMEOUTS), 2u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_CONNECTIONS_OPENED), 3u);
}

TEST(PoolCheckout, QORLDAP_NEEDS_SLAPD(WaitingThreadsAreServedInTheirOrderAndBounded)) {
    SlapdServer a;
    ASSERT_TRUE(a.running()) << a.error();
    Config config = make_config(uri_of(a));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 1);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_WAITERS, 5);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_pool_checkout(pool.get(), 1000, &ld), LDAP_SUCCESS);

    constexpr int kWaiters = 5;
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        threads.emplace_back([&, i] {
            LDAP *mine = nullptr;
            int rc = ldap_pool_checkout(pool.get(), 5000, &mine);
            if (rc != LDAP_SUCCESS) {
                std::lock_guard<std::mutex> lock(mu);
                order.push_back(-rc);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                order.push_back(i);
            }
            ldap_pool_release(pool.get(), mine, LDAP_SUCCESS);
        });
        // The next thread comes only once this one waits.
        ASSERT_TRUE(eventually([&] {
            return counter(pool.get(), -1, LDAP_POOL_STAT_CHECKOUT_WAITS) == static_cast<unsigned>(i + 1);
        }));
    }
    // The queue is full: one more is refused at once.
    LDAP *refused = nullptr;
    EXPECT_EQ(ldap_pool_checkout(pool.get(), 5000, &refused), LDAP_BUSY);
    EXPECT_EQ(ldap_pool_release(pool.get(), ld, LDAP_SUCCESS), LDAP_SUCCESS);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(counter(pool.get(), -1, LDAP_POOL_STAT_CHECKOUT_REFUSED), 1u);
    EXPECT_EQ(counter(pool.get(), -1, LDAP_POOL_STAT_CONNECTIONS_OPENED), 1u);
}

// The credentials procedure of the failover test: alice's DN and password,
// counted.
struct Credentials {
    std::atomic<int> calls{0};
    static int give(void *arg, const char *, char *dn, size_t dnsize, char *password, size_t passwordsize) {
        static_cast<Credentials *>(arg)->calls++;
        std::snprintf(dn, dnsize, "%s", SlapdServer::alice().dn);
        std::snprintf(password, passwordsize, "%s", SlapdServer::alice().password);
        return LDAP_SUCCESS;
    }
};

TEST(PoolFailover, QORLDAP_NEEDS_SLAPD(ToTheSecondServerWhenTheFirstDiesAndBackOnceHealthy)) {
    SlapdServer a, b;
    ASSERT_TRUE(a.running()) << a.error();
    ASSERT_TRUE(b.running()) << b.error();
    Config config = make_config(uri_of(a) + " " + uri_of(b));
    Credentials credentials;
    ASSERT_EQ(ldap_pool_config_set_credentials_proc(config.get(), Credentials::give, &credentials), LDAP_SUCCESS);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    int rc = 0;
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(counter(pool.get(), 0, LDAP_POOL_STAT_OPERATIONS), 1u);
    EXPECT_EQ(credentials.calls, 1);

    // The first server dies: its idle connection is found dead on checkout,
    // the server quarantined, and a connection to the second is opened and
    // bound in its place.
    a.kill_server();
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(credentials.calls, 2);
    {
        Stats s = stats_of(pool.get());
        EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILOVERS), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_QUARANTINES), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_QUARANTINED), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_HEALTH_CHECK_FAILURES), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 1, LDAP_POOL_STAT_RECONNECTS), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 1, LDAP_POOL_STAT_OPERATIONS), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILBACKS), 0u);
        char *json = ldap_pool_stats_json(s.get());
        ASSERT_NE(json, nullptr);
        EXPECT_NE(std::strstr(json, "\"failovers\":1"), nullptr) << json;
        EXPECT_NE(std::strstr(json, ("\"uri\":\"" + uri_of(a) + "\"").c_str()), nullptr) << json;
        std::free(json);
    }

    // While the first is away the pool keeps working on the second.
    for (int i = 0; i < 3; i++) EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    EXPECT_EQ(counter(pool.get(), 1, LDAP_POOL_STAT_OPERATIONS), 4u);

    // Back: it is probed once its quarantine is over, and used again once
    // it has been healthy for the failback time.
    ASSERT_TRUE(a.restart()) << a.error();
    auto back = Clock::now();
    ASSERT_TRUE(eventually([&] {
        whoami(pool.get(), &rc);
        return counter(pool.get(), 0, LDAP_POOL_STAT_OPERATIONS) == 2u;
    }));
    EXPECT_GE(Clock::now() - back, std::chrono::milliseconds(300));
    Stats s = stats_of(pool.get());
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILBACKS), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_QUARANTINED), 0u);
    EXPECT_GE(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_PROBES), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILURES), 0u);
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
}

// Stops a server (SIGSTOP) and lets it go on at the end of the scope,
// whatever the test's assertions did. The signal stops the server's
// threads one after the other, each when it next passes through the
// kernel: stopped() waits (up to 10 s) until waitpid says all are.
struct Paused {
    pid_t pid;
    explicit Paused(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    bool stopped() const {
        auto end = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
            if (got == pid && WIFSTOPPED(status)) return true;
            if (got == pid || (got < 0 && errno != EINTR) || Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Paused() { kill(pid, SIGCONT); }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
};

TEST(PoolFailover, QORLDAP_NEEDS_SLAPD(AfterATimeoutOnAHungServerToTheSecondWithoutCheckingTheFirst)) {
    SlapdServer a, b;
    ASSERT_TRUE(a.running()) << a.error();
    ASSERT_TRUE(b.running()) << b.error();
    Config config = make_config(uri_of(a) + " " + uri_of(b));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    for (int option : {LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, LDAP_POOL_OPT_CHECK_TIMEOUT_MS,
                       LDAP_POOL_OPT_OPERATION_TIMEOUT_MS})
        ldap_pool_config_set_int(config.get(), option, 300);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    int rc = 0;
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    ASSERT_EQ(rc, LDAP_SUCCESS);

    // The first stops answering: its connection stays open and quiet, and
    // the operation times out. The next one goes to the second server at
    // once: a check of the first would only time out as well.
    Paused paused(a.pid());
    ASSERT_TRUE(paused.stopped());
    char *id = nullptr;
    EXPECT_EQ(ldap_pool_whoami_s(pool.get(), 300, &id), LDAP_TIMEOUT);
    std::free(id);
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    Stats s = stats_of(pool.get());
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_HEALTH_CHECKS), 0u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_QUARANTINED), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILOVERS), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 1, LDAP_POOL_STAT_OPERATIONS), 1u);
    EXPECT_EQ(ldap_pool_stats_result(s.get(), 0, LDAP_TIMEOUT), 1u);
}

// A procedure of ldap_pool_run that kills the server of its handle on the
// first run, before its operation, so that the operation finds its
// connection dead before any answer.
struct KillFirst {
    SlapdServer *victim;
    int port;
    int runs = 0;
    int (*op)(LDAP *ld);
    static int run(void *arg, LDAP *ld) {
        KillFirst *self = static_cast<KillFirst *>(arg);
        if (self->runs++ == 0) self->victim->kill_server();
        return self->op(ld);
    }
};

int search_people(LDAP *ld) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, SlapdServer::people_dn(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) != 2) rc = LDAP_OTHER;
    ldap_msgfree(res);
    return rc;
}

int add_carl(LDAP *ld) {
    char oc[] = "objectClass", person[] = "person", cn[] = "cn", carl[] = "carl", sn[] = "sn";
    char *oc_values[] = {person, nullptr};
    char *cn_values[] = {carl, nullptr};
    char *sn_values[] = {carl, nullptr};
    LDAPMod m_oc{LDAP_MOD_ADD, oc, {oc_values}};
    LDAPMod m_cn{LDAP_MOD_ADD, cn, {cn_values}};
    LDAPMod m_sn{LDAP_MOD_ADD, sn, {sn_values}};
    LDAPMod *mods[] = {&m_oc, &m_cn, &m_sn, nullptr};
    return ldap_add_ext_s(ld, "cn=carl,dc=example,dc=com", mods, nullptr, nullptr);
}

TEST(PoolRetry, QORLDAP_NEEDS_SLAPD(OnceForIdempotentOperationsOnlyUnlessAsked)) {
    struct Case {
        const char *name;
        int (*op)(LDAP *ld);
        unsigned flags;
        int rc;
        int attempts;
    };
    const Case cases[] = {
        {"a search is retried", search_people, LDAP_POOL_IDEMPOTENT, LDAP_SUCCESS, 2},
        {"an add is not", add_carl, 0, LDAP_SERVER_DOWN, 1},
        {"an add the caller may repeat is", add_carl, LDAP_POOL_IDEMPOTENT, LDAP_INSUFFICIENT_ACCESS, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlapdServer a, b;
        ASSERT_TRUE(a.running()) << a.error();
        ASSERT_TRUE(b.running()) << b.error();
        Config config = make_config(uri_of(a) + "," + uri_of(b));
        Pool pool = make_pool(config.get());
        ASSERT_NE(pool, nullptr);
        KillFirst proc{&a, a.port(), 0, c.op};
        int attempts = -1;
        EXPECT_EQ(ldap_pool_run(pool.get(), "test", "dc=example,dc=com", c.flags, KillFirst::run, &proc, 5000,
                                &attempts),
                  c.rc);
        EXPECT_EQ(attempts, c.attempts);
        Stats s = stats_of(pool.get());
        EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_RETRIES), c.attempts == 2 ? 1u : 0u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_NOT_RETRIED), c.attempts == 2 ? 0u : 1u);
        EXPECT_EQ(ldap_pool_stats_result(s.get(), 0, LDAP_SERVER_DOWN), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 0, LDAP_POOL_STAT_QUARANTINES), 1u);
        EXPECT_EQ(ldap_pool_stats_get(s.get(), 1, LDAP_POOL_STAT_OPERATIONS), c.attempts == 2 ? 1u : 0u);
        // The caller learns it once more from the counters, and the pool
        // goes on with the second server.
        int rc = 0;
        EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);
    }
}

TEST(PoolLog, QORLDAP_NEEDS_SLAPD(OneRecordPerOperationWithoutSecrets)) {
    SlapdServer a;
    ASSERT_TRUE(a.running()) << a.error();
    Config config = make_config(uri_of(a));
    LogLines log;
    ASSERT_EQ(ldap_pool_config_set_log_proc(config.get(), LogLines::collect, &log), LDAP_SUCCESS);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 1);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    const char *secret = SlapdServer::alice().password;

    LDAPMessage *res = nullptr;
    std::string filter = std::string("(|(uid=alice)(userPassword=") + secret + "))";
    EXPECT_EQ(ldap_pool_search_s(pool.get(), SlapdServer::people_dn(), LDAP_SCOPE_ONELEVEL, filter.c_str(), nullptr,
                                 0, nullptr, 0, 5000, &res),
              LDAP_SUCCESS);
    LDAP *reader = ldap_pool_reader(pool.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ldap_count_entries(reader, res), 1);
    LDAPMessage *e = ldap_first_entry(reader, res);
    ASSERT_NE(e, nullptr);
    char *dn = ldap_get_dn(reader, e);
    EXPECT_STREQ(dn, SlapdServer::alice().dn);
    ldap_memfree(dn);
    ldap_msgfree(res);
    berval value{static_cast<ber_len_t>(std::strlen(secret)), const_cast<char *>(secret)};
    // slapd keeps the password hashed: the clear text does not match.
    EXPECT_EQ(ldap_pool_compare_s(pool.get(), SlapdServer::alice().dn, "userPassword", &value, 5000),
              LDAP_COMPARE_FALSE);
    int rc = 0;
    EXPECT_EQ(whoami(pool.get(), &rc), kAliceId);

    std::string text = log.get();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The bind, the search (with its message id and bytes), the compare and
    // the who-am-I, each a line.
    const char *expected[] = {"\"operation\":\"bind\",\"dn\":\"uid=alice,ou=people,dc=example,dc=com\"",
                              "\"operation\":\"search\",\"dn\":\"ou=people,dc=example,dc=com\","
                              "\"filter\":\"(|(uid=alice)(userPassword=*))\",\"result\":0",
                              "\"operation\":\"compare\",\"dn\":\"uid=alice,ou=people,dc=example,dc=com\","
                              "\"filter\":null,\"result\":5",
                              "\"operation\":\"whoami\""};
    size_t at = 0;
    for (const char *part : expected) {
        size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\nin\n" << text;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(text.find("\"server\":\"" + uri_of(a) + "\",\"connection\":1,\"msgid\":"), std::string::npos) << text;
    size_t search = text.find("\"operation\":\"search\"");
    size_t line_end = text.find('\n', search);
    std::string search_line = text.substr(text.rfind('\n', search) + 1, line_end - text.rfind('\n', search));
    EXPECT_EQ(search_line.find("\"bytes\":0"), std::string::npos) << search_line;
    EXPECT_EQ(search_line.find("\"msgid\":-1"), std::string::npos) << search_line;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    Stats s = stats_of(pool.get());
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_OPERATIONS), 3u);
    EXPECT_EQ(ldap_pool_stats_result(s.get(), -1, LDAP_COMPARE_FALSE), 1u);
    EXPECT_EQ(ldap_pool_stats_result(s.get(), -1, LDAP_SUCCESS), 2u);
    EXPECT_GT(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_LATENCY_MAX_US), 0u);
    EXPECT_LE(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_LATENCY_P50_US),
              ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_LATENCY_MAX_US));
}

TEST(PoolLifetime, QORLDAP_NEEDS_SLAPD(DestroyWaitsForHandlesUpToItsDeadlineAndWakesWaiters)) {
    SlapdServer a;
    ASSERT_TRUE(a.running()) << a.error();
    Config config = make_config(uri_of(a));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAX_CONNECTIONS, 1);
    LDAPPool *pool = nullptr;
    ASSERT_EQ(ldap_pool_new(&pool, config.get()), LDAP_SUCCESS);
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_pool_checkout(pool, 1000, &ld), LDAP_SUCCESS);
    int waiter_rc = 0;
    std::thread waiter([&] {
        LDAP *mine = nullptr;
        waiter_rc = ldap_pool_checkout(pool, 5000, &mine);
    });
    ASSERT_TRUE(eventually([&] { return counter(pool, -1, LDAP_POOL_STAT_CHECKOUT_WAITS) == 1u; }));
    // A handle is out: the pool stays, closed; the waiter is turned away.
    EXPECT_EQ(ldap_pool_destroy(pool, 100), LDAP_TIMEOUT);
    waiter.join();
    EXPECT_EQ(waiter_rc, LDAP_UNAVAILABLE);
    LDAP *late = nullptr;
    EXPECT_EQ(ldap_pool_checkout(pool, 1000, &late), LDAP_UNAVAILABLE);
    EXPECT_EQ(ldap_pool_release(pool, ld, LDAP_SUCCESS), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_destroy(pool, 1000), LDAP_SUCCESS);
}

TEST(PoolLifetime, QORLDAP_NEEDS_SLAPD(BackgroundThreadChecksProbesAndFailsBackAlone)) {
    SlapdServer a, b;
    ASSERT_TRUE(a.running()) << a.error();
    ASSERT_TRUE(b.running()) << b.error();
    Config config = make_config(uri_of(a) + " " + uri_of(b));
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, 20);
    ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_CHECK_IDLE_MS, 20);
    Pool pool = make_pool(config.get());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(counter(pool.get(), 0, LDAP_POOL_STAT_OPEN_CONNECTIONS), 1u);
    ASSERT_TRUE(eventually([&] { return counter(pool.get(), 0, LDAP_POOL_STAT_HEALTH_CHECKS) >= 2u; }));
    // No checkout from here on: the thread finds the first server gone,
    // keeps the minimum on the second, and comes back once it returns.
    a.kill_server();
    ASSERT_TRUE(eventually([&] { return counter(pool.get(), 1, LDAP_POOL_STAT_OPEN_CONNECTIONS) == 1u; }));
    EXPECT_EQ(counter(pool.get(), -1, LDAP_POOL_STAT_FAILOVERS), 1u);
    ASSERT_TRUE(a.restart()) << a.error();
    ASSERT_TRUE(eventually([&] { return counter(pool.get(), 0, LDAP_POOL_STAT_OPEN_CONNECTIONS) == 1u; }));
    Stats s = stats_of(pool.get());
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_FAILBACKS), 1u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), 1, LDAP_POOL_STAT_OPEN_CONNECTIONS), 0u);
    EXPECT_EQ(ldap_pool_stats_get(s.get(), -1, LDAP_POOL_STAT_CHECKOUTS), 0u);
}

TEST(PoolConfig, RefusesWhatCannotWork) {
    LDAPPoolConfig *c = nullptr;
    ASSERT_EQ(ldap_pool_config_new(&c), LDAP_SUCCESS);
    Config config(c);
    LDAPPool *pool = reinterpret_cast<LDAPPool *>(1);
    EXPECT_EQ(ldap_pool_new(&pool, c), LDAP_PARAM_ERROR);  // no server
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(ldap_pool_config_add_uri(c, "ldap://a.example ldap://b example"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_pool_config_add_uri(c, " , "), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_pool_config_set_int(c, LDAP_POOL_OPT_MAX_CONNECTIONS, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_pool_config_set_int(c, LDAP_POOL_OPT_POLICY, 9), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_pool_config_set_int(c, 999, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_pool_config_set_sasl_bind(c, nullptr, "", 0, nullptr, nullptr), LDAP_PARAM_ERROR);
    // Domains that are no names are refused before any lookup.
    for (const char *domain : {"", "bad\\name", "a..b"})
        EXPECT_EQ(ldap_pool_config_add_domain(c, domain, 0, 1000), LDAP_PARAM_ERROR) << domain;
    EXPECT_EQ(ldap_pool_config_add_uri(c, "ldap://127.0.0.1:1"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_pool_config_set_int(c, LDAP_POOL_OPT_MIN_CONNECTIONS, 9), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_new(&pool, c), LDAP_PARAM_ERROR);  // minimum above maximum
    // A server that cannot be reached does not keep the pool from being
    // made; a checkout says why it cannot be served.
    ASSERT_EQ(ldap_pool_config_set_int(c, LDAP_POOL_OPT_MIN_CONNECTIONS, 1), LDAP_SUCCESS);
    ASSERT_EQ(ldap_pool_new(&pool, c), LDAP_SUCCESS);
    Pool owned(pool);
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_pool_checkout(pool, 500, &ld), LDAP_SERVER_DOWN);
    EXPECT_EQ(counter(pool, 0, LDAP_POOL_STAT_QUARANTINED), 1u);
}

}  // namespace
