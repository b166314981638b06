// The simulator as a process: clean shutdown on signals with its sockets
// removed, one simulator per runtime directory, wrong arguments, SIGUSR1.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"
#include "vesk.h"
#include "vesk_local.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

std::vector<std::string> sockets_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            out.push_back(entry.path().filename().string());
        }
    }
    return out;
}

class SimulatorStops : public ::testing::TestWithParam<int> {};

TEST_P(SimulatorStops, CleanlyOnSignalAndRemovesItsSockets)
{
    TempDir dir;
    Sim sim(dir, 50);
    EXPECT_EQ(sockets_in(dir.path()).size(), 3u);
    sim.process().signal(GetParam());
    Json stopped = sim.next("stopped");
    EXPECT_EQ(stopped.num("received"), 0);
    EXPECT_EQ(sim.process().wait_exit(10s), 0);
    EXPECT_TRUE(sockets_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &row) {
                             return row.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// The simulator counts time in the transport's units as the transport reads
// VESK_LOCAL_TIME_UNIT_MS, also for texts that strtoull would read as octal
// or hex; it reports the unit in its "ready" event.
struct UnitCase {
    const char *name;
    const char *text;
    int64_t unit_ms;
};

class SimulatorTimeUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(SimulatorTimeUnit, IsTheTransports)
{
    TempDir dir;
    itest::Env env = itest::transport_env(dir, 1);
    env["VESK_LOCAL_TIME_UNIT_MS"] = GetParam().text;
    ASSERT_EQ(setenv("VESK_LOCAL_TIME_UNIT_MS", GetParam().text, 1), 0);
    EXPECT_EQ(static_cast<int64_t>(vesk_local_time_unit_ms()), GetParam().unit_ms);
    itest::Process sim({itest::Paths::sim()}, env);
    std::optional<std::string> line = sim.next_line(30s);
    ASSERT_TRUE(line) << sim.stderr_text();
    Json ready(*line);
    EXPECT_EQ(ready.str("event"), "ready") << *line;
    EXPECT_EQ(ready.num("unit_ms"), GetParam().unit_ms) << *line;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, SimulatorTimeUnit,
                         ::testing::Values(UnitCase{"Decimal", "25", 25},
                                           UnitCase{"LeadingZero", "010", 10},
                                           UnitCase{"HexLooking", "0x10", 1000},
                                           UnitCase{"Zero", "0", 1000},
                                           UnitCase{"AboveOneDay", "86400001", 1000},
                                           UnitCase{"LeadingSpace", " 7", 1000}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Simulator, QuitCommandStopsIt)
{
    TempDir dir;
    Sim sim(dir, 50);
    sim.command("quit");
    sim.next("stopped");
    EXPECT_EQ(sim.process().wait_exit(10s), 0);
    EXPECT_TRUE(sockets_in(dir.path()).empty());
}

TEST(Simulator, SecondSimulatorOnTheSameDirectoryIsRefused)
{
    TempDir dir;
    Sim first(dir, 50);
    itest::RunResult second = itest::run({itest::Paths::sim()}, itest::transport_env(dir, 50));
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot serve"), std::string::npos) << second.err;
    // The first one still serves.
    itest::use_transport_here(dir, 50);
    callhome_reply r{};
    call_home_alert(-1, "A", "p", "d", &r);
    EXPECT_STREQ(r.text, "OK");
}

TEST(Simulator, WrongArgumentsGiveOneLineAndStatus2)
{
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "sideways"},
        {"--mode", "NOPE=late"},
        {"--status", "ALERT=x"},
        {"--status", "ALERT"},
        {"--privacy-value", "70000"},
        {"extra"},
        {"--bogus"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv{itest::Paths::sim()};
        argv.insert(argv.end(), args.begin(), args.end());
        itest::RunResult r = itest::run(argv, itest::transport_env(dir, 50));
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Out of descriptors, whichever step of serving a destination fails (the
// runtime directory's opening among them), the simulator names the limit
// and how to raise it, not the runtime directory: at every limit from 5
// (below, the program cannot even load its libraries) up to the first at
// which it serves.
TEST(Simulator, LowOpenFileLimitIsNamedAsTheCause)
{
    TempDir dir;
    int limit = 5;
    for (; limit < 64; ++limit) {
        itest::Process sim({"/bin/sh", "-c",
                            "ulimit -n " + std::to_string(limit) + " && exec \"$0\"",
                            itest::Paths::sim()},
                           itest::transport_env(dir, 50));
        std::optional<std::string> line = sim.next_line(30s);
        if (line) {
            EXPECT_EQ(Json(*line).str("event"), "ready") << *line;
            sim.signal(SIGTERM);
            EXPECT_EQ(sim.wait_exit(10s), 0);
            break;
        }
        const std::optional<int> status = sim.wait_exit(10s);
        const std::string err = sim.stderr_text();
        EXPECT_EQ(status, 1) << limit << ": " << err;
        EXPECT_NE(err.find("too many open files"), std::string::npos) << limit << ": " << err;
        EXPECT_NE(err.find("ulimit -n"), std::string::npos) << limit << ": " << err;
        EXPECT_EQ(err.find("VESK_LOCAL_DIR"), std::string::npos) << limit << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << limit << ": " << err;
    }
    EXPECT_GT(limit, 5) << "serves at 5 open files: nothing was tried";
    EXPECT_LT(limit, 64) << "does not serve at 63 open files";
}

TEST(Simulator, BadControlCommandsAreReportedAndIgnored)
{
    TempDir dir;
    Sim sim(dir, 50);
    for (const char *bad :
         {"frobnicate", "privacy 65536", "request NOPE", "mode x=y", "status ALERT=-1"}) {
        sim.command(bad);
        EXPECT_FALSE(sim.next("error").str("message").empty()) << bad;
    }
    sim.command(std::string(5000, 'x'));
    sim.next("error");
    EXPECT_EQ(sim.stats().num("received"), 0);
}

// A NUL byte in a command line is echoed (as U+FFFD, the JSON lines' stand-in
// for a byte that is no text) with the rest of the line, which is what the
// simulator stores; and so is an unknown command's name in its error.
TEST(Simulator, CommandWithANulIsEchoedWhole)
{
    TempDir dir;
    Sim sim(dir, 50);
    const std::string nul(1, '\0');
    const std::string shown = "\xEF\xBF\xBD";
    sim.command("profile we" + nul + "b=http://127.0.0.1:1/a" + nul + "b");
    EXPECT_EQ(sim.next("set").str("command"),
              "profile we" + shown + "b=http://127.0.0.1:1/a" + shown + "b");
    sim.command("state");
    EXPECT_EQ(sim.next("state").str("service.profiles.0.name"), "we" + shown + "b");
    sim.command("frob" + nul + "nicate");
    EXPECT_NE(sim.next("error").str("message").find("frob" + shown + "nicate"), std::string::npos);
}

TEST(Simulator, Sigusr1SendsThePrivacyValueFromItsOption)
{
    TempDir dir;
    Sim sim(dir, 50, {"--privacy-value", "513"});
    sim.process().signal(SIGUSR1);
    Json sent = sim.next("privacy_sent");
    EXPECT_EQ(sent.num("value"), 513);
    EXPECT_EQ(sent.num("reached"), 0);
}

} // namespace
