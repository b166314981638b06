// The command line of callhome-sim.
#pragma once

#include <optional>

#include "config.h"

namespace callhome_sim {

// Reads the command line into `cfg`. When it is wrong, prints why on stderr
// and returns the exit status to end with.
std::optional<int> read_options(int argc, char **argv, Config &cfg);

} // namespace callhome_sim
