// Encoding search filters: 1,000 typical filter strings (equality, presence,
// substrings, and/or/not nestings of three to five terms, extensible
// matches, a few escapes), each into a fresh BerElement, by put_filter
// (compiled in: it is not exported) and by OpenLDAP's ldap_pvt_put_filter
// (openldap_peer.h), when that library has it. Before timing, both
// encodings of every filter are compared; the count of those that differ is
// reported in the context.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter.h"
#include "ldap.h"
#include "openldap_peer.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;

// A multiple of ten, so each of the ten shapes in make_filters occurs exactly 100 times and
// carries equal weight in the timing.
constexpr int kFilters = 1000;

// The last digit of i picks the shape, and i itself is printed into the text of every shape but
// the presence filter. For example, i = 14 takes case 4 and gives
// (&(objectClass=person)(uid=u14)(!(accountStatus=disabled))).
std::vector<std::string> make_filters() {
    std::vector<std::string> filters;
    // Must hold the longest shape: snprintf would cut a longer one short without an error here,
    // leaving a filter with unbalanced parentheses.
    char text[512];
    for (int i = 0; i < kFilters; i++) {
        switch (i % 10) {
        case 0: std::snprintf(text, sizeof text, "(uid=user%04d)", i); break;
        case 1: std::snprintf(text, sizeof text, "(mail=*)"); break;
        case 2: std::snprintf(text, sizeof text, "(cn=*smith%d*)", i); break;
        case 3: std::snprintf(text, sizeof text, "(sn=ab%d*cd*ef)", i); break;
        case 4:
            std::snprintf(text, sizeof text, "(&(objectClass=person)(uid=u%d)(!(accountStatus=disabled)))", i);
            break;
        case 5:
            std::snprintf(text, sizeof text,
                          "(|(uid=u%d)(mail=u%d@example.com)(cn=User %d*)(telephoneNumber=*555%d))", i, i, i, i);
            break;
        case 6:
            std::snprintf(text, sizeof text,
                          "(&(objectClass=inetOrgPerson)(|(ou=Sales)(ou=Dev%d))(!(employeeType=contractor))"
                          "(createTimestamp>=20240101000000Z)(sn=*))",
                          i);
            break;
        case 7: std::snprintf(text, sizeof text, "(cn:caseExactMatch:=Fred %d)", i); break;
        // The doubled backslashes leave \2a, \28 and \29 in the filter, the hex escapes of '*',
        // '(' and ')'. With i = 8 the cn value therefore decodes to a*b(8).
        case 8: std::snprintf(text, sizeof text, "(&(ou:dn:=People)(cn=a\\2ab\\28%d\\29))", i); break;
        default:
            std::snprintf(text, sizeof text, "(&(objectClass=groupOfNames)(member=uid=u%d,ou=People,dc=example,dc=com))",
                          i);
            break;
        }
        filters.emplace_back(text);
    }
    return filters;
}

const std::vector<std::string> &filters() {
    // Built once, on the first call, so the comparison in main and both benchmarks work on the
    // same strings.
    static const std::vector<std::string> all = make_filters();
    return all;
}

// Returns the encoded bytes, or the word "refused" when encoding or flattening fails. A filter
// that both libraries refuse thus compares as equal and is not counted as a difference.
std::string ours(const std::string &filter) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    struct berval *bv = nullptr;
    std::string out = "refused";
    // The length is passed because BER is binary and may contain zero bytes; the copy is made
    // before bv is released.
    if (qorldap::put_filter(ber, filter.c_str()) == LDAP_SUCCESS && ber_flatten(ber, &bv) == 0)
        out.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    ber_free(ber, 1);
    return out;
}

// Call it only when has_filter_encoder() holds, since it goes through the peer's function
// pointers. The element and the flattened bytes are released by the library that allocated them,
// never by this program's own ber_free or ber_bvfree.
std::string theirs(const OpenLdap &peer, const std::string &filter) {
    OpenLdap::Element *ber = peer.ber_alloc_t(LBER_USE_DER);
    OpenLdap::Berval *bv = nullptr;
    std::string out = "refused";
    if (peer.put_filter(ber, filter.c_str()) == 0 && peer.ber_flatten(ber, &bv) == 0)
        out.assign(bv->bv_val, bv->bv_len);
    if (bv != nullptr) peer.ber_bvfree(bv);
    peer.ber_free(ber, 1);
    return out;
}

void BM_Filters_Qorldap(benchmark::State &state) {
    // Fetched ahead of the loop so that building the strings is not timed.
    const std::vector<std::string> &all = filters();
    for (auto _ : state) {
        for (const std::string &f : all) {
            BerElement *ber = ber_alloc_t(LBER_USE_DER);
            int rc = qorldap::put_filter(ber, f.c_str());
            benchmark::DoNotOptimize(rc);
            // Freed before rc is checked, so the early return on a refusal does not leak the
            // element. Allocation and release are part of the measured cost, in the peer's loop as
            // well.
            ber_free(ber, 1);
            if (rc != LDAP_SUCCESS) {
                state.SkipWithError("a filter was refused");
                return;
            }
        }
    }
    // One iteration encodes the whole list, so the rate reads as filters per second: 50 iterations
    // count as 50,000 items.
    state.SetItemsProcessed(state.iterations() * kFilters);
}
BENCHMARK(BM_Filters_Qorldap);

void BM_Filters_OpenLdap(benchmark::State &state) {
    const OpenLdap &peer = openldap_peer();
    if (!peer.has_filter_encoder()) {
        // Tells a library that did not load from one that loaded but lacks the encoder or one of
        // its BER calls.
        state.SkipWithError((peer.loaded() ? peer.filter_error : peer.error).c_str());
        return;
    }
    const std::vector<std::string> &all = filters();
    for (auto _ : state) {
        for (const std::string &f : all) {
            OpenLdap::Element *ber = peer.ber_alloc_t(LBER_USE_DER);
            int rc = peer.put_filter(ber, f.c_str());
            benchmark::DoNotOptimize(rc);
            peer.ber_free(ber, 1);
            if (rc != 0) {
                state.SkipWithError("a filter was refused");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kFilters);
}
BENCHMARK(BM_Filters_OpenLdap);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the context entries have to be added before the
// benchmarks run and the report's header is printed.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.has_filter_encoder() ? peer.path
                                                 : "not loaded: " + (peer.loaded() ? peer.filter_error : peer.error));
    if (peer.has_filter_encoder()) {
        int differ = 0;
        // A mismatch is only counted; the timings still run.
        for (const std::string &f : filters()) differ += ours(f) != theirs(peer, f) ? 1 : 0;
        benchmark::AddCustomContext("encodings_that_differ", std::to_string(differ) + " of " +
                                                                 std::to_string(kFilters));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
