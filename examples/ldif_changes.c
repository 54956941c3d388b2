/* ldif_changes: applies the change records of an LDIF file (RFC 2849).
 *
 * Shows the library's LDIF reader and the directory operations: records are
 * read one at a time (ldap_ldif_reader_new_file, ldap_ldif_read_record), each
 * add, modify, delete and modrdn/moddn record is carried out on the server
 * (ldap_ldif_apply_record, which sends the record's controls too) and its
 * result printed on a line of its own, with the matched DN and the server's
 * message when it failed. A record without changetype counts as an add.
 * Values of the form "attr:< file:///path" are refused: a program that takes
 * LDIF from others should not read local files for them (a trusted input may
 * be read with LDAP_LDIF_READ_URLS).
 *
 * Usage: ldif_changes [-c] URI FILE
 *   BIND_DN=cn=admin,dc=example,dc=com BIND_PASSWORD_FILE=admin.pw \
 *       ldif_changes ldap://127.0.0.1:3890 changes.ldif
 * FILE "-" is the standard input. The program binds as BIND_DN, with the
 * password in the file that BIND_PASSWORD_FILE names (its whole contents, one
 * line end at the end dropped) or else in BIND_PASSWORD; anonymously without
 * BIND_DN. It stops at the first record the server refuses, or with -c goes
 * on with the next. LDIF that does not read stops it whatever -c says: the
 * records before it are applied, and the line is named.
 * Exit status: 0 when every record was applied, 1 otherwise, 2 for bad usage. */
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

/* Returns a new copy of the bind password (BIND_PASSWORD_FILE's contents, or
 * BIND_PASSWORD), which the caller wipes and frees, or NULL after saying why. */
static char *read_password(void) {
    const char *path = getenv("BIND_PASSWORD_FILE");
    const char *value = getenv("BIND_PASSWORD");
    if (path == NULL || *path == '\0') {
        if (value == NULL) {
            fprintf(stderr, "ldif_changes: BIND_DN is set but neither BIND_PASSWORD_FILE nor BIND_PASSWORD\n");
            return NULL;
        }
        if (strlen(value) > MAX_PASSWORD) {
            fprintf(stderr, "ldif_changes: BIND_PASSWORD is too long for a password\n");
            return NULL;
        }
        char *copy = malloc(strlen(value) + 1);
        if (copy == NULL) {
            fprintf(stderr, "ldif_changes: out of memory\n");
            return NULL;
        }
        return strcpy(copy, value);
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(stderr, "ldif_changes: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    char *buffer = malloc(MAX_PASSWORD + 1);
    if (buffer == NULL) {
        fclose(fp);
        fprintf(stderr, "ldif_changes: out of memory\n");
        return NULL;
    }
    size_t n = fread(buffer, 1, MAX_PASSWORD + 1, fp);
    int failed = ferror(fp);
    fclose(fp);
    if (failed || n > MAX_PASSWORD || memchr(buffer, '\0', n) != NULL) {
        fprintf(stderr, "ldif_changes: %s: %s\n", path,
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

/* Prints the matched DN and the message text that the handle keeps from the
 * last operation, when there are any. */
static void print_details(LDAP *ld, FILE *out) {
    char *text = NULL;
    if (ldap_get_option(ld, LDAP_OPT_MATCHED_DN, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(out, "  matched DN: %s\n", text);
        ldap_memfree(text);
    }
    text = NULL;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(out, "  message: %s\n", text);
        ldap_memfree(text);
    }
}

/* Makes the handle and binds it; returns it, or NULL after saying why. */
static LDAP *open_handle(const char *uri) {
    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldif_changes: %s: %s (%d)\n", uri, ldap_err2string(rc), rc);
        return NULL;
    }
    struct timeval network_timeout = {10, 0};
    struct timeval timeout = {30, 0};
    int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network_timeout)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) != LDAP_SUCCESS) {
        fprintf(stderr, "ldif_changes: setting the handle's options: %s (%d)\n", ldap_err2string(rc), rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return NULL;
    }
    const char *dn = getenv("BIND_DN");
    if (dn == NULL || *dn == '\0') return ld;
    char *password = read_password();
    if (password == NULL) {
        ldap_unbind_ext_s(ld, NULL, NULL);
        return NULL;
    }
    struct berval cred;
    cred.bv_val = password;
    cred.bv_len = (ber_len_t)strlen(password); /* at most MAX_PASSWORD */
    rc = ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
    wipe(password, cred.bv_len);
    free(password);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldif_changes: bind as %s: %s (%d)\n", dn, ldap_err2string(rc), rc);
        print_details(ld, stderr);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return NULL;
    }
    return ld;
}

/* Prints what the record does: "line 7: modify uid=bob,ou=people,...". */
static void describe(const LDAPLDIFRecord *record) {
    printf("line %lu: ", record->lr_line);
    switch (record->lr_changetype) {
    case LDAP_LDIF_CONTENT:
    case LDAP_LDIF_ADD: printf("add %s", record->lr_dn); break;
    case LDAP_LDIF_DELETE: printf("delete %s", record->lr_dn); break;
    case LDAP_LDIF_MODIFY: printf("modify %s", record->lr_dn); break;
    case LDAP_LDIF_MODDN:
        printf("modrdn %s to %s", record->lr_dn, record->lr_newrdn);
        if (record->lr_newsuperior != NULL) printf(" under %s", record->lr_newsuperior);
        if (record->lr_deleteoldrdn) printf(", old RDN removed");
        break;
    default: printf("change %s", record->lr_dn); break;
    }
}

int main(int argc, char **argv) {
    int keep_going = 0;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-c") == 0) {
        keep_going = 1;
        first = 2;
    }
    if (argc - first != 2) {
        fprintf(stderr, "usage: ldif_changes [-c] URI FILE\n");
        return 2;
    }
    const char *uri = argv[first];
    const char *path = argv[first + 1];

    FILE *fp = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (fp == NULL) {
        fprintf(stderr, "ldif_changes: %s: %s\n", path, strerror(errno));
        return 2;
    }
    LDAPLDIFReader *reader = NULL;
    int rc = ldap_ldif_reader_new_file(fp, 0, &reader);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldif_changes: %s: %s (%d)\n", path, ldap_err2string(rc), rc);
        if (fp != stdin) fclose(fp);
        return 1;
    }
    LDAP *ld = open_handle(uri);
    if (ld == NULL) {
        ldap_ldif_reader_free(reader);
        if (fp != stdin) fclose(fp);
        return 1;
    }

    unsigned long applied = 0, failed = 0;
    int status = 0;
    for (;;) {
        LDAPLDIFRecord *record = NULL;
        rc = ldap_ldif_read_record(reader, &record);
        if (rc != LDAP_SUCCESS) {
            /* "line 12: base64 value does not decode", ... */
            fprintf(stderr, "ldif_changes: %s: %s\n", path, ldap_ldif_reader_error(reader, NULL));
            status = 1;
            break;
        }
        if (record == NULL) break; /* the end of the file */
        describe(record);
        rc = ldap_ldif_apply_record(ld, record, NULL);
        printf(": %s (%d)\n", ldap_err2string(rc), rc);
        ldap_ldif_record_free(record);
        if (rc == LDAP_SUCCESS) {
            applied++;
            continue;
        }
        print_details(ld, stdout);
        failed++;
        status = 1;
        if (!keep_going) break;
    }
    printf("%lu applied, %lu failed\n", applied, failed);

    ldap_ldif_reader_free(reader);
    if (fp != stdin) fclose(fp);
    ldap_unbind_ext_s(ld, NULL, NULL);
    return status;
}
