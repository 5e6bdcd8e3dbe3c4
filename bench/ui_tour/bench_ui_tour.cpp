// One tour page turn on a real X server (Xvfb): the signed-out popover's tour content pages with
// its 0.25 s slide (and the arrow fades beside it), driven as the application drives it (the
// platform run loop's timers served from Qt's loop through its descriptor), beside a baseline
// that does the same work with Qt's own animation: the same pages (a second tour panel) slid by a
// QVariantAnimation of 0.25 s on the same ease-in-ease-out curve, setting the same strip position
// at each frame. Both are checked to end on the same picture before anything is timed.
//
// Frames are the paint events of the pages during a turn; the figure is the interval between
// consecutive frames. Goal: the system's 95th percentile under 20 ms (60 frames a second holds),
// with its ratio to the baseline's and the spread of both.
//
//   bench_ui_tour [turns (20)]

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QVariantAnimation>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/popover.h"
#include "bench/spread.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowController.h"
#include "statuswindow/StatusWindowTourViewController.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "ui/EngineLoop.h"
#include "ui/TimedAnimation.h"
#include "uitest/xvfb.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\nleak:libxcb\nleak:libX11\n";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A ready, connected network with the connection off.
class OnlineStatus final : public velt::QLKClientStatus {
  public:
    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isClientStatusReady") {
            return plat::Value(true);
        }
        if (key == "networkConnectivity") {
            return plat::Value(std::int64_t{2});
        }
        if (key == "veltConnectionStatus" || key == "networkTrust" || key == "networkKind") {
            return plat::Value(std::int64_t{0});
        }
        return {};
    }
};

// The times of the paint events of a set of widgets (one frame per event loop pass).
class FrameRecorder final : public QObject {
  public:
    std::vector<Clock::time_point> frames;
    void watch(QWidget& widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto now = Clock::now();
            // The pages of one frame paint within the same pass.
            if (frames.empty() || now - frames.back() > 1ms) {
                frames.push_back(now);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Serves Qt's loop (and so the platform loop) until `done`, bounded in time.
bool serve(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return done();
}

void settle(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    serve([&] { return Clock::now() >= end; }, time + 1s);
}

// The intervals (ms) between the frames of one turn.
std::vector<double> intervals(const std::vector<Clock::time_point>& frames) {
    std::vector<double> out;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        out.push_back(std::chrono::duration<double, std::milli>(frames[i] - frames[i - 1]).count());
    }
    return out;
}

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    uitest::Xvfb x;
    if (!x.ready()) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    testsupport::TempDir home("bench-ui-tour");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    QApplication application(argc, argv);
    if (!testsupport::PrivateKeyring::shared().ready()) {
        std::fprintf(stderr, "no private keyring\n");
        return 1;
    }
    velt::ui::EngineLoop loop(plat::RunLoop::main().pollFd(), [] {
        plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
    });

    // The system: the popover signed out, on its tour.
    plat::UserDefaults defaults(home / "defaults.json");
    auto& credentials = velt::QLKDeviceCredentials::credentials();
    velt::QLKCoreDataManager store(
        velt::QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr, &credentials});
    auto transporter = velt::QLKTransporterManager::initWithCoreDataManager(
        &store, plat::NotificationCenter::defaultCenter());
    store.setTransporterManager(transporter);
    bench::NoStatusWindowServices services;  // the tour asks nothing of them
    velt::StatusWindowController::Dependencies deps;
    deps.coreDataManager = &store;
    deps.transporterManager = transporter;
    deps.services = &services;
    deps.defaults = &defaults;
    deps.isDarkAppearance = [] { return false; };
    deps.observeAppearance = [](std::function<void()>) {};
    auto controller = velt::StatusWindowController::newWithDataManager(std::move(deps));
    controller->setClientStatus(std::make_shared<OnlineStatus>());
    QWidget& window = *controller->view();
    window.resize(window.sizeHint());
    window.move(0, 0);
    window.show();
    auto& tour = controller->tourContentViewController();
    velt::TourView& pages = *tour.tourView();

    // The baseline: the same pages in a window of the same size, slid by Qt's animation.
    QWidget baselineWindow;
    baselineWindow.setPalette(tour.view()->palette());
    baselineWindow.resize(pages.size());
    baselineWindow.move(window.width() + 10, 0);
    velt::TourView baselinePages(&baselineWindow);
    baselinePages.setup(false);
    baselinePages.setGeometry(QRect(QPoint(0, 0), pages.size()));
    baselinePages.portalContainer()->setPosition(0);
    baselineWindow.show();
    QVariantAnimation slide;
    slide.setDuration(static_cast<int>(velt::StatusWindowTourViewController::kSlideSeconds * 1000));
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    slide.setEasingCurve(curve);
    QObject::connect(&slide, &QVariantAnimation::valueChanged, [&](const QVariant& value) {
        baselinePages.portalContainer()->setPosition(value.toDouble());
    });
    settle(500ms);

    FrameRecorder systemFrames;
    FrameRecorder baselineFrames;
    for (int i = 0; i < velt::TourView::kPageCount; ++i) {
        systemFrames.watch(*pages.pageAt(i));
        baselineFrames.watch(*baselinePages.pageAt(i));
    }

    // One turn of each, between pages 1 and 2 (both arrows shown at either end).
    tour.startLearningTutorial();
    serve([&] { return !tour.isAnimating(); }, 2s);
    baselinePages.portalContainer()->setPosition(1);
    const auto systemTurn = [&](int to) {
        systemFrames.frames.clear();
        to > tour.currentFeatureIndex() ? tour.nextFeature() : tour.previousFeature();
        const bool done = serve([&] { return !tour.isAnimating(); }, 2s);
        settle(30ms);
        return done;
    };
    const auto baselineTurn = [&](int to) {
        baselineFrames.frames.clear();
        slide.setStartValue(baselinePages.portalContainer()->position());
        slide.setEndValue(static_cast<double>(to));
        slide.start();
        const bool done = serve([&] { return slide.state() == QAbstractAnimation::Stopped; }, 2s);
        settle(30ms);
        return done;
    };

    // Same output: after a turn to page 2, both strips stand at the same place and draw the same.
    if (!systemTurn(2) || !baselineTurn(2)) {
        std::fprintf(stderr, "a page turn did not end\n");
        return 1;
    }
    const QImage systemPicture = pages.grab().toImage();
    const QImage baselinePicture = baselinePages.grab().toImage();
    if (pages.contentFrame() != baselinePages.contentFrame() ||
        systemPicture.convertToFormat(QImage::Format_RGB32) !=
            baselinePicture.convertToFormat(QImage::Format_RGB32)) {
        std::fprintf(stderr, "the system and the baseline do not end on the same page picture\n");
        return 1;
    }

    std::vector<double> systemIntervals;
    std::vector<double> baselineIntervals;
    std::vector<double> ratios;
    for (int turn = 0; turn < turns; ++turn) {
        const int to = turn % 2 == 0 ? 1 : 2;
        if (!systemTurn(to) || !baselineTurn(to)) {
            std::fprintf(stderr, "a page turn did not end\n");
            return 1;
        }
        const auto system = intervals(systemFrames.frames);
        const auto baseline = intervals(baselineFrames.frames);
        if (system.empty() || baseline.empty()) {
            std::fprintf(stderr, "no frames recorded\n");
            return 1;
        }
        systemIntervals.insert(systemIntervals.end(), system.begin(), system.end());
        baselineIntervals.insert(baselineIntervals.end(), baseline.begin(), baseline.end());
        ratios.push_back(percentile(system, 0.95) / percentile(baseline, 0.95));
    }

    const double systemP95 = percentile(systemIntervals, 0.95);
    const double baselineP95 = percentile(baselineIntervals, 0.95);
    std::printf("page turn frame interval, system: %s ms, %zu frames in %d turns\n",
                bench::describe(bench::spreadOf(systemIntervals)).c_str(), systemIntervals.size(),
                turns);
    std::printf("page turn frame interval, baseline (Qt animation): %s ms, %zu frames\n",
                bench::describe(bench::spreadOf(baselineIntervals)).c_str(),
                baselineIntervals.size());
    std::printf("p95 ratio system / baseline per turn: %s\n",
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    const bool met = systemP95 < 20.0;
    std::printf("page turn frame interval p95 %.2f ms (baseline %.2f ms): goal under 20 ms %s\n",
                systemP95, baselineP95, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
