/* ldapexop: sends one LDAPv3 extended operation and prints its answer.
 *
 *   ldapexop [-H ldap[s]://host[:port]] [-h host] [-p port]
 *            [-Z] [-K keydb] [-P keydbpwfile | -T stashfile] [-L label] [-C cipherspecs]
 *            [-D binddn (-w password | -y passwordfile)]
 *            whoami
 *          | passwd [-a oldpw | -A oldpwfile] [-s newpw | -S newpwfile] [user]
 *          | OID [value]
 *
 * It prints the result code with its message, the matched DN and the
 * diagnostic message when the server sent them, and the response name and
 * value (as text when printable, in hex otherwise). The exit status is 0 on
 * success, the LDAP result code otherwise (255 at most); bad arguments give
 * LDAP_PARAM_ERROR after a usage message. Passwords given in files stay out
 * of the process list; they are never printed.
 *
 * TLS: an ldaps:// URI secures the connection from its start; -Z secures an
 * ldap:// connection with StartTLS. The key database (-K, a PKCS#12 file)
 * holds the certificates trusted for the server and any client certificate,
 * chosen by its label (-L); its password comes from a file (-P) or from its
 * stash file (-T, which must be the key database's name with the extension
 * "sth"). -C restricts the TLS 1.2 cipher suites offered (two hex digits per
 * suite). When the connection cannot be secured, the SSL toolkit's code and
 * its name are printed beside the LDAP result. */
#include <ctype.h>
#include <errno.h>
#include <ldap-int.h>
#include <ldap.h>
#include <pathenv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WHOAMI_OID "1.3.6.1.4.1.4203.1.11.3"
#define PASSWD_OID "1.3.6.1.4.1.4203.1.11.1"
#define STARTTLS_OID "1.3.6.1.4.1.1466.20037"
#define LDAPS_DEFAULT_PORT 636
#define MAX_SECRET 1024

struct options {
    char host[256];
    int port;
    const char *binddn;
    char bindpw[MAX_SECRET];
    int have_bindpw;
    const char *operation; /* "whoami", "passwd" or an OID */
    char *value;           /* request value of an OID operation */
    const char *user;      /* passwd: the user whose password changes */
    char oldpw[MAX_SECRET];
    int have_oldpw;
    char newpw[MAX_SECRET];
    int have_newpw;
    int ldaps;             /* an ldaps:// URI */
    int starttls;          /* -Z */
    int port_given;
    const char *keydb;     /* -K */
    char keydbpw[MAX_SECRET];
    int have_keydbpw;      /* -P */
    const char *stash;     /* -T */
    const char *label;     /* -L */
    const char *ciphers;   /* -C */
};

/* Clears n bytes in a way the compiler may not drop as a dead store. */
static void wipe_bytes(void *bytes, size_t n) {
    volatile char *p = (volatile char *)bytes;
    for (size_t i = 0; i < n; i++) p[i] = 0;
}

static void usage(void) {
    fprintf(stderr,
            "usage: ldapexop [-H ldap[s]://host[:port]] [-h host] [-p port]\n"
            "                [-Z] [-K keydb] [-P keydbpwfile | -T stashfile] [-L label] [-C cipherspecs]\n"
            "                [-D binddn (-w password | -y passwordfile)]\n"
            "                whoami\n"
            "              | passwd [-a oldpw | -A oldpwfile] [-s newpw | -S newpwfile] [user]\n"
            "              | OID [value]\n");
}

/* Copies text into a secret buffer; 0 on success. */
static int set_secret(char *dst, const char *text) {
    size_t n = strlen(text);
    if (n >= MAX_SECRET) return -1;
    memcpy(dst, text, n + 1);
    return 0;
}

/* Reads a secret from the first line of a file; 0 on success. */
static int read_secret(char *dst, const char *path) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "ldapexop: cannot read %s: %s\n", path, strerror(errno));
        return -1;
    }
    int ok = fgets(dst, MAX_SECRET, f) != NULL;
    fclose(f);
    if (!ok) dst[0] = '\0';
    dst[strcspn(dst, "\r\n")] = '\0';
    return 0;
}

/* Parses ldap://host[:port][/] or ldaps://..., with [v6] addresses; 0 on
 * success. */
static int parse_uri(struct options *o, const char *uri) {
    const char *p = uri;
    if (strncmp(p, "ldaps://", 8) == 0) {
        o->ldaps = 1;
        p += 8;
    } else if (strncmp(p, "ldap://", 7) == 0) {
        o->ldaps = 0;
        p += 7;
    } else {
        return -1;
    }
    const char *host_end;
    const char *host_start = p;
    if (*p == '[') {
        host_start = ++p;
        host_end = strchr(p, ']');
        if (host_end == NULL) return -1;
        p = host_end + 1;
    } else {
        host_end = p + strcspn(p, ":/");
        p = host_end;
    }
    size_t n = (size_t)(host_end - host_start);
    if (n >= sizeof o->host) return -1;
    if (n > 0) {
        memcpy(o->host, host_start, n);
        o->host[n] = '\0';
    }
    if (*p == ':') {
        char *end;
        long port = strtol(p + 1, &end, 10);
        if (end == p + 1 || port <= 0 || port > 65535) return -1;
        o->port = (int)port;
        o->port_given = 1;
        p = end;
    }
    if (*p == '/') p++;
    return *p == '\0' ? 0 : -1;
}

static int parse_port(const char *text, int *port) {
    char *end;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v <= 0 || v > 65535) return -1;
    *port = (int)v;
    return 0;
}

/* Takes the value of an option that needs one; NULL when it is missing. */
static const char *option_value(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) return NULL;
    return argv[++*i];
}

static int parse_passwd_args(struct options *o, int argc, char **argv, int i) {
    for (; i < argc; i++) {
        const char *a = argv[i];
        const char *v;
        if (strcmp(a, "-a") == 0 || strcmp(a, "-A") == 0 || strcmp(a, "-s") == 0 || strcmp(a, "-S") == 0) {
            if ((v = option_value(argc, argv, &i)) == NULL) return -1;
            int old = a[1] == 'a' || a[1] == 'A';
            char *dst = old ? o->oldpw : o->newpw;
            int rc = (a[1] == 'a' || a[1] == 's') ? set_secret(dst, v) : read_secret(dst, v);
            if (rc != 0) return -1;
            if (old) o->have_oldpw = 1;
            else o->have_newpw = 1;
        } else if (a[0] == '-' || o->user != NULL) {
            return -1;
        } else {
            o->user = a;
        }
    }
    return 0;
}

static int parse_args(struct options *o, int argc, char **argv) {
    memset(o, 0, sizeof *o);
    strcpy(o->host, "localhost");
    o->port = LDAP_PORT;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-Z") == 0) {
            o->starttls = 1;
            continue;
        }
        const char *v = option_value(argc, argv, &i);
        if (v == NULL) return -1;
        if (strcmp(a, "-H") == 0) {
            if (parse_uri(o, v) != 0) return -1;
        } else if (strcmp(a, "-h") == 0) {
            if (strlen(v) >= sizeof o->host) return -1;
            strcpy(o->host, v);
        } else if (strcmp(a, "-p") == 0) {
            if (parse_port(v, &o->port) != 0) return -1;
            o->port_given = 1;
        } else if (strcmp(a, "-K") == 0) {
            o->keydb = v;
        } else if (strcmp(a, "-P") == 0) {
            if (read_secret(o->keydbpw, v) != 0) return -1;
            o->have_keydbpw = 1;
        } else if (strcmp(a, "-T") == 0) {
            o->stash = v;
        } else if (strcmp(a, "-L") == 0) {
            o->label = v;
        } else if (strcmp(a, "-C") == 0) {
            o->ciphers = v;
        } else if (strcmp(a, "-D") == 0) {
            o->binddn = v;
        } else if (strcmp(a, "-w") == 0) {
            if (set_secret(o->bindpw, v) != 0) return -1;
            o->have_bindpw = 1;
        } else if (strcmp(a, "-y") == 0) {
            if (read_secret(o->bindpw, v) != 0) return -1;
            o->have_bindpw = 1;
        } else {
            return -1;
        }
    }
    if (i >= argc) return -1;
    if (o->have_bindpw && o->binddn == NULL) return -1;
    if (o->ldaps && o->starttls) return -1;
    if (o->have_keydbpw && o->stash != NULL) return -1;
    if (!o->ldaps && !o->starttls && (o->keydb || o->have_keydbpw || o->stash || o->label || o->ciphers)) return -1;
    if (o->ldaps && !o->port_given) o->port = LDAPS_DEFAULT_PORT;
    o->operation = argv[i++];
    if (strcmp(o->operation, "passwd") == 0) return parse_passwd_args(o, argc, argv, i);
    if (strcmp(o->operation, "whoami") == 0) return i == argc ? 0 : -1;
    if (!isdigit((unsigned char)o->operation[0])) return -1;
    if (i < argc) o->value = argv[i++];
    return i == argc ? 0 : -1;
}

/* Builds the Password Modify request value: SEQUENCE { [0] user, [1] old, [2] new },
 * each present when given. */
static struct berval *passwd_request(const struct options *o) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    struct berval *bv = NULL;
    if (ber == NULL) return NULL;
    int rc = ber_printf(ber, "{");
    if (o->user != NULL) rc = ber_printf(ber, "ts", 0x80U, o->user);
    if (o->have_oldpw) rc = ber_printf(ber, "ts", 0x81U, o->oldpw);
    if (o->have_newpw) rc = ber_printf(ber, "ts", 0x82U, o->newpw);
    rc = ber_printf(ber, "}");
    if (rc != -1) ber_flatten(ber, &bv);
    ber_free(ber, 1);
    return bv;
}

static void print_value(const char *label, const struct berval *bv) {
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

/* A Password Modify response carries the password the server generated:
 * SEQUENCE { genPasswd [0] OCTET STRING OPTIONAL }. */
static void print_generated_password(const struct berval *bv) {
    BerElement *ber = ber_init(bv);
    char *generated = NULL;
    if (ber != NULL && ber_scanf(ber, "{a}", &generated) != LBER_ERROR) printf("generated password: %s\n", generated);
    if (generated != NULL) wipe_bytes(generated, strlen(generated));
    free(generated);
    ber_free(ber, 1);
}

static void print_outcome(LDAP *ld, const char *what, int rc) {
    if (rc == -1) {
        printf("%s: the request could not be sent or its answer not read\n", what);
        return;
    }
    char *matched = NULL, *text = NULL;
    ldap_get_lderrno(ld, &matched, &text);
    printf("%s: %d (%s)\n", what, rc, ldap_err2string(rc));
    if (matched != NULL && *matched != '\0') printf("matched DN: %s\n", matched);
    if (text != NULL && *text != '\0') printf("diagnostic message: %s\n", text);
    free(matched);
    free(text);
}

/* The SSL side of a failure: the toolkit's code and its name, when the
 * toolkit reported one on the handle. */
static void print_ssl_failure(LDAP *ld) {
    int code = ldap_get_exterror(ld);
    if (code != 0) printf("SSL toolkit: %d (%s)\n", code, getVelkError(code));
    if (code == VELK_ERROR_TIMED_OUT) printf("the server did not complete the TLS handshake in time\n");
}

/* The cipher suite negotiated on the handle's secured connection. */
static void print_cipher(LDAP *ld) {
    if (ld->ld_sb == NULL || ld->ld_sb->velkSocHandle == NULL || *ld->ld_sb->velkSocHandle == NULL) return;
    const char *spec = getSSLCipher(*ld->ld_sb->velkSocHandle);
    if (spec != NULL) printf("TLS cipher suite: %s\n", spec);
}

/* Initialises SSL for the process with the key database and its password,
 * or its stash file. Returns the result of ldap_ssl_client_init. */
static int start_ssl(struct options *o) {
    if (o->stash != NULL) {
        /* The toolkit reads the stash file that sits beside the key database. */
        char *expected = o->keydb != NULL ? ldap_change_extension(o->keydb, '.', "sth") : NULL;
        int same = expected != NULL && strcmp(expected, o->stash) == 0;
        free(expected);
        if (!same) {
            fprintf(stderr, "ldapexop: the stash file must be the key database's name with the extension sth\n");
            return LDAP_PARAM_ERROR;
        }
    }
    int reason = 0;
    int rc = ldap_ssl_client_init(o->keydb, o->have_keydbpw ? o->keydbpw : NULL, 0, &reason);
    if (rc != LDAP_SUCCESS) {
        printf("ssl init: %d (%s)\n", rc, ldap_err2string(rc));
        if (reason != 0) printf("SSL toolkit: %d (%s)\n", reason, getVelkError(reason));
    }
    return rc;
}

/* Sends StartTLS and secures the connection; returns the LDAP result. */
static int start_tls(LDAP *ld, const struct options *o) {
    char *retoid = NULL;
    struct berval *retdata = NULL;
    int rc = ldap_extended_operation_s(ld, STARTTLS_OID, NULL, NULL, NULL, &retoid, &retdata);
    free(retoid);
    ber_bvfree(retdata);
    if (rc != LDAP_SUCCESS) {
        print_outcome(ld, "starttls", rc);
        return rc;
    }
    rc = ldap_ssl_start(ld, NULL, NULL, o->label);
    if (rc != LDAP_SUCCESS) {
        printf("starttls: securing the connection failed: %d (%s)\n", rc, ldap_err2string(rc));
        print_ssl_failure(ld);
    }
    return rc;
}

/* A handle for the server: plain, or secured with ldaps:// or StartTLS. */
static LDAP *open_handle(struct options *o, int *rc) {
    *rc = LDAP_SUCCESS;
    if (o->ldaps || o->starttls) {
        *rc = start_ssl(o);
        if (*rc != LDAP_SUCCESS) return NULL;
    }
    LDAP *ld = o->ldaps ? ldap_ssl_init(o->host, o->port, o->label) : ldap_init(o->host, o->port);
    if (ld == NULL) {
        fprintf(stderr, "ldapexop: cannot make a handle for %s:%d\n", o->host, o->port);
        *rc = LDAP_NO_MEMORY;
        return NULL;
    }
    if (o->ciphers != NULL && (*rc = ldap_set_cipher(ld, o->ciphers)) != LDAP_SUCCESS) {
        printf("cipher specs: %d (%s)\n", *rc, ldap_err2string(*rc));
        ldap_unbind(ld);
        return NULL;
    }
    if (o->starttls && (*rc = start_tls(ld, o)) != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return NULL;
    }
    return ld;
}

static int exit_status(int rc) {
    if (rc == LDAP_SUCCESS) return 0;
    if (rc < 0 || rc > 255) return 255;
    return rc;
}

static void wipe(struct options *o) { wipe_bytes(o, sizeof *o); }

int main(int argc, char **argv) {
    struct options o;
    if (parse_args(&o, argc, argv) != 0) {
        usage();
        wipe(&o);
        return LDAP_PARAM_ERROR;
    }
    int rc;
    LDAP *ld = open_handle(&o, &rc);
    if (ld == NULL) {
        wipe(&o);
        return exit_status(rc);
    }
    if (o.binddn != NULL) {
        rc = ldap_simple_bind_s(ld, o.binddn, o.have_bindpw ? o.bindpw : NULL);
        if (rc != LDAP_SUCCESS) {
            print_outcome(ld, "bind", rc);
            print_ssl_failure(ld);
            ldap_unbind(ld);
            wipe(&o);
            return exit_status(rc);
        }
    }

    const char *oid = o.operation;
    struct berval *value = NULL;
    struct berval given;
    if (strcmp(o.operation, "whoami") == 0) {
        oid = WHOAMI_OID;
    } else if (strcmp(o.operation, "passwd") == 0) {
        oid = PASSWD_OID;
        value = passwd_request(&o);
        if (value == NULL) {
            fprintf(stderr, "ldapexop: cannot encode the request\n");
            ldap_unbind(ld);
            wipe(&o);
            return LDAP_ENCODING_ERROR;
        }
    } else if (o.value != NULL) {
        given.bv_val = o.value;
        given.bv_len = (ber_len_t)strlen(o.value);
        value = &given;
    }

    char *retoid = NULL;
    struct berval *retdata = NULL;
    rc = ldap_extended_operation_s(ld, oid, value, NULL, NULL, &retoid, &retdata);
    print_outcome(ld, o.operation, rc);
    print_ssl_failure(ld);
    /* A request that never left because the connection could not be secured. */
    if (rc == -1 && ldap_get_exterror(ld) != 0) rc = LDAP_SSL_CONNECT_FAILED;
    if (retoid != NULL) printf("response name: %s\n", retoid);
    if (retdata != NULL && strcmp(o.operation, "passwd") == 0) {
        print_generated_password(retdata);
    } else if (retdata != NULL) {
        print_value("response value", retdata);
    }
    if (rc == LDAP_SUCCESS) print_cipher(ld);

    if (value != NULL && value != &given) {
        wipe_bytes(value->bv_val, value->bv_len); /* it holds passwords */
        ber_bvfree(value);
    }
    free(retoid);
    ber_bvfree(retdata);
    ldap_unbind(ld);
    wipe(&o);
    return exit_status(rc);
}
