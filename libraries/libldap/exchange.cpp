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
// The queue: ld_responses links results through lm_next; the messages of one
// result hang off its first message through lm_chain. Search entries (0x64),
// search references (0x73) and intermediate responses (0x79) are chained
// until the final message of their message id arrives (any other type), which
// completes the result. An unsolicited notification (message id 0) ends every
// wait: the server is going away, so its text is kept in ld_error and the
// connection is closed.
//
// Request buffers are wiped before they are released: a bind request holds a
// password. Received messages are read through the BER codec, on copies of
// their elements, so that a message handed out keeps its position.
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "callframe.h"
#include "ldap-int.h"
#include "memory.h"
#include "sockio.h"
#include "sslconn.h"
#include "trace.h"

namespace {

using qorldap::CharPtr;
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

struct BervalFree {
    void operator()(berval *bv) const noexcept { ber_bvfree(bv); }
};
using BervalPtr = std::unique_ptr<berval, BervalFree>;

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
    long id;
    if (ber_peek_tag(ber, &len) != LBER_INTEGER || len > 4 || ber_scanf(ber, "i", &id) == LBER_ERROR || id < 0)
        return false;
    ber_tag_t op = ber_peek_tag(ber, &len);
    if (op == LBER_DEFAULT || op > 0xff || (op & 0xc0) != 0x40) return false;
    *msgid = static_cast<int>(id);
    *op_tag = op;
    return true;
}

// Reads the string element of tag at the front of ber, which must lie
// before end, into *out. LDAP_DECODING_ERROR when there is none;
// LDAP_NO_MEMORY when the element is whole and only its copy failed.
int read_string(BerElement *ber, char *end, ber_tag_t tag, CharPtr *out) {
    ber_len_t len;
    if (ber_next_element(ber, &len, end) != tag) return LDAP_DECODING_ERROR;
    char *s = nullptr;
    if (ber_scanf(ber, "a", &s) == LBER_ERROR) return LDAP_NO_MEMORY;
    out->reset(s);
    return LDAP_SUCCESS;
}

// The first three elements of an LDAPResult (RFC 4511 4.1.9), read from a
// copy of a received message's element, so that the message keeps its
// position; ber is left after them, inside the protocol operation that ends
// at end.
struct ResultHead {
    BerElement ber;
    char *end = nullptr;
    long code = 0;
    CharPtr matched;
    CharPtr diagnostic;
};

// LDAP_SUCCESS, LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
int read_result_head(const LDAPMessage *msg, ResultHead *head) {
    if (msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    head->ber = *msg->lm_ber;
    ber_len_t len;
    ber_tag_t op = ber_peek_tag(&head->ber, &len);
    if (op == LBER_DEFAULT || (op & 0x20) == 0) return LDAP_DECODING_ERROR;
    // The result code is ENUMERATED (or INTEGER) of one to four octets.
    ber_tag_t tag = ber_first_element(&head->ber, &len, &head->end);
    if ((tag != LBER_ENUMERATED && tag != LBER_INTEGER) || len < 1 || len > 4 ||
        ber_scanf(&head->ber, "e", &head->code) == LBER_ERROR)
        return LDAP_DECODING_ERROR;
    int rc = read_string(&head->ber, head->end, LBER_OCTETSTRING, &head->matched);
    if (rc == LDAP_SUCCESS) rc = read_string(&head->ber, head->end, LBER_OCTETSTRING, &head->diagnostic);
    return rc;
}

void replace_string(char **field, char *value) {
    std::free(*field);
    *field = value;
}

// ---- Messages and the queue -------------------------------------------------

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

void free_queue(LDAP *ld) {
    LDAPMessage *result = ld->ld_responses;
    ld->ld_responses = nullptr;
    while (result != nullptr) {
        LDAPMessage *next = result->lm_next;
        free_chain(result);
        result = next;
    }
}

// Entries, references and intermediate responses precede the final message
// of a result.
bool is_final(int msgtype) {
    return msgtype != LDAP_RES_SEARCH_ENTRY && msgtype != LDAP_RES_SEARCH_REFERENCE &&
           msgtype != LDAP_RES_INTERMEDIATE;
}

LDAPMessage *last_of_chain(LDAPMessage *msg) {
    while (msg->lm_chain != nullptr) msg = msg->lm_chain;
    return msg;
}

// Adds msg to the result of its id that is still open, or starts a new one
// at the end of the queue.
void enqueue(LDAP *ld, LDAPMessage *msg) {
    LDAPMessage **link = &ld->ld_responses;
    LDAPMessage *open = nullptr;
    for (; *link != nullptr; link = &(*link)->lm_next) {
        LDAPMessage *result = *link;
        if (result->lm_msgid == msg->lm_msgid && !is_final(last_of_chain(result)->lm_msgtype)) open = result;
    }
    if (open != nullptr) {
        last_of_chain(open)->lm_chain = msg;
        return;
    }
    *link = msg;
}

// Takes the answer for msgid out of the queue, or returns nullptr: with all,
// the first complete result; without, the first message.
LDAPMessage *take_from_queue(LDAP *ld, int msgid, int all) {
    for (LDAPMessage **link = &ld->ld_responses; *link != nullptr; link = &(*link)->lm_next) {
        LDAPMessage *result = *link;
        if (msgid != LDAP_RES_ANY && result->lm_msgid != msgid) continue;
        if (!all) {
            LDAPMessage *rest = result->lm_chain;
            if (rest != nullptr) {
                rest->lm_next = result->lm_next;
                *link = rest;
            } else {
                *link = result->lm_next;
            }
            result->lm_chain = nullptr;
            result->lm_next = nullptr;
            return result;
        }
        if (is_final(last_of_chain(result)->lm_msgtype)) {
            *link = result->lm_next;
            result->lm_next = nullptr;
            return result;
        }
    }
    return nullptr;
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

// Cuts the next complete message off the input. kIncomplete leaves in
// *needed the size of the message under way (0 while its header is short).
Cut cut_message(Sockbuf *sb, LDAPMessage **out, size_t *needed) {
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
    Cut cut = make_message(p, total, out);
    if (cut == Cut::kMessage) consume_input(sb, total);
    return cut;
}

// ---- Waiting ------------------------------------------------------------------

// The time limit of one ldap_result call.
class Deadline {
  public:
    // False for a timeout with negative parts.
    bool start(const struct timeval *timeout) {
        if (timeout == nullptr) return true;
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return false;
        limited_ = true;
        poll_ = timeout->tv_sec == 0 && timeout->tv_usec == 0;
        clock_gettime(CLOCK_MONOTONIC, &end_);
        // A limit of more than ten years is as good as none, and cannot overflow.
        time_t sec = timeout->tv_sec < kLongestWait ? timeout->tv_sec : kLongestWait;
        long long usec = static_cast<long long>(end_.tv_nsec / 1000) + timeout->tv_usec;
        end_.tv_sec += sec + static_cast<time_t>(usec / 1000000);
        end_.tv_nsec = static_cast<long>((usec % 1000000) * 1000);
        return true;
    }
    // True when a zero timeout asked only to look.
    bool is_poll() const { return poll_; }
    // Milliseconds left (rounded up), or -1 without a limit.
    int remaining_ms() const {
        if (!limited_) return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns =
            (static_cast<long long>(end_.tv_sec) - now.tv_sec) * 1000000000LL + (end_.tv_nsec - now.tv_nsec);
        if (ns <= 0) return 0;
        long long ms = (ns + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

  private:
    static constexpr time_t kLongestWait = 10 * 366 * 24 * 3600;
    bool limited_ = false;
    bool poll_ = false;
    timespec end_{};
};

int fail(LDAP *ld, int code) {
    ld->ld_errno = code;
    return -1;
}

int fail_and_close(LDAP *ld, int code) {
    ldap_close_connection(ld);
    return fail(ld, code);
}

// The server announced that it is going away (message id 0): keeps its text
// in ld_error and closes the connection.
int end_with_notice(LDAP *ld, LDAPMessage *notice) {
    ResultHead head;
    bool readable = notice->lm_msgtype == LDAP_RES_EXTENDED && read_result_head(notice, &head) == LDAP_SUCCESS;
    free_message(notice);
    if (!readable) return fail_and_close(ld, LDAP_DECODING_ERROR);
    replace_string(&ld->ld_error, head.diagnostic.release());
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: unsolicited notification, result %ld\n", head.code);
    return fail_and_close(ld, LDAP_SERVER_DOWN);
}

// Reads more of the connection into the input buffer. Returns 1 when bytes
// arrived, 0 when a zero timeout found nothing, -1 with ld_errno set.
int read_input(LDAP *ld, const Deadline &deadline, size_t needed) {
    Sockbuf *sb = ld->ld_sb;
    if (sb->sb_sd == -1) return fail(ld, LDAP_SERVER_DOWN);
    switch (qorldap::sockbuf_wait_input(sb, deadline.remaining_ms())) {
        case qorldap::WaitResult::kTimedOut:
            return deadline.is_poll() ? 0 : fail(ld, LDAP_TIMEOUT);
        case qorldap::WaitResult::kBroken:
            return fail_and_close(ld, LDAP_SERVER_DOWN);
        case qorldap::WaitResult::kReady:
            break;
    }
    if (!make_room(sb, needed)) return fail(ld, LDAP_NO_MEMORY);
    BerElement &in = sb->sb_ber;
    ssize_t n = qorldap::sockbuf_read(sb, in.ber_rwptr, static_cast<size_t>(in.ber_end - in.ber_rwptr));
    if (n <= 0) return fail_and_close(ld, LDAP_SERVER_DOWN);
    in.ber_rwptr += n;
    return 1;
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

bool open_connection(LDAP *ld) {
    const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
    if (host == nullptr) host = "localhost";
    int port = ld->ld_defport != 0 ? ld->ld_defport : LDAP_PORT;
    if (!qorldap::sockbuf_connect(ld->ld_sb, host, port)) return false;
    ld->ld_connected = 1;
    return true;
}

// ---- Parsing an ExtendedResponse ----------------------------------------------

// What an ExtendedResponse holds, decoded before anything is stored.
struct ExtendedResult {
    long code = 0;
    CharPtr matched;
    CharPtr diagnostic;
    CharPtr name;
    BervalPtr value;
};

// Decodes the ExtendedResponse msg into *out; LDAP_SUCCESS,
// LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
int decode_extended(const LDAPMessage *msg, bool want_name, bool want_value, ExtendedResult *out) {
    ResultHead head;
    int rc = read_result_head(msg, &head);
    if (rc != LDAP_SUCCESS) return rc;
    out->code = head.code;
    out->matched = std::move(head.matched);
    out->diagnostic = std::move(head.diagnostic);
    bool seen_name = false, seen_value = false;
    ber_len_t len;
    for (ber_tag_t tag; (tag = ber_next_element(&head.ber, &len, head.end)) != LBER_DEFAULT;) {
        // The referral ([3]) and elements of later protocol revisions are skipped.
        if (tag == LDAP_TAG_EXOP_RES_OID && !seen_name) {
            seen_name = true;
            if (want_name) {
                rc = read_string(&head.ber, head.end, LDAP_TAG_EXOP_RES_OID, &out->name);
                if (rc != LDAP_SUCCESS) return rc;
                continue;
            }
        } else if (tag == LDAP_TAG_EXOP_RES_VALUE && !seen_value) {
            seen_value = true;
            if (want_value) {
                berval *value = nullptr;
                if (ber_scanf(&head.ber, "O", &value) == LBER_ERROR) return LDAP_NO_MEMORY;
                out->value.reset(value);
                continue;
            }
        }
        if (ber_scanf(&head.ber, "x") == LBER_ERROR) return LDAP_DECODING_ERROR;
    }
    // Bytes before the end of the response that are no element.
    return head.ber.ber_ptr == head.end ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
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
    if (ber == nullptr) return fail(ld, LDAP_ENCODING_ERROR);
    WipedBytes bytes;
    if (ber_flatten(ber, &bytes.bv) != 0) return fail(ld, LDAP_ENCODING_ERROR);
    int msgid = request_msgid(bytes.bv);
    if (msgid == -1) return fail(ld, LDAP_ENCODING_ERROR);
    LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: msgtype 0x%x msgid %d dn \"%s\"\n", msgtype, msgid,
               dn != nullptr ? dn : "");
    if (sb->sb_sd == -1) {
        if (!open_connection(ld)) return fail(ld, LDAP_SERVER_DOWN);
        // An SSL handle's connection is secured before anything is written on it.
        int rc = qorldap::secure_new_connection(ld);
        if (rc != LDAP_SUCCESS) return fail_and_close(ld, rc);
    }
    if (!qorldap::sockbuf_write_all(sb, bytes.bv->bv_val, bytes.bv->bv_len)) {
        LDAP_TRACE(LDAP_DEBUG_CORE, "send_initial_request: connection lost: %s\n", std::strerror(errno));
        return fail_and_close(ld, LDAP_SERVER_DOWN);
    }
    return msgid;
}

LDAP_API int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    *res = nullptr;
    Deadline deadline;
    if (msgid < LDAP_RES_ANY || msgid == 0 || !deadline.start(timeout)) return fail(ld, LDAP_PARAM_ERROR);
    for (;;) {
        if (LDAPMessage *found = take_from_queue(ld, msgid, all)) {
            *res = found;
            return found->lm_msgtype;
        }
        LDAPMessage *msg = nullptr;
        size_t needed = 0;
        switch (cut_message(ld->ld_sb, &msg, &needed)) {
            case Cut::kMessage:
                if (msg->lm_msgid == 0) return end_with_notice(ld, msg);
                enqueue(ld, msg);
                continue;
            case Cut::kGarbage:
                LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_result: undecodable message from the server\n");
                return fail_and_close(ld, LDAP_DECODING_ERROR);
            case Cut::kNoMemory:
                return fail(ld, LDAP_NO_MEMORY);
            case Cut::kIncomplete:
                break;
        }
        int got = read_input(ld, deadline, needed);
        if (got <= 0) return got;
    }
}

LDAP_API int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    if (res != nullptr) *res = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return -1;
    if (res == nullptr) return fail(ld, LDAP_PARAM_ERROR);
    return ldap_result_direct(ld, msgid, all, timeout, res);
}

LDAP_API int ldap_msgfree(LDAPMessage *res) {
    if (res == nullptr) return -1;
    int type = res->lm_msgtype;
    free_chain(res);
    return type;
}

LDAP_API int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp,
                                               struct berval **retdatap, int freeit) {
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    ExtendedResult parsed;
    // The response ends the chain, after any intermediate responses.
    int rc = decode_extended(last_of_chain(res), retoidp != nullptr, retdatap != nullptr, &parsed);
    if (freeit) ldap_msgfree(res);
    replace_string(&ld->ld_matched, nullptr);
    replace_string(&ld->ld_error, nullptr);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return rc;
    }
    ld->ld_errno = static_cast<int>(parsed.code);
    ld->ld_matched = parsed.matched.release();
    ld->ld_error = parsed.diagnostic.release();
    if (retoidp != nullptr) *retoidp = parsed.name.release();
    if (retdatap != nullptr) *retdatap = parsed.value.release();
    return ld->ld_errno;
}

LDAP_API int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                        int freeit) {
    if (res == nullptr) return LDAP_PARAM_ERROR;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return ldap_parse_extended_result_direct(ld, res, retoidp, retdatap, freeit);
}

LDAP_API void ldap_close_connection(LDAP *ld) {
    Sockbuf *sb = ld->ld_sb;
    if (sb != nullptr) {
        qorldap::discard_secure_socket(sb);
        qorldap::sockbuf_close(sb);
        release_input(sb);
    }
    ld->ld_connected = 0;
    free_queue(ld);
}

}  // extern "C"
