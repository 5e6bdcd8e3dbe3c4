// The application's engine started as the application starts it (EngineApplication and its
// AppDelegate: defaults, synced preferences, data store, region manager, controller and its
// bindings, network monitor, management server), timed from the process's start to its ready
// line, beside this same program started in its minimal mode (the same libraries loaded, nothing
// started). Both print the same ready line, which is checked before timing. The engine's resident
// memory once ready (idle, signed out) is printed too.
//
// Each process runs in a temporary home of its own with a private configuration store, no veltd
// (its socket path names nothing) and no desktop bus; the helpers are taken as installed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/spread.h"
#include "engine/AppDelegate.h"
#include "engine/EngineApplication.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"

namespace {

constexpr const char* kReady = "ready";

// The screen of a program without one: every step is answered and nothing is shown.
class HeadlessScreen final : public velt::AppScreen, public velt::SoftwareUpdater {
  public:
    void presentError(const plat::Error& error) override {
        std::fprintf(stderr, "error: %s\n", error.localizedDescription().c_str());
    }
    velt::CredentialsAnswer runCredentialsDialog() override {
        return velt::CredentialsAnswer::kCancelled;
    }
    void openURL(const std::string&) override {}
    void activateApplication() override {}
    std::size_t runModalAlert(const velt::AlertRequest&) override { return 0; }
    void bringPreferencesToFrontWithItem(const std::string&) override {}
    void playSystemSound(const std::string&) override {}
    void startUsageReporting(const std::string&, const std::vector<std::string>&) override {}
    velt::SoftwareUpdater& softwareUpdater() override { return *this; }
    void initURLSchemes() override {}
    void initScripting() override {}
    void initHotKey() override {}
    void initMenubarIconCache() override {}
    void initMenubarImageAnimation() override {}
    void initStatusItem() override {}
    void observeWindowsAndActivation() override {}
    void addToLoginItems() override {}
    void openPopover() override {}
    void closePreferencesWindow() override {}
    void setFeedURL(const std::string&) override {}
    void setSendsSystemProfile(bool) override {}
    void checkForUpdatesInBackground() override {}
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The engine's start to its ready status; prints the ready line and the resident memory.
int runEngine(const std::string& home) {
    const std::string store = home + "/scstore";
    velt::VeltdManager::Settings settings;
    settings.socketPath = home + "/no-veltd.socket";
    settings.defaults = &plat::UserDefaults::standardUserDefaults();
    velt::VeltdManager link(settings);

    HeadlessScreen screen;
    velt::AppDelegate::Environment env;
    env.screen = &screen;
    env.veltd = &link;
    env.ensureDaemonsInstalled = [](std::optional<plat::Error>*) { return true; };
    env.bundleContents = home + "/Quillon.app/Contents";
    env.notificationCenter = plat::makeDesktopNotificationCenter(
        {"Quillon", "unix:path=" + home + "/no-bus", "com.example.bench"});
    env.monitor.storeOptions.directory = store;
    env.monitor.profileEnvironment.storeOptions.directory = store;
    velt::EngineApplication application(std::move(env));
    long resident = -1;
    // Ready: start-up done and the controller settled on its status.
    auto poll = plat::RunLoop::main().addTimer(
        plat::Duration(0), plat::seconds(0.001),
        [&](plat::Timer&) {
            const auto& controller = application.delegate().vpnManager();
            if (resident < 0 && controller && controller->vpnStatus() == 0 &&
                application.delegate().currentStatusLabel()) {
                std::printf("%s\n", kReady);
                std::fflush(stdout);
                resident = residentKiB();
                application.requestQuit();
            }
        },
        plat::kDefaultRunLoopMode);
    application.run();
    std::fprintf(stderr, "rss %ld\n", resident);
    return resident < 0 ? 1 : 0;
}

struct Run {
    double msToReady = 0;
    std::string line;
    long residentKiB = -1;
};

// Starts this program in `mode` with its own home; the time to its first line.
Run launch(const std::string& self, const std::string& mode) {
    char folder[] = "/tmp/bench-engine-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    const std::string home = folder;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& [name, sub] :
             {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CONFIG_HOME", "/config"},
              std::pair{"XDG_STATE_HOME", "/state"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
            const std::string path = home + sub;
            ::mkdir(path.c_str(), 0700);
            ::setenv(name, path.c_str(), 1);
        }
        ::setenv("BENCH_ENGINE_HOME", home.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        run.line += c;
    }
    run.msToReady =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string errors;
    while (::read(err[0], &c, 1) == 1) {
        errors += c;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    ::close(err[0]);
    if (const auto at = errors.find("rss "); at != std::string::npos) {
        run.residentKiB = std::strtol(errors.c_str() + at + 4, nullptr, 10);
    }
    std::system(("rm -rf '" + home + "'").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", mode.c_str(), status, errors.c_str());
        std::exit(1);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--engine") {
        return runEngine(std::getenv("BENCH_ENGINE_HOME"));
    }
    if (argc > 1 && std::string(argv[1]) == "--minimal") {
        std::printf("%s\n", kReady);
        return 0;
    }
    const std::string program = std::string(argv[0]);
    // Both give the same line before anything is timed.
    const auto engine = launch(program, "--engine");
    const auto minimal = launch(program, "--minimal");
    if (engine.line != kReady || minimal.line != kReady) {
        std::fprintf(stderr, "outputs differ: engine \"%s\", minimal \"%s\"\n", engine.line.c_str(),
                     minimal.line.c_str());
        return 1;
    }
    // Rounds alternate which program starts first; each time is the start to the ready line.
    std::vector<double> engineMs;
    std::vector<double> minimalMs;
    std::vector<double> ratios;
    std::vector<long> resident;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        Run system;
        Run baseline;
        if (round % 2 == 0) {
            system = launch(program, "--engine");
            baseline = launch(program, "--minimal");
        } else {
            baseline = launch(program, "--minimal");
            system = launch(program, "--engine");
        }
        engineMs.push_back(system.msToReady);
        minimalMs.push_back(baseline.msToReady);
        ratios.push_back(system.msToReady / baseline.msToReady);
        resident.push_back(system.residentKiB);
    }
    const double ratio = bench::median(engineMs) / bench::median(minimalMs);
    std::printf("engine start to ready status: %s ms; minimal start of the same program: %s ms\n",
                bench::describe(bench::spreadOf(engineMs)).c_str(),
                bench::describe(bench::spreadOf(minimalMs)).c_str());
    std::printf("ratio %.2fx (per-round ratio %s); goal <= 3x: %s\n", ratio,
                bench::describe(bench::spreadOf(ratios), 2).c_str(),
                ratio <= 3.0 ? "met" : "NOT met");
    std::sort(resident.begin(), resident.end());
    const double median = static_cast<double>(resident[resident.size() / 2]) / 1024.0;
    std::printf(
        "engine resident memory when ready and idle: median %.1f MiB (min %.1f / max %.1f of %zu); "
        "goal < 40 MiB: %s\n",
        median, static_cast<double>(resident.front()) / 1024.0,
        static_cast<double>(resident.back()) / 1024.0, resident.size(),
        median < 40.0 ? "met" : "NOT met");
    return ratio <= 3.0 && median < 40.0 ? 0 : 1;
}
