/*
 * Checks and resets the start parameters that clients send before veltd starts OpenVPN.
 * resetConfig clears one configuration but keeps the logging level and the anchor pair.
 * validateStartParameters checks the fields in a fixed order and returns an EINVAL error that
 * names the first failing check, or nothing when every check passes. StartEnvironment carries what
 * veltd itself knows: whether a bundle is set, both plug-in paths, and whether the plug-in server
 * has a socket.
 */
#include "veltd/StartParameters.h"

#include <algorithm>
#include <cerrno>

#include "velt/array_functional.h"
#include "veltd/OpenVPN.h"
#include "veltd/ParameterValidation.h"

namespace velt {

// The designated-initializer temporary is built first, moving the two optionals out, and only then
// replaces *this. Every other field goes back to its default value.
void StartParameters::resetConfig() {
    *this = StartParameters{.loggingLevel = loggingLevel,
                            .anchorNetworkID = std::move(anchorNetworkID),
                            .agentAnchor = std::move(agentAnchor)};
}

// Each refusal is a POSIX EINVAL error whose localized description is this fixed prefix followed
// by `what`, so the client can see which check failed.
plat::Error startRefused(const std::string& what) {
    return plat::Error(
        plat::kPOSIXErrorDomain, EINVAL,
        {{plat::kLocalizedDescriptionKey, plat::Value("OpenVPN was not started: " + what)}});
}

std::optional<plat::Error> validateStartParameters(const StartParameters& p,
                                                   const StartEnvironment& environment) {
    using namespace validation;
    // The checks stop at the first failure. Checking the anchor here is what lets the CA
    // comparison further down dereference agentAnchor.
    if (!p.agentAnchor) {
        return startRefused("no trust anchor was set");
    }
    if (!p.anchorNetworkID) {
        return startRefused("no network id was set");
    }
    if (!isValidNetworkID(*p.anchorNetworkID)) {
        return startRefused("the network id is not in the service's form");
    }
    if (!environment.hasAgentBundle) {
        return startRefused("the application bundle is not set");
    }
    if (!p.fqdn || !isValidHost(*p.fqdn)) {
        return startRefused("the server is not a host name or address");
    }
    if (!isValidPort(p.port)) {
        return startRefused("the port " + std::to_string(p.port) + " is not in 1-65535");
    }
    if (!p.protocol || !isValidProtocol(*p.protocol)) {
        return startRefused("the protocol is not udp or tcp");
    }
    // Cipher and digest are optional: an absent one passes, and only a present one must be a
    // crypto name.
    if (p.cipher && !isValidCryptoName(*p.cipher)) {
        return startRefused("the cipher is not a cipher name");
    }
    if (p.digest && !isValidCryptoName(*p.digest)) {
        return startRefused("the digest is not a digest name");
    }
    // The refusal covers a missing path on either side as well as two different paths. Equal paths
    // only pass when both are present.
    if (!environment.bundlePlugin || !environment.sentPlugin ||
        *environment.bundlePlugin != *environment.sentPlugin) {
        return startRefused("the plug-in is not the application's veltvpn.so");
    }
    if (!p.managementPath || !isValidManagementValue(*p.managementPath)) {
        return startRefused("the management value is not \"<socket path> unix\"");
    }
    // Certificates and keys are written as inline blocks only, and must be PEM of their kind:
    // nothing else can make OpenVPN read a file. The anchor that the service vouches for must be
    // one of the CA certificates written, or the check would not bind the CA actually used.
    const auto cas = p.anchors ? parsePEM(unlines(*p.anchors), kCertificateLabels) : std::nullopt;
    // When no anchors were sent, cas is also empty, so a missing CA list is refused just like an
    // unparsable one.
    if (!cas) {
        return startRefused("the CA certificates are not PEM certificates");
    }
    if (p.certificates && !parsePEM(unlines(*p.certificates), kCertificateLabels)) {
        return startRefused("the certificate is not a PEM certificate");
    }
    if (p.privateKey) {
        const auto key = parsePEM(unlines(*p.privateKey), kPrivateKeyLabels);
        // Exactly one key block is accepted. For example, two concatenated PEM keys still parse,
        // but give a size of 2 and are refused.
        if (!key || key->size() != 1) {
            return startRefused("the private key is not one PEM private key");
        }
    }
    if (p.extras && !parsePEM(unlines(*p.extras), kCertificateLabels)) {
        return startRefused("the extra certificates are not PEM certificates");
    }
    if (std::none_of(cas->begin(), cas->end(),
                     [&](const PEMBlock& ca) { return ca.der == *p.agentAnchor; })) {
        return startRefused("the verified trust anchor is not one of the CA certificates");
    }
    if (p.crlPath && !parseCRLPath(*p.crlPath)) {
        return startRefused("the revocation-list path is not a plain absolute path");
    }
    // A start whose OpenVPN could not report to veltd is refused.
    if (!environment.pluginServerHasSocket) {
        return startRefused("the plug-in server has no socket");
    }
    return std::nullopt;
}

}  // namespace velt
