// result.h: reading the LDAPResult of a received message.
//
// Every result the library reads (bind, extended and the other operations)
// goes through read_result_head, so that one rule decides what a result code
// is: an ENUMERATED (or INTEGER) of one to four octets in the range of int.
// Anything else is LDAP_DECODING_ERROR.
#ifndef QORLDAP_LIBLDAP_RESULT_H
#define QORLDAP_LIBLDAP_RESULT_H

#include "ldap-int.h"
#include "memory.h"

namespace qorldap {

// The first three elements of an LDAPResult (RFC 4511 4.1.9), read from a
// copy of a received message's element, so that the message keeps its
// position; ber is left after them, inside the protocol operation that ends
// at end.
struct ResultHead {
    BerElement ber{};
    char *end = nullptr;
    int code = 0;
    CharPtr matched;
    CharPtr diagnostic;
};

// Reads the LDAPResult at the protocol operation of msg into *head.
// LDAP_SUCCESS, LDAP_DECODING_ERROR, or LDAP_NO_MEMORY when the message is
// whole and only a copy failed.
int read_result_head(const LDAPMessage *msg, ResultHead *head) noexcept;

// Reads the string element of tag at the front of ber, which must lie
// before end, into *out. LDAP_DECODING_ERROR when there is none;
// LDAP_NO_MEMORY when the element is whole and only its copy failed.
int read_string(BerElement *ber, char *end, ber_tag_t tag, CharPtr *out) noexcept;

// Reads the ExtendedResponse that ends the chain res (which stays the
// caller's): its name to *retoidp and its value to *retdatap (each may be
// NULL; set to NULL when absent, released by the caller with free and
// ber_bvfree), the server's code, matched DN and message text to the
// handle. LDAP_SUCCESS when the response was read, whatever its code; else
// LDAP_DECODING_ERROR or LDAP_NO_MEMORY, also in ld_errno. Caller holds
// the lock.
int read_extended_response(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap) noexcept;

// What a call returns for the server's result code code: the code itself,
// or LDAP_PROTOCOL_ERROR for a negative one (no result code of the protocol
// is negative, and -1 means "not sent" to the callers of several routines).
// The server's code itself is what the handle keeps in ld_errno.
inline int reported_code(int code) noexcept { return code >= 0 ? code : LDAP_PROTOCOL_ERROR; }

// The last message of the chain that msg starts (msg itself when alone).
inline LDAPMessage *last_of_chain(LDAPMessage *msg) noexcept {
    while (msg->lm_chain != nullptr) msg = msg->lm_chain;
    return msg;
}

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_RESULT_H
