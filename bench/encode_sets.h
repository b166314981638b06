// The records the encoding benchmarks work on, and the operations timed
// on them: kinds, sizes and heap states, the bare walk, the measuring walk,
// the floor, copy+g_malloc and the encoder itself (see encode_bench.cpp for
// what each is). Shared by the Google Benchmark suite and the paired-rounds
// harness (encode_pairs.cpp), so that both time the same things.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <glib.h>

#include "callhome.h"
#include "records.h"

namespace callhome_bench {
namespace encode_sets {

inline constexpr uint32_t kPairCounts[] = {2, 16, 256, 4096};
inline constexpr size_t kColdSetBytes = size_t{64} << 20;

enum class Kind { Alert, ServInfo };
enum class Heap { Hot, Scattered, Cold };

inline const char *kind_name(Kind k) { return k == Kind::Alert ? "alert" : "serv_info"; }
inline const char *heap_name(Heap h)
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

inline Subject subject_of(Kind kind, void *record)
{
    if (kind == Kind::Alert) {
        const auto *info = static_cast<const callhome_info *>(record);
        return {info->info_list, info};
    }
    const auto *info = static_cast<const callhome_serv_info *>(record);
    return {info->nv_list, info};
}

inline void *new_record(Kind kind)
{
    if (kind == Kind::Alert) {
        return callhome_info_initialize("BENCH_ALERT");
    }
    return callhome_serv_info_initialize("bench_service_information");
}

inline void add_pair(Kind kind, void *record, const PairTexts &t, size_t i)
{
    if (kind == Kind::Alert) {
        callhome_add_info(static_cast<callhome_info *>(record), t.names[i].c_str(),
                          t.values[i].c_str());
    } else {
        callhome_add_serv_info_nv_pair(static_cast<callhome_serv_info *>(record),
                                       t.names[i].c_str(), t.values[i].c_str());
    }
}

inline Set *build_set(Kind kind, Heap heap, uint32_t n)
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

inline Set &set_of(Kind kind, Heap heap, uint32_t n)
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

inline const char *op_name(Op op)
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

} // namespace encode_sets
} // namespace callhome_bench
