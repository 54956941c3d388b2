/* qorldap --servers POLICY: the subcommand runs on a connection of a pool
 * (ldap_pool(3)) made from the servers of -H with that policy, at least one
 * connection open, each bound with the tool's bind options (a simple bind,
 * or SASL with the terminal answering the mechanism's questions on every
 * new connection). A URI without a host whose DN names a domain
 * (ldap:///dc=example,dc=com) gives the servers of its DNS SRV records, in
 * their order. With --stats the pool's counters of the run are printed as
 * JSON at the end, on the standard error (or into the file of
 * --stats=FILE), never among the results on the standard output. */
#define _GNU_SOURCE
#include <errno.h>
#include <ldap.h>
#include <ldap_pool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

/* What the pool's procedures share with the run. */
struct pooled {
    struct options *o;
    int ran; /* the subcommand has run (else the pool gave no connection) */
};

/* Prepares every new handle of the pool as make_handle prepares the one
 * handle: the client key's password file, the cipher specs, the SASL
 * security properties. */
static int setup_handle(void *arg, LDAP *ld, const char *uri) {
    (void)uri;
    const struct options *o = ((struct pooled *)arg)->o;
    int rc;
    if (o->tls_keypw_file != NULL &&
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_KEYPASSWORD_FILE, o->tls_keypw_file)) != LDAP_SUCCESS) {
        return rc;
    }
    if (o->ciphers != NULL && (rc = ldap_set_cipher(ld, o->ciphers)) != LDAP_SUCCESS) return rc;
    if (o->secprops != NULL && (rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, o->secprops)) != LDAP_SUCCESS) {
        return rc;
    }
    return LDAP_SUCCESS;
}

/* The subcommand on a checked-out handle, with the command line's controls
 * as the handle's defaults for as long as it runs. */
static int run_on_handle(void *arg, LDAP *ld) {
    struct pooled *p = arg;
    struct options *o = p->o;
    p->ran = 1;
    int rc;
    if (o->ncontrols > 0 && (rc = ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, o->controls)) != LDAP_SUCCESS) {
        complain("the controls cannot be set: %s (%d)", ldap_err2string(rc), rc);
        return rc;
    }
    rc = run_subcommand(ld, o);
    if (rc == LDAP_SUCCESS && (o->cmd == CMD_WHOAMI || o->cmd == CMD_PASSWD || o->cmd == CMD_EXOP)) print_cipher(ld);
    if (o->ncontrols > 0) ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, NULL);
    return rc;
}

/* Adds the servers of -H to the configuration in their order: a URI
 * without a host whose DN ends in dc RDNs as the servers of its domain's
 * SRV records, any other as it is. Returns 0 or the code to exit with,
 * having said why. */
static int add_servers(LDAPPoolConfig *config, const struct options *o) {
    LDAPURLDesc *list = NULL;
    int rc = ldap_url_parse_list(o->uri, &list);
    if (rc != LDAP_SUCCESS) return usage_error("-H: '%s' is no list of LDAP URIs", o->uri);
    for (LDAPURLDesc *u = list; u != NULL && rc == LDAP_SUCCESS; u = u->lud_next) {
        int ldaps = strcmp(u->lud_scheme, "ldaps") == 0;
        char *domain = NULL;
        if (strcmp(u->lud_scheme, "ldapi") != 0 && (u->lud_host == NULL || u->lud_host[0] == '\0') &&
            u->lud_dn != NULL && ldap_dn2domain(u->lud_dn, &domain) == LDAP_SUCCESS && domain != NULL) {
            rc = ldap_pool_config_add_domain(config, domain, ldaps, o->net_timeout * 1000);
            if (rc == LDAP_UNAVAILABLE) {
                complain("-H: DNS names no LDAP server for %s (_%s._tcp.%s)", domain, ldaps ? "ldaps" : "ldap", domain);
            } else if (rc != LDAP_SUCCESS) {
                complain("-H: the servers of %s cannot be added: %s (%d)", domain, ldap_err2string(rc), rc);
            }
            ldap_memfree(domain);
            continue;
        }
        ldap_memfree(domain);
        /* The server alone: the pool splits its list at commas. */
        char *dn = u->lud_dn;
        u->lud_dn = NULL;
        char *one = ldap_url_desc2str(u);
        u->lud_dn = dn;
        /* "ldap://host:port/" names the server as "ldap://host:port". */
        char *path = one != NULL && strstr(one, "://") != NULL ? strchr(strstr(one, "://") + 3, '/') : NULL;
        if (path != NULL && path[1] == '\0') *path = '\0';
        rc = one != NULL ? ldap_pool_config_add_uri(config, one) : LDAP_NO_MEMORY;
        if (rc != LDAP_SUCCESS) complain("-H: the server '%s' cannot be added: %s (%d)", one != NULL ? one : o->uri,
                                         ldap_err2string(rc), rc);
        free(one);
    }
    ldap_free_urldesc(list);
    return rc;
}

/* Prints the counters of the pool as one JSON object with a line end, on
 * the standard error or into --stats=FILE. Returns 0 or LDAP_LOCAL_ERROR. */
static int print_stats(LDAPPool *pool, const struct options *o) {
    LDAPPoolStats *stats = NULL;
    int rc = ldap_pool_get_stats(pool, &stats);
    if (rc != LDAP_SUCCESS) {
        complain("--stats: the counters cannot be had: %s (%d)", ldap_err2string(rc), rc);
        return LDAP_LOCAL_ERROR;
    }
    char *json = ldap_pool_stats_json(stats);
    ldap_pool_stats_free(stats);
    if (json == NULL) {
        complain("--stats: out of memory");
        return LDAP_NO_MEMORY;
    }
    FILE *out = stderr;
    if (o->stats_path != NULL && (out = fopen(o->stats_path, "we")) == NULL) {
        complain("--stats: cannot write '%s': %s", o->stats_path, strerror(errno));
        free(json);
        return LDAP_LOCAL_ERROR;
    }
    int failed = fprintf(out, "%s\n", json) < 0;
    failed |= out == stderr ? fflush(out) != 0 : fclose(out) != 0;
    free(json);
    if (failed) {
        complain("--stats: cannot write the counters");
        return LDAP_LOCAL_ERROR;
    }
    return 0;
}

/* The pool's identity: -Y's SASL mechanism (answers holds the answers for
 * the lifetime of the pool), else a simple bind of -D with its password,
 * anonymous without -D. */
static int set_identity(LDAPPoolConfig *config, struct options *o, struct sasl_answers **answers) {
    if (o->mech == NULL) {
        return ldap_pool_config_set_simple_bind(config, o->binddn, o->bindpw.from != 0 ? o->bindpw.text : NULL);
    }
    char mech[32];
    upper_mech(mech, sizeof mech, o->mech);
    *answers = sasl_answers_new(o);
    if (*answers == NULL) return LDAP_NO_MEMORY;
    unsigned flags = o->sasl_flags | (o->sasl_cleartext ? LDAP_SASL_ALLOW_CLEARTEXT : 0U);
    return ldap_pool_config_set_sasl_bind(config, o->binddn, mech, flags, sasl_interact, *answers);
}

/* Why the pool gave no connection: no server answered, or the bind (or
 * StartTLS) failed with rc. */
static void report_no_connection(const struct options *o, int rc) {
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT || rc == LDAP_UNAVAILABLE) {
        complain("no server of -H gave a connection (%s policy): %s (%d)", o->policy_name, ldap_err2string(rc), rc);
    } else {
        complain("%s: %s (%d)", o->mech != NULL ? "SASL bind" : o->starttls ? "StartTLS or bind" : "bind",
                 ldap_err2string(rc), rc);
    }
}

int run_pooled(struct options *o) {
    struct pooled p = {o, 0};
    struct sasl_answers *answers = NULL;
    LDAPPoolConfig *config = NULL;
    LDAPPool *pool = NULL;
    int rc = ldap_pool_config_new(&config);
    if (rc != LDAP_SUCCESS) {
        complain("the pool cannot be configured: %s (%d)", ldap_err2string(rc), rc);
        return rc;
    }
    if ((rc = add_servers(config, o)) != LDAP_SUCCESS) goto done;
    /* One connection is all a run uses; it is opened when the pool is made. */
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_MIN_CONNECTIONS, 1);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_POLICY, o->policy);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_OPERATION_TIMEOUT_MS, (long)o->op_timeout * 1000);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_CONNECT_TIMEOUT_MS,
                             (long)(o->net_timeout > 0 ? o->net_timeout : 30) * 1000);
    ldap_pool_config_set_int(config, LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS,
                             (long)(o->net_timeout > 0 ? o->net_timeout : 30) * 1000);
    if (o->starttls) ldap_pool_config_set_int(config, LDAP_POOL_OPT_TLS, LDAP_POOL_TLS_STARTTLS);
    if ((rc = set_identity(config, o, &answers)) != LDAP_SUCCESS ||
        (rc = ldap_pool_config_set_setup_proc(config, setup_handle, &p)) != LDAP_SUCCESS ||
        (rc = ldap_pool_new(&pool, config)) != LDAP_SUCCESS) {
        complain("the pool cannot be made: %s (%d)", ldap_err2string(rc), rc);
        goto done;
    }
    ldap_pool_config_free(config); /* wipes its copy of the password */
    config = NULL;
    const char *name = o->cmd == CMD_EXOP ? o->exop_oid : o->cmd_name;
    const char *dn = o->cmd == CMD_SEARCH ? o->base : o->dn;
    /* Run once: a connection that dies during the run is reported, not
     * tried again (the output may have begun). */
    rc = ldap_pool_run(pool, name, dn, 0, run_on_handle, &p, -1, NULL);
    if (!p.ran) report_no_connection(o, rc);
    if (o->stats) {
        int src = print_stats(pool, o);
        if (rc == LDAP_SUCCESS) rc = src;
    }
done:
    if (pool != NULL && ldap_pool_destroy(pool, 5000) != LDAP_SUCCESS) complain("the pool did not close in time");
    ldap_pool_config_free(config);
    sasl_answers_free(answers);
    return rc;
}
