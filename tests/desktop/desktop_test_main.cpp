// The main of the desktop tests: an X server and a private session bus of the program's own come
// up before the QApplication; the widgets stay offscreen (the hot key reaches the X server
// through a connection of its own).

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "testsupport/private_bus.h"
#include "uitest/xvfb.h"

// Qt's D-Bus module keeps its connection manager until the process ends, past LeakSanitizer's look.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

int main(int argc, char** argv) {
    uitest::Xvfb x;
    testsupport::PrivateBus bus;
    if (!x.ready() || !bus.ready()) {
        std::cerr << "no X server or no private session bus for the desktop tests" << std::endl;
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
