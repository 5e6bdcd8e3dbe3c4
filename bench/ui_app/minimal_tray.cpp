// ui-minimal-tray: the baseline of bench_ui_app (not a bench itself: it runs until stopped). The
// smallest Qt Widgets program that does what Quillon's interface does at rest and on a click: the
// same tray icon (the application's "menubar-check" drawing, through the same SVG module), and on a
// click of the item a frameless tool window of the popover's size, white, under the pointer as the
// popover opens (a second click closes it). Same Qt modules as the application: Core, Gui, Widgets,
// DBus, Svg.

#include <QApplication>
#include <QCursor>
#include <QSystemTrayIcon>
#include <QWidget>

#include "ui/assets.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Baseline"));
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setFixedSize(320, 380);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::white);
    window.setPalette(palette);
    QSystemTrayIcon tray(velt::ui::Assets::image(u"menubar-check"));
    QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason) {
        if (window.isVisible()) {
            window.hide();
            return;
        }
        window.move(QCursor::pos() + QPoint(-160, 5));
        window.show();
        window.raise();
    });
    tray.show();
    return QApplication::exec();
}
