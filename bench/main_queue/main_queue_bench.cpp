// Measures how long a closure posted from another thread takes to start running on the main run
// loop (MainQueue::post), beside a plain mutex + condition_variable queue with one consumer thread
// doing the same, in one run. Each sample is one post followed by waiting until it has run, so the
// figure is wake-up latency, not throughput. Two patterns: back to back (the next post follows the
// previous closure at once, as replies do) and from sleep (the poster pauses first, so both
// consumers are blocked in the kernel when the post arrives). The goal is within 2x of the
// baseline.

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

#include "plat/queues.h"
#include "plat/run_loop.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kWarmup = 1000;
constexpr int kSamples = 20000;
constexpr auto kSleepGap = std::chrono::microseconds(100);

struct Stats {
    double medianUs;
    double p99Us;
};

Stats summarize(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

// Posts `kWarmup + kSamples` closures one at a time through `post` and returns the latencies of
// the last kSamples in microseconds.
// With `gap`, the poster waits that long after each closure ran before the next post.
std::vector<double> measure(const std::function<void(std::function<void()>)>& post,
                            std::chrono::microseconds gap) {
    std::vector<double> latencies(kWarmup + kSamples);
    std::atomic<int> finished{-1};
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        if (gap.count() > 0) {
            auto until = SteadyClock::now() + gap;
            while (SteadyClock::now() < until) {
            }
        }
        auto t0 = SteadyClock::now();
        post([&, t0, i] {
            latencies[i] =
                std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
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
    }
    return {latencies.begin() + kWarmup, latencies.end()};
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
        }
        cv_.notify_one();
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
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
        "cross-thread post latency, %d samples per row (post, then wait until it has run)\n",
        kSamples);
    for (const Pattern& pattern : patterns) {
        std::vector<double> baseline;
        {
            CondVarQueue queue;
            baseline = measure([&](std::function<void()> work) { queue.post(std::move(work)); },
                               pattern.gap);
        }

        std::vector<double> mainQueue;
        std::thread poster([&] {
            mainQueue =
                measure([](std::function<void()> work) { plat::MainQueue::post(std::move(work)); },
                        pattern.gap);
            plat::MainQueue::post([&] { mainLoop.stop(); });
        });
        mainLoop.run();
        poster.join();

        Stats b = summarize(baseline);
        Stats m = summarize(mainQueue);
        double medianRatio = m.medianUs / b.medianUs;
        double p99Ratio = m.p99Us / b.p99Us;
        bool met = medianRatio <= 2.0 && p99Ratio <= 2.0;
        allMet = allMet && met;
        std::printf("%s\n", pattern.name);
        std::printf("  %-32s median %8.2f us   p99 %8.2f us\n", "mutex+condition_variable queue",
                    b.medianUs, b.p99Us);
        std::printf("  %-32s median %8.2f us   p99 %8.2f us\n", "MainQueue::post (main run loop)",
                    m.medianUs, m.p99Us);
        std::printf("  ratio MainQueue/baseline: median %.2fx, p99 %.2fx (goal: within 2x) %s\n",
                    medianRatio, p99Ratio, met ? "met" : "MISSED");
    }
    return allMet ? 0 : 1;
}
