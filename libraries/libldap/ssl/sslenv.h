// sslenv.h: what the SSL environment module offers the rest of the library
// beyond its C interface: the link between a handle and the environment it
// points at.
//
// An environment record lives while a handle points at it (velkEnv), so a
// handle can always reach the environment it was given; these two calls are
// the only places that set or clear velkEnv of a live handle.
#ifndef QORLDAP_LIBLDAP_SSLENV_H
#define QORLDAP_LIBLDAP_SSLENV_H

#include "ldap-int.h"

namespace qorldap {

// velk_bound is true once the toolkit is loaded and every entry point is
// resolved (pLoadVelk set); it reads pLoadVelk without a lock.
bool velk_bound() noexcept;

// velk_text_length is the length of the text that a toolkit query handed out
// as text and length: the bytes before the first NUL within length, 0 for a
// NULL text or a length that is not positive. Never reads more than length
// bytes of text.
int velk_text_length(const char *text, int length) noexcept;

// hold_current_velk_env makes ld point at the current environment and takes a
// reference on it, under SslMutex. An environment the handle pointed at
// before is let go (its reference is not dropped) and closed when nothing
// holds it any longer. Returns false, with the handle unchanged, when there
// is no current environment.
bool hold_current_velk_env(LDAP *ld) noexcept;

// release_velk_env ends the handle's link to its environment (velkEnv NULL),
// under SslMutex, for a handle about to be released: an environment that is
// no longer current is closed and freed when no handle points at it any
// longer, whatever references were left unreleased. Its references are
// dropped beforehand through ssl_close_direct.
void release_velk_env(LDAP *ld) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_SSLENV_H
