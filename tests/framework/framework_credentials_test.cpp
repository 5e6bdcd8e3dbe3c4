// The framework's shared credentials in a real gnome-keyring: item names from the brand, fixed at
// first use, and one item per account after a sign-in.

#include <gtest/gtest.h>

#include "plat/run_loop.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"

namespace velt {
namespace {

TEST(QLKDeviceCredentials, ItemNamesComeFromTheBrandSetBeforeFirstUse) {
    plat::RunLoop::main();
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
    // Wiping first means the query below can match only the item this test writes.
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    QLKKeychainWrapper::setKeychain(std::make_shared<plat::Keychain>(
        plat::keychain::makeSecretServiceStore(),
        std::vector<std::string>{"ZR8KT3XW5P.com.orvale.velt.agent",
                                 QLKKeychainWrapper::keychainSharedAccessName()}));
    // The brand set before the first credentials() call fixes the item names. Setting another
    // brand afterwards returns the same object with the same names.
    QLKDeviceCredentials::setBrandName("Quillon");
    auto& credentials = QLKDeviceCredentials::credentials();
    QLKDeviceCredentials::setBrandName("Other");
    EXPECT_EQ(&QLKDeviceCredentials::credentials(), &credentials);
    EXPECT_EQ(credentials.deviceIDKey(), "Quillon ID");
    EXPECT_EQ(credentials.authTokenKey(), "Quillon Token");
    EXPECT_EQ(credentials.credentialsKey(), "Quillon Credentials");

    // The device ID and token are stored as one JSON item under credentialsKey; synchronize writes
    // it to the keychain.
    credentials.setDeviceIDAuthToken("device", "token");
    credentials.synchronize();
    plat::keychain::Attributes query;
    // The lookup uses the account name, which must equal credentialsKey().
    query.account = "Quillon Credentials";
    std::vector<plat::keychain::Item> items;
    ASSERT_EQ(QLKKeychainWrapper::keychain()->copyMatching(query, &items, 0),
              plat::keychain::errSecSuccess);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attributes.accessGroup, "ZR8KT3XW5P.com.stravik.quillon");
    EXPECT_EQ(items[0].attributes.accessible,
              plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly);
    // The stored data is expected to be compact JSON with its keys in sorted order.
    EXPECT_EQ(std::string(items[0].data.begin(), items[0].data.end()),
              R"({"auth_token":"token","device_id":"device"})");
    // Clears the shared keychain installed above.
    QLKKeychainWrapper::setKeychain(nullptr);
}

}  // namespace
}  // namespace velt
