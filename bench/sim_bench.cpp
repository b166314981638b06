// The same alerts against the project's simulator, callhome-sim, in a
// runtime directory of its own (with a client process there, since the
// library's session of this process lives in the peer's, that checks the
// simulator answers): the throughput of alerts without reply from 1, 4 and
// 16 processes, counted by the
// simulator's own statistics, with nothing lost or undecodable. The
// simulator decodes and prints one JSON line per message (to a file here),
// which is part of what these figures measure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "callhome_operations.h"
#include "peer.h"
#include "table.h"

namespace callhome_bench {

namespace {

// The alerts' count in the simulator's stats event, under the opcode's name.
const std::string kAlertCountKey =
    std::string("\"") + callhome::protocol::find_operation(CALLHOME_OPC_ALERT)->name + "\":";

using Clock = std::chrono::steady_clock;

// Divides evenly by each registered sender count: 1, 4 and 16 processes send 4096, 1024 and 256
// alerts apiece.
constexpr uint32_t kSimMessages = 4096; // per throughput run, all senders

// True also when the other end has hung up, since poll then reports the descriptor too. Callers
// therefore still check how many bytes their read returned. A timeout or a poll error gives false.
bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads the simulator's output file as it grows and keeps the counters of
// the latest "stats" line.
class StatsReader {
public:
    bool open(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    ~StatsReader()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Reads what was added; true when a line with `event` came in it.
    bool read_new(const char *event)
    {
        // Each call continues at the file offset where the last one stopped, and a read of 0 at
        // the current end of the file finishes it. When several matching lines arrive at once, the
        // counters of the last one stay.
        bool seen = false;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            // A read may end in the middle of a line. The tail waits here until a later read
            // brings its newline, so a half-written line is never parsed.
            pending_.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending_.find('\n')) != std::string::npos) {
                const std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                const std::string tag = std::string("\"event\":\"") + event + "\"";
                if (line.find(tag) != std::string::npos) {
                    seen = true;
                    // Any matching line overwrites all three counters, and a key missing from it
                    // sets its counter to 0.
                    alerts_ = number_after(line, kAlertCountKey.c_str());
                    undecodable_ = number_after(line, "\"undecodable\":");
                    dropped_ = number_after(line, "\"dropped_datagrams\":");
                }
            }
        }
        return seen;
    }

    long alerts() const { return alerts_; }
    long undecodable() const { return undecodable_; }
    long dropped() const { return dropped_; }

private:
    // The key carries its quotes and colon, so parsing starts right at the value: in
    // "undecodable":12, strtol reads 12 and stops at the comma.
    static long number_after(const std::string &line, const char *key)
    {
        const size_t at = line.find(key);
        return at == std::string::npos
                   ? 0
                   : std::strtol(line.c_str() + at + std::strlen(key), nullptr, 10);
    }

    int fd_ = -1;
    std::string pending_;
    long alerts_ = 0;
    long undecodable_ = 0;
    long dropped_ = 0;
};

class Simulator {
public:
    // The first call starts the processes, and stop is registered to run at exit. The object is
    // never deleted, so it is still whole when the exit handler uses it.
    static Simulator &get()
    {
        static Simulator *sim = [] {
            auto *s = new Simulator;
            s->start();
            std::atexit([] { get().stop(); });
            return s;
        }();
        return *sim;
    }

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }

    // Asks for the statistics and waits for them (at most `timeout_ms`).
    bool refresh(int timeout_ms)
    {
        static const char kStats[] = "stats\n";
        // The size less one leaves out the terminating null, so exactly the 6 bytes of the command
        // line are written.
        if (::write(commands_, kStats, sizeof kStats - 1) != sizeof kStats - 1) {
            return false;
        }
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < until) {
            if (stats_.read_new("stats")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    const StatsReader &stats() const { return stats_; }

    // `count` round trips made by the client process; nanoseconds, or -1.
    double client_round_trips(uint32_t count)
    {
        // The count and the resulting double cross the pipes as raw bytes, which works because the
        // client is another execution of this same binary and shares its type layout.
        double ns = -1;
        if (::write(client_cmd_, &count, sizeof count) != sizeof count ||
            !wait_readable(client_result_, 60000) ||
            ::read(client_result_, &ns, sizeof ns) != sizeof ns) {
            return -1;
        }
        return ns;
    }

private:
    // Every early return leaves ok_ false, and the benchmarks then skip. The order matters: the
    // simulator must have reported ready before the client is spawned, because the client's first
    // round trip needs something to answer it.
    void start()
    {
        char tmpl[] = "/tmp/callhome-bench-sim-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        // Set as soon as the directory exists, so that stop removes it even if a later step fails.
        dir_ = tmpl;
        const std::string runtime = dir_ + "/vesk";
        if (::mkdir(runtime.c_str(), 0700) != 0) {
            return;
        }
        const std::string out = dir_ + "/sim.jsonl";
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        sim_ = fork();
        if (sim_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive execl while
            // the originals and the pipe's write end close.
            if (fd < 0 || dup2(in[0], 0) < 0 || dup2(fd, 1) < 0) {
                // _exit rather than exit, so that the child runs none of the exit handlers and
                // flushes none of the stdio buffers it inherited from the benchmark.
                _exit(127);
            }
            // Set after the fork, so only the simulator sees this directory and the benchmark's
            // own environment stays as it was.
            setenv("VESK_LOCAL_DIR", runtime.c_str(), 1);
            execl(CALLHOME_SIM_PATH, "callhome-sim", static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        commands_ = in[1];

        // Ready once its "ready" line is out.
        const auto until = Clock::now() + std::chrono::seconds(10);
        bool ready = false;
        while (!ready && Clock::now() < until) {
            // The child creates the output file, so opening it can fail at first and is retried on
            // each pass.
            if (!stats_open_) {
                stats_open_ = stats_.open(out);
            }
            ready = stats_open_ && stats_.read_new("ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ready) {
            std::fprintf(stderr, "bench: callhome-sim did not start\n");
            return;
        }

        int cmd[2];
        int result[2];
        if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) {
            return;
        }
        // Once the parent has closed its copies of the client's ends, a client that dies shows up
        // as end of file on the result pipe, not as a full 60 s wait.
        client_ = spawn_self({kSimClientRole, std::to_string(cmd[0]), std::to_string(result[1])},
                             {cmd[0], result[1]}, runtime.c_str());
        ::close(cmd[0]);
        ::close(result[1]);
        client_cmd_ = cmd[1];
        client_result_ = result[0];
        ok_ = client_round_trips(1) >= 0; // opens the client's session
    }

    void stop()
    {
        if (client_cmd_ >= 0) {
            const uint32_t done = 0;
            (void)::write(client_cmd_, &done, sizeof done);
        }
        // Pids still at -1 are passed over, which lets stop follow a partial start. Both processes
        // are reaped before the directory is removed, so neither can still be creating files in
        // it.
        for (const pid_t pid : {client_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
        if (!dir_.empty()) {
            // FTW_DEPTH visits contents before their directory, which remove could not delete
            // while it is not empty. FTW_PHYS keeps the walk from following symbolic links out of
            // the tree.
            nftw(
                dir_.c_str(),
                [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 8,
                FTW_DEPTH | FTW_PHYS);
        }
    }

    bool ok_ = false;
    bool stats_open_ = false;
    std::string dir_;
    pid_t sim_ = -1;
    pid_t client_ = -1;
    int commands_ = -1;
    int client_cmd_ = -1;
    int client_result_ = -1;
    StatsReader stats_;
};

// The simulator starts at the first call here, not at registration, so a run that selects none of
// these benchmarks does not launch it. On false the caller must return without entering its timing
// loop.
bool sim_or_skip(benchmark::State &state)
{
    if (!Simulator::get().ok()) {
        state.SkipWithError("callhome-sim could not be started");
        return false;
    }
    return true;
}

void sim_throughput(benchmark::State &state, uint32_t senders)
{
    if (!sim_or_skip(state)) {
        return;
    }
    Simulator &sim = Simulator::get();
    const std::string runtime = sim.dir() + "/vesk";
    const uint32_t each = kSimMessages / senders;
    // Recomputed from the rounded share: 3 senders would give 1365 each and 4095 expected, not
    // 4096.
    const uint32_t expected = each * senders;
    double total_ns = 0;
    for (auto _ : state) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < senders; ++i) {
            pids.push_back(spawn_self({kSenderRole, "library", std::to_string(each),
                                       std::to_string(ready[1]), std::to_string(release[0])},
                                      {ready[1], release[0]}, runtime.c_str()));
        }
        ::close(ready[1]);
        ::close(release[0]);
        uint32_t up = 0;
        char byte;
        // Takes one byte per sender. With the parent's write end closed, the read returns 0 once
        // no sender holds the pipe any more, so early deaths end the loop. A shortfall is reported
        // only after the senders have been released and reaped.
        while (up < senders && wait_readable(ready[0], 10000) && read(ready[0], &byte, 1) == 1) {
            ++up;
        }
        ::close(ready[0]);
        if (!sim.refresh(5000)) {
            state.SkipWithError("no statistics from callhome-sim");
            ::close(release[1]);
            return;
        }
        // The simulator outlives the iterations and its counters are used as running totals, so
        // each run is judged by differences. These baselines are read while the senders are still
        // held back: 4096 before and 8192 after means 4096 arrived.
        const long alerts_before = sim.stats().alerts();
        const long undecodable_before = sim.stats().undecodable();
        const long dropped_before = sim.stats().dropped();

        // The clock starts just before the close that releases the senders. Closing the last write
        // end gives all of them end of file at once, so one close serves any number of them.
        const auto t0 = Clock::now();
        ::close(release[1]);
        const auto give_up = t0 + std::chrono::milliseconds(kCountWaitMs);
        bool all_in = false;
        while (!all_in && Clock::now() < give_up) {
            // The totals are compared only after a fresh statistics line has come in. Asking for
            // it and the 200 microsecond sleeps between looks are part of the measured time.
            all_in = sim.refresh(5000) && sim.stats().alerts() - alerts_before >= expected;
        }
        // Taken before the senders are reaped, so their exit is not timed.
        const auto t1 = Clock::now();
        bool senders_ok = true;
        for (const pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // waitpid stands outside this condition, so every sender is reaped even after one has
            // failed.
            senders_ok = senders_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        const long got = sim.stats().alerts() - alerts_before;
        const long bad =
            sim.stats().undecodable() - undecodable_before + sim.stats().dropped() - dropped_before;
        if (up != senders || !senders_ok) {
            state.SkipWithError("a sender failed");
            return;
        }
        // The wait above ends at or beyond the expected count, but here it must match exactly, so
        // a surplus fails the run as a loss does.
        if (got != static_cast<long>(expected) || bad != 0) {
            char why[128];
            std::snprintf(why, sizeof why, "lost or garbled: %ld of %u alerts, %ld bad", got,
                          expected, bad);
            state.SkipWithError(why);
            return;
        }
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        // The benchmark is registered with manual time, which takes seconds, hence the factor
        // 1e-9.
        state.SetIterationTime(ns * 1e-9);
        total_ns += ns;
    }
    // Averages over all iterations: 81,920,000 ns over 2 iterations of 4096 alerts gives 10,000 ns
    // per message.
    state.counters["ns_per_msg"] = total_ns / (static_cast<double>(state.iterations()) * expected);
}

// The initializer runs before main, so the benchmarks are registered by the time main runs them.
// The value itself is not read.
[[maybe_unused]] const bool registered = [] {
    // Its round trip is measured beside a bare echo server, one client to
    // 256, by callhome_sim_load (./scripts/bench --load).
    const std::string sec = "against callhome-sim, which decodes and logs every message (no goal)";
    for (const uint32_t n : {1u, 4u, 16u}) {
        const std::string name = "sim/throughput/library/" + std::to_string(n) + "senders";
        benchmark::RegisterBenchmark(name.c_str(), sim_throughput, n)
            ->Iterations(2)
            ->UseManualTime();
        // The row repeats the registered benchmark name and the counter name that sim_throughput
        // sets, so a change to either must be made in both places.
        add_row({sec,
                 "no reply, " + std::to_string(n) +
                     (n == 1 ? " sender process (ns/msg)" : " sender processes (ns/msg)"),
                 name, "throughput/raw/" + std::to_string(n) + "senders", "ns_per_msg", 0});
    }
    return true;
}();

} // namespace

} // namespace callhome_bench
