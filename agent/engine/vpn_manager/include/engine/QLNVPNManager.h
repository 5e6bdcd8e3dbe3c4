#pragma once
// QLNVPNManager: the application's one connection controller. It owns the connection status and
// the connection and disconnection reasons, decides when the tunnel comes up and goes down (the
// user, the trust policy, the daily device refresh, a region change, a new certificate), drives one
// connection attempt from the device refresh through the parameter push to veltd's start of
// OpenVPN, follows OpenVPN through the management server, answers veltd's callbacks, and publishes
// the client status (QLKClientStatus) the status window reads through a buffered wrapper.
//
// Attempts: every start and every stop opens a new attempt; a device refresh's completion and the
// delayed start of OpenVPN belong to the attempt that began them and drop themselves once another
// attempt has begun, so one click never starts two OpenVPNs. A failed parameter push rebuilds the
// stored device at most once per attempt, and only when a rebuild may cure it.
//
// Origin and reasons: connectReason and disconnectReason are the values the notices and the
// status window read (a reconnect sets both to 4). connectionOrigin() keeps who started the
// running connection (1 manual, 2 automatic, 5 region change, 6 device refresh) through reconnects
// and restarts, for the trust policy's decisions.
//
// The endpoint through the interface lock: before veltd starts OpenVPN, the attempt has veltd let
// traffic to the pushed endpoint through the lock (DaemonLink::allowEndpointTraffic), since the
// lock permits only a few ports and OpenVPN's packets would be refused. The link resolves the
// endpoint's name off the main thread; the attempt goes on when the answer comes, and one
// superseded meanwhile ignores it. The entries stay while the tunnel runs and go when the attempt
// ends (any start or stop, OpenVPN's own end, veltd's death, terminate). When that fails while the
// interface is locked, the attempt ends at once with an error that names the lock; unlocked, the
// failure is logged and the attempt goes on.
//
// veltd's death (daemonLinkLost): veltd holds an attempt's state once its parameters are pushed:
// the parameters, the OpenVPN it started and its tunnel-up work (exception routes, proxies), which
// a new veltd undoes from its predecessor's journal. Such an attempt is ended and started again as
// whoever started it (reason 4, a temporary connection failure), so the tunnel is never shown as
// connected without veltd's part of it. A second death before that new attempt connects ends it
// for good (status off, the error presented). An attempt still refreshing the device, or no
// attempt, needs nothing: its push makes a new link.
//
// Captive portals: the controller owns one CaptivePortalManager (when Dependencies makes one),
// started at initializeAll, on every change of the current network (reset first) and at every
// start of a connection; it stops testing once the tunnel is connected (no portal is in the way of
// a working tunnel, and re-tests would only wake the machine). A connection wanted while the probe
// finds a portal (captivity 2) waits in status 1 with the login window shown, and goes on once the
// probe finds the network free (captivity 3); cancelling the window stops it (reason 1).
//
// Threading: main thread only (the run loop given in Dependencies). Made by create(), held by
// shared_ptr: completions hold it weakly and do nothing once it is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "engine/ConnectionCodes.h"
#include "engine/ConnectionNotices.h"
#include "engine/ConnectionPorts.h"
#include "engine/OpenVPNManager.h"
#include "plat/clock.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/thread_owner.h"
#include "qlnkit/QLKClientStatus.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltDaemonProtocol.h"
#include "velt/settings_table.h"

namespace plat {
class UserDefaults;
}

namespace velt {

// The controller's own errors: the interface lock does not let the endpoint through, and veltd
// ended during a connection that was already made again after veltd's death.
inline constexpr const char* kConnectionErrorDomain = "QLNVPNManager";
enum ConnectionError : std::int64_t {
    kConnectionErrorEndpointBlockedByLock = 1,
    kConnectionErrorVeltdEnded = 2,
};

// Posted when the trust settings change.
inline constexpr const char* kVeltNetworkSettingsChanged = "kVeltNetworkSettingsChanged";

class QLNVPNManager final : public ConnectionCodes,
                            public QLKClientStatus,
                            public OpenVPNManagerDelegate,
                            public VeltAgent,
                            public SimpleHTTPSessionDelegate,
                            public CaptivePortalDelegate,
                            public std::enable_shared_from_this<QLNVPNManager> {
  public:
    static constexpr std::chrono::seconds kRefreshInterval{86400};
    static constexpr std::chrono::seconds kStartOpenVPNDelay{2};
    static constexpr std::chrono::seconds kRegionChangePause{2};
    static constexpr std::chrono::seconds kReachabilityTimeout{10};
    // The longest a connection attempt waits, from its start to asking veltd to start OpenVPN,
    // before it ends with a time-out error: what the time-outs on its way add up to. One pass is
    // the device description and one certificate request (each one whole HTTP exchange of the
    // API session, kDefaultTimeoutIntervalForResource = 60 s), the wait for the new certificate's
    // revocation lists (4 s) and the parameter push's kPushCalls one-way calls on the link (5.0 s
    // send time-out each): 164 s. A failed push rebuilds the device once: a second pass. Then the
    // 2.0 s start delay: 330 s in all. (The start call's own 5.0 s comes after the wait ends.)
    static constexpr int kPushCalls = 8;
    static const plat::Duration kConnectDeadline;

    struct Dependencies {
        std::shared_ptr<DaemonLink> daemon;
        std::shared_ptr<NetworkPolicy> policy;
        std::shared_ptr<ConnectionNoticesPort> notices;
        std::shared_ptr<ConnectionScreen> screen;
        std::shared_ptr<ConnectionStore> store;
        std::shared_ptr<AccountService> account;
        // nullptr: the standard ones.
        plat::UserDefaults* defaults = nullptr;
        plat::NotificationCenter* center = nullptr;
        // The main loop; its clock times the refresh timer and the delayed start.
        plat::RunLoop* loop = nullptr;
        // The management server; null: OpenVPNManager::manager() at initializeAll.
        std::function<std::unique_ptr<OpenVPNManager>()> makeOpenVPNManager;
        // Runs work off the main thread; null: the background queue.
        std::function<void(std::function<void()>)> background;
        // The service site's root address for the reachability check; null: QLKVeltURL's.
        std::function<std::optional<std::string>()> siteRootURL;
        // nullopt: kConnectDeadline.
        std::optional<plat::Duration> connectDeadline;
        // Makes the captive-portal manager reporting to the controller; null: no captive-portal
        // detection.
        std::function<std::shared_ptr<CaptivePortalManager>(std::weak_ptr<CaptivePortalDelegate>)>
            makeCaptivePortalManager;
    };

    static std::shared_ptr<QLNVPNManager> create(Dependencies dependencies);
    ~QLNVPNManager() override;

    // Life cycle.
    void initVeltManager();
    void initializeAll();
    void refresh();
    void terminate();

    // Commands.
    bool manualConnect();
    void manualDisconnect();
    // Reports failures by alert; true when the attempt went on.
    bool startVPN(ConnectionReason reason);
    void stopVPN(ConnectionReason reason);
    void finishStartingVPNWithCompletionBlock(std::function<void(bool)> callback = nullptr);
    void refreshData();
    void setLocationServicesEnabled(bool enabled);
    bool locationServicesEnabled() const { return locationServicesEnabled_; }
    bool isVPNServerReachable() const;
    void showCaptivePortalWindow();
    void refreshDomainError();

    // State.
    ConnectionStatus vpnStatus() const { return vpnStatus_; }
    void setVpnStatus(ConnectionStatus status);
    ConnectionReason connectReason() const { return connectReason_; }
    ConnectionReason disconnectReason() const { return disconnectReason_; }
    ConnectionReason connectionOrigin() const { return connectionOrigin_; }
    // Changes with every start and stop.
    std::uint64_t attempt() const { return attempt_; }
    bool visiblyConnected() const { return visiblyConnected_; }
    bool firstConnect() const { return firstConnect_; }
    bool authFailed() const { return authFailed_; }
    bool backgroundRefreshing() const { return backgroundRefreshing_; }
    void setBackgroundRefreshing(bool value) { backgroundRefreshing_ = value; }
    // Refreshes the device from the service for the trust policy; the completion runs on the main
    // queue while the controller lives, with the keychain's error when it cannot be reached and,
    // when the service refuses the credentials (401), with the "please log in again" error after
    // the credentials were dropped and that error presented; also when a start or stop came
    // meanwhile (so a flag set before can be cleared): a caller that starts a connection from it
    // first compares attempt() with the value it read before the refresh.
    void refreshDevice(std::function<void(std::optional<plat::Error>)> completion);
    std::int32_t networkCaptivity() const { return networkCaptivity_; }
    const std::optional<std::chrono::system_clock::time_point>& connectDate() const {
        return connectDate_;
    }
    const std::optional<QLKAccountStatus>& accountStatus() const { return accountStatus_; }
    const std::optional<plat::Error>& veltDomainError() const { return veltDomainError_; }
    bool hasCredentials() const;
    bool deviceCredentialsConfirmed() const { return deviceCredentialsConfirmed_; }
    std::shared_ptr<NetworkProfile> currentNetworkProfile() const { return currentProfile_; }
    std::shared_ptr<NetworkProfile> lockedProfile() const { return lockedProfile_; }
    void setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile);
    void setLockedProfile(const std::shared_ptr<NetworkProfile>& profile);
    // The policy changed a profile on its own: re-reads both and announces what changed.
    void networkPolicyDidChange();
    // The link to veltd died (veltd ended); the link has been made again when it could be.
    void daemonLinkLost();
    // For the trust policy: the interface lock through the daemon link, and the announcement of
    // a change of networkTrust that no field of the controller shows.
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname);
    void networkTrustWillChange() { willChangeValueForKey("networkTrust"); }
    void networkTrustDidChange() { didChangeValueForKey("networkTrust"); }
    OpenVPNManager* openvpnManager() const { return openvpnManager_.get(); }
    // The refresh timer; null before initializeAll.
    plat::Timer* backgroundFetchTimer() const { return backgroundFetchTimer_.get(); }
    // What veltd calls back for the current attempt: its two failures reach the controller only
    // while that attempt is current, so a late failure of a
    // superseded start cannot end a newer one. The controller keeps the latest one alive (the
    // link holds it weakly).
    std::shared_ptr<VeltAgent> veltAgent();

    // Network monitor callbacks.
    void networkManagerDidDetectNetworkProfile(const std::shared_ptr<NetworkProfile>& profile);
    void networkManagerDidUpdateNetworkProfile(const std::shared_ptr<NetworkProfile>& profile);

    // Captive-portal callbacks.
    void captivePortalManagerReportsCaptivity(std::int32_t captivity, std::int32_t was);
    void captivePortalManagerDidCancelLogin();
    // CaptivePortalDelegate: the same, from the controller's manager.
    void captivePortalManagerReportsCaptivity(CaptivePortalManager& manager, std::int32_t captivity,
                                              std::int32_t was) override;
    void captivePortalManagerDidCancelLogin(CaptivePortalManager& manager) override;
    // Null without captive-portal detection or before initializeAll.
    CaptivePortalManager* captivePortalManager() const { return captivePortal_.get(); }

    // Location callbacks (there is no location source on this platform yet).
    struct Location {
        double latitude = 0;
        double longitude = 0;
    };
    const std::optional<Location>& location() const { return location_; }
    void locationManagerDidUpdateLocation(Location location);
    void locationManagerDidFail();

    // Notification handlers.
    void handleNetworkSettingsChanged();
    void handleTransporterSettingsChanged();
    void handleAccountStatusChanged(const plat::Notification& notification);
    void handleCredentialsChanged();
    void handleCoreDataChanged();

    // VeltAgent.
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override;
    void invalidAnchorProvided(const plat::Error& error) override;
    void tunnelUndone() override;

    // OpenVPNManagerDelegate.
    void vpnManagerDidChangeStatusTo(OpenVPNManager& manager, ConnectionStatus status) override;
    void vpnManagerRequiresUsernamePassword(OpenVPNManager& manager) override;
    void vpnManagerDidReceiveError(OpenVPNManager& manager, const plat::Error& error) override;

    // SimpleHTTPSessionDelegate (the reachability check).
    void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession& session,
                                             std::shared_ptr<SimpleHTTPResponse> response) override;
    void simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session, const plat::Error& error,
                                           std::int64_t statusCode) override;

    // QLKClientStatus.
    plat::Value valueForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

    // The status window's chain: this controller inside a buffered wrapper with the
    // application's delays.
    std::shared_ptr<QLKBufferedClientStatus> makeBufferedClientStatus();

  private:
    explicit QLNVPNManager(Dependencies dependencies);

    void trace(std::string_view selector) const;
    void indicateChangeFromStatus(ConnectionStatus from, ConnectionStatus to);
    void updateConnectedState();
    void resetReasons();
    bool startVPN(ConnectionReason reason, bool keepOrigin);
    void continueAttempt(std::uint64_t attempt, std::function<void(bool)> callback);
    // Ends the attempt with `error` shown to the user.
    void failAttempt(const plat::Error& error, const std::function<void(bool)>& callback);
    // The keychain's fault (logged; a storage fault as its kQLKStorageErrorDomain error), or
    // nullopt when the keychain answers.
    std::optional<plat::Error> keychainFault();
    // The storage fault behind a failed parameter push (the push's own error when it is one, else
    // the keychain's or the store's fault when a rebuild would follow), or nullopt.
    std::optional<plat::Error> storageFaultBehind(const PushFailure& failure);
    void afterDeviceUpdate(std::uint64_t attempt, std::function<void(bool)> callback);
    void endAttempt(const std::function<void(bool)>& callback, bool noRoute);
    void connectTimedOut(const std::function<void(bool)>& callback);
    void credentialsResult(CredentialsAnswer result);
    void applyCredentialsResult(CredentialsAnswer result);
    plat::Error askToSignInAgain();
    void setNetworkCaptivity(std::int32_t captivity);
    // The current network changed: the finding of the old one no longer holds.
    void checkNewNetworkForCaptivePortal();
    // Ends the attempt under way and waits in status 1 with the login window shown.
    void waitForCaptivePortalLogin();
    void setVeltDomainError(std::optional<plat::Error> error);
    void setAccountStatus(std::optional<QLKAccountStatus> status);
    void announceDestination();
    void announceNetworkTrust();
    std::optional<std::string> computeDestination() const;
    void adoptPolicyProfiles();
    // Opens a new attempt: completions and the delayed start of earlier ones drop themselves.
    std::uint64_t beginAttempt() {
        pendingStart_.cancel();
        connectDeadline_.cancel();
        if (openvpnManager_) {
            // An OpenVPN asked for by an earlier attempt must not install itself any more.
            openvpnManager_->setAcceptsConnections(false);
        }
        attemptBeforePush_ = false;
        openvpnStarted_ = false;
        stopAllowingEndpoint();
        return ++attempt_;
    }
    void stopAllowingEndpoint();
    // The start of OpenVPN for the current attempt after the push: the endpoint through the lock
    // asked for at once, then OpenVPN once both the start delay is over and veltd answered.
    void startOpenVPNAfterDelay(std::uint64_t attempt, std::function<void(bool)> callback);
    void endpointAnswered(std::optional<plat::Error> error,
                          const std::function<void(bool)>& callback);

    plat::ThreadOwner owner_{"QLNVPNManager"};
    Dependencies deps_;
    plat::UserDefaults& defaults_;
    plat::NotificationCenter& center_;
    plat::RunLoop& loop_;

    bool visiblyConnected_ = false;
    bool firstConnect_ = false;
    bool authFailed_ = false;
    bool backgroundRefreshing_ = false;
    ConnectionStatus vpnStatus_ = kOff;
    std::int32_t networkCaptivity_ = 0;
    ConnectionReason connectReason_ = kReasonManual;
    ConnectionReason disconnectReason_ = kReasonManual;
    ConnectionReason connectionOrigin_ = kReasonManual;
    std::optional<std::chrono::system_clock::time_point> connectDate_;
    bool deviceCredentialsConfirmed_ = false;
    std::optional<QLKAccountStatus> accountStatus_;
    bool locationServicesEnabled_ = false;
    std::optional<Location> location_;
    std::shared_ptr<NetworkProfile> currentProfile_;
    std::shared_ptr<NetworkProfile> lockedProfile_;
    std::optional<plat::Error> veltDomainError_;
    std::shared_ptr<SimpleHTTPSession> veltDomainSession_;
    std::optional<std::string> destination_;
    std::unique_ptr<OpenVPNManager> openvpnManager_;
    std::shared_ptr<CaptivePortalManager> captivePortal_;
    std::unique_ptr<plat::Timer> backgroundFetchTimer_;
    std::vector<plat::NotificationCenter::Token> observers_;

    // The current attempt; bumped by every start and stop.
    std::uint64_t attempt_ = 0;
    // The current attempt has not pushed its parameters yet (it is refreshing the device).
    bool attemptBeforePush_ = false;
    // The current attempt already rebuilt the stored device once.
    bool attemptRebuilt_ = false;
    // veltd was asked to start OpenVPN in the current attempt.
    bool openvpnStarted_ = false;
    // veltd was asked to let the current attempt's endpoint through the lock (its answer may be
    // pending), and did not refuse.
    bool endpointRequested_ = false;
    // The current attempt restarts one that veltd's death ended; cleared once connected.
    bool restartedAfterVeltdDeath_ = false;
    plat::RunLoop::PerformHandle pendingStart_;
    // Ends an attempt that has not asked for OpenVPN within the connect deadline.
    plat::RunLoop::PerformHandle connectDeadline_;
    // The callback object handed to veltd by the latest start of OpenVPN.
    std::shared_ptr<VeltAgent> attemptAgent_;
};

}  // namespace velt
