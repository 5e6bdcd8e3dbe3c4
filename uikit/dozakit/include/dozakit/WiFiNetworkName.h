#pragma once
// The name (SSID) of the Wi-Fi network the machine is on, for proposing it as a trusted or
// untrusted network.
//
// From NetworkManager over D-Bus when it runs (org.freedesktop.NetworkManager owned on the bus):
// the active access point's SSID of its first Wi-Fi device that has one. Else from the Wi-Fi
// stand-in of the platform (plat/wifi.h): the SSID of the first interface it lists. nullopt when
// neither has a network (or the SSID is empty). Each D-Bus call waits at most 1 s.
//
// Synchronous; the thread that owns `bus` and `store`.

#include <QString>
#include <QtDBus/QDBusConnection>
#include <memory>
#include <optional>

namespace plat {
class DynamicStore;
}

namespace dozakit {

// NetworkManager's answer: nullopt when it does not run on `bus`; else the SSID, or an empty
// string when it runs and no Wi-Fi device is associated.
std::optional<QString> networkManagerWiFiName(const QDBusConnection& bus);

// The stand-in's answer (a store session of its own when `store` is null).
std::optional<QString> standInWiFiName(std::shared_ptr<plat::DynamicStore> store = nullptr);

// NetworkManager's answer when it runs on `bus`, else the stand-in's.
std::optional<QString> currentWiFiName(const QDBusConnection& bus,
                                       std::shared_ptr<plat::DynamicStore> store = nullptr);
// The same on the system bus.
std::optional<QString> currentWiFiName();

}  // namespace dozakit
