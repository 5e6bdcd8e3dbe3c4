// The preferences window's pane switch under an X server of its own (Xvfb): from a click on a
// toolbar item, through the 0.15 s resize that keeps the top edge, to the new pane's first frame.
//
// - Frames: the interval between the window's frames (paints of its top-level window) while the
//   resize animates. Goal: p95 under 20 ms (a steady 60 frames a second, give or take).
// - Click to pane: from the click to the first frame that shows the new pane (informational; the
//   animation alone takes 150 ms).
// Baseline: a plain window of the same start and end sizes animated by the same 0.15 s geometry
// animation, its content a label put in place when the animation ends. Both must end at the same
// geometry (checked before timing); rounds alternate between the two and between a taller and a
// shorter pane.
//
//   bench_ui_prefs [rounds (30)]

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPropertyAnimation>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "preferences/PreferencesPanes.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/SoundLibrary.h"
#include "preferences/UpdateChecker.h"
#include "testsupport/temp_dir.h"
#include "uitest/xvfb.h"
#include "velt/settings_table.h"

namespace {

using velt::ui::PreferencesWindowController;

// Paint times of a top-level window, in ms from a common clock.
class FrameRecorder final : public QObject {
  public:
    FrameRecorder(QWidget& window, const QElapsedTimer& clock) : clock_(clock) {
        window.installEventFilter(this);
    }
    std::vector<double> frames;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            frames.push_back(static_cast<double>(clock_.nsecsElapsed()) / 1e6);
        }
        return false;
    }

  private:
    const QElapsedTimer& clock_;
};

bool serveUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return done();
}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

struct Round {
    std::vector<double> intervals;  // between frames while animating
    double clickToPane = 0;         // click to the first frame with the new pane
    QRect end;
};

// The frames from `start` up to and including the first one at or after `shownAt`.
Round measure(const std::vector<double>& frames, double start, double shownAt) {
    Round round;
    double last = start;
    for (double at : frames) {
        if (at < start) {
            continue;
        }
        round.intervals.push_back(at - last);
        last = at;
        if (at >= shownAt) {
            round.clickToPane = at - start;
            break;
        }
    }
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
    uitest::Xvfb x("1280x1024x24");
    if (!x.ready()) {
        std::printf("bench_ui_prefs skipped: no X server\n");
        return 0;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));

    testsupport::TempDir dir("bench-ui-prefs");
    plat::UserDefaults defaults(dir / "defaults.json");
    defaults.registerDefaults(velt::registeredDefaults(true));
    plat::NotificationCenter center;
    velt::ui::SoundLibrary sounds;
    velt::ui::UpdateChecker updater(velt::ui::UpdateChecker::Options{"1.2.3", {}});
    velt::ui::PreferencesPaneContext context;
    context.defaults = &defaults;
    context.center = &center;
    context.sounds = &sounds;
    context.updater = &updater;
    context.version = "1.2.3";
    context.build = "1203";
    PreferencesWindowController::Options options;
    options.center = &center;
    // The tallest and the shortest of the panes that need no signed-in service.
    options.panes = {velt::ui::generalPaneItem(context), velt::ui::regionPaneItem(context),
                     velt::ui::updatesPaneItem(context)};
    PreferencesWindowController window(std::move(options));
    window.bringToFrontWithItem(std::string(velt::ui::kPreferencesGeneral));
    QMainWindow* frame = window.window();
    settle(500);
    auto* toolbar = frame->findChild<QToolBar*>("toolbar");
    const auto button = [&](const char* identifier) {
        return qobject_cast<QToolButton*>(
            toolbar->widgetForAction(frame->findChild<QAction*>(identifier)));
    };
    const QRect tall = frame->geometry();
    window.bringToFrontWithItem(std::string(velt::ui::kPreferencesUpdates));
    settle(300);
    const QRect shortFrame = frame->geometry();
    window.bringToFrontWithItem(std::string(velt::ui::kPreferencesGeneral));
    settle(300);

    // The baseline: the same animation of a plain window, its content set at the end.
    QWidget plain;
    plain.setWindowTitle(QStringLiteral("Baseline"));
    auto* plainLayout = new QVBoxLayout(&plain);
    auto* label = new QLabel(QStringLiteral("General"), &plain);
    plainLayout->addWidget(label);
    plain.setGeometry(tall.translated(640, 0));
    plain.show();
    settle(500);

    QElapsedTimer clock;
    clock.start();
    FrameRecorder systemFrames(*frame, clock);
    FrameRecorder baselineFrames(plain, clock);

    const auto systemRound = [&](bool toShort) {
        double shownAt = -1;
        auto connection = QObject::connect(&window, &PreferencesWindowController::paneShown, [&] {
            shownAt = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        });
        const double start = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        button(toShort ? velt::ui::kPreferencesUpdates : velt::ui::kPreferencesGeneral)->click();
        serveUntil([&] {
            return shownAt >= 0 && !systemFrames.frames.empty() &&
                   systemFrames.frames.back() >= shownAt;
        });
        QObject::disconnect(connection);
        Round round = measure(systemFrames.frames, start, shownAt);
        round.end = frame->geometry();
        return round;
    };
    const auto baselineRound = [&](bool toShort) {
        const QRect from = plain.geometry();
        QRect to(from.topLeft(), (toShort ? shortFrame : tall).size());
        double shownAt = -1;
        auto* animation = new QPropertyAnimation(&plain, "geometry", &plain);
        animation->setDuration(150);
        animation->setStartValue(from);
        animation->setEndValue(to);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        label->hide();
        QObject::connect(animation, &QPropertyAnimation::finished, &plain, [&] {
            label->setText(toShort ? QStringLiteral("Updates") : QStringLiteral("General"));
            label->show();
            shownAt = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        });
        const double start = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        serveUntil([&] {
            return shownAt >= 0 && !baselineFrames.frames.empty() &&
                   baselineFrames.frames.back() >= shownAt;
        });
        Round round = measure(baselineFrames.frames, start, shownAt);
        round.end = plain.geometry().translated(-640, 0);
        return round;
    };

    // Same output first: both end where the window's own switch ends, top edge kept.
    {
        const Round s = systemRound(true);
        const Round b = baselineRound(true);
        if (s.end != b.end || s.end.top() != tall.top() || s.end.size() != shortFrame.size()) {
            std::printf(
                "bench_ui_prefs: the two do not end alike (system %d,%d %dx%d, baseline "
                "%d,%d %dx%d)\n",
                s.end.x(), s.end.y(), s.end.width(), s.end.height(), b.end.x(), b.end.y(),
                b.end.width(), b.end.height());
            return 1;
        }
        systemRound(false);
        baselineRound(false);
        settle(200);
    }

    std::vector<double> systemIntervals;
    std::vector<double> baselineIntervals;
    std::vector<double> systemClicks;
    std::vector<double> baselineClicks;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        const bool toShort = i % 2 == 0;
        Round s;
        Round b;
        if (i % 4 < 2) {
            s = systemRound(toShort);
            b = baselineRound(toShort);
        } else {
            b = baselineRound(toShort);
            s = systemRound(toShort);
        }
        systemIntervals.insert(systemIntervals.end(), s.intervals.begin(), s.intervals.end());
        baselineIntervals.insert(baselineIntervals.end(), b.intervals.begin(), b.intervals.end());
        systemClicks.push_back(s.clickToPane);
        baselineClicks.push_back(b.clickToPane);
        if (b.clickToPane > 0) {
            ratios.push_back(s.clickToPane / b.clickToPane);
        }
        settle(50);
    }
    const auto p95 = [](std::vector<double> v) {
        if (v.empty()) {
            return 0.0;
        }
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1))];
    };
    const double systemP95 = p95(systemIntervals);
    const double baselineP95 = p95(baselineIntervals);
    std::printf(
        "frames while switching: %zu intervals, %s ms; baseline %zu intervals, %s ms\n",
        systemIntervals.size(), bench::describe(bench::spreadOf(systemIntervals), 2).c_str(),
        baselineIntervals.size(), bench::describe(bench::spreadOf(baselineIntervals), 2).c_str());
    std::printf("click to the new pane's first frame: %s ms; baseline %s ms; ratio %s\n",
                bench::describe(bench::spreadOf(systemClicks)).c_str(),
                bench::describe(bench::spreadOf(baselineClicks)).c_str(),
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    const bool met = systemP95 > 0 && systemP95 < 20.0;
    std::printf(
        "frame interval while switching panes p95 %.2f ms (baseline p95 %.2f ms): goal "
        "under 20 ms %s\n",
        systemP95, baselineP95, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
