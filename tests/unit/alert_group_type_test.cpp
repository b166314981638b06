// Alert-group types through libcallhome.so: the 260-byte type payload, the
// register and remove requests, and the result word they deliver.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

constexpr uint32_t kUnset = 0xA5A5A5A5u; // a result word no path produces

Bytes built_type_payload(uint32_t type, const char *name, uint32_t *len)
{
    uint8_t *buf = nullptr;
    callhome_alert_group_type_build_vesk(type, name, &buf, len);
    Bytes out(buf, buf + *len);
    g_free(buf);
    return out;
}

// ---- the type payload -------------------------------------------------------

TEST(AlertGroupTypePayload, TypeSevenWithoutNameIsTypeAndAZeroNameField)
{
    uint32_t len = 0;
    const Bytes payload = built_type_payload(7, nullptr, &len);
    EXPECT_EQ(len, 260u);
    EXPECT_TRUE(SameBytes(concat({
                              hex("00 00 00 07"), // type, big-endian
                              zeros(256),         // name field: no name given
                          }),
                          payload));
}

struct TypeCase {
    const char *name;
    uint32_t type;
    Bytes wire; // the type as it must appear in bytes 0-3
};
// Parameters print as their case name (the structs hold padding).
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class AlertGroupTypeNumber : public ::testing::TestWithParam<TypeCase> {};

TEST_P(AlertGroupTypeNumber, IsWrittenMostSignificantByteFirst)
{
    uint32_t len = 0;
    const Bytes payload = built_type_payload(GetParam().type, "t", &len);
    ASSERT_EQ(len, 260u);
    EXPECT_TRUE(SameBytes(GetParam().wire, slice(payload, 0, 4)));
    EXPECT_TRUE(SameBytes(cstr("t") + zeros(254), slice(payload, 4, 256)));
}

INSTANTIATE_TEST_SUITE_P(Types, AlertGroupTypeNumber,
                         ::testing::Values(TypeCase{"Zero", 0u, hex("00 00 00 00")},
                                           TypeCase{"Mixed", 0x12345678u, hex("12 34 56 78")},
                                           TypeCase{"TopBitOnly", 0x80000000u, hex("80 00 00 00")},
                                           TypeCase{"TopAndBottomBit", 0x80000001u,
                                                    hex("80 00 00 01")},
                                           TypeCase{"AllOnes", 0xFFFFFFFFu, hex("FF FF FF FF")}),
                         CaseName());

struct NameCase {
    const char *name;
    std::string type_name;
    std::string on_wire; // what the name field holds before its zero bytes
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class AlertGroupTypeName : public ::testing::TestWithParam<NameCase> {};

// The payload is 260 bytes whatever the name; the terminator never lies past
// byte 259 (the buffer is exactly 260 bytes, so the sanitizer build catches a
// write beyond it).
TEST_P(AlertGroupTypeName, FillsTheNameFieldWithinItsBounds)
{
    const NameCase &c = GetParam();
    uint32_t len = 0;
    const Bytes payload = built_type_payload(0x2A, c.type_name.c_str(), &len);
    ASSERT_EQ(len, 260u);
    EXPECT_TRUE(SameBytes(concat({
                              hex("00 00 00 2A"),                // type
                              cstr(c.on_wire),                   // name and terminator
                              zeros(256 - c.on_wire.size() - 1), // rest of the name field
                          }),
                          payload));
}

INSTANTIATE_TEST_SUITE_P(
    Names, AlertGroupTypeName,
    ::testing::Values(NameCase{"Empty", "", ""}, NameCase{"Short", "fan", "fan"},
                      NameCase{"Exactly255TerminatorAt259", std::string(255, 'n'),
                               std::string(255, 'n')},
                      NameCase{"Of256CutTo255", std::string(256, 'm'), std::string(255, 'm')},
                      NameCase{"Of300CutTo255", std::string(300, 'k'), std::string(255, 'k')}),
    CaseName());

// ---- register and remove ------------------------------------------------------

using AgOperation = void (*)(int32_t, uint32_t, const char *, uint32_t *);

struct OperationCase {
    const char *name;
    AgOperation run;
    uint32_t opcode;
};
void PrintTo(const OperationCase &c, std::ostream *os) { *os << c.name; }

class AlertGroupRequest : public TransportTest,
                          public ::testing::WithParamInterface<OperationCase> {};

TEST_P(AlertGroupRequest, SendsTheTypeAndDeliversTheServiceResult)
{
    script_reply(hex("00 00 01 02"));
    uint32_t result = kUnset;
    GetParam().run(33, 0x80000005u, "env", &result);

    EXPECT_EQ(result, 0x102u);
    EXPECT_EQ(sequence(), "send token recv drop drop");
    const vesk_test_call &s = send();
    EXPECT_EQ(s.handle, 33);
    EXPECT_EQ(s.dest.node, 0xFE000000u);
    EXPECT_EQ(s.dest.ap, 0u);
    EXPECT_EQ(s.opcode, GetParam().opcode);
    EXPECT_TRUE(SameBytes(concat({
                              hex("80 00 00 05"), // type
                              cstr("env"),        // name
                              zeros(252),         // rest of the name field
                          }),
                          sent_payload()));
    // The second drop releases the reply, through the caller's handle.
    const vesk_test_call &reply_drop = nth(VESK_TEST_DROP, 1);
    EXPECT_EQ(reply_drop.record, nth(VESK_TEST_RECV).recv_record);
    EXPECT_EQ(reply_drop.handle, 33);
}

TEST_P(AlertGroupRequest, OnTheLibrarySessionReleasesTheReplyThroughMinusOne)
{
    vesk_test_script_bind(61);
    script_reply(hex("00 00 00 00"));
    uint32_t result = kUnset;
    GetParam().run(-1, 1, nullptr, &result);

    EXPECT_EQ(result, 0u);
    EXPECT_EQ(sequence(), "bind send token recv drop drop");
    EXPECT_STREQ(nth(VESK_TEST_BIND).bind_name, "callhome lib session");
    EXPECT_EQ(send().handle, 61);
    EXPECT_TRUE(SameBytes(hex("00 00 00 01") + zeros(256), sent_payload()));
    const vesk_test_call &reply_drop = nth(VESK_TEST_DROP, 1);
    EXPECT_EQ(reply_drop.record, nth(VESK_TEST_RECV).recv_record);
    EXPECT_EQ(reply_drop.handle, -1);
}

TEST_P(AlertGroupRequest, WithoutAResultPointerStillRunsInFull)
{
    script_reply(hex("00 00 00 09"));
    GetParam().run(4, 2, "x", nullptr);
    EXPECT_EQ(sequence(), "send token recv drop drop");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AlertGroupRequest,
    ::testing::Values(OperationCase{"Add", callhome_add_alert_group_type, 0x874u},
                      OperationCase{"Delete", callhome_delete_alert_group_type, 0x875u}),
    CaseName());

// Each transport step failing in turn (CALLHOME_ERR_IPC, or the service's
// result when only the release of the reply fails) is swept in
// tests/faults/fault_sweep_test.cpp.

struct ShortReplyCase {
    const char *name;
    bool has_payload;
    Bytes payload;
};
void PrintTo(const ShortReplyCase &c, std::ostream *os) { *os << c.name; }

class AlertGroupShortReply : public TransportTest,
                             public ::testing::WithParamInterface<ShortReplyCase> {};

TEST_P(AlertGroupShortReply, GivesTheBadReplyWordAndReleasesTheReplyOnce)
{
    const ShortReplyCase &c = GetParam();
    if (c.has_payload) {
        script_reply(c.payload);
    } else {
        vesk_test_script_recv_reply(0, nullptr, 0);
    }
    uint32_t result = kUnset;
    callhome_add_alert_group_type(9, 7, "t", &result);
    EXPECT_EQ(result, 0x403B0022u); // CALLHOME_ERR_BAD_REPLY
    EXPECT_EQ(sequence(), "send token recv drop drop");
    EXPECT_EQ(nth(VESK_TEST_DROP, 1).record, nth(VESK_TEST_RECV).recv_record);
}

INSTANTIATE_TEST_SUITE_P(Replies, AlertGroupShortReply,
                         ::testing::Values(ShortReplyCase{"NoPayload", false, {}},
                                           ShortReplyCase{"Empty", true, {}},
                                           ShortReplyCase{"OneByte", true, hex("00")},
                                           ShortReplyCase{"ThreeBytes", true, hex("00 00 00")}),
                         CaseName());

class AlertGroupReply : public TransportTest {};

TEST_F(AlertGroupReply, BytesAfterTheResultAreIgnored)
{
    script_reply(hex("00 00 00 00 FF FF FF FF 61 62"));
    uint32_t result = kUnset;
    callhome_delete_alert_group_type(9, 7, "t", &result);
    EXPECT_EQ(result, 0u);
}

// ---- reading a reply payload ----------------------------------------------------

// Without a result pointer the payload is not even read: here it lies on a
// page that cannot be read, so a read ends the test in any build.
TEST(AlertGroupReplyParse, WithoutAResultPointerDoesNothing)
{
    callhome_parse_alert_group_type_reply(nullptr, 0, nullptr);
    const long page = sysconf(_SC_PAGESIZE);
    void *unreadable =
        mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    callhome_parse_alert_group_type_reply(static_cast<const uint8_t *>(unreadable), 4, nullptr);
    munmap(unreadable, static_cast<size_t>(page));
}

struct ParseCase {
    const char *name;
    Bytes buffer;  // what lies in memory
    uint32_t size; // the size the caller passes
    uint32_t expected;
};
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class AlertGroupReplyParseWord : public ::testing::TestWithParam<ParseCase> {};

// The payload is copied into a heap block of exactly `size` bytes, so a read
// past it trips the sanitizer build.
TEST_P(AlertGroupReplyParseWord, ReadsOnlyTheGivenBytes)
{
    const ParseCase &c = GetParam();
    auto *exact = static_cast<uint8_t *>(g_memdup2(c.buffer.data(), c.size));
    uint32_t result = kUnset;
    callhome_parse_alert_group_type_reply(exact, c.size, &result);
    g_free(exact);
    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, AlertGroupReplyParseWord,
    ::testing::Values(ParseCase{"ExactlyFourBytes", hex("12 34 56 78"), 4, 0x12345678u},
                      ParseCase{"TopBitResult", hex("80 00 00 FF 00"), 5, 0x800000FFu},
                      ParseCase{"SizeZero", hex("00 00 00 00"), 0, 0x403B0022u},
                      ParseCase{"SizeThreeOfAFourByteBuffer", hex("00 00 00 00"), 3, 0x403B0022u}),
    CaseName());

TEST(AlertGroupReplyParse, NullPayloadIsABadReply)
{
    uint32_t result = kUnset;
    callhome_parse_alert_group_type_reply(nullptr, 8, &result);
    EXPECT_EQ(result, CALLHOME_ERR_BAD_REPLY);
}

} // namespace
