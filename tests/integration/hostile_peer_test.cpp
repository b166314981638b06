// The simulator and the callhome command against peers that misbehave: a
// sender outside the runtime directory, answers sent to the service, peers
// that stop reading, floods of unknown opcodes; and the small edges of both
// tools (input size caps, an answer too large to send, files left behind,
// SIGHUP).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "callhome.h"
#include "callhome_protocol.h"
#include "harness.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

constexpr vesk_addr kService = callhome::protocol::kDestService;
constexpr vesk_addr kNoReply = callhome::protocol::kDestNoReply;

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A transport datagram built by hand: header (flags as given), then payload.
std::vector<uint8_t> datagram(uint16_t flags, uint32_t opcode, uint32_t token,
                              const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b = {
        'V', 'S', 'K', 'L', 1, 36, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    put32(b, opcode);
    put32(b, token);
    put32(b, 0x0000BEEFu); // sender id
    put32(b, 1u);
    put32(b, kService.node);
    put32(b, kService.ap);
    put32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A minimal alert payload: name field, no FRU lists, no details.
std::vector<uint8_t> alert_payload()
{
    std::vector<uint8_t> p(64, 0);
    p[0] = 'X';
    put32(p, 0);
    put32(p, 0);
    return p;
}

// A socket bound at `path` that sends `bytes` to `to`.
class RawPeer {
public:
    explicit RawPeer(const std::string &path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0))
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawPeer() { close(fd_); }
    bool bound() const { return bound_; }
    bool send_to(const std::string &path, const std::vector<uint8_t> &bytes) const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a) == static_cast<ssize_t>(bytes.size());
    }
    // Datagrams waiting at this socket.
    int pending() const
    {
        int n = 0;
        char buf[1];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }

private:
    int fd_;
    bool bound_ = false;
};

// Stats once `received` has reached `want` (or after a few seconds).
Json stats_after(Sim &sim, int64_t want)
{
    Json s;
    for (int i = 0; i < 100; ++i) {
        s = sim.stats();
        if (s.num("received") >= want) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return s;
}

std::string service_socket(const TempDir &dir) { return dir.path() + "/sfe000000.00000000"; }

// A socket outside the runtime directory that bears the service's own
// socket name: the simulator must not take it for itself and answer it.
TEST(HostilePeer, SenderOutsideTheRuntimeDirectoryIsDroppedNotAnswered)
{
    TempDir dir;
    TempDir elsewhere;
    Sim sim(dir, 50);
    RawPeer spoof(elsewhere.path() + "/sfe000000.00000000");
    ASSERT_TRUE(spoof.bound());
    ASSERT_TRUE(
        spoof.send_to(service_socket(dir), datagram(0x1, CALLHOME_OPC_ALERT, 7, alert_payload())));
    std::this_thread::sleep_for(200ms);
    Json s = sim.stats();
    EXPECT_EQ(s.num("received"), 0) << s.text();
    EXPECT_EQ(s.num("answered"), 0) << s.text();
    EXPECT_EQ(s.num("dropped_datagrams"), 1) << s.text();
    EXPECT_EQ(spoof.pending(), 0);
}

// An answer that reaches the service is shown, never answered; one that
// answers nothing the simulator asked is dropped and counted.
TEST(HostilePeer, AnswersAreNeverAnswered)
{
    TempDir dir;
    Sim sim(dir, 50);
    sim.command("request");
    const auto token = static_cast<uint32_t>(sim.next("request_sent").num("token"));
    RawPeer peer(dir.path() + "/c00000000deadbeef");
    ASSERT_TRUE(peer.bound());
    ASSERT_TRUE(peer.send_to(service_socket(dir),
                             datagram(0x3, CALLHOME_OPC_ALERT, token, alert_payload())));
    Json got = sim.received();
    EXPECT_TRUE(got.has("is_answer") && json_node_get_boolean(got.node("is_answer"))) << got.text();
    EXPECT_TRUE(got.is_null("answer")) << got.text();
    ASSERT_TRUE(peer.send_to(service_socket(dir),
                             datagram(0x3, CALLHOME_OPC_ALERT, token + 1, alert_payload())));
    Json s = stats_after(sim, 1);
    EXPECT_EQ(s.num("answered"), 0) << s.text();
    EXPECT_EQ(s.num("received"), 1) << s.text();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.stats().num("dropped_datagrams"), 1);
    EXPECT_EQ(peer.pending(), 0);
}

std::string client_name(uint64_t session_id)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "c%016llx", static_cast<unsigned long long>(session_id));
    return buf;
}

// `callhome alert --wait` against the simulator, within a bound that a
// single blocked send (VESK_LOCAL_SEND_WAIT_MS) would already exceed.
void expect_prompt_alert(const TempDir &dir)
{
    const auto t0 = std::chrono::steady_clock::now();
    itest::RunResult r = itest::run({itest::Paths::cli(), "alert", "PROMPT", "--wait"},
                                    itest::transport_env(dir, 50), "", 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!itest::tools_wrapped()) { // under valgrind the tools are far slower than any bound
        EXPECT_LT(took.count(), VESK_LOCAL_SEND_WAIT_MS - 1000)
            << "the simulator stalled on a peer";
    }
}

// A subscriber stopped with SIGSTOP: notifications to it are dropped after
// a short try and counted for it, it is reported and, as it stays
// unreachable, removed; an unrelated client is served at once.
TEST(SlowPeer, StoppedSubscriberStallsNobody)
{
    TempDir dir;
    Sim sim(dir, 50);
    itest::Process watch({itest::Paths::cli(), "watch-privacy"}, itest::transport_env(dir, 50));
    std::optional<std::string> line = watch.next_line(30s);
    ASSERT_TRUE(line) << watch.stderr_text();
    watch.signal(SIGSTOP);
    for (int i = 0; i < 14; ++i) {
        sim.command("privacy 1");
    }
    expect_prompt_alert(dir);
    Json report = sim.next("unreachable");
    EXPECT_TRUE(report.has("peer")) << report.text();
    Json s = sim.stats();
    EXPECT_TRUE(s.has("unreachable_peers." + report.str("peer"))) << s.text();
    EXPECT_GE(s.num("unreachable_peers." + report.str("peer")), 1) << s.text();
    // Removed once it stayed unreachable: later notifications reach no one.
    sim.command("privacy 2");
    EXPECT_EQ(sim.next("privacy_sent").num("reached"), 0);
    watch.signal(SIGCONT);
}

// A client that sends many requests and never reads its answers: answers to
// it are dropped and counted for it, and others are served at once.
TEST(SlowPeer, ClientThatNeverReadsStallsNobody)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50);
    vesk_bind_addr zero{};
    const int32_t h = vesk_bind(1, -1, &zero, "never reads");
    ASSERT_GE(h, 0);
    const std::vector<uint8_t> p = alert_payload();
    for (int i = 0; i < 25; ++i) {
        vesk_msg sent{};
        ASSERT_NE(vesk_send(h, &kService, CALLHOME_OPC_ALERT, p.data(),
                            static_cast<uint32_t>(p.size()), &sent, nullptr, 0),
                  -1);
        vesk_drop(h, &sent);
    }
    expect_prompt_alert(dir);
    Json s = stats_after(sim, 26);
    const std::string peer = "unreachable_peers." + client_name(vesk_local_session_id(h));
    EXPECT_TRUE(s.has(peer)) << s.text();
    EXPECT_GE(s.num(peer), 1) << s.text();
}

// Distinct unknown opcodes do not grow the counters without bound; the
// counts still add up.
TEST(HostilePeer, PerOpcodeCountersAreBounded)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50);
    vesk_bind_addr zero{};
    const int32_t h = vesk_bind(1, -1, &zero, "opcode flood");
    ASSERT_GE(h, 0);
    constexpr int kOpcodes = 300;
    for (int i = 0; i < kOpcodes; ++i) {
        ASSERT_NE(vesk_send(h, &kNoReply, 0x70000000u + static_cast<uint32_t>(i), nullptr, 0,
                            nullptr, nullptr, 0),
                  -1);
    }
    Json s = stats_after(sim, kOpcodes);
    ASSERT_EQ(s.num("received"), kOpcodes);
    JsonObject *by = json_node_get_object(s.node("by_opcode"));
    ASSERT_NE(by, nullptr);
    EXPECT_LE(json_object_get_size(by), 128u) << "one counter per opcode ever seen";
    int64_t sum = 0;
    GList *members = json_object_get_members(by);
    for (GList *m = members; m != nullptr; m = m->next) {
        sum += json_object_get_int_member(by, static_cast<const char *>(m->data));
    }
    g_list_free(members);
    EXPECT_EQ(sum, kOpcodes);
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    return out;
}

// A runtime directory that group or others can enter is refused, with a
// message naming the directory and the reason.
TEST(HostilePeer, OpenRuntimeDirectoryIsRefusedWithItsReason)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    itest::RunResult sim =
        itest::run({itest::Paths::sim()}, itest::transport_env(dir, 50), "", 20s);
    EXPECT_EQ(sim.status, 1);
    itest::RunResult cli =
        itest::run({itest::Paths::cli(), "watch-privacy"}, itest::transport_env(dir, 50), "", 20s);
    EXPECT_NE(cli.status, 0);
    for (const std::string &err : {sim.err, cli.err}) {
        EXPECT_NE(err.find(dir.path()), std::string::npos) << err;
        EXPECT_NE(err.find("mode 0755"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{}) << "nothing made in it";
}

// A sparse file larger than the input cap.
std::string big_file(const TempDir &dir, off_t size)
{
    const std::string path = dir.path() + "/big.bin";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
}

TEST(ToolEdges, DecodeRefusesAFileOverTheInputCap)
{
    TempDir dir;
    const std::string path = big_file(dir, (256 << 20) + 1);
    itest::RunResult r = itest::run({itest::Paths::cli(), "decode", "--opcode", "ALERT", path},
                                    itest::transport_env(dir, 50), "", 60s);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("256 MiB"), std::string::npos) << r.err;
}

TEST(ToolEdges, SimulatorRefusesAnAnswerFileTooLargeToSend)
{
    TempDir dir;
    const std::string path = big_file(dir, VESK_LOCAL_MAX_PAYLOAD);
    itest::RunResult r = itest::run({itest::Paths::sim(), "--answer-file", path},
                                    itest::transport_env(dir, 50), "", 20s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--answer-file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// A clean stop, on SIGHUP as on SIGTERM, leaves nothing behind in the
// runtime directory: no sockets and no lock files.
TEST(ToolEdges, SimulatorStopsCleanlyOnSighupAndLeavesNoFiles)
{
    TempDir dir;
    Sim sim(dir, 50);
    sim.process().signal(SIGHUP);
    sim.next("stopped");
    EXPECT_EQ(sim.process().wait_exit(10s), 0);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
}

TEST(ToolEdges, CallhomeStopsCleanlyOnSighup)
{
    TempDir dir;
    Sim sim(dir, 50);
    itest::Process watch({itest::Paths::cli(), "watch-privacy"}, itest::transport_env(dir, 50));
    ASSERT_TRUE(watch.next_line(30s)) << watch.stderr_text();
    watch.signal(SIGHUP);
    EXPECT_EQ(watch.wait_exit(10s), 0);
}

} // namespace
