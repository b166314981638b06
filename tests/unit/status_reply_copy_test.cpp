// What a status reply puts into the caller's buffer, for every operation that
// waits for one: the four status bytes as they came, then the text, cut to
// 2047 characters and ended within the reply's payload (which the recording
// transport holds at its exact size) and within the caller's buffer (guard
// bytes behind it show a write past it); the reply released once.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include "bytes.h"
#include "callhome.h"
#include "guarded_reply.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

struct ReplyCopyCase {
    const char *name;
    Bytes reply; // the service's payload
    Bytes status;
    std::string text;
};

// Rows print as their names, never as raw bytes (padding included).
void PrintTo(const ReplyCopyCase &c, std::ostream *os) { *os << c.name; }

const ReplyCopyCase kReplyCopyCases[] = {
    {"StatusOnly", hex("00 00 00 00"), hex("00 00 00 00"), ""},
    {"EmptyText", hex("12 34 56 78 00"), hex("12 34 56 78"), ""},
    {"BytesAfterTheTerminatorIgnored", hex("00 00 00 00") + cstr("ab") + text("zz"),
     hex("00 00 00 00"), "ab"},
    {"LongestText", hex("00 00 00 01") + cstr(std::string(2047, 'x')), hex("00 00 00 01"),
     std::string(2047, 'x')},
    {"TextTooLongIsCut", hex("00 00 00 01") + cstr(std::string(3000, 'y')), hex("00 00 00 01"),
     std::string(2047, 'y')},
    {"UnterminatedTextEndsWithThePayload", hex("FF FF FF FE") + text("abc"), hex("FF FF FF FE"),
     "abc"},
    {"UnterminatedLongTextIsCut", hex("00 00 00 02") + text(std::string(2100, 'z')),
     hex("00 00 00 02"), std::string(2047, 'z')},
};

// An operation that waits for a status reply, run on the caller's session 3.
struct Operation {
    const char *name;
    void (*run)(callhome_reply *reply);
};

void PrintTo(const Operation &o, std::ostream *os) { *os << o.name; }

const Operation kOperations[] = {
    {"CallHomeAlert", [](callhome_reply *r) { call_home_alert(3, "A", "p", "d", r); }},
    {"AlertInfoSend",
     [](callhome_reply *r) {
         callhome_info *info = callhome_info_initialize("A");
         callhome_alert_info_send(3, info, r);
         callhome_info_free(info);
     }},
    {"SendServInfoVesk",
     [](callhome_reply *r) {
         const uint8_t payload[] = {1, 2, 3};
         send_serv_info_vesk(3, payload, sizeof payload, CALLHOME_OPC_SERV_INFO_UPDATE, r);
     }},
    {"UpdateServInfo",
     [](callhome_reply *r) {
         callhome_serv_info *info = callhome_serv_info_initialize("svc");
         callhome_update_serv_info(3, info, r);
         callhome_free_serv_info(info);
     }},
    {"DeleteServInfo", [](callhome_reply *r) { callhome_delete_serv_info(3, "svc", r); }},
};

using Row = std::tuple<Operation, ReplyCopyCase>;

class StatusReplyCopy : public TransportTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StatusReplyCopy, BufferHoldsStatusAndBoundedText)
{
    const auto &[operation, c] = GetParam();
    script_reply(c.reply);
    GuardedReply r;
    operation.run(&r.reply);

    EXPECT_EQ(sequence(), "send token recv drop drop");
    EXPECT_TRUE(SameBytes(c.status, r.status()));
    EXPECT_EQ(std::string(r.reply.text), c.text);
    EXPECT_TRUE(r.guard_intact()) << "wrote past the caller's reply buffer";
    EXPECT_EQ(nth(VESK_TEST_DROP, 1).record, nth(VESK_TEST_RECV).recv_record);
    EXPECT_EQ(nth(VESK_TEST_DROP, 1).handle, 3);
}

INSTANTIATE_TEST_SUITE_P(Replies, StatusReplyCopy,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::ValuesIn(kReplyCopyCases)),
                         [](const ::testing::TestParamInfo<Row> &row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

} // namespace
