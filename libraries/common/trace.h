// trace.h: how the modules write traces.
//
// A trace is made only while ldap_debug is nonzero, so that a library with
// tracing off pays one load and one branch per trace point. A dump of kind i
// is made only when ldap_debug and levelmap[i] share a bit.
#ifndef QORLDAP_COMMON_TRACE_H
#define QORLDAP_COMMON_TRACE_H

#include "ldap-int.h"

#define LDAP_TRACE(level, ...)                                \
    do {                                                      \
        if (ldap_debug != 0) PrintDebug((level), __VA_ARGS__); \
    } while (0)

namespace qorldap {

// True when a dump of the kind at levelmap[index] is wanted.
inline bool dump_wanted(unsigned index) noexcept {
    return index < LDAP_LEVELMAP_SIZE && (ldap_debug & levelmap[index]) != 0;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_TRACE_H
