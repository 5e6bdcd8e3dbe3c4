#pragma once
// A D-Bus connection served on a thread of its own, for test fixtures that play a desktop
// service (the notification service, the tray's watcher): the owner sets up its objects and
// matches on the connection before start(), the thread then handles every message, and run()
// hands a command to that thread (sd-bus connections are not thread-safe) and waits for it,
// bounded. The thread ends with the object; the connection is flushed and closed.
//
// Threading: start(), stop() and the destructor on the owner's thread; run() from any thread but
// the bus thread itself.

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class BusThread {
  public:
    // The serving thread's name (its comm).
    static constexpr const char* kThreadName = "bus-thread";

    // Connects to `address` ("unix:path=..."); bus() is null when that failed.
    explicit BusThread(const std::string& address);
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    sd_bus* bus() const { return bus_; }
    // Starts serving; false without a connection.
    bool start();
    // Ends the thread (once; the destructor does it too). Objects and matches the handlers use
    // may go after it.
    void stop();
    // Runs `command` on the bus thread; its answer, false when it did not run within 5 s.
    bool run(std::function<bool(sd_bus*)> command);

  private:
    void wake() const;
    void serve();

    sd_bus* bus_ = nullptr;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> commands_;
};

// A connection of its own to `address`, started; nullptr on failure.
sd_bus* openBus(const std::string& address);

}  // namespace testsupport
