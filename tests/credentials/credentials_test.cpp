// The keychain helpers and the device credentials against a real gnome-keyring in a private
// session bus: one item per account after every save, a failed save that keeps the old value,
// and the final keychain contents when sets, clears and the start-up load race.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/DeviceCredentials.h"
#include "velt/SimpleKeychain.h"

namespace velt {
namespace {

using plat::keychain::Attributes;
using plat::keychain::ItemClass;
using plat::keychain::SecretStore;

const std::string kOwnGroup = "ZR8KT3XW5P.com.example.test";

using Status = plat::keychain::Status;

// Forwards to the real store; can run a hook right before a search or a write reaches it.
class HookedStore final : public SecretStore {
  public:
    explicit HookedStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    Status search(const AttributeMap& match, std::vector<Stored>* out) override {
        if (beforeSearch) {
            beforeSearch(match);
        }
        ++searches;
        return inner_->search(match, out);
    }
    Status find(const AttributeMap& match) override {
        ++finds;
        return inner_->find(match);
    }
    Status store(const AttributeMap& attributes, const std::string& label,
                 const plat::keychain::Data& secret) override {
        ++stores;
        if (beforeStore) {
            beforeStore();
        }
        return inner_->store(attributes, label, secret);
    }
    Status clear(const AttributeMap& match) override {
        if (beforeClear) {
            beforeClear(match);
        }
        ++clears;
        return inner_->clear(match);
    }
    std::function<void()> beforeStore;
    std::function<void(const AttributeMap&)> beforeSearch;
    std::function<void(const AttributeMap&)> beforeClear;
    int stores = 0;
    std::atomic<int> clears{0};
    // Searches that got past the hook.
    std::atomic<int> searches{0};
    std::atomic<int> finds{0};

  private:
    std::shared_ptr<SecretStore> inner_;
};

class KeychainFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::RunLoop::main();
        ASSERT_TRUE(keyring.ready());
        ASSERT_TRUE(keyring.wipe());
        store = std::make_shared<HookedStore>(plat::keychain::makeSecretServiceStore());
        SimpleKeychain::setKeychain(std::make_shared<plat::Keychain>(
            store, std::vector<std::string>{kOwnGroup, kDefaultKeychainSharedAccessName}));
    }
    void TearDown() override {
        drainMainQueue();
        SimpleKeychain::setKeychain(nullptr);
    }

    // Delivers what was posted to the main queue so far (announcements of finished objects).
    static void drainMainQueue() {
        for (int round = 0; round < 100 && plat::RunLoop::main().runOnce(); ++round) {
        }
    }

    // Every item of `account`, as (group, text).
    std::vector<std::pair<std::string, std::string>> items(const std::string& account) {
        Attributes query;
        query.itemClass = ItemClass::GenericPassword;
        query.account = account;
        std::vector<plat::keychain::Item> found;
        SimpleKeychain::keychain()->copyMatching(query, &found, 0);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : found) {
            out.emplace_back(item.attributes.accessGroup.value_or(""),
                             std::string(item.data.begin(), item.data.end()));
        }
        return out;
    }

    // What a process started now finds: the values a new credentials object loads.
    static std::pair<std::optional<std::string>, std::optional<std::string>> loadedAfterRestart() {
        DeviceCredentials fresh("T ID", "T Token");
        fresh.synchronize();
        drainMainQueue();  // its announcement is no concern of the caller's observers
        return {fresh.deviceID(), fresh.authToken()};
    }

    testsupport::PrivateKeyring& keyring = testsupport::PrivateKeyring::shared();
    std::shared_ptr<HookedStore> store;
};

using Items = std::vector<std::pair<std::string, std::string>>;

TEST_F(KeychainFixture, EverySaveLeavesOneItemInTheChosenGroup) {
    ASSERT_TRUE(SimpleKeychain::save("one", "acct", std::nullopt, true));
    EXPECT_EQ(items("acct"), (Items{{kDefaultKeychainSharedAccessName, "one"}}));
    // A private save removes the shared copy, and the other way round.
    ASSERT_TRUE(SimpleKeychain::save("two", "acct", std::nullopt, false));
    EXPECT_EQ(items("acct"), (Items{{kOwnGroup, "two"}}));
    EXPECT_EQ(SimpleKeychain::load("acct", true), std::nullopt);
    EXPECT_EQ(SimpleKeychain::load("acct", false), "two");
    ASSERT_TRUE(SimpleKeychain::save("three", "acct", std::nullopt, true));
    EXPECT_EQ(items("acct"), (Items{{kDefaultKeychainSharedAccessName, "three"}}));
    EXPECT_EQ(SimpleKeychain::load("acct", true), "three");

    EXPECT_TRUE(SimpleKeychain::remove("acct"));
    EXPECT_FALSE(SimpleKeychain::remove("acct"));
    EXPECT_EQ(SimpleKeychain::load("acct", false), std::nullopt);
}

TEST_F(KeychainFixture, OnlyTheExactTextTrueReadsAsYes) {
    struct Row {
        const char* stored;
        bool expected;
    };
    for (const Row& row : {Row{"true", true}, Row{"TRUE", false}, Row{"1", false},
                           Row{"false", false}, Row{"true ", false}}) {
        ASSERT_TRUE(SimpleKeychain::save(row.stored, "flag", std::nullopt, false));
        EXPECT_EQ(SimpleKeychain::loadBool("flag"), row.expected) << row.stored;
    }
    ASSERT_TRUE(SimpleKeychain::saveBool(true, "flag", std::nullopt));
    EXPECT_TRUE(SimpleKeychain::loadBool("flag"));
    EXPECT_TRUE(SimpleKeychain::removeBool("flag"));
    EXPECT_FALSE(SimpleKeychain::loadBool("flag"));
}

TEST_F(KeychainFixture, ASaveThatFailsWhenTheDaemonDiesKeepsTheStoredCredential) {
    ASSERT_TRUE(SimpleKeychain::save("token-1", "Quillon Token", std::nullopt, true));
    store->beforeStore = [&] { keyring.killDaemon(); };
    EXPECT_FALSE(SimpleKeychain::save("token-2", "Quillon Token", std::nullopt, false));
    store->beforeStore = nullptr;
    ASSERT_TRUE(keyring.startDaemon());
    EXPECT_EQ(items("Quillon Token"), (Items{{kDefaultKeychainSharedAccessName, "token-1"}}));
}

// ---- Device credentials: sequences and what the keychain holds afterwards ----

struct Race {
    const char* name;
    // Seeded in the keychain before the credentials object exists.
    std::optional<std::pair<std::string, std::string>> seeded;
    std::function<void(DeviceCredentials&)> steps;
    std::optional<std::string> deviceID;
    std::optional<std::string> authToken;
    // What a process started afterwards loads.
    std::optional<std::string> storedDeviceID;
    std::optional<std::string> storedAuthToken;
    // Notifications: at least, at most (a load that runs before a set may add its own).
    int minNotifications;
    int maxNotifications;
};

class CredentialRace : public KeychainFixture, public ::testing::WithParamInterface<Race> {};

TEST_P(CredentialRace, TheLastValuesSetWinInMemoryAndInTheKeychain) {
    const Race& race = GetParam();
    if (race.seeded) {
        ASSERT_TRUE(SimpleKeychain::save(race.seeded->first, "T ID", std::nullopt, true));
        ASSERT_TRUE(SimpleKeychain::save(race.seeded->second, "T Token", std::nullopt, true));
    }
    int notified = 0;
    bool onMainThread = true;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kVeltCredentialsChangedNotification, nullptr, [&](const plat::Notification&) {
            ++notified;
            onMainThread = onMainThread && plat::RunLoop::main().isCurrent();
        });
    {
        DeviceCredentials credentials("T ID", "T Token");
        race.steps(credentials);
        credentials.synchronize();
        EXPECT_EQ(credentials.deviceID(), race.deviceID);
        EXPECT_EQ(credentials.authToken(), race.authToken);
        testsupport::runUntil([&] { return notified >= race.minNotifications; });
        // Anything further would have been posted by now: the queue has run.
        plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(50));
    }
    EXPECT_GE(notified, race.minNotifications);
    EXPECT_LE(notified, race.maxNotifications);
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(loadedAfterRestart(), std::make_pair(race.storedDeviceID, race.storedAuthToken));
    // One item holds both, in the shared group; none of the older layout is left.
    EXPECT_EQ(items("T Credentials").size(), race.storedDeviceID ? 1U : 0U);
    if (race.storedDeviceID) {
        EXPECT_EQ(items("T Credentials").front().first, kDefaultKeychainSharedAccessName);
    }
    EXPECT_EQ(items("T ID"), Items{});
    EXPECT_EQ(items("T Token"), Items{});
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CredentialRace,
    ::testing::Values(Race{"SignIn", std::nullopt,
                           [](DeviceCredentials& c) {
                               c.setDeviceIDAuthToken("d1", "t1");
                               EXPECT_TRUE(c.hasCredentials());  // before any keychain write
                           },
                           "d1", "t1", "d1", "t1", 1, 1},
                      Race{"SignInClearSignIn", std::nullopt,
                           [](DeviceCredentials& c) {
                               c.setDeviceIDAuthToken("d1", "t1");
                               c.clear();
                               EXPECT_FALSE(c.hasCredentials());
                               c.setDeviceIDAuthToken("d2", "t2");
                           },
                           "d2", "t2", "d2", "t2", 3, 3},
                      Race{"ClearAfterSignIn", std::nullopt,
                           [](DeviceCredentials& c) {
                               c.setDeviceIDAuthToken("d1", "t1");
                               c.clear();
                           },
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, 2},
                      Race{"NilTokenKeepsTheStoredOne", std::make_pair("d0", "t0"),
                           [](DeviceCredentials& c) {
                               c.synchronize();
                               c.setAuthToken(std::nullopt);
                               EXPECT_FALSE(c.hasCredentials());
                           },
                           "d0", std::nullopt, "d0", "t0", 1, 1},
                      Race{"StartUpLoadIsAnnounced", std::make_pair("d0", "t0"),
                           [](DeviceCredentials&) {}, "d0", "t0", "d0", "t0", 1, 1},
                      Race{"SetRightAfterCreationBeatsTheLoad", std::make_pair("d0", "t0"),
                           [](DeviceCredentials& c) { c.setDeviceIDAuthToken("d1", "t1"); }, "d1",
                           "t1", "d1", "t1", 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The process ends at each point of a sign-in's keychain writes in turn (the keyring daemon dies
// right before the n-th write, so nothing after it lands): a restarted process finds the old pair
// or the new one, never the new id with the old token or the reverse.
TEST_F(KeychainFixture, AnEndAtAnyWriteOfASignInLeavesAWholePair) {
    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    const Pair before{"d1", "t1"};
    const Pair after{"d2", "t2"};
    bool sawOld = false;
    for (int point = 1; point <= 6; ++point) {
        SCOPED_TRACE("killed at write " + std::to_string(point));
        ASSERT_TRUE(keyring.wipe());
        {
            DeviceCredentials credentials("T ID", "T Token");
            credentials.setDeviceIDAuthToken("d1", "t1");
            credentials.synchronize();
            store->stores = 0;
            store->beforeStore = [&] {
                if (store->stores == point) {
                    keyring.killDaemon();
                }
            };
            credentials.setDeviceIDAuthToken("d2", "t2");
            credentials.synchronize();
            store->beforeStore = nullptr;
        }
        ASSERT_TRUE(keyring.startDaemon());
        const Pair found = loadedAfterRestart();
        EXPECT_TRUE(found == before || found == after)
            << found.first.value_or("nil") << " / " << found.second.value_or("nil");
        sawOld = sawOld || found == before;
    }
    // The first point does cut the sign-in short.
    EXPECT_TRUE(sawOld);
}

// Items of the older layout, one per value, become the one item on the first load.
TEST_F(KeychainFixture, TheOlderLayoutIsMovedIntoOneItemOnce) {
    struct Row {
        const char* name;
        std::optional<std::string> storedID;
        std::optional<std::string> storedToken;
        bool signedIn;
    };
    for (const Row& row : {Row{"both", "d0", "t0", true}, Row{"id only", "d0", std::nullopt, false},
                           Row{"token only", std::nullopt, "t0", false}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(keyring.wipe());
        if (row.storedID) {
            ASSERT_TRUE(SimpleKeychain::save(*row.storedID, "T ID", std::nullopt, false));
        }
        if (row.storedToken) {
            ASSERT_TRUE(SimpleKeychain::save(*row.storedToken, "T Token", std::nullopt, true));
        }
        {
            DeviceCredentials credentials("T ID", "T Token");
            credentials.synchronize();
            EXPECT_EQ(credentials.hasCredentials(), row.signedIn);
        }
        // Half a pair is dropped; a whole one lives on in the one item.
        EXPECT_EQ(items("T ID"), Items{});
        EXPECT_EQ(items("T Token"), Items{});
        EXPECT_EQ(items("T Credentials").size(), row.signedIn ? 1U : 0U);
        const auto expected = row.signedIn ? std::make_pair(row.storedID, row.storedToken)
                                           : std::make_pair(std::optional<std::string>(),
                                                            std::optional<std::string>());
        EXPECT_EQ(loadedAfterRestart(), expected);
    }
}

// A start with a stored pair and leftovers of the older layout: the check the start-up makes
// while the load runs takes the load's read as its answer (the pair and the older layout's
// accounts looked up in one round), and the leftovers are removed after it, so the start waits
// for one read only. The leftovers are gone once the work has run, and the signed-in state is
// there for work queued behind the load.
TEST_F(KeychainFixture, AStartWaitsForTheLoadsOneReadOnly) {
    {
        DeviceCredentials first("T ID", "T Token");
        first.setDeviceIDAuthToken("d1", "t1");
        first.synchronize();
    }
    ASSERT_TRUE(SimpleKeychain::save("d0", "T ID", std::nullopt, false));
    ASSERT_TRUE(SimpleKeychain::save("t0", "T Token", std::nullopt, false));
    // The load's read of the pair waits until the check is being asked (as at a start, where the
    // keychain's first answer takes longer than the start-up takes to ask); removals of the older
    // layout's accounts wait until the check has returned.
    std::mutex mutex;
    std::condition_variable released;
    bool asking = false;
    bool checked = false;
    std::atomic<int> pairReads{0};
    store->beforeSearch = [&](const SecretStore::AttributeMap& match) {
        for (const auto& [name, value] : match) {
            std::unique_lock lock(mutex);
            if (value == "T Credentials") {
                ++pairReads;
                released.wait_for(lock, std::chrono::seconds(10), [&] { return asking; });
            }
        }
    };
    store->beforeClear = [&](const SecretStore::AttributeMap& match) {
        for (const auto& [name, value] : match) {
            std::unique_lock lock(mutex);
            if (value == "T ID" || value == "T Token") {
                released.wait_for(lock, std::chrono::seconds(10), [&] { return checked; });
            }
        }
    };
    store->finds = 0;
    store->clears = 0;
    DeviceCredentials credentials("T ID", "T Token");
    std::atomic<bool> signedInBehindLoad{false};
    credentials.afterPendingWork([&] { signedInBehindLoad = credentials.hasCredentials(); });
    {
        std::lock_guard lock(mutex);
        asking = true;
    }
    released.notify_all();
    EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
    // The load's one read of the pair, and no removal yet (its lookups of the older accounts ran
    // in the same round).
    EXPECT_EQ(pairReads.load(), 1);
    EXPECT_EQ(store->finds.load(), 0);
    EXPECT_EQ(store->clears.load(), 0);
    EXPECT_EQ(credentials.deviceID(), "d1");
    EXPECT_EQ(credentials.authToken(), "t1");
    {
        std::lock_guard lock(mutex);
        checked = true;
    }
    released.notify_all();
    credentials.synchronize();
    EXPECT_TRUE(signedInBehindLoad);
    EXPECT_EQ(items("T ID"), Items{});
    EXPECT_EQ(items("T Token"), Items{});
    EXPECT_EQ(items("T Credentials").size(), 1U);
    store->beforeSearch = nullptr;
    store->beforeClear = nullptr;
}

// The usual start, a stored pair and nothing of the older layout: the load's round is all the
// keychain work the start queues (no removal of items that are not there), so nothing queued
// behind it holds up a check that comes after the load.
TEST_F(KeychainFixture, AStartWithoutLeftoversRemovesNothing) {
    {
        DeviceCredentials first("T ID", "T Token");
        first.setDeviceIDAuthToken("d1", "t1");
        first.synchronize();
    }
    store->searches = 0;
    store->clears = 0;
    DeviceCredentials credentials("T ID", "T Token");
    std::atomic<int> searchesByLoad{-1};
    credentials.afterPendingWork([&] { searchesByLoad = store->searches.load(); });
    // A check asked after the load has answered: it asks the keyring whether the pair is still
    // there, and waits for nothing else.
    ASSERT_TRUE(testsupport::waitFor([&] { return searchesByLoad >= 0; }));
    EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
    credentials.synchronize();
    EXPECT_TRUE(credentials.hasCredentials());
    EXPECT_EQ(searchesByLoad.load(), 3);  // the pair item and the two older accounts, one round
    EXPECT_EQ(store->searches.load(), searchesByLoad.load());
    EXPECT_EQ(store->clears.load(), 0);
    EXPECT_EQ(items("T Credentials").size(), 1U);
}

// The keyring daemon dies mid-session: the keychain's own "not available" reaches the caller,
// and once the daemon is back the next check finds it and catches up on what was missed.
TEST_F(KeychainFixture, AKeyringThatDiesIsReportedAndFoundAgainWhenItReturns) {
    const auto expectNotAvailable = [](const std::optional<plat::Error>& error) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain(), plat::keychain::kStatusErrorDomain);
        EXPECT_EQ(error->code(), plat::keychain::errSecNotAvailable);
        EXPECT_EQ(error->localizedDescription(),
                  "No keychain is available. You may need to restart your computer.");
    };
    {
        // A sign-in while the keyring is gone: written once it is back.
        DeviceCredentials credentials("T ID", "T Token");
        credentials.setDeviceIDAuthToken("d1", "t1");
        EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
        keyring.killDaemon();
        credentials.setDeviceIDAuthToken("d2", "t2");
        expectNotAvailable(credentials.checkKeychain());
        expectNotAvailable(credentials.checkKeychain());  // no success made up meanwhile
        ASSERT_TRUE(keyring.startDaemon());
        EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
    }
    EXPECT_EQ(loadedAfterRestart(),
              std::make_pair(std::optional<std::string>("d2"), std::optional<std::string>("t2")));

    // A start while the keyring is gone: the load runs again when it is back, and is announced.
    int notified = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kVeltCredentialsChangedNotification, nullptr,
        [&](const plat::Notification&) { ++notified; });
    keyring.killDaemon();
    DeviceCredentials credentials("T ID", "T Token");
    credentials.synchronize();
    EXPECT_FALSE(credentials.hasCredentials());
    expectNotAvailable(credentials.checkKeychain());
    ASSERT_TRUE(keyring.startDaemon());
    EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
    EXPECT_EQ(credentials.deviceID(), "d2");
    EXPECT_EQ(credentials.authToken(), "t2");
    EXPECT_TRUE(testsupport::runUntil([&] { return notified == 1; }));
}

// A check of a pair already in memory only asks the keyring whether it still holds it: each read
// of the secret is a second round trip to the keyring daemon, and a connect checks more than once.
TEST_F(KeychainFixture, ACheckOfALoadedPairAsksForTheItemNotItsSecret) {
    DeviceCredentials credentials("T ID", "T Token");
    credentials.setDeviceIDAuthToken("d1", "t1");
    ASSERT_EQ(credentials.checkKeychain(), std::nullopt);
    const int searches = store->searches;
    const int finds = store->finds;
    EXPECT_EQ(credentials.checkKeychain(), std::nullopt);
    EXPECT_EQ(store->searches, searches);
    EXPECT_EQ(store->finds, finds + 1);

    // Gone from the keychain behind the process's back: the check still tells.
    Attributes pair;
    pair.itemClass = ItemClass::GenericPassword;
    pair.account = "T Credentials";
    ASSERT_EQ(SimpleKeychain::keychain()->remove(pair), plat::keychain::errSecSuccess);
    EXPECT_EQ(credentials.checkKeychain(), std::nullopt);  // not found is not a keychain failure
    EXPECT_GT(store->searches, searches);  // the other group was read, as a read looks there too
}

// A sign-out while the keyring is gone cannot remove the items; a start after the process ended
// (the keyring back by then) must not sign the old pair in: it removes the items first. A start
// while the keyring is still gone loads nothing and does the removal once the keyring returns.
TEST_F(KeychainFixture, ASignOutTheKeyringMissedIsDoneByTheNextStart) {
    const testsupport::TempDir folder("credentials-removal");
    const std::string marker = folder.path() + "/app/removal-pending";
    const auto restart = [&] {
        DeviceCredentials fresh("T ID", "T Token", marker);
        fresh.synchronize();
        drainMainQueue();
        return std::make_pair(fresh.deviceID(), fresh.authToken());
    };
    const std::pair<std::optional<std::string>, std::optional<std::string>> none;
    {
        DeviceCredentials credentials("T ID", "T Token", marker);
        credentials.setDeviceIDAuthToken("d1", "t1");
        ASSERT_EQ(credentials.checkKeychain(), std::nullopt);
        keyring.killDaemon();
        credentials.clear();
        credentials.synchronize();
        EXPECT_NE(credentials.checkKeychain(), std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(marker));
    }
    // Started while the keyring is still gone: nothing loaded, the removal still owed.
    EXPECT_EQ(restart(), none);
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_TRUE(keyring.startDaemon());
    EXPECT_EQ(items("T Credentials").size(), 1U);  // the old pair is still in the keyring
    EXPECT_EQ(restart(), none);
    EXPECT_EQ(items("T Credentials"), Items{});
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A pair stored later ends a pending removal: it is the one the next start loads.
    {
        DeviceCredentials credentials("T ID", "T Token", marker);
        credentials.setDeviceIDAuthToken("d2", "t2");
        ASSERT_EQ(credentials.checkKeychain(), std::nullopt);
        keyring.killDaemon();
        credentials.clear();
        credentials.synchronize();
        ASSERT_TRUE(std::filesystem::exists(marker));
        ASSERT_TRUE(keyring.startDaemon());
        credentials.setDeviceIDAuthToken("d3", "t3");
        ASSERT_EQ(credentials.checkKeychain(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_EQ(restart(),
              std::make_pair(std::optional<std::string>("d3"), std::optional<std::string>("t3")));
}

}  // namespace
}  // namespace velt
