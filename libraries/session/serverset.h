// serverset.h: which server of a pool's set a new connection goes to.
//
// ServerSet holds the state of each server (healthy since when, or in
// quarantine until when with its backoff) and the policy's state (the
// failover server, the round-robin cursor, the connect times), and answers
// what the pool asks: the server for a new connection, whether a server's
// idle connection may still be used, and when a quarantined server is due a
// probe. It does no I/O and reads the time only from the clock it is given,
// so that its behaviour can be driven step by step. It is not locked: the
// pool calls it under its own mutex.
#ifndef QORLDAP_SESSION_SERVERSET_H
#define QORLDAP_SESSION_SERVERSET_H

#include <cstddef>
#include <cstdint>

namespace qorldap {

// A source of monotonic milliseconds.
struct Clock {
    int64_t (*now)(void *arg) = nullptr;
    void *arg = nullptr;
    int64_t operator()() const { return now(arg); }
};
// The process's monotonic clock.
Clock steady_clock_ms() noexcept;

struct ServerSetSettings {
    int policy = 0;                 // LDAP_POOL_FAILOVER, ...
    int64_t quarantine_min_ms = 1000;
    int64_t quarantine_max_ms = 60000;
    int64_t failback_ms = 30000;
};

// What pick() chose: a server, and whether it is quarantined and due a
// probe (the new connection then decides whether it is healthy again).
struct ServerPick {
    int server = -1;
    bool probe = false;
};

class ServerSet {
public:
    static constexpr int kMaxServers = 64;

    // Every server starts healthy (as if for ever, so failover begins
    // with the first).
    ServerSet(int servers, const ServerSetSettings &settings, Clock clock) noexcept;

    int size() const { return n_; }

    // The server for a new connection: a quarantined one whose quarantine
    // is over comes first (in list order), to be probed; else the policy's
    // choice among the healthy ones, where open_counts[i] is the pool's
    // connections to server i (for LDAP_POOL_FEWEST). server -1 when all
    // are quarantined and none is due.
    ServerPick pick(const unsigned *open_counts) noexcept;

    // True when the pool may hand out a connection to server i: it is
    // healthy and, for failover, the current server.
    bool usable(int i) noexcept { return usable(i, clock_()); }
    // The same at now, a time the caller read from the set's clock.
    bool usable(int i, int64_t now) noexcept;

    // True when a server other than i is healthy: failing i over then
    // leaves the pool a server to go to.
    bool other_healthy(int i) const noexcept;

    // A connection to server i was opened (and bound) in connect_ms: a
    // quarantined server becomes healthy from now.
    void succeeded(int i, int64_t connect_ms) noexcept;

    // A connection to server i could not be opened, or one died: the server
    // goes into quarantine, for the first backoff when it had been healthy
    // for a while, else for twice its last one (at most the maximum). Its
    // quarantine starts again when it was in quarantine already. Returns
    // true when it was healthy before.
    bool failed(int i) noexcept;

    // Failback: the failover server becomes the first of the list that has
    // been healthy for the failback time. Called by pick() and usable().
    void tick() noexcept { tick(clock_()); }
    void tick(int64_t now) noexcept;

    bool quarantined(int i) const { return state_[i].quarantined; }
    int64_t backoff_ms(int i) const { return state_[i].backoff_ms; }
    // The end of server i's quarantine (meaningful while quarantined).
    int64_t quarantine_end(int i) const { return state_[i].until_ms; }
    // The failover server, -1 when none is healthy.
    int active() const { return active_; }
    // A quarantined server whose quarantine is over, -1 when none.
    int due_probe() noexcept;

    uint64_t failovers() const { return failovers_; }
    uint64_t failbacks() const { return failbacks_; }

private:
    struct State {
        bool quarantined = false;
        bool ever_failed = false;
        int64_t healthy_since_ms = 0;
        int64_t until_ms = 0;
        int64_t backoff_ms = 0;
        int64_t connect_ms = -1;  // smoothed connect time, -1 before the first
    };

    int first_healthy() const noexcept;
    bool healthy_long_enough(int i, int64_t now) const noexcept;

    int n_;
    ServerSetSettings settings_;
    Clock clock_;
    State state_[kMaxServers];
    int active_ = 0;
    int cursor_ = 0;
    uint64_t failovers_ = 0;
    uint64_t failbacks_ = 0;
};

}  // namespace qorldap

#endif  // QORLDAP_SESSION_SERVERSET_H
