// controls.h: what the library asks of a control before it takes one in.
#ifndef QORLDAP_CORE_CONTROLS_H
#define QORLDAP_CORE_CONTROLS_H

#include "ldap.h"

namespace qorldap {

// True when every control of the NULL-terminated array ctrls (NULL: none)
// can be sent: it has an OID, and a NULL bv_val (no value) comes with a
// bv_len of 0, as ldap_control_create makes them. The calls that take
// controls from a program (the check of every request's controls,
// ldap_set_option) refuse other arrays with LDAP_PARAM_ERROR.
bool controls_are_sound(LDAPControl *const *ctrls) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_CORE_CONTROLS_H
