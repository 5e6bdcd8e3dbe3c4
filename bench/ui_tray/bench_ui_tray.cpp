// The menu-bar item's own costs, in one process under an X server of its own (Xvfb) with our
// StatusNotifierWatcher on a private session bus as the desktop's tray:
//
// - Client status to tray: a client-status value changed as the engine's controller announces it,
//   through the buffered status (0.01 s normal, 0.1 s longest delay), the status window
//   controller's rules and its delegate (the menu-bar item) to the NewIcon at the watcher. Goal:
//   under 16 ms median.
// - The item's part: from the status window's call that the icon's base name changed
//   (propagateStatusIconName, made when the engine's buffered status flushes) to the tray host
//   receiving the item's NewIcon, its time taken on the watcher's thread as the signal arrives.
//   Baseline: a bare QSystemTrayIcon of the same process given the same images with setIcon,
//   seen at the same watcher. Rounds alternate which side goes first. Goal: under 16 ms median.
// - Animation: the CPU the process spends (every thread but the watcher's) while the icon steps
//   through its 20 frames in 2.0 s, per second over 10 s. Goal: under 2 % of one core.
//
//   bench_ui_tray [rounds (40)]

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/popover.h"
#include "bench/spread.h"
#include "fixture/sni_watcher.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowController.h"
#include "testsupport/bus_thread.h"
#include "ui/EngineLoop.h"
#include "ui/MenubarAssets.h"
#include "ui/MenubarController.h"
#include "ui/MenubarIconCache.h"
#include "uitest/xvfb.h"
#include "velt/DeviceCredentials.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;
using fixture::StatusNotifierWatcher;

class Content : public plat::Observable, public velt::ui::StatusContent {
  public:
    QWidget* view() override { return &view_; }
    plat::Observable& observable() override { return *this; }
    void viewWillAppear() override {}
    void viewDidAppear() override {}
    void viewDidDisappear() override {}
    plat::Value valueForKey(std::string_view) const override { return false; }

  private:
    QWidget view_;
};

using bench::serveFor;
using bench::serveUntil;

// The status window controller as the menu-bar item's content.
class ControllerContent final : public velt::ui::StatusContent {
  public:
    explicit ControllerContent(velt::StatusWindowController& controller)
        : controller_(controller) {}
    QWidget* view() override { return controller_.view(); }
    plat::Observable& observable() override { return controller_; }
    void viewWillAppear() override { controller_.viewWillAppear(); }
    void viewDidAppear() override { controller_.viewDidAppear(); }
    void viewDidDisappear() override { controller_.viewDidDisappear(); }

  private:
    velt::StatusWindowController& controller_;
};

// CPU seconds of this process's threads, the watcher's left out.
double cpuSeconds() {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == testsupport::BusThread::kThreadName) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the command's closing parenthesis: state is 3rd, utime 14th, stime 15th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 13 && fields >> field; ++i) {
        }
        double user = 0;
        double system = 0;
        fields >> user >> system;
        total += (user + system) / tick;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    uitest::Xvfb x;
    StatusNotifierWatcher watcher;
    if (!x.ready() || !watcher.ready()) {
        std::printf("bench_ui_tray skipped: no X server or no private session bus\n");
        return 0;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", watcher.busAddress().c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));

    Content content;
    velt::ui::EngineLoop loop(plat::RunLoop::main().pollFd(),
                              [] { plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode); });
    velt::ui::MenubarController::Options options;
    options.images = velt::ui::menubarAssetImage;
    velt::ui::MenubarController menubar(std::move(options));
    menubar.setContent(content);
    menubar.initMenubarIconCache();
    menubar.initMenubarImageAnimation();
    menubar.propagateStatusIconName("cross");
    menubar.initStatusItem();
    if (!serveUntil([&] { return watcher.items().size() == 1; })) {
        std::printf("bench_ui_tray: the item did not register\n");
        return 1;
    }
    const auto item = watcher.items().front();
    // The baseline: a bare tray icon with the same images.
    velt::ui::MenubarIconCache images(velt::ui::menubarAssetImage);
    QSystemTrayIcon bare(images.imageForBaseName("cross", false, false, false));
    bare.show();
    if (!serveUntil([&] { return watcher.items().size() == 2; })) {
        std::printf("bench_ui_tray: the baseline's item did not register\n");
        return 1;
    }
    const auto bareItem = watcher.items().back();

    const std::vector<std::string> names = {"check", "velt", "exclamation", "question", "cross"};
    // Time from `change` to the next NewIcon of `of`, in ms; negative when none came.
    auto timed = [&](const StatusNotifierWatcher::Item& of, const std::function<void()>& change) {
        const std::size_t before = watcher.newIcons(of).size();
        const auto start = Clock::now();
        change();
        if (!serveUntil([&] { return watcher.newIcons(of).size() > before; })) {
            return -1.0;
        }
        const auto arrived = watcher.newIcons(of)[before];
        return std::chrono::duration<double, std::milli>(arrived - start).count();
    };
    std::vector<double> system;
    std::vector<double> baseline;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const std::string& name = names[static_cast<std::size_t>(round) % names.size()];
        double s = 0;
        double b = 0;
        auto runSystem = [&] { s = timed(item, [&] { menubar.propagateStatusIconName(name); }); };
        auto runBaseline = [&] {
            b = timed(bareItem,
                      [&] { bare.setIcon(images.imageForBaseName(name, false, false, false)); });
        };
        bench::inTurn(round, runSystem, runBaseline);
        if (s < 0 || b < 0) {
            std::printf("bench_ui_tray: no new icon at the watcher\n");
            return 1;
        }
        system.push_back(s);
        baseline.push_back(b);
        ratios.push_back(s / b);
        serveFor(20);
    }
    const auto systemSpread = bench::spreadOf(system);
    std::printf("status to tray, ms: system %s\n", bench::describe(systemSpread, 2).c_str());
    std::printf("                    bare tray icon %s\n",
                bench::describe(bench::spreadOf(baseline), 2).c_str());
    std::printf("                    ratio %s\n",
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    const bool iconMet = systemSpread.median < 16.0;
    std::printf("status to the new icon at the tray %.2f ms median: goal under 16 ms %s\n",
                systemSpread.median, iconMet ? "met" : "NOT met");

    // From the client status the engine's controller announces, through the buffered status
    // (0.01 s / 0.1 s) and the status window controller's rules, to the new icon at the tray.
    bench::PopoverWorld world;
    auto& source = world.source;
    auto buffered = std::make_shared<velt::QLKBufferedClientStatus>(source, world.center);
    buffered->setNormalDelay(velt::QLKBufferedClientStatus::kNormalDelay);
    buffered->setMaxDelay(velt::QLKBufferedClientStatus::kMaxDelay);
    auto controller = velt::StatusWindowController::newWithDataManager(world.dependencies());
    ControllerContent controllerContent(*controller);
    velt::ui::MenubarController::Options engineOptions;
    engineOptions.images = velt::ui::menubarAssetImage;
    velt::ui::MenubarController engineMenubar(std::move(engineOptions));
    engineMenubar.setContent(controllerContent);
    engineMenubar.initMenubarIconCache();
    engineMenubar.initMenubarImageAnimation();
    controller->setDelegate(&engineMenubar);
    controller->setClientStatus(buffered);
    engineMenubar.initStatusItem();
    if (!serveUntil([&] { return watcher.items().size() == 3; })) {
        std::printf("bench_ui_tray: the controller's item did not register\n");
        return 1;
    }
    const auto engineItem = watcher.items().back();
    serveFor(300);
    std::vector<double> engineTimes;
    for (int round = 0; round < rounds; ++round) {
        // Off and untrusted, then connected: two different icons.
        const double ms = timed(engineItem, [&] {
            source->setValueForKey(plat::Value(std::int64_t{round % 2 == 0 ? 2 : 0}),
                                   "veltConnectionStatus");
        });
        if (ms < 0) {
            std::printf("bench_ui_tray: no new icon after a status change\n");
            return 1;
        }
        engineTimes.push_back(ms);
        serveFor(150);
    }
    const auto engineSpread = bench::spreadOf(engineTimes);
    std::printf("client status to tray, ms (buffered 0.01 s, the popover's rules, the item): %s\n",
                bench::describe(engineSpread, 2).c_str());
    const bool engineMet = engineSpread.median < 16.0;
    std::printf(
        "client status change to the new icon at the tray %.2f ms median: goal under 16 ms %s\n",
        engineSpread.median, engineMet ? "met" : "NOT met");

    // The animation.
    menubar.startAnimatingStatus();
    serveFor(1000);
    std::vector<double> perSecond;
    double total = 0;
    for (int second = 0; second < 10; ++second) {
        const double before = cpuSeconds();
        serveFor(1000);
        const double used = cpuSeconds() - before;
        perSecond.push_back(100.0 * used);
        total += used;
    }
    const std::size_t frames = watcher.newIcons(item).size();
    menubar.stopAnimatingStatus();
    const double percent = 100.0 * total / 10.0;
    std::printf("animation, %% of one core per second: %s (%zu icons sent in all)\n",
                bench::describe(bench::spreadOf(perSecond), 2).c_str(), frames);
    const bool cpuMet = percent < 2.0;
    std::printf("CPU while the icon animates %.2f %% of one core: goal under 2 %% %s\n", percent,
                cpuMet ? "met" : "NOT met");
    return iconMet && engineMet && cpuMet ? 0 : 1;
}
