// request.h: what every directory operation does around its protocol
// operation.
//
// An operation checks its controls, takes the next message id, encodes
// SEQUENCE { messageID, protocolOp, controls } and hands it to the exchange;
// a synchronous one then waits for the whole result. RequestBuilder carries
// the first and last steps, so that each operation encodes only its own
// protocol operation. The new calls report every failure as a result code
// (LDAP_SERVER_DOWN when the server cannot be reached), never as -1.
#ifndef QORLDAP_OPERATIONS_REQUEST_H
#define QORLDAP_OPERATIONS_REQUEST_H

#include <sys/time.h>

#include "ldap-int.h"

namespace qorldap {

// Wipes the buffer of ber (a request may hold a password) and releases it.
void wipe_and_free(BerElement *ber) noexcept;

class RequestBuilder {
  public:
    explicit RequestBuilder(LDAP *ld) noexcept : ld_(ld) {}
    ~RequestBuilder();
    RequestBuilder(const RequestBuilder &) = delete;
    RequestBuilder &operator=(const RequestBuilder &) = delete;

    // Checks the controls (NULL for the handle's defaults; a critical
    // client control is refused), takes the next message id and opens the
    // envelope. LDAP_SUCCESS, or the failure (also in ld_errno).
    int begin(LDAPControl ***serverctrls, LDAPControl ***clientctrls) noexcept;

    // The element to append the protocol operation to; NULL before begin.
    BerElement *ber() noexcept { return ber_; }
    int msgid() const noexcept { return msgid_; }

    // Appends the server controls, closes the envelope and sends the
    // request (tag is its protocol operation, dn its target for traces).
    // Stores the message id in *msgidp (may be NULL). LDAP_SUCCESS, or the
    // failure (also in ld_errno): LDAP_ENCODING_ERROR, LDAP_NO_MEMORY,
    // LDAP_SERVER_DOWN, LDAP_TIMEOUT, or an SSL failure of the connection.
    int send(unsigned tag, const char *dn, LDAPControl **serverctrls, int *msgidp) noexcept;

    // Stores LDAP_ENCODING_ERROR in the handle and returns it.
    int encoding_failed() noexcept;

  private:
    LDAP *ld_;
    BerElement *ber_ = nullptr;
    int msgid_ = 0;
};

// Appends the values of mod as a SET OF OCTET STRING (strings, or bervals
// with LDAP_MOD_BVALUES in mod_op; NULL or empty: an empty SET). False when
// the encoding fails or a value is NULL.
bool put_values(BerElement *ber, const LDAPMod *mod) noexcept;

// The result code of the whole result res (its final message) as the
// synchronous calls return it, with the handle's state set from it; res is
// released unless keep.
int finish_sync(LDAP *ld, LDAPMessage *res, bool keep) noexcept;

// The end of a synchronous operation whose request msgid went out: waits
// for its result (within the operation timeout) and returns its code with
// the handle's state set from it, or the failure of the wait.
int finish_sync_request(LDAP *ld, int msgid) noexcept;

// Waits for the whole result of msgid, at most timeout (NULL: no limit).
// LDAP_SUCCESS with the chain in *res; a wait that runs out abandons the
// request and gives LDAP_TIMEOUT; else the failure of ldap_result (never
// -1). The failure is also left in ld_errno. Caller holds the lock.
int wait_for_result(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **res) noexcept;

// Sends an AbandonRequest for msgid with the server controls, and drops
// what is queued or still arrives for msgid. Caller holds the lock.
int abandon_direct(LDAP *ld, int msgid, LDAPControl **serverctrls) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_REQUEST_H
