/* errors_demo: the library's error functions on a real handle.
 *
 * Makes a handle for a server that is not there, tries to bind, and shows
 * what the handle reports: the result code, its message, and ldap_perror's
 * lines. Then sets an error state by hand and reads it back.
 * Usage: errors_demo [host [port]] */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 1; /* nothing listens on port 1 */

    LDAP *ld = ldap_init(host, port);
    if (ld == NULL) {
        fprintf(stderr, "ldap_init failed\n");
        return 1;
    }

    int rc = ldap_simple_bind_s(ld, NULL, NULL);
    printf("anonymous bind to %s:%d: %d (%s)\n", host, port, rc, ldap_err2string(rc));
    ldap_perror(ld, "errors_demo: bind");

    ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, "dc=example,dc=com", "entry ou=people not found");
    char *matched = NULL, *text = NULL;
    int code = ldap_get_lderrno(ld, &matched, &text);
    printf("error state: %d (%s), matched \"%s\", text \"%s\"\n", code, ldap_err2string(code),
           matched ? matched : "", text ? text : "");
    free(matched);
    free(text);
    ldap_perror(ld, "errors_demo");

    ldap_unbind(ld);
    return 0;
}
