// The simulator's service state: printed when it gets ready and on the
// "state" command; the service enable turning the feature on; the
// configuration clear returning to the start; service information and
// alert-group types remembered, so that deleting what was never registered
// fails; state commands on standard input; scripted answers still first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "http_backend.h"

namespace {

using namespace std::chrono_literals;
using itest::HttpBackend;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

constexpr int kUnitMs = 50;

RunResult cli(const TempDir &dir, std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), itest::Paths::cli());
    return itest::run(args, itest::transport_env(dir, kUnitMs), input);
}

// The relay's result code, from the command's result line.
int relay_code(const TempDir &dir, const std::string &profile = "web",
               const std::string &path = "/echo")
{
    RunResult r = cli(dir, {"relay", "--text1", profile, "--text2", path}, "body");
    Json report(r.out.substr(0, r.out.find('\n')));
    return report.ok() ? static_cast<int>(report.num("status")) : -1;
}

int64_t status_of(const RunResult &r)
{
    Json j(r.out.substr(0, r.out.find('\n')));
    return j.ok() ? j.num(j.has("status") ? "status" : "result") : -1;
}

Json state(Sim &sim)
{
    sim.command("state");
    return sim.next("state");
}

TEST(ServiceState, ReadyEventShowsTheStartState)
{
    TempDir dir;
    Sim sim(dir, kUnitMs,
            {"--feature", "off", "--contact-email", "noc@example.net", "--profile",
             "web=http://127.0.0.1:1/in", "--profile", "none=", "--client-transport", "off",
             "--config-ready", "no"});
    const Json &ready = sim.ready();
    EXPECT_FALSE(ready.flag("service.feature_on"));
    EXPECT_EQ(ready.str("service.contact_email"), "noc@example.net");
    ASSERT_EQ(ready.size("service.profiles"), 2u);
    EXPECT_EQ(ready.str("service.profiles.0.name"), "none");
    EXPECT_TRUE(ready.is_null("service.profiles.0.destination"));
    EXPECT_EQ(ready.str("service.profiles.1.destination"), "http://127.0.0.1:1/in");
    EXPECT_FALSE(ready.flag("service.client_transport_on"));
    EXPECT_FALSE(ready.flag("service.config_ready"));
    EXPECT_EQ(ready.size("service.serv_info"), 0u);
    EXPECT_EQ(ready.size("service.ag_types"), 0u);
}

TEST(ServiceState, TurnOnTurnsTheFeatureOnAndClearConfigReturnsToTheStart)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--feature", "off", "--profile", "web=" + web.url()});
    EXPECT_EQ(relay_code(dir), 3);

    for (int i = 0; i < 2; ++i) { // also when already on
        RunResult on = cli(dir, {"turn-on"});
        EXPECT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(status_of(on), 0);
    }
    EXPECT_TRUE(state(sim).flag("service.feature_on"));
    EXPECT_EQ(relay_code(dir), 0);
    EXPECT_EQ(cli(dir, {"serv-info", "update", "chassis", "--pair", "sn=1", "--wait"}).status, 0);
    EXPECT_EQ(cli(dir, {"ag-type", "add", "7", "links"}).status, 0);

    EXPECT_EQ(cli(dir, {"clear-config"}).status, 0);
    Json after = state(sim);
    EXPECT_FALSE(after.flag("service.feature_on")) << after.text();
    EXPECT_EQ(after.size("service.serv_info"), 0u);
    EXPECT_EQ(after.size("service.ag_types"), 0u);
    EXPECT_EQ(relay_code(dir), 3);
}

struct Step {
    std::string command; // a state command on standard input
    int code;            // the next relay's result code
};

TEST(ServiceState, CommandsChangeTheStateAndEachRelayStep)
{
    TempDir dir;
    HttpBackend web;
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url()});
    const Step steps[] = {
        {"feature off", 3},           {"feature on", 0},
        {"no-contact-email", 4},      {"contact-email ops@example.net", 0},
        {"client-transport off", 12}, {"client-transport on", 0},
        {"config-ready no", 13},      {"config-ready yes", 0},
        {"no-profile web", 5},        {"profile web=gopher://127.0.0.1/", 7},
        {"profile web=", 5},          {"profile web=" + web.url(), 0},
    };
    for (const Step &s : steps) {
        sim.command(s.command);
        EXPECT_EQ(sim.next("set").str("command"), s.command);
        EXPECT_EQ(relay_code(dir), s.code) << s.command;
    }
    for (const char *bad : {"feature maybe", "config-ready later", "profile noequals",
                            "no-profile absent", "contact-email"}) {
        sim.command(bad);
        EXPECT_FALSE(sim.next("error").str("message").empty()) << bad;
    }
}

TEST(ServiceState, ServiceInformationIsRemembered)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    RunResult never = cli(dir, {"serv-info", "delete", "chassis", "--wait"});
    EXPECT_EQ(never.status, 1);
    EXPECT_EQ(status_of(never), 1) << never.out;

    EXPECT_EQ(status_of(cli(dir, {"serv-info", "update", "chassis", "--pair", "sn=A1", "--pair",
                                  "slot=3", "--wait"})),
              0);
    // An update without a reply is remembered too.
    EXPECT_EQ(cli(dir, {"serv-info", "update", "fans"}).status, 0);
    Json s = state(sim);
    ASSERT_EQ(s.size("service.serv_info"), 2u) << s.text();
    EXPECT_EQ(s.str("service.serv_info.0.name"), "chassis");
    EXPECT_EQ(s.str("service.serv_info.0.pairs.1.name"), "slot");
    EXPECT_EQ(s.str("service.serv_info.0.pairs.1.value"), "3");
    EXPECT_EQ(s.str("service.serv_info.1.name"), "fans");

    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "chassis", "--wait"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "chassis", "--wait"})), 1);
    EXPECT_EQ(state(sim).size("service.serv_info"), 1u);
}

TEST(ServiceState, AlertGroupTypesAreRememberedByNumberAndName)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 1);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 0); // again: still fine
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "0x80000001"})), 0);
    Json s = state(sim);
    ASSERT_EQ(s.size("service.ag_types"), 2u) << s.text();
    EXPECT_EQ(s.num("service.ag_types.0.type"), 7);
    EXPECT_EQ(s.str("service.ag_types.0.name"), "links");
    EXPECT_EQ(s.num("service.ag_types.1.type"), 0x80000001);
    EXPECT_EQ(s.str("service.ag_types.1.name"), "");

    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "other"})), 1);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 1);
}

TEST(ServiceState, ScriptedStatusesComeFirstAndLeaveTheStateAlone)
{
    TempDir dir;
    Sim sim(dir, kUnitMs,
            {"--feature", "off", "--status", "SERV_INFO_DELETE=0", "--status", "AG_TYPE_ADD=9",
             "--status", "SERVICE_TURN_ON=6"});
    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "never", "--wait"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 9);
    EXPECT_EQ(status_of(cli(dir, {"turn-on"})), 6);
    Json s = state(sim);
    EXPECT_FALSE(s.flag("service.feature_on"));
    EXPECT_EQ(s.size("service.ag_types"), 0u);
}

} // namespace
