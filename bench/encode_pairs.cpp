// Paired-rounds harness for encoding: the encoder's ratios to the floor and
// to the bare walk, taken within rounds rather than between separate runs.
//
// The suite (encode_bench.cpp) times each row in runs of its own, and on a
// shared machine a row moves by 10% or more from one run to the next: more
// than the differences the ratios are meant to show. Here every round times
// a batch of each operation (the bare walk, the measuring walk, the floor
// and the encoder, on the same records as the suite) in a fresh random
// order, one right after the other, and each ratio is taken within the
// round; the median of a ratio over the rounds is reported, with its middle
// half. Each iteration starts from what the one before produced, as in the
// suite, so the figures are latencies.
//
// Each round also runs at a stack depth of its own, drawn at random within a
// page. Where the encoder's stack buffer lies, modulo the page, against the
// record's blocks on the heap decides whether its stores and the walk's
// loads falsely collide (the processor matches them by their low twelve
// address bits first), and a process's stack lands at a random offset in its
// page: timed at one depth, a process would report its own luck, good or
// bad. Over random depths the median and middle half are those of where any
// process may land. The block each iteration allocates, the payload's (or
// the floor's copy of it), moves too: before each round a random number (0
// to 7) of blocks of the payload's size is taken and held, so that the
// allocator hands out another of its blocks of that size, at another place
// against the record's, for the round.
//
//   callhome_encode_pairs [ROUNDS [BATCH_US]]   (defaults 41 and 2000)
//
// BATCH_US is about how long one batch of one operation runs.
#include <alloca.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encode_sets.h"
#include "quantile.h"

using namespace callhome_bench;
using namespace callhome_bench::encode_sets;

namespace {

using Clock = std::chrono::steady_clock;

constexpr Op kOps[] = {Op::Walk, Op::Measure, Op::Floor, Op::Encode};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];

// `iterations` of one operation on the set, in turn over its records; the
// mean nanoseconds per iteration.
template <Op op, Kind kind>
double time_batch(const Set &set, size_t iterations, size_t &next, uintptr_t zero)
{
    uintptr_t prev = 0;
    const size_t count = set.items.size();
    const auto t0 = Clock::now();
    for (size_t k = 0; k < iterations; ++k) {
        prev = run_once<op, kind>(set, set.items[next], prev & zero);
        next = next + 1 == count ? 0 : next + 1;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // Keeps the chain of results alive without the compiler seeing through it.
    if (prev == 0x5A5A5A5A && zero != 0) {
        std::puts("");
    }
    return ns / static_cast<double>(iterations);
}

template <Kind kind>
double time_op(Op op, const Set &set, size_t iterations, size_t &next, uintptr_t zero)
{
    switch (op) {
    case Op::Walk: return time_batch<Op::Walk, kind>(set, iterations, next, zero);
    case Op::Measure: return time_batch<Op::Measure, kind>(set, iterations, next, zero);
    case Op::Floor: return time_batch<Op::Floor, kind>(set, iterations, next, zero);
    case Op::CopyMalloc: return time_batch<Op::CopyMalloc, kind>(set, iterations, next, zero);
    case Op::Encode: return time_batch<Op::Encode, kind>(set, iterations, next, zero);
    }
    return 0;
}

double time_op(Kind kind, Op op, const Set &set, size_t iterations, size_t &next, uintptr_t zero)
{
    return kind == Kind::Alert ? time_op<Kind::Alert>(op, set, iterations, next, zero)
                               : time_op<Kind::ServInfo>(op, set, iterations, next, zero);
}

// Where a round runs: its stack depth and how many blocks of the payload's
// size are held while it does.
struct Placement {
    size_t depth;
    size_t held;
};

constexpr size_t kMaxHeld = 7;

// One round: a batch of every operation in the given order, placed as
// `at` says; ns[op] the mean per iteration.
[[gnu::noinline]] void time_round(Placement at, Kind kind, const Op (&order)[kOpCount],
                                  const Set &set, size_t iterations, size_t &next, uintptr_t zero,
                                  double (&ns)[5])
{
    void *held[kMaxHeld];
    for (size_t i = 0; i < at.held; ++i) {
        held[i] = g_malloc(set.len);
    }
    auto *pad = static_cast<volatile uint8_t *>(alloca(at.depth + 1));
    pad[0] = 0; // the room is used, so it is not left out
    for (const Op op : order) {
        ns[static_cast<int>(op)] = time_op(kind, op, set, iterations, next, zero);
    }
    pad[at.depth] = 0;
    for (size_t i = 0; i < at.held; ++i) {
        g_free(held[i]);
    }
}

// The median of per-round figures and the middle half around it.
struct Spread {
    double median;
    double low;  // first quartile
    double high; // third quartile
};

Spread spread(const std::vector<double> &v)
{
    return {quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75)};
}

std::string ratio_text(const Spread &s)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2fx (%.2f..%.2f)", s.median, s.low, s.high);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    const double batch_ns = (argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000) * 1000.0;
    uintptr_t zero = 0;
    if (argc > 99) {
        zero = 1; // never: a zero the compiler cannot see
    }
    std::mt19937 rng(20261224u);

    std::printf("encoding, paired rounds: %d rounds, batches of about %.0f us; medians of the"
                " ratios taken within each round (middle half in brackets)\n",
                rounds, batch_ns / 1000.0);
    std::printf("%-30s %-22s %-22s %-22s %10s\n", "", "encode/floor", "encode/walk", "floor/walk",
                "encode ns");
    struct Case {
        Kind kind;
        Heap heap;
    };
    const Case cases[] = {{Kind::Alert, Heap::Hot},
                          {Kind::ServInfo, Heap::Hot},
                          {Kind::Alert, Heap::Scattered},
                          {Kind::Alert, Heap::Cold}};
    for (const Case &c : cases) {
        for (const uint32_t n : kPairCounts) {
            const Set &set = set_of(c.kind, c.heap, n);
            size_t next = 0;
            // Iterations per batch, from one calibrating run of the encoder.
            const double probe = time_op(c.kind, Op::Encode, set, 64, next, zero);
            const auto iterations =
                static_cast<size_t>(std::max(16.0, batch_ns / std::max(probe, 1.0)));
            std::vector<double> enc_floor;
            std::vector<double> enc_walk;
            std::vector<double> floor_walk;
            std::vector<double> enc_ns;
            Op order[kOpCount];
            std::copy(std::begin(kOps), std::end(kOps), order);
            for (int r = 0; r < rounds; ++r) {
                std::shuffle(std::begin(order), std::end(order), rng);
                double ns[5] = {};
                const Placement at{16 * (rng() % (4096 / 16)), rng() % (kMaxHeld + 1)};
                time_round(at, c.kind, order, set, iterations, next, zero, ns);
                const double walk = ns[static_cast<int>(Op::Walk)];
                const double floor = ns[static_cast<int>(Op::Floor)];
                const double encode = ns[static_cast<int>(Op::Encode)];
                enc_floor.push_back(encode / floor);
                enc_walk.push_back(encode / walk);
                floor_walk.push_back(floor / walk);
                enc_ns.push_back(encode);
            }
            const std::string label = std::string(kind_name(c.kind)) + ", " + heap_name(c.heap) +
                                      ", " + std::to_string(n) + " pairs";
            std::printf("%-30s %-22s %-22s %-22s %10.1f\n", label.c_str(),
                        ratio_text(spread(enc_floor)).c_str(), ratio_text(spread(enc_walk)).c_str(),
                        ratio_text(spread(floor_walk)).c_str(), spread(enc_ns).median);
            std::fflush(stdout);
        }
    }
    std::printf("(goals: hot, encode/floor at most 1.3x; scattered and cold, encode/walk at most"
                " 1.1x)\n");
    return 0;
}
