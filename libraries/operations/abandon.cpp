// abandon.cpp: the abandon operation (RFC 4511 4.11).
#include "callframe.h"
#include "lderror.h"
#include "request.h"
#include "trace.h"

extern "C" {

LDAP_API int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (msgid <= 0) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    int rc = verify_and_set_request_controls(ld, &serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_abandon_ext: msgid %d\n", msgid);
    return qorldap::abandon_direct(ld, msgid, serverctrls);
}

}  // extern "C"
