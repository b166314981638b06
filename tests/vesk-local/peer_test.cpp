// Whom a waiting session listens to, and for how long: an answer is taken
// only from the destination its request went to, session ids do not repeat
// across processes, a destination that dies during a wait is noticed within
// about a second, and a time limit ends on its deadline, however long it is
// and whatever arrives meanwhile.
#include <chrono>
#include <ostream>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// An answer datagram bearing `token`, as the transport lays it out.
std::vector<uint8_t> answer_datagram(uint32_t token, const std::string &payload)
{
    std::vector<uint8_t> b = {'V', 'S', 'K', 'L', 1, 36, 0, 0x3}; // payload present, answer
    const auto put32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    for (uint32_t v : {0x1234u, token, 0u, 0xBEEFu, kService.node, kService.ap,
                       static_cast<uint32_t>(payload.size())}) {
        put32(v);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Sends `bytes` from a socket bound at `from` to the socket at `to`.
bool send_from(const std::string &from, const std::string &to, const std::vector<uint8_t> &bytes)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", from.c_str());
    sockaddr_un b{};
    b.sun_family = AF_UNIX;
    std::snprintf(b.sun_path, sizeof b.sun_path, "%s", to.c_str());
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&b),
                           sizeof b) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) {
        close(fd);
    }
    unlink(from.c_str());
    return ok;
}

struct Elsewhere {
    const char *name;
    const char *socket; // a socket name of this transport other than the service's
};
void PrintTo(const Elsewhere &row, std::ostream *os) { *os << row.name; }

class AnswerFromElsewhere : public LocalTransportTest,
                            public ::testing::WithParamInterface<Elsewhere> {};

// An answer bearing the awaited token but sent from another socket of the
// runtime directory (another destination, or a session whose name a dead
// one had) is dropped and counted; the service's own answer is taken.
TEST_P(AnswerFromElsewhere, IsNotTakenForTheAwaitedOne)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 0x867, "q", 1, &sent, nullptr, 0), 0);
    const uint32_t token = vesk_rr_token_get(&sent);
    ASSERT_TRUE(send_from(dir_ + "/" + GetParam().socket, socket_path(c),
                          answer_datagram(token, "forged")));

    vesk_msg request{};
    ASSERT_EQ(vesk_recv(service, &request, Options(0, 0).words), 0);
    ASSERT_EQ(vesk_send(service, &kService, 0x1234, "right", 5, nullptr, &request, 0), 0);
    vesk_msg reply{};
    ASSERT_EQ(vesk_recv(c, &reply, Options(kPatient, token).words), 0);
    EXPECT_EQ(payload_text(reply), "right");
    EXPECT_EQ(vesk_local_dropped_datagrams(), 1u);
    EXPECT_EQ(vesk_local_pending(c), 0) << "the forged answer is not kept either";
    for (vesk_msg *m : {&sent, &request, &reply}) {
        vesk_drop(c, m);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerFromElsewhere,
                         ::testing::Values(Elsewhere{"AnotherDestination", "sfe000000.0000058d"},
                                           Elsewhere{"AClientSession", "c00000001deadbeef"}),
                         [](const ::testing::TestParamInfo<Elsewhere> &row) {
                             return std::string(row.param.name);
                         });

using SessionIds = LocalTransportTest;

// A session id is the process id and a counter that starts at a random
// number in each process: the first sessions of two processes differ in
// that part too, so processes that share a process id (two PID namespaces
// on one runtime directory) do not share names.
TEST_F(SessionIds, BeginAtARandomNumberInEachProcess)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(spawn([&] {
            const uint64_t id = vesk_local_session_id(client());
            return write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1;
        }));
    }
    uint64_t ids[2] = {};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(join(children[i]), 0);
        ASSERT_EQ(read(fds[0], &ids[i], sizeof ids[i]), static_cast<ssize_t>(sizeof ids[i]));
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(ids[0] >> 32, ids[1] >> 32) << "the process ids";
    EXPECT_NE(static_cast<uint32_t>(ids[0]), static_cast<uint32_t>(ids[1]))
        << "the part beside the process id";
}

// A live socket already bearing the next session id (another process's,
// under an id used again) does not keep a session from opening: the bind
// takes a fresh id instead.
TEST_F(SessionIds, ABindMeetingALiveSocketOfItsIdTakesAFreshOne)
{
    const int32_t first = client();
    ASSERT_GE(first, 0);
    const uint64_t id = vesk_local_session_id(first);
    const uint64_t next = (id & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(id + 1);
    char name[32];
    std::snprintf(name, sizeof name, "c%016llx", static_cast<unsigned long long>(next));
    const int squatter = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir_.c_str(), name);
    ASSERT_EQ(bind(squatter, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);

    const int32_t second = client();
    EXPECT_GE(second, 0) << vesk_local_cause_name(vesk_local_last_failure()->cause);
    EXPECT_NE(vesk_local_session_id(second), next);
    EXPECT_NE(vesk_local_session_id(second), 0u);
    close(squatter);
}

struct Death {
    const char *name;
    bool closed; // closed its session (socket file removed), else killed (file left)
};
void PrintTo(const Death &row, std::ostream *os) { *os << row.name; }

class DestinationGone : public LocalTransportTest, public ::testing::WithParamInterface<Death> {};

// The service dies while a client waits for its answer with a long limit:
// the receive fails with PEER_GONE within about a second, not at the end of
// its limit.
TEST_P(DestinationGone, DuringAWaitIsNoticedWithinASecond)
{
    const int32_t c = client();
    ASSERT_GE(c, 0);
    Signal ready;
    const bool closed = GetParam().closed;
    const pid_t service = spawn([&] {
        const int32_t s = serve(kService);
        ready.notify();
        vesk_msg m{};
        if (s < 0 || vesk_recv(s, &m, Options(kPatient, 0).words) != 0) {
            return 1;
        }
        usleep(200 * 1000); // the client waits by now
        if (closed) {
            vesk_local_close(s);
            return 0;
        }
        raise(SIGKILL);
        return 1;
    });
    ASSERT_TRUE(ready.wait());
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
    constexpr uint32_t kMinute = 60000 / kUnitMs;
    vesk_msg reply{};
    const auto t0 = Clock::now();
    EXPECT_EQ(vesk_recv(c, &reply, Options(kMinute, vesk_rr_token_get(&sent)).words), -1);
    EXPECT_LT(ms_since(t0), 3000);
    const vesk_local_failure &f = *vesk_local_last_failure();
    EXPECT_EQ(f.cause, VESK_LOCAL_CAUSE_PEER_GONE);
    EXPECT_EQ(f.dest.node, kService.node);
    EXPECT_EQ(f.dest.ap, kService.ap);
    join(service);
    vesk_drop(c, &sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestinationGone,
                         ::testing::Values(Death{"Killed", false}, Death{"Closed", true}),
                         [](const ::testing::TestParamInfo<Death> &row) {
                             return std::string(row.param.name);
                         });

using Deadline = LocalTransportTest;

// How late a receive awaiting a silent service's answer gives up with a
// limit of `units`, in ms (negative: early; the clocks read whole
// milliseconds, so -1 is on time).
int64_t lateness(int32_t c, uint32_t units)
{
    vesk_msg sent{};
    if (vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0) != 0) {
        return INT32_MIN;
    }
    vesk_msg reply{};
    const auto t0 = Clock::now();
    const int32_t rc = vesk_recv(c, &reply, Options(units, vesk_rr_token_get(&sent)).words);
    const int64_t late = ms_since(t0) - static_cast<int64_t>(units) * kUnitMs;
    vesk_drop(c, &sent);
    return rc == -1 && vesk_local_last_failure()->cause == VESK_LOCAL_CAUSE_TIMEOUT ? late
                                                                                    : INT32_MIN;
}

// A limit over 2 s ends within 1% and 20 ms of its deadline. The kernel's
// coarse timers behind a socket's receive timeout ended such waits up to a
// quarter of a second late, at a point fixed by the clock; two waits that
// start 100 ms apart (here, one in a child process) cannot both have been
// on time.
TEST_F(Deadline, LongLimitEndsWithinOnePercent)
{
    ASSERT_GE(serve(kService), 0);
    constexpr uint32_t kUnits = 2100 / kUnitMs;
    constexpr int64_t kSlackMs = kUnits * kUnitMs / 100 + 20;
    const pid_t child = spawn([&] {
        usleep(100 * 1000);
        const int64_t late = lateness(client(), kUnits);
        return late >= -1 && late <= kSlackMs ? 0 : 1;
    });
    const int64_t late = lateness(client(), kUnits);
    EXPECT_GE(late, -1);
    EXPECT_LE(late, kSlackMs);
    EXPECT_EQ(join(child), 0) << "the child's wait was not on time";
}

// Unrelated messages arriving every few milliseconds during a wait do not
// restart its limit: it ends at its deadline, and they are kept.
TEST_F(Deadline, MessagesArrivingMeanwhileDoNotExtendIt)
{
    ASSERT_GE(serve(kService), 0);
    const int32_t c = client();
    ASSERT_GE(c, 0);
    constexpr uint32_t kOpcode = 0x4C403;
    ASSERT_EQ(vesk_options_set(c, kOpcode, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    Signal started;
    const pid_t sender = spawn([&] {
        const int32_t h = client();
        const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        started.notify();
        for (int i = 0; i < 1000; ++i) {
            if (vesk_send(h, &subscribers, kOpcode, "n", 1, nullptr, nullptr, 0) != 1) {
                return 1;
            }
            usleep(3000);
        }
        return 0;
    });
    ASSERT_TRUE(started.wait());
    constexpr uint32_t kUnits = 500 / kUnitMs;
    const int64_t late = lateness(c, kUnits);
    stop(sender);
    EXPECT_GE(late, -1);
    EXPECT_LT(late, 500) << "the limit was extended by the arrivals";
    EXPECT_GT(vesk_local_pending(c), 10) << "the notifications arrived during the wait";
}

} // namespace
} // namespace vesk_local_test
