// The main of the tray tests: an X server and a private session bus with our StatusNotifierWatcher
// come up before the QApplication, so the application's tray item finds the host at its start
// the way it does on a desktop.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "tray_environment.h"

namespace traytest {

Environment* environment = nullptr;

}  // namespace traytest

// Qt's D-Bus module keeps its connection manager until the process ends, past LeakSanitizer's look.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

int main(int argc, char** argv) {
    uitest::Xvfb x;
    fixture::StatusNotifierWatcher watcher;
    if (!x.ready() || !watcher.ready()) {
        std::cerr << "no X server or no private session bus for the tray tests" << std::endl;
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", watcher.busAddress().c_str(), 1);
    // The desktop's own theme plug-ins stay out: the generic one shows the tray over D-Bus.
    ::unsetenv("XDG_CURRENT_DESKTOP");
    traytest::Environment environment{x, watcher};
    traytest::environment = &environment;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillon"));
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
