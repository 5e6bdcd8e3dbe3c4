// The application's connection path end to end, its pieces driven as the connection controller
// drives them: the framework signs in to the service emulator, refreshes the device and makes the
// network's certificate (its key in a real gnome-keyring, its revocation lists on disk in a folder
// whose path holds a blank); the engine's management server listens in the user's private folder;
// the engine pushes the stored network's parameters and chosen endpoint through the real veltd
// and starts OpenVPN, which connects from the client namespace to the management server and
// reaches CONNECTED with the tunnel's routes and DNS in place. Closing the management connection
// ends OpenVPN and leaves the machine as it was; with a revocation list that revokes the server's
// certificate the next connection is refused. A disconnection before OpenVPN reaches the
// management server ends that OpenVPN too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "application_side.h"
#include "engine/AppDelegate.h"
#include "engine/ConnectionParameterPush.h"
#include "engine/OpenVPNManager.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "fixture/main_loop.h"
#include "fixture/network_namespaces.h"
#include "fixture/openvpn_server.h"
#include "fixture/service_emulator.h"
#include "forwarding_daemon_link.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKRevocationLists.h"
#include "recording_app_screen.h"
#include "testsupport/private_keyring.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;
using fixture::NetworkNamespaces;
using fixture::OpenVPNServer;

constexpr const char* kUser = "user@quillon.example";
constexpr const char* kPassword = "correct horse";
constexpr const char* kTargetID = "e2e-target";
using e2e::kUpReport;
constexpr const char* kName = "www.quillon.test";
constexpr const char* kException = "17.0.0.0/8";
constexpr const char* kRevoked =
    "VERIFY ERROR: depth=0, error=certificate revoked: CN=quillon-test-server";

class StatusRecorder : public velt::OpenVPNManagerDelegate {
  public:
    void vpnManagerDidChangeStatusTo(velt::OpenVPNManager&,
                                     velt::ConnectionStatus status) override {
        statuses.push_back(status);
    }
    void vpnManagerRequiresUsernamePassword(velt::OpenVPNManager&) override {
        ++credentialRequests;
    }
    void vpnManagerDidReceiveError(velt::OpenVPNManager&, const plat::Error& error) override {
        errors.push_back(error);
    }
    std::vector<velt::ConnectionStatus> statuses;
    int credentialRequests = 0;
    std::vector<plat::Error> errors;
};

// The controller's daemon link with a hook run right after each start of OpenVPN was asked for.
class StartWatchingLink final : public e2e::ForwardingDaemonLink {
  public:
    StartWatchingLink(std::shared_ptr<velt::DaemonLink> inner, std::function<void()> afterStart)
        : ForwardingDaemonLink(std::move(inner)), afterStart_(std::move(afterStart)) {}
    void startOpenVPN(const std::shared_ptr<velt::VeltAgent>& agent) override {
        ForwardingDaemonLink::startOpenVPN(agent);
        afterStart_();
    }

  private:
    std::function<void()> afterStart_;
};

class EngineConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        plat::RunLoop::main();
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());

        session_ = std::make_unique<VeltdSession>(e2e::applicationSessionOptions());
        probe_ = std::make_unique<TunnelProbe>(*session_);
        const auto unready = e2e::waitUntilReadyForConnection(*probe_, kName);
        ASSERT_EQ(unready, "");
        baseline_ = probe_->systemState();

        // One service for the program: the framework keeps the first test's service root.
        emulator_ =
            &e2e::programService(e2e::serviceSeed(session_->pki(), kUser, kPassword, kTargetID));
        app_ = std::make_unique<e2e::ApplicationHome>(*emulator_);
    }

    void TearDown() override {
        if (manager_) {
            manager_->termManagementServer();
            manager_.reset();
        }
        link_.reset();
        if (store_) {
            store_->deleteDevice();
            store_.reset();
        }
        probe_.reset();
        session_.reset();
        app_.reset();
    }

    template <typename Condition>
    bool pumpUntil(Condition condition, std::chrono::milliseconds limit) {
        return session_->pumpUntil(condition, limit);
    }

    // Signs in, refreshes the device and makes the network's certificate; chooses the network
    // and its target.
    void signInAndRefresh() {
        const auto signInError = e2e::signIn(kUser, kPassword);
        ASSERT_EQ(signInError, std::nullopt) << signInError->localizedDescription();

        store_ = std::make_unique<velt::QLKCoreDataManager>();
        bool done = false;
        std::optional<plat::Error> error;
        store_->updateDeviceWithCompletionBlock([&](std::optional<plat::Error> e) {
            error = std::move(e);
            done = true;
        });
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }, 60s));
        ASSERT_EQ(error, std::nullopt);
        done = false;
        store_->generateCertificatesIfNeededWithCompletionBlock([&](auto errors, bool) {
            ASSERT_EQ(errors, std::nullopt);
            done = true;
        });
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }, 60s));

        const auto device = store_->device();
        ASSERT_TRUE(device);
        const auto network = velt::ClientNetwork::networkWithNetworkID(
            VeltdSession::kNetworkID, false, store_->managedObjectContext());
        ASSERT_TRUE(network);
        const auto record = network->certificate();
        ASSERT_TRUE(record);
        serial_ = record->serialHex();
        ASSERT_EQ(serial_,
                  emulator_->certificateSerial(*device->deviceID(), VeltdSession::kNetworkID));
        const auto target = network->firstTarget();
        ASSERT_TRUE(target);
        ASSERT_EQ(target->targetID(), kTargetID);
        store_->setCurrentNetwork(network.get());
        store_->setCurrentTarget(target.get());
        ASSERT_EQ(store_->currentTarget()->targetID(), kTargetID);
        // The refresh fetched the network's revocation lists; the push names one of them.
        for (std::size_t index : {0u, 1u}) {
            ASSERT_TRUE(std::filesystem::exists(velt::qlkUserAppSupportPath() + "/" +
                                                velt::crlFileName(serial_, index)))
                << index;
        }
    }

    // The management server as the application starts it.
    void startManagementServer() {
        manager_ = std::make_unique<velt::OpenVPNManager>(plat::RunLoop::main());
        recorder_ = std::make_shared<StatusRecorder>();
        manager_->setDelegate(recorder_);
        manager_->initManagementServer();
        ASSERT_TRUE(manager_->managementSocketPath());
        EXPECT_EQ(manager_->managementSocketPath()->rfind(app_->home() / "run", 0), 0u)
            << *manager_->managementSocketPath();
    }

    // The engine's link to veltd, as the application makes it: its bundle and its defaults, with
    // the OpenVPN logging level the application registers (3; a refusal shows in OpenVPN's log)
    // and no "PreferTCP".
    void makeLink() {
        auto& defaults = plat::UserDefaults::standardUserDefaults();
        defaults.registerDefaults({{"OpenVPNLoggingLevel", plat::Value(3)}});
        makeLinkOnly();
        ASSERT_TRUE(pumpUntil([&] { return link_->hasLiveLink(); }, 10s)) << diagnostics();
        // What start-up sends next: the routing exceptions (veltd journals their routes).
        const auto error = link_->veltd()->setRoutingExceptions({kException});
        ASSERT_FALSE(error) << error->localizedDescription();
    }

    void makeLinkOnly() {
        velt::VeltdManager::Settings settings;
        settings.socketPath = session_->root() + "/var/run/com.orvale.velt.veltd.socket";
        settings.defaults = &plat::UserDefaults::standardUserDefaults();
        settings.uid = ::getuid();
        settings.bundlePath = VeltdSession::buildBundlePath();
        link_ = std::make_unique<velt::VeltdManager>(settings);
    }

    // The application's start-up with the session's veltd and the engine's own pieces (management
    // server, bindings, network monitor and trust policy on the session's network); the helpers
    // are taken as installed. The link must be made (makeLinkOnly).
    velt::AppDelegate::Environment applicationEnvironment(apptest::RecordingAppScreen& screen,
                                                          bool& quit) {
        velt::AppDelegate::Environment environment;
        environment.screen = &screen;
        environment.quit = [&quit] { quit = true; };
        environment.veltd = link_.get();
        // The session runs the helpers itself.
        environment.ensureDaemonsInstalled = [](std::optional<plat::Error>*) { return true; };
        environment.bundleContents = VeltdSession::buildBundlePath() + "/Contents";
        environment.hasWorkingPacketFilter = [] { return false; };
        const std::string store = session_->root() + "/run/velt/scstore";
        environment.monitor.storeOptions.directory = store;
        environment.monitor.profileEnvironment.storeOptions.directory = store;
        return environment;
    }

    // The controller of a started application, once it sees the session's network, status off.
    std::shared_ptr<velt::QLNVPNManager> readyController(velt::AppDelegate& app) {
        app.applicationDidFinishLaunching();
        auto controller = app.vpnManager();
        EXPECT_TRUE(controller);
        if (!controller) {
            return nullptr;
        }
        EXPECT_TRUE(pumpUntil(
            [&] {
                const auto profile = controller->currentNetworkProfile();
                return profile && profile->isConnected() && controller->vpnStatus() == 0;
            },
            30s));
        return controller;
    }

    // As the connection controller starts a connection: the management server reset, the
    // parameter push of the stored network and current target, then startOpenVPN.
    void pushAndStart();

    // veltd heard the tunnel's up and the machine shows the tunnel: its routes, its DNS.
    void expectTunnelUp() {
        const std::string gateway = OpenVPNServer::kTunnelGateway;
        const std::string table = probe_->clientIp({"-4", "route", "show"});
        for (const std::string& expected :
             {std::string(NetworkNamespaces::kServerAddress) + " via " +
                  NetworkNamespaces::kServerAddress + " ",
              "0.0.0.0/1 via " + gateway + " dev tun0", "128.0.0.0/1 via " + gateway + " dev tun0",
              std::string(OpenVPNServer::kPushedRouteNetwork) + "/16 via " + gateway + " dev tun0",
              std::string(kException) + " via " + NetworkNamespaces::kServerAddress + " "}) {
            EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n" << table;
        }
        EXPECT_TRUE(
            pumpUntil([&] { return probe_->lookup(kName) == VeltdSession::kTunnelDNSAnswer; }, 10s))
            << fixture::readFile(session_->root() + "/etc/resolv.conf");
    }

    // The change journals of veltd and the plug-in (files in veltd's journal folder).
    std::size_t journals() const {
        std::error_code ignored;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
                 session_->root() + "/run/veltd/journal", ignored)) {
            ++count;
        }
        return count;
    }

    // The machine is as before the first connection, and no journal is left.
    void expectBackToBaseline() {
        EXPECT_TRUE(pumpUntil([&] { return probe_->systemState() == baseline_; }, 20s))
            << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
        EXPECT_TRUE(pumpUntil([&] { return journals() == 0; }, 10s)) << journals();
    }

    std::string diagnostics() const { return e2e::sessionDiagnostics(*session_, *probe_); }

    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<TunnelProbe> probe_;
    fixture::ServiceEmulator* emulator_ = nullptr;
    std::unique_ptr<e2e::ApplicationHome> app_;
    std::unique_ptr<velt::QLKCoreDataManager> store_;
    std::unique_ptr<velt::OpenVPNManager> manager_;
    std::unique_ptr<velt::VeltdManager> link_;
    std::shared_ptr<e2e::RecordingAgent> agent_ = std::make_shared<e2e::RecordingAgent>();
    std::shared_ptr<StatusRecorder> recorder_;
    std::string serial_;
    TunnelProbe::SystemState baseline_;
};

void EngineConnection::pushAndStart() {
    manager_->resetManagementServer();
    ASSERT_TRUE(manager_->managementSocketPath());
    velt::ConnectionParameterPushInputs inputs;
    inputs.link = link_.get();
    inputs.store = store_.get();
    inputs.defaults = &plat::UserDefaults::standardUserDefaults();
    inputs.managementSocketPath = *manager_->managementSocketPath();
    inputs.pluginPath = VeltdSession::buildBundlePath() + "/Contents/MacOS/veltvpn.so";
    const auto pushed = velt::pushConnectionParameters(inputs);
    ASSERT_TRUE(pushed.ok()) << pushed.failure << diagnostics();
    const auto veltd = link_->veltd();
    ASSERT_TRUE(veltd);
    const auto error = veltd->startOpenVPN(velt::mainThreadVeltAgent(agent_));
    ASSERT_FALSE(error) << error->localizedDescription() << diagnostics();
}

TEST_F(EngineConnection, SignInPushConnectDisconnectAndARevokedServerRefused) {
    ASSERT_NO_FATAL_FAILURE(signInAndRefresh());
    ASSERT_NO_FATAL_FAILURE(startManagementServer());
    ASSERT_NO_FATAL_FAILURE(makeLink());

    // Connect: OpenVPN reports its way to CONNECTED through the management connection.
    ASSERT_NO_FATAL_FAILURE(pushAndStart());
    ASSERT_TRUE(pumpUntil([&] { return manager_->isConnected(); }, 30s)) << diagnostics();
    ASSERT_TRUE(pumpUntil(
        [&] { return !recorder_->statuses.empty() && recorder_->statuses.back() == 5; }, 60s))
        << diagnostics();
    ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kUpReport) >= 1; }, 30s)) << diagnostics();
    // Connecting, authenticating, getting the configuration, connected: never back, never off.
    // OpenVPN reports only what happens after "state on", and may be past the first states by
    // then; the server may push before it is asked (no configuration state).
    std::string seen;
    for (const auto status : recorder_->statuses) {
        seen += std::to_string(status);
    }
    EXPECT_TRUE(std::regex_match(seen, std::regex("2*3*4*5"))) << seen;
    EXPECT_EQ(recorder_->credentialRequests, 0);
    EXPECT_TRUE(recorder_->errors.empty());
    EXPECT_TRUE(agent_->calls().empty());
    expectTunnelUp();
    EXPECT_GT(journals(), 0u);
    // The first list went to OpenVPN, its path (with its blank) whole, and OpenVPN read it.
    const std::string firstList =
        velt::qlkUserAppSupportPath() + "/" + velt::crlFileName(serial_, 0);
    EXPECT_NE(session_->openVPNLog().find("CRL: loaded 1 CRLs from file " + firstList),
              std::string::npos)
        << session_->openVPNLog();

    // Disconnect: the application closes the management connection; OpenVPN ends and everything
    // of the tunnel goes.
    const auto openvpn = probe_->openVPNPid();
    ASSERT_TRUE(openvpn);
    manager_->termConnection();
    EXPECT_EQ(recorder_->statuses.back(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();
    link_->veltd()->resetConfigParameters();
    expectBackToBaseline();

    // The service's server certificate revoked: both lists of the device's certificate are now
    // the test CA's, which revokes it; OpenVPN refuses the server and no tunnel comes up.
    const std::string revoked = session_->pki().serverRevocationList();
    for (std::size_t index : {0u, 1u}) {
        std::string reason;
        ASSERT_TRUE(velt::saveCRLFile(velt::qlkUserAppSupportPath(),
                                      velt::crlFileName(serial_, index),
                                      {revoked.begin(), revoked.end()}, &reason))
            << reason;
    }
    recorder_->statuses.clear();
    const std::size_t ups = probe_->countLog(kUpReport);
    const std::string logBefore = session_->openVPNLog();
    ASSERT_NO_FATAL_FAILURE(pushAndStart());
    // Refused (the server's certificate, at depth 0), and again on OpenVPN's retry: the refusal
    // holds, and the engine hears it as a reconnection.
    const auto refusals = [&] {
        const std::string log = session_->openVPNLog();
        std::size_t count = 0;
        for (auto at = log.find(kRevoked, logBefore.size()); at != std::string::npos;
             at = log.find(kRevoked, at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(pumpUntil([&] { return refusals() >= 2; }, 60s)) << diagnostics();
    // OpenVPN logs the refusal before its state line reaches the engine.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return std::find(recorder_->statuses.begin(), recorder_->statuses.end(), 6) !=
                   recorder_->statuses.end();
        },
        10s))
        << diagnostics();
    EXPECT_EQ(std::count(recorder_->statuses.begin(), recorder_->statuses.end(), 5), 0);
    EXPECT_EQ(probe_->countLog(kUpReport), ups);
    EXPECT_EQ(probe_->clientIp({"link", "show", "dev", "tun0"}), "");

    // Closing the management connection ends the refused run too.
    ASSERT_TRUE(pumpUntil([&] { return manager_->isConnected(); }, 10s)) << diagnostics();
    manager_->termConnection();
    ASSERT_TRUE(pumpUntil([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();
    expectBackToBaseline();
}

// The application as it starts: the delegate's start-up with the session's veltd and the
// engine's own pieces (management server, bindings, network monitor and trust policy on the
// session's network), a manual connection to CONNECTED with the tunnel and the stored routing
// exception in place and one connection notice, the disconnection, and the quit, after which the
// machine is as it was.
TEST_F(EngineConnection, ApplicationStartsConnectsDisconnectsAndQuits) {
    ASSERT_NO_FATAL_FAILURE(signInAndRefresh());
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setObject(plat::Value(plat::Value::Array{plat::Value(kException)}),
                       velt::kDefaultRoutingExceptions);
    makeLinkOnly();

    apptest::RecordingAppScreen screen;
    bool quit = false;
    auto environment = applicationEnvironment(screen, quit);
    auto center = std::make_unique<apptest::RecordingNotificationCenter>();
    const auto& notices = *center;
    environment.notificationCenter = std::move(center);
    auto app = velt::AppDelegate::create(std::move(environment));

    const auto controller = readyController(*app);
    ASSERT_TRUE(controller);
    ASSERT_FALSE(quit);
    EXPECT_TRUE(screen.presented.empty());
    EXPECT_EQ(app->currentStatusLabel(), "Not Connected");

    ASSERT_TRUE(controller->manualConnect());
    ASSERT_TRUE(pumpUntil([&] { return controller->vpnStatus() == 5; }, 90s)) << diagnostics();
    EXPECT_EQ(app->currentStatusLabel(), "Connected");
    EXPECT_EQ(app->availableActionLabel(), "Disconnect");
    // OpenVPN reports CONNECTED before veltd has handled the plug-in's up (the exception route).
    ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kUpReport) >= 1; }, 30s)) << diagnostics();
    expectTunnelUp();
    ASSERT_TRUE(pumpUntil([&] { return notices.delivered().size() == 1; }, 5s));

    controller->manualDisconnect();
    ASSERT_TRUE(pumpUntil([&] { return !probe_->openVPNPid(); }, 20s)) << diagnostics();
    EXPECT_EQ(controller->vpnStatus(), 0);
    app->applicationWillTerminate();
    EXPECT_EQ(notices.delivered().size(), 2u);
    EXPECT_TRUE(screen.presented.empty());
    app.reset();
    expectBackToBaseline();
}

// A disconnection right after veltd was asked for OpenVPN, before OpenVPN reaches the management
// server: that OpenVPN ends without bringing its tunnel up (no up report, no routes, no DNS), the
// status stays off, and the machine is as it was.
TEST_F(EngineConnection, DisconnectBeforeOpenVPNReachesTheManagementServerLeavesNoTunnel) {
    ASSERT_NO_FATAL_FAILURE(signInAndRefresh());
    makeLinkOnly();
    apptest::RecordingAppScreen screen;
    bool quit = false;
    auto environment = applicationEnvironment(screen, quit);
    environment.notificationCenter = std::make_unique<apptest::RecordingNotificationCenter>();
    std::weak_ptr<velt::AppDelegate> weakApp;
    int starts = 0;
    environment.decorateDaemonLink = [&](std::shared_ptr<velt::DaemonLink> inner) {
        return std::make_shared<StartWatchingLink>(std::move(inner), [&] {
            ++starts;
            // The user's click comes in the next turn of the main loop.
            plat::RunLoop::main().post([&] {
                if (const auto app = weakApp.lock()) {
                    app->vpnManager()->manualDisconnect();
                }
            });
        });
    };
    auto app = velt::AppDelegate::create(std::move(environment));
    weakApp = app;
    const auto controller = readyController(*app);
    ASSERT_TRUE(controller);
    const std::string logBefore = session_->openVPNLog();

    ASSERT_TRUE(controller->manualConnect());
    ASSERT_TRUE(pumpUntil([&] { return starts == 1; }, 60s)) << diagnostics();
    ASSERT_TRUE(pumpUntil([&] { return controller->vpnStatus() == 0; }, 5s));
    ASSERT_TRUE(pumpUntil([&] { return session_->openVPNLog().size() > logBefore.size(); }, 30s))
        << "veltd never started OpenVPN" << diagnostics();
    // OpenVPN finds no management server and exits.
    EXPECT_TRUE(pumpUntil(
        [&] {
            const std::string log = session_->openVPNLog();
            return log.find("exiting", logBefore.size()) != std::string::npos &&
                   !probe_->openVPNPid();
        },
        30s))
        << diagnostics() << session_->openVPNLog().substr(logBefore.size());
    EXPECT_EQ(controller->vpnStatus(), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(probe_->countLog(kUpReport), 0u);
    EXPECT_FALSE(controller->openvpnManager()->isConnected());
    app->applicationWillTerminate();
    app.reset();
    expectBackToBaseline();
}

}  // namespace
