// A transport for counting: every call succeeds at once, nothing is
// recorded and nothing is allocated, so that whatever the allocation window
// sees comes from the library. Each receive returns the reply set last.
#pragma once

#include <cstdint>

#include "vesk.h"

namespace callhome_alloc {

// The payload every later receive hands out (not copied: it must outlive
// the receives).
void quiet_transport_set_reply(const uint8_t *payload, uint32_t len, uint32_t opcode = 0);

// Fills `msg` as if the caller had received a message (for the privacy
// dispatch); it is not counted among the records to release.
void quiet_transport_make_received(vesk_msg *msg, uint32_t opcode, const uint8_t *payload,
                                   uint32_t len);

// Received records not yet released; records released twice.
int quiet_transport_live_received();
int quiet_transport_bad_drops();

} // namespace callhome_alloc
