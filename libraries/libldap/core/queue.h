// queue.h: a handle's exchange record, made of its response queue and of how
// it sets up its connection.
//
// The record (struct ldapreq, hung off ld_requests and made on first use)
// holds the handle's exchange limits and two parts of their own.
//
// The response queue (qorldap::ResponseQueue) knows which message ids have a
// request waiting for its result and holds the results that arrived and were
// not yet handed out. Results are kept in their order of arrival, linked
// from ld_responses through lm_next as before; the messages of one result
// hang off its first message through lm_chain. Beside that list the queue
// keeps an index from message id to its results and the complete results in
// arrival order, so that finding the answer for an id, appending to a result
// and handing one out take constant time (logarithmic for the first complete
// result of any id), however many results are queued. It also keeps the
// threads that wait for the one reading the connection.
//
// What a server can make the queue hold is bounded by the handle's limits:
// messages for ids that no request waits for (by count and by bytes), and
// the bytes of any one result. Past a bound the exchange closes the
// connection.
//
// The connection setup (qorldap::ConnectionSetup) says how a new connection
// is opened and secured, and holds the deadline of the one being opened.
#ifndef QORLDAP_LIBLDAP_QUEUE_H
#define QORLDAP_LIBLDAP_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <pthread.h>

#include "deadline.h"
#include "handle_options.h"
#include "ldap-int.h"
#include "tlscontext.h"

namespace qorldap {

// The limits a handle starts with.
constexpr LDAPExchangeLimits kDefaultLimits = {10000, size_t{64} << 20, size_t{256} << 20, 30000, 0};
constexpr TimeLimits kDefaultTimeLimits = {{true, {30, 0}}, {false, {0, 0}}};

// The milliseconds that LDAPExchangeLimits shows for limit: 0 for none, -1
// for one that only looks, else at least 1 (rounded up, LONG_MAX at most).
long limit_ms(const TimeLimit &limit) noexcept;

// Makes the time limits agree with the milliseconds of limits, keeping each
// one whose milliseconds show it already (so that a limit set to the
// microsecond survives a change of the other fields).
void follow_limits(TimeLimits *time_limits, const LDAPExchangeLimits &limits) noexcept;

// Bytes a queued message counts for: its encoding and the records around it.
size_t message_cost(const LDAPMessage *msg) noexcept;

// kDropped: the message belongs to an abandoned request and was not queued
// (the caller releases it).
enum class Enqueued { kOk, kDropped, kNoMemory, kUnsolicitedBound, kResultBound };

// The results queued for a handle and the requests waiting for theirs.
struct ResponseQueue {
    explicit ResponseQueue(LDAP *owner) noexcept : ld(owner) {}
    ~ResponseQueue() { clear(); }
    ResponseQueue(const ResponseQueue &) = delete;
    ResponseQueue &operator=(const ResponseQueue &) = delete;

    // Records that a request with msgid waits for its result. False when
    // memory runs out.
    bool note_sent(int msgid) noexcept;
    // True while msgid has a request waiting or results queued.
    bool in_use(int msgid) const noexcept { return find(msgid) != nullptr; }

    // Adds the received message msg to the result of its id that is still
    // open, or starts a new result at the end of the queue, within the
    // bounds of limits. On kOk the queue owns msg; otherwise the caller keeps
    // it and nothing changed.
    Enqueued enqueue(LDAPMessage *msg, const LDAPExchangeLimits &limits) noexcept;

    // Takes the answer for msgid (LDAP_RES_ANY for any) out of the queue, or
    // returns nullptr: with all, the first complete result; without, the
    // first message (the rest of its result stays in its place).
    LDAPMessage *take(int msgid, int all) noexcept;

    // True when msg, just queued, makes take(msgid, all) find an answer that
    // it did not find before msg arrived.
    static bool answers(const LDAPMessage *msg, int msgid, int all) noexcept;

    // Forgets the request msgid: what is queued for it is released, and
    // what still arrives for it is dropped until its final message.
    void abandon(int msgid) noexcept;

    // Drops every queued result and every waiting request.
    void clear() noexcept;

    size_t unsolicited_messages() const noexcept { return unsolicited_messages_; }

    // Sleeps, under the handle's lock (let go of meanwhile), until a message
    // that may answer take(msgid, all) was queued, until nobody reads the
    // connection any more, or until the end of slice; each waiting thread
    // sleeps on a condition of its own, so that a message wakes only the
    // threads it may answer.
    void wait(pthread_mutex_t *mutex, int msgid, int all, const Deadline &slice) noexcept;
    // Wakes the waiters that msg, just queued, may answer.
    void wake_answered(const LDAPMessage *msg) noexcept;
    // Wakes one waiter when nobody reads the connection, so that it takes
    // over reading (or finds its answer).
    void wake_successor() noexcept;
    // Wakes every waiter (the connection went).
    void wake_all() noexcept;

    // Marks the handle as one whose threads may sleep while another reads.
    bool init_waiting() noexcept {
        waiting_ready = true;
        return true;
    }

    // The handle whose ld_responses lists the queue.
    LDAP *ld;
    // One thread at a time reads the connection (the reader), polling
    // without the handle's lock; the others wait (see wait()).
    bool reader_active = false;
    bool waiting_ready = false;

  private:
    struct Result {
        LDAPMessage *head;
        LDAPMessage *tail;
        Result *prev;     // arrival order
        Result *next;
        Result *id_next;  // the next result of the same message id
        uint64_t seq;
        size_t bytes;
        int msgid;
        size_t heap_index;
        bool complete;
        bool unsolicited;
    };
    // What the index knows of one message id; msgid -1 marks a free slot.
    struct IdEntry {
        int msgid;
        bool outstanding;
        bool abandoned;
        Result *first;
        Result *last;
    };

    // The index: open addressing with linear probing, at most half full.
    IdEntry *find(int msgid) const noexcept;
    IdEntry *insert(int msgid) noexcept;
    void erase(IdEntry *entry) noexcept;
    bool grow() noexcept;

    // The complete results, a binary heap ordered by arrival.
    bool heap_push(Result *r) noexcept;
    void heap_erase(Result *r) noexcept;
    void heap_place(size_t i, Result *r) noexcept;
    void sift_up(size_t i) noexcept;
    void sift_down(size_t i) noexcept;

    void link_head(Result *r) noexcept;
    void remove(Result *r) noexcept;
    void uncount(const Result *r, size_t cost) noexcept;

    IdEntry *slots_ = nullptr;
    size_t slot_count_ = 0;  // a power of two, or 0
    size_t used_ = 0;
    Result **heap_ = nullptr;
    size_t heap_size_ = 0;
    size_t heap_room_ = 0;
    Result *first_ = nullptr;
    Result *last_ = nullptr;
    uint64_t next_seq_ = 0;
    size_t unsolicited_messages_ = 0;
    size_t unsolicited_bytes_ = 0;
    // The threads in wait(), in the order they began to wait; each record
    // lives on its thread's stack.
    struct Waiter {
        int msgid;
        int all;
        bool signalled;
        pthread_cond_t cond;
        Waiter *prev;
        Waiter *next;
    };
    void signal(Waiter *w) noexcept;
    Waiter *waiters_first_ = nullptr;
    Waiter *waiters_last_ = nullptr;
};

// Owns the TLS state of a handle (tlscontext.h) through the function that
// releases it, set together with the state.
struct TlsStateHolder {
    TlsStateHolder() noexcept = default;
    ~TlsStateHolder() {
        if (release != nullptr) release(state);
    }
    TlsStateHolder(const TlsStateHolder &) = delete;
    TlsStateHolder &operator=(const TlsStateHolder &) = delete;

    TlsHandleState *state = nullptr;
    void (*release)(TlsHandleState *state) noexcept = nullptr;
};

// How a handle's connection is set up whenever the handle opens one (at the
// first request, and again after the connection went).
struct ConnectionSetup {
    ConnectionSetup() noexcept = default;
    ~ConnectionSetup() {
        if (free_hook_data != nullptr) free_hook_data(hook_data);
    }
    ConnectionSetup(const ConnectionSetup &) = delete;
    ConnectionSetup &operator=(const ConnectionSetup &) = delete;

    // A handle made from a list of URLs opens its connection through
    // open_hook, which tries them in turn (NULL: ld_host and ld_defport);
    // hook_data is its list, released with free_hook_data.
    int (*open_hook)(LDAP *ld) noexcept = nullptr;
    void *hook_data = nullptr;
    void (*free_hook_data)(void *data) noexcept = nullptr;
    // How new connections are secured: -1 as the handle's SSL settings say,
    // 0 never, 1 always.
    int tls_choice = -1;
    // The Unix-domain socket the next connection opens (an ldapi:// URL's
    // path, which the hook's data owns), instead of ld_host and ld_defport;
    // nullptr for TCP.
    const char *local_path = nullptr;
    // The connection last opened went to local_path: it is not secured.
    bool local_connection = false;
    // The limit of the connection being opened, while a call opens one.
    Deadline deadline;
    bool in_progress = false;
    // URLs the hook passes over before it tries one (failover to the URL
    // after the one that stayed silent); the hook sets url_index to the
    // position of the URL it connected to and more_urls when others follow.
    size_t skip_urls = 0;
    size_t url_index = 0;
    bool more_urls = false;
    // Set once StartTLS secured a connection of the handle (not an ldaps://
    // one): every new plain connection runs it (the hook sends the request
    // and installs TLS) before anything else is written on it; a failure
    // closes the connection, so that nothing goes in the clear.
    int (*start_tls_hook)(LDAP *ld) noexcept = nullptr;
    bool running_start_tls = false;
};

// The first request written on a connection opened from a list of URLs,
// kept until the server answers anything on that connection: when nothing
// came within the first-answer limit, an idempotent request is written
// again, with the same message id, on the connection to the next URL; any
// other fails with LDAP_TIMEOUT, sent once. Its bytes (maybe a bind's
// password) are wiped when they go.
struct FirstAnswer {
    FirstAnswer() noexcept = default;
    ~FirstAnswer() { forget(); }
    FirstAnswer(const FirstAnswer &) = delete;
    FirstAnswer &operator=(const FirstAnswer &) = delete;

    void forget() noexcept;

    // A request is on a fresh connection and nothing has come back yet.
    bool pending = false;
    bool idempotent = false;
    // A second request was written meanwhile: no request is written again.
    bool crowded = false;
    int msgid = 0;
    unsigned char *bytes = nullptr;  // of the C allocator
    size_t len = 0;
    Deadline deadline;
};

// What the handle's binds made of its connection. A bind counts once the
// server accepted it: a simple bind with a DN and a password, or a SASL
// bind; a failed bind leaves the connection anonymous (RFC 4511 4.2.1),
// and so does an anonymous one. When a connection bound in that way is
// lost, the handle refuses to go on anonymously: the next operation
// reconnects and rebinds (the record's rebind hook, else the application's
// rebind procedure) or fails with LDAP_SERVER_DOWN until a bind is sent.
struct BindState {
    BindState() noexcept = default;
    ~BindState() { clear(); }
    BindState(const BindState &) = delete;
    BindState &operator=(const BindState &) = delete;

    void clear() noexcept {
        std::free(pending_name);
        std::free(bound_name);
        std::free(lost_name);
        pending_name = bound_name = lost_name = nullptr;
        pending_msgid = 0;
        bound = lost = false;
    }

    // The bind request waiting for its answer (0: none), whether it counts
    // when accepted, and the identity it names (a DN, or "SASL mechanism"
    // text; never a credential); a block of the C allocator.
    int pending_msgid = 0;
    bool pending_counts = false;
    char *pending_name = nullptr;
    // The open connection is bound as bound_name.
    bool bound = false;
    char *bound_name = nullptr;
    // The bound connection went: operations fail or rebind (see above);
    // lost_name is the identity it was bound as.
    bool lost = false;
    char *lost_name = nullptr;
    // A rebind runs on the thread rebinder; its own bind and the requests
    // it sends pass, other threads' requests are refused meanwhile (the
    // handle's lock is let go while an application's procedure runs).
    bool rebinding = false;
    pthread_t rebinder{};
};

}  // namespace qorldap

// The handle's exchange record. The parts live in the record itself, so
// that reaching the queue from the handle costs what it did.
struct ldapreq {
    explicit ldapreq(LDAP *owner) noexcept : queue(owner) {}

    LDAPExchangeLimits limits = qorldap::kDefaultLimits;
    // Its time limits as set; limits shows them in milliseconds.
    qorldap::TimeLimits time_limits = qorldap::kDefaultTimeLimits;
    // What ldap_set_rebind_proc gave: called after a lost bound connection
    // and, with LDAP_OPT_REFERRALS on, for the referrals the synchronous
    // operations follow (operations/referral.h).
    LDAP_REBIND_PROC *rebind_proc = nullptr;
    void *rebind_params = nullptr;
    // The rebind hook: when set, it is called instead of the application's
    // rebind procedure after a bound connection was lost and a new one was
    // opened (the connection is open, nothing was sent on it but StartTLS),
    // so that a pool of connections or another owner of the handle can bind
    // it again itself, e.g. with credentials it keeps. It is called with the
    // handle's lock held and must bind through the library's internal,
    // unlocked paths (simple_bind_direct and the like), never through a
    // public call on ld; rebind_hook_data is its own and is not released by
    // the handle. It returns LDAP_SUCCESS once the connection is bound, or
    // the code the waiting operation then fails with (the connection is
    // closed again and the handle stays lost).
    int (*rebind_hook)(LDAP *ld, void *data) noexcept = nullptr;
    void *rebind_hook_data = nullptr;
    qorldap::BindState bind;
    qorldap::FirstAnswer first_answer;
    // Declared before the queue, so that the queue is cleared before the
    // setup releases its hook data.
    qorldap::ConnectionSetup setup;
    qorldap::ResponseQueue queue;
    qorldap::HandleOptions options;
    // The default search base of programs (LDAP_OPT_DEFBASE), or none; a
    // block of the C allocator, released with the record.
    char *defbase = nullptr;
    qorldap::SaslBindState sasl_bind;
    // The handle's TLS settings and contexts (tlscontext.h), made with the
    // handle's defaults.
    qorldap::TlsStateHolder tls;
    // An asynchronous SASL bind in progress (sasl_interactive.cpp), which
    // ldap_unbind ends through end_sasl_exchange before it takes the lock.
    void *sasl_exchange = nullptr;
    void (*end_sasl_exchange)(LDAP *ld) noexcept = nullptr;
};

namespace qorldap {

// The handle's record, made on first use; nullptr when memory runs out.
ldapreq *exchange_state(LDAP *ld) noexcept;

// Releases the handle's record with everything queued in it.
void free_exchange_state(LDAP *ld) noexcept;

// The next message id for a request of ld: one past the last, wrapping from
// 2^31-1 to 1 (0 belongs to the server's notices), passing over ids that
// still have a request waiting or results queued. Stored in ld_msgid.
int next_msgid(LDAP *ld) noexcept;

// Opens the handle's connection to ld_host and ld_defport (or to its setup's
// local_path) and secures it as
// its setup's tls_choice says, within the network timeout. LDAP_SUCCESS,
// LDAP_SERVER_DOWN, or the failure of the securing (the connection is then
// closed again). Caller holds the lock.
int open_handle_connection(LDAP *ld) noexcept;

// Ends what the handle's binds made of its connection without calling it
// lost: for a close that the library or the application chose (an unbind,
// a SASL exchange the library refused half-way), after which the next
// connection is anonymous as the caller was told. Caller holds the lock.
void forget_bind(LDAP *ld) noexcept;

// The time in milliseconds that the TLS handshake of the connection being
// opened may take (at least 1), or 0 for no limit.
int handshake_limit_ms(LDAP *ld) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_QUEUE_H
