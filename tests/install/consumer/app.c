/* A C99 application of the installed library: makes a handle and reads its
 * error state. */
#include <ldap.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    LDAP *ld = ldap_init("localhost", 0);
    if (ld == NULL) return 1;
    int rc = ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, "dc=example", NULL);
    if (rc != LDAP_SUCCESS || ldap_get_errno(ld) != LDAP_NO_SUCH_OBJECT) return 2;
    if (strcmp(ldap_err2string(LDAP_NO_SUCH_OBJECT), "No such object") != 0) return 3;
    ldap_unbind(ld);
    puts("consumer ok");
    return 0;
}
