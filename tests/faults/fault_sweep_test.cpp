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
//
// This file holds the sweep's machinery; the rows it sweeps (the operations
// and their documented results) are in fault_sweep_cases.cpp.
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

#include "fault_sweep.h"

using namespace callhome_test;
using namespace fault_sweep;

namespace {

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

// ---- How the transport answers -------------------------------------------

constexpr size_t kSpare = 8; // successes queued after the failing call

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
            out += i ? " " : "";
            out += kind_name(o.kind[i]);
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

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(sweep_cases()), CaseName());

} // namespace
