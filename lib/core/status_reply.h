// The service's status reply (big-endian status in bytes 0-3, NUL-terminated
// text from byte 4) read into a caller's callhome_reply. Shared by the alert
// and the service-information operations.
#pragma once

#include <stdint.h>

#include "callhome.h"
#include "wire.h"

namespace callhome {

// Longest service text a callhome_reply holds, before its terminator.
inline constexpr uint32_t kReplyTextMax = sizeof(callhome_reply::text) - 1;
static_assert(sizeof(callhome_reply) == 2052, "callhome_reply is part of the ABI");

// Copies status and text from a reply payload of `size` bytes: never reads
// past `size` and never writes past `out`; the text is cut to kReplyTextMax
// characters and ends where the payload ends when it has no terminator.
// Returns false, writing nothing, when the payload is missing or shorter
// than the 4 status bytes.
bool copy_status_reply(const ByteReader &reply, callhome_reply *out);

// A request that was never sent: with `reply`, FF FF FF FF and an empty
// text, as after a failed exchange; without it, nothing.
void fail_status_reply(callhome_reply *reply);

struct StatusExchangeResult {
    int32_t exchange; // 0: the service's status and text are in the buffer; -1 otherwise
    int32_t release;  // result of releasing the reply; -1 when none was held
};

// Sends `payload` as a request to the service (handle -1 = library
// session) and fills `reply`: an empty text and the exchange's result
// as status first, then the service's status and text. A reply too short to
// hold a status counts as a failed exchange (FF FF FF FF, empty text). A
// received reply is released exactly once, through `handle` as given.
StatusExchangeResult status_exchange(int32_t handle, const void *payload, uint32_t len,
                                     uint32_t opcode, callhome_reply *reply);

} // namespace callhome
