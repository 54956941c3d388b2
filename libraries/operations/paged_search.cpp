// paged_search.cpp: a search read page by page (RFC 2696), one entry at a
// time.
//
// ldap_paged_search_start sends the search with a critical paged results
// control asking for the first page. ldap_paged_search_next reads the page
// one message at a time with ldap_result (all 0), so that the client holds
// no more than the page the server sent; when the page's result comes with
// LDAP_SUCCESS and a cookie, it sends the same search with that cookie for
// the next page and goes on reading. The search is over when a page comes
// with an empty cookie or the server answers anything but LDAP_SUCCESS; that
// last result is handed out once, for the caller to read the outcome from.
// ldap_paged_search_end abandons the page in progress when the search is
// left half-way. The module uses only the library's public calls, each of
// which takes the handle's lock, so other threads may use the handle between
// them.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "callframe.h"
#include "known_controls.h"
#include "memory.h"
#include "trace.h"

namespace {

using qorldap::CharPtr;
using qorldap::unique_free;

// A server that keeps answering with a cookie and nothing else in this many
// pages in a row is making no progress.
constexpr int kMaxEmptyPages = 1000;

enum class State { kReading, kOver, kFailed };

// Frees a NULL-terminated array of strings.
void free_strings(char **v) {
    if (v == nullptr) return;
    for (char **p = v; *p != nullptr; p++) std::free(*p);
    std::free(v);
}

// A copy of the NULL-terminated array v (NULL for NULL), or false when
// memory runs out.
bool copy_strings(char **v, char ***out) {
    *out = nullptr;
    if (v == nullptr) return true;
    size_t n = 0;
    while (v[n] != nullptr) n++;
    char **copy = static_cast<char **>(std::calloc(n + 1, sizeof(char *)));
    if (copy == nullptr) return false;
    for (size_t i = 0; i < n; i++) {
        copy[i] = qorldap::dup_string(v[i]);
        if (copy[i] == nullptr) {
            free_strings(copy);
            return false;
        }
    }
    *out = copy;
    return true;
}

// Leaves rc in the handle, as the library's calls do, and returns it.
int note(LDAP *ld, int rc) {
    qorldap::HandleFrame frame(ld);
    if (frame.valid()) ld->ld_errno = rc;
    return rc;
}

}  // namespace

struct ldap_paged_search {
    LDAP *ld = nullptr;
    char *base = nullptr;
    int scope = 0;
    char *filter = nullptr;
    char **attrs = nullptr;
    int attrsonly = 0;
    ber_int_t pagesize = 0;
    // The caller's server controls and a last slot, before the terminator,
    // for the paged results control of each request.
    LDAPControl **serverctrls = nullptr;
    int page_slot = 0;
    LDAPControl **clientctrls = nullptr;
    struct berval cookie = {0, nullptr};
    // The page request in progress, 0 when none.
    int msgid = 0;
    State state = State::kReading;
    int failure = LDAP_SUCCESS;
    // The last page's result, until it is handed out.
    LDAPMessage *last = nullptr;
    // With hand_out_pages, the result of a page before the last, until it is
    // handed out.
    bool hand_out_pages = false;
    LDAPMessage *page_result = nullptr;
    // Messages handed out from the current page, and pages in a row without any.
    long page_messages = 0;
    int empty_pages = 0;

    ldap_paged_search() = default;
    ldap_paged_search(const ldap_paged_search &) = delete;
    ldap_paged_search &operator=(const ldap_paged_search &) = delete;
    ~ldap_paged_search() {
        std::free(base);
        std::free(filter);
        free_strings(attrs);
        ldap_controls_free(serverctrls);
        ldap_controls_free(clientctrls);
        std::free(cookie.bv_val);
        ldap_msgfree(last);
        ldap_msgfree(page_result);
    }

    // Sends the request for the next page, with the current cookie.
    int request_page() {
        LDAPControl *page = nullptr;
        struct berval value = {0, nullptr};
        int rc = qorldap::encode_page_value(pagesize, &cookie, &value);
        if (rc == LDAP_SUCCESS) rc = ldap_control_create(LDAP_CONTROL_PAGEDRESULTS, 1, &value, 0, &page);
        if (rc != LDAP_SUCCESS) {
            std::free(value.bv_val);
            return note(ld, rc);
        }
        ldap_control_free(serverctrls[page_slot]);
        serverctrls[page_slot] = page;
        msgid = 0;
        page_messages = 0;
        return ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, nullptr, -1,
                               &msgid);
    }

    int fail(int rc) {
        state = State::kFailed;
        failure = rc;
        return rc;
    }

    // Reads the result res of the current page: either the search is over
    // (res kept as the last result), or the next page is asked for.
    int end_of_page(LDAPMessage *res) {
        msgid = 0;
        int code = LDAP_SUCCESS;
        LDAPControl **ctrls = nullptr;
        int rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &ctrls, 0);
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(res);
            return fail(rc);
        }
        qorldap::unique_with<LDAPControl *, ldap_controls_free> held(ctrls);
        LDAPControl *response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, nullptr);
        struct berval next = {0, nullptr};
        if (code == LDAP_SUCCESS && response != nullptr) {
            rc = ldap_parse_pageresponse_control(ld, response, nullptr, &next);
            if (rc != LDAP_SUCCESS) {
                ldap_msgfree(res);
                return fail(rc);
            }
        }
        // Over: an error, a server that sent everything at once, the last page.
        if (next.bv_len == 0) {
            std::free(next.bv_val);
            last = res;
            state = State::kOver;
            return LDAP_SUCCESS;
        }
        std::free(cookie.bv_val);
        cookie = next;
        empty_pages = page_messages == 0 ? empty_pages + 1 : 0;
        if (empty_pages >= kMaxEmptyPages) {
            ldap_msgfree(res);
            LDAP_TRACE(LDAP_DEBUG_ERROR, "ldap_paged_search_next: %d pages without an entry, search given up\n",
                       empty_pages);
            return fail(note(ld, LDAP_PROTOCOL_ERROR));
        }
        rc = request_page();
        if (rc != LDAP_SUCCESS || !hand_out_pages) {
            ldap_msgfree(res);
            return rc == LDAP_SUCCESS ? LDAP_SUCCESS : fail(rc);
        }
        page_result = res;
        return LDAP_SUCCESS;
    }
};

namespace {

// Ends a search made in a block of the C allocator.
void destroy_search(ldap_paged_search *s) noexcept {
    s->~ldap_paged_search();
    std::free(s);
}

}  // namespace

extern "C" {

LDAP_API int ldap_paged_search_start(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                     int attrsonly, ber_int_t pagesize, LDAPControl **serverctrls,
                                     LDAPControl **clientctrls, LDAPPagedSearch **searchp) {
    if (searchp != nullptr) *searchp = nullptr;
    if (!qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (searchp == nullptr || pagesize < 1 || ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverctrls, nullptr))
        return note(ld, LDAP_PARAM_ERROR);
    void *mem = std::calloc(1, sizeof(ldap_paged_search));
    if (mem == nullptr) return note(ld, LDAP_NO_MEMORY);
    qorldap::unique_with<ldap_paged_search, destroy_search> search(new (mem) ldap_paged_search());
    search->ld = ld;
    search->scope = scope;
    search->attrsonly = attrsonly;
    search->pagesize = pagesize;
    // The handle's defaults are taken now, since every request names its own.
    LDAPControl **server = nullptr;
    int rc = serverctrls != nullptr ? ldap_copy_controls(&server, serverctrls)
                                    : ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &server);
    if (rc != LDAP_SUCCESS) return note(ld, rc);
    qorldap::unique_with<LDAPControl *, ldap_controls_free> held(server);
    int n = count_controls(server);
    search->serverctrls = static_cast<LDAPControl **>(std::calloc(static_cast<size_t>(n) + 2, sizeof(LDAPControl *)));
    if (search->serverctrls == nullptr) return note(ld, LDAP_NO_MEMORY);
    // The controls move into the longer array; the old one goes alone.
    for (int i = 0; i < n; i++) search->serverctrls[i] = server[i];
    std::free(held.release());
    search->page_slot = n;
    if ((base != nullptr && (search->base = qorldap::dup_string(base)) == nullptr) ||
        (filter != nullptr && (search->filter = qorldap::dup_string(filter)) == nullptr) ||
        !copy_strings(attrs, &search->attrs) || ldap_copy_controls(&search->clientctrls, clientctrls) != LDAP_SUCCESS)
        return note(ld, LDAP_NO_MEMORY);
    rc = search->request_page();
    if (rc != LDAP_SUCCESS) return rc;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_paged_search_start: pages of %d, first request msgid %d\n", pagesize,
               search->msgid);
    *searchp = search.release();
    return LDAP_SUCCESS;
}

LDAP_API int ldap_paged_search_next(LDAPPagedSearch *search, LDAPMessage **msgp) {
    if (msgp != nullptr) *msgp = nullptr;
    if (search == nullptr || msgp == nullptr) return LDAP_PARAM_ERROR;
    for (;;) {
        if (search->page_result != nullptr) {
            *msgp = search->page_result;
            search->page_result = nullptr;
            return LDAP_SUCCESS;
        }
        if (search->state == State::kFailed) return search->failure;
        if (search->state == State::kOver) {
            *msgp = search->last;
            search->last = nullptr;
            return LDAP_NO_RESULTS_RETURNED;
        }
        LDAPMessage *msg = nullptr;
        int type = ldap_result(search->ld, search->msgid, 0, nullptr, &msg);
        if (type <= 0) {
            int rc = ldap_get_errno(search->ld);
            if (rc == LDAP_SUCCESS) rc = LDAP_TIMEOUT;
            if (rc == LDAP_TIMEOUT) (void)ldap_abandon_ext(search->ld, search->msgid, nullptr, nullptr);
            search->msgid = 0;
            return search->fail(note(search->ld, rc));
        }
        if (type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE) {
            search->page_messages++;
            *msgp = msg;
            return LDAP_SUCCESS;
        }
        if (type == LDAP_RES_SEARCH_RESULT) {
            int rc = search->end_of_page(msg);
            if (rc != LDAP_SUCCESS) return rc;
            continue;
        }
        // Intermediate responses carry nothing of the search's entries.
        ldap_msgfree(msg);
    }
}

LDAP_API int ldap_paged_search_hand_out_pages(LDAPPagedSearch *search, int on) {
    if (search == nullptr) return LDAP_PARAM_ERROR;
    search->hand_out_pages = on != 0;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_paged_search_end(LDAPPagedSearch *search) {
    if (search == nullptr) return LDAP_SUCCESS;
    int rc = LDAP_SUCCESS;
    if (search->msgid != 0) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_paged_search_end: abandoning the page request msgid %d\n", search->msgid);
        rc = ldap_abandon_ext(search->ld, search->msgid, nullptr, nullptr);
    }
    destroy_search(search);
    return rc;
}

}  // extern "C"
