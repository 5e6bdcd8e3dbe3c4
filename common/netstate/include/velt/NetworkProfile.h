#pragma once
// NetworkProfile: a snapshot of the primary network (interface, router, hardware and interface
// type, IPv4 subnets, Wi-Fi interface), with the predicates the trust policy and the network
// monitor rely on.
//
// Built whole by currentProfile() and not changed afterwards, except that the Wi-Fi values (SSID,
// BSSID, openness) are read lazily from the Wi-Fi interface each time they are asked for, until
// both SSID and BSSID have been seen non-empty. Used on one thread; shared by shared_ptr because
// the network monitor, the controller and the Networks pane hold the same snapshot.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/value.h"

namespace plat {
class WiFiClient;
class WiFiInterface;
}  // namespace plat

namespace velt {

class SCDynamicStore;

class NetworkProfile {
  public:
    // What a profile reads; the defaults are the system's.
    struct Environment {
        // For the profile's store session "NetworkProfile" (and the Wi-Fi client's).
        plat::DynamicStoreOptions storeOptions;
        // The Wi-Fi client; null: a client reading the same store.
        std::shared_ptr<plat::WiFiClient> wifiClient;
        // Wall-clock seconds since 1970; null: the system clock.
        std::function<double()> now;
    };

    // A new profile of the primary network, built at the call.
    static std::shared_ptr<NetworkProfile> currentProfile(Environment environment = {});

    ~NetworkProfile();

    const std::optional<std::string>& ifname() const { return ifname_; }
    const std::optional<std::string>& router() const { return router_; }
    const std::optional<std::string>& hardwareType() const { return hardwareType_; }
    const std::optional<std::string>& interfaceType() const { return interfaceType_; }
    const std::optional<std::string>& interfaceSubType() const { return interfaceSubType_; }
    const std::vector<std::string>& ipv4Subnets() const { return ipv4Subnets_; }
    const std::shared_ptr<plat::WiFiInterface>& wlanInterface() const { return wlanInterface_; }
    plat::Value::Date created() const { return created_; }

    // Lazily read Wi-Fi values (each call runs the loader first).
    std::optional<std::string> bssid() const;
    std::optional<std::string> ssid() const;
    bool isOpen() const;
    bool isAirportLoaded() const { return isAirportLoaded_; }

    // The profile's own store session, made on first use.
    SCDynamicStore& dynamicStore();
    // The keys the snapshot depends on ("State:/Network/Global/IPv4", and the Wi-Fi interface's
    // AirPort state key when there is one).
    std::vector<std::string> dynamicStoreKeys() const { return mutableDynamicStoreKeys_; }

    bool isConnected() const;
    bool isEthernet() const;
    bool isAirport() const;
    bool isVPN() const;
    bool isReady() const;
    bool ageIsGreaterThan(double seconds) const;

    // Same ifname, router and bssid (absent equals only absent).
    bool isEqual(const NetworkProfile& other) const;
    bool operator==(const NetworkProfile& other) const { return isEqual(other); }
    std::size_t hash() const;

    // A new profile with ifname, router, the Wi-Fi interface, the subnets, the key list and the
    // creation date of this one; the type fields are not carried and the Wi-Fi values are read
    // again.
    std::shared_ptr<NetworkProfile> copy() const;

    std::string description() const;

    // "address/mask" in the network-number form of the profile's subnets: only the octets the
    // prefix covers, a partial octet masked ("192.168.1/24", "10/8", "0/0"). nullopt when the
    // address is not dotted IPv4 text.
    static std::optional<std::string> subnetString(const std::string& address,
                                                   const std::string& mask);

  private:
    explicit NetworkProfile(Environment environment);
    void build();
    void loadAirport() const;
    double now() const;

    Environment environment_;
    std::optional<std::string> ifname_;
    std::optional<std::string> router_;
    std::optional<std::string> hardwareType_;
    std::optional<std::string> interfaceType_;
    std::optional<std::string> interfaceSubType_;
    std::vector<std::string> ipv4Subnets_;
    std::shared_ptr<plat::WiFiInterface> wlanInterface_;
    mutable std::optional<std::string> bssid_;
    mutable std::optional<std::string> ssid_;
    mutable bool isOpen_ = false;
    mutable bool isAirportLoaded_ = false;
    plat::Value::Date created_;
    std::unique_ptr<SCDynamicStore> dynamicStore_;
    std::vector<std::string> mutableDynamicStoreKeys_;
};

}  // namespace velt
