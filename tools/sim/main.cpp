// callhome-sim: a stand-in for the device's call-home service on the local
// transport. It serves the service's three destinations, prints one JSON line
// per received message, answers requests as configured (or misbehaves on
// purpose), and sends privacy notifications and alert requests on command.
//
// The parts: config (answer modes and settings), options (the command line),
// serving_loop (poll and signals), simulator (the destinations and what
// arrives), answers (the replies per opcode and mode), commands (standard
// input), events (the JSON lines).
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "config.h"
#include "events.h"
#include "options.h"
#include "runtime_dir_advice.h"
#include "serving_loop.h"
#include "tool_streams.h"

namespace {

// With --stop-on-eof the simulator also ends with the process that started
// it: a SIGTERM when that dies, held until the serving loop reads it (as a
// stop) from its signal descriptor. A parent already gone before this call
// sends none, but then its end of the command input is closed too, which
// stops the simulator as well.
void stop_with_parent()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything opens a descriptor: the signal descriptor must never
    // be taken for the command input (fd 0), nor a socket for the events.
    if (!callhome_tools::open_standard_streams()) {
        std::perror("callhome-sim: cannot open /dev/null for a closed standard stream");
        return 1;
    }
    callhome_sim::Config cfg;
    if (auto status = callhome_sim::read_options(argc, argv, cfg)) {
        return *status;
    }
    if (cfg.stop_on_eof) {
        stop_with_parent();
    }
    // For --remove-runtime-dir; empty when the transport refuses the
    // directory (the bind then says why).
    const std::string remove_dir =
        cfg.remove_runtime_dir ? callhome_tools::runtime_dir() : std::string();
    int status = callhome_sim::serve(std::move(cfg));
    // Its sockets and lock files are gone by now; anything else left keeps
    // the directory.
    if (!remove_dir.empty()) {
        rmdir(remove_dir.c_str());
    }
    if (status == 0 && callhome_sim::events_lost()) {
        status = 1;
    }
    return status;
}
