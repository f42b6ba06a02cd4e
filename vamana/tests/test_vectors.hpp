#pragma once

#include <cmath>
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

// Unit vectors in `clusters` Gaussian groups of `per_cluster` rows, group by
// group: a random unit centre plus noise of `spread` per coordinate, scaled
// back to unit length.
inline std::vector<float> clustered_vectors(std::size_t clusters, std::size_t per_cluster, std::size_t dims,
                                            float spread, std::uint64_t seed = 1) {
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 7;
    const auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / double(1ull << 53);
    };
    const auto gaussian = [&] {
        return static_cast<float>(std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()));
    };
    const auto unit = [&](float* row) {
        double norm = 0;
        for (std::size_t d = 0; d < dims; ++d) norm += double(row[d]) * row[d];
        const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (std::size_t d = 0; d < dims; ++d) row[d] *= scale;
    };
    std::vector<float> out(clusters * per_cluster * dims), centre(dims);
    for (std::size_t c = 0; c < clusters; ++c) {
        for (float& x : centre) x = gaussian();
        unit(centre.data());
        for (std::size_t i = 0; i < per_cluster; ++i) {
            float* row = out.data() + (c * per_cluster + i) * dims;
            for (std::size_t d = 0; d < dims; ++d) row[d] = centre[d] + spread * gaussian();
            unit(row);
        }
    }
    return out;
}

}  // namespace vantu::vamana_test
