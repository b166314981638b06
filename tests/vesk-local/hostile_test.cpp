// The transport against hostile and unlucky peers: senders that are not
// sockets of the runtime directory, answers to answers, signals during a
// blocked send, and late answers and floods while a session waits, at the
// bounds of what it awaits and keeps. A hostile host (umask, a swapped
// runtime directory, forks, killed processes) is hostile_host_test.cpp's.
#include <sys/time.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <utility>

#include "local_fixture.h"

namespace vesk_local_test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> datagram(uint16_t flags, uint32_t opcode, uint32_t token,
                              const std::string &payload)
{
    std::vector<uint8_t> b = {
        'V', 'S', 'K', 'L', 1, 36, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    const auto put32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    put32(opcode);
    put32(token);
    put32(0);
    put32(0xBEEF); // sender id
    put32(kService.node);
    put32(kService.ap);
    put32(static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Sends from a socket bound at `from` (unbound when empty).
bool send_from(const std::string &from, const std::string &to, const std::vector<uint8_t> &bytes)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!from.empty()) {
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", from.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return false;
        }
    }
    sockaddr_un b{};
    b.sun_family = AF_UNIX;
    std::snprintf(b.sun_path, sizeof b.sun_path, "%s", to.c_str());
    const ssize_t n =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&b), sizeof b);
    close(fd);
    if (!from.empty()) {
        unlink(from.c_str());
    }
    return n == static_cast<ssize_t>(bytes.size());
}

struct Sender {
    const char *name;
    // The sender's socket path, given the runtime directory and a private
    // directory outside it; empty for an unbound socket.
    std::function<std::string(const std::string &dir, const std::string &outside)> path;
};
void PrintTo(const Sender &row, std::ostream *os) { *os << row.name; }

class ForeignSender : public LocalTransportTest, public ::testing::WithParamInterface<Sender> {};

// A well-formed datagram from a sender that is not a socket of this runtime
// directory is dropped and counted; the session goes on.
TEST_P(ForeignSender, IsDroppedAndCounted)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    const std::string outside = root_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(send_from(GetParam().path(dir_, outside), socket_path(service),
                          datagram(0x1, 0x867, 5, "spoof")));
    ASSERT_EQ(vesk_send(c, &kService, 0x867, "good", 4, nullptr, nullptr, 0), 0);
    vesk_msg m{};
    const Options now(0, 0);
    ASSERT_EQ(vesk_recv(service, &m, now.words), 0);
    EXPECT_EQ(payload_text(m), "good");
    vesk_drop(service, &m);
    EXPECT_EQ(vesk_recv(service, &m, now.words), -1);
    EXPECT_EQ(vesk_local_dropped_datagrams(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignSender,
    ::testing::Values(
        Sender{"Unbound", [](const std::string &, const std::string &) { return std::string(); }},
        Sender{"OutsideWithTheServicesOwnName",
               [](const std::string &, const std::string &o) { return o + "/sfe000000.00000000"; }},
        Sender{"OutsideWithAClientName",
               [](const std::string &, const std::string &o) { return o + "/c00000001deadbeef"; }},
        Sender{"InsideWithANameNotOfThisTransport",
               [](const std::string &d, const std::string &) { return d + "/peer"; }},
        Sender{"InsideWithUpperCaseHex",
               [](const std::string &d, const std::string &) { return d + "/c00000001DEADBEEF"; }},
        // Sockets beside the runtime directory whose paths look like its
        // sockets' paths: in a sibling directory whose name extends the
        // directory's; in a directory beside it whose path has the same
        // length (only the comparison with the directory's path tells it);
        // and one named after the directory, one more character and a
        // client's name, which leaves a valid socket name after the path's
        // first dir.size() + 1 characters (only the slash tells it).
        Sender{"InASiblingDirectoryWhoseNameExtendsTheDirectorys",
               [](const std::string &d, const std::string &) {
                   const std::string sibling = d + "-evil";
                   mkdir(sibling.c_str(), 0700);
                   return sibling + "/c00000001deadbeef";
               }},
        Sender{"InADirectoryBesideItOfTheSameLength",
               [](const std::string &d, const std::string &) {
                   const std::string beside = d.substr(0, d.size() - 1) + "X";
                   mkdir(beside.c_str(), 0700);
                   return beside + "/c00000001deadbeef";
               }},
        Sender{"BesideTheDirectoryWithItsNameAsPrefix",
               [](const std::string &d, const std::string &) { return d + "-c00000001deadbeef"; }}),
    [](const ::testing::TestParamInfo<Sender> &row) { return std::string(row.param.name); });

using Hostile = LocalTransportTest;

// A sender in the runtime directory with a well-formed name is accepted, but
// an answer it sends is never answered: two servers can never be made to
// answer each other for ever.
TEST_F(Hostile, AnAnswerCannotBeAnswered)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    // The peer serves another destination under its name, and its socket
    // stays, so an answer to it could be delivered. A request of the service
    // to it awaits its answer.
    const int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/s%08x.%08x", dir_.c_str(), kNoReply.node,
                  kNoReply.ap);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(service, &kNoReply, 0x867, "q", 1, &sent, nullptr, 0), 0);
    const uint32_t token = vesk_rr_token_get(&sent);
    vesk_drop(service, &sent);
    char buf[64];
    ASSERT_GT(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 0) << "the request";
    const Options now(0, 0);
    const std::vector<uint8_t> d = datagram(0x3, 0x867, token, "answer");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket_path(service).c_str());
    ASSERT_EQ(sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    vesk_msg m{};
    ASSERT_EQ(vesk_recv(service, &m, now.words), 0);
    EXPECT_EQ(vesk_local_is_answer(&m), 1);
    EXPECT_EQ(vesk_send(service, &kService, 0x867, "again", 5, nullptr, &m, 0), -1);
    vesk_drop(service, &m);
    EXPECT_LT(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 0) << "the answer was answered";
    close(peer);
}

void on_alarm(int) {}

// A signal every 0.9 s used to restart the send's full wait each time, so the
// send never returned: the wait is a deadline from the start of the send.
TEST_F(Hostile, SignalsDoNotExtendASendsWait)
{
    const int32_t service = serve(kService);
    ASSERT_GE(service, 0);
    const pid_t child = spawn([] {
        struct sigaction sa {};
        sa.sa_handler = on_alarm; // no SA_RESTART, and timed socket calls are not restarted anyway
        sigaction(SIGALRM, &sa, nullptr);
        const int32_t c = client();
        if (c < 0) {
            return 10;
        }
        itimerval every{{0, 900000}, {0, 900000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        const auto t0 = Clock::now();
        for (int i = 0; i < 100000; ++i) {
            if (vesk_send(c, &kService, 1, "x", 1, nullptr, nullptr, 0) != 0) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                return waited.count() < VESK_LOCAL_SEND_WAIT_MS + 3000 ? 0 : 12;
            }
        }
        return 11;
    });
    // A hang guard far above the wait: the child is killed if it never returns.
    int status = -1;
    for (int i = 0; i < 200 && status == -1; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            std::erase(children_, child);
            break;
        }
        status = -1;
        usleep(100000);
    }
    ASSERT_NE(status, -1) << "the send never returned";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Answers that arrive after their receive gave up are dropped and counted,
// not kept for ever.
TEST_F(Hostile, LateAnswersAreDroppedAndCounted)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    constexpr int kLate = 1000;
    const Options now(0, 0);
    for (int i = 0; i < kLate; ++i) {
        vesk_msg sent{};
        ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
        vesk_msg reply{};
        const Options mine(0, vesk_rr_token_get(&sent));
        ASSERT_EQ(vesk_recv(c, &reply, mine.words), -1); // gives up before the answer
        vesk_drop(c, &sent);
        vesk_msg req{};
        ASSERT_EQ(vesk_recv(service, &req, now.words), 0);
        ASSERT_EQ(vesk_send(service, nullptr, 1, "late", 4, nullptr, &req, 0), 0);
        vesk_drop(service, &req);
    }
    vesk_msg any{};
    EXPECT_EQ(vesk_recv(c, &any, now.words), -1) << "a late answer has no one to go to";
    EXPECT_EQ(vesk_local_pending(c), 0);
    EXPECT_EQ(vesk_local_dropped_datagrams(), static_cast<uint64_t>(kLate));
}

// A session awaits the answers of its 4,096 newest requests: the answer to
// an older one is dropped and counted, those to the newest and to one in
// the middle of the window are taken, in whatever order they come.
TEST_F(Hostile, OnlyTheNewestRequestsAwaitTheirAnswers)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    constexpr int kRequests = 4096 + 1;
    const Options now(0, 0);
    std::vector<vesk_msg> sent(kRequests);
    vesk_msg forgotten{}; // the request of the first, pushed out of the window
    vesk_msg middle{};
    vesk_msg newest{};
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(vesk_send(c, &kService, 1, nullptr, 0, &sent[i], nullptr, 0), 0);
        vesk_msg req{};
        ASSERT_EQ(vesk_recv(service, &req, now.words), 0);
        vesk_msg *keep = i == 0               ? &forgotten
                         : i == 2000          ? &middle
                         : i == kRequests - 1 ? &newest
                                              : nullptr;
        if (keep != nullptr) {
            *keep = req;
        } else {
            vesk_drop(service, &req);
        }
    }
    for (vesk_msg *req : {&forgotten, &newest, &middle}) {
        ASSERT_EQ(vesk_send(service, nullptr, 1, "a", 1, nullptr, req, 0), 0);
        vesk_drop(service, req);
    }
    const uint64_t dropped_before = vesk_local_dropped_datagrams();
    for (const int i : {2000, kRequests - 1}) {
        vesk_msg reply{};
        const Options mine(kPatient, vesk_rr_token_get(&sent[i]));
        ASSERT_EQ(vesk_recv(c, &reply, mine.words), 0) << "request " << i;
        vesk_drop(c, &reply);
    }
    vesk_msg any{};
    EXPECT_EQ(vesk_recv(c, &any, now.words), -1) << "the first request's answer was kept";
    EXPECT_EQ(vesk_local_dropped_datagrams() - dropped_before, 1u);
    for (vesk_msg &m : sent) {
        vesk_drop(c, &m);
    }
}

// A flood of notifications while a session waits for an answer: what it
// keeps for later is bounded; the rest is dropped and counted.
TEST_F(Hostile, WhatASessionKeepsIsBounded)
{
    constexpr int kFlood = 5000;
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_EQ(vesk_options_set(c, 0x4C403, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
    const pid_t child = spawn([&] {
        const int32_t notifier = client(); // a session of its own: the parent's stay the parent's
        const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        for (int i = 0; i < kFlood; ++i) {
            if (vesk_send(notifier, &subscribers, 0x4C403, "\0\0\0\1", 4, nullptr, nullptr, 0) !=
                1) {
                return 10;
            }
        }
        return 0;
    });
    // Waits for an answer that never comes while the flood arrives.
    vesk_msg reply{};
    for (int i = 0; i < 100; ++i) {
        const Options wait(10, vesk_rr_token_get(&sent));
        ASSERT_EQ(vesk_recv(c, &reply, wait.words), -1);
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::erase(children_, child);
            EXPECT_EQ(WEXITSTATUS(status), 0);
            break;
        }
    }
    const Options drain(0, vesk_rr_token_get(&sent));
    EXPECT_EQ(vesk_recv(c, &reply, drain.words), -1);
    const int32_t kept = vesk_local_pending(c);
    EXPECT_LT(kept, kFlood);
    EXPECT_EQ(static_cast<uint64_t>(kept) + vesk_local_dropped_datagrams(),
              static_cast<uint64_t>(kFlood));
    vesk_drop(c, &sent);
}

// The bound of the requests whose answers are taken, at its edge: of 4,097
// requests the oldest (the 4,097th newest) is forgotten and its answer
// dropped; the next (the 4,096th newest) still gets its answer.
TEST_F(Hostile, TheFourThousandNinetySixthNewestRequestStillGetsItsAnswer)
{
    const int32_t service = serve(kService);
    const int32_t c = client();
    ASSERT_GE(service, 0);
    ASSERT_GE(c, 0);
    constexpr int kRequests = 4096 + 1;
    const Options now(0, 0);
    uint32_t tokens[2] = {};
    vesk_msg requests[2] = {}; // as the service received the two oldest
    for (int i = 0; i < kRequests; ++i) {
        vesk_msg sent{};
        ASSERT_EQ(vesk_send(c, &kService, 1, nullptr, 0, &sent, nullptr, 0), 0);
        if (i < 2) {
            tokens[i] = vesk_rr_token_get(&sent);
        }
        vesk_drop(c, &sent);
        vesk_msg req{};
        ASSERT_EQ(vesk_recv(service, &req, now.words), 0);
        if (i < 2) {
            requests[i] = req;
        } else {
            vesk_drop(service, &req);
        }
    }
    // The forgotten request's answer comes first: were it still awaited, it
    // would be kept while the receive below waits for the other.
    ASSERT_EQ(vesk_send(service, nullptr, 1, "oldest", 6, nullptr, &requests[0], 0), 0);
    ASSERT_EQ(vesk_send(service, nullptr, 1, "4096th", 6, nullptr, &requests[1], 0), 0);
    for (vesk_msg &req : requests) {
        vesk_drop(service, &req);
    }
    const uint64_t dropped_before = vesk_local_dropped_datagrams();
    vesk_msg reply{};
    const Options for_4096th(kPatient, tokens[1]);
    ASSERT_EQ(vesk_recv(c, &reply, for_4096th.words), 0);
    EXPECT_EQ(payload_text(reply), "4096th");
    vesk_drop(c, &reply);
    EXPECT_EQ(vesk_local_dropped_datagrams() - dropped_before, 1u) << "the oldest's answer";
    EXPECT_EQ(vesk_local_pending(c), 0);
    const Options for_oldest(0, tokens[0]);
    EXPECT_EQ(vesk_recv(c, &reply, for_oldest.words), -1);
}

// What a session keeps while it waits, at its bounds: a service answers a
// request only after delivering notifications of the given payload sizes
// (in order); the waiting receive keeps those within the bounds and drops
// the rest.
struct KeptBound {
    const char *name;
    std::vector<uint32_t> sizes;    // of the notifications, in order
    std::vector<size_t> dropped_at; // which of them are dropped
};
void PrintTo(const KeptBound &row, std::ostream *os) { *os << row.name; }

std::vector<uint32_t> sizes_of(std::initializer_list<std::pair<size_t, uint32_t>> runs)
{
    std::vector<uint32_t> out;
    for (const auto &[count, size] : runs) {
        out.insert(out.end(), count, size);
    }
    return out;
}

class KeptWhileWaiting : public LocalTransportTest,
                         public ::testing::WithParamInterface<KeptBound> {};

TEST_P(KeptWhileWaiting, IsBoundedAtExactlyItsLimits)
{
    constexpr uint32_t kOpcode = 0x4C403;
    const KeptBound &row = GetParam();
    const int32_t c = client();
    ASSERT_GE(c, 0);
    ASSERT_EQ(vesk_options_set(c, kOpcode, VESK_LOCAL_OPTION_SUBSCRIBE), 0);
    Signal serving;
    const pid_t child = spawn([&] {
        const int32_t service = serve(kService);
        if (service < 0) {
            return 10;
        }
        serving.notify();
        vesk_msg req{};
        const Options wait(kPatient, 0);
        if (vesk_recv(service, &req, wait.words) != 0) {
            return 11;
        }
        const vesk_addr subscribers{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
        std::vector<uint8_t> body(VESK_LOCAL_MAX_PAYLOAD);
        for (size_t i = 0; i < row.sizes.size(); ++i) {
            const uint32_t n = row.sizes[i];
            for (size_t k = 0; k < 4 && k < n; ++k) {
                body[k] = static_cast<uint8_t>(i >> (8 * (3 - k))); // its place, when it fits
            }
            if (vesk_send(service, &subscribers, kOpcode, body.data(), n, nullptr, nullptr, 0) !=
                1) {
                return 12;
            }
        }
        return vesk_send(service, nullptr, 1, "done", 4, nullptr, &req, 0) == 0 ? 0 : 13;
    });
    ASSERT_TRUE(serving.wait());
    vesk_msg sent{};
    ASSERT_EQ(vesk_send(c, &kService, 1, "q", 1, &sent, nullptr, 0), 0);
    vesk_msg reply{};
    const Options mine(kPatient, vesk_rr_token_get(&sent));
    ASSERT_EQ(vesk_recv(c, &reply, mine.words), 0);
    EXPECT_EQ(payload_text(reply), "done");
    vesk_drop(c, &reply);
    vesk_drop(c, &sent);
    EXPECT_EQ(join(child), 0);

    EXPECT_EQ(vesk_local_dropped_datagrams(), row.dropped_at.size());
    std::vector<size_t> kept;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
        if (std::find(row.dropped_at.begin(), row.dropped_at.end(), i) == row.dropped_at.end()) {
            kept.push_back(i);
        }
    }
    ASSERT_EQ(vesk_local_pending(c), static_cast<int32_t>(kept.size()));
    const Options now(0, 0);
    for (const size_t i : kept) {
        vesk_msg m{};
        ASSERT_EQ(vesk_recv(c, &m, now.words), 0);
        const uint32_t n = vesk_payload_size(&m);
        EXPECT_EQ(n, row.sizes[i]) << "notification " << i;
        if (n >= 4) {
            const auto *p = static_cast<const uint8_t *>(vesk_payload_get(&m));
            const size_t place =
                (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            EXPECT_EQ(place, i) << "kept in the order they came";
        }
        vesk_drop(c, &m);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, KeptWhileWaiting,
    ::testing::Values(
        // 1,024 messages are kept, the 1,025th is dropped.
        KeptBound{"OneThousandTwentyFourMessages", sizes_of({{1025, 4}}), {1024}},
        // 256 of the largest payload are exactly 16 MiB and are kept; a
        // byte more is dropped, while an empty one still fits.
        KeptBound{
            "SixteenMebibytes", sizes_of({{256, VESK_LOCAL_MAX_PAYLOAD}, {1, 1}, {1, 0}}), {256}}),
    [](const ::testing::TestParamInfo<KeptBound> &row) { return std::string(row.param.name); });

} // namespace
} // namespace vesk_local_test
