#pragma once
// The bottom layer of the run loop: one epoll set holding a wake-up eventfd, a timerfd and the file
// descriptors of the sources the loop currently serves. The epoll descriptor itself is the loop's
// pollable fd, so another event loop can watch it.
//
// Threading: the Pump belongs to its loop's thread, except Waker::wake(), which any thread may
// call.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plat/clock.h"
#include "plat/unique_fd.h"

namespace plat::detail {

// The eventfd that wakes a loop. Shared with clock listeners and signal sources, which may outlive
// the loop: waking a loop that is gone then writes to a descriptor nobody reads, which is harmless.
class Waker {
  public:
    Waker();
    // Thread-safe, async-signal-safe.
    void wake() const noexcept;
    void drain() const noexcept;
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

class Pump {
  public:
    struct Event {
        int fd;
        std::uint32_t events;  // epoll flags
    };
    struct WaitResult {
        bool woken = false;         // the eventfd was signalled (and has been drained)
        bool timerExpired = false;  // the timerfd expired (and has been drained)
        std::vector<Event> events;  // other descriptors
    };

    // Throws std::system_error when the kernel refuses a descriptor.
    Pump();

    int pollFd() const { return epoll_.get(); }
    const std::shared_ptr<Waker>& waker() const { return waker_; }

    // Sets the epoll interest of `fd` from `previous` to `events` (0 = not watched). Returns the
    // errno of a failed epoll_ctl, 0 on success. Removing a descriptor that was already closed is
    // not an error.
    int setInterest(int fd, std::uint32_t events, std::uint32_t previous);

    // Arms the timerfd for an absolute time on the steady (monotonic) clock, or disarms it. Does
    // nothing when the time equals the armed one.
    void armTimer(std::optional<TimePoint> when);

    // Waits at most `timeoutMs` (-1: no limit). EINTR counts as an empty wait.
    void wait(int timeoutMs, WaitResult& out);

  private:
    UniqueFd epoll_;
    UniqueFd timer_;
    std::shared_ptr<Waker> waker_;
    std::optional<TimePoint> armed_;
};

}  // namespace plat::detail
