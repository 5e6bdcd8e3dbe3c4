#pragma once
// Runs quillon-engine's commands against the running engine, one at a time: a line read while a
// command is under way, or while the engine refreshes the device on its own, waits for it. Each
// command ends with one line, "done: <command> ..." or "failed: <command>: <why>"; the connection's
// status changes are printed as they happen.
//
// Threading: the main thread (the engine's run loop); lines arrive through accept().

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "driver/DriverCommand.h"
#include "plat/observer_list.h"
#include "plat/run_loop.h"

namespace velt {

class QLNVPNManager;
class QLKCoreDataManager;

class DriverSession {
  public:
    struct Engine {
        QLNVPNManager& controller;
        QLKCoreDataManager& store;
        // The status as the status item shows it.
        std::function<std::string()> statusLabel;
        // Ends the run loop; the application's quit steps follow.
        std::function<void()> quit;
    };
    // How long connect and disconnect wait for the tunnel's status.
    static constexpr std::chrono::seconds kStatusLimit{120};

    // `print` writes one line of output.
    DriverSession(Engine engine, std::function<void(const std::string&)> print,
                  plat::RunLoop& loop);
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // A line of input; run at once or after the command under way.
    void accept(std::string line);

  private:
    void next();
    void run(const DriverCommand& command);
    void finish(const std::string& line);
    void signIn(const DriverCommand& command);
    void refresh();
    void regions();
    void connect(const std::string& region);
    void status();
    void disconnect();
    // Finishes the command with `done` once the status is `wanted`; with a failure when it
    // settles at Off first (unless Off is wanted) or the limit passes.
    void awaitStatus(std::int32_t wanted, std::string done, std::string failed);

    Engine engine_;
    std::function<void(const std::string&)> print_;
    plat::RunLoop& loop_;
    std::deque<std::string> lines_;
    bool busy_ = false;
    plat::ObserverToken statusToken_;
    std::function<void(std::int32_t)> statusWaiter_;
    plat::RunLoop::PerformHandle statusLimit_;
    plat::RunLoop::PerformHandle retry_;
    bool retryScheduled_ = false;
};

}  // namespace velt
