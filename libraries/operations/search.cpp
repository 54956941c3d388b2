// search.cpp: the search operation (RFC 4511 4.5).
//
// A SearchRequest carries the base, scope, alias dereferencing, size and
// time limits, types-only flag, the filter in its BER form (filter.h) and
// the attribute list. Its entries and references are queued as they arrive
// and handed out by ldap_result, one at a time when the caller asks so.
#include <climits>

#include "callframe.h"
#include "filter.h"
#include "lderror.h"
#include "referral.h"
#include "request.h"
#include "trace.h"

namespace {

// Encodes a search request, sends it, and either hands back its message id at once or waits for
// the result. Both entry points check the handle through a HandleFrame before search_direct
// validates the arguments, fills in defaults and encodes. The synchronous one then waits on the
// id, chases referrals by running search_direct again with the values they replace, and ends in
// finish_sync.
constexpr char kEveryEntry[] = "(objectClass=*)";

// The search's time limit in whole seconds, rounded up: the handle's without
// a timeout.
int time_limit(const LDAP *ld, const struct timeval *timeout) {
    if (timeout == nullptr) return ld->ld_timelimit;
    // The -1 makes search_direct answer LDAP_PARAM_ERROR before anything is encoded.
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return -1;
    // 2 s and 1 us give 3, and 0 s and 500 us give 1: rounding down would send 0, which the
    // protocol reads as no limit.
    long long sec = timeout->tv_sec + (timeout->tv_usec > 0 ? 1 : 0);
    return sec > INT_MAX ? INT_MAX : static_cast<int>(sec);
}

int search_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                  LDAPControl **serverctrls, LDAPControl **clientctrls, const struct timeval *timeout,
                  int sizelimit, int *msgidp) {
    if (base == nullptr) base = "";
    if (filter == nullptr || *filter == '\0') filter = kEveryEntry;
    int timelimit = time_limit(ld, timeout);
    if (scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_CHILDREN || timelimit < 0)
        return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    // Only a negative size limit selects the handle's; 0 is sent as it is.
    if (sizelimit < 0) sizelimit = ld->ld_sizelimit;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_search_ext: base \"%s\" scope %d filter \"%s\"\n", base, scope, filter);
    qorldap::RequestBuilder request(ld);
    int rc = request.begin(&serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = request.ber();
    // The field order is fixed by the protocol. The sequence stays open here, because the filter
    // and the attribute list belong inside it; the "}}" below closes the list and then this
    // sequence.
    if (ber_printf(ber, "t{seeiib", static_cast<ber_tag_t>(LDAP_REQ_SEARCH), base, scope, ld->ld_deref, sizelimit,
                   timelimit, attrsonly != 0) == -1)
        return request.encoding_failed();
    // Unlike ber_printf, this returns an LDAP result code, which is recorded on the handle as it
    // stands.
    rc = qorldap::put_filter(ber, filter);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    if (ber_printf(ber, "{") == -1) return request.encoding_failed();
    // A null or empty attrs still yields an empty list, which asks for all user attributes.
    for (char **a = attrs; a != nullptr && *a != nullptr; a++) {
        if (ber_printf(ber, "s", *a) == -1) return request.encoding_failed();
    }
    if (ber_printf(ber, "}}") == -1) return request.encoding_failed();
    return request.send(LDAP_REQ_SEARCH, base, serverctrls, msgidp);
}

}  // namespace

extern "C" {

LDAP_API int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                             LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                             int sizelimit, int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return search_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout, sizelimit,
                         msgidp);
}

LDAP_API int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                               int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               struct timeval *timeout, int sizelimit, LDAPMessage **res) {
    // Cleared before the handle is checked, so a refused call also leaves the caller a null
    // result.
    if (res != nullptr) *res = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (res == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    int msgid = 0;
    int rc = search_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout, sizelimit,
                           &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    const struct timeval *wait = timeout;
    // A zero timeout waits like a null one instead of polling; the request itself has already
    // carried 0 as its time limit.
    if (wait != nullptr && wait->tv_sec == 0 && wait->tv_usec == 0) wait = nullptr;
    rc = qorldap::wait_for_result(ld, msgid, wait, res);
    if (rc != LDAP_SUCCESS) return rc;
    // Sends on target, not ld, so a null timeout or negative sizelimit takes that handle's limits.
    // A null dn or filter, or a negative scope, keeps the caller's value. The captures are
    // references to this call's arguments, so the lambda must not outlive it.
    auto resend = [&](LDAP *target, const qorldap::ReferralTarget &t, int *id) noexcept {
        return search_direct(target, t.dn != nullptr ? t.dn : base, t.scope >= 0 ? t.scope : scope,
                             t.filter != nullptr ? t.filter : filter, attrs, attrsonly, serverctrls, clientctrls,
                             timeout, sizelimit, id);
    };
    rc = qorldap::chase_referrals(ld, qorldap::resend_with(LDAP_REQ_SEARCH, msgid, scope, resend), res);
    if (rc != LDAP_SUCCESS) return rc;
    return qorldap::finish_sync(ld, *res, true);
}

}  // extern "C"
