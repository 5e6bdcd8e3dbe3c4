#pragma once
// Runs quillon-engine's commands against the running engine through its seam (EngineCommands,
// EngineStatusSource), one at a time: a line read while a command is under way, or while the
// engine refreshes the device on its own, waits for it. Each command ends with one line,
// "done: <command> ..." or "failed: <command>: <why>"; the status label is printed whenever it
// changes.
//
// Threading: the main thread (the engine's run loop); lines arrive through accept().

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "driver/DriverCommand.h"
#include "engine/EngineStatus.h"
#include "plat/error.h"
#include "plat/observer_list.h"
#include "plat/run_loop.h"

namespace velt {

class EngineCommands;

class DriverSession {
  public:
    struct Engine {
        EngineCommands& commands;
        EngineStatusSource& status;
        // Asks the application to quit.
        std::function<void()> quit;
    };
    // How long connect waits for the tunnel's status (disconnect:
    // EngineCommands::kDisconnectLimit).
    static constexpr std::chrono::seconds kStatusLimit{120};

    // `print` writes one line of output.
    DriverSession(Engine engine, std::function<void(const std::string&)> print,
                  plat::RunLoop& loop);
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // A line of input; run at once or after the command under way.
    void accept(std::string line);
    // An error the engine showed the user: a connect or disconnect under way that fails says it.
    void errorShown(const plat::Error& error);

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
    void diagnostics(const std::string& file);
    // Finishes the command with `done` once the status is `wanted`; with a failure when it
    // settles at Off first (unless Off is wanted; `throughOff`: only once it left Off) or the
    // limit passes.
    void awaitStatus(ConnectionCodes::Status wanted, std::string done, std::string failed,
                     bool throughOff = false);
    std::string statusLine() const;

    Engine engine_;
    std::function<void(const std::string&)> print_;
    plat::RunLoop& loop_;
    std::deque<std::string> lines_;
    bool busy_ = false;
    std::optional<std::string> shownLabel_;
    plat::ObserverToken statusToken_;
    std::function<void(const EngineStatus&)> statusWaiter_;
    plat::RunLoop::PerformHandle statusLimit_;
    plat::RunLoop::PerformHandle retry_;
    bool retryScheduled_ = false;
    // The last error shown while the command under way ran.
    std::optional<std::string> shownError_;
};

}  // namespace velt
