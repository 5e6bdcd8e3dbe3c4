#pragma once
// The connect-on-demand switches of the trusted-networks pane: the values stored in the VPN
// configuration and the pending ones the user has changed but not applied.
//
// Options (marrowkit::VPNConfiguration keys):
//   "OnDemandEnabled" and "OnDemandAlwaysOn"  connectOnDemand (the second only ever written)
//   "StayConnectedOnQuit"                     stayConnected
//   "OnDemandEthernetEnabled"                 trustEthernet (networks that are not Wi-Fi)
//   "OnDemandWiFiEnabled"                     trustWifi
//   "OnDemandNetworkBlacklistRules"           the trusted Wi-Fi names (array of strings)
//   "OnDemandNetworkWhitelistRules"           the untrusted Wi-Fi names (array of strings)
// A switch reads as on when its option is the Bool true or a non-zero integer (applying writes
// connect-on-demand as the integer 1 or 0 for the IKEv2/IPSec protocols); anything else, or no
// option, reads as off.
//
// Main thread only, like the manager.

#include <QString>

namespace marrowkit {
class VPNAPIManager;
}

namespace dozakit {

inline const QString kOnDemandEnabledKey = QStringLiteral("OnDemandEnabled");
inline const QString kOnDemandAlwaysOnKey = QStringLiteral("OnDemandAlwaysOn");
inline const QString kStayConnectedOnQuitKey = QStringLiteral("StayConnectedOnQuit");
inline const QString kOnDemandEthernetEnabledKey = QStringLiteral("OnDemandEthernetEnabled");
inline const QString kOnDemandWiFiEnabledKey = QStringLiteral("OnDemandWiFiEnabled");
inline const QString kOnDemandNetworkBlacklistRulesKey =
    QStringLiteral("OnDemandNetworkBlacklistRules");
inline const QString kOnDemandNetworkWhitelistRulesKey =
    QStringLiteral("OnDemandNetworkWhitelistRules");

struct OnDemandConfig {
    bool connectOnDemand = false;
    bool stayConnected = false;
    bool trustEthernet = false;
    bool trustWifi = false;

    bool operator==(const OnDemandConfig&) const = default;
};

// Which list the pane's table shows and edits.
enum class RuleType {
    // The untrusted names ("OnDemandNetworkWhitelistRules"), shown while Wi-Fi is trusted.
    ssidWhite = 0,
    // The trusted names ("OnDemandNetworkBlacklistRules"), shown while Wi-Fi is not trusted.
    ssidBlack = 1,
};

// The option key of a rule type's list.
QString optionKey(RuleType type);

class OnDemandPreferences {
  public:
    // The pending values.
    OnDemandConfig updates;
    // The values as the configuration holds them (since the last load or apply).
    OnDemandConfig stored;

    // Reads the four switches into `stored`; `updates` becomes a copy.
    void load(const marrowkit::VPNAPIManager& manager);
    // Writes each switch whose pending value differs from the stored one, in the order
    // connectOnDemand ("OnDemandEnabled", then "OnDemandAlwaysOn"), stayConnected, trustEthernet,
    // trustWifi, as a Bool; the stored value follows. Unchanged switches are not written.
    void apply(marrowkit::VPNAPIManager& manager);
};

}  // namespace dozakit
