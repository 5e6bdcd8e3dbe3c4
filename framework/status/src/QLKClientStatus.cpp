/*
 * Provides the client-status properties as typed readings of valueForKey(), and three wrappers
 * around a status. A wrapper relays the wrapped status's key changes and its batch notifications
 * under its own identity. On the prior callback it calls willChangeValueForKey. On the later
 * callback it first calls observeValueForClientStatusKey and then didChangeValueForKey. Both
 * change calls are gated by shouldPropagateChangesToKey. The buffered wrapper turns these gates
 * off and instead announces stashed keys from flushBufferedValues(), which is scheduled on its run
 * loop. The simulated wrapper layers per-key overrides on the wrapped values. Nothing is locked.
 */
#include "qlnkit/QLKClientStatus.h"

#include "plat/queues.h"

namespace velt {

namespace {

// Named here because the simulated wrapper derives isNetworkTrusted from networkTrust.
constexpr const char* kNetworkTrust = "networkTrust";
constexpr const char* kIsNetworkTrusted = "isNetworkTrusted";

}  // namespace

const std::set<std::string, std::less<>>& ClientStatusKeys() {
    // Built once on first use; every wrapper observes exactly these thirteen keys.
    static const std::set<std::string, std::less<>> keys{
        "isClientStatusReady",   "networkConnectivity", "networkKind",       "networkName",
        "isBehindCaptivePortal", "isVeltBlocked",       "isOverveltEngaged", "veltConnectionStatus",
        "destination",           kNetworkTrust,         kIsNetworkTrusted,   "isAccountForbidden",
        "needsSettingsSync"};
    return keys;
}

// ---- QLKClientStatus ----

bool QLKClientStatus::boolFor(std::string_view key) const {
    // Null, or a value with no boolean reading, gives false.
    return valueForKey(key).boolValue().value_or(false);
}

std::uint64_t QLKClientStatus::unsignedFor(std::string_view key) const {
    // Null, or a value with no integer reading, gives 0.
    return static_cast<std::uint64_t>(valueForKey(key).intValue().value_or(0));
}

std::optional<std::string> QLKClientStatus::stringFor(std::string_view key) const {
    const plat::Value value = valueForKey(key);
    // Any value that is not a string, numbers included, reads as nullopt.
    return value.asString() ? std::optional(*value.asString()) : std::nullopt;
}

bool QLKClientStatus::isClientStatusReady() const {
    return boolFor("isClientStatusReady");
}
std::uint64_t QLKClientStatus::networkConnectivity() const {
    return unsignedFor("networkConnectivity");
}
std::uint64_t QLKClientStatus::networkKind() const {
    return unsignedFor("networkKind");
}
std::optional<std::string> QLKClientStatus::networkName() const {
    return stringFor("networkName");
}
bool QLKClientStatus::isBehindCaptivePortal() const {
    return boolFor("isBehindCaptivePortal");
}
bool QLKClientStatus::isVeltBlocked() const {
    return boolFor("isVeltBlocked");
}
bool QLKClientStatus::isOverveltEngaged() const {
    return boolFor("isOverveltEngaged");
}
std::uint64_t QLKClientStatus::veltConnectionStatus() const {
    return unsignedFor("veltConnectionStatus");
}
std::optional<std::string> QLKClientStatus::destination() const {
    return stringFor("destination");
}
std::uint64_t QLKClientStatus::networkTrust() const {
    return unsignedFor(kNetworkTrust);
}
bool QLKClientStatus::isNetworkTrusted() const {
    return boolFor(kIsNetworkTrusted);
}
bool QLKClientStatus::isAccountForbidden() const {
    return boolFor("isAccountForbidden");
}
bool QLKClientStatus::needsSettingsSync() const {
    return boolFor("needsSettingsSync");
}

// ---- QLKClientStatusWrapper ----

QLKClientStatusWrapper::QLKClientStatusWrapper(std::shared_ptr<QLKClientStatus> wrapped,
                                               plat::NotificationCenter& center)
    : wrapped_(std::move(wrapped)), center_(center) {
    // Registered with the wrapped status as sender, so only its batch notifications are relayed;
    // they are re-posted with this wrapper as object and the same user information.
    for (const char* name :
         {kClientStatusWillUpdateNotification, kClientStatusDidUpdateNotification}) {
        notificationTokens_.push_back(center_.addObserver(
            name, wrapped_.get(), [this](const plat::Notification& notification) {
                if (shouldPropagateNotifications()) {
                    center_.post(notification.name, this, notification.userInfo);
                }
            }));
    }
    for (const std::string& key : ClientStatusKeys()) {
        keyTokens_.push_back(wrapped_->addObserver(
            key, {.initial = false, .prior = true}, [this](const plat::KeyValueChange& change) {
                if (change.isPrior) {
                    if (shouldPropagateChangesToKey(change.keyPath)) {
                        willChangeValueForKey(change.keyPath);
                    }
                    return;
                }
                // The hook runs before didChangeValueForKey, so a subclass can record the old
                // value before observers read the new one.
                observeValueForClientStatusKey(change.keyPath, change.oldValue);
                if (shouldPropagateChangesToKey(change.keyPath)) {
                    didChangeValueForKey(change.keyPath);
                }
            }));
    }
}

QLKClientStatusWrapper::~QLKClientStatusWrapper() = default;

plat::Value QLKClientStatusWrapper::valueForKey(std::string_view key) const {
    // Keys outside the set read null even when the wrapped status answers them.
    return ClientStatusKeys().contains(key) ? clientStatusValueForKey(key) : plat::Value();
}

plat::Value QLKClientStatusWrapper::clientStatusValueForKey(std::string_view key) const {
    return wrapped_->valueForKey(key);
}

void QLKClientStatusWrapper::postWillUpdateNotification() {
    center_.post(kClientStatusWillUpdateNotification, this);
}

void QLKClientStatusWrapper::postDidUpdateNotification() {
    center_.post(kClientStatusDidUpdateNotification, this);
}

// ---- QLKBufferedClientStatus ----

QLKBufferedClientStatus::QLKBufferedClientStatus(std::shared_ptr<QLKClientStatus> wrapped,
                                                 plat::NotificationCenter& center,
                                                 plat::RunLoop& loop)
    : QLKClientStatusWrapper(std::move(wrapped), center), loop_(loop) {}

QLKBufferedClientStatus::~QLKBufferedClientStatus() = default;

void QLKBufferedClientStatus::setQuickFlushValues(std::optional<QuickFlushValues> values) {
    quickFlushValues_ = std::move(values);
}

// While a key is stashed, observers keep reading its value from before the batch.
plat::Value QLKBufferedClientStatus::clientStatusValueForKey(std::string_view key) const {
    if (auto it = stashedValues_.find(key); it != stashedValues_.end()) {
        return it->second;
    }
    return QLKClientStatusWrapper::clientStatusValueForKey(key);
}

void QLKBufferedClientStatus::observeValueForClientStatusKey(const std::string& key,
                                                             const plat::Value& oldValue) {
    // Observers keep seeing the value from before the batch's first change.
    stashedValues_.try_emplace(key, oldValue);
    // Each change cancels the pending timer, so the normal delay restarts from the latest change.
    pendingFlush_.cancel();
    const plat::Value newValue = wrappedClientStatus()->valueForKey(key);
    // A null new value never flushes early. Example: with {"veltConnectionStatus": [2]}, a change
    // to 2 flushes at once, together with every other key stashed so far.
    if (!newValue.isNull() && quickFlushValues_) {
        if (auto it = quickFlushValues_->find(key); it != quickFlushValues_->end()) {
            for (const plat::Value& quick : it->second) {
                if (quick == newValue) {
                    flushBufferedValues();
                    return;
                }
            }
        }
    }
    scheduleFlush();
}

void QLKBufferedClientStatus::scheduleFlush() {
    const plat::TimePoint now = loop_.clock()->now();
    // The deadline is fixed only by the first change of a batch.
    if (!flushDeadline_) {
        flushDeadline_ = now + plat::seconds(maxDelay_);
    }
    // Example: with delays of 0.01 and 0.1, changes every 5 ms keep pushing the timer back. A
    // change at first+0.095 schedules min(first+0.105, first+0.1), so the flush still runs by
    // maxDelay.
    const plat::TimePoint when = std::min(now + plat::seconds(normalDelay_), *flushDeadline_);
    pendingFlush_ = loop_.performAfter(when - now, [this] { flushBufferedValues(); });
}

void QLKBufferedClientStatus::flushBufferedValues() {
    // Needed when a quick flush or a caller flushes before the timer fires.
    pendingFlush_.cancel();
    // Cleared first: a change made by an observer during this flush opens a new batch with a
    // deadline of its own.
    flushDeadline_.reset();
    // The keys are copied before any observer runs. A key that observers first change during the
    // flush is then stashed for the next batch and is not touched by this loop.
    std::vector<std::string> keys;
    for (const auto& [key, value] : stashedValues_) {
        keys.push_back(key);
    }
    postWillUpdateNotification();
    for (const std::string& key : keys) {
        // The stash is dropped between will and did, so observers read the old value in the will
        // phase and the wrapped value in the did phase.
        willChangeValueForKey(key);
        stashedValues_.erase(key);
        didChangeValueForKey(key);
    }
    // The notification pair is posted even when no key was stashed.
    postDidUpdateNotification();
}

// ---- QLKSimulatedClientStatus ----

bool QLKSimulatedClientStatus::setValueForKey(plat::Value value, std::string_view key) {
    // An unknown key returns false without posting anything.
    if (!ClientStatusKeys().contains(key)) {
        return false;
    }
    postWillUpdateNotification();
    willChangeValueForKey(key);
    // Removing an override that does not exist still announces a full batch.
    if (value.isNull()) {
        if (auto it = overriddenValues_.find(key); it != overriddenValues_.end()) {
            overriddenValues_.erase(it);
        }
    } else {
        overriddenValues_.insert_or_assign(std::string(key), std::move(value));
    }
    didChangeValueForKey(key);
    postDidUpdateNotification();
    return true;
}

void QLKSimulatedClientStatus::setNilValueForKey(std::string_view key) {
    setValueForKey(plat::Value(), key);
}

void QLKSimulatedClientStatus::reset() {
    std::vector<std::string> keys;
    for (const auto& [key, value] : overriddenValues_) {
        keys.push_back(key);
    }
    for (const std::string& key : keys) {
        setNilValueForKey(key);
    }
}

plat::Value QLKSimulatedClientStatus::clientStatusValueForKey(std::string_view key) const {
    if (key == kIsNetworkTrusted) {
        // Always derived from the effective networkTrust: 3 reads true and 0 reads false.
        return plat::Value(clientStatusValueForKey(kNetworkTrust).intValue().value_or(0) != 0);
    }
    if (auto it = overriddenValues_.find(key); it != overriddenValues_.end()) {
        return it->second;
    }
    return QLKClientStatusWrapper::clientStatusValueForKey(key);
}

std::vector<std::string> QLKSimulatedClientStatus::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    // Declares networkTrust as the key that isNetworkTrusted depends on.
    if (key == kIsNetworkTrusted) {
        return {kNetworkTrust};
    }
    return {};
}

bool QLKSimulatedClientStatus::shouldPropagateChangesToKey(std::string_view key) const {
    // While networkTrust is overridden, changes to the wrapped isNetworkTrusted are held back,
    // because the derived value does not follow them.
    if (key == kIsNetworkTrusted && overriddenValues_.contains(kNetworkTrust)) {
        return false;
    }
    return !overriddenValues_.contains(key);
}

// ---- scheduling ----

void dispatch_soon(plat::RunLoop& loop, std::function<void()> block) {
    // Posting first makes performAfter run on the loop's own thread. The handle is released rather
    // than kept, so nothing here can cancel the block. `loop` is captured by reference and must
    // outlive the delay.
    loop.post([&loop, block = std::move(block)]() mutable {
        loop.performAfter(plat::seconds(0.01), std::move(block)).release();
    });
}

void dispatch_soon_main(std::function<void()> block) {
    // Unlike dispatch_soon, the delay is scheduled directly on the main queue.
    plat::MainQueue::postAfter(plat::seconds(0.01), std::move(block));
}

}  // namespace velt
