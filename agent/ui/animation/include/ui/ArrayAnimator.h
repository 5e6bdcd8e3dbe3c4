#pragma once
// ArrayAnimator: steps through an array of frames (icons or pixmaps) on a repeating timer of the
// platform run loop, duration / count apart, in the common modes so that the frames keep moving
// while a menu or a modal prompt serves the loop. The current frame is observable under the key
// "currentObject" (its value there is the frame's index, null without frames; the frame itself
// is currentObject()).
//
//   setObjects(frames, 2.0, true)  stores them (a negative duration counts as 0), then reset().
//   start()   when no timer runs and interval() is positive: a repeating timer whose first firing
//             comes at the loop's next pass (not inside start()), each firing showing the next
//             frame; the first firing after a reset shows the first frame.
//   stop()    drops the timer; the current frame stays.
//   reset()   the next firing starts over; the current frame becomes the first one.
//   interval() duration / count, 0 without frames.
// With repeat the frames go round until stop(); without it one pass is shown, then the animator
// stops and resets itself.
//
// Threading: the thread of its loop (the main thread) only. A timer runs only between start()
// and stop(): an animator at rest costs no wake-up.

#include <QIcon>
#include <QPixmap>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "plat/clock.h"
#include "plat/observable.h"
#include "plat/run_loop.h"

namespace velt::ui {

// What does not depend on the frames' type: the timer, the position, the observation.
class FrameSequencer : public plat::Observable {
  public:
    // `loop`: nullptr for the main run loop. Must outlive the sequencer.
    explicit FrameSequencer(plat::RunLoop* loop = nullptr);
    ~FrameSequencer() override;

    void start();
    void stop();
    void reset();
    plat::Duration interval() const;
    double duration() const { return duration_; }
    bool repeats() const { return repeat_; }
    bool isAnimating() const { return timer_ != nullptr; }
    // The index of the current frame; nullopt without frames.
    std::optional<std::size_t> currentIndex() const { return current_; }
    std::size_t frameCount() const { return count_; }

    plat::Value valueForKey(std::string_view key) const override;

  protected:
    void setSequence(std::size_t count, double duration, bool repeat);

  private:
    void fire();
    void show(std::optional<std::size_t> index);

    plat::RunLoop& loop_;
    std::size_t count_ = 0;
    double duration_ = 0;
    bool repeat_ = false;
    std::size_t next_ = 0;
    std::optional<std::size_t> current_;
    std::unique_ptr<plat::Timer> timer_;
};

template <class Frame>
class BasicArrayAnimator final : public FrameSequencer {
  public:
    using FrameSequencer::FrameSequencer;

    void setObjects(std::vector<Frame> frames, double duration, bool repeat) {
        frames_ = std::move(frames);
        setSequence(frames_.size(), duration, repeat);
    }
    // The current frame; a null frame without frames.
    Frame currentObject() const {
        const auto index = currentIndex();
        return index ? frames_[*index] : Frame();
    }
    const std::vector<Frame>& objects() const { return frames_; }

  private:
    std::vector<Frame> frames_;
};

// The menu-bar icon's animator.
using ArrayAnimator = BasicArrayAnimator<QIcon>;
// For images shown in a label.
using PixmapArrayAnimator = BasicArrayAnimator<QPixmap>;

}  // namespace velt::ui
