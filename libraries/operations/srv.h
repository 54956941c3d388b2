// srv.h: finding LDAP servers through DNS SRV records (RFC 2782).
//
// A domain publishes its directory servers as SRV records of
// _ldap._tcp.DOMAIN (plain LDAP, StartTLS) and _ldaps._tcp.DOMAIN (LDAP over
// TLS). resolve_srv asks the resolver for them within a limit the caller
// sets and reads the answer with parse_srv_answer, a reader of outside
// input that never reads past the message; lookup_srv does the same through
// a small per-process cache that keeps an answer for as long as the records'
// TTL allows. order_srv puts records in the order RFC 2782 says a client
// tries them in, from a random source the caller may replace.
//
// Used by ldap_domain2hostlist, by ldap_initialize's "ldap:///dc=..." URLs
// when a connection is opened, and by the session pool for its server sets.
#ifndef QORLDAP_OPERATIONS_SRV_H
#define QORLDAP_OPERATIONS_SRV_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace qorldap {

// A host name in presentation form without the final dot: at most 253
// characters, plus the NUL.
inline constexpr size_t kSrvTargetSize = 254;
// The most records one answer contributes; further ones are ignored.
inline constexpr size_t kSrvMaxRecords = 64;
// The most domains the cache holds; the entry closest to expiry makes room.
inline constexpr size_t kSrvCacheEntries = 32;
// The longest a cached answer is kept, whatever its TTL says (seconds).
inline constexpr uint32_t kSrvCacheMaxTtl = 3600;

// One SRV record. target is lower-case letters, digits, '-' and '_'
// separated by dots, never empty: a record whose target is "." (no service)
// or not a host name of those characters is not kept.
struct SrvRecord {
    uint16_t priority;
    uint16_t weight;
    uint16_t port;
    uint32_t ttl;  // seconds; a TTL with the top bit set reads as 0 (RFC 2181)
    char target[kSrvTargetSize];
};

// The records of one answer, in the order the answer gave them.
struct SrvSet {
    SrvRecord records[kSrvMaxRecords];
    size_t count;
};

enum class SrvStatus {
    kFound,      // records in the set
    kNoService,  // the name does not exist, has no SRV records, or says "." (no service there)
    kTryAgain,   // no answer within the limit, a server failure, or a refusal
    kBadAnswer,  // the answer does not parse
    kBadName,    // the domain or service is not a name that can be asked for
    kNoMemory,
};

// Reads the DNS message msg[0, len) as an answer to an SRV query: its
// header, questions (skipped) and answer records, of which those of type
// SRV and class IN are stored in *out (at most kSrvMaxRecords). Names may be
// compressed; a compression pointer must point before the label that holds
// it (so pointers cannot loop), and a name may not exceed 255 octets. Never
// reads outside msg. kFound with at least one record; kNoService for
// NXDOMAIN, no SRV record, or records whose targets are all "."; kTryAgain
// for another error code or a truncated answer (TC); kBadAnswer for a
// message that is not a well-formed response (*out may then hold records
// read before the fault: the caller ignores them).
SrvStatus parse_srv_answer(const unsigned char *msg, size_t len, SrvSet *out) noexcept;

// How a lookup asks the resolver.
struct SrvResolveOptions {
    // The whole lookup's limit in milliseconds, 0 for the resolver's own
    // (resolv.conf's timeout and attempts). The resolver counts in whole
    // seconds: the limit is rounded up to one, and tried once.
    int timeout_ms = 0;
    // The name server to ask in place of resolv.conf's (tests); NULL for
    // resolv.conf's.
    const struct sockaddr_in *nameserver = nullptr;
};

// Asks for the SRV records of _SERVICE._tcp.DOMAIN (service "ldap" or
// "ldaps", domain without a final dot or with one) with a resolver state of
// its own (thread-safe), within options' limit, and parses the answer into
// *out. The status of parse_srv_answer; kBadName for an empty or too long
// name; kNoMemory. Does not use the cache.
SrvStatus resolve_srv(const char *service, const char *domain, const SrvResolveOptions &options,
                      SrvSet *out) noexcept;

// resolve_srv through the process's cache: a found answer is kept (for the
// smallest TTL of its records, at most kSrvCacheMaxTtl; TTL 0 is not kept)
// under the service and the domain in lower case, and given again until it
// expires. Other answers are not kept. Thread-safe; the cache's lock is not
// held while the resolver waits.
SrvStatus lookup_srv(const char *service, const char *domain, const SrvResolveOptions &options,
                     SrvSet *out) noexcept;

// Forgets every cached answer (tests, and a caller that knows DNS changed).
void clear_srv_cache() noexcept;

// A source of random numbers: a number in [0, bound], each equally likely.
using SrvRandom = uint32_t (*)(void *context, uint32_t bound);

// The process's random source (arc4random), for order_srv.
uint32_t srv_random(void *context, uint32_t bound) noexcept;

// Puts records[0, n) in the order to try them (RFC 2782): lowest priority
// first; within a priority, a weighted random order: of the records not yet
// placed (those of weight 0 first), with a random number R in [0, sum of
// their weights], the first whose running sum of weights reaches R goes
// next. Records of weight 0 are thus only rarely first when others weigh
// more, and keep their order when all weigh 0.
void order_srv(SrvRecord *records, size_t n, SrvRandom random, void *context) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_SRV_H
