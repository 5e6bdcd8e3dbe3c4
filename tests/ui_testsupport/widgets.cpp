/*
 * Sets up the offscreen widget test helpers. A manual clock is made on first use and installed on
 * the platform's main run loop. Loop helpers serve the platform loop, Qt's event loop, or both.
 * Pointer events are built here and sent through QApplication. Widgets are rendered into images
 * for pixel checks. clock() has to run before any timer exists on the main loop, so the test main
 * and the environment below both call it early, and every helper that moves time on uses that same
 * clock.
 */
#include "uitest/widgets.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

#include "plat/run_loop.h"

namespace uitest {

namespace {

// It is registered by the static initialiser below, so gtest runs SetUp once before the first test
// of any program that links this file.
class WidgetTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Installs the manual clock on the main loop; any later call returns the same instance.
        clock();
    }
};

// gtest owns the environment once it is added; the pointer is kept only so the registration runs
// during static initialisation.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new WidgetTestEnvironment);

// Builds one event with the left button as the acting button. The held buttons are left only for a
// press and none for a release, which is the button state after each event.
void sendMouse(QWidget& widget, QEvent::Type type, QPoint at) {
    const QPointF local(at);
    const QPointF global(widget.mapToGlobal(at));
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
    QMouseEvent event(type, local, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

}  // namespace

plat::ManualClock& clock() {
    // The lambda runs once, so setClock is called a single time and the shared pointer keeps the
    // clock alive for the rest of the program.
    static const std::shared_ptr<plat::ManualClock> manual = [] {
        auto c = std::make_shared<plat::ManualClock>();
        plat::RunLoop::main().setClock(c);
        return c;
    }();
    return *manual;
}

// Serves the main loop pass by pass until runOnce reports nothing served, stopping after 100
// passes even if work keeps arriving.
void advance(plat::Duration by) {
    clock().advance(by);
    // Bounded: a repeating timer fires at most once a pass.
    for (int pass = 0; pass < 100 && plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode);
         ++pass) {
    }
}

// The deadline and the alarm share `limit`. The single-shot QTimer makes a WaitForMoreEvents call
// that has nothing else to wait for return in time for the deadline check. held is evaluated
// before the time test, so on a timeout it keeps done()'s answer from the last round.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the wait below at the deadline at the latest.
    QTimer alarm;
    alarm.setSingleShot(true);
    alarm.start(limit);
    bool held = false;
    for (int round = 0;
         round < 1'000'000 && !(held = done()) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return held;
}

// The clock moves first, so timers due within `step` are ready before the poll. poll waits at most
// 5 ms of real time, then runOnce with a zero wait serves what is ready. For example, ten calls
// with the default step move manual time by 100 ms.
void serveBothLoops(std::chrono::milliseconds step) {
    clock().advance(step);
    // The loop's own time-outs count on the manual clock: wait for work on its descriptor.
    pollfd ready{plat::RunLoop::main().pollFd(), POLLIN, 0};
    ::poll(&ready, 1, 5);
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
    QCoreApplication::processEvents();
}

bool serveBothLoopsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each round moves manual time by the default 10 ms step whatever wall time passes, so manual
    // and wall time drift apart; done() is asked once more after the loop.
    for (int round = 0; round < 1'000'000 && !done() && std::chrono::steady_clock::now() < end;
         ++round) {
        serveBothLoops();
    }
    return done();
}

void enter(QWidget& widget) {
    // The centre is given as the local, window and (mapped) global position of the enter event.
    const QPointF centre = QRectF(widget.rect()).center();
    QEnterEvent event(centre, centre, widget.mapToGlobal(centre));
    QApplication::sendEvent(&widget, &event);
}

void leave(QWidget& widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&widget, &event);
}

void press(QWidget& widget, QPoint at) {
    sendMouse(widget, QEvent::MouseButtonPress, at);
}

void release(QWidget& widget, QPoint at) {
    sendMouse(widget, QEvent::MouseButtonRelease, at);
}

void click(QWidget& widget) {
    press(widget, widget.rect().center());
    release(widget, widget.rect().center());
}

QImage grab(QWidget& widget) {
    // Only what the widget and its children draw, over nothing: the window background would hide
    // what a control leaves transparent.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Converting away from premultiplied makes pixelColor return plain channel values, which
    // near() compares directly.
    return image.convertToFormat(QImage::Format_ARGB32);
}

QColor pixel(QWidget& widget, QPoint at) {
    return grab(widget).pixelColor(at);
}

bool near(const QColor& a, const QColor& b, int tolerance) {
    // Alpha is compared as well, so a transparent pixel never matches an opaque colour within the
    // default tolerance.
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QString saveScreenshot(const QImage& image, const QString& folder, const QString& name) {
    // The base directory is a compile-time string; mkpath creates any missing folders before the
    // save.
    const QString dir = QStringLiteral(QUILLON_BINARY_DIR "/screenshots/") + folder;
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    image.save(path);
    return path;
}

}  // namespace uitest
