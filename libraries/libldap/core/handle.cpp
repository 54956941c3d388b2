// handle.cpp: making and releasing LDAP handles.
//
// ldap_init builds a handle that satisfies everything the modules rely on: the
// eye-catcher, a lock record whose mutex is ready, protocol version 3, a
// connection record with no connection, and its SSL fields empty. The
// handle's lock is an error-checking mutex, so that a thread that already
// holds it (a callback calling back into the library) gets a lock failure
// instead of a deadlock. ldap_unbind says goodbye to the server and releases
// the handle with all it owns.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "defaults.h"
#include "ldap-int.h"
#include "memory.h"
#include "queue.h"
#include "sslenv.h"

namespace {

using qorldap::unique_free;

// Makes the handle's lock record with an error-checking mutex.
LDAPThreadSafetySupport *new_lock_record() {
    unique_free<LDAPThreadSafetySupport> record(
        static_cast<LDAPThreadSafetySupport *>(std::calloc(1, sizeof(LDAPThreadSafetySupport))));
    if (record == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return nullptr;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) rc = pthread_mutex_init(&record->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return nullptr;
    return record.release();
}

void free_lock_record(LDAPThreadSafetySupport *record) {
    if (record == nullptr) return;
    pthread_mutex_destroy(&record->mutex);
    std::free(record);
}

Sockbuf *new_sockbuf() {
    Sockbuf *sb = static_cast<Sockbuf *>(std::calloc(1, sizeof(Sockbuf)));
    if (sb == nullptr) return nullptr;
    sb->sb_sd = -1;
    sb->sb_fd = -1;
    return sb;
}

// Releases everything the handle owns and the handle itself. The handle's
// connection must be closed already.
void free_handle(LDAP *ld) {
    std::memset(ld->ld_eyecatcher, 0, sizeof ld->ld_eyecatcher);
    qorldap::free_exchange_state(ld);
    std::free(ld->ld_sb);
    std::free(ld->ld_host);
    std::free(ld->ld_defhost);
    std::free(ld->ld_error);
    std::free(ld->ld_matched);
    ldap_controls_free(ld->ld_serverctrls);
    ldap_controls_free(ld->ld_clientctrls);
    std::free(ld->ssl_cipher);
    std::free(ld->ssl_cert_label);
    free_lock_record(ld->ld_threadSafetySupport);
    pthread_mutex_destroy(&ld->ld_resultmutex);
    pthread_mutex_destroy(&ld->ld_requestmutex);
    std::free(ld);
}

// Sends an UnbindRequest on an open connection; failures are of no interest,
// the connection is closed right after.
void send_unbind(LDAP *ld) {
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return;
    int id = qorldap::next_msgid(ld);
    if (ber_printf(ber, "{itn}", id, static_cast<ber_tag_t>(LDAP_REQ_UNBIND)) == -1) {
        ber_free(ber, 1);
        return;
    }
    send_initial_request(ld, LDAP_REQ_UNBIND, nullptr, ber);
}

}  // namespace

extern "C" {

LDAP_API LDAP *ldap_init(const char *host, int port) {
    if (port < 0 || port > 65535) return nullptr;
    unique_free<LDAP> ld(static_cast<LDAP *>(std::calloc(1, sizeof(LDAP))));
    if (ld == nullptr) return nullptr;
    unique_free<Sockbuf> sb(new_sockbuf());
    qorldap::CharPtr host_copy(qorldap::dup_string(host != nullptr ? host : "localhost"));
    qorldap::CharPtr defhost_copy(qorldap::dup_string(host != nullptr ? host : "localhost"));
    if (sb == nullptr || host_copy == nullptr || defhost_copy == nullptr) return nullptr;
    LDAPThreadSafetySupport *record = new_lock_record();
    if (record == nullptr) return nullptr;
    if (pthread_mutex_init(&ld->ld_resultmutex, nullptr) != 0) {
        free_lock_record(record);
        return nullptr;
    }
    if (pthread_mutex_init(&ld->ld_requestmutex, nullptr) != 0) {
        pthread_mutex_destroy(&ld->ld_resultmutex);
        free_lock_record(record);
        return nullptr;
    }
    std::memcpy(ld->ld_eyecatcher, qorldap::kEyeCatcher, sizeof ld->ld_eyecatcher);
    ld->ld_threadSafetySupport = record;
    ld->ld_sb = sb.release();
    ld->ld_host = host_copy.release();
    ld->ld_defhost = defhost_copy.release();
    ld->ld_defport = port != 0 ? port : LDAP_PORT;
    ld->ld_version = LDAP_VERSION3;
    ld->ld_refhoplimit = 5;
    // The process's defaults (ldap_set_option on no handle).
    if (!qorldap::apply_defaults(ld.get())) {
        free_handle(ld.release());
        return nullptr;
    }
    return ld.release();
}

LDAP_API int ldap_unbind(LDAP *ld) {
    // An asynchronous SASL bind left half-way ends first, while the handle
    // is whole and its lock free for the exchange's own calls.
    if (qorldap::handle_is_valid(ld) && ld->ld_requests != nullptr && ld->ld_requests->end_sasl_exchange != nullptr) {
        ld->ld_requests->end_sasl_exchange(ld);
    }
    {
        qorldap::HandleFrame frame(ld);
        if (!frame.valid()) return frame.refusal();
        if (ld->ld_sb->sb_sd != -1) send_unbind(ld);
        // The secure socket goes with the connection, and with it the
        // handle's reference on its SSL environment; then the handle lets go
        // of the environment itself.
        ssl_close_direct(ld, ld->ld_sb);
        ldap_close_connection(ld);
        qorldap::release_velk_env(ld);
    }
    free_handle(ld);
    return LDAP_SUCCESS;
}

}  // extern "C"
