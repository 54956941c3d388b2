// error.cpp: result codes, their messages, and the error state of a handle.
//
// Every outcome of the library is an int result code; ldap_errlist pairs each
// code the library knows with its fixed English message, and ldap_err2string
// and ldap_perror look codes up in it. A handle keeps the state of its last
// call: the code in ld_errno, the matched DN and message text of the last
// result in ld_matched and ld_error (heap strings owned by the handle), and
// the SSL toolkit's last code in extError. The routines here read and set that
// state and fill it from a received result message.
#include <cstdio>
#include <cstdlib>

#include "callframe.h"
#include "result.h"
#include "ldap-int.h"
#include "memory.h"
#include "trace.h"

namespace {

struct ldaperror {
    int e_code;
    const char *e_reason;
};

constexpr char kUnknownError[] = "Unknown error";

// Looked up by a linear scan in this order, which is not numeric: 16 stands
// before 10 to 14. Each code appears once; the row with e_code -1 ends it.
constexpr ldaperror ldap_errlist[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_REFERRAL, "Referral returned"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administration limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Critical extension not supported"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality is required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind in progress"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connection error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More result to return"},
    {LDAP_URL_NOT_LDAP, "URL doesn't begin with ldap://"},
    {LDAP_URL_NO_DN, "URL has no DN (required)"},
    {LDAP_URL_BAD_SCOPE, "URL scope string is invalid"},
    {LDAP_URL_NO_MEMORY, "can't allocate memory space"},
    {LDAP_CLIENT_LOOP, "Client loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
    {LDAP_SSL_INIT_ALREADY_DONE, "ldap_ssl_client_init successfully called previously in this process."},
    {LDAP_SSL_INIT_CALL_FAILED, "SSL initialization call failed"},
    {LDAP_SSL_INIT_REQUIRED, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {LDAP_SSL_BAD_PARAMETER, "An invalid ssl parameter was previously specified."},
    {LDAP_SSL_CONNECT_FAILED, "Failed to connect to ssl server."},
    {LDAP_SSL_CIPHER_LEVEL_UNKNOWN, "Failed to identify the maximum SSL encryption level for this host."},
    {LDAP_SSL_LIBRARY_NOT_LOADED, "The SSL library cannot be loaded."},
    {LDAP_SSL_KEYRING_MISSING, "SSL Keyring file not found"},
    {LDAP_SSL_PASSWORD_MISSING, "SSL password not specified"},
    {LDAP_OWNER_NOT_FOUND, "No explicit owner found"},
    {LDAP_LOCK_NOT_OBTAINED, "Could not obtain lock"},
    {LDAP_DNS_SERVERS_FOUND, "LDAP servers found"},
    {LDAP_DNS_RESULTS_TRUNCATED, "Truncated DNS results"},
    {LDAP_DNS_DATA_INVALID, "Invalid DNS data"},
    {LDAP_DNS_RESOLVE_FAILED, "Can't resolve system domain or nameserver"},
    {LDAP_DNS_CONFIG_ERROR, "DNS Configuration file error"},
    {LDAP_XLATE_OUTPUT_OVERFLOW, "Output buffer overflow"},
    {LDAP_XLATE_INPUT_TRUNCATED, "Input buffer truncated"},
    {LDAP_XLATE_BAD_INPUT_CHAR, "Unusable input character"},
    {LDAP_XLATE_NO_TARGET_CHAR, "No codeset point to map to"},
    {LDAP_REGISTRY_FILE_MISSING, "NT Registry file not found"},
    {LDAP_REGISTRY_OPEN_FAILED, "Cannot open NT Registry"},
    {LDAP_REGISTRY_ENTRY_MISSING, "Cannot find NT Registry entry"},
    {LDAP_PLUG_CONF_NOT_OPENED, "Plugin configuration file not opened"},
    {LDAP_PLUG_LIB_NOT_LOADED, "Plugin library not loaded"},
    {LDAP_PLUG_SYMBOL_NOT_RESOLVED, "Plugin function not resolved"},
    {LDAP_PLUG_LIB_NOT_INITIALISED, "Plugin library not initialized"},
    {LDAP_PLUG_BIND_FAILED, "Plugin function could not bind"},
    {LDAP_GSS_INIT_SEC_CONTEXT_FAILED, "gss_init_sec_context failed"},
    {-1, nullptr},
};

static_assert(sizeof ldap_errlist / sizeof ldap_errlist[0] == 93, "92 codes and the terminating row");

// The codes the library added beside the table: the URL parser's, the
// assertion control's result, the SASL plugins' contract version and the
// one code of Cancel that the table's SSL codes leave free.
const ldaperror kLibraryCodes[] = {
    {LDAP_ASSERTION_FAILED, "Assertion failed"},
    {LDAP_CANNOT_CANCEL, "Cannot cancel"},
    {LDAP_PLUG_VERSION_MISMATCH, "Plugin does not implement this SASL contract version"},
    {LDAP_URL_ERR_PARAM, "URL parameter is missing"},
    {LDAP_URL_ERR_BADURL, "URL is malformed"},
    {LDAP_URL_ERR_BADHOST, "URL host is invalid"},
    {LDAP_URL_ERR_BADPORT, "URL port is invalid"},
    {LDAP_URL_ERR_BADATTRS, "URL attribute list is invalid"},
    {LDAP_URL_ERR_BADFILTER, "URL filter is invalid"},
    {LDAP_URL_ERR_BADEXTS, "URL extension list is invalid"},
    {-1, nullptr},
};

// The message of code, or nullptr when neither table holds it. The scans
// stop at the terminating rows, so -1 is never matched.
const char *find_reason(int code) {
    for (const ldaperror *row = ldap_errlist; row->e_code != -1; row++) {
        if (row->e_code == code) return row->e_reason;
    }
    for (const ldaperror *row = kLibraryCodes; row->e_code != -1; row++) {
        if (row->e_code == code) return row->e_reason;
    }
    return nullptr;
}

bool has_text(const char *s) { return s != nullptr && *s != '\0'; }

// Stores value (NULL or a heap string) in *field, releasing what was there.
void replace_string(char **field, char *value) {
    std::free(*field);
    *field = value;
}

// The message that ends the chain r.
LDAPMessage *last_of_chain(LDAPMessage *r) {
    while (r->lm_chain != nullptr) r = r->lm_chain;
    return r;
}

// Reads the result code, matched DN and message text of the result msg into
// the handle, from a copy of its element so that msg keeps its position.
// Nothing is stored unless the whole head could be read.
int decode_result(LDAP *ld, const LDAPMessage *msg) {
    qorldap::ResultHead head;
    int rc = qorldap::read_result_head(msg, &head);
    if (rc != LDAP_SUCCESS) return rc;
    ld->ld_matched = head.matched.release();
    ld->ld_error = head.diagnostic.release();
    return head.code;
}

}  // namespace

extern "C" {

LDAP_API char *ldap_err2string(int err) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_err2string\n");
    const char *reason = find_reason(err);
    return const_cast<char *>(reason != nullptr ? reason : kUnknownError);
}

LDAP_API void ldap_perror_direct(LDAP *ld, const char *s) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_perror\n");
    const char *prefix = s != nullptr ? s : "";
    const char *reason = find_reason(ld->ld_errno);
    if (reason == nullptr) {
        std::fprintf(stderr, "%s: Not an LDAP errno %d\n", prefix, ld->ld_errno);
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", prefix, reason);
    if (has_text(ld->ld_matched)) std::fprintf(stderr, "%s: matched: %s\n", prefix, ld->ld_matched);
    if (has_text(ld->ld_error)) std::fprintf(stderr, "%s: additional info: %s\n", prefix, ld->ld_error);
    std::fflush(stderr);
}

LDAP_API void ldap_perror(LDAP *ld, const char *s) {
    qorldap::HandleFrame frame(ld, true);
    if (!frame.valid()) {
        std::perror(s);
        return;
    }
    ldap_perror_direct(ld, s);
}

// A NULL handle has no code to read; it is answered like a bad parameter.
LDAP_API int ldap_get_errno_direct(LDAP *ld) { return ld != nullptr ? ld->ld_errno : LDAP_PARAM_ERROR; }

LDAP_API int ldap_get_errno(LDAP *ld) { return ldap_get_errno_direct(ld); }

LDAP_API int ldap_get_lderrno(LDAP *ld, char **m, char **s) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (m != nullptr) *m = qorldap::dup_string(ld->ld_matched);
    if (s != nullptr) *s = qorldap::dup_string(ld->ld_error);
    return ld->ld_errno;
}

LDAP_API int ldap_set_lderrno(LDAP *ld, int e, const char *m, const char *s) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return frame.refusal();
    ld->ld_errno = e;
    // The copies are made before the old strings go, so that m or s may be
    // the handle's own strings.
    qorldap::CharPtr matched(qorldap::dup_string(m));
    bool copied = m == nullptr || matched != nullptr;
    qorldap::CharPtr error(copied ? qorldap::dup_string(s) : nullptr);
    if (copied && s != nullptr && error == nullptr) copied = false;
    replace_string(&ld->ld_matched, matched.release());
    replace_string(&ld->ld_error, error.release());
    return copied ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

LDAP_API int ldap_get_exterror(LDAP *ld) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return 0;
    return ld->extError;
}

LDAP_API int ldap_result2error_direct(LDAP *ld, LDAPMessage *r, int freeit) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_result2error\n");
    LDAPMessage *last = last_of_chain(r);
    replace_string(&ld->ld_error, nullptr);
    replace_string(&ld->ld_matched, nullptr);
    if (last->lm_msgtype == LDAP_RES_SEARCH_ENTRY || last->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) {
        ld->ld_errno = LDAP_PARAM_ERROR;
    } else {
        ld->ld_errno = decode_result(ld, last);
    }
    if (freeit) ldap_msgfree(r);
    return qorldap::reported_code(ld->ld_errno);
}

LDAP_API int ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit) {
    if (r == nullptr || ld == nullptr) return LDAP_PARAM_ERROR;
    qorldap::HandleFrame frame(ld, true);
    if (!frame.valid()) return frame.refusal();
    return ldap_result2error_direct(ld, r, freeit);
}

}  // extern "C"
