// Quantiles of the per-round figures the paired harnesses report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace callhome_bench {

// The q-quantile (0 to 1) of `v`, interpolated between neighbours.
inline double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

} // namespace callhome_bench
