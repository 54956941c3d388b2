/* The version in ldap_features.h is the project's (the test passes
 * PROJECT_VERSION_* from CMake), checked as C99 and as C++. */
#include <ldap_features.h>

#define QORLDAP_CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

QORLDAP_CHECK(vendor_major, LDAP_VENDOR_VERSION_MAJOR == EXPECT_MAJOR);
QORLDAP_CHECK(vendor_minor, LDAP_VENDOR_VERSION_MINOR == EXPECT_MINOR);
QORLDAP_CHECK(vendor_patch, LDAP_VENDOR_VERSION_PATCH == EXPECT_PATCH);
QORLDAP_CHECK(vendor_version, LDAP_VENDOR_VERSION == EXPECT_MAJOR * 10000 + EXPECT_MINOR * 100 + EXPECT_PATCH);
QORLDAP_CHECK(feature_version, LDAP_API_FEATURE_X_QORLDAP == LDAP_VENDOR_VERSION);
