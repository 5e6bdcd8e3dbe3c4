/*
 * Binds the controller's ports to real engine pieces for the end-to-end tests. Each binding
 * derives from ControllerSlot and reaches the controller through a weak pointer, so every call
 * first checks whether the controller still exists. LinkDaemon turns daemon requests into
 * parameter pushes and veltd calls. MonitorAndPolicy owns the trust policy, forwards policy calls
 * to it, and passes monitor reports and host queries to the controller, returning fixed defaults
 * once the controller is gone. NoticesBinding records each status change and alert before
 * forwarding it to ConnectionNotices, and RecordingScreens answers every request with a fixed
 * value.
 */
#pragma once
// The connection controller's ports bound to the real pieces, thinly, as the application binds
// them: the daemon link over VeltdManager and the parameter push, the network policy over the
// network monitor and the trust policy (which sees the controller as its host), the notices over
// ConnectionNotices and a desktop notification centre. The screens record what they are asked.
//
// Each binding holds the controller weakly (the controller holds the bindings); set it right
// after QLNVPNManager::create. Main thread only, except DaemonLink::resetVPNLogs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ConnectionNotices.h"
#include "engine/ConnectionParameterPush.h"
#include "engine/NetworkManager.h"
#include "engine/QLNVPNManager.h"
#include "engine/TrustPolicy.h"
#include "engine/VeltdManager.h"
#include "plat/localizer.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "velt/VeltErrors.h"

namespace e2e {

// controller() returns null before setController is called and after the controller is destroyed,
// so every caller has to handle null.
class ControllerSlot {
  public:
    // May be called again; the new weak pointer replaces the old one.
    void setController(std::weak_ptr<velt::QLNVPNManager> controller) {
        controller_ = std::move(controller);
    }

  protected:
    std::shared_ptr<velt::QLNVPNManager> controller() const { return controller_.lock(); }

  private:
    std::weak_ptr<velt::QLNVPNManager> controller_;
};

// veltd through the engine's link; the push names the controller's management socket.
class LinkDaemon final : public velt::DaemonLink, public ControllerSlot {
  public:
    LinkDaemon(velt::VeltdManager& link, velt::QLKCoreDataManager& store, std::string pluginPath)
        : link_(link), store_(store), pluginPath_(std::move(pluginPath)) {}

    // Gathers the push inputs from the link, the store, the standard defaults and the plug-in
    // path. The management socket path stays empty when the controller is gone, has no OpenVPN
    // manager, or has no socket path.
    std::optional<velt::PushFailure> setVeltDParameters() override {
        velt::ConnectionParameterPushInputs inputs;
        inputs.link = &link_;
        inputs.store = &store_;
        inputs.defaults = &plat::UserDefaults::standardUserDefaults();
        if (auto ctl = controller(); ctl && ctl->openvpnManager()) {
            inputs.managementSocketPath =
                ctl->openvpnManager()->managementSocketPath().value_or("");
        }
        inputs.pluginPath = pluginPath_;
        const auto result = velt::pushConnectionParameters(inputs);
        if (result.ok()) {
            return std::nullopt;
        }
        using Status = velt::ConnectionParameterPushResult::Status;
        // The flag is true only for InvalidParameters with any failure text other than "No OpenVPN
        // found with tcp or udp". That exact text, or any other status, gives false.
        velt::PushFailure failure{
            plat::Error(velt::kVeltErrorDomain, 1,
                        {{plat::kLocalizedDescriptionKey, plat::Value(result.failure)}}),
            result.status == Status::InvalidParameters &&
                result.failure != "No OpenVPN found with tcp or udp"};
        return failure;
    }

    void startOpenVPN(const std::shared_ptr<velt::VeltAgent>& agent) override {
        // Unlike the other calls, this one asks the link to reconnect first. The agent is wrapped
        // before the check, so failures and veltd's own reports both reach the controller through
        // the same forwarded agent.
        auto veltd = link_.reconnectIfNeeded();
        const auto forwarded = velt::mainThreadVeltAgent(agent);
        if (!veltd) {
            // An unreachable veltd is reported through the agent, not returned, because this
            // method has no return value.
            forwarded->startVpnFailedWithError(
                plat::Error(velt::kVeltErrorDomain, 1,
                            {{plat::kLocalizedDescriptionKey,
                              plat::Value(std::string(velt::kHelperNotReachable))}}));
            return;
        }
        // An error veltd returns at once is forwarded through the same agent as its later reports.
        if (auto error = veltd->startOpenVPN(forwarded)) {
            forwarded->startVpnFailedWithError(*error);
        }
    }

    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        // Uses the link as it stands, without reconnecting; no link gives the helper-not-reachable
        // error.
        auto veltd = link_.veltd();
        if (!veltd) {
            return plat::Error(velt::kVeltErrorDomain, 1,
                               {{plat::kLocalizedDescriptionKey,
                                 plat::Value(std::string(velt::kHelperNotReachable))}});
        }
        return veltd->lockInterface(ifname);
    }

    void resetConfigParameters() override {
        // The counter is incremented before the veltd check, so it counts the controller's
        // requests, including those that reach no veltd.
        ++resets;
        if (auto veltd = link_.veltd()) {
            veltd->resetConfigParameters();
        }
    }

    void resetVPNLogs() override {
        if (auto veltd = link_.veltd()) {
            veltd->resetVPNLogs();
        }
    }

    // How often the controller asked veltd to forget its parameters.
    std::atomic<int> resets{0};

  private:
    velt::VeltdManager& link_;
    velt::QLKCoreDataManager& store_;
    std::string pluginPath_;
};

// The network monitor reporting to the controller, and the trust policy with the controller as
// its host. The policy judges the stop of a connection by who started it (connectionOrigin).
class MonitorAndPolicy final : public velt::NetworkPolicy,
                               public velt::TrustPolicyHost,
                               public velt::NetworkManagerDelegate,
                               public ControllerSlot,
                               public std::enable_shared_from_this<MonitorAndPolicy> {
  public:
    // options_ is declared before policy_, so it is initialised first. The policy gets this object
    // as its host before any monitor exists; the third argument is a lambda that always returns
    // false.
    MonitorAndPolicy(plat::UserDefaults& defaults, velt::NetworkManager::Options options)
        : options_(std::move(options)), policy_(*this, defaults, [] { return false; }) {}

    velt::TrustPolicy& policy() { return policy_; }

    // NetworkPolicy.
    void startMonitoring() override {
        // weak_from_this is empty unless a shared_ptr owns this object, so the binding must be
        // held by one before monitoring starts. A second call replaces the earlier monitor.
        monitor_ = std::make_unique<velt::NetworkManager>(weak_from_this(), options_);
    }
    std::shared_ptr<velt::NetworkProfile> monitorCurrentProfile() override {
        // Null until startMonitoring has run.
        return monitor_ ? monitor_->currentProfile() : nullptr;
    }
    void handlePendingNetworkProfile(const std::shared_ptr<velt::NetworkProfile>& p) override {
        policy_.handlePendingNetworkProfile(p);
    }
    void setCurrentNetworkProfile(const std::shared_ptr<velt::NetworkProfile>& p) override {
        policy_.setCurrentNetworkProfile(p);
    }
    std::shared_ptr<velt::NetworkProfile> currentNetworkProfile() const override {
        return policy_.currentNetworkProfile();
    }
    std::shared_ptr<velt::NetworkProfile> lockedProfile() const override {
        return policy_.lockedProfile();
    }
    void setLockedProfile(const std::shared_ptr<velt::NetworkProfile>& p) override {
        policy_.setLockedProfile(p);
    }
    bool shouldBeVelted() override { return policy_.shouldBeVelted(); }
    std::uint32_t profileTrust(const std::shared_ptr<velt::NetworkProfile>& p) override {
        return policy_.profileTrust(p);
    }
    void handleNetworkSettingsChanged() override { policy_.handleNetworkSettingsChanged(); }

    // NetworkManagerDelegate: the monitor reports to the controller.
    void networkManagerDidDetectNetworkProfile(
        velt::NetworkManager&, const std::shared_ptr<velt::NetworkProfile>& p) override {
        if (auto ctl = controller()) {
            ctl->networkManagerDidDetectNetworkProfile(p);
        }
    }
    void networkManagerDidUpdateNetworkProfile(
        velt::NetworkManager&, const std::shared_ptr<velt::NetworkProfile>& p) override {
        if (auto ctl = controller()) {
            ctl->networkManagerDidUpdateNetworkProfile(p);
        }
    }

    // TrustPolicyHost.
    std::int32_t vpnStatus() const override {
        auto ctl = controller();
        // With no controller, the host answers status 0, kReasonManual and no credentials.
        return ctl ? ctl->vpnStatus() : 0;
    }
    std::int32_t connectReason() const override {
        auto ctl = controller();
        // Reports the connection's origin, not its latest reason. Example: a manual connection
        // remade after a network change reports kReasonManual here, although its connect reason is
        // kReasonNetworkChange.
        return ctl ? ctl->connectionOrigin() : velt::QLNVPNManager::kReasonManual;
    }
    bool hasCredentials() const override {
        auto ctl = controller();
        return ctl && ctl->hasCredentials();
    }
    void setVpnStatus(std::int32_t status) override {
        if (auto ctl = controller()) {
            ctl->setVpnStatus(status);
        }
    }
    void setBackgroundRefreshing(bool refreshing) override {
        if (auto ctl = controller()) {
            ctl->setBackgroundRefreshing(refreshing);
        }
    }
    // A start or stop that came during the refresh decided for itself: the policy's start from
    // the refresh's end is then dropped (answered as done, so the policy sets no status).
    void refreshDevice(std::function<void()> completion) override {
        // With no controller the refresh is skipped, and the completion is never called.
        auto ctl = controller();
        if (!ctl) {
            return;
        }
        // Example: attempt() reads 4 here; a manual start during the refresh makes it 5 by the
        // answer, so superseded_ is true while the completion runs, and the policy's startVPN call
        // returns true without starting anything.
        const auto before = ctl->attempt();
        std::weak_ptr<MonitorAndPolicy> weak = weak_from_this();
        // The callback holds this binding weakly, so an answer that arrives after the binding is
        // gone does nothing.
        ctl->refreshDevice([weak, before, completion = std::move(completion)](auto) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto ctl = self->controller();
            // A controller destroyed during the refresh also counts as superseded.
            self->superseded_ = !ctl || ctl->attempt() != before;
            completion();
            // Cleared right after, so only the calls the completion makes synchronously are
            // dropped.
            self->superseded_ = false;
        });
    }
    bool startVPN(std::int32_t reason) override {
        if (superseded_) {
            return true;
        }
        auto ctl = controller();
        return ctl && ctl->startVPN(reason);
    }
    void stopVPN(std::int32_t reason) override {
        if (auto ctl = controller()) {
            ctl->stopVPN(reason);
        }
    }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        auto ctl = controller();
        if (!ctl) {
            // Code 1 with no description, unlike the daemon link's helper-not-reachable error.
            return plat::Error(velt::kVeltErrorDomain, 1);
        }
        return ctl->lockInterface(ifname);
    }
    void willChangeValueForKey(std::string_view key) override {
        if (auto ctl = controller()) {
            ctl->willChangeValueForKey(key);
        }
    }
    void didChangeValueForKey(std::string_view key) override {
        if (auto ctl = controller()) {
            ctl->didChangeValueForKey(key);
        }
    }

  private:
    velt::NetworkManager::Options options_;
    velt::TrustPolicy policy_;
    std::unique_ptr<velt::NetworkManager> monitor_;
    bool superseded_ = false;
};

// The notices read the controller and the data store; every status change the controller
// announces is also recorded (it announces each one while "EnableNotify" is YES).
class NoticesBinding final : public velt::ConnectionNoticesPort,
                             public velt::ConnectionNoticeSource,
                             public ControllerSlot {
  public:
    NoticesBinding(velt::QLKCoreDataManager& store, velt::NoticeScreen& screen,
                   plat::UserNotificationCenter& center, plat::UserDefaults& defaults)
        : store_(store), notices_({*this, screen, center, defaults, localizer_, "Quillon"}) {}

    struct Change {
        std::int32_t from;
        std::int32_t to;
    };
    std::vector<Change> changes;
    std::vector<std::string> alerts;

    // ConnectionNoticesPort.
    void notifyChangeFromStatus(std::int32_t from, std::int32_t to) override {
        // Recorded before forwarding, so the record holds every change even when the notices show
        // nothing for it.
        changes.push_back({from, to});
        notices_.notifyChangeFromStatus(from, to);
    }
    void alertNoRouteToServer() override {
        alerts.push_back("noRoute");
        notices_.alertNoRouteToServer();
    }
    void alertNoTargetSelected() override {
        alerts.push_back("noTarget");
        notices_.alertNoTargetSelected();
    }
    void alertExpiredAccount() override {
        alerts.push_back("expiredAccount");
        notices_.alertExpiredAccount();
    }
    void notifyNotAuthorized(const velt::QLKAccountStatus& status) override {
        // Passes the status's address, which is valid only for the duration of this call.
        notices_.notifyNotAuthorized(&status);
    }
    void notifyCaptivePortal() override { notices_.notifyCaptivePortal(); }
    void notifyNetworkError(const plat::Error& error) override {
        notices_.notifyNetworkError(error);
    }

    // ConnectionNoticeSource.
    bool visiblyConnected() const override {
        auto ctl = controller();
        return ctl && ctl->visiblyConnected();
    }
    std::int32_t connectReason() const override {
        auto ctl = controller();
        return ctl ? ctl->connectReason() : 0;
    }
    std::int32_t disconnectReason() const override {
        auto ctl = controller();
        return ctl ? ctl->disconnectReason() : 0;
    }
    std::shared_ptr<velt::ClientTarget> currentTarget() override { return store_.currentTarget(); }
    std::shared_ptr<velt::ClientTarget> fastestAvailable() override {
        // Null when the store has no network view model.
        auto model = store_.quillonNetworkViewModel();
        return model ? model->fastestAvailable() : nullptr;
    }

  private:
    velt::QLKCoreDataManager& store_;
    plat::Localizer localizer_;
    velt::ConnectionNotices notices_;
};

// The screens: everything they are asked is recorded; alerts are dismissed with their default.
class RecordingScreens final : public velt::ConnectionScreen, public velt::NoticeScreen {
  public:
    std::vector<plat::Error> presented;
    std::vector<velt::AlertRequest> alerts;
    int credentialDialogs = 0;

    void presentError(const plat::Error& error) override { presented.push_back(error); }
    // Each dialog is counted, and every one is answered with 1.
    int runCredentialsDialog() override {
        ++credentialDialogs;
        return 1;
    }
    void openURL(const std::string&) override {}

    void activateApplication() override {}
    std::size_t runModalAlert(const velt::AlertRequest& alert) override {
        alerts.push_back(alert);
        return 0;
    }
    void bringPreferencesToFrontWithItem(const std::string&) override {}
    void openURL(const plat::http::Url&) override {}
    void playSystemSound(const std::string&) override {}
};

}  // namespace e2e
