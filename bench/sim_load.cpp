// The simulator under load beside a bare Unix-datagram echo server, side by
// side in one run: N client processes (1, 8, 64 and 256) each making
// exchanges back to back for a fixed time. Against callhome-sim each
// exchange is a call_home_alert with a reply (the service's status and
// "OK"); against the echo server it is a 116-byte request and a 12-byte
// reply over a socket of the client's own. Each server and client count is
// run several times, interleaved (echo, simulator, simulator without its
// "received" lines), and the medians are printed: requests per second, the
// 50th and 99th percentiles and the slowest exchange, the ratios to the
// echo server, failed exchanges, and the simulator's resident memory.
//
// The simulator prints to a pipe that this process reads at once (a reader
// that keeps up); its output is counted, not kept. Everything runs in a
// private temporary runtime directory; nothing leaves this machine.
//
//   callhome_sim_load SIMULATOR [--seconds S] [--runs R] [--clients N,N,...]
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "callhome.h"
#include "quantile.h"
#include "unix_socket.h"
#include "vesk.h"

namespace {

constexpr size_t kEchoRequest = 116; // the size of the simulator's alert request below
constexpr size_t kEchoReply = 12;
constexpr int kExchangeTimeoutMs = 1000; // an echo reply later than this counts as failed

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "callhome_sim_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A blocking datagram socket bound at `path` (a socket of an earlier run
// there is replaced).
void bind_blocking(callhome_bench::UnixDatagram &sock, const std::string &path)
{
    if (!sock.bind_to(path)) {
        die(path.c_str());
    }
    sock.set_blocking(true);
}

// The bare echo server: every request answered with 12 bytes, at once.
[[noreturn]] void echo_server(const std::string &path)
{
    callhome_bench::UnixDatagram sock;
    bind_blocking(sock, path);
    uint8_t buf[2048];
    const uint8_t reply[kEchoReply] = {0, 0, 0, 0, 'O', 'K', 0};
    for (;;) {
        callhome_bench::UnixAddress from;
        if (sock.receive_from(buf, sizeof buf, &from) > 0) {
            sock.send_to(from, reply, sizeof reply);
        }
    }
}

// What one client process leaves for the parent: its exchange times in
// nanoseconds (capped at 4.29 s) in a file, and its count of failures.
struct ClientResult {
    std::vector<uint32_t> latencies;
    uint64_t failed = 0;
};

void write_result(const std::string &file, const ClientResult &r)
{
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        die(file.c_str());
    }
    const uint64_t n = r.latencies.size();
    std::fwrite(&r.failed, sizeof r.failed, 1, f);
    std::fwrite(&n, sizeof n, 1, f);
    std::fwrite(r.latencies.data(), sizeof(uint32_t), r.latencies.size(), f);
    if (std::fclose(f) != 0) {
        die(file.c_str());
    }
}

bool read_result(const std::string &file, ClientResult *r)
{
    FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint64_t n = 0;
    bool ok = std::fread(&r->failed, sizeof r->failed, 1, f) == 1 &&
              std::fread(&n, sizeof n, 1, f) == 1 && n < (1u << 28);
    if (ok) {
        r->latencies.resize(n);
        ok = std::fread(r->latencies.data(), sizeof(uint32_t), n, f) == n;
    }
    std::fclose(f);
    return ok;
}

void record(ClientResult &r, int64_t start)
{
    const int64_t ns = now_ns() - start;
    r.latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
}

ClientResult echo_client(const std::string &dir, int id, const std::string &server, int64_t end)
{
    ClientResult r;
    callhome_bench::UnixDatagram sock;
    bind_blocking(sock, dir + "/c" + std::to_string(id));
    callhome_bench::UnixAddress to;
    if (!to.set(server)) {
        errno = ENAMETOOLONG;
        die(server.c_str());
    }
    uint8_t req[kEchoRequest] = {};
    uint8_t buf[64];
    pollfd p{sock.fd(), POLLIN, 0};
    while (now_ns() < end) {
        const int64_t start = now_ns();
        if (sock.send_to(to, req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
            ::poll(&p, 1, kExchangeTimeoutMs) != 1 ||
            sock.receive_from(buf, sizeof buf, nullptr) != static_cast<ssize_t>(kEchoReply)) {
            ++r.failed;
            continue;
        }
        record(r, start);
    }
    return r;
}

ClientResult sim_client(int id, int64_t end)
{
    ClientResult r;
    // The request is 116 bytes, as the echo server's: 114 and the two texts.
    (void)id;
    while (now_ns() < end) {
        callhome_reply reply{};
        const int64_t start = now_ns();
        call_home_alert(-1, "A", "p", nullptr, &reply);
        const bool ok = callhome_reply_status(&reply) == 0 && std::strcmp(reply.text, "OK") == 0;
        if (!ok) {
            ++r.failed;
            continue;
        }
        record(r, start);
    }
    return r;
}

struct Figures {
    double rate = 0; // exchanges per second, all clients
    double p50_us = 0, p99_us = 0, max_us = 0;
    uint64_t failed = 0;
};

enum class Server { Echo, Sim, SimQuiet };

// Runs `clients` processes against one server for `seconds`, all released
// at once, and gathers their figures.
Figures run_clients(Server server, int clients, double seconds, const std::string &dir,
                    const std::string &echo_path)
{
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) {
        die("pipe");
    }
    std::vector<pid_t> pids;
    const std::string prefix = dir + "/result-";
    for (int c = 0; c < clients; ++c) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            die("fork");
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(release[1]);
            char b;
            (void)::read(release[0], &b, 1); // returns at end of file: the start
            const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
            const ClientResult r =
                server == Server::Echo ? echo_client(dir, c, echo_path, end) : sim_client(c, end);
            write_result(prefix + std::to_string(c), r);
            std::_Exit(0);
        }
        pids.push_back(pid);
    }
    ::close(release[0]);
    usleep(200000); // every client started and waiting
    const int64_t start = now_ns();
    ::close(release[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
    std::vector<uint32_t> all;
    Figures f;
    for (int c = 0; c < clients; ++c) {
        ClientResult r;
        const std::string file = prefix + std::to_string(c);
        if (!read_result(file, &r)) {
            std::fprintf(stderr, "callhome_sim_load: client %d left no result\n", c);
            ++f.failed;
            continue;
        }
        ::unlink(file.c_str());
        f.failed += r.failed;
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    }
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        const auto at = [&](double q) {
            const auto n = static_cast<double>(all.size());
            return all[std::min(all.size() - 1, static_cast<size_t>(q * n))] / 1000.0;
        };
        f.p50_us = at(0.50);
        f.p99_us = at(0.99);
        f.max_us = all.back() / 1000.0;
    }
    f.rate = static_cast<double>(all.size()) / std::max(elapsed, seconds);
    return f;
}

// A running callhome-sim whose standard output a thread reads at once.
class Simulator {
public:
    Simulator(const char *path, const std::string &dir, bool quiet)
    {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            die("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            die("fork");
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            setenv("VESK_LOCAL_DIR", dir.c_str(), 1);
            if (quiet) {
                execl(path, "callhome-sim", "--no-received-events", static_cast<char *>(nullptr));
            } else {
                execl(path, "callhome-sim", static_cast<char *>(nullptr));
            }
            std::perror("callhome_sim_load: callhome-sim");
            std::_Exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        commands_ = in[1];
        output_ = out[0];
        reader_ = std::thread([this] { read_output(); });
        for (int i = 0; i < 500 && !ready_.load(); ++i) {
            usleep(10000);
        }
        if (!ready_.load()) {
            std::fprintf(stderr, "callhome_sim_load: the simulator did not become ready\n");
            std::exit(1);
        }
        std::fprintf(stderr, "simulator %d ready%s\n", static_cast<int>(pid_),
                     quiet ? " (--no-received-events)" : "");
    }
    ~Simulator()
    {
        ::close(commands_); // end of its command input: it stops
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reader_.join();
        ::close(output_);
    }

    // Kilobytes resident now, and at the most so far.
    long rss_kb() const { return status_field("VmRSS:"); }
    long peak_rss_kb() const { return status_field("VmHWM:"); }
    uint64_t output_bytes() const { return bytes_.load(); }

private:
    void read_output()
    {
        char buf[1 << 16];
        ssize_t n;
        std::string head;
        while ((n = ::read(output_, buf, sizeof buf)) > 0) {
            bytes_ += static_cast<uint64_t>(n);
            if (!ready_.load()) {
                head.append(buf, static_cast<size_t>(n));
                ready_ = head.find("\"event\":\"ready\"") != std::string::npos;
            }
        }
    }
    long status_field(const char *field) const
    {
        const std::string file = "/proc/" + std::to_string(pid_) + "/status";
        FILE *f = std::fopen(file.c_str(), "r");
        long kb = -1;
        char line[256];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, field, std::strlen(field)) == 0) {
                kb = std::strtol(line + std::strlen(field), nullptr, 10);
            }
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        return kb;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int output_ = -1;
    std::thread reader_;
    std::atomic<bool> ready_{false};
    std::atomic<uint64_t> bytes_{0};
};

int remove_entry(const char *path, const struct stat *, int, FTW *) { return ::remove(path); }

double median(const std::vector<double> &v)
{
    return v.empty() ? 0 : callhome_bench::quantile(v, 0.5);
}

std::string us_text(double us)
{
    char b[32];
    if (us >= 1000) {
        std::snprintf(b, sizeof b, "%.1f ms", us / 1000);
    } else {
        std::snprintf(b, sizeof b, "%.0f us", us);
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: callhome_sim_load SIMULATOR [--seconds S] [--runs R] "
                             "[--clients N,N,...]\n");
        return 2;
    }
    const char *sim_path = argv[1];
    double seconds = 3;
    int runs = 3;
    std::vector<int> counts = {1, 8, 64, 256};
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--seconds") {
            seconds = std::strtod(argv[i + 1], nullptr);
        } else if (opt == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else if (opt == "--clients") {
            counts.clear();
            for (const char *p = argv[i + 1]; *p != '\0';) {
                char *e = nullptr;
                counts.push_back(static_cast<int>(std::strtol(p, &e, 10)));
                p = *e == ',' ? e + 1 : e;
                if (e == p && *p != '\0') {
                    break;
                }
            }
        } else {
            std::fprintf(stderr, "callhome_sim_load: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (seconds <= 0 || seconds > 30 || runs < 1 || runs > 15) {
        std::fprintf(stderr, "callhome_sim_load: --seconds 0-30 and --runs 1-15\n");
        return 2;
    }
    for (int n : counts) {
        if (n < 1 || n > 512) {
            std::fprintf(stderr, "callhome_sim_load: a client count from 1 to 512\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/callhome-sim-load-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        die("mkdtemp");
    }
    const std::string dir = tmpl;
    const std::string run_dir = dir + "/run";
    const std::string echo_path = dir + "/echo";
    ::mkdir(run_dir.c_str(), 0700);
    setenv("VESK_LOCAL_DIR", run_dir.c_str(), 1);

    const pid_t echo = ::fork();
    if (echo == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        echo_server(echo_path);
    }
    std::vector<std::vector<Figures>> echo_f(counts.size()), sim_f(counts.size()),
        quiet_f(counts.size());
    long rss_start = 0, rss_peak = 0;
    uint64_t event_bytes = 0, sim_exchanges = 0;
    {
        usleep(100000);
        for (int r = 0; r < runs; ++r) {
            for (size_t k = 0; k < counts.size(); ++k) {
                echo_f[k].push_back(run_clients(Server::Echo, counts[k], seconds, dir, echo_path));
                {
                    Simulator sim(sim_path, run_dir, false);
                    if (rss_start == 0) {
                        rss_start = sim.rss_kb();
                    }
                    const uint64_t before = sim.output_bytes();
                    sim_f[k].push_back(run_clients(Server::Sim, counts[k], seconds, run_dir, ""));
                    rss_peak = std::max(rss_peak, sim.peak_rss_kb());
                    event_bytes += sim.output_bytes() - before;
                    sim_exchanges += static_cast<uint64_t>(sim_f[k].back().rate * seconds);
                }
                {
                    Simulator sim(sim_path, run_dir, true);
                    quiet_f[k].push_back(
                        run_clients(Server::SimQuiet, counts[k], seconds, run_dir, ""));
                    rss_peak = std::max(rss_peak, sim.peak_rss_kb());
                }
                std::fprintf(stderr, "run %d of %d, %d clients done\n", r + 1, runs, counts[k]);
            }
        }
    }
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);

    const auto med = [](const std::vector<Figures> &v, double Figures::*m) {
        std::vector<double> x;
        for (const Figures &f : v) {
            x.push_back(f.*m);
        }
        return median(x);
    };
    const auto failed = [](const std::vector<Figures> &v) {
        uint64_t n = 0;
        for (const Figures &f : v) {
            n += f.failed;
        }
        return n;
    };
    std::printf("load: %d client processes each making exchanges back to back for %.1f s; "
                "medians of %d runs\n",
                counts.front(), seconds, runs);
    std::printf("(simulator: call_home_alert with a reply; echo: a %zu-byte request and a "
                "%zu-byte reply)\n",
                kEchoRequest, kEchoReply);
    std::printf("%-10s %7s %9s %9s %9s %9s %7s %6s\n", "server", "clients", "req/s", "p50", "p99",
                "max", "ratio", "failed");
    for (size_t k = 0; k < counts.size(); ++k) {
        const double echo_rate = med(echo_f[k], &Figures::rate);
        const double echo_p99 = med(echo_f[k], &Figures::p99_us);
        const struct {
            const char *name;
            const std::vector<Figures> &v;
        } rows[] = {{"echo", echo_f[k]}, {"sim", sim_f[k]}, {"sim-quiet", quiet_f[k]}};
        for (const auto &row : rows) {
            const double rate = med(row.v, &Figures::rate);
            char ratio[48];
            std::snprintf(ratio, sizeof ratio, "%.2fx", rate / echo_rate);
            std::printf("%-10s %7d %9.0f %9s %9s %9s %7s %6llu", row.name, counts[k], rate,
                        us_text(med(row.v, &Figures::p50_us)).c_str(),
                        us_text(med(row.v, &Figures::p99_us)).c_str(),
                        us_text(med(row.v, &Figures::max_us)).c_str(), ratio,
                        static_cast<unsigned long long>(failed(row.v)));
            if (&row.v != &echo_f[k]) {
                std::printf("  p99 %.2fx echo's", med(row.v, &Figures::p99_us) / echo_p99);
            }
            std::printf("\n");
        }
    }
    std::printf("simulator resident memory: %ld kB at start, %ld kB at peak; %.0f bytes of "
                "events per exchange\n",
                rss_start, rss_peak,
                sim_exchanges == 0
                    ? 0.0
                    : static_cast<double>(event_bytes) / static_cast<double>(sim_exchanges));
    std::printf("(sim-quiet: the simulator with --no-received-events, the same loop without "
                "the lines of each request)\n");
    return 0;
}
