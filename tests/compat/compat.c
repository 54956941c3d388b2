/* compat.c: one program, written to the ldap_*(3) manual pages with the
 * calls of RFC 1823 and the C API draft, built twice: against qorldap and
 * against the system's libldap (tests/compat/CMakeLists.txt). Each case
 * prints "key: value" lines that compat_test.sh compares between the two
 * builds; expected_differences.txt lists the keys whose values may differ
 * and why.
 *
 *   compat CASE PORT ADMIN_PASSWORD_FILE
 *
 * Every wait is bounded: the handle's network and operation timeouts, and a
 * timeout on every ldap_result. Exit status 0 when the case ran to its end
 * (what it printed is what is compared), 2 for bad usage. */
#define LDAP_DEPRECATED 1

#include <ldap.h>
#include <lber.h>
#include <ldap_schema.h>
/* ldap_init_fd and LDAP_PROTO_*, as ldap_init_fd(3) says. */
#include <openldap.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

/* The DNs are string literals so that the compiler can join them: ALICE is
   "uid=alice,ou=people,dc=example,dc=com", and a case writes "uid=bob," PEOPLE for another entry.
   They have to stay literals for that to work. */
#define BASE "dc=example,dc=com"
#define PEOPLE "ou=people," BASE
#define ALICE "uid=alice," PEOPLE
#define ADMIN "cn=admin," BASE
#define NEWDN "cn=compat," PEOPLE

/* Set once by main from the command line before the case runs, and read by whatever builds an
   address of the test server. */
static int port;
/* Filled by main from the password file, at most 127 bytes and a NUL. The bytes are taken as they
   stand, so the file has to hold the password without a newline at its end. */
static char admin_pw[128];

/* The handle's result code. */
static int handle_code(LDAP *ld) {
    /* The -1 remains, and is printed, when the option is not answered. */
    int rc = -1;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}

/* Five seconds. Callers fill the struct anew before each ldap_result, so that no wait depends on
   what an earlier call left in it. */
static void wait_limit(struct timeval *tv) {
    tv->tv_sec = 5;
    tv->tv_usec = 0;
}

/* A handle on the test server with bounded waits, bound as the admin when
 * bind is nonzero. */
static LDAP *open_handle(int bind) {
    /* ldap_init makes the handle without connecting; the connection opens with the first
       operation. The version and the timeouts set below are therefore in force before any network
       wait begins. */
    LDAP *ld = ldap_init("127.0.0.1", port);
    int version = LDAP_VERSION3;
    struct timeval tv;
    if (ld == NULL) {
        /* Without a handle the case cannot run. Exit status 1 tells this apart from a case that
           ran to its end and whose output is to be compared. */
        printf("init: failed\n");
        exit(1);
    }
    wait_limit(&tv);
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    /* A failed admin bind ends the process too: the case would otherwise go on and print refusals
       that say nothing about the call under test. */
    if (bind) {
        int rc = ldap_simple_bind_s(ld, ADMIN, admin_pw);
        if (rc != LDAP_SUCCESS) {
            printf("admin bind: %d\n", rc);
            exit(1);
        }
    }
    return ld;
}

/* Collects the result of msgid (all of it), prints its type and code. */
static void show_result(LDAP *ld, const char *key, int msgid) {
    /* Callers pass the asynchronous call itself as msgid, for example show_result(ld, "delete",
       ldap_delete(...)), so the request has been sent by the time this runs. The message stays
       inside this function, which also frees it. */
    LDAPMessage *res = NULL;
    struct timeval tv;
    int type;
    wait_limit(&tv);
    /* The send functions answer -1 on failure. It has to be caught here, because ldap_result takes
       -1 as LDAP_RES_ANY and would wait for a message of any request. The reason is in the handle
       instead. */
    if (msgid == -1) {
        printf("%s: send failed, errno %d\n", key, handle_code(ld));
        return;
    }
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    /* 0 is a timeout and -1 a failure. There is no message to parse or free in either case. */
    if (type <= 0) {
        printf("%s: ldap_result %d\n", key, type);
        return;
    }
    /* The last argument of ldap_result2error is 1, which frees res; a ldap_msgfree after it would
       free the message twice. */
    printf("%s: type 0x%x code %d\n", key, (unsigned)type, ldap_result2error(ld, res, 1));
}

/* Prints the entries of res: DN, then the values of each attribute of attrs. */
static void show_entries(LDAP *ld, const char *key, LDAPMessage *res, char **attrs) {
    /* The entries are places in the chain of res, which stays the caller's to free; e is not freed
       by itself. With an attrs list that holds just the closing NULL, the DNs alone are printed. */
    LDAPMessage *e;
    int i;
    printf("%s entries: %d\n", key, ldap_count_entries(ld, res));
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        printf("%s dn: %s\n", key, dn != NULL ? dn : "(null)");
        ber_memfree(dn);
        for (i = 0; attrs[i] != NULL; i++) {
            char **vals = ldap_get_values(ld, e, attrs[i]);
            /* An attribute that the entry lacks gives vals NULL and a count of 0: the line then
               reads "0 value(s) (null)" and the loop below does not run. An attribute present
               without values prints 0 with no "(null)", so that the two cases stay apart in the
               comparison. */
            int j, n = ldap_count_values(vals);
            printf("%s %s: %d value(s)%s\n", key, attrs[i], n, vals == NULL ? " (null)" : "");
            for (j = 0; j < n; j++) printf("%s %s[%d]: %s\n", key, attrs[i], j, vals[j]);
            ldap_value_free(vals);
        }
    }
}

/* Searches base for filter (subtree, synchronously) and prints what it finds. */
static void show_search(LDAP *ld, const char *key, const char *base, const char *filter, char **attrs) {
    LDAPMessage *res = NULL;
    int rc = ldap_search_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, &res);
    printf("%s search_s: %d\n", key, rc);
    /* The test is on res and not on rc, because a search that ended with an error code can still
       hand back its message. That message is printed, with 0 entries for a missing base, and has
       to be freed as well. */
    if (res != NULL) {
        show_entries(ld, key, res, attrs);
        ldap_msgfree(res);
    }
}

/* Prints what the headers define, without a handle or a server. These values are compiled into
   programs, so a difference between the two builds is one that recompiling a program would bring
   in. The casts to unsigned fit the %x format. */
static void case_constants(void) {
    printf("LDAP_VERSION: %d\n", LDAP_VERSION);
    printf("LDAP_VERSION1: %d\n", LDAP_VERSION1);
    printf("LDAP_VERSION_MIN: %d\n", LDAP_VERSION_MIN);
    printf("LDAP_VERSION_MAX: %d\n", LDAP_VERSION_MAX);
    printf("LDAP_API_INFO_VERSION: %d\n", LDAP_API_INFO_VERSION);
    printf("LDAP_FEATURE_INFO_VERSION: %d\n", LDAP_FEATURE_INFO_VERSION);
    printf("LDAP_OPT_API_INFO: 0x%x\n", (unsigned)LDAP_OPT_API_INFO);
    printf("LDAP_OPT_API_FEATURE_INFO: 0x%x\n", (unsigned)LDAP_OPT_API_FEATURE_INFO);
    printf("LDAP_MSG_ONE: %d\n", LDAP_MSG_ONE);
    printf("LDAP_MSG_ALL: %d\n", LDAP_MSG_ALL);
    printf("LDAP_MSG_RECEIVED: %d\n", LDAP_MSG_RECEIVED);
    printf("LDAP_RES_UNSOLICITED: %d\n", LDAP_RES_UNSOLICITED);
    printf("LDAP_AUTH_NONE: 0x%x\n", (unsigned)LDAP_AUTH_NONE);
    printf("LDAP_AUTH_SIMPLE: 0x%x\n", (unsigned)LDAP_AUTH_SIMPLE);
    printf("LDAP_TAG_MESSAGE: 0x%x\n", (unsigned)LDAP_TAG_MESSAGE);
    printf("LDAP_TAG_MSGID: 0x%x\n", (unsigned)LDAP_TAG_MSGID);
    printf("LDAP_TAG_LDAPDN: 0x%x\n", (unsigned)LDAP_TAG_LDAPDN);
    printf("LDAP_TAG_LDAPCRED: 0x%x\n", (unsigned)LDAP_TAG_LDAPCRED);
    printf("LDAP_TAG_NEWSUPERIOR: 0x%x\n", (unsigned)LDAP_TAG_NEWSUPERIOR);
    printf("LDAP_CONTROL_PASSWORDPOLICYREQUEST: %s\n", LDAP_CONTROL_PASSWORDPOLICYREQUEST);
    printf("LDAP_CONTROL_PASSWORDPOLICYRESPONSE: %s\n", LDAP_CONTROL_PASSWORDPOLICYRESPONSE);
    printf("LDAP_CONTROL_PROXY_AUTHZ: %s\n", LDAP_CONTROL_PROXY_AUTHZ);
    printf("LDAP_CONTROL_RELAX: %s\n", LDAP_CONTROL_RELAX);
    printf("LDAP_CONTROL_SUBENTRIES: %s\n", LDAP_CONTROL_SUBENTRIES);
    printf("LDAP_CONTROL_SYNC: %s\n", LDAP_CONTROL_SYNC);
    printf("LDAP_CONTROL_SYNC_STATE: %s\n", LDAP_CONTROL_SYNC_STATE);
    printf("LDAP_CONTROL_SYNC_DONE: %s\n", LDAP_CONTROL_SYNC_DONE);
    printf("LDAP_SYNC_INFO: %s\n", LDAP_SYNC_INFO);
    printf("LDAP_CONTROL_VALUESRETURNFILTER: %s\n", LDAP_CONTROL_VALUESRETURNFILTER);
    printf("LDAP_API_VERSION: %d\n", LDAP_API_VERSION);
    printf("LDAP_VENDOR_NAME: %s\n", LDAP_VENDOR_NAME);
    printf("LDAP_VENDOR_VERSION: %d\n", LDAP_VENDOR_VERSION);
}

static void case_api_info(void) {
    LDAPAPIInfo info;
    LDAPAPIFeatureInfo feature;
    static char *draft_features[] = {"THREAD_SAFE", "SESSION_THREAD_SAFE", "OPERATION_THREAD_SAFE", NULL};
    char **e;
    int rc;
    /* The caller states the version of the structure it was compiled with before the call; the
       library fills in the other fields. Clearing the rest keeps the fields defined whatever the
       library writes. */
    memset(&info, 0, sizeof info);
    info.ldapai_info_version = LDAP_API_INFO_VERSION;
    rc = ldap_get_option(NULL, LDAP_OPT_API_INFO, &info);
    printf("api_info: %d\n", rc);
    if (rc != LDAP_OPT_SUCCESS) return;
    printf("api_version: %d\n", info.ldapai_api_version);
    printf("api_version is the macro: %d\n", info.ldapai_api_version == LDAP_API_VERSION);
    printf("protocol_version: %d\n", info.ldapai_protocol_version);
    printf("vendor_name: %s\n", info.ldapai_vendor_name);
    /* Compares the library that is running with the header this program was compiled with; the
       next two such lines of output do the same for the versions. */
    printf("vendor_name is the macro: %d\n", strcmp(info.ldapai_vendor_name, LDAP_VENDOR_NAME) == 0);
    printf("vendor_version: %d\n", info.ldapai_vendor_version);
    printf("vendor_version is the macro: %d\n", info.ldapai_vendor_version == LDAP_VENDOR_VERSION);
    /* Every feature listed answers; the draft's own names are compared. */
    rc = LDAP_OPT_SUCCESS;
    /* rc serves as a flag here: it starts as success, and one listed name that gets no answer
       turns it into -1 for the summary line below. */
    for (e = info.ldapai_extensions; e != NULL && *e != NULL; e++) {
        feature.ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        feature.ldapaif_name = *e;
        if (ldap_get_option(NULL, LDAP_OPT_API_FEATURE_INFO, &feature) != LDAP_OPT_SUCCESS) rc = -1;
    }
    printf("every listed feature answers: %d\n", rc == LDAP_OPT_SUCCESS);
    for (e = draft_features; *e != NULL; e++) {
        feature.ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        feature.ldapaif_name = *e;
        /* The preset shows up in the output if the library reports success without writing a
           version. For a feature that is not listed the line prints 0 instead, whatever the field
           holds. */
        feature.ldapaif_version = -1;
        rc = ldap_get_option(NULL, LDAP_OPT_API_FEATURE_INFO, &feature);
        printf("feature %s: %s version %d\n", *e, rc == LDAP_OPT_SUCCESS ? "listed" : "not listed",
               rc == LDAP_OPT_SUCCESS ? feature.ldapaif_version : 0);
    }
    /* The list and the vendor name are the caller's to free. This has to wait until here, because
       the loop over the list used its strings as feature names. */
    ber_memvfree((void **)info.ldapai_extensions);
    ber_memfree(info.ldapai_vendor_name);
    /* A feature nobody has, and an info version the library does not speak. */
    feature.ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    feature.ldapaif_name = "NO_SUCH_FEATURE";
    feature.ldapaif_version = -1;
    rc = ldap_get_option(NULL, LDAP_OPT_API_FEATURE_INFO, &feature);
    printf("unknown feature: %s\n", rc == LDAP_OPT_SUCCESS ? "accepted" : "refused");
    memset(&info, 0, sizeof info);
    /* One above the version of the header. The field is printed again after the call, which shows
       whether the library wrote back the version it does speak, the way a caller can learn it from
       a refusal. */
    info.ldapai_info_version = LDAP_API_INFO_VERSION + 1;
    rc = ldap_get_option(NULL, LDAP_OPT_API_INFO, &info);
    printf("other info version: %s, told %d\n", rc == LDAP_OPT_SUCCESS ? "accepted" : "refused",
           info.ldapai_info_version);
}

static void case_bind(void) {
    /* One unbound handle carries the whole row of binds, since a connection may be bound again.
       Each line depends on the bind before it, so the order belongs to what is compared. */
    LDAP *ld = open_handle(0);
    LDAPMessage *res = NULL;
    struct timeval tv;
    int msgid, type;
    printf("bind_s admin: %d\n", ldap_bind_s(ld, ADMIN, admin_pw, LDAP_AUTH_SIMPLE));
    printf("bind_s wrong password: %d\n", ldap_bind_s(ld, ADMIN, "wrong", LDAP_AUTH_SIMPLE));
    /* Read straight after the failed bind, as the next operation on the handle replaces the stored
       code. */
    printf("bind_s wrong password errno: %d\n", handle_code(ld));
    printf("err2string 49: %s\n", ldap_err2string(LDAP_INVALID_CREDENTIALS));
    /* The asynchronous bind answers a message id and not a result code. The outcome comes with
       ldap_result, and ldap_result2error then extracts the code and frees the message. */
    msgid = ldap_bind(ld, ADMIN, admin_pw, LDAP_AUTH_SIMPLE);
    printf("bind msgid positive: %d\n", msgid > 0);
    wait_limit(&tv);
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    printf("bind result: type 0x%x code %d\n", (unsigned)type, ldap_result2error(ld, res, 1));
    /* No DN and no password make an anonymous simple bind, so the admin identity of the bind above
       is given up. */
    printf("simple_bind_s anonymous: %d\n", ldap_simple_bind_s(ld, NULL, NULL));
    printf("unbind_s: %d\n", ldap_unbind_s(ld));
    /* An unbind destroys its handle, whichever of the calls is used. Each variant therefore needs
       a handle of its own, and the pointer must not be used again afterwards. */
    ld = open_handle(1);
    printf("unbind_ext_s: %d\n", ldap_unbind_ext_s(ld, NULL, NULL));
    ld = open_handle(1);
    printf("unbind_ext: %d\n", ldap_unbind_ext(ld, NULL, NULL));
}

static void case_search(void) {
    LDAP *ld = open_handle(0);
    char *attrs[] = {"cn", "mail", "description", NULL};
    /* An empty list, for a search where nothing but the code and the DNs matters. It asks the
       server for all user attributes, but show_entries has no names to print. */
    char *none[] = {NULL};
    LDAPMessage *res = NULL, *msg;
    struct timeval tv;
    int msgid, type, entries = 0, rc;
    show_search(ld, "people", PEOPLE, "(objectClass=inetOrgPerson)", attrs);
    show_search(ld, "nobody", PEOPLE, "(uid=nobody)", attrs);
    show_search(ld, "no base", "ou=nowhere," BASE, "(objectClass=*)", none);
    wait_limit(&tv);
    /* This variant takes its own time limit as an argument, beside the one set on the handle. The
       base scope on alice's entry allows one entry at most. */
    rc = ldap_search_st(ld, ALICE, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &tv, &res);
    printf("alice search_st: %d\n", rc);
    if (res != NULL) {
        show_entries(ld, "alice", res, attrs);
        ldap_msgfree(res);
    }
    /* The asynchronous search, one message at a time. */
    msgid = ldap_search(ld, PEOPLE, LDAP_SCOPE_ONELEVEL, "(uid=*)", attrs, 1);
    printf("search msgid positive: %d\n", msgid > 0);
    for (;;) {
        wait_limit(&tv);
        /* The message of the round before has been freed, so the pointer is cleared before
           ldap_result may return without setting it. */
        res = NULL;
        type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &res);
        if (type <= 0) {
            printf("search: ldap_result %d\n", type);
            break;
        }
        /* LDAP_MSG_ONE hands over a single message. msg points into res and is released together
           with it. */
        msg = ldap_first_message(ld, res);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            char **vals = ldap_get_values(ld, msg, "cn");
            entries++;
            printf("search entry %d: cn with types only: %d value(s)\n", entries, ldap_count_values(vals));
            ldap_value_free(vals);
            ldap_msgfree(res);
            continue;
        }
        /* Whatever is not an entry ends the loop, normally the search's final result. Its code is
           read and the message freed by the same call, so this path needs no ldap_msgfree. */
        printf("search end: type 0x%x code %d after %d entries\n", (unsigned)type, ldap_result2error(ld, res, 1),
               entries);
        break;
    }
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* The modifications of an entry to add, built from the C allocator the way
 * ldap_mods_free releases them. */
static LDAPMod *new_mod(int op, const char *type, const char *v1, const char *v2) {
    /* The caller owns the result and releases it with ldap_mods_free. The strings are copies, so
       that literals can be passed in. */
    LDAPMod *mod = calloc(1, sizeof *mod);
    mod->mod_op = op;
    mod->mod_type = strdup(type);
    /* Three zeroed slots: up to two values and the NULL that ends the list. With v2 NULL the
       second slot stays zero and ends it one place earlier. */
    mod->mod_values = calloc(3, sizeof(char *));
    mod->mod_values[0] = strdup(v1);
    if (v2 != NULL) mod->mod_values[1] = strdup(v2);
    return mod;
}

static LDAPMod **new_entry_mods(const char *cn) {
    /* Three modifications and a fourth slot that calloc leaves NULL as the end of the list. The
       array is on the heap, so it goes with ldap_mods_free(mods, 1). */
    LDAPMod **mods = calloc(4, sizeof *mods);
    mods[0] = new_mod(LDAP_MOD_ADD, "objectClass", "person", NULL);
    mods[1] = new_mod(LDAP_MOD_ADD, "cn", cn, NULL);
    mods[2] = new_mod(LDAP_MOD_ADD, "sn", "Compat", NULL);
    return mods;
}

static void case_add(void) {
    /* Adding needs the admin bind. The two entries are made here, one by the synchronous call and
       one by the asynchronous call, and the search at the end lists both by their common sn. */
    LDAP *ld = open_handle(1);
    char *attrs[] = {"cn", "sn", NULL};
    LDAPMod **mods = new_entry_mods("compat");
    printf("add_s: %d\n", ldap_add_s(ld, NEWDN, mods));
    /* The same request a second time, now for an entry that exists, to compare how the refusal is
       reported. The add calls leave mods to the caller, which is why one list can serve twice. */
    printf("add_s again: %d\n", ldap_add_s(ld, NEWDN, mods));
    ldap_mods_free(mods, 1);
    mods = new_entry_mods("compat2");
    show_result(ld, "add", ldap_add(ld, "cn=compat2," PEOPLE, mods));
    /* The parent ou=nowhere does not exist, so the server has no place for the entry and answers
       with an error code. */
    show_result(ld, "add without parent", ldap_add(ld, "cn=x,ou=nowhere," BASE, mods));
    ldap_mods_free(mods, 1);
    show_search(ld, "added", PEOPLE, "(sn=Compat)", attrs);
    ldap_unbind_s(ld);
}

static void case_modify(void) {
    LDAP *ld = open_handle(1);
    char *attrs[] = {"mail", "description", NULL};
    /* Here the array itself is on the stack and just its elements come from new_mod.
       ldap_mods_free therefore gets 0 below: it frees the modifications and leaves the array,
       which is then filled again. */
    LDAPMod *mods[3];
    /* One request with two changes: the mail values give way to a single new one, and description
       gains "one" and "two". The search after it shows both together. */
    mods[0] = new_mod(LDAP_MOD_REPLACE, "mail", "alice@example.org", NULL);
    mods[1] = new_mod(LDAP_MOD_ADD, "description", "one", "two");
    mods[2] = NULL;
    printf("modify_s: %d\n", ldap_modify_s(ld, ALICE, mods));
    show_search(ld, "modified", ALICE, "(objectClass=*)", attrs);
    ldap_mods_free(mods, 0);
    mods[0] = new_mod(LDAP_MOD_DELETE, "description", "one", NULL);
    mods[1] = NULL;
    show_result(ld, "modify", ldap_modify(ld, ALICE, mods));
    /* The first modify removed "one", so deleting the same value again has to fail at the server.
       The value "two" is untouched and appears in the last search. */
    show_result(ld, "modify again", ldap_modify(ld, ALICE, mods));
    printf("modify_s no such entry: %d\n", ldap_modify_s(ld, "uid=nobody," PEOPLE, mods));
    ldap_mods_free(mods, 0);
    show_search(ld, "after delete", ALICE, "(objectClass=*)", attrs);
    ldap_unbind_s(ld);
}

static void case_modrdn(void) {
    LDAP *ld = open_handle(1);
    char *attrs[] = {"uid", NULL};
    /* The last argument is 0, which keeps the old naming value: the entry moves to uid=alice2 and
       still has uid alice beside it. The search by alice2 prints both values. */
    printf("modrdn2_s keep old: %d\n", ldap_modrdn2_s(ld, ALICE, "uid=alice2", 0));
    show_search(ld, "alice2", PEOPLE, "(uid=alice2)", attrs);
    /* The renames form a chain, each starting from the DN that the one before it made: alice,
       alice2, alice3, alice4. If one of them fails, the later ones report a missing entry.
       ldap_modrdn_s takes no flag for the old value, so the uid values printed next show what the
       library chose. */
    printf("modrdn_s: %d\n", ldap_modrdn_s(ld, "uid=alice2," PEOPLE, "uid=alice3"));
    show_search(ld, "alice3", PEOPLE, "(uid=alice3)", attrs);
    /* With 1 the old naming value goes: alice3 disappears from uid. The value alice, kept by the
       first rename, is no longer part of the name and stays. */
    show_result(ld, "modrdn2", ldap_modrdn2(ld, "uid=alice3," PEOPLE, "uid=alice4", 1));
    show_result(ld, "modrdn", ldap_modrdn(ld, "uid=bob," PEOPLE, "uid=bob2"));
    show_result(ld, "modrdn no such entry", ldap_modrdn(ld, "uid=nobody," PEOPLE, "uid=x"));
    show_search(ld, "renamed", PEOPLE, "(|(uid=alice*)(uid=bob*))", attrs);
    ldap_unbind_s(ld);
}

static void case_compare(void) {
    LDAP *ld = open_handle(0);
    /* A comparison does not end in LDAP_SUCCESS. The server answers compareTrue (6) or
       compareFalse (5), and both calls, synchronous and asynchronous, hand these on as the result
       code. */
    printf("compare_s true: %d\n", ldap_compare_s(ld, ALICE, "mail", "alice@example.com"));
    printf("compare_s false: %d\n", ldap_compare_s(ld, ALICE, "mail", "bob@example.com"));
    printf("compare_s no such entry: %d\n", ldap_compare_s(ld, "uid=nobody," PEOPLE, "mail", "x"));
    /* The entry exists but the schema has no such type, so the answer is an error and neither true
       nor false. */
    printf("compare_s no such attribute type: %d\n", ldap_compare_s(ld, ALICE, "noSuchType", "x"));
    show_result(ld, "compare", ldap_compare(ld, ALICE, "cn", "Alice Example"));
    show_result(ld, "compare false", ldap_compare(ld, ALICE, "cn", "Bob"));
    ldap_unbind_s(ld);
}

static void case_delete(void) {
    LDAP *ld = open_handle(1);
    char *attrs[] = {"uid", NULL};
    printf("delete_s: %d\n", ldap_delete_s(ld, ALICE));
    printf("delete_s again: %d\n", ldap_delete_s(ld, ALICE));
    /* This needs an entry left below ou=people, so it runs before bob is deleted. The server
       removes leaves alone and refuses the container. */
    printf("delete_s not a leaf: %d\n", ldap_delete_s(ld, PEOPLE));
    show_result(ld, "delete", ldap_delete(ld, "uid=bob," PEOPLE));
    show_result(ld, "delete again", ldap_delete(ld, "uid=bob," PEOPLE));
    /* Lists what remains under ou=people, to show that the refused deletes changed nothing and the
       accepted ones took effect. */
    show_search(ld, "left", PEOPLE, "(uid=*)", attrs);
    ldap_unbind_s(ld);
}

static const char *code_name(int rc) {
    /* The two libraries give different numbers to errors raised in the client, so the cases print
       a name where such a code can come up. Anything outside these four, a server's code included,
       becomes "other". */
    if (rc == LDAP_SUCCESS) return "success";
    if (rc == LDAP_LOCAL_ERROR) return "local error";
    if (rc == LDAP_PARAM_ERROR) return "param error";
    if (rc == LDAP_NO_MEMORY) return "no memory";
    return "other";
}

/* The domain of a DN and the DN of a domain (RFC 2247). */
static void case_dns_domain(void) {
    static const char *const dns[] = {
        "dc=example,dc=com", "DC=Example,DC=Com", "cn=x,dc=example,dc=com", "dc=a,o=x,dc=b", "o=x", "",
        "dc=example, dc=com", "dc=ex\\2Cam,dc=com", "uid=a,dc=x+cn=y,dc=com", "dc=a,dc=b,cn=z", "dc=,dc=com",
        "dc=a,dc=,dc=com", "dc=a b,dc=com", "dc=\"x\",dc=com", "bad dn", "dc=x.y,dc=z", "dc=a,ou=b",
        "dc=a,dc=b,ou=c,dc=d,dc=e", "0.9.2342.19200300.100.1.25=org", "domainComponent=org", NULL,
    };
    /* The index in each list is part of the printed key. A new string belongs just before the
       NULL: put in the middle, it would shift the keys after it. The empty string is an ordinary
       entry, as the loops stop at NULL. */
    static const char *const domains[] = {"example.com", "a", "", "a..b", ".a", "a.", "a=b.c", "A.B", "x.y.z.", "x,y.com", NULL};
    int i;
    for (i = 0; dns[i] != NULL; i++) {
        /* An address that no allocation has, so that three outcomes stay apart: a string, a
           pointer set to NULL and a pointer left alone. It must not reach ldap_memfree, which the
           test below the output sees to. */
        char *domain = (char *)1;
        int rc = ldap_dn2domain(dns[i], &domain);
        printf("dn2domain[%d] %s: %s %s\n", i, dns[i], code_name(rc),
               domain == (char *)1 ? "(untouched)" : domain != NULL ? domain : "(null)");
        if (domain != (char *)1) ldap_memfree(domain);
    }
    for (i = 0; domains[i] != NULL; i++) {
        char *dn = (char *)1;
        /* The reverse direction, with the same marker: example.com becomes dc=example,dc=com, one
           dc for each label. The entries with empty labels and special characters show where the
           libraries refuse and where they escape. */
        int rc = ldap_domain2dn(domains[i], &dn);
        printf("domain2dn[%d] %s: %s %s\n", i, domains[i], code_name(rc),
               dn == (char *)1 ? "(untouched)" : dn != NULL ? dn : "(null)");
        if (dn != (char *)1) ldap_memfree(dn);
    }
}

static void case_dn2ufn(void) {
    static const char *const dns[] = {
        "cn=Bob, o=Foo, c=US",
        "cn=Bob Smith+uid=bob,ou=People,o=Example",
        "CN=x,OU=y",
        "",
        "uid=a\\,b,o=x",
        "cn=a  , o = b",
        "ou=people,dc=example,dc=com",
        NULL,
    };
    /* A BerVarray is an array of bervals, ended by one whose bv_val is NULL. Of the three zeroed
       elements two are filled below and the third remains the end. */
    BerVarray array = calloc(3, sizeof *array);
    int i;
    for (i = 0; dns[i] != NULL; i++) {
        char *ufn = ldap_dn2ufn(dns[i]);
        printf("ufn[%d] %s: %s\n", i, dns[i], ufn != NULL ? ufn : "(null)");
        ldap_memfree(ufn);
    }
    printf("ufn of NULL: %s\n", ldap_dn2ufn(NULL) == NULL ? "(null)" : "a string");
    /* A BerVarray of the C allocator, as ber_bvarray_free releases it. */
    array[0].bv_val = strdup("one");
    array[0].bv_len = 3;
    array[1].bv_val = strdup("two");
    array[1].bv_len = 3;
    ber_bvarray_free(array);
    /* The line has no value to report; that it appears at all shows that the free above came back. */
    printf("bvarray freed: 1\n");
}

/* Prints an authzid handed out by a who-am-I call. */
static void show_authzid(const char *key, int rc, struct berval *authzid) {
    /* Takes ownership of authzid and frees it, so a caller must not use the pointer afterwards.
       The string is printed by its length, since a berval need not end in a NUL. An empty identity
       prints as "" and a missing one as (null), which are different answers for an anonymous user. */
    printf("%s: %d\n", key, rc);
    if (authzid == NULL)
        printf("%s authzid: (null)\n", key);
    else
        printf("%s authzid: \"%.*s\"\n", key, (int)authzid->bv_len, authzid->bv_val);
    ber_bvfree(authzid);
}

/* Who am I, asynchronously with ldap_parse_whoami and synchronously. */
static void whoami_both(LDAP *ld, const char *key) {
    LDAPMessage *res = NULL;
    struct berval *authzid = NULL;
    struct timeval tv;
    char k[64];
    int msgid = -1, type;
    int rc = ldap_whoami(ld, NULL, NULL, &msgid);
    printf("%s whoami: %d, msgid positive %d\n", key, rc, msgid > 0);
    wait_limit(&tv);
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    printf("%s whoami result: type 0x%x\n", key, (unsigned)type);
    /* ldap_parse_whoami leaves res alone. It is needed once more for ldap_parse_intermediate and
       freed after that. */
    rc = ldap_parse_whoami(ld, res, &authzid);
    snprintf(k, sizeof k, "%s parse_whoami", key);
    show_authzid(k, rc, authzid);
    /* Read before the next parse call, which may store a code of its own in the handle. */
    printf("%s parse_whoami code: %d\n", key, handle_code(ld));
    /* Each library's own value of LDAP_PARAM_ERROR. */
    printf("%s parse_intermediate of the response is LDAP_PARAM_ERROR: %d\n", key,
           ldap_parse_intermediate(ld, res, NULL, NULL, NULL, 0) == LDAP_PARAM_ERROR);
    ldap_msgfree(res);
    /* show_authzid freed the first identity; the pointer is cleared so that a failing synchronous
       call cannot leave the old address to be freed again. */
    authzid = NULL;
    rc = ldap_whoami_s(ld, &authzid, NULL, NULL);
    snprintf(k, sizeof k, "%s whoami_s", key);
    show_authzid(k, rc, authzid);
}

static void case_whoami(void) {
    LDAP *ld = open_handle(0);
    /* The same connection is asked before and after the bind, so that the second answer shows the
       change of identity and not just another handle. */
    whoami_both(ld, "anonymous");
    printf("bind admin: %d\n", ldap_simple_bind_s(ld, ADMIN, admin_pw));
    whoami_both(ld, "admin");
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* Sends a Password Modify for user with oldpw and newpw (NULL: none) and
 * parses its response; prints the codes and whether a password came back.
 * Keeps what came back in *generated (may be NULL). */
static void passwd_once(LDAP *ld, const char *key, char *user, char *oldpw, char *newpw,
                        struct berval *generated) {
    /* got starts empty, so that a response without a password, or a failed parse, leaves nothing
       to free or to hand on. */
    struct berval u, o, n, got = {0, NULL};
    LDAPMessage *res = NULL;
    struct timeval tv;
    int msgid = -1, rc, type;
    u.bv_val = user;
    /* A NULL string is turned into a NULL berval pointer in the call below, which leaves the field
       out of the request. An empty string would send the field with length 0, which means
       something else to the server. */
    u.bv_len = user != NULL ? strlen(user) : 0;
    o.bv_val = oldpw;
    o.bv_len = oldpw != NULL ? strlen(oldpw) : 0;
    n.bv_val = newpw;
    n.bv_len = newpw != NULL ? strlen(newpw) : 0;
    rc = ldap_passwd(ld, user != NULL ? &u : NULL, oldpw != NULL ? &o : NULL, newpw != NULL ? &n : NULL, NULL,
                     NULL, &msgid);
    printf("%s passwd: %d, msgid positive %d\n", key, rc, msgid > 0);
    wait_limit(&tv);
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    printf("%s passwd result: type 0x%x\n", key, (unsigned)type);
    /* Parses without freeing res. The code it leaves in the handle is printed before
       ldap_result2error, whose last argument 1 frees the message. */
    rc = ldap_parse_passwd(ld, res, &got);
    printf("%s parse_passwd: %d\n", key, rc);
    printf("%s parse_passwd code: %d\n", key, handle_code(ld));
    printf("%s result2error: %d\n", key, ldap_result2error(ld, res, 1));
    /* Just whether a password came back is printed: a generated one differs from run to run and
       would show up as a difference. A server generates one when the request carries no new
       password. */
    printf("%s new password handed back: %d\n", key, got.bv_val != NULL && got.bv_len > 0);
    /* The bytes have one owner: the caller, if it passed generated, and otherwise they are freed
       here. */
    if (generated != NULL)
        *generated = got;
    else
        ber_memfree(got.bv_val);
}

static void case_passwd(void) {
    LDAP *ld = open_handle(1);
    LDAP *user;
    struct berval generated = {0, NULL}, newpw = {0, NULL};
    /* Each step rests on the one before: the admin gives alice a known password, alice binds with
       it on a second handle, and her own requests then run on that handle. */
    passwd_once(ld, "admin sets", ALICE, NULL, "compat-new", NULL);
    user = open_handle(0);
    printf("alice binds with it: %d\n", ldap_simple_bind_s(user, ALICE, "compat-new"));
    passwd_once(user, "alice wrong old", NULL, "not-it", "other", NULL);
    /* No user, so the request concerns the bound identity, alice. The old password is the one the
       admin set; the refused request above did not change it. Without a new password the server
       has to make one up, and it lands in generated. */
    passwd_once(user, "alice generated", NULL, "compat-new", NULL, &generated);
    ldap_unbind_ext_s(user, NULL, NULL);
    /* A fresh handle, so that success can come from the generated password alone and not from the
       earlier bind. */
    user = open_handle(0);
    /* -1 stands for "there was none to try". A bind with a NULL password would be an anonymous
       kind of bind and would say nothing about the new one. */
    printf("alice binds with the generated one: %d\n",
           generated.bv_val != NULL ? ldap_simple_bind_s(user, ALICE, generated.bv_val) : -1);
    ber_memfree(generated.bv_val);
    /* With neither user nor passwords the request is about the bound identity itself, here the
       admin. What the server makes of it is printed as a code, and a returned password again just
       as present or not. */
    printf("passwd_s back: %d\n", ldap_passwd_s(ld, NULL, NULL, NULL, &newpw, NULL, NULL));
    printf("passwd_s back new password: %d\n", newpw.bv_val != NULL);
    ber_memfree(newpw.bv_val);
    ldap_unbind_ext_s(user, NULL, NULL);
    ldap_unbind_ext_s(ld, NULL, NULL);
}

static void case_cancel(void) {
    LDAP *ld = open_handle(1);
    LDAPMessage *res = NULL;
    struct timeval tv;
    char *oid = NULL;
    struct berval *data = NULL;
    int msgid = -1, rc, type;
    printf("LDAP_CANCELLED: %d\n", LDAP_CANCELLED);
    printf("LDAP_NO_SUCH_OPERATION: %d\n", LDAP_NO_SUCH_OPERATION);
    printf("LDAP_TOO_LATE: %d\n", LDAP_TOO_LATE);
    printf("LDAP_CANNOT_CANCEL: %d\n", LDAP_CANNOT_CANCEL);
    /* 999 is no message id of a request on this new connection, so there is nothing to cancel and
       the server has to refuse. */
    printf("cancel_s unknown id: %d\n", ldap_cancel_s(ld, 999, NULL, NULL));
    printf("cancel_s unknown id code: %d\n", handle_code(ld));
    rc = ldap_search_ext(ld, BASE, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0, &msgid);
    wait_limit(&tv);
    /* LDAP_MSG_ALL waits until the search is complete. The cancel below is then sent for an
       operation that has ended. */
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    printf("search: %d, type 0x%x\n", rc, (unsigned)type);
    ldap_msgfree(res);
    /* slapd answers noSuchOperation or tooLate for an operation that has
     * just ended, as its own timing goes: either is right. */
    rc = ldap_cancel_s(ld, msgid, NULL, NULL);
    printf("cancel_s finished search: %s\n",
           rc == LDAP_NO_SUCH_OPERATION || rc == LDAP_TOO_LATE ? "no such operation or too late" : "other");
    /* A line of its own that appears for an unexpected code alone, so that a failure shows its
       number without the two accepted codes making the outputs differ. */
    if (rc != LDAP_NO_SUCH_OPERATION && rc != LDAP_TOO_LATE) printf("cancel_s finished search code: %d\n", rc);
    res = NULL;
    /* msgid now takes the id of the cancel request itself, which is an extended operation with its
       own response. The id to be cancelled is the 4242. */
    rc = ldap_cancel(ld, 4242, NULL, NULL, &msgid);
    printf("cancel: %d, msgid positive %d\n", rc, msgid > 0);
    wait_limit(&tv);
    type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    printf("cancel result: type 0x%x\n", (unsigned)type);
    /* Called with 0 so that res survives for ldap_parse_extended_result, whose last argument, 1,
       frees it. The name and value taken out there are separate allocations, freed below. */
    printf("cancel result2error: %d\n", ldap_result2error(ld, res, 0));
    rc = ldap_parse_extended_result(ld, res, &oid, &data, 1);
    printf("cancel response name: %s, value %s\n", oid != NULL ? oid : "(null)", data != NULL ? "sent" : "(null)");
    ber_memfree(oid);
    ber_bvfree(data);
    ldap_unbind_ext_s(ld, NULL, NULL);
}

static void case_entry_controls(void) {
    LDAP *ld = open_handle(0);
    LDAPMessage *res = NULL, *e;
    /* The pointer starts at its own address, a value that is certainly not NULL. "(null)" in the
       output therefore shows that the call stored it and did not merely leave the variable alone. */
    LDAPControl **ctrls = (LDAPControl **)&ctrls;
    char *attrs[] = {"uid", NULL};
    /* The request carries no controls, so the entry is expected to bring none either; the case
       compares how "none" is reported. */
    int rc = ldap_search_ext_s(ld, PEOPLE, LDAP_SCOPE_ONELEVEL, "(uid=alice)", attrs, 0, NULL, NULL, NULL, 0, &res);
    printf("search: %d\n", rc);
    e = ldap_first_entry(ld, res);
    rc = ldap_get_entry_controls(ld, e, &ctrls);
    printf("get_entry_controls: %d, controls %s\n", rc, ctrls == NULL ? "(null)" : "some");
    ldap_controls_free(ctrls);
    ldap_msgfree(res);
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* A TCP socket connected to the test server, or -1. */
static int server_socket(void) {
    struct sockaddr_in sa;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* A failed connect closes the descriptor before -1 is returned, so the caller has nothing to
       clean up. A socket that is returned belongs to the caller until ldap_init_fd takes it. */
    if (fd == -1 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        if (fd != -1) close(fd);
        return -1;
    }
    return fd;
}

/* Prints the handle's protocol version, then sets version 3 and bounded waits. */
static void prepare_made_handle(LDAP *ld, const char *key) {
    /* Stays -1 if the option is refused. The version is printed before it is overwritten, as the
       default of a handle made by these calls is part of the comparison. */
    int version = -1;
    struct timeval tv;
    ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    printf("%s version: %d\n", key, version);
    /* The cases go on to ask who they are, which is an extended operation and exists from LDAPv3
       on. */
    version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    wait_limit(&tv);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
}

/* Prints the handle's URI, or with test_port whether it names that port. */
static void show_uri(LDAP *ld, const char *key, int test_port) {
    char *uri = NULL, text[32];
    int rc = ldap_get_option(ld, LDAP_OPT_URI, &uri);
    snprintf(text, sizeof text, "127.0.0.1:%d", port);
    if (test_port)
        printf("%s uri: %d, names the server %d\n", key, rc, uri != NULL && strstr(uri, text) != NULL);
    else
        printf("%s uri: %d, %s\n", key, rc, uri != NULL ? uri : "(null)");
    ldap_memfree(uri);
}

static void show_whoami_s(LDAP *ld, const char *key) {
    struct berval *authzid = NULL;
    /* show_authzid frees the identity. */
    int rc = ldap_whoami_s(ld, &authzid, NULL, NULL);
    show_authzid(key, rc, authzid);
}

static void case_connect(void) {
    LDAP *ld = NULL;
    char uri[64];
    /* -2 is neither a descriptor nor the -1 that may stand for "none", so an option that was not
       written can be told from both. */
    int rc, fd = -2, own;
    rc = ldap_create(&ld);
    printf("create: %d, handle %s\n", rc, ld != NULL ? "made" : "(null)");
    /* ldap_create opens no connection. This reads what the descriptor option answers at that
       point, before ldap_connect. */
    rc = ldap_get_option(ld, LDAP_OPT_DESC, &fd);
    printf("created desc: %d, %d\n", rc, fd);
    prepare_made_handle(ld, "created");
    show_uri(ld, "created", 0);
    snprintf(uri, sizeof uri, "ldap://127.0.0.1:%d", port);
    /* The handle was made without an address of the server. It has to be set before ldap_connect,
       which opens the connection without sending an operation. */
    printf("set uri: %d\n", ldap_set_option(ld, LDAP_OPT_URI, uri));
    rc = ldap_connect(ld);
    fd = -2;
    ldap_get_option(ld, LDAP_OPT_DESC, &fd);
    printf("connect: %d, desc valid %d\n", rc, fd >= 0);
    /* The connection is already open here; the line compares what a second call reports. The
       whoami after it shows that the connection still works. */
    printf("connect again: %d\n", ldap_connect(ld));
    show_whoami_s(ld, "created whoami_s");
    printf("set_rebind_proc: %d\n", ldap_set_rebind_proc(ld, NULL, NULL));
    printf("tls_inplace: %d\n", ldap_tls_inplace(ld));
    /* The server has no TLS here, so the request is refused. The two lines after it check that the
       refusal leaves no TLS in place and that the connection goes on in the clear. */
    printf("start_tls_s without TLS at the server: %d\n", ldap_start_tls_s(ld, NULL, NULL));
    printf("tls_inplace after: %d\n", ldap_tls_inplace(ld));
    show_whoami_s(ld, "whoami_s after start_tls_s");
    ldap_unbind_ext_s(ld, NULL, NULL);

    own = server_socket();
    printf("own socket: %d\n", own >= 0);
    ld = NULL;
    /* The handle takes over a socket that is already connected. Without a URI the library has to
       make one up for LDAP_OPT_URI, which the lines below print in full. */
    rc = ldap_init_fd(own, LDAP_PROTO_TCP, NULL, &ld);
    printf("init_fd tcp: %d, handle %s\n", rc, ld != NULL ? "made" : "(null)");
    prepare_made_handle(ld, "init_fd");
    show_uri(ld, "init_fd", 0);
    fd = -2;
    rc = ldap_get_option(ld, LDAP_OPT_DESC, &fd);
    /* The descriptor of the handle has to be the very socket passed in; another number would mean
       that the library opened a connection of its own. */
    printf("init_fd desc: %d, is the socket %d\n", rc, fd == own);
    printf("init_fd connect: %d\n", ldap_connect(ld));
    printf("init_fd bind admin: %d\n", ldap_simple_bind_s(ld, ADMIN, admin_pw));
    show_whoami_s(ld, "init_fd whoami_s");
    printf("init_fd unbind: %d\n", ldap_unbind_ext_s(ld, NULL, NULL));
    /* fcntl fails on a closed descriptor, which shows that the unbind closed the caller's socket.
       Nothing between the two calls opens a file, so the number cannot have been given out again. */
    printf("socket closed by unbind: %d\n", fcntl(own, F_GETFD) == -1);

    own = server_socket();
    ld = NULL;
    /* The second round passes a URI along with the socket. It names the test port, so it is
       reported as a yes or no. */
    snprintf(uri, sizeof uri, "ldap://127.0.0.1:%d/", port);
    rc = ldap_init_fd(own, LDAP_PROTO_TCP, uri, &ld);
    printf("init_fd with uri: %d\n", rc);
    prepare_made_handle(ld, "init_fd with uri");
    show_uri(ld, "init_fd with uri", 1);
    show_whoami_s(ld, "init_fd with uri whoami_s");
    ldap_unbind_ext_s(ld, NULL, NULL);

}

/* ldap_put_vrFilter: the bytes of each string (or its refusal), then a
 * search for alice with the matched values control. */
static void case_vrfilter(void) {
    static const char *const vrfs[] = {
        "((mail=*)(cn=a*))", "(mail=*)", "mail=*", "(cn=a)(sn=b)", "((cn=a*b*c))",
        "((cn>=a)(sn<=b)(o~=c))", "((cn:caseExactMatch:=Foo))", "((:caseExactMatch:=x))",
        "((cn=a\\2ab))", "((cn=))", "((1.2.3=x))", "((cn;lang-en=x))", "((&(a=b)))", "((|(a=b)(c=d)))",
        "((!(a=b)))", "()", "((cn=a)", "((cn=a)))", "((cn=a)(sn=b)", "((=a))",
        /* where the two libraries part (expected_differences.txt) */
        "((cn:dn:=x))", "", " ((cn=a))", "((cn=a) )", "((cn=**))", NULL,
    };
    /* Writable arrays, because the attribute list and ldctl_oid are char pointers without const in
       the C API. */
    static char cn[] = "cn", mail[] = "mail", sn[] = "sn";
    static char oid[] = LDAP_CONTROL_VALUESRETURNFILTER;
    char *attrs[] = {cn, mail, sn, NULL};
    LDAP *ld;
    LDAPMessage *res = NULL, *e;
    LDAPControl control, *controls[2];
    struct berval *value = NULL;
    struct timeval tv;
    BerElement *ber;
    int i, rc;
    for (i = 0; vrfs[i] != NULL; i++) {
        /* A new element for each string: a filter refused halfway may have written part of its
           encoding, which must not run into the next one. */
        ber = ber_alloc_t(LBER_USE_DER);
        rc = ldap_put_vrFilter(ber, vrfs[i]);
        printf("vrf %s: ", vrfs[i]);
        if (rc != 0) {
            printf("refused %d\n", rc);
        } else if (ber_flatten(ber, &value) == 0) {
            ber_len_t k;
            /* The cast keeps a byte from 0x80 up at two digits. As a signed char, 0xa0 would be
               widened to a negative int and print as ffffffa0. */
            for (k = 0; k < value->bv_len; k++) printf("%02x", (unsigned char)value->bv_val[k]);
            printf("\n");
            ber_bvfree(value);
        }
        ber_free(ber, 1);
    }
    ld = open_handle(1);
    ber = ber_alloc_t(LBER_USE_DER);
    /* The filter lets through all values of mail, and of cn those that begin with "Alice". It says
       nothing about sn, although the search below asks for it. */
    if (ldap_put_vrFilter(ber, "((mail=*)(cn=Alice*))") != 0 || ber_flatten(ber, &value) != 0) {
        printf("control: failed\n");
        exit(1);
    }
    /* ber_flatten has made a copy of the encoding, so the element can go while value lives on. */
    ber_free(ber, 1);
    control.ldctl_oid = oid;
    /* Copies the length and the pointer, not the bytes. The control and value share them, which is
       why value is freed after the search and not here. */
    control.ldctl_value = *value;
    /* Critical, so that a server without this control refuses the search. Otherwise it could
       ignore the control and return all the values, and the result would look like a working
       filter. */
    control.ldctl_iscritical = 1;
    controls[0] = &control;
    controls[1] = NULL;
    wait_limit(&tv);
    rc = ldap_search_ext_s(ld, ALICE, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, controls, NULL, &tv,
                           LDAP_NO_LIMIT, &res);
    ber_bvfree(value);
    printf("matched values search: %d\n", rc);
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        for (i = 0; attrs[i] != NULL; i++) {
            struct berval **vals = ldap_get_values_len(ld, e, attrs[i]);
            int k;
            /* An attribute whose values were all filtered out may be missing from the entry; vals
               is then NULL, the count is 0 and the loop below stops at once. */
            printf("%s values: %d\n", attrs[i], ldap_count_values_len(vals));
            for (k = 0; vals != NULL && vals[k] != NULL; k++) printf("%s: %s\n", attrs[i], vals[k]->bv_val);
            ldap_value_free_len(vals);
        }
    }
    ldap_msgfree(res);
    ldap_unbind_s(ld);
}

/* The options programs set: what a new handle reads, and what it reads
 * back after a set. Failures print as "refused" (the two libraries' codes
 * differ: libldap answers -1). */
static void print_int_option(LDAP *ld, const char *name, int option) {
    /* A value that would stand out in the output if the call reported success without writing. */
    int v = -7;
    if (ldap_get_option(ld, option, &v) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
    } else {
        printf("%s: %d\n", name, v);
    }
}

static void print_len_option(LDAP *ld, const char *name, int option) {
    /* These options are written as a ber_len_t, which is wider than an int on 64-bit systems.
       Reading them through print_int_option would let the library write past its variable, so each
       option has to go to the printer of its type. */
    ber_len_t v = 7;
    if (ldap_get_option(ld, option, &v) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
    } else {
        printf("%s: %lu\n", name, (unsigned long)v);
    }
}

static void case_options(void) {
    LDAP *ld = open_handle(0);
    int v, level = 0;
    ber_len_t n;
    char *text = NULL;
    /* The three values of a new handle first. Below they are set to 30, 4 and 7, three different
       numbers, so that a mix-up between the options would show when they are read back. */
    print_int_option(ld, "keepalive idle", LDAP_OPT_X_KEEPALIVE_IDLE);
    print_int_option(ld, "keepalive probes", LDAP_OPT_X_KEEPALIVE_PROBES);
    print_int_option(ld, "keepalive interval", LDAP_OPT_X_KEEPALIVE_INTERVAL);
    v = 30;
    ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &v);
    v = 4;
    ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &v);
    v = 7;
    ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &v);
    print_int_option(ld, "keepalive idle set", LDAP_OPT_X_KEEPALIVE_IDLE);
    print_int_option(ld, "keepalive probes set", LDAP_OPT_X_KEEPALIVE_PROBES);
    print_int_option(ld, "keepalive interval set", LDAP_OPT_X_KEEPALIVE_INTERVAL);
    print_len_option(ld, "ssf min", LDAP_OPT_X_SASL_SSF_MIN);
    print_len_option(ld, "ssf max", LDAP_OPT_X_SASL_SSF_MAX);
    print_len_option(ld, "maxbufsize", LDAP_OPT_X_SASL_MAXBUFSIZE);
    /* One string sets three properties at once. The lines after it read them singly, so the
       expected answers are 56, 128 and 4096. */
    printf("secprops set: %s\n", ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=56,maxssf=128,maxbufsize=4096") ==
                                     LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_len_option(ld, "ssf min after secprops", LDAP_OPT_X_SASL_SSF_MIN);
    print_len_option(ld, "ssf max after secprops", LDAP_OPT_X_SASL_SSF_MAX);
    print_len_option(ld, "maxbufsize after secprops", LDAP_OPT_X_SASL_MAXBUFSIZE);
    /* "none" is a valid word of the property string. Reading the minimum again shows whether it
       also touches the 56 set before. */
    printf("secprops none: %s\n", ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "none") == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_len_option(ld, "ssf min after none", LDAP_OPT_X_SASL_SSF_MIN);
    /* An unknown word, to see that the string is checked when it is set and not at some later
       bind. */
    printf("secprops bogus: %s\n", ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "bogus") == LDAP_OPT_SUCCESS ? "ok" : "refused");
    /* The minimum can also be set directly, as a number of type ber_len_t. The SSF read after it
       is the strength in force on the connection and not a limit. */
    n = 40;
    ldap_set_option(ld, LDAP_OPT_X_SASL_SSF_MIN, &n);
    print_len_option(ld, "ssf min set", LDAP_OPT_X_SASL_SSF_MIN);
    print_len_option(ld, "ssf", LDAP_OPT_X_SASL_SSF);
    /* No SASL bind has taken place on this handle, so the line shows how the absence of a
       mechanism is reported. */
    printf("mech: %s\n", ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &text) == LDAP_OPT_SUCCESS
                             ? (text == NULL ? "(null)" : text) : "refused");
    ldap_memfree(text);
    print_int_option(ld, "nocanon", LDAP_OPT_X_SASL_NOCANON);
    /* Boolean options are asymmetric: setting takes LDAP_OPT_ON itself as the argument, not the
       address of an int, while reading writes an int through a pointer. */
    ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    print_int_option(ld, "nocanon on", LDAP_OPT_X_SASL_NOCANON);
    print_int_option(ld, "restart", LDAP_OPT_RESTART);
    ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    print_int_option(ld, "restart on", LDAP_OPT_RESTART);
    print_int_option(ld, "connect async", LDAP_OPT_CONNECT_ASYNC);
    print_int_option(ld, "refhoplimit", LDAP_OPT_REFHOPLIMIT);
    /* Without a handle the option belongs to the process. The level is set to 0 and read back, so
       debug output stays off. */
    ldap_set_option(NULL, LDAP_OPT_DEBUG_LEVEL, &level);
    print_int_option(NULL, "debug level", LDAP_OPT_DEBUG_LEVEL);
    print_len_option(NULL, "ssf min of no handle", LDAP_OPT_X_SASL_SSF_MIN);
    ldap_unbind_s(ld);
}

/* ber_scanf's i and e into a ber_int_t, as lber-decode(3) has it: the value
 * or the refusal of each encoding, and the int after the target untouched. */
static void case_ber_integers(void) {
    /* The length stands beside the bytes because encodings may contain zero bytes, where strlen
       would stop. By their names, some cases exceed a 32-bit integer: a decoder that merely cut
       2^32 plus 2 down to 32 bits would store 2, so a refusal and a truncation look different in
       the output. */
    static const struct {
        const char *name, *fmt, *bytes;
        unsigned len;
    } cases[] = {
        {"one octet", "i", "\x02\x01\x05", 3},
        {"minus one", "i", "\x02\x01\xff", 3},
        {"int max", "i", "\x02\x04\x7f\xff\xff\xff", 6},
        {"int min", "i", "\x02\x04\x80\x00\x00\x00", 6},
        {"not minimal", "i", "\x02\x03\x00\x00\x01", 5},
        {"2^31", "i", "\x02\x05\x00\x80\x00\x00\x00", 7},
        {"2^32 plus 2", "i", "\x02\x05\x01\x00\x00\x00\x02", 7},
        {"five octets of 5", "i", "\x02\x05\x00\x00\x00\x00\x05", 7},
        {"eight octets", "i", "\x02\x08\x00\x00\x00\x00\x00\x00\x00\x07", 10},
        {"enumerated", "e", "\x0a\x01\x03", 3},
        {"enumerated too long", "e", "\x0a\x05\xff\x7f\xff\xff\xff", 7},
        {"result head", "{iaa}", "\x61\x0b\x0a\x01\x20\x04\x02\x64\x6e\x04\x02\x6e\x6f", 13},
        /* where the two libraries part (expected_differences.txt) */
        {"no contents", "i", "\x02\x00", 2},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct berval bv;
        BerElement *ber;
        /* The two members lie side by side. If the library stored a wider integer than ber_int_t,
           the pattern in after would change; the -7 shows whether a refused encoding still wrote a
           value. */
        struct {
            ber_int_t value;
            ber_int_t after;
        } target = {-7, 0x5a5a5a5a};
        char *a1 = NULL, *a2 = NULL, bytes[16];
        ber_tag_t tag;
        /* A writable copy, since bv_val is a plain char pointer. The buffer has 16 bytes and the
           longest case 13; a longer one needs a larger buffer. */
        memcpy(bytes, cases[i].bytes, cases[i].len);
        bv.bv_len = cases[i].len;
        bv.bv_val = bytes;
        ber = ber_init(&bv);
        if (ber == NULL) {
            printf("%s: no element\n", cases[i].name);
            continue;
        }
        /* ber_scanf is variadic: each letter of the format consumes one pointer. "{iaa}" needs the
           two string targets as well, while "i" and "e" take the integer alone. */
        tag = strcmp(cases[i].fmt, "{iaa}") == 0 ? ber_scanf(ber, cases[i].fmt, &target.value, &a1, &a2)
                                                 : ber_scanf(ber, cases[i].fmt, &target.value);
        if (tag == LBER_ERROR)
            printf("%s: refused, value %d, after %x\n", cases[i].name, (int)target.value, (unsigned)target.after);
        else
            printf("%s: tag %lx, value %d, after %x%s%s%s%s\n", cases[i].name, (unsigned long)tag, (int)target.value,
                   (unsigned)target.after, a1 != NULL ? ", " : "", a1 != NULL ? a1 : "", a2 != NULL ? " " : "",
                   a2 != NULL ? a2 : "");
        /* Both are NULL unless an "a" in the format allocated a string. */
        ber_memfree(a1);
        ber_memfree(a2);
        ber_free(ber, 1);
    }
}

/* ldap_create with the process's default URL list set (LDAP_OPT_URI on no
 * handle), as ldap_initialize(&ld, NULL) takes it, and kept when the
 * default changes afterwards. */
static void case_create_default_uri(void) {
    LDAP *ld = NULL;
    char uri[64];
    int rc;
    snprintf(uri, sizeof uri, "ldap://127.0.0.1:%d", port);
    /* Set on no handle, so that it holds for the process. It has to come before ldap_create, which
       takes the default as it is at that moment. */
    printf("set default uri: %d\n", ldap_set_option(NULL, LDAP_OPT_URI, uri));
    rc = ldap_create(&ld);
    printf("create: %d\n", rc);
    prepare_made_handle(ld, "created");
    show_uri(ld, "created", 1);
    printf("connect: %d\n", ldap_connect(ld));
    printf("bind admin: %d\n", ldap_simple_bind_s(ld, ADMIN, admin_pw));
    show_whoami_s(ld, "created whoami_s");
    /* Port 1 is not the test server's. The handle made before has to go on naming the server, as
       it keeps its own copy of the URI. */
    printf("set default uri elsewhere: %d\n", ldap_set_option(NULL, LDAP_OPT_URI, "ldap://127.0.0.1:1"));
    show_uri(ld, "created after the change", 1);
    ldap_unbind_ext_s(ld, NULL, NULL);
    ld = NULL;
    /* Put back so that ldap_initialize without a URI finds the test server; the whoami further
       down needs a working address. */
    printf("set default uri back: %d\n", ldap_set_option(NULL, LDAP_OPT_URI, uri));
    rc = ldap_initialize(&ld, NULL);
    printf("initialize without uri: %d\n", rc);
    prepare_made_handle(ld, "initialized");
    show_uri(ld, "initialized", 1);
    show_whoami_s(ld, "initialized whoami_s");
    ldap_unbind_ext_s(ld, NULL, NULL);
    /* NULL drops the process's own value. A handle made after that shows whether the test server's
       address has really gone from the defaults. */
    printf("reset default uri: %d\n", ldap_set_option(NULL, LDAP_OPT_URI, NULL));
    ld = NULL;
    rc = ldap_create(&ld);
    show_uri(ld, "created after the reset", 1);
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* The schema calls of <ldap_schema.h> on a fixed table of definitions and
 * on every definition of slapd's core.schema: the code and place of each
 * refusal (the place with the RFC 4512 rules only), and each structure
 * written back and named. */
static const char *const schema_table[][2] = {
    {"at", "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'RFC4519: common name(s)' SUP name )"},
    {"at", "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )"},
    {"at", "( 1.2.3.4 NAME 'x' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} SINGLE-VALUE NO-USER-MODIFICATION "
           "USAGE directoryOperation X-ORIGIN 'test' )"},
    {"at", "( 1.2.3.5 NAME 'y' OBSOLETE SUP name COLLECTIVE USAGE dSAOperation X-A ( 'one' 'two' ) )"},
    {"at", "( 1.2.3.6 NAME 'z' EQUALITY caseIgnoreMatch ORDERING caseIgnoreOrderingMatch "
           "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 USAGE distributedOperation )"},
    {"at", "( 1.2.3.7 NAME 'dup' DESC 'a' DESC 'b' SUP name )"},
    {"at", "( 1.2.3.8 NAME 'nothing' )"},
    {"at", "( 1.2.3.9 NAME 'bad-usage' SUP name USAGE sometimes )"},
    {"at", "1.2.3.10 NAME 'unopened' SUP name )"},
    {"at", "( 1.2.3.11 NAME 'unclosed' SUP name"},
    {"at", "( NAME 'no-oid' SUP name )"},
    {"at", "( 1.2.3.12 NAME 'quoted desc DESC 'x' )"},
    {"at", ""},
    {"oc", "( 2.5.6.6 NAME 'person' DESC 'RFC2256: a person' SUP top STRUCTURAL MUST ( sn $ cn ) "
           "MAY ( userPassword $ telephoneNumber $ seeAlso $ description ) )"},
    {"oc", "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"},
    {"oc", "( 1.2.3.20 NAME 'aux' AUXILIARY MAY ( a $ b ) X-ORIGIN 'test' )"},
    {"oc", "( 1.2.3.21 NAME ( 'two' 'names' ) SUP ( top $ person ) )"},
    {"oc", "( 1.2.3.22 NAME 'kinds' ABSTRACT STRUCTURAL )"},
    {"oc", "( 1.2.3.23 NAME 'list' MUST ( a $ ) )"},
    {"syn", "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )"},
    {"syn", "( 1.3.6.1.4.1.1466.115.121.1.5 DESC 'Binary' X-NOT-HUMAN-READABLE 'TRUE' )"},
    {"syn", "( 1.2.3.30 )"},
    {"syn", "( 1.2.3.31 DESC 'unclosed' "},
    {"mr", "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"},
    {"mr", "( 2.5.13.0 NAME 'objectIdentifierMatch' DESC 'an OID' OBSOLETE SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )"},
    {"mr", "( 1.2.3.40 NAME 'no-syntax' )"},
    {"mr", "( 1.2.3.41 NAME 'x' SYNTAX )"},
};

static void show_schema_text(const char *key, char *text) {
    /* Prints and then frees text, which the ldap_*2str calls allocate; the caller hands it over
       and forgets it. */
    printf("%s: %s\n", key, text != NULL ? text : "(null)");
    ldap_memfree(text);
}

static void show_definition(const char *kind, const char *def, int flags, const char *key, int show_place) {
    /* Both keep their marks if the parser does not write them: code -1, and err NULL for "no place
       given". */
    int code = -1;
    const char *err = NULL;
    char line[64];
    snprintf(line, sizeof line, "%s parsed", key);
    /* The kind picks the parser, the printed fields and the matching free call; whatever is not
       "at", "oc" or "syn" is taken as a matching rule. A parsed definition is printed and returns
       from its branch. A NULL falls through to the one refusal report at the end, which all four
       kinds share. */
    if (strcmp(kind, "at") == 0) {
        LDAPAttributeType *at = ldap_str2attributetype(def, &code, &err, flags);
        if (at != NULL) {
            printf("%s: %s, usage %d, single %d, collective %d, no-user-mod %d, len %d\n", line,
                   ldap_attributetype2name(at), at->at_usage, at->at_single_value, at->at_collective,
                   at->at_no_user_mod, at->at_syntax_len);
            /* line is used again for the second key, which works because the first one has been
               printed by now. */
            snprintf(line, sizeof line, "%s text", key);
            show_schema_text(line, ldap_attributetype2str(at));
            ldap_attributetype_free(at);
            return;
        }
    } else if (strcmp(kind, "oc") == 0) {
        LDAPObjectClass *oc = ldap_str2objectclass(def, &code, &err, flags);
        if (oc != NULL) {
            printf("%s: %s, kind %d\n", line, ldap_objectclass2name(oc), oc->oc_kind);
            snprintf(line, sizeof line, "%s text", key);
            show_schema_text(line, ldap_objectclass2str(oc));
            ldap_objectclass_free(oc);
            return;
        }
    } else if (strcmp(kind, "syn") == 0) {
        LDAPSyntax *syn = ldap_str2syntax(def, &code, &err, flags);
        if (syn != NULL) {
            printf("%s: %s\n", line, syn->syn_oid);
            snprintf(line, sizeof line, "%s text", key);
            show_schema_text(line, ldap_syntax2str(syn));
            ldap_syntax_free(syn);
            return;
        }
    } else {
        LDAPMatchingRule *mr = ldap_str2matchingrule(def, &code, &err, flags);
        if (mr != NULL) {
            printf("%s: %s, obsolete %d\n", line, ldap_matchingrule2name(mr), mr->mr_obsolete);
            snprintf(line, sizeof line, "%s text", key);
            show_schema_text(line, ldap_matchingrule2str(mr));
            ldap_matchingrule_free(mr);
            return;
        }
    }
    printf("%s refused: %d (%s)\n", key, code, ldap_scherr2str(code));
    if (show_place) {
        /* The place is printed as an offset into the definition, since addresses differ between
           runs. It is checked to lie within the text first; def + n is allowed, because a parser
           that ran out of text points at the final NUL. For the empty definition that is offset 0. */
        size_t n = strlen(def);
        if (err != NULL && err >= def && err <= def + n)
            printf("%s refused at: %ld\n", key, (long)(err - def));
        else
            printf("%s refused at: %s\n", key, err == NULL ? "(null)" : "outside the text");
    }
}

/* The definitions of core.schema: "attributetype" and "objectclass" lines
 * and the indented lines that continue them. */
static void show_schema_file(const char *path) {
    /* A definition spreads over several lines, and its end is known when the next line does not
       begin with a blank. kind says whether one is being collected ("at" or "oc") or not (empty);
       def holds its text and len the length so far. */
    char line[1024], def[8192], kind[4] = "";
    size_t len = 0;
    int n = 0;
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        /* The file belongs to the machine's slapd package. Without it the case prints this line,
           on which both builds then agree, and still ends normally. */
        printf("core.schema: not there\n");
        return;
    }
    def[0] = '\0';
    for (;;) {
        int more = fgets(line, sizeof line, f) != NULL;
        int continues = more && (line[0] == ' ' || line[0] == '\t');
        /* A line that does not continue closes the definition collected so far. This comes before
           the end of the file is acted on, or the last definition of the file would be lost. */
        if (!continues && kind[0] != '\0') {
            char key[32];
            /* The number counts definitions in file order and makes the key, so both builds have
               to read the same file. */
            snprintf(key, sizeof key, "core %d", ++n);
            show_definition(kind, def, LDAP_SCHEMA_ALLOW_NONE, key, 1);
            kind[0] = '\0';
        }
        if (!more) break;
        line[strcspn(line, "\n")] = '\0';
        if (continues && kind[0] != '\0') {
            /* One byte is kept for the NUL. A continuation that does not fit in the 8192 bytes is
               left out, which both builds do alike. */
            if (len + strlen(line) + 1 < sizeof def) {
                strcpy(def + len, line);
                len += strlen(line);
            }
        } else if (strncasecmp(line, "attributetype", 13) == 0 || strncasecmp(line, "objectclass", 11) == 0) {
            /* Skips the keyword: 13 letters of "attributetype" or 11 of "objectclass". The
               comparison above ignores case, so the first letter is lowered before it decides
               which. */
            const char *rest = line + (tolower((unsigned char)line[0]) == 'a' ? 13 : 11);
            /* kind has room for these two letters and the NUL. Comments and other lines set
               nothing, so blank-led lines after them are skipped until the next keyword. */
            strcpy(kind, tolower((unsigned char)line[0]) == 'a' ? "at" : "oc");
            while (*rest == ' ' || *rest == '\t') rest++;
            snprintf(def, sizeof def, "%s", rest);
            len = strlen(def);
        }
    }
    fclose(f);
    printf("core.schema definitions: %d\n", n);
}

static void case_schema(void) {
    size_t i;
    int code;
    for (i = 0; i < sizeof schema_table / sizeof schema_table[0]; i++) {
        char key[32];
        /* The index keeps the keys unique where one kind occurs many times. A row added in the
           middle of the table renumbers those after it. */
        snprintf(key, sizeof key, "%s %u", schema_table[i][0], (unsigned)i);
        show_definition(schema_table[i][0], schema_table[i][1], LDAP_SCHEMA_ALLOW_NONE, key, 1);
        snprintf(key, sizeof key, "%s %u liberal", schema_table[i][0], (unsigned)i);
        /* The same definition under the tolerant rules, to see which refusals turn into
           acceptance. The last argument, 0, leaves out the place of those that remain. */
        show_definition(schema_table[i][0], schema_table[i][1], LDAP_SCHEMA_ALLOW_ALL, key, 0);
    }
    /* Walks the parser's codes by number, so that texts are compared even for codes that no
       definition above provokes. */
    for (code = 0; code <= 13; code++) printf("scherr %d: %s\n", code, ldap_scherr2str(code));
    show_schema_file("/etc/ldap/schema/core.schema");
}

/* The sweep of the options that both libraries answer: each one's value on
 * a new handle and with no handle (the process's defaults), and what it
 * reads back after a set. */
static void print_time_option(LDAP *ld, const char *name, int option) {
    /* The library allocates the timeval and stores its address here, unlike the set call, which
       takes a struct. NULL means that no limit is set and prints as "none"; six digits for the
       microseconds make 7 s and 500000 us read 7.500000. */
    struct timeval *tv = NULL;
    if (ldap_get_option(ld, option, &tv) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    if (tv == NULL)
        printf("%s: none\n", name);
    else
        printf("%s: %ld.%06ld\n", name, (long)tv->tv_sec, (long)tv->tv_usec);
    ldap_memfree(tv);
}

static void print_text_option(LDAP *ld, const char *name, int option) {
    char *text = NULL;
    if (ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    printf("%s: %s\n", name, text != NULL ? text : "(null)");
    ldap_memfree(text);
}

static void print_controls_option(LDAP *ld, const char *name, int option) {
    /* The list is the caller's to free. Each control prints as its OID, a "!" if it is critical
       and the length of its value: a critical ManageDsaIT control without a value ends in "!(0)". */
    LDAPControl **ctrls = NULL;
    int i;
    if (ldap_get_option(ld, option, &ctrls) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    printf("%s:", name);
    if (ctrls == NULL) printf(" none");
    for (i = 0; ctrls != NULL && ctrls[i] != NULL; i++)
        printf(" %s%s(%lu)", ctrls[i]->ldctl_oid, ctrls[i]->ldctl_iscritical ? "!" : "",
               (unsigned long)ctrls[i]->ldctl_value.bv_len);
    printf("\n");
    ldap_controls_free(ctrls);
}

/* LDAP_OPT_HOST_NAME, which names the test server's port. */
static void print_host_option(LDAP *ld, const char *name) {
    char *text = NULL, want[64];
    snprintf(want, sizeof want, "127.0.0.1:%d", port);
    if (ldap_get_option(ld, LDAP_OPT_HOST_NAME, &text) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    printf("%s: %s\n", name, text == NULL ? "(null)" : strcmp(text, want) == 0 ? "the server's" : text);
    ldap_memfree(text);
}

/* The option values of ld, a handle or NULL, under the name prefix. */
static void print_option_values(LDAP *ld, const char *prefix) {
    /* Options whose value is an int, as print_int_option requires; the ones with a timeval or a
       control list follow singly below. The prefix keeps the keys of the several calls apart. */
    static const struct {
        const char *name;
        int option;
    } ints[] = {
        {"version", LDAP_OPT_PROTOCOL_VERSION}, {"deref", LDAP_OPT_DEREF},
        {"sizelimit", LDAP_OPT_SIZELIMIT},      {"timelimit", LDAP_OPT_TIMELIMIT},
        {"referrals", LDAP_OPT_REFERRALS},      {"restart", LDAP_OPT_RESTART},
        {"connect async", LDAP_OPT_CONNECT_ASYNC},
        {"keepalive idle", LDAP_OPT_X_KEEPALIVE_IDLE}, {"keepalive probes", LDAP_OPT_X_KEEPALIVE_PROBES},
        {"keepalive interval", LDAP_OPT_X_KEEPALIVE_INTERVAL},
    };
    char key[80];
    size_t i;
    for (i = 0; i < sizeof ints / sizeof ints[0]; i++) {
        snprintf(key, sizeof key, "%s %s", prefix, ints[i].name);
        print_int_option(ld, key, ints[i].option);
    }
    snprintf(key, sizeof key, "%s timeout", prefix);
    print_time_option(ld, key, LDAP_OPT_TIMEOUT);
    snprintf(key, sizeof key, "%s network timeout", prefix);
    print_time_option(ld, key, LDAP_OPT_NETWORK_TIMEOUT);
    snprintf(key, sizeof key, "%s server controls", prefix);
    print_controls_option(ld, key, LDAP_OPT_SERVER_CONTROLS);
    snprintf(key, sizeof key, "%s client controls", prefix);
    print_controls_option(ld, key, LDAP_OPT_CLIENT_CONTROLS);
}

/* LDAP_OPT_X_SASL_MECHLIST: a list the library keeps, the same with and
 * without a handle, read only. The names differ (libldap lists every Cyrus
 * SASL module of the machine): what is printed is what both must hold. */
static void show_mechlist(LDAP *ld) {
    /* These pointers belong to the library and are not freed here, unlike the texts that the other
       options return. */
    char **list = NULL, **again = NULL, **of_handle = NULL;
    int i, external = 0, plain = 0, valid = 1;
    int rc = ldap_get_option(NULL, LDAP_OPT_X_SASL_MECHLIST, &list);
    printf("mechlist: %s\n", rc == LDAP_OPT_SUCCESS && list != NULL ? "ok" : "refused");
    for (i = 0; list != NULL && list[i] != NULL; i++) {
        const char *p;
        if (strcmp(list[i], "EXTERNAL") == 0) external = 1;
        if (strcmp(list[i], "PLAIN") == 0) plain = 1;
        /* Each name has to consist of capitals, digits, "-" and "_", the characters a SASL
           mechanism name may have. One other character clears valid for the whole list. */
        for (p = list[i]; *p != '\0'; p++)
            if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_')) valid = 0;
    }
    printf("mechlist names EXTERNAL and PLAIN: %d, all valid names %d\n", external && plain, valid);
    ldap_get_option(NULL, LDAP_OPT_X_SASL_MECHLIST, &again);
    ldap_get_option(ld, LDAP_OPT_X_SASL_MECHLIST, &of_handle);
    /* Compares addresses, not contents: the same pointer means that the library keeps one list and
       does not build a copy for each caller. */
    printf("mechlist the same list again: %d, on a handle %d\n", again == list, of_handle == list);
    printf("mechlist set: %s\n", ldap_set_option(ld, LDAP_OPT_X_SASL_MECHLIST, list) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    /* A NULL target leaves the library no place to store the answer; the line shows how the call
       reports it. */
    printf("mechlist into NULL: %s\n", ldap_get_option(NULL, LDAP_OPT_X_SASL_MECHLIST, NULL) == LDAP_OPT_SUCCESS ? "ok" : "refused");
}

static void case_option_sweep(void) {
    LDAP *ld = NULL;
    char uri[64], host[64];
    int v, fd = -2;
    struct timeval tv;
    static char manage_oid[] = LDAP_CONTROL_MANAGEDSAIT;
    LDAPControl manage, *ctrls[2];
    snprintf(uri, sizeof uri, "ldap://127.0.0.1:%d", port);
    printf("initialize: %d\n", ldap_initialize(&ld, uri));
    /* The same sweep over a new handle and over the process's defaults, before anything is set, so
       that later lines can be read against it. */
    print_option_values(ld, "new");
    print_option_values(NULL, "default");
    print_host_option(ld, "new host name");
    print_int_option(ld, "new desc", LDAP_OPT_DESC);
    print_int_option(ld, "new result code", LDAP_OPT_RESULT_CODE);
    print_text_option(ld, "new diagnostic message", LDAP_OPT_DIAGNOSTIC_MESSAGE);
    print_text_option(ld, "new matched dn", LDAP_OPT_MATCHED_DN);
    print_text_option(ld, "new sasl realm", LDAP_OPT_X_SASL_REALM);
    print_text_option(ld, "new sasl authcid", LDAP_OPT_X_SASL_AUTHCID);
    print_text_option(ld, "new sasl authzid", LDAP_OPT_X_SASL_AUTHZID);
    print_text_option(ld, "new sasl username", LDAP_OPT_X_SASL_USERNAME);
    print_len_option(ld, "new ssf external", LDAP_OPT_X_SASL_SSF_EXTERNAL);

    /* Get after set, on the handle. */
    v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    v = LDAP_DEREF_ALWAYS;
    ldap_set_option(ld, LDAP_OPT_DEREF, &v);
    v = 100;
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &v);
    v = 30;
    ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &v);
    printf("set referrals off: %s\n", ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    /* 7.5 seconds against 3 whole ones below: the fraction shows whether microseconds survive, and
       the different numbers show whether the two timeouts are kept apart. */
    tv.tv_sec = 7;
    tv.tv_usec = 500000;
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    tv.tv_sec = 3;
    tv.tv_usec = 0;
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    /* The list and the control are on the stack and stay valid for the rest of the case. */
    manage.ldctl_oid = manage_oid;
    manage.ldctl_value.bv_len = 0;
    manage.ldctl_value.bv_val = NULL;
    manage.ldctl_iscritical = 1;
    ctrls[0] = &manage;
    ctrls[1] = NULL;
    printf("set server controls: %s\n", ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, ctrls) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_option_values(ld, "set");
    /* NULL in place of a list takes the default controls away. That also matters further down, as
       the whoami request would otherwise carry the critical control. */
    printf("set server controls to none: %s\n", ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, NULL) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_controls_option(ld, "set server controls none", LDAP_OPT_SERVER_CONTROLS);
    /* The code, the message and the matched DN normally come from the last operation. Here they
       are written by hand and read back, before the next operation on the handle replaces them. */
    v = LDAP_NO_SUCH_OBJECT;
    printf("set result code: %s\n", ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &v) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_int_option(ld, "set result code", LDAP_OPT_RESULT_CODE);
    printf("set diagnostic message: %s\n", ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, "some text") == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_text_option(ld, "set diagnostic message", LDAP_OPT_DIAGNOSTIC_MESSAGE);
    printf("set matched dn: %s\n", ldap_set_option(ld, LDAP_OPT_MATCHED_DN, BASE) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_text_option(ld, "set matched dn", LDAP_OPT_MATCHED_DN);
    /* Sets the address the handle has already, in its host:port form, so the connection made below
       still goes to the test server. */
    snprintf(host, sizeof host, "127.0.0.1:%d", port);
    printf("set host name: %s\n", ldap_set_option(ld, LDAP_OPT_HOST_NAME, host) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_host_option(ld, "set host name");
    printf("set desc: %s\n", ldap_set_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    /* Two sets with values at or past the edge of the range, -1 for the size limit and 4 for the
       version. The version is read again afterwards to show whether the attempt changed the 3 set
       before. */
    v = -1;
    printf("set sizelimit -1: %s\n", ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &v) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    v = 4;
    printf("set version 4: %s\n", ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v) == LDAP_OPT_SUCCESS ? "ok" : "refused");
    print_int_option(ld, "after refusals version", LDAP_OPT_PROTOCOL_VERSION);
    /* The first operation on this handle, so this is where it connects, with all the options above
       in force. From here the descriptor has to be a real one. */
    show_whoami_s(ld, "whoami_s with the options set");
    fd = -2;
    ldap_get_option(ld, LDAP_OPT_DESC, &fd);
    printf("connected desc valid: %d\n", fd >= 0);
    show_mechlist(ld);
    ldap_unbind_ext_s(ld, NULL, NULL);

    /* Get after set with no handle, and what a new handle takes from it. */
    v = 50;
    ldap_set_option(NULL, LDAP_OPT_SIZELIMIT, &v);
    v = LDAP_DEREF_SEARCHING;
    ldap_set_option(NULL, LDAP_OPT_DEREF, &v);
    tv.tv_sec = 9;
    tv.tv_usec = 0;
    ldap_set_option(NULL, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    print_option_values(NULL, "default set");
    ld = NULL;
    ldap_initialize(&ld, uri);
    /* A handle made now should read 50 for the size limit, the searching value for deref and 9
       seconds for the network timeout. */
    print_option_values(ld, "new after default set");
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* ---- TLS options ---------------------------------------------------------
 * The harness's server with --tls: its PKI is DIR/pki and its ldaps:// port
 * in DIR/ldaps-port, DIR being the parent of the credentials' directory. */
static char server_dir[1024];

static void print_tls_text(LDAP *ld, const char *name, int option) {
    /* On success v is a string to be freed, or NULL for an option that is not set. On a refusal it
       still points at the literal, which must not be freed. */
    char *v = (char *)"untouched";
    if (ldap_get_option(ld, option, &v) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
    } else {
        printf("%s: %s\n", name, v == NULL ? "(null)" : v);
        ldap_memfree(v);
    }
}

/* Reduces a code to ok or refused, since the two libraries number their refusals differently. */
static void print_set(const char *name, int rc) { printf("%s: %s\n", name, rc == LDAP_OPT_SUCCESS ? "ok" : "refused"); }

static void print_tls_settings(LDAP *ld, const char *who) {
    /* Two tables by the type of the value, because an int and a string are read through different
       pointers. A new option has to go into the table of its type. */
    static const struct {
        const char *name;
        int option;
    } ints[] = {{"tls", LDAP_OPT_X_TLS},
                {"require_cert", LDAP_OPT_X_TLS_REQUIRE_CERT},
                {"require_san", LDAP_OPT_X_TLS_REQUIRE_SAN},
                {"protocol_min", LDAP_OPT_X_TLS_PROTOCOL_MIN},
                {"protocol_max", LDAP_OPT_X_TLS_PROTOCOL_MAX}},
      texts[] = {{"cacertfile", LDAP_OPT_X_TLS_CACERTFILE}, {"cacertdir", LDAP_OPT_X_TLS_CACERTDIR},
                 {"certfile", LDAP_OPT_X_TLS_CERTFILE},     {"keyfile", LDAP_OPT_X_TLS_KEYFILE},
                 {"cipher_suite", LDAP_OPT_X_TLS_CIPHER_SUITE}, {"ecname", LDAP_OPT_X_TLS_ECNAME},
                 {"crlfile", LDAP_OPT_X_TLS_CRLFILE}};
    char key[128];
    size_t i;
    for (i = 0; i < sizeof ints / sizeof ints[0]; i++) {
        snprintf(key, sizeof key, "%s %s", who, ints[i].name);
        print_int_option(ld, key, ints[i].option);
    }
    for (i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        snprintf(key, sizeof key, "%s %s", who, texts[i].name);
        print_tls_text(ld, key, texts[i].option);
    }
}

/* What a secured connection tells: protocol, suite, the server's
 * certificate (its length and first bytes, DER). */
static void print_session(LDAP *ld, const char *who) {
    /* Also called on a handle without a connection and on none at all, where the output shows how
       each library reports that there is no session. */
    struct berval cert = {0, NULL};
    char key[128];
    snprintf(key, sizeof key, "%s version", who);
    print_tls_text(ld, key, LDAP_OPT_X_TLS_VERSION);
    snprintf(key, sizeof key, "%s cipher", who);
    print_tls_text(ld, key, LDAP_OPT_X_TLS_CIPHER);
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &cert) != LDAP_OPT_SUCCESS) {
        printf("%s peercert: refused\n", who);
    } else {
        /* The length is tested before the first byte is read, so an empty certificate is not
           touched. */
        printf("%s peercert: %lu bytes%s\n", who, (unsigned long)cert.bv_len,
               cert.bv_len > 2 && (unsigned char)cert.bv_val[0] == 0x30 ? ", a DER SEQUENCE" : "");
        ldap_memfree(cert.bv_val);
    }
}

static LDAP *tls_handle(const char *url) {
    LDAP *ld = NULL;
    int version = LDAP_VERSION3;
    struct timeval tv;
    /* Making the handle does not connect. A caller can therefore set the TLS options afterwards
       and still have them apply to the first operation, which opens the connection. */
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS) return NULL;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    wait_limit(&tv);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    return ld;
}

static void case_tls_options(void) {
    char ca[1200], other_ca[1200], url[1300], ldap_url[1300], path[1200];
    int v, tls_port = 0;
    FILE *f;
    LDAP *ld, *made;
    snprintf(ca, sizeof ca, "%s/pki/ca.pem", server_dir);
    snprintf(other_ca, sizeof other_ca, "%s/pki/other-ca.pem", server_dir);
    snprintf(path, sizeof path, "%s/ldaps-port", server_dir);
    f = fopen(path, "r");
    if (f != NULL) {
        if (fscanf(f, "%d", &tls_port) != 1) tls_port = 0;
        fclose(f);
    }
    snprintf(url, sizeof url, "ldaps://127.0.0.1:%d", tls_port);
    snprintf(ldap_url, sizeof ldap_url, "ldap://127.0.0.1:%d", port);

    /* The defaults, and a handle's. */
    print_tls_settings(NULL, "defaults");
    ld = tls_handle(url);
    print_tls_settings(ld, "handle");
    print_tls_text(ld, "package", LDAP_OPT_X_TLS_PACKAGE);
    print_session(ld, "unconnected");
    print_session(NULL, "no handle");

    /* Values taken and refused. */
    v = LDAP_OPT_X_TLS_HARD;
    print_set("set require_cert hard", ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &v));
    print_int_option(ld, "require_cert after hard", LDAP_OPT_X_TLS_REQUIRE_CERT);
    /* 5 and -1 lie on either side of the named values and NULL gives none; the lines show which of
       these the libraries reject. */
    v = 5;
    print_set("set require_cert 5", ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &v));
    v = -1;
    print_set("set require_cert -1", ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &v));
    print_set("set require_cert NULL", ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, NULL));
    v = LDAP_OPT_X_TLS_ALLOW;
    print_set("set require_san allow", ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, &v));
    v = 7;
    print_set("set tls 7", ldap_set_option(ld, LDAP_OPT_X_TLS, &v));
    v = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    print_set("set protocol_min", ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &v));
    print_int_option(ld, "protocol_min set", LDAP_OPT_X_TLS_PROTOCOL_MIN);
    /* The file does not exist. The line shows whether the path is accepted unread when it is set;
       NULL then takes the setting back. */
    print_set("set cacertfile", ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, "/nowhere/ca.pem"));
    print_tls_text(ld, "cacertfile set", LDAP_OPT_X_TLS_CACERTFILE);
    print_set("set cacertfile NULL", ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, NULL));
    print_tls_text(ld, "cacertfile cleared", LDAP_OPT_X_TLS_CACERTFILE);
    print_set("set package", ldap_set_option(ld, LDAP_OPT_X_TLS_PACKAGE, "other"));
    print_set("set version", ldap_set_option(ld, LDAP_OPT_X_TLS_VERSION, "TLSv1.3"));
    /* The number behind LDAP_OPT_X_TLS_NEWCTX chooses the kind of context: 0 for a client,
       anything else for a server. The option is an action and not a stored setting, so reading it
       is tried as well. */
    v = 0;
    print_set("newctx 0", ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v));
    v = 1;
    print_set("newctx server", ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v));
    print_set("newctx NULL", ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, NULL));
    print_int_option(ld, "newctx read", LDAP_OPT_X_TLS_NEWCTX);
    ldap_unbind_ext_s(ld, NULL, NULL);

    /* New handles take the defaults as they are when they are made. */
    v = LDAP_OPT_X_TLS_ALLOW;
    print_set("defaults set require_cert", ldap_set_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &v));
    print_set("defaults set cacertfile", ldap_set_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, other_ca));
    made = tls_handle(url);
    print_int_option(made, "made require_cert", LDAP_OPT_X_TLS_REQUIRE_CERT);
    print_tls_text(made, "made cacertfile", LDAP_OPT_X_TLS_CACERTFILE);
    /* The defaults go back to a demanded certificate and no CA file, while made lives on. Its own
       value is then read again: it has to be what it took when it was made. The handles further
       down start from the restored defaults. */
    v = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &v);
    ldap_set_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, NULL);
    print_int_option(made, "made require_cert after defaults changed", LDAP_OPT_X_TLS_REQUIRE_CERT);
    ldap_unbind_ext_s(made, NULL, NULL);

    /* ldaps:// trusting the test CA, then StartTLS. */
    ld = tls_handle(url);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
    /* The new client context is asked for after the CA file has been set, as it is built from the
       handle's settings at that time. */
    v = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v);
    show_whoami_s(ld, "ldaps trusted");
    print_session(ld, "ldaps");
    ldap_unbind_ext_s(ld, NULL, NULL);
    ld = tls_handle(ldap_url);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
    v = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v);
    /* This handle connects to the plain port, and TLS starts on the open connection. The whoami
       after it is then the first operation inside TLS. */
    printf("starttls trusted: %d\n", ldap_start_tls_s(ld, NULL, NULL));
    show_whoami_s(ld, "after starttls");
    print_session(ld, "starttls");
    ldap_unbind_ext_s(ld, NULL, NULL);

    /* A server from another CA: refused unless the check is off. */
    ld = tls_handle(url);
    /* The connection is meant to fail: the server's certificate does not come from this CA, and
       the default demands a valid one. The whoami prints the code with which the handshake's
       failure reaches the caller. */
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, other_ca);
    v = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v);
    show_whoami_s(ld, "ldaps untrusted");
    ldap_unbind_ext_s(ld, NULL, NULL);
    ld = tls_handle(url);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, other_ca);
    /* The same wrong CA with the check turned off. That the whoami now works shows that the
       refusal above came from the certificate and not from the port or the server. */
    v = LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &v);
    v = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v);
    show_whoami_s(ld, "ldaps untrusted unchecked");
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* The records of the SASL interaction: qorldap's LDAPSaslInteract, Cyrus
 * SASL's sasl_interact_t for libldap (the same fields in the same order). */
#ifdef COMPAT_CYRUS_SASL
#include <sasl/sasl.h>
/* The library passes the records to the callback as a void pointer, so the type has to be the one
   the library itself fills. The aliases let carol_interact be written once for both builds. */
typedef sasl_interact_t compat_interact;
#define COMPAT_LIST_END SASL_CB_LIST_END
#define COMPAT_AUTHNAME SASL_CB_AUTHNAME
#define COMPAT_PASS SASL_CB_PASS
#else
typedef LDAPSaslInteract compat_interact;
#define COMPAT_LIST_END LDAP_SASL_CB_LIST_END
#define COMPAT_AUTHNAME LDAP_SASL_CB_AUTHNAME
#define COMPAT_PASS LDAP_SASL_CB_PASS
#endif

/* Filled by main if there is a carol.pw and empty otherwise. It is a writable buffer because
   case_sasl_async replaces the password to provoke a refusal. */
static char carol_pw[128];

/* Answers carol and her password; "" to anything else. */
static int carol_interact(LDAP *ld, unsigned flags, void *defaults, void *in) {
    compat_interact *r;
    (void)ld;
    (void)flags;
    (void)defaults;
    /* The records form an array that ends at the list-end id. The library reads result after the
       callback has returned, so the answers point at static storage: literals and carol_pw, not
       locals. */
    for (r = in; r->id != COMPAT_LIST_END; r++) {
        const char *v = r->id == COMPAT_AUTHNAME ? "carol" : r->id == COMPAT_PASS ? carol_pw : "";
        r->result = v;
        /* The length goes without the NUL. Questions such as the authorization name get "" and
           length 0, which leaves them at their default. */
        r->len = (unsigned)strlen(v);
    }
    return LDAP_SUCCESS;
}

/* ldap_sasl_interactive_bind a step at a time, as its page has it. */
static int step_bind(LDAP *ld, const char *mechanism, int *steps) {
    /* Three things carry over from round to round: res, the server's last answer (NULL starts the
       exchange), rmech, where the library keeps the mechanism it settled on, and msgid, the
       request to wait for. */
    LDAPMessage *res = NULL;
    const char *rmech = NULL;
    int msgid = -1, rc;
    struct timeval tv;
    *steps = 0;
    for (;;) {
        rc = ldap_sasl_interactive_bind(ld, NULL, mechanism, NULL, NULL, LDAP_SASL_QUIET, carol_interact, NULL, res,
                                        &rmech, &msgid);
        /* The call above has used the server's answer, so it can go. In the first round res is
           NULL, which ldap_msgfree accepts. */
        ldap_msgfree(res);
        res = NULL;
        /* Any code but "in progress" ends the exchange, be it success or failure. Otherwise a
           request is under way, and its answer goes into the next call. */
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) return rc;
        ++*steps;
        wait_limit(&tv);
        /* A timeout, a failure or a message of another type ends the bind with -1, as there is no
           answer to continue with. */
        if (ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res) != LDAP_RES_BIND) return -1;
    }
}

static void print_whoami(LDAP *ld) {
    struct berval *id = NULL;
    int rc = ldap_whoami_s(ld, &id, NULL, NULL);
    /* On a failure the length is 0 and the string empty, so nothing is read from an identity that
       was not delivered. */
    printf("whoami: %d %.*s\n", rc, rc == LDAP_SUCCESS && id != NULL ? (int)id->bv_len : 0,
           rc == LDAP_SUCCESS && id != NULL ? id->bv_val : "");
    ber_bvfree(id);
}

static void case_sasl_async(void) {
    LDAP *ld = open_handle(0);
    int steps = 0, rc;
    rc = step_bind(ld, "SCRAM-SHA-256", &steps);
    printf("scram bind: %d\n", rc);
    printf("scram steps: %d\n", steps);
    print_whoami(ld);
    /* Replaces the password for the second attempt alone; carol_interact reads the buffer when it
       is asked. The bind runs on the connection that is still bound as carol. */
    strcpy(carol_pw, "not-carols");
    rc = step_bind(ld, "SCRAM-SHA-256", &steps);
    printf("scram bind with a wrong password: %d\n", rc);
    /* A failed bind does not restore the earlier identity: by RFC 4511 the connection is anonymous
       afterwards, and this line shows what the server makes of it. */
    print_whoami(ld);
    ldap_unbind_ext(ld, NULL, NULL);
}

/* The client configuration of ldap.conf(5), read from files of the case's
 * own (a temporary HOME, working directory and LDAPCONF, LDAPRC) and from
 * LDAP<KEY> variables, set before the first call of the library: the
 * process's defaults as ldap_get_option(NULL, ...) reads them. Both
 * libraries also read the machine's /etc/ldap/ldap.conf first, which cannot
 * be turned off for libldap but with LDAPNOINIT; $LDAPCONF sets every key
 * printed after it, so that nothing of the machine's shows. KEEPALIVE_* is
 * left out: Debian's libldap 2.5 crashes reading them from a file. */
static char ldaprc_dir[] = "/tmp/compat-ldaprc-XXXXXX";

static void ldaprc_write(const char *name, const char *text) {
    char path[256];
    FILE *f;
    snprintf(path, sizeof path, "%s/%s", ldaprc_dir, name);
    f = fopen(path, "w");
    /* A missing file would silently change which setting wins, so the case stops with status 1
       here and does not print misleading values. */
    if (f == NULL) {
        perror(path);
        exit(1);
    }
    fputs(text, f);
    fclose(f);
}

static void ldaprc_print_text(const char *name, int option) {
    char *text = NULL;
    if (ldap_get_option(NULL, option, &text) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    printf("%s: %s\n", name, text != NULL ? text : "(null)");
    ldap_memfree(text);
}

static void ldaprc_print_seconds(const char *name, int option) {
    /* Like print_time_option, but for the process's defaults, and with "(null)" for a limit that
       is not set. */
    struct timeval *tv = NULL;
    if (ldap_get_option(NULL, option, &tv) != LDAP_OPT_SUCCESS) {
        printf("%s: refused\n", name);
        return;
    }
    if (tv == NULL) {
        printf("%s: (null)\n", name);
        return;
    }
    printf("%s: %ld.%06ld\n", name, (long)tv->tv_sec, (long)tv->tv_usec);
    ldap_memfree(tv);
}

static void case_ldaprc(void) {
    char conf[256];
    /* Names the files written below, for removal at the end. A file that is written but not listed
       here would keep its directory from being removed. */
    static const char *const files[] = {"conf", "home/.ldaprc", "home/ldaprc", "ldaprc", "named", "home/.named"};
    size_t i;
    /* mkdtemp replaces the X's in ldaprc_dir itself, which is why it is an array and not a pointer
       to a literal. The paths below are built from the changed name. */
    if (mkdtemp(ldaprc_dir) == NULL) {
        perror("mkdtemp");
        exit(1);
    }
    snprintf(conf, sizeof conf, "%s/home", ldaprc_dir);
    /* Has to exist before the files in home/ are written. */
    mkdir(conf, 0700);
    /* The system file named by LDAPCONF: every key printed; TLS_CERT and
     * TLS_KEY are user-only, ignored there. */
    ldaprc_write("conf",
                 "# the system's\n"
                 "URI ldap://conf.example:1389\n"
                 "BASE dc=conf,dc=example\n"
                 "SIZELIMIT 10\n"
                 "TIMELIMIT 20\n"
                 "DEREF searching\n"
                 "TIMEOUT 15\n"
                 "NETWORK_TIMEOUT 5\n"
                 "TLS_CACERT /conf/ca.pem\n"
                 "TLS_CACERTDIR /conf/cadir\n"
                 "TLS_CERT /conf/cert.pem\n"
                 "TLS_KEY /conf/key.pem\n"
                 "TLS_REQCERT allow\n"
                 "TLS_REQSAN allow\n"
                 "TLS_PROTOCOL_MIN 3.2\n"
                 "TLS_PROTOCOL_MAX 3.4\n"
                 "TLS_CIPHER_SUITE HIGH\n"
                 "TLS_ECNAME P-256\n"
                 "TLS_CRLFILE /conf/crl.pem\n");
    /* Read before $LDAPCONF, so its BASE loses; bad values are ignored. */
    ldaprc_write("home/.ldaprc",
                 "  base   dc=home,dc=example  \n"
                 "TLS_CERT /home/cert.pem\n"
                 "SIZELIMIT 5x\n"
                 "DEREF sometimes\n"
                 "NO_SUCH_KEY at all\n");
    /* TLS_KEY appears in two files. The one in the working directory is read after those in HOME,
       so /cwd/key.pem should win over /home/key.pem. The bad TLS_REQSAN is another value that has
       to be ignored. */
    ldaprc_write("home/ldaprc", "TLS_KEY /home/key.pem\nTLS_REQSAN sometimes\n");
    ldaprc_write("ldaprc", "TLS_KEY /cwd/key.pem\n");
    /* $LDAPRC's files come after $LDAPCONF. */
    ldaprc_write("home/.named", "TIMELIMIT 30\nTIMEOUT 0\nTLS_REQCERT try\n");
    /* Keys and words are in the other case here, to show that case does not matter. The 3.3
       follows the 3.2 of the conf file and should replace it. */
    ldaprc_write("named", "deref ALWAYS\ntls_protocol_min 3.3\nURI bad://x.example\nTLS_REQSAN demand\n");
    snprintf(conf, sizeof conf, "%s/conf", ldaprc_dir);
    setenv("LDAPCONF", conf, 1);
    snprintf(conf, sizeof conf, "%s/home", ldaprc_dir);
    setenv("HOME", conf, 1);
    setenv("LDAPRC", "named", 1);
    /* The variables are read after the files, so 7 should replace the 10 of the conf file, and the
       two URIs its single one. */
    setenv("LDAPSIZELIMIT", "7", 1);
    setenv("LDAPURI", "ldap://env.example ldaps://env2.example:1636", 1);
    setenv("LDAPTLS_CIPHER_SUITE", "HIGH:!aNULL", 1);
    /* main set this variable to keep the other cases free of configuration files. It has to go
       before the first library call, or nothing of what was written above would be read. */
    unsetenv("LDAPNOINIT");
    /* Files such as "ldaprc" and "named" are looked up in the working directory. The clean-up at
       the end uses relative names and relies on this as well. */
    if (chdir(ldaprc_dir) != 0) {
        perror(ldaprc_dir);
        exit(1);
    }
    /* The first call of the library in this process, and so the moment when files and variables
       are read. The environment and the directory must be ready before this line. */
    ldaprc_print_text("uri", LDAP_OPT_URI);
    ldaprc_print_text("base", LDAP_OPT_DEFBASE);
    print_int_option(NULL, "deref", LDAP_OPT_DEREF);
    print_int_option(NULL, "sizelimit", LDAP_OPT_SIZELIMIT);
    print_int_option(NULL, "timelimit", LDAP_OPT_TIMELIMIT);
    ldaprc_print_seconds("timeout", LDAP_OPT_TIMEOUT);
    ldaprc_print_seconds("network timeout", LDAP_OPT_NETWORK_TIMEOUT);
    ldaprc_print_text("tls cacert", LDAP_OPT_X_TLS_CACERTFILE);
    ldaprc_print_text("tls cacertdir", LDAP_OPT_X_TLS_CACERTDIR);
    ldaprc_print_text("tls cert", LDAP_OPT_X_TLS_CERTFILE);
    ldaprc_print_text("tls key", LDAP_OPT_X_TLS_KEYFILE);
    ldaprc_print_text("tls cipher suite", LDAP_OPT_X_TLS_CIPHER_SUITE);
    ldaprc_print_text("tls ecname", LDAP_OPT_X_TLS_ECNAME);
    ldaprc_print_text("tls crlfile", LDAP_OPT_X_TLS_CRLFILE);
    print_int_option(NULL, "tls reqcert", LDAP_OPT_X_TLS_REQUIRE_CERT);
    print_int_option(NULL, "tls reqsan", LDAP_OPT_X_TLS_REQUIRE_SAN);
    print_int_option(NULL, "tls protocol min", LDAP_OPT_X_TLS_PROTOCOL_MIN);
    print_int_option(NULL, "tls protocol max", LDAP_OPT_X_TLS_PROTOCOL_MAX);
    for (i = sizeof files / sizeof files[0]; i > 0; i--) unlink(files[i - 1]);
    rmdir("home");
    /* Leaves the directory before removing it; "home" went first, since a directory has to be
       empty to be removed. */
    if (chdir("/") == 0) rmdir(ldaprc_dir);
}

/* ---- Channel binding -------------------------------------------------------
 * SCRAM-SHA-256-PLUS over ldaps:// against the harness's server with --tls
 * --sasl --sasl-cbinding tls-endpoint. slapd takes the binding only in its
 * own form (named "ldap"), which both libraries send. */

static LDAP *trusting_handle(const char *url) {
    char ca[1200];
    int v = 0;
    LDAP *ld = tls_handle(url);
    snprintf(ca, sizeof ca, "%s/pki/ca.pem", server_dir);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
    /* After the CA file, because the new context is built from the settings made so far. The
       handle is not connected yet, so the caller can still set more. */
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &v);
    return ld;
}

/* Adds the referral object ou=NAME under BASE (ManageDsaIT) pointing at DN on
 * the same server. */
static void add_self_referral(LDAP *ld, const char *name, const char *dn) {
    /* The value lists below point at these buffers before they are filled. That works because the
       strings are written further down, ahead of the add that reads them. */
    char entry[256], url[256], ou[64];
    char *oc_vals[] = {"referral", "extensibleObject", NULL};
    char *ou_vals[] = {ou, NULL};
    char *ref_vals[] = {url, NULL};
    LDAPMod oc = {LDAP_MOD_ADD, "objectClass", {oc_vals}}, ou_mod = {LDAP_MOD_ADD, "ou", {ou_vals}},
            ref = {LDAP_MOD_ADD, "ref", {ref_vals}};
    LDAPMod *mods[] = {&oc, &ou_mod, &ref, NULL};
    /* With this control the server treats a referral object as an ordinary entry. Without it an
       operation on such a name could be answered with the referral itself. */
    LDAPControl manage = {LDAP_CONTROL_MANAGEDSAIT, {0, NULL}, 0};
    LDAPControl *controls[] = {&manage, NULL};
    snprintf(entry, sizeof entry, "ou=%s," BASE, name);
    snprintf(url, sizeof url, "ldap://127.0.0.1:%d/%s", port, dn);
    snprintf(ou, sizeof ou, "%s", name);
    printf("add referral %s: %d\n", name, ldap_add_ext_s(ld, entry, mods, controls, NULL));
}

/* Referrals followed (both libraries with LDAP_OPT_REFERRALS on) and handed
 * back (off), on referral objects that point back at the same server. */
static void case_referrals(void) {
    LDAP *admin = open_handle(1), *ld;
    char *attrs[] = {"uid", NULL};
    LDAPMessage *res = NULL;
    struct berval alice = {5, "alice"};
    int rc;
    add_self_referral(admin, "ref", PEOPLE);
    /* This object refers to itself. Following it leads to the same referral again, so the client
       has to stop by itself. */
    add_self_referral(admin, "selfloop", "ou=selfloop," BASE);
    ldap_unbind_s(admin);

    ld = open_handle(0);
    printf("set referrals on: %d\n", ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON));
    /* The name lies below the referral object. The server hands back a reference in which ou=ref
       is replaced by ou=people, and the library repeats the search there and should find alice.
       The NULL filter stands for any entry. */
    rc = ldap_search_s(ld, "uid=alice,ou=ref," BASE, LDAP_SCOPE_BASE, NULL, attrs, 0, &res);
    printf("under referral search_s: %d\n", rc);
    if (res != NULL) show_entries(ld, "under referral", res, attrs);
    ldap_msgfree(res);
    res = NULL;
    /* Here the referral object is the base itself, and the subtree search continues under
       ou=people with the same filter. */
    rc = ldap_search_s(ld, "ou=ref," BASE, LDAP_SCOPE_SUBTREE, "(uid=alice)", attrs, 0, &res);
    printf("referral base subtree search_s: %d\n", rc);
    if (res != NULL) show_entries(ld, "referral base", res, attrs);
    ldap_msgfree(res);
    res = NULL;
    /* A comparison has no entries to show, so its code alone tells whether the referral was
       followed: true or false came from the real entry. */
    printf("under referral compare_ext_s: %d\n",
           ldap_compare_ext_s(ld, "uid=alice,ou=ref," BASE, "uid", &alice, NULL, NULL));
    /* The search that cannot end by itself. What is compared is the code with which each library
       gives up. */
    rc = ldap_search_s(ld, "ou=selfloop," BASE, LDAP_SCOPE_BASE, NULL, attrs, 0, &res);
    printf("loop search_s: %d\n", rc);
    ldap_msgfree(res);
    res = NULL;
    printf("set referrals off: %d\n", ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF));
    rc = ldap_search_s(ld, "uid=alice,ou=ref," BASE, LDAP_SCOPE_BASE, NULL, attrs, 0, &res);
    /* With following turned off the referral comes back as the result. The -1 marks that there was
       no message at all, as against a message with 0 entries. */
    printf("off search_s: %d, entries %d\n", rc, res != NULL ? ldap_count_entries(ld, res) : -1);
    ldap_msgfree(res);
    ldap_unbind_s(ld);
}

static void case_sasl_cbinding(void) {
    char url[1300], path[1200];
    int v, rc, tls_port = 0;
    FILE *f;
    LDAP *ld;
    snprintf(path, sizeof path, "%s/ldaps-port", server_dir);
    f = fopen(path, "r");
    if (f != NULL) {
        /* The port stays 0 if the file cannot be read, and the binds below then fail to connect. */
        if (fscanf(f, "%d", &tls_port) != 1) tls_port = 0;
        fclose(f);
    }
    snprintf(url, sizeof url, "ldaps://127.0.0.1:%d", tls_port);
    ld = trusting_handle(url);
    print_int_option(ld, "cbinding", LDAP_OPT_X_SASL_CBINDING);
    v = 1;
    print_set("cbinding tls-unique", ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &v));
    print_int_option(ld, "cbinding set", LDAP_OPT_X_SASL_CBINDING);
    /* 9 is no kind of binding. The value is read again to show whether the attempt left the
       earlier setting in place. */
    v = 9;
    print_set("cbinding 9", ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &v));
    print_int_option(ld, "cbinding kept", LDAP_OPT_X_SASL_CBINDING);
    /* The binding has to be chosen before the bind, which opens the connection and computes it
       from the server's certificate. It also has to match the kind the server was started with. */
    v = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
    ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &v);
    rc = ldap_sasl_interactive_bind_s(ld, NULL, "SCRAM-SHA-256-PLUS", NULL, NULL, LDAP_SASL_QUIET, carol_interact,
                                      NULL);
    printf("scram-plus with the end point: %d\n", rc);
    print_whoami(ld);
    ldap_unbind_ext_s(ld, NULL, NULL);
    /* Without a binding there is no -PLUS mechanism: refused in the client. */
    ld = trusting_handle(url);
    rc = ldap_sasl_interactive_bind_s(ld, NULL, "SCRAM-SHA-256-PLUS", NULL, NULL, LDAP_SASL_QUIET, carol_interact,
                                      NULL);
    printf("scram-plus without a binding: %s\n", rc == LDAP_SUCCESS ? "bound" : "refused");
    print_whoami(ld);
    ldap_unbind_ext_s(ld, NULL, NULL);
}

/* Ties the name given on the command line to the function that runs it; a new case can be started
   once it has a row in the table below. */
struct compat_case {
    const char *name;
    void (*run)(void);
};

static const struct compat_case cases[] = {
    {"constants", case_constants}, {"api_info", case_api_info}, {"bind", case_bind},
    {"search", case_search},       {"add", case_add},           {"modify", case_modify},
    {"modrdn", case_modrdn},       {"compare", case_compare},   {"delete", case_delete},
    {"dn2ufn", case_dn2ufn},       {"dns_domain", case_dns_domain},       {"whoami", case_whoami},     {"passwd", case_passwd},
    {"cancel", case_cancel},       {"entry_controls", case_entry_controls},
    {"connect", case_connect},     {"vrfilter", case_vrfilter}, {"options", case_options},
    {"sasl_async", case_sasl_async},
    {"ber_integers", case_ber_integers}, {"create_default_uri", case_create_default_uri},
    {"schema", case_schema},             {"option_sweep", case_option_sweep},
    {"tls_options", case_tls_options},   {"ldaprc", case_ldaprc},
    {"sasl_cbinding", case_sasl_cbinding}, {"referrals", case_referrals},
};

int main(int argc, char **argv) {
    FILE *f;
    size_t i, n;
    /* Bad arguments and unreadable password files end with 2, apart from the 1 of a case that
       could not go on. */
    if (argc != 4) {
        fprintf(stderr, "usage: %s CASE PORT ADMIN_PASSWORD_FILE\n", argv[0]);
        return 2;
    }
    port = atoi(argv[2]);
    f = fopen(argv[3], "r");
    if (f == NULL) {
        perror(argv[3]);
        return 2;
    }
    /* One byte stays free for the NUL written next; the buffer is read as a C string by the binds. */
    n = fread(admin_pw, 1, sizeof admin_pw - 1, f);
    admin_pw[n] = '\0';
    fclose(f);
    /* carol.pw, beside the admin's, on a server with SASL users. */
    {
        char path[1024];
        const char *slash = strrchr(argv[3], '/');
        /* The length takes in the slash: for /t/creds/admin.pw it is 9, and the path becomes
           /t/creds/carol.pw. Without a slash it is 0, which leaves carol.pw in the working
           directory. */
        int dir_len = slash != NULL ? (int)(slash - argv[3] + 1) : 0;
        snprintf(path, sizeof path, "%.*scarol.pw", dir_len, argv[3]);
        f = fopen(path, "r");
        /* A server without SASL users has no such file. carol_pw then stays empty, and the cases
           that do not use it run as usual. */
        if (f != NULL) {
            n = fread(carol_pw, 1, sizeof carol_pw - 1, f);
            carol_pw[n] = '\0';
            fclose(f);
        }
    }
    /* The server's directory: the parent of the credentials' one. */
    {
        const char *slash = strrchr(argv[3], '/');
        /* This time without the slash: /t/creds/admin.pw gives 8 characters, /t/creds, and cutting
           at the last slash leaves /t. The PKI and the port file are looked up below that, so the
           password file has to be given with its directories. */
        int len = slash != NULL ? (int)(slash - argv[3]) : 0;
        snprintf(server_dir, sizeof server_dir, "%.*s", len, argv[3]);
        slash = strrchr(server_dir, '/');
        if (slash != NULL) server_dir[slash - server_dir] = '\0';
    }
    /* Neither library reads the machine's ldap.conf or ~/.ldaprc. */
    setenv("LDAPNOINIT", "1", 1);
    /* Line by line, so that the lines printed before a crash still reach the file or pipe they are
       compared from. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (strcmp(cases[i].name, argv[1]) == 0) {
            /* One case and then the end of the process, so that changed defaults, variables or
               directories cannot reach another case. */
            cases[i].run();
            return 0;
        }
    }
    fprintf(stderr, "%s: no case %s\n", argv[0], argv[1]);
    return 2;
}
