#pragma once
// The values the application sends before startOpenVPN, kept together, and the check they must
// pass before any of them reaches OpenVPN's configuration. The check is a pure function: what it
// needs from the file system and the other components is looked up by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/value.h"

namespace velt {

struct StartParameters {
    std::optional<std::string> fqdn;
    std::int32_t port = -1;
    std::optional<std::string> protocol, cipher, digest;
    std::optional<std::string> pluginPath, managementPath;
    std::int32_t loggingLevel = 0;
    // The unarchived setAnchors, setCertificates, setCertPrivateKey and setExtras.
    std::optional<std::vector<std::string>> anchors, certificates, privateKey, extras;
    std::optional<std::string> crlPath;
    // setAnchorVerification: the network whose anchor the service vouches for, and that anchor.
    std::optional<std::string> anchorNetworkID;
    std::optional<plat::Value::Data> agentAnchor;

    // What resetConfigParameters forgets: all but the log level and the anchor verification.
    void resetConfig();
};

// What the check needs beyond the parameters.
struct StartEnvironment {
    bool hasAgentBundle = false;
    // The resolved paths of the bundle's "veltvpn.so" and of `pluginPath` (nullopt: none).
    std::optional<std::string> bundlePlugin, sentPlugin;
    bool pluginServerHasSocket = false;
};

// The first reason the parameters cannot start OpenVPN (plat::kPOSIXErrorDomain, EINVAL, "OpenVPN
// was not started: <what>"), or nullopt when every value is in the form OpenVPN and the service
// use, the plug-in is the bundle's, and the vouched anchor is one of the CA certificates.
std::optional<plat::Error> validateStartParameters(const StartParameters& parameters,
                                                   const StartEnvironment& environment);

// The error of a start refused for `what`.
plat::Error startRefused(const std::string& what);

}  // namespace velt
