#pragma once
// TimedAnimation: a value moved from 0 to 1 over a fixed duration on an ease-in-ease-out curve,
// for slides and fades of the popover's views.
//
//   start()   from the beginning: step(0) at once, then about 60 steps a second on a timer of
//             the platform run loop in the common modes (so on the loop's clock: tests advance
//             a manual clock), each with the eased progress; the last step is exactly step(1),
//             then done() runs and no timer is left. start() while running starts over.
//   finish()  when running: step(1) and done() at once.
//   stop()    when running: ends it where it is; done() does not run.
// Destroying a running animation stops it. step and done may destroy or restart the animation.
//
// Threading: the thread of its loop (the main thread) only. A timer runs only while animating.

#include <functional>
#include <memory>

#include "plat/clock.h"
#include "plat/run_loop.h"

namespace velt::ui {

class TimedAnimation {
  public:
    using Step = std::function<void(double progress)>;

    // `loop`: nullptr for the main run loop; it must outlive the animation.
    TimedAnimation(double seconds, Step step, std::function<void()> done = {},
                   plat::RunLoop* loop = nullptr);
    ~TimedAnimation();
    TimedAnimation(const TimedAnimation&) = delete;
    TimedAnimation& operator=(const TimedAnimation&) = delete;

    void start();
    void finish();
    void stop();
    bool isRunning() const { return timer_ != nullptr; }
    double duration() const { return seconds_; }

    // The ease-in-ease-out curve (the cubic Bézier through (0.42, 0) and (0.58, 1)) at `t`
    // (clamped to 0-1).
    static double easeInEaseOut(double t);

  private:
    void fire();

    double seconds_;
    Step step_;
    std::function<void()> done_;
    plat::RunLoop& loop_;
    plat::TimePoint start_{};
    std::unique_ptr<plat::Timer> timer_;
    // Tells a step or completion that destroyed or restarted the animation from the one that
    // is running.
    std::shared_ptr<int> run_;
};

}  // namespace velt::ui
