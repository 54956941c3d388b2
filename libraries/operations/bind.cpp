// bind.cpp: the simple bind, and the rebind procedure an application
// leaves with the handle.
//
// ldap_simple_bind_s sends a BindRequest with simple authentication (RFC 4511
// 4.2) and waits for the BindResponse, whose result becomes the handle's
// error state. The password is only ever in the request element, which is
// wiped before it is released (here when the encoding fails, by the exchange
// once it owns the element); it is never traced.
#include <cstring>

#include "callframe.h"
#include "ldap-int.h"
#include "lderror.h"
#include "queue.h"
#include "request.h"
#include "trace.h"

namespace {

int simple_bind_direct(LDAP *ld, const char *dn, const char *passwd) {
    if (dn == nullptr) dn = "";
    if (passwd == nullptr) passwd = "";
    LDAP_TRACE(LDAP_DEBUG_CORE, "ldap_simple_bind_s: dn \"%s\"\n", dn);
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return ld->ld_errno;
    int id = qorldap::next_msgid(ld);
    if (ber_printf(ber, "{it{ists}}", id, static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version, dn,
                   static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE), passwd) == -1) {
        qorldap::wipe_and_free(ber);
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return LDAP_ENCODING_ERROR;
    }
    int msgid = send_initial_request(ld, LDAP_REQ_BIND, dn, ber);
    if (msgid == -1) return ld->ld_errno;
    LDAPMessage *res = nullptr;
    // 0: an operation timeout that only looks found no answer.
    if (ldap_result_direct(ld, msgid, 1, nullptr, &res) <= 0) return ld->ld_errno;
    return ldap_result2error_direct(ld, res, 1);
}

}  // namespace

extern "C" {

LDAP_API int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return simple_bind_direct(ld, dn, passwd);
}

LDAP_API int ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc, void *params) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    ldapreq *state = qorldap::exchange_state(ld);
    if (state == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    state->rebind_proc = proc;
    state->rebind_params = params;
    return LDAP_SUCCESS;
}

}  // extern "C"
