/*
 * Drives BasicArrayAnimator<std::string> through its frame cycle on the manual loop of
 * ManualLoopTest. Each test gives the animator a frame list, a total duration and a repeat flag
 * through setObjects, then calls start. It then moves the clock by whole or partial intervals and
 * lets the loop settle before reading currentObject or currentIndex. The tests cover frame order
 * and wrap-around, stop versus reset, empty and negative input, a single non-repeating pass,
 * observer notices, and firing in a mode added to the common modes.
 */
#include "ui/ArrayAnimator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_loop_test.h"
#include "plat/clock.h"
#include "plat/run_loop.h"

namespace {

using velt::ui::BasicArrayAnimator;

// Every test runs its animator on a loop of a thread of its own, timed by a manual clock: frames
// advance only when the test moves the clock.
class ArrayAnimatorTest : public uitest::ManualLoopTest {
  protected:
    using Animator = BasicArrayAnimator<std::string>;
};

// The menu-bar icon's frames: left, ellipsis, middle, ellipsis, right, ellipsis, middle, ellipsis.
const std::vector<std::string> kMenubarFrames = {"L", "L", "L", "L", "E", "M", "M", "M", "M", "E",
                                                 "R", "R", "R", "R", "E", "M", "M", "M", "M", "E"};

TEST_F(ArrayAnimatorTest, ShowsTwentyFramesInTwoSecondsInOrderAndStartsOver) {
    onLoop([&](plat::RunLoop& loop) {
        Animator animator(&loop);
        animator.setObjects(kMenubarFrames, 2.0, true);
        // The interval is the duration split over the frames: 2.0 s / 20 frames = 0.1 s per frame.
        EXPECT_EQ(animator.interval(), plat::seconds(0.1));
        EXPECT_EQ(animator.currentObject(), "L");
        std::vector<std::optional<std::int64_t>> announced;
        auto token = animator.addObserver("currentObject", {}, [&](const plat::KeyValueChange& c) {
            // The new value is read as an integer: the test expects the index that became current,
            // not the frame string.
            announced.push_back(c.newValue.intValue());
        });

        animator.start();
        EXPECT_TRUE(animator.isAnimating());
        // The first firing is due at once, but runs from the loop, not inside start().
        EXPECT_EQ(animator.currentIndex(), 0u);
        settle(loop);
        std::vector<std::string> seen = {animator.currentObject()};
        // 24 steps after the settled first frame give 25 frames: all 20 in order, then the first 5
        // again after the wrap.
        for (int i = 1; i < 25; ++i) {
            // Just short of the step: nothing moves.
            advance(loop, plat::seconds(0.1) - std::chrono::milliseconds(1));
            ASSERT_EQ(seen.back(), animator.currentObject()) << "early at step " << i;
            // The last millisecond completes exactly one interval, so each pass moves the animator
            // by exactly one frame.
            advance(loop, std::chrono::milliseconds(1));
            seen.push_back(animator.currentObject());
        }
        std::vector<std::string> expected = kMenubarFrames;
        expected.insert(expected.end(), kMenubarFrames.begin(), kMenubarFrames.begin() + 5);
        EXPECT_EQ(seen, expected);
        // Observers hear of index changes only (frame 0 was current before the start).
        ASSERT_EQ(announced.size(), 24u);
        EXPECT_EQ(announced.front(), 1);
        // Step 19 lands on the last frame, index 19; step 20 wraps the index back to 0.
        EXPECT_EQ(announced[18], 19);
        EXPECT_EQ(announced[19], 0);
    });
}

TEST_F(ArrayAnimatorTest, StopKeepsTheFrameAndResetReturnsToTheFirst) {
    onLoop([&](plat::RunLoop& loop) {
        Animator animator(&loop);
        // Four frames over 0.4 s give 0.1 s steps; after the settled first frame, two steps reach
        // c.
        animator.setObjects({"a", "b", "c", "d"}, 0.4, true);
        animator.start();
        settle(loop);
        advance(loop, plat::seconds(0.1));
        advance(loop, plat::seconds(0.1));
        EXPECT_EQ(animator.currentObject(), "c");
        animator.stop();
        EXPECT_FALSE(animator.isAnimating());
        // Ten intervals pass after stop without moving the frame.
        advance(loop, plat::seconds(1.0));
        EXPECT_EQ(animator.currentObject(), "c");
        animator.reset();
        EXPECT_EQ(animator.currentObject(), "a");
        // A new start begins with the first frame again.
        animator.start();
        settle(loop);
        advance(loop, plat::seconds(0.1));
        EXPECT_EQ(animator.currentObject(), "b");
        // A second start while running makes no second timer (frames would come twice as fast).
        animator.start();
        advance(loop, plat::seconds(0.1));
        EXPECT_EQ(animator.currentObject(), "c");
    });
}

TEST_F(ArrayAnimatorTest, NoFramesOrNoDurationNeverStartsATimer) {
    onLoop([&](plat::RunLoop& loop) {
        Animator empty(&loop);
        empty.setObjects({}, 2.0, true);
        // With no frames the interval is zero, there is no current index, currentObject gives an
        // empty string and its key-value form is null.
        EXPECT_EQ(empty.interval(), plat::Duration::zero());
        EXPECT_FALSE(empty.currentIndex().has_value());
        EXPECT_EQ(empty.currentObject(), "");
        EXPECT_TRUE(empty.valueForKey("currentObject").isNull());
        empty.start();
        EXPECT_FALSE(empty.isAnimating());

        Animator negative(&loop);
        negative.setObjects({"a", "b"}, -3.0, true);
        // A negative duration is stored as 0.0, which keeps start from animating, yet the first
        // frame is still current.
        EXPECT_EQ(negative.duration(), 0.0);
        negative.start();
        EXPECT_FALSE(negative.isAnimating());
        EXPECT_EQ(negative.currentObject(), "a");
    });
}

TEST_F(ArrayAnimatorTest, WithoutRepeatOnePassIsShownThenItStopsAndResets) {
    onLoop([&](plat::RunLoop& loop) {
        Animator animator(&loop);
        // Three frames over 0.3 s without repeat: two steps show b and c, and the third ends the
        // pass instead of wrapping.
        animator.setObjects({"a", "b", "c"}, 0.3, false);
        animator.start();
        settle(loop);
        std::vector<std::string> seen = {animator.currentObject()};
        for (int i = 0; i < 2; ++i) {
            advance(loop, plat::seconds(0.1));
            seen.push_back(animator.currentObject());
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
        advance(loop, plat::seconds(0.1));
        EXPECT_FALSE(animator.isAnimating());
        EXPECT_EQ(animator.currentObject(), "a");
    });
}

TEST_F(ArrayAnimatorTest, NewFramesAreAnnouncedEvenAtTheSameIndex) {
    onLoop([&](plat::RunLoop& loop) {
        Animator animator(&loop);
        animator.setObjects({"light"}, 1.0, true);
        int changes = 0;
        auto token = animator.addObserver("currentObject", {},
                                          [&](const plat::KeyValueChange&) { ++changes; });
        // The index stays 0, so this notice comes from the frame list being replaced, not from an
        // index change.
        animator.setObjects({"dark"}, 1.0, true);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(animator.currentObject(), "dark");
    });
}

TEST_F(ArrayAnimatorTest, KeepsMovingWhileTheLoopServesAModalMode) {
    onLoop([&](plat::RunLoop& loop) {
        const plat::Mode modal = "ModalPanel";
        loop.addCommonMode(modal);
        Animator animator(&loop);
        animator.setObjects({"a", "b"}, 0.2, true);
        animator.start();
        // Only the modal mode runs here; one 0.1 s interval (two frames over 0.2 s) later it shows
        // b, so the timer fires in a mode added to the common modes.
        loop.runOnce(modal);
        EXPECT_EQ(animator.currentObject(), "a");
        clock_->advance(plat::seconds(0.1));
        loop.runOnce(modal);
        EXPECT_EQ(animator.currentObject(), "b");
    });
}

}  // namespace
