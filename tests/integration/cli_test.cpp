// The callhome command against the simulator: each subcommand's message,
// output and exit status; one-line errors with status 2 for wrong arguments;
// --help everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "callhome.h"
#include "callhome_decode.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using callhome_test::Bytes;
using callhome_test::operator+;
using callhome_test::cstr;
using callhome_test::hex;
using callhome_test::text;
using callhome_test::zeros;
using itest::Json;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

// Runs the callhome command as a child process and checks its exit status, standard output,
// standard error and, through a simulator, the message it sent. cli() puts the program's path
// ahead of the arguments, and the environment comes from transport_env on the test's own TempDir.
// Where a Sim takes part, it gets the same directory and is started before the command. The tables
// kUsage and kOps drive parameterised tests; single tests cover help, failures, long-running
// commands and decoding. Expected statuses are 0 for success, 1 for a refusal, 2 for wrong
// arguments, 3 for a failed exchange and 4 for a short reply or bad payload.
std::vector<std::string> cli(std::vector<std::string> args)
{
    args.insert(args.begin(), itest::Paths::cli());
    return args;
}

// A JSON value as text: strings as they are, numbers in decimal.
std::string value_text(const Json &j, const std::string &path)
{
    JsonNode *n = j.node(path);
    // A missing path, an object, an array or a JSON null gives a marker text, so the caller's
    // comparison fails with a readable message and no null node is read.
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n)) {
        return "<none>";
    }
    if (json_node_get_value_type(n) == G_TYPE_STRING) {
        return json_node_get_string(n);
    }
    // The integer 7 and the string "7" both come out as 7, so a row's expected value does not tell
    // the two JSON types apart.
    if (json_node_get_value_type(n) == G_TYPE_INT64) {
        return std::to_string(json_node_get_int(n));
    }
    // Reached by the remaining scalar types, booleans and floating-point numbers.
    return "<other>";
}

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string says = ""; // part of the line, where it names what is wrong or what to do
};

// Rows print by name (not as raw bytes, padding included).
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, OneLineErrorAndStatus2)
{
    TempDir dir;
    // No simulator runs in this test, so status 2 has to come from the arguments themselves; an
    // exchange that fails gives 3.
    RunResult r = itest::run(cli(GetParam().args), itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 2);
    // Exactly one newline: a usage text of several lines fails here, and so does a message without
    // its line end.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(r.err.rfind("callhome", 0), 0u) << r.err;
    // An empty string is found at position 0 of any text, so rows that leave says out pass this
    // check and are held to the form of the line alone.
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The number 0x100000000 is 2^32, one more than the 32-bit alert-group type can hold. /dev/null
// serves as an empty body for relay without a file to prepare, and the paths under /nonexistent
// stand for files that cannot be opened. A new row needs a third value only where the wording of
// the message matters.
const UsageCase kUsage[] = {
    {"no_command", {}},
    {"unknown_command", {"frobnicate"}},
    {"alert_without_name", {"alert"}, "missing NAME (usage: callhome alert [OPTION]... NAME)"},
    {"alert_unknown_option",
     {"alert", "A", "--bogus"},
     "alert: unknown option --bogus; see callhome alert --help"},
    {"alert_two_names", {"alert", "A", "B"}},
    {"alert_bad_detail", {"alert", "A", "--detail", "novalue"}},
    {"alert_bad_fru_item", {"alert", "A", "--fru", "a=1,b"}},
    {"syslog_bad_level", {"syslog", "--level", "high", "m"}},
    {"syslog_message_twice", {"syslog", "--desc", "a", "b"}},
    {"serv_info_bad_action", {"serv-info", "rename", "S"}},
    {"serv_info_without_name", {"serv-info", "update"}, "missing NAME"},
    {"serv_info_option_without_value", {"serv-info", "update", "S", "--pair"}, "--pair"},
    {"serv_info_wait_and_nb", {"serv-info", "update", "S", "--wait", "--nb"}},
    {"serv_info_delete_with_pairs", {"serv-info", "delete", "S", "--pair", "a=1"}},
    {"serv_info_bad_timeout", {"serv-info", "update", "S", "--nb", "--timeout", "-3"}},
    {"ag_type_bad_number", {"ag-type", "add", "seven"}},
    {"ag_type_too_large", {"ag-type", "add", "0x100000000"}},
    {"ag_type_extra", {"ag-type", "add", "1", "n", "x"}, "unexpected argument \"x\""},
    {"ag_type_without_type", {"ag-type", "add"}, "missing TYPE"},
    {"unknown_option_first", {"--bogus"}, "see callhome --help"},
    {"relay_without_text2", {"relay", "--body-file", "/dev/null"}, "give --text2 PATH"},
    {"relay_empty_body", {"relay", "--text2", "t", "--body-file", "/dev/null"}, "--body-file"},
    {"relay_missing_body_file", {"relay", "--text2", "t", "--body-file", "/nonexistent/b"}},
    {"turn_on_extra", {"turn-on", "now"}},
    {"clear_config_extra", {"clear-config", "all"}},
    {"watch_privacy_bad_count", {"watch-privacy", "--count", "-1"}},
    {"answer_request_bad_opcode", {"answer-request", "N", "--opcode", "NOPE"}},
    {"error_string_not_a_number", {"error-string", "abc"}},
    {"error_string_missing", {"error-string"}, "missing CODE"},
    {"decode_without_opcode", {"decode", "/dev/null"}},
    {"decode_bad_opcode", {"decode", "--opcode", "NOPE", "/dev/null"}},
    {"decode_missing_file", {"decode", "--opcode", "ALERT", "/nonexistent/p"}},
};

// The row's name becomes the last part of the test's name. gtest accepts letters, digits and
// underscores there and wants no duplicates, which is why the rows write serv_info and not
// serv-info.
INSTANTIATE_TEST_SUITE_P(Arguments, CliUsage, ::testing::ValuesIn(kUsage),
                         [](const auto &row) { return row.param.name; });

TEST(CliHelp, EverySubcommandDescribesItselfAndItsExitStatus)
{
    TempDir dir;
    RunResult top = itest::run(cli({"--help"}), itest::transport_env(dir, 50));
    EXPECT_EQ(top.status, 0);
    for (const char *sub :
         {"alert", "syslog", "serv-info", "ag-type", "relay", "turn-on", "clear-config",
          "watch-privacy", "answer-request", "error-string", "decode"}) {
        // The two spaces before the name and the one after it match an entry in the command list,
        // not the same word inside a sentence.
        EXPECT_NE(top.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
        RunResult r = itest::run(cli({sub, "--help"}), itest::transport_env(dir, 50));
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find(std::string("Usage:\n  callhome ") + sub + " [OPTION]..."),
                  std::string::npos)
            << r.out;
        // GLib's placeholder, "[OPTION" and an ellipsis ("?" outside UTF-8).
        EXPECT_EQ(r.out.find("[OPTION?]"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[OPTION\u2026]"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << sub;
    }
}

// The texts of a relay by what they are for, in the options and the help.
TEST(CliHelp, RelayNamesTheRolesOfItsTexts)
{
    TempDir dir;
    // Asks through the help command, where the test above uses --help after the subcommand, so
    // both ways to a subcommand's help are run.
    RunResult r = itest::run(cli({"help", "relay"}), itest::transport_env(dir, 50));
    EXPECT_EQ(r.status, 0);
    // Some of these strings contain the line breaks of the printed help, so wrapping the help text
    // at another width makes this test fail even if the words stay the same.
    for (const char *shown :
         {"--text1=PROFILE", "--text2=PATH", "text1 names the client profile",
          "text2 is the\npath on the profile's HTTP destination",
          "the third is unused: the\nlibrary always sends the word \"obsolete\" in it"}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " not in: " << r.out;
    }
    EXPECT_EQ(r.out.find("First text"), std::string::npos) << r.out;
}

// One subcommand against a simulator: what it printed, its status, and the
// message the simulator received.
struct OpCase {
    std::string name;
    // Extra simulator arguments that shape its answer: "--status", "ALERT=7" makes it answer an
    // alert with status 7, which the command then reports with exit status 1.
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    // Standard input of the command. The relay rows use it for the body, since they give no
    // --body-file; the other rows leave it empty.
    std::string input;
    int status;
    // An empty map stands for a command that must print nothing.
    std::map<std::string, std::string> out; // JSON path -> value; "" key: raw output
    int64_t opcode;                         // -1: the simulator receives nothing
    // The name the message was addressed to. In kOps an alert or a serv-info delete that does not
    // wait goes to "noreply", an alert with --wait to "service", and relay and turn-on to
    // "client".
    std::string dest;
    // Numbers in a path index a list, as in payload.details.0.value. The path size is the
    // payload's length in bytes: 255 for a serv-info delete, which is one name field, and 0 for
    // turn-on.
    std::map<std::string, std::string> received; // JSON path -> value
};

// Rows print by name (not as raw bytes, padding included).
void PrintTo(const OpCase &c, std::ostream *os) { *os << c.name; }

class CliOperation : public ::testing::TestWithParam<OpCase> {};

TEST_P(CliOperation, ReachesTheSimulatorAndReportsItsAnswer)
{
    const OpCase &c = GetParam();
    TempDir dir;
    // Constructed before the command runs, so there is a peer to reach, and declared after dir, so
    // it is destroyed before the directory it was given.
    Sim sim(dir, 50, c.sim_args);
    RunResult r = itest::run(cli(c.args), itest::transport_env(dir, 50), c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The key "" asks for an exact match of the raw output. Otherwise the output is parsed as JSON
    // and just the listed paths are compared, so further members in it do not fail the row.
    if (c.out.count("") != 0) {
        EXPECT_EQ(r.out, c.out.at(""));
    } else if (!c.out.empty()) {
        Json out(r.out);
        for (const auto &[path, value] : c.out) {
            EXPECT_EQ(value_text(out, path), value) << path << " in " << r.out;
        }
    } else {
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A row with opcode -1 ends here: the simulator's counter has to be 0, and there is no message
    // for sim.received() to return.
    if (c.opcode < 0) {
        EXPECT_EQ(sim.stats().num("received"), 0);
        return;
    }
    Json got = sim.received();
    EXPECT_EQ(got.num("opcode"), c.opcode);
    EXPECT_EQ(got.str("destination.name"), c.dest);
    EXPECT_FALSE(got.has("error")) << got.text();
    for (const auto &[path, value] : c.received) {
        EXPECT_EQ(value_text(got, path), value) << path << " in " << got.text();
    }
}

// Details and FRUs arrive newest first. With --fru slot=2,serial=S9 followed by an empty --fru,
// the empty list is payload.frus.0 and the other one is payload.frus.1, whose entry 0 is serial.
// In the relay row the hex starts with the four lengths 3, 2, 9 and 4, each counting a terminating
// zero: "ab", "c", "obsolete" and "xyz". The size 260 in the dry run is a 4-byte type and a
// 256-byte name field.
const OpCase kOps[] = {
    {"alert_wait",
     {"--status", "ALERT=7", "--text", "ALERT=seen"},
     {"alert", "LINK_DOWN", "--process", "ifmgr", "--desc", "eth0", "--wait"},
     "",
     1,
     {{"status", "7"}, {"text", "seen"}},
     CALLHOME_OPC_ALERT,
     "service",
     {{"payload.name", "LINK_DOWN"},
      {"payload.details.0.value", "eth0"},
      {"payload.details.1.value", "ifmgr"}}},
    {"alert_with_details_and_frus_no_wait",
     {},
     {"alert", "FAN", "--detail", "rpm=0", "--fru", "slot=2,serial=S9", "--fru", ""},
     "",
     0,
     {{"operation", "alert"}},
     CALLHOME_OPC_ALERT,
     "noreply",
     {{"payload.fru_count", "2"},
      {"payload.frus.1.0.name", "serial"},
      {"payload.details.0.name", "rpm"}}},
    {"syslog",
     {},
     {"syslog", "--facility", "kern", "--level", "0", "panic"},
     "",
     0,
     {{"operation", "syslog"}},
     CALLHOME_OPC_SYSLOG_ALERT,
     "service",
     {{"payload.details.0.value", "panic"}, {"payload.details.2.value", "7"}}},
    {"serv_info_update_wait",
     {"--text", "SERV_INFO_UPDATE=kept"},
     {"serv-info", "update", "version", "--pair", "image=9.2", "--pair", "patch=", "--wait"},
     "",
     0,
     {{"text", "kept"}},
     CALLHOME_OPC_SERV_INFO_UPDATE,
     "service",
     {{"payload.pairs.0.value", "9.2"}, {"payload.pairs.1.name", "patch"}}},
    {"serv_info_update_nb",
     {"--status", "SERV_INFO_UPDATE=2"},
     {"serv-info", "update", "version", "--nb"},
     "",
     1,
     {{"status", "2"}, {"text", "OK"}},
     CALLHOME_OPC_SERV_INFO_UPDATE,
     "service",
     {{"payload.name", "version"}}},
    {"serv_info_delete_nb_short_reply",
     {"--mode", "short"},
     {"serv-info", "delete", "version", "--nb"},
     "",
     4,
     {{"parse_result", std::to_string(CALLHOME_ERR_BAD_REPLY)}},
     CALLHOME_OPC_SERV_INFO_DELETE,
     "service",
     {{"payload.name", "version"}}},
    {"serv_info_delete_no_wait",
     {},
     {"serv-info", "delete", "version"},
     "",
     0,
     {{"operation", "serv-info delete"}},
     CALLHOME_OPC_SERV_INFO_DELETE,
     "noreply",
     {{"size", "255"}}},
    {"ag_type_add",
     {},
     {"ag-type", "add", "0x20", "environment"},
     "",
     0,
     {{"result", "0"}},
     CALLHOME_OPC_AG_TYPE_ADD,
     "service",
     {{"payload.type", "32"}, {"payload.name", "environment"}}},
    {"ag_type_delete_refused",
     {"--status", "AG_TYPE_DELETE=5"},
     {"ag-type", "delete", "32"},
     "",
     1,
     {{"result", "5"}},
     CALLHOME_OPC_AG_TYPE_DELETE,
     "service",
     {{"payload.name", ""}}},
    {"ag_type_short_reply",
     {"--mode", "short"},
     {"ag-type", "add", "1"},
     "",
     4,
     {{"result_hex", "0x403b0022"}},
     CALLHOME_OPC_AG_TYPE_ADD,
     "service",
     {}},
    {"relay_answer_data_in_the_result",
     {"--answer-data", "answer\nbytes"},
     {"relay", "--text1", "ab", "--text2", "c"},
     "xyz",
     0,
     {{"data_text", "answer\nbytes"}, {"data_hex", "616e737765720a6279746573"}},
     CALLHOME_OPC_CLIENT_MSG,
     "client",
     {{"hex", "0000000300000002000000090000000461620063006f62736f6c6574650078797a00"}}},
    {"relay_refused",
     {"--status", "CLIENT_MSG=3"},
     {"relay", "--text2", "c"},
     "b",
     1,
     {{"status", "3"}, {"data_len", "0"}},
     CALLHOME_OPC_CLIENT_MSG,
     "client",
     {{"payload.text1", ""}, {"payload.body_text", "b"}}},
    {"turn_on",
     {"--status", "SERVICE_TURN_ON=13"},
     {"turn-on"},
     "",
     1,
     {{"status", "13"}, {"message", "System configuration is not ready"}},
     CALLHOME_OPC_SERVICE_TURN_ON,
     "client",
     {{"size", "0"}}},
    {"clear_config",
     {},
     {"clear-config"},
     "",
     0,
     {{"operation", "clear-config"}},
     CALLHOME_OPC_CLEAR_CONFIG,
     "noreply",
     {{"payload.value", "0"}}},
    {"dry_run_sends_nothing",
     {},
     {"ag-type", "add", "7", "--dry-run"},
     "",
     0,
     {{"kind", "alert_group_type"}, {"payload.type", "7"}, {"size", "260"}},
     -1,
     "",
     {}},
};

// A row runs as Subcommands/CliOperation.ReachesTheSimulatorAndReportsItsAnswer/alert_wait, which
// --gtest_filter can select alone.
INSTANTIATE_TEST_SUITE_P(Subcommands, CliOperation, ::testing::ValuesIn(kOps),
                         [](const auto &row) { return row.param.name; });

TEST(CliRelay, StatusMessageAndDataInTheResultTheRefusalOnStandardError)
{
    TempDir dir;
    // Refusal and answer data come together here, to show that a status other than 0 does not make
    // the command drop the data.
    Sim sim(dir, 50, {"--status", "CLIENT_MSG=11", "--answer-data", "x"});
    RunResult r = itest::run(cli({"relay", "--text2", "c"}), itest::transport_env(dir, 50), "b");
    // The exchange itself worked and the answer was a refusal, hence 1 and not 3.
    EXPECT_EQ(r.status, 1);
    Json out(r.out);
    EXPECT_EQ(out.num("status"), 11);
    EXPECT_EQ(out.str("message"), "Tellmark failed to process the request.");
    EXPECT_EQ(out.str("data_text"), "x");
    EXPECT_EQ(out.str("cause"), "refused");
    EXPECT_NE(r.err.find("Tellmark failed to process the request."), std::string::npos) << r.err;
}

TEST(CliSilentService, WaitingSubcommandsReportTheFailedExchange)
{
    TempDir dir;
    Sim sim(dir, 5, {"--mode", "silent"});
    // Sim and transport_env get the same number, as in the other tests here that start both.
    const itest::Env env = itest::transport_env(dir, 5);
    RunResult alert = itest::run(cli({"alert", "A", "--wait"}), env);
    EXPECT_EQ(alert.status, 3);
    // With no answer there is no status to show, and the result carries a 32-bit word with all
    // bits set in its place.
    EXPECT_EQ(Json(alert.out).str("status_hex"), "0xffffffff");
    EXPECT_EQ(itest::run(cli({"turn-on"}), env).status, 3);
    EXPECT_EQ(itest::run(cli({"ag-type", "add", "1"}), env).status, 3);
    // The --nb form takes its own --timeout, and running out of it has to end in the same status
    // as the blocking commands above.
    EXPECT_EQ(itest::run(cli({"serv-info", "delete", "s", "--nb", "--timeout", "20"}), env).status,
              3);
    RunResult relay = itest::run(cli({"relay", "--text2", "t"}), env, "b");
    EXPECT_EQ(relay.status, 3);
    // The result is printed in spite of the failure, with a data length of 0, so a reader of the
    // output finds the member in both cases.
    EXPECT_EQ(Json(relay.out).num("data_len"), 0) << relay.out;
}

TEST(CliWatchPrivacy, PrintsEachNotification)
{
    TempDir dir;
    Sim sim(dir, 50);
    itest::Process watch(cli({"watch-privacy", "--count", "2", "--timeout", "600"}),
                         itest::transport_env(dir, 50));
    // The first line tells that the subscription stands. The notifications below must wait for it:
    // one sent earlier could find no subscriber, and the command would go on waiting for its
    // second.
    std::optional<std::string> line = watch.next_line(30s);
    ASSERT_TRUE(line) << watch.stderr_text();
    EXPECT_EQ(Json(*line).str("event"), "subscribed");
    sim.command("privacy 7");
    // 65535 is the largest value the notification's two-byte field can hold, so a signed reading
    // of it would show up as -1.
    sim.command("privacy 65535");
    // The command ends by itself after two notifications because of --count 2. Once it has exited
    // its output is complete, and the loop below reads what is left.
    EXPECT_EQ(watch.wait_exit(30s), 0);
    std::vector<int64_t> values;
    std::string result;
    while (auto l = watch.next_line(1s)) {
        // Notification lines have an event member and the final result has none. The "subscribed"
        // line was taken above, so it does not get into values.
        if (Json(*l).has("event")) {
            values.push_back(Json(*l).num("value"));
        } else {
            result = *l;
        }
    }
    EXPECT_EQ(values, (std::vector<int64_t>{7, 65535}));
    EXPECT_EQ(Json(result).num("notifications"), 2) << result;
    EXPECT_EQ(Json(result).str("ended"), "count") << result;
}

TEST(CliAnswerRequest, AnswersTheServicesRequestWithAnAlertRecord)
{
    TempDir dir;
    Sim sim(dir, 50);
    itest::Process answer(cli({"answer-request", "INVENTORY", "--detail", "chassis=C1"}),
                          itest::transport_env(dir, 50));
    // Waits for the command's first line before the simulator sends its request, so that the
    // request finds something there to answer it.
    std::optional<std::string> line = answer.next_line(30s);
    ASSERT_TRUE(line) << answer.stderr_text();
    sim.command("request");
    const int64_t token = sim.next("request_sent").num("token");
    EXPECT_EQ(answer.wait_exit(30s), 0) << answer.stderr_text();
    Json got = sim.received();
    // The answer goes out with opcode 0, which the decoder reads as an alert record; the token
    // ties it to the request.
    EXPECT_EQ(got.num("opcode"), 0);
    EXPECT_EQ(got.num("token"), token);
    EXPECT_EQ(got.str("payload.name"), "INVENTORY");
    EXPECT_EQ(got.str("payload.details.0.value"), "C1");
}

TEST(CliErrorString, PrintsTheMessageOfEachCode)
{
    TempDir dir;
    // -1 and 0xffffffff are the same 32 bits in two spellings and have to give the same message.
    // -1 must also be taken as the code although it starts like an option.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", ""},
        {"14", "fail to establish IPC connect with call-home"},
        {"13", "System configuration is not ready"},
        {"15", "Unknown return type"},
        {"-1", "Unknown return type"},
        {"0xffffffff", "Unknown return type"},
    };
    for (const auto &[code, message] : cases) {
        RunResult r = itest::run(cli({"error-string", code}), itest::transport_env(dir, 50));
        // An unknown code is still a successful lookup, so the status stays 0.
        EXPECT_EQ(r.status, 0) << code;
        EXPECT_EQ(Json(r.out).str("message"), message) << code;
    }
}

TEST(CliDecode, PrintsTheSimulatorsFormFromStandardInputOrAFile)
{
    TempDir dir;
    const Bytes msg = hex("00000003 00000002 00000009 00000004") + cstr("ab") + cstr("c") +
                      cstr("obsolete") + text("xyz") + zeros(1);
    // Built from the iterators because the message contains zero bytes, at which a C string would
    // end.
    const std::string raw(msg.begin(), msg.end());
    // The expected form comes from calling the decoder directly on the same bytes, so this test
    // compares the command with the decoder and leaves the decoder's own correctness to the
    // decoding tests.
    const Json want = itest::decoded(CALLHOME_OPC_CLIENT_MSG, msg.data(), msg.size());

    RunResult from_stdin =
        itest::run(cli({"decode", "--opcode", "CLIENT_MSG"}), itest::transport_env(dir, 50), raw);
    EXPECT_EQ(from_stdin.status, 0);
    EXPECT_TRUE(itest::same_json(Json(from_stdin.out).node(), want.node())) << from_stdin.out;

    const std::string path = dir.path() + "/payload.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(path, std::ios::binary) << raw;
    // Gives the opcode of CLIENT_MSG as a number this time, and the result must be the same.
    RunResult from_file =
        itest::run(cli({"decode", "--opcode", "0x4c402", path}), itest::transport_env(dir, 50));
    EXPECT_TRUE(itest::same_json(Json(from_file.out).node(), want.node())) << from_file.out;

    // With --hex the input is text: spaces and the line end are skipped, 00000005 is the status,
    // and 6f 6b 00 is "ok" with its terminator.
    RunResult reply = itest::run(cli({"decode", "--opcode", "ALERT", "--reply", "--hex"}),
                                 itest::transport_env(dir, 50), "00000005 6f6b00\n");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(Json(reply.out).str("payload.text"), "ok");

    // Twenty bytes hold the 16-byte header and 4 bytes more, while the header's lengths add up to
    // 16 + 3 + 2 + 9 + 4 = 34. The command prints its JSON result even so, with the cause and the
    // error in it.
    RunResult bad = itest::run(cli({"decode", "--opcode", "CLIENT_MSG"}),
                               itest::transport_env(dir, 50), raw.substr(0, 20));
    EXPECT_EQ(bad.status, 4);
    EXPECT_EQ(Json(bad.out).str("cause"), "bad_payload") << bad.out;
    EXPECT_NE(Json(bad.out).str("error").find("declares 34 bytes"), std::string::npos) << bad.out;
}

} // namespace
