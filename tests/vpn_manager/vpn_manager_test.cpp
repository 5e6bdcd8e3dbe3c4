// The connection controller's state machine: status sequences with their notices and reasons,
// which stops reset veltd's parameters, overlapping attempts, push failures, the daily refresh,
// veltd's and the management server's callbacks, the credentials path and captive-portal reports.

#include <functional>

#include "controller_harness.h"
#include "plat/http.h"
#include "plat/keychain.h"
#include "plat/object_graph.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKTransporterManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/DeviceCredentials.h"

namespace velt::test {
namespace {

using M = QLNVPNManager;
using enum ConnectionCodes::Status;
using enum ConnectionCodes::Reason;

// ---- Status sequences ----

struct Step {
    // The label is passed to SCOPED_TRACE, so a failing expectation names the step it came from.
    std::string what;
    // act performs the step on the fixture and the controller. Every field after it is the state
    // expected right after act returns.
    std::function<void(VpnController&, M&)> act;
    ConnectionStatus status;
    ConnectionReason connectReason;
    ConnectionReason disconnectReason;
    bool visiblyConnected;
    // Checked apart from vpnStatus. In the cases below it reads 1 while an attempt or reconnect is
    // under way, 2 once connected and 0 after any stop.
    std::uint64_t veltConnectionStatus;
};

// The notices are compared as one ordered list after the last step, so an extra, missing or
// reordered notice fails the case.
struct SequenceCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<Notice> notices;
};

class StatusSequences : public VpnController, public ::testing::WithParamInterface<SequenceCase> {};

// All steps run in order on one controller. Each step's state is checked before the next step
// runs, and the notices only once at the end.
TEST_P(StatusSequences, EachStepShowsItsStatusReasonsAndNotices) {
    start();
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(step.what);
        step.act(*this, *manager);
        EXPECT_EQ(manager->vpnStatus(), step.status);
        EXPECT_EQ(manager->connectReason(), step.connectReason);
        EXPECT_EQ(manager->disconnectReason(), step.disconnectReason);
        EXPECT_EQ(manager->visiblyConnected(), step.visiblyConnected);
        // The connect date is expected to exist exactly when the step is visibly connected.
        EXPECT_EQ(manager->connectDate().has_value(), step.visiblyConnected);
        EXPECT_EQ(manager->veltConnectionStatus(), step.veltConnectionStatus);
    }
    EXPECT_EQ(notices->notices, GetParam().notices);
}

// startVPN must accept the start. While connecting, the disconnect reason reads kReasonManual
// whatever reason started the attempt.
Step connectStep(ConnectionReason reason = kReasonManual) {
    return {"start",
            [reason](VpnController&, M& m) { EXPECT_TRUE(m.startVPN(reason)); },
            kConnecting,
            reason,
            kReasonManual,
            false,
            1};
}
// Answers the pending device refresh, then moves the manual clock 2.0 s to let the delayed OpenVPN
// start run. The status stays connecting, because only OpenVPN's reports move it on. reason is
// only the expected connect reason.
Step refreshedStep(ConnectionReason reason = kReasonManual) {
    return {"device refreshed and pushed, OpenVPN started 2.0 s later",
            [](VpnController& t, M&) {
                t.store->complete();
                t.drain();
                t.clock->advance(plat::seconds(2.0));
                t.drain();
            },
            kConnecting,
            reason,
            kReasonManual,
            false,
            1};
}
// Feeds the status straight into the controller's callback from its OpenVPN manager, with no
// socket involved. Only kConnected is expected to be visibly connected, and label is the expected
// veltConnectionStatus.
Step stateStep(ConnectionStatus status, ConnectionReason cr, ConnectionReason dr,
               std::uint64_t label) {
    return {"OpenVPN reports " + std::to_string(status),
            [status](VpnController& t, M& m) {
                m.vpnManagerDidChangeStatusTo(*m.openvpnManager(), status);
                t.drain();
            },
            status,
            cr,
            dr,
            status == kConnected,
            label};
}
// After any stop, disconnectReason() reads kReasonManual again; the stop's own reason shows only
// in its notice. cr is the connect reason expected to survive the stop.
Step stopStep(ConnectionReason reason, ConnectionReason cr) {
    return {"stop with " + std::to_string(reason),
            [reason](VpnController&, M& m) { m.stopVPN(reason); },
            kOff,
            cr,
            kReasonManual,
            false,
            0};
}

// Each notice lists the status left, the status entered, the connect reason, the disconnect reason
// and a flag. In these cases the flag is true only when the left status is kConnected. The last
// lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Controller, StatusSequences,
    ::testing::Values(
        SequenceCase{"ManualConnectThenDisconnect",
                     {connectStep(), refreshedStep(),
                      stateStep(kAuthenticating, kReasonManual, kReasonManual, 1),
                      stateStep(kGettingConfiguration, kReasonManual, kReasonManual, 1),
                      stateStep(kConnected, kReasonManual, kReasonManual, 2),
                      stopStep(kReasonManual, kReasonManual)},
                     {{kOff, kConnecting, kReasonManual, kReasonManual, false},
                      {kConnecting, kAuthenticating, kReasonManual, kReasonManual, false},
                      {kAuthenticating, kGettingConfiguration, kReasonManual, kReasonManual, false},
                      {kGettingConfiguration, kConnected, kReasonManual, kReasonManual, false},
                      {kConnected, kOff, kReasonManual, kReasonManual, true}}},
        // A reconnect sets both reasons to 4, so the notice of the drop that follows says 4; the
        // disconnection reason then returns to 1.
        SequenceCase{"ReconnectThenOpenVPNEnds",
                     {connectStep(kReasonAutomatic), refreshedStep(kReasonAutomatic),
                      stateStep(kConnected, kReasonAutomatic, kReasonManual, 2),
                      stateStep(kReconnecting, kReasonNetworkChange, kReasonNetworkChange, 1),
                      stateStep(kOff, kReasonNetworkChange, kReasonManual, 0)},
                     {{kOff, kConnecting, kReasonAutomatic, kReasonManual, false},
                      {kConnecting, kConnected, kReasonAutomatic, kReasonManual, false},
                      {kConnected, kReconnecting, kReasonNetworkChange, kReasonNetworkChange, true},
                      {kReconnecting, kOff, kReasonNetworkChange, kReasonNetworkChange, false}}},
        SequenceCase{"NetworkLostStopIsNamedInItsNotice",
                     {connectStep(kReasonAutomatic), refreshedStep(kReasonAutomatic),
                      stateStep(kConnected, kReasonAutomatic, kReasonManual, 2),
                      stopStep(kReasonNetworkLost, kReasonAutomatic)},
                     {{kOff, kConnecting, kReasonAutomatic, kReasonManual, false},
                      {kConnecting, kConnected, kReasonAutomatic, kReasonManual, false},
                      {kConnected, kOff, kReasonAutomatic, kReasonNetworkLost, true}}},
        // The same status twice: no second notice.
        SequenceCase{
            "SameStatusTwice",
            {connectStep(), refreshedStep(), stateStep(kConnected, kReasonManual, kReasonManual, 2),
             stateStep(kConnected, kReasonManual, kReasonManual, 2)},
            {{kOff, kConnecting, kReasonManual, kReasonManual, false},
             {kConnecting, kConnected, kReasonManual, kReasonManual, false}}}),
    [](const auto& info) { return info.param.name; });

// With kDefaultEnableNotify set to false, neither a full bring-up nor a manual disconnect posts a
// status notice.
TEST_F(VpnController, NoticesAreOffWithoutEnableNotify) {
    start();
    defaults->setObject(plat::Value(false), kDefaultEnableNotify);
    bringUp();
    manager->manualDisconnect();
    EXPECT_TRUE(notices->notices.empty());
}

// Reaching the connected state asks for the account status exactly once. A later reconnecting
// report clears the connect date and visiblyConnected together.
TEST_F(VpnController, ConnectedAsksForTheAccountStatusAndSetsTheConnectDate) {
    start();
    const int before = account->fetches;
    bringUp();
    EXPECT_EQ(account->fetches, before + 1);
    EXPECT_TRUE(manager->connectDate().has_value());
    report(kReconnecting);
    EXPECT_FALSE(manager->connectDate().has_value());
    EXPECT_FALSE(manager->visiblyConnected());
}

// ---- Stops ----

class StopReasons : public VpnController, public ::testing::WithParamInterface<ConnectionReason> {};

// Every stop resets veltd's parameters once, except a stop for a lost or changed network. Either
// way, exactly one notice carries the stop's reason, and disconnectReason() then reads 1.
TEST_P(StopReasons, ResetVeltdParametersExceptForNetworkLossAndChange) {
    start();
    bringUp();
    const ConnectionReason reason = GetParam();
    const int resetsBefore = daemon->resets;
    notices->notices.clear();
    manager->stopVPN(reason);
    const bool keeps = reason == kReasonNetworkLost || reason == kReasonNetworkChange;
    EXPECT_EQ(daemon->resets - resetsBefore, keeps ? 0 : 1);
    ASSERT_EQ(notices->notices.size(), 1u);
    EXPECT_EQ(notices->notices[0].disconnectReason, reason);
    EXPECT_EQ(manager->disconnectReason(), 1);
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_FALSE(manager->openvpnManager()->isConnected());
}

// Eight reasons, of which only kReasonNetworkLost and kReasonNetworkChange expect veltd's
// parameters to be kept.
INSTANTIATE_TEST_SUITE_P(Controller, StopReasons,
                         ::testing::Values(kReasonSignIn, kReasonManual, kReasonAutomatic,
                                           kReasonNetworkLost, kReasonNetworkChange,
                                           kReasonRegionChange, kReasonRefresh,
                                           kReasonInvalidAnchor));

// ---- Start failures ----

struct StartFailure {
    // statusAfter shows whether the failure left the preset status alone or turned it off. alert
    // is the only alert expected.
    std::string name;
    std::function<void(VpnController&)> arrange;
    ConnectionStatus statusAfter;
    std::string alert;
};

class StartFailures : public VpnController, public ::testing::WithParamInterface<StartFailure> {};

// Each failure is caught before a device refresh is requested, so no store update is pending.
// After the 2.0 s OpenVPN delay nothing has started.
TEST_P(StartFailures, EndWithTheirAlertAndNoAttempt) {
    start();
    manager->setVpnStatus(kRefreshing);  // shows whether the status is left alone or set to 0
    GetParam().arrange(*this);
    EXPECT_FALSE(manager->manualConnect());
    EXPECT_EQ(manager->vpnStatus(), GetParam().statusAfter);
    EXPECT_EQ(notices->alerts, std::vector<std::string>{GetParam().alert});
    EXPECT_TRUE(store->updates.empty());
    advance(2.0);
    EXPECT_EQ(daemon->starts, 0);
}

// Only the no-route case keeps the preset kRefreshing. A missing target or an unauthorized network
// turns the status off.
INSTANTIATE_TEST_SUITE_P(
    Controller, StartFailures,
    ::testing::Values(
        StartFailure{"NoNetworkLeavesTheStatus",
                     [](VpnController& t) { t.policy->current = t.offline_.profile(); },
                     kRefreshing, "noRoute"},
        StartFailure{"NoTarget", [](VpnController& t) { t.store->current.reset(); }, kOff,
                     "noTarget"},
        StartFailure{"NetworkNotAuthorized", [](VpnController& t) { t.store->authorized = false; },
                     kOff, "expiredAccount"}),
    [](const auto& info) { return info.param.name; });

// The target is checked again once the refresh answers. Removing it while the refresh is pending
// ends the attempt with status 0, no push and the noTarget alert.
TEST_F(VpnController, TargetGoneDuringTheRefreshEndsTheAttempt) {
    start();
    ASSERT_TRUE(manager->manualConnect());
    store->current.reset();
    complete();
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_EQ(daemon->pushes, 0);
    EXPECT_EQ(notices->alerts, std::vector<std::string>{"noTarget"});
}

// The push's keychain reads are done while the device update waits on the service, once for each
// update the push follows (the rebuild's too), and not at all when the keychain is at fault.
TEST_F(VpnController, ThePushIsReadAheadWhileTheDeviceUpdateIsUnderWay) {
    start();
    // The fake daemon records, for each read-ahead, whether a store update was pending at that
    // moment. That is how a read during the update is told from one made after it.
    daemon->updating = [this] { return !store->updates.empty(); };
    ASSERT_TRUE(manager->manualConnect());
    EXPECT_EQ(daemon->readAheads, std::vector<bool>{true});
    EXPECT_EQ(daemon->pushes, 0);
    // The first push fails in a curable way, which sends the attempt through a store rebuild.
    daemon->pushResults.push_back(PushFailure{veltError(14), true});
    complete();
    // The rebuild's refresh, then the attempt again with its own update.
    EXPECT_EQ(daemon->pushes, 1);
    // Answers the rebuild's refresh. The attempt then asks for its own update again, and that
    // update gets the second read-ahead.
    complete();
    EXPECT_EQ(daemon->readAheads, (std::vector<bool>{true, true}));
    // Answering the attempt's second update makes the second push without a third read-ahead.
    complete();
    EXPECT_EQ(daemon->pushes, 2);
    EXPECT_EQ(daemon->readAheads.size(), 2u);
    advance(2.0);
    EXPECT_EQ(daemon->starts, 1);

    manager->manualDisconnect();
    // With the keychain unreachable, the next attempt stops before any read-ahead or device
    // update.
    account->keychain = plat::keychain::statusError(plat::keychain::errSecNotAvailable);
    ASSERT_TRUE(manager->manualConnect());
    drain();
    EXPECT_EQ(daemon->readAheads.size(), 2u);
    EXPECT_TRUE(store->updates.empty());
}

// A keychain that cannot be reached ends a refresh with its own error before the service is
// asked; it asks nobody to sign in again.
TEST_F(VpnController, ARefreshWithoutAKeychainGivesTheKeychainsError) {
    start();
    account->keychain = plat::keychain::statusError(plat::keychain::errSecNotAvailable);
    std::optional<plat::Error> result;
    bool done = false;
    manager->refreshDevice([&](std::optional<plat::Error> error) {
        result = std::move(error);
        done = true;
    });
    drain();
    ASSERT_TRUE(done);
    ASSERT_TRUE(result.has_value());
    // The keychain status is turned into a storage-domain error with its own code, and its text
    // names the keyring.
    EXPECT_EQ(result->domain(), kQLKStorageErrorDomain);
    EXPECT_EQ(result->code(), kQLKKeychainNotAvailable);
    EXPECT_NE(result->localizedDescription().find("cannot reach the keyring"), std::string::npos)
        << result->localizedDescription();
    EXPECT_TRUE(store->updates.empty()) << "the service was not asked";
    // Nothing was forgotten and nothing was presented: a keychain fault is not treated as refused
    // credentials.
    EXPECT_EQ(account->forgotten, 0);
    EXPECT_TRUE(screen->presented.empty());
}

// A store or keychain that cannot keep the device's data ends a connection attempt with its own
// error shown to the user: never as "No Internet access", never as a missing region, never as a
// rebuild of the store.
struct StorageFaultCase {
    std::string name;
    // The keychain's answer when asked; nullopt: it answers.
    std::optional<plat::Error> keychain;
    // The error of the attempt's device refresh, when it is asked for.
    std::optional<plat::Error> refresh;
    // The storage-domain code that the one presented error must carry.
    std::int64_t shown;
};

class StorageFaults : public VpnController,
                      public ::testing::WithParamInterface<StorageFaultCase> {};

// A keychain fault ends the attempt before a refresh is asked for. A store fault arrives as the
// refresh's error. Either way the attempt ends at 0 with one storage error shown, no alert, no
// device deleted and nothing pushed or started.
TEST_P(StorageFaults, EndTheAttemptWithTheirOwnError) {
    const auto& c = GetParam();
    start();
    account->keychain = c.keychain;
    ASSERT_TRUE(manager->manualConnect());
    drain();
    if (!c.keychain) {
        ASSERT_EQ(store->updates.size(), 1u);
        // The first argument picks which pending update is answered, and the second is the error
        // it is answered with.
        complete(0, c.refresh);
    }
    advance(2.0);
    EXPECT_TRUE(store->updates.empty());
    EXPECT_EQ(manager->vpnStatus(), 0);
    ASSERT_EQ(screen->presented.size(), 1u);
    EXPECT_EQ(screen->presented[0].domain(), kQLKStorageErrorDomain);
    EXPECT_EQ(screen->presented[0].code(), c.shown);
    EXPECT_TRUE(notices->alerts.empty());
    EXPECT_EQ(store->deletes, 0);
    EXPECT_EQ(daemon->pushes, 0);
    EXPECT_EQ(daemon->starts, 0);

    // Once the fault has ended the next attempt goes through.
    account->keychain.reset();
    screen->presented.clear();
    ASSERT_TRUE(manager->manualConnect());
    drain();
    ASSERT_EQ(store->updates.size(), 1u);
    complete();
    advance(2.0);
    EXPECT_TRUE(screen->presented.empty());
    EXPECT_EQ(daemon->starts, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, StorageFaults,
    ::testing::Values(
        StorageFaultCase{"KeychainNotAvailable",
                         plat::keychain::statusError(plat::keychain::errSecNotAvailable),
                         std::nullopt, kQLKKeychainNotAvailable},
        StorageFaultCase{"KeychainLocked",
                         plat::keychain::statusError(plat::keychain::errSecInteractionNotAllowed),
                         std::nullopt, kQLKKeychainLocked},
        // SQLite's SQLITE_BUSY, SQLITE_READONLY and SQLITE_FULL.
        StorageFaultCase{"StoreLocked", std::nullopt,
                         qlkStorageError(plat::Error(plat::kSQLiteErrorDomain, 5)),
                         kQLKStoreLocked},
        StorageFaultCase{"StoreNotWritable", std::nullopt,
                         qlkStorageError(plat::Error(plat::kSQLiteErrorDomain, 8)),
                         kQLKStoreNotWritable},
        StorageFaultCase{"DiskFull", std::nullopt,
                         qlkStorageError(plat::Error(plat::kSQLiteErrorDomain, 13)), kQLKDiskFull}),
    [](const auto& info) { return info.param.name; });

// firstConnect is true until the first start. veltd's logs are reset once, even though the
// controller starts twice.
TEST_F(VpnController, FirstStartResetsVeltdLogsOnce) {
    start();
    EXPECT_TRUE(manager->firstConnect());
    manager->manualConnect();
    manager->stopVPN(kReasonManual);
    manager->manualConnect();
    EXPECT_EQ(daemon->logResets, 1);
    EXPECT_FALSE(manager->firstConnect());
}

// ---- Push failures ----

struct PushCase {
    std::string name;
    // Handed to the fake daemon in order, one per push; nullopt lets that push succeed.
    std::vector<std::optional<PushFailure>> pushes;
    // The error used to answer every refresh after the attempt's first one, that is, the
    // rebuild's.
    std::optional<plat::Error> rebuildRefreshError;
    // Also checked against the store's restarts: each rebuild deletes and restarts the store once.
    int deletes;
    int starts;
    std::int32_t status;
    std::size_t presented;
    std::vector<std::string> alerts;
};

class PushFailures : public VpnController, public ::testing::WithParamInterface<PushCase> {};

// The loop is bounded at five answers, so a controller that keeps asking for refreshes fails the
// counts instead of hanging the test.
TEST_P(PushFailures, RebuildTheStoreAtMostOncePerAttempt) {
    const auto& c = GetParam();
    start();
    daemon->pushResults.assign(c.pushes.begin(), c.pushes.end());
    ASSERT_TRUE(manager->manualConnect());
    complete();
    // Every refresh the attempt asks for is answered, as long as it asks (bounded).
    for (int i = 0; i < 5 && !store->updates.empty(); ++i) {
        complete(0, c.rebuildRefreshError);
    }
    advance(2.0);
    EXPECT_EQ(store->deletes, c.deletes);
    EXPECT_EQ(store->restarts, c.deletes);
    EXPECT_EQ(daemon->starts, c.starts);
    EXPECT_EQ(manager->vpnStatus(), c.status);
    EXPECT_EQ(screen->presented.size(), c.presented);
    EXPECT_EQ(notices->alerts, c.alerts);
    EXPECT_TRUE(store->updates.empty());
}

// The true flag marks a failure the controller may cure by rebuilding the store. The false flag in
// incurable() never leads to a rebuild (deletes 0 below).
PushFailure curable() {
    return {veltError(14), true};
}
PushFailure incurable() {
    return {plat::Error("VeltdLinkErrorDomain", 1), false};
}

// Worked cases. A curable failure followed by success rebuilds once, pushes again and starts
// (status 2). A second curable failure gets no second rebuild and is presented. A URL-domain error
// on the rebuild's refresh ends with the noRoute alert and nothing presented, while a storage
// error there is presented instead.
INSTANTIATE_TEST_SUITE_P(
    Controller, PushFailures,
    ::testing::Values(
        PushCase{"RebuiltStoreThenPushed", {curable(), std::nullopt}, std::nullopt, 1, 1, 2, 0, {}},
        PushCase{
            "SecondFailureEndsTheAttempt", {curable(), curable()}, std::nullopt, 1, 0, 0, 1, {}},
        PushCase{"UnreachableDaemonIsNotRebuilt", {incurable()}, std::nullopt, 0, 0, 0, 1, {}},
        PushCase{"FailedRebuildRefreshEndsWithNoRoute",
                 {curable()},
                 plat::Error("NSURLErrorDomain", -1009),
                 1,
                 0,
                 0,
                 0,
                 {"noRoute"}},
        // SQLite's SQLITE_FULL: the disk, not the network, is what the user must see.
        PushCase{"StorageFaultOfTheRebuildIsShownAsItself",
                 {curable()},
                 qlkStorageError(plat::Error(plat::kSQLiteErrorDomain, 13)),
                 1,
                 0,
                 0,
                 1,
                 {}}),
    [](const auto& info) { return info.param.name; });

// A push that fails for data the store or the keychain could not give is never "cured" by
// deleting the device: the attempt ends with the storage fault and the device stays.
TEST_F(VpnController, AStorageFaultBehindAFailedPushNeverDeletesTheDevice) {
    // fault runs after the attempt's own keychain check and before the pending refresh is
    // answered. push is what the fake daemon returns for the one push.
    struct Row {
        const char* name;
        std::function<void()> fault;
        PushFailure push;
        std::int64_t shown;
    };
    const auto sqlite = [](int code) { return plat::Error(plat::kSQLiteErrorDomain, code); };
    // In the last two rows the fault comes inside the push's own error. A raw SQLite-domain error
    // is expected to map to the same code as a wrapped one.
    const std::vector<Row> rows = {
        {"the keychain is locked",
         [this] {
             account->keychain =
                 plat::keychain::statusError(plat::keychain::errSecInteractionNotAllowed);
         },
         curable(), kQLKKeychainLocked},
        {"the store cannot be opened", [&] { store->fault = qlkStorageError(sqlite(5)); },
         curable(), kQLKStoreLocked},
        {"the push's own error is a storage fault", [] {},
         PushFailure{*qlkStorageError(sqlite(8)), true}, kQLKStoreNotWritable},
        {"the push's own error is a raw SQLite fault", [] {}, PushFailure{sqlite(13), true},
         kQLKDiskFull},
    };
    start();
    // All rows share one controller. Each row first clears the presented errors, the keychain
    // answer, the store fault and the push queue, so one row's state cannot reach the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        screen->presented.clear();
        account->keychain.reset();
        store->fault.reset();
        daemon->pushResults.assign({row.push});
        // The keychain turns bad after the attempt's first check, while the refresh runs.
        ASSERT_TRUE(manager->manualConnect());
        drain();
        row.fault();
        complete();
        advance(2.0);
        // Even though every row's push failure is marked curable, the store is neither deleted nor
        // restarted.
        EXPECT_EQ(store->deletes, 0);
        EXPECT_EQ(store->restarts, 0);
        EXPECT_TRUE(store->updates.empty()) << "no refresh to rebuild from";
        EXPECT_EQ(daemon->starts, 0);
        EXPECT_EQ(manager->vpnStatus(), kOff);
        ASSERT_EQ(screen->presented.size(), 1u);
        EXPECT_EQ(screen->presented[0].domain(), kQLKStorageErrorDomain);
        EXPECT_EQ(screen->presented[0].code(), row.shown);
        EXPECT_TRUE(notices->alerts.empty());
    }
}

// The disconnect arrives after the store was deleted for a rebuild, while the rebuild's refresh is
// still pending. Answering that refresh afterwards neither pushes again nor starts OpenVPN.
TEST_F(VpnController, DisconnectDuringTheRebuildEndsTheAttemptForGood) {
    start();
    daemon->pushResults.push_back(PushFailure{veltError(14), true});
    ASSERT_TRUE(manager->manualConnect());
    complete();
    ASSERT_EQ(store->deletes, 1);
    manager->manualDisconnect();
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->pushes, 1);
    EXPECT_EQ(daemon->starts, 0);
    EXPECT_EQ(manager->vpnStatus(), 0);
}

// An attempt whose device refresh never answers, first or in its one rebuild, ends with a time-out
// error at the connect deadline (counted from the attempt's start), and nothing of it goes on.
TEST_F(VpnController, AnAttemptThatCannotGetReadyEndsWithATimeOutAtTheDeadline) {
    // The deadline in seconds is taken from kConnectDeadline, so the test follows its value.
    const double deadline = std::chrono::duration<double>(QLNVPNManager::kConnectDeadline).count();
    struct Row {
        const char* name;
        bool pushFailsFirst;
    };
    start();
    // Both rows run on one controller. The pending updates are cleared so that a refresh left
    // hanging by the first row is never answered in the second.
    for (const Row row : {Row{"the refresh hangs", false}, Row{"the rebuild hangs", true}}) {
        SCOPED_TRACE(row.name);
        screen->presented.clear();
        store->updates.clear();
        const int pushes = daemon->pushes;
        if (row.pushFailsFirst) {
            daemon->pushResults.push_back(PushFailure{veltError(14), true});
        }
        ASSERT_TRUE(manager->manualConnect());
        if (row.pushFailsFirst) {
            // At 100 s the first refresh is answered; its push fails curably and the rebuild's
            // refresh is left hanging. The next advance stops one second short of the deadline
            // counted from the attempt's start, 100 + (D − 101) = D − 1, not from the rebuild.
            advance(100.0);
            complete();
            ASSERT_EQ(store->updates.size(), 1u) << "the rebuild's refresh";
            advance(deadline - 100.0 - 1.0);
        } else {
            advance(deadline - 1.0);
        }
        EXPECT_EQ(manager->vpnStatus(), kConnecting);
        EXPECT_TRUE(screen->presented.empty());
        // The last second reaches the deadline: the attempt turns off and exactly one time-out
        // error is presented.
        advance(1.0);
        EXPECT_EQ(manager->vpnStatus(), kOff);
        ASSERT_EQ(screen->presented.size(), 1u);
        EXPECT_EQ(screen->presented[0].domain(), plat::http::kURLErrorDomain);
        EXPECT_EQ(screen->presented[0].code(), plat::http::kURLErrorTimedOut);

        // The refresh answers at last: nothing is pushed or started for the ended attempt.
        const int pushesBefore = daemon->pushes;
        // The hanging refresh answers at last, for an attempt that has already ended.
        complete();
        advance(2.0);
        EXPECT_EQ(daemon->pushes, pushesBefore);
        EXPECT_EQ(daemon->starts, 0);
        EXPECT_EQ(manager->vpnStatus(), kOff);
        EXPECT_EQ(screen->presented.size(), 1u);
        // Across the whole row, only the rebuild row's failed first push counts.
        EXPECT_EQ(daemon->pushes, pushes + (row.pushFailsFirst ? 1 : 0));
    }
}

// Once OpenVPN was started, the deadline passing leaves the attempt at kConnecting.
TEST_F(VpnController, TheConnectDeadlineEndsNoAttemptThatStartedOpenVPNOrEndedOtherwise) {
    const double deadline = std::chrono::duration<double>(QLNVPNManager::kConnectDeadline).count();
    start();
    ASSERT_TRUE(manager->manualConnect());
    complete();
    advance(2.0);
    ASSERT_EQ(daemon->starts, 1);
    advance(deadline);
    EXPECT_EQ(manager->vpnStatus(), kConnecting);

    // A push that fails for good ends the attempt with its own error, and only that one.
    manager->manualDisconnect();
    // An incurable push failure ends this attempt with its own presented error. Passing the
    // deadline later adds no time-out error.
    daemon->pushResults.push_back(PushFailure{veltError(14), false});
    ASSERT_TRUE(manager->manualConnect());
    complete();
    ASSERT_EQ(screen->presented.size(), 1u);
    advance(deadline);
    EXPECT_EQ(screen->presented.size(), 1u);
    EXPECT_EQ(manager->vpnStatus(), kOff);
}

TEST_F(VpnController, EntryPointsWriteTheirTraceLines) {
    start();
    // A curable push failure sends the attempt through the rebuild path, so its trace lines are
    // written too.
    daemon->pushResults.push_back(PushFailure{veltError(14), true});
    manager->manualConnect();
    complete();
    manager->refresh();
    manager->terminate();
    for (const char* line :
         {"QLNVPNManager: initializeAll", "QLNVPNManager: refreshData",
          "QLNVPNManager: stopVPN:", "QLNVPNManager: manualConnect",
          "QLNVPNManager: startVPN:error:", "QLNVPNManager: finishStartingVPNWithCompletionBlock:",
          "QLNVPNManager: clearAccount", "QLNVPNManager: refresh:", "QLNVPNManager: terminate:"}) {
        // Each listed line must appear somewhere in the captured log; their order is not checked.
        EXPECT_TRUE(log.logged(line)) << line;
    }
}

// ---- Overlapping attempts ----

struct OverlapCase {
    std::string name;
    std::function<void(VpnController&)> scenario;
    int pushes;  // a superseded attempt never pushes after it was superseded
};

class OverlappingAttempts : public VpnController,
                            public ::testing::WithParamInterface<OverlapCase> {};

// Whatever the scenario leaves pending is answered, with at most five answers. The clock then
// moves in two 2.0 s steps, so a 2.0 s delay scheduled during the first step also comes due. The
// end state is exactly one start with status 2.
TEST_P(OverlappingAttempts, EndWithExactlyOneOpenVPNStart) {
    start();
    GetParam().scenario(*this);
    // Whatever is still outstanding is answered; then time passes well beyond every delay.
    for (int i = 0; i < 5 && !store->updates.empty(); ++i) {
        complete();
    }
    advance(2.0);
    advance(2.0);
    EXPECT_EQ(daemon->starts, 1);
    EXPECT_EQ(daemon->pushes, GetParam().pushes);
    EXPECT_EQ(manager->vpnStatus(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, OverlappingAttempts,
    ::testing::Values(
        // The certificate run inside the attempt's own refresh: the attempt pushes fresh data.
        OverlapCase{"CertificateRunDuringTheConnectRefresh",
                    [](VpnController& t) {
                        // The certificate notification arrives while the connect's own refresh is
                        // pending. The attempt continues with no stop and pushes once.
                        t.manager->manualConnect();
                        t.center.post(kVeltCoreDataChanged);
                        EXPECT_EQ(t.manager->vpnStatus(), 2);
                        EXPECT_EQ(t.daemon->resets, 0) << "no stop in the middle";
                    },
                    1},
        OverlapCase{"CertificateRunWhileOpenVPNIsAboutToStart",
                    [](VpnController& t) {
                        // The refresh was answered and OpenVPN's start is still delayed. The
                        // certificate run then causes a second push, yet only one start.
                        t.manager->manualConnect();
                        t.complete();
                        t.center.post(kVeltCoreDataChanged);
                    },
                    2},
        OverlapCase{"CertificateRunOnAProtectedNetworkDuringTheConnect",
                    [](VpnController& t) {
                        // Sets the fake policy's velted flag, the protected-network case of this
                        // scenario's name.
                        t.policy->velted = true;
                        t.manager->manualConnect();
                        t.center.post(kVeltCoreDataChanged);
                    },
                    1},
        OverlapCase{"NetworkChangeDuringTheDailyRefresh",
                    [](VpnController& t) {
                        t.policy->velted = true;
                        // The fake policy runs this callback when the controller hands it a
                        // network profile. Here it stops any running attempt for the network
                        // change and starts an automatic one.
                        t.policy->onSetCurrent = [&t] {
                            if (t.manager->vpnStatus() != 0) {
                                t.manager->stopVPN(kReasonNetworkChange);
                            }
                            t.manager->startVPN(kReasonAutomatic);
                        };
                        t.manager->refreshData();
                        // The network report arrives while the daily refresh from refreshData is
                        // still pending.
                        t.manager->networkManagerDidUpdateNetworkProfile(t.ethernet_.profile());
                    },
                    1},
        OverlapCase{"NetworkChangeDuringTheRefreshWhichEndsFirst",
                    [](VpnController& t) {
                        t.policy->velted = true;
                        t.policy->onSetCurrent = [&t] {
                            t.manager->stopVPN(kReasonNetworkChange);
                            t.manager->startVPN(kReasonAutomatic);
                        };
                        t.manager->refreshData();
                        t.manager->networkManagerDidUpdateNetworkProfile(t.ethernet_.profile());
                        t.complete(1);  // the network's attempt first, then the refresh
                    },
                    1},
        OverlapCase{"RegionChangeDuringTheConnectRefresh",
                    [](VpnController& t) {
                        t.manager->manualConnect();
                        // During the region-change pause the status reads 0. After 2.0 s of clock
                        // and a drain, a new attempt is at status 2 with connect reason 5.
                        t.center.post(kVeltTransporterSettingsChanged);
                        // The pause is a step of the loop, not a sleep: Off until it passes.
                        EXPECT_EQ(t.manager->vpnStatus(), 0);
                        t.clock->advance(plat::seconds(2.0));
                        t.drain();
                        EXPECT_EQ(t.manager->vpnStatus(), 2);
                        EXPECT_EQ(t.manager->connectReason(), 5);
                    },
                    1},
        OverlapCase{"RegionChangeWhileOpenVPNIsAboutToStart",
                    [](VpnController& t) {
                        t.manager->manualConnect();
                        t.complete();
                        t.center.post(kVeltTransporterSettingsChanged);
                        t.clock->advance(plat::seconds(2.0));
                        t.drain();
                        // The region change cancels the pending OpenVPN start, so its own refresh
                        // makes the second push before the single start.
                        EXPECT_EQ(t.daemon->starts, 0);
                    },
                    2},
        OverlapCase{"SecondClickWhileConnecting",
                    [](VpnController& t) {
                        // A second click while connecting adds no attempt: one push and one start.
                        t.manager->manualConnect();
                        t.manager->manualConnect();
                    },
                    1}),
    [](const auto& info) { return info.param.name; });

// A disconnect during the region-change pause cancels the start scheduled after it. The later
// advances and answers leave the status at 0, and the only start is the one from bringUp.
TEST_F(VpnController, ADisconnectDuringTheRegionChangePauseCancelsTheNewStart) {
    start();
    bringUp();
    center.post(kVeltTransporterSettingsChanged);
    EXPECT_EQ(manager->vpnStatus(), 0);
    manager->manualDisconnect();
    advance(3.0);
    for (int i = 0; i < 3 && !store->updates.empty(); ++i) {
        complete();
    }
    advance(3.0);
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_EQ(daemon->starts, 1) << "only the first connection's";
}

// While connected, a certificate run resets veltd once and moves straight to status 2, not 0.
// After the refresh and the delay, OpenVPN starts a second time with connection origin 1.
TEST_F(VpnController, CertificateRunWhileConnectedRestartsTheTunnelInsteadOfShowingOff) {
    start();
    bringUp();
    const int resets = daemon->resets;
    center.post(kVeltCoreDataChanged);  // not a protected network: the old code only set 0
    EXPECT_EQ(daemon->resets, resets + 1);
    EXPECT_EQ(manager->vpnStatus(), 2);
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->starts, 2);
    EXPECT_EQ(manager->connectionOrigin(), 1);
}

// Off on an unprotected network, a certificate run asks for no refresh, resets nothing and posts
// no notice.
TEST_F(VpnController, CertificateRunWhileOffAndUnprotectedChangesNothing) {
    start();
    center.post(kVeltCoreDataChanged);
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_TRUE(store->updates.empty());
    EXPECT_EQ(daemon->resets, 0);
    EXPECT_TRUE(notices->notices.empty());
}

// After a region change and its pause, the old run's closing report (kOff) leaves the new attempt
// at 2. The new run's own kConnected report then gives 5 with connect reason 5.
TEST_F(VpnController, LateReportsOfASupersededRunAreIgnored) {
    start();
    bringUp();
    center.post(kVeltTransporterSettingsChanged);
    ASSERT_EQ(manager->vpnStatus(), 0);
    advance(2.0);  // the pause of a region change
    ASSERT_EQ(manager->vpnStatus(), 2);
    report(kOff);  // the closing of the old run's management connection
    EXPECT_EQ(manager->vpnStatus(), 2);
    complete();
    advance(2.0);
    report(kConnected);
    EXPECT_EQ(manager->vpnStatus(), 5);
    EXPECT_EQ(manager->connectReason(), 5);
}

// ---- Origin and reasons ----

TEST_F(VpnController, ReconnectKeepsTheOriginOfTheConnection) {
    // Brought up as automatic. After a reconnect the connect reason reads 4, but
    // connectionOrigin() keeps 2.
    start();
    bringUp(M::kReasonAutomatic);
    report(kReconnecting);
    report(kConnected);
    EXPECT_EQ(manager->connectReason(), 4);
    EXPECT_EQ(manager->connectionOrigin(), 2);
    // The policy stops it as what it was started as, so veltd forgets the key material.
    const int resets = daemon->resets;
    // Stopping with the origin as the reason resets veltd once, unlike a stop for a network
    // change.
    manager->stopVPN(manager->connectionOrigin());
    EXPECT_EQ(daemon->resets, resets + 1);
}

// ---- Daily refresh ----

struct RefreshCase {
    std::string name;
    bool connectedBefore;
    bool signedIn;
    // Sets policy->velted for the case.
    bool protectedNetwork;
    // When false, the target is removed before the daily refresh answers.
    bool targetAfter;
    std::int32_t statusAfter;
    // OpenVPN starts counted after the daily refresh, not including the one from bringUp.
    int newStarts;
};

class DailyRefresh : public VpnController, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(DailyRefresh, RestartsWhatWasOnWhileSignedIn) {
    const auto& c = GetParam();
    start();
    if (c.connectedBefore) {
        bringUp();
    }
    account->credentials = c.signedIn;
    policy->velted = c.protectedNetwork;
    const int starts = daemon->starts;
    // Advancing 86400 s makes the daily refresh due, seen as status 7 and backgroundRefreshing().
    advance(86400.0);
    ASSERT_EQ(manager->vpnStatus(), 7);
    EXPECT_TRUE(manager->backgroundRefreshing());
    if (!c.targetAfter) {
        store->current.reset();
    }
    complete();
    EXPECT_FALSE(manager->backgroundRefreshing());
    // Follow-up refreshes are answered, at most three, before the OpenVPN delay runs.
    for (int i = 0; i < 3 && !store->updates.empty(); ++i) {
        complete();
    }
    advance(2.0);
    EXPECT_EQ(manager->vpnStatus(), c.statusAfter);
    EXPECT_EQ(daemon->starts - starts, c.newStarts);
    if (c.newStarts > 0 && c.connectedBefore) {
        // A connection that comes back after the daily refresh has origin 1.
        EXPECT_EQ(manager->connectionOrigin(), 1);
    }
}

// In these cases a start follows the refresh only while signed in and with a target, and only for
// a connection that was on or a protected network.
INSTANTIATE_TEST_SUITE_P(
    Controller, DailyRefresh,
    ::testing::Values(RefreshCase{"ManualConnectionComesBack", true, true, false, true, 2, 1},
                      RefreshCase{"SignedOutStaysOff", true, false, false, true, 0, 0},
                      RefreshCase{"OffAndUnprotectedStaysOff", false, true, false, true, 0, 0},
                      RefreshCase{"OffOnAProtectedNetworkConnects", false, true, true, true, 2, 1},
                      RefreshCase{"FailedFollowUpStartLeavesOff", false, true, true, false, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A disconnect while the daily refresh is pending stays off after the refresh answers. The single
// start is the one from bringUp.
TEST_F(VpnController, DisconnectDuringTheDailyRefreshStaysOff) {
    start();
    bringUp();
    advance(86400.0);
    ASSERT_EQ(manager->vpnStatus(), 7);
    manager->manualDisconnect();
    complete();
    advance(2.0);
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_FALSE(manager->backgroundRefreshing());
    EXPECT_TRUE(store->updates.empty());
    EXPECT_EQ(daemon->starts, 1);
}

// A second refreshData while one is pending adds no store update and no reset.
TEST_F(VpnController, SecondRefreshWhileOneIsInFlightDoesNothing) {
    start();
    manager->refreshData();
    const int resets = daemon->resets;
    manager->refreshData();
    EXPECT_EQ(store->updates.size(), 1u);
    EXPECT_EQ(daemon->resets, resets);
}

// A credentials change starts a refresh (status 7). Answering it with no credentials leaves the
// controller off.
TEST_F(VpnController, CredentialsChangeRefreshesAndDisconnects) {
    start();
    bringUp();
    account->credentials = false;
    center.post(kVeltCredentialsChangedNotification);
    EXPECT_EQ(manager->vpnStatus(), 7);
    complete();
    EXPECT_EQ(manager->vpnStatus(), 0);
}

// ---- veltd's callbacks ----

TEST_F(VpnController, VeltdStartFailurePresentsTheErrorAndEndsTheAttempt) {
    // veltd's start failure is presented with its own code and ends the attempt. The OpenVPN start
    // scheduled 2.0 s later never runs.
    start();
    manager->manualConnect();
    complete();
    manager->startVpnFailedWithError(veltError(5));
    EXPECT_EQ(manager->vpnStatus(), 0);
    ASSERT_EQ(screen->presented.size(), 1u);
    EXPECT_EQ(screen->presented[0].code(), 5);
    advance(2.0);
    EXPECT_EQ(daemon->starts, 0);

    // Without an error from veltd the failed Connect still says so.
    manager->manualConnect();
    // Without an error from veltd, a generic error with domain kVeltErrorDomain and code −1 is
    // presented.
    manager->startVpnFailedWithError(std::nullopt);
    EXPECT_EQ(manager->vpnStatus(), 0);
    ASSERT_EQ(screen->presented.size(), 2u);
    EXPECT_EQ(screen->presented[1].domain(), "kVeltErrorDomain");
    EXPECT_EQ(screen->presented[1].code(), -1);
    EXPECT_EQ(screen->presented[1].localizedDescription(), "Quillon encountered an unknown error.");
}

// An invalid anchor stops the connection, resets veltd once, posts one notice with disconnect
// reason 7 and presents the error's own code.
TEST_F(VpnController, InvalidAnchorStopsWithReason7AndPresentsTheError) {
    start();
    bringUp();
    notices->notices.clear();
    const int resets = daemon->resets;
    manager->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_EQ(daemon->resets, resets + 1);
    ASSERT_EQ(notices->notices.size(), 1u);
    EXPECT_EQ(notices->notices[0].disconnectReason, 7);
    ASSERT_EQ(screen->presented.size(), 1u);
    EXPECT_EQ(screen->presented[0].code(), 11);
}

// The fake daemon keeps one agent per OpenVPN start request. Reports from the first agent reach
// the controller after it was superseded.
TEST_F(VpnController, LateReportsOfASupersededStartLeaveTheNewerAttemptAlone) {
    start();
    bringUp();
    ASSERT_EQ(daemon->agents.size(), 1u);
    const auto superseded = daemon->agents[0];
    // The region changes: the running connection stops and, after the pause, a new attempt
    // refreshes the device.
    center.post(kVeltTransporterSettingsChanged);
    advance(2.0);
    ASSERT_EQ(manager->vpnStatus(), 2);
    notices->notices.clear();
    const int resets = daemon->resets;
    const auto lateReports = [&] {
        superseded->startVpnFailedWithError(veltError(5));
        superseded->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
    };
    lateReports();
    EXPECT_EQ(manager->vpnStatus(), 2);
    // Once the new attempt has asked for its own OpenVPN, the old reports are still not its own.
    complete();
    advance(2.0);
    ASSERT_EQ(daemon->agents.size(), 2u);
    lateReports();
    EXPECT_EQ(manager->vpnStatus(), 2);
    EXPECT_EQ(daemon->resets, resets);
    EXPECT_TRUE(screen->presented.empty());
    EXPECT_TRUE(notices->notices.empty());
    EXPECT_EQ(manager->connectReason(), 5);

    // The current attempt's own report ends it.
    daemon->agents[1]->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
    EXPECT_EQ(manager->vpnStatus(), 0);
    ASSERT_EQ(notices->notices.size(), 1u);
    EXPECT_EQ(notices->notices[0].disconnectReason, 7);
    ASSERT_EQ(screen->presented.size(), 1u);
}

// ---- Credentials path ----

struct CredentialsCase {
    std::string name;
    bool hasCredentials;
    bool authFailed;
    std::optional<QLKAccountStatus> fetched;  // the account-status answer, when asked
    bool fetchFails;
    CredentialsAnswer dialogAnswer;
    std::optional<QLKAccountStatus> held;
    bool stops;
    int dialogs;
    std::size_t notAuthorized;
    std::size_t networkErrors;
    bool opensSignUp;
};

class CredentialsPath : public VpnController,
                        public ::testing::WithParamInterface<CredentialsCase> {};

// When the case asks for it, an earlier authentication failure is reported first. OpenVPN's
// credentials request then runs, and up to three pending account-status fetches are answered with
// the case's result or a URL-domain error.
TEST_P(CredentialsPath, AnswersOpenVPNsRequest) {
    const auto& c = GetParam();
    start();
    bringUp();
    account->credentials = c.hasCredentials;
    account->held = c.held;
    screen->dialogAnswer = c.dialogAnswer;
    if (c.authFailed) {
        manager->vpnManagerDidReceiveError(*manager->openvpnManager(), veltError(2));
        ASSERT_TRUE(manager->authFailed());
    }
    manager->vpnManagerRequiresUsernamePassword(*manager->openvpnManager());
    for (int i = 0; i < 3 && !account->answers.empty(); ++i) {
        if (c.fetchFails) {
            account->answer(std::nullopt, plat::Error("NSURLErrorDomain", -1009));
        } else {
            account->answer(c.fetched, std::nullopt);
        }
    }
    // A stop ends at 0. Otherwise the connection brought up earlier stays at 5.
    EXPECT_EQ(manager->vpnStatus(), c.stops ? 0 : 5);
    EXPECT_EQ(screen->dialogs, c.dialogs);
    EXPECT_EQ(notices->notAuthorized.size(), c.notAuthorized);
    EXPECT_EQ(notices->networkErrors.size(), c.networkErrors);
    // An earlier authentication failure is cleared by any account-status answer and stays only
    // when the fetch failed.
    EXPECT_EQ(manager->authFailed(), c.fetchFails);
    if (c.opensSignUp) {
        ASSERT_EQ(screen->opened.size(), 1u);
        EXPECT_EQ(screen->opened[0], QLKVeltURL::veltSiteSignUpURL()->string());
    } else {
        EXPECT_TRUE(screen->opened.empty());
    }
    if (c.stops) {
        // After a stop, the last notice's disconnect reason is 0 and the device credentials are no
        // longer confirmed.
        EXPECT_EQ(notices->notices.back().disconnectReason, 0);
        EXPECT_FALSE(manager->deviceCredentialsConfirmed());
    }
}

const QLKAccountStatus kDisabled{"a@quillon.example", "1", true, true, false};
// The two statuses differ only in their fourth field. The disabled one leads to a stop with a
// not-authorized notice, the enabled one to none.
const QLKAccountStatus kEnabled{"a@quillon.example", "1", true, false, false};

// Stored credentials with no earlier failure answer without a dialog or a fetch. Without
// credentials, one dialog decides the outcome. After a failed authentication the fetched account
// status decides, and a failed fetch keeps the connection with one network-error notice.
INSTANTIATE_TEST_SUITE_P(
    Controller, CredentialsPath,
    ::testing::Values(
        CredentialsCase{"StoredCredentialsAnswerAtOnce", true, false, std::nullopt, false,
                        CredentialsAnswer::kCancelled, std::nullopt, false, 0, 0, 0, false},
        CredentialsCase{"DialogSignsIn", false, false, std::nullopt, false,
                        CredentialsAnswer::kSignedIn, std::nullopt, false, 1, 0, 0, false},
        CredentialsCase{"DialogCancelled", false, false, std::nullopt, false,
                        CredentialsAnswer::kCancelled, std::nullopt, true, 1, 0, 0, false},
        CredentialsCase{"DialogSignUp", false, false, std::nullopt, false,
                        CredentialsAnswer::kSignUp, std::nullopt, true, 1, 0, 0, true},
        CredentialsCase{"DialogNotAuthorizedShowsTheHeldStatus", false, false, std::nullopt, false,
                        CredentialsAnswer::kNotAuthorized, kDisabled, true, 1, 1, 0, false},
        CredentialsCase{"FailedVerificationOfADisabledAccount", true, true, kDisabled, false,
                        CredentialsAnswer::kCancelled, std::nullopt, true, 0, 1, 0, false},
        CredentialsCase{"FailedVerificationOfAnUsableAccount", true, true, kEnabled, false,
                        CredentialsAnswer::kCancelled, std::nullopt, false, 0, 0, 0, false},
        CredentialsCase{"FailedVerificationAndNoAnswer", true, true, std::nullopt, true,
                        CredentialsAnswer::kCancelled, std::nullopt, false, 0, 0, 1, false}),
    [](const auto& info) { return info.param.name; });

// ---- Captive portal ----

struct CaptivityCase {
    std::string name;
    // captivity is the reported value and was the previous one. stored is what networkCaptivity()
    // must read afterwards, and notices is the count of captive-portal notices.
    std::int32_t captivity;
    std::int32_t was;
    std::int32_t stored;
    int notices;
};

class CaptivityReports : public VpnController,
                         public ::testing::WithParamInterface<CaptivityCase> {};

TEST_P(CaptivityReports, AreStoredAndAnnounced) {
    start();
    const auto& c = GetParam();
    manager->captivePortalManagerReportsCaptivity(c.captivity, c.was);
    EXPECT_EQ(manager->networkCaptivity(), c.stored);
    EXPECT_EQ(notices->captivePortal, c.notices);
    EXPECT_EQ(manager->isBehindCaptivePortal(), c.stored == 2);
    EXPECT_EQ(manager->vpnStatus(), 0);
}

// Traced: (1, 0) is stored as 3 with no notice; (1, 3) is stored as 1; (2, 1) is stored as 2 with
// one notice and isBehindCaptivePortal() true; (3, 2) is stored as 3 with no notice.
INSTANTIATE_TEST_SUITE_P(Controller, CaptivityReports,
                         ::testing::Values(CaptivityCase{"UndeterminedRightAfterStartIsNoPortal", 1,
                                                         0, 3, 0},
                                           CaptivityCase{"UndeterminedLater", 1, 3, 1, 0},
                                           CaptivityCase{"PortalPresent", 2, 1, 2, 1},
                                           CaptivityCase{"PortalCleared", 3, 2, 3, 0}),
                         [](const auto& info) { return info.param.name; });

// While waiting on a portal, a report of 3 after 2 starts an attempt at status 2. Its refresh and
// delay then lead to one OpenVPN start.
TEST_F(VpnController, ClearedPortalWhileWaitingStartsTheConnection) {
    start();
    manager->setVpnStatus(kCaptivePortalWait);
    manager->captivePortalManagerReportsCaptivity(3, 2);
    EXPECT_EQ(manager->vpnStatus(), 2);
    complete();
    advance(2.0);
    EXPECT_EQ(daemon->starts, 1);
}

// A cancelled portal login while off resets nothing. Only in kCaptivePortalWait does it stop and
// reset veltd once.
TEST_F(VpnController, CancelledPortalLoginStopsOnlyWhileWaiting) {
    start();
    manager->captivePortalManagerDidCancelLogin();
    EXPECT_EQ(daemon->resets, 0);
    manager->setVpnStatus(kCaptivePortalWait);
    manager->captivePortalManagerDidCancelLogin();
    EXPECT_EQ(manager->vpnStatus(), 0);
    EXPECT_EQ(daemon->resets, 1);
}

// ---- Life cycle ----

TEST_F(VpnController, InitializeAllStartsMonitoringRefreshesAndObserves) {
    // initializeAll starts the policy's monitoring once and begins a refresh (status 7) with
    // disconnect reason 1. It also arms the fetch timer exactly kRefreshInterval ahead of the fake
    // clock.
    manager->initializeAll();
    EXPECT_EQ(policy->monitoring, 1);
    EXPECT_EQ(manager->vpnStatus(), 7);
    EXPECT_EQ(manager->disconnectReason(), 1);
    EXPECT_TRUE(manager->firstConnect());
    ASSERT_NE(manager->backgroundFetchTimer(), nullptr);
    EXPECT_EQ(manager->backgroundFetchTimer()->fireDate() - clock->now(),
              plat::Duration(M::kRefreshInterval));
    complete();
    // The network-settings notification is handed on to the policy once.
    center.post(kVeltNetworkSettingsChanged);
    EXPECT_EQ(policy->settingsChanges, 1);
    // A weak controller: once it is gone, neither timers nor notifications reach it.
    manager.reset();
    center.post(kVeltCoreDataChanged);
    advance(86400.0);
    EXPECT_TRUE(store->updates.empty());
}

TEST_F(VpnController, TerminateUnlocksAndClosesTheManagementServer) {
    start();
    // A locked profile reported through networkPolicyDidChange engages overvelt before the
    // connect.
    policy->locked = ethernet_.profile();
    manager->networkPolicyDidChange();
    ASSERT_TRUE(manager->isOverveltEngaged());
    manager->manualConnect();
    complete();
    ASSERT_TRUE(manager->openvpnManager()->managementSocketPath().has_value());
    // terminate releases the policy's lock, disengages overvelt and stops listening on the
    // management socket.
    manager->terminate();
    EXPECT_EQ(policy->locked, nullptr);
    EXPECT_FALSE(manager->isOverveltEngaged());
    EXPECT_FALSE(manager->openvpnManager()->managementSocketPath().has_value());
}

TEST_F(VpnController, NetworkReportsReachThePolicy) {
    start();
    // A detected profile is queued on the policy. An updated offline profile becomes current and
    // unreachable. refresh() reads policy->current again, which makes the server reachable.
    manager->networkManagerDidDetectNetworkProfile(offline_.profile());
    EXPECT_EQ(policy->pending.size(), 1u);
    manager->networkManagerDidUpdateNetworkProfile(offline_.profile());
    EXPECT_EQ(manager->currentNetworkProfile(), offline_.profile());
    EXPECT_FALSE(manager->isVPNServerReachable());
    policy->current = ethernet_.profile();
    manager->refresh();
    EXPECT_EQ(manager->currentNetworkProfile(), ethernet_.profile());
    EXPECT_TRUE(manager->isVPNServerReachable());
}

}  // namespace
}  // namespace velt::test
