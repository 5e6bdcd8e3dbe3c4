/*
 * Checks the dispatch queues built on the run loop. Closures posted to the main queue from other
 * threads run on the main loop in per-thread order, and delayed main-queue work follows the main
 * loop's clock and is served in any mode. Background closures run concurrently on threads other
 * than the caller's. A serial queue runs its closures one at a time on a single worker: sync()
 * waits for earlier work and rethrows from its closure, and destruction runs what was posted.
 * Exact dates use a ManualClock; elsewhere bounded waits turn a hang into a failed expectation.
 */
#include "plat/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plat/run_loop.h"
#include "test_support.h"

using namespace std::chrono_literals;
using plat::RunLoop;
using plat::testing::runUntil;

namespace {

// Each test runs in a process of its own (CTest), so this thread's loop becomes the main loop.
TEST(MainQueue, ClosuresPostedFromOtherThreadsRunOnTheMainLoopInOrder) {
    RunLoop& main = RunLoop::main();
    ASSERT_TRUE(main.isCurrent());
    constexpr int kThreads = 3;
    constexpr int kEach = 500;
    // Order is checked only within each poster, because posts from different threads may
    // interleave in any way.
    std::vector<std::vector<int>> seen(kThreads);
    // A plain int is enough, because every closure runs on the main loop thread, as the closure
    // itself checks.
    int total = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                plat::MainQueue::post([&, t, i] {
                    EXPECT_TRUE(RunLoop::main().isCurrent());
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    // The posters are joined before the result is asserted, so no thread still uses these locals
    // when the test returns, even after a timeout.
    bool done = runUntil(
        main, [&] { return total == kThreads * kEach; }, 20s);
    for (auto& p : posters) {
        p.join();
    }
    ASSERT_TRUE(done);
    for (const auto& s : seen) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(s[i], i);
        }
    }
}

TEST(MainQueue, PostAfterWaitsOnTheMainLoopClockAndRunsInAnyMode) {
    RunLoop& main = RunLoop::main();
    auto clock = std::make_shared<plat::ManualClock>();
    main.setClock(clock);
    int ran = 0;
    // The post comes from another thread, and the join makes sure the request exists before the
    // clock moves.
    std::thread([&] { plat::MainQueue::postAfter(plat::seconds(2.0), [&] { ++ran; }); }).join();
    // The delay counts from the post, even before the main loop has picked the request up.
    clock->advance(1s);
    // At 1 s of the 2 s delay nothing is due yet.
    main.runOnce();
    EXPECT_EQ(ran, 0);
    clock->advance(1s);
    // Delayed work is served like posted work, also in a nested run in a private mode.
    main.runOnce("kOpenVPNManagerRunLoopMode");
    EXPECT_EQ(ran, 1);
    // Once it has fired, a further 10 s does not run it again: the delayed closure is one-shot.
    clock->advance(10s);
    main.runOnce();
    EXPECT_EQ(ran, 1);
    main.setClock(plat::Clock::system());
}

TEST(MainQueue, PostAfterOnTheSystemClockRunsAfterTheDelay) {
    RunLoop& main = RunLoop::main();
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt{};
    plat::MainQueue::postAfter(30ms, [&] { ranAt = std::chrono::steady_clock::now(); });
    // A zero time point means the closure has not run yet.
    ASSERT_TRUE(runUntil(main, [&] { return ranAt.time_since_epoch().count() != 0; }));
    // Only a lower bound is checked, because the loop may serve the closure late but never early.
    EXPECT_GE(ranAt - start, 30ms);
}

TEST(BackgroundQueue, ClosuresRunConcurrentlyOffTheCallingThread) {
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 2; ++i) {
        plat::BackgroundQueue::post([&] {
            {
                std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            }
            // Each waits for the other: this only ends when both run at the same time.
            ++arrived;
            auto end = std::chrono::steady_clock::now() + 10s;
            // The spin is bounded, so a queue that ran the closures one after another ends with
            // finished below 2 instead of hanging.
            while (arrived < 2 && std::chrono::steady_clock::now() < end) {
                std::this_thread::yield();
            }
            if (arrived == 2) {
                ++finished;
            }
        });
    }
    // This wait is longer than the closures' own 10 s bound, so they give up first.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (finished < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_EQ(finished, 2);
    std::lock_guard lock(m);
    EXPECT_EQ(threads.size(), 2u);
    // Two distinct threads were used, and neither is the caller's.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, RunsClosuresOneAtATimeInOrderOnOneWorkerAndSyncWaitsForThem) {
    plat::SerialQueue queue("com.orvale.test.serial");
    EXPECT_EQ(queue.label(), "com.orvale.test.serial");
    std::vector<int> order;  // touched by the worker only, read after sync()
    std::set<std::thread::id> threads;
    std::atomic<int> concurrent{0};
    // A plain int is enough because only the worker writes it, and it is read after sync().
    int maxConcurrent = 0;
    for (int i = 0; i < 2000; ++i) {
        queue.post([&, i] {
            // If two closures ever overlapped, concurrent would reach 2 here and maxConcurrent
            // would keep it.
            maxConcurrent = std::max(maxConcurrent, ++concurrent);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            --concurrent;
        });
    }
    std::size_t seenBySync = 0;
    // The sync closure is queued behind all 2000 posts, so seeing 2000 entries shows it ran after
    // every one of them.
    queue.sync([&] { seenBySync = order.size(); });
    EXPECT_EQ(seenBySync, 2000u);
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_EQ(maxConcurrent, 1);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, SyncRethrowsWhatTheClosureThrowsAndTheQueueGoesOn) {
    plat::SerialQueue queue("throws");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool ran = false;
    // The queue still serves work after a closure threw through sync().
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, DestructionRunsEverythingPostedBeforeJoining) {
    std::atomic<int> ran{0};
    {
        plat::SerialQueue queue("drain");
        for (int i = 0; i < 100; ++i) {
            queue.post([&] {
                std::this_thread::yield();
                ++ran;
            });
        }
        // A closure may still post from the worker while the queue is going away.
        queue.post([&] { ++ran; });
    }
    // 100 yielding closures plus the last one make 101, all run before the queue's destructor
    // returned.
    EXPECT_EQ(ran, 101);
}

}  // namespace
