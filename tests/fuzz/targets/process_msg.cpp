// call_home_process_msg on arbitrary received messages.
//
// Input layout: byte 0 holds flags, then (bit 0) a 4-byte big-endian opcode,
// then the message's payload.
//   bit 0  the message bears the opcode from the input instead of the
//          privacy notification's 0x4C403
//   bit 1  the message carries no payload
//   bit 2  no callback is registered (the registration passes null)
//   bit 3  a second registration, of another callback, fails
// A privacy notification gives 0 and, when it has a payload of at least 4
// bytes and a callback is registered, one call with bytes 2-3 big-endian;
// any other opcode gives -1 and no call. The message stays the caller's:
// the library neither releases it nor reads past its payload.
#include "callhome.h"
#include "fuzz_check.h"
#include "vesk_test.h"

using callhome_fuzz::ByteSource;

namespace {

int calls_a = 0;
int calls_b = 0;
uint16_t value_a = 0;

void callback_a(uint16_t value)
{
    ++calls_a;
    value_a = value;
}

void callback_b(uint16_t) { ++calls_b; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource in(data, size);
    const uint8_t flags = in.u8();
    const uint32_t opcode = (flags & 0x01) ? in.u32() : CALLHOME_OPC_PRIVACY_NOTIFY;
    const bool no_payload = (flags & 0x02) != 0;
    const bool registered = (flags & 0x04) == 0;
    const bool failed_second_registration = (flags & 0x08) != 0;

    vesk_test_reset();
    calls_a = calls_b = 0;
    FUZZ_CHECK(call_home_reg_cb_for_privacy(3, registered ? callback_a : nullptr) != -1,
               "registration refused");
    if (failed_second_registration) {
        vesk_test_script_options_set(-1);
        FUZZ_CHECK(call_home_reg_cb_for_privacy(3, callback_b) == -1,
                   "failed subscription not reported");
    }

    static const uint8_t kNothing = 0;
    const uint8_t *payload = no_payload ? nullptr : (in.rest_size() ? in.rest() : &kNothing);
    const auto payload_size = static_cast<uint32_t>(in.rest_size());
    vesk_msg msg;
    vesk_test_make_received(&msg, opcode, payload, payload_size);

    const int result = call_home_process_msg(&msg);

    const bool privacy = opcode == CALLHOME_OPC_PRIVACY_NOTIFY;
    FUZZ_CHECK(result == (privacy ? 0 : -1), "result %d for opcode 0x%X", result, opcode);
    const bool delivered = privacy && !no_payload && payload_size >= 4 && registered;
    FUZZ_CHECK(calls_a == (delivered ? 1 : 0), "callback called %d times", calls_a);
    FUZZ_CHECK(calls_b == 0, "the callback of a failed registration was called");
    if (delivered) {
        const auto expected = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
        FUZZ_CHECK(value_a == expected, "value %u, expected %u", value_a, expected);
    }

    // The caller releases its message; the library must not have.
    FUZZ_CHECK(vesk_drop(3, &msg) == 0, "release failed");
    FUZZ_CHECK(vesk_test_bad_drops() == 0, "the library released the caller's message");
    FUZZ_CHECK(vesk_test_live_received() == 0, "message still live");
    FUZZ_CHECK(vesk_test_count(VESK_TEST_SEND) == 0 && vesk_test_count(VESK_TEST_RECV) == 0,
               "dispatch talked to the transport");
    return 0;
}
