// The library session and the three exchanges, driven through the static
// build against the recording transport. Each test runs in a fresh process,
// so "no session open yet" holds at the start of every test.
#include <gtest/gtest.h>

#include "core/session.h"
#include "core/transport.h"
#include "exchange_results.h"
#include "transport_fixture.h"

using namespace callhome_test;
using callhome::callhome_client_send_recv;
using callhome::callhome_send_noreply;
using callhome::callhome_send_recv;
using callhome::Reply;

namespace {

// expect_sent compares against exactly these five bytes and kOpcode, so a test that uses it has to
// send both unchanged.
const uint8_t kPayload[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
constexpr uint32_t kOpcode = 0x12345678u;

// The helpers are static and protected: the two parameterised suites below inherit them together
// with the transport fixture.
class ExchangeTest : public TransportTest {
protected:
    // What opening the library session must ask of the transport, whichever exchange triggers it;
    // the no-reply and the client tests both check their bind against this.
    static void expect_bind_call(const vesk_test_call &c)
    {
        EXPECT_EQ(c.bind_mode, 1);
        EXPECT_EQ(c.bind_ap, -1);
        EXPECT_EQ(c.bind_addr_all_zero, 1);
        EXPECT_STREQ(c.bind_name, "callhome lib session");
    }

    // Word 3 carries the token the transport gave for this send, which ties the receive to its
    // request. Word 2 is the timeout: ReceiveOptionsForARequest gets the same 180 from
    // CALLHOME_RECV_TIMEOUT.
    static void expect_request_options(const vesk_test_call &recv, uint32_t token)
    {
        const uint32_t expected[VESK_RECV_OPTION_WORDS] = {1, 0, 180, token, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < VESK_RECV_OPTION_WORDS; ++i) {
            EXPECT_EQ(recv.options[i], expected[i]) << "option word " << i;
        }
    }

    // `with_record` is true for the two request/reply exchanges, which ask the send for a record
    // they later release, and false for callhome_send_noreply, which has nothing to release.
    static void expect_sent(const vesk_test_call &c, int32_t handle, vesk_addr dest,
                            bool with_record)
    {
        EXPECT_EQ(c.handle, handle);
        // The destination fields are read only when one was given. A failed ASSERT leaves just
        // this helper; the calling test goes on, already marked as failed.
        ASSERT_TRUE(c.dest_given);
        EXPECT_EQ(c.dest.node, dest.node);
        EXPECT_EQ(c.dest.ap, dest.ap);
        EXPECT_EQ(c.opcode, kOpcode);
        EXPECT_TRUE(SameBytes(Bytes(kPayload, kPayload + sizeof kPayload), sent_payload()));
        EXPECT_EQ(c.sent_record != 0, with_record);
        EXPECT_FALSE(c.answers_given);
        EXPECT_EQ(c.flags, 0u);
    }
};

// ---- callhome_send_noreply -----------------------------------------------

TEST_F(ExchangeTest, NoReplyOnCallerHandleSendsOnceAndHandsResultOn)
{
    // A positive value that is neither 0 nor -1 shows that the send's result is returned as it is,
    // not reduced to success or failure.
    vesk_test_script_send(12345);
    EXPECT_EQ(callhome_send_noreply(42, kPayload, sizeof kPayload, kOpcode), 12345);
    EXPECT_EQ(sequence(), "send");
    expect_sent(send(), 42, {0xFE000001u, 0x42u}, false);
}

TEST_F(ExchangeTest, NoReplyHandsOtherNegativeHandlesThroughWithoutBinding)
{
    // Only -1 stands for the library session. -2 reaches the send untouched, and the transport,
    // not the library, decides what it means.
    EXPECT_EQ(callhome_send_noreply(-2, kPayload, sizeof kPayload, kOpcode), 0);
    EXPECT_EQ(sequence(), "send");
    EXPECT_EQ(send().handle, -2);
}

TEST_F(ExchangeTest, NoReplySendFailureIsMinusOne)
{
    vesk_test_script_send(-1);
    EXPECT_EQ(callhome_send_noreply(3, kPayload, sizeof kPayload, kOpcode), -1);
}

TEST_F(ExchangeTest, NoReplyOnLibrarySessionBindsOnceThenReuses)
{
    vesk_test_script_bind(21);
    EXPECT_EQ(callhome_send_noreply(-1, kPayload, sizeof kPayload, kOpcode), 0);
    EXPECT_EQ(callhome_send_noreply(-1, kPayload, sizeof kPayload, kOpcode), 0);
    // The first call binds and keeps handle 21; the second finds the session open, so one bind
    // serves both sends.
    EXPECT_EQ(sequence(), "bind send send");
    expect_bind_call(nth(VESK_TEST_BIND));
    EXPECT_EQ(send(0).handle, 21);
    EXPECT_EQ(send(1).handle, 21);
}

TEST_F(ExchangeTest, FailedBindSendsNothingAndIsRetriedByTheNextNeed)
{
    // Scripted results are used up in order: the first bind fails and the second yields 9.
    vesk_test_script_bind(-1);
    vesk_test_script_bind(9);
    EXPECT_EQ(callhome_send_noreply(-1, kPayload, sizeof kPayload, kOpcode), -1);
    EXPECT_EQ(sequence(), "bind");
    // A failed bind must leave the state as if none had been tried. Were session_bound set here,
    // the next call would send on handle -1 instead of binding again.
    EXPECT_EQ(callhome::lib_state.session_bound, 0u);
    EXPECT_EQ(callhome::lib_state.session_handle, -1);

    EXPECT_EQ(callhome_send_noreply(-1, kPayload, sizeof kPayload, kOpcode), 0);
    EXPECT_EQ(sequence(), "bind bind send");
    EXPECT_EQ(send().handle, 9);
    // The flag for an open session is all bits set, not 1, so code that tests it must not compare
    // with 1.
    EXPECT_EQ(callhome::lib_state.session_bound, 0xFFFFFFFFu);
}

TEST_F(ExchangeTest, EmptyPayloadIsSentAsNullAndZero)
{
    EXPECT_EQ(callhome_send_noreply(4, nullptr, 0, kOpcode), 0);
    EXPECT_FALSE(send().payload_given);
    EXPECT_EQ(send().len, 0u);
}

// ---- callhome_send_recv --------------------------------------------------

TEST_F(ExchangeTest, SendRecvFullSequenceOnCallerHandle)
{
    vesk_test_script_token(0x55AA);
    script_reply(hex("00 00 00 00"));
    // The reply gets the exchange's own handle because it releases the received record through
    // that handle when it is destroyed.
    Reply reply(8);
    (void)callhome_send_recv(8, kPayload, sizeof kPayload, &reply, kOpcode);
    ASSERT_EQ(reply.result(), 0);
    ASSERT_TRUE(reply.received());

    // One drop only: the reply is still alive here and holds its record, which is why one received
    // record is counted as live at the end.
    EXPECT_EQ(sequence(), "send token recv drop");
    expect_sent(send(), 8, {0xFE000000u, 0u}, true);
    const vesk_test_call &recv = nth(VESK_TEST_RECV);
    EXPECT_EQ(recv.handle, 8);
    expect_request_options(recv, 0x55AA);
    // The sent record, not the reply, is released, through the same handle.
    const vesk_test_call &drop = nth(VESK_TEST_DROP);
    EXPECT_EQ(drop.record, send().sent_record);
    EXPECT_EQ(drop.handle, 8);
    EXPECT_EQ(vesk_test_record_id(reply.record()), recv.recv_record);
    EXPECT_EQ(vesk_test_live_received(), 1u);
}

TEST_F(ExchangeTest, SendRecvOnLibrarySessionUsesTheBoundHandle)
{
    vesk_test_script_bind(31);
    script_reply(hex("00 00 00 00"));
    script_reply(hex("00 00 00 00"));
    for (int i = 0; i < 2; ++i) {
        // Declared inside the loop so that each pass releases its reply before the next send. Each
        // pass therefore ends in two drops, first the sent record and then the reply, and only the
        // first pass binds.
        Reply reply(-1);
        (void)callhome_send_recv(-1, kPayload, sizeof kPayload, &reply, kOpcode);
        ASSERT_EQ(reply.result(), 0);
    }
    EXPECT_EQ(sequence(), "bind send token recv drop drop send token recv drop drop");
    EXPECT_EQ(send(1).handle, 31);
    EXPECT_EQ(nth(VESK_TEST_RECV, 1).handle, 31);
}

TEST_F(ExchangeTest, SendRecvBindFailureSendsNothing)
{
    vesk_test_script_bind(-1);
    EXPECT_EQ(send_recv_result(-1, kPayload, sizeof kPayload, kOpcode), -1);
    EXPECT_EQ(sequence(), "bind");
}

struct SendRecvFailure {
    const char *name;
    // A plain function pointer, filled by a lambda without captures; the test body calls it, so
    // the script is set up in the process that runs the case.
    void (*script)();
    const char *expected_sequence;
    size_t live_sent_after; // sent records left unreleased
};

// Rows follow the order of the steps. A failed send or a zero token ends the exchange before any
// release; once the receive has been tried, the sent record is dropped whether or not a reply
// came.
const SendRecvFailure kSendRecvFailures[] = {
    {"SendFails", [] { vesk_test_script_send(-1); }, "send", 0},
    {"TokenZero", [] { vesk_test_script_token(0); }, "send token", 0},
    {"RecvFails", [] { vesk_test_script_recv_fail(); }, "send token recv drop", 0},
    {"SentReleaseFails",
     [] {
         // The receive has to succeed for the release to be the failing step. The -1 is used up by
         // the first drop, the sent record's; the second drop releases the reply.
         vesk_test_script_recv_reply(0, "\0\0\0\0", 4);
         vesk_test_script_drop(-1);
     },
     // The reply is released too, so that nothing leaks behind the -1.
     "send token recv drop drop", 0},
};

class SendRecvFailureTest : public ExchangeTest,
                            public ::testing::WithParamInterface<SendRecvFailure> {};

TEST_P(SendRecvFailureTest, ReturnsMinusOneAndHoldsNothing)
{
    GetParam().script();
    {
        // The inner block destroys the reply before the calls are checked, so a release made by
        // its destructor would also show in the sequence and in the live count.
        Reply reply(5);
        (void)callhome_send_recv(5, kPayload, sizeof kPayload, &reply, kOpcode);
        EXPECT_EQ(reply.result(), -1);
        EXPECT_FALSE(reply.received());
    }
    EXPECT_EQ(sequence(), GetParam().expected_sequence);
    EXPECT_EQ(vesk_test_live_received(), 0u);
    for (size_t i = 0; i < vesk_test_count(VESK_TEST_DROP); ++i) {
        EXPECT_EQ(nth(VESK_TEST_DROP, i).handle, 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, SendRecvFailureTest, ::testing::ValuesIn(kSendRecvFailures),
                         CaseName());

TEST_F(ExchangeTest, SendRecvReleaseFailureReleasesSentRecordFirst)
{
    vesk_test_script_recv_reply(0, "\0\0\0\0", 4);
    vesk_test_script_drop(-1);
    // The table row above shows only that two drops happen; this test pins which record each one
    // releases.
    EXPECT_EQ(send_recv_result(5, kPayload, sizeof kPayload, kOpcode), -1);
    EXPECT_EQ(nth(VESK_TEST_DROP, 0).record, send().sent_record);
    EXPECT_EQ(nth(VESK_TEST_DROP, 1).record, nth(VESK_TEST_RECV).recv_record);
}

// ---- callhome_client_send_recv -------------------------------------------

TEST_F(ExchangeTest, ClientExchangeBindsReleasesSentBeforeReceiving)
{
    vesk_test_script_bind(17);
    vesk_test_script_token(77);
    script_reply(hex("00 00 00 00"));
    // The client exchange takes no handle, so the reply is given 17, the one the scripted bind
    // hands out.
    Reply reply(17);
    (void)callhome_client_send_recv(kPayload, sizeof kPayload, &reply, kOpcode);
    ASSERT_EQ(reply.result(), 0);
    // The sent record is dropped before the receive here, whereas callhome_send_recv drops it
    // afterwards.
    EXPECT_EQ(sequence(), "bind send token drop recv");
    expect_bind_call(nth(VESK_TEST_BIND));
    expect_sent(send(), 17, {0xFE000000u, 0x58Du}, true);
    EXPECT_EQ(nth(VESK_TEST_DROP).record, send().sent_record);
    EXPECT_EQ(nth(VESK_TEST_DROP).handle, 17);
    EXPECT_EQ(nth(VESK_TEST_RECV).handle, 17);
    expect_request_options(nth(VESK_TEST_RECV), 77);
}

TEST_F(ExchangeTest, ClientExchangeReusesTheSessionOfEarlierExchanges)
{
    vesk_test_script_bind(23);
    EXPECT_EQ(callhome_send_noreply(-1, kPayload, sizeof kPayload, kOpcode), 0);
    // Failing the receive ends the exchange with no reply to release, so the sequence stops at
    // recv, and -5 proves that the earlier steps passed.
    vesk_test_script_recv_fail();
    EXPECT_EQ(client_send_recv_result(23, nullptr, 0, kOpcode), -5);
    EXPECT_EQ(sequence(), "bind send send token drop recv");
    EXPECT_EQ(send(1).handle, 23);
    EXPECT_FALSE(send(1).payload_given);
}

TEST_F(ExchangeTest, ClientExchangeOpensTheSessionEvenAfterCallerHandlesOnly)
{
    EXPECT_EQ(callhome_send_noreply(4, kPayload, sizeof kPayload, kOpcode), 0);
    vesk_test_script_recv_fail();
    // The 4 goes only to the Reply. A send on a caller's handle leaves the library session closed,
    // so the bind comes second in the sequence.
    EXPECT_EQ(client_send_recv_result(4, kPayload, sizeof kPayload, kOpcode), -5);
    EXPECT_EQ(sequence(), "send bind send token drop recv");
}

struct ClientFailure {
    const char *name;
    void (*script)();
    // Unlike callhome_send_recv, which returns -1 for each failure in its table, this exchange has
    // a separate code per step: -1 bind, -3 send, -4 token, -5 receive.
    int32_t result;
    const char *expected_sequence;
};

const ClientFailure kClientFailures[] = {
    {"BindFails", [] { vesk_test_script_bind(-1); }, -1, "bind"},
    {"SendFails", [] { vesk_test_script_send(-1); }, -3, "bind send"},
    {"TokenZero", [] { vesk_test_script_token(0); }, -4, "bind send token"},
    {"RecvFails", [] { vesk_test_script_recv_fail(); }, -5, "bind send token drop recv"},
    // A failed release of the sent record does not count.
    {"SentReleaseFailsIgnored",
     [] {
         // Both steps fail, yet the result is the receive's -5: the exchange carries on past the
         // failed drop and does not report it.
         vesk_test_script_drop(-1);
         vesk_test_script_recv_fail();
     },
     -5, "bind send token drop recv"},
};

class ClientFailureTest : public ExchangeTest,
                          public ::testing::WithParamInterface<ClientFailure> {};

TEST_P(ClientFailureTest, ReportsItsStep)
{
    GetParam().script();
    EXPECT_EQ(client_send_recv_result(6, kPayload, sizeof kPayload, kOpcode), GetParam().result);
    EXPECT_EQ(sequence(), GetParam().expected_sequence);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientFailureTest, ::testing::ValuesIn(kClientFailures),
                         CaseName());

TEST_F(ExchangeTest, ClientExchangeAfterFailedBindBindsAgain)
{
    vesk_test_script_bind(-1);
    EXPECT_EQ(client_send_recv_result(-1, nullptr, 0, kOpcode), -1);
    // Only the first bind was scripted to fail. The second succeeds, so this call gets as far as
    // the receive.
    vesk_test_script_recv_fail();
    EXPECT_EQ(client_send_recv_result(-1, nullptr, 0, kOpcode), -5);
    EXPECT_EQ(sequence(), "bind bind send token drop recv");
}

// ---- Receive options -------------------------------------------------------

TEST(ExchangeLayout, ReceiveOptionsForARequest)
{
    // Checks the option words directly, with no transport involved; setting the token afterwards
    // must change word 3 and leave the others alone.
    callhome::RecvOptions o = callhome::RecvOptions::for_request(CALLHOME_RECV_TIMEOUT);
    o.set_token(9);
    const uint32_t expected[VESK_RECV_OPTION_WORDS] = {1, 0, 180, 9, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(o.words, expected, sizeof expected));
}

} // namespace
