// The connection controller's part in the endpoint's way through the interface lock (asked of
// veltd before OpenVPN starts, taken back however the attempt ends, a refusal under the lock ending
// the attempt) and in veltd's death while it holds an attempt (one restart, then off).

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "controller_harness.h"

namespace velt::test {
namespace {

using M = QLNVPNManager;
using enum ConnectionCodes::Status;
using enum ConnectionCodes::Reason;
using Calls = std::vector<std::string>;

// ---- The endpoint through the lock ----

TEST_F(VpnController, TheEndpointIsLetThroughBeforeOpenVPNStartsAndTheAnswerIsWaitedFor) {
    start();
    daemon->holdAllows = true;
    ASSERT_TRUE(manager->manualConnect());
    complete();
    advance(2.0);
    // Asked, not answered: OpenVPN waits for the answer, whatever time passes meanwhile.
    EXPECT_EQ(daemon->calls, (Calls{"allow"}));
    advance(30.0);
    EXPECT_EQ(daemon->starts, 0);
    EXPECT_EQ(manager->vpnStatus(), kConnecting);

    ASSERT_EQ(daemon->heldAllows.size(), 1u);
    daemon->heldAllows.front()(std::nullopt);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start"}));
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
}

// The endpoint is asked for as soon as the push is done, so that veltd's packet filter work is
// over when the wait ends; OpenVPN still starts only at the end of the wait.
TEST_F(VpnController, TheEndpointIsAskedForDuringTheStartDelayAndOpenVPNWaitsForTheDelay) {
    start();
    daemon->holdAllows = true;
    ASSERT_TRUE(manager->manualConnect());
    complete();
    EXPECT_EQ(daemon->pushes, 1);
    EXPECT_EQ(daemon->calls, (Calls{"allow"}));
    ASSERT_EQ(daemon->heldAllows.size(), 1u);
    daemon->heldAllows.front()(std::nullopt);
    advance(1.9);
    EXPECT_EQ(daemon->calls, (Calls{"allow"}));
    EXPECT_EQ(daemon->starts, 0);
    advance(0.1);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start"}));
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
}

// An attempt stopped during the wait takes back the endpoint it asked for and starts nothing,
// whether veltd answered before the stop or after it.
TEST_F(VpnController, AStopDuringTheStartDelayTakesTheEndpointBackAndStartsNothing) {
    start();
    daemon->holdAllows = true;
    for (const bool answeredFirst : {true, false}) {
        SCOPED_TRACE(answeredFirst ? "answered before the stop" : "answered after the stop");
        daemon->heldAllows.clear();
        clearRecords();
        ASSERT_TRUE(manager->manualConnect());
        complete();
        ASSERT_EQ(daemon->heldAllows.size(), 1u);
        if (answeredFirst) {
            daemon->heldAllows.front()(std::nullopt);
        }
        advance(1.0);
        manager->manualDisconnect();
        EXPECT_EQ(daemon->calls, (Calls{"allow", "stop"}));
        if (!answeredFirst) {
            daemon->heldAllows.front()(std::nullopt);
        }
        advance(5.0);
        EXPECT_EQ(daemon->calls, (Calls{"allow", "stop"}));
        EXPECT_EQ(daemon->starts, 0);
        EXPECT_EQ(manager->vpnStatus(), kOff);
    }
}

struct AttemptEnd {
    std::string name;
    std::function<void(VpnController&, M&)> end;
};

class AttemptEnds : public VpnController, public ::testing::WithParamInterface<AttemptEnd> {};

TEST_P(AttemptEnds, TakeTheEndpointBackOnce) {
    start();
    bringUp();
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start"}));
    GetParam().end(*this, *manager);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start", "stop"}));
    // Nothing is taken back twice, whatever follows.
    manager->stopVPN(kReasonManual);
    manager->terminate();
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start", "stop"}));
}

INSTANTIATE_TEST_SUITE_P(
    Controller, AttemptEnds,
    ::testing::Values(AttemptEnd{"Stop", [](VpnController&, M& m) { m.manualDisconnect(); }},
                      AttemptEnd{"ANewStart",
                                 [](VpnController& t, M& m) {
                                     ASSERT_TRUE(m.startVPN(kReasonManual));
                                     // The new attempt refreshes the device; it has asked for
                                     // nothing yet.
                                     EXPECT_EQ(t.store->updates.size(), 1u);
                                 }},
                      AttemptEnd{"OpenVPNEndingOnItsOwn",
                                 [](VpnController& t, M&) {
                                     t.report(kOff);
                                     EXPECT_EQ(t.manager->vpnStatus(), kOff);
                                 }},
                      AttemptEnd{"Quit", [](VpnController&, M& m) { m.terminate(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VpnController, AnAnswerForASupersededAttemptIsIgnored) {
    start();
    daemon->holdAllows = true;
    ASSERT_TRUE(manager->manualConnect());
    complete();
    advance(2.0);
    // A new attempt while veltd's answer is under way: the request is dropped, the new attempt
    // asks again.
    ASSERT_TRUE(manager->startVPN(kReasonManual));
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "stop", "allow"}));
    ASSERT_EQ(daemon->heldAllows.size(), 2u);

    daemon->heldAllows[0](std::nullopt);
    EXPECT_EQ(daemon->starts, 0);
    daemon->heldAllows[1](std::nullopt);
    EXPECT_EQ(daemon->starts, 1);

    // A stop while the answer is under way: a late answer starts nothing.
    manager->manualDisconnect();
    ASSERT_TRUE(manager->startVPN(kReasonManual));
    complete();
    advance(2.0);
    manager->manualDisconnect();
    ASSERT_EQ(daemon->heldAllows.size(), 3u);
    daemon->heldAllows[2](std::nullopt);
    EXPECT_EQ(daemon->starts, 1);
    EXPECT_EQ(manager->vpnStatus(), kOff);
    EXPECT_TRUE(screen->presented.empty());
}

struct Refusal {
    std::string name;
    bool locked;
    ConnectionStatus status;
    int starts;
    Calls calls;
};

class Refusals : public VpnController, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndTheAttemptUnderTheLockAndAreOnlyLoggedWithout) {
    const auto& row = GetParam();
    if (row.locked) {
        policy->locked = ethernet_.profile();
    }
    start();
    ASSERT_EQ(manager->lockedProfile() != nullptr, row.locked);
    daemon->allowResult = plat::Error(
        kVeltErrorDomain, 9, {{plat::kLocalizedDescriptionKey, plat::Value("table full")}});
    ASSERT_TRUE(manager->manualConnect());
    complete();
    advance(2.0);
    EXPECT_EQ(manager->vpnStatus(), row.status);
    EXPECT_EQ(daemon->starts, row.starts);
    // veltd kept none of the entries: nothing to take back at the end.
    manager->manualDisconnect();
    EXPECT_EQ(daemon->calls, row.calls);
    const auto records = log.sink().records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.message.find("table full") != std::string::npos;
    }));
    if (row.locked) {
        ASSERT_EQ(screen->presented.size(), 1u);
        const auto& error = screen->presented[0];
        EXPECT_EQ(error.domain(), kConnectionErrorDomain);
        EXPECT_EQ(error.code(), kConnectionErrorEndpointBlockedByLock);
        EXPECT_NE(error.localizedDescription().find("interface lock on eth0"), std::string::npos)
            << error.localizedDescription();
        EXPECT_NE(error.localizedDescription().find("table full"), std::string::npos);
    } else {
        EXPECT_TRUE(screen->presented.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controller, Refusals,
    ::testing::Values(Refusal{"Locked", true, kOff, 0, {"allow"}},
                      Refusal{"Unlocked", false, kConnecting, 1, {"allow", "start"}}),
    [](const auto& info) { return info.param.name; });

// ---- veltd's death ----

TEST_F(VpnController, VeltdsDeathWhileItHoldsTheAttemptRestartsItOnceWithReason4) {
    start();
    bringUp();
    notices->notices.clear();
    manager->daemonLinkLost();
    // Ended (off), then a new attempt as whoever started the first one.
    ASSERT_EQ(notices->notices.size(), 2u);
    EXPECT_EQ(notices->notices[0].to, kOff);
    EXPECT_EQ(notices->notices[1].to, kConnecting);
    EXPECT_EQ(manager->connectReason(), kReasonNetworkChange);
    EXPECT_EQ(manager->connectionOrigin(), kReasonManual);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start", "stop"}));

    complete();
    advance(2.0);
    EXPECT_EQ(daemon->starts, 2);
    EXPECT_EQ(daemon->calls, (Calls{"allow", "start", "stop", "allow", "start"}));
    report(kConnected);
    EXPECT_EQ(manager->vpnStatus(), kConnected);

    // Connected again: a later death is a first one again.
    manager->daemonLinkLost();
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
    EXPECT_EQ(store->updates.size(), 1u);
    EXPECT_TRUE(screen->presented.empty());
}

TEST_F(VpnController, ASecondDeathBeforeTheRestartConnectsTurnsTheConnectionOff) {
    start();
    bringUp();
    manager->daemonLinkLost();
    complete();
    advance(2.0);
    ASSERT_EQ(daemon->starts, 2);
    manager->daemonLinkLost();
    EXPECT_EQ(manager->vpnStatus(), kOff);
    EXPECT_TRUE(store->updates.empty()) << "started a third time";
    ASSERT_EQ(screen->presented.size(), 1u);
    EXPECT_EQ(screen->presented[0].domain(), kConnectionErrorDomain);
    EXPECT_EQ(screen->presented[0].code(), kConnectionErrorVeltdEnded);
    EXPECT_EQ(daemon->calls.back(), "stop");
    advance(2.0);
    EXPECT_EQ(daemon->starts, 2);

    // A new connection of the user's is a first attempt again.
    ASSERT_TRUE(manager->manualConnect());
    complete();
    manager->daemonLinkLost();
    EXPECT_EQ(manager->vpnStatus(), kConnecting);
    EXPECT_EQ(screen->presented.size(), 1u);
}

struct Unheld {
    std::string name;
    std::function<void(VpnController&, M&)> arrange;
    ConnectionStatus status;
};

class UnheldAttempts : public VpnController, public ::testing::WithParamInterface<Unheld> {};

TEST_P(UnheldAttempts, AreLeftAloneByVeltdsDeath) {
    start();
    GetParam().arrange(*this, *manager);
    const auto attempt = manager->attempt();
    const Calls calls = daemon->calls;
    manager->daemonLinkLost();
    EXPECT_EQ(manager->attempt(), attempt);
    EXPECT_EQ(manager->vpnStatus(), GetParam().status);
    EXPECT_EQ(daemon->calls, calls);
    EXPECT_TRUE(screen->presented.empty());
}

INSTANTIATE_TEST_SUITE_P(Controller, UnheldAttempts,
                         ::testing::Values(Unheld{"Off", [](VpnController&, M&) {}, kOff},
                                           Unheld{"RefreshingTheDeviceBeforeThePush",
                                                  [](VpnController&, M& m) {
                                                      ASSERT_TRUE(m.manualConnect());
                                                  },
                                                  kConnecting}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velt::test
