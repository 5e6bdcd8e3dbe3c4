#pragma once
// The connection status and the connection/disconnection reasons, the trust of a network and the
// answers of the sign-in dialog. The connection controller owns them for the whole application;
// the management server reports statuses in them, the trust policy and the notices read them. A
// struct of plain enums, so the controller (which derives from it) and others name them alike:
// QLNVPNManager::kConnected, ConnectionCodes::kConnected.

#include <cstdint>

namespace velt {

struct ConnectionCodes {
    enum Status : std::int32_t {
        kOff = 0,
        kCaptivePortalWait = 1,
        kConnecting = 2,
        kAuthenticating = 3,
        kGettingConfiguration = 4,
        kConnected = 5,
        kReconnecting = 6,
        kRefreshing = 7,
    };
    // One code set for both reasons.
    enum Reason : std::int32_t {
        kReasonSignIn = 0,
        kReasonManual = 1,
        kReasonAutomatic = 2,
        kReasonNetworkLost = 3,
        kReasonNetworkChange = 4,
        kReasonRegionChange = 5,
        kReasonRefresh = 6,
        kReasonInvalidAnchor = 7,
    };
};
using ConnectionStatus = ConnectionCodes::Status;
using ConnectionReason = ConnectionCodes::Reason;

// How far the current network is trusted (the client status's networkTrust).
enum class NetworkTrust : std::uint32_t {
    kUntrusted = 0,
    kTrustedName = 1,        // a trusted Wi-Fi name
    kVPNOrNotWiFi = 2,       // a VPN, or a network that is not Wi-Fi while those are trusted
    kPasswordProtected = 3,  // password-protected Wi-Fi while those are trusted
};

// The sign-in dialog's answer.
enum class CredentialsAnswer : int {
    kSignUp = 0,
    kCancelled = 1,  // or the request was rejected
    kNotAuthorized = 2,
    kSignedIn = 3,
};

}  // namespace velt
