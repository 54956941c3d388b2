/* qorldap compare, add, modify, delete and rename, with ldap-utils' output
 * and exit codes: compare prints TRUE or FALSE and exits 6 or 5
 * (ldapcompare); add and modify apply LDIF records read one at a time with
 * the library's reader and print what they do (ldapmodify, ldapadd); delete
 * and rename take their DNs from the command line or a line each from a
 * file or the standard input (ldapdelete, ldapmodrdn). -c goes on after a
 * failure, which then gives the exit code of the last one; -n shows what
 * would be done and sends nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

#define MAX_LINE (1024 * 1024) /* a DN line of delete and rename */

/* ---- compare ------------------------------------------------------------------- */

int run_compare(LDAP *ld, struct options *o) {
    const char *colon = strchr(o->assertion, ':');
    char attr[256];
    size_t alen = (size_t)(colon - o->assertion);
    if (alen >= sizeof attr) return usage_error("compare: the attribute of '%s' is too long", o->assertion);
    memcpy(attr, o->assertion, alen);
    attr[alen] = '\0';
    struct berval value;
    unsigned char *decoded = NULL;
    if (colon[1] == ':') {
        size_t n;
        if (base64_decode(colon + 2, &decoded, &n) != 0) {
            return usage_error("compare: '%s' is no base64", colon + 2);
        }
        value.bv_val = (char *)decoded;
        value.bv_len = (ber_len_t)n;
    } else {
        value.bv_val = (char *)(uintptr_t)(colon + 1);
        value.bv_len = (ber_len_t)strlen(colon + 1);
    }
    if (o->dry_run) {
        if (o->verbose) printf("!comparing type: \"%s\" value of %lu bytes in \"%s\"\n", attr,
                               (unsigned long)value.bv_len, o->dn);
        free(decoded);
        return 0;
    }
    int rc = ldap_compare_ext_s(ld, o->dn, attr, &value, NULL, NULL);
    free(decoded);
    if (rc == LDAP_COMPARE_TRUE || rc == LDAP_COMPARE_FALSE) {
        if (!o->quiet) puts(rc == LDAP_COMPARE_TRUE ? "TRUE" : "FALSE");
        return rc;
    }
    rc = report_failure(ld, o, "compare", rc);
    if (!o->quiet) puts("UNDEFINED");
    return rc;
}

/* ---- add and modify ---------------------------------------------------------------- */

static const char *mod_op_name(int op) {
    switch (op & LDAP_MOD_OP) {
        case LDAP_MOD_ADD: return "add";
        case LDAP_MOD_DELETE: return "delete";
        case LDAP_MOD_REPLACE: return "replace";
        default: return "increment";
    }
}

/* -v: the modifications of a record, as ldapmodify shows them. */
static void show_mods(LDAPMod **mods) {
    for (int i = 0; mods != NULL && mods[i] != NULL; i++) {
        printf("%s %s:\n", mod_op_name(mods[i]->mod_op), mods[i]->mod_type);
        for (int k = 0; mods[i]->mod_bvalues != NULL && mods[i]->mod_bvalues[k] != NULL; k++) {
            const struct berval *v = mods[i]->mod_bvalues[k];
            int text = 1;
            for (ber_len_t j = 0; j < v->bv_len && text; j++) {
                unsigned char c = (unsigned char)v->bv_val[j];
                if ((c < 0x20 && c != '\t') || c == 0x7f) text = 0;
            }
            if (text) {
                printf("\t%.*s\n", (int)v->bv_len, v->bv_val);
            } else {
                printf("\tNOT ASCII (%lu bytes)\n", (unsigned long)v->bv_len);
            }
        }
    }
}

/* What ldapmodify says before a record: "adding new entry", ... */
static const char *record_verb(const LDAPLDIFRecord *r) {
    switch (r->lr_changetype) {
        case LDAP_LDIF_CONTENT:
        case LDAP_LDIF_ADD: return "adding new entry";
        case LDAP_LDIF_DELETE: return "deleting entry";
        case LDAP_LDIF_MODIFY: return "modifying entry";
        default: return "modifying rdn of entry";
    }
}

static const char *record_call(const LDAPLDIFRecord *r) {
    switch (r->lr_changetype) {
        case LDAP_LDIF_CONTENT:
        case LDAP_LDIF_ADD: return "add";
        case LDAP_LDIF_DELETE: return "delete";
        case LDAP_LDIF_MODIFY: return "modify";
        default: return "rename";
    }
}

/* A code of the reader made the code to exit with: the input could not be
 * read (82), memory ran out (90), else the text is no LDIF (84). */
static int reader_exit_code(int rc) {
    if (rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY) return rc;
    return LDAP_DECODING_ERROR;
}

/* Applies (or with -n shows) one record. Returns its code. */
static int apply(LDAP *ld, struct options *o, const LDAPLDIFRecord *r) {
    if (o->verbose || o->dry_run) {
        if (r->lr_changetype != LDAP_LDIF_DELETE && r->lr_changetype != LDAP_LDIF_MODDN && o->verbose) {
            show_mods(r->lr_mods);
        }
    }
    printf("%s%s \"%s\"\n", o->dry_run ? "!" : "", record_verb(r), r->lr_dn);
    if (r->lr_changetype == LDAP_LDIF_MODDN && o->verbose) {
        printf("\tnew RDN: \"%s\" (%s)\n", r->lr_newrdn,
               r->lr_deleteoldrdn ? "do not keep existing values" : "keep existing values");
        if (r->lr_newsuperior != NULL) printf("\tnew superior: \"%s\"\n", r->lr_newsuperior);
    }
    int rc = LDAP_SUCCESS;
    if (!o->dry_run) {
        rc = ldap_ldif_apply_record(ld, r, NULL);
        if (rc != LDAP_SUCCESS) {
            fflush(stdout);
            char what[64];
            snprintf(what, sizeof what, "%s (line %lu)", record_call(r), r->lr_line);
            rc = report_failure(ld, o, what, rc);
        }
    }
    fputc('\n', stdout);
    return rc;
}

static int run_ldif(LDAP *ld, struct options *o) {
    FILE *in = stdin;
    const char *source = "standard input";
    if (o->file != NULL) {
        in = fopen(o->file, "r");
        if (in == NULL) {
            complain("-f: cannot read '%s': %s", o->file, strerror(errno));
            return USAGE_EXIT;
        }
        source = o->file;
    }
    LDAPLDIFReader *reader = NULL;
    int rc = ldap_ldif_reader_new_file(in, LDAP_LDIF_READ_URLS, &reader);
    if (rc != LDAP_SUCCESS) {
        complain("the LDIF reader cannot be made: %s (%d)", ldap_err2string(rc), rc);
        if (in != stdin) fclose(in);
        return rc;
    }
    int last_failure = LDAP_SUCCESS;
    unsigned long last_bad_line = 0;
    for (;;) {
        LDAPLDIFRecord *r = NULL;
        rc = ldap_ldif_read_record(reader, &r);
        if (rc == LDAP_SUCCESS && r == NULL) break;
        if (rc != LDAP_SUCCESS) {
            unsigned long line = 0;
            const char *why = ldap_ldif_reader_error(reader, &line);
            fflush(stdout);
            complain("%s: %s", source, why != NULL && *why != '\0' ? why : ldap_err2string(rc));
            last_failure = reader_exit_code(rc);
            /* The reader goes on after a refused record, except when the
             * input itself fails or the same place fails again. */
            if (!o->continue_on_error || rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY ||
                (line != 0 && line == last_bad_line)) {
                break;
            }
            last_bad_line = line;
            continue;
        }
        if (r->lr_changetype == LDAP_LDIF_CONTENT && !o->add_default) {
            fflush(stdout);
            complain("%s: line %lu: the record of \"%s\" has no changetype: give modify -a, or use add", source,
                     r->lr_line, r->lr_dn);
            rc = LDAP_DECODING_ERROR;
        } else {
            rc = apply(ld, o, r);
        }
        ldap_ldif_record_free(r);
        if (rc != LDAP_SUCCESS) {
            last_failure = rc;
            if (!o->continue_on_error) break;
        }
    }
    ldap_ldif_reader_free(reader);
    if (in != stdin) fclose(in);
    return last_failure;
}

/* ---- delete and rename -------------------------------------------------------------- */

/* Reads the next line without its line end into *line (getline's buffer);
 * returns its length, or -1 at the end or for a line past MAX_LINE. */
static long next_line(FILE *in, char **line, size_t *cap, int *too_long) {
    ssize_t n = getline(line, cap, in);
    if (n < 0) return -1;
    if (n > MAX_LINE) {
        *too_long = 1;
        return -1;
    }
    while (n > 0 && ((*line)[n - 1] == '\n' || (*line)[n - 1] == '\r')) (*line)[--n] = '\0';
    return (long)n;
}

static int delete_one(LDAP *ld, struct options *o, const char *dn) {
    if (o->dry_run || o->verbose) printf("%sdeleting entry \"%s\"\n", o->dry_run ? "!" : "", dn);
    if (o->dry_run) return 0;
    int rc = ldap_delete_ext_s(ld, dn, NULL, NULL);
    if (rc != LDAP_SUCCESS) {
        fflush(stdout);
        rc = report_failure(ld, o, "delete", rc);
    }
    return rc;
}

static int rename_one(LDAP *ld, struct options *o, const char *dn, const char *rdn) {
    if (o->dry_run || o->verbose) {
        printf("%sRenaming \"%s\"\n\tnew rdn=\"%s\" (%s)\n", o->dry_run ? "!" : "", dn, rdn,
               o->deleteoldrdn ? "delete old rdn" : "keep old rdn");
        if (o->newsuperior != NULL) printf("\tnew parent=\"%s\"\n", o->newsuperior);
    }
    if (o->dry_run) return 0;
    int rc = ldap_rename_s(ld, dn, rdn, o->newsuperior, o->deleteoldrdn, NULL, NULL);
    if (rc != LDAP_SUCCESS) {
        fflush(stdout);
        rc = report_failure(ld, o, "rename", rc);
    }
    return rc;
}

static int run_dns(LDAP *ld, struct options *o) {
    if (o->nargs > 0) {
        int last = LDAP_SUCCESS;
        for (int i = 0; i < o->nargs; i += o->cmd == CMD_RENAME ? 2 : 1) {
            int rc = o->cmd == CMD_RENAME ? rename_one(ld, o, o->args[i], o->args[i + 1]) : delete_one(ld, o, o->args[i]);
            if (rc != LDAP_SUCCESS) {
                last = rc;
                if (!o->continue_on_error) break;
            }
        }
        return last;
    }
    FILE *in = stdin;
    if (o->file != NULL && (in = fopen(o->file, "r")) == NULL) {
        complain("-f: cannot read '%s': %s", o->file, strerror(errno));
        return USAGE_EXIT;
    }
    char *line = NULL, *dn = NULL;
    size_t cap = 0;
    int too_long = 0, last = LDAP_SUCCESS;
    long n;
    while ((n = next_line(in, &line, &cap, &too_long)) >= 0) {
        if (n == 0) continue;
        int rc;
        if (o->cmd == CMD_RENAME) {
            /* a DN line, then its new RDN line */
            free(dn);
            dn = strdup(line);
            if (dn == NULL) {
                last = LDAP_NO_MEMORY;
                break;
            }
            while ((n = next_line(in, &line, &cap, &too_long)) == 0) continue;
            if (n < 0) {
                if (!too_long) complain("rename: \"%s\" has no new RDN line after it", dn);
                last = LDAP_DECODING_ERROR;
                break;
            }
            rc = rename_one(ld, o, dn, line);
        } else {
            rc = delete_one(ld, o, line);
        }
        if (rc != LDAP_SUCCESS) {
            last = rc;
            if (!o->continue_on_error) break;
        }
    }
    if (too_long) {
        complain("%s: a line longer than %d bytes", o->file != NULL ? o->file : "standard input", MAX_LINE);
        last = LDAP_DECODING_ERROR;
    }
    free(line);
    free(dn);
    if (in != stdin) fclose(in);
    return last;
}

int run_update(LDAP *ld, struct options *o) {
    if (o->cmd == CMD_DELETE || o->cmd == CMD_RENAME) return run_dns(ld, o);
    return run_ldif(ld, o);
}
