// Real processes over the local transport: a private runtime directory per
// test, child processes that are killed on every path, the simulator with a
// readiness handshake, and its JSON lines parsed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json-glib/json-glib.h>

namespace itest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Locations of what the build made, fixed at configure time.
struct Paths {
    static std::string sim();
    static std::string cli();
    static std::string load_client();
    // The search path that selects the local transport.
    static std::string library_path();
};

// A fresh 0700 directory under /tmp (short, for socket paths), removed with
// everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

using Env = std::map<std::string, std::string>;

// The words of CALLHOME_TOOL_WRAPPER (the valgrind stage sets it), which go
// in front of every callhome-sim and callhome that a test starts; empty when
// unset. A wrapped tool that exits with kWrapperErrorStatus fails the test.
const std::vector<std::string> &tool_wrapper();
inline constexpr int kWrapperErrorStatus = 97;
// Whether the tools run wrapped, and so far slower than on their own.
inline bool tools_wrapped() { return !tool_wrapper().empty(); }

// The environment for processes on the local transport in `dir`, with the
// transport's unit of time in milliseconds.
Env transport_env(const TempDir &dir, int unit_ms);

// Sets the same environment in this process, for tests that call the
// library themselves (before their first call into the transport).
void use_transport_here(const TempDir &dir, int unit_ms);

// A child process with piped standard input, output and error. Output lines
// are collected by a reader thread, so the child never blocks on a full pipe
// (unless `unread_stdout`: then its standard output is not read until
// read_stdout(), a reader that has stalled). The destructor kills the child
// if it still runs, and reaps it.
class Process {
public:
    Process(const std::vector<std::string> &argv, const Env &env, bool unread_stdout = false);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string &data);
    void close_stdin();
    void signal(int sig);
    // Starts reading standard output, when the constructor held it unread;
    // until then its descriptor (-1 once read).
    void read_stdout();
    int unread_stdout_fd() const { return unread_out_fd_; }

    // The next line of standard output (without newline), or nothing when
    // none comes within `timeout` or the output has ended.
    std::optional<std::string> next_line(Millis timeout);
    // Every byte of standard output so far (lines already taken included).
    std::string stdout_text();
    std::string stderr_text();

    // The exit status (128 + signal number when killed), or nothing when the
    // child still runs after `timeout`.
    std::optional<int> wait_exit(Millis timeout);
    // Kills (SIGKILL) and reaps; returns the status as wait_exit.
    int kill_now();

private:
    void reader(int fd, bool is_stdout);
    // Fails the test when a wrapped tool reported errors through its status.
    void check_wrapped_status();

    pid_t pid_ = -1;
    std::string program_;
    bool wrapped_ = false;
    int stdin_fd_ = -1;
    int unread_out_fd_ = -1; // standard output not read yet
    std::optional<int> status_;
    std::thread out_thread_;
    std::thread err_thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_all_;
    std::string out_partial_;
    std::deque<std::string> lines_;
    bool out_closed_ = false;
    std::string err_all_;
};

// Runs a command to its end, with standard input given; returns its status
// and output. Fails the test (and kills it) when it runs past `timeout`.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string> &argv, const Env &env, const std::string &input = "",
              Millis timeout = 60s);

// A parsed JSON document; paths like "payload.details.0.name".
class Json {
public:
    Json() = default;
    explicit Json(const std::string &text);
    bool ok() const { return root_ != nullptr; }
    JsonNode *node(const std::string &path = "") const;
    std::string str(const std::string &path) const;
    int64_t num(const std::string &path) const;
    bool flag(const std::string &path) const; // a true or false
    bool has(const std::string &path) const { return node(path) != nullptr; }
    bool is_null(const std::string &path) const;
    size_t size(const std::string &path) const; // array length
    std::string text() const { return text_; }

private:
    std::shared_ptr<JsonNode> root_;
    std::string text_;
};

// True when the JSON values at the two nodes are equal.
bool same_json(JsonNode *a, JsonNode *b);

// The decoder's JSON for a payload, as `callhome decode` prints it.
Json decoded(uint32_t opcode, const uint8_t *data, size_t size, bool reply = false);

// callhome-sim on its own runtime directory; ready once constructed.
class Sim {
public:
    // `extra`: more of its environment, beyond the transport's.
    Sim(const TempDir &dir, int unit_ms, const std::vector<std::string> &args = {},
        const Env &extra = {});
    ~Sim();

    // The next event of `kind`; events of other kinds before it are kept in
    // skipped(). Fails the test when none comes within `timeout`.
    Json next(const std::string &kind, Millis timeout = 30s);
    // The next "received" event: every message the simulator got, in order.
    Json received(Millis timeout = 30s) { return next("received", timeout); }
    void command(const std::string &line);
    // Sends "stats" and returns the answer.
    Json stats();
    // Stops with SIGTERM and returns the "stopped" event and exit status.
    Json stop(int *status = nullptr);
    Process &process() { return *proc_; }
    const std::vector<Json> &skipped() const { return skipped_; }
    // The "ready" event it started with.
    const Json &ready() const { return ready_; }

private:
    std::unique_ptr<Process> proc_;
    Json ready_;
    std::vector<Json> skipped_;
};

} // namespace itest
