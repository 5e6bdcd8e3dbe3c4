/*
 * Builds a NetworkProfile snapshot from the configuration store and the Wi-Fi client, and answers
 * the predicates asked of it. The constructor stamps the creation time. build then reads the
 * primary service's interface entity, the global IPv4 entity for interface and router, the primary
 * interface's addresses and masks, and the first Wi-Fi interface, recording the keys the snapshot
 * depends on. SSID, BSSID and openness come from that interface through loadAirport on each
 * accessor call, until both names are non-empty. Equality and hash rest on interface, router and
 * BSSID.
 */
#include "velt/NetworkProfile.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "plat/sc_schema.h"
#include "plat/wifi.h"
#include "velt/Logger.h"
#include "velt/SCDynamicStore.h"
#include "velt/SCDynamicStoreKey.h"

namespace velt {

namespace {

// Seconds a Wi-Fi profile without an SSID waits before isReady reports it ready.
constexpr double kWiFiReadyAge = 10.0;

// A string property of an entity; a value of another type is reported and read as absent.
std::optional<std::string> stringProperty(const std::optional<plat::Value>& entity,
                                          std::string_view property, const std::string& key) {
    // A missing entity or property reads as absent without a report; only a value of the wrong
    // type is logged.
    if (!entity)
        return std::nullopt;
    const plat::Value* value = entity->find(property);
    if (!value)
        return std::nullopt;
    if (!value->asString()) {
        Logger::shared().warning("NetworkProfile: {} of {} is not a string; ignored", property,
                                 key);
        return std::nullopt;
    }
    return *value->asString();
}

const plat::Value::Array* arrayProperty(const std::optional<plat::Value>& entity,
                                        std::string_view property, const std::string& key) {
    if (!entity)
        return nullptr;
    const plat::Value* value = entity->find(property);
    if (!value)
        return nullptr;
    if (!value->asArray()) {
        Logger::shared().warning("NetworkProfile: {} of {} is not an array; ignored", property,
                                 key);
        return nullptr;
    }
    return value->asArray();
}

std::string text(const std::optional<std::string>& value) {
    return value ? *value : "(null)";
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

std::shared_ptr<NetworkProfile> NetworkProfile::currentProfile(Environment environment) {
    // The constructor is private, so make_shared cannot reach it; build runs on the finished
    // object so that it can use dynamicStore().
    std::shared_ptr<NetworkProfile> profile(new NetworkProfile(std::move(environment)));
    profile->build();
    return profile;
}

NetworkProfile::NetworkProfile(Environment environment) : environment_(std::move(environment)) {
    // The time is taken before build runs, so a profile's age includes the time its reads took.
    created_ = plat::Value::Date{now()};
}

NetworkProfile::~NetworkProfile() = default;

double NetworkProfile::now() const {
    if (environment_.now)
        return environment_.now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SCDynamicStore& NetworkProfile::dynamicStore() {
    if (!dynamicStore_) {
        dynamicStore_ =
            std::make_unique<SCDynamicStore>("NetworkProfile", nullptr, environment_.storeOptions);
    }
    return *dynamicStore_;
}

void NetworkProfile::build() {
    const std::string state(plat::kSCDynamicStoreDomainState);
    const std::string setup(plat::kSCDynamicStoreDomainSetup);
    SCDynamicStore& store = dynamicStore();

    // Hardware of the primary service (this key is not watched).
    if (auto service = store.primaryServiceID()) {
        // Without a primary service the three type fields stay absent, so isEthernet, isAirport
        // and isVPN all return false.
        std::string key = SCDynamicStoreKey::networkServiceEntityWithDomain(
            setup, *service, std::string(plat::kSCEntNetInterface));
        auto entity = store.valueForKey(key);
        hardwareType_ = stringProperty(entity, plat::kSCPropNetInterfaceHardware, key);
        interfaceType_ = stringProperty(entity, plat::kSCPropNetInterfaceType, key);
        interfaceSubType_ = stringProperty(entity, plat::kSCPropNetInterfaceSubType, key);
    }

    // Primary interface and router.
    std::string globalKey =
        SCDynamicStoreKey::networkGlobalEntityWithDomain(state, std::string(plat::kSCEntNetIPv4));
    auto global = store.valueForKey(globalKey);
    ifname_ = stringProperty(global, plat::kSCDynamicStorePropNetPrimaryInterface, globalKey);
    router_ = stringProperty(global, plat::kSCPropNetIPv4Router, globalKey);
    // Pushed even when the entity is missing, so the global key is always the first of
    // dynamicStoreKeys().
    mutableDynamicStoreKeys_.push_back(globalKey);

    // Subnets of the primary interface (this key is not watched).
    if (ifname_) {
        std::string key = SCDynamicStoreKey::networkInterfaceEntityWithDomain(
            state, *ifname_, std::string(plat::kSCEntNetIPv4));
        auto entity = store.valueForKey(key);
        const auto* addresses = arrayProperty(entity, plat::kSCPropNetIPv4Addresses, key);
        const auto* masks = arrayProperty(entity, plat::kSCPropNetIPv4SubnetMasks, key);
        if (addresses && masks) {
            // Addresses and masks pair by index up to the shorter list. An entry that is not a
            // string, or whose address is not dotted IPv4, is logged and skipped; an unreadable
            // mask yields "0/0" instead.
            for (std::size_t i = 0; i < addresses->size() && i < masks->size(); ++i) {
                const std::string* address = (*addresses)[i].asString();
                const std::string* mask = (*masks)[i].asString();
                std::optional<std::string> subnet;
                if (address && mask)
                    subnet = subnetString(*address, *mask);
                if (!subnet) {
                    Logger::shared().warning("NetworkProfile: bad address {} of {}; skipped", i,
                                             key);
                    continue;
                }
                ipv4Subnets_.push_back(std::move(*subnet));
            }
        }
    }

    // Wi-Fi interface.
    auto client = environment_.wifiClient;
    // Without an injected client, one is made on its own "WiFiClient" store session with the same
    // options.
    if (!client) {
        client = std::make_shared<plat::WiFiClient>(
            std::make_shared<plat::DynamicStore>("WiFiClient", nullptr, environment_.storeOptions));
    }
    auto names = client->interfaceNames();
    if (!names.empty()) {
        // Only the first reported Wi-Fi interface is used, and its AirPort key is recorded only
        // when the client returns an interface for that name.
        wlanInterface_ = client->interfaceWithName(names.front());
        if (wlanInterface_) {
            mutableDynamicStoreKeys_.push_back(SCDynamicStoreKey::networkInterfaceEntityWithDomain(
                state, names.front(), std::string(plat::kSCEntNetAirPort)));
        }
    }
}

void NetworkProfile::loadAirport() const {
    // Once SSID and BSSID have both been seen non-empty, the values stay as read. Until then each
    // call reads all three again. Without a Wi-Fi interface they stay absent and isOpen stays
    // false.
    if (!wlanInterface_ || isAirportLoaded_)
        return;
    bssid_ = wlanInterface_->bssid();
    ssid_ = wlanInterface_->ssid();
    isOpen_ = wlanInterface_->security() == plat::kWiFiSecurityNone;
    isAirportLoaded_ = bssid_ && !bssid_->empty() && ssid_ && !ssid_->empty();
}

std::optional<std::string> NetworkProfile::bssid() const {
    loadAirport();
    return bssid_;
}

std::optional<std::string> NetworkProfile::ssid() const {
    loadAirport();
    return ssid_;
}

bool NetworkProfile::isOpen() const {
    loadAirport();
    return isOpen_;
}

bool NetworkProfile::isConnected() const {
    // An absent or empty router, or one starting with the link-local "169.254", does not count as
    // connected.
    return router_ && !router_->empty() && router_->rfind("169.254", 0) != 0;
}

bool NetworkProfile::isEthernet() const {
    return hardwareType_ == std::string(plat::kSCValNetInterfaceTypeEthernet);
}

bool NetworkProfile::isAirport() const {
    return wlanInterface_ && hardwareType_ == std::string(plat::kSCEntNetAirPort);
}

bool NetworkProfile::isVPN() const {
    if (interfaceType_ == std::string(plat::kSCValNetInterfaceTypeIPSec))
        return true;
    return interfaceType_ == std::string(plat::kSCValNetInterfaceTypePPP) &&
           (interfaceSubType_ == std::string(plat::kSCValNetInterfaceSubTypePPTP) ||
            interfaceSubType_ == std::string(plat::kSCValNetInterfaceSubTypeL2TP));
}

bool NetworkProfile::isReady() const {
    // A Wi-Fi profile is ready once its SSID is non-empty or after kWiFiReadyAge. For example, a
    // profile created at t=100 with no SSID becomes ready only once now() passes 110.
    if (!isAirport())
        return true;
    auto name = ssid();
    return (name && !name->empty()) || ageIsGreaterThan(kWiFiReadyAge);
}

bool NetworkProfile::ageIsGreaterThan(double seconds) const {
    return now() - created_.secondsSince1970 > seconds;
}

bool NetworkProfile::isEqual(const NetworkProfile& other) const {
    // bssid() may read the Wi-Fi interface of either profile before comparing.
    return ifname_ == other.ifname_ && router_ == other.router_ && bssid() == other.bssid();
}

std::size_t NetworkProfile::hash() const {
    auto hashOf = [](const std::optional<std::string>& value) -> std::size_t {
        return value ? std::hash<std::string>{}(*value) : 0;
    };
    return hashOf(ifname_) ^ hashOf(router_) ^ hashOf(bssid());
}

std::shared_ptr<NetworkProfile> NetworkProfile::copy() const {
    // The copy shares the environment, including any injected client and clock; created_ is then
    // reset to this profile's time so the age carries over.
    std::shared_ptr<NetworkProfile> profile(new NetworkProfile(environment_));
    profile->ifname_ = ifname_;
    profile->router_ = router_;
    profile->wlanInterface_ = wlanInterface_;
    profile->ipv4Subnets_ = ipv4Subnets_;
    profile->mutableDynamicStoreKeys_ = mutableDynamicStoreKeys_;
    profile->created_ = created_;
    return profile;
}

std::string NetworkProfile::description() const {
    std::string vpn =
        isVPN() ? fmt::format("{}/{}", text(interfaceType_), text(interfaceSubType_)) : "NO";
    std::string airport = isAirport() ? fmt::format("\"{}\"", text(ssid())) : "NO";
    return fmt::format("NetworkProfile: {}, {}, {} (Connected: {}, VPN: {}, Airport: {}, Open: {})",
                       text(ifname_), text(router_), text(bssid()), yesNo(isConnected()), vpn,
                       airport, yesNo(isOpen()));
}

std::optional<std::string> NetworkProfile::subnetString(const std::string& address,
                                                        const std::string& mask) {
    in_addr parsedAddress{};
    // Only the address must parse; an unparseable mask leaves bits at 0.
    if (inet_pton(AF_INET, address.c_str(), &parsedAddress) != 1)
        return std::nullopt;
    in_addr parsedMask{};
    int bits = 0;
    if (inet_pton(AF_INET, mask.c_str(), &parsedMask) == 1) {
        std::uint32_t m = ntohl(parsedMask.s_addr);
        while (bits < 32 && (m & (0x80000000U >> bits)))
            ++bits;
    }
    unsigned char bytes[4];
    // s_addr is in network order, so bytes[0] is the first dotted octet.
    std::memcpy(bytes, &parsedAddress.s_addr, 4);
    std::string out;
    if (bits == 0)
        out = "0";
    for (int i = 0; i < bits / 8; ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string(bytes[i]);
    }
    if (int partial = bits % 8; partial > 0) {
        if (!out.empty())
            out += '.';
        unsigned m = ((1U << partial) - 1) << (8 - partial);
        out += std::to_string(bytes[bits / 8] & m);
    }
    out += '/';
    out += std::to_string(bits);
    // The platform formatter writes into a 24-character buffer; the longest text here is 18.
    return out;
}

}  // namespace velt
