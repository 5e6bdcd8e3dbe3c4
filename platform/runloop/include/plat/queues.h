#pragma once
// Dispatch queues.
//
// MainQueue posts onto the main run loop (RunLoop::main()) from any thread; closures run in FIFO
// order in whatever mode the main loop is running. The background queue is a concurrent pool;
// SerialQueue runs its closures one at a time, in order, on a worker thread of its own.

#include <functional>
#include <memory>
#include <string>

#include "plat/clock.h"

namespace plat {

class MainQueue {
  public:
    static void post(std::function<void()> work);
    // Runs `work` on the main loop after `delay` (measured by the main loop's clock).
    static void postAfter(Duration delay, std::function<void()> work);
};

// A concurrent queue of worker threads. Closures may run in any order relative to each other.
class BackgroundQueue {
  public:
    static void post(std::function<void()> work);
};

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs what was posted before, then joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work);
    // Posts and waits until the closure has run. Must not be called from the queue itself.
    void sync(const std::function<void()>& work);
    const std::string& label() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat
