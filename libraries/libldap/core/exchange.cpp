// exchange.cpp: the message exchange between a handle and its server.
//
// Requests arrive here encoded; the exchange opens the connection when there
// is none, writes the request and reads the message id back from it. The
// connection of an SSL handle is secured as soon as it is opened, before
// anything is written on it, and its secure socket goes when it is closed.
// Responses are read from the connection into an input buffer, cut into
// LDAPMessages as soon as they are complete, and either handed to the caller
// of ldap_result or queued on the handle (ld_responses) for a later call.
//
// The input buffer of a connection lives in its Sockbuf's sb_ber, used as a
// plain byte buffer: ber_buf is the start of the block, ber_ptr the first byte
// not yet cut into a message, ber_rwptr the end of the bytes received and
// ber_end the end of the block. The block grows only as bytes arrive (doubling,
// never beyond the message being read), so a peer that announces a huge
// message cannot make the library allocate it up front. A message whose
// contents exceed sb_max_incoming (when positive, else 64 MiB) or that uses
// an indefinite length is refused: the stream cannot be resynchronised, so the
// connection is closed.
//
// The queue (queue.h): ld_responses links results through lm_next; the
// messages of one result hang off its first message through lm_chain. Search
// entries (0x64), search references (0x73) and intermediate responses (0x79)
// are chained until the final message of their message id arrives (any other
// type), which completes the result. An unsolicited notification (message id
// 0) ends every wait: the server is going away, so its text is kept in
// ld_error and the connection is closed. What the queue holds is bounded; a
// server that sends past a bound loses its connection.
//
// Time: a call takes one deadline when it starts. Sending derives it from the
// handle's network timeout (connect, TLS handshake and write); ldap_result
// from its timeout, and checks it after every message it cuts and before
// every read, so a server that keeps sending cannot hold the caller.
//
// Request buffers are wiped before they are released: a bind request holds a
// password. Received messages are read through the BER codec, on copies of
// their elements, so that a message handed out keeps its position.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "callframe.h"
#include "ldap-int.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "result.h"
#include "sockio.h"
#include "sslconn.h"
#include "trace.h"

namespace {

using qorldap::read_result_head;
using qorldap::ResultHead;
using qorldap::unique_free;

constexpr size_t kDefaultMaxIncoming = size_t{64} << 20;
// The largest limit sb_max_incoming can set: a whole message (header
// included) must fit a ber_len_t.
constexpr size_t kMaxIncomingCeiling = 0xFFFFFFF0U;
constexpr size_t kInitialInput = 16 * 1024;
// An empty input block larger than this is released instead of kept.
constexpr size_t kKeepInput = 64 * 1024;

constexpr int kTagSequence = 0x30;

// ---- Reading what the server sent --------------------------------------------
//
// A whole message is read through the BER codec; only the framing of the
// input, which must cope with messages not yet complete, reads a length
// itself.

enum class Length { kOk, kShort, kBad };

// Decodes a definite length at p (avail bytes there) into *len, the bytes it
// took into *used. Lengths of more than four octets, the indefinite form and
// the reserved 0xff are refused.
Length decode_length(const unsigned char *p, size_t avail, size_t *len, size_t *used) {
    if (avail == 0) return Length::kShort;
    unsigned first = p[0];
    if (first < 0x80) {
        *len = first;
        *used = 1;
        return Length::kOk;
    }
    size_t count = first & 0x7f;
    if (count == 0 || count > 4) return Length::kBad;
    if (avail < 1 + count) return Length::kShort;
    size_t value = 0;
    for (size_t i = 1; i <= count; i++) value = (value << 8) | p[i];
    *len = value;
    *used = 1 + count;
    return Length::kOk;
}

// A reading element over n bytes that the caller keeps (the codec reads a
// hand-filled element that has its buffer pointers set and no builder).
BerElement reader_over(const char *bytes, size_t n) {
    BerElement ber{};
    ber.ber_buf = ber.ber_ptr = const_cast<char *>(bytes);
    ber.ber_end = ber.ber_buf + n;
    return ber;
}

// Reads the envelope of the LDAPMessage that fills ber exactly: the
// SEQUENCE, the message id (0 .. 2^31-1) and the tag of the protocol
// operation, an application-class element with a single-octet tag. Leaves
// ber at the protocol operation.
bool read_envelope(BerElement *ber, int *msgid, ber_tag_t *op_tag) {
    ber_len_t len;
    if (ber_skip_tag(ber, &len) != LBER_SEQUENCE || len != static_cast<size_t>(ber->ber_end - ber->ber_ptr))
        return false;
    ber_int_t id;
    if (ber_peek_tag(ber, &len) != LBER_INTEGER || len > 4 || ber_scanf(ber, "i", &id) == LBER_ERROR || id < 0)
        return false;
    ber_tag_t op = ber_peek_tag(ber, &len);
    if (op == LBER_DEFAULT || op > 0xff || (op & 0xc0) != 0x40) return false;
    *msgid = static_cast<int>(id);
    *op_tag = op;
    return true;
}

void replace_string(char **field, char *value) {
    std::free(*field);
    *field = value;
}

// ---- Messages ----------------------------------------------------------------

void free_message(LDAPMessage *msg) {
    ber_free(msg->lm_ber, 1);
    std::free(msg);
}

void free_chain(LDAPMessage *msg) {
    while (msg != nullptr) {
        LDAPMessage *next = msg->lm_chain;
        free_message(msg);
        msg = next;
    }
}

// ---- The input buffer -------------------------------------------------------

size_t incoming_limit(const Sockbuf *sb) {
    if (sb->sb_max_incoming <= 0) return kDefaultMaxIncoming;
    unsigned long limit = static_cast<unsigned long>(sb->sb_max_incoming);
    return limit < kMaxIncomingCeiling ? limit : kMaxIncomingCeiling;
}

void release_input(Sockbuf *sb) {
    BerElement &in = sb->sb_ber;
    std::free(in.ber_buf);
    in.ber_buf = in.ber_ptr = in.ber_rwptr = in.ber_end = nullptr;
}

size_t input_available(const Sockbuf *sb) {
    return static_cast<size_t>(sb->sb_ber.ber_rwptr - sb->sb_ber.ber_ptr);
}

// Marks total bytes at the front of the input as used.
void consume_input(Sockbuf *sb, size_t total) {
    BerElement &in = sb->sb_ber;
    in.ber_ptr += total;
    if (in.ber_ptr != in.ber_rwptr) return;
    if (static_cast<size_t>(in.ber_end - in.ber_buf) > kKeepInput) {
        release_input(sb);
        return;
    }
    in.ber_ptr = in.ber_rwptr = in.ber_buf;
}

// Makes room for at least one more byte of input. needed is the size of the
// message being read (0 while its header is incomplete); the block does not
// grow beyond it.
bool make_room(Sockbuf *sb, size_t needed) {
    BerElement &in = sb->sb_ber;
    size_t have = input_available(sb);
    if (in.ber_ptr != in.ber_buf) {
        if (have > 0) std::memmove(in.ber_buf, in.ber_ptr, have);
        in.ber_ptr = in.ber_buf;
        in.ber_rwptr = in.ber_buf + have;
    }
    if (in.ber_rwptr != in.ber_end) return true;
    size_t capacity = static_cast<size_t>(in.ber_end - in.ber_buf);
    size_t grown = capacity == 0 ? kInitialInput : capacity * 2;
    if (needed > capacity && grown > needed) grown = needed;
    char *block = static_cast<char *>(std::realloc(in.ber_buf, grown));
    if (block == nullptr) return false;
    in.ber_buf = in.ber_ptr = block;
    in.ber_rwptr = block + have;
    in.ber_end = block + grown;
    return true;
}

enum class Cut { kMessage, kIncomplete, kGarbage, kNoMemory };

// Builds the LDAPMessage of the complete message of total bytes at bytes.
Cut make_message(const unsigned char *bytes, size_t total, LDAPMessage **out) {
    const char *text = reinterpret_cast<const char *>(bytes);
    BerElement envelope = reader_over(text, total);
    int msgid;
    ber_tag_t op_tag;
    if (!read_envelope(&envelope, &msgid, &op_tag)) return Cut::kGarbage;

    unique_free<LDAPMessage> msg(static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage))));
    if (msg == nullptr) return Cut::kNoMemory;
    berval bv{static_cast<ber_len_t>(total), const_cast<char *>(text)};
    msg->lm_ber = ber_init(&bv);
    if (msg->lm_ber == nullptr) return Cut::kNoMemory;
    msg->lm_ber->ber_ptr = msg->lm_ber->ber_buf + (envelope.ber_ptr - text);
    msg->lm_msgid = msgid;
    msg->lm_msgtype = static_cast<int>(op_tag);
    msg->lm_time = static_cast<unsigned int>(time(nullptr));
    *out = msg.release();
    return Cut::kMessage;
}

// Builds the next complete message at the front of the input, whose bytes
// (*total of them) the caller then consumes. kIncomplete leaves in *needed
// the size of the message under way (0 while its header is short).
Cut cut_message(Sockbuf *sb, LDAPMessage **out, size_t *needed, size_t *total_out) {
    *needed = 0;
    size_t avail = input_available(sb);
    if (avail == 0) return Cut::kIncomplete;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(sb->sb_ber.ber_ptr);
    if (p[0] != kTagSequence) return Cut::kGarbage;
    size_t len, used;
    switch (decode_length(p + 1, avail - 1, &len, &used)) {
        case Length::kShort:
            return Cut::kIncomplete;
        case Length::kBad:
            return Cut::kGarbage;
        case Length::kOk:
            break;
    }
    if (len > incoming_limit(sb)) return Cut::kGarbage;
    size_t total = 1 + used + len;
    if (avail < total) {
        *needed = total;
        return Cut::kIncomplete;
    }
    *total_out = total;
    return make_message(p, total, out);
}

// ---- Waiting ------------------------------------------------------------------

using qorldap::Deadline;

// The calls of the exchange answer a message id or a result type, and -1
// for a failure whose code they leave in ld_errno.
int fail_with_minus_one(LDAP *ld, int code) {
    qorldap::set_error(ld, code);
    return -1;
}

int close_and_fail_with_minus_one(LDAP *ld, int code) {
    ldap_close_connection(ld);
    return fail_with_minus_one(ld, code);
}

// The server announced that it is going away (message id 0): keeps its text
// in ld_error and closes the connection.
int end_with_notice(LDAP *ld, LDAPMessage *notice) {
    ResultHead head;
    bool readable = notice->lm_msgtype == LDAP_RES_EXTENDED && read_result_head(notice, &head) == LDAP_SUCCESS;
    free_message(notice);
    if (!readable) return close_and_fail_with_minus_one(ld, LDAP_DECODING_ERROR);
    replace_string(&ld->ld_error, head.diagnostic.release());
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: unsolicited notification, result %d\n", head.code);
    return close_and_fail_with_minus_one(ld, LDAP_SERVER_DOWN);
}

// The server sent more than the queue holds: the connection goes, and the
// handle's text says why.
int end_with_flood(LDAP *ld, qorldap::Enqueued why, int msgid) {
    const LDAPExchangeLimits &limits = ld->ld_requests->limits;
    char text[200];
    if (why == qorldap::Enqueued::kUnsolicitedBound) {
        std::snprintf(text, sizeof text,
                      "The server sent more than %zu messages or %zu bytes for message ids that no request waits for; "
                      "connection closed",
                      limits.unsolicited_messages, limits.unsolicited_bytes);
    } else {
        std::snprintf(text, sizeof text,
                      "The result of message id %d grew past %zu bytes held; connection closed", msgid,
                      limits.result_bytes);
    }
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: %s\n", text);
    replace_string(&ld->ld_matched, nullptr);
    replace_string(&ld->ld_error, qorldap::dup_string(text));
    return close_and_fail_with_minus_one(ld, LDAP_SERVER_DOWN);
}

// ---- Connections that went, and servers that stay silent ---------------------

// Sets the handle's text (and LDAP_OPT_MATCHED_DN to none).
void set_text(LDAP *ld, const char *text) {
    replace_string(&ld->ld_matched, nullptr);
    replace_string(&ld->ld_error, qorldap::dup_string(text));
}

// Writes the encoded request bytes on the open connection within the
// network timeout; LDAP_SUCCESS, or the code of the failure (the
// connection is then closed).
int write_request(LDAP *ld, const void *bytes, size_t len, const Deadline &deadline) {
    switch (qorldap::sockbuf_write_all(ld->ld_sb, bytes, len, deadline)) {
        case qorldap::IoResult::kOk:
            return LDAP_SUCCESS;
        case qorldap::IoResult::kTimedOut:
            LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: the server took no bytes in time\n");
            ldap_close_connection(ld);
            return LDAP_TIMEOUT;
        default:
            LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: connection lost: %s\n", std::strerror(errno));
            ldap_close_connection(ld);
            return LDAP_SERVER_DOWN;
    }
}

Deadline network_deadline(const ldapreq *state) {
    Deadline d = Deadline::of(state->time_limits.network);
    d.set_restart(state->options.restart);
    return d;
}

// The first-answer limit of a connection opened now.
Deadline first_answer_deadline(const ldapreq *state) {
    const qorldap::HandleOptions &o = state->options;
    return Deadline::of(o.first_answer_set ? o.first_answer : state->time_limits.network);
}

// Keeps a copy of the request just written on a new connection from a list
// of URLs, for the case that its server stays silent.
void note_first_request(ldapreq *state, unsigned msgtype, const berval *bv, int msgid, bool idempotent) {
    qorldap::FirstAnswer &first = state->first_answer;
    first.forget();
    if (!state->setup.more_urls || msgtype == LDAP_REQ_UNBIND || msgtype == LDAP_REQ_ABANDON) return;
    first.deadline = first_answer_deadline(state);
    if (!first.deadline.limited()) return;
    if (idempotent) {
        first.bytes = static_cast<unsigned char *>(std::malloc(bv->bv_len));
        if (first.bytes == nullptr) return;
        std::memcpy(first.bytes, bv->bv_val, bv->bv_len);
        first.len = bv->bv_len;
    }
    first.idempotent = idempotent;
    first.msgid = msgid;
    first.pending = true;
}


// The first-answer limit of the connection ran out with nothing from its
// server. An idempotent first request goes again, with its message id, to
// the next URL of the list that connects; anything else fails with
// LDAP_TIMEOUT, having been sent once. True when the request is on its way
// again; else ld_errno and the handle's text say why.
bool move_on_from_silent(LDAP *ld) {
    ldapreq *state = ld->ld_requests;
    qorldap::FirstAnswer &first = state->first_answer;
    qorldap::ConnectionSetup &setup = state->setup;
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: no answer to message id %d within the first-answer limit\n",
               first.msgid);
    if (!first.idempotent || first.crowded || first.bytes == nullptr || setup.open_hook == nullptr) {
        first.forget();
        ldap_close_connection(ld);
        set_text(ld, "The server accepted the connection but sent no answer within the first-answer limit; the "
                     "request was sent once and the connection closed");
        fail_with_minus_one(ld, LDAP_TIMEOUT);
        return false;
    }
    // The copy leaves the record: closing the connection forgets it.
    unsigned char *bytes = first.bytes;
    size_t len = first.len;
    int msgid = first.msgid;
    first.bytes = nullptr;
    first.forget();
    struct Wipe {
        unsigned char *p;
        size_t n;
        ~Wipe() {
            explicit_bzero(p, n);
            std::free(p);
        }
    } wipe{bytes, len};
    // A bind that goes again is still the one whose answer binds.
    int pending_bind = state->bind.pending_msgid;
    ldap_close_connection(ld);
    state->bind.pending_msgid = pending_bind;
    setup.skip_urls = setup.url_index + 1;
    int rc = setup.open_hook(ld);
    setup.skip_urls = 0;
    if (rc == LDAP_SUCCESS && !state->queue.note_sent(msgid)) rc = LDAP_NO_MEMORY;
    Deadline deadline = network_deadline(state);
    if (rc == LDAP_SUCCESS) rc = write_request(ld, bytes, len, deadline);
    if (rc != LDAP_SUCCESS) {
        if (ld->ld_sb->sb_sd != -1) ldap_close_connection(ld);
        fail_with_minus_one(ld, rc);
        return false;
    }
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: message id %d sent again to the next URL\n", msgid);
    berval bv{static_cast<ber_len_t>(len), reinterpret_cast<char *>(bytes)};
    note_first_request(state, 0, &bv, msgid, true);
    return true;
}

enum class Input { kArrived, kNothing, kRetry, kFailed };

// Lets go of the handle's lock for a wait and takes it again afterwards; a
// caller that does not hold it waits holding nothing, as before.
class LockReleased {
  public:
    explicit LockReleased(LDAP *ld) noexcept
        : mutex_(ld->ld_threadSafetySupport != nullptr ? &ld->ld_threadSafetySupport->mutex : nullptr) {
        released_ = mutex_ != nullptr && pthread_mutex_unlock(mutex_) == 0;
    }
    ~LockReleased() {
        if (released_) pthread_mutex_lock(mutex_);
    }
    LockReleased(const LockReleased &) = delete;
    LockReleased &operator=(const LockReleased &) = delete;

  private:
    pthread_mutex_t *mutex_;
    bool released_;
};

// Waits (a quarter of a second at most, then the caller looks again) for the
// thread that reads the connection to bring an answer for msgid, or to stop
// reading.
void wait_for_reader(LDAP *ld, qorldap::ResponseQueue *queue, int msgid, int all, const Deadline &deadline) {
    Deadline slice = deadline.capped_ms(250);
    if (ld->ld_threadSafetySupport == nullptr || !queue->waiting_ready) return;
    queue->wait(&ld->ld_threadSafetySupport->mutex, msgid, all, slice);
}

// Reads more of the connection into the input buffer, waiting at most until
// deadline. One thread at a time polls the connection, without the handle's
// lock, so that other threads can send and collect meanwhile; the others
// wait for it. kNothing when no byte came in time (ld_errno LDAP_TIMEOUT),
// kRetry when the caller is to look at the queue again (another thread may
// have queued its answer), kFailed with ld_errno set otherwise.
Input read_input(LDAP *ld, qorldap::ResponseQueue *queue, int msgid, int all, const Deadline &deadline,
                 size_t needed) {
    Sockbuf *sb = ld->ld_sb;
    if (sb->sb_sd == -1) {
        fail_with_minus_one(ld, LDAP_SERVER_DOWN);
        return Input::kFailed;
    }
    auto out_of_time = [&]() {
        if (!deadline.is_poll() && !deadline.expired()) return Input::kRetry;
        fail_with_minus_one(ld, LDAP_TIMEOUT);
        return Input::kNothing;
    };
    qorldap::FirstAnswer &first = ld->ld_requests->first_answer;
    if (first.pending && first.deadline.expired()) return move_on_from_silent(ld) ? Input::kRetry : Input::kFailed;
    Deadline slice = deadline.is_poll() ? deadline : deadline.capped_ms(250);
    // A silent server is left when its first-answer limit runs out.
    if (first.pending && !deadline.is_poll()) slice = slice.capped_ms(first.deadline.remaining_ms());
    if (!qorldap::sockbuf_input_pending(sb)) {
        if (queue->reader_active) {
            if (deadline.is_poll()) return out_of_time();
            wait_for_reader(ld, queue, msgid, all, deadline);
            return out_of_time();
        }
        int fd = sb->sb_sd;
        qorldap::WaitResult waited;
        queue->reader_active = true;
        {
            LockReleased unlocked(ld);
            waited = qorldap::wait_descriptor(fd, slice);
        }
        // This thread goes on reading: it wakes the threads whose answers
        // it queues, and, when it leaves, one to read after it.
        queue->reader_active = false;
        // The connection went, or was replaced, while the lock was free.
        if (sb->sb_sd != fd) return Input::kRetry;
        switch (waited) {
            case qorldap::WaitResult::kTimedOut:
                return out_of_time();
            case qorldap::WaitResult::kBroken:
                close_and_fail_with_minus_one(ld, LDAP_SERVER_DOWN);
                return Input::kFailed;
            case qorldap::WaitResult::kInterrupted:
                // The connection stays: what was sent can still be collected.
                LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: the wait was interrupted by a signal\n");
                replace_string(&ld->ld_matched, nullptr);
                replace_string(&ld->ld_error, qorldap::dup_string("The wait for the server was interrupted by a "
                                                                  "signal (LDAP_OPT_RESTART is off)"));
                fail_with_minus_one(ld, LDAP_SERVER_DOWN);
                return Input::kFailed;
            case qorldap::WaitResult::kReady:
                break;
        }
    }
    if (!make_room(sb, needed)) {
        fail_with_minus_one(ld, LDAP_NO_MEMORY);
        return Input::kFailed;
    }
    BerElement &in = sb->sb_ber;
    size_t got = 0;
    switch (qorldap::sockbuf_read(sb, in.ber_rwptr, static_cast<size_t>(in.ber_end - in.ber_rwptr), slice, &got)) {
        case qorldap::IoResult::kOk:
            in.ber_rwptr += got;
            // The server answers on this connection: it is not a silent one.
            if (got > 0) ld->ld_requests->first_answer.forget();
            return Input::kArrived;
        case qorldap::IoResult::kTimedOut:
            return out_of_time();
        case qorldap::IoResult::kClosed:
        case qorldap::IoResult::kBroken:
            break;
    }
    close_and_fail_with_minus_one(ld, LDAP_SERVER_DOWN);
    return Input::kFailed;
}

// ---- Sending --------------------------------------------------------------------

void wipe_ber(BerElement *ber) {
    if (ber->ber_buf != nullptr && ber->ber_end > ber->ber_buf) {
        explicit_bzero(ber->ber_buf, static_cast<size_t>(ber->ber_end - ber->ber_buf));
    }
}

// Owns a request element: wipes and frees it however the send ends.
struct RequestOwner {
    BerElement *ber;
    ~RequestOwner() {
        if (ber == nullptr) return;
        wipe_ber(ber);
        ber_free(ber, 1);
    }
};

// Owns the flattened bytes of a request, wiped before they are freed.
struct WipedBytes {
    berval *bv = nullptr;
    ~WipedBytes() {
        if (bv == nullptr) return;
        if (bv->bv_val != nullptr) explicit_bzero(bv->bv_val, bv->bv_len);
        ber_bvfree(bv);
    }
};

// The message id of an encoded request: the INTEGER that opens the outer
// SEQUENCE, which must span the bytes exactly. -1 when there is none.
int request_msgid(const berval *bv) {
    BerElement ber = reader_over(bv->bv_val, bv->bv_len);
    int msgid;
    ber_tag_t op_tag;
    return read_envelope(&ber, &msgid, &op_tag) ? msgid : -1;
}

bool open_connection(LDAP *ld, qorldap::ConnectionSetup &setup, const Deadline &deadline) {
    qorldap::IoResult r;
    if (setup.local_path != nullptr) {
        r = qorldap::sockbuf_connect_local(ld->ld_sb, setup.local_path, deadline);
    } else {
        const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
        if (host == nullptr) host = "localhost";
        int port = ld->ld_defport != 0 ? ld->ld_defport : LDAP_PORT;
        r = qorldap::sockbuf_connect(ld->ld_sb, host, port, deadline);
    }
    if (r != qorldap::IoResult::kOk) return false;
    setup.local_connection = setup.local_path != nullptr;
    if (const ldapreq *state = ld->ld_requests; state != nullptr && !setup.local_connection) {
        const qorldap::KeepAlive &k = state->options.keepalive;
        qorldap::sockbuf_keepalive(ld->ld_sb, k.idle, k.probes, k.interval);
    }
    ld->ld_connected = 1;
    return true;
}

// Opens the handle's connection and, for an SSL handle, secures it, all
// before deadline. LDAP_SUCCESS, LDAP_SERVER_DOWN, or the failure of the
// securing (the connection is then closed again). A handle that StartTLS
// secured runs it again on a new plain connection, before anything else.
int open_and_secure(LDAP *ld, qorldap::ConnectionSetup *setup, const Deadline &deadline) {
    if (!open_connection(ld, *setup, deadline)) return LDAP_SERVER_DOWN;
    if (setup->start_tls_hook != nullptr && setup->tls_choice != 1 && !setup->local_connection) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "open_connection: StartTLS again on the new connection\n");
        setup->running_start_tls = true;
        int rc = setup->start_tls_hook(ld);
        setup->running_start_tls = false;
        if (rc == LDAP_SUCCESS) return rc;
        if (ld->ld_sb->sb_sd != -1) ldap_close_connection(ld);
        set_text(ld, "The connection was opened again but StartTLS on it failed; nothing else was sent");
        return rc;
    }
    setup->deadline = deadline;
    setup->in_progress = true;
    // An SSL handle's connection is secured before anything is written on it.
    int rc = qorldap::secure_new_connection(ld);
    setup->in_progress = false;
    if (rc != LDAP_SUCCESS) ldap_close_connection(ld);
    return rc;
}

// What a request is, as the connection's bookkeeping sees it.
struct RequestKind {
    bool idempotent = false;  // may go again on a new connection
    bool bind = false;
    bool bind_counts = false;  // a simple bind with DN and password, or SASL
    char mechanism[64] = "";   // of a SASL bind
};

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr char kStartTls[] = "1.3.6.1.4.1.1466.20037";

// Reads the encoded request bv. Search, compare, bind, Who am I and
// StartTLS are idempotent: a server that never answered them saw no
// change; add, modify, delete, rename and other extended operations may
// change the directory.
RequestKind kind_of_request(const berval *bv) {
    RequestKind kind;
    BerElement ber = reader_over(bv->bv_val, bv->bv_len);
    int msgid;
    ber_tag_t op;
    if (!read_envelope(&ber, &msgid, &op)) return kind;
    ber_len_t len;
    switch (op) {
        case LDAP_REQ_SEARCH:
        case LDAP_REQ_COMPARE:
            kind.idempotent = true;
            return kind;
        case LDAP_REQ_BIND: {
            kind.idempotent = kind.bind = true;
            ber_int_t version;
            if (ber_skip_tag(&ber, &len) == LBER_DEFAULT || ber_scanf(&ber, "i", &version) == LBER_ERROR) return kind;
            ber_len_t name_len;
            if (ber_peek_tag(&ber, &name_len) != LBER_OCTETSTRING || ber_skip_tag(&ber, &name_len) == LBER_DEFAULT)
                return kind;
            ber.ber_ptr += name_len;
            ber_tag_t auth = ber_peek_tag(&ber, &len);
            if (auth == LDAP_AUTH_SASL) {
                kind.bind_counts = true;
                ber_len_t mech_len;
                if (ber_skip_tag(&ber, &len) != LBER_DEFAULT && ber_peek_tag(&ber, &mech_len) == LBER_OCTETSTRING &&
                    ber_skip_tag(&ber, &mech_len) != LBER_DEFAULT && mech_len < sizeof kind.mechanism &&
                    static_cast<ber_len_t>(ber.ber_end - ber.ber_ptr) >= mech_len) {
                    std::memcpy(kind.mechanism, ber.ber_ptr, mech_len);
                    kind.mechanism[mech_len] = '\0';
                }
            }
            if (auth == LDAP_AUTH_SIMPLE) kind.bind_counts = name_len > 0 && len > 0;
            return kind;
        }
        case LDAP_REQ_EXTENDED: {
            if (ber_skip_tag(&ber, &len) == LBER_DEFAULT) return kind;
            ber_len_t oid_len;
            if (ber_peek_tag(&ber, &oid_len) != 0x80U ||
                ber_skip_tag(&ber, &oid_len) == LBER_DEFAULT || oid_len > 64 ||
                static_cast<ber_len_t>(ber.ber_end - ber.ber_ptr) < oid_len)
                return kind;
            for (const char *oid : {kWhoAmI, kStartTls}) {
                if (std::strlen(oid) == oid_len && std::memcmp(ber.ber_ptr, oid, oid_len) == 0)
                    kind.idempotent = true;
            }
            return kind;
        }
        default:
            return kind;
    }
}

// The identity a bind request names, for the handle's text: its DN, or
// the SASL mechanism; never its credentials.
char *bind_name(const char *dn, const RequestKind &kind) {
    if (dn != nullptr && dn[0] != '\0') return qorldap::dup_string(dn);
    char text[100];
    std::snprintf(text, sizeof text, "the SASL %s identity", kind.mechanism[0] != '\0' ? kind.mechanism : "bind");
    return qorldap::dup_string(text);
}

// A BindResponse for the pending bind arrived: the connection is bound
// when the server accepted a bind that counts, anonymous otherwise.
void note_bind_answer(ldapreq *state, const LDAPMessage *msg) {
    qorldap::BindState &b = state->bind;
    if (msg->lm_msgtype != LDAP_RES_BIND || b.pending_msgid == 0 || msg->lm_msgid != b.pending_msgid) return;
    ResultHead head;
    bool accepted = read_result_head(msg, &head) == LDAP_SUCCESS && head.code == LDAP_SUCCESS;
    b.pending_msgid = 0;
    std::free(b.bound_name);
    b.bound_name = nullptr;
    b.bound = accepted && b.pending_counts;
    if (b.bound) {
        b.bound_name = b.pending_name;
        b.pending_name = nullptr;
    }
}

// The URL of the connection just opened, as a rebind procedure is told it.
void connection_url(LDAP *ld, char *out, size_t size) {
    const ldapreq *state = ld->ld_requests;
    const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
    if (host == nullptr) host = "localhost";
    if (state->setup.local_connection) {
        std::snprintf(out, size, "ldapi://%s", host);
        return;
    }
    bool secured = ld->ld_sb->velkSocHandle != nullptr && state->setup.start_tls_hook == nullptr;
    bool v6 = std::strchr(host, ':') != nullptr;
    std::snprintf(out, size, v6 ? "%s://[%s]:%d" : "%s://%s:%d", secured ? "ldaps" : "ldap", host,
                  ld->ld_defport != 0 ? ld->ld_defport : LDAP_PORT);
}

// The bound connection of the handle went, and a request that is not a bind
// is to be sent: reconnects and binds again through the rebind hook or the
// application's rebind procedure, or fails with LDAP_SERVER_DOWN and a
// text that names the identity that was lost.
int reconnect_bound(LDAP *ld, ldapreq *state, unsigned msgtype, int msgid, const Deadline &deadline) {
    qorldap::BindState &b = state->bind;
    char text[512];
    if (state->rebind_hook == nullptr && state->rebind_proc == nullptr) {
        std::snprintf(text, sizeof text,
                      "The connection bound as \"%.300s\" was lost; bind again (nothing was sent anonymously)",
                      b.lost_name != nullptr ? b.lost_name : "");
        set_text(ld, text);
        return LDAP_SERVER_DOWN;
    }
    qorldap::ConnectionSetup *setup = &state->setup;
    int rc = setup->open_hook != nullptr ? setup->open_hook(ld) : open_and_secure(ld, setup, deadline);
    if (rc != LDAP_SUCCESS) return rc;
    b.rebinding = true;
    b.rebinder = pthread_self();
    if (state->rebind_hook != nullptr) {
        rc = state->rebind_hook(ld, state->rebind_hook_data);
    } else {
        char url[400];
        connection_url(ld, url, sizeof url);
        LDAP_REBIND_PROC *proc = state->rebind_proc;
        void *params = state->rebind_params;
        // The procedure binds with the synchronous calls, which take the lock.
        LockReleased unlocked(ld);
        rc = proc(ld, url, static_cast<ber_tag_t>(msgtype), msgid, params);
    }
    b.rebinding = false;
    if (rc == LDAP_SUCCESS && ld->ld_sb->sb_sd != -1) {
        b.lost = false;
        return LDAP_SUCCESS;
    }
    if (rc == LDAP_SUCCESS) rc = LDAP_SERVER_DOWN;
    if (ld->ld_sb->sb_sd != -1) ldap_close_connection(ld);
    b.lost = true;
    std::snprintf(text, sizeof text,
                  "The connection bound as \"%.300s\" was lost and binding again on a new one failed (%d)",
                  b.lost_name != nullptr ? b.lost_name : "", rc);
    set_text(ld, text);
    return rc;
}

// What a look that found no answer returns: 0, with LDAP_TIMEOUT in the
// handle, as a limit that ran out.
int found_nothing(LDAP *ld) {
    ld->ld_errno = LDAP_TIMEOUT;
    return 0;
}

}  // namespace

extern "C" {

LDAP_API BerElement *alloc_ber_with_options(LDAP *ld) {
    BerElement *ber = ber_alloc_t(static_cast<unsigned char>(ld->ld_lberoptions));
    if (ber == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
    return ber;
}

LDAP_API int send_initial_request(LDAP *ld, unsigned int msgtype, const char *dn, BerElement *ber) {
    RequestOwner owner{ber};
    Sockbuf *sb = ld->ld_sb;
    // Nobody to say goodbye to.
    if (msgtype == LDAP_REQ_UNBIND && sb->sb_sd == -1) return -1;
    if (ber == nullptr) return fail_with_minus_one(ld, LDAP_ENCODING_ERROR);
    ldapreq *state = qorldap::exchange_state(ld);
    if (state == nullptr) return fail_with_minus_one(ld, LDAP_NO_MEMORY);
    Deadline deadline = network_deadline(state);
    WipedBytes bytes;
    if (ber_flatten(ber, &bytes.bv) != 0) return fail_with_minus_one(ld, LDAP_ENCODING_ERROR);
    int msgid = request_msgid(bytes.bv);
    if (msgid == -1) return fail_with_minus_one(ld, LDAP_ENCODING_ERROR);
    LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: msgtype 0x%x msgid %d dn \"%s\"\n", msgtype, msgid,
               dn != nullptr ? dn : "");
    // A connection whose server has gone is known as such before a request
    // is written on it (and its bound identity as lost).
    if (sb->sb_sd != -1 && msgtype != LDAP_REQ_UNBIND && qorldap::sockbuf_peer_closed(sb)) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: the server closed the connection\n");
        ldap_close_connection(ld);
    }
    if (msgtype == LDAP_REQ_UNBIND && sb->sb_sd == -1) return -1;
    RequestKind kind = kind_of_request(bytes.bv);
    qorldap::BindState &b = state->bind;
    if (b.rebinding && !pthread_equal(b.rebinder, pthread_self()) && msgtype != LDAP_REQ_UNBIND) {
        // The new connection is not bound yet: nothing else goes on it.
        set_text(ld, "The handle is binding again after its connection was lost; nothing was sent");
        return fail_with_minus_one(ld, LDAP_SERVER_DOWN);
    }
    bool fresh = false;
    if (sb->sb_sd == -1) {
        qorldap::ConnectionSetup *setup = &state->setup;
        setup->more_urls = false;
        int rc;
        if (b.lost && !kind.bind && !b.rebinding) {
            rc = reconnect_bound(ld, state, msgtype, msgid, deadline);
        } else {
            rc = setup->open_hook != nullptr ? setup->open_hook(ld) : open_and_secure(ld, setup, deadline);
        }
        if (rc != LDAP_SUCCESS) return fail_with_minus_one(ld, rc);
        fresh = sb->sb_sd != -1 && !state->first_answer.pending;
    }
    // Unbind and abandon requests have no response.
    if (msgtype != LDAP_REQ_UNBIND && msgtype != LDAP_REQ_ABANDON && !state->queue.note_sent(msgid))
        return fail_with_minus_one(ld, LDAP_NO_MEMORY);
    if (kind.bind) {
        // Until the server accepts it, the connection counts as anonymous.
        char *name = kind.bind_counts ? bind_name(dn, kind) : nullptr;
        if (kind.bind_counts && name == nullptr) return fail_with_minus_one(ld, LDAP_NO_MEMORY);
        std::free(b.pending_name);
        b.pending_name = name;
        b.pending_msgid = msgid;
        b.pending_counts = kind.bind_counts;
        b.bound = false;
        b.lost = false;
    }
    int rc = write_request(ld, bytes.bv->bv_val, bytes.bv->bv_len, deadline);
    if (rc != LDAP_SUCCESS) return fail_with_minus_one(ld, rc);
    if (fresh && state->setup.open_hook != nullptr && !state->setup.running_start_tls) {
        note_first_request(state, msgtype, bytes.bv, msgid, kind.idempotent);
    } else if (state->first_answer.pending && msgtype != LDAP_REQ_ABANDON) {
        // Two requests wait on a connection that has not answered: neither
        // is written again elsewhere.
        qorldap::FirstAnswer &first = state->first_answer;
        if (first.bytes != nullptr) explicit_bzero(first.bytes, first.len);
        std::free(first.bytes);
        first.bytes = nullptr;
        first.crowded = true;
    }
    return msgid;
}

LDAP_API int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    *res = nullptr;
    Deadline deadline;
    if (msgid < LDAP_RES_ANY || msgid == 0 || !deadline.start(timeout))
        return fail_with_minus_one(ld, LDAP_PARAM_ERROR);
    ldapreq *state = qorldap::exchange_state(ld);
    if (state == nullptr) return fail_with_minus_one(ld, LDAP_NO_MEMORY);
    qorldap::ResponseQueue *queue = &state->queue;
    // LDAP_MSG_RECEIVED hands out one message at a time, as LDAP_MSG_ONE
    // does; any other nonzero value asks for the whole result.
    all = all != LDAP_MSG_ONE && all != LDAP_MSG_RECEIVED ? 1 : 0;
    // Without a timeout of its own the wait takes the operation timeout.
    if (timeout == nullptr) deadline = Deadline::of(state->time_limits.op);
    deadline.set_restart(state->options.restart);
    // However the call ends, a thread waiting on the handle reads after it.
    struct Successor {
        qorldap::ResponseQueue *queue;
        ~Successor() { queue->wake_successor(); }
    } successor{queue};
    bool looked = false;
    size_t needed = 0;
    for (;;) {
        if ((*res = queue->take(msgid, all)) != nullptr) return qorldap::last_of_chain(*res)->lm_msgtype;
        // Nothing queued answers the call: every message cut from now on,
        // while the lock is held, is asked only whether it is the answer.
        for (;;) {
            LDAPMessage *msg = nullptr;
            size_t total = 0;
            Cut cut = cut_message(ld->ld_sb, &msg, &needed, &total);
            if (cut == Cut::kIncomplete) {
                if (deadline.is_poll() && looked) return found_nothing(ld);
                if (deadline.expired() && !deadline.is_poll()) return fail_with_minus_one(ld, LDAP_TIMEOUT);
                break;
            }
            if (cut == Cut::kGarbage) {
                LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: undecodable message from the server\n");
                return close_and_fail_with_minus_one(ld, LDAP_DECODING_ERROR);
            }
            if (cut == Cut::kNoMemory) return fail_with_minus_one(ld, LDAP_NO_MEMORY);
            if (msg->lm_msgid == 0) return end_with_notice(ld, msg);
            qorldap::Enqueued queued = queue->enqueue(msg, state->limits);
            if (queued == qorldap::Enqueued::kDropped) {
                free_message(msg);
                consume_input(ld->ld_sb, total);
                if (deadline.expired() && !deadline.is_poll()) return fail_with_minus_one(ld, LDAP_TIMEOUT);
                continue;
            }
            if (queued != qorldap::Enqueued::kOk) {
                int id = msg->lm_msgid;
                free_message(msg);
                // Without memory the message stays in the input for a later call.
                if (queued == qorldap::Enqueued::kNoMemory) return fail_with_minus_one(ld, LDAP_NO_MEMORY);
                return end_with_flood(ld, queued, id);
            }
            consume_input(ld->ld_sb, total);
            note_bind_answer(state, msg);
            queue->wake_answered(msg);
            if (qorldap::ResponseQueue::answers(msg, msgid, all)) {
                *res = queue->take(msgid, all);
                return qorldap::last_of_chain(*res)->lm_msgtype;
            }
            if (deadline.expired() && !deadline.is_poll()) return fail_with_minus_one(ld, LDAP_TIMEOUT);
        }
        if (deadline.is_poll() && looked) return found_nothing(ld);
        looked = true;
        switch (read_input(ld, queue, msgid, all, deadline, needed)) {
            case Input::kArrived:
            case Input::kRetry:
                continue;
            case Input::kNothing:
                if (deadline.is_poll()) return found_nothing(ld);
                return -1;
            case Input::kFailed:
                return -1;
        }
    }
}

LDAP_API int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    if (res != nullptr) *res = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return -1;
    if (res == nullptr) return fail_with_minus_one(ld, LDAP_PARAM_ERROR);
    return ldap_result_direct(ld, msgid, all, timeout, res);
}

LDAP_API int ldap_msgfree(LDAPMessage *res) {
    if (res == nullptr) return -1;
    int type = res->lm_msgtype;
    free_chain(res);
    return type;
}

LDAP_API void ldap_close_connection(LDAP *ld) {
    Sockbuf *sb = ld->ld_sb;
    if (sb != nullptr) {
        qorldap::discard_secure_socket(sb);
        qorldap::tls_connection_closed(ld);
        qorldap::sockbuf_close(sb);
        release_input(sb);
    }
    ld->ld_connected = 0;
    if (ldapreq *state = ld->ld_requests) {
        // A bound identity does not carry over to the next connection.
        qorldap::BindState &b = state->bind;
        if (b.bound) {
            b.bound = false;
            b.lost = true;
            std::free(b.lost_name);
            b.lost_name = b.bound_name;
            b.bound_name = nullptr;
        }
        state->bind.pending_msgid = 0;
        state->first_answer.forget();
        state->queue.clear();
        // Threads waiting for answers on the connection learn that it went.
        state->queue.wake_all();
    }
}

}  // extern "C"

namespace qorldap {

void forget_bind(LDAP *ld) noexcept {
    if (ld->ld_requests != nullptr) ld->ld_requests->bind.clear();
}

int open_handle_connection(LDAP *ld) noexcept {
    ldapreq *state = exchange_state(ld);
    if (state == nullptr) return LDAP_NO_MEMORY;
    return open_and_secure(ld, &state->setup, network_deadline(state));
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_get_exchange_limits(LDAP *ld, LDAPExchangeLimits *limits) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (limits == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    const ldapreq *state = ld->ld_requests;
    *limits = state != nullptr ? state->limits : qorldap::kDefaultLimits;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_set_exchange_limits(LDAP *ld, const LDAPExchangeLimits *limits) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (limits == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    ldapreq *state = qorldap::exchange_state(ld);
    if (state == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    state->limits = *limits;
    qorldap::follow_limits(&state->time_limits, *limits);
    return LDAP_SUCCESS;
}

}  // extern "C"
