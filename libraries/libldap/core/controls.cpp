// controls.cpp: LDAPv3 controls and extended operations.
//
// Controls travel as NULL-terminated arrays of LDAPControl pointers. This
// module counts, copies, frees and inspects such arrays, checks the controls
// of a request before it is encoded, writes a control array into a request
// (the [0] element after the protocol operation) and reads the controls of a
// received message back into a new array. On top of that it sends extended
// operations: asynchronously, handing back the message id, or synchronously,
// waiting for the ExtendedResponse and parsing it under the handle's lock.
// Arrays made here belong to the caller and are released, with every
// control, OID and value, by ldap_controls_free.
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "controls.h"
#include "ldap-int.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "result.h"
#include "trace.h"

namespace {

constexpr ber_tag_t kTagBoolean = LBER_BOOLEAN;
constexpr ber_tag_t kTagOctetString = LBER_OCTETSTRING;

// Copies the OID, the criticality and the value of from into the zero-filled
// control to. A value is copied with a NUL after its bytes that bv_len does
// not count. Returns LDAP_SUCCESS or LDAP_NO_MEMORY; what was copied stays
// in to for the caller to release.
int copy_control(LDAPControl *to, const LDAPControl *from) {
    // A control without OID is copied without one: the copy holds what the
    // source holds (the calls that send controls refuse it).
    if (from->ldctl_oid != nullptr) {
        to->ldctl_oid = strdup(from->ldctl_oid);
        if (to->ldctl_oid == nullptr) return LDAP_NO_MEMORY;
    }
    to->ldctl_iscritical = from->ldctl_iscritical;
    to->ldctl_value.bv_len = from->ldctl_value.bv_len;
    if (from->ldctl_value.bv_val == nullptr) return LDAP_SUCCESS;
    size_t len = from->ldctl_value.bv_len;
    char *value = static_cast<char *>(std::malloc(len + 1));
    if (value == nullptr) return LDAP_NO_MEMORY;
    if (len != 0) std::memcpy(value, from->ldctl_value.bv_val, len);
    value[len] = '\0';
    to->ldctl_value.bv_val = value;
    return LDAP_SUCCESS;
}

// Builds the deep copy of the n controls of from in *copy. Returns
// LDAP_SUCCESS, or LDAP_NO_MEMORY with *copy NULL and nothing left allocated.
int build_copy(LDAPControl **from, int n, LDAPControl ***copy) {
    *copy = nullptr;
    LDAPControl **array =
        static_cast<LDAPControl **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(LDAPControl *)));
    if (array == nullptr) return LDAP_NO_MEMORY;
    int rc = alloc_controls(n, array);
    for (int i = 0; rc == LDAP_SUCCESS && i < n; i++) rc = copy_control(array[i], from[i]);
    if (rc != LDAP_SUCCESS) {
        ldap_controls_free(array);
        return rc;
    }
    *copy = array;
    return LDAP_SUCCESS;
}

// Writes the controls element for the non-empty array ctrls. The first call
// of the encoder that fails ends the encoding. Returns 0 or -1.
int encode_controls(BerElement *ber, LDAPControl **ctrls) {
    if (ber_printf(ber, "t{", LDAP_TAG_CONTROLS) == -1) return -1;
    for (LDAPControl **c = ctrls; *c != nullptr; c++) {
        const LDAPControl *ctrl = *c;
        if (ber_printf(ber, "{sb", ctrl->ldctl_oid, ctrl->ldctl_iscritical) == -1) return -1;
        if (ctrl->ldctl_value.bv_val != nullptr &&
            ber_printf_w(ber, "o", ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len) == -1)
            return -1;
        if (ber_printf(ber, "}") == -1) return -1;
    }
    return ber_printf(ber, "}");
}

// Reads the optional criticality and value of a control whose type has been
// read, up to end_ctrl, the end of the control. The criticality may come only
// first, each at most once, and nothing else may appear. Returns LDAP_SUCCESS
// or LDAP_DECODING_ERROR.
int decode_control_tail(BerElement *ber, LDAPControl *ctrl, char *end_ctrl) {
    bool seen_critical = false;
    bool seen_value = false;
    for (;;) {
        ber_len_t len = 0;
        ber_tag_t tag = ber_next_element(ber, &len, end_ctrl);
        // The walk ends at end_ctrl, or earlier at bytes that are no
        // element: those make the control undecodable.
        if (tag == LBER_DEFAULT) return ber->ber_ptr < end_ctrl ? LDAP_DECODING_ERROR : LDAP_SUCCESS;
        if (tag == kTagBoolean) {
            if (seen_critical || seen_value) return LDAP_DECODING_ERROR;
            if (ber_scanf(ber, "b", &ctrl->ldctl_iscritical) == LBER_ERROR) return LDAP_DECODING_ERROR;
            seen_critical = true;
        } else if (tag == kTagOctetString) {
            if (seen_value) return LDAP_DECODING_ERROR;
            if (ber_scanf(ber, "o", &ctrl->ldctl_value) == LBER_ERROR) return LDAP_DECODING_ERROR;
            seen_value = true;
        } else {
            return LDAP_DECODING_ERROR;
        }
    }
}

// Decodes the control that starts at the position of ber into the
// zero-filled ctrl and traces it. Returns LDAP_SUCCESS or
// LDAP_DECODING_ERROR; what was decoded stays in ctrl for the caller.
int decode_control(BerElement *ber, LDAPControl *ctrl) {
    ber_len_t len = 0;
    char *end_ctrl = nullptr;
    if (ber_first_element(ber, &len, &end_ctrl) == LBER_DEFAULT ||
        ber_scanf(ber, "a", &ctrl->ldctl_oid) == LBER_ERROR) {
        LDAP_TRACE(LDAP_DEBUG_ERROR, "get_ctrls_from_ber: Error decoding a control OID\n");
        return LDAP_DECODING_ERROR;
    }
    int rc = decode_control_tail(ber, ctrl, end_ctrl);
    if (rc != LDAP_SUCCESS) return rc;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
               ctrl->ldctl_oid, ctrl->ldctl_iscritical != 0 ? "Yes" : "No");
    if (ctrl->ldctl_value.bv_len != 0) {
        if (qorldap::dump_wanted(0))
            PrintDebugDump(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len,
                           "get_ctrls_from_ber: control value:");
    } else {
        LDAP_TRACE(LDAP_DEBUG_TRACE, "get_ctrls_from_ber: control value is NULL. \n");
    }
    return LDAP_SUCCESS;
}

// Decodes the controls element that follows in ber into *array (NULL at the
// start), one more slot per control, and counts them in *count. The array is
// NULL-terminated after every step, so that on failure the caller can release
// it, the partly decoded control included. Returns LDAP_SUCCESS,
// LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
int decode_controls(BerElement *ber, LDAPControl ***array, int *count) {
    ber_len_t len = 0;
    char *last_ctrl = nullptr;
    ber_tag_t tag = ber_first_element(ber, &len, &last_ctrl);
    while (tag != LBER_DEFAULT) {
        LDAPControl **grown = static_cast<LDAPControl **>(
            std::realloc(*array, (static_cast<size_t>(*count) + 2) * sizeof(LDAPControl *)));
        if (grown == nullptr) {
            LDAP_TRACE(LDAP_DEBUG_ERROR, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
            return LDAP_NO_MEMORY;
        }
        *array = grown;
        grown[*count + 1] = nullptr;
        grown[*count] = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
        if (grown[*count] == nullptr) {
            LDAP_TRACE(LDAP_DEBUG_ERROR, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
            return LDAP_NO_MEMORY;
        }
        int rc = decode_control(ber, grown[*count]);
        if (rc != LDAP_SUCCESS) return rc;
        tag = ber_next_element(ber, &len, last_ctrl);
        ++*count;
    }
    // As for a control: bytes before last_ctrl that are no element are an error.
    return ber->ber_ptr < last_ctrl ? LDAP_DECODING_ERROR : LDAP_SUCCESS;
}

// Releases a request that was not sent. Its buffer is wiped first: a request
// value may hold passwords (a password change, say).
void discard_request(BerElement *ber) {
    if (ber->ber_buf != nullptr && ber->ber_end > ber->ber_buf)
        explicit_bzero(ber->ber_buf, static_cast<size_t>(ber->ber_end - ber->ber_buf));
    ber_free(ber, 1);
}

// Encodes the ExtendedRequest with id ld_msgid and the server controls ctrls
// (NULL for none) into ber. Returns LDAP_SUCCESS, or LDAP_ENCODING_ERROR (or
// the control encoder's code) with ld_errno set.
int encode_extended_request(LDAP *ld, BerElement *ber, const char *exoid, const struct berval *exdata,
                            LDAPControl **ctrls) {
    if (ber_printf(ber, "{it{ts", ld->ld_msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED),
                   LDAP_TAG_EXOP_REQ_OID, exoid) == -1)
        return qorldap::set_error(ld, LDAP_ENCODING_ERROR);
    // A value is sent whenever exdata is given; one of no bytes may come
    // without a buffer.
    const char *value = exdata != nullptr && exdata->bv_val == nullptr && exdata->bv_len == 0 ? "" : nullptr;
    if (exdata != nullptr && value == nullptr) value = exdata->bv_val;
    int rc = exdata != nullptr ? ber_printf_w(ber, "to}", LDAP_TAG_EXOP_REQ_VALUE, value, exdata->bv_len)
                               : ber_printf(ber, "}");
    if (rc == -1) return qorldap::set_error(ld, LDAP_ENCODING_ERROR);
    if (ctrls != nullptr) {
        rc = put_ctrls_into_ber(ber, ctrls);
        if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    }
    if (ber_printf(ber, "}") == -1) return qorldap::set_error(ld, LDAP_ENCODING_ERROR);
    return LDAP_SUCCESS;
}

}  // namespace

bool qorldap::controls_are_sound(LDAPControl *const *ctrls) noexcept {
    if (ctrls == nullptr) return true;
    for (LDAPControl *const *c = ctrls; *c != nullptr; c++) {
        const LDAPControl *ctrl = *c;
        if (ctrl->ldctl_oid == nullptr || (ctrl->ldctl_value.bv_val == nullptr && ctrl->ldctl_value.bv_len != 0))
            return false;
    }
    return true;
}

extern "C" {

// ---- Control arrays --------------------------------------------------------------

LDAP_API int count_controls(LDAPControl **controls) {
    if (controls == nullptr) return 0;
    int n = 0;
    while (controls[n] != nullptr) n++;
    return n;
}

LDAP_API int alloc_controls(int i, LDAPControl **ctrl) {
    int rc = LDAP_SUCCESS;
    for (int k = 0; k < i; k++) {
        ctrl[k] = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
        if (ctrl[k] == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
    }
    ctrl[i] = nullptr;
    return rc;
}

LDAP_API int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **from) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_copy_controls: from=%p\n", static_cast<void *>(from));
    LDAPControl **copy = nullptr;
    int rc = LDAP_SUCCESS;
    int n = 0;
    if (to_here == nullptr) {
        // Nowhere to store a copy: nothing is made.
        rc = LDAP_PARAM_ERROR;
    } else {
        if (from != nullptr) {
            n = count_controls(from);
            rc = build_copy(from, n, &copy);
        }
        *to_here = copy;
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n", rc,
               copy != nullptr ? n : 0, static_cast<void *>(copy));
    return rc;
}

LDAP_API void ldap_control_free(LDAPControl *ctrl) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_control_free: ctrl=%p\n", static_cast<void *>(ctrl));
    if (ctrl == nullptr) return;
    std::free(ctrl->ldctl_oid);
    std::free(ctrl->ldctl_value.bv_val);
    std::free(ctrl);
}

LDAP_API void ldap_controls_free(LDAPControl **ctrls) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_controls_free: ctrls=%p\n", static_cast<void *>(ctrls));
    if (ctrls == nullptr) return;
    for (LDAPControl **c = ctrls; *c != nullptr; c++) ldap_control_free(*c);
    std::free(ctrls);
}

LDAP_API int any_are_critical(LDAPControl **ctrls) {
    if (ctrls == nullptr) return 0;
    for (LDAPControl **c = ctrls; *c != nullptr; c++) {
        if ((*c)->ldctl_iscritical != 0) return 1;
    }
    return 0;
}

LDAP_API int verify_and_set_request_controls(LDAP *ld, LDAPControl ***serverctrlsp,
                                             LDAPControl ***clientctrlsp) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "verify_and_set_request_controls: serverctrls=%p, clientctrls=%p\n",
               static_cast<void *>(*serverctrlsp), static_cast<void *>(*clientctrlsp));
    if (!qorldap::controls_are_sound(*serverctrlsp) || !qorldap::controls_are_sound(*clientctrlsp)) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        LDAP_TRACE(LDAP_DEBUG_ERROR,
                   "verify_and_set_request_controls: return(LDAP_PARAM_ERROR), a control without OID or with "
                   "a length but no value\n");
        return LDAP_PARAM_ERROR;
    }
    if (*clientctrlsp == nullptr) {
        *clientctrlsp = ld->ld_clientctrls;
    } else if (any_are_critical(*clientctrlsp) == 1) {
        ld->ld_errno = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        LDAP_TRACE(LDAP_DEBUG_ERROR,
                   "verify_and_set_request_controls: return(LDAP_UNAVAILABLE_CRITICAL_EXTENSION), "
                   "unsupported critical client controls\n");
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    if (*serverctrlsp == nullptr) *serverctrlsp = ld->ld_serverctrls;
    if (ld->ld_version < LDAP_VERSION3 &&
        (count_controls(*serverctrlsp) > 0 || count_controls(*clientctrlsp) > 0)) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        LDAP_TRACE(LDAP_DEBUG_ERROR,
                   "verify_and_set_request_controls: return(LDAP_PARAM_ERROR), use of controls "
                   "requires ld_version >= 3\n");
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "verify_and_set_request_controls: return(LDAP_SUCCESS)\n");
    return LDAP_SUCCESS;
}

// ---- Control encoding and decoding ----------------------------------------------------

LDAP_API int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void *>(ctrls));
    int rc = LDAP_SUCCESS;
    if (ctrls != nullptr && ctrls[0] != nullptr && encode_controls(ber, ctrls) == -1) rc = LDAP_ENCODING_ERROR;
    LDAP_TRACE(LDAP_DEBUG_TRACE, "put_ctrls_into_ber: return(rc=%d)\n", rc);
    return rc;
}

LDAP_API int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls_p) {
    LDAP_TRACE(LDAP_DEBUG_TRACE, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void *>(ctrls_p));
    LDAPControl **array = nullptr;
    int count = 0;
    int rc = LDAP_SUCCESS;
    if (ctrls_p != nullptr) {
        ber_len_t len = 0;
        ber_tag_t tag = ber_peek_tag(ber, &len);
        if (tag == LDAP_TAG_CONTROLS) {
            rc = decode_controls(ber, &array, &count);
        } else if (tag == LBER_DEFAULT && ber != nullptr && ber->ber_ptr < ber->ber_end) {
            // Bytes follow the protocol operation but hold no whole element
            // (a controls element cut short, say): not "no controls".
            rc = LDAP_DECODING_ERROR;
        }
        if (rc != LDAP_SUCCESS) {
            ldap_controls_free(array);
            array = nullptr;
        }
        *ctrls_p = array;
    }
    LDAP_TRACE(LDAP_DEBUG_TRACE, "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", rc,
               static_cast<void *>(array), array != nullptr ? count : 0);
    return rc;
}

// ---- Extended operations ---------------------------------------------------------------

LDAP_API int ldap_extended_operation_direct(LDAP *ld, const char *exoid, const struct berval *exdata,
                                            LDAPControl **serverctrls, LDAPControl **clientctrls,
                                            int *msgidp) {
    *msgidp = 0;
    if (clientctrls == nullptr) clientctrls = ld->ld_clientctrls;
    if (clientctrls != nullptr && any_are_critical(clientctrls)) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    LDAP_TRACE(LDAP_DEBUG_TRACE, "ldap_extended_operation_direct \n");
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return ld->ld_errno;
    qorldap::next_msgid(ld);
    if (serverctrls == nullptr) serverctrls = ld->ld_serverctrls;
    int rc = encode_extended_request(ld, ber, exoid, exdata, serverctrls);
    if (rc != LDAP_SUCCESS) {
        discard_request(ber);
        return rc;
    }
    if (send_initial_request(ld, LDAP_REQ_EXTENDED, nullptr, ber) == -1) return qorldap::set_error(ld, -1);
    *msgidp = ld->ld_msgid;
    return LDAP_SUCCESS;
}

LDAP_API int ldap_extended_operation_s_direct(LDAP *ld, const char *exoid,
                                              const struct berval *exdata,
                                              LDAPControl **serverctrls, LDAPControl **clientctrls,
                                              char **retoidp, struct berval **retdatap) {
    int msgid = 0;
    int rc = ldap_extended_operation_direct(ld, exoid, exdata, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) return qorldap::set_error(ld, rc);
    LDAPMessage *res = nullptr;
    // 0: an operation timeout that only looks found no answer.
    if (ldap_result_direct(ld, msgid, 1, nullptr, &res) <= 0) return qorldap::set_error(ld, -1);
    return ldap_parse_extended_result_direct(ld, res, retoidp, retdatap, 1);
}

LDAP_API int ldap_extended_operation(LDAP *ld, const char *exoid, const struct berval *exdata,
                                     LDAPControl **serverctrls, LDAPControl **clientctrls,
                                     int *msgidp) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return LDAP_LOCAL_ERROR;
    if (exoid == nullptr || msgidp == nullptr) return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return ldap_extended_operation_direct(ld, exoid, exdata, serverctrls, clientctrls, msgidp);
}

LDAP_API int ldap_extended_operation_s(LDAP *ld, const char *exoid, const struct berval *exdata,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       char **retoidp, struct berval **retdatap) {
    qorldap::HandleFrame frame(ld);
    if (!frame.valid()) return LDAP_LOCAL_ERROR;
    if (exoid == nullptr || retoidp == nullptr || retdatap == nullptr)
        return qorldap::set_error(ld, LDAP_PARAM_ERROR);
    return ldap_extended_operation_s_direct(ld, exoid, exdata, serverctrls, clientctrls, retoidp,
                                            retdatap);
}

}  // extern "C"
