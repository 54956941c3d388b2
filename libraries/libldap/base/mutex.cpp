// mutex.cpp: the named mutexes of the library.
//
// SslMutex guards the SSL toolkit binding and environments, SaslPblockMutex
// the plugin configuration and registry. Both are made ready once per process
// by ldap_init_all_mutex, whichever thread calls it first; the call is cheap
// afterwards, since every public operation that needs one of them makes it.
#include <pthread.h>

#include "ldap-int.h"

extern "C" {
LDAP_API mutex_type SslMutex;
LDAP_API mutex_type SaslPblockMutex;
}

namespace {

pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;
int g_mutex_init_result = -1;

void init_named_mutexes() {
    if (pthread_mutex_init(&SslMutex, nullptr) != 0) return;
    if (pthread_mutex_init(&SaslPblockMutex, nullptr) != 0) return;
    g_mutex_init_result = 0;
}

}  // namespace

extern "C" {

LDAP_API int ldap_init_all_mutex(void) {
    if (pthread_once(&g_mutex_once, init_named_mutexes) != 0) return -1;
    return g_mutex_init_result;
}

LDAP_API int ldap_mutex_lock(mutex_type *mutex) {
    if (mutex == nullptr) return -1;
    return pthread_mutex_lock(mutex);
}

LDAP_API int ldap_mutex_unlock(mutex_type *mutex) {
    if (mutex == nullptr) return -1;
    return pthread_mutex_unlock(mutex);
}

}  // extern "C"
