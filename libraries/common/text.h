// text.h: building text in a block of the C allocator, and reading hex
// digits, for the modules that write and read strings (DNs, URLs, filters).
#ifndef QORLDAP_COMMON_TEXT_H
#define QORLDAP_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qorldap {

// The value of the hex digit c, or -1 when c is none.
inline int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A growing block of the C allocator; after the first failure to grow every
// addition is dropped and take() gives NULL.
class Text {
  public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { std::free(data_); }

    void add(const char *bytes, size_t n) noexcept {
        if (!reserve(n)) return;
        if (n != 0) std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    void add(const char *s) noexcept { add(s, std::strlen(s)); }
    void add(char c) noexcept { add(&c, 1); }
    size_t size() const noexcept { return size_; }
    bool failed() const noexcept { return failed_; }
    void truncate(size_t n) noexcept {
        if (n < size_) size_ = n;
    }
    void clear() noexcept { size_ = 0; }
    const unsigned char *bytes() const noexcept { return reinterpret_cast<const unsigned char *>(data_); }

    // Hands out the text, NUL-terminated (the caller frees it), and starts
    // afresh; NULL when any addition failed.
    char *take() noexcept {
        if (!reserve(1)) return nullptr;
        data_[size_] = '\0';
        char *text = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return text;
    }

  private:
    bool reserve(size_t extra) noexcept {
        if (failed_) return false;
        if (capacity_ - size_ >= extra) return true;
        if (extra > SIZE_MAX / 2 - size_) return fail();
        size_t grown = capacity_ < 32 ? 32 : capacity_;
        while (grown < size_ + extra) grown *= 2;
        char *data = static_cast<char *>(std::realloc(data_, grown));
        if (data == nullptr) return fail();
        data_ = data;
        capacity_ = grown;
        return true;
    }
    bool fail() noexcept {
        failed_ = true;
        return false;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace qorldap

#endif  // QORLDAP_COMMON_TEXT_H
