// ui-url-host: the running instance of bench_ui_url. It owns the application's name on the
// session bus and serves URLs as Quillon does (the application bus object and the desktop entry
// points, the same code), printing the pane of each preferences URL it is handed, one line each.
// It prints "ready" once it owns the name, and runs until its standard input closes.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>

#include "plat/user_defaults.h"
#include "ui/ApplicationBus.h"
#include "ui/DesktopEntryPoints.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    velt::ui::ApplicationBus bus;
    if (bus.claim() != velt::ui::ApplicationBus::Claim::kOwner) {
        std::fprintf(stderr, "ui-url-host: the name is not ours\n");
        return 1;
    }
    plat::UserDefaults defaults(std::nullopt);
    velt::ui::DesktopEntryPoints::Options options;
    options.defaults = &defaults;
    options.veltEnabled = [] { return false; };
    options.setVeltEnabled = [](bool) {};
    options.hasCredentials = [] { return false; };
    options.bringPreferencesToFrontWithItem = [](const std::string& item) {
        std::printf("%s\n", item.c_str());
        std::fflush(stdout);
    };
    options.bus = &bus;
    velt::ui::DesktopEntryPoints desktop(std::move(options));
    desktop.initURLSchemes();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            QCoreApplication::quit();
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
