// What the fault sweep's rows (fault_sweep_cases.cpp) and its machinery
// (fault_sweep_test.cpp) share: the steps of an operation and the fault
// that strikes one, what a run reports, the transport's success values, the
// service's answers, and a row of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

#include "callhome.h"
#include "guarded_reply.h"
#include "transport_fixture.h"

namespace fault_sweep {

using callhome_test::Bytes;
using callhome_test::GuardedReply;

// What a step of an operation is, told apart by the call's kind and, for a
// release, by which record it releases.
enum class Step { Bind, Send, Token, Recv, ReleaseSent, ReleaseReply, ReleaseOther, Subscribe };

// The step that fails: the `occurrence`-th call (from 0) of `kind`.
struct Fault {
    vesk_test_call_kind kind;
    size_t occurrence;
    Step step;
};

inline constexpr size_t kMaxSteps = 32;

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

// How the transport answers: the success values the sweep hands out.
inline constexpr int32_t kBindOk = 7;    // the library's session
inline constexpr int32_t kSendOk = 0x51; // a send's success value, handed on unchanged
inline constexpr int32_t kDropOk = 0x33; // a release's success value
inline constexpr int32_t kSubscribeOk = 0x44;

// The service's answers: a status reply (status 5, text "done"), an
// alert-group result (42), a relay answer (status 7, three bytes "abc") and
// a service-enable status (9).
enum class Reply { None, Status, ResultWord, Relay, Enable };

// The bytes of the service's answer.
Bytes reply_payload(Reply r);

// A run of one operation in the child. `library_done()` marks the end of
// the library's calls, before the caller releases what belongs to it.
struct Run {
    int32_t handle;
    Observed *o;
    size_t library_calls = SIZE_MAX;

    void library_done() { library_calls = vesk_test_call_count(); }

    // Copies the caller's reply buffer into the report.
    void reply_into(const GuardedReply &r);
};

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
inline void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

// The table: every operation swept, on each handle it takes.
std::span<const SweepCase> sweep_cases();

// Checks what a run of row `c` reported, with `f` failing (none when null).
void expect_documented_result(const SweepCase &c, const Fault *f, const Observed &o);

} // namespace fault_sweep
