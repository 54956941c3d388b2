/* ldap-int.h: the library's internal interface. INTERNAL: it is not
 * installed and is not a stable interface; its layouts and routines change
 * without notice. Applications use the installed headers (ldap.h and the
 * others it names); everything they need is declared there.
 *
 * The routines declared here are exported, for the library's own modules and
 * for components built in its source tree (plugins, the SSL layer, tests).
 * It holds the lock record of a handle, the SSL environment reference, the
 * core services (tracing, named mutexes, dynamic loader), the message
 * exchange, and the work routines ("_direct" forms) that expect the caller to
 * hold the handle's lock. */
#ifndef QORLDAP_LDAP_INT_H
#define QORLDAP_LDAP_INT_H

#include <pthread.h>
#include <stddef.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The lock record of a handle. */
struct threadSafetySupport {
    pthread_mutex_t mutex;      /* the handle's lock */
    pthread_key_t threadDataKey;
};

/* One SSL toolkit environment, shared by the handles that hold a reference.
 * All three fields are guarded by SslMutex. */
struct velk_env_ref {
    int referenceCount;         /* references taken by ldap_ssl_init and ldap_ssl_start, less those dropped */
    velk_handle envHandle;      /* the toolkit environment */
    int handleCount;            /* handles whose velkEnv points here; the record lives while it is nonzero */
};

/* ---- Tracing ---------------------------------------------------------------- */

/* The trace levels, ldap_debug and InitDebug are in ldap.h. */

/* Number of entries of levelmap. */
#define LDAP_LEVELMAP_SIZE 8

/* levelmap holds the masks that decide which buffers are dumped: a dump of
 * kind i is made when ldap_debug & levelmap[i] is nonzero (entry 0: control
 * values, entry 4: translation data). All bits are set at start. */
LDAP_API extern unsigned int levelmap[LDAP_LEVELMAP_SIZE];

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

/* The translation mutex: every translation of the process runs under it. */
LDAP_API extern mutex_type XlateMutex;

/* ldap_init_xlate_mutex makes XlateMutex ready, once per process, from any
 * thread. Returns 0. */
LDAP_API int ldap_init_xlate_mutex(void);

/* ldap_xlate_codepage is the worker of the translation calls: under
 * XlateMutex it prepares the iconv layer's descriptor of mode (0 local to
 * UTF-8, 1 UTF-8 to local, 2 local to UCS-2, 3 UCS-2 to local) for codepage
 * with the reset flag reset (may be NULL) and converts *inlenp bytes at
 * *inbufp into the *outlenp bytes of room at *outbufp. *inbufp is left past
 * what was consumed, *inlenp and *outlenp are lowered by what was consumed
 * and written, and *outbufp is put back where it was. Modes 0 and 1 go by way
 * of UCS-2 when LDAP_USE_UNICODE starts with 'y' or 'Y'. Returns the result of
 * the iconv layer, or LDAP_PARAM_ERROR for a NULL pointer argument (nothing
 * done) or a mode other than 0 to 3 (nothing translated). */
LDAP_API int ldap_xlate_codepage(char **inbufp, unsigned long *inlenp, char **outbufp, unsigned long *outlenp,
                                 const char *codepage, int mode, int *reset);

/* ---- Dynamic loader ----------------------------------------------------------- */

typedef struct ldap_load_handle {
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

/* ---- SSL toolkit binding (sslenv) ------------------------------------------------ */

/* velkLibrary is the file name of the SSL toolkit's shared library;
 * "libvelk5ssl.so" at start. Left at that default, binding loads the file
 * named by the environment variable QORLDAP_VELK_LIBRARY (a full path; read
 * with secure_getenv, so never by a program running with raised privileges)
 * when it is set, else the first that loads of: libvelk5ssl.so in the
 * directory of the shared client library, in the installation's library
 * directory, and by the loader's search path. Set to another string, it is
 * handed to ldapLoadLib unchanged. NULL makes binding fail. */
LDAP_API extern char *velkLibrary;

/* pLoadVelk is the load handle of the toolkit: non-NULL only once the library
 * is loaded and all seventeen entry points are resolved; it never changes
 * again after that. */
LDAP_API extern pLoadHandle pLoadVelk;

/* The toolkit's entry points, resolved by loadVelkShared. They are meaningful
 * only while pLoadVelk is non-NULL. */
LDAP_API extern velk_environment_open_fn pVelkEnvOpen;
LDAP_API extern velk_environment_close_fn pVelkEnvClose;
LDAP_API extern velk_environment_init_fn pVelkEnvInit;
LDAP_API extern velk_secure_soc_open_fn pVelkSecureSocOpen;
LDAP_API extern velk_secure_soc_init_fn pVelkSecureSocInit;
LDAP_API extern velk_secure_soc_close_fn pVelkSecureSocClose;
LDAP_API extern velk_secure_soc_read_fn pVelkSecureSocRead;
LDAP_API extern velk_secure_soc_write_fn pVelkSecureSocWrite;
LDAP_API extern velk_attribute_set_buffer_fn pVelkAttributeSetBuffer;
LDAP_API extern velk_attribute_get_buffer_fn pVelkAttributeGetBuffer;
LDAP_API extern velk_attribute_set_numeric_value_fn pVelkAttributeSetNumericValue;
LDAP_API extern velk_attribute_get_numeric_value_fn pVelkAttributeGetNumericValue;
LDAP_API extern velk_attribute_set_enum_fn pVelkAttributeSetEnum;
LDAP_API extern velk_attribute_get_enum_fn pVelkAttributeGetEnum;
LDAP_API extern velk_attribute_set_callback_fn pVelkAttributeSetCallback;
LDAP_API extern velk_attribute_get_cert_info_fn pVelkAttributeGetCertInfo;
LDAP_API extern velk_get_cert_by_label_fn pVelkGetCertByLabel;

/* The pointer table handed to a component that makes its own toolkit calls:
 * the seventeen entry points in the order above, then three fields that the
 * component fills itself. */
typedef struct _VelkLoadPtrs {
    velk_environment_open_fn pVelkEnvOpen;
    velk_environment_close_fn pVelkEnvClose;
    velk_environment_init_fn pVelkEnvInit;
    velk_secure_soc_open_fn pVelkSecureSocOpen;
    velk_secure_soc_init_fn pVelkSecureSocInit;
    velk_secure_soc_close_fn pVelkSecureSocClose;
    velk_secure_soc_read_fn pVelkSecureSocRead;
    velk_secure_soc_write_fn pVelkSecureSocWrite;
    velk_attribute_set_buffer_fn pVelkAttributeSetBuffer;
    velk_attribute_get_buffer_fn pVelkAttributeGetBuffer;
    velk_attribute_set_numeric_value_fn pVelkAttributeSetNumericValue;
    velk_attribute_get_numeric_value_fn pVelkAttributeGetNumericValue;
    velk_attribute_set_enum_fn pVelkAttributeSetEnum;
    velk_attribute_get_enum_fn pVelkAttributeGetEnum;
    velk_attribute_set_callback_fn pVelkAttributeSetCallback;
    velk_attribute_get_cert_info_fn pVelkAttributeGetCertInfo;
    velk_get_cert_by_label_fn pVelkGetCertByLabel;
    pLoadHandle sslLoadPtr;
    velk_secure_soc_read_fn sslRead;
    velk_secure_soc_write_fn sslWrite;
} sslLoadStruct;

/* loadVelkShared binds the toolkit unless it is bound already: puts /usr/lib
 * in front of LD_LIBRARY_PATH, loads velkLibrary (looked for as said above)
 * and resolves the seventeen entry points. Returns LDAP_SUCCESS, or
 * LDAP_SSL_LIBRARY_NOT_LOADED when velkLibrary is NULL (tested first, even
 * while bound), QORLDAP_VELK_LIBRARY is not a full path, the search path
 * cannot be extended, the library cannot be loaded or a symbol is missing
 * (the library is then unloaded again). Caller holds SslMutex. */
LDAP_API int loadVelkShared(void);

/* clearLoadVelk unloads the library of *ppLoad, sets *ppLoad to NULL and
 * traces the missing symbol pEntryName. Returns LDAP_SSL_LIBRARY_NOT_LOADED. */
LDAP_API int clearLoadVelk(pLoadHandle *ppLoad, const char *pEntryName);

/* ldap_set_libpath puts /usr/lib in front of LD_LIBRARY_PATH unless it is one
 * of its entries already; returns what ldap_change_env_var returns. */
LDAP_API int ldap_set_libpath(void);

/* getLoadPtrs copies the seventeen entry-point pointers, as they are now
 * (NULL before binding), into the first seventeen fields of *pLoadStruct;
 * sslLoadPtr, sslRead and sslWrite keep what the caller put there. A NULL
 * pLoadStruct is ignored. */
LDAP_API void getLoadPtrs(sslLoadStruct *pLoadStruct);

/* ---- SSL environment (sslenv) ---------------------------------------------------- */

/* pCurrentVelkEnv is the current environment, the one that ldap_ssl_init and
 * ldap_ssl_start give to handles; NULL before the first initialisation and
 * after one that failed early. Guarded by SslMutex. */
LDAP_API extern Velk_Env_Ref *pCurrentVelkEnv;

/* doneVelkInit counts the successful initialisations of the process; nonzero
 * means that SSL is initialised. Never decremented. Guarded by SslMutex. */
LDAP_API extern int doneVelkInit;

/* deleteVelkEnvRef drops one reference on velkEnvRef (NULL: nothing but the
 * lock) under SslMutex. A record that is not current is closed and freed when
 * its count reaches 0 and no handle points at it any longer; the current one
 * is never closed here. */
LDAP_API void deleteVelkEnvRef(Velk_Env_Ref *velkEnvRef);

/* prepare_velk_init_data sets the attributes of the current, opened and not
 * yet initialised environment: the session timeout (0 for 43200, at most
 * 86400), the key database keyfile (NULL for /usr/ldap/lib/ldapkey.kdb) and
 * the password keyfile_pw, or with keyfile_pw NULL the stash file named after
 * the key database. The password goes to the toolkit and nowhere else.
 * Returns LDAP_SUCCESS, LDAP_PARAM_ERROR (timeout above 86400),
 * LDAP_SSL_BAD_PARAMETER, LDAP_SSL_KEYRING_MISSING, LDAP_SSL_PASSWORD_MISSING,
 * LDAP_NO_MEMORY, LDAP_SSL_LIBRARY_NOT_LOADED or LDAP_SSL_INIT_REQUIRED (no
 * current environment); a refusing toolkit call also leaves its code in
 * *pSSLReasonCode (may be NULL). Caller holds SslMutex. */
LDAP_API int prepare_velk_init_data(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                    int *pSSLReasonCode);

/* getDefaultKeyName stores in *fullpath a new string "/usr/ldap", slash,
 * "lib", slash, basename, which the caller releases with free. Returns
 * LDAP_SUCCESS, LDAP_PARAM_ERROR for a NULL basename or fullpath, or
 * LDAP_NO_MEMORY. */
LDAP_API int getDefaultKeyName(const char *basename, int slash, char **fullpath);

/* fixupCipherSpecs makes triple DES ("0A") preferred over DES ("09") in the
 * cipher-spec string pSpecs: when the first "0A" lies after the first "09",
 * a "0A" is put in front of that "09", so the string grows by two characters
 * (its storage must hold them). A NULL or empty string, and one whose rewrite
 * would be longer than 64 characters, is left alone. */
LDAP_API void fixupCipherSpecs(char *pSpecs);

/* getVelkError, getSSLKeydatabase, getSSLCipher and getSSLClientLabel are
 * in ldap.h. */

/* ---- SSL connections (sslconn; caller holds the handle's lock) ------------------- */

/* ldap_ssl_start_direct is ldap_ssl_start without the frame: returns -1 for a
 * NULL handle, else as ldap_ssl_start. */
LDAP_API int ldap_ssl_start_direct(LDAP *ld, const char *keyfile, const char *keyfile_pw,
                                   const char *keyfile_dn);

/* ssl_connection_direct is ssl_connection without the frame. */
LDAP_API int ssl_connection_direct(LDAP *ld, Sockbuf *sb, const char *label);

/* open_ssl_connection secures sb with the handle's environment, label and
 * cipher string: opens a secure socket (its cell, owned by sb, stays attached
 * to sb->velkSocHandle from then on, whatever follows; a cell attached
 * before is closed and released first), sets the descriptor, label, cipher
 * specs, SSL version 2 off and the host name, and runs the handshake. Sets
 * extError to 0 first. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL
 * handle or sb; LDAP_NOT_SUPPORTED (ld_errno too) for a connection the
 * handle opened to an ldapi:// socket, before anything is sent;
 * LDAP_SSL_LIBRARY_NOT_LOADED; LDAP_SSL_INIT_REQUIRED and
 * LDAP_NO_MEMORY (both also in ld_errno); LDAP_SSL_INIT_CALL_FAILED,
 * LDAP_SSL_BAD_PARAMETER; LDAP_SSL_CONNECT_FAILED (ld_errno too, the
 * toolkit's code in extError); or a toolkit code unmapped when the label is
 * refused (ld_errno too, extError VELK_ERROR_BAD_KEYFILE_LABEL) or the
 * negotiated cipher cannot be read. */
LDAP_API int open_ssl_connection(LDAP *ld, Sockbuf *sb);

/* ssl_close_direct is ssl_close without the frame. */
LDAP_API void ssl_close_direct(LDAP *ld, Sockbuf *sb);

/* ---- BER elements and the message exchange ------------------------------------ */

/* alloc_ber_with_options returns a new BerElement for building a request with
 * the handle's BER options, or NULL with LDAP_NO_MEMORY in ld_errno. The
 * caller releases it with ber_free(ber, 1) or hands it to send_initial_request. */
LDAP_API BerElement *alloc_ber_with_options(LDAP *ld);

/* send_initial_request writes the encoded request ber (a complete LDAPMessage)
 * to the handle's connection, opening the connection first when it is not
 * open, and returns the request's message id (read back from the encoding).
 * Takes ownership of ber in every case and wipes its buffer before releasing
 * it. Returns -1 on failure with ld_errno set: LDAP_SERVER_DOWN when the
 * server cannot be reached or the connection is lost (the connection is then
 * closed, so that the next request reconnects), LDAP_ENCODING_ERROR for an
 * element that holds no complete message. An UnbindRequest (msgtype 0x42) on
 * a handle without connection opens none: -1, ld_errno untouched. msgtype is
 * the request's protocol operation tag; dn is the request's target
 * (informational, may be NULL). Caller holds the handle's lock. */
LDAP_API int send_initial_request(LDAP *ld, unsigned int msgtype, const char *dn, BerElement *ber);

/* ldap_result_direct is ldap_result for a caller that holds the handle's lock. */
LDAP_API int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout,
                                LDAPMessage **res);

/* ldap_parse_extended_result_direct is ldap_parse_extended_result for a caller
 * that holds the handle's lock; res must not be NULL. */
LDAP_API int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp,
                                               struct berval **retdatap, int freeit);

/* ldap_close_connection closes the handle's connection (if open) without
 * sending anything, releasing what the exchange keeps for it: partial input
 * and every queued response. Caller holds the handle's lock. */
LDAP_API void ldap_close_connection(LDAP *ld);

/* The exchange limits (LDAPExchangeLimits, ldap_get_exchange_limits,
 * ldap_set_exchange_limits) are in ldap.h. */

/* ---- Error state work routines (caller holds the handle's lock) --------------- */

/* ldap_perror_direct writes the handle's error state as ldap_perror does. */
LDAP_API void ldap_perror_direct(LDAP *ld, const char *s);

/* ldap_get_errno_direct returns ld_errno, or LDAP_PARAM_ERROR for a NULL ld. */
LDAP_API int ldap_get_errno_direct(LDAP *ld);

/* ldap_result2error_direct does the work of ldap_result2error. */
LDAP_API int ldap_result2error_direct(LDAP *ld, LDAPMessage *r, int freeit);

/* ---- Controls (no lock taken unless said) -------------------------------------- */

/* count_controls returns the number of entries of the control array controls
 * before its NULL terminator, 0 for a NULL array. */
LDAP_API int count_controls(LDAPControl **controls);

/* alloc_controls fills slots 0 to i - 1 of ctrl, an array of at least i + 1
 * slots all NULL on entry, with new zero-filled controls, in index order,
 * stopping at the first allocation that fails; slot i is set to NULL in every
 * case, so the array is terminated after the last control made. The controls
 * belong to the array's owner (ldap_controls_free). Returns LDAP_SUCCESS or
 * LDAP_NO_MEMORY. */
LDAP_API int alloc_controls(int i, LDAPControl **ctrl);

/* any_are_critical returns 1 when an entry of ctrls is critical, else 0
 * (also for a NULL array). */
LDAP_API int any_are_critical(LDAPControl **ctrls);

/* verify_and_set_request_controls checks the controls of a request about to
 * be encoded: a NULL *clientctrlsp or *serverctrlsp is replaced by the
 * handle's default array (which stays the handle's: the caller must not
 * release it), a control without OID or with a NULL bv_val and a nonzero
 * bv_len is refused (LDAP_PARAM_ERROR), a critical client control passed by
 * the caller is refused, and controls need protocol version 3. Returns LDAP_SUCCESS,
 * LDAP_UNAVAILABLE_CRITICAL_EXTENSION or LDAP_PARAM_ERROR; a failure is also
 * stored in ld_errno. Caller holds the handle's lock. */
LDAP_API int verify_and_set_request_controls(LDAP *ld, LDAPControl ***serverctrlsp,
                                             LDAPControl ***clientctrlsp);

/* put_ctrls_into_ber appends the controls element ([0] holding one SEQUENCE
 * per control: type, criticality, value when bv_val is not NULL) to ber, a
 * message being encoded. A NULL or empty ctrls writes nothing. Returns
 * LDAP_SUCCESS, or LDAP_ENCODING_ERROR with a partial encoding in ber (a
 * control without OID, for one), which the caller then discards. The caller
 * keeps ctrls. */
LDAP_API int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls);

/* get_ctrls_from_ber reads the controls element that may follow the protocol
 * operation at the position of ber and stores in *ctrls_p a new control array
 * (released by the caller with ldap_controls_free), or NULL when the message
 * carries no control. Returns LDAP_SUCCESS, LDAP_DECODING_ERROR or
 * LDAP_NO_MEMORY; on failure *ctrls_p is NULL and nothing decoded is left
 * allocated. A NULL ctrls_p reads nothing and returns LDAP_SUCCESS. */
LDAP_API int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls_p);

/* ldap_extended_operation_direct is ldap_extended_operation for a caller that
 * holds the handle's lock; exoid and msgidp must not be NULL (*msgidp is
 * written first of all). */
LDAP_API int ldap_extended_operation_direct(LDAP *ld, const char *exoid, const struct berval *exdata,
                                            LDAPControl **serverctrls, LDAPControl **clientctrls,
                                            int *msgidp);

/* ldap_extended_operation_s_direct is ldap_extended_operation_s for a caller
 * that holds the handle's lock; exoid, retoidp and retdatap must not be NULL.
 * The response is received and released while the lock stays held. */
LDAP_API int ldap_extended_operation_s_direct(LDAP *ld, const char *exoid,
                                              const struct berval *exdata,
                                              LDAPControl **serverctrls, LDAPControl **clientctrls,
                                              char **retoidp, struct berval **retdatap);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_INT_H */
