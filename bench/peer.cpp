/*
 * Runs the benchmark's helper processes: spawn_self starts the same binary again with a role
 * argument, and run_role turns that argument into a peer, a sender or a round-trip client. The
 * peer is a single-threaded poll loop over five sockets that answers requests and, once a control
 * message has armed a count, tallies incoming messages and reports the result. Senders and clients
 * do their one-time work first, then wait on a pipe for the word to go. typical_alert_payload
 * supplies both the bytes sent and the bytes the peer compares against.
 */
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "callhome.h"
#include "callhome_protocol.h"
#include "unix_socket.h"
#include "vesk_local.h"

namespace callhome_bench {

namespace {

// Written by the signal handler and read by Peer::run(), hence volatile and sig_atomic_t.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

// Spreads the node over the address bytes, highest first: node 0x01020304 becomes 1, 2, 3, 4.
// Returns the handle, or -1, which open() checks for.
int32_t serve(vesk_addr dest)
{
    vesk_bind_addr a{};
    a.bytes[0] = static_cast<uint8_t>(dest.node >> 24);
    a.bytes[1] = static_cast<uint8_t>(dest.node >> 16);
    a.bytes[2] = static_cast<uint8_t>(dest.node >> 8);
    a.bytes[3] = static_cast<uint8_t>(dest.node);
    return vesk_bind(VESK_LOCAL_BIND_SERVE, static_cast<int32_t>(dest.ap), &a, "bench peer");
}

// Steady clock, so that setting the system time cannot stretch or cut short a count's deadline.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The one count that can run at a time. While active is false, messages are still received but not
// tallied. deadline is in now_ms() time.
struct Count {
    bool active = false;
    Kind kind = Kind::TransportAlerts;
    uint32_t expected = 0;
    uint32_t received = 0;
    uint32_t garbled = 0;
    int64_t deadline = 0;
    UnixAddress reply_to;
};

class Peer {
public:
    // Everything is bound here, before run_role writes the ready byte, so whoever has read that
    // byte can send at once.
    bool open()
    {
        service_ = serve(callhome::protocol::kDestService);
        noreply_ = serve(callhome::protocol::kDestNoReply);
        if (service_ == -1 || noreply_ == -1) {
            std::fprintf(stderr, "peer: cannot serve the service destinations\n");
            return false;
        }
        // Environment::start sets this variable before spawning the peer, which inherits it; a
        // peer started in another way needs it too.
        const std::string dir = std::getenv("VESK_LOCAL_DIR");
        return raw_rr_.bind_to(dir + "/" + kRawRequestSocket) &&
               raw_sink_.bind_to(dir + "/" + kRawSinkSocket) &&
               control_.bind_to(dir + "/" + kControlSocket);
    }

    int run()
    {
        payload_ = typical_alert_payload();
        pollfd fds[5] = {
            {vesk_local_fd(service_), POLLIN, 0},
            {vesk_local_fd(noreply_), POLLIN, 0},
            {raw_rr_.fd(), POLLIN, 0},
            {raw_sink_.fd(), POLLIN, 0},
            {control_.fd(), POLLIN, 0},
        };
        while (stop_requested == 0) {
            // The 100 ms limit bounds how late a quiet peer notices a passed deadline, a stop
            // request or the loss of its parent.
            const int rc = ::poll(fds, 5, 100);
            if (rc < 0 && errno != EINTR) {
                return 1;
            }
            // The drains run on every wake without looking at revents, so each receive must return
            // at once when nothing is waiting; one that blocked would stall the other sockets.
            drain_vesk(service_, true);
            drain_vesk(noreply_, false);
            drain_raw_requests();
            drain_raw_sink();
            drain_control();
            // Ends a count that lost messages: with 1000 expected and 990 arrived, the report says
            // 990 instead of never coming.
            if (count_.active && now_ms() > count_.deadline) {
                finish_count();
            }
            if (getppid() == 1) {
                break; // the benchmark is gone
            }
        }
        return 0;
    }

private:
    // Every message waiting on a served destination: requests are answered
    // at once; alerts without reply are counted when a count runs.
    void drain_vesk(int32_t handle, bool answer)
    {
        const uint32_t no_wait[VESK_RECV_OPTION_WORDS] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        vesk_msg msg{};
        while (vesk_recv(handle, &msg, no_wait) == 0) {
            // The reply refers to msg and note() reads its payload, so the message is dropped only
            // after both branches.
            if (answer) {
                (void)vesk_send(handle, nullptr, vesk_opc_get(&msg), kStatusReply,
                                sizeof kStatusReply, nullptr, &msg, 0);
            } else if (count_.active && count_.kind == Kind::TransportAlerts &&
                       vesk_opc_get(&msg) == CALLHOME_OPC_ALERT) {
                note(vesk_payload_get(&msg), vesk_payload_size(&msg));
            }
            (void)vesk_drop(handle, &msg);
        }
    }

    // Raw requests, and raw requests in the transport's shape, answered in
    // the shape they came in.
    void drain_raw_requests()
    {
        uint8_t buf[65536];
        UnixAddress from;
        ssize_t n;
        while ((n = raw_rr_.receive_from(buf, sizeof buf, &from)) >= 0) {
            // The length is tested first, since a shorter datagram would leave bytes of an earlier
            // one in the part of buf being compared.
            if (static_cast<size_t>(n) >= kShapedHeaderSize &&
                std::memcmp(buf, kShapedHeader, 4) == 0) {
                (void)raw_rr_.send_shaped(from, kShapedHeader, sizeof kShapedHeader, kStatusReply,
                                          sizeof kStatusReply);
            } else {
                (void)raw_rr_.send_to(from, kStatusReply, sizeof kStatusReply);
            }
        }
    }

    void drain_raw_sink()
    {
        uint8_t buf[65536];
        ssize_t n;
        // Reads the socket empty even when no count runs, so that leftovers neither fill its queue
        // and hold up senders nor slip into a later count.
        while ((n = raw_sink_.receive_from(buf, sizeof buf, nullptr)) >= 0) {
            if (count_.active && count_.kind == Kind::RawDatagrams) {
                note(buf, static_cast<uint32_t>(n));
            }
        }
    }

    void drain_control()
    {
        CountRequest req{};
        UnixAddress from;
        ssize_t n;
        while ((n = control_.receive_from(&req, sizeof req, &from)) >= 0) {
            if (static_cast<size_t>(n) != sizeof req || req.magic != kControlMagic) {
                continue;
            }
            // Replaces a count still in progress, which then gets no report. The new one is armed
            // before the acknowledgement goes out, so messages sent after the acknowledgement are
            // counted.
            count_ = Count{};
            count_.active = true;
            count_.kind = req.kind;
            count_.expected = req.expected;
            count_.deadline = now_ms() + kCountWaitMs;
            count_.reply_to = from;
            // An empty report acknowledges the request.
            const CountReport ack{kControlMagic, 0, 0};
            (void)control_.send_to(from, &ack, sizeof ack);
        }
    }

    // Called only while a count is active. Garbled messages also use up the expected number: with
    // 3 expected, two matches and one mismatch end the count at once with a report of 2 and 1.
    // With 0 expected, the first message or the deadline ends it.
    void note(const void *data, uint32_t len)
    {
        if (len == payload_.size() && std::memcmp(data, payload_.data(), len) == 0) {
            ++count_.received;
        } else {
            ++count_.garbled;
        }
        if (count_.received + count_.garbled >= count_.expected) {
            finish_count();
        }
    }

    void finish_count()
    {
        const CountReport report{kControlMagic, count_.received, count_.garbled};
        (void)control_.send_to(count_.reply_to, &report, sizeof report);
        // The drains test active for each message, so later ones in the same pass are not counted
        // and no second report is sent.
        count_.active = false;
    }

    int32_t service_ = -1;
    int32_t noreply_ = -1;
    UnixDatagram raw_rr_;
    UnixDatagram raw_sink_;
    UnixDatagram control_;
    std::string payload_;
    Count count_;
};

// argv: --role=sender library|transport|raw COUNT READY_FD RELEASE_FD
int run_sender(int argc, char **argv)
{
    // Exit statuses tell the stages apart: 2 for bad arguments, 3 for a failed setup, 4 for the
    // pipes, 5 for a failed send.
    if (argc != 6) {
        return 2;
    }
    const std::string how = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    const int ready_fd = std::atoi(argv[4]);
    const int release_fd = std::atoi(argv[5]);

    // Everything that happens once goes before the release: the library's
    // session is opened by a first message (one the peer does not count).
    const std::string payload = typical_alert_payload();
    const auto len = static_cast<uint32_t>(payload.size());
    const vesk_addr noreply = callhome::protocol::kDestNoReply;
    int32_t handle = -1;
    UnixDatagram raw;
    UnixAddress sink;
    if (how == "library") {
        if (callhome_clear_config(-1) == -1) {
            return 3;
        }
    } else if (how == "transport") {
        const vesk_bind_addr zero{};
        handle = vesk_bind(1, -1, &zero, "bench sender");
        if (handle == -1) {
            return 3;
        }
    } else {
        const char *dir = std::getenv("VESK_LOCAL_DIR");
        if (!raw.open_unbound() || !sink.set(std::string(dir) + "/" + kRawSinkSocket)) {
            return 3;
        }
        // With a full sink queue the sender now waits for room; without blocking, the send would
        // fail and end the run with 5.
        raw.set_blocking(true);
    }
    const char ready = 'r';
    if (write(ready_fd, &ready, 1) != 1) {
        return 4;
    }
    char go = 0;
    // End of file counts as the release too, so the parent can write a byte or close the last
    // write end.
    if (read(release_fd, &go, 1) < 0) {
        return 4;
    }
    for (long i = 0; i < count; ++i) {
        if (how == "library") {
            call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, nullptr);
        } else if (how == "transport") {
            if (vesk_send(handle, &noreply, CALLHOME_OPC_ALERT, payload.data(), len, nullptr,
                          nullptr, 0) == -1) {
                return 5;
            }
        } else if (raw.send_to(sink, payload.data(), payload.size()) < 0) {
            return 5;
        }
    }
    return 0;
}

// argv: --role=sim-client COMMAND_FD RESULT_FD. Each uint32_t count read
// from COMMAND_FD is answered on RESULT_FD with the nanoseconds (a double)
// that many alerts with reply took, or -1 when one was not answered with
// status 0. Ends at a count of 0 or the end of the commands.
int run_sim_client(int argc, char **argv)
{
    if (argc != 4) {
        return 2;
    }
    const int command_fd = std::atoi(argv[2]);
    const int result_fd = std::atoi(argv[3]);
    uint32_t count = 0;
    while (read(command_fd, &count, sizeof count) == sizeof count && count != 0) {
        callhome_reply reply{};
        const auto t0 = std::chrono::steady_clock::now();
        // Doubles as a flag: it stays 0 while replies are good and turns -1 on a bad one, in which
        // case the time is not taken. The result covers the whole batch, not one alert.
        double ns = 0;
        for (uint32_t i = 0; i < count; ++i) {
            call_home_alert(-1, kAlertName, kProcessName, kMesgDesc, &reply);
            if (reply.status[0] != 0 || reply.status[1] != 0 || reply.status[2] != 0 ||
                reply.status[3] != 0) {
                ns = -1;
                break;
            }
        }
        if (ns == 0) {
            ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count();
        }
        if (write(result_fd, &ns, sizeof ns) != sizeof ns) {
            return 4;
        }
    }
    return 0;
}

} // namespace

pid_t spawn_self(const std::vector<std::string> &args, const std::vector<int> &keep,
                 const char *runtime_dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Clears close-on-exec in the child alone, so the kept descriptors survive execv while the
        // parent's own flags stay as they were.
        for (const int fd : keep) {
            ::fcntl(fd, F_SETFD, 0);
        }
        if (runtime_dir != nullptr) {
            setenv("VESK_LOCAL_DIR", runtime_dir, 1);
        }
        std::vector<char *> argv;
        // The binary's own path rather than /proc/self/exe, so that a
        // benchmark run under valgrind starts its peers natively.
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : "/proc/self/exe";
        argv.push_back(self.data());
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        // Skips the exit handlers copied from the parent; Environment's would stop the parent's
        // peer and delete its directory.
        _exit(127);
    }
    return pid;
}

std::string typical_alert_payload()
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    call_home_alert_build_vesk(kAlertName, kProcessName, kMesgDesc, &buf, &len);
    // Built with an explicit length, because the encoded bytes may include zeros.
    std::string out(reinterpret_cast<const char *>(buf), len);
    g_free(buf);
    return out;
}

// Returns -1 when argv names no role, otherwise the exit status of the role that ran.
int run_role(int argc, char **argv)
{
    if (argc < 2) {
        return -1;
    }
    if (std::strcmp(argv[1], kPeerRole) == 0) {
        // Ends with the benchmark, whatever happens to it.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
        Peer peer;
        if (!peer.open()) {
            return 1;
        }
        const char ready = 'r';
        // If open() failed, the process exits without this byte, and Environment::start reads end
        // of file and reports that the peer did not start.
        if (argc >= 3 && write(std::atoi(argv[2]), &ready, 1) != 1) {
            return 1;
        }
        return peer.run();
    }
    if (std::strcmp(argv[1], kSimClientRole) == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        return run_sim_client(argc, argv);
    }
    if (std::strcmp(argv[1], kSenderRole) == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        return run_sender(argc, argv);
    }
    return -1;
}

} // namespace callhome_bench
