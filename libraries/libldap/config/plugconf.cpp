// plugconf.cpp: the plugin configuration file and the plugin registry.
//
// The configuration file "ldap.conf" lists plugin libraries, one entry a
// line; it is found in the directory of QORLDAP_CONF, in /etc or in
// /usr/ldap, and read once per process into a list of entries that lives as
// long as the process. The registry keeps one record per plugin type and
// subtype: registering loads the plugin's shared library, calls its
// initialisation function with a parameter block and stores copies of the
// plugin's description with the bind entry point the plugin put into the
// block. SaslPblockMutex serialises the reading of the file and every
// registry operation; the flag conf_file_read is published with release
// ordering once the entry list is complete, so that a thread that sees it set
// without the lock also sees every entry. A read is bounded: it refuses a
// file of more than LDAP_CONF_MAX_FILE_BYTES bytes or LDAP_CONF_MAX_ENTRIES
// entries, and each entry takes a block only as long as its line.
#include "plugconf.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "conffile.h"
#include "memory.h"
#include "pathenv.h"
#include "trace.h"

extern "C" {
LDAP_API LDAP_Conf_File conf_file;
LDAP_API int conf_file_read;
LDAP_API LDAP_Linked_List gpt_table;
LDAP_API pLoadHandle pLoadSaslPlugin;
}

namespace {

using qorldap::CharPtr;
using qorldap::dup_string;

constexpr char kFieldDelimiters[] = " \t\n";
constexpr char kParamDelimiters[] = "\t\n";
constexpr int kMaxListedPlugins = 63;
constexpr size_t kMaxConfBytes = LDAP_CONF_MAX_FILE_BYTES;
constexpr int kMaxConfEntries = LDAP_CONF_MAX_ENTRIES;

// An entry's text follows its LDAP_Conf_File, where the data member of an
// LDAP_Conf_File_Databuff lies.
constexpr size_t kEntryTextOffset = offsetof(LDAP_Conf_File_Databuff, data);
static_assert(kEntryTextOffset == sizeof(LDAP_Conf_File), "an entry's text follows its LDAP_Conf_File");

// The strings of a plugin description, in the order they are copied.
constexpr char *LDAP_File_Plugin_Info::*kInfoFields[] = {
    &LDAP_File_Plugin_Info::type, &LDAP_File_Plugin_Info::subtype, &LDAP_File_Plugin_Info::path,
    &LDAP_File_Plugin_Info::init, &LDAP_File_Plugin_Info::paramlist};

// ---- The flag -------------------------------------------------------------------

int load_conf_file_read() {
    return std::atomic_ref<int>(conf_file_read).load(std::memory_order_acquire);
}

void store_conf_file_read(int value) {
    std::atomic_ref<int>(conf_file_read).store(value, std::memory_order_release);
}

// ---- SaslPblockMutex --------------------------------------------------------------

// Holds SaslPblockMutex, taken after the named mutexes are made ready, for
// the life of the object; held() is false when either step failed.
class RegistryLock {
  public:
    RegistryLock() : held_(ldap_init_all_mutex() == 0 && ldap_mutex_lock(&SaslPblockMutex) == 0) {}
    ~RegistryLock() {
        if (held_) ldap_mutex_unlock(&SaslPblockMutex);
    }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

// ---- Configuration file ---------------------------------------------------------

// The next field of the line at *cursor, as strtok_r finds it: leading
// delimiters are skipped, the delimiter that ends the field is overwritten
// with NUL and *cursor moves past it. nullptr when no field is left.
char *next_field(char **cursor, const char *delimiters) {
    char *start = *cursor + std::strspn(*cursor, delimiters);
    if (*start == '\0') {
        *cursor = start;
        return nullptr;
    }
    char *end = start + std::strcspn(start, delimiters);
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return start;
}

// Releases the line blocks of a list of entries that was never published.
void release_entries(LDAP_Linked_List *list) {
    LDAP_Linked_List *node = list->next;
    while (node != nullptr) {
        LDAP_Linked_List *next = node->next;
        std::free(node);  // the node starts its entry's block
        node = next;
    }
    *list = LDAP_Linked_List{};
}

// Reads the next piece of a line from fp into buf as fgets does: up to and
// including a newline, at most size - 1 bytes, then a NUL. Adds the bytes
// read (NUL bytes among them included) to *total. False when nothing was
// left to read. The caller holds the stream's lock.
bool read_piece(FILE *fp, char *buf, size_t size, size_t *total) {
    size_t n = 0;
    while (n + 1 < size) {
        int c = getc_unlocked(fp);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    *total += n;
    return n > 0;
}

// Holds a stream's lock for the life of the object.
class StreamLock {
  public:
    explicit StreamLock(FILE *fp) : fp_(fp) { flockfile(fp_); }
    ~StreamLock() { funlockfile(fp_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

  private:
    FILE *fp_;
};

// A new entry block for the line in text, which parsed holds split into its
// fields (text is text_len bytes up to its NUL, before the split): the entry
// followed by a copy of the split line, as long as the line and no longer,
// with the fields pointing into the copy. nullptr when memory runs out.
LDAP_Conf_File *new_entry(const LDAP_Conf_File &parsed, const char *text, size_t text_len) {
    auto *block = static_cast<unsigned char *>(std::malloc(kEntryTextOffset + text_len + 1));
    if (block == nullptr) return nullptr;
    char *copy = reinterpret_cast<char *>(block + kEntryTextOffset);
    std::memcpy(copy, text, text_len + 1);
    auto *entry = reinterpret_cast<LDAP_Conf_File *>(block);
    *entry = parsed;
    LDAP_Conf_File_Data *d = &entry->data;
    for (char **field : {&d->keyword, &d->plugin_info.type, &d->plugin_info.subtype, &d->plugin_info.path,
                         &d->plugin_info.init, &d->plugin_info.paramlist}) {
        if (*field != nullptr) *field = copy + (*field - text);
    }
    entry->list = LDAP_Linked_List{};
    entry->list.data_ptr = d;
    return entry;
}

// Moves the entries of pending, in order, to the end of the list of head.
void append_entries(LDAP_Conf_File *head, LDAP_Linked_List *pending) {
    LDAP_Linked_List *node = pending->next;
    while (node != nullptr) {
        LDAP_Linked_List *next = node->next;
        ldap_link_attach(&head->list, node);
        node = next;
    }
    *pending = LDAP_Linked_List{};
}

// ---- Registry -------------------------------------------------------------------

void release_info_strings(LDAP_File_Plugin_Info *info) {
    for (auto field : kInfoFields) {
        std::free(info->*field);
        info->*field = nullptr;
    }
}

// Copies every present string of from into to; false at the first copy that
// fails, with the copies made so far left in to.
bool copy_info_strings(LDAP_File_Plugin_Info *to, const LDAP_File_Plugin_Info *from) {
    for (auto field : kInfoFields) {
        if (from->*field == nullptr) continue;
        to->*field = dup_string(from->*field);
        if (to->*field == nullptr) return false;
    }
    return true;
}

void release_record(LDAP_GPT *record) {
    release_info_strings(&record->data);
    std::free(record);
}

using RecordPtr = qorldap::unique_with<LDAP_GPT, release_record>;
using PblockPtr = qorldap::unique_with<LDAP_Pblock, plugconf_pblock_free>;

// The initialisation function to call: the one recorded for an already
// registered plugin, else the one of the library just loaded.
LDAP_Plugin_Init_Fn resolve_init(const LDAP_File_Plugin_Info *info, const LDAP_GPT *registered) {
    void *address = registered != nullptr
                        ? registered->plugconf_init_fn
                        : ldapGetSymAddress(pLoadSaslPlugin,
                                            info->init != nullptr ? info->init : LDAP_PLUGIN_DEFAULT_INIT);
    return reinterpret_cast<LDAP_Plugin_Init_Fn>(address);
}

// The SASL contract version the library speaks, handed to every plugin.
constexpr int kSaslContractVersion = LDAP_SASL_CONTRACT_VERSION;

// The SASL contract version the plugin stored in block: 0 when it stored
// none, -1 when it stored one other than the library's.
int plugin_contract_version(LDAP_Pblock *block) {
    void *stored = nullptr;
    if (plugconf_pblock_get(block, LDAP_PBLOCK_SASL_PLUGIN_VERSION, &stored) != 0 || stored == nullptr) return 0;
    int version = *static_cast<const int *>(stored);
    return version == kSaslContractVersion ? version : -1;
}

// A new record holding copies of info's strings, the two entry points and
// the contract version.
int make_record(const LDAP_File_Plugin_Info *info, void *bind_fn, LDAP_Plugin_Init_Fn init_fn, int version,
                RecordPtr *out) {
    RecordPtr record(static_cast<LDAP_GPT *>(std::calloc(1, sizeof(LDAP_GPT))));
    if (!record) return LDAP_NO_MEMORY;
    if (!copy_info_strings(&record->data, info)) return LDAP_NO_MEMORY;
    record->plugconf_sasl_bind = bind_fn;
    record->plugconf_init_fn = reinterpret_cast<void *>(init_fn);
    record->sasl_contract_version = version;
    *out = std::move(record);
    return LDAP_SUCCESS;
}

// The registration proper, with SaslPblockMutex held.
int register_locked(LDAP_File_Plugin_Info *info, int load_plugin) {
    LDAP_GPT key{};
    key.data.type = info->type;
    key.data.subtype = info->subtype;
    // With load_plugin 0 an already registered plugin is initialised again
    // through the function recorded for it; pLoadSaslPlugin may name another
    // plugin's library by now.
    LDAP_GPT *registered = load_plugin == 0 ? ldap_gpt_get(&key) : nullptr;
    if (registered == nullptr) load_plugin = 1;

    PblockPtr block(plugconf_pblock_new());
    if (!block) return LDAP_NO_MEMORY;
    if (plugconf_pblock_set(block.get(), LDAP_PBLOCK_PLUGIN_TYPE, info->type) != 0 ||
        plugconf_pblock_set(block.get(), LDAP_PBLOCK_SASL_LIBRARY_VERSION,
                            const_cast<int *>(&kSaslContractVersion)) != 0) {
        return LDAP_OPERATIONS_ERROR;
    }
    if (load_plugin != 0) {
        int rc = ldap_load_plugin(info->path);
        if (rc != LDAP_SUCCESS) return rc;
    }
    LDAP_Plugin_Init_Fn init_fn = resolve_init(info, registered);
    if (init_fn == nullptr) return LDAP_PLUG_SYMBOL_NOT_RESOLVED;
    if (init_fn(block.get()) != 0) return LDAP_PLUG_LIB_NOT_INITIALISED;
    if (load_plugin == 0) return LDAP_SUCCESS;

    void *bind_fn = nullptr;
    int rc = plugconf_pblock_get(block.get(), LDAP_PBLOCK_SASL_BIND_FN, &bind_fn);
    if (rc != 0) return rc;
    int version = plugin_contract_version(block.get());
    if (version < 0) return LDAP_PLUG_VERSION_MISMATCH;
    RecordPtr record;
    rc = make_record(info, bind_fn, init_fn, version, &record);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_gpt_set(record.get());
    if (rc == LDAP_SUCCESS) record.release();  // now the registry's
    return rc;
}

// Fills the zero-filled array with copies of count registry records; stops
// at the first allocation that fails.
int copy_listing(LDAP_File_Plugin_Info **array, int count) {
    LDAP_Linked_List *node = gpt_table.next;
    for (int i = 0; i < count && node != nullptr; i++, node = node->next) {
        array[i] = static_cast<LDAP_File_Plugin_Info *>(std::calloc(1, sizeof(LDAP_File_Plugin_Info)));
        if (array[i] == nullptr) return LDAP_NO_MEMORY;
        if (!copy_info_strings(array[i], &reinterpret_cast<LDAP_GPT *>(node)->data)) {
            return LDAP_NO_MEMORY;
        }
    }
    return LDAP_SUCCESS;
}

}  // namespace

extern "C" {

// ---- Configuration file -------------------------------------------------------------

LDAP_API char *ldap_get_default_config_path(char slash) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_get_default_config_path() called\n");
    size_t size = std::strlen("/usr/ldap") + std::strlen("etc") + 8;
    char *path = static_cast<char *>(std::malloc(size));
    if (path == nullptr) return nullptr;
    std::snprintf(path, size, "%s%c%s", "/usr/ldap", slash, "etc");
    return path;
}

LDAP_API char *ldap_locate_conf_file(void) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_locate_conf_file() called\n");
    // The first step is ldap_locate_config_file's, the directory of
    // QORLDAP_CONF; unlike it, a path that cannot be built ends the search.
    const char *dirs[] = {std::getenv(qorldap::kConfDirVariable), "/etc", "/usr/ldap"};
    for (const char *dir : dirs) {
        bool failed = false;
        char *found = qorldap::conf_file_in(dir, &failed);
        if (found != nullptr || failed) return found;
    }
    return nullptr;
}

LDAP_API FILE *ldap_open_conf_file(void) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_open_conf_file()\n");
    CharPtr path(ldap_locate_conf_file());
    if (!path) return nullptr;
    return std::fopen(path.get(), "r");
}

LDAP_API int ldap_process_conf_linedata(LDAP_Conf_File *link, char *databuff) {
    if (link == nullptr || databuff == nullptr) return 1;
    LDAP_Conf_File_Data *data = &link->data;
    *data = LDAP_Conf_File_Data{};
    if (databuff[0] == '#') return 1;
    char *cursor = databuff;
    char **required[] = {&data->keyword, &data->plugin_info.type, &data->plugin_info.subtype,
                         &data->plugin_info.path};
    for (char **field : required) {
        *field = next_field(&cursor, kFieldDelimiters);
        if (*field == nullptr) return 1;
    }
    data->plugin_info.init = next_field(&cursor, kFieldDelimiters);
    if (data->plugin_info.init == nullptr) return 0;
    data->plugin_info.paramlist = next_field(&cursor, kParamDelimiters);
    return 0;
}

LDAP_API int ldap_process_conf_data(FILE *fp, LDAP_Conf_File *head) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_process_conf_data()\n");
    if (fp == nullptr || head == nullptr) return LDAP_PARAM_ERROR;
    // Entries are gathered here and published together, so that a read that
    // fails part-way leaves none of them behind for the next read to repeat.
    LDAP_Linked_List pending{};
    StreamLock stream(fp);
    char line[LDAP_CONF_LINE_SIZE];
    size_t bytes = 0;
    int entries = 0;
    while (read_piece(fp, line, sizeof line, &bytes)) {
        if (bytes > kMaxConfBytes) {
            LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_process_conf_data(): more than %zu bytes\n", kMaxConfBytes);
            release_entries(&pending);
            return LDAP_PLUG_CONF_NOT_OPENED;
        }
        size_t line_len = std::strlen(line);
        LDAP_Conf_File parsed{};
        if (ldap_process_conf_linedata(&parsed, line) != 0) continue;
        if (++entries > kMaxConfEntries) {
            LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_process_conf_data(): more than %d entries\n", kMaxConfEntries);
            release_entries(&pending);
            return LDAP_PLUG_CONF_NOT_OPENED;
        }
        LDAP_Conf_File *entry = new_entry(parsed, line, line_len);
        if (entry == nullptr) {
            release_entries(&pending);
            return LDAP_NO_MEMORY;
        }
        ldap_link_attach(&pending, &entry->list);
    }
    append_entries(head, &pending);
    return LDAP_SUCCESS;
}

LDAP_API int ldap_read_conf_file(LDAP_Conf_File *head) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_read_conf_file()\n");
    if (load_conf_file_read() == 1) return LDAP_SUCCESS;
    if (head == nullptr) return LDAP_PARAM_ERROR;
    RegistryLock lock;
    if (!lock.held()) return LDAP_LOCK_NOT_OBTAINED;
    if (load_conf_file_read() == 1) return LDAP_SUCCESS;
    FILE *fp = ldap_open_conf_file();
    if (fp == nullptr) return LDAP_PLUG_CONF_NOT_OPENED;
    int rc = ldap_process_conf_data(fp, head);
    std::fclose(fp);
    if (rc == LDAP_SUCCESS) store_conf_file_read(1);
    return rc;
}

LDAP_API int ldap_conf_eval(LDAP_Linked_List *link, void *search_item) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_conf_eval()\n");
    if (link == nullptr || link->data_ptr == nullptr || search_item == nullptr) return 0;
    const auto *entry = static_cast<const LDAP_Conf_File_Data *>(link->data_ptr);
    const auto *key = &static_cast<const LDAP_Conf_File *>(search_item)->data;
    const char *pairs[][2] = {{entry->keyword, key->keyword},
                              {entry->plugin_info.type, key->plugin_info.type},
                              {entry->plugin_info.subtype, key->plugin_info.subtype}};
    for (const auto &pair : pairs) {
        if (pair[0] == nullptr || pair[1] == nullptr || std::strcmp(pair[0], pair[1]) != 0) return 0;
    }
    return 1;
}

LDAP_API LDAP_Conf_File *ldap_conf_entry_get(LDAP_Conf_File *head, LDAP_Conf_File *search_item) {
    if (head == nullptr || search_item == nullptr) return nullptr;
    LDAP_Linked_List *found = nullptr;
    if (ldap_link_get(ldap_conf_eval, &head->list, search_item, &found) != 0) return nullptr;
    return reinterpret_cast<LDAP_Conf_File *>(found);
}

LDAP_API int ldap_is_conf_file_read(void) {
    return load_conf_file_read();
}

// ---- Registry ---------------------------------------------------------------------

LDAP_API int ldap_gpt_eval(LDAP_Linked_List *link, void *search_key) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_gpt_eval()\n");
    if (link == nullptr || search_key == nullptr) return 0;
    const LDAP_File_Plugin_Info *have = &reinterpret_cast<LDAP_GPT *>(link)->data;
    const LDAP_File_Plugin_Info *want = &static_cast<LDAP_GPT *>(search_key)->data;
    if (have->type == nullptr || have->subtype == nullptr || want->type == nullptr ||
        want->subtype == nullptr) {
        return 0;
    }
    return std::strcmp(have->type, want->type) == 0 && std::strcmp(have->subtype, want->subtype) == 0
               ? 1
               : 0;
}

LDAP_API LDAP_GPT *ldap_gpt_get(LDAP_GPT *plugin_info) {
    if (plugin_info == nullptr) return nullptr;
    LDAP_Linked_List *found = nullptr;
    if (ldap_link_get(ldap_gpt_eval, &gpt_table, plugin_info, &found) != 0) return nullptr;
    return reinterpret_cast<LDAP_GPT *>(found);
}

LDAP_API int ldap_is_plugin_registered(LDAP_GPT *plugin_info) {
    return ldap_gpt_get(plugin_info) != nullptr ? 1 : 0;
}

LDAP_API int ldap_gpt_set(LDAP_GPT *gpt_item) {
    if (gpt_item == nullptr) return LDAP_LOCAL_ERROR;
    LDAP_Linked_List *replaced = nullptr;
    if (ldap_link_replace(ldap_gpt_eval, &gpt_table, &replaced, gpt_item, &gpt_item->list) != 0) {
        return LDAP_LOCAL_ERROR;
    }
    if (replaced != nullptr) release_record(reinterpret_cast<LDAP_GPT *>(replaced));
    return LDAP_SUCCESS;
}

LDAP_API int ldap_load_plugin(const char *libname) {
    if (libname == nullptr) return LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_load_plugin(): %s\n", libname);
    CharPtr name(ldap_change_extension(libname, '.', "so"));
    if (!name) return LDAP_NO_MEMORY;
    // The handle record of the library loaded before is released, the
    // library itself stays loaded: records in the registry point into it.
    std::free(pLoadSaslPlugin);
    pLoadSaslPlugin = nullptr;
    // Only the named file is loaded: a bare name would be searched for in the
    // loader's directories.
    if (std::strchr(name.get(), '/') == nullptr) return LDAP_PLUG_LIB_NOT_LOADED;
    pLoadSaslPlugin = ldapLoadLib(name.get(), 0);
    return pLoadSaslPlugin != nullptr ? LDAP_SUCCESS : LDAP_PLUG_LIB_NOT_LOADED;
}

LDAP_API int ldap_register_plugin_direct(LDAP_File_Plugin_Info *plugin_info, int load_plugin) {
    if (ldap_debug != 0 && plugin_info != nullptr && plugin_info->type != nullptr &&
        plugin_info->subtype != nullptr && plugin_info->path != nullptr) {
        PrintDebug(LDAP_DEBUG_TRACE, "ldap_register_plugin()\ntype=%s  subtype=%s  path=%s\n",
                   plugin_info->type, plugin_info->subtype, plugin_info->path);
    }
    if (plugin_info == nullptr || plugin_info->type == nullptr || plugin_info->subtype == nullptr) {
        return LDAP_PARAM_ERROR;
    }
    ldap_read_conf_file(&conf_file);  // no configuration file is no error here
    RegistryLock lock;
    if (!lock.held()) return LDAP_LOCK_NOT_OBTAINED;
    return register_locked(plugin_info, load_plugin);
}

LDAP_API int ldap_register_plugin(LDAP_File_Plugin_Info *plugin_info) {
    return ldap_register_plugin_direct(plugin_info, 1);
}

LDAP_API int ldap_query_plugin(LDAP_File_Plugin_Info ***plugin_info_array) {
    if (plugin_info_array == nullptr) return LDAP_PARAM_ERROR;
    RegistryLock lock;
    if (!lock.held()) return LDAP_LOCK_NOT_OBTAINED;
    int count = ldap_link_count(&gpt_table);
    if (count == 0) {
        *plugin_info_array = nullptr;
        return LDAP_SUCCESS;
    }
    if (count > kMaxListedPlugins) return LDAP_PARAM_ERROR;
    auto **array = static_cast<LDAP_File_Plugin_Info **>(
        std::calloc(static_cast<size_t>(count) + 1, sizeof(LDAP_File_Plugin_Info *)));
    if (array == nullptr) return LDAP_NO_MEMORY;
    int rc = copy_listing(array, count);
    *plugin_info_array = array;  // also when partly filled: it is NULL-terminated
    return rc;
}

LDAP_API int ldap_free_query_plugin(LDAP_File_Plugin_Info ***plugin_info_array) {
    if (plugin_info_array == nullptr) return LDAP_PARAM_ERROR;
    RegistryLock lock;
    if (!lock.held()) return LDAP_LOCK_NOT_OBTAINED;
    LDAP_File_Plugin_Info **array = *plugin_info_array;
    if (array == nullptr) return LDAP_SUCCESS;
    for (LDAP_File_Plugin_Info **entry = array; *entry != nullptr; entry++) {
        release_info_strings(*entry);
        std::free(*entry);
    }
    std::free(array);
    *plugin_info_array = nullptr;
    return LDAP_SUCCESS;
}

}  // extern "C"
