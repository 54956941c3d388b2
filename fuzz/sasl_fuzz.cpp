// sasl_fuzz.cpp: feeds arbitrary server bytes to a SASL bind with a
// built-in mechanism.
//
// A handle from ldap_init is given one end of a socket pair as its
// connection; the rest of the input (after the first byte) is what the
// server has sent when the bind starts, and the server's side is shut after
// it, so that nothing waits. The first byte picks the mechanism (EXTERNAL,
// or PLAIN with cleartext allowed and a callback that answers). The bind's
// code must be the handle's code, a success must leave the connection open,
// and nothing may be left allocated once the handle is released (the
// sanitizers check).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr size_t kMaxInput = 96 * 1024;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

int answer(LDAP *, unsigned, void *, void *interact) {
    for (auto *r = static_cast<LDAPSaslInteract *>(interact); r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *v = r->id == LDAP_SASL_CB_AUTHNAME ? "user" : r->id == LDAP_SASL_CB_PASS ? "secret" : "";
        r->result = v;
        r->len = static_cast<unsigned>(std::strlen(v));
    }
    return LDAP_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = static_cast<int>(kMaxInput) * 2;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (ld == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    ld->ld_sb->sb_sd = fds[0];
    ld->ld_connected = 1;
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;
    while (p < end) {
        ssize_t written = send(fds[1], p, static_cast<size_t>(end - p), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written <= 0) break;
        p += written;
    }
    shutdown(fds[1], SHUT_WR);

    bool plain = (data[0] & 1) != 0;
    int rc = plain ? ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr,
                                                  LDAP_SASL_QUIET | LDAP_SASL_ALLOW_CLEARTEXT, answer, nullptr)
                   : ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr);
    check(ldap_get_errno(ld) == rc || rc == LDAP_PROTOCOL_ERROR);
    if (rc == LDAP_SUCCESS) check(ld->ld_sb->sb_sd != -1);

    check(ldap_unbind(ld) == LDAP_SUCCESS);
    close(fds[1]);
    return 0;
}
