// Synced preferences against the service emulator over HTTPS, with the device signed in through
// a real gnome-keyring and the defaults in a real file: operations and the service's answers
// (accepted, refused, server error, offline), what reaches the defaults, and pending operations
// across a restart.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "velt/DeviceCredentials.h"
#include "velt/VeltErrors.h"

namespace velt {
namespace {

using nlohmann::json;
using F = fixture::ServiceServer::Failure;

// Tests the synced-preferences manager against a local service emulator, with one account per
// test, a device signed in through the private keyring and defaults kept in a per-test file. SetUp
// logs the device in, then builds the manager, a Delegate and a notification observer, so every
// test starts with an empty queue and a known device ID. Tests queue operations with the manager's
// setters, run forceSyncForDevice through sync(), and check the queue, the emulator's stored
// preferences, the defaults, the delegate's records and the notifications. Restart tests stash the
// queue, destroy the manager and build a new one over a reread defaults file.
const std::string kPassword = "correct horse";
constexpr int kAccounts = 24;
const char* const kPrefsPath = "/api/client/account/prefs/";

std::string account(int n) {
    return "sync" + std::to_string(n) + "@quillon.example";
}

// One emulator for the process (the service address is fixed at first use), with an account of
// its own for each test, so tests never see each other's preferences.
struct World {
    // Holds the XDG data and config directories that World points the environment at, so keyring
    // and config files land in a throwaway tree.
    testsupport::TempDir home{"quillon-sync"};
    std::unique_ptr<fixture::ServiceEmulator> emulator;
    World() {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Every seeded account starts with trust-non-wifi-networks true and trusted-ssids
        // ["Home"], which is why a first sync brings those values back even when the test never
        // set them.
        json seed = {{"accounts", json::array()}};
        for (int n = 0; n < kAccounts; ++n) {
            seed["accounts"].push_back(
                {{"email", account(n)},
                 {"password", kPassword},
                 {"prefs", {{"trust-non-wifi-networks", true}, {"trusted-ssids", {"Home"}}}}});
        }
        // The emulator is created after the XDG variables are set, and its root URL and CA file
        // are exported only after it exists.
        emulator = std::make_unique<fixture::ServiceEmulator>(seed.dump());
        ::setenv("VELT_SERVICE_ROOT", emulator->rootURL().c_str(), 1);
        ::setenv("VELT_CA_FILE", emulator->caFile().c_str(), 1);
    }
};
// Set once by SetUpTestSuite; both the SyncedPrefs and SyncAnswers suites reach the same emulator
// through it.
World* world = nullptr;
// Index of the next unused seeded account; it only grows, so no two tests in the process share an
// account.
int nextAccount = 0;

// The agent's side: the token of the signed-in device only; records what it is told, and may
// veto keys or whole answers.
class Delegate : public QLKSyncedPrefsManagerDelegate {
  public:
    explicit Delegate(DeviceCredentials& c) : credentials(c) {}
    // Gives a token only for the device signed in during SetUp; any other device ID gets nullopt,
    // which the later tests rely on to see that device's operations dropped.
    std::optional<std::string> authTokenForDevice(const std::string& deviceID) override {
        return deviceID == credentials.deviceID() ? credentials.authToken() : std::nullopt;
    }
    // Setting allow to false makes the manager skip the whole answer, as
    // TheDelegateMayVetoAKeyOrTheWholeAnswer checks.
    bool managerShouldUpdateUserDefaults(QLKSyncedPrefsManager&) override { return allow; }
    std::optional<plat::Value> managerWillUpdateKey(QLKSyncedPrefsManager&, const std::string& key,
                                                    const plat::Value& value) override {
        // Returning nullopt for the vetoed key keeps that key's service value out of the defaults
        // while the other keys still go through.
        return key == veto ? std::nullopt : std::optional(value);
    }
    void managerDidUpdateKey(QLKSyncedPrefsManager&, const std::string& key,
                             const plat::Value&) override {
        updated.push_back(key);
    }
    void managerDidUpdateDefaults(QLKSyncedPrefsManager&,
                                  const std::vector<std::string>& keys) override {
        // Counts the answers that reached the defaults and keeps only the key list from the last
        // one.
        ++answers;
        changed = keys;
    }

    DeviceCredentials& credentials;
    bool allow = true;
    std::string veto;
    std::vector<std::string> updated;
    std::vector<std::string> changed;
    int answers = 0;
};

class SyncedPrefs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A function-local static, so the emulator is built on the first suite's setup and lives
        // until the process exits, shared by every suite.
        static World theWorld;
        world = &theWorld;
    }

    void SetUp() override {
        plat::RunLoop::main();
        // The keyring is wiped so no credentials from an earlier test are still there when this
        // test logs in.
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
        ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
        // Fails once more tests have run than the kAccounts seeded accounts.
        ASSERT_LT(nextAccount, kAccounts);
        email = account(nextAccount++);
        // Drops failures scripted by an earlier test so this one starts against a service that
        // accepts requests.
        world->emulator->server().clearScripts();
        credentials = std::make_unique<DeviceCredentials>("Quillon ID", "Quillon Token");
        accounts = std::make_unique<QLKAccountManager>(center);
        api = std::make_unique<QLKAPIManager>(QLKAPIManager::Dependencies{
            credentials.get(), &QLKHTTPSession::qlkSession(), accounts.get(),
            [] { return std::optional<std::string>("stable-sync"); }, nullptr});
        bool done = false;
        // Login is asynchronous; the main loop runs until its callback fires, and only then do the
        // credentials hold a device ID to read.
        api->loginWithEmail(email, kPassword, [&](auto, auto error) {
            EXPECT_EQ(error, std::nullopt);
            done = true;
        });
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }));
        ASSERT_TRUE(credentials->hasCredentials());
        deviceID = *credentials->deviceID();
        // A new UserDefaults on the per-test directory, so each test starts with no stored
        // defaults and the restart tests can reread the same file.
        defaults = std::make_unique<plat::UserDefaults>(defaultsPath());
        delegate = std::make_shared<Delegate>(*credentials);
        manager = makeManager();
        // The observer is registered after the manager exists, so it can check that every
        // notification names this manager; an answer without the changed-keys entry is recorded as
        // an empty Value.
        notes = center.addObserver(kDidSyncDefaultsNotification, nullptr, [&](const auto& n) {
            EXPECT_EQ(n.object, manager.get());
            const auto keys = n.userInfo.find(kChangedDefaultsKeys);
            notified.push_back(keys != n.userInfo.end() ? keys->second : plat::Value());
        });
    }
    void TearDown() override { credentials->synchronize(); }

    std::string defaultsPath() const { return dir / "defaults.json"; }
    // Used both by SetUp and by the restart tests, so a rebuilt manager gets the same dependencies
    // and default mappings as the first one.
    std::unique_ptr<QLKSyncedPrefsManager> makeManager() {
        auto made = std::make_unique<QLKSyncedPrefsManager>(QLKSyncedPrefsManager::Dependencies{
            defaults.get(), credentials.get(), &QLKHTTPSession::qlkSession(), &center});
        made->addDefaultPrefMappings();
        return made;
    }

    struct Outcome {
        bool done = false;
        std::optional<plat::Error> error;
    };
    // Runs the main loop until the completion fires. EXPECT is used because an ASSERT cannot sit
    // in a function that returns a value; on timeout the Outcome comes back with done false and no
    // error.
    Outcome sync() {
        Outcome outcome;
        manager->forceSyncForDevice(deviceID, [&](std::optional<plat::Error> error) {
            outcome.done = true;
            outcome.error = std::move(error);
        });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome.done; }));
        return outcome;
    }
    json service() const { return json::parse(world->emulator->preferences(email)); }
    // Counts the queued operations of the signed-in device only, giving 0 when the manager holds
    // no entry for it.
    std::size_t pending() const {
        const auto all = manager->pendingUpdates();
        const auto it = all.find(deviceID);
        return it == all.end() ? 0 : it->second.size();
    }

    testsupport::TempDir dir{"quillon-sync-defaults"};
    plat::NotificationCenter center;
    std::string email;
    std::string deviceID;
    std::unique_ptr<DeviceCredentials> credentials;
    std::unique_ptr<QLKAccountManager> accounts;
    std::unique_ptr<QLKAPIManager> api;
    std::unique_ptr<plat::UserDefaults> defaults;
    std::shared_ptr<Delegate> delegate;
    std::unique_ptr<QLKSyncedPrefsManager> manager;
    plat::NotificationCenter::Token notes;
    std::vector<plat::Value> notified;
};

TEST_F(SyncedPrefs, SetterQueuesOneOperationAndOnlyTheServicesAnswerChangesTheDefaults) {
    manager->setDelegate(delegate);
    manager->setTrustWifi(true);
    // The setter only queues one operation for this device; the defaults and the trustWifi getter
    // stay unchanged until the service answers.
    const auto queued = manager->pendingUpdates().at(deviceID);
    ASSERT_EQ(queued.size(), 1u);
    const plat::Value& op = queued[0];
    EXPECT_EQ(*op.find("op"), plat::Value("set"));
    EXPECT_EQ(*op.find("identifier"), plat::Value("trust-password-protected-wifi"));
    EXPECT_EQ(*op.find("value"), plat::Value(true));
    const auto now = QLKClientSyncOperation::timestamp(std::chrono::system_clock::now());
    // The operation's time must fall within 5 timestamp units of the current time computed in the
    // same way.
    EXPECT_NEAR(static_cast<double>(*op.find("time")->asInt()), now, 5);
    EXPECT_FALSE(defaults->objectForKey(kDefaultTrustWiFiWithPassword));
    EXPECT_FALSE(manager->trustWifi());

    // After a successful sync the queue is empty and the defaults hold the service's full answer,
    // including values this test never set.
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(service()["trust-password-protected-wifi"], true);
    EXPECT_TRUE(manager->trustWifi());
    EXPECT_TRUE(manager->trustEthernet());  // the service's other values came with the answer
    EXPECT_EQ(manager->trustedNetworks(), std::vector<std::string>{"Home"});
    // In this answer trust-non-WiFi, trust-WiFi-with-password and the trusted names are all new to
    // the empty defaults, so all three are expected, in this order, in the delegate's changed
    // list, in its per-key updates and in the single notification.
    const std::vector<std::string> changed{kDefaultTrustNonWiFi, kDefaultTrustWiFiWithPassword,
                                           kDefaultTrustedWiFiNetworkNames};
    EXPECT_EQ(delegate->changed, changed);
    EXPECT_EQ(delegate->updated, changed);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], plat::Value(plat::Value::Array(changed.begin(), changed.end())));
    // The request as sent: the form's two fields.
    const auto sent = world->emulator->server().requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_NE(sent.body.find("device_time="), std::string::npos);
    EXPECT_NE(sent.body.find("operations="), std::string::npos);
}

struct Answer {
    std::string name;
    std::optional<F> failure;
    // errorDomain is empty for rows where the sync is expected to succeed; errorCode 0 leaves the
    // code unchecked, as in the Offline row.
    std::string errorDomain;  // empty: no error
    std::int64_t errorCode;
    // Whether the two queued operations should still be pending after the scripted answer.
    bool kept;
};

class SyncAnswers : public SyncedPrefs, public ::testing::WithParamInterface<Answer> {};

TEST_P(SyncAnswers, OperationsAreKeptOrDroppedByTheAnswer) {
    const Answer& row = GetParam();
    manager->setDelegate(delegate);
    manager->setOverveltEnabled(true);
    // Two operations are queued here, one set and one trusted name, so a row that keeps them
    // expects pending() to be 2.
    manager->trustNetworkWithSSID("Cafe");
    // Only rows with a failure script one; the Accepted row runs against the normal emulator.
    if (row.failure) {
        world->emulator->server().script("POST", kPrefsPath, *row.failure);
    }
    const Outcome outcome = sync();
    if (row.errorDomain.empty()) {
        EXPECT_EQ(outcome.error, std::nullopt);
    } else {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), row.errorDomain);
        if (row.errorCode != 0) {
            EXPECT_EQ(outcome.error->code(), row.errorCode);
        }
        // A failed sync changes no default and tells nobody.
        EXPECT_FALSE(defaults->objectForKey(kDefaultOvervelt));
        EXPECT_TRUE(notified.empty());
        EXPECT_EQ(delegate->answers, 0);
    }
    // The expected table says 422 and 401 refusals drop the operations, while 503, 500 and offline
    // failures keep them for a later sync.
    EXPECT_EQ(pending(), row.kept ? 2u : 0u);
    if (row.kept) {
        // The next sync, with the service back, sends them.
        world->emulator->server().clearScripts();
        ASSERT_EQ(sync().error, std::nullopt);
        EXPECT_EQ(pending(), 0u);
        EXPECT_EQ(service()["overvelt"], true);
        // The seeded "Home" plus the "Cafe" queued above, which shows the kept add operation was
        // applied after the retry.
        EXPECT_EQ(service()["trusted-ssids"], json({"Home", "Cafe"}));
        EXPECT_EQ(defaults->objectForKey(kDefaultOvervelt), plat::Value(true));
    }
}

// Each row's name becomes the test name through the last argument.
INSTANTIATE_TEST_SUITE_P(
    SyncedPrefs, SyncAnswers,
    ::testing::Values(Answer{"Accepted", std::nullopt, "", 0, false},
                      Answer{"RefusedWith422", F{422, R"({"errors":{}})"}, HTTPErrorDomain, 422,
                             false},
                      Answer{"RefusedWith401", F{401, "{}"}, HTTPErrorDomain, 401, false},
                      Answer{"ServerErrorWith503", F{503, "{}"}, HTTPErrorDomain, 503, true},
                      Answer{"ServerErrorWith500", F{500, "{}"}, HTTPErrorDomain, 500, true},
                      Answer{"Offline", F{0, "", false, true}, "NSURLErrorDomain", 0, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncedPrefs, RevokingQueuesAnAddThenADeleteAndAnswersAreComparedAsSets) {
    manager->setDelegate(delegate);
    // The defaults already list "Home", so revoking it has a name to remove.
    defaults->setObject(plat::Value::Array{"Home"}, kDefaultTrustedWiFiNetworkNames);
    // The test expects an add followed by a del carrying "Home", both sent in order in one sync.
    manager->revokeTrustOfNetworkWithSSID("Home");
    const auto queued = manager->pendingUpdates().at(deviceID);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(*queued[0].find("op"), plat::Value("add"));
    EXPECT_EQ(*queued[1].find("op"), plat::Value("del"));
    EXPECT_EQ(*queued[1].find("value"), plat::Value("Home"));
    ASSERT_EQ(sync().error, std::nullopt);
    // After the sync the service's list is empty and the trusted networks read from the defaults
    // are empty too.
    EXPECT_EQ(service()["trusted-ssids"], json::array());
    EXPECT_TRUE(manager->trustedNetworks().empty());

    // The same names in another order, one repeated: nothing changes, the notification still comes.
    defaults->setObject(plat::Value::Array{"A", "B"}, kDefaultTrustedWiFiNetworkNames);
    // Both values now equal what the service will send back, so the next answer should change no
    // key.
    defaults->setObject(true, kDefaultTrustNonWiFi);
    // The service holds the same names in another order with "B" repeated; the test expects the
    // defaults to stay ["A", "B"] and the notification to carry an empty list of changed keys.
    ASSERT_TRUE(world->emulator->setPreference(email, "trusted-ssids", R"(["B", "A", "B"])"));
    notified.clear();
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_EQ(manager->trustedNetworks(), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], plat::Value(plat::Value::Array{}));
}

TEST_F(SyncedPrefs, ServiceValuesOfTheWrongTypeAreSkippedAndLogged) {
    testsupport::ScopedLogCapture capture;
    manager->setDelegate(delegate);
    // Three values below have the wrong JSON type (a string for a boolean, a number inside the
    // names list, a number for overvelt); the unknown key is the fourth odd entry but must not add
    // to the warning count.
    ASSERT_TRUE(world->emulator->setPreference(email, "trust-cellular-networks", R"("yes")"));
    ASSERT_TRUE(world->emulator->setPreference(email, "trusted-ssids", R"(["Home", 7])"));
    ASSERT_TRUE(world->emulator->setPreference(email, "overvelt", "1"));
    ASSERT_TRUE(world->emulator->setPreference(email, "autoconnect-on-untrusted-osx", "true"));
    ASSERT_TRUE(world->emulator->setPreference(email, "not-a-known-setting", "true"));
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_FALSE(defaults->objectForKey(kDefaultTrustCellular));
    EXPECT_FALSE(defaults->objectForKey(kDefaultTrustedWiFiNetworkNames));
    EXPECT_FALSE(defaults->objectForKey(kDefaultOvervelt));
    EXPECT_EQ(defaults->objectForKey(kDefaultAutoconnectOnUntrusted), plat::Value(true));
    EXPECT_EQ(defaults->objectForKey(kDefaultTrustNonWiFi), plat::Value(true));
    int warnings = 0;
    for (const auto& record : capture.sink().records()) {
        warnings += record.message.find("wrong type") != std::string::npos;
    }
    // Exactly one "wrong type" record for each of the three mistyped values; the unknown key
    // produces none.
    EXPECT_EQ(warnings, 3);
    // Only the two well-typed keys reach the defaults: autoconnect set above, and trust-non-WiFi
    // from the seed.
    EXPECT_EQ(delegate->changed,
              (std::vector<std::string>{kDefaultAutoconnectOnUntrusted, kDefaultTrustNonWiFi}));
}

TEST_F(SyncedPrefs, TheDelegateMayVetoAKeyOrTheWholeAnswer) {
    manager->setDelegate(delegate);
    // The veto names one key, so that key stays out of the defaults while the trusted names from
    // the same answer are still written.
    delegate->veto = kDefaultTrustNonWiFi;
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_FALSE(defaults->objectForKey(kDefaultTrustNonWiFi));
    EXPECT_TRUE(defaults->objectForKey(kDefaultTrustedWiFiNetworkNames));
    // With allow false the whole answer is skipped: the vetoed key is still unset and no
    // notification is posted.
    delegate->allow = false;
    delegate->veto.clear();
    notified.clear();
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_FALSE(defaults->objectForKey(kDefaultTrustNonWiFi));
    EXPECT_TRUE(notified.empty());
}

TEST_F(SyncedPrefs, AnOperationQueuedDuringASyncStaysPending) {
    manager->setDelegate(delegate);
    manager->setTrustWifi(true);
    // The two identical operations must be kept as two entries rather than merged.
    manager->setTrustWifi(true);  // equal operations stay apart
    Outcome outcome;
    manager->forceSyncForDevice(deviceID, [&](auto error) {
        outcome.done = true;
        outcome.error = std::move(error);
    });
    // Queued after forceSyncForDevice returns but before its answer is handled, so this operation
    // must not be part of the request.
    manager->setAutoConnect(true);  // the request has left; its answer comes on the main loop
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return outcome.done; }));
    ASSERT_EQ(outcome.error, std::nullopt);
    const auto left = manager->pendingUpdates().at(deviceID);
    // Both trust-WiFi operations were sent and removed; only the autoconnect one queued mid-sync
    // remains.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left[0].find("identifier"), plat::Value("autoconnect-on-untrusted-osx"));
}

TEST_F(SyncedPrefs, PendingOperationsSurviveARestartUntilADelegateCanSendThem) {
    manager->setDelegate(delegate);
    manager->setTrustEthernet(false);
    manager->trustNetworkWithSSID("Library");
    // A 503 keeps both operations queued, so there is something to stash.
    world->emulator->server().script("POST", kPrefsPath, F{503, "{}"});
    ASSERT_TRUE(sync().error);
    // Stashing moves the queue into the defaults and leaves the manager's own queue empty.
    manager->stashPendingUpdates();
    EXPECT_TRUE(manager->pendingUpdates().empty());
    manager.reset();

    // The next run: defaults read back from the file; the manager restores the stash and its
    // start-up flush, before any delegate exists, keeps the operations.
    world->emulator->server().clearScripts();
    // Counts requests so far, so that a request sent by the new manager's start-up flush would
    // show.
    const std::size_t requests = world->emulator->server().requestCount();
    defaults = std::make_unique<plat::UserDefaults>(defaultsPath());
    manager = makeManager();
    // The new manager takes the stash out of the defaults on construction and restores it into its
    // queue.
    EXPECT_FALSE(defaults->objectForKey(kPendingSyncedPrefUpdatesKey));
    EXPECT_EQ(pending(), 2u);
    // Runs the main loop for 100 ms with no exit condition, giving any start-up request time to
    // reach the emulator.
    fixture::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(world->emulator->server().requestCount(), requests);

    manager->setDelegate(delegate);
    ASSERT_EQ(sync().error, std::nullopt);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(service()["trust-non-wifi-networks"], false);
    // The queued "Library" is added to the seeded "Home", and the defaults take the service's
    // answer.
    EXPECT_EQ(service()["trusted-ssids"], json({"Home", "Library"}));
    EXPECT_EQ(defaults->objectForKey(kDefaultTrustNonWiFi), plat::Value(false));
}

TEST_F(SyncedPrefs, StashedOperationsOfADeviceNoLongerSignedInGoOnceADelegateIsSet) {
    // Queues an operation for a device that has no token in the Delegate, beside one for the
    // signed-in device.
    manager->setObject(true, kDefaultTrustCellular, "signed-out-device");
    manager->setTrustWifi(true);
    manager->stashPendingUpdates();
    manager.reset();

    // The next run: both devices' operations are restored and kept while there is no delegate.
    defaults = std::make_unique<plat::UserDefaults>(defaultsPath());
    manager = makeManager();
    EXPECT_EQ(manager->pendingUpdates().count("signed-out-device"), 1u);
    EXPECT_EQ(pending(), 1u);
    // The agent's delegate has no token for the other device: its operations can never be sent.
    manager->setDelegate(delegate);
    // Once a delegate is set, the operations of the device it gives no token for are dropped,
    // while the signed-in device's stay.
    EXPECT_EQ(manager->pendingUpdates().count("signed-out-device"), 0u);
    EXPECT_EQ(pending(), 1u);

    // So the next quit does not stash them again.
    manager->stashPendingUpdates();
    // The stash written now holds only the signed-in device, so the dropped operations do not come
    // back on the next start.
    const auto stash = defaults->objectForKey(kPendingSyncedPrefUpdatesKey);
    ASSERT_TRUE(stash && stash->asDict());
    EXPECT_EQ(stash->asDict()->count("signed-out-device"), 0u);
    EXPECT_EQ(stash->asDict()->count(deviceID), 1u);
}

TEST_F(SyncedPrefs, RestoringAppendsEachDevicesStashAfterWhatIsPending) {
    // device-a already has one queued operation before the restore, so the order of the merged
    // list can be checked.
    manager->setObject(true, kDefaultTrustCellular, "device-a");
    const auto stashed = [](const char* identifier) {
        return plat::Value(QLKClientSyncOperation::setObject(true, identifier));
    };
    // A stash with three devices: device-a and device-b hold lists of operations, device-c holds a
    // string in place of a list.
    defaults->setObject(
        plat::Value::Dict{{"device-a", plat::Value::Array{stashed("one")}},
                          {"device-b", plat::Value::Array{stashed("two"), stashed("three")}},
                          {"device-c", "not a list"}},
        kPendingSyncedPrefUpdatesKey);
    manager->restorePendingUpdates();
    const auto all = manager->pendingUpdates();
    // Only device-a and device-b come out; device-c's entry, not being a list, is not restored.
    ASSERT_EQ(all.size(), 2u);
    auto identifiers = [&](const std::string& device) {
        std::vector<std::string> ids;
        for (const auto& op : all.at(device)) {
            ids.push_back(*op.find("identifier")->asString());
        }
        return ids;
    };
    // The stashed "one" comes after device-a's already queued operation, not before it.
    EXPECT_EQ(identifiers("device-a"),
              (std::vector<std::string>{"trust-cellular-networks", "one"}));
    EXPECT_EQ(identifiers("device-b"), (std::vector<std::string>{"two", "three"}));
    // Restoring also removes the stash key from the defaults.
    EXPECT_FALSE(defaults->objectForKey(kPendingSyncedPrefUpdatesKey));
}

TEST_F(SyncedPrefs, WithoutATokenOperationsAreDroppedAndWithoutSignInNothingIsQueued) {
    // No delegate yet: kept, and the caller hears why nothing was sent.
    manager->setObject(true, kDefaultTrustCellular, "another-device");
    Outcome outcome;
    // With no delegate there is no token to send with, so the completion fires at once with a 401
    // error, before any main-loop turn, and the operation stays queued.
    manager->forceSyncForDevice("another-device", [&](auto error) {
        outcome.done = true;
        outcome.error = std::move(error);
    });
    ASSERT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), 401);
    EXPECT_EQ(manager->pendingUpdates().count("another-device"), 1u);
    // A delegate with no token for that device: dropped.
    manager->setDelegate(delegate);
    // Now the delegate gives no token for another-device, so flushing drops its operations.
    manager->flushPendingUpdates();
    EXPECT_EQ(manager->pendingUpdates().count("another-device"), 0u);

    // Keys without a mapping, and setters while signed out, queue nothing.
    manager->setObject(true, kDefaultExperimentalMode, deviceID);
    EXPECT_FALSE(manager->isSynced(kDefaultExperimentalMode));
    // With the credentials cleared no device is signed in, and setters are expected to queue
    // nothing.
    credentials->clear();
    manager->setTrustWifi(true);
    manager->trustNetworkWithSSID("Cafe");
    EXPECT_TRUE(manager->pendingUpdates().empty());
    manager->setOverVeltEnabled(true);
    // The setter still changes what the getter reports while signed out, even though no operation
    // is queued.
    EXPECT_TRUE(manager->overVeltEnabled());
    EXPECT_TRUE(manager->pendingUpdates().empty());
}

}  // namespace
}  // namespace velt
