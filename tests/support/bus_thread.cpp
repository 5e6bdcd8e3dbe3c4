/*
 * Serves one sd-bus connection on its own thread. serve() loops: it processes every pending
 * message, runs the queued commands, flushes, then polls both the bus descriptor and an eventfd.
 * run() queues a closure and waits up to five seconds on the condition variable for its result.
 * wake() bumps the eventfd so the poll returns at once. stop() sets the flag, wakes and joins, and
 * the destructor stops before closing the bus and the eventfd.
 */
#include "testsupport/bus_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <optional>

namespace testsupport {

namespace {
constexpr auto kCommandLimit = std::chrono::seconds(5);
}  // namespace

// On any failure the half-built bus is closed and released, so callers only ever see null or a
// started connection.
sd_bus* openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// The eventfd is non-blocking, so neither wake() nor the drain read in serve() can stall.
BusThread::BusThread(const std::string& address)
    : bus_(openBus(address)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The thread must be joined before bus_ and wake_ are closed, since serve() uses both.
BusThread::~BusThread() {
    stop();
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void BusThread::stop() {
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BusThread::start() {
    // A second start() while the thread runs returns false instead of replacing thread_.
    if (bus_ == nullptr || wake_ < 0 || thread_.joinable()) {
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    // Named, so that a measurement of the process it serves can leave it out.
    ::pthread_setname_np(thread_.native_handle(), kThreadName);
    return true;
}

bool BusThread::run(std::function<bool(sd_bus*)> command) {
    // `done` is shared so that, after run() has timed out and returned, a late command can still
    // write its result into live memory.
    auto done = std::make_shared<std::optional<bool>>();
    {
        std::lock_guard lock(mutex_);
        commands_.push_back([command = std::move(command), done, this] {
            const bool ok = command(bus_);
            std::lock_guard inner(mutex_);
            *done = ok;
            changed_.notify_all();
        });
    }
    wake();
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. If five seconds pass with no result, `done`
    // is still empty and run() returns false.
    changed_.wait_for(lock, kCommandLimit, [&] { return done->has_value(); });
    return done->value_or(false);
}

void BusThread::wake() const {
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }
}

void BusThread::serve() {
    while (!stop_) {
        // sd_bus_process returns a positive value while it did work, so this drains every queued
        // message.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::deque<std::function<void()>> commands;
        {
            std::lock_guard lock(mutex_);
            // Commands run outside the lock because each one takes mutex_ itself to store its
            // result.
            commands.swap(commands_);
        }
        for (auto& command : commands) {
            command();
        }
        sd_bus_flush(bus_);
        std::array<pollfd, 2> fds{};
        fds[0] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        fds[1] = {wake_, POLLIN, 0};
        // Sleeps until the bus or a command wakes it; the bus's own deadline (a call's time-out)
        // bounds the wait.
        int timeout = -1;
        std::uint64_t deadline = 0;
        // UINT64_MAX means no deadline, so the wait stays unbounded (-1).
        if (sd_bus_get_timeout(bus_, &deadline) > 0 && deadline != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1000;
            // For example, a deadline 2,500 µs ahead gives 2500/1000+1 = 3 ms. Rounding up keeps
            // poll from waking just before the deadline and spinning.
            timeout = deadline <= nowUsec ? 0
                                          : static_cast<int>(std::min<std::uint64_t>(
                                                (deadline - nowUsec) / 1000 + 1, INT_MAX));
        }
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            // Reading resets the eventfd counter, so the next poll blocks again.
            [[maybe_unused]] const auto n = ::read(wake_, &value, sizeof value);
        }
    }
}

}  // namespace testsupport
