// exchange_fuzz.cpp: feeds arbitrary server bytes to the exchange.
//
// A handle from ldap_init is given one end of a socket pair as its
// connection. The first byte of the input chooses what the client waits for
// (any message, the id of a request it sent, or an id nobody answers),
// whether it waits for whole results, how the rest of the input is cut into
// writes, how received results are read and released, and whether the
// handle's bounds (message size, held messages and bytes) are small. The rest is what
// the server sends, written to the other end piece by piece; after each piece
// ldap_result is called with a zero timeout until it has nothing more, and
// once everything is written the server's side is shut and the handle
// drained until the connection ends. Every result handed out must be what was
// asked for, every failure one of the documented codes, and nothing may be
// left allocated once the handle is released (the sanitizers check). Nothing
// waits: every write finds room and every call returns at once, so a run is
// quick and depends only on the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ldap-int.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxCalls = 4096;
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// What a call returns for the code it leaves in the handle: a negative code
// from the server is kept there and answered with LDAP_PROTOCOL_ERROR.
int reported(int code) { return code >= 0 ? code : LDAP_PROTOCOL_ERROR; }

bool is_final(int type) {
    return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE && type != LDAP_RES_INTERMEDIATE;
}

struct Run {
    LDAP *ld;
    int msgid;      // what ldap_result is asked for
    int all;
    unsigned turn;  // picks how the next result is released
    bool ended;     // ldap_result failed: the connection may be gone
};

// Reads and releases one result that ldap_result handed out.
void release_result(Run *run, LDAPMessage *res) {
    LDAP *ld = run->ld;
    int type = res->lm_msgtype;
    switch (run->turn++ % 3) {
        case 0: {
            char *name = nullptr;
            struct berval *value = nullptr;
            check(ldap_parse_extended_result(ld, res, &name, &value, 1) == reported(ldap_get_errno(ld)));
            std::free(name);
            ber_bvfree(value);
            break;
        }
        case 1:
            check(ldap_result2error(ld, res, 1) == reported(ldap_get_errno(ld)));
            break;
        default:
            check(ldap_msgfree(res) == type);
    }
}

// Calls ldap_result until it has nothing more to hand out (or fails).
void drain(Run *run) {
    for (int calls = 0; calls < kMaxCalls; calls++) {
        struct timeval zero = {0, 0};
        LDAPMessage *res = nullptr;
        int rc = ldap_result(run->ld, run->msgid, run->all, &zero, &res);
        if (rc == 0) {
            check(res == nullptr);
            return;
        }
        if (rc < 0) {
            int code = ldap_get_errno(run->ld);
            check(res == nullptr);
            check(code == LDAP_SERVER_DOWN || code == LDAP_DECODING_ERROR || code == LDAP_NO_MEMORY);
            run->ended = true;
            return;
        }
        check(res != nullptr);
        if (run->msgid != LDAP_RES_ANY) check(res->lm_msgid == run->msgid);
        check(res->lm_msgid != 0);  // a notice of disconnection is never handed out
        const LDAPMessage *last = res;
        for (const LDAPMessage *m = res; m != nullptr; m = m->lm_chain) {
            check(m->lm_msgid == res->lm_msgid);
            last = m;
        }
        // The value is the type of the message that ends what was handed out.
        check(rc == last->lm_msgtype);
        if (run->all) {
            check(is_final(last->lm_msgtype));
        } else {
            check(res->lm_chain == nullptr);
        }
        release_result(run, res);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const uint8_t options = data[0];
    static const size_t kPieces[] = {1, 2, 3, 7, 16, 100, 1000, kMaxInput};
    const size_t piece = kPieces[(options >> 3) & 7];

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (ld == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    // The handle's connection, as if it had connected (closed with it).
    ld->ld_sb->sb_sd = fds[0];
    ld->ld_connected = 1;
    if ((options & 0x80) != 0) {
        // Small bounds, so that inputs of a few hundred bytes reach them.
        ld->ld_sb->sb_max_incoming = 64;
        LDAPExchangeLimits limits;
        check(ldap_get_exchange_limits(ld, &limits) == LDAP_SUCCESS);
        limits.unsolicited_messages = 4;
        limits.unsolicited_bytes = 256;
        limits.result_bytes = 256;
        check(ldap_set_exchange_limits(ld, &limits) == LDAP_SUCCESS);
    }

    Run run{ld, LDAP_RES_ANY, (options & 4) != 0 ? 1 : 0, (options & 0x40u) != 0 ? 1u : 0u, false};
    switch (options & 3) {
        case 0:
            break;
        case 1: {
            // A request of id 1, whose answer is waited for.
            int msgid = -1;
            check(ldap_extended_operation(ld, kWhoAmI, nullptr, nullptr, nullptr, &msgid) == LDAP_SUCCESS);
            run.msgid = msgid;
            break;
        }
        case 2:
            run.msgid = 1;
            break;
        default:
            run.msgid = 2;
    }

    // The server's bytes, piece by piece; a write fails once the client has
    // closed its end.
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;
    while (p < end && !run.ended) {
        size_t n = static_cast<size_t>(end - p) < piece ? static_cast<size_t>(end - p) : piece;
        ssize_t written = send(fds[1], p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written <= 0) break;
        p += written;
        drain(&run);
    }
    shutdown(fds[1], SHUT_WR);
    for (int i = 0; i < 4 && !run.ended; i++) drain(&run);
    check(run.ended);  // the end of the stream was seen

    check(ldap_unbind(ld) == LDAP_SUCCESS);
    close(fds[1]);
    return 0;
}
