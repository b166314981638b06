// Alert-group types: the 260-byte type payload, the register/remove requests
// and the reading of the service's result word.
#pragma once

#include <stdint.h>

namespace callhome {

// Fills `payload` (protocol::kAgTypePayloadSize bytes, already zero) with the type and
// the name; a null name leaves the name field zero.
void alert_group_type_encode(uint8_t *payload, uint32_t type, const char *name);

// The result word of an alert-group reply payload: its first four bytes
// big-endian, or CALLHOME_ERR_BAD_REPLY when it is missing or shorter.
uint32_t alert_group_reply_word(const uint8_t *payload, uint32_t size);

// Sends the type payload with `opcode` to the service (handle -1 = library
// session) and returns the result word: the service's, or
// CALLHOME_ERR_IPC / CALLHOME_ERR_BAD_REPLY.
uint32_t alert_group_type_request(int32_t handle, uint32_t type, const char *name, uint32_t opcode);

} // namespace callhome
