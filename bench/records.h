// Records filled the way the benchmarks need them: n pairs whose names and
// values are 16-character texts, distinct from each other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "callhome.h"

namespace callhome_bench {

// Generates numbered texts once, so that filling a record costs no formatting, then copies them
// pair by pair into either kind of library record. Both fill functions index values by names'
// size, so the two vectors must stay equally long.
struct PairTexts {
    std::vector<std::string> names;
    std::vector<std::string> values;
};

inline PairTexts pair_texts(uint32_t n)
{
    PairTexts t;
    t.names.reserve(n);
    t.values.reserve(n);
    char buf[32];
    for (uint32_t i = 0; i < n; ++i) {
        // Five letters and eleven padded digits make 16: 7 gives "name_00000000007". A uint32_t
        // has at most ten digits, so no index widens the text.
        std::snprintf(buf, sizeof buf, "name_%011u", i);
        t.names.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "value%011u", i);
        t.values.emplace_back(buf);
    }
    return t;
}

inline callhome_info *alert_with_pairs(const PairTexts &t)
{
    callhome_info *info = callhome_info_initialize("BENCH_ALERT");
    for (size_t i = 0; i < t.names.size(); ++i) {
        callhome_add_info(info, t.names[i].c_str(), t.values[i].c_str());
    }
    return info;
}

inline callhome_serv_info *serv_info_with_pairs(const PairTexts &t)
{
    callhome_serv_info *info = callhome_serv_info_initialize("bench_service_information");
    for (size_t i = 0; i < t.names.size(); ++i) {
        callhome_add_serv_info_nv_pair(info, t.names[i].c_str(), t.values[i].c_str());
    }
    return info;
}

} // namespace callhome_bench
