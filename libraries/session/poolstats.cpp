// poolstats.cpp: the pool's counters, latency histogram and JSON, and the
// redaction of secrets from the texts of its protocol log (poolstats.h).
#include "poolstats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"

namespace qorldap {

// Latencies go into a histogram of fixed size, results are counted by LDAP code, and both end up
// as figures that can be written as JSON. One growing text buffer serves the JSON writer and the
// redaction, which copies a filter or DN and puts "*" for the values of secret attributes. An
// allocation failure in that buffer is remembered, so callers write on without checks and learn of
// it when they take the text.
int LatencyHistogram::bucket_of(uint64_t us) noexcept {
    if (us < 8) return static_cast<int>(us);
    int e = 63 - __builtin_clzll(us);  // 3 or more
    // The three bits below the highest set bit split each power of two into eight equal steps. For
    // 100, e is 6 and sub is 4, which gives bucket 36, holding 96 to 103.
    int sub = static_cast<int>((us >> (e - 3)) & 7);
    int bucket = 8 + (e - 3) * 8 + sub;
    return bucket < kBuckets ? bucket : kBuckets - 1;
}

// Inverse of bucket_of: gives the largest value that the bucket's range covers, so the two
// formulas must change together. Bucket 36 gives e 6 and sub 4, hence (13 << 3) - 1 = 103.
uint64_t LatencyHistogram::upper_bound(int bucket) noexcept {
    if (bucket < 8) return static_cast<uint64_t>(bucket);
    int e = (bucket - 8) / 8 + 3;
    uint64_t sub = static_cast<uint64_t>((bucket - 8) % 8);
    return ((8 + sub + 1) << (e - 3)) - 1;
}

void LatencyHistogram::add(uint64_t us) noexcept {
    buckets_[bucket_of(us)]++;
    count_++;
    if (us > max_) max_ = us;
}

uint64_t LatencyHistogram::quantile(double q) const noexcept {
    if (count_ == 0) return 0;
    // The rank of the quantile, from 1: the smallest value with at least
    // q of all at or below it.
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.999999);
    // The clamp keeps a q of 0 on the first sample and stops rounding from asking for more samples
    // than exist. With ten samples, q 0.5 gives rank 5 and q 0.99 gives rank 10.
    if (rank < 1) rank = 1;
    if (rank > count_) rank = count_;
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; b++) {
        seen += buckets_[b];
        if (seen >= rank) {
            uint64_t bound = upper_bound(b);
            // A bucket's bound can exceed every recorded value: a lone sample of 100 would read as
            // 103 without the cap at max_.
            return bound < max_ ? bound : max_;
        }
    }
    return max_;
}

void Counters::count_result(int code, uint64_t us) noexcept {
    // Codes outside the table are counted as LDAP_OTHER, which also keeps the index below within
    // the array.
    if (code < kMinCode || code > kMaxCode) code = LDAP_OTHER;
    results[code - kMinCode]++;
    value[LDAP_POOL_STAT_OPERATIONS]++;
    // The two compare codes are answers to a compare operation, so they don't count as failures.
    if (code != LDAP_SUCCESS && code != LDAP_COMPARE_TRUE && code != LDAP_COMPARE_FALSE)
        value[LDAP_POOL_STAT_FAILURES]++;
    latency.add(us);
}

uint64_t Counters::result(int code) const noexcept {
    if (code < kMinCode || code > kMaxCode) return 0;
    return results[code - kMinCode];
}

JsonText::~JsonText() { std::free(data_); }

// Keeps the text terminated after every append, which is why the room needed is len_ + n + 1.
// Capacity starts at 256 and doubles: 300 bytes into an empty buffer allocate 512.
void JsonText::put(const char *s, size_t n) noexcept {
    if (failed_) return;
    if (len_ + n + 1 > cap_) {
        size_t cap = cap_ == 0 ? 256 : cap_;
        while (cap < len_ + n + 1) cap *= 2;
        char *grown = static_cast<char *>(std::realloc(data_, cap));
        if (grown == nullptr) {
            // On failure realloc leaves the old block alone, so data_ still owns it and the
            // destructor frees it. The flag stays set, and later appends do nothing.
            failed_ = true;
            return;
        }
        data_ = grown;
        cap_ = cap;
    }
    std::memcpy(data_ + len_, s, n);
    len_ += n;
    data_[len_] = '\0';
}

void JsonText::raw(const char *s) noexcept { put(s, std::strlen(s)); }
void JsonText::raw(const char *s, size_t n) noexcept { put(s, n); }

void JsonText::string(const char *s) noexcept {
    if (s == nullptr) {
        raw("null");
        return;
    }
    raw("\"");
    // Bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, don't compare below
    // 0x20 and are copied unchanged.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
        char esc[8];
        switch (*p) {
            case '"': raw("\\\""); break;
            case '\\': raw("\\\\"); break;
            case '\n': raw("\\n"); break;
            case '\r': raw("\\r"); break;
            case '\t': raw("\\t"); break;
            default:
                if (*p < 0x20 || *p == 0x7f) {
                    std::snprintf(esc, sizeof esc, "\\u%04x", *p);
                    raw(esc);
                } else {
                    put(reinterpret_cast<const char *>(p), 1);
                }
        }
    }
    raw("\"");
}

void JsonText::number(long long v) noexcept {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", v);
    raw(text);
}

void JsonText::unsigned_number(unsigned long long v) noexcept {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", v);
    raw(text);
}

// Writes the comma between members, so callers never do. open() sets first_ and close() clears it,
// so a key after a nested object gets its comma: {"a":{},"b":
void JsonText::key(const char *name) noexcept {
    if (!first_) raw(",");
    first_ = false;
    string(name);
    raw(":");
}

void JsonText::open(char c) noexcept {
    put(&c, 1);
    first_ = true;
}

void JsonText::close(char c) noexcept {
    put(&c, 1);
    first_ = false;
}

// Hands the buffer to the caller, who must release it with free(). Returns null if any append
// failed, and an allocated empty string if nothing was written.
char *JsonText::take() noexcept {
    if (failed_) return nullptr;
    if (data_ == nullptr) put("", 0);
    char *text = data_;
    data_ = nullptr;
    len_ = cap_ = 0;
    return text;
}

namespace {

// Indexed by the LDAP_POOL_STAT_ constants, so the order here must follow theirs.
const char *const kCounterNames[LDAP_POOL_STAT_COUNT] = {
    "operations",      "failures",         "connections_opened", "connections_closed", "connect_failures",
    "health_checks",   "health_check_failures", "reconnects",    "retries",            "not_retried",
    "failovers",       "failbacks",        "quarantines",        "probes",             "checkouts",
    "checkout_waits",  "checkout_timeouts", "checkout_refused",  "latency_p50_us",     "latency_p99_us",
    "latency_max_us",  "open_connections", "quarantined"};

// The counters that only the pool as a whole keeps.
bool pool_only(int counter) {
    switch (counter) {
        case LDAP_POOL_STAT_FAILOVERS:
        case LDAP_POOL_STAT_FAILBACKS:
        case LDAP_POOL_STAT_CHECKOUTS:
        case LDAP_POOL_STAT_CHECKOUT_WAITS:
        case LDAP_POOL_STAT_CHECKOUT_TIMEOUTS:
        case LDAP_POOL_STAT_CHECKOUT_REFUSED:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char *counter_name(int counter) noexcept {
    if (counter < 0 || counter >= LDAP_POOL_STAT_COUNT) return nullptr;
    return kCounterNames[counter];
}

// Writes members only; the caller opens and closes the object around them. The latency figures are
// taken from c.value like the rest, not worked out from the histogram here.
void counters_json(JsonText &out, const Counters &c, bool pool_level) noexcept {
    for (int i = 0; i < LDAP_POOL_STAT_COUNT; i++) {
        if (!pool_level && pool_only(i)) continue;
        if (pool_level && i == LDAP_POOL_STAT_QUARANTINED) continue;
        out.key(kCounterNames[i]);
        out.unsigned_number(c.value[i]);
    }
    out.key("results");
    out.open('{');
    for (int code = Counters::kMinCode; code <= Counters::kMaxCode; code++) {
        uint64_t n = c.result(code);
        // Codes that never occurred are left out, so twelve successes alone give
        // "results":{"0":12}.
        if (n == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%d", code);
        out.key(name);
        out.unsigned_number(n);
    }
    out.close('}');
}

namespace {

// The attribute descriptions whose values are secrets.
bool is_secret_attribute(const char *name, size_t n) {
    // Dotted OIDs are listed beside the names because LDAP lets an attribute be written either
    // way.
    static const char *const kSecret[] = {"userPassword", "unicodePwd", "2.5.4.35", "1.2.840.113556.1.4.90"};
    for (const char *secret : kSecret) {
        size_t len = std::strlen(secret);
        if (equal_ignoring_case(name, n, secret, len)) return true;
    }
    return false;
}

// Includes ";" and ":" so that options and a matching rule are read in one run with the name, up
// to the operator.
bool is_descr_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ';' || c == ':';
}

}  // namespace

// Returns a new string for the caller to free(), or null if text is null or memory runs out.
// "(&(uid=a)(userPassword=x,y))" becomes "(&(uid=a)(userPassword=*))".
char *redact_secrets(const char *text) noexcept {
    if (text == nullptr) return nullptr;
    JsonText out;  // used as a plain growing string
    // A filter opens with "(": its values run to the closing parenthesis;
    // those of a DN to the next "," or "+".
    bool filter = text[0] == '(';
    const char *p = text;
    while (*p != '\0') {
        // An attribute description starts the text or follows "(", ",", "+",
        // "!" , "&", "|" or a space.
        bool boundary = p == text || p[-1] == '(' || p[-1] == ',' || p[-1] == '+' || p[-1] == ' ' || p[-1] == '!' ||
                        p[-1] == '&' || p[-1] == '|';
        // Only a boundary may start a name, so the tail of a longer word isn't taken for an
        // attribute. At least one character is consumed on either path, so the loop always
        // advances.
        if (!boundary || !is_descr_char(*p)) {
            out.raw(p, 1);
            p++;
            continue;
        }
        const char *start = p;
        while (is_descr_char(*p)) p++;
        const char *end = p;
        // The name ends at the first ";" (options) or ":" (a matching rule).
        const char *name_end = start;
        while (name_end < end && *name_end != ';' && *name_end != ':') name_end++;
        const char *op = p;
        // Steps over the first character of "~=", "<=" and ">=", so these comparisons are redacted
        // as "=" is.
        if (*op == '~' || *op == '<' || *op == '>') op++;
        if (*op != '=' || !is_secret_attribute(start, static_cast<size_t>(name_end - start))) {
            // Only the name is copied here; the operator and value go through the main loop, which
            // finds the next boundary.
            out.raw(start, static_cast<size_t>(p - start));
            continue;
        }
        out.raw(start, static_cast<size_t>(op + 1 - start));
        out.raw("*");
        // The value, an escaped character included.
        p = op + 1;
        while (*p != '\0' && *p != ')' && (filter || (*p != ',' && *p != '+'))) {
            // Skipping the character after a backslash keeps an escaped separator from ending the
            // value early: "userPassword=a\,b,dc=x" becomes "userPassword=*,dc=x". The test of
            // p[1] stops a trailing backslash from carrying p past the terminator.
            if (*p == '\\' && p[1] != '\0') p++;
            p++;
        }
    }
    return out.take();
}

}  // namespace qorldap
