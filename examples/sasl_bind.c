/* sasl_bind: a SASL bind with an interaction callback, then "Who am I?".
 *
 * Shows ldap_sasl_interactive_bind_s: the mechanism asks the application what
 * it needs (user name, authorisation identity, password, realm) through a
 * callback, which answers from the command line and the environment and never
 * prompts. Two ways to run it:
 *   - EXTERNAL over the server's Unix-domain socket (ldapi://), built into
 *     the library: the server names the client by the user and group the
 *     program runs as, and no password is involved;
 *       sasl_bind ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi EXTERNAL
 *   - SCRAM-SHA-256 (or another mechanism of a SASL plugin registered in
 *     ldap.conf: "plugin sasl SCRAM-SHA-256 /path/libqorldap-cyrus-sasl.so",
 *     in the directory QORLDAP_CONF names), with a user name and a password;
 *       BIND_PASSWORD_FILE=carol.pw sasl_bind ldap://ldap.example.com SCRAM-SHA-256 carol
 * The password is read only when the mechanism asks for it: the whole
 * contents of the file BIND_PASSWORD_FILE names (one line end at the end
 * dropped), or else BIND_PASSWORD. It is wiped once the bind is over.
 *
 * Usage: sasl_bind URI MECHANISM [AUTHCID [AUTHZID]]
 * Exit status: 0 on success, 1 on failure, 2 for bad usage. */
#include <lber.h>
#include <ldap.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Wipes n bytes at p in a way the compiler does not drop. */
static void wipe(char *p, size_t n) {
    volatile char *v = p;
    while (n-- > 0) *v++ = 0;
}

/* The longest password taken, in bytes. */
enum { MAX_PASSWORD = 1024 };

/* Returns a new copy of the password (BIND_PASSWORD_FILE's contents, or
 * BIND_PASSWORD), which the caller wipes and frees, or NULL after saying why. */
static char *read_password(void) {
    const char *path = getenv("BIND_PASSWORD_FILE");
    const char *value = getenv("BIND_PASSWORD");
    if (path == NULL || *path == '\0') {
        if (value == NULL) {
            fprintf(stderr, "sasl_bind: the mechanism asks for a password: set BIND_PASSWORD_FILE or BIND_PASSWORD\n");
            return NULL;
        }
        if (strlen(value) > MAX_PASSWORD) {
            fprintf(stderr, "sasl_bind: BIND_PASSWORD is too long for a password\n");
            return NULL;
        }
        char *copy = malloc(strlen(value) + 1);
        if (copy == NULL) {
            fprintf(stderr, "sasl_bind: out of memory\n");
            return NULL;
        }
        return strcpy(copy, value);
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(stderr, "sasl_bind: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    char *buffer = malloc(MAX_PASSWORD + 1);
    if (buffer == NULL) {
        fclose(fp);
        fprintf(stderr, "sasl_bind: out of memory\n");
        return NULL;
    }
    size_t n = fread(buffer, 1, MAX_PASSWORD + 1, fp);
    int failed = ferror(fp);
    fclose(fp);
    if (failed || n > MAX_PASSWORD || memchr(buffer, '\0', n) != NULL) {
        fprintf(stderr, "sasl_bind: %s: %s\n", path,
                failed ? "cannot be read" : n > MAX_PASSWORD ? "too long for a password" : "holds a NUL byte");
        wipe(buffer, MAX_PASSWORD + 1);
        free(buffer);
        return NULL;
    }
    if (n > 0 && buffer[n - 1] == '\n') n--;
    if (n > 0 && buffer[n - 1] == '\r') n--;
    buffer[n] = '\0';
    return buffer;
}

/* What the callback answers with: the bind's defaults. */
struct answers {
    const char *authcid; /* the user name, or NULL */
    const char *authzid; /* the identity to act as, or NULL for one's own */
    char *password;      /* read at the first question for it; wiped after the bind */
};

/* The interaction callback: fills in each question of the NULL-terminated
 * list (ended by LDAP_SASL_CB_LIST_END). The answers stay valid until the
 * bind returns, as the library asks. A question it cannot answer without a
 * terminal cancels the bind. */
static int interact(LDAP *ld, unsigned flags, void *defaults, void *list) {
    (void)ld;
    (void)flags; /* never prompts, so LDAP_SASL_QUIET and the others are one */
    struct answers *answers = defaults;
    for (LDAPSaslInteract *q = list; q->id != LDAP_SASL_CB_LIST_END; q++) {
        const char *answer = NULL;
        switch (q->id) {
        case LDAP_SASL_CB_AUTHNAME:
            answer = answers->authcid;
            if (answer == NULL && q->defresult == NULL) {
                fprintf(stderr, "sasl_bind: the mechanism asks for a user name: give AUTHCID\n");
                return LDAP_USER_CANCELLED;
            }
            break;
        case LDAP_SASL_CB_USER: answer = answers->authzid != NULL ? answers->authzid : ""; break;
        case LDAP_SASL_CB_PASS:
            if (answers->password == NULL && (answers->password = read_password()) == NULL)
                return LDAP_USER_CANCELLED;
            answer = answers->password;
            break;
        case LDAP_SASL_CB_GETREALM:
        case LDAP_SASL_CB_LANGUAGE: answer = q->defresult != NULL ? q->defresult : ""; break;
        default: /* a challenge to answer by hand (ECHOPROMPT, NOECHOPROMPT) */
            fprintf(stderr, "sasl_bind: the mechanism asks \"%s\", which this program does not answer\n",
                    q->prompt != NULL ? q->prompt : "");
            return LDAP_USER_CANCELLED;
        }
        if (answer == NULL) answer = q->defresult != NULL ? q->defresult : "";
        q->result = answer;
        q->len = (unsigned)strlen(answer);
    }
    return LDAP_SUCCESS;
}

static void report(LDAP *ld, const char *what, int rc) {
    fprintf(stderr, "sasl_bind: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    if (ld == NULL) return;
    char *text = NULL;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(stderr, "  message: %s\n", text);
        ldap_memfree(text);
    }
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: sasl_bind URI MECHANISM [AUTHCID [AUTHZID]]\n");
        return 2;
    }
    const char *uri = argv[1];
    const char *mechanism = argv[2];
    struct answers answers;
    answers.authcid = argc > 3 ? argv[3] : NULL;
    answers.authzid = argc > 4 ? argv[4] : NULL;
    answers.password = NULL;

    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        report(NULL, uri, rc);
        return 1;
    }
    struct timeval network_timeout = {10, 0};
    struct timeval timeout = {30, 0}; /* also each step of the bind */
    int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network_timeout)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) != LDAP_SUCCESS) {
        report(ld, "setting the handle's options", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }

    rc = ldap_sasl_interactive_bind_s(ld, NULL, mechanism, NULL, NULL, LDAP_SASL_QUIET, interact, &answers);
    if (answers.password != NULL) {
        wipe(answers.password, strlen(answers.password));
        free(answers.password);
        answers.password = NULL;
    }
    if (rc != LDAP_SUCCESS) {
        report(ld, mechanism, rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    char *authcid = NULL;
    if (ldap_get_option(ld, LDAP_OPT_X_SASL_AUTHCID, &authcid) == LDAP_SUCCESS && authcid != NULL &&
        *authcid != '\0')
        printf("bound with %s as %s\n", mechanism, authcid);
    else
        printf("bound with %s\n", mechanism);
    free(authcid);

    struct berval *authzid = NULL;
    rc = ldap_whoami_s(ld, &authzid, NULL, NULL);
    if (rc != LDAP_SUCCESS) {
        report(ld, "who am I", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    if (authzid == NULL || authzid->bv_len == 0)
        printf("who am I: anonymous\n");
    else
        printf("who am I: %.*s\n", (int)authzid->bv_len, authzid->bv_val);
    ber_bvfree(authzid);
    ldap_unbind_ext_s(ld, NULL, NULL);
    return 0;
}
