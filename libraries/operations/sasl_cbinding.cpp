// sasl_cbinding.cpp: ldap_get_channel_binding, the channel binding data of
// a handle's TLS connection (RFC 5929, RFC 9266) for the SASL mechanisms
// that bind to it, read from the secure socket of the SSL toolkit. The
// data is no secret (it identifies the channel, and mechanisms send it to
// the server), but it is neither traced nor kept: each call reads it anew
// from the connection open at that moment.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "ldap-int.h"
#include "lderror.h"
#include "sslconn.h"
#include "sslenv.h"

namespace {

// The largest channel binding data a toolkit hands out: a SHA-512 digest.
constexpr int kMaxBindingBytes = 64;

bool toolkit_kind(int kind, VELK_BUF_ID *id) noexcept {
    switch (kind) {
        case LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE:
            *id = VELK_CB_TLS_UNIQUE;
            return true;
        case LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT:
            *id = VELK_CB_TLS_SERVER_END_POINT;
            return true;
        case LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER:
            *id = VELK_CB_TLS_EXPORTER;
            return true;
        default:
            return false;
    }
}

// Reads the data of kind of the handle's connection into *data; on failure
// *text may name the reason for the handle's message text. Caller holds the
// handle's lock.
int read_binding(LDAP *ld, int kind, berval **data, const char **text) noexcept {
    VELK_BUF_ID id;
    if (!toolkit_kind(kind, &id)) return LDAP_PARAM_ERROR;
    velk_handle soc = qorldap::connected_secure_socket(ld);
    if (soc == nullptr) {
        *text = "The connection is not secured by TLS";
        return LDAP_NOT_SUPPORTED;
    }
    char *bytes = nullptr;
    int length = 0;
    int rc = pVelkAttributeGetBuffer(soc, id, &bytes, &length);
    if (rc == VELK_ATTRIBUTE_INVALID_ID) {
        *text = "The TLS connection has no channel binding data of that kind";
        return LDAP_NOT_SUPPORTED;
    }
    if (rc == VELK_INSUFFICIENT_STORAGE) return LDAP_NO_MEMORY;
    if (rc != 0 || bytes == nullptr || length <= 0 || length > kMaxBindingBytes) {
        ld->extError = rc;
        *text = "The SSL toolkit gave no channel binding data";
        return LDAP_LOCAL_ERROR;
    }
    auto *bv = static_cast<berval *>(std::malloc(sizeof(berval)));
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
    if (bv == nullptr || copy == nullptr) {
        std::free(bv);
        std::free(copy);
        return LDAP_NO_MEMORY;
    }
    std::memcpy(copy, bytes, static_cast<size_t>(length));
    bv->bv_len = static_cast<ber_len_t>(length);
    bv->bv_val = copy;
    *data = bv;
    return LDAP_SUCCESS;
}

}  // namespace

extern "C" {

LDAP_API int ldap_get_channel_binding(LDAP *ld, int kind, struct berval **data) {
    if (data != nullptr) *data = nullptr;
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    const char *text = nullptr;
    int rc = data != nullptr ? read_binding(ld, kind, data, &text) : LDAP_PARAM_ERROR;
    if (text == nullptr) return qorldap::set_error(ld, rc);
    return qorldap::set_error_text_locked(ld, rc, text);
}

}  // extern "C"
