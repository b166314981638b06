// The runtime directory as both tools name it, and what to tell a user
// whose runtime directory the transport refused: when it is a directory of
// theirs that others may use, chmod 700 makes it acceptable, so both tools
// suggest that first.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <glib.h>

#include "vesk_local.h"

namespace callhome_tools {

// The runtime directory as the transport names it ("" when it refuses it).
inline std::string runtime_dir()
{
    char buf[4096];
    const int32_t n = vesk_local_runtime_dir(buf, sizeof buf);
    return n >= 0 && static_cast<uint32_t>(n) < sizeof buf
               ? std::string(buf, static_cast<size_t>(n))
               : std::string();
}

// `path` as a shell word: as it is when it needs no quoting.
inline std::string shell_word(const std::string &path)
{
    const bool plain =
        !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"
                                                "0123456789_./-+:,@") == std::string::npos;
    if (plain) {
        return path;
    }
    gchar *quoted = g_shell_quote(path.c_str());
    std::string word = quoted;
    g_free(quoted);
    return word;
}

// True when `path` is a directory of this user's that others may use.
inline bool open_to_others(const std::string &path)
{
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) != 0;
}

// "run chmod 700 DIR, or " for such a directory, else nothing.
inline std::string chmod_advice(const std::string &path)
{
    return open_to_others(path) ? "run chmod 700 " + shell_word(path) + ", or " : std::string();
}

} // namespace callhome_tools
