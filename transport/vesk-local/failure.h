// The cause of the calling thread's last failure in the local transport, as
// vesk_local_last_failure() hands it out. Every failure point records its
// cause just before the entry point returns -1.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_local.h"

namespace vesk_local {

// Starts a fresh record of the operation ("bind", "send", ...); a failure
// point fills it in.
void note_operation(const char *operation);

void note_failure(vesk_local_cause cause, int error = 0);
void note_runtime_dir(const std::string &path, const char *reason, int error = 0);
void note_destination(vesk_addr dest, const std::string &path);
void note_too_large(uint64_t size, uint64_t limit);
void note_time_limit(uint64_t limit_ms, uint64_t dropped);
void note_received(uint32_t size);

} // namespace vesk_local
