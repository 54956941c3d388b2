// Reading and writing DN strings: 1,000 typical DNs (two to six RDNs, some
// multi-valued, some escapes, UTF-8 and a #hex value among them) read with
// ldap_str2dn (LDAPv3) and released, and written with ldap_dn2str in
// LDAPv3, UFN and AD canonical forms, by this library (name suffix
// /qorldap) and by OpenLDAP's libldap loaded at run time
// (openldap_peer.h; suffix /openldap). Before timing, both libraries'
// LDAPv3 strings of every DN are compared; the count of those that differ
// is reported in the context.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ldap.h"
#include "openldap_peer.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;

// Each benchmark iteration handles this whole set, so the item counts below multiply iterations by
// it to give a rate per DN.
constexpr int kDns = 1000;

// The remainder of i by 8 picks one of eight shapes, giving 125 DNs of each, and i is printed into
// the text to keep the DNs distinct. Nothing is random, so both libraries and every run get the
// same input.
std::vector<std::string> make_dns() {
    std::vector<std::string> dns;
    char text[512];
    for (int i = 0; i < kDns; i++) {
        switch (i % 8) {
        case 0: std::snprintf(text, sizeof text, "uid=user%04d,ou=People,dc=example,dc=com", i); break;
        case 1: std::snprintf(text, sizeof text, "cn=Group %d,ou=Groups,dc=example,dc=com", i); break;
        // For i = 2 the text starts cn=Smith\, John 2+uid=js2: the escaped comma stays inside the
        // value, while the plus sign joins a second attribute to the same RDN.
        case 2:
            std::snprintf(text, sizeof text, "cn=Smith\\, John %d+uid=js%d,ou=Sales,o=Example Corp,c=US", i, i);
            break;
        // The backslash pairs reach the parser as text: C4 8D and C4 87 are the UTF-8 bytes of two
        // accented letters, which it has to put together from hex.
        case 3: std::snprintf(text, sizeof text, "CN=Lu\\C4\\8Di\\C4\\87 %d,OU=Dev,DC=example,DC=net", i); break;
        case 4: std::snprintf(text, sizeof text, "dc=host%d,dc=sub,dc=example,dc=org", i); break;
        case 5:
            std::snprintf(text, sizeof text, "cn=printer %d, ou=Floor 3, l=Berlin, o=Example, c=DE", i);
            break;
        // The hex is a BER octet string: tag 04, length 02, then i as two bytes, so i = 6 gives
        // #04020006. The length holds because i stays below 1000, which fits in four hex digits.
        case 6: std::snprintf(text, sizeof text, "1.3.6.1.4.1.1466.0=#0402%04X,ou=Devices,dc=example,dc=com", i); break;
        default:
            std::snprintf(text, sizeof text,
                          "cn=James \\\"Jim\\\" Smith %d,ou=Engineering,ou=Staff,dc=corp,dc=example,dc=com", i);
            break;
        }
        dns.emplace_back(text);
    }
    return dns;
}

// Built on the first call and constant afterwards, so all the benchmarks share one set of strings.
const std::vector<std::string> &dns() {
    static const std::vector<std::string> all = make_dns();
    return all;
}

// The parsed DNs of one library, kept for the writing benchmarks.
std::vector<LDAPDN> our_parsed() {
    // The caller owns the parsed DNs and must pass each one to ldap_dnfree.
    std::vector<LDAPDN> out;
    for (const std::string &s : dns()) {
        LDAPDN dn = nullptr;
        ldap_str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
        out.push_back(dn);
    }
    return out;
}

std::vector<void *> their_parsed(const OpenLdap &peer) {
    std::vector<void *> out;
    for (const std::string &s : dns()) {
        void *dn = nullptr;
        peer.str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
        out.push_back(dn);
    }
    return out;
}

// Reads and rewrites each DN with both libraries. A string is written only after a successful
// parse, so a null string stands for a failure.
int count_differences(const OpenLdap &peer) {
    int differ = 0;
    for (const std::string &s : dns()) {
        LDAPDN ours = nullptr;
        void *theirs = nullptr;
        char *a = nullptr, *b = nullptr;
        int ra = ldap_str2dn(s.c_str(), &ours, LDAP_DN_FORMAT_LDAPV3);
        int rb = peer.str2dn(s.c_str(), &theirs, LDAP_DN_FORMAT_LDAPV3);
        if (ra == LDAP_SUCCESS) ldap_dn2str(ours, &a, LDAP_DN_FORMAT_LDAPV3);
        if (rb == 0) peer.dn2str(theirs, &b, LDAP_DN_FORMAT_LDAPV3);
        // Failing in both libraries counts as agreement, failing in just one as a difference. The
        // order of the tests also ensures that neither pointer is null when the texts are
        // compared.
        if ((a == nullptr) != (b == nullptr) || (a != nullptr && std::string(a) != b)) differ++;
        ldap_memfree(a);
        peer.dn_memfree(b);
        ldap_dnfree(ours);
        peer.dnfree(theirs);
    }
    return differ;
}

// Returns true when the caller must stop; call it before using any of the peer's DN functions. The
// reason shown depends on whether the library itself or only its DN calls could not be loaded.
bool skip_without_peer(benchmark::State &state) {
    const OpenLdap &peer = openldap_peer();
    if (peer.has_dn_calls()) return false;
    state.SkipWithError((peer.loaded() ? peer.dn_error : peer.error).c_str());
    return true;
}

// Parsing and release are timed together, since every DN is freed inside the loop.
void BM_DnParse_Qorldap(benchmark::State &state) {
    for (auto _ : state) {
        for (const std::string &s : dns()) {
            LDAPDN dn = nullptr;
            ldap_str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
            benchmark::DoNotOptimize(dn);
            ldap_dnfree(dn);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDns);
}

void BM_DnParse_OpenLdap(benchmark::State &state) {
    if (skip_without_peer(state)) return;
    const OpenLdap &peer = openldap_peer();
    // Runs ahead of the timed loop, so the comparison does not add to the measured time.
    state.counters["differing_dns"] = count_differences(peer);
    for (auto _ : state) {
        for (const std::string &s : dns()) {
            void *dn = nullptr;
            peer.str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
            benchmark::DoNotOptimize(dn);
            peer.dnfree(dn);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDns);
}

// The DNs are parsed once before the loop, leaving only the writing and the release of the string
// in the timing.
void BM_DnWrite_Qorldap(benchmark::State &state) {
    unsigned form = static_cast<unsigned>(state.range(0));
    std::vector<LDAPDN> parsed = our_parsed();
    for (auto _ : state) {
        for (LDAPDN dn : parsed) {
            char *s = nullptr;
            ldap_dn2str(dn, &s, form);
            benchmark::DoNotOptimize(s);
            ldap_memfree(s);
        }
    }
    for (LDAPDN dn : parsed) ldap_dnfree(dn);
    state.SetItemsProcessed(state.iterations() * kDns);
}

void BM_DnWrite_OpenLdap(benchmark::State &state) {
    if (skip_without_peer(state)) return;
    const OpenLdap &peer = openldap_peer();
    unsigned form = static_cast<unsigned>(state.range(0));
    // Must follow the skip check, because it calls through the peer's function pointers.
    std::vector<void *> parsed = their_parsed(peer);
    for (auto _ : state) {
        for (void *dn : parsed) {
            char *s = nullptr;
            peer.dn2str(dn, &s, form);
            benchmark::DoNotOptimize(s);
            peer.dn_memfree(s);
        }
    }
    for (void *dn : parsed) peer.dnfree(dn);
    state.SetItemsProcessed(state.iterations() * kDns);
}

// The forms written: LDAPv3, LDAPv3 pretty, UFN, AD canonical.
void forms(benchmark::internal::Benchmark *b) {
    // Each value becomes a benchmark argument that the writers read back with state.range(0) as
    // their format flags. Using one list for both libraries lets their rows be matched by
    // argument.
    for (unsigned f : {LDAP_DN_FORMAT_LDAPV3, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY, LDAP_DN_FORMAT_UFN,
                       LDAP_DN_FORMAT_AD_CANONICAL})
        b->Arg(static_cast<int64_t>(f));
}

}  // namespace

BENCHMARK(BM_DnParse_Qorldap);
BENCHMARK(BM_DnParse_OpenLdap);
BENCHMARK(BM_DnWrite_Qorldap)->Apply(forms);
BENCHMARK(BM_DnWrite_OpenLdap)->Apply(forms);

BENCHMARK_MAIN();
