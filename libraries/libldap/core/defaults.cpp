// defaults.cpp: the process's defaults for new handles.
#include "defaults.h"

#include <pthread.h>

#include "queue.h"

namespace qorldap {

namespace {

pthread_mutex_t defaults_mutex = PTHREAD_MUTEX_INITIALIZER;
// Constant-initialised: no constructor runs when the library is loaded.
HandleDefaults defaults = {LDAP_VERSION3, LDAP_DEREF_NEVER, LDAP_NO_LIMIT, LDAP_NO_LIMIT, kDefaultLimits,
                           kDefaultTimeLimits, nullptr, nullptr, nullptr, {}, kTlsDefaultSettings};

struct Held {
    Held() { pthread_mutex_lock(&defaults_mutex); }
    ~Held() { pthread_mutex_unlock(&defaults_mutex); }
};

}  // namespace

HandleDefaults &hold_defaults() noexcept {
    pthread_mutex_lock(&defaults_mutex);
    return defaults;
}

void release_defaults() noexcept { pthread_mutex_unlock(&defaults_mutex); }

bool apply_defaults(LDAP *ld) noexcept {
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
    LDAPControl **server = nullptr, **client = nullptr;
    if (ldap_copy_controls(&server, defaults.serverctrls) != LDAP_SUCCESS) return false;
    if (ldap_copy_controls(&client, defaults.clientctrls) != LDAP_SUCCESS) {
        ldap_controls_free(server);
        return false;
    }
    state->limits = defaults.limits;
    state->time_limits = defaults.time_limits;
    state->options = defaults.options;
    ld->ld_version = defaults.version;
    ld->ld_deref = defaults.deref;
    ld->ld_sizelimit = defaults.sizelimit;
    ld->ld_timelimit = defaults.timelimit;
    ld->ld_serverctrls = server;
    ld->ld_clientctrls = client;
    return true;
}

}  // namespace qorldap
