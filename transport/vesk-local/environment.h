// Where the local transport keeps its sockets, and its unit of time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk_local {

// The checked runtime directory: its canonical path (what the kernel names
// as the address of every socket bound in it) and a descriptor held open on
// it (O_PATH), through which every file in it is reached from then on, so a
// directory swapped in at the same path later is never followed.
struct RuntimeDir {
    std::string path;
    int fd = -1;
    // Whether nobody but root and this user can make `path` name another
    // directory (see path_is_fixed): then sockets in it may be addressed by
    // `path` itself, which the kernel looks up far faster than a path
    // through /proc/self/fd.
    bool path_fixed = false;
};

// Opens the runtime directory (VESK_LOCAL_DIR, else $XDG_RUNTIME_DIR/vesk,
// else /tmp/vesk-<uid>), created 0700 when missing. Nothing when it cannot be
// created or opened, or when it is a symbolic link, not a directory, owned by
// another user, open to group or others in any way (any of the mode bits
// 077), or too long for socket paths in it; the thread's last failure then
// names the path and the reason.
std::optional<RuntimeDir> open_runtime_dir();

// Whether the canonical path `path` of the directory held open as `dir_fd`
// stays that directory for as long as root and this user leave it so:
// every directory on the way, opened one after the other from the root
// without following a link, belongs to root or this user and is writable
// by nobody else (group and others' write bits clear: a POSIX ACL granting
// write shows there too) unless it is sticky, where only an entry's owner
// may rename or remove it, and every entry on the way belongs to root or
// this user; and the walk ends at the directory held.
bool path_is_fixed(const std::string &path, int dir_fd);

// The canonical path of the runtime directory, checked as above.
std::optional<std::string> runtime_dir();

// Milliseconds per unit of the receive time limit: VESK_LOCAL_TIME_UNIT_MS
// when it is a whole number from 1 to 86400000, else 1000.
uint64_t time_unit_ms();

} // namespace vesk_local
