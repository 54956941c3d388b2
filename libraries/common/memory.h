// memory.h: owners for blocks of the C allocator.
//
// What the library hands to a caller comes from malloc and friends; while it
// is being built it sits in one of these owners, so that an early return
// releases it. release() marks the point where ownership passes on.
#ifndef QORLDAP_COMMON_MEMORY_H
#define QORLDAP_COMMON_MEMORY_H

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qorldap {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

template <typename T>
using unique_free = std::unique_ptr<T, FreeDeleter>;

// The deleter that hands a pointer to the library's release function for
// it: unique_with<LDAPControl, ldap_control_free> owns a control. A release
// function that takes more than the pointer (ber_free and its flag) is
// wrapped in a small named function of the module that uses it.
template <auto Release>
struct ReleaseDeleter {
    template <typename T>
    void operator()(T *p) const noexcept {
        Release(p);
    }
};

template <typename T, auto Release>
using unique_with = std::unique_ptr<T, ReleaseDeleter<Release>>;

using CharPtr = unique_free<char>;

// Returns a malloc'ed copy of s, or nullptr for a null s or when memory runs out.
inline char *dup_string(const char *s) noexcept {
    if (s == nullptr) return nullptr;
    size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

}  // namespace qorldap

#endif  // QORLDAP_COMMON_MEMORY_H
