// Writing 10,000 entries as LDIF to a file, next to OpenLDAP's LDIF writer
// in the same run.
//
// The entries are those of the search tests (inetOrgPerson, six to nine
// values each, some UTF-8 or binary and so in base64) with a description of
// 120 bytes that is folded. Each iteration opens a file in the temporary
// directory, writes every entry with ldap_ldif_writer_new(fp, 78, ...), and
// closes it:
//  - LdifWriteEntries: from LDAPMessage search entries (built once with the
//    BER codec, as ldap_result hands them out): the entry is read and
//    written with ldap_ldif_write_entry, as a tool streams a search;
//  - LdifWriteMods: from DN and LDAPMod arrays, with ldap_ldif_write_mods;
//  - OpenLdapLdifPut: OpenLDAP's ldif_put_wrap (libldap, loaded into a
//    namespace of its own with dlmopen)
//    called for each line, the line written with fputs and released with its
//    ber_memfree, as its ldapsearch does.
// Before the timing both writers' outputs are compared byte for byte; a
// difference, or a peer that cannot be loaded, skips the peer's row with the
// reason. The counters give entries per second and bytes per second.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"

namespace {

constexpr int kEntries = 10000;

struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

std::vector<Entry> make_entries() {
    std::vector<Entry> out;
    for (int i = 0; i < kEntries; i++) {
        char uid[32];
        std::snprintf(uid, sizeof uid, "user%05d", i);
        Entry e;
        e.dn = std::string("uid=") + uid + ",ou=staff,dc=example,dc=com";
        std::vector<std::string> cn = {"User " + std::to_string(i)};
        if (i % 5 == 0) cn.push_back("Zo\xc3\xab " + std::to_string(i));
        std::vector<std::string> description = {std::string(120, static_cast<char>('a' + i % 26))};
        if (i % 13 == 0) description.push_back("binary\x01\x02\x7f end");
        e.attrs = {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                   {"uid", {uid}},
                   {"cn", cn},
                   {"sn", {"Surname" + std::to_string(i % 7)}},
                   {"mail", {std::string(uid) + "@example.com"}},
                   {"employeeNumber", {std::to_string(i)}},
                   {"description", description}};
        out.push_back(std::move(e));
    }
    return out;
}

const std::vector<Entry> &entries() {
    static const std::vector<Entry> all = make_entries();
    return all;
}

// The entries as LDAPMessage search entries, chained, built with the codec.
struct Messages {
    std::vector<LDAPMessage> msgs;
    Messages() {
        msgs.resize(entries().size());
        for (size_t i = 0; i < entries().size(); i++) {
            const Entry &e = entries()[i];
            BerElement *ber = ber_alloc_t(0);
            ber_printf(ber, "t{s{", static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY), e.dn.c_str());
            for (const auto &[type, values] : e.attrs) {
                ber_printf(ber, "{s[", type.c_str());
                for (const std::string &v : values) ber_printf(ber, "o", v.data(), static_cast<ber_len_t>(v.size()));
                ber_printf(ber, "]}");
            }
            ber_printf(ber, "}}");
            struct berval *bv = nullptr;
            ber_flatten(ber, &bv);
            ber_free(ber, 1);
            msgs[i] = LDAPMessage{};
            msgs[i].lm_msgid = 2;
            msgs[i].lm_msgtype = LDAP_RES_SEARCH_ENTRY;
            msgs[i].lm_ber = ber_init(bv);
            ber_bvfree(bv);
            if (i != 0) msgs[i - 1].lm_chain = &msgs[i];
        }
    }
    ~Messages() {
        for (LDAPMessage &m : msgs) ber_free(m.lm_ber, 1);
    }
};

// DN and LDAPMod arrays over the entries' strings.
struct ModArrays {
    std::vector<std::vector<LDAPMod>> mods;
    std::vector<std::vector<LDAPMod *>> lists;
    std::vector<std::vector<std::vector<berval>>> values;
    std::vector<std::vector<std::vector<berval *>>> pointers;
    ModArrays() {
        const auto &all = entries();
        mods.resize(all.size());
        lists.resize(all.size());
        values.resize(all.size());
        pointers.resize(all.size());
        for (size_t i = 0; i < all.size(); i++) {
            const Entry &e = all[i];
            values[i].resize(e.attrs.size());
            pointers[i].resize(e.attrs.size());
            mods[i].resize(e.attrs.size());
            for (size_t a = 0; a < e.attrs.size(); a++) {
                for (const std::string &v : e.attrs[a].second)
                    values[i][a].push_back({static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())});
                for (berval &bv : values[i][a]) pointers[i][a].push_back(&bv);
                pointers[i][a].push_back(nullptr);
                mods[i][a].mod_op = LDAP_MOD_BVALUES;
                mods[i][a].mod_type = const_cast<char *>(e.attrs[a].first.c_str());
                mods[i][a].mod_bvalues = pointers[i][a].data();
                lists[i].push_back(&mods[i][a]);
            }
            lists[i].push_back(nullptr);
        }
    }
};

// OpenLDAP's LDIF writer, loaded into a namespace of its own.
struct Peer {
    char *(*put_wrap)(int type, const char *name, const char *val, unsigned long vlen, unsigned long wrap) = nullptr;
    void (*memfree)(void *p) = nullptr;
    std::string error;
};

const Peer &peer() {
    static const Peer loaded = [] {
        Peer p;
        void *handle = nullptr;
        for (const char *name : {"libldap.so", "libldap.so.2", "libldap-2.5.so.0"}) {
            handle = dlmopen(LM_ID_NEWLM, name, RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
        }
        if (handle == nullptr) {
            p.error = std::string("OpenLDAP's libldap cannot be loaded: ") + dlerror();
            return p;
        }
        void *put = dlsym(handle, "ldif_put_wrap");
        void *mf = dlsym(handle, "ber_memfree");
        Dl_info a, b;
        if (put == nullptr || mf == nullptr || dladdr(put, &a) == 0 || dladdr(mf, &b) == 0 ||
            std::strstr(a.dli_fname, "libldap") == nullptr || std::strstr(b.dli_fname, "liblber") == nullptr) {
            p.error = "OpenLDAP's libldap has no ldif_put_wrap / liblber's ber_memfree";
            return p;
        }
        p.put_wrap = reinterpret_cast<decltype(p.put_wrap)>(put);
        p.memfree = reinterpret_cast<decltype(p.memfree)>(mf);
        return p;
    }();
    return loaded;
}

constexpr int kPutValue = 0x0001;  // LDIF_PUT_VALUE of its ldif.h: a value, base64 when needed

std::string temp_path() { return "/tmp/qorldap-ldif-bench-" + std::to_string(getpid()) + ".ldif"; }

size_t file_size(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fclose(f);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string file_text(const std::string &path) {
    std::string out(file_size(path), '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        size_t n = std::fread(out.data(), 1, out.size(), f);
        out.resize(n);
        std::fclose(f);
    }
    return out;
}

// Writes every entry through the library, from messages or from mods.
bool write_library(const std::string &path, const Messages *messages, const ModArrays *mods) {
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) return false;
    LDAPLDIFWriter *w = nullptr;
    bool ok = ldap_ldif_writer_new(fp, LDAP_LDIF_WRAP_DEFAULT, 0, &w) == LDAP_SUCCESS;
    if (messages != nullptr) {
        for (size_t i = 0; ok && i < messages->msgs.size(); i++)
            ok = ldap_ldif_write_entry(w, const_cast<LDAPMessage *>(&messages->msgs[i])) == LDAP_SUCCESS;
    } else {
        for (size_t i = 0; ok && i < mods->lists.size(); i++)
            ok = ldap_ldif_write_mods(w, entries()[i].dn.c_str(), const_cast<LDAPMod **>(mods->lists[i].data())) ==
                 LDAP_SUCCESS;
    }
    ok = ldap_ldif_writer_free(w) == LDAP_SUCCESS && ok;
    return std::fclose(fp) == 0 && ok;
}

bool write_peer(const std::string &path) {
    const Peer &p = peer();
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) return false;
    for (const Entry &e : entries()) {
        char *line = p.put_wrap(kPutValue, "dn", e.dn.data(), e.dn.size(), 0);
        std::fputs(line, fp);
        p.memfree(line);
        for (const auto &[type, values] : e.attrs) {
            for (const std::string &v : values) {
                line = p.put_wrap(kPutValue, type.c_str(), v.data(), v.size(), 0);
                std::fputs(line, fp);
                p.memfree(line);
            }
        }
        std::fputc('\n', fp);
    }
    return std::fclose(fp) == 0;
}

void count(benchmark::State &state, const std::string &path) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size(path)));
    std::remove(path.c_str());
}

void LdifWriteEntries(benchmark::State &state) {
    static const Messages messages;
    const std::string path = temp_path();
    for (auto _ : state) {
        if (!write_library(path, &messages, nullptr)) state.SkipWithError("writing failed");
    }
    count(state, path);
}

void LdifWriteMods(benchmark::State &state) {
    static const ModArrays mods;
    const std::string path = temp_path();
    for (auto _ : state) {
        if (!write_library(path, nullptr, &mods)) state.SkipWithError("writing failed");
    }
    count(state, path);
}

void OpenLdapLdifPut(benchmark::State &state) {
    if (!peer().error.empty()) {
        state.SkipWithError(peer().error.c_str());
        return;
    }
    // The same bytes as the library's, or the comparison is void.
    static const std::string check = [] {
        static const ModArrays mods;
        const std::string ours = temp_path() + ".ours";
        const std::string theirs = temp_path() + ".theirs";
        std::string why;
        if (!write_library(ours, nullptr, &mods) || !write_peer(theirs)) why = "writing failed";
        else if (file_text(ours) != file_text(theirs)) why = "the two writers' outputs differ";
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
        return why;
    }();
    if (!check.empty()) {
        state.SkipWithError(check.c_str());
        return;
    }
    const std::string path = temp_path();
    for (auto _ : state) {
        if (!write_peer(path)) state.SkipWithError("writing failed");
    }
    count(state, path);
}

BENCHMARK(LdifWriteEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(LdifWriteMods)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenLdapLdifPut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
