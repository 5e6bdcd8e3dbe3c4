#pragma once
// TrustPolicy: the connection controller's judgement of the network and what follows from it.
//
// It judges each NetworkProfile from the user's settings (trust levels 0-3), keeps the interface
// locked through veltd while the network is untrusted and blocking is allowed, connects
// automatically on untrusted networks and disconnects on trusted or lost ones. The controller
// owns it, forwards its operations to it and implements TrustPolicyHost; as the network
// monitor's delegate it lets the lock follow a detected network at once and takes connection
// decisions on the settled one.
//
// The lock is shown as engaged (lockedProfile) only once veltd has accepted it; a refused or
// unanswered request is sent again at the next report of the network monitor (or settings
// change), and the lock is sent again when the link to veltd has been made anew
// (daemonLinkRestored).
//
// Threading: main thread only, like the controller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ConnectionCodes.h"
#include "engine/NetworkManager.h"
#include "plat/error.h"
#include "velt/NetworkProfile.h"

namespace plat {
class UserDefaults;
struct Notification;
}  // namespace plat

namespace velt {

// What the policy asks of the connection controller.
class TrustPolicyHost {
  public:
    virtual ~TrustPolicyHost() = default;
    virtual ConnectionStatus vpnStatus() const = 0;
    virtual ConnectionReason connectReason() const = 0;
    // A user is signed in (the device credentials are present).
    virtual bool hasCredentials() const = 0;
    virtual void setVpnStatus(ConnectionStatus status) = 0;
    virtual void setBackgroundRefreshing(bool refreshing) = 0;
    // Refreshes the device through the data store; `completion` runs later on the main thread.
    virtual void refreshDevice(std::function<void()> completion) = 0;
    // The controller's start (which shows its own alert on failure) and stop.
    virtual bool startVPN(ConnectionReason reason) = 0;
    virtual void stopVPN(ConnectionReason reason) = 0;
    // veltd's lockInterface: locks that interface, or unlocks with nullopt. Waits for the answer:
    // nullopt when veltd accepted, else why not (no link, time-out, refused).
    virtual std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) = 0;
    // Observers of the controller's properties ("networkTrust", "lockedProfile",
    // "currentNetworkProfile").
    virtual void willChangeValueForKey(std::string_view key) = 0;
    virtual void didChangeValueForKey(std::string_view key) = 0;
};

class TrustPolicy : public NetworkManagerDelegate {
  public:
    enum Trust : std::uint32_t {
        kUntrusted = 0,
        kTrustedName = 1,
        kTrustedNetworkKind = 2,  // a VPN, or not Wi-Fi while such networks are trusted
        kTrustedProtectedWiFi = 3,
    };

    // `hasWorkingPacketFilter`: null means SystemInformation's answer. `host` and `defaults`
    // must outlive the policy.
    TrustPolicy(TrustPolicyHost& host, plat::UserDefaults& defaults,
                std::function<bool()> hasWorkingPacketFilter = {});
    ~TrustPolicy() override;
    TrustPolicy(const TrustPolicy&) = delete;
    TrustPolicy& operator=(const TrustPolicy&) = delete;

    const std::shared_ptr<NetworkProfile>& currentNetworkProfile() const {
        return currentNetworkProfile_;
    }
    const std::shared_ptr<NetworkProfile>& lockedProfile() const { return lockedProfile_; }

    void setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile);
    void setLockedProfile(const std::shared_ptr<NetworkProfile>& profile);
    void handlePendingNetworkProfile(const std::shared_ptr<NetworkProfile>& profile);
    void updateLockedInterfaceWithProfile(const std::shared_ptr<NetworkProfile>& profile);
    bool allowOverVelt() const;
    void handleChangeFromNetworkProfile(const std::shared_ptr<NetworkProfile>& previous);
    void reapplyAutoconnectPolicy();
    void handleNetworkSettingsChanged(const plat::Notification* notification = nullptr);
    bool shouldBeVelted() const;
    bool profileShouldBeVelted(const std::shared_ptr<NetworkProfile>& profile) const;
    bool isProfileTrusted(const std::shared_ptr<NetworkProfile>& profile) const;
    std::uint32_t profileTrust(const std::shared_ptr<NetworkProfile>& profile) const;
    std::uint32_t wifiProfileTrust(const std::shared_ptr<NetworkProfile>& profile) const;

    // The link to veltd was made anew: a new daemon holds none of our lock, so send it again.
    void daemonLinkRestored();

    // NetworkManagerDelegate: a detected network moves the lock; a settled one becomes current.
    void networkManagerDidDetectNetworkProfile(
        NetworkManager& manager, const std::shared_ptr<NetworkProfile>& profile) override;
    void networkManagerDidUpdateNetworkProfile(
        NetworkManager& manager, const std::shared_ptr<NetworkProfile>& profile) override;

  private:
    bool boolDefault(const char* key) const;
    void sendLock(const std::shared_ptr<NetworkProfile>& profile);

    TrustPolicyHost& host_;
    plat::UserDefaults& defaults_;
    std::function<bool()> hasWorkingPacketFilter_;
    std::shared_ptr<NetworkProfile> currentNetworkProfile_;
    std::shared_ptr<NetworkProfile> lockedProfile_;
    // The profile the lock was last judged for; daemonLinkRestored judges it again.
    std::shared_ptr<NetworkProfile> lockJudgedProfile_;
    // The daemon's lock may differ from lockedProfile_ (a request failed, or the link was made
    // anew): the next request is sent even for the same profile.
    bool lockUncertain_ = false;
    // The request veltd refused last (nullptr: an unlock). The policy does not repeat it before
    // the next report of the network monitor, settings change or link restoration; an explicit
    // setLockedProfile (the controller at quit) is always sent.
    std::optional<std::shared_ptr<NetworkProfile>> refusedLock_;
    // Completions of device refreshes look through this whether the policy still exists.
    std::shared_ptr<TrustPolicy*> self_;
};

}  // namespace velt
