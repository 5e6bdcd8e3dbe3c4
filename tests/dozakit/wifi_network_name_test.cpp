// The current Wi-Fi name: NetworkManager on a private bus (our stand-in of it) when it runs, else
// the platform's Wi-Fi stand-in in a store folder of the test's own.

#include "dozakit/WiFiNetworkName.h"

#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>

#include "fixture/network_manager.h"
#include "plat/dynamic_store.h"
#include "plat/wifi.h"
#include "testsupport/private_bus.h"
#include "testsupport/store_folder.h"

namespace {

using Device = fixture::NetworkManager::Device;

class WiFiNetworkNameTest : public ::testing::Test {
  protected:
    WiFiNetworkNameTest()
        : store_(
              std::make_shared<plat::DynamicStore>("wifi-name-test", nullptr, folder_.options())) {}

    // The stand-in associated with `ssid` on wlan0.
    void associate(const std::string& ssid) {
        plat::WiFiSimulator simulator(*store_);
        ASSERT_TRUE(simulator.setInterfaceNames({"wlan0"}));
        ASSERT_TRUE(
            simulator.associate("wlan0", plat::WiFiAssociation{ssid, "02:00:00:00:00:01", 2}));
    }

    // A connection to `address` named after the test; disconnected by the caller's scope guard.
    static QDBusConnection connect(const std::string& address, const QString& name) {
        return QDBusConnection::connectToBus(QString::fromStdString(address), name);
    }

    testsupport::StoreFolder folder_;
    std::shared_ptr<plat::DynamicStore> store_;
};

TEST_F(WiFiNetworkNameTest, NetworkManagerAnswersWhenItRuns) {
    associate("Stand-in Net");
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"Wi-Fi after Ethernet",
         {{1, std::nullopt}, {2, QByteArray("Caf\xc3\xa9 Net")}},
         QStringLiteral("Caf\u00e9 Net")},
        {"second Wi-Fi device associated",
         {{2, std::nullopt}, {2, QByteArray("Upstairs")}},
         QStringLiteral("Upstairs")},
        // Running without a Wi-Fi network: no name, and the stand-in is not asked.
        {"not associated", {{2, std::nullopt}}, std::nullopt},
        {"no Wi-Fi device", {{1, std::nullopt}}, std::nullopt},
        {"no device", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::NetworkManager networkManager(c.devices);
        ASSERT_TRUE(networkManager.ready());
        {
            QDBusConnection bus = connect(networkManager.busAddress(), QStringLiteral("nm-test"));
            ASSERT_TRUE(bus.isConnected());
            EXPECT_EQ(dozakit::currentWiFiName(bus, store_), c.expected);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("nm-test"));
    }
}

TEST_F(WiFiNetworkNameTest, TheStandInAnswersWithoutNetworkManager) {
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    {
        QDBusConnection connection = connect(bus.address(), QStringLiteral("no-nm-test"));
        ASSERT_TRUE(connection.isConnected());
        EXPECT_EQ(dozakit::currentWiFiName(connection, store_), std::nullopt);
        associate("Stand-in Net");
        EXPECT_EQ(dozakit::currentWiFiName(connection, store_), QStringLiteral("Stand-in Net"));
        plat::WiFiSimulator(*store_).disassociate("wlan0");
        EXPECT_EQ(dozakit::currentWiFiName(connection, store_), std::nullopt);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-nm-test"));

    // No bus at all.
    associate("Stand-in Net");
    EXPECT_EQ(dozakit::currentWiFiName(QDBusConnection(QStringLiteral("not-connected")), store_),
              QStringLiteral("Stand-in Net"));
}

}  // namespace
