/*
 * Keeps a snapshot of the engine's status and tells observers when it changes. The constructor
 * takes a first snapshot, then subscribes to the buffered client status's updates, to four
 * notifications from any sender and to the controller's vpnStatus changes. Every one of these
 * calls update(), which re-reads everything through read() and notifies under one key only when
 * the new snapshot differs from the last.
 */
#include "engine/EngineStatus.h"

#include "engine/AppDelegate.h"
#include "engine/QLNVPNManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "velt/DeviceCredentials.h"

namespace velt {

namespace {
// observe() and update() must use this same key, or observers are never notified.
constexpr const char* kStatusKey = "status";
}  // namespace

EngineStatusSource::EngineStatusSource(AppDelegate& delegate, plat::NotificationCenter& center)
    : delegate_(delegate), clientStatus_(delegate.vpnManager()->makeBufferedClientStatus()) {
    // Taken before any subscription, so the first update() notifies only if something differs from
    // the state at construction.
    current_ = read();
    // The client status arrives in the buffered batches the status window reads; the controller's
    // finer status (authenticating, getting configuration) and reasons at once.
    notifications_.push_back(center.addObserver(kClientStatusDidUpdateNotification,
                                                clientStatus_.get(),
                                                [this](const plat::Notification&) { update(); }));
    for (const char* name :
         {kVeltCredentialsChangedNotification, QLKAccountStatusChangedNotification,
          kVeltTransporterSettingsChanged, kVeltCoreDataChanged}) {
        // A null sender makes these notifications count from whichever object posts them.
        notifications_.push_back(
            center.addObserver(name, nullptr, [this](const plat::Notification&) { update(); }));
    }
    vpnStatus_ = delegate.vpnManager()->addObserver(
        "vpnStatus", plat::ObservingOptions{}, [this](const plat::KeyValueChange&) { update(); });
}

EngineStatusSource::~EngineStatusSource() = default;

plat::ObserverToken EngineStatusSource::observe(std::function<void(const EngineStatus&)> observer) {
    return observers_.add(kStatusKey, std::move(observer));
}

void EngineStatusSource::update() {
    EngineStatus now = read();
    // When several sources fire for one change, the repeats end here without reaching observers.
    if (now == current_) {
        return;
    }
    current_ = std::move(now);
    observers_.notify(kStatusKey, current_);
}

EngineStatus EngineStatusSource::read() const {
    const auto& controller = *delegate_.vpnManager();
    EngineStatus status;
    status.status = controller.vpnStatus();
    status.connectReason = controller.connectReason();
    status.disconnectReason = controller.disconnectReason();
    status.trust = static_cast<NetworkTrust>(clientStatus_->networkTrust());
    status.networkTrusted = clientStatus_->isNetworkTrusted();
    // With no stored credentials the account is signed out whatever the client status says; the
    // forbidden check applies only when credentials exist.
    if (!delegate_.credentials().hasCredentials()) {
        status.account = AccountState::kSignedOut;
    } else {
        status.account = clientStatus_->isAccountForbidden() ? AccountState::kForbidden
                                                             : AccountState::kSignedIn;
    }
    status.region = delegate_.currentTransporterLocation();
    status.statusLabel = delegate_.currentStatusLabel();
    status.actionLabel = delegate_.availableActionLabel();
    status.actionEnabled = delegate_.availableActionEnabled();
    return status;
}

}  // namespace velt
