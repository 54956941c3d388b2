/* What the parts of the qorldap tool share: the parsed command line and
 * the subcommands that live in files of their own (search.c, update.c).
 * Messages and the exit status are in report.h, base64 in value.h. */
#ifndef QORLDAP_TOOL_TOOL_H
#define QORLDAP_TOOL_TOOL_H

#include <ldap.h>
#include <stdint.h>
#include <stdio.h>

#include "report.h"
#include "secret.h"
#include "value.h"

#define MAX_CONTROLS 16 /* -e, -E, -M controls of one command line */
#define MAX_ATTRS 256   /* attributes a search may ask for */

/* A password and where it came from: the option letter that gave it. */
struct secret {
    char text[MAX_SECRET];
    char from;        /* 0: not given; else 'w', 'W', 'y', ... */
    const char *path; /* the file of a file option */
};

enum subcommand {
    CMD_NONE,
    CMD_SEARCH,
    CMD_COMPARE,
    CMD_ADD,
    CMD_MODIFY,
    CMD_DELETE,
    CMD_RENAME,
    CMD_WHOAMI,
    CMD_PASSWD,
    CMD_EXOP,
};

/* Output forms of search: ldapsearch's extended LDIF (no -L), -L, -LL,
 * -LLL, and one JSON object a line (--json). */
enum output_form { OUT_EXTENDED = 0, OUT_L = 1, OUT_LL = 2, OUT_LLL = 3, OUT_JSON = 4 };

struct options {
    enum subcommand cmd;
    const char *cmd_name;  /* as typed */
    const char *uri;       /* -H: one URI or a list */
    int uri_list;          /* -H goes to ldap_initialize: a list, or ldapi:// */
    const char *host;      /* -h */
    const char *port_text; /* -p */
    char host_buf[256];
    int port;
    int ldaps;
    int ldapi;             /* -H names an ldapi:// socket */
    int hostless;          /* -H has a URI without a host (DNS SRV, or localhost) */
    const char *binddn;    /* -D */
    struct secret bindpw;  /* -w, -W, -y */
    int starttls;          /* -Z: 1 try, 2 (-ZZ) require */
    const char *keydb;     /* -K, --keydb */
    struct secret keydbpw; /* --keydb-password-file */
    const char *stash;     /* --stash */
    const char *label;     /* --cert-label */
    const char *ciphers;   /* --ciphers */
    const char *tls_keypw_file; /* --tls-key-password-file: of TLS_KEY, without a key database */
    int policy;            /* --servers: a LDAP_POOL_* policy, -1 without (one handle) */
    const char *policy_name; /* as typed */
    int stats;             /* --stats: print the pool's counters at the end */
    const char *stats_path; /* --stats=FILE: there instead of the standard error */
    char pool_uri[300];    /* -h and -p as a URI for the pool */
    int op_timeout;        /* seconds, LDAPTIMEOUT */
    int net_timeout;       /* seconds, LDAPNETWORK_TIMEOUT or -o nettimeout; 0 for the library's */
    int verbose;           /* -v */
    int dry_run;           /* -n */
    int debug_given;       /* -d */
    unsigned int debug_mask;
    int time_limit;        /* -l, seconds; -1 not given */
    int size_limit;        /* -z, entries; -1 not given */
    int continue_on_error; /* -c */
    int managedsait;       /* -M: 1, -MM: 2 (critical) */
    /* SASL */
    const char *mech;      /* -Y */
    const char *authcid;   /* -U */
    const char *authzid;   /* -X */
    const char *realm;     /* -R */
    const char *secprops;  /* -O */
    int sasl_cleartext;    /* -O none / minssf=0: PLAIN and LOGIN in the clear */
    unsigned sasl_flags;   /* -I, -Q */
    /* controls from -e, -E and -M, made once the options are read */
    LDAPControl *controls[MAX_CONTROLS + 1];
    int ncontrols;
    const char *ext_args[MAX_CONTROLS];   /* -e and -E as given, read later */
    char ext_from[MAX_CONTROLS];          /* 'e' or 'E' */
    int next;
    /* search */
    const char *base;      /* -b */
    int scope;             /* -s */
    int deref;             /* -a */
    int attrsonly;         /* -A */
    enum output_form form; /* -L..., --json */
    int wrap;              /* -o ldif-wrap */
    int page_size;         /* -E pr=N; 0 for none */
    int page_prompt;       /* -E pr=N/prompt (the default) */
    int page_critical;
    const char *sort_keys; /* -E sss=... as given */
    int sort_critical;
    const char *filter;
    char *attrs[MAX_ATTRS + 1];
    /* compare */
    int quiet;             /* compare -z */
    const char *dn;        /* compare, rename: the entry */
    const char *assertion; /* compare: attr:value or attr::base64 */
    /* modify, add, delete, rename */
    int add_default;       /* modify -a, add */
    const char *file;      /* -f */
    char **args;           /* delete's DNs, rename's dn and rdn, when given */
    int nargs;
    int deleteoldrdn;      /* rename -r */
    const char *newsuperior; /* rename -s */
    /* whoami, passwd, exop */
    const char *exop_oid;
    char *value;           /* the request value of an OID operation */
    int value_len;
    int value_owned;       /* value is a block of its own (decoded base64) */
    char *config_uri;      /* the client configuration's URI, when -H, -h and -p are not given */
    char *config_base;     /* its BASE, when search has no -b */
    char *user;            /* passwd: whose password changes */
    struct secret oldpw;   /* -a, -A, -t */
    struct secret newpw;   /* -s, -S, -T */
};

/* The outcome of a step (success on the standard output, failure on the
 * standard error with the matched DN and diagnostic message). */
void print_outcome(LDAP *ld, const char *what, int rc);
/* A failed step: its outcome and the TLS toolkit's reason; returns the code
 * to exit with (-1 made the handle's code). */
int report_failure(LDAP *ld, const struct options *o, const char *what, int rc);
/* options.c: parse_args reads the command line into o (0, 1 for --help,
 * or USAGE_EXIT after saying why); gather_secrets reads the password files
 * and asks the prompts (0 or USAGE_EXIT); print_usage prints --help. OIDs
 * are checked with qorldap_is_numeric_oid (common/syntax.h). */
int parse_args(struct options *o, int argc, char **argv);
int gather_secrets(struct options *o);
void print_usage(void);

/* connect.c: make_handle makes the handle for the server(s), not connected
 * (NULL with the exit code in *rc); make_controls makes the controls of
 * -M, -e and -E into o->controls; start_tls runs StartTLS (-Z, -ZZ);
 * do_bind binds, simple or SASL. Each returns 0 or the code to exit with,
 * having said why. print_value prints a response value, as text or in hex;
 * print_cipher the negotiated TLS cipher suite. */
LDAP *make_handle(const struct options *o, int *rc);
/* 1 when a key database option (-K, --keydb-password-file, --stash,
 * --cert-label, --ciphers) is given: TLS then comes from the key database;
 * else from the library's settings (ldap.conf, LDAPTLS_* variables). */
int uses_keydb(const struct options *o);
int make_controls(LDAP *ld, struct options *o);
int start_tls(LDAP *ld, const struct options *o);
int do_bind(LDAP *ld, struct options *o);
void print_value(const char *label, const struct berval *bv);
void print_cipher(LDAP *ld);

/* The answers a SASL bind's questions get (-U, -X, -R, the bind password,
 * the terminal), made for o by sasl_answers_new (NULL when memory runs
 * out) and wiped and released by sasl_answers_free; sasl_interact is the
 * interaction procedure that reads them. upper_mech copies -Y's mechanism
 * in capitals into mech (size bytes). */
struct sasl_answers;
struct sasl_answers *sasl_answers_new(const struct options *o);
void sasl_answers_free(struct sasl_answers *answers);
int sasl_interact(LDAP *ld, unsigned flags, void *defaults, void *records);
void upper_mech(char *mech, size_t size, const char *given);

/* qorldap.c: runs the subcommand on the bound handle ld (NULL in a dry
 * run) and prints what it answers; returns the code to exit with. */
int run_subcommand(LDAP *ld, struct options *o);

/* pool.c: with --servers, runs the subcommand on a connection of a pool
 * made from the servers of -H with the policy chosen, bound with the bind
 * options; with --stats prints the pool's counters at the end. Returns the
 * code to exit with. */
int run_pooled(struct options *o);

/* The subcommands in their files: each returns the code to exit with. */
int run_search(LDAP *ld, struct options *o);
int run_compare(LDAP *ld, struct options *o);
int run_update(LDAP *ld, struct options *o); /* add, modify, delete, rename */
/* With -n (a dry run) each is called with ld NULL: it shows what would be
 * done and sends nothing. */

#endif
