// Runs the suite and prints the table of figures, baselines and ratios.
//
// With --benchmark_repetitions the table takes each benchmark's median, so a
// noisy machine moves the ratios less than the single times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "table.h"

#ifdef CALLHOME_BENCH_TRANSPORT
#include "peer.h"
#endif

namespace callhome_bench {

namespace {

// Rows wait here from registration until print_table reads them, in the order they were added. The
// list is a local static because add_row is called from initialisers of namespace-scope objects in
// other source files: it is constructed on first use, whichever file initialises first. As a plain
// global it could be filled before its own constructor had run.
std::vector<TableRow> &rows()
{
    static std::vector<TableRow> all;
    return all;
}

// One map entry of the reporter: a benchmark's time or one of its counters. An empty error means
// the run succeeded.
struct Result {
    double value = 0;
    bool median = false;
    std::string error;
};

// Console output as usual, and every run's value kept for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Repetitions also yield aggregates such as mean and stddev; of these only the median
            // is kept. Without a median, each later repetition overwrites the one before.
            const bool is_median =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !is_median) {
                continue;
            }
            const std::string name = plain_name(run.run_name.str());
            Result &r = results_[name];
            if (r.median && !is_median) {
                continue; // a single repetition never replaces the median
            }
            r.median = is_median;
            r.error = run.error_occurred ? run.error_message : "";
            // Time per iteration in the benchmark's own time unit, so the "ns" columns hold only
            // while benchmarks keep the default unit.
            r.value = run.GetAdjustedRealTime();
            for (const auto &[counter, value] : run.counters) {
                // Counters share the map under "name#counter", as in
                // "build/alert/16pairs#ns_per_pair". The reference r stays valid across this
                // insertion because std::map never moves its elements.
                Result &c = results_[name + "#" + counter];
                if (c.median && !is_median) {
                    continue;
                }
                c.median = is_median;
                c.error = r.error;
                c.value = value.value;
            }
        }
    }

    void print_table() const
    {
        std::printf("\n%-44s %12s  %-42s %12s %8s %6s\n", "figure", "ns", "baseline", "ns", "ratio",
                    "goal");
        std::string section;
        for (const TableRow &row : rows()) {
            const Result *fig = find(row.figure, row.counter);
            const Result *base = find(row.baseline, row.counter);
            if (fig == nullptr || base == nullptr) {
                continue; // filtered out of this run
            }
            // Compared only after the filter above, so a section whose rows were all skipped
            // prints no heading.
            if (row.section != section) {
                section = row.section;
                std::printf("-- %s\n", section.c_str());
            }
            if (!fig->error.empty() || !base->error.empty()) {
                std::printf("%-44s  failed: %s\n", row.label.c_str(),
                            (!fig->error.empty() ? fig->error : base->error).c_str());
                continue;
            }
            // A baseline of zero gives NAN, which fails every comparison and so shows as MISSED
            // where a goal is set.
            const double ratio = base->value > 0 ? fig->value / base->value : NAN;
            char goal[32] = "";
            // A goal of 0 marks a row as information only. The unrounded ratio is compared: 1.304
            // against 1.3 prints as 1.30x, yet is MISSED.
            if (row.goal > 0) {
                std::snprintf(goal, sizeof goal, "%.1fx %s", row.goal,
                              ratio <= row.goal ? "met" : "MISSED");
            }
            std::printf("%-44s %12.1f  %-42s %12.1f %7.2fx %s\n", row.label.c_str(), fig->value,
                        row.baseline.c_str(), base->value, ratio, goal);
        }
    }

private:
    const Result *find(const std::string &name, const std::string &counter) const
    {
        const auto it = results_.find(counter.empty() ? name : name + "#" + counter);
        return it == results_.end() ? nullptr : &it->second;
    }

    // A benchmark's name without the "/iterations:N", "/real_time" or
    // "/manual_time" that the library appends.
    static std::string plain_name(const std::string &name)
    {
        // Splits at each slash and rejoins the parts that are kept:
        // "build/alert/16pairs/manual_time" becomes "build/alert/16pairs", the form table rows use
        // to name their figures.
        std::string out;
        size_t start = 0;
        while (start <= name.size()) {
            size_t end = name.find('/', start);
            if (end == std::string::npos) {
                end = name.size();
            }
            const std::string part = name.substr(start, end - start);
            if (part != "real_time" && part != "manual_time" && part.rfind("iterations:", 0) != 0) {
                out += (out.empty() ? "" : "/") + part;
            }
            start = end + 1;
        }
        return out;
    }

    std::map<std::string, Result> results_;
};

} // namespace

void add_row(TableRow row) { rows().push_back(std::move(row)); }

} // namespace callhome_bench

int main(int argc, char **argv)
{
#ifdef CALLHOME_BENCH_TRANSPORT
    // The transport benchmarks run this binary again as their peer and
    // their senders.
    if (const int status = callhome_bench::run_role(argc, argv); status != -1) {
        return status;
    }
#endif
    // Removes the flags it recognises from argv, so whatever remains is reported as an error next.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    callhome_bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
