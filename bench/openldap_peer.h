// openldap_peer.h: Debian's OpenLDAP client library (libldap), loaded at run
// time as a peer to compare with.
//
// That library exports the same C names as this one (ldap_result,
// ldap_msgfree, ber_free, ...), under versions of its own (OPENLDAP_2.5;
// ours carry QORLDAP_1), so both live in one process without taking each
// other's calls. openldap_peer() loads it with dlopen (RTLD_LOCAL) and looks
// up the few calls the benchmark makes with dlsym on its handle, which finds
// them in it and its dependencies (liblber, Cyrus SASL, GnuTLS) only. Its handles and messages are opaque here:
// they only pass between its own functions. The library stays loaded until
// the program ends.
#ifndef QORLDAP_BENCH_OPENLDAP_PEER_H
#define QORLDAP_BENCH_OPENLDAP_PEER_H

#include <sys/time.h>

#include <string>

namespace qorldap_bench {

struct OpenLdap {
    // Its values of the constants the benchmark uses (from its manual pages).
    static constexpr int kSuccess = 0;
    static constexpr int kOptProtocolVersion = 0x0011;
    static constexpr int kVersion3 = 3;
    static constexpr int kResExtended = 0x78;

    struct Handle;   // its LDAP
    struct Message;  // its LDAPMessage

    int (*initialize)(Handle **ldp, const char *url) = nullptr;
    int (*set_option)(Handle *ld, int option, const void *value) = nullptr;
    // The value (struct berval *) and both control arrays are passed as NULL.
    int (*extended_operation)(Handle *ld, const char *oid, void *value, void **serverctrls, void **clientctrls,
                              int *msgidp) = nullptr;
    int (*result)(Handle *ld, int msgid, int all, timeval *timeout, Message **res) = nullptr;
    int (*msgfree)(Message *res) = nullptr;
    int (*unbind_ext)(Handle *ld, void **serverctrls, void **clientctrls) = nullptr;
    const char *(*err2string)(int code) = nullptr;

    // Its filter encoder, optional: ldap_pvt_put_filter(ber, filter)
    // returns 0 or -1; the element calls come from its liblber (a ber_len_t
    // of the size of a long there). Set only when all of them were found.
    struct Element;  // its BerElement
    struct Berval {
        unsigned long bv_len;
        char *bv_val;
    };
    int (*put_filter)(Element *ber, const char *filter) = nullptr;
    Element *(*ber_alloc_t)(int options) = nullptr;
    int (*ber_flatten)(Element *ber, Berval **bvPtr) = nullptr;
    void (*ber_bvfree)(Berval *bv) = nullptr;
    void (*ber_free)(Element *ber, int freebuf) = nullptr;

    // Its readers of results, optional (results_bench.cpp): a search with
    // ldap_search_ext (no attribute list, controls or time limit: NULL), the
    // entries, attributes and values of a chain, and liblber's ber_free for
    // the reading position. Set only when all of them were found.
    static constexpr int kScopeSubtree = 2;
    static constexpr int kResSearchEntry = 0x64;
    static constexpr int kResSearchResult = 0x65;
    int (*search_ext)(Handle *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                      void **serverctrls, void **clientctrls, timeval *timeout, int sizelimit,
                      int *msgidp) = nullptr;
    Message *(*first_entry)(Handle *ld, Message *chain) = nullptr;
    Message *(*next_entry)(Handle *ld, Message *entry) = nullptr;
    char *(*first_attribute)(Handle *ld, Message *entry, Element **ber) = nullptr;
    char *(*next_attribute)(Handle *ld, Message *entry, Element *ber) = nullptr;
    Berval **(*get_values_len)(Handle *ld, Message *entry, const char *target) = nullptr;
    void (*value_free_len)(Berval **vals) = nullptr;
    void (*memfree)(void *p) = nullptr;
    void (*position_free)(Element *ber, int freebuf) = nullptr;  // its ber_free
    std::string readers_error;  // why its readers are missing; empty when they are there
    bool has_readers() const { return loaded() && readers_error.empty(); }

    // Its synchronous calls, optional (search_bench.cpp): a bind as dn with
    // mechanism NULL (a simple bind) and the password cred; an extended
    // operation that waits for its response, whose name the caller releases
    // with name_free (its ldap_memfree) and whose value with value_free (its
    // liblber's ber_bvfree); the result code of a final message (each other
    // pointer NULL). Control arrays are passed as NULL. Set only when all of
    // them were found.
    static constexpr int kScopeOneLevel = 1;
    int (*sasl_bind_s)(Handle *ld, const char *dn, const char *mechanism, Berval *cred, void **serverctrls,
                       void **clientctrls, Berval **servercredp) = nullptr;
    int (*extended_operation_s)(Handle *ld, const char *oid, Berval *value, void **serverctrls, void **clientctrls,
                                char **retoidp, Berval **retdatap) = nullptr;
    int (*parse_result)(Handle *ld, Message *res, int *errcodep, char **matcheddnp, char **errmsgp,
                        char ***referralsp, void ***serverctrlsp, int freeit) = nullptr;
    void (*name_free)(void *p) = nullptr;
    void (*value_free)(Berval *bv) = nullptr;
    // Its synchronous search and the count of entries of a chain, optional
    // (pool_bench.cpp; NULL when missing); timeout NULL and no controls.
    int (*search_ext_s)(Handle *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                        void **serverctrls, void **clientctrls, timeval *timeout, int sizelimit,
                        Message **res) = nullptr;
    int (*count_entries)(Handle *ld, Message *chain) = nullptr;
    std::string sync_error;  // why its synchronous calls are missing; empty when they are there
    bool has_sync_calls() const { return loaded() && sync_error.empty(); }

    // Its SASL bind through Cyrus SASL, optional (sasl_bench.cpp; NULL when
    // missing): ldap_sasl_interactive_bind_s, whose callback gets Cyrus'
    // sasl_interact_t array as interact. Control arrays are passed as NULL.
    using InteractProc = int (*)(Handle *ld, unsigned flags, void *defaults, void *interact);
    int (*sasl_interactive_bind_s)(Handle *ld, const char *dn, const char *mechs, void **serverctrls,
                                   void **clientctrls, unsigned flags, InteractProc proc, void *defaults) = nullptr;

    // Its schema readers and writers, optional (schema_bench.cpp): for each
    // kind ldap_str2<kind>, ldap_<kind>2str (the text released with
    // memfree) and ldap_<kind>_free; its structures are opaque here. Set
    // only when all of them were found.
    struct SchemaCalls {
        void *(*parse)(const char *s, int *code, const char **errp, int flags) = nullptr;
        char *(*write)(const void *def) = nullptr;
        void (*release)(void *def) = nullptr;
    };
    SchemaCalls syntax, attributetype, objectclass;
    std::string schema_error;  // why its schema calls are missing; empty when they are there
    bool has_schema_calls() const { return loaded() && schema_error.empty(); }
    // Its DN reader and writer, optional (dn_bench.cpp): ldap_str2dn,
    // ldap_dn2str, ldap_dnfree and ldap_memfree for the string; its LDAPDN
    // is opaque here. Set only when all of them were found.
    int (*str2dn)(const char *str, void **dn, unsigned flags) = nullptr;
    int (*dn2str)(void *dn, char **str, unsigned flags) = nullptr;
    void (*dnfree)(void *dn) = nullptr;
    void (*dn_memfree)(void *p) = nullptr;
    std::string dn_error;  // why its DN calls are missing; empty when they are there
    bool has_dn_calls() const { return loaded() && dn_error.empty(); }

    std::string path;   // the file that was loaded
    std::string error;  // why it could not be loaded; empty when it was
    std::string filter_error;  // why its filter encoder is missing; empty when it is there

    bool loaded() const { return error.empty(); }
    bool has_filter_encoder() const { return loaded() && filter_error.empty(); }
};

// The peer, loaded on the first call; see OpenLdap::error when it is not.
const OpenLdap &openldap_peer();

}  // namespace qorldap_bench

#endif  // QORLDAP_BENCH_OPENLDAP_PEER_H
