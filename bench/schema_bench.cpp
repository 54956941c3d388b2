// Reading subschema definitions: every attribute type, object class and
// syntax of slapd's schema files (/etc/ldap/schema/*.schema, about 1,300
// definitions), first written once by this library's writers into the
// one-line form slapd's cn=Subschema serves (schema_test checks that slapd
// writes its definitions so), then read by ldap_str2<kind> and released, by
// this library and by OpenLDAP's libldap (openldap_peer.h) in the same run.
// The files keep their OID macros and quoted OIDs, so both read with
// LDAP_SCHEMA_ALLOW_OID_MACRO | LDAP_SCHEMA_ALLOW_QUOTED. The Write pair
// times the writers on the structures each library read. Before timing,
// the texts both write for every definition are compared; the count that
// differ is reported in the context.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "ldap_schema.h"
#include "openldap_peer.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;

// Both parsers get this same value, so the bits taken from this library's header have to mean the
// same to OpenLDAP's functions.
constexpr int kFlags = LDAP_SCHEMA_ALLOW_OID_MACRO | LDAP_SCHEMA_ALLOW_QUOTED;

// The helpers below treat a kind they do not name as an object class, so a new enumerator needs
// its own case in each of them.
enum Kind { kSyntax, kAttributeType, kObjectClass };

// The text starts after the directive's keyword, so kind is the only record of which parser it
// belongs to.
struct Definition {
    Kind kind;
    std::string text;
};

// The result is untyped: it must go back to write_ours and free_ours with the same kind, since
// their casts are unchecked. The error code and position are dropped; null is the only sign of a
// failed parse.
void *parse_ours(Kind kind, const char *s, int flags) {
    int code = 0;
    const char *errp = nullptr;
    switch (kind) {
    case kSyntax: return ldap_str2syntax(s, &code, &errp, flags);
    case kAttributeType: return ldap_str2attributetype(s, &code, &errp, flags);
    default: return ldap_str2objectclass(s, &code, &errp, flags);
    }
}

// The caller owns the text and releases it with std::free, unlike the peer's texts, which go
// through its memfree.
char *write_ours(Kind kind, const void *def) {
    switch (kind) {
    case kSyntax: return ldap_syntax2str(static_cast<const LDAPSyntax *>(def));
    case kAttributeType: return ldap_attributetype2str(static_cast<const LDAPAttributeType *>(def));
    default: return ldap_objectclass2str(static_cast<const LDAPObjectClass *>(def));
    }
}

void free_ours(Kind kind, void *def) {
    switch (kind) {
    case kSyntax: ldap_syntax_free(static_cast<LDAPSyntax *>(def)); break;
    case kAttributeType: ldap_attributetype_free(static_cast<LDAPAttributeType *>(def)); break;
    default: ldap_objectclass_free(static_cast<LDAPObjectClass *>(def)); break;
    }
}

// Callers check has_schema_calls() first, directly or through peer_ready, before calling through
// the table returned here.
const OpenLdap::SchemaCalls &theirs(Kind kind) {
    const OpenLdap &p = openldap_peer();
    return kind == kSyntax ? p.syntax : kind == kAttributeType ? p.attributetype : p.objectclass;
}

// The files' definitions, each written once in the form slapd serves.
std::vector<Definition> load_definitions() {
    std::vector<Definition> out;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty range instead of an exception, so
    // the list ends up empty.
    for (const auto &e : std::filesystem::directory_iterator("/etc/ldap/schema", ec)) {
        if (e.path().extension() == ".schema") files.push_back(e.path());
    }
    // Directory order is unspecified; sorting keeps the definitions in the same order from run to
    // run.
    std::sort(files.begin(), files.end());
    for (const auto &path : files) {
        std::ifstream in(path);
        std::string line;
        std::vector<Definition> raw;
        // True while the last element of raw may still grow. It also guards raw.back(), as it is
        // set only after a push.
        bool open = false;
        while (std::getline(in, line)) {
            // An indented line continues the directive above it. After a directive that was passed
            // over, open is false and the line is dropped, not glued to an earlier definition.
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                if (open) raw.back().text += " " + line;
                continue;
            }
            open = false;
            // Without a blank in the line, find_first_of gives npos and the whole line is the
            // word, so a keyword alone on its line works too.
            std::string word = line.substr(0, line.find_first_of(" \t"));
            for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            Kind kind;
            if (word == "attributetype" || word == "attributetypes") {
                kind = kAttributeType;
            } else if (word == "objectclass" || word == "objectclasses") {
                kind = kObjectClass;
            } else if (word == "ldapsyntax") {
                kind = kSyntax;
            } else {
                continue;
            }
            // Lowercasing kept the word's length, so it still measures the original line:
            // "attributetype ( 1.2" loses 13 characters, then the blank, leaving "( 1.2".
            std::string rest = line.substr(word.size());
            rest.erase(0, rest.find_first_not_of(" \t"));
            raw.push_back({kind, rest});
            open = true;
        }
        for (const Definition &d : raw) {
            // Only this first read accepts fields out of order; later reads use plain kFlags and
            // so depend on the order the writer gives.
            void *def = parse_ours(d.kind, d.text.c_str(), kFlags | LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS);
            // Definitions that cannot be read are left out silently; the "definitions" counter
            // shows how many remain.
            if (def == nullptr) continue;
            char *text = write_ours(d.kind, def);
            if (text != nullptr) out.push_back({d.kind, text});
            std::free(text);
            free_ours(d.kind, def);
        }
    }
    return out;
}

// Loaded at the first call and unchanged afterwards, so the write benchmarks can pair entries by
// index.
const std::vector<Definition> &definitions() {
    static const std::vector<Definition> defs = load_definitions();
    return defs;
}

size_t total_bytes() {
    size_t n = 0;
    for (const Definition &d : definitions()) n += d.text.size();
    return n;
}

bool peer_ready(benchmark::State &state) {
    const OpenLdap &p = openldap_peer();
    if (!p.has_schema_calls()) {
        state.SkipWithError((p.loaded() ? p.schema_error : p.error).c_str());
        return false;
    }
    return true;
}

// The count of definitions whose written texts differ between the two libraries.
int differences() {
    // -1 means nothing was compared, as opposed to 0 for no difference.
    if (!openldap_peer().has_schema_calls()) return -1;
    int n = 0;
    for (const Definition &d : definitions()) {
        void *a = parse_ours(d.kind, d.text.c_str(), kFlags);
        int code = 0;
        const char *errp = nullptr;
        void *b = theirs(d.kind).parse(d.text.c_str(), &code, &errp, kFlags);
        char *ta = a != nullptr ? write_ours(d.kind, a) : nullptr;
        char *tb = b != nullptr ? theirs(d.kind).write(b) : nullptr;
        // A definition that either library fails to read or write counts as differing, even when
        // both fail. The null tests come first because std::string cannot be built from null.
        if (ta == nullptr || tb == nullptr || std::string(ta) != tb) n++;
        std::free(ta);
        if (tb != nullptr) openldap_peer().memfree(tb);
        if (a != nullptr) free_ours(d.kind, a);
        if (b != nullptr) theirs(d.kind).release(b);
    }
    return n;
}

// One iteration covers the whole list, so 10 iterations over 1,300 definitions count as 13,000
// items. Call it after the timed loop, when the iteration count is final.
void finish(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * definitions().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
    state.counters["definitions"] = static_cast<double>(definitions().size());
}

void BM_SchemaParse_Qorldap(benchmark::State &state) {
    if (definitions().empty()) {
        state.SkipWithError("no definitions in /etc/ldap/schema (slapd's package)");
        return;
    }
    for (auto _ : state) {
        for (const Definition &d : definitions()) {
            void *def = parse_ours(d.kind, d.text.c_str(), kFlags);
            benchmark::DoNotOptimize(def);
            free_ours(d.kind, def);
        }
    }
    finish(state);
    // Placed after the loop, so the comparison adds nothing to the measured time.
    state.counters["differences"] = differences();
}
BENCHMARK(BM_SchemaParse_Qorldap);

void BM_SchemaParse_OpenLdap(benchmark::State &state) {
    if (!peer_ready(state)) return;
    for (auto _ : state) {
        for (const Definition &d : definitions()) {
            int code = 0;
            const char *errp = nullptr;
            void *def = theirs(d.kind).parse(d.text.c_str(), &code, &errp, kFlags);
            benchmark::DoNotOptimize(def);
            if (def != nullptr) theirs(d.kind).release(def);
        }
    }
    finish(state);
}
BENCHMARK(BM_SchemaParse_OpenLdap);

void BM_SchemaWrite_Qorldap(benchmark::State &state) {
    std::vector<void *> defs;
    // Failed parses stay in as null, which keeps defs[i] in step with definitions()[i]. Parsing
    // here leaves only writing and releasing the text in the timed loop.
    for (const Definition &d : definitions()) defs.push_back(parse_ours(d.kind, d.text.c_str(), kFlags));
    for (auto _ : state) {
        for (size_t i = 0; i < defs.size(); i++) {
            char *text = defs[i] != nullptr ? write_ours(definitions()[i].kind, defs[i]) : nullptr;
            benchmark::DoNotOptimize(text);
            std::free(text);
        }
    }
    for (size_t i = 0; i < defs.size(); i++) {
        if (defs[i] != nullptr) free_ours(definitions()[i].kind, defs[i]);
    }
    finish(state);
}
BENCHMARK(BM_SchemaWrite_Qorldap);

void BM_SchemaWrite_OpenLdap(benchmark::State &state) {
    if (!peer_ready(state)) return;
    std::vector<void *> defs;
    for (const Definition &d : definitions()) {
        int code = 0;
        const char *errp = nullptr;
        // OpenLDAP's writer gets structures from its own parser, since the two libraries'
        // structures are not exchanged anywhere here.
        defs.push_back(theirs(d.kind).parse(d.text.c_str(), &code, &errp, kFlags));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < defs.size(); i++) {
            char *text = defs[i] != nullptr ? theirs(definitions()[i].kind).write(defs[i]) : nullptr;
            benchmark::DoNotOptimize(text);
            if (text != nullptr) openldap_peer().memfree(text);
        }
    }
    for (size_t i = 0; i < defs.size(); i++) {
        if (defs[i] != nullptr) theirs(definitions()[i].kind).release(defs[i]);
    }
    finish(state);
}
BENCHMARK(BM_SchemaWrite_OpenLdap);

}  // namespace

BENCHMARK_MAIN();
