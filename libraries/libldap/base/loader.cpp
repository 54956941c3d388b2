// loader.cpp: the dynamic loader, a thin layer over dlopen and dlsym.
//
// A loaded library is named by a small heap record (loadHandle) so that
// callers never see the platform's handle type.
#include <dlfcn.h>

#include <cstdlib>

#include "ldap-int.h"
#include "trace.h"

extern "C" {

LDAP_API pLoadHandle ldapLoadLib(const char *name, int flags) {
    if (name == nullptr || flags != 0) return nullptr;
    pLoadHandle handle = static_cast<pLoadHandle>(std::calloc(1, sizeof(loadHandle)));
    if (handle == nullptr) return nullptr;
    handle->pModule = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle->pModule == nullptr) {
        const char *why = dlerror();
        LDAP_TRACE(LDAP_DEBUG_CORE, "ldapLoadLib: %s\n", why != nullptr ? why : "dlopen failed");
        std::free(handle);
        return nullptr;
    }
    return handle;
}

LDAP_API void *ldapGetSymAddress(pLoadHandle handle, const char *symbol) {
    if (handle == nullptr || handle->pModule == nullptr || symbol == nullptr) return nullptr;
    return dlsym(handle->pModule, symbol);
}

LDAP_API int ldapUnloadLib(pLoadHandle handle) {
    if (handle == nullptr) return -1;
    int rc = handle->pModule != nullptr ? dlclose(handle->pModule) : 0;
    std::free(handle);
    return rc == 0 ? 0 : -1;
}

}  // extern "C"
