#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "plat/run_loop.h"
#include "uitest/widgets.h"

int main(int argc, char** argv) {
    auto& loop = plat::RunLoop::main();
    (void)loop;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // No desktop's settings portal or theme leaks into the tests.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORMTHEME", "", 1);
    uitest::clock();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
