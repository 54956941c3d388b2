/* pool: a pool of connections used from threads.
 *
 * Shows the managed sessions of <ldap_pool.h>: a pool over the servers
 * given (failover in their order, failback once a better one is healthy
 * again), bound on every new connection with a DN and a password that a
 * callback reads each time, so that the program keeps no password; eight
 * threads that each check a handle out for a classic search, or let the
 * pool run a Who am I? (retried once on another connection when its
 * connection died before an answer); the pool's counters as JSON at the
 * end, and its protocol log, without secrets, on the standard error stream.
 *
 * Usage: pool URI...
 *   BIND_DN=uid=alice,ou=people,dc=example,dc=com BIND_PASSWORD_FILE=alice.pw \
 *       pool ldap://ldap1.example.com ldap://ldap2.example.com
 * The password is the contents of the file BIND_PASSWORD_FILE names (one
 * line end at the end dropped) or else BIND_PASSWORD; anonymous without
 * BIND_DN. Exit status: 0 when every operation succeeded, 1 otherwise, 2 for
 * bad usage. */
#include <ldap_pool.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 8
#define ROUNDS 20

static LDAPPool *pool;
static const char *base = "";
static int failures;
static pthread_mutex_t failures_lock = PTHREAD_MUTEX_INITIALIZER;

static void failed(void) {
    pthread_mutex_lock(&failures_lock);
    failures++;
    pthread_mutex_unlock(&failures_lock);
}

/* The pool's credentials procedure: BIND_DN, and the password read anew
 * into the pool's buffer, which the pool wipes after the bind. */
static int credentials(void *arg, const char *uri, char *dn, size_t dnsize, char *password, size_t passwordsize) {
    const char *bind_dn = getenv("BIND_DN");
    const char *path = getenv("BIND_PASSWORD_FILE");
    size_t n;
    (void)arg;
    (void)uri;
    if (bind_dn == NULL || strlen(bind_dn) >= dnsize) return LDAP_PARAM_ERROR;
    strcpy(dn, bind_dn);
    if (path != NULL && *path != '\0') {
        FILE *fp = fopen(path, "rb");
        if (fp == NULL) return LDAP_LOCAL_ERROR;
        n = fread(password, 1, passwordsize, fp);
        fclose(fp);
        /* No room for the NUL: too long for the pool's buffer. */
        if (n >= passwordsize || memchr(password, '\0', n) != NULL) return LDAP_PARAM_ERROR;
        if (n > 0 && password[n - 1] == '\n') n--;
        if (n > 0 && password[n - 1] == '\r') n--;
        password[n] = '\0';
        return LDAP_SUCCESS;
    }
    if (getenv("BIND_PASSWORD") == NULL || strlen(getenv("BIND_PASSWORD")) >= passwordsize) return LDAP_PARAM_ERROR;
    strcpy(password, getenv("BIND_PASSWORD"));
    return LDAP_SUCCESS;
}

static void *worker(void *arg) {
    long n = (long)arg;
    int round;
    for (round = 0; round < ROUNDS; round++) {
        if ((n + round) % 2 == 0) {
            /* A handle of its own for the classic calls, given back with the
             * code of the last one, so that the pool knows how it went. */
            LDAP *ld = NULL;
            LDAPMessage *res = NULL;
            int rc = ldap_pool_checkout(pool, 2000, &ld);
            if (rc != LDAP_SUCCESS) {
                fprintf(stderr, "thread %ld: checkout: %s\n", n, ldap_err2string(rc));
                failed();
                continue;
            }
            rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0,
                                   &res);
            if (rc != LDAP_SUCCESS) {
                fprintf(stderr, "thread %ld: search: %s\n", n, ldap_err2string(rc));
                failed();
            }
            ldap_msgfree(res);
            ldap_pool_release(pool, ld, rc);
        } else {
            /* One operation run by the pool, retried once on another
             * connection when its connection died before an answer. */
            char *id = NULL;
            int rc = ldap_pool_whoami_s(pool, 2000, &id);
            if (rc != LDAP_SUCCESS) {
                fprintf(stderr, "thread %ld: who am I: %s\n", n, ldap_err2string(rc));
                failed();
            }
            free(id);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    LDAPPoolConfig *config = NULL;
    LDAPPoolStats *stats = NULL;
    pthread_t threads[THREADS];
    char *json;
    long i;
    int rc;

    if (argc < 2) {
        fprintf(stderr, "usage: %s URI...\n", argv[0]);
        return 2;
    }
    if (ldap_pool_config_new(&config) != LDAP_SUCCESS) return 1;
    for (i = 1; i < argc; i++) {
        if (ldap_pool_config_add_uri(config, argv[i]) != LDAP_SUCCESS) {
            fprintf(stderr, "pool: not an LDAP URL: %s\n", argv[i]);
            ldap_pool_config_free(config);
            return 2;
        }
    }
    if (getenv("BIND_DN") != NULL) ldap_pool_config_set_credentials_proc(config, credentials, NULL);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MAX_CONNECTIONS, 4);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, 3000);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, 1000);
    ldap_pool_config_set_log_proc(config, ldap_pool_log_jsonl, stderr);
    rc = ldap_pool_new(&pool, config);
    /* The pool has a copy of its own. */
    ldap_pool_config_free(config);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "pool: ldap_pool_new: %s\n", ldap_err2string(rc));
        return 1;
    }
    for (i = 0; i < THREADS; i++) pthread_create(&threads[i], NULL, worker, (void *)i);
    for (i = 0; i < THREADS; i++) pthread_join(threads[i], NULL);

    if (ldap_pool_get_stats(pool, &stats) == LDAP_SUCCESS) {
        json = ldap_pool_stats_json(stats);
        if (json != NULL) puts(json);
        free(json);
        ldap_pool_stats_free(stats);
    }
    rc = ldap_pool_destroy(pool, 5000);
    return rc == LDAP_SUCCESS && failures == 0 ? 0 : 1;
}
