// handle_options.h: the options of a handle that only the library reads,
// kept in its exchange record (queue.h) and, but for the SASL bind state,
// in the process's defaults for new handles (defaults.h): TCP keep-alive,
// applied to each new connection; the SASL security properties, checked by
// the SASL driver; the first-answer limit of a new connection opened from a
// list of URLs; whether waits resume after a signal (LDAP_OPT_RESTART); and
// flags that are stored and read back.
#ifndef QORLDAP_LIBLDAP_HANDLE_OPTIONS_H
#define QORLDAP_LIBLDAP_HANDLE_OPTIONS_H

#include <cstdlib>

#include "deadline.h"
#include "ldap-int.h"

namespace qorldap {

// The SASL security properties (LDAP_OPT_X_SASL_SECPROPS and its parts).
struct SaslSecurity {
    unsigned flags = 0;             // QORLDAP_SECPROP_* of syntax.h
    ber_len_t ssf_min = 0;
    ber_len_t ssf_max = 0x7FFFFFFF;
    ber_len_t maxbufsize = 0xFFFFFF;
    ber_len_t ssf_external = 0;     // stored and read back only
};

// The TCP keep-alive of new connections; 0 leaves the system's value.
struct KeepAlive {
    int idle = 0;      // seconds idle before the first probe (TCP_KEEPIDLE)
    int probes = 0;    // probes before the connection is dropped (TCP_KEEPCNT)
    int interval = 0;  // seconds between probes (TCP_KEEPINTVL)
};

struct HandleOptions {
    SaslSecurity sasl;
    KeepAlive keepalive;
    // LDAP_OPT_REFERRALS: the synchronous operations follow referrals and a
    // synchronous search its continuation references (operations/referral.h),
    // at most refhoplimit referrals deep (LDAP_OPT_REFHOPLIMIT).
    bool referrals = false;
    int refhoplimit = 5;
    // LDAP_OPT_X_SASL_CBINDING: a kind, maybe with the critical flag.
    int sasl_cbinding = LDAP_OPT_X_SASL_CBINDING_NONE;
    bool sasl_nocanon = false;
    // LDAP_OPT_RESTART: a wait interrupted by a signal resumes within its
    // deadline; off, the call fails with LDAP_SERVER_DOWN.
    bool restart = false;
    // LDAP_OPT_X_FIRST_ANSWER_TIMEOUT: how long a new connection opened from
    // a list of URLs waits for its server's first answer before the list
    // moves on; while first_answer_set is false, the network timeout.
    bool first_answer_set = false;
    TimeLimit first_answer = {false, {0, 0}};
    bool connect_async = false;
};

// What the last successful SASL bind of a handle used: its mechanism and
// the identities and realm that the application's interaction answered
// (never a password). Each a block of the C allocator, or NULL.
struct SaslBindState {
    SaslBindState() noexcept = default;
    ~SaslBindState() { clear(); }
    SaslBindState(const SaslBindState &) = delete;
    SaslBindState &operator=(const SaslBindState &) = delete;

    void clear() noexcept {
        char **fields[] = {&mechanism, &authcid, &authzid, &realm};
        for (char **field : fields) {
            std::free(*field);
            *field = nullptr;
        }
    }

    char *mechanism = nullptr;
    char *authcid = nullptr;
    char *authzid = nullptr;
    char *realm = nullptr;
};

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_HANDLE_OPTIONS_H
