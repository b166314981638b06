// Building records: n pairs added to a new alert record (each put at the
// front of its list) and to a new service-information record (each put at
// the back), timed over the adds alone and given per pair. A flat curve
// means constant time per add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "callhome.h"
#include "records.h"
#include "table.h"

namespace callhome_bench {

namespace {

constexpr uint32_t kPairCounts[] = {16, 256, 4096};

using Clock = std::chrono::steady_clock;

template <typename Record, typename Init, typename Add, typename Free>
void add_pairs(benchmark::State &state, uint32_t n, Init init, Add add, Free release)
{
    const PairTexts texts = pair_texts(n);
    double total_ns = 0;
    for (auto _ : state) {
        Record *info = init();
        const auto start = Clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(add(info, texts.names[i].c_str(), texts.values[i].c_str()));
        }
        const auto stop = Clock::now();
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        state.SetIterationTime(ns * 1e-9);
        total_ns += ns;
        release(info);
    }
    state.counters["ns_per_pair"] =
        total_ns / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

void add_alert_pairs(benchmark::State &state, uint32_t n)
{
    add_pairs<callhome_info>(
        state, n, [] { return callhome_info_initialize("BENCH_ALERT"); }, callhome_add_info,
        callhome_info_free);
}

void add_serv_info_pairs(benchmark::State &state, uint32_t n)
{
    add_pairs<callhome_serv_info>(
        state, n, [] { return callhome_serv_info_initialize("bench_service_information"); },
        callhome_add_serv_info_nv_pair, callhome_free_serv_info);
}

std::string name_of(const std::string &kind, uint32_t n)
{
    return "build/" + kind + "/" + std::to_string(n) + "pairs";
}

[[maybe_unused]] const bool registered = [] {
    for (const uint32_t n : kPairCounts) {
        benchmark::RegisterBenchmark(name_of("alert", n).c_str(), add_alert_pairs, n)
            ->UseManualTime();
        benchmark::RegisterBenchmark(name_of("serv_info", n).c_str(), add_serv_info_pairs, n)
            ->UseManualTime();
    }
    const std::string section =
        "building records (ns per pair added; baseline: same record, 16 pairs)";
    for (const char *kind : {"alert", "serv_info"}) {
        for (const uint32_t n : kPairCounts) {
            add_row({section, std::string("add to ") + kind + ", " + std::to_string(n) + " pairs",
                     name_of(kind, n), name_of(kind, 16), "ns_per_pair", 0});
        }
    }
    return true;
}();

} // namespace

} // namespace callhome_bench
