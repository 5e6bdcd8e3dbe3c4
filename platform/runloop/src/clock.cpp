#include "plat/clock.h"

#include <algorithm>

namespace plat {

namespace {

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

void Clock::addListener(const void* owner, Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.emplace_back(owner, std::move(listener));
}

void Clock::removeListener(const void* owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [owner](const auto& entry) { return entry.first == owner; });
}

// Listeners run under the lock, so once removeListener() returns none of the owner's listeners is
// running or will run. Listeners must therefore not call back into this clock's listener list.
void Clock::notifyListeners() {
    std::lock_guard lock(mutex_);
    for (const auto& [owner, listener] : listeners_) {
        listener();
    }
}

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

TimePoint ManualClock::now() const {
    std::lock_guard lock(timeMutex_);
    return now_;
}

void ManualClock::advance(Duration by) {
    {
        std::lock_guard lock(timeMutex_);
        now_ += by;
    }
    notifyListeners();
}

}  // namespace plat
