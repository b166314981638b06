// callhome_parse_serv_info_reply_payload through libcallhome.so: refused
// payloads, the 2052-byte parsed buffer, and the bounds of the text copy.
#include <gtest/gtest.h>

#include <glib.h>

#include <ostream>
#include <string>

#include "callhome.h"
#include "bytes.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// A sentinel that must survive a refused parse.
callhome_reply *const kUntouched = reinterpret_cast<callhome_reply *>(0x1);

// Parses `size` bytes held in a heap block of exactly that size, so that a
// read past it trips the sanitizer build; the parsed buffer comes back as
// its 2052 bytes.
uint32_t parse_exact(const Bytes &buffer, uint32_t size, Bytes *parsed)
{
    auto *exact = static_cast<uint8_t *>(g_memdup2(buffer.data(), size));
    callhome_reply *out = kUntouched;
    const uint32_t r = callhome_parse_serv_info_reply_payload(exact, size, &out);
    g_free(exact);
    if (r == 0 && out != kUntouched) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(out);
        *parsed = Bytes(bytes, bytes + sizeof(callhome_reply));
        g_free(out);
    }
    return r;
}

TEST(ServInfoReplyParse, NullPayloadIsRefusedWithoutTouchingTheOutParameter)
{
    callhome_reply *out = kUntouched;
    EXPECT_EQ(callhome_parse_serv_info_reply_payload(nullptr, 16, &out), 0x403B0022u);
    EXPECT_EQ(out, kUntouched);
}

class ServInfoReplyTooShort : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ServInfoReplyTooShort, IsRefusedWithoutTouchingTheOutParameter)
{
    // Bytes lie in memory beyond `size`; only `size` counts.
    const uint8_t buffer[] = {0, 0, 0, 0, 'a', 0};
    callhome_reply *out = kUntouched;
    EXPECT_EQ(callhome_parse_serv_info_reply_payload(buffer, GetParam(), &out),
              CALLHOME_ERR_BAD_REPLY);
    EXPECT_EQ(out, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServInfoReplyTooShort, ::testing::Values(0u, 1u, 2u, 3u));

struct ParseCase {
    const char *name;
    Bytes buffer;  // what lies in memory
    uint32_t size; // the size passed; the copy holds only these bytes
    Bytes parsed;  // all 2052 bytes of the parsed buffer
};
// Parameters print as their case name (the structs hold padding).
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ServInfoReplyParsed : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ServInfoReplyParsed, FillsTheZeroedBufferWithinBothBounds)
{
    const ParseCase &c = GetParam();
    Bytes parsed;
    ASSERT_EQ(parse_exact(c.buffer, c.size, &parsed), 0u);
    EXPECT_TRUE(SameBytes(c.parsed, parsed));
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ServInfoReplyParsed,
    ::testing::Values(
        ParseCase{"StatusOnly", hex("FF 00 80 01"), 4,
                  hex("FF 00 80 01") + zeros(2048)}, // status as carried, empty text
        ParseCase{"StatusFiveAndTwoLetters", hex("00 00 00 05") + cstr("ab"), 7,
                  hex("00 00 00 05") + text("ab") + zeros(2046)},
        ParseCase{"BytesAfterTheTerminatorIgnored", hex("00 00 00 00") + cstr("ab") + text("zz"), 9,
                  hex("00 00 00 00") + text("ab") + zeros(2046)},
        ParseCase{"UnterminatedTextEndsAtPayloadEnd", hex("00 00 00 02") + text("abc"), 7,
                  hex("00 00 00 02") + text("abc") + zeros(2045)},
        ParseCase{"SizeEndsTheTextBeforeItsTerminator", hex("00 00 00 02") + cstr("abcdef"), 6,
                  hex("00 00 00 02") + text("ab") + zeros(2046)},
        ParseCase{"TextOf2047Kept", hex("00 00 00 01") + cstr(std::string(2047, 't')), 2052,
                  hex("00 00 00 01") + text(std::string(2047, 't')) + zeros(1)},
        ParseCase{"TextOf3000CutTo2047", hex("00 00 00 01") + cstr(std::string(3000, 'u')), 3005,
                  hex("00 00 00 01") + text(std::string(2047, 'u')) + zeros(1)},
        ParseCase{"UnterminatedTextOf3000CutTo2047",
                  hex("00 00 00 01") + text(std::string(3000, 'v')), 3004,
                  hex("00 00 00 01") + text(std::string(2047, 'v')) + zeros(1)}),
    CaseName());

} // namespace
