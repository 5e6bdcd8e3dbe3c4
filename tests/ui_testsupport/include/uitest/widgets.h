#pragma once
// Helpers for widget tests that run offscreen under the interface's test main
// (tests/ui_support/qt_test_main.cpp).
//
// Linking them registers a test environment that, before the first test, gives the platform's
// main run loop the manual clock below (so no timer is made before it) and leaves the desktop's
// session bus out (DarkMode::shared() then finds no settings portal: the palette decides).

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "plat/clock.h"

class QWidget;

namespace uitest {

// The clock of the main run loop in the test program; advance it to move timers along.
plat::ManualClock& clock();
// Advances the clock by `by` and serves the main run loop's due timers and posted work.
void advance(plat::Duration by);

// Serves Qt's event loop until `done` holds or `limit` passes (waiting for events, not polling);
// done()'s last answer.
bool processUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// One pass of both loops: the platform's main loop (its manual clock moved on by `step`, its
// ready work served after waiting up to 5 ms for some) and Qt's posted events.
void serveBothLoops(std::chrono::milliseconds step = std::chrono::milliseconds(10));
// Serves both loops until `done` holds or `limit` passes in wall time; done()'s last answer.
bool serveBothLoopsUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Pointer events delivered as the window system delivers them (through QApplication).
void enter(QWidget& widget);
void leave(QWidget& widget);
void press(QWidget& widget, QPoint at);
void release(QWidget& widget, QPoint at);
// Press and release at the centre.
void click(QWidget& widget);

// What the widget (and its children) draw now, over a transparent image, at device pixel ratio 1.
QImage grab(QWidget& widget);
// The colour of the pixel at `at` of grab(widget).
QColor pixel(QWidget& widget, QPoint at);
// True when `a` and `b` differ by at most `tolerance` in every channel (0-255).
bool near(const QColor& a, const QColor& b, int tolerance = 3);

// Saves `image` as <build>/screenshots/<folder>/<name>.png and returns the path.
QString saveScreenshot(const QImage& image, const QString& folder, const QString& name);

}  // namespace uitest
