// Quillon at rest and its popover, beside the smallest Qt program with the same tray icon
// (ui-minimal-tray: same Qt modules, a frameless window of the popover's size on a click).
// The engine is staged as the engine benches stage it (the real veltd and OpenVPN in namespaces,
// the service emulator, a private session bus with a Secret Service); quillon-engine signs in and
// quits, then Quillon starts signed in on the same setting, under an X server of the bench's own,
// with our StatusNotifierWatcher as the tray. Both programs register their items there.
//
// - Idle: after 20 s of settling, over 10 s: the resident memory (VmRSS) of each, sampled every
//   second (goal: Quillon within 1.5x the baseline, median of the per-sample ratios), and the
//   voluntary context switches of all Quillon's threads (goal: at most 2 a second).
// - Popover: from the watcher's Activate to the first frame on screen (the window's pixel read
//   back from the X server until it is no longer the empty screen's), alternating the two
//   programs; the window is closed again between rounds. Goal: within 1.5x the baseline (median
//   of the per-round ratios) and under 50 ms median.
//
//   bench_ui_app [rounds (20)]
//
// Needs root (network namespaces, installs).

#include <signal.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "bench/staged_engine.h"
#include "fixture/sni_watcher.h"
#include "testsupport/context_switches.h"
#include "uitest/xvfb.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::StatusNotifierWatcher;

double residentMiB(pid_t pid) {
    const std::string status = fixture::readFile("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    static const std::regex rss(R"(VmRSS:\s+(\d+) kB)");
    return std::regex_search(status, found, rss) ? std::stod(found[1].str()) / 1024.0 : 0;
}

// "<anonymous> MiB anonymous, <file> MiB of mapped files" of `pid`'s resident memory.
std::string residentSplit(pid_t pid) {
    const std::string rollup = fixture::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::smatch found;
    static const std::regex anonymous(R"(Anonymous:\s+(\d+) kB)");
    const double total = residentMiB(pid);
    const double anon =
        std::regex_search(rollup, found, anonymous) ? std::stod(found[1].str()) / 1024.0 : 0;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f MiB anonymous, %.1f MiB of mapped files", anon,
                  total - anon);
    return text;
}

// The files whose mapped pages hold most of `pid`'s resident memory: "name MiB, ...".
std::string largestFiles(pid_t pid, std::size_t count) {
    std::istringstream smaps(fixture::readFile("/proc/" + std::to_string(pid) + "/smaps"));
    std::map<std::string, double> perFile;
    std::string line;
    std::string file;
    static const std::regex header(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
    static const std::regex rss(R"(^Rss:\s+(\d+) kB)");
    std::smatch found;
    while (std::getline(smaps, line)) {
        if (std::regex_match(line, found, header)) {
            file = found[1].str();
        } else if (std::regex_search(line, found, rss) && !file.empty() && file[0] == '/') {
            perFile[file.substr(file.rfind('/') + 1)] += std::stod(found[1].str()) / 1024.0;
        }
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, mib] : perFile) {
        sorted.emplace_back(mib, name);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out;
    for (std::size_t i = 0; i < sorted.size() && i < count; ++i) {
        char text[128];
        std::snprintf(text, sizeof text, "%s%s %.1f", out.empty() ? "" : ", ",
                      sorted[i].second.c_str(), sorted[i].first);
        out += text;
    }
    return out;
}

// Whether the screen at `point` shows a window (the empty screen is black).
bool painted(QScreen& screen, QPoint point) {
    const QImage pixel = screen.grabWindow(0, point.x(), point.y(), 1, 1).toImage();
    return !pixel.isNull() && (pixel.pixel(0, 0) & 0xffffff) != 0;
}

// Voluntary switches per thread of `pid`.
std::map<std::string, std::uint64_t> perThread(pid_t pid) {
    std::map<std::string, std::uint64_t> out;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (const auto count = testsupport::voluntarySwitchesIn(task.path())) {
            out[task.path().filename()] = *count;
        }
    }
    return out;
}

// The wake-ups between two readings: the growth of every thread there both times, and one for
// each thread started between them.
double wakeUps(const std::map<std::string, std::uint64_t>& before,
               const std::map<std::string, std::uint64_t>& after) {
    double total = 0;
    for (const auto& [tid, count] : after) {
        const auto found = before.find(tid);
        total += found == before.end() ? 1.0 : static_cast<double>(count - found->second);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (::geteuid() != 0) {
        std::printf("bench_ui_app skipped: needs root (network namespaces, installs)\n");
        return 0;
    }
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("bench_ui_app skipped: %s\n", reason.c_str());
        return 0;
    }
    uitest::Xvfb x;
    if (!x.ready()) {
        std::printf("bench_ui_app: no X server\n");
        return 1;
    }
    bench::StagedEngine stage("ui-bench", "");
    if (!stage.signIn()) {
        std::printf("bench_ui_app: the engine did not sign in\n%s\n", stage.diagnostics().c_str());
        return 1;
    }
    stage.engine().send("quit");
    if (!stage.engine().process().waitFor(60s)) {
        std::printf("bench_ui_app: the engine did not quit\n");
        return 1;
    }
    const std::string bus = testsupport::PrivateKeyring::shared().busAddress();
    StatusNotifierWatcher watcher(bus);
    if (!watcher.ready()) {
        std::printf("bench_ui_app: no tray watcher\n");
        return 1;
    }
    auto environment = stage.environment();
    environment.push_back("DISPLAY=" + x.display());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    const auto serveUntil = [&](const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
        return testsupport::waitFor(
            [&] {
                if (stage.session().installedHelpersEnabled()) {
                    stage.session().startInstalledHelpers();
                }
                return done();
            },
            limit, 20ms);
    };
    const std::string appLog = stage.folder() + "/quillon.out";
    fixture::ChildProcess app({QUILLON_APP_PATH}, appLog, environment);
    if (!serveUntil([&] { return watcher.items().size() == 1; }, 120s)) {
        std::printf("bench_ui_app: Quillon's item did not register\n%s\n",
                    fixture::readFile(appLog).c_str());
        return 1;
    }
    fixture::ChildProcess baseline({QUILLON_MINIMAL_TRAY_PATH}, stage.folder() + "/minimal.out",
                                   environment);
    if (!serveUntil([&] { return watcher.items().size() == 2; }, 30s)) {
        std::printf("bench_ui_app: the baseline's item did not register\n");
        return 1;
    }
    const auto appItem = watcher.items()[0];
    const auto baselineItem = watcher.items()[1];
    // The floor, for information: the baseline with the libraries the signed-in application
    // cannot do without, started and used. Stopped before the popover's rounds.
    auto floor = std::make_unique<fixture::ChildProcess>(
        std::vector<std::string>{QUILLON_MINIMAL_TRAY_FLOOR_PATH}, stage.folder() + "/floor.out",
        environment);
    if (!serveUntil([&] { return watcher.items().size() == 3; }, 30s)) {
        std::printf("bench_ui_app: the floor program's item did not register\n%s\n",
                    fixture::readFile(stage.folder() + "/floor.out").c_str());
        return 1;
    }

    // Idle.
    std::this_thread::sleep_for(20s);
    std::vector<double> appMiB;
    std::vector<double> baselineMiB;
    std::vector<double> floorMiB;
    std::vector<double> memoryRatios;
    std::vector<double> switchesPerSecond;
    auto last = perThread(app.pid());
    for (int second = 0; second < 10; ++second) {
        std::this_thread::sleep_for(1s);
        appMiB.push_back(residentMiB(app.pid()));
        baselineMiB.push_back(residentMiB(baseline.pid()));
        floorMiB.push_back(residentMiB(floor->pid()));
        memoryRatios.push_back(appMiB.back() / baselineMiB.back());
        const auto now = perThread(app.pid());
        switchesPerSecond.push_back(wakeUps(last, now));
        last = now;
    }
    const double memoryRatio = bench::spreadOf(memoryRatios).median;
    std::printf("idle resident memory, MiB: Quillon %s\n",
                bench::describe(bench::spreadOf(appMiB), 1).c_str());
    std::printf("                           minimal tray program %s\n",
                bench::describe(bench::spreadOf(baselineMiB), 1).c_str());
    std::printf("  Quillon: %s; minimal tray program: %s\n", residentSplit(app.pid()).c_str(),
                residentSplit(baseline.pid()).c_str());
    std::printf("  Quillon's largest mapped files, MiB: %s\n", largestFiles(app.pid(), 8).c_str());
    // Not a goal: what the baseline costs once it also carries the application's non-Qt
    // libraries, the part of Quillon's figure no change to Quillon's own code can remove.
    const double floorMedian = bench::spreadOf(floorMiB).median;
    std::printf(
        "  floor (minimal tray program with OpenSSL, libcurl, SQLite and the keyring client "
        "started), MiB: %s; %s\n",
        bench::describe(bench::spreadOf(floorMiB), 1).c_str(), residentSplit(floor->pid()).c_str());
    std::printf("  floor against the minimal tray program %.2fx; Quillon against the floor %.2fx\n",
                floorMedian / bench::spreadOf(baselineMiB).median,
                bench::spreadOf(appMiB).median / floorMedian);
    floor->stop();
    floor.reset();
    const bool memoryMet = memoryRatio <= 1.5;
    std::printf(
        "idle memory of Quillon against the minimal tray program %.2fx: goal within 1.5x %s\n",
        memoryRatio, memoryMet ? "met" : "NOT met");
    double switches = 0;
    for (const double s : switchesPerSecond) {
        switches += s / 10.0;
    }
    std::printf("idle wake-ups a second: %s\n",
                bench::describe(bench::spreadOf(switchesPerSecond), 1).c_str());
    const bool switchesMet = switches <= 2.0;
    std::printf("idle context switches %.1f a second: goal at most 2 a second %s\n", switches,
                switchesMet ? "met" : "NOT met");

    // The popover.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    int qtArgc = 1;
    QGuiApplication gui(qtArgc, argv);
    QScreen& screen = *QGuiApplication::primaryScreen();
    const QPoint anchor(640, 100);
    const QPoint probe(640, 300);
    // The pointer, where a click on the item leaves it, places the windows: moved once, and read
    // back so that the move reached the server before any round.
    QCursor::setPos(anchor);
    if (!testsupport::waitFor([&] { return QCursor::pos() == anchor; }, 5s, 10ms)) {
        std::printf("bench_ui_app: the pointer did not move\n");
        return 1;
    }
    // Activate to the first frame, in ms; negative when none came.
    const auto open = [&](const StatusNotifierWatcher::Item& item) {
        const auto start = Clock::now();
        watcher.activate(item, anchor.x(), anchor.y());
        const bool shown = testsupport::waitFor([&] { return painted(screen, probe); }, 5s, 0ms);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        watcher.activate(item, anchor.x(), anchor.y());
        testsupport::waitFor([&] { return !painted(screen, probe); }, 5s, 1ms);
        std::this_thread::sleep_for(100ms);
        return shown ? ms : -1.0;
    };
    std::vector<double> appTimes;
    std::vector<double> baselineTimes;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double a = 0;
        double b = 0;
        if (round % 2 == 0) {
            a = open(appItem);
            b = open(baselineItem);
        } else {
            b = open(baselineItem);
            a = open(appItem);
        }
        if (a < 0 || b < 0) {
            std::printf(
                "bench_ui_app: a window did not show in round %d (Quillon %s, baseline %s)\n%s\n",
                round, a < 0 ? "none" : "shown", b < 0 ? "none" : "shown",
                fixture::readFile(appLog).c_str());
            return 1;
        }
        appTimes.push_back(a);
        baselineTimes.push_back(b);
        ratios.push_back(a / b);
    }
    const auto appSpread = bench::spreadOf(appTimes);
    const double ratio = bench::spreadOf(ratios).median;
    std::printf("Activate to the first frame, ms: Quillon's popover %s\n",
                bench::describe(appSpread, 1).c_str());
    std::printf("                                 minimal frameless window %s\n",
                bench::describe(bench::spreadOf(baselineTimes), 1).c_str());
    std::printf("                                 ratio %s\n",
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    const bool ratioMet = ratio <= 1.5;
    const bool absoluteMet = appSpread.median < 50.0;
    std::printf("popover's first frame against a minimal window %.2fx: goal within 1.5x %s\n",
                ratio, ratioMet ? "met" : "NOT met");
    std::printf("popover's first frame %.1f ms median: goal under 50 ms %s\n", appSpread.median,
                absoluteMet ? "met" : "NOT met");

    ::kill(app.pid(), SIGTERM);
    app.waitFor(60s);
    baseline.stop();
    return memoryMet && switchesMet && ratioMet && absoluteMet ? 0 : 1;
}
