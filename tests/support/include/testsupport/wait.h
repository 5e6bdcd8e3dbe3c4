#pragma once
// Bounded waits on a condition: tests never sleep a fixed time.

#include <chrono>
#include <functional>
#include <thread>

#include "plat/run_loop.h"

namespace testsupport {

// Checks `done` until it holds or `limit` passes, pausing `interval` between checks (a polling
// interval, not a wait for an outcome). Returns done().
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5),
                    std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(interval);
    }
    return done();
}

// Serves `loop` in `mode`, at most `slice` a turn, until `done` holds or `limit` passes. Returns
// done().
inline bool runUntil(plat::RunLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5),
                     std::chrono::milliseconds slice = std::chrono::milliseconds(20),
                     const plat::Mode& mode = plat::kDefaultRunLoopMode) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce(mode, slice);
    }
    return done();
}

// The same on the current thread's run loop.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return runUntil(plat::RunLoop::current(), done, limit);
}

}  // namespace testsupport
