// srv.cpp: SRV records of LDAP servers (RFC 2782): the reader of DNS
// answers, the lookup through the resolver, the cache and the order.
//
// The answer comes from the network, so it is read with a cursor that
// knows where the message ends; nothing is trusted from it but what has
// been checked against that end.
#include "srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ascii.h"
#include "invariant.h"
#include "memory.h"

namespace qorldap {

namespace {

constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxWireName = 255;
// A message read over TCP is at most this long (its length is 16 bits).
constexpr size_t kMaxMessage = 65535;

// A read position in the message, bounded by its end.
struct Cursor {
    const unsigned char *msg;
    size_t len;
    size_t pos;

    bool has(size_t n) const { return n <= len - pos; }
    bool u16(uint16_t *v) {
        if (!has(2)) return false;
        *v = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t *v) {
        if (!has(4)) return false;
        *v = static_cast<uint32_t>(msg[pos]) << 24 | static_cast<uint32_t>(msg[pos + 1]) << 16 |
             static_cast<uint32_t>(msg[pos + 2]) << 8 | msg[pos + 3];
        pos += 4;
        return true;
    }
};

bool host_char(unsigned char c) { return is_alnum(c) || c == '-' || c == '_'; }

// Reads the (possibly compressed) name at c->pos, moving c past its bytes in
// place (up to the first pointer). With out (kSrvTargetSize bytes), stores
// its presentation form without the final dot ("" for the root), or
// *host_ok = false when a label holds a character other than those of host
// names. False for a name that is malformed: a label running past the end,
// a reserved label type, a pointer that does not point before the label
// holding it, or more than kMaxWireName octets.
bool read_name(Cursor *c, char *out, bool *host_ok) {
    size_t at = c->pos;
    // Every pointer must go back before the smallest position read so far,
    // so the walk ends: each jump lowers it.
    size_t floor = at;
    bool jumped = false;
    size_t wire = 0;
    size_t written = 0;
    if (host_ok != nullptr) *host_ok = true;
    for (;;) {
        if (at >= c->len) return false;
        unsigned char b = c->msg[at];
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= c->len) return false;
            size_t target = static_cast<size_t>(b & 0x3F) << 8 | c->msg[at + 1];
            if (target >= floor) return false;
            if (!jumped) c->pos = at + 2;
            jumped = true;
            floor = target;
            at = target;
            continue;
        }
        if ((b & 0xC0) != 0) return false;
        wire += 1u + b;
        if (wire > kMaxWireName) return false;
        if (b == 0) {
            if (!jumped) c->pos = at + 1;
            if (out != nullptr) out[written] = '\0';
            return true;
        }
        if (b > c->len - at - 1) return false;
        if (out != nullptr) {
            // At most 253 characters reach out: a name of 255 wire octets
            // has 254 for labels and dots, less the final dot.
            if (written != 0) out[written++] = '.';
            for (size_t i = 0; i < b; i++) {
                unsigned char ch = c->msg[at + 1 + i];
                if (!host_char(ch)) *host_ok = false;
                out[written++] = static_cast<char>(to_lower(ch));
            }
            QORLDAP_ASSERT(written < kSrvTargetSize);
        }
        at += 1u + b;
    }
}

}  // namespace

SrvStatus parse_srv_answer(const unsigned char *msg, size_t len, SrvSet *out) noexcept {
    out->count = 0;
    Cursor c{msg, len, 0};
    uint16_t id, flags, qdcount, ancount, nscount, arcount;
    if (!c.u16(&id) || !c.u16(&flags) || !c.u16(&qdcount) || !c.u16(&ancount) || !c.u16(&nscount) ||
        !c.u16(&arcount))
        return SrvStatus::kBadAnswer;
    QORLDAP_ASSERT(c.pos == kHeaderSize);
    (void)id;
    if ((flags & 0x8000) == 0) return SrvStatus::kBadAnswer;  // a query, not a response
    if ((flags & 0x0200) != 0) return SrvStatus::kTryAgain;   // truncated
    unsigned rcode = flags & 0x000F;
    if (rcode == 3) return SrvStatus::kNoService;  // NXDOMAIN
    if (rcode != 0) return SrvStatus::kTryAgain;
    for (unsigned i = 0; i < qdcount; i++) {
        if (!read_name(&c, nullptr, nullptr) || !c.has(4)) return SrvStatus::kBadAnswer;
        c.pos += 4;
    }
    for (unsigned i = 0; i < ancount; i++) {
        uint16_t type, klass, rdlength;
        uint32_t ttl;
        if (!read_name(&c, nullptr, nullptr) || !c.u16(&type) || !c.u16(&klass) || !c.u32(&ttl) ||
            !c.u16(&rdlength) || !c.has(rdlength))
            return SrvStatus::kBadAnswer;
        size_t end = c.pos + rdlength;
        if (type != kTypeSrv || klass != kClassIn) {
            c.pos = end;
            continue;
        }
        SrvRecord r;
        // The record's fields must lie within its data.
        Cursor rd{msg, end, c.pos};
        bool host_ok = false;
        if (!rd.u16(&r.priority) || !rd.u16(&r.weight) || !rd.u16(&r.port) || !read_name(&rd, r.target, &host_ok) ||
            rd.pos != end)
            return SrvStatus::kBadAnswer;
        c.pos = end;
        r.ttl = (ttl & 0x80000000u) != 0 ? 0 : ttl;
        // A target of "." says there is no such service here (kept out).
        if (r.target[0] == '\0' || !host_ok || out->count == kSrvMaxRecords) continue;
        out->records[out->count++] = r;
    }
    // The authority and additional sections are not needed.
    (void)nscount;
    (void)arcount;
    return out->count != 0 ? SrvStatus::kFound : SrvStatus::kNoService;
}

namespace {

// "_SERVICE._tcp.DOMAIN" in name (NS_MAXDNAME bytes); false for a service
// other than ldap/ldaps, or a domain that is empty, too long, or holds a
// space, control character or backslash (which the resolver would read as
// an escape).
bool query_name(const char *service, const char *domain, char *name, size_t size) {
    if (std::strcmp(service, "ldap") != 0 && std::strcmp(service, "ldaps") != 0) return false;
    size_t n = std::strlen(domain);
    if (n != 0 && domain[n - 1] == '.') n--;
    if (n == 0 || n > 240) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(domain[i]);
        if (ch <= ' ' || ch == 0x7F || ch == '\\') return false;
        if (ch == '.' && (i == 0 || domain[i - 1] == '.')) return false;
    }
    size_t prefix = std::strlen(service) + 7;  // "_" service "._tcp."
    if (prefix + n + 1 > size) return false;
    std::memcpy(name, "_", 1);
    std::memcpy(name + 1, service, prefix - 7);
    std::memcpy(name + prefix - 6, "._tcp.", 6);
    std::memcpy(name + prefix, domain, n);
    name[prefix + n] = '\0';
    return true;
}

}  // namespace

SrvStatus resolve_srv(const char *service, const char *domain, const SrvResolveOptions &options,
                      SrvSet *out) noexcept {
    out->count = 0;
    char name[NS_MAXDNAME];
    if (service == nullptr || domain == nullptr || !query_name(service, domain, name, sizeof name))
        return SrvStatus::kBadName;
    unique_free<unsigned char> answer(static_cast<unsigned char *>(std::malloc(kMaxMessage)));
    auto *state = static_cast<struct __res_state *>(std::calloc(1, sizeof(struct __res_state)));
    if (!answer || state == nullptr) {
        std::free(state);
        return SrvStatus::kNoMemory;
    }
    if (res_ninit(state) != 0) {
        res_nclose(state);
        std::free(state);
        return SrvStatus::kTryAgain;
    }
    if (options.timeout_ms > 0) {
        state->retrans = (options.timeout_ms + 999) / 1000;
        state->retry = 1;
    }
    if (options.nameserver != nullptr) {
        state->nscount = 1;
        state->nsaddr_list[0] = *options.nameserver;
    }
    int n = res_nquery(state, name, kClassIn, kTypeSrv, answer.get(), static_cast<int>(kMaxMessage));
    int herr = state->res_h_errno;
    res_nclose(state);
    std::free(state);
    if (n < 0) {
        // A negative reply: NXDOMAIN and NODATA say the domain has no such
        // service; anything else (no answer, SERVFAIL) may pass.
        if (herr == HOST_NOT_FOUND || herr == NO_DATA) return SrvStatus::kNoService;
        return SrvStatus::kTryAgain;
    }
    size_t len = static_cast<size_t>(n) < kMaxMessage ? static_cast<size_t>(n) : kMaxMessage;
    return parse_srv_answer(answer.get(), len, out);
}

// ---- The cache ----------------------------------------------------------------

namespace {

struct CacheEntry {
    char key[NS_MAXDNAME];  // "service domain" in lower case; empty: unused
    struct timespec expires;
    SrvSet *set;
};

pthread_mutex_t cache_mutex = PTHREAD_MUTEX_INITIALIZER;
CacheEntry cache[kSrvCacheEntries];

struct timespec now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool cache_key(const char *service, const char *domain, char *key, size_t size) {
    size_t s = std::strlen(service), d = std::strlen(domain);
    if (d != 0 && domain[d - 1] == '.') d--;
    if (s + 1 + d + 1 > size) return false;
    for (size_t i = 0; i < s; i++) key[i] = static_cast<char>(to_lower(static_cast<unsigned char>(service[i])));
    key[s] = ' ';
    for (size_t i = 0; i < d; i++) key[s + 1 + i] = static_cast<char>(to_lower(static_cast<unsigned char>(domain[i])));
    key[s + 1 + d] = '\0';
    return true;
}

}  // namespace

SrvStatus lookup_srv(const char *service, const char *domain, const SrvResolveOptions &options,
                     SrvSet *out) noexcept {
    out->count = 0;
    char key[NS_MAXDNAME];
    if (service == nullptr || domain == nullptr || !cache_key(service, domain, key, sizeof key))
        return SrvStatus::kBadName;
    pthread_mutex_lock(&cache_mutex);
    struct timespec t = now();
    for (CacheEntry &e : cache) {
        if (e.set == nullptr || std::strcmp(e.key, key) != 0) continue;
        if (before(t, e.expires)) {
            std::memcpy(out, e.set, sizeof *out);
            pthread_mutex_unlock(&cache_mutex);
            return SrvStatus::kFound;
        }
        std::free(e.set);
        e.set = nullptr;
        e.key[0] = '\0';
    }
    pthread_mutex_unlock(&cache_mutex);

    SrvStatus status = resolve_srv(service, domain, options, out);
    if (status != SrvStatus::kFound) return status;
    uint32_t ttl = kSrvCacheMaxTtl;
    for (size_t i = 0; i < out->count; i++) ttl = out->records[i].ttl < ttl ? out->records[i].ttl : ttl;
    if (ttl == 0) return status;
    auto *copy = static_cast<SrvSet *>(std::malloc(sizeof(SrvSet)));
    if (copy == nullptr) return status;  // found, just not kept
    std::memcpy(copy, out, sizeof *copy);

    pthread_mutex_lock(&cache_mutex);
    t = now();
    // An entry of the same key (another thread's lookup), else a free one,
    // else the one that expires first.
    CacheEntry *slot = nullptr;
    for (CacheEntry &e : cache) {
        if (e.set != nullptr && std::strcmp(e.key, key) == 0) {
            slot = &e;
            break;
        }
    }
    for (size_t i = 0; slot == nullptr && i < kSrvCacheEntries; i++) {
        if (cache[i].set == nullptr) slot = &cache[i];
    }
    if (slot == nullptr) {
        slot = &cache[0];
        for (CacheEntry &e : cache) {
            if (before(e.expires, slot->expires)) slot = &e;
        }
    }
    std::free(slot->set);
    std::memcpy(slot->key, key, std::strlen(key) + 1);
    slot->set = copy;
    slot->expires = t;
    slot->expires.tv_sec += static_cast<time_t>(ttl);
    pthread_mutex_unlock(&cache_mutex);
    return status;
}

void clear_srv_cache() noexcept {
    pthread_mutex_lock(&cache_mutex);
    for (CacheEntry &e : cache) {
        std::free(e.set);
        e.set = nullptr;
        e.key[0] = '\0';
    }
    pthread_mutex_unlock(&cache_mutex);
}

// ---- The order ----------------------------------------------------------------

uint32_t srv_random(void *, uint32_t bound) noexcept {
    return bound == UINT32_MAX ? arc4random() : arc4random_uniform(bound + 1);
}

void order_srv(SrvRecord *records, size_t n, SrvRandom random, void *context) noexcept {
    // Lowest priority first, keeping the answer's order among equals
    // (n is at most kSrvMaxRecords: an insertion sort does).
    for (size_t i = 1; i < n; i++) {
        for (size_t j = i; j > 0 && records[j - 1].priority > records[j].priority; j--) {
            SrvRecord t = records[j];
            records[j] = records[j - 1];
            records[j - 1] = t;
        }
    }
    for (size_t start = 0; start < n;) {
        size_t end = start;
        while (end < n && records[end].priority == records[start].priority) end++;
        // Weight 0 first, in the order given.
        size_t zeros = start;
        for (size_t i = start; i < end; i++) {
            if (records[i].weight != 0) continue;
            SrvRecord t = records[i];
            std::memmove(&records[zeros + 1], &records[zeros], (i - zeros) * sizeof(SrvRecord));
            records[zeros++] = t;
        }
        for (size_t next = start; next + 1 < end; next++) {
            uint32_t sum = 0;
            for (size_t i = next; i < end; i++) sum += records[i].weight;
            uint32_t pick = random(context, sum);
            if (pick > sum) pick = sum;
            uint32_t running = 0;
            size_t chosen = end - 1;
            for (size_t i = next; i < end; i++) {
                running += records[i].weight;
                if (running >= pick) {
                    chosen = i;
                    break;
                }
            }
            // The rest keep their relative order (weight 0 ones stay first).
            SrvRecord t = records[chosen];
            std::memmove(&records[next + 1], &records[next], (chosen - next) * sizeof(SrvRecord));
            records[next] = t;
        }
        start = end;
    }
}

}  // namespace qorldap
