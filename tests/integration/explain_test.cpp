// What the tools tell a user when something goes wrong: every failure of the
// callhome command gives one line on standard error that names the cause,
// the runtime directory and what to do, one JSON result line on standard
// output with the cause, and the exit status of the common table; values cut
// or transformed on the way are announced; the simulator names the path and
// the real problem of what it refuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "callhome.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

// Takes the arguments by value and puts the tool's path in front, so a test lists just what a user
// would type after the command's name.
std::vector<std::string> cli(std::vector<std::string> args)
{
    args.insert(args.begin(), itest::Paths::cli());
    return args;
}

// Counts line breaks, not pieces of text: "a" gives 0 and "a\nb" gives 1. A check for one line
// therefore also demands that the line is ended.
size_t lines_of(const std::string &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A plain substring search. An empty needle is found in any text, so where the needle comes from
// the output under test, it is first checked not to be empty.
bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Exactly one JSON line on standard output; returns it parsed.
Json one_result(const RunResult &r)
{
    // The checks do not stop the test, because gtest's fatal ones need a function returning void.
    // The whole of standard output is parsed, so a stray second line fails here and not in some
    // later lookup.
    EXPECT_EQ(lines_of(r.out), 1u) << "stdout: " << r.out << "\nstderr: " << r.err;
    Json j(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j;
}

// ---- no service on the runtime directory -------------------------------------

struct SendCase {
    // Becomes the last part of the gtest name, so it must be unique in its table and made of
    // letters, digits and underscores.
    std::string name;
    std::vector<std::string> args;
    // Given to the command on standard input; relay reads its body from there when no --body-file
    // is given.
    std::string input;
};

// gtest finds this function by argument-dependent lookup and shows the row's name in its messages
// instead of a dump of the struct.
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

// Every subcommand that sends something to the service.
const SendCase kSends[] = {
    {"alert", {"alert", "A"}, ""},
    {"alert_wait", {"alert", "A", "--wait"}, ""},
    {"alert_detail", {"alert", "A", "--detail", "a=b"}, ""},
    {"alert_detail_wait", {"alert", "A", "--detail", "a=b", "--wait"}, ""},
    {"syslog", {"syslog", "m"}, ""},
    {"serv_info_update", {"serv-info", "update", "N"}, ""},
    {"serv_info_delete", {"serv-info", "delete", "N"}, ""},
    {"serv_info_update_wait", {"serv-info", "update", "N", "--wait"}, ""},
    {"serv_info_delete_nb", {"serv-info", "delete", "N", "--nb"}, ""},
    {"ag_type_add", {"ag-type", "add", "1"}, ""},
    {"relay", {"relay", "--text2", "t"}, "body"},
    {"turn_on", {"turn-on"}, ""},
    {"clear_config", {"clear-config"}, ""},
};

class NoService : public ::testing::TestWithParam<SendCase> {};

// The directory exists but no simulator is started on it. The failure must be noticed even by the
// forms that do not wait for a reply, so exit status 3 holds for them as well.
TEST_P(NoService, ExplainsAndExits3)
{
    TempDir dir;
    RunResult r = itest::run(cli(GetParam().args), itest::transport_env(dir, 5), GetParam().input);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    Json out = one_result(r);
    EXPECT_EQ(out.str("cause"), "no_service") << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, dir.path())) << r.err;
    EXPECT_TRUE(contains(r.err, "callhome-sim")) << r.err;
    EXPECT_TRUE(contains(r.err, "VESK_LOCAL_DIR")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, NoService, ::testing::ValuesIn(kSends),
                         [](const auto &row) { return row.param.name; });

// ---- the runtime directory itself ------------------------------------------------

TEST(RuntimeDirectory, MissingParentIsNamedWithItsReason)
{
    TempDir dir;
    // More than the last component is missing here. A missing last component alone is no such
    // failure, as the test of the default directory shows.
    const std::string missing = dir.path() + "/no/such/dir";
    itest::Env env = itest::transport_env(dir, 5);
    env["VESK_LOCAL_DIR"] = missing;
    RunResult r = itest::run(cli({"alert", "A", "--wait"}), env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(one_result(r).str("cause"), "runtime_dir") << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, missing)) << r.err;
    EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
    EXPECT_TRUE(contains(r.err, "VESK_LOCAL_DIR")) << r.err;
    EXPECT_FALSE(contains(r.err, "chmod")) << r.err; // nothing to change the mode of
}

TEST(RuntimeDirectory, OneWritableByOthersIsRefusedWithItsReason)
{
    TempDir dir;
    const std::string open_dir = dir.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so 0777 given there could come out as 0755 and the
    // directory would be accepted. chmod sets the mode exactly.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    itest::Env env = itest::transport_env(dir, 5);
    env["VESK_LOCAL_DIR"] = open_dir;
    RunResult r = itest::run(cli({"clear-config"}), env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(one_result(r).str("cause"), "runtime_dir") << r.out;
    EXPECT_TRUE(contains(r.err, open_dir)) << r.err;
    EXPECT_TRUE(contains(r.err, "writable")) << r.err;
    // The comma is part of the match: it shows that the path in the advice ends where it should,
    // with nothing added to it.
    EXPECT_TRUE(contains(r.err, "run chmod 700 " + open_dir + ",")) << r.err;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;

    // The simulator refuses it alike, with the same advice.
    RunResult sim = itest::run({itest::Paths::sim()}, env);
    EXPECT_NE(sim.status, 0);
    EXPECT_TRUE(contains(sim.err, "run chmod 700 " + open_dir + ",")) << sim.err;
}

TEST(RuntimeDirectory, TheDefaultIsNamedWhenVeskLocalDirIsUnset)
{
    // env(1) takes VESK_LOCAL_DIR out of the environment that transport_env built, just before it
    // starts the command, so the command has to fall back on its default.
    TempDir dir;
    // XDG_RUNTIME_DIR/vesk is the default; nobody serves there.
    RunResult r = itest::run({"/usr/bin/env", "-u", "VESK_LOCAL_DIR",
                              "XDG_RUNTIME_DIR=" + dir.path(), itest::Paths::cli(), "turn-on"},
                             itest::transport_env(dir, 5));
    EXPECT_EQ(r.status, 3);
    // The test never creates the "vesk" folder, and the cause is still no_service and not
    // runtime_dir: the parent exists, which is enough.
    EXPECT_EQ(one_result(r).str("cause"), "no_service") << r.out;
    EXPECT_TRUE(contains(r.err, dir.path() + "/vesk")) << r.err;
    EXPECT_TRUE(contains(r.err, "VESK_LOCAL_DIR")) << r.err;
}

// ---- payloads over the transport's limit -------------------------------------------

TEST(PayloadLimit, LongDescriptionIsExplainedWithSizeAndLimit)
{
    TempDir dir;
    Sim sim(dir, 50);
    // The description alone is 66000 bytes, above the limit of 65536, so the payload is too large
    // whatever the other fields take.
    RunResult r = itest::run(cli({"alert", "A", "--desc", std::string(66000, 'd'), "--wait"}),
                             itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(one_result(r).str("cause"), "too_large") << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "65536")) << r.err;
    // The exact size depends on the fields around the description, so only its leading digits are
    // matched.
    EXPECT_TRUE(contains(r.err, "66")) << r.err;
    // The simulator was running and saw nothing, so the refusal comes before the send.
    EXPECT_EQ(sim.stats().num("received"), 0);
}

TEST(PayloadLimit, LargeRelayBodyAsksToShortenIt)
{
    TempDir dir;
    Sim sim(dir, 50);
    const std::string body_file = dir.path() + "/body";
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before the command reads it.
    std::ofstream(body_file, std::ios::binary) << std::string(200000, 'b');
    RunResult r = itest::run(cli({"relay", "--text2", "t", "--body-file", body_file}),
                             itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(one_result(r).str("cause"), "too_large") << r.out;
    EXPECT_TRUE(contains(r.err, "body")) << r.err;
    EXPECT_TRUE(contains(r.err, "65536")) << r.err;
    // Never sent, so no relay code: 14 would claim a failed connection.
    Json out(r.out);
    EXPECT_FALSE(out.flag("sent")) << r.out;
    EXPECT_FALSE(out.has("status")) << r.out;
    EXPECT_FALSE(out.has("message")) << r.out;
    EXPECT_FALSE(contains(r.err, "IPC")) << r.err;
}

// ---- relay codes the service answers ----------------------------------------------------

struct CodeRow {
    // Names both the opcode scripted in the simulator and, through it, the subcommand the test
    // runs.
    std::string opcode; // CLIENT_MSG or SERVICE_TURN_ON
    int code;
    std::string reason;
};

void PrintTo(const CodeRow &c, std::ostream *os) { *os << c.opcode << "_" << c.code; }

class ServiceCode : public ::testing::TestWithParam<CodeRow> {};

// Whatever code the service answers, the command keeps the system's message
// and adds its own explanation and what to do, in the result and in one
// line on standard error; a 14 that the service answered is its status, not
// a reply that could not be read.
TEST_P(ServiceCode, ExplainedBesideTheSystemsMessage)
{
    const CodeRow &c = GetParam();
    TempDir dir;
    // Scripts the code for this row's opcode, for example "CLIENT_MSG=7", so that the simulator
    // gives it whatever the request says.
    Sim sim(dir, 50, {"--status", c.opcode + "=" + std::to_string(c.code)});
    const bool relay = c.opcode == "CLIENT_MSG";
    RunResult r =
        itest::run(relay ? cli({"relay", "--text1", "web", "--text2", "/x"}) : cli({"turn-on"}),
                   itest::transport_env(dir, 50), "b");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json out = one_result(r);
    EXPECT_EQ(out.num("status"), c.code);
    // The expected text comes from the library linked into this test, so no copy of the messages
    // has to be kept here.
    EXPECT_EQ(out.str("message"), call_home_client_get_error_string(c.code));
    EXPECT_EQ(out.str("cause"), "refused") << r.out;
    EXPECT_EQ(out.str("reason"), c.reason) << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    // Each member must stand word for word in the line on standard error. The check that it is not
    // empty comes first, because an empty text would be found in any line.
    for (const char *member : {"error", "remedy", "message"}) {
        EXPECT_FALSE(out.str(member).empty()) << member << ": " << r.out;
        EXPECT_TRUE(contains(r.err, out.str(member))) << member << " not in: " << r.err;
    }
}

// For the relay, each code from 1 to 14 has a reason of its own, and 99 stands for a code the
// table does not know. The two SERVICE_TURN_ON rows show that the reasons are the same for the
// other request.
const CodeRow kServiceCodes[] = {
    {"CLIENT_MSG", 1, "no_memory"},
    {"CLIENT_MSG", 2, "invalid_request"},
    {"CLIENT_MSG", 3, "feature_off"},
    {"CLIENT_MSG", 4, "no_contact_email"},
    {"CLIENT_MSG", 5, "unknown_profile"},
    {"CLIENT_MSG", 6, "active_user_profile"},
    {"CLIENT_MSG", 7, "bad_destination"},
    {"CLIENT_MSG", 8, "path_refused"},
    {"CLIENT_MSG", 9, "destination_unreachable"},
    {"CLIENT_MSG", 10, "bad_response"},
    {"CLIENT_MSG", 11, "http_status"},
    {"CLIENT_MSG", 12, "client_transport_off"},
    {"CLIENT_MSG", 13, "config_not_ready"},
    {"CLIENT_MSG", 14, "service_failed"},
    {"CLIENT_MSG", 99, "unknown_code"},
    {"SERVICE_TURN_ON", 6, "active_user_profile"},
    {"SERVICE_TURN_ON", 14, "service_failed"},
};

INSTANTIATE_TEST_SUITE_P(Codes, ServiceCode, ::testing::ValuesIn(kServiceCodes),
                         [](const auto &row) {
                             // The opcode alone would repeat from row to row; with the code added,
                             // the names are unique, such as CLIENT_MSG_7.
                             return row.param.opcode + "_" + std::to_string(row.param.code);
                         });

TEST(ServiceCode, RelayExplanationNamesTheTextsGiven)
{
    TempDir dir;
    // "web" is the one profile configured. "nope" therefore fails on the profile, while "up" with
    // the known profile gets as far as the path, which lacks its leading slash.
    Sim sim(dir, 50, {"--profile", "web=http://127.0.0.1:1"});
    const itest::Env env = itest::transport_env(dir, 50);
    RunResult profile = itest::run(cli({"relay", "--text1", "nope", "--text2", "/x"}), env, "b");
    EXPECT_TRUE(contains(profile.err, "\"nope\" (--text1)")) << profile.err;
    RunResult path = itest::run(cli({"relay", "--text1", "web", "--text2", "up"}), env, "b");
    EXPECT_TRUE(contains(path.err, "\"up\" (--text2)")) << path.err;
    EXPECT_TRUE(contains(path.err, "begin with \"/\"")) << path.err;
    // A text with a line break still gives one line.
    RunResult broken = itest::run(cli({"relay", "--text1", "no\npe", "--text2", "/x"}), env, "b");
    // The line break in the name is shown as the four characters \x0a, so text from the user
    // cannot split the message in two.
    EXPECT_EQ(lines_of(broken.err), 1u) << broken.err;
    EXPECT_TRUE(contains(broken.err, "\"no\\x0ape\" (--text1)")) << broken.err;
    // Without --text1 no profile is named: the command says so rather than
    // calling the empty name an unknown profile.
    RunResult unnamed = itest::run(cli({"relay", "--text2", "/x"}), env, "b");
    EXPECT_EQ(unnamed.status, 1) << unnamed.err;
    EXPECT_TRUE(contains(unnamed.err, "no client profile was named")) << unnamed.err;
    EXPECT_TRUE(contains(unnamed.err, "--text1 PROFILE")) << unnamed.err;
}

// ---- a silent or misbehaving service ------------------------------------------------

TEST(SilentService, WaitNamesTheTimeLimit)
{
    TempDir dir;
    Sim sim(dir, 5, {"--mode", "silent"});
    RunResult r = itest::run(cli({"alert", "A", "--wait"}), itest::transport_env(dir, 5));
    EXPECT_EQ(r.status, 3);
    Json out = one_result(r);
    EXPECT_EQ(out.str("cause"), "timeout") << r.out;
    // Without a reply the status reads as all ones, which keeps it apart from a 0 that the service
    // answered.
    EXPECT_EQ(out.str("status_hex"), "0xffffffff") << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "900 ms")) << r.err; // 180 units of 5 ms
}

TEST(SilentService, OneThatStopsWhileAwaitedIsNamedGone)
{
    TempDir dir;
    Sim sim(dir, 5, {"--mode", "silent"});
    // Runs in the background, so that the test can act on the simulator while the command waits.
    itest::Process alert(cli({"alert", "A", "--wait"}), itest::transport_env(dir, 5));
    // Waits until the simulator holds the alert. Killed earlier, it could be gone before the send,
    // and the command would report no_service instead of peer_gone.
    sim.received();
    sim.process().kill_now();
    // 30 s is just a guard for a loaded host. The command's own limit is 900 ms, and the cause
    // checked next must be the loss of the service, not that limit.
    EXPECT_EQ(alert.wait_exit(30s), 3) << alert.stderr_text();
    EXPECT_EQ(Json(alert.stdout_text()).str("cause"), "peer_gone") << alert.stdout_text();
    EXPECT_TRUE(contains(alert.stderr_text(), "went away")) << alert.stderr_text();
    EXPECT_TRUE(contains(alert.stderr_text(), "start callhome-sim")) << alert.stderr_text();
}

TEST(SilentService, RelayIsNotTakenForAnIpcProblem)
{
    TempDir dir;
    Sim sim(dir, 5, {"--mode", "silent"});
    RunResult r = itest::run(cli({"relay", "--text2", "t"}), itest::transport_env(dir, 5), "b");
    EXPECT_EQ(r.status, 3);
    // A service that does not answer gives relay the same cause as alert --wait.
    EXPECT_EQ(one_result(r).str("cause"), "timeout") << r.out;
    EXPECT_TRUE(contains(r.err, "ms")) << r.err;
}

struct ShortCase {
    // The arguments after the command's name; standard input stays empty for these rows.
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.name; }

class ShortReply : public ::testing::TestWithParam<ShortCase> {};

// The same cause, the same status, whichever form of the request.
TEST_P(ShortReply, Exits4)
{
    TempDir dir;
    Sim sim(dir, 50, {"--mode", "short"});
    RunResult r = itest::run(cli(GetParam().args), itest::transport_env(dir, 50));
    // Exit status 4 is for a reply that came but could not be used, as opposed to 3, which the
    // silent service gives.
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(one_result(r).str("cause"), "bad_reply") << r.out;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
}

// Covers the waiting and the non-blocking form of one request, and ag-type, which reads a reply
// without being told to wait.
const ShortCase kShort[] = {
    {"alert_wait", {"alert", "A", "--wait"}},
    {"serv_info_wait", {"serv-info", "update", "N", "--wait"}},
    {"serv_info_nb", {"serv-info", "update", "N", "--nb"}},
    {"ag_type", {"ag-type", "add", "1"}},
};

INSTANTIATE_TEST_SUITE_P(Forms, ShortReply, ::testing::ValuesIn(kShort),
                         [](const auto &row) { return row.param.name; });

TEST(Waiting, TimeoutsOfWatchAndAnswerAreExplained)
{
    TempDir dir;
    Sim sim(dir, 5);
    const itest::Env env = itest::transport_env(dir, 5);
    // The timeout is given in the transport's units, while the message speaks of milliseconds: 20
    // units of 5 ms are the 100 ms looked for below.
    RunResult watch = itest::run(cli({"watch-privacy", "--count", "1", "--timeout", "20"}), env);
    EXPECT_EQ(watch.status, 3);
    EXPECT_EQ(lines_of(watch.err), 1u) << watch.err;
    EXPECT_TRUE(contains(watch.err, "100 ms")) << watch.err;
    RunResult answer = itest::run(cli({"answer-request", "N", "--timeout", "20"}), env);
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(lines_of(answer.err), 1u) << answer.err;
    EXPECT_TRUE(contains(answer.err, "100 ms")) << answer.err;
    // answer-request prints a line before its result, so parsing starts after the first line
    // break. If there is none, find gives npos, npos + 1 wraps to 0, and the whole output is
    // parsed.
    EXPECT_EQ(Json(answer.out.substr(answer.out.find('\n') + 1)).str("cause"), "timeout")
        << answer.out;
}

// A wait on a terminal: after a second, one notice of what is awaited and
// for how long; none with --quiet. script(1) gives the command a terminal.
TEST(SilentService, WaitingOnATerminalIsAnnouncedOnce)
{
    TempDir dir;
    // The wait has to outlast the second after which the notice appears; with the 5 ms units of
    // the other tests it would end after 900 ms and show nothing.
    Sim sim(dir, 20, {"--mode", "silent"}); // 180 units: 3.6 s
    const itest::Env env = itest::transport_env(dir, 20);
    // On a terminal both output streams arrive together, so the notice is looked for in the
    // standard output of script. The typescript file goes to /dev/null.
    RunResult shown = itest::run(
        {"/usr/bin/script", "-qec", itest::Paths::cli() + " alert A --wait", "/dev/null"}, env);
    const std::string notice = "waiting for the service's status reply";
    const size_t first = shown.out.find(notice);
    ASSERT_NE(first, std::string::npos) << shown.out;
    // The second search starts one character after the first hit, so a repeated notice is found
    // anywhere in the rest of the output.
    EXPECT_EQ(shown.out.find(notice, first + 1), std::string::npos) << shown.out;
    EXPECT_TRUE(contains(shown.out, "3600 ms")) << shown.out;
    EXPECT_TRUE(contains(shown.out, dir.path())) << shown.out;

    RunResult quiet = itest::run(
        {"/usr/bin/script", "-qec", itest::Paths::cli() + " --quiet alert A --wait", "/dev/null"},
        env);
    EXPECT_FALSE(contains(quiet.out, notice)) << quiet.out;
    EXPECT_TRUE(contains(quiet.out, "no status reply")) << quiet.out; // failures still explained
}

// ---- what a send that works reports ------------------------------------------------

TEST(Sent, EverySubcommandPrintsOneResultLine)
{
    TempDir dir;
    Sim sim(dir, 50);
    const itest::Env env = itest::transport_env(dir, 50);
    // The last row sends nothing to the service, yet it must print one JSON line like the others.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"alert", "A"},
                                               {"alert", "A", "--detail", "a=b"},
                                               {"serv-info", "update", "N"},
                                               {"serv-info", "delete", "N"},
                                               {"error-string", "3"}}) {
        RunResult r = itest::run(cli(args), env);
        EXPECT_EQ(r.status, 0) << args[0] << " " << r.err;
        Json out = one_result(r);
        // A cause is reported for failures, so its absence marks the result as a success.
        EXPECT_FALSE(out.has("cause")) << r.out;
    }
}

TEST(Sent, RelayPrintsItsResultOnStandardOutputAndTheDataWhereAsked)
{
    TempDir dir;
    Sim sim(dir, 50, {"--answer-data", "answer"});
    const std::string data = dir.path() + "/answer";
    // With --output the answer's data goes to the file, which leaves standard output with the one
    // JSON line that one_result() demands.
    RunResult r = itest::run(cli({"relay", "--text2", "t", "--output", data}),
                             itest::transport_env(dir, 50), "b");
    EXPECT_EQ(r.status, 0) << r.err;
    Json out = one_result(r);
    // The length of "answer", without a terminating zero.
    EXPECT_EQ(out.num("data_len"), 6);
    std::ifstream in(data, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "answer");
}

// ---- values cut or transformed -------------------------------------------------------

TEST(Warnings, ValueCutToItsFieldIsAnnounced)
{
    TempDir dir;
    Sim sim(dir, 50);
    // A name of 100 characters is cut to 63 and still sent: the exit status stays 0, and the one
    // line on standard error is the notice about the cut.
    RunResult r =
        itest::run(cli({"alert", std::string(100, 'n'), "--wait"}), itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "63")) << r.err;
    EXPECT_TRUE(contains(r.err, "name")) << r.err;
    EXPECT_EQ(sim.received().str("payload.name"), std::string(63, 'n'));

    // The group's name has a limit of its own, 255, and the cut is announced in a dry run too.
    RunResult ag = itest::run(cli({"ag-type", "add", "1", std::string(300, 'g'), "--dry-run"}),
                              itest::transport_env(dir, 50));
    EXPECT_EQ(ag.status, 0) << ag.err;
    EXPECT_TRUE(contains(ag.err, "255")) << ag.err;
}

TEST(Warnings, SyslogLevelRuleIsExplainedAndOutOfRangeLevelsRefused)
{
    TempDir dir;
    Sim sim(dir, 50);
    const itest::Env env = itest::transport_env(dir, 50);
    RunResult shown = itest::run(cli({"syslog", "--level", "2", "m"}), env);
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Level 2 is sent as 7 minus 2, so both the result and the rule behind it must be in the
    // notice.
    EXPECT_TRUE(contains(shown.err, "\"5\"")) << shown.err;
    EXPECT_TRUE(contains(shown.err, "7 minus")) << shown.err;
    EXPECT_EQ(sim.received().str("payload.details.2.value"), "5");
    // --quiet is accepted after the subcommand here and before it in the next run, and it silences
    // the notice in both places.
    RunResult quiet = itest::run(cli({"syslog", "--level", "2", "--quiet", "m"}), env);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    RunResult quiet_first = itest::run(cli({"--quiet", "syslog", "m"}), env);
    EXPECT_TRUE(quiet_first.err.empty()) << quiet_first.err;
    // 8 is the first value above the range and -1 lies just below it. The leading dash of -1 must
    // not make it an option: the message still has to name the range.
    for (const char *level : {"8", "-1", "99"}) {
        RunResult r = itest::run(cli({"syslog", "--level", level, "m"}), env);
        EXPECT_EQ(r.status, 2) << level;
        EXPECT_EQ(lines_of(r.err), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "0 to 7")) << r.err;
    }
}

TEST(Warnings, TimeUnitTheTransportIgnoresIsNamed)
{
    TempDir dir;
    // One text that is no number and three numbers out of range. For each of them the command goes
    // on with 1000 ms and exits with 0, but says so.
    for (const char *unit : {"abc", "0", "86400001", "-5"}) {
        itest::Env env = itest::transport_env(dir, 50);
        env["VESK_LOCAL_TIME_UNIT_MS"] = unit;
        RunResult r = itest::run(cli({"alert", "A", "--dry-run"}), env);
        EXPECT_EQ(r.status, 0) << unit;
        EXPECT_TRUE(contains(r.err, std::string("VESK_LOCAL_TIME_UNIT_MS=\"") + unit)) << r.err;
        EXPECT_TRUE(contains(r.err, "1000 ms")) << r.err;
    }
    // The counterpart: a usable unit gives no message, so the ones above are due to the value and
    // not to the variable being set.
    RunResult fine = itest::run(cli({"alert", "A", "--dry-run"}), itest::transport_env(dir, 50));
    EXPECT_TRUE(fine.err.empty()) << fine.err;
}

// ---- options and help ----------------------------------------------------------------------

TEST(Options, DoubleDashEndsOptions)
{
    TempDir dir;
    // Without the double dash, "-X" would be read as an option. The dry run prints the payload, so
    // the name can be checked without a simulator.
    RunResult r =
        itest::run(cli({"alert", "--dry-run", "--", "-X"}), itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(one_result(r).str("payload.name"), "-X");
}

TEST(Options, BothToolsTellTheirVersion)
{
    TempDir dir;
    for (const std::string &tool : {itest::Paths::cli(), itest::Paths::sim()}) {
        RunResult r = itest::run({tool, "--version"}, itest::transport_env(dir, 50));
        EXPECT_EQ(r.status, 0) << tool;
        // Matches just the start of the number, so a new minor version does not break the test.
        EXPECT_TRUE(contains(r.out, "1.")) << r.out;
        EXPECT_EQ(lines_of(r.out), 1u) << r.out;
    }
}

TEST(Help, HelpCommandGivesTheCommandsHelp)
{
    TempDir dir;
    const itest::Env env = itest::transport_env(dir, 50);
    RunResult via_help = itest::run(cli({"help", "alert"}), env);
    RunResult via_option = itest::run(cli({"alert", "--help"}), env);
    EXPECT_EQ(via_help.status, 0);
    // The two ways to the help text must give the same output, so the checks that follow need to
    // look at one of them.
    EXPECT_EQ(via_help.out, via_option.out);
    EXPECT_TRUE(contains(via_help.out, "--wait")) << via_help.out;
    // Help for a command that does not exist is a usage error, with the same status 2 as a bad
    // option value.
    EXPECT_EQ(itest::run(cli({"help", "frobnicate"}), env).status, 2);
}

TEST(Help, OneExitStatusTableReferredToByEveryCommand)
{
    TempDir dir;
    const itest::Env env = itest::transport_env(dir, 50);
    RunResult top = itest::run(cli({"--help"}), env);
    EXPECT_TRUE(contains(top.out, "Exit status")) << top.out;
    for (const char *sub :
         {"alert", "syslog", "serv-info", "ag-type", "relay", "turn-on", "clear-config",
          "watch-privacy", "answer-request", "error-string", "decode"}) {
        RunResult r = itest::run(cli({sub, "--help"}), env);
        // The table stays in the top-level help alone. The colon makes this match the table's
        // heading, so a subcommand may still mention the exit status in a sentence.
        EXPECT_FALSE(contains(r.out, "Exit status:")) << sub;
        EXPECT_TRUE(contains(r.out, "callhome --help")) << sub;
    }
}

TEST(Help, OpcodeNamesAreListedWhereAnOpcodeIsTaken)
{
    TempDir dir;
    const itest::Env env = itest::transport_env(dir, 50);
    // Each row is a whole command line with the tool's path, because two different programs are
    // asked; cli() would put the wrong one in front.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{itest::Paths::cli(), "decode", "--help"},
                                               {itest::Paths::cli(), "answer-request", "--help"},
                                               {itest::Paths::sim(), "--help"}}) {
        RunResult r = itest::run(args, env);
        for (const char *name :
             {"ALERT", "CLEAR_CONFIG", "AG_TYPE_ADD", "SERV_INFO_DELETE", "SYSLOG_ALERT",
              "SERVICE_TURN_ON", "CLIENT_MSG", "PRIVACY_NOTIFY"}) {
            EXPECT_TRUE(contains(r.out, name)) << args[1] << " lacks " << name;
        }
    }
}

// ---- the simulator's own messages -------------------------------------------------------

struct SimArgCase {
    std::string name;
    std::vector<std::string> args;
    // A part of the expected message that tells this problem from the others.
    std::string says;
};

void PrintTo(const SimArgCase &c, std::ostream *os) { *os << c.name; }

class SimArguments : public ::testing::TestWithParam<SimArgCase> {};

TEST_P(SimArguments, RefusedWithTheRealProblem)
{
    TempDir dir;
    // Copied, because gtest hands out the parameter as const and the simulator's path has to go in
    // front.
    std::vector<std::string> argv = GetParam().args;
    argv.insert(argv.begin(), itest::Paths::sim());
    RunResult r = itest::run(argv, itest::transport_env(dir, 50));
    // A refused argument ends the simulator at once with the status for wrong usage, before it
    // starts to serve.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, GetParam().says)) << r.err;
}

// Most of the range rows match just "0 to" and leave the upper limit open. The privacy value is
// the exception: 65536 is one more than its limit of 65535, which the message must name.
const SimArgCase kSimArgs[] = {
    {"unknown_opcode_in_status", {"--status", "NOPE=1"}, "unknown opcode"},
    {"unknown_opcode_in_mode", {"--mode", "NOPE=silent"}, "unknown opcode"},
    {"negative_delay", {"--delay-ms", "-1"}, "0 to"},
    {"huge_delay", {"--delay-ms", "99999999999"}, "0 to"},
    {"short_bytes_too_large", {"--short-bytes", "70000"}, "0 to"},
    {"garbage_bytes_too_large", {"--garbage-bytes", "70000"}, "0 to"},
    {"privacy_value_too_large", {"--privacy-value", "65536"}, "0 to 65535"},
    {"seed_not_a_number", {"--seed", "x"}, "--seed"},
    {"unknown_option", {"--bogus"}, "--bogus; see callhome-sim --help"},
    {"argument", {"extra"}, "\"extra\" (callhome-sim takes options only); see callhome-sim --help"},
};

INSTANTIATE_TEST_SUITE_P(Options, SimArguments, ::testing::ValuesIn(kSimArgs),
                         [](const auto &row) { return row.param.name; });

TEST(Help, SimulatorsUsageLineIsASynopsis)
{
    TempDir dir;
    RunResult r = itest::run({itest::Paths::sim(), "--help"}, itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the very start only, so this checks that the help begins
    // with the synopsis.
    EXPECT_EQ(r.out.rfind("Usage:\n  callhome-sim [OPTION]...\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "--help")) << r.out;
}

TEST(SimRuntimeDirectory, MissingFolderIsNamed)
{
    TempDir dir;
    const std::string missing = dir.path() + "/gone/dir";
    itest::Env env = itest::transport_env(dir, 50);
    env["VESK_LOCAL_DIR"] = missing;
    RunResult r = itest::run({itest::Paths::sim()}, env);
    // The simulator exits with 1 here, where the callhome command gives 3 for the same missing
    // folder; the exit status table of that command does not apply to it.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, missing)) << r.err;
    EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
}

} // namespace
