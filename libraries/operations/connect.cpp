// connect.cpp: handles that are connected on request, and handles on a
// socket the program opened itself.
//
// ldap_create makes a handle as ldap_initialize does without a URI (the
// process's default list);
// ldap_connect opens a handle's connection now rather than at its first
// request, the way that request would (its URL list, or its host and port,
// and TLS as the handle's setup says). ldap_init_fd wraps a connected
// stream socket: the handle owns it from then on and closes it when it is
// released, and when the connection goes it is not opened again anywhere
// else.
#include <sys/socket.h>

#include <cstdlib>

#include "callframe.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "trace.h"

namespace {

// The open hook of a handle on the program's socket: there is nothing to
// reconnect to.
int refuse_reconnect(LDAP *ld) noexcept {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_init_fd: the handle's socket is gone and is not replaced\n");
    (void)ld;
    return LDAP_SERVER_DOWN;
}

// True when fd is a stream socket.
bool is_stream_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

void free_url(LDAPURLDesc *desc) noexcept { ldap_free_urldesc(desc); }
using Url = qorldap::unique_with<LDAPURLDesc, free_url>;

}  // namespace

extern "C" {

LDAP_API int ldap_create(LDAP **ldp) {
    // The process's default list of URLs (ldap://localhost:389 when none
    // was set), taken as it is now: a later change does not reach the handle.
    return ldap_initialize(ldp, nullptr);
}

LDAP_API int ldap_connect(LDAP *ld) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    if (ld->ld_sb->sb_sd != -1) return LDAP_SUCCESS;
    ldapreq *state = qorldap::exchange_state(ld);
    if (state == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    qorldap::ConnectionSetup *setup = &state->setup;
    int rc = setup->open_hook != nullptr ? setup->open_hook(ld) : qorldap::open_handle_connection(ld);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_connect: %d\n", rc);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    return LDAP_SUCCESS;
}

LDAP_API int ldap_init_fd(ber_socket_t fd, int proto, const char *url, LDAP **ldp) {
    if (ldp == nullptr) return LDAP_PARAM_ERROR;
    *ldp = nullptr;
    if (fd < 0) return LDAP_PARAM_ERROR;
    if (proto == LDAP_PROTO_UDP) return LDAP_NOT_SUPPORTED;
    if (proto != LDAP_PROTO_TCP && proto != LDAP_PROTO_IPC) return LDAP_PARAM_ERROR;
    if (!is_stream_socket(fd)) return LDAP_PARAM_ERROR;
    Url desc;
    if (url != nullptr) {
        LDAPURLDesc *parsed = nullptr;
        int rc = ldap_url_parse(url, &parsed);
        if (rc != LDAP_SUCCESS) return rc;
        desc.reset(parsed);
    }
    LDAP *ld = ldap_init(desc != nullptr ? desc->lud_host : nullptr, desc != nullptr ? desc->lud_port : 0);
    ldapreq *state = ld != nullptr ? qorldap::exchange_state(ld) : nullptr;
    if (state == nullptr) {
        if (ld != nullptr) ldap_unbind(ld);
        return LDAP_NO_MEMORY;
    }
    state->setup.open_hook = refuse_reconnect;
    ld->ld_sb->sb_sd = fd;
    ld->ld_connected = 1;
    *ldp = ld;
    return LDAP_SUCCESS;
}

}  // extern "C"
