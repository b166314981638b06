// Encoding an alert record and a service-information record of n pairs,
// beside what any encoder of this record layout must do:
//   walk:     the bare walk over the record's list, from the record (each
//             element, its pair and the first byte of both texts);
//   measure:  that walk with strlen of every text: the payload's size;
//   floor:    the measuring walk, one g_malloc of the payload's size, one
//             memcpy of that many bytes, g_free: an encoder that finds each
//             text once and hands out one new block cannot go below it;
//   copy+g_malloc: the allocation and the copy alone (no walk), as
//             information.
// Each in three heap states:
//   hot:       one record built on a quiet heap, encoded again and again;
//   scattered: one record built on an aged heap, with live blocks of other
//             sizes (16 bytes to 1 KiB) allocated, and some freed, between
//             its pairs;
//   cold:      records built like the scattered one, taken in turn from a
//             set of them larger than the last-level cache (64 MiB).
// Every iteration starts from what the one before it produced (through a
// zero the compiler cannot see), so the figures are latencies, not
// overlapped throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <glib.h>

#include "callhome.h"
#include "encode_sets.h"
#include "table.h"

namespace callhome_bench {

namespace {

using namespace encode_sets;

template <Op op, Kind kind>
void run(benchmark::State &state, Heap heap, uint32_t n)
{
    const Set &set = set_of(kind, heap, n);
    uintptr_t zero = 0;
    benchmark::DoNotOptimize(zero);
    uintptr_t prev = 0;
    size_t i = 0;
    const size_t count = set.items.size();
    for (auto _ : state) {
        prev = run_once<op, kind>(set, set.items[i], prev & zero);
        i = i + 1 == count ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(prev);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * set.len);
}

std::string name_of(Op op, Kind kind, Heap heap, uint32_t n)
{
    return std::string(op_name(op)) + "/" + kind_name(kind) + "/" + heap_name(heap) + "/" +
           std::to_string(n) + "pairs";
}

template <Op op, Kind kind>
void register_one(Heap heap, uint32_t n)
{
    benchmark::RegisterBenchmark(name_of(op, kind, heap, n).c_str(), run<op, kind>, heap, n);
}

template <Kind kind>
void register_all(Heap heap, uint32_t n)
{
    register_one<Op::Walk, kind>(heap, n);
    register_one<Op::Measure, kind>(heap, n);
    register_one<Op::Floor, kind>(heap, n);
    register_one<Op::CopyMalloc, kind>(heap, n);
    register_one<Op::Encode, kind>(heap, n);
}

[[maybe_unused]] const bool registered = [] {
    // The hot records first, on the quiet heap of a starting process.
    for (const uint32_t n : kPairCounts) {
        (void)set_of(Kind::Alert, Heap::Hot, n);
        (void)set_of(Kind::ServInfo, Heap::Hot, n);
    }
    const std::string section = "encoding (ns per record; each iteration waits for the last)";
    for (const Heap heap : {Heap::Hot, Heap::Scattered, Heap::Cold}) {
        // Service information is the same routine: measured hot only.
        const std::vector<Kind> kinds = heap == Heap::Hot
                                            ? std::vector<Kind>{Kind::Alert, Kind::ServInfo}
                                            : std::vector<Kind>{Kind::Alert};
        for (const Kind kind : kinds) {
            for (const uint32_t n : kPairCounts) {
                if (kind == Kind::Alert) {
                    register_all<Kind::Alert>(heap, n);
                } else {
                    register_all<Kind::ServInfo>(heap, n);
                }
                const std::string label = std::string("encode ") + kind_name(kind) + ", " +
                                          heap_name(heap) + ", " + std::to_string(n) + " pairs";
                const std::string fig = name_of(Op::Encode, kind, heap, n);
                const bool hot = heap == Heap::Hot;
                add_row(
                    {section, label, fig, name_of(Op::Floor, kind, heap, n), "", hot ? 1.3 : 0});
                add_row({section, label, fig, name_of(Op::Walk, kind, heap, n), "", hot ? 0 : 1.1});
                add_row({section, "  floor", name_of(Op::Floor, kind, heap, n),
                         name_of(Op::Walk, kind, heap, n), "", 0});
                add_row({section, "  measuring walk", name_of(Op::Measure, kind, heap, n),
                         name_of(Op::Walk, kind, heap, n), "", 0});
                add_row({section, "  copy+g_malloc (no walk)",
                         name_of(Op::CopyMalloc, kind, heap, n), name_of(Op::Walk, kind, heap, n),
                         "", 0});
            }
        }
    }
    return true;
}();

} // namespace

} // namespace callhome_bench
