// Quillon: the application a person starts from the desktop. The engine runs on the main thread
// under Qt's event loop; the menu-bar item opens the status popover. SIGTERM and SIGINT quit as
// the item's "Quit" does. Exit status 0 after a quit, 1 when the start-up itself ended the
// application (the helper check failed or was refused, or another instance runs).
//
// One instance per session: `Quillon <url>` while one runs hands the URL to it and ends with
// status 0 (before the toolkit loads, so a link opens quickly); a start without a URL while one
// runs says so in an alert and ends.

#include <signal.h>

// Before Qt's headers, whose "signals" keyword would rename its parameter.
#include "plat/process.h"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "dozakit/ApplicationPalette.h"
#include "dozakit/DarkMode.h"
#include "engine/AppDelegate.h"
#include "engine/EngineApplication.h"
#include "plat/bundle.h"
#include "plat/run_loop.h"
#include "ui/ApplicationBus.h"
#include "ui/ApplicationIdentity.h"
#include "ui/ElidedNotificationCenter.h"
#include "ui/EngineLoop.h"
#include "ui/MenubarController.h"
#include "ui/QtScreen.h"
#include "velt/Theme.h"

// Sanitizer builds: Qt's D-Bus module keeps its connection manager until the process ends, past
// LeakSanitizer's look; so does the web engine of the captive-portal login window (Chromium),
// which also frees some objects through a base pointer of another size. Neither is ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\nleak:libQt6WebEngineCore.so\n";
}
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

// veltd serves no process that runs code no file holds: code a just-in-time compiler writes into
// memory looks to it like code an intruder hid there. So nothing in the application compiles
// code at run time; Qt reads this before its first regular expression.
void turnOffCodeGeneration() {
    ::setenv("QT_ENABLE_REGEXP_JIT", "0", 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else runs: no one of the user's other processes attaches to the
    // application, which veltd requires of a client that is not root.
    if (!plat::makeNonDumpable()) {
        std::cerr << "cannot keep other processes out of this one: " << std::strerror(errno)
                  << std::endl;
    }
    turnOffCodeGeneration();
    const std::optional<std::string> url = velt::ui::urlArgument(argc, argv);
    if (url && velt::ui::handOverURL(*url)) {
        return 0;
    }
    auto& loop = plat::RunLoop::main();
    plat::Bundle::setMain(
        {velt::Theme::agentBundleID(), QUILLON_VERSION, QUILLON_BUILD, velt::Theme::brandName()});
    const int stopSignals = plat::stopSignalDescriptor({SIGTERM, SIGINT});
    if (stopSignals < 0) {
        return 1;
    }

    QApplication qtApplication(argc, argv);
    velt::ui::applyApplicationIdentity();
    // The popover and the dialogs come and go; the application lives in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    // Menus, dialogs and the preferences follow the desktop's light or dark preference, as the
    // popover does.
    dozakit::ApplicationPalette palette(dozakit::DarkMode::shared());

    // Before the screen, which uses it until it goes.
    velt::ui::ApplicationBus bus;
    const auto claim = bus.claim();

    velt::EngineApplication* engine = nullptr;
    velt::ui::QtScreen screen([&engine] { engine->requestQuit(); });
    velt::AppDelegate::Environment environment;
    environment.screen = &screen;
    // The notices read as the popover does: a long region name is elided as it elides it.
    environment.notificationCenter =
        std::make_unique<velt::ui::ElidedNotificationCenter>(plat::makeDesktopNotificationCenter(
            {velt::Theme::brandName(), std::nullopt, velt::Theme::agentBundleID()}, loop));
    environment.quit = [] { QCoreApplication::quit(); };
    velt::EngineApplication application(std::move(environment));
    engine = &application;
    screen.setApplication(&application);

    if (claim == velt::ui::ApplicationBus::Claim::kTaken) {
        // The other instance came up since the first try.
        if (url && velt::ui::handOverURL(*url)) {
            return 0;
        }
        application.delegate().terminateForExistingInstace();
        return 1;
    }
    if (url) {
        bus.openURL(QString::fromStdString(*url));
    }
    screen.setApplicationBus(&bus);

    velt::ui::EngineLoop engineLoop(application);
    QSocketNotifier stop(stopSignals, QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [&] {
        stop.setEnabled(false);
        application.requestQuit();
    });

    bool launched = false;
    application.start();
    // Runs after the start-up, which start() posted first.
    loop.post([&] {
        launched = application.isRunning();
        if (launched) {
            std::cerr << "[Quillon] ready" << std::endl;
        }
    });
    QApplication::exec();
    application.finish();
    return launched ? 0 : 1;
}
