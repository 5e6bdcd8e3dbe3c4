#pragma once
// Paired timing of the system and its baseline: rounds that run both, alternating which goes
// first, and a report of the medians, their ratio and the spread of the per-round ratios.
// The figure judged is the median of the per-round ratios: each round compares the two sides
// under the same machine conditions, so a drift of the machine's speed between rounds (large on
// virtual machines) cancels, where it does not in the ratio of the overall medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `system` and `baseline` each do one operation. `untimed`, when given, runs after each
// operation outside the timing (to release what the operation left for its caller). Returns the
// median of the per-round ratios.
inline double paired(const char* what, int rounds, int perRound,
                     const std::function<void()>& system, const std::function<void()>& baseline,
                     double goal, const std::function<void()>& untimed = nullptr) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> systemTimes;
    std::vector<double> baselineTimes;
    std::vector<double> ratios;
    auto time = [&](const std::function<void()>& op, std::vector<double>& all) {
        std::vector<double> round;
        for (int i = 0; i < perRound; ++i) {
            const auto start = Clock::now();
            op();
            round.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (untimed) {
                untimed();
            }
        }
        all.insert(all.end(), round.begin(), round.end());
        return median(round);
    };
    for (int r = 0; r < rounds; ++r) {
        double s = 0;
        double b = 0;
        if (r % 2 == 0) {
            s = time(system, systemTimes);
            b = time(baseline, baselineTimes);
        } else {
            b = time(baseline, baselineTimes);
            s = time(system, systemTimes);
        }
        ratios.push_back(s / b);
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    std::printf(
        "%s: system %.3f ms, baseline %.3f ms (medians of %d, ratio %.3fx); per-round ratio "
        "min %.3f / median %.3fx / max %.3f; goal <= %.2fx: %s\n",
        what, median(systemTimes), median(baselineTimes), rounds * perRound,
        median(systemTimes) / median(baselineTimes), ratios.front(), ratio, ratios.back(), goal,
        ratio <= goal ? "met" : "NOT met");
    return ratio;
}

}  // namespace bench
