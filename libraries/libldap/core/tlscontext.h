// tlscontext.h: TLS without a key database. The LDAP_OPT_X_TLS_* settings
// of a handle and of the process's defaults, the TLS contexts built from
// them (a toolkit environment each, shared by every handle whose settings
// are equal), and the securing of a connection with the handle's context.
//
// A context is built from a snapshot of the settings the first time a
// connection needs it and lives while a handle keeps it for its next
// connections or a connection runs in it; a connection keeps its context to
// its end, whatever happens to the settings meanwhile. Contexts, their
// reference counts and the toolkit calls that build and close them are
// guarded by SslMutex, taken after the handle's lock, never before it.
#ifndef QORLDAP_LIBLDAP_TLSCONTEXT_H
#define QORLDAP_LIBLDAP_TLSCONTEXT_H

#include "ldap-int.h"

namespace qorldap {

// The texts among the settings, each a copy owned by the settings, or NULL.
enum TlsText {
    kTlsCaFile,           // LDAP_OPT_X_TLS_CACERTFILE
    kTlsCaDir,            // LDAP_OPT_X_TLS_CACERTDIR
    kTlsCertFile,         // LDAP_OPT_X_TLS_CERTFILE
    kTlsKeyFile,          // LDAP_OPT_X_TLS_KEYFILE
    kTlsCrlFile,          // LDAP_OPT_X_TLS_CRLFILE
    kTlsCipherSuite,      // LDAP_OPT_X_TLS_CIPHER_SUITE
    kTlsEcName,           // LDAP_OPT_X_TLS_ECNAME
    kTlsKeyPasswordFile,  // LDAP_OPT_X_TLS_KEYPASSWORD_FILE
    kTlsTextCount
};

// The TLS settings of a handle or of the defaults. Plain data, so that the
// process's defaults need no constructor; copied with tls_settings_copy and
// emptied with tls_settings_clear.
struct TlsSettings {
    char *text[kTlsTextCount];
    int mode;          // LDAP_OPT_X_TLS: LDAP_OPT_X_TLS_HARD secures every connection
    int require_cert;  // LDAP_OPT_X_TLS_NEVER ... _TRY
    int require_san;
    int crlcheck;      // LDAP_OPT_X_TLS_CRL_*
    int protocol_min;  // (major << 8) + minor, 0 for none
    int protocol_max;
    int ocsp;          // LDAP_OPT_X_TLS_OCSP_*
    int auto_reload;   // 0 or 1
    LDAPTLSPasswordCallback password_cb;  // fn NULL for none
};

constexpr TlsSettings kTlsDefaultSettings = {
    {}, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_DEMAND, LDAP_OPT_X_TLS_ALLOW, LDAP_OPT_X_TLS_CRL_NONE, 0, 0,
    LDAP_OPT_X_TLS_OCSP_CHECK, 0, {nullptr, nullptr}};

// Makes *to a copy of from. False when memory runs out; *to is then as it was.
bool tls_settings_copy(TlsSettings *to, const TlsSettings &from) noexcept;
// Frees the texts of *s and puts the defaults back.
void tls_settings_clear(TlsSettings *s) noexcept;

struct TlsContext;

// What a handle keeps of TLS: its settings, the context they led to last
// (kept for its next connections), the context of its open connection, and
// a NEWCTX asked for on the handle and not yet carried out.
struct TlsHandleState {
    TlsSettings settings;
    TlsContext *kept;
    TlsContext *connection;
    bool new_context;
};

// A new state with the settings of defaults; NULL when memory runs out.
TlsHandleState *new_tls_state(const TlsSettings &defaults) noexcept;
// Lets go of both contexts and frees the state (NULL: nothing).
void free_tls_state(TlsHandleState *state) noexcept;

// True for the options that tls_set_option and tls_get_option take.
bool is_tls_option(int option) noexcept;
// ldap_set_option and ldap_get_option of a TLS option on settings s, of the
// handle ld (NULL for the process's defaults; then state is NULL too). The
// caller holds the handle's lock or the defaults' lock. Returns an LDAP code.
int tls_set_option(TlsSettings *s, TlsHandleState *state, int option, const void *invalue) noexcept;
int tls_get_option(const TlsSettings &s, LDAP *ld, int option, void *outvalue) noexcept;

// Secures the open connection of ld (ld_sb) with the context of its
// settings, for a handle that is not a key database SSL handle. LDAP_SUCCESS;
// else the code (also in ld_errno, the toolkit's code in extError, the cause
// in words in the diagnostic message): LDAP_SSL_LIBRARY_NOT_LOADED,
// LDAP_SSL_INIT_CALL_FAILED when the context cannot be built (bad files,
// wrong key password), LDAP_SSL_BAD_PARAMETER, LDAP_SSL_CONNECT_FAILED when
// the handshake fails (untrusted, revoked or expired certificate, wrong
// host), LDAP_NOT_SUPPORTED over ldapi://, LDAP_NO_MEMORY. The caller holds
// the handle's lock and closes the connection after a failure.
int tls_secure_connection(LDAP *ld) noexcept;

// The connection of ld went: its context is let go. Caller holds the lock.
void tls_connection_closed(LDAP *ld) noexcept;

// The secure-socket handle of the open connection of ld, NULL when it has
// none (not connected, or not secured). For queries of the connection's
// attributes (channel binding data); the handle belongs to the connection
// and is valid while the caller holds the handle's lock.
velk_handle tls_secure_socket(const LDAP *ld) noexcept;

// True when the handle's settings ask that its connections be secured
// (LDAP_OPT_X_TLS_HARD).
bool tls_hard(const LDAP *ld) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_TLSCONTEXT_H
