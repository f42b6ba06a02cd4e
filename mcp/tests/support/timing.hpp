#pragma once

// Figures of timed runs in the server tests.

#include <algorithm>
#include <vector>

namespace vantu::mcp::testing {

// The middle of the times, in milliseconds; 0 for none.
inline double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace vantu::mcp::testing
