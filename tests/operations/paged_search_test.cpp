// Tests of the paged-search iterator against a server that plays its part
// with prepared bytes, for what slapd never does: the exact requests (a
// critical paged results control beside the caller's controls, the cookie of
// the page before), a server that sends pages without entries for ever, a
// page response control that does not decode, a server that ignores the
// control; and the starts refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "loopback_server.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;

// Deleter for Handle, so the connection is closed when an ASSERT leaves a test early as well. The
// tests end their searches before the handle goes out of scope.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// These are the BER tags of LDAP operations: 0x60 for the constructed application class plus the
// operation's number, so 3 gives 0x63 for a search request.
constexpr unsigned kSearchRequest = 0x63;
constexpr unsigned kSearchEntry = 0x64;
constexpr unsigned kSearchResult = 0x65;

// A paged results response control with the given value.
Bytes page_response(const Bytes &value) {
    // 0xa0 is the [0] field that carries the controls of an LDAP message. No criticality is
    // written, which by the protocol's default means not critical.
    return tlv(0xa0, tlv(0x30, cat({tlv(0x04, LDAP_CONTROL_PAGEDRESULTS), tlv(0x04, value)})));
}
// The cookie is a string_view with its own length, so it may hold a NUL byte. An empty cookie
// tells the client that no page follows.
Bytes page_value(long size, std::string_view cookie) {
    return tlv(0x30, cat({qorldap_test::ber_int(size), tlv(0x04, cookie)}));
}
// The attribute list is empty, since the tests look only at the DN and at how many entries arrive.
Bytes entry(int msgid, const std::string &dn) {
    return qorldap_test::ldap_message(msgid, tlv(kSearchEntry, cat({tlv(0x04, dn), tlv(0x30, Bytes{})})));
}
// controls is appended as it stands after the result; empty Bytes give a result without controls.
Bytes done(int msgid, int code, const Bytes &controls) {
    return qorldap_test::ldap_message(msgid, qorldap_test::ldap_result(kSearchResult, code), controls);
}

// Compares raw bytes, so a control is found only if the library encodes it exactly as the test
// does, length octets included.
bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The paged results control of a request, as the library must send it: critical.
Bytes page_request(long size, std::string_view cookie) {
    // The criticality is spelled out as TRUE (0xff) between the OID and the value, and a request
    // that leaves it out does not match.
    return tlv(0x30, cat({tlv(0x04, LDAP_CONTROL_PAGEDRESULTS), tlv(0x01, Bytes{0xff}),
                          tlv(0x04, page_value(size, cookie))}));
}

// Runs the same two-page search twice, first with the page results kept back and then with them
// handed out, and checks the recorded requests of the first run.
TEST(PagedSearch, AsksForEachPageWithTheCookieAndTheCallersControls) {
    LoopbackServer srv;
    // Counts on through both searches, so odd numbers are first pages and even numbers are last
    // pages.
    std::atomic<int> pages{0};
    srv.on_request([&](const Request &r) -> Reply {
        if (r.op != kSearchRequest) return {};
        int page = ++pages;
        // Two pages of two entries, the second with an empty cookie.
        std::string cookie = page % 2 == 1 ? std::string("c\0k", 3) : "";
        // Folds the running count back to 1 or 2. The second search's first request is number 3:
        // it is odd, so it gets the cookie, and (3 - 1) % 2 + 1 makes it page 1 again.
        page = (page - 1) % 2 + 1;
        std::string name = "cn=" + std::to_string(page);
        return {cat({entry(r.msgid, name + "a"), entry(r.msgid, name + "b"),
                     done(r.msgid, LDAP_SUCCESS, page_response(page_value(4, cookie)))})};
    });
    Handle ld(ldap_init("127.0.0.1", srv.port()));
    // Not critical and without a value; manage_sent below is the encoding expected for it.
    LDAPControl manage = {const_cast<char *>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&manage, nullptr};
    LDAPPagedSearch *search = nullptr;
    ASSERT_EQ(ldap_paged_search_start(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, 2, ctrls, nullptr,
                                      &search),
              LDAP_SUCCESS);
    std::vector<std::string> dns;
    LDAPMessage *msg = nullptr;
    int rc;
    while ((rc = ldap_paged_search_next(search, &msg)) == LDAP_SUCCESS) {
        char *dn = ldap_get_dn(ld.get(), msg);
        dns.push_back(dn != nullptr ? dn : "?");
        ldap_memfree(dn);
        ldap_msgfree(msg);
    }
    EXPECT_EQ(rc, LDAP_NO_RESULTS_RETURNED);
    // The call that ends the loop still hands over the last page's result in msg; the final 1
    // frees it.
    EXPECT_EQ(ldap_result2error(ld.get(), msg, 1), LDAP_SUCCESS);
    EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
    EXPECT_EQ(dns, (std::vector<std::string>{"cn=1a", "cn=1b", "cn=2a", "cn=2b"}));
    // Copied before the second search starts, so the count of 2 covers the first search alone. The
    // references in expected point into this vector.
    std::vector<Request> requests = srv.requests();
    ASSERT_EQ(requests.size(), 2u);

    // Handed out, each page's result but the last comes between the pages,
    // with its cookie.
    ASSERT_EQ(ldap_paged_search_start(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, 2, ctrls, nullptr,
                                      &search),
              LDAP_SUCCESS);
    // Switched on before the first message is fetched. From here LDAP_SUCCESS can also mean a
    // page's result, so the loop has to look at the message type.
    ASSERT_EQ(ldap_paged_search_hand_out_pages(search, 1), LDAP_SUCCESS);
    std::vector<std::string> seen;
    while ((rc = ldap_paged_search_next(search, &msg)) == LDAP_SUCCESS) {
        if (ldap_msgtype(msg) == LDAP_RES_SEARCH_RESULT) {
            LDAPControl **response = nullptr;
            int code = -1;
            // The last argument frees msg, which is why this branch leaves by continue and never
            // reaches ldap_msgfree.
            EXPECT_EQ(ldap_parse_result(ld.get(), msg, &code, nullptr, nullptr, nullptr, &response, 1), LDAP_SUCCESS);
            berval cookie{0, nullptr};
            EXPECT_EQ(ldap_parse_pageresponse_control(
                          ld.get(), ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response, nullptr), nullptr, &cookie),
                      LDAP_SUCCESS);
            // Built with the explicit length, because the cookie "c\0k" would be cut to "c" if
            // read as a C string.
            seen.push_back("result " + std::to_string(code) + " " + std::string(cookie.bv_val, cookie.bv_len));
            // The cookie's bytes belong to the caller after parsing and are released apart from
            // the controls.
            std::free(cookie.bv_val);
            ldap_controls_free(response);
            continue;
        }
        char *dn = ldap_get_dn(ld.get(), msg);
        seen.push_back(dn != nullptr ? dn : "?");
        ldap_memfree(dn);
        ldap_msgfree(msg);
    }
    EXPECT_EQ(rc, LDAP_NO_RESULTS_RETURNED);
    // The final result comes with LDAP_NO_RESULTS_RETURNED in this mode too, so it is missing from
    // seen, which holds one result line for two pages.
    ldap_msgfree(msg);
    EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::string>{"cn=1a", "cn=1b", "result 0 " + std::string("c\0k", 3), "cn=2a",
                                              "cn=2b"}));
    EXPECT_EQ(ldap_paged_search_hand_out_pages(nullptr, 1), LDAP_PARAM_ERROR);
    Bytes manage_sent = tlv(0x30, cat({tlv(0x04, LDAP_CONTROL_MANAGEDSAIT), tlv(0x01, Bytes{0x00})}));
    struct {
        const Request &request;
        // Both requests repeat the caller's page size of 2; the estimate of 4 that the server
        // sends is not echoed. Only the cookie changes, from empty to the one page 1 returned.
        Bytes page;
    } expected[] = {{requests[0], page_request(2, "")}, {requests[1], page_request(2, std::string("c\0k", 3))}};
    for (const auto &e : expected) {
        EXPECT_TRUE(contains(e.request.bytes, e.page)) << qorldap_test::to_hex(e.request.bytes);
        // The caller's control goes with every page.
        EXPECT_TRUE(contains(e.request.bytes, manage_sent)) << qorldap_test::to_hex(e.request.bytes);
    }
}

// What a page's result holds, and what the iterator must make of it.
struct EndCase {
    const char *name;
    Bytes controls;   // of every page's result
    int entries;      // before the answer below
    int next_code;    // of ldap_paged_search_next after the entries
    size_t requests;  // page requests the server gets
};

// Each case has its own server that gives every search request the same reply, so the number of
// requests shows whether the iterator asked for another page. Entries that came before an
// undecodable control are still delivered: 3 entries, then the error.
TEST(PagedSearch, WhatAPagesResultEnds) {
    const EndCase cases[] = {
        // No control: the server did not page, and sent everything.
        {"no paged results control", Bytes{}, 3, LDAP_NO_RESULTS_RETURNED, 1},
        {"a control that does not decode", page_response(qorldap_test::hex("30 03 02 01 05")), 3, LDAP_DECODING_ERROR,
         1},
        {"a negative estimate", page_response(page_value(-1, "ck")), 3, LDAP_DECODING_ERROR, 1},
        // Pages with a cookie and nothing else, for ever: given up after 1,000.
        {"empty pages for ever", page_response(page_value(0, "again")), 0, LDAP_PROTOCOL_ERROR, 1000},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv;
        srv.on_request([&](const Request &r) -> Reply {
            if (r.op != kSearchRequest) return {};
            Bytes out;
            for (int i = 0; i < c.entries; i++) out = cat({out, entry(r.msgid, "cn=e" + std::to_string(i))});
            return {cat({out, done(r.msgid, LDAP_SUCCESS, c.controls)})};
        });
        Handle ld(ldap_init("127.0.0.1", srv.port()));
        LDAPPagedSearch *search = nullptr;
        ASSERT_EQ(ldap_paged_search_start(ld.get(), "dc=x", LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0, 10, nullptr,
                                          nullptr, &search),
                  LDAP_SUCCESS);
        int entries = 0, rc;
        LDAPMessage *msg = nullptr;
        // With empty pages the body never runs: the iterator goes from page to page by itself, and
        // the first call already returns the error.
        while ((rc = ldap_paged_search_next(search, &msg)) == LDAP_SUCCESS) {
            entries++;
            ldap_msgfree(msg);
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(rc, c.next_code);
        if (rc == LDAP_NO_RESULTS_RETURNED) {
            EXPECT_EQ(ldap_msgtype(msg), static_cast<int>(kSearchResult));
            ldap_msgfree(msg);
        } else {
            // After entries were read, msg still holds the address of a freed message, so this
            // also checks that a failing call overwrites it with null.
            EXPECT_EQ(msg, nullptr);
        }
        // Over: later calls answer the same.
        EXPECT_EQ(ldap_paged_search_next(search, &msg), c.next_code);
        // The result is handed out once; a repeated call must not give back the message freed
        // above.
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(ldap_paged_search_end(search), LDAP_SUCCESS);
        // Counted after the end, so a further page request sent by the repeated call or by ending
        // the search would show up here.
        EXPECT_EQ(srv.requests().size(), c.requests);
    }
}

TEST(PagedSearch, RefusedStartsSendNothing) {
    LoopbackServer srv;
    Handle ld(ldap_init("127.0.0.1", srv.port()));
    // Left non-critical: the caller's own paged results control is refused even so.
    LDAPControl page = {const_cast<char *>(LDAP_CONTROL_PAGEDRESULTS), {0, nullptr}, 0};
    LDAPControl *with_page[] = {&page, nullptr};
    LDAPControl critical = {const_cast<char *>("1.2.3.4"), {0, nullptr}, 1};
    LDAPControl *critical_client[] = {&critical, nullptr};
    struct Case {
        const char *name;
        LDAP *ld;
        const char *filter;
        int scope;
        ber_int_t pagesize;
        LDAPControl **server, **client;
        // False passes a null pointer as the place for the search.
        bool searchp;
        int code;
    } cases[] = {
        {"no handle", nullptr, nullptr, LDAP_SCOPE_BASE, 10, nullptr, nullptr, true, LDAP_PARAM_ERROR},
        {"no place for the search", ld.get(), nullptr, LDAP_SCOPE_BASE, 10, nullptr, nullptr, false, LDAP_PARAM_ERROR},
        {"page size 0", ld.get(), nullptr, LDAP_SCOPE_BASE, 0, nullptr, nullptr, true, LDAP_PARAM_ERROR},
        {"a negative page size", ld.get(), nullptr, LDAP_SCOPE_BASE, -3, nullptr, nullptr, true, LDAP_PARAM_ERROR},
        {"a paged results control of the caller's", ld.get(), nullptr, LDAP_SCOPE_BASE, 10, with_page, nullptr, true,
         LDAP_PARAM_ERROR},
        {"a malformed filter", ld.get(), "(cn=x", LDAP_SCOPE_BASE, 10, nullptr, nullptr, true, LDAP_FILTER_ERROR},
        {"a bad scope", ld.get(), nullptr, 9, 10, nullptr, nullptr, true, LDAP_PARAM_ERROR},
        {"a critical client control", ld.get(), nullptr, LDAP_SCOPE_BASE, 10, nullptr, critical_client, true,
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null address that is only compared, never used as a search. It shows that a
        // refused start sets the pointer to null instead of leaving it alone.
        LDAPPagedSearch *search = reinterpret_cast<LDAPPagedSearch *>(&srv);
        EXPECT_EQ(ldap_paged_search_start(c.ld, "dc=x", c.scope, c.filter, nullptr, 0, c.pagesize, c.server, c.client,
                                          c.searchp ? &search : nullptr),
                  c.code);
        if (c.searchp) {
            EXPECT_EQ(search, nullptr);
        }
        // The code must also be left in the handle, which the case without a handle cannot be
        // asked for.
        if (c.ld != nullptr) {
            EXPECT_EQ(ldap_get_errno(c.ld), c.code);
        }
    }
    // One handle serves the cases, and ldap_init does not connect by itself, so a single start
    // that got as far as sending would raise this count.
    EXPECT_EQ(srv.connections(), 0u);
    LDAPMessage *msg = nullptr;
    EXPECT_EQ(ldap_paged_search_next(nullptr, &msg), LDAP_PARAM_ERROR);
}

}  // namespace
