// initialize.h: handles made from a list of LDAP URLs (ldap_initialize).
#ifndef QORLDAP_OPERATIONS_INITIALIZE_H
#define QORLDAP_OPERATIONS_INITIALIZE_H

#include "ldap-int.h"

namespace qorldap {

// Stores in *out a new copy of the handle's URI: the URL of the connection
// when one is open, else the whole list ("ldap://host:port" for a handle
// made with ldap_init). LDAP_SUCCESS or LDAP_NO_MEMORY. Caller holds the lock.
int uri_of(LDAP *ld, char **out) noexcept;

// Replaces the handle's list of URLs with uris (NULL: the process's
// default), for the next connection. LDAP_SUCCESS, a URL error code
// (LDAP_URL_ERR_BADHOST also for an ldapi path that is relative or too long
// for a socket), or LDAP_NO_MEMORY. Caller holds the lock.
int set_uri(LDAP *ld, const char *uris) noexcept;

// True when the handle connects from a list of URLs that are all ldapi://
// ones (Unix-domain sockets). Caller holds the lock.
bool only_local_urls(const LDAP *ld) noexcept;

// The process's default list of URLs, which ldap_initialize with no URI
// uses: default_uri stores a new copy of its text in *out
// ("ldap://localhost:389" when none was set); set_default_uri replaces it
// with uris (NULL: none), refusing what set_uri refuses. Each takes the
// defaults' lock, which a caller may take while it holds a handle's.
int default_uri(char **out) noexcept;
int set_default_uri(const char *uris) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_INITIALIZE_H
