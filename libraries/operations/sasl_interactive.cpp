// sasl_interactive.cpp: SASL authentication as a whole exchange. The driver
// checks the mechanism name, finds who runs the mechanism (a plugin of the
// registry, registered from the configuration file on first use, else the
// library itself), refuses mechanisms that send passwords as they are over an
// unprotected connection, runs the exchange and leaves the handle unbound
// when it fails half-way. The step, one BindRequest and its checked
// BindResponse, is shared by the built-in mechanisms and the plugins.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "callframe.h"
#include "lderror.h"
#include "memory.h"
#include "plugconf.h"
#include "queue.h"
#include "sasl_internal.h"
#include "syntax.h"
#include "trace.h"

namespace qorldap {

namespace {

constexpr size_t kMaxMechanismName = 20;
constexpr char kSaslType[] = "sasl";
constexpr char kConfKeyword[] = "plugin";

// The exchange followed on this thread (see follow_exchange). Plain data:
// no constructor runs for it.
thread_local LDAP *followed_ld = nullptr;
thread_local ExchangeState followed_state = ExchangeState::kIdle;

void note_step(LDAP *ld, ExchangeState state) noexcept {
    if (followed_ld == ld && ld != nullptr) followed_state = state;
}

// RFC 4422 3.1: 1 to 20 characters of upper-case letters, digits, '-', '_'.
bool valid_mechanism_name(const char *name) noexcept {
    if (name == nullptr) return false;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; p++, n++) {
        if (n == kMaxMechanismName) return false;
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return n > 0;
}

// Mechanisms that send the password as it is.
bool sends_cleartext(const char *mechanism) noexcept {
    return std::strcmp(mechanism, "PLAIN") == 0 || std::strcmp(mechanism, "LOGIN") == 0;
}

// The plugin that runs a mechanism, as found in the registry.
struct FoundPlugin {
    LDAP_Sasl_Bind_Fn fn = nullptr;
    int version = 0;
};

// Looks mechanism up in the registry: 1 when found (copied into *found), 0
// when not, or a failure to take the registry's lock.
int lookup(const char *mechanism, FoundPlugin *found) noexcept {
    if (ldap_init_all_mutex() != 0 || ldap_mutex_lock(&SaslPblockMutex) != 0) return -LDAP_LOCK_NOT_OBTAINED;
    LDAP_GPT key{};
    key.data.type = const_cast<char *>(kSaslType);
    key.data.subtype = const_cast<char *>(mechanism);
    const LDAP_GPT *record = ldap_gpt_get(&key);
    if (record != nullptr) {
        found->fn = reinterpret_cast<LDAP_Sasl_Bind_Fn>(record->plugconf_sasl_bind);
        found->version = record->sasl_contract_version;
    }
    ldap_mutex_unlock(&SaslPblockMutex);
    return record != nullptr ? 1 : 0;
}

// Finds the plugin for mechanism, registering it from the configuration
// file when the registry does not know it yet. Returns 1 with *found set, 0
// when no plugin serves the mechanism, or minus the failure of the
// registration.
int find_plugin(const char *mechanism, FoundPlugin *found) noexcept {
    int rc = lookup(mechanism, found);
    if (rc != 0) return rc;
    if (ldap_read_conf_file(&conf_file) != LDAP_SUCCESS) return 0;  // no file: no plugins
    LDAP_Conf_File key{};
    key.data.keyword = const_cast<char *>(kConfKeyword);
    key.data.plugin_info.type = const_cast<char *>(kSaslType);
    key.data.plugin_info.subtype = const_cast<char *>(mechanism);
    LDAP_Conf_File *entry = ldap_conf_entry_get(&conf_file, &key);
    if (entry == nullptr) return 0;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind_s: registering %s from the configuration file\n",
               mechanism);
    rc = ldap_register_plugin(&entry->data.plugin_info);
    if (rc != LDAP_SUCCESS) return -rc;
    return lookup(mechanism, found);
}

// Leaves ld unbound after an exchange that failed half-way: closes the
// connection (the server forgets the exchange) and keeps code in the handle.
void unbind_after_failure(LDAP *ld, int code) noexcept {
    HandleFrame frame(ld);
    if (!frame.valid()) return;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind_s: closing the connection after %d\n", code);
    qorldap::forget_bind(ld);
    ldap_close_connection(ld);
    ld->ld_errno = code;
}

// The application's interaction as the mechanism sees it: each round goes
// to the application's callback, and the identities and the realm it
// answers are kept (never a password), for the handle's bind state.
struct Recorder {
    LDAPSaslInteractProc *interact;
    void *defaults;
    SecretBytes authcid, authzid, realm;
    bool has_authcid = false, has_authzid = false, has_realm = false;
};

int recording_interact(LDAP *ld, unsigned flags, void *defaults, void *in) {
    auto *rec = static_cast<Recorder *>(defaults);
    int rc = rec->interact(ld, flags, rec->defaults, in);
    if (rc != LDAP_SUCCESS) return rc;
    for (auto *r = static_cast<LDAPSaslInteract *>(in); r->id != LDAP_SASL_CB_LIST_END; r++) {
        SecretBytes *kept = r->id == LDAP_SASL_CB_AUTHNAME ? &rec->authcid
                            : r->id == LDAP_SASL_CB_USER   ? &rec->authzid
                            : r->id == LDAP_SASL_CB_GETREALM ? &rec->realm
                                                             : nullptr;
        if (kept == nullptr) continue;
        const void *answer = r->result;
        size_t len = r->len;
        if (answer == nullptr && r->defresult != nullptr) {
            answer = r->defresult;
            len = std::strlen(r->defresult);
        }
        if (answer == nullptr) continue;
        // An answer that cannot be kept only leaves the bind state without it.
        bool *has = kept == &rec->authcid ? &rec->has_authcid : kept == &rec->authzid ? &rec->has_authzid
                                                                                     : &rec->has_realm;
        *has = kept->assign(answer, len);
    }
    return LDAP_SUCCESS;
}

// Replaces the handle's SASL bind state: cleared, then, after a success,
// the mechanism and what the interaction answered. An identity that holds
// a NUL is kept up to it; one that cannot be copied is left out.
void record_bind(LDAP *ld, const char *mechanism, const Recorder *rec) noexcept {
    HandleFrame frame(ld);
    if (!frame.valid()) return;
    ldapreq *state = exchange_state(ld);
    if (state == nullptr) return;
    SaslBindState &bound = state->sasl_bind;
    bound.clear();
    if (rec == nullptr) return;
    bound.mechanism = dup_string(mechanism);
    if (rec->has_authcid) bound.authcid = dup_string(rec->authcid.data());
    if (rec->has_authzid) bound.authzid = dup_string(rec->authzid.data());
    if (rec->has_realm) bound.realm = dup_string(rec->realm.data());
}

// The handle's SASL security properties, and whether they let mechanism
// run over the connection as it is protected. LDAP_SUCCESS or the refusal,
// recorded in the handle.
int check_security(LDAP *ld, const char *mechanism, unsigned flags) noexcept {
    SaslSecurity sasl;
    {
        HandleFrame frame(ld);
        if (!frame.valid()) return frame.refusal();
        ldapreq *state = exchange_state(ld);
        if (state == nullptr) return set_error(ld, LDAP_NO_MEMORY);
        sasl = state->options.sasl;
    }
    if ((sasl.flags & QORLDAP_SECPROP_NOANONYMOUS) != 0 && std::strcmp(mechanism, "ANONYMOUS") == 0) {
        return set_error_text(ld, LDAP_INAPPROPRIATE_AUTH, "The security properties refuse anonymous mechanisms");
    }
    bool open_to_passive = sends_cleartext(mechanism);
    bool strict = (sasl.flags & (QORLDAP_SECPROP_NOPLAIN | QORLDAP_SECPROP_NOACTIVE)) != 0;
    bool wants_layer = sasl.ssf_min > 0;
    if (!wants_layer && !(open_to_passive && (strict || (flags & LDAP_SASL_ALLOW_CLEARTEXT) == 0))) {
        return LDAP_SUCCESS;
    }
    // A Unix-domain socket never leaves the machine: the password crosses
    // no network, and the socket counts for a strength of kLocalSsf.
    Protection protection = connection_protection(ld);
    if (protection == Protection::kTls) return LDAP_SUCCESS;
    if (protection == Protection::kLocal && sasl.ssf_min <= kLocalSsf) return LDAP_SUCCESS;
    if (wants_layer) {
        return set_error_text(ld, LDAP_CONFIDENTIALITY_REQUIRED,
                              protection == Protection::kLocal
                                  ? "The security properties ask for more strength than a local socket gives"
                                  : "The security properties ask for a security layer, which only TLS or a local "
                                    "socket gives here");
    }
    return set_error_text(ld, LDAP_CONFIDENTIALITY_REQUIRED,
                          "The mechanism sends the password as it is: it needs a connection secured by TLS or a local socket");
}

// Runs the mechanism through a plugin (*by_plugin set) or the library.
int run_mechanism(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                  LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact, void *defaults,
                  bool *by_plugin) noexcept {
    FoundPlugin plugin;
    int found = find_plugin(mechanism, &plugin);
    if (found < 0) return qorldap::set_error_text(ld, -found, "The plugin of the mechanism could not be registered");
    if (found == 0) {
        int rc = run_builtin(ld, dn, mechanism, serverctrls, clientctrls, flags, interact, defaults);
        if (rc == LDAP_AUTH_UNKNOWN && exchange_state_of(ld) == ExchangeState::kIdle) {
            return qorldap::set_error_text(ld, rc, "No plugin and no built-in mechanism of that name");
        }
        return rc;
    }
    if (plugin.version != LDAP_SASL_CONTRACT_VERSION || plugin.fn == nullptr) {
        return qorldap::set_error_text(ld, LDAP_PLUG_VERSION_MISMATCH,
                                       "The plugin does not implement this SASL contract version");
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind_s: %s through its plugin\n", mechanism);
    *by_plugin = true;
    int rc = plugin.fn(ld, dn, mechanism, serverctrls, clientctrls, flags, interact, defaults);
    if (rc != LDAP_SUCCESS && ldap_get_errno(ld) == LDAP_SUCCESS) qorldap::set_error_text(ld, rc, nullptr);
    return rc;
}

// ---- The mechanism list (LDAP_OPT_X_SASL_MECHLIST) --------------------------------

// A list handed out: its NULL-terminated names, in one block with their
// strings. Lists are never released, as callers keep them without freeing
// them; one that a new registration made out of date stays behind the
// current one, in the chain of older.
struct MechList {
    char **names;
    size_t count;
    MechList *older;
};

// The current list, guarded by SaslPblockMutex. Plain data: no constructor.
MechList *current_mechlist = nullptr;

constexpr const char *kBuiltinMechanisms[] = {"EXTERNAL", "PLAIN"};

// Appends name to names (room for cap) when it is a valid mechanism name
// that names does not hold yet.
void add_mechanism(const char **names, size_t *count, size_t cap, const char *name) noexcept {
    if (!valid_mechanism_name(name) || *count == cap) return;
    for (size_t i = 0; i < *count; i++) {
        if (std::strcmp(names[i], name) == 0) return;
    }
    names[(*count)++] = name;
}

bool same_names(const MechList *list, const char *const *names, size_t count) noexcept {
    if (list == nullptr || list->count != count) return false;
    for (size_t i = 0; i < count; i++) {
        if (std::strcmp(list->names[i], names[i]) != 0) return false;
    }
    return true;
}

// A new list of the count names in one block from the C allocator, or NULL.
MechList *new_mechlist(const char *const *names, size_t count) noexcept {
    size_t bytes = sizeof(MechList) + (count + 1) * sizeof(char *);
    for (size_t i = 0; i < count; i++) bytes += std::strlen(names[i]) + 1;
    void *block = std::malloc(bytes);
    if (block == nullptr) return nullptr;
    auto *list = static_cast<MechList *>(block);
    list->names = reinterpret_cast<char **>(list + 1);
    list->count = count;
    list->older = nullptr;
    char *text = reinterpret_cast<char *>(list->names + count + 1);
    for (size_t i = 0; i < count; i++) {
        size_t n = std::strlen(names[i]) + 1;
        std::memcpy(text, names[i], n);
        list->names[i] = text;
        text += n;
    }
    list->names[count] = nullptr;
    return list;
}

// The list with SaslPblockMutex held: the built-in mechanisms, then those
// of the registry's SASL plugins that a bind can call.
int mechlist_locked(char ***out) noexcept {
    size_t cap = std::size(kBuiltinMechanisms) + static_cast<size_t>(ldap_link_count(&gpt_table));
    CharPtr block(static_cast<char *>(std::malloc(cap * sizeof(const char *))));
    if (block == nullptr) return LDAP_NO_MEMORY;
    auto **names = reinterpret_cast<const char **>(block.get());
    size_t count = 0;
    for (const char *name : kBuiltinMechanisms) add_mechanism(names, &count, cap, name);
    for (LDAP_Linked_List *p = gpt_table.next; p != nullptr; p = p->next) {
        const auto *record = reinterpret_cast<const LDAP_GPT *>(p);
        if (record->data.type == nullptr || std::strcmp(record->data.type, kSaslType) != 0 ||
            record->plugconf_sasl_bind == nullptr || record->sasl_contract_version != LDAP_SASL_CONTRACT_VERSION)
            continue;
        add_mechanism(names, &count, cap, record->data.subtype);
    }
    if (!same_names(current_mechlist, names, count)) {
        MechList *fresh = new_mechlist(names, count);
        if (fresh == nullptr) return LDAP_NO_MEMORY;
        fresh->older = current_mechlist;
        current_mechlist = fresh;
    }
    *out = current_mechlist->names;
    return LDAP_SUCCESS;
}

}  // namespace

int read_answer(LDAP *ld, int msgid, LDAPMessage *res, bool release, struct berval **servercredp) noexcept {
    if (res->lm_msgid != msgid || res->lm_msgtype != LDAP_RES_BIND) {
        char text[128];
        std::snprintf(text, sizeof text, "A result of type 0x%x for message id %d came while bind %d waited",
                      static_cast<unsigned>(res->lm_msgtype), res->lm_msgid, msgid);
        if (release) ldap_msgfree(res);
        return set_error_text(ld, LDAP_PROTOCOL_ERROR, text);
    }
    berval *creds = nullptr;
    int rc = ldap_parse_sasl_bind_result(ld, res, &creds, release ? 1 : 0);
    if (creds != nullptr && creds->bv_len > LDAP_SASL_MAX_CHALLENGE) {
        wipe_berval(creds);
        return set_error_text(ld, LDAP_RESULTS_TOO_LARGE, "The server's challenge is longer than 64 KiB");
    }
    if (rc == LDAP_SUCCESS) {
        note_step(ld, ExchangeState::kAccepted);
    } else if (rc != LDAP_SASL_BIND_IN_PROGRESS && rc != LDAP_DECODING_ERROR && rc != LDAP_NO_MEMORY) {
        note_step(ld, ExchangeState::kRefused);
    }
    *servercredp = creds;
    return rc;
}

int bind_interactively(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                       LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact,
                       void *defaults) noexcept {
    if (!valid_mechanism_name(mechanism)) {
        return set_error_text(ld, LDAP_PARAM_ERROR, "A SASL mechanism name is 1 to 20 of A-Z, 0-9, - and _");
    }
    if (dn == nullptr) dn = "";
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind_s: dn \"%s\" mechanism %s\n", dn, mechanism);
    record_bind(ld, mechanism, nullptr);
    int rc = check_security(ld, mechanism, flags);
    if (rc != LDAP_SUCCESS) return rc;
    Recorder recorder{interact, defaults, {}, {}, {}};
    LDAPSaslInteractProc *asked = interact != nullptr ? recording_interact : nullptr;
    follow_exchange(ld);
    bool by_plugin = false;
    rc = run_mechanism(ld, dn, mechanism, serverctrls, clientctrls, flags, asked, &recorder, &by_plugin);
    ExchangeState state = exchange_state_of(ld);
    end_following();
    // Nothing to undo when the server refused the bind, or when the
    // library's own mechanism failed before sending. A failure after the
    // server accepted (a server whose last word the mechanism does not
    // accept) is undone as one half-way. A plugin that waited itself leaves
    // the state idle: its failure may have come at any point.
    bool half_way = state == ExchangeState::kOpen || state == ExchangeState::kAccepted ||
                    (state == ExchangeState::kIdle && by_plugin);
    if (rc != LDAP_SUCCESS && half_way) unbind_after_failure(ld, rc);
    if (rc == LDAP_SUCCESS) record_bind(ld, mechanism, &recorder);
    return rc;
}

void save_following(FollowedExchange *saved) noexcept {
    saved->ld = followed_ld;
    saved->state = followed_state;
}

void restore_following(const FollowedExchange &saved) noexcept {
    followed_ld = saved.ld;
    followed_state = saved.state;
}

void follow_exchange(LDAP *ld) noexcept {
    followed_ld = ld;
    followed_state = ExchangeState::kIdle;
}

ExchangeState exchange_state_of(LDAP *ld) noexcept {
    return followed_ld == ld ? followed_state : ExchangeState::kIdle;
}

int sasl_mechanism_list(char ***out) noexcept {
    if (out == nullptr) return LDAP_PARAM_ERROR;
    // The plugins that the configuration file names are registered first, as
    // a bind naming them would; those that fail to load are left out. The
    // entries, once read, stay as they are for the life of the process.
    if (ldap_read_conf_file(&conf_file) == LDAP_SUCCESS) {
        for (LDAP_Linked_List *p = conf_file.list.next; p != nullptr; p = p->next) {
            const auto *entry = static_cast<const LDAP_Conf_File_Data *>(p->data_ptr);
            if (entry == nullptr || entry->keyword == nullptr || entry->plugin_info.type == nullptr ||
                std::strcmp(entry->keyword, kConfKeyword) != 0 || std::strcmp(entry->plugin_info.type, kSaslType) != 0 ||
                !valid_mechanism_name(entry->plugin_info.subtype))
                continue;
            FoundPlugin found;
            find_plugin(entry->plugin_info.subtype, &found);
        }
    }
    if (ldap_init_all_mutex() != 0 || ldap_mutex_lock(&SaslPblockMutex) != 0) return LDAP_LOCK_NOT_OBTAINED;
    int rc = mechlist_locked(out);
    ldap_mutex_unlock(&SaslPblockMutex);
    return rc;
}

void end_following() noexcept {
    followed_ld = nullptr;
    followed_state = ExchangeState::kIdle;
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_sasl_bind_step(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                 LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct berval **servercredp) {
    if (servercredp != nullptr) *servercredp = nullptr;
    if (!qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (servercredp == nullptr || mechanism == nullptr) return qorldap::set_error_text(ld, LDAP_PARAM_ERROR, nullptr);
    int msgid = 0;
    int rc = ldap_sasl_bind(ld, dn, mechanism, cred, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    qorldap::note_step(ld, qorldap::ExchangeState::kOpen);
    // In an asynchronous bind the application waits for the answer and
    // hands it in; the exchange goes on when it does.
    LDAPMessage *handed_in = nullptr;
    rc = qorldap::await_answer(ld, msgid, &handed_in);
    if (rc != LDAP_SUCCESS) return rc;
    if (handed_in != nullptr) return qorldap::read_answer(ld, msgid, handed_in, false, servercredp);
    // Any result is taken, so that an answer under another message id shows
    // instead of leaving this wait to run out.
    LDAPMessage *res = nullptr;
    int type = ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &res);
    if (type == -1) {
        int err = ldap_get_errno(ld);
        return err != LDAP_SUCCESS ? err : LDAP_LOCAL_ERROR;
    }
    if (type == 0 || res == nullptr) return qorldap::set_error_text(ld, LDAP_TIMEOUT, nullptr);
    return qorldap::read_answer(ld, msgid, res, true, servercredp);
}

LDAP_API int ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                          LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
                                          LDAPSaslInteractProc *interact, void *defaults) {
    if (!qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
    return qorldap::bind_interactively(ld, dn, mechanism, serverctrls, clientctrls, flags, interact, defaults);
}

}  // extern "C"
