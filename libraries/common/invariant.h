// invariant.h: stating what the code around a line has proven.
//
// QORLDAP_ASSERT(condition) checks the condition in builds without NDEBUG
// (CMAKE_BUILD_TYPE=Debug) and in builds configured with
// QORLDAP_CHECK_INVARIANTS=ON (scripts/test.sh's sanitizer build), printing
// the condition and aborting when it fails; it compiles to nothing in
// Release and RelWithDebInfo (the default), so that a library loaded into
// another program never stops it. It states invariants that the
// surrounding code has already established (a length the builder computed,
// an index the queue keeps in range); outside input (a server's bytes, a
// file, a caller's arguments) is never asserted but checked and answered
// with the documented result code.
#ifndef QORLDAP_COMMON_INVARIANT_H
#define QORLDAP_COMMON_INVARIANT_H

#if defined(QORLDAP_CHECK_INVARIANTS) || !defined(NDEBUG)
#include <stdio.h>
#include <stdlib.h>
#define QORLDAP_ASSERT(condition)                                                          \
    ((condition) ? (void)0                                                                 \
                 : (fprintf(stderr, "%s:%d: invariant does not hold: %s\n", __FILE__, __LINE__, \
                            #condition),                                                   \
                    abort()))
#else
#define QORLDAP_ASSERT(condition) ((void)sizeof((condition) ? 1 : 0))
#endif

#endif  // QORLDAP_COMMON_INVARIANT_H
