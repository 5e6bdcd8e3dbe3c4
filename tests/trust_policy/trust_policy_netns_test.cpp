// The network monitor and the trust policy on a real network (root): a network namespace whose
// kernel state velt-scstored publishes into a store folder of the test's own, route and interface
// changes made with "ip", and Wi-Fi networks joined through the Wi-Fi simulation's store keys. The
// policy's host records what the controller and veltd would be asked.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/NetworkManager.h"
#include "engine/TrustPolicy.h"
#include "fixture/child_process.h"
#include "plat/dynamic_store.h"
#include "plat/network_state_feeder.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/wifi.h"
#include "recording_host.h"
#include "testsupport/netns.h"
#include "testsupport/scoped_env.h"
#include "testsupport/store_folder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plat::Value;
using testsupport::RecordingHost;
using testsupport::Settings;
using velt::NetworkManager;
using velt::NetworkProfile;

const std::string kGlobal = "State:/Network/Global/IPv4";

// Forwards the monitor's reports to the policy and notes when they came.
class Timeline : public velt::NetworkManagerDelegate {
  public:
    explicit Timeline(velt::TrustPolicy& policy) : policy_(policy) {}
    void networkManagerDidDetectNetworkProfile(
        NetworkManager& manager, const std::shared_ptr<NetworkProfile>& profile) override {
        detects.push_back({Clock::now(), profile});
        policy_.networkManagerDidDetectNetworkProfile(manager, profile);
    }
    void networkManagerDidUpdateNetworkProfile(
        NetworkManager& manager, const std::shared_ptr<NetworkProfile>& profile) override {
        updates.push_back({Clock::now(), profile});
        policy_.networkManagerDidUpdateNetworkProfile(manager, profile);
    }
    struct Report {
        Clock::time_point at;
        std::shared_ptr<NetworkProfile> profile;
    };
    std::vector<Report> detects;
    std::vector<Report> updates;

  private:
    velt::TrustPolicy& policy_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class NetworkMonitorNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        netns_ = std::make_unique<testsupport::ScopedNetns>("qltrust" + std::to_string(getpid()));
        ASSERT_TRUE(netns_->created());
        for (const auto& command : testsupport::twoNetworkSetup()) {
            std::string error;
            ASSERT_TRUE(netns_->ip(command, &error)) << error;
        }
        scstored_ = std::make_unique<fixture::ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", netns_->name(),
                                     QUILLON_BINARY_DIR "/platform/tools/scstored/velt-scstored"},
            logs_ / "scstored.out", std::vector<std::string>{"VELT_ROOT=" + folder_.root()});
        store_ = std::make_unique<plat::DynamicStore>("test", plat::DynamicStore::Callout{},
                                                      folder_.options());
        sim_ = std::make_unique<plat::WiFiSimulator>(*store_);
        ASSERT_TRUE(testsupport::waitFor([&] { return primary() == "v0"; }))
            << fixture::readFile(logs_ / "scstored.out");
    }
    void TearDown() override {
        manager_.reset();
        if (scstored_)
            scstored_->stop();
    }

    std::string globalString(const char* property) const {
        auto value = store_->copyValue(kGlobal);
        const Value* found = value ? value->find(property) : nullptr;
        return found && found->asString() ? *found->asString() : "";
    }
    std::string primary() const { return globalString("PrimaryInterface"); }

    void startMonitor(const Settings& settings) {
        testsupport::apply(defaults_, settings);
        timeline_ = std::make_shared<Timeline>(policy_);
        NetworkManager::Options options;
        options.storeOptions = folder_.options();
        options.profileEnvironment.storeOptions = folder_.options();
        manager_ = std::make_unique<NetworkManager>(timeline_, options);
    }
    void ip(const std::vector<std::string>& args) {
        std::string error;
        ASSERT_TRUE(netns_->ip(args, &error)) << error;
    }
    // Serves the test thread's loop until `done` holds (at most 15 s).
    bool serveUntil(const std::function<bool()>& done) {
        return testsupport::runUntil(plat::RunLoop::current(), done, 15s);
    }
    // Serves the loop until the next settled report, and answers it (null when none came).
    const Timeline::Report* nextUpdate() {
        const auto before = timeline_->updates.size();
        if (!serveUntil([&] { return timeline_->updates.size() > before; }))
            return nullptr;
        return &timeline_->updates.back();
    }
    // Joins `ssid` on v1 (made a Wi-Fi interface first, then the primary one).
    void joinOnV1(const plat::WiFiAssociation& association) {
        ASSERT_TRUE(sim_->associate("v1", association));
    }

    testsupport::TempDir logs_{"trust-netns-logs"};
    testsupport::ScopedEnv data_{"XDG_DATA_HOME", logs_.path()};
    testsupport::StoreFolder folder_;
    std::unique_ptr<testsupport::ScopedNetns> netns_;
    std::unique_ptr<fixture::ChildProcess> scstored_;
    std::unique_ptr<plat::DynamicStore> store_;
    std::unique_ptr<plat::WiFiSimulator> sim_;
    plat::UserDefaults defaults_{std::nullopt};
    RecordingHost host_;
    velt::TrustPolicy policy_{host_, defaults_, [] { return true; }};
    std::shared_ptr<Timeline> timeline_;
    std::unique_ptr<NetworkManager> manager_;
};

TEST_F(NetworkMonitorNetns, NewRouteOrInterfaceIsDetectedAtOnceAndSettlesAfterThreeSeconds) {
    startMonitor({.trustNonWiFi = true});
    ASSERT_EQ(timeline_->updates.size(), 1u);  // the first snapshot, at once
    EXPECT_EQ(timeline_->updates[0].profile->ifname(), "v0");

    // A burst: the default route moves to v1, then to a new interface v2, within 3.0 s.
    const auto moved = Clock::now();
    ip({"route", "replace", "default", "via", "10.88.0.1", "dev", "v1"});
    ASSERT_TRUE(serveUntil([&] { return timeline_->detects.back().profile->ifname() == "v1"; }));
    EXPECT_LT(seconds(timeline_->detects.back().at - moved), 2.0);
    ip({"link", "add", "v2", "type", "veth", "peer", "name", "v2p"});
    ip({"link", "set", "v2", "up"});
    ip({"link", "set", "v2p", "up"});
    ip({"addr", "add", "10.99.0.2/24", "dev", "v2"});
    const auto added = Clock::now();
    ip({"route", "replace", "default", "via", "10.99.0.1", "dev", "v2"});
    ASSERT_TRUE(serveUntil([&] { return timeline_->detects.back().profile->ifname() == "v2"; }));
    const auto lastDetect = timeline_->detects.back().at;
    EXPECT_LT(seconds(lastDetect - added), 2.0);
    EXPECT_EQ(timeline_->updates.size(), 1u);

    const auto* update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->profile, timeline_->detects.back().profile);
    EXPECT_EQ(update->profile->router(), "10.99.0.1");
    EXPECT_EQ(update->profile->ipv4Subnets(), std::vector<std::string>{"10.99.0/24"});
    const double settle = seconds(update->at - lastDetect);
    EXPECT_GE(settle, 3.0);
    EXPECT_LT(settle, 4.5);                    // one quiet time, not two
    EXPECT_EQ(timeline_->updates.size(), 2u);  // one for the whole burst
    EXPECT_EQ(policy_.currentNetworkProfile(), update->profile);
}

TEST_F(NetworkMonitorNetns, SplitDefaultRoutesOfATunnelNeverMakeItThePrimaryInterface) {
    startMonitor({.trustNonWiFi = true});
    const auto detectsBefore = timeline_->detects.size();
    // What our tunnel's up step leaves: a tun interface with an address, a host route to the
    // server through the outer network, and the two halves of the address space through the tun.
    ip({"tuntap", "add", "dev", "tunq0", "mode", "tun"});
    ip({"addr", "add", "10.8.0.6/24", "dev", "tunq0"});
    ip({"link", "set", "tunq0", "up"});
    ip({"route", "add", "203.0.113.9/32", "via", "10.77.1.1", "dev", "v0"});
    ip({"route", "add", "0.0.0.0/1", "dev", "tunq0"});
    ip({"route", "add", "128.0.0.0/1", "dev", "tunq0"});
    // The kernel now sends everything through the tunnel.
    auto probe = fixture::runCommand({"ip", "-n", netns_->name(), "route", "get", "1.1.1.1"}, 10s);
    ASSERT_TRUE(probe.ok());
    EXPECT_NE(probe.output.find("dev tunq0"), std::string::npos) << probe.output;

    // The feeder has seen the tunnel (its address is published)...
    ASSERT_TRUE(serveUntil(
        [&] { return store_->copyValue("State:/Network/Interface/tunq0/IPv4").has_value(); }));
    // ...and the primary network is still the outer one: no new snapshot, nothing reported.
    EXPECT_EQ(primary(), "v0");
    EXPECT_EQ(globalString("Router"), "10.77.1.1");
    const auto quiet = Clock::now() + 500ms;
    serveUntil([&] { return Clock::now() > quiet; });
    EXPECT_EQ(timeline_->detects.size(), detectsBefore);
    EXPECT_EQ(manager_->currentProfile()->ifname(), "v0");
}

TEST_F(NetworkMonitorNetns, WiFiChangesConnectLockOrLeaveAlone) {
    // Untrusted: open Wi-Fi not named, and Ethernet. Trusted: "Home" by name, protected Wi-Fi.
    startMonitor({.trustNonWiFi = false,
                  .trustWiFiWithPassword = true,
                  .trustedNames = std::vector<std::string>{"Home"},
                  .autoconnect = true,
                  .overvelt = true});
    // The first snapshot (Ethernet v0, untrusted): locked and, with nobody connected, the
    // automatic connection begins with a device refresh.
    EXPECT_EQ(host_.actions(),
              (std::vector<std::string>{"lock v0", "refreshing", "status 7", "refresh"}));
    ASSERT_TRUE(host_.pendingRefresh);
    auto refreshed = std::move(host_.pendingRefresh);
    refreshed();
    EXPECT_EQ(host_.status, 2);
    EXPECT_EQ(host_.reason, 2);

    // v1 becomes a Wi-Fi interface on the open network "Cafe", then the primary one.
    ASSERT_TRUE(sim_->setInterfaceNames({"v1"}));
    joinOnV1({"Cafe", "02:00:00:00:00:01", 0});
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto entity =
            store_->copyValue("Setup:/Network/Service/" +
                              plat::NetworkStateFeeder::serviceIDForInterface("v1") + "/Interface");
        const Value* hardware = entity ? entity->find("Hardware") : nullptr;
        return hardware && hardware->asString() && *hardware->asString() == "AirPort";
    }));
    host_.log.clear();
    ip({"route", "replace", "default", "via", "10.88.0.1", "dev", "v1"});
    // The lock follows at once, before the network has settled...
    ASSERT_TRUE(serveUntil(
        [&] { return policy_.lockedProfile() && policy_.lockedProfile()->ifname() == "v1"; }));
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"lock v1"});
    // ...and the settled untrusted network restarts the connection without a refresh.
    const auto* update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->profile->ssid(), "Cafe");
    EXPECT_EQ(host_.actions(), (std::vector<std::string>{"lock v1", "stop 4", "start 2"}));

    // Joining "Home" (trusted by name): unlocked at once, disconnected when settled, with the
    // connection's own reason.
    host_.log.clear();
    joinOnV1({"Home", "02:00:00:00:00:02", 0});
    ASSERT_TRUE(serveUntil([&] { return !policy_.lockedProfile(); }));
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"unlock"});
    update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->profile->ssid(), "Home");
    EXPECT_EQ(host_.actions(), (std::vector<std::string>{"unlock", "stop 2"}));

    // A protected network is trusted by the password setting: left alone.
    host_.log.clear();
    joinOnV1({"Office", "02:00:00:00:00:03", 4});
    update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->profile->ssid(), "Office");
    EXPECT_FALSE(update->profile->isOpen());
    EXPECT_EQ(policy_.profileTrust(update->profile), 3u);
    EXPECT_TRUE(host_.actions().empty());

    // Automatic connection off: an open, unnamed network is locked but not connected.
    testsupport::apply(defaults_, {.trustWiFiWithPassword = true,
                                   .trustedNames = std::vector<std::string>{"Home"},
                                   .autoconnect = false,
                                   .overvelt = true});
    joinOnV1({"Station", "02:00:00:00:00:04", 0});
    update = nextUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->profile->ssid(), "Station");
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"lock v1"});
    EXPECT_EQ(policy_.lockedProfile(), update->profile);
}

}  // namespace
