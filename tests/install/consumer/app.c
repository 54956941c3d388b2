/* A C99 application of the installed library, built with its installed
 * headers only: app HOST TLSPORT KEYDB BINDDN PASSWORDFILE binds as BINDDN
 * over ldaps:// (the key database's password comes from its stash file
 * beside it) and prints the server's who-am-I answer and the cipher suite.
 * Exits 0 on success; on failure prints the result code (and the SSL
 * toolkit's reason) and exits with the result code. */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what, int rc, int reason) {
    printf("%s: %d (%s)", what, rc, ldap_err2string(rc));
    if (reason != 0) printf(", SSL toolkit: %s", getVelkError(reason));
    printf("\n");
    return rc != 0 ? rc : 1;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: app HOST TLSPORT KEYDB BINDDN PASSWORDFILE\n");
        return 2;
    }
    char password[256];
    FILE *f = fopen(argv[5], "r");
    if (f == NULL) return 2;
    size_t n = fread(password, 1, sizeof password - 1, f);
    fclose(f);
    password[n] = '\0';
    password[strcspn(password, "\n")] = '\0';

    int reason = 0;
    int rc = ldap_ssl_client_init(argv[3], NULL, 0, &reason);
    if (rc != LDAP_SUCCESS) return fail("ldap_ssl_client_init", rc, reason);
    LDAP *ld = ldap_ssl_init(argv[1], atoi(argv[2]), NULL);
    if (ld == NULL) return fail("ldap_ssl_init", LDAP_LOCAL_ERROR, 0);
    LDAPExchangeLimits limits;
    if (ldap_get_exchange_limits(ld, &limits) != LDAP_SUCCESS) return fail("limits", LDAP_LOCAL_ERROR, 0);
    limits.network_timeout_ms = 10000;
    limits.op_timeout_ms = 10000;
    if (ldap_set_exchange_limits(ld, &limits) != LDAP_SUCCESS) return fail("limits", LDAP_LOCAL_ERROR, 0);

    rc = ldap_simple_bind_s(ld, argv[4], password);
    memset(password, 0, sizeof password);
    if (rc != LDAP_SUCCESS) return fail("bind", rc, ldap_get_exterror(ld));
    struct berval *authzid = NULL;
    rc = ldap_whoami_s(ld, &authzid, NULL, NULL);
    if (rc != LDAP_SUCCESS) return fail("whoami", rc, ldap_get_exterror(ld));
    printf("who am I: %.*s\n", authzid != NULL ? (int)authzid->bv_len : 0,
           authzid != NULL ? authzid->bv_val : "");
    ber_bvfree(authzid);
    const char *cipher = getSSLCipher(*ld->ld_sb->velkSocHandle);
    printf("cipher suite: %s\n", cipher != NULL ? cipher : "(none)");
    ldap_unbind(ld);
    return 0;
}
