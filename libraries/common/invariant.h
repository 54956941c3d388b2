// invariant.h: stating what the code around a line has proven.
//
// QORLDAP_ASSERT(condition) checks the condition with assert() in builds
// without NDEBUG (CMAKE_BUILD_TYPE=Debug, the build to run the tests in when
// changing the code these guard) and compiles to nothing where NDEBUG is
// defined (Release and RelWithDebInfo, the default, which CI and the
// sanitizer builds use), so that a library loaded into another program
// never stops it. It states invariants that the
// surrounding code has already established (a length the builder computed,
// an index the queue keeps in range); outside input (a server's bytes, a
// file, a caller's arguments) is never asserted but checked and answered
// with the documented result code.
#ifndef QORLDAP_COMMON_INVARIANT_H
#define QORLDAP_COMMON_INVARIANT_H

#ifdef NDEBUG
#define QORLDAP_ASSERT(condition) ((void)sizeof((condition) ? 1 : 0))
#else
#include <assert.h>
#define QORLDAP_ASSERT(condition) assert(condition)
#endif

#endif  // QORLDAP_COMMON_INVARIANT_H
