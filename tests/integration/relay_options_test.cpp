// What the simulator's options do to a relay: scripted statuses, answer data
// and modes take precedence over the model; --answer-file's limit; wrong
// option values refused in one line.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "http_backend.h"
#include "relay_support.h"

namespace {

using namespace relay_test;

struct ScriptCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string data;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class ScriptedRelay : public ::testing::TestWithParam<ScriptCase> {};

// A scripted status, answer data or mode answers the relay as scripted; the
// destination is not asked.
TEST_P(ScriptedRelay, TakesPrecedenceOverTheModel)
{
    TempDir dir;
    HttpBackend web;
    std::vector<std::string> args = {"--profile", "web=" + web.url()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Sim sim(dir, kUnitMs, args);
    Relayed r = relay(dir, "web", "/echo");
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.data, GetParam().data);
    sim.stats();
    EXPECT_TRUE(web.requests_now().empty());
}

const ScriptCase kScripted[] = {
    {"status", {"--status", "CLIENT_MSG=6"}, 6, ""},
    {"answer_data", {"--answer-data", "canned"}, 0, "canned"},
    {"status_and_data", {"--status", "CLIENT_MSG=11", "--answer-data", "no"}, 11, "no"},
    {"late_mode", {"--mode", "CLIENT_MSG=late", "--delay-ms", "100"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedRelay, ::testing::ValuesIn(kScripted),
                         [](const auto &row) { return row.param.name; });

struct AnswerFileCase {
    std::string name;
    std::string file; // "": a regular file of `size` bytes; "-": standard input
    size_t size;      // of the regular file or of what standard input gets
    bool accepted;
};

void PrintTo(const AnswerFileCase &c, std::ostream *os) { *os << c.name; }

class AnswerFile : public ::testing::TestWithParam<AnswerFileCase> {};

// --answer-file takes what a client reply can carry, from a regular file or
// a pipe alike, and refuses more in one line that names the limit; a file
// that never ends (a device) is read only one byte past that limit.
TEST_P(AnswerFile, IsReadUpToTheLargestAnswer)
{
    const AnswerFileCase &c = GetParam();
    TempDir dir;
    std::string data(c.size, 'a');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    std::string path = c.file;
    if (path.empty()) {
        path = dir.path() + "/answer.bin";
        std::ofstream(path, std::ios::binary) << data;
    } else if (path == "-") {
        path = "/dev/stdin";
    }
    itest::Process sim({itest::Paths::sim(), "--answer-file", path},
                       itest::transport_env(dir, kUnitMs));
    if (c.file == "-") {
        sim.write_stdin(data);
        sim.close_stdin();
    }
    if (!c.accepted) {
        EXPECT_EQ(sim.wait_exit(20s), 2);
        const std::string err = sim.stderr_text();
        EXPECT_NE(err.find("--answer-file"), std::string::npos) << err;
        EXPECT_NE(err.find(std::to_string(kMaxAnswer)), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        return;
    }
    std::optional<std::string> ready = sim.next_line(30s);
    ASSERT_TRUE(ready) << sim.stderr_text();
    Relayed r = relay(dir, "web", "/echo");
    EXPECT_EQ(r.code, 0) << r.report.text();
    EXPECT_EQ(r.data, data);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(20s), 0);
}

const AnswerFileCase kAnswerFiles[] = {
    {"regular_at_limit", "", kMaxAnswer, true},
    {"regular_past_limit", "", kMaxAnswer + 1, false},
    {"pipe_at_limit", "-", kMaxAnswer, true},
    {"endless_device", "/dev/zero", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, AnswerFile, ::testing::ValuesIn(kAnswerFiles),
                         [](const auto &row) { return row.param.name; });

struct BadOption {
    std::string name;
    std::vector<std::string> args;
    std::string says; // part of the one-line error
};

void PrintTo(const BadOption &c, std::ostream *os) { *os << c.name; }

class RelayOptions : public ::testing::TestWithParam<BadOption> {};

TEST_P(RelayOptions, WrongValuesAreRefusedInOneLine)
{
    TempDir dir;
    std::vector<std::string> argv{itest::Paths::sim()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = itest::run(argv, itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

const BadOption kBadOptions[] = {
    {"feature", {"--feature", "maybe"}, "--feature"},
    {"client_transport", {"--client-transport", "2"}, "--client-transport"},
    {"config_ready", {"--config-ready", "soon"}, "--config-ready"},
    {"profile_without_url", {"--profile", "web"}, "NAME=URL"},
    {"profile_without_name", {"--profile", "=http://x"}, "NAME=URL"},
    {"contact_email_twice", {"--contact-email", "a@b", "--no-contact-email"}, "contact"},
    // 180 units of 50 ms are the library's limit.
    {"http_timeout_past_library_limit", {"--http-timeout-ms", "9000"}, "--http-timeout-ms"},
    {"http_timeout_zero", {"--http-timeout-ms", "0"}, "--http-timeout-ms"},
    {"ca_file_missing", {"--ca-file", "/nonexistent/ca.pem"}, "/nonexistent/ca.pem"},
    {"ca_file_without_certificate", {"--ca-file", "/dev/null"}, "--ca-file"},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayOptions, ::testing::ValuesIn(kBadOptions),
                         [](const auto &row) { return row.param.name; });

} // namespace
