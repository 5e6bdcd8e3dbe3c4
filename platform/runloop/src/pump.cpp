/*
 * Implements the pump over epoll, an eventfd and a timerfd. The constructor puts the waker's
 * eventfd and the timerfd into the epoll set; setInterest turns each change of a source
 * descriptor's mask into one epoll_ctl call; armTimer programs the timerfd with an absolute
 * monotonic deadline; wait sorts what epoll reports into wake-ups, timer expiry and source events.
 */
#include "pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace plat::detail {

namespace {

// Any negative return becomes a std::system_error carrying errno, so epoll_ctl's 0 on success
// passes through unchanged as well.
int checked(int fd, const char* what) {
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return fd;
}

}  // namespace

Waker::Waker() : fd_(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")) {}

void Waker::wake() const noexcept {
    std::uint64_t one = 1;
    // EAGAIN means the counter is saturated: the loop is already woken.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Waker::drain() const noexcept {
    std::uint64_t count = 0;
    // Reading the eventfd resets its counter to zero, so several wake() calls before a wait
    // collapse into one readiness.
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

Pump::Pump()
    : epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      timer_(
          checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")),
      waker_(std::make_shared<Waker>()) {
    // Both descriptors are stored in data.fd so wait() can tell them apart from source
    // descriptors.
    for (int fd : {waker_->fd(), timer_.get()}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        checked(::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev), "epoll_ctl");
    }
}

int Pump::setInterest(int fd, std::uint32_t events, std::uint32_t previous) {
    if (events == previous) {
        return 0;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // Previous 0 and EPOLLIN gives ADD; EPOLLIN and 0 gives DEL; EPOLLIN and EPOLLIN|EPOLLOUT
    // gives MOD.
    int op = events == 0 ? EPOLL_CTL_DEL : (previous == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    if (::epoll_ctl(epoll_.get(), op, fd, &ev) == 0) {
        return 0;
    }
    int err = errno;
    // A descriptor closed before its source was removed has already left the epoll set.
    if (op == EPOLL_CTL_DEL && (err == EBADF || err == ENOENT)) {
        return 0;
    }
    return err;
}

void Pump::armTimer(std::optional<TimePoint> when) {
    // Two nullopts compare equal too, so disarming an unarmed timer makes no system call.
    if (when == armed_) {
        return;
    }
    armed_ = when;
    itimerspec spec{};
    if (when) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
        if (ns <= 0) {
            ns = 1;  // zero would disarm
        }
        // For example, 3'500'000'000 ns becomes 3 s and 500'000'000 ns.
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // steady_clock is CLOCK_MONOTONIC, so its time points are the timerfd's absolute times.
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Pump::wait(int timeoutMs, WaitResult& out) {
    out.woken = false;
    out.timerExpired = false;
    out.events.clear();
    // At most 64 events per call; any further ready descriptors are reported by the next wait.
    std::array<epoll_event, 64> events{};
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == waker_->fd()) {
            waker_->drain();
            out.woken = true;
        } else if (fd == timer_.get()) {
            std::uint64_t expirations = 0;
            // The read clears the expiration count, so the timerfd stops being readable.
            [[maybe_unused]] ssize_t r = ::read(timer_.get(), &expirations, sizeof expirations);
            // The timer is one-shot: it must be armed again for the next deadline.
            armed_.reset();
            out.timerExpired = true;
        } else {
            out.events.push_back({fd, events[i].events});
        }
    }
}

}  // namespace plat::detail
