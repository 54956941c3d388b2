// search_limits_test.cpp: the limits of a search, against a server that
// plays its part with prepared bytes: the server's time limit, the caller's
// timeout, and a server that sends far more entries than the size limit
// asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "loopback_server.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kMargin = 1.5;
constexpr bool kSanitized = true;
#else
constexpr double kMargin = 0.5;
constexpr bool kSanitized = false;
#endif

constexpr unsigned kSearchRequest = 0x63;

// A SearchResultEntry with one attribute.
Bytes entry(int msgid, const std::string &dn) {
    Bytes attribute = tlv(0x30, cat({tlv(0x04, std::string("cn")), tlv(0x31, tlv(0x04, std::string("x")))}));
    return qorldap_test::ldap_message(msgid, tlv(0x64, cat({tlv(0x04, dn), tlv(0x30, attribute)})));
}

Bytes done(int msgid, int code, const char *text = "") {
    return qorldap_test::ldap_message(msgid, qorldap_test::ldap_result(0x65, code, "", text));
}

// The time limit of a SearchRequest: the third INTEGER after the base.
long requested_time_limit(const Bytes &request) {
    // 30 L 02 01 id 63 L 04 L base 0a 01 scope 0a 01 deref 02 L size 02 L time ...
    size_t i = 0;
    auto skip_header = [&](size_t *length) {
        i++;
        size_t n = request[i++];
        if (n & 0x80) {
            size_t octets = n & 0x7f;
            n = 0;
            while (octets-- > 0) n = (n << 8) | request[i++];
        }
        *length = n;
    };
    size_t length = 0;
    skip_header(&length);  // the message
    skip_header(&length);  // the id
    i += length;
    skip_header(&length);  // the SearchRequest
    for (int field = 0; field < 4; field++) {  // base, scope, deref, size limit
        skip_header(&length);
        i += length;
    }
    skip_header(&length);
    long value = 0;
    for (size_t k = 0; k < length; k++) value = (value << 8) | request[i + k];
    return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long rss_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// A server whose time limit ran out hands back what it found so far with
// timeLimitExceeded; the synchronous call keeps those entries.
TEST(SearchLimits, TheServersTimeLimitKeepsTheEntriesThatArrived) {
    LoopbackServer srv;
    srv.on_request([](const Request &r) -> Reply {
        if (r.op != kSearchRequest) return {};
        return {cat({entry(r.msgid, "cn=a"), entry(r.msgid, "cn=b"),
                     done(r.msgid, LDAP_TIMELIMIT_EXCEEDED, "time limit exceeded")})};
    });
    Handle ld(ldap_init("127.0.0.1", srv.port()));
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    timeval limit{2, 500000};
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, &limit,
                                0, &res),
              LDAP_TIMELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 2);
    ldap_msgfree(res);
    // The server was asked for whole seconds, rounded up.
    ASSERT_TRUE(srv.wait_for_requests(1));
    EXPECT_EQ(requested_time_limit(srv.requests()[0].bytes), 3);

    // Without a timeout the handle's time limit is asked for.
    int seconds = 7;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &seconds), LDAP_SUCCESS);
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, nullptr,
                                0, &res),
              LDAP_TIMELIMIT_EXCEEDED);
    ldap_msgfree(res);
    ASSERT_TRUE(srv.wait_for_requests(2));
    EXPECT_EQ(requested_time_limit(srv.requests()[1].bytes), 7);
}

// The caller's timeout ends a search whose server stopped half-way; the
// request is abandoned and the handle goes on.
TEST(SearchLimits, TheCallersTimeoutEndsTheSearchAndAbandonsIt) {
    LoopbackServer srv;
    srv.on_request([](const Request &r) -> Reply {
        if (r.op != kSearchRequest) return {};
        if (r.msgid == 1) return {cat({entry(r.msgid, "cn=a"), entry(r.msgid, "cn=b")})};
        return {cat({entry(r.msgid, "cn=c"), done(r.msgid, LDAP_SUCCESS)})};
    });
    Handle ld(ldap_init("127.0.0.1", srv.port()));
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    timeval limit{0, 300000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, &limit,
                                0, &res),
              LDAP_TIMEOUT);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.29);
    EXPECT_LE(took, 0.3 + kMargin);
    EXPECT_EQ(res, nullptr);
    ASSERT_TRUE(srv.wait_for_requests(2));
    std::vector<Request> requests = srv.requests();
    EXPECT_EQ(requested_time_limit(requests[0].bytes), 1);
    EXPECT_EQ(requests[1].op, 0x50u) << "an AbandonRequest";
    EXPECT_EQ(requests[1].bytes.back(), 1) << "for the search";
    // The entries that came too late are not handed to the next search.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, nullptr,
                                0, &res),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_entries(ld.get(), res), 1);
    char *dn = ldap_get_dn(ld.get(), ldap_first_entry(ld.get(), res));
    EXPECT_STREQ(dn, "cn=c");
    ldap_memfree(dn);
    ldap_msgfree(res);
}

// A server that answers a search for 10 entries with a million: the library
// holds no more of them than the bound of one result, then drops the
// connection; read one at a time, each entry is handed out and released.
TEST(SearchLimits, AMillionEntriesForASizeLimitOfTenStayWithinTheBound) {
    constexpr int kEntries = 1000000;
    LoopbackServer srv;
    srv.on_request([](const Request &r) -> Reply {
        if (r.op != kSearchRequest) return {};
        Bytes one = entry(r.msgid, "cn=entry,ou=a-long-enough-name,dc=example,dc=com");
        Bytes all;
        all.reserve(one.size() * kEntries + 64);
        for (int i = 0; i < kEntries; i++) all.insert(all.end(), one.begin(), one.end());
        Bytes end = done(r.msgid, LDAP_SIZELIMIT_EXCEEDED);
        all.insert(all.end(), end.begin(), end.end());
        return {std::move(all)};
    });
    // The whole answer is about 70 MB; a result is allowed 4 MiB here.
    Handle ld(ldap_init("127.0.0.1", srv.port()));
    ASSERT_NE(ld, nullptr);
    LDAPExchangeLimits limits;
    ASSERT_EQ(ldap_get_exchange_limits(ld.get(), &limits), LDAP_SUCCESS);
    limits.result_bytes = 4u << 20;
    ASSERT_EQ(ldap_set_exchange_limits(ld.get(), &limits), LDAP_SUCCESS);
    long before = rss_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, nullptr,
                                10, &res),
              LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
    ASSERT_NE(ld->ld_error, nullptr);
    EXPECT_NE(std::strstr(ld->ld_error, "grew past 4194304 bytes"), nullptr) << ld->ld_error;
    long peak = rss_kib("VmHWM:");
    // Held in full, the million entries would take some hundreds of MB; the
    // server's own copy of its answer is about 70 MB of this.
    if (!kSanitized && before > 0 && peak > 0) {
        EXPECT_LT((peak - before) / 1024, 100) << "MiB";
    }

    // Read one entry at a time, the same answer passes through in the memory
    // of a few entries; the application stops after ten and abandons.
    int msgid = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), "dc=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, nullptr,
                              10, &msgid),
              LDAP_SUCCESS);
    for (int i = 0; i < 10; i++) {
        timeval tv{10, 0};
        ASSERT_EQ(ldap_result(ld.get(), msgid, 0, &tv, &res), LDAP_RES_SEARCH_ENTRY);
        ldap_msgfree(res);
    }
    EXPECT_EQ(ldap_abandon_ext(ld.get(), msgid, nullptr, nullptr), LDAP_SUCCESS);
    timeval poll{0, 0};
    EXPECT_EQ(ldap_result(ld.get(), msgid, 0, &poll, &res), 0);
}

}  // namespace
