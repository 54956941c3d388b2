/* openldap.h: where programs written for other LDAP libraries look for
 * ldap_init_fd and LDAP_PROTO_TCP, LDAP_PROTO_UDP and LDAP_PROTO_IPC. This
 * library declares them in ldap.h; including this header includes that one,
 * so that such programs build unchanged. */
#ifndef QORLDAP_OPENLDAP_H
#define QORLDAP_OPENLDAP_H

#include "ldap.h"

#endif /* QORLDAP_OPENLDAP_H */
