/* pool.c: a pool of connections used from threads.
 *
 * usage: pool URI... [-D binddn -w password]
 *
 * Makes a pool over the servers given (failover in their order), starts
 * eight threads that each check a handle out for a classic search, or let
 * the pool run a who-am-I, and prints the pool's counters as JSON at the
 * end, with the protocol log on the standard error stream. */
#include <ldap_pool.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 8
#define ROUNDS 20

static LDAPPool *pool;
static const char *base = "";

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
                continue;
            }
            rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0,
                                   &res);
            ldap_msgfree(res);
            ldap_pool_release(pool, ld, rc);
        } else {
            /* One operation run by the pool, retried once on another
             * connection when its connection died before an answer. */
            char *id = NULL;
            int rc = ldap_pool_whoami_s(pool, 2000, &id);
            if (rc != LDAP_SUCCESS) fprintf(stderr, "thread %ld: who am I: %s\n", n, ldap_err2string(rc));
            free(id);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    LDAPPoolConfig *config = NULL;
    LDAPPoolStats *stats = NULL;
    pthread_t threads[THREADS];
    const char *binddn = NULL, *password = NULL;
    char *json;
    long i;
    int rc, servers = 0;

    if (ldap_pool_config_new(&config) != LDAP_SUCCESS) return 1;
    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-D") == 0 && i + 1 < argc) {
            binddn = argv[++i];
        } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            password = argv[++i];
        } else if (ldap_pool_config_add_uri(config, argv[i]) == LDAP_SUCCESS) {
            servers++;
        } else {
            fprintf(stderr, "not an LDAP URL: %s\n", argv[i]);
            ldap_pool_config_free(config);
            return 2;
        }
    }
    if (servers == 0) {
        fprintf(stderr, "usage: %s URI... [-D binddn -w password]\n", argv[0]);
        ldap_pool_config_free(config);
        return 2;
    }
    if (binddn != NULL) ldap_pool_config_set_simple_bind(config, binddn, password);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MAX_CONNECTIONS, 4);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, 3000);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MAINTAIN_INTERVAL_MS, 1000);
    ldap_pool_config_set_log_proc(config, ldap_pool_log_jsonl, stderr);
    rc = ldap_pool_new(&pool, config);
    /* The pool has its own copy, the password included. */
    ldap_pool_config_free(config);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldap_pool_new: %s\n", ldap_err2string(rc));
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
    return rc == LDAP_SUCCESS ? 0 : 1;
}
