// The request half of the decoder: each request layout read into its
// struct of callhome_decode.h, and the JSON printed from that struct.
#include <cstring>
#include <string>
#include <variant>

#include "callhome.h"
#include "callhome_decode.h"
#include "callhome_operations.h"
#include "callhome_protocol.h"
#include "decode_reader.h"

namespace callhome_tools {

namespace {

namespace protocol = callhome::protocol;
using namespace decode_detail;

// The length is explicit, so zero bytes inside the text survive the copy; the client message body
// depends on this. Copying also leaves the decoded structs independent of the buffer that the
// reader points into.
std::string as_string(const uint8_t *text, size_t len)
{
    return std::string(reinterpret_cast<const char *>(text), len);
}

// A name/value list: count, then name NUL value NUL per pair.
PairList read_pairs(Reader &r, const std::string &what)
{
    // Taken before the count is read, so the error below names the offset of the count itself and
    // not of the first pair.
    const size_t start = r.pos();
    // A count of 0 gives an empty list. With 5 bytes after the count, a count of 2 passes and 3 is
    // refused, because 5 / 2 is 2. Dividing what remains, instead of doubling the count, keeps the
    // comparison from wrapping for large counts.
    uint32_t count = r.u32("the pair count of " + what);
    // Every pair takes at least its two terminators: a count that cannot fit
    // is refused before any pair is read.
    if (count > r.remaining() / 2) {
        fail(what + " at byte " + num(start) + " declares " + num(count) + " pairs, but only " +
             bytes(r.remaining()) + " follow");
    }
    PairList pairs;
    for (uint32_t i = 0; i < count; ++i) {
        // The label counts pairs from 1 and ends in a comma, so that a reader error reads "...,
        // pair 1 of 2, name from byte ...".
        const std::string pair = what + ", pair " + num(i + 1u) + " of " + num(count) + ",";
        const uint8_t *name = nullptr;
        // cstr() steps past the terminator, so the value starts on the byte right after the name.
        // An empty name or value is accepted and has length 0.
        size_t name_len = r.cstr(pair + " name", &name);
        const uint8_t *value = nullptr;
        size_t value_len = r.cstr(pair + " value", &value);
        pairs.push_back({as_string(name, name_len), as_string(value, value_len)});
    }
    return pairs;
}

// Consumes the full width however short the text is. Bytes behind the terminator are dropped here
// and show up only in the message's "hex" member.
std::string read_fixed_text(Reader &r, size_t width, const std::string &what)
{
    const uint8_t *text = nullptr;
    size_t len = r.fixed_text(width, what, &text);
    return as_string(text, len);
}

// Alert payload: 64-byte name field, FRU count, FRU lists, detail list.
RequestPayload read_alert(Reader &r)
{
    // Filled in wire order. If a later read throws, this local is discarded, so a half-read alert
    // never reaches the caller.
    AlertRequest alert;
    alert.name = read_fixed_text(r, protocol::kAlertNameField, "the alert name field");
    const size_t count_at = r.pos();
    // A count that passes the check below can still fail later: the bound reserves nothing for the
    // detail list, whose own count read_pairs() then finds missing.
    uint32_t fru_count = r.u32("the FRU list count");
    // Every FRU list takes at least its pair count.
    if (fru_count > r.remaining() / protocol::kListCountSize) {
        fail("the FRU list count at byte " + num(count_at) + " declares " + num(fru_count) +
             " lists, but only " + bytes(r.remaining()) + " follow");
    }
    for (uint32_t i = 0; i < fru_count; ++i) {
        alert.frus.push_back(read_pairs(r, "FRU list " + num(i + 1u) + " of " + num(fru_count)));
    }
    alert.details = read_pairs(r, "the detail list");
    // Bytes after the last list make the whole request undecodable; they are not ignored.
    r.expect_end("the detail list");
    return alert;
}

RequestPayload read_clear_config(Reader &r)
{
    // Exactly 4 bytes decode: 3 fail in u32(), and 5 fail in expect_end() with "1 byte left over".
    // The value itself is not restricted.
    ClearConfigRequest clear;
    clear.value = r.u32("the 4-byte configuration clear word");
    r.expect_end("the 4-byte configuration clear word");
    return clear;
}

RequestPayload read_alert_group_type(Reader &r)
{
    // Any type number is accepted; only the shape of the payload is checked here.
    AgTypeRequest ag;
    ag.type = r.u32("the alert-group type number");
    ag.name = read_fixed_text(r, protocol::kAgNameField, "the alert-group type name field");
    r.expect_end("the " + num(protocol::kAgTypePayloadSize) + "-byte alert-group type payload");
    return ag;
}

RequestPayload read_serv_info(Reader &r)
{
    // One list follows the name directly, with no count of lists in front of it as an alert has.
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
    // All four lengths come before the first text, so they are checked together before any field
    // is touched.
    ClientMessageRequest msg;
    static const char *const kField[4] = {"text1", "text2", "the third text", "the body"};
    uint32_t *len = msg.lengths;
    for (int i = 0; i < 4; ++i) {
        len[i] = r.u32(std::string("the length of ") + kField[i]);
    }
    // Summed in 64 bits because the lengths are arbitrary 32-bit values: in 32 bits, 0xFFFFFFFF
    // and 1 would add up to 0 and could match a short payload.
    uint64_t declared = protocol::kClientMsgHeaderSize;
    for (int i = 0; i < 4; ++i) {
        declared += len[i];
    }
    // The header size stands on both sides, so the test comes down to the four lengths adding up
    // to exactly the bytes that remain. The loop below relies on this: here() and skip() check
    // nothing themselves, and no expect_end() is needed after it.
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
        // Must come before the subtraction below, which would wrap for 0 and index far outside the
        // field.
        if (len[i] == 0) {
            fail(std::string(kField[i]) + " has length 0, which leaves no room for its terminator");
        }
        const uint8_t *field = r.here();
        const size_t field_len = len[i] - 1u;
        // A length of 6 for "HELLO" gives field_len 5, and field[5] has to be the zero byte.
        if (field[field_len] != 0) {
            fail(std::string(kField[i]) + " (bytes " + num(at) + "-" + num(at + field_len) +
                 ") does not end with a zero byte");
        }
        // The search covers field_len bytes and so leaves out the final terminator; a hit means
        // the text is shorter than its declared length. The body is exempt because it may hold
        // zero bytes.
        if (i < 3) {
            const void *nul = std::memchr(field, 0, field_len);
            if (nul != nullptr) {
                fail(std::string(kField[i]) + " (bytes " + num(at) + "-" + num(at + field_len) +
                     ") ends early, at byte " +
                     num(at + static_cast<size_t>(static_cast<const uint8_t *>(nul) - field)));
            }
            *texts[i] = as_string(field, field_len);
        } else {
            msg.body = as_string(field, field_len);
        }
        // Skips the terminator as well, which places the reader on the next field.
        r.skip(len[i]);
    }
    return msg;
}

RequestPayload read_empty(Reader &r)
{
    // A single byte of payload is already an error. The empty struct returned is still a different
    // alternative from std::monostate, which is what makes ok() true.
    r.expect_end("an empty service enable");
    return ServiceEnableRequest{};
}

RequestPayload read_privacy(Reader &r)
{
    PrivacyRequest privacy;
    // Checks the whole word at once, since the two direct reads through here() are unchecked. A
    // short payload is therefore reported from the start of the notification.
    r.need(protocol::kWordSize, "the 4-byte privacy notification");
    privacy.unread[0] = r.here()[0];
    privacy.unread[1] = r.here()[1];
    r.skip(2);
    privacy.value = r.u16("the privacy value");
    r.expect_end("the privacy value");
    return privacy;
}

// Pairs become an array of objects, not one object keyed by name, so repeated names and the order
// sent are kept. The array takes over each object, and the caller owns the array until it is added
// to a parent.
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
    // Equals the count on the wire, because read_alert() adds one list per counted entry or fails.
    json_object_set_int_member(out, "fru_count", static_cast<gint64>(alert.frus.size()));
    JsonArray *frus = json_array_new();
    for (const PairList &list : alert.frus) {
        json_array_add_array_element(frus, pairs_json(list));
    }
    json_object_set_array_member(out, "frus", frus);
    json_object_set_array_member(out, "details", pairs_json(alert.details));
    return out;
}

JsonObject *payload_json(const ClearConfigRequest &clear)
{
    JsonObject *out = json_object_new();
    // Widened from unsigned 32 bits to a 64-bit integer, so 0xFFFFFFFF prints as 4294967295 and
    // not as -1.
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
    json_object_set_array_member(out, "pairs", pairs_json(info.pairs));
    return out;
}

JsonObject *payload_json(const ServInfoDeleteRequest &deletion)
{
    JsonObject *out = json_object_new();
    set_text(out, "name", deletion.name);
    return out;
}

// An empty object, so that "payload" is still present and the message differs from one that has an
// "error".
JsonObject *payload_json(const ServiceEnableRequest &) { return json_object_new(); }

JsonObject *payload_json(const ClientMessageRequest &msg)
{
    JsonObject *out = json_object_new();
    JsonArray *lengths = json_array_new();
    // Printed as declared, terminators included: lengths[0] is one more than the size of text1.
    for (uint32_t len : msg.lengths) {
        json_array_add_int_element(lengths, len);
    }
    json_object_set_array_member(out, "lengths", lengths);
    set_text(out, "text1", msg.text1);
    set_text(out, "text2", msg.text2);
    set_text(out, "text3", msg.text3);
    const auto *body = reinterpret_cast<const uint8_t *>(msg.body.data());
    const size_t body_len = msg.body.size();
    json_object_set_int_member(out, "body_len", static_cast<gint64>(body_len));
    // Written whether or not the body is readable text, so its exact bytes are always available
    // beside the optional "body_text".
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

// A `read` function returns the complete payload or throws DecodeError. `kind` points to a string
// literal, so a DecodedRequest can keep the pointer without owning it.
struct RequestReader {
    protocol::RequestLayout layout;
    const char *kind;
    RequestPayload (*read)(Reader &);
};

using protocol::RequestLayout;

// One reader per request layout of the table, at its enumerator's index.
constexpr RequestReader kRequestReaders[] = {
    {RequestLayout::Alert, "alert", read_alert},
    {RequestLayout::ClearConfig, "clear_config", read_clear_config},
    {RequestLayout::AlertGroupType, "alert_group_type", read_alert_group_type},
    {RequestLayout::ServInfo, "serv_info", read_serv_info},
    {RequestLayout::ServInfoDelete, "serv_info_delete", read_serv_info_delete},
    {RequestLayout::ServiceEnable, "service_enable", read_empty},
    {RequestLayout::ClientMessage, "client_message", read_client_message},
    {RequestLayout::Privacy, "privacy_notification", read_privacy},
};

// request_reader() indexes the table by enumerator without a bounds check, so a missing or
// misplaced row has to stop the build here.
static_assert(protocol::covers_every_layout(kRequestReaders, &protocol::Operation::request),
              "kRequestReaders: one reader per request layout of callhome_operations.h, "
              "in the order of its enumerators");

// The reader of the opcode's request layout; nullptr for an opcode without one.
const RequestReader *request_reader(uint32_t opcode)
{
    const protocol::Operation *op = protocol::find_operation(opcode);
    return op != nullptr ? &kRequestReaders[static_cast<size_t>(op->request)] : nullptr;
}

} // namespace

// Bad payloads are reported through `error`, not by an exception: a DecodeError from a reader is
// caught here.
DecodedRequest decode_request(uint32_t opcode, const uint8_t *data, size_t size)
{
    DecodedRequest request;
    request.opcode = opcode;
    // With null data the byte list stays empty, whatever `size` says.
    if (data != nullptr) {
        request.bytes.assign(data, data + size);
    }
    const RequestReader *layout = request_reader(opcode);
    if (layout == nullptr) {
        request.error = "no request payload is defined for this opcode";
        return request;
    }
    // Set before reading, so a request that fails to decode still names the layout it was read as.
    request.kind = layout->kind;
    Reader r(request.bytes.data(), request.bytes.size());
    try {
        // The assignment happens only when the reader returns. If it throws, the payload keeps its
        // initial std::monostate, and ok() is false.
        request.payload = layout->read(r);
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
        // std::visit picks the payload_json() overload by type, so a new alternative in
        // RequestPayload needs an overload to compile. The message object takes over the object
        // returned.
        json_object_set_object_member(
            obj, "payload",
            std::visit([](const auto &payload) { return payload_json(payload); }, request.payload));
    } else {
        json_object_set_string_member(obj, "error", request.error.c_str());
    }
    // Added for failed requests too, so the bytes can be examined when the fields cannot.
    json_object_set_string_member(obj, "hex",
                                  hex_string(request.bytes.data(), request.bytes.size()).c_str());
    return request.ok();
}

} // namespace callhome_tools
