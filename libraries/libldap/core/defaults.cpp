// defaults.cpp: the process's defaults for new handles.
#include "defaults.h"

#include <pthread.h>

#include <cstdlib>

#include "memory.h"
#include "queue.h"

namespace qorldap {

namespace {

// Guards defaults: Held takes it for one scope, hold_defaults leaves it locked until
// release_defaults. It is not recursive, so a thread between those two calls must not call
// apply_defaults.
pthread_mutex_t defaults_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t config_once = PTHREAD_ONCE_INIT;
// Constant-initialised: no constructor runs when the library is loaded.
HandleDefaults defaults = {LDAP_VERSION3, LDAP_DEREF_NEVER, LDAP_NO_LIMIT, LDAP_NO_LIMIT, kDefaultLimits,
                           kDefaultTimeLimits, nullptr, nullptr, nullptr, nullptr, {}, kTlsDefaultSettings};

struct Held {
    Held() { pthread_mutex_lock(&defaults_mutex); }
    ~Held() { pthread_mutex_unlock(&defaults_mutex); }
};

void run_config_reader() { read_client_config(); }

}  // namespace

void read_client_config_once() noexcept { pthread_once(&config_once, run_config_reader); }

// The reference may be used only until release_defaults, which the same thread must call on every
// path out.
HandleDefaults &hold_defaults() noexcept {
    pthread_mutex_lock(&defaults_mutex);
    return defaults;
}

void release_defaults() noexcept { pthread_mutex_unlock(&defaults_mutex); }

bool apply_defaults(LDAP *ld) noexcept {
    // Comes before the lock, so that a thread waiting here for another's reading does not hold the
    // mutex meanwhile.
    read_client_config_once();
    Held held;
    ldapreq *state = exchange_state(ld);
    if (state == nullptr) return false;
    if (state->tls.state == nullptr) {
        state->tls.state = new_tls_state(defaults.tls);
        if (state->tls.state == nullptr) return false;
        state->tls.release = free_tls_state;
    } else if (!tls_settings_copy(&state->tls.state->settings, defaults.tls)) {
        return false;
    }
    char *defbase = dup_string(defaults.defbase);
    // A NULL copy means failure only when there was a base to copy; with no default base, NULL is
    // the right result.
    if (defaults.defbase != nullptr && defbase == nullptr) return false;
    LDAPControl **server = nullptr, **client = nullptr;
    if (ldap_copy_controls(&server, defaults.serverctrls) != LDAP_SUCCESS) {
        std::free(defbase);
        return false;
    }
    if (ldap_copy_controls(&client, defaults.clientctrls) != LDAP_SUCCESS) {
        ldap_controls_free(server);
        std::free(defbase);
        return false;
    }
    // Nothing from here on can fail, so the old base is freed only once every copy exists.
    std::free(state->defbase);
    state->defbase = defbase;
    state->limits = defaults.limits;
    state->time_limits = defaults.time_limits;
    state->options = defaults.options;
    ld->ld_version = defaults.version;
    ld->ld_deref = defaults.deref;
    ld->ld_sizelimit = defaults.sizelimit;
    ld->ld_timelimit = defaults.timelimit;
    // The control pointers are overwritten without being freed, so ld must not own any controls
    // yet.
    ld->ld_serverctrls = server;
    ld->ld_clientctrls = client;
    return true;
}

}  // namespace qorldap
