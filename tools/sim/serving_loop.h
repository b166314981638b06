// The serving loop of callhome-sim.
#pragma once

#include "config.h"

namespace callhome_sim {

// Serves the destinations until a stop (quit, SIGINT, SIGTERM); the exit
// status: 0 after a clean stop, 1 when serving failed.
int serve(Config cfg);

} // namespace callhome_sim
