// Client message relay and service enable, driven through libcallhome.so
// against the recording transport. Each test runs in a process of its own,
// so the library's session is unopened at the start of every test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <vector>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// Exercises the client message relay and the service enable, and checks the request bytes, the
// out-parameters and who releases what. RelayTest::SetUp resets the allocator and scripts the
// session's bind; a test then scripts its replies, makes the call and reads back what the
// transport recorded. Replies must be scripted before the call, since the operation sends and
// receives within it. Two handles run through the tests: requests go out on the library's own
// session, while the caller's handle serves to release the reply.
constexpr int32_t kLibrarySession = 23; // what the scripted bind returns
// Must differ from kLibrarySession, or a recorded handle would not show which of the two sessions
// was used.
constexpr int32_t kCaller = 5;          // the caller's own session handle
// Has to fit in one byte: memset stores the low byte, and the tests compare a single arena byte
// with the whole constant. Being non-zero, it also reveals a stray zero terminator.
constexpr uint32_t kFill = 0xCC;        // arena bytes the library must not touch

// The caller's allocator: hands out one static arena, so the test can see
// what was requested and that nothing was written past the answer.
struct Allocator {
    // The allocator callback receives a size and nothing else, so its records have to be static,
    // and reset() must run before each test.
    static inline int calls = 0;
    static inline uint32_t last_size = 0;
    // The longest scripted answer is 5 bytes, which leaves room to look at the byte behind it. A
    // reply row must stay below 64 bytes of data for that look to remain inside the arena.
    static inline uint8_t arena[64];

    static void reset()
    {
        calls = 0;
        last_size = 0;
        std::memset(arena, kFill, sizeof arena);
    }
    // Records the request before judging it, so a refused size shows up too. Size 0 returns the
    // arena like other sizes, which makes an answer without data a success with a non-null
    // pointer. Repeated calls return the same memory, so a second answer overwrites the first.
    static void *live(uint32_t size)
    {
        ++calls;
        last_size = size;
        // Without this check a copy of the requested size would run past the arena. ADD_FAILURE
        // marks the test as failed and lets it go on, with the null return acting as a failed
        // allocation.
        if (size > sizeof arena) {
            ADD_FAILURE() << "allocator asked for " << size << " bytes";
            return nullptr;
        }
        return arena;
    }
    // Returns null even for size 0, so a reply without data also ends in the no-memory result.
    static void *failing(uint32_t size)
    {
        ++calls;
        last_size = size;
        return nullptr;
    }
};

const uint8_t kBody[] = {0x78, 0x79, 0x7A};

// An address that faults when read: stands for a body the library must
// never touch.
const uint8_t *const kUnreadableBody = reinterpret_cast<const uint8_t *>(uintptr_t{16});

// Sentinels the out-parameters hold before the call.
int sentinel_target;
// The address of a real but unrelated object: it equals neither null, which the library stores on
// failure, nor the arena, which it stores on success. An out-parameter still holding it was not
// written.
void *const kDataSentinel = &sentinel_target;
constexpr uint32_t kLenSentinel = 0xDEADBEEFu;

class RelayTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        Allocator::reset();
        // Scripted in advance because the first operation of a test opens the library's session;
        // later operations in that test reuse it.
        vesk_test_script_bind(kLibrarySession);
    }

    // Passes the fixture's own out-parameters, so a second relay in one test overwrites the
    // results of the first.
    int relay(const call_home_client_msg &msg, call_home_alloc_fn alloc = Allocator::live,
              int32_t handle = kCaller)
    {
        return call_home_send_client_msg(handle, &msg, &data_, &len_, alloc);
    }

    // Handles through which the reply of the first receive was released.
    static std::vector<int32_t> reply_drop_handles()
    {
        // The reply is recognised by its record id, so drops of the sent record are passed over.
        // Needs at least one receive, and looks at the first one only. Comparing the result with a
        // one-element vector checks both the handle and that there was exactly one release.
        const uint64_t reply = nth(VESK_TEST_RECV).recv_record;
        std::vector<int32_t> handles;
        for (size_t i = 0; i < vesk_test_call_count(); ++i) {
            const vesk_test_call *c = vesk_test_call_at(i);
            if (c->kind == VESK_TEST_DROP && c->record == reply) {
                handles.push_back(c->handle);
            }
        }
        return handles;
    }

    // A failed ASSERT here returns from this helper and not from the test, which is enough to keep
    // the destination from being read when none was given. The record id must be non-zero, in
    // contrast to one-way sends, because an answer is awaited.
    static void expect_client_request(const vesk_test_call &c, uint32_t opcode)
    {
        EXPECT_EQ(c.handle, kLibrarySession);
        ASSERT_TRUE(c.dest_given);
        EXPECT_EQ(c.dest.node, 0xFE000000u);
        EXPECT_EQ(c.dest.ap, 0x58Du);
        EXPECT_EQ(c.opcode, opcode);
        EXPECT_NE(c.sent_record, 0u);
        EXPECT_FALSE(c.answers_given);
        EXPECT_EQ(c.flags, 0u);
    }

    void *data_ = kDataSentinel;
    uint32_t len_ = kLenSentinel;
};

const call_home_client_msg kExampleMsg = {"ab", "c", kBody, sizeof kBody};
// The shortest reply the relay accepts: status 0 and data length 0, both four bytes long.
const Bytes kEmptyAnswer = hex("00 00 00 00  00 00 00 00");

// ---- the request ---------------------------------------------------------

struct RequestCase {
    // The texts are C strings whose NUL counts towards their length field; the body is a byte
    // vector because it may contain zero bytes.
    const char *name;
    const char *text1;
    const char *text2;
    Bytes body;
    Bytes expected;
};
// Rows print as their names (never as raw bytes, padding included).
void PrintTo(const RequestCase &row, std::ostream *os) { *os << row.name; }

class RelayRequestTest : public RelayTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RelayRequestTest, IsSentByteForByteToTheClientEndpointOnTheLibrarySession)
{
    const RequestCase &c = GetParam();
    // The message struct borrows its pointers from the test parameter, which outlives the call.
    const call_home_client_msg msg = {c.text1, c.text2, c.body.data(),
                                      static_cast<uint32_t>(c.body.size())};
    script_reply(kEmptyAnswer);
    EXPECT_EQ(relay(msg), 0);

    // The first drop comes before the receive, so it releases the sent record once the token has
    // been taken. The second releases the reply.
    EXPECT_EQ(sequence(), "bind send token drop recv drop");
    EXPECT_STREQ(nth(VESK_TEST_BIND).bind_name, "callhome lib session");
    expect_client_request(send(), 0x4C402u);
    // For the documented example the length is 16 bytes of length fields, 3 + 2 for the texts, 9
    // for the third field, 3 for the body and 1 for the final zero: 34.
    EXPECT_EQ(send().len, c.expected.size());
    EXPECT_TRUE(SameBytes(c.expected, sent_payload()));
    EXPECT_EQ(nth(VESK_TEST_RECV).handle, kLibrarySession);
}

// Four big-endian lengths come first, then the four fields in the same order. The fourth length is
// one more than the caller's body length, because it counts the zero byte appended to the body.
// That byte is added even when the body has zeros inside, as in the binary row, where 4 body bytes
// give length 5.
INSTANTIATE_TEST_SUITE_P(
    Requests, RelayRequestTest,
    ::testing::Values(RequestCase{"documented_example", "ab", "c", hex("78 79 7A"),
                                  concat({
                                      hex("00 00 00 03"), // L1: "ab" and its NUL
                                      hex("00 00 00 02"), // L2: "c" and its NUL
                                      hex("00 00 00 09"), // length of the third field, always 9
                                      hex("00 00 00 04"), // B + 1
                                      hex("61 62 00"),    // text1
                                      hex("63 00"),       // text2
                                      cstr("obsolete"),   // third field
                                      hex("78 79 7A"),    // body
                                      hex("00"),          // zero byte after the body
                                  })},
                      RequestCase{"empty_text1_takes_its_nul", "", "c", hex("01"),
                                  concat({
                                      hex("00 00 00 01"), // L1: the NUL alone
                                      hex("00 00 00 02"), // L2
                                      hex("00 00 00 09"), // third field
                                      hex("00 00 00 02"), // B + 1
                                      hex("00"),          // text1, empty
                                      hex("63 00"),       // text2
                                      cstr("obsolete"),   // third field
                                      hex("01"),          // body
                                      hex("00"),          // zero byte after the body
                                  })},
                      RequestCase{"binary_body_copied_unchanged", "id", "https", hex("00 FF 00 80"),
                                  concat({
                                      hex("00 00 00 03"), // L1
                                      hex("00 00 00 06"), // L2
                                      hex("00 00 00 09"), // third field
                                      hex("00 00 00 05"), // B + 1
                                      cstr("id"),         // text1
                                      cstr("https"),      // text2
                                      cstr("obsolete"),   // third field
                                      hex("00 FF 00 80"), // body, inner zero bytes included
                                      hex("00"),          // zero byte after the body
                                  })}),
    CaseName());

// ---- argument checks -----------------------------------------------------

struct ArgCase {
    // The defaults form a valid call, so a row names just what it spoils. Designated initializers
    // must follow the order of these members.
    const char *name;
    const char *text1 = "ab";
    const char *text2 = "c";
    const uint8_t *body = kBody;
    uint32_t body_len = sizeof kBody;
    bool null_msg = false;
    bool null_data_out = false;
    bool null_len_out = false;
    bool null_alloc = false;
};
void PrintTo(const ArgCase &row, std::ostream *os) { *os << row.name; }

class RelayArgumentTest : public RelayTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(RelayArgumentTest, IsRefusedWithTwoBeforeAnythingIsWrittenOrSent)
{
    const ArgCase &c = GetParam();
    const call_home_client_msg msg = {c.text1, c.text2, c.body, c.body_len};
    // The null flags replace an argument at the call itself; msg is built either way. Both
    // out-parameters must keep their sentinels, so the check comes before the library's initial
    // null and 0 are stored.
    EXPECT_EQ(call_home_send_client_msg(
                  kCaller, c.null_msg ? nullptr : &msg, c.null_data_out ? nullptr : &data_,
                  c.null_len_out ? nullptr : &len_, c.null_alloc ? nullptr : Allocator::live),
              CALL_HOME_CLIENT_ERR_INVALID_PARAM);
    EXPECT_EQ(data_, kDataSentinel);
    EXPECT_EQ(len_, kLenSentinel);
    EXPECT_EQ(sequence(), ""); // not even the library session is opened
    EXPECT_EQ(Allocator::calls, 0);
}

// The text lengths here are 3 and 2, and 26 covers the length fields, the third field and the
// final zero. With a body of UINT32_MAX - 30 the sum is 4294967265 + 31 = 4294967296, which a
// 32-bit total would store as 0; with UINT32_MAX it would wrap to 30. Both must be refused without
// reading the body. An empty text2 is refused as well, whereas an empty text1 is a valid request.
INSTANTIATE_TEST_SUITE_P(Arguments, RelayArgumentTest,
                         ::testing::Values(ArgCase{.name = "null_alloc_fn", .null_alloc = true},
                                           ArgCase{.name = "null_data_out", .null_data_out = true},
                                           ArgCase{.name = "null_len_out", .null_len_out = true},
                                           ArgCase{.name = "null_msg", .null_msg = true},
                                           ArgCase{.name = "null_text1", .text1 = nullptr},
                                           ArgCase{.name = "null_text2", .text2 = nullptr},
                                           ArgCase{.name = "empty_text2", .text2 = ""},
                                           ArgCase{.name = "null_body", .body = nullptr},
                                           ArgCase{.name = "zero_body_len", .body_len = 0},
                                           // B + 3 + 2 + 26 is exactly 2^32: one byte too long.
                                           ArgCase{.name = "total_one_past_32_bits",
                                                   .body = kUnreadableBody,
                                                   .body_len = UINT32_MAX - 30},
                                           ArgCase{.name = "largest_body_len",
                                                   .body = kUnreadableBody,
                                                   .body_len = UINT32_MAX}),
                         CaseName());

// ---- the reply -----------------------------------------------------------

struct ReplyCase {
    // The defaults describe an accepted reply without data: status 0, one allocation of size 0 and
    // a non-null answer pointer. Rows for refused replies therefore have to set alloc_calls to 0
    // and data_null to true.
    const char *name;
    Bytes reply{};
    bool has_payload = true;
    bool alloc_fails = false;
    // The reply's status read as a signed number, or the library's own error code, which takes its
    // place when the reply is malformed or the allocation fails.
    int result = 0;
    int alloc_calls = 1;
    uint32_t alloc_size = 0;
    uint32_t len = 0; // length out-parameter afterwards
    bool data_null = false;
    Bytes data{}; // the answer buffer's contents
};
void PrintTo(const ReplyCase &row, std::ostream *os) { *os << row.name; }

class RelayReplyTest : public RelayTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RelayReplyTest, HandsOverTheAnswerAndReleasesTheReplyOnce)
{
    const ReplyCase &c = GetParam();
    if (c.has_payload) {
        script_reply(c.reply);
    } else {
        vesk_test_script_recv_reply(0, nullptr, 0);
    }
    EXPECT_EQ(relay(kExampleMsg, c.alloc_fails ? Allocator::failing : Allocator::live), c.result);

    EXPECT_EQ(Allocator::calls, c.alloc_calls);
    // The size is compared only after a call was made, because last_size is also 0 when the
    // allocator was not used.
    if (c.alloc_calls != 0) {
        EXPECT_EQ(Allocator::last_size, c.alloc_size);
    }
    // On failure this expects 0 and not the sentinel: once the arguments have been accepted, the
    // library writes both out-parameters whatever happens next.
    EXPECT_EQ(len_, c.len);
    if (c.data_null) {
        EXPECT_EQ(data_, nullptr);
    } else {
        // ASSERT, because the checks after it read the arena and mean nothing if the answer lies
        // elsewhere.
        ASSERT_EQ(data_, static_cast<void *>(Allocator::arena));
        EXPECT_TRUE(SameBytes(c.data, Bytes(Allocator::arena, Allocator::arena + c.len)));
        // For a five-byte answer this is arena[5]. In the row with surplus reply bytes it is
        // arena[2], which would hold 03 if everything carried had been copied.
        EXPECT_EQ(Allocator::arena[c.len], kFill) << "written past the answer";
    }
    // Holds for every row: a malformed reply or a failed allocation must still release the reply,
    // once, through the caller's handle.
    EXPECT_EQ(reply_drop_handles(), std::vector<int32_t>{kCaller});
}

// A reply is a status, a data length N and N bytes. It is refused when it is shorter than 8 bytes
// or when N exceeds what follows, such as 6 claimed with 5 carried; surplus bytes are tolerated.
// In n_all_ones, 8 + 0xFFFFFFFF wraps to 7, which is below the 9 bytes carried, so a check on the
// 32-bit sum would accept it. With a failing allocator the service's status is lost: status 3
// becomes the no-memory code.
INSTANTIATE_TEST_SUITE_P(
    Replies, RelayReplyTest,
    ::testing::Values(ReplyCase{.name = "status_7_with_five_bytes",
                                .reply = hex("00 00 00 07  00 00 00 05  11 22 33 44 55"),
                                .result = 7,
                                .alloc_size = 5,
                                .len = 5,
                                .data = hex("11 22 33 44 55")},
                      ReplyCase{.name = "no_data_live_allocator",
                                .reply = hex("00 00 00 00  00 00 00 00"),
                                .result = 0,
                                .alloc_size = 0},
                      ReplyCase{.name = "status_20_passed_through",
                                .reply = hex("00 00 00 14  00 00 00 00"),
                                .result = 20},
                      ReplyCase{.name = "status_all_ones_passed_through",
                                .reply = hex("FF FF FF FF  00 00 00 01  AB"),
                                .result = -1,
                                .alloc_size = 1,
                                .len = 1,
                                .data = hex("AB")},
                      ReplyCase{.name = "bytes_after_the_answer_not_handed_over",
                                .reply = hex("00 00 00 00  00 00 00 02  01 02  03 04"),
                                .result = 0,
                                .alloc_size = 2,
                                .len = 2,
                                .data = hex("01 02")},
                      ReplyCase{.name = "no_data_failing_allocator",
                                .reply = hex("00 00 00 00  00 00 00 00"),
                                .alloc_fails = true,
                                .result = CALL_HOME_CLIENT_ERR_NO_MEMORY,
                                .alloc_size = 0,
                                .data_null = true},
                      ReplyCase{.name = "data_failing_allocator",
                                .reply = hex("00 00 00 03  00 00 00 05  11 22 33 44 55"),
                                .alloc_fails = true,
                                .result = CALL_HOME_CLIENT_ERR_NO_MEMORY,
                                .alloc_size = 5,
                                .data_null = true},
                      // Replies that cannot be trusted: nothing is allocated or handed over.
                      ReplyCase{.name = "no_payload",
                                .has_payload = false,
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true},
                      ReplyCase{.name = "seven_bytes",
                                .reply = hex("00 00 00 00  00 00 00"),
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true},
                      ReplyCase{.name = "status_alone",
                                .reply = hex("00 00 00 07"),
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true},
                      ReplyCase{.name = "n_one_more_than_carried",
                                .reply = hex("00 00 00 00  00 00 00 06  11 22 33 44 55"),
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true},
                      ReplyCase{.name = "n_claimed_without_data",
                                .reply = hex("00 00 00 07  00 00 00 01"),
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true},
                      // 8 + N wraps in 32 bits; must still count as too long.
                      ReplyCase{.name = "n_all_ones",
                                .reply = hex("00 00 00 00  FF FF FF FF  01"),
                                .result = CALL_HOME_CLIENT_ERR_IPC_CONNECT,
                                .alloc_calls = 0,
                                .data_null = true}),
    CaseName());

// Does not even open the library's session, so the recorded sequence is empty rather than a lone
// bind.
TEST_F(RelayTest, SendOneHttpMsgSendsNothingAndReturnsZero)
{
    EXPECT_EQ(call_home_client_send_one_http_msg(), 0);
    EXPECT_EQ(sequence(), "");
}

// ---- exchange failures ----------------------------------------------------

// Each transport step failing in turn (14, with 0 and null and the
// allocator not called, and nothing released through the caller's handle;
// the result unchanged when only a release fails) is swept, for both
// operations, in tests/faults/fault_sweep_test.cpp.

// ---- the caller's handle only releases the reply --------------------------

struct HandleCase {
    const char *name;
    int32_t handle;
};
void PrintTo(const HandleCase &row, std::ostream *os) { *os << row.name; }

// Shared by the relay and the service enable suites. The values differ from both kLibrarySession
// and kCaller, so a handle that was swapped for one of those would show.
const auto kCallerHandles = ::testing::Values(
    HandleCase{"minus_one", -1}, HandleCase{"other_session", 41}, HandleCase{"other_negative", -9});

class RelayHandleTest : public RelayTest, public ::testing::WithParamInterface<HandleCase> {};

// A caller handle of -1 is not translated to the library's session: the request goes out on 23,
// while the reply is still released through -1.
TEST_P(RelayHandleTest, ReachesOnlyTheReleaseOfTheReply)
{
    script_reply(kEmptyAnswer);
    EXPECT_EQ(relay(kExampleMsg, Allocator::live, GetParam().handle), 0);
    EXPECT_EQ(send().handle, kLibrarySession);
    EXPECT_EQ(reply_drop_handles(), std::vector<int32_t>{GetParam().handle});
}

INSTANTIATE_TEST_SUITE_P(Handles, RelayHandleTest, kCallerHandles, CaseName());

class ServiceEnableHandleTest : public RelayTest,
                                public ::testing::WithParamInterface<HandleCase> {};

TEST_P(ServiceEnableHandleTest, ReachesOnlyTheReleaseOfTheReply)
{
    // The status alone is a complete reply here, whereas the relay refuses a reply of four bytes.
    script_reply(hex("00 00 00 00"));
    EXPECT_EQ(call_home_service_turn_on(GetParam().handle), 0);
    EXPECT_EQ(send().handle, kLibrarySession);
    EXPECT_EQ(reply_drop_handles(), std::vector<int32_t>{GetParam().handle});
}

INSTANTIATE_TEST_SUITE_P(Handles, ServiceEnableHandleTest, kCallerHandles, CaseName());

TEST_F(RelayTest, RelayAndServiceEnableShareOneLibrarySession)
{
    // Replies are handed out in the order they are scripted, so the eight-byte one for the relay
    // has to come first; the relay would refuse the four-byte one.
    script_reply(kEmptyAnswer);
    script_reply(hex("00 00 00 00"));
    EXPECT_EQ(relay(kExampleMsg), 0);
    EXPECT_EQ(call_home_service_turn_on(kCaller), 0);
    // A single bind at the front: the second operation starts directly with its send, on the
    // session that the relay opened.
    EXPECT_EQ(sequence(), "bind send token drop recv drop send token drop recv drop");
    EXPECT_EQ(send(1).handle, kLibrarySession);
}

// ---- service enable ------------------------------------------------------

TEST_F(RelayTest, ServiceEnableSendsAnEmptyRequest)
{
    script_reply(hex("00 00 00 00"));
    EXPECT_EQ(call_home_service_turn_on(kCaller), 0);
    EXPECT_EQ(sequence(), "bind send token drop recv drop");
    expect_client_request(send(), 0x4C401u);
    // The request has no payload at all, which the transport records separately from a payload of
    // length 0.
    EXPECT_FALSE(send().payload_given);
    EXPECT_EQ(send().len, 0u);
}

// Unlike the relay's rows these are filled by position, so the order of the members matters to the
// table below.
struct EnableCase {
    const char *name;
    Bytes reply{};
    bool has_payload;
    int result;
};
void PrintTo(const EnableCase &row, std::ostream *os) { *os << row.name; }

class ServiceEnableReplyTest : public RelayTest,
                               public ::testing::WithParamInterface<EnableCase> {};

// The reply is released through the caller's handle even when it is too short to hold a status.
TEST_P(ServiceEnableReplyTest, ReturnsTheStatusAndReleasesTheReplyOnce)
{
    const EnableCase &c = GetParam();
    if (c.has_payload) {
        script_reply(c.reply);
    } else {
        vesk_test_script_recv_reply(0, nullptr, 0);
    }
    EXPECT_EQ(call_home_service_turn_on(kCaller), c.result);
    EXPECT_EQ(reply_drop_handles(), std::vector<int32_t>{kCaller});
}

// Four bytes are needed and read high byte first, so 80 00 00 01 is -2147483647, or INT_MIN + 1;
// read the other way round it would be 16777344. Bytes behind the status are ignored, so 00 00 00
// 0D 99 99 is 13. With three bytes or no payload there is no status to return, and the connection
// error takes its place.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceEnableReplyTest,
    ::testing::Values(
        EnableCase{"ok", hex("00 00 00 00"), true, 0},
        EnableCase{"feature_disabled", hex("00 00 00 03"), true, 3},
        EnableCase{"status_20_passed_through", hex("00 00 00 14"), true, 20},
        EnableCase{"status_all_ones_passed_through", hex("FF FF FF FF"), true, -1},
        EnableCase{"high_byte_read_first", hex("80 00 00 01"), true, INT_MIN + 1},
        EnableCase{"bytes_after_the_status_ignored", hex("00 00 00 0D  99 99"), true, 13},
        EnableCase{"three_bytes", hex("00 00 07"), true, CALL_HOME_CLIENT_ERR_IPC_CONNECT},
        EnableCase{"no_payload", {}, false, CALL_HOME_CLIENT_ERR_IPC_CONNECT}),
    CaseName());

} // namespace
