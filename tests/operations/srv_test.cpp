// srv_test.cpp: SRV records of LDAP servers: the reader of DNS answers on
// hand-built messages, RFC 2782's order, and lookups against a real DNS
// server (dnsmasq) serving a test domain on loopback in a network and mount
// namespace of the test's own, whose /etc/resolv.conf names it; there
// ldap_domain2hostlist, ldap_initialize("ldap:///dc=...") and a pool's
// server set find throwaway slapd servers through their SRV records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ldap.h>
#include <ldap_pool.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "slapd_server.h"
#include "srv.h"
#include "test_peers.h"

namespace {

using qorldap::SrvRecord;
using qorldap::SrvSet;
using qorldap::SrvStatus;
using Bytes = std::vector<unsigned char>;

// ---- Hand-built DNS messages ----------------------------------------------------

void u16(Bytes *b, unsigned v) {
    b->push_back(static_cast<unsigned char>(v >> 8));
    b->push_back(static_cast<unsigned char>(v));
}
void u32(Bytes *b, uint32_t v) {
    u16(b, v >> 16);
    u16(b, v & 0xFFFF);
}
// A name in wire form, uncompressed.
void name(Bytes *b, const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b->push_back(static_cast<unsigned char>(dot - start));
        b->insert(b->end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b->push_back(0);
}
void header(Bytes *b, unsigned flags, unsigned qd, unsigned an) {
    u16(b, 0x1234);
    u16(b, flags);
    u16(b, qd);
    u16(b, an);
    u16(b, 0);
    u16(b, 0);
}
constexpr unsigned kResponse = 0x8180;  // QR, RD, RA, NOERROR
const char kQname[] = "_ldap._tcp.example.test";

// An SRV record's owner (a pointer to the question's name at 12), fields
// and rdata whose target is written by target_writer.
void srv_rr(Bytes *b, unsigned prio, unsigned weight, unsigned port, uint32_t ttl, const Bytes &target) {
    u16(b, 0xC00C);
    u16(b, 33);
    u16(b, 1);
    u32(b, ttl);
    u16(b, static_cast<unsigned>(6 + target.size()));
    u16(b, prio);
    u16(b, weight);
    u16(b, port);
    b->insert(b->end(), target.begin(), target.end());
}
Bytes wire(const std::string &dotted) {
    Bytes b;
    name(&b, dotted);
    return b;
}
// A response with the question and the given records.
Bytes answer(const std::vector<Bytes> &records, unsigned flags = kResponse) {
    Bytes b;
    header(&b, flags, 1, static_cast<unsigned>(records.size()));
    name(&b, kQname);
    u16(&b, 33);
    u16(&b, 1);
    for (const Bytes &r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}
Bytes rr(unsigned prio, unsigned weight, unsigned port, uint32_t ttl, const Bytes &target) {
    Bytes b;
    srv_rr(&b, prio, weight, port, ttl, target);
    return b;
}

struct ParseCase {
    const char *what;
    Bytes msg;
    SrvStatus status;
    std::vector<std::string> targets;  // "target:port/prio/weight/ttl" of the records kept
};

std::string describe(const SrvRecord &r) {
    return std::string(r.target) + ":" + std::to_string(r.port) + "/" + std::to_string(r.priority) + "/" +
           std::to_string(r.weight) + "/" + std::to_string(r.ttl);
}

std::vector<ParseCase> parse_cases() {
    std::vector<ParseCase> cases;
    cases.push_back({"two records, uncompressed targets",
                     answer({rr(10, 60, 389, 300, wire("ldap1.example.test")), rr(20, 0, 3890, 60, wire("LDAP2.Example.Test"))}),
                     SrvStatus::kFound,
                     {"ldap1.example.test:389/10/60/300", "ldap2.example.test:3890/20/0/60"}});
    {
        // The target "example.test" as a pointer into the question's name
        // (at 12 + 1 + 5 + 1 + 4 = 23), and a label before a pointer.
        Bytes ptr = {0xC0, 23};
        Bytes mixed = {4, 'h', 'o', 's', 't', 0xC0, 23};
        cases.push_back({"compressed targets", answer({rr(0, 1, 636, 10, ptr), rr(0, 1, 389, 10, mixed)}),
                         SrvStatus::kFound, {"example.test:636/0/1/10", "host.example.test:389/0/1/10"}});
    }
    cases.push_back({"target \".\": no service", answer({rr(0, 0, 0, 60, Bytes{0})}), SrvStatus::kNoService, {}});
    cases.push_back({"\".\" beside a server is dropped", answer({rr(0, 0, 0, 60, Bytes{0}), rr(1, 0, 389, 60, wire("a.test"))}),
                     SrvStatus::kFound, {"a.test:389/1/0/60"}});
    cases.push_back({"no answer records", answer({}), SrvStatus::kNoService, {}});
    cases.push_back({"NXDOMAIN", answer({}, 0x8183), SrvStatus::kNoService, {}});
    cases.push_back({"SERVFAIL", answer({}, 0x8182), SrvStatus::kTryAgain, {}});
    cases.push_back({"truncated flag", answer({rr(0, 0, 389, 1, wire("a.test"))}, kResponse | 0x0200), SrvStatus::kTryAgain, {}});
    cases.push_back({"a query, not a response", answer({}, 0x0100), SrvStatus::kBadAnswer, {}});
    cases.push_back({"header cut short", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1}, SrvStatus::kBadAnswer, {}});
    cases.push_back({"empty message", Bytes{}, SrvStatus::kBadAnswer, {}});
    {
        Bytes m = answer({rr(0, 0, 389, 1, wire("a.test"))});
        m.resize(m.size() - 3);
        cases.push_back({"record cut short", m, SrvStatus::kBadAnswer, {}});
    }
    {
        Bytes m;
        header(&m, kResponse, 1, 60000);
        name(&m, kQname);
        u16(&m, 33);
        u16(&m, 1);
        cases.push_back({"answer count far above the records", m, SrvStatus::kBadAnswer, {}});
        Bytes q;
        header(&q, kResponse, 65535, 0);
        cases.push_back({"question count far above the questions", q, SrvStatus::kBadAnswer, {}});
    }
    {
        // A pointer to itself, and two pointing at each other: loops. The
        // target of the first record starts 18 bytes after the question.
        Bytes self = answer({});
        size_t at = self.size();
        Bytes loop = {0xC0, 0};
        loop[1] = static_cast<unsigned char>(at + 18);  // the target's own position
        self = answer({rr(0, 0, 389, 1, loop)});
        cases.push_back({"pointer to itself", self, SrvStatus::kBadAnswer, {}});
        // A pointer forward to a pointer back to the first.
        Bytes m = answer({});
        size_t first = m.size() + 18;
        Bytes target = {0xC0, static_cast<unsigned char>(first + 2), 0xC0, static_cast<unsigned char>(first)};
        Bytes r;
        u16(&r, 0xC00C);
        u16(&r, 33);
        u16(&r, 1);
        u32(&r, 1);
        u16(&r, 6 + 2);
        u16(&r, 0);
        u16(&r, 0);
        u16(&r, 389);
        r.insert(r.end(), target.begin(), target.begin() + 2);
        Bytes pair = answer({r});
        pair.insert(pair.end(), target.begin() + 2, target.end());
        cases.push_back({"two pointers in a loop", pair, SrvStatus::kBadAnswer, {}});
    }
    {
        Bytes reserved = {0x80, 1};
        cases.push_back({"reserved label type", answer({rr(0, 0, 389, 1, reserved)}), SrvStatus::kBadAnswer, {}});
        Bytes long_label = {5, 'a', 'b'};
        cases.push_back({"label longer than the data", answer({rr(0, 0, 389, 1, long_label)}), SrvStatus::kBadAnswer, {}});
        std::string huge;
        for (int i = 0; i < 5; i++) huge += std::string(60, 'a' + i) + ".";
        huge += "test";  // 5 * 61 + 5 + 1 > 255 octets
        cases.push_back({"name over 255 octets", answer({rr(0, 0, 389, 1, wire(huge))}), SrvStatus::kBadAnswer, {}});
    }
    {
        // rdlength one too long (the name ends before the data) and one too short.
        Bytes m = answer({rr(0, 0, 389, 1, wire("a.test"))});
        Bytes longer = m;
        size_t rdlen_at = m.size() - wire("a.test").size() - 6 - 2;
        longer[rdlen_at + 1]++;
        longer.push_back(0);
        cases.push_back({"rdata longer than its fields", longer, SrvStatus::kBadAnswer, {}});
        Bytes shorter = m;
        shorter[rdlen_at + 1]--;
        cases.push_back({"rdata shorter than its fields", shorter, SrvStatus::kBadAnswer, {}});
        Bytes beyond = m;
        beyond[rdlen_at] = 0xFF;
        cases.push_back({"rdata length past the message", beyond, SrvStatus::kBadAnswer, {}});
    }
    {
        Bytes bad = {3, 'a', ' ', 'b', 4, 't', 'e', 's', 't', 0};
        cases.push_back({"target that is no host name is dropped",
                         answer({rr(0, 0, 389, 1, bad), rr(0, 0, 390, 1, wire("ok.test"))}), SrvStatus::kFound,
                         {"ok.test:390/0/0/1"}});
        cases.push_back({"TTL with the top bit reads as 0",
                         answer({rr(0, 0, 389, 0x80000001u, wire("a.test"))}), SrvStatus::kFound, {"a.test:389/0/0/0"}});
    }
    {
        // A CNAME before the SRV record is skipped.
        Bytes cname;
        u16(&cname, 0xC00C);
        u16(&cname, 5);
        u16(&cname, 1);
        u32(&cname, 30);
        Bytes to = wire("other.test");
        u16(&cname, static_cast<unsigned>(to.size()));
        cname.insert(cname.end(), to.begin(), to.end());
        cases.push_back({"other record types are skipped", answer({cname, rr(0, 0, 389, 5, wire("a.test"))}),
                         SrvStatus::kFound, {"a.test:389/0/0/5"}});
    }
    {
        std::vector<Bytes> many;
        for (unsigned i = 0; i < qorldap::kSrvMaxRecords + 10; i++) many.push_back(rr(0, 0, 1000 + i, 1, wire("a.test")));
        ParseCase c{"records past the bound are ignored", answer(many), SrvStatus::kFound, {}};
        for (unsigned i = 0; i < qorldap::kSrvMaxRecords; i++) c.targets.push_back("a.test:" + std::to_string(1000 + i) + "/0/0/1");
        cases.push_back(c);
    }
    return cases;
}

TEST(SrvAnswer, ReadsHandBuiltMessages) {
    auto set = std::make_unique<SrvSet>();
    for (const ParseCase &c : parse_cases()) {
        SCOPED_TRACE(c.what);
        // Each message is read from a block of its own size, so that a read
        // past its end is caught by the sanitizers.
        auto copy = std::make_unique<unsigned char[]>(c.msg.size() + 1);
        if (!c.msg.empty()) std::memcpy(copy.get(), c.msg.data(), c.msg.size());
        SrvStatus status = qorldap::parse_srv_answer(copy.get(), c.msg.size(), set.get());
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.status));
        if (status != SrvStatus::kFound) continue;
        std::vector<std::string> got;
        for (size_t i = 0; i < set->count; i++) got.push_back(describe(set->records[i]));
        EXPECT_EQ(got, c.targets);
    }
}

// ---- RFC 2782's order ------------------------------------------------------------

SrvRecord rec(const char *target, unsigned prio, unsigned weight) {
    SrvRecord r{};
    r.priority = static_cast<uint16_t>(prio);
    r.weight = static_cast<uint16_t>(weight);
    r.port = 389;
    std::snprintf(r.target, sizeof r.target, "%s", target);
    return r;
}

// Gives the numbers of a script in turn, and records each bound asked for.
struct Script {
    std::vector<uint32_t> picks;
    std::vector<uint32_t> bounds;
    size_t next = 0;
};
uint32_t scripted(void *context, uint32_t bound) {
    auto *s = static_cast<Script *>(context);
    s->bounds.push_back(bound);
    return s->next < s->picks.size() ? s->picks[s->next++] : 0;
}

std::string order_of(std::vector<SrvRecord> records, Script *script) {
    qorldap::order_srv(records.data(), records.size(), scripted, script);
    std::string out;
    for (const SrvRecord &r : records) out += (out.empty() ? "" : " ") + std::string(r.target);
    return out;
}

TEST(SrvOrder, FollowsPriorityThenRunningSumOfWeights) {
    struct Case {
        const char *what;
        std::vector<SrvRecord> records;
        std::vector<uint32_t> picks;
        const char *order;
        std::vector<uint32_t> bounds;  // the sums of weights the source was asked for
    } cases[] = {
        {"priorities lowest first, each alone", {rec("c", 30, 5), rec("a", 10, 5), rec("b", 20, 5)}, {}, "a b c", {}},
        {"R 0 takes the first", {rec("a", 0, 10), rec("b", 0, 20), rec("c", 0, 30)}, {0, 0}, "a b c", {60, 50}},
        {"R 11 passes a's 10", {rec("a", 0, 10), rec("b", 0, 20), rec("c", 0, 30)}, {11, 0}, "b a c", {60, 40}},
        {"R at the sum takes the last", {rec("a", 0, 10), rec("b", 0, 20), rec("c", 0, 30)}, {60, 30}, "c b a", {60, 30}},
        {"weight 0 first, chosen by R 0", {rec("w", 0, 5), rec("z", 0, 0)}, {0}, "z w", {5}},
        {"weight 0 passed over by R 1", {rec("w", 0, 5), rec("z", 0, 0)}, {1}, "w z", {5}},
        {"all weight 0 keep their order", {rec("a", 0, 0), rec("b", 0, 0), rec("c", 0, 0)}, {0, 0}, "a b c", {0, 0}},
        {"groups ordered apart", {rec("b2", 2, 1), rec("a1", 1, 1), rec("b1", 2, 3), rec("a2", 1, 1)}, {2, 4},
         "a2 a1 b1 b2", {2, 4}},
        {"a source beyond the bound is held to it", {rec("a", 0, 1), rec("b", 0, 1)}, {99}, "b a", {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script script{c.picks, {}, 0};
        EXPECT_EQ(order_of(c.records, &script), c.order);
        EXPECT_EQ(script.bounds, c.bounds);
    }
}

// With the process's random source, each record of a priority comes first
// about as often as its share of the weights says. 10,000 picks: a share p
// has a standard deviation of sqrt(p(1-p)/10000) (at most 0.005); the
// tolerance of 0.025 is five of them, which a correct order misses about
// once in 1.7 million runs. A weight-0 record beside others is first only
// when R is 0: 1 in 101 here.
TEST(SrvOrder, WeightsShareTheFirstPlace) {
    const std::vector<SrvRecord> records = {rec("ten", 0, 10), rec("zero", 0, 0), rec("sixty", 0, 60),
                                            rec("thirty", 0, 30), rec("later", 1, 100)};
    const std::map<std::string, double> expected = {
        {"ten", 0.10 * 100 / 101}, {"zero", 1.0 / 101}, {"sixty", 0.60 * 100 / 101}, {"thirty", 0.30 * 100 / 101}};
    constexpr int kPicks = 10000;
    std::map<std::string, int> first;
    for (int i = 0; i < kPicks; i++) {
        std::vector<SrvRecord> r = records;
        qorldap::order_srv(r.data(), r.size(), qorldap::srv_random, nullptr);
        first[r[0].target]++;
        ASSERT_STREQ(r[4].target, "later");
    }
    for (const auto &[target, share] : expected) {
        EXPECT_NEAR(static_cast<double>(first[target]) / kPicks, share, 0.025) << target;
    }
    EXPECT_EQ(first.count("later"), 0u);
}

// ---- Against a real DNS server -----------------------------------------------

const char *dnsmasq_path() {
    for (const char *p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

// dnsmasq on 127.0.0.1:port answering the given --srv-host records with
// TTL ttl, reading no configuration of the machine, answering NXDOMAIN for
// other names of .test and .com; killed with the test.
class Dnsmasq {
  public:
    Dnsmasq(int port, const std::vector<std::string> &records, int ttl) : port_(port) {
        std::vector<std::string> args = {dnsmasq_path(), "--keep-in-foreground", "--conf-file=/dev/null",
                                         "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                                         "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                         "--pid-file=", "--user=root", "--local=/test/", "--local=/com/", "--local-ttl=" + std::to_string(ttl)};
        for (const std::string &r : records) args.push_back("--srv-host=" + r);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Dnsmasq() {
        if (pid_ > 0) qorldap_test::stop_child(pid_, std::chrono::seconds(5));
    }
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // Waits (at most 10 s) until it answers for domain.
    bool ready(const char *domain) const {
        sockaddr_in a = address();
        qorldap::SrvResolveOptions options;
        options.timeout_ms = 1000;
        options.nameserver = &a;
        auto set = std::make_unique<SrvSet>();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (qorldap::resolve_srv("ldap", domain, options, set.get()) != SrvStatus::kTryAgain) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// A free UDP and TCP port of 127.0.0.1 (DNS uses both).
int free_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Enters a network and mount namespace of the process's own (once), with
// loopback up and /etc/resolv.conf replaced by a file naming 127.0.0.1,
// so that the resolver asks only the test's server and never reads the
// machine's configuration. Empty on success, else why not.
std::string enter_lab() {
    static std::string why = [] {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + std::strerror(errno);
        char dir[] = "/tmp/srv_test.XXXXXX";
        if (mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
        std::string conf = std::string(dir) + "/resolv.conf";
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f == nullptr) return std::string("resolv.conf: ") + std::strerror(errno);
        std::fputs("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n", f);
        std::fclose(f);
        int mounted = mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        int mount_errno = errno;
        // The mount keeps the file; its name is no longer needed.
        unlink(conf.c_str());
        rmdir(dir);
        if (mounted != 0) return std::string("bind mount over /etc/resolv.conf: ") + std::strerror(mount_errno);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        int rc = ioctl(s, SIOCSIFFLAGS, &ifr);
        close(s);
        if (rc != 0) return std::string("loopback up: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

class SrvDnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (dnsmasq_path() == nullptr) {
            QORLDAP_PEER_MISSING() << "dnsmasq is not installed (Debian's dnsmasq-base)";
        }
        std::string why = enter_lab();
        if (!why.empty()) {
            QORLDAP_PEER_MISSING() << "no network namespace of the test's own (needs root): " << why;
        }
        qorldap::clear_srv_cache();
    }
};

TEST_F(SrvDnsTest, ResolvesRecordsFromTheNamedServer) {
    int port = free_port();
    Dnsmasq dns(port, {"_ldap._tcp.example.test,ldap1.example.test,389,10,60",
                       "_ldap._tcp.example.test,ldap2.example.test,3389,20,0",
                       "_ldaps._tcp.example.test,ldaps.example.test,636,0,0",
                       "_ldap._tcp.gone.test,.,0,0,0"},
                  120);
    ASSERT_TRUE(dns.ready("example.test"));
    sockaddr_in a = dns.address();
    qorldap::SrvResolveOptions options;
    options.timeout_ms = 2000;
    options.nameserver = &a;
    auto set = std::make_unique<SrvSet>();
    ASSERT_EQ(static_cast<int>(qorldap::resolve_srv("ldap", "Example.Test.", options, set.get())),
              static_cast<int>(SrvStatus::kFound));
    std::vector<std::string> got;
    for (size_t i = 0; i < set->count; i++) got.push_back(describe(set->records[i]));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ldap1.example.test:389/10/60/120", "ldap2.example.test:3389/20/0/120"}));
    ASSERT_EQ(static_cast<int>(qorldap::resolve_srv("ldaps", "example.test", options, set.get())),
              static_cast<int>(SrvStatus::kFound));
    EXPECT_STREQ(set->records[0].target, "ldaps.example.test");
    EXPECT_EQ(static_cast<int>(qorldap::resolve_srv("ldap", "gone.test", options, set.get())),
              static_cast<int>(SrvStatus::kNoService));
    EXPECT_EQ(static_cast<int>(qorldap::resolve_srv("ldap", "missing.test", options, set.get())),
              static_cast<int>(SrvStatus::kNoService));
    EXPECT_EQ(static_cast<int>(qorldap::resolve_srv("ldap", "bad\\name", options, set.get())),
              static_cast<int>(SrvStatus::kBadName));
    EXPECT_EQ(static_cast<int>(qorldap::resolve_srv("http", "example.test", options, set.get())),
              static_cast<int>(SrvStatus::kBadName));
}

// A server that does not answer is waited for no longer than the limit.
TEST_F(SrvDnsTest, SilentServerEndsWithinTheLimit) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    qorldap::SrvResolveOptions options;
    options.timeout_ms = 1000;
    options.nameserver = &a;
    auto set = std::make_unique<SrvSet>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<int>(qorldap::resolve_srv("ldap", "example.test", options, set.get())),
              static_cast<int>(SrvStatus::kTryAgain));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    close(s);
}

// The cache gives an answer again within its TTL after the server has
// gone, and asks again for one whose TTL was 0.
TEST_F(SrvDnsTest, CacheKeepsAnswersForTheirTtl) {
    int port = free_port();
    sockaddr_in a{};
    qorldap::SrvResolveOptions options;
    options.timeout_ms = 1000;
    options.nameserver = &a;
    auto set = std::make_unique<SrvSet>();
    {
        Dnsmasq dns(port, {"_ldap._tcp.kept.test,k.kept.test,389,0,0"}, 300);
        ASSERT_TRUE(dns.ready("kept.test"));
        a = dns.address();
        ASSERT_EQ(static_cast<int>(qorldap::lookup_srv("ldap", "kept.test", options, set.get())),
                  static_cast<int>(SrvStatus::kFound));
    }
    EXPECT_EQ(static_cast<int>(qorldap::lookup_srv("ldap", "KEPT.test", options, set.get())),
              static_cast<int>(SrvStatus::kFound));
    EXPECT_STREQ(set->records[0].target, "k.kept.test");
    {
        Dnsmasq dns(port, {"_ldap._tcp.brief.test,b.brief.test,389,0,0"}, 0);
        ASSERT_TRUE(dns.ready("brief.test"));
        ASSERT_EQ(static_cast<int>(qorldap::lookup_srv("ldap", "brief.test", options, set.get())),
                  static_cast<int>(SrvStatus::kFound));
    }
    EXPECT_EQ(static_cast<int>(qorldap::lookup_srv("ldap", "brief.test", options, set.get())),
              static_cast<int>(SrvStatus::kTryAgain));
    qorldap::clear_srv_cache();
    EXPECT_EQ(static_cast<int>(qorldap::lookup_srv("ldap", "kept.test", options, set.get())),
              static_cast<int>(SrvStatus::kTryAgain));
}

// Through resolv.conf (the namespace's, naming 127.0.0.1:53): the host
// list in RFC 2782's order, and a handle made from "ldap:///dc=..." that
// reaches a throwaway slapd through the domain's SRV records, the first
// of which names a port where nothing listens.
TEST_F(SrvDnsTest, QORLDAP_NEEDS_SLAPD(HostListAndInitializeFindTheServer)) {
    qorldap_test::SlapdServer slapd;
    ASSERT_TRUE(slapd.running()) << slapd.error();
    int dead = free_port();
    std::string live = std::to_string(slapd.port());
    Dnsmasq dns(53, {"_ldap._tcp.example.com,localhost," + std::to_string(dead) + ",0,0",
                     "_ldap._tcp.example.com,localhost," + live + ",5,0", "_ldap._tcp.none.test,.,0,0,0"},
                60);
    ASSERT_TRUE(dns.ready("example.com"));

    char *list = nullptr;
    ASSERT_EQ(ldap_domain2hostlist("example.com", &list), LDAP_SUCCESS);
    EXPECT_STREQ(list, ("localhost:" + std::to_string(dead) + " localhost:" + live).c_str());
    ldap_memfree(list);
    list = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_domain2hostlist("none.test", &list), LDAP_UNAVAILABLE);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ldap_domain2hostlist("", &list), LDAP_PARAM_ERROR);

    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, "ldap:///dc=example,dc=com"), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    timeval tv{5, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    berval anonymous{0, nullptr};
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    char *uri = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_URI, &uri), LDAP_OPT_SUCCESS);
    // The URL of the connection, in libldap's form for a URL without a host.
    EXPECT_STREQ(uri, "ldap://:389/dc=example,dc=com");
    ldap_memfree(uri);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld, "dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                                nullptr, &tv, 0, &res),
              LDAP_SUCCESS);
    ldap_msgfree(res);
    ldap_unbind_ext(ld, nullptr, nullptr);

    // A domain without records stands for localhost:389, as "ldap:///" does.
    ASSERT_EQ(ldap_initialize(&ld, "ldap:///dc=none,dc=test"), LDAP_SUCCESS);
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr),
              LDAP_SERVER_DOWN);
    ldap_unbind_ext(ld, nullptr, nullptr);
}

// A pool over the servers of a domain: in the records' order of priority,
// the first for failover, the second once the first is gone.
TEST_F(SrvDnsTest, QORLDAP_NEEDS_SLAPD(PoolTakesItsServersFromTheRecords)) {
    qorldap_test::SlapdServer first, second;
    ASSERT_TRUE(first.running()) << first.error();
    ASSERT_TRUE(second.running()) << second.error();
    // The second has the better priority in the records, listed first.
    Dnsmasq dns(53, {"_ldap._tcp.example.com,127.0.0.1," + std::to_string(second.port()) + ",1,0",
                     "_ldap._tcp.example.com,127.0.0.1," + std::to_string(first.port()) + ",9,0",
                     "_ldap._tcp.none.test,.,0,0,0"},
                60);
    ASSERT_TRUE(dns.ready("example.com"));
    LDAPPoolConfig *config = nullptr;
    ASSERT_EQ(ldap_pool_config_new(&config), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_config_add_domain(config, "none.test", 0, 2000), LDAP_UNAVAILABLE);
    ASSERT_EQ(ldap_pool_config_add_domain(config, "example.com", 0, 2000), LDAP_SUCCESS);
    ldap_pool_config_set_simple_bind(config, qorldap_test::SlapdServer::alice().dn,
                                     qorldap_test::SlapdServer::alice().password);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, 2000);
    LDAPPool *pool = nullptr;
    ASSERT_EQ(ldap_pool_new(&pool, config), LDAP_SUCCESS);
    ldap_pool_config_free(config);
    auto server_of_next_whoami = [&] {
        LDAPPoolStats *before = nullptr, *after = nullptr;
        ldap_pool_get_stats(pool, &before);
        char *id = nullptr;
        EXPECT_EQ(ldap_pool_whoami_s(pool, 5000, &id), LDAP_SUCCESS);
        EXPECT_STREQ(id, (std::string("dn:") + qorldap_test::SlapdServer::alice().dn).c_str());
        std::free(id);
        ldap_pool_get_stats(pool, &after);
        std::string uri;
        for (int i = 0; i < ldap_pool_stats_servers(after); i++) {
            if (ldap_pool_stats_get(after, i, LDAP_POOL_STAT_OPERATIONS) >
                ldap_pool_stats_get(before, i, LDAP_POOL_STAT_OPERATIONS))
                uri = ldap_pool_stats_server_uri(after, i);
        }
        ldap_pool_stats_free(before);
        ldap_pool_stats_free(after);
        return uri;
    };
    EXPECT_EQ(server_of_next_whoami(), "ldap://127.0.0.1:" + std::to_string(second.port()));
    second.kill_server();
    EXPECT_EQ(server_of_next_whoami(), "ldap://127.0.0.1:" + std::to_string(first.port()));
    EXPECT_EQ(ldap_pool_destroy(pool, 5000), LDAP_SUCCESS);
}

}  // namespace
