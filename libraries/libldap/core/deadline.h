// deadline.h: the time limit of one call.
//
// A call that may wait takes one Deadline when it starts and derives every
// wait from it (the connect, each poll, the TLS handshake, each TLS read and
// write), and checks it after every message it cuts and every read, so that
// a peer that keeps sending cannot make the call outlive its limit.
#ifndef QORLDAP_LIBLDAP_DEADLINE_H
#define QORLDAP_LIBLDAP_DEADLINE_H

#include <sys/time.h>
#include <time.h>

#include <climits>

namespace qorldap {

// A time limit as ldap_set_option received it: none, or tv ({0, 0} for one
// that only looks).
struct TimeLimit {
    bool limited;
    struct timeval tv;
};

// A handle's two time limits as they were set, to the microsecond.
struct TimeLimits {
    TimeLimit network;
    TimeLimit op;
};

class Deadline {
  public:
    // No limit.
    Deadline() = default;

    // A limit of ms milliseconds from now; 0 or less means none.
    static Deadline after_ms(long ms) noexcept {
        Deadline d;
        if (ms > 0) d.arm(ms / 1000, (ms % 1000) * 1000);
        return d;
    }

    // A limit as set: none, tv from now, or only a look for {0, 0}.
    static Deadline of(const TimeLimit &limit) noexcept {
        Deadline d;
        if (limit.limited) (void)d.start(&limit.tv);
        return d;
    }

    // Starts from a struct timeval: NULL or tv_sec -1 for no limit, {0, 0} to
    // look only. False for a timeout with other negative parts.
    bool start(const struct timeval *timeout) noexcept {
        if (timeout == nullptr || timeout->tv_sec == -1) return true;
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return false;
        poll_ = timeout->tv_sec == 0 && timeout->tv_usec == 0;
        arm(timeout->tv_sec, timeout->tv_usec);
        return true;
    }

    bool limited() const noexcept { return limited_; }

    // Whether a wait on this deadline that a signal interrupts resumes with
    // the time left (the default), or ends with EINTR (LDAP_OPT_RESTART off).
    void set_restart(bool on) noexcept { restart_ = on; }
    bool restarts() const noexcept { return restart_; }
    // True when a zero timeout asked only to look.
    bool is_poll() const noexcept { return poll_; }

    // True once a limit has run out.
    bool expired() const noexcept { return limited_ && remaining_ns() <= 0; }

    // The end of the limit on CLOCK_MONOTONIC, or NULL without one.
    const timespec *end() const noexcept { return limited_ ? &end_ : nullptr; }

    // This deadline, or one ms milliseconds from now when that is sooner.
    Deadline capped_ms(long ms) const noexcept {
        if (limited_ && remaining_ms() <= ms) return *this;
        Deadline d = after_ms(ms);
        d.poll_ = poll_;
        d.restart_ = restart_;
        return d;
    }

    // Milliseconds left (rounded up, 0 once run out), or -1 without a limit.
    int remaining_ms() const noexcept {
        if (!limited_) return -1;
        long long ns = remaining_ns();
        if (ns <= 0) return 0;
        long long ms = (ns + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

  private:
    // A limit of more than ten years is as good as none, and cannot overflow.
    static constexpr time_t kLongestWait = 10 * 366 * 24 * 3600;

    void arm(time_t sec, long long usec) noexcept {
        limited_ = true;
        clock_gettime(CLOCK_MONOTONIC, &end_);
        if (sec > kLongestWait) sec = kLongestWait;
        usec += end_.tv_nsec / 1000;
        end_.tv_sec += sec + static_cast<time_t>(usec / 1000000);
        end_.tv_nsec = static_cast<long>((usec % 1000000) * 1000 + end_.tv_nsec % 1000);
    }

    long long remaining_ns() const noexcept {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000000000LL + (end_.tv_nsec - now.tv_nsec);
    }

    bool limited_ = false;
    bool poll_ = false;
    bool restart_ = true;
    timespec end_{};
};

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_DEADLINE_H
