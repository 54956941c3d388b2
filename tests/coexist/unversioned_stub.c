/* unversioned_stub.c: a stand-in for a libqorldap.so.0 built before its
 * names carried a version. unversioned_client.c is linked against it, and
 * so holds references without a version, as a program built against such
 * a library does; it then runs with the real library. */
#include "ldap.h"

LDAP_API LDAP *ldap_init(const char *host, int port) {
    (void)host;
    (void)port;
    return NULL;
}

LDAP_API int ldap_unbind(LDAP *ld) {
    (void)ld;
    return LDAP_PARAM_ERROR;
}

LDAP_API char *ldap_err2string(int err) {
    (void)err;
    return (char *)"stand-in";
}
