// The pool's server choice (ServerSet) step by step on a clock of the test,
// and the pool's counters, histogram and redaction of secrets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ldap_pool.h"
#include "poolstats.h"
#include "serverset.h"

namespace {

using qorldap::ServerSet;
using qorldap::ServerSetSettings;

struct FakeClock {
    int64_t now = 0;
    static int64_t read(void *arg) { return static_cast<FakeClock *>(arg)->now; }
    qorldap::Clock clock() { return qorldap::Clock{read, this}; }
};

enum Action { kFail, kSucceed, kPick };

// One step: at at_ms, action on server (kPick: what pick() gives, expected
// in pick/probe); then the server's state and the failover server.
struct Step {
    int64_t at_ms;
    Action action;
    int server;
    int pick;
    bool probe;
    bool quarantined;
    int64_t backoff_ms;
    int active;
};

void run_steps(ServerSet &set, FakeClock &clock, const Step *steps, size_t n, const unsigned *counts) {
    for (size_t k = 0; k < n; k++) {
        const Step &s = steps[k];
        SCOPED_TRACE("step " + std::to_string(k) + " at " + std::to_string(s.at_ms) + " ms");
        clock.now = s.at_ms;
        switch (s.action) {
            case kFail: set.failed(s.server); break;
            case kSucceed: set.succeeded(s.server, 5); break;
            case kPick: {
                qorldap::ServerPick p = set.pick(counts);
                EXPECT_EQ(p.server, s.pick);
                EXPECT_EQ(p.probe, s.probe);
                break;
            }
        }
        if (s.server >= 0) {
            EXPECT_EQ(set.quarantined(s.server), s.quarantined);
            if (s.quarantined) {
                EXPECT_EQ(set.backoff_ms(s.server), s.backoff_ms);
            }
        }
        EXPECT_EQ(set.active(), s.active);
    }
}

TEST(ServerSet, FailoverQuarantineBackoffAndFailback) {
    FakeClock clock;
    ServerSetSettings settings;
    settings.policy = LDAP_POOL_FAILOVER;
    settings.quarantine_min_ms = 100;
    settings.quarantine_max_ms = 400;
    settings.failback_ms = 1000;
    ServerSet set(2, settings, clock.clock());
    unsigned counts[2] = {0, 0};
    const Step steps[] = {
        {0, kPick, 0, 0, false, false, 0, 0},         // the first server while all are healthy
        {0, kFail, 0, 0, false, true, 100, 1},        // it fails: quarantined, failover to the second
        {50, kPick, 0, 1, false, true, 100, 1},       // still in quarantine
        {100, kPick, 0, 0, true, true, 100, 1},       // its quarantine is over: probed first
        {100, kFail, 0, 0, false, true, 200, 1},      // the probe failed: twice the backoff
        {300, kFail, 0, 0, false, true, 400, 1},      // and again
        {700, kFail, 0, 0, false, true, 400, 1},      // at most the maximum
        {1100, kSucceed, 0, 0, false, false, 0, 1},   // healthy again, not yet for the failback time
        {1500, kPick, 0, 1, false, false, 0, 1},      // so the second stays
        {2099, kPick, 0, 1, false, false, 0, 1},
        {2100, kPick, 0, 0, false, false, 0, 0},      // healthy for 1000 ms: failback
        {2200, kFail, 0, 0, false, true, 100, 1},     // healthy for longer than the longest quarantine: starts over
        {2300, kSucceed, 0, 0, false, false, 0, 1},
        {2350, kFail, 0, 0, false, true, 200, 1},     // fails soon after a probe let it out: flapping, it grows
        {2600, kSucceed, 0, 0, false, false, 0, 1},
        {3599, kPick, 0, 1, false, false, 0, 1},
        {3600, kPick, 0, 0, false, false, 0, 0},      // failback again
        {5000, kFail, 0, 0, false, true, 100, 1},     // healthy for long: the backoff starts over
        {5000, kFail, 1, -1, false, true, 100, -1},   // the second fails too: nothing healthy
        {5050, kPick, 1, -1, false, true, 100, -1},   // none is due: no server
        {5100, kPick, 0, 0, true, true, 100, -1},     // the first is due (list order)
        {5100, kSucceed, 0, 0, false, false, 0, 0},   // with nothing else healthy it takes over at once
    };
    run_steps(set, clock, steps, sizeof steps / sizeof steps[0], counts);
    EXPECT_EQ(set.failovers(), 3u);
    EXPECT_EQ(set.failbacks(), 2u);
}

TEST(ServerSet, PoliciesAmongHealthyServers) {
    struct Case {
        const char *name;
        int policy;
        unsigned counts[3];
        int64_t connect_ms[3];
        int quarantined;  // a server in quarantine, -1 for none
        int picks[4];
    };
    const Case cases[] = {
        {"round robin", LDAP_POOL_ROUND_ROBIN, {0, 0, 0}, {5, 5, 5}, -1, {0, 1, 2, 0}},
        {"round robin skips a quarantined server", LDAP_POOL_ROUND_ROBIN, {0, 0, 0}, {5, 5, 5}, 1, {0, 2, 0, 2}},
        {"fewest connections", LDAP_POOL_FEWEST, {3, 1, 2}, {5, 5, 5}, -1, {1, 1, 1, 1}},
        {"fewest connections, ties in list order", LDAP_POOL_FEWEST, {2, 1, 1}, {5, 5, 5}, -1, {1, 1, 1, 1}},
        {"fewest connections among the healthy", LDAP_POOL_FEWEST, {3, 1, 2}, {5, 5, 5}, 1, {2, 2, 2, 2}},
        {"fastest connect", LDAP_POOL_FASTEST, {0, 0, 0}, {30, 10, 20}, -1, {1, 1, 1, 1}},
        {"fastest connect among the healthy", LDAP_POOL_FASTEST, {0, 0, 0}, {30, 10, 20}, 1, {2, 2, 2, 2}},
        {"failover", LDAP_POOL_FAILOVER, {0, 0, 0}, {30, 10, 20}, 0, {1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ServerSetSettings settings;
        settings.policy = c.policy;
        ServerSet set(3, settings, clock.clock());
        for (int i = 0; i < 3; i++) set.succeeded(i, c.connect_ms[i]);
        if (c.quarantined >= 0) set.failed(c.quarantined);
        for (int k = 0; k < 4; k++) {
            qorldap::ServerPick p = set.pick(c.counts);
            EXPECT_EQ(p.server, c.picks[k]) << "pick " << k;
            EXPECT_FALSE(p.probe);
        }
        for (int i = 0; i < 3; i++) {
            bool usable = i != c.quarantined && (c.policy != LDAP_POOL_FAILOVER || i == set.active());
            EXPECT_EQ(set.usable(i), usable) << "server " << i;
        }
    }
}

TEST(ServerSet, FastestMeasuresEachServerOnceFirst) {
    FakeClock clock;
    ServerSetSettings settings;
    settings.policy = LDAP_POOL_FASTEST;
    ServerSet set(3, settings, clock.clock());
    unsigned counts[3] = {};
    set.succeeded(0, 40);
    // The two servers never measured come before the one that was.
    EXPECT_EQ(set.pick(counts).server, 1);
    set.succeeded(1, 50);
    EXPECT_EQ(set.pick(counts).server, 2);
    set.succeeded(2, 60);
    EXPECT_EQ(set.pick(counts).server, 0);
    // One slow connect does not turn a smoothed time over at once.
    set.succeeded(0, 100);
    EXPECT_EQ(set.pick(counts).server, 0);
}

TEST(LatencyHistogram, QuantilesWithinAnEighth) {
    qorldap::LatencyHistogram h;
    EXPECT_EQ(h.quantile(0.5), 0u);
    for (uint64_t v = 1; v <= 1000; v++) h.add(v * 100);  // 100 us .. 100 ms
    uint64_t p50 = h.quantile(0.5), p99 = h.quantile(0.99);
    EXPECT_GE(p50, 50000u);
    EXPECT_LE(p50, 50000u + 50000u / 8);
    EXPECT_GE(p99, 99000u);
    EXPECT_LE(p99, 100000u);  // never above the maximum
    EXPECT_EQ(h.max(), 100000u);
    // Every value lies in a bucket whose upper bound is within 1/8 above it.
    for (uint64_t v : {0ull, 1ull, 7ull, 8ull, 9ull, 15ull, 16ull, 1000ull, 123456789ull, 1ull << 39}) {
        int b = qorldap::LatencyHistogram::bucket_of(v);
        uint64_t bound = qorldap::LatencyHistogram::upper_bound(b);
        EXPECT_GE(bound, v) << v;
        EXPECT_LE(bound, v + v / 8) << v;
        if (b > 0) {
            EXPECT_LT(qorldap::LatencyHistogram::upper_bound(b - 1), v) << v;
        }
    }
}

TEST(Redaction, SecretValuesOfFiltersAndDns) {
    struct Case {
        const char *text;
        const char *redacted;
    };
    const Case cases[] = {
        {"(userPassword=secret)", "(userPassword=*)"},
        {"(&(uid=alice)(userpassword=se,cr\\29et))", "(&(uid=alice)(userpassword=*))"},
        {"(|(userPassword;binary>=x)(cn=y))", "(|(userPassword;binary>=*)(cn=y))"},
        {"(unicodePwd:caseExactMatch:=s3)", "(unicodePwd:caseExactMatch:=*)"},
        {"(2.5.4.35~=abc)", "(2.5.4.35~=*)"},
        {"(!(UNICODEPWD=x))", "(!(UNICODEPWD=*))"},
        {"(cn=userPassword=x)", "(cn=userPassword=x)"},
        {"(userPasswords=x)", "(userPasswords=x)"},
        {"userPassword=s1+cn=a,dc=example,dc=com", "userPassword=*+cn=a,dc=example,dc=com"},
        {"cn=a,userPassword=s\\,2,dc=com", "cn=a,userPassword=*,dc=com"},
        {"uid=alice,ou=people,dc=example,dc=com", "uid=alice,ou=people,dc=example,dc=com"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char *out = qorldap::redact_secrets(c.text);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.redacted) << c.text;
        std::free(out);
    }
    EXPECT_EQ(qorldap::redact_secrets(nullptr), nullptr);
}

TEST(PoolLog, JsonLineOfARecord) {
    LDAPPoolLogRecord r{};
    r.time_us = 1700000000000000LL;
    r.server = "ldap://127.0.0.1:389";
    r.connection = 3;
    r.msgid = 7;
    r.operation = "search";
    r.dn = "ou=people,dc=example,dc=com";
    r.filter = "(&(uid=a\"b)(userPassword=hunter2))";
    r.result = 0;
    r.duration_us = 1234;
    r.bytes = 99;
    char *line = ldap_pool_log_record_json(&r);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line,
                 "{\"time_us\":1700000000000000,\"server\":\"ldap://127.0.0.1:389\",\"connection\":3,\"msgid\":7,"
                 "\"operation\":\"search\",\"dn\":\"ou=people,dc=example,dc=com\","
                 "\"filter\":\"(&(uid=a\\\"b)(userPassword=*))\",\"result\":0,\"duration_us\":1234,\"bytes\":99}\n");
    std::free(line);
}

}  // namespace
