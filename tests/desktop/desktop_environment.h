#pragma once
// What the desktop tests share: the X server and the private session bus the program's main
// started (DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them), and waits that serve Qt's
// event loop.

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fixture/child_process.h"
#include "testsupport/wait.h"

namespace desktoptest {

// Serves Qt's events (the bus's calls, the X connection, the file watcher) until `done` holds.
inline bool serveUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testsupport::waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return done();
        },
        limit, std::chrono::milliseconds(1));
}

// Runs a desktop tool while serving Qt's events (it may call this process on the bus); its exit
// status, -1 when it did not end in time.
inline int runServing(const std::vector<std::string>& argv, const std::string& log,
                      const std::vector<std::string>& environment = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    fixture::ChildProcess tool(argv, log, environment);
    std::optional<int> status;
    serveUntil([&] { return (status = tool.poll()).has_value(); }, limit);
    return status.value_or(-1);
}

}  // namespace desktoptest
