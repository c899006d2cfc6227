// Reproducible test signals.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace quillmere::testing {

// Uniform noise in [-1, 1) from a fixed seed.
inline std::vector<double> noise(std::size_t length, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> x(length);
    for (auto& v : x) v = dist(rng);
    return x;
}

}  // namespace quillmere::testing
