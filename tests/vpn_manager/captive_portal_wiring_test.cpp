// The controller and its captive-portal manager against a loopback portal stand-in: a connection
// wanted behind a portal waits in status 1 with the login window open and goes on once the network
// is free; a portal found while connecting turns the attempt into that wait; cancel stops it; a new
// network drops the old finding.

#include <memory>
#include <string>

#include "controller_harness.h"
#include "fixture/portal_stand_in.h"
#include "fixture/recording_portal_screen.h"

namespace velt::test {
namespace {

using enum ConnectionCodes::Status;

class ControllerCaptivePortal : public VpnController {
  protected:
    void SetUp() override {
        VpnController::SetUp();
        auto deps = dependencies();
        deps.background = [](std::function<void()> work) { work(); };
        deps.makeCaptivePortalManager = [this](std::weak_ptr<CaptivePortalDelegate> delegate) {
            CaptivePortalManager::Dependencies portalDeps;
            portalDeps.loop = &plat::RunLoop::main();
            const std::string origin = portal.origin();
            portalDeps.testURL = [origin] { return std::optional<std::string>(origin + "/test/"); };
            portalDeps.redirectedURL = [origin] {
                return std::optional<std::string>(origin + "/redirected/");
            };
            portalDeps.screen = windows;
            return CaptivePortalManager::create(std::move(delegate), std::move(portalDeps));
        };
        manager = QLNVPNManager::create(std::move(deps));
        notices->manager = manager.get();
    }
    bool awaitCaptivity(std::int32_t captivity) {
        return serveUntil([&] { return manager->networkCaptivity() == captivity; });
    }
    // The probe in flight answered.
    bool awaitProbe() {
        return serveUntil([&] { return !manager->captivePortalManager()->isChecking(); });
    }
    // The re-test, due 3.0 s (on the loop's clock) after the last answer.
    void retest() {
        ASSERT_TRUE(awaitProbe());
        advance(3.0);
    }

    fixture::PortalStandIn portal{"", "127.0.0.1", 0, kNetworkTestToken};
    std::shared_ptr<fixture::RecordingPortalScreen> windows =
        std::make_shared<fixture::RecordingPortalScreen>();
};

TEST_F(ControllerCaptivePortal, ConnectingBehindAPortalWaitsForTheLoginThenGoesOn) {
    start();
    ASSERT_TRUE(awaitCaptivity(2));
    EXPECT_EQ(notices->captivePortal, 1);
    EXPECT_TRUE(windows->windows.empty());

    ASSERT_TRUE(manager->startVPN(QLNVPNManager::kReasonManual));
    EXPECT_EQ(manager->vpnStatus(), kCaptivePortalWait);
    ASSERT_EQ(windows->windows.size(), 1U);
    EXPECT_EQ(windows->windows[0]->loads,
              std::vector<std::string>{portal.origin() + "/redirected/"});
    // Nothing of the tunnel is asked for while the portal holds the network.
    advance(3.0);
    EXPECT_EQ(daemon->pushes, 0);
    EXPECT_EQ(manager->vpnStatus(), kCaptivePortalWait);

    portal.setLoggedIn(true);
    retest();
    ASSERT_TRUE(awaitCaptivity(3));
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
    EXPECT_EQ(windows->windows[0]->closes, 1);
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->pushes, 1);
    EXPECT_EQ(daemon->starts, 1);
    // Free: no further probe.
    const auto probes = portal.requestCount("/test/");
    advance(3.0);
    advance(3.0);
    EXPECT_EQ(portal.requestCount("/test/"), probes);
}

TEST_F(ControllerCaptivePortal, AConnectedTunnelEndsTheTestingAndANetworkChangeDoesNotRestartIt) {
    // The test page cannot be told apart from a failure: re-tests every 3.0 s.
    portal.scriptTestPage({{500, ""}});
    start();
    ASSERT_TRUE(awaitCaptivity(3));  // a first "undetermined" counts as free
    ASSERT_TRUE(awaitProbe());
    ASSERT_TRUE(manager->captivePortalManager()->hasPendingRetest());
    ASSERT_NO_FATAL_FAILURE(bringUp());
    EXPECT_FALSE(manager->captivePortalManager()->hasPendingRetest());
    ASSERT_TRUE(awaitProbe());
    // The tunnel's interface becomes the primary network.
    ProfileSource tunnel({"utun0", "10.8.0.1", "Ethernet", std::nullopt});
    manager->setCurrentNetworkProfile(tunnel.profile());
    const auto probes = portal.requestCount("/test/");
    advance(3.0);
    advance(3.0);
    EXPECT_EQ(portal.requestCount("/test/"), probes);
    EXPECT_FALSE(manager->captivePortalManager()->isChecking());
}

TEST_F(ControllerCaptivePortal, APortalFoundWhileConnectingTurnsTheAttemptIntoTheWait) {
    portal.setLoggedIn(true);
    start();
    ASSERT_TRUE(awaitCaptivity(3));
    portal.setLoggedIn(false);

    // The start tests again; the attempt goes on until the probe answers.
    ASSERT_TRUE(manager->startVPN(QLNVPNManager::kReasonManual));
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
    ASSERT_TRUE(awaitCaptivity(2));
    EXPECT_EQ(manager->vpnStatus(), kCaptivePortalWait);
    ASSERT_EQ(windows->windows.size(), 1U);
    // The device refresh of the dropped attempt comes back to nothing.
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->pushes, 0);
    EXPECT_EQ(manager->vpnStatus(), kCaptivePortalWait);
}

TEST_F(ControllerCaptivePortal, CancellingTheLoginStopsTheWaitingConnection) {
    start();
    ASSERT_TRUE(awaitCaptivity(2));
    ASSERT_TRUE(manager->startVPN(QLNVPNManager::kReasonManual));
    ASSERT_EQ(manager->vpnStatus(), kCaptivePortalWait);

    manager->captivePortalManager()->cancel();
    EXPECT_EQ(manager->vpnStatus(), kOff);
    EXPECT_EQ(daemon->resets, 1);
    EXPECT_EQ(windows->windows[0]->closes, 1);
    // Still behind the portal: the finding stays known, nothing connects.
    portal.setLoggedIn(true);
    retest();
    ASSERT_TRUE(awaitCaptivity(3));
    advance(2.0);
    EXPECT_EQ(manager->vpnStatus(), kOff);
    EXPECT_EQ(daemon->pushes, 0);
}

TEST_F(ControllerCaptivePortal, AManualDisconnectWhileWaitingClosesTheWindow) {
    start();
    ASSERT_TRUE(awaitCaptivity(2));
    ASSERT_TRUE(manager->startVPN(QLNVPNManager::kReasonManual));
    manager->manualDisconnect();
    EXPECT_EQ(manager->vpnStatus(), kOff);
    ASSERT_EQ(windows->windows.size(), 1U);
    EXPECT_EQ(windows->windows[0]->closes, 1);
}

TEST_F(ControllerCaptivePortal, ANewNetworkIsTestedAfreshAndKeepsTheWait) {
    start();
    ASSERT_TRUE(awaitCaptivity(2));
    ASSERT_TRUE(manager->startVPN(QLNVPNManager::kReasonManual));
    ASSERT_TRUE(awaitProbe());
    const auto probes = portal.requestCount("/test/");

    ProfileSource wifi({"wlan0", "10.9.0.1", "AirPort", std::string("Hotel Guest")});
    manager->setCurrentNetworkProfile(wifi.profile());
    // The old network's finding is gone at once, and the new one is probed.
    EXPECT_EQ(manager->networkCaptivity(), 0);
    EXPECT_EQ(windows->windows[0]->closes, 1);
    ASSERT_TRUE(awaitCaptivity(2));
    EXPECT_EQ(portal.requestCount("/test/"), probes + 1);
    EXPECT_EQ(manager->vpnStatus(), kCaptivePortalWait);
    ASSERT_EQ(windows->windows.size(), 2U);
    EXPECT_EQ(windows->windows[1]->closes, 0);
}

}  // namespace
}  // namespace velt::test
