// Paired round-trip harness: what the library adds to an exchange over the
// local transport, and what the transport adds over a raw Unix-socket
// request/reply between the same two processes, measured side by side.
//
// Each round runs a batch of each way in a fresh random order:
//   library:   call_home_alert with a reply buffer (the typical alert);
//   transport: the same payload sent and its reply received directly on the
//              transport (vesk_send, vesk_recv, vesk_drop);
//   raw:       the same payload as a Unix datagram and the 7-byte reply;
//   shaped:    raw again, but calling the kernel as the transport does (its
//              header before payload and reply, sendmsg and recvmsg with two
//              buffers, the whole address structure on every send, the
//              sender's address on every receive, the client's socket with
//              time limits; the peer answers it as it answers raw requests,
//              by recvfrom): what the transport's way of using sockets costs
//              by itself, without any of its code;
// and the differences are taken within the round, so that a machine that
// gets slower or faster moves all four alike. Then, without reply, one
// sender: a batch of alerts through the library and the same through the
// transport, each counted by the peer as it arrives intact.
//
// The harness pins itself to the first CPU it may use; when it may use two
// or more, the peer goes to the second, else it shares the one CPU:
//   taskset -c 3 callhome_roundtrip        # both processes on one CPU
//   taskset -c 3,4 callhome_roundtrip      # one CPU each
//
//   callhome_roundtrip [ROUNDS [BATCH]]    (defaults 200 and 100)
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "callhome.h"
#include "callhome_protocol.h"
#include "environment.h"
#include "peer.h"
#include "quantile.h"
#include "vesk_local.h"

using namespace callhome_bench;

namespace {

using Clock = std::chrono::steady_clock;

enum Way { kLibrary, kTransport, kRaw, kShaped, kWays };
const char *const kWayName[kWays] = {"library", "transport", "raw", "shaped raw"};

double ns_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// One batch of exchanges one way; the mean nanoseconds per exchange, or a
// negative value when an exchange failed.
double batch(Way way, int n, int32_t handle, const std::string &payload)
{
    Environment &env = Environment::get();
    const vesk_addr service = callhome::protocol::kDestService;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (way == kLibrary) {
            callhome_reply reply{};
            call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, &reply);
            if (reply.status[0] != 0 || reply.status[3] != 0) {
                return -1;
            }
        } else if (way == kTransport) {
            vesk_msg sent{};
            vesk_msg reply{};
            uint32_t options[VESK_RECV_OPTION_WORDS] = {1, 0, CALLHOME_RECV_TIMEOUT};
            if (vesk_send(handle, &service, CALLHOME_OPC_ALERT, payload.data(),
                          static_cast<uint32_t>(payload.size()), &sent, nullptr, 0) == -1) {
                return -1;
            }
            options[3] = vesk_rr_token_get(&sent);
            const int32_t got = vesk_recv(handle, &reply, options);
            (void)vesk_drop(handle, &sent);
            if (got == -1) {
                return -1;
            }
            (void)vesk_drop(handle, &reply);
        } else if (way == kRaw) {
            uint8_t reply[64];
            if (env.raw_client().send_to(env.raw_peer(), payload.data(), payload.size()) < 0 ||
                env.raw_client().receive_from(reply, sizeof reply, nullptr) !=
                    static_cast<ssize_t>(sizeof kStatusReply)) {
                return -1;
            }
        } else {
            static uint8_t room[65536];
            uint8_t header[kShapedHeaderSize];
            UnixAddress from;
            UnixDatagram &client = env.shaped_client();
            if (client.send_shaped(env.raw_peer(), kShapedHeader, sizeof kShapedHeader,
                                   payload.data(), payload.size()) < 0 ||
                client.receive_shaped(header, sizeof header, room, sizeof room, &from) !=
                    static_cast<ssize_t>(sizeof header + sizeof kStatusReply)) {
                return -1;
            }
        }
    }
    return ns_since(t0) / n;
}

// `n` alerts without reply one way, timed until the peer has counted them
// all intact; the nanoseconds per message, or negative when one was lost.
double noreply_batch(Way way, uint32_t n, int32_t handle, const std::string &payload)
{
    Environment &env = Environment::get();
    const vesk_addr noreply = callhome::protocol::kDestNoReply;
    if (!env.start_count(Kind::TransportAlerts, n)) {
        return -1;
    }
    const auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
        if (way == kLibrary) {
            call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, nullptr);
        } else if (vesk_send(handle, &noreply, CALLHOME_OPC_ALERT, payload.data(),
                             static_cast<uint32_t>(payload.size()), nullptr, nullptr, 0) == -1) {
            return -1;
        }
    }
    CountReport report{};
    if (!env.count_report(&report) || report.received != n || report.garbled != 0) {
        return -1;
    }
    return ns_since(t0) / n;
}

void print_us(const char *what, const std::vector<double> &ns)
{
    std::printf("  %-46s %8.3f us  (middle half %.3f .. %.3f)\n", what, quantile(ns, 0.5) / 1000,
                quantile(ns, 0.25) / 1000, quantile(ns, 0.75) / 1000);
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = run_role(argc, argv); status != -1) {
        return status;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int per = argc > 2 ? std::atoi(argv[2]) : 100;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    (void)sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus[0], &mine);
    (void)sched_setaffinity(0, sizeof mine, &mine);
    Environment::peer_cpu = cpus.size() > 1 ? cpus[1] : cpus[0];
    if (!Environment::get().ok()) {
        std::fprintf(stderr, "roundtrip: the peer could not be set up\n");
        return 1;
    }
    std::printf("harness on CPU %d, peer on CPU %d (%s); %d rounds of %d exchanges each way\n",
                cpus[0], Environment::peer_cpu, cpus.size() > 1 ? "two CPUs" : "one CPU shared",
                rounds, per);

    const vesk_bind_addr zero{};
    const int32_t handle = vesk_bind(1, -1, &zero, "bench direct");
    const std::string payload = typical_alert_payload();
    // Warm-up: the library's session, the caches, the peer's first answers.
    for (int w = 0; w < kWays; ++w) {
        if (batch(static_cast<Way>(w), per, handle, payload) < 0) {
            std::fprintf(stderr, "roundtrip: %s exchange failed\n", kWayName[w]);
            return 1;
        }
    }

    std::mt19937 rng(20261224u);
    std::array<std::vector<double>, kWays> per_way;
    std::vector<double> lib_over_transport;
    std::vector<double> transport_over_raw;
    std::vector<double> shape_over_raw;
    std::vector<double> transport_over_shape;
    for (int r = 0; r < rounds; ++r) {
        std::array<int, kWays> order = {kLibrary, kTransport, kRaw, kShaped};
        std::shuffle(order.begin(), order.end(), rng);
        std::array<double, kWays> ns{};
        for (const int w : order) {
            ns[w] = batch(static_cast<Way>(w), per, handle, payload);
            if (ns[w] < 0) {
                std::fprintf(stderr, "roundtrip: %s exchange failed\n", kWayName[w]);
                return 1;
            }
            per_way[w].push_back(ns[w]);
        }
        lib_over_transport.push_back(ns[kLibrary] - ns[kTransport]);
        transport_over_raw.push_back(ns[kTransport] - ns[kRaw]);
        shape_over_raw.push_back(ns[kShaped] - ns[kRaw]);
        transport_over_shape.push_back(ns[kTransport] - ns[kShaped]);
    }
    std::printf("request and reply (medians of %d rounds):\n", rounds);
    print_us("raw Unix-socket request/reply", per_way[kRaw]);
    print_us("transport request/reply, no library", per_way[kTransport]);
    print_us("call_home_alert with reply", per_way[kLibrary]);
    print_us("library's addition over the transport", lib_over_transport);
    print_us("raw, shaped as the transport calls the kernel", per_way[kShaped]);
    print_us("transport's addition over the raw socket", transport_over_raw);
    print_us("  of which the shape of its system calls", shape_over_raw);
    print_us("  of which its own code", transport_over_shape);
    std::printf("  transport / raw, per round: median %.3fx\n",
                quantile(
                    [&] {
                        std::vector<double> q;
                        for (int r = 0; r < rounds; ++r) {
                            q.push_back(per_way[kTransport][r] / per_way[kRaw][r]);
                        }
                        return q;
                    }(),
                    0.5));

    // One sender without reply: library and transport alternated, the peer
    // counting every message.
    const uint32_t burst = 2000;
    const int noreply_rounds = std::max(10, rounds / 10);
    std::vector<double> ratio;
    std::vector<double> lib_ns;
    std::vector<double> tr_ns;
    for (int r = 0; r < noreply_rounds; ++r) {
        std::array<int, 2> order = {kLibrary, kTransport};
        std::shuffle(order.begin(), order.end(), rng);
        std::array<double, 2> ns{};
        for (const int w : order) {
            ns[w] = noreply_batch(static_cast<Way>(w), burst, handle, payload);
            if (ns[w] < 0) {
                std::fprintf(stderr, "roundtrip: %s alerts without reply were lost\n", kWayName[w]);
                return 1;
            }
        }
        lib_ns.push_back(ns[kLibrary]);
        tr_ns.push_back(ns[kTransport]);
        ratio.push_back(ns[kLibrary] / ns[kTransport]);
    }
    std::printf("one sender without reply, %u alerts a batch, counted by the peer (%d rounds):\n",
                burst, noreply_rounds);
    print_us("transport, per alert", tr_ns);
    print_us("call_home_alert, per alert", lib_ns);
    std::printf("  library / transport, per round: median %.3fx (middle half %.3f .. %.3f)\n",
                quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75));
    return 0;
}
