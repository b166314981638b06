#include "json_out.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace callhome_tools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when there is none.
size_t utf8_sequence(std::string_view s)
{
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // negative. b(0) needs a non-empty `s`, which the caller's loop ensures.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    size_t n;
    // Bounds for the second byte alone; some lead bytes narrow them below.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out since they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 A0 80 is U+0800, the first value that needs three bytes; ED 9F BF is U+D7FF, the last
        // before the surrogates.
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // The length test comes first and keeps b(1) and the loop inside a sequence cut off at the
    // end.
    if (s.size() < n || b(1) < lo || b(1) > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

void append_member_name(std::string &out, const char *name)
{
    append_json_string(out, name != nullptr ? std::string_view(name) : std::string_view());
    out.push_back(':');
}

} // namespace

void append_json_string(std::string &out, std::string_view bytes)
{
    out.push_back('"');
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes[0]);
        const size_t n = utf8_sequence(bytes);
        // Just one byte is skipped, so valid text after it survives: E2 82 41 gives two U+FFFD and
        // then "A".
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a byte that starts no UTF-8 sequence
            bytes.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(bytes.data(), n);
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
        bytes.remove_prefix(n);
    }
    out.push_back('"');
}

void append_json(std::string &out, JsonNode *node)
{
    if (node == nullptr) {
        out += "null";
        return;
    }
    switch (json_node_get_node_type(node)) {
    case JSON_NODE_NULL: out += "null"; return;
    case JSON_NODE_OBJECT: {
        JsonObject *obj = json_node_get_object(node);
        out.push_back('{');
        JsonObjectIter it;
        const gchar *name = nullptr;
        JsonNode *member = nullptr;
        bool first = true;
        json_object_iter_init_ordered(&it, obj);
        while (json_object_iter_next_ordered(&it, &name, &member)) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_member_name(out, name);
            append_json(out, member);
        }
        out.push_back('}');
        return;
    }
    case JSON_NODE_ARRAY: {
        JsonArray *arr = json_node_get_array(node);
        out.push_back('[');
        const guint len = json_array_get_length(arr);
        for (guint i = 0; i < len; ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            append_json(out, json_array_get_element(arr, i));
        }
        out.push_back(']');
        return;
    }
    case JSON_NODE_VALUE: break;
    }
    switch (json_node_get_value_type(node)) {
    case G_TYPE_STRING: {
        const gchar *s = json_node_get_string(node);
        append_json_string(out, s != nullptr ? std::string_view(s) : std::string_view());
        return;
    }
    case G_TYPE_BOOLEAN: out += json_node_get_boolean(node) ? "true" : "false"; return;
    case G_TYPE_INT64: {
        char buf[24];
        const auto end =
            std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(json_node_get_int(node))).ptr;
        out.append(buf, static_cast<size_t>(end - buf));
        return;
    }
    case G_TYPE_DOUBLE: {
        if (!std::isfinite(json_node_get_double(node))) {
            out += "null"; // JSON has no infinities and no NaN
            return;
        }
        char buf[G_ASCII_DTOSTR_BUF_SIZE];
        out += g_ascii_dtostr(buf, sizeof buf, json_node_get_double(node));
        return;
    }
    default: out += "null"; return;
    }
}

std::string json_line(JsonObject *obj)
{
    JsonNode *node = json_node_alloc();
    json_node_init_object(node, obj);
    std::string line;
    line.reserve(1024); // most lines fit: one allocation
    append_json(line, node);
    json_node_unref(node);
    return line;
}

} // namespace callhome_tools
