/*
 * Creates the "NetworkManager" store session, observes its key-change notification, and sends both
 * the first snapshot and every later one through setCurrentProfile. That method reports detection
 * at once and schedules reportUpdate, which waits until the snapshot is ready. The observer token
 * and the pending perform are the state the destructor must undo, because both callbacks capture
 * this.
 */
#include "engine/NetworkManager.h"

#include <utility>

#include "velt/SCDynamicStore.h"

namespace velt {

NetworkManager::NetworkManager(std::weak_ptr<NetworkManagerDelegate> delegate)
    : NetworkManager(std::move(delegate), Options{}) {}

NetworkManager::NetworkManager(std::weak_ptr<NetworkManagerDelegate> delegate, Options options)
    : delegate_(std::move(delegate)),
      options_(std::move(options)),
      loop_(plat::RunLoop::current()) {
    plat::NotificationCenter& center =
        options_.center ? *options_.center : plat::NotificationCenter::defaultCenter();
    dynamicStore_ =
        std::make_unique<SCDynamicStore>("NetworkManager", &center, options_.storeOptions);
    dynamicStore_->installRunLoopSource();
    observer_ = center.addObserver(kSCDynamicStoreKeysChangedNotification, dynamicStore_.get(),
                                   [this](const plat::Notification&) { keysChanged(); });
    setCurrentProfile(NetworkProfile::currentProfile(options_.profileEnvironment));
}

NetworkManager::~NetworkManager() {
    // Dropping the observer first, then cancelling the perform, keeps keysChanged and a delayed
    // reportUpdate from running on a destroyed object.
    observer_.reset();
    pendingUpdate_.cancel();
}

void NetworkManager::keysChanged() {
    setCurrentProfile(NetworkProfile::currentProfile(options_.profileEnvironment));
}

void NetworkManager::setCurrentProfile(std::shared_ptr<NetworkProfile> profile) {
    // Snapshots are compared as pointers, so a new object with equal contents still counts as a
    // change; a null snapshot is ignored.
    if (!profile || profile == currentProfile_)
        return;
    const bool hadProfile = static_cast<bool>(currentProfile_);
    currentProfile_ = std::move(profile);
    // Keep a reference: a delegate may replace the snapshot while it is being reported.
    auto snapshot = currentProfile_;
    dynamicStore_->setNotificationKeys(snapshot->dynamicStoreKeys(), {});
    if (auto delegate = delegate_.lock())
        delegate->networkManagerDidDetectNetworkProfile(*this, snapshot);
    if (hadProfile) {
        // Each change stores a fresh handle, so the settle wait restarts from this change.
        pendingUpdate_ = loop_.performAfter(kSettleDelay, [this] { reportUpdate(); });
    } else {
        // The first snapshot has nothing to settle, so its update is reported at once.
        reportUpdate();
    }
}

void NetworkManager::reportUpdate() {
    pendingUpdate_.cancel();
    auto snapshot = currentProfile_;
    if (!snapshot)
        return;
    if (snapshot->isReady()) {
        if (auto delegate = delegate_.lock())
            delegate->networkManagerDidUpdateNetworkProfile(*this, snapshot);
        return;
    }
    // Not ready yet: for example, a snapshot that becomes ready 2.5 s after the settle is reported
    // on the third retry, 3 s after it.
    pendingUpdate_ = loop_.performAfter(kReadyRetry, [this] { reportUpdate(); });
}

}  // namespace velt
