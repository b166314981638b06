// Service information: the record's encoding, the deletion payload and the
// requests that carry them.
#pragma once

#include <stdint.h>

#include "callhome.h"
#include "protocol/callhome_protocol.h"
#include "core/payload.h"

namespace callhome {

// Both payloads begin with the 255-byte name field (protocol::kServNameField):
// the name, cut to what the field holds, its terminator and zeros after it.

// What the record's payload is made of, for the encoder.
PayloadShape serv_info_payload_shape(const callhome_serv_info *info);

// Encodes the record into a new g_malloc buffer of exactly its length.
// Returns the position just past the last byte written (*buf_out + *len_out).
uint8_t *serv_info_build(const callhome_serv_info *info, uint8_t **buf_out, uint32_t *len_out);

// Writes the 255-byte name field at `field`.
void serv_info_write_name_field(uint8_t *field, const char *name);

// Without `reply`: one send to the no-reply destination, its result returned.
// With `reply`: a request/reply exchange that fills `reply`; -1 when the
// exchange failed or the reply was too short, else the result of releasing
// the reply.
int32_t send_serv_info(int32_t handle, const uint8_t *payload, uint32_t len, uint32_t opcode,
                       callhome_reply *reply);

} // namespace callhome
