// poolstats.h: the counters of a pool and of its servers, the latency
// histogram, and the JSON the pool writes (its counters, its protocol log).
//
// A Counters block is plain data; the pool updates its blocks under a mutex
// of their own and copies them into a snapshot. JsonText builds a string of
// the C allocator with a sticky failure bit, so that a caller checks once.
#ifndef QORLDAP_SESSION_POOLSTATS_H
#define QORLDAP_SESSION_POOLSTATS_H

#include <cstddef>
#include <cstdint>

#include "ldap_pool.h"

namespace qorldap {

// Latencies in microseconds: eight buckets for each power of two, so that
// a bucket's upper bound is within 1/8 of any value in it, up to 2^40 us.
class LatencyHistogram {
public:
    static constexpr int kBuckets = 8 + 37 * 8;
    void add(uint64_t us) noexcept;
    // The upper bound of the bucket holding the q-th quantile (0 < q <= 1),
    // 0 when empty.
    uint64_t quantile(double q) const noexcept;
    uint64_t max() const { return max_; }
    uint64_t count() const { return count_; }
    static int bucket_of(uint64_t us) noexcept;
    static uint64_t upper_bound(int bucket) noexcept;

private:
    uint64_t buckets_[kBuckets] = {};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

struct Counters {
    // Result codes from kMinCode to kMaxCode are counted each; any other
    // is counted as LDAP_OTHER.
    static constexpr int kMinCode = -32;
    static constexpr int kMaxCode = 127;
    uint64_t value[LDAP_POOL_STAT_COUNT] = {};
    uint64_t results[kMaxCode - kMinCode + 1] = {};
    LatencyHistogram latency;

    void count_result(int code, uint64_t us) noexcept;
    uint64_t result(int code) const noexcept;
};

// A growing string of the C allocator; after a failed allocation every
// call does nothing and take() returns NULL.
class JsonText {
public:
    JsonText() = default;
    ~JsonText();
    JsonText(const JsonText &) = delete;
    JsonText &operator=(const JsonText &) = delete;
    void raw(const char *s) noexcept;
    void raw(const char *s, size_t n) noexcept;
    // A JSON string, quoted and escaped; null for a NULL s.
    void string(const char *s) noexcept;
    void number(long long v) noexcept;
    void unsigned_number(unsigned long long v) noexcept;
    // "name": (with a comma first unless it opens an object).
    void key(const char *name) noexcept;
    void open(char c) noexcept;  // '{' or '['
    void close(char c) noexcept;
    // The text, now the caller's (free), or NULL after a failure.
    char *take() noexcept;

private:
    void put(const char *s, size_t n) noexcept;
    char *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
    bool first_ = true;
};

// Writes the counters as the members of an open JSON object.
void counters_json(JsonText &out, const Counters &c, bool pool_level) noexcept;

// The JSON name of counter (LDAP_POOL_STAT_*).
const char *counter_name(int counter) noexcept;

// A copy of text (a filter or a DN) where the values asserted of
// userPassword and unicodePwd (by name, with options, or by OID 2.5.4.35)
// read "*"; NULL for a NULL text or when memory runs out. Released with free.
char *redact_secrets(const char *text) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_SESSION_POOLSTATS_H
