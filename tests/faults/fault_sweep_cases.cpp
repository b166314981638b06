// The fault sweep's rows: the operations it runs (each as the caller would
// call it, with the records and buffers it needs), the service's answers,
// and the results documented for each step failing. The machinery that
// runs every row with each step failing is fault_sweep_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_sweep.h"

using namespace callhome_test;

namespace fault_sweep {

// The child's stack is gone by the time the parent judges a run, so whatever it needs from the
// reply must be copied into the shared report here, while the GuardedReply is still alive.
void Run::reply_into(const GuardedReply &r)
{
    memcpy(o->status, r.reply.status, 4);
    // The whole array is copied, not just the string up to its terminator, so text left
    // unterminated reaches expect_status as it is and is caught there.
    memcpy(o->text, r.reply.text, sizeof o->text);
    o->reply_guard_intact = r.guard_intact();
}

// The service's answers, as the rows name them.
Bytes reply_payload(Reply r)
{
    // Each answer is built to match the numbers in expect_documented_result. The relay answer, for
    // instance, is status 7, then length 3, then the three bytes "abc", which run_send_client_msg
    // compares with what it gets back.
    switch (r) {
    // A row with no answer still has receives queued by script_transport, each with an empty
    // payload.
    case Reply::None: return {};
    case Reply::Status: return be32(5) + cstr("done");
    case Reply::ResultWord: return be32(42);
    case Reply::Relay: return be32(7) + be32(3) + text("abc");
    case Reply::Enable: return be32(9);
    }
    // Every enumerator returns above, so this is reached only for a value outside the enum.
    return {};
}

// ---- The operations --------------------------------------------------------

namespace {

// This must differ from kBindOk (7), the library's own session. check_books compares the handle of
// each reply release with the row's, so a release through 7 on a row using 5 shows up as the wrong
// handle.
constexpr int32_t kCallerHandle = 5;

// The record holds both a FRU with its own pair and a pair added directly. The FRU is handed to
// the record and not freed separately; the caller frees the record with callhome_info_free.
callhome_info *sample_record()
{
    callhome_info *info = callhome_info_initialize("SWEEP_ALERT");
    fru_info *fru = fru_info_initialize();
    fru_add_info(fru, "slot", "2");
    callhome_add_fru_info(info, fru);
    callhome_add_info(info, "detail", "value");
    return info;
}

// The caller owns the result and releases it with callhome_free_serv_info.
callhome_serv_info *sample_serv_info()
{
    callhome_serv_info *info = callhome_serv_info_initialize("sweep service");
    callhome_add_serv_info_nv_pair(info, "k", "v");
    return info;
}

// The count is a global because the allocator's signature has no room for a context pointer. Its
// address also serves as the "not overwritten" marker in run_send_client_msg.
int alloc_calls = 0;
void *sweep_alloc(uint32_t n)
{
    ++alloc_calls;
    // malloc(0) may return null, which would look like running out of memory, so a request for
    // zero bytes is rounded up to one.
    return malloc(n == 0 ? 1 : n);
}

int callback_calls = 0;
uint16_t callback_value = 0;
void sweep_callback(uint16_t value)
{
    ++callback_calls;
    callback_value = value;
}

// No clean-up here touches the transport, so library_done() is not called and child_run counts
// every recorded call as the library's.
void run_clear_config(Run &r) { r.o->result = callhome_clear_config(r.handle); }

void run_alert_info_send(Run &r, bool with_reply)
{
    callhome_info *info = sample_record();
    GuardedReply reply;
    callhome_alert_info_send(r.handle, info, with_reply ? &reply.reply : nullptr);
    callhome_info_free(info);
    if (with_reply) {
        r.reply_into(reply);
    }
}
// SweepCase::run is a plain function pointer taking only a Run, so the with_reply choice has to be
// fixed in a named function for each row. The other pairs below do the same.
void run_alert_info_send_no_reply(Run &r) { run_alert_info_send(r, false); }
void run_alert_info_send_reply(Run &r) { run_alert_info_send(r, true); }

void run_call_home_alert_no_reply(Run &r)
{
    call_home_alert(r.handle, "SWEEP", "sweeper", "a test alert", nullptr);
}
void run_call_home_alert_reply(Run &r)
{
    GuardedReply reply;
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
    // The boundary has to be marked before the vesk_drop below. Otherwise the caller's own release
    // would count as a step of the operation, be classified as the release of an unknown record,
    // and be swept as a fault.
    r.library_done();
    callhome_info_free(info);
    vesk_drop(r.handle, &request); // the request stays the caller's
}

void run_send_serv_info(Run &r, bool with_reply)
{
    static const uint8_t kPayload[] = {'x', 0, 0, 0, 0, 0};
    GuardedReply reply;
    // The same result is judged differently by the two rows: without a reply buffer it should be
    // the send's value (kSendOk), with one the value of the reply's release (kDropOk).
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
    GuardedReply reply;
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
    GuardedReply reply;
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
    // Marked before the release below, so that the caller's drop of the sent request is not taken
    // for one made by the library.
    r.library_done();
    callhome_free_serv_info(info);
    // On -1 there is no sent request to release, and dropping a record that was not filled would
    // be counted in bad_drops. On success the drop is required, or live_sent would not return to
    // zero.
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
    // A starting pattern other than the service's 42, so a result the library left untouched
    // cannot pass for the answer.
    uint32_t result = 0x5A5A5A5Au;
    if (add) {
        callhome_add_alert_group_type(r.handle, 12, "sweep group", &result);
    } else {
        callhome_delete_alert_group_type(r.handle, 12, "sweep group", &result);
    }
    // The unsigned word is widened to int64_t without sign extension, so a word with its top bit
    // set stays positive: 0x80000000 is stored as 2147483648.
    r.o->result = result;
}
void run_add_alert_group_type(Run &r) { run_alert_group_type(r, true); }
void run_delete_alert_group_type(Run &r) { run_alert_group_type(r, false); }

void run_send_client_msg(Run &r)
{
    static const uint8_t kBody[] = {'b', 'o', 'd', 'y'};
    const call_home_client_msg msg = {"one", "two", kBody, sizeof kBody};
    void *data = &alloc_calls; // neither null nor an answer: must be overwritten
    // Non-zero on purpose: a failed exchange must set the length to 0, and a length left alone
    // would be seen.
    uint32_t len = 0xDEADBEEFu;
    alloc_calls = 0;
    r.o->result = call_home_send_client_msg(r.handle, &msg, &data, &len, sweep_alloc);
    r.o->answer_len = len;
    r.o->answer_null = data == nullptr;
    // The order of the tests matters: null, the marker and a wrong length are ruled out before
    // memcmp reads three bytes from data.
    r.o->answer_matches =
        data != nullptr && data != &alloc_calls && len == 3 && memcmp(data, "abc", 3) == 0;
    r.o->alloc_calls = alloc_calls;
    // The marker is the address of a global and must not be passed to free. A null answer may be,
    // and a real one came from sweep_alloc's malloc, so it has to be freed to keep the leak
    // checkers quiet.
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
    // Only the subscription is the library's step; the notification and its release below belong
    // to the caller's side.
    r.library_done();
    vesk_msg note;
    // The value comes from the last two bytes, high byte first: 0x01 * 256 + 0x02 = 258.
    const Bytes value = hex("00 00 01 02");
    vesk_test_make_received(&note, CALLHOME_OPC_PRIVACY_NOTIFY, value.data(),
                            static_cast<uint32_t>(value.size()));
    // The notification is delivered even when the subscription failed. That is how the run shows
    // that the callback then stays uncalled.
    call_home_process_msg(&note);
    vesk_drop(r.handle, &note);
    r.o->callback_calls = callback_calls;
    r.o->callback_value = callback_value;
}

// ---- Documented results ------------------------------------------------------

bool exchange_fails(const Fault *f) { return f != nullptr && f->step != Step::ReleaseReply; }

// Used for the Relay and Enable rows. Unlike exchange_fails, it also treats a failed release of
// the sent request as harmless, so such a run must still deliver the service's answer.
bool client_exchange_fails(const Fault *f)
{
    return f != nullptr && f->step != Step::ReleaseReply && f->step != Step::ReleaseSent;
}

void expect_status(const Observed &o, bool failed)
{
    EXPECT_TRUE(o.reply_guard_intact) << "wrote past the caller's reply buffer";
    const size_t len = strnlen(o.text, sizeof o.text);
    // ASSERT_LT leaves only this function, before the text is used; the caller carries on, so a
    // ServInfoReply row still has its result checked.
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

} // namespace

void expect_documented_result(const SweepCase &c, const Fault *f, const Observed &o)
{
    switch (c.reports) {
    // Only the result goes unchecked here; the sweep still checks the calls and the books of these
    // rows.
    case Reports::Nothing: break;
    case Reports::SendResult: EXPECT_EQ(o.result, f != nullptr ? -1 : kSendOk); break;
    case Reports::StatusReply: expect_status(o, exchange_fails(f)); break;
    case Reports::ServInfoReply:
        expect_status(o, exchange_fails(f));
        // Any fault gives -1 here, while the status follows exchange_fails. When the reply's
        // release fails, the run must therefore report status 5 and "done" together with a result
        // of -1.
        EXPECT_EQ(o.result, f != nullptr ? -1 : kDropOk);
        break;
    case Reports::ResultWord:
        EXPECT_EQ(o.result, exchange_fails(f) ? int64_t{CALLHOME_ERR_IPC} : 42);
        // The error word is widened to int64_t to match the zero-extended value stored by
        // run_alert_group_type.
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
            // Exactly one allocation, for the answer data; the failure branch expects none, since
            // there is nothing to hand over.
            EXPECT_EQ(o.alloc_calls, 1);
        }
        break;
    case Reports::Enable:
        EXPECT_EQ(o.result, client_exchange_fails(f) ? CALL_HOME_CLIENT_ERR_IPC_CONNECT : 9);
        break;
    case Reports::Subscription:
        // Any fault counts, as there is no reply whose release could fail harmlessly.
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

namespace {

// A row's handle is -1 (the library's session, bound on first use) or the
// caller's own session (no bind; a reply is released through it). Rows of
// an operation on both handles sweep both paths. Every export that calls
// the transport has a row; those that never do are not swept:
// `callhome_info_build_vesk`, `call_home_alert_build_vesk`,
// `callhome_serv_info_build_vesk`, `callhome_alert_group_type_build_vesk`,
// `callhome_parse_serv_info_reply_payload`,
// `callhome_parse_alert_group_type_reply`, `call_home_client_get_error_string`,
// `call_home_client_send_one_http_msg`, `callhome_cmi_data_byteorder_convert`
// (the test exports_covered_by_docs_and_tables checks that each export is
// named here).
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

} // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole program
// and its rows can be read while tests are being registered.
std::span<const SweepCase> sweep_cases() { return kCases; }

} // namespace fault_sweep
