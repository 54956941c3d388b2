// api_info.h: what ldap_get_option tells of the library itself
// (LDAP_OPT_API_INFO, LDAP_OPT_API_FEATURE_INFO).
#ifndef QORLDAP_OPERATIONS_API_INFO_H
#define QORLDAP_OPERATIONS_API_INFO_H

#include "ldap-int.h"

namespace qorldap {

// True for the two options answered here.
inline bool is_api_info_option(int option) noexcept {
    return option == LDAP_OPT_API_INFO || option == LDAP_OPT_API_FEATURE_INFO;
}

// Fills in the LDAPAPIInfo or LDAPAPIFeatureInfo at outvalue as ldap.h says.
// ld may be NULL; a foreign one, a NULL outvalue, another info version or
// an unknown feature give LDAP_PARAM_ERROR. Takes no lock.
int get_api_info(LDAP *ld, int option, void *outvalue) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_API_INFO_H
