// The connection controller in the application as its delegate starts it, driven end to end:
// the framework signed in to the service emulator (its keys in a private gnome-keyring), the
// controller refreshing the device and pushing the current target's parameters through the real
// veltd, veltd starting OpenVPN in the client namespace against the OpenVPN server, OpenVPN
// reporting to the controller's management server, the network monitor and the trust policy
// reading the client namespace's network, and the notices going to our notification service on a
// private session bus. Each case checks what the machine shows (routes and DNS in the client
// namespace, veltd's parameters, OpenVPN's process) and what the user was told.
//
// The service offers two targets on the same OpenVPN server: "Fastest Available" on its port and
// "Zurich" on a second port that the server namespace redirects to it, so a region change can be
// seen in the remote OpenVPN connects to.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "application_side.h"
#include "engine/AppDelegate.h"
#include "engine/ConnectionPorts.h"
#include "engine/EngineApplication.h"
#include "engine/EngineBindings.h"
#include "engine/EngineCommands.h"
#include "engine/EngineStatus.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "fixture/notification_service.h"
#include "fixture/openvpn_server.h"
#include "fixture/service_emulator.h"
#include "forwarding_daemon_link.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "plat/wifi.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "recording_app_screen.h"
#include "testsupport/private_keyring.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;
using fixture::NetworkNamespaces;
using fixture::OpenVPNServer;
using nlohmann::json;
using Manager = velt::QLNVPNManager;

// The engine's disconnect limit in these tests: long enough for a disconnection to finish on a
// loaded machine, short enough to see it run out.
constexpr std::chrono::seconds kShortDisconnectLimit{3};
constexpr const char* kUser = "user@quillon.example";
constexpr const char* kPassword = "correct horse";
constexpr const char* kFastID = "t-fast";
constexpr const char* kZurichID = "t-zrh";
constexpr int kRegionPort = OpenVPNServer::kPort + 1;
constexpr const char* kName = "www.quillon.test";
using e2e::kUpReport;

constexpr const char* kEnabled = "Quillon Enabled";
constexpr const char* kDisabled = "Quillon Disabled";

// Two targets of the test network, each with one UDP endpoint on the OpenVPN server.
std::string seed(const fixture::OpenVPNPki& pki) {
    auto target = [](const char* id, const char* name, const char* city, int port) {
        return json{
            {"target_id", id},
            {"name", name},
            {"location",
             {{"city", city}, {"country", "Switzerland"}, {"continent", "Europe"}, {"region", ""}}},
            {"openvpn",
             {{{"fqdn", NetworkNamespaces::kServerAddress},
               {"proto", "udp"},
               {"port", port},
               {"cipher", "AES-256-GCM"},
               {"digest", "SHA256"}}}}};
    };
    return e2e::serviceSeedWithTargets(
        pki, kUser, kPassword,
        json::array({target(kFastID, "Fastest Available", "Bern", OpenVPNServer::kPort),
                     target(kZurichID, "Zurich", "Zurich", kRegionPort)}));
}

struct Received {
    std::string summary;
    std::string body;
    bool operator==(const Received&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Received& r) {
    return os << "{" << r.summary << " | " << r.body << "}";
}

// The production daemon link, counting the controller's requests to forget the parameters.
class CountingLink final : public e2e::ForwardingDaemonLink {
  public:
    using ForwardingDaemonLink::ForwardingDaemonLink;
    void resetConfigParameters() override {
        ++resets;
        ForwardingDaemonLink::resetConfigParameters();
    }

    int resets = 0;
};

class ControllerConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        ASSERT_TRUE(notificationService_.ready()) << "no private bus or notification service";

        session_ = std::make_unique<VeltdSession>(sessionOptions());
        probe_ = std::make_unique<TunnelProbe>(*session_);
        const auto unready = e2e::waitUntilReadyForConnection(*probe_, kName);
        ASSERT_EQ(unready, "");
        baseline_ = probe_->systemState();

        // The second port of the server: redirected to OpenVPN's own in the server namespace.
        const auto server = NetworkNamespaces::exec(session_->namespaces().server());
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"nft", "add", "table", "ip", "qlnregion"},
              std::vector<std::string>{"nft",
                                       "add chain ip qlnregion pre { type nat hook "
                                       "prerouting priority -100 ; }"},
              std::vector<std::string>{
                  "nft", "add", "rule", "ip", "qlnregion", "pre", "udp", "dport",
                  std::to_string(kRegionPort), "redirect", "to",
                  std::string(1, ':').append(std::to_string(OpenVPNServer::kPort))}}) {
            auto argv = server;
            argv.insert(argv.end(), command.begin(), command.end());
            const auto result = fixture::runCommand(argv, 10s);
            ASSERT_TRUE(result.ok()) << result.output;
        }

        // One service for the program: the framework keeps the first test's service root.
        emulator_ = &e2e::programService(seed(session_->pki()));
        appHome_ = std::make_unique<e2e::ApplicationHome>(*emulator_);

        // The application's defaults: notices on, silent; no interface lock. The process keeps
        // one standard defaults object from test to test: what an earlier test chose (a region,
        // trusted networks) goes.
        auto& defaults = plat::UserDefaults::standardUserDefaults();
        for (const char* chosen : {velt::kCurrentTargetKey, velt::kCurrentNetworkKey,
                                   velt::kDefaultTrustedWiFiNetworkNames}) {
            defaults.removeObjectForKey(chosen);
        }
        defaults.setObject(plat::Value(true), velt::kDefaultEnableNotify);
        defaults.setObject(plat::Value(false), velt::kDefaultNotifyWithSound);
        defaults.setObject(plat::Value(false), velt::kDefaultOvervelt);
        defaults.setObject(plat::Value(false), velt::kDefaultTrustNonWiFi);
        defaults.setObject(plat::Value(false), velt::kDefaultAutoconnectOnUntrusted);

        // Signed in: the device is refreshed by the controller itself.
        const auto signInError = e2e::signIn(kUser, kPassword);
        ASSERT_EQ(signInError, std::nullopt) << signInError->localizedDescription();
    }

    void TearDown() override {
        if (app_) {
            app_->applicationWillTerminate();
            pumpUntil([&] { return !probe_->openVPNPid(); }, 20s);
            if (store_) {
                store_->deleteDevice();
            }
            statusObserver_ = {};
            controller_.reset();
            daemon_.reset();
            app_.reset();
        }
        link_.reset();
        wifi_.reset();
        wifiStore_.reset();
        probe_.reset();
        session_.reset();
        appHome_.reset();
    }

    template <typename Condition>
    bool pumpUntil(Condition condition, std::chrono::milliseconds limit) {
        return session_->pumpUntil(condition, limit);
    }

    virtual e2e::SessionOptions sessionOptions() const { return e2e::applicationSessionOptions(); }

    // The application's start-up through its delegate: the link to veltd (or to a socket where
    // nothing listens), the notices to our notification service, the network monitor on the
    // session's store; the controller's first device refresh is waited for.
    // The link to the session's veltd (link_), or to a socket nothing listens on.
    void makeLink(bool veltdPresent) {
        velt::VeltdManager::Settings settings;
        settings.socketPath = veltdPresent
                                  ? session_->root() + "/var/run/com.orvale.velt.veltd.socket"
                                  : appHome_->home() / "run/nothing-listens.socket";
        settings.defaults = &plat::UserDefaults::standardUserDefaults();
        settings.uid = ::getuid();
        settings.bundlePath = VeltdSession::buildBundlePath();
        link_ = std::make_unique<velt::VeltdManager>(settings);
    }

    void assemble(bool veltdPresent = true) {
        makeLink(veltdPresent);
        if (veltdPresent) {
            ASSERT_TRUE(pumpUntil([&] { return link_->hasLiveLink(); }, 10s)) << diagnostics();
        }

        auto environment = applicationEnvironment([this] { quit_ = true; });
        environment.decorateDaemonLink = [this](std::shared_ptr<velt::DaemonLink> link) {
            daemon_ = std::make_shared<CountingLink>(std::move(link));
            return daemon_;
        };
        app_ = velt::AppDelegate::create(std::move(environment));
        app_->applicationDidFinishLaunching();
        ASSERT_FALSE(quit_);
        controller_ = app_->vpnManager();
        ASSERT_TRUE(controller_);
        ASSERT_TRUE(daemon_);
        statusObserver_ = controller_->addObserver("vpnStatus", {}, [this](const auto&) {
            statuses_ += std::to_string(controller_->vpnStatus());
        });

        ASSERT_TRUE(pumpUntil(
            [&] {
                return controller_->vpnStatus() == Manager::kOff &&
                       !controller_->backgroundRefreshing();
            },
            60s));
        store_ = app_->coreDataManager();
        ASSERT_TRUE(store_->currentTarget());
        ASSERT_EQ(store_->currentTarget()->targetID(), kFastID);
        ASSERT_TRUE(controller_->currentNetworkProfile());
        ASSERT_TRUE(controller_->currentNetworkProfile()->isConnected());
        EXPECT_TRUE(screen_.presented.empty());
        statuses_.clear();
    }

    // The application over the session's veltd (link_), its store and the private notification
    // service; `quit` is the application's.
    velt::AppDelegate::Environment applicationEnvironment(std::function<void()> quit) {
        velt::AppDelegate::Environment environment;
        environment.screen = &screen_;
        environment.quit = std::move(quit);
        environment.veltd = link_.get();
        // The session runs the helpers itself.
        environment.ensureDaemonsInstalled = [](std::optional<plat::Error>*) { return true; };
        environment.bundleContents = VeltdSession::buildBundlePath() + "/Contents";
        environment.hasWorkingPacketFilter = [this] { return packetFilterWorks_; };
        environment.notificationCenter = plat::makeDesktopNotificationCenter(
            {"Quillon", notificationService_.busAddress(), "com.example.controller-e2e"},
            plat::RunLoop::main());
        environment.monitor.storeOptions = storeOptions();
        environment.monitor.profileEnvironment.storeOptions = storeOptions();
        return environment;
    }

    plat::DynamicStoreOptions storeOptions() const {
        return plat::DynamicStoreOptions{session_->root() + "/run/velt/scstore", nullptr};
    }

    // The statuses the controller went through since the last clear, as digits.
    const std::string& statuses() const { return statuses_; }

    // The alerts the screen ran.
    std::vector<std::string> alerts() const {
        std::vector<std::string> out;
        for (const auto& call : screen_.calls) {
            if (call.rfind("alert ", 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }

    std::vector<Received> received() const {
        std::vector<Received> out;
        for (const auto& notice : notificationService_.notices()) {
            out.push_back({notice.summary, notice.body});
        }
        return out;
    }

    bool waitForNotices(std::size_t count) {
        return pumpUntil([&] { return notificationService_.noticeCount() >= count; }, 10s);
    }

    // Connected as the controller sees it, OpenVPN up through veltd and the plug-in.
    void waitConnected(std::size_t ups) {
        ASSERT_TRUE(pumpUntil([&] { return controller_->vpnStatus() == Manager::kConnected; }, 90s))
            << statuses() << diagnostics();
        ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kUpReport) >= ups; }, 30s))
            << diagnostics();
        EXPECT_TRUE(controller_->visiblyConnected());
    }

    // The tunnel's routes and DNS in the client namespace.
    void expectTunnelUp() {
        const std::string gateway = OpenVPNServer::kTunnelGateway;
        const std::string table = probe_->clientIp({"-4", "route", "show"});
        for (const std::string& expected :
             {"0.0.0.0/1 via " + gateway + " dev tun0", "128.0.0.0/1 via " + gateway + " dev tun0",
              std::string(OpenVPNServer::kPushedRouteNetwork) + "/16 via " + gateway +
                  " dev tun0"}) {
            EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n" << table;
        }
        EXPECT_TRUE(
            pumpUntil([&] { return probe_->lookup(kName) == VeltdSession::kTunnelDNSAnswer; }, 10s))
            << diagnostics();
    }

    // OpenVPN ended and its tunnel undone: routes, resolver and IPv6 as before the connection.
    // (The store is not compared: a case that joins Wi-Fi networks changes it on purpose.)
    void expectTunnelUndone() {
        EXPECT_TRUE(pumpUntil([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();
        const auto undone = [&] {
            const auto now = probe_->systemState();
            return now.routes == baseline_.routes && now.resolver == baseline_.resolver &&
                   now.ipv6 == baseline_.ipv6;
        };
        EXPECT_TRUE(pumpUntil(undone, 20s))
            << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
        EXPECT_EQ(probe_->lookup(kName), VeltdSession::kOuterDNSAnswer);
    }

    // The last remote OpenVPN connected to, from its log ("" when none is logged).
    std::string lastRemote() const {
        static const std::regex remote(R"(link remote: \[AF_INET\]([0-9.]+:[0-9]+))");
        const std::string log = session_->openVPNLog();
        std::string last;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), remote);
             it != std::sregex_iterator(); ++it) {
            last = (*it)[1];
        }
        return last;
    }

    std::string diagnostics() const {
        return "\nstatuses " + statuses() + "\n" + e2e::sessionDiagnostics(*session_, *probe_);
    }

    // What the application is told of the packet filter (the interface lock needs it).
    bool packetFilterWorks_ = false;
    fixture::NotificationService notificationService_;
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<TunnelProbe> probe_;
    fixture::ServiceEmulator* emulator_ = nullptr;
    std::unique_ptr<e2e::ApplicationHome> appHome_;
    TunnelProbe::SystemState baseline_;
    std::unique_ptr<velt::VeltdManager> link_;
    apptest::RecordingAppScreen screen_;
    bool quit_ = false;
    std::shared_ptr<CountingLink> daemon_;
    std::shared_ptr<velt::AppDelegate> app_;
    std::shared_ptr<Manager> controller_;
    velt::QLKCoreDataManager* store_ = nullptr;
    plat::ObserverToken statusObserver_;
    std::string statuses_;
    std::unique_ptr<plat::DynamicStore> wifiStore_;
    std::unique_ptr<plat::WiFiSimulator> wifi_;
};

TEST_F(ControllerConnection, ManualConnectAndDisconnectWithOneNoticeEachAndParametersReset) {
    ASSERT_NO_FATAL_FAILURE(assemble());

    ASSERT_TRUE(controller_->manualConnect());
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    // Connecting first, then OpenVPN's own states as far as it reported them; never back, never
    // off on the way.
    EXPECT_TRUE(std::regex_match(statuses(), std::regex("2+3*4*5"))) << statuses();
    EXPECT_EQ(controller_->connectReason(), Manager::kReasonManual);
    expectTunnelUp();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(received(),
              (std::vector<Received>{{kEnabled, "Quillon is now securing your connection."}}));

    const int resetsBefore = daemon_->resets;
    controller_->manualDisconnect();
    EXPECT_EQ(controller_->vpnStatus(), Manager::kOff);
    EXPECT_FALSE(controller_->visiblyConnected());
    EXPECT_EQ(daemon_->resets, resetsBefore + 1);
    expectTunnelUndone();
    ASSERT_TRUE(waitForNotices(2));
    EXPECT_EQ(received(),
              (std::vector<Received>{
                  {kEnabled, "Quillon is now securing your connection."},
                  {kDisabled,
                   "Quillon is no longer securing your connection. Reconnect to stay safe "
                   "online."}}));
    EXPECT_EQ(controller_->disconnectReason(), Manager::kReasonManual);

    // veltd forgot the parameters (the endpoint among them): a start without a new push is
    // refused and starts nothing.
    auto agent = std::make_shared<e2e::RecordingAgent>();
    ASSERT_FALSE(link_->veltd()->startOpenVPN(agent));
    ASSERT_TRUE(pumpUntil([&] { return !agent->calls().empty(); }, 10s)) << diagnostics();
    EXPECT_EQ(agent->calls()[0].method, "startVpnFailedWithError");
    ASSERT_TRUE(agent->calls()[0].error);
    EXPECT_NE(agent->calls()[0].error->localizedDescription().find(
                  "the server is not a host name or address"),
              std::string::npos)
        << agent->calls()[0].error->localizedDescription();
    EXPECT_FALSE(pumpUntil([&] { return probe_->openVPNPid().has_value(); }, 3s));
    EXPECT_EQ(probe_->countLog(kUpReport), 1u);
    EXPECT_TRUE(screen_.presented.empty());
    EXPECT_EQ(alerts(), std::vector<std::string>{});
}

TEST_F(ControllerConnection, RegionChangeStopsAndStartsOnTheNewEndpoint) {
    ASSERT_NO_FATAL_FAILURE(assemble());
    ASSERT_TRUE(controller_->manualConnect());
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    const auto first = probe_->openVPNPid();
    ASSERT_TRUE(first);
    const std::string server = NetworkNamespaces::kServerAddress;
    EXPECT_EQ(lastRemote(), server + ":" + std::to_string(OpenVPNServer::kPort));
    ASSERT_TRUE(waitForNotices(1));

    // The region menu stores the new target and announces the change.
    const auto zurich = store_->targetWithId(std::string(kZurichID));
    ASSERT_TRUE(zurich);
    store_->setCurrentTarget(zurich.get());
    statuses_.clear();
    const int resetsBefore = daemon_->resets;
    plat::NotificationCenter::defaultCenter().post(velt::kVeltTransporterSettingsChanged);
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto pid = probe_->openVPNPid();
            return controller_->vpnStatus() == Manager::kConnected && pid && pid != first &&
                   probe_->countLog(kUpReport) >= 2;
        },
        90s))
        << diagnostics();
    // Stopped (off), then a new attempt from connecting on.
    EXPECT_TRUE(std::regex_match(statuses(), std::regex("02+3*4*5"))) << statuses();
    EXPECT_EQ(daemon_->resets, resetsBefore + 1);
    EXPECT_EQ(controller_->connectReason(), Manager::kReasonRegionChange);
    EXPECT_EQ(lastRemote(), server + ":" + std::to_string(kRegionPort));
    expectTunnelUp();
    ASSERT_TRUE(waitForNotices(3));
    EXPECT_EQ(received(), (std::vector<Received>{
                              {kEnabled, "Quillon is now securing your connection."},
                              {kDisabled, "Quillon is connecting to your new choice of country."},
                              {kEnabled, "Quillon has connected to Zurich."}}));

    controller_->manualDisconnect();
    expectTunnelUndone();
}

TEST_F(ControllerConnection, AutomaticConnectionOnAnUntrustedNetworkEndsOnATrustedOne) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setObject(plat::Value(true), velt::kDefaultAutoconnectOnUntrusted);
    defaults.setObject(plat::Value(plat::Value::Array{plat::Value("Home")}),
                       velt::kDefaultTrustedWiFiNetworkNames);
    // The outer interface is a Wi-Fi interface on the trusted network "Home".
    wifiStore_ = std::make_unique<plat::DynamicStore>(
        "controller-e2e", plat::DynamicStore::Callout{}, storeOptions());
    wifi_ = std::make_unique<plat::WiFiSimulator>(*wifiStore_);
    const std::string ifname = session_->namespaces().clientInterface();
    ASSERT_TRUE(wifi_->associate(ifname, {"Home", "a4:83:e7:0d:0e:0f", 0}));
    ASSERT_TRUE(wifi_->setInterfaceNames({ifname}));
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto entity =
            probe_->storeValue("Setup:/Network/Service/" + probe_->primaryService() + "/Interface");
        const plat::Value* hardware = entity ? entity->find("Hardware") : nullptr;
        return hardware && hardware->asString() && *hardware->asString() == "AirPort";
    }));
    ASSERT_NO_FATAL_FAILURE(assemble());
    // Nothing connected at start-up on the trusted network.
    EXPECT_EQ(controller_->currentNetworkProfile()->ssid(), "Home");
    EXPECT_EQ(app_->trustPolicy()->profileTrust(controller_->currentNetworkProfile()), 1u);
    EXPECT_EQ(statuses(), "");

    // It moves to the open network "Cafe": untrusted, connected automatically.
    ASSERT_TRUE(wifi_->associate(ifname, {"Cafe", "a4:83:e7:0a:0b:0c", 0}));
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    EXPECT_EQ(controller_->currentNetworkProfile()->ssid(), "Cafe");
    EXPECT_EQ(controller_->connectReason(), Manager::kReasonAutomatic);
    EXPECT_EQ(controller_->connectionOrigin(), Manager::kReasonAutomatic);
    // Refreshing the device first, then the attempt.
    EXPECT_TRUE(std::regex_match(statuses(), std::regex("72+3*4*5"))) << statuses();
    expectTunnelUp();
    ASSERT_TRUE(waitForNotices(1));
    ASSERT_EQ(notificationService_.notices().size(), 1u);
    EXPECT_EQ(received()[0],
              (Received{kEnabled, "Quillon is now automatically securing your connection."}));

    // It moves to a trusted Wi-Fi network: the automatic connection ends.
    const int resetsBefore = daemon_->resets;
    ASSERT_TRUE(wifi_->associate(ifname, {"Home", "a4:83:e7:0d:0e:0f", 0}));
    ASSERT_TRUE(pumpUntil([&] { return controller_->vpnStatus() == Manager::kOff; }, 30s))
        << diagnostics();
    EXPECT_EQ(controller_->currentNetworkProfile()->ssid(), "Home");
    EXPECT_EQ(daemon_->resets, resetsBefore + 1);
    expectTunnelUndone();
    ASSERT_TRUE(waitForNotices(2));
    EXPECT_EQ(received()[1],
              (Received{kDisabled, "Quillon is no longer securing your connection."}));
    // And stays off there.
    EXPECT_FALSE(pumpUntil([&] { return controller_->vpnStatus() != Manager::kOff; }, 5s))
        << statuses();
    EXPECT_TRUE(screen_.presented.empty());
    EXPECT_EQ(alerts(), std::vector<std::string>{});
}

TEST_F(ControllerConnection, OpenVPNKilledEndsTheConnectionAndVeltdUndoesTheTunnel) {
    ASSERT_NO_FATAL_FAILURE(assemble());
    ASSERT_TRUE(controller_->manualConnect());
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    ASSERT_TRUE(waitForNotices(1));
    const auto pid = probe_->openVPNPid();
    ASSERT_TRUE(pid);
    statuses_.clear();
    const int resetsBefore = daemon_->resets;

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The management connection closed: off, told once, and nothing restarts.
    ASSERT_TRUE(pumpUntil([&] { return controller_->vpnStatus() == Manager::kOff; }, 30s))
        << diagnostics();
    EXPECT_EQ(statuses(), "0");
    EXPECT_FALSE(controller_->visiblyConnected());
    expectTunnelUndone();
    ASSERT_TRUE(waitForNotices(2));
    EXPECT_EQ(received()[1],
              (Received{kDisabled,
                        "Quillon is no longer securing your connection. Reconnect to stay safe "
                        "online."}));
    EXPECT_FALSE(pumpUntil([&] { return probe_->openVPNPid().has_value(); }, 5s));
    EXPECT_EQ(controller_->vpnStatus(), Manager::kOff);
    EXPECT_EQ(notificationService_.noticeCount(), 2u);
    // Not a stop of the controller: veltd keeps the parameters.
    EXPECT_EQ(daemon_->resets, resetsBefore);
}

TEST_F(ControllerConnection, AbsentVeltdGivesAClearErrorAndStatusZeroWithinThePushTimeOut) {
    ASSERT_NO_FATAL_FAILURE(assemble(false));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller_->manualConnect());
    EXPECT_EQ(controller_->vpnStatus(), Manager::kConnecting);
    ASSERT_TRUE(pumpUntil([&] { return controller_->vpnStatus() == Manager::kOff; }, 30s))
        << statuses();
    // The device refresh (from the service on loopback) and one push time-out at most.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, velt::VeltdManager::Settings{}.requestTimeout + 10s);
    ASSERT_EQ(screen_.presented.size(), 1u);
    EXPECT_NE(screen_.presented[0].localizedDescription().find("helper not reachable"),
              std::string::npos)
        << screen_.presented[0].localizedDescription();
    EXPECT_EQ(statuses(), "20");
    // Past the delayed start: still off, nothing started, nothing told as a connection.
    EXPECT_FALSE(pumpUntil(
        [&] { return controller_->vpnStatus() != Manager::kOff; },
        std::chrono::duration_cast<std::chrono::milliseconds>(Manager::kStartOpenVPNDelay + 2s)))
        << statuses();
    EXPECT_FALSE(probe_->openVPNPid());
    EXPECT_EQ(notificationService_.noticeCount(), 0u);
    // The stored device was not rebuilt for an unreachable daemon.
    ASSERT_TRUE(store_->currentTarget());
    EXPECT_EQ(store_->currentTarget()->targetID(), kFastID);
}

// The engine through its seam, driven as a user interface drives it: from a loop of the test's own
// that polls the engine's descriptor, never running the engine's loop itself. Sign-out and
// sign-in, a connection, a region change that moves it (the status value following, without a
// poll), the disconnection and the quit, after which the machine is as it was.
TEST_F(ControllerConnection, TheEngineDrivenFromAForeignLoop) {
    makeLink(true);

    bool hostQuit = false;
    auto environment = applicationEnvironment([&] { hostQuit = true; });
    environment.disconnectLimit = kShortDisconnectLimit;
    velt::EngineApplication application(std::move(environment));

    // The host's loop: poll() on the engine's descriptor, then processEvents().
    auto serve = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            pollfd fd{application.pollFd(), POLLIN, 0};
            ::poll(&fd, 1, 50);
            application.processEvents();
        }
        return true;
    };

    application.start();
    ASSERT_TRUE(serve([&] { return application.commands() != nullptr; }, 30s));
    auto& commands = *application.commands();
    auto& status = *application.status();
    std::vector<velt::EngineStatus> seen;
    auto token = status.observe([&](const velt::EngineStatus& s) { seen.push_back(s); });

    commands.signOut();
    ASSERT_TRUE(
        serve([&] { return status.current().account == velt::AccountState::kSignedOut; }, 10s));
    bool signedIn = false;
    std::optional<plat::Error> signInError;
    commands.signIn(kUser, kPassword, [&](std::optional<plat::Error> error) {
        signInError = std::move(error);
        signedIn = true;
    });
    EXPECT_FALSE(signedIn) << "a completion never runs on the caller's stack";
    ASSERT_TRUE(serve([&] { return signedIn; }, 30s));
    ASSERT_EQ(signInError, std::nullopt) << signInError->localizedDescription();
    // The controller refreshes the device on its own after a sign-in.
    ASSERT_TRUE(serve(
        [&] {
            return status.current().account == velt::AccountState::kSignedIn &&
                   status.current().status == velt::ConnectionCodes::kOff &&
                   commands.regions().size() == 2;
        },
        60s))
        << diagnostics();

    ASSERT_TRUE(commands.connect());
    ASSERT_TRUE(
        serve([&] { return status.current().status == velt::ConnectionCodes::kConnected; }, 90s))
        << diagnostics();
    EXPECT_EQ(status.current().statusLabel, "Connected");
    EXPECT_EQ(status.current().actionLabel, "Disconnect");
    const auto first = probe_->openVPNPid();
    ASSERT_TRUE(first);

    // An unknown region changes nothing; a known one moves the running connection.
    EXPECT_TRUE(commands.chooseRegion("no-such-region"));
    EXPECT_EQ(status.current().status, velt::ConnectionCodes::kConnected);
    ASSERT_EQ(commands.chooseRegion(kZurichID), std::nullopt);
    ASSERT_TRUE(serve(
        [&] {
            const auto pid = probe_->openVPNPid();
            return status.current().status == velt::ConnectionCodes::kConnected && pid &&
                   pid != first && probe_->countLog(kUpReport) >= 2;
        },
        90s))
        << diagnostics();
    EXPECT_EQ(status.current().connectReason, velt::ConnectionCodes::kReasonRegionChange);
    EXPECT_EQ(status.current().region, "Zurich, Switzerland");
    EXPECT_EQ(lastRemote(),
              std::string(NetworkNamespaces::kServerAddress) + ":" + std::to_string(kRegionPort));
    // The status value went through Off (the region change's stop) on its way.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const velt::EngineStatus& s) {
        return s.status == velt::ConnectionCodes::kOff &&
               s.disconnectReason == velt::ConnectionCodes::kReasonManual;
    }));

    // The disconnection waits for the region's OpenVPN to end and veltd to undo its tunnel: an
    // OpenVPN held stopped makes it fail at its limit, saying what is missing; the tunnel goes
    // once OpenVPN goes on.
    const auto second = probe_->openVPNPid();
    ASSERT_TRUE(second);
    ASSERT_EQ(::kill(*second, SIGSTOP), 0);
    std::optional<std::optional<plat::Error>> disconnected;
    const auto asked = std::chrono::steady_clock::now();
    commands.disconnect([&](std::optional<plat::Error> error) { disconnected = std::move(error); });
    const bool answered = serve([&] { return disconnected.has_value(); }, 40s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ::kill(*second, SIGCONT);
    ASSERT_TRUE(answered) << diagnostics();
    EXPECT_GE(waited, kShortDisconnectLimit);
    ASSERT_TRUE(*disconnected);
    EXPECT_EQ((*disconnected)->domain(), velt::kEngineCommandErrorDomain);
    EXPECT_EQ((*disconnected)->code(), 2);
    EXPECT_EQ((*disconnected)->localizedDescription(),
              "The disconnection did not finish in 3 s: veltd did not report the tunnel's "
              "OpenVPN ended and its changes undone.");
    EXPECT_EQ(status.current().status, velt::ConnectionCodes::kOff);
    ASSERT_TRUE(serve([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();

    // With nothing left running, a disconnection is done at once (never on the caller's stack).
    disconnected.reset();
    commands.disconnect([&](std::optional<plat::Error> error) { disconnected = std::move(error); });
    EXPECT_FALSE(disconnected.has_value());
    ASSERT_TRUE(serve([&] { return disconnected.has_value(); }, 10s)) << diagnostics();
    EXPECT_EQ(*disconnected, std::nullopt);

    token.reset();
    application.requestQuit();
    ASSERT_TRUE(serve([&] { return hostQuit; }, 10s));
    application.finish();
    EXPECT_TRUE(screen_.presented.empty());
    expectTunnelUndone();
}

// veltd dying under the controller, and the controller under the interface lock: veltd runs with
// the packet-filter and user tools (the lock makes the proxy daemon's user, removed again after),
// and the application asks for the tunnel's proxy, so a tunnel veltd brought up shows in the
// desktop's proxy settings.
class ControllerWithVeltdFailures : public ControllerConnection {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        userCleanup_ = std::make_unique<e2e::ProxyUserCleanup>();
        ControllerConnection::SetUp();
        plat::UserDefaults::standardUserDefaults().setObject(plat::Value(true),
                                                             velt::kDefaultUseHTTPProxy);
    }

    void TearDown() override {
        ControllerConnection::TearDown();
        plat::UserDefaults::standardUserDefaults().removeObjectForKey(velt::kDefaultUseHTTPProxy);
        userCleanup_.reset();
    }

    e2e::SessionOptions sessionOptions() const override {
        auto options = e2e::applicationSessionOptions();
        options.veltdEnvironment.push_back(std::string("VELT_TOOL_PFCTL=") + VELT_PFCTL_PATH);
        options.veltdEnvironment.push_back(std::string("VELT_TOOL_DSCL=") + VELT_DSCL_PATH);
        return options;
    }

    // veltd's tunnel-up work shows: the desktop uses the tunnel's proxy.
    bool tunnelProxyApplied() const {
        return probe_->desktopSetting("org.gnome.system.proxy", "mode") == "'manual'";
    }

    // Kills veltd and has its socket listen again at once, as the service manager's socket does
    // (before the main loop runs again, so the engine's re-link finds it).
    pid_t killVeltd() {
        const pid_t pid = session_->veltd().pid();
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(session_->veltd().waitFor(10s).has_value());
        session_->restartVeltd();
        return pid;
    }

    std::string journalFile(pid_t veltd) const {
        return session_->root() + "/run/veltd/journal/veltd." + std::to_string(veltd) + ".journal";
    }

    // The permit list of veltd's packet filter.
    std::string permitted() const {
        auto argv = NetworkNamespaces::exec(session_->namespaces().client());
        argv.insert(argv.end(), {"env", "VELT_ROOT=" + session_->root(), VELT_PFCTL_PATH, "-a",
                                 "com.veltguard", "-t", "permit_to", "-T", "show"});
        return fixture::runCommand(argv, 10s).output;
    }

    // The application quits and its link goes: veltd leaves when idle; the machine must then be
    // exactly as before the test.
    void quitAndExpectTheBaseline() {
        app_->applicationWillTerminate();
        EXPECT_TRUE(pumpUntil([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();
        // As the fixture's tear-down leaves the framework for the next test.
        store_->deleteDevice();
        store_ = nullptr;
        statusObserver_ = {};
        controller_.reset();
        daemon_.reset();
        app_.reset();
        link_.reset();
        ASSERT_TRUE(session_->veltd().waitFor(30s).has_value()) << diagnostics();
        EXPECT_TRUE(pumpUntil([&] { return probe_->systemState() == baseline_; }, 20s))
            << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(
                 session_->root() + "/run/veltd/journal", ignored)) {
            ADD_FAILURE() << "left: " << entry.path();
        }
    }

    std::unique_ptr<e2e::ProxyUserCleanup> userCleanup_;
};

TEST_F(ControllerWithVeltdFailures, VeltdKilledWhileUpIsReplacedAndTheTunnelMadeAgainWithItsProxy) {
    ASSERT_NO_FATAL_FAILURE(assemble());
    ASSERT_TRUE(controller_->manualConnect());
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    ASSERT_TRUE(pumpUntil([&] { return tunnelProxyApplied(); }, 20s)) << diagnostics();
    const auto first = probe_->openVPNPid();
    ASSERT_TRUE(first);
    statuses_.clear();

    const pid_t dead = killVeltd();
    // A new veltd, which first undid its predecessor's journal, and a new tunnel through it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto pid = probe_->openVPNPid();
            return controller_->vpnStatus() == Manager::kConnected && pid && pid != first &&
                   probe_->countLog(kUpReport) >= 2 && tunnelProxyApplied();
        },
        90s))
        << statuses() << diagnostics();
    EXPECT_FALSE(std::filesystem::exists(journalFile(dead)));
    // The old tunnel ended (off) before the new one connected.
    EXPECT_TRUE(std::regex_match(statuses(), std::regex("02+3*4*5"))) << statuses();
    EXPECT_EQ(controller_->connectReason(), Manager::kReasonNetworkChange);
    EXPECT_EQ(controller_->connectionOrigin(), Manager::kReasonManual);
    expectTunnelUp();

    controller_->manualDisconnect();
    expectTunnelUndone();
    EXPECT_TRUE(pumpUntil([&] { return !tunnelProxyApplied(); }, 20s)) << diagnostics();
    EXPECT_EQ(probe_->systemState().desktopProxies, baseline_.desktopProxies);
    EXPECT_TRUE(screen_.presented.empty());
    ASSERT_NO_FATAL_FAILURE(quitAndExpectTheBaseline());
}

TEST_F(ControllerWithVeltdFailures, VeltdKilledAsOpenVPNStartsIsNeverConnectedWithoutItsTunnelUp) {
    ASSERT_NO_FATAL_FAILURE(assemble());
    // The OpenVPN running each time the controller says connected.
    std::vector<std::optional<int>> connectedWith;
    auto connectedObserver = controller_->addObserver("vpnStatus", {}, [&](const auto&) {
        if (controller_->vpnStatus() == Manager::kConnected) {
            connectedWith.push_back(probe_->openVPNPid());
        }
    });
    ASSERT_TRUE(controller_->manualConnect());
    // OpenVPN runs: veltd dies before the tunnel's up could reach it.
    ASSERT_TRUE(pumpUntil([&] { return probe_->openVPNPid().has_value(); }, 60s)) << diagnostics();
    const auto first = probe_->openVPNPid();
    killVeltd();
    ASSERT_EQ(probe_->countLog(kUpReport), 0u) << "the kill came after the tunnel's up";

    // Made again through the new veltd, with its tunnel-up work.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto pid = probe_->openVPNPid();
            return controller_->vpnStatus() == Manager::kConnected && pid && pid != first &&
                   probe_->countLog(kUpReport) >= 1 && tunnelProxyApplied();
        },
        90s))
        << statuses() << diagnostics();
    // Stays so: the first OpenVPN does not come back as the connection.
    EXPECT_FALSE(pumpUntil([&] { return controller_->vpnStatus() != Manager::kConnected; }, 3s))
        << statuses();
    // Never connected through the OpenVPN whose up veltd missed.
    ASSERT_EQ(connectedWith.size(), 1u) << statuses();
    EXPECT_NE(connectedWith[0], first);
    expectTunnelUp();

    controller_->manualDisconnect();
    expectTunnelUndone();
    connectedObserver = {};
    ASSERT_NO_FATAL_FAILURE(quitAndExpectTheBaseline());
}

TEST_F(ControllerWithVeltdFailures, ConnectsUnderTheInterfaceLockToAUDPEndpoint) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setObject(plat::Value(true), velt::kDefaultOvervelt);
    packetFilterWorks_ = true;
    ASSERT_NO_FATAL_FAILURE(assemble());
    // The wired network is untrusted: locked from the start.
    ASSERT_TRUE(pumpUntil([&] { return controller_->lockedProfile() != nullptr; }, 20s))
        << diagnostics();
    const std::string server = NetworkNamespaces::kServerAddress;
    EXPECT_EQ(permitted().find(server), std::string::npos) << permitted();

    // Well within OpenVPN's own limit, which a refused endpoint would run into.
    ASSERT_TRUE(controller_->manualConnect());
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    expectTunnelUp();
    EXPECT_NE(permitted().find(server), std::string::npos) << permitted();
    EXPECT_TRUE(screen_.presented.empty());

    // Any stop takes the endpoint back out of the permit list.
    controller_->manualDisconnect();
    expectTunnelUndone();
    EXPECT_EQ(permitted().find(server), std::string::npos) << permitted();
    EXPECT_TRUE(controller_->lockedProfile());
    ASSERT_NO_FATAL_FAILURE(quitAndExpectTheBaseline());
}

}  // namespace
