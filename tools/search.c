/* qorldap search: the entries, references and result of one search printed
 * as they arrive, one message at a time (the tool's memory does not grow
 * with the number of entries), in ldapsearch's forms: extended LDIF (no
 * -L), -L, -LL and -LLL, the entries written by the library's LDIF writer;
 * or one JSON object a line (--json). A paged search (-E pr=N) goes through
 * the library's paged-search iterator, which holds one page at a time. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

struct search {
    LDAP *ld;
    struct options *o;
    LDAPLDIFWriter *writer; /* to stdout; for JSON to a buffer */
    long entries, references;
    long pages;             /* pages of a paged search ended so far */
    int tty;                /* -E pr=N/prompt: the terminal, -1 for none */
    int stopped;            /* the user stopped a prompted paged search */
};

static const char *scope_name(int scope) {
    switch (scope) {
        case LDAP_SCOPE_BASE: return "baseObject";
        case LDAP_SCOPE_ONELEVEL: return "oneLevel";
        case LDAP_SCOPE_CHILDREN: return "children";
        default: return "subtree";
    }
}

/* Writes the line text (without its line end) folded as the LDIF writer
 * folds: broken before the byte that would pass the width, each further
 * line beginning with a space that counts towards it; the '#' of a comment
 * line is not counted. ldapsearch folds its comments and result lines so. */
static void put_folded(const struct options *o, const char *text) {
    size_t n = strlen(text);
    if (o->wrap == LDAP_LDIF_WRAP_NONE || n <= (size_t)o->wrap + (text[0] == '#')) {
        fwrite(text, 1, n, stdout);
        fputc('\n', stdout);
        return;
    }
    size_t width = o->wrap < 2 ? 2 : (size_t)o->wrap;
    if (text[0] == '#') width++; /* the mark of a comment does not count */
    fwrite(text, 1, width, stdout);
    for (size_t at = width; at < n; at += width - 1) {
        size_t take = n - at < width - 1 ? n - at : width - 1;
        fputs("\n ", stdout);
        fwrite(text + at, 1, take, stdout);
    }
    fputc('\n', stdout);
}

/* put_folded of a formatted line. */
static void printf_folded(const struct options *o, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void printf_folded(const struct options *o, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *line = NULL;
    int n = vasprintf(&line, format, ap);
    va_end(ap);
    if (n < 0) return;
    put_folded(o, line);
    free(line);
}

/* Hands what the LDIF writer collected to stdio, so that the tool's own
 * lines come after it. */
static void flush_writer(struct search *s) {
    if (s->writer != NULL && s->o->form != OUT_JSON) ldap_ldif_writer_flush(s->writer);
}

/* ldapsearch's comments before the first entry (no -L and -L), or the
 * version line (-L, -LL). */
static void print_header(const struct options *o) {
    if (o->form == OUT_JSON || o->form == OUT_LLL) return;
    if (o->form == OUT_EXTENDED) {
        fputs("# extended LDIF\n", stdout);
    } else {
        fputs("version: 1\n\n", stdout);
    }
    if (o->form > OUT_L) return;
    printf("#\n# LDAPv3\n# base <%s> with scope %s\n", o->base != NULL ? o->base : "", scope_name(o->scope));
    printf("# filter: %s\n# requesting: ", o->filter != NULL ? o->filter : "(objectclass=*)");
    if (o->attrs[0] == NULL) {
        fputs("ALL", stdout);
    } else {
        for (int i = 0; o->attrs[i] != NULL; i++) printf("%s ", o->attrs[i]);
    }
    fputc('\n', stdout);
    if (o->page_size > 0) printf("# with pagedResults control: size=%d\n", o->page_size);
    if (o->sort_keys != NULL) printf("# with server side sorting %scontrol\n", o->sort_critical ? "critical " : "");
    fputs("#\n\n", stdout);
}

/* Appends the n bytes at p to the growing text *buf (of *len bytes). */
static void append(char **buf, size_t *len, const char *p, size_t n) {
    char *grown = realloc(*buf, *len + n + 1);
    if (grown == NULL) return;
    memcpy(grown + *len, p, n);
    *len += n;
    grown[*len] = '\0';
    *buf = grown;
}

/* Appends a value of a DN as the user-friendly form writes it: bytes from
 * 0x80 and control bytes as \XX. */
static void append_ufn_value(char **buf, size_t *len, const char *v) {
    for (const unsigned char *p = (const unsigned char *)v; *p != '\0'; p++) {
        if (*p >= 0x80 || *p < 0x20) {
            char hex[4];
            snprintf(hex, sizeof hex, "\\%02X", *p);
            append(buf, len, hex, 3);
        } else {
            append(buf, len, (const char *)p, 1);
        }
    }
}

/* The comment before an entry: the user-friendly form of its DN, the
 * values of the RDNs separated by ", " (those of a multi-valued RDN by
 * " + "), the domain components at its end joined by '.'. */
static void print_ufn(const struct options *o, const char *dn) {
    char **rdns = ldap_explode_dn(dn, 0);
    if (rdns == NULL) {
        printf_folded(o, "# %s", dn);
        return;
    }
    int n = 0;
    while (rdns[n] != NULL) n++;
    int dc_from = n;
    while (dc_from > 0 && strncasecmp(rdns[dc_from - 1], "dc=", 3) == 0 && strchr(rdns[dc_from - 1], '+') == NULL) {
        dc_from--;
    }
    char *buf = NULL;
    size_t len = 0;
    append(&buf, &len, "# ", 2);
    for (int i = 0; i < dc_from; i++) {
        if (i > 0) append(&buf, &len, ", ", 2);
        char **avas = ldap_explode_rdn(rdns[i], 1);
        if (avas == NULL) {
            append_ufn_value(&buf, &len, rdns[i]);
            continue;
        }
        for (int k = 0; avas[k] != NULL; k++) {
            if (k > 0) append(&buf, &len, " + ", 3);
            append_ufn_value(&buf, &len, avas[k]);
        }
        ldap_value_free(avas);
    }
    for (int i = dc_from; i < n; i++) {
        if (i > 0) append(&buf, &len, i == dc_from ? ", " : ".", i == dc_from ? 2 : 1);
        append_ufn_value(&buf, &len, rdns[i] + 3);
    }
    if (buf != NULL) put_folded(o, buf);
    free(buf);
    ldap_value_free(rdns);
}

/* ---- JSON ---------------------------------------------------------------------- */

/* Whether the n bytes at p are valid UTF-8 (shortest forms, no surrogates,
 * at most U+10FFFF). */
static int valid_utf8(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return 0;
        }
        if (i + len > n) return 0;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xc0) != 0x80) return 0;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return 0;
        }
        i += len;
    }
    return 1;
}

/* A JSON string of the n bytes at p (valid UTF-8), escaped. */
static void json_string(const char *p, size_t n) {
    fputc('"', stdout);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        switch (c) {
            case '"': fputs("\\\"", stdout); break;
            case '\\': fputs("\\\\", stdout); break;
            case '\n': fputs("\\n", stdout); break;
            case '\r': fputs("\\r", stdout); break;
            case '\t': fputs("\\t", stdout); break;
            case '\b': fputs("\\b", stdout); break;
            case '\f': fputs("\\f", stdout); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    printf("\\u%04x", c);
                } else {
                    fputc(c, stdout);
                }
        }
    }
    fputc('"', stdout);
}

/* A value: a JSON string when it is UTF-8, else {"base64": "..."}. */
static int json_value(const char *p, size_t n) {
    if (valid_utf8((const unsigned char *)p, n)) {
        json_string(p, n);
        return 0;
    }
    char *b64 = malloc(4 * ((n + 2) / 3) + 1);
    if (b64 == NULL) return LDAP_NO_MEMORY;
    base64_encode((const unsigned char *)p, n, b64);
    fputs("{\"base64\": \"", stdout);
    fputs(b64, stdout);
    fputs("\"}", stdout);
    free(b64);
    return 0;
}

/* The names of an entry's attributes (a search for types only), each once
 * (compared without regard to case). */
static int json_names(struct search *s, LDAPMessage *entry) {
    BerElement *ber = NULL;
    char *seen[MAX_ATTRS];
    int nseen = 0;
    for (char *a = ldap_first_attribute(s->ld, entry, &ber); a != NULL; a = ldap_next_attribute(s->ld, entry, ber)) {
        int again = 0;
        for (int i = 0; i < nseen && !again; i++) again = strcasecmp(seen[i], a) == 0;
        if (again) {
            ldap_memfree(a);
            continue;
        }
        if (nseen > 0) fputs(", ", stdout);
        json_string(a, strlen(a));
        fputs(": []", stdout);
        if (nseen < MAX_ATTRS) {
            seen[nseen++] = a;
        } else {
            ldap_memfree(a);
        }
    }
    for (int i = 0; i < nseen; i++) ldap_memfree(seen[i]);
    if (ber != NULL) ber_free(ber, 0);
    return ldap_get_errno(s->ld);
}

/* {"dn": "...", "attributes": {"type": [values...], ...}} on one line. The
 * entry goes through the library's LDIF writer and reader, which gather the
 * values of an attribute that the server sent in more than one piece, so
 * that each attribute is one key. */
static int json_entry(struct search *s, LDAPMessage *entry) {
    if (s->o->attrsonly) {
        char *dn = ldap_get_dn(s->ld, entry);
        if (dn == NULL) return ldap_get_errno(s->ld);
        fputs("{\"dn\": ", stdout);
        int rc = json_value(dn, strlen(dn));
        ldap_memfree(dn);
        fputs(", \"attributes\": {", stdout);
        if (rc == 0) rc = json_names(s, entry);
        fputs("}}\n", stdout);
        return rc;
    }
    int rc = ldap_ldif_write_entry(s->writer, entry);
    char *text = NULL;
    size_t len = 0;
    if (rc == LDAP_SUCCESS) rc = ldap_ldif_writer_take(s->writer, &text, &len);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPLDIFReader *reader = NULL;
    LDAPLDIFRecord *r = NULL;
    rc = ldap_ldif_reader_new_memory(text, len, LDAP_LDIF_READ_CONTENT_ONLY, &reader);
    if (rc == LDAP_SUCCESS) rc = ldap_ldif_read_record(reader, &r);
    if (rc == LDAP_SUCCESS && r == NULL) rc = LDAP_DECODING_ERROR;
    if (rc == LDAP_SUCCESS) {
        fputs("{\"dn\": ", stdout);
        rc = json_value(r->lr_dn, strlen(r->lr_dn));
        fputs(", \"attributes\": {", stdout);
        for (int i = 0; r->lr_mods != NULL && r->lr_mods[i] != NULL && rc == 0; i++) {
            LDAPMod *m = r->lr_mods[i];
            if (i > 0) fputs(", ", stdout);
            json_string(m->mod_type, strlen(m->mod_type));
            fputs(": [", stdout);
            for (int k = 0; m->mod_bvalues != NULL && m->mod_bvalues[k] != NULL && rc == 0; k++) {
                if (k > 0) fputs(", ", stdout);
                rc = json_value(m->mod_bvalues[k]->bv_val, m->mod_bvalues[k]->bv_len);
            }
            fputc(']', stdout);
        }
        fputs("}}\n", stdout);
    }
    ldap_ldif_record_free(r);
    ldap_ldif_reader_free(reader);
    free(text);
    return rc;
}

/* ---- The messages ------------------------------------------------------------------ */

static int print_entry(struct search *s, LDAPMessage *entry) {
    s->entries++;
    if (s->o->form == OUT_JSON) return json_entry(s, entry);
    if (s->o->form <= OUT_L) {
        char *dn = ldap_get_dn(s->ld, entry);
        if (dn != NULL) {
            flush_writer(s);
            print_ufn(s->o, dn);
            ldap_memfree(dn);
        }
    }
    int rc = ldap_ldif_write_entry(s->writer, entry);
    if (rc == LDAP_LOCAL_ERROR) complain("cannot write the output: %s", strerror(errno));
    return rc;
}

static int print_reference(struct search *s, LDAPMessage *ref) {
    s->references++;
    char **urls = NULL;
    int rc = ldap_parse_reference(s->ld, ref, &urls, NULL, 0);
    if (rc != LDAP_SUCCESS) return rc;
    if (s->o->form == OUT_JSON) {
        fputs("{\"references\": [", stdout);
        for (int i = 0; urls != NULL && urls[i] != NULL; i++) {
            if (i > 0) fputs(", ", stdout);
            json_value(urls[i], strlen(urls[i]));
        }
        fputs("]}\n", stdout);
    } else {
        flush_writer(s);
        if (s->o->form <= OUT_L) fputs("# search reference\n", stdout);
        for (int i = 0; urls != NULL && urls[i] != NULL; i++) {
            printf_folded(s->o, s->o->form == OUT_EXTENDED ? "ref: %s" : "# ref%s", urls[i]);
        }
        fputc('\n', stdout);
    }
    ldap_memvfree((void **)urls);
    return 0;
}

/* A value line "name: value" of the extended form, in base64 ("name::")
 * when the value would not read back as text. */
static void print_text_line(const struct options *o, const char *name, const char *value) {
    size_t n = strlen(value);
    int safe = n == 0 || (value[0] != ' ' && value[0] != ':' && value[0] != '<' && value[n - 1] != ' ');
    for (size_t i = 0; i < n && safe; i++) {
        unsigned char c = (unsigned char)value[i];
        if (c < 0x20 || c >= 0x7f) safe = 0;
    }
    if (safe) {
        printf_folded(o, "%s: %s", name, value);
        return;
    }
    char *b64 = malloc(4 * ((n + 2) / 3) + 1);
    if (b64 == NULL) return;
    base64_encode((const unsigned char *)value, n, b64);
    printf_folded(o, "%s:: %s", name, b64);
    free(b64);
}

/* The response controls of the result, as ldapsearch prints them: the
 * control line (as a value without -L, a comment with -L, not at all with
 * -LL and -LLL) and what the known ones say (as a value without -L, else a
 * comment). */
static void print_response_controls(struct search *s, LDAPControl **ctrls) {
    const char *mark = s->o->form == OUT_EXTENDED ? "" : "# ";
    for (int i = 0; ctrls != NULL && ctrls[i] != NULL; i++) {
        LDAPControl *c = ctrls[i];
        if (s->o->form <= OUT_L) {
            size_t n = c->ldctl_value.bv_val != NULL ? c->ldctl_value.bv_len : 0;
            char *b64 = malloc(4 * ((n + 2) / 3) + 1);
            if (b64 != NULL) {
                base64_encode((const unsigned char *)c->ldctl_value.bv_val, n, b64);
                printf_folded(s->o, "%scontrol: %s %s%s%s", mark, c->ldctl_oid, c->ldctl_iscritical ? "true" : "false",
                              c->ldctl_value.bv_val != NULL ? " " : "", b64);
                free(b64);
            }
        }
        if (strcmp(c->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0) {
            struct berval cookie = {0, NULL};
            ber_int_t estimate = 0;
            if (ldap_parse_pageresponse_control(s->ld, c, &estimate, &cookie) == LDAP_SUCCESS) {
                size_t n = cookie.bv_len;
                char *b64 = malloc(4 * ((n + 2) / 3) + 1);
                if (b64 != NULL) {
                    base64_encode((const unsigned char *)cookie.bv_val, n, b64);
                    char count[32] = "";
                    if (estimate > 0) snprintf(count, sizeof count, "estimate=%d ", (int)estimate);
                    printf_folded(s->o, "%spagedresults: %scookie=%s", mark, count, b64);
                    free(b64);
                }
                free(cookie.bv_val);
            }
        } else if (strcmp(c->ldctl_oid, LDAP_CONTROL_SORTRESPONSE) == 0) {
            ber_int_t result = 0;
            char *attribute = NULL;
            if (ldap_parse_sortresponse_control(s->ld, c, &result, &attribute) == LDAP_SUCCESS) {
                printf_folded(s->o, "%ssortResult: (%d) %s%s%s%s", mark, (int)result, ldap_err2string(result),
                              attribute != NULL ? " (" : "", attribute != NULL ? attribute : "",
                              attribute != NULL ? ")" : "");
                ldap_memfree(attribute);
            }
        }
    }
}

/* The search's result: printed as ldapsearch prints it, its failure also
 * on the standard error. Returns its code. */
/* The result of a page of a paged search but the last: printed as
 * ldapsearch prints it, followed by the next page's header. */
static int print_page_result(struct search *s, LDAPMessage *res) {
    s->pages++;
    if (s->o->form == OUT_JSON) return 0;
    int code = LDAP_SUCCESS;
    LDAPControl **ctrls = NULL;
    int rc = ldap_parse_result(s->ld, res, &code, NULL, NULL, NULL, &ctrls, 0);
    if (rc != LDAP_SUCCESS) return rc;
    flush_writer(s);
    if (s->o->form <= OUT_L) fputs("# search result\n", stdout);
    if (s->o->form == OUT_EXTENDED) printf("search: %d\nresult: %d %s\n", ldap_msgid(res), code, ldap_err2string(code));
    print_response_controls(s, ctrls);
    ldap_controls_free(ctrls);
    print_header(s->o);
    return 0;
}

static int print_result(struct search *s, LDAPMessage *res) {
    int code = LDAP_SUCCESS;
    char *matched = NULL, *text = NULL;
    LDAPControl **ctrls = NULL;
    int rc = ldap_parse_result(s->ld, res, &code, &matched, &text, NULL, &ctrls, 0);
    if (rc != LDAP_SUCCESS) return report_failure(s->ld, s->o, "search", rc);
    if (s->o->form == OUT_JSON) {
        flush_writer(s);
    } else {
        flush_writer(s);
        if (s->o->form <= OUT_L) fputs("# search result\n", stdout);
        if (s->o->form == OUT_EXTENDED) {
            printf("search: %d\nresult: %d %s\n", ldap_msgid(res), code, ldap_err2string(code));
            if (matched != NULL && *matched != '\0') print_text_line(s->o, "matchedDN", matched);
            if (text != NULL && *text != '\0') print_text_line(s->o, "text", text);
        }
        print_response_controls(s, ctrls);
        if (s->o->form <= OUT_L) {
            long pages = s->pages + 1;
            printf("\n# numResponses: %ld\n", s->entries + s->references + pages);
            if (s->entries > 0) printf("# numEntries: %ld\n", s->entries);
            if (s->references > 0) printf("# numReferences: %ld\n", s->references);
        }
    }
    ldap_controls_free(ctrls);
    ldap_memfree(matched);
    ldap_memfree(text);
    if (code != LDAP_SUCCESS) {
        fflush(stdout);
        print_outcome(s->ld, "search", code);
    }
    return code;
}

/* One message of the search. Returns 0 to go on, or a failure. */
static int take_message(struct search *s, LDAPMessage *msg) {
    switch (ldap_msgtype(msg)) {
        case LDAP_RES_SEARCH_ENTRY: return print_entry(s, msg);
        case LDAP_RES_SEARCH_REFERENCE: return print_reference(s, msg);
        case LDAP_RES_SEARCH_RESULT: return print_page_result(s, msg);
        default: return 0; /* intermediate responses */
    }
}

/* -E pr=N/prompt: before the first entry of each page after the first,
 * asks on the terminal whether to go on. Returns 1 to stop. */
static int page_prompt(struct search *s) {
    if (s->tty < 0 || s->entries == 0 || s->entries % s->o->page_size != 0) return 0;
    flush_writer(s);
    fflush(stdout);
    char prompt[96];
    int n = snprintf(prompt, sizeof prompt, "Press Enter for the next %d entries (q to stop): ", s->o->page_size);
    if (write(s->tty, prompt, (size_t)n) < 0) return 0;
    char c = '\n', first = '\0';
    ssize_t got;
    int k = 0;
    while ((got = read(s->tty, &c, 1)) == 1 && c != '\n') {
        if (k++ == 0) first = c;
    }
    return got <= 0 || first == 'q' || first == 'Q';
}

static int paged_search(struct search *s, char **attrs) {
    struct options *o = s->o;
    LDAPPagedSearch *ps = NULL;
    int rc = ldap_paged_search_start(s->ld, o->base != NULL ? o->base : "", o->scope, o->filter, attrs, o->attrsonly,
                                     o->page_size, NULL, NULL, &ps);
    if (rc != LDAP_SUCCESS) return report_failure(s->ld, o, "search", rc);
    /* Each page's end is printed, as ldapsearch prints it. */
    ldap_paged_search_hand_out_pages(ps, 1);
    LDAPMessage *msg = NULL;
    int failed = 0;
    while ((rc = ldap_paged_search_next(ps, &msg)) == LDAP_SUCCESS) {
        if (o->page_prompt && ldap_msgtype(msg) == LDAP_RES_SEARCH_ENTRY && page_prompt(s)) {
            ldap_msgfree(msg);
            s->stopped = 1;
            break;
        }
        failed = take_message(s, msg);
        ldap_msgfree(msg);
        if (failed != 0) break;
    }
    if (s->stopped || failed != 0) {
        ldap_paged_search_end(ps);
        if (failed != 0 && failed != LDAP_LOCAL_ERROR) return report_failure(s->ld, o, "search", failed);
        return failed;
    }
    if (rc == LDAP_NO_RESULTS_RETURNED && msg != NULL) {
        rc = print_result(s, msg);
        ldap_msgfree(msg);
    } else {
        rc = report_failure(s->ld, o, "search", rc);
    }
    ldap_paged_search_end(ps);
    return rc;
}

static int plain_search(struct search *s, char **attrs) {
    struct options *o = s->o;
    int msgid = 0;
    int rc = ldap_search_ext(s->ld, o->base != NULL ? o->base : "", o->scope, o->filter, attrs, o->attrsonly, NULL,
                             NULL, NULL, -1, &msgid);
    if (rc != LDAP_SUCCESS) return report_failure(s->ld, o, "search", rc);
    for (;;) {
        LDAPMessage *msg = NULL;
        int type = ldap_result(s->ld, msgid, 0, NULL, &msg);
        if (type <= 0) {
            rc = ldap_get_errno(s->ld);
            if (rc == LDAP_TIMEOUT) ldap_abandon_ext(s->ld, msgid, NULL, NULL);
            return report_failure(s->ld, o, "search", rc != LDAP_SUCCESS ? rc : LDAP_TIMEOUT);
        }
        if (type == LDAP_RES_SEARCH_RESULT) {
            rc = print_result(s, msg);
            ldap_msgfree(msg);
            return rc;
        }
        int failed = take_message(s, msg);
        ldap_msgfree(msg);
        if (failed != 0) {
            ldap_abandon_ext(s->ld, msgid, NULL, NULL);
            if (failed == LDAP_LOCAL_ERROR) return failed;
            return report_failure(s->ld, o, "search", failed);
        }
    }
}

int run_search(LDAP *ld, struct options *o) {
    char **attrs = o->attrs[0] != NULL ? o->attrs : NULL;
    if (o->dry_run) {
        print_header(o);
        if (o->verbose) {
            complain("filter: %s", o->filter != NULL ? o->filter : "(objectclass=*)");
        }
        return 0;
    }
    if (o->time_limit >= 0) ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &o->time_limit);
    if (o->size_limit >= 0) ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &o->size_limit);
    ldap_set_option(ld, LDAP_OPT_DEREF, &o->deref);

    struct search s;
    memset(&s, 0, sizeof s);
    s.ld = ld;
    s.o = o;
    s.tty = -1;
    int rc;
    /* JSON: a writer to a buffer, whose LDIF the reader takes apart again. */
    if ((rc = ldap_ldif_writer_new(o->form == OUT_JSON ? NULL : stdout, o->form == OUT_JSON ? LDAP_LDIF_WRAP_NONE : o->wrap,
                                   0, &s.writer)) != LDAP_SUCCESS) {
        complain("the LDIF writer cannot be made: %s (%d)", ldap_err2string(rc), rc);
        return rc;
    }
    if (o->page_size > 0 && o->page_prompt) s.tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    print_header(o);
    rc = o->page_size > 0 ? paged_search(&s, attrs) : plain_search(&s, attrs);
    if (s.writer != NULL && ldap_ldif_writer_free(s.writer) != LDAP_SUCCESS && rc == LDAP_SUCCESS) {
        complain("cannot write the output: %s", strerror(errno));
        rc = LDAP_LOCAL_ERROR;
    }
    if (s.tty >= 0) close(s.tty);
    return rc;
}
