// Every exported operation, from this process through libcallhome.so and the
// local transport to callhome-sim and back. What the simulator decoded is
// compared with what the library's own encoders build for the same call.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bytes.h"
#include "callhome.h"
#include "callhome_protocol.h"
#include "callhome_decode.h"
#include "harness.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using callhome_test::Bytes;
using callhome_test::operator+;
using callhome_test::cstr;
using callhome_test::hex;
using callhome_test::text;
using callhome_test::zeros;
using itest::Json;
using itest::Sim;
using itest::TempDir;

// 50 ms units: the library's 180-unit limit is 9 s, ample on a loaded host.
constexpr int kUnitMs = 50;

// Copies an encoder's output into a vector and frees the buffer with g_free at once, so a test can
// stop at a failed check without leaking it. The pointer is dead afterwards: a test that compares
// it with the encoder's returned end does so before this call.
Bytes take(uint8_t *buf, uint32_t len)
{
    Bytes b(buf, buf + len);
    g_free(buf);
    return b;
}

// Each test calls start() itself, because the simulator's scripted answers differ from test to
// test. Until then sim_ is null, so expect_received() and sim_->command() need start() first.
class EndToEnd : public ::testing::Test {
protected:
    // The transport of this process gets the same directory and time unit that start() hands to
    // the simulator, so both ends meet in one place and count time alike. It runs before the test
    // body, and so before the first library call.
    void SetUp() override { itest::use_transport_here(dir_, kUnitMs); }

    void start(const std::vector<std::string> &args = {})
    {
        sim_ = std::make_unique<Sim>(dir_, kUnitMs, args);
    }

    // A client session of this process's own.
    static int32_t own_session()
    {
        vesk_bind_addr addr{};
        int32_t h = vesk_bind(1, -1, &addr, "integration test");
        // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
        // After a failed bind the caller goes on with -1, the value other tests pass in place of a
        // session.
        EXPECT_NE(h, -1);
        return h;
    }

    // The next message the simulator received; checks opcode and destination.
    Json expect_received(uint32_t opcode, const std::string &dest)
    {
        // One call takes one message, in the order of arrival. A test therefore calls this once
        // for each message it sends, even where it ignores the result; a skipped call would make
        // the next check look at the wrong message.
        Json got = sim_->received();
        EXPECT_EQ(got.num("opcode"), opcode) << got.text();
        EXPECT_EQ(got.str("destination.name"), dest) << got.text();
        EXPECT_FALSE(got.has("error")) << got.text();
        return got;
    }

    // The simulator decoded exactly what the library's encoder builds.
    static void expect_payload(const Json &got, uint32_t opcode, const Bytes &built)
    {
        // The built bytes go through the decoder too, and the two JSON payloads are compared, so a
        // failure prints two readable forms instead of raw bytes. Tests that need equality byte
        // for byte compare the "hex" member instead.
        Json want = itest::decoded(opcode, built.data(), built.size());
        EXPECT_TRUE(itest::same_json(got.node("payload"), want.node("payload")))
            << "received: " << got.text() << "\nbuilt:    " << want.text();
    }

    TempDir dir_;
    // Declared after dir_ so that it is destroyed first: the simulator goes before the directory
    // it was started on.
    std::unique_ptr<Sim> sim_;
};

TEST_F(EndToEnd, AlertWithAndWithoutReply)
{
    // The status is not 0 and the text is not empty, so the zeroed reply below cannot pass unless
    // the library fills it in.
    start({"--status", "ALERT=5", "--text", "ALERT=accepted by sim"});
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk("LINK_DOWN", "ifmgr", "eth0 lost carrier", &buf, &len);
    const Bytes built = take(buf, len);

    callhome_reply reply{};
    call_home_alert(-1, "LINK_DOWN", "ifmgr", "eth0 lost carrier", &reply);
    EXPECT_EQ(callhome_reply_status(&reply), 5u);
    EXPECT_STREQ(reply.text, "accepted by sim");
    Json got = expect_received(CALLHOME_OPC_ALERT, "service");
    expect_payload(got, CALLHOME_OPC_ALERT, built);
    EXPECT_EQ(got.num("size"), static_cast<int64_t>(built.size()));
    EXPECT_NE(got.num("token"), 0);
    EXPECT_EQ(got.str("answer.payload.text"), "accepted by sim");

    // A null reply sends the same payload to "noreply" instead of "service". The simulator then
    // records no answer, although a status and a text for ALERT are still scripted.
    call_home_alert(-1, "LINK_DOWN", "ifmgr", "eth0 lost carrier", nullptr);
    got = expect_received(CALLHOME_OPC_ALERT, "noreply");
    expect_payload(got, CALLHOME_OPC_ALERT, built);
    EXPECT_TRUE(got.is_null("answer"));
}

TEST_F(EndToEnd, AlertRecordWithFruLists)
{
    start({"--text", "ALERT=noted"});
    callhome_info *info = callhome_info_initialize("FAN_FAILURE");
    callhome_add_info(info, "speed", "0");
    fru_info *fan = fru_info_initialize();
    fru_add_info(fan, "slot", "3");
    fru_add_info(fan, "serial", "F123");
    callhome_add_fru_info(info, fan);
    callhome_add_fru_info(info, fru_info_initialize());
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_info_build_vesk(info, &buf, &len);
    // The encoder returns the address one past its last byte, which must agree with the length it
    // reports. This has to be checked before take() frees buf.
    EXPECT_EQ(end, buf + len);
    const Bytes built = take(buf, len);

    callhome_reply reply{};
    callhome_alert_info_send(-1, info, &reply);
    EXPECT_EQ(callhome_reply_status(&reply), 0u);
    EXPECT_STREQ(reply.text, "noted");
    Json got = expect_received(CALLHOME_OPC_ALERT, "service");
    expect_payload(got, CALLHOME_OPC_ALERT, built);
    // The list without any pairs counts too. Lists and pairs come back newest first: the empty
    // list, added last, is frus.0, the fan is frus.1, and within the fan "serial" is 0 and "slot"
    // is 1.
    EXPECT_EQ(got.num("payload.fru_count"), 2);
    EXPECT_EQ(got.str("payload.frus.1.0.name"), "serial");

    // The second send uses the same record and must give the same payload, so the first send may
    // not consume or change it.
    callhome_alert_info_send(-1, info, nullptr);
    expect_payload(expect_received(CALLHOME_OPC_ALERT, "noreply"), CALLHOME_OPC_ALERT, built);
    callhome_info_free(info);
}

TEST_F(EndToEnd, SyslogAlertOnTheCallersSession)
{
    start();
    const int32_t h = own_session();
    EXPECT_NE(callhome_syslog_alert(h, "kern", 3, "disk full"), -1);
    Json got = expect_received(CALLHOME_OPC_SYSLOG_ALERT, "service");
    EXPECT_EQ(got.str("payload.name"), "SYSLOG_ALERT");
    ASSERT_EQ(got.size("payload.details"), 3u);
    EXPECT_EQ(got.str("payload.details.0.value"), "disk full");
    EXPECT_EQ(got.str("payload.details.1.value"), "kern");
    EXPECT_EQ(got.str("payload.details.2.name"), "syslog_level");
    // The level is sent as 7 minus the one given: 3 becomes "4".
    EXPECT_EQ(got.str("payload.details.2.value"), "4");
    // The message goes to "service", yet no answer is recorded: this call has no reply parameter
    // and asks for none.
    EXPECT_TRUE(got.is_null("answer"));
    EXPECT_EQ(vesk_local_close(h), 0);
}

TEST_F(EndToEnd, AlertRecordAnswersTheServicesRequest)
{
    start();
    const int32_t h = own_session();
    // The session registers for ALERT before the simulator is told to send its request. In the
    // other order the request could find nobody, and "reached" would not be 1.
    ASSERT_NE(vesk_options_set(h, CALLHOME_OPC_ALERT, 0x11), -1);
    sim_->command("request ALERT");
    Json sent = sim_->next("request_sent");
    EXPECT_EQ(sent.num("reached"), 1);

    vesk_msg request{};
    uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, CALLHOME_RECV_TIMEOUT, 0};
    // The last option word is 0 because this is a request from the service, not the reply to a
    // send of this session. The tests that await such a reply put its token there.
    ASSERT_NE(vesk_recv(h, &request, options), -1);
    EXPECT_EQ(vesk_opc_get(&request), CALLHOME_OPC_ALERT);

    callhome_info *info = callhome_info_initialize("INVENTORY");
    callhome_add_info(info, "chassis", "C1");
    EXPECT_NE(callhome_alert_request_reply(h, &request, info), -1);
    // An answer carries opcode 0, so it is tied to its request by the token alone, which must
    // equal the one the simulator reported when it sent the request.
    Json got = expect_received(0, "service");
    EXPECT_TRUE(json_node_get_boolean(got.node("is_answer")));
    EXPECT_EQ(got.num("token"), sent.num("token"));
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    callhome_info_build_vesk(info, &buf, &len);
    expect_payload(got, 0, take(buf, len));
    // The record stays the caller's: it can be sent again.
    EXPECT_NE(callhome_alert_request_reply(h, &request, info), -1);
    expect_received(0, "service");
    callhome_info_free(info);
    // The request is dropped after both answers, since each of them is made from it.
    EXPECT_EQ(vesk_drop(h, &request), 0);
}

TEST_F(EndToEnd, ServiceInformationUpdateAndDelete)
{
    start({"--status", "SERV_INFO_UPDATE=0x10", "--text", "SERV_INFO_UPDATE=stored", "--text",
           "SERV_INFO_DELETE=gone"});
    callhome_serv_info *info = callhome_serv_info_initialize("version");
    callhome_add_serv_info_nv_pair(info, "image", "9.2.1");
    callhome_add_serv_info_nv_pair(info, "patch", "");
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_serv_info_build_vesk(info, &buf, &len);
    EXPECT_EQ(end, buf + len);
    const Bytes built = take(buf, len);

    callhome_reply reply{};
    callhome_update_serv_info(-1, info, &reply);
    EXPECT_EQ(callhome_reply_status(&reply), 0x10u);
    EXPECT_STREQ(reply.text, "stored");
    expect_payload(expect_received(CALLHOME_OPC_SERV_INFO_UPDATE, "service"),
                   CALLHOME_OPC_SERV_INFO_UPDATE, built);

    callhome_update_serv_info(-1, info, nullptr);
    expect_payload(expect_received(CALLHOME_OPC_SERV_INFO_UPDATE, "noreply"),
                   CALLHOME_OPC_SERV_INFO_UPDATE, built);

    // The raw form: with a reply buffer it returns the release's result.
    callhome_reply raw{};
    // The length is still valid here: take() freed the buffer, but len keeps the size of the copy
    // in built.
    EXPECT_NE(send_serv_info_vesk(-1, built.data(), len, CALLHOME_OPC_SERV_INFO_UPDATE, &raw), -1);
    EXPECT_STREQ(raw.text, "stored");
    expect_received(CALLHOME_OPC_SERV_INFO_UPDATE, "service");
    EXPECT_NE(send_serv_info_vesk(-1, built.data(), len, CALLHOME_OPC_SERV_INFO_UPDATE, nullptr),
              -1);
    expect_received(CALLHOME_OPC_SERV_INFO_UPDATE, "noreply");

    callhome_reply deleted{};
    callhome_delete_serv_info(-1, "version", &deleted);
    EXPECT_STREQ(deleted.text, "gone");
    Json del = expect_received(CALLHOME_OPC_SERV_INFO_DELETE, "service");
    // The delete payload has a fixed size: "version" with its terminating zero would need 8 bytes,
    // yet 255 are sent.
    EXPECT_EQ(del.num("size"), 255);
    EXPECT_EQ(del.str("payload.name"), "version");
    callhome_delete_serv_info(-1, "version", nullptr);
    expect_received(CALLHOME_OPC_SERV_INFO_DELETE, "noreply");
    callhome_free_serv_info(info);
}

TEST_F(EndToEnd, ServiceInformationNonBlockingFormsAndReplyParsing)
{
    start({"--status", "SERV_INFO_UPDATE=3", "--text", "SERV_INFO_UPDATE=later"});
    const int32_t h = own_session();
    callhome_serv_info *info = callhome_serv_info_initialize("inventory");
    callhome_add_serv_info_nv_pair(info, "slots", "4");

    struct Case {
        const char *what;
        uint32_t opcode;
        uint32_t status;
        const char *text;
    };
    for (const Case &c : {Case{"update", CALLHOME_OPC_SERV_INFO_UPDATE, 3, "later"},
                          // The update was scripted, so nothing was registered.
                          Case{"delete", CALLHOME_OPC_SERV_INFO_DELETE, 1,
                               "no service information named \"inventory\""}}) {
        SCOPED_TRACE(c.what);
        vesk_msg sent{};
        int32_t r = c.opcode == CALLHOME_OPC_SERV_INFO_UPDATE
                        ? callhome_update_serv_info_nb(h, info, &sent)
                        : callhome_delete_serv_info_nb(h, "inventory", &sent);
        ASSERT_NE(r, -1);
        // The token of the sent message is what picks its reply out of the session's queue below,
        // so it must not be 0.
        const uint32_t token = vesk_rr_token_get(&sent);
        ASSERT_NE(token, 0u);
        Json got = expect_received(c.opcode, "service");
        EXPECT_EQ(got.num("token"), token);
        EXPECT_EQ(got.str("payload.name"), "inventory");

        uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, CALLHOME_RECV_TIMEOUT, token};
        vesk_msg reply{};
        ASSERT_NE(vesk_recv(h, &reply, options), -1);
        callhome_reply *parsed = nullptr;
        // The parser's own result and the service's status are separate: parsing gives 0 in both
        // cases, while the status inside the reply is 3 for the update and 1 for the delete.
        EXPECT_EQ(callhome_parse_serv_info_reply_payload(
                      static_cast<const uint8_t *>(vesk_payload_get(&reply)),
                      vesk_payload_size(&reply), &parsed),
                  0u);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(callhome_reply_status(parsed), c.status);
        EXPECT_STREQ(parsed->text, c.text);
        // The parser allocates the reply it hands out, and the caller frees it. Both messages are
        // then dropped, so the next case starts with nothing held from this one.
        g_free(parsed);
        EXPECT_EQ(vesk_drop(h, &reply), 0);
        EXPECT_EQ(vesk_drop(h, &sent), 0);
    }
    callhome_free_serv_info(info);
}

TEST_F(EndToEnd, AlertGroupTypes)
{
    start({"--status", "AG_TYPE_ADD=0x403b0099"});
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    callhome_alert_group_type_build_vesk(0x80000001u, "environment", &buf, &len);
    const Bytes built = take(buf, len);

    uint32_t result = 0;
    callhome_add_alert_group_type(-1, 0x80000001u, "environment", &result);
    EXPECT_EQ(result, 0x403B0099u);
    Json got = expect_received(CALLHOME_OPC_AG_TYPE_ADD, "service");
    // Zero-filled: the whole payload is defined, byte for byte.
    EXPECT_EQ(got.str("hex"), callhome_tools::hex_string(built.data(), built.size()));

    // The add was scripted, so nothing was registered: the service's failure.
    result = 0x12345678u;
    // The result starts with a value the service would not give, so the 1 checked below must have
    // been written by this call. The null name is sent as an empty one.
    callhome_delete_alert_group_type(-1, 0x80000001u, nullptr, &result);
    EXPECT_EQ(result, 1u);
    got = expect_received(CALLHOME_OPC_AG_TYPE_DELETE, "service");
    EXPECT_EQ(got.str("payload.name"), "");

    // The reply parser, on a reply this process collects itself.
    const int32_t h = own_session();
    const vesk_addr service = callhome::protocol::kDestService;
    vesk_msg sent{};
    ASSERT_NE(
        vesk_send(h, &service, CALLHOME_OPC_AG_TYPE_ADD, built.data(), len, &sent, nullptr, 0), -1);
    uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, CALLHOME_RECV_TIMEOUT,
                                                vesk_rr_token_get(&sent)};
    vesk_msg reply{};
    ASSERT_NE(vesk_recv(h, &reply, options), -1);
    // The reply's payload is parsed before the message is dropped, because the pointer from
    // vesk_payload_get belongs to that message.
    callhome_parse_alert_group_type_reply(static_cast<const uint8_t *>(vesk_payload_get(&reply)),
                                          vesk_payload_size(&reply), &result);
    EXPECT_EQ(result, 0x403B0099u);
    vesk_drop(h, &reply);
    vesk_drop(h, &sent);
    expect_received(CALLHOME_OPC_AG_TYPE_ADD, "service");
}

// Allocates at least one byte, since g_malloc(0) returns NULL. An empty answer thus still gives a
// pointer that is not null, as the test with empty answer data expects.
void *test_alloc(uint32_t size) { return g_malloc(size != 0 ? size : 1); }

TEST_F(EndToEnd, ClientMessageRelay)
{
    start({"--status", "CLIENT_MSG=7", "--answer-data", "answer data"});
    const uint8_t body[] = {'x', 'y', 'z'};
    call_home_client_msg msg{"ab", "c", body, sizeof body};
    void *data = nullptr;
    uint32_t len = 0;
    // The return value is the service's status, and answer data is delivered even when that status
    // is not 0.
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc), 7);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "answer data");
    g_free(data);
    Json got = expect_received(CALLHOME_OPC_CLIENT_MSG, "client");
    // Four big-endian lengths come first, then the fields: "ab" with its zero is 3, "c" is 2,
    // "obsolete" is 9, and the body is 4, its three bytes and one added zero. With 16 bytes of
    // lengths that makes 34.
    const Bytes expected = hex("00000003 00000002 00000009 00000004") + cstr("ab") + cstr("c") +
                           cstr("obsolete") + text("xyz") + zeros(1);
    EXPECT_EQ(got.str("hex"), callhome_tools::hex_string(expected.data(), expected.size()));

    // A status set while the simulator runs applies to the next message.
    sim_->command("status CLIENT_MSG=0");
    // Waits until the simulator confirms the change; without this the next message could still be
    // answered with status 7.
    sim_->next("set");
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc), 0);
    g_free(data);
    expect_received(CALLHOME_OPC_CLIENT_MSG, "client");
}

TEST_F(EndToEnd, ClientRelayWithEmptyAnswerData)
{
    start({"--answer-data", ""});
    const uint8_t body[] = {0};
    call_home_client_msg msg{"", "t", body, sizeof body};
    void *data = nullptr;
    // Starts at a value other than 0, so the check for 0 below shows that the call stored the
    // length.
    uint32_t len = 99;
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc), 0);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(len, 0u);
    g_free(data);
    Json got = expect_received(CALLHOME_OPC_CLIENT_MSG, "client");
    EXPECT_EQ(got.str("payload.text1"), "");
    EXPECT_EQ(got.str("payload.body_hex"), "00");
}

TEST_F(EndToEnd, ServiceTurnOn)
{
    start({"--status", "SERVICE_TURN_ON=3"});
    EXPECT_EQ(call_home_service_turn_on(-1), 3);
    Json got = expect_received(CALLHOME_OPC_SERVICE_TURN_ON, "client");
    // The request has no payload at all; the opcode alone carries its meaning.
    EXPECT_EQ(got.num("size"), 0);
}

TEST_F(EndToEnd, ClearConfigurationAndTheOperationsThatSendNothing)
{
    start();
    callhome_cmi_data_byteorder_convert();
    EXPECT_EQ(call_home_client_send_one_http_msg(), 0);
    EXPECT_NE(callhome_clear_config(-1), -1);
    // The first message the simulator saw is the configuration clear.
    Json got = expect_received(CALLHOME_OPC_CLEAR_CONFIG, "noreply");
    EXPECT_EQ(got.str("hex"), "00000000");
    // A total of one proves that neither of the two calls before the clear sent anything.
    EXPECT_EQ(sim_->stats().num("received"), 1);
}

} // namespace
