// The controller's client-status properties: their values from the controller's state and the
// announcements of dependent keys through the buffered wrapper.

#include "controller_harness.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKTransporterManager.h"

namespace velt::test {
namespace {

TEST_F(VpnController, ConnectionStatusMapsEveryControllerStatus) {
    using S = ConnectionCodes;
    // A status value that none of the table's named codes use; like kOff, it is expected to show
    // as 0.
    const auto unknown = static_cast<ConnectionStatus>(9);
    // Every in-progress status shows 1, kConnected shows 2, kRefreshing shows 3, and kOff or an
    // unrecognised value shows 0.
    const std::vector<std::pair<ConnectionStatus, std::uint64_t>> table{
        {S::kCaptivePortalWait, 1},    {S::kConnecting, 1}, {S::kAuthenticating, 1},
        {S::kGettingConfiguration, 1}, {S::kConnected, 2},  {S::kReconnecting, 1},
        {S::kRefreshing, 3},           {unknown, 0},        {S::kOff, 0}};
    for (const auto& [status, shown] : table) {
        manager->setVpnStatus(status);
        EXPECT_EQ(manager->veltConnectionStatus(), shown) << "status " << status;
    }
    // After the statuses have been cycled, the client status reports itself ready and asks for no
    // settings sync.
    EXPECT_TRUE(manager->isClientStatusReady());
    EXPECT_FALSE(manager->needsSettingsSync());
}

// Each case has a name for the instantiation, a seed for the profile, and the trust the policy
// stub returns, followed by the expected value of each property.
struct NetworkCase {
    std::string name;
    ProfileSource::Seed seed;
    std::uint32_t policyTrust;
    std::uint64_t connectivity;
    std::uint64_t kind;
    std::optional<std::string> networkName;
    std::uint64_t trust;
};

class NetworkProperties : public VpnController,
                          public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkProperties, FollowTheCurrentProfile) {
    const auto& c = GetParam();
    ProfileSource source(c.seed);
    policy->trust = c.policyTrust;
    // The profile is handed straight to the network-manager callback, bypassing any notification.
    manager->networkManagerDidUpdateNetworkProfile(source.profile());
    EXPECT_EQ(manager->networkConnectivity(), c.connectivity);
    EXPECT_EQ(manager->networkKind(), c.kind);
    EXPECT_EQ(manager->networkName(), c.networkName);
    EXPECT_EQ(manager->networkTrust(), c.trust);
    // isNetworkTrusted must agree with networkTrust being nonzero.
    EXPECT_EQ(manager->isNetworkTrusted(), c.trust != 0);
}

// A profile without an address gives connectivity, kind and trust of 0, even though the policy
// says 2. Ethernet gives kind 3, AirPort gives kind 1 and exposes its network name, and PPP gives
// kind 4. Otherwise trust follows the policy.
INSTANTIATE_TEST_SUITE_P(
    ClientStatus, NetworkProperties,
    ::testing::Values(
        NetworkCase{"Disconnected",
                    {"eth0", std::nullopt, "Ethernet", std::nullopt},
                    2,
                    0,
                    0,
                    std::nullopt,
                    0},
        NetworkCase{"Ethernet",
                    {"eth0", "192.168.1.1", "Ethernet", std::nullopt},
                    2,
                    2,
                    3,
                    std::nullopt,
                    2},
        NetworkCase{"WiFi", {"wlan0", "10.0.0.1", "AirPort", "Home"}, 3, 2, 1, "Home", 3},
        NetworkCase{
            "OtherUntrusted", {"ppp0", "10.0.0.1", "PPP", std::nullopt}, 0, 2, 4, std::nullopt, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(VpnController, AccountIsForbiddenOnlyWhenDisabled) {
    start();
    EXPECT_FALSE(manager->isAccountForbidden());
    auto post = [&](bool disabled) {
        // Only the fourth field varies, carrying the disabled flag from the lambda's argument.
        QLKAccountStatus status{"a@quillon.example", "1", true, disabled, false};
        center.post(QLKAccountStatusChangedNotification, nullptr,
                    {{QLKAccountStatusKey, status.toValue()}});
    };
    post(false);
    ASSERT_TRUE(manager->accountStatus().has_value());
    EXPECT_FALSE(manager->isAccountForbidden());
    post(true);
    EXPECT_TRUE(manager->isAccountForbidden());
    // A post without user info clears the stored status, so forbidden goes back to false.
    center.post(QLKAccountStatusChangedNotification);
    EXPECT_FALSE(manager->accountStatus().has_value());
    EXPECT_FALSE(manager->isAccountForbidden());
}

TEST_F(VpnController, DestinationIsNilForTheFastestTarget) {
    start();
    EXPECT_EQ(manager->destination(), std::optional<std::string>("Amsterdam"));
    // Once the store's target changes and the settings notification is posted, the destination
    // reads nullopt rather than the new target's name.
    store->current = ConnectionStore::Target{"t-fra", "Frankfurt"};
    center.post(kVeltTransporterSettingsChanged);
    EXPECT_EQ(manager->destination(), std::nullopt);
}

// Records what observers of the buffered wrapper are told.
struct Recorder {
    // Keyed by property name, each entry holds the old and new value of every change, in the order
    // it arrived.
    std::map<std::string, std::vector<std::pair<plat::Value, plat::Value>>> changes;
    // Keeps the tokens returned by addObserver for as long as the Recorder lives.
    std::vector<plat::ObserverToken> tokens;
    void watch(QLKClientStatus& status, const std::string& key) {
        tokens.push_back(status.addObserver(key, {}, [this, key](const plat::KeyValueChange& c) {
            changes[key].emplace_back(c.oldValue, c.newValue);
        }));
    }
};

TEST_F(VpnController, DependentKeysAreAnnouncedInOneBufferedBatch) {
    start();
    auto buffered = manager->makeBufferedClientStatus();
    Recorder recorder;
    for (const auto& key : ClientStatusKeys()) {
        recorder.watch(*buffered, key);
    }
    int batches = 0;
    // Counts update notifications whose sender is the buffered wrapper.
    auto token = center.addObserver(kClientStatusDidUpdateNotification, buffered.get(),
                                    [&](const plat::Notification&) { ++batches; });

    store->current = ConnectionStore::Target{"t-fra", "Frankfurt"};
    center.post(kVeltTransporterSettingsChanged);         // region change while off
    manager->manualConnect();                             // status 0 -> 2
    manager->captivePortalManagerReportsCaptivity(2, 1);  // captive portal
    policy->locked = ethernet_.profile();                 // the policy locked the interface
    manager->networkPolicyDidChange();
    center.post(QLKAccountStatusChangedNotification, nullptr,
                {{QLKAccountStatusKey,
                  QLKAccountStatus{"a@quillon.example", "1", true, true, false}.toValue()}});
    // None of the five changes reaches an observer synchronously.
    EXPECT_TRUE(recorder.changes.empty()) << "nothing before the flush";

    // Advancing the loop's clock by 0.2 s flushes the buffer in one notification. Each changed key
    // appears exactly once, and keys that did not change are absent, even though every key is
    // watched.
    advance(0.2);
    EXPECT_EQ(batches, 1);
    using plat::Value;
    const std::map<std::string, std::vector<std::pair<Value, Value>>> expected{
        {"veltConnectionStatus", {{Value(std::int64_t{0}), Value(std::int64_t{1})}}},
        {"isBehindCaptivePortal", {{Value(false), Value(true)}}},
        {"isOverveltEngaged", {{Value(false), Value(true)}}},
        {"isAccountForbidden", {{Value(false), Value(true)}}},
        {"destination", {{Value("Amsterdam"), Value()}}},
    };
    EXPECT_EQ(recorder.changes, expected);
}

TEST_F(VpnController, TrustSettingsChangeAnnouncesNetworkTrust) {
    start();
    manager->networkManagerDidUpdateNetworkProfile(ethernet_.profile());
    auto buffered = manager->makeBufferedClientStatus();
    Recorder recorder;
    recorder.watch(*buffered, "networkTrust");
    recorder.watch(*buffered, "isNetworkTrusted");
    // The stub raises trust to 2 only when the policy reacts to the settings notification. After
    // the flush, networkTrust goes from 0 to 2 and the dependent isNetworkTrusted goes from false
    // to true.
    policy->onSettingsChanged = [this] { policy->trust = 2; };
    center.post(kVeltNetworkSettingsChanged);
    advance(0.2);
    using plat::Value;
    const std::map<std::string, std::vector<std::pair<Value, Value>>> expected{
        {"networkTrust", {{Value(std::int64_t{0}), Value(std::int64_t{2})}}},
        {"isNetworkTrusted", {{Value(false), Value(true)}}},
    };
    EXPECT_EQ(recorder.changes, expected);
}

}  // namespace
}  // namespace velt::test
