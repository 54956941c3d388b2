/* paged_search: a search of any size, a page at a time (RFC 2696).
 *
 * Shows the library's paged-search iterator: ldap_paged_search_start sends
 * the first page's request, ldap_paged_search_next hands out the entries one
 * by one and asks for the next page when one is used up, so that no more than
 * a page is held at a time. With ldap_paged_search_hand_out_pages on, the
 * result of each page comes too, and the program reads the page's response
 * control (ldap_parse_pageresponse_control) to mark where the page ends.
 * Prints each entry's DN, a line after each page, and the outcome.
 *
 * Usage: paged_search URI BASE [FILTER [PAGE_SIZE]]
 *   paged_search ldap://127.0.0.1:3890 ou=people,dc=example,dc=com '(objectClass=person)' 100
 * FILTER is "(objectClass=*)" and PAGE_SIZE 100 when left out. With BIND_DN
 * set the program binds as that DN first, with the password in the file that
 * BIND_PASSWORD_FILE names (its whole contents, one line end at the end
 * dropped) or else in BIND_PASSWORD; without BIND_DN it searches anonymously.
 * Exit status: 0 when the search succeeded, 1 when it failed, 2 for bad usage. */
#include <lber.h>
#include <ldap.h>
#include <errno.h>
#include <limits.h>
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
            fprintf(stderr, "paged_search: BIND_DN is set but neither BIND_PASSWORD_FILE nor BIND_PASSWORD\n");
            return NULL;
        }
        if (strlen(value) > MAX_PASSWORD) {
            fprintf(stderr, "paged_search: BIND_PASSWORD is too long for a password\n");
            return NULL;
        }
        char *copy = malloc(strlen(value) + 1);
        if (copy == NULL) {
            fprintf(stderr, "paged_search: out of memory\n");
            return NULL;
        }
        return strcpy(copy, value);
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(stderr, "paged_search: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    char *buffer = malloc(MAX_PASSWORD + 1);
    if (buffer == NULL) {
        fclose(fp);
        fprintf(stderr, "paged_search: out of memory\n");
        return NULL;
    }
    size_t n = fread(buffer, 1, MAX_PASSWORD + 1, fp);
    int failed = ferror(fp);
    fclose(fp);
    if (failed || n > MAX_PASSWORD || memchr(buffer, '\0', n) != NULL) {
        fprintf(stderr, "paged_search: %s: %s\n", path,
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

/* Says on the standard error that what failed with rc, with the matched DN
 * and the server's or the library's message that the handle keeps. */
static void report(LDAP *ld, const char *what, int rc) {
    fprintf(stderr, "paged_search: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    char *text = NULL;
    if (ld != NULL && ldap_get_option(ld, LDAP_OPT_MATCHED_DN, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(stderr, "  matched DN: %s\n", text);
        ldap_memfree(text);
    }
    text = NULL;
    if (ld != NULL && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_SUCCESS && text != NULL) {
        if (*text != '\0') fprintf(stderr, "  message: %s\n", text);
        ldap_memfree(text);
    }
}

/* Binds as BIND_DN when it is set; returns LDAP_SUCCESS or the failure. */
static int bind_if_asked(LDAP *ld) {
    const char *dn = getenv("BIND_DN");
    if (dn == NULL || *dn == '\0') return LDAP_SUCCESS;
    char *password = read_password();
    if (password == NULL) return LDAP_PARAM_ERROR;
    struct berval cred;
    cred.bv_val = password;
    cred.bv_len = (ber_len_t)strlen(password); /* at most MAX_PASSWORD */
    int rc = ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
    wipe(password, cred.bv_len);
    free(password);
    if (rc != LDAP_SUCCESS) report(ld, "bind", rc);
    return rc;
}

/* The page's estimate of the entries in all, from the paged results control
 * among the response controls of the page's result msg (which stays the
 * caller's); -1 when the result does not read. */
static long page_estimate(LDAP *ld, LDAPMessage *msg) {
    int code = LDAP_SUCCESS;
    LDAPControl **ctrls = NULL;
    int rc = ldap_parse_result(ld, msg, &code, NULL, NULL, NULL, &ctrls, 0);
    if (rc != LDAP_SUCCESS) return -1;
    ber_int_t estimate = 0;
    struct berval cookie = {0, NULL};
    rc = ldap_parse_pageresponse_control(ld, ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, NULL), &estimate,
                                         &cookie);
    free(cookie.bv_val); /* the iterator keeps its own copy for the next page */
    ldap_controls_free(ctrls);
    return rc == LDAP_SUCCESS ? (long)estimate : -1;
}

static void end_of_page(LDAP *ld, LDAPMessage *page_result, int page, long entries) {
    long estimate = page_result != NULL ? page_estimate(ld, page_result) : -1;
    const char *noun = entries == 1 ? "entry" : "entries";
    if (estimate > 0)
        printf("-- end of page %d: %ld %s (the server counts %ld in all)\n", page, entries, noun, estimate);
    else
        printf("-- end of page %d: %ld %s\n", page, entries, noun);
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: paged_search URI BASE [FILTER [PAGE_SIZE]]\n");
        return 2;
    }
    const char *uri = argv[1];
    const char *base = argv[2];
    const char *filter = argc > 3 ? argv[3] : "(objectClass=*)";
    long page_size = 100;
    if (argc > 4) {
        char *end = NULL;
        errno = 0;
        page_size = strtol(argv[4], &end, 10);
        if (errno != 0 || end == argv[4] || *end != '\0' || page_size < 1 || page_size > INT_MAX) {
            fprintf(stderr, "paged_search: '%s' is no page size (1 or more)\n", argv[4]);
            return 2;
        }
    }

    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        report(NULL, uri, rc);
        return 1;
    }
    /* Limits for opening the connection and for each wait for the server. */
    struct timeval network_timeout = {10, 0};
    struct timeval timeout = {30, 0};
    int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network_timeout)) != LDAP_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout)) != LDAP_SUCCESS) {
        report(ld, "setting the handle's options", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    if (bind_if_asked(ld) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }

    /* Only the DNs are wanted: the attribute list "1.1" asks for none. */
    char no_attributes[] = "1.1";
    char *attrs[] = {no_attributes, NULL};
    LDAPPagedSearch *search = NULL;
    rc = ldap_paged_search_start(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, (ber_int_t)page_size, NULL, NULL,
                                 &search);
    if (rc != LDAP_SUCCESS) {
        report(ld, "search", rc);
        ldap_unbind_ext_s(ld, NULL, NULL);
        return 1;
    }
    ldap_paged_search_hand_out_pages(search, 1);

    int page = 1;
    long in_page = 0, total = 0;
    LDAPMessage *msg = NULL;
    while ((rc = ldap_paged_search_next(search, &msg)) == LDAP_SUCCESS) {
        switch (ldap_msgtype(msg)) {
        case LDAP_RES_SEARCH_ENTRY: {
            char *dn = ldap_get_dn(ld, msg);
            if (dn == NULL) {
                report(ld, "reading an entry's DN", ldap_get_lderrno(ld, NULL, NULL));
            } else {
                printf("%s\n", dn);
                ldap_memfree(dn);
            }
            in_page++;
            total++;
            break;
        }
        case LDAP_RES_SEARCH_REFERENCE: {
            char **refs = NULL;
            if (ldap_parse_reference(ld, msg, &refs, NULL, 0) == LDAP_SUCCESS && refs != NULL) {
                for (char **r = refs; *r != NULL; r++) printf("reference: %s\n", *r);
                ldap_memvfree((void **)refs);
            }
            break;
        }
        case LDAP_RES_SEARCH_RESULT: /* a page is over, and the next one asked for */
            end_of_page(ld, msg, page, in_page);
            page++;
            in_page = 0;
            break;
        default:
            break;
        }
        ldap_msgfree(msg);
        msg = NULL;
    }

    int status = 0;
    if (rc == LDAP_NO_RESULTS_RETURNED && msg != NULL) {
        /* The last page's result: the outcome of the whole search. */
        int code = LDAP_OTHER;
        char *matched = NULL, *text = NULL;
        rc = ldap_parse_result(ld, msg, &code, &matched, &text, NULL, NULL, 0);
        if (rc == LDAP_SUCCESS && code == LDAP_SUCCESS) {
            end_of_page(ld, msg, page, in_page);
            printf("%ld %s in %d %s\n", total, total == 1 ? "entry" : "entries", page, page == 1 ? "page" : "pages");
        } else {
            if (rc == LDAP_SUCCESS) rc = code;
            fprintf(stderr, "paged_search: search: %s (%d)\n", ldap_err2string(rc), rc);
            if (matched != NULL && *matched != '\0') fprintf(stderr, "  matched DN: %s\n", matched);
            if (text != NULL && *text != '\0') fprintf(stderr, "  message: %s\n", text);
            status = 1;
        }
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_msgfree(msg);
    } else {
        /* Failed on this side: no answer in time, the connection lost, ... */
        report(ld, "search", rc == LDAP_NO_RESULTS_RETURNED ? LDAP_OTHER : rc);
        status = 1;
    }
    rc = ldap_paged_search_end(search);
    if (rc != LDAP_SUCCESS) report(ld, "ending the search", rc);
    ldap_unbind_ext_s(ld, NULL, NULL);
    return status;
}
