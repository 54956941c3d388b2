// referral.h: following referrals for the synchronous operations.
//
// With LDAP_OPT_REFERRALS on, a synchronous operation whose result is a
// referral (resultCode referral with its URLs, RFC 4511 4.1.10) is sent
// again to the server of a URL, on a handle of its own made for it with the
// options of the caller's handle, bound through the rebind procedure when
// there is one (anonymous otherwise), until a result that is no referral
// comes back; a synchronous search also follows its continuation
// references (4.5.3) and merges their entries into its chain. A chain stops
// after LDAP_OPT_REFHOPLIMIT referrals, at a URL it has already followed
// (a loop), or after kMaxReferralConnections connections.
#ifndef QORLDAP_OPERATIONS_REFERRAL_H
#define QORLDAP_OPERATIONS_REFERRAL_H

#include "ldap-int.h"

namespace qorldap {

// The most handles one synchronous call opens to follow referrals.
constexpr int kMaxReferralConnections = 16;

// What a referral's URL changes in the request sent again.
struct ReferralTarget {
    const char *dn;      // the target or base; NULL: the request's own
    int scope;           // a search's scope; -1: the request's own
    const char *filter;  // a search's filter; NULL: the request's own
};

// How an operation is sent again: send encodes the request with what t
// changes on the handle ld (its lock held) and stores its message id.
// LDAP_SUCCESS or the failure.
struct Resend {
    int (*send)(LDAP *ld, const ReferralTarget &t, void *data, int *msgidp) noexcept;
    void *data;
    unsigned tag;  // LDAP_REQ_* of the operation, as the rebind procedure is told it
    int msgid;     // of the first request, as the rebind procedure is told it
    int scope;     // of a search, -1 for the other operations
};

// A Resend calling fn(ld, t, msgidp); fn must outlive it.
template <typename Fn>
Resend resend_with(unsigned tag, int msgid, int scope, Fn &fn) noexcept {
    return {[](LDAP *ld, const ReferralTarget &t, void *data, int *msgidp) noexcept {
                return (*static_cast<Fn *>(data))(ld, t, msgidp);
            },
            &fn, tag, msgid, scope};
}

// True when the handle follows referrals (LDAP_OPT_REFERRALS). Caller holds
// the lock.
bool chasing_referrals(LDAP *ld) noexcept;

// The result *res of the request op on ld arrived (caller holds ld's lock):
// follows it when it is a referral, and for a search the continuation
// references of its chain. *res becomes the result to hand out: the first
// one that is no referral, with the entries of the followed references
// merged, or the last referral when following failed. Returns LDAP_SUCCESS
// when *res is to be reported as it is; LDAP_REFERRAL_LIMIT_EXCEEDED or
// LDAP_LOOP_DETECT (with a text in the handle) when the chain stopped at its
// hop limit, its bound of connections or a loop; *res then holds the last
// referral.
int chase_referrals(LDAP *ld, const Resend &op, LDAPMessage **res) noexcept;

// The code and URLs of msg: a result (its resultCode and referral, *urls
// NULL without one) or a search reference (LDAP_REFERRAL and its URLs).
// *urls is a NULL-terminated array of the C allocator, freed with
// ldap_memvfree. LDAP_SUCCESS or LDAP_DECODING_ERROR / LDAP_NO_MEMORY.
int referral_urls(const LDAPMessage *msg, int *code, char ***urls) noexcept;

// The synchronous end of an operation other than a search whose request
// msgid went out: waits for its result (operation timeout), follows
// referrals when the handle does (op), and returns the code with the
// handle's state set from the result.
int finish_sync_chased(LDAP *ld, const Resend &op) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_REFERRAL_H
