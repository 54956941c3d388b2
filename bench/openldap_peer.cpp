// openldap_peer.cpp: loads OpenLDAP's client library into a namespace of its own.
//
// The names tried are the development link that libldap-dev installs, then
// the run-time sonames of Debian's releases (libldap.so.2, libldap-2.5.so.0).
// Every function looked up must come from the file that was loaded: a lookup
// that lands anywhere else (this program's own ldap_result, say) would make
// the comparison meaningless, so it counts as a failure to load.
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

OpenLdap load() {
    OpenLdap peer;
    void *handle = nullptr;
    std::string tried;
    for (const char *name : kCandidates) {
        handle = dlmopen(LM_ID_NEWLM, name, RTLD_NOW | RTLD_LOCAL);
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
    return peer;
}

}  // namespace

const OpenLdap &openldap_peer() {
    static const OpenLdap peer = load();
    return peer;
}

}  // namespace qorldap_bench
