// sasl_builtin.cpp: the SASL mechanisms the library runs itself, EXTERNAL
// (RFC 4422 appendix A) and PLAIN (RFC 4616), each a single message to which
// the server answers with its final result, and the helpers they share with
// the driver: the wiped buffer for secrets and the interaction with the
// application's callback. A password exists here only in a SecretBytes and
// in the request element, both wiped before release; nothing here traces it
// or puts it into an error text.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "sasl_internal.h"
#include "trace.h"

namespace qorldap {

namespace {

// RFC 4616: authzid and authcid are at most 255 octets, the password 1 to
// 255; none holds a NUL.
constexpr size_t kPlainFieldMax = 255;

bool holds_nul(const SecretBytes &s) noexcept { return std::memchr(s.data(), '\0', s.size()) != nullptr; }

// Sets the handle's code and message text (no secret in it) and returns code.
// Sends the one message of a single-message mechanism and reads the
// server's final answer: its code, LDAP_PROTOCOL_ERROR when the server asks
// for more or sends data with its success (neither mechanism has any).
int single_message(LDAP *ld, const char *dn, const char *mechanism, const berval *message, LDAPControl **serverctrls,
                   LDAPControl **clientctrls) noexcept {
    berval *challenge = nullptr;
    int rc = ldap_sasl_bind_step(ld, dn, mechanism, message, serverctrls, clientctrls, &challenge);
    bool has_data = challenge != nullptr && challenge->bv_len != 0;
    wipe_berval(challenge);
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
        return set_error_text(ld, LDAP_PROTOCOL_ERROR, "The server sent a challenge in a mechanism that has none");
    }
    if (rc == LDAP_SUCCESS && has_data) {
        return set_error_text(ld, LDAP_PROTOCOL_ERROR,
                              "The server sent data with its success in a mechanism that has none");
    }
    return rc;
}

int run_external(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
                 LDAPSaslInteractProc *interact, void *defaults) noexcept {
    SaslQuestion authzid{LDAP_SASL_CB_USER, "Authorisation identity: ", {}};
    int rc = ask(ld, flags, interact, defaults, &authzid, 1);
    if (rc != LDAP_SUCCESS) return rc;
    berval message{static_cast<ber_len_t>(authzid.answer.size()), authzid.answer.data()};
    return single_message(ld, dn, "EXTERNAL", &message, serverctrls, clientctrls);
}

int run_plain(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls, unsigned flags,
              LDAPSaslInteractProc *interact, void *defaults) noexcept {
    SaslQuestion q[] = {{LDAP_SASL_CB_USER, "Authorisation identity: ", {}},
                        {LDAP_SASL_CB_AUTHNAME, "User name: ", {}},
                        {LDAP_SASL_CB_PASS, "Password: ", {}}};
    int rc = ask(ld, flags, interact, defaults, q, 3);
    if (rc != LDAP_SUCCESS) return rc;
    const SecretBytes &authzid = q[0].answer, &authcid = q[1].answer, &password = q[2].answer;
    if (authcid.size() == 0 || password.size() == 0) {
        return set_error_text(ld, LDAP_PARAM_ERROR, "PLAIN needs a user name and a password");
    }
    if (authzid.size() > kPlainFieldMax || authcid.size() > kPlainFieldMax || password.size() > kPlainFieldMax ||
        holds_nul(authzid) || holds_nul(authcid) || holds_nul(password)) {
        return set_error_text(ld, LDAP_PARAM_ERROR,
                              "PLAIN takes identities and passwords of at most 255 bytes without NUL");
    }
    SecretBytes message;
    size_t len = authzid.size() + 1 + authcid.size() + 1 + password.size();
    if (!message.allocate(len)) return set_error_text(ld, LDAP_NO_MEMORY, nullptr);
    char *p = message.data();
    std::memcpy(p, authzid.data(), authzid.size());
    p += authzid.size();
    *p++ = '\0';
    std::memcpy(p, authcid.data(), authcid.size());
    p += authcid.size();
    *p++ = '\0';
    std::memcpy(p, password.data(), password.size());
    berval cred{static_cast<ber_len_t>(len), message.data()};
    return single_message(ld, dn, "PLAIN", &cred, serverctrls, clientctrls);
}

}  // namespace

// ---- Secrets -------------------------------------------------------------------------

bool SecretBytes::allocate(size_t len) noexcept {
    reset();
    if (len == static_cast<size_t>(-1)) return false;
    data_ = static_cast<char *>(std::malloc(len + 1));
    if (data_ == nullptr) return false;
    len_ = len;
    data_[len] = '\0';
    return true;
}

bool SecretBytes::assign(const void *p, size_t len) noexcept {
    if (!allocate(len)) return false;
    if (len != 0) std::memcpy(data_, p, len);
    return true;
}

void SecretBytes::reset() noexcept {
    if (data_ != nullptr) {
        explicit_bzero(data_, len_ + 1);
        std::free(data_);
    }
    data_ = nullptr;
    len_ = 0;
}

void wipe_berval(berval *cred) noexcept {
    if (cred == nullptr) return;
    if (cred->bv_val != nullptr) explicit_bzero(cred->bv_val, cred->bv_len);
    ber_bvfree(cred);
}

// ---- Interaction ---------------------------------------------------------------------

int ask(LDAP *ld, unsigned flags, LDAPSaslInteractProc *interact, void *defaults, SaslQuestion *questions,
        size_t count) noexcept {
    if (interact == nullptr) return LDAP_SUCCESS;
    unique_free<LDAPSaslInteract> records(
        static_cast<LDAPSaslInteract *>(std::calloc(count + 1, sizeof(LDAPSaslInteract))));
    if (!records) return set_error_text(ld, LDAP_NO_MEMORY, nullptr);
    for (size_t i = 0; i < count; i++) {
        records.get()[i].id = questions[i].id;
        records.get()[i].prompt = questions[i].prompt;
    }
    records.get()[count].id = LDAP_SASL_CB_LIST_END;
    int rc = interact(ld, flags, defaults, records.get());
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_sasl_interactive_bind_s: the interaction ended with %d\n", rc);
        return set_error_text(ld, rc, "The application's interaction ended the bind");
    }
    for (size_t i = 0; i < count; i++) {
        const LDAPSaslInteract &r = records.get()[i];
        const void *answer = r.result;
        size_t len = r.len;
        if (answer == nullptr && r.defresult != nullptr) {
            answer = r.defresult;
            len = std::strlen(r.defresult);
        }
        if (answer == nullptr) continue;
        if (!questions[i].answer.assign(answer, len)) return set_error_text(ld, LDAP_NO_MEMORY, nullptr);
    }
    return LDAP_SUCCESS;
}

// ---- Protection ----------------------------------------------------------------------

bool connection_protected(LDAP *ld) noexcept {
    HandleFrame frame(ld);
    if (!frame.valid()) return false;
    const Sockbuf *sb = ld->ld_sb;
    if (sb != nullptr && sb->sb_sd != -1) return sb->velkSocHandle != nullptr && *sb->velkSocHandle != nullptr;
    // No connection yet: the next one is secured as secure_new_connection
    // decides.
    const ldapreq *state = ld->ld_requests;
    int choice = state != nullptr ? state->setup.tls_choice : -1;
    if (choice != -1) return choice == 1 || tls_hard(ld);
    return ld->sslInUse == 1 || ld->velkEnv != nullptr || tls_hard(ld);
}

// ---- The mechanisms ------------------------------------------------------------------

int run_builtin(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact, void *defaults) noexcept {
    if (std::strcmp(mechanism, "EXTERNAL") == 0) {
        return run_external(ld, dn, serverctrls, clientctrls, flags, interact, defaults);
    }
    if (std::strcmp(mechanism, "PLAIN") == 0) {
        return run_plain(ld, dn, serverctrls, clientctrls, flags, interact, defaults);
    }
    return LDAP_AUTH_UNKNOWN;
}

}  // namespace qorldap
