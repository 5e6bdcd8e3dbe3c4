#pragma once
// The connection status and the connection/disconnection reasons. The connection controller owns
// them for the whole application; the management server reports statuses in them, the trust
// policy and the notices read them. A struct of plain enums, so the controller (which derives from
// it) and others name them alike: QLNVPNManager::kConnected, ConnectionCodes::kConnected.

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

}  // namespace velt
