#pragma once
// Wi-Fi, simulated through configuration-store keys of our own (there is no Wi-Fi here):
//   "Sim:/WLAN/Interfaces"        {"Interfaces": ["wlan0", ...]}  (the first is the one used)
//   "Sim:/WLAN/Interface/<if>"    {"SSID": text, "BSSID": text, "Security": integer | "unknown"}
// SSID and BSSID are absent while the interface is not associated. Security 0 means an open
// network; "unknown" (or an absent or unreadable value) reads as kWiFiSecurityUnknown, which is
// never 0.
//
// An association change made through WiFiSimulator also rewrites
// "State:/Network/Interface/<if>/AirPort" ({"Power Status": 1, "SSID_STR", "BSSID"}), which is
// the key through which watchers of the network learn that the Wi-Fi network changed.
//
// Readers need no privilege; the simulator writes, so it needs root like every store writer.
// Objects are used on one thread at a time.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class DynamicStore;

inline constexpr std::int64_t kWiFiSecurityNone = 0;
inline constexpr std::int64_t kWiFiSecurityUnknown = std::numeric_limits<std::int64_t>::max();

std::string wifiInterfacesKey();
std::string wifiInterfaceKey(const std::string& ifname);
std::string airPortStateKey(const std::string& ifname);

// One Wi-Fi interface; every read asks the store at that moment.
class WiFiInterface {
  public:
    WiFiInterface(std::shared_ptr<DynamicStore> store, std::string name);
    const std::string& name() const { return name_; }
    std::optional<std::string> ssid() const;
    std::optional<std::string> bssid() const;
    std::int64_t security() const;

  private:
    std::shared_ptr<DynamicStore> store_;
    std::string name_;
};

class WiFiClient {
  public:
    // Reads through `store` (a session of its own is made when none is given).
    explicit WiFiClient(std::shared_ptr<DynamicStore> store = nullptr);
    std::vector<std::string> interfaceNames() const;
    // The interface of that name when the simulation lists it, else nullptr.
    std::shared_ptr<WiFiInterface> interfaceWithName(const std::string& name) const;

  private:
    std::shared_ptr<DynamicStore> store_;
};

struct WiFiAssociation {
    std::string ssid;
    std::string bssid;
    std::optional<std::int64_t> security;  // nullopt: "unknown"
};

class WiFiSimulator {
  public:
    explicit WiFiSimulator(DynamicStore& store) : store_(store) {}
    bool setInterfaceNames(const std::vector<std::string>& names);
    // Joins a network (or changes to another); false when a write failed or the name is not a
    // valid key component.
    bool associate(const std::string& ifname, const WiFiAssociation& association);
    bool disassociate(const std::string& ifname);

  private:
    bool write(const std::string& ifname, const std::optional<WiFiAssociation>& association);
    DynamicStore& store_;
};

}  // namespace plat
