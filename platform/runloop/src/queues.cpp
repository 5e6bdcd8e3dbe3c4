#include "plat/queues.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "plat/run_loop.h"
#include "run_loop_impl.h"

namespace plat {

void MainQueue::post(std::function<void()> work) {
    RunLoop::main().post(std::move(work));
}

void MainQueue::postAfter(Duration delay, std::function<void()> work) {
    RunLoop& loop = RunLoop::main();
    // The delay counts from now, not from when the main loop picks up the request.
    TimePoint due = loop.clock()->now() + delay;
    loop.post([due, work = std::move(work)]() mutable {
        RunLoop::Impl::of(RunLoop::main()).performInAllModes(due, std::move(work));
    });
}

namespace {

// The background pool. Built on first use and never destroyed: its workers may still be running
// closures while the process exits and static objects go away, so they must never touch freed
// pool state. Closures still queued when the process exits are not run.
class WorkerPool {
  public:
    static WorkerPool& shared() {
        alignas(WorkerPool) static unsigned char storage[sizeof(WorkerPool)];
        static WorkerPool* pool = ::new (storage) WorkerPool();
        return *pool;
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            // Threads are started lazily, one per queued closure nobody is free to take.
            if (idle_ == 0 && threads_ < limit_) {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            }
        }
        cv_.notify_one();
    }

  private:
    WorkerPool() : limit_(std::max(2u, std::thread::hardware_concurrency())) {}

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // release captures outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    const std::size_t limit_;
};

}  // namespace

void BackgroundQueue::post(std::function<void()> work) {
    WorkerPool::shared().post(std::move(work));
}

// One worker thread serves the queue in FIFO order. The destructor lets it finish everything that
// was posted (including what running closures post), then joins it.
class SerialQueue::Impl {
  public:
    explicit Impl(std::string l) : label(std::move(l)), worker([this] { serve(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        cv.notify_one();
        worker.join();
    }

    void post(std::function<void()> work) {
        bool wasEmpty;
        {
            std::lock_guard lock(mutex);
            wasEmpty = queue.empty();
            queue.push_back(std::move(work));
        }
        if (wasEmpty) {
            cv.notify_one();
        }
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;  // stopping, and everything posted has run
            }
            auto work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    const std::string label;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread worker;  // last: started once the members above exist
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>(std::move(label))) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::post(std::function<void()> work) {
    impl_->post(std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) {
    assert(std::this_thread::get_id() != impl_->worker.get_id() &&
           "SerialQueue::sync from its own queue would deadlock");
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    impl_->post([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(m);
        finished = true;
        done.notify_one();
    });
    std::unique_lock lock(m);
    done.wait(lock, [&] { return finished; });
    if (error) {
        std::rethrow_exception(error);
    }
}

const std::string& SerialQueue::label() const {
    return impl_->label;
}

}  // namespace plat
