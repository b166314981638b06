// Byte order and hex text for the tools (the decoder, the simulator and the
// `callhome` command), so that each reads and shows a payload's numbers the
// same way. Payload integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace callhome_tools {

// The 32-bit big-endian value at p[0..3].
inline uint32_t read_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Writes v big-endian to p[0..3].
inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Appends v big-endian.
inline void append_be32(std::vector<uint8_t> &out, uint32_t v)
{
    uint8_t bytes[4];
    store_be32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

// "0x" and eight lower-case hex digits.
inline std::string hex32(uint32_t v)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s = "0x00000000";
    for (size_t i = 9; v != 0; --i, v >>= 4) {
        s[i] = kDigits[v & 0xF];
    }
    return s;
}

// Lower-case hex of the bytes, two digits each, no separators.
inline std::string hex_string(const uint8_t *data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 0xF]);
    }
    return s;
}

} // namespace callhome_tools
