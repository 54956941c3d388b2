/* ldap_schema.h: the definitions of a subschema (RFC 4512, 4.1) read from
 * their text and written back.
 *
 * A server publishes its schema in the subschema entry that the
 * subschemaSubentry of an entry names (cn=Subschema for slapd), as values
 * of ldapSyntaxes, matchingRules, matchingRuleUse, attributeTypes and
 * objectClasses. ldap_str2<kind> reads one such value into a structure,
 * ldap_<kind>2str and ldap_<kind>2bv write a structure back in the form of
 * RFC 4512, ldap_<kind>2name gives its name, ldap_<kind>_free releases it.
 *
 * Every string and array of a structure is a block of the C allocator of
 * its own, so that a caller may take one over (and put NULL in its place)
 * before the structure is released. Strings are kept as they were written
 * between the quotes: the escapes \27 and \5C of a quoted string are not
 * undone. Arrays of strings end with a NULL pointer.
 *
 * The calls use no handle and may run in any number of threads at once. */
#ifndef QORLDAP_LDAP_SCHEMA_H
#define QORLDAP_LDAP_SCHEMA_H

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codes of a definition that cannot be read (the code argument of the
 * readers); ldap_scherr2str describes each. */
#define LDAP_SCHERR_OUTOFMEM 1      /* memory ran out */
#define LDAP_SCHERR_UNEXPTOKEN 2    /* a word that has no place there */
#define LDAP_SCHERR_NOLEFTPAREN 3   /* the definition does not open with "(" */
#define LDAP_SCHERR_NORIGHTPAREN 4  /* the definition or a list is not closed with ")" */
#define LDAP_SCHERR_NODIGIT 5       /* a numeric OID expected */
#define LDAP_SCHERR_BADNAME 6       /* a name or an OID expected */
#define LDAP_SCHERR_BADDESC 7       /* a quoted string expected */
#define LDAP_SCHERR_BADSUP 8        /* a superior expected */
#define LDAP_SCHERR_DUPOPT 9        /* a field given twice */
#define LDAP_SCHERR_EMPTY 10        /* the text ends where something must follow */
#define LDAP_SCHERR_MISSING 11      /* a field that the kind requires is absent */
#define LDAP_SCHERR_OUT_OF_ORDER 12 /* a field before one that RFC 4512 puts first */

/* The liberal options of the readers (their flags argument, a bit mask). */
#define LDAP_SCHEMA_ALLOW_NONE 0x00                /* RFC 4512 only */
#define LDAP_SCHEMA_ALLOW_NO_OID 0x01              /* the definition may lack its OID */
#define LDAP_SCHEMA_ALLOW_QUOTED 0x02              /* an OID may stand in single quotes */
#define LDAP_SCHEMA_ALLOW_DESCR 0x04               /* a name where a numeric OID is expected */
#define LDAP_SCHEMA_ALLOW_DESCR_PREFIX 0x08        /* a numeric OID after a name and a dot */
#define LDAP_SCHEMA_ALLOW_OID_MACRO 0x10           /* OID macros: name or name:suffix */
#define LDAP_SCHEMA_ALLOW_OUT_OF_ORDER_FIELDS 0x20 /* the fields in any order */
#define LDAP_SCHEMA_ALLOW_ALL 0x3f                 /* all of the above */
#define LDAP_SCHEMA_SKIP 0x80                      /* accepted; changes nothing */

/* The values of the truth fields (those named as a question). */
#define LDAP_SCHEMA_NO 0
#define LDAP_SCHEMA_YES 1

/* The usages of an attribute type (at_usage). */
#define LDAP_SCHEMA_USER_APPLICATIONS 0     /* not operational */
#define LDAP_SCHEMA_DIRECTORY_OPERATION 1   /* operational, the same on every server */
#define LDAP_SCHEMA_DISTRIBUTED_OPERATION 2 /* operational, for replication and shadowing */
#define LDAP_SCHEMA_DSA_OPERATION 3         /* operational, each server's own */

/* The kinds of an object class (oc_kind). */
#define LDAP_SCHEMA_ABSTRACT 0
#define LDAP_SCHEMA_STRUCTURAL 1
#define LDAP_SCHEMA_AUXILIARY 2

/* An extension of a definition: its name (X-...) and its quoted values. */
typedef struct ldap_schema_extension_item {
    char *lsei_name;
    char **lsei_values;
} LDAPSchemaExtensionItem;

/* A syntax (an ldapSyntaxes value). */
typedef struct ldap_syntax {
    char *syn_oid;
    char **syn_names; /* NULL when the definition names none */
    char *syn_desc;
    LDAPSchemaExtensionItem **syn_extensions;
} LDAPSyntax;

/* A matching rule (a matchingRules value). */
typedef struct ldap_matchingrule {
    char *mr_oid;
    char **mr_names;
    char *mr_desc;
    int mr_obsolete;     /* is it obsolete? */
    char *mr_syntax_oid; /* the syntax of its assertion values */
    LDAPSchemaExtensionItem **mr_extensions;
} LDAPMatchingRule;

/* The use of a matching rule (a matchingRuleUse value). */
typedef struct ldap_matchingruleuse {
    char *mru_oid; /* the matching rule's */
    char **mru_names;
    char *mru_desc;
    int mru_obsolete;        /* is it obsolete? */
    char **mru_applies_oids; /* the attribute types it applies to */
    LDAPSchemaExtensionItem **mru_extensions;
} LDAPMatchingRuleUse;

/* An attribute type (an attributeTypes value). */
typedef struct ldap_attributetype {
    char *at_oid;
    char **at_names;
    char *at_desc;
    int at_obsolete;       /* is it obsolete? */
    char *at_sup_oid;      /* its superior type */
    char *at_equality_oid; /* its equality matching rule */
    char *at_ordering_oid; /* its ordering matching rule */
    char *at_substr_oid;   /* its substrings matching rule */
    char *at_syntax_oid;   /* the syntax of its values */
    int at_syntax_len;     /* the suggested upper bound of a value's length, 0 when none is given */
    int at_single_value;   /* is it single-valued? */
    int at_collective;     /* is it collective? */
    int at_no_user_mod;    /* are changes through LDAP forbidden? */
    int at_usage;          /* LDAP_SCHEMA_USER_APPLICATIONS, ... */
    LDAPSchemaExtensionItem **at_extensions;
} LDAPAttributeType;

/* An object class (an objectClasses value). */
typedef struct ldap_objectclass {
    char *oc_oid;
    char **oc_names;
    char *oc_desc;
    int oc_obsolete;        /* is it obsolete? */
    char **oc_sup_oids;     /* its superior classes */
    int oc_kind;            /* LDAP_SCHEMA_STRUCTURAL when the definition gives none */
    char **oc_at_oids_must; /* the attribute types its entries must hold */
    char **oc_at_oids_may;  /* those they may hold */
    LDAPSchemaExtensionItem **oc_extensions;
} LDAPObjectClass;

/* ldap_str2syntax reads the syntax definition s, a NUL-terminated string
 * ( numericoid [NAME qdescrs] [DESC qdstring] extensions ), with the liberal
 * options flags (LDAP_SCHEMA_ALLOW_*). Returns a new structure that the
 * caller releases with ldap_syntax_free; on failure NULL, with the code
 * LDAP_SCHERR_* in *code and in *errp the place in s where the definition
 * went wrong (the first byte of the refused word, or the end of s when the
 * text ends too early; NULL when s is NULL). code and errp may be NULL. */
LDAP_API LDAPSyntax *ldap_str2syntax(const char *s, int *code, const char **errp, const int flags);

/* ldap_syntax2str writes syn in the form of RFC 4512. Returns a new
 * NUL-terminated string that the caller releases with free (ldap_memfree),
 * or NULL when syn is NULL or memory runs out. */
LDAP_API char *ldap_syntax2str(const LDAPSyntax *syn);

/* ldap_syntax2bv writes syn as ldap_syntax2str does into bv: bv_val a new
 * NUL-terminated string that the caller releases with free, bv_len its
 * length. Returns bv, or NULL with bv untouched when syn or bv is NULL or
 * memory runs out. */
LDAP_API struct berval *ldap_syntax2bv(const LDAPSyntax *syn, struct berval *bv);

/* ldap_syntax2name returns the first name of syn, or its OID when it has no
 * name (NULL when syn is NULL). The string belongs to syn. */
LDAP_API const char *ldap_syntax2name(const LDAPSyntax *syn);

/* ldap_syntax_free releases syn and all it holds; NULL is ignored. */
LDAP_API void ldap_syntax_free(LDAPSyntax *syn);

/* ldap_str2matchingrule reads the matching rule definition s,
 * ( numericoid [NAME qdescrs] [DESC qdstring] [OBSOLETE] SYNTAX numericoid
 * extensions ); flags, results and ownership as ldap_str2syntax. The caller
 * releases the structure with ldap_matchingrule_free. */
LDAP_API LDAPMatchingRule *ldap_str2matchingrule(const char *s, int *code, const char **errp, const int flags);

/* ldap_matchingrule2str writes mr as ldap_syntax2str writes a syntax; the
 * caller releases the string with free. */
LDAP_API char *ldap_matchingrule2str(const LDAPMatchingRule *mr);

/* ldap_matchingrule2bv writes mr into bv as ldap_syntax2bv does. */
LDAP_API struct berval *ldap_matchingrule2bv(const LDAPMatchingRule *mr, struct berval *bv);

/* ldap_matchingrule2name returns the first name of mr or its OID; the string belongs to mr. */
LDAP_API const char *ldap_matchingrule2name(const LDAPMatchingRule *mr);

/* ldap_matchingrule_free releases mr and all it holds; NULL is ignored. */
LDAP_API void ldap_matchingrule_free(LDAPMatchingRule *mr);

/* ldap_str2matchingruleuse reads the matching rule use definition s,
 * ( numericoid [NAME qdescrs] [DESC qdstring] [OBSOLETE] APPLIES oids
 * extensions ); flags, results and ownership as ldap_str2syntax. The caller
 * releases the structure with ldap_matchingruleuse_free. */
LDAP_API LDAPMatchingRuleUse *ldap_str2matchingruleuse(const char *s, int *code, const char **errp, const int flags);

/* ldap_matchingruleuse2str writes mru as ldap_syntax2str writes a syntax;
 * the caller releases the string with free. */
LDAP_API char *ldap_matchingruleuse2str(const LDAPMatchingRuleUse *mru);

/* ldap_matchingruleuse2bv writes mru into bv as ldap_syntax2bv does. */
LDAP_API struct berval *ldap_matchingruleuse2bv(const LDAPMatchingRuleUse *mru, struct berval *bv);

/* ldap_matchingruleuse2name returns the first name of mru or its OID; the string belongs to mru. */
LDAP_API const char *ldap_matchingruleuse2name(const LDAPMatchingRuleUse *mru);

/* ldap_matchingruleuse_free releases mru and all it holds; NULL is ignored. */
LDAP_API void ldap_matchingruleuse_free(LDAPMatchingRuleUse *mru);

/* ldap_str2attributetype reads the attribute type definition s,
 * ( numericoid [NAME qdescrs] [DESC qdstring] [OBSOLETE] [SUP oid]
 * [EQUALITY oid] [ORDERING oid] [SUBSTR oid] [SYNTAX noidlen]
 * [SINGLE-VALUE] [COLLECTIVE] [NO-USER-MODIFICATION] [USAGE usage]
 * extensions ); flags, results and ownership as ldap_str2syntax. A length
 * bound of SYNTAX above INT_MAX is refused (LDAP_SCHERR_UNEXPTOKEN). The
 * caller releases the structure with ldap_attributetype_free. */
LDAP_API LDAPAttributeType *ldap_str2attributetype(const char *s, int *code, const char **errp, const int flags);

/* ldap_attributetype2str writes at as ldap_syntax2str writes a syntax; the
 * caller releases the string with free. */
LDAP_API char *ldap_attributetype2str(const LDAPAttributeType *at);

/* ldap_attributetype2bv writes at into bv as ldap_syntax2bv does. */
LDAP_API struct berval *ldap_attributetype2bv(const LDAPAttributeType *at, struct berval *bv);

/* ldap_attributetype2name returns the first name of at or its OID; the string belongs to at. */
LDAP_API const char *ldap_attributetype2name(const LDAPAttributeType *at);

/* ldap_attributetype_free releases at and all it holds; NULL is ignored. */
LDAP_API void ldap_attributetype_free(LDAPAttributeType *at);

/* ldap_str2objectclass reads the object class definition s,
 * ( numericoid [NAME qdescrs] [DESC qdstring] [OBSOLETE] [SUP oids]
 * [ABSTRACT / STRUCTURAL / AUXILIARY] [MUST oids] [MAY oids] extensions );
 * flags, results and ownership as ldap_str2syntax. Two kinds are refused as
 * a field given twice (LDAP_SCHERR_DUPOPT). The caller releases the
 * structure with ldap_objectclass_free. */
LDAP_API LDAPObjectClass *ldap_str2objectclass(const char *s, int *code, const char **errp, const int flags);

/* ldap_objectclass2str writes oc as ldap_syntax2str writes a syntax (its
 * kind always, STRUCTURAL included); the caller releases the string with free. */
LDAP_API char *ldap_objectclass2str(const LDAPObjectClass *oc);

/* ldap_objectclass2bv writes oc into bv as ldap_syntax2bv does. */
LDAP_API struct berval *ldap_objectclass2bv(const LDAPObjectClass *oc, struct berval *bv);

/* ldap_objectclass2name returns the first name of oc or its OID; the string belongs to oc. */
LDAP_API const char *ldap_objectclass2name(const LDAPObjectClass *oc);

/* ldap_objectclass_free releases oc and all it holds; NULL is ignored. */
LDAP_API void ldap_objectclass_free(LDAPObjectClass *oc);

/* ldap_scherr2str returns a static description of the code LDAP_SCHERR_*
 * ("Success" for 0, "Unknown error" for any other); the caller must not
 * change or release it. */
LDAP_API char *ldap_scherr2str(int code);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_LDAP_SCHEMA_H */
