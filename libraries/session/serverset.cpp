// serverset.cpp: the pool's choice of servers, quarantine and failback
// (see serverset.h).
#include "serverset.h"

#include <time.h>

#include "invariant.h"
#include "ldap_pool.h"

namespace qorldap {

namespace {

int64_t monotonic_ms(void *) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Clock steady_clock_ms() noexcept { return Clock{monotonic_ms, nullptr}; }

ServerSet::ServerSet(int servers, const ServerSetSettings &settings, Clock clock) noexcept
    : n_(servers < 1 ? 1 : (servers > kMaxServers ? kMaxServers : servers)), settings_(settings), clock_(clock) {
    if (settings_.quarantine_min_ms < 1) settings_.quarantine_min_ms = 1;
    if (settings_.quarantine_max_ms < settings_.quarantine_min_ms)
        settings_.quarantine_max_ms = settings_.quarantine_min_ms;
}

int ServerSet::first_healthy() const noexcept {
    for (int i = 0; i < n_; i++)
        if (!state_[i].quarantined) return i;
    return -1;
}

bool ServerSet::healthy_long_enough(int i, int64_t now) const noexcept {
    const State &s = state_[i];
    if (s.quarantined) return false;
    return !s.ever_failed || now - s.healthy_since_ms >= settings_.failback_ms;
}

void ServerSet::tick(int64_t now) noexcept {
    if (settings_.policy != LDAP_POOL_FAILOVER) return;
    if (active_ < 0) {
        // Nothing was healthy: the first that is healthy again takes over at
        // once, there being nothing better to stay with.
        active_ = first_healthy();
        return;
    }
    for (int i = 0; i < active_; i++) {
        if (healthy_long_enough(i, now)) {
            active_ = i;
            failbacks_++;
            return;
        }
    }
}

int ServerSet::due_probe() noexcept {
    int64_t now = clock_();
    for (int i = 0; i < n_; i++)
        if (state_[i].quarantined && now >= state_[i].until_ms) return i;
    return -1;
}

ServerPick ServerSet::pick(const unsigned *open_counts) noexcept {
    ServerPick pick;
    int due = due_probe();
    if (due >= 0) {
        pick.server = due;
        pick.probe = true;
        return pick;
    }
    tick();
    switch (settings_.policy) {
        case LDAP_POOL_ROUND_ROBIN:
            for (int k = 0; k < n_; k++) {
                int i = (cursor_ + k) % n_;
                if (state_[i].quarantined) continue;
                cursor_ = (i + 1) % n_;
                pick.server = i;
                break;
            }
            break;
        case LDAP_POOL_FEWEST:
            for (int i = 0; i < n_; i++) {
                if (state_[i].quarantined) continue;
                if (pick.server < 0 || open_counts[i] < open_counts[pick.server]) pick.server = i;
            }
            break;
        case LDAP_POOL_FASTEST:
            // A server not measured yet counts as the fastest, so that each
            // is measured once.
            for (int i = 0; i < n_; i++) {
                if (state_[i].quarantined) continue;
                if (pick.server < 0 || state_[i].connect_ms < state_[pick.server].connect_ms) pick.server = i;
            }
            break;
        default:
            pick.server = active_;
            break;
    }
    return pick;
}

bool ServerSet::usable(int i, int64_t now) noexcept {
    QORLDAP_ASSERT(i >= 0 && i < n_);
    if (state_[i].quarantined) return false;
    if (settings_.policy != LDAP_POOL_FAILOVER) return true;
    tick(now);
    return i == active_;
}

bool ServerSet::other_healthy(int i) const noexcept {
    for (int k = 0; k < n_; k++)
        if (k != i && !state_[k].quarantined) return true;
    return false;
}

void ServerSet::succeeded(int i, int64_t connect_ms) noexcept {
    QORLDAP_ASSERT(i >= 0 && i < n_);
    State &s = state_[i];
    if (connect_ms < 0) connect_ms = 0;
    // A smoothed time (7/8 of the old, 1/8 of the new), so that one slow
    // connect does not turn the choice over.
    s.connect_ms = s.connect_ms < 0 ? connect_ms : (s.connect_ms * 7 + connect_ms) / 8;
    if (!s.quarantined) return;
    s.quarantined = false;
    s.healthy_since_ms = clock_();
    if (active_ < 0) active_ = first_healthy();
}

bool ServerSet::failed(int i) noexcept {
    QORLDAP_ASSERT(i >= 0 && i < n_);
    State &s = state_[i];
    int64_t now = clock_();
    bool was_healthy = !s.quarantined;
    if (s.quarantined) {
        // A failed probe: the backoff grows.
        s.backoff_ms = s.backoff_ms * 2 > settings_.quarantine_max_ms ? settings_.quarantine_max_ms : s.backoff_ms * 2;
    } else if (!s.ever_failed || now - s.healthy_since_ms >= settings_.quarantine_max_ms) {
        // Healthy for a while: it starts over from the first backoff.
        s.backoff_ms = settings_.quarantine_min_ms;
    } else {
        // Back in quarantine soon after a probe let it out: a flapping
        // server keeps the backoff growing.
        s.backoff_ms = s.backoff_ms * 2 > settings_.quarantine_max_ms ? settings_.quarantine_max_ms : s.backoff_ms * 2;
    }
    if (s.backoff_ms < settings_.quarantine_min_ms) s.backoff_ms = settings_.quarantine_min_ms;
    s.quarantined = true;
    s.ever_failed = true;
    s.until_ms = now + s.backoff_ms;
    if (settings_.policy == LDAP_POOL_FAILOVER && i == active_) {
        active_ = first_healthy();
        if (active_ >= 0) failovers_++;
    }
    return was_healthy;
}

}  // namespace qorldap
