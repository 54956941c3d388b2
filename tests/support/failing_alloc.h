// failing_alloc.h: makes the k-th allocation of the C allocator fail.
//
// Linked into a test executable, the fixture interposes malloc, calloc,
// realloc, strdup and strndup; the library under test keeps calling the C
// allocator and reaches the fixture through symbol interposition. Only the
// thread that armed it is affected, so the test framework's own allocations
// on other threads are untouched. Unarmed, every call goes straight to the
// real allocator (the sanitizers' one in the sanitizer build).
#ifndef QORLDAP_TEST_FAILING_ALLOC_H
#define QORLDAP_TEST_FAILING_ALLOC_H

namespace qorldap_test {

// Arms the fixture on the calling thread: the k-th allocation from now on
// (k >= 1) returns NULL with errno ENOMEM; the others succeed.
void fail_allocation(unsigned k);

// Disarms the fixture on the calling thread.
void stop_failing_allocations();

// True when, since the last fail_allocation, the armed allocation was reached
// (and so failed).
bool allocation_failed();

// Number of allocations seen on the calling thread since the last fail_allocation.
unsigned allocations_seen();

// Called for a block about to be released with free: its address and its
// usable size.
using FreeObserver = void (*)(const void *block, unsigned long size, void *context);

// Has observer(block, size, context) called for every block that the calling
// thread releases with free from now on (observer NULL: no longer). The
// observer runs inside free and must not allocate or free.
void watch_frees(FreeObserver observer, void *context);

// Runs attempt() with the k-th allocation failing, for k = 1, 2, ... until an
// attempt runs without reaching its k-th allocation; check(k, failed) is
// called after every attempt with failed telling whether the failure was
// injected. Returns the number of attempts in which a failure was injected.
template <typename Attempt, typename Check>
unsigned for_each_allocation_failure(Attempt attempt, Check check) {
    for (unsigned k = 1;; k++) {
        fail_allocation(k);
        attempt();
        bool failed = allocation_failed();
        stop_failing_allocations();
        check(k, failed);
        if (!failed) return k - 1;
    }
}

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_FAILING_ALLOC_H
