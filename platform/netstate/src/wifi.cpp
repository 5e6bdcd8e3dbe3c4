/*
 * Reads and simulates Wi-Fi association state through a dynamic store. WiFiSimulator writes two
 * entities per interface: a simulated one under "Sim:/WLAN/Interface/<name>" and a state one under
 * the store's AirPort key. It also keeps the interface names in a dict under
 * "Sim:/WLAN/Interfaces". WiFiClient reads that list and hands out WiFiInterface objects. These
 * share the client's store and copy the simulated entity again on every call, so a name must be
 * listed with setInterfaceNames before interfaceWithName finds it.
 */
#include "plat/wifi.h"

#include "plat/dynamic_store.h"
#include "plat/sc_schema.h"

namespace plat {

namespace {

// Gives the member only when the entity exists and the member is a string; a missing entity, a
// missing member or a member of another type all give nullopt.
std::optional<std::string> stringMember(const std::optional<Value>& entity, const char* name) {
    if (!entity)
        return std::nullopt;
    const Value* member = entity->find(name);
    if (!member || !member->asString())
        return std::nullopt;
    return *member->asString();
}

}  // namespace

std::string wifiInterfacesKey() {
    return "Sim:/WLAN/Interfaces";
}

std::string wifiInterfaceKey(const std::string& ifname) {
    return "Sim:/WLAN/Interface/" + ifname;
}

std::string airPortStateKey(const std::string& ifname) {
    return std::string(kSCDynamicStoreDomainState) + "/Network/Interface/" + ifname + "/" +
           std::string(kSCEntNetAirPort);
}

WiFiInterface::WiFiInterface(std::shared_ptr<DynamicStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

std::optional<std::string> WiFiInterface::ssid() const {
    // The entity is copied on each call, so the answer follows the latest associate or
    // disassociate; after disassociate there is no SSID member and this gives nullopt.
    return stringMember(store_->copyValue(wifiInterfaceKey(name_)), "SSID");
}

std::optional<std::string> WiFiInterface::bssid() const {
    return stringMember(store_->copyValue(wifiInterfaceKey(name_)), "BSSID");
}

std::int64_t WiFiInterface::security() const {
    auto entity = store_->copyValue(wifiInterfaceKey(name_));
    const Value* security = entity ? entity->find("Security") : nullptr;
    // disassociate, and associate without a security value, store the string "unknown". That fails
    // asInt, so this falls through to kWiFiSecurityUnknown.
    if (security && security->asInt())
        return *security->asInt();
    return kWiFiSecurityUnknown;
}

WiFiClient::WiFiClient(std::shared_ptr<DynamicStore> store) : store_(std::move(store)) {
    // A null store is replaced by one of the client's own, so the methods below can use store_
    // without checking it.
    if (!store_)
        store_ = std::make_shared<DynamicStore>("WiFiClient");
}

std::vector<std::string> WiFiClient::interfaceNames() const {
    std::vector<std::string> names;
    auto listed = store_->copyValue(wifiInterfacesKey());
    const Value* array = listed ? listed->find("Interfaces") : nullptr;
    if (!array || !array->asArray())
        return names;
    for (const auto& name : *array->asArray()) {
        // Names that are not strings, or that would not form a valid store key, are dropped
        // silently, so the result can be shorter than the stored list.
        if (name.asString() && DynamicStore::isValidKey(wifiInterfaceKey(*name.asString()))) {
            names.push_back(*name.asString());
        }
    }
    return names;
}

std::shared_ptr<WiFiInterface> WiFiClient::interfaceWithName(const std::string& name) const {
    // Only names in the current list are found; an unlisted name gives null even when its entity
    // exists.
    for (const auto& listed : interfaceNames()) {
        if (listed == name)
            return std::make_shared<WiFiInterface>(store_, name);
    }
    return nullptr;
}

bool WiFiSimulator::setInterfaceNames(const std::vector<std::string>& names) {
    Value::Array array;
    for (const auto& name : names) {
        // One invalid name rejects the whole list before anything is written, so the stored list
        // is never partly replaced.
        if (!DynamicStore::isValidKey(wifiInterfaceKey(name)))
            return false;
        array.emplace_back(name);
    }
    return store_.setValue(wifiInterfacesKey(), Value(Value::Dict{{"Interfaces", Value(array)}}));
}

bool WiFiSimulator::associate(const std::string& ifname, const WiFiAssociation& association) {
    return write(ifname, association);
}

bool WiFiSimulator::disassociate(const std::string& ifname) {
    return write(ifname, std::nullopt);
}

bool WiFiSimulator::write(const std::string& ifname,
                          const std::optional<WiFiAssociation>& association) {
    if (!DynamicStore::isValidKey(wifiInterfaceKey(ifname)) ||
        !DynamicStore::isValidKey(airPortStateKey(ifname))) {
        return false;
    }
    Value::Dict sim;
    // Power Status is written as 1 on both associate and disassociate; only the SSID_STR and BSSID
    // members mark an association.
    Value::Dict airport{{"Power Status", Value(1)}};
    if (association) {
        sim["SSID"] = Value(association->ssid);
        sim["BSSID"] = Value(association->bssid);
        sim["Security"] = association->security ? Value(*association->security) : Value("unknown");
        airport["SSID_STR"] = Value(association->ssid);
        airport["BSSID"] = Value(association->bssid);
    } else {
        sim["Security"] = Value("unknown");
    }
    // The simulated interface first, so a watcher woken by the AirPort key reads the new network.
    bool ok = store_.setValue(wifiInterfaceKey(ifname), Value(std::move(sim)));
    // Both writes are attempted even when the first fails; the result is true only when both
    // succeed.
    return store_.setValue(airPortStateKey(ifname), Value(std::move(airport))) && ok;
}

}  // namespace plat
