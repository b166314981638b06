// Failure paths over real processes: a silent simulator, no simulator, a
// simulator killed in the middle of an exchange, answers that come too late,
// and every misbehaving answer mode against the library's sound behaviour.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "vesk.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

void *test_alloc(uint32_t size) { return g_malloc(size != 0 ? size : 1); }

const uint8_t kBody[] = {'b', 'o', 'd', 'y'};
const call_home_client_msg kMsg{"t1", "t2", kBody, sizeof kBody};

// Each operation that waits for the service, and what it reports when no
// usable answer comes.
struct WaitingOp {
    std::string name;
    uint32_t opcode;
    std::function<void()> run_and_expect_failure;
};

void expect_failed_reply(const callhome_reply &r)
{
    EXPECT_EQ(callhome_reply_status(&r), 0xFFFFFFFFu);
    EXPECT_EQ(r.text[0], '\0');
}

const WaitingOp kWaitingOps[] = {
    {"alert", CALLHOME_OPC_ALERT,
     [] {
         callhome_reply r{};
         std::memset(&r, 0x55, sizeof r);
         call_home_alert(-1, "A", "p", "d", &r);
         expect_failed_reply(r);
     }},
    {"serv_info_update", CALLHOME_OPC_SERV_INFO_UPDATE,
     [] {
         callhome_serv_info *info = callhome_serv_info_initialize("s");
         callhome_reply r{};
         std::memset(&r, 0x55, sizeof r);
         callhome_update_serv_info(-1, info, &r);
         expect_failed_reply(r);
         callhome_free_serv_info(info);
     }},
    {"serv_info_delete", CALLHOME_OPC_SERV_INFO_DELETE,
     [] {
         callhome_reply r{};
         callhome_delete_serv_info(-1, "s", &r);
         expect_failed_reply(r);
     }},
    {"ag_type_add", CALLHOME_OPC_AG_TYPE_ADD,
     [] {
         uint32_t result = 0;
         callhome_add_alert_group_type(-1, 1, "g", &result);
         EXPECT_EQ(result, CALLHOME_ERR_IPC);
     }},
    {"ag_type_delete", CALLHOME_OPC_AG_TYPE_DELETE,
     [] {
         uint32_t result = 0;
         callhome_delete_alert_group_type(-1, 1, "g", &result);
         EXPECT_EQ(result, CALLHOME_ERR_IPC);
     }},
    {"relay", CALLHOME_OPC_CLIENT_MSG,
     [] {
         void *data = reinterpret_cast<void *>(1);
         uint32_t len = 99;
         EXPECT_EQ(call_home_send_client_msg(-1, &kMsg, &data, &len, test_alloc), 14);
         EXPECT_EQ(data, nullptr);
         EXPECT_EQ(len, 0u);
     }},
    {"turn_on", CALLHOME_OPC_SERVICE_TURN_ON, [] { EXPECT_EQ(call_home_service_turn_on(-1), 14); }},
};

// Rows print by name (not as raw bytes, padding included).
void PrintTo(const WaitingOp &c, std::ostream *os) { *os << c.name; }

class SilentService : public ::testing::TestWithParam<WaitingOp> {};

// 5 ms units: the library gives up after 180 units, 0.9 s.
TEST_P(SilentService, FailsAfterTheTimeLimit)
{
    TempDir dir;
    itest::use_transport_here(dir, 5);
    Sim sim(dir, 5, {"--mode", "silent"});
    const auto t0 = std::chrono::steady_clock::now();
    GetParam().run_and_expect_failure();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 850ms);
    EXPECT_LT(waited, 60s);
    Json got = sim.received();
    EXPECT_EQ(got.num("opcode"), GetParam().opcode);
    EXPECT_FALSE(json_node_get_boolean(got.node("answer.sent")));
}

TEST_P(SilentService, FailsAtOnceWhenNobodyServes)
{
    TempDir dir;
    itest::use_transport_here(dir, 1000); // a wait would take 3 minutes
    const auto t0 = std::chrono::steady_clock::now();
    GetParam().run_and_expect_failure();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

INSTANTIATE_TEST_SUITE_P(Operations, SilentService, ::testing::ValuesIn(kWaitingOps),
                         [](const auto &row) { return row.param.name; });

// The simulator dies while the library waits; the exchange fails after the
// time limit, and a new simulator serves the same library session.
TEST(KilledService, ExchangeFailsAndTheNextSimulatorServes)
{
    // 20 ms units: the failed exchange takes 3.6 s, and the next one has as
    // long for its answer.
    TempDir dir;
    itest::use_transport_here(dir, 20);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "alert" : "relay");
        {
            auto sim = std::make_unique<Sim>(dir, 20, std::vector<std::string>{"--mode", "silent"});
            std::thread killer([&] {
                sim->received();
                sim->process().kill_now();
            });
            if (round == 0) {
                kWaitingOps[0].run_and_expect_failure();
            } else {
                kWaitingOps[5].run_and_expect_failure();
            }
            killer.join();
        }
        Sim again(dir, 20, {"--answer-data", "back"});
        if (round == 0) {
            callhome_reply r{};
            call_home_alert(-1, "A", "p", "d", &r);
            EXPECT_EQ(callhome_reply_status(&r), 0u);
            EXPECT_STREQ(r.text, "OK");
        } else {
            void *data = nullptr;
            uint32_t len = 0;
            EXPECT_EQ(call_home_send_client_msg(-1, &kMsg, &data, &len, test_alloc), 0);
            EXPECT_EQ(std::string(static_cast<char *>(data), len), "back");
            g_free(data);
        }
    }
}

// An answer that comes after the library gave up stays out of the way: the
// next exchange gets its own answer, not the stale one.
TEST(LateService, StaleAnswerIsNotTakenForTheNextOne)
{
    // 20 ms units: the library gives up after 3.6 s, the answer comes after 5 s.
    TempDir dir;
    itest::use_transport_here(dir, 20);
    Sim sim(dir, 20, {"--mode", "late", "--delay-ms", "5000"});
    callhome_reply r{};
    call_home_alert(-1, "A", "p", "d", &r);
    EXPECT_EQ(callhome_reply_status(&r), 0xFFFFFFFFu);
    sim.command("mode normal");
    sim.command("text ALERT=fresh");
    sim.next("answered", 30s); // the stale answer is now queued at the library's session
    call_home_alert(-1, "A", "p", "d", &r);
    EXPECT_EQ(callhome_reply_status(&r), 0u);
    EXPECT_STREQ(r.text, "fresh");
}

// Misbehaving answers.
struct Misbehaviour {
    std::string name;
    std::vector<std::string> sim_args;
    // Runs the operation and checks what the library made of the answer.
    std::function<void(Sim &)> run;
};

// The bytes the simulator answered, from its "received" line.
std::vector<uint8_t> answered_bytes(Sim &sim)
{
    Json got = sim.received();
    std::string hex = got.str("answer.hex");
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void alert_fails(Sim &) { kWaitingOps[0].run_and_expect_failure(); }

void relay_fails(Sim &) { kWaitingOps[5].run_and_expect_failure(); }

void ag_bad_reply(Sim &)
{
    uint32_t result = 0;
    callhome_add_alert_group_type(-1, 1, "g", &result);
    EXPECT_EQ(result, CALLHOME_ERR_BAD_REPLY);
}

const Misbehaviour kMisbehaviours[] = {
    {"alert_status_reply_of_2_bytes", {"--mode", "short"}, alert_fails},
    {"alert_empty_status_reply", {"--mode", "short", "--short-bytes", "0"}, alert_fails},
    {"serv_info_status_reply_of_3_bytes",
     {"--mode", "short", "--short-bytes", "3"},
     [](Sim &) { kWaitingOps[1].run_and_expect_failure(); }},
    {"alert_text_without_terminator",
     {"--mode", "lie", "--status", "ALERT=9", "--text", "ALERT=cut here"},
     [](Sim &) {
         callhome_reply r{};
         std::memset(&r, 0x55, sizeof r);
         call_home_alert(-1, "A", "p", "d", &r);
         EXPECT_EQ(callhome_reply_status(&r), 9u);
         EXPECT_STREQ(r.text, "cut here"); // ends where the payload ends
     }},
    {"alert_garbage",
     {"--mode", "garbage", "--garbage-bytes", "12"},
     [](Sim &sim) {
         callhome_reply r{};
         std::memset(&r, 0x55, sizeof r);
         call_home_alert(-1, "A", "p", "d", &r);
         const std::vector<uint8_t> sent = answered_bytes(sim);
         ASSERT_EQ(sent.size(), 12u);
         EXPECT_EQ(0, std::memcmp(r.status, sent.data(), 4));
         size_t n = 0;
         while (4 + n < sent.size() && sent[4 + n] != 0) {
             ++n;
         }
         EXPECT_EQ(std::strlen(r.text), n);
         EXPECT_EQ(0, std::memcmp(r.text, sent.data() + 4, n));
     }},
    {"relay_reply_of_6_bytes", {"--mode", "short", "--short-bytes", "6"}, relay_fails},
    {"relay_reply_of_header_only",
     {"--mode", "short", "--short-bytes", "8", "--answer-data", "abc"},
     relay_fails},
    {"relay_reply_lying_about_its_length", {"--mode", "lie", "--answer-data", "abc"}, relay_fails},
    {"relay_garbage",
     {"--mode", "garbage", "--garbage-bytes", "16"},
     [](Sim &sim) {
         void *data = nullptr;
         uint32_t len = 0;
         int rc = call_home_send_client_msg(-1, &kMsg, &data, &len, test_alloc);
         const std::vector<uint8_t> sent = answered_bytes(sim);
         const uint32_t n = (uint32_t{sent[4]} << 24) | (uint32_t{sent[5]} << 16) |
                            (uint32_t{sent[6]} << 8) | uint32_t{sent[7]};
         if (n <= sent.size() - 8) {
             EXPECT_EQ(static_cast<uint32_t>(rc), (uint32_t{sent[0]} << 24) |
                                                      (uint32_t{sent[1]} << 16) |
                                                      (uint32_t{sent[2]} << 8) | sent[3]);
             EXPECT_EQ(len, n);
         } else {
             EXPECT_EQ(rc, 14);
             EXPECT_EQ(data, nullptr);
         }
         g_free(data);
     }},
    {"service_enable_reply_of_2_bytes",
     {"--mode", "short"},
     [](Sim &) { EXPECT_EQ(call_home_service_turn_on(-1), 14); }},
    {"service_enable_reply_of_3_bytes",
     {"--mode", "short", "--short-bytes", "3", "--status", "SERVICE_TURN_ON=5"},
     [](Sim &) { EXPECT_EQ(call_home_service_turn_on(-1), 14); }},
    {"alert_group_reply_of_3_bytes", {"--mode", "short", "--short-bytes", "3"}, ag_bad_reply},
    {"alert_group_empty_reply", {"--mode", "short", "--short-bytes", "0"}, ag_bad_reply},
    {"alert_group_garbage",
     {"--mode", "garbage", "--garbage-bytes", "5"},
     [](Sim &sim) {
         uint32_t result = 0;
         callhome_add_alert_group_type(-1, 1, "g", &result);
         const std::vector<uint8_t> sent = answered_bytes(sim);
         EXPECT_EQ(result, (uint32_t{sent[0]} << 24) | (uint32_t{sent[1]} << 16) |
                               (uint32_t{sent[2]} << 8) | sent[3]);
     }},
};

// Rows print by name (not as raw bytes, padding included).
void PrintTo(const Misbehaviour &c, std::ostream *os) { *os << c.name; }

class MisbehavingService : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingService, LibraryStaysSound)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50, GetParam().sim_args);
    GetParam().run(sim);
    // The simulator got exactly the one request and is still serving.
    EXPECT_EQ(sim.stats().num("received"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, MisbehavingService, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto &row) { return row.param.name; });

// Malformed and oversized datagrams straight at the simulator's sockets are
// dropped and counted; the simulator goes on serving.
TEST(MalformedDatagrams, SimulatorDropsThemAndKeepsServing)
{
    TempDir dir;
    itest::use_transport_here(dir, 50);
    Sim sim(dir, 50);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::vector<std::vector<uint8_t>> datagrams = {{}, {0}, {1, 2, 3}};
    uint32_t x = 7;
    for (size_t len : {16u, 64u, 1000u, 70000u}) {
        std::vector<uint8_t> d(len);
        for (uint8_t &b : d) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        datagrams.push_back(d);
    }
    uint64_t accepted = 0;
    for (const char *name : {"sfe000000.00000000", "sfe000000.0000058d", "sfe000001.00000042"}) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir.path().c_str(), name);
        for (const auto &d : datagrams) {
            ssize_t n =
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            accepted += n >= 0 ? 1 : 0;
        }
    }
    close(fd);
    EXPECT_GE(accepted, 3u * (datagrams.size() - 1));

    callhome_reply r{};
    call_home_alert(-1, "after", "p", "d", &r);
    EXPECT_EQ(callhome_reply_status(&r), 0u);
    // Datagrams at the other two sockets may still be on their way in.
    Json stats = sim.stats();
    for (int i = 0; i < 100 && static_cast<uint64_t>(stats.num("dropped_datagrams")) < accepted;
         ++i) {
        std::this_thread::sleep_for(50ms);
        stats = sim.stats();
    }
    EXPECT_EQ(stats.num("received"), 1);
    EXPECT_EQ(stats.num("undecodable"), 0);
    EXPECT_EQ(static_cast<uint64_t>(stats.num("dropped_datagrams")), accepted);
}

} // namespace
