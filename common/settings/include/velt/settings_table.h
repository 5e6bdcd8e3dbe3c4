#pragma once
// The application's user settings in one table: each key with its registered value, whose kind a
// stored value must share. The application registers its defaults from it (registeredDefaults);
// the other modules and veltd (which reads the application's defaults remotely) name the keys by
// these constants, so every reader and writer of a setting uses the same key.
//
// Threading: any thread (constants and pure functions).

#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt {

inline constexpr const char* kDefaultFirstRun = "FirstRun";
inline constexpr const char* kDefaultLastVersionRun = "LastVersionRun";
inline constexpr const char* kDefaultSyncPrefs = "SyncPrefs";
inline constexpr const char* kDefaultEnableHotKey = "EnableHotKey";
inline constexpr const char* kDefaultHotKey = "HotKey";
inline constexpr const char* kDefaultEnableNotify = "EnableNotify";
inline constexpr const char* kDefaultNotifyWithSound = "NotifyWithSound";
inline constexpr const char* kDefaultNotifySoundName = "NotifySoundName";
inline constexpr const char* kDefaultTrustNonWiFi = "TrustNonWiFi";
inline constexpr const char* kDefaultTrustWiFiWithPassword = "TrustWiFiWithPassword";
inline constexpr const char* kDefaultTrustedWiFiNetworkNames = "TrustedWiFiNetworkNames";
inline constexpr const char* kDefaultAutoconnectOnUntrusted = "AutoconnectOnUntrusted";
inline constexpr const char* kDefaultOvervelt = "Overvelt";
inline constexpr const char* kDefaultBlackAndWhiteIcon = "BlackAndWhiteIcon";
inline constexpr const char* kDefaultPreferTCP = "PreferTCP";
inline constexpr const char* kDefaultRoutingExceptions = "RoutingExceptions";
inline constexpr const char* kDefaultUseLocationServices = "UseLocationServices";
// Read by veltd through the application's defaults object.
inline constexpr const char* kDefaultUseHTTPProxy = "UseHTTPProxy";
inline constexpr const char* kDefaultKillOtherVPNs = "KillOtherVPNs";
inline constexpr const char* kDefaultOpenVPNLoggingLevel = "OpenVPNLoggingLevel";
// The software-update component's own settings.
inline constexpr const char* kSoftwareUpdateFeedURLKey = "SoftwareUpdateFeedURL";
inline constexpr const char* kSoftwareUpdateAutomaticChecksKey = "SoftwareUpdateAutomaticChecks";
inline constexpr const char* kSoftwareUpdateCheckIntervalKey = "SoftwareUpdateCheckInterval";
inline constexpr const char* kSoftwareUpdateAutomaticallyInstallKey =
    "SoftwareUpdateAutomaticallyInstall";
inline constexpr const char* kSoftwareUpdateSendsSystemProfileKey =
    "SoftwareUpdateSendsSystemProfile";

struct SettingDefinition {
    std::string_view key;
    plat::Value registered;
};

// The 25 registered settings in registration order; "Overvelt" is YES exactly when the packet
// filter works.
std::vector<SettingDefinition> settingsTable(bool hasWorkingPacketFilter);
// The table as the defaults' registration domain.
plat::Value::Dict registeredDefaults(bool hasWorkingPacketFilter);
// The registered setting of that key, or nullptr.
const SettingDefinition* findSetting(std::string_view key);
// `value` may be stored under `setting`: the same kind as its registered value (numbers of
// either kind count as one).
bool acceptsValue(const SettingDefinition& setting, const plat::Value& value);

}  // namespace velt
