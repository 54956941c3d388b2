// ber.cpp: making and releasing BerElements and bervals.
//
// An element for building is one heap block holding the element and its
// builder state (ber_sos points into it); its buffer is grown by the encoder.
// An element for reading holds its bytes in a buffer of its own and has no
// builder state, so a copy of it by value is a second reader of the same
// bytes. ber_free releases the block and, on request, the buffer; the
// flattened bytes and duplicated bervals are separate blocks for the caller.
#include <cstdlib>
#include <cstring>

#include "ber_internal.h"
#include "lber.h"
#include "memory.h"

namespace {

using qorldap::unique_free;

// Returns a new berval holding a copy of the len bytes at data followed by a
// NUL, or nullptr when memory runs out.
struct berval *new_berval(const char *data, size_t len) {
    unique_free<struct berval> bv(static_cast<struct berval *>(std::malloc(sizeof(struct berval))));
    if (bv == nullptr) return nullptr;
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    if (len != 0) std::memcpy(copy, data, len);
    copy[len] = '\0';
    bv->bv_val = copy;
    bv->bv_len = static_cast<ber_len_t>(len);
    return bv.release();
}

// Returns a new element for reading the len bytes of buf, which it owns from
// then on, or nullptr when memory runs out (buf is then left to the caller).
BerElement *new_reader(char *buf, ber_len_t len) {
    BerElement *ber = static_cast<BerElement *>(std::calloc(1, sizeof(BerElement)));
    if (ber == nullptr) return nullptr;
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_end = buf + len;
    ber->ber_tag = LBER_DEFAULT;
    return ber;
}

}  // namespace

extern "C" {

LDAP_API BerElement *ber_alloc_t(int options) {
    auto *block = static_cast<qorldap::ber::Builder *>(std::calloc(1, sizeof(qorldap::ber::Builder)));
    if (block == nullptr) return nullptr;
    block->ber.ber_sos = &block->sos;
    block->ber.ber_tag = LBER_DEFAULT;
    block->ber.ber_options = static_cast<char>(options);
    return &block->ber;
}

LDAP_API BerElement *ber_init(const struct berval *bv) {
    if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0)) return nullptr;
    // One byte more than needed, so that an empty buffer is still a block.
    unique_free<char> buf(static_cast<char *>(std::malloc(static_cast<size_t>(bv->bv_len) + 1)));
    if (buf == nullptr) return nullptr;
    if (bv->bv_len != 0) std::memcpy(buf.get(), bv->bv_val, bv->bv_len);
    BerElement *ber = new_reader(buf.get(), bv->bv_len);
    if (ber == nullptr) return nullptr;
    buf.release();
    return ber;
}

LDAP_API BerElement *ber_init_take(char *buf, ber_len_t len) {
    if (buf == nullptr) return nullptr;
    BerElement *ber = new_reader(buf, len);
    if (ber == nullptr) std::free(buf);
    return ber;
}

LDAP_API void ber_free(BerElement *ber, int freebuf) {
    if (ber == nullptr) return;
    if (freebuf != 0) std::free(ber->ber_buf);
    // A builder's state lives in the element's own block (see Builder).
    std::free(ber);
}

LDAP_API int ber_flatten(BerElement *ber, struct berval **bvPtr) {
    if (bvPtr == nullptr) return -1;
    *bvPtr = nullptr;
    if (ber == nullptr || ber->ber_sos == nullptr) return -1;
    const seqorset *sos = ber->ber_sos;
    if (sos->sos_failed || sos->sos_depth != 0) return -1;
    size_t used = ber->ber_buf != nullptr ? static_cast<size_t>(ber->ber_ptr - ber->ber_buf) : 0;
    if (used > static_cast<ber_len_t>(-1)) return -1;
    *bvPtr = new_berval(ber->ber_buf, used);
    return *bvPtr != nullptr ? 0 : -1;
}

LDAP_API void ber_bvfree(struct berval *bv) {
    if (bv == nullptr) return;
    std::free(bv->bv_val);
    std::free(bv);
}

LDAP_API void ber_bvecfree(struct berval **bv) {
    if (bv == nullptr) return;
    for (struct berval **p = bv; *p != nullptr; p++) ber_bvfree(*p);
    std::free(bv);
}

LDAP_API struct berval *ber_bvdup(const struct berval *bv) {
    if (bv == nullptr) return nullptr;
    if (bv->bv_val != nullptr) return new_berval(bv->bv_val, bv->bv_len);
    // Nothing to copy: the copy too has a NULL bv_val.
    return static_cast<struct berval *>(std::calloc(1, sizeof(struct berval)));
}

}  // extern "C"
