/* peer.c: the coexistence tests' library on the system's LDAP client
 * library (see peer.h). Every call here must reach that library, never
 * qorldap, although both are loaded in the same process and export many of
 * the same names. */
#include "peer.h"

#include <ldap.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Wraps one LDAP session in functions that exchange only C strings, sizes, ints and a void
   pointer. coexist_peer_open comes first and gives a bound handle, coexist_peer_read fetches one
   value through it, and coexist_peer_close ends it. The vendor and error-text functions need no
   handle. Nothing is kept between calls except in the handle, which the caller owns along with the
   output buffers. */
#define PEER_API __attribute__((visibility("default")))

/* Refuses text that leaves no room for the terminator: 255 bytes fit a buffer of 256, 256 do not.
   On -1, out is untouched. */
static int copy_text(const char *text, size_t len, char *out, size_t size) {
    if (len >= size) return -1;
    memcpy(out, text, len);
    out[len] = '\0';
    return 0;
}

PEER_API void *coexist_peer_open(const char *uri, const char *dn, const char *password, int *rc) {
    LDAP *ld = NULL;
    *rc = ldap_initialize(&ld, uri);
    if (*rc != LDAP_SUCCESS) return NULL;
    int version = LDAP_VERSION3;
    struct timeval limit = {10, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    struct berval cred = {0, NULL};
    /* Length 0 makes ber_str2bv measure the password itself, and the 1 asks for a copy, which is
       released after the bind. */
    if (ber_str2bv(password, 0, 1, &cred) == NULL) {
        *rc = LDAP_NO_MEMORY;
    } else {
        *rc = ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
        ber_memfree(cred.bv_val);
    }
    if (*rc != LDAP_SUCCESS) {
        /* A refused bind still leaves an allocated handle; it is released here because the caller
           gets NULL and has nothing to close. */
        ldap_unbind_ext_s(ld, NULL, NULL);
        return NULL;
    }
    return ld;
}

PEER_API int coexist_peer_read(void *handle, const char *dn, const char *attr, char *value, size_t size) {
    LDAP *ld = handle;
    int msgid = 0;
    int rc = ldap_search_ext(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    struct timeval limit = {10, 0};
    LDAPMessage *res = NULL;
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res) <= 0) {
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        /* A wait that times out returns 0 and can leave the handle's code at success, which must
           not reach the caller as a good read. */
        return rc != LDAP_SUCCESS ? rc : LDAP_TIMEOUT;
    }
    int err = LDAP_SUCCESS;
    rc = ldap_parse_result(ld, res, &err, NULL, NULL, NULL, NULL, 0);
    if (rc == LDAP_SUCCESS) rc = err;
    /* From here this code means "not found yet": the loop copies only while rc holds it, so a
       search error or an earlier copy stops further copying, while the names are still freed. */
    if (rc == LDAP_SUCCESS) rc = LDAP_NO_SUCH_ATTRIBUTE;
    LDAPMessage *entry = ldap_first_entry(ld, res);
    BerElement *ber = NULL;
    for (char *name = entry ? ldap_first_attribute(ld, entry, &ber) : NULL; name != NULL;
         name = ldap_next_attribute(ld, entry, ber)) {
        if (rc == LDAP_NO_SUCH_ATTRIBUTE && strcasecmp(name, attr) == 0) {
            struct berval **vals = ldap_get_values_len(ld, entry, name);
            if (vals != NULL && vals[0] != NULL) rc = copy_text(vals[0]->bv_val, vals[0]->bv_len, value, size);
            ldap_value_free_len(vals);
        }
        ldap_memfree(name);
    }
    ber_free(ber, 0);
    ldap_msgfree(res);
    return rc;
}

PEER_API void coexist_peer_close(void *handle) {
    if (handle != NULL) ldap_unbind_ext_s(handle, NULL, NULL);
}

PEER_API const char *coexist_peer_err2string(int code) { return ldap_err2string(code); }

PEER_API int coexist_peer_vendor(char *name, size_t size) {
    LDAPAPIInfo info;
    memset(&info, 0, sizeof info);
    /* The library checks this version before it fills the struct, so it has to be set ahead of the
       call. */
    info.ldapai_info_version = LDAP_API_INFO_VERSION;
    if (ldap_get_option(NULL, LDAP_OPT_API_INFO, &info) != LDAP_OPT_SUCCESS) return -1;
    int rc = info.ldapai_vendor_name ? copy_text(info.ldapai_vendor_name, strlen(info.ldapai_vendor_name), name, size) : -1;
    /* The name and the extension list are allocated for the caller, so they are freed once the
       name is copied. */
    ldap_memfree(info.ldapai_vendor_name);
    if (info.ldapai_extensions != NULL) {
        for (char **e = info.ldapai_extensions; *e != NULL; e++) ldap_memfree(*e);
        ldap_memfree(info.ldapai_extensions);
    }
    return rc;
}
