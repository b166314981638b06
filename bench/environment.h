// The runtime directory, the peer process and the benchmark's own sockets
// (raw request/reply client, control channel to the peer), shared by the
// transport benchmarks and the paired round-trip harness.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer.h"
#include "unix_socket.h"
#include "vesk_local.h"

namespace callhome_bench {

inline bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Set up on first use and torn down when the process exits. With
// peer_cpu >= 0 (set before first use) the peer runs on that CPU alone.
class Environment {
public:
    static Environment &get()
    {
        static Environment *env = [] {
            auto *e = new Environment;
            e->start();
            std::atexit([] { get().stop(); });
            return e;
        }();
        return *env;
    }

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }
    UnixDatagram &raw_client() { return raw_client_; }
    UnixDatagram &shaped_client() { return shaped_client_; }
    const UnixAddress &raw_peer() const { return raw_peer_; }

    // Asks the peer to count `expected` messages of `kind`; true once it
    // has acknowledged.
    bool start_count(Kind kind, uint32_t expected)
    {
        const CountRequest req{kControlMagic, kind, expected};
        CountReport ack{};
        return control_.send_to(control_peer_, &req, sizeof req) == sizeof req &&
               wait_readable(control_.fd(), 5000) &&
               control_.receive_from(&ack, sizeof ack, nullptr) == sizeof ack &&
               ack.magic == kControlMagic;
    }

    // The peer's report, or false when none came within the peer's wait.
    bool count_report(CountReport *report)
    {
        return wait_readable(control_.fd(), kCountWaitMs + 5000) &&
               control_.receive_from(report, sizeof *report, nullptr) == sizeof *report &&
               report->magic == kControlMagic;
    }

    static inline int peer_cpu = -1;

    static pid_t spawn(const std::vector<std::string> &args, const std::vector<int> &keep)
    {
        return spawn_self(args, keep, nullptr);
    }

private:
    void start()
    {
        char tmpl[] = "/tmp/callhome-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        setenv("VESK_LOCAL_DIR", dir_.c_str(), 1);

        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        peer_ = spawn({kPeerRole, std::to_string(ready[1])}, {ready[1]});
        if (peer_ > 0 && peer_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(peer_cpu, &set);
            (void)sched_setaffinity(peer_, sizeof set, &set);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = wait_readable(ready[0], 10000) && read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started) {
            std::fprintf(stderr, "bench: the peer did not start\n");
            return;
        }
        ok_ = raw_client_.bind_to(dir_ + "/bench-raw-client") &&
              raw_peer_.set(dir_ + "/" + kRawRequestSocket) &&
              control_.bind_to(dir_ + "/bench-control-client") &&
              control_peer_.set(dir_ + "/" + kControlSocket);
        raw_client_.set_blocking(true);
        // The transport's limits: its default wait for room, and the
        // library's 180 s for a reply.
        ok_ = ok_ && shaped_client_.bind_to(dir_ + "/bench-shaped-client") &&
              shaped_client_.set_time_limits(VESK_LOCAL_SEND_WAIT_MS, 180 * 1000);
        shaped_client_.set_blocking(true);
    }

    void stop()
    {
        if (peer_ > 0) {
            ::kill(peer_, SIGTERM);
            int status = 0;
            ::waitpid(peer_, &status, 0);
            peer_ = -1;
        }
        if (!dir_.empty()) {
            // Whatever is left: the benchmark's and the library's own sockets.
            nftw(
                dir_.c_str(),
                [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 8,
                FTW_DEPTH | FTW_PHYS);
        }
    }

    bool ok_ = false;
    std::string dir_;
    pid_t peer_ = -1;
    UnixDatagram raw_client_;
    UnixDatagram shaped_client_; // raw, as the transport calls the kernel
    UnixAddress raw_peer_;
    UnixDatagram control_;
    UnixAddress control_peer_;
};

} // namespace callhome_bench
