// Byte-by-byte big-endian writer and bounded reader shared by every encoder
// and every reply reader of the library. Host integers never go onto the wire
// as they lie in memory, so payloads are the same on any byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace callhome {

// Writes forward from a position the caller has sized (encoders measure
// first, allocate once, then write exactly that many bytes).
class ByteWriter {
public:
    explicit constexpr ByteWriter(uint8_t *at) : at_(at) {}

    constexpr void put_u32(uint32_t v)
    {
        at_[0] = static_cast<uint8_t>(v >> 24);
        at_[1] = static_cast<uint8_t>(v >> 16);
        at_[2] = static_cast<uint8_t>(v >> 8);
        at_[3] = static_cast<uint8_t>(v);
        at_ += 4;
    }

    void put_bytes(const void *src, size_t n)
    {
        if (n != 0) {
            memcpy(at_, src, n);
        }
        at_ += n;
    }

    // `n` bytes of a text whose length is known (its terminator included).
    // Up to 32 bytes, which most names and values are, it is two
    // overlapping fixed-width moves with no call; longer texts go to
    // memcpy. Bytes move as bytes: nothing here is an integer.
    void put_known(const char *src, size_t n)
    {
        if (n <= 32) {
            if (n >= 16) {
                move_pair<16>(src, n);
            } else if (n >= 8) {
                move_pair<8>(src, n);
            } else if (n >= 4) {
                move_pair<4>(src, n);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    at_[i] = static_cast<uint8_t>(src[i]);
                }
            }
        } else {
            memcpy(at_, src, n);
        }
        at_ += n;
    }

    // At most `max_chars` characters of `s`, then a terminating zero byte.
    void put_cstr_cut(const char *s, size_t max_chars)
    {
        size_t n = strnlen(s, max_chars);
        put_bytes(s, n);
        *at_++ = 0;
    }

    // A fixed-width text field: at most `field_size` - 1 characters of `s`,
    // its terminator, then zeros to the end of the field, so nothing is
    // written past the field and no leftover heap bytes go out.
    // The field is cleared whole first: its width is a constant where this
    // is inlined, so the clearing is a few wide stores, not a call.
    void put_text_field(const char *s, size_t field_size)
    {
        const size_t n = strnlen(s, field_size - 1);
        memset(at_, 0, field_size);
        ByteWriter(at_).put_bytes(s, n);
        at_ += field_size;
    }

    constexpr void skip(size_t n) { at_ += n; }
    constexpr uint8_t *position() const { return at_; }

private:
    // The first and the last W bytes of n (W <= n <= 2W): together all n.
    template <size_t W>
    void move_pair(const char *src, size_t n)
    {
        uint8_t a[W];
        uint8_t b[W];
        memcpy(a, src, W);
        memcpy(b, src + n - W, W);
        memcpy(at_, a, W);
        memcpy(at_ + n - W, b, W);
    }

    uint8_t *at_;
};

// Reads big-endian integers from a view of received bytes; every read is
// checked against the view's end.
class ByteReader {
public:
    constexpr ByteReader(const uint8_t *data, size_t size) : data_(data), size_(data ? size : 0) {}

    constexpr size_t size() const { return size_; }
    constexpr bool has(size_t offset, size_t n) const
    {
        return offset <= size_ && n <= size_ - offset;
    }

    // Caller has checked has(offset, 4).
    constexpr uint32_t u32_at(size_t offset) const
    {
        return (static_cast<uint32_t>(data_[offset]) << 24) |
               (static_cast<uint32_t>(data_[offset + 1]) << 16) |
               (static_cast<uint32_t>(data_[offset + 2]) << 8) |
               static_cast<uint32_t>(data_[offset + 3]);
    }

    // Caller has checked has(offset, 2).
    constexpr uint16_t u16_at(size_t offset) const
    {
        return static_cast<uint16_t>((data_[offset] << 8) | data_[offset + 1]);
    }

    constexpr const uint8_t *at(size_t offset) const { return data_ + offset; }

private:
    const uint8_t *data_;
    size_t size_;
};

// Writes a 32-bit value big-endian into four bytes.
constexpr void store_u32_be(uint8_t *dst, uint32_t v) { ByteWriter(dst).put_u32(v); }

} // namespace callhome
