#pragma once
// The X server the login window's tests show the web engine on: the environment a web engine in
// this process, or in a window process it starts, finds it by.

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "uitest/xvfb.h"

namespace velt::test {

// False (the reason on standard error) when the server did not start.
inline bool useForWebEngine(const uitest::Xvfb& x) {
    if (!x.ready()) {
        std::cerr << "no X server for the login window's tests" << std::endl;
        return false;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The web engine's renderer refuses to start sandboxed as root, which the tests run as.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    return true;
}

}  // namespace velt::test
