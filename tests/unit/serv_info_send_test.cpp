// Sending service information through libcallhome.so: send_serv_info_vesk on
// each path, the synchronous update and delete, and the non-blocking forms.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// Opcodes the update and delete calls must send. The direct send_serv_info_vesk tests pass them
// too, except the first, whose 0x1234 shows that the opcode is forwarded as given.
constexpr uint32_t kUpdate = 0x879u;
constexpr uint32_t kDelete = 0x87Au;

// Records come from callhome_serv_info_initialize, so they go back through the library's own free
// function. The unique_ptr runs it even when a failed ASSERT leaves a test early.
struct FreeServInfo {
    void operator()(callhome_serv_info *info) const { callhome_free_serv_info(info); }
};
using ServInfo = std::unique_ptr<callhome_serv_info, FreeServInfo>;

// Pairs with the g_malloc in reply_buffer; the default deleter would call delete on GLib memory.
struct GFree {
    void operator()(void *p) const { g_free(p); }
};

// The caller's reply buffer on the heap at its exact size, pre-filled with a
// pattern, so that both a missing write and a write past its end show.
std::unique_ptr<callhome_reply, GFree> reply_buffer()
{
    // g_malloc aborts the program when memory runs out, so the result needs no null check.
    auto *r = static_cast<callhome_reply *>(g_malloc(sizeof(callhome_reply)));
    // An unwritten status reads AA AA AA AA, which matches no expected status, and an unwritten
    // text begins with 0xAA instead of a terminator, so even the empty-text checks notice a
    // missing write.
    std::memset(r, 0xAA, sizeof *r);
    return std::unique_ptr<callhome_reply, GFree>(r);
}

// Compares the status as four raw bytes in the order they arrived, so the host's byte order plays
// no part.
Bytes status_of(const callhome_reply &r) { return Bytes(r.status, r.status + 4); }

const uint8_t kPayload[] = {0x10, 0x20, 0x30};

class ServInfoSend : public TransportTest {
protected:
    static Bytes payload() { return Bytes(kPayload, kPayload + sizeof kPayload); }

    // The reply was released once, through `handle`.
    static void expect_reply_released(int32_t handle)
    {
        // Drop 0 is the sent record and drop 1 the reply. The fatal check guards the lookup of
        // index 1 below, but it leaves only this helper; the calling test goes on.
        ASSERT_EQ(vesk_test_count(VESK_TEST_DROP), 2u);
        const vesk_test_call &drop = nth(VESK_TEST_DROP, 1);
        // Matching the record id proves that the second drop hit what recv filled; releasing the
        // sent record twice would also give a count of two.
        EXPECT_EQ(drop.record, nth(VESK_TEST_RECV).recv_record);
        EXPECT_EQ(drop.handle, handle);
    }
};

// ---- send_serv_info_vesk ----------------------------------------------------

TEST_F(ServInfoSend, WithoutReplyBufferSendsOnceAndReturnsTheSendResult)
{
    // Neither 0 nor -1, so the call can return this value only by passing the send's result
    // through.
    vesk_test_script_send(0x4321);
    EXPECT_EQ(send_serv_info_vesk(14, kPayload, sizeof kPayload, 0x1234, nullptr), 0x4321);
    EXPECT_EQ(sequence(), "send");
    EXPECT_EQ(send().handle, 14);
    // Without a reply buffer the message goes to node FE000001, access point 0x42; with one it
    // goes to node FE000000, access point 0.
    EXPECT_EQ(send().dest.node, 0xFE000001u);
    EXPECT_EQ(send().dest.ap, 0x42u);
    EXPECT_EQ(send().opcode, 0x1234u);
    // No sent record is requested, since no token is needed when no answer is awaited; that is
    // also why no drop follows.
    EXPECT_EQ(send().sent_record, 0u);
    EXPECT_TRUE(SameBytes(payload(), sent_payload()));
}

TEST_F(ServInfoSend, SuccessCopiesStatusAndTextAndReturnsTheReleaseResult)
{
    // The reply is four status bytes followed by terminated text, here 4 + 3 = 7 bytes.
    script_reply(hex("00 00 00 05") + cstr("ok"));
    // Scripted results are used in call order. Giving the two drops different values shows which
    // one becomes the return value: 0x77, from the reply.
    vesk_test_script_drop(0);    // the sent record
    vesk_test_script_drop(0x77); // the reply
    auto reply = reply_buffer();
    EXPECT_EQ(send_serv_info_vesk(21, kPayload, sizeof kPayload, kDelete, reply.get()), 0x77);

    EXPECT_EQ(sequence(), "send token recv drop drop");
    EXPECT_EQ(send().dest.node, 0xFE000000u);
    EXPECT_EQ(send().dest.ap, 0u);
    EXPECT_EQ(send().opcode, kDelete);
    EXPECT_TRUE(SameBytes(hex("00 00 00 05"), status_of(*reply)));
    EXPECT_STREQ(reply->text, "ok");
    expect_reply_released(21);
}

TEST_F(ServInfoSend, OnTheLibrarySessionReleasesTheReplyThroughMinusOne)
{
    // Handle -1 makes the library bind its own session. The send must then use the bound handle
    // 40, while the release of the reply still receives the caller's -1.
    vesk_test_script_bind(40);
    script_reply(hex("00 00 00 00") + cstr(""));
    auto reply = reply_buffer();
    EXPECT_EQ(send_serv_info_vesk(-1, kPayload, sizeof kPayload, kUpdate, reply.get()), 0);
    EXPECT_EQ(sequence(), "bind send token recv drop drop");
    EXPECT_EQ(send().handle, 40);
    EXPECT_TRUE(SameBytes(hex("00 00 00 00"), status_of(*reply)));
    EXPECT_STREQ(reply->text, "");
    expect_reply_released(-1);
}

// Each transport step failing in turn (-1 and, with a reply buffer,
// FF FF FF FF and an empty text; the service's status and text and -1 when
// only the release of the reply fails) is swept, for send_serv_info_vesk and
// the update and delete forms, in tests/faults/fault_sweep_test.cpp.

struct ShortReplyCase {
    const char *name;
    // Tells a reply with no payload at all from one whose payload has length 0; an empty `payload`
    // alone could not.
    bool has_payload;
    Bytes payload;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case by name instead of
// dumping its bytes.
void PrintTo(const ShortReplyCase &c, std::ostream *os) { *os << c.name; }

class ServInfoShortReply : public ServInfoSend,
                           public ::testing::WithParamInterface<ShortReplyCase> {};

// A status takes four bytes, so a shorter reply cannot supply one. The caller gets the failure
// values, yet the reply was received and must still be released.
TEST_P(ServInfoShortReply, CountsAsAFailedExchangeAndReleasesTheReplyOnce)
{
    const ShortReplyCase &c = GetParam();
    if (c.has_payload) {
        script_reply(c.payload);
    } else {
        vesk_test_script_recv_reply(0, nullptr, 0);
    }
    vesk_test_script_drop(0);    // the sent record
    vesk_test_script_drop(0x55); // the reply: its success must not show as the result
    auto reply = reply_buffer();
    EXPECT_EQ(send_serv_info_vesk(-1, kPayload, sizeof kPayload, kUpdate, reply.get()), -1);
    EXPECT_TRUE(SameBytes(hex("FF FF FF FF"), status_of(*reply)));
    EXPECT_EQ(reply->text[0], '\0');
    expect_reply_released(-1);
}

// Covers every length below the four status bytes: 0 (absent and empty), 2 and 3. Exactly four
// bytes is a success, tested as StatusOnly below.
INSTANTIATE_TEST_SUITE_P(Replies, ServInfoShortReply,
                         ::testing::Values(ShortReplyCase{"NoPayload", false, {}},
                                           ShortReplyCase{"Empty", true, {}},
                                           ShortReplyCase{"TwoBytes", true, hex("00 05")},
                                           ShortReplyCase{"ThreeBytes", true, hex("00 00 00")}),
                         CaseName());

// What each text of the reply leaves in the buffer: status_reply_copy_test.cpp.

// ---- update and delete ------------------------------------------------------

class ServInfoRequest : public ServInfoSend {
protected:
    // The base SetUp runs first, then each test gets a record named "svc" with the pairs a=1 and
    // b=2, in the order info_payload expects.
    void SetUp() override
    {
        ServInfoSend::SetUp();
        info_.reset(callhome_serv_info_initialize("svc"));
        callhome_add_serv_info_nv_pair(info_.get(), "a", "1");
        callhome_add_serv_info_nv_pair(info_.get(), "b", "2");
    }

    // The name field is 4 + 251 = 255 bytes, the big-endian pair count fills offsets 255 to 258,
    // and the four strings take 8 more bytes: 267 in all.
    static Bytes info_payload()
    {
        return concat({
            cstr("svc"),
            zeros(251),         // name field
            hex("00 00 00 02"), // pair count at 255
            cstr("a"),
            cstr("1"),
            cstr("b"),
            cstr("2"),
        });
    }

    // What the record holds, to show a send leaves it unchanged.
    std::string snapshot() const
    {
        std::string out = info_->name;
        for (GList *l = info_->nv_list; l != nullptr; l = l->next) {
            const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
            out.append("|").append(pair->name).append("=").append(pair->value);
        }
        return out;
    }

    ServInfo info_;
};

TEST_F(ServInfoRequest, UpdateWithReplyRunsTheExchangeAndFillsTheBuffer)
{
    const std::string before = snapshot();
    // The snapshot compares contents only; the head pointer also shows that the list still starts
    // at the same node.
    GList *head = info_->nv_list;
    script_reply(hex("00 00 00 07") + cstr("stored"));
    auto reply = reply_buffer();
    callhome_update_serv_info(17, info_.get(), reply.get());

    EXPECT_EQ(sequence(), "send token recv drop drop");
    EXPECT_EQ(send().handle, 17);
    EXPECT_EQ(send().dest.node, 0xFE000000u);
    EXPECT_EQ(send().opcode, kUpdate);
    EXPECT_TRUE(SameBytes(info_payload(), sent_payload()));
    EXPECT_TRUE(SameBytes(hex("00 00 00 07"), status_of(*reply)));
    EXPECT_STREQ(reply->text, "stored");
    expect_reply_released(17);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(info_->nv_list, head);
}

TEST_F(ServInfoRequest, UpdateWithoutReplyOpensTheLibrarySessionAndSendsToNoReply)
{
    vesk_test_script_bind(50);
    callhome_update_serv_info(-1, info_.get(), nullptr);
    EXPECT_EQ(sequence(), "bind send");
    EXPECT_EQ(send().handle, 50);
    EXPECT_EQ(send().dest.node, 0xFE000001u);
    EXPECT_EQ(send().dest.ap, 0x42u);
    EXPECT_EQ(send().opcode, kUpdate);
    EXPECT_TRUE(SameBytes(info_payload(), sent_payload()));
}

TEST_F(ServInfoRequest, DeleteWithReplyRunsTheExchangeAndFillsTheBuffer)
{
    script_reply(hex("00 00 00 00") + cstr("gone"));
    auto reply = reply_buffer();
    // Delete takes just a name, so its payload is the 255-byte name field with no pair count or
    // pairs.
    callhome_delete_serv_info(-1, "svc", reply.get());

    EXPECT_EQ(sequence(), "bind send token recv drop drop");
    EXPECT_EQ(send().opcode, kDelete);
    EXPECT_TRUE(SameBytes(cstr("svc") + zeros(251), sent_payload()));
    EXPECT_TRUE(SameBytes(hex("00 00 00 00"), status_of(*reply)));
    EXPECT_STREQ(reply->text, "gone");
    expect_reply_released(-1);
}

// ---- non-blocking forms -------------------------------------------------------

struct NbCase {
    const char *name;
    int32_t handle;
    bool with_record;
};
void PrintTo(const NbCase &c, std::ostream *os) { *os << c.name; }

class ServInfoNonBlocking : public ServInfoRequest, public ::testing::WithParamInterface<NbCase> {};

// Both forms hand the caller's handle (-1 included: no library session) and
// the caller's record, or null, straight to one send to the service.
TEST_P(ServInfoNonBlocking, HandTheHandleAndRecordStraightToTheTransport)
{
    const NbCase &c = GetParam();
    const std::string before = snapshot();
    vesk_msg update_sent{};
    vesk_msg delete_sent{};
    // Two different results, used in call order, show that each form returns its own send's value.
    vesk_test_script_send(0x101);
    vesk_test_script_send(0x202);
    EXPECT_EQ(
        callhome_update_serv_info_nb(c.handle, info_.get(), c.with_record ? &update_sent : nullptr),
        0x101);
    EXPECT_EQ(callhome_delete_serv_info_nb(c.handle, "svc", c.with_record ? &delete_sent : nullptr),
              0x202);

    // No bind appears even for handle -1, and no token, recv or drop: the forms do not wait for an
    // answer.
    EXPECT_EQ(sequence(), "send send");
    const Bytes expected[] = {info_payload(), cstr("svc") + zeros(251)};
    const uint32_t opcodes[] = {kUpdate, kDelete};
    const vesk_msg *records[] = {&update_sent, &delete_sent};
    for (size_t i = 0; i < 2; ++i) {
        const vesk_test_call &s = send(i);
        EXPECT_EQ(s.handle, c.handle);
        // Unlike the synchronous update without a reply buffer, these use the replying destination
        // even when no record is given.
        EXPECT_EQ(s.dest.node, 0xFE000000u);
        EXPECT_EQ(s.dest.ap, 0u);
        EXPECT_EQ(s.opcode, opcodes[i]);
        EXPECT_TRUE(SameBytes(expected[i], sent_payload(i)));
        EXPECT_FALSE(s.answers_given);
        EXPECT_EQ(s.flags, 0u);
        if (c.with_record) {
            // Checked apart from the equality below, which would also hold if both ids were 0.
            EXPECT_NE(s.sent_record, 0u);
            EXPECT_EQ(s.sent_record, vesk_test_record_id(records[i]));
        } else {
            EXPECT_EQ(s.sent_record, 0u);
        }
    }
    EXPECT_EQ(snapshot(), before);

    // The sent records are the caller's to release.
    if (c.with_record) {
        EXPECT_EQ(vesk_test_live_sent(), 2u);
        vesk_drop(c.handle, &update_sent);
        vesk_drop(c.handle, &delete_sent);
    }
}

// Crosses both handle kinds with both record choices, so neither can affect the other unnoticed.
INSTANTIATE_TEST_SUITE_P(Calls, ServInfoNonBlocking,
                         ::testing::Values(NbCase{"CallerHandleWithRecord", 12, true},
                                           NbCase{"CallerHandleWithoutRecord", 12, false},
                                           NbCase{"MinusOneWithRecord", -1, true},
                                           NbCase{"MinusOneWithoutRecord", -1, false}),
                         CaseName());

} // namespace
