/* qorldap's connection: the handle for the servers of -H (plain, ldaps://
 * or StartTLS with the key database), the controls of -M, -e and -E, and
 * the bind, simple or SASL with the terminal answering the mechanism's
 * questions; and the words for what fails on the way, TLS included. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <ldap.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "syntax.h"
#include "tool.h"

/* Words for the SSL toolkit's codes that users meet. keydb: the trust and
 * the client certificate come from a key database; else from the library's
 * TLS settings (TLS_CACERT, TLS_CACERTDIR, TLS_CERT, TLS_KEY, TLS_CRLFILE of
 * ldap.conf or the LDAPTLS_* variables; without a CA setting the system's
 * trust store). */
static const char *tls_words(int code, int keydb) {
    switch (code) {
        case VELK_ERROR_CERT_VALIDATION:
            return keydb ? "the server's certificate is not signed by an authority that the key database trusts"
                         : "the server's certificate is not signed by a trusted authority (TLS_CACERT, "
                           "TLS_CACERTDIR or the system's trust store)";
        case 102: return "the key database or its stash file cannot be read";
        case 103: return "the key database is no PKCS#12 file that the password opens";
        case 201: return "no key database password: give --keydb-password-file or make its stash file";
        case 202: return "the key database cannot be opened";
        case VELK_ERROR_BAD_DATE: return "the server's certificate has expired or is not valid yet";
        case 402: return "the server accepts none of the cipher suites offered";
        case 407: return "the key database holds no client certificate with that label";
        case 408: return "the key database password is wrong";
        case 413: return "the server's certificate has a bad signature";
        case VELK_ERROR_BAD_PEER: return "the server's certificate names another host";
        case 416: return "the stash file must belong to you and be readable by nobody else";
        case VELK_ERROR_SELF_SIGNED: return "the server's certificate is self-signed and not trusted";
        case 420: return "the server closed the connection during the TLS handshake";
        case 406: return "the connection failed during the TLS handshake";
        case 410: return "the server's answer is not TLS as expected (is it a TLS port?)";
        case 422: return "the cipher specs are not valid";
        case VELK_ERROR_TIMED_OUT: return "the server did not finish the TLS handshake in time";
        case VELK_ERROR_CERT_REVOKED: return "the server's certificate has been revoked";
        case VELK_ERROR_OCSP:
            return "the server's stapled OCSP response does not verify, or it sent none where one is required";
        case VELK_ERROR_PEM_FILE:
            return "a CA, certificate, key or CRL file is missing or not PEM (TLS_CACERT, TLS_CERT, TLS_KEY, "
                   "TLS_CRLFILE)";
        case VELK_ERROR_BAD_KEY_PASSWORD: return "the password does not open the client key (TLS_KEY)";
        case VELK_ERROR_KEY_MISMATCH:
            return "the client key (TLS_KEY) is not the key of the client certificate (TLS_CERT)";
        case VELK_ERROR_CRL_MISSING:
            return "revocation is checked but no CRL of the certificate's issuer is given (TLS_CRLFILE)";
        default: return "TLS failed";
    }
}

/* The toolkit's side of a TLS failure: in words, then its code and name. */
static void print_tls_failure(int code, int keydb) {
    if (code == 0) return;
    const char *name = getVelkError(code);
    if (name == NULL || strncmp(name, "Unknown", 7) == 0) {
        complain("TLS: %s; SSL toolkit code %d", tls_words(code, keydb), code);
    } else {
        complain("TLS: %s; SSL toolkit code %d (%s)", tls_words(code, keydb), code, name);
    }
}

int uses_keydb(const struct options *o) {
    return o->keydb != NULL || o->keydbpw.from != 0 || o->stash != NULL || o->label != NULL || o->ciphers != NULL;
}

/* The outcome of one step: the result code in words with its number, the
 * matched DN and the diagnostic message the server sent. Success goes to the
 * standard output, failure to the standard error. */
void print_outcome(LDAP *ld, const char *what, int rc) {
    FILE *out = rc == LDAP_SUCCESS ? stdout : stderr;
    const char *prefix = rc == LDAP_SUCCESS ? "" : PROGRAM ": ";
    char *matched = NULL, *text = NULL;
    if (ld != NULL) ldap_get_lderrno(ld, &matched, &text);
    fprintf(out, "%s%s: %s (%d)\n", prefix, what, ldap_err2string(rc), rc);
    if (matched != NULL && *matched != '\0') fprintf(out, "%smatched DN: %s\n", prefix, matched);
    if (text != NULL && *text != '\0') fprintf(out, "%sdiagnostic message: %s\n", prefix, text);
    free(matched);
    free(text);
}

/* A failed step: its outcome and, for a secured connection, the toolkit's
 * reason. Returns rc, made a code (-1, a request that could not be sent or
 * whose answer could not be read, becomes the code left in the handle). */
int report_failure(LDAP *ld, const struct options *o, const char *what, int rc) {
    int ext = (o->ldaps || o->starttls) ? ldap_get_exterror(ld) : 0;
    if (rc == -1) {
        rc = ldap_get_errno(ld);
        if (rc == LDAP_SUCCESS || rc == -1) rc = ext != 0 ? LDAP_SSL_CONNECT_FAILED : LDAP_SERVER_DOWN;
    }
    /* Securing the connection may answer the toolkit's own code (a label the
     * key database does not hold): the client's SSL codes stand for it. */
    if (ext != 0 && rc == ext && rc > 255) {
        rc = rc == VELK_ERROR_BAD_KEYFILE_LABEL ? LDAP_SSL_BAD_PARAMETER : LDAP_SSL_CONNECT_FAILED;
    }
    print_outcome(ld, what, rc);
    print_tls_failure(ext, uses_keydb(o));
    return rc;
}

void print_value(const char *label, const struct berval *bv) {
    int printable = 1;
    for (ber_len_t i = 0; i < bv->bv_len; i++) {
        if (!isprint((unsigned char)bv->bv_val[i])) printable = 0;
    }
    if (printable) {
        printf("%s: %.*s\n", label, (int)bv->bv_len, bv->bv_val);
        return;
    }
    printf("%s (hex):", label);
    for (ber_len_t i = 0; i < bv->bv_len; i++) printf(" %02x", (unsigned char)bv->bv_val[i]);
    printf("\n");
}

/* The cipher suite negotiated on the handle's secured connection: as the
 * library reports it (LDAP_OPT_X_TLS_CIPHER), else the toolkit's spec of
 * the connection's secure socket. */
void print_cipher(LDAP *ld) {
    char *name = NULL;
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_CIPHER, &name) == LDAP_OPT_SUCCESS && name != NULL) {
        if (*name != '\0') printf("TLS cipher suite: %s\n", name);
        int had = *name != '\0';
        ldap_memfree(name);
        if (had) return;
    }
    if (ld->ld_sb == NULL || ld->ld_sb->velkSocHandle == NULL || *ld->ld_sb->velkSocHandle == NULL) return;
    const char *spec = getSSLCipher(*ld->ld_sb->velkSocHandle);
    if (spec != NULL) printf("TLS cipher suite: %s\n", spec);
}

/* Initialises SSL for the process with the key database and its password
 * (NULL: from its stash file). Returns the result of ldap_ssl_client_init. */
static int start_ssl(const struct options *o) {
    int reason = 0;
    int rc = ldap_ssl_client_init(o->keydb, o->keydbpw.from != 0 ? o->keydbpw.text : NULL, 0, &reason);
    if (rc != LDAP_SUCCESS) {
        print_outcome(NULL, "TLS setup", rc);
        if (reason != LDAP_SSL_LIBRARY_NOT_LOADED) print_tls_failure(reason, 1);
    }
    return rc;
}

static void set_timeout(LDAP *ld, int option, int seconds) {
    struct timeval tv = {seconds, 0};
    ldap_set_option(ld, option, &tv);
}


/* A handle for the server: plain, or secured with ldaps://. With a key
 * database option, SSL is initialised for the process with it first (one
 * URI: with the client certificate label; a list: through ldap_initialize,
 * which secures each ldaps:// connection with the process's SSL
 * environment). Without one, the handle comes from ldap_initialize and its
 * TLS from the library's settings (ldap.conf, ldaprc, the LDAPTLS_*
 * variables), as for any program of the library. Nothing is sent yet. NULL
 * with the exit code in *rc when it cannot be had. */
LDAP *make_handle(const struct options *o, int *rc) {
    *rc = LDAP_SUCCESS;
    int keydb = uses_keydb(o);
    if (!o->dry_run && (o->ldaps || o->starttls) && keydb) {
        *rc = start_ssl(o);
        if (*rc != LDAP_SUCCESS) return NULL;
    }
    LDAP *ld = NULL;
    if (o->uri_list || (o->ldaps && !keydb)) {
        *rc = ldap_initialize(&ld, o->uri);
        if (*rc != LDAP_SUCCESS) {
            complain("-H: cannot make a handle for '%s': %s (%d)", o->uri, ldap_err2string(*rc), *rc);
            return NULL;
        }
    } else {
        ld = o->ldaps && !o->dry_run ? ldap_ssl_init(o->host, o->port, o->label) : ldap_init(o->host, o->port);
        if (ld == NULL) {
            complain("cannot make a handle for %s:%d", o->host, o->port);
            *rc = LDAP_NO_MEMORY;
            return NULL;
        }
    }
    set_timeout(ld, LDAP_OPT_TIMEOUT, o->op_timeout);
    if (o->net_timeout > 0) set_timeout(ld, LDAP_OPT_NETWORK_TIMEOUT, o->net_timeout);
    /* The library reads the file when it builds the TLS context. */
    if (o->tls_keypw_file != NULL &&
        (*rc = ldap_set_option(ld, LDAP_OPT_X_TLS_KEYPASSWORD_FILE, o->tls_keypw_file)) != LDAP_SUCCESS) {
        print_outcome(NULL, "--tls-key-password-file", *rc);
        ldap_unbind(ld);
        return NULL;
    }
    if (o->ciphers != NULL && (*rc = ldap_set_cipher(ld, o->ciphers)) != LDAP_SUCCESS) {
        print_outcome(NULL, "--ciphers", *rc);
        print_tls_failure(ldap_get_exterror(ld), 1);
        ldap_unbind(ld);
        return NULL;
    }
    return ld;
}

/* StartTLS (-Z, -ZZ). A server that refuses it is reported; with -Z the
 * tool goes on in the clear, as ldap-utils do, with -ZZ it stops. A
 * handshake that fails always stops: the connection is gone. With a key
 * database the connection is secured with the process's SSL environment
 * and the client certificate label; without one, ldap_start_tls_s secures
 * it with the library's TLS settings. Returns 0 or the code to exit with. */
int start_tls(LDAP *ld, const struct options *o) {
    int rc;
    if (uses_keydb(o)) {
        char *retoid = NULL;
        struct berval *retdata = NULL;
        rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, NULL, NULL, NULL, &retoid, &retdata);
        free(retoid);
        ber_bvfree(retdata);
        if (rc == LDAP_SUCCESS) rc = ldap_ssl_start(ld, NULL, NULL, o->label);
    } else {
        rc = ldap_start_tls_s(ld, NULL, NULL);
    }
    /* A server's refusal (its result code) leaves the connection in the clear. */
    if (rc > 0 && rc <= 80 && o->starttls == 1) {
        print_outcome(ld, "StartTLS", rc);
        complain("StartTLS refused: going on without TLS (-ZZ would stop here)");
        return 0;
    }
    if (rc != LDAP_SUCCESS) return report_failure(ld, o, "StartTLS", rc);
    return 0;
}

/* ---- Controls ------------------------------------------------------------------- */

static int add_control(struct options *o, LDAPControl *c) {
    if (o->ncontrols == MAX_CONTROLS) {
        ldap_control_free(c);
        return usage_error("at most %d controls", MAX_CONTROLS);
    }
    o->controls[o->ncontrols++] = c;
    o->controls[o->ncontrols] = NULL;
    return 0;
}

/* Splits "a,b,c" into a NULL-terminated array in buf (of n places), over
 * the copy text (changed). */
static char **split_attrs(char *text, char **buf, int n) {
    int k = 0;
    for (char *save = NULL, *p = strtok_r(text, ",", &save); p != NULL && k < n - 1; p = strtok_r(NULL, ",", &save)) {
        buf[k++] = p;
    }
    buf[k] = NULL;
    return k > 0 ? buf : NULL;
}

/* -E pr=N[/prompt|noprompt]: the page size of a search. 0 or USAGE_EXIT. */
static int take_page_size(struct options *o, const char *given, const char *value, int critical) {
    char *end;
    long size = value != NULL ? strtol(value, &end, 10) : 0;
    if (value == NULL || end == value || size < 1 || size > INT_MAX ||
        (*end != '\0' && strcmp(end, "/noprompt") != 0 && strcmp(end, "/prompt") != 0)) {
        return usage_error("-E pr: '%s' is no page size: pr=N[/prompt|noprompt] with N from 1", given);
    }
    o->page_size = (int)size;
    o->page_prompt = strcmp(end, "/noprompt") != 0;
    o->page_critical = critical;
    return 0;
}

/* -E sss=[-]attr[:rule]/...: the sort control of a search. 0 or USAGE_EXIT. */
static int take_sort_keys(LDAP *ld, struct options *o, const char *given, const char *value, int critical) {
    /* ldapsearch's keys are separated by '/'; the library's by spaces. */
    char keys[1024];
    if (value == NULL || *value == '\0' || strlen(value) >= sizeof keys) {
        return usage_error("-E sss: '%s' names no sort key", given);
    }
    snprintf(keys, sizeof keys, "%s", value);
    for (char *p = keys; *p != '\0'; p++) {
        if (*p == '/') *p = ' ';
    }
    LDAPSortKey **list = NULL;
    if (ldap_create_sort_keylist(&list, keys) != LDAP_SUCCESS) {
        return usage_error("-E sss: '%s' is no list of [-]attribute[:rule] keys separated by '/'", value);
    }
    LDAPControl *c = NULL;
    int rc = ldap_create_sort_control(ld, list, critical, &c);
    ldap_free_sort_keylist(list);
    if (rc != LDAP_SUCCESS) return usage_error("-E sss: the control cannot be made: %s (%d)", ldap_err2string(rc), rc);
    o->sort_keys = value;
    o->sort_critical = critical;
    return add_control(o, c);
}

/* [!]OID[=value|:value|::b64value]: a control by its OID into *c, with the
 * library's code in *rc. Returns 0, or USAGE_EXIT (said why) for no OID or
 * no base64. */
static int oid_control(const struct options *o, const char *given, const char *spec, char from, int critical,
                       LDAPControl **c, int *rc) {
    size_t oid_len = strcspn(spec, "=:");
    if (!qorldap_is_numeric_oid(spec, oid_len)) {
        return usage_error("-%c: unknown extension '%s': an OID[=value|::b64value]%s", from, given,
                           from == 'E' && o->cmd == CMD_SEARCH ? ", pr=, sss=, manageDSAit, assert=, ..."
                                                               : ", manageDSAit, assert=, preread, ...");
    }
    char oid[256];
    snprintf(oid, sizeof oid, "%.*s", (int)(oid_len < 255 ? oid_len : 255), spec);
    const char *rest = spec + oid_len;
    struct berval bv = {0, NULL};
    unsigned char *bytes = NULL;
    int has_value = 0;
    if (rest[0] == ':' && rest[1] == ':') {
        size_t blen;
        if (base64_decode(rest + 2, &bytes, &blen) != 0) {
            return usage_error("-%c %s: the value is no base64", from, given);
        }
        bv.bv_val = (char *)bytes;
        bv.bv_len = (ber_len_t)blen;
        has_value = 1;
    } else if (rest[0] == '=' || rest[0] == ':') {
        bv.bv_val = (char *)(uintptr_t)(rest + 1);
        bv.bv_len = (ber_len_t)strlen(rest + 1);
        has_value = 1;
    }
    *rc = ldap_control_create(oid, critical, has_value ? &bv : NULL, 1, c);
    free(bytes);
    return 0;
}

/* One -e or -E extension: its controls, or for search the paging and
 * sorting it asks for. Returns 0 or USAGE_EXIT (a control the library could
 * not make is reported with its code). */
static int take_extension(LDAP *ld, struct options *o, const char *given, char from) {
    int critical = given[0] == '!';
    const char *spec = given + critical;
    const char *eq = strchr(spec, '=');
    size_t name_len = eq != NULL ? (size_t)(eq - spec) : strlen(spec);
    const char *value = eq != NULL ? eq + 1 : NULL;
    LDAPControl *c = NULL;
    int rc = LDAP_SUCCESS;
#define NAME_IS(n) (name_len == strlen(n) && strncasecmp(spec, n, name_len) == 0)
    if (from == 'E' && NAME_IS("pr")) return take_page_size(o, given, value, critical);
    if (from == 'E' && NAME_IS("sss")) return take_sort_keys(ld, o, given, value, critical);
    if (NAME_IS("manageDSAit")) {
        if (value != NULL) return usage_error("-%c manageDSAit takes no value", from);
        rc = ldap_create_managedsait_control(ld, critical, &c);
    } else if (NAME_IS("assert")) {
        if (value == NULL) return usage_error("-%c assert needs a filter: assert=(filter)", from);
        rc = ldap_create_assertion_control(ld, value, critical, &c);
        if (rc == LDAP_FILTER_ERROR) return usage_error("-%c assert: '%s' is no filter", from, value);
    } else if (NAME_IS("preread") || NAME_IS("postread")) {
        char copy[1024];
        char *list[MAX_ATTRS + 1];
        snprintf(copy, sizeof copy, "%s", value != NULL ? value : "");
        char **attrs = split_attrs(copy, list, MAX_ATTRS + 1);
        rc = NAME_IS("preread") ? ldap_create_preread_control(ld, attrs, critical, &c)
                                : ldap_create_postread_control(ld, attrs, critical, &c);
    } else if (NAME_IS("noop")) {
        rc = ldap_control_create("1.3.6.1.4.1.4203.1.10.2", critical, NULL, 1, &c);
    } else if (NAME_IS("relax")) {
        rc = ldap_control_create("1.3.6.1.4.1.4203.666.5.12", critical, NULL, 1, &c);
    } else {
        int refused = oid_control(o, given, spec, from, critical, &c, &rc);
        if (refused != 0) return refused;
    }
#undef NAME_IS
    if (rc != LDAP_SUCCESS) {
        complain("-%c %s: the control cannot be made: %s (%d)", from, given, ldap_err2string(rc), rc);
        return rc;
    }
    return add_control(o, c);
}

/* The controls of the command line, in their order (-M first). */
int make_controls(LDAP *ld, struct options *o) {
    int rc;
    if (o->managedsait) {
        LDAPControl *c = NULL;
        if ((rc = ldap_create_managedsait_control(ld, o->managedsait == 2, &c)) != LDAP_SUCCESS) {
            complain("-M: the control cannot be made: %s (%d)", ldap_err2string(rc), rc);
            return rc;
        }
        if ((rc = add_control(o, c)) != 0) return rc;
    }
    for (int i = 0; i < o->next; i++) {
        if ((rc = take_extension(ld, o, o->ext_args[i], o->ext_from[i])) != 0) return rc;
    }
    return 0;
}

/* ---- SASL ------------------------------------------------------------------------ */

/* The answers to the SASL questions, valid until the bind returns. */
struct sasl_answers {
    const struct options *o;
    char given[6][MAX_SECRET];
    int used;
};

/* The interaction of ldap_sasl_interactive_bind_s: -U, -X, -R and the bind
 * password answer; what they leave open is asked on the terminal (a secret
 * with echo off), unless -Q forbids asking or the question has a default
 * and -I does not ask for everything. */
int sasl_interact(LDAP *ld, unsigned flags, void *defaults, void *records) {
    (void)ld;
    struct sasl_answers *a = defaults;
    const struct options *o = a->o;
    for (LDAPSaslInteract *r = records; r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *given = NULL, *prompt = r->prompt;
        int secret = 0;
        switch (r->id) {
            case LDAP_SASL_CB_USER:
                given = o->authzid;
                prompt = "SASL authorization identity: ";
                break;
            case LDAP_SASL_CB_AUTHNAME:
                given = o->authcid;
                prompt = "SASL Username: ";
                break;
            case LDAP_SASL_CB_PASS:
                given = o->bindpw.from != 0 && o->bindpw.from != 'W' ? o->bindpw.text : NULL;
                prompt = o->bindpw.from == 'W' ? "Enter LDAP Password: " : "SASL Password: ";
                secret = 1;
                break;
            case LDAP_SASL_CB_GETREALM:
                given = o->realm;
                prompt = "SASL Realm: ";
                break;
            case LDAP_SASL_CB_NOECHOPROMPT: secret = 1; break;
            default: break;
        }
        if (given != NULL) {
            r->result = given;
            r->len = (unsigned)strlen(given);
            continue;
        }
        int ask = flags != LDAP_SASL_QUIET && (flags == LDAP_SASL_INTERACTIVE || r->defresult == NULL);
        /* No authorisation identity: the one authenticated. */
        if (r->id == LDAP_SASL_CB_USER && flags != LDAP_SASL_INTERACTIVE) ask = 0;
        if (!ask) continue;
        if (a->used == 6) return LDAP_PARAM_ERROR;
        char *dst = a->given[a->used++];
        if (r->challenge != NULL && *r->challenge != '\0') fprintf(stderr, "%s\n", r->challenge);
        if (prompt == NULL) prompt = secret ? "Secret: " : "Answer: ";
        int rc = secret ? secret_from_prompt(dst, o->mech, prompt) : line_from_prompt(dst, o->mech, prompt);
        if (rc != 0) return USAGE_EXIT;
        if (*dst == '\0' && r->defresult != NULL) continue;
        r->result = dst;
        r->len = (unsigned)strlen(dst);
    }
    return LDAP_SUCCESS;
}

struct sasl_answers *sasl_answers_new(const struct options *o) {
    struct sasl_answers *answers = calloc(1, sizeof *answers);
    if (answers != NULL) answers->o = o;
    return answers;
}

void sasl_answers_free(struct sasl_answers *answers) {
    if (answers == NULL) return;
    wipe_bytes(answers, sizeof *answers);
    free(answers);
}

void upper_mech(char *mech, size_t size, const char *given) {
    size_t n = strlen(given);
    if (n >= size) n = size - 1;
    for (size_t i = 0; i < n; i++) mech[i] = (char)toupper((unsigned char)given[i]);
    mech[n] = '\0';
}

/* Binds: SASL with -Y, else simple (anonymous without -D). Returns 0 or
 * the code to exit with. */
int do_bind(LDAP *ld, struct options *o) {
    int rc;
    if (o->mech != NULL) {
        char mech[32];
        upper_mech(mech, sizeof mech, o->mech);
        struct sasl_answers *answers = sasl_answers_new(o);
        if (answers == NULL) return LDAP_NO_MEMORY;
        unsigned flags = o->sasl_flags | (o->sasl_cleartext ? LDAP_SASL_ALLOW_CLEARTEXT : 0U);
        /* Checked already by the command line; the library honours them. */
        if (o->secprops != NULL && (rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, o->secprops)) != LDAP_SUCCESS) {
            sasl_answers_free(answers);
            return report_failure(ld, o, "-O", rc);
        }
        if (o->verbose) complain("SASL/%s bind%s%s", mech, o->binddn != NULL ? " as " : "",
                                 o->binddn != NULL ? o->binddn : "");
        rc = ldap_sasl_interactive_bind_s(ld, o->binddn, mech, NULL, NULL, flags, sasl_interact, answers);
        sasl_answers_free(answers);
        if (rc == USAGE_EXIT && ldap_get_errno(ld) == USAGE_EXIT) return rc; /* said already */
        if (rc != LDAP_SUCCESS) {
            char what[64];
            snprintf(what, sizeof what, "SASL/%s bind", mech);
            return report_failure(ld, o, what, rc);
        }
        return 0;
    }
    /* Without -D an anonymous bind, as ldap-utils do. */
    if (o->verbose) complain("bind as %s", o->binddn != NULL ? o->binddn : "anonymous");
    rc = ldap_simple_bind_s(ld, o->binddn, o->bindpw.from != 0 ? o->bindpw.text : NULL);
    if (rc != LDAP_SUCCESS) return report_failure(ld, o, "bind", rc);
    return 0;
}

