/* peer.h: a shared library of the coexistence tests that is not ours. It is
 * built against the system's LDAP client library (its own <ldap.h> and
 * libldap), knows nothing of qorldap, and answers with plain C types so
 * that the test program, which includes qorldap's <ldap.h>, can call it. */
#ifndef QORLDAP_COEXIST_PEER_H
#define QORLDAP_COEXIST_PEER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* coexist_peer_open makes a handle of the system library for uri
 * (ldap_initialize) and binds it as dn with password (ldap_sasl_bind_s,
 * simple). Returns the handle, or NULL with the bind's result code in *rc
 * (the system library's numbering). */
void *coexist_peer_open(const char *uri, const char *dn, const char *password, int *rc);

/* coexist_peer_read searches the entry dn (base scope, asynchronously:
 * ldap_search_ext and ldap_result), walks its attributes (ber_free at the
 * end) and copies the first value of attribute attr into value. Returns the
 * result code; LDAP_NO_SUCH_ATTRIBUTE (16) when the entry lacks attr, -1
 * when value is too small. */
int coexist_peer_read(void *handle, const char *dn, const char *attr, char *value, size_t size);

/* coexist_peer_close unbinds and releases the handle. */
void coexist_peer_close(void *handle);

/* coexist_peer_err2string is the system library's ldap_err2string. */
const char *coexist_peer_err2string(int code);

/* coexist_peer_vendor is the vendor name that the system library reports
 * (LDAP_OPT_API_INFO), copied into name; 0 on success. */
int coexist_peer_vendor(char *name, size_t size);

#ifdef __cplusplus
}
#endif

#endif
