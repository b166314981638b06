// How the tools read an unsigned number from a command line or a control
// line: decimal, or hex with 0x (octal with a leading 0), no sign, no
// leading space, nothing after it, at most `max`.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <glib.h>

namespace callhome_tools {

inline std::optional<uint64_t> parse_unsigned(const char *s, uint64_t max)
{
    if (s == nullptr || *s == '\0' || *s == '-' || *s == '+' || g_ascii_isspace(*s)) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

} // namespace callhome_tools
