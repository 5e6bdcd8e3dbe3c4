#include "plat/run_loop.h"

#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pump.h"
#include "run_loop_impl.h"

namespace plat {

namespace {

enum class Kind { Fd, Timer, Signal };

std::uint32_t toEpoll(std::uint32_t events) {
    std::uint32_t out = 0;
    if (events & kReadable) {
        out |= EPOLLIN;
    }
    if (events & kWritable) {
        out |= EPOLLOUT;
    }
    if (events & kHangUp) {
        out |= EPOLLRDHUP;
    }
    return out;
}

std::uint32_t fromEpoll(std::uint32_t events) {
    std::uint32_t out = 0;
    if (events & (EPOLLIN | EPOLLPRI)) {
        out |= kReadable;
    }
    if (events & EPOLLOUT) {
        out |= kWritable;
    }
    if (events & (EPOLLHUP | EPOLLRDHUP)) {
        out |= kHangUp;
    }
    if (events & EPOLLERR) {
        out |= kError;
    }
    return out;
}

}  // namespace

// State of one registered source, shared by the loop's registry and the source's handle. Every
// field except `pending` and `valid` is touched on the loop's thread only.
struct SourceRec {
    Kind kind;
    std::uint64_t seq = 0;
    std::set<Mode> modes;
    bool common = false;    // in every common mode, including those added later
    bool allModes = false;  // delayed main-queue work: in every mode, like posted work
    std::atomic<bool> valid{true};
    bool dispatching = false;  // its handler is running (possibly with a nested run inside)
    bool detached = false;     // the handle was released: destroying it does not invalidate

    int fd = -1;
    std::uint32_t events = 0;
    std::function<void(std::uint32_t)> fdHandler;

    TimePoint deadline{};
    std::optional<Duration> interval;
    std::uint64_t dateGeneration = 0;  // bumped by setFireDate
    std::function<void(Timer&)> timerHandler;

    std::atomic<bool> pending{false};
    std::shared_ptr<detail::Waker> waker;
    std::function<void()> signalHandler;

    explicit SourceRec(Kind k) : kind(k) {}

    void clearHandlers() {
        fdHandler = nullptr;
        timerHandler = nullptr;
        signalHandler = nullptr;
    }
};

using SourcePtr = std::shared_ptr<SourceRec>;

struct RunState {
    Mode mode;
    std::atomic<bool> stopped{false};
    // Running handlers (not waiting): a host's loop may be nested in one of them.
    bool dispatching = false;
};

// The loop proper: registry of sources by kind, modes, the posted-work queue and the stack of
// nested runs. Held by shared_ptr so source handles can find out, through a weak pointer, whether
// their loop still exists.
class LoopCore : public std::enable_shared_from_this<LoopCore> {
  public:
    LoopCore() : thread(std::this_thread::get_id()), spinPays(moreThanOneCpu()) {}

    bool isCurrent() const { return std::this_thread::get_id() == thread; }

    bool inMode(const SourceRec& s, const Mode& mode) const {
        return s.allModes || s.modes.count(mode) != 0 || (s.common && commonModes.count(mode) != 0);
    }
    // A source that may fire now in `mode`: one whose handler is already running is held back so
    // a nested run cannot re-enter it (and a level-triggered fd cannot spin the nested run).
    bool eligible(const SourceRec& s, const Mode& mode) const {
        return s.valid.load(std::memory_order_relaxed) && !s.dispatching && inMode(s, mode);
    }

    void addToMode(SourceRec& s, const Mode& mode) {
        if (mode == kCommonRunLoopModes) {
            s.common = true;
        } else {
            s.modes.insert(mode);
        }
        sourceChanged(s);
    }

    SourcePtr makeSource(Kind kind, const Mode& mode) {
        auto rec = std::make_shared<SourceRec>(kind);
        rec->seq = nextSeq++;
        if (mode == kCommonRunLoopModes) {
            rec->common = true;
        } else {
            rec->modes.insert(mode);
        }
        return rec;
    }

    void registerSource(const SourcePtr& rec) {
        switch (rec->kind) {
            case Kind::Fd:
                fds[rec->fd].push_back(rec);
                break;
            case Kind::Timer:
                timers.push_back(rec);
                break;
            case Kind::Signal:
                signals.push_back(rec);
                break;
        }
        sourceChanged(*rec);
    }

    void invalidate(const SourcePtr& rec) {
        if (!rec->valid.exchange(false)) {
            return;
        }
        // A handler that invalidates its own source is still running: its closure is released
        // when it returns.
        if (!rec->dispatching) {
            rec->clearHandlers();
        }
        switch (rec->kind) {
            case Kind::Fd: {
                auto it = fds.find(rec->fd);
                if (it != fds.end()) {
                    std::erase(it->second, rec);
                    if (it->second.empty()) {
                        pump.setInterest(rec->fd, 0, armedMasks[rec->fd]);
                        armedMasks.erase(rec->fd);
                        fds.erase(it);
                    }
                }
                break;
            }
            case Kind::Timer:
                std::erase(timers, rec);
                break;
            case Kind::Signal:
                std::erase(signals, rec);
                break;
        }
        sourceChanged(*rec);
    }

    // Sources changed: between runs the kernel's view is brought up to date at once, so pollFd()
    // reflects it for a host loop; during a run it is done before the next wait. What may be
    // watched changed for every descriptor (a mode's membership):
    void changed() {
        allFdsDirty = true;
        armLater();
    }
    // Only for `s`'s descriptor (or, for a timer, the timer): a loop serving many descriptors
    // does not look at all of them for each one that comes or goes.
    void sourceChanged(const SourceRec& s) {
        if (s.kind == Kind::Fd) {
            dirtyFds.push_back(s.fd);
        }
        armLater();
    }
    void armLater() {
        armDirty = true;
        if (runs.empty() && !shuttingDown) {
            syncArming();
        }
    }

    // The innermost waiting run's mode; while no run waits (none runs, or a host's loop is nested
    // in a handler), the host's mode, else the default mode.
    const Mode& armedMode() const {
        if (!runs.empty() && !runs.back()->dispatching) {
            return runs.back()->mode;
        }
        if (hostMode) {
            return *hostMode;
        }
        return runs.empty() ? kDefaultRunLoopMode : runs.back()->mode;
    }

    // Makes the epoll set and the timerfd match the sources of the innermost run's mode (the
    // default mode between runs).
    void syncArming() {
        armDirty = false;
        const Mode& mode = armedMode();
        if (allFdsDirty) {
            allFdsDirty = false;
            dirtyFds.clear();
            for (const auto& [fd, sources] : fds) {
                armFd(fd, sources, mode);
            }
        } else {
            for (const int fd : dirtyFds) {
                if (const auto it = fds.find(fd); it != fds.end()) {
                    armFd(fd, it->second, mode);
                }
            }
            dirtyFds.clear();
        }
        armTimer();
    }

    void armFd(int fd, const std::vector<SourcePtr>& sources, const Mode& mode) {
        std::uint32_t mask = 0;
        for (const auto& s : sources) {
            if (eligible(*s, mode)) {
                mask |= toEpoll(s->events);
            }
        }
        std::uint32_t& armed = armedMasks[fd];
        int err = pump.setInterest(fd, mask, armed);
        // Only descriptors epoll cannot watch (regular files) or already closed ones fail.
        assert(err == 0 && "run loop: fd source cannot be watched");
        armed = err == 0 ? mask : 0;
    }

    void armTimer() {
        if (!systemClock) {
            pump.armTimer(std::nullopt);  // other clocks wake the loop through their listener
            return;
        }
        pump.armTimer(earliestTimer(armedMode()));
    }

    std::optional<TimePoint> earliestTimer(const Mode& mode) const {
        std::optional<TimePoint> earliest;
        for (const auto& t : timers) {
            if (eligible(*t, mode) && (!earliest || t->deadline < *earliest)) {
                earliest = t->deadline;
            }
        }
        return earliest;
    }

    bool postedEmpty() {
        std::lock_guard lock(postMutex);
        return posted.empty();
    }

    bool signalPending(const Mode& mode) const {
        return std::any_of(signals.begin(), signals.end(), [&](const SourcePtr& s) {
            return s->pending.load() && eligible(*s, mode);
        });
    }

    bool isEmpty(const Mode& mode) {
        if (!postedEmpty()) {
            return false;
        }
        // The main loop in a common mode always serves the main queue, so it is never finished.
        if (isMain && commonModes.count(mode) != 0) {
            return false;
        }
        auto in = [&](const SourcePtr& s) { return s->valid.load() && inMode(*s, mode); };
        if (std::any_of(timers.begin(), timers.end(), in) ||
            std::any_of(signals.begin(), signals.end(), in)) {
            return false;
        }
        for (const auto& [fd, sources] : fds) {
            if (std::any_of(sources.begin(), sources.end(), in)) {
                return false;
            }
        }
        return true;
    }

    // Milliseconds to wait in epoll: 0 when work is ready, -1 for no limit.
    int waitTimeout(const Mode& mode, std::optional<TimePoint> runDeadline) {
        if (!postedEmpty() || signalPending(mode)) {
            return 0;
        }
        TimePoint now = clock->now();
        std::optional<TimePoint> until = runDeadline;
        if (!systemClock) {
            // Timers of other clocks are checked here; their clock wakes the loop when it moves.
            if (auto t = earliestTimer(mode); t && *t <= now) {
                return 0;
            }
            if (runDeadline && *runDeadline <= now) {
                return 0;
            }
            // A run deadline on a non-system clock is also reached only when that clock moves.
            return -1;
        }
        if (!until) {
            return -1;
        }
        if (*until <= now) {
            return 0;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
    }

    // Runs one pass over the ready sources of `mode`. Returns how many handlers ran.
    int dispatch(const Mode& mode, const detail::Pump::WaitResult& ready, RunState& run) {
        int handled = 0;
        handled += fireTimers(mode, run);
        if (!run.stopped) {
            handled += fireSignals(mode, run);
        }
        if (!run.stopped) {
            handled += runPosted(run);
        }
        if (!run.stopped) {
            handled += fireFds(mode, ready, run);
        }
        return handled;
    }

    int fireTimers(const Mode& mode, RunState& run) {
        TimePoint now = clock->now();
        std::vector<SourcePtr> due;
        for (const auto& t : timers) {
            if (eligible(*t, mode) && t->deadline <= now) {
                due.push_back(t);
            }
        }
        std::sort(due.begin(), due.end(), [](const SourcePtr& a, const SourcePtr& b) {
            return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
        });
        int handled = 0;
        for (const auto& t : due) {
            if (run.stopped) {
                break;
            }
            // An earlier handler may have removed or moved this one.
            if (!eligible(*t, mode) || t->deadline > now) {
                continue;
            }
            fireTimer(t);
            ++handled;
        }
        return handled;
    }

    void fireTimer(const SourcePtr& t);  // below, needs TimerImpl

    int fireSignals(const Mode& mode, RunState& run) {
        if (!signalPending(mode)) {
            return 0;
        }
        std::vector<SourcePtr> snapshot = signals;
        int handled = 0;
        for (const auto& s : snapshot) {
            if (run.stopped) {
                break;
            }
            if (!eligible(*s, mode) || !s->pending.exchange(false)) {
                continue;
            }
            s->dispatching = true;
            s->signalHandler();
            finishDispatch(s);
            ++handled;
        }
        return handled;
    }

    // Runs the closures queued when the pass began, one at a time and in order. Each is taken off
    // the queue before it runs, so a nested run inside one continues with the next in order.
    int runPosted(RunState& run) {
        std::size_t budget;
        {
            std::lock_guard lock(postMutex);
            budget = posted.size();
        }
        int handled = 0;
        while (budget-- > 0 && !run.stopped) {
            std::function<void()> work;
            {
                std::lock_guard lock(postMutex);
                if (posted.empty()) {
                    break;
                }
                work = std::move(posted.front());
                posted.pop_front();
                postedSize.store(posted.size(), std::memory_order_release);
            }
            work();
            ++handled;
        }
        return handled;
    }

    int fireFds(const Mode& mode, const detail::Pump::WaitResult& ready, RunState& run) {
        int handled = 0;
        for (const auto& ev : ready.events) {
            auto it = fds.find(ev.fd);
            if (it == fds.end()) {
                continue;
            }
            std::vector<SourcePtr> snapshot = it->second;
            std::uint32_t events = fromEpoll(ev.events);
            for (const auto& s : snapshot) {
                if (run.stopped) {
                    return handled;
                }
                std::uint32_t mine = events & (s->events | kHangUp | kError);
                if (mine == 0 || !eligible(*s, mode)) {
                    continue;
                }
                s->dispatching = true;
                s->fdHandler(mine);
                finishDispatch(s);
                ++handled;
            }
        }
        return handled;
    }

    void finishDispatch(const SourcePtr& s) {
        s->dispatching = false;
        if (!s->valid) {
            s->clearHandlers();
        }
        // The source was held back while its handler ran (a nested run did not watch it); it may
        // be watched again.
        sourceChanged(*s);
    }

    RunLoop::RunResult run(const Mode& requested, std::optional<Duration> timeout,
                           bool returnAfterSourceHandled, bool once, int* handledOut) {
        assert(isCurrent() && "run loop: run() on another thread's loop");
        // The common modes are a set, not a mode one can run in; serve the default mode.
        const Mode& mode = requested == kCommonRunLoopModes ? kDefaultRunLoopMode : requested;
        std::optional<TimePoint> deadline;
        if (timeout) {
            deadline = clock->now() + std::max(*timeout, Duration::zero());
        }
        RunState state{mode};
        {
            std::lock_guard lock(runsMutex);
            runs.push_back(&state);
        }
        needsWake.store(false);
        allFdsDirty = true;
        syncArming();

        RunLoop::RunResult result = RunLoop::RunResult::TimedOut;
        int total = 0;
        detail::Pump::WaitResult ready;
        for (;;) {
            if (state.stopped) {
                result = RunLoop::RunResult::Stopped;
                break;
            }
            if (!once && isEmpty(mode)) {
                result = RunLoop::RunResult::Finished;
                break;
            }
            if (armDirty) {
                syncArming();
            }
            waitForWork(waitTimeout(mode, deadline), ready);
            state.dispatching = true;
            int handled = dispatch(mode, ready, state);
            state.dispatching = false;
            total += handled;
            if ((returnAfterSourceHandled || once) && handled > 0) {
                result = RunLoop::RunResult::HandledSource;
                break;
            }
            if (state.stopped) {
                result = RunLoop::RunResult::Stopped;
                break;
            }
            if (deadline && clock->now() >= *deadline) {
                result = RunLoop::RunResult::TimedOut;
                break;
            }
        }
        {
            std::lock_guard lock(runsMutex);
            runs.pop_back();
        }
        // The enclosing run (or the idle state) may serve another mode.
        allFdsDirty = true;
        syncArming();
        // Work left for a later pass (posted meanwhile, or the run was stopped) must keep pollFd()
        // readable: its poster did not wake the loop, as the queue was not empty or we were awake.
        needsWake.store(true);
        if (!postedEmpty()) {
            pump.waker()->wake();
        }
        if (handledOut) {
            *handledOut = total;
        }
        return result;
    }

    void stop() {
        {
            std::lock_guard lock(runsMutex);
            if (!runs.empty()) {
                runs.back()->stopped = true;
            }
        }
        pump.waker()->wake();
    }

    // Wakes the loop only when the queue was empty and the loop may be blocked (or is not running
    // at all, so a host loop must see pollFd() readable). needsWake is read after the queue lock
    // is released and set by the loop before it re-checks the queue under that lock, so one of
    // the two always sees the other.
    void post(std::function<void()> work) {
        bool wasEmpty;
        {
            std::lock_guard lock(postMutex);
            wasEmpty = posted.empty();
            posted.push_back(std::move(work));
            postedSize.store(posted.size(), std::memory_order_release);
        }
        if (wasEmpty && needsWake.load()) {
            pump.waker()->wake();
        }
    }

    // Before blocking, the loop polls the queue for a few microseconds: work posted in reply to
    // what it just ran then starts without a kernel wake-up (an eventfd wake through epoll costs
    // several times a futex wake). Bounded, so an idle loop costs at most this per pass. The epoll
    // set is looked at (without waiting) between rounds, so a descriptor, timer or wake-up that
    // becomes ready meanwhile is served at once instead of after the spin: answers true with
    // `ready` filled then, false when work was posted or the time is up.
    // With a single CPU to run on, nobody can post while the loop spins: it would only hold off
    // the thread it waits for, so the loop goes straight to the pump.
    bool spinForWork(detail::Pump::WaitResult& ready) {
        if (!spinPays) {
            return false;
        }
        constexpr auto kSpin = std::chrono::microseconds(5);
        auto end = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 16; ++i) {
                if (postedSize.load(std::memory_order_acquire) != 0) {
                    return false;
                }
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            waitInPump(0, ready);
            if (ready.woken || ready.timerExpired || !ready.events.empty()) {
                return true;
            }
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    void waitInPump(int timeoutMs, detail::Pump::WaitResult& ready) {
        pump.wait(timeoutMs, ready);
        lastPumpWait = std::chrono::steady_clock::now();
    }

    // Waits for the next pass; see post() for the wake-up handshake.
    void waitForWork(int timeoutMs, detail::Pump::WaitResult& ready) {
        if (timeoutMs != 0) {
            if (spinForWork(ready)) {
                return;
            }
            // Work posted during the spin runs at once, without another look at the epoll set if
            // it was looked at a moment ago: that look (a system call) would cost more than the
            // hand-over itself. Descriptors still wait at most kPumpLookInterval while posted work
            // keeps the loop busy; timers are checked against the clock in every pass anyway.
            constexpr auto kPumpLookInterval = std::chrono::microseconds(50);
            if (postedSize.load(std::memory_order_acquire) != 0 &&
                std::chrono::steady_clock::now() - lastPumpWait < kPumpLookInterval) {
                ready.woken = false;
                ready.timerExpired = false;
                ready.events.clear();
                return;
            }
            if (postedSize.load(std::memory_order_acquire) != 0) {
                timeoutMs = 0;
            } else {
                needsWake.store(true);
                if (!postedEmpty()) {
                    timeoutMs = 0;
                }
            }
        }
        waitInPump(timeoutMs, ready);
        needsWake.store(false);
    }

    void setClock(std::shared_ptr<Clock> c) {
        if (clock) {
            clock->removeListener(this);
        }
        clock = std::move(c);
        systemClock = clock == Clock::system();
        if (!systemClock) {
            clock->addListener(this, [waker = pump.waker()] { waker->wake(); });
        }
        armTimer();
    }

    void shutdown() {
        if (clock) {
            clock->removeListener(this);
        }
        auto all = timers;
        all.insert(all.end(), signals.begin(), signals.end());
        for (const auto& [fd, sources] : fds) {
            all.insert(all.end(), sources.begin(), sources.end());
        }
        shuttingDown = true;  // no re-arming while everything goes away
        for (const auto& s : all) {
            s->valid = false;
            s->clearHandlers();
        }
        timers.clear();
        signals.clear();
        fds.clear();
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(postMutex);
            dropped.swap(posted);
        }
    }

    const std::thread::id thread;
    detail::Pump pump;
    std::shared_ptr<Clock> clock;
    bool systemClock = true;
    bool isMain = false;
    std::set<Mode> commonModes{kDefaultRunLoopMode};

    std::vector<SourcePtr> timers;
    std::vector<SourcePtr> signals;
    std::map<int, std::vector<SourcePtr>> fds;
    std::map<int, std::uint32_t> armedMasks;
    std::uint64_t nextSeq = 0;
    // Arming is due before the next wait: for every descriptor, or for those listed.
    bool armDirty = false;
    bool allFdsDirty = false;
    std::vector<int> dirtyFds;
    bool shuttingDown = false;

    std::mutex postMutex;
    std::deque<std::function<void()>> posted;
    std::atomic<std::size_t> postedSize{0};
    // False only while a run is between passes and will look at the queue before blocking.
    std::atomic<bool> needsWake{true};
    // When the epoll set was last looked at.
    std::chrono::steady_clock::time_point lastPumpWait;
    // Whether the thread may run beside another (see spinForWork); its CPUs when the loop was made.
    const bool spinPays;

    static bool moreThanOneCpu() {
        cpu_set_t set;
        return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
    }

    // The stack of nested runs. Changed on the loop's thread; the lock lets stop() and
    // currentMode() read it from other threads.
    mutable std::mutex runsMutex;
    std::vector<RunState*> runs;
    // RunLoop::setHostMode's mode.
    std::optional<Mode> hostMode;
};

namespace {

// Handles share the source's record; the loop is reached through a weak pointer so a handle that
// outlives its loop (thread exit) is inert.
template <typename Base>
class SourceHandle : public Base {
  public:
    SourceHandle(SourcePtr rec, std::weak_ptr<LoopCore> loop, bool owning = true)
        : rec_(std::move(rec)), loop_(std::move(loop)), owning_(owning) {}
    ~SourceHandle() override {
        if (owning_ && !rec_->detached) {
            invalidate();
        }
    }
    void addMode(const Mode& mode) override {
        if (auto loop = loop_.lock(); loop && rec_->valid) {
            assert(loop->isCurrent() && "run loop: source used on another thread");
            loop->addToMode(*rec_, mode);
        }
    }
    void invalidate() override {
        if (auto loop = loop_.lock()) {
            assert(loop->isCurrent() && "run loop: source removed on another thread");
            loop->invalidate(rec_);
        }
    }
    bool isValid() const override { return rec_->valid && !loop_.expired(); }

  protected:
    SourcePtr rec_;
    std::weak_ptr<LoopCore> loop_;
    bool owning_;
};

class FdSourceImpl final : public SourceHandle<FdSource> {
  public:
    using SourceHandle::SourceHandle;
};

class TimerImpl final : public SourceHandle<Timer> {
  public:
    using SourceHandle::SourceHandle;
    void setFireDate(TimePoint when) override {
        if (auto loop = loop_.lock(); loop && rec_->valid) {
            assert(loop->isCurrent() && "run loop: timer moved on another thread");
            rec_->deadline = when;
            ++rec_->dateGeneration;
            loop->sourceChanged(*rec_);
        }
    }
    TimePoint fireDate() const override { return rec_->deadline; }
    void detach() { rec_->detached = true; }
};

class SignalImpl final : public SourceHandle<Signal> {
  public:
    using SourceHandle::SourceHandle;
    void signal() override {
        if (rec_->valid) {
            rec_->pending = true;
            rec_->waker->wake();
        }
    }
};

}  // namespace

void LoopCore::fireTimer(const SourcePtr& t) {
    std::uint64_t generation = t->dateGeneration;
    TimePoint fired = t->deadline;
    t->dispatching = true;
    {
        // The handler sees a view of the timer that does not own it.
        TimerImpl view(t, weak_from_this(), false);
        t->timerHandler(view);
    }
    t->dispatching = false;
    if (t->valid && t->dateGeneration == generation) {
        if (t->interval) {
            TimePoint now = clock->now();
            TimePoint next = fired + *t->interval;
            // A timer that fell behind fires once and continues from now.
            t->deadline = next > now ? next : now + *t->interval;
        } else {
            invalidate(t);
        }
    }
    if (!t->valid) {
        t->clearHandlers();
    }
    armDirty = true;
}

// ---- RunLoop ----

namespace {

thread_local std::unique_ptr<RunLoop> tOwnedLoop;
thread_local RunLoop* tCurrentLoop = nullptr;
std::atomic<RunLoop*> gMainLoop{nullptr};
std::mutex gMainMutex;

}  // namespace

RunLoop::Impl::Impl() : core(std::make_shared<LoopCore>()) {}

RunLoop::Impl::~Impl() {
    core->shutdown();
}

void RunLoop::Impl::performInAllModes(TimePoint when, std::function<void()> work) {
    assert(core->isCurrent());
    auto rec = core->makeSource(Kind::Timer, kDefaultRunLoopMode);
    rec->allModes = true;
    rec->detached = true;
    rec->deadline = when;
    rec->timerHandler = [work = std::move(work)](Timer&) { work(); };
    core->registerSource(rec);
}

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {
    impl_->core->setClock(Clock::system());
}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::current() {
    if (!tCurrentLoop) {
        // The constructor is private, so make_unique cannot reach it.
        tOwnedLoop.reset(new RunLoop());
        tCurrentLoop = tOwnedLoop.get();
    }
    return *tCurrentLoop;
}

RunLoop& RunLoop::main() {
    if (RunLoop* loop = gMainLoop.load(std::memory_order_acquire)) {
        return *loop;
    }
    std::lock_guard lock(gMainMutex);
    if (RunLoop* loop = gMainLoop.load(std::memory_order_relaxed)) {
        return *loop;
    }
    RunLoop& loop = current();
    loop.impl_->core->isMain = true;
    // Never destroyed: any thread may post to the main loop until the process ends, including
    // while static objects are being destroyed.
    if (tOwnedLoop.get() == &loop) {
        [[maybe_unused]] RunLoop* leaked = tOwnedLoop.release();
    }
    gMainLoop.store(&loop, std::memory_order_release);
    return loop;
}

bool RunLoop::isCurrent() const {
    return impl_->core->isCurrent();
}

void RunLoop::setClock(std::shared_ptr<Clock> clock) {
    assert(isCurrent());
    impl_->core->setClock(clock ? std::move(clock) : Clock::system());
}

const std::shared_ptr<Clock>& RunLoop::clock() const {
    return impl_->core->clock;
}

std::unique_ptr<FdSource> RunLoop::addFd(int fd, std::uint32_t events,
                                         std::function<void(std::uint32_t)> handler,
                                         const Mode& mode) {
    assert(isCurrent() && "run loop: addFd on another thread's loop");
    assert(fd >= 0 && handler);
    auto& core = impl_->core;
    auto rec = core->makeSource(Kind::Fd, mode);
    rec->fd = fd;
    rec->events = events;
    rec->fdHandler = std::move(handler);
    core->registerSource(rec);
    return std::make_unique<FdSourceImpl>(rec, core);
}

std::unique_ptr<Timer> RunLoop::addTimer(Duration after, std::optional<Duration> interval,
                                         std::function<void(Timer&)> handler, const Mode& mode) {
    assert(isCurrent() && "run loop: addTimer on another thread's loop");
    assert(handler);
    auto& core = impl_->core;
    auto rec = core->makeSource(Kind::Timer, mode);
    rec->deadline = core->clock->now() + std::max(after, Duration::zero());
    // A zero or negative interval would fire on every pass; treat it as one-shot.
    if (interval && *interval > Duration::zero()) {
        rec->interval = interval;
    }
    rec->timerHandler = std::move(handler);
    core->registerSource(rec);
    return std::make_unique<TimerImpl>(rec, core);
}

std::unique_ptr<Signal> RunLoop::addSignal(std::function<void()> handler, const Mode& mode) {
    assert(isCurrent() && "run loop: addSignal on another thread's loop");
    assert(handler);
    auto& core = impl_->core;
    auto rec = core->makeSource(Kind::Signal, mode);
    rec->waker = core->pump.waker();
    rec->signalHandler = std::move(handler);
    core->registerSource(rec);
    return std::make_unique<SignalImpl>(rec, core);
}

void RunLoop::PerformHandle::release() {
    if (timer_) {
        static_cast<TimerImpl&>(*timer_).detach();
        timer_.reset();
    }
}

RunLoop::PerformHandle RunLoop::performAfter(Duration delay, std::function<void()> work,
                                             const std::vector<Mode>& modes) {
    const Mode& first = modes.empty() ? kDefaultRunLoopMode : modes.front();
    auto timer = addTimer(
        delay, std::nullopt, [work = std::move(work)](Timer&) { work(); }, first);
    for (std::size_t i = 1; i < modes.size(); ++i) {
        timer->addMode(modes[i]);
    }
    return PerformHandle(std::move(timer));
}

void RunLoop::post(std::function<void()> work) {
    impl_->core->post(std::move(work));
}

RunLoop::RunResult RunLoop::run(const Mode& mode, std::optional<Duration> timeout,
                                bool returnAfterSourceHandled) {
    return impl_->core->run(mode, timeout, returnAfterSourceHandled, false, nullptr);
}

bool RunLoop::runOnce(const Mode& mode, Duration wait) {
    int handled = 0;
    impl_->core->run(mode, wait, false, true, &handled);
    return handled > 0;
}

void RunLoop::stop() {
    impl_->core->stop();
}

void RunLoop::wakeUp() {
    impl_->core->pump.waker()->wake();
}

void RunLoop::addCommonMode(const Mode& mode) {
    assert(isCurrent());
    if (mode != kCommonRunLoopModes) {
        impl_->core->commonModes.insert(mode);
        impl_->core->changed();
    }
}

void RunLoop::setHostMode(std::optional<Mode> mode) {
    assert(isCurrent());
    auto& core = *impl_->core;
    core.hostMode = std::move(mode);
    // The host waits on pollFd() next, perhaps from inside a handler: arm for its mode now.
    core.allFdsDirty = true;
    core.syncArming();
}

std::optional<Mode> RunLoop::currentMode() const {
    auto& core = *impl_->core;
    std::lock_guard lock(core.runsMutex);
    if (core.runs.empty()) {
        return std::nullopt;
    }
    return core.runs.back()->mode;
}

int RunLoop::pollFd() const {
    return impl_->core->pump.pollFd();
}

}  // namespace plat
