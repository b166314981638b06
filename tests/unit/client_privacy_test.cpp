// Privacy notifications: subscription and callback registration, and the
// dispatch of received messages, through libcallhome.so. Each test runs in a
// process of its own, so no callback is registered at the start of a test.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// Checks how a privacy notification travels from registration to callback. A test registers one of
// two recording callbacks through call_home_reg_cb_for_privacy, whose result comes from the
// scripted options call, then hands a made-up message to call_home_process_msg and compares what
// the callbacks were given. The callbacks take nothing but the value, so they report through two
// file-level vectors, which PrivacyTest::SetUp empties. Received holds the message across the
// dispatch and drops it afterwards, because the library leaves it to the caller whether it was
// consumed or not.
std::vector<uint16_t> calls_a;
std::vector<uint16_t> calls_b;
void callback_a(uint16_t value) { calls_a.push_back(value); }
void callback_b(uint16_t value) { calls_b.push_back(value); }

using Values16 = std::vector<uint16_t>;

// A message as the caller's receive loop has it; the caller releases it.
class Received {
public:
    // A null `payload` gives a message without payload.
    Received(uint32_t opcode, const uint8_t *payload, uint32_t len)
    {
        vesk_test_make_received(&msg_, opcode, payload, len);
    }
    // An empty vector may return a null data(), which the other constructor takes as a message
    // without payload. A test of a present but empty payload has to pass a real pointer and length
    // 0 instead, as kNoBytes does.
    Received(uint32_t opcode, const Bytes &payload)
        : Received(opcode, payload.data(), static_cast<uint32_t>(payload.size()))
    {}
    // A copy would hold the same record, and its destructor would drop that record a second time.
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
    // Has to be EXPECT: the fatal ASSERT macros return from the function, which gtest does not
    // support in a destructor.
    ~Received() { EXPECT_EQ(vesk_drop(0, &msg_), 0); }

    const vesk_msg *get() const { return &msg_; }

private:
    vesk_msg msg_{};
};

class PrivacyTest : public TransportTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first. The vectors are file-level, so without clearing them
        // values would carry over if several tests ran in one process.
        TransportTest::SetUp();
        calls_a.clear();
        calls_b.clear();
    }

    // A notification carrying `value`, after two bytes the library skips.
    static int notify(uint16_t value)
    {
        // The value is written high byte first at offsets 2 and 3, so 258 gives the payload 00 00
        // 01 02. The message lives until the function returns, so it is dropped after the
        // dispatch. The result is 0 when the library consumed it.
        Received msg(0x4C403u, concat({hex("00 00"), {uint8_t(value >> 8), uint8_t(value)}}));
        return call_home_process_msg(msg.get());
    }
};

// ---- registration --------------------------------------------------------

struct RegisterCase {
    const char *name;
    int32_t handle;
    int32_t subscription; // what vesk_options_set returns
};
// Rows print as their names (never as raw bytes, padding included).
void PrintTo(const RegisterCase &row, std::ostream *os) { *os << row.name; }

class PrivacyRegisterTest : public PrivacyTest,
                            public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(PrivacyRegisterTest, SubscribesTheCallersSessionAndHandsTheResultOn)
{
    const RegisterCase &c = GetParam();
    // Must be scripted before the call. Every result except -1 counts as success and comes back
    // unchanged, so 4242 is not flattened to 0 and -2 still leaves the callback registered.
    vesk_test_script_options_set(c.subscription);
    EXPECT_EQ(call_home_reg_cb_for_privacy(c.handle, callback_a), c.subscription);

    EXPECT_EQ(sequence(), "options"); // the library's own session is not involved
    const vesk_test_call &sub = nth(VESK_TEST_OPTIONS_SET);
    EXPECT_EQ(sub.handle, c.handle);
    EXPECT_EQ(sub.opcode, 0x4C403u);
    EXPECT_EQ(sub.options_value, 0x11u);

    // The subscription result alone does not show that the callback was stored; this dispatch
    // does, for the negative-result row as well.
    EXPECT_EQ(notify(9), 0);
    EXPECT_EQ(calls_a, Values16{9});
}

// A failed subscription (-1, nothing registered) is swept in
// tests/faults/fault_sweep_test.cpp.

INSTANTIATE_TEST_SUITE_P(
    Registrations, PrivacyRegisterTest,
    ::testing::Values(RegisterCase{"library_handle_passed_unchanged", -1, 0},
                      RegisterCase{"caller_session", 12, 0},
                      RegisterCase{"other_negative_handle", -6, 0},
                      RegisterCase{"positive_result_not_turned_into_zero", 12, 4242},
                      RegisterCase{"other_negative_result_is_success", 12, -2}),
    CaseName());

// There is one callback slot: the second registration takes it over, and the value 1 reaches
// callback_b alone instead of both.
TEST_F(PrivacyTest, LaterRegistrationReplacesTheCallback)
{
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_b), 0);
    EXPECT_EQ(notify(1), 0);
    EXPECT_EQ(calls_a, Values16{});
    EXPECT_EQ(calls_b, Values16{1});
}

TEST_F(PrivacyTest, FailedRegistrationKeepsTheEarlierCallback)
{
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    vesk_test_script_options_set(-1);
    EXPECT_EQ(call_home_reg_cb_for_privacy(3, callback_b), -1);
    // The failure is scripted again for the second attempt. A failed call with a null callback
    // must not clear the slot either, unlike the successful one in
    // NullCallbackClearsTheRegistration.
    vesk_test_script_options_set(-1);
    EXPECT_EQ(call_home_reg_cb_for_privacy(3, nullptr), -1);
    EXPECT_EQ(notify(2), 0);
    EXPECT_EQ(calls_a, Values16{2});
    EXPECT_EQ(calls_b, Values16{});
}

TEST_F(PrivacyTest, NullCallbackClearsTheRegistration)
{
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, nullptr), 0);
    // With the slot cleared the notification is still consumed, so the result is 0 and not -1.
    EXPECT_EQ(notify(3), 0);
    EXPECT_EQ(calls_a, Values16{});
}

// ---- dispatch ------------------------------------------------------------

struct ValueCase {
    const char *name;
    Bytes payload;
    uint16_t value;
};
void PrintTo(const ValueCase &row, std::ostream *os) { *os << row.name; }

class PrivacyValueTest : public PrivacyTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PrivacyValueTest, ReachesTheCallbackFromBytesTwoAndThree)
{
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    Received msg(0x4C403u, GetParam().payload);
    EXPECT_EQ(call_home_process_msg(msg.get()), 0);
    EXPECT_EQ(calls_a, Values16{GetParam().value});
    // Checked while msg is in scope: the one live record is this message, so the dispatch has not
    // dropped it. The destructor does that at the end of the test.
    EXPECT_EQ(vesk_test_live_received(), 1u) << "the message is the caller's to release";
}

// The rows fix the layout. 01 02 at offsets 2 and 3 reads as 1 * 256 + 2 = 258, FF FF in front
// changes nothing, and neither does 55 66 behind. 80 01 must arrive as 0x8001, so the top bit is
// data and not a sign.
INSTANTIATE_TEST_SUITE_P(Values, PrivacyValueTest,
                         ::testing::Values(ValueCase{"big_endian_value", hex("00 00  01 02"), 258},
                                           ValueCase{"first_two_bytes_ignored", hex("FF FF  00 07"),
                                                     7},
                                           ValueCase{"largest_value", hex("00 00  FF FF"), 0xFFFF},
                                           ValueCase{"bytes_after_the_value_ignored",
                                                     hex("12 34  80 01  55 66"), 0x8001}),
                         CaseName());

// Gives the empty_payload row a non-null pointer with length 0, which keeps it distinct from the
// null pointer of no_payload.
const uint8_t kNoBytes[1] = {0};

struct ConsumedCase {
    const char *name;
    bool registered;
    const uint8_t *payload; // null: no payload
    uint32_t len;
};
void PrintTo(const ConsumedCase &row, std::ostream *os) { *os << row.name; }

class PrivacyConsumedTest : public PrivacyTest,
                            public ::testing::WithParamInterface<ConsumedCase> {};

// A notification that leads to no call still returns 0. The caller is told that the message was
// the library's, in contrast to the -1 for a foreign opcode.
TEST_P(PrivacyConsumedTest, IsConsumedWithoutACall)
{
    const ConsumedCase &c = GetParam();
    // The rows with a bad payload register a callback first, so that the missing call can only
    // come from the payload and not from an empty slot.
    if (c.registered) {
        ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    }
    Received msg(0x4C403u, c.payload, c.len);
    EXPECT_EQ(call_home_process_msg(msg.get()), 0);
    EXPECT_EQ(calls_a, Values16{});
}

// One byte short of a full notification: the high byte of the value is there, the low byte is not.
const uint8_t kThreeBytes[] = {0x00, 0x00, 0x01};
const uint8_t kFullNotification[] = {0x00, 0x00, 0x01, 0x02};

INSTANTIATE_TEST_SUITE_P(Notifications, PrivacyConsumedTest,
                         ::testing::Values(ConsumedCase{"before_any_registration", false,
                                                        kFullNotification, 4},
                                           ConsumedCase{"no_payload", true, nullptr, 0},
                                           ConsumedCase{"empty_payload", true, kNoBytes, 0},
                                           ConsumedCase{"three_bytes", true, kThreeBytes, 3}),
                         CaseName());

struct OtherOpcodeCase {
    const char *name;
    uint32_t opcode;
};
void PrintTo(const OtherOpcodeCase &row, std::ostream *os) { *os << row.name; }

class PrivacyOtherOpcodeTest : public PrivacyTest,
                               public ::testing::WithParamInterface<OtherOpcodeCase> {};

// A callback is registered and the payload is complete, so the opcode is the one thing left that
// can cause the -1.
TEST_P(PrivacyOtherOpcodeTest, IsLeftToTheCaller)
{
    ASSERT_EQ(call_home_reg_cb_for_privacy(3, callback_a), 0);
    Received msg(GetParam().opcode, kFullNotification, sizeof kFullNotification);
    EXPECT_EQ(call_home_process_msg(msg.get()), -1);
    EXPECT_EQ(calls_a, Values16{});
}

// The first two opcodes are the ones the client relay and the service enable send. The last row
// has the bits of 0x4C403 plus the top bit, so it is refused only if the whole 32-bit opcode is
// compared.
INSTANTIATE_TEST_SUITE_P(Opcodes, PrivacyOtherOpcodeTest,
                         ::testing::Values(OtherOpcodeCase{"client_msg", 0x4C402u},
                                           OtherOpcodeCase{"service_turn_on", 0x4C401u},
                                           OtherOpcodeCase{"unnamed_zero", 0u},
                                           OtherOpcodeCase{"high_bits_set", 0x8004C403u}),
                         CaseName());

} // namespace
