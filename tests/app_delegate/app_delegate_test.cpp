// The application delegate over the real engine: its start-up and quit with a recording screen,
// a recording veltd served on a real link, the real controller and bindings, the management server,
// the data store, the network monitor on a private configuration store, and the synced
// preferences against the service emulator (keys in a private gnome-keyring). The main loop runs
// on a manual clock, so the 300 s sync timer is driven by the test.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../framework/emulator_world.h"
#include "../veltd_manager/veltd_manager_test_support.h"
#include "engine/AppDelegate.h"
#include "engine/DaemonManager.h"
#include "engine/EngineApplication.h"
#include "engine/EngineBindings.h"
#include "engine/EngineCommands.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "fixture/main_loop.h"
#include "fixture/notification_service.h"
#include "plat/clock.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKVeltURL.h"
#include "recording_app_screen.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/store_folder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "testsupport/wait.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"

namespace velt {
namespace {

using apptest::RecordingAppScreen;
using veltd_manager_test::DaemonServer;
using veltd_manager_test::RecordingDaemon;

// Version string handed to the delegate as its bundle version. A completed first start stores it
// as LastVersionRun, and StartUpSync sets stored versions below and above it to decide whether the
// start-up sync runs.
constexpr const char* kVersion = "2.0.5";
// Substring that marks a synced-preferences request. prefsRequests counts the emulator's logged
// requests whose path contains it, and QuitStashesPendingSyncedPreferences builds the scripted
// POST route from it.
constexpr const char* kPrefsPath = "client/account/prefs/";

// Any row type with a `name` member prints as that name in gtest's parameter output instead of a
// byte dump; the plain overloads further down are preferred over this template for their own row
// types.
template <class Row>
requires requires(const Row& row) {
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The clock is made and installed on the main run loop once per process, inside a static
// initializer, so every timer the engine schedules is timed by it and fires only when a test
// advances it; SetUpTestSuite calls this before anything else is built.
plat::ManualClock& testClock() {
    static std::shared_ptr<plat::ManualClock> clock = [] {
        auto c = std::make_shared<plat::ManualClock>();
        plat::RunLoop::main().setClock(c);
        return c;
    }();
    return *clock;
}

// Points at the suite's function-local static world once SetUpTestSuite has run; the tests reach
// the service emulator's request log and scripts through it.
EmulatorWorld* world = nullptr;

// Shorthand for the process-wide device credentials that SetUp and TearDown clear and the sync
// tests sign in.
DeviceCredentials& credentials() {
    return QLKDeviceCredentials::credentials();
}

// The daemon link as the controller uses it, its calls noted in the screen's list with whether
// the management server's socket is still there.
class WatchedLink final : public DaemonLink {
  public:
    // The socket callback is asked again at each lockInterface, so each record shows the
    // management server as it is at that moment, not as it was when the link was wrapped.
    WatchedLink(std::shared_ptr<DaemonLink> inner, RecordingAppScreen& screen,
                std::function<std::optional<std::string>()> socket)
        : inner_(std::move(inner)), screen_(screen), socket_(std::move(socket)) {}
    // Every call but lockInterface goes straight to the wrapped link, unrecorded.
    void readParametersAhead() override { inner_->readParametersAhead(); }
    std::optional<PushFailure> setVeltDParameters() override {
        return inner_->setVeltDParameters();
    }
    void startOpenVPN(const std::shared_ptr<VeltAgent>& agent) override {
        inner_->startOpenVPN(agent);
    }
    // The record is written before the call is forwarded, so it sits in the screen's list ahead of
    // anything the real link causes. A missing interface prints as "(nil)", which is how an unlock
    // appears, and "server up" needs both a path from the callback and a file at that path.
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        const auto socket = socket_();
        screen_.record(
            "lockInterface " + ifname.value_or("(nil)") +
            (socket && std::filesystem::exists(*socket) ? " server up" : " server down"));
        return inner_->lockInterface(ifname);
    }
    void allowEndpointTraffic(AllowCompletion completion) override {
        inner_->allowEndpointTraffic(std::move(completion));
    }
    void stopAllowingEndpointTraffic() override { inner_->stopAllowingEndpointTraffic(); }
    void resetConfigParameters() override { inner_->resetConfigParameters(); }
    void resetVPNLogs() override { inner_->resetVPNLogs(); }

  private:
    // The controller's real link; every override forwards to it.
    std::shared_ptr<DaemonLink> inner_;
    // Held by reference; the fixture's screen outlives every delegate and link made from it.
    RecordingAppScreen& screen_;
    // Yields nothing while there is no delegate, controller or management server.
    std::function<std::optional<std::string>()> socket_;
};

// Each test gets a fresh temp dir, defaults file, recording veltd on a real socket, daemon link
// and synced-preferences manager; the delegate itself is built only by start or by an
// EngineApplication.
class AppDelegateTest : public ::testing::Test {
  protected:
    // The clock is installed before the emulator world is built, so the world's loop work already
    // runs on it. The world and the 0700 runtime dir are statics, kept for the whole process, and
    // XDG_RUNTIME_DIR is pointed at that private dir so nothing reads the real user's runtime dir.
    static void SetUpTestSuite() {
        testClock();
        static EmulatorWorld theWorld("quillon-app");
        world = &theWorld;
        static testsupport::TempDir runtime("quillon-app-run", 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }

    // The keyring is wiped and the credentials are cleared and written back, so each test starts
    // signed out. The daemon server listens on the socket before the VeltdManager that connects to
    // the same path is made, and setBundle must run first because it fills bundle_, which
    // settings.bundlePath reads.
    void SetUp() override {
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        ASSERT_TRUE(service_.ready()) << "no private bus or notification service";
        credentials().clear();
        credentials().synchronize();
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        daemon_ = std::make_shared<RecordingDaemon>();
        server_ = std::make_unique<DaemonServer>(dir_ / "veltd.socket", daemon_);
        setBundle("Quillon");
        VeltdManager::Settings settings;
        settings.socketPath = dir_ / "veltd.socket";
        settings.defaults = defaults_.get();
        settings.uid = ::getuid();
        settings.bundlePath = bundle_;
        link_ = std::make_unique<VeltdManager>(settings);
        // The preferences manager shares the fixture's defaults, credentials, HTTP session and
        // in-process center with the delegate, so its writes are visible to both.
        prefs_ = std::make_unique<QLKSyncedPrefsManager>(QLKSyncedPrefsManager::Dependencies{
            defaults_.get(), &credentials(), &QLKHTTPSession::qlkSession(), &center_});
        // Collects the object of every network-settings-changed notice; tests compare the list
        // with app_.get() to show that the delegate posted it.
        settingsChanges_ = center_.addObserver(
            kVeltNetworkSettingsChanged, nullptr,
            [this](const plat::Notification& n) { settingsChangedBy_.push_back(n.object); });
    }

    // The delegate goes first, once its store requests are done, and the loop is then drained of
    // callbacks it left behind. The link is dropped before the server, and the credentials are
    // cleared again so no sign-in carries into the next test.
    void TearDown() override {
        stopApp();
        drain();
        link_.reset();
        server_.reset();
        credentials().clear();
        credentials().synchronize();
    }

    // For example, "Other" gives dir_/Other.app with an empty Contents/MacOS; QuitWhileConnected
    // uses that to run under a renamed bundle.
    void setBundle(const std::string& name) {
        bundle_ = dir_ / (name + ".app");
        std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
    }

    // A primary Ethernet network with a router in the monitor's store.
    void seedNetwork() {
        // The seed store writes into the same private folder the monitor reads. It is kept in
        // seed_ so a test can later remove values, as StatusAndActionLabels does to take the
        // network away.
        seed_ = std::make_unique<plat::DynamicStore>("seed", plat::DynamicStore::Callout{},
                                                     folder_.options());
        seed_->setValue("State:/Network/Global/IPv4",
                        plat::Value(plat::Value::Dict{{"PrimaryInterface", plat::Value("eth0")},
                                                      {"PrimaryService", plat::Value("SVC")},
                                                      {"Router", plat::Value("192.168.1.1")}}));
        seed_->setValue("Setup:/Network/Service/SVC/Interface",
                        plat::Value(plat::Value::Dict{{"Hardware", plat::Value("Ethernet")},
                                                      {"Type", plat::Value("Ethernet")}}));
    }

    // Builds a new environment on each call. Every hook records through the fixture's screen, and
    // quit only records "quit", so nothing ends the process.
    AppDelegate::Environment environment() {
        AppDelegate::Environment env;
        env.screen = &screen_;
        env.quit = [this] { screen_.record("quit"); };
        env.defaults = defaults_.get();
        env.center = &center_;
        env.bundleContents = bundle_ + "/Contents";
        env.bundleVersion = kVersion;
        env.veltd = link_.get();
        // The report's tools stay out of these tests: nothing but the facts and the merge.
        env.diagnosticsSources = velt::DiagnosticsSources{};
        // Mirrors the product's helper check. The error is written only when helperError_ holds
        // one, so the "cancelled" row leaves it empty, and the result is helpersInstalled_, true
        // unless a test clears it.
        env.ensureDaemonsInstalled = [this](std::optional<plat::Error>* error) {
            // The defaults are registered before the helpers are checked.
            screen_.record(std::string("ensureDaemonsInstalled FirstRun ") +
                           (defaults_->objectForKey(kDefaultFirstRun) ? "registered" : "missing"));
            if (helperError_) {
                *error = helperError_;
            }
            return helpersInstalled_;
        };
        // The registered Overvelt default follows this flag, as RegisteredDefaults shows, and the
        // lock tests set it to true.
        env.hasWorkingPacketFilter = [this] { return packetFilter_; };
        env.syncedPrefs = prefs_.get();
        // Desktop notices go to the fixture's notification service over its private bus address;
        // the tests count and click them there.
        env.notificationCenter = plat::makeDesktopNotificationCenter(
            {"Quillon", service_.busAddress(), "com.example.app-delegate-test"},
            plat::RunLoop::main());
        // The monitor and its profile environment read the same store folder as seed_, so seeded
        // keys become the network the controller sees.
        env.monitor.storeOptions = folder_.options();
        env.monitor.profileEnvironment.storeOptions = folder_.options();
        env.monitor.center = &center_;
        // The controller's link is wrapped so its lock calls are recorded. The callback goes
        // through app_ lazily because the link is wrapped while the delegate is still being made,
        // when app_ may be empty.
        env.decorateDaemonLink = [this](std::shared_ptr<DaemonLink> link) {
            return std::make_shared<WatchedLink>(
                std::move(link), screen_, [this]() -> std::optional<std::string> {
                    const auto* controller = app_ ? app_->vpnManager().get() : nullptr;
                    if (!controller || !controller->openvpnManager()) {
                        return std::nullopt;
                    }
                    return controller->openvpnManager()->managementSocketPath();
                });
        };
        return env;
    }

    // The call list is cleared first, so expectations compare only this launch's steps; earlier
    // launches in the same test are forgotten.
    void start() {
        screen_.calls.clear();
        app_ = AppDelegate::create(environment());
        app_->applicationDidFinishLaunching();
    }

    // The data store's service requests hold it without owning it: the delegate (which lives as
    // long as the process in the product) goes once they are done.
    void stopApp() {
        // The wait is skipped when no delegate exists or start-up stopped before creating the
        // store, as in the helper-failure tests. Otherwise the loop is served until no device
        // update or certificate generation is in flight; a timeout only fails the expectation and
        // the delegate is destroyed anyway.
        if (app_ && app_->coreDataManager()) {
            const auto* store = app_->coreDataManager();
            EXPECT_TRUE(serveUntil(
                [&] { return !store->isUpdatingDevice() && !store->isGeneratingCertificates(); }));
        }
        app_.reset();
    }

    // Runs the default mode one pass at a time and stops at the first pass for which runOnce
    // returns false. The 1000-pass bound keeps a source that keeps rescheduling itself from
    // spinning forever. Timers are not advanced here; only work already due runs.
    void drain() {
        auto& loop = plat::RunLoop::main();
        for (int i = 0; i < 1000 && loop.runOnce(plat::kDefaultRunLoopMode); ++i) {
        }
    }
    // Serves the main loop (polling: a wait on it would be timed by the manual clock) until
    // `done` holds.
    bool serveUntil(const std::function<bool()>& done) {
        // Bounded by ten seconds of wall time, polled every 5 ms; the result is false when `done`
        // never held.
        return testsupport::waitFor(
            [&] {
                drain();
                return done();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
    }

    // Copies the emulator's request log and counts the requests whose path contains kPrefsPath;
    // the StartUpSync rows expect exactly one more per sync.
    std::size_t prefsRequests() const {
        const auto requests = world->emulator->server().requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(), [](const auto& request) {
                return request.path.find(kPrefsPath) != std::string::npos;
            }));
    }
    // Empty when the key is absent or not an array. A non-text element shows as "?", so it makes
    // any comparison with real names fail.
    std::vector<std::string> trustedNames() const {
        std::vector<std::string> names;
        const auto value = defaults_->objectForKey(kDefaultTrustedWiFiNetworkNames);
        if (const auto* array = value ? value->asArray() : nullptr) {
            for (const auto& element : *array) {
                names.push_back(element.asString() ? *element.asString() : "?");
            }
        }
        return names;
    }

    // Returns the calls from the first match on, the match included; when the call never happened,
    // find gives end and the result is empty.
    std::vector<std::string> callsAfter(const std::string& first) const {
        const auto at = std::find(screen_.calls.begin(), screen_.calls.end(), first);
        return {at, screen_.calls.end()};
    }
    bool called(const std::string& call) const {
        return std::find(screen_.calls.begin(), screen_.calls.end(), call) != screen_.calls.end();
    }

    // System-log records stay in the test.
    testsupport::ScopedLogCapture log_{true, true};
    // Per-test temp dir holding the defaults file, the veltd socket and the bundle.
    testsupport::TempDir dir_{"quillon-app"};
    // Private configuration-store folder shared by seed_ and the delegate's monitor.
    testsupport::StoreFolder folder_{"quillon-app-store"};
    std::unique_ptr<plat::DynamicStore> seed_;
    std::string bundle_;
    // Backed by dir_/defaults.json; QuitStashesPendingSyncedPreferences rereads that file
    // directly.
    std::unique_ptr<plat::UserDefaults> defaults_;
    // In-process center passed to the delegate, the monitor and the preferences manager.
    plat::NotificationCenter center_;
    std::shared_ptr<RecordingDaemon> daemon_;
    // Tests stop it to make veltd unreachable and replace it to stand in for a restarted veltd.
    std::unique_ptr<DaemonServer> server_;
    std::unique_ptr<VeltdManager> link_;
    std::unique_ptr<QLKSyncedPrefsManager> prefs_;
    RecordingAppScreen screen_;
    // The desktop's notification service, on a private session bus.
    fixture::NotificationService service_;
    // The fake helper check's answer; HelperCheckFailure sets it to false.
    bool helpersInstalled_ = true;
    // False by default, so the first-run test expects Overvelt to be false.
    bool packetFilter_ = false;
    std::optional<plat::Error> helperError_;
    // Shared pointer, so the link callback in environment can test it for emptiness while the
    // delegate is made.
    std::shared_ptr<AppDelegate> app_;
    // Keeps the settings observer registered for the fixture's lifetime.
    plat::NotificationCenter::Token settingsChanges_;
    std::vector<const void*> settingsChangedBy_;
};

// ---- registered defaults and the version comparison ----

TEST(RegisteredDefaults, TwentyFiveKeysWithTheirTypesAndValues) {
    using T = plat::Value::Type;
    // One expected registered default: its key, the value's type and the value itself.
    struct Row {
        const char* key;
        T type;
        plat::Value value;
    };
    // Lists 24 keys. Overvelt is checked apart from them because its value depends on the
    // argument, which makes the total of 25.
    const std::vector<Row> rows = {
        {"FirstRun", T::Bool, plat::Value(true)},
        {"LastVersionRun", T::String, plat::Value("1.2.3")},
        {"SyncPrefs", T::Bool, plat::Value(true)},
        {"EnableHotKey", T::Bool, plat::Value(false)},
        {"HotKey", T::Int, plat::Value(184549384)},
        {"EnableNotify", T::Bool, plat::Value(true)},
        {"NotifyWithSound", T::Bool, plat::Value(false)},
        {"NotifySoundName", T::String, plat::Value("Pop")},
        {"TrustNonWiFi", T::Bool, plat::Value(true)},
        {"TrustWiFiWithPassword", T::Bool, plat::Value(true)},
        {"TrustedWiFiNetworkNames", T::Array, plat::Value(plat::Value::Array{})},
        {"AutoconnectOnUntrusted", T::Bool, plat::Value(true)},
        {"BlackAndWhiteIcon", T::Bool, plat::Value(false)},
        {"PreferTCP", T::Bool, plat::Value(false)},
        {"RoutingExceptions", T::Array, plat::Value(plat::Value::Array{})},
        {"UseLocationServices", T::Bool, plat::Value(false)},
        {"UseHTTPProxy", T::Bool, plat::Value(false)},
        {"KillOtherVPNs", T::Bool, plat::Value(false)},
        {"OpenVPNLoggingLevel", T::Int, plat::Value(3)},
        {kSoftwareUpdateFeedURLKey, T::String, plat::Value(Theme::updateFeedURL())},
        {kSoftwareUpdateAutomaticChecksKey, T::Bool, plat::Value(true)},
        {kSoftwareUpdateCheckIntervalKey, T::Int, plat::Value(86400)},
        {kSoftwareUpdateAutomaticallyInstallKey, T::Bool, plat::Value(false)},
        {kSoftwareUpdateSendsSystemProfileKey, T::Bool, plat::Value(true)},
    };
    // Both packet-filter answers must give the same 24 entries; only Overvelt follows the
    // argument.
    for (const bool packetFilter : {true, false}) {
        const auto registered = registeredDefaults(packetFilter);
        // With 24 listed keys plus Overvelt, a size of 25 means no unlisted key is registered.
        EXPECT_EQ(registered.size(), 25u);
        for (const auto& row : rows) {
            const auto found = registered.find(row.key);
            ASSERT_NE(found, registered.end()) << row.key;
            EXPECT_EQ(found->second.type(), row.type) << row.key;
            EXPECT_EQ(found->second, row.value) << row.key;
        }
        const auto overvelt = registered.find("Overvelt");
        ASSERT_NE(overvelt, registered.end());
        EXPECT_EQ(overvelt->second, plat::Value(packetFilter));
    }
}

// Each row is checked in both orders, so the comparison must also be antisymmetric.
TEST(CompareNumeric, DigitRunsCompareByValue) {
    struct Row {
        const char* name;
        const char* a;
        const char* b;
        int order;
    };
    // "1.2.9" against "1.2.10" compares 9 with 10 as numbers and gives -1, and "1.02" against
    // "1.2" gives 0 because 02 and 2 have the same value. A shorter string that is a prefix, and
    // the empty string, come first.
    const std::vector<Row> rows = {
        {"equal", "1.2.3", "1.2.3", 0},
        {"shorter run lower", "1.2.9", "1.2.10", -1},
        {"longer run higher", "1.10", "1.9", 1},
        {"prefix lower", "1.2", "1.2.0", -1},
        {"leading zeros ignored", "1.02", "1.2", 0},
        {"letters by character", "1.2a", "1.2b", -1},
        {"build numbers", "1234", "987", 1},
        {"registered against build", "1.2.3", "2.0.5", -1},
        {"empty", "", "1", -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compareNumeric(row.a, row.b), row.order) << row.name;
        EXPECT_EQ(compareNumeric(row.b, row.a), -row.order) << row.name;
    }
}

// ---- start-up ----

TEST_F(AppDelegateTest, FirstStartUpRunsTheStepsInOrderAndTheNextRunRefreshesInstead) {
    // The third entry is a number. Only the two text entries may reach veltd, which is what
    // "setRoutingExceptions 2" checks further down.
    defaults_->setObject(
        plat::Value(plat::Value::Array{plat::Value("10.0.0.0/8"), plat::Value("17.0.0.0/8"),
                                       plat::Value(42)}),
        kDefaultRoutingExceptions);
    // A network is needed for the controller to report the VPN server reachable.
    seedNetwork();
    start();
    ASSERT_FALSE(app_->quitRequested());
    // The full first-run order: reporting, update feed, the helper check seeing FirstRun already
    // registered, then the interface steps, with login items and the popover last because they
    // happen only on a first run.
    const std::vector<std::string> expected = {
        "startUsageReporting " + Theme::usageReportingAppSecret() + " Analytics Crashes",
        "setFeedURL " + Theme::updateFeedURL(),
        "setSendsSystemProfile NO",
        "checkForUpdatesInBackground",
        "ensureDaemonsInstalled FirstRun registered",
        "initURLSchemes",
        "initScripting",
        "initHotKey",
        "initMenubarIconCache",
        "initMenubarImageAnimation",
        "initStatusItem",
        "observeWindowsAndActivation",
        "addToLoginItems",
        "openPopover",
    };
    // The controller's own calls of the link (a lock request) may come between the steps.
    std::vector<std::string> steps;
    // Drops the WatchedLink records, whose timing depends on the controller; rfind at position 0
    // is a prefix test.
    std::copy_if(screen_.calls.begin(), screen_.calls.end(), std::back_inserter(steps),
                 [](const std::string& call) { return call.rfind("lockInterface", 0) != 0; });
    EXPECT_EQ(steps, expected);
    // A completed first start clears FirstRun and stores the running version.
    EXPECT_EQ(defaults_->objectForKey(kDefaultFirstRun), plat::Value(false));
    EXPECT_EQ(defaults_->objectForKey(kDefaultLastVersionRun), plat::Value(kVersion));
    EXPECT_EQ(defaults_->objectForKey("NSConstraintBasedLayoutLogUnsatisfiable"),
              plat::Value(false));
    // Follows packetFilter_, which is false here.
    EXPECT_EQ(defaults_->objectForKey("Overvelt"), plat::Value(false));
    ASSERT_TRUE(app_->vpnManager());
    ASSERT_TRUE(app_->coreDataManager());
    ASSERT_TRUE(app_->transporterManager());
    // The data store must hold the same transporter manager the delegate exposes, not a copy of
    // its own.
    EXPECT_EQ(app_->coreDataManager()->transporterManager(), app_->transporterManager());
    // The controller runs: it has its management server and reads the monitor's network.
    EXPECT_TRUE(app_->vpnManager()->openvpnManager());
    ASSERT_TRUE(serveUntil([&] { return app_->vpnManager()->isVPNServerReachable(); }));
    // The routing exceptions went to veltd from a background queue; the number is not a text.
    ASSERT_TRUE(serveUntil([&] { return daemon_->count("setRoutingExceptions 2") == 1; }));
    EXPECT_TRUE(screen_.presented.empty());
    // The usage reports' secret goes to the reporting client only.
    for (const auto& record : log_.sink().records()) {
        EXPECT_EQ(record.message.find(Theme::usageReportingAppSecret()), std::string::npos)
            << record.message;
    }

    // Second launch over the same defaults: FirstRun is now false, so the login-item and popover
    // steps are skipped while the window observers are still installed.
    app_->applicationWillTerminate();
    stopApp();
    start();
    EXPECT_FALSE(called("addToLoginItems"));
    EXPECT_FALSE(called("openPopover"));
    EXPECT_TRUE(called("observeWindowsAndActivation"));
    EXPECT_EQ(defaults_->objectForKey(kDefaultFirstRun), plat::Value(false));
}

// A helper-check outcome: its name and the error the check hands back, if any.
struct HelperFailureRow {
    const char* name;
    std::optional<plat::Error> error;
};

// Prints the row's name as the parameter label.
void PrintTo(const HelperFailureRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per helper-check outcome.
class HelperCheckFailure : public AppDelegateTest,
                           public ::testing::WithParamInterface<HelperFailureRow> {};

// The helper check answers "not installed". Start-up must stop right after it, presenting the
// error only when one came back, and leave the first-run state untouched.
TEST_P(HelperCheckFailure, QuitsBeforeTheRestPresentingItsErrorWhenThereIsOne) {
    const auto& row = GetParam();
    helpersInstalled_ = false;
    helperError_ = row.error;
    screen_.presented.clear();
    start();
    EXPECT_TRUE(app_->quitRequested());
    // The error's localized description "copy failed" is what gets presented, just before quit.
    if (row.error) {
        EXPECT_EQ(callsAfter("ensureDaemonsInstalled FirstRun registered"),
                  (std::vector<std::string>{"ensureDaemonsInstalled FirstRun registered",
                                            "presentError copy failed", "quit"}));
    } else {
        EXPECT_EQ(callsAfter("ensureDaemonsInstalled FirstRun registered"),
                  (std::vector<std::string>{"ensureDaemonsInstalled FirstRun registered", "quit"}));
    }
    // Neither the controller nor the data store is made, which is why stopApp skips its wait here.
    EXPECT_FALSE(app_->vpnManager());
    EXPECT_FALSE(app_->coreDataManager());
    // Nothing after the check ran: the first run is still to come.
    EXPECT_EQ(defaults_->objectForKey(kDefaultFirstRun), plat::Value(true));
    EXPECT_FALSE(defaults_->objectForKey(kDefaultLastVersionRun) == plat::Value(kVersion));

    // The quit that follows has no controller to stop and does not end veltd.
    app_->applicationWillTerminate();
    EXPECT_EQ(screen_.calls.back(), "closePreferencesWindow");
    EXPECT_EQ(daemon_->count("terminate"), 0u);
    EXPECT_EQ(daemon_->count("setRoutingExceptions"), 0u);
    stopApp();
}

// The "failed" row carries an error whose localized description is "copy failed"; the "cancelled"
// row has none.
INSTANTIATE_TEST_SUITE_P(
    AppDelegate, HelperCheckFailure,
    ::testing::Values(HelperFailureRow{"failed", plat::Error("com.orvale.velt.helper-install", 3,
                                                             {{plat::kLocalizedDescriptionKey,
                                                               plat::Value("copy failed")}})},
                      HelperFailureRow{"cancelled", std::nullopt}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

// Without the fake hook the delegate's own check runs against an empty root and a bundle with no
// installer. Expected: one presented error in the OSStatus domain with the tool-execute-failure
// code, then quit.
TEST_F(AppDelegateTest, TheBundlesHelperCheckWithoutItsInstallerPresentsTheFailureAndQuits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "as a user the installer is started through pkexec, which would ask";
    }
    // Nothing installed under a root of the test's own; the bundle has no installer.
    plat::Paths::setRoot(dir_ / "root");
    auto env = environment();
    env.ensureDaemonsInstalled = nullptr;
    app_ = AppDelegate::create(std::move(env));
    app_->applicationDidFinishLaunching();
    plat::Paths::setRoot(std::nullopt);
    EXPECT_TRUE(app_->quitRequested());
    EXPECT_FALSE(app_->vpnManager());
    ASSERT_EQ(screen_.presented.size(), 1u);
    EXPECT_EQ(screen_.presented[0].domain(), kOSStatusErrorDomain);
    EXPECT_EQ(screen_.presented[0].code(), kAuthorizationToolExecuteFailure);
    EXPECT_EQ(screen_.calls.back(), "quit");
}

// An update-scope default to store (or none, for an absent key) and the feed URL start-up must
// then set.
struct UpdateScopeRow {
    const char* name;
    std::optional<plat::Value> scope;
    std::string feed;
};

// Prints the row's name as the parameter label.
void PrintTo(const UpdateScopeRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per update-scope value.
class UpdateScope : public AppDelegateTest, public ::testing::WithParamInterface<UpdateScopeRow> {};

// The URLs must differ, or a row could pass with the wrong feed. An absent scope removes the key
// rather than storing anything.
TEST_P(UpdateScope, ChoosesTheFeed) {
    const auto& row = GetParam();
    ASSERT_NE(Theme::updateFeedBetaURL(), Theme::updateFeedURL());
    ASSERT_NE(Theme::updateFeedPrivateURL(), Theme::updateFeedURL());
    if (row.scope) {
        defaults_->setObject(*row.scope, kDefaultUpdateScope);
    } else {
        defaults_->removeObjectForKey(kDefaultUpdateScope);
    }
    start();
    EXPECT_TRUE(called("setFeedURL " + row.feed));
    app_->applicationWillTerminate();
    stopApp();
}

// Only the numbers 50 and 10 pick the beta and private feeds. Any other number, and the text "50",
// fall back to the default feed, so the choice goes by numeric value and not by text.
INSTANTIATE_TEST_SUITE_P(
    AppDelegate, UpdateScope,
    ::testing::Values(UpdateScopeRow{"absent", std::nullopt, Theme::updateFeedURL()},
                      UpdateScopeRow{"beta", plat::Value(50), Theme::updateFeedBetaURL()},
                      UpdateScopeRow{"private", plat::Value(10), Theme::updateFeedPrivateURL()},
                      UpdateScopeRow{"other number", plat::Value(100), Theme::updateFeedURL()},
                      UpdateScopeRow{"text", plat::Value("50"), Theme::updateFeedURL()}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

// The child mounts a read-only tmpfs over a fresh dir and starts a delegate whose executable path
// is inside it. Exit status 10 means the namespace could not be set up, 1 a wrong outcome, 0 the
// expected alert and quit with no controller.
TEST_F(AppDelegateTest, ReadOnlyVolumeRefusesToStart) {
    // A read-only mount in a mount namespace of a child of its own; the host sees nothing of it.
    testsupport::TempDir mountPoint("quillon-app-ro");
    // What the child uses first is made here, so no lock of another thread is copied held.
    QLKAPIManager::sharedManager();
    QLKLogger::logOfType(QLKLogger::kInfo, "AppDelegateTest", std::string("read-only volume"));
    // The child ends with _exit, so gtest's and the statics' teardown never run in the copied
    // process.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int status = 10;
        // The recursive private remount of "/" keeps the tmpfs mount from propagating out of the
        // child's namespace.
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", MS_RDONLY, nullptr) == 0) {
            auto env = environment();
            env.executablePath = mountPoint.path();
            auto app = AppDelegate::create(std::move(env));
            app->applicationDidFinishLaunching();
            const std::vector<std::string> expected = {
                "activateApplication", "alert Can't run from read-only volume", "quit"};
            // The child's screen is a copy of the fixture's, so its call list holds only the
            // child's own launch.
            status = screen_.calls == expected && !app->vpnManager() ? 0 : 1;
        }
        ::_exit(status);
    }
    int status = 0;
    // Polls for up to about ten seconds. A child still running after that is killed and reaped,
    // and the test fails.
    for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Status 10 comes only from the failed namespace setup, so it is a skip, not a failure.
    if (WEXITSTATUS(status) == 10) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A volume that cannot be examined does not stop the start.
    auto env = environment();
    // A path that does not exist cannot be examined; isAppInstalled must still report true.
    env.executablePath = dir_ / "missing/Quillon";
    auto app = AppDelegate::create(std::move(env));
    EXPECT_TRUE(app->isAppInstalled());
}

// ---- the synced preferences ----

struct StartUpSyncRow {
    const char* name;
    const char* lastVersionRun;
    bool syncsAtStart;
};

// Prints the row's name as the parameter label.
void PrintTo(const StartUpSyncRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per stored version.
class StartUpSync : public AppDelegateTest, public ::testing::WithParamInterface<StartUpSyncRow> {};

// A start-up sync runs unless the running version is newer than the stored one. When it is skipped
// the sync is forced, so each row expects exactly one request before the timer. The timer then
// needs the full 300 s: after 299 s no request, after one more second a second one.
TEST_P(StartUpSync, RunsUnlessTheVersionIsNewAndTheTimerSyncsEvery300Seconds) {
    const auto& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // With the local names removed, the arrival of {"Home"} can only come from a sync.
    defaults_->removeObjectForKey(kDefaultTrustedWiFiNetworkNames);
    defaults_->setObject(plat::Value(row.lastVersionRun), kDefaultLastVersionRun);
    const auto before = prefsRequests();
    settingsChangedBy_.clear();
    start();
    if (!row.syncsAtStart) {
        app_->forceClientSync();
    }
    // The account's trusted names arrive, announced to the trust policy by the delegate.
    ASSERT_TRUE(serveUntil([&] { return trustedNames() == std::vector<std::string>{"Home"}; }));
    EXPECT_EQ(prefsRequests(), before + 1);
    // The change is announced exactly once, with the delegate as the notice's object.
    EXPECT_EQ(settingsChangedBy_, std::vector<const void*>{app_.get()});

    testClock().advance(plat::seconds(299.0));
    // Runs whatever the 299 s advance made due; the sync timer must not be among it.
    drain();
    EXPECT_EQ(prefsRequests(), before + 1);
    testClock().advance(plat::seconds(1.0));
    EXPECT_TRUE(serveUntil([&] { return prefsRequests() == before + 2; }));
    app_->applicationWillTerminate();
    stopApp();
}

INSTANTIATE_TEST_SUITE_P(
    AppDelegate, StartUpSync,
    ::testing::Values(StartUpSyncRow{"same version", kVersion, true},
                      StartUpSyncRow{"newer version than stored", "1.9", false},
                      StartUpSyncRow{"older version than stored", "10.0", true}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

// Passing an empty set of changed keys posts nothing; one changed key posts one notice. The token
// lookup answers only for the signed-in device's own id and gives nothing while signed out.
TEST_F(AppDelegateTest, SyncedPreferencesDelegate) {
    start();
    // Only a change is announced.
    app_->managerDidUpdateDefaults(*prefs_, {});
    EXPECT_TRUE(settingsChangedBy_.empty());
    app_->managerDidUpdateDefaults(*prefs_, {kDefaultTrustNonWiFi});
    EXPECT_EQ(settingsChangedBy_, std::vector<const void*>{app_.get()});

    EXPECT_EQ(app_->authTokenForDevice("device-1"), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    const auto device = credentials().deviceID();
    ASSERT_TRUE(device);
    EXPECT_EQ(app_->authTokenForDevice(*device), credentials().authToken());
    EXPECT_TRUE(app_->authTokenForDevice(*device).has_value());
    EXPECT_EQ(app_->authTokenForDevice(*device + "x"), std::nullopt);
}

// ---- what the interface shows ----

TEST_F(AppDelegateTest, StatusAndActionLabels) {
    // An expected status label and action label for one connection status; empty for codes outside
    // the table.
    struct Row {
        ConnectionStatus status;
        std::optional<std::string> label;
        std::optional<std::string> action;
    };
    // Codes outside the table show nothing.
    const auto unknown = [](std::int32_t code) { return static_cast<ConnectionStatus>(code); };
    // Off comes last, so the controller is left Off before the quit.
    const std::vector<Row> rows = {
        {QLNVPNManager::kCaptivePortalWait, "Loading...", "Cancel"},
        {QLNVPNManager::kConnecting, "Loading...", "Cancel"},
        {QLNVPNManager::kAuthenticating, "Loading...", "Cancel"},
        {QLNVPNManager::kGettingConfiguration, "Loading...", "Cancel"},
        {QLNVPNManager::kConnected, "Connected", "Disconnect"},
        {QLNVPNManager::kReconnecting, "Connecting...", "Cancel"},
        {QLNVPNManager::kRefreshing, "Loading...", "Cancel"},
        {unknown(8), std::nullopt, std::nullopt},
        {unknown(-1), std::nullopt, std::nullopt},
        {QLNVPNManager::kOff, "Not Connected", "Connect"},
    };
    seedNetwork();
    start();
    const auto controller = app_->vpnManager();
    ASSERT_TRUE(serveUntil([&] { return controller->isVPNServerReachable(); }));
    // The action is enabled only while the server is reachable, compare the end of this test.
    EXPECT_TRUE(app_->availableActionEnabled());
    for (const auto& row : rows) {
        controller->setVpnStatus(row.status);
        EXPECT_EQ(app_->currentStatusLabel(), row.label) << row.status;
        EXPECT_EQ(app_->availableActionLabel(), row.action) << row.status;
    }
    app_->applicationWillTerminate();

    // No network: nothing can be reached.
    stopApp();
    // Without the global IPv4 key there is no primary network, so the second launch sees no
    // connection.
    seed_->removeValue("State:/Network/Global/IPv4");
    start();
    drain();
    // Without a network the labels are "No Internet Connection" and a disabled "Connect".
    EXPECT_FALSE(app_->vpnManager()->isVPNServerReachable());
    EXPECT_EQ(app_->currentStatusLabel(), "No Internet Connection");
    EXPECT_EQ(app_->availableActionLabel(), "Connect");
    EXPECT_FALSE(app_->availableActionEnabled());
}

// The location label comes from the data store's current target: a city target shows as "city,
// country", and the fastest target shows its own label.
TEST_F(AppDelegateTest, CurrentTransporterLocation) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    start();
    auto* store = app_->coreDataManager();
    // The controller's start-up refresh brings the device and its networks.
    ASSERT_TRUE(serveUntil([&] { return store->device() && !store->isUpdatingDevice(); }));
    const auto zurich = store->targetWithId("zrh");
    const auto fastest = store->targetWithId("fastest");
    ASSERT_TRUE(zurich);
    ASSERT_TRUE(fastest);
    store->setCurrentTarget(zurich.get());
    EXPECT_EQ(app_->currentTransporterLocation(), "Zurich, Switzerland");
    store->setCurrentTarget(fastest.get());
    EXPECT_EQ(app_->currentTransporterLocation(), "Fastest available");
}

TEST_F(AppDelegateTest, DiagnosticsMergeVeltdsItemsOrHoldTheApplicationsAlone) {
    start();
    ASSERT_TRUE(serveUntil([&] { return app_->vpnManager()->vpnStatus() == 0; }));
    // Empty sources, so only the given items take part.
    velt::DiagnosticsSources none;
    const auto fromVeltd = velt::Diagnostics::fromValue(
        plat::Value(plat::Value::Dict{
            {"items",
             plat::Value(plat::Value::Dict{{"Openvpn log", plat::Value("from veltd")},
                                           {"Our openvpn process", plat::Value("Running")},
                                           {"Not a key of the report", plat::Value("dropped")}})}}),
        none);
    ASSERT_TRUE(fromVeltd);
    // The recording veltd answers diagnostics requests with this value.
    daemon_->setDiagnostics(fromVeltd->toValue());
    std::vector<std::string> reports;
    // The completion may run later from the loop, so the reports are collected and waited for.
    app_->diagnosticsWithCompletionBlock([&](std::string report) { reports.push_back(report); });
    ASSERT_TRUE(serveUntil([&] { return reports.size() == 1; }));
    // Each section reads "====== title", a blank line, the body, then two blank lines. The
    // application's own status section comes first, followed by veltd's items in the report's
    // order, and the unknown item must not appear.
    const std::string status =
        "====== " + velt::Theme::brandName() + " connection status\n\nconnected: no\n\n\n";
    const auto statusAt = reports[0].find(status);
    ASSERT_NE(statusAt, std::string::npos) << reports[0];
    const auto process = reports[0].find("====== Our openvpn process\n\nRunning\n\n\n");
    const auto log = reports[0].find("====== Openvpn log\n\nfrom veltd\n\n\n");
    ASSERT_NE(process, std::string::npos) << reports[0];
    ASSERT_NE(log, std::string::npos) << reports[0];
    EXPECT_LT(statusAt, process) << "in the report's order";
    EXPECT_LT(process, log);
    EXPECT_EQ(reports[0].find("dropped"), std::string::npos);

    // With veltd gone the report still completes, holding the application's status section but
    // none of veltd's items.
    server_->stop();
    ASSERT_TRUE(serveUntil([&] { return !link_->hasLiveLink(); }));
    app_->diagnosticsWithCompletionBlock([&](std::string report) { reports.push_back(report); });
    ASSERT_TRUE(serveUntil([&] { return reports.size() == 2; }));
    EXPECT_NE(reports[1].find(status), std::string::npos) << reports[1];
    EXPECT_EQ(reports[1].find("====== Openvpn log"), std::string::npos) << reports[1];
}

// A notice posted with the automatic-connect context, once clicked on the desktop service, makes
// the delegate open the preferences on the networks pane.
TEST_F(AppDelegateTest, AClickOnAnAutomaticConnectionNoticeOpensTheNetworksPane) {
    start();
    app_->notices()->notices().notifyWithTitle("Quillon Enabled", "Connected automatically.",
                                               kNotifyContextAutoConnect);
    ASSERT_TRUE(serveUntil([&] { return service_.noticeCount() == 1; }));
    ASSERT_TRUE(service_.clickNotice(service_.notices()[0].id));
    const std::string networks = std::string("preferences ") + kPreferencesItemNetworks;
    EXPECT_TRUE(serveUntil([&] { return called(networks); }))
        << ::testing::PrintToString(screen_.calls);
}

// A start status, the value passed to setVeltEnabled and the status expected after it.
struct VeltEnabledRow {
    const char* name;
    ConnectionStatus status;
    bool enabled;
    ConnectionStatus statusAfter;
};

// Prints the row's name as the parameter label.
void PrintTo(const VeltEnabledRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per start status and requested value.
class SetVeltEnabled : public AppDelegateTest,
                       public ::testing::WithParamInterface<VeltEnabledRow> {};

// Without a network a connect is refused at once (the no-route alert) and the status stays Off.
TEST_P(SetVeltEnabled, ConnectsWhenOffAndDisconnectsWhileOn) {
    // No network is seeded in this test.
    const auto& row = GetParam();
    start();
    const auto controller = app_->vpnManager();
    ASSERT_TRUE(serveUntil([&] { return controller->vpnStatus() == QLNVPNManager::kOff; }));
    controller->setVpnStatus(row.status);
    // Any status other than Off counts as enabled, the unknown 9 included.
    EXPECT_EQ(app_->veltEnabled(), row.status != QLNVPNManager::kOff);
    screen_.calls.clear();
    // Rows: enabling while connecting leaves Connecting, disabling from a known active status
    // gives Off, and disabling from the unknown 9 leaves it unchanged.
    app_->setVeltEnabled(row.enabled);
    EXPECT_EQ(controller->vpnStatus(), row.statusAfter);
    // Only "off, enable" tries to connect, which the missing network refuses.
    EXPECT_EQ(called("alert No Internet access"), row.status == QLNVPNManager::kOff && row.enabled)
        << ::testing::PrintToString(screen_.calls);
}

// Row names are used as they stand, without the name conversion the other suites apply.
INSTANTIATE_TEST_SUITE_P(
    AppDelegate, SetVeltEnabled,
    ::testing::Values(
        VeltEnabledRow{"OffEnable", QLNVPNManager::kOff, true, QLNVPNManager::kOff},
        VeltEnabledRow{"OffDisable", QLNVPNManager::kOff, false, QLNVPNManager::kOff},
        VeltEnabledRow{"ConnectingEnable", QLNVPNManager::kConnecting, true,
                       QLNVPNManager::kConnecting},
        VeltEnabledRow{"ConnectingDisable", QLNVPNManager::kConnecting, false, QLNVPNManager::kOff},
        VeltEnabledRow{"ConnectedDisable", QLNVPNManager::kConnected, false, QLNVPNManager::kOff},
        VeltEnabledRow{"RefreshingDisable", QLNVPNManager::kRefreshing, false, QLNVPNManager::kOff},
        VeltEnabledRow{"UnknownStatusDisable", static_cast<ConnectionStatus>(9), false,
                       static_cast<ConnectionStatus>(9)}),
    [](const auto& info) { return std::string(info.param.name); });

// A restarted veltd holds no lock, so once the link is remade the controller must send its lock
// again: exactly once, for eth0, with the profile still locked.
TEST_F(AppDelegateTest, ANewVeltdIsSentTheLockAgain) {
    seedNetwork();
    // Non-WiFi is untrusted and autoconnect is off, and with a working packet filter the
    // controller locks the interface instead of connecting.
    defaults_->setObject(plat::Value(false), kDefaultTrustNonWiFi);
    defaults_->setObject(plat::Value(false), kDefaultAutoconnectOnUntrusted);
    packetFilter_ = true;
    start();
    const auto controller = app_->vpnManager();
    ASSERT_TRUE(serveUntil([&] { return controller->lockedProfile() != nullptr; }));

    // veltd ends and is started again by its socket: a daemon that holds no lock.
    server_->stop();
    ASSERT_TRUE(serveUntil([&] { return !link_->hasLiveLink(); }));
    // A new recording daemon on the same socket path; counts on it cover only what follows the
    // restart.
    auto restarted = std::make_shared<RecordingDaemon>();
    server_ = std::make_unique<DaemonServer>(dir_ / "veltd.socket", restarted);
    bool remade = false;
    // remade tells a new connection apart from a link that was still alive.
    ASSERT_TRUE(link_->reconnectIfNeeded(&remade));
    ASSERT_TRUE(remade);
    EXPECT_TRUE(serveUntil([&] { return restarted->count("lockInterface eth0") == 1; }))
        << ::testing::PrintToString(restarted->calls());
    EXPECT_TRUE(controller->lockedProfile());
}

// The promotion action opens exactly one URL and nothing else. An existing instance activates the
// app, alerts and quits, and sets quitRequested.
TEST_F(AppDelegateTest, OtherEntryPoints) {
    start();
    screen_.calls.clear();
    app_->twitterPromoAction();
    const auto promotion = QLKVeltURL::veltSiteTweetForTwentyURL();
    ASSERT_TRUE(promotion);
    EXPECT_EQ(screen_.calls, std::vector<std::string>{"openURL " + promotion->string()});
    EXPECT_FALSE(app_->isMASVersion());

    screen_.calls.clear();
    app_->terminateForExistingInstace();
    EXPECT_EQ(screen_.calls,
              (std::vector<std::string>{"activateApplication", "alert Quillon is already running",
                                        "quit"}));
    EXPECT_TRUE(app_->quitRequested());
}

// ---- quit ----

struct QuitRow {
    const char* name;
    const char* bundle;
    bool veltdReachable;
    bool terminatesVeltd;
};

// Prints the row's name as the parameter label.
void PrintTo(const QuitRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per bundle name and veltd reachability.
class QuitWhileConnected : public AppDelegateTest, public ::testing::WithParamInterface<QuitRow> {};

// Quit while connected: disconnect once, unlock the interface, and terminate veltd only when it is
// reachable and the bundle has the expected name. Without the link the lock is never confirmed, so
// the wait for it is skipped.
TEST_P(QuitWhileConnected, DisconnectsOnceThenUnlocksThenEndsVeltd) {
    const auto& row = GetParam();
    seedNetwork();
    // An untrusted network with blocking allowed: the interface is locked while the app runs.
    defaults_->setObject(plat::Value(false), kDefaultTrustNonWiFi);
    defaults_->setObject(plat::Value(false), kDefaultAutoconnectOnUntrusted);
    // Same untrusted-network setup as ANewVeltdIsSentTheLockAgain, so a lock exists before the
    // quit.
    packetFilter_ = true;
    setBundle(row.bundle);
    if (!row.veltdReachable) {
        server_->stop();
        ASSERT_TRUE(serveUntil([&] { return !link_->hasLiveLink(); }));
    }
    // Counts on the daemon then cover only this launch and its quit.
    daemon_->clear();
    start();
    const auto controller = app_->vpnManager();
    ASSERT_TRUE(serveUntil([&] { return controller->isVPNServerReachable(); }));
    if (row.veltdReachable) {
        ASSERT_TRUE(serveUntil([&] { return controller->lockedProfile() != nullptr; }));
    }
    // A connection as an attempt leaves it: the management server listening, status 5.
    controller->openvpnManager()->resetManagementServer();
    const auto socketPath = controller->openvpnManager()->managementSocketPath();
    ASSERT_TRUE(socketPath);
    ASSERT_TRUE(std::filesystem::exists(*socketPath));
    const auto noticesBefore = service_.noticeCount();
    // The status is set directly; no real connection is made.
    controller->setVpnStatus(QLNVPNManager::kConnected);

    // Index taken before the quit, so only the quit's own calls are compared.
    const auto quitFrom = screen_.calls.size();
    app_->applicationWillTerminate();
    const std::vector<std::string> quit(screen_.calls.begin() + quitFrom, screen_.calls.end());
    // The disconnection has already closed the management server.
    EXPECT_EQ(quit, (std::vector<std::string>{"closePreferencesWindow",
                                              "lockInterface (nil) server down"}));
    // The disconnection removed the management socket file before the unlock, which the "server
    // down" record shows.
    EXPECT_FALSE(std::filesystem::exists(*socketPath));
    EXPECT_EQ(controller->vpnStatus(), QLNVPNManager::kOff);
    EXPECT_EQ(controller->disconnectReason(), QLNVPNManager::kReasonManual);
    // One notice of the connection, one of the disconnection, as the desktop shows them.
    ASSERT_TRUE(serveUntil([&] { return service_.noticeCount() >= noticesBefore + 2; }));
    drain();
    const auto delivered = service_.notices();
    ASSERT_EQ(delivered.size(), noticesBefore + 2);
    EXPECT_EQ(delivered[noticesBefore].summary, "Quillon Enabled");
    EXPECT_EQ(delivered[noticesBefore + 1].summary, "Quillon Disabled");
    if (row.veltdReachable) {
        // A marker sent after the quit: what the quit sent on the link has arrived before it.
        link_->veltd()->resetVPNLogs();
        ASSERT_TRUE(serveUntil([&] { return daemon_->count("resetVPNLogs") == 1; }));
        auto calls = daemon_->calls();
        calls.pop_back();
        ASSERT_GE(calls.size(), 2u);
        std::vector<std::string> expected = {"resetConfigParameters",
                                             "lockInterface (nil) read UseHTTPProxy=NO"};
        // Terminate follows the unlock only in the "linked" row.
        if (row.terminatesVeltd) {
            expected.push_back("terminate");
        }
        const std::vector<std::string> tail(
            calls.end() - static_cast<std::ptrdiff_t>(std::min(calls.size(), expected.size())),
            calls.end());
        EXPECT_EQ(tail, expected) << ::testing::PrintToString(calls);
    }
    EXPECT_EQ(daemon_->count("terminate"), row.terminatesVeltd ? 1u : 0u);
    // The bundle's name only warns.
    const std::string warning = "Quillon bundle: " + bundle_ + "/Contents";
    const auto records = log_.sink().records();
    EXPECT_EQ(std::any_of(records.begin(), records.end(),
                          [&](const auto& record) {
                              return record.message.find(warning) != std::string::npos;
                          }),
              std::string(row.bundle) != "Quillon");
    stopApp();
}

// Only "linked" terminates. The renamed bundle keeps veltd running, and with no link nothing
// reaches veltd at all.
INSTANTIATE_TEST_SUITE_P(AppDelegate, QuitWhileConnected,
                         ::testing::Values(QuitRow{"linked", "Quillon", true, true},
                                           QuitRow{"renamed bundle", "Other", true, false},
                                           QuitRow{"no link", "Quillon", false, false}),
                         [](const auto& info) { return testsupport::testName(info.param.name); });

// An update still waiting on the service at quit is moved into the defaults under the device's id
// and written to the file.
TEST_F(AppDelegateTest, QuitStashesPendingSyncedPreferences) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // The service refuses nothing but answers late: the operation is still pending at quit.
    world->emulator->server().script("POST", "/api/" + std::string(kPrefsPath),
                                     fixture::ServiceServer::Failure{503, "{}", false, false, -1});
    start();
    // Queues one synced change, which stays pending while the service answers with the 503.
    prefs_->setTrustWifi(false);
    ASSERT_FALSE(prefs_->pendingUpdates().empty());
    app_->applicationWillTerminate();
    EXPECT_TRUE(prefs_->pendingUpdates().empty());
    const auto stash = defaults_->objectForKey(kPendingSyncedPrefUpdatesKey);
    ASSERT_TRUE(stash);
    const auto* byDevice = stash->asDict();
    ASSERT_TRUE(byDevice);
    // The stash is keyed by device id, with exactly one entry for the signed-in device.
    EXPECT_EQ(byDevice->count(*credentials().deviceID()), 1u);
    // Scripts are cleared here, not in TearDown, so later tests get normal answers.
    world->emulator->server().clearScripts();
    // Written to disk: a new defaults object over the same file reads it.
    plat::UserDefaults reread(dir_ / "defaults.json");
    EXPECT_TRUE(reread.objectForKey(kPendingSyncedPrefUpdatesKey));
}

// ---- the application without its interface ----

TEST_F(AppDelegateTest, EngineApplicationRunsStartUpUntilAskedToQuitThenRunsTheQuit) {
    seedNetwork();
    // The static accessor must return this application's delegate while it exists.
    EngineApplication application(environment());
    EXPECT_EQ(EngineApplication::veltAppDelegate(), &application.delegate());
    // The user quits once start-up is done.
    screen_.onCall = [&](const std::string& call) {
        if (call == "observeWindowsAndActivation") {
            application.requestQuit();
        }
    };
    EXPECT_EQ(application.run(), 0);
    screen_.onCall = nullptr;
    EXPECT_TRUE(application.delegate().quitRequested());
    ASSERT_TRUE(application.delegate().vpnManager());
    const auto quit = callsAfter("quit");
    ASSERT_FALSE(quit.empty());
    // Start-up ran to its end before the quit, which then ran its steps.
    EXPECT_TRUE(called("openPopover"));
    EXPECT_LT(std::find(screen_.calls.begin(), screen_.calls.end(), "openPopover"),
              std::find(screen_.calls.begin(), screen_.calls.end(), "quit"));
    EXPECT_NE(std::find(quit.begin(), quit.end(), "closePreferencesWindow"), quit.end());
}

// While a modal alert is open the host's loop (a dialog's own, here the test's) serves the engine
// in the modal mode: a click on a desktop notice (the session bus, in the common modes) is handled,
// a timer of the default mode waits until the alert is answered, then runs.
TEST_F(AppDelegateTest, WhileAModalAlertIsOpenOnlyTheModalModeIsServed) {
    // start launches without running the loop; commands exist only once start-up has been served.
    EngineApplication application(environment());
    application.start();
    ASSERT_TRUE(serveUntil([&] { return application.commands() != nullptr; }));
    application.delegate().notices()->notices().notifyWithTitle(
        "Quillon Enabled", "Connected automatically.", kNotifyContextAutoConnect);
    ASSERT_TRUE(serveUntil([&] { return service_.noticeCount() == 1; }));

    auto& loop = plat::RunLoop::main();
    bool timerRan = false;
    // Due after 1 s on the manual clock, so it cannot fire until the clock is advanced.
    auto timer = loop.performAfter(plat::seconds(1.0), [&] { timerRan = true; });
    const std::string networks = std::string("preferences ") + kPreferencesItemNetworks;
    bool alertSeen = false;
    // Everything in the hook happens while the alert call is still on the stack, as a modal
    // dialog's loop would run.
    screen_.onCall = [&](const std::string& call) {
        if (call != "alert No Internet access") {
            return;
        }
        alertSeen = true;
        // Makes the default-mode timer due while the alert is still open.
        testClock().advance(plat::seconds(2.0));  // the timer is due
        ASSERT_TRUE(service_.clickNotice(service_.notices()[0].id));
        // The dialog's loop: it drives the engine through its descriptor.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                // processEvents stands in for the dialog's loop: the click must be handled through
                // it.
                application.processEvents();
                return called(networks);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5)));
        // Twenty extra passes give a due default-mode timer every chance to run; it must not.
        for (int i = 0; i < 20; ++i) {
            application.processEvents();
        }
        EXPECT_FALSE(timerRan) << "a default-mode timer ran while the alert was open";
    };
    // Without a network the connect is refused by the no-route alert.
    EXPECT_FALSE(application.commands()->connect());
    screen_.onCall = nullptr;
    EXPECT_TRUE(alertSeen);
    // Once the alert has returned, normal serving runs the overdue timer.
    EXPECT_TRUE(serveUntil([&] { return timerRan; }));
    application.requestQuit();
    ASSERT_TRUE(serveUntil([&] { return called("quit"); }));
    // finish completes the shutdown that requestQuit began, after "quit" has been recorded.
    application.finish();
}

// A key and value to change through the command interface, and whether the change is accepted.
struct SettingRow {
    const char* name;
    std::string key;
    plat::Value value;
    bool accepted;
};

// Prints the row's name as the parameter label.
void PrintTo(const SettingRow& row, std::ostream* os) {
    *os << row.name;
}

// Runs the fixture once per setting change.
class EngineSettings : public AppDelegateTest, public ::testing::WithParamInterface<SettingRow> {};

// A setting the table does not know, a value of another kind and a synced setting while signed
// out are refused with an error and change nothing; the completion never runs on the caller's
// stack.
TEST_P(EngineSettings, AreCheckedAgainstTheTableBeforeAnythingChanges) {
    // For an accepted change, the stored value must equal the one sent. A refused change must give
    // an error in the command domain and leave the stored value as captured before the call.
    const auto& row = GetParam();
    EngineApplication application(environment());
    application.start();
    ASSERT_TRUE(serveUntil([&] { return application.commands() != nullptr; }));
    const auto before = defaults_->objectForKey(row.key);
    bool done = false;
    std::optional<plat::Error> error;
    application.commands()->changeSetting(row.key, row.value, [&](std::optional<plat::Error> e) {
        error = std::move(e);
        done = true;
    });
    // Checked right after the call: a completion run on the caller's stack would already have set
    // done.
    EXPECT_FALSE(done);
    ASSERT_TRUE(serveUntil([&] { return done; }));
    EXPECT_EQ(!error, row.accepted) << (error ? error->localizedDescription() : "");
    if (row.accepted) {
        EXPECT_EQ(defaults_->objectForKey(row.key), row.value);
    } else {
        EXPECT_EQ(error->domain(), kEngineCommandErrorDomain);
        EXPECT_EQ(defaults_->objectForKey(row.key), before);
    }
    application.requestQuit();
    ASSERT_TRUE(serveUntil([&] { return called("quit"); }));
    application.finish();
}

// The row with 4.0 is a floating-point number for an integer setting and is still accepted. The
// "yes" row is refused because the setting holds a boolean, and the synced key is refused because
// no one is signed in.
INSTANTIATE_TEST_SUITE_P(
    AppDelegate, EngineSettings,
    ::testing::Values(
        SettingRow{"UnknownKey", "NoSuchSetting", plat::Value(true), false},
        SettingRow{"ValueOfAnotherKind", kDefaultEnableNotify, plat::Value("yes"), false},
        SettingRow{"SyncedWhileSignedOut", kDefaultTrustNonWiFi, plat::Value(false), false},
        SettingRow{"LocalFlag", kDefaultEnableNotify, plat::Value(false), true},
        SettingRow{"NumberOfEitherKind", kDefaultOpenVPNLoggingLevel, plat::Value(4.0), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt
