/* qorldap: the library's command-line tool. It sends one LDAPv3 extended
 * operation (who am I, a password change, or any operation named by its OID)
 * and prints the server's answer, with the option letters and meanings that
 * users of ldap-utils know (see usage_text below and man/qorldap.1.scd).
 *
 * Results go to the standard output; errors and diagnostics go to the
 * standard error. The exit status is 0 on success, the LDAP result code
 * otherwise (255 at most), and USAGE_EXIT for bad arguments, unreadable
 * files and prompts that gave no password, in which case nothing has been
 * sent to the server.
 *
 * Passwords come from the command line (-w, -a, -s; the copy in argv is
 * cleared at once), from a prompt on the terminal with echo off (-W, -A,
 * -S), or from a file (-y, -t, -T: its whole contents, as ldap-utils read
 * them); secret.c reads the files and asks the prompts. They are held in
 * fixed buffers that are wiped before the program ends, and never printed. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <ldap.h>
#include <pathenv.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "secret.h"

#define PROGRAM "qorldap"
/* Bad usage: LDAP_PARAM_ERROR, a code of the client side that no server
 * sends, so that it never stands for a server's answer. */
#define USAGE_EXIT LDAP_PARAM_ERROR
#define DEFAULT_OP_TIMEOUT 60    /* seconds a request may wait for its answer */
#define MAX_TIMEOUT 86400

/* The long-only options. */
enum {
    OPT_HELP = 256,
    OPT_KEYDB_PASSWORD_FILE,
    OPT_STASH,
    OPT_CERT_LABEL,
    OPT_CIPHERS,
};

/* A password and where it came from: the option letter that gave it. */
struct secret {
    char text[MAX_SECRET];
    char from;               /* 0: not given; else 'w', 'W', 'y', ... */
    const char *path;        /* the file of a file option */
};

struct options {
    const char *uri;         /* -H */
    const char *host;        /* -h */
    const char *port_text;   /* -p */
    char host_buf[256];
    int port;
    int ldaps;
    const char *binddn;      /* -D */
    struct secret bindpw;    /* -w, -W, -y */
    int starttls;            /* -Z */
    const char *keydb;       /* -K, --keydb */
    struct secret keydbpw;   /* --keydb-password-file */
    const char *stash;       /* --stash */
    const char *label;       /* --cert-label */
    const char *ciphers;     /* --ciphers */
    const char *operation;   /* "whoami", "passwd" or an OID */
    char *value;             /* the request value of an OID operation */
    char *user;              /* passwd: whose password changes */
    struct secret oldpw;     /* -a, -A, -t */
    struct secret newpw;     /* -s, -S, -T */
    int op_timeout;          /* seconds, LDAPTIMEOUT */
    int net_timeout;         /* seconds, LDAPNETWORK_TIMEOUT; 0 for the library's */
};

static const char usage_text[] =
    "usage: " PROGRAM " [options] whoami\n"
    "       " PROGRAM " [options] passwd [-a oldpw | -A | -t oldpwfile]\n"
    "                                [-s newpw | -S | -T newpwfile] [user]\n"
    "       " PROGRAM " [options] OID [value]\n"
    "\n"
    "Sends one LDAP extended operation and prints the server's answer.\n"
    "\n"
    "Operations:\n"
    "  whoami          ask the server who the connection is bound as\n"
    "  passwd [user]   change the password of user (a DN; default: the bound user)\n"
    "  OID [value]     send the extended operation OID, with value as its request value\n"
    "\n"
    "Options (before the operation):\n"
    "  -H URI          server URI, ldap://host[:port] or ldaps://host[:port]\n"
    "                  (default ldap://localhost:389)\n"
    "  -h host         server host (default localhost); not with -H\n"
    "  -p port         server port (default 389); not with -H\n"
    "  -Z              secure the ldap:// connection with StartTLS; failing that, stop\n"
    "  -x              simple bind: the only kind there is, accepted for habit's sake\n"
    "  -D binddn       bind as binddn\n"
    "  -w password     bind password (seen by every user of the machine: prefer -W, -y)\n"
    "  -W              prompt for the bind password, without echo\n"
    "  -y file         read the bind password from file (its whole contents)\n"
    "\n"
    "passwd options (after passwd):\n"
    "  -a oldpw        old password\n"
    "  -A              prompt for the old password, without echo\n"
    "  -t file         read the old password from file (its whole contents)\n"
    "  -s newpw        new password\n"
    "  -S              prompt for the new password twice, without echo\n"
    "  -T file         read the new password from file (its whole contents)\n"
    "                  with no new password the server makes one up; it is printed\n"
    "\n"
    "TLS (with an ldaps:// URI or -Z):\n"
    "  -K, --keydb FILE            key database (PKCS#12): the authorities trusted\n"
    "                              for the server and any client certificate\n"
    "                              (default /usr/ldap/lib/ldapkey.kdb)\n"
    "  --keydb-password-file FILE  its password, the first line of FILE\n"
    "  --stash FILE                take its password from its stash file FILE, the\n"
    "                              key database's name with the extension .sth\n"
    "                              (what happens without --keydb-password-file)\n"
    "  --cert-label LABEL          present the client certificate labelled LABEL\n"
    "  --ciphers SPECS             offer only these TLS 1.2 suites (two hex digits each)\n"
    "\n"
    "  --help          print this help and exit\n"
    "\n"
    "Environment: LDAPTIMEOUT (seconds a request waits for its answer, default 60),\n"
    "LDAPNETWORK_TIMEOUT (seconds to connect and finish the TLS handshake, default 30).\n"
    "Exit status: 0 on success; the LDAP result code on failure (255 at most);\n"
    "89 for bad usage, an unreadable file or no password at a prompt (nothing sent).\n";

static const char global_optstring[] = "+:H:h:p:D:w:Wy:xZK:";
static const struct option global_longopts[] = {
    {"help", no_argument, NULL, OPT_HELP},
    {"keydb", required_argument, NULL, 'K'},
    {"keydb-password-file", required_argument, NULL, OPT_KEYDB_PASSWORD_FILE},
    {"stash", required_argument, NULL, OPT_STASH},
    {"cert-label", required_argument, NULL, OPT_CERT_LABEL},
    {"ciphers", required_argument, NULL, OPT_CIPHERS},
    {NULL, 0, NULL, 0},
};
static const char passwd_optstring[] = ":a:As:St:T:";
static const struct option passwd_longopts[] = {
    {"help", no_argument, NULL, OPT_HELP},
    {NULL, 0, NULL, 0},
};

/* Prints "qorldap: " and the message to the standard error. */
static void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs(PROGRAM ": ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

/* A usage error: the message, then the hint. Returns USAGE_EXIT. */
static int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int usage_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs(PROGRAM ": ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    fputs("Try '" PROGRAM " --help' for more information.\n", stderr);
    return USAGE_EXIT;
}

/* Reports what getopt_long refused: c is '?' (an unknown option, or a long
 * option given an argument it does not take) or ':' (a missing argument).
 * optopt is the letter of a short option, 0 for an unknown long option, and
 * the value of a known long one; the long option itself is the last
 * argument read. other_letters are the letters that belong on the other
 * side of the operation, other_place says where. Returns USAGE_EXIT. */
static int getopt_error(int c, char **argv, const char *where, const char *other_letters, const char *other_place) {
    const char *arg = optind > 0 && argv[optind - 1] != NULL ? argv[optind - 1] : "";
    int is_long = optopt == 0 || optopt >= 256 || (c == ':' && strncmp(arg, "--", 2) == 0);
    char name[256];
    if (is_long) {
        size_t n = strcspn(arg, "=");
        snprintf(name, sizeof name, "%.*s", (int)(n > 200 ? 200 : n), arg);
    } else {
        snprintf(name, sizeof name, "-%c", isprint(optopt) ? optopt : '?');
    }
    if (c == ':') return usage_error("%soption '%s' needs an argument", where, name);
    if (is_long && optopt != 0) return usage_error("%soption '%s' takes no argument", where, name);
    if (!is_long && optopt != ':' && strchr(other_letters, optopt) != NULL) {
        return usage_error("%soption '%s' goes %s", where, name, other_place);
    }
    return usage_error("%sunknown option '%s'", where, name);
}

/* Notes that option letter from gives the secret s. Returns 0, or
 * USAGE_EXIT when another option gave it already. */
static int claim_secret(struct secret *s, char from, const char *what, const char *letters) {
    if (s->from != 0 && s->from != from) {
        return usage_error("-%c and -%c both give the %s: use one of %s", s->from, from, what, letters);
    }
    s->from = from;
    return 0;
}

/* Takes a password given on the command line and clears it in argv, so that
 * it does not stay in the process list. Returns 0 or USAGE_EXIT. */
static int take_argument_secret(struct secret *s, char *arg, char from) {
    size_t n = strlen(arg);
    if (n >= MAX_SECRET) {
        wipe_bytes(arg, n);
        return usage_error("-%c: the password is longer than %d bytes", from, MAX_SECRET - 1);
    }
    memcpy(s->text, arg, n + 1);
    wipe_bytes(arg, n);
    return 0;
}

/* Fills the secret s from its prompt or file, when one was chosen. For the
 * new password the prompt asks twice. Returns 0 or USAGE_EXIT. */
static int fetch_secret(struct secret *s, const char *prompt, const char *again, int first_line) {
    char option[3] = {'-', s->from, '\0'};
    if (s->from == 'W' || s->from == 'A' || s->from == 'S') {
        if (secret_from_prompt(s->text, option, prompt) != 0) return USAGE_EXIT;
        if (again == NULL) return 0;
        char confirm[MAX_SECRET];
        int rc = secret_from_prompt(confirm, option, again);
        int same = rc == 0 && strcmp(confirm, s->text) == 0;
        wipe_bytes(confirm, sizeof confirm);
        if (rc != 0) return USAGE_EXIT;
        if (!same) {
            wipe_bytes(s->text, sizeof s->text);
            complain("%s: the passwords entered do not match", option);
            return USAGE_EXIT;
        }
        return 0;
    }
    if (s->path == NULL) return 0;
    const char *name = s->from == 'k' ? "--keydb-password-file" : option;
    return secret_from_file(s->text, s->path, name, first_line) == 0 ? 0 : USAGE_EXIT;
}

/* ---- Arguments ------------------------------------------------------------------- */

/* Parses a number of seconds from the environment variable name into *out;
 * unset or empty leaves *out. Returns 0 or USAGE_EXIT. */
static int timeout_from_env(const char *name, int *out) {
    const char *text = getenv(name);
    if (text == NULL || *text == '\0') return 0;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v <= 0 || v > MAX_TIMEOUT) {
        return usage_error("%s: '%s' is no number of seconds from 1 to %d", name, text, MAX_TIMEOUT);
    }
    *out = (int)v;
    return 0;
}

static int parse_port(const char *text, int *port) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *text == '\0' || *end != '\0' || v <= 0 || v > 65535) return -1;
    *port = (int)v;
    return 0;
}

/* Takes -H apart with the library's URL parser. Returns 0 or USAGE_EXIT. */
static int parse_uri(struct options *o) {
    LDAPURLDesc *lud = NULL;
    if (ldap_url_parse(o->uri, &lud) != LDAP_SUCCESS) {
        return usage_error("-H: '%s' is no ldap://host[:port] or ldaps://host[:port] URI", o->uri);
    }
    int rc = 0;
    if (strcmp(lud->lud_scheme, "ldap") != 0 && strcmp(lud->lud_scheme, "ldaps") != 0) {
        rc = usage_error("-H: '%s': only ldap:// and ldaps:// are supported", o->uri);
    } else if (lud->lud_host != NULL && strlen(lud->lud_host) >= sizeof o->host_buf) {
        rc = usage_error("-H: '%s': the host name is too long", o->uri);
    } else {
        o->ldaps = strcmp(lud->lud_scheme, "ldaps") == 0;
        snprintf(o->host_buf, sizeof o->host_buf, "%s", lud->lud_host != NULL ? lud->lud_host : "localhost");
        o->host = o->host_buf;
        o->port = lud->lud_port;
    }
    ldap_free_urldesc(lud);
    return rc;
}

/* An OID in dotted-decimal form: digits separated by single dots. */
static int is_oid(const char *s) {
    if (!isdigit((unsigned char)*s)) return 0;
    int dots = 0;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '.') {
            if (!isdigit((unsigned char)p[1])) return 0;
            dots++;
        } else if (!isdigit((unsigned char)*p)) {
            return 0;
        }
    }
    return dots > 0;
}

/* The options after "passwd" (argv[0]) and its user. Returns 0, 1 for
 * --help, or USAGE_EXIT. */
static int parse_passwd_args(struct options *o, int argc, char **argv) {
    optind = 0; /* a new argument vector: getopt starts afresh */
    opterr = 0;
    int c, rc;
    while ((c = getopt_long(argc, argv, passwd_optstring, passwd_longopts, NULL)) != -1) {
        switch (c) {
            case 'a':
                if ((rc = claim_secret(&o->oldpw, 'a', "old password", "-a, -A and -t")) != 0) return rc;
                if ((rc = take_argument_secret(&o->oldpw, optarg, 'a')) != 0) return rc;
                break;
            case 'A':
                if ((rc = claim_secret(&o->oldpw, 'A', "old password", "-a, -A and -t")) != 0) return rc;
                break;
            case 't':
                if ((rc = claim_secret(&o->oldpw, 't', "old password", "-a, -A and -t")) != 0) return rc;
                o->oldpw.path = optarg;
                break;
            case 's':
                if ((rc = claim_secret(&o->newpw, 's', "new password", "-s, -S and -T")) != 0) return rc;
                if ((rc = take_argument_secret(&o->newpw, optarg, 's')) != 0) return rc;
                break;
            case 'S':
                if ((rc = claim_secret(&o->newpw, 'S', "new password", "-s, -S and -T")) != 0) return rc;
                break;
            case 'T':
                if ((rc = claim_secret(&o->newpw, 'T', "new password", "-s, -S and -T")) != 0) return rc;
                o->newpw.path = optarg;
                break;
            case OPT_HELP:
                return 1;
            default:
                return getopt_error(c, argv, "passwd: ", "HhpDwWyxZK", "before the operation");
        }
    }
    if (optind < argc) o->user = argv[optind++];
    if (optind < argc) return usage_error("passwd: unexpected argument '%s'", argv[optind]);
    return 0;
}

/* Checks the combinations of the options given. Returns 0 or USAGE_EXIT. */
static int check_options(struct options *o) {
    int rc;
    if (o->uri != NULL && (o->host != NULL || o->port_text != NULL)) {
        return usage_error("-H and -h/-p both name the server: use one");
    }
    o->port = LDAP_PORT;
    if (o->uri != NULL && (rc = parse_uri(o)) != 0) return rc;
    if (o->port_text != NULL && parse_port(o->port_text, &o->port) != 0) {
        return usage_error("-p: '%s' is no port number from 1 to 65535", o->port_text);
    }
    if (o->host == NULL) o->host = "localhost";
    if (o->bindpw.from != 0 && o->binddn == NULL) {
        return usage_error("-%c gives a bind password but no -D binddn says whose", o->bindpw.from);
    }
    if (o->ldaps && o->starttls) {
        return usage_error("-Z is for ldap:// URIs: an ldaps:// connection is secured already");
    }
    if (o->keydbpw.from != 0 && o->stash != NULL) {
        return usage_error("--keydb-password-file and --stash both give the key database password: use one");
    }
    if (!o->ldaps && !o->starttls) {
        const char *tls_option = o->keydb != NULL ? "-K/--keydb"
                                 : o->keydbpw.from != 0 ? "--keydb-password-file"
                                 : o->stash != NULL ? "--stash"
                                 : o->label != NULL ? "--cert-label"
                                 : o->ciphers != NULL ? "--ciphers"
                                 : NULL;
        if (tls_option != NULL) return usage_error("%s is for TLS: give an ldaps:// URI or -Z", tls_option);
    }
    if (o->ciphers != NULL) {
        size_t n = strlen(o->ciphers);
        if (n == 0 || n % 2 != 0 || strspn(o->ciphers, "0123456789abcdefABCDEF") != n) {
            return usage_error("--ciphers: '%s' is no run of two-hex-digit cipher specs such as 9C9D", o->ciphers);
        }
    }
    if (o->stash != NULL) {
        /* The toolkit reads the stash file that sits beside the key database. */
        char *expected = o->keydb != NULL ? ldap_change_extension(o->keydb, '.', "sth") : NULL;
        int same = expected != NULL && strcmp(expected, o->stash) == 0;
        free(expected);
        if (!same) {
            return usage_error("--stash: the stash file must be the key database's name with the extension .sth");
        }
    }
    if ((rc = timeout_from_env("LDAPTIMEOUT", &o->op_timeout)) != 0) return rc;
    return timeout_from_env("LDAPNETWORK_TIMEOUT", &o->net_timeout);
}

/* Names a file that cannot be opened for reading. Returns 0 or USAGE_EXIT. */
static int check_readable(const char *option, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        complain("%s: cannot read '%s': %s", option, path, strerror(errno));
        return USAGE_EXIT;
    }
    close(fd);
    return 0;
}

/* Reads the password files and asks the prompts, in ldappasswd's order:
 * old password, new password, then the bind password. Returns 0 or
 * USAGE_EXIT. */
static int gather_secrets(struct options *o) {
    int rc;
    if (o->keydb != NULL && (rc = check_readable("-K/--keydb", o->keydb)) != 0) return rc;
    if (o->stash != NULL && (rc = check_readable("--stash", o->stash)) != 0) return rc;
    if ((rc = fetch_secret(&o->keydbpw, NULL, NULL, 1)) != 0) return rc;
    if ((rc = fetch_secret(&o->oldpw, "Old password: ", NULL, 0)) != 0) return rc;
    if ((rc = fetch_secret(&o->newpw, "New password: ", "Re-enter new password: ", 0)) != 0) return rc;
    return fetch_secret(&o->bindpw, "Enter LDAP Password: ", NULL, 0);
}

/* Parses the command line into o. Returns 0, 1 for --help, or USAGE_EXIT. */
static int parse_args(struct options *o, int argc, char **argv) {
    memset(o, 0, sizeof *o);
    o->op_timeout = DEFAULT_OP_TIMEOUT;
    opterr = 0;
    int c, rc;
    while ((c = getopt_long(argc, argv, global_optstring, global_longopts, NULL)) != -1) {
        switch (c) {
            case 'H': o->uri = optarg; break;
            case 'h': o->host = optarg; break;
            case 'p': o->port_text = optarg; break;
            case 'D': o->binddn = optarg; break;
            case 'x': break;
            case 'Z': o->starttls = 1; break;
            case 'K': o->keydb = optarg; break;
            case OPT_STASH: o->stash = optarg; break;
            case OPT_CERT_LABEL: o->label = optarg; break;
            case OPT_CIPHERS: o->ciphers = optarg; break;
            case OPT_HELP: return 1;
            case 'w':
                if ((rc = claim_secret(&o->bindpw, 'w', "bind password", "-w, -W and -y")) != 0) return rc;
                if ((rc = take_argument_secret(&o->bindpw, optarg, 'w')) != 0) return rc;
                break;
            case 'W':
                if ((rc = claim_secret(&o->bindpw, 'W', "bind password", "-w, -W and -y")) != 0) return rc;
                break;
            case 'y':
                if ((rc = claim_secret(&o->bindpw, 'y', "bind password", "-w, -W and -y")) != 0) return rc;
                o->bindpw.path = optarg;
                break;
            case OPT_KEYDB_PASSWORD_FILE:
                o->keydbpw.from = 'k';
                o->keydbpw.path = optarg;
                break;
            default:
                return getopt_error(c, argv, "", "aAstST", "after passwd");
        }
    }
    if (optind >= argc) return usage_error("no operation given: whoami, passwd or an OID");
    o->operation = argv[optind++];
    if (strcmp(o->operation, "passwd") == 0) {
        rc = parse_passwd_args(o, argc - optind + 1, argv + optind - 1);
        if (rc != 0) return rc;
    } else if (strcmp(o->operation, "whoami") == 0) {
        if (optind < argc) return usage_error("whoami: unexpected argument '%s'", argv[optind]);
    } else if (is_oid(o->operation)) {
        if (optind < argc) o->value = argv[optind++];
        if (optind < argc) return usage_error("%s: unexpected argument '%s'", o->operation, argv[optind]);
    } else {
        return usage_error("unknown operation '%s': whoami, passwd or an OID such as %s", o->operation,
                           LDAP_EXOP_WHO_AM_I);
    }
    return check_options(o);
}

/* ---- Talking to the server --------------------------------------------------------- */

/* Words for the SSL toolkit's codes that users meet. */
static const char *tls_words(int code) {
    switch (code) {
        case 8: return "the server's certificate is not signed by an authority that the key database trusts";
        case 102: return "the key database or its stash file cannot be read";
        case 103: return "the key database is no PKCS#12 file that the password opens";
        case 201: return "no key database password: give --keydb-password-file or make its stash file";
        case 202: return "the key database cannot be opened";
        case 401: return "the server's certificate has expired or is not valid yet";
        case 402: return "the server accepts none of the cipher suites offered";
        case 407: return "the key database holds no client certificate with that label";
        case 408: return "the key database password is wrong";
        case 413: return "the server's certificate has a bad signature";
        case 415: return "the server's certificate names another host";
        case 416: return "the stash file must belong to you and be readable by nobody else";
        case 417: return "the server's certificate is self-signed and not trusted";
        case 420: return "the server closed the connection during the TLS handshake";
        case 406: return "the connection failed during the TLS handshake";
        case 410: return "the server's answer is not TLS as expected (is it a TLS port?)";
        case 422: return "the cipher specs are not valid";
        case VELK_ERROR_TIMED_OUT: return "the server did not finish the TLS handshake in time";
        default: return "TLS failed";
    }
}

/* The toolkit's side of a TLS failure: in words, then its code and name. */
static void print_tls_failure(int code) {
    if (code == 0) return;
    complain("TLS: %s; SSL toolkit code %d (%s)", tls_words(code), code, getVelkError(code));
}

/* The outcome of one step: the result code in words with its number, the
 * matched DN and the diagnostic message the server sent. Success goes to the
 * standard output, failure to the standard error. */
static void print_outcome(LDAP *ld, const char *what, int rc) {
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
static int report_failure(LDAP *ld, const struct options *o, const char *what, int rc) {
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
    print_tls_failure(ext);
    return rc;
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

/* The cipher suite negotiated on the handle's secured connection. */
static void print_cipher(LDAP *ld) {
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
        if (reason != LDAP_SSL_LIBRARY_NOT_LOADED) print_tls_failure(reason);
    }
    return rc;
}

static void set_timeout(LDAP *ld, int option, int seconds) {
    struct timeval tv = {seconds, 0};
    ldap_set_option(ld, option, &tv);
}

/* A handle for the server: plain, or secured with ldaps:// or StartTLS.
 * NULL with the exit code in *rc when it cannot be had. */
static LDAP *open_handle(const struct options *o, int *rc) {
    *rc = LDAP_SUCCESS;
    if (o->ldaps || o->starttls) {
        *rc = start_ssl(o);
        if (*rc != LDAP_SUCCESS) return NULL;
    }
    LDAP *ld = o->ldaps ? ldap_ssl_init(o->host, o->port, o->label) : ldap_init(o->host, o->port);
    if (ld == NULL) {
        complain("cannot make a handle for %s:%d", o->host, o->port);
        *rc = LDAP_NO_MEMORY;
        return NULL;
    }
    set_timeout(ld, LDAP_OPT_TIMEOUT, o->op_timeout);
    if (o->net_timeout > 0) set_timeout(ld, LDAP_OPT_NETWORK_TIMEOUT, o->net_timeout);
    if (o->ciphers != NULL && (*rc = ldap_set_cipher(ld, o->ciphers)) != LDAP_SUCCESS) {
        print_outcome(NULL, "--ciphers", *rc);
        print_tls_failure(ldap_get_exterror(ld));
        ldap_unbind(ld);
        return NULL;
    }
    if (o->starttls) {
        char *retoid = NULL;
        struct berval *retdata = NULL;
        *rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, NULL, NULL, NULL, &retoid, &retdata);
        free(retoid);
        ber_bvfree(retdata);
        if (*rc == LDAP_SUCCESS) *rc = ldap_ssl_start(ld, NULL, NULL, o->label);
        if (*rc != LDAP_SUCCESS) {
            *rc = report_failure(ld, o, "StartTLS", *rc);
            ldap_unbind(ld);
            return NULL;
        }
    }
    return ld;
}

static struct berval *secret_bv(struct secret *s, struct berval *bv) {
    if (s->from == 0) return NULL;
    bv->bv_val = s->text;
    bv->bv_len = (ber_len_t)strlen(s->text);
    return bv;
}

/* Sends the operation and prints its answer; returns its result code. */
static int run_operation(LDAP *ld, struct options *o) {
    int rc;
    if (strcmp(o->operation, "whoami") == 0) {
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
    if (strcmp(o->operation, "passwd") == 0) {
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
        given.bv_len = (ber_len_t)strlen(o->value);
        value = &given;
    }
    char *retoid = NULL;
    struct berval *retdata = NULL;
    rc = ldap_extended_operation_s(ld, o->operation, value, NULL, NULL, &retoid, &retdata);
    if (rc == LDAP_SUCCESS) {
        print_outcome(ld, o->operation, rc);
    } else {
        rc = report_failure(ld, o, o->operation, rc);
    }
    if (retoid != NULL) printf("response name: %s\n", retoid);
    if (retdata != NULL) print_value("response value", retdata);
    free(retoid);
    ber_bvfree(retdata);
    return rc;
}

static int exit_status(int rc) {
    if (rc == LDAP_SUCCESS) return 0;
    if (rc < 0 || rc > 255) return 255;
    return rc;
}

static int run(struct options *o, int argc, char **argv) {
    int rc = parse_args(o, argc, argv);
    if (rc == 1) {
        fputs(usage_text, stdout);
        return fflush(stdout) == 0 ? 0 : LDAP_LOCAL_ERROR;
    }
    if (rc != 0) return rc;
    if ((rc = gather_secrets(o)) != 0) return rc;

    LDAP *ld = open_handle(o, &rc);
    if (ld == NULL) return exit_status(rc);
    if (o->binddn != NULL) {
        rc = ldap_simple_bind_s(ld, o->binddn, o->bindpw.from != 0 ? o->bindpw.text : NULL);
        if (rc != LDAP_SUCCESS) {
            rc = report_failure(ld, o, "bind", rc);
            ldap_unbind(ld);
            return exit_status(rc);
        }
    }
    rc = run_operation(ld, o);
    if (rc == LDAP_SUCCESS) print_cipher(ld);
    ldap_unbind(ld);
    return exit_status(rc);
}

int main(int argc, char **argv) {
    struct options o;
    int status = run(&o, argc, argv);
    wipe_bytes(&o, sizeof o);
    if (fflush(stdout) != 0 && status == 0) {
        complain("cannot write the output: %s", strerror(errno));
        status = LDAP_LOCAL_ERROR;
    }
    return status;
}
