// The network of test hosts (support/net_lab.h) and what a plain handle does
// when the first of its servers is dead, cut off, slow or silent.
//
// Each case makes a lab of its own (about half a second: namespaces, two
// seeded servers), so the cases run in parallel without sharing anything.
#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "net_lab.h"
#include "test_peers.h"

namespace {

using qorldap_test::NetLab;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// The network timeout of every handle here; the operation timeout is longer,
// so that a case tells the two apart.
constexpr int kNetworkTimeoutSeconds = 1;
constexpr int kOperationTimeoutSeconds = 2;

Handle open_handle(const std::string &urls) {
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, urls.c_str()), LDAP_SUCCESS) << urls;
    Handle h(ld);
    if (!ld) return h;
    int version = LDAP_VERSION3;
    timeval net{kNetworkTimeoutSeconds, 0};
    timeval op{kOperationTimeoutSeconds, 0};
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op), LDAP_OPT_SUCCESS);
    return h;
}

// The address of the server the handle is connected to ("" for none).
std::string peer_of(LDAP *ld) {
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return "";
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

// Who am I? on ld, which connects on this first request: the code, who
// answered and how long it all took.
struct Answer {
    int code = -1;
    std::string peer;
    milliseconds took{0};
};

Answer who_am_i(LDAP *ld) {
    Answer a;
    berval *authzid = nullptr;
    auto start = Clock::now();
    a.code = ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    a.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ber_bvfree(authzid);
    a.peer = peer_of(ld);
    return a;
}

// ---- The lab itself -------------------------------------------------------------

TEST(NetLab, QORLDAP_NEEDS_SLAPD(HostsServeTheSameDataToTheClientOnly)) {
    REQUIRE_NET_LAB(false);
    NetLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    for (int host = 1; host <= lab.hosts(); host++) {
        Handle ld = open_handle(NetLab::url(host));
        ASSERT_TRUE(ld);
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), "uid=alice,ou=people,dc=example,dc=com", "alice-secret"),
                  LDAP_SUCCESS)
            << "host " << host;
        LDAPMessage *res = nullptr;
        char mail[] = "mail";
        char *attrs[] = {mail, nullptr};
        ASSERT_EQ(ldap_search_ext_s(ld.get(), "uid=bob,ou=people,dc=example,dc=com", LDAP_SCOPE_BASE,
                                    "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 0, &res),
                  LDAP_SUCCESS);
        berval **values = ldap_get_values_len(ld.get(), ldap_first_entry(ld.get(), res), "mail");
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), "bob@example.com");
        ldap_value_free_len(values);
        ldap_msgfree(res);
        EXPECT_EQ(peer_of(ld.get()), NetLab::address(host));
    }
}

// A server killed refuses connections at once; started anew it answers at
// the same address and port.
TEST(NetLab, QORLDAP_NEEDS_SLAPD(RestartedServerAnswersAtTheSameAddress)) {
    REQUIRE_NET_LAB(false);
    NetLab lab(1);
    ASSERT_TRUE(lab.ready()) << lab.error();
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    ASSERT_TRUE(lab.kill_server(1)) << lab.error();
    Handle down = open_handle(NetLab::url(1));
    Answer refused = who_am_i(down.get());
    EXPECT_EQ(refused.code, LDAP_SERVER_DOWN);
    EXPECT_LT(refused.took, milliseconds(500));
    ASSERT_TRUE(lab.restart_server(1)) << lab.error();
    Handle up = open_handle(NetLab::url(1));
    EXPECT_EQ(who_am_i(up.get()).code, LDAP_SUCCESS);
}

// A partition with a time limit heals by itself, and the host answers again.
TEST(NetLab, QORLDAP_NEEDS_SLAPD(PartitionHealsByItself)) {
    REQUIRE_NET_LAB(true);
    NetLab lab(1);
    ASSERT_TRUE(lab.ready()) << lab.error();
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    auto start = Clock::now();
    ASSERT_TRUE(lab.partition(1, 2)) << lab.error();
    Handle cut = open_handle(NetLab::url(1));
    Answer unanswered = who_am_i(cut.get());
    EXPECT_EQ(unanswered.code, LDAP_SERVER_DOWN);
    EXPECT_GE(unanswered.took, milliseconds(kNetworkTimeoutSeconds * 1000 - 50));
    // Past the two seconds the partition is gone (looked for until four
    // seconds later, for a loaded machine).
    int code = LDAP_SERVER_DOWN;
    while (code != LDAP_SUCCESS && Clock::now() < start + std::chrono::seconds(6)) {
        std::this_thread::sleep_for(milliseconds(100));
        Handle again = open_handle(NetLab::url(1));
        code = who_am_i(again.get()).code;
    }
    EXPECT_EQ(code, LDAP_SUCCESS);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
}

// A delay with jitter slows every round trip; taken away, the link is as
// fast as before.
TEST(NetLab, QORLDAP_NEEDS_SLAPD(DelayComesAndGoes)) {
    REQUIRE_NET_LAB(true);
    NetLab lab(1);
    ASSERT_TRUE(lab.ready()) << lab.error();
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    ASSERT_TRUE(lab.delay(1, 150, 30)) << lab.error();
    Handle slow = open_handle(NetLab::url(1));
    Answer delayed = who_am_i(slow.get());
    EXPECT_EQ(delayed.code, LDAP_SUCCESS);
    // Two round trips (the connection's and the request's), four crossings
    // of at least 150 - 30 ms each.
    EXPECT_GE(delayed.took, milliseconds(4 * 120));
    ASSERT_TRUE(lab.undelay(1)) << lab.error();
    Handle fast = open_handle(NetLab::url(1));
    Answer undelayed = who_am_i(fast.get());
    EXPECT_EQ(undelayed.code, LDAP_SUCCESS);
    EXPECT_LT(undelayed.took, milliseconds(4 * 120));
}

// The destructor leaves no namespace and no server behind; neither does a
// test process that dies without destructors, whose lab the guard takes down.
bool lab_gone(const std::string &name) {
    for (const char *suffix : {"-r", "-c", "-h1"})
        if (std::filesystem::exists("/run/netns/" + name + suffix)) return false;
    return true;
}

TEST(NetLab, QORLDAP_NEEDS_SLAPD(NothingOutlivesTheLab)) {
    REQUIRE_NET_LAB(false);
    std::string name;
    pid_t server = -1;
    {
        NetLab lab(1);
        ASSERT_TRUE(lab.ready()) << lab.error();
        name = lab.name();
        server = lab.server_pid(1);
        ASSERT_FALSE(lab_gone(name));
    }
    EXPECT_TRUE(lab_gone(name));
    EXPECT_NE(kill(server, 0), 0) << "the server outlived its lab";

    // A process that makes a lab and is killed: its name comes through a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        NetLab lab(1);
        std::string text = lab.ready() ? lab.name() + "\n" + lab.directory() : "\n";
        text += '\n';
        if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
        raise(SIGKILL);
        _exit(1);
    }
    close(fds[1]);
    std::string got, dir;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') dir += c;
    close(fds[0]);
    int status = 0;
    qorldap_test::wait_child(child, Clock::now() + std::chrono::seconds(30), &status);
    ASSERT_FALSE(got.empty()) << "the child could not make a lab";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!lab_gone(got) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    while (std::filesystem::exists(dir) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(lab_gone(got)) << "the guard left " << got;
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the guard left " << dir;
}

// ---- The first of two servers fails ---------------------------------------------

enum class Fault {
    kNone,
    kKilled,       // its server is gone: the connection is refused
    kPartitioned,  // no packet reaches it: the connection attempt times out
    kDelayed,      // every packet takes delay_ms more each way
    kPaused,       // SIGSTOP: the kernel accepts the connection, nothing answers
};

struct Row {
    const char *name;
    Fault first;
    int code;            // of Who am I?
    int answered_by;     // the host connected afterwards (0: none)
    milliseconds at_least;
    milliseconds at_most;
    int delay_ms = 0;  // of kDelayed, each way
};

// The bounds leave room for a loaded machine; the lower ones are what the
// fault costs at least: a network timeout, or two round trips (the
// connection's and the request's) through a delayed link.
const Row kRows[] = {
    {"Healthy", Fault::kNone, LDAP_SUCCESS, 1, milliseconds(0), milliseconds(1000)},
    {"FirstKilled", Fault::kKilled, LDAP_SUCCESS, 2, milliseconds(0), milliseconds(1000)},
    {"FirstPartitioned", Fault::kPartitioned, LDAP_SUCCESS, 2, milliseconds(kNetworkTimeoutSeconds * 1000 - 50),
     milliseconds(kNetworkTimeoutSeconds * 1000 + 1500)},
    {"FirstDelayed", Fault::kDelayed, LDAP_SUCCESS, 1, milliseconds(4 * 100 - 10), milliseconds(3000), 100},
    // A round trip longer than the network timeout: the connection to the
    // first is given up, the second answers.
    {"FirstSlowerThanTheNetworkTimeout", Fault::kDelayed, LDAP_SUCCESS, 2,
     milliseconds(kNetworkTimeoutSeconds * 1000 - 50), milliseconds(kNetworkTimeoutSeconds * 1000 + 1500), 600},
    // A silent server: the connection is made, but its first request goes
    // unanswered for the first-answer limit (the network timeout here), so
    // the request is sent again to the second server, which answers.
    {"FirstPaused", Fault::kPaused, LDAP_SUCCESS, 2, milliseconds(kNetworkTimeoutSeconds * 1000 - 50),
     milliseconds(kNetworkTimeoutSeconds * 1000 + 1500)},
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class FirstOfTwo : public ::testing::TestWithParam<Row> {};

TEST_P(FirstOfTwo, QORLDAP_NEEDS_SLAPD(WhoAmI)) {
    const Row &row = GetParam();
    REQUIRE_NET_LAB(row.first == Fault::kPartitioned || row.first == Fault::kDelayed);
    NetLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    switch (row.first) {
        case Fault::kNone: break;
        case Fault::kKilled: ASSERT_TRUE(lab.kill_server(1)) << lab.error(); break;
        case Fault::kPartitioned: ASSERT_TRUE(lab.partition(1)) << lab.error(); break;
        case Fault::kDelayed: ASSERT_TRUE(lab.delay(1, row.delay_ms)) << lab.error(); break;
        case Fault::kPaused: ASSERT_TRUE(lab.pause_server(1)) << lab.error(); break;
    }
    NetLab::ClientScope in(lab);
    ASSERT_TRUE(in.entered()) << in.error();
    Handle ld = open_handle(NetLab::url(1) + " " + NetLab::url(2));
    ASSERT_TRUE(ld);
    Answer a = who_am_i(ld.get());
    RecordProperty("took_ms", static_cast<int>(a.took.count()));
    EXPECT_EQ(a.code, row.code) << ldap_err2string(a.code);
    if (row.answered_by > 0) {
        EXPECT_EQ(a.peer, NetLab::address(row.answered_by));
    } else {
        EXPECT_EQ(a.peer, "");
    }
    EXPECT_GE(a.took, row.at_least);
    EXPECT_LE(a.took, row.at_most);
}

INSTANTIATE_TEST_SUITE_P(Faults, FirstOfTwo, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

}  // namespace
