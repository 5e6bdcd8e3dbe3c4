#pragma once
// Helpers for the remote-object link tests: a thread with its own run loop (the far side), a
// table-driven exported object that records its calls, and bounded waits.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "testsupport/wait.h"

namespace plat::rpc::test {

using namespace std::chrono_literals;

using testsupport::runUntil;

// A thread serving its own run loop until destroyed. Work runs on it through sync().
class LoopThread {
  public:
    LoopThread() {
        std::promise<RunLoop*> ready;
        auto future = ready.get_future();
        thread_ = std::thread([this, &ready] {
            RunLoop& loop = RunLoop::current();
            // Keeps run() from finishing while the loop has no other source.
            auto keepAlive = loop.addSignal([] {});
            ready.set_value(&loop);
            while (!quit_) {
                loop.run();
            }
        });
        loop_ = future.get();
    }
    ~LoopThread() {
        quit_ = true;
        RunLoop* loop = loop_;
        loop_->post([loop] { loop->stop(); });
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    RunLoop& loop() { return *loop_; }

    // Runs `work` on the thread and returns its result.
    template <typename F>
    auto sync(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto future = task.get_future();
        loop_->post([&task] { task(); });
        return future.get();
    }

  private:
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    std::atomic<bool> quit_{false};
};

// An exported object answering the methods of its table, recording every call it handles.
class TableObject : public Object {
  public:
    using Handler = std::function<Value(Connection&, const Value::Array&)>;

    void on(const std::string& method, Handler handler) {
        std::lock_guard lock(mutex_);
        methods_.insert(method);
        handlers_[method] = std::move(handler);
    }
    // Makes `method` listed without a handler of its own (it answers null).
    void allow(const std::string& method) {
        on(method, [](Connection&, const Value::Array&) { return Value(); });
    }

    const std::set<std::string>& methods() const override { return methods_; }

    Value invoke(Connection& connection, const std::string& method,
                 Value::Array arguments) override {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(method, arguments);
            handler = handlers_.at(method);
        }
        cv_.notify_all();
        return handler(connection, arguments);
    }

    std::vector<std::pair<std::string, Value::Array>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t callCount() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Waits (without running any loop) until `count` calls were handled.
    bool waitForCalls(std::size_t count, Duration timeout = 5s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

  private:
    std::set<std::string> methods_;
    std::map<std::string, Handler> handlers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<std::string, Value::Array>> calls_;
};

// A connected socket pair.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
};

}  // namespace plat::rpc::test
