#pragma once
// The bounded waits every test uses: a condition checked until it holds or a time limit passes,
// either by polling (waitFor) or by serving a run loop between checks (runUntil). Tests never
// sleep a fixed time. Each wait is bounded in time and in rounds (a backstop for a clock that
// does not move or a loop that returns at once forever).

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "plat/run_loop.h"

namespace testsupport {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);
inline constexpr std::uint64_t kMaxWaitRounds = 10'000'000;

// Checks `done` until it holds or `limit` passes, pausing `interval` between checks (a polling
// interval, not a wait for an outcome). Returns done()'s last answer: `done` is not called again
// after it held, so it may act (connect, take a lock) as well as look.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    for (std::uint64_t round = 0;
         round < kMaxWaitRounds && !(held = done()) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        std::this_thread::sleep_for(interval);
    }
    return held;
}

// Serves `loop` in `mode`, at most `slice` a turn, until `done` holds or `limit` passes. Returns
// done()'s last answer, as waitFor does.
inline bool runUntil(plat::RunLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = kWaitLimit,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(10),
                     const plat::Mode& mode = plat::kDefaultRunLoopMode) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    for (std::uint64_t round = 0;
         round < kMaxWaitRounds && !(held = done()) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        loop.runOnce(mode, slice);
    }
    return held;
}

// The same on the current thread's run loop.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = kWaitLimit) {
    return runUntil(plat::RunLoop::current(), done, limit);
}

}  // namespace testsupport
