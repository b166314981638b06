// The standard streams of the tools (`callhome` and callhome-sim): opened
// before anything else, so that no descriptor of theirs lands on 0, 1 or 2;
// texts from outside shown on standard error as one line of text; and result
// lines whose loss is noticed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <glib.h>

namespace callhome_tools {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A tool
// started with one of them closed would otherwise take it for the first
// descriptor it opens: a socket written as standard output, a signal
// descriptor read as commands. False when /dev/null cannot be opened.
inline bool open_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is `fd` itself: those below it are open.
        const int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            if (got >= 0) {
                close(got);
            }
            return false;
        }
    }
    return true;
}

// `text` as it goes into a line on standard error: control bytes, DEL, the
// C1 controls and bytes that are not UTF-8 as \xNN, so that what a peer, a
// file or the environment gave stays on one line and sends the terminal no
// control sequence.
inline std::string shown_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char byte) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", byte);
        out += esc;
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) {
                escape(byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const gchar *at = text.data() + i;
        const gunichar c = g_utf8_get_char_validated(at, static_cast<gssize>(text.size() - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            escape(byte);
            ++i;
            continue;
        }
        const size_t len = static_cast<size_t>(g_utf8_next_char(at) - at);
        for (size_t k = 0; k < len; ++k) {
            if (c < 0xa0) {
                escape(static_cast<unsigned char>(text[i + k]));
            } else {
                out += text[i + k];
            }
        }
        i += len;
    }
    return out;
}

// Writes `line` (its newline included) to `out` and flushes it; 0 when all
// of it went out, else the error (ENOSPC on a full disk, EPIPE on a pipe
// whose reader is gone, EIO where the system names none).
inline int write_line(FILE *out, std::string_view line)
{
    errno = 0;
    const size_t written = std::fwrite(line.data(), 1, line.size(), out);
    if (written == line.size() && std::fflush(out) == 0) {
        return 0;
    }
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(out);
    return error;
}

} // namespace callhome_tools
