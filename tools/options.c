/* qorldap's command line: the options every subcommand takes and those of
 * each subcommand, with ldap-utils' letters and meanings, read into struct
 * options and checked before anything is sent; the usage text of --help;
 * the passwords read from their files and prompts. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <ldap.h>
#include <ldap_pool.h>
#include <limits.h>
#include <pathenv.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syntax.h"
#include "tool.h"

/* A default only: parse_args stores it before reading options, and check_options lets LDAPTIMEOUT
   replace it. */
#define DEFAULT_OP_TIMEOUT 60 /* seconds a request may wait for its answer */
/* 24 * 60 * 60, one day. It is the upper bound for both timeout variables, and it also stands for
   "no limit" in -o nettimeout, whose field uses 0 for "not given". */
#define MAX_TIMEOUT 86400

/* The long-only options. */
enum {
    OPT_HELP = 256,
    OPT_KEYDB_PASSWORD_FILE,
    OPT_STASH,
    OPT_CERT_LABEL,
    OPT_CIPHERS,
    OPT_TLS_KEY_PASSWORD_FILE,
    OPT_JSON,
    OPT_SERVERS,
    OPT_STATS,
};

static const char usage_text[] =
    "usage: " PROGRAM " [options] search [-b base] [-s base|one|sub|children]\n"
    "                 [-a never|always|search|find] [-A] [-L|-LL|-LLL|--json] [filter [attrs...]]\n"
    "       " PROGRAM " [options] compare [-z] DN attr:value|attr::b64value\n"
    "       " PROGRAM " [options] add [-c] [-f file]\n"
    "       " PROGRAM " [options] modify [-a] [-c] [-f file]\n"
    "       " PROGRAM " [options] delete [-c] [-f file] [DN...]\n"
    "       " PROGRAM " [options] rename [-r] [-s newsuperior] [-c] [-f file] [DN newRDN]\n"
    "       " PROGRAM " [options] whoami\n"
    "       " PROGRAM " [options] passwd [-a oldpw | -A | -t oldpwfile]\n"
    "                                [-s newpw | -S | -T newpwfile] [user]\n"
    "       " PROGRAM " [options] exop OID[:value|::b64value]\n"
    "       " PROGRAM " [options] OID [value]\n"
    "\n"
    "One LDAP client for every directory operation, with ldap-utils' option letters.\n"
    "\n"
    "Subcommands:\n"
    "  search          search and print the entries as LDIF (as ldapsearch does) or JSON\n"
    "  compare         does the entry DN hold the value? prints TRUE (exit 6) or FALSE (exit 5)\n"
    "  add             add the entries of LDIF records (as ldapadd does)\n"
    "  modify          apply LDIF change records (as ldapmodify does)\n"
    "  delete          delete the entries DN..., or those named a line each in the file\n"
    "  rename          give the entry DN the RDN newRDN (as ldapmodrdn does)\n"
    "  whoami          ask the server who the connection is bound as\n"
    "  passwd [user]   change the password of user (a DN; default: the bound user)\n"
    "  exop OID        send the extended operation OID with its value\n"
    "  OID [value]     the same, the value given as a second argument\n"
    "\n"
    "Options of every subcommand (before or after it):\n"
    "  -H URI          server URI, ldap://host[:port], ldaps://host[:port] or ldapi://path\n"
    "                  (a Unix-domain socket, its absolute path percent-encoded, e.g.\n"
    "                  ldapi://%2Frun%2Fslapd%2Fldapi; ldapi:/// for /var/run/slapd/ldapi),\n"
    "                  or a list of them separated by spaces or commas, tried in order\n"
    "                  (default: URI of ldap.conf(5), or ldap://localhost:389)\n"
    "                  A URI without a host, ldap:///dc=example,dc=com, stands for the\n"
    "                  servers of the DNS SRV records of _ldap._tcp.example.com\n"
    "  --servers POLICY  run through a pool of connections to the servers of -H, chosen by\n"
    "                  POLICY: failover (the first that answers), round-robin, fewest (the\n"
    "                  fewest connections) or fastest (the fastest to connect lately)\n"
    "  --stats         with --servers: print the pool's counters of the run as one JSON\n"
    "                  object at the end, on the standard error\n"
    "  --stats=FILE    the same, into FILE\n"
    "  -h host         server host (default localhost); not with -H\n"
    "  -p port         server port (default 389); not with -H\n"
    "  -Z              try StartTLS on the ldap:// connection; go on in the clear when the\n"
    "                  server refuses it\n"
    "  -ZZ             require StartTLS: stop when it fails\n"
    "  -x              simple bind (the default unless -Y is given)\n"
    "  -D binddn       bind as binddn\n"
    "  -w password     bind password (seen by every user of the machine: prefer -W, -y)\n"
    "  -W              prompt for the bind password, without echo\n"
    "  -y file         read the bind password from file (its whole contents)\n"
    "  -Y mech         SASL bind with the mechanism mech (EXTERNAL, PLAIN, or a plugin's)\n"
    "  -U authcid      SASL authentication identity (user name)\n"
    "  -X authzid      SASL authorisation identity\n"
    "  -R realm        SASL realm\n"
    "  -O secprops     SASL security properties; 'none' or 'minssf=0' lets PLAIN run\n"
    "                  without TLS\n"
    "  -I              SASL interactive: ask for everything; -Q quiet: ask for nothing\n"
    "  -M              ManageDsaIT control; -MM makes it critical\n"
    "  -e [!]ext       a control: [!]OID[=value|:value|::b64value], [!]manageDSAit,\n"
    "                  [!]assert=filter, [!]preread[=attrs], [!]postread[=attrs];\n"
    "                  '!' makes it critical\n"
    "  -E [!]ext       the same, and for search: pr=N[/prompt|noprompt] (pages of N\n"
    "                  entries), sss=[-]attr[:rule][/[-]attr[:rule]...] (server-side sort)\n"
    "  -l seconds      time limit of a search (0 or none: no limit; max)\n"
    "  -z entries      size limit of a search (0 or none: no limit; max)\n"
    "  -o nettimeout=N seconds to connect (none, max)\n"
    "  -o ldif-wrap=N  search: fold LDIF lines at N columns (default 78; no: never)\n"
    "  -v              verbose: say what is done on the standard error\n"
    "  -n              dry run: show what would be done and send nothing\n"
    "  -d level        trace the library on the standard error (a number; see ldap_debug)\n"
    "  -P 3            LDAP version 3, the only one\n"
    "  -N              accepted for habit's sake (no reverse lookup is ever made)\n"
    "\n"
    "search options (after search):\n"
    "  -b base         the base of the search (default: BASE of ldap.conf(5), or \"\")\n"
    "  -s scope        base, one, sub (the default) or children\n"
    "  -a deref        alias dereferencing: never (the default), always, search or find\n"
    "  -A              attribute types only, no values\n"
    "  -L              LDIF version 1 with comments; -LL without comments; -LLL without\n"
    "                  the version line either (no -L: extended LDIF, as ldapsearch prints it)\n"
    "  --json          one JSON object a line: {\"dn\": ..., \"attributes\": {...}}\n"
    "  filter          an RFC 4515 filter (default (objectclass=*)); attrs: the\n"
    "                  attributes to return (default all user attributes; 1.1 for none)\n"
    "\n"
    "compare options:  -z  quiet: print nothing, only the exit status tells\n"
    "modify/add/delete/rename options:\n"
    "  -f file         read the LDIF records (delete, rename: the DNs) from file instead of\n"
    "                  the standard input\n"
    "  -c              go on after a failing record\n"
    "  -a              (modify) records without changetype are additions\n"
    "  -r              (rename) remove the old RDN's values from the entry\n"
    "  -s newsuperior  (rename) move the entry below newsuperior\n"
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
    "TLS (with an ldaps:// URI or -Z): without any of the options below, as ldap-utils:\n"
    "  the library's settings, TLS_CACERT, TLS_CACERTDIR, TLS_CERT, TLS_KEY, TLS_REQCERT,\n"
    "  TLS_CRLFILE, ... of ldap.conf and ldaprc or the LDAPTLS_* variables (LDAPTLS_CACERT,\n"
    "  ...); without a CA setting, the system's trust store. Any of the key database\n"
    "  options takes TLS from a key database instead:\n"
    "  -K, --keydb FILE            key database (PKCS#12): the authorities trusted\n"
    "                              for the server and any client certificate\n"
    "                              (default /usr/ldap/lib/ldapkey.kdb)\n"
    "  --keydb-password-file FILE  its password, the first line of FILE\n"
    "  --stash FILE                take its password from its stash file FILE, the\n"
    "                              key database's name with the extension .sth\n"
    "                              (what happens without --keydb-password-file)\n"
    "  --cert-label LABEL          present the client certificate labelled LABEL\n"
    "  --ciphers SPECS             offer only these TLS 1.2 suites (two hex digits each)\n"
    "  without a key database:\n"
    "  --tls-key-password-file FILE  the password of the encrypted client key of\n"
    "                              TLS_KEY (LDAPTLS_KEY): FILE's contents, line end left out\n"
    "\n"
    "  --help          print this help and exit\n"
    "\n"
    "Environment: LDAPTIMEOUT (seconds a request waits for its answer, default 60),\n"
    "LDAPNETWORK_TIMEOUT (seconds to connect and finish the TLS handshake, default 30);\n"
    "LDAPURI, LDAPBASE and ldap.conf(5)'s files (unless LDAPNOINIT is set).\n"
    "Exit status: 0 on success; the LDAP result code on failure (255 at most); compare:\n"
    "6 true, 5 false; 84 for LDIF input that does not read (its line is named);\n"
    "89 for bad usage, an unreadable file or no password at a prompt (nothing sent).\n";

/* The options every subcommand takes, before or after its name. */
#define COMMON_LETTERS "H:h:p:D:w:Wy:xZK:l:e:E:Mvnd:o:Y:U:X:R:O:IQNP:"
static const char global_optstring[] = "+:" COMMON_LETTERS "z:";
static const struct option longopts[] = {
    {"help", no_argument, NULL, OPT_HELP},
    {"keydb", required_argument, NULL, 'K'},
    {"keydb-password-file", required_argument, NULL, OPT_KEYDB_PASSWORD_FILE},
    {"stash", required_argument, NULL, OPT_STASH},
    {"cert-label", required_argument, NULL, OPT_CERT_LABEL},
    {"ciphers", required_argument, NULL, OPT_CIPHERS},
    {"tls-key-password-file", required_argument, NULL, OPT_TLS_KEY_PASSWORD_FILE},
    {"json", no_argument, NULL, OPT_JSON},
    {"servers", required_argument, NULL, OPT_SERVERS},
    {"stats", optional_argument, NULL, OPT_STATS},
    {NULL, 0, NULL, 0},
};

/* Each subcommand: its name, its own letters (which take precedence over
 * the common ones: compare's -z is ldapcompare's quiet mode, not a size
 * limit) and whether it takes the common -z. */
struct command {
    /* Compared with strcmp in parse_args, so the case must match, and printed by getopt_error when
       it lists the owners of a letter. */
    const char *name;
    enum subcommand cmd;
    /* The layout matters: a ':' first, then the subcommand's own letters, then COMMON_LETTERS,
       then "z:" except for compare. getopt_error finds the own letters by cutting that tail off by
       its length. A letter of its own that is also in the tail wins, as getopt takes the first
       match in the string. */
    const char *optstring;
};
/* A new subcommand needs a row here, a value of enum subcommand, its cases in own_option and
   operands, and a place in the messages of parse_args that list the operations. If its row lacks
   the final "z:", as compare's does, the length sum in getopt_error needs an exception too. */
static const struct command commands[] = {
    {"search", CMD_SEARCH, ":b:s:a:AL" COMMON_LETTERS "z:"},
    {"compare", CMD_COMPARE, ":z" COMMON_LETTERS},
    {"add", CMD_ADD, ":cf:" COMMON_LETTERS "z:"},
    {"modify", CMD_MODIFY, ":acf:" COMMON_LETTERS "z:"},
    {"delete", CMD_DELETE, ":cf:" COMMON_LETTERS "z:"},
    {"rename", CMD_RENAME, ":rs:cf:" COMMON_LETTERS "z:"},
    {"whoami", CMD_WHOAMI, ":" COMMON_LETTERS "z:"},
    {"passwd", CMD_PASSWD, ":a:As:St:T:" COMMON_LETTERS "z:"},
    {"exop", CMD_EXOP, ":" COMMON_LETTERS "z:"},
};
#define N_COMMANDS (sizeof commands / sizeof commands[0])


/* Reports what getopt_long refused: c is '?' (an unknown option, or a long
 * option given an argument it does not take) or ':' (a missing argument).
 * optopt is the letter of a short option, 0 for an unknown long option, and
 * the value of a known long one; the long option itself is the last
 * argument read. where names the subcommand ("" before it). At the top
 * level a letter that belongs to subcommands is named with them. Returns
 * USAGE_EXIT. */
static int getopt_error(int c, char **argv, const char *where) {
    /* optind already points past the argument getopt refused, so the one before it holds the
       option's text. The empty string stands in when nothing has been read. */
    const char *arg = optind > 0 && argv[optind - 1] != NULL ? argv[optind - 1] : "";
    /* The last test is for --keydb without its file: its value is the letter 'K', so optopt alone
       looks like a short option, and only the "--" of the argument shows how it was typed. */
    int is_long = optopt == 0 || optopt >= 256 || (c == ':' && strncmp(arg, "--", 2) == 0);
    char name[256];
    if (is_long) {
        /* Cuts the value off, so --json=x is named as '--json'. At most 200 characters are kept,
           which fits name with room to spare. */
        size_t n = strcspn(arg, "=");
        snprintf(name, sizeof name, "%.*s", (int)(n > 200 ? 200 : n), arg);
    } else {
        /* A byte that can't be printed is shown as '?' so that it doesn't reach the terminal raw. */
        snprintf(name, sizeof name, "-%c", isprint(optopt) ? optopt : '?');
    }
    if (c == ':') return usage_error("%soption '%s' needs an argument", where, name);
    if (is_long && optopt != 0) return usage_error("%soption '%s' takes no argument", where, name);
    /* Only before the subcommand, where the caller passes an empty where, is this hint useful. The
       ':' is left out because the option strings contain it as punctuation, and the search below
       would find it in them. */
    if (!is_long && *where == '\0' && optopt != ':') {
        /* Which subcommands have this letter of their own? */
        char owners[128] = "";
        for (size_t i = 0; i < N_COMMANDS; i++) {
            const char *own = commands[i].optstring + 1;
            /* The length of the own part alone. For add the string after its first ':' is "cf:"
               plus the common tail, which leaves 3; for compare, whose tail has no "z:", the next
               line works it out again and gets 1, the "z". */
            size_t own_len = strlen(own) - strlen(COMMON_LETTERS "z:");
            if (commands[i].cmd == CMD_COMPARE) own_len = strlen(own) - strlen(COMMON_LETTERS);
            const char *hit = memchr(own, optopt, own_len);
            /* Collects the names in table order: -r given too early yields "goes after rename",
               and -s yields "goes after search, rename, passwd". owners is filled with strcat and
               no length check, so its size must stay above the sum of all names and separators
               when the table grows. */
            if (hit != NULL) {
                if (owners[0] != '\0') strcat(owners, ", ");
                strcat(owners, commands[i].name);
            }
        }
        if (owners[0] != '\0') return usage_error("option '%s' goes after %s", name, owners);
    }
    return usage_error("%sunknown option '%s'", where, name);
}

/* Notes that option letter from gives the secret s. Returns 0, or
 * USAGE_EXIT when another option gave it already. */
static int claim_secret(struct secret *s, char from, const char *what, const char *letters) {
    /* A from of 0 means no option has claimed the secret, which is how memset in parse_args leaves
       it. The same letter twice is accepted, and the later argument then replaces the earlier one;
       a different letter is refused, as it would be unclear which source counts. */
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
    /* A password that is too long is refused, not cut short, since a shortened one would only fail
       later as a wrong password. The limit leaves room for the closing NUL: the longest accepted
       is MAX_SECRET - 1 bytes. */
    if (n >= MAX_SECRET) {
        wipe_bytes(arg, n);
        return usage_error("-%c: the password is longer than %d bytes", from, MAX_SECRET - 1);
    }
    /* The copy has to come before the wipe, as arg points into argv itself. From here on the text
       in s is the one to use. */
    memcpy(s->text, arg, n + 1);
    wipe_bytes(arg, n);
    return 0;
}

/* Fills the secret s from its prompt or file, when one was chosen. For the
 * new password the prompt asks twice. Returns 0 or USAGE_EXIT. */
static int fetch_secret(struct secret *s, const char *prompt, const char *again, int first_line) {
    /* Rebuilds the option as typed, such as "-y", for the messages of the prompt and file readers.
       With from still 0 it is just "-", but then neither branch below uses it. */
    char option[3] = {'-', s->from, '\0'};
    /* The three capital letters are the options that ask: -W for the bind password, -A for the old
       one and -S for the new one. The rest either hold their text already (-w, -a, -s) or carry a
       path. */
    if (s->from == 'W' || s->from == 'A' || s->from == 'S') {
        if (secret_from_prompt(s->text, option, prompt) != 0) return USAGE_EXIT;
        if (again == NULL) return 0;
        char confirm[MAX_SECRET];
        int rc = secret_from_prompt(confirm, option, again);
        /* The comparison is made before confirm is wiped and its result kept, so the wipe happens
           on every way out of this block, also when the second prompt failed. */
        int same = rc == 0 && strcmp(confirm, s->text) == 0;
        wipe_bytes(confirm, sizeof confirm);
        if (rc != 0) return USAGE_EXIT;
        if (!same) {
            /* A mismatch also clears the first entry, so that a rejected password doesn't linger
               in the options. */
            wipe_bytes(s->text, sizeof s->text);
            complain("%s: the passwords entered do not match", option);
            return USAGE_EXIT;
        }
        return 0;
    }
    /* Covers both a secret nobody asked for and one taken from the command line: neither has a
       path, and text is left as it is. */
    if (s->path == NULL) return 0;
    /* 'k' is no option letter but a mark set by common_option, as this option has only a long
       name. */
    const char *name = s->from == 'k' ? "--keydb-password-file" : option;
    return secret_from_file(s->text, s->path, name, first_line) == 0 ? 0 : USAGE_EXIT;
}

/* Parses a number of seconds from the environment variable name into *out;
 * unset or empty leaves *out. Returns 0 or USAGE_EXIT. */
static int timeout_from_env(const char *name, int *out) {
    const char *text = getenv(name);
    if (text == NULL || *text == '\0') return 0;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    /* The value must be used up to its end: "30s" stops at the 's' and is refused. Blanks alone
       are refused as well, since strtol then converts nothing and leaves end at the start. 0 is
       out of range here, so it can't be used to mean "no limit". */
    if (errno != 0 || *end != '\0' || v <= 0 || v > MAX_TIMEOUT) {
        return usage_error("%s: '%s' is no number of seconds from 1 to %d", name, text, MAX_TIMEOUT);
    }
    *out = (int)v;
    return 0;
}

/* Returns 0 or -1 and leaves the message to the caller. *port is written only on success, so a
   refused text leaves the default in place. */
static int parse_port(const char *text, int *port) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *text == '\0' || *end != '\0' || v <= 0 || v > 65535) return -1;
    *port = (int)v;
    return 0;
}

/* A count or limit: a number from 0 to INT_MAX, "none" (0) or "max"
 * (INT_MAX). Returns 0 or -1. */
static int parse_limit(const char *text, int *out) {
    /* The result is 0 or more whenever this succeeds, which lets parse_args use -1 in time_limit
       and size_limit for "not given". "unlimited" is taken as another word for "none". */
    if (strcmp(text, "none") == 0 || strcmp(text, "unlimited") == 0) {
        *out = 0;
        return 0;
    }
    if (strcmp(text, "max") == 0) {
        *out = INT_MAX;
        return 0;
    }
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    /* The empty text needs its own test: strtol converts nothing, returns 0 and sets end to the
       closing NUL, which would otherwise pass as a valid 0. The comparison with INT_MAX keeps the
       cast below from cutting a 64-bit long. */
    if (errno != 0 || *text == '\0' || *end != '\0' || v < 0 || v > INT_MAX) return -1;
    *out = (int)v;
    return 0;
}

/* True when an ldapi:// URL's socket path can be connected to: absolute and
 * within sun_path's 107 bytes (none: the library's default socket). */
static int ldapi_path_ok(const LDAPURLDesc *u) {
    return u->lud_host == NULL || (u->lud_host[0] == '/' && strlen(u->lud_host) <= 107);
}

/* Takes -H apart with the library's URL parser: one ldap:// or ldaps:// URI
 * with a host gives the host and port (the handle is made for them, with a
 * client certificate label when it is ldaps://); a list, an ldapi:// URI or
 * a URI without a host (ldap:///dc=example,dc=com: the servers of the DNS
 * SRV records of example.com) is handed to ldap_initialize as it is. Returns 0 or USAGE_EXIT. */
static int parse_uri(struct options *o) {
    LDAPURLDesc *lud = NULL;
    if (ldap_url_parse_list(o->uri, &lud) != LDAP_SUCCESS) {
        return usage_error("-H: '%s' is no ldap://host[:port] or ldaps://host[:port] URI", o->uri);
    }
    int rc = 0, any_ldaps = 0, all_ldaps = 1, any_ldapi = 0;
    for (LDAPURLDesc *u = lud; u != NULL && rc == 0; u = u->lud_next) {
        int is_ldapi = strcmp(u->lud_scheme, "ldapi") == 0;
        any_ldapi |= is_ldapi;
        if (is_ldapi && !ldapi_path_ok(u)) {
            rc = usage_error("-H: '%s': an ldapi:// socket path is absolute and at most 107 bytes", o->uri);
        } else if (u->lud_host != NULL && strlen(u->lud_host) >= sizeof o->host_buf) {
            rc = usage_error("-H: '%s': the host name is too long", o->uri);
        }
        /* No host: the servers DNS names for the DN's domain, or localhost. */
        if (!is_ldapi && (u->lud_host == NULL || u->lud_host[0] == '\0')) o->hostless = 1;
        int is_ldaps = strcmp(u->lud_scheme, "ldaps") == 0;
        any_ldaps |= is_ldaps;
        all_ldaps &= is_ldaps;
    }
    if (rc == 0) {
        o->uri_list = lud->lud_next != NULL || any_ldapi || o->hostless;
        o->ldaps = any_ldaps;
        o->ldapi = any_ldapi;
        if (o->uri_list && any_ldaps && !all_ldaps) {
            rc = usage_error("-H: '%s': a list is all ldap:// or all ldaps://", o->uri);
        }
        snprintf(o->host_buf, sizeof o->host_buf, "%s", lud->lud_host != NULL ? lud->lud_host : "localhost");
        o->host = o->host_buf;
        o->port = lud->lud_port;
    }
    ldap_free_urldesc(lud);
    return rc;
}

static int is_oid(const char *s) { return qorldap_is_numeric_oid(s, strlen(s)); }

/* -o name=value. Returns 0 or USAGE_EXIT. */
static int parse_o_option(struct options *o, const char *arg) {
    const char *eq = strchr(arg, '=');
    /* Without a '=' the whole argument is the name and the value is empty, which both options
       below refuse. Comparing the length first makes the match exact: "net=5" is no short form of
       nettimeout. */
    size_t n = eq != NULL ? (size_t)(eq - arg) : strlen(arg);
    const char *value = eq != NULL ? eq + 1 : "";
    if (n == strlen("nettimeout") && strncmp(arg, "nettimeout", n) == 0) {
        int v;
        if (parse_limit(value, &v) != 0 || v > MAX_TIMEOUT) {
            return usage_error("-o nettimeout: '%s' is no number of seconds (none, max)", value);
        }
        /* 0 is turned into the largest timeout because a net_timeout of 0 means "not given" to
           check_options, which would then read LDAPNETWORK_TIMEOUT. So -o nettimeout=none gives
           86400 and overrides the variable. */
        o->net_timeout = v == 0 || v == INT_MAX ? MAX_TIMEOUT : v;
        return 0;
    }
    if (n == strlen("ldif-wrap") && (strncmp(arg, "ldif-wrap", n) == 0 || strncmp(arg, "ldif_wrap", n) == 0)) {
        int v;
        /* "no" has to be tested first, as parse_limit would refuse it. "none", 0 and "max" do pass
           parse_limit but are refused by the range test, since a width has to be a real number of
           columns. */
        if (strcmp(value, "no") == 0) {
            o->wrap = LDAP_LDIF_WRAP_NONE;
        } else if (parse_limit(value, &v) == 0 && v > 0 && v != INT_MAX) {
            o->wrap = v;
        } else {
            return usage_error("-o ldif-wrap: '%s' is no number of columns or 'no'", value);
        }
        return 0;
    }
    return usage_error("-o: unknown option '%.*s': nettimeout or ldif-wrap", (int)(n > 100 ? 100 : n), arg);
}

/* -d level: a number (decimal, or hex after 0x). A mask of the library's
 * trace levels (see ldap_debug(3)) is taken as it is; any other nonzero
 * number, as the levels of ldap-utils, turns on every trace. */
static int parse_debug(struct options *o, const char *text) {
    char *end;
    errno = 0;
    /* Base 0 lets the prefix choose: 0x for hex and, as strtoll has it, a leading 0 for octal, so
       010 is 8. */
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || *text == '\0' || *end != '\0') return usage_error("-d: '%s' is no number", text);
    unsigned long long mask = (unsigned long long)v & 0xffffffffULL;
    /* Set for -d 0 as well, so that an explicit 0 can be told from no -d at all, which leaves the
       same mask of 0. */
    o->debug_given = 1;
    if (v == 0) {
        /* A mask counts as the library's own only when it is positive, has a bit in its upper 16
           bits and none in its lower 16. 0x10000 is kept as it is; 255, 0x10001 and -1 all fall to
           the last branch and get the four levels named there. */
        o->debug_mask = 0;
    } else if (v > 0 && (mask & 0xffff0000ULL) != 0 && (mask & 0xffffULL) == 0) {
        o->debug_mask = (unsigned int)mask;
    } else {
        o->debug_mask = LDAP_DEBUG_TRACE | LDAP_DEBUG_ERROR | LDAP_DEBUG_XLATE | LDAP_DEBUG_CORE;
    }
    return 0;
}

/* --servers POLICY: the pool's policy by its name. Returns 0 or USAGE_EXIT. */
static int parse_policy(struct options *o, const char *name) {
    static const struct {
        const char *name;
        int policy;
    } policies[] = {
        {"failover", LDAP_POOL_FAILOVER},
        {"round-robin", LDAP_POOL_ROUND_ROBIN},
        {"fewest", LDAP_POOL_FEWEST},
        {"fastest", LDAP_POOL_FASTEST},
    };
    for (size_t i = 0; i < sizeof policies / sizeof policies[0]; i++) {
        if (strcasecmp(name, policies[i].name) == 0) {
            o->policy = policies[i].policy;
            o->policy_name = policies[i].name;
            return 0;
        }
    }
    return usage_error("--servers: '%s' is no policy: failover, round-robin, fewest or fastest", name);
}

/* The options every subcommand takes. Returns 0 when c was one of them and
 * was taken, USAGE_EXIT when it was refused, -1 when c is not one of them. */
static int common_option(struct options *o, int c, char *arg) {
    int rc;
    switch (c) {
        case 'H': o->uri = arg; return 0;
        case 'h': o->host = arg; return 0;
        case 'p': o->port_text = arg; return 0;
        case 'D': o->binddn = arg; return 0;
        case 'x': return 0;
        case 'Z': o->starttls = o->starttls < 2 ? o->starttls + 1 : 2; return 0;
        case 'K': o->keydb = arg; return 0;
        case 'M': o->managedsait = o->managedsait < 2 ? o->managedsait + 1 : 2; return 0;
        case 'v': o->verbose = 1; return 0;
        case 'n': o->dry_run = 1; return 0;
        case 'N': return 0;
        case 'I': o->sasl_flags = LDAP_SASL_INTERACTIVE; return 0;
        case 'Q': o->sasl_flags = LDAP_SASL_QUIET; return 0;
        case 'Y': o->mech = arg; return 0;
        case 'U': o->authcid = arg; return 0;
        case 'X': o->authzid = arg; return 0;
        case 'R': o->realm = arg; return 0;
        case 'O': o->secprops = arg; return 0;
        case 'd': return parse_debug(o, arg);
        case 'o': return parse_o_option(o, arg);
        case 'P':
            if (strcmp(arg, "3") != 0) return usage_error("-P: '%s': only LDAP version 3 is spoken", arg);
            return 0;
        case 'l':
            if (parse_limit(arg, &o->time_limit) != 0) {
                return usage_error("-l: '%s' is no number of seconds (none, max)", arg);
            }
            return 0;
        case 'z':
            if (parse_limit(arg, &o->size_limit) != 0) {
                return usage_error("-z: '%s' is no number of entries (none, max)", arg);
            }
            return 0;
        case 'e':
        case 'E':
            if (o->next == MAX_CONTROLS) return usage_error("-%c: at most %d extensions", c, MAX_CONTROLS);
            o->ext_args[o->next] = arg;
            o->ext_from[o->next++] = (char)c;
            return 0;
        case OPT_SERVERS: return parse_policy(o, arg);
        case OPT_STATS:
            o->stats = 1;
            o->stats_path = arg;
            if (arg != NULL && *arg == '\0') return usage_error("--stats=FILE: the file name is empty");
            return 0;
        case OPT_STASH: o->stash = arg; return 0;
        case OPT_CERT_LABEL: o->label = arg; return 0;
        case OPT_CIPHERS: o->ciphers = arg; return 0;
        case OPT_TLS_KEY_PASSWORD_FILE: o->tls_keypw_file = arg; return 0;
        case 'w':
            if ((rc = claim_secret(&o->bindpw, 'w', "bind password", "-w, -W and -y")) != 0) return rc;
            return take_argument_secret(&o->bindpw, arg, 'w');
        case 'W':
            return claim_secret(&o->bindpw, 'W', "bind password", "-w, -W and -y");
        case 'y':
            if ((rc = claim_secret(&o->bindpw, 'y', "bind password", "-w, -W and -y")) != 0) return rc;
            o->bindpw.path = arg;
            return 0;
        case OPT_KEYDB_PASSWORD_FILE:
            o->keydbpw.from = 'k';
            o->keydbpw.path = arg;
            return 0;
        default: return -1;
    }
}

/* The options of search: -b, -A, -L, --json, -s, -a. */
static int search_option(struct options *o, int c, char *arg) {
    switch (c) {
        case 'b': o->base = arg; return 0;
        case 'A': o->attrsonly = 1; return 0;
        case 'L': o->form = o->form < OUT_LLL ? o->form + 1 : OUT_LLL; return 0;
        case OPT_JSON: o->form = OUT_JSON; return 0;
        case 's':
            if (strcasecmp(arg, "base") == 0) o->scope = LDAP_SCOPE_BASE;
            else if (strcasecmp(arg, "one") == 0) o->scope = LDAP_SCOPE_ONELEVEL;
            else if (strcasecmp(arg, "sub") == 0) o->scope = LDAP_SCOPE_SUBTREE;
            else if (strcasecmp(arg, "children") == 0) o->scope = LDAP_SCOPE_CHILDREN;
            else return usage_error("search: -s: '%s' is no scope: base, one, sub or children", arg);
            return 0;
        case 'a':
            if (strcasecmp(arg, "never") == 0) o->deref = LDAP_DEREF_NEVER;
            else if (strcasecmp(arg, "always") == 0) o->deref = LDAP_DEREF_ALWAYS;
            else if (strcasecmp(arg, "search") == 0) o->deref = LDAP_DEREF_SEARCHING;
            else if (strcasecmp(arg, "find") == 0) o->deref = LDAP_DEREF_FINDING;
            else return usage_error("search: -a: '%s' is none of never, always, search, find", arg);
            return 0;
        default: return -1;
    }
}

/* The options of add, modify, delete and rename: -c, -f; modify's -a;
 * rename's -r and -s. */
static int update_option(struct options *o, int c, char *arg) {
    switch (c) {
        case 'c': o->continue_on_error = 1; return 0;
        case 'f': o->file = arg; return 0;
        case 'a':
            if (o->cmd != CMD_MODIFY) return -1;
            o->add_default = 1;
            return 0;
        case 'r':
            if (o->cmd != CMD_RENAME) return -1;
            o->deleteoldrdn = 1;
            return 0;
        case 's':
            if (o->cmd != CMD_RENAME) return -1;
            o->newsuperior = arg;
            return 0;
        default: return -1;
    }
}

/* One of the three options of a password: given on the command line (-a,
 * -s), asked for (-A, -S), or read from a file (-t, -T). */
static int password_option(struct secret *s, int c, char *arg, int given, int file, const char *what,
                           const char *letters) {
    int rc = claim_secret(s, (char)c, what, letters);
    if (rc != 0) return rc;
    if (c == given) return take_argument_secret(s, arg, (char)c);
    if (c == file) s->path = arg;
    return 0;
}

/* The options of passwd: the old password (-a, -A, -t) and the new one
 * (-s, -S, -T). */
static int passwd_option(struct options *o, int c, char *arg) {
    switch (c) {
        case 'a':
        case 'A':
        case 't': return password_option(&o->oldpw, c, arg, 'a', 't', "old password", "-a, -A and -t");
        case 's':
        case 'S':
        case 'T': return password_option(&o->newpw, c, arg, 's', 'T', "new password", "-s, -S and -T");
        default: return -1;
    }
}

/* The letters of a subcommand that are its own. Returns 0, USAGE_EXIT, or
 * -1 when c is not one of them. */
static int own_option(struct options *o, int c, char *arg) {
    switch (o->cmd) {
        case CMD_SEARCH: return search_option(o, c, arg);
        case CMD_COMPARE:
            if (c == 'z') {
                o->quiet = 1;
                return 0;
            }
            return -1;
        case CMD_ADD:
        case CMD_MODIFY:
        case CMD_DELETE:
        case CMD_RENAME: return update_option(o, c, arg);
        case CMD_PASSWD: return passwd_option(o, c, arg);
        default: return -1;
    }
}

/* search [filter] [attributes...]: as ldapsearch, a first operand that is
 * no filter (no '(' at its start, no '=') is the first attribute. */
static int search_operands(struct options *o, int n, char **arg) {
    int first = 0;
    if (n > 0 && (arg[0][0] == '(' || strchr(arg[0], '=') != NULL)) {
        o->filter = arg[0];
        first = 1;
    }
    if (n - first > MAX_ATTRS) return usage_error("search: at most %d attributes", MAX_ATTRS);
    for (int i = first; i < n; i++) o->attrs[i - first] = arg[i];
    return 0;
}

/* exop OID[:value|::b64value], or the OID as the subcommand and its value
 * as the operand (the older form). */
static int exop_operands(struct options *o, int n, char **arg) {
    if (n == 0 && o->exop_oid == NULL) return usage_error("exop: no OID given");
    if (o->exop_oid == NULL) {
        char *spec = arg[0];
        size_t len = strcspn(spec, ":");
        if (!qorldap_is_numeric_oid(spec, len)) return usage_error("exop: '%s' is no OID[:value|::b64value]", spec);
        if (spec[len] == ':') {
            if (spec[len + 1] == ':') {
                unsigned char *bytes;
                size_t blen;
                if (base64_decode(spec + len + 2, &bytes, &blen) != 0 || blen > INT_MAX) {
                    return usage_error("exop: '%s' is no base64", spec + len + 2);
                }
                o->value = (char *)bytes;
                o->value_len = (int)blen;
                o->value_owned = 1;
            } else {
                o->value = spec + len + 1;
                o->value_len = (int)strlen(o->value);
            }
        }
        spec[len] = '\0';
        o->exop_oid = spec;
        arg++;
        n--;
    } else if (n > 0) {
        o->value = arg[0];
        o->value_len = (int)strlen(arg[0]);
        arg++;
        n--;
    }
    if (n > 0) return usage_error("%s: unexpected argument '%s'", o->cmd_name, arg[0]);
    return 0;
}

/* The arguments after the options of the subcommand. Returns 0 or
 * USAGE_EXIT. */
static int operands(struct options *o, int argc, char **argv) {
    const char *name = o->cmd_name;
    int n = argc - optind;
    char **arg = argv + optind;
    switch (o->cmd) {
        case CMD_SEARCH: return search_operands(o, n, arg);
        case CMD_COMPARE:
            if (n != 2) return usage_error("compare: give DN and attr:value (or attr::b64value)");
            o->dn = arg[0];
            o->assertion = arg[1];
            if (strchr(o->assertion, ':') == NULL || o->assertion[0] == ':') {
                return usage_error("compare: '%s' is no attr:value or attr::b64value", o->assertion);
            }
            return 0;
        case CMD_ADD:
        case CMD_MODIFY:
            if (n > 0) return usage_error("%s: unexpected argument '%s' (the records come from -f or the standard input)",
                                          name, arg[0]);
            return 0;
        case CMD_DELETE:
            if (n > 0 && o->file != NULL) return usage_error("delete: DNs and -f both given: use one");
            o->args = arg;
            o->nargs = n;
            return 0;
        case CMD_RENAME:
            if (n > 0 && o->file != NULL) return usage_error("rename: DN newRDN and -f both given: use one");
            if (n != 0 && n != 2) return usage_error("rename: give DN and newRDN, or neither (to read them)");
            o->args = arg;
            o->nargs = n;
            return 0;
        case CMD_WHOAMI:
            if (n > 0) return usage_error("whoami: unexpected argument '%s'", arg[0]);
            return 0;
        case CMD_PASSWD:
            if (n > 0) o->user = arg[0];
            if (n > 1) return usage_error("passwd: unexpected argument '%s'", arg[1]);
            return 0;
        case CMD_EXOP: return exop_operands(o, n, arg);
        default: return 0;
    }
}

/* The TLS options: only for ldaps:// or -Z, and consistent among
 * themselves. Returns 0 or USAGE_EXIT. */
static int check_tls_options(const struct options *o) {
    if (o->ldaps && o->starttls) {
        return usage_error("-Z is for ldap:// URIs: an ldaps:// connection is secured already");
    }
    if (o->ldapi && o->starttls) {
        return usage_error("-Z is for ldap:// URIs: StartTLS is not offered over ldapi://");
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
                                 : o->tls_keypw_file != NULL ? "--tls-key-password-file"
                                 : NULL;
        if (tls_option != NULL) return usage_error("%s is for TLS: give an ldaps:// URI or -Z", tls_option);
    }
    if (o->tls_keypw_file != NULL && uses_keydb(o)) {
        return usage_error("--tls-key-password-file is for the client key of TLS_KEY, not for a key database");
    }
    if (o->uri_list && o->label != NULL) {
        return usage_error("--cert-label needs a single ldaps:// URI with a host in -H, not a list");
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
    return 0;
}

/* The SASL options: only with -Y; -O a list of known security properties
 * (which may allow PLAIN and LOGIN in the clear). Returns 0 or USAGE_EXIT. */
static int check_sasl_options(struct options *o) {
    if (o->mech == NULL && (o->authcid != NULL || o->authzid != NULL || o->realm != NULL || o->secprops != NULL)) {
        const char *what = o->authcid != NULL ? "-U" : o->authzid != NULL ? "-X" : o->realm != NULL ? "-R" : "-O";
        return usage_error("%s is for a SASL bind: give -Y mechanism", what);
    }
    if (o->mech != NULL && o->bindpw.from == 'W') {
        /* The SASL prompt asks for it when the mechanism wants one. */
    }
    if (o->secprops != NULL) {
        struct qorldap_secprops props;
        size_t at = 0, len = 0;
        if (!qorldap_parse_secprops(o->secprops, &props, &at, &len)) {
            return usage_error("-O: '%.*s' is no security property", (int)len, o->secprops + at);
        }
        /* "none" or "minssf=0" lets PLAIN and LOGIN run in the clear,
         * unless "noplain" is named as well. */
        if (props.none || (props.has_ssf_min && props.ssf_min == 0)) o->sasl_cleartext = 1;
        if (props.flags & QORLDAP_SECPROP_NOPLAIN) o->sasl_cleartext = 0;
    }
    return 0;
}

/* What the client configuration (ldap.conf(5): its files and LDAPURI,
 * LDAPBASE) gives for what the command line leaves out: the server, unless
 * -H, -h or -p names one, taken as if given with -H; and the base of a
 * search without -b. */
static void config_defaults(struct options *o) {
    if (o->uri == NULL && o->host == NULL && o->port_text == NULL &&
        ldap_get_option(NULL, LDAP_OPT_URI, &o->config_uri) == LDAP_OPT_SUCCESS && o->config_uri != NULL &&
        strcmp(o->config_uri, "ldap://localhost:389") != 0) {
        o->uri = o->config_uri;
    }
    if (o->cmd == CMD_SEARCH && o->base == NULL &&
        ldap_get_option(NULL, LDAP_OPT_DEFBASE, &o->config_base) == LDAP_OPT_SUCCESS) {
        o->base = o->config_base;
    }
}

/* --servers and --stats: the pool takes its TLS from the URIs (ldaps://),
 * -ZZ (StartTLS required on every connection) and the library's settings;
 * a key database only for ldaps://, without a label. Returns 0 or
 * USAGE_EXIT. */
static int check_pool_options(struct options *o) {
    if (o->policy < 0) {
        if (o->stats) return usage_error("--stats counts the connection pool of --servers: give --servers POLICY");
        return 0;
    }
    if (o->starttls == 1) {
        return usage_error("--servers: StartTLS is required on every connection of the pool: give -ZZ, not -Z");
    }
    if (o->starttls && uses_keydb(o)) {
        return usage_error("--servers: StartTLS takes TLS from the library's settings; the key database options "
                           "are for ldaps:// URIs");
    }
    if (o->label != NULL) return usage_error("--servers: --cert-label is not for a pool of connections");
    if (o->uri == NULL) {
        snprintf(o->pool_uri, sizeof o->pool_uri, "%s://%s:%d", o->ldaps ? "ldaps" : "ldap", o->host, o->port);
        o->uri = o->pool_uri;
    }
    return 0;
}

/* Checks the combinations of the options given. Returns 0 or USAGE_EXIT. */
static int check_options(struct options *o) {
    int rc;
    if (o->uri != NULL && (o->host != NULL || o->port_text != NULL)) {
        return usage_error("-H and -h/-p both name the server: use one");
    }
    config_defaults(o);
    o->port = LDAP_PORT;
    if (o->uri != NULL && (rc = parse_uri(o)) != 0) return rc;
    if (o->port_text != NULL && parse_port(o->port_text, &o->port) != 0) {
        return usage_error("-p: '%s' is no port number from 1 to 65535", o->port_text);
    }
    if (o->host == NULL) o->host = "localhost";
    if (o->bindpw.from != 0 && o->binddn == NULL && o->mech == NULL) {
        return usage_error("-%c gives a bind password but no -D binddn says whose", o->bindpw.from);
    }
    if ((rc = check_tls_options(o)) != 0) return rc;
    if ((rc = check_sasl_options(o)) != 0) return rc;
    int search_only = o->cmd == CMD_SEARCH;
    if (!search_only && (o->time_limit >= 0 || (o->size_limit >= 0 && o->cmd != CMD_COMPARE))) {
        return usage_error("%s is for search", o->time_limit >= 0 ? "-l" : "-z");
    }
    if ((rc = check_pool_options(o)) != 0) return rc;
    if ((rc = timeout_from_env("LDAPTIMEOUT", &o->op_timeout)) != 0) return rc;
    if (o->net_timeout == 0 && (rc = timeout_from_env("LDAPNETWORK_TIMEOUT", &o->net_timeout)) != 0) return rc;
    return 0;
}

/* Parses the command line into o. Returns 0, 1 for --help, or USAGE_EXIT. */
int parse_args(struct options *o, int argc, char **argv) {
    memset(o, 0, sizeof *o);
    o->op_timeout = DEFAULT_OP_TIMEOUT;
    o->time_limit = -1;
    o->size_limit = -1;
    o->scope = LDAP_SCOPE_SUBTREE;
    o->wrap = LDAP_LDIF_WRAP_DEFAULT;
    o->sasl_flags = LDAP_SASL_AUTOMATIC;
    o->policy = -1;
    opterr = 0;
    int c, rc;
    while ((c = getopt_long(argc, argv, global_optstring, longopts, NULL)) != -1) {
        if (c == OPT_HELP) return 1;
        rc = common_option(o, c, optarg);
        if (rc == -1) return getopt_error(c, argv, "");
        if (rc != 0) return rc;
    }
    if (optind >= argc) {
        return usage_error("no operation given: search, compare, add, modify, delete, rename, whoami, passwd, "
                           "exop or an OID");
    }
    o->cmd_name = argv[optind];
    const char *optstring = ":" COMMON_LETTERS "z:";
    for (size_t i = 0; i < N_COMMANDS; i++) {
        if (strcmp(o->cmd_name, commands[i].name) == 0) {
            o->cmd = commands[i].cmd;
            optstring = commands[i].optstring;
        }
    }
    if (o->cmd == CMD_NONE) {
        if (!is_oid(o->cmd_name)) {
            return usage_error("unknown operation '%s': search, compare, add, modify, delete, rename, whoami, "
                               "passwd, exop or an OID such as %s",
                               o->cmd_name, LDAP_EXOP_WHO_AM_I);
        }
        o->cmd = CMD_EXOP;
        o->exop_oid = o->cmd_name;
    }
    if (o->cmd == CMD_ADD) o->add_default = 1;
    /* The subcommand's options, from its name on (a new argument vector:
     * getopt starts afresh), with the common ones too. */
    char where[64];
    snprintf(where, sizeof where, "%s: ", o->cmd_name);
    int sub_argc = argc - optind;
    char **sub_argv = argv + optind;
    optind = 0;
    while ((c = getopt_long(sub_argc, sub_argv, optstring, longopts, NULL)) != -1) {
        if (c == OPT_HELP) return 1;
        rc = own_option(o, c, optarg);
        if (rc == -1) rc = c == OPT_JSON ? -1 : common_option(o, c, optarg);
        if (rc == -1) return getopt_error(c, sub_argv, where);
        if (rc != 0) return rc;
    }
    if ((rc = operands(o, sub_argc, sub_argv)) != 0) return rc;
    if (o->cmd != CMD_SEARCH) {
        for (int i = 0; i < o->next; i++) {
            const char *e = o->ext_args[i] + (o->ext_args[i][0] == '!');
            if (strncasecmp(e, "pr=", 3) == 0 || strncasecmp(e, "sss=", 4) == 0) {
                return usage_error("-%c %s is for search", o->ext_from[i], o->ext_args[i]);
            }
        }
    }
    return check_options(o);
}

/* Names a file that cannot be opened for reading. Returns 0 or USAGE_EXIT. */
static int check_readable(const char *option, const char *path) {
    /* Opens the file only to learn whether that works, so that a wrong path is reported before a
       password is asked for. O_NOCTTY keeps a terminal given as the path from becoming the
       controlling one. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        complain("%s: cannot read '%s': %s", option, path, strerror(errno));
        return USAGE_EXIT;
    }
    close(fd);
    return 0;
}

/* Reads the password files and asks the prompts, in ldappasswd's order:
 * old password, new password, then the bind password. With -Y the bind
 * password prompt waits for the mechanism's question. Returns 0 or
 * USAGE_EXIT. */
int gather_secrets(struct options *o) {
    int rc;
    if (o->keydb != NULL && (rc = check_readable("-K/--keydb", o->keydb)) != 0) return rc;
    if (o->stash != NULL && (rc = check_readable("--stash", o->stash)) != 0) return rc;
    if (o->tls_keypw_file != NULL && (rc = check_readable("--tls-key-password-file", o->tls_keypw_file)) != 0) {
        return rc;
    }
    if (o->file != NULL && (rc = check_readable("-f", o->file)) != 0) return rc;
    if ((rc = fetch_secret(&o->keydbpw, NULL, NULL, 1)) != 0) return rc;
    if ((rc = fetch_secret(&o->oldpw, "Old password: ", NULL, 0)) != 0) return rc;
    if ((rc = fetch_secret(&o->newpw, "New password: ", "Re-enter new password: ", 0)) != 0) return rc;
    if (o->mech != NULL && o->bindpw.from == 'W') return 0;
    return fetch_secret(&o->bindpw, "Enter LDAP Password: ", NULL, 0);
}

/* Writes to the standard output because the text was asked for. With fputs a '%' in the text would
   be printed as it stands. */
void print_usage(void) { fputs(usage_text, stdout); }
