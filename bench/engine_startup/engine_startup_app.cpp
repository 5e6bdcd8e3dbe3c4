// The program bench_engine_startup starts and times: the application's engine started as the
// application starts it, until the status the user sees is ready, or the minimal start of this
// same program (the same libraries loaded, nothing started). Both print the same ready line. It
// links only what the application links, so the minimal start loads what the engine's loads.
//
//   engine_startup_app --engine            signed out, no veltd, no desktop bus, helpers taken as
//                                          installed; its home in BENCH_ENGINE_HOME
//   engine_startup_app --signed-in-engine  wired as the application wires itself
//   engine_startup_app --minimal           prints the ready line and ends
//   engine_startup_app --minimal-http      loads the HTTP library (which the signed-in engine's
//                                          refresh needs before it is ready), then prints the
//                                          ready line and ends
//
// The engine prints the ready line on its standard output, then "rss <KiB>" (its resident
// memory when ready) on its standard error, and quits. Each prints the shared objects it has
// loaded when it prints its ready line ("libs <name> ..."), so the bench can check that the
// minimal start loads the same ones.

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppDelegate.h"
#include "engine/EngineApplication.h"
#include "engine/EngineStatus.h"
#include "engine/VeltdManager.h"
#include "plat/bundle.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "velt/Theme.h"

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
    std::unique_ptr<velt::CaptivePortalWindow> showCaptivePortalWindow(
        velt::CaptivePortalWindowOwner&, const velt::CaptivePortalWindowRequest&) override {
        return nullptr;
    }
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
    void showSupport() override {}
    void setFeedURL(const std::string&) override {}
    void setSendsSystemProfile(bool) override {}
    void checkForUpdatesInBackground() override {}
};

// "libs <name> ...": the file names of the shared objects loaded now, sorted.
void printLoadedLibraries() {
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            if (!path.empty()) {
                static_cast<std::vector<std::string>*>(out)->push_back(
                    path.substr(path.rfind('/') + 1));
            }
            return 0;
        },
        &names);
    std::sort(names.begin(), names.end());
    std::string line = "libs";
    for (const auto& name : names) {
        line += " " + name;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Runs `application` until its status is what a user finds ready, then prints the ready line,
// records the resident memory and quits. Event-driven: the status is read after the start-up and
// at each change.
int runUntilReady(velt::EngineApplication& application, velt::AccountState account) {
    long resident = -1;
    plat::ObserverToken watch;
    auto check = [&](const velt::EngineStatus& status) {
        if (resident < 0 && status.status == velt::ConnectionCodes::kOff && status.statusLabel &&
            status.account == account) {
            std::printf("%s\n", kReady);
            std::fflush(stdout);
            resident = residentKiB();
            printLoadedLibraries();
            application.requestQuit();
        }
    };
    application.start();
    // Runs after the start-up, which start() posted first.
    plat::RunLoop::main().post([&] {
        if (!application.isRunning()) {
            return;
        }
        auto& source = *application.status();
        watch = source.observe(check);
        check(source.current());
    });
    const int status = application.run();
    watch = {};
    std::fprintf(stderr, "rss %ld\n", resident);
    return resident < 0 || status != 0 ? 1 : 0;
}

// Signed out, no veltd, no desktop bus, helpers taken as installed.
int runSignedOutEngine(const std::string& home) {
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
    return runUntilReady(application, velt::AccountState::kSignedOut);
}

// The application's own wiring (as quillon-engine's): the bundle's version and helpers, the
// shared link to veltd, the desktop's notices, the shared credentials.
int runSignedInEngine() {
    plat::Bundle::setMain(
        {velt::Theme::agentBundleID(), QUILLON_VERSION, QUILLON_VERSION, velt::Theme::brandName()});
    HeadlessScreen screen;
    velt::AppDelegate::Environment env;
    env.screen = &screen;
    velt::EngineApplication application(std::move(env));
    return runUntilReady(application, velt::AccountState::kSignedIn);
}

}  // namespace

// The program the bench starts: the engine in one of the two settings, or the minimal start.
int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "--engine") {
        return runSignedOutEngine(std::getenv("BENCH_ENGINE_HOME"));
    }
    if (mode == "--signed-in-engine") {
        return runSignedInEngine();
    }
    if (mode == "--minimal" || mode == "--minimal-http") {
        if (mode == "--minimal-http" && !plat::http::prepare()) {
            return 1;
        }
        std::printf("%s\n", kReady);
        printLoadedLibraries();
        return 0;
    }
    std::fprintf(stderr,
                 "usage: engine_startup_app "
                 "--engine|--signed-in-engine|--minimal|--minimal-http\n");
    return 2;
}
