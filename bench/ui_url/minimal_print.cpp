// ui-minimal-print: the baseline of bench_ui_url. The smallest Qt program that prints a line: it
// loads the Qt modules Quillon loads (Core, Gui, Widgets, DBus), makes its application object and
// prints its argument, the pane the system's side reports.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Keeps the other modules linked in, as Quillon's are.
    if (argc > 2) {
        QDBusConnection::sessionBus();
        QWidget widget;
    }
    std::printf("%s\n", argc > 1 ? argv[1] : "");
    std::fflush(stdout);
    return 0;
}
