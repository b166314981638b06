// The one table the suite prints after its runs: each figure beside the
// baseline it is judged against, the ratio of the two, and the goal.
#pragma once

#include <string>

namespace callhome_bench {

struct TableRow {
    std::string section;  // heading the row is printed under
    std::string label;    // what the figure is
    std::string figure;   // benchmark name of the figure
    std::string baseline; // benchmark name of the baseline
    // Counter that holds the value (nanoseconds per unit); empty: the run's
    // real time per iteration.
    std::string counter;
    double goal = 0; // largest acceptable ratio; 0 = no goal
};

// Adds a row; rows print in the order added. Call before the runs.
void add_row(TableRow row);

} // namespace callhome_bench
