// openldap_peer.cpp: loads OpenLDAP's client library beside this one.
//
// The names tried are the development link that libldap-dev installs, then
// the run-time sonames of Debian's releases (libldap.so.2, libldap-2.5.so.0).
// Every function looked up must come from the file that was loaded (the BER
// calls of the optional groups: from its liblber): a
// lookup that lands anywhere else (this program's own ldap_result, say) would
// make the comparison meaningless, so it counts as a failure to load.
#include "openldap_peer.h"

#include <dlfcn.h>
#include <link.h>

namespace qorldap_bench {

namespace {

constexpr const char *kCandidates[] = {"libldap.so", "libldap.so.2", "libldap-2.5.so.0"};

// Looks up name in handle into *fn, which must lie in the file at path.
template <typename Fn>
bool resolve(void *handle, const char *name, const std::string &path, Fn *fn, std::string *error) {
    dlerror();
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        const char *why = dlerror();
        *error = std::string(name) + ": " + (why != nullptr ? why : "not found");
        return false;
    }
    Dl_info info;
    if (dladdr(sym, &info) == 0 || info.dli_fname == nullptr || path != info.dli_fname) {
        *error = std::string(name) + " does not come from " + path;
        return false;
    }
    *fn = reinterpret_cast<Fn>(sym);
    return true;
}

// Looks up name in handle into *fn, which must lie in a file of its
// namespace whose name holds part (a dependency of the loaded library).
template <typename Fn>
bool resolve_in_dependency(void *handle, const char *name, const char *part, Fn *fn, std::string *error) {
    dlerror();
    void *sym = dlsym(handle, name);
    Dl_info info;
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr ||
        std::string(info.dli_fname).find(part) == std::string::npos) {
        *error = std::string(name) + " not found in " + part;
        return false;
    }
    *fn = reinterpret_cast<Fn>(sym);
    return true;
}

// The filter encoder and the element calls it needs, all or none.
void load_filter_encoder(void *handle, OpenLdap *peer) {
    OpenLdap found;
    std::string error;
    bool ok = resolve(handle, "ldap_pvt_put_filter", peer->path, &found.put_filter, &error) &&
              resolve_in_dependency(handle, "ber_alloc_t", "liblber", &found.ber_alloc_t, &error) &&
              resolve_in_dependency(handle, "ber_flatten", "liblber", &found.ber_flatten, &error) &&
              resolve_in_dependency(handle, "ber_bvfree", "liblber", &found.ber_bvfree, &error) &&
              resolve_in_dependency(handle, "ber_free", "liblber", &found.ber_free, &error);
    if (!ok) {
        peer->filter_error = "OpenLDAP's libldap (" + peer->path + ") has no filter encoder: " + error;
        return;
    }
    peer->put_filter = found.put_filter;
    peer->ber_alloc_t = found.ber_alloc_t;
    peer->ber_flatten = found.ber_flatten;
    peer->ber_bvfree = found.ber_bvfree;
    peer->ber_free = found.ber_free;
}

// The readers of results, all or none.
void load_readers(void *handle, OpenLdap *peer) {
    OpenLdap found;
    std::string error;
    bool ok = resolve(handle, "ldap_search_ext", peer->path, &found.search_ext, &error) &&
              resolve(handle, "ldap_first_entry", peer->path, &found.first_entry, &error) &&
              resolve(handle, "ldap_next_entry", peer->path, &found.next_entry, &error) &&
              resolve(handle, "ldap_first_attribute", peer->path, &found.first_attribute, &error) &&
              resolve(handle, "ldap_next_attribute", peer->path, &found.next_attribute, &error) &&
              resolve(handle, "ldap_get_values_len", peer->path, &found.get_values_len, &error) &&
              resolve(handle, "ldap_value_free_len", peer->path, &found.value_free_len, &error) &&
              resolve(handle, "ldap_memfree", peer->path, &found.memfree, &error) &&
              resolve_in_dependency(handle, "ber_free", "liblber", &found.position_free, &error);
    if (!ok) {
        peer->readers_error = "OpenLDAP's libldap (" + peer->path + ") lacks a reader of results: " + error;
        return;
    }
    peer->search_ext = found.search_ext;
    peer->first_entry = found.first_entry;
    peer->next_entry = found.next_entry;
    peer->first_attribute = found.first_attribute;
    peer->next_attribute = found.next_attribute;
    peer->get_values_len = found.get_values_len;
    peer->value_free_len = found.value_free_len;
    peer->memfree = found.memfree;
    peer->position_free = found.position_free;
}

// The synchronous calls, all or none.
void load_sync_calls(void *handle, OpenLdap *peer) {
    OpenLdap found;
    std::string error;
    bool ok = resolve(handle, "ldap_sasl_bind_s", peer->path, &found.sasl_bind_s, &error) &&
              resolve(handle, "ldap_extended_operation_s", peer->path, &found.extended_operation_s, &error) &&
              resolve(handle, "ldap_parse_result", peer->path, &found.parse_result, &error) &&
              resolve(handle, "ldap_memfree", peer->path, &found.name_free, &error) &&
              resolve_in_dependency(handle, "ber_bvfree", "liblber", &found.value_free, &error);
    if (!ok) {
        peer->sync_error = "OpenLDAP's libldap (" + peer->path + ") lacks a synchronous call: " + error;
        return;
    }
    peer->sasl_bind_s = found.sasl_bind_s;
    peer->extended_operation_s = found.extended_operation_s;
    peer->parse_result = found.parse_result;
    peer->name_free = found.name_free;
    peer->value_free = found.value_free;
    std::string ignored;
    resolve(handle, "ldap_sasl_interactive_bind_s", peer->path, &peer->sasl_interactive_bind_s, &ignored);
    if (!resolve(handle, "ldap_search_ext_s", peer->path, &peer->search_ext_s, &ignored) ||
        !resolve(handle, "ldap_count_entries", peer->path, &peer->count_entries, &ignored)) {
        peer->search_ext_s = nullptr;
        peer->count_entries = nullptr;
    }
}

// The schema calls of the kinds the benchmark reads, all or none.
void load_schema_calls(void *handle, OpenLdap *peer) {
    OpenLdap found;
    std::string error;
    bool ok = resolve(handle, "ldap_memfree", peer->path, &found.memfree, &error);
    struct {
        const char *kind;
        OpenLdap::SchemaCalls *calls;
    } kinds[] = {{"syntax", &found.syntax}, {"attributetype", &found.attributetype}, {"objectclass", &found.objectclass}};
    for (auto &k : kinds) {
        std::string base = k.kind;
        ok = ok && resolve(handle, ("ldap_str2" + base).c_str(), peer->path, &k.calls->parse, &error) &&
             resolve(handle, ("ldap_" + base + "2str").c_str(), peer->path, &k.calls->write, &error) &&
             resolve(handle, ("ldap_" + base + "_free").c_str(), peer->path, &k.calls->release, &error);
    }
    if (!ok) {
        peer->schema_error = "OpenLDAP's libldap (" + peer->path + ") lacks a schema call: " + error;
        return;
    }
    peer->syntax = found.syntax;
    peer->attributetype = found.attributetype;
    peer->objectclass = found.objectclass;
    if (peer->memfree == nullptr) peer->memfree = found.memfree;
}

// The DN reader and writer, all or none.
void load_dn_calls(void *handle, OpenLdap *peer) {
    OpenLdap found;
    std::string error;
    bool ok = resolve(handle, "ldap_str2dn", peer->path, &found.str2dn, &error) &&
              resolve(handle, "ldap_dn2str", peer->path, &found.dn2str, &error) &&
              resolve(handle, "ldap_dnfree", peer->path, &found.dnfree, &error) &&
              resolve(handle, "ldap_memfree", peer->path, &found.dn_memfree, &error);
    if (!ok) {
        peer->dn_error = "OpenLDAP's libldap (" + peer->path + ") lacks a DN call: " + error;
        return;
    }
    peer->str2dn = found.str2dn;
    peer->dn2str = found.dn2str;
    peer->dnfree = found.dnfree;
    peer->dn_memfree = found.dn_memfree;
}

OpenLdap load() {
    OpenLdap peer;
    void *handle = nullptr;
    std::string tried;
    for (const char *name : kCandidates) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) break;
        const char *why = dlerror();
        tried += std::string(tried.empty() ? "" : "; ") + (why != nullptr ? why : name);
    }
    if (handle == nullptr) {
        peer.error = "OpenLDAP's libldap cannot be loaded (install libldap-dev): " + tried;
        return peer;
    }
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        peer.error = "OpenLDAP's libldap was loaded but its file is unknown";
        return peer;
    }
    peer.path = map->l_name;
    std::string error;
    bool ok = resolve(handle, "ldap_initialize", peer.path, &peer.initialize, &error) &&
              resolve(handle, "ldap_set_option", peer.path, &peer.set_option, &error) &&
              resolve(handle, "ldap_extended_operation", peer.path, &peer.extended_operation, &error) &&
              resolve(handle, "ldap_result", peer.path, &peer.result, &error) &&
              resolve(handle, "ldap_msgfree", peer.path, &peer.msgfree, &error) &&
              resolve(handle, "ldap_unbind_ext", peer.path, &peer.unbind_ext, &error) &&
              resolve(handle, "ldap_err2string", peer.path, &peer.err2string, &error);
    // The namespace is kept either way: closing it again is not worth the risk.
    if (!ok) peer.error = "OpenLDAP's libldap (" + peer.path + ") lacks a call: " + error;
    if (ok) load_filter_encoder(handle, &peer);
    if (ok) load_readers(handle, &peer);
    if (ok) load_sync_calls(handle, &peer);
    if (ok) load_schema_calls(handle, &peer);
    if (ok) load_dn_calls(handle, &peer);
    return peer;
}

}  // namespace

const OpenLdap &openldap_peer() {
    static const OpenLdap peer = load();
    return peer;
}

}  // namespace qorldap_bench
