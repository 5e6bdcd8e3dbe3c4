// The trust policy bound to the real controller (TrustPolicyBinding): the network monitor on a
// private configuration store reports an untrusted network, the policy refreshes the device and
// connects automatically; a stop that comes while that refresh runs is final. The daemon link,
// the device store and the account stay the controller's recording fakes, so the refresh's
// completion is in the test's hands.

#include "../vpn_manager/controller_harness.h"
#include "engine/EngineBindings.h"
#include "qlnkit/QLKSyncedPrefsManager.h"

namespace velt::test {
namespace {

class TrustPolicyBindingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testClock();
        privateHome();
        privateRuntimeDir();
        seed_.setValue("State:/Network/Global/IPv4",
                       plat::Value(plat::Value::Dict{{"PrimaryInterface", plat::Value("eth0")},
                                                     {"PrimaryService", plat::Value("SVC")},
                                                     {"Router", plat::Value("192.168.1.1")}}));
        seed_.setValue("Setup:/Network/Service/SVC/Interface",
                       plat::Value(plat::Value::Dict{{"Hardware", plat::Value("Ethernet")},
                                                     {"Type", plat::Value("Ethernet")}}));
        defaults_.setObject(plat::Value(false), kDefaultTrustNonWiFi);
        defaults_.setObject(plat::Value(true), kDefaultAutoconnectOnUntrusted);
        defaults_.setObject(plat::Value(false), kDefaultOvervelt);

        TrustPolicyBinding::Options options;
        options.defaults = &defaults_;
        options.hasWorkingPacketFilter = [] { return false; };
        options.monitor.storeOptions = folder_.options();
        options.monitor.profileEnvironment.storeOptions = folder_.options();
        options.monitor.center = &center_;
        binding_ = std::make_shared<TrustPolicyBinding>(options);

        QLNVPNManager::Dependencies deps;
        deps.daemon = daemon_;
        deps.policy = binding_;
        deps.notices = notices_;
        deps.screen = screen_;
        deps.store = store_;
        deps.account = account_;
        deps.defaults = &defaults_;
        deps.center = &center_;
        deps.loop = &plat::RunLoop::main();
        deps.background = [](std::function<void()> work) { work(); };
        controller_ = QLNVPNManager::create(std::move(deps));
        notices_->manager = controller_.get();
        binding_->setController(controller_);
    }

    void TearDown() override {
        controller_.reset();
        binding_.reset();
        drain();
    }

    void drain() {
        auto& loop = plat::RunLoop::main();
        for (int i = 0; i < 1000 && loop.runOnce(plat::kDefaultRunLoopMode); ++i) {
        }
    }
    // Completes every device refresh asked for so far.
    void completeRefreshes() {
        while (!store_->updates.empty()) {
            store_->complete();
        }
        drain();
    }

    // Starts the controller: the monitor reports the untrusted network and the policy begins its
    // automatic connection with a device refresh.
    void startOnUntrustedNetwork() {
        controller_->initVeltManager();
        drain();
        ASSERT_TRUE(controller_->isVPNServerReachable());
        ASSERT_EQ(controller_->vpnStatus(), QLNVPNManager::kRefreshing);
        ASSERT_TRUE(controller_->backgroundRefreshing());
        ASSERT_FALSE(store_->updates.empty());
    }

    testsupport::ScopedLogCapture log_{true, true};
    testsupport::StoreFolder folder_{"quillon-bindings-store"};
    plat::DynamicStore seed_{"seed", plat::DynamicStore::Callout{}, folder_.options()};
    plat::UserDefaults defaults_{std::nullopt};
    plat::NotificationCenter center_;
    std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakeNotices> notices_ = std::make_shared<FakeNotices>();
    std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
    std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
    std::shared_ptr<TrustPolicyBinding> binding_;
    std::shared_ptr<QLNVPNManager> controller_;
};

TEST_F(TrustPolicyBindingTest, AnUntrustedNetworkConnectsAutomaticallyAfterTheRefresh) {
    ASSERT_NO_FATAL_FAILURE(startOnUntrustedNetwork());
    EXPECT_EQ(controller_->currentNetworkProfile(), binding_->policy().currentNetworkProfile());
    EXPECT_EQ(binding_->profileTrust(controller_->currentNetworkProfile()), 0u);
    store_->complete();
    drain();
    // The policy's start: an automatic attempt refreshing its device before the push.
    EXPECT_FALSE(controller_->backgroundRefreshing());
    EXPECT_EQ(controller_->vpnStatus(), QLNVPNManager::kConnecting);
    EXPECT_EQ(controller_->connectionOrigin(), QLNVPNManager::kReasonAutomatic);
    completeRefreshes();
    EXPECT_EQ(daemon_->pushes, 1);
}

TEST_F(TrustPolicyBindingTest, AStopDuringThePolicysRefreshIsFinal) {
    ASSERT_NO_FATAL_FAILURE(startOnUntrustedNetwork());
    controller_->manualDisconnect();
    ASSERT_EQ(controller_->vpnStatus(), QLNVPNManager::kOff);
    completeRefreshes();
    // The refresh's end clears the policy's flag but starts nothing.
    EXPECT_FALSE(controller_->backgroundRefreshing());
    EXPECT_EQ(controller_->vpnStatus(), QLNVPNManager::kOff);
    EXPECT_TRUE(store_->updates.empty());
    EXPECT_EQ(daemon_->pushes, 0);
    testClock().advance(plat::seconds(5.0));
    drain();
    EXPECT_EQ(daemon_->starts, 0);
}

TEST(PushFailure, OnlyUnusableStoredDataMayBeCuredByARebuild) {
    using Status = ConnectionParameterPushResult::Status;
    struct Row {
        const char* name;
        ConnectionParameterPushResult result;
        bool fails;
        bool rebuildMayCure;
    };
    const std::vector<Row> rows = {
        {"pushed", {Status::Pushed, ""}, false, false},
        {"stored data unusable", {Status::InvalidParameters, "Anchors are nil"}, true, true},
        {"no endpoint listed", {Status::InvalidParameters, kNoOpenVPNEndpoint}, true, false},
        {"veltd unreachable", {Status::HelperNotReachable, kHelperNotReachable}, true, false},
    };
    for (const auto& row : rows) {
        const auto failure = pushFailureOf(row.result);
        ASSERT_EQ(failure.has_value(), row.fails) << row.name;
        if (failure) {
            EXPECT_EQ(failure->rebuildMayCure, row.rebuildMayCure) << row.name;
            // The user is shown what was logged.
            EXPECT_EQ(failure->error.localizedDescription(), row.result.failure) << row.name;
            EXPECT_EQ(failure->error.domain(), kConnectionParameterErrorDomain) << row.name;
        }
    }
}

}  // namespace
}  // namespace velt::test
