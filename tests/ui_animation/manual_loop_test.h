#pragma once
// The animation tests' loop: each test body runs on a run loop of a thread of its own, timed by
// a manual clock, so steps and frames come only when the test moves the clock.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "plat/clock.h"
#include "plat/run_loop.h"

namespace uitest {

class ManualLoopTest : public ::testing::Test {
  protected:
    template <class Body>
    void onLoop(Body body) {
        std::thread([&] {
            auto& loop = plat::RunLoop::current();
            loop.setClock(clock_);
            body(loop);
        }).join();
    }
    // Lets the loop handle what is due now (a zero wait: never blocks).
    static void settle(plat::RunLoop& loop) {
        for (int i = 0; i < 10 && loop.runOnce(plat::kDefaultRunLoopMode); ++i) {
        }
    }
    void advance(plat::RunLoop& loop, plat::Duration by) {
        clock_->advance(by);
        settle(loop);
    }

    std::shared_ptr<plat::ManualClock> clock_ = std::make_shared<plat::ManualClock>();
};

}  // namespace uitest
