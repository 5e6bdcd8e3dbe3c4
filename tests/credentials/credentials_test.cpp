// The keychain helpers and the device credentials against a real gnome-keyring in a private
// session bus: one item per account after every save, a failed save that keeps the old value,
// and the final keychain contents when sets, clears and the start-up load race.

#include <gtest/gtest.h>

#include <functional>

#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "testsupport/private_keyring.h"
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

// Forwards to the real store; can run a hook right before a write reaches it.
class HookedStore final : public SecretStore {
  public:
    explicit HookedStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    Status search(const AttributeMap& match, std::vector<Stored>* out) override {
        return inner_->search(match, out);
    }
    Status store(const AttributeMap& attributes, const std::string& label,
                 const plat::keychain::Data& secret) override {
        if (beforeStore) {
            beforeStore();
        }
        return inner_->store(attributes, label, secret);
    }
    Status clear(const AttributeMap& match) override { return inner_->clear(match); }
    std::function<void()> beforeStore;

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
    void TearDown() override { SimpleKeychain::setKeychain(nullptr); }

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
    // What the keychain holds at the end (in the shared group).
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
    auto expected = [](const std::optional<std::string>& value) {
        return value ? Items{{kDefaultKeychainSharedAccessName, *value}} : Items{};
    };
    EXPECT_EQ(items("T ID"), expected(race.storedDeviceID));
    EXPECT_EQ(items("T Token"), expected(race.storedAuthToken));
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

}  // namespace
}  // namespace velt
