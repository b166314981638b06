// The tools and their standard streams: option texts taken as the bytes
// given in every locale, standard streams that were closed at the start, a
// result line that cannot be written, texts from outside on standard error,
// and the simulator stopping at the end of its command input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using itest::Env;
using itest::Json;
using itest::Process;
using itest::RunResult;
using itest::Sim;
using itest::TempDir;

constexpr int kUnitMs = 50;

std::vector<std::string> cli(std::vector<std::string> args)
{
    args.insert(args.begin(), itest::Paths::cli());
    return args;
}

bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// The command run by /bin/sh after the redirections `redirect` ("<&-",
// ">/dev/full"), so that it starts with those streams.
std::vector<std::string> redirected(const std::string &redirect, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect});
    return argv;
}

// Runs `argv` (with `env` over this process's environment) with its
// standard output on a pipe whose reader is gone already, its standard
// input on /dev/null; its status and standard error.
RunResult run_into_closed_pipe(const std::vector<std::string> &argv, const Env &env)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (env.count(kv.substr(0, kv.find('='))) == 0) {
            envs.push_back(kv);
        }
    }
    for (const auto &[k, v] : env) {
        envs.push_back(k + "=" + v);
    }
    std::vector<char *> c_args, c_env;
    for (const std::string &a : argv) {
        c_args.push_back(const_cast<char *>(a.c_str()));
    }
    for (const std::string &e : envs) {
        c_env.push_back(const_cast<char *>(e.c_str()));
    }
    c_args.push_back(nullptr);
    c_env.push_back(nullptr);
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    close(out[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(c_args[0], c_args.data(), c_env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(err[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        r.err.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(err[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    return r;
}

// No byte of `text` is a control byte but the newline that ends each of
// its `lines` lines.
void expect_plain_lines(const std::string &text, size_t lines)
{
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines) << text;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f))
            << "byte " << int{byte} << " in: " << text;
    }
}

// ---- option texts --------------------------------------------------------------

TEST(ToolStreams, OptionTextsAreTheBytesGivenInEveryLocale)
{
    // UTF-8 texts, and in the C locale also bytes of another charset
    // (Latin-1 "été"), go out as given, as positional arguments do.
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        TempDir dir;
        Env env = itest::transport_env(dir, kUnitMs);
        env["LC_ALL"] = locale;
        Sim sim(dir, kUnitMs,
                {"--text", "ALERT=café", "--fault", "ALERT=status=1,text=naïve 45 °C"}, env);
        RunResult refused = itest::run(cli({"alert", "TEMPÉRATURE", "--desc", "température 45 °C",
                                            "--process", "\xe9t\xe9", "--wait"}),
                                       env);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_EQ(Json(refused.out).str("text"), "naïve 45 °C");
        Json got = sim.received();
        EXPECT_EQ(got.str("payload.name"), "TEMPÉRATURE");
        EXPECT_EQ(got.str("payload.details.0.value"), "température 45 °C");
        EXPECT_TRUE(contains(got.str("hex"), "e974e900")) << got.text();
        RunResult answered = itest::run(cli({"alert", "A", "--wait"}), env);
        EXPECT_EQ(answered.status, 0) << answered.err;
        EXPECT_EQ(Json(answered.out).str("text"), "café");
    }
}

// ---- closed standard streams ------------------------------------------------------

TEST(ToolStreams, ACommandStartedWithoutStandardOutputStillWorks)
{
    // Its transport socket would take fd 1 and the result line go into it.
    TempDir dir;
    Sim sim(dir, kUnitMs);
    Process p(redirected(">&-", cli({"alert", "A", "--wait"})), itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(p.wait_exit(30s), 0) << p.stderr_text();
    EXPECT_EQ(p.stderr_text(), "");
    EXPECT_EQ(sim.received().str("payload.name"), "A");
}

TEST(ToolStreams, ASimulatorStartedWithoutStandardInputServesAfterASignal)
{
    // Its signal descriptor would take fd 0 and be read as commands too:
    // after one SIGUSR1 it blocked in that read and served nothing.
    TempDir dir;
    Process sim(redirected("<&-", {itest::Paths::sim()}), itest::transport_env(dir, kUnitMs));
    std::optional<std::string> ready = sim.next_line(30s);
    ASSERT_TRUE(ready && contains(*ready, "\"ready\"")) << sim.stderr_text();
    sim.signal(SIGUSR1);
    std::optional<std::string> sent = sim.next_line(30s);
    ASSERT_TRUE(sent && contains(*sent, "\"privacy_sent\"")) << sim.stderr_text();
    RunResult r = itest::run(cli({"alert", "A", "--wait"}), itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(r.status, 0) << r.err;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(10s), 0);
    EXPECT_TRUE(contains(sim.stdout_text(), "\"stopped\"")) << sim.stdout_text();
}

// ---- results that cannot be written --------------------------------------------

TEST(ToolStreams, AResultLineThatCannotBeWrittenIsAFailure)
{
    TempDir dir;
    Sim sim(dir, kUnitMs);
    const Env env = itest::transport_env(dir, kUnitMs);
    struct Case {
        const char *name;
        RunResult result;
        const char *cause;
    };
    const std::vector<std::string> alert = cli({"alert", "A", "--wait"});
    Process full(redirected(">/dev/full", alert), env);
    Case cases[] = {
        {"full disk",
         {full.wait_exit(30s).value_or(-1), "", full.stderr_text()},
         "No space left on device"},
        {"closed pipe", run_into_closed_pipe(alert, env), "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The alert itself was answered; its result is lost.
        EXPECT_EQ(sim.received().str("payload.name"), "A");
        EXPECT_EQ(c.result.status, 5);
        expect_plain_lines(c.result.err, 1);
        EXPECT_TRUE(contains(c.result.err,
                             "cannot write the result to standard output: " + std::string(c.cause)))
            << c.result.err;
    }
    // A watch ends at its first lost line instead of going on for ever.
    RunResult watch = run_into_closed_pipe(cli({"watch-privacy"}), env);
    EXPECT_EQ(watch.status, 5) << watch.err;
}

TEST(ToolStreams, TheSimulatorSaysOnceThatItsEventsAreLostAndExits1)
{
    TempDir dir;
    Process sim(redirected("<&- >/dev/full", {itest::Paths::sim(), "--stop-on-eof"}),
                itest::transport_env(dir, kUnitMs));
    EXPECT_EQ(sim.wait_exit(30s), 1);
    expect_plain_lines(sim.stderr_text(), 1);
    EXPECT_TRUE(contains(sim.stderr_text(),
                         "cannot write events to standard output: No space left on device"))
        << sim.stderr_text();
}

// ---- texts from outside on standard error ---------------------------------------

TEST(ToolStreams, TextsFromOutsideAreShownEscapedOnOneLine)
{
    TempDir dir;
    // The service's status text: a colour, a carriage return and a line
    // feed, a bell and a C1 control sequence introducer.
    Sim sim(dir, kUnitMs,
            {"--fault", "ALERT=status=1,text=\x1b[31mred\r\nnext\x07 \xc2\x9b"
                        "2J"});
    Env env = itest::transport_env(dir, kUnitMs);
    RunResult refused = itest::run(cli({"alert", "A", "--wait"}), env);
    EXPECT_EQ(refused.status, 1);
    expect_plain_lines(refused.err, 1);
    EXPECT_TRUE(contains(refused.err, "\\x1b[31mred\\x0d\\x0anext\\x07 \\xc2\\x9b2J"))
        << refused.err;

    // A setting from the environment, in a warning.
    env["VESK_LOCAL_TIME_UNIT_MS"] = "5\x1b]0;title\x07";
    RunResult warned = itest::run(cli({"alert", "A"}), env);
    EXPECT_EQ(warned.status, 0) << warned.err;
    expect_plain_lines(warned.err, 1);
    EXPECT_TRUE(contains(warned.err, "\"5\\x1b]0;title\\x07\"")) << warned.err;

    // A runtime directory from the environment, in the simulator's refusal.
    Env bad_dir = itest::transport_env(dir, kUnitMs);
    bad_dir["VESK_LOCAL_DIR"] = dir.path() + "/no\nsuch\x1b[2J/dir";
    RunResult sim_refused = itest::run({itest::Paths::sim()}, bad_dir);
    EXPECT_EQ(sim_refused.status, 1);
    expect_plain_lines(sim_refused.err, 1);
    EXPECT_TRUE(contains(sim_refused.err, "no\\x0asuch\\x1b[2J/dir")) << sim_refused.err;
}

// ---- the end of the command input ------------------------------------------------

TEST(ToolStreams, EndOfCommandInputStopsTheSimulatorOnlyWhenAsked)
{
    TempDir dir;
    const Env env = itest::transport_env(dir, kUnitMs);
    {
        Sim keeps_serving(dir, kUnitMs);
        keeps_serving.process().close_stdin();
        RunResult r = itest::run(cli({"alert", "A", "--wait"}), env);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    Sim stops(dir, kUnitMs, {"--stop-on-eof"});
    stops.process().close_stdin();
    EXPECT_EQ(stops.next("stopped").str("event"), "stopped");
    EXPECT_EQ(stops.process().wait_exit(10s), 0);
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
