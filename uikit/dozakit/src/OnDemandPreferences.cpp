/*
 * Holds the VPN's four on-demand switches twice: stored holds the last values read or written, and
 * updates holds the pending edits. It moves them between those fields and the VPN configuration.
 * load reads stored and copies it into updates, discarding any pending edits. apply writes each
 * switch whose pending value differs and then marks it stored. optionKey maps a rule type to the
 * configuration key of its network list.
 */
#include "dozakit/OnDemandPreferences.h"

#include "marrowkit/VPNAPIManager.h"

namespace dozakit {

namespace {

// A bool is read as is and any integer type counts as on when non-zero. A missing option or any
// other type counts as off. Example: a stored qint64 1 reads as true.
bool readSwitch(const marrowkit::VPNConfiguration& configuration, const QString& key) {
    const QVariant value = configuration.getOptionForKey(key);
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return value.toLongLong() != 0;
        default:
            return false;
    }
}

}  // namespace

QString optionKey(RuleType type) {
    // ssidWhite uses the whitelist key and every other rule type the blacklist key.
    return type == RuleType::ssidWhite ? kOnDemandNetworkWhitelistRulesKey
                                       : kOnDemandNetworkBlacklistRulesKey;
}

void OnDemandPreferences::load(const marrowkit::VPNAPIManager& manager) {
    const marrowkit::VPNConfiguration& configuration = manager.vpnConfiguration();
    stored.connectOnDemand = readSwitch(configuration, kOnDemandEnabledKey);
    stored.stayConnected = readSwitch(configuration, kStayConnectedOnQuitKey);
    stored.trustEthernet = readSwitch(configuration, kOnDemandEthernetEnabledKey);
    stored.trustWifi = readSwitch(configuration, kOnDemandWiFiEnabledKey);
    // Pending edits start equal to what is stored, so nothing is pending right after loading.
    updates = stored;
}

void OnDemandPreferences::apply(marrowkit::VPNAPIManager& manager) {
    marrowkit::VPNConfiguration& configuration = manager.vpnConfiguration();
    // Unchanged switches are not written at all.
    if (updates.connectOnDemand != stored.connectOnDemand) {
        // Connect on demand is kept in two keys that always get the same value.
        configuration.setOption(updates.connectOnDemand, kOnDemandEnabledKey);
        configuration.setOption(updates.connectOnDemand, kOnDemandAlwaysOnKey);
        stored.connectOnDemand = updates.connectOnDemand;
    }
    if (updates.stayConnected != stored.stayConnected) {
        configuration.setOption(updates.stayConnected, kStayConnectedOnQuitKey);
        stored.stayConnected = updates.stayConnected;
    }
    if (updates.trustEthernet != stored.trustEthernet) {
        configuration.setOption(updates.trustEthernet, kOnDemandEthernetEnabledKey);
        stored.trustEthernet = updates.trustEthernet;
    }
    if (updates.trustWifi != stored.trustWifi) {
        configuration.setOption(updates.trustWifi, kOnDemandWiFiEnabledKey);
        stored.trustWifi = updates.trustWifi;
    }
}

}  // namespace dozakit
