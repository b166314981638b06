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
#include "records.h"
#include "table.h"

namespace callhome_bench {

namespace {

constexpr uint32_t kPairCounts[] = {2, 16, 256, 4096};
constexpr size_t kColdSetBytes = size_t{64} << 20;

enum class Kind { Alert, ServInfo };
enum class Heap { Hot, Scattered, Cold };

const char *kind_name(Kind k) { return k == Kind::Alert ? "alert" : "serv_info"; }
const char *heap_name(Heap h)
{
    return h == Heap::Hot ? "hot" : h == Heap::Scattered ? "scattered" : "cold";
}

// One record: its list of pairs and the record itself.
struct Subject {
    const GList *list = nullptr;
    const void *record = nullptr;
};

// Records of one kind, size and heap state, with the payload they encode to
// (the same bytes for all) and the garbage allocated between them. Built on
// first use and kept until the process ends.
struct Set {
    std::vector<Subject> items;
    uint8_t *payload = nullptr;
    uint32_t len = 0;
    uint32_t head = 0; // bytes before the list: the name field and counts
};

// Blocks of other sizes kept alive between a record's own, and the aging of
// the heap before: blocks of random sizes of which about half are freed.
class Garbage {
public:
    // Blocks of 16 to 16 + `spread` bytes.
    Garbage(uint32_t seed, uint32_t spread) : rng_(seed), spread_(spread) {}

    void age(size_t blocks)
    {
        for (size_t i = 0; i < blocks; ++i) {
            sprinkle();
        }
    }
    void sprinkle()
    {
        live_.push_back(g_malloc(16 + rng_() % (spread_ + 1)));
        if (rng_() % 2 == 0) {
            const size_t victim = rng_() % live_.size();
            g_free(live_[victim]);
            live_[victim] = live_.back();
            live_.pop_back();
        }
    }

private:
    std::mt19937 rng_;
    uint32_t spread_;
    std::vector<void *> live_; // never freed: it lives as long as the records
};

Subject subject_of(Kind kind, void *record)
{
    if (kind == Kind::Alert) {
        const auto *info = static_cast<const callhome_info *>(record);
        return {info->info_list, info};
    }
    const auto *info = static_cast<const callhome_serv_info *>(record);
    return {info->nv_list, info};
}

void *new_record(Kind kind)
{
    if (kind == Kind::Alert) {
        return callhome_info_initialize("BENCH_ALERT");
    }
    return callhome_serv_info_initialize("bench_service_information");
}

void add_pair(Kind kind, void *record, const PairTexts &t, size_t i)
{
    if (kind == Kind::Alert) {
        callhome_add_info(static_cast<callhome_info *>(record), t.names[i].c_str(),
                          t.values[i].c_str());
    } else {
        callhome_add_serv_info_nv_pair(static_cast<callhome_serv_info *>(record),
                                       t.names[i].c_str(), t.values[i].c_str());
    }
}

Set *build_set(Kind kind, Heap heap, uint32_t n)
{
    auto *set = new Set;
    const PairTexts texts = pair_texts(n);
    // Records of the cold set, built side by side so that none lies in one
    // piece; about 128 bytes of heap per pair.
    const size_t records =
        heap == Heap::Cold ? std::max<size_t>(4, kColdSetBytes / (size_t{n} * 128 + 256)) : 1;
    std::vector<void *> made;
    for (size_t r = 0; r < records; ++r) {
        made.push_back(new_record(kind));
    }
    if (heap == Heap::Hot) {
        for (size_t i = 0; i < n; ++i) {
            add_pair(kind, made[0], texts, i);
        }
    } else {
        // Between a scattered record's pairs, blocks of up to 1 KiB (a
        // process heap's mix); in the cold set, where the set's size alone
        // puts the records out of cache, small ones.
        auto *garbage = new Garbage(12345u + n, heap == Heap::Scattered ? 1024 : 96);
        garbage->age(20000);
        for (size_t i = 0; i < n; ++i) {
            for (void *record : made) {
                add_pair(kind, record, texts, i);
                garbage->sprinkle();
            }
        }
    }
    for (void *record : made) {
        set->items.push_back(subject_of(kind, record));
    }
    if (kind == Kind::Alert) {
        callhome_info_build_vesk(static_cast<const callhome_info *>(made[0]), &set->payload,
                                 &set->len);
        set->head = 64 + 4;
    } else {
        callhome_serv_info_build_vesk(static_cast<const callhome_serv_info *>(made[0]),
                                      &set->payload, &set->len);
        set->head = 255;
    }
    return set;
}

Set &set_of(Kind kind, Heap heap, uint32_t n)
{
    static Set *sets[2][3][4] = {};
    size_t size_index = 0;
    while (kPairCounts[size_index] != n) {
        ++size_index;
    }
    Set *&s = sets[static_cast<int>(kind)][static_cast<int>(heap)][size_index];
    if (s == nullptr) {
        s = build_set(kind, heap, n);
    }
    return *s;
}

inline const callhome_nv_pair *pair_of(const GList *l)
{
    return static_cast<const callhome_nv_pair *>(l->data);
}

// The operations; each returns a value that the next iteration depends on.
enum class Op { Walk, Measure, Floor, CopyMalloc, Encode };

const char *op_name(Op op)
{
    switch (op) {
    case Op::Walk: return "walk";
    case Op::Measure: return "measure";
    case Op::Floor: return "floor";
    case Op::CopyMalloc: return "copy+g_malloc";
    case Op::Encode: return "encode";
    }
    return "";
}

inline uintptr_t bare_walk(const GList *l)
{
    uintptr_t acc = 0;
    for (; l != nullptr; l = l->next) {
        const callhome_nv_pair *p = pair_of(l);
        acc += static_cast<uint8_t>(p->name[0]) + static_cast<uint8_t>(p->value[0]);
    }
    return acc;
}

inline size_t measuring_walk(const GList *l)
{
    size_t total = 4;
    for (; l != nullptr; l = l->next) {
        const callhome_nv_pair *p = pair_of(l);
        total += std::strlen(p->name) + std::strlen(p->value) + 2;
    }
    return total;
}

// The record's list, read from the record as an encoder must.
template <Kind kind>
inline const GList *list_of(const void *record)
{
    if constexpr (kind == Kind::Alert) {
        return static_cast<const callhome_info *>(record)->info_list;
    } else {
        return static_cast<const callhome_serv_info *>(record)->nv_list;
    }
}

template <Op op, Kind kind>
inline uintptr_t run_once(const Set &set, const Subject &s, uintptr_t dep)
{
    const void *record =
        reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(s.record) | dep);
    if constexpr (op == Op::Walk) {
        return bare_walk(list_of<kind>(record));
    } else if constexpr (op == Op::Measure) {
        return measuring_walk(list_of<kind>(record));
    } else if constexpr (op == Op::Floor) {
        const size_t len = set.head + measuring_walk(list_of<kind>(record));
        auto *dst = static_cast<uint8_t *>(g_malloc(len));
        std::memcpy(dst, set.payload, len);
        const uintptr_t r = dst[len - 1];
        g_free(dst);
        return r;
    } else if constexpr (op == Op::CopyMalloc) {
        const size_t len = set.len | dep;
        auto *dst = static_cast<uint8_t *>(g_malloc(len));
        std::memcpy(dst, set.payload, len);
        const uintptr_t r = dst[len - 1];
        g_free(dst);
        return r;
    } else {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        if constexpr (kind == Kind::Alert) {
            callhome_info_build_vesk(static_cast<const callhome_info *>(record), &buf, &len);
        } else {
            callhome_serv_info_build_vesk(static_cast<const callhome_serv_info *>(record), &buf,
                                          &len);
        }
        const uintptr_t r = buf[len - 1];
        g_free(buf);
        return r;
    }
}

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
