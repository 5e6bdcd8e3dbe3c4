#include "ui/ArrayAnimator.h"

#include <algorithm>

namespace velt::ui {

namespace {
constexpr std::string_view kCurrentObject = "currentObject";
}  // namespace

FrameSequencer::FrameSequencer(plat::RunLoop* loop)
    : loop_(loop != nullptr ? *loop : plat::RunLoop::main()) {}

FrameSequencer::~FrameSequencer() = default;

void FrameSequencer::setSequence(std::size_t count, double duration, bool repeat) {
    // New frames are a change of the current one even at the same index: one announcement
    // around all of it (nested will/did pairs announce once).
    willChangeValueForKey(kCurrentObject);
    count_ = count;
    duration_ = std::max(duration, 0.0);
    repeat_ = repeat;
    // The old timer's interval no longer fits the new frames; a running animation goes on with
    // the new ones.
    const bool running = timer_ != nullptr;
    timer_.reset();
    reset();
    if (running) {
        start();
    }
    didChangeValueForKey(kCurrentObject);
}

plat::Duration FrameSequencer::interval() const {
    if (count_ == 0) {
        return plat::Duration::zero();
    }
    return plat::seconds(duration_ / static_cast<double>(count_));
}

void FrameSequencer::start() {
    const plat::Duration step = interval();
    if (timer_ || step <= plat::Duration::zero()) {
        return;
    }
    timer_ = loop_.addTimer(
        plat::Duration::zero(), step, [this](plat::Timer&) { fire(); }, plat::kCommonRunLoopModes);
}

void FrameSequencer::stop() {
    timer_.reset();
}

void FrameSequencer::reset() {
    next_ = 0;
    show(count_ > 0 ? std::optional<std::size_t>(0) : std::nullopt);
}

void FrameSequencer::fire() {
    if (next_ >= count_) {
        // One pass without repeat, or the frames went away.
        stop();
        reset();
        return;
    }
    const std::size_t index = next_++;
    if (next_ == count_ && repeat_) {
        next_ = 0;
    }
    show(index);
}

void FrameSequencer::show(std::optional<std::size_t> index) {
    if (index == current_) {
        return;
    }
    willChangeValueForKey(kCurrentObject);
    current_ = index;
    didChangeValueForKey(kCurrentObject);
}

plat::Value FrameSequencer::valueForKey(std::string_view key) const {
    if (key == kCurrentObject && current_) {
        return plat::Value(static_cast<std::int64_t>(*current_));
    }
    return {};
}

}  // namespace velt::ui
