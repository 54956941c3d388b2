// sslconn.h: what the SSL connection module offers the exchange beyond its C
// interface.
#ifndef QORLDAP_LIBLDAP_SSLCONN_H
#define QORLDAP_LIBLDAP_SSLCONN_H

#include "ldap-int.h"

namespace qorldap {

// discard_secure_socket closes the secure socket of sb, if it has one, and
// releases its cell, leaving sb plain; the handle's environment reference is
// not touched. Used when the connection itself goes away, so a refusal of the
// toolkit to close the socket still releases the cell.
void discard_secure_socket(Sockbuf *sb) noexcept;

// secure_new_connection secures the connection just opened on the handle's
// default Sockbuf when the handle is an SSL handle (sslInUse 1, or an
// environment reference taken by ldap_ssl_start), when the handle's
// connection setup says so for this connection (tls_choice 1; 0 keeps it
// plain), or when its LDAP_OPT_X_TLS is LDAP_OPT_X_TLS_HARD. An SSL handle's
// connection is secured with its key database environment
// (ssl_connection_direct), any other with the handle's TLS context
// (tls_secure_connection). Returns LDAP_SUCCESS or the failure.
// Caller holds the handle's lock.
int secure_new_connection(LDAP *ld) noexcept;

// name_peer gives the secure socket soc the host name of the handle's
// connection (server name indication, host name check); limit_handshake
// its handshake limit, the time left to open the connection. A refusal is
// traced and the handshake goes on.
void name_peer(LDAP *ld, velk_handle soc) noexcept;
void limit_handshake(LDAP *ld, velk_handle soc) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_SSLCONN_H
