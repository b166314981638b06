// Decoder of the call-home service's payloads, shared by callhome-sim and
// `callhome decode`: one JSON object per message, with the opcode by number
// and name and the payload decoded field by field, or the exact reason why
// it does not decode (a length that does not match, a missing terminator,
// bytes left over). Every read is checked against the payload's end, so any
// byte string of any length can be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json-glib/json-glib.h>

// hex_string, beside the byte-order helpers the tools share.
#include "tool_bytes.h"

namespace callhome_tools {

// Which side sent the payload: a request from a library caller to the
// service, or the service's reply to one.
enum class Direction { Request, Reply };

// The opcode's short name ("ALERT", "CLIENT_MSG", ...; opcode 0 is
// "ALERT_REQUEST_REPLY"), or nullptr for an opcode the library does not use.
const char *opcode_name(uint32_t opcode);

// The opcode names that parse_opcode() takes, with their numbers, for help
// texts: one "NAME (0x...)" per line, each line starting with `indent`.
std::string opcode_names_help(const char *indent);

// Reads an opcode given as a number (decimal, or hex with 0x) or as a name
// of opcode_name() (with or without the "CALLHOME_OPC_" prefix, any case).
bool parse_opcode(const char *text, uint32_t *out);

// Adds to `obj`: "opcode", "opcode_hex", "opcode_name" (null when unknown),
// "size", "kind" (the payload layout, null when the opcode has none in this
// direction), then either "payload" (the decoded fields) or "error" (why it
// does not decode), and "hex" (every byte of the payload). Returns true when
// the payload decoded.
bool decode_into(JsonObject *obj, uint32_t opcode, const uint8_t *data, size_t size,
                 Direction direction);

// A new object holding only what decode_into adds; unref with json_object_unref.
JsonObject *decode_message(uint32_t opcode, const uint8_t *data, size_t size, Direction direction);

// One line of compact JSON (no newline) for the object, valid for any bytes
// its texts hold (see json_out.h): what every tool prints.
std::string to_json_line(JsonObject *obj);

} // namespace callhome_tools
