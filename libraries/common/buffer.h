// buffer.h: a growing block of the C allocator with a bound of its own.
//
// A Buffer collects bytes for text being built (DNs, URLs, filters) and for
// lines and values being read (LDIF). Each use gives its own cap, the most
// bytes the buffer may hold; by default the only bound is what size_t can
// count. Like a builder, it keeps its failure: once memory ran out or an
// addition would have passed the cap, every further addition is dropped and
// take() gives NULL, so that the caller checks once at the end. error()
// tells which of the two it was; reset() empties the buffer and forgets the
// failure, for a buffer used again for the next line or record.
#ifndef QORLDAP_COMMON_BUFFER_H
#define QORLDAP_COMMON_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "invariant.h"

namespace qorldap {

class Buffer {
  public:
    enum Error { kNone, kNoMemory, kOverCap };
    static constexpr size_t kNoCap = SIZE_MAX / 2;

    explicit Buffer(size_t cap = kNoCap) noexcept : cap_(cap < kNoCap ? cap : kNoCap) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(data_); }

    // Room for extra more bytes; false once the buffer has failed.
    bool reserve(size_t extra) noexcept {
        if (error_ != kNone) return false;
        QORLDAP_ASSERT(size_ <= cap_ && size_ <= capacity_);
        if (extra > cap_ - size_) return fail(kOverCap);
        if (capacity_ - size_ >= extra) return true;
        size_t grown = capacity_ < kFirstBlock ? kFirstBlock : capacity_;
        while (grown < size_ + extra) grown *= 2;
        char *data = static_cast<char *>(std::realloc(data_, grown));
        if (data == nullptr) return fail(kNoMemory);
        data_ = data;
        capacity_ = grown;
        return true;
    }
    bool add(const void *bytes, size_t n) noexcept {
        if (!reserve(n)) return false;
        if (n != 0) std::memcpy(data_ + size_, bytes, n);
        size_ += n;
        return true;
    }
    bool add(const char *s) noexcept { return add(s, std::strlen(s)); }
    bool add(char c) noexcept { return add(&c, 1); }

    // The room that reserve made at the end, filled by the caller and then
    // counted with grow_by.
    char *tail() noexcept { return data_ + size_; }
    void grow_by(size_t n) noexcept {
        QORLDAP_ASSERT(n <= capacity_ - size_);
        size_ += n;
    }
    void truncate(size_t n) noexcept {
        if (n < size_) size_ = n;
    }
    // Empties the buffer; a failure is kept.
    void clear() noexcept { size_ = 0; }
    // Empties the buffer and forgets a failure.
    void reset() noexcept {
        size_ = 0;
        error_ = kNone;
    }

    size_t size() const noexcept { return size_; }
    char *data() noexcept { return data_; }
    const char *data() const noexcept { return data_; }
    const unsigned char *bytes() const noexcept { return reinterpret_cast<const unsigned char *>(data_); }
    bool failed() const noexcept { return error_ != kNone; }
    Error error() const noexcept { return error_; }

    // Hands out the bytes, NUL-terminated (the caller frees the block), and
    // starts afresh; NULL when any addition failed. The NUL does not count
    // against the cap.
    char *take() noexcept {
        if (error_ != kNone) return nullptr;
        if (capacity_ == size_) {
            size_t cap = cap_;
            cap_ = kNoCap;
            bool grown = reserve(1);
            cap_ = cap;
            if (!grown) return nullptr;
        }
        data_[size_] = '\0';
        char *text = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return text;
    }

  private:
    static constexpr size_t kFirstBlock = 32;

    bool fail(Error e) noexcept {
        error_ = e;
        return false;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t cap_;
    Error error_ = kNone;
};

}  // namespace qorldap

#endif  // QORLDAP_COMMON_BUFFER_H
