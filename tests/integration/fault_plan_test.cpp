// The simulator's fault plan: faults queued per opcode and taken in order by
// the next messages of that opcode, each for its count; what each fault does
// to one answer; the queues in state and stats; the exit fault; and wrong
// wrong faults refused with the reason; the plan's bounds.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::Sim;
using itest::TempDir;

// 5 ms units: an unanswered request costs the client 900 ms; ten times
// that when the tools run wrapped (valgrind), so that a late answer still
// arrives in time.
int unit_ms() { return itest::tools_wrapped() ? 50 : 5; }

// An alert to the no-reply destination: it takes a fault but waits for
// nothing.
void alert_without_reply() { call_home_alert(-1, "A", "fault test", "", nullptr); }

callhome_reply alert_with_reply()
{
    callhome_reply r{};
    call_home_alert(-1, "A", "fault test", "", &r);
    return r;
}

std::string fault_of(const Json &received)
{
    return received.is_null("fault") ? "null" : received.str("fault");
}

// "fault:left" for each entry of an opcode's queue in a ready, stats or
// state event.
std::vector<std::string> queue(const Json &event, const std::string &opcode)
{
    std::vector<std::string> out;
    const std::string base = "faults." + opcode;
    if (!event.has(base)) {
        return out;
    }
    for (size_t i = 0; i < event.size(base); ++i) {
        const std::string at = base + "." + std::to_string(i);
        out.push_back(event.str(at + ".fault") + ":" + std::to_string(event.num(at + ".left")));
    }
    return out;
}

Json state(Sim &sim)
{
    sim.command("state");
    return sim.next("state");
}

TEST(FaultPlan, FaultsAreTakenInOrderEachForItsCount)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(),
            {"--fault", "ALERT=silent:2", "--fault", "ALERT=status=5,text=No", "--fault",
             "SYSLOG_ALERT=exit", "--fault", "0xffffffff=silent"});
    EXPECT_EQ(queue(sim.ready(), "ALERT"),
              (std::vector<std::string>{"silent:2", "status=5,text=No:1"}));
    // An opcode without a name is shown as every opcode is: eight hex digits.
    EXPECT_EQ(queue(sim.ready(), "0xffffffff"), std::vector<std::string>{"silent:1"})
        << sim.ready().text();
    // The command appends behind what the options queued.
    sim.command("fault ALERT lie 2");
    sim.next("set");

    const std::vector<std::vector<std::string>> left_after = {
        {"silent:1", "status=5,text=No:1", "lie:2"},
        {"status=5,text=No:1", "lie:2"},
        {"lie:2"},
        {"lie:1"},
        {},
        {},
    };
    const std::vector<std::string> taken = {"silent", "silent", "status=5,text=No",
                                            "lie",    "lie",    "null"};
    for (size_t i = 0; i < taken.size(); ++i) {
        alert_without_reply();
        Json got = sim.received();
        EXPECT_EQ(fault_of(got), taken[i]) << got.text();
        EXPECT_TRUE(got.is_null("answer")) << got.text();
        EXPECT_EQ(queue(state(sim), "ALERT"), left_after[i]) << "after message " << i;
    }
    // Other opcodes keep their own queues; stats shows them as state does.
    Json stats = sim.stats();
    EXPECT_EQ(queue(stats, "SYSLOG_ALERT"), std::vector<std::string>{"exit:1"}) << stats.text();
    EXPECT_FALSE(stats.has("faults.ALERT")) << stats.text();
}

TEST(FaultPlan, ClearEmptiesOneOpcodesQueue)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(), {"--fault", "ALERT=silent:3", "--fault", "CLEAR_CONFIG=silent"});
    sim.command("fault ALERT clear");
    sim.next("set");
    Json st = state(sim);
    EXPECT_TRUE(queue(st, "ALERT").empty()) << st.text();
    EXPECT_EQ(queue(st, "CLEAR_CONFIG"), std::vector<std::string>{"silent:1"}) << st.text();
    alert_without_reply();
    EXPECT_EQ(fault_of(sim.received()), "null");
    // A faulted message leaves the service state alone: this clear does not
    // undo the change below, the next one does.
    sim.command("feature off");
    sim.next("set");
    callhome_clear_config(-1);
    EXPECT_EQ(fault_of(sim.received()), "silent");
    EXPECT_FALSE(state(sim).flag("service.feature_on"));
    callhome_clear_config(-1);
    EXPECT_EQ(fault_of(sim.received()), "null");
    EXPECT_TRUE(state(sim).flag("service.feature_on"));
}

void *test_alloc(uint32_t size) { return g_malloc(size != 0 ? size : 1); }

TEST(FaultPlan, EachFaultShapesTheAnswerToOneMessage)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(), {"--delay-ms", "20",
                             "--fault",    "ALERT=silent",
                             "--fault",    "ALERT=status=5,text=Refused",
                             "--fault",    "ALERT=late",
                             "--fault",    "ALERT=short",
                             "--fault",    "ALERT=garbage",
                             "--fault",    "ALERT=lie",
                             "--fault",    "ALERT=normal",
                             "--fault",    "AG_TYPE_ADD=status=7",
                             "--fault",    "SERVICE_TURN_ON=status=3",
                             "--fault",    "CLIENT_MSG=result=9,data=abc",
                             "--fault",    "SERV_INFO_UPDATE=status=0,text=Stored"});

    // The first alert unanswered, the retry answered with the fault's status.
    callhome_reply r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 0xFFFFFFFFu);
    Json got = sim.received();
    EXPECT_EQ(got.str("answer.mode"), "silent") << got.text();
    EXPECT_FALSE(got.flag("answer.sent")) << got.text();
    r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 5u);
    EXPECT_STREQ(r.text, "Refused");
    EXPECT_EQ(sim.received().str("fault"), "status=5,text=Refused");

    // late: the configured answer after --delay-ms, in time for the client.
    r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 0u);
    EXPECT_EQ(sim.received().num("answer.deferred_ms"), 20);
    sim.next("answered");

    // The spoiled replies, by their length: 2 bytes, 16 bytes, the text
    // without its terminator.
    for (const auto &[fault, size] :
         std::vector<std::pair<std::string, int64_t>>{{"short", 2}, {"garbage", 16}, {"lie", 6}}) {
        alert_with_reply();
        got = sim.received();
        EXPECT_EQ(got.str("fault"), fault);
        EXPECT_EQ(got.num("answer.size"), size) << got.text();
    }
    // normal: as configured; then the queue is empty.
    r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 0u);
    EXPECT_EQ(sim.received().str("fault"), "normal");
    r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 0u);
    EXPECT_EQ(fault_of(sim.received()), "null");

    uint32_t result = 0;
    callhome_add_alert_group_type(-1, 1, "g", &result);
    EXPECT_EQ(result, 7u);
    sim.received();
    EXPECT_EQ(call_home_service_turn_on(-1), 3);
    sim.received();

    // result=N answers without a relay; the next message is relayed (and
    // fails for want of a profile).
    const uint8_t body[] = {'x'};
    call_home_client_msg msg{"web", "/p", body, sizeof body};
    void *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc), 9);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "abc");
    g_free(data);
    EXPECT_EQ(sim.received().str("fault"), "result=9,data=abc");
    data = nullptr;
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc),
              CALL_HOME_CLIENT_ERR_NO_HTTP_DEST);
    g_free(data);
    EXPECT_EQ(fault_of(sim.received()), "null");

    // A faulted update is answered but not stored.
    callhome_serv_info *info = callhome_serv_info_initialize("svc");
    callhome_add_serv_info_nv_pair(info, "k", "v");
    callhome_update_serv_info(-1, info, &r);
    EXPECT_STREQ(r.text, "Stored");
    sim.received();
    EXPECT_EQ(state(sim).size("service.serv_info"), 0u);
    callhome_update_serv_info(-1, info, &r);
    EXPECT_STREQ(r.text, "OK");
    EXPECT_EQ(state(sim).size("service.serv_info"), 1u);
    callhome_free_serv_info(info);
}

size_t sockets_in(const std::string &dir)
{
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ++n;
        }
    }
    return n;
}

TEST(FaultPlan, ExitEndsTheSimulatorAtOnceWithoutAnAnswer)
{
    TempDir dir;
    // The client is the callhome command, so that this process leaves no
    // socket of its own in the directory. It waits in whole seconds (a
    // 3-minute reply limit): only noticing the dead peer ends it in time.
    Sim sim(dir, 10);
    sim.command("fault ALERT exit");
    sim.next("set");
    const auto started = std::chrono::steady_clock::now();
    itest::RunResult client =
        itest::run({itest::Paths::cli(), "alert", "--wait", "A"}, itest::transport_env(dir, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_NE(client.status, 0) << client.out;
    EXPECT_EQ(Json(client.out).str("cause"), "peer_gone") << client.out;
    Json got = sim.received();
    EXPECT_EQ(got.str("fault"), "exit");
    EXPECT_TRUE(got.is_null("answer")) << got.text();
    Json exit = sim.next("exit");
    EXPECT_EQ(exit.str("cause"), "fault");
    EXPECT_EQ(exit.num("opcode"), CALLHOME_OPC_ALERT);
    EXPECT_EQ(sim.process().wait_exit(10s), 3);
    EXPECT_EQ(sim.process().stdout_text().find("\"stopped\""), std::string::npos);
    // Nothing is left that would keep the next simulator from serving.
    EXPECT_EQ(sockets_in(dir.path()), 0u);
    Sim next(dir, 10);
    EXPECT_EQ(next.ready().str("event"), "ready");
}

// The events of `kind` among what the simulator printed before the last
// awaited event.
size_t count_skipped(const Sim &sim, const std::string &kind)
{
    return static_cast<size_t>(
        std::count_if(sim.skipped().begin(), sim.skipped().end(),
                      [&](const Json &e) { return e.str("event") == kind; }));
}

TEST(FaultPlan, ANormalFaultLeavesTheMessageToTheServiceModel)
{
    // Only faults that change the answer keep a message out of the model:
    // a `normal` one registers, stores and relays as an unfaulted message.
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(),
            {"--fault", "AG_TYPE_ADD=normal", "--fault", "SERV_INFO_UPDATE=normal", "--fault",
             "CLIENT_MSG=normal"});
    uint32_t result = 1;
    callhome_add_alert_group_type(-1, 1, "g", &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(sim.received().str("fault"), "normal");
    callhome_serv_info *info = callhome_serv_info_initialize("svc");
    callhome_add_serv_info_nv_pair(info, "k", "v");
    callhome_reply r{};
    callhome_update_serv_info(-1, info, &r);
    callhome_free_serv_info(info);
    EXPECT_EQ(sim.received().str("fault"), "normal");
    Json st = state(sim);
    EXPECT_EQ(st.size("service.ag_types"), 1u) << st.text();
    EXPECT_EQ(st.size("service.serv_info"), 1u) << st.text();
    // The relay is attempted (and fails for want of a profile), where the
    // configured answer would have been result 0.
    const uint8_t body[] = {'x'};
    call_home_client_msg msg{"web", "/p", body, sizeof body};
    void *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(call_home_send_client_msg(-1, &msg, &data, &len, test_alloc),
              CALL_HOME_CLIENT_ERR_NO_HTTP_DEST);
    g_free(data);
    EXPECT_EQ(sim.received().str("fault"), "normal");
}

TEST(FaultPlan, AStatusFaultWithoutATextAnswersTheConfiguredText)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(), {"--text", "ALERT=Configured", "--fault", "ALERT=status=4"});
    callhome_reply r = alert_with_reply();
    EXPECT_EQ(callhome_reply_status(&r), 4u);
    EXPECT_STREQ(r.text, "Configured");
    sim.received();
}

TEST(FaultPlan, AnExitFaultHandlesNoMessageQueuedBehindIt)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms(), {"--fault", "ALERT=exit"});
    // Both alerts wait at the destination when the simulator reads the
    // first.
    sim.process().signal(SIGSTOP);
    alert_without_reply();
    alert_without_reply();
    sim.process().signal(SIGCONT);
    EXPECT_EQ(sim.process().wait_exit(30s), 3); // the status of an exit fault
    const std::string out = sim.process().stdout_text();
    size_t received = 0;
    for (size_t at = out.find("\"received\""); at != std::string::npos;
         at = out.find("\"received\"", at + 1)) {
        ++received;
    }
    EXPECT_EQ(received, 1u) << out;
}

TEST(FaultPlan, ADataFaultMustFitInTheReply)
{
    // A client reply is a 4-byte result, a 4-byte length and the data.
    TempDir dir;
    const size_t room = 64 * 1024 - 8;
    const std::string fits = "CLIENT_MSG=result=1,data=" + std::string(room, 'd') + ":1";
    const std::string too_long = "CLIENT_MSG=result=1,data=" + std::string(room + 1, 'd') + ":1";
    itest::RunResult r =
        itest::run({itest::Paths::sim(), "--fault", too_long}, itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("does not fit in a reply"), std::string::npos) << r.err;
    Sim sim(dir, 50, {"--fault", fits});
    EXPECT_EQ(queue(sim.ready(), "CLIENT_MSG").size(), 1u);
}

// The summary begins past 16 entries: a queue of 16 is listed whole, one of
// 17 is 16 entries and the summary of the last.
TEST(FaultPlan, AQueueIsSummarisedPastSixteenEntries)
{
    TempDir dir;
    Sim sim(dir, 50);
    for (const auto &[opcode, entries] : std::vector<std::pair<std::string, int>>{
             {"SERV_INFO_DELETE", 16}, {"AG_TYPE_DELETE", 17}}) {
        for (int i = 0; i < entries; ++i) {
            sim.command("fault " + opcode + " lie 2");
            sim.next("set");
        }
    }
    Json st = state(sim);
    EXPECT_EQ(queue(st, "SERV_INFO_DELETE"), std::vector<std::string>(16, "lie:2"));
    ASSERT_EQ(st.size("faults.AG_TYPE_DELETE"), 17u) << st.text();
    EXPECT_EQ(st.str("faults.AG_TYPE_DELETE.15.fault"), "lie");
    EXPECT_EQ(st.num("faults.AG_TYPE_DELETE.16.more"), 1);
    EXPECT_EQ(st.num("faults.AG_TYPE_DELETE.16.left"), 2);
}

TEST(FaultPlan, ThePlanIsBoundedPerOpcodeAndInAll)
{
    TempDir dir;
    itest::use_transport_here(dir, unit_ms());
    Sim sim(dir, unit_ms());
    std::string lines;
    for (int i = 0; i < 1025; ++i) {
        lines += "fault ALERT silent 1\n";
    }
    sim.process().write_stdin(lines);
    // The 1025th entry of one opcode is refused naming the bound; another
    // opcode still takes faults.
    Json refused = sim.next("error");
    EXPECT_EQ(count_skipped(sim, "set"), 1024u);
    EXPECT_NE(refused.str("message").find("holds 1024 faults"), std::string::npos)
        << refused.text();
    sim.command("fault CLEAR_CONFIG silent");
    sim.next("set");

    // A long queue is its first 16 entries and a summary of the rest; a
    // short one is listed whole.
    alert_without_reply();
    sim.received();
    Json st = state(sim);
    ASSERT_EQ(st.size("faults.ALERT"), 17u) << st.text().substr(0, 400);
    EXPECT_EQ(st.str("faults.ALERT.15.fault"), "silent");
    EXPECT_EQ(st.num("faults.ALERT.16.more"), 1023 - 16);
    EXPECT_EQ(st.num("faults.ALERT.16.left"), 1023 - 16);
    EXPECT_EQ(queue(st, "CLEAR_CONFIG"), std::vector<std::string>{"silent:1"});
    EXPECT_EQ(sim.stats().size("faults.ALERT"), 17u);
    // A taken entry makes room again.
    sim.command("fault ALERT silent 1");
    sim.next("set");

    // In all: each fault counts its bytes and 64 more, up to 1 MiB.
    sim.command("fault ALERT clear");
    sim.next("set");
    const std::string fault = "status=5,text=" + std::string(4000, 't');
    const size_t fitting = (1024 * 1024 - (6 + 64)) / (fault.size() + 64); // beside CLEAR_CONFIG's
    lines.clear();
    for (size_t i = 0; i <= fitting; ++i) {
        lines += "fault SERV_INFO_UPDATE " + fault + " 1\n";
    }
    sim.process().write_stdin(lines);
    refused = sim.next("error");
    EXPECT_NE(refused.str("message").find("1048576 bytes"), std::string::npos) << refused.text();
    EXPECT_LE(refused.str("message").size(), 400u) << "the fault is shown shortened";
    // What a taken or cleared entry held is free again.
    callhome_serv_info *info = callhome_serv_info_initialize("svc");
    callhome_reply r{};
    callhome_update_serv_info(-1, info, &r);
    callhome_free_serv_info(info);
    EXPECT_EQ(callhome_reply_status(&r), 5u);
    sim.received();
    sim.command("fault SERV_INFO_UPDATE " + fault + " 1");
    sim.next("set");
    sim.command("fault SERV_INFO_UPDATE clear");
    sim.next("set");
    sim.command("fault ALERT " + fault + " 1");
    sim.next("set");
}

TEST(FaultPlan, WrongFaultsAreRefusedWithTheReason)
{
    TempDir dir;
    struct Case {
        std::string fault;
        std::string reason; // a part of the message
    };
    const std::vector<Case> cases = {
        {"ALERT", "is not OPCODE=FAULT[:COUNT]"},
        {"NOPE=silent", "unknown opcode \"NOPE\""},
        {"ALERT=sideways", "unknown fault \"sideways\""},
        {"ALERT=status=x", "\"x\" is not a number"},
        {"ALERT=status=4294967296", "is not a number"},
        {"ALERT=silent:0", "COUNT"},
        {"ALERT=silent:4294967296", "COUNT of fault \"silent:4294967296\" is out of range"},
        {"ALERT=result=9", "CLIENT_MSG only"},
        {"CLIENT_MSG=status=1", "takes result=N"},
        {"CLEAR_CONFIG=status=0", "never answered"},
        {"AG_TYPE_ADD=status=1,text=x", "no text"},
        {"ALERT=status=1,data=x", "only \",text=...\""},
        {"CLIENT_MSG=result=1,text=x", "only \",data=...\""},
    };
    for (const Case &c : cases) {
        itest::RunResult r =
            itest::run({itest::Paths::sim(), "--fault", c.fault}, itest::transport_env(dir, 50));
        EXPECT_EQ(r.status, 2) << c.fault;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.fault << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The same faults as commands are reported and change nothing.
    Sim sim(dir, 50);
    for (const char *bad : {"fault", "fault ALERT", "fault NOPE silent", "fault ALERT sideways",
                            "fault ALERT silent 0", "fault ALERT result=9"}) {
        sim.command(bad);
        EXPECT_FALSE(sim.next("error").str("message").empty()) << bad;
    }
    sim.command("fault ALERT silent 4294967296");
    EXPECT_NE(sim.next("error").str("message").find("out of range"), std::string::npos);
    Json st = state(sim);
    ASSERT_TRUE(st.has("faults")) << st.text();
    EXPECT_EQ(json_object_get_size(json_node_get_object(st.node("faults"))), 0u) << st.text();
}

} // namespace
