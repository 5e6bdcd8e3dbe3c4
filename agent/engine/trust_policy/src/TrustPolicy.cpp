/*
 * Judges each network profile from the user's settings, then drives two things from that
 * judgement: the interface lock in veltd and automatic connection. The lock path runs
 * updateLockedInterfaceWithProfile, then setLockedProfile, then sendLock, which asks the host and
 * either records a refusal or publishes the new lockedProfile_. The connection path runs
 * setCurrentNetworkProfile, then handleChangeFromNetworkProfile, which refreshes the device before
 * an automatic start, or restarts or stops the tunnel. refusedLock_ is cleared at each monitor
 * report, settings change or link restoration, so a refused request is tried again only then.
 */
#include "engine/TrustPolicy.h"

#include <utility>

#include "engine/ConnectionCodes.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "velt/Logger.h"
#include "velt/SystemInformation.h"

namespace velt {

namespace {

void trace(const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kInfo, "QLNVPNManager", text);
}

// isEqual: of a profile that may be nil; nil equals nothing.
bool sameNetwork(const std::shared_ptr<NetworkProfile>& a,
                 const std::shared_ptr<NetworkProfile>& b) {
    // Because null equals nothing, a change to or from no network always counts as a change of
    // network in the callers.
    return a && b && a->isEqual(*b);
}

}  // namespace

TrustPolicy::TrustPolicy(TrustPolicyHost& host, plat::UserDefaults& defaults,
                         std::function<bool()> hasWorkingPacketFilter)
    : host_(host),
      defaults_(defaults),
      hasWorkingPacketFilter_(std::move(hasWorkingPacketFilter)),
      self_(std::make_shared<TrustPolicy*>(this)) {
    // The default is filled in here, so allowOverVelt can always call hasWorkingPacketFilter_
    // without checking it.
    if (!hasWorkingPacketFilter_)
        hasWorkingPacketFilter_ = [] { return SystemInformation::hasWorkingPacketFilter(); };
}

TrustPolicy::~TrustPolicy() = default;

bool TrustPolicy::boolDefault(const char* key) const {
    const auto value = defaults_.objectForKey(key);
    // A missing key, or a value with no boolean reading, counts as false.
    return value && value->boolValue().value_or(false);
}

// ---- judging ----

std::uint32_t TrustPolicy::profileTrust(const std::shared_ptr<NetworkProfile>& profile) const {
    // Order matters: a missing or unconnected profile is untrusted, a VPN is always trusted by
    // kind whatever the settings, and only Wi-Fi reaches the password and name checks.
    if (!profile || !profile->isConnected())
        return kUntrusted;
    if (profile->isVPN())
        return kTrustedNetworkKind;
    if (!profile->isAirport())
        return boolDefault(kDefaultTrustNonWiFi) ? kTrustedNetworkKind : kUntrusted;
    return wifiProfileTrust(profile);
}

std::uint32_t TrustPolicy::wifiProfileTrust(const std::shared_ptr<NetworkProfile>& profile) const {
    if (!profile)
        return kUntrusted;
    // Password trust is checked first, so a protected network whose name is also listed yields 3,
    // not 1. An open listed network yields 1.
    if (!profile->isOpen() && boolDefault(kDefaultTrustWiFiWithPassword))
        return kTrustedProtectedWiFi;
    const auto ssid = profile->ssid();
    const auto names = defaults_.objectForKey(kDefaultTrustedWiFiNetworkNames);
    if (ssid && names && names->asArray()) {
        for (const auto& name : *names->asArray()) {
            // The names must match exactly, with case counted; entries that are not strings are
            // skipped.
            if (name.asString() && *name.asString() == *ssid)
                return kTrustedName;
        }
    }
    return kUntrusted;
}

bool TrustPolicy::isProfileTrusted(const std::shared_ptr<NetworkProfile>& profile) const {
    // No network, or a disconnected one, counts as trusted here (profileTrust would say
    // untrusted), so it neither keeps the lock nor triggers an automatic connection.
    if (!profile || !profile->isConnected())
        return true;
    return profileTrust(profile) != kUntrusted;
}

bool TrustPolicy::profileShouldBeVelted(const std::shared_ptr<NetworkProfile>& profile) const {
    return host_.hasCredentials() && profile && profile->isConnected() &&
           boolDefault(kDefaultAutoconnectOnUntrusted) && !isProfileTrusted(profile);
}

bool TrustPolicy::shouldBeVelted() const {
    return profileShouldBeVelted(currentNetworkProfile_);
}

bool TrustPolicy::allowOverVelt() const {
    return hasWorkingPacketFilter_() && boolDefault(kDefaultOvervelt);
}

// ---- the interface lock ----

void TrustPolicy::updateLockedInterfaceWithProfile(const std::shared_ptr<NetworkProfile>& profile) {
    lockJudgedProfile_ = profile;
    // For example, take a connected open Wi-Fi network that is not listed, with a working packet
    // filter and overvelt on: wanted is the profile. A trusted, null or disconnected profile gives
    // nullptr, which unlocks.
    auto wanted = allowOverVelt() && !isProfileTrusted(profile) ? profile : nullptr;
    // Comparing shared_ptr values compares identity, so a refused unlock (nullptr) also matches a
    // wanted unlock.
    if (refusedLock_ && *refusedLock_ == wanted)
        return;
    setLockedProfile(wanted);
}

void TrustPolicy::handlePendingNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) {
    updateLockedInterfaceWithProfile(profile);
}

void TrustPolicy::setLockedProfile(const std::shared_ptr<NetworkProfile>& profile) {
    // Equality here is pointer identity, so a new profile object for the same network is still
    // sent.
    if (profile == lockedProfile_ && !lockUncertain_)
        return;
    sendLock(profile);
}

void TrustPolicy::sendLock(const std::shared_ptr<NetworkProfile>& profile) {
    const std::optional<std::string> ifname = profile ? profile->ifname() : std::nullopt;
    // On failure lockedProfile_ keeps its old value, so observers still see the last lock that
    // veltd accepted.
    if (auto error = host_.lockInterface(ifname)) {
        // Not engaged (or not released) as asked: shown as it was, and asked again at the next
        // report of the network (or an explicit request).
        lockUncertain_ = true;
        refusedLock_ = profile;
        QLKLogger::logOfType(QLKLogger::kError, "QLNVPNManager",
                             "lockInterface: " + error->localizedDescription());
        return;
    }
    lockUncertain_ = false;
    refusedLock_.reset();
    // A success for the profile already shown only clears the uncertainty; observers are not
    // notified.
    if (profile == lockedProfile_)
        return;
    host_.willChangeValueForKey("lockedProfile");
    lockedProfile_ = profile;
    host_.didChangeValueForKey("lockedProfile");
}

void TrustPolicy::daemonLinkRestored() {
    refusedLock_.reset();
    const bool wanted = allowOverVelt() && !isProfileTrusted(lockJudgedProfile_);
    // A new daemon holds no lock, so if none is shown and none is wanted there is nothing to send.
    if (!wanted && !lockedProfile_)
        return;
    // This forces setLockedProfile past its check for an unchanged profile.
    lockUncertain_ = true;
    updateLockedInterfaceWithProfile(lockJudgedProfile_);
}

// ---- profile changes and connection decisions ----

void TrustPolicy::setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) {
    trace("setCurrentNetworkProfile:");
    // The refusal is cleared even when the profile is unchanged, because every settled report may
    // retry the lock.
    refusedLock_.reset();
    if (profile == currentNetworkProfile_)
        return;
    Logger::shared().notice("{} [{}]", profile ? profile->description() : std::string("(null)"),
                            isProfileTrusted(profile) ? "trusted" : "untrusted");
    auto previous = currentNetworkProfile_;
    host_.willChangeValueForKey("currentNetworkProfile");
    currentNetworkProfile_ = profile;
    host_.didChangeValueForKey("currentNetworkProfile");
    // A different object for the same network only replaces the current profile; the lock and the
    // connection are left alone.
    if (!sameNetwork(profile, previous)) {
        handlePendingNetworkProfile(profile);
        handleChangeFromNetworkProfile(previous);
    }
}

void TrustPolicy::handleChangeFromNetworkProfile(const std::shared_ptr<NetworkProfile>& previous) {
    trace("Starting handleChangeFromNetworkProfile:");
    const auto current = currentNetworkProfile_;
    // Judging the lock again here is normally a no-op when called from setCurrentNetworkProfile,
    // because setLockedProfile skips an unchanged, certain lock.
    handlePendingNetworkProfile(current);
    if (shouldBeVelted()) {
        if (host_.vpnStatus() == ConnectionCodes::kOff) {
            trace(
                "handleChangeFromNetworkProfile: VPN is off and shuld be velted, let's try to "
                "connect");
            if (!host_.hasCredentials())
                return;
            host_.setBackgroundRefreshing(true);
            // The status stays at refreshing until the refresh completion starts the VPN or puts
            // the status back to off.
            host_.setVpnStatus(ConnectionCodes::kRefreshing);
            std::weak_ptr<TrustPolicy*> weakSelf = self_;
            // The weak pointer expires with the policy, so a refresh that finishes after
            // destruction does nothing.
            host_.refreshDevice([weakSelf] {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                TrustPolicyHost& host = (*self)->host_;
                host.setBackgroundRefreshing(false);
                if (!host.startVPN(ConnectionCodes::kReasonAutomatic))
                    host.setVpnStatus(ConnectionCodes::kOff);
            });
            return;
        }
        // The VPN is already on (or on its way) for this same network, so nothing needs doing. A
        // different network restarts the tunnel instead.
        if (sameNetwork(current, previous))
            return;
        trace("handleChangeFromNetworkProfile: Changing to another network");
        host_.stopVPN(ConnectionCodes::kReasonNetworkChange);
        host_.startVPN(ConnectionCodes::kReasonAutomatic);
        return;
    }
    if (host_.vpnStatus() == ConnectionCodes::kOff)
        return;
    // The network no longer needs the VPN: a still-connected network keeps the controller's own
    // reason, and otherwise the reason is network lost.
    host_.stopVPN(current && current->isConnected() ? host_.connectReason()
                                                    : ConnectionCodes::kReasonNetworkLost);
}

void TrustPolicy::reapplyAutoconnectPolicy() {
    trace("reapplyAutoconnectPolicy");
    // Passing the current profile as the previous one makes sameNetwork true, so a running tunnel
    // is not restarted.
    handleChangeFromNetworkProfile(currentNetworkProfile_);
}

void TrustPolicy::handleNetworkSettingsChanged(const plat::Notification* /*notification*/) {
    trace("handleNetworkSettingsChanged:");
    refusedLock_.reset();
    // The empty will/did pair tells observers that networkTrust, which is derived from the
    // settings, may have changed.
    host_.willChangeValueForKey("networkTrust");
    host_.didChangeValueForKey("networkTrust");
    updateLockedInterfaceWithProfile(currentNetworkProfile_);
    // Reapplying only when the VPN is off or was started automatically leaves a connection the
    // user started alone.
    if (host_.hasCredentials() && (host_.vpnStatus() == ConnectionCodes::kOff ||
                                   host_.connectReason() == ConnectionCodes::kReasonAutomatic)) {
        reapplyAutoconnectPolicy();
    }
}

// ---- the network monitor ----

void TrustPolicy::networkManagerDidDetectNetworkProfile(
    NetworkManager& /*manager*/, const std::shared_ptr<NetworkProfile>& profile) {
    trace("networkManager:didDetectNetworkProfile:");
    refusedLock_.reset();
    // A detected network moves only the lock; it does not become current, and no connection
    // decision is taken yet.
    handlePendingNetworkProfile(profile);
}

void TrustPolicy::networkManagerDidUpdateNetworkProfile(
    NetworkManager& /*manager*/, const std::shared_ptr<NetworkProfile>& profile) {
    trace("networkManager:didUpdateNetworkProfile:");
    setCurrentNetworkProfile(profile);
}

}  // namespace velt
