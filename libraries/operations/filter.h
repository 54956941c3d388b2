// filter.h: search filters from their string form to their BER form, for the
// search operation.
//
// A filter string (RFC 4515) becomes the Filter CHOICE of a SearchRequest
// (RFC 4511 4.5.1): and [0], or [1], not [2], equalityMatch [3],
// substrings [4], greaterOrEqual [5], lessOrEqual [6], present [7],
// approxMatch [8] and extensibleMatch [9]. What the string form accepts
// beyond RFC 4515 is said at put_filter. A list of items becomes the
// ValuesReturnFilter of the matched values control (RFC 3876).
#ifndef QORLDAP_OPERATIONS_FILTER_H
#define QORLDAP_OPERATIONS_FILTER_H

#include "lber.h"

namespace qorldap {

// The deepest nesting put_filter accepts: the outermost filter and up to 23
// and, or and not filters around the innermost item. The BER codec nests at
// most LBER_MAX_DEPTH constructed elements; a filter this deep takes at most
// kMaxFilterDepth + 1 of them (a substrings item needs two), which leaves
// room for the two of the search request around it and a few more.
constexpr int kMaxFilterDepth = 24;
static_assert(2 + kMaxFilterDepth + 1 <= LBER_MAX_DEPTH, "a filter must fit in a search request");

// put_filter appends the BER form of the filter string filter to ber, an
// element being built, where the search request wants its filter.
//
// The string is read as RFC 4515 says, with these additions: a filter
// without outer parentheses ("cn=foo", "&(a=b)(c=d)") is read as if it had
// them; (&) and (|) are the empty and and or of RFC 4526 (absolute true and
// false); a substring pattern drops its empty pieces ("a**b" is "a*b"), and
// one with no piece left ("**") is the presence filter. Nothing else is
// relaxed: no spaces between filters, no '\' but before two hex digits, no
// unescaped '(', ')' or '*' in a value but the stars of a substring
// pattern. \XX gives the byte XX; other bytes pass as they are (UTF-8 is not
// checked). Attribute descriptions are a name or a numeric OID with options
// (cn;lang-en); matching rules a name or a numeric OID.
//
// Returns LDAP_SUCCESS; LDAP_FILTER_ERROR for a NULL or malformed filter or
// one nested deeper than kMaxFilterDepth, with nothing appended to ber (the
// whole string is checked before the first element is written);
// LDAP_NO_MEMORY when the room to decode escaped values cannot be had (ber
// is then untouched too); LDAP_ENCODING_ERROR when ber is NULL, when the
// filter is 4 GiB or longer, or when ber refuses an element (it failed
// before, is not being built, has too many elements open or runs out of
// memory; ber has then failed, what was appended stays and the caller
// discards the element).
int put_filter(BerElement *ber, const char *filter) noexcept;

// put_values_return_filter appends the ValuesReturnFilter (RFC 3876 2) of
// the string filter to ber: a SEQUENCE of the items of filter strings, each
// in parentheses, the whole in parentheses or not ("((mail=*)(cn=a*))",
// "(mail=*)(cn=a*)"), or one item bare ("mail=*"). The items are read as
// put_filter reads them, but for ":dn", which a SimpleMatchingAssertion
// does not have; and, or and not are refused, as is an empty list. Returns
// what put_filter returns, with the same guarantee: a refused string
// appends nothing.
int put_values_return_filter(BerElement *ber, const char *filter) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_FILTER_H
