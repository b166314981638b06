// A bounded load run: 16 client processes send 1,000 alerts each without
// waiting; the simulator receives every one, each exactly once and intact.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callhome.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Process;
using itest::Sim;
using itest::TempDir;

// Runs several load clients at once against one simulator, then checks the outcome twice: first by
// the simulator's own counters, then by rebuilding from each received event's client and message
// number what that client must have sent. The expected values mirror the send loop in
// load_client.cpp, so the two must change together. kPerClient has to stay even, because the
// clients alternate opcodes and the test expects exactly half of the total for each.
constexpr int kClients = 16;
constexpr int kPerClient = 1000;

TEST(Load, SixteenClientsThousandAlertsEachNoneLostOrGarbled)
{
    TempDir dir;
    Sim sim(dir, 50);
    std::vector<std::unique_ptr<Process>> clients;
    // All clients are started before the first wait, so their sends overlap.
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Process>(
            std::vector<std::string>{itest::Paths::load_client(), std::to_string(c),
                                     std::to_string(kPerClient)},
            itest::transport_env(dir, 50)));
    }
    for (auto &client : clients) {
        std::optional<int> status = client->wait_exit(180s);
        ASSERT_TRUE(status) << "a load client did not finish";
        EXPECT_EQ(*status, 0) << client->stdout_text() << client->stderr_text();
    }

    // Every message has been sent; let the simulator take what is queued.
    constexpr int64_t kTotal = int64_t{kClients} * kPerClient;
    Json stats = sim.stats();
    // Gives up after 600 pauses of 100 ms, about a minute, so a lost message ends in a failed
    // count and not a hang.
    for (int i = 0; i < 600 && stats.num("received") < kTotal; ++i) {
        std::this_thread::sleep_for(100ms);
        stats = sim.stats();
    }
    EXPECT_EQ(stats.num("received"), kTotal);
    EXPECT_EQ(stats.num("undecodable"), 0);
    EXPECT_EQ(stats.num("dropped_datagrams"), 0);
    EXPECT_EQ(stats.num("by_opcode.ALERT"), kTotal / 2);
    EXPECT_EQ(stats.num("by_opcode.SYSLOG_ALERT"), kTotal / 2);

    std::set<std::pair<int, int>> seen;
    int64_t bad = 0;
    for (const Json &e : sim.skipped()) {
        if (e.str("event") != "received") {
            continue;
        }
        const std::string desc = e.str("payload.details.0.value");
        int c = -1, n = -1;
        char rest = 0;
        // Two conversions suffice: the filler is empty when n is a multiple of 97, so "3:97:"
        // leaves nothing for %c.
        if (std::sscanf(desc.c_str(), "%d:%d:%c", &c, &n, &rest) < 2 || c < 0 || n < 0) {
            ++bad;
            continue;
        }
        const std::string expected_desc = std::to_string(c) + ":" + std::to_string(n) + ":" +
                                          std::string(static_cast<size_t>(n % 97), 'f');
        const bool syslog = n % 2 == 1;
        bool ok = desc == expected_desc &&
                  e.num("opcode") == (syslog ? CALLHOME_OPC_SYSLOG_ALERT : CALLHOME_OPC_ALERT) &&
                  e.str("destination.name") == (syslog ? "service" : "noreply");
        if (syslog) {
            // The client passes n % 8 and the payload carries 7 minus that: n = 13 passes 5 and
            // must show "2".
            ok = ok && e.str("payload.details.1.value") == "load-" + std::to_string(c) &&
                 e.str("payload.details.2.value") == std::to_string(7 - n % 8);
        } else {
            ok = ok && e.str("payload.name") == "LOAD" &&
                 e.str("payload.details.1.value") == "load-" + std::to_string(c);
        }
        // A failed insert means the pair was seen before, so a doubled message counts as bad.
        if (!ok || !seen.insert({c, n}).second) {
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(static_cast<int64_t>(seen.size()), kTotal);
}

} // namespace
