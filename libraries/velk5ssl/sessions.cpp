// sessions.cpp: the session cache of an environment (sessions.h).
//
// The cache is a fixed array of slots under one mutex, searched from end to
// end: it holds a few hundred sessions at most, and a search is short next
// to the handshake it saves. Each slot keeps its key, its session and when
// the session was filed (the monotonic clock); a slot's age and OpenSSL's
// own idea of the session (resumable, within its own timeout, which for a
// TLS 1.3 ticket is the server's lifetime hint) are checked when it is
// searched.
#include "sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velk {

namespace {

struct Slot {
    char *key;  // malloc'ed, nullptr in a free slot
    size_t n;
    SSL_SESSION *session;
    int64_t filed;    // seconds on the monotonic clock
    uint64_t serial;  // filing order: the lowest is the oldest
};

int64_t now_seconds() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec);
}

bool is_tls13(const SSL_SESSION *session) noexcept {
    return SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION;
}

void empty_slot(Slot &slot) noexcept {
    std::free(slot.key);
    SSL_SESSION_free(slot.session);
    slot = Slot{};
}

// The mutex for the life of the object.
class Guard {
public:
    explicit Guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Guard() { pthread_mutex_unlock(&m_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    pthread_mutex_t &m_;
};

// Appends the n bytes of text and a NUL to the key being built in *key
// (of *used bytes); false when memory runs out.
bool append_key(char **key, size_t *used, const char *text, size_t n) noexcept {
    char *grown = static_cast<char *>(std::realloc(*key, *used + n + 1));
    if (grown == nullptr) return false;
    std::memcpy(grown + *used, text, n);
    grown[*used + n] = '\0';
    *used += n + 1;
    *key = grown;
    return true;
}

// The address and port the descriptor is connected to, as text; empty for
// a socket of another family or one not connected.
void peer_address(int fd, char out[INET6_ADDRSTRLEN + 8]) noexcept {
    out[0] = '\0';
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return;
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (peer.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
        if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return;
        port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return;
        port = ntohs(in6->sin6_port);
    } else {
        return;
    }
    std::snprintf(out, INET6_ADDRSTRLEN + 8, "%s %u", host, port);
}

}  // namespace

struct SessionCache {
    std::atomic<int> references{1};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Slot *slots = nullptr;
    int capacity = 0;
    int timeout = 0;  // seconds
    uint64_t serial = 0;

    bool matches(const Slot &slot, const char *key, size_t n) const noexcept {
        return slot.key != nullptr && slot.n == n && std::memcmp(slot.key, key, n) == 0;
    }
    // Still fit to be offered: young enough for the environment and for
    // OpenSSL, and resumable.
    bool fresh(const Slot &slot, int64_t now) const noexcept {
        if (now - slot.filed >= timeout) return false;
        if (SSL_SESSION_is_resumable(slot.session) != 1) return false;
        long ends = SSL_SESSION_get_time(slot.session) + SSL_SESSION_get_timeout(slot.session);
        return static_cast<long>(time(nullptr)) < ends;
    }
};

SessionCache *new_session_cache(int capacity, int timeout) noexcept {
    void *memory = std::malloc(sizeof(SessionCache));
    if (memory == nullptr) return nullptr;
    SessionCache *cache = new (memory) SessionCache();
    cache->capacity = capacity;
    cache->timeout = timeout;
    if (capacity > 0) {
        cache->slots = static_cast<Slot *>(std::calloc(static_cast<size_t>(capacity), sizeof(Slot)));
        if (cache->slots == nullptr) {
            cache->~SessionCache();
            std::free(cache);
            return nullptr;
        }
    }
    return cache;
}

SessionCache *hold_session_cache(SessionCache *cache) noexcept {
    if (cache != nullptr) cache->references.fetch_add(1, std::memory_order_relaxed);
    return cache;
}

void release_session_cache(SessionCache *cache) noexcept {
    if (cache == nullptr) return;
    if (cache->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (int i = 0; i < cache->capacity; i++) empty_slot(cache->slots[i]);
    std::free(cache->slots);
    pthread_mutex_destroy(&cache->mutex);
    cache->~SessionCache();
    std::free(cache);
}

SSL_SESSION *find_session(SessionCache *cache, const char *key, size_t n) noexcept {
    if (cache == nullptr || cache->capacity == 0) return nullptr;
    Guard guard(cache->mutex);
    const int64_t now = now_seconds();
    Slot *newest = nullptr;
    for (int i = 0; i < cache->capacity; i++) {
        Slot &slot = cache->slots[i];
        if (!cache->matches(slot, key, n)) continue;
        if (!cache->fresh(slot, now)) {
            empty_slot(slot);
            continue;
        }
        if (newest == nullptr || slot.serial > newest->serial) newest = &slot;
    }
    if (newest == nullptr) return nullptr;
    SSL_SESSION *session = newest->session;
    if (is_tls13(session)) {
        // A ticket is used once: the cache's reference goes to the caller.
        newest->session = nullptr;
        empty_slot(*newest);
        return session;
    }
    SSL_SESSION_up_ref(session);
    return session;
}

void keep_session(SessionCache *cache, const char *key, size_t n, SSL_SESSION *session) noexcept {
    if (cache == nullptr || cache->capacity == 0) {
        SSL_SESSION_free(session);
        return;
    }
    char *copy = static_cast<char *>(std::malloc(n > 0 ? n : 1));
    if (copy == nullptr) {
        SSL_SESSION_free(session);
        return;
    }
    std::memcpy(copy, key, n);
    const bool ticket13 = is_tls13(session);
    Guard guard(cache->mutex);
    const int64_t now = now_seconds();
    // The slot for it: a free or stale one, else the oldest. Under the same
    // key a TLS 1.2 session replaces the one there, and a TLS 1.3 ticket the
    // oldest of the key's once it has kTicketsPerKey.
    Slot *free_slot = nullptr, *oldest = nullptr, *oldest_of_key = nullptr;
    int of_key = 0;
    for (int i = 0; i < cache->capacity; i++) {
        Slot &slot = cache->slots[i];
        if (slot.key != nullptr && !cache->fresh(slot, now)) empty_slot(slot);
        if (slot.key == nullptr) {
            if (free_slot == nullptr) free_slot = &slot;
            continue;
        }
        if (oldest == nullptr || slot.serial < oldest->serial) oldest = &slot;
        if (!cache->matches(slot, key, n)) continue;
        if (!ticket13 || !is_tls13(slot.session)) {
            // One TLS 1.2 session per key, and no mixing of versions.
            empty_slot(slot);
            if (free_slot == nullptr) free_slot = &slot;
            continue;
        }
        of_key++;
        if (oldest_of_key == nullptr || slot.serial < oldest_of_key->serial) oldest_of_key = &slot;
    }
    Slot *target = free_slot != nullptr ? free_slot : oldest;
    if (ticket13 && of_key >= kTicketsPerKey) target = oldest_of_key;
    empty_slot(*target);
    *target = Slot{copy, n, session, now, ++cache->serial};
}

void forget_sessions(SessionCache *cache, const char *key, size_t n) noexcept {
    if (cache == nullptr || cache->capacity == 0) return;
    Guard guard(cache->mutex);
    for (int i = 0; i < cache->capacity; i++) {
        if (cache->matches(cache->slots[i], key, n)) empty_slot(cache->slots[i]);
    }
}

char *session_key(int fd, const char *const *parts, size_t count, size_t *n) noexcept {
    char address[INET6_ADDRSTRLEN + 8];
    peer_address(fd, address);
    char *key = nullptr;
    size_t used = 0;
    if (!append_key(&key, &used, address, std::strlen(address))) return nullptr;
    for (size_t i = 0; i < count; i++) {
        const char *text = parts[i] != nullptr ? parts[i] : "";
        if (!append_key(&key, &used, text, std::strlen(text))) {
            std::free(key);
            return nullptr;
        }
    }
    *n = used;
    return key;
}

bool session_names_host(const SSL_SESSION *session, const char *host) noexcept {
    X509 *cert = SSL_SESSION_get0_peer(const_cast<SSL_SESSION *>(session));
    if (cert == nullptr) return false;
    if (host == nullptr || host[0] == '\0') return true;
    size_t n = std::strlen(host);
    char unbracketed[INET6_ADDRSTRLEN + 2] = {};
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        if (n - 2 >= sizeof unbracketed) return false;
        std::memcpy(unbracketed, host + 1, n - 2);
        host = unbracketed;
    }
    unsigned char address[16];
    bool ok;
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1) {
        ok = X509_check_ip_asc(cert, host, 0) == 1;
    } else {
        ok = X509_check_host(cert, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                             nullptr) == 1;
    }
    ERR_clear_error();
    return ok;
}

}  // namespace velk
