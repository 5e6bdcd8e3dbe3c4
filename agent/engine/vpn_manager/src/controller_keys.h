#pragma once
// What the controller's source files share: the keys of its own observable fields, from which
// the client-status properties are computed, and readings of a network profile.

#include <memory>

#include "plat/value.h"
#include "velt/NetworkProfile.h"

namespace velt::controller {

// The controller's own observable fields the client-status properties are computed from.
inline constexpr const char* kVpnStatusKey = "vpnStatus";
inline constexpr const char* kCurrentNetworkProfileKey = "currentNetworkProfile";
inline constexpr const char* kNetworkCaptivityKey = "networkCaptivity";
inline constexpr const char* kVeltDomainErrorKey = "veltDomainError";
inline constexpr const char* kLockedProfileKey = "lockedProfile";
inline constexpr const char* kAccountStatusKey = "accountStatus";

inline plat::Value profileValue(const std::shared_ptr<NetworkProfile>& profile) {
    return profile ? plat::Value(profile->description()) : plat::Value();
}

inline bool connected(const std::shared_ptr<NetworkProfile>& profile) {
    return profile && profile->isConnected();
}

}  // namespace velt::controller
