/*
 * The wire-name sets are built once, on first call, as function-local statics and handed out by
 * reference. The string archive carries an array of strings across the link as the bytes of its
 * JSON text; unarchiveStrings reverses archiveStrings.
 */
#include "veltd/VeltDaemonProtocol.h"

#include <string_view>

namespace velt::protocol {

// The static is made on first use, and C++ makes that initialisation thread-safe, so every caller
// sees the same set.
const std::set<std::string>& veltDaemonMethods() {
    static const std::set<std::string> methods{
        daemon::setLoggingUid,
        daemon::setAgentBundlePath,
        daemon::setAgentDefaults,
        daemon::setOpenvpnManagementSocket,
        daemon::lockInterface,
        daemon::allowTrafficTo,
        daemon::stopAllowingTrafficTo,
        daemon::setRoutingExceptions,
        daemon::setTargetFQDN,
        daemon::setVPNPluginPath,
        daemon::setLogLevel,
        daemon::setAnchors,
        daemon::setCertificates,
        daemon::setCertPrivateKey,
        daemon::setExtras,
        daemon::setCRLPath,
        daemon::startOpenVPN,
        daemon::resetConfigParameters,
        daemon::setAnchorVerification,
        daemon::systemDiagnostics,
        daemon::resetVPNLogs,
        daemon::terminate,
    };
    return methods;
}

const std::set<std::string>& veltDaemonWaitingMethods() {
    // Each name here also appears in veltDaemonMethods.
    static const std::set<std::string> methods{daemon::lockInterface, daemon::allowTrafficTo,
                                               daemon::stopAllowingTrafficTo,
                                               daemon::systemDiagnostics};
    return methods;
}

const std::set<std::string>& veltAgentMethods() {
    static const std::set<std::string> methods{agent::startVpnFailedWithError,
                                               agent::invalidAnchorProvided};
    return methods;
}

// An empty vector gives the archive of an empty array, which unarchives to an empty vector rather
// than nullopt.
plat::Value::Data archiveStrings(const std::vector<std::string>& strings) {
    plat::Value::Array array(strings.begin(), strings.end());
    const std::string text = plat::toJson(plat::Value(std::move(array)));
    return plat::Value::Data(text.begin(), text.end());
}

std::optional<std::vector<std::string>> unarchiveStrings(const plat::Value::Data& archive) {
    // The bytes are viewed in place as text; no copy is made before parsing.
    const std::string_view text(reinterpret_cast<const char*>(archive.data()), archive.size());
    const auto value = plat::fromJson(text);
    if (!value || value->asArray() == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(value->asArray()->size());
    for (const auto& item : *value->asArray()) {
        // One element that is not a string rejects the whole archive; no partial list is returned.
        if (item.asString() == nullptr) {
            return std::nullopt;
        }
        out.push_back(*item.asString());
    }
    return out;
}

}  // namespace velt::protocol
