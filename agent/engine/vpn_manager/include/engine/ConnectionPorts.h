#pragma once
// What the connection controller (QLNVPNManager) asks of the rest of the application, one small
// interface per collaborator. The application's start-up binds them to the daemon link, the network
// monitor and trust policy, the notices and the Qt screen; tests bind recording fakes. The device
// store and the account service have standard implementations over the framework
// (FrameworkConnectionStore.h).
//
// Threading: every operation is called on the main thread, except DaemonLink::resetVPNLogs, which
// runs on a background queue. Completions must be delivered on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/ConnectionCodes.h"
#include "plat/error.h"
#include "qlnkit/QLKAccountStatus.h"

namespace velt {

class NetworkProfile;
class VeltAgent;

// Why a parameter push failed, and whether deleting and rebuilding the stored device data may cure
// it (it cannot when the daemon is unreachable or the service lists no usable endpoint).
struct PushFailure {
    plat::Error error;
    bool rebuildMayCure = false;
};

// The privileged daemon's link.
class DaemonLink {
  public:
    virtual ~DaemonLink() = default;
    // Starts reading what the push will need from the keychain for the current network (and
    // starts veltd if it is not running), while the device update waits on the service; the
    // push uses what was read only if it still holds then.
    virtual void readParametersAhead() = 0;
    // Pushes the connection parameters of the current target; nullopt when veltd took them.
    virtual std::optional<PushFailure> setVeltDParameters() = 0;
    // veltd starts OpenVPN with the pushed parameters and reports failures to `agent`.
    virtual void startOpenVPN(const std::shared_ptr<VeltAgent>& agent) = 0;
    // Waits for veltd to lock `ifname` (nullopt unlocks); the failure, or nullopt when it is done.
    virtual std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) = 0;
    // Has veltd let traffic to the endpoint of the last successful push through the interface
    // lock, so that OpenVPN can reach it while the lock is on. A name is resolved off the main
    // thread, for a bounded time. `completion` runs later on the main thread, never within this
    // call, with the failure or nullopt. The entries stay until stopAllowingEndpointTraffic,
    // which also drops a request still under way (its completion never runs); a later call
    // replaces them.
    using AllowCompletion = std::function<void(std::optional<plat::Error>)>;
    virtual void allowEndpointTraffic(AllowCompletion completion) = 0;
    // veltd no longer lets the entries of allowEndpointTraffic through, and a request under way
    // is dropped; nothing when there is neither.
    virtual void stopAllowingEndpointTraffic() = 0;
    // One-way: veltd forgets the pushed parameters (key material included).
    virtual void resetConfigParameters() = 0;
    // One-way, from a background queue.
    virtual void resetVPNLogs() = 0;
};

// The network monitor and the trust policy (they call back into the controller's public host
// operations). The controller owns neither profile: it reads them back after each call.
class NetworkPolicy {
  public:
    virtual ~NetworkPolicy() = default;
    // Creates the network monitor, which reports to the controller from now on.
    virtual void startMonitoring() = 0;
    // The monitor's snapshot of the primary network now.
    virtual std::shared_ptr<NetworkProfile> monitorCurrentProfile() = 0;
    virtual void handlePendingNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) = 0;
    // The setter of the current network: updates the lock and applies the connection policy.
    virtual void setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) = 0;
    virtual std::shared_ptr<NetworkProfile> currentNetworkProfile() const = 0;
    virtual std::shared_ptr<NetworkProfile> lockedProfile() const = 0;
    // nullptr unlocks the interface.
    virtual void setLockedProfile(const std::shared_ptr<NetworkProfile>& profile) = 0;
    // The current network should be protected by the tunnel.
    virtual bool shouldBeVelted() = 0;
    // 0 untrusted, 1 trusted Wi-Fi name, 2 VPN or trusted non-Wi-Fi, 3 password-protected Wi-Fi.
    virtual std::uint32_t profileTrust(const std::shared_ptr<NetworkProfile>& profile) = 0;
    // The trust settings changed.
    virtual void handleNetworkSettingsChanged() = 0;
};

// Desktop notices and alerts.
class ConnectionNoticesPort {
  public:
    virtual ~ConnectionNoticesPort() = default;
    // Called while the controller's visiblyConnected still reads as before the change.
    virtual void notifyChangeFromStatus(ConnectionStatus from, ConnectionStatus to) = 0;
    virtual void alertNoRouteToServer() = 0;
    virtual void alertNoTargetSelected() = 0;
    virtual void alertExpiredAccount() = 0;
    virtual void notifyNotAuthorized(const QLKAccountStatus& status) = 0;
    virtual void notifyCaptivePortal() = 0;
    virtual void notifyNetworkError(const plat::Error& error) = 0;
};

// What the user interface shows on the controller's behalf.
class ConnectionScreen {
  public:
    virtual ~ConnectionScreen() = default;
    // The application's standard error presentation.
    virtual void presentError(const plat::Error& error) = 0;
    // Runs the sign-in dialog modally.
    virtual CredentialsAnswer runCredentialsDialog() = 0;
    // Opens the address in the default browser.
    virtual void openURL(const std::string& url) = 0;
};

// The data store's part in a connection.
class ConnectionStore {
  public:
    struct Target {
        std::optional<std::string> targetID;
        std::optional<std::string> name;
    };
    virtual ~ConnectionStore() = default;
    // Refreshes the device from the service; the completion runs on the main queue.
    virtual void updateDevice(std::function<void(std::optional<plat::Error>)> completion) = 0;
    virtual std::optional<Target> currentTarget() = 0;
    // The region menu's fastest-available target, when there is one.
    virtual std::optional<Target> fastestAvailableTarget() = 0;
    // The current network's account is authorized.
    virtual bool isCurrentNetworkAuthorized() = 0;
    virtual void deleteDevice() = 0;
    virtual void restartManagedObjectContext() = 0;
    // The fault (kQLKStorageErrorDomain) that keeps the store from being used, after one try to
    // open it again; nullopt while it can be used.
    virtual std::optional<plat::Error> storageFault() = 0;
};

// The account as the service and the framework know it.
class AccountService {
  public:
    using StatusBlock =
        std::function<void(std::optional<QLKAccountStatus>, std::optional<plat::Error>)>;
    virtual ~AccountService() = default;
    // Credentials are stored.
    virtual bool hasCredentials() = 0;
    // Asks the service; the framework announces the answer with
    // QLKAccountStatusChangedNotification.
    virtual void fetchAccountStatus(StatusBlock completion) = 0;
    // The status the account manager holds.
    virtual std::optional<QLKAccountStatus> heldAccountStatus() = 0;
    // nullopt when the keychain holding the credentials answers (keychain work it missed runs
    // again first); else its error. Waits for at most a few keychain calls.
    virtual std::optional<plat::Error> keychainError() = 0;
    // The service no longer accepts the stored credentials (it answered 401): they are dropped,
    // which announces the change and turns the application to its sign-in state.
    virtual void forgetRejectedCredentials() = 0;
};

}  // namespace velt
