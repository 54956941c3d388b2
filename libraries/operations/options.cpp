// options.cpp: ldap_set_option and ldap_get_option, on a handle or, with no
// handle, on the process's defaults for new handles (defaults.h). The trace
// level is the process's trace mask (ldap_debug), on a handle as without.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api_info.h"
#include "callframe.h"
#include "controls.h"
#include "defaults.h"
#include "initialize.h"
#include "ldaprc.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "sasl_internal.h"
#include "syntax.h"

namespace {

// Where an option lives: a handle's fields, or the process's defaults.
struct Target {
    // These pointers are borrowed from the handle or from the defaults, and on_target builds the
    // struct afresh for each call. They hold while on_target keeps the lock, so no option function
    // may store them. on_target fills the fields by position, so a new or moved field must be
    // moved there too: the four int pointers at the head would swap without a compile error.
    int *version;
    int *deref;
    int *sizelimit;
    int *timelimit;
    LDAPExchangeLimits *limits;
    qorldap::TimeLimits *time_limits;  // as set; limits shows them in milliseconds
    LDAPControl ***serverctrls;
    LDAPControl ***clientctrls;
    // The switches, hop limit, keepalive counts and SASL settings sit together here. The defaults
    // have them as well as a handle, but set_option and get_option refuse the SASL properties when
    // ld is NULL.
    qorldap::HandleOptions *options;
    char **defbase;  // a block of the C allocator, or NULL
    qorldap::TlsSettings *tls;
    qorldap::TlsHandleState *tls_state;  // NULL for the defaults
    // set_option and get_option test this field to tell a handle from the defaults, and must do so
    // before they touch a handle's own fields.
    LDAP *ld;  // NULL for the defaults
};

// A time limit from a struct timeval: any negative tv_sec for none, else
// the value as it is. False for NULL or a tv_usec out of range.
bool time_limit_of(const struct timeval *tv, qorldap::TimeLimit *limit) {
    if (tv == nullptr) return false;
    // The sign of tv_sec is tested before tv_usec is looked at, so {-1, 5000000} is accepted as no
    // limit, while {2, 1000000} is refused. {0, 0} is a limit of zero, not the absence of one.
    if (tv->tv_sec < 0) {
        *limit = {false, {0, 0}};
        return true;
    }
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return false;
    *limit = {true, *tv};
    return true;
}

// Hands a limit out as a block of the C allocator that the caller frees. No limit comes out as a
// NULL pointer with LDAP_SUCCESS, so a caller must test the pointer as well as the code. The
// pointer is cleared first, so it is NULL on LDAP_NO_MEMORY too.
int put_timeout(const qorldap::TimeLimit &limit, void *outvalue) {
    auto **out = static_cast<struct timeval **>(outvalue);
    *out = nullptr;
    if (!limit.limited) return LDAP_SUCCESS;
    auto *tv = static_cast<struct timeval *>(std::malloc(sizeof(struct timeval)));
    if (tv == nullptr) return LDAP_NO_MEMORY;
    *tv = limit.tv;
    *out = tv;
    return LDAP_SUCCESS;
}

// Hands out a copy of the text, so the caller's string outlives later changes to the handle. A
// NULL text is a value that is not set: it gives NULL with LDAP_SUCCESS, which differs from NULL
// with LDAP_NO_MEMORY.
int put_text(const char *text, void *outvalue) {
    auto **out = static_cast<char **>(outvalue);
    *out = nullptr;
    if (text == nullptr) return LDAP_SUCCESS;
    *out = qorldap::dup_string(text);
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

// Puts a copy of the caller's list in place of the one held in *field; the caller keeps its own.
// The const is cast away because the control functions take a plain pointer.
int replace_controls(LDAPControl ***field, const void *invalue) {
    auto *given = static_cast<LDAPControl **>(const_cast<void *>(invalue));
    // A control that could not be sent is refused; the handle keeps its own.
    if (!qorldap::controls_are_sound(given)) return LDAP_PARAM_ERROR;
    LDAPControl **copy = nullptr;
    int rc = ldap_copy_controls(&copy, given);
    if (rc != LDAP_SUCCESS) return rc;
    // The old list is freed after the copy has been made. A failed copy therefore leaves the old
    // list in use, and the caller may even pass the list that *field holds.
    ldap_controls_free(*field);
    *field = copy;
    return LDAP_SUCCESS;
}

// A count of seconds or probes: 0 or more (0 for the system's value).
int set_count(int *field, const void *invalue) {
    if (invalue == nullptr) return LDAP_PARAM_ERROR;
    int v = *static_cast<const int *>(invalue);
    // A refused value leaves the field as it was: the store comes after both checks.
    if (v < 0) return LDAP_PARAM_ERROR;
    *field = v;
    return LDAP_SUCCESS;
}

// LDAP_OPT_X_SASL_CBINDING: a kind of channel binding, with or without
// the flags LDAP_OPT_X_SASL_CBINDING_CRITICAL and _RFC_FORM (not on NONE).
int set_cbinding(int *field, const void *invalue) {
    if (invalue == nullptr) return LDAP_PARAM_ERROR;
    int v = *static_cast<const int *>(invalue);
    // Clearing the two flag bits leaves the bare kind, which can then be checked as a range. The
    // value stored is v with its flags, and LDAP_OPT_X_SASL_CBINDING reads back the same number.
    int kind = v & ~(LDAP_OPT_X_SASL_CBINDING_CRITICAL | LDAP_OPT_X_SASL_CBINDING_RFC_FORM);
    if (kind < LDAP_OPT_X_SASL_CBINDING_NONE || kind > LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER) return LDAP_PARAM_ERROR;
    // With NONE as the kind, v differs from kind exactly when a flag was given, so NONE together
    // with CRITICAL is refused.
    if (kind == LDAP_OPT_X_SASL_CBINDING_NONE && v != kind) return LDAP_PARAM_ERROR;
    *field = v;
    return LDAP_SUCCESS;
}

// A ber_len_t of the SASL security properties: at most 2^31-1, as the
// properties' list takes it.
int set_security_number(ber_len_t *field, const void *invalue) {
    if (invalue == nullptr) return LDAP_PARAM_ERROR;
    ber_len_t v = *static_cast<const ber_len_t *>(invalue);
    // ber_len_t is unsigned, so a negative number converted by the caller arrives as a huge one
    // and is refused here as well. 2147483647 passes and 2147483648 does not.
    if (v > 0x7FFFFFFF) return LDAP_PARAM_ERROR;
    *field = v;
    return LDAP_SUCCESS;
}

// LDAP_OPT_X_SASL_SECPROPS: the properties named replace what they name.
int set_secprops(qorldap::SaslSecurity *sasl, const char *text) {
    qorldap_secprops props;
    // The whole text is parsed into props before a field of the handle is written, so a text with
    // an error in it changes nothing.
    if (!qorldap_parse_secprops(text, &props, nullptr, nullptr)) return LDAP_PARAM_ERROR;
    // The has_ marks tell a property that was named from one left out. A text that names just the
    // minimum SSF replaces ssf_min and keeps the flags, the maximum and the buffer size from
    // before.
    if (props.has_flags) sasl->flags = props.flags;
    if (props.has_ssf_min) sasl->ssf_min = props.ssf_min;
    if (props.has_ssf_max) sasl->ssf_max = props.ssf_max;
    if (props.has_maxbufsize) sasl->maxbufsize = props.maxbufsize;
    return LDAP_SUCCESS;
}

// Tells a SASL option that is refused (LDAP_PARAM_ERROR) from an option that is not known
// (LDAP_NOT_SUPPORTED). The test takes the SASL constants to lie between these two; the channel
// binding is answered in the first switch of both callers, before this test.
bool is_sasl_option(int option) {
    return option >= LDAP_OPT_X_SASL_MECH && option <= LDAP_OPT_X_SASL_USERNAME && option != 0x610a;  // the mechanism list: none here
}

// "host" or "host:port" into the handle's next connection.
int set_host(LDAP *ld, const char *value) {
    if (value == nullptr || *value == '\0') return LDAP_PARAM_ERROR;
    // The last colon is the one that may start a port. In "[::1]:636" it follows the bracket, so
    // the port is 636 and host_len becomes 5; in "[::1]" it lies inside the brackets and the
    // default port stays.
    const char *colon = std::strrchr(value, ':');
    // A value without a port sets LDAP_PORT; it does not keep the port the handle had before.
    int port = LDAP_PORT;
    size_t host_len = std::strlen(value);
    // An IPv6 literal has colons of its own: only "[...]:port" names a port.
    bool bracketed = value[0] == '[';
    if (colon != nullptr && (!bracketed || (colon > value && colon[-1] == ']'))) {
        char *end = nullptr;
        long p = std::strtol(colon + 1, &end, 10);
        // The port must be digits to the end of the string and within 1 to 65535: "host:",
        // "host:389x", "host:0" and "host:70000" are all refused with the handle unchanged.
        if (end == colon + 1 || *end != '\0' || p < 1 || p > 65535) return LDAP_PARAM_ERROR;
        port = static_cast<int>(p);
        host_len = static_cast<size_t>(colon - value);
    }
    if (bracketed) {
        // At least one character must stand between the brackets, so "[]" with its length of 2 is
        // refused, and so is "[::1" without its closing bracket.
        if (host_len < 3 || value[host_len - 1] != ']') return LDAP_PARAM_ERROR;
        // The brackets are dropped from what is stored: "[::1]" of length 5 becomes "::1" of
        // length 3. get_option puts them back when it writes the host with its port.
        value++;
        host_len -= 2;
    }
    char *host = static_cast<char *>(std::malloc(host_len + 1));
    if (host == nullptr) return LDAP_NO_MEMORY;
    std::memcpy(host, value, host_len);
    host[host_len] = '\0';
    // Host and port change together, after the last step that can fail, so the handle does not end
    // up with a new host and an old port.
    std::free(ld->ld_host);
    ld->ld_host = host;
    ld->ld_defport = port;
    return LDAP_SUCCESS;
}

// Sets one option on a handle or on the defaults, with on_target holding the lock. What invalue
// points to depends on the option: an int, a ber_len_t, a struct timeval, a string or a list of
// controls; for the switches, it is the value itself.
int set_option(const Target &t, int option, const void *invalue) {
    if (qorldap::is_tls_option(option)) return qorldap::tls_set_option(t.tls, t.tls_state, option, invalue);
    switch (option) {
        case LDAP_OPT_PROTOCOL_VERSION: {
            if (invalue == nullptr) return LDAP_PARAM_ERROR;
            int v = *static_cast<const int *>(invalue);
            if (v != LDAP_VERSION2 && v != LDAP_VERSION3) return LDAP_PARAM_ERROR;
            *t.version = v;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_DEREF: {
            if (invalue == nullptr) return LDAP_PARAM_ERROR;
            int v = *static_cast<const int *>(invalue);
            if (v < LDAP_DEREF_NEVER || v > LDAP_DEREF_ALWAYS) return LDAP_PARAM_ERROR;
            *t.deref = v;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_SIZELIMIT:
        case LDAP_OPT_TIMELIMIT: {
            if (invalue == nullptr) return LDAP_PARAM_ERROR;
            int v = *static_cast<const int *>(invalue);
            // 0 is accepted for both limits, and in LDAP stands for no limit asked for by the
            // client. The two options share the checks and differ in the field written.
            if (v < 0) return LDAP_PARAM_ERROR;
            *(option == LDAP_OPT_SIZELIMIT ? t.sizelimit : t.timelimit) = v;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_REFERRALS:
            // The value is the pointer itself (LDAP_OPT_ON or LDAP_OPT_OFF).
            t.options->referrals = invalue != LDAP_OPT_OFF;
            return LDAP_SUCCESS;
        case LDAP_OPT_TIMEOUT:
        case LDAP_OPT_NETWORK_TIMEOUT: {
            qorldap::TimeLimit limit;
            if (!time_limit_of(static_cast<const struct timeval *>(invalue), &limit)) return LDAP_PARAM_ERROR;
            // Each limit is stored twice, as given and in milliseconds. get_option reads the first
            // form, so both must be written together or the handle would report a limit other than
            // the one in limits.
            if (option == LDAP_OPT_TIMEOUT) {
                t.time_limits->op = limit;
                t.limits->op_timeout_ms = qorldap::limit_ms(limit);
            } else {
                t.time_limits->network = limit;
                t.limits->network_timeout_ms = qorldap::limit_ms(limit);
            }
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_SERVER_CONTROLS:
            return replace_controls(t.serverctrls, invalue);
        case LDAP_OPT_CLIENT_CONTROLS:
            return replace_controls(t.clientctrls, invalue);
        case LDAP_OPT_HOST_NAME:
            if (t.ld == nullptr) return LDAP_PARAM_ERROR;
            return set_host(t.ld, static_cast<const char *>(invalue));
        case LDAP_OPT_URI:
            // The process's default is set in ldap_set_option, outside the
            // defaults' lock, which it takes itself.
            if (t.ld == nullptr) return LDAP_PARAM_ERROR;
            return qorldap::set_uri(t.ld, static_cast<const char *>(invalue));
        case LDAP_OPT_DEFBASE: {
            char *copy = nullptr;
            // The copy is made before the old string is freed, so running out of memory keeps the
            // old base. NULL skips the copy and clears the setting.
            if (invalue != nullptr && (copy = qorldap::dup_string(static_cast<const char *>(invalue))) == nullptr)
                return LDAP_NO_MEMORY;
            std::free(*t.defbase);
            *t.defbase = copy;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_RESULT_CODE:
            // The error fields belong to a handle and the defaults have none, so these options are
            // refused without one.
            if (t.ld == nullptr || invalue == nullptr) return LDAP_PARAM_ERROR;
            t.ld->ld_errno = *static_cast<const int *>(invalue);
            return LDAP_SUCCESS;
        case LDAP_OPT_DIAGNOSTIC_MESSAGE:
        case LDAP_OPT_MATCHED_DN: {
            if (t.ld == nullptr) return LDAP_PARAM_ERROR;
            char *copy = nullptr;
            if (invalue != nullptr && (copy = qorldap::dup_string(static_cast<const char *>(invalue))) == nullptr)
                return LDAP_NO_MEMORY;
            // Both strings are handled alike, so one pointer picks the field to replace. The old
            // string is freed once its copy is in hand, and NULL clears it.
            char **field = option == LDAP_OPT_MATCHED_DN ? &t.ld->ld_matched : &t.ld->ld_error;
            std::free(*field);
            *field = copy;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_DESC:
            return LDAP_PARAM_ERROR;
        case LDAP_OPT_REFHOPLIMIT: {
            if (invalue == nullptr) return LDAP_PARAM_ERROR;
            int v = *static_cast<const int *>(invalue);
            // A hop limit of 0 is refused: the smallest accepted is 1. Following no referrals is
            // what LDAP_OPT_REFERRALS is for.
            if (v < 1) return LDAP_PARAM_ERROR;
            t.options->refhoplimit = v;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_RESTART:
            // As with LDAP_OPT_REFERRALS, the pointer is compared and not read. The address of an
            // int would turn the switch on whatever that int holds.
            t.options->restart = invalue != LDAP_OPT_OFF;
            return LDAP_SUCCESS;
        case LDAP_OPT_CONNECT_ASYNC:
            t.options->connect_async = invalue != LDAP_OPT_OFF;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_FIRST_ANSWER_TIMEOUT: {
            qorldap::TimeLimit limit;
            if (!time_limit_of(static_cast<const struct timeval *>(invalue), &limit)) return LDAP_PARAM_ERROR;
            t.options->first_answer = limit;
            // The mark is needed because a limit of none is itself a setting. Without it,
            // get_option could not tell a wait made unlimited on purpose from one that should
            // follow the network timeout.
            t.options->first_answer_set = true;
            return LDAP_SUCCESS;
        }
        case LDAP_OPT_X_KEEPALIVE_IDLE:
            return set_count(&t.options->keepalive.idle, invalue);
        case LDAP_OPT_X_KEEPALIVE_PROBES:
            return set_count(&t.options->keepalive.probes, invalue);
        case LDAP_OPT_X_KEEPALIVE_INTERVAL:
            return set_count(&t.options->keepalive.interval, invalue);
        case LDAP_OPT_X_SASL_CBINDING:
            return set_cbinding(&t.options->sasl_cbinding, invalue);
        default:
            break;
    }
    // An option unknown to both switches ends here. For a SASL option without a case below, such
    // as the mechanism or the realm, the second switch answers LDAP_PARAM_ERROR.
    if (!is_sasl_option(option)) return LDAP_NOT_SUPPORTED;
    // The SASL options belong to a handle, and most are read only.
    if (t.ld == nullptr) return LDAP_PARAM_ERROR;
    qorldap::SaslSecurity *sasl = &t.options->sasl;
    switch (option) {
        case LDAP_OPT_X_SASL_SSF_EXTERNAL:
            return set_security_number(&sasl->ssf_external, invalue);
        case LDAP_OPT_X_SASL_SSF_MIN:
            return set_security_number(&sasl->ssf_min, invalue);
        case LDAP_OPT_X_SASL_SSF_MAX:
            return set_security_number(&sasl->ssf_max, invalue);
        case LDAP_OPT_X_SASL_MAXBUFSIZE:
            return set_security_number(&sasl->maxbufsize, invalue);
        case LDAP_OPT_X_SASL_SECPROPS:
            return set_secprops(sasl, static_cast<const char *>(invalue));
        case LDAP_OPT_X_SASL_NOCANON:
            t.options->sasl_nocanon = invalue != LDAP_OPT_OFF;
            return LDAP_SUCCESS;
        default:
            return LDAP_PARAM_ERROR;
    }
}

// Reads one option with on_target holding the lock. Strings, time limits and control lists are
// handed out as copies that the caller frees, while numbers are written straight into the caller's
// variable.
int get_option(const Target &t, int option, void *outvalue) {
    if (outvalue == nullptr) return LDAP_PARAM_ERROR;
    if (qorldap::is_tls_option(option)) return qorldap::tls_get_option(*t.tls, t.ld, option, outvalue);
    // The pointer is typed as int for the options that write one. Those that hand out a pointer or
    // a ber_len_t cast outvalue themselves, so the caller's variable must match the option.
    int *out = static_cast<int *>(outvalue);
    switch (option) {
        case LDAP_OPT_PROTOCOL_VERSION:
            *out = *t.version;
            return LDAP_SUCCESS;
        case LDAP_OPT_DEREF:
            *out = *t.deref;
            return LDAP_SUCCESS;
        case LDAP_OPT_SIZELIMIT:
            *out = *t.sizelimit;
            return LDAP_SUCCESS;
        case LDAP_OPT_TIMELIMIT:
            *out = *t.timelimit;
            return LDAP_SUCCESS;
        // The switches are read as an int, 1 or 0, though they are set by passing LDAP_OPT_ON or
        // LDAP_OPT_OFF as the pointer. A value read here cannot be handed back by its address.
        case LDAP_OPT_REFERRALS:
            *out = t.options->referrals ? 1 : 0;
            return LDAP_SUCCESS;
        case LDAP_OPT_TIMEOUT:
            return put_timeout(t.time_limits->op, outvalue);
        case LDAP_OPT_NETWORK_TIMEOUT:
            return put_timeout(t.time_limits->network, outvalue);
        case LDAP_OPT_SERVER_CONTROLS:
            return ldap_copy_controls(static_cast<LDAPControl ***>(outvalue), *t.serverctrls);
        case LDAP_OPT_CLIENT_CONTROLS:
            return ldap_copy_controls(static_cast<LDAPControl ***>(outvalue), *t.clientctrls);
        case LDAP_OPT_DEFBASE:
            return put_text(*t.defbase, outvalue);
        case LDAP_OPT_REFHOPLIMIT:
            *out = t.options->refhoplimit;
            return LDAP_SUCCESS;
        case LDAP_OPT_RESTART:
            *out = t.options->restart ? 1 : 0;
            return LDAP_SUCCESS;
        case LDAP_OPT_CONNECT_ASYNC:
            *out = t.options->connect_async ? 1 : 0;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_FIRST_ANSWER_TIMEOUT:
            // Until this timeout is set it follows the network timeout: with a network timeout of
            // 5 seconds it reads as 5 seconds. Once set with a negative tv_sec it reads as NULL,
            // whatever the network timeout is.
            return put_timeout(t.options->first_answer_set ? t.options->first_answer : t.time_limits->network,
                               outvalue);
        case LDAP_OPT_X_KEEPALIVE_IDLE:
            *out = t.options->keepalive.idle;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_KEEPALIVE_PROBES:
            *out = t.options->keepalive.probes;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_KEEPALIVE_INTERVAL:
            *out = t.options->keepalive.interval;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_CBINDING:
            *out = t.options->sasl_cbinding;
            return LDAP_SUCCESS;
        default:
            break;
    }
    // The rest belong to a handle.
    if (t.ld == nullptr) return option == LDAP_OPT_DESC || option == LDAP_OPT_HOST_NAME ||
                                        option == LDAP_OPT_RESULT_CODE || option == LDAP_OPT_DIAGNOSTIC_MESSAGE ||
                                        option == LDAP_OPT_MATCHED_DN || option == LDAP_OPT_URI ||
                                        is_sasl_option(option)
                                    ? LDAP_PARAM_ERROR
                                    : LDAP_NOT_SUPPORTED;
    // From here on there is a handle, so its fields may be read without a further test.
    LDAP *ld = t.ld;
    switch (option) {
        case LDAP_OPT_DESC:
            *out = ld->ld_sb->sb_sd;
            return LDAP_SUCCESS;
        case LDAP_OPT_RESULT_CODE:
            *out = ld->ld_errno;
            return LDAP_SUCCESS;
        case LDAP_OPT_DIAGNOSTIC_MESSAGE:
            return put_text(ld->ld_error, outvalue);
        case LDAP_OPT_URI:
            return qorldap::uri_of(ld, static_cast<char **>(outvalue));
        case LDAP_OPT_MATCHED_DN:
            return put_text(ld->ld_matched, outvalue);
        case LDAP_OPT_HOST_NAME: {
            // A host set on the handle comes before the default one. With neither, the caller gets
            // NULL and LDAP_SUCCESS.
            const char *host = ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost;
            if (host == nullptr) return put_text(nullptr, outvalue);
            // A colon in the stored host marks an IPv6 literal, which needs its brackets before a
            // port can follow: "::1" with port 389 is written as "[::1]:389".
            bool v6 = std::strchr(host, ':') != nullptr;
            char text[300];
            // An ldapi:// socket path has no port.
            int n = ld->ld_defport == 0 ? std::snprintf(text, sizeof text, "%s", host)
                                        : std::snprintf(text, sizeof text, v6 ? "[%s]:%d" : "%s:%d", host,
                                                        ld->ld_defport);
            // snprintf returns the length the whole text needs, so 299 characters fit with the
            // terminator and 300 do not. A text cut short is refused and not handed out as if it
            // were the host.
            if (n < 0 || static_cast<size_t>(n) >= sizeof text) return LDAP_PARAM_ERROR;
            return put_text(text, outvalue);
        }
        default:
            break;
    }
    const qorldap::SaslSecurity &sasl = t.options->sasl;
    // The names below come from the state of the SASL bind, while the numbers come from the
    // settings made by set_option. A name not set there is handed out as NULL.
    const qorldap::SaslBindState &bound = ld->ld_requests->sasl_bind;
    // The security numbers are written as ber_len_t, which can be wider than int. The caller's
    // variable must be a ber_len_t, or the write would run past it.
    auto *number = static_cast<ber_len_t *>(outvalue);
    switch (option) {
        case LDAP_OPT_X_SASL_MECH:
            return put_text(bound.mechanism, outvalue);
        case LDAP_OPT_X_SASL_REALM:
            return put_text(bound.realm, outvalue);
        case LDAP_OPT_X_SASL_AUTHCID:
        case LDAP_OPT_X_SASL_USERNAME:
            return put_text(bound.authcid, outvalue);
        case LDAP_OPT_X_SASL_AUTHZID:
            return put_text(bound.authzid, outvalue);
        case LDAP_OPT_X_SASL_SSF:
            *number = 0;  // no mechanism here installs a security layer
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_SSF_EXTERNAL:
            *number = sasl.ssf_external;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_SSF_MIN:
            *number = sasl.ssf_min;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_SSF_MAX:
            *number = sasl.ssf_max;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_MAXBUFSIZE:
            *number = sasl.maxbufsize;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_NOCANON:
            *out = t.options->sasl_nocanon ? 1 : 0;
            return LDAP_SUCCESS;
        case LDAP_OPT_X_SASL_SECPROPS:  // set only
            return LDAP_PARAM_ERROR;
        default:
            return LDAP_NOT_SUPPORTED;
    }
}

// Runs fn on a Target for the handle or, with a NULL ld, for the defaults, and returns its code.
// Locking and the checks of the handle are done here, so set_option and get_option can work on
// plain pointers.
template <typename Fn>
int on_target(LDAP *ld, Fn fn) {
    if (ld == nullptr) {
        qorldap::HandleDefaults &d = qorldap::hold_defaults();
        Target t{&d.version, &d.deref, &d.sizelimit, &d.timelimit, &d.limits, &d.time_limits,
                 &d.serverctrls, &d.clientctrls, &d.options, &d.defbase, &d.tls, nullptr, nullptr};
        // The defaults are held from hold_defaults to release_defaults, with no guard object to
        // let them go. fn must therefore return normally, and must not call anything that takes
        // the same lock, as set_default_uri does.
        int rc = fn(t);
        qorldap::release_defaults();
        return rc;
    }
    // The frame lasts until the function returns, so it covers the call of fn. It must come before
    // the fields of ld are touched, since a handle it refuses is not to be read.
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    ldapreq *state = qorldap::exchange_state(ld);
    // Both pointers are followed when the Target is filled, so the check has to come first. Either
    // one missing is reported as a lack of memory and left in the handle.
    if (state == nullptr || state->tls.state == nullptr) return qorldap::set_error(ld, LDAP_NO_MEMORY);
    Target t{&ld->ld_version, &ld->ld_deref, &ld->ld_sizelimit, &ld->ld_timelimit, &state->limits,
             &state->time_limits, &ld->ld_serverctrls, &ld->ld_clientctrls, &state->options, &state->defbase,
             &state->tls.state->settings, state->tls.state, ld};
    return fn(t);
}

}  // namespace

namespace qorldap {

// Sets a default without reading the client configuration first; ldap_set_option does that before
// it comes here. The URI is turned aside because set_default_uri takes the defaults' lock itself,
// which on_target would already hold.
int set_default_option(int option, const void *invalue) noexcept {
    if (option == LDAP_OPT_URI) return set_default_uri(static_cast<const char *>(invalue));
    return on_target(nullptr, [&](const Target &t) { return set_option(t, option, invalue); });
}

}  // namespace qorldap

extern "C" {

LDAP_API int ldap_set_option(LDAP *ld, int option, const void *invalue) {
    // The client configuration comes first, so that this value stays.
    if (ld == nullptr) qorldap::read_client_config_once();
    if (option == LDAP_OPT_DEBUG_LEVEL) {
        // The trace mask is not part of the handle, yet an invalid handle is still refused, as it
        // is for the other options.
        if (ld != nullptr && !qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
        if (invalue == nullptr) return LDAP_PARAM_ERROR;
        InitDebug();  // LDAP_DEBUG is read first, so that this value stays
        ldap_debug = static_cast<unsigned int>(*static_cast<const int *>(invalue));
        return LDAP_SUCCESS;
    }
    if (option == LDAP_OPT_X_SASL_MECHLIST) return LDAP_PARAM_ERROR;  // read only
    if (ld == nullptr) return qorldap::set_default_option(option, invalue);
    return on_target(ld, [&](const Target &t) { return set_option(t, option, invalue); });
}

LDAP_API int ldap_get_option(LDAP *ld, int option, void *outvalue) {
    if (ld == nullptr) qorldap::read_client_config_once();
    // These options are answered before any handle check made here, so get_api_info is given ld as
    // the caller passed it.
    if (qorldap::is_api_info_option(option)) return qorldap::get_api_info(ld, option, outvalue);
    // The error state is read without the lock, as ldap_get_lderrno does:
    // taking it starts a new call, which clears the state.
    if (ld != nullptr && (option == LDAP_OPT_RESULT_CODE || option == LDAP_OPT_DIAGNOSTIC_MESSAGE ||
                          option == LDAP_OPT_MATCHED_DN)) {
        // Without the frame from on_target, the handle and the output pointer must be checked here
        // before either is used.
        if (!qorldap::handle_is_valid(ld) || outvalue == nullptr) return LDAP_PARAM_ERROR;
        if (option == LDAP_OPT_RESULT_CODE) {
            *static_cast<int *>(outvalue) = ld->ld_errno;
            return LDAP_SUCCESS;
        }
        // The caller gets its own copy and frees it, so the text stays good when a later call
        // clears the handle's error state.
        return put_text(option == LDAP_OPT_MATCHED_DN ? ld->ld_matched : ld->ld_error, outvalue);
    }
    if (option == LDAP_OPT_DEBUG_LEVEL) {
        if ((ld != nullptr && !qorldap::handle_is_valid(ld)) || outvalue == nullptr) return LDAP_PARAM_ERROR;
        InitDebug();
        *static_cast<int *>(outvalue) = static_cast<int>(ldap_debug);
        return LDAP_SUCCESS;
    }
    if (ld == nullptr && option == LDAP_OPT_URI) {
        // The default URI is read outside on_target, as it is set. get_option would answer
        // LDAP_PARAM_ERROR for it, since it knows the URI of a handle alone.
        if (outvalue == nullptr) return LDAP_PARAM_ERROR;
        return qorldap::default_uri(static_cast<char **>(outvalue));
    }
    // The process's list, on a handle as without.
    if (option == LDAP_OPT_X_SASL_MECHLIST) {
        if (ld != nullptr && !qorldap::handle_is_valid(ld)) return LDAP_PARAM_ERROR;
        return qorldap::sasl_mechanism_list(static_cast<char ***>(outvalue));
    }
    // The options left over go through on_target, with or without a handle. get_option makes the
    // check for a NULL outvalue, so none is needed here.
    return on_target(ld, [&](const Target &t) { return get_option(t, option, outvalue); });
}

}  // extern "C"
