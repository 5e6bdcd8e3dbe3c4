/*
 * Lists each stored setting with the value registered as its default, and answers which setting a
 * key names and whether a value has that setting's kind. settingsTable builds the list anew at
 * each call. registeredDefaults turns it into the defaults dictionary, and findSetting keeps one
 * copy of it for lookups, whose result acceptsValue then checks a value against.
 */
#include "velt/settings_table.h"

#include <cstdint>

#include "velt/Theme.h"

namespace velt {

// Only the overvelt default depends on the argument; every other entry is the same either way.
std::vector<SettingDefinition> settingsTable(bool hasWorkingPacketFilter) {
    // Key code 8 (C) in the low half, command + shift + option (2816) in the high half.
    constexpr std::uint32_t kHotKey = (2816u << 16) | 8u;
    using plat::Value;
    return {
        {kDefaultFirstRun, Value(true)},
        {kDefaultLastVersionRun, Value("1.2.3")},
        {kDefaultSyncPrefs, Value(true)},
        {kDefaultEnableHotKey, Value(false)},
        {kDefaultHotKey, Value(kHotKey)},
        {kDefaultEnableNotify, Value(true)},
        {kDefaultNotifyWithSound, Value(false)},
        {kDefaultNotifySoundName, Value("Pop")},
        {kDefaultTrustNonWiFi, Value(true)},
        {kDefaultTrustWiFiWithPassword, Value(true)},
        {kDefaultTrustedWiFiNetworkNames, Value(Value::Array{})},
        {kDefaultAutoconnectOnUntrusted, Value(true)},
        {kDefaultOvervelt, Value(hasWorkingPacketFilter)},
        {kDefaultBlackAndWhiteIcon, Value(false)},
        {kDefaultPreferTCP, Value(false)},
        {kDefaultRoutingExceptions, Value(Value::Array{})},
        {kDefaultUseLocationServices, Value(false)},
        {kDefaultUseHTTPProxy, Value(false)},
        {kDefaultKillOtherVPNs, Value(false)},
        {kDefaultOpenVPNLoggingLevel, Value(3)},
        {kSoftwareUpdateFeedURLKey, Value(Theme::updateFeedURL())},
        {kSoftwareUpdateAutomaticChecksKey, Value(true)},
        {kSoftwareUpdateCheckIntervalKey, Value(86400)},
        {kSoftwareUpdateAutomaticallyInstallKey, Value(false)},
        {kSoftwareUpdateSendsSystemProfileKey, Value(true)},
    };
}

// The loop owns the table returned by settingsTable, so each registered value can be moved out of
// it. emplace keeps the first entry when two entries share a key.
plat::Value::Dict registeredDefaults(bool hasWorkingPacketFilter) {
    plat::Value::Dict defaults;
    for (auto& setting : settingsTable(hasWorkingPacketFilter)) {
        defaults.emplace(std::string(setting.key), std::move(setting.registered));
    }
    return defaults;
}

// A linear search over a table that lives until the program exits; the pointer stays valid that
// long, and an unknown key gives nullptr.
const SettingDefinition* findSetting(std::string_view key) {
    // The kinds do not depend on the packet filter.
    static const std::vector<SettingDefinition> table = settingsTable(false);
    for (const auto& setting : table) {
        if (setting.key == key) {
            return &setting;
        }
    }
    return nullptr;
}

// Any value for which isNumber holds matches a numeric default, so the logging level registered as
// 3 accepts any number. Every other kind must match exactly: the sound name accepts only a string,
// and the network names and routing exceptions accept only arrays.
bool acceptsValue(const SettingDefinition& setting, const plat::Value& value) {
    if (setting.registered.isNumber()) {
        return value.isNumber();
    }
    return setting.registered.type() == value.type();
}

}  // namespace velt
