// sslconn.cpp: securing and closing the connections of a handle, and the
// handle's cipher string.
//
// A connection (Sockbuf) is secured by wrapping its socket descriptor in a
// secure socket of the SSL toolkit, opened in the handle's SSL environment
// with the handle's certificate label, cipher string and host name; the
// handshake runs under the handle's lock. The cell that holds the
// secure-socket handle belongs to the Sockbuf from the moment it is attached,
// whatever the later steps give; closing releases it and drops one of the
// handle's references on its environment. The exchange secures the
// connections of an SSL handle as it opens them and discards a secure socket
// together with its connection. A connection over a Unix-domain socket
// (ldapi://) is not secured: no certificate can name the host of a socket
// path, so StartTLS there is refused. Lock order: the handle's lock first, then
// SslMutex (taken inside sslenv), never the other way round.
#include "sslconn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "ldap-int.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "sslenv.h"
#include "tlscontext.h"
#include "trace.h"

namespace {

constexpr unsigned kProgress = LDAP_DEBUG_TRACE;
constexpr unsigned kError = LDAP_DEBUG_ERROR;

// The second characters of the cipher specs validcipher accepts ("03" to
// "06", "09", "0A").
constexpr char kValidSpecDigits[] = "34569A";

const char *or_null(const char *s) {
    return s != nullptr ? s : "null";
}

using qorldap::set_error;

// ---- Cipher strings ---------------------------------------------------------------

// The cipher specs a cipher string may hold, as concatenated two-character
// specs. The library keeps no such list: every string passes.
const char *getValidCiphers() {
    return nullptr;
}

// 0 when every two-character spec of userString occurs in the valid list (or
// there is no list), else LDAP_SSL_BAD_PARAMETER. A lone last character fails.
int checkCiphers(const char *userString) {
    const char *valid = getValidCiphers();
    LDAP_TRACE(kProgress, "In checkCiphers: validCipherString == <%s>, userString == <%s>.\n", or_null(valid),
               or_null(userString));
    if (valid == nullptr || userString == nullptr) return LDAP_SUCCESS;
    for (const char *p = userString; *p != '\0'; p += 2) {
        if (p[1] == '\0') return LDAP_SSL_BAD_PARAMETER;
        const char pair[3] = {p[0], p[1], '\0'};
        if (std::strstr(valid, pair) == nullptr) return LDAP_SSL_BAD_PARAMETER;
    }
    return LDAP_SUCCESS;
}

int reject_ciphers(LDAP *ld) {
    ld->extError = VELK_ERROR_BAD_V3_CIPHER;
    return set_error(ld, LDAP_SSL_BAD_PARAMETER);
}

// Replaces the handle's cipher string with a copy of ciphers.
int store_ciphers(LDAP *ld, const char *ciphers) {
    char *copy = qorldap::dup_string(ciphers);
    std::free(ld->ssl_cipher);
    ld->ssl_cipher = copy;
    if (copy == nullptr) return set_error(ld, LDAP_NO_MEMORY);
    return LDAP_SUCCESS;
}

// ---- The steps of open_ssl_connection ------------------------------------------------

int set_label(LDAP *ld, velk_handle soc) {
    if (ld->ssl_cert_label == nullptr) return LDAP_SUCCESS;
    LDAP_TRACE(kProgress, "In open_ssl_connection(): ld->ssl_cert_label == <%s>.\n", ld->ssl_cert_label);
    int rc = pVelkAttributeSetBuffer(soc, VELK_KEYRING_LABEL, ld->ssl_cert_label, 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kError, "In open_ssl_connection(): velk_attribute_set_buffer(...certlabel...) rc=%d.\n", rc);
    ld->extError = VELK_ERROR_BAD_KEYFILE_LABEL;
    return set_error(ld, rc);
}

// With no cipher string the toolkit's own list applies.
int set_ciphers(LDAP *ld, velk_handle soc) {
    LDAP_TRACE(kProgress, "In open_ssl_connection(): ld->ssl_cipher == <%s>.\n", or_null(ld->ssl_cipher));
    if (ld->ssl_cipher == nullptr) return LDAP_SUCCESS;
    int rc = pVelkAttributeSetBuffer(soc, VELK_V3_CIPHER_SPECS, ld->ssl_cipher, 0);
    if (rc == 0) return LDAP_SUCCESS;
    LDAP_TRACE(kError, "In open_ssl_connection(): velk_attribute_set_buffer(...ciphers...) rc=%d %s\n", rc,
               getVelkError(rc));
    return LDAP_SSL_BAD_PARAMETER;
}

// A refusal is traced and the handshake goes on.
void switch_off_sslv2(velk_handle soc) {
    int rc = pVelkAttributeSetEnum(soc, VELK_PROTOCOL_SSLV2, VELK_PROTOCOL_SSLV2_OFF);
    if (rc == 0) return;
    LDAP_TRACE(kError, "In open_ssl_connection(): velk_attribute_set_enum( SSLV2 OFF ) rc = %d %s\n", rc,
               getVelkError(rc));
}

// After a failed securing the handle's texts speak of the failure, not of
// whatever the server said last.
// True when the handle's connection was opened to an ldapi:// socket: the
// peer's certificate could name no host of it, so TLS is not spoken there.
bool over_local_socket(const LDAP *ld) {
    const ldapreq *state = ld->ld_requests;
    return state != nullptr && state->setup.local_connection;
}

void note_failure(LDAP *ld, int rc) {
    char text[160];
    if (ld->extError != 0) {
        std::snprintf(text, sizeof text, "TLS could not be set up: %s (%s)", ldap_err2string(rc),
                      getVelkError(ld->extError));
    } else {
        std::snprintf(text, sizeof text, "TLS could not be set up: %s", ldap_err2string(rc));
    }
    std::free(ld->ld_matched);
    ld->ld_matched = nullptr;
    std::free(ld->ld_error);
    ld->ld_error = qorldap::dup_string(text);
}

// Reads the negotiated cipher spec back; its result is the connection's.
int report_cipher(velk_handle soc) {
    char *text = nullptr;
    int length = 0;
    int rc = pVelkAttributeGetBuffer(soc, VELK_CONNECT_CIPHER_SPEC, &text, &length);
    if (rc != 0 || ldap_debug == 0) return rc;
    int n = qorldap::velk_text_length(text, length);
    LDAP_TRACE(kProgress, "In open_ssl_connection(): cipher used %c%c\n", n >= 1 ? text[0] : ' ',
               n >= 2 ? text[1] : ' ');
    return rc;
}

}  // namespace

namespace qorldap {

// Tells the toolkit which server the connection is meant to reach, for server
// name indication and host name verification. A refusal is traced and the
// handshake goes on.
void name_peer(LDAP *ld, velk_handle soc) noexcept {
    const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
    if (host == nullptr) return;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "In open_ssl_connection(): peer host name == <%s>.\n", host);
    int rc = pVelkAttributeSetBuffer(soc, VELK_PEER_HOST_NAME, host, 0);
    if (rc == 0) return;
    LDAP_TRACE(LDAP_DEBUG_ERROR, "In open_ssl_connection(): velk_attribute_set_buffer(...hostname...) rc=%d %s\n", rc,
               getVelkError(rc));
}

// Limits the handshake to the time the connection may take to open (the
// handle's network timeout, or what is left of the call's). A refusal is
// traced and the handshake goes on.
void limit_handshake(LDAP *ld, velk_handle soc) noexcept {
    int ms = qorldap::handshake_limit_ms(ld);
    if (ms == 0) return;
    int rc = pVelkAttributeSetNumericValue(soc, VELK_IO_TIMEOUT, ms);
    if (rc == 0) return;
    LDAP_TRACE(LDAP_DEBUG_ERROR, "In open_ssl_connection(): velk_attribute_set_numeric( IO TIMEOUT ) rc=%d %s\n", rc,
               getVelkError(rc));
}

void discard_secure_socket(Sockbuf *sb) noexcept {
    if (sb == nullptr || sb->velkSocHandle == nullptr) return;
    if (*sb->velkSocHandle != nullptr && velk_bound()) {
        int rc = pVelkSecureSocClose(sb->velkSocHandle);
        if (rc != 0) {
            LDAP_TRACE(LDAP_DEBUG_CORE, "discard_secure_socket: velk_secure_soc_close() rc=%d %s\n", rc,
                       getVelkError(rc));
        }
    }
    std::free(sb->velkSocHandle);
    sb->velkSocHandle = nullptr;
}

int secure_new_connection(LDAP *ld) noexcept {
    const ldapreq *state = ld->ld_requests;
    int choice = state != nullptr ? state->setup.tls_choice : -1;
    bool key_database = ld->sslInUse == 1 || ld->velkEnv != nullptr;
    bool hard = tls_hard(ld) && !(state != nullptr && state->setup.local_connection);
    if (choice == 0 && !hard) return LDAP_SUCCESS;
    if (choice == -1 && !key_database && !hard) return LDAP_SUCCESS;
    if (key_database) return ssl_connection_direct(ld, ld->ld_sb, nullptr);
    return tls_secure_connection(ld);
}

}  // namespace qorldap

extern "C" {

// ---- Starting SSL -------------------------------------------------------------------

LDAP_API int open_ssl_connection(LDAP *ld, Sockbuf *sb) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    ld->extError = 0;
    if (sb == nullptr) return set_error(ld, LDAP_PARAM_ERROR);
    if (over_local_socket(ld)) {
        LDAP_TRACE(kError, "In open_ssl_connection(): an ldapi:// connection is not secured\n");
        return set_error(ld, LDAP_NOT_SUPPORTED);
    }
    if (!qorldap::velk_bound()) {
        LDAP_TRACE(kError, "In open_ssl_connection(): Could not open ssl connection because Velk was not loaded\n");
        return LDAP_SSL_LIBRARY_NOT_LOADED;
    }
    if (ld->velkEnv == nullptr) return set_error(ld, LDAP_SSL_INIT_REQUIRED);
    // A secure socket left from an earlier handshake on this connection goes
    // first, so that its cell is not lost.
    qorldap::discard_secure_socket(sb);
    velk_handle *cell = static_cast<velk_handle *>(std::calloc(1, sizeof(velk_handle)));
    if (cell == nullptr) return set_error(ld, LDAP_NO_MEMORY);
    sb->velkSocHandle = cell;
    int rc = pVelkSecureSocOpen(ld->velkEnv->envHandle, cell);
    if (rc != 0) {
        LDAP_TRACE(kError, "In open_ssl_connection(): velk_secure_soc_open() rc=%d %s\n", rc, getVelkError(rc));
        return LDAP_SSL_INIT_CALL_FAILED;
    }
    velk_handle soc = *cell;
    rc = pVelkAttributeSetNumericValue(soc, VELK_FD, sb->sb_sd);
    if (rc != 0) {
        LDAP_TRACE(kError, "In open_ssl_connection(): velk_attribute_set_numeric() rc=%d %s\n", rc,
                   getVelkError(rc));
        return LDAP_SSL_BAD_PARAMETER;
    }
    rc = set_label(ld, soc);
    if (rc != LDAP_SUCCESS) return rc;
    rc = set_ciphers(ld, soc);
    if (rc != LDAP_SUCCESS) return rc;
    switch_off_sslv2(soc);
    qorldap::name_peer(ld, soc);
    qorldap::limit_handshake(ld, soc);
    rc = pVelkSecureSocInit(soc);
    if (rc != 0) {
        LDAP_TRACE(kError, "In open_ssl_connection(): velk_secure_soc_init() rc=%d %s\n", rc, getVelkError(rc));
        ld->extError = rc;
        return set_error(ld, LDAP_SSL_CONNECT_FAILED);
    }
    return report_cipher(soc);
}

LDAP_API int ssl_connection_direct(LDAP *ld, Sockbuf *sb, const char *label) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (label != nullptr) {
        char *copy = qorldap::dup_string(label);
        std::free(ld->ssl_cert_label);
        ld->ssl_cert_label = copy;
        if (copy == nullptr) return set_error(ld, LDAP_NO_MEMORY);
    }
    int rc = open_ssl_connection(ld, sb);
    if (rc != LDAP_SUCCESS) note_failure(ld, rc);
    return rc;
}

LDAP_API int ssl_connection(LDAP *ld, Sockbuf *sb, const char *keyfile_dn) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return ssl_connection_direct(ld, sb, keyfile_dn);
}

LDAP_API int ldap_ssl_start_direct(LDAP *ld, const char *keyfile, const char *keyfile_pw, const char *keyfile_dn) {
    if (ld == nullptr) return -1;
    int reason = 0;
    int rc = ldap_ssl_client_init(keyfile, keyfile_pw, ld->ssl_timeout, &reason);
    LDAP_TRACE(kProgress, "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=%d\n", rc);
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_INIT_ALREADY_DONE) return rc;
    // A failed ldap_ssl_environment_init can have left no current environment.
    if (!qorldap::hold_current_velk_env(ld)) return set_error(ld, LDAP_SSL_INIT_REQUIRED);
    return ssl_connection_direct(ld, ld->ld_sb, keyfile_dn);
}

LDAP_API int ldap_ssl_start(LDAP *ld, const char *keyfile, const char *keyfile_pw, const char *keyfile_dn) {
    LDAP_TRACE(kProgress, "In ldap_ssl_start(): this is a deprecated function.\n");
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    return ldap_ssl_start_direct(ld, keyfile, keyfile_pw, keyfile_dn);
}

// ---- Cipher selection ------------------------------------------------------------------

LDAP_API int ldap_set_cipher(LDAP *ld, const char *userString) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (userString != nullptr) {
        if (checkCiphers(userString) != LDAP_SUCCESS) return reject_ciphers(ld);
        return store_ciphers(ld, userString);
    }
    if (ld->ssl_cipher != nullptr) {
        return checkCiphers(ld->ssl_cipher) != LDAP_SUCCESS ? reject_ciphers(ld) : LDAP_SUCCESS;
    }
    // No string of its own: the valid list, when there is one.
    const char *valid = getValidCiphers();
    return valid != nullptr ? store_ciphers(ld, valid) : LDAP_SUCCESS;
}

LDAP_API int validcipher(const char *cipher) {
    if (cipher == nullptr || cipher[0] == '\0') return 0;
    for (const char *p = cipher; *p != '\0'; p += 2) {
        if (p[0] != '0' || p[1] == '\0' || std::strchr(kValidSpecDigits, p[1]) == nullptr) return 0;
    }
    return 1;
}

// ---- Closing SSL ---------------------------------------------------------------------------

LDAP_API void ssl_close_direct(LDAP *ld, Sockbuf *sb) {
    if (ld == nullptr || sb == nullptr) return;
    if (sb->velkSocHandle != nullptr) {
        // A cell whose secure socket was never opened has nothing to close.
        if (*sb->velkSocHandle != nullptr && qorldap::velk_bound()) {
            int rc = pVelkSecureSocClose(sb->velkSocHandle);
            if (rc != 0) {
                LDAP_TRACE(kError, "In ssl_close_direct(): velk_secure_soc_close() rc=%d %s\n", rc, getVelkError(rc));
                return;
            }
        }
        std::free(sb->velkSocHandle);
        sb->velkSocHandle = nullptr;
    }
    if (ld->velkEnv == nullptr) return;
    LDAP_TRACE(kProgress, "In ssl_close_direct(): Socket closed - drop reference...\n");
    deleteVelkEnvRef(ld->velkEnv);
}

LDAP_API void ssl_close(LDAP *ld, Sockbuf *sb) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return;
    ssl_close_direct(ld, sb);
}

}  // extern "C"
