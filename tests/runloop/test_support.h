#pragma once
// Helpers for run-loop tests: a fresh loop per test (on a thread of its own, so no test sees
// another's sources or clock), fd polling, and the shared bounded wait.

#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "plat/run_loop.h"
#include "testsupport/wait.h"

namespace plat::testing {

// Runs `body` on a new thread with that thread's (new) run loop, and joins it.
inline void withFreshLoop(const std::function<void(RunLoop&)>& body) {
    std::thread t([&] { body(RunLoop::current()); });
    t.join();
}

using testsupport::runUntil;

// True when `fd` is readable within `timeout`.
inline bool readable(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN);
}

}  // namespace plat::testing
