#pragma once
// The connection controller in a test: recording fakes for the daemon link, the trust policy, the
// notices, the screen, the device store and the account; the real management server, real network
// profiles from a private configuration store, and the main loop on a manual clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/QLNVPNManager.h"
#include "plat/clock.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/wifi.h"
#include "testsupport/log_capture.h"
#include "testsupport/store_folder.h"
#include "testsupport/temp_dir.h"
#include "velt/NetworkProfile.h"
#include "velt/VeltErrors.h"

namespace velt::test {
namespace {

// Table rows print as their names.
template <class Row>
requires requires(const Row& row) {
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace

// The main loop's clock, made manual before anything adds a timer to it.
inline plat::ManualClock& testClock() {
    static std::shared_ptr<plat::ManualClock> clock = [] {
        auto c = std::make_shared<plat::ManualClock>();
        plat::RunLoop::main().setClock(c);
        return c;
    }();
    return *clock;
}

// The management server's socket folder, private to this process.
inline void privateRuntimeDir() {
    static testsupport::TempDir dir("quillon-ctl-run", 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
}

// The user's folders (the framework's log file, defaults) in a temporary home of this process;
// must run before anything logs.
inline void privateHome() {
    static testsupport::TempDir home("quillon-ctl-home");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
}

// One primary network, read from a configuration store of its own.
class ProfileSource {
  public:
    struct Seed {
        std::string ifname;
        std::optional<std::string> router;
        std::string hardware;
        std::optional<std::string> ssid;
    };
    explicit ProfileSource(const Seed& seed)
        : store_("seed", {}, folder_.options()), wifi_(store_) {
        plat::Value::Dict global{{"PrimaryInterface", plat::Value(seed.ifname)},
                                 {"PrimaryService", plat::Value("SVC")}};
        if (seed.router) {
            global["Router"] = plat::Value(*seed.router);
        }
        store_.setValue("State:/Network/Global/IPv4", plat::Value(global));
        store_.setValue("Setup:/Network/Service/SVC/Interface",
                        plat::Value(plat::Value::Dict{{"Hardware", plat::Value(seed.hardware)},
                                                      {"Type", plat::Value("Ethernet")}}));
        if (seed.ssid) {
            wifi_.setInterfaceNames({seed.ifname});
            wifi_.associate(seed.ifname, plat::WiFiAssociation{*seed.ssid, "a4:83:e7:01:02:03", 4});
        }
        NetworkProfile::Environment environment;
        environment.storeOptions = folder_.options();
        environment.now = [] { return 1700000000.0; };
        profile_ = NetworkProfile::currentProfile(environment);
    }
    const std::shared_ptr<NetworkProfile>& profile() const { return profile_; }

  private:
    testsupport::StoreFolder folder_;
    plat::DynamicStore store_;
    plat::WiFiSimulator wifi_;
    std::shared_ptr<NetworkProfile> profile_;
};

struct FakeDaemon : DaemonLink {
    std::deque<std::optional<PushFailure>> pushResults;  // empty: success
    int pushes = 0;
    int starts = 0;
    int resets = 0;
    int logResets = 0;
    // Each read-ahead, and whether a device update was under way then (set by the test's store).
    std::function<bool()> updating;
    std::vector<bool> readAheads;
    void readParametersAhead() override { readAheads.push_back(updating && updating()); }
    std::optional<PushFailure> setVeltDParameters() override {
        ++pushes;
        if (pushResults.empty()) {
            return std::nullopt;
        }
        auto result = pushResults.front();
        pushResults.pop_front();
        return result;
    }
    // The callback objects handed over, in order (veltd may call any of them back later).
    std::vector<std::shared_ptr<VeltAgent>> agents;
    void startOpenVPN(const std::shared_ptr<VeltAgent>& agent) override {
        EXPECT_NE(agent, nullptr);
        agents.push_back(agent);
        calls.push_back("start");
        ++starts;
    }
    // The endpoint's and OpenVPN's calls in order: "allow", "stop", "start".
    std::vector<std::string> calls;
    // What allowEndpointTraffic answers (nullopt: allowed), posted to the main loop as the link
    // does; with holdAllows the completions wait in heldAllows for the test instead.
    std::optional<plat::Error> allowResult;
    bool holdAllows = false;
    std::deque<AllowCompletion> heldAllows;
    void allowEndpointTraffic(AllowCompletion completion) override {
        calls.push_back("allow");
        if (holdAllows) {
            heldAllows.push_back(std::move(completion));
            return;
        }
        plat::RunLoop::main().post(
            [completion = std::move(completion), result = allowResult] { completion(result); });
    }
    void stopAllowingEndpointTraffic() override { calls.push_back("stop"); }
    void resetConfigParameters() override { ++resets; }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        locks.push_back(ifname);
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> locks;
    void resetVPNLogs() override { ++logResets; }
};

struct FakePolicy : NetworkPolicy {
    std::shared_ptr<NetworkProfile> current;
    std::shared_ptr<NetworkProfile> locked;
    bool velted = false;
    std::uint32_t trust = 0;
    int monitoring = 0;
    int settingsChanges = 0;
    std::vector<std::shared_ptr<NetworkProfile>> pending;
    // What the real policy would do when the network changes or the settings change.
    std::function<void()> onSetCurrent;
    std::function<void()> onSettingsChanged;

    void startMonitoring() override { ++monitoring; }
    std::shared_ptr<NetworkProfile> monitorCurrentProfile() override { return current; }
    void handlePendingNetworkProfile(const std::shared_ptr<NetworkProfile>& p) override {
        pending.push_back(p);
    }
    void setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& p) override {
        current = p;
        if (onSetCurrent) {
            onSetCurrent();
        }
    }
    std::shared_ptr<NetworkProfile> currentNetworkProfile() const override { return current; }
    std::shared_ptr<NetworkProfile> lockedProfile() const override { return locked; }
    void setLockedProfile(const std::shared_ptr<NetworkProfile>& p) override { locked = p; }
    bool shouldBeVelted() override { return velted; }
    std::uint32_t profileTrust(const std::shared_ptr<NetworkProfile>&) override { return trust; }
    void handleNetworkSettingsChanged() override {
        ++settingsChanges;
        if (onSettingsChanged) {
            onSettingsChanged();
        }
    }
};

// A notice call with what the controller showed at that moment.
struct Notice {
    ConnectionStatus from;
    ConnectionStatus to;
    ConnectionReason connectReason;
    ConnectionReason disconnectReason;
    bool visiblyConnectedBefore;
    bool operator==(const Notice&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << "{" << n.from << "->" << n.to << " cr " << n.connectReason << " dr "
              << n.disconnectReason << " vis " << n.visiblyConnectedBefore << "}";
}

struct FakeNotices : ConnectionNoticesPort {
    QLNVPNManager* manager = nullptr;
    std::vector<Notice> notices;
    std::vector<std::string> alerts;
    std::vector<QLKAccountStatus> notAuthorized;
    std::vector<plat::Error> networkErrors;
    int captivePortal = 0;
    void notifyChangeFromStatus(ConnectionStatus from, ConnectionStatus to) override {
        notices.push_back({from, to, manager->connectReason(), manager->disconnectReason(),
                           manager->visiblyConnected()});
    }
    void alertNoRouteToServer() override { alerts.push_back("noRoute"); }
    void alertNoTargetSelected() override { alerts.push_back("noTarget"); }
    void alertExpiredAccount() override { alerts.push_back("expiredAccount"); }
    void notifyNotAuthorized(const QLKAccountStatus& s) override { notAuthorized.push_back(s); }
    void notifyCaptivePortal() override { ++captivePortal; }
    void notifyNetworkError(const plat::Error& e) override { networkErrors.push_back(e); }
};

struct FakeScreen : ConnectionScreen {
    std::vector<plat::Error> presented;
    CredentialsAnswer dialogAnswer = CredentialsAnswer::kSignedIn;
    int dialogs = 0;
    std::vector<std::string> opened;
    void presentError(const plat::Error& e) override { presented.push_back(e); }
    CredentialsAnswer runCredentialsDialog() override {
        ++dialogs;
        return dialogAnswer;
    }
    void openURL(const std::string& url) override { opened.push_back(url); }
};

struct FakeStore : ConnectionStore {
    std::optional<Target> current = Target{"t-ams", "Amsterdam"};
    std::optional<Target> fastest = Target{"t-fra", "Frankfurt"};
    bool authorized = true;
    int deletes = 0;
    int restarts = 0;
    std::deque<std::function<void(std::optional<plat::Error>)>> updates;

    void updateDevice(std::function<void(std::optional<plat::Error>)> completion) override {
        updates.push_back(std::move(completion));
    }
    std::optional<Target> currentTarget() override { return current; }
    std::optional<Target> fastestAvailableTarget() override { return fastest; }
    bool isCurrentNetworkAuthorized() override { return authorized; }
    void deleteDevice() override { ++deletes; }
    void restartManagedObjectContext() override { ++restarts; }
    // What storageFault answers.
    std::optional<plat::Error> fault;
    std::optional<plat::Error> storageFault() override { return fault; }

    // Completes the update at `index` (in the order asked).
    void complete(std::size_t index = 0, std::optional<plat::Error> error = std::nullopt) {
        ASSERT_LT(index, updates.size());
        auto completion = std::move(updates[index]);
        updates.erase(updates.begin() + static_cast<std::ptrdiff_t>(index));
        completion(std::move(error));
    }
};

struct FakeAccount : AccountService {
    bool credentials = true;
    std::optional<QLKAccountStatus> held;
    int fetches = 0;
    std::deque<StatusBlock> answers;
    bool hasCredentials() override { return credentials; }
    void fetchAccountStatus(StatusBlock completion) override {
        ++fetches;
        if (completion) {
            answers.push_back(std::move(completion));
        }
    }
    std::optional<QLKAccountStatus> heldAccountStatus() override { return held; }
    std::optional<plat::Error> keychain;
    int forgotten = 0;
    std::optional<plat::Error> keychainError() override { return keychain; }
    void forgetRejectedCredentials() override {
        ++forgotten;
        credentials = false;
    }
    void answer(std::optional<QLKAccountStatus> status, std::optional<plat::Error> error) {
        ASSERT_FALSE(answers.empty());
        auto block = std::move(answers.front());
        answers.pop_front();
        block(std::move(status), std::move(error));
    }
};

// Members are public: table rows act on the fixture through lambdas.
class VpnController : public ::testing::Test {
  public:
    VpnController()
        : ethernet_({"eth0", "192.168.1.1", "Ethernet", std::nullopt}),
          offline_({"eth0", std::nullopt, "Ethernet", std::nullopt}) {}

    void SetUp() override {
        clock = &testClock();
        privateHome();
        privateRuntimeDir();
        defaults = std::make_unique<plat::UserDefaults>(std::nullopt);
        defaults->setObject(plat::Value(true), kDefaultEnableNotify);
        policy->current = ethernet_.profile();
        auto deps = dependencies();
        deps.background = [](std::function<void()> work) { work(); };
        manager = QLNVPNManager::create(std::move(deps));
        notices->manager = manager.get();
    }

    void TearDown() override {
        manager.reset();
        drain();
    }

    // The fakes, the defaults, the centre and the main loop.
    QLNVPNManager::Dependencies dependencies() {
        QLNVPNManager::Dependencies deps;
        deps.daemon = daemon;
        deps.policy = policy;
        deps.notices = notices;
        deps.screen = screen;
        deps.store = store;
        deps.account = account;
        deps.defaults = defaults.get();
        deps.center = &center;
        deps.loop = &plat::RunLoop::main();
        return deps;
    }

    void drain() {
        auto& loop = plat::RunLoop::main();
        for (int i = 0; i < 1000 && loop.runOnce(plat::kDefaultRunLoopMode); ++i) {
        }
    }
    // Serves what is ready, polling (a wait on the loop would be timed by the manual clock) until
    // `done` holds; at most 2000 rounds of 5 ms.
    bool serveUntil(const std::function<bool()>& done) {
        for (int round = 0; round < 2000; ++round) {
            drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    void advance(double seconds) {
        clock->advance(plat::seconds(seconds));
        drain();
    }
    void complete(std::size_t index = 0, std::optional<plat::Error> error = std::nullopt) {
        store->complete(index, std::move(error));
        drain();
    }
    // The controller started and its first device refresh done: status 0, records cleared.
    void start() {
        manager->initializeAll();
        ASSERT_EQ(manager->vpnStatus(), 7);
        complete();
        ASSERT_EQ(manager->vpnStatus(), 0);
        clearRecords();
    }
    void clearRecords() {
        notices->notices.clear();
        notices->alerts.clear();
        daemon->pushes = daemon->starts = daemon->resets = 0;
        daemon->calls.clear();
    }
    void report(ConnectionStatus status) {
        manager->vpnManagerDidChangeStatusTo(*manager->openvpnManager(), status);
        drain();
    }
    // A start through refresh, push, the 2.0 s delay and OpenVPN's states up to connected.
    void bringUp(ConnectionReason reason = QLNVPNManager::kReasonManual) {
        ASSERT_TRUE(manager->startVPN(reason));
        complete();
        advance(2.0);
        ASSERT_EQ(daemon->starts, 1);
        report(QLNVPNManager::kAuthenticating);
        report(QLNVPNManager::kGettingConfiguration);
        report(QLNVPNManager::kConnected);
        ASSERT_EQ(manager->vpnStatus(), 5);
    }

    // System-log records stay in the test.
    testsupport::ScopedLogCapture log{true, true};
    plat::ManualClock* clock = nullptr;
    plat::NotificationCenter center;
    std::unique_ptr<plat::UserDefaults> defaults;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    ProfileSource ethernet_;
    ProfileSource offline_;
    std::shared_ptr<QLNVPNManager> manager;
};

inline plat::Error veltError(std::int64_t code) {
    return plat::Error(kVeltErrorDomain, code);
}

}  // namespace velt::test
