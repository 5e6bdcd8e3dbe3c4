#include "engine/QLNVPNManager.h"

#include <utility>

#include "plat/http.h"
#include "plat/process.h"
#include "plat/queues.h"
#include "plat/rpc.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKTransporterManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/DeviceCredentials.h"
#include "velt/Logger.h"
#include "velt/NetworkProfile.h"
#include "velt/VeltErrors.h"

#include "controller_keys.h"

namespace velt {

using namespace controller;

namespace {

constexpr const char* kClassName = "QLNVPNManager";

// veltd's callbacks for one attempt: passed on only while that attempt is the controller's current
// one.
class AttemptAgent final : public VeltAgent {
  public:
    AttemptAgent(std::weak_ptr<QLNVPNManager> controller, std::uint64_t attempt)
        : controller_(std::move(controller)), attempt_(attempt) {}
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override {
        if (const auto controller = current()) {
            controller->startVpnFailedWithError(error);
        }
    }
    void invalidAnchorProvided(const plat::Error& error) override {
        if (const auto controller = current()) {
            controller->invalidAnchorProvided(error);
        }
    }
    void tunnelUndone() override {
        if (const auto controller = controller_.lock()) {
            controller->tunnelUndone();
        }
    }

  private:
    std::shared_ptr<QLNVPNManager> current() const {
        auto controller = controller_.lock();
        if (controller && controller->attempt() != attempt_) {
            Logger::shared().info("Ignored veltd's report on a superseded connection attempt");
            return nullptr;
        }
        return controller;
    }
    std::weak_ptr<QLNVPNManager> controller_;
    std::uint64_t attempt_;
};

}  // namespace

std::shared_ptr<QLNVPNManager> QLNVPNManager::create(Dependencies dependencies) {
    return std::shared_ptr<QLNVPNManager>(new QLNVPNManager(std::move(dependencies)));
}

QLNVPNManager::QLNVPNManager(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      defaults_(deps_.defaults ? *deps_.defaults : plat::UserDefaults::standardUserDefaults()),
      center_(deps_.center ? *deps_.center : plat::NotificationCenter::defaultCenter()),
      loop_(deps_.loop ? *deps_.loop : plat::RunLoop::main()) {
    if (!deps_.makeOpenVPNManager) {
        deps_.makeOpenVPNManager = [] { return OpenVPNManager::manager(); };
    }
    if (!deps_.background) {
        deps_.background = [](std::function<void()> work) {
            plat::BackgroundQueue::post(std::move(work));
        };
    }
    if (!deps_.siteRootURL) {
        deps_.siteRootURL = []() -> std::optional<std::string> {
            auto url = QLKVeltURL::veltSiteRootURL();
            return url ? std::optional<std::string>(url->string()) : std::nullopt;
        };
    }
}

QLNVPNManager::~QLNVPNManager() {
    observers_.clear();
    captivePortal_.reset();
    if (backgroundFetchTimer_) {
        backgroundFetchTimer_->invalidate();
    }
    backgroundFetchTimer_.reset();
}

void QLNVPNManager::trace(std::string_view selector) const {
    owner_.check(std::string(selector).c_str());
    QLKLogger::logOfType(QLKLogger::kInfo, kClassName, std::string(selector));
}

// ---- Life cycle ----

void QLNVPNManager::initVeltManager() {
    trace("initVeltManager");
    initializeAll();
}

void QLNVPNManager::initializeAll() {
    trace("initializeAll");
    if (deps_.makeCaptivePortalManager && !captivePortal_) {
        captivePortal_ = deps_.makeCaptivePortalManager(weak_from_this());
    }
    deps_.policy->startMonitoring();
    adoptPolicyProfiles();
    if (captivePortal_ && connected(currentProfile_)) {
        captivePortal_->startChecking();
    }
    const auto useLocation = defaults_.objectForKey(kDefaultUseLocationServices);
    setLocationServicesEnabled(useLocation && boolValueOf(*useLocation));

    openvpnManager_ = deps_.makeOpenVPNManager();
    openvpnManager_->setAcceptsConnections(false);
    openvpnManager_->setDelegate(shared_from_this());

    if (backgroundFetchTimer_) {
        backgroundFetchTimer_->invalidate();
        backgroundFetchTimer_.reset();
    }
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    backgroundFetchTimer_ = loop_.addTimer(
        kRefreshInterval, plat::Duration(kRefreshInterval),
        [weak](plat::Timer&) {
            if (auto self = weak.lock()) {
                self->refreshData();
            }
        },
        plat::kDefaultRunLoopMode);
    refreshData();
    disconnectReason_ = kReasonManual;
    firstConnect_ = true;

    auto observe = [&](const char* name,
                       std::function<void(QLNVPNManager&, const plat::Notification&)> handler) {
        observers_.push_back(center_.addObserver(
            name, nullptr, [weak, handler = std::move(handler)](const plat::Notification& n) {
                if (auto self = weak.lock()) {
                    handler(*self, n);
                }
            }));
    };
    observe(kVeltNetworkSettingsChanged, [](QLNVPNManager& self, const plat::Notification&) {
        self.handleNetworkSettingsChanged();
    });
    observe(kVeltTransporterSettingsChanged, [](QLNVPNManager& self, const plat::Notification&) {
        self.handleTransporterSettingsChanged();
    });
    observe(QLKAccountStatusChangedNotification,
            [](QLNVPNManager& self, const plat::Notification& n) {
                self.handleAccountStatusChanged(n);
            });
    observe(
        kVeltCredentialsChangedNotification,
        [](QLNVPNManager& self, const plat::Notification&) { self.handleCredentialsChanged(); });
    observe(kVeltCoreDataChanged,
            [](QLNVPNManager& self, const plat::Notification&) { self.handleCoreDataChanged(); });
}

void QLNVPNManager::refresh() {
    trace("refresh:");
    setCurrentNetworkProfile(deps_.policy->monitorCurrentProfile());
}

void QLNVPNManager::terminate() {
    trace("terminate:");
    setLockedProfile(nullptr);
    if (openvpnManager_) {
        openvpnManager_->termManagementServer();
        openvpnManager_->termConnection();
    }
    stopAllowingEndpoint();
}

// ---- Commands ----

bool QLNVPNManager::manualConnect() {
    trace("manualConnect");
    return startVPN(kReasonManual);
}

void QLNVPNManager::manualDisconnect() {
    trace("manualDisconnect");
    stopVPN(kReasonManual);
}

bool QLNVPNManager::startVPN(ConnectionReason reason) {
    return startVPN(reason, false);
}

bool QLNVPNManager::startVPN(ConnectionReason reason, bool keepOrigin) {
    trace("startVPN:error:");
    restartedAfterVeltdDeath_ = false;
    if (firstConnect_) {
        std::weak_ptr<DaemonLink> daemon = deps_.daemon;
        deps_.background([daemon] {
            if (auto link = daemon.lock()) {
                link->resetVPNLogs();
            }
        });
        firstConnect_ = false;
    }
    if (!isVPNServerReachable()) {
        deps_.notices->alertNoRouteToServer();
        return false;
    }
    connectReason_ = reason;
    if (!keepOrigin) {
        connectionOrigin_ = reason;
    }
    auto fail = [&] {
        // Whatever ran before must not stay up under an "off" status.
        beginAttempt();
        if (openvpnManager_) {
            openvpnManager_->termConnection();
        }
        setVpnStatus(kOff);
    };
    // A store that could not be opened (its folder not writable, say) reads as empty: the user
    // is told its fault, not that no region is chosen. Asking opens it again should it work now.
    if (auto fault = deps_.store->storageFault()) {
        QLKLogger::logError(*fault);
        fail();
        deps_.screen->presentError(*fault);
        return false;
    }
    if (!deps_.store->currentTarget()) {
        fail();
        deps_.notices->alertNoTargetSelected();
        return false;
    }
    if (!deps_.store->isCurrentNetworkAuthorized()) {
        fail();
        deps_.notices->alertExpiredAccount();
        return false;
    }
    if (captivePortal_) {
        // A portal may have come (or gone) since the last finding: test again.
        captivePortal_->startChecking();
        if (networkCaptivity_ == 2) {
            waitForCaptivePortalLogin();
            return true;
        }
    }
    finishStartingVPNWithCompletionBlock(nullptr);
    return true;
}

const plat::Duration QLNVPNManager::kConnectDeadline = std::chrono::duration_cast<plat::Duration>(
    2 * (2 * plat::http::kDefaultTimeoutIntervalForResource +
         QLKCoreDataManager::kRevocationListWait + kPushCalls * plat::rpc::kSendTimeout) +
    kStartOpenVPNDelay);

void QLNVPNManager::finishStartingVPNWithCompletionBlock(std::function<void(bool)> callback) {
    trace("finishStartingVPNWithCompletionBlock:");
    const auto attempt = beginAttempt();
    attemptRebuilt_ = false;
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    connectDeadline_ = loop_.performAfter(
        deps_.connectDeadline.value_or(kConnectDeadline), [weak, attempt, callback] {
            auto self = weak.lock();
            if (self && self->attempt_ == attempt && !self->openvpnStarted_) {
                self->connectTimedOut(callback);
            }
        });
    continueAttempt(attempt, std::move(callback));
}

void QLNVPNManager::connectTimedOut(const std::function<void(bool)>& callback) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        deps_.connectDeadline.value_or(kConnectDeadline));
    auto error = plat::http::urlError(
        plat::http::kURLErrorTimedOut, "",
        "the connection was not ready to start within " + std::to_string(limit.count()) + " s");
    QLKLogger::logError(error);
    // Whatever of the attempt is still under way drops itself.
    beginAttempt();
    if (openvpnManager_) {
        openvpnManager_->termConnection();
    }
    setVpnStatus(kOff);
    deps_.screen->presentError(error);
    if (callback) {
        callback(false);
    }
}

std::optional<plat::Error> QLNVPNManager::keychainFault() {
    auto fault = deps_.account->keychainError();
    if (fault) {
        QLKLogger::logError(*fault);
        fault = qlkStorageError(*fault).value_or(*fault);
    }
    return fault;
}

std::optional<plat::Error> QLNVPNManager::storageFaultBehind(const PushFailure& failure) {
    if (auto fault = qlkStorageError(failure.error)) {
        return fault;
    }
    if (!failure.rebuildMayCure || attemptRebuilt_) {
        return std::nullopt;
    }
    if (auto fault = keychainFault()) {
        return fault;
    }
    return deps_.store->storageFault();
}

void QLNVPNManager::continueAttempt(std::uint64_t attempt, std::function<void(bool)> callback) {
    setVpnStatus(kConnecting);
    attemptBeforePush_ = true;
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    // Without its keychain the attempt has no credentials or certificate to connect with.
    if (auto fault = keychainFault()) {
        loop_.post([weak, attempt, callback = std::move(callback), fault = *fault] {
            auto self = weak.lock();
            if (self && self->attempt_ == attempt) {
                self->failAttempt(fault, callback);
            }
        });
        return;
    }
    deps_.store->updateDevice(
        [weak, attempt, callback, loop = &loop_](std::optional<plat::Error> error) mutable {
            loop->post([weak, attempt, callback = std::move(callback),
                        error = std::move(error)]() mutable {
                auto self = weak.lock();
                if (!self || self->attempt_ != attempt) {
                    return;  // superseded by a later start or stop
                }
                self->announceDestination();
                // A store or keychain that cannot keep the device's data is the user's to fix;
                // the attempt would only end later as a missing certificate or route.
                if (error && isQLKStorageError(*error)) {
                    self->failAttempt(*error, callback);
                    return;
                }
                self->afterDeviceUpdate(attempt, std::move(callback));
            });
        });
    // The update waits on the service: meanwhile the push's keychain reads are done.
    if (attempt_ == attempt) {
        deps_.daemon->readParametersAhead();
    }
}

void QLNVPNManager::failAttempt(const plat::Error& error,
                                const std::function<void(bool)>& callback) {
    connectDeadline_.cancel();
    attemptBeforePush_ = false;
    setVpnStatus(kOff);
    deps_.screen->presentError(error);
    if (callback) {
        callback(false);
    }
}

void QLNVPNManager::endAttempt(const std::function<void(bool)>& callback, bool noRoute) {
    connectDeadline_.cancel();
    attemptBeforePush_ = false;
    setVpnStatus(kOff);
    if (noRoute) {
        deps_.notices->alertNoRouteToServer();
    } else {
        deps_.notices->alertNoTargetSelected();
    }
    if (callback) {
        callback(false);
    }
}

void QLNVPNManager::afterDeviceUpdate(std::uint64_t attempt, std::function<void(bool)> callback) {
    if (!deps_.store->currentTarget()) {
        endAttempt(callback, false);
        return;
    }
    // The refresh may have set the status back (a certificate-run notification).
    setVpnStatus(kConnecting);
    if (openvpnManager_) {
        openvpnManager_->resetManagementServer();
    }
    auto failure = deps_.daemon->setVeltDParameters();
    if (attempt_ != attempt) {
        return;
    }
    attemptBeforePush_ = false;
    if (!deps_.store->currentTarget()) {
        endAttempt(callback, false);
        return;
    }
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    if (!failure) {
        startOpenVPNAfterDelay(attempt, std::move(callback));
        return;
    }
    QLKLogger::logError(failure->error);
    // Data that could not be read for a fault of the store or the keychain is not cured by
    // deleting it: that would only throw the device away, and with the service down leave
    // nothing to connect with.
    if (auto fault = storageFaultBehind(*failure)) {
        failAttempt(*fault, callback);
        return;
    }
    if (failure->rebuildMayCure && !attemptRebuilt_) {
        // The stored device data is unusable: rebuild it from the service, once per attempt.
        trace("clearAccount");
        attemptRebuilt_ = true;
        attemptBeforePush_ = true;
        deps_.store->deleteDevice();
        deps_.store->restartManagedObjectContext();
        deps_.store->updateDevice(
            [weak, attempt, callback, loop = &loop_](std::optional<plat::Error> error) mutable {
                loop->post([weak, attempt, callback = std::move(callback),
                            error = std::move(error)]() mutable {
                    auto self = weak.lock();
                    if (!self || self->attempt_ != attempt) {
                        return;
                    }
                    self->announceDestination();
                    if (error && isQLKStorageError(*error)) {
                        self->failAttempt(*error, callback);
                    } else if (error) {
                        self->endAttempt(callback, true);
                    } else {
                        self->continueAttempt(attempt, std::move(callback));
                    }
                });
            });
        return;
    }
    failAttempt(failure->error, callback);
}

void QLNVPNManager::startOpenVPNAfterDelay(std::uint64_t attempt,
                                           std::function<void(bool)> callback) {
    // The endpoint is asked for at once, so that the packet filter's work is done during the
    // wait rather than after it; veltd still sees the push, the endpoint, then the start.
    struct Start {
        std::function<void(bool)> callback;
        std::optional<std::optional<plat::Error>> answer;  // veltd's, once it came
        bool delayOver = false;
    };
    auto start = std::make_shared<Start>();
    start->callback = std::move(callback);
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    // Runs once: by whichever of the answer and the end of the wait comes second.
    auto proceed = [weak, attempt, start] {
        const auto self = weak.lock();
        if (self && self->attempt_ == attempt && start->delayOver && start->answer) {
            self->endpointAnswered(std::move(*start->answer), start->callback);
        }
    };
    endpointRequested_ = true;
    deps_.daemon->allowEndpointTraffic([start, proceed](std::optional<plat::Error> error) {
        start->answer = std::move(error);
        proceed();
    });
    pendingStart_ = loop_.performAfter(plat::Duration(kStartOpenVPNDelay), [start, proceed] {
        start->delayOver = true;
        proceed();
    });
}

void QLNVPNManager::endpointAnswered(std::optional<plat::Error> error,
                                     const std::function<void(bool)>& callback) {
    if (error) {
        // veltd keeps none of them.
        endpointRequested_ = false;
        if (lockedProfile_) {
            // OpenVPN could not reach its server through the lock: say so now rather than let
            // it try until its own limit.
            const std::string ifname = lockedProfile_->ifname().value_or("the interface");
            plat::Error failure(
                kConnectionErrorDomain, kConnectionErrorEndpointBlockedByLock,
                {{plat::kLocalizedDescriptionKey,
                  plat::Value("The interface lock on " + ifname +
                              " does not let the connection to the VPN server through: " +
                              error->localizedDescription())}});
            QLKLogger::logError(failure);
            beginAttempt();
            setVpnStatus(kOff);
            deps_.screen->presentError(failure);
            if (callback) {
                callback(false);
            }
            return;
        }
        QLKLogger::logOfType(QLKLogger::kError, kClassName,
                             "allowTrafficTo: " + error->localizedDescription());
    }
    openvpnStarted_ = true;
    connectDeadline_.cancel();
    if (openvpnManager_) {
        openvpnManager_->setAcceptsConnections(true);
    }
    deps_.daemon->startOpenVPN(veltAgent());
    if (callback) {
        callback(true);
    }
}

void QLNVPNManager::stopAllowingEndpoint() {
    if (endpointRequested_) {
        endpointRequested_ = false;
        deps_.daemon->stopAllowingEndpointTraffic();
    }
}

void QLNVPNManager::daemonLinkLost() {
    trace("daemonLinkLost");
    // Before the push (or with no attempt) veltd holds nothing of the attempt.
    const bool held = vpnStatus_ != kOff && vpnStatus_ != kRefreshing &&
                      vpnStatus_ != kCaptivePortalWait && !attemptBeforePush_;
    if (!held) {
        return;
    }
    if (restartedAfterVeltdDeath_) {
        Logger::shared().error("veltd ended again before the connection was made again");
        restartedAfterVeltdDeath_ = false;
        stopVPN(kReasonNetworkChange);
        deps_.screen->presentError(plat::Error(
            kConnectionErrorDomain, kConnectionErrorVeltdEnded,
            {{plat::kLocalizedDescriptionKey,
              plat::Value("The connection ended: the helper veltd ended during it.")}}));
        return;
    }
    Logger::shared().notice("veltd ended during the connection; connecting again");
    stopVPN(kReasonNetworkChange);
    if (startVPN(kReasonNetworkChange, true)) {
        restartedAfterVeltdDeath_ = true;
    }
}

void QLNVPNManager::stopVPN(ConnectionReason reason) {
    trace("stopVPN:");
    if (vpnStatus_ == kCaptivePortalWait && captivePortal_) {
        captivePortal_->hideLoginWindow();
    }
    beginAttempt();
    disconnectReason_ = reason;
    if (openvpnManager_) {
        // An OpenVPN still on its way finds no server and ends; the next attempt makes a new one.
        openvpnManager_->termManagementServer();
        openvpnManager_->termConnection();
    }
    deviceCredentialsConfirmed_ = false;
    setVpnStatus(kOff);
    if (reason != kReasonNetworkLost && reason != kReasonNetworkChange) {
        deps_.daemon->resetConfigParameters();
    }
}

void QLNVPNManager::refreshData() {
    trace("refreshData");
    if (backgroundRefreshing_) {
        return;
    }
    const bool wasOn = vpnStatus_ != kOff;
    stopVPN(kReasonRefresh);
    backgroundRefreshing_ = true;
    setVpnStatus(kRefreshing);
    const auto attempt = attempt_;
    refreshDevice([this, attempt, wasOn](std::optional<plat::Error>) {
        backgroundRefreshing_ = false;
        if (attempt_ != attempt) {
            return;  // a start or stop meanwhile decided for itself
        }
        // A connection that was on comes back while a user is signed in; the policy may also ask
        // for one.
        const bool restart = (wasOn && hasCredentials()) || deps_.policy->shouldBeVelted();
        if (!restart || !startVPN(kReasonRefresh, wasOn)) {
            setVpnStatus(kOff);
        }
    });
}

void QLNVPNManager::refreshDevice(std::function<void(std::optional<plat::Error>)> completion) {
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    // The refresh reads the credentials and keeps the device's keys in the keychain: a keychain
    // that cannot be reached is reported as itself, not as a sign-out or a failed certificate.
    if (auto unreachable = keychainFault()) {
        loop_.post([weak, completion = std::move(completion), unreachable = *unreachable] {
            if (weak.lock() && completion) {
                completion(unreachable);
            }
        });
        return;
    }
    deps_.store->updateDevice([weak, completion = std::move(completion),
                               loop = &loop_](std::optional<plat::Error> error) mutable {
        loop->post([weak, completion = std::move(completion), error = std::move(error)]() mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->announceDestination();
            if (error && isHttpStatus(*error, 401)) {
                error = self->askToSignInAgain();
            }
            if (completion) {
                completion(error);
            }
        });
    });
}

// The service refused the stored credentials: they can never work again (a device id paired with
// another sign-in's token, a device removed from the account), so they are dropped and the user
// is asked to sign in: once, also when refreshes in flight together are all refused.
plat::Error QLNVPNManager::askToSignInAgain() {
    trace("askToSignInAgain");
    plat::Error error = QLKAPIManager::missingCredentialsError();
    if (deps_.account->hasCredentials()) {
        deps_.account->forgetRejectedCredentials();
        deps_.screen->presentError(error);
    }
    return error;
}

void QLNVPNManager::setLocationServicesEnabled(bool enabled) {
    if (enabled && !locationServicesEnabled_) {
        location_.reset();
    }
    if (!enabled) {
        location_.reset();
    }
    locationServicesEnabled_ = enabled;
}

void QLNVPNManager::locationManagerDidUpdateLocation(Location location) {
    if (locationServicesEnabled_) {
        location_ = location;
    }
}

void QLNVPNManager::locationManagerDidFail() {
    location_.reset();
}

bool QLNVPNManager::isVPNServerReachable() const {
    return connected(deps_.policy->currentNetworkProfile());
}

void QLNVPNManager::showCaptivePortalWindow() {
    trace("showCaptivePortalWindow");
    if (captivePortal_) {
        captivePortal_->showLoginWindow();
    }
}

bool QLNVPNManager::hasCredentials() const {
    return deps_.account->hasCredentials();
}

// ---- Status ----

void QLNVPNManager::setVpnStatus(ConnectionStatus status) {
    owner_.check("setVpnStatus:");
    if (status == vpnStatus_) {
        return;
    }
    const auto old = vpnStatus_;
    willChangeValueForKey(kVpnStatusKey);
    vpnStatus_ = status;
    didChangeValueForKey(kVpnStatusKey);
    indicateChangeFromStatus(old, status);
    updateConnectedState();
    resetReasons();
    if (status == kOff) {
        // The attempt's threads (keychain reads, HTTP sessions) are done: the pages they freed
        // would otherwise stay resident in their arenas.
        plat::releaseFreeHeapMemory();
    }
}

void QLNVPNManager::indicateChangeFromStatus(ConnectionStatus from, ConnectionStatus to) {
    if (to == kConnected) {
        deps_.account->fetchAccountStatus(nullptr);
        // Through the tunnel no portal is in the way: re-tests would only wake the machine.
        if (captivePortal_) {
            captivePortal_->stopChecking();
        }
    } else if (to == kReconnecting) {
        connectReason_ = kReasonNetworkChange;
        disconnectReason_ = kReasonNetworkChange;
    }
    const auto notify = defaults_.objectForKey(kDefaultEnableNotify);
    if (notify && boolValueOf(*notify)) {
        deps_.notices->notifyChangeFromStatus(from, to);
    }
}

void QLNVPNManager::updateConnectedState() {
    visiblyConnected_ = vpnStatus_ == kConnected;
    if (visiblyConnected_) {
        connectDate_ = std::chrono::system_clock::now();
    } else {
        connectDate_.reset();
    }
}

void QLNVPNManager::resetReasons() {
    if (vpnStatus_ == kOff) {
        disconnectReason_ = kReasonManual;
    }
}

// ---- Profiles ----

void QLNVPNManager::adoptPolicyProfiles() {
    auto current = deps_.policy->currentNetworkProfile();
    if (current != currentProfile_) {
        const bool otherNetwork =
            !current || !currentProfile_ || !current->isEqual(*currentProfile_);
        willChangeValueForKey(kCurrentNetworkProfileKey);
        currentProfile_ = std::move(current);
        didChangeValueForKey(kCurrentNetworkProfileKey);
        if (otherNetwork) {
            checkNewNetworkForCaptivePortal();
        }
    }
    auto locked = deps_.policy->lockedProfile();
    if (locked != lockedProfile_) {
        willChangeValueForKey(kLockedProfileKey);
        lockedProfile_ = std::move(locked);
        didChangeValueForKey(kLockedProfileKey);
    }
}

void QLNVPNManager::setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) {
    deps_.policy->setCurrentNetworkProfile(profile);
    adoptPolicyProfiles();
}

void QLNVPNManager::setLockedProfile(const std::shared_ptr<NetworkProfile>& profile) {
    deps_.policy->setLockedProfile(profile);
    adoptPolicyProfiles();
}

std::optional<plat::Error> QLNVPNManager::lockInterface(const std::optional<std::string>& ifname) {
    return deps_.daemon->lockInterface(ifname);
}

void QLNVPNManager::networkPolicyDidChange() {
    adoptPolicyProfiles();
}

void QLNVPNManager::networkManagerDidDetectNetworkProfile(
    const std::shared_ptr<NetworkProfile>& profile) {
    trace("networkManager:didDetectNetworkProfile:");
    deps_.policy->handlePendingNetworkProfile(profile);
    adoptPolicyProfiles();
}

void QLNVPNManager::networkManagerDidUpdateNetworkProfile(
    const std::shared_ptr<NetworkProfile>& profile) {
    trace("networkManager:didUpdateNetworkProfile:");
    setCurrentNetworkProfile(profile);
}

// ---- Captive portal ----

void QLNVPNManager::captivePortalManagerReportsCaptivity(std::int32_t captivity, std::int32_t was) {
    trace("captivePortalManager:reportsCaptivity:was:");
    const std::int32_t stored = (captivity == 1 && was == 0) ? 3 : captivity;
    setNetworkCaptivity(stored);
    if (stored == 3 && vpnStatus_ == kCaptivePortalWait) {
        // The user is through the portal: the page has done its work.
        if (captivePortal_) {
            captivePortal_->hideLoginWindow();
        }
        finishStartingVPNWithCompletionBlock(nullptr);
    } else if (stored == 2) {
        deps_.notices->notifyCaptivePortal();
        // A connection on its way cannot get through the portal: it waits for the login.
        const bool attempting = vpnStatus_ == kConnecting || vpnStatus_ == kAuthenticating ||
                                vpnStatus_ == kGettingConfiguration || vpnStatus_ == kReconnecting;
        if (captivePortal_ && attempting) {
            waitForCaptivePortalLogin();
        } else if (vpnStatus_ == kCaptivePortalWait) {
            // Still (or again, on a new network) behind a portal: the window stays up.
            showCaptivePortalWindow();
        }
    }
}

void QLNVPNManager::captivePortalManagerReportsCaptivity(CaptivePortalManager&,
                                                         std::int32_t captivity, std::int32_t was) {
    captivePortalManagerReportsCaptivity(captivity, was);
}

void QLNVPNManager::captivePortalManagerDidCancelLogin(CaptivePortalManager&) {
    captivePortalManagerDidCancelLogin();
}

void QLNVPNManager::checkNewNetworkForCaptivePortal() {
    if (!captivePortal_) {
        return;
    }
    captivePortal_->reset();
    // A connected tunnel's own interface taking over is no network to test.
    if (connected(currentProfile_) && vpnStatus_ != kConnected) {
        captivePortal_->startChecking();
    }
}

void QLNVPNManager::waitForCaptivePortalLogin() {
    trace("waitForCaptivePortalLogin");
    // What the attempt had begun (a refresh, a push, an OpenVPN) drops itself; the attempt starts
    // over once the network is free.
    beginAttempt();
    if (openvpnManager_) {
        openvpnManager_->termManagementServer();
        openvpnManager_->termConnection();
    }
    setVpnStatus(kCaptivePortalWait);
    showCaptivePortalWindow();
}

void QLNVPNManager::captivePortalManagerDidCancelLogin() {
    trace("captivePortalManagerDidCancelLogin:");
    if (vpnStatus_ == kCaptivePortalWait) {
        stopVPN(kReasonManual);
    }
}

void QLNVPNManager::setNetworkCaptivity(std::int32_t captivity) {
    if (captivity == networkCaptivity_) {
        return;
    }
    willChangeValueForKey(kNetworkCaptivityKey);
    networkCaptivity_ = captivity;
    didChangeValueForKey(kNetworkCaptivityKey);
}

// ---- Notification handlers ----

void QLNVPNManager::handleNetworkSettingsChanged() {
    trace("handleNetworkSettingsChanged:");
    // A trust setting changes networkTrust without any field of ours changing.
    networkTrustWillChange();
    deps_.policy->handleNetworkSettingsChanged();
    adoptPolicyProfiles();
    networkTrustDidChange();
}

void QLNVPNManager::handleTransporterSettingsChanged() {
    trace("handleTransporterSettingsChanged:");
    announceDestination();
    if (vpnStatus_ == kOff) {
        return;
    }
    stopVPN(kReasonRegionChange);
    // The pause before the new start is a delayed step of the attempt the stop opened, not a
    // sleep: the main thread (and every window) goes on, and a start or stop meanwhile cancels it.
    const std::uint64_t attempt = attempt_;
    std::weak_ptr<QLNVPNManager> weak = weak_from_this();
    pendingStart_ = loop_.performAfter(plat::Duration(kRegionChangePause), [weak, attempt] {
        auto self = weak.lock();
        if (self && self->attempt_ == attempt) {
            self->startVPN(kReasonRegionChange, true);
        }
    });
}

void QLNVPNManager::handleAccountStatusChanged(const plat::Notification& notification) {
    trace("handleAccountStatusChanged:");
    const auto it = notification.userInfo.find(QLKAccountStatusKey);
    setAccountStatus(it == notification.userInfo.end() ? std::nullopt
                                                       : QLKAccountStatus::fromValue(it->second));
}

void QLNVPNManager::setAccountStatus(std::optional<QLKAccountStatus> status) {
    willChangeValueForKey(kAccountStatusKey);
    accountStatus_ = std::move(status);
    didChangeValueForKey(kAccountStatusKey);
}

void QLNVPNManager::handleCredentialsChanged() {
    trace("handleCredentialsChanged:");
    refreshData();
}

void QLNVPNManager::handleCoreDataChanged() {
    trace("handleCoreDataChanged:");
    announceDestination();
    if (vpnStatus_ == kOff) {
        if (deps_.policy->shouldBeVelted()) {
            stopVPN(kReasonRefresh);
            startVPN(kReasonRefresh);
        }
        return;
    }
    // A refresh or an attempt still before its push (or waiting for a portal's login) picks the
    // new certificate up by itself.
    if (vpnStatus_ == kRefreshing || attemptBeforePush_ || vpnStatus_ == kCaptivePortalWait) {
        return;
    }
    // A running or starting connection restarts on the new certificate, as whoever started it.
    stopVPN(kReasonRefresh);
    startVPN(kReasonRefresh, true);
}

// ---- veltd ----

std::shared_ptr<VeltAgent> QLNVPNManager::veltAgent() {
    attemptAgent_ = std::make_shared<AttemptAgent>(weak_from_this(), attempt_);
    return attemptAgent_;
}

void QLNVPNManager::startVpnFailedWithError(const std::optional<plat::Error>& error) {
    trace("startVpnFailedWithError:");
    // veltd gives no error when OpenVPN never saw its configuration; a Connect that ends there
    // must still say that it failed, so it gets the unknown error's texts.
    const plat::Error shown = error ? *error : veltErrorWithCode(-1);
    QLKLogger::logError(shown);
    deps_.screen->presentError(shown);
    beginAttempt();
    setVpnStatus(kOff);
}

void QLNVPNManager::tunnelUndone() {
    // The status went off when the tunnel was stopped, or when OpenVPN's connection closed; the
    // daemon link keeps count of the OpenVPNs still ending.
    trace("tunnelUndone");
}

void QLNVPNManager::invalidAnchorProvided(const plat::Error& error) {
    trace("invalidAnchorProvided:");
    QLKLogger::logError(error);
    stopVPN(kReasonInvalidAnchor);
    deps_.screen->presentError(error);
}

// ---- Management server ----

void QLNVPNManager::vpnManagerDidChangeStatusTo(OpenVPNManager&, ConnectionStatus status) {
    trace("vpnManager:didChangeStatusTo:");
    // Reports of a run this attempt did not start (a superseded one's close or late lines) must
    // not overwrite the attempt's own status.
    if (!openvpnStarted_) {
        return;
    }
    if (status == kOff) {
        // OpenVPN ended on its own: so did the attempt.
        stopAllowingEndpoint();
    } else if (status == kConnected) {
        restartedAfterVeltdDeath_ = false;
    }
    setVpnStatus(status);
}

void QLNVPNManager::vpnManagerDidReceiveError(OpenVPNManager&, const plat::Error& error) {
    trace("vpnManager:didReceiveError:");
    QLKLogger::logError(error);
    if (error.domain() == kVeltErrorDomain && error.code() == 2) {
        authFailed_ = true;
    }
}

}  // namespace velt
