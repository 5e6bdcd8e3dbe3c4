/*
 * Exercises RunLoop through its public calls: modes and common modes, timers on a manual and on
 * the system clock, descriptor and signal sources, delayed performs, work posted and signalled
 * from other threads, nested runs, and the pollFd() descriptor a host loop waits on. Each test
 * works inside withFreshLoop on the loop it is given. Most install a ManualClock, so due dates are
 * reached only by advance() and timer results are exact. Sources live through the handles the add
 * calls return; tests destroy, invalidate or keep those handles to see when dispatching stops and
 * when the loop releases a handler and its captures.
 */
#include "plat/run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;
using plat::Duration;
using plat::ManualClock;
using plat::RunLoop;
using plat::testing::readable;
using plat::testing::runUntil;
using plat::testing::withFreshLoop;

namespace {

// Two named modes, apart from the default mode, used to check which sources a run serves.
const plat::Mode kModeA = "ModeA";
const plat::Mode kModeB = "ModeB";

// A nonblocking pipe: put() makes r readable with one byte and take() consumes it. Handlers call
// take() so that a level-ready descriptor stops being ready once it has been served.
struct Pipe {
    int r = -1;
    int w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        ::close(r);
        ::close(w);
    }
    // The pipe is nonblocking, so a full pipe fails this assertion instead of blocking the test.
    void put() const { ASSERT_EQ(::write(w, "x", 1), 1); }
    void take() const {
        char c;
        ASSERT_EQ(::read(r, &c, 1), 1);
    }
};

// ---- modes ----

TEST(RunLoopModes, SourcesOfModeAStayQuietWhileTheLoopRunsInModeB) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        Pipe pipe;
        int fdCalls = 0, timerCalls = 0, signalCalls = 0;
        auto fd = loop.addFd(
            pipe.r, plat::kReadable,
            [&](std::uint32_t) {
                ++fdCalls;
                pipe.take();
            },
            kModeA);
        auto timer = loop.addTimer(
            1s, std::nullopt, [&](plat::Timer&) { ++timerCalls; }, kModeA);
        auto signal = loop.addSignal([&] { ++signalCalls; }, kModeA);
        // A mode-B source keeps the B run from finishing at once for want of sources.
        auto keepB = loop.addSignal([] {}, kModeB);

        // All three mode-A sources become ready: the descriptor has data, the timer is past its 1
        // s date and the signal is raised.
        pipe.put();
        clock->advance(2s);
        signal->signal();
        // The run in B times out after 0 s instead of finishing, because keepB gives B a source,
        // and it serves none of the ready mode-A sources.
        EXPECT_EQ(loop.run(kModeB, 0s), RunLoop::RunResult::TimedOut);
        EXPECT_FALSE(loop.runOnce(kModeB));
        // The default mode does not include mode-A sources either.
        EXPECT_FALSE(loop.runOnce(plat::kDefaultRunLoopMode));
        EXPECT_EQ(fdCalls + timerCalls + signalCalls, 0);

        // One pass in mode A serves all three ready sources together.
        EXPECT_TRUE(loop.runOnce(kModeA));
        EXPECT_EQ(fdCalls, 1);
        EXPECT_EQ(timerCalls, 1);
        EXPECT_EQ(signalCalls, 1);
    });
}

TEST(RunLoopModes, CommonModesAreTheDefaultModePlusAddedModesEvenForEarlierSources) {
    withFreshLoop([](RunLoop& loop) {
        int calls = 0;
        // kCommonRunLoopModes puts the source in every mode that is common, now and later.
        auto common = loop.addSignal([&] { ++calls; }, plat::kCommonRunLoopModes);

        common->signal();
        EXPECT_TRUE(loop.runOnce(plat::kDefaultRunLoopMode));
        EXPECT_EQ(calls, 1);

        common->signal();
        // kModeA is not common yet, so the signalled source stays pending.
        EXPECT_FALSE(loop.runOnce(kModeA));
        EXPECT_EQ(calls, 1);

        // The source was added before kModeA became common; it joins it now.
        loop.addCommonMode(kModeA);
        EXPECT_TRUE(loop.runOnce(kModeA));
        EXPECT_EQ(calls, 2);

        // A source in one named mode only is not in the common modes.
        int onlyB = 0;
        auto b = loop.addSignal([&] { ++onlyB; }, kModeB);
        b->signal();
        EXPECT_FALSE(loop.runOnce(plat::kDefaultRunLoopMode));
        // addMode puts an existing source into one more mode, and its pending signal is served
        // there.
        b->addMode(plat::kDefaultRunLoopMode);
        EXPECT_TRUE(loop.runOnce(plat::kDefaultRunLoopMode));
        EXPECT_EQ(onlyB, 1);
    });
}

TEST(RunLoopModes, RunInAModeWithoutSourcesFinishesAtOnce) {
    withFreshLoop([](RunLoop& loop) {
        auto start = std::chrono::steady_clock::now();
        // With no source in the mode the run returns Finished well within the 5 s bound, instead
        // of waiting out the 30 s.
        EXPECT_EQ(loop.run("EmptyMode", 30s), RunLoop::RunResult::Finished);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // Posted work is in every mode, so a posted closure keeps even an empty mode busy.
        bool ran = false;
        loop.post([&] { ran = true; });
        // With the third argument true the run returns HandledSource after serving the closure,
        // instead of waiting out the 5 s.
        EXPECT_EQ(loop.run("EmptyMode", 5s, true), RunLoop::RunResult::HandledSource);
        EXPECT_TRUE(ran);
        // Once the run has returned no mode is current.
        EXPECT_EQ(loop.currentMode(), std::nullopt);
    });
}

// While a handler runs a nested loop in another mode, a ready fd of the outer mode must not keep
// the loop's fd readable (a host loop would spin) nor be served.
TEST(RunLoopModes, NestedRunInRestrictedModeHoldsBackReadyFdsOfOtherModes) {
    withFreshLoop([](RunLoop& loop) {
        Pipe pipe;
        int outerFd = 0;
        auto fd = loop.addFd(pipe.r, plat::kReadable, [&](std::uint32_t) {
            ++outerFd;
            pipe.take();
        });
        bool checked = false;
        auto inner = loop.addSignal(
            [&] {
                EXPECT_EQ(loop.currentMode(), kModeB);
                // Inside the B handler the pipe already holds a byte, yet pollFd() is not
                // readable, because the fd source is in the default mode only.
                EXPECT_FALSE(readable(loop.pollFd()));
                checked = true;
                loop.stop();
            },
            kModeB);
        pipe.put();
        inner->signal();
        // The inner handler's stop() ends this run.
        EXPECT_EQ(loop.run(kModeB, 5s), RunLoop::RunResult::Stopped);
        EXPECT_TRUE(checked);
        EXPECT_EQ(outerFd, 0);
        // With the B run over, the held-back descriptor makes pollFd() readable again, and the
        // next default pass serves it.
        EXPECT_TRUE(readable(loop.pollFd()));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_EQ(outerFd, 1);
    });
}

// A host's loop nested in one of our handlers (a modal dialog) serves only its mode, and pollFd()
// follows that mode: a due timer of the default mode neither runs nor keeps the descriptor
// readable meanwhile, while a source of the common modes is served; afterwards the timer runs.
TEST(RunLoopModes, AHostLoopNestedInAHandlerServesOnlyTheHostMode) {
    withFreshLoop([](RunLoop& loop) {
        const plat::Mode modal = "test.modal";
        // The modal mode is made common, so the fd source added in the common modes is served in
        // it.
        loop.addCommonMode(modal);
        Pipe pipe;
        int commonFd = 0;
        auto fd = loop.addFd(
            pipe.r, plat::kReadable,
            [&](std::uint32_t) {
                ++commonFd;
                pipe.take();
            },
            plat::kCommonRunLoopModes);
        int timerRuns = 0;
        // No mode is given, so the timer is in the default mode only and is held back while the
        // host mode is set.
        auto timer = loop.addTimer(20ms, std::nullopt, [&](plat::Timer&) { ++timerRuns; });
        bool hosted = false;
        // The closure runs inside the outer runOnce(), so everything in it happens within one of
        // the loop's handlers, as with a modal dialog.
        loop.post([&] {
            // From here on pollFd() reports only the work of the modal mode.
            loop.setHostMode(modal);
            std::this_thread::sleep_for(60ms);  // the timer is due now
            // The default-mode timer is due, but waiting 50 ms on pollFd() sees nothing.
            EXPECT_FALSE(readable(loop.pollFd(), 50ms));
            pipe.put();
            EXPECT_TRUE(readable(loop.pollFd(), 1000ms));
            loop.runOnce(modal);
            EXPECT_EQ(commonFd, 1);
            EXPECT_EQ(timerRuns, 0);
            // After the common fd is served nothing is left in the modal mode, and the due timer
            // still does not count.
            EXPECT_FALSE(readable(loop.pollFd(), 20ms));
            loop.setHostMode(std::nullopt);
            // Clearing the host mode lets the due default timer show on the descriptor again.
            EXPECT_TRUE(readable(loop.pollFd()));
            hosted = true;
        });
        EXPECT_TRUE(loop.runOnce());
        EXPECT_TRUE(hosted);
        EXPECT_TRUE(runUntil(
            loop, [&] { return timerRuns == 1; }, 2s));
    });
}

// ---- timers on a manual clock ----

TEST(RunLoopTimers, OneShotTimerFiresOnceWhenItsClockReachesTheFireDate) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        int fired = 0;
        auto timer =
            loop.addTimer(plat::seconds(2.0), std::nullopt, [&](plat::Timer&) { ++fired; });
        // The fire date is counted on the loop's clock, here the manual clock's now plus 2 s.
        EXPECT_EQ(timer->fireDate(), clock->now() + 2s);

        clock->advance(plat::seconds(1.9));
        EXPECT_FALSE(loop.runOnce());
        EXPECT_EQ(fired, 0);
        // Reaching the fire date exactly counts as due.
        clock->advance(plat::seconds(0.1));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_EQ(fired, 1);
        // A one-shot timer is no longer valid once it has fired.
        EXPECT_FALSE(timer->isValid());
        clock->advance(10s);
        EXPECT_FALSE(loop.runOnce());
        EXPECT_EQ(fired, 1);
    });
}

TEST(RunLoopTimers, RepeatingTimerFiresEveryIntervalAndOnceWhenItFellBehind) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        auto start = clock->now();
        std::vector<Duration> firedAt;
        auto timer =
            loop.addTimer(1s, 1s, [&](plat::Timer&) { firedAt.push_back(clock->now() - start); });
        clock->advance(1s);
        loop.runOnce();
        clock->advance(1s);
        loop.runOnce();
        clock->advance(5500ms);  // 7.5 s: five intervals missed
        loop.runOnce();
        // The second pass at 7.5 s fires nothing: the missed intervals are not replayed.
        loop.runOnce();
        ASSERT_EQ(firedAt.size(), 3u);
        EXPECT_EQ(firedAt[0], 1s);
        EXPECT_EQ(firedAt[1], 2s);
        EXPECT_EQ(firedAt[2], 7500ms);
        EXPECT_EQ(timer->fireDate(), start + 8500ms);  // continues from now
        EXPECT_TRUE(timer->isValid());
    });
}

TEST(RunLoopTimers, CancelledTimersNeverFire) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        int fired = 0;
        auto destroyed = loop.addTimer(1s, std::nullopt, [&](plat::Timer&) { ++fired; });
        auto invalidated = loop.addTimer(1s, 1s, [&](plat::Timer&) { ++fired; });
        // Destroying the handle is one way to cancel; invalidate() on a kept handle is the other.
        destroyed.reset();
        invalidated->invalidate();
        EXPECT_FALSE(invalidated->isValid());
        invalidated->setFireDate(clock->now());  // no effect on an invalid timer
        clock->advance(5s);
        loop.runOnce();
        EXPECT_EQ(fired, 0);
    });
}

TEST(RunLoopTimers, SetFireDateMovesTheNextFiringAndARepeatingTimerContinuesFromThere) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        auto start = clock->now();
        std::vector<Duration> firedAt;
        auto timer =
            loop.addTimer(10s, 2s, [&](plat::Timer&) { firedAt.push_back(clock->now() - start); });
        timer->setFireDate(start + 1s);  // earlier
        clock->advance(1s);
        loop.runOnce();
        timer->setFireDate(start + 6s);  // later than the interval would give
        clock->advance(2s);              // 3 s
        loop.runOnce();
        clock->advance(3s);  // 6 s
        loop.runOnce();
        clock->advance(2s);  // 8 s
        loop.runOnce();
        EXPECT_EQ(firedAt, (std::vector<Duration>{1s, 6s, 8s}));

        // A one-shot timer that moves itself from its own handler fires again at the new date.
        int oneShot = 0;
        auto again = loop.addTimer(1s, std::nullopt, [&](plat::Timer& t) {
            if (++oneShot == 1) {
                // The new date is set while the handler runs, so the one-shot timer stays
                // scheduled; after the second firing it becomes invalid.
                t.setFireDate(clock->now() + 1s);
            }
        });
        clock->advance(1s);
        loop.runOnce();
        clock->advance(1s);
        loop.runOnce();
        EXPECT_EQ(oneShot, 2);
        EXPECT_FALSE(again->isValid());
    });
}

TEST(RunLoopTimers, ManualClockAdvanceFromAnotherThreadWakesABlockedRun) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        bool fired = false;
        auto timer = loop.addTimer(30s, std::nullopt, [&](plat::Timer&) {
            fired = true;
            loop.stop();
        });
        // The advance may happen before or after run() starts waiting; either way the run must
        // notice that the timer is due.
        std::thread advancer([&] { clock->advance(30s); });
        // The run deadline is on the same manual clock: 60 s that never pass on their own.
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 60s), RunLoop::RunResult::Stopped);
        advancer.join();
        EXPECT_TRUE(fired);
    });
}

// ---- timers on the system clock ----

TEST(RunLoopTimers, SystemClockTimerFiresNotBeforeItsDeadline) {
    withFreshLoop([](RunLoop& loop) {
        std::chrono::steady_clock::time_point firedAt{};
        auto start = std::chrono::steady_clock::now();
        auto timer = loop.addTimer(
            25ms, std::nullopt, [&](plat::Timer&) { firedAt = std::chrono::steady_clock::now(); });
        ASSERT_TRUE(runUntil(loop, [&] { return firedAt.time_since_epoch().count() != 0; }));
        EXPECT_GE(firedAt - start, 25ms);
        // The upper bound only catches a timer that never wakes the loop; the real check is the
        // lower one.
        EXPECT_LT(firedAt - start, 2s);
    });
}

// ---- handlers changing sources ----

TEST(RunLoopSources, HandlersMayRemoveThemselvesAndOtherSourcesDuringDispatch) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        Pipe pipe;
        int selfFd = 0, selfTimer = 0, victim = 0, added = 0;
        std::unique_ptr<plat::FdSource> fd;
        fd = loop.addFd(pipe.r, plat::kReadable, [&](std::uint32_t) {
            ++selfFd;
            fd.reset();  // destroys the handle whose handler is running
        });
        std::unique_ptr<plat::Timer> second;
        std::unique_ptr<plat::Timer> addedTimer;
        std::unique_ptr<plat::Timer> first = loop.addTimer(1s, 1s, [&](plat::Timer&) {
            ++selfTimer;
            first.reset();
            // Trace: at 1 s the fd, first and second are all ready in one pass. The fd handler and
            // the first timer each destroy their own handle, and first also removes second before
            // second runs and adds a zero-delay timer. The next pass fires only the added timer. A
            // second byte and another 5 s then fire nothing, because every watcher is gone.
            second.reset();  // due in the same pass, after this one
            addedTimer = loop.addTimer(0s, std::nullopt, [&](plat::Timer&) { ++added; });
        });
        second = loop.addTimer(1s, std::nullopt, [&](plat::Timer&) { ++victim; });

        pipe.put();
        clock->advance(1s);
        loop.runOnce();
        loop.runOnce();
        pipe.put();
        clock->advance(5s);
        loop.runOnce();
        EXPECT_EQ(selfFd, 1);
        EXPECT_EQ(selfTimer, 1);
        EXPECT_EQ(victim, 0);
        EXPECT_EQ(added, 1);
        EXPECT_EQ(fd, nullptr);
    });
}

TEST(RunLoopSources, SeveralFdSourcesOnOneDescriptorGetTheirOwnEvents) {
    withFreshLoop([](RunLoop& loop) {
        int sv[2];
        // The socket is nonblocking, so the reader's read cannot block the loop.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        int reads = 0, writes = 0;
        auto reader = loop.addFd(sv[0], plat::kReadable, [&](std::uint32_t ev) {
            EXPECT_TRUE(ev & plat::kReadable);
            char c;
            EXPECT_EQ(::read(sv[0], &c, 1), 1);
            ++reads;
        });
        std::unique_ptr<plat::FdSource> writer;
        writer = loop.addFd(sv[0], plat::kWritable, [&](std::uint32_t ev) {
            EXPECT_TRUE(ev & plat::kWritable);
            ++writes;
            writer.reset();  // writable stays true: stop watching it
        });
        // A fresh socket is writable at once but has nothing to read, so only the writer fires.
        loop.runOnce();
        EXPECT_EQ(writes, 1);
        EXPECT_EQ(reads, 0);
        ASSERT_EQ(::write(sv[1], "y", 1), 1);
        // The byte from sv[1] makes sv[0] readable, and only the reader's handler sees it.
        EXPECT_TRUE(runUntil(loop, [&] { return reads == 1; }));
        EXPECT_EQ(writes, 1);
        // The reader is removed before the descriptors are closed, so the loop is not left
        // watching a closed number.
        reader.reset();
        ::close(sv[0]);
        ::close(sv[1]);
    });
}

// Descriptors come and go among many that stay quiet (a server's connections) within one run,
// and their numbers are reused: each new one is watched, each one gone is forgotten.
TEST(RunLoopSources, DescriptorsComingAndGoingAmongManyQuietOnesAreWatchedAfresh) {
    withFreshLoop([](RunLoop& loop) {
        std::vector<std::unique_ptr<Pipe>> quiet;
        std::vector<std::unique_ptr<plat::FdSource>> quietSources;
        // A hundred registered descriptors that never become ready, so the changing ones sit among
        // many idle ones.
        for (int i = 0; i < 100; ++i) {
            quiet.push_back(std::make_unique<Pipe>());
            quietSources.push_back(loop.addFd(quiet.back()->r, plat::kReadable, [](std::uint32_t) {
                ADD_FAILURE() << "a quiet descriptor fired";
            }));
        }
        constexpr int kRounds = 50;
        std::set<int> numbers;
        std::vector<int> fired(kRounds, 0);
        std::unique_ptr<Pipe> pipe;
        std::unique_ptr<plat::FdSource> source;
        // Each round's handler ends its descriptor and opens the next round's.
        std::function<void(int)> open = [&](int round) {
            pipe = std::make_unique<Pipe>();
            numbers.insert(pipe->r);
            source = loop.addFd(pipe->r, plat::kReadable, [&, round](std::uint32_t) {
                ++fired[static_cast<std::size_t>(round)];
                // The source is destroyed before the pipe closes its descriptors, so the loop
                // stops watching a number before it is freed and handed out again.
                source.reset();
                pipe.reset();
                if (round + 1 < kRounds) {
                    // POSIX gives a new pipe the lowest free numbers, so this round's pipe mostly
                    // reuses those just closed; the loop must treat the reused number as a new
                    // watch.
                    open(round + 1);
                } else {
                    loop.stop();
                }
            });
            pipe->put();
        };
        open(0);
        // All 50 rounds happen within this one run, which the last round stops; the 5 s bound
        // covers a lost wakeup.
        loop.run(plat::kDefaultRunLoopMode, 5s);
        EXPECT_EQ(fired, std::vector<int>(kRounds, 1));
        // The same numbers were used again and again.
        EXPECT_LT(numbers.size(), 5u);
    });
}

// A handler that runs the loop again is not re-entered for its still-readable descriptor, and
// its descriptor is watched again once it returns.
TEST(RunLoopNesting, ADescriptorHeldBackDuringItsHandlersNestedRunIsWatchedAgainAfter) {
    withFreshLoop([](RunLoop& loop) {
        Pipe pipe;
        Pipe other;
        int calls = 0;
        int otherCalls = 0;
        auto otherSource = loop.addFd(other.r, plat::kReadable, [&](std::uint32_t) {
            other.take();
            ++otherCalls;
        });
        auto source = loop.addFd(pipe.r, plat::kReadable, [&](std::uint32_t) {
            ++calls;
            if (calls == 1) {
                // The other descriptor is made ready before the nested run, so that run has
                // something it may serve.
                other.put();
                // Still readable: only the other descriptor may be served in here.
                runUntil(loop, [&] { return otherCalls == 1; });
                EXPECT_EQ(calls, 1);
                pipe.take();
                // Taking and putting again leaves one byte, and the outer run serves it as the
                // second call, which stops the loop.
                pipe.put();  // served again by the outer run once this handler returns
            } else {
                pipe.take();
                loop.stop();
            }
        });
        pipe.put();
        loop.run(plat::kDefaultRunLoopMode, 5s);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(otherCalls, 1);
    });
}

TEST(RunLoopSources, HandlesThatOutliveTheirLoopAreInert) {
    std::unique_ptr<plat::Timer> timer;
    std::unique_ptr<plat::Signal> signal;
    // RunLoop::current() on the new thread gives that thread its own loop, which the handles are
    // bound to.
    std::thread([&] {
        RunLoop& loop = RunLoop::current();
        timer = loop.addTimer(1s, std::nullopt, [](plat::Timer&) {});
        signal = loop.addSignal([] {});
    }).join();  // the thread's loop is destroyed here
    // After the loop is gone the timer reports invalid, and signalling or destroying the handles
    // must not touch the destroyed loop.
    EXPECT_FALSE(timer->isValid());
    signal->signal();
    timer.reset();
    signal.reset();
}

// Every way a source ends releases its handler, and with it what the handler captured, even while
// its handle is kept: a loop serving a long-running program must not keep one closure per timer or
// descriptor it ever served.
struct EndedSource {
    ManualClock& clock;
    Pipe& pipe;
    std::shared_ptr<int> token;  // captured by the source's handler
    // Handles kept so that the release is checked while the handle is still held, not as a side
    // effect of destroying it.
    std::vector<std::unique_ptr<plat::RunLoopSource>> kept;
    std::vector<RunLoop::PerformHandle> performs;
};

struct SourceEndCase {
    const char* name;
    std::function<void(RunLoop&, EndedSource&)> end;
    // Lets gtest print a case by its name.
    friend void PrintTo(const SourceEndCase& c, std::ostream* os) { *os << c.name; }
};

class RunLoopSourceEnd : public ::testing::TestWithParam<SourceEndCase> {};

TEST_P(RunLoopSourceEnd, ReleasesTheHandlersCapturesWhileTheHandleIsKept) {
    auto clock = std::make_shared<ManualClock>();
    Pipe pipe;
    std::weak_ptr<int> watched;
    {
        // The EndedSource is declared outside the loop, and the handles are cleared inside it
        // before the loop goes away.
        EndedSource ended{*clock, pipe, std::make_shared<int>(0), {}, {}};
        withFreshLoop([&](RunLoop& loop) {
            loop.setClock(clock);
            watched = ended.token;
            GetParam().end(loop, ended);
            // The test's own reference is dropped, so the only one left is in the handler; if the
            // weak pointer has expired, the loop has let the handler go.
            ended.token.reset();
            EXPECT_TRUE(watched.expired()) << "the loop still holds the ended source's handler";
            // Loop destruction would release everything: the handles stay until after the check.
            ended.kept.clear();
            ended.performs.clear();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunLoopSourceEnd,
    ::testing::Values(
        SourceEndCase{"TimerDestroyedBeforeItFires",
                      [](RunLoop& loop, EndedSource& e) {
                          // The handle is destroyed at once, before the timer is due.
                          loop.addTimer(1s, std::nullopt, [t = e.token](plat::Timer&) {}).reset();
                      }},
        SourceEndCase{"TimerInvalidatedBeforeItFires",
                      [](RunLoop& loop, EndedSource& e) {
                          e.kept.push_back(loop.addTimer(1s, 1s, [t = e.token](plat::Timer&) {}));
                          // A repeating timer is used, so only the invalidate() can end it.
                          e.kept.back()->invalidate();
                      }},
        SourceEndCase{"OneShotTimerThatFired",
                      [](RunLoop& loop, EndedSource& e) {
                          int fired = 0;
                          e.kept.push_back(loop.addTimer(
                              1s, std::nullopt, [t = e.token, &fired](plat::Timer&) { ++fired; }));
                          e.clock.advance(1s);
                          loop.runOnce();
                          EXPECT_EQ(fired, 1);
                      }},
        SourceEndCase{"RepeatingTimerThatInvalidatedItselfInItsHandler",
                      [](RunLoop& loop, EndedSource& e) {
                          e.kept.push_back(loop.addTimer(
                              1s, 1s, [t = e.token](plat::Timer& self) { self.invalidate(); }));
                          e.clock.advance(1s);
                          loop.runOnce();
                          EXPECT_FALSE(e.kept.back()->isValid());
                      }},
        SourceEndCase{"PerformCancelled",
                      [](RunLoop& loop, EndedSource& e) {
                          // cancel() on a kept perform handle must drop the closure although the
                          // handle lives on.
                          e.performs.push_back(loop.performAfter(1s, [t = e.token] {}));
                          e.performs.back().cancel();
                      }},
        SourceEndCase{"PerformReleasedThatRan",
                      [](RunLoop& loop, EndedSource& e) {
                          int ran = 0;
                          // release() gives up the handle, so the perform runs without one and
                          // must free its closure once it has run.
                          loop.performAfter(1s, [t = e.token, &ran] { ++ran; }).release();
                          e.clock.advance(1s);
                          loop.runOnce();
                          EXPECT_EQ(ran, 1);
                      }},
        SourceEndCase{
            "FdSourceDestroyed",
            [](RunLoop& loop, EndedSource& e) {
                loop.addFd(e.pipe.r, plat::kReadable, [t = e.token](std::uint32_t) {}).reset();
            }},
        SourceEndCase{"FdSourceInvalidatedInItsHandler",
                      [](RunLoop& loop, EndedSource& e) {
                          plat::FdSource* self = nullptr;
                          e.kept.push_back(loop.addFd(
                              e.pipe.r, plat::kReadable,
                              [t = e.token, &self](std::uint32_t) { self->invalidate(); }));
                          // The pointer is filled in after addFd returns; the handler reads it
                          // only during runOnce below, when it is already set.
                          self = static_cast<plat::FdSource*>(e.kept.back().get());
                          e.pipe.put();
                          // The 1 s timeout bounds the pass in case the byte is never seen.
                          EXPECT_TRUE(loop.runOnce(plat::kDefaultRunLoopMode, 1s));
                          EXPECT_FALSE(self->isValid());
                      }},
        SourceEndCase{"SignalInvalidated",
                      [](RunLoop& loop, EndedSource& e) {
                          e.kept.push_back(loop.addSignal([t = e.token] {}));
                          e.kept.back()->invalidate();
                      }}),
    [](const ::testing::TestParamInfo<SourceEndCase>& info) { return info.param.name; });

// ---- perform after ----

TEST(RunLoopPerform, PerformAfterRunsOnceUnlessCancelled) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        std::vector<std::string> ran;
        auto kept = loop.performAfter(1s, [&] { ran.push_back("kept"); });
        auto cancelled = loop.performAfter(1s, [&] { ran.push_back("cancelled"); });
        auto reset = loop.performAfter(1s, [&] { ran.push_back("reset"); });
        loop.performAfter(1s, [&] { ran.push_back("released"); }).release();
        // This perform is restricted to kModeA and kModeB, so default-mode passes skip it.
        auto inModeA = loop.performAfter(1s, [&] { ran.push_back("modeA"); }, {kModeA, kModeB});
        EXPECT_TRUE(cancelled.isPending());
        cancelled.cancel();
        // Assigning an empty handle drops the old one, and its perform never runs, as the list
        // checked below shows.
        reset = {};
        EXPECT_FALSE(cancelled.isPending());

        clock->advance(1s);
        loop.runOnce();
        // In the default pass only kept and released ran; cancelled and reset did not, and the
        // two-mode perform is still waiting.
        EXPECT_EQ(ran, (std::vector<std::string>{"kept", "released"}));
        EXPECT_FALSE(kept.isPending());
        EXPECT_TRUE(inModeA.isPending());
        // A pass in kModeB serves the perform restricted to A and B.
        loop.runOnce(kModeB);
        EXPECT_EQ(ran.back(), "modeA");
        EXPECT_FALSE(inModeA.isPending());
    });
}

// ---- posting and signals across threads ----

TEST(RunLoopCrossThread, PostsFromSeveralThreadsRunInFifoOrderPerThreadAndNoneIsLost) {
    withFreshLoop([](RunLoop& loop) {
        constexpr int kThreads = 4;
        constexpr int kPerThread = 3000;
        std::vector<std::vector<int>> seen(kThreads);
        int total = 0;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    loop.post([&, t, i] {
                        EXPECT_TRUE(loop.isCurrent());
                        seen[t].push_back(i);
                        ++total;
                    });
                }
            });
        }
        // The 20 s bound covers 12000 closures on a slow machine; the posters are joined before
        // asserting so none outlives the captured state.
        bool done = runUntil(
            loop, [&] { return total == kThreads * kPerThread; }, 20s);
        for (auto& p : posters) {
            p.join();
        }
        ASSERT_TRUE(done) << total;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_EQ(seen[t][i], i) << "thread " << t;
            }
        }
    });
}

TEST(RunLoopCrossThread, SignalFromAnotherThreadRunsTheHandlerOnTheLoopThreadOncePerHandling) {
    withFreshLoop([](RunLoop& loop) {
        std::atomic<int> calls{0};
        auto loopThread = std::this_thread::get_id();
        auto signal = loop.addSignal([&] {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            ++calls;
        });
        // The poster is joined first, so the signal is already raised when the loop runs.
        std::thread([&] { signal->signal(); }).join();
        EXPECT_TRUE(runUntil(loop, [&] { return calls == 1; }));

        // Several signals before the loop gets to them collapse into one handling.
        std::thread([&] {
            signal->signal();
            signal->signal();
            signal->signal();
        }).join();
        EXPECT_TRUE(loop.runOnce());
        // The three signals gave a single handling, so a second pass finds nothing to do.
        EXPECT_FALSE(loop.runOnce());
        EXPECT_EQ(calls, 2);
    });
}

TEST(RunLoopCrossThread, StopFromAnotherThreadEndsABlockedRun) {
    withFreshLoop([](RunLoop& loop) {
        // The signal keeps the default mode from running without sources, so the run blocks until
        // stopped.
        auto keep = loop.addSignal([] {});
        std::atomic<bool> running{false};
        // The flag is set only once the run is serving work, so stop() comes from the other thread
        // while the run is under way.
        loop.post([&] { running = true; });
        std::thread stopper([&] {
            while (!running) {
                std::this_thread::yield();
            }
            loop.stop();
        });
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 30s), RunLoop::RunResult::Stopped);
        stopper.join();
    });
}

// ---- nesting ----

TEST(RunLoopNesting, StopEndsOnlyTheInnermostRun) {
    withFreshLoop([](RunLoop& loop) {
        std::vector<std::string> log;
        auto innerSignal = loop.addSignal(
            [&] {
                log.push_back("inner source");
                loop.stop();
            },
            kModeB);
        auto outerSignal = loop.addSignal([&] {
            log.push_back("outer before");
            EXPECT_EQ(loop.currentMode(), plat::kDefaultRunLoopMode);
            innerSignal->signal();
            // A nested run in kModeB inside the outer handler; the inner source's stop() ends only
            // this run, and the outer one keeps going.
            auto r = loop.run(kModeB, 5s);
            EXPECT_EQ(r, RunLoop::RunResult::Stopped);
            log.push_back("outer after");
            EXPECT_EQ(loop.currentMode(), plat::kDefaultRunLoopMode);
            // The outer run goes on: it ends with the next stop only.
            loop.post([&] {
                log.push_back("posted");
                loop.stop();
            });
        });
        outerSignal->signal();
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 5s), RunLoop::RunResult::Stopped);
        // The log shows the nesting: the inner source ran between the outer handler's two halves,
        // and the closure posted at the end stopped the outer run.
        EXPECT_EQ(log, (std::vector<std::string>{"outer before", "inner source", "outer after",
                                                 "posted"}));
    });
}

TEST(RunLoopNesting, NestedRunKeepsPostedWorkInOrderAndDoesNotReenterTheRunningHandler) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        std::vector<int> order;
        int timerCalls = 0;
        auto repeating = loop.addTimer(1s, 1s, [&](plat::Timer&) {
            ++timerCalls;
            clock->advance(5s);  // due again, but it is still running
            loop.post([&] { order.push_back(3); });
            // The nested run serves the closure that posts 3 but does not re-enter this timer,
            // though the clock moved 5 s past its date.
            loop.run(plat::kDefaultRunLoopMode, 0s);
        });
        loop.post([&] {
            order.push_back(1);
            // Closures posted before this one's nested run started go on in order inside it.
            loop.run(kModeA, 0s);
            order.push_back(2);
        });
        loop.post([&] { order.push_back(10); });
        loop.runOnce();
        // Posted work is in every mode, so the kModeA run inside closure 1 ran closure 10 before 1
        // pushed 2.
        EXPECT_EQ(order, (std::vector<int>{1, 10, 2}));
        clock->advance(1s);
        loop.runOnce();
        EXPECT_EQ(timerCalls, 1);
        EXPECT_EQ(order.back(), 3);
        // It fell behind while running; it fires again one interval later.
        loop.runOnce();
        EXPECT_EQ(timerCalls, 1);
        clock->advance(1s);
        loop.runOnce();
        EXPECT_EQ(timerCalls, 2);
    });
}

TEST(RunLoopRun, ReturnsAfterTheFirstHandledSourceOrOnTimeout) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        auto signal = loop.addSignal([] {});
        signal->signal();
        // The signal is pending, so the run returns HandledSource at once instead of waiting out
        // the 10 s.
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 10s, true),
                  RunLoop::RunResult::HandledSource);
        // Nothing to do: the 1 s run times out once the manual clock passes it. The ticker moves
        // the clock until the run has returned (bounded in case it never does).
        std::atomic<bool> returned{false};
        std::thread ticker([&] {
            // The ticker is bounded at 5000 steps of 100 ms of manual time, about 5 s of real
            // time, so it cannot loop forever if the run never returns.
            for (int i = 0; i < 5000 && !returned; ++i) {
                clock->advance(100ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 1s, true), RunLoop::RunResult::TimedOut);
        returned = true;
        ticker.join();
    });
}

// ---- pollFd for host loops ----

TEST(RunLoopPollFd, ReadableWhileWorkIsReadyAndDrainedByRunOnce) {
    withFreshLoop([](RunLoop& loop) {
        // The same descriptor is checked through every kind of work below.
        int fd = loop.pollFd();
        EXPECT_FALSE(readable(fd));

        // posted work (from another thread)
        int posted = 0;
        std::thread([&] { loop.post([&] { ++posted; }); }).join();
        // Posting from another thread alone makes the descriptor readable, without anyone running
        // the loop.
        EXPECT_TRUE(readable(fd));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_EQ(posted, 1);
        EXPECT_FALSE(readable(fd));

        // a signalled source
        auto signal = loop.addSignal([] {});
        signal->signal();
        EXPECT_TRUE(readable(fd));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_FALSE(readable(fd));

        // a ready descriptor
        Pipe pipe;
        auto source = loop.addFd(pipe.r, plat::kReadable, [&](std::uint32_t) { pipe.take(); });
        pipe.put();
        EXPECT_TRUE(readable(fd));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_FALSE(readable(fd));

        // a timer on the system clock becoming due while nobody runs the loop
        bool fired = false;
        auto timer = loop.addTimer(20ms, std::nullopt, [&](plat::Timer&) { fired = true; });
        // Right after it is added the 20 ms timer is not due, and readable() waiting up to 5 s
        // sees it become due on its own.
        EXPECT_FALSE(readable(fd));
        EXPECT_TRUE(readable(fd, 5000ms));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_TRUE(fired);
        EXPECT_FALSE(readable(fd));
    });
}

TEST(RunLoopPollFd, ManualClockAdvanceMakesItReadableWhenATimerIsDue) {
    withFreshLoop([](RunLoop& loop) {
        auto clock = std::make_shared<ManualClock>();
        loop.setClock(clock);
        bool fired = false;
        auto timer = loop.addTimer(3s, std::nullopt, [&](plat::Timer&) { fired = true; });
        EXPECT_FALSE(readable(loop.pollFd()));
        clock->advance(3s);
        // On a manual clock the advance alone makes the descriptor readable once the 3 s timer is
        // due.
        EXPECT_TRUE(readable(loop.pollFd()));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_TRUE(fired);
        EXPECT_FALSE(readable(loop.pollFd()));
    });
}

// Work left queued (after a stop, or posted during a pass) keeps the fd readable, although the
// poster did not wake the loop (the queue was not empty).
TEST(RunLoopPollFd, StaysReadableForWorkLeftForALaterPass) {
    withFreshLoop([](RunLoop& loop) {
        std::vector<int> order;
        loop.post([&] {
            order.push_back(1);
            loop.stop();
        });
        loop.post([&] { order.push_back(2); });
        EXPECT_EQ(loop.run(plat::kDefaultRunLoopMode, 5s), RunLoop::RunResult::Stopped);
        EXPECT_EQ(order, std::vector<int>{1});
        // Closure 2 stayed queued when the stop ended the run, and the descriptor still reports
        // it.
        EXPECT_TRUE(readable(loop.pollFd()));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_EQ(order, (std::vector<int>{1, 2}));

        // A pass runs only what was queued when it began; what a closure posts onto the
        // non-empty queue waits for the next pass, and the fd must say so.
        order.clear();
        loop.post([&] {
            order.push_back(3);
            loop.post([&] { order.push_back(5); });
        });
        loop.post([&] { order.push_back(4); });
        EXPECT_TRUE(loop.runOnce());
        // Closure 5 was posted during the pass and waits for the next one, which the readable
        // descriptor announces.
        EXPECT_EQ(order, (std::vector<int>{3, 4}));
        EXPECT_TRUE(readable(loop.pollFd()));
        EXPECT_TRUE(loop.runOnce());
        EXPECT_EQ(order, (std::vector<int>{3, 4, 5}));
        EXPECT_FALSE(readable(loop.pollFd()));
    });
}

}  // namespace
