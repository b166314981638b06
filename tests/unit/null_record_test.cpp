// A NULL record given to an operation that sends a record: nothing is sent,
// no session is opened, and the operation fails the way it reports any
// failure (FF FF FF FF and an empty text in a reply buffer, -1 as a result).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

struct NullRecordCase {
    const char *name;
    // Runs the operation with a NULL record; `reply` may be NULL. Returns the
    // operation's result, or 0 for one declared without a result.
    int32_t (*run)(int32_t handle, callhome_reply *reply);
    bool takes_reply;
    int32_t result;
};

const NullRecordCase kCases[] = {
    {"AlertInfoSend",
     [](int32_t h, callhome_reply *r) {
         callhome_alert_info_send(h, nullptr, r);
         return int32_t{0};
     },
     true, 0},
    {"UpdateServInfo",
     [](int32_t h, callhome_reply *r) {
         callhome_update_serv_info(h, nullptr, r);
         return int32_t{0};
     },
     true, 0},
    {"AlertRequestReply",
     [](int32_t h, callhome_reply * /*r*/) {
         const vesk_msg request{};
         return callhome_alert_request_reply(h, &request, nullptr);
     },
     false, -1},
};

class NullRecord : public TransportTest, public ::testing::WithParamInterface<NullRecordCase> {};

// On the library session too: a NULL record does not even open it.
TEST_P(NullRecord, SendsNothingAndFailsAsABadArgument)
{
    const NullRecordCase &c = GetParam();
    for (const int32_t handle : {5, -1}) {
        callhome_reply reply;
        std::memset(&reply, 0xAA, sizeof reply);
        EXPECT_EQ(c.run(handle, c.takes_reply ? &reply : nullptr), c.result);
        EXPECT_EQ(sequence(), "") << "handle " << handle;
        if (c.takes_reply) {
            EXPECT_TRUE(SameBytes(hex("FF FF FF FF"), Bytes(reply.status, reply.status + 4)));
            EXPECT_EQ(reply.text[0], '\0');
            // Without a buffer there is nothing to report, and nothing is sent.
            EXPECT_EQ(c.run(handle, nullptr), 0);
            EXPECT_EQ(sequence(), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, NullRecord, ::testing::ValuesIn(kCases), CaseName());

} // namespace
