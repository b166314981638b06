// Session-level exports, driven through libcallhome.so.
#include <gtest/gtest.h>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// Adds nothing to the fixture; it only gives these tests their own suite name.
class ClearConfigTest : public TransportTest {};

TEST_F(ClearConfigTest, SendsFourZeroBytesToTheNoReplyDestination)
{
    // A distinctive value, so the result can only be the send's own.
    vesk_test_script_send(0x7777);
    EXPECT_EQ(callhome_clear_config(12), 0x7777);
    EXPECT_EQ(sequence(), "send");
    const vesk_test_call &c = send();
    EXPECT_EQ(c.handle, 12);
    EXPECT_EQ(c.dest.node, 0xFE000001u);
    EXPECT_EQ(c.dest.ap, 0x42u);
    EXPECT_EQ(c.opcode, 0x86Eu);
    EXPECT_EQ(c.sent_record, 0u);
    EXPECT_FALSE(c.answers_given);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(SameBytes(hex("00 00 00 00"), sent_payload()));
}

// A failed bind or send (-1, nothing sent without a session) is swept in
// tests/faults/fault_sweep_test.cpp.

TEST_F(ClearConfigTest, HandleMinusOneOpensTheLibrarySessionOnce)
{
    // Just one bind is scripted and expected: the first call opens session 44 and the second must
    // reuse it, which send(1) confirms.
    vesk_test_script_bind(44);
    EXPECT_EQ(callhome_clear_config(-1), 0);
    EXPECT_EQ(callhome_clear_config(-1), 0);
    EXPECT_EQ(sequence(), "bind send send");
    EXPECT_STREQ(nth(VESK_TEST_BIND).bind_name, "callhome lib session");
    EXPECT_EQ(send(1).handle, 44);
}

TEST_F(TransportTest, ByteorderConvertDoesNothing)
{
    callhome_cmi_data_byteorder_convert();
    EXPECT_EQ(sequence(), "");
    EXPECT_EQ(callhome_clear_config(-1), 0); // the session is still unopened
    // The bind shows up only now, which proves that the conversion call had not opened the session
    // itself.
    EXPECT_EQ(sequence(), "bind send");
}

} // namespace
