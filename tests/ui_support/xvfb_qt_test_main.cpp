// The main of the interface's test programs that draw on a real X server (screenshots, frame
// timing): an X server of their own comes up before the QApplication. The desktop's session bus
// stays out until a private one is set (the private keyring's), and so do the desktop's own theme
// plug-ins: what is drawn is the same on every machine.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>

#include "uitest/xvfb.h"

// Qt's D-Bus module keeps its connection manager until the process ends, past LeakSanitizer's look;
// so do the D-Bus library under the sound service's client and the X libraries under the server
// connections that tests open of their own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\nleak:libdbus-1.so\nleak:libxcb\nleak:libX11\n";
}

int main(int argc, char** argv) {
    uitest::Xvfb x("1280x800x24");
    if (!x.ready()) {
        std::cerr << "no X server for " << argv[0] << std::endl;
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
