// sasl_async.cpp: ldap_sasl_interactive_bind, the interactive bind a step
// at a time. The exchange is the synchronous one (bind_interactively, its
// mechanisms and plugins, their steps through ldap_sasl_bind_step), run on
// a stack of its own on the caller's thread. Where a step would wait for
// its answer, the exchange switches back to the caller, which returns
// LDAP_SASL_BIND_IN_PROGRESS with the step's message id; the application
// waits for the result with ldap_result and calls again with it, and the
// exchange goes on from where it stopped. So the application's interaction
// runs on its own thread, inside its own call, as in the synchronous bind;
// the calls of one exchange are made on the thread that started it, since
// the mechanism's code may keep the address of a thread's own data across
// the switch.
// An exchange left half-way is given up when the handle is released or a
// new one starts: its step answers LDAP_USER_CANCELLED, and the mechanism
// returns through its own error paths, releasing and wiping what it holds.
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "callframe.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "sasl_internal.h"
#include "trace.h"

namespace qorldap {

namespace {

// Room for a mechanism and the libraries under it (Cyrus SASL, Kerberos);
// mapped, so that only what is used takes memory, above a guard page.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = size_t{4} << 20;
#else
constexpr size_t kStackSize = size_t{1} << 20;
#endif
constexpr size_t kGuard = 4096;

enum class Stage { kRunning, kWaiting, kDone };

// One asynchronous bind of a handle: its arguments (copied), its stack and
// where it stands.
struct Exchange {
    LDAP *ld = nullptr;
    char *dn = nullptr;
    char *mechanism = nullptr;
    LDAPControl **serverctrls = nullptr;
    LDAPControl **clientctrls = nullptr;
    unsigned flags = 0;
    LDAPSaslInteractProc *interact = nullptr;
    void *defaults = nullptr;

    void *stack = nullptr;
    ucontext_t caller{};
    ucontext_t own{};
#if defined(__SANITIZE_ADDRESS__)
    const void *caller_stack = nullptr;
    size_t caller_stack_size = 0;
#endif
#if defined(__SANITIZE_THREAD__)
    void *caller_fiber = nullptr;
    void *own_fiber = nullptr;
#endif

    pthread_t thread{};  // that started it, and on which it goes on
    Stage stage = Stage::kRunning;
    int msgid = 0;                    // of the step that waits
    LDAPMessage *handed_in = nullptr;  // its result, the application's
    bool cancelled = false;
    int rc = LDAP_SUCCESS;            // once done
    FollowedExchange followed;        // the exchange's, while it waits
};

// The exchange running on this thread, if any (plain data: no constructor).
thread_local Exchange *running = nullptr;

// Switches from the context from to the context to: the exchange's own
// stack (into_exchange) or the caller's. leaving is set when the exchange
// has ended and its stack will not be entered again.
void switch_to(Exchange *x, bool into_exchange, bool leaving) noexcept {
    ucontext_t *from = into_exchange ? &x->caller : &x->own;
    ucontext_t *to = into_exchange ? &x->own : &x->caller;
#if defined(__SANITIZE_ADDRESS__)
    void *fake = nullptr;
    if (into_exchange) {
        __sanitizer_start_switch_fiber(&fake, static_cast<char *>(x->stack) + kGuard, kStackSize);
    } else {
        __sanitizer_start_switch_fiber(leaving ? nullptr : &fake, x->caller_stack, x->caller_stack_size);
    }
#else
    (void)leaving;
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(into_exchange ? x->own_fiber : x->caller_fiber, 0);
#endif
    swapcontext(from, to);
#if defined(__SANITIZE_ADDRESS__)
    // Back on this side: the exchange when it is resumed, the caller when
    // the exchange yields (whose bottom the exchange learns here).
    if (into_exchange) {
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    } else {
        __sanitizer_finish_switch_fiber(fake, &x->caller_stack, &x->caller_stack_size);
    }
#endif
}

// The exchange's own stack starts here, with the exchange in running.
void run_exchange() {
    Exchange *x = running;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &x->caller_stack, &x->caller_stack_size);
#endif
    x->rc = bind_interactively(x->ld, x->dn, x->mechanism, x->serverctrls, x->clientctrls, x->flags, x->interact,
                               x->defaults);
    x->stage = Stage::kDone;
    switch_to(x, false, true);
    // Never resumed.
}

void release(Exchange *x) noexcept {
    if (x == nullptr) return;
    if (x->stack != nullptr) munmap(x->stack, kStackSize + kGuard);
#if defined(__SANITIZE_THREAD__)
    if (x->own_fiber != nullptr) __tsan_destroy_fiber(x->own_fiber);
#endif
    std::free(x->dn);
    std::free(x->mechanism);
    ldap_controls_free(x->serverctrls);
    ldap_controls_free(x->clientctrls);
    delete x;
}

// Runs the exchange on until it waits for an answer or ends. The follow
// state of this thread's synchronous binds is kept aside meanwhile.
void resume(Exchange *x) noexcept {
    FollowedExchange outside;
    save_following(&outside);
    restore_following(x->followed);
    Exchange *outer = running;
    running = x;
    x->stage = Stage::kRunning;
#if defined(__SANITIZE_THREAD__)
    x->caller_fiber = __tsan_get_current_fiber();
#endif
    switch_to(x, true, false);
    running = outer;
    save_following(&x->followed);
    restore_following(outside);
}

// The handle's exchange record: where its exchange hangs.
ldapreq *record_of(LDAP *ld) noexcept {
    HandleFrame frame(ld);
    if (!frame.valid()) return nullptr;
    return exchange_state(ld);
}

void detach(LDAP *ld) noexcept {
    HandleFrame frame(ld);
    if (!frame.valid() || ld->ld_requests == nullptr) return;
    ld->ld_requests->sasl_exchange = nullptr;
    ld->ld_requests->end_sasl_exchange = nullptr;
}

// Gives up the handle's exchange, if one waits: its step answers
// LDAP_USER_CANCELLED and the mechanism unwinds.
void give_up(LDAP *ld) noexcept {
    ldapreq *record = ld->ld_requests;
    auto *x = record != nullptr ? static_cast<Exchange *>(record->sasl_exchange) : nullptr;
    if (x == nullptr) return;
    detach(ld);
    if (x->stage == Stage::kWaiting) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind: giving up the exchange of message %d\n", x->msgid);
        x->cancelled = true;
        resume(x);
    }
    release(x);
}

int copy_arguments(Exchange *x, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                   LDAPControl **clientctrls) noexcept {
    if ((dn != nullptr && (x->dn = dup_string(dn)) == nullptr) ||
        (mechanism != nullptr && (x->mechanism = dup_string(mechanism)) == nullptr) ||
        ldap_copy_controls(&x->serverctrls, serverctrls) != LDAP_SUCCESS ||
        ldap_copy_controls(&x->clientctrls, clientctrls) != LDAP_SUCCESS)
        return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

// Makes the exchange's stack and context; false when they cannot be had.
bool make_stack(Exchange *x) noexcept {
    void *p = mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    x->stack = p;
    if (mprotect(p, kGuard, PROT_NONE) != 0 || getcontext(&x->own) != 0) return false;
    x->own.uc_stack.ss_sp = static_cast<char *>(p) + kGuard;
    x->own.uc_stack.ss_size = kStackSize;
    x->own.uc_link = nullptr;
    makecontext(&x->own, run_exchange, 0);
#if defined(__SANITIZE_THREAD__)
    x->own_fiber = __tsan_create_fiber(0);
#endif
    return true;
}

// What a call answers once the exchange ran: the step's message id while it
// waits, else its end (the exchange is then released).
int outcome(LDAP *ld, Exchange *x, int *msgidp) noexcept {
    if (x->stage == Stage::kWaiting) {
        *msgidp = x->msgid;
        return LDAP_SASL_BIND_IN_PROGRESS;
    }
    detach(ld);
    int rc = x->rc;
    release(x);
    return rc;
}

}  // namespace

int await_answer(LDAP *ld, int msgid, LDAPMessage **handed_in) noexcept {
    *handed_in = nullptr;
    Exchange *x = running;
    if (x == nullptr || x->ld != ld) return LDAP_SUCCESS;
    x->msgid = msgid;
    x->handed_in = nullptr;
    x->stage = Stage::kWaiting;
    switch_to(x, false, false);
    if (x->cancelled) return set_error_text(ld, LDAP_USER_CANCELLED, "The asynchronous bind was given up");
    *handed_in = x->handed_in;
    return LDAP_SUCCESS;
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_sasl_interactive_bind(LDAP *ld, const char *dn, const char *mechanism,
                                        LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
                                        LDAPSaslInteractProc *interact, void *defaults, LDAPMessage *result,
                                        const char **rmech, int *msgidp) {
    using qorldap::Exchange;
    if (!qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (msgidp == nullptr) return qorldap::set_error_text(ld, LDAP_PARAM_ERROR, "No place for the message id");
    if (rmech != nullptr) *rmech = mechanism;
    ldapreq *record = qorldap::record_of(ld);
    if (record == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    auto *x = static_cast<Exchange *>(record->sasl_exchange);
    if (result != nullptr) {
        if (x == nullptr || x->stage != qorldap::Stage::kWaiting) {
            return qorldap::set_error_text(ld, LDAP_PARAM_ERROR, "No asynchronous bind waits for a result");
        }
        if (!pthread_equal(x->thread, pthread_self())) {
            return qorldap::set_error_text(ld, LDAP_PARAM_ERROR, "An asynchronous bind goes on on its own thread");
        }
        x->handed_in = result;
        qorldap::resume(x);
        return qorldap::outcome(ld, x, msgidp);
    }
    // A new bind gives up the one in progress.
    qorldap::give_up(ld);
    x = new (std::nothrow) Exchange;
    if (x == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    x->ld = ld;
    x->thread = pthread_self();
    x->flags = flags;
    x->interact = interact;
    x->defaults = defaults;
    if (qorldap::copy_arguments(x, dn, mechanism, serverctrls, clientctrls) != LDAP_SUCCESS) {
        qorldap::release(x);
        return qorldap::set_error(ld, LDAP_NO_MEMORY);
    }
    if (!qorldap::make_stack(x)) {
        qorldap::release(x);
        return qorldap::set_error_text(ld, LDAP_NO_MEMORY, "No stack for the asynchronous bind");
    }
    {
        qorldap::HandleFrame frame(ld);
        if (!frame.valid()) {
            qorldap::release(x);
            return frame.refusal();
        }
        ld->ld_requests->sasl_exchange = x;
        ld->ld_requests->end_sasl_exchange = qorldap::give_up;
    }
    qorldap::resume(x);
    return qorldap::outcome(ld, x, msgidp);
}

}  // extern "C"
