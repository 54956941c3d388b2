/* tls_cafile: TLS with a CA file of one's own, then "Who am I?".
 *
 * Shows TLS from the handle's settings: LDAP_OPT_X_TLS_CACERTFILE names the
 * PEM file of the authorities trusted for the server's certificate (instead
 * of the system's trust store), and LDAP_OPT_X_TLS_REQUIRE_CERT at
 * LDAP_OPT_X_TLS_DEMAND refuses a certificate that is not from one of them,
 * has expired or does not name the host of the URI. An ldaps:// URI is
 * secured from its first byte (ldap_connect opens it); an ldap:// one with
 * StartTLS (ldap_start_tls_s), and a server that refuses StartTLS ends the
 * program: it never goes on in the clear. Then it prints the protocol and
 * suite (LDAP_OPT_X_TLS_VERSION, LDAP_OPT_X_TLS_CIPHER), binds when asked,
 * and prints who the server says the connection is (ldap_whoami_s).
 *
 * Usage: tls_cafile URI CAFILE
 *   tls_cafile ldaps://ldap.example.com /etc/ssl/example-ca.pem
 *   tls_cafile ldap://ldap.example.com /etc/ssl/example-ca.pem    (StartTLS)
 * With BIND_DN set the program binds as that DN over the secured connection,
 * with the password in the file that BIND_PASSWORD_FILE names (its whole
 * contents, one line end at the end dropped) or else in BIND_PASSWORD;
 * without BIND_DN it stays anonymous.
 * Exit status: 0 on success, 1 on failure, 2 for bad usage. */
#include <lber.h>
#include <ldap.h>
#include <ctype.h>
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

/* Returns a new copy of the bind password (BIND_PASSWORD_FILE's contents, or
 * BIND_PASSWORD), which the caller wipes and frees, or NULL after saying why. */
static char *read_password(void) {
    const char *path = getenv("BIND_PASSWORD_FILE");
    const char *value = getenv("BIND_PASSWORD");
    if (path == NULL || *path == '\0') {
        if (value == NULL) {
            fprintf(stderr, "tls_cafile: BIND_DN is set but neither BIND_PASSWORD_FILE nor BIND_PASSWORD\n");
            return NULL;
        }
        if (strlen(value) > MAX_PASSWORD) {
            fprintf(stderr, "tls_cafile: BIND_PASSWORD is too long for a password\n");
            return NULL;
        }
        char *copy = malloc(strlen(value) + 1);
        if (copy == NULL) {
            fprintf(stderr, "tls_cafile: out of memory\n");
            return NULL;
        }
        return strcpy(copy, value);
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(stderr, "tls_cafile: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    char *buffer = malloc(MAX_PASSWORD + 1);
    if (buffer == NULL) {
        fclose(fp);
        fprintf(stderr, "tls_cafile: out of memory\n");
        return NULL;
    }
    size_t n = fread(buffer, 1, MAX_PASSWORD + 1, fp);
    int failed = ferror(fp);
    fclose(fp);
    if (failed || n > MAX_PASSWORD || memchr(buffer, '\0', n) != NULL) {
        fprintf(stderr, "tls_cafile: %s: %s\n", path,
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

/* Says on the standard error that what failed with rc, with the handle's
 * message (for TLS the cause in words: "the server's certificate does not
 * name the host", ...) and, for TLS failures, the SSL toolkit's code. */
static void report(LDAP *ld, const char *what, int rc) {
    fprintf(stderr, "tls_cafile: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    if (ld == NULL) return;
    char *text = NULL;
    if (ldap_get_option(ld, LDAP_OPT_MATCHED_DN, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(stderr, "  matched DN: %s\n", text);
        ldap_memfree(text);
    }
    text = NULL;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(stderr, "  message: %s\n", text);
        ldap_memfree(text);
    }
    int toolkit = ldap_get_exterror(ld);
    if (toolkit != 0) fprintf(stderr, "  SSL toolkit code: %d\n", toolkit);
}

static int has_scheme(const char *uri, const char *scheme) {
    size_t n = strlen(scheme);
    for (size_t i = 0; i < n; i++) {
        if (uri[i] == '\0' || tolower((unsigned char)uri[i]) != scheme[i]) return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tls_cafile URI CAFILE\n");
        return 2;
    }
    const char *uri = argv[1];
    const char *cafile = argv[2];
    int ldaps = has_scheme(uri, "ldaps://");
    if (!ldaps && !has_scheme(uri, "ldap://")) {
        fprintf(stderr, "tls_cafile: '%s' is no ldap:// or ldaps:// URI\n", uri);
        return 2;
    }

    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        report(NULL, uri, rc);
        return 1;
    }
    /* The settings hold from the handle's next connection on, here its first. */
    struct timeval network_timeout = {10, 0}; /* connect and TLS handshake */
    struct timeval timeout = {30, 0};         /* each wait for an answer */
    int version = LDAP_VERSION3;
    int require = LDAP_OPT_X_TLS_DEMAND;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network_timeout)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cafile)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require)) != LDAP_SUCCESS) {
        report(ld, "setting the handle's options", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }

    /* Secure the connection before anything else goes over it. */
    rc = ldaps ? ldap_connect(ld) : ldap_start_tls_s(ld, NULL, NULL);
    if (rc != LDAP_SUCCESS) {
        report(ld, ldaps ? "TLS connection" : "StartTLS", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    char *protocol = NULL, *cipher = NULL;
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &protocol) != LDAP_SUCCESS || protocol == NULL ||
        ldap_get_option(ld, LDAP_OPT_X_TLS_CIPHER, &cipher) != LDAP_SUCCESS || cipher == NULL) {
        /* Not expected after a success: the connection would not be secured. */
        fprintf(stderr, "tls_cafile: the connection is not secured\n");
        free(protocol);
        free(cipher);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    printf("%s: %s, %s\n", ldaps ? "ldaps" : "StartTLS", protocol, cipher);
    free(protocol);
    free(cipher);

    const char *dn = getenv("BIND_DN");
    if (dn != NULL && *dn != '\0') {
        char *password = read_password();
        if (password == NULL) {
            ldap_unbind_ext_s(ld, NULL, NULL);
            return 1;
        }
        struct berval cred;
        cred.bv_val = password;
        cred.bv_len = (ber_len_t)strlen(password); /* at most MAX_PASSWORD */
        rc = ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
        wipe(password, cred.bv_len);
        free(password);
        if (rc != LDAP_SUCCESS) {
            report(ld, "bind", rc);
            ldap_unbind_ext_s(ld, NULL, NULL);
            return 1;
        }
    }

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
