// The simulator's service state: printed when it gets ready and on the
// "state" command; the service enable turning the feature on; the
// configuration clear returning to the start; service information and
// alert-group types remembered, so that deleting what was never registered
// fails; state commands on standard input; scripted answers still first;
// requests that do not decode refused with the decoder's reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "callhome.h"
#include "callhome_protocol.h"
#include "harness.h"
#include "http_backend.h"
#include "vesk.h"

namespace {

using namespace std::chrono_literals;
using itest::HttpBackend;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

// Given both to the simulator and, through the environment, to each command run against it, so the
// two sides count time in the same unit.
constexpr int kUnitMs = 50;

// The arguments are taken by value so that the program's path can be put in front of them. The
// environment is built from the same directory as the simulator's, which is how the command
// reaches that simulator and no other; `input` becomes the command's standard input.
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
    // Just the first output line is parsed. Without a newline, find gives npos and substr takes
    // the whole output; text that is no JSON then gives -1, which matches none of the codes the
    // tests expect.
    Json report(r.out.substr(0, r.out.find('\n')));
    return report.ok() ? static_cast<int>(report.num("status")) : -1;
}

int64_t status_of(const RunResult &r)
{
    Json j(r.out.substr(0, r.out.find('\n')));
    // Some commands report their outcome as "status" and others, such as ag-type, as "result", so
    // the member that is present decides. Output that does not parse gives -1.
    return j.ok() ? j.num(j.has("status") ? "status" : "result") : -1;
}

Json state(Sim &sim)
{
    // The command has to go out before the wait, since the event read next is the answer to it.
    sim.command("state");
    return sim.next("state");
}

TEST(ServiceState, ReadyEventShowsTheStartState)
{
    TempDir dir;
    // Nothing is relayed in this test, so the destination need not answer; it is merely stored and
    // shown again.
    Sim sim(dir, kUnitMs,
            {"--feature", "off", "--contact-email", "noc@example.net", "--profile",
             "web=http://127.0.0.1:1/in", "--profile", "none=", "--client-transport", "off",
             "--config-ready", "no"});
    const Json &ready = sim.ready();
    EXPECT_FALSE(ready.flag("service.feature_on"));
    EXPECT_EQ(ready.str("service.contact_email"), "noc@example.net");
    // An assertion rather than an expectation, since the lines below index into the list.
    ASSERT_EQ(ready.size("service.profiles"), 2u);
    // Profiles are not listed in the order of the options: "web" was given first, yet "none" is at
    // index 0.
    EXPECT_EQ(ready.str("service.profiles.0.name"), "none");
    // "none=" has nothing after the equals sign. The profile is kept under its name with a null
    // destination instead of being left out.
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
    // The profile leads to a working backend, so the feature being off is what gives 3 here; the
    // same relay gives 0 once the feature is on.
    EXPECT_EQ(relay_code(dir), 3);

    for (int i = 0; i < 2; ++i) { // also when already on
        RunResult on = cli(dir, {"turn-on"});
        EXPECT_EQ(on.status, 0) << on.err;
        EXPECT_EQ(status_of(on), 0);
    }
    EXPECT_TRUE(state(sim).flag("service.feature_on"));
    EXPECT_EQ(relay_code(dir), 0);
    // One entry of each kind is registered so that the clear has something to remove; without them
    // the two size checks below would pass even if it removed nothing.
    EXPECT_EQ(cli(dir, {"serv-info", "update", "chassis", "--pair", "sn=1", "--wait"}).status, 0);
    EXPECT_EQ(cli(dir, {"ag-type", "add", "7", "links"}).status, 0);

    EXPECT_EQ(cli(dir, {"clear-config"}).status, 0);
    Json after = state(sim);
    // The start is what the command line set, here "--feature off", so the clear undoes the
    // earlier turn-on as well.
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
    // The steps build on one another, so their order matters: each setting that stops the relay is
    // put right before the next one is tried. Near the end, "web" is removed (5), comes back with
    // a scheme that is refused (7), gets an empty destination, which counts like a missing profile
    // (5), and at last the backend's address (0).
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
        // Waiting for the echo makes sure that the simulator has taken the command before the
        // relay starts; otherwise the relay could still meet the previous state.
        EXPECT_EQ(sim.next("set").str("command"), s.command);
        EXPECT_EQ(relay_code(dir), s.code) << s.command;
    }
    // These cover a value outside the allowed words, a profile without an equals sign, the removal
    // of a name that was never set, and a missing argument.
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
    // Nothing has been registered yet, so the deletion fails, both in the command's exit status
    // and in the status it prints.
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
    // Pairs keep the order in which they were given: "sn" is at index 0 and "slot" at index 1,
    // though sorting by name would swap them.
    EXPECT_EQ(s.str("service.serv_info.0.pairs.1.name"), "slot");
    EXPECT_EQ(s.str("service.serv_info.0.pairs.1.value"), "3");
    EXPECT_EQ(s.str("service.serv_info.1.name"), "fans");

    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "chassis", "--wait"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "chassis", "--wait"})), 1);
    // "fans" is left, so the deletion took out the named entry alone.
    EXPECT_EQ(state(sim).size("service.serv_info"), 1u);
}

TEST(ServiceState, AlertGroupTypesAreRememberedByNumberAndName)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 1);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 0); // again: still fine
    // The top bit is set and no name is given: the number must come back as 2147483649, not as a
    // negative one, and the name as an empty string.
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "0x80000001"})), 0);
    Json s = state(sim);
    // Three additions leave two entries, because adding "7 links" again made no duplicate.
    ASSERT_EQ(s.size("service.ag_types"), 2u) << s.text();
    EXPECT_EQ(s.num("service.ag_types.0.type"), 7);
    EXPECT_EQ(s.str("service.ag_types.0.name"), "links");
    EXPECT_EQ(s.num("service.ag_types.1.type"), 0x80000001);
    EXPECT_EQ(s.str("service.ag_types.1.name"), "");

    // The number is registered but under another name; both must match for a deletion, and the
    // failed attempt leaves the entry for the next line to delete.
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "other"})), 1);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "delete", "7", "links"})), 1);
}

std::vector<uint8_t> be32(uint32_t v)
{
    // Most significant byte first, each cast keeping the low eight bits: 7 becomes 0, 0, 0, 7.
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A fixed-width name field holding `name`, with `extra` more bytes after it.
std::vector<uint8_t> name_field(const char *name, size_t width, size_t extra = 0)
{
    // The zero fill pads the name: "chassis" with width 10 gives seven letters and three zeros.
    // The name must fit into width plus extra, as the copy below does not check it.
    std::vector<uint8_t> b(width + extra, 0);
    std::memcpy(b.data(), name, std::strlen(name));
    return b;
}

// A client message with texts "web", "/echo", a third text of `third`
// (its length counting one zero byte, placed last) and a body "x".
std::vector<uint8_t> client_message(const std::string &third)
{
    const std::string fields[4] = {"web", "/echo", third, "x"};
    std::vector<uint8_t> b;
    // All four lengths come before the first text, hence two loops. Each counts the closing zero:
    // "web" gives 4, "/echo" 6 and "x" 2.
    for (const std::string &f : fields) {
        std::vector<uint8_t> len = be32(static_cast<uint32_t>(f.size() + 1));
        b.insert(b.end(), len.begin(), len.end());
    }
    for (const std::string &f : fields) {
        // Copying by iterators takes the whole string, including a zero byte inside it, where a
        // copy as a C string would stop.
        b.insert(b.end(), f.begin(), f.end());
        b.push_back(0);
    }
    return b;
}

// One malformed request: where it goes, what it carries, and which member of the answer must hold
// which value.
struct Undecodable {
    const char *what;
    vesk_addr to;
    uint32_t opcode;
    std::vector<uint8_t> payload;
    const char *result; // the member of the answer's payload that refuses it
    int64_t refused;
};

// The service model reads the request the simulator decoded for its
// "received" event: what does not decode there is refused, with the same
// reason, and changes nothing (the registered "chassis" and "7 links" stay).
TEST(ServiceState, RequestsThatDoNotDecodeAreRefusedWithTheDecodersReason)
{
    namespace protocol = callhome::protocol;
    std::vector<uint8_t> ag_type = be32(7);
    // The extra byte makes the payload one byte longer than the number and its name field.
    const std::vector<uint8_t> ag_name = name_field("links", protocol::kAgNameField, 1);
    ag_type.insert(ag_type.end(), ag_name.begin(), ag_name.end());
    std::string third_early = "obsolete";
    // The text becomes "obs", a zero byte and "lete". Its size stays 8 and its declared length 9,
    // so the text ends before its length says.
    third_early[3] = '\0';
    // Both deletions name entries that are registered below, so one that was carried out in spite
    // of its length would show in the counts at the end.
    const Undecodable cases[] = {
        {"update shorter than its name field", protocol::kDestService,
         CALLHOME_OPC_SERV_INFO_UPDATE, name_field("chassis", 10), "status", 1},
        {"update without a pair count", protocol::kDestService, CALLHOME_OPC_SERV_INFO_UPDATE,
         name_field("chassis", protocol::kServNameField), "status", 1},
        {"deletion with a byte after its name field", protocol::kDestService,
         CALLHOME_OPC_SERV_INFO_DELETE, name_field("chassis", protocol::kServDeletePayloadSize, 1),
         "status", 1},
        {"ag-type deletion a byte too long", protocol::kDestService, CALLHOME_OPC_AG_TYPE_DELETE,
         ag_type, "result", 1},
        {"client message whose third text ends early", protocol::kDestClient,
         CALLHOME_OPC_CLIENT_MSG, client_message(third_early), "status",
         CALL_HOME_CLIENT_ERR_BUILD_HTTP_MSG},
    };
    TempDir dir;
    HttpBackend web;
    // This process sends the requests itself, so it needs the simulator's directory and time unit
    // in its own environment before it binds.
    itest::use_transport_here(dir, kUnitMs);
    Sim sim(dir, kUnitMs, {"--profile", "web=" + web.url()});
    ASSERT_EQ(cli(dir, {"serv-info", "update", "chassis", "--wait"}).status, 0);
    ASSERT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 0);
    for (int i = 0; i < 2; ++i) {
        // Taking these two events off first lets the loop read the event of the request it has
        // just sent.
        sim.received(); // the two registrations
    }
    vesk_bind_addr zero{};
    const int32_t h = vesk_bind(1, -1, &zero, "undecodable requests");
    ASSERT_GE(h, 0);
    for (const Undecodable &c : cases) {
        vesk_msg sent{};
        ASSERT_NE(vesk_send(h, &c.to, c.opcode, c.payload.data(),
                            static_cast<uint32_t>(c.payload.size()), &sent, nullptr, 0),
                  -1)
            << c.what;
        vesk_drop(h, &sent);
        // The answer is checked as the simulator reports it in this event, not from a reply on the
        // sending handle.
        Json got = sim.received();
        ASSERT_TRUE(got.has("error")) << c.what << ": " << got.text();
        const std::string reason = got.str("error");
        EXPECT_EQ(got.num(std::string("answer.payload.") + c.result), c.refused)
            << c.what << ": " << got.text();
        if (c.opcode == CALLHOME_OPC_CLIENT_MSG) {
            // For a client message the reason is looked for in the cause of the "relay" event that
            // follows.
            EXPECT_EQ(sim.next("relay").str("cause"), reason) << c.what;
        } else if (std::strcmp(c.result, "status") == 0) {
            // Only answers with a "status" member are checked for the text; the ag-type answer,
            // which has "result", is checked by its number alone.
            EXPECT_EQ(got.str("answer.payload.text"), reason) << c.what;
        }
    }
    Json s = state(sim);
    EXPECT_EQ(s.size("service.serv_info"), 1u) << s.text();
    EXPECT_EQ(s.size("service.ag_types"), 1u) << s.text();
    // The profile leads to a working backend, so an empty request list shows that the client
    // message was refused before anything was relayed.
    EXPECT_EQ(web.requests_now().size(), 0u);
}

TEST(ServiceState, ScriptedStatusesComeFirstAndLeaveTheStateAlone)
{
    TempDir dir;
    Sim sim(dir, kUnitMs,
            {"--feature", "off", "--status", "SERV_INFO_DELETE=0", "--status", "AG_TYPE_ADD=9",
             "--status", "SERVICE_TURN_ON=6"});
    // "never" was not registered, so the service state alone would give 1; the scripted 0 comes
    // instead.
    EXPECT_EQ(status_of(cli(dir, {"serv-info", "delete", "never", "--wait"})), 0);
    EXPECT_EQ(status_of(cli(dir, {"ag-type", "add", "7", "links"})), 9);
    EXPECT_EQ(status_of(cli(dir, {"turn-on"})), 6);
    // The addition was answered with 9 and the turn-on with 6, and neither took effect: no type is
    // stored and the feature is still off.
    Json s = state(sim);
    EXPECT_FALSE(s.flag("service.feature_on"));
    EXPECT_EQ(s.size("service.ag_types"), 0u);
}

// Each registry holds 4096 names: the next new one is refused, while an
// existing one is still updated.
TEST(ServiceState, RegistriesRefuseANewNameWhenFullButStillUpdate)
{
    TempDir dir;
    itest::use_transport_here(dir, kUnitMs);
    Sim sim(dir, kUnitMs);
    const auto update = [](const std::string &name) {
        callhome_serv_info *info = callhome_serv_info_initialize(name.c_str());
        callhome_add_serv_info_nv_pair(info, "k", "v");
        callhome_reply r{};
        callhome_update_serv_info(-1, info, &r);
        callhome_free_serv_info(info);
        return std::make_pair(callhome_reply_status(&r), std::string(r.text));
    };
    const auto add_type = [](const std::string &name) {
        uint32_t result = 1;
        callhome_add_alert_group_type(-1, 1, name.c_str(), &result);
        return result;
    };
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(update("s" + std::to_string(i)).first, 0u) << i;
        ASSERT_EQ(add_type("g" + std::to_string(i)), 0u) << i;
    }
    const auto refused = update("one more");
    EXPECT_NE(refused.first, 0u);
    EXPECT_NE(refused.second.find("no room"), std::string::npos) << refused.second;
    EXPECT_EQ(update("s17"), std::make_pair(0u, std::string("OK")));
    EXPECT_NE(add_type("one more"), 0u);
    EXPECT_EQ(add_type("g17"), 0u);
    Json st = state(sim);
    EXPECT_EQ(st.size("service.serv_info"), 4096u);
    EXPECT_EQ(st.size("service.ag_types"), 4096u);
}

} // namespace
