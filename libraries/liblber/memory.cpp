// memory.cpp: releasing what the codec and the client library hand out, by
// the names of the usual LDAP C API. Every block comes from the C allocator.
#include <cstdlib>

#include "lber.h"

extern "C" {

LDAP_API void ber_memfree(void *p) { std::free(p); }

LDAP_API void ber_memvfree(void **v) {
    if (v == nullptr) return;
    for (void **p = v; *p != nullptr; p++) std::free(*p);
    std::free(v);
}

LDAP_API void ber_bvarray_free(BerVarray a) {
    if (a == nullptr) return;
    for (BerVarray bv = a; bv->bv_val != nullptr; bv++) std::free(bv->bv_val);
    std::free(a);
}

}  // extern "C"
