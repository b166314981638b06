// Figures for the local transport (not a test): request/reply round trips
// between two processes, many senders against one receiver, and deliveries
// to subscribers. Runs in a private temporary runtime directory.
//
//   build/bench/vesk_local_bench [round trips] [senders] [messages each]
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "callhome_protocol.h"
#include "vesk_local.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr vesk_addr kService = callhome::protocol::kDestService;

// Splits the node most significant byte first, so 0xFE000000 becomes the bytes FE 00 00 00; `ap`
// is passed separately. Callers can thus serve on the same vesk_addr that senders name as their
// destination.
int32_t serve(vesk_addr d)
{
    vesk_bind_addr a{};
    a.bytes[0] = static_cast<uint8_t>(d.node >> 24);
    a.bytes[1] = static_cast<uint8_t>(d.node >> 16);
    a.bytes[2] = static_cast<uint8_t>(d.node >> 8);
    a.bytes[3] = static_cast<uint8_t>(d.node);
    return vesk_bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(d.ap), &a, "bench");
}

int32_t client()
{
    const vesk_bind_addr zero{};
    return vesk_bind(1, -1, &zero, "bench");
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Word 3, where a client puts its request's token, stays 0, so the receive is not tied to one
// reply. Word 2 limits the wait: a lost message ends in a failed receive, not a hang.
uint32_t opts_any[VESK_RECV_OPTION_WORDS] = {1, 0, 60, 0, 0, 0, 0, 0, 0, 0};

// Reaps every child even after one has failed. Death by a signal counts as failure, as does a
// nonzero exit status.
bool wait_all(const std::vector<pid_t> &pids)
{
    bool ok = true;
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

// Times n echoes of one payload size with a single request outstanding. The pipe holds the client
// back until the peer has tried to bind, which also keeps that start-up out of the timing.
void round_trips(int n, uint32_t size)
{
    // The peer serves in a process of its own: a served session stays with
    // the process that opened it.
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int32_t s = serve(kService);
        (void)!write(ready[1], s < 0 ? "-" : "x", 1);
        for (int i = 0; i < n; ++i) {
            vesk_msg req{};
            if (vesk_recv(s, &req, opts_any) != 0) {
                _exit(1);
            }
            // The payload is echoed straight out of the request's record, so the request may be
            // dropped only afterwards. Passing the request ties the reply to it, which lets the
            // client wait by token.
            vesk_send(s, &kService, 1, vesk_payload_get(&req), vesk_payload_size(&req), nullptr,
                      &req, 0);
            vesk_drop(s, &req);
        }
        // _exit leaves the stdio buffers copied from the parent unflushed; exit could print lines
        // still buffered from an earlier run a second time.
        _exit(0);
    }
    char served = '-';
    (void)!read(ready[0], &served, 1);
    close(ready[0]);
    close(ready[1]);
    if (served != 'x') {
        std::printf("round trip: the peer cannot serve\n");
        wait_all({child});
        return;
    }
    const int32_t c = client();
    std::vector<uint8_t> body(size, 0x5A);
    const auto t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        vesk_msg sent{}, reply{};
        if (vesk_send(c, &kService, 1, body.data(), size, &sent, nullptr, 0) != 0) {
            break;
        }
        // The token must be read before `sent` is dropped; in word 3 it makes the receive wait for
        // the reply to this request.
        uint32_t opts[VESK_RECV_OPTION_WORDS] = {1, 0, 60, vesk_rr_token_get(&sent), 0, 0, 0,
                                                 0, 0, 0};
        vesk_drop(c, &sent);
        if (vesk_recv(c, &reply, opts) == 0) {
            ok += vesk_payload_size(&reply) == size ? 1 : 0;
            vesk_drop(c, &reply);
        }
    }
    const double secs = seconds_since(t0);
    wait_all({child});
    std::printf("round trip, %6u-byte payload: %d of %d in %.3f s, %.1f us each\n", size, ok, n,
                secs, 1e6 * secs / n);
    vesk_local_close(c);
}

// The receiving session is bound before the forks, so senders need no ready signal. The clock also
// starts before them, so the figure includes starting the processes and opening their sessions.
void many_senders(int senders, uint32_t each)
{
    const int32_t s = serve(kService);
    std::vector<pid_t> pids;
    const auto t0 = Clock::now();
    for (int k = 0; k < senders; ++k) {
        const pid_t p = fork();
        if (p == 0) {
            const int32_t c = client();
            for (uint32_t i = 0; i < each; ++i) {
                const uint32_t body[2] = {static_cast<uint32_t>(k), i};
                if (vesk_send(c, &kService, CALLHOME_OPC_ALERT, body, sizeof body, nullptr, nullptr,
                              0) != 0) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        pids.push_back(p);
    }
    // Next sequence number expected from each sender. Senders may interleave: (0,0), (1,0), (0,1)
    // all count. If (0,2) follows (0,0) directly, it is not counted and sender 0 stays at 1 until
    // (0,1) arrives.
    std::vector<uint32_t> next(static_cast<size_t>(senders), 0);
    uint64_t in_order = 0;
    const uint64_t total = static_cast<uint64_t>(senders) * each;
    for (uint64_t n = 0; n < total; ++n) {
        vesk_msg m{};
        if (vesk_recv(s, &m, opts_any) != 0) {
            break;
        }
        uint32_t body[2] = {0, 0};
        if (vesk_payload_size(&m) == sizeof body) {
            std::memcpy(body, vesk_payload_get(&m), sizeof body);
            if (body[0] < next.size() && body[1] == next[body[0]]) {
                ++next[body[0]];
                ++in_order;
            }
        }
        vesk_drop(s, &m);
    }
    const double secs = seconds_since(t0);
    const bool senders_ok = wait_all(pids);
    std::printf(
        "%d senders x %u messages: %llu of %llu received in order in %.3f s, %.0f messages/s%s\n",
        senders, each, static_cast<unsigned long long>(in_order),
        static_cast<unsigned long long>(total), secs, static_cast<double>(total) / secs,
        senders_ok ? "" : " (a sender failed)");
    vesk_local_close(s);
}

void subscribers(int count, int notifications)
{
    const int32_t s = serve(kService);
    std::vector<pid_t> pids;
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    for (int k = 0; k < count; ++k) {
        const pid_t p = fork();
        if (p == 0) {
            const int32_t c = client();
            vesk_options_set(c, CALLHOME_OPC_PRIVACY_NOTIFY, VESK_LOCAL_OPTION_SUBSCRIBE);
            (void)!write(ready[1], "x", 1);
            for (int i = 0; i < notifications; ++i) {
                vesk_msg m{};
                if (vesk_recv(c, &m, opts_any) != 0) {
                    _exit(1);
                }
                vesk_drop(c, &m);
            }
            _exit(0);
        }
        pids.push_back(p);
    }
    // Collects one byte per subscriber, written after it subscribed. Sending sooner could miss a
    // late one, which would then run out of notifications and exit with 1.
    for (int k = 0; k < count; ++k) {
        char c;
        (void)!read(ready[0], &c, 1);
    }
    close(ready[0]);
    close(ready[1]);
    const vesk_addr all{VESK_LOCAL_NODE_SUBSCRIBERS, 0};
    long reached = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < notifications; ++i) {
        // The length is explicit because the text starts with zero bytes. Positive results are
        // summed as deliveries: 8 subscribers and 1000 notifications give 8000 when all are
        // reached.
        const int32_t r =
            vesk_send(s, &all, CALLHOME_OPC_PRIVACY_NOTIFY, "\0\0\0\1", 4, nullptr, nullptr, 0);
        reached += r > 0 ? r : 0;
    }
    const double secs = seconds_since(t0);
    const bool ok = wait_all(pids);
    std::printf(
        "%d subscribers x %d notifications: %ld deliveries in %.3f s, %.1f us per notification%s\n",
        count, notifications, reached, secs, 1e6 * secs / notifications,
        ok ? "" : " (a subscriber failed)");
    vesk_local_close(s);
}

} // namespace

int main(int argc, char **argv)
{
    const int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int senders = argc > 2 ? std::atoi(argv[2]) : 16;
    const auto each = static_cast<uint32_t>(argc > 3 ? std::atoi(argv[3]) : 1000);
    char tmpl[] = "/tmp/vesk-local-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    // Must precede the first session; forked children inherit the setting.
    setenv("VESK_LOCAL_DIR", tmpl, 1);
    round_trips(trips, 64);
    round_trips(trips / 4, VESK_LOCAL_MAX_PAYLOAD);
    many_senders(senders, each);
    subscribers(8, 1000);
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
    // the walk from following symbolic links. The first failed remove stops the walk and becomes
    // the exit status.
    return nftw(
        tmpl, [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}
