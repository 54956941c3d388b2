/* ldap_features.h: the version of this client library and the features of
 * its interface, as macros that a program tests when it is compiled (the
 * same values come at run time from ldap_get_option with LDAP_OPT_API_INFO
 * and LDAP_OPT_API_FEATURE_INFO, which fill in the records below). <ldap.h>
 * includes it. */
#ifndef QORLDAP_LDAP_FEATURES_H
#define QORLDAP_LDAP_FEATURES_H

/* The library's name and version (the project's version): major * 10000 +
 * minor * 100 + patch. */
#define LDAP_VENDOR_NAME "qorldap"
#define LDAP_VENDOR_VERSION_MAJOR 0
#define LDAP_VENDOR_VERSION_MINOR 1
#define LDAP_VENDOR_VERSION_PATCH 0
#define LDAP_VENDOR_VERSION 100

/* The revision of the LDAP C API that the interface follows: 2004 for
 * revision 05 of the IETF's LDAP C API draft, which extends RFC 1823. */
#define LDAP_API_VERSION 2004

/* The features of the interface, each defined to its version: the names
 * without the LDAP_API_FEATURE_ prefix are those that LDAP_OPT_API_INFO
 * lists. THREAD_SAFE: the library may be used by several threads at once;
 * SESSION_THREAD_SAFE: so may one handle (every call takes the handle's
 * lock, and ldap_result lets it go while it waits). X_QORLDAP: this
 * library's own interface, at LDAP_VENDOR_VERSION. */
#define LDAP_API_FEATURE_THREAD_SAFE 1
#define LDAP_API_FEATURE_SESSION_THREAD_SAFE 1
#define LDAP_API_FEATURE_X_QORLDAP LDAP_VENDOR_VERSION

/* What ldap_get_option(ld, LDAP_OPT_API_INFO, &info) fills in (ld may be
 * NULL): the caller sets ldapai_info_version to LDAP_API_INFO_VERSION first.
 * The library stores LDAP_API_VERSION, LDAP_VERSION_MAX (<ldap.h>), a new
 * NULL-terminated array of the feature names (the LDAP_API_FEATURE_* macros
 * above without their prefix), a new copy of
 * LDAP_VENDOR_NAME and LDAP_VENDOR_VERSION; the caller releases the array
 * with ldap_memvfree and the name with ldap_memfree. With another
 * ldapai_info_version the library stores its own there, fills in nothing
 * else and answers LDAP_PARAM_ERROR. */
#define LDAP_API_INFO_VERSION 1
typedef struct ldapapiinfo {
    int ldapai_info_version;     /* in: LDAP_API_INFO_VERSION */
    int ldapai_api_version;      /* LDAP_API_VERSION */
    int ldapai_protocol_version; /* the highest protocol version */
    char **ldapai_extensions;    /* names of the features */
    char *ldapai_vendor_name;    /* LDAP_VENDOR_NAME */
    int ldapai_vendor_version;   /* LDAP_VENDOR_VERSION */
} LDAPAPIInfo;

/* What ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &feature) fills in:
 * the caller sets ldapaif_info_version to LDAP_FEATURE_INFO_VERSION and
 * ldapaif_name to a feature name; the library stores the feature's version
 * in ldapaif_version, or 0 with LDAP_PARAM_ERROR for a name it does not
 * know (or another info version, its own then stored in
 * ldapaif_info_version). The caller keeps the name. */
#define LDAP_FEATURE_INFO_VERSION 1
typedef struct ldap_apifeature_info {
    int ldapaif_info_version; /* in: LDAP_FEATURE_INFO_VERSION */
    char *ldapaif_name;       /* in: the feature's name, e.g. "THREAD_SAFE" */
    int ldapaif_version;      /* its version, 0 when unknown */
} LDAPAPIFeatureInfo;

#endif /* QORLDAP_LDAP_FEATURES_H */
