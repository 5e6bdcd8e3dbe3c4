// The popover's content update, in one process under an X server of its own (Xvfb):
//
// - System: a client-status value changed on the status the popover reads (off and untrusted,
//   then connected, and back), through the status window controller's rules and bindings to the
//   end of the first paint pass of its standard content that shows the new status message and
//   connect-button title. The application's buffered status (0.01 s) is left out here;
//   bench_ui_tray measures it.
// - Baseline: a plain QLabel and QPushButton in a window of the same size, set to the same message,
//   title, title colour and background colour, to the end of their first paint pass showing them.
//
// Before timing, each state's texts and colours are read from the popover and checked to be shown
// by both sides after a change. Rounds alternate which side goes first. Goals: the system's median
// under 16 ms, and within 2x of the baseline (median of the per-round ratios).
//
//   bench_ui_content [rounds (60)]

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/popover.h"
#include "bench/spread.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowController.h"
#include "statuswindow/StatusWindowViewControllers.h"
#include "statuswindow/StatusWindowViews.h"
#include "ui/ActionButton.h"
#include "ui/EngineLoop.h"
#include "uitest/xvfb.h"
#include "velt/DeviceCredentials.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::serveFor;
using bench::serveUntil;

// Notes the first paint of each watched widget once `ready` holds.
class PaintWatch final : public QObject {
  public:
    PaintWatch(std::vector<QWidget*> widgets, std::function<bool()> ready)
        : widgets_(std::move(widgets)), ready_(std::move(ready)), painted_(widgets_.size()) {
        for (QWidget* widget : widgets_) {
            widget->installEventFilter(this);
        }
    }
    ~PaintWatch() override {
        for (QWidget* widget : widgets_) {
            widget->removeEventFilter(this);
        }
    }
    void arm() { std::fill(painted_.begin(), painted_.end(), false); }
    bool allPainted() const {
        return std::all_of(painted_.begin(), painted_.end(), [](bool p) { return p; });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && ready_()) {
            for (std::size_t i = 0; i < widgets_.size(); ++i) {
                painted_[i] = painted_[i] || widgets_[i] == watched;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::vector<QWidget*> widgets_;
    std::function<bool()> ready_;
    std::vector<bool> painted_;
};

// What the content shows for one status.
struct Shown {
    std::int64_t status = 0;
    QString message;
    QString title;
    QColor titleColor;
    QColor background;
};

// Milliseconds from `change` to the end of the pass that painted every watched widget; negative
// when that did not happen within 2 s.
double timed(PaintWatch& watch, const std::function<void()>& change) {
    watch.arm();
    const auto start = Clock::now();
    change();
    if (!serveUntil([&] { return watch.allPainted(); }, 2000)) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    uitest::Xvfb x;
    if (!x.ready()) {
        std::printf("bench_ui_content skipped: no X server\n");
        return 0;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    velt::ui::EngineLoop loop(plat::RunLoop::main().pollFd(),
                              [] { plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode); });

    // The popover, signed in, over a status the bench sets, in the light appearance.
    bench::PopoverWorld world;
    auto& source = world.source;
    source->setValueForKey(plat::Value("Paris, France"), "destination");
    auto deps = world.dependencies();
    deps.isDarkAppearance = [] { return false; };
    deps.observeAppearance = [](std::function<void()>) {};
    auto controller = velt::StatusWindowController::newWithDataManager(std::move(deps));
    controller->setClientStatus(source);
    QWidget* view = controller->view();
    view->move(0, 0);
    view->show();
    auto& standard = controller->standardContentViewController();
    if (!serveUntil([&] {
            return view->isVisible() && controller->activeContentViewController() == &standard;
        })) {
        std::printf("bench_ui_content: the standard content did not show\n");
        return 1;
    }
    serveFor(400);
    auto* message = standard.statusMessage();
    auto* button = standard.connectButton();

    // The baseline: a plain label and button in a window of the popover's size.
    QWidget plain;
    plain.setFixedSize(view->size());
    plain.move(view->width() + 10, 0);
    plain.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&plain);
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    auto* push = new QPushButton;
    layout->addWidget(label);
    layout->addWidget(push);
    plain.show();

    // What the popover shows in each of the two states.
    std::vector<Shown> states;
    for (const std::int64_t status : {2, 0}) {
        source->setValueForKey(plat::Value(status), "veltConnectionStatus");
        serveFor(400);
        states.push_back({status, message->plainText(), button->text(),
                          button->normalTitle ? *button->normalTitle->color : QColor(),
                          controller->backgroundColorValue()});
    }
    if (states[0].message == states[1].message || states[0].title == states[1].title) {
        std::printf("bench_ui_content: the two states show the same content (\"%s\", \"%s\")\n",
                    states[0].message.toStdString().c_str(), states[0].title.toStdString().c_str());
        return 1;
    }
    auto showPlain = [&](const Shown& state) {
        label->setText(state.message);
        push->setText(state.title);
        QPalette palette = plain.palette();
        palette.setColor(QPalette::Window, state.background);
        palette.setColor(QPalette::WindowText, Qt::white);
        palette.setColor(QPalette::ButtonText, state.titleColor);
        plain.setPalette(palette);
    };

    const Shown* expected = &states[0];
    PaintWatch system({message, button}, [&] {
        return message->plainText() == expected->message && button->text() == expected->title;
    });
    PaintWatch baseline({label, push}, [&] {
        return label->text() == expected->message && push->text() == expected->title;
    });

    std::vector<double> systemMs;
    std::vector<double> baselineMs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        expected = &states[static_cast<std::size_t>(round) % 2];
        double s = 0;
        double b = 0;
        auto runSystem = [&] {
            s = timed(system, [&] {
                source->setValueForKey(plat::Value(expected->status), "veltConnectionStatus");
            });
        };
        auto runBaseline = [&] { b = timed(baseline, [&] { showPlain(*expected); }); };
        bench::inTurn(round, runSystem, runBaseline);
        if (s < 0 || b < 0) {
            std::printf("bench_ui_content: no repaint with the new content (%s)\n",
                        s < 0 ? "system" : "baseline");
            return 1;
        }
        // Both show the same texts and colours (the popover's background once its fade is over).
        serveFor(300);
        const bool same =
            message->plainText() == label->text() && button->text() == push->text() &&
            button->normalTitle &&
            *button->normalTitle->color == push->palette().color(QPalette::ButtonText) &&
            controller->backgroundColorValue() == plain.palette().color(QPalette::Window);
        if (!same) {
            std::printf("bench_ui_content: the popover and the baseline show different content\n");
            return 1;
        }
        systemMs.push_back(s);
        baselineMs.push_back(b);
        ratios.push_back(s / b);
    }
    const auto systemSpread = bench::spreadOf(systemMs);
    const auto ratioSpread = bench::spreadOf(ratios);
    std::printf("status change to repainted content, ms: popover %s\n",
                bench::describe(systemSpread, 2).c_str());
    std::printf("                                         plain label and button %s\n",
                bench::describe(bench::spreadOf(baselineMs), 2).c_str());
    std::printf("                                         ratio %s\n",
                bench::describe(ratioSpread, 2).c_str());
    const bool timeMet = systemSpread.median < 16.0;
    const bool ratioMet = ratioSpread.median <= 2.0;
    std::printf(
        "status change to the popover's repainted content %.2f ms median: goal under 16 ms %s\n",
        systemSpread.median, timeMet ? "met" : "NOT met");
    std::printf("popover against a plain label and button %.2fx median: goal within 2x %s\n",
                ratioSpread.median, ratioMet ? "met" : "NOT met");
    return timeMet && ratioMet ? 0 : 1;
}
