#pragma once
// Time source of run loops and timers. Production code uses the steady system clock; tests inject
// a ManualClock and advance it, so timed behaviour is tested without sleeping.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Seconds as the system states its delays (2.0, 0.1) to a Duration.
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Manual clocks call these when time jumps, so loops waiting on them re-evaluate their timers.
    // Thread-safe.
    using Listener = std::function<void()>;
    virtual void addListener(const void* owner, Listener listener);
    virtual void removeListener(const void* owner);

    // The steady system clock, shared by every loop that is not given another.
    static std::shared_ptr<Clock> system();

  protected:
    void notifyListeners();

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<const void*, Listener>> listeners_;
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
    TimePoint now() const override;
    // Moves time forward and wakes every run loop using this clock; due timers fire on the loop's
    // thread at its next iteration.
    void advance(Duration by);

  private:
    mutable std::mutex timeMutex_;
    TimePoint now_;
};

}  // namespace plat
