// pool.cpp: the managed session layer of ldap_pool.h, a pool of bound
// connections to a set of servers.
//
// The pool's mutex guards its connections, its waiters and its ServerSet;
// the counters have a mutex of their own. No network I/O happens under
// either: a thread that opens, checks or closes a connection reserves the
// connection's slot (counted in total) under the lock and does the work
// after releasing it. Threads that must wait queue in a list of waiters
// that live on their own stacks, served from the head: a returned
// connection, or the slot of a closed one, is handed to the first waiter,
// so that a thread arriving later cannot take it first.
//
// A handle of the pool never reconnects by itself: its open hook refuses,
// so that a connection that died fails its next operation with
// LDAP_SERVER_DOWN rather than coming back unbound on another server. The
// pool then replaces it with a new connection, bound again.
#include "ldap_pool.h"

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "memory.h"
#include "poolstats.h"
#include "queue.h"
#include "serverset.h"
#include "srv.h"

namespace {

using qorldap::Counters;
using qorldap::ServerSet;

constexpr int kOptions = 19;
constexpr int kMaxServers = ServerSet::kMaxServers;

enum BindKind { kBindNone, kBindSimple, kBindProc, kBindSasl };

void wipe_free(char *s) noexcept {
    if (s == nullptr) return;
    explicit_bzero(s, std::strlen(s));
    std::free(s);
}

int64_t now_ms() noexcept { return qorldap::steady_clock_ms()(); }

long long wall_us() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_us() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

timeval to_timeval(int64_t ms) noexcept {
    if (ms < 1) ms = 1;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Codes that say the connection is gone.
bool connection_died(int rc) noexcept { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

// Codes of a new connection that blame the server (or the way to it)
// rather than the pool's settings: the server is quarantined.
bool server_fault(int rc) noexcept {
    switch (rc) {
        case LDAP_SERVER_DOWN:
        case LDAP_LOCAL_ERROR:
        case LDAP_DECODING_ERROR:
        case LDAP_TIMEOUT:
        case LDAP_CONNECT_ERROR:
        case LDAP_SSL_CONNECT_FAILED:
        case LDAP_UNAVAILABLE:
        case LDAP_BUSY:
        case LDAP_UNWILLING_TO_PERFORM:
        case LDAP_OTHER:
            return true;
        default:
            // The SSL toolkit's own codes: the TLS handshake failed.
            return rc > 0x7f;
    }
}

// A connection idle for less than this is handed out without looking at
// its socket: a server that closed it since is noticed by the handle,
// which looks before it sends a request and fails it with
// LDAP_SERVER_DOWN (an idempotent operation of the pool is then retried
// on a new connection). Looking costs a system call, more than the rest
// of a checkout.
constexpr int64_t kLookAfterIdleMs = 2;

// Codes after which a connection is checked before its next use.
bool suspect_code(int rc) noexcept {
    return rc == LDAP_TIMEOUT || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY || rc == LDAP_OTHER ||
           rc == LDAP_UNWILLING_TO_PERFORM;
}

// The open hook of a pooled handle: its connection is never opened again.
int refuse_reopen(LDAP *) noexcept { return LDAP_SERVER_DOWN; }

}  // namespace

struct ldap_pool_config {
    char *uris[kMaxServers] = {};
    int servers = 0;
    long opt[kOptions] = {};
    BindKind bind = kBindNone;
    char *dn = nullptr;
    char *password = nullptr;
    char *mechanism = nullptr;
    unsigned sasl_flags = 0;
    LDAPSaslInteractProc *interact = nullptr;
    void *interact_defaults = nullptr;
    LDAPPoolCredentialsProc *credentials = nullptr;
    void *credentials_arg = nullptr;
    LDAPPoolSetupProc *setup = nullptr;
    void *setup_arg = nullptr;
    LDAPPoolLogProc *log = nullptr;
    void *log_arg = nullptr;

    ldap_pool_config() noexcept {
        opt[LDAP_POOL_OPT_MIN_CONNECTIONS] = 0;
        opt[LDAP_POOL_OPT_MAX_CONNECTIONS] = 8;
        opt[LDAP_POOL_OPT_MAX_WAITERS] = 64;
        opt[LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS] = 10000;
        opt[LDAP_POOL_OPT_CONNECT_TIMEOUT_MS] = 5000;
        opt[LDAP_POOL_OPT_OPERATION_TIMEOUT_MS] = 30000;
        opt[LDAP_POOL_OPT_QUARANTINE_MIN_MS] = 1000;
        opt[LDAP_POOL_OPT_QUARANTINE_MAX_MS] = 60000;
        opt[LDAP_POOL_OPT_FAILBACK_MS] = 30000;
        opt[LDAP_POOL_OPT_CHECK_IDLE_MS] = 5000;
        opt[LDAP_POOL_OPT_CHECK_TIMEOUT_MS] = 2000;
        opt[LDAP_POOL_OPT_CHECK] = LDAP_POOL_CHECK_WHOAMI;
        opt[LDAP_POOL_OPT_POLICY] = LDAP_POOL_FAILOVER;
        opt[LDAP_POOL_OPT_TLS] = LDAP_POOL_TLS_NONE;
    }
    ~ldap_pool_config() { clear(); }
    ldap_pool_config(const ldap_pool_config &) = delete;
    ldap_pool_config &operator=(const ldap_pool_config &) = delete;

    void clear_identity() noexcept {
        std::free(dn);
        dn = nullptr;
        wipe_free(password);
        password = nullptr;
        std::free(mechanism);
        mechanism = nullptr;
        bind = kBindNone;
    }
    void clear() noexcept {
        clear_identity();
        for (int i = 0; i < servers; i++) std::free(uris[i]);
        servers = 0;
    }
    // Copies from into this (empty) configuration; false when memory ran out.
    bool copy_from(const ldap_pool_config &from) noexcept {
        for (int i = 0; i < from.servers; i++) {
            uris[i] = qorldap::dup_string(from.uris[i]);
            if (uris[i] == nullptr) return false;
            servers = i + 1;
        }
        std::memcpy(opt, from.opt, sizeof opt);
        bind = from.bind;
        if ((from.dn != nullptr && (dn = qorldap::dup_string(from.dn)) == nullptr) ||
            (from.password != nullptr && (password = qorldap::dup_string(from.password)) == nullptr) ||
            (from.mechanism != nullptr && (mechanism = qorldap::dup_string(from.mechanism)) == nullptr))
            return false;
        sasl_flags = from.sasl_flags;
        interact = from.interact;
        interact_defaults = from.interact_defaults;
        credentials = from.credentials;
        credentials_arg = from.credentials_arg;
        setup = from.setup;
        setup_arg = from.setup_arg;
        log = from.log;
        log_arg = from.log_arg;
        return true;
    }
};

namespace {

struct Conn {
    LDAP *ld = nullptr;
    int server = 0;
    unsigned long id = 0;
    int64_t opened_ms = 0;
    int64_t idle_since_ms = 0;
    uint64_t uses = 0;
    bool suspect = false;
    bool timed_out = false;  // an operation on it timed out (it is suspect)
    bool out = false;
    Conn *next_idle = nullptr;
};

// A thread waiting to check out, on its own stack, in the pool's list.
struct Waiter {
    Waiter *prev = nullptr;
    Waiter *next = nullptr;
    std::condition_variable cv;
    Conn *conn = nullptr;  // a connection handed over
    bool slot = false;     // the slot of a closed connection handed over
};

// What an operation of the pool tells the log beyond its name and DN.
struct OpNote {
    int msgid = -1;
    unsigned long long bytes = 0;
    const char *filter = nullptr;
};

}  // namespace

struct ldap_pool {
    ldap_pool_config cfg;
    ServerSet set;
    std::mutex mu;
    Conn **conns = nullptr;  // every open connection (max slots)
    int total = 0;           // open connections and slots reserved for opening
    int busy = 0;            // calls inside the pool that hold no connection yet
    int out = 0;             // connections checked out
    Conn *idle = nullptr;    // most recently returned first
    unsigned open_count[kMaxServers] = {};
    Waiter *head = nullptr;
    Waiter *tail = nullptr;
    int waiters = 0;
    bool closing = false;
    std::condition_variable settled;  // out, busy or total fell (destroy waits)
    unsigned long next_id = 1;
    int pending_replacements = 0;
    // A quarantined server is due a probe while every connection is in use:
    // the next connection returned is closed, and its slot opens the probe.
    bool probe_wants_slot = false;

    std::mutex stats_mu;
    Counters pool_counters;
    Counters server_counters[kMaxServers];

    pthread_t thread{};
    bool has_thread = false;
    bool stop = false;
    std::condition_variable wake;
    bool thread_joined = false;

    LDAP *reader = nullptr;

    ldap_pool(int servers, const qorldap::ServerSetSettings &settings) noexcept
        : set(servers, settings, qorldap::steady_clock_ms()) {}

    long opt(int o) const { return cfg.opt[o]; }

    void count(int server, int counter, uint64_t n = 1) noexcept {
        std::lock_guard<std::mutex> lock(stats_mu);
        pool_counters.value[counter] += n;
        if (server >= 0) server_counters[server].value[counter] += n;
    }
    void count_result(int server, int rc, uint64_t us) noexcept {
        std::lock_guard<std::mutex> lock(stats_mu);
        pool_counters.count_result(rc, us);
        if (server >= 0) server_counters[server].count_result(rc, us);
    }
    void log(const char *operation, int server, const Conn *c, const OpNote &note, const char *dn, int rc,
             long long start_us, int64_t duration_us) noexcept {
        if (cfg.log == nullptr) return;
        qorldap::CharPtr safe_dn(qorldap::redact_secrets(dn));
        qorldap::CharPtr safe_filter(qorldap::redact_secrets(note.filter));
        LDAPPoolLogRecord r;
        r.time_us = start_us;
        r.server = server >= 0 ? cfg.uris[server] : nullptr;
        r.connection = c != nullptr ? c->id : 0;
        r.msgid = note.msgid;
        r.operation = operation;
        // A text that could not be made safe is left out rather than shown.
        r.dn = safe_dn.get();
        r.filter = safe_filter.get();
        r.result = rc;
        r.duration_us = duration_us;
        r.bytes = note.bytes;
        cfg.log(cfg.log_arg, &r);
    }
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// ---- Operations on one handle, each within a deadline ----------------------

// Waits for the result of msgid until deadline; stores it in *res. Returns
// LDAP_SUCCESS, LDAP_TIMEOUT (the request abandoned) or the handle's code.
int await_result(LDAP *ld, int msgid, int64_t deadline, LDAPMessage **res) noexcept {
    *res = nullptr;
    timeval tv = to_timeval(deadline - now_ms());
    int type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, res);
    if (type == 0) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return LDAP_TIMEOUT;
    }
    if (type < 0) {
        int rc = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        return rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc;
    }
    return LDAP_SUCCESS;
}

// The code of a received result, which is released.
int result_code(LDAP *ld, LDAPMessage *res) noexcept {
    int code = LDAP_OTHER;
    int rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
    return rc == LDAP_SUCCESS ? code : rc;
}

// The answer to a request that a call of the asynchronous API reported as
// sent (sent, the call's code; msgid, its message id): the code of the call
// when it failed, else what await_result gives, with the message in *res.
int await_sent(LDAP *ld, int sent, int msgid, int64_t deadline, OpNote *note, LDAPMessage **res) noexcept {
    *res = nullptr;
    if (sent != LDAP_SUCCESS) return sent;
    note->msgid = msgid;
    return await_result(ld, msgid, deadline, res);
}

// The result code of such a request's answer.
int answer_code(LDAP *ld, int sent, int msgid, int64_t deadline, OpNote *note) noexcept {
    LDAPMessage *res = nullptr;
    int rc = await_sent(ld, sent, msgid, deadline, note, &res);
    return rc != LDAP_SUCCESS ? rc : result_code(ld, res);
}

int simple_bind(LDAP *ld, const char *dn, const char *password, int64_t deadline, OpNote *note) noexcept {
    berval cred;
    cred.bv_val = const_cast<char *>(password != nullptr ? password : "");
    cred.bv_len = std::strlen(cred.bv_val);
    int msgid = -1;
    int rc = ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    return answer_code(ld, rc, msgid, deadline, note);
}

// A health check: who-am-I or a read of the root DSE.
int health_check(LDAP *ld, int kind, int64_t deadline, OpNote *note) noexcept {
    int msgid = -1;
    int rc;
    if (kind == LDAP_POOL_CHECK_ROOTDSE) {
        char no_attrs[] = "1.1";
        char *attrs[] = {no_attrs, nullptr};
        rc = ldap_search_ext(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 1,
                             &msgid);
    } else {
        rc = ldap_whoami(ld, nullptr, nullptr, &msgid);
    }
    return answer_code(ld, rc, msgid, deadline, note);
}

// True when the connection has something to read while no request is out:
// a notice of disconnection, the end of the stream, or TLS records; it is
// checked then.
bool readable_while_idle(LDAP *ld) noexcept {
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_SUCCESS || fd < 0) return true;
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, 0) != 0;
}

// ---- Opening and closing connections ---------------------------------------

// Binds ld as the pool's identity.
int bind_identity(LDAPPool *pool, LDAP *ld, int server, unsigned long id, int64_t deadline) noexcept {
    const ldap_pool_config &cfg = pool->cfg;
    if (cfg.bind == kBindNone) return LDAP_SUCCESS;
    Conn shown;
    shown.id = id;
    OpNote note;
    long long start = wall_us();
    int64_t t0 = mono_us();
    int rc;
    const char *dn_for_log = cfg.dn;
    char dn[1024];
    char password[512];
    dn[0] = '\0';
    password[0] = '\0';
    if (cfg.bind == kBindSimple) {
        rc = simple_bind(ld, cfg.dn, cfg.password, deadline, &note);
    } else if (cfg.bind == kBindProc) {
        rc = cfg.credentials(cfg.credentials_arg, cfg.uris[server], dn, sizeof dn, password, sizeof password);
        dn[sizeof dn - 1] = '\0';
        password[sizeof password - 1] = '\0';
        if (rc == LDAP_SUCCESS) rc = simple_bind(ld, dn, password, deadline, &note);
        explicit_bzero(password, sizeof password);
        dn_for_log = dn;
    } else {
        // The interactive bind waits as long as the handle's operation
        // timeout: the bind's deadline for this call.
        timeval tv = to_timeval(deadline - now_ms());
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
        rc = ldap_sasl_interactive_bind_s(ld, cfg.dn, cfg.mechanism, nullptr, nullptr, cfg.sasl_flags, cfg.interact,
                                          cfg.interact_defaults);
        timeval op = to_timeval(pool->opt(LDAP_POOL_OPT_OPERATION_TIMEOUT_MS));
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
    }
    pool->log("bind", server, &shown, note, dn_for_log, rc, start, mono_us() - t0);
    explicit_bzero(dn, sizeof dn);
    return rc;
}

// Opens, secures and binds a new handle to server within deadline.
int open_handle(LDAPPool *pool, int server, unsigned long id, int64_t deadline, LDAP **ldp) noexcept {
    *ldp = nullptr;
    const ldap_pool_config &cfg = pool->cfg;
    const char *uri = cfg.uris[server];
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) return rc;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    int64_t connect_deadline = now_ms() + pool->opt(LDAP_POOL_OPT_CONNECT_TIMEOUT_MS);
    if (connect_deadline < deadline) deadline = connect_deadline;
    timeval net = to_timeval(deadline - now_ms());
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    timeval op = to_timeval(pool->opt(LDAP_POOL_OPT_OPERATION_TIMEOUT_MS));
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
    if (cfg.setup != nullptr) rc = cfg.setup(cfg.setup_arg, ld, uri);
    if (rc == LDAP_SUCCESS) rc = ldap_connect(ld);
    if (rc == LDAP_SUCCESS && cfg.opt[LDAP_POOL_OPT_TLS] == LDAP_POOL_TLS_STARTTLS &&
        strncasecmp(uri, "ldap://", 7) == 0) {
        Conn shown;
        shown.id = id;
        long long start = wall_us();
        int64_t t0 = mono_us();
        timeval tv = to_timeval(deadline - now_ms());
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
        rc = ldap_start_tls_s(ld, nullptr, nullptr);
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
        pool->log("starttls", server, &shown, OpNote{}, nullptr, rc, start, mono_us() - t0);
    }
    if (rc == LDAP_SUCCESS) rc = bind_identity(pool, ld, server, id, deadline);
    if (rc == LDAP_SUCCESS) {
        ldapreq *state = qorldap::exchange_state(ld);
        if (state == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            state->setup.open_hook = refuse_reopen;
        }
    }
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return rc;
    }
    *ldp = ld;
    return LDAP_SUCCESS;
}

// Closes a connection that holds no slot any more (the caller has given
// the slot on or taken it back).
void close_conn(LDAPPool *pool, Conn *c) noexcept {
    ldap_unbind_ext(c->ld, nullptr, nullptr);
    pool->count(c->server, LDAP_POOL_STAT_CONNECTIONS_CLOSED);
    delete c;
}

void unlink_waiter(LDAPPool *pool, Waiter *w) noexcept {
    if (w->prev != nullptr) w->prev->next = w->next; else pool->head = w->next;
    if (w->next != nullptr) w->next->prev = w->prev; else pool->tail = w->prev;
    w->prev = w->next = nullptr;
    pool->waiters--;
}

void forget_conn_locked(LDAPPool *pool, Conn *c) noexcept {
    for (int i = 0; i < pool->opt(LDAP_POOL_OPT_MAX_CONNECTIONS); i++) {
        if (pool->conns[i] == c) {
            pool->conns[i] = nullptr;
            break;
        }
    }
    pool->open_count[c->server]--;
}

void register_conn_locked(LDAPPool *pool, Conn *c) noexcept {
    for (int i = 0; i < pool->opt(LDAP_POOL_OPT_MAX_CONNECTIONS); i++) {
        if (pool->conns[i] == nullptr) {
            pool->conns[i] = c;
            break;
        }
    }
    pool->open_count[c->server]++;
}

// A slot is free again: the first waiter gets it, else the count falls.
void free_slot_locked(LDAPPool *pool) noexcept {
    if (pool->head != nullptr && !pool->closing) {
        Waiter *w = pool->head;
        unlink_waiter(pool, w);
        w->slot = true;
        w->cv.notify_one();
        return;
    }
    pool->total--;
    pool->settled.notify_all();
}

// A usable connection goes to the first waiter, else to the idle list;
// now is the time of the call.
void put_back_locked(LDAPPool *pool, Conn *c, int64_t now) noexcept {
    c->idle_since_ms = now;
    if (pool->head != nullptr && !pool->closing) {
        Waiter *w = pool->head;
        unlink_waiter(pool, w);
        c->out = true;
        pool->out++;
        w->conn = c;
        w->cv.notify_one();
        return;
    }
    c->out = false;
    c->next_idle = pool->idle;
    pool->idle = c;
    pool->settled.notify_all();
}

// A connection failed: its server is quarantined and the pool's counters
// say so. Caller holds the lock.
void server_failed_locked(LDAPPool *pool, int server) noexcept {
    if (pool->set.failed(server)) pool->count(server, LDAP_POOL_STAT_QUARANTINES);
}

// Opens a connection in a slot the caller holds, to a server the policy
// picks, probing quarantined servers that are due; on success *out is
// registered and checked out when take is true, else put back. On failure
// the slot is still the caller's. Lock not held.
int open_in_slot(LDAPPool *pool, int64_t deadline, bool take, Conn **out) noexcept {
    *out = nullptr;
    int rc = LDAP_SERVER_DOWN;
    for (int attempt = 0; attempt <= pool->set.size(); attempt++) {
        Lock lock(pool->mu);
        qorldap::ServerPick pick = pool->set.pick(pool->open_count);
        if (pick.server < 0) return rc;
        // A probe takes up the server's quarantine again (a longer one), so
        // that other threads do not probe it at the same time; success ends it.
        if (pick.probe) pool->set.failed(pick.server);
        unsigned long id = pool->next_id++;
        lock.unlock();
        if (pick.probe) pool->count(pick.server, LDAP_POOL_STAT_PROBES);
        int64_t t0 = now_ms();
        LDAP *ld = nullptr;
        rc = open_handle(pool, pick.server, id, deadline, &ld);
        int64_t took = now_ms() - t0;
        lock.lock();
        if (rc != LDAP_SUCCESS) {
            pool->count(pick.server, LDAP_POOL_STAT_CONNECT_FAILURES);
            if (!server_fault(rc)) return rc;
            if (!pick.probe) server_failed_locked(pool, pick.server);
            if (now_ms() >= deadline) return rc == LDAP_TIMEOUT ? LDAP_TIMEOUT : rc;
            continue;
        }
        pool->set.succeeded(pick.server, took);
        bool usable = pool->set.usable(pick.server);
        pool->count(pick.server, LDAP_POOL_STAT_CONNECTIONS_OPENED);
        if (!usable) {
            // A probe of a server that failover does not use yet: it is
            // healthy again, and the connection is not kept.
            lock.unlock();
            ldap_unbind_ext(ld, nullptr, nullptr);
            pool->count(pick.server, LDAP_POOL_STAT_CONNECTIONS_CLOSED);
            continue;
        }
        Conn *c = new (std::nothrow) Conn;
        if (c == nullptr) {
            lock.unlock();
            ldap_unbind_ext(ld, nullptr, nullptr);
            pool->count(pick.server, LDAP_POOL_STAT_CONNECTIONS_CLOSED);
            return LDAP_NO_MEMORY;
        }
        c->ld = ld;
        c->server = pick.server;
        c->id = id;
        int64_t opened = now_ms();
        c->opened_ms = c->idle_since_ms = opened;
        register_conn_locked(pool, c);
        if (pool->pending_replacements > 0) {
            pool->pending_replacements--;
            pool->count(pick.server, LDAP_POOL_STAT_RECONNECTS);
        }
        if (take) {
            c->out = true;
            pool->out++;
            *out = c;
        } else {
            put_back_locked(pool, c, opened);
        }
        return LDAP_SUCCESS;
    }
    return rc;
}

// Closes c, which failed (checked out to the caller, lock not held; the
// caller keeps its slot); its server is quarantined when quarantine is true.
void drop_failed(LDAPPool *pool, Conn *c, bool quarantine) noexcept {
    Lock lock(pool->mu);
    forget_conn_locked(pool, c);
    c->out = false;
    pool->out--;
    pool->pending_replacements++;
    if (quarantine) server_failed_locked(pool, c->server);
    lock.unlock();
    close_conn(pool, c);
}

// Checks c (checked out to the caller, lock not held) when it has been
// idle for long, is suspect, or has something to read after being idle
// for a while (now is the time of the checkout). false when it failed (and
// was closed: the caller keeps its slot).
bool validate(LDAPPool *pool, Conn *c, int64_t now) noexcept {
    int64_t idle = now - c->idle_since_ms;
    bool check = c->suspect || idle >= pool->opt(LDAP_POOL_OPT_CHECK_IDLE_MS) ||
                 (idle >= kLookAfterIdleMs && readable_while_idle(c->ld));
    if (!check) return true;
    if (c->timed_out) {
        // An operation timed out on it: its server may hang, and a check
        // would only wait as long again. When another server is healthy
        // the pool goes there; else the check decides.
        Lock lock(pool->mu);
        bool elsewhere = pool->set.other_healthy(c->server);
        lock.unlock();
        if (elsewhere) {
            drop_failed(pool, c, true);
            return false;
        }
    }
    OpNote note;
    long long start = wall_us();
    int64_t t0 = mono_us();
    int rc = health_check(c->ld, static_cast<int>(pool->opt(LDAP_POOL_OPT_CHECK)),
                          now_ms() + pool->opt(LDAP_POOL_OPT_CHECK_TIMEOUT_MS), &note);
    pool->log("check", c->server, c, note, nullptr, rc, start, mono_us() - t0);
    pool->count(c->server, LDAP_POOL_STAT_HEALTH_CHECKS);
    if (rc == LDAP_SUCCESS) {
        c->suspect = false;
        c->timed_out = false;
        return true;
    }
    pool->count(c->server, LDAP_POOL_STAT_HEALTH_CHECK_FAILURES);
    drop_failed(pool, c, server_fault(rc) || connection_died(rc));
    return false;
}

// Takes the most recently returned idle connection that may be used;
// those that may not (their server is quarantined or not the failover one,
// or they are past their idle time or age) go to *discard.
Conn *take_idle_locked(LDAPPool *pool, Conn **discard, int64_t now) noexcept {
    long max_idle = pool->opt(LDAP_POOL_OPT_MAX_IDLE_MS);
    long max_age = pool->opt(LDAP_POOL_OPT_MAX_AGE_MS);
    Conn **link = &pool->idle;
    while (*link != nullptr) {
        Conn *c = *link;
        *link = c->next_idle;
        c->next_idle = nullptr;
        bool stale = (max_idle > 0 && now - c->idle_since_ms >= max_idle) ||
                     (max_age > 0 && now - c->opened_ms >= max_age);
        if (!stale && pool->set.usable(c->server, now)) {
            c->out = true;
            pool->out++;
            return c;
        }
        // Its slot is given up below, as it is closed.
        forget_conn_locked(pool, c);
        c->next_idle = *discard;
        *discard = c;
    }
    return nullptr;
}

void close_discarded(LDAPPool *pool, Conn *list, int *slots_kept) noexcept {
    while (list != nullptr) {
        Conn *next = list->next_idle;
        close_conn(pool, list);
        list = next;
        if (slots_kept != nullptr) (*slots_kept)++;
    }
}

// Probes a quarantined server that is due, in the caller's thread, when no
// background thread does it: so failback happens without one. Lock held
// on entry and exit; it is released meanwhile.
// true when it released the lock (and time passed).
bool probe_if_due_locked(LDAPPool *pool, Lock &lock, int64_t deadline) noexcept;

int checkout_conn(LDAPPool *pool, int timeout_ms, Conn **out) noexcept {
    *out = nullptr;
    if (timeout_ms < 0) timeout_ms = static_cast<int>(pool->opt(LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS));
    // The time of the checkout: the clock is read again only when it has
    // to wait or open a connection.
    int64_t now = now_ms();
    int64_t deadline = now + timeout_ms;
    // A checkout that does not wait for others' connections may still open
    // one of its own, within the connect timeout.
    int64_t open_deadline = timeout_ms > 0 ? deadline : now + pool->opt(LDAP_POOL_OPT_CONNECT_TIMEOUT_MS);
    Lock lock(pool->mu);
    if (pool->closing) return LDAP_UNAVAILABLE;
    pool->busy++;
    struct BusyGuard {
        LDAPPool *pool;
        Lock &lock;
        ~BusyGuard() {
            if (!lock.owns_lock()) lock.lock();
            pool->busy--;
            pool->settled.notify_all();
        }
    } guard{pool, lock};
    pool->count(-1, LDAP_POOL_STAT_CHECKOUTS);
    if (!pool->has_thread && probe_if_due_locked(pool, lock, open_deadline)) now = now_ms();
    bool counted_wait = false;
    for (;;) {
        if (pool->closing) return LDAP_UNAVAILABLE;
        Conn *c = nullptr;
        bool have_slot = false;
        if (pool->head == nullptr) {
            Conn *discard = nullptr;
            c = take_idle_locked(pool, &discard, now);
            if (discard != nullptr) {
                // The slots of the discarded connections: one is taken for a
                // new connection when none was found, the others given up.
                lock.unlock();
                int slots = 0;
                close_discarded(pool, discard, &slots);
                lock.lock();
                if (c == nullptr && slots > 0) {
                    have_slot = true;
                    slots--;
                }
                while (slots-- > 0) free_slot_locked(pool);
            }
            if (c == nullptr && !have_slot && pool->total < pool->opt(LDAP_POOL_OPT_MAX_CONNECTIONS)) {
                pool->total++;
                have_slot = true;
            }
        }
        if (c == nullptr && !have_slot) {
            if (pool->waiters >= pool->opt(LDAP_POOL_OPT_MAX_WAITERS)) {
                pool->count(-1, LDAP_POOL_STAT_CHECKOUT_REFUSED);
                return LDAP_BUSY;
            }
            if (timeout_ms == 0 || now_ms() >= deadline) {
                pool->count(-1, LDAP_POOL_STAT_CHECKOUT_TIMEOUTS);
                return LDAP_TIMEOUT;
            }
            if (!counted_wait) {
                pool->count(-1, LDAP_POOL_STAT_CHECKOUT_WAITS);
                counted_wait = true;
            }
            Waiter w;
            w.prev = pool->tail;
            if (pool->tail != nullptr) pool->tail->next = &w; else pool->head = &w;
            pool->tail = &w;
            pool->waiters++;
            auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline - now_ms());
            while (w.conn == nullptr && !w.slot && !pool->closing) {
                if (w.cv.wait_until(lock, limit) == std::cv_status::timeout) break;
            }
            if (w.conn == nullptr && !w.slot) {
                unlink_waiter(pool, &w);
                if (pool->closing) return LDAP_UNAVAILABLE;
                pool->count(-1, LDAP_POOL_STAT_CHECKOUT_TIMEOUTS);
                return LDAP_TIMEOUT;
            }
            c = w.conn;
            have_slot = w.slot;
            now = now_ms();
        }
        if (c != nullptr) {
            lock.unlock();
            if (validate(pool, c, now)) {
                c->uses++;
                *out = c;
                return LDAP_SUCCESS;
            }
            // validate closed it and left its slot to this thread.
            have_slot = true;
            lock.lock();
            now = now_ms();
        }
        if (pool->closing) {
            free_slot_locked(pool);
            return LDAP_UNAVAILABLE;
        }
        lock.unlock();
        int rc = open_in_slot(pool, open_deadline, true, &c);
        lock.lock();
        if (rc != LDAP_SUCCESS) {
            free_slot_locked(pool);
            if (rc == LDAP_TIMEOUT) pool->count(-1, LDAP_POOL_STAT_CHECKOUT_TIMEOUTS);
            return rc;
        }
        c->uses++;
        *out = c;
        return LDAP_SUCCESS;
    }
}

bool probe_if_due_locked(LDAPPool *pool, Lock &lock, int64_t deadline) noexcept {
    int server = pool->set.due_probe();
    if (server < 0) return false;
    // The probe is made only when the pool has room for its connection;
    // a full pool gives it the slot of the next connection returned.
    if (pool->total >= pool->opt(LDAP_POOL_OPT_MAX_CONNECTIONS) && pool->idle == nullptr) {
        pool->probe_wants_slot = true;
        return false;
    }
    unsigned long id = pool->next_id++;
    // The quarantine is taken up by this probe; until it ends, no other
    // thread probes the same server (its quarantine restarts, and a
    // success ends it).
    pool->set.failed(server);
    lock.unlock();
    pool->count(server, LDAP_POOL_STAT_PROBES);
    int64_t t0 = now_ms();
    LDAP *ld = nullptr;
    int rc = open_handle(pool, server, id, deadline, &ld);
    int64_t took = now_ms() - t0;
    if (rc == LDAP_SUCCESS) {
        pool->count(server, LDAP_POOL_STAT_CONNECTIONS_OPENED);
        ldap_unbind_ext(ld, nullptr, nullptr);
        pool->count(server, LDAP_POOL_STAT_CONNECTIONS_CLOSED);
    } else {
        pool->count(server, LDAP_POOL_STAT_CONNECT_FAILURES);
    }
    lock.lock();
    if (rc == LDAP_SUCCESS) {
        pool->set.succeeded(server, took);
    }
    return true;
}

Conn *find_out_locked(LDAPPool *pool, LDAP *ld) noexcept {
    for (int i = 0; i < pool->opt(LDAP_POOL_OPT_MAX_CONNECTIONS); i++) {
        Conn *c = pool->conns[i];
        if (c != nullptr && c->ld == ld && c->out) return c;
    }
    return nullptr;
}

void release_conn(LDAPPool *pool, Conn *c, int result) noexcept {
    Lock lock(pool->mu);
    pool->out--;
    int64_t now = now_ms();
    long max_age = pool->opt(LDAP_POOL_OPT_MAX_AGE_MS);
    long max_ops = pool->opt(LDAP_POOL_OPT_MAX_OPERATIONS);
    bool died = connection_died(result) || result == LDAP_LOCAL_ERROR;
    bool worn = (max_age > 0 && now - c->opened_ms >= max_age) || (max_ops > 0 && c->uses >= (uint64_t)max_ops);
    // A connection to a server the pool no longer uses (quarantined, or
    // not the failover server after a failback) is closed rather than
    // handed to a waiter, who opens one to a server in use in its slot;
    // so is one whose slot a due probe needs. Otherwise, under a steady
    // demand, the connections would never move.
    bool unwanted = !pool->set.usable(c->server, now);
    if (!died && !worn && !unwanted && pool->probe_wants_slot && pool->set.due_probe() >= 0) unwanted = true;
    pool->probe_wants_slot = false;
    if (!died && !worn && !unwanted && !pool->closing) {
        if (suspect_code(result)) c->suspect = true;
        if (result == LDAP_TIMEOUT) c->timed_out = true;
        put_back_locked(pool, c, now);
        return;
    }
    forget_conn_locked(pool, c);
    if (died) {
        pool->pending_replacements++;
        server_failed_locked(pool, c->server);
    }
    free_slot_locked(pool);
    // The pool is not released while the connection is being closed.
    pool->busy++;
    lock.unlock();
    close_conn(pool, c);
    lock.lock();
    pool->busy--;
    pool->settled.notify_all();
}

// ---- Operations the pool runs ----------------------------------------------

struct InternalOp {
    int (*run)(void *arg, LDAP *ld, int64_t deadline, OpNote *note) noexcept;
    void *arg;
};

struct UserOp {
    LDAPPoolOperationProc *proc;
    void *arg;
};

int run_user(void *arg, LDAP *ld, int64_t, OpNote *) noexcept {
    UserOp *op = static_cast<UserOp *>(arg);
    return op->proc(op->arg, ld);
}

int run_op(LDAPPool *pool, const char *operation, const char *dn, unsigned flags, InternalOp op, int timeout_ms,
           int *attemptsp, const char *filter) noexcept {
    if (attemptsp != nullptr) *attemptsp = 0;
    if (timeout_ms < 0) timeout_ms = static_cast<int>(pool->opt(LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS));
    int64_t deadline = now_ms() + timeout_ms;
    {
        Lock lock(pool->mu);
        if (pool->closing) return LDAP_UNAVAILABLE;
        pool->busy++;
    }
    struct Leave {
        LDAPPool *pool;
        ~Leave() {
            Lock lock(pool->mu);
            pool->busy--;
            pool->settled.notify_all();
        }
    } leave{pool};
    int rc = LDAP_OTHER;
    for (int attempt = 1; attempt <= 2; attempt++) {
        Conn *c = nullptr;
        int left = attempt == 1 ? timeout_ms : static_cast<int>(deadline - now_ms());
        // What is left of the time, at least a millisecond: 0 would let
        // a new connection take the whole connect timeout.
        rc = checkout_conn(pool, left < 1 ? 1 : left, &c);
        if (rc != LDAP_SUCCESS) return rc;
        if (attemptsp != nullptr) *attemptsp = attempt;
        OpNote note;
        note.filter = filter;
        long long start = wall_us();
        int64_t t0 = mono_us();
        rc = op.run(op.arg, c->ld, deadline, &note);
        int64_t took = mono_us() - t0;
        pool->log(operation, c->server, c, note, dn, rc, start, took);
        pool->count_result(c->server, rc, static_cast<uint64_t>(took));
        int server = c->server;
        release_conn(pool, c, rc);
        if (!connection_died(rc) || attempt == 2) break;
        if ((flags & LDAP_POOL_IDEMPOTENT) == 0) {
            pool->count(server, LDAP_POOL_STAT_NOT_RETRIED);
            break;
        }
        pool->count(server, LDAP_POOL_STAT_RETRIES);
    }
    return rc;
}

struct SearchArgs {
    const char *base;
    int scope;
    const char *filter;
    char **attrs;
    int attrsonly;
    LDAPControl **serverctrls;
    int sizelimit;
    LDAPMessage **res;
};

int run_search(void *arg, LDAP *ld, int64_t deadline, OpNote *note) noexcept {
    SearchArgs *a = static_cast<SearchArgs *>(arg);
    *a->res = nullptr;
    int msgid = -1;
    int rc = ldap_search_ext(ld, a->base, a->scope, a->filter, a->attrs, a->attrsonly, a->serverctrls, nullptr,
                             nullptr, a->sizelimit, &msgid);
    LDAPMessage *res = nullptr;
    rc = await_sent(ld, rc, msgid, deadline, note, &res);
    if (rc != LDAP_SUCCESS) return rc;
    for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain)
        if (m->lm_ber != nullptr) note->bytes += static_cast<unsigned long long>(m->lm_ber->ber_end - m->lm_ber->ber_buf);
    rc = ldap_result2error(ld, res, 0);
    *a->res = res;
    return rc;
}

struct WhoamiArgs {
    char **authzid;
};

int run_whoami(void *arg, LDAP *ld, int64_t deadline, OpNote *note) noexcept {
    WhoamiArgs *a = static_cast<WhoamiArgs *>(arg);
    int msgid = -1;
    int rc = ldap_whoami(ld, nullptr, nullptr, &msgid);
    LDAPMessage *res = nullptr;
    rc = await_sent(ld, rc, msgid, deadline, note, &res);
    if (rc != LDAP_SUCCESS) return rc;
    berval *id = nullptr;
    int parsed = ldap_parse_whoami(ld, res, &id);
    rc = ldap_result2error(ld, res, 1);
    if (parsed != LDAP_SUCCESS && rc == LDAP_SUCCESS) rc = parsed;
    if (rc == LDAP_SUCCESS) {
        size_t n = id != nullptr ? id->bv_len : 0;
        char *text = static_cast<char *>(std::malloc(n + 1));
        if (text == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            if (n > 0) std::memcpy(text, id->bv_val, n);
            text[n] = '\0';
            *a->authzid = text;
        }
    }
    if (id != nullptr) ber_bvfree(id);
    return rc;
}

struct CompareArgs {
    const char *dn;
    const char *attr;
    const berval *value;
};

int run_compare(void *arg, LDAP *ld, int64_t deadline, OpNote *note) noexcept {
    CompareArgs *a = static_cast<CompareArgs *>(arg);
    int msgid = -1;
    int rc = ldap_compare_ext(ld, a->dn, a->attr, a->value, nullptr, nullptr, &msgid);
    return answer_code(ld, rc, msgid, deadline, note);
}

// ---- Upkeep ---------------------------------------------------------------

// One round of upkeep: probes a due server, checks idle connections that
// have been idle for the check time, closes stale ones, and opens
// connections up to the minimum.
void maintain(LDAPPool *pool) noexcept {
    Lock lock(pool->mu);
    if (pool->closing) return;
    int64_t connect_deadline = now_ms() + pool->opt(LDAP_POOL_OPT_CONNECT_TIMEOUT_MS);
    probe_if_due_locked(pool, lock, connect_deadline);
    if (pool->closing) return;
    // The idle connections to look at are taken out of the list first, so
    // that checkouts meanwhile do not see them; their slots stay held.
    Conn *discard = nullptr;
    Conn *check = nullptr;
    int64_t now = now_ms();
    long check_idle = pool->opt(LDAP_POOL_OPT_CHECK_IDLE_MS);
    long max_idle = pool->opt(LDAP_POOL_OPT_MAX_IDLE_MS);
    long max_age = pool->opt(LDAP_POOL_OPT_MAX_AGE_MS);
    Conn **link = &pool->idle;
    while (*link != nullptr) {
        Conn *c = *link;
        bool stale = (max_idle > 0 && now - c->idle_since_ms >= max_idle) ||
                     (max_age > 0 && now - c->opened_ms >= max_age) || !pool->set.usable(c->server);
        bool due = now - c->idle_since_ms >= check_idle;
        if (!stale && !due) {
            link = &c->next_idle;
            continue;
        }
        *link = c->next_idle;
        if (stale) {
            forget_conn_locked(pool, c);
            c->next_idle = discard;
            discard = c;
        } else {
            c->out = true;
            pool->out++;
            c->next_idle = check;
            check = c;
        }
    }
    lock.unlock();
    int slots = 0;
    close_discarded(pool, discard, &slots);
    lock.lock();
    while (slots-- > 0) free_slot_locked(pool);
    lock.unlock();
    while (check != nullptr) {
        Conn *c = check;
        check = c->next_idle;
        c->next_idle = nullptr;
        c->idle_since_ms = 0;  // forces the check
        if (validate(pool, c, now_ms())) {
            release_conn(pool, c, LDAP_SUCCESS);
        } else {
            lock.lock();
            free_slot_locked(pool);
            lock.unlock();
        }
    }
    // The minimum of connections.
    for (;;) {
        lock.lock();
        bool below = !pool->closing && pool->total < pool->opt(LDAP_POOL_OPT_MIN_CONNECTIONS);
        if (below) pool->total++;
        lock.unlock();
        if (!below) break;
        Conn *c = nullptr;
        int rc = open_in_slot(pool, now_ms() + pool->opt(LDAP_POOL_OPT_CONNECT_TIMEOUT_MS), false, &c);
        if (rc != LDAP_SUCCESS) {
            lock.lock();
            free_slot_locked(pool);
            lock.unlock();
            break;
        }
    }
}

void *maintain_thread(void *arg) {
    LDAPPool *pool = static_cast<LDAPPool *>(arg);
    auto interval = std::chrono::milliseconds(pool->opt(LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS));
    for (;;) {
        {
            Lock lock(pool->mu);
            pool->wake.wait_for(lock, interval, [pool] { return pool->stop; });
            if (pool->stop) return nullptr;
        }
        maintain(pool);
    }
}

void free_pool(LDAPPool *pool) noexcept {
    while (pool->idle != nullptr) {
        Conn *c = pool->idle;
        pool->idle = c->next_idle;
        close_conn(pool, c);
    }
    if (pool->reader != nullptr) ldap_unbind_ext(pool->reader, nullptr, nullptr);
    std::free(pool->conns);
    delete pool;
}

bool valid_option(int option, long value) noexcept {
    if (option < 1 || option >= kOptions || value < 0) return false;
    switch (option) {
        case LDAP_POOL_OPT_MAX_CONNECTIONS: return value >= 1 && value <= 4096;
        case LDAP_POOL_OPT_MIN_CONNECTIONS: return value <= 4096;
        case LDAP_POOL_OPT_QUARANTINE_MIN_MS:
        case LDAP_POOL_OPT_QUARANTINE_MAX_MS:
        case LDAP_POOL_OPT_CONNECT_TIMEOUT_MS:
        case LDAP_POOL_OPT_OPERATION_TIMEOUT_MS:
        case LDAP_POOL_OPT_CHECK_TIMEOUT_MS: return value >= 1 && value <= 0x7fffffff;
        case LDAP_POOL_OPT_CHECK: return value == LDAP_POOL_CHECK_WHOAMI || value == LDAP_POOL_CHECK_ROOTDSE;
        case LDAP_POOL_OPT_POLICY: return value <= LDAP_POOL_FASTEST;
        case LDAP_POOL_OPT_TLS: return value <= LDAP_POOL_TLS_STARTTLS;
        default: return value <= 0x7fffffff;
    }
}

}  // namespace

struct ldap_pool_stats {
    int servers = 0;
    char *uris[kMaxServers] = {};
    Counters pool;
    Counters server[kMaxServers];
    ~ldap_pool_stats() {
        for (int i = 0; i < servers; i++) std::free(uris[i]);
    }
};

extern "C" {

LDAP_API int ldap_pool_config_new(LDAPPoolConfig **configp) {
    if (configp == nullptr) return LDAP_PARAM_ERROR;
    *configp = new (std::nothrow) ldap_pool_config;
    return *configp != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

LDAP_API void ldap_pool_config_free(LDAPPoolConfig *config) { delete config; }

LDAP_API int ldap_pool_config_add_uri(LDAPPoolConfig *config, const char *uris) {
    if (config == nullptr || uris == nullptr) return LDAP_PARAM_ERROR;
    const char *p = uris;
    int added = 0;
    for (;;) {
        while (*p == ' ' || *p == ',' || *p == '\t') p++;
        if (*p == '\0') break;
        const char *end = p;
        while (*end != '\0' && *end != ' ' && *end != ',' && *end != '\t') end++;
        size_t n = static_cast<size_t>(end - p);
        qorldap::CharPtr uri(static_cast<char *>(std::malloc(n + 1)));
        if (uri == nullptr) return LDAP_NO_MEMORY;
        std::memcpy(uri.get(), p, n);
        uri.get()[n] = '\0';
        LDAPURLDesc *desc = nullptr;
        if (ldap_url_parse(uri.get(), &desc) != LDAP_SUCCESS || config->servers >= kMaxServers) {
            if (desc != nullptr) ldap_free_urldesc(desc);
            // What this call added is taken back: the list is as it was.
            while (added-- > 0) std::free(config->uris[--config->servers]);
            return LDAP_PARAM_ERROR;
        }
        ldap_free_urldesc(desc);
        config->uris[config->servers++] = uri.release();
        added++;
        p = end;
    }
    return added > 0 ? LDAP_SUCCESS : LDAP_PARAM_ERROR;
}

LDAP_API int ldap_pool_config_add_domain(LDAPPoolConfig *config, const char *domain, int ldaps, int timeout_ms) {
    if (config == nullptr || domain == nullptr || *domain == '\0' || timeout_ms < 0) return LDAP_PARAM_ERROR;
    std::unique_ptr<qorldap::SrvSet> set(new (std::nothrow) qorldap::SrvSet);
    if (set == nullptr) return LDAP_NO_MEMORY;
    qorldap::SrvResolveOptions options;
    options.timeout_ms = timeout_ms;
    const char *service = ldaps != 0 ? "ldaps" : "ldap";
    switch (qorldap::lookup_srv(service, domain, options, set.get())) {
        case qorldap::SrvStatus::kFound: break;
        case qorldap::SrvStatus::kBadName: return LDAP_PARAM_ERROR;
        case qorldap::SrvStatus::kNoMemory: return LDAP_NO_MEMORY;
        default: return LDAP_UNAVAILABLE;
    }
    if (config->servers + static_cast<int>(set->count) > kMaxServers) return LDAP_PARAM_ERROR;
    qorldap::order_srv(set->records, set->count, qorldap::srv_random, nullptr);
    int first = config->servers;
    for (size_t i = 0; i < set->count; i++) {
        char uri[qorldap::kSrvTargetSize + 32];
        std::snprintf(uri, sizeof uri, "%s://%s:%u", service, set->records[i].target,
                      static_cast<unsigned>(set->records[i].port));
        char *copy = qorldap::dup_string(uri);
        if (copy == nullptr) {
            while (config->servers > first) std::free(config->uris[--config->servers]);
            return LDAP_NO_MEMORY;
        }
        config->uris[config->servers++] = copy;
    }
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_int(LDAPPoolConfig *config, int option, long value) {
    if (config == nullptr || !valid_option(option, value)) return LDAP_PARAM_ERROR;
    config->opt[option] = value;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_simple_bind(LDAPPoolConfig *config, const char *dn, const char *password) {
    if (config == nullptr) return LDAP_PARAM_ERROR;
    qorldap::CharPtr dn_copy(dn != nullptr ? qorldap::dup_string(dn) : nullptr);
    char *password_copy = password != nullptr ? qorldap::dup_string(password) : nullptr;
    if ((dn != nullptr && dn_copy == nullptr) || (password != nullptr && password_copy == nullptr)) {
        wipe_free(password_copy);
        return LDAP_NO_MEMORY;
    }
    config->clear_identity();
    config->bind = kBindSimple;
    config->dn = dn_copy.release();
    config->password = password_copy;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_credentials_proc(LDAPPoolConfig *config, LDAPPoolCredentialsProc *proc,
                                                   void *arg) {
    if (config == nullptr || proc == nullptr) return LDAP_PARAM_ERROR;
    config->clear_identity();
    config->bind = kBindProc;
    config->credentials = proc;
    config->credentials_arg = arg;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_sasl_bind(LDAPPoolConfig *config, const char *dn, const char *mechanism,
                                            unsigned flags, LDAPSaslInteractProc *interact, void *defaults) {
    if (config == nullptr || mechanism == nullptr || *mechanism == '\0') return LDAP_PARAM_ERROR;
    qorldap::CharPtr dn_copy(dn != nullptr ? qorldap::dup_string(dn) : nullptr);
    qorldap::CharPtr mech_copy(qorldap::dup_string(mechanism));
    if ((dn != nullptr && dn_copy == nullptr) || mech_copy == nullptr) return LDAP_NO_MEMORY;
    config->clear_identity();
    config->bind = kBindSasl;
    config->dn = dn_copy.release();
    config->mechanism = mech_copy.release();
    config->sasl_flags = flags;
    config->interact = interact;
    config->interact_defaults = defaults;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_setup_proc(LDAPPoolConfig *config, LDAPPoolSetupProc *proc, void *arg) {
    if (config == nullptr) return LDAP_PARAM_ERROR;
    config->setup = proc;
    config->setup_arg = arg;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_config_set_log_proc(LDAPPoolConfig *config, LDAPPoolLogProc *proc, void *arg) {
    if (config == nullptr) return LDAP_PARAM_ERROR;
    config->log = proc;
    config->log_arg = arg;
    return LDAP_SUCCESS;
}

LDAP_API char *ldap_pool_log_record_json(const LDAPPoolLogRecord *record) {
    if (record == nullptr) return nullptr;
    qorldap::JsonText out;
    out.open('{');
    out.key("time_us");
    out.number(record->time_us);
    out.key("server");
    out.string(record->server);
    out.key("connection");
    out.unsigned_number(record->connection);
    out.key("msgid");
    out.number(record->msgid);
    out.key("operation");
    out.string(record->operation);
    // The texts go through the redaction again: a record made by the
    // caller gets the same protection.
    qorldap::CharPtr dn(qorldap::redact_secrets(record->dn));
    qorldap::CharPtr filter(qorldap::redact_secrets(record->filter));
    out.key("dn");
    out.string(dn.get());
    out.key("filter");
    out.string(filter.get());
    out.key("result");
    out.number(record->result);
    out.key("duration_us");
    out.number(record->duration_us);
    out.key("bytes");
    out.unsigned_number(record->bytes);
    out.close('}');
    out.raw("\n");
    return out.take();
}

LDAP_API void ldap_pool_log_jsonl(void *arg, const LDAPPoolLogRecord *record) {
    FILE *file = static_cast<FILE *>(arg);
    if (file == nullptr) return;
    qorldap::CharPtr line(ldap_pool_log_record_json(record));
    if (line == nullptr) return;
    flockfile(file);
    fputs(line.get(), file);
    fflush(file);
    funlockfile(file);
}

LDAP_API int ldap_pool_new(LDAPPool **poolp, const LDAPPoolConfig *config) {
    if (poolp == nullptr) return LDAP_PARAM_ERROR;
    *poolp = nullptr;
    if (config == nullptr || config->servers < 1 ||
        config->opt[LDAP_POOL_OPT_MIN_CONNECTIONS] > config->opt[LDAP_POOL_OPT_MAX_CONNECTIONS])
        return LDAP_PARAM_ERROR;
    if (config->bind == kBindProc && config->credentials == nullptr) return LDAP_PARAM_ERROR;
    qorldap::ServerSetSettings settings;
    settings.policy = static_cast<int>(config->opt[LDAP_POOL_OPT_POLICY]);
    settings.quarantine_min_ms = config->opt[LDAP_POOL_OPT_QUARANTINE_MIN_MS];
    settings.quarantine_max_ms = config->opt[LDAP_POOL_OPT_QUARANTINE_MAX_MS];
    settings.failback_ms = config->opt[LDAP_POOL_OPT_FAILBACK_MS];
    LDAPPool *pool = new (std::nothrow) ldap_pool(config->servers, settings);
    if (pool == nullptr) return LDAP_NO_MEMORY;
    size_t slots = static_cast<size_t>(config->opt[LDAP_POOL_OPT_MAX_CONNECTIONS]);
    pool->conns = static_cast<Conn **>(std::calloc(slots, sizeof(Conn *)));
    if (pool->conns == nullptr || !pool->cfg.copy_from(*config) ||
        ldap_initialize(&pool->reader, config->uris[0]) != LDAP_SUCCESS) {
        free_pool(pool);
        return LDAP_NO_MEMORY;
    }
    // The minimum, opened now; what cannot be opened is left to the upkeep
    // (or to checkouts).
    maintain(pool);
    if (pool->opt(LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS) > 0) {
        if (pthread_create(&pool->thread, nullptr, maintain_thread, pool) != 0) {
            free_pool(pool);
            return LDAP_LOCAL_ERROR;
        }
        pool->has_thread = true;
    }
    *poolp = pool;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_destroy(LDAPPool *pool, int timeout_ms) {
    if (pool == nullptr) return LDAP_SUCCESS;
    if (timeout_ms < 0) timeout_ms = static_cast<int>(pool->opt(LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS));
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    {
        Lock lock(pool->mu);
        pool->closing = true;
        pool->stop = true;
        for (Waiter *w = pool->head; w != nullptr; w = w->next) w->cv.notify_one();
        pool->wake.notify_all();
    }
    if (pool->has_thread && !pool->thread_joined) {
        // The thread may be opening a connection (within the connect
        // timeout): it is waited for no longer than the rest.
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        if (pthread_timedjoin_np(pool->thread, nullptr, &until) != 0) return LDAP_TIMEOUT;
        pool->thread_joined = true;
    }
    {
        Lock lock(pool->mu);
        bool done = pool->settled.wait_until(lock, limit, [pool] { return pool->out == 0 && pool->busy == 0; });
        if (!done) return LDAP_TIMEOUT;
    }
    free_pool(pool);
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_checkout(LDAPPool *pool, int timeout_ms, LDAP **ldp) {
    if (ldp == nullptr) return LDAP_PARAM_ERROR;
    *ldp = nullptr;
    if (pool == nullptr) return LDAP_PARAM_ERROR;
    Conn *c = nullptr;
    int rc = checkout_conn(pool, timeout_ms, &c);
    if (rc == LDAP_SUCCESS) *ldp = c->ld;
    return rc;
}

LDAP_API int ldap_pool_release(LDAPPool *pool, LDAP *ld, int result) {
    if (pool == nullptr || ld == nullptr) return LDAP_PARAM_ERROR;
    Conn *c;
    {
        Lock lock(pool->mu);
        c = find_out_locked(pool, ld);
    }
    if (c == nullptr) return LDAP_PARAM_ERROR;
    release_conn(pool, c, result);
    return LDAP_SUCCESS;
}

LDAP_API int ldap_pool_run(LDAPPool *pool, const char *operation, const char *dn, unsigned flags,
                           LDAPPoolOperationProc *proc, void *arg, int timeout_ms, int *attemptsp) {
    if (attemptsp != nullptr) *attemptsp = 0;
    if (pool == nullptr || proc == nullptr) return LDAP_PARAM_ERROR;
    UserOp op{proc, arg};
    return run_op(pool, operation != nullptr ? operation : "run", dn, flags, InternalOp{run_user, &op}, timeout_ms,
                  attemptsp, nullptr);
}

LDAP_API int ldap_pool_search_s(LDAPPool *pool, const char *base, int scope, const char *filter, char **attrs,
                                int attrsonly, LDAPControl **serverctrls, int sizelimit, int timeout_ms,
                                LDAPMessage **res) {
    if (res == nullptr) return LDAP_PARAM_ERROR;
    *res = nullptr;
    if (pool == nullptr) return LDAP_PARAM_ERROR;
    SearchArgs a{base, scope, filter, attrs, attrsonly, serverctrls, sizelimit, res};
    int rc = run_op(pool, "search", base, LDAP_POOL_IDEMPOTENT, InternalOp{run_search, &a}, timeout_ms, nullptr,
                    filter != nullptr ? filter : "(objectClass=*)");
    return rc;
}

LDAP_API int ldap_pool_whoami_s(LDAPPool *pool, int timeout_ms, char **authzid) {
    if (authzid == nullptr) return LDAP_PARAM_ERROR;
    *authzid = nullptr;
    if (pool == nullptr) return LDAP_PARAM_ERROR;
    WhoamiArgs a{authzid};
    return run_op(pool, "whoami", nullptr, LDAP_POOL_IDEMPOTENT, InternalOp{run_whoami, &a}, timeout_ms, nullptr,
                  nullptr);
}

LDAP_API int ldap_pool_compare_s(LDAPPool *pool, const char *dn, const char *attr, const struct berval *value,
                                 int timeout_ms) {
    if (pool == nullptr || dn == nullptr || attr == nullptr || value == nullptr) return LDAP_PARAM_ERROR;
    CompareArgs a{dn, attr, value};
    return run_op(pool, "compare", dn, LDAP_POOL_IDEMPOTENT, InternalOp{run_compare, &a}, timeout_ms, nullptr,
                  nullptr);
}

LDAP_API LDAP *ldap_pool_reader(LDAPPool *pool) { return pool != nullptr ? pool->reader : nullptr; }

LDAP_API int ldap_pool_get_stats(LDAPPool *pool, LDAPPoolStats **statsp) {
    if (statsp == nullptr) return LDAP_PARAM_ERROR;
    *statsp = nullptr;
    if (pool == nullptr) return LDAP_PARAM_ERROR;
    std::unique_ptr<ldap_pool_stats> s(new (std::nothrow) ldap_pool_stats);
    if (s == nullptr) return LDAP_NO_MEMORY;
    for (int i = 0; i < pool->cfg.servers; i++) {
        s->uris[i] = qorldap::dup_string(pool->cfg.uris[i]);
        if (s->uris[i] == nullptr) return LDAP_NO_MEMORY;
        s->servers = i + 1;
    }
    {
        Lock lock(pool->mu);
        std::lock_guard<std::mutex> stats_lock(pool->stats_mu);
        s->pool = pool->pool_counters;
        int open = 0;
        for (int i = 0; i < s->servers; i++) {
            s->server[i] = pool->server_counters[i];
            s->server[i].value[LDAP_POOL_STAT_OPEN_CONNECTIONS] = pool->open_count[i];
            s->server[i].value[LDAP_POOL_STAT_QUARANTINED] = pool->set.quarantined(i) ? 1 : 0;
            open += static_cast<int>(pool->open_count[i]);
        }
        s->pool.value[LDAP_POOL_STAT_OPEN_CONNECTIONS] = static_cast<uint64_t>(open);
        s->pool.value[LDAP_POOL_STAT_FAILOVERS] = pool->set.failovers();
        s->pool.value[LDAP_POOL_STAT_FAILBACKS] = pool->set.failbacks();
    }
    for (int i = -1; i < s->servers; i++) {
        Counters &c = i < 0 ? s->pool : s->server[i];
        c.value[LDAP_POOL_STAT_LATENCY_P50_US] = c.latency.quantile(0.5);
        c.value[LDAP_POOL_STAT_LATENCY_P99_US] = c.latency.quantile(0.99);
        c.value[LDAP_POOL_STAT_LATENCY_MAX_US] = c.latency.max();
    }
    *statsp = s.release();
    return LDAP_SUCCESS;
}

LDAP_API void ldap_pool_stats_free(LDAPPoolStats *stats) { delete stats; }

LDAP_API int ldap_pool_stats_servers(const LDAPPoolStats *stats) { return stats != nullptr ? stats->servers : 0; }

LDAP_API const char *ldap_pool_stats_server_uri(const LDAPPoolStats *stats, int server) {
    if (stats == nullptr || server < 0 || server >= stats->servers) return nullptr;
    return stats->uris[server];
}

LDAP_API unsigned long long ldap_pool_stats_get(const LDAPPoolStats *stats, int server, int counter) {
    if (stats == nullptr || counter < 0 || counter >= LDAP_POOL_STAT_COUNT || server < -1 ||
        server >= stats->servers)
        return 0;
    return server < 0 ? stats->pool.value[counter] : stats->server[server].value[counter];
}

LDAP_API unsigned long long ldap_pool_stats_result(const LDAPPoolStats *stats, int server, int code) {
    if (stats == nullptr || server < -1 || server >= stats->servers) return 0;
    return server < 0 ? stats->pool.result(code) : stats->server[server].result(code);
}

LDAP_API char *ldap_pool_stats_json(const LDAPPoolStats *stats) {
    if (stats == nullptr) return nullptr;
    qorldap::JsonText out;
    out.open('{');
    qorldap::counters_json(out, stats->pool, true);
    out.key("servers");
    out.open('[');
    for (int i = 0; i < stats->servers; i++) {
        if (i > 0) out.raw(",");
        out.open('{');
        out.key("uri");
        out.string(stats->uris[i]);
        qorldap::counters_json(out, stats->server[i], false);
        out.close('}');
    }
    out.close(']');
    out.close('}');
    return out.take();
}

}  // extern "C"
