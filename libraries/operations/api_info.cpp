// api_info.cpp: the library's account of itself through ldap_get_option:
// its API revision, protocol version, name, version and features
// (<ldap_features.h>), for programs that check them at run time.
#include "api_info.h"

#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "memory.h"

namespace {

// Answers the two options that describe the library: get_api_info checks the handle and the output
// pointer, then passes the caller's struct to get_info or get_feature. Both first compare the
// struct's version field with the one built in; on a mismatch they write the supported version
// there and return LDAP_PARAM_ERROR, so the caller can see which layout is expected. kFeatures
// feeds both the list of names and the lookup by name.
struct Feature {
    const char *name;
    int version;
};

constexpr Feature kFeatures[] = {
    {"THREAD_SAFE", LDAP_API_FEATURE_THREAD_SAFE},
    {"SESSION_THREAD_SAFE", LDAP_API_FEATURE_SESSION_THREAD_SAFE},
    {"X_QORLDAP", LDAP_API_FEATURE_X_QORLDAP},
};
constexpr size_t kFeatureCount = sizeof kFeatures / sizeof kFeatures[0];

void free_strings(char **v) noexcept { ldap_memvfree(reinterpret_cast<void **>(v)); }
using Strings = qorldap::unique_with<char *, free_strings>;

int get_info(LDAPAPIInfo *info) {
    if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
        info->ldapai_info_version = LDAP_API_INFO_VERSION;
        return LDAP_PARAM_ERROR;
    }
    // The extra zeroed slot ends the list: three features take four pointers. If a copy fails
    // midway, the first null slot also tells the release where to stop.
    Strings names(static_cast<char **>(std::calloc(kFeatureCount + 1, sizeof(char *))));
    if (names == nullptr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < kFeatureCount; i++) {
        names.get()[i] = qorldap::dup_string(kFeatures[i].name);
        if (names.get()[i] == nullptr) return LDAP_NO_MEMORY;
    }
    char *vendor = qorldap::dup_string(LDAP_VENDOR_NAME);
    if (vendor == nullptr) return LDAP_NO_MEMORY;
    // Nothing from here on can fail, so after a failed allocation these fields are still as the
    // caller left them.
    info->ldapai_api_version = LDAP_API_VERSION;
    info->ldapai_protocol_version = LDAP_VERSION_MAX;
    info->ldapai_extensions = names.release();
    info->ldapai_vendor_name = vendor;
    info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
    return LDAP_SUCCESS;
}

int get_feature(LDAPAPIFeatureInfo *feature) {
    if (feature->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
        feature->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        return LDAP_PARAM_ERROR;
    }
    // Cleared before the name is checked, so a null or unknown name leaves 0 here.
    feature->ldapaif_version = 0;
    if (feature->ldapaif_name == nullptr) return LDAP_PARAM_ERROR;
    for (const Feature &f : kFeatures) {
        if (std::strcmp(f.name, feature->ldapaif_name) == 0) {
            feature->ldapaif_version = f.version;
            return LDAP_SUCCESS;
        }
    }
    return LDAP_PARAM_ERROR;
}

}  // namespace

namespace qorldap {

int get_api_info(LDAP *ld, int option, void *outvalue) noexcept {
    if ((ld != nullptr && !handle_is_valid(ld)) || outvalue == nullptr) return LDAP_PARAM_ERROR;
    if (option == LDAP_OPT_API_INFO) return get_info(static_cast<LDAPAPIInfo *>(outvalue));
    // Any option other than LDAP_OPT_API_INFO ends up here, so callers must filter with
    // is_api_info_option first.
    return get_feature(static_cast<LDAPAPIFeatureInfo *>(outvalue));
}

}  // namespace qorldap
