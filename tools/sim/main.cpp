// callhome-sim: a stand-in for the device's call-home service on the local
// transport. It serves the service's three destinations, prints one JSON line
// per received message, answers requests as configured (or misbehaves on
// purpose), and sends privacy notifications and alert requests on command.
//
// The parts: config (answer modes and settings), options (the command line),
// serving_loop (poll and signals), simulator (the destinations and what
// arrives), answers (the replies per opcode and mode), commands (standard
// input), events (the JSON lines).
#include <utility>

#include "config.h"
#include "options.h"
#include "serving_loop.h"

int main(int argc, char **argv)
{
    callhome_sim::Config cfg;
    if (auto status = callhome_sim::read_options(argc, argv, cfg)) {
        return *status;
    }
    return callhome_sim::serve(std::move(cfg));
}
