// Where the local transport keeps its sockets, and its unit of time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk_local {

// The runtime directory (VESK_LOCAL_DIR, else $XDG_RUNTIME_DIR/vesk, else
// /tmp/vesk-<uid>), created 0700 when missing. Nothing when it cannot be
// created, or when it is a symbolic link, not a directory, owned by another
// user, writable by group or others, or too long for socket paths in it.
std::optional<std::string> runtime_dir();

// Milliseconds per unit of the receive time limit: VESK_LOCAL_TIME_UNIT_MS
// when it is a whole number from 1 to 86400000, else 1000.
uint64_t time_unit_ms();

} // namespace vesk_local
