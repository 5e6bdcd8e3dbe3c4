#pragma once
// The wire names of the two remote-object protocols between the application and veltd, and the
// archive form in which certificate material crosses the link. Both sides link this module, so the
// names and the archive are defined once. No privileged code lives here.
//
// VeltDaemon: the 22 methods veltd serves. Four wait for a reply (lockInterface, allowTrafficTo,
// stopAllowingTrafficTo, systemDiagnostics); the others are one-way. Arguments are positional
// Values: strings, integers, data, arrays of strings, or null where the method takes "none";
// setAgentDefaults and startOpenVPN take an object passed by reference.
//
// VeltAgent: the two one-way callbacks the application serves (an error value, or null).
// AgentDefaults: the application's defaults object, read remotely by veltd ("boolForKey").
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt::protocol {

namespace daemon {
inline constexpr const char* setLoggingUid = "setLoggingUid";
inline constexpr const char* setAgentBundlePath = "setAgentBundlePath";
inline constexpr const char* setAgentDefaults = "setAgentDefaults";
inline constexpr const char* setOpenvpnManagementSocket = "setOpenvpnManagementSocket";
inline constexpr const char* lockInterface = "lockInterface";
inline constexpr const char* allowTrafficTo = "allowTrafficTo";
inline constexpr const char* stopAllowingTrafficTo = "stopAllowingTrafficTo";
inline constexpr const char* setRoutingExceptions = "setRoutingExceptions";
inline constexpr const char* setTargetFQDN = "setTargetFQDN";
inline constexpr const char* setVPNPluginPath = "setVPNPluginPath";
inline constexpr const char* setLogLevel = "setLogLevel";
inline constexpr const char* setAnchors = "setAnchors";
inline constexpr const char* setCertificates = "setCertificates";
inline constexpr const char* setCertPrivateKey = "setCertPrivateKey";
inline constexpr const char* setExtras = "setExtras";
inline constexpr const char* setCRLPath = "setCRLPath";
inline constexpr const char* startOpenVPN = "startOpenVPN";
inline constexpr const char* resetConfigParameters = "resetConfigParameters";
inline constexpr const char* setAnchorVerification = "setAnchorVerification";
inline constexpr const char* systemDiagnostics = "systemDiagnostics";
inline constexpr const char* resetVPNLogs = "resetVPNLogs";
inline constexpr const char* terminate = "terminate";
}  // namespace daemon

namespace agent {
inline constexpr const char* startVpnFailedWithError = "startVpnFailedWithError";
inline constexpr const char* invalidAnchorProvided = "invalidAnchorProvided";
}  // namespace agent

namespace defaults {
inline constexpr const char* boolForKey = "boolForKey";
}

// The 22 methods of VeltDaemon, and the subset that waits for a reply.
const std::set<std::string>& veltDaemonMethods();
const std::set<std::string>& veltDaemonWaitingMethods();
// The two methods of VeltAgent.
const std::set<std::string>& veltAgentMethods();

// The archive of an array of strings (setAnchors, setCertificates, setCertPrivateKey, setExtras):
// the JSON text of the array, as bytes.
plat::Value::Data archiveStrings(const std::vector<std::string>& strings);
// nullopt when the bytes are not the archive of an array of strings.
std::optional<std::vector<std::string>> unarchiveStrings(const plat::Value::Data& archive);

}  // namespace velt::protocol
