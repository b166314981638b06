// The control commands callhome-sim reads on standard input, one per line.
#pragma once

#include <string>
#include <vector>

#include "simulator.h"

namespace callhome_sim {

// Runs one control command; false when it asks to stop.
bool run_command(Simulator &sim, const std::string &line);

// Reads complete lines from standard input without ever blocking the loop.
class LineReader {
public:
    // Appends the lines completed by what could be read; false at end of
    // input.
    bool read_some(std::vector<std::string> &lines);

private:
    std::string partial_;
    bool overlong_ = false;
};

} // namespace callhome_sim
