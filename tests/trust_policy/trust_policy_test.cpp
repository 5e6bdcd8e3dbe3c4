// The trust policy: trust levels from the settings, the interface lock through a host that stands
// for the connection controller and veltd, and the connection decisions on network and settings
// changes. Profiles are real snapshots of networks written into a store folder of the test's own.

#include "engine/TrustPolicy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/error.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "recording_host.h"
#include "testsupport/log_capture.h"
#include "testsupport/network_seed.h"
#include "testsupport/store_folder.h"
#include "testsupport/temp_dir.h"

namespace {

using plat::Value;
using testsupport::apply;
using testsupport::NetworkSeed;
using testsupport::RecordingHost;
using testsupport::Settings;
using velt::NetworkProfile;
using velt::TrustPolicy;
using enum velt::ConnectionCodes::Status;
using enum velt::ConnectionCodes::Reason;

// The framework's and the agent's log files go to a folder of the test's own.
class LogFolder : public ::testing::Environment {
  public:
    // Runs once before the first test of the binary. The last argument of setenv, 1, replaces any
    // XDG_DATA_HOME already in the environment.
    void SetUp() override {
        folder_ = std::make_unique<testsupport::TempDir>("trust-policy-logs");
        ::setenv("XDG_DATA_HOME", folder_->path().c_str(), 1);
    }
    // Runs once after the last test and destroys the TempDir. XDG_DATA_HOME is not reset and still
    // names its path.
    void TearDown() override { folder_.reset(); }

  private:
    // Held by pointer so the folder is made in SetUp rather than when the environment is
    // registered.
    std::unique_ptr<testsupport::TempDir> folder_;
};
// Registering at static initialisation hands the environment to gtest, which owns it and calls
// SetUp before any test. The pointer is kept only so that the registration runs.
const auto* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

// Networks.
NetworkSeed ethernet(const std::string& ifname = "en1", const std::string& router = "192.168.1.1") {
    // Only the interface and the router are set; every other field keeps NetworkSeed's default.
    // The trust table expects this seed to be untrusted unless trustNonWiFi is on, and to be
    // trusted at level 0 when the router is link-local.
    NetworkSeed seed;
    seed.ifname = ifname;
    seed.router = router;
    return seed;
}
NetworkSeed disconnected() {
    // No router stands for not connected. The trust table expects level 0 and trusted for this
    // seed whatever the settings.
    NetworkSeed seed;
    // Set explicitly, so the seed has no router whatever the default is.
    seed.router = std::nullopt;
    return seed;
}
// A Wi-Fi seed on wlan0. A nullopt association is Wi-Fi without an SSID, which the table shows
// matches no name, not even an empty one, and counts as protected.
NetworkSeed wifi(std::optional<plat::WiFiAssociation> association,
                 const std::string& router = "192.168.8.1") {
    NetworkSeed seed;
    seed.ifname = "wlan0";
    seed.router = router;
    seed.hardware = "AirPort";
    seed.wifiInterface = "wlan0";
    seed.association = std::move(association);
    return seed;
}
NetworkSeed vpn(const std::string& type, const std::string& subType = {}) {
    // Reuses the ethernet seed on ppp0 and clears the hardware, so only type and subType tell the
    // cases apart. IPSec, and PPP with PPTP or L2TP, are trusted at level 2; plain PPP is not.
    NetworkSeed seed = ethernet("ppp0", "10.64.0.1");
    seed.hardware = "";
    seed.type = type;
    seed.subType = subType;
    return seed;
}
// The trust table treats this association as open Wi-Fi and the next one as protected. Their SSIDs
// are the two entries of kNames.
const plat::WiFiAssociation kOpenCafe{"Cafe", "02:00:00:00:00:01", 0};
const plat::WiFiAssociation kProtectedHome{"Home", "02:00:00:00:00:02", 4};

// One policy over a seeded snapshot, a defaults object and a recording host. Tests write settings
// into defaults with apply and read the policy's requests from host.
class PolicyFixture {
  public:
    // The initialiser list runs in declaration order. So folder exists before network, and host,
    // defaults and packetFilterWorks all exist before policy is built with references to them. The
    // lambda reads packetFilterWorks at each call, so a test can flip the field after
    // construction.
    PolicyFixture()
        : network(folder),
          defaults(std::nullopt),
          policy(host, defaults, [this] { return packetFilterWorks; }) {}

    std::shared_ptr<NetworkProfile> profile(const NetworkSeed& seed) {
        // EXPECT_TRUE records a failed seed without stopping, and the profile of whatever snapshot
        // the network holds is still returned.
        EXPECT_TRUE(network.seed(seed));
        return network.profile();
    }
    // Makes `seed` the settled current network, then forgets what that asked for.
    std::shared_ptr<NetworkProfile> settle(const NetworkSeed& seed) {
        auto p = profile(seed);
        // The first report of a network makes its own lock and connection decisions.
        policy.setCurrentNetworkProfile(p);
        // Clearing the log drops those requests, so later checks see only the reaction to the next
        // change.
        host.log.clear();
        return p;
    }

    testsupport::StoreFolder folder;
    testsupport::SeededNetwork network;
    // Built with nullopt. Tests fill it through apply.
    plat::UserDefaults defaults;
    RecordingHost host;
    // Read through the policy's lambda. While it is false, allowOverVelt is false and no lock is
    // requested (see LockFollowsDetectedNetworksAtOnce).
    bool packetFilterWorks = true;
    // Declared last, so it is built after the host and defaults it refers to and destroyed before
    // them.
    TrustPolicy policy;
};

// ---- trust levels ----

struct TrustCase {
    const char* name;
    NetworkSeed network;
    Settings settings;
    // Expected profileTrust. In the rows, 0 goes with no trust or no usable router, 1 with a name
    // match, 2 with trustNonWiFi or a VPN, and 3 with the password setting.
    std::uint32_t trust;
    // Expected isProfileTrusted. It is true at level 0 for a missing or link-local router.
    bool trusted;
};

// gtest prints a case through this, so failure messages show the row's name instead of the
// struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

class TrustTable : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustTable, LevelAndTrustFollowTheNetworkAndTheSettings) {
    const auto& c = GetParam();
    // A fresh fixture for each row, so no settings or profile carry over from another row.
    PolicyFixture f;
    // Settings are written before the profile is made. ShouldBeVelted shows that later apply calls
    // still change the answers for a profile already made.
    apply(f.defaults, c.settings);
    auto p = f.profile(c.network);
    EXPECT_EQ(f.policy.profileTrust(p), c.trust);
    EXPECT_EQ(f.policy.isProfileTrusted(p), c.trusted);
}

// Exact names. The OpenNameCaseDiffers row shows that case or a trailing blank prevents a match.
const std::vector<std::string> kNames{"Cafe", "Home"};

// No name generator is given, so rows run under their index and PrintTo supplies the readable
// name.
INSTANTIATE_TEST_SUITE_P(
    Networks, TrustTable,
    ::testing::Values(
        // Not connected: level 0, yet trusted (losing the network unlocks).
        TrustCase{"NoRouter", disconnected(), {}, 0, true},
        TrustCase{"LinkLocalRouter", ethernet("en1", "169.254.1.1"), {}, 0, true},
        TrustCase{"DisconnectedWhatever", disconnected(), {true, true, kNames}, 0, true},
        // Not Wi-Fi.
        TrustCase{"EthernetUntrusted", ethernet(), {}, 0, false},
        TrustCase{"EthernetTrustedKind", ethernet(), {.trustNonWiFi = true}, 2, true},
        TrustCase{"EthernetNotByPassword", ethernet(), {.trustWiFiWithPassword = true}, 0, false},
        // VPN interfaces are trusted whatever the settings.
        TrustCase{"IPSec", vpn("IPSec"), {}, 2, true},
        TrustCase{"PPTP", vpn("PPP", "PPTP"), {}, 2, true},
        TrustCase{"L2TP", vpn("PPP", "L2TP"), {}, 2, true},
        TrustCase{"PlainPPPIsNoVPN", vpn("PPP"), {}, 0, false},
        // Protected Wi-Fi: by the password setting alone, else by name.
        TrustCase{
            "ProtectedByPassword", wifi(kProtectedHome), {.trustWiFiWithPassword = true}, 3, true},
        TrustCase{"ProtectedByName", wifi(kProtectedHome), {.trustedNames = kNames}, 1, true},
        TrustCase{"ProtectedUnlisted", wifi(kProtectedHome), {.trustNonWiFi = true}, 0, false},
        // Open Wi-Fi only by name, and the name must match exactly.
        TrustCase{"OpenNotByPassword", wifi(kOpenCafe), {.trustWiFiWithPassword = true}, 0, false},
        TrustCase{"OpenByName", wifi(kOpenCafe), {.trustedNames = kNames}, 1, true},
        TrustCase{"OpenNameCaseDiffers",
                  wifi(kOpenCafe),
                  {.trustedNames = std::vector<std::string>{"cafe", "Cafe "}},
                  0,
                  false},
        TrustCase{"OpenNoList", wifi(kOpenCafe), {.trustNonWiFi = true}, 0, false},
        // Wi-Fi without a name never matches, not even an empty name.
        TrustCase{"NoSSIDEmptyName",
                  wifi(std::nullopt),
                  {.trustedNames = std::vector<std::string>{""}},
                  0,
                  false},
        // Security not known counts as protected.
        TrustCase{"NoSSIDPassword", wifi(std::nullopt), {.trustWiFiWithPassword = true}, 3, true}));

// profileShouldBeVelted is true only for a connected, untrusted profile while the host is signed
// in and autoconnect is on. After the first true case, each step flips one of these conditions.
TEST(TrustPolicy, ShouldBeVeltedNeedsUserConnectedAutoconnectAndUntrusted) {
    PolicyFixture f;
    // An empty Settings leaves autoconnect on, as the first EXPECT_TRUE needs.
    apply(f.defaults, {});
    auto untrusted = f.profile(ethernet());
    EXPECT_TRUE(f.policy.profileShouldBeVelted(untrusted));
    EXPECT_FALSE(f.policy.profileShouldBeVelted(f.profile(disconnected())));
    // A null profile gives false rather than failing.
    EXPECT_FALSE(f.policy.profileShouldBeVelted(nullptr));
    f.host.signedIn = false;
    EXPECT_FALSE(f.policy.profileShouldBeVelted(untrusted));
    // Restored so that only autoconnect decides the next check.
    f.host.signedIn = true;
    apply(f.defaults, {.autoconnect = false});
    EXPECT_FALSE(f.policy.profileShouldBeVelted(untrusted));
    // With trustNonWiFi on, the ethernet profile is trusted, and that alone gives false.
    apply(f.defaults, {.trustNonWiFi = true});
    EXPECT_FALSE(f.policy.profileShouldBeVelted(untrusted));

    // allowOverVelt: blocking switched on and a working packet filter.
    apply(f.defaults, {.overvelt = true});
    // allowOverVelt needs both the blocking setting and the lambda's answer. Because the lambda
    // reads packetFilterWorks at each call, flipping the field takes effect without a new policy.
    EXPECT_TRUE(f.policy.allowOverVelt());
    f.packetFilterWorks = false;
    EXPECT_FALSE(f.policy.allowOverVelt());
    f.packetFilterWorks = true;
    apply(f.defaults, {.overvelt = false});
    EXPECT_FALSE(f.policy.allowOverVelt());
}

// ---- connection decisions on a settled change ----

struct DecisionCase {
    const char* name;
    Settings settings;
    bool signedIn;
    velt::ConnectionStatus status;  // before the change
    velt::ConnectionReason reason;
    NetworkSeed from;
    NetworkSeed to;
    // The host's requests after the change, in order. A "stop N" or "start N" entry carries the
    // code the policy passed.
    std::vector<std::string> actions;
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class DecisionTable : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionTable, SettledChangeStartsStopsOrLeavesTheConnection) {
    const auto& c = GetParam();
    PolicyFixture f;
    apply(f.defaults, c.settings);
    f.host.signedIn = c.signedIn;
    // settle reports from and clears the log, so actions hold only the reaction to the change to
    // `to`.
    f.settle(c.from);
    // Status and reason are set after settling, so the first report does not depend on them. The
    // change is then judged against them.
    f.host.status = c.status;
    f.host.reason = c.reason;
    // A fresh profile of `to`. In SameNetwork its interface, router and BSSID equal the old ones,
    // and no request follows.
    f.policy.setCurrentNetworkProfile(f.profile(c.to));
    EXPECT_EQ(f.host.actions(), c.actions);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DecisionTable,
    ::testing::Values(
        // Untrusted to untrusted while connected: restarted on the new network, no refresh,
        // whether the connection was automatic or manual.
        DecisionCase{"UntrustedToUntrustedAutomatic",
                     {},
                     true,
                     kConnected,
                     kReasonAutomatic,
                     ethernet(),
                     ethernet("en2", "10.1.1.1"),
                     {"stop 4", "start 2"}},
        DecisionCase{"UntrustedToUntrustedManual",
                     {},
                     true,
                     kConnected,
                     kReasonManual,
                     ethernet(),
                     wifi(kOpenCafe),
                     {"stop 4", "start 2"}},
        DecisionCase{"UntrustedWhileConnecting",
                     {},
                     true,
                     kAuthenticating,
                     kReasonAutomatic,
                     ethernet(),
                     wifi(kOpenCafe),
                     {"stop 4", "start 2"}},
        // Off on an untrusted network: refresh first (status 7), then start.
        DecisionCase{"OffToUntrusted",
                     {},
                     true,
                     kOff,
                     kReasonManual,
                     disconnected(),
                     ethernet(),
                     {"refreshing", "status 7", "refresh"}},
        // Trusted or lost: stopped with the connection's reason, or 3 when lost.
        DecisionCase{"ToTrustedKeepsReason",
                     {.trustNonWiFi = true},
                     true,
                     kConnected,
                     kReasonManual,
                     wifi(kOpenCafe),
                     ethernet(),
                     {"stop 1"}},
        DecisionCase{"ToTrustedAutomatic",
                     {.trustedNames = kNames},
                     true,
                     kConnected,
                     kReasonAutomatic,
                     ethernet(),
                     wifi(kOpenCafe),
                     {"stop 2"}},
        DecisionCase{
            "Lost", {}, true, kConnected, kReasonAutomatic, ethernet(), disconnected(), {"stop 3"}},
        DecisionCase{"OffToTrusted",
                     {.trustNonWiFi = true},
                     true,
                     kOff,
                     kReasonManual,
                     disconnected(),
                     ethernet(),
                     {}},
        // Automatic connection off: any change while connected stops.
        DecisionCase{"AutoOffUntrusted",
                     {.autoconnect = false},
                     true,
                     kConnected,
                     kReasonManual,
                     ethernet(),
                     ethernet("en2", "10.1.1.1"),
                     {"stop 1"}},
        DecisionCase{"AutoOffLost",
                     {.autoconnect = false},
                     true,
                     kConnected,
                     kReasonManual,
                     ethernet(),
                     disconnected(),
                     {"stop 3"}},
        DecisionCase{"AutoOffOff",
                     {.autoconnect = false},
                     true,
                     kOff,
                     kReasonManual,
                     ethernet(),
                     wifi(kOpenCafe),
                     {}},
        // Nobody signed in: nothing starts; a running connection stops.
        DecisionCase{
            "NotSignedInOff", {}, false, kOff, kReasonManual, disconnected(), ethernet(), {}},
        DecisionCase{"NotSignedInConnected",
                     {},
                     false,
                     kConnected,
                     kReasonManual,
                     disconnected(),
                     ethernet(),
                     {"stop 1"}},
        // The same network again (same interface, router and BSSID): no decision at all.
        DecisionCase{"SameNetwork",
                     {.trustNonWiFi = true},
                     true,
                     kConnected,
                     kReasonManual,
                     ethernet(),
                     ethernet(),
                     {}}));

class AutomaticStart : public ::testing::TestWithParam<bool> {};

TEST_P(AutomaticStart, RunsAfterTheRefreshAndAFailureLeavesStatusOff) {
    const bool succeeds = GetParam();
    PolicyFixture f;
    apply(f.defaults, {});
    // Decides whether the host reports the start request as failed.
    f.host.startSucceeds = succeeds;
    f.settle(disconnected());
    f.policy.setCurrentNetworkProfile(f.profile(ethernet()));
    // The refresh does not finish by itself: the host keeps its completion, so the test can run it
    // by hand after checking the refreshing status.
    ASSERT_TRUE(f.host.pendingRefresh);
    EXPECT_EQ(f.host.status, kRefreshing);
    // Cleared so the expected list starts with what the completion does.
    f.host.log.clear();
    // Moved out so pendingRefresh is empty while the completion runs.
    auto completion = std::move(f.host.pendingRefresh);
    completion();
    std::vector<std::string> expected{"refreshed", "start 2"};
    // A failed start ends with status 0 being set, the off status the test name refers to.
    if (!succeeds)
        expected.push_back("status 0");
    EXPECT_EQ(f.host.actions(), expected);
}

// The generator names the two runs after whether the start succeeds.
INSTANTIATE_TEST_SUITE_P(TrustPolicy, AutomaticStart, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "StartSucceeds" : "StartFails");
                         });

TEST(TrustPolicy, ARefreshThatEndsAfterThePolicyHasGoneDoesNothing) {
    // The completion is declared outside the block so it outlives the fixture, whose policy and
    // host are destroyed at the closing brace.
    std::function<void()> late;
    {
        PolicyFixture f;
        apply(f.defaults, {});
        f.settle(disconnected());
        f.policy.setCurrentNetworkProfile(f.profile(ethernet()));
        // Taking the completion out of the host keeps it alive after the host is gone.
        late = std::move(f.host.pendingRefresh);
        ASSERT_TRUE(late);
    }
    late();  // must not touch the destroyed host (ASan)
}

// ---- settings changes ----

TEST(TrustPolicy, SettingsChangeMovesTheLockButLeavesAManualConnection) {
    PolicyFixture f;
    apply(f.defaults, {});
    f.settle(ethernet());
    f.host.status = kConnected;
    f.host.reason = kReasonManual;
    // Turns blocking on. The settings change then locks the current untrusted ethernet, en1.
    apply(f.defaults, {.overvelt = true});
    f.policy.handleNetworkSettingsChanged();
    // The raw log shows will/did pairs around each published property, networkTrust before
    // lockedProfile, with the lock request between the two pairs.
    EXPECT_EQ(f.host.log,
              (std::vector<std::string>{"will networkTrust", "did networkTrust", "lock en1",
                                        "will lockedProfile", "did lockedProfile"}));
    // The locked profile is the very object that is current, not a copy.
    EXPECT_EQ(f.policy.lockedProfile(), f.policy.currentNetworkProfile());

    // Trusting the network now: unlocked, and still the manual connection stays.
    f.host.log.clear();
    // trustNonWiFi makes en1 trusted, so the lock is dropped. The manual connection gets no stop,
    // unlike an automatic one in the table below.
    apply(f.defaults, {.trustNonWiFi = true, .overvelt = true});
    f.policy.handleNetworkSettingsChanged();
    EXPECT_EQ(f.host.actions(), std::vector<std::string>{"unlock"});
    EXPECT_FALSE(f.policy.lockedProfile());
}

struct SettingsChangeCase {
    const char* name;
    velt::ConnectionStatus status;
    velt::ConnectionReason reason;
    bool signedIn;
    Settings settings;
    std::vector<std::string> actions;
};

void PrintTo(const SettingsChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsChanges : public ::testing::TestWithParam<SettingsChangeCase> {};

TEST_P(SettingsChanges, ReapplyThePolicyToAutomaticOrNoConnection) {
    const auto& c = GetParam();
    PolicyFixture f;
    // Every row starts on ethernet trusted through trustNonWiFi, so settling makes no start or
    // stop request.
    apply(f.defaults, {.trustNonWiFi = true});
    f.host.signedIn = c.signedIn;
    f.settle(ethernet());
    f.host.status = c.status;
    f.host.reason = c.reason;
    // A row with an empty Settings drops trustNonWiFi and makes en1 untrusted again, as the
    // refresh in OffOnAnUntrustedNetwork shows.
    apply(f.defaults, c.settings);
    f.policy.handleNetworkSettingsChanged();
    EXPECT_EQ(f.host.actions(), c.actions);
}

INSTANTIATE_TEST_SUITE_P(
    TrustPolicy, SettingsChanges,
    ::testing::Values(
        SettingsChangeCase{"AutomaticOnANetworkNowTrusted",
                           kConnected,
                           kReasonAutomatic,
                           true,
                           {.trustNonWiFi = true},
                           {"stop 2"}},
        SettingsChangeCase{"OffOnAnUntrustedNetwork",
                           kOff,
                           kReasonManual,
                           true,
                           {},
                           {"refreshing", "status 7", "refresh"}},
        SettingsChangeCase{
            "AutomaticOnTheSameStillUntrustedNetwork", kConnected, kReasonAutomatic, true, {}, {}},
        SettingsChangeCase{"ManualOnANetworkNowTrusted",
                           kConnected,
                           kReasonManual,
                           true,
                           {.trustNonWiFi = true},
                           {}},
        SettingsChangeCase{"NotSignedIn", kOff, kReasonManual, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the interface lock ----

TEST(TrustPolicy, LockFollowsDetectedNetworksAtOnce) {
    PolicyFixture f;
    apply(f.defaults, {.overvelt = true});
    auto untrusted = f.profile(ethernet());
    // The detected, not yet settled, report moves the lock at once, without waiting for
    // setCurrentNetworkProfile.
    f.policy.handlePendingNetworkProfile(untrusted);
    EXPECT_EQ(f.policy.lockedProfile(), untrusted);
    // The same object again asks nothing.
    f.policy.handlePendingNetworkProfile(untrusted);
    auto other = f.profile(wifi(kOpenCafe));
    f.policy.handlePendingNetworkProfile(other);
    EXPECT_EQ(f.policy.lockedProfile(), other);
    // A disconnected profile is trusted, so the lock is released.
    f.policy.handlePendingNetworkProfile(f.profile(disconnected()));
    EXPECT_FALSE(f.policy.lockedProfile());
    // Four reports give three requests, because the repeated untrusted object added none.
    EXPECT_EQ(f.host.actions(), (std::vector<std::string>{"lock en1", "lock wlan0", "unlock"}));

    // Without a working packet filter nothing is locked; a profile is locked nowhere then.
    f.host.log.clear();
    f.packetFilterWorks = false;
    f.policy.handlePendingNetworkProfile(f.profile(ethernet()));
    EXPECT_TRUE(f.host.actions().empty());
    // Nothing is shown as locked either, even though the profile is untrusted.
    EXPECT_FALSE(f.policy.lockedProfile());
}

TEST(TrustPolicy, RefusedLockIsNotShownAsEngagedAndIsAskedAgainAtTheNextReport) {
    PolicyFixture f;
    // Autoconnect off keeps connection requests out of the log, so only lock requests remain
    // (compare AutoOffOff).
    apply(f.defaults, {.autoconnect = false, .overvelt = true});
    // While set, the host refuses every lock and unlock request.
    f.host.lockRefused = true;
    auto untrusted = f.profile(ethernet());
    f.policy.handlePendingNetworkProfile(untrusted);
    // The lock is refused, so the policy does not record the profile as locked.
    EXPECT_FALSE(f.policy.lockedProfile());
    // Not repeated before the next report...
    f.policy.handlePendingNetworkProfile(untrusted);
    EXPECT_EQ(f.host.actions(), std::vector<std::string>{"lock en1"});
    // ...which is the settled report of the same snapshot; this time veltd agrees, once.
    f.host.lockRefused = false;
    // The same object as the refused report, yet the request is sent again, because the last one
    // for it was refused.
    f.policy.setCurrentNetworkProfile(untrusted);
    EXPECT_EQ(f.policy.lockedProfile(), untrusted);
    EXPECT_EQ(f.host.actions(), (std::vector<std::string>{"lock en1", "lock en1"}));

    // A refused unlock leaves the lock shown, and the next report asks again.
    f.host.log.clear();
    f.host.lockRefused = true;
    f.policy.handlePendingNetworkProfile(f.profile(disconnected()));
    // The refused unlock leaves the earlier lock shown.
    EXPECT_EQ(f.policy.lockedProfile(), untrusted);
    f.host.lockRefused = false;
    f.policy.setCurrentNetworkProfile(f.profile(disconnected()));
    EXPECT_FALSE(f.policy.lockedProfile());
    EXPECT_EQ(f.host.actions(), (std::vector<std::string>{"unlock", "unlock"}));

    // An explicit unlock (the controller at quit) is sent even right after a refused one.
    f.host.log.clear();
    // With locks allowed, en1 is locked again, giving the first entry below.
    f.policy.handlePendingNetworkProfile(untrusted);
    f.host.lockRefused = true;
    f.policy.handlePendingNetworkProfile(f.profile(disconnected()));
    f.host.lockRefused = false;
    f.policy.setLockedProfile(nullptr);
    EXPECT_FALSE(f.policy.lockedProfile());
    // Three requests: the lock, the refused unlock, and the unlock from setLockedProfile.
    EXPECT_EQ(f.host.actions(), (std::vector<std::string>{"lock en1", "unlock", "unlock"}));
}

TEST(TrustPolicy, LockIsSentAgainWhenTheDaemonLinkIsBack) {
    PolicyFixture f;
    apply(f.defaults, {.autoconnect = false, .overvelt = true});
    // Nothing locked and nothing to lock: nothing to send.
    f.policy.handlePendingNetworkProfile(f.profile(disconnected()));
    // Nothing is locked, so a restored link has nothing to resend.
    f.policy.daemonLinkRestored();
    EXPECT_TRUE(f.host.actions().empty());

    auto untrusted = f.profile(ethernet());
    f.policy.handlePendingNetworkProfile(untrusted);
    f.host.log.clear();
    // A restored link resends the lock for the profile already shown as locked. The shown lock
    // stays the same.
    f.policy.daemonLinkRestored();
    EXPECT_EQ(f.host.actions(), std::vector<std::string>{"lock en1"});
    EXPECT_EQ(f.policy.lockedProfile(), untrusted);

    // A refused relock is asked again at the next report, even of the same snapshot.
    f.host.log.clear();
    f.host.lockRefused = true;
    f.policy.daemonLinkRestored();
    f.host.lockRefused = false;
    // This is the object already shown as locked, but after the refused relock the settled report
    // asks again.
    f.policy.setCurrentNetworkProfile(untrusted);
    EXPECT_EQ(f.host.actions(), (std::vector<std::string>{"lock en1", "lock en1"}));
    EXPECT_EQ(f.policy.lockedProfile(), untrusted);
}

// ---- trace lines ----

TEST(TrustPolicy, TraceLinesCarryTheControllersName) {
    // Declared first, so the capture is in place before the fixture logs anything and outlives it.
    testsupport::ScopedLogCapture capture;
    PolicyFixture f;
    apply(f.defaults, {});
    // Off, then untrusted ethernet: this takes the try-to-connect path of the third expected line.
    f.settle(disconnected());
    f.policy.setCurrentNetworkProfile(f.profile(ethernet()));
    // With the status now connected, the move to open Wi-Fi takes the changing-network path of the
    // last line.
    f.host.status = kConnected;
    f.policy.setCurrentNetworkProfile(f.profile(wifi(kOpenCafe)));
    for (const char* line : {
             "QLNVPNManager: setCurrentNetworkProfile:",
             "QLNVPNManager: Starting handleChangeFromNetworkProfile:",
             "QLNVPNManager: handleChangeFromNetworkProfile: VPN is off and shuld be velted, "
             "let's try to connect",
             "QLNVPNManager: handleChangeFromNetworkProfile: Changing to another network",
         }) {
        // Streaming the line into the assertion names the missing one in the failure message.
        EXPECT_TRUE(capture.logged(line)) << line;
    }
}

}  // namespace
