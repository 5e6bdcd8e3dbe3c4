#include "dozakit/WindowPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace dozakit {

QScreen* openerScreen() {
    if (const QWidget* active = QApplication::activeWindow(); active != nullptr) {
        if (QScreen* screen = active->screen(); screen != nullptr) {
            return screen;
        }
    }
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()); screen != nullptr) {
        return screen;
    }
    return QGuiApplication::primaryScreen();
}

void centreOnScreen(QWidget& window, QScreen* screen) {
    if (screen == nullptr) {
        screen = openerScreen();
    }
    if (screen == nullptr) {
        return;
    }
    window.ensurePolished();
    if (!window.testAttribute(Qt::WA_Resized)) {
        window.adjustSize();
    }
    // The size it will show at: its layout's minimum may still grow it.
    if (QLayout* layout = window.layout(); layout != nullptr) {
        layout->activate();
    }
    const QRect area = screen->availableGeometry();
    // The frame as the window system draws it: known once shown, else the window alone. A top
    // level's position is that of its frame.
    const QSize frame = window.frameGeometry().size().expandedTo(window.size());
    const int x = std::max(area.left(), area.left() + (area.width() - frame.width()) / 2);
    const int y = std::max(area.top(), area.top() + (area.height() - frame.height()) / 2);
    window.move(x, y);
}

}  // namespace dozakit
