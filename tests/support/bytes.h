// Byte strings for payload expectations, written as hex tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace callhome_test {

using Bytes = std::vector<uint8_t>;

// Concatenates hex fields and texts: hex("00 00 00 02") + text("ab") + nul().
inline Bytes hex(const std::string &spaced)
{
    Bytes out;
    // The value and digit count of a half-read byte. They outlive skipped characters, so pairs are
    // formed by digits alone: "0 1" gives the single byte 01.
    unsigned byte = 0;
    int digits = 0;
    for (char ch : spaced) {
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else {
            // Anything that is not a hex digit separates and is skipped without an error.
            continue;
        }
        // For "2C", 2 comes first, then 2 * 16 + 12 = 44, which is 0x2C.
        byte = byte * 16 + static_cast<unsigned>(v);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(byte));
            byte = 0;
            digits = 0;
        }
    }
    return out;
}

// The text's bytes, without a terminator.
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The text's bytes and its terminator.
inline Bytes cstr(const std::string &s)
{
    Bytes b = text(s);
    b.push_back(0);
    return b;
}

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// Bytes is a std::vector, so argument-dependent lookup does not search this namespace; callers
// need the using directive. `a` is taken by value, which leaves the caller's operand unchanged.
inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out = out + p;
    }
    return out;
}

// Shifts make the result independent of the host's byte order: 300 gives 00 00 01 2C.
inline Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline std::string to_hex(const Bytes &b)
{
    std::string out;
    // Room for two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i != 0) {
            // Sixteen bytes to a row: the break comes before bytes 16, 32 and so on.
            out += (i % 16 == 0) ? "\n" : " ";
        }
        out += buf;
    }
    return out;
}

// Compares byte strings; on mismatch, reports the first differing offset.
inline ::testing::AssertionResult SameBytes(const Bytes &expected, const Bytes &actual)
{
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    size_t i = 0;
    // Stops at the shorter end too, so when one string is a prefix of the other the offset
    // reported is the shorter length.
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
        ++i;
    }
    return ::testing::AssertionFailure()
           << "payloads differ at offset " << i << " (expected " << expected.size()
           << " bytes, got " << actual.size() << ")\nexpected:\n"
           << to_hex(expected) << "\nactual:\n"
           << to_hex(actual);
}

// Bytes [from, from + n) of `b`, or fewer if it is shorter.
inline Bytes slice(const Bytes &b, size_t from, size_t n)
{
    if (from >= b.size()) {
        return {};
    }
    // With 6 bytes, from 4 and n 4, the end is cut from 8 to 6 and two bytes are returned.
    size_t end = from + n < b.size() ? from + n : b.size();
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(end));
}

} // namespace callhome_test
