/*
 * Derives the client-status properties that observers read by key from the manager's own fields:
 * the VPN status, the current and locked network profiles, captivity, the service-domain error,
 * the account status and the stored destination. valueForKey computes each property when it is
 * asked for. keysForValuesAffectingValueForKey names the raw fields each derived key is computed
 * from. The destination is the only derived value kept in a field: announceDestination recomputes
 * it and posts change notices only when it differs. makeBufferedClientStatus wraps the manager
 * with the notification centre and the loop.
 */
#include "engine/QLNVPNManager.h"

#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"

#include "controller_keys.h"

namespace velt {

using namespace controller;

// ---- Client status ----

std::optional<std::string> QLNVPNManager::computeDestination() const {
    // With no current target there is no destination.
    const auto current = deps_.store->currentTarget();
    if (!current) {
        return std::nullopt;
    }
    const auto fastest = deps_.store->fastestAvailableTarget();
    // If the current target has the same ID as the fastest available one, no destination is
    // reported. Only a different target is reported, by its name.
    if (fastest && fastest->targetID == current->targetID) {
        return std::nullopt;
    }
    return current->name;
}

void QLNVPNManager::announceDestination() {
    auto now = computeDestination();
    // The optionals are compared as wholes, so both empty or the same name means no change notice.
    if (now == destination_) {
        return;
    }
    // The assignment is bracketed by will/did so observers see the change around the new value.
    willChangeValueForKey("destination");
    destination_ = std::move(now);
    didChangeValueForKey("destination");
}

plat::Value QLNVPNManager::valueForKey(std::string_view key) const {
    using plat::Value;
    if (key == "isClientStatusReady") {
        return Value(true);
    }
    if (key == "networkConnectivity") {
        // Gives 2 when the current profile exists and is connected, and 0 otherwise, including
        // when there is no profile.
        return Value(std::int64_t{connected(currentProfile_) ? 2 : 0});
    }
    if (key == "networkKind") {
        if (!connected(currentProfile_)) {
            return Value(std::int64_t{0});
        }
        // The Ethernet check comes before the AirPort check. A connected profile that is neither
        // gives 4.
        if (currentProfile_->isEthernet()) {
            return Value(std::int64_t{3});
        }
        return Value(std::int64_t{currentProfile_->isAirport() ? 1 : 4});
    }
    if (key == "networkName") {
        // No profile, or a profile without an SSID, gives an empty Value.
        auto ssid = currentProfile_ ? currentProfile_->ssid() : std::nullopt;
        return ssid ? Value(*ssid) : Value();
    }
    if (key == "isBehindCaptivePortal") {
        // Only a captivity value of exactly 2 counts as behind a captive portal.
        return Value(networkCaptivity_ == 2);
    }
    if (key == "isVeltBlocked") {
        // True only for an untrusted-server-certificate error in the URL error domain. No error or
        // any other error gives false.
        return Value(veltDomainError_ &&
                     veltDomainError_->domain() == plat::http::kURLErrorDomain &&
                     veltDomainError_->code() == plat::http::kURLErrorServerCertificateUntrusted);
    }
    if (key == "isOverveltEngaged") {
        return Value(lockedProfile_ != nullptr);
    }
    if (key == "veltConnectionStatus") {
        // Collapses the VPN status to four values: the waiting and connecting states give 1,
        // connected gives 2, refreshing gives 3, and every other status gives 0.
        switch (vpnStatus_) {
            case kCaptivePortalWait:
            case kConnecting:
            case kAuthenticating:
            case kGettingConfiguration:
            case kReconnecting:
                return Value(std::int64_t{1});
            case kConnected:
                return Value(std::int64_t{2});
            case kRefreshing:
                return Value(std::int64_t{3});
            default:
                return Value(std::int64_t{0});
        }
    }
    if (key == "destination") {
        return destination_ ? Value(*destination_) : Value();
    }
    if (key == "networkTrust") {
        if (!connected(currentProfile_)) {
            return Value(std::int64_t{0});
        }
        // The policy is asked for trust only when the profile is connected.
        return Value(std::int64_t{deps_.policy->profileTrust(currentProfile_)});
    }
    if (key == "isNetworkTrusted") {
        // Reuses the networkTrust computation. Any nonzero trust is true, and a missing integer
        // reads as 0, giving false.
        return Value(valueForKey("networkTrust").intValue().value_or(0) != 0);
    }
    if (key == "needsSettingsSync") {
        return Value(false);
    }
    if (key == "isAccountForbidden") {
        // Forbidden means the account is disabled.
        return Value(accountStatus_ && accountStatus_->isDisabled);
    }
    // The raw fields can also be read under their own keys.
    if (key == kVpnStatusKey) {
        return Value(std::int64_t{vpnStatus_});
    }
    if (key == kCurrentNetworkProfileKey) {
        return profileValue(currentProfile_);
    }
    if (key == kLockedProfileKey) {
        return profileValue(lockedProfile_);
    }
    if (key == kNetworkCaptivityKey) {
        return Value(std::int64_t{networkCaptivity_});
    }
    if (key == kVeltDomainErrorKey) {
        return veltDomainError_ ? veltDomainError_->toValue() : Value();
    }
    if (key == kAccountStatusKey) {
        return accountStatus_ ? accountStatus_->toValue() : Value();
    }
    // An unknown key gives an empty Value.
    return Value();
}

std::vector<std::string> QLNVPNManager::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == "networkConnectivity" || key == "networkKind" || key == "networkName" ||
        key == "networkTrust") {
        return {kCurrentNetworkProfileKey};
    }
    if (key == "isBehindCaptivePortal") {
        return {kNetworkCaptivityKey};
    }
    if (key == "isVeltBlocked") {
        return {kVeltDomainErrorKey};
    }
    if (key == "isOverveltEngaged") {
        return {kLockedProfileKey};
    }
    if (key == "veltConnectionStatus") {
        return {kVpnStatusKey};
    }
    // This depends on another derived key, which in turn depends on the current profile.
    if (key == "isNetworkTrusted") {
        return {"networkTrust"};
    }
    if (key == "isAccountForbidden") {
        return {kAccountStatusKey};
    }
    // The destination and the raw keys list no dependencies; announceDestination posts the
    // destination's notices itself.
    return {};
}

std::shared_ptr<QLKBufferedClientStatus> QLNVPNManager::makeBufferedClientStatus() {
    // shared_from_this requires that the manager is already owned by a shared_ptr.
    auto buffered = std::make_shared<QLKBufferedClientStatus>(shared_from_this(), center_, loop_);
    buffered->setNormalDelay(QLKBufferedClientStatus::kNormalDelay);
    buffered->setMaxDelay(QLKBufferedClientStatus::kMaxDelay);
    return buffered;
}

}  // namespace velt
