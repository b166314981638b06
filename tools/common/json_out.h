// JSON output of the tools: one compact line per value, valid JSON for any
// bytes a text holds. Strings are written here rather than by json-glib's
// generator, which leaves some control characters (0x1F among them) raw:
// every control character and DEL is escaped, and bytes that are not UTF-8
// become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <json-glib/json-glib.h>

namespace callhome_tools {

// Appends `bytes` as a quoted JSON string.
void append_json_string(std::string &out, std::string_view bytes);

// Appends the value at `node` (objects in member order) as compact JSON.
void append_json(std::string &out, JsonNode *node);

// One line of compact JSON (no newline) for the object.
std::string json_line(JsonObject *obj);

} // namespace callhome_tools
