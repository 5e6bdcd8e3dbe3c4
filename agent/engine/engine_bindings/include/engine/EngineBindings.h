#pragma once
// The production implementations of the connection controller's ports (engine/ConnectionPorts.h)
// over the engine's pieces: the daemon link over VeltdManager and the parameter push, the network
// policy over the network monitor and the trust policy (for which the controller is the host), and
// the notices over ConnectionNotices and the desktop's notification centre. Each adapter only
// forwards; what is decided is decided in the pieces.
//
// The controller is made after its ports (it takes them at creation): each binding gets it through
// setController() and holds it weakly; before that, or once it is gone, the host side answers as a
// controller that is off and signed out.
//
// Threading: the main thread, except VeltdDaemonLink::resetVPNLogs (any thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ConnectionNotices.h"
#include "engine/ConnectionParameterPush.h"
#include "engine/ConnectionPorts.h"
#include "engine/NetworkManager.h"
#include "engine/TrustPolicy.h"
#include "plat/clock.h"

namespace plat {
class Localizer;
class RunLoop;
class UserDefaults;
class UserNotificationCenter;
}  // namespace plat

namespace velt {

class QLKCoreDataManager;
class QLNVPNManager;
namespace protocol {
class VeltDaemonProxy;
}
class VeltdManager;

// The domain of a failed parameter push; the code is the push's status (1 invalid parameters,
// 2 helper not reachable), the description its failure text.
inline constexpr const char* kConnectionParameterErrorDomain = "VeltDParameters";
// The push's failure when the service lists no endpoint of either protocol: rebuilding the stored
// device from the same service cannot cure it.
inline constexpr const char* kNoOpenVPNEndpoint = "No OpenVPN found with tcp or udp";

// The push's result as the controller reads it: nullopt when pushed.
std::optional<PushFailure> pushFailureOf(const ConnectionParameterPushResult& result);

class VeltdDaemonLink final : public DaemonLink,
                              public std::enable_shared_from_this<VeltdDaemonLink> {
  public:
    // How long the endpoint's name may take to resolve before the attempt goes on without the
    // answer (the name is then handed to veltd as it is).
    static constexpr std::chrono::seconds kEndpointResolveTimeout{10};

    struct Options {
        VeltdManager* link = nullptr;
        QLKCoreDataManager* store = nullptr;
        const plat::UserDefaults* defaults = nullptr;
        // The management server's socket path at the moment of the push.
        std::function<std::optional<std::string>()> managementSocketPath;
        // The bundle's "veltvpn.so".
        std::string pluginPath;
        // The endpoint's entries for the packet filter; null: endpointTrafficEntries. Runs on a
        // background thread.
        std::function<std::vector<std::string>(const std::string&)> resolve;
        plat::Duration resolveTimeout = kEndpointResolveTimeout;
    };
    // Made by make_shared (the resolution's answer holds it weakly).
    explicit VeltdDaemonLink(Options options) : options_(std::move(options)) {}

    void readParametersAhead() override;
    std::optional<PushFailure> setVeltDParameters() override;
    // A start that cannot be sent is reported to `agent` as veltd's failures are (later, on the
    // main queue), so the attempt does not wait for an OpenVPN that never comes.
    void startOpenVPN(const std::shared_ptr<VeltAgent>& agent) override;
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override;
    void allowEndpointTraffic(AllowCompletion completion) override;
    void stopAllowingEndpointTraffic() override;
    void resetConfigParameters() override;
    void resetVPNLogs() override;

  private:
    // veltd lets `entries` through; the failure, or nullopt.
    std::optional<plat::Error> allowEntries(std::vector<std::string> entries);

    Options options_;
    // What readParametersAhead() read, until the next push takes it (or a reset drops it).
    std::optional<PendingKeyMaterial> keyMaterial_;
    // The endpoint of the last successful push.
    std::optional<std::string> endpointHost_;
    // The entries veltd lets through for the endpoint (empty: none), and the veltd that took
    // them (its successor starts with an empty table).
    std::vector<std::string> allowedEntries_;
    std::weak_ptr<protocol::VeltDaemonProxy> allowedBy_;
    // Bumped by every allow and stop: an answer of an earlier request drops itself.
    std::uint64_t allowRequest_ = 0;
};

// The entries that let an endpoint's host through the packet filter: an address as it is, a host
// name as the addresses it resolves to now (the filter holds addresses; resolving here keeps the
// entries removed later the same as those added). A name that does not resolve stays a name.
// Blocks for the resolver's time: call it off the main thread.
std::vector<std::string> endpointTrafficEntries(const std::string& host);

// Runs `resolve(host)` on a background thread and hands its answer to `done` on `loop`'s thread;
// when no answer came within `limit`, `done` gets {host} then, and the late answer is dropped.
// `done` runs once, never within this call. Call on `loop`'s thread.
void resolveEndpointEntries(plat::RunLoop& loop, const std::string& host,
                            std::function<std::vector<std::string>(const std::string&)> resolve,
                            plat::Duration limit,
                            std::function<void(std::vector<std::string>)> done);

// The network monitor and the trust policy as the controller's NetworkPolicy, and the controller as
// the trust policy's host. The monitor reports to the trust policy (its delegate); every profile
// change the policy announces makes the controller read the profiles back (networkPolicyDidChange).
// The stops the policy decides carry the controller's connectionOrigin() as the connect reason.
class TrustPolicyBinding final : public NetworkPolicy, public TrustPolicyHost {
  public:
    struct Options {
        plat::UserDefaults* defaults = nullptr;
        // null: SystemInformation's answer.
        std::function<bool()> hasWorkingPacketFilter;
        // The network monitor's store and centre.
        NetworkManager::Options monitor;
    };
    explicit TrustPolicyBinding(Options options);
    ~TrustPolicyBinding() override;
    TrustPolicyBinding(const TrustPolicyBinding&) = delete;
    TrustPolicyBinding& operator=(const TrustPolicyBinding&) = delete;

    void setController(std::weak_ptr<QLNVPNManager> controller) {
        controller_ = std::move(controller);
    }
    TrustPolicy& policy() { return *policy_; }
    // veltd's link was made (again): the policy sends its lock anew.
    void daemonLinkRestored();

    // NetworkPolicy.
    void startMonitoring() override;
    std::shared_ptr<NetworkProfile> monitorCurrentProfile() override;
    void handlePendingNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) override;
    void setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) override;
    std::shared_ptr<NetworkProfile> currentNetworkProfile() const override;
    std::shared_ptr<NetworkProfile> lockedProfile() const override;
    void setLockedProfile(const std::shared_ptr<NetworkProfile>& profile) override;
    bool shouldBeVelted() override;
    std::uint32_t profileTrust(const std::shared_ptr<NetworkProfile>& profile) override;
    void handleNetworkSettingsChanged() override;

    // TrustPolicyHost.
    ConnectionStatus vpnStatus() const override;
    ConnectionReason connectReason() const override;
    bool hasCredentials() const override;
    void setVpnStatus(ConnectionStatus status) override;
    void setBackgroundRefreshing(bool refreshing) override;
    // The completion of a refresh during which a start or stop began another attempt may clear
    // the policy's flags, but its start is dropped: that attempt owns the connection now.
    void refreshDevice(std::function<void()> completion) override;
    bool startVPN(ConnectionReason reason) override;
    void stopVPN(ConnectionReason reason) override;
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override;
    void willChangeValueForKey(std::string_view key) override;
    void didChangeValueForKey(std::string_view key) override;

  private:
    Options options_;
    std::weak_ptr<QLNVPNManager> controller_;
    std::shared_ptr<TrustPolicy> policy_;
    std::unique_ptr<NetworkManager> monitor_;
    // Set while the completion of a superseded refresh runs.
    bool supersededRefresh_ = false;
};

// ConnectionNotices as the controller's notices, with the controller and the data store as the
// notices' source.
class ConnectionNoticesBinding final : public ConnectionNoticesPort, public ConnectionNoticeSource {
  public:
    struct Options {
        NoticeScreen* screen = nullptr;
        plat::UserNotificationCenter* notificationCenter = nullptr;
        plat::UserDefaults* defaults = nullptr;
        const plat::Localizer* localizer = nullptr;
        std::string brandName;
        QLKCoreDataManager* store = nullptr;
    };
    explicit ConnectionNoticesBinding(const Options& options);

    void setController(std::weak_ptr<QLNVPNManager> controller) {
        controller_ = std::move(controller);
    }
    ConnectionNotices& notices() { return notices_; }

    // ConnectionNoticesPort.
    void notifyChangeFromStatus(ConnectionStatus from, ConnectionStatus to) override;
    void alertNoRouteToServer() override;
    void alertNoTargetSelected() override;
    void alertExpiredAccount() override;
    void notifyNotAuthorized(const QLKAccountStatus& status) override;
    void notifyCaptivePortal() override;
    void notifyNetworkError(const plat::Error& error) override;

    // ConnectionNoticeSource.
    bool visiblyConnected() const override;
    ConnectionReason connectReason() const override;
    ConnectionReason disconnectReason() const override;
    std::shared_ptr<ClientTarget> currentTarget() override;
    std::shared_ptr<ClientTarget> fastestAvailable() override;

  private:
    QLKCoreDataManager& store_;
    std::weak_ptr<QLNVPNManager> controller_;
    ConnectionNotices notices_;
};

}  // namespace velt
