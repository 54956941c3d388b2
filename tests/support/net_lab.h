// net_lab.h: a network of test hosts, each with a directory server.
//
// NetLab makes a throwaway network with scripts/netlab.sh: a bridge in a
// "router" network namespace, a client namespace and N host namespaces, each
// joined to the bridge by a veth pair. Host i (1..N) has the address
// 10.77.0.i and a slapd of its own at port 389 with the seeded database of
// scripts/slapd-harness.sh (the same users and entries as SlapdServer); the
// client has 10.77.0.100. The range exists only inside the lab's
// namespaces, each lab having its own, so labs of tests running in parallel
// never collide, and the machine's own namespace never sees it.
//
// The test process itself stays in the machine's namespace. A thread that
// talks to the hosts enters the client namespace for a while with a
// NetLab::ClientScope: the sockets it opens meanwhile (and those of the
// threads it starts meanwhile, which inherit its namespace) belong to the
// client namespace for their whole life, whichever thread uses them later.
//
// Faults: a host's server killed, stopped (SIGSTOP: the kernel still accepts
// connections on its socket, and nothing answers) or restarted at the same
// address and port; a host partitioned away (nftables drops every packet to
// and from it) for good or for some seconds; a host's link delayed (vde
// switch and wirefilter), both directions.
//
// Teardown: the destructor ends the servers and deletes the namespaces. So
// that nothing is left when the test process dies without destructors (a
// crash, a kill by ctest), the slapd processes die with their parent
// (PR_SET_PDEATHSIG), and a guard process detached from the test's
// process tree takes the lab down when the test process ends, or after 15
// minutes whatever happens. Construct a lab on a thread that outlives it,
// such as the main thread: the servers' death signal follows that thread.
//
// Needs root (namespaces), iproute2, slapd, nftables for partitions and
// vde-switch with vde-wirefilter for delays: net_lab_unavailable() says
// what this machine lacks.
#ifndef QORLDAP_TEST_NET_LAB_H
#define QORLDAP_TEST_NET_LAB_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorldap_test {

// Why this machine cannot make a lab, or "" when it can: the process may not
// make network namespaces (not root), or ip or slapd is missing.
std::string net_lab_unavailable();
// What a lab lacks for its faults, or "": nft (partitions), vde_switch and
// wirefilter (delays).
std::string net_lab_faults_unavailable();

class NetLab {
public:
    // Makes the network and starts every host's server, waiting until each
    // accepts connections from the client namespace. On failure ready() is
    // false, error() says why, and nothing is left behind.
    explicit NetLab(int hosts = 2);
    // Ends the servers and takes the network down (only in the process that
    // made it: a forked child leaves both alone).
    ~NetLab();

    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;

    bool ready() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int hosts() const { return static_cast<int>(servers_.size()); }
    // The lab's name, the prefix of its namespaces (NAME-r, NAME-c, NAME-hI).
    const std::string &name() const { return name_; }
    const std::string &directory() const { return dir_; }

    // Host i's address, its server's port and URL (ldap://10.77.0.i:389).
    static std::string address(int host);
    static constexpr int port() { return 389; }
    static std::string url(int host);
    static std::string client_address();
    // What host i's server has logged (its slapd.log).
    std::string server_log(int host) const;
    // Host i's server's process, -1 while it is not running.
    pid_t server_pid(int host) const;

    // The server faults. Each returns false with error() set when it failed.
    bool kill_server(int host);     // SIGKILL, and reaped
    bool pause_server(int host);    // SIGSTOP, returning once every thread has stopped
    bool resume_server(int host);   // SIGCONT
    bool restart_server(int host);  // killed if running, started anew, waited for

    // The network faults. partition drops every packet to and from host i
    // (ARP still passes); with heal_after_seconds > 0 it heals by itself
    // after that time. delay adds one_way_ms (varying by up to jitter_ms) to
    // each direction of host i's link, so a round trip takes 2*one_way_ms
    // more; it returns once a packet has crossed.
    bool partition(int host, int heal_after_seconds = 0);
    bool heal(int host);
    bool delay(int host, int one_way_ms, int jitter_ms = 0);
    bool undelay(int host);

    // While it lives, the constructing thread is in the lab's client
    // namespace; the destructor brings it back to the namespace it was in.
    class ClientScope {
    public:
        explicit ClientScope(const NetLab &lab);
        ~ClientScope();
        ClientScope(const ClientScope &) = delete;
        ClientScope &operator=(const ClientScope &) = delete;
        bool entered() const { return error_.empty(); }
        const std::string &error() const { return error_; }

    private:
        int saved_ = -1;
        std::string error_;
    };

private:
    struct Server {
        std::string dir;
        pid_t pid = -1;
    };
    bool script(const std::vector<std::string> &args);
    bool launch(int host);
    void end_server(Server &server);
    bool valid(int host);

    std::string dir_;
    std::string name_;
    std::string error_;
    std::vector<Server> servers_;
    pid_t owner_ = 0;
    int guard_fd_ = -1;
};

}  // namespace qorldap_test

// Skips (or, where missing packages are the reason and every peer is
// required, fails) when this machine cannot make a lab. For GoogleTest
// cases: the file that uses it includes <gtest/gtest.h> and test_peers.h.
#define REQUIRE_NET_LAB(needs_faults)                                                          \
    do {                                                                                       \
        std::string why = qorldap_test::net_lab_unavailable();                                 \
        if (!why.empty()) GTEST_SKIP() << why;                                                 \
        if (needs_faults) {                                                                    \
            why = qorldap_test::net_lab_faults_unavailable();                                  \
            if (!why.empty()) QORLDAP_PEER_MISSING() << why;                                   \
        }                                                                                      \
    } while (0)

#endif
