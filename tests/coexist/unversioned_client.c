/* unversioned_client.c: a program whose references to qorldap carry no
 * version (it was linked against unversioned_stub.c, a library of the same
 * name built before the names were versioned). Run with the real library,
 * each reference must bind to the name's default version there. Exits 0
 * when they did. */
#include <stdio.h>
#include <string.h>

#include "ldap.h"

int main(void) {
    const char *text = ldap_err2string(LDAP_BUSY);
    if (strcmp(text, "DSA is busy") != 0) {
        fprintf(stderr, "ldap_err2string(LDAP_BUSY) answered \"%s\"\n", text);
        return 1;
    }
    LDAP *ld = ldap_init("127.0.0.1", 389); /* no connection yet */
    if (ld == NULL) {
        fprintf(stderr, "ldap_init answered NULL\n");
        return 1;
    }
    int rc = ldap_unbind(ld);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldap_unbind answered %d\n", rc);
        return 1;
    }
    return 0;
}
