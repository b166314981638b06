/*
 * Starts child processes with piped standard streams, collects their output on reader threads, and
 * lets a test wait for lines, exit statuses and JSON events. A Process forks the child; its
 * readers fill buffers under one mutex, and next_line() takes whole lines from the queue they
 * build. Sim puts a JSON event protocol on top: it parses each line into a Json and picks events
 * by kind, while commands go the other way through standard input. Problems are mostly recorded as
 * test failures and followed by a fallback value, so callers carry on rather than catch
 * exceptions.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "callhome_decode.h"

extern char **environ;

namespace itest {

std::string Paths::sim() { return CALLHOME_SIM_PATH; }
std::string Paths::cli() { return CALLHOME_CLI_PATH; }
std::string Paths::load_client() { return CALLHOME_LOAD_CLIENT_PATH; }
std::string Paths::library_path() { return CALLHOME_TEST_LIBRARY_PATH; }

const std::vector<std::string> &tool_wrapper()
{
    // Built on the first call and kept, so a later change to the variable has no effect in this
    // process.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        const char *env = std::getenv("CALLHOME_TOOL_WRAPPER");
        if (env != nullptr) {
            gchar **parts = g_strsplit_set(env, " \t", -1);
            for (gchar **p = parts; *p != nullptr; ++p) {
                // Neighbouring separators make g_strsplit_set return empty strings: "a", two
                // spaces, "b" splits into "a", "" and "b", and the empty word must not become an
                // argument.
                if (**p != '\0') {
                    out.emplace_back(*p);
                }
            }
            g_strfreev(parts);
        }
        return out;
    }();
    return words;
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/chit-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    chmod(templ, 0700);
    // Set only on success; the destructor takes an empty path to mean there is nothing to remove.
    path_ = templ;
}

TempDir::~TempDir()
{
    if (path_.empty()) {
        return;
    }
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS keeps
    // the walk from following symbolic links, so nothing they point to is deleted.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

Env transport_env(const TempDir &dir, int unit_ms)
{
    return {{"VESK_LOCAL_DIR", dir.path()},
            {"VESK_LOCAL_TIME_UNIT_MS", std::to_string(unit_ms)},
            {"LD_LIBRARY_PATH", Paths::library_path()}};
}

void use_transport_here(const TempDir &dir, int unit_ms)
{
    // Existing values are overwritten. LD_LIBRARY_PATH is not set here, because the dynamic loader
    // reads it when a program starts and this one is already running.
    setenv("VESK_LOCAL_DIR", dir.path().c_str(), 1);
    setenv("VESK_LOCAL_TIME_UNIT_MS", std::to_string(unit_ms).c_str(), 1);
}

namespace {

std::vector<std::string> merged_env(const Env &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // An inherited entry gives way to one of the same name in `extra`, so the child never sees
        // such a name twice.
        if (extra.count(key) == 0) {
            out.push_back(kv);
        }
    }
    for (const auto &[k, v] : extra) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// The pointers borrow from `v`, which must outlive them and stay unchanged. The closing null is
// the end mark that execve needs.
std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

} // namespace

Process::Process(const std::vector<std::string> &argv, const Env &env, bool unread_stdout)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends from leaking into other programs that the test process
    // starts. The copies dup2 makes below don't carry the flag, so they survive execve.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> args = argv;
    program_ = argv.empty() ? std::string() : argv[0];
    if (!argv.empty() && !tool_wrapper().empty() &&
        (argv[0] == Paths::sim() || argv[0] == Paths::cli())) {
        // The wrapper's words go first and the program becomes their argument. Only the simulator
        // and the command line tool are wrapped; program_ keeps the unwrapped name for the failure
        // message.
        args.insert(args.begin(), tool_wrapper().begin(), tool_wrapper().end());
        wrapped_ = true;
    }
    // All strings and pointer arrays are built before the fork: reader threads may be running, and
    // the child of a threaded process may not safely allocate memory until it calls execve.
    std::vector<std::string> envs = merged_env(env);
    std::vector<char *> c_args = c_strings(args);
    std::vector<char *> c_env = c_strings(envs);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The child dies with the test, whatever way the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come any more; a
        // changed parent pid reveals that.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Only its standard streams: what the test's runner left open (a
        // log file, a job's pipe) is no business of the child's, and would
        // change how many descriptors it has left.
        close_range(3, ~0u, 0);
        // execve doesn't search PATH, so the first word must be a path, also when it comes from
        // the wrapper. On failure _exit ends the child with 127, without running the test
        // process's exit handlers or flushing its copied buffers.
        execve(c_args[0], c_args.data(), c_env.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with a write end still open here, the
    // readers would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return;
    }
    stdin_fd_ = in[1];
    unread_out_fd_ = out[0];
    if (!unread_stdout) {
        read_stdout();
    }
    err_thread_ = std::thread(&Process::reader, this, err[0], false);
}

Process::~Process()
{
    // The kill comes before the joins, as a reader ends only once its pipe closes; joining while
    // the child still ran could block for good.
    if (pid_ > 0 && !status_) {
        kill_now();
    }
    close_stdin();
    if (unread_out_fd_ >= 0) {
        close(unread_out_fd_);
    }
    if (out_thread_.joinable()) {
        out_thread_.join();
    }
    if (err_thread_.joinable()) {
        err_thread_.join();
    }
}

void Process::read_stdout()
{
    if (unread_out_fd_ >= 0) {
        out_thread_ = std::thread(&Process::reader, this, unread_out_fd_, true);
        // The thread got its own copy of the descriptor and will close it. Forgetting it here
        // avoids a second close in the destructor and makes a repeated call do nothing.
        unread_out_fd_ = -1;
    }
}

// Runs on its own thread and owns `fd`. Reading happens without the lock, so a silent child
// doesn't hold up next_line(); the lock covers only the update of the shared buffers.
void Process::reader(int fd, bool is_stdout)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (n <= 0) {
            if (is_stdout) {
                // Output without a final newline still counts as a line: "ab\ncd" followed by end
                // of file queues "ab" and then "cd".
                if (!out_partial_.empty()) {
                    lines_.push_back(out_partial_);
                    out_partial_.clear();
                }
                out_closed_ = true;
            }
            cv_.notify_all();
            break;
        }
        if (!is_stdout) {
            err_all_.append(buf, static_cast<size_t>(n));
            continue;
        }
        out_all_.append(buf, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines_.push_back(out_partial_);
                out_partial_.clear();
            } else {
                out_partial_.push_back(buf[i]);
            }
        }
        cv_.notify_all();
    }
    close(fd);
}

void Process::write_stdin(const std::string &data)
{
    size_t done = 0;
    // A pipe may accept only part of the data, so the loop goes on from `done`. After
    // close_stdin() the call does nothing.
    while (stdin_fd_ >= 0 && done < data.size()) {
        ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "write to child: " << std::strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void Process::close_stdin()
{
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void Process::signal(int sig)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // status_ is set.
    if (pid_ > 0 && !status_) {
        kill(pid_, sig);
    }
}

std::optional<std::string> Process::next_line(Millis timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The wait also ends when output closes, but lines still queued are handed out first; the
    // empty result comes only when the queue is drained.
    if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || out_closed_; })) {
        return std::nullopt;
    }
    if (lines_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::string Process::stdout_text()
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_all_;
}

std::string Process::stderr_text()
{
    std::lock_guard<std::mutex> lock(mu_);
    return err_all_;
}

// Polls every 5 ms, and at least once even with a zero timeout. The status is kept, so later calls
// return it at once; a child that was never started gives -1.
std::optional<int> Process::wait_exit(Millis timeout)
{
    if (status_) {
        return status_;
    }
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            check_wrapped_status();
            break;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The child has gone: let the readers see the end of its output.
    if (out_thread_.joinable()) {
        out_thread_.join();
    }
    if (err_thread_.joinable()) {
        err_thread_.join();
    }
    // With the readers joined, stdout_text() and stderr_text() hold the complete output, except
    // for standard output that was left unread.
    return status_;
}

int Process::kill_now()
{
    if (pid_ <= 0) {
        return -1;
    }
    if (!status_) {
        // A child that has already exited but isn't reaped keeps its own status, as the signal no
        // longer changes it. The readers are not joined here; the destructor does that.
        kill(pid_, SIGKILL);
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = decode_status(raw);
        check_wrapped_status();
    }
    return *status_;
}

void Process::check_wrapped_status()
{
    // Called where a status fresh from waitpid is stored, so one exit is reported once. An
    // unwrapped program may exit with 97 without failing the test.
    if (wrapped_ && status_ && *status_ == kWrapperErrorStatus) {
        ADD_FAILURE() << tool_wrapper().front() << " reported errors in " << program_
                      << " (exit status " << kWrapperErrorStatus << "; see its log)";
    }
}

RunResult run(const std::vector<std::string> &argv, const Env &env, const std::string &input,
              Millis timeout)
{
    Process p(argv, env);
    // The readers already run, so a child that prints while it takes its input can't stall on a
    // full output pipe. Closing the input then gives it end of file.
    p.write_stdin(input);
    p.close_stdin();
    RunResult r;
    std::optional<int> status = p.wait_exit(timeout);
    if (!status) {
        ADD_FAILURE() << argv[0] << " still runs after " << timeout.count() << " ms; killed";
        status = p.kill_now();
    }
    r.status = *status;
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

Json::Json(const std::string &text) : text_(text)
{
    JsonParser *parser = json_parser_new();
    GError *err = nullptr;
    if (json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &err)) {
        JsonNode *root = json_parser_get_root(parser);
        if (root != nullptr) {
            // The parser owns its root and is released below, hence the copy. Copies of a Json
            // share this one tree through the shared_ptr.
            root_.reset(json_node_copy(root), json_node_unref);
        }
    } else {
        ADD_FAILURE() << "not JSON (" << err->message << "): " << text;
        g_error_free(err);
    }
    g_object_unref(parser);
}

// Walks one dot-separated part at a time: "details.0.name" looks up member "details", element 0,
// then member "name". An empty path gives the root, and a step that doesn't fit gives null without
// failing the test. The node still belongs to the tree, so callers must not free it.
JsonNode *Json::node(const std::string &path) const
{
    JsonNode *n = root_.get();
    size_t start = 0;
    while (n != nullptr && start < path.size()) {
        size_t dot = path.find('.', start);
        std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        start = dot == std::string::npos ? path.size() : dot + 1;
        if (JSON_NODE_HOLDS_OBJECT(n)) {
            JsonObject *o = json_node_get_object(n);
            n = json_object_has_member(o, part.c_str()) ? json_object_get_member(o, part.c_str())
                                                        : nullptr;
        } else if (JSON_NODE_HOLDS_ARRAY(n)) {
            JsonArray *a = json_node_get_array(n);
            char *end = nullptr;
            unsigned long i = std::strtoul(part.c_str(), &end, 10);
            // The whole part must be a number within the array: "2x" stops at the "x", and "-1"
            // wraps to a huge value that fails the length check.
            n = (*end == '\0' && i < json_array_get_length(a))
                    ? json_array_get_element(a, static_cast<guint>(i))
                    : nullptr;
        } else {
            n = nullptr;
        }
    }
    return n;
}

std::string Json::str(const std::string &path) const
{
    JsonNode *n = node(path);
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING) {
        ADD_FAILURE() << "no text at " << path << " in " << text_;
        return {};
    }
    return json_node_get_string(n);
}

int64_t Json::num(const std::string &path) const
{
    JsonNode *n = node(path);
    // There is no conversion between types: 1.0 is stored as a double and so is reported as a
    // failure. The -1 returned then can also be a genuine value.
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64) {
        ADD_FAILURE() << "no integer at " << path << " in " << text_;
        return -1;
    }
    return json_node_get_int(n);
}

bool Json::flag(const std::string &path) const
{
    JsonNode *n = node(path);
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n) ||
        json_node_get_value_type(n) != G_TYPE_BOOLEAN) {
        ADD_FAILURE() << "no true or false at " << path << " in " << text_;
        return false;
    }
    return json_node_get_boolean(n) != FALSE;
}

bool Json::is_null(const std::string &path) const
{
    JsonNode *n = node(path);
    // A missing member gives false, whereas has() is true for a member whose value is null.
    return n != nullptr && JSON_NODE_HOLDS_NULL(n);
}

size_t Json::size(const std::string &path) const
{
    JsonNode *n = node(path);
    if (n == nullptr || !JSON_NODE_HOLDS_ARRAY(n)) {
        ADD_FAILURE() << "no array at " << path << " in " << text_;
        return 0;
    }
    return json_array_get_length(json_node_get_array(n));
}

bool same_json(JsonNode *a, JsonNode *b)
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return json_node_equal(a, b);
}

Json decoded(uint32_t opcode, const uint8_t *data, size_t size, bool reply)
{
    JsonObject *obj = callhome_tools::decode_message(opcode, data, size,
                                                     reply ? callhome_tools::Direction::Reply
                                                           : callhome_tools::Direction::Request);
    // Going through text gives a tree made by the same parser as the simulator's lines, which
    // suits comparison with same_json().
    Json j(callhome_tools::to_json_line(obj));
    json_object_unref(obj);
    return j;
}

Sim::Sim(const TempDir &dir, int unit_ms, const std::vector<std::string> &args, const Env &extra)
{
    std::vector<std::string> argv{Paths::sim()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = transport_env(dir, unit_ms);
    for (const auto &[key, value] : extra) {
        // Assignment lets `extra` replace the transport's own entries as well as add new ones.
        env[key] = value;
    }
    proc_ = std::make_unique<Process>(argv, env);
    std::optional<std::string> line = proc_->next_line(30s);
    if (!line) {
        ADD_FAILURE() << "callhome-sim did not get ready: " << proc_->stderr_text();
        // ready_ stays empty, so ready().ok() is false; the destructor still stops the process.
        return;
    }
    ready_ = Json(*line);
    EXPECT_EQ(ready_.str("event"), "ready") << *line;
}

Sim::~Sim()
{
    if (proc_) {
        // After a stop() that saw the exit, the signal is skipped and wait_exit() returns the
        // stored status at once.
        proc_->signal(SIGTERM);
        if (!proc_->wait_exit(tools_wrapped() ? 120s : 10s)) {
            ADD_FAILURE() << "callhome-sim did not stop on SIGTERM";
            proc_->kill_now();
        }
    }
}

Json Sim::next(const std::string &kind, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // One deadline covers all lines: with 30 s allowed and 12 s spent on other events, 18 s
        // remain. Past it the wait is zero, which still takes lines already queued.
        std::optional<std::string> line = proc_->next_line(left.count() > 0 ? left : 0ms);
        if (!line) {
            ADD_FAILURE() << "no \"" << kind << "\" event from callhome-sim within "
                          << timeout.count() << " ms; stderr: " << proc_->stderr_text();
            return Json();
        }
        Json j(*line);
        if (j.ok() && j.has("event") && j.str("event") == kind) {
            return j;
        }
        // Later calls don't search these again, so asking for kinds out of order moves the earlier
        // events here. stats() does the same to events that arrive before its answer.
        skipped_.push_back(j);
    }
}

void Sim::command(const std::string &line) { proc_->write_stdin(line + "\n"); }

Json Sim::stats()
{
    command("stats");
    return next("stats");
}

Json Sim::stop(int *status)
{
    proc_->signal(SIGTERM);
    Json j = next("stopped");
    std::optional<int> st = proc_->wait_exit(tools_wrapped() ? 120s : 10s);
    if (status != nullptr) {
        *status = st ? *st : -1;
    }
    return j;
}

} // namespace itest
