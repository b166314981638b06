// Fault sweep: every exported operation that talks to the transport, with
// each of its transport steps failing in turn.
//
// For each row the operation first runs with every step succeeding; the
// calls it made (bind, send, token, receive, each release, subscription)
// are its steps. Then it runs once per step with that step failing and all
// others succeeding, and every run is checked for the documented result,
// for the calls that follow the failure (a failed release changes nothing
// else; after any other failure only releases follow), for the transport's
// books (every received reply released exactly once, through the caller's
// handle; every sent request with a token released once, through the handle
// it was sent on, one without never; nothing released twice), for the
// caller's reply buffer (written within its bounds, the text terminated
// whatever the buffer held before) and, in the sanitizer and valgrind runs,
// for heap leaks. New steps in an operation are swept without touching the
// table.
//
// The library's session state is process-wide and never reset, and a bind
// happens only in a process whose library session is not open yet. So every
// run is made in a forked child of a test process that never runs an
// operation itself: each run starts with no library session, and the child
// reports what it saw through shared memory. The child ends with exit(), so
// the leak checkers examine it; a child that leaks, crashes or trips a
// sanitizer fails the test through its exit status.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "callhome.h"
#include "transport_fixture.h"

using namespace callhome_test;

namespace {

// What a step of an operation is, told apart by the call's kind and, for a
// release, by which record it releases.
enum class Step { Bind, Send, Token, Recv, ReleaseSent, ReleaseReply, ReleaseOther, Subscribe };

const char *step_name(Step s)
{
    switch (s) {
    case Step::Bind: return "bind";
    case Step::Send: return "send";
    case Step::Token: return "token";
    case Step::Recv: return "receive";
    case Step::ReleaseSent: return "release of the sent request";
    case Step::ReleaseReply: return "release of the reply";
    case Step::ReleaseOther: return "release of an unknown record";
    case Step::Subscribe: return "subscription";
    }
    return "?";
}

bool is_release(Step s)
{
    return s == Step::ReleaseSent || s == Step::ReleaseReply || s == Step::ReleaseOther;
}

// The step that fails: the `occurrence`-th call (from 0) of `kind`.
struct Fault {
    vesk_test_call_kind kind;
    size_t occurrence;
    Step step;
};

constexpr size_t kMaxSteps = 32;

// What a child run reports. Plain data in shared memory.
struct Observed {
    bool ran;
    // The operation's own results, where it has them.
    int64_t result;
    uint8_t status[4];
    char text[sizeof(callhome_reply::text)];
    bool reply_guard_intact; // nothing written past the caller's reply buffer
    uint32_t answer_len;
    bool answer_null;
    bool answer_matches;
    int alloc_calls;
    int callback_calls;
    uint16_t callback_value;
    // The library's transport calls (the caller's own clean-up excluded).
    size_t steps;
    Step step[kMaxSteps];
    vesk_test_call_kind kind[kMaxSteps];
    char books[512]; // release problems found, empty when the books balance
    // After the caller's clean-up.
    size_t live_received;
    size_t live_sent;
    size_t bad_drops;
};

// ---- How the transport answers -------------------------------------------

constexpr int32_t kBindOk = 7;    // the library's session
constexpr int32_t kSendOk = 0x51; // a send's success value, handed on unchanged
constexpr int32_t kDropOk = 0x33; // a release's success value
constexpr int32_t kSubscribeOk = 0x44;
constexpr int32_t kCallerHandle = 5;
constexpr size_t kSpare = 8; // successes queued after the failing call

// The service's answers: a status reply (status 5, text "done"), an
// alert-group result (42), a relay answer (status 7, three bytes "abc") and
// a service-enable status (9).
enum class Reply { None, Status, ResultWord, Relay, Enable };

Bytes reply_payload(Reply r)
{
    switch (r) {
    case Reply::None: return {};
    case Reply::Status: return be32(5) + cstr("done");
    case Reply::ResultWord: return be32(42);
    case Reply::Relay: return be32(7) + be32(3) + text("abc");
    case Reply::Enable: return be32(9);
    }
    return {};
}

// Queues `before` successes, the failure when this kind fails, then spares.
template <typename Ok, typename Fail>
void queue(vesk_test_call_kind kind, const Fault *fault, Ok ok, Fail fail)
{
    const bool fails = fault != nullptr && fault->kind == kind;
    const size_t before = fails ? fault->occurrence : 0;
    for (size_t i = 0; i < before; ++i) {
        ok(i);
    }
    if (fails) {
        fail();
    }
    for (size_t i = 0; i < kSpare; ++i) {
        ok(before + 1 + i);
    }
}

void script_transport(const Fault *fault, Reply reply)
{
    const Bytes answer = reply_payload(reply);
    queue(
        VESK_TEST_BIND, fault, [](size_t) { vesk_test_script_bind(kBindOk); },
        [] { vesk_test_script_bind(-1); });
    queue(
        VESK_TEST_SEND, fault, [](size_t) { vesk_test_script_send(kSendOk); },
        [] { vesk_test_script_send(-1); });
    // Tokens are handed out at the sends that ask for a record, in order.
    queue(
        VESK_TEST_TOKEN_GET, fault,
        [](size_t i) { vesk_test_script_token(static_cast<uint32_t>(100 + i)); },
        [] { vesk_test_script_token(0); });
    queue(
        VESK_TEST_RECV, fault,
        [&](size_t) {
            vesk_test_script_recv_reply(0, answer.data(), static_cast<uint32_t>(answer.size()));
        },
        [] { vesk_test_script_recv_fail(); });
    queue(
        VESK_TEST_DROP, fault, [](size_t) { vesk_test_script_drop(kDropOk); },
        [] { vesk_test_script_drop(-1); });
    queue(
        VESK_TEST_OPTIONS_SET, fault, [](size_t) { vesk_test_script_options_set(kSubscribeOk); },
        [] { vesk_test_script_options_set(-1); });
}

// ---- The operations --------------------------------------------------------

// The caller's reply buffer, followed by guard bytes, all filled with a
// pattern first: a missing write and a write past the buffer both show.
struct ReplyBuffer {
    static constexpr uint8_t kPattern = 0xAA;
    callhome_reply reply;
    uint8_t guard[64];

    ReplyBuffer() { memset(this, kPattern, sizeof *this); }
    bool guard_intact() const
    {
        for (uint8_t b : guard) {
            if (b != kPattern) {
                return false;
            }
        }
        return true;
    }
};
static_assert(offsetof(ReplyBuffer, guard) == sizeof(callhome_reply));

// A run of one operation in the child. `library_done()` marks the end of
// the library's calls, before the caller releases what belongs to it.
struct Run {
    int32_t handle;
    Observed *o;
    size_t library_calls = SIZE_MAX;

    void library_done() { library_calls = vesk_test_call_count(); }

    void reply_into(const ReplyBuffer &r)
    {
        memcpy(o->status, r.reply.status, 4);
        memcpy(o->text, r.reply.text, sizeof o->text);
        o->reply_guard_intact = r.guard_intact();
    }
};

callhome_info *sample_record()
{
    callhome_info *info = callhome_info_initialize("SWEEP_ALERT");
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "slot", "2");
    callhome_add_fru_info(info, fru);
    callhome_add_info(info, "detail", "value");
    return info;
}

callhome_serv_info *sample_serv_info()
{
    callhome_serv_info *info = callhome_serv_info_initialize("sweep service");
    callhome_add_serv_info_nv_pair(info, "k", "v");
    return info;
}

int alloc_calls = 0;
void *sweep_alloc(uint32_t n)
{
    ++alloc_calls;
    return malloc(n == 0 ? 1 : n);
}

int callback_calls = 0;
uint16_t callback_value = 0;
void sweep_callback(uint16_t value)
{
    ++callback_calls;
    callback_value = value;
}

void run_clear_config(Run &r) { r.o->result = callhome_clear_config(r.handle); }

void run_alert_info_send(Run &r, bool with_reply)
{
    callhome_info *info = sample_record();
    ReplyBuffer reply;
    callhome_alert_info_send(r.handle, info, with_reply ? &reply.reply : nullptr);
    callhome_info_free(info);
    if (with_reply) {
        r.reply_into(reply);
    }
}
void run_alert_info_send_no_reply(Run &r) { run_alert_info_send(r, false); }
void run_alert_info_send_reply(Run &r) { run_alert_info_send(r, true); }

void run_call_home_alert_no_reply(Run &r)
{
    call_home_alert(r.handle, "SWEEP", "sweeper", "a test alert", nullptr);
}
void run_call_home_alert_reply(Run &r)
{
    ReplyBuffer reply;
    call_home_alert(r.handle, "SWEEP", "sweeper", "a test alert", &reply.reply);
    r.reply_into(reply);
}

void run_syslog_alert(Run &r)
{
    r.o->result = callhome_syslog_alert(r.handle, "kern", 3, "disk almost full");
}

void run_alert_request_reply(Run &r)
{
    vesk_msg request;
    const Bytes asked = text("send me your alert");
    vesk_test_make_received(&request, 0x1234, asked.data(), static_cast<uint32_t>(asked.size()));
    callhome_info *info = sample_record();
    r.o->result = callhome_alert_request_reply(r.handle, &request, info);
    r.library_done();
    callhome_info_free(info);
    vesk_drop(r.handle, &request); // the request stays the caller's
}

void run_send_serv_info(Run &r, bool with_reply)
{
    static const uint8_t kPayload[] = {'x', 0, 0, 0, 0, 0};
    ReplyBuffer reply;
    r.o->result =
        send_serv_info_vesk(r.handle, kPayload, sizeof kPayload, CALLHOME_OPC_SERV_INFO_UPDATE,
                            with_reply ? &reply.reply : nullptr);
    if (with_reply) {
        r.reply_into(reply);
    }
}
void run_send_serv_info_no_reply(Run &r) { run_send_serv_info(r, false); }
void run_send_serv_info_reply(Run &r) { run_send_serv_info(r, true); }

void run_update_serv_info(Run &r, bool with_reply)
{
    callhome_serv_info *info = sample_serv_info();
    ReplyBuffer reply;
    callhome_update_serv_info(r.handle, info, with_reply ? &reply.reply : nullptr);
    callhome_free_serv_info(info);
    if (with_reply) {
        r.reply_into(reply);
    }
}
void run_update_serv_info_no_reply(Run &r) { run_update_serv_info(r, false); }
void run_update_serv_info_reply(Run &r) { run_update_serv_info(r, true); }

void run_delete_serv_info(Run &r, bool with_reply)
{
    ReplyBuffer reply;
    callhome_delete_serv_info(r.handle, "sweep service", with_reply ? &reply.reply : nullptr);
    if (with_reply) {
        r.reply_into(reply);
    }
}
void run_delete_serv_info_no_reply(Run &r) { run_delete_serv_info(r, false); }
void run_delete_serv_info_reply(Run &r) { run_delete_serv_info(r, true); }

// The _nb forms leave the sent request to the caller, who releases it.
void run_update_serv_info_nb(Run &r)
{
    callhome_serv_info *info = sample_serv_info();
    vesk_msg sent{};
    r.o->result = callhome_update_serv_info_nb(r.handle, info, &sent);
    r.library_done();
    callhome_free_serv_info(info);
    if (r.o->result != -1) {
        vesk_drop(r.handle, &sent);
    }
}

void run_delete_serv_info_nb(Run &r)
{
    vesk_msg sent{};
    r.o->result = callhome_delete_serv_info_nb(r.handle, "sweep service", &sent);
    r.library_done();
    if (r.o->result != -1) {
        vesk_drop(r.handle, &sent);
    }
}

void run_alert_group_type(Run &r, bool add)
{
    uint32_t result = 0x5A5A5A5Au;
    if (add) {
        callhome_add_alert_group_type(r.handle, 12, "sweep group", &result);
    } else {
        callhome_delete_alert_group_type(r.handle, 12, "sweep group", &result);
    }
    r.o->result = result;
}
void run_add_alert_group_type(Run &r) { run_alert_group_type(r, true); }
void run_delete_alert_group_type(Run &r) { run_alert_group_type(r, false); }

void run_send_client_msg(Run &r)
{
    static const uint8_t kBody[] = {'b', 'o', 'd', 'y'};
    const call_home_client_msg msg = {"one", "two", kBody, sizeof kBody};
    void *data = &alloc_calls; // neither null nor an answer: must be overwritten
    uint32_t len = 0xDEADBEEFu;
    alloc_calls = 0;
    r.o->result = call_home_send_client_msg(r.handle, &msg, &data, &len, sweep_alloc);
    r.o->answer_len = len;
    r.o->answer_null = data == nullptr;
    r.o->answer_matches =
        data != nullptr && data != &alloc_calls && len == 3 && memcmp(data, "abc", 3) == 0;
    r.o->alloc_calls = alloc_calls;
    if (data != &alloc_calls) {
        free(data);
    }
}

void run_service_turn_on(Run &r) { r.o->result = call_home_service_turn_on(r.handle); }

// Subscribes, then hands the library a notification carrying 258, as the
// caller's receive loop would.
void run_reg_cb_for_privacy(Run &r)
{
    callback_calls = 0;
    r.o->result = call_home_reg_cb_for_privacy(r.handle, sweep_callback);
    r.library_done();
    vesk_msg note;
    const Bytes value = hex("00 00 01 02");
    vesk_test_make_received(&note, CALLHOME_OPC_PRIVACY_NOTIFY, value.data(),
                            static_cast<uint32_t>(value.size()));
    call_home_process_msg(&note);
    vesk_drop(r.handle, &note);
    r.o->callback_calls = callback_calls;
    r.o->callback_value = callback_value;
}

// ---- Documented results ------------------------------------------------------

// How an operation reports. The failing step decides the expected result:
//   Nothing        reports nothing (sends without a reply buffer)
//   SendResult     the send's result: -1 on any failure, else kSendOk
//   StatusReply    FF FF FF FF and "" when the request/reply exchange fails
//                  (bind, send, token, receive, release of the sent request);
//                  the service's status and text otherwise, also when the
//                  release of the reply fails (not reported)
//   ServInfoReply  as StatusReply, and the result -1 when the exchange fails
//                  or the release of the reply fails, else that release's
//                  result
//   ResultWord     CALLHOME_ERR_IPC when the exchange fails, else the
//                  service's result
//   Relay          14, 0 and null, allocator not called, when the client
//                  exchange fails (bind, send, token, receive; the release
//                  of its sent request is not looked at); else the status
//                  with the answer data
//   Enable         14 when the client exchange fails, else the status
//   Subscription   -1 and no callback when the subscription fails, else the
//                  subscription's result and the callback called
enum class Reports {
    Nothing,
    SendResult,
    StatusReply,
    ServInfoReply,
    ResultWord,
    Relay,
    Enable,
    Subscription
};

struct SweepCase {
    const char *name;
    int32_t handle;
    void (*run)(Run &);
    Reports reports;
    Reply reply;
};

// gtest prints a failing row by name (its raw bytes include padding).
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

bool exchange_fails(const Fault *f) { return f != nullptr && f->step != Step::ReleaseReply; }

bool client_exchange_fails(const Fault *f)
{
    return f != nullptr && f->step != Step::ReleaseReply && f->step != Step::ReleaseSent;
}

void expect_status(const Observed &o, bool failed)
{
    EXPECT_TRUE(o.reply_guard_intact) << "wrote past the caller's reply buffer";
    const size_t len = strnlen(o.text, sizeof o.text);
    ASSERT_LT(len, sizeof o.text) << "the reply text was left unterminated";
    const std::string text(o.text, len);
    if (failed) {
        EXPECT_TRUE(SameBytes(hex("FF FF FF FF"), Bytes(o.status, o.status + 4)));
        EXPECT_EQ(text, "");
    } else {
        EXPECT_TRUE(SameBytes(be32(5), Bytes(o.status, o.status + 4)));
        EXPECT_EQ(text, "done");
    }
}

void expect_documented_result(const SweepCase &c, const Fault *f, const Observed &o)
{
    switch (c.reports) {
    case Reports::Nothing: break;
    case Reports::SendResult: EXPECT_EQ(o.result, f != nullptr ? -1 : kSendOk); break;
    case Reports::StatusReply: expect_status(o, exchange_fails(f)); break;
    case Reports::ServInfoReply:
        expect_status(o, exchange_fails(f));
        EXPECT_EQ(o.result, f != nullptr ? -1 : kDropOk);
        break;
    case Reports::ResultWord:
        EXPECT_EQ(o.result, exchange_fails(f) ? int64_t{CALLHOME_ERR_IPC} : 42);
        break;
    case Reports::Relay:
        if (client_exchange_fails(f)) {
            EXPECT_EQ(o.result, CALL_HOME_CLIENT_ERR_IPC_CONNECT);
            EXPECT_EQ(o.answer_len, 0u);
            EXPECT_TRUE(o.answer_null);
            EXPECT_EQ(o.alloc_calls, 0);
        } else {
            EXPECT_EQ(o.result, 7);
            EXPECT_TRUE(o.answer_matches);
            EXPECT_EQ(o.alloc_calls, 1);
        }
        break;
    case Reports::Enable:
        EXPECT_EQ(o.result, client_exchange_fails(f) ? CALL_HOME_CLIENT_ERR_IPC_CONNECT : 9);
        break;
    case Reports::Subscription:
        if (f != nullptr) {
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(o.callback_calls, 0);
        } else {
            EXPECT_EQ(o.result, kSubscribeOk);
            EXPECT_EQ(o.callback_calls, 1);
            EXPECT_EQ(o.callback_value, 258);
        }
        break;
    }
}

// A row's handle is -1 (the library's session, bound on first use) or the
// caller's own session (no bind; a reply is released through it). Rows of
// an operation on both handles sweep both paths.
const SweepCase kCases[] = {
    {"ClearConfig", -1, run_clear_config, Reports::SendResult, Reply::None},
    {"ClearConfigCallerHandle", kCallerHandle, run_clear_config, Reports::SendResult, Reply::None},
    {"AlertInfoSendNoReply", -1, run_alert_info_send_no_reply, Reports::Nothing, Reply::None},
    {"AlertInfoSendReply", -1, run_alert_info_send_reply, Reports::StatusReply, Reply::Status},
    {"CallHomeAlertNoReply", -1, run_call_home_alert_no_reply, Reports::Nothing, Reply::None},
    {"CallHomeAlertNoReplyCallerHandle", kCallerHandle, run_call_home_alert_no_reply,
     Reports::Nothing, Reply::None},
    {"CallHomeAlertReply", -1, run_call_home_alert_reply, Reports::StatusReply, Reply::Status},
    {"CallHomeAlertReplyCallerHandle", kCallerHandle, run_call_home_alert_reply,
     Reports::StatusReply, Reply::Status},
    {"SyslogAlert", -1, run_syslog_alert, Reports::SendResult, Reply::None},
    {"SyslogAlertCallerHandle", kCallerHandle, run_syslog_alert, Reports::SendResult, Reply::None},
    {"AlertRequestReply", kCallerHandle, run_alert_request_reply, Reports::SendResult, Reply::None},
    {"SendServInfoNoReply", -1, run_send_serv_info_no_reply, Reports::SendResult, Reply::None},
    {"SendServInfoNoReplyCallerHandle", kCallerHandle, run_send_serv_info_no_reply,
     Reports::SendResult, Reply::None},
    {"SendServInfoReply", -1, run_send_serv_info_reply, Reports::ServInfoReply, Reply::Status},
    {"SendServInfoReplyCallerHandle", kCallerHandle, run_send_serv_info_reply,
     Reports::ServInfoReply, Reply::Status},
    {"UpdateServInfoNoReply", -1, run_update_serv_info_no_reply, Reports::Nothing, Reply::None},
    {"UpdateServInfoReply", -1, run_update_serv_info_reply, Reports::StatusReply, Reply::Status},
    {"UpdateServInfoReplyCallerHandle", kCallerHandle, run_update_serv_info_reply,
     Reports::StatusReply, Reply::Status},
    {"UpdateServInfoNb", kCallerHandle, run_update_serv_info_nb, Reports::SendResult, Reply::None},
    {"DeleteServInfoNoReply", -1, run_delete_serv_info_no_reply, Reports::Nothing, Reply::None},
    {"DeleteServInfoReply", -1, run_delete_serv_info_reply, Reports::StatusReply, Reply::Status},
    {"DeleteServInfoNb", -1, run_delete_serv_info_nb, Reports::SendResult, Reply::None},
    {"DeleteServInfoNbCallerHandle", kCallerHandle, run_delete_serv_info_nb, Reports::SendResult,
     Reply::None},
    {"AddAlertGroupType", -1, run_add_alert_group_type, Reports::ResultWord, Reply::ResultWord},
    {"AddAlertGroupTypeCallerHandle", kCallerHandle, run_add_alert_group_type, Reports::ResultWord,
     Reply::ResultWord},
    {"DeleteAlertGroupType", -1, run_delete_alert_group_type, Reports::ResultWord,
     Reply::ResultWord},
    {"DeleteAlertGroupTypeCallerHandle", kCallerHandle, run_delete_alert_group_type,
     Reports::ResultWord, Reply::ResultWord},
    {"SendClientMsg", kCallerHandle, run_send_client_msg, Reports::Relay, Reply::Relay},
    {"ServiceTurnOn", kCallerHandle, run_service_turn_on, Reports::Enable, Reply::Enable},
    {"RegCbForPrivacy", kCallerHandle, run_reg_cb_for_privacy, Reports::Subscription, Reply::None},
};

// ---- The child's side ----------------------------------------------------------

Step classify(size_t index, size_t library_calls)
{
    const vesk_test_call &c = *vesk_test_call_at(index);
    switch (c.kind) {
    case VESK_TEST_BIND: return Step::Bind;
    case VESK_TEST_SEND: return Step::Send;
    case VESK_TEST_TOKEN_GET: return Step::Token;
    case VESK_TEST_RECV: return Step::Recv;
    case VESK_TEST_OPTIONS_SET: return Step::Subscribe;
    case VESK_TEST_DROP: break;
    }
    for (size_t i = 0; i < library_calls; ++i) {
        const vesk_test_call &earlier = *vesk_test_call_at(i);
        if (earlier.kind == VESK_TEST_SEND && earlier.sent_record != 0 &&
            earlier.sent_record == c.record) {
            return Step::ReleaseSent;
        }
        if (earlier.kind == VESK_TEST_RECV && earlier.recv_record != 0 &&
            earlier.recv_record == c.record) {
            return Step::ReleaseReply;
        }
    }
    return Step::ReleaseOther;
}

// The library's releases of `record` among its calls, and through which
// handles.
size_t releases_of(uint64_t record, size_t library_calls, int32_t handle, bool *wrong_handle)
{
    size_t n = 0;
    for (size_t i = 0; i < library_calls; ++i) {
        const vesk_test_call &c = *vesk_test_call_at(i);
        if (c.kind == VESK_TEST_DROP && c.record == record) {
            ++n;
            *wrong_handle = *wrong_handle || c.handle != handle;
        }
    }
    return n;
}

constexpr int32_t kNoSend = INT32_MIN;

// The handle of the send, among the first `before` calls, that filled the
// sent record `record`; kNoSend when none did.
int32_t sent_on(uint64_t record, size_t before)
{
    for (size_t i = before; i-- > 0;) {
        const vesk_test_call &c = *vesk_test_call_at(i);
        if (c.kind == VESK_TEST_SEND && c.sent_record == record) {
            return c.handle;
        }
    }
    return kNoSend;
}

void check_books(size_t library_calls, int32_t handle, Observed *o)
{
    std::string problems;
    for (size_t i = 0; i < library_calls; ++i) {
        const vesk_test_call &c = *vesk_test_call_at(i);
        bool wrong_handle = false;
        if (c.kind == VESK_TEST_RECV && c.recv_record != 0) {
            const size_t n = releases_of(c.recv_record, library_calls, handle, &wrong_handle);
            if (n != 1) {
                problems += "reply released " + std::to_string(n) + " times; ";
            }
            if (wrong_handle) {
                problems += "reply released through another handle than the caller's; ";
            }
        }
        // A request with a token is released once, through the handle it
        // was sent on; one without a token is never released.
        if (c.kind == VESK_TEST_TOKEN_GET) {
            const int32_t send_handle = sent_on(c.record, i);
            if (send_handle == kNoSend) {
                problems += "a token read of a record no send filled; ";
            }
            const size_t n = releases_of(c.record, library_calls, send_handle, &wrong_handle);
            if (n != (c.result != 0 ? 1u : 0u)) {
                problems += "sent request with token " + std::to_string(c.result) + " released " +
                            std::to_string(n) + " times; ";
            }
            if (wrong_handle) {
                problems += "sent request released through another handle than its send's; ";
            }
        }
    }
    snprintf(o->books, sizeof o->books, "%s", problems.c_str());
}

[[noreturn]] void child_run(const SweepCase &c, const Fault *fault, Observed *o)
{
    vesk_test_reset();
    script_transport(fault, c.reply);
    Run run{c.handle, o};
    c.run(run);
    const size_t library_calls =
        run.library_calls != SIZE_MAX ? run.library_calls : vesk_test_call_count();

    o->steps = library_calls < kMaxSteps ? library_calls : kMaxSteps;
    for (size_t i = 0; i < o->steps; ++i) {
        o->kind[i] = vesk_test_call_at(i)->kind;
        o->step[i] = classify(i, library_calls);
    }
    check_books(library_calls, c.handle, o);
    o->live_received = vesk_test_live_received();
    o->live_sent = vesk_test_live_sent();
    o->bad_drops = vesk_test_bad_drops();
    o->ran = true;
    vesk_test_reset();
    fflush(nullptr);
    exit(0); // not _exit: the leak checkers run at exit
}

// Runs the case in a forked child; false when the child did not end well.
bool run_in_child(const SweepCase &c, const Fault *fault, Observed *o)
{
    memset(o, 0, sizeof *o);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) {
        child_run(c, fault, o);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid failed";
        return false;
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the run died of signal " << WTERMSIG(status) << " (see its output)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the run exited with " << WEXITSTATUS(status)
                      << " (a leak or a sanitizer report: see its output)";
        return false;
    }
    EXPECT_TRUE(o->ran);
    return o->ran;
}

// ---- The sweep ------------------------------------------------------------------

class FaultSweep : public TransportTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        void *shared = mmap(nullptr, sizeof(Observed), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        observed_ = static_cast<Observed *>(shared);
    }

    void TearDown() override
    {
        if (observed_ != nullptr) {
            munmap(observed_, sizeof(Observed));
        }
        TransportTest::TearDown();
    }

    static std::string calls(const Observed &o)
    {
        std::string out;
        for (size_t i = 0; i < o.steps; ++i) {
            out += (i ? " " : "") + std::string(kind_name(o.kind[i]));
        }
        return out;
    }

    static void expect_clean(const Observed &o)
    {
        EXPECT_EQ(o.live_received, 0u) << "a received message was never released";
        EXPECT_EQ(o.live_sent, 0u) << "a sent request with a token was never released";
        EXPECT_EQ(o.bad_drops, 0u) << "a record was released twice or never filled";
        EXPECT_STREQ(o.books, "");
    }

    Observed *observed_ = nullptr;
};

TEST_P(FaultSweep, EachTransportStepFailsWithTheDocumentedResult)
{
    const SweepCase &c = GetParam();
    ASSERT_TRUE(run_in_child(c, nullptr, observed_));
    const Observed baseline = *observed_;
    {
        SCOPED_TRACE("every step succeeding: " + calls(baseline));
        ASSERT_LT(baseline.steps, kMaxSteps);
        ASSERT_GT(baseline.steps, 0u) << "the operation made no transport call";
        expect_clean(baseline);
        expect_documented_result(c, nullptr, baseline);
    }

    for (size_t i = 0; i < baseline.steps; ++i) {
        size_t occurrence = 0;
        for (size_t j = 0; j < i; ++j) {
            occurrence += baseline.kind[j] == baseline.kind[i];
        }
        const Fault fault{baseline.kind[i], occurrence, baseline.step[i]};
        SCOPED_TRACE("step " + std::to_string(i) + " of \"" + calls(baseline) +
                     "\" fails: " + step_name(fault.step));
        EXPECT_NE(fault.step, Step::ReleaseOther) << "the operation released a record it never had";
        if (!run_in_child(c, &fault, observed_)) {
            continue;
        }
        const Observed &o = *observed_;
        // The failure struck where it was meant to: the same calls up to it.
        ASSERT_GT(o.steps, i);
        for (size_t j = 0; j <= i; ++j) {
            EXPECT_EQ(o.kind[j], baseline.kind[j]) << "call " << j << " of " << calls(o);
        }
        if (fault.step == Step::Bind) {
            EXPECT_EQ(o.steps, 1u) << "something was sent without a session: " << calls(o);
        }
        if (is_release(fault.step)) {
            EXPECT_EQ(calls(o), calls(baseline)) << "a failed release changes no other call";
        } else {
            for (size_t j = i + 1; j < o.steps; ++j) {
                EXPECT_EQ(o.kind[j], VESK_TEST_DROP)
                    << "call " << j << " of " << calls(o) << ": after a failure only releases";
            }
        }
        expect_clean(o);
        expect_documented_result(c, &fault, o);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(kCases), CaseName());

} // namespace
