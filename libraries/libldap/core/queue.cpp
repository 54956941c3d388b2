// queue.cpp: a handle's exchange record and its response queue.
#include "queue.h"

#include <climits>
#include <cstring>
#include <cstdlib>
#include <new>

#include "invariant.h"

namespace {

// Entries, references and intermediate responses precede the final message
// of a result.
bool is_final(int msgtype) {
    // A type not listed here counts as final, so a bind or extended response completes its result
    // with a single message.
    return msgtype != LDAP_RES_SEARCH_ENTRY && msgtype != LDAP_RES_SEARCH_REFERENCE &&
           msgtype != LDAP_RES_INTERMEDIATE;
}

// The records around a queued message: the LDAPMessage, its BerElement, the
// share of a result record and the allocator's headers.
constexpr size_t kMessageOverhead = 192;

// Follows lm_chain only, the messages of one result; lm_next leads to other results and is left
// alone. The next pointer is read before the message that holds it is freed.
void free_chain(LDAPMessage *msg) {
    while (msg != nullptr) {
        LDAPMessage *next = msg->lm_chain;
        ber_free(msg->lm_ber, 1);
        std::free(msg);
        msg = next;
    }
}

}  // namespace

namespace qorldap {

// The queue adds this value when a message arrives and subtracts it when the message leaves, so
// the buffer's bounds must not change in between. A 1000-byte buffer costs 1192.
size_t message_cost(const LDAPMessage *msg) noexcept {
    size_t size = 0;
    if (msg->lm_ber != nullptr && msg->lm_ber->ber_buf != nullptr)
        size = static_cast<size_t>(msg->lm_ber->ber_end - msg->lm_ber->ber_buf);
    return size + kMessageOverhead;
}

// The bytes are wiped with explicit_bzero, which the compiler may not drop although the block is
// freed next. The wipe needs the old len, so len is reset afterwards.
void FirstAnswer::forget() noexcept {
    if (bytes != nullptr) {
        explicit_bzero(bytes, len);
        std::free(bytes);
    }
    bytes = nullptr;
    len = 0;
    pending = idempotent = crowded = false;
    msgid = 0;
}

// Creates the record on first use. It is attached to the handle only once init_waiting has
// succeeded, so a null return leaves the handle as it was and a later call can try again.
ldapreq *exchange_state(LDAP *ld) noexcept {
    if (ld->ld_requests != nullptr) return ld->ld_requests;
    ldapreq *state = new (std::nothrow) ldapreq(ld);
    if (state == nullptr) return nullptr;
    if (!state->queue.init_waiting()) {
        delete state;
        return nullptr;
    }
    return ld->ld_requests = state;
}

// A handle without a record passes through unharmed. ld_responses points at a message of the
// queue, so it is cleared together with the record.
void free_exchange_state(LDAP *ld) noexcept {
    if (ld->ld_requests != nullptr) std::free(ld->ld_requests->defbase);
    delete ld->ld_requests;
    ld->ld_requests = nullptr;
    ld->ld_responses = nullptr;
}

// Ids run from 1 to INT_MAX and then start at 1 again. After INT_MAX, with id 1 still in use, the
// result is 2. Skipping ids in use keeps two requests from sharing one entry of the queue's index.
int next_msgid(LDAP *ld) noexcept {
    const ldapreq *state = ld->ld_requests;
    int id = ld->ld_msgid;
    // At most every id in use plus one has to be tried.
    for (size_t tries = 0;; tries++) {
        id = (id <= 0 || id == INT_MAX) ? 1 : id + 1;
        if (state == nullptr || !state->queue.in_use(id) || tries > static_cast<size_t>(INT_MAX)) break;
    }
    ld->ld_msgid = id;
    return id;
}

// 0 means no limit to the caller, so a deadline that has already passed is returned as 1, never as
// 0. While a setup is in progress its remaining time counts, not the full network limit.
int handshake_limit_ms(LDAP *ld) noexcept {
    const ldapreq *state = ld->ld_requests;
    if (state != nullptr && state->setup.in_progress) {
        if (!state->setup.deadline.limited()) return 0;
        int ms = state->setup.deadline.remaining_ms();
        return ms < 1 ? 1 : ms;
    }
    const TimeLimit &limit = state != nullptr ? state->time_limits.network : kDefaultTimeLimits.network;
    if (!limit.limited) return 0;
    long ms = limit_ms(limit);
    if (ms < 1) return 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Three cases share one number: 0 is no limit, -1 is a limit of zero, and a positive value is
// milliseconds rounded up. For example, 2 s and 1500 us give 2000 + 2 = 2002.
long limit_ms(const TimeLimit &limit) noexcept {
    if (!limit.limited) return 0;
    const struct timeval &tv = limit.tv;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
    // Leaves room for the multiplication by 1000 and for the fraction of a second added after it;
    // longer limits saturate at LONG_MAX.
    if (tv.tv_sec > LONG_MAX / 1000 - 1) return LONG_MAX;
    long ms = static_cast<long>(tv.tv_sec) * 1000 + static_cast<long>((tv.tv_usec + 999) / 1000);
    // A positive limit shorter than a millisecond shows as one.
    return ms < 1 ? 1 : ms;
}

namespace {

// The inverse of limit_ms: -1 becomes a limit of zero, 0 no limit, and 1500 becomes 1 s and 500000
// us.
TimeLimit limit_of_ms(long ms) noexcept {
    if (ms == -1) return {true, {0, 0}};
    if (ms <= 0) return {false, {0, 0}};
    return {true, {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)}};
}

}  // namespace

// Writes a limit only when its millisecond value differs, because that value is rounded. A stored
// 1500 us reads as 2 ms; if limits also says 2, the exact 1500 us stays instead of becoming 2000
// us.
void follow_limits(TimeLimits *time_limits, const LDAPExchangeLimits &limits) noexcept {
    if (limit_ms(time_limits->network) != limits.network_timeout_ms)
        time_limits->network = limit_of_ms(limits.network_timeout_ms);
    if (limit_ms(time_limits->op) != limits.op_timeout_ms) time_limits->op = limit_of_ms(limits.op_timeout_ms);
}

}  // namespace qorldap

// ---- The index of message ids ------------------------------------------------

namespace {

size_t slot_of(int msgid, size_t count) {
    // Fibonacci hashing spreads consecutive ids over the table.
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(msgid)) * 0x9E3779B97F4A7C15ULL) >> 20) &
           (count - 1);
}

}  // namespace

namespace qorldap {

// Linear probing from the home slot up to the first empty one, marked by msgid -1, so -1 cannot be
// looked up as an id. The loop ends because insert keeps at least half the table empty. The
// pointer goes stale when the table grows or an entry is erased.
ResponseQueue::IdEntry *ResponseQueue::find(int msgid) const noexcept {
    if (slot_count_ == 0) return nullptr;
    for (size_t i = slot_of(msgid, slot_count_);; i = (i + 1) & (slot_count_ - 1)) {
        if (slots_[i].msgid == msgid) return &slots_[i];
        if (slots_[i].msgid == -1) return nullptr;
    }
}

bool ResponseQueue::grow() noexcept {
    // The count stays a power of two, since slot_of and the probing use count - 1 as a mask.
    size_t count = slot_count_ == 0 ? 64 : slot_count_ * 2;
    IdEntry *slots = static_cast<IdEntry *>(std::malloc(count * sizeof(IdEntry)));
    if (slots == nullptr) return false;
    for (size_t i = 0; i < count; i++) slots[i] = IdEntry{-1, false, false, nullptr, nullptr};
    for (size_t j = 0; j < slot_count_; j++) {
        if (slots_[j].msgid == -1) continue;
        // The home slot depends on the table's size, so entries are placed anew rather than copied
        // in their old positions.
        size_t i = slot_of(slots_[j].msgid, count);
        while (slots[i].msgid != -1) i = (i + 1) & (count - 1);
        slots[i] = slots_[j];
        // The results name no slot, so nothing else moves.
    }
    std::free(slots_);
    slots_ = slots;
    slot_count_ = count;
    return true;
}

// The caller must have found that msgid is absent, as duplicates are not looked for. The table is
// at most half full: 64 slots take 32 entries, and the 33rd doubles the table first.
ResponseQueue::IdEntry *ResponseQueue::insert(int msgid) noexcept {
    if ((used_ + 1) * 2 > slot_count_ && !grow()) return nullptr;
    size_t i = slot_of(msgid, slot_count_);
    while (slots_[i].msgid != -1) i = (i + 1) & (slot_count_ - 1);
    slots_[i] = IdEntry{msgid, false, false, nullptr, nullptr};
    used_++;
    return &slots_[i];
}

void ResponseQueue::erase(IdEntry *entry) noexcept {
    // Backward-shift deletion keeps every probe sequence unbroken.
    size_t mask = slot_count_ - 1;
    size_t hole = static_cast<size_t>(entry - slots_);
    // With home slots 10, 10 and 11 stored at 10, 11 and 12, erasing slot 10 moves both others
    // down by one and empties slot 12. Simply emptying slot 10 would make find stop there and miss
    // the entry at 11.
    for (size_t i = (hole + 1) & mask; slots_[i].msgid != -1; i = (i + 1) & mask) {
        size_t home = slot_of(slots_[i].msgid, slot_count_);
        // Move the entry at i into the hole when its home does not lie in (hole, i].
        bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        // The second form of the test covers a run that wraps past the table's end: with the hole
        // at 62 and i at 1, an entry with home 63 stays, one with home 60 moves.
        if (stays) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole] = IdEntry{-1, false, false, nullptr, nullptr};
    used_--;
}

// ---- The heap of complete results -----------------------------------------------

void ResponseQueue::heap_place(size_t i, Result *r) noexcept {
    heap_[i] = r;
    // The index must change with every move, because heap_erase locates a result through it
    // without searching.
    r->heap_index = i;
}

// The heap is ordered by seq, which grows with each new result, so heap_[0] is the complete result
// that began first, not the one completed first.
void ResponseQueue::sift_up(size_t i) noexcept {
    Result *r = heap_[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (heap_[parent]->seq < r->seq) break;
        heap_place(i, heap_[parent]);
        i = parent;
    }
    heap_place(i, r);
}

void ResponseQueue::sift_down(size_t i) noexcept {
    Result *r = heap_[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= heap_size_) break;
        if (child + 1 < heap_size_ && heap_[child + 1]->seq < heap_[child]->seq) child++;
        if (r->seq < heap_[child]->seq) break;
        heap_place(i, heap_[child]);
        i = child;
    }
    heap_place(i, r);
}

// On failure the old heap is untouched, so enqueue can still refuse the message with nothing
// changed.
bool ResponseQueue::heap_push(Result *r) noexcept {
    if (heap_size_ == heap_room_) {
        size_t room = heap_room_ == 0 ? 64 : heap_room_ * 2;
        Result **grown = static_cast<Result **>(std::realloc(heap_, room * sizeof(Result *)));
        if (grown == nullptr) return false;
        heap_ = grown;
        heap_room_ = room;
    }
    QORLDAP_ASSERT(heap_size_ < heap_room_);
    heap_place(heap_size_++, r);
    sift_up(r->heap_index);
    return true;
}

void ResponseQueue::heap_erase(Result *r) noexcept {
    size_t i = r->heap_index;
    // heap_place keeps every queued result's index at its own slot.
    QORLDAP_ASSERT(i < heap_size_ && heap_[i] == r);
    Result *last = heap_[--heap_size_];
    if (i == heap_size_) return;
    heap_place(i, last);
    // The last element may come from another branch and be smaller than its new parent. In 1, 10,
    // 2, 11, 12, 5, erasing 11 puts 5 below 10, so it must rise. At most one of the two sifts
    // moves it.
    sift_up(i);
    sift_down(last->heap_index);
}

// ---- Threads waiting for the reader ----------------------------------------------------

void ResponseQueue::wait(pthread_mutex_t *mutex, int msgid, int all, const Deadline &slice) noexcept {
    // The waiter lives on this thread's stack and is linked into a shared list, so the caller must
    // hold mutex, and the waiter must be unlinked before returning. The return does not say why
    // the wait ended: a signal, the end of the slice or a failed setup look alike.
    Waiter w{msgid, all, false, {}, waiters_last_, nullptr};
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return;
    // The end of the slice is measured on the monotonic clock, so setting the system's time does
    // not stretch or cut the wait.
    bool ready = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&w.cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ready) return;
    if (waiters_last_ != nullptr) {
        waiters_last_->next = &w;
    } else {
        waiters_first_ = &w;
    }
    waiters_last_ = &w;
    // The flag decides, not the wakeup itself, since condition variables can wake without a
    // signal.
    while (!w.signalled) {
        if (pthread_cond_timedwait(&w.cond, mutex, slice.end()) != 0) break;
    }
    if (w.prev != nullptr) {
        w.prev->next = w.next;
    } else {
        waiters_first_ = w.next;
    }
    if (w.next != nullptr) {
        w.next->prev = w.prev;
    } else {
        waiters_last_ = w.prev;
    }
    pthread_cond_destroy(&w.cond);
}

void ResponseQueue::signal(Waiter *w) noexcept {
    if (w->signalled) return;
    w->signalled = true;
    pthread_cond_signal(&w->cond);
}

// Several waiters can match one message, say one for id 7 and one for LDAP_RES_ANY; each of them
// is signalled.
void ResponseQueue::wake_answered(const LDAPMessage *msg) noexcept {
    for (Waiter *w = waiters_first_; w != nullptr; w = w->next) {
        if (answers(msg, w->msgid, w->all)) signal(w);
    }
}

void ResponseQueue::wake_successor() noexcept {
    if (reader_active || waiters_first_ == nullptr) return;
    // A waiter woken already and not yet run looks at the connection (or
    // passes it on) when it runs.
    for (Waiter *w = waiters_first_; w != nullptr; w = w->next) {
        if (w->signalled) return;
    }
    // New waiters join at the end of the list, so the first has waited longest. Only one is woken,
    // as one reader is enough.
    signal(waiters_first_);
}

void ResponseQueue::wake_all() noexcept {
    for (Waiter *w = waiters_first_; w != nullptr; w = w->next) signal(w);
}

// Marks the id as expecting an answer. Without this mark enqueue treats the answer as unsolicited
// and holds it to those bounds.
bool ResponseQueue::note_sent(int msgid) noexcept {
    IdEntry *entry = find(msgid);
    if (entry == nullptr) entry = insert(msgid);
    if (entry == nullptr) return false;
    entry->outstanding = true;
    return true;
}

bool ResponseQueue::answers(const LDAPMessage *msg, int msgid, int all) noexcept {
    if (msgid != LDAP_RES_ANY && msg->lm_msgid != msgid) return false;
    return !all || is_final(msg->lm_msgtype);
}

// Repairs the lm_next list after take has given r a new head: the previous result's head, or
// ld_responses for the first result, must point to it, and it must point on to the next result.
void ResponseQueue::link_head(Result *r) noexcept {
    if (r->prev != nullptr) {
        r->prev->head->lm_next = r->head;
    } else {
        ld->ld_responses = r->head;
    }
    r->head->lm_next = r->next != nullptr ? r->next->head : nullptr;
}

void ResponseQueue::uncount(const Result *r, size_t cost) noexcept {
    if (!r->unsolicited) return;
    unsolicited_messages_--;
    unsolicited_bytes_ -= cost;
}

// The queue owns msg only after kOk; on any other return it is neither linked nor freed here.
// Whatever can fail comes before the first link is changed, so a refusal leaves the queued results
// intact.
Enqueued ResponseQueue::enqueue(LDAPMessage *msg, const LDAPExchangeLimits &limits) noexcept {
    size_t cost = message_cost(msg);
    IdEntry *entry = find(msg->lm_msgid);
    bool added_entry = false;
    if (entry == nullptr) {
        entry = insert(msg->lm_msgid);
        if (entry == nullptr) return Enqueued::kNoMemory;
        added_entry = true;
    }
    auto give_up = [&](qorldap::Enqueued why) {
        if (added_entry) erase(entry);
        return why;
    };
    // Answers to an abandoned request are dropped. The final one also erases the entry, which
    // frees the id for next_msgid.
    if (entry->abandoned) {
        if (is_final(msg->lm_msgtype)) erase(entry);
        return Enqueued::kDropped;
    }
    // Only the last result of an id can still take messages. Later messages inherit its
    // unsolicited state, so the counts added and subtracted for one result agree.
    Result *open = entry->last != nullptr && !entry->last->complete ? entry->last : nullptr;
    bool unsolicited = open != nullptr ? open->unsolicited : !entry->outstanding;
    if (unsolicited) {
        // Unsolicited messages share one bound across the queue, while others are bounded per
        // result. With result_bytes at 10000 and 9500 queued, a 300-byte message costs 492 and
        // fits; a 400-byte one costs 592 and is refused.
        if (unsolicited_messages_ + 1 > limits.unsolicited_messages ||
            unsolicited_bytes_ + cost > limits.unsolicited_bytes)
            return give_up(Enqueued::kUnsolicitedBound);
    } else if ((open != nullptr ? open->bytes : 0) + cost > limits.result_bytes) {
        return give_up(Enqueued::kResultBound);
    }
    bool final = is_final(msg->lm_msgtype);
    Result *r = open;
    if (r == nullptr) {
        r = static_cast<Result *>(std::malloc(sizeof(Result)));
        if (r == nullptr) return give_up(Enqueued::kNoMemory);
        *r = Result{msg, msg, last_, nullptr, nullptr, next_seq_++, 0, msg->lm_msgid, 0, false, unsolicited};
    }
    if (final) {
        if (!heap_push(r)) {
            // A result that was already open stays queued with its earlier messages; only a record
            // made in this call is freed.
            if (r != open) std::free(r);
            return give_up(Enqueued::kNoMemory);
        }
        r->complete = true;
        entry->outstanding = false;
    }
    if (r == open) {
        r->tail->lm_chain = msg;
        r->tail = msg;
    } else {
        msg->lm_next = nullptr;
        if (last_ != nullptr) {
            last_->next = r;
            last_->head->lm_next = msg;
        } else {
            first_ = r;
            ld->ld_responses = msg;
        }
        last_ = r;
        // One id can have several results queued; id_next keeps them in order of arrival for take.
        if (entry->last != nullptr) {
            entry->last->id_next = r;
        } else {
            entry->first = r;
        }
        entry->last = r;
    }
    r->bytes += cost;
    if (unsolicited) {
        unsolicited_messages_++;
        unsolicited_bytes_ += cost;
    }
    return Enqueued::kOk;
}

// Unlinks and frees the record only. The messages stay alive for take, which has already settled
// the unsolicited counts.
void ResponseQueue::remove(Result *r) noexcept {
    if (r->prev != nullptr) {
        r->prev->next = r->next;
        r->prev->head->lm_next = r->next != nullptr ? r->next->head : nullptr;
    } else {
        first_ = r->next;
        ld->ld_responses = r->next != nullptr ? r->next->head : nullptr;
    }
    if (r->next != nullptr) {
        r->next->prev = r->prev;
    } else {
        last_ = r->prev;
    }
    // r is the first result of its id: the results of one id are handed out
    // in their order, and only the last of them can still be open.
    IdEntry *entry = find(r->msgid);
    entry->first = r->id_next;
    if (entry->first == nullptr) entry->last = nullptr;
    // An outstanding request keeps its entry even with nothing queued, so that its next answer is
    // still recognised.
    if (entry->first == nullptr && !entry->outstanding) erase(entry);
    if (r->complete) heap_erase(r);
    std::free(r);
}

// Hands the messages over to the caller. With all set, only a complete result qualifies; otherwise
// the oldest message does, even from a result still open. Null means nothing suitable is queued.
LDAPMessage *ResponseQueue::take(int msgid, int all) noexcept {
    Result *r = nullptr;
    if (msgid == LDAP_RES_ANY) {
        r = !all ? first_ : heap_size_ > 0 ? heap_[0] : nullptr;
    } else {
        const IdEntry *entry = find(msgid);
        if (entry != nullptr) r = entry->first;
        if (r != nullptr && all && !r->complete) r = nullptr;
    }
    if (r == nullptr) return nullptr;
    LDAPMessage *head = r->head;
    if (!all && head->lm_chain != nullptr) {
        size_t cost = message_cost(head);
        r->head = head->lm_chain;
        // The bytes shrink as messages are taken, so the bound on a result limits what is queued
        // at once, not its total size.
        r->bytes -= cost;
        uncount(r, cost);
        link_head(r);
        head->lm_chain = nullptr;
        head->lm_next = nullptr;
        return head;
    }
    if (r->unsolicited) {
        for (const LDAPMessage *m = head; m != nullptr; m = m->lm_chain) uncount(r, message_cost(m));
    }
    // This can also remove an open result whose only message was taken; the id's next message then
    // starts a new one.
    remove(r);
    head->lm_next = nullptr;
    return head;
}

void ResponseQueue::abandon(int msgid) noexcept {
    IdEntry *entry = find(msgid);
    if (entry == nullptr) return;
    // Read before the loop, because taking the last result may erase the entry.
    bool waiting = entry->outstanding;
    while (entry != nullptr && entry->first != nullptr) {
        free_chain(take(msgid, 0));
        // take may have moved the entry, or erased it with the last result.
        entry = find(msgid);
    }
    // Without an outstanding request no answer is expected, so there is nothing to remember.
    if (!waiting) return;
    if (entry == nullptr) entry = insert(msgid);
    // Without room to remember it, the request's later answers are queued
    // as unsolicited ones, within their bounds.
    if (entry == nullptr) return;
    entry->outstanding = false;
    entry->abandoned = true;
}

// Forgets outstanding and abandoned ids along with the messages. With the sizes at zero, the next
// insert or heap_push allocates afresh, so the queue can be used again. Waiters are neither woken
// nor unlinked.
void ResponseQueue::clear() noexcept {
    for (Result *r = first_; r != nullptr;) {
        Result *next = r->next;
        free_chain(r->head);
        std::free(r);
        r = next;
    }
    first_ = last_ = nullptr;
    ld->ld_responses = nullptr;
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = used_ = 0;
    std::free(heap_);
    heap_ = nullptr;
    heap_size_ = heap_room_ = 0;
    unsolicited_messages_ = 0;
    unsolicited_bytes_ = 0;
}

}  // namespace qorldap
