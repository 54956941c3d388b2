/* plugconf.h: plugins, their configuration file and their registry.
 *
 * A plugin is a shared library that the client library loads at run time.
 * The administrator lists plugins in the configuration file "ldap.conf",
 * found in the directory named by the environment variable QORLDAP_CONF,
 * else in /etc, else in /usr/ldap. An application registers a plugin with
 * ldap_register_plugin; the registry loads the library, calls its
 * initialisation function with a parameter block and keeps what the plugin
 * put into the block.
 *
 * Writing a plugin. The library exports an initialisation function, by
 * default named "plugconf_init" (another name can be given in the init field
 * of the plugin's description), of type LDAP_Plugin_Init_Fn. It is called
 * with a new parameter block that holds the plugin's type string under
 * LDAP_PBLOCK_PLUGIN_TYPE and the SASL contract version of the library under
 * LDAP_PBLOCK_SASL_LIBRARY_VERSION; before it returns 0 it stores its SASL
 * bind entry point under LDAP_PBLOCK_SASL_BIND_FN (and, for the SASL
 * contract at the end of this file, its version). Any other return value makes the
 * registration fail with LDAP_PLUG_LIB_NOT_INITIALISED. The block and the
 * strings in it belong to the library and are valid only during the call.
 * The function runs with the registry's lock held, so it must not call the
 * registry (ldap_register_plugin, ldap_query_plugin, ldap_free_query_plugin).
 *
 *     #include <plugconf.h>
 *
 *     static int example_sasl_bind(LDAP *ld, const char *dn);
 *
 *     int plugconf_init(LDAP_Pblock *pb)
 *     {
 *         void *type = NULL;
 *         if (plugconf_pblock_get(pb, LDAP_PBLOCK_PLUGIN_TYPE, &type) != 0)
 *             return -1;
 *         return plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN,
 *                                    (void *)example_sasl_bind);
 *     }
 *
 * Build it as a shared library (cc -shared -fPIC ...), linked with the
 * client library, and name the library in ldap.conf or in the path field of
 * the description passed to ldap_register_plugin. The registry replaces the
 * extension of the named path by ".so" (a path without extension gets ".so"
 * appended) and loads only that file: a name without a directory part is
 * refused rather than searched for. */
#ifndef QORLDAP_PLUGCONF_H
#define QORLDAP_PLUGCONF_H

#include <stdio.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Linked lists -------------------------------------------------------------- */

/* A node of the library's intrusive lists. A record kept in a list has a node
 * as its first member and so is its own list element. A list is named by a
 * head node: its next leads to the first element, its tail to the last one
 * (both NULL while the list is empty). In an element, next leads to the
 * following element (NULL after the last) and prev to the element before it
 * (the head for the first one). data_ptr is free for the owner of the list. */
typedef struct ldap_linked_list {
    struct ldap_linked_list *tail;
    struct ldap_linked_list *next;
    struct ldap_linked_list *prev;
    void *data_ptr;
} LDAP_Linked_List;

/* A matching function for list searches: returns nonzero when the element
 * link matches key. */
typedef int (*LDAP_Link_Eval)(LDAP_Linked_List *link, void *key);

/* ldap_link_attach appends element to the list whose head is list. The
 * element must not be in a list. Returns 0, or LDAP_PARAM_ERROR when either
 * is NULL. Takes no lock. */
LDAP_API int ldap_link_attach(LDAP_Linked_List *list, LDAP_Linked_List *element);

/* ldap_link_get calls eval(element, key) for the elements of list in order
 * and, at the first nonzero answer, stores that element in *result (when
 * result is not NULL) and returns 0. Returns 1 when no element matches, and
 * LDAP_PARAM_ERROR when eval or list is NULL; *result is then untouched. */
LDAP_API int ldap_link_get(LDAP_Link_Eval eval, LDAP_Linked_List *list, void *key,
                           LDAP_Linked_List **result);

/* ldap_link_replace puts item into list in place of the first element for
 * which eval(element, key) is nonzero, or appends it when none matches. The
 * element it replaced, now out of the list, is stored in *replaced when
 * replaced is not NULL (NULL when item was appended or matched itself); the
 * list never releases anything. item must not be in a list unless it is the
 * element that matches. Returns 0, or LDAP_PARAM_ERROR when eval, list or
 * item is NULL. */
LDAP_API int ldap_link_replace(LDAP_Link_Eval eval, LDAP_Linked_List *list,
                               LDAP_Linked_List **replaced, void *key, LDAP_Linked_List *item);

/* ldap_link_count returns the number of elements of list, 0 for NULL. */
LDAP_API int ldap_link_count(LDAP_Linked_List *list);

/* ---- Parameter blocks ------------------------------------------------------------- */

/* Ids of the values in a plugin's parameter block. */
#define LDAP_PBLOCK_PLUGIN_TYPE 101  /* char *: the plugin's type, set by the registry */
#define LDAP_PBLOCK_SASL_BIND_FN 301 /* the plugin's SASL bind entry point, set by the plugin */
/* const int *: the SASL contract version the library speaks, set by the
 * registry before the initialisation function runs. */
#define LDAP_PBLOCK_SASL_LIBRARY_VERSION 302
/* const int *: the SASL contract version the plugin implements, set by the
 * plugin; it must point to storage that outlives the call (a static). */
#define LDAP_PBLOCK_SASL_PLUGIN_VERSION 303

/* One value of a parameter block: the id name and the pointer value. */
typedef struct ldap_pblock_data {
    LDAP_Linked_List list; /* first member: the pair is its own list element */
    int name;
    void *value;
} LDAP_Pblock_Data;

/* A parameter block: a list of LDAP_Pblock_Data pairs, at most one per id.
 * Reach it only through the plugconf_pblock_* routines. */
struct ldap_pblock {
    LDAP_Linked_List pairs;
};

/* plugconf_pblock_new returns a new, empty parameter block, or NULL when
 * memory runs out. Release it with plugconf_pblock_free. */
LDAP_API LDAP_Pblock *plugconf_pblock_new(void);

/* plugconf_pblock_set stores value under id in block, replacing a value
 * stored there before. The block keeps the pointer, not a copy of what it
 * points to. Returns 0, LDAP_PARAM_ERROR for a NULL block, or LDAP_NO_MEMORY
 * with the block unchanged. */
LDAP_API int plugconf_pblock_set(LDAP_Pblock *block, int id, void *value);

/* plugconf_pblock_get stores in *value the pointer kept under id in block.
 * Returns 0, LDAP_NO_RESULTS_RETURNED when nothing is stored under id, or
 * LDAP_PARAM_ERROR when block or value is NULL; *value is then untouched. */
LDAP_API int plugconf_pblock_get(LDAP_Pblock *block, int id, void **value);

/* plugconf_pblock_free releases block and its pairs (not what the values
 * point to). A NULL block is ignored. */
LDAP_API void plugconf_pblock_free(LDAP_Pblock *block);

/* The initialisation function of a plugin library (see the top of this file). */
typedef int (*LDAP_Plugin_Init_Fn)(LDAP_Pblock *pb);

/* The name under which the initialisation function is looked up when the
 * plugin's description names none. */
#define LDAP_PLUGIN_DEFAULT_INIT "plugconf_init"

/* ---- Plugin descriptions and the configuration file ------------------------------- */

/* One plugin's description. type and subtype name the plugin and are
 * required wherever a description is registered or looked up; path is the
 * shared library as configured; init names its initialisation function (NULL
 * for "plugconf_init"); paramlist is free parameter text (may be NULL). */
typedef struct ldap_file_plugin_info {
    char *type;
    char *subtype;
    char *path;
    char *init;
    char *paramlist;
} LDAP_File_Plugin_Info;

/* One entry of the configuration file: the line's keyword and the plugin it
 * describes. Absent fields are NULL. */
typedef struct ldap_conf_file_data {
    char *keyword;
    LDAP_File_Plugin_Info plugin_info;
} LDAP_Conf_File_Data;

/* A configuration entry as a list element; list.data_ptr points to data. The
 * global conf_file is the head record of the entry list. */
typedef struct ldap_conf_file {
    LDAP_Linked_List list;
    LDAP_Conf_File_Data data;
} LDAP_Conf_File;

/* Size of the line buffer: a line is read in pieces of at most 511 bytes. */
#define LDAP_CONF_LINE_SIZE 512

/* The bounds of one read of the configuration file: at most
 * LDAP_CONF_MAX_FILE_BYTES bytes (1 MiB) and LDAP_CONF_MAX_ENTRIES accepted
 * lines. A file past either bound is refused as a whole (see
 * ldap_process_conf_data). */
#define LDAP_CONF_MAX_FILE_BYTES (1024L * 1024L)
#define LDAP_CONF_MAX_ENTRIES 10000

/* The block of one accepted line: the entry, whose strings point into data.
 * A block made by ldap_process_conf_data is only as long as its line: data
 * holds the line's bytes up to their first NUL and that NUL, not always
 * LDAP_CONF_LINE_SIZE bytes. */
typedef struct ldap_conf_file_databuff {
    LDAP_Conf_File link;
    char data[LDAP_CONF_LINE_SIZE];
} LDAP_Conf_File_Databuff;

/* The head record of the process's configuration entries (its data is not
 * used). Entries are added once, by the first complete read of the file, and
 * live as long as the process. */
LDAP_API extern LDAP_Conf_File conf_file;

/* 1 once the configuration file has been read completely, else 0. Other
 * threads may set it at any time: read it with ldap_is_conf_file_read. */
LDAP_API extern int conf_file_read;

/* ldap_get_default_config_path returns a new string "/usr/ldap", slash,
 * "etc", or NULL when memory runs out. The caller releases it with free. */
LDAP_API char *ldap_get_default_config_path(char slash);

/* ldap_locate_conf_file returns a new string with the path of the
 * configuration file: "ldap.conf" in the directory named by QORLDAP_CONF,
 * else in /etc, else in /usr/ldap, the first that can be opened for reading.
 * Returns NULL when none can, or when memory runs out (then nothing further
 * is tried). The caller releases the string with free. */
LDAP_API char *ldap_locate_conf_file(void);

/* ldap_open_conf_file returns the configuration file found by
 * ldap_locate_conf_file opened for reading, or NULL. The caller closes it. */
LDAP_API FILE *ldap_open_conf_file(void);

/* ldap_process_conf_linedata splits databuff, one line, in place into the
 * fields of link's data (which point into databuff afterwards): keyword,
 * type, subtype and path end at a space, tab or newline; init likewise; the
 * parameter list starts right after the delimiter of init and ends at a tab
 * or newline. Returns 0 when the line is an entry (four fields or more), 1
 * when it is ignored: a comment ("#" as its first byte), fewer than four
 * fields, or a NULL argument. */
LDAP_API int ldap_process_conf_linedata(LDAP_Conf_File *link, char *databuff);

/* ldap_process_conf_data reads fp to its end, in pieces of at most 511 bytes
 * per line, and appends an entry (an LDAP_Conf_File_Databuff from the C
 * allocator) for every accepted line to the list of head, in file order. The
 * entries are appended only once the whole stream has been read: on failure
 * none is. Returns LDAP_SUCCESS (also when a read error ends the stream);
 * LDAP_PLUG_CONF_NOT_OPENED, reading no further, as soon as the stream holds
 * more than LDAP_CONF_MAX_FILE_BYTES bytes or more than LDAP_CONF_MAX_ENTRIES
 * accepted lines; LDAP_NO_MEMORY; or LDAP_PARAM_ERROR when fp or head is
 * NULL. */
LDAP_API int ldap_process_conf_data(FILE *fp, LDAP_Conf_File *head);

/* ldap_read_conf_file reads the configuration file into the list of head
 * (the registry passes &conf_file) unless the file has been read completely
 * before in this process; once a read completes, conf_file_read is 1 and the
 * file is never read again. Returns LDAP_SUCCESS; LDAP_PLUG_CONF_NOT_OPENED
 * when no file is found, it cannot be opened, or it is past one of the bounds
 * of a read (LDAP_CONF_MAX_FILE_BYTES, LDAP_CONF_MAX_ENTRIES; no entry of
 * this read is then attached); LDAP_NO_MEMORY, with no entry of this read
 * attached; LDAP_LOCK_NOT_OBTAINED; LDAP_PARAM_ERROR for a NULL head.
 * Failed reads leave conf_file_read 0, so the next call tries again. Takes
 * SaslPblockMutex: the caller must not hold it. */
LDAP_API int ldap_read_conf_file(LDAP_Conf_File *head);

/* ldap_conf_eval returns 1 when the entry link (an element of the entry list,
 * reached through its data_ptr) has the keyword, type and subtype of the key
 * search_item (an LDAP_Conf_File *, read through its data), compared byte for
 * byte; 0 otherwise, and when any of the six strings is NULL. */
LDAP_API int ldap_conf_eval(LDAP_Linked_List *link, void *search_item);

/* ldap_conf_entry_get returns the first entry of the list of head that
 * matches search_item as ldap_conf_eval decides, or NULL. The entry belongs to
 * the list. Takes no lock and does not read the file: call it once
 * ldap_read_conf_file has succeeded. */
LDAP_API LDAP_Conf_File *ldap_conf_entry_get(LDAP_Conf_File *head, LDAP_Conf_File *search_item);

/* ldap_is_conf_file_read returns the current value of conf_file_read. */
LDAP_API int ldap_is_conf_file_read(void);

/* ---- The plugin registry ---------------------------------------------------------- */

/* One registered plugin: copies of its description's strings, the SASL bind
 * entry point the plugin stored in its parameter block and the
 * initialisation function that was called. */
typedef struct ldap_gpt {
    LDAP_Linked_List list; /* first member: the record is its own list element */
    LDAP_File_Plugin_Info data;
    void *plugconf_sasl_bind;
    void *plugconf_init_fn;
    int sasl_contract_version; /* what the plugin stored under LDAP_PBLOCK_SASL_PLUGIN_VERSION, 0 for nothing */
} LDAP_GPT;

/* The head of the registry list, one record per type and subtype. Guarded by
 * SaslPblockMutex. */
LDAP_API extern LDAP_Linked_List gpt_table;

/* The handle of the plugin library loaded last (NULL when that load failed).
 * Plugin libraries are never unloaded. Guarded by SaslPblockMutex. */
struct ldap_load_handle; /* the loader's record (internal) */
LDAP_API extern struct ldap_load_handle *pLoadSaslPlugin;

/* ldap_register_plugin loads the library of plugin_info (its path with the
 * extension changed to ".so"), calls its initialisation function (init, or
 * "plugconf_init") with a new parameter block holding the type, and stores a
 * record with copies of the description's strings, the bind entry point and
 * the initialisation function, in place of a record of the same type and
 * subtype (which is released). It is ldap_register_plugin_direct with
 * load_plugin 1. The configuration file is read first; its absence is no
 * error. The caller keeps plugin_info.
 *
 * Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for a NULL plugin_info or one without
 * type or subtype (nothing loaded), or without a path when its library is to
 * be loaded; LDAP_LOCK_NOT_OBTAINED;
 * LDAP_NO_MEMORY; LDAP_PLUG_LIB_NOT_LOADED when the library does not load;
 * LDAP_PLUG_SYMBOL_NOT_RESOLVED when it lacks the initialisation function;
 * LDAP_PLUG_LIB_NOT_INITIALISED when that function returns nonzero;
 * LDAP_OPERATIONS_ERROR when the type cannot be put into the block;
 * LDAP_NO_RESULTS_RETURNED when the plugin stored no bind entry point;
 * LDAP_PLUG_VERSION_MISMATCH when it stored a SASL contract version other
 * than the library's (see the end of this file);
 * LDAP_LOCAL_ERROR when the record cannot be put into the registry. On
 * failure the registry is unchanged (a library that was loaded stays
 * loaded). */
LDAP_API int ldap_register_plugin(LDAP_File_Plugin_Info *plugin_info);

/* ldap_register_plugin_direct is ldap_register_plugin; with load_plugin 0
 * and a plugin of this type and subtype already registered, it loads nothing
 * and calls the initialisation function recorded for that plugin again with a
 * new block, leaves the registry unchanged and returns LDAP_SUCCESS or that
 * call's failure. With load_plugin 0 and no such plugin it registers as
 * ldap_register_plugin does. */
LDAP_API int ldap_register_plugin_direct(LDAP_File_Plugin_Info *plugin_info, int load_plugin);

/* ldap_is_plugin_registered returns 1 when a plugin with the type and subtype
 * of plugin_info->data is registered, else 0. Takes no lock: the caller holds
 * SaslPblockMutex. */
LDAP_API int ldap_is_plugin_registered(LDAP_GPT *plugin_info);

/* ldap_gpt_get returns the registered record with the type and subtype of
 * plugin_info->data (it stays the registry's), or NULL. Takes no lock: the
 * caller holds SaslPblockMutex. */
LDAP_API LDAP_GPT *ldap_gpt_get(LDAP_GPT *plugin_info);

/* ldap_gpt_set puts gpt_item into the registry in place of the record with
 * the same type and subtype, which is released with its strings, or adds it.
 * gpt_item must come from calloc, with strings from the C allocator; on
 * success the registry owns it. Returns LDAP_SUCCESS, or LDAP_LOCAL_ERROR with
 * gpt_item still the caller's. Takes no lock: the caller holds
 * SaslPblockMutex. */
LDAP_API int ldap_gpt_set(LDAP_GPT *gpt_item);

/* ldap_gpt_eval returns 1 when the registry record link has the type and
 * subtype of the key search_key (an LDAP_GPT *), compared byte for byte;
 * 0 otherwise, and when any of the four strings is NULL. */
LDAP_API int ldap_gpt_eval(LDAP_Linked_List *link, void *search_key);

/* ldap_load_plugin loads the library libname with its extension changed to
 * ".so" and makes it the one in pLoadSaslPlugin (a library loaded before
 * stays loaded). Returns LDAP_SUCCESS; LDAP_PLUG_LIB_NOT_LOADED, with
 * pLoadSaslPlugin NULL, when it does not load or the name has no directory
 * part; LDAP_NO_MEMORY; LDAP_PARAM_ERROR for a NULL libname. Takes no lock:
 * the caller holds SaslPblockMutex. */
LDAP_API int ldap_load_plugin(const char *libname);

/* ldap_query_plugin stores in *plugin_info_array a new NULL-terminated array
 * with a copy of the description of every registered plugin, in registry
 * order, or NULL when none is registered. The caller releases it with
 * ldap_free_query_plugin. Returns LDAP_SUCCESS; LDAP_PARAM_ERROR with more
 * than 63 plugins registered or a NULL plugin_info_array (*plugin_info_array
 * untouched); LDAP_NO_MEMORY, with *plugin_info_array untouched when the
 * array itself cannot be had, else holding the entries copied so far (still
 * to be released); LDAP_LOCK_NOT_OBTAINED. */
LDAP_API int ldap_query_plugin(LDAP_File_Plugin_Info ***plugin_info_array);

/* ldap_free_query_plugin releases the array in *plugin_info_array, made by
 * ldap_query_plugin, with its entries and strings, and sets it to NULL; a
 * NULL array is left as it is. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR when
 * plugin_info_array is NULL, or LDAP_LOCK_NOT_OBTAINED. */
LDAP_API int ldap_free_query_plugin(LDAP_File_Plugin_Info ***plugin_info_array);

/* ---- The SASL plugin contract ------------------------------------------------------ */

/* A plugin of type "sasl" runs one SASL mechanism, its subtype (the
 * mechanism name, e.g. "SCRAM-SHA-256"), for ldap_sasl_interactive_bind_s.
 *
 * Versions. Before the initialisation function runs, the registry stores
 * under LDAP_PBLOCK_SASL_LIBRARY_VERSION a pointer to the version of this
 * contract that the library speaks, LDAP_SASL_CONTRACT_VERSION. A plugin
 * that implements this contract stores under LDAP_PBLOCK_SASL_PLUGIN_VERSION
 * a pointer to a static int holding the version it implements, and under
 * LDAP_PBLOCK_SASL_BIND_FN its entry point, of type LDAP_Sasl_Bind_Fn. A
 * plugin that stores a version other than the library's fails its
 * registration with LDAP_PLUG_VERSION_MISMATCH; one that stores no version
 * is registered (the registry takes any plugin), but
 * ldap_sasl_interactive_bind_s refuses to call its entry point, whose type it
 * cannot know, with LDAP_PLUG_VERSION_MISMATCH.
 *
 *     static const int version = LDAP_SASL_CONTRACT_VERSION;
 *     int plugconf_init(LDAP_Pblock *pb)
 *     {
 *         if (plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_PLUGIN_VERSION, (void *)&version) != 0)
 *             return -1;
 *         return plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN, (void *)my_bind);
 *     }
 *
 * The entry point. ldap_sasl_interactive_bind_s calls it, without holding the
 * handle's lock or the registry's, with its own arguments: the handle, the
 * bind DN (never NULL: "" for none), the mechanism name, the server and
 * client controls (may be NULL), the flags (LDAP_SASL_AUTOMATIC,
 * LDAP_SASL_INTERACTIVE or LDAP_SASL_QUIET, with LDAP_SASL_ALLOW_CLEARTEXT
 * possibly added), and the application's interaction callback with its
 * defaults (interact may be NULL: then nothing can be asked). Everything it
 * is given stays the caller's and is valid during the call only.
 *
 * The plugin runs the whole exchange on the handle and returns
 * LDAP_SUCCESS once the server has answered the last step with success,
 * else a result code: the server's (e.g. LDAP_INVALID_CREDENTIALS), the
 * failure of a library call, the code the callback returned (e.g.
 * LDAP_USER_CANCELLED), or one of its own (LDAP_LOCAL_ERROR,
 * LDAP_PLUG_BIND_FAILED). It may use:
 *   - ldap_sasl_bind_step, which sends one BindRequest, waits for its
 *     BindResponse within the handle's operation timeout and checks it as
 *     the library's own mechanisms do (message id, challenge of at most
 *     LDAP_SASL_MAX_CHALLENGE bytes); the recommended call;
 *   - ldap_sasl_bind and ldap_sasl_bind_s, ldap_result and
 *     ldap_parse_sasl_bind_result, when it wants to wait itself (then those
 *     checks are its own).
 * A mechanism that binds to the TLS channel takes the kind the application
 * asked for from LDAP_OPT_X_SASL_CBINDING (ldap_get_option) and the data of
 * the connection from ldap_get_channel_binding (ldap_connect first on a
 * handle not yet connected).
 * Every step but the last is answered with LDAP_SASL_BIND_IN_PROGRESS and a
 * challenge, which the plugin releases with ber_bvfree after wiping it. It
 * must not call ldap_sasl_interactive_bind_s on the same handle, nor the
 * registry while it is called from ldap_register_plugin.
 *
 * Secrets. Passwords the callback hands over and every secret a mechanism
 * derives stay out of traces, logs and error texts and are wiped
 * (explicit_bzero) before their memory is released. What the callback
 * stores in the result fields of the records belongs to the application.
 *
 * After a failure the library leaves the handle unbound (see
 * ldap_sasl_interactive_bind_s): the plugin need not, and must not, send
 * anything further itself once it has decided to fail. */
#define LDAP_SASL_CONTRACT_VERSION 1

typedef int (*LDAP_Sasl_Bind_Fn)(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact,
                                 void *defaults);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_PLUGCONF_H */
