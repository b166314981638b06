// What the simulator answers: which requests get a reply at which
// destination, and the reply's bytes in each answer mode.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"

namespace callhome_sim {

// The three destinations of the service.
enum class Dest { NoReply, Client, Service };

// What a request at a destination is answered with.
enum class ReplyKind { None, Status, Word, Client, Enable };

ReplyKind reply_kind(Dest d, uint32_t opcode);

// The reply to a request bearing `token`, as the mode shapes it (a silent
// or late mode only decides when it goes out, not its bytes).
std::vector<uint8_t> reply_for(const Config &cfg, ReplyKind kind, uint32_t opcode, Mode mode,
                               uint32_t token);

// The reply when a status or result fault replaces the configured one: its
// status, its text (else the configured one) and its answer data (else none).
std::vector<uint8_t> fault_reply(const Config &cfg, ReplyKind kind, uint32_t opcode,
                                 const Fault &fault);

} // namespace callhome_sim
