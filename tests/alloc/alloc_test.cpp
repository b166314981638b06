// Heap allocations of every exported operation, counted by the executable's
// own allocator (counting_allocator.h) over a transport that allocates
// nothing (quiet_transport.h), so every count is the library's alone:
//   - an exchange with the service allocates nothing;
//   - an encoding allocates exactly its payload, once, of the length it
//     returns, and hands it to the caller;
//   - a send operation writes its payload on the stack when it fits (the
//     encoder's buffer, the short forms' room, the fixed-size payloads) and
//     allocates nothing; a larger payload is its one block, of exactly its
//     length, freed before it returns;
//   - record operations allocate what the record keeps: the record, and
//     per pair the pair, both texts and the list element.
// Each case runs the operation once, in a process of its own, so the first
// call (which opens the library's session where it takes handle -1) is the
// one counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <unistd.h>

#include <glib.h>

#include "alert/alert_record.h"
#include "core/nv_list.h"
#include "core/payload.h"
#include "callhome.h"
#include "counting_allocator.h"
#include "operation_fixtures.h"
#include "quiet_transport.h"
#include "transport_fixture.h"

using callhome_test::CaseName;
namespace alloc = callhome_alloc;

namespace {

using namespace callhome_alloc;

// Setups: run before the window opens.
void alert_record(Ctx &c) { c.info = full_alert(); }
// The typical records fit the encoder's stack buffer: no block to check.
void filled_alert(Ctx &c)
{
    alert_record(c);
    status_reply(c);
}
// A detail longer than the encoder's stack buffer: the payload is a block.
const std::string kPastStackBuffer(callhome::kPayloadStackBytes, 'v');
void alert_past_stack_buffer(Ctx &c)
{
    alert_record(c);
    callhome_add_info(c.info, "dump", kPastStackBuffer.c_str());
    c.payload_len = encoded_len_of(c.info);
    status_reply(c);
}
// A detail that makes the payload exactly fill the encoder's stack buffer:
// the pair adds its name, its value and their two terminators.
void alert_filling_stack_buffer(Ctx &c)
{
    alert_record(c);
    const size_t room = callhome::kPayloadStackBytes - encoded_len_of(c.info) - sizeof "dump";
    callhome_add_info(c.info, "dump", std::string(room - 1, 'v').c_str());
    ASSERT_EQ(encoded_len_of(c.info), callhome::kPayloadStackBytes);
    status_reply(c);
}
// Descriptions that make the short forms' payloads exactly fill the stack
// room they are written into, and pass it by a byte: call_home_alert's is
// 97 bytes and its two texts, callhome_syslog_alert's 114 bytes and its
// three (here "kern" and the level "4").
constexpr size_t kShortRoom = callhome::kPayloadStackBytes;
const std::string kAlertDescFillingRoom(kShortRoom - 97 - (sizeof kProcessName - 1), 'd');
const std::string kAlertDescPastRoom = kAlertDescFillingRoom + "d";
const std::string kSyslogDescFillingRoom(kShortRoom - 114 - 4 - 1, 'd');
const std::string kSyslogDescPastRoom = kSyslogDescFillingRoom + "d";

// A typical short alert fits the stack room: no block to check.
void short_alert(Ctx &c) { status_reply(c); }
void short_alert_past_room(Ctx &c)
{
    c.payload_len = kShortRoom + 1;
    status_reply(c);
}
void syslog_alert_past_room(Ctx &c) { c.payload_len = kShortRoom + 1; }
void serv_info_record(Ctx &c) { c.serv = two_pair_serv_info("serial", "FOX1234"); }
void filled_serv_info(Ctx &c)
{
    serv_info_record(c);
    status_reply(c);
}
void serv_info_past_stack_buffer(Ctx &c)
{
    serv_info_record(c);
    callhome_add_serv_info_nv_pair(c.serv, "dump", kPastStackBuffer.c_str());
    c.payload_len = encoded_len_of(c.serv);
    status_reply(c);
}
// The caller's own payload, for the exchange alone: nothing to build.
void serv_info_payload(Ctx &c)
{
    serv_info_record(c);
    status_reply(c);
    callhome_serv_info_build_vesk(c.serv, &c.buf, &c.len);
}

void privacy_note(Ctx &c)
{
    (void)call_home_reg_cb_for_privacy(kCallerHandle, privacy_cb);
    alloc::quiet_transport_make_received(&c.msg, CALLHOME_OPC_PRIVACY_NOTIFY, kPrivacyNote,
                                         sizeof kPrivacyNote);
}

struct AllocCase {
    const char *name;
    void (*setup)(Ctx &);
    void (*op)(Ctx &);
    size_t allocations; // blocks the operation allocates
    size_t frees;       // blocks it frees
    size_t kept;        // blocks still allocated when it returns
    // The one kept block is the caller's buffer: c.buf of c.len bytes.
    bool hands_out_buffer;
};

// Two details, one holder with one detail: 1 record + 3 pairs * 4 blocks
// (pair, name, value, list element) + 1 holder + 1 holder list element.
constexpr size_t kFullAlertBlocks = 1 + 3 * 4 + 2;
// call_home_alert and callhome_syslog_alert: no record, and their payload
// only when it does not fit the stack room.
constexpr size_t kShortAlertBlocks = 1;
// A service-information record with two pairs: record, name, 2 * 4.
constexpr size_t kServInfoBlocks = 2 + 2 * 4;

const AllocCase kCases[] = {
    // Session level.
    {"ClearConfigOnOwnSession", nothing, [](Ctx &) { (void)callhome_clear_config(-1); }, 0, 0, 0,
     false},
    {"ClearConfigOnCallerHandle", nothing,
     [](Ctx &) { (void)callhome_clear_config(kCallerHandle); }, 0, 0, 0, false},
    {"ByteorderConvert", nothing, [](Ctx &) { callhome_cmi_data_byteorder_convert(); }, 0, 0, 0,
     false},

    // Alert records: what the record keeps.
    {"InfoInitialize", nothing, [](Ctx &c) { c.info = callhome_info_initialize(kAlertName); }, 1, 0,
     1, false},
    {"AddInfo", new_alert, [](Ctx &c) { (void)callhome_add_info(c.info, "slot", "3"); }, 4, 0, 4,
     false},
    {"FruInfoInitialize", nothing, [](Ctx &c) { c.fru = fru_info_initialize(); }, 1, 0, 1, false},
    {"FruAddInfo", new_fru, [](Ctx &c) { (void)fru_add_info(c.fru, "serial", "FOX1234"); }, 4, 0, 4,
     false},
    {"AddFruInfo", alert_and_fru,
     [](Ctx &c) {
         (void)callhome_add_fru_info(c.info, c.fru);
         c.fru = nullptr; // the record owns it now
     },
     1, 0, 1, false},
    {"InfoBuildVesk", alert_record,
     [](Ctx &c) { (void)callhome_info_build_vesk(c.info, &c.buf, &c.len); }, 1, 0, 1, true},
    {"InfoFree", alert_record,
     [](Ctx &c) {
         callhome_info_free(c.info);
         c.info = nullptr;
     },
     0, kFullAlertBlocks, 0, false},

    // Alert sending.
    {"AlertInfoSendWithReply", filled_alert,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, &c.reply); }, 0, 0, 0, false},
    {"AlertInfoSendWithoutReply", filled_alert,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, nullptr); }, 0, 0, 0, false},
    {"AlertInfoSendFillingTheStackBuffer", alert_filling_stack_buffer,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, &c.reply); }, 0, 0, 0, false},
    {"AlertInfoSendPastTheStackBuffer", alert_past_stack_buffer,
     [](Ctx &c) { callhome_alert_info_send(-1, c.info, &c.reply); }, 1, 1, 0, false},
    {"CallHomeAlertWithReply", short_alert,
     [](Ctx &c) { call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, &c.reply); }, 0, 0, 0,
     false},
    {"CallHomeAlertWithoutReply", short_alert,
     [](Ctx &) { call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, nullptr); }, 0, 0, 0,
     false},
    {"CallHomeAlertFillingTheStackRoom", short_alert,
     [](Ctx &c) {
         call_home_alert(-1, kAlertName, kProcessName, kAlertDescFillingRoom.c_str(), &c.reply);
     },
     0, 0, 0, false},
    {"CallHomeAlertPastTheStackRoom", short_alert_past_room,
     [](Ctx &c) {
         call_home_alert(-1, kAlertName, kProcessName, kAlertDescPastRoom.c_str(), &c.reply);
     },
     kShortAlertBlocks, kShortAlertBlocks, 0, false},
    {"CallHomeAlertBuildVesk", nothing,
     [](Ctx &c) {
         call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, &c.buf, &c.len);
     },
     kShortAlertBlocks, kShortAlertBlocks - 1, 1, true},
    {"SyslogAlert", nothing,
     [](Ctx &) { (void)callhome_syslog_alert(kCallerHandle, "kern", 3, kMesgDesc); }, 0, 0, 0,
     false},
    {"SyslogAlertFillingTheStackRoom", nothing,
     [](Ctx &) {
         (void)callhome_syslog_alert(kCallerHandle, "kern", 3, kSyslogDescFillingRoom.c_str());
     },
     0, 0, 0, false},
    {"SyslogAlertPastTheStackRoom", syslog_alert_past_room,
     [](Ctx &) {
         (void)callhome_syslog_alert(kCallerHandle, "kern", 3, kSyslogDescPastRoom.c_str());
     },
     kShortAlertBlocks, kShortAlertBlocks, 0, false},
    {"AlertRequestReply", filled_alert,
     [](Ctx &c) {
         vesk_msg request{};
         alloc::quiet_transport_make_received(&request, 0x900, nullptr, 0);
         (void)callhome_alert_request_reply(kCallerHandle, &request, c.info);
     },
     0, 0, 0, false},

    // Service information.
    {"ServInfoInitialize", nothing,
     [](Ctx &c) { c.serv = callhome_serv_info_initialize(kServName); }, 2, 0, 2, false},
    {"AddServInfoNvPair", new_serv_info,
     [](Ctx &c) { (void)callhome_add_serv_info_nv_pair(c.serv, "slot", "3"); }, 4, 0, 4, false},
    {"ServInfoBuildVesk", serv_info_record,
     [](Ctx &c) { (void)callhome_serv_info_build_vesk(c.serv, &c.buf, &c.len); }, 1, 0, 1, true},
    {"FreeServInfo", serv_info_record,
     [](Ctx &c) {
         callhome_free_serv_info(c.serv);
         c.serv = nullptr;
     },
     0, kServInfoBlocks, 0, false},
    // The exchanges alone: the caller's payload, nothing built.
    {"SendServInfoVeskWithReply", serv_info_payload,
     [](Ctx &c) {
         (void)send_serv_info_vesk(-1, c.buf, c.len, CALLHOME_OPC_SERV_INFO_UPDATE, &c.reply);
     },
     0, 0, 0, false},
    {"SendServInfoVeskWithoutReply", serv_info_payload,
     [](Ctx &c) {
         (void)send_serv_info_vesk(-1, c.buf, c.len, CALLHOME_OPC_SERV_INFO_UPDATE, nullptr);
     },
     0, 0, 0, false},
    {"UpdateServInfoWithReply", filled_serv_info,
     [](Ctx &c) { callhome_update_serv_info(-1, c.serv, &c.reply); }, 0, 0, 0, false},
    {"UpdateServInfoWithoutReply", filled_serv_info,
     [](Ctx &c) { callhome_update_serv_info(-1, c.serv, nullptr); }, 0, 0, 0, false},
    {"UpdateServInfoNb", filled_serv_info,
     [](Ctx &c) { (void)callhome_update_serv_info_nb(kCallerHandle, c.serv, &c.msg); }, 0, 0, 0,
     false},
    {"UpdateServInfoNbPastTheStackBuffer", serv_info_past_stack_buffer,
     [](Ctx &c) { (void)callhome_update_serv_info_nb(kCallerHandle, c.serv, &c.msg); }, 1, 1, 0,
     false},
    {"DeleteServInfoWithReply", status_reply,
     [](Ctx &c) { callhome_delete_serv_info(-1, kServName, &c.reply); }, 0, 0, 0, false},
    {"DeleteServInfoWithoutReply", status_reply,
     [](Ctx &) { callhome_delete_serv_info(-1, kServName, nullptr); }, 0, 0, 0, false},
    {"DeleteServInfoNb", status_reply,
     [](Ctx &c) { (void)callhome_delete_serv_info_nb(kCallerHandle, kServName, &c.msg); }, 0, 0, 0,
     false},
    {"ParseServInfoReplyPayload", nothing,
     [](Ctx &c) {
         (void)callhome_parse_serv_info_reply_payload(kStatusReply, sizeof kStatusReply, &c.parsed);
         c.buf = reinterpret_cast<uint8_t *>(c.parsed);
         c.len = sizeof(callhome_reply);
         c.parsed = nullptr;
     },
     1, 0, 1, true},
    {"ParseServInfoReplyPayloadTooShort", nothing,
     [](Ctx &c) { (void)callhome_parse_serv_info_reply_payload(kStatusReply, 3, &c.parsed); }, 0, 0,
     0, false},

    // Alert-group types.
    {"AlertGroupTypeBuildVesk", nothing,
     [](Ctx &c) { callhome_alert_group_type_build_vesk(7, "environment", &c.buf, &c.len); }, 1, 0,
     1, true},
    {"AddAlertGroupType", word_reply,
     [](Ctx &c) { callhome_add_alert_group_type(-1, 7, "environment", &c.word); }, 0, 0, 0, false},
    {"DeleteAlertGroupType", word_reply,
     [](Ctx &c) { callhome_delete_alert_group_type(-1, 7, "environment", &c.word); }, 0, 0, 0,
     false},
    {"ParseAlertGroupTypeReply", nothing,
     [](Ctx &c) { callhome_parse_alert_group_type_reply(kWordReply, sizeof kWordReply, &c.word); },
     0, 0, 0, false},

    // Client relay, service enable, result codes, privacy. The relay's
    // request is built and freed inside; the answer data comes from the
    // caller's allocator and is the caller's.
    {"SendClientMsg", relay_reply,
     [](Ctx &c) {
         const call_home_client_msg msg = {"profile", "text", kClientBody, sizeof kClientBody};
         (void)call_home_send_client_msg(-1, &msg, &c.data, &c.data_len, caller_alloc);
         c.buf = static_cast<uint8_t *>(c.data);
         c.len = c.data_len;
         c.data = nullptr;
     },
     2, 1, 1, true},
    {"ServiceTurnOn", word_reply, [](Ctx &) { (void)call_home_service_turn_on(-1); }, 0, 0, 0,
     false},
    {"ClientSendOneHttpMsg", nothing, [](Ctx &) { (void)call_home_client_send_one_http_msg(); }, 0,
     0, 0, false},
    {"ClientGetErrorString", nothing,
     [](Ctx &) { (void)call_home_client_get_error_string(CALL_HOME_CLIENT_ERR_IPC_CONNECT); }, 0, 0,
     0, false},
    {"RegCbForPrivacy", nothing,
     [](Ctx &) { (void)call_home_reg_cb_for_privacy(kCallerHandle, privacy_cb); }, 0, 0, 0, false},
    {"ProcessMsg", privacy_note, [](Ctx &c) { (void)call_home_process_msg(&c.msg); }, 0, 0, 0,
     false},
};

// Rows print by name (and no padding bytes are read).
void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class AllocationCount : public ::testing::TestWithParam<AllocCase> {
protected:
    void TearDown() override
    {
        callhome_info_free(ctx_.info);
        if (ctx_.fru != nullptr) {
            callhome::fru_info_free(ctx_.fru);
        }
        callhome_free_serv_info(ctx_.serv);
        g_free(ctx_.buf);
        g_free(ctx_.parsed);
        g_free(ctx_.data);
    }

    Ctx ctx_;
};

TEST_P(AllocationCount, MatchesTheTable)
{
    const AllocCase &c = GetParam();
    c.setup(ctx_);

    alloc::start();
    c.op(ctx_);
    const alloc::Window &w = alloc::stop();

    ASSERT_EQ(w.overflow, 0u) << "more blocks than the window tracks";
    EXPECT_EQ(w.allocations, c.allocations) << "blocks allocated";
    EXPECT_EQ(w.frees, c.frees) << "blocks freed";
    EXPECT_EQ(w.reallocations, 0u) << "a buffer was resized";
    EXPECT_EQ(w.live_count(), c.kept) << "blocks kept after the operation";

    if (c.hands_out_buffer) {
        size_t bytes = 0;
        ASSERT_TRUE(w.is_live(ctx_.buf, &bytes)) << "the caller's buffer is not the block kept";
        EXPECT_EQ(bytes, ctx_.len) << "the buffer is not exactly as long as the length returned";
    }
    if (ctx_.payload_len != 0) {
        // The send built its payload last, exactly as long as the encoding
        // gives, and freed it (kept == 0 above).
        ASSERT_GT(w.allocations, 0u);
        EXPECT_EQ(w.size_of(w.allocations - 1), ctx_.payload_len) << "payload block size";
    }
    EXPECT_EQ(alloc::quiet_transport_live_received(), 0) << "a received reply was not released";
    EXPECT_EQ(alloc::quiet_transport_bad_drops(), 0) << "a record was released twice";
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, AllocationCount, ::testing::ValuesIn(kCases), CaseName());

// A list element detached from its list is freed with its pair (the pair,
// both texts, the element) and nothing of the list it left.
TEST(NvListRelease, FreeingOneDetachedElementReleasesJustThatPair)
{
    alloc::start();
    GList *first = g_list_append(nullptr, callhome::nv_pair_new("a", "1"));
    first = g_list_append(first, callhome::nv_pair_new("b", "2"));
    GList *second = first->next;
    first->next = nullptr;
    second->prev = nullptr;
    const auto *a = static_cast<const callhome_nv_pair *>(first->data);
    const auto *b = static_cast<const callhome_nv_pair *>(second->data);
    const void *a_blocks[] = {first, a, a->name, a->value};
    const void *b_blocks[] = {second, b, b->name, b->value};
    callhome::callhome_nv_list_free(first);
    const alloc::Window &w = alloc::stop();

    size_t bytes = 0;
    for (const void *p : a_blocks) {
        EXPECT_FALSE(w.is_live(p, &bytes)) << "a block of the freed pair is still live";
    }
    for (const void *p : b_blocks) {
        EXPECT_TRUE(w.is_live(p, &bytes)) << "the other element's pair was freed with it";
    }
    EXPECT_EQ(w.live_count(), 4u);
    callhome::callhome_nv_list_free(second);
}

// The window itself: it sees GLib's allocations, frees and list elements,
// and nothing outside it.
TEST(CountingAllocator, SeesGlibAllocationsAndListElementsOnlyInsideTheWindow)
{
    void *before = g_malloc(8);
    alloc::start();
    void *a = g_malloc(24);
    char *s = g_strdup("abc");
    GList *l = g_list_prepend(nullptr, a);
    g_free(s);
    g_list_free(l);
    g_free(before);
    const alloc::Window &w = alloc::stop();
    g_free(a);

    EXPECT_EQ(w.allocations, 3u);
    EXPECT_EQ(w.size_of(0), 24u);
    EXPECT_EQ(w.size_of(1), 4u);
    EXPECT_EQ(w.frees, 3u); // s, l, and `before`, allocated outside
    EXPECT_EQ(w.live_count(), 1u);
}

} // namespace

// GLib 2.74 keeps list elements in its own slice magazines unless told to
// use malloc; the counts are taken with every block going through malloc,
// so the test re-executes itself with G_SLICE=always-malloc when it was
// started without it (GLib reads the setting when it is loaded). Listing
// the tests counts nothing and needs no re-execution; ctest lists them
// without the tests' environment, and in a cross build through an emulator
// that cannot follow an exec of the target's binary.
int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    const char *slice = std::getenv("G_SLICE");
    if (!listing && (slice == nullptr || std::strstr(slice, "always-malloc") == nullptr)) {
        setenv("G_SLICE", "always-malloc", 1);
        execv("/proc/self/exe", argv);
        std::perror("re-executing with G_SLICE=always-malloc");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
