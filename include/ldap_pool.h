/* ldap_pool.h: managed sessions, a pool of bound connections to a set of
 * servers for programs that run for a long time.
 *
 * A pool keeps between a minimum and a maximum of connections (LDAP
 * handles) to the servers of its set, each opened, secured (StartTLS or
 * ldaps://) and bound with the pool's identity. A thread checks a handle out
 * (waiting, in order of arrival, up to a deadline it sets), runs operations
 * on it with the classic calls of ldap.h and gives it back, telling the
 * pool how the last operation ended; or it lets the pool run one operation
 * for it (ldap_pool_search_s, ldap_pool_whoami_s, ldap_pool_compare_s,
 * ldap_pool_run), which also retries an idempotent operation once on
 * another connection when its connection died before any answer.
 *
 * The pool picks servers by a policy, quarantines a failing server with a
 * growing backoff, probes it before using it again, checks connections that
 * were idle or may be dead, replaces a connection that failed (binding the
 * new one as the old one was bound) and counts all of it
 * (ldap_pool_get_stats). A log procedure receives one record per operation
 * the pool runs, without secrets. See ldap_pool(3).
 *
 * Every call may be made from any number of threads at once. No call waits
 * without a limit: each wait has a timeout in milliseconds, where -1 takes
 * the pool's default (LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS) and 0 does not wait. */
#ifndef QORLDAP_LDAP_POOL_H
#define QORLDAP_LDAP_POOL_H

#include <stddef.h>
#include <stdio.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldap_pool_config LDAPPoolConfig;
typedef struct ldap_pool LDAPPool;
typedef struct ldap_pool_stats LDAPPoolStats;

/* Policies: how a server is chosen for a new connection. */
#define LDAP_POOL_FAILOVER 0      /* the first healthy server of the list; a better one
                                   * again once it has been healthy for FAILBACK_MS */
#define LDAP_POOL_ROUND_ROBIN 1   /* the healthy servers in turn */
#define LDAP_POOL_FEWEST 2        /* the healthy server with the fewest connections of the pool */
#define LDAP_POOL_FASTEST 3       /* the healthy server that connected fastest lately */

/* Security of every new connection (LDAP_POOL_OPT_TLS). */
#define LDAP_POOL_TLS_NONE 0      /* as the URI says (ldaps:// has TLS, ldap:// none) */
#define LDAP_POOL_TLS_STARTTLS 1  /* StartTLS on ldap:// connections before the bind */

/* Health checks (LDAP_POOL_OPT_CHECK). */
#define LDAP_POOL_CHECK_WHOAMI 0  /* a Who am I? extended operation */
#define LDAP_POOL_CHECK_ROOTDSE 1 /* a read of the root DSE */

/* The numeric settings of ldap_pool_config_set_int; the default follows each. */
#define LDAP_POOL_OPT_MIN_CONNECTIONS 1      /* 0: opened at start and kept open */
#define LDAP_POOL_OPT_MAX_CONNECTIONS 2      /* 8: at most this many open at once (1..4096) */
#define LDAP_POOL_OPT_MAX_WAITERS 3          /* 64: threads waiting to check out; more fail with LDAP_BUSY */
#define LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS 4  /* 10000: the default timeout of calls that wait (-1) */
#define LDAP_POOL_OPT_CONNECT_TIMEOUT_MS 5   /* 5000: connecting, TLS and bind of a new connection */
#define LDAP_POOL_OPT_OPERATION_TIMEOUT_MS 6 /* 30000: LDAP_OPT_TIMEOUT of the pool's handles */
#define LDAP_POOL_OPT_QUARANTINE_MIN_MS 7    /* 1000: the first quarantine of a failing server */
#define LDAP_POOL_OPT_QUARANTINE_MAX_MS 8    /* 60000: the longest, doubled from the first */
#define LDAP_POOL_OPT_FAILBACK_MS 9          /* 30000: healthy time before failing back */
#define LDAP_POOL_OPT_MAX_AGE_MS 10          /* 0 (no limit): a connection older is closed when returned */
#define LDAP_POOL_OPT_MAX_IDLE_MS 11         /* 0 (no limit): an idle connection older is closed */
#define LDAP_POOL_OPT_MAX_OPERATIONS 12      /* 0 (no limit): uses of a connection before it is closed */
#define LDAP_POOL_OPT_CHECK_IDLE_MS 13       /* 5000: checked on checkout after this idle time */
#define LDAP_POOL_OPT_CHECK_TIMEOUT_MS 14    /* 2000: the deadline of a health check */
#define LDAP_POOL_OPT_CHECK 15               /* LDAP_POOL_CHECK_WHOAMI */
#define LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS 16 /* 0 (no thread): a background thread checks idle
                                               * connections, probes quarantined servers, fails back
                                               * and keeps the minimum this often */
#define LDAP_POOL_OPT_POLICY 17              /* LDAP_POOL_FAILOVER */
#define LDAP_POOL_OPT_TLS 18                 /* LDAP_POOL_TLS_NONE */

/* ldap_pool_config_new stores in *configp a new configuration with the
 * defaults above, no server and an anonymous identity. The caller releases
 * it with ldap_pool_config_free. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR for a
 * NULL configp, or LDAP_NO_MEMORY. */
LDAP_API int ldap_pool_config_new(LDAPPoolConfig **configp);

/* ldap_pool_config_free releases a configuration, wiping the password it
 * holds. NULL is ignored. A pool made from it keeps a copy of its own. */
LDAP_API void ldap_pool_config_free(LDAPPoolConfig *config);

/* ldap_pool_config_add_uri appends the servers of uris, one LDAP URL
 * (ldap://, ldaps://, ldapi://) or a list of them separated by spaces or
 * commas, to the server set in order (at most 64 servers). The caller keeps
 * uris. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR for a URL that does not parse
 * or too many servers, or LDAP_NO_MEMORY. */
LDAP_API int ldap_pool_config_add_uri(LDAPPoolConfig *config, const char *uris);

/* ldap_pool_config_add_domain appends the servers that DNS names for domain
 * ("example.com"), from the SRV records of _ldap._tcp.DOMAIN as ldap://
 * URLs, or with ldaps nonzero those of _ldaps._tcp.DOMAIN as ldaps:// ones,
 * in the order RFC 2782 gives (priority, then a weighted random order),
 * which is the order of failover. The records are looked up now, within
 * timeout_ms (0: the resolver's own limit; the resolver counts in whole
 * seconds), through the process's cache of answers; a pool made later
 * keeps the servers found. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a
 * NULL, empty or malformed domain, or more servers than room;
 * LDAP_UNAVAILABLE when DNS names no server or gives no usable answer in
 * time; LDAP_NO_MEMORY. Nothing is added on failure. */
LDAP_API int ldap_pool_config_add_domain(LDAPPoolConfig *config, const char *domain, int ldaps, int timeout_ms);

/* ldap_pool_config_set_int sets one of the LDAP_POOL_OPT_* settings.
 * Returns LDAP_SUCCESS, or LDAP_PARAM_ERROR for an unknown option or a
 * value out of its range (negative, or a maximum below 1). */
LDAP_API int ldap_pool_config_set_int(LDAPPoolConfig *config, int option, long value);

/* ldap_pool_config_set_simple_bind makes the pool bind every connection
 * with a simple bind of dn and password (both copied; NULL or "" for an
 * anonymous bind). The copy of the password is wiped when the
 * configuration or the pool is released and never reaches a log. Replaces
 * any identity set before. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR or
 * LDAP_NO_MEMORY. */
LDAP_API int ldap_pool_config_set_simple_bind(LDAPPoolConfig *config, const char *dn, const char *password);

/* LDAPPoolCredentialsProc is asked for the identity of each simple bind the
 * pool makes, so that the password lives only as long as that bind: it
 * writes the DN (dnsize bytes at most, NUL included) and the password
 * (passwordsize bytes at most, NUL included) into buffers of the pool,
 * which wipes the password buffer right after the bind. uri is the server
 * being bound to. Returns LDAP_SUCCESS, or another code that fails the new
 * connection with it. Called from any thread of the pool, without a lock
 * of the pool held. */
typedef int LDAPPoolCredentialsProc(void *arg, const char *uri, char *dn, size_t dnsize, char *password,
                                    size_t passwordsize);

/* ldap_pool_config_set_credentials_proc makes the pool ask proc (with arg)
 * for a simple bind's DN and password on every new connection. Replaces
 * any identity set before. The caller keeps arg alive as long as a pool
 * made from the configuration. Returns LDAP_SUCCESS or LDAP_PARAM_ERROR. */
LDAP_API int ldap_pool_config_set_credentials_proc(LDAPPoolConfig *config, LDAPPoolCredentialsProc *proc,
                                                   void *arg);

/* ldap_pool_config_set_sasl_bind makes the pool bind every connection with
 * ldap_sasl_interactive_bind_s(ld, dn, mechanism, NULL, NULL, flags,
 * interact, defaults): "EXTERNAL" needs no interaction (interact may be
 * NULL); other mechanisms get their credentials through interact, each
 * time, so that the pool keeps none. dn and mechanism are copied; the
 * caller keeps defaults alive as long as a pool made from the
 * configuration. Replaces any identity set before. Returns LDAP_SUCCESS,
 * LDAP_PARAM_ERROR (no mechanism) or LDAP_NO_MEMORY. */
LDAP_API int ldap_pool_config_set_sasl_bind(LDAPPoolConfig *config, const char *dn, const char *mechanism,
                                            unsigned flags, LDAPSaslInteractProc *interact, void *defaults);

/* LDAPPoolSetupProc prepares each new handle before it connects: it may set
 * the handle's options, the LDAP_OPT_X_TLS_* ones above all (the CA file,
 * the client certificate, the check of the server's certificate). Returns
 * LDAP_SUCCESS, or another code that fails the new connection with it. */
typedef int LDAPPoolSetupProc(void *arg, LDAP *ld, const char *uri);

/* ldap_pool_config_set_setup_proc sets the procedure that prepares every
 * new handle (NULL for none). The caller keeps arg alive as long as a pool
 * made from the configuration. Returns LDAP_SUCCESS or LDAP_PARAM_ERROR. */
LDAP_API int ldap_pool_config_set_setup_proc(LDAPPoolConfig *config, LDAPPoolSetupProc *proc, void *arg);

/* One record of the protocol log: an operation the pool ran, its bind and
 * health checks included. Texts are NULL when they do not apply and are
 * valid during the call only. The pool never puts a secret in a record:
 * bind passwords and SASL credentials are absent, and assertion values of
 * userPassword and unicodePwd in a filter or DN read "*". */
typedef struct ldap_pool_log_record {
    long long time_us;      /* when it started, microseconds since 1970 */
    const char *server;     /* the server's URI */
    unsigned long connection; /* the connection's number in the pool, from 1 */
    int msgid;              /* the request's message id, -1 when not known */
    const char *operation;  /* "bind", "starttls", "check", "search", "compare", "whoami", or the
                             * name given to ldap_pool_run */
    const char *dn;         /* the operation's DN */
    const char *filter;     /* a search's filter */
    int result;             /* the result code */
    long long duration_us;  /* how long it took */
    unsigned long long bytes; /* bytes of the entries received (searches), else 0 */
} LDAPPoolLogRecord;

/* LDAPPoolLogProc receives each record, from the thread that ran the
 * operation, without a lock of the pool held. */
typedef void LDAPPoolLogProc(void *arg, const LDAPPoolLogRecord *record);

/* ldap_pool_config_set_log_proc sets the procedure that receives the
 * protocol log (NULL for none). ldap_pool_log_jsonl with a FILE * is a
 * ready one. The caller keeps arg alive as long as a pool made from the
 * configuration. Returns LDAP_SUCCESS or LDAP_PARAM_ERROR. */
LDAP_API int ldap_pool_config_set_log_proc(LDAPPoolConfig *config, LDAPPoolLogProc *proc, void *arg);

/* ldap_pool_log_record_json returns the record as one line of JSON (an
 * object, ending with "\n"), which the caller releases with free, or NULL
 * when memory runs out. */
LDAP_API char *ldap_pool_log_record_json(const LDAPPoolLogRecord *record);

/* ldap_pool_log_jsonl is a log procedure that writes each record as a line
 * of JSON to file, the FILE * that arg is, and flushes it. The writes of
 * one line are not interleaved with another's (flockfile). */
LDAP_API void ldap_pool_log_jsonl(void *arg, const LDAPPoolLogRecord *record);

/* ldap_pool_new stores in *poolp a new pool with a copy of config, which
 * must name at least one server. The minimum of connections is opened
 * before it returns, within the connect timeout each; a server that
 * cannot be reached is quarantined and the pool is made all the same.
 * With a maintain interval a background thread is started. The caller
 * releases the pool with ldap_pool_destroy. Returns LDAP_SUCCESS,
 * LDAP_PARAM_ERROR (no server, minimum above maximum), LDAP_NO_MEMORY, or
 * LDAP_LOCAL_ERROR when the thread cannot be started; *poolp is NULL on
 * failure. */
LDAP_API int ldap_pool_new(LDAPPool **poolp, const LDAPPoolConfig *config);

/* ldap_pool_destroy closes the pool: later checkouts fail with
 * LDAP_UNAVAILABLE, waiting threads are woken with that code, and the call
 * waits up to timeout_ms (-1: the pool's default) in all for the background
 * thread to stop (it may be opening a connection) and for the handles still
 * checked out.
 * When all are back, it closes every connection (unbinding), wipes the
 * pool's secrets, releases the pool and returns LDAP_SUCCESS. Otherwise it
 * returns LDAP_TIMEOUT and the pool stays, closed, for a later call of
 * ldap_pool_destroy once the handles are returned. NULL is ignored
 * (LDAP_SUCCESS). */
LDAP_API int ldap_pool_destroy(LDAPPool *pool, int timeout_ms);

/* ldap_pool_checkout stores in *ldp a bound handle of the pool, for the
 * caller alone until it gives it back with ldap_pool_release. An idle
 * connection is taken when there is one (checked first when it has been
 * idle for CHECK_IDLE_MS, or an error on it may have meant a dead
 * connection; after a timeout on it, its server is quarantined instead
 * while another server is healthy); else a new one is opened while the
 * pool is below its
 * maximum; else the caller waits, behind the threads that came before it,
 * up to timeout_ms (-1: the pool's default; 0: no wait for others'
 * connections, while a new one is still opened within the connect
 * timeout). The handle must
 * not be unbound, and its connection not be closed or rebound by the
 * caller. Returns LDAP_SUCCESS; LDAP_TIMEOUT when the time ran out;
 * LDAP_BUSY when MAX_WAITERS threads are waiting already; LDAP_SERVER_DOWN
 * (or the bind's code) when no server could give a connection;
 * LDAP_UNAVAILABLE once the pool is being destroyed; LDAP_PARAM_ERROR.
 * *ldp is NULL on failure. */
LDAP_API int ldap_pool_checkout(LDAPPool *pool, int timeout_ms, LDAP **ldp);

/* ldap_pool_release gives back a handle checked out of the pool. result is
 * the code of the last operation run on it (LDAP_SUCCESS when there was
 * none): LDAP_SERVER_DOWN, LDAP_CONNECT_ERROR or LDAP_LOCAL_ERROR close the
 * connection and quarantine its server; LDAP_TIMEOUT, LDAP_UNAVAILABLE,
 * LDAP_BUSY, LDAP_OTHER or LDAP_UNWILLING_TO_PERFORM have it checked
 * before its next use. A connection past its maximum age or number of uses
 * is closed, and so is one to a server the pool no longer uses (in
 * quarantine, or not the failover server after a failback), or one whose
 * slot a quarantined server's due probe needs. Returns LDAP_SUCCESS, or
 * LDAP_PARAM_ERROR for a handle that is not checked out of this pool
 * (which is left alone). */
LDAP_API int ldap_pool_release(LDAPPool *pool, LDAP *ld, int result);

/* LDAPPoolOperationProc runs one operation on ld, a handle checked out for
 * it, and returns its result code. LDAP_SERVER_DOWN or LDAP_CONNECT_ERROR
 * say that the connection died before any answer came. */
typedef int LDAPPoolOperationProc(void *arg, LDAP *ld);

/* Flags of ldap_pool_run. */
#define LDAP_POOL_IDEMPOTENT 0x1 /* the operation may run twice (retried once) */

/* ldap_pool_run checks a handle out (waiting up to timeout_ms), runs proc
 * on it, gives it back with proc's code and returns that code. When the
 * connection died before any answer (LDAP_SERVER_DOWN, LDAP_CONNECT_ERROR)
 * and flags has LDAP_POOL_IDEMPOTENT, proc runs once more on another
 * connection (the RETRIES counter); without it the code is returned as it
 * is (NOT_RETRIED): add, modify, delete and rename are run so unless the
 * caller knows they can be repeated. operation and dn name the operation
 * in the protocol log (copied for the record only). *attemptsp, when
 * attemptsp is not NULL, is the number of times proc ran (0, 1 or 2).
 * Returns proc's code or a code of ldap_pool_checkout. */
LDAP_API int ldap_pool_run(LDAPPool *pool, const char *operation, const char *dn, unsigned flags,
                           LDAPPoolOperationProc *proc, void *arg, int timeout_ms, int *attemptsp);

/* ldap_pool_search_s runs ldap_search_ext_s's search on a handle of the
 * pool, retried as an idempotent operation, waiting up to timeout_ms for a
 * handle and for the answer. *res receives the chain of entries (NULL on
 * failure), which the caller reads with ldap_pool_reader(pool) as the
 * handle and releases with ldap_msgfree. Returns the result code as
 * ldap_search_ext_s does, or a code of ldap_pool_checkout. */
LDAP_API int ldap_pool_search_s(LDAPPool *pool, const char *base, int scope, const char *filter, char **attrs,
                                int attrsonly, LDAPControl **serverctrls, int sizelimit, int timeout_ms,
                                LDAPMessage **res);

/* ldap_pool_whoami_s asks the server who the pool's connections are bound
 * as (RFC 4532) and stores the answer, "dn:..." or "" for anonymous, in
 * *authzid as a NUL-terminated string the caller releases with free (NULL on
 * failure). Retried as an idempotent operation; waits up to timeout_ms.
 * Returns the server's code or a code of ldap_pool_checkout. */
LDAP_API int ldap_pool_whoami_s(LDAPPool *pool, int timeout_ms, char **authzid);

/* ldap_pool_compare_s compares attr of dn with value on a handle of the
 * pool, retried as an idempotent operation; waits up to timeout_ms.
 * Returns LDAP_COMPARE_TRUE, LDAP_COMPARE_FALSE, another server code or a
 * code of ldap_pool_checkout. */
LDAP_API int ldap_pool_compare_s(LDAPPool *pool, const char *dn, const char *attr, const struct berval *value,
                                 int timeout_ms);

/* ldap_pool_reader returns a handle of the pool that has no connection,
 * kept until the pool is released, for reading result chains
 * (ldap_first_entry, ldap_get_values_len, ...) from any thread. Its error
 * state is shared by all threads: take codes from return values. NULL for a
 * NULL pool. */
LDAP_API LDAP *ldap_pool_reader(LDAPPool *pool);

/* The counters of ldap_pool_stats_get. Latencies are of the operations the
 * pool ran (ldap_pool_run and the calls above), in microseconds, from a
 * bounded histogram (the upper bound of a bucket: within 1/8). */
#define LDAP_POOL_STAT_OPERATIONS 0          /* operations the pool ran */
#define LDAP_POOL_STAT_FAILURES 1            /* of them, those not ending with success or a compare answer */
#define LDAP_POOL_STAT_CONNECTIONS_OPENED 2
#define LDAP_POOL_STAT_CONNECTIONS_CLOSED 3
#define LDAP_POOL_STAT_CONNECT_FAILURES 4    /* new connections that failed (connect, TLS or bind) */
#define LDAP_POOL_STAT_HEALTH_CHECKS 5
#define LDAP_POOL_STAT_HEALTH_CHECK_FAILURES 6
#define LDAP_POOL_STAT_RECONNECTS 7          /* connections opened in place of failed ones */
#define LDAP_POOL_STAT_RETRIES 8             /* operations run again after their connection died */
#define LDAP_POOL_STAT_NOT_RETRIED 9         /* operations whose connection died, not idempotent */
#define LDAP_POOL_STAT_FAILOVERS 10          /* the failover server changed because one failed */
#define LDAP_POOL_STAT_FAILBACKS 11          /* it changed back to a better server */
#define LDAP_POOL_STAT_QUARANTINES 12        /* servers put in quarantine */
#define LDAP_POOL_STAT_PROBES 13             /* quarantined servers tried again */
#define LDAP_POOL_STAT_CHECKOUTS 14
#define LDAP_POOL_STAT_CHECKOUT_WAITS 15     /* checkouts that had to wait */
#define LDAP_POOL_STAT_CHECKOUT_TIMEOUTS 16
#define LDAP_POOL_STAT_CHECKOUT_REFUSED 17   /* refused with LDAP_BUSY */
#define LDAP_POOL_STAT_LATENCY_P50_US 18
#define LDAP_POOL_STAT_LATENCY_P99_US 19
#define LDAP_POOL_STAT_LATENCY_MAX_US 20
#define LDAP_POOL_STAT_OPEN_CONNECTIONS 21   /* open now (at the snapshot) */
#define LDAP_POOL_STAT_QUARANTINED 22        /* per server: 1 while in quarantine */
#define LDAP_POOL_STAT_COUNT 23

/* ldap_pool_get_stats stores in *statsp a snapshot of the pool's counters and
 * of each server's, which the caller releases with ldap_pool_stats_free.
 * Returns LDAP_SUCCESS, LDAP_PARAM_ERROR or LDAP_NO_MEMORY. */
LDAP_API int ldap_pool_get_stats(LDAPPool *pool, LDAPPoolStats **statsp);

/* ldap_pool_stats_free releases a snapshot; NULL is ignored. */
LDAP_API void ldap_pool_stats_free(LDAPPoolStats *stats);

/* ldap_pool_stats_servers returns the number of servers in the snapshot. */
LDAP_API int ldap_pool_stats_servers(const LDAPPoolStats *stats);

/* ldap_pool_stats_server_uri returns the URI of server number server (from
 * 0, in the order of the configuration), kept by the snapshot; NULL when
 * there is no such server. */
LDAP_API const char *ldap_pool_stats_server_uri(const LDAPPoolStats *stats, int server);

/* ldap_pool_stats_get returns counter (LDAP_POOL_STAT_*) of server number
 * server, or of the whole pool for server -1; 0 for an unknown counter or
 * server. Failovers, failbacks and checkouts are the pool's only. */
LDAP_API unsigned long long ldap_pool_stats_get(const LDAPPoolStats *stats, int server, int counter);

/* ldap_pool_stats_result returns how many operations of server (-1: the
 * pool) ended with result code code. */
LDAP_API unsigned long long ldap_pool_stats_result(const LDAPPoolStats *stats, int server, int code);

/* ldap_pool_stats_json returns the snapshot as a JSON object (the pool's
 * counters, its results by code, and a "servers" array of the same for each
 * server with its "uri"), which the caller releases with free; NULL when
 * memory runs out. */
LDAP_API char *ldap_pool_stats_json(const LDAPPoolStats *stats);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_POOL_H */
