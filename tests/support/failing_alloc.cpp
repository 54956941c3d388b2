// failing_alloc.cpp: the allocation-failure fixture, an interposer of the C
// allocator.
//
// The test executable defines malloc, calloc, realloc, reallocarray, free,
// strdup and strndup; the dynamic linker binds the library's (and the C
// library's own) calls to these definitions, which forward to the next
// definition in the search order, found with dlsym(RTLD_NEXT, ...): the C
// library's allocator in the plain build, the sanitizer's in the sanitizer
// build, so that forwarded blocks are real ones and leaks are still reported.
// strdup and strndup are built on the interposed malloc, so that a copy counts
// as exactly one allocation. dlsym itself may allocate before the real
// functions are known; those few requests are served from a static arena whose
// blocks are never handed to the real free. Arming is per thread.
#include "failing_alloc.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define QORLDAP_TEST_EXPORT __attribute__((visibility("default")))

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

std::atomic<MallocFn> g_real_malloc{nullptr};
std::atomic<CallocFn> g_real_calloc{nullptr};
std::atomic<ReallocFn> g_real_realloc{nullptr};
std::atomic<FreeFn> g_real_free{nullptr};

// The bootstrap arena. Each block starts with a header that holds its size,
// so that realloc can move a block out of the arena.
constexpr size_t kArenaSize = 64 * 1024;
constexpr size_t kArenaAlign = 16;
alignas(kArenaAlign) unsigned char g_arena[kArenaSize];
std::atomic<size_t> g_arena_used{0};

// Per-thread state: the resolving guard and the arming.
constinit thread_local bool t_resolving = false;
constinit thread_local bool t_armed = false;
constinit thread_local bool t_failed = false;
constinit thread_local unsigned t_fail_at = 0;
constinit thread_local unsigned t_seen = 0;
constinit thread_local qorldap_test::FreeObserver t_free_observer = nullptr;
constinit thread_local void *t_free_context = nullptr;

bool in_arena(const void *p) {
    auto addr = reinterpret_cast<std::uintptr_t>(p);
    auto base = reinterpret_cast<std::uintptr_t>(g_arena);
    return addr >= base && addr < base + kArenaSize;
}

size_t arena_block_size(const void *p) {
    size_t size;
    std::memcpy(&size, static_cast<const unsigned char *>(p) - kArenaAlign, sizeof size);
    return size;
}

void *arena_alloc(size_t size) {
    if (size > kArenaSize - kArenaAlign) return nullptr;
    size_t rounded = (size + kArenaAlign - 1) / kArenaAlign * kArenaAlign + kArenaAlign;
    size_t start = g_arena_used.fetch_add(rounded);
    if (rounded > kArenaSize || start > kArenaSize - rounded) return nullptr;
    unsigned char *block = g_arena + start;
    std::memcpy(block, &size, sizeof size);
    std::memset(block + kArenaAlign, 0, size);  // serves calloc as well
    return block + kArenaAlign;
}

// Resolves the real allocator once per process (racing threads resolve the
// same values). While this thread is inside dlsym, allocations go to the arena.
bool resolve() {
    if (g_real_free.load(std::memory_order_acquire) != nullptr) return true;
    if (t_resolving) return false;
    t_resolving = true;
    auto m = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    auto c = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    auto r = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    auto f = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    t_resolving = false;
    if (m == nullptr || c == nullptr || r == nullptr || f == nullptr) std::abort();
    g_real_malloc.store(m, std::memory_order_relaxed);
    g_real_calloc.store(c, std::memory_order_relaxed);
    g_real_realloc.store(r, std::memory_order_relaxed);
    g_real_free.store(f, std::memory_order_release);
    return true;
}

// Counts one allocation on this thread; true when it is the one to fail.
bool should_fail() {
    if (!t_armed) return false;
    t_seen++;
    if (t_seen != t_fail_at) return false;
    t_failed = true;
    errno = ENOMEM;
    return true;
}

void *fixture_malloc(size_t size) {
    if (!resolve()) return arena_alloc(size);
    if (should_fail()) return nullptr;
    return g_real_malloc.load(std::memory_order_relaxed)(size);
}

}  // namespace

extern "C" {

QORLDAP_TEST_EXPORT void *malloc(size_t size) noexcept { return fixture_malloc(size); }

QORLDAP_TEST_EXPORT void *calloc(size_t count, size_t size) noexcept {
    if (!resolve()) {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return arena_alloc(count * size);
    }
    if (should_fail()) return nullptr;
    return g_real_calloc.load(std::memory_order_relaxed)(count, size);
}

QORLDAP_TEST_EXPORT void *realloc(void *block, size_t size) noexcept {
    if (!resolve()) {
        void *moved = arena_alloc(size);
        if (moved != nullptr && block != nullptr) {
            size_t old = arena_block_size(block);
            std::memcpy(moved, block, old < size ? old : size);
        }
        return moved;
    }
    if (should_fail()) return nullptr;
    if (in_arena(block)) {
        void *moved = g_real_malloc.load(std::memory_order_relaxed)(size);
        if (moved == nullptr) return nullptr;
        size_t old = arena_block_size(block);
        std::memcpy(moved, block, old < size ? old : size);
        return moved;
    }
    return g_real_realloc.load(std::memory_order_relaxed)(block, size);
}

QORLDAP_TEST_EXPORT void *reallocarray(void *block, size_t count, size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}

QORLDAP_TEST_EXPORT void free(void *block) noexcept {
    if (block == nullptr || in_arena(block)) return;
    if (!resolve()) return;  // cannot happen: a real block means a resolved allocator
    if (t_free_observer != nullptr) t_free_observer(block, malloc_usable_size(block), t_free_context);
    g_real_free.load(std::memory_order_acquire)(block);
}

QORLDAP_TEST_EXPORT char *strdup(const char *s) noexcept {
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(fixture_malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

QORLDAP_TEST_EXPORT char *strndup(const char *s, size_t limit) noexcept {
    size_t n = strnlen(s, limit);
    auto *copy = static_cast<char *>(fixture_malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

}  // extern "C"

namespace qorldap_test {

void fail_allocation(unsigned k) {
    t_fail_at = k;
    t_seen = 0;
    t_failed = false;
    t_armed = true;
}

void stop_failing_allocations() { t_armed = false; }

bool allocation_failed() { return t_failed; }

unsigned allocations_seen() { return t_seen; }

void watch_frees(FreeObserver observer, void *context) {
    t_free_context = context;
    t_free_observer = observer;
}

}  // namespace qorldap_test
