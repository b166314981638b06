// The decoder's opcode names (from the table of the operations), its reply half (read straight into
// JSON: nothing else reads a reply) and decode_into, which prints either half.
#include "callhome_decode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "callhome.h"
#include "callhome_operations.h"
#include "callhome_protocol.h"
#include "decode_reader.h"
#include "json_out.h"

namespace callhome_tools {

namespace {

namespace protocol = callhome::protocol;
using namespace decode_detail;

// Owns a JsonObject until it is handed over.
class ObjectGuard {
public:
    ObjectGuard() : obj_(json_object_new()) {}
    // A copied guard would drop the same reference a second time in its destructor.
    ObjectGuard(const ObjectGuard &) = delete;
    ObjectGuard &operator=(const ObjectGuard &) = delete;
    // Runs with obj_ still set when a Reader call throws DecodeError halfway through a reply, so
    // the partly filled object is freed.
    ~ObjectGuard()
    {
        if (obj_ != nullptr) {
            json_object_unref(obj_);
        }
    }
    JsonObject *get() const { return obj_; }
    JsonObject *release()
    {
        JsonObject *o = obj_;
        // Cleared so that the destructor leaves alone the object the caller now owns.
        obj_ = nullptr;
        return o;
    }

private:
    JsonObject *obj_;
};

// Status reply: 4-byte status, NUL-terminated text.
JsonObject *decode_status_reply(Reader &r)
{
    ObjectGuard out;
    uint32_t status = r.u32("the 4-byte status");
    // The unsigned status widens to 64 bits here, so 0xffffffff is printed as 4294967295 and not
    // as -1.
    json_object_set_int_member(out.get(), "status", status);
    json_object_set_string_member(out.get(), "status_hex", hex32(status).c_str());
    const uint8_t *text = nullptr;
    size_t len = r.cstr("the status text", &text);
    set_text(out.get(), "text", text, len);
    r.expect_end("the status text");
    return out.release();
}

// A 4-byte result word; the bytes after it are not read by the library.
JsonObject *decode_word_reply(Reader &r, const char *key, const char *what)
{
    ObjectGuard out;
    uint32_t v = r.u32(what);
    json_object_set_int_member(out.get(), key, v);
    // The key "result" gets "result_hex" beside it.
    std::string hex_key = std::string(key) + "_hex";
    json_object_set_string_member(out.get(), hex_key.c_str(), hex32(v).c_str());
    json_object_set_int_member(out.get(), "ignored_bytes", static_cast<gint64>(r.remaining()));
    return out.release();
}

// Client reply: a 4-byte status, a 4-byte data length, then exactly that many data bytes.
JsonObject *decode_client_reply(Reader &r)
{
    ObjectGuard out;
    uint32_t status = r.u32("the 4-byte status");
    json_object_set_int_member(out.get(), "status", status);
    uint32_t n = r.u32("the answer data length");
    json_object_set_int_member(out.get(), "data_len", n);
    // An exact match is required, which also bounds the uses of n below: they read n bytes from
    // r.here() without a check by the reader. An 11-byte reply must declare 3, since 8 bytes are
    // already consumed.
    if (n != r.remaining()) {
        fail("the answer data length at byte 4 declares " + bytes(n) + ", but " +
             num(r.remaining()) + " follow");
    }
    json_object_set_string_member(out.get(), "data_hex", hex_string(r.here(), n).c_str());
    // A zero byte would cut the text short, as set_text hands json-glib a C string. Data of length
    // 0 passes both tests and gives an empty "data_text".
    if (std::memchr(r.here(), 0, n) == nullptr &&
        g_utf8_validate(reinterpret_cast<const char *>(r.here()), static_cast<gssize>(n),
                        nullptr)) {
        set_text(out.get(), "data_text", r.here(), n);
    }
    return out.release();
}

JsonObject *decode_ag_reply(Reader &r)
{
    return decode_word_reply(r, "result", "the 4-byte result word");
}

JsonObject *decode_enable_reply(Reader &r)
{
    return decode_word_reply(r, "status", "the 4-byte status");
}

struct ReplyReader {
    protocol::ReplyLayout layout;
    const char *kind;
    JsonObject *(*decode)(Reader &);
};

using protocol::ReplyLayout;

// One reader per reply layout of the table, at its enumerator's index.
constexpr ReplyReader kReplyReaders[] = {
    {ReplyLayout::None, nullptr, nullptr},
    {ReplyLayout::Status, "status_reply", decode_status_reply},
    {ReplyLayout::Result, "alert_group_reply", decode_ag_reply},
    {ReplyLayout::Client, "client_reply", decode_client_reply},
    {ReplyLayout::Enable, "service_enable_reply", decode_enable_reply},
};

static_assert(protocol::covers_every_layout(kReplyReaders, &protocol::Operation::reply),
              "kReplyReaders: one reader per reply layout of callhome_operations.h, "
              "in the order of its enumerators");

ReplyReader reply_reader(uint32_t opcode)
{
    const protocol::Operation *op = protocol::find_operation(opcode);
    return kReplyReaders[static_cast<size_t>(op != nullptr ? op->reply : ReplyLayout::None)];
}

} // namespace

namespace decode_detail {

// Valid UTF-8 is stored as it is, with no hex beside it. For the bytes 61 FF under "name", "name"
// holds an "a" followed by U+FFFD and "name_hex" holds "61ff".
void set_text(JsonObject *obj, const char *key, const uint8_t *bytes, size_t len)
{
    const char *chars = reinterpret_cast<const char *>(bytes);
    if (g_utf8_validate(chars, static_cast<gssize>(len), nullptr)) {
        // The copy supplies the terminator json-glib needs: `bytes` may have none, as with the
        // data of a client reply.
        std::string s(chars, len);
        json_object_set_string_member(obj, key, s.c_str());
        return;
    }
    gchar *valid = g_utf8_make_valid(chars, static_cast<gssize>(len));
    json_object_set_string_member(obj, key, valid);
    g_free(valid);
    std::string hex_key = std::string(key) + "_hex";
    json_object_set_string_member(obj, hex_key.c_str(), hex_string(bytes, len).c_str());
}

void add_head(JsonObject *obj, uint32_t opcode, size_t size)
{
    json_object_set_int_member(obj, "opcode", opcode);
    char opc_hex[11] = "0x";
    *std::to_chars(opc_hex + 2, opc_hex + sizeof opc_hex - 1, opcode, 16).ptr = '\0';
    json_object_set_string_member(obj, "opcode_hex", opc_hex);
    if (const char *name = opcode_name(opcode)) {
        json_object_set_string_member(obj, "opcode_name", name);
    } else {
        json_object_set_null_member(obj, "opcode_name");
    }
    json_object_set_int_member(obj, "size", static_cast<gint64>(size));
}

} // namespace decode_detail

const char *opcode_name(uint32_t opcode)
{
    const protocol::Operation *op = protocol::find_operation(opcode);
    return op != nullptr ? op->name : nullptr;
}

std::string opcode_names_help(const char *indent)
{
    std::string out;
    for (const protocol::Operation &op : protocol::kOperations) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%-20s 0x%x\n", indent, op.name, op.opcode);
        out += line;
    }
    return out;
}

bool parse_opcode(const char *text, uint32_t *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        errno = 0;
        char *end = nullptr;
        unsigned long long v = std::strtoull(text, &end, 0);
        if (errno != 0 || *end != '\0' || v > UINT32_MAX) {
            return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    }
    std::string_view name(text);
    constexpr std::string_view kPrefix = "CALLHOME_OPC_";
    if (name.size() > kPrefix.size() &&
        g_ascii_strncasecmp(text, kPrefix.data(), kPrefix.size()) == 0) {
        name.remove_prefix(kPrefix.size());
    }
    for (const protocol::Operation &op : protocol::kOperations) {
        if (std::strlen(op.name) == name.size() &&
            g_ascii_strncasecmp(op.name, name.data(), name.size()) == 0) {
            *out = op.opcode;
            return true;
        }
    }
    return false;
}

bool decode_into(JsonObject *obj, uint32_t opcode, const uint8_t *data, size_t size,
                 Direction direction)
{
    if (direction == Direction::Request) {
        return request_into(obj, decode_request(opcode, data, size));
    }
    if (data == nullptr) {
        size = 0;
    }
    add_head(obj, opcode, size);
    const ReplyReader layout = reply_reader(opcode);
    bool ok = false;
    if (layout.kind == nullptr) {
        json_object_set_null_member(obj, "kind");
        json_object_set_string_member(obj, "error", "no reply payload is defined for this opcode");
    } else {
        json_object_set_string_member(obj, "kind", layout.kind);
        Reader r(data, size);
        try {
            json_object_set_object_member(obj, "payload", layout.decode(r));
            ok = true;
        } catch (const DecodeError &e) {
            json_object_set_string_member(obj, "error", e.reason.c_str());
        }
    }
    json_object_set_string_member(obj, "hex", hex_string(data, size).c_str());
    return ok;
}

// The result of decode_into is dropped here; a caller tells failure by the "error" member. The
// caller owns the returned object.
JsonObject *decode_message(uint32_t opcode, const uint8_t *data, size_t size, Direction direction)
{
    JsonObject *obj = json_object_new();
    decode_into(obj, opcode, data, size, direction);
    return obj;
}

std::string to_json_line(JsonObject *obj) { return json_line(obj); }

} // namespace callhome_tools
