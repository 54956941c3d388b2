// defaults.h: the process's defaults for new handles.
//
// ldap_set_option with a NULL handle changes these; ldap_init gives every
// new handle a copy of them. They are guarded by a mutex of their own, which
// is never held while a handle's lock is taken.
#ifndef QORLDAP_LIBLDAP_DEFAULTS_H
#define QORLDAP_LIBLDAP_DEFAULTS_H

#include "deadline.h"
#include "handle_options.h"
#include "ldap-int.h"
#include "tlscontext.h"

namespace qorldap {

struct HandleDefaults {
    int version;
    int deref;
    int sizelimit;
    int timelimit;
    LDAPExchangeLimits limits;
    TimeLimits time_limits;  // as set; limits shows them in milliseconds
    LDAPControl **serverctrls;  // owned by the defaults
    LDAPControl **clientctrls;
    char *uri;  // the URLs of ldap_initialize(&ld, NULL), NULL for ldap://localhost; owned
    char *defbase;  // LDAP_OPT_DEFBASE, NULL for none; owned
    HandleOptions options;
    TlsSettings tls;  // LDAP_OPT_X_TLS_*; its texts owned by the defaults
};

// Reads the client configuration into the defaults, once in the process
// and before they are first used: every call that makes a handle or reads
// or sets a default on no handle comes here first (ldap_init through
// apply_defaults, ldap_initialize, ldap_set_option and ldap_get_option).
// Threads that come while another reads wait for it. The reading must not
// come back here: it sets the defaults through the options' own internal
// path, never through a public call.
void read_client_config_once() noexcept;

// The reader of ldap.conf(5)'s files and variables (ldaprc.cpp, with the
// operations, since it sets the values through the options' checks); only
// read_client_config_once calls it.
void read_client_config() noexcept;

// Takes the defaults' lock and returns them; release_defaults lets go.
HandleDefaults &hold_defaults() noexcept;
void release_defaults() noexcept;

// Gives the new handle ld the process's defaults, read first if they were
// not yet (read_client_config_once). False when memory runs
// out (the handle keeps what it had).
bool apply_defaults(LDAP *ld) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_DEFAULTS_H
