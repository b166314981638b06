// Invariant checks and input reading shared by the fuzz targets.
//
// A failed check prints what broke and aborts, which libFuzzer reports as a
// crash (saving the input) and the corpus replay reports as a failed test.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond);             \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

namespace callhome_fuzz {

inline uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Hands out the fuzz input piece by piece; reads past the end give zeros and
// empty texts, so every input, however short, is a valid program.
class ByteSource {
public:
    ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | u8();
        }
        return v;
    }

    // A text as a C caller would hand it over: a length byte (lengths of 240
    // and more take a second byte, reaching past the library's name fields),
    // then that many input bytes, ending early at the first zero byte.
    std::string text()
    {
        size_t n = u8();
        if (n >= 240) {
            n = 240 + static_cast<size_t>(u8()) * 4;
        }
        const size_t avail = pos_ < size_ ? size_ - pos_ : 0;
        if (n > avail) {
            n = avail;
        }
        const char *at = reinterpret_cast<const char *>(data_ + pos_);
        pos_ += n;
        return std::string(at, strnlen(at, n));
    }

    // Everything not read yet.
    const uint8_t *rest() const { return data_ + (pos_ < size_ ? pos_ : size_); }
    size_t rest_size() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace callhome_fuzz
