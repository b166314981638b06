// Encoding an alert record and a service-information record of n pairs,
// beside two baselines over the same payload bytes:
//   copy:        the bytes copied into a buffer that already exists, the
//                memory-bandwidth limit of any encoder;
//   copy+malloc: that copy into a fresh g_malloc buffer of the payload's
//                size, freed again: what an encoder that hands out a new
//                buffer cannot go below.
// And, for the table's explanation rather than as a goal, a gather: the
// record's own list walked once and every text copied with its length known
// in advance, into a fresh buffer: what the layout of the record (a GList of
// separately allocated texts) costs before any measuring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "callhome.h"
#include "records.h"
#include "table.h"

namespace callhome_bench {

namespace {

constexpr uint32_t kPairCounts[] = {2, 16, 256, 4096};

// The payload of a record, as the library encodes it: the bytes the
// baselines copy.
struct Payload {
    uint8_t *bytes = nullptr;
    uint32_t len = 0;
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;
    Payload() = default;
    ~Payload() { g_free(bytes); }
};

void baseline_copy(benchmark::State &state, const Payload &src)
{
    auto *dst = static_cast<uint8_t *>(g_malloc(src.len));
    for (auto _ : state) {
        std::memcpy(dst, src.bytes, src.len);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    g_free(dst);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * src.len);
}

void baseline_copy_malloc(benchmark::State &state, const Payload &src)
{
    for (auto _ : state) {
        auto *dst = static_cast<uint8_t *>(g_malloc(src.len));
        std::memcpy(dst, src.bytes, src.len);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        g_free(dst);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * src.len);
}

// Texts of a list in list order with their lengths (terminator included),
// taken once before the runs.
struct Gather {
    const uint8_t *header = nullptr; // the payload bytes before the list
    uint32_t header_len = 0;
    const GList *list = nullptr;
    std::vector<uint32_t> lengths;   // name, value, name, value, ...
    uint32_t len = 0;
};

Gather gather_of(const uint8_t *payload, uint32_t len, uint32_t header_len, const GList *list)
{
    Gather g;
    g.header = payload;
    g.header_len = header_len;
    g.list = list;
    g.len = len;
    for (const GList *l = list; l != nullptr; l = l->next) {
        const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
        g.lengths.push_back(static_cast<uint32_t>(std::strlen(pair->name) + 1));
        g.lengths.push_back(static_cast<uint32_t>(std::strlen(pair->value) + 1));
    }
    return g;
}

void gather_copy(benchmark::State &state, const Gather &g)
{
    for (auto _ : state) {
        auto *dst = static_cast<uint8_t *>(g_malloc(g.len));
        std::memcpy(dst, g.header, g.header_len + 4);
        uint8_t *at = dst + g.header_len + 4;
        const uint32_t *len = g.lengths.data();
        for (const GList *l = g.list; l != nullptr; l = l->next) {
            const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
            std::memcpy(at, pair->name, *len);
            at += *len++;
            std::memcpy(at, pair->value, *len);
            at += *len++;
        }
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
        g_free(dst);
    }
}

void encode_alert(benchmark::State &state, uint32_t n)
{
    callhome_info *info = alert_with_pairs(pair_texts(n));
    uint32_t len = 0;
    for (auto _ : state) {
        uint8_t *buf = nullptr;
        benchmark::DoNotOptimize(callhome_info_build_vesk(info, &buf, &len));
        g_free(buf);
    }
    callhome_info_free(info);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void encode_serv_info(benchmark::State &state, uint32_t n)
{
    callhome_serv_info *info = serv_info_with_pairs(pair_texts(n));
    uint32_t len = 0;
    for (auto _ : state) {
        uint8_t *buf = nullptr;
        benchmark::DoNotOptimize(callhome_serv_info_build_vesk(info, &buf, &len));
        g_free(buf);
    }
    callhome_free_serv_info(info);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// Registers the encoding of one kind of record at every size, each beside
// its baselines (which copy exactly that record's payload), and its rows.
// `make` encodes a record of n pairs into the payload and describes its
// gather; what it makes lives until the process ends.
template <typename Make>
void register_record(const std::string &kind, void (*encode)(benchmark::State &, uint32_t),
                     Make make)
{
    for (const uint32_t n : kPairCounts) {
        auto *payload = new Payload;
        auto *gather = new Gather;
        make(n, payload, gather);
        const std::string tag = kind + "/" + std::to_string(n) + "pairs/" +
                                std::to_string(payload->len) + "B";
        const std::string fig = "encode/" + tag;
        const std::string copy = "copy/" + tag;
        const std::string copy_malloc = "copy+g_malloc/" + tag;
        const std::string gathered = "gather/" + tag;
        benchmark::RegisterBenchmark(fig.c_str(), encode, n);
        benchmark::RegisterBenchmark(copy.c_str(), baseline_copy, std::cref(*payload));
        benchmark::RegisterBenchmark(copy_malloc.c_str(), baseline_copy_malloc,
                                     std::cref(*payload));
        benchmark::RegisterBenchmark(gathered.c_str(), gather_copy, std::cref(*gather));
        const double goal = n >= 256 ? 1.5 : n == 2 ? 2.0 : 0.0;
        const std::string label = "encode " + kind + ", " + std::to_string(n) + " pairs";
        add_row({"encoding (ns per record)", label, fig, copy_malloc, "", goal});
        add_row({"encoding (ns per record)", label, fig, copy, "", 0});
        add_row({"encoding (ns per record)", label, fig, gathered, "", 0});
    }
}

[[maybe_unused]] const bool registered = [] {
    // The records stay alive with their gathers.
    register_record("alert", encode_alert, [](uint32_t n, Payload *p, Gather *g) {
        callhome_info *info = alert_with_pairs(pair_texts(n));
        callhome_info_build_vesk(info, &p->bytes, &p->len);
        *g = gather_of(p->bytes, p->len, 64 + 4, info->info_list);
    });
    register_record("serv_info", encode_serv_info, [](uint32_t n, Payload *p, Gather *g) {
        callhome_serv_info *info = serv_info_with_pairs(pair_texts(n));
        callhome_serv_info_build_vesk(info, &p->bytes, &p->len);
        *g = gather_of(p->bytes, p->len, 255, info->nv_list);
    });
    return true;
}();

} // namespace

} // namespace callhome_bench
