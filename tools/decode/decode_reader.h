// What the decoder's request and reply halves share: the reader that
// checks every read against the payload's end, the reason a payload does
// not decode, and the JSON helpers for texts and the head of a message.
// Private to the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <json-glib/json-glib.h>

#include "tool_bytes.h"

namespace callhome_tools::decode_detail {

// Thrown by the reader with the reason a payload does not decode.
struct DecodeError {
    std::string reason;
};

[[noreturn]] inline void fail(std::string reason) { throw DecodeError{std::move(reason)}; }

inline std::string num(size_t v) { return std::to_string(v); }

// "1 byte", "5 bytes".
inline std::string bytes(size_t n) { return num(n) + (n == 1 ? " byte" : " bytes"); }

// Sets `key` to the text; bytes that are not UTF-8 are shown replaced in the
// text and exactly in `key`_hex beside it.
void set_text(JsonObject *obj, const char *key, const uint8_t *bytes, size_t len);

inline void set_text(JsonObject *obj, const char *key, const std::string &text)
{
    set_text(obj, key, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// "opcode", "opcode_hex", "opcode_name" and "size", which every message has.
void add_head(JsonObject *obj, uint32_t opcode, size_t size);

// Bounded reader over the payload; every failure names the offset.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    const uint8_t *here() const { return data_ + pos_; }

    uint32_t u32(const std::string &what)
    {
        need(4, what);
        const uint8_t *p = data_ + pos_;
        pos_ += 4;
        return read_be32(p);
    }

    uint16_t u16(const std::string &what)
    {
        need(2, what);
        const uint8_t *p = data_ + pos_;
        pos_ += 2;
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    }

    // A fixed-width text field: the text ends at its first zero byte, which
    // must lie inside the field; the bytes after it carry no meaning.
    size_t fixed_text(size_t width, const std::string &what, const uint8_t **text)
    {
        need(width, what + " (" + num(width) + " bytes)");
        const auto *end = static_cast<const uint8_t *>(std::memchr(data_ + pos_, 0, width));
        if (end == nullptr) {
            fail(what + " (bytes " + num(pos_) + "-" + num(pos_ + width - 1) +
                 ") has no terminator");
        }
        *text = data_ + pos_;
        size_t len = static_cast<size_t>(end - (data_ + pos_));
        pos_ += width;
        return len;
    }

    // A NUL-terminated text that must end before the payload does.
    size_t cstr(const std::string &what, const uint8_t **text)
    {
        if (remaining() == 0) {
            fail("payload ends at byte " + num(pos_) + " where " + what + " should start");
        }
        const auto *end = static_cast<const uint8_t *>(std::memchr(data_ + pos_, 0, remaining()));
        if (end == nullptr) {
            fail(what + " from byte " + num(pos_) + " has no terminator before the payload ends");
        }
        *text = data_ + pos_;
        size_t len = static_cast<size_t>(end - (data_ + pos_));
        pos_ += len + 1;
        return len;
    }

    void skip(size_t n) { pos_ += n; }

    void need(size_t n, const std::string &what) const
    {
        if (n > remaining()) {
            fail("payload of " + bytes(size_) + " ends inside " + what + ", which starts at byte " +
                 num(pos_));
        }
    }

    void expect_end(const std::string &after) const
    {
        if (remaining() != 0) {
            fail(bytes(remaining()) + " left over after " + after + " (bytes " + num(pos_) + "-" +
                 num(size_ - 1) + ")");
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace callhome_tools::decode_detail
