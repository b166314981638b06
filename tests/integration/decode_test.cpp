// The payload decoder of callhome-sim and `callhome decode`: the library's
// own encoders' output decodes field by field, malformed payloads give the
// exact reason, and no input makes it read past the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "callhome.h"
#include "callhome_decode.h"
#include "harness.h"
#include "json_out.h"

namespace {

// Every byte a peer sends comes out as valid JSON text: plain ASCII as it
// is (also in runs between escapes), the JSON escapes, well-formed UTF-8
// kept, and U+FFFD for each byte that starts no UTF-8 sequence.
TEST(JsonOut, StringsAreEscapedByteForByte)
{
    // The row with a zero byte gives its length, 6, because construction from a plain literal
    // would stop at that byte. In the last row ED A0 80 has the shape of a three-byte sequence but
    // would encode a surrogate, which UTF-8 forbids, so each of the three bytes is replaced by
    // U+FFFD (EF BF BD) on its own.
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain text 0-9 ~", "\"plain text 0-9 ~\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\rz\tw", "\"x\\ny\\rz\\tw\""},
        {std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""}, // kept as it is
        {"a\xFFz\xC3", "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\""},             // no sequence
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
    };
    for (const auto &c : cases) {
        // Starts with a character already in place, to show that the function appends and leaves
        // earlier output alone.
        std::string out = "[";
        callhome_tools::append_json_string(out, c.bytes);
        EXPECT_EQ(out, "[" + c.json) << c.json;
    }
}

using callhome_test::Bytes;
using callhome_test::operator+;
using callhome_test::cstr;
using callhome_test::hex;
using callhome_test::text;
using callhome_test::zeros;
using itest::Json;

// A payload built by one of the library's encoders, owned here.
Bytes take(uint8_t *buf, uint32_t len)
{
    Bytes b(buf, buf + len);
    // The encoder's buffer belongs to the caller and is released here, after the copy. The pointer
    // passed in must not be used again.
    g_free(buf);
    return b;
}

Bytes alert_payload()
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // The process name is passed before the description, yet the decoded record lists the
    // description first, as kGood expects.
    call_home_alert_build_vesk("LINK_DOWN", "ifmgr", "eth0 lost carrier", &buf, &len);
    return take(buf, len);
}

Bytes alert_with_frus()
{
    // Adds N1 before N2 and the FRU with a slot before the empty one. The encoded record has both
    // lists the other way round, N2 first and the empty FRU first, which the expected JSON in
    // kGood relies on.
    callhome_info *info = callhome_info_initialize("FAN");
    callhome_add_info(info, "N1", "V1");
    callhome_add_info(info, "N2", "");
    fru_info *f1 = fru_info_initialize();
    fru_add_info(f1, "slot", "3");
    callhome_add_fru_info(info, f1);
    callhome_add_fru_info(info, fru_info_initialize()); // a FRU without details
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    callhome_info_build_vesk(info, &buf, &len);
    // Frees the record after the payload is built. The FRU lists were handed to the record and are
    // not freed separately here.
    callhome_info_free(info);
    return take(buf, len);
}

Bytes serv_info_payload()
{
    // Pairs of service information keep the order in which they were added, a and then b, unlike
    // the details of an alert.
    callhome_serv_info *info = callhome_serv_info_initialize("x");
    callhome_add_serv_info_nv_pair(info, "a", "1");
    callhome_add_serv_info_nv_pair(info, "b", "");
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    callhome_serv_info_build_vesk(info, &buf, &len);
    callhome_free_serv_info(info);
    return take(buf, len);
}

Bytes ag_payload(uint32_t type, const char *name)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // A null name is allowed and gives an empty name field. The payload has 260 bytes whatever the
    // name: 4 for the type and 256 for the name, so 255 characters still leave room for the
    // terminator.
    callhome_alert_group_type_build_vesk(type, name, &buf, &len);
    return take(buf, len);
}

// The 34-byte client message of text1 "ab", text2 "c" and body "xyz".
Bytes client_message()
{
    return hex("00000003 00000002 00000009 00000004") + cstr("ab") + cstr("c") + cstr("obsolete") +
           text("xyz") + zeros(1);
}

Bytes name_field(const std::string &name, size_t width)
{
    // cstr adds the terminator and resize fills up with zeros: "A" is 2 bytes and becomes 64. The
    // name has to be shorter than width, because resize would otherwise cut off the terminator.
    Bytes b = cstr(name);
    b.resize(width, 0);
    return b;
}

struct GoodCase {
    std::string name;
    uint32_t opcode;
    // Request and reply of one opcode have different layouts, so the opcode alone does not select
    // the decoder.
    bool reply;
    // A function and not the bytes, so the library's encoders run inside the test and not while
    // the table is being initialised.
    std::function<Bytes()> payload;
    std::string kind;
    std::string fields; // the expected "payload" member, as JSON
};

// Rows print by name: gtest would otherwise dump the row's raw bytes,
// padding included, which valgrind reports as reads of uninitialised memory.
void PrintTo(const GoodCase &c, std::ostream *os) { *os << c.name; }

class DecodeGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DecodeGood, DecodesEveryField)
{
    const GoodCase &c = GetParam();
    const Bytes p = c.payload();
    Json got = itest::decoded(c.opcode, p.data(), p.size(), c.reply);
    // Stops the test here, since a payload that failed to decode has no payload member to compare
    // below.
    ASSERT_FALSE(got.has("error")) << got.text();
    EXPECT_EQ(got.str("kind"), c.kind);
    EXPECT_EQ(got.num("size"), static_cast<int64_t>(p.size()));
    // The hex form has to cover the whole payload, including padding and bytes that the decoded
    // fields leave out.
    EXPECT_EQ(got.str("hex"), callhome_tools::hex_string(p.data(), p.size()));
    Json want(c.fields);
    EXPECT_TRUE(itest::same_json(got.node("payload"), want.node())) << got.text();
}

// Numbers are big-endian and unsigned: 01 02 in the privacy row is 1 * 256 + 2 = 258, and type
// 0x80000007 comes out as 2147483655, not as a negative number. Lengths in a client message count
// the final zero, so the binary body with length 3 has body_len 2. Its bytes 00 ff are shown as
// hex alone, without body_text. Reply rows also show that extra bytes after a result word are
// counted in ignored_bytes and are no error.
const GoodCase kGood[] = {
    {"alert_from_call_home_alert_build_vesk", CALLHOME_OPC_ALERT, false, alert_payload, "alert",
     R"({"name":"LINK_DOWN","fru_count":0,"frus":[],"details":[
         {"name":"mesg_desc","value":"eth0 lost carrier"},
         {"name":"process_name","value":"ifmgr"}]})"},
    {"alert_record_with_frus", CALLHOME_OPC_ALERT, false, alert_with_frus, "alert",
     R"({"name":"FAN","fru_count":2,"frus":[[],[{"name":"slot","value":"3"}]],"details":[
         {"name":"N2","value":""},{"name":"N1","value":"V1"}]})"},
    {"opcode_0_is_an_alert_record", 0, false, alert_with_frus, "alert",
     R"({"name":"FAN","fru_count":2,"frus":[[],[{"name":"slot","value":"3"}]],"details":[
         {"name":"N2","value":""},{"name":"N1","value":"V1"}]})"},
    {"serv_info", CALLHOME_OPC_SERV_INFO_UPDATE, false, serv_info_payload, "serv_info",
     R"({"name":"x","pairs":[{"name":"a","value":"1"},{"name":"b","value":""}]})"},
    {"serv_info_delete", CALLHOME_OPC_SERV_INFO_DELETE, false,
     [] { return name_field("old", 255); }, "serv_info_delete", R"({"name":"old"})"},
    {"ag_type_top_bit_and_name", CALLHOME_OPC_AG_TYPE_ADD, false,
     [] { return ag_payload(0x80000007u, "grp"); }, "alert_group_type",
     R"({"type":2147483655,"type_hex":"0x80000007","name":"grp"})"},
    {"ag_type_without_name", CALLHOME_OPC_AG_TYPE_DELETE, false,
     [] { return ag_payload(7, nullptr); }, "alert_group_type",
     R"({"type":7,"type_hex":"0x00000007","name":""})"},
    {"ag_type_255_character_name", CALLHOME_OPC_AG_TYPE_ADD, false,
     [] { return ag_payload(1, std::string(255, 'n').c_str()); }, "alert_group_type",
     R"({"type":1,"type_hex":"0x00000001","name":")" + std::string(255, 'n') + R"("})"},
    {"clear_config", CALLHOME_OPC_CLEAR_CONFIG, false, [] { return zeros(4); }, "clear_config",
     R"({"value":0})"},
    {"client_message", CALLHOME_OPC_CLIENT_MSG, false, client_message, "client_message",
     R"({"lengths":[3,2,9,4],"text1":"ab","text2":"c","text3":"obsolete","body_len":3,
         "body_hex":"78797a","body_text":"xyz"})"},
    {"client_message_binary_body", CALLHOME_OPC_CLIENT_MSG, false,
     [] {
         return hex("00000001 00000002 00000009 00000003") + zeros(1) + cstr("c") +
                cstr("obsolete") + hex("00 ff") + zeros(1);
     },
     "client_message",
     R"({"lengths":[1,2,9,3],"text1":"","text2":"c","text3":"obsolete","body_len":2,
         "body_hex":"00ff"})"},
    {"service_enable", CALLHOME_OPC_SERVICE_TURN_ON, false, [] { return Bytes(); },
     "service_enable", "{}"},
    {"privacy", CALLHOME_OPC_PRIVACY_NOTIFY, false, [] { return hex("ff ff 01 02"); },
     "privacy_notification", R"({"unread_hex":"ffff","value":258})"},
    {"status_reply", CALLHOME_OPC_ALERT, true, [] { return hex("00000005") + cstr("ok"); },
     "status_reply", R"({"status":5,"status_hex":"0x00000005","text":"ok"})"},
    {"alert_group_reply_with_extra_bytes", CALLHOME_OPC_AG_TYPE_ADD, true,
     [] { return hex("00000000 aa bb"); }, "alert_group_reply",
     R"({"result":0,"result_hex":"0x00000000","ignored_bytes":2})"},
    {"client_reply", CALLHOME_OPC_CLIENT_MSG, true, [] { return hex("00000007 00000002 6869"); },
     "client_reply", R"({"status":7,"data_len":2,"data_hex":"6869","data_text":"hi"})"},
    {"service_enable_reply", CALLHOME_OPC_SERVICE_TURN_ON, true, [] { return hex("0000000d"); },
     "service_enable_reply", R"({"status":13,"status_hex":"0x0000000d","ignored_bytes":0})"},
    {"text_not_utf8_is_shown_exactly", CALLHOME_OPC_ALERT, true,
     [] { return hex("00000000 61 ff 00"); }, "status_reply",
     R"({"status":0,"status_hex":"0x00000000","text":"a\ufffd","text_hex":"61ff"})"},
};

// Each row becomes a test of its own, so one that fails does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P(Payloads, DecodeGood, ::testing::ValuesIn(kGood),
                         [](const auto &row) { return row.param.name; });

struct BadCase {
    std::string name;
    uint32_t opcode;
    bool reply;
    // Holds the bytes themselves, since these payloads are put together by hand and need no
    // encoder from the library.
    Bytes payload;
    std::string reason; // part of the error text
};

// gtest finds this overload through the namespace of its argument, so it has to stay in the same
// namespace as BadCase.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class DecodeBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeBad, GivesTheReason)
{
    const BadCase &c = GetParam();
    Json got = itest::decoded(c.opcode, c.payload.data(), c.payload.size(), c.reply);
    // Without an error member the checks below would have no text to search, so the test stops and
    // prints what was decoded instead.
    ASSERT_TRUE(got.has("error")) << got.text();
    // A payload that breaks off halfway must not leave partly decoded fields in the result.
    EXPECT_FALSE(got.has("payload"));
    EXPECT_NE(got.str("error").find(c.reason), std::string::npos) << got.str("error");
    // The raw bytes are reported for a malformed payload too, so it can be examined from the
    // output alone.
    EXPECT_EQ(got.str("hex"), callhome_tools::hex_string(c.payload.data(), c.payload.size()));
}

// Gives a valid 64-byte name field, so the appended bytes start at offset 64: the FRU count is at
// 64, the pair count at 68 and, with no FRUs, the first pair at 72. A pair named "n" takes bytes
// 72 and 73, which is why the expected texts speak of a value at byte 74.
Bytes alert_head(const Bytes &after_name) { return name_field("A", 64) + after_name; }

// The wrapping row has 16 header bytes and 14 zeros, 30 in all. Its lengths add up to 16 +
// 4294967295 + 2 + 9 + 4 = 4294967326, which cut to 32 bits is 30 and would match the payload, so
// the sum has to be made in a wider type. In the other client rows text1 covers bytes 16-18 and
// the body bytes 30-33. Offsets and counts are part of the expected texts, so a change to a layout
// or to the wording shows up here.
const BadCase kBad[] = {
    {"alert_shorter_than_name_field", CALLHOME_OPC_ALERT, false, cstr("A"),
     "payload of 2 bytes ends inside the alert name field"},
    {"alert_name_unterminated", CALLHOME_OPC_ALERT, false, Bytes(72, 'a'),
     "alert name field (bytes 0-63) has no terminator"},
    {"alert_without_detail_list", CALLHOME_OPC_ALERT, false, alert_head(hex("00000000")),
     "ends inside the pair count of the detail list"},
    {"alert_fru_count_too_large", CALLHOME_OPC_ALERT, false, alert_head(hex("ffffffff 00000000")),
     "declares 4294967295 lists, but only 4 bytes follow"},
    {"alert_pair_count_too_large", CALLHOME_OPC_ALERT, false,
     alert_head(hex("00000000 7fffffff 6100 6200")),
     "the detail list at byte 68 declares 2147483647 pairs, but only 4 bytes follow"},
    {"alert_value_unterminated", CALLHOME_OPC_ALERT, false,
     alert_head(hex("00000000 00000001") + cstr("n") + text("v")),
     "the detail list, pair 1 of 1, value from byte 74 has no terminator"},
    {"alert_bytes_left_over", CALLHOME_OPC_ALERT, false, alert_head(hex("00000000 00000000 00 00")),
     "2 bytes left over after the detail list"},
    {"syslog_alert_missing_value", CALLHOME_OPC_SYSLOG_ALERT, false,
     alert_head(hex("00000000 00000001") + cstr("n")),
     "payload ends at byte 74 where the detail list, pair 1 of 1, value should start"},
    {"ag_type_short", CALLHOME_OPC_AG_TYPE_ADD, false, zeros(259),
     "ends inside the alert-group type name field"},
    {"ag_type_long", CALLHOME_OPC_AG_TYPE_ADD, false, zeros(261),
     "1 byte left over after the 260-byte alert-group type payload"},
    {"ag_type_name_unterminated", CALLHOME_OPC_AG_TYPE_DELETE, false, zeros(4) + Bytes(256, 'x'),
     "alert-group type name field (bytes 4-259) has no terminator"},
    {"serv_info_count_missing", CALLHOME_OPC_SERV_INFO_UPDATE, false, name_field("s", 255),
     "ends inside the pair count of the service information list"},
    {"serv_info_name_unterminated", CALLHOME_OPC_SERV_INFO_UPDATE, false,
     Bytes(255, 's') + zeros(4), "service information name field (bytes 0-254) has no terminator"},
    {"serv_info_delete_long", CALLHOME_OPC_SERV_INFO_DELETE, false, name_field("s", 256),
     "1 byte left over after the 255-byte name field"},
    {"clear_config_long", CALLHOME_OPC_CLEAR_CONFIG, false, zeros(5), "1 byte left over"},
    {"client_header_short", CALLHOME_OPC_CLIENT_MSG, false, zeros(15),
     "ends inside the length of the body"},
    {"client_lengths_do_not_add_up", CALLHOME_OPC_CLIENT_MSG, false,
     hex("00000003 00000002 00000009 00000005") + cstr("ab") + cstr("c") + cstr("obsolete") +
         text("xyz") + zeros(1),
     "the header declares 35 bytes in all (16 + 3 + 2 + 9 + 5), but the payload has 34"},
    {"client_lengths_wrap_32_bits", CALLHOME_OPC_CLIENT_MSG, false,
     hex("ffffffff 00000002 00000009 00000004") + zeros(14),
     "the header declares 4294967326 bytes in all"},
    {"client_text_without_terminator", CALLHOME_OPC_CLIENT_MSG, false,
     hex("00000003 00000002 00000009 00000004") + text("abc") + cstr("c") + cstr("obsolete") +
         text("xyz") + zeros(1),
     "text1 (bytes 16-18) does not end with a zero byte"},
    {"client_text_ends_early", CALLHOME_OPC_CLIENT_MSG, false,
     hex("00000003 00000002 00000009 00000004") + hex("61 00 00") + cstr("c") + cstr("obsolete") +
         text("xyz") + zeros(1),
     "text1 (bytes 16-18) ends early, at byte 17"},
    {"client_zero_length_field", CALLHOME_OPC_CLIENT_MSG, false,
     hex("00000000 00000002 00000009 00000004") + cstr("c") + cstr("obsolete") + text("xyz") +
         zeros(1),
     "text1 has length 0"},
    {"client_body_without_final_zero", CALLHOME_OPC_CLIENT_MSG, false,
     hex("00000003 00000002 00000009 00000004") + cstr("ab") + cstr("c") + cstr("obsolete") +
         text("xyzw"),
     "the body (bytes 30-33) does not end with a zero byte"},
    {"service_enable_not_empty", CALLHOME_OPC_SERVICE_TURN_ON, false, zeros(1),
     "1 byte left over after an empty service enable"},
    {"privacy_short", CALLHOME_OPC_PRIVACY_NOTIFY, false, zeros(3),
     "ends inside the 4-byte privacy notification"},
    {"privacy_long", CALLHOME_OPC_PRIVACY_NOTIFY, false, zeros(5), "1 byte left over"},
    {"unknown_opcode", 0x1234, false, zeros(4), "no request payload is defined"},
    {"no_reply_to_syslog", CALLHOME_OPC_SYSLOG_ALERT, true, zeros(4), "no reply payload"},
    {"status_reply_short", CALLHOME_OPC_ALERT, true, hex("0000"),
     "payload of 2 bytes ends inside the 4-byte status"},
    {"status_reply_unterminated", CALLHOME_OPC_SERV_INFO_UPDATE, true, hex("00000000") + text("ok"),
     "the status text from byte 4 has no terminator"},
    {"status_reply_without_text", CALLHOME_OPC_SERV_INFO_DELETE, true, hex("00000000"),
     "payload ends at byte 4 where the status text should start"},
    {"status_reply_left_over", CALLHOME_OPC_ALERT, true, hex("00000000 00 01"),
     "1 byte left over after the status text"},
    {"alert_group_reply_short", CALLHOME_OPC_AG_TYPE_ADD, true, hex("000000"),
     "ends inside the 4-byte result word"},
    {"client_reply_short", CALLHOME_OPC_CLIENT_MSG, true, hex("00000000 0000"),
     "ends inside the answer data length"},
    {"client_reply_lying_length", CALLHOME_OPC_CLIENT_MSG, true,
     hex("00000000 000003e8") + text("hi"), "declares 1000 bytes, but 2 follow"},
    {"service_enable_reply_short", CALLHOME_OPC_SERVICE_TURN_ON, true, hex("00"),
     "ends inside the 4-byte status"},
};

// The same instance name as for DecodeGood is fine, because the suite's name is part of the full
// test name.
INSTANTIATE_TEST_SUITE_P(Payloads, DecodeBad, ::testing::ValuesIn(kBad),
                         [](const auto &row) { return row.param.name; });

// Every proper prefix of a valid request lacks something, and every byte
// string decodes or fails without a read past its end: each piece lies in a
// heap block of exactly its size, so the sanitizer build sees any overrun.
TEST(DecodeBounds, PrefixesAndMutationsStayInsideThePayload)
{
    // One valid request for each of six layouts. The empty service enable is left out: it has no
    // proper prefix, and the mutation below takes a remainder by the size, which must not be 0.
    const std::vector<std::pair<uint32_t, Bytes>> requests = {
        {CALLHOME_OPC_ALERT, alert_with_frus()},
        {CALLHOME_OPC_SERV_INFO_UPDATE, serv_info_payload()},
        {CALLHOME_OPC_AG_TYPE_ADD, ag_payload(3, "n")},
        {CALLHOME_OPC_CLIENT_MSG, client_message()},
        {CALLHOME_OPC_PRIVACY_NOTIFY, hex("00000102")},
        {CALLHOME_OPC_CLEAR_CONFIG, zeros(4)},
    };
    // A fixed seed makes the mutations the same in each run, so a failure can be repeated. The
    // state carries on from one request to the next, so reordering the list changes the bytes
    // tried.
    uint32_t x = 12345;
    for (const auto &[opcode, full] : requests) {
        // Stops one byte before the full size, because the complete request is valid and would
        // give no error.
        for (size_t len = 0; len < full.size(); ++len) {
            // For length 0 the block has one byte, while the decoder is still told that the
            // payload is empty.
            std::unique_ptr<uint8_t[]> piece(new uint8_t[len == 0 ? 1 : len]);
            std::memcpy(piece.get(), full.data(), len);
            JsonObject *obj = callhome_tools::decode_message(opcode, piece.get(), len,
                                                             callhome_tools::Direction::Request);
            EXPECT_TRUE(json_object_has_member(obj, "error")) << opcode << " prefix " << len;
            // decode_message returns an object that the caller owns, so it is released in each
            // pass.
            json_object_unref(obj);
        }
        // Each round starts from a new copy of the valid bytes. The damage stays small that way,
        // and many inputs get past the first checks and into the later fields.
        for (int round = 0; round < 300; ++round) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[full.size()]);
            std::memcpy(copy.get(), full.data(), full.size());
            for (int k = 0; k < 3; ++k) {
                // A linear congruential step; unsigned arithmetic wraps at 2^32 by definition. The
                // low bits of such a generator repeat quickly, so the position comes from bit 8
                // upwards and the new value from the top 8 bits.
                x = x * 1103515245u + 12345u;
                // The remainder keeps the position inside the block. The same position can come up
                // twice, so a round changes at most three bytes.
                copy[(x >> 8) % full.size()] = static_cast<uint8_t>(x >> 24);
            }
            // The same bytes are also read as a reply to the opcode, which takes the reply
            // decoders through input that was not laid out for them.
            for (bool reply : {false, true}) {
                JsonObject *obj = callhome_tools::decode_message(
                    opcode, copy.get(), full.size(),
                    reply ? callhome_tools::Direction::Reply : callhome_tools::Direction::Request);
                // Whatever the bytes, the line is valid JSON.
                Json parsed(callhome_tools::to_json_line(obj));
                EXPECT_TRUE(parsed.ok());
                // Converting the object to text does not release it, so that is done here.
                json_object_unref(obj);
            }
        }
    }
}

TEST(DecodeOpcodes, NamesAndNumbersBothParse)
{
    uint32_t v = 0;
    EXPECT_TRUE(callhome_tools::parse_opcode("CLIENT_MSG", &v));
    EXPECT_EQ(v, CALLHOME_OPC_CLIENT_MSG);
    // The prefix may be written out and the case does not matter, so this names the same opcode as
    // ALERT.
    EXPECT_TRUE(callhome_tools::parse_opcode("callhome_opc_alert", &v));
    EXPECT_EQ(v, CALLHOME_OPC_ALERT);
    EXPECT_TRUE(callhome_tools::parse_opcode("0x87e", &v));
    EXPECT_EQ(v, CALLHOME_OPC_SYSLOG_ALERT);
    // 0 is a valid opcode, so a caller has to go by the return value and cannot take 0 in v as a
    // sign of failure.
    EXPECT_TRUE(callhome_tools::parse_opcode("0", &v));
    EXPECT_EQ(v, 0u);
    // Near misses: empty text, a known name with a letter too many, 2^32, which does not fit in 32
    // bits, a number with letters after it, and the prefix with no name behind it.
    for (const char *bad : {"", "ALERTS", "0x100000000", "12abc", "CALLHOME_OPC_"}) {
        EXPECT_FALSE(callhome_tools::parse_opcode(bad, &v)) << bad;
    }
}

} // namespace
