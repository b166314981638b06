#include "callhome_decode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "callhome.h"
#include "callhome_protocol.h"
#include "json_out.h"

namespace callhome_tools {

namespace {

namespace protocol = callhome::protocol;

struct OpcodeEntry {
    uint32_t value;
    const char *name;
};

constexpr OpcodeEntry kOpcodes[] = {
    {protocol::kOpcRequestReply, "ALERT_REQUEST_REPLY"},
    {CALLHOME_OPC_ALERT, "ALERT"},
    {CALLHOME_OPC_CLEAR_CONFIG, "CLEAR_CONFIG"},
    {CALLHOME_OPC_AG_TYPE_ADD, "AG_TYPE_ADD"},
    {CALLHOME_OPC_AG_TYPE_DELETE, "AG_TYPE_DELETE"},
    {CALLHOME_OPC_SERV_INFO_UPDATE, "SERV_INFO_UPDATE"},
    {CALLHOME_OPC_SERV_INFO_DELETE, "SERV_INFO_DELETE"},
    {CALLHOME_OPC_SYSLOG_ALERT, "SYSLOG_ALERT"},
    {CALLHOME_OPC_SERVICE_TURN_ON, "SERVICE_TURN_ON"},
    {CALLHOME_OPC_CLIENT_MSG, "CLIENT_MSG"},
    {CALLHOME_OPC_PRIVACY_NOTIFY, "PRIVACY_NOTIFY"},
};

// Thrown by the reader with the reason a payload does not decode.
struct DecodeError {
    std::string reason;
};

[[noreturn]] void fail(std::string reason) { throw DecodeError{std::move(reason)}; }

std::string num(size_t v) { return std::to_string(v); }

// "1 byte", "5 bytes".
std::string bytes(size_t n) { return num(n) + (n == 1 ? " byte" : " bytes"); }

// Sets `key` to the text; bytes that are not UTF-8 are shown replaced in the
// text and exactly in `key`_hex beside it.
void set_text(JsonObject *obj, const char *key, const uint8_t *bytes, size_t len)
{
    const char *chars = reinterpret_cast<const char *>(bytes);
    if (g_utf8_validate(chars, static_cast<gssize>(len), nullptr)) {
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

// Bounded reader over the payload; every failure names the offset.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    const uint8_t *here() const { return data_ + pos_; }

    uint32_t u32(const std::string &what)
    {
        need(4, what);
        const uint8_t *p = data_ + pos_;
        pos_ += 4;
        return read_be32(p);
    }

    uint16_t u16(const std::string &what)
    {
        need(2, what);
        const uint8_t *p = data_ + pos_;
        pos_ += 2;
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    }

    // A fixed-width text field: the text ends at its first zero byte, which
    // must lie inside the field; the bytes after it carry no meaning.
    size_t fixed_text(size_t width, const std::string &what, const uint8_t **text)
    {
        need(width, what + " (" + num(width) + " bytes)");
        const auto *end = static_cast<const uint8_t *>(std::memchr(data_ + pos_, 0, width));
        if (end == nullptr) {
            fail(what + " (bytes " + num(pos_) + "-" + num(pos_ + width - 1) +
                 ") has no terminator");
        }
        *text = data_ + pos_;
        size_t len = static_cast<size_t>(end - (data_ + pos_));
        pos_ += width;
        return len;
    }

    // A NUL-terminated text that must end before the payload does.
    size_t cstr(const std::string &what, const uint8_t **text)
    {
        if (remaining() == 0) {
            fail("payload ends at byte " + num(pos_) + " where " + what + " should start");
        }
        const auto *end = static_cast<const uint8_t *>(std::memchr(data_ + pos_, 0, remaining()));
        if (end == nullptr) {
            fail(what + " from byte " + num(pos_) + " has no terminator before the payload ends");
        }
        *text = data_ + pos_;
        size_t len = static_cast<size_t>(end - (data_ + pos_));
        pos_ += len + 1;
        return len;
    }

    void skip(size_t n) { pos_ += n; }

    void need(size_t n, const std::string &what) const
    {
        if (n > remaining()) {
            fail("payload of " + bytes(size_) + " ends inside " + what + ", which starts at byte " +
                 num(pos_));
        }
    }

    void expect_end(const std::string &after) const
    {
        if (remaining() != 0) {
            fail(bytes(remaining()) + " left over after " + after + " (bytes " + num(pos_) + "-" +
                 num(size_ - 1) + ")");
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

std::string as_string(const uint8_t *text, size_t len)
{
    return std::string(reinterpret_cast<const char *>(text), len);
}

void set_text(JsonObject *obj, const char *key, const std::string &text)
{
    set_text(obj, key, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// A name/value list: count, then name NUL value NUL per pair.
PairList read_pairs(Reader &r, const std::string &what)
{
    const size_t start = r.pos();
    uint32_t count = r.u32("the pair count of " + what);
    // Every pair takes at least its two terminators: a count that cannot fit
    // is refused before any pair is read.
    if (count > r.remaining() / 2) {
        fail(what + " at byte " + num(start) + " declares " + num(count) + " pairs, but only " +
             bytes(r.remaining()) + " follow");
    }
    PairList pairs;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string pair = what + ", pair " + num(i + 1u) + " of " + num(count) + ",";
        const uint8_t *name = nullptr;
        size_t name_len = r.cstr(pair + " name", &name);
        const uint8_t *value = nullptr;
        size_t value_len = r.cstr(pair + " value", &value);
        pairs.push_back({as_string(name, name_len), as_string(value, value_len)});
    }
    return pairs;
}

std::string read_fixed_text(Reader &r, size_t width, const std::string &what)
{
    const uint8_t *text = nullptr;
    size_t len = r.fixed_text(width, what, &text);
    return as_string(text, len);
}

// Owns a JsonObject until it is handed over.
class ObjectGuard {
public:
    ObjectGuard() : obj_(json_object_new()) {}
    ObjectGuard(const ObjectGuard &) = delete;
    ObjectGuard &operator=(const ObjectGuard &) = delete;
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
        obj_ = nullptr;
        return o;
    }

private:
    JsonObject *obj_;
};

void add_array(JsonObject *obj, const char *key, JsonArray *arr)
{
    json_object_set_array_member(obj, key, arr);
}

// Alert payload: 64-byte name field, FRU count, FRU lists, detail list.
RequestPayload read_alert(Reader &r)
{
    AlertRequest alert;
    alert.name = read_fixed_text(r, protocol::kAlertNameField, "the alert name field");
    const size_t count_at = r.pos();
    uint32_t fru_count = r.u32("the FRU list count");
    if (fru_count > r.remaining() / 4) {
        fail("the FRU list count at byte " + num(count_at) + " declares " + num(fru_count) +
             " lists, but only " + bytes(r.remaining()) + " follow");
    }
    for (uint32_t i = 0; i < fru_count; ++i) {
        alert.frus.push_back(read_pairs(r, "FRU list " + num(i + 1u) + " of " + num(fru_count)));
    }
    alert.details = read_pairs(r, "the detail list");
    r.expect_end("the detail list");
    return alert;
}

RequestPayload read_clear_config(Reader &r)
{
    ClearConfigRequest clear;
    clear.value = r.u32("the 4-byte configuration clear word");
    r.expect_end("the 4-byte configuration clear word");
    return clear;
}

RequestPayload read_alert_group_type(Reader &r)
{
    AgTypeRequest ag;
    ag.type = r.u32("the alert-group type number");
    ag.name = read_fixed_text(r, protocol::kAgNameField, "the alert-group type name field");
    r.expect_end("the " + num(protocol::kAgTypePayloadSize) + "-byte alert-group type payload");
    return ag;
}

RequestPayload read_serv_info(Reader &r)
{
    ServInfoRequest info;
    info.name = read_fixed_text(r, protocol::kServNameField, "the service information name field");
    info.pairs = read_pairs(r, "the service information list");
    r.expect_end("the service information list");
    return info;
}

RequestPayload read_serv_info_delete(Reader &r)
{
    ServInfoDeleteRequest deletion;
    deletion.name =
        read_fixed_text(r, protocol::kServNameField, "the service information name field");
    r.expect_end("the " + num(protocol::kServDeletePayloadSize) + "-byte name field");
    return deletion;
}

// Client message: four lengths, then text1, text2, the third text and the
// body, each field ending with the zero byte its length counts.
RequestPayload read_client_message(Reader &r)
{
    ClientMessageRequest msg;
    static const char *const kField[4] = {"text1", "text2", "the third text", "the body"};
    uint32_t *len = msg.lengths;
    for (int i = 0; i < 4; ++i) {
        len[i] = r.u32(std::string("the length of ") + kField[i]);
    }
    uint64_t declared = protocol::kClientMsgHeaderSize;
    for (int i = 0; i < 4; ++i) {
        declared += len[i];
    }
    const uint64_t actual = protocol::kClientMsgHeaderSize + r.remaining();
    if (declared != actual) {
        fail("the header declares " + std::to_string(declared) + " bytes in all (" +
             num(protocol::kClientMsgHeaderSize) + " + " + num(len[0]) + " + " + num(len[1]) +
             " + " + num(len[2]) + " + " + num(len[3]) + "), but the payload has " +
             std::to_string(actual));
    }
    std::string *const texts[3] = {&msg.text1, &msg.text2, &msg.text3};
    for (int i = 0; i < 4; ++i) {
        const size_t at = r.pos();
        if (len[i] == 0) {
            fail(std::string(kField[i]) + " has length 0, which leaves no room for its terminator");
        }
        const uint8_t *field = r.here();
        const size_t field_len = len[i] - 1u;
        if (field[field_len] != 0) {
            fail(std::string(kField[i]) + " (bytes " + num(at) + "-" + num(at + field_len) +
                 ") does not end with a zero byte");
        }
        if (i < 3) {
            const void *nul = std::memchr(field, 0, field_len);
            if (nul != nullptr) {
                fail(std::string(kField[i]) + " (bytes " + num(at) + "-" + num(at + field_len) +
                     ") ends early, at byte " +
                     num(at + static_cast<size_t>(static_cast<const uint8_t *>(nul) - field)));
            }
            *texts[i] = as_string(field, field_len);
        } else {
            msg.body.assign(field, field + field_len);
        }
        r.skip(len[i]);
    }
    return msg;
}

RequestPayload read_empty(Reader &r)
{
    r.expect_end("an empty service enable");
    return ServiceEnableRequest{};
}

RequestPayload read_privacy(Reader &r)
{
    PrivacyRequest privacy;
    r.need(protocol::kWordSize, "the 4-byte privacy notification");
    privacy.unread[0] = r.here()[0];
    privacy.unread[1] = r.here()[1];
    r.skip(2);
    privacy.value = r.u16("the privacy value");
    r.expect_end("the privacy value");
    return privacy;
}

JsonArray *pairs_json(const PairList &pairs)
{
    JsonArray *arr = json_array_new();
    for (const Pair &pair : pairs) {
        JsonObject *p = json_object_new();
        set_text(p, "name", pair.name);
        set_text(p, "value", pair.value);
        json_array_add_object_element(arr, p);
    }
    return arr;
}

// The "payload" object of each request layout.
JsonObject *payload_json(const AlertRequest &alert)
{
    JsonObject *out = json_object_new();
    set_text(out, "name", alert.name);
    json_object_set_int_member(out, "fru_count", static_cast<gint64>(alert.frus.size()));
    JsonArray *frus = json_array_new();
    for (const PairList &list : alert.frus) {
        json_array_add_array_element(frus, pairs_json(list));
    }
    add_array(out, "frus", frus);
    add_array(out, "details", pairs_json(alert.details));
    return out;
}

JsonObject *payload_json(const ClearConfigRequest &clear)
{
    JsonObject *out = json_object_new();
    json_object_set_int_member(out, "value", clear.value);
    return out;
}

JsonObject *payload_json(const AgTypeRequest &ag)
{
    JsonObject *out = json_object_new();
    json_object_set_int_member(out, "type", ag.type);
    json_object_set_string_member(out, "type_hex", hex32(ag.type).c_str());
    set_text(out, "name", ag.name);
    return out;
}

JsonObject *payload_json(const ServInfoRequest &info)
{
    JsonObject *out = json_object_new();
    set_text(out, "name", info.name);
    add_array(out, "pairs", pairs_json(info.pairs));
    return out;
}

JsonObject *payload_json(const ServInfoDeleteRequest &deletion)
{
    JsonObject *out = json_object_new();
    set_text(out, "name", deletion.name);
    return out;
}

JsonObject *payload_json(const ServiceEnableRequest &) { return json_object_new(); }

JsonObject *payload_json(const ClientMessageRequest &msg)
{
    JsonObject *out = json_object_new();
    JsonArray *lengths = json_array_new();
    for (uint32_t len : msg.lengths) {
        json_array_add_int_element(lengths, len);
    }
    add_array(out, "lengths", lengths);
    set_text(out, "text1", msg.text1);
    set_text(out, "text2", msg.text2);
    set_text(out, "text3", msg.text3);
    const uint8_t *body = msg.body.data();
    const size_t body_len = msg.body.size();
    json_object_set_int_member(out, "body_len", static_cast<gint64>(body_len));
    json_object_set_string_member(out, "body_hex", hex_string(body, body_len).c_str());
    // The body as text only when it is one: UTF-8 without a zero byte.
    if (std::memchr(body, 0, body_len) == nullptr &&
        g_utf8_validate(reinterpret_cast<const char *>(body), static_cast<gssize>(body_len),
                        nullptr)) {
        set_text(out, "body_text", body, body_len);
    }
    return out;
}

JsonObject *payload_json(const PrivacyRequest &privacy)
{
    JsonObject *out = json_object_new();
    json_object_set_string_member(out, "unread_hex", hex_string(privacy.unread, 2).c_str());
    json_object_set_int_member(out, "value", privacy.value);
    return out;
}

// Never printed: a request without a payload has an error instead.
JsonObject *payload_json(const std::monostate &) { return json_object_new(); }

struct RequestLayout {
    const char *kind;
    RequestPayload (*read)(Reader &);
};

RequestLayout request_layout(uint32_t opcode)
{
    switch (opcode) {
    case protocol::kOpcRequestReply:
    case CALLHOME_OPC_ALERT:
    case CALLHOME_OPC_SYSLOG_ALERT: return {"alert", read_alert};
    case CALLHOME_OPC_CLEAR_CONFIG: return {"clear_config", read_clear_config};
    case CALLHOME_OPC_AG_TYPE_ADD:
    case CALLHOME_OPC_AG_TYPE_DELETE: return {"alert_group_type", read_alert_group_type};
    case CALLHOME_OPC_SERV_INFO_UPDATE: return {"serv_info", read_serv_info};
    case CALLHOME_OPC_SERV_INFO_DELETE: return {"serv_info_delete", read_serv_info_delete};
    case CALLHOME_OPC_SERVICE_TURN_ON: return {"service_enable", read_empty};
    case CALLHOME_OPC_CLIENT_MSG: return {"client_message", read_client_message};
    case CALLHOME_OPC_PRIVACY_NOTIFY: return {"privacy_notification", read_privacy};
    default: return {nullptr, nullptr};
    }
}

// "opcode", "opcode_hex", "opcode_name" and "size", which every message has.
void add_head(JsonObject *obj, uint32_t opcode, size_t size)
{
    json_object_set_int_member(obj, "opcode", opcode);
    char opc_hex[11];
    std::snprintf(opc_hex, sizeof opc_hex, "0x%x", opcode);
    json_object_set_string_member(obj, "opcode_hex", opc_hex);
    if (const char *name = opcode_name(opcode)) {
        json_object_set_string_member(obj, "opcode_name", name);
    } else {
        json_object_set_null_member(obj, "opcode_name");
    }
    json_object_set_int_member(obj, "size", static_cast<gint64>(size));
}

// Status reply: 4-byte status, NUL-terminated text.
JsonObject *decode_status_reply(Reader &r)
{
    ObjectGuard out;
    uint32_t status = r.u32("the 4-byte status");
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
    std::string hex_key = std::string(key) + "_hex";
    json_object_set_string_member(out.get(), hex_key.c_str(), hex32(v).c_str());
    json_object_set_int_member(out.get(), "ignored_bytes", static_cast<gint64>(r.remaining()));
    return out.release();
}

JsonObject *decode_client_reply(Reader &r)
{
    ObjectGuard out;
    uint32_t status = r.u32("the 4-byte status");
    json_object_set_int_member(out.get(), "status", status);
    uint32_t n = r.u32("the answer data length");
    json_object_set_int_member(out.get(), "data_len", n);
    if (n != r.remaining()) {
        fail("the answer data length at byte 4 declares " + bytes(n) + ", but " +
             num(r.remaining()) + " follow");
    }
    json_object_set_string_member(out.get(), "data_hex", hex_string(r.here(), n).c_str());
    if (std::memchr(r.here(), 0, n) == nullptr &&
        g_utf8_validate(reinterpret_cast<const char *>(r.here()), static_cast<gssize>(n),
                        nullptr)) {
        set_text(out.get(), "data_text", r.here(), n);
    }
    return out.release();
}

struct ReplyLayout {
    const char *kind;
    JsonObject *(*decode)(Reader &);
};

JsonObject *decode_ag_reply(Reader &r)
{
    return decode_word_reply(r, "result", "the 4-byte result word");
}

JsonObject *decode_enable_reply(Reader &r)
{
    return decode_word_reply(r, "status", "the 4-byte status");
}

ReplyLayout reply_layout(uint32_t opcode)
{
    switch (opcode) {
    case CALLHOME_OPC_ALERT:
    case CALLHOME_OPC_SERV_INFO_UPDATE:
    case CALLHOME_OPC_SERV_INFO_DELETE: return {"status_reply", decode_status_reply};
    case CALLHOME_OPC_AG_TYPE_ADD:
    case CALLHOME_OPC_AG_TYPE_DELETE: return {"alert_group_reply", decode_ag_reply};
    case CALLHOME_OPC_CLIENT_MSG: return {"client_reply", decode_client_reply};
    case CALLHOME_OPC_SERVICE_TURN_ON: return {"service_enable_reply", decode_enable_reply};
    default: return {nullptr, nullptr};
    }
}

} // namespace

const char *opcode_name(uint32_t opcode)
{
    for (const OpcodeEntry &e : kOpcodes) {
        if (e.value == opcode) {
            return e.name;
        }
    }
    return nullptr;
}

std::string opcode_names_help(const char *indent)
{
    std::string out;
    for (const OpcodeEntry &e : kOpcodes) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%-20s 0x%x\n", indent, e.name, e.value);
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
    for (const OpcodeEntry &e : kOpcodes) {
        if (std::strlen(e.name) == name.size() &&
            g_ascii_strncasecmp(e.name, name.data(), name.size()) == 0) {
            *out = e.value;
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
    const ReplyLayout layout = reply_layout(opcode);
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

DecodedRequest decode_request(uint32_t opcode, const uint8_t *data, size_t size)
{
    DecodedRequest request;
    request.opcode = opcode;
    if (data != nullptr) {
        request.bytes.assign(data, data + size);
    }
    const RequestLayout layout = request_layout(opcode);
    request.kind = layout.kind;
    if (layout.kind == nullptr) {
        request.error = "no request payload is defined for this opcode";
        return request;
    }
    Reader r(request.bytes.data(), request.bytes.size());
    try {
        request.payload = layout.read(r);
    } catch (const DecodeError &e) {
        request.error = e.reason;
    }
    return request;
}

bool request_into(JsonObject *obj, const DecodedRequest &request)
{
    add_head(obj, request.opcode, request.bytes.size());
    if (request.kind == nullptr) {
        json_object_set_null_member(obj, "kind");
    } else {
        json_object_set_string_member(obj, "kind", request.kind);
    }
    if (request.ok()) {
        json_object_set_object_member(
            obj, "payload",
            std::visit([](const auto &payload) { return payload_json(payload); }, request.payload));
    } else {
        json_object_set_string_member(obj, "error", request.error.c_str());
    }
    json_object_set_string_member(obj, "hex",
                                  hex_string(request.bytes.data(), request.bytes.size()).c_str());
    return request.ok();
}

JsonObject *decode_message(uint32_t opcode, const uint8_t *data, size_t size, Direction direction)
{
    JsonObject *obj = json_object_new();
    decode_into(obj, opcode, data, size, direction);
    return obj;
}

std::string to_json_line(JsonObject *obj) { return json_line(obj); }

} // namespace callhome_tools
