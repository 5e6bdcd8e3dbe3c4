// Measures how long a closure posted from another thread takes to start running on the main run
// loop (MainQueue::post), beside a plain mutex + condition_variable queue with one consumer thread
// doing the same, in one run. Each sample is one post followed by waiting until it has run, so the
// figure is wake-up latency, not throughput. Two patterns: back to back (the next post follows the
// previous closure at once, as replies do) and from sleep (the poster pauses first, so both
// consumers are blocked in the kernel when the post arrives). Like the run loop, the baseline's
// consumer looks at its queue for 5 us before it blocks, so back-to-back posts find both awake.
// Both must run every closure once, in order, before the figures count. The goal is within 2x of
// the baseline.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "plat/queues.h"
#include "plat/run_loop.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kWarmup = 1000;
constexpr int kSamples = 20000;
constexpr auto kSleepGap = std::chrono::microseconds(100);
constexpr auto kSpin = std::chrono::microseconds(5);

using Post = std::function<void(std::function<void()>)>;

struct Samples {
    std::vector<double> baseline;
    std::vector<double> mainQueue;
    bool inOrder = true;  // every closure ran once, after the one posted before it
};

// Posts closures one at a time, alternating between the two queues in blocks of 100, and waits
// each time until the closure has run; answers the latencies (after kWarmup per queue) in
// microseconds. With `gap`, the poster waits that long after each closure ran before the next
// post.
Samples measure(const Post& baseline, const Post& mainQueue, std::chrono::microseconds gap) {
    constexpr int kBlock = 100;
    Samples samples;
    std::atomic<int> finished{-1};
    for (int i = 0; i < 2 * (kWarmup + kSamples); ++i) {
        const bool toBaseline = (i / kBlock) % 2 == 0;
        if (gap.count() > 0) {
            auto until = SteadyClock::now() + gap;
            while (SteadyClock::now() < until) {
            }
        }
        double latency = 0;
        auto t0 = SteadyClock::now();
        (toBaseline ? baseline : mainQueue)([&, t0, i] {
            latency = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
            if (finished.load(std::memory_order_relaxed) != i - 1) {
                samples.inOrder = false;
            }
            finished.store(i, std::memory_order_release);
        });
        auto limit = SteadyClock::now() + std::chrono::seconds(5);
        while (finished.load(std::memory_order_acquire) != i) {
            if (SteadyClock::now() > limit) {
                std::fprintf(stderr, "post %d did not run within 5 s\n", i);
                std::exit(1);
            }
            std::this_thread::yield();
        }
        if (i >= 2 * kWarmup) {
            (toBaseline ? samples.baseline : samples.mainQueue).push_back(latency);
        }
    }
    return samples;
}

// The baseline: one consumer thread blocked on a condition variable.
class CondVarQueue {
  public:
    CondVarQueue() : consumer_([this] { serve(); }) {}
    ~CondVarQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        consumer_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            size_.store(queue_.size(), std::memory_order_release);
        }
        cv_.notify_one();
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty() && !stopping_) {
                // The run loop's spin: look for work for 5 us before blocking.
                lock.unlock();
                const auto end = SteadyClock::now() + kSpin;
                while (size_.load(std::memory_order_acquire) == 0 && SteadyClock::now() < end) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                lock.lock();
            }
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            size_.store(queue_.size(), std::memory_order_release);
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> size_{0};
    bool stopping_ = false;
    std::thread consumer_;
};

}  // namespace

struct Pattern {
    const char* name;
    std::chrono::microseconds gap;
};

int main() {
    plat::RunLoop& mainLoop = plat::RunLoop::main();
    const Pattern patterns[] = {{"back to back", std::chrono::microseconds(0)},
                                {"from sleep (100 us between posts)", kSleepGap}};
    bool allMet = true;
    std::printf(
        "cross-thread post latency, %d samples per queue and row (post, then wait until it "
        "has run; the two queues alternate in blocks of 100 posts)\n",
        kSamples);
    for (const Pattern& pattern : patterns) {
        Samples samples;
        {
            CondVarQueue queue;
            std::thread poster([&] {
                samples = measure(
                    [&](std::function<void()> work) { queue.post(std::move(work)); },
                    [](std::function<void()> work) { plat::MainQueue::post(std::move(work)); },
                    pattern.gap);
                plat::MainQueue::post([&] { mainLoop.stop(); });
            });
            mainLoop.run();
            poster.join();
        }
        if (!samples.inOrder) {
            std::fprintf(stderr, "%s: a closure ran out of order or twice\n", pattern.name);
            return 1;
        }
        const auto b = bench::spreadOf(samples.baseline);
        const auto m = bench::spreadOf(samples.mainQueue);
        const double medianRatio = m.median / b.median;
        const double p99Ratio = m.p99 / b.p99;
        const bool met = medianRatio <= 2.0 && p99Ratio <= 2.0;
        allMet = allMet && met;
        std::printf("%s (every closure ran once, in order)\n", pattern.name);
        std::printf("  %-32s us: %s\n", "mutex+condition_variable queue",
                    bench::describe(b, 2).c_str());
        std::printf("  %-32s us: %s\n", "MainQueue::post (main run loop)",
                    bench::describe(m, 2).c_str());
        std::printf(
            "  %s: ratio MainQueue/baseline: median %.2fx, p99 %.2fx (goal: within 2x) %s\n",
            pattern.name, medianRatio, p99Ratio, met ? "met" : "NOT met");
    }
    return allMet ? 0 : 1;
}
