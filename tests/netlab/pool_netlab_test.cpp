// The pool (ldap_pool.h) over two hosts of a lab (support/net_lab.h) while
// the first one fails: its server killed, stopped and resumed, cut off for
// a while, restarted, or slowed down; and a soak of many threads adding and
// searching while the first server is killed and restarted.
//
// Each case makes a lab of its own, so the cases run in parallel. The
// pool's times are short (checks after 200 ms idle, quarantine 200 ms to
// 1 s, failback after 1 s healthy) so that a case takes seconds; each case's
// bounds follow from them, with room for a loaded machine.
#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_pool.h"
#include "net_lab.h"
#include "slapd_server.h"
#include "test_peers.h"

namespace {

using qorldap_test::NetLab;
using qorldap_test::SlapdServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The pool's settings here.
constexpr int kConnectTimeoutMs = 500;
constexpr int kOperationTimeoutMs = 1000;  // LDAP_OPT_TIMEOUT of the pool's handles
constexpr int kCheckTimeoutMs = 300;
constexpr int kCheckIdleMs = 200;
constexpr int kMaintainMs = 100;
constexpr int kQuarantineMinMs = 200;
constexpr int kQuarantineMaxMs = 1000;
constexpr int kFailbackMs = 1000;
// What a caller gives each call of the pool to wait for a handle.
constexpr int kCallTimeoutMs = 2000;
// The longest a call may take: the wait for a handle, then the operation
// and, retried, once more.
constexpr milliseconds kCallBound(kCallTimeoutMs + 2 * kOperationTimeoutMs + 1500);

struct ConfigFree {
    void operator()(LDAPPoolConfig *c) const { ldap_pool_config_free(c); }
};
using Config = std::unique_ptr<LDAPPoolConfig, ConfigFree>;
struct StatsFree {
    void operator()(LDAPPoolStats *s) const { ldap_pool_stats_free(s); }
};
using Stats = std::unique_ptr<LDAPPoolStats, StatsFree>;

Config make_config(int policy, int min_connections, int max_connections, const qorldap_test::SlapdUser &user) {
    LDAPPoolConfig *c = nullptr;
    EXPECT_EQ(ldap_pool_config_new(&c), LDAP_SUCCESS);
    Config config(c);
    if (c == nullptr) return config;
    std::string uris = NetLab::url(1) + " " + NetLab::url(2);
    EXPECT_EQ(ldap_pool_config_add_uri(c, uris.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_config_set_simple_bind(c, user.dn, user.password), LDAP_SUCCESS);
    const std::pair<int, long> settings[] = {
        {LDAP_POOL_OPT_POLICY, policy},
        {LDAP_POOL_OPT_MIN_CONNECTIONS, min_connections},
        {LDAP_POOL_OPT_MAX_CONNECTIONS, max_connections},
        {LDAP_POOL_OPT_MAX_WAITERS, 128},
        {LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS, kCallTimeoutMs},
        {LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, kConnectTimeoutMs},
        {LDAP_POOL_OPT_OPERATION_TIMEOUT_MS, kOperationTimeoutMs},
        {LDAP_POOL_OPT_CHECK_TIMEOUT_MS, kCheckTimeoutMs},
        {LDAP_POOL_OPT_CHECK_IDLE_MS, kCheckIdleMs},
        {LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, kMaintainMs},
        {LDAP_POOL_OPT_QUARANTINE_MIN_MS, kQuarantineMinMs},
        {LDAP_POOL_OPT_QUARANTINE_MAX_MS, kQuarantineMaxMs},
        {LDAP_POOL_OPT_FAILBACK_MS, kFailbackMs},
    };
    for (const auto &s : settings) {
        EXPECT_EQ(ldap_pool_config_set_int(c, s.first, s.second), LDAP_SUCCESS);
    }
    return config;
}

// The pool, made in the lab's client namespace so that its connections and
// its background thread live there; destroyed with every handle back.
class LabPool {
public:
    LabPool(const NetLab &lab, const LDAPPoolConfig *config) {
        NetLab::ClientScope in(lab);
        EXPECT_TRUE(in.entered()) << in.error();
        if (in.entered()) {
            EXPECT_EQ(ldap_pool_new(&pool_, config), LDAP_SUCCESS);
        }
    }
    ~LabPool() {
        if (pool_ != nullptr) {
            EXPECT_EQ(ldap_pool_destroy(pool_, 10000), LDAP_SUCCESS);
        }
    }
    LabPool(const LabPool &) = delete;
    LabPool &operator=(const LabPool &) = delete;
    LDAPPool *get() const { return pool_; }
    unsigned long long counter(int server, int which) const {
        LDAPPoolStats *s = nullptr;
        EXPECT_EQ(ldap_pool_get_stats(pool_, &s), LDAP_SUCCESS);
        Stats stats(s);
        return ldap_pool_stats_get(s, server, which);
    }
    std::string stats_json() const {
        LDAPPoolStats *s = nullptr;
        if (ldap_pool_get_stats(pool_, &s) != LDAP_SUCCESS) return "";
        Stats stats(s);
        char *json = ldap_pool_stats_json(s);
        std::string out = json != nullptr ? json : "";
        std::free(json);
        return out;
    }

private:
    LDAPPool *pool_ = nullptr;
};

// The lab host (1, 2) a handle is connected to, 0 for none.
int host_of(LDAP *ld) {
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    for (int host = 1; host <= 2; host++)
        if (NetLab::address(host) == text) return host;
    return 0;
}

// The codes a call of the pool may fail with while a server is failing:
// its connection died or timed out, or no connection could be had in time.
bool failure_code(int rc) {
    switch (rc) {
        case LDAP_SERVER_DOWN:
        case LDAP_CONNECT_ERROR:
        case LDAP_TIMEOUT:
        case LDAP_UNAVAILABLE:
        case LDAP_BUSY:
        case LDAP_LOCAL_ERROR:
            return true;
        default:
            return false;
    }
}

// ---- One server of two fails ----------------------------------------------------

// One Who am I? run by the pool: its code, the host that answered last
// and how long the call took, from the start of the case.
struct Call {
    milliseconds at{0};
    int rc = -1;
    int host = 0;
    milliseconds took{0};
};

int whoami_on(void *arg, LDAP *ld) {
    berval *id = nullptr;
    int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
    ber_bvfree(id);
    *static_cast<int *>(arg) = host_of(ld);
    return rc;
}

// A thread that runs a Who am I? through the pool every 50 ms, from the
// lab's client namespace, and keeps what each call did.
class Prober {
public:
    Prober(const NetLab &lab, LDAPPool *pool) : pool_(pool), start_(Clock::now()) {
        NetLab::ClientScope in(lab);
        EXPECT_TRUE(in.entered()) << in.error();
        thread_ = std::thread([this] { run(); });
    }
    ~Prober() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    milliseconds now() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start_); }
    // The start of the first call after since that host answered, waiting
    // up to limit for it; -1 ms when none did.
    milliseconds first_answer_by(int host, milliseconds since, milliseconds limit) {
        auto end = Clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (const Call &c : calls_)
                    if (c.at >= since && c.rc == LDAP_SUCCESS && c.host == host) return c.at + c.took;
            }
            if (Clock::now() >= end) return milliseconds(-1);
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

private:
    void run() {
        while (!stop_) {
            Call c;
            c.at = now();
            int host = 0;
            c.rc = ldap_pool_run(pool_, "whoami", nullptr, LDAP_POOL_IDEMPOTENT, whoami_on, &host, kCallTimeoutMs,
                                 nullptr);
            c.took = now() - c.at;
            c.host = host;
            {
                std::lock_guard<std::mutex> lock(mu_);
                calls_.push_back(c);
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    LDAPPool *pool_;
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Call> calls_;
    std::thread thread_;
};

enum class Fault {
    kKilled,       // its server killed for good
    kPaused,       // SIGSTOP for fault_ms, then SIGCONT
    kPartitioned,  // no packet passes for fault_ms, then the partition heals by itself
    kRestarted,    // killed, and started anew at the same port after fault_ms
    kDelayed,      // 150 ms more each way, with the "fastest" policy
};

struct Row {
    const char *name;
    Fault fault;
    int fault_ms;
    // From the fault to the end of the first call the second host answered.
    milliseconds failover_within;
    // From the end of the fault (resumed, healed, started) to the end of the
    // first call the first host answered again; it is at least the failback
    // time. 0: the first does not come back.
    milliseconds failback_within;
    // Calls may fail (with a code) meanwhile: those that were waiting for a
    // silent server when their time ran out.
    bool calls_may_fail;
};

// The bounds: a dead server is noticed at once (its connections are
// closed, new ones refused); a silent one after an operation's timeout and
// a check's, then a connection is opened to the second. Failback needs the
// first's quarantine to end (at most kQuarantineMaxMs), a probe (a connect)
// and kFailbackMs of health, noticed by the next round of upkeep.
constexpr milliseconds kSilentNoticed(kOperationTimeoutMs + kCheckTimeoutMs + kConnectTimeoutMs + 1500);
constexpr milliseconds kFailback(kQuarantineMaxMs + kConnectTimeoutMs + kFailbackMs + kMaintainMs + 1500);

// The partition lasts 10 s: through several failed probes, each
// quarantine longer than the last up to its maximum, so that failback
// follows a server that was given up again and again, not just once.
const Row kRows[] = {
    {"FirstKilled", Fault::kKilled, 0, milliseconds(1000), milliseconds(0), false},
    {"FirstPausedAndResumed", Fault::kPaused, 3000, kSilentNoticed, kFailback, true},
    {"FirstPartitionedForTenSeconds", Fault::kPartitioned, 10000, kSilentNoticed, kFailback, true},
    {"FirstRestartedAtTheSamePort", Fault::kRestarted, 2000, milliseconds(1000), kFailback, false},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class FirstOfTwoPooled : public ::testing::TestWithParam<Row> {};

TEST_P(FirstOfTwoPooled, QORLDAP_NEEDS_SLAPD(FailoverAndFailback)) {
    const Row &row = GetParam();
    REQUIRE_NET_LAB(row.fault == Fault::kPartitioned);
    NetLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    Config config = make_config(LDAP_POOL_FAILOVER, 1, 2, SlapdServer::alice());
    ASSERT_NE(config, nullptr);
    LabPool pool(lab, config.get());
    ASSERT_NE(pool.get(), nullptr);
    Prober prober(lab, pool.get());
    // Healthy: the first answers.
    ASSERT_GE(prober.first_answer_by(1, milliseconds(0), milliseconds(3000)).count(), 0) << pool.stats_json();

    milliseconds fault = prober.now();
    switch (row.fault) {
        case Fault::kKilled:
        case Fault::kRestarted: ASSERT_TRUE(lab.kill_server(1)) << lab.error(); break;
        case Fault::kPaused: ASSERT_TRUE(lab.pause_server(1)) << lab.error(); break;
        case Fault::kPartitioned:
            ASSERT_TRUE(lab.partition(1, row.fault_ms / 1000)) << lab.error();
            break;
        case Fault::kDelayed: FAIL() << "not a row of this table";
    }
    milliseconds failover = prober.first_answer_by(2, fault, row.failover_within + milliseconds(2000));
    ASSERT_GE(failover.count(), 0) << "the second never answered\n" << pool.stats_json();
    RecordProperty("failover_ms", static_cast<int>((failover - fault).count()));
    EXPECT_LE(failover - fault, row.failover_within);

    if (row.failback_within.count() > 0) {
        // The fault ends once it has lasted fault_ms.
        std::this_thread::sleep_for(std::max(milliseconds(0), fault + milliseconds(row.fault_ms) - prober.now()));
        // The first cannot be healthy before this.
        milliseconds recovering = prober.now();
        switch (row.fault) {
            case Fault::kPaused: ASSERT_TRUE(lab.resume_server(1)) << lab.error(); break;
            case Fault::kRestarted: ASSERT_TRUE(lab.restart_server(1)) << lab.error(); break;
            default: break;  // the partition heals by itself
        }
        milliseconds recovered = prober.now();
        // Until then the second answered.
        for (const Call &c : prober.calls())
            if (c.at >= failover && c.rc == LDAP_SUCCESS && c.at + c.took < recovered) {
                EXPECT_EQ(c.host, 2) << "a call at " << c.at.count() << " ms";
            }
        milliseconds failback = prober.first_answer_by(1, recovered, row.failback_within + milliseconds(2000));
        ASSERT_GE(failback.count(), 0) << "the first never answered again\n" << pool.stats_json();
        RecordProperty("failback_ms", static_cast<int>((failback - recovered).count()));
        EXPECT_LE(failback - recovered, row.failback_within);
        // Not before the first had been healthy for the failback time (a
        // partition may heal up to a second early, as it counts whole
        // seconds in the lab's router).
        EXPECT_GE(failback - recovering, milliseconds(kFailbackMs - (row.fault == Fault::kPartitioned ? 1000 : 0)));
        EXPECT_GE(pool.counter(-1, LDAP_POOL_STAT_FAILBACKS), 1u) << pool.stats_json();
    } else {
        // A while later, still the second, without a failure.
        std::this_thread::sleep_for(milliseconds(1000));
    }
    prober.stop();
    EXPECT_GE(pool.counter(-1, LDAP_POOL_STAT_FAILOVERS), 1u) << pool.stats_json();
    EXPECT_GE(pool.counter(0, LDAP_POOL_STAT_QUARANTINES), 1u) << pool.stats_json();
    EXPECT_EQ(pool.counter(1, LDAP_POOL_STAT_QUARANTINES), 0u) << pool.stats_json();
    int failed = 0;
    for (const Call &c : prober.calls()) {
        EXPECT_LE(c.took, kCallBound) << "a call at " << c.at.count() << " ms";
        if (c.rc == LDAP_SUCCESS) continue;
        failed++;
        EXPECT_TRUE(failure_code(c.rc)) << "a call at " << c.at.count() << " ms: " << ldap_err2string(c.rc);
        if (!row.calls_may_fail) ADD_FAILURE() << "a call at " << c.at.count() << " ms: " << ldap_err2string(c.rc);
    }
    RecordProperty("failed_calls", failed);
}

INSTANTIATE_TEST_SUITE_P(Faults, FirstOfTwoPooled, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

// With the "fastest" policy, a first host 150 ms away each way (a connect
// and a bind take 600 ms) gets the one connection that measures it; every
// later connection goes to the second.
TEST(FirstOfTwoPooledDelayed, QORLDAP_NEEDS_SLAPD(FastestPrefersTheSecond)) {
    REQUIRE_NET_LAB(true);
    NetLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    ASSERT_TRUE(lab.delay(1, 150)) << lab.error();
    Config config = make_config(LDAP_POOL_FASTEST, 0, 6, SlapdServer::alice());
    ASSERT_NE(config, nullptr);
    // The connect timeout leaves room for the slow connect.
    ASSERT_EQ(ldap_pool_config_set_int(config.get(), LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, 3000), LDAP_SUCCESS);
    LabPool pool(lab, config.get());
    ASSERT_NE(pool.get(), nullptr);
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    std::vector<LDAP *> held;
    std::map<int, int> per_host;
    auto start = Clock::now();
    for (int i = 0; i < 6; i++) {
        LDAP *ld = nullptr;
        int rc = ldap_pool_checkout(pool.get(), 5000, &ld);
        EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
        if (rc != LDAP_SUCCESS) break;
        held.push_back(ld);
        per_host[host_of(ld)]++;
    }
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    for (LDAP *ld : held) {
        EXPECT_EQ(ldap_pool_release(pool.get(), ld, LDAP_SUCCESS), LDAP_SUCCESS);
    }
    RecordProperty("six_connections_ms", static_cast<int>(took.count()));
    EXPECT_EQ(per_host[1], 1);
    EXPECT_EQ(per_host[2], 5);
    // One slow connect (four crossings of at least 150 ms), five fast ones.
    EXPECT_GE(took, milliseconds(4 * 150 - 10));
    EXPECT_LE(took, milliseconds(4 * 150 + 2000));
    EXPECT_EQ(pool.counter(0, LDAP_POOL_STAT_QUARANTINES), 0u) << pool.stats_json();
}

// ---- A soak: threads adding and searching while the first server dies ----------

constexpr int kSoakThreads = 32;
constexpr int kSoakConnections = 8;
// 24 s in all, the first server killed at 8 s and started again at 12 s:
// long enough for the failover, the failback and thousands of adds on
// both sides, short enough for every run of the tests.
constexpr milliseconds kSoakLength(24000);
constexpr milliseconds kSoakKill(8000);
constexpr milliseconds kSoakRestart(12000);

struct AddArgs {
    const char *dn;
    int host = 0;
};

int add_on(void *arg, LDAP *ld) {
    AddArgs *a = static_cast<AddArgs *>(arg);
    char oc_attr[] = "objectClass", cn_attr[] = "cn";
    char oc_value[] = "organizationalRole";
    std::string rdn = std::string(a->dn).substr(3, std::string(a->dn).find(',') - 3);
    char *oc_values[] = {oc_value, nullptr};
    char *cn_values[] = {rdn.data(), nullptr};
    LDAPMod oc{};
    oc.mod_op = LDAP_MOD_ADD;
    oc.mod_type = oc_attr;
    oc.mod_values = oc_values;
    LDAPMod cn{};
    cn.mod_op = LDAP_MOD_ADD;
    cn.mod_type = cn_attr;
    cn.mod_values = cn_values;
    LDAPMod *mods[] = {&oc, &cn, nullptr};
    int rc = ldap_add_ext_s(ld, a->dn, mods, nullptr, nullptr);
    a->host = host_of(ld);
    return rc;
}

struct Outcome {
    std::string dn;  // "" for a search
    int rc = -1;
    int host = 0;
    milliseconds at{0};
    milliseconds took{0};
};

// The DNs of the soak's entries on a host, read as the directory's
// administrator (not held to a size limit).
std::set<std::string> soak_entries(int host, std::string *error) {
    std::set<std::string> dns;
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, NetLab::url(host).c_str()) != LDAP_SUCCESS) {
        *error = "ldap_initialize";
        return dns;
    }
    int version = LDAP_VERSION3;
    timeval op{20, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
    int rc = ldap_simple_bind_s(ld, SlapdServer::admin().dn, SlapdServer::admin().password);
    LDAPMessage *res = nullptr;
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    if (rc == LDAP_SUCCESS)
        rc = ldap_search_ext_s(ld, SlapdServer::people_dn(), LDAP_SCOPE_ONELEVEL, "(cn=soak-*)", attrs, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    if (rc != LDAP_SUCCESS) {
        *error = std::string("host ") + std::to_string(host) + ": " + ldap_err2string(rc);
    } else {
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            char *dn = ldap_get_dn(ld, e);
            if (dn != nullptr) dns.insert(dn);
            ldap_memfree(dn);
        }
    }
    ldap_msgfree(res);
    ldap_unbind_ext(ld, nullptr, nullptr);
    return dns;
}

// 32 threads share 8 connections of a failover pool bound as the
// administrator, each adding entries of unique names and searching in
// turn, while the first server is killed and, four seconds later, started
// again (its database kept). Adds are not retried: one whose connection
// died is reported failed, and may or may not have been made. Afterwards
// every add reported successful is on exactly one of the two servers (the
// one that answered it), none is on both, no entry is there that was not
// asked for, every call returned within its bound and every failure came
// with one of the codes of a failing server.
TEST(PooledSoak, QORLDAP_NEEDS_SLAPD(AddsAndSearchesWhileTheFirstDiesAndReturns)) {
    REQUIRE_NET_LAB(false);
    NetLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    Config config = make_config(LDAP_POOL_FAILOVER, 2, kSoakConnections, SlapdServer::admin());
    ASSERT_NE(config, nullptr);
    LabPool pool(lab, config.get());
    ASSERT_NE(pool.get(), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<std::vector<Outcome>> outcomes(kSoakThreads);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    auto since = [start] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
    {
        NetLab::ClientScope in(lab);
        ASSERT_TRUE(in.entered()) << in.error();
        for (int t = 0; t < kSoakThreads; t++) {
            threads.emplace_back([&, t] {
                std::vector<Outcome> &mine = outcomes[t];
                for (int n = 0; !stop; n++) {
                    Outcome o;
                    o.at = since();
                    if (n % 2 == 0) {
                        o.dn = "cn=soak-" + std::to_string(t) + "-" + std::to_string(n) + "," +
                               SlapdServer::people_dn();
                        AddArgs args{o.dn.c_str()};
                        o.rc = ldap_pool_run(pool.get(), "add", o.dn.c_str(), 0, add_on, &args, kCallTimeoutMs,
                                             nullptr);
                        o.host = args.host;
                    } else {
                        LDAPMessage *res = nullptr;
                        o.rc = ldap_pool_search_s(pool.get(), SlapdServer::people_dn(), LDAP_SCOPE_ONELEVEL,
                                                  "(uid=*)", nullptr, 0, nullptr, 0, kCallTimeoutMs, &res);
                        if (o.rc == LDAP_SUCCESS && ldap_count_entries(ldap_pool_reader(pool.get()), res) != 2)
                            o.rc = LDAP_OTHER;  // counted as a wrong answer below
                        ldap_msgfree(res);
                    }
                    o.took = since() - o.at;
                    mine.push_back(o);
                }
                finished++;
            });
        }
    }
    std::this_thread::sleep_for(kSoakKill - since());
    EXPECT_TRUE(lab.kill_server(1)) << lab.error();
    std::this_thread::sleep_for(kSoakRestart - since());
    EXPECT_TRUE(lab.restart_server(1)) << lab.error();
    std::this_thread::sleep_for(kSoakLength - since());
    stop = true;
    // No call hangs: every thread is done within a call's bound.
    auto end = Clock::now() + kCallBound + milliseconds(2000);
    while (finished < kSoakThreads && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    if (finished < kSoakThreads) {
        // The threads cannot be stopped: the process ends, and the lab's
        // guard takes the network down.
        std::fprintf(stderr, "%d of %d threads hang in a call of the pool\n", kSoakThreads - finished.load(),
                     kSoakThreads);
        std::abort();
    }
    for (std::thread &t : threads) t.join();
    std::string stats = pool.stats_json();
    EXPECT_GE(pool.counter(-1, LDAP_POOL_STAT_FAILOVERS), 1u) << stats;
    EXPECT_GE(pool.counter(-1, LDAP_POOL_STAT_FAILBACKS), 1u) << stats;
    EXPECT_GE(pool.counter(0, LDAP_POOL_STAT_QUARANTINES), 1u) << stats;

    std::string error;
    std::set<std::string> on[3];
    {
        NetLab::ClientScope in(lab);
        ASSERT_TRUE(in.entered()) << in.error();
        on[1] = soak_entries(1, &error);
        on[2] = soak_entries(2, &error);
    }
    ASSERT_EQ(error, "");
    std::set<std::string> asked;
    std::map<int, int> codes;
    int adds = 0, added[3] = {0, 0, 0}, searches = 0;
    milliseconds longest{0};
    for (const std::vector<Outcome> &mine : outcomes) {
        for (const Outcome &o : mine) {
            longest = std::max(longest, o.took);
            EXPECT_LE(o.took, kCallBound) << (o.dn.empty() ? "a search" : o.dn) << " at " << o.at.count() << " ms";
            if (o.rc != LDAP_SUCCESS) {
                codes[o.rc]++;
                EXPECT_TRUE(failure_code(o.rc)) << (o.dn.empty() ? "a search" : o.dn) << " at " << o.at.count()
                                                << " ms: " << ldap_err2string(o.rc);
            }
            if (o.dn.empty()) {
                searches++;
                continue;
            }
            adds++;
            asked.insert(o.dn);
            bool on1 = on[1].count(o.dn) > 0, on2 = on[2].count(o.dn) > 0;
            EXPECT_FALSE(on1 && on2) << o.dn << " is on both servers";
            if (o.rc == LDAP_SUCCESS) {
                ASSERT_TRUE(o.host == 1 || o.host == 2) << o.dn;
                added[o.host]++;
                EXPECT_TRUE(on[o.host].count(o.dn) > 0) << o.dn << ", added on host " << o.host << ", is not there";
            }
        }
    }
    for (int host = 1; host <= 2; host++)
        for (const std::string &dn : on[host]) {
            EXPECT_TRUE(asked.count(dn) > 0) << dn << " was never added";
        }
    // Both servers had their share: the first before the kill and after
    // the failback, the second meanwhile.
    EXPECT_GT(added[1], 0);
    EXPECT_GT(added[2], 0);
    std::string failures;
    for (const auto &c : codes) failures += " " + std::string(ldap_err2string(c.first)) + ": " + std::to_string(c.second);
    std::printf("%d adds (%d on the first, %d on the second), %d searches, failures:%s; longest call %lld ms\n%s\n",
                adds, added[1], added[2], searches, failures.empty() ? " none" : failures.c_str(),
                static_cast<long long>(longest.count()), stats.c_str());
    RecordProperty("adds", adds);
    RecordProperty("longest_call_ms", static_cast<int>(longest.count()));
}

}  // namespace
