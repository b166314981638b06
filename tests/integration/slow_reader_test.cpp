// The simulator's output when its reader stalls: serving and stopping go
// on, the events wait in a bounded queue, and beyond it "received" lines
// are dropped and counted (dropped_events), never any other.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Process;
using itest::TempDir;

constexpr int kUnitMs = 50;

// callhome-sim whose standard output nobody reads once its "ready" line is
// taken: a reader that has stalled.
struct StalledSim {
    explicit StalledSim(const TempDir &dir)
        : proc({itest::Paths::sim()}, itest::transport_env(dir, kUnitMs), true)
    {
        std::string line;
        char c = 0;
        pollfd p{proc.unread_stdout_fd(), POLLIN, 0};
        while (poll(&p, 1, 30000) == 1 && read(p.fd, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        EXPECT_EQ(Json(line).str("event"), "ready") << line << proc.stderr_text();
    }
    Process proc;
};

// Runs the load client (`count` alerts; with `reply`, each waiting for its
// answer) to its end; its exit status.
int load(const TempDir &dir, const std::string &id, int count, bool reply)
{
    std::vector<std::string> argv{itest::Paths::load_client(), id, std::to_string(count)};
    if (reply) {
        argv.push_back("reply");
    }
    Process client(argv, itest::transport_env(dir, kUnitMs));
    const std::optional<int> status = client.wait_exit(120s);
    EXPECT_TRUE(status) << "the load client did not finish";
    return status.value_or(-1);
}

// 8,000 messages make about 6 MB of "received" lines, past the queue's
// bound of 4 MiB and the pipe's 64 KiB.
constexpr int kFlood = 8000;

TEST(SlowReader, ServesWhileTheReaderStallsAndCountsTheLinesItDropped)
{
    TempDir dir;
    StalledSim sim(dir);
    load(dir, "1", kFlood, false);
    // Still served: a request waiting for its reply is answered at once.
    EXPECT_EQ(load(dir, "2", 1, true), 0) << sim.proc.stderr_text();

    // The reader comes back: every line it gets is whole, every line but
    // some "received" ones is there, and the counters add up.
    sim.proc.read_stdout();
    sim.proc.write_stdin("stats\n");
    int64_t received_lines = 0;
    std::optional<Json> stats;
    while (!stats) {
        const std::optional<std::string> line = sim.proc.next_line(30s);
        ASSERT_TRUE(line) << "no stats event: " << sim.proc.stderr_text();
        const Json e(*line);
        ASSERT_TRUE(e.ok()) << *line;
        if (e.str("event") == "received") {
            ++received_lines;
        } else if (e.str("event") == "stats") {
            stats = e;
        } else {
            ADD_FAILURE() << "unexpected event: " << *line;
        }
    }
    EXPECT_EQ(stats->num("received"), kFlood + 1);
    EXPECT_GT(stats->num("dropped_events"), 0);
    EXPECT_EQ(received_lines + stats->num("dropped_events"), kFlood + 1);
    EXPECT_EQ(stats->num("dropped_datagrams"), 0);

    sim.proc.signal(SIGTERM);
    const std::optional<std::string> stopped = sim.proc.next_line(30s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Json(*stopped).str("event"), "stopped") << *stopped;
    EXPECT_EQ(Json(*stopped).num("dropped_events"), stats->num("dropped_events"));
    EXPECT_EQ(sim.proc.wait_exit(30s), 0);
}

// Lines of other kinds are bounded too: with no "received" line left to
// drop, the oldest lines of any kind go.
TEST(SlowReader, BoundsOtherLinesWhenNoReceivedLineIsLeft)
{
    constexpr int kCommands = 20000; // stats lines of about 400 bytes: past the bound
    TempDir dir;
    StalledSim sim(dir);
    std::string commands;
    for (int i = 0; i < kCommands; ++i) {
        commands += "stats\n";
    }
    // Then a status for ALERT: once an alert is answered with it, every
    // stats command before it has been run (and its "set" line queued).
    commands += "status ALERT=7\n";
    sim.proc.write_stdin(commands);
    int exchanges = 0;
    while (exchanges < 1000 && load(dir, std::to_string(exchanges), 1, true) == 0) {
        ++exchanges;
    }
    ++exchanges; // the one answered with status 7
    ASSERT_LE(exchanges, 1000) << "the status command was not run: " << sim.proc.stderr_text();

    sim.proc.read_stdout();
    sim.proc.write_stdin("state\n");
    int64_t seen = 0;
    int64_t stats_seen = 0;
    for (;;) {
        const std::optional<std::string> line = sim.proc.next_line(30s);
        ASSERT_TRUE(line) << "no state event: " << sim.proc.stderr_text();
        const Json e(*line);
        ASSERT_TRUE(e.ok()) << *line;
        if (e.str("event") == "state") {
            break;
        }
        ++seen;
        stats_seen += e.str("event") == "stats" ? 1 : 0;
    }
    const Json stats = Json(*[&] {
        sim.proc.write_stdin("stats\n");
        return sim.proc.next_line(30s);
    }());
    EXPECT_LT(stats_seen, kCommands) << "no stats line was dropped";
    // Every stats line, the "set" line and the alerts' "received" lines.
    EXPECT_EQ(seen + stats.num("dropped_events"), kCommands + 1 + exchanges);
}

TEST(SlowReader, StopsOnSigtermWithAFullPipe)
{
    TempDir dir;
    StalledSim sim(dir);
    load(dir, "1", 2000, false); // well past the pipe's 64 KiB
    sim.proc.signal(SIGTERM);
    // A stalled reader does not hold it: it ends, and says what it could
    // not write.
    EXPECT_EQ(sim.proc.wait_exit(30s), 0);
    EXPECT_NE(sim.proc.stderr_text().find("not written"), std::string::npos)
        << sim.proc.stderr_text();
}

} // namespace
