// The tools' payload decoder (callhome_tools::decode_message) over any bytes,
// for each opcode it knows and one it does not, in both directions; the line
// the tools print for it is parsed back every time. It must be strict JSON
// (UTF-8 throughout, no raw control character) holding an object with the
// opcode, the size and every payload byte in "hex", and "payload" exactly
// when the decode reports success.
//
// Input: one selector byte (bit 7: reply, bits 0-3: opcode), then the payload.
#include <json-glib/json-glib.h>

#include <string>

#include "callhome_decode.h"
#include "callhome_operations.h"
#include "fuzz_check.h"

namespace {

// Every opcode of the table of the operations, in its order, then one that
// no operation has.
constexpr uint32_t kUnknownOpcode = 0x12345678u; // no layout in either direction
static_assert(callhome::protocol::find_operation(kUnknownOpcode) == nullptr);
constexpr size_t kOpcodeCount = callhome::protocol::kOperationCount + 1;
// The selector's four bits reach every opcode.
static_assert(kOpcodeCount <= 16, "the selector's opcode bits no longer reach every opcode");

uint32_t opcode_at(size_t i)
{
    return i < callhome::protocol::kOperationCount ? callhome::protocol::kOperations[i].opcode
                                                   : kUnknownOpcode;
}

std::string hex_of(const uint8_t *data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 0xF]);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool reply = (data[0] & 0x80) != 0;
    const uint32_t opcode = opcode_at((data[0] & 0x0F) % kOpcodeCount);
    const uint8_t *payload = data + 1;
    const size_t len = size - 1;

    JsonObject *obj = json_object_new();
    const bool ok = callhome_tools::decode_into(obj, opcode, payload, len,
                                                reply ? callhome_tools::Direction::Reply
                                                      : callhome_tools::Direction::Request);
    const std::string line = callhome_tools::to_json_line(obj);
    json_object_unref(obj);

    FUZZ_CHECK(g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr),
               "the line is not UTF-8: %s", line.c_str());
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20, "raw control character 0x%02x in: %s", c, line.c_str());
    }
    JsonParser *parser = json_parser_new();
    GError *err = nullptr;
    const bool parsed =
        json_parser_load_from_data(parser, line.data(), static_cast<gssize>(line.size()), &err);
    FUZZ_CHECK(parsed, "the line does not parse (%s): %s", err != nullptr ? err->message : "?",
               line.c_str());
    JsonNode *root = json_parser_get_root(parser);
    FUZZ_CHECK(root != nullptr && JSON_NODE_HOLDS_OBJECT(root), "not an object: %s", line.c_str());
    JsonObject *back = json_node_get_object(root);
    FUZZ_CHECK(json_object_get_int_member(back, "opcode") == static_cast<gint64>(opcode),
               "opcode: %s", line.c_str());
    FUZZ_CHECK(json_object_get_int_member(back, "size") == static_cast<gint64>(len), "size: %s",
               line.c_str());
    const char *hex = json_object_get_string_member(back, "hex");
    FUZZ_CHECK(hex != nullptr && hex_of(payload, len) == hex, "hex: %s", line.c_str());
    FUZZ_CHECK(json_object_has_member(back, "payload") == ok,
               "\"payload\" present although the decode failed, or missing: %s", line.c_str());
    FUZZ_CHECK(json_object_has_member(back, "error") == !ok,
               "\"error\" and the result disagree: %s", line.c_str());
    g_object_unref(parser);
    return 0;
}
