// Decoder of the call-home service's payloads, shared by callhome-sim and
// `callhome decode`: one JSON object per message, with the opcode by number
// and name and the payload decoded field by field, or the exact reason why
// it does not decode (a length that does not match, a missing terminator,
// bytes left over). Every read is checked against the payload's end, so any
// byte string of any length can be given. A request is first read into a
// DecodedRequest, which the JSON is printed from and the simulator's
// service model reads: one reading of the bytes for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

// A request's payload, decoded. Texts hold their bytes as sent (any bytes
// but the zero that ends them, not necessarily UTF-8).
struct Pair {
    std::string name;
    std::string value;
};
using PairList = std::vector<Pair>;

// ALERT, SYSLOG_ALERT and an alert record (opcode 0).
struct AlertRequest {
    std::string name;
    std::vector<PairList> frus;
    PairList details;
};

struct ClearConfigRequest {
    uint32_t value = 0;
};

// AG_TYPE_ADD and AG_TYPE_DELETE.
struct AgTypeRequest {
    uint32_t type = 0;
    std::string name;
};

struct ServInfoRequest {
    std::string name;
    PairList pairs;
};

struct ServInfoDeleteRequest {
    std::string name;
};

struct ServiceEnableRequest {};

// The four field lengths as declared, the three texts and the body (its
// terminating zero not included; the body may hold zero bytes).
struct ClientMessageRequest {
    uint32_t lengths[4] = {0, 0, 0, 0};
    std::string text1;
    std::string text2;
    std::string text3;
    std::string body;
};

struct PrivacyRequest {
    uint8_t unread[2] = {0, 0};
    uint16_t value = 0;
};

using RequestPayload =
    std::variant<std::monostate, AlertRequest, ClearConfigRequest, AgTypeRequest, ServInfoRequest,
                 ServInfoDeleteRequest, ServiceEnableRequest, ClientMessageRequest, PrivacyRequest>;

// One request as received: its opcode and bytes, the name of its layout
// ("alert", "serv_info", ...; nullptr for an opcode without one), and
// either the decoded payload or, when it does not decode, the reason (then
// `payload` holds std::monostate).
struct DecodedRequest {
    uint32_t opcode = 0;
    std::vector<uint8_t> bytes;
    const char *kind = nullptr;
    RequestPayload payload;
    std::string error;

    bool ok() const { return !std::holds_alternative<std::monostate>(payload); }
};

// Decodes a request payload of any bytes; `data` may be nullptr when `size`
// is 0.
DecodedRequest decode_request(uint32_t opcode, const uint8_t *data, size_t size);

// Adds the request to `obj` as decode_into does; returns request.ok().
bool request_into(JsonObject *obj, const DecodedRequest &request);

// Adds to `obj`: "opcode", "opcode_hex", "opcode_name" (null when unknown),
// "size", "kind" (the payload layout, null when the opcode has none in this
// direction), then either "payload" (the decoded fields) or "error" (why it
// does not decode), and "hex" (every byte of the payload). Returns true when
// the payload decoded. A request is decoded with decode_request and added
// with request_into.
bool decode_into(JsonObject *obj, uint32_t opcode, const uint8_t *data, size_t size,
                 Direction direction);

// A new object holding only what decode_into adds; unref with json_object_unref.
JsonObject *decode_message(uint32_t opcode, const uint8_t *data, size_t size, Direction direction);

// One line of compact JSON (no newline) for the object, valid for any bytes
// its texts hold (see json_out.h): what every tool prints.
std::string to_json_line(JsonObject *obj);

} // namespace callhome_tools
