/* ldap-lock.h: the library's mutex type.
 *
 * Every lock of the library is a POSIX mutex: the lock of each handle, the
 * named mutexes of the core services and the translation mutex. */
#ifndef QORLDAP_LDAP_LOCK_H
#define QORLDAP_LDAP_LOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t mutex_type;

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_LOCK_H */
