// The library over the local transport, beside raw Unix datagram sockets
// between the same processes: the throughput of alerts without reply from
// 1, 4 and 16 sender processes into one peer, beside raw datagrams of the
// same payload from as many processes into the same peer, and beside the
// same alerts sent directly on the transport; the peer checks every message
// and a run in which one is lost or garbled fails.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callhome.h"
#include "callhome_protocol.h"
#include "environment.h"
#include "peer.h"
#include "table.h"
#include "unix_socket.h"
#include "vesk_local.h"

namespace callhome_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Messages of one throughput run, shared among the sender processes.
constexpr uint32_t kThroughputMessages = 16384;

bool ready_or_skip(benchmark::State &state)
{
    if (!Environment::get().ok()) {
        state.SkipWithError("the peer or the runtime directory could not be set up");
        return false;
    }
    return true;
}

// One run: `senders` processes, each released at once, send their share of
// kThroughputMessages; timed from the release to the peer's count.
void throughput(benchmark::State &state, const char *how, uint32_t senders)
{
    if (!ready_or_skip(state)) {
        return;
    }
    Environment &env = Environment::get();
    const uint32_t each = kThroughputMessages / senders;
    const uint32_t expected = each * senders;
    const Kind kind = std::strcmp(how, "raw") == 0 ? Kind::RawDatagrams : Kind::TransportAlerts;
    double total_ns = 0;

    for (auto _ : state) {
        if (!env.start_count(kind, expected)) {
            state.SkipWithError("the peer did not take the count");
            return;
        }
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < senders; ++i) {
            pids.push_back(
                Environment::spawn({kSenderRole, how, std::to_string(each),
                                    std::to_string(ready[1]), std::to_string(release[0])},
                                   {ready[1], release[0]}));
        }
        ::close(ready[1]);
        ::close(release[0]);
        uint32_t up = 0;
        char byte;
        while (up < senders && wait_readable(ready[0], 10000) && read(ready[0], &byte, 1) == 1) {
            ++up;
        }
        const auto t0 = Clock::now();
        ::close(release[1]); // every sender's read returns: go
        CountReport report{};
        const bool reported = env.count_report(&report);
        const auto t1 = Clock::now();
        ::close(ready[0]);
        bool senders_ok = true;
        for (const pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            senders_ok = senders_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (up != senders || !senders_ok) {
            state.SkipWithError("a sender failed");
            return;
        }
        if (!reported || report.received != expected || report.garbled != 0) {
            char why[128];
            std::snprintf(why, sizeof why, "lost or garbled: %u of %u intact, %u garbled",
                          report.received, expected, report.garbled);
            state.SkipWithError(why);
            return;
        }
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        state.SetIterationTime(ns * 1e-9);
        total_ns += ns;
    }
    const double messages = static_cast<double>(state.iterations()) * expected;
    state.counters["ns_per_msg"] = total_ns / messages;
    state.counters["msgs_per_s"] = messages / (total_ns * 1e-9);
}

constexpr uint32_t kSenderCounts[] = {1, 4, 16};

[[maybe_unused]] const bool registered = [] {
    // The round trip is measured by the paired harness (callhome_roundtrip,
    // on one CPU and on two): rows timed apart here, unpinned, contradicted it.
    const std::string tp = "alerts without reply into one peer (ns per message, all senders)";
    for (const uint32_t n : kSenderCounts) {
        const std::string senders = std::to_string(n) + "senders";
        for (const char *how : {"library", "transport", "raw"}) {
            const std::string name = std::string("throughput/") + how + "/" + senders;
            benchmark::RegisterBenchmark(name.c_str(), throughput, how, n)
                ->Iterations(2)
                ->UseManualTime();
        }
        const std::string lib = "throughput/library/" + senders;
        const std::string label = "call_home_alert, " + std::to_string(n) +
                                  (n == 1 ? " sender process" : " sender processes");
        add_row({tp, label, lib, "throughput/raw/" + senders, "ns_per_msg", 0});
        add_row({tp, label, lib, "throughput/transport/" + senders, "ns_per_msg", 0});
    }
    return true;
}();

} // namespace

} // namespace callhome_bench
