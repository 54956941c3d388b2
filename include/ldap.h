/* ldap.h: the public interface of the LDAP version 3 client library.
 *
 * An application makes a handle with ldap_init, works on it with the calls
 * below and releases it with ldap_unbind. Every call reports an int result
 * code (LDAP_SUCCESS is 0); a call that has a handle also leaves its code in
 * the handle, where ldap_get_errno and ldap_get_lderrno read it. Memory that a
 * call hands out belongs to the caller and comes from the C allocator: release
 * it with free or with the release routine that the call names. */
#ifndef QORLDAP_LDAP_H
#define QORLDAP_LDAP_H

#include <stdio.h>
#include <sys/time.h>

#include "lber.h"
#include "ldap-lock.h"
#include "velkssl.h"
#include "ldap_features.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_PORT 389
/* The protocol versions of the C API: LDAP_VERSION is the one RFC 1823
 * programs speak (a handle of this library speaks LDAP_VERSION3 until told
 * otherwise); a handle speaks LDAP_VERSION_MIN to LDAP_VERSION_MAX. */
#define LDAP_VERSION1 1
#define LDAP_VERSION LDAP_VERSION2
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

/* Result codes. */
#define LDAP_SUCCESS 0x00
#define LDAP_OPERATIONS_ERROR 0x01
#define LDAP_PROTOCOL_ERROR 0x02
#define LDAP_TIMELIMIT_EXCEEDED 0x03
#define LDAP_SIZELIMIT_EXCEEDED 0x04
#define LDAP_COMPARE_FALSE 0x05
#define LDAP_COMPARE_TRUE 0x06
#define LDAP_STRONG_AUTH_NOT_SUPPORTED 0x07
#define LDAP_STRONG_AUTH_REQUIRED 0x08
#define LDAP_PARTIAL_RESULTS 0x09
#define LDAP_REFERRAL 0x0a
#define LDAP_ADMINLIMIT_EXCEEDED 0x0b
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e
#define LDAP_NO_SUCH_ATTRIBUTE 0x10
#define LDAP_UNDEFINED_TYPE 0x11
#define LDAP_INAPPROPRIATE_MATCHING 0x12
#define LDAP_CONSTRAINT_VIOLATION 0x13
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14
#define LDAP_INVALID_SYNTAX 0x15
#define LDAP_NO_SUCH_OBJECT 0x20
#define LDAP_ALIAS_PROBLEM 0x21
#define LDAP_INVALID_DN_SYNTAX 0x22
#define LDAP_IS_LEAF 0x23
#define LDAP_ALIAS_DEREF_PROBLEM 0x24
#define LDAP_INAPPROPRIATE_AUTH 0x30
#define LDAP_INVALID_CREDENTIALS 0x31
#define LDAP_INSUFFICIENT_ACCESS 0x32
#define LDAP_BUSY 0x33
#define LDAP_UNAVAILABLE 0x34
#define LDAP_UNWILLING_TO_PERFORM 0x35
#define LDAP_LOOP_DETECT 0x36
#define LDAP_NAMING_VIOLATION 0x40
#define LDAP_OBJECT_CLASS_VIOLATION 0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42
#define LDAP_NOT_ALLOWED_ON_RDN 0x43
#define LDAP_ALREADY_EXISTS 0x44
#define LDAP_NO_OBJECT_CLASS_MODS 0x45
#define LDAP_RESULTS_TOO_LARGE 0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47
#define LDAP_OTHER 0x50
#define LDAP_SERVER_DOWN 0x51
#define LDAP_LOCAL_ERROR 0x52
#define LDAP_ENCODING_ERROR 0x53
#define LDAP_DECODING_ERROR 0x54
#define LDAP_TIMEOUT 0x55
#define LDAP_AUTH_UNKNOWN 0x56
#define LDAP_FILTER_ERROR 0x57
#define LDAP_USER_CANCELLED 0x58
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a
#define LDAP_CONNECT_ERROR 0x5b
#define LDAP_NOT_SUPPORTED 0x5c
#define LDAP_CONTROL_NOT_FOUND 0x5d
#define LDAP_NO_RESULTS_RETURNED 0x5e
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f
#define LDAP_URL_NOT_LDAP 0x60
#define LDAP_URL_NO_DN 0x61
#define LDAP_URL_BAD_SCOPE 0x62
#define LDAP_URL_NO_MEMORY 0x63
#define LDAP_CLIENT_LOOP 0x64
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x65
#define LDAP_SSL_INIT_ALREADY_DONE 0x70
#define LDAP_SSL_INIT_CALL_FAILED 0x71
#define LDAP_SSL_INIT_REQUIRED 0x72
#define LDAP_SSL_BAD_PARAMETER 0x73
#define LDAP_SSL_CONNECT_FAILED 0x74
#define LDAP_SSL_CIPHER_LEVEL_UNKNOWN 0x75
#define LDAP_SSL_LIBRARY_NOT_LOADED 0x76
#define LDAP_SSL_KEYRING_MISSING 0x77
#define LDAP_SSL_PASSWORD_MISSING 0x78
#define LDAP_OWNER_NOT_FOUND 0x80
#define LDAP_LOCK_NOT_OBTAINED 0x81
#define LDAP_DNS_SERVERS_FOUND 0x85
#define LDAP_DNS_RESULTS_TRUNCATED 0x86
#define LDAP_DNS_DATA_INVALID 0x87
#define LDAP_DNS_RESOLVE_FAILED 0x88
#define LDAP_DNS_CONFIG_ERROR 0x89
#define LDAP_XLATE_OUTPUT_OVERFLOW 0xa0
#define LDAP_XLATE_INPUT_TRUNCATED 0xa1
#define LDAP_XLATE_BAD_INPUT_CHAR 0xa2
#define LDAP_XLATE_NO_TARGET_CHAR 0xa3
#define LDAP_REGISTRY_FILE_MISSING 0xb0
#define LDAP_REGISTRY_OPEN_FAILED 0xb1
#define LDAP_REGISTRY_ENTRY_MISSING 0xb2
#define LDAP_PLUG_CONF_NOT_OPENED 0xc0
#define LDAP_PLUG_LIB_NOT_LOADED 0xc1
#define LDAP_PLUG_SYMBOL_NOT_RESOLVED 0xc2
#define LDAP_PLUG_LIB_NOT_INITIALISED 0xc3
#define LDAP_PLUG_BIND_FAILED 0xc4
#define LDAP_GSS_INIT_SEC_CONTEXT_FAILED 0xd0
/* The codes of Cancel (RFC 3909), as servers send them. The first three
 * share their values with LDAP_SSL_LIBRARY_NOT_LOADED,
 * LDAP_SSL_KEYRING_MISSING and LDAP_SSL_PASSWORD_MISSING, which the library
 * reports itself: a code from the server (ldap_parse_result, the result of a
 * cancelled operation or of ldap_cancel_s) means the former, a code of a
 * call that sets up SSL the latter. */
#define LDAP_CANCELLED 0x76
#define LDAP_NO_SUCH_OPERATION 0x77
#define LDAP_TOO_LATE 0x78
#define LDAP_CANNOT_CANCEL 0x79

/* Protocol operations (tags of RFC 4511). */
#define LDAP_REQ_BIND 0x60
#define LDAP_REQ_UNBIND 0x42
#define LDAP_REQ_EXTENDED 0x77
#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6b
#define LDAP_RES_MODRDN 0x6d
#define LDAP_RES_COMPARE 0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78
#define LDAP_RES_INTERMEDIATE 0x79
/* ldap_result: any message id. */
#define LDAP_RES_ANY (-1)
/* The message id of an unsolicited notification (RFC 4511 4.4). */
#define LDAP_RES_UNSOLICITED 0
/* ldap_result's all: the first message that arrives (LDAP_MSG_ONE), the
 * whole result (LDAP_MSG_ALL), or what has arrived of it so far
 * (LDAP_MSG_RECEIVED). */
#define LDAP_MSG_ONE 0x00
#define LDAP_MSG_ALL 0x01
#define LDAP_MSG_RECEIVED 0x02

/* Tags inside messages. */
#define LDAP_TAG_CONTROLS 0xa0U
#define LDAP_TAG_REFERRAL 0xa3U
#define LDAP_TAG_EXOP_REQ_OID 0x80U
#define LDAP_TAG_EXOP_REQ_VALUE 0x81U
#define LDAP_TAG_EXOP_RES_OID 0x8aU
#define LDAP_TAG_EXOP_RES_VALUE 0x8bU
#define LDAP_AUTH_SIMPLE 0x80U
/* No authentication (the classic ldap_bind's method). */
#define LDAP_AUTH_NONE 0x00U
/* The envelope of a message and the fields of requests (RFC 4511). */
#define LDAP_TAG_MESSAGE 0x30U     /* LDAPMessage: SEQUENCE */
#define LDAP_TAG_MSGID 0x02U       /* messageID: INTEGER */
#define LDAP_TAG_LDAPDN 0x04U      /* LDAPDN: OCTET STRING */
#define LDAP_TAG_LDAPCRED 0x04U    /* a simple bind's password: OCTET STRING */
#define LDAP_TAG_NEWSUPERIOR 0x80U /* ModifyDNRequest newSuperior: [0] */

/* An LDAPv3 control. */
typedef struct _LDAPControl {
    char *ldctl_oid;            /* control type, NUL-terminated OID text */
    struct berval ldctl_value;  /* value; bv_val NULL means none */
    int ldctl_iscritical;       /* nonzero: critical */
} LDAPControl;

/* A received message. lm_ber is positioned at the protocol operation. */
typedef struct ldapmsg {
    int lm_msgid;
    int lm_msgtype;
    BerElement *lm_ber;
    struct ldapmsg *lm_chain;   /* next message of the same result */
    struct ldapmsg *lm_next;    /* next result */
    unsigned int lm_time;
} LDAPMessage;

/* The record of one connection. */
typedef struct sockbuf {
    int sb_sd;                  /* socket descriptor, -1 while not connected */
    velk_handle *velkSocHandle; /* cell of the secure-socket handle, NULL while not secured */
    BerElement sb_ber;
    int sb_naddr;
    void *sb_useaddr;
    void *sb_fromaddr;
    void **sb_addrs;
    int sb_options;
    int sb_fd;
    long sb_max_incoming;       /* largest message accepted, 0 for the library's limit */
} Sockbuf;

typedef int (*LDAPRebindProc)();

struct ldap_filt_desc;
struct ldapreq;
struct ldapcache;
struct ldap_conn;
typedef struct ldap_pblock LDAP_Pblock;
typedef struct velk_env_ref Velk_Env_Ref;
typedef struct threadSafetySupport LDAPThreadSafetySupport;

/* The LDAP handle. Applications treat it as opaque and reach it through the
 * calls of the library; the layout is fixed so that one structure serves the
 * whole library. */
typedef struct ldap {
    char ld_eyecatcher[9];      /* "LDAP HDL" in a live handle */
    Sockbuf *ld_sb;
    char *ld_host;
    char *ld_mech;
    int ld_bindmethod;
    struct berval ld_cred;
    int ld_connected;
    int ld_utf8;
    int ld_version;
    char ld_lberoptions;
    int ld_deref;
    int ld_timelimit;
    int ld_sizelimit;
    struct ldap_filt_desc *ld_filtd;
    char *ld_ufnprefix;
    int ld_errno;
    char *ld_error;
    LDAPControl **ld_serverctrls;
    LDAPControl **ld_clientctrls;
    int ld_lcs;
    char *ld_matched;
    int ld_msgid;
    struct ldapreq *ld_requests;
    LDAPMessage *ld_responses;
    int *ld_abandoned;
    char ld_attrbuffer[100];
    struct ldapcache *ld_cache;
    char *ld_cldapdn;
    int ld_cldaptries;
    int ld_cldaptimeout;
    int ld_refhoplimit;
    unsigned int ld_options;    /* 32-bit option bits */
    char *ld_defhost;
    int ld_defport;
    BERTranslateProc ld_lber_encode_translate_proc;
    BERTranslateProc ld_lber_decode_translate_proc;
    struct ldap_conn *ld_defconn;
    struct ldap_conn *ld_conns;
    LDAP_Pblock *ld_tmp_bind_pblock;
    void *ld_selectinfo;
    LDAPRebindProc ld_rebindproc;
    int ssl_timeout;
    char *ssl_cipher;
    char *ssl_cert_label;
    int sslInUse;
    Velk_Env_Ref *velkEnv;
    int ld_suppress_client_auth;
    int extError;
    int delegation;
    LDAPThreadSafetySupport *ld_threadSafetySupport;
    int ld_gssapi_error;
    int ld_atomic_bind;
    mutex_type ld_resultmutex;
    mutex_type ld_requestmutex;
} LDAP;

/* ---- Handles and connections ---------------------------------------- */

/* ldap_init returns a new handle for the server at host (NULL means
 * "localhost") and port (0 means 389), not yet connected: the first request
 * opens the connection. Returns NULL when memory or a mutex cannot be had.
 * The handle speaks LDAP version 3; release it with ldap_unbind. */
LDAP_API LDAP *ldap_init(const char *host, int port);

/* ldap_unbind sends an UnbindRequest when the handle is connected, closes
 * its connection (ending SSL on it with ssl_close first, which drops the
 * handle's reference on its SSL environment) and releases the handle with
 * everything it owns. Returns
 * LDAP_SUCCESS, LDAP_PARAM_ERROR for a NULL or foreign handle, or
 * LDAP_LOCAL_ERROR when its lock cannot be taken (in both failures nothing is
 * released). After LDAP_SUCCESS the handle must not be used. */
LDAP_API int ldap_unbind(LDAP *ld);

/* ldap_simple_bind_s binds as dn (NULL or "" for an anonymous bind) with
 * passwd (NULL for none), waits for the server's answer and returns its
 * result code, with the handle's matched DN and message text set from it.
 * A result code is one to four octets; a longer one is LDAP_DECODING_ERROR,
 * and a negative one (which no server may send) stays in the handle's code
 * while the call returns LDAP_PROTOCOL_ERROR.
 * Returns LDAP_PARAM_ERROR for a NULL or foreign handle and LDAP_LOCAL_ERROR
 * when the handle's lock cannot be taken. The password is never traced. */
LDAP_API int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);

/* The procedure an application gives to bind to the server of a referral
 * url that arrived for the request msgid of type request (a protocol
 * operation tag); params is what it gave with the procedure. */
typedef int(LDAP_REBIND_PROC)(LDAP *ld, const char *url, ber_tag_t request, ber_int_t msgid, void *params);

/* ldap_set_rebind_proc stores proc (NULL: none) and params in the handle,
 * replacing what an earlier call gave. The library calls it when it replaces
 * a lost bound connection, and with LDAP_OPT_REFERRALS on before it sends
 * a synchronous operation again to a referral's server: then ld is the
 * new handle made for the referral's URL url, which the procedure binds
 * with a synchronous call; any code but LDAP_SUCCESS leaves that URL.
 * Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL or foreign handle,
 * LDAP_LOCAL_ERROR when its lock cannot be taken; LDAP_NO_MEMORY. */
LDAP_API int ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc, void *params);

/* Values of ldap_result's all. */
#ifndef LDAP_MSG_ONE
#define LDAP_MSG_ONE 0x00
#endif
#ifndef LDAP_MSG_ALL
#define LDAP_MSG_ALL 0x01
#endif
#ifndef LDAP_MSG_RECEIVED
#define LDAP_MSG_RECEIVED 0x02
#endif

/* ldap_result waits for the result of the request msgid (LDAP_RES_ANY for
 * any) on the handle's connection. With all LDAP_MSG_ALL (or any value but
 * the two below) it waits for the whole result: search entries, search
 * references and intermediate responses chained through lm_chain before the
 * final message; with all LDAP_MSG_ONE or LDAP_MSG_RECEIVED it hands out the
 * first message that arrives for that id, alone. timeout NULL waits as long
 * as the handle's LDAP_OPT_TIMEOUT allows (a look only when that is
 * {0, 0}), a tv_sec of -1 without a limit whatever the option says, {0, 0}
 * only looks at what has arrived. On success stores the message
 * (chain) in *res, which the caller releases with ldap_msgfree, and returns
 * the type of its last message: for a whole result the type of the final
 * message (LDAP_RES_SEARCH_RESULT for a search), which tells that the whole
 * answer is there.
 * Returns 0 when a zero timeout ({0, 0}) found nothing (the handle's code then
 * LDAP_TIMEOUT), and -1 on failure with
 * the code in the handle: LDAP_TIMEOUT when a nonzero timeout ran out,
 * LDAP_SERVER_DOWN when the connection is lost or the server sent a notice
 * of disconnection (its text then in the handle's message text),
 * LDAP_DECODING_ERROR for bytes that are no LDAPMessage, LDAP_PARAM_ERROR
 * (also for a timeout with other negative parts), LDAP_NO_MEMORY; also -1 for a NULL or foreign handle or a lock that cannot
 * be taken. After LDAP_SERVER_DOWN or LDAP_DECODING_ERROR the connection is
 * closed and what was queued for it dropped; the next request reconnects.
 * Messages of other ids stay with the handle for later calls. */
LDAP_API int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                         LDAPMessage **res);

/* ldap_msgfree releases the message res and every message chained to it.
 * Returns the type of res, or -1 when res is NULL. */
LDAP_API int ldap_msgfree(LDAPMessage *res);

/* ldap_parse_extended_result reads the ExtendedResponse res (the last message
 * of the chain res, so that intermediate responses before it are passed
 * over): it stores the result code, matched DN and message text in the
 * handle, hands out the response name in *retoidp and the value in *retdatap
 * (each NULL when absent, either pointer may be NULL when not wanted; the
 * caller releases them with free and ber_bvfree), releases res when freeit is
 * nonzero, and returns the result code: the server's, LDAP_DECODING_ERROR or
 * LDAP_NO_MEMORY (the handle's matched DN and message text are then empty);
 * for a negative result code, which the handle keeps, LDAP_PROTOCOL_ERROR.
 * Returns LDAP_PARAM_ERROR for a NULL or foreign handle or a NULL res, and
 * LDAP_LOCAL_ERROR when the lock cannot be taken; res is then not released. */
LDAP_API int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                                        struct berval **retdatap, int freeit);

/* ---- Error state and messages ------------------------------------------ */

/* ldap_err2string returns the fixed English message of the result code err,
 * or "Unknown error" for a code the library does not know. The text belongs
 * to the library and lives as long as the program. */
LDAP_API char *ldap_err2string(int err);

/* ldap_perror writes the error state of the handle to the standard error
 * stream, each line prefixed with s (NULL for ""). With a NULL or foreign
 * handle, or one whose lock cannot be taken, it calls perror(s) instead. The
 * handle's error state is left as it was. */
LDAP_API void ldap_perror(LDAP *ld, const char *s);

/* ldap_get_errno returns the handle's result code of its last call, or
 * LDAP_PARAM_ERROR for a NULL ld. It takes no lock and does not check the
 * handle further. */
LDAP_API int ldap_get_errno(LDAP *ld);

/* ldap_get_lderrno returns the handle's result code and, through m and s when
 * they are not NULL, new copies of its matched DN and message text (NULL
 * where the handle holds none or a copy cannot be made). The caller releases
 * the copies with free. Returns LDAP_PARAM_ERROR for a NULL handle, writing
 * nothing. Takes no lock. */
LDAP_API int ldap_get_lderrno(LDAP *ld, char **m, char **s);

/* ldap_set_lderrno sets the handle's result code to e and stores copies of
 * the matched DN m and the message text s (each may be NULL). Returns
 * LDAP_SUCCESS, LDAP_NO_MEMORY when a copy cannot be made (the result code is
 * e all the same), LDAP_PARAM_ERROR for a NULL or foreign handle, or
 * LDAP_LOCAL_ERROR when the lock cannot be taken. The caller keeps m and s. */
LDAP_API int ldap_set_lderrno(LDAP *ld, int e, const char *m, const char *s);

/* ldap_get_exterror returns the SSL toolkit's last result code on the handle,
 * or 0 for a NULL or foreign handle or when the lock cannot be taken. */
LDAP_API int ldap_get_exterror(LDAP *ld);

/* ldap_result2error sets the handle's error state from the last message of
 * the chain r and returns its result code: LDAP_PARAM_ERROR when that message
 * is a search entry or reference, LDAP_DECODING_ERROR when it cannot be read
 * (the handle's matched DN and message text are then empty), and
 * LDAP_PROTOCOL_ERROR for a negative result code, which the handle keeps.
 * Releases the chain when freeit is nonzero. Returns LDAP_PARAM_ERROR for a
 * NULL r or a NULL or foreign handle and LDAP_LOCAL_ERROR when the lock
 * cannot be taken; r is then not released. */
LDAP_API int ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit);

/* ---- Controls and extended operations -------------------------------------- */

/* ldap_copy_controls stores in *to_here a deep copy of the NULL-terminated
 * control array from: a new array, new controls, new OIDs and new values
 * (each value followed by a NUL that bv_len does not count). A NULL from gives
 * NULL; an array holding only its terminator gives a new array holding only
 * its terminator. The copy belongs to the caller, who releases it with
 * ldap_controls_free. Returns LDAP_SUCCESS, LDAP_NO_MEMORY with *to_here
 * NULL and nothing left allocated, or LDAP_PARAM_ERROR for a NULL to_here
 * (nothing copied). The copy holds what the source holds: a control without
 * OID is copied without one, a NULL bv_val with its bv_len unchanged (the
 * calls that send controls refuse both). Takes no lock. */
LDAP_API int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **from);

/* ldap_control_free releases the control ctrl with its OID and value. A NULL
 * ctrl (or a NULL OID or value in it) is ignored. */
LDAP_API void ldap_control_free(LDAPControl *ctrl);

/* ldap_controls_free releases the NULL-terminated array ctrls, every control
 * in it (with ldap_control_free) and then the array. A NULL ctrls is ignored.
 * Arrays that the library hands out (ldap_copy_controls, decoded responses)
 * are released with it. */
LDAP_API void ldap_controls_free(LDAPControl **ctrls);

/* ldap_extended_operation sends the ExtendedRequest named by the OID exoid,
 * with the value exdata (NULL for none), and stores its message id in
 * *msgidp; the response is collected with ldap_result and read with
 * ldap_parse_extended_result. serverctrls and clientctrls are NULL-terminated
 * control arrays, NULL standing for the handle's defaults; the server
 * controls travel with the request, a critical client control is refused.
 * The caller keeps every argument. Returns LDAP_SUCCESS; LDAP_LOCAL_ERROR
 * for a NULL or foreign handle or when the handle's lock cannot be taken
 * (ld_errno LDAP_LOCK_NOT_OBTAINED); LDAP_PARAM_ERROR for a NULL exoid or
 * msgidp or a critical client control; LDAP_ENCODING_ERROR; LDAP_NO_MEMORY;
 * or -1 when the request cannot be sent. The code is also left in ld_errno.
 * A request refused for a NULL argument leaves *msgidp untouched; any later
 * failure leaves it 0. */
LDAP_API int ldap_extended_operation(LDAP *ld, const char *exoid, const struct berval *exdata,
                                     LDAPControl **serverctrls, LDAPControl **clientctrls,
                                     int *msgidp);

/* ldap_extended_operation_s sends the ExtendedRequest as
 * ldap_extended_operation does, waits without limit for its response and
 * parses it: the response name goes to *retoidp (released with free) and the
 * response value to *retdatap (released with ber_bvfree), each NULL when the
 * response has none. Returns the server's result code, or the failures of
 * ldap_extended_operation (LDAP_PARAM_ERROR also for a NULL retoidp or
 * retdatap, nothing sent), -1 when waiting for the response fails, or the
 * code of the response parser (LDAP_DECODING_ERROR, LDAP_NO_MEMORY). The
 * handle's lock is let go while it waits. */
LDAP_API int ldap_extended_operation_s(LDAP *ld, const char *exoid, const struct berval *exdata,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       char **retoidp, struct berval **retdatap);

/* ---- Directory operations -------------------------------------------------------- */

/* Protocol operations of the requests (tags of RFC 4511). */
#define LDAP_REQ_SEARCH 0x63
#define LDAP_REQ_MODIFY 0x66
#define LDAP_REQ_ADD 0x68
#define LDAP_REQ_DELETE 0x4a
#define LDAP_REQ_MODDN 0x6c
#define LDAP_REQ_MODRDN LDAP_REQ_MODDN
#define LDAP_REQ_COMPARE 0x6e
#define LDAP_REQ_ABANDON 0x50
#define LDAP_RES_MODDN LDAP_RES_MODRDN

/* Search scopes and alias dereferencing. */
#define LDAP_SCOPE_BASE 0x00
#define LDAP_SCOPE_ONELEVEL 0x01
#define LDAP_SCOPE_SUBTREE 0x02
#define LDAP_SCOPE_CHILDREN 0x03 /* subordinate subtree (draft-sermersheim-ldap-subordinate-scope) */
#define LDAP_DEREF_NEVER 0x00
#define LDAP_DEREF_SEARCHING 0x01
#define LDAP_DEREF_FINDING 0x02
#define LDAP_DEREF_ALWAYS 0x03
/* A size or time limit of 0 asks for none. */
#define LDAP_NO_LIMIT 0

/* The SASL authentication choice of a BindRequest. */
#define LDAP_AUTH_SASL 0xa3U
/* A SASL mechanism name that asks for a simple bind in ldap_sasl_bind. */
#define LDAP_SASL_SIMPLE ((char *)0)
#define LDAP_TAG_SASL_RES_CREDS 0x87U

/* One modification of ldap_add_ext (mod_op 0, with or without
 * LDAP_MOD_BVALUES) or ldap_modify_ext. The values are NUL-terminated
 * strings (mod_values) or, with LDAP_MOD_BVALUES in mod_op, bervals
 * (mod_bvalues); either array ends with NULL, and NULL stands for no value. */
typedef struct ldapmod {
    int mod_op;
    char *mod_type;
    union mod_vals_u {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
} LDAPMod;
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals
#define LDAP_MOD_OP 0x0007
#define LDAP_MOD_ADD 0x0000
#define LDAP_MOD_DELETE 0x0001
#define LDAP_MOD_REPLACE 0x0002
#define LDAP_MOD_INCREMENT 0x0003 /* RFC 4525 */
#define LDAP_MOD_BVALUES 0x0080

/* The asynchronous operations below send their request and store its
 * message id in *msgidp; the result is collected with ldap_result. The
 * synchronous ones (_s) wait for the result and return its code, with the
 * handle's matched DN and message text set from it. serverctrls and
 * clientctrls are NULL-terminated control arrays, NULL standing for the
 * handle's defaults; a critical client control is refused
 * (LDAP_UNAVAILABLE_CRITICAL_EXTENSION). The caller keeps every argument.
 * Every failure is a result code, also left in the handle: LDAP_PARAM_ERROR
 * for a NULL or foreign handle or a NULL where a value is required,
 * LDAP_LOCAL_ERROR when the handle's lock cannot be taken, LDAP_FILTER_ERROR,
 * LDAP_ENCODING_ERROR, LDAP_NO_MEMORY, LDAP_SERVER_DOWN when the server cannot
 * be reached or the connection is lost, LDAP_TIMEOUT, or an SSL failure of
 * the connection; never -1. A synchronous call whose wait runs out abandons
 * its request. */

/* ldap_search_ext searches below base (scope LDAP_SCOPE_*) for the entries
 * that match the RFC 4515 filter (NULL for "(objectClass=*)"), asking for
 * the attributes named in attrs (NULL for all user attributes; "1.1" for
 * none), only their types when attrsonly is nonzero. timeout (seconds sent
 * as the search's time limit; NULL for the handle's) and sizelimit (entries;
 * negative for the handle's, 0 for none) limit the server. Entries arrive
 * as LDAP_RES_SEARCH_ENTRY messages and references as
 * LDAP_RES_SEARCH_REFERENCE, before the LDAP_RES_SEARCH_RESULT; with
 * ldap_result's all 0 they are handed out one at a time as they arrive. */
LDAP_API int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                             LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                             int sizelimit, int *msgidp);

/* ldap_search_ext_s is ldap_search_ext that also waits at most timeout
 * (NULL or {0, 0}: without limit) for the whole result and stores it in
 * *res (also when the result code is not LDAP_SUCCESS, e.g. the entries that
 * arrived before LDAP_SIZELIMIT_EXCEEDED; NULL when none arrived), which the
 * caller releases with ldap_msgfree. */
LDAP_API int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                               int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               struct timeval *timeout, int sizelimit, LDAPMessage **res);

/* ldap_compare_ext asks whether the entry dn has the value bvalue in its
 * attribute attr: the result is LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE. */
LDAP_API int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_add_ext adds the entry dn with the attributes of the NULL-terminated
 * array attrs (mod_op LDAP_MOD_ADD, with or without LDAP_MOD_BVALUES). */
LDAP_API int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                          LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                            LDAPControl **clientctrls);

/* ldap_modify_ext applies the modifications of the NULL-terminated array
 * mods, in order, to the entry dn. */
LDAP_API int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                             LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                               LDAPControl **clientctrls);

/* ldap_delete_ext deletes the entry dn. */
LDAP_API int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                             int *msgidp);
LDAP_API int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_rename gives the entry dn the new RDN newrdn and, unless newSuperior
 * is NULL, moves it below newSuperior; deleteoldrdn nonzero removes the old
 * RDN's values from the entry. */
LDAP_API int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                           int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_abandon_ext tells the server to give up the request msgid (no answer
 * comes for an AbandonRequest) and drops what the handle holds or still
 * receives for it. Returns LDAP_SUCCESS, or a failure to send. */
LDAP_API int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_sasl_bind sends a BindRequest as dn (NULL for ""): a simple bind
 * with the password cred when mechanism is LDAP_SASL_SIMPLE (NULL), else a
 * SASL bind with mechanism and the credentials cred (NULL for none). The
 * password and credentials are never traced, and every copy of them is
 * wiped. */
LDAP_API int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);

/* ldap_sasl_bind_s is ldap_sasl_bind that waits for the BindResponse and
 * returns its code: LDAP_SASL_BIND_IN_PROGRESS is a normal answer of a SASL
 * exchange under way. The server's credentials go to *servercredp (NULL
 * when none came; may be NULL when not wanted), released with ber_bvfree. */
LDAP_API int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp);

/* ldap_parse_sasl_bind_result reads the BindResponse res: its code into the
 * handle (returned) and its server credentials into *servercredp (NULL when
 * none; released with ber_bvfree). Releases res when freeit is nonzero. */
LDAP_API int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit);

/* ldap_simple_bind sends a simple BindRequest as dn with passwd (each NULL
 * for "") and returns its message id, or -1 with the failure in the handle
 * (the classic interface; ldap_sasl_bind reports failures as codes). */
LDAP_API int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd);

/* ---- SASL authentication ------------------------------------------------------------ */

/* ldap_sasl_interactive_bind_s asks the application for what a mechanism
 * needs through a callback of type LDAPSaslInteractProc, with an array of
 * LDAPSaslInteract records ended by one with id LDAP_SASL_CB_LIST_END. For
 * each record the callback stores in result a pointer to len bytes (no NUL
 * needed) that stay the application's and valid until the bind call
 * returns; it may leave result NULL to take defresult (NULL: nothing). It
 * returns LDAP_SUCCESS, or a code (e.g. LDAP_USER_CANCELLED) that ends the
 * bind with that code. flags is the bind call's; defaults is the
 * application's pointer, passed through unread. */
#define LDAP_SASL_CB_LIST_END 0x0000UL
#define LDAP_SASL_CB_USER 0x4001UL         /* the authorisation identity (authzid); "" for none */
#define LDAP_SASL_CB_AUTHNAME 0x4002UL     /* the authentication identity (authcid, user name) */
#define LDAP_SASL_CB_LANGUAGE 0x4003UL     /* a language tag list (RFC 5646) */
#define LDAP_SASL_CB_PASS 0x4004UL         /* the password (a secret) */
#define LDAP_SASL_CB_ECHOPROMPT 0x4005UL   /* an answer to challenge that may be shown */
#define LDAP_SASL_CB_NOECHOPROMPT 0x4006UL /* an answer to challenge that must not be shown (a secret) */
#define LDAP_SASL_CB_GETREALM 0x4008UL     /* the realm of the authentication identity */

typedef struct ldap_sasl_interact {
    unsigned long id;      /* LDAP_SASL_CB_* */
    const char *challenge; /* the server's question, for the prompts; else NULL */
    const char *prompt;    /* text to show, e.g. "Password: " */
    const char *defresult; /* the default answer, or NULL */
    const void *result;    /* set by the callback: the answer, or NULL */
    unsigned len;          /* set by the callback: its length in bytes */
} LDAPSaslInteract;

typedef int(LDAPSaslInteractProc)(LDAP *ld, unsigned flags, void *defaults, void *interact);

/* Flags of ldap_sasl_interactive_bind_s. One of the first three tells the
 * callback how much to ask: only what defaults lack, everything, or nothing
 * (answer from defaults or fail). LDAP_SASL_ALLOW_CLEARTEXT may be added: it
 * lets a mechanism that sends the password as it is (PLAIN, LOGIN) run on a
 * connection that TLS does not protect. */
#define LDAP_SASL_AUTOMATIC 0U
#define LDAP_SASL_INTERACTIVE 1U
#define LDAP_SASL_QUIET 2U
#define LDAP_SASL_ALLOW_CLEARTEXT 0x100U

/* The largest server challenge (serverSaslCreds) a SASL step accepts, in
 * bytes. */
#define LDAP_SASL_MAX_CHALLENGE 65536

/* A SASL plugin implements a version of the contract other than the
 * library's, or none (see <plugconf.h>). */
#define LDAP_PLUG_VERSION_MISMATCH 0xc5

/* ldap_sasl_interactive_bind_s binds as dn (NULL for "") with the SASL
 * mechanism, asking the application through interact (may be NULL) for
 * names and secrets, and runs the whole exchange before it returns.
 *
 * The mechanism name must be 1 to 20 characters of A-Z, 0-9, "-" and "_";
 * another is refused with LDAP_PARAM_ERROR before anything is loaded or
 * sent. The mechanism is looked up in the plugin registry (type "sasl",
 * subtype the name); a mechanism not registered yet is registered from the
 * configuration file when that holds a line "plugin sasl NAME path ...".
 * Without a plugin the built-in mechanisms serve:
 *   EXTERNAL (RFC 4422 appendix A): the identity the connection already
 *     proves (the TLS client certificate); asks for LDAP_SASL_CB_USER, an
 *     authorisation identity to assume ("" or no answer: the one proven).
 *   PLAIN (RFC 4616): asks for LDAP_SASL_CB_USER, LDAP_SASL_CB_AUTHNAME and
 *     LDAP_SASL_CB_PASS and sends "authzid NUL authcid NUL password".
 * PLAIN and LOGIN, whoever provides them, send the password as it is: they
 * are refused with LDAP_CONFIDENTIALITY_REQUIRED, before anything is sent,
 * unless the connection is secured by TLS (an ldaps:// or SSL handle, or
 * StartTLS with ldap_ssl_start), is a Unix-domain socket (ldapi://: open,
 * or the handle's URLs all ldapi:// ones), or flags hold
 * LDAP_SASL_ALLOW_CLEARTEXT.
 *
 * Returns LDAP_SUCCESS once the server accepted the bind; the server's code
 * (LDAP_INVALID_CREDENTIALS, LDAP_INAPPROPRIATE_AUTH, ...); LDAP_PARAM_ERROR;
 * LDAP_AUTH_UNKNOWN when neither a plugin nor the library knows the
 * mechanism; the failure of the plugin's registration from the
 * configuration file (LDAP_PLUG_LIB_NOT_LOADED, LDAP_NO_RESULTS_RETURNED for
 * a plugin that stores no entry point, ...); LDAP_PLUG_VERSION_MISMATCH;
 * the code of the plugin or of the callback; LDAP_PROTOCOL_ERROR when the
 * server breaks the mechanism (a challenge where it has none, a non-empty
 * one with success) or answers under another message id;
 * LDAP_RESULTS_TOO_LARGE for a challenge of more than LDAP_SASL_MAX_CHALLENGE
 * bytes; LDAP_DECODING_ERROR; LDAP_TIMEOUT; LDAP_SERVER_DOWN; LDAP_NO_MEMORY.
 *
 * After a failure the handle is unbound: when the server refused the bind it
 * has made the connection anonymous itself; when the exchange failed in the
 * middle (locally, or through a server that broke the rules) the library
 * closes the connection without a word and drops what was queued for it, so
 * that the server forgets the exchange and the next request opens a new,
 * anonymous connection (an ldaps:// handle secures it again; StartTLS must
 * be repeated). Passwords and other secrets are never traced nor put into
 * error texts, and every copy the library makes is wiped before release.
 * Start the bind while no other request on the handle awaits its result, as
 * RFC 4511 asks: a result of another message id that arrives during the
 * exchange ends it with LDAP_PROTOCOL_ERROR. */
LDAP_API int ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                          LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
                                          LDAPSaslInteractProc *interact, void *defaults);

/* ldap_sasl_interactive_bind is ldap_sasl_interactive_bind_s a step at a
 * time: the same exchange, mechanisms, plugins, checks and outcomes, but
 * where a step waits for the server's answer it returns
 * LDAP_SASL_BIND_IN_PROGRESS with the step's message id in *msgidp. The
 * application then waits for that result itself (ldap_result(ld, *msgidp,
 * LDAP_MSG_ALL, ...)) and calls again, with the same arguments and the
 * result as result, until the call returns anything else: LDAP_SUCCESS
 * once the server accepted the bind, or the failure, as
 * ldap_sasl_interactive_bind_s answers it (and with the handle unbound as
 * it leaves it). The first call has result NULL; a call with result NULL
 * while an exchange is in progress gives that one up (its mechanism ends
 * with LDAP_USER_CANCELLED) and starts anew, and so does ldap_unbind. The
 * result stays the caller's, who releases it with ldap_msgfree after the
 * call. *rmech (when rmech is not NULL) is set to mechanism, the one
 * mechanism tried. dn, mechanism and the controls are copied by the first
 * call; interact and defaults of the first call serve the whole exchange
 * and must stay valid until it ends; the callback is called inside the
 * calls, on the caller's thread, and all the calls of one exchange are made
 * on the thread that made the first. Returns as ldap_sasl_interactive_bind_s,
 * and LDAP_PARAM_ERROR for a NULL msgidp, for a result when no exchange
 * waits for one, or for a call on another thread; LDAP_NO_MEMORY. */
LDAP_API int ldap_sasl_interactive_bind(LDAP *ld, const char *dn, const char *mechanism,
                                        LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
                                        LDAPSaslInteractProc *interact, void *defaults, LDAPMessage *result,
                                        const char **rmech, int *msgidp);

/* ldap_sasl_bind_step sends one SASL BindRequest as dn (NULL for "") with
 * mechanism and the credentials cred (NULL for none) and waits, within the
 * handle's operation timeout, for its BindResponse. The server's
 * credentials go to *servercredp (NULL when none came; released by the
 * caller with ber_bvfree, after wiping them when they are secret). Returns
 * the server's code: LDAP_SASL_BIND_IN_PROGRESS when it wants another step,
 * LDAP_SUCCESS when it accepted the bind, or its failure; or
 * LDAP_PROTOCOL_ERROR when a result of another message id arrives first
 * (dropped), LDAP_RESULTS_TOO_LARGE for server credentials longer than
 * LDAP_SASL_MAX_CHALLENGE bytes (dropped), and the failures of
 * ldap_sasl_bind and ldap_result. It is the step of the library's
 * mechanisms and the one SASL plugins are meant to use; it leaves the
 * handle as it is after a failure (ldap_sasl_interactive_bind_s unbinds). */
LDAP_API int ldap_sasl_bind_step(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                 LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct berval **servercredp);

/* ldap_get_channel_binding stores in *data the channel binding data of kind
 * (LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, _TLS_ENDPOINT or _TLS_EXPORTER) of
 * the TLS connection the handle has open now, for a SASL mechanism that
 * binds to it: tls-unique (RFC 5929, TLS 1.2 only), tls-server-end-point
 * (RFC 5929) or tls-exporter (RFC 9266, TLS 1.3 only). *data is a new
 * berval of the C allocator, released by the caller with ber_bvfree; NULL
 * on failure. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL or foreign
 * handle, a NULL data or another kind; LDAP_NOT_SUPPORTED when the handle
 * has no connection secured by TLS, or the kind does not apply to it (the
 * protocol version, or a server certificate whose signature has no digest
 * of its own, as Ed25519's); LDAP_NO_MEMORY; LDAP_LOCAL_ERROR when the SSL
 * toolkit fails otherwise (its code in the handle's extError). Takes the
 * handle's lock; the result code goes to ld_errno too. */
LDAP_API int ldap_get_channel_binding(LDAP *ld, int kind, struct berval **data);

/* Well-known extended operations and notices. */
#define LDAP_EXOP_WHO_AM_I "1.3.6.1.4.1.4203.1.11.3"          /* RFC 4532 */
#define LDAP_EXOP_MODIFY_PASSWD "1.3.6.1.4.1.4203.1.11.1"     /* RFC 3062 */
#define LDAP_EXOP_START_TLS "1.3.6.1.4.1.1466.20037"          /* RFC 4511 4.14 */
#define LDAP_EXOP_CANCEL "1.3.6.1.1.8"                         /* RFC 3909 */
#define LDAP_NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036" /* RFC 4511 4.4.1 */

/* ldap_whoami_s asks the server who the connection is bound as (RFC 4532)
 * and stores its answer, e.g. "dn:uid=alice,dc=example,dc=com" or "" for an
 * anonymous connection, in *authzid (NULL when the response has no value),
 * which the caller releases with ber_bvfree. Returns the server's code or a
 * failure as the synchronous operations do (never -1). */
LDAP_API int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_passwd_s changes the password of user (NULL: the bound user) from
 * oldpw (NULL: none given) to newpw (NULL: the server makes one up and hands
 * it back in *newpasswd, whose bv_val the caller releases with free and
 * should wipe; newpasswd may be NULL) with the Password Modify operation
 * (RFC 3062). Every copy of the passwords made here is wiped. Returns the
 * server's code or a failure as the synchronous operations do. */
LDAP_API int ldap_passwd_s(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                           struct berval *newpasswd, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_whoami sends a Who am I? request and stores its message id in
 * *msgidp; ldap_result collects the response (LDAP_RES_EXTENDED).
 * ldap_parse_whoami reads that response res (which stays the caller's): the
 * server's answer goes to *authzid (NULL when the response has no value;
 * released by the caller with ber_bvfree), its code, matched DN and message
 * text to the handle (ldap_get_option LDAP_OPT_RESULT_CODE,
 * ldap_result2error). ldap_whoami returns LDAP_SUCCESS or the failure of
 * sending, as the asynchronous operations do, LDAP_PARAM_ERROR for a NULL
 * msgidp; ldap_parse_whoami returns LDAP_SUCCESS once the response is read,
 * whatever the server's code, LDAP_DECODING_ERROR or LDAP_NO_MEMORY (also in
 * ld_errno), LDAP_PARAM_ERROR for a NULL res or authzid. Both return
 * LDAP_PARAM_ERROR for a NULL or foreign handle and LDAP_LOCAL_ERROR when its
 * lock cannot be taken. */
LDAP_API int ldap_whoami(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid);

/* ldap_passwd sends the Password Modify request of ldap_passwd_s (user,
 * oldpw and newpw each NULL to leave it out) and stores its message id in
 * *msgidp; its copy of the passwords is wiped once sent. ldap_parse_passwd
 * reads the response res (which stays the caller's): a password the server
 * made goes to *newpasswd (bv_val NULL when none came; the caller releases
 * bv_val with free and should wipe it), the server's code, matched DN and
 * message text to the handle. Return values as ldap_whoami and
 * ldap_parse_whoami (LDAP_PARAM_ERROR also for a NULL newpasswd). */
LDAP_API int ldap_passwd(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int ldap_parse_passwd(LDAP *ld, LDAPMessage *res, struct berval *newpasswd);

/* ldap_cancel asks the server to cancel the operation cancelid (RFC 3909)
 * and stores the message id of the Cancel request in *msgidp; its response
 * is an ExtendedResponse that ldap_result collects. ldap_cancel_s sends it
 * and waits for that response. A cancelled operation ends with the result
 * code LDAP_CANCELLED, and the Cancel itself with LDAP_SUCCESS; a Cancel
 * that fails ends with LDAP_NO_SUCH_OPERATION (the server knows no such
 * operation in progress), LDAP_TOO_LATE (it had ended),
 * LDAP_CANNOT_CANCEL (it cannot be cancelled: a bind, an abandon, ...) or
 * another code. Nothing is dropped here: the cancelled operation's messages
 * are collected as ever. ldap_cancel returns as ldap_whoami does;
 * ldap_cancel_s the server's code or a failure as the synchronous operations
 * do. Both return LDAP_PARAM_ERROR for a cancelid below 1. */
LDAP_API int ldap_cancel(LDAP *ld, int cancelid, LDAPControl **serverctrls, LDAPControl **clientctrls,
                         int *msgidp);
LDAP_API int ldap_cancel_s(LDAP *ld, int cancelid, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_start_tls_s sends StartTLS (RFC 4511 4.14), opening the connection
 * first when it is not open, waits for the server's answer and, when the
 * server agrees, secures the connection with the process's SSL environment
 * (ldap_ssl_client_init) and the handle's client certificate label, as
 * ldap_ssl_start does, or, in a process without one and on a handle not
 * made by ldap_ssl_init, with the handle's LDAP_OPT_X_TLS_* settings (see
 * ldap_tls(3)). ldap_install_tls runs only that last step, on a
 * connection whose StartTLS the application sent itself
 * (ldap_extended_operation_s). They return
 * LDAP_SUCCESS; LDAP_LOCAL_ERROR when the connection is secured already;
 * the server's code when it refuses StartTLS (the connection stays as it
 * was, in the clear); LDAP_SERVER_DOWN (ldap_install_tls: no connection);
 * the failures of sending and waiting as ldap_whoami_s; or the failure of
 * the handshake as ldap_ssl_start reports it (LDAP_SSL_CONNECT_FAILED with
 * the toolkit's reason in ldap_get_exterror and the cause in words in the
 * diagnostic message, LDAP_SSL_INIT_CALL_FAILED for TLS settings whose
 * files cannot be used, ...), after which the
 * connection is closed. Each code is also left in the handle; a NULL or
 * foreign handle gives LDAP_PARAM_ERROR, a lock that cannot be taken
 * LDAP_LOCAL_ERROR.
 * ldap_tls_inplace returns 1 when the connection of ld is open and secured
 * by TLS (StartTLS, ldaps://, an SSL handle), else 0 (also for a NULL or
 * foreign handle). */
LDAP_API int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
LDAP_API int ldap_install_tls(LDAP *ld);
LDAP_API int ldap_tls_inplace(LDAP *ld);

/* ---- The classic calls (RFC 1823) ------------------------------------------------ */

/* The calls of RFC 1823 and of the C API draft that programs written before
 * the _ext calls use. Each does what the _ext call it names does, with NULL
 * controls (the handle's defaults) and the handle's size and time limits.
 * The asynchronous ones return the message id of the request they sent, or
 * -1 with the failure in the handle (ldap_get_errno; the codes of the _ext
 * call); collect the result with ldap_result. The synchronous ones (_s)
 * return the result code. The caller keeps every argument.
 *
 * ldap_unbind_ext, ldap_unbind_ext_s, ldap_mods_free and ldap_dn2ufn are
 * always declared. The rest are deprecated in favour of the _ext calls and
 * declared only when the program defines LDAP_DEPRECATED to a nonzero value
 * before it includes <ldap.h>; the library always exports them. */

/* ldap_unbind_ext does what ldap_unbind does, sending serverctrls (NULL for
 * the handle's defaults) with the UnbindRequest. The handle is released
 * whatever the outcome. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL or
 * foreign handle and LDAP_LOCAL_ERROR when its lock cannot be taken (both
 * releasing nothing); a critical client control, or controls that cannot be
 * encoded, give their code (LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
 * LDAP_ENCODING_ERROR, LDAP_NO_MEMORY) and the request goes without them.
 * ldap_unbind_ext_s is the same call (an unbind has no answer to wait for). */
LDAP_API int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
LDAP_API int ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ldap_mods_free releases every modification of the NULL-terminated array
 * mods: its mod_type, its values (mod_bvalues with ber_bvfree when mod_op
 * has LDAP_MOD_BVALUES, else the strings of mod_values) with their array,
 * and the LDAPMod itself, all blocks of the C allocator; then the array
 * when freemods is nonzero. A NULL mods is ignored. */
LDAP_API void ldap_mods_free(LDAPMod **mods, int freemods);

/* ldap_dn2ufn returns the user-friendly name (RFC 1781) of the DN string dn
 * (read as LDAP_DN_FORMAT_LDAP), as ldap_dn2str writes it with
 * LDAP_DN_FORMAT_UFN: the values without their types, ", " between RDNs and
 * " + " between the values of one, the trailing dc RDNs joined with '.'
 * (e.g. "cn=Bob,o=Foo,c=US" gives "Bob, Foo, US", "uid=a,dc=example,dc=com"
 * "a, example.com"). A new string that the caller releases with
 * ldap_memfree; NULL for a NULL dn, a DN that does not parse or that UFN
 * cannot hold, or when memory runs out. */
LDAP_API char *ldap_dn2ufn(const char *dn);

/* Domains, DNs and the servers that DNS names for a domain.
 *
 * ldap_dn2domain stores in *domain the DNS domain (RFC 2247) that the DN
 * string dn ends in: the values of its last RDNs that are each one
 * non-empty dc (domainComponent) value, joined with '.', from the first of
 * them ("cn=x,dc=example,dc=com" gives "example.com"); NULL when the last
 * RDN is no such one. Returns LDAP_SUCCESS (also with NULL), LDAP_PARAM_ERROR
 * for a NULL dn or domain, LDAP_LOCAL_ERROR for a dn that does not parse
 * (read as LDAP_DN_FORMAT_LDAP), LDAP_NO_MEMORY.
 *
 * ldap_domain2dn stores in *dn the DN of the domain's dc RDNs
 * ("example.com" gives "dc=example,dc=com"; empty labels are skipped, and
 * RFC 4514's special characters escaped); NULL for a domain without labels.
 * Returns LDAP_SUCCESS (also with NULL), LDAP_PARAM_ERROR for a NULL domain
 * or dn, LDAP_NO_MEMORY.
 *
 * ldap_domain2hostlist asks DNS for the SRV records of _ldap._tcp.DOMAIN
 * (RFC 2782) and stores in *list the servers as "host:port" separated by
 * spaces, in the order to try them: lowest priority first, by weighted
 * random choice within a priority. Answers are cached for their TTL. The
 * wait is bounded by the resolver's configuration (resolv.conf's timeout
 * and attempts, RES_OPTIONS). Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a
 * NULL list or a NULL, empty or malformed domain; LDAP_UNAVAILABLE when DNS
 * names no server (no such name, no records, the target "."), gives no
 * answer or an answer that does not parse; LDAP_NO_MEMORY. On failure *list
 * is NULL.
 *
 * Each string stored is new, from the C allocator; the caller releases it
 * with ldap_memfree (or free). */
LDAP_API int ldap_dn2domain(const char *dn, char **domain);
LDAP_API int ldap_domain2dn(const char *domain, char **dn);
LDAP_API int ldap_domain2hostlist(const char *domain, char **list);

#if defined(LDAP_DEPRECATED) && LDAP_DEPRECATED

/* ldap_bind and ldap_bind_s bind as who with the password cred when method
 * is LDAP_AUTH_SIMPLE (ldap_simple_bind, ldap_simple_bind_s); any other
 * method is refused with LDAP_AUTH_UNKNOWN (ldap_bind: -1, the code in the
 * handle). */
LDAP_API int ldap_bind(LDAP *ld, const char *who, const char *cred, int method);
LDAP_API int ldap_bind_s(LDAP *ld, const char *who, const char *cred, int method);

/* ldap_unbind_s is ldap_unbind. */
LDAP_API int ldap_unbind_s(LDAP *ld);

/* ldap_search sends the search of ldap_search_ext and returns its message
 * id. ldap_search_s waits without limit (but the operation timeout) for the
 * whole result, ldap_search_st at most timeout (NULL: without limit; when it
 * runs out the request is abandoned and LDAP_TIMEOUT returned); both store
 * the result in *res as ldap_search_ext_s does (released with
 * ldap_msgfree, also after a failure when it is not NULL). */
LDAP_API int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly);
LDAP_API int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPMessage **res);
LDAP_API int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                            int attrsonly, struct timeval *timeout, LDAPMessage **res);

/* ldap_add and ldap_add_s add the entry dn (ldap_add_ext). */
LDAP_API int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
LDAP_API int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);

/* ldap_modify and ldap_modify_s modify the entry dn (ldap_modify_ext). */
LDAP_API int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
LDAP_API int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);

/* ldap_delete and ldap_delete_s delete the entry dn (ldap_delete_ext). */
LDAP_API int ldap_delete(LDAP *ld, const char *dn);
LDAP_API int ldap_delete_s(LDAP *ld, const char *dn);

/* ldap_modrdn2 and ldap_modrdn2_s give the entry dn the new RDN newrdn,
 * removing the old RDN's values when deleteoldrdn is nonzero (ldap_rename
 * without a new superior); ldap_modrdn and ldap_modrdn_s always remove
 * them. */
LDAP_API int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn);
LDAP_API int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn);
LDAP_API int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_API int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);

/* ldap_compare and ldap_compare_s ask whether the entry dn has the string
 * value in its attribute attr (ldap_compare_ext): the result is
 * LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE. A NULL value is refused with
 * LDAP_PARAM_ERROR. */
LDAP_API int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
LDAP_API int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);

/* ldap_get_values returns the values of the attribute target of the search
 * entry entry as ldap_get_values_len finds them, as a new NULL-terminated
 * array of new strings (a value holding a NUL byte ends there), released
 * with ldap_value_free; NULL as ldap_get_values_len gives it.
 * ldap_count_values returns the number of strings of vals before its NULL
 * terminator (0 for a NULL vals). */
LDAP_API char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target);
LDAP_API int ldap_count_values(char **vals);

#endif /* LDAP_DEPRECATED */

/* ---- Options --------------------------------------------------------------------- */

/* Options of ldap_set_option and ldap_get_option, with the type that invalue
 * points to (set) and outvalue points to (get). */
#define LDAP_OPT_SUCCESS 0
#define LDAP_OPT_ON ((void *)1)
#define LDAP_OPT_OFF ((void *)0)
#define LDAP_OPT_DESC 0x0001             /* get only: int, the connection's descriptor (-1: none) */
#define LDAP_OPT_DEREF 0x0002            /* int: LDAP_DEREF_* of searches */
#define LDAP_OPT_SIZELIMIT 0x0003        /* int: entries a search asks for, 0 for no limit */
#define LDAP_OPT_TIMELIMIT 0x0004        /* int: seconds a search asks for, 0 for no limit */
#define LDAP_OPT_REFERRALS 0x0008        /* LDAP_OPT_ON / LDAP_OPT_OFF itself (set); int (get) */
#define LDAP_OPT_PROTOCOL_VERSION 0x0011 /* int: 2 or 3 */
#define LDAP_OPT_SERVER_CONTROLS 0x0012  /* LDAPControl *[]: default server controls (get: a copy) */
#define LDAP_OPT_CLIENT_CONTROLS 0x0013  /* LDAPControl *[]: default client controls (get: a copy) */
#define LDAP_OPT_HOST_NAME 0x0030        /* char *: "host:port" of the next connection (an ldapi:// socket path alone) */
#define LDAP_OPT_RESULT_CODE 0x0031      /* int: the handle's result code */
#define LDAP_OPT_ERROR_NUMBER LDAP_OPT_RESULT_CODE
#define LDAP_OPT_DIAGNOSTIC_MESSAGE 0x0032 /* char *: the handle's message text */
#define LDAP_OPT_ERROR_STRING LDAP_OPT_DIAGNOSTIC_MESSAGE
#define LDAP_OPT_MATCHED_DN 0x0033       /* char *: the handle's matched DN */
#define LDAP_OPT_TIMEOUT 0x5002          /* struct timeval: the operation timeout */
#define LDAP_OPT_NETWORK_TIMEOUT 0x5005  /* struct timeval: the connect and TLS handshake timeout */
#define LDAP_OPT_URI 0x5006              /* char *: the list of URLs (get: the one connected, if any); with no
                                          * handle the list of ldap_initialize(&ld, NULL) */
#define LDAP_OPT_API_INFO 0x0000         /* get only: LDAPAPIInfo, see below */
#define LDAP_OPT_API_FEATURE_INFO 0x0015 /* get only: LDAPAPIFeatureInfo, see below */
#define LDAP_OPT_RESTART 0x0009          /* LDAP_OPT_ON / LDAP_OPT_OFF itself (set); int 1 or 0 (get): on, a
                                          * wait interrupted by a signal resumes within its limit; off (at
                                          * start), the call fails with LDAP_SERVER_DOWN */
#define LDAP_OPT_DEBUG_LEVEL 0x5001      /* int: the process's trace mask ldap_debug, on a handle as without */
#define LDAP_OPT_REFHOPLIMIT 0x5003      /* int, at least 1 (5 at start): stored and read back, as referrals
                                          * are never chased */
#define LDAP_OPT_CONNECT_ASYNC 0x5010    /* LDAP_OPT_ON / LDAP_OPT_OFF itself (set); int (get): stored and read
                                          * back; a connection is always opened within the network timeout */
/* TCP keep-alive of the connections opened after the option is set: int,
 * 0 (at start) for the system's value. Any above 0 switches SO_KEEPALIVE on
 * and sets its own socket option. */
#define LDAP_OPT_X_KEEPALIVE_IDLE 0x6300     /* seconds idle before the first probe (TCP_KEEPIDLE) */
#define LDAP_OPT_X_KEEPALIVE_PROBES 0x6301   /* probes unanswered before the connection drops (TCP_KEEPCNT) */
#define LDAP_OPT_X_KEEPALIVE_INTERVAL 0x6302 /* seconds between probes (TCP_KEEPINTVL) */
/* struct timeval: how long a new connection opened from a list of URLs
 * (ldap_initialize) waits for its server's first answer before the
 * request, when it is a search, compare, bind, Who am I or StartTLS, goes
 * to the next URL (any other request fails with LDAP_TIMEOUT); a negative
 * tv_sec for none; at start, and on get until set, the network timeout */
#define LDAP_OPT_X_FIRST_ANSWER_TIMEOUT 0x6310
/* The SASL options belong to a handle (no process default). The texts are
 * what the handle's last successful ldap_sasl_interactive_bind_s or
 * ldap_sasl_interactive_bind used, NULL before one and after a failed one:
 * get only, each a new copy released with free. The numbers are ber_len_t.
 * No mechanism here installs a security layer (a SASL bind leaves the
 * connection as it was, protected by TLS or not), so: */
#define LDAP_OPT_X_SASL_MECH 0x6100          /* char *: the mechanism */
#define LDAP_OPT_X_SASL_REALM 0x6101         /* char *: the realm the interaction answered */
#define LDAP_OPT_X_SASL_AUTHCID 0x6102       /* char *: the authentication identity it answered */
#define LDAP_OPT_X_SASL_AUTHZID 0x6103       /* char *: the authorisation identity it answered */
#define LDAP_OPT_X_SASL_SSF 0x6104           /* get only: always 0, no security layer */
#define LDAP_OPT_X_SASL_SSF_EXTERNAL 0x6105  /* stored and read back (0 at start) */
#define LDAP_OPT_X_SASL_SECPROPS 0x6106      /* set only, char *: a list of "none", "noplain", "noactive",
                                              * "nodict", "forwardsec", "noanonymous", "passcred",
                                              * "minssf=N", "maxssf=N", "maxbufsize=N", separated by commas;
                                              * what it names replaces what was set (the flags all at once) */
#define LDAP_OPT_X_SASL_SSF_MIN 0x6107       /* 0 at start; above 0 a bind needs a connection secured by TLS */
#define LDAP_OPT_X_SASL_SSF_MAX 0x6108       /* 2^31-1 at start; stored and read back */
#define LDAP_OPT_X_SASL_MAXBUFSIZE 0x6109    /* 16777215 at start; stored and read back */
#define LDAP_OPT_X_SASL_NOCANON 0x610b       /* LDAP_OPT_ON / LDAP_OPT_OFF itself (set); int (get): stored and
                                              * read back, as the host name is never canonicalised */
#define LDAP_OPT_X_SASL_USERNAME 0x610c      /* char *: the same as LDAP_OPT_X_SASL_AUTHCID */
/* Channel binding of SASL mechanisms that offer it (int, a handle's or the
 * process's): the kind of channel binding data handed to the SASL plugin
 * on a connection secured by TLS. */
#define LDAP_OPT_X_SASL_CBINDING 0x610e
#define LDAP_OPT_X_SASL_CBINDING_NONE 0
#define LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE 1
#define LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT 2
#define LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER 3
/* Added to a kind: the SASL plugin makes the binding critical, so that a
 * mechanism that cannot bind to the channel is refused rather than run
 * unbound, and the bind fails when the data cannot be had. */
#define LDAP_OPT_X_SASL_CBINDING_CRITICAL 0x100
/* The binding goes to the mechanism named "ldap", its data the kind's name
 * ("tls-unique", "tls-server-end-point", "tls-exporter"), a colon and the
 * data: the channel bindings of RFC 5056 with their prefix, which GSSAPI
 * servers and slapd's SCRAM-*-PLUS take, and the form libldap sends. Added
 * to a kind, this flag sends SCRAM's own form instead (RFC 5802): named by
 * the kind, with the data alone. */
#define LDAP_OPT_X_SASL_CBINDING_RFC_FORM 0x200
/* char ** (outvalue char ***), get only, handle or NULL: the mechanisms a
 * SASL bind can run, a NULL-terminated array that the library keeps (the
 * caller neither frees nor changes it; see ldap_get_option(3)) */
#define LDAP_OPT_X_SASL_MECHLIST 0x610a

/* The default search base of programs (char *; BASE of ldap.conf). */
#define LDAP_OPT_DEFBASE 0x5009

/* TLS of ldaps:// connections and ldap_start_tls_s without a key database
 * (see ldap_tls(3)): on a handle, for its next connections, or on no handle,
 * the process's default for new handles. */
#define LDAP_OPT_X_TLS 0x6000
#define LDAP_OPT_X_TLS_CTX 0x6001
#define LDAP_OPT_X_TLS_CACERTFILE 0x6002
#define LDAP_OPT_X_TLS_CACERTDIR 0x6003
#define LDAP_OPT_X_TLS_CERTFILE 0x6004
#define LDAP_OPT_X_TLS_KEYFILE 0x6005
#define LDAP_OPT_X_TLS_REQUIRE_CERT 0x6006
#define LDAP_OPT_X_TLS_PROTOCOL_MIN 0x6007
#define LDAP_OPT_X_TLS_CIPHER_SUITE 0x6008
#define LDAP_OPT_X_TLS_CRLCHECK 0x600b
#define LDAP_OPT_X_TLS_NEWCTX 0x600f
#define LDAP_OPT_X_TLS_CRLFILE 0x6010
#define LDAP_OPT_X_TLS_PACKAGE 0x6011
#define LDAP_OPT_X_TLS_ECNAME 0x6012
#define LDAP_OPT_X_TLS_VERSION 0x6013
#define LDAP_OPT_X_TLS_CIPHER 0x6014
#define LDAP_OPT_X_TLS_PEERCERT 0x6015
#define LDAP_OPT_X_TLS_REQUIRE_SAN 0x601a
#define LDAP_OPT_X_TLS_PROTOCOL_MAX 0x601b
/* This library's own TLS options. */
#define LDAP_OPT_X_TLS_KEYPASSWORD_FILE 0x6080 /* char *: file holding the key's password */
#define LDAP_OPT_X_TLS_KEYPASSWORD_CB 0x6081   /* LDAPTLSPasswordCallback *: asks for it */
#define LDAP_OPT_X_TLS_OCSP_STAPLING 0x6082    /* int: LDAP_OPT_X_TLS_OCSP_* */
#define LDAP_OPT_X_TLS_AUTO_RELOAD 0x6083      /* int 0/1: rebuild when the files change */
/* Values of LDAP_OPT_X_TLS, _REQUIRE_CERT and _REQUIRE_SAN. */
#define LDAP_OPT_X_TLS_NEVER 0
#define LDAP_OPT_X_TLS_HARD 1
#define LDAP_OPT_X_TLS_DEMAND 2
#define LDAP_OPT_X_TLS_ALLOW 3
#define LDAP_OPT_X_TLS_TRY 4
/* Values of LDAP_OPT_X_TLS_CRLCHECK. */
#define LDAP_OPT_X_TLS_CRL_NONE 0
#define LDAP_OPT_X_TLS_CRL_PEER 1
#define LDAP_OPT_X_TLS_CRL_ALL 2
/* Values of LDAP_OPT_X_TLS_PROTOCOL_MIN and _MAX: (major << 8) + minor. */
#define LDAP_OPT_X_TLS_PROTOCOL(maj, min) (((maj) << 8) + (min))
#define LDAP_OPT_X_TLS_PROTOCOL_SSL3 0x0300
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_0 0x0301
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_1 0x0302
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_2 0x0303
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_3 0x0304
/* Values of LDAP_OPT_X_TLS_OCSP_STAPLING. */
#define LDAP_OPT_X_TLS_OCSP_OFF 0
#define LDAP_OPT_X_TLS_OCSP_CHECK 1
#define LDAP_OPT_X_TLS_OCSP_REQUIRE 2
/* The password callback of LDAP_OPT_X_TLS_KEYPASSWORD_CB: writes at most
 * size bytes of the password into buffer and returns their number, or -1. */
typedef struct ldap_tls_password_callback {
    int (*fn)(char *buffer, int size, void *arg);
    void *arg;
} LDAPTLSPasswordCallback;

/* The security properties' flags that a SASL bind honours: "noplain" and
 * "noactive" refuse PLAIN and LOGIN over a connection that neither TLS nor
 * a Unix-domain socket protects, even with LDAP_SASL_ALLOW_CLEARTEXT; "noanonymous" refuses
 * ANONYMOUS. The others are stored for a plugin to read. */

/* LDAP_OPT_API_INFO and LDAP_OPT_API_FEATURE_INFO fill in the records
 * LDAPAPIInfo and LDAPAPIFeatureInfo of <ldap_features.h>. */

/* The socket an ldapi:// URL without a path ("ldapi:///") connects to: where
 * Debian's slapd listens for ldapi:///. */
#define LDAP_LDAPI_DEFAULT_PATH "/var/run/slapd/ldapi"

/* ldap_initialize stores in *ldp a new handle for the servers of uri, a
 * space- or comma-separated list of ldap://, ldaps:// and ldapi:// URLs
 * (RFC 4516; NULL for the process's default, set with LDAP_OPT_URI on no
 * handle, "ldap://localhost:389" while none is set). The handle connects on
 * its first request, trying the URLs in order, each within the network
 * timeout, until one connects (failover); an ldaps:// URL secures its
 * connection with the process's SSL environment when ldap_ssl_client_init
 * has set one up, else with the handle's LDAP_OPT_X_TLS_* settings (see
 * ldap_tls(3)). An ldapi:// URL connects to the
 * Unix-domain socket whose absolute path its host part holds, percent-encoded
 * ("ldapi://%2Frun%2Fslapd%2Fldapi"), or to LDAP_LDAPI_DEFAULT_PATH when it
 * names none ("ldapi:///"); such a connection is never secured by TLS, and
 * the server may learn the client's user and group from the socket (SASL
 * EXTERNAL). Release the handle with ldap_unbind. Returns LDAP_SUCCESS;
 * LDAP_PARAM_ERROR for a NULL ldp; a URL error code of ldap_url_parse_list,
 * also LDAP_URL_ERR_BADHOST for an ldapi:// path that is relative or does
 * not fit a socket address (107 bytes at most); LDAP_NO_MEMORY. */
LDAP_API int ldap_initialize(LDAP **ldp, const char *uri);

/* ldap_create stores in *ldp a new handle without a URL of its own: like
 * ldap_initialize(ldp, NULL) it is for the process's default list of URLs
 * (LDAP_OPT_URI set with no handle) as it is now, ldap://localhost:389 when
 * none was set, until LDAP_OPT_URI on the handle names others, and connects
 * at its first request or at ldap_connect. Release it with ldap_unbind. Returns LDAP_SUCCESS,
 * LDAP_PARAM_ERROR for a NULL ldp, or LDAP_NO_MEMORY (*ldp NULL). */
LDAP_API int ldap_create(LDAP **ldp);

/* ldap_connect opens the connection of ld now, as its first request would
 * (its URLs in turn, or its host and port; TLS as ldaps:// or
 * ldap_ssl_init says), within the network timeout. Does nothing on a handle
 * that is connected. Returns LDAP_SUCCESS; LDAP_SERVER_DOWN, or the failure
 * of securing the connection (also in ld_errno); LDAP_PARAM_ERROR for a NULL
 * or foreign handle, LDAP_LOCAL_ERROR when its lock cannot be taken. */
LDAP_API int ldap_connect(LDAP *ld);

/* The transports of ldap_init_fd. */
#define LDAP_PROTO_TCP 1
#define LDAP_PROTO_UDP 2
#define LDAP_PROTO_IPC 3

/* ldap_init_fd stores in *ldp a new handle on fd, a stream socket the
 * program connected itself to an LDAP server over TCP (LDAP_PROTO_TCP) or a
 * local socket (LDAP_PROTO_IPC). The handle owns fd from then on: it closes
 * it when the connection fails or at ldap_unbind, and does not connect
 * anywhere else after that. url (may be NULL) only says where fd leads, for
 * LDAP_OPT_URI and LDAP_OPT_HOST_NAME. Returns LDAP_SUCCESS;
 * LDAP_PARAM_ERROR for a NULL ldp, a negative fd, one that is no stream
 * socket, or an unknown proto; LDAP_NOT_SUPPORTED for LDAP_PROTO_UDP
 * (connectionless LDAP is not spoken); a URL error code of ldap_url_parse;
 * LDAP_NO_MEMORY. On failure *ldp is NULL and fd stays the caller's. */
LDAP_API int ldap_init_fd(ber_socket_t fd, int proto, const char *url, LDAP **ldp);

/* ldap_set_option sets option of the handle ld, or with ld NULL the
 * process's default that later handles start with, to what invalue points
 * to (see the list above; the value is copied). A timeout is kept as it is
 * given, to the microsecond; any negative tv_sec means no limit, and {0, 0}
 * a limit that only looks at what is there; a NULL timeout is refused. The
 * operation timeout limits every synchronous call (which abandons its
 * request when it runs out and answers LDAP_TIMEOUT) and ldap_result with a
 * NULL timeout; none at start. The network timeout limits opening a
 * connection (connect and TLS handshake; running out answers
 * LDAP_SERVER_DOWN) and writing a request; it is 30 s at start.
 * Referrals are never chased: LDAP_OPT_REFERRALS accepts only
 * LDAP_OPT_OFF. LDAP_OPT_URI NULL sets the process's default list (on no
 * handle: none, which is ldap://localhost:389); a list that does not parse
 * answers the code of ldap_url_parse_list. Returns LDAP_SUCCESS (LDAP_OPT_SUCCESS); LDAP_PARAM_ERROR for
 * a foreign handle, a value out of range, a NULL invalue where one is
 * needed, or an option that is read only or has no process default;
 * LDAP_NOT_SUPPORTED for an unknown option or a referral chase;
 * LDAP_NO_MEMORY; LDAP_LOCAL_ERROR when the lock cannot be taken. */
LDAP_API int ldap_set_option(LDAP *ld, int option, const void *invalue);

/* ldap_get_option stores option of the handle ld, or with ld NULL the
 * process's default, where outvalue points to: an int for the int options;
 * for the texts a new copy (NULL when none), for the control arrays a new
 * copy (NULL when none), for the timeouts a new struct timeval holding what
 * was set (NULL when there is no limit; outvalue is a struct timeval **),
 * each released by
 * the caller with free (the control arrays with ldap_controls_free). The
 * handle's result code, message text and matched DN are read without the
 * handle's lock, as ldap_get_lderrno reads them. Same results as
 * ldap_set_option. */
LDAP_API int ldap_get_option(LDAP *ld, int option, void *outvalue);

/* The bounds and time limits of a handle's exchange. */
typedef struct ldap_exchange_limits {
    /* Messages and bytes held for message ids that no request waits for
     * (10,000 and 64 MiB at start). */
    size_t unsolicited_messages;
    size_t unsolicited_bytes;
    /* Bytes held for the result of one request: its entries, references and
     * intermediate responses until they are handed out (256 MiB). */
    size_t result_bytes;
    /* Limit of opening a connection (connect and TLS handshake) and of
     * writing a request, in milliseconds; 0 for none (30,000), -1 for a
     * limit of zero that only looks (LDAP_OPT_NETWORK_TIMEOUT {0, 0}). */
    long network_timeout_ms;
    /* Limit of every synchronous call's wait and of ldap_result with a NULL
     * timeout, in milliseconds; 0 for none (0), -1 for a limit of zero that
     * only looks (LDAP_OPT_TIMEOUT {0, 0}). The options read back a
     * timeout to the microsecond; these fields show it rounded up to a
     * millisecond. */
    long op_timeout_ms;
} LDAPExchangeLimits;

/* ldap_get_exchange_limits stores the handle's limits in *limits.
 * ldap_set_exchange_limits replaces them with *limits; they apply from the
 * next message received or request sent. A server that sends past a bound
 * loses its connection: the waiting call answers LDAP_SERVER_DOWN with the
 * reason in the handle's message text. Both return LDAP_SUCCESS,
 * LDAP_PARAM_ERROR for a NULL or foreign handle or NULL limits,
 * LDAP_LOCAL_ERROR when the lock cannot be taken, or LDAP_NO_MEMORY. */
LDAP_API int ldap_get_exchange_limits(LDAP *ld, LDAPExchangeLimits *limits);
LDAP_API int ldap_set_exchange_limits(LDAP *ld, const LDAPExchangeLimits *limits);

/* ---- LDAP URLs ------------------------------------------------------------------- */

/* An LDAP URL (RFC 4516) taken apart: ldap://host:port/dn?attrs?scope?filter?exts.
 * Every string and array is a block of the C allocator, released with the
 * whole description by ldap_free_urldesc. */
typedef struct ldap_url_desc {
    struct ldap_url_desc *lud_next; /* next URL of a list (ldap_url_parse_list), NULL after the last */
    char *lud_scheme;   /* "ldap", "ldaps" or "ldapi", in lower case */
    char *lud_host;     /* host name, IPv4 address or IPv6 address (without brackets); for ldapi the
                         * socket path; NULL when the URL names none */
    int lud_port;       /* 1 to 65535: as written, else 389 (ldap) or 636 (ldaps); 0 for ldapi */
    char *lud_dn;       /* base DN, "" when the URL has none; never NULL */
    char **lud_attrs;   /* NULL-terminated attribute names, NULL when the URL lists none */
    int lud_scope;      /* LDAP_SCOPE_BASE (also when the URL gives none), _ONELEVEL, _SUBTREE, _CHILDREN */
    char *lud_filter;   /* filter, "(objectClass=*)" when the URL gives none; never NULL */
    char **lud_exts;    /* NULL-terminated extensions "type" or "type=value", a critical one with its
                         * leading '!'; NULL when the URL has none */
    int lud_crit_exts;  /* number of critical extensions */
} LDAPURLDesc;

/* Failures of the URL calls besides LDAP_URL_NOT_LDAP, LDAP_URL_NO_DN,
 * LDAP_URL_BAD_SCOPE and LDAP_URL_NO_MEMORY. */
#define LDAP_URL_ERR_PARAM 0xe0     /* a NULL argument */
#define LDAP_URL_ERR_BADURL 0xe1    /* malformed URL, or a bad escape in the DN */
#define LDAP_URL_ERR_BADHOST 0xe2   /* bad host (or socket path) */
#define LDAP_URL_ERR_BADPORT 0xe3   /* port not 1 to 65535, or a port for ldapi */
#define LDAP_URL_ERR_BADATTRS 0xe4  /* bad attribute list */
#define LDAP_URL_ERR_BADFILTER 0xe5 /* bad filter */
#define LDAP_URL_ERR_BADEXTS 0xe6   /* bad extension list */

/* ldap_url_parse takes the LDAP URL url apart into a new description stored
 * in *ludpp, which the caller releases with ldap_free_urldesc. The URL may
 * be wrapped in "<" and ">" and may begin with "URL:"; its scheme is ldap,
 * ldaps or ldapi in any case. The host is a name, an IPv4 address or an
 * IPv6 address in brackets (without zone); for ldapi it is the socket path
 * with its '/' written %2F, and there is no port. The DN is not checked;
 * attributes and extensions are lists separated by ','; the scope is base,
 * one, sub or subordinates in any case; the parentheses of the filter must
 * pair up; an extension is [!]type[=value] with a type of letters, digits,
 * '-' and '.', '!' marking it critical. Parts left empty take their
 * defaults. Every part is percent-decoded once split off (so %2C is a ','
 * inside one attribute name); spaces and control characters must be
 * escaped, bytes from 0x80 may stand as they are. Returns LDAP_SUCCESS, or
 * with *ludpp NULL and nothing allocated: LDAP_URL_ERR_PARAM for a NULL url
 * or ludpp; LDAP_URL_NOT_LDAP when url is no ldap, ldaps or ldapi URL with
 * "://"; LDAP_URL_NO_DN for a '?' without a '/' before it; LDAP_URL_BAD_SCOPE;
 * LDAP_URL_ERR_BADURL (the DN), _BADHOST, _BADPORT, _BADATTRS, _BADFILTER
 * or _BADEXTS for a fault in that part (a '%' without two hex digits or the
 * escape %00 included), LDAP_URL_ERR_BADURL also for a missing '>', a space
 * or control character, or more than five '?'-separated parts;
 * LDAP_URL_NO_MEMORY when memory runs out. */
LDAP_API int ldap_url_parse(const char *url, LDAPURLDesc **ludpp);

/* ldap_url_parse_list takes apart the list urls of LDAP URLs separated by
 * spaces or commas and stores them in *ludpp as a chain in their order,
 * linked by lud_next, released with ldap_free_urldesc. A ',' separates only
 * when a space, the end of the list or the beginning of another URL ('<',
 * "URL:", or an ldap, ldaps or ldapi scheme and ':') follows it, so the
 * commas of a DN need no escape. Each entry must be a whole URL: a bare
 * "host" or "host:port" is refused. Returns LDAP_SUCCESS, or with *ludpp NULL and
 * nothing allocated: the first failure of ldap_url_parse on an entry,
 * LDAP_URL_ERR_BADURL for a list without an entry, LDAP_URL_ERR_PARAM for a
 * NULL urls or ludpp. */
LDAP_API int ldap_url_parse_list(const char *urls, LDAPURLDesc **ludpp);

/* ldap_free_urldesc releases ludp with everything it holds and every
 * description chained to it. A NULL ludp is ignored. */
LDAP_API void ldap_free_urldesc(LDAPURLDesc *ludp);

/* ldap_is_ldap_url returns 1 when url begins as an LDAP URL (after an
 * optional '<' and "URL:", "ldap://", "ldaps://" or "ldapi://" in any
 * case), that is whenever ldap_url_parse would not answer
 * LDAP_URL_NOT_LDAP, and 0 otherwise or for a NULL url. */
LDAP_API int ldap_is_ldap_url(const char *url);

/* ldap_url_desc2str writes the description ludp (not what is chained to it)
 * as a URL in a new string that the caller releases with free: ASCII only,
 * percent-escaping what ldap_url_parse would read otherwise, leaving out
 * the default port and the parts at their defaults; a NULL scheme is
 * "ldap", a NULL host, DN or filter their defaults. ldap_url_parse of the
 * result gives a description equal to ludp but for the defaults filled in
 * (and lud_crit_exts counted again), and URLs it writes may be joined by
 * spaces or commas into a list for ldap_url_parse_list. Returns
 * NULL for a NULL ludp, for a description that no URL gives (an unknown
 * scheme or scope, a port out of range or given to ldapi, an empty
 * attribute, or a host, extension or filter that ldap_url_parse would
 * refuse), or when memory runs out. */
LDAP_API char *ldap_url_desc2str(const LDAPURLDesc *ludp);

/* ---- Reading results ------------------------------------------------------------ */

/* A result that ldap_result hands out is a chain of messages (lm_chain): the
 * search entries, search references and intermediate responses of a
 * request, then its final message. The calls below read a chain without
 * changing it, so it may be read any number of times, by several threads at
 * once, and they never read outside the bytes that arrived.
 *
 * The calls that walk a chain (ldap_first_message to ldap_count_references)
 * select messages by their type only; they do not use ld, which may be
 * NULL, and take no lock. The calls that decode take the handle's lock and
 * leave their code in the handle: LDAP_SUCCESS, LDAP_PARAM_ERROR for a NULL
 * argument where a value is required or a message of the wrong type,
 * LDAP_DECODING_ERROR for bytes that do not decode, LDAP_NO_MEMORY. With a
 * NULL or foreign handle, or one whose lock cannot be taken (ld_errno then
 * LDAP_LOCK_NOT_OBTAINED), they read nothing and return NULL, or
 * LDAP_PARAM_ERROR and LDAP_LOCAL_ERROR respectively where they return a
 * code.
 *
 * What decodes: a search entry holds exactly an OCTET STRING, its DN, and a
 * SEQUENCE, its attribute list (which may be empty); an attribute is a
 * SEQUENCE of exactly an OCTET STRING, its description, and a SET of OCTET
 * STRINGs, its values (which may be none); a search reference and a
 * referral hold one OCTET STRING (a URI) or more. After the protocol
 * operation of a result or a reference comes nothing or one controls
 * element; the readers of an entry do not look past its protocol operation.
 * A DN, description or URI that holds a NUL byte is handed out cut at it.
 * Controls are decoded as everywhere in the library (get_ctrls_from_ber): a
 * control's type or value that cannot be copied for want of memory is
 * reported as LDAP_DECODING_ERROR, not LDAP_NO_MEMORY. */

/* ldap_msgtype returns the type of lm (the tag of its protocol operation,
 * LDAP_RES_SEARCH_ENTRY for example), or -1 for a NULL lm. */
LDAP_API int ldap_msgtype(LDAPMessage *lm);

/* ldap_msgid returns the message id of lm, or -1 for a NULL lm. */
LDAP_API int ldap_msgid(LDAPMessage *lm);

/* ldap_first_message returns chain, the first message of the chain (NULL for
 * NULL); ldap_next_message returns the message after msg in its chain, or
 * NULL after the last one or for a NULL msg. */
LDAP_API LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);

/* ldap_count_messages returns the number of messages of the chain from
 * chain, 0 for a NULL chain. */
LDAP_API int ldap_count_messages(LDAP *ld, LDAPMessage *chain);

/* ldap_first_entry returns the first search entry (LDAP_RES_SEARCH_ENTRY) of
 * the chain from chain, ldap_next_entry the first one after entry; NULL when
 * there is none (or for a NULL argument). Whether the entry decodes is
 * found out by the calls that read it. */
LDAP_API LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);

/* ldap_count_entries returns the number of search entries of the chain from
 * chain, 0 for a NULL chain. */
LDAP_API int ldap_count_entries(LDAP *ld, LDAPMessage *chain);

/* ldap_first_reference and ldap_next_reference walk the search references
 * (LDAP_RES_SEARCH_REFERENCE) of a chain as the entry calls walk entries;
 * ldap_count_references counts them. */
LDAP_API LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref);
LDAP_API int ldap_count_references(LDAP *ld, LDAPMessage *chain);

/* ldap_get_dn returns a new copy of the DN of the search entry entry, which
 * the caller releases with ldap_memfree, or NULL with the code in ld_errno:
 * LDAP_PARAM_ERROR for a NULL entry or a message that is no search entry,
 * LDAP_DECODING_ERROR for an entry that does not decode, LDAP_NO_MEMORY. */
LDAP_API char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);

/* ldap_get_entry_controls stores in *serverctrlsp the controls that came
 * with the search entry entry (a new array released by the caller with
 * ldap_controls_free), or NULL when it came with none. Returns LDAP_SUCCESS,
 * LDAP_DECODING_ERROR for controls that do not decode, LDAP_NO_MEMORY (each
 * also in ld_errno, *serverctrlsp NULL); LDAP_PARAM_ERROR for a NULL
 * serverctrlsp or an entry that is no search entry (also in ld_errno) and
 * for a NULL or foreign handle, LDAP_LOCAL_ERROR when the lock cannot be
 * taken. */
LDAP_API int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp);

/* ldap_first_attribute returns a new copy of the description of the first
 * attribute of the search entry entry and stores in *ber a new reading
 * position, which ldap_next_attribute moves on; the caller releases each
 * description with ldap_memfree and the position, once done, with
 * ber_free(*ber, 0) (never with 1: its bytes belong to the message, which
 * must outlive it). Returns NULL with *ber NULL (nothing to release) for an
 * entry without attributes (ld_errno LDAP_SUCCESS), or with the code in
 * ld_errno: LDAP_PARAM_ERROR for a NULL ber or entry or a message that is no
 * search entry, LDAP_DECODING_ERROR for an entry or a first attribute that
 * does not decode, LDAP_NO_MEMORY. */
LDAP_API char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);

/* ldap_next_attribute returns a new copy of the description of the attribute
 * at the position ber, moving ber past it (entry is the entry ber reads, and
 * is not read itself). Returns NULL after the last attribute (ld_errno
 * LDAP_SUCCESS), or with the code in ld_errno and ber where it was:
 * LDAP_PARAM_ERROR for a NULL entry or ber, LDAP_DECODING_ERROR for an
 * attribute that does not decode (which ends the iteration: every later
 * call answers the same), LDAP_NO_MEMORY. The caller still releases ber. */
LDAP_API char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);

/* ldap_get_values_len returns the values of the first attribute of the
 * search entry entry whose description is target (compared without regard
 * to the case of ASCII letters): a new NULL-terminated array of new bervals
 * (each value followed by a NUL that bv_len does not count), holding only
 * its terminator for an attribute without values; the caller releases it
 * with ldap_value_free_len. Returns NULL when the entry has no such
 * attribute (ld_errno LDAP_SUCCESS; the attributes before it were all
 * checked), or with the code in ld_errno: LDAP_PARAM_ERROR for a NULL
 * target or entry or a message that is no search entry,
 * LDAP_DECODING_ERROR for an entry that does not decode or an attribute up
 * to the one wanted (or a value of that one) that does not, LDAP_NO_MEMORY. */
LDAP_API struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target);

/* ldap_count_values_len returns the number of values of vals before its NULL
 * terminator, 0 for a NULL vals. */
LDAP_API int ldap_count_values_len(struct berval **vals);

/* ldap_value_free_len releases vals, an array from ldap_get_values_len, with
 * every value in it. A NULL vals is ignored. */
LDAP_API void ldap_value_free_len(struct berval **vals);

/* ldap_parse_result reads the final message of the result res: the first
 * message of the chain from res that is no search entry, search reference
 * or intermediate response. It stores in the handle the message's result
 * code (in ld_errno), its matched DN and its message text, as the other
 * readers of results do, and hands out through each of the pointers that is
 * not NULL: the result code in *errcodep (for a negative one, which the
 * handle keeps, LDAP_PROTOCOL_ERROR); new copies of the matched DN and the
 * message text in *matcheddnp and *errmsgp (NULL when empty; ldap_memfree);
 * the URIs of the referral in *referralsp (a new NULL-terminated array,
 * NULL when there is none; ldap_memvfree or ldap_value_free); the response
 * controls in *serverctrlsp (a new array, NULL when there are none;
 * ldap_controls_free). What else the operation holds (a response name, a
 * value, SASL credentials) is passed over. Releases the chain from res with
 * ldap_msgfree when freeit is nonzero. Returns LDAP_SUCCESS, whatever the
 * server's code; on failure every pointer gets NULL and *errcodep the
 * returned code: LDAP_NO_RESULTS_RETURNED for a chain without a final
 * message, LDAP_DECODING_ERROR for a result that does not decode (also one
 * whose controls do not, whether asked for or not), LDAP_NO_MEMORY (each
 * also in ld_errno, with the handle's matched DN and message text empty);
 * LDAP_PARAM_ERROR for a NULL res (also in ld_errno) and for a NULL or
 * foreign handle, LDAP_LOCAL_ERROR when the lock cannot be taken (res is
 * then not released). */
LDAP_API int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                               char ***referralsp, LDAPControl ***serverctrlsp, int freeit);

/* ldap_parse_reference reads the search reference ref: the URIs go to
 * *referralsp (a new NULL-terminated array, released with ldap_memvfree or
 * ldap_value_free) and its controls to *serverctrlsp (a new array or NULL,
 * ldap_controls_free); either pointer may be NULL when not wanted. Releases
 * the chain from ref with ldap_msgfree when freeit is nonzero. Returns
 * LDAP_SUCCESS, LDAP_DECODING_ERROR (also for a reference without URI, and
 * for controls that do not decode, whether asked for or not) or
 * LDAP_NO_MEMORY, with every pointer NULL on failure, the code also in
 * ld_errno; LDAP_PARAM_ERROR for a NULL ref or a message that is no search
 * reference (also in ld_errno) and for a NULL or foreign handle,
 * LDAP_LOCAL_ERROR when the lock cannot be taken; ref is then not
 * released. */
LDAP_API int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp,
                                  int freeit);

/* ldap_parse_intermediate reads the first IntermediateResponse
 * (LDAP_RES_INTERMEDIATE, RFC 4511 4.13) of the chain res: its name to
 * *retoidp (a new string, released with ldap_memfree), its value to
 * *retdatap (a new berval, ber_bvfree) and its controls to *serverctrlsp (a
 * new array, ldap_controls_free); each is NULL when the response has none,
 * and each pointer may be NULL when not wanted. Releases the chain with
 * ldap_msgfree when freeit is nonzero. Returns LDAP_SUCCESS (also in
 * ld_errno), LDAP_DECODING_ERROR or LDAP_NO_MEMORY (every pointer NULL);
 * LDAP_PARAM_ERROR when the chain holds no intermediate response (also in
 * ld_errno) and for a NULL or foreign handle, LDAP_LOCAL_ERROR when the lock
 * cannot be taken (res is then not released). */
LDAP_API int ldap_parse_intermediate(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                    LDAPControl ***serverctrlsp, int freeit);

/* ldap_memfree releases p, a string that a reader of results handed out
 * (free does the same). A NULL p is ignored. */
LDAP_API void ldap_memfree(void *p);

/* ldap_memvfree releases v, a NULL-terminated array of blocks such as the
 * URIs of a referral, with every block in it. A NULL v is ignored. */
LDAP_API void ldap_memvfree(void **v);

/* ---- Known controls and paged searches ---------------------------------------- */

/* The controls the library builds and reads, by OID. */
#define LDAP_CONTROL_PAGEDRESULTS "1.2.840.113556.1.4.319" /* RFC 2696 */
#define LDAP_CONTROL_SORTREQUEST "1.2.840.113556.1.4.473"  /* RFC 2891 */
#define LDAP_CONTROL_SORTRESPONSE "1.2.840.113556.1.4.474" /* RFC 2891 */
#define LDAP_CONTROL_MANAGEDSAIT "2.16.840.1.113730.3.4.2" /* RFC 3296 */
#define LDAP_CONTROL_ASSERT "1.3.6.1.1.12"                 /* RFC 4528 */
#define LDAP_CONTROL_PRE_READ "1.3.6.1.1.13.1"             /* RFC 4527 */
#define LDAP_CONTROL_POST_READ "1.3.6.1.1.13.2"            /* RFC 4527 */
#define LDAP_CONTROL_PROXY_AUTHZ "2.16.840.1.113730.3.4.18" /* RFC 4370 */
#define LDAP_CONTROL_SUBENTRIES "1.3.6.1.4.1.4203.1.10.1"   /* RFC 3672 */
#define LDAP_CONTROL_VALUESRETURNFILTER "1.2.826.0.1.3344810.2.3" /* RFC 3876 */
/* Content synchronisation (RFC 4533): the request control, the state and
 * done controls of the responses, and the Sync Info intermediate message. */
#define LDAP_CONTROL_SYNC "1.3.6.1.4.1.4203.1.9.1.1"
#define LDAP_CONTROL_SYNC_STATE "1.3.6.1.4.1.4203.1.9.1.2"
#define LDAP_CONTROL_SYNC_DONE "1.3.6.1.4.1.4203.1.9.1.3"
#define LDAP_SYNC_INFO "1.3.6.1.4.1.4203.1.9.1.4"
/* Password policy (draft-behera-ldap-password-policy): one OID for the
 * request and the response control. */
#define LDAP_CONTROL_PASSWORDPOLICYREQUEST "1.3.6.1.4.1.42.2.27.8.5.1"
#define LDAP_CONTROL_PASSWORDPOLICYRESPONSE "1.3.6.1.4.1.42.2.27.8.5.1"
/* Relax rules (draft-zeilenga-ldap-relax). */
#define LDAP_CONTROL_RELAX "1.3.6.1.4.1.4203.666.5.12"
/* The result code of an operation whose assertion control's filter did not
 * match its entry (RFC 4528). */
#define LDAP_ASSERTION_FAILED 0x7a

/* The calls below that take a handle use it for their result code only: each
 * takes the handle's lock, leaves its code in ld_errno and returns it, and
 * returns LDAP_PARAM_ERROR for a NULL or foreign handle and LDAP_LOCAL_ERROR
 * when the lock cannot be taken. The controls they make are new, from the C
 * allocator, and released with ldap_control_free; the values they make are
 * new blocks in value->bv_val (released with free) with their length in
 * value->bv_len. On failure every output is NULL, or {0, NULL} for a berval.
 * The readers of response controls (ldap_parse_*_control) read the control's
 * value through a bounded reader that never goes outside it and answer
 * LDAP_DECODING_ERROR for a value that is missing, malformed in any way (an
 * element cut short or longer than what holds it, a tag that does not belong
 * there, an indefinite length, an integer out of range or not in its
 * shortest form, anything after the value's last element) or out of range;
 * they answer LDAP_CONTROL_NOT_FOUND for a NULL ctrl (so that the result of
 * ldap_control_find can be passed on as it is) and LDAP_PARAM_ERROR for a
 * control of another type. */

/* ldap_control_create stores in *ctrlp a new control of type requestOID
 * (copied), critical when iscritical is nonzero, with the value value (NULL
 * for none). With dupval nonzero the value is copied (with a NUL after its
 * bytes that bv_len does not count); with dupval 0 the control takes
 * value->bv_val itself, which from then on belongs to the control, but only
 * on success: after a failure the caller still owns it. value->bv_val may be
 * NULL only with a bv_len of 0, for an empty value. Takes no handle. Returns
 * LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL requestOID or ctrlp or a value
 * with a NULL bv_val and a nonzero bv_len; LDAP_NO_MEMORY. */
LDAP_API int ldap_control_create(const char *requestOID, int iscritical, struct berval *value, int dupval,
                                 LDAPControl **ctrlp);

/* ldap_control_find returns the first control of the NULL-terminated array
 * ctrls whose type is oid, and stores in *nextctrlp (when nextctrlp is not
 * NULL) the place in ctrls just after it, from where a further call looks for
 * the next one. Returns NULL, with *nextctrlp NULL, when there is none and for
 * a NULL oid or ctrls. The control stays in the array: nothing is copied. */
LDAP_API LDAPControl *ldap_control_find(const char *oid, LDAPControl **ctrls, LDAPControl ***nextctrlp);

/* ldap_create_page_control_value stores in *value the value of a simple paged
 * results control (RFC 2696) asking for pages of pagesize entries (0 to end a
 * paged search) with the cookie of the last page (NULL or empty for the first
 * page): SEQUENCE { size INTEGER, cookie OCTET STRING }.
 * ldap_create_page_control stores in *ctrlp the control of type
 * LDAP_CONTROL_PAGEDRESULTS with that value. Both return LDAP_SUCCESS;
 * LDAP_PARAM_ERROR for a negative pagesize, a NULL value or ctrlp, a cookie
 * with a NULL bv_val and a nonzero bv_len; LDAP_ENCODING_ERROR when the
 * encoder fails (memory running out inside it included); LDAP_NO_MEMORY. */
LDAP_API int ldap_create_page_control_value(LDAP *ld, ber_int_t pagesize, struct berval *cookie,
                                            struct berval *value);
LDAP_API int ldap_create_page_control(LDAP *ld, ber_int_t pagesize, struct berval *cookie, int iscritical,
                                      LDAPControl **ctrlp);

/* ldap_parse_pageresponse_control reads the paged results control ctrl that
 * came with the result of a page: the server's estimate of the entries in all
 * (0 when it does not know) goes to *count, and a new copy of the cookie for
 * the next page to *cookie (bv_val followed by a NUL, released with free;
 * {0, NULL} when the cookie is empty, which means the last page has come).
 * Either pointer may be NULL when not wanted. The value must be SEQUENCE {
 * INTEGER of 0 to 2^31 - 1, OCTET STRING }. Returns LDAP_SUCCESS,
 * LDAP_DECODING_ERROR, LDAP_CONTROL_NOT_FOUND, LDAP_PARAM_ERROR or
 * LDAP_NO_MEMORY. */
LDAP_API int ldap_parse_pageresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *count, struct berval *cookie);

/* One key of a server-side sort (RFC 2891): the attribute, the ordering rule
 * (NULL for the attribute's own) and, when reverseOrder is nonzero, from the
 * greatest value down. */
typedef struct ldapsortkey {
    char *attributeType;
    char *orderingRule;
    int reverseOrder;
} LDAPSortKey;

/* ldap_create_sort_keylist stores in *sortKeyList a new NULL-terminated array
 * of new keys read from keyString, keys separated by spaces, each
 * "[-]attribute[:rule]": a leading '-' sorts that key in reverse order, e.g.
 * "sn -cn:caseIgnoreOrderingMatch". An attribute is a name or a numeric OID
 * with options (letters, digits, '-', '.' and ';'), a rule a name or a
 * numeric OID. The caller releases the array with ldap_free_sort_keylist.
 * Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL argument, a string
 * without a key or a malformed key; LDAP_NO_MEMORY. */
LDAP_API int ldap_create_sort_keylist(LDAPSortKey ***sortKeyList, const char *keyString);

/* ldap_free_sort_keylist releases sortKeyList, every key in it with its
 * strings, and the array. A NULL sortKeyList is ignored. */
LDAP_API void ldap_free_sort_keylist(LDAPSortKey **sortKeyList);

/* ldap_create_sort_control_value stores in *value the value of a sort request
 * control for the NULL-terminated keys (at least one, each with an
 * attribute): SEQUENCE OF SEQUENCE { attributeType, orderingRule [0]
 * OPTIONAL, reverseOrder [1] BOOLEAN DEFAULT FALSE }, the defaults left out.
 * ldap_create_sort_control stores in *ctrlp the control of type
 * LDAP_CONTROL_SORTREQUEST with that value. Same results as
 * ldap_create_page_control_value; LDAP_PARAM_ERROR also for NULL or empty
 * keys or a key without an attribute. */
LDAP_API int ldap_create_sort_control_value(LDAP *ld, LDAPSortKey **keys, struct berval *value);
LDAP_API int ldap_create_sort_control(LDAP *ld, LDAPSortKey **keys, int iscritical, LDAPControl **ctrlp);

/* ldap_parse_sortresponse_control reads the sort response control ctrl
 * (LDAP_CONTROL_SORTRESPONSE) of a search result: the server's sort result
 * code (LDAP_SUCCESS when it sorted, else why not, e.g.
 * LDAP_INAPPROPRIATE_MATCHING) goes to *result and a new copy of the
 * attribute it names as the cause (NULL when none) to *attribute, released
 * with ldap_memfree; attribute may be NULL when not wanted. The value must be
 * SEQUENCE { ENUMERATED of 0 to 2^31 - 1, [0] attribute OPTIONAL }, the
 * attribute without a NUL byte. Same results as
 * ldap_parse_pageresponse_control; LDAP_PARAM_ERROR also for a NULL result. */
LDAP_API int ldap_parse_sortresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *result, char **attribute);

/* ldap_create_managedsait_control stores in *ctrlp a new ManageDsaIT control
 * (LDAP_CONTROL_MANAGEDSAIT, RFC 3296), which has no value: the operation
 * treats referral objects as ordinary entries instead of answering with a
 * referral. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL ctrlp;
 * LDAP_NO_MEMORY. */
LDAP_API int ldap_create_managedsait_control(LDAP *ld, int iscritical, LDAPControl **ctrlp);

/* ldap_create_assertion_control_value stores in *value the value of an
 * assertion control (RFC 4528): the search filter assertion (RFC 4515, read
 * as ldap_search_ext reads its filter) in its BER form.
 * ldap_create_assertion_control stores in *ctrlp the control of type
 * LDAP_CONTROL_ASSERT with that value; with it, an operation is carried out
 * only when its entry matches the filter, and otherwise fails with
 * LDAP_ASSERTION_FAILED. Both return LDAP_SUCCESS; LDAP_FILTER_ERROR for a
 * NULL or malformed filter; LDAP_PARAM_ERROR for a NULL value or ctrlp;
 * LDAP_ENCODING_ERROR; LDAP_NO_MEMORY. */
LDAP_API int ldap_create_assertion_control_value(LDAP *ld, const char *assertion, struct berval *value);
LDAP_API int ldap_create_assertion_control(LDAP *ld, const char *assertion, int iscritical, LDAPControl **ctrlp);

/* ldap_create_preread_control and ldap_create_postread_control store in
 * *ctrlp a new pre-read (LDAP_CONTROL_PRE_READ) or post-read
 * (LDAP_CONTROL_POST_READ) control (RFC 4527) asking for the attributes
 * named in the NULL-terminated attrs (NULL or empty for all user
 * attributes) of the entry that a modify, add, delete or rename changes, as
 * it was before or is after the change: SEQUENCE OF attribute. The server's
 * answer comes as a response control of the same type, read with
 * ldap_parse_readentry_control. Both return LDAP_SUCCESS; LDAP_PARAM_ERROR
 * for a NULL ctrlp; LDAP_ENCODING_ERROR; LDAP_NO_MEMORY. */
LDAP_API int ldap_create_preread_control(LDAP *ld, char **attrs, int iscritical, LDAPControl **ctrlp);
LDAP_API int ldap_create_postread_control(LDAP *ld, char **attrs, int iscritical, LDAPControl **ctrlp);

/* ldap_parse_readentry_control reads the pre-read or post-read response
 * control ctrl, whose value is a search entry (SearchResultEntry), and
 * stores in *entryp a new message of type LDAP_RES_SEARCH_ENTRY (message id
 * 0) holding a copy of it, read like any search entry with ldap_get_dn,
 * ldap_first_attribute, ldap_next_attribute and ldap_get_values_len, and
 * released with ldap_msgfree. The whole entry is checked first: a DN, then
 * attributes each of a description (without a NUL byte) and a SET of
 * values, nothing after, so that those readers find it well formed. Same results as
 * ldap_parse_pageresponse_control; LDAP_PARAM_ERROR also for a NULL entryp. */
LDAP_API int ldap_parse_readentry_control(LDAP *ld, LDAPControl *ctrl, LDAPMessage **entryp);

/* A paged search (RFC 2696) under way: it hands out the entries of a search
 * one by one, asking the server for the next page when the current one is
 * used up, so that the client holds at most one page at a time. Opaque. */
typedef struct ldap_paged_search LDAPPagedSearch;

/* ldap_paged_search_start sends the request for the first page of pagesize
 * entries of the search that ldap_search_ext would send with the same base,
 * scope, filter, attrs and attrsonly (the handle's size and time limits),
 * with the server controls serverctrls (NULL for the handle's defaults at
 * this call) and a critical paged results control, and stores in *searchp
 * the search, which the caller ends with ldap_paged_search_end. Copies of
 * the arguments are kept; the handle must outlive the search. Every later
 * page is asked for with the same request and controls. A server that
 * cannot page answers LDAP_UNAVAILABLE_CRITICAL_EXTENSION as the first
 * page's result. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL or
 * foreign handle, a NULL searchp, a pagesize below 1 or a paged results
 * control among serverctrls; else the failure of ldap_search_ext
 * (LDAP_FILTER_ERROR, LDAP_SERVER_DOWN, ...); LDAP_NO_MEMORY. On failure
 * *searchp is NULL and nothing stays allocated. */
LDAP_API int ldap_paged_search_start(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                     int attrsonly, ber_int_t pagesize, LDAPControl **serverctrls,
                                     LDAPControl **clientctrls, LDAPPagedSearch **searchp);

/* ldap_paged_search_next stores in *msgp the next message of the search: a
 * search entry (LDAP_RES_SEARCH_ENTRY) or a search reference
 * (LDAP_RES_SEARCH_REFERENCE), both handed out in the order they arrive
 * (intermediate responses are dropped); the caller releases it with
 * ldap_msgfree. It reads the current page one message at a time
 * (ldap_result with all 0) and, once the page's result has come with
 * LDAP_SUCCESS and a cookie, asks for the next page. Each wait lasts at most
 * the handle's operation timeout (LDAP_OPT_TIMEOUT), as in the synchronous
 * calls. Returns:
 *   LDAP_SUCCESS: *msgp holds an entry or a reference;
 *   LDAP_NO_RESULTS_RETURNED: the search is over, because the last page has
 *     come (empty cookie) or the server ended it with a code other than
 *     LDAP_SUCCESS. The first time, *msgp holds the search result of that
 *     last page (LDAP_RES_SEARCH_RESULT), whose code and response controls
 *     are the search's outcome (ldap_parse_result, ldap_result2error); the
 *     caller releases it with ldap_msgfree. Later calls store NULL;
 *   anything else: the search failed on the client's side and is over, *msgp
 *     NULL: LDAP_TIMEOUT (the page is abandoned), LDAP_SERVER_DOWN,
 *     LDAP_DECODING_ERROR (also for a paged results response control that does
 *     not decode), LDAP_PROTOCOL_ERROR for a server that sends 1,000 pages
 *     in a row without an entry or reference, LDAP_NO_MEMORY, the failure of
 *     the request of the next page; later calls return the same.
 *   LDAP_PARAM_ERROR for a NULL search or msgp, with nothing changed.
 * One search must not be used by two threads at once; other threads may use
 * the handle meanwhile. */
LDAP_API int ldap_paged_search_next(LDAPPagedSearch *search, LDAPMessage **msgp);

/* ldap_paged_search_hand_out_pages, with on nonzero, makes
 * ldap_paged_search_next also hand out the result of every page but the
 * last, once the next page has been asked for: an LDAP_RES_SEARCH_RESULT
 * message with LDAP_SUCCESS, whose response controls hold the page's cookie
 * (ldap_parse_result, ldap_parse_pageresponse_control), for a caller that
 * shows where the pages end, as ldapsearch does. It comes after the page's
 * entries and references and before the next page's, and is released with
 * ldap_msgfree. Off when a search starts. Returns LDAP_SUCCESS, or
 * LDAP_PARAM_ERROR for a NULL search. */
LDAP_API int ldap_paged_search_hand_out_pages(LDAPPagedSearch *search, int on);

/* ldap_paged_search_end ends the search and releases it with everything it
 * holds. A search ended before its last page came has a page request in
 * progress: the request is abandoned (ldap_abandon_ext), so that the server
 * stops sending, and what still arrives for it is dropped. Returns
 * LDAP_SUCCESS, or the failure of the abandon (the search is released all
 * the same). A NULL search is ignored (LDAP_SUCCESS). */
LDAP_API int ldap_paged_search_end(LDAPPagedSearch *search);

/* ---- Filters and distinguished names -------------------------------------------- */

/* ldap_bv2escaped_filter_value stores in *out the value in escapes a search
 * filter string can hold: '*', '(', ')', '\', NUL and the other control
 * bytes (below 0x20, and 0x7f) become \XX with lower-case hex digits; every
 * other byte, UTF-8 included, stays as it is. out->bv_val is a new
 * NUL-terminated string (bv_len does not count the NUL) that the caller
 * releases with free. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL in
 * or out or an in with a NULL bv_val and a nonzero bv_len; LDAP_NO_MEMORY.
 * On failure *out (when out is not NULL) is {0, NULL}. */
LDAP_API int ldap_bv2escaped_filter_value(const struct berval *in, struct berval *out);

/* ldap_put_vrFilter appends to ber, an element being built, the
 * ValuesReturnFilter of the matched values control
 * (LDAP_CONTROL_VALUESRETURNFILTER, RFC 3876) that the string vrf gives: a
 * SEQUENCE of simple items, each a filter string item in parentheses
 * ("(mail=*)", "(cn=a*)", "(cn:caseExactMatch:=Foo)"), the whole list in
 * parentheses or not ("((mail=*)(cn=a*))", "(mail=*)(cn=a*)"), or one item
 * without parentheses ("mail=*"). Items are read as search filters are
 * (ldap_filter(3)); and, or, not, ":dn" and an empty list are refused.
 * The caller keeps ber and vrf. Returns 0; or -1, as the usual API has
 * it, for a NULL ber or vrf, a string that is no such list (nothing is then
 * appended), or when ber refuses an element or memory runs out (ber has then
 * failed and the caller discards it). */
LDAP_API int ldap_put_vrFilter(BerElement *ber, const char *vrf);

/* ldap_explode_dn takes the distinguished name dn apart and returns its RDNs,
 * the leftmost first, in a new NULL-terminated array of new strings (only
 * the terminator for the empty DN ""), which the caller releases with
 * ldap_value_free. Each RDN comes as "type=value", with "+" between the
 * pairs of a multi-valued RDN; with notypes nonzero as the values alone
 * ("value" or "value+value"). A type stays as written; a value is written
 * with the escapes of ldap_dn_escape_value, whatever escapes or quotes it
 * had in dn, except a #hex value, which stays as written. dn may have
 * spaces around types, '=', values and separators, and ';' for ','.
 * Returns NULL for a NULL or malformed dn, or when memory runs out. */
LDAP_API char **ldap_explode_dn(const char *dn, int notypes);

/* ldap_explode_rdn takes the single RDN rdn apart as ldap_explode_dn does
 * a DN, returning each of its attribute type and value pairs as an entry of
 * its own ("type=value", or "value" with notypes nonzero). Returns NULL for
 * a NULL, empty or malformed rdn (a ',' after the RDN included), or when
 * memory runs out. The caller releases the array with ldap_value_free. */
LDAP_API char **ldap_explode_rdn(const char *rdn, int notypes);

/* ldap_value_free releases vals, a NULL-terminated array of strings from
 * ldap_explode_dn or ldap_explode_rdn, with every string in it. A NULL vals
 * is ignored. */
LDAP_API void ldap_value_free(char **vals);

/* ldap_dn_escape_value stores in *out the attribute value in as it is
 * written in a DN string: a '\' before each of , + " \ < > ; =, before a
 * leading '#' or space and before a trailing space, and NUL as \00; every
 * other byte stays as it is. out->bv_val is a new NUL-terminated string
 * (bv_len does not count the NUL) that the caller releases with free.
 * Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL in or out or an in with
 * a NULL bv_val and a nonzero bv_len; LDAP_NO_MEMORY. On failure *out (when
 * out is not NULL) is {0, NULL}. */
LDAP_API int ldap_dn_escape_value(const struct berval *in, struct berval *out);

/* ---- Distinguished names parsed and written (RFC 4514) -------------------------- */

/* One attribute type and value of an RDN. la_attr is the type as written
 * (a descriptor or a numeric OID), la_value the value decoded: the bytes of
 * the string, or with LDAP_AVA_BINARY the BER encoding that a #hex value
 * spells. Each bv_val is NUL-terminated (bv_len does not count the NUL).
 * la_flags holds LDAP_AVA_STRING, LDAP_AVA_BINARY or LDAP_AVA_NONPRINTABLE
 * (a string with a byte outside printable ASCII), and LDAP_AVA_FREE_ATTR /
 * LDAP_AVA_FREE_VALUE when ldap_rdnfree and ldap_dnfree are to free
 * la_attr.bv_val / la_value.bv_val. */
typedef struct ldap_ava {
    struct berval la_attr;
    struct berval la_value;
    unsigned la_flags;
} LDAPAVA;

/* An RDN: a NULL-terminated array of its AVAs, in the order written. */
typedef LDAPAVA **LDAPRDN;
/* A DN: a NULL-terminated array of its RDNs, the leftmost first; the empty
 * DN is NULL. */
typedef LDAPRDN *LDAPDN;

#define LDAP_AVA_NULL 0x0000U
#define LDAP_AVA_STRING 0x0001U
#define LDAP_AVA_BINARY 0x0002U
#define LDAP_AVA_NONPRINTABLE 0x0004U
#define LDAP_AVA_FREE_ATTR 0x0010U
#define LDAP_AVA_FREE_VALUE 0x0020U

/* The string forms, one of them in the flags of the calls below: */
#define LDAP_DN_FORMAT_LDAP 0x0000U         /* read: RFC 4514 with ';' and quotes of older DNs */
#define LDAP_DN_FORMAT_LDAPV3 0x0010U       /* RFC 4514 */
#define LDAP_DN_FORMAT_LDAPV2 0x0020U       /* RFC 1779 */
#define LDAP_DN_FORMAT_DCE 0x0030U          /* /type=value/type=value,type=value */
#define LDAP_DN_FORMAT_UFN 0x0040U          /* write only: RFC 1781 */
#define LDAP_DN_FORMAT_AD_CANONICAL 0x0050U /* write only: example.com/People/Alice */
#define LDAP_DN_FORMAT_MASK 0x00F0U
/* Write: UTF-8 as it is instead of \XX escapes (LDAPv3 and UFN). */
#define LDAP_DN_PRETTY 0x0100U
/* Read: check the DN only; *dn is left NULL. */
#define LDAP_DN_SKIP 0x0200U
/* Read: no spaces around types, '=', values and '+' (one after an RDN's ','
 * stays allowed unless LDAP_DN_P_NOSPACEAFTERRDN). LDAPv3 and LDAP only. */
#define LDAP_DN_P_NOLEADTRAILSPACES 0x1000U
/* Read: no space after an RDN's separator or before the first RDN, and so
 * none anywhere (LDAP_DN_P_NOLEADTRAILSPACES is implied). */
#define LDAP_DN_P_NOSPACEAFTERRDN 0x2000U
/* Read: every restriction above (and, in LDAPv2, no \XX escapes). */
#define LDAP_DN_PEDANTIC 0xF000U

/* ldap_str2dn reads the DN string str in the form flags names
 * (LDAP_DN_FORMAT_LDAP, _LDAPV3, _LDAPV2 or _DCE, with the LDAP_DN_P_ flags
 * and LDAP_DN_SKIP) and stores in *dn a new LDAPDN (NULL for the empty DN
 * and with LDAP_DN_SKIP), which the caller releases with ldap_dnfree. Every
 * block of it comes from the C allocator. Returns LDAP_SUCCESS;
 * LDAP_DECODING_ERROR for a string that is not a DN of that form (an escape
 * cut short, a #hex value of odd length, bytes that are not UTF-8, ...);
 * LDAP_PARAM_ERROR for a NULL str or dn or a form that cannot be read;
 * LDAP_NO_MEMORY. On failure *dn (when dn is not NULL) is NULL. */
LDAP_API int ldap_str2dn(const char *str, LDAPDN *dn, unsigned flags);

/* ldap_bv2dn reads the bv_len bytes at bv->bv_val as ldap_str2dn reads a
 * string, never past them; a NUL among them is LDAP_DECODING_ERROR. */
LDAP_API int ldap_bv2dn(struct berval *bv, LDAPDN *dn, unsigned flags);

/* ldap_bv2dn_x is ldap_bv2dn; the memory context ctx is not used (the DN
 * comes from the C allocator whatever it is). */
LDAP_API int ldap_bv2dn_x(struct berval *bv, LDAPDN *dn, unsigned flags, void *ctx);

/* ldap_str2rdn reads the first RDN of str as ldap_str2dn reads a DN and
 * stores it in *rdn (a new LDAPRDN the caller releases with ldap_rdnfree)
 * and in *next (when next is not NULL) the position in str of the separator
 * after it, or of the terminating NUL. Returns the codes of ldap_str2dn; an
 * empty str is LDAP_DECODING_ERROR. On failure *rdn is NULL. */
LDAP_API int ldap_str2rdn(const char *str, LDAPRDN *rdn, char **next, unsigned flags);

/* ldap_dnfree releases dn: each RDN as ldap_rdnfree does, then the array.
 * A NULL dn is ignored. */
LDAP_API void ldap_dnfree(LDAPDN dn);

/* ldap_rdnfree releases rdn: of each AVA la_attr.bv_val when its flags have
 * LDAP_AVA_FREE_ATTR, la_value.bv_val when they have LDAP_AVA_FREE_VALUE,
 * then the AVA, then the array, all with free. A NULL rdn is ignored. */
LDAP_API void ldap_rdnfree(LDAPRDN rdn);

/* ldap_dn2str writes dn in the form flags names (LDAP_DN_FORMAT_LDAPV3,
 * _LDAPV2, _DCE, _UFN or _AD_CANONICAL, with LDAP_DN_PRETTY) and stores in
 * *str a new string the caller releases with ldap_memfree; a NULL dn is the
 * empty string in every form. dn is not changed. Returns LDAP_SUCCESS;
 * LDAP_ENCODING_ERROR for a DN the form cannot hold (LDAPv2 and DCE take
 * printable ASCII only, AD canonical UTF-8 without NUL, an AVA's type must
 * be a descriptor or numeric OID); LDAP_PARAM_ERROR for a NULL str or
 * another form; LDAP_NO_MEMORY. On failure *str (when str is not NULL) is
 * NULL. */
LDAP_API int ldap_dn2str(LDAPDN dn, char **str, unsigned flags);

/* ldap_dn2bv writes dn as ldap_dn2str does into bv: bv_val a new
 * NUL-terminated string, bv_len its length. On failure bv is {0, NULL}. */
LDAP_API int ldap_dn2bv(LDAPDN dn, struct berval *bv, unsigned flags);

/* ldap_dn2bv_x is ldap_dn2bv; the memory context ctx is not used. */
LDAP_API int ldap_dn2bv_x(LDAPDN dn, struct berval *bv, unsigned flags, void *ctx);

/* ldap_rdn2str writes the single RDN rdn as ldap_dn2str writes a DN of it
 * alone (DCE and AD canonical without their leading or trailing '/'). */
LDAP_API int ldap_rdn2str(LDAPRDN rdn, char **str, unsigned flags);

/* ldap_dn2dcedn returns the DN string dn (read as LDAP_DN_FORMAT_LDAP) in
 * the DCE form, ldap_dcedn2dn the DCE string dce in the LDAPv3 form, and
 * ldap_dn2ad_canonical the DN string dn as an AD canonical name, each a new
 * string the caller releases with ldap_memfree; "" for an empty name, NULL
 * for a NULL or malformed one, one the form cannot hold, or when memory
 * runs out. */
LDAP_API char *ldap_dn2dcedn(const char *dn);
LDAP_API char *ldap_dcedn2dn(const char *dce);
LDAP_API char *ldap_dn2ad_canonical(const char *dn);

/* ---- LDIF (RFC 2849) ------------------------------------------------------------ */

/* A record of an LDIF file. lr_changetype says which: LDAP_LDIF_CONTENT for
 * an entry (DN and attributes, no changetype line), else the change it
 * describes. For an entry and an add, lr_mods holds one LDAPMod per
 * attribute description (values of the same description, compared without
 * regard to case, gathered into the first one's LDAPMod in their order;
 * mod_op LDAP_MOD_ADD | LDAP_MOD_BVALUES); for a modify, one LDAPMod per
 * modification in order (mod_op LDAP_MOD_ADD, _DELETE, _REPLACE or
 * _INCREMENT, with LDAP_MOD_BVALUES; mod_bvalues NULL for a modification
 * without values); NULL for a delete and a rename. A rename (changetype
 * modrdn or moddn) has lr_newrdn, lr_deleteoldrdn and lr_newsuperior (NULL
 * when the record has none); the others have NULL and 0 there. lr_controls
 * holds the record's controls (control lines) or is NULL. Values are
 * followed by a NUL that bv_len does not count. lr_line is the line the
 * record begins on (its dn line). */
#define LDAP_LDIF_CONTENT 0
#define LDAP_LDIF_ADD 1
#define LDAP_LDIF_DELETE 2
#define LDAP_LDIF_MODIFY 3
#define LDAP_LDIF_MODDN 4
typedef struct ldap_ldif_record {
    int lr_changetype;
    char *lr_dn;
    LDAPMod **lr_mods;
    char *lr_newrdn;
    int lr_deleteoldrdn;
    char *lr_newsuperior;
    LDAPControl **lr_controls;
    unsigned long lr_line;
} LDAPLDIFRecord;

/* Writing. A writer formats records as LDIF into a FILE or into a buffer of
 * its own. A value (and a DN, new RDN, new superior or control value) is
 * written as text unless it begins with a space, ':' or '<', ends with a
 * space, or holds a byte below 0x20, 0x7f or a byte from 0x80 (so UTF-8
 * too): such a value is written in base64 ("type:: ..."), as are all values
 * of userPassword. An empty value is written "type:". Lines longer than the
 * writer's width are folded: a line is broken before the character that
 * would pass the width, the next line beginning with a space that counts
 * towards it; the type and its colons are never broken, so a line may pass
 * the width when they do. Each record ends with an empty line. DNs and
 * attribute descriptions (options such as ";lang-en" included) are written
 * as they are. */
typedef struct ldap_ldif_writer LDAPLDIFWriter;

/* The width of ldapsearch's output, and no folding at all. */
#define LDAP_LDIF_WRAP_DEFAULT 78
#define LDAP_LDIF_WRAP_NONE 0
/* Flags of ldap_ldif_writer_new: write "version: 1" before the first record. */
#define LDAP_LDIF_WRITE_VERSION 0x01U

/* ldap_ldif_writer_new stores in *writerp a new writer that writes to fp
 * (which the caller keeps open while the writer lives, and closes), or,
 * with fp NULL, into a buffer that ldap_ldif_writer_take hands out. wrap is
 * the width of the lines (LDAP_LDIF_WRAP_DEFAULT, LDAP_LDIF_WRAP_NONE for no
 * folding; a width of 1 counts as 2, so that each folded line holds a
 * character); flags is 0 or LDAP_LDIF_WRITE_VERSION. A writer to a FILE
 * collects 64 KiB before it calls fwrite and allocates nothing after it is
 * made. Release the writer with ldap_ldif_writer_free. Returns
 * LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL writerp, a negative wrap or an
 * unknown flag; LDAP_NO_MEMORY. On failure *writerp (when writerp is not
 * NULL) is NULL. */
LDAP_API int ldap_ldif_writer_new(FILE *fp, int wrap, unsigned int flags, LDAPLDIFWriter **writerp);

/* ldap_ldif_write_entry writes the search entry entry (an
 * LDAP_RES_SEARCH_ENTRY message) as a record: its DN and its attributes in
 * the order received, each value on a line of its own (an attribute without
 * values, as from a search for types only, as "type:").
 * ldap_ldif_write_result writes every search entry of the chain from chain
 * in order, passing over the other messages. The entry is read as the
 * readers of results read it (see "Reading results"), before anything is
 * written. Both return LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL writer or
 * entry or a message that is no search entry; LDAP_DECODING_ERROR for an
 * entry that does not decode (nothing of it is written; the entries of the
 * chain before it are); LDAP_NO_MEMORY (a writer to a buffer: the record is
 * dropped); LDAP_LOCAL_ERROR when fwrite fails, after which every call on
 * the writer answers the same. */
LDAP_API int ldap_ldif_write_entry(LDAPLDIFWriter *writer, LDAPMessage *entry);
LDAP_API int ldap_ldif_write_result(LDAPLDIFWriter *writer, LDAPMessage *chain);

/* ldap_ldif_write_mods writes the entry dn with the attributes of the
 * NULL-terminated array mods as a record (mod_op other than
 * LDAP_MOD_BVALUES is not looked at; mod_values or, with LDAP_MOD_BVALUES,
 * mod_bvalues; NULL for none). ldap_ldif_write_record writes record: a
 * content record as ldap_ldif_write_mods does, a change record with its
 * control lines, its changetype line (a rename as "modrdn") and its
 * modifications, each followed by a line "-". Both return LDAP_SUCCESS;
 * LDAP_PARAM_ERROR for a NULL writer, dn or record, a NULL mod_type, an
 * unknown change type or modification, a rename without new RDN, a control
 * without OID (nothing is written); LDAP_NO_MEMORY and LDAP_LOCAL_ERROR as
 * for ldap_ldif_write_entry. */
LDAP_API int ldap_ldif_write_mods(LDAPLDIFWriter *writer, const char *dn, LDAPMod **mods);
LDAP_API int ldap_ldif_write_record(LDAPLDIFWriter *writer, const LDAPLDIFRecord *record);

/* ldap_ldif_writer_take hands out what a writer to a buffer has written
 * since it was made or last taken, in *textp, NUL-terminated (the caller
 * releases it with free), with its length in *lenp (may be NULL); the
 * writer goes on with an empty buffer. Returns LDAP_SUCCESS;
 * LDAP_PARAM_ERROR for a NULL writer or textp or a writer to a FILE;
 * LDAP_NO_MEMORY (the text stays with the writer). On failure *textp (when
 * textp is not NULL) is NULL. */
LDAP_API int ldap_ldif_writer_take(LDAPLDIFWriter *writer, char **textp, size_t *lenp);

/* ldap_ldif_writer_flush hands what a writer to a FILE has collected to
 * fwrite (it does not call fflush). Returns LDAP_SUCCESS (also for a writer
 * to a buffer), LDAP_PARAM_ERROR for a NULL writer, LDAP_LOCAL_ERROR when
 * fwrite fails now or failed before. */
LDAP_API int ldap_ldif_writer_flush(LDAPLDIFWriter *writer);

/* ldap_ldif_writer_free flushes writer as ldap_ldif_writer_flush does and
 * releases it with what it holds (a buffer not taken included), whatever
 * the flush gave; the FILE stays open. Returns the result of the flush
 * (LDAP_SUCCESS for a NULL writer). */
LDAP_API int ldap_ldif_writer_free(LDAPLDIFWriter *writer);

/* Reading. A reader hands out the records of an LDIF text one at a time:
 * content records (entries) or change records, as RFC 2849 describes them.
 * A file holds records of one kind: the first record decides, and a record
 * of the other kind later is an error. "version: 1" may come first;
 * comment lines (beginning with '#', with their continuation lines) are
 * passed over; lines end with LF or CR LF; keywords (dn, changetype,
 * control, add, ...) are read without regard to case. A line beginning
 * with a space continues the line before it (without that space). Values
 * follow "type: " as text (bytes from 0x80 accepted), "type:: " in base64
 * or "type:< file:///path" (see LDAP_LDIF_READ_URLS). A modification of a
 * modify record (add:, delete:, replace: or increment:) ends with a line
 * "-", and its values must be of the attribute it names. A record holds
 * at least its dn line; an add at least one value. */
typedef struct ldap_ldif_reader LDAPLDIFReader;

/* Flags of the readers. LDAP_LDIF_READ_URLS: a value "type:< file:///path"
 * is the contents of the local file at the absolute path (percent escapes
 * decoded; a regular file; no other scheme, no host); without it such a
 * value is an error. LDAP_LDIF_READ_CONTENT_ONLY: change records (a
 * changetype or control line) are errors. */
#define LDAP_LDIF_READ_URLS 0x01U
#define LDAP_LDIF_READ_CONTENT_ONLY 0x02U

/* The bounds of a reader; 0 in a field keeps the present bound. */
typedef struct ldap_ldif_limits {
    size_t line_bytes;   /* one line with its continuation lines, as read (1 MiB at start) */
    size_t record_bytes; /* the lines of one record and the files its URLs name (16 MiB) */
    size_t file_bytes;   /* the file that one URL names (16 MiB) */
} LDAPLDIFLimits;

/* ldap_ldif_reader_new_file stores in *readerp a new reader of the LDIF
 * text read from fp, which the caller keeps open while the reader lives
 * (and closes); ldap_ldif_reader_new_memory one of the len bytes at data,
 * which the caller keeps unchanged while the reader lives (NUL bytes are
 * not ends there). flags: 0 or LDAP_LDIF_READ_* ORed. Release the reader
 * with ldap_ldif_reader_free. Return LDAP_SUCCESS; LDAP_PARAM_ERROR for a
 * NULL readerp, fp or data (data may be NULL when len is 0) or an unknown
 * flag; LDAP_NO_MEMORY. On failure *readerp (when readerp is not NULL) is
 * NULL. */
LDAP_API int ldap_ldif_reader_new_file(FILE *fp, unsigned int flags, LDAPLDIFReader **readerp);
LDAP_API int ldap_ldif_reader_new_memory(const char *data, size_t len, unsigned int flags,
                                         LDAPLDIFReader **readerp);

/* ldap_ldif_reader_set_limits replaces the bounds of reader with the
 * nonzero fields of limits. Returns LDAP_SUCCESS, or LDAP_PARAM_ERROR for a
 * NULL argument. */
LDAP_API int ldap_ldif_reader_set_limits(LDAPLDIFReader *reader, const LDAPLDIFLimits *limits);

/* ldap_ldif_read_record reads the next record and stores it in *recordp, a
 * new record that the caller releases with ldap_ldif_record_free, or NULL
 * at the end of the text. Nothing of a record that is refused is handed
 * out; ldap_ldif_reader_error then tells why and on which line, and the
 * next call goes on after the refused record (after its next empty line),
 * except after a bad version line or a failure to read the input, which
 * every later call answers again. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR
 * for a NULL argument; LDAP_DECODING_ERROR for a text that is no LDIF: a
 * bad line, keyword, change type, attribute description, version, base64
 * value, a NUL or lone CR byte, a record without dn, a modification without
 * its "-", a record of the other kind; LDAP_SIZELIMIT_EXCEEDED for a line,
 * record or file past the reader's bounds (nothing is kept past a bound);
 * LDAP_NOT_SUPPORTED for a URL value without LDAP_LDIF_READ_URLS or one
 * that is no file:/// URL of an absolute path; LDAP_LOCAL_ERROR when the
 * input or the file of a URL cannot be read; LDAP_NO_MEMORY. On failure
 * *recordp (when recordp is not NULL) is NULL. */
LDAP_API int ldap_ldif_read_record(LDAPLDIFReader *reader, LDAPLDIFRecord **recordp);

/* ldap_ldif_reader_error returns the text of the last failure of reader's
 * ldap_ldif_read_record, such as "line 12: base64 value does not decode",
 * or "" when the last call succeeded, and stores the number of the line
 * it names (0 for none) in *linep (may be NULL). The text belongs to the
 * reader and lasts until its next call. NULL for a NULL reader. */
LDAP_API const char *ldap_ldif_reader_error(const LDAPLDIFReader *reader, unsigned long *linep);

/* ldap_ldif_reader_free releases reader (the caller's FILE or bytes stay
 * the caller's). A NULL reader is ignored. */
LDAP_API void ldap_ldif_reader_free(LDAPLDIFReader *reader);

/* ldap_ldif_record_free releases record, which is one block of the C
 * allocator with everything it points to: its parts must not be released
 * on their own. A NULL record is ignored. */
LDAP_API void ldap_ldif_record_free(LDAPLDIFRecord *record);

/* ldap_ldif_apply_record carries out record on the server of ld and waits
 * for the result: a content record and an add with ldap_add_ext_s, a
 * delete with ldap_delete_ext_s, a modify with ldap_modify_ext_s, a rename
 * with ldap_rename_s, with the record's controls as the server controls
 * (the handle's defaults when it has none) and clientctrls. Returns what
 * that call returns, with the handle's state set by it; LDAP_PARAM_ERROR
 * for a NULL record or an unknown change type (the handle is then left as it was). */
LDAP_API int ldap_ldif_apply_record(LDAP *ld, const LDAPLDIFRecord *record, LDAPControl **clientctrls);

/* ---- SSL ------------------------------------------------------------------------ */

/* ldap_ssl_client_init initialises SSL for the process, once: loads the SSL
 * toolkit, opens its environment with the key database keyfile (NULL for
 * /usr/ldap/lib/ldapkey.kdb) and its password keyfile_pw (NULL to have the
 * toolkit read it from the stash file next to the key database), with the
 * session timeout sslTimeout in seconds (0 for 43200, at most 86400). The
 * password is handed to the toolkit only. *pSSLReasonCode (the pointer may be
 * NULL) receives 0, the code of the toolkit call that failed, or
 * LDAP_SSL_LIBRARY_NOT_LOADED. Returns LDAP_SUCCESS;
 * LDAP_SSL_INIT_ALREADY_DONE when SSL was initialised before (the arguments
 * are then ignored); LDAP_LOCK_NOT_OBTAINED, LDAP_SSL_LIBRARY_NOT_LOADED,
 * LDAP_NO_MEMORY, LDAP_SSL_INIT_CALL_FAILED, LDAP_PARAM_ERROR,
 * LDAP_SSL_BAD_PARAMETER, LDAP_SSL_KEYRING_MISSING or
 * LDAP_SSL_PASSWORD_MISSING. */
LDAP_API int ldap_ssl_client_init(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                  int *pSSLReasonCode);

/* ldap_ssl_environment_init does what ldap_ssl_client_init does on every
 * call, so it replaces the process's SSL environment: handles made before
 * keep the old one until they are released. Same arguments and results,
 * without LDAP_SSL_INIT_ALREADY_DONE. */
LDAP_API int ldap_ssl_environment_init(const char *keyfile, const char *keyfile_pw, int sslTimeout,
                                       int *pSSLReasonCode);

/* ldap_ssl_init returns a new handle, as ldap_init does, whose connection is
 * secured with the process's SSL environment when it is opened, using the
 * client certificate labelled name in the key database (NULL for none; the
 * caller keeps name). Returns NULL before SSL is initialised or when the
 * handle cannot be made. Release the handle with ldap_unbind. */
LDAP_API LDAP *ldap_ssl_init(const char *host, int port, const char *name);

/* ldap_ssl_start initialises SSL for the process as ldap_ssl_client_init
 * does, with the handle's SSL timeout (keyfile and keyfile_pw are ignored
 * when that was done before), gives the handle a reference on the process's
 * SSL environment and secures its connection with the client certificate
 * labelled keyfile_dn (NULL for the handle's label). Deprecated: use
 * ldap_ssl_client_init and ldap_ssl_init. Returns the result of the
 * initialisation when it failed, LDAP_SSL_INIT_REQUIRED when there is no
 * environment, else that of ssl_connection (LDAP_NOT_SUPPORTED over an
 * ldapi:// socket, where TLS is not spoken: no certificate names the host
 * of a socket path, so StartTLS cannot be checked there; nothing is sent,
 * and the server, which waits for a handshake after its StartTLS answer,
 * leaves the connection of no further use); LDAP_PARAM_ERROR for a NULL or
 * foreign handle, LDAP_LOCAL_ERROR when its lock cannot be taken. */
LDAP_API int ldap_ssl_start(LDAP *ld, const char *keyfile, const char *keyfile_pw, const char *keyfile_dn);

/* ssl_connection secures the connected socket of sb, a connection of the
 * handle, with the handle's SSL environment, certificate label (replaced by a
 * copy of keyfile_dn unless that is NULL) and cipher string, and runs the
 * handshake. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL or foreign
 * handle or a NULL sb; LDAP_LOCAL_ERROR when the lock cannot be taken
 * (ld_errno LDAP_LOCK_NOT_OBTAINED); LDAP_SSL_LIBRARY_NOT_LOADED,
 * LDAP_SSL_INIT_REQUIRED (a handle without SSL environment), LDAP_NO_MEMORY,
 * LDAP_SSL_INIT_CALL_FAILED, LDAP_SSL_BAD_PARAMETER, LDAP_SSL_CONNECT_FAILED
 * (the toolkit's code in the handle's exterror), or a toolkit code when the
 * label is refused or the negotiated cipher cannot be read. */
LDAP_API int ssl_connection(LDAP *ld, Sockbuf *sb, const char *keyfile_dn);

/* ssl_close ends SSL on sb, a connection of the handle: closes and releases
 * its secure socket, if any, and drops one of the handle's references on its
 * SSL environment. When the toolkit refuses to close the socket nothing
 * changes. A NULL or foreign handle, or one whose lock cannot be taken, is
 * left alone. */
LDAP_API void ssl_close(LDAP *ld, Sockbuf *sb);

/* ldap_set_cipher makes the handle offer the cipher specs of userString (a
 * run of two-character hex specs such as "0A09") on its SSL connections,
 * keeping a copy; with userString NULL the present string stays (NULL: the
 * toolkit's own list). Returns LDAP_SUCCESS; LDAP_SSL_BAD_PARAMETER with the
 * handle unchanged for a rejected string (exterror
 * VELK_ERROR_BAD_V3_CIPHER); LDAP_NO_MEMORY with no cipher string left; or
 * LDAP_PARAM_ERROR for a NULL handle. Takes no lock: no other thread may use
 * the handle meanwhile. */
LDAP_API int ldap_set_cipher(LDAP *ld, const char *userString);

/* validcipher returns 1 when cipher is a non-empty run of the specs "03",
 * "04", "05", "06", "09" and "0A", else 0 (also for NULL). */
LDAP_API int validcipher(const char *cipher);

/* getVelkError returns the name of the toolkit result code rc with the code,
 * e.g. "VELK_ERROR_BAD_MAC: RC=411", or "Unknown Velk Error: " for a code
 * the library does not know. The text is the library's constant. */
LDAP_API char *getVelkError(int rc);

/* The three queries read a buffer attribute of a toolkit handle (for a
 * secured connection, *ld->ld_sb->velkSocHandle), trace it and return the
 * toolkit's own text (not a copy: the caller neither frees it nor reads more
 * than the toolkit holds), or NULL when the toolkit refuses the query
 * without storing anything or the toolkit is not bound. */

/* getSSLKeydatabase reads VELK_KEYRING_FILE, the key database file name. */
LDAP_API char *getSSLKeydatabase(velk_handle velkEnvHandle);
/* getSSLCipher reads VELK_CONNECT_CIPHER_SPEC, the negotiated cipher spec. */
LDAP_API char *getSSLCipher(velk_handle velkEnvHandle);
/* getSSLClientLabel reads VELK_KEYRING_LABEL, the client certificate label. */
LDAP_API char *getSSLClientLabel(velk_handle velkEnvHandle);

/* ---- Tracing ---------------------------------------------------------------- */

/* Trace levels. */
#define LDAP_DEBUG_TRACE 0xC8010000U    /* entry, arguments, progress, results */
#define LDAP_DEBUG_ERROR 0xC8110000U    /* errors */
#define LDAP_DEBUG_XLATE 0xC8050000U    /* locale and code set of a translation */
#define LDAP_DEBUG_CORE 0xC8200000U     /* the core services' own traces */

/* ldap_debug is the process-wide trace mask: tracing is on while it is
 * nonzero. Set it directly or through InitDebug. */
LDAP_API extern unsigned int ldap_debug;

/* InitDebug sets ldap_debug from the environment variable LDAP_DEBUG (a
 * decimal or 0x-prefixed mask) when it is set. The variable is read on the
 * first call; later calls, from any thread, change nothing. */
LDAP_API void InitDebug(void);

/* A receiver of trace output: level is the trace's level (0 for the lines of
 * a dump), text one complete trace with its final newline. */
typedef void (*ldap_debug_sink_fn)(unsigned int level, const char *text, void *context);

/* ldap_set_debug_sink sends every later trace to sink with context, or, with
 * sink NULL, back to the default: the file named by LDAP_DEBUG_FILE (appended
 * to) or the standard error stream. Traces are delivered one at a time; a
 * sink must not itself call into the library's tracing. */
LDAP_API void ldap_set_debug_sink(ldap_debug_sink_fn sink, void *context);

/* ---- Code page translation ------------------------------------------------------ */

/* The four translation calls convert *inlenp bytes at inbufp between the
 * process's local code page (the code set of the current locale) and UTF-8
 * or big-endian UCS-2, into the *outlenp bytes of room at outbufp. On return
 * the text written starts at outbufp, *outlenp holds the room left (the bytes
 * written are the old *outlenp minus the new one) and *inlenp the input bytes
 * not consumed; inbufp and outbufp themselves are the caller's and never
 * change. Translations of all threads run one at a time. Returns
 * LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL argument (nothing is done) or a
 * code set iconv does not know; or a failed conversion, with the lengths
 * showing how far it got: LDAP_XLATE_OUTPUT_OVERFLOW (room used up),
 * LDAP_XLATE_INPUT_TRUNCATED (input ends inside a character),
 * LDAP_XLATE_BAD_INPUT_CHAR (invalid input sequence),
 * LDAP_XLATE_NO_TARGET_CHAR (no counterpart in the target). With the
 * environment variable LDAP_USE_UNICODE starting with 'y' or 'Y', the UTF-8
 * calls go by way of UCS-2 (characters of the Basic Multilingual Plane only). */

/* ldap_xlate_local_to_utf8 translates local text to UTF-8. */
LDAP_API int ldap_xlate_local_to_utf8(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp);

/* ldap_xlate_utf8_to_local translates UTF-8 to local text. */
LDAP_API int ldap_xlate_utf8_to_local(char *inbufp, unsigned long *inlenp, char *outbufp, unsigned long *outlenp);

/* ldap_xlate_local_to_unicode translates local text to big-endian UCS-2. */
LDAP_API int ldap_xlate_local_to_unicode(char *inbufp, unsigned long *inlenp, char *outbufp,
                                         unsigned long *outlenp);

/* ldap_xlate_unicode_to_local translates big-endian UCS-2 to local text. */
LDAP_API int ldap_xlate_unicode_to_local(char *inbufp, unsigned long *inlenp, char *outbufp,
                                         unsigned long *outlenp);

/* ldap_get_iconv_compliant_codepage returns a new copy of the code page name
 * to hand to iconv: "ISO8859-1" for NULL and for "", else codepage as it is.
 * The caller releases it with free. Returns NULL when memory runs out. */
LDAP_API char *ldap_get_iconv_compliant_codepage(const char *codepage);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_H */
