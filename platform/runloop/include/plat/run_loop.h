#pragma once
// RunLoop: one per thread, made on first use of current().
//
// A loop serves sources: file descriptors, timers, version-0 sources (signalled from any thread,
// handled on the loop's thread) and posted closures. Every source belongs to one or more named
// modes. run(mode, ...) serves only the sources of that mode; a source registered in another mode
// waits until the loop runs in one of its modes. kCommonRunLoopModes is a set of modes (the default
// mode, plus any added with addCommonMode()); a source added "in the common modes" is in each of
// them. Runs nest: a handler may call run() again in a restricted mode; stop() ends only the
// innermost run.
//
// Threading: a RunLoop object belongs to its thread. Only post(), wakeUp(), stop(),
// Signal::signal() and pollFd() may be used from other threads. Source handles (FdSource, Timer,
// Signal, PerformHandle) are RAII: destroying one removes the source; they must be destroyed on
// the loop's thread.
//
// Integration with other event loops (Qt): pollFd() is readable whenever the loop has work ready
// (a posted closure, a signalled source, a due timer, a ready fd); the host then calls
// runOnce(mode, 0s) on this thread. Between the host's passes pollFd() reflects the default mode's
// sources, or those of the mode given to setHostMode(): a host that runs a loop of its own inside
// one of our handlers (a modal dialog) sets the mode it serves meanwhile, so pollFd() does not
// stay readable for work of a mode that must wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/clock.h"

namespace plat {

using Mode = std::string;
inline const Mode kDefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline const Mode kCommonRunLoopModes = "kCFRunLoopCommonModes";

class RunLoop;

// A registered source. Destroying the handle unregisters it.
class RunLoopSource {
  public:
    virtual ~RunLoopSource() = default;
    RunLoopSource(const RunLoopSource&) = delete;
    RunLoopSource& operator=(const RunLoopSource&) = delete;
    // Adds the source to another mode of its loop (or to the common modes).
    virtual void addMode(const Mode& mode) = 0;
    // Stops the source for good (the handle stays valid, but the callback never runs again).
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;

  protected:
    RunLoopSource() = default;
};

// EPOLLIN / EPOLLOUT style flags.
enum FdEvents : std::uint32_t { kReadable = 1, kWritable = 2, kHangUp = 4, kError = 8 };

class FdSource : public RunLoopSource {};
class Timer : public RunLoopSource {
  public:
    // Moves the next fire date (a repeating timer continues from there).
    virtual void setFireDate(TimePoint when) = 0;
    virtual TimePoint fireDate() const = 0;
};
// Version-0 source: signal() marks it pending from any thread and wakes the loop; the handler runs
// once per handling on the loop's thread (several signals before handling collapse into one).
class Signal : public RunLoopSource {
  public:
    virtual void signal() = 0;
};

class RunLoop {
  public:
    enum class RunResult { Finished, Stopped, TimedOut, HandledSource };

    // The calling thread's loop, created on first use.
    static RunLoop& current();
    // The main thread's loop: the loop of the thread that first called main() (every program calls
    // it first thing in main()).
    static RunLoop& main();
    // True when called on this loop's thread.
    bool isCurrent() const;

    // Injects a clock (tests). Must be called before timers are added.
    void setClock(std::shared_ptr<Clock> clock);
    const std::shared_ptr<Clock>& clock() const;

    std::unique_ptr<FdSource> addFd(int fd, std::uint32_t events,
                                    std::function<void(std::uint32_t events)> handler,
                                    const Mode& mode = kDefaultRunLoopMode);
    // First fire `after` from now; repeats every `interval` when given (a repeating timer that fell
    // behind fires once and is rescheduled from now).
    std::unique_ptr<Timer> addTimer(Duration after, std::optional<Duration> interval,
                                    std::function<void(Timer&)> handler,
                                    const Mode& mode = kDefaultRunLoopMode);
    std::unique_ptr<Signal> addSignal(std::function<void()> handler,
                                      const Mode& mode = kDefaultRunLoopMode);

    // Runs `work` once after `delay` in the given modes. Cancel by destroying or resetting the
    // handle; release() lets it run without keeping a handle.
    class PerformHandle {
      public:
        PerformHandle() = default;
        explicit PerformHandle(std::unique_ptr<Timer> t) : timer_(std::move(t)) {}
        void cancel() { timer_.reset(); }
        bool isPending() const { return timer_ && timer_->isValid(); }
        void release();

      private:
        std::unique_ptr<Timer> timer_;
    };
    [[nodiscard]] PerformHandle performAfter(Duration delay, std::function<void()> work,
                                             const std::vector<Mode>& modes = {
                                                 kDefaultRunLoopMode});

    // Runs `work` on this loop's thread, in FIFO order, in whatever mode the loop is running
    // (posted work is in every mode). Thread-safe; wakes the loop only when its queue was empty.
    void post(std::function<void()> work);

    // Serves sources of `mode` until stop(), until `timeout` passes, or (returnAfterSourceHandled)
    // after the first source handled. Finished means the mode has no sources and nothing is posted.
    RunResult run(const Mode& mode, std::optional<Duration> timeout = std::nullopt,
                  bool returnAfterSourceHandled = false);
    // Serves the default mode until stop().
    void run() { run(kDefaultRunLoopMode); }
    // Handles what is ready now (or within `wait`), in `mode`; true when anything was handled.
    bool runOnce(const Mode& mode = kDefaultRunLoopMode, Duration wait = Duration::zero());
    // Ends the innermost run(). Thread-safe.
    void stop();
    void wakeUp();

    // Adds a mode to the common modes.
    void addCommonMode(const Mode& mode);
    // The mode of the innermost run, nullopt when not running.
    std::optional<Mode> currentMode() const;

    int pollFd() const;
    // The mode pollFd() reflects while no run of this loop waits; nullopt: the default mode (or
    // the mode of the run whose handler the host's loop is nested in).
    void setHostMode(std::optional<Mode> mode);

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    class Impl;

  private:
    RunLoop();
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat
