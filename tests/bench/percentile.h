// The answer-time figures the load benchmarks report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillmere::testing {

// The value below which the fraction `p` of the samples lie (nearest rank); 0 without samples.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace quillmere::testing
