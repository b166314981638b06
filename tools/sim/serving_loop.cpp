// The serving loop: one poll over the destinations' sockets, a signal
// descriptor and standard input, with late answers going out when due.
#include "serving_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "event_output.h"
#include "events.h"
#include "main_context.h"
#include "simulator.h"

namespace callhome_sim {

namespace {

// At the end, what is left of the output is written while the reader takes
// it: up to 2 s in all, and not past 200 ms in which it takes nothing (a
// reader that has stopped reading does not hold the simulator up).
constexpr int kOutputIdleMs = 200;
constexpr int kOutputTotalMs = 2000;

// Signals arrive as readable data on a descriptor, handled in the loop;
// -1 when that descriptor cannot be made.
int open_signal_fd()
{
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP); // a closed terminal stops it as cleanly as SIGTERM
    sigaddset(&sigs, SIGUSR1);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &sigs, SFD_CLOEXEC);
}

// SIGUSR1 sends a privacy notification; any other signal asks to stop
// (false).
bool handle_signal(int sfd, Simulator &sim)
{
    signalfd_siginfo si{};
    if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1) {
            sim.send_privacy(sim.config().privacy_value);
        } else {
            return false;
        }
    }
    return true;
}

// Runs the commands of the lines now complete; false when one asks to stop,
// or when the input ended and --stop-on-eof was given.
bool run_commands(LineReader &reader, bool *stdin_open, Simulator &sim)
{
    std::vector<std::string> lines;
    *stdin_open = reader.read_some(lines);
    for (const std::string &line : lines) {
        if (!run_command(sim, line)) {
            return false;
        }
    }
    return *stdin_open || !sim.config().stop_on_eof;
}

int run_loop(Simulator &sim, int sfd)
{
    LineReader reader;
    // The relay's HTTP requests run on GLib's main context, polled here too.
    MainContextPoll glib;
    bool stdin_open = true;
    bool running = true;
    EventOutput &output = EventOutput::get();
    while (running) {
        // The round's events go out in one batch, before the loop sleeps;
        // what the reader does not take yet waits, and the loop wakes when
        // it can take more.
        output.flush();
        std::vector<pollfd> fds = sim.session_fds();
        const size_t n_sessions = fds.size();
        fds.push_back({sfd, POLLIN, 0});
        fds.push_back({stdin_open ? STDIN_FILENO : -1, POLLIN, 0});
        fds.push_back({output.pending() ? output.fd() : -1, POLLOUT, 0});
        const size_t first_glib = fds.size();
        int timeout_ms = sim.next_timeout_ms();
        glib.prepare(fds, &timeout_ms);
        int rc = poll(fds.data(), fds.size(), timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) {
                for (pollfd &p : fds) {
                    p.revents = 0;
                }
                glib.dispatch(fds, first_glib); // ends the context's iteration
                continue;
            }
            std::perror("callhome-sim: poll");
            return 1;
        }
        for (size_t i = 0; i < n_sessions; ++i) {
            if (fds[i].revents != 0) {
                sim.drain(i);
            }
        }
        if (sim.exit_requested()) {
            return kFaultExitStatus; // as a crash: nothing more read or answered
        }
        sim.send_due_answers();
        glib.dispatch(fds, first_glib);
        if (fds[n_sessions].revents & POLLIN) {
            running = handle_signal(sfd, sim);
        }
        if (running && stdin_open && fds[n_sessions + 1].revents != 0) {
            running = run_commands(reader, &stdin_open, sim);
        }
    }
    return 0;
}

} // namespace

int serve(Config cfg)
{
    int sfd = open_signal_fd();
    if (sfd == -1) {
        const int e = errno;
        const std::string limit = open_files_problem(e);
        std::fprintf(stderr, "callhome-sim: cannot receive signals (signalfd): %s\n",
                     limit.empty() ? std::strerror(e) : limit.c_str());
        return 1;
    }
    int status = 0;
    EventOutput::get().open(STDOUT_FILENO);
    {
        Simulator sim(std::move(cfg));
        if (!sim.bind_all()) {
            close(sfd);
            EventOutput::get().finish(kOutputIdleMs, kOutputTotalMs);
            return 1;
        }
        sim.announce_ready();
        status = run_loop(sim, sfd);
        // Relays still in flight are answered first: "stopped" is the last
        // line. After an `exit` fault nothing more is said, as after a crash.
        sim.shut_down();
        if (status != kFaultExitStatus) {
            sim.print_stats("stopped");
        }
    }
    close(sfd);
    EventOutput::get().finish(kOutputIdleMs, kOutputTotalMs);
    return status;
}

} // namespace callhome_sim
