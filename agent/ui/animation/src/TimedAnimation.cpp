/*
 * Drives eased 0-to-1 progress on the run loop: start() records the loop clock's time and arms a
 * frame timer, each firing derives progress from elapsed clock time rather than from a frame
 * count, and finish() delivers the final step and completion. A fresh shared token per run lets
 * the code notice a callback that destroyed or restarted the animation.
 */
#include "ui/TimedAnimation.h"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>
#include <chrono>

namespace velt::ui {

namespace {

// About 1/60 s; the first firing comes one interval after start(), since step(0) runs inside
// start().
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

}  // namespace

double TimedAnimation::easeInEaseOut(double t) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

TimedAnimation::TimedAnimation(double seconds, Step step, std::function<void()> done,
                               plat::RunLoop* loop)
    : seconds_(std::max(seconds, 0.0)),
      step_(std::move(step)),
      done_(std::move(done)),
      loop_(loop != nullptr ? *loop : plat::RunLoop::main()) {}

TimedAnimation::~TimedAnimation() = default;

void TimedAnimation::start() {
    stop();
    start_ = loop_.clock()->now();
    run_ = std::make_shared<int>(0);
    timer_ = loop_.addTimer(
        kFrameInterval, kFrameInterval, [this](plat::Timer&) { fire(); },
        plat::kCommonRunLoopModes);
    // If step_ destroys or restarts the animation, run_ is reset or replaced, so this weak copy
    // expires and nothing more touches the object.
    const std::weak_ptr<int> run = run_;
    if (step_) {
        step_(0.0);
    }
    // A zero or negative duration (stored as 0) finishes at once instead of waiting for a firing.
    if (!run.expired() && seconds_ <= 0.0) {
        finish();
    }
}

void TimedAnimation::fire() {
    const double elapsed = std::chrono::duration<double>(loop_.clock()->now() - start_).count();
    // With seconds_ 0.3 and elapsed 0.15, the step gets easeInEaseOut(0.5), which is 0.5 since the
    // curve is symmetric.
    if (elapsed >= seconds_) {
        finish();
        return;
    }
    if (step_) {
        step_(easeInEaseOut(elapsed / seconds_));
    }
}

void TimedAnimation::finish() {
    if (!timer_) {
        return;
    }
    stop();
    // stop() cleared run_, so a new token is needed to watch the final step.
    const std::weak_ptr<int> run = run_ = std::make_shared<int>(0);
    if (step_) {
        step_(1.0);
    }
    // The last step may have started the animation again: that run's completion is its own.
    if (run.expired() || timer_) {
        return;
    }
    if (done_) {
        done_();
    }
}

void TimedAnimation::stop() {
    timer_.reset();
    run_.reset();
}

}  // namespace velt::ui
