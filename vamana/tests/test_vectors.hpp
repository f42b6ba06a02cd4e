#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantu::vamana_test {

// n rows of `dims` floats in [-1, 1) from a fixed linear congruential sequence.
inline std::vector<float> random_vectors(std::size_t n, std::size_t dims, std::uint64_t seed = 1) {
    std::vector<float> out(n * dims);
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (float& f : out) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        f = static_cast<float>(static_cast<double>(state >> 40) / double(1ull << 23) - 1.0);
    }
    return out;
}

}  // namespace vantu::vamana_test
