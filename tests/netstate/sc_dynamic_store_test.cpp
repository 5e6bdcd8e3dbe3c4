/*
 * Tests velt::SCDynamicStore, a session over a platform dynamic store, and the SCDynamicStoreKey
 * path builders. The session adds shortcuts that follow the PrimaryService in
 * "State:/Network/Global/IPv4" and posts key-change notifications through a NotificationCenter.
 * Each test gets its own store folder and center. The shortcuts work only after seedPrimary has
 * written the global entry. Change notifications arrive only once a run loop source is installed,
 * notification keys are set and the loop is run.
 */
#include "velt/SCDynamicStore.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "testsupport/store_folder.h"
#include "velt/SCDynamicStoreKey.h"

namespace {

using testsupport::StoreFolder;

using plat::Value;
using velt::SCDynamicStore;
using velt::SCDynamicStoreKey;

TEST(SCDynamicStoreKey, BuildsTheThreeKeyForms) {
    // Each key is the domain followed by "/Network/" and then "Global/<entity>",
    // "Interface/<name>/<entity>" or "Service/<id>/<entity>".
    EXPECT_EQ(SCDynamicStoreKey::networkGlobalEntityWithDomain("State:", "IPv4"),
              "State:/Network/Global/IPv4");
    EXPECT_EQ(SCDynamicStoreKey::networkInterfaceEntityWithDomain("State:", "en0", "AirPort"),
              "State:/Network/Interface/en0/AirPort");
    EXPECT_EQ(SCDynamicStoreKey::networkServiceEntityWithDomain("Setup:", "ABC-1", "Proxies"),
              "Setup:/Network/Service/ABC-1/Proxies");
}

class SCDynamicStoreTest : public ::testing::Test {
  protected:
    StoreFolder folder;
    plat::NotificationCenter center;
    // Declared after `folder` and `center` because members are built in declaration order and this
    // one uses both.
    SCDynamicStore store{"VeltD", &center, folder.options()};

    void seedPrimary() {
        ASSERT_TRUE(store.setValue(Value(Value::Dict{{"PrimaryInterface", Value("eth0")},
                                                     {"PrimaryService", Value("SVC-1")},
                                                     {"Router", Value("192.168.1.1")}}),
                                   "State:/Network/Global/IPv4"));
    }
};

TEST_F(SCDynamicStoreTest, ShortcutsAnswerNothingWithoutAPrimaryService) {
    EXPECT_FALSE(store.primaryInterface());
    EXPECT_FALSE(store.primaryServiceID());
    EXPECT_FALSE(store.gatewayIP());
    EXPECT_FALSE(store.allInterfaces());
    EXPECT_FALSE(store.primaryDNSSetupKey());
    EXPECT_FALSE(store.primaryDNSStateKey());
    EXPECT_FALSE(store.primaryProxiesSetupKey());
    EXPECT_FALSE(store.primaryDNSSetup());
    EXPECT_FALSE(store.setPrimaryDNSSetup({{"ServerAddresses", Value("10.0.0.1")}}));
    EXPECT_FALSE(store.setPrimaryDNSState({{"ServerAddresses", Value("10.0.0.1")}}));
    // An empty key list shows that the refused setters wrote nothing into the store.
    EXPECT_TRUE(store.store().copyKeyList(".*").empty());
}

TEST_F(SCDynamicStoreTest, ShortcutsFollowThePrimaryService) {
    seedPrimary();
    ASSERT_TRUE(store.setValue(
        Value(Value::Dict{{"Interfaces", Value(Value::Array{Value("lo"), Value("eth0")})}}),
        "State:/Network/Interface"));
    EXPECT_EQ(store.primaryInterface(), "eth0");
    EXPECT_EQ(store.primaryServiceID(), "SVC-1");
    EXPECT_EQ(store.gatewayIP(), "192.168.1.1");
    EXPECT_EQ(store.allInterfaces(), (Value::Array{Value("lo"), Value("eth0")}));
    // The DNS and Proxies keys are built from PrimaryService "SVC-1" under the "Setup:" or
    // "State:" domain.
    EXPECT_EQ(store.primaryDNSSetupKey(), "Setup:/Network/Service/SVC-1/DNS");
    EXPECT_EQ(store.primaryDNSStateKey(), "State:/Network/Service/SVC-1/DNS");
    EXPECT_EQ(store.primaryProxiesSetupKey(), "Setup:/Network/Service/SVC-1/Proxies");

    Value::Dict dns{{"ServerAddresses", Value(Value::Array{Value("10.8.0.1")})}};
    EXPECT_TRUE(store.setPrimaryDNSSetup(dns));
    EXPECT_EQ(store.primaryDNSSetup(), dns);
    EXPECT_EQ(*store.valueForKey("Setup:/Network/Service/SVC-1/DNS"), Value(dns));
    EXPECT_TRUE(store.setPrimaryDNSState(dns));
    EXPECT_EQ(store.primaryDNSState(), dns);

    // A property of the wrong type reads as none.
    ASSERT_TRUE(store.setValue(Value(Value::Dict{{"PrimaryInterface", Value(5)}}),
                               "State:/Network/Global/IPv4"));
    EXPECT_FALSE(store.primaryInterface());
}

TEST_F(SCDynamicStoreTest, BasicOperationsAnswerThePlatformResult) {
    // addValue refuses a key that already exists, while setValue overwrites it. A second remove
    // finds nothing, and a string without a domain form is refused as a key.
    EXPECT_TRUE(store.addValue(Value(1), "Setup:/A"));
    EXPECT_FALSE(store.addValue(Value(2), "Setup:/A"));
    EXPECT_TRUE(store.setValue(Value(3), "Setup:/A"));
    EXPECT_EQ(store.valueForKey("Setup:/A"), Value(3));
    EXPECT_TRUE(store.removeValueForKey("Setup:/A"));
    EXPECT_FALSE(store.removeValueForKey("Setup:/A"));
    EXPECT_FALSE(store.setValue(Value(1), "not a key"));
    {
        // A temporary value lives only as long as the session that added it. Once `plugin` is
        // destroyed at the end of this block, the key is gone for `store`.
        SCDynamicStore plugin("com.orvale.velt", &center, folder.options());
        EXPECT_TRUE(plugin.addTemporaryValue(Value(1), "State:/Temporary"));
        EXPECT_EQ(store.valueForKey("State:/Temporary"), Value(1));
    }
    EXPECT_FALSE(store.valueForKey("State:/Temporary"));
    // Only the presence of a computer name is checked, not its value.
    EXPECT_TRUE(store.computerName());
}

TEST_F(SCDynamicStoreTest, KeysChangedPostsOnlyWithAList) {
    std::vector<plat::Notification> seen;
    auto token = center.addObserver(velt::kSCDynamicStoreKeysChangedNotification, &store,
                                    [&](const plat::Notification& n) { seen.push_back(n); });
    // keysChanged posts nothing for a missing list. A list posts one notification, with the
    // session as its object and the keys under a single userInfo entry.
    store.keysChanged(std::nullopt);
    EXPECT_TRUE(seen.empty());
    store.keysChanged(std::vector<std::string>{"State:/A", "State:/B"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, &store);
    ASSERT_EQ(seen[0].userInfo.size(), 1u);
    EXPECT_EQ(seen[0].userInfo.at("kSCDynamicStoreChangedKeys"),
              Value(Value::Array{Value("State:/A"), Value("State:/B")}));
}

TEST_F(SCDynamicStoreTest, InstalledSourcePostsOnThisThreadForEveryWatchingSession) {
    plat::RunLoop& loop = plat::RunLoop::current();
    SCDynamicStore monitor("NetworkManager", &center, folder.options());
    std::vector<std::string> observed;  // "<session>:<key>"
    // The observer is registered for one session object, so each label records only the changes
    // posted for its own session.
    auto watch = [&](SCDynamicStore& s, const std::string& label) {
        return center.addObserver(
            velt::kSCDynamicStoreKeysChangedNotification, &s,
            [&observed, label](const plat::Notification& n) {
                for (const auto& key : *n.userInfo.at("kSCDynamicStoreChangedKeys").asArray()) {
                    observed.push_back(label + ":" + *key.asString());
                }
            });
    };
    auto t1 = watch(monitor, "monitor");
    auto t2 = watch(store, "writer");
    const std::string key = "State:/Network/Global/IPv4";
    // The monitor installs its source before it knows which keys to watch.
    monitor.installRunLoopSource();
    ASSERT_TRUE(monitor.setNotificationKeys({key}, {}));
    ASSERT_TRUE(store.setNotificationKeys({key}, {}));
    store.installRunLoopSource();
    // Installing creates the source once. Later calls return that same object.
    EXPECT_EQ(store.runLoopSource(), store.runLoopSource());

    seedPrimary();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop runs in 50 ms slices, up to five seconds, until both sessions have reported.
    while (observed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.05));
    }
    // The two sessions may report in either order, so the results are sorted before comparing.
    std::sort(observed.begin(), observed.end());
    EXPECT_EQ(observed, (std::vector<std::string>{"monitor:" + key, "writer:" + key}));

    // Uninstalled, then replaced by no source: nothing more is posted.
    observed.clear();
    monitor.uninstallRunLoopSource();
    auto old = store.runLoopSource();
    // Replacing the source with none invalidates the old one, so it cannot post any more.
    store.setRunLoopSource(nullptr);
    EXPECT_FALSE(old->isValid());
    ASSERT_TRUE(store.setValue(Value(Value::Dict{}), key));
    // The loop runs for 0.3 seconds to give any stray notification time to arrive before checking
    // that none did.
    loop.runOnce(plat::kDefaultRunLoopMode, plat::seconds(0.3));
    EXPECT_TRUE(observed.empty());

    SCDynamicStore fresh("fresh", &center, folder.options());
    fresh.uninstallRunLoopSource();  // never made: nothing happens
}

}  // namespace
