// Service-information records and their payloads through libcallhome.so: the
// 255-byte name field, the unaligned pair count at byte 255, append order,
// over-long names, and the 255-byte deletion payload.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <ostream>
#include <string>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

struct FreeServInfo {
    void operator()(callhome_serv_info *info) const { callhome_free_serv_info(info); }
};
using ServInfo = std::unique_ptr<callhome_serv_info, FreeServInfo>;

ServInfo make_info(const std::string &name)
{
    return ServInfo(callhome_serv_info_initialize(name.c_str()));
}

// Builds the record's payload, checking that the returned end pointer is the
// buffer plus the stored length.
Bytes build(const callhome_serv_info *info)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint8_t *end = callhome_serv_info_build_vesk(info, &buf, &len);
    EXPECT_EQ(end, buf + len);
    Bytes out(buf, buf + len);
    g_free(buf);
    return out;
}

TEST(ServInfoPayload, RecordWithoutPairsIsTheNameFieldAndAZeroCount)
{
    ServInfo info = make_info("svc");
    EXPECT_TRUE(SameBytes(concat({
                              cstr("svc"),        // name and terminator
                              zeros(251),         // rest of the 255-byte name field
                              hex("00 00 00 00"), // pair count at 255
                          }),
                          build(info.get())));
}

TEST(ServInfoPayload, TwoPairsGiveThe266ByteLayout)
{
    ServInfo info = make_info("x");
    callhome_add_serv_info_nv_pair(info.get(), "a", "1");
    callhome_add_serv_info_nv_pair(info.get(), "b", "");
    const Bytes payload = build(info.get());
    ASSERT_EQ(payload.size(), 266u);
    EXPECT_TRUE(SameBytes(concat({
                              hex("78 00"),       // 0: name "x" and its terminator
                              zeros(253),         // 2: rest of the name field
                              hex("00 00 00 02"), // 255: pair count, big-endian, unaligned
                              hex("61 00"),       // 259: first name "a"
                              hex("31 00"),       // 261: its value "1"
                              hex("62 00"),       // 263: second name "b"
                              hex("00"),          // 265: its empty value
                          }),
                          payload));
}

TEST(ServInfoPayload, PairsAreAppendedAndEncodedInTheOrderAdded)
{
    ServInfo info = make_info("order");
    GList *head = callhome_add_serv_info_nv_pair(info.get(), "first", "1");
    GList *first = head;
    head = callhome_add_serv_info_nv_pair(info.get(), "second", "2");
    head = callhome_add_serv_info_nv_pair(info.get(), "first", "3"); // names need not be unique

    // The head stays the first pair added and is what the record holds.
    EXPECT_EQ(head, first);
    EXPECT_EQ(info->nv_list, head);
    ASSERT_EQ(g_list_length(head), 3u);
    const auto *last = static_cast<const callhome_nv_pair *>(g_list_last(head)->data);
    EXPECT_STREQ(last->name, "first");
    EXPECT_STREQ(last->value, "3");

    EXPECT_TRUE(SameBytes(concat({
                              hex("00 00 00 03"), // pair count
                              cstr("first"),
                              cstr("1"),
                              cstr("second"),
                              cstr("2"),
                              cstr("first"),
                              cstr("3"),
                          }),
                          slice(build(info.get()), 255, 100)));
}

TEST(ServInfoPayload, PairTextsAreCopies)
{
    char name[] = "key";
    char value[] = "val";
    ServInfo info = make_info("copies");
    callhome_add_serv_info_nv_pair(info.get(), name, value);
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_TRUE(SameBytes(hex("00 00 00 01") + cstr("key") + cstr("val"),
                          slice(build(info.get()), 255, 100)));
}

struct LongNameCase {
    const char *name;
    size_t length;  // of the record's name
    size_t on_wire; // characters of it in the name field
};
// Parameters print as their case name (the structs hold padding).
void PrintTo(const LongNameCase &c, std::ostream *os) { *os << c.name; }

class ServInfoLongName : public TransportTest,
                         public ::testing::WithParamInterface<LongNameCase> {};

// The name field never grows: a name of 255 characters or more is cut to 254
// and its terminator, so the count stays at byte 255 and nothing is written
// past the field (the sanitizer build catches an overrun of the exact-length
// buffers). The record keeps the whole name.
TEST_P(ServInfoLongName, IsCutToFitTheNameFieldOfBothPayloads)
{
    const LongNameCase &c = GetParam();
    const std::string name(c.length, 'n');
    ServInfo info = make_info(name);
    callhome_add_serv_info_nv_pair(info.get(), "k", "v");

    const Bytes field = cstr(std::string(c.on_wire, 'n')) + zeros(254 - c.on_wire);
    EXPECT_TRUE(SameBytes(concat({
                              field,              // name field, 255 bytes
                              hex("00 00 00 01"), // pair count at 255
                              cstr("k"),
                              cstr("v"),
                          }),
                          build(info.get())));
    EXPECT_EQ(std::string(info->name), name);

    callhome_delete_serv_info_nb(3, name.c_str(), nullptr);
    EXPECT_TRUE(SameBytes(field, sent_payload()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ServInfoLongName,
                         ::testing::Values(LongNameCase{"Of254TerminatorAt254", 254, 254},
                                           LongNameCase{"Of255CutTo254", 255, 254},
                                           LongNameCase{"Of256CutTo254", 256, 254},
                                           LongNameCase{"Of300CutTo254", 300, 254}),
                         CaseName());

// The deletion payload is always exactly the 255-byte name field, whichever
// form sends it.
using DeleteSender = void (*)(const char *name);

struct DeleteCase {
    const char *name;
    DeleteSender send_delete;
    uint32_t dest_node;
};
void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }

class ServInfoDeletionPayload : public TransportTest,
                                public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(ServInfoDeletionPayload, IsTheNameFieldAlone)
{
    GetParam().send_delete("");
    GetParam().send_delete("svc");
    ASSERT_EQ(vesk_test_count(VESK_TEST_SEND), 2u);
    EXPECT_EQ(send(0).opcode, 0x87Au);
    EXPECT_EQ(send(0).dest.node, GetParam().dest_node);
    EXPECT_TRUE(SameBytes(zeros(255), sent_payload(0))); // empty name: NUL at 0
    EXPECT_TRUE(SameBytes(cstr("svc") + zeros(251), sent_payload(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServInfoDeletionPayload,
    ::testing::Values(
        DeleteCase{"WithoutReplyBuffer",
                   [](const char *name) { callhome_delete_serv_info(8, name, nullptr); },
                   0xFE000001u},
        DeleteCase{"NonBlocking",
                   [](const char *name) { callhome_delete_serv_info_nb(8, name, nullptr); },
                   0xFE000000u}),
    CaseName());

TEST(ServInfoRecord, NullArgumentsStoreNothing)
{
    EXPECT_EQ(callhome_serv_info_initialize(nullptr), nullptr);
    EXPECT_EQ(callhome_add_serv_info_nv_pair(nullptr, "k", "v"), nullptr);
    callhome_free_serv_info(nullptr);

    ServInfo info = make_info("svc");
    EXPECT_EQ(callhome_add_serv_info_nv_pair(info.get(), nullptr, "v"), nullptr);
    GList *head = callhome_add_serv_info_nv_pair(info.get(), "k", "v");
    EXPECT_EQ(callhome_add_serv_info_nv_pair(info.get(), "k2", nullptr), head);
    EXPECT_EQ(callhome_add_serv_info_nv_pair(info.get(), nullptr, nullptr), head);
    EXPECT_EQ(g_list_length(info->nv_list), 1u);
}

TEST(ServInfoRecord, InitialiseCopiesTheNameAndStartsWithoutPairs)
{
    char name[] = "svc";
    ServInfo info(callhome_serv_info_initialize(name));
    name[0] = 'X';
    EXPECT_STREQ(info->name, "svc");
    EXPECT_EQ(info->nv_list, nullptr);
}

} // namespace
