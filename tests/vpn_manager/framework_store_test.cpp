// The controller over the real framework: the data store refreshing the device from the service
// emulator over HTTPS, with the device's keys and certificates in a private gnome-keyring. The
// daemon link, the policy, the notices and the screen stay recording fakes.

#include <filesystem>

#include "../framework/emulator_world.h"
#include "controller_harness.h"
#include "engine/FrameworkConnectionStore.h"
#include "fixture/main_loop.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"

namespace velt::test {
namespace {

EmulatorWorld* world = nullptr;

class ControllerOverFramework : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testClock();
        static EmulatorWorld theWorld("quillon-ctl-store");
        world = &theWorld;
        privateRuntimeDir();
        QLKDeviceCredentials::setBrandName("Quillon");
        QLKAPIManager::sharedManager().setBrandName("Quillon");
    }

    void SetUp() override {
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        credentials().clear();
        credentials().synchronize();
        // Each test starts without the store and files of an earlier one.
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(qlkUserAppSupportPath(), ignored)) {
            if (entry.is_regular_file()) {
                std::filesystem::remove(entry.path(), ignored);
            }
        }
        defaults = std::make_unique<plat::UserDefaults>(std::nullopt);
        dataStore = std::make_unique<QLKCoreDataManager>();
        policy->current = ethernet.profile();
        coreDataChanges = plat::NotificationCenter::defaultCenter().addObserver(
            kVeltCoreDataChanged, nullptr,
            [this](const plat::Notification&) { ++certificateRuns; });

        QLNVPNManager::Dependencies deps;
        deps.daemon = daemon;
        deps.policy = policy;
        deps.notices = notices;
        deps.screen = screen;
        deps.store = std::make_shared<FrameworkConnectionStore>(*dataStore);
        deps.account = std::make_shared<FrameworkAccountService>(
            QLKAPIManager::sharedManager(), credentials(), QLKAccountManager::sharedManager());
        deps.defaults = defaults.get();
        deps.background = [](std::function<void()> work) { work(); };
        manager = QLNVPNManager::create(std::move(deps));
        notices->manager = manager.get();
    }

    void TearDown() override {
        manager.reset();
        dataStore.reset();
        credentials().clear();
        credentials().synchronize();
    }

    static DeviceCredentials& credentials() { return QLKDeviceCredentials::credentials(); }

    bool runUntil(const std::function<bool()>& done) {
        return fixture::runMainLoopUntil(done, std::chrono::seconds(60));
    }
    void advance(double seconds) {
        testClock().advance(plat::seconds(seconds));
        // Only what is due now: a wait on the loop would be timed by the manual clock.
        auto& loop = plat::RunLoop::main();
        for (int i = 0; i < 1000 && loop.runOnce(plat::kDefaultRunLoopMode); ++i) {
        }
    }

    testsupport::ScopedLogCapture log{true, true};
    std::unique_ptr<plat::UserDefaults> defaults;
    std::unique_ptr<QLKCoreDataManager> dataStore;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    ProfileSource ethernet{{"eth0", "192.168.1.1", "Ethernet", std::nullopt}};
    plat::NotificationCenter::Token coreDataChanges;
    int certificateRuns = 0;
    std::shared_ptr<QLNVPNManager> manager;
};

TEST_F(ControllerOverFramework, SignedInConnectWithACertificateRunInsideItsRefreshStartsOnce) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // Start-up: the first refresh fills the store and makes the certificates; its certificate
    // run lands while the refresh is in flight and leaves it alone.
    manager->initializeAll();
    ASSERT_TRUE(runUntil([&] { return manager->vpnStatus() == 0; }));
    EXPECT_EQ(certificateRuns, 1);
    EXPECT_EQ(daemon->starts, 0);
    EXPECT_EQ(manager->destination(), std::nullopt) << "the fastest-available target";

    // The service renews the certificate: the connect's own refresh makes a new one.
    world->emulator->renewCertificates("net-public");
    const int resets = daemon->resets;
    ASSERT_TRUE(manager->manualConnect());
    ASSERT_TRUE(runUntil([&] { return daemon->pushes == 1; }));
    EXPECT_EQ(certificateRuns, 2);
    EXPECT_EQ(manager->vpnStatus(), 2);
    EXPECT_EQ(daemon->resets, resets) << "the attempt went on without a stop";
    advance(2.0);
    EXPECT_EQ(daemon->starts, 1);
    EXPECT_EQ(daemon->pushes, 1);
}

TEST_F(ControllerOverFramework, SignedOutStartHasNoTarget) {
    manager->initializeAll();
    ASSERT_TRUE(runUntil([&] { return manager->vpnStatus() == 0; }));
    EXPECT_FALSE(manager->manualConnect());
    EXPECT_EQ(notices->alerts, std::vector<std::string>{"noTarget"});
    EXPECT_FALSE(manager->hasCredentials());
}

// A sign-in cut short left a device id paired with another sign-in's token: the service answers
// the refresh with 401. The engine drops the pair and asks the user to log in again, once.
TEST_F(ControllerOverFramework, CredentialsTheServiceRefusesLeadToLoggingInAgain) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    const std::string firstToken = *credentials().authToken();
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    ASSERT_NE(*credentials().authToken(), firstToken);
    credentials().setDeviceIDAuthToken(credentials().deviceID(), firstToken);

    manager->initializeAll();
    std::optional<plat::Error> refreshed;
    bool done = false;
    manager->refreshDevice([&](std::optional<plat::Error> error) {
        refreshed = std::move(error);
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done && manager->vpnStatus() == 0; }));
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->code(), 401);
    ASSERT_EQ(screen->presented.size(), 1U) << "asked once, not at every refresh";
    const plat::Error& shown = screen->presented.front();
    EXPECT_EQ(shown.code(), 401);
    EXPECT_EQ(shown.localizedDescription(), "An Error Has Occurred");
    EXPECT_EQ(shown.localizedRecoverySuggestion(),
              "Your Quillon email address or password appears to have changed. Please log in "
              "again.");
    // Signed out: the application shows its sign-in state, and a new start finds nothing.
    EXPECT_FALSE(manager->hasCredentials());
    credentials().synchronize();
    EXPECT_FALSE(credentials().hasCredentials());
    EXPECT_FALSE(DeviceCredentials("Quillon ID", "Quillon Token").hasCredentials());
}

}  // namespace
}  // namespace velt::test
