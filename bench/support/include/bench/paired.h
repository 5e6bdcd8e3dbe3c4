#pragma once
// Paired timing of the system and its baseline: rounds that run both, alternating which goes
// first, and a report of each side's times and of the per-round ratios, each with its spread.
// The figure judged is the median of the per-round ratios: each round compares the two sides
// under the same machine conditions, so a drift of the machine's speed between rounds (large on
// virtual machines) cancels, where it does not in the ratio of the overall medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/spread.h"

namespace bench {

// Runs both sides of one round, `system` first in even rounds and `baseline` first in odd ones.
inline void inTurn(int round, const std::function<void()>& system,
                   const std::function<void()>& baseline) {
    if (round % 2 == 0) {
        system();
        baseline();
    } else {
        baseline();
        system();
    }
}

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
    const Spread ratio = spreadOf(ratios);
    const Spread s = spreadOf(systemTimes);
    const Spread b = spreadOf(baselineTimes);
    std::printf("%s, ms over %d rounds of %d\n", what, rounds, perRound);
    std::printf("  system:   %s\n", describe(s, 3).c_str());
    std::printf("  baseline: %s\n", describe(b, 3).c_str());
    std::printf("%s: per-round ratio %s, ratio of medians %.3fx; goal <= %.2fx: %s\n", what,
                describe(ratio, 3).c_str(), s.median / b.median, goal,
                ratio.median <= goal ? "met" : "NOT met");
    return ratio.median;
}

}  // namespace bench
