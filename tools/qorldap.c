/* qorldap: the library's command-line tool. One client for the directory
 * operations: search, compare, add, modify, delete, rename, and the
 * extended operations (who am I, a password change, any OID), with the
 * option letters and meanings that users of ldap-utils know (see usage_text
 * in options.c and man/qorldap.1.scd). This file holds main and runs a
 * command line: it is read (options.c), the connection opened and bound
 * (connect.c), and the subcommand run: the extended operations here, search
 * in search.c, the others in update.c. Messages go through report.c. With
 * --servers the subcommand runs on a connection of a pool instead (pool.c).
 *
 * Results go to the standard output; errors and diagnostics go to the
 * standard error. The exit status is 0 on success, the LDAP result code
 * otherwise (255 at most; compare answers 6 for true and 5 for false), and
 * USAGE_EXIT for bad arguments, unreadable files and prompts that gave no
 * password, in which case nothing has been sent to the server.
 *
 * Passwords come from the command line (-w, -a, -s; the copy in argv is
 * cleared at once), from a prompt on the terminal with echo off (-W, -A,
 * -S, and the SASL prompts), or from a file (-y, -t, -T: its whole
 * contents, as ldap-utils read them); secret.c reads the files and asks the
 * prompts. They are held in fixed buffers that are wiped before the program
 * ends, and never printed. */
#define _GNU_SOURCE
#include <errno.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

/* ---- The extended operations ------------------------------------------------------ */

static struct berval *secret_bv(struct secret *s, struct berval *bv) {
    if (s->from == 0) return NULL;
    bv->bv_val = s->text;
    bv->bv_len = (ber_len_t)strlen(s->text);
    return bv;
}

/* Sends who am I, the password change or the operation OID and prints its
 * answer; returns its result code. */
static int run_exop(LDAP *ld, struct options *o) {
    int rc;
    if (o->cmd == CMD_WHOAMI) {
        struct berval *authzid = NULL;
        rc = ldap_whoami_s(ld, &authzid, NULL, NULL);
        if (rc != LDAP_SUCCESS) {
            ber_bvfree(authzid);
            return report_failure(ld, o, "whoami", rc);
        }
        print_outcome(ld, "whoami", rc);
        if (authzid != NULL) print_value("response value", authzid);
        ber_bvfree(authzid);
        return rc;
    }
    if (o->cmd == CMD_PASSWD) {
        struct berval user_bv, old_bv, new_bv, generated = {0, NULL};
        struct berval *user = NULL;
        if (o->user != NULL) {
            user_bv.bv_val = o->user;
            user_bv.bv_len = (ber_len_t)strlen(o->user);
            user = &user_bv;
        }
        rc = ldap_passwd_s(ld, user, secret_bv(&o->oldpw, &old_bv), secret_bv(&o->newpw, &new_bv), &generated,
                           NULL, NULL);
        if (rc == LDAP_SUCCESS) {
            print_outcome(ld, "passwd", rc);
        } else {
            rc = report_failure(ld, o, "passwd", rc);
        }
        if (generated.bv_val != NULL) {
            printf("generated password: %.*s\n", (int)generated.bv_len, generated.bv_val);
            wipe_bytes(generated.bv_val, generated.bv_len);
            free(generated.bv_val);
        }
        return rc;
    }
    struct berval given, *value = NULL;
    if (o->value != NULL) {
        given.bv_val = o->value;
        given.bv_len = (ber_len_t)o->value_len;
        value = &given;
    }
    char *retoid = NULL;
    struct berval *retdata = NULL;
    rc = ldap_extended_operation_s(ld, o->exop_oid, value, NULL, NULL, &retoid, &retdata);
    if (rc == LDAP_SUCCESS) {
        print_outcome(ld, o->exop_oid, rc);
    } else {
        rc = report_failure(ld, o, o->exop_oid, rc);
    }
    if (retoid != NULL) printf("response name: %s\n", retoid);
    if (retdata != NULL) print_value("response value", retdata);
    free(retoid);
    ber_bvfree(retdata);
    return rc;
}

/* What a dry run of an extended operation would send. */
static int dry_exop(const struct options *o) {
    const char *what = o->cmd == CMD_WHOAMI ? "who am I" : o->cmd == CMD_PASSWD ? "password modify" : o->exop_oid;
    printf("!%s%s%s\n", what, o->user != NULL ? " of " : "", o->user != NULL ? o->user : "");
    return 0;
}

int run_subcommand(LDAP *ld, struct options *o) {
    switch (o->cmd) {
        case CMD_SEARCH: return run_search(ld, o);
        case CMD_COMPARE: return run_compare(ld, o);
        case CMD_ADD:
        case CMD_MODIFY:
        case CMD_DELETE:
        case CMD_RENAME: return run_update(ld, o);
        default: return o->dry_run ? dry_exop(o) : run_exop(ld, o);
    }
}

static int run(struct options *o, int argc, char **argv) {
    int rc = parse_args(o, argc, argv);
    if (rc == 1) {
        print_usage();
        return fflush(stdout) == 0 ? 0 : LDAP_LOCAL_ERROR;
    }
    if (rc != 0) return rc;
    if (o->debug_given) ldap_debug = o->debug_mask;
    if (!o->dry_run && (rc = gather_secrets(o)) != 0) return rc;

    /* The handle is made in a dry run too, to check the controls; it never
     * connects then. */
    LDAP *ld = make_handle(o, &rc);
    if (ld == NULL) return exit_status(rc);
    if ((rc = make_controls(ld, o)) != 0) {
        ldap_unbind(ld);
        return exit_status(rc);
    }
    if (o->verbose) {
        if (o->uri != NULL) complain("server %s%s", o->uri, o->dry_run ? " (dry run: not contacted)" : "");
        else complain("server %s:%d%s", o->host, o->port, o->dry_run ? " (dry run: not contacted)" : "");
        for (int i = 0; i < o->ncontrols; i++) {
            complain("control %s%s", o->controls[i]->ldctl_oid, o->controls[i]->ldctl_iscritical ? " (critical)" : "");
        }
    }
    if (o->verbose && o->policy >= 0) complain("a pool of connections, policy %s", o->policy_name);
    if (o->dry_run) {
        rc = run_subcommand(NULL, o);
        ldap_unbind(ld);
        return exit_status(rc);
    }
    if (o->policy >= 0) {
        /* The handle served for the controls; the pool makes its own. */
        ldap_unbind(ld);
        return exit_status(run_pooled(o));
    }
    if (o->starttls && (rc = start_tls(ld, o)) != 0) {
        ldap_unbind(ld);
        return exit_status(rc);
    }
    if ((rc = do_bind(ld, o)) != 0) {
        ldap_unbind(ld);
        return exit_status(rc);
    }
    /* The controls go with the operation (not the bind): as the handle's
     * defaults, so that every call of the subcommand sends them. */
    if (o->ncontrols > 0 && (rc = ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, o->controls)) != LDAP_SUCCESS) {
        complain("the controls cannot be set: %s (%d)", ldap_err2string(rc), rc);
        ldap_unbind(ld);
        return exit_status(rc);
    }
    rc = run_subcommand(ld, o);
    if (rc == LDAP_SUCCESS && (o->cmd == CMD_WHOAMI || o->cmd == CMD_PASSWD || o->cmd == CMD_EXOP)) print_cipher(ld);
    ldap_unbind(ld);
    return exit_status(rc);
}

int main(int argc, char **argv) {
    struct options o;
    int status = run(&o, argc, argv);
    for (int i = 0; i < o.ncontrols; i++) ldap_control_free(o.controls[i]);
    if (o.value_owned) free(o.value);
    ldap_memfree(o.config_uri);
    ldap_memfree(o.config_base);
    wipe_bytes(&o, sizeof o);
    if (fflush(stdout) != 0 && status == 0) {
        complain("cannot write the output: %s", strerror(errno));
        status = LDAP_LOCAL_ERROR;
    }
    return status;
}

