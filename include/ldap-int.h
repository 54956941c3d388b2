/* ldap-int.h: the library's internal interface, exported for its own modules
 * and for components built on it (plugins, the SSL layer, tests).
 *
 * It holds the lock record of a handle, the SSL environment reference, the
 * core services (tracing, named mutexes, dynamic loader), the message
 * exchange, and the work routines ("_direct" forms) that expect the caller to
 * hold the handle's lock. Applications use ldap.h. */
#ifndef QORLDAP_LDAP_INT_H
#define QORLDAP_LDAP_INT_H

#include <pthread.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The lock record of a handle. */
struct threadSafetySupport {
    pthread_mutex_t mutex;      /* the handle's lock */
    pthread_key_t threadDataKey;
};

/* One SSL toolkit environment, shared by the handles that hold a reference. */
struct velk_env_ref {
    int referenceCount;
    velk_handle envHandle;
};

/* ---- Tracing ---------------------------------------------------------------- */

/* Trace levels. */
#define LDAP_DEBUG_TRACE 0xC8010000U    /* entry, arguments, progress, results */
#define LDAP_DEBUG_ERROR 0xC8110000U    /* errors */
#define LDAP_DEBUG_XLATE 0xC8050000U    /* locale and code set of a translation */
#define LDAP_DEBUG_CORE 0xC8200000U     /* the core services' own traces */

/* Number of entries of levelmap. */
#define LDAP_LEVELMAP_SIZE 8

/* ldap_debug is the process-wide trace mask: tracing is on while it is
 * nonzero. Set it directly or through InitDebug. */
LDAP_API extern unsigned int ldap_debug;

/* levelmap holds the masks that decide which buffers are dumped: a dump of
 * kind i is made when ldap_debug & levelmap[i] is nonzero (entry 0: control
 * values, entry 4: translation data). All bits are set at start. */
LDAP_API extern unsigned int levelmap[LDAP_LEVELMAP_SIZE];

/* InitDebug sets ldap_debug from the environment variable LDAP_DEBUG (a
 * decimal or 0x-prefixed mask) when it is set. The variable is read on the
 * first call; later calls, from any thread, change nothing. */
LDAP_API void InitDebug(void);

/* PrintDebug formats one trace with printf rules and hands it, with level, to
 * the sink (ldap_set_debug_sink) or the default output. */
LDAP_API void PrintDebug(unsigned int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* PrintDebugDump shows length bytes of buffer: a line with title, then lines
 * of offset, hex bytes and printable characters, each delivered at level 0. */
LDAP_API void PrintDebugDump(const void *buffer, unsigned int length, const char *title);

/* ---- Named mutexes ---------------------------------------------------------- */

/* The mutex of the SSL environment and of the toolkit binding. */
LDAP_API extern mutex_type SslMutex;
/* The mutex of the plugin configuration and registry. */
LDAP_API extern mutex_type SaslPblockMutex;

/* ldap_init_all_mutex makes SslMutex and SaslPblockMutex ready, once per
 * process, from any thread. Returns 0, or nonzero when they cannot be set up. */
LDAP_API int ldap_init_all_mutex(void);

/* ldap_mutex_lock takes mutex; returns 0 once it is held, else an errno value. */
LDAP_API int ldap_mutex_lock(mutex_type *mutex);

/* ldap_mutex_unlock releases mutex; returns 0 or an errno value. */
LDAP_API int ldap_mutex_unlock(mutex_type *mutex);

/* ---- Dynamic loader ----------------------------------------------------------- */

typedef struct {
    void *pModule;              /* the platform loader's handle */
} loadHandle, *pLoadHandle;

/* ldapLoadLib loads the shared library name (flags must be 0) and returns a
 * new handle for it, or NULL when it cannot be loaded or memory runs out. The
 * name is not kept. Release the handle with ldapUnloadLib. */
LDAP_API pLoadHandle ldapLoadLib(const char *name, int flags);

/* ldapGetSymAddress returns the address of symbol in the library of handle,
 * or NULL when either is NULL or the symbol is absent. */
LDAP_API void *ldapGetSymAddress(pLoadHandle handle, const char *symbol);

/* ldapUnloadLib unloads the library of handle and releases the handle.
 * Returns 0, or -1 when handle is NULL or the platform refuses. */
LDAP_API int ldapUnloadLib(pLoadHandle handle);

/* ---- BER elements and the message exchange ------------------------------------ */

/* alloc_ber_with_options returns a new BerElement for building a request with
 * the handle's BER options, or NULL with LDAP_NO_MEMORY in ld_errno. The
 * caller releases it with ber_free(ber, 1) or hands it to send_initial_request. */
LDAP_API BerElement *alloc_ber_with_options(LDAP *ld);

/* send_initial_request writes the encoded request ber (a complete LDAPMessage)
 * to the handle's connection, opening the connection first when it is not
 * open, and returns the request's message id. Takes ownership of ber in every
 * case. Returns -1 on failure with ld_errno set: LDAP_SERVER_DOWN when the
 * server cannot be reached or the connection is lost, LDAP_ENCODING_ERROR for
 * an element that holds no complete message. msgtype is the request's
 * protocol operation tag; dn is the request's target (informational, may be
 * NULL). Caller holds the handle's lock. */
LDAP_API int send_initial_request(LDAP *ld, unsigned int msgtype, const char *dn, BerElement *ber);

/* ldap_result_direct is ldap_result for a caller that holds the handle's lock. */
LDAP_API int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout,
                                LDAPMessage **res);

/* ldap_parse_extended_result_direct is ldap_parse_extended_result for a caller
 * that holds the handle's lock; res must not be NULL. */
LDAP_API int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp,
                                               struct berval **retdatap, int freeit);

/* ldap_close_connection closes the handle's connection (if open) without
 * sending anything, releasing what the exchange keeps for it. Caller holds
 * the handle's lock. */
LDAP_API void ldap_close_connection(LDAP *ld);

/* ---- Error state work routines (caller holds the handle's lock) --------------- */

/* ldap_perror_direct writes the handle's error state as ldap_perror does. */
LDAP_API void ldap_perror_direct(LDAP *ld, const char *s);

/* ldap_get_errno_direct returns ld_errno. */
LDAP_API int ldap_get_errno_direct(LDAP *ld);

/* ldap_result2error_direct does the work of ldap_result2error. */
LDAP_API int ldap_result2error_direct(LDAP *ld, LDAPMessage *r, int freeit);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_INT_H */
