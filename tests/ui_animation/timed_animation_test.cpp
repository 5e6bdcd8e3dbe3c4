/*
 * Tests TimedAnimation, which reports eased progress from 0 to 1 to a step callback over a set
 * duration on the manual loop, then calls a completion. start reports 0.0 at once and then ticks
 * on the loop about sixty times a second. stop ends it silently, finish jumps to 1.0 and
 * completes, and a start while running begins again. The last test has a step or the completion
 * destroy or restart the animation.
 */
#include "ui/TimedAnimation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "manual_loop_test.h"
#include "plat/run_loop.h"

namespace {

using velt::ui::TimedAnimation;

using TimedAnimationTest = uitest::ManualLoopTest;

TEST_F(TimedAnimationTest, StepsFromZeroToExactlyOneOnTheEasedCurveThenCompletesOnce) {
    onLoop([&](plat::RunLoop& loop) {
        std::vector<double> steps;
        int done = 0;
        TimedAnimation animation(
            0.25, [&](double p) { steps.push_back(p); }, [&] { ++done; }, &loop);
        animation.start();
        ASSERT_EQ(steps, std::vector<double>{0.0});
        EXPECT_TRUE(animation.isRunning());
        for (int frame = 0; frame < 30 && animation.isRunning(); ++frame) {
            // 16,667 µs is about a 60th of a second, so 0.25 s takes about 15 ticks; with the 0.0
            // step from start that fits the 14 to 17 steps allowed below.
            advance(loop, std::chrono::microseconds(16'667));
        }
        EXPECT_FALSE(animation.isRunning());
        EXPECT_EQ(done, 1);
        // About 60 steps a second, rising, ending on 1 exactly.
        EXPECT_GE(steps.size(), 14u);
        EXPECT_LE(steps.size(), 17u);
        // The last step is 1.0 exactly, not a near value from the clock.
        EXPECT_DOUBLE_EQ(steps.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
        // Ease in and out: slow at both ends, half way at half time.
        EXPECT_LT(TimedAnimation::easeInEaseOut(0.1), 0.1);
        EXPECT_GT(TimedAnimation::easeInEaseOut(0.9), 0.9);
        EXPECT_NEAR(TimedAnimation::easeInEaseOut(0.5), 0.5, 1e-6);
        // Nothing runs afterwards.
        advance(loop, std::chrono::seconds(1));
        EXPECT_EQ(done, 1);
    });
}

TEST_F(TimedAnimationTest, StopSkipsTheCompletionFinishJumpsToTheEndAndStartBeginsAgain) {
    onLoop([&](plat::RunLoop& loop) {
        std::optional<double> last;
        int done = 0;
        TimedAnimation animation(
            0.25, [&](double p) { last = p; }, [&] { ++done; }, &loop);
        animation.start();
        // Stopped 100 ms into 250 ms: later clock moves report nothing and never complete.
        advance(loop, std::chrono::milliseconds(100));
        animation.stop();
        const double stoppedAt = *last;
        advance(loop, std::chrono::seconds(1));
        EXPECT_EQ(*last, stoppedAt);
        EXPECT_EQ(done, 0);
        animation.finish();  // not running: nothing
        EXPECT_EQ(done, 0);

        animation.start();
        EXPECT_EQ(*last, 0.0);
        advance(loop, std::chrono::milliseconds(50));
        // A second start mid-run reports 0.0 again at once.
        animation.start();  // over again, from the beginning
        EXPECT_EQ(*last, 0.0);
        // finish while running reports 1.0, completes once and leaves the animation stopped.
        animation.finish();
        EXPECT_EQ(*last, 1.0);
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(animation.isRunning());
    });
}

TEST_F(TimedAnimationTest, AStepOrCompletionMayDestroyOrRestartTheAnimation) {
    onLoop([&](plat::RunLoop& loop) {
        // Destroyed by its last step: the completion does not run on a gone object.
        int done = 0;
        // The optional lives on the heap so that the step callback can destroy the animation
        // through it while it runs.
        auto gone = std::make_unique<std::optional<TimedAnimation>>();
        gone->emplace(
            0.1,
            [&](double p) {
                if (p == 1.0) {
                    gone->reset();
                }
            },
            [&] { ++done; }, &loop);
        (*gone)->start();
        // 200 ms covers the 100 ms duration, so the final 1.0 step runs and resets the optional
        // before any completion could follow.
        advance(loop, std::chrono::milliseconds(200));
        EXPECT_FALSE(gone->has_value());
        EXPECT_EQ(done, 0);

        // Restarted by its completion: it runs again, and completes again.
        int rounds = 0;
        std::unique_ptr<TimedAnimation> again;
        again = std::make_unique<TimedAnimation>(
            0.1, [](double) {},
            [&] {
                if (++rounds < 3) {
                    // Restarting from inside the completion begins a new 0.1 s round; the third
                    // completion does not restart, so rounds ends at 3 with the animation stopped.
                    again->start();
                }
            },
            &loop);
        again->start();
        // At most 100 moves of 20 ms, two seconds in all, enough for three rounds of about five
        // moves each.
        for (int i = 0; i < 100 && rounds < 3; ++i) {
            advance(loop, std::chrono::milliseconds(20));
        }
        EXPECT_EQ(rounds, 3);
        EXPECT_FALSE(again->isRunning());
    });
}

}  // namespace
