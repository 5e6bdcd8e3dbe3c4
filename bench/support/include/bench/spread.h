#pragma once
// The spread of a series of samples, printed beside every ratio a benchmark reports.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
    double min = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> samples) {
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    return {samples.front(), at(0.5), at(0.99), samples.back()};
}

// "median 12.3 (min 10.1, p99 20.0, max 31.2)".
inline std::string describe(const Spread& s, int decimals = 1) {
    char text[160];
    std::snprintf(text, sizeof text, "median %.*f (min %.*f, p99 %.*f, max %.*f)", decimals,
                  s.median, decimals, s.min, decimals, s.p99, decimals, s.max);
    return text;
}

}  // namespace bench
