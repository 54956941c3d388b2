// sasl_internal.h: what the SASL driver (sasl_interactive.cpp) and the
// built-in mechanisms (sasl_builtin.cpp) share: a wiped byte buffer for
// secrets, the interaction helper, the state of the exchange that the step
// keeps for the driver, and the connection's protection.
#ifndef QORLDAP_OPERATIONS_SASL_INTERNAL_H
#define QORLDAP_OPERATIONS_SASL_INTERNAL_H

#include <cstddef>

#include "ldap-int.h"

namespace qorldap {

// Bytes from the C allocator that are wiped before they are released: a
// password, a message that holds one, a server challenge.
class SecretBytes {
  public:
    SecretBytes() noexcept = default;
    ~SecretBytes() { reset(); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    // Replaces the contents with a copy of len bytes at p (a NUL follows
    // them, not counted). False when memory runs out (then empty).
    bool assign(const void *p, size_t len) noexcept;
    // Room for len bytes and a NUL, contents undefined. False when memory
    // runs out or len overflows.
    bool allocate(size_t len) noexcept;
    // Wipes and releases the contents.
    void reset() noexcept;

    char *data() noexcept { return data_; }
    const char *data() const noexcept { return data_ != nullptr ? data_ : ""; }
    size_t size() const noexcept { return len_; }

  private:
    char *data_ = nullptr;
    size_t len_ = 0;
};

// Wipes the server credentials cred and releases them (NULL is ignored).
void wipe_berval(struct berval *cred) noexcept;

// One question for the application's callback: its id and prompt, and the
// answer, copied into answer.
struct SaslQuestion {
    unsigned long id;
    const char *prompt;
    SecretBytes answer;
};

// Asks the callback interact the count questions at once, with one record
// each, and copies the answers (the result, else the default, else
// nothing). Without a callback every answer is empty. Returns LDAP_SUCCESS,
// the callback's code when it is not LDAP_SUCCESS, or LDAP_NO_MEMORY.
int ask(LDAP *ld, unsigned flags, LDAPSaslInteractProc *interact, void *defaults, SaslQuestion *questions,
        size_t count) noexcept;

// Where the exchange of the bind that runs on this thread stands, as the
// step (ldap_sasl_bind_step) saw it last.
enum class ExchangeState {
    kIdle,   // no step sent yet
    kOpen,      // a step went out, and no final answer came back
    kAccepted,  // the server accepted the bind (which a failure must undo)
    kRefused,   // the server refused the bind, leaving the connection anonymous
};

// The exchange followed on a thread, kept aside while an asynchronous
// bind's exchange gives the thread back to the application.
struct FollowedExchange {
    LDAP *ld = nullptr;
    ExchangeState state = ExchangeState::kIdle;
};
void save_following(FollowedExchange *saved) noexcept;
void restore_following(const FollowedExchange &saved) noexcept;

// Starts following the steps on ld on this thread (state kIdle).
void follow_exchange(LDAP *ld) noexcept;
// The state of the exchange followed on ld on this thread.
ExchangeState exchange_state_of(LDAP *ld) noexcept;
// Stops following.
void end_following() noexcept;

// How the handle's connection is kept from other eyes: kTls when the open
// connection is secured, or none is open and the next one will be; kLocal
// when it is a Unix-domain socket (ldapi://), or none is open and every URL
// the handle can connect to is an ldapi:// one; else kNone. Takes the
// handle's lock.
enum class Protection { kNone, kLocal, kTls };
Protection connection_protection(LDAP *ld) noexcept;

// The security strength a local socket counts for against the minssf
// property, the value Cyrus SASL servers and libldap give ldapi://.
constexpr unsigned long kLocalSsf = 71;

// The whole interactive bind, as ldap_sasl_interactive_bind_s documents
// it: the mechanism name checked, the security properties, the mechanism
// run, the handle unbound after a failure half-way, its bind state set.
int bind_interactively(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                       LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact,
                       void *defaults) noexcept;

// Reads the answer res to the step of message id msgid into *servercredp
// and the handle, and returns its code (as ldap_sasl_bind_step). res is
// released when release is true, else it stays the caller's.
int read_answer(LDAP *ld, int msgid, LDAPMessage *res, bool release, struct berval **servercredp) noexcept;

// Where a step's answer comes from (sasl_async.cpp). Outside an
// asynchronous bind of ld on this thread: LDAP_SUCCESS with *handed_in
// NULL, the step waits itself. Inside one: the exchange gives the thread
// back to the application, which waits for msgid's result and hands it in:
// LDAP_SUCCESS with *handed_in that result (the application's), or
// LDAP_USER_CANCELLED when the bind was given up (the handle is being
// released, or a new bind started).
int await_answer(LDAP *ld, int msgid, LDAPMessage **handed_in) noexcept;

// The mechanisms a bind can run (LDAP_OPT_X_SASL_MECHLIST): the built-in
// ones, then those of the registered SASL plugins that have an entry point
// of this contract version, as a NULL-terminated array that the library
// keeps for the life of the process (the caller frees nothing). The plugins
// that the configuration file names are registered first (loaded), as a
// bind naming them would do; one that fails to is left out. The same array
// comes back until the names change. LDAP_SUCCESS, LDAP_PARAM_ERROR for a NULL
// out, LDAP_NO_MEMORY or LDAP_LOCK_NOT_OBTAINED (then *out untouched).
int sasl_mechanism_list(char ***out) noexcept;

// The built-in mechanisms: EXTERNAL and PLAIN. run_builtin returns
// LDAP_AUTH_UNKNOWN, sending nothing, for any other mechanism.
int run_builtin(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact, void *defaults) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_SASL_INTERNAL_H
