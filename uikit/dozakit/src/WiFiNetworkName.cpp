/*
 * Finds the name of the Wi-Fi network the machine is joined to. networkManagerWiFiName asks
 * NetworkManager over D-Bus, walking its devices to the first Wi-Fi device with an active access
 * point and reading that point's SSID. standInWiFiName instead asks plat::WiFiClient through a
 * DynamicStore. currentWiFiName tries NetworkManager first and uses the other only when
 * NetworkManager cannot be reached, not when it answers with no network.
 */
#include "dozakit/WiFiNetworkName.h"

#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusVariant>

#include "plat/dynamic_store.h"
#include "plat/wifi.h"

namespace dozakit {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr uint kDeviceTypeWiFi = 2;
// Each call blocks for at most a second. A lookup makes one call for NameHasOwner, one for
// GetDevices and up to three per device, so a slow bus can hold the caller for several seconds.
constexpr int kCallTimeoutMs = 1000;

// One property through org.freedesktop.DBus.Properties.Get; an invalid QVariant when it failed.
QVariant property(const QDBusConnection& bus, const QString& path, const QString& interface,
                  const QString& name) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // An error reply, a timeout or an empty reply all give the invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    // Get wraps its answer in a D-Bus variant, which is unwrapped here.
    return reply.arguments().first().value<QDBusVariant>().variant();
}

}  // namespace

// Returns nullopt when the bus or NetworkManager is unavailable, and an empty string when
// NetworkManager answered but no joined Wi-Fi network was found.
std::optional<QString> networkManagerWiFiName(const QDBusConnection& bus) {
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage owner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    owner << kService;
    const QDBusReply<bool> running = bus.call(owner, QDBus::Block, kCallTimeoutMs);
    if (!running.isValid() || !running.value()) {
        return std::nullopt;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetDevices"));
    const QDBusReply<QList<QDBusObjectPath>> devices = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // Returns empty rather than nullopt, so currentWiFiName reports no network without falling
    // back.
    if (!devices.isValid()) {
        return QString();
    }
    for (const QDBusObjectPath& device : devices.value()) {
        // A failed property read converts to 0, so that device is skipped.
        if (property(bus, device.path(), kDevice, QStringLiteral("DeviceType")).toUInt() !=
            kDeviceTypeWiFi) {
            continue;
        }
        const auto accessPoint =
            property(bus, device.path(), kWireless, QStringLiteral("ActiveAccessPoint"))
                .value<QDBusObjectPath>();
        // NetworkManager reports "/" when a device has no active access point.
        if (accessPoint.path().isEmpty() || accessPoint.path() == QStringLiteral("/")) {
            continue;
        }
        const QByteArray ssid =
            property(bus, accessPoint.path(), kAccessPoint, QStringLiteral("Ssid")).toByteArray();
        if (!ssid.isEmpty()) {
            return QString::fromUtf8(ssid);
        }
    }
    return QString();
}

std::optional<QString> standInWiFiName(std::shared_ptr<plat::DynamicStore> store) {
    const plat::WiFiClient client(std::move(store));
    // Only the first interface name is consulted.
    const std::vector<std::string> names = client.interfaceNames();
    if (names.empty()) {
        return std::nullopt;
    }
    const auto wifi = client.interfaceWithName(names.front());
    const auto ssid = wifi ? wifi->ssid() : std::nullopt;
    if (!ssid || ssid->empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(*ssid);
}

std::optional<QString> currentWiFiName(const QDBusConnection& bus,
                                       std::shared_ptr<plat::DynamicStore> store) {
    if (auto name = networkManagerWiFiName(bus)) {
        // NetworkManager answered with no network, so the other lookup is not tried.
        if (name->isEmpty()) {
            return std::nullopt;
        }
        return name;
    }
    return standInWiFiName(std::move(store));
}

std::optional<QString> currentWiFiName() {
    return currentWiFiName(QDBusConnection::systemBus());
}

}  // namespace dozakit
