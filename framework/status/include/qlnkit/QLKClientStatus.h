#pragma once
// The client status: thirteen observable read-only properties describing the network, its trust,
// the tunnel, a captive portal and blocking, and the wrappers the status window reads them
// through.
//
// A producer derives from QLKClientStatus, answers valueForKey() for the keys of
// ClientStatusKeys() (null for nil) and announces each change with will/did change; it may post
// kClientStatusWillUpdateNotification and kClientStatusDidUpdateNotification (object: itself, no
// user info) around a batch of changes.
//
// QLKClientStatusWrapper forwards a wrapped status's values, changes and batch notifications under
// its own identity. QLKBufferedClientStatus holds changes back and announces them in coalesced
// batches: normalDelay after the latest change, never later than maxDelay after the first one of
// the batch. QLKSimulatedClientStatus lets single values be overridden.
//
// Threading: the main thread (the thread of the run loop a buffered wrapper was made on); nothing
// is locked. A wrapper stops observing the wrapped status when destroyed, and a buffered wrapper
// then cancels its pending flush.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plat/clock.h"
#include "plat/notification_center.h"
#include "plat/observable.h"
#include "plat/run_loop.h"
#include "plat/value.h"

namespace velt {

inline constexpr const char* kClientStatusWillUpdateNotification =
    "ClientStatusWillUpdateNotification";
inline constexpr const char* kClientStatusDidUpdateNotification =
    "ClientStatusDidUpdateNotification";

// The thirteen property names.
const std::set<std::string, std::less<>>& ClientStatusKeys();

class QLKClientStatus : public plat::Observable {
  public:
    // Readings of valueForKey(): booleans and unsigned integers as the platform reads numbers
    // (nil reads as NO and 0), strings as they are.
    bool isClientStatusReady() const;
    std::uint64_t networkConnectivity() const;  // 0 none, 1 no Internet, 2 connected
    std::uint64_t networkKind() const;          // 0 none, 1 Wi-Fi, 2 cellular, 3 Ethernet, 4 other
    std::optional<std::string> networkName() const;
    bool isBehindCaptivePortal() const;
    bool isVeltBlocked() const;
    bool isOverveltEngaged() const;
    std::uint64_t veltConnectionStatus() const;  // 0 off, 1 connecting, 2 connected, 3 refreshing
    std::optional<std::string> destination() const;  // nil: the fastest-available region
    std::uint64_t networkTrust() const;  // 0 untrusted, 1 by name, 2 VPN or not Wi-Fi, 3 password
    bool isNetworkTrusted() const;
    bool isAccountForbidden() const;
    bool needsSettingsSync() const;

  private:
    bool boolFor(std::string_view key) const;
    std::uint64_t unsignedFor(std::string_view key) const;
    std::optional<std::string> stringFor(std::string_view key) const;
};

class QLKClientStatusWrapper : public QLKClientStatus {
  public:
    explicit QLKClientStatusWrapper(
        std::shared_ptr<QLKClientStatus> wrapped,
        plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter());
    ~QLKClientStatusWrapper() override;

    const std::shared_ptr<QLKClientStatus>& wrappedClientStatus() const { return wrapped_; }

    // The keys of ClientStatusKeys() through clientStatusValueForKey(); null for others.
    plat::Value valueForKey(std::string_view key) const override;
    // The wrapped status's value.
    virtual plat::Value clientStatusValueForKey(std::string_view key) const;

    void postWillUpdateNotification();
    void postDidUpdateNotification();

  protected:
    virtual bool shouldPropagateNotifications() const { return true; }
    virtual bool shouldPropagateChangesToKey(std::string_view key) const {
        (void)key;
        return true;
    }
    // After each change of the wrapped status, before it is forwarded.
    virtual void observeValueForClientStatusKey(const std::string& key,
                                                const plat::Value& oldValue) {
        (void)key;
        (void)oldValue;
    }
    plat::NotificationCenter& center() const { return center_; }

  private:
    std::shared_ptr<QLKClientStatus> wrapped_;
    plat::NotificationCenter& center_;
    std::vector<plat::NotificationCenter::Token> notificationTokens_;
    std::vector<plat::ObserverToken> keyTokens_;
};

class QLKBufferedClientStatus : public QLKClientStatusWrapper {
  public:
    // The application's delays.
    static constexpr double kNormalDelay = 0.01;
    static constexpr double kMaxDelay = 0.1;

    // Flushes run on `loop` (the current thread's), timed by its clock.
    explicit QLKBufferedClientStatus(
        std::shared_ptr<QLKClientStatus> wrapped,
        plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter(),
        plat::RunLoop& loop = plat::RunLoop::current());
    ~QLKBufferedClientStatus() override;

    double normalDelay() const { return normalDelay_; }
    void setNormalDelay(double seconds) { normalDelay_ = seconds; }
    double maxDelay() const { return maxDelay_; }
    void setMaxDelay(double seconds) { maxDelay_ = seconds; }
    // New values of a key that flush at once.
    using QuickFlushValues = std::map<std::string, plat::Value::Array, std::less<>>;
    const std::optional<QuickFlushValues>& quickFlushValues() const { return quickFlushValues_; }
    void setQuickFlushValues(std::optional<QuickFlushValues> values);

    // What observers still see for the keys changed in this batch (null for nil).
    const plat::Value::Dict& stashedValues() const { return stashedValues_; }
    // End of the batch's longest wait; nullopt between batches.
    const std::optional<plat::TimePoint>& flushDeadline() const { return flushDeadline_; }

    // Announces the batch: the will notification, will/did per stashed key (dropping its stash),
    // the did notification. Changes made by observers meanwhile open the next batch.
    void flushBufferedValues();

    plat::Value clientStatusValueForKey(std::string_view key) const override;

  protected:
    bool shouldPropagateNotifications() const override { return false; }
    bool shouldPropagateChangesToKey(std::string_view) const override { return false; }
    void observeValueForClientStatusKey(const std::string& key,
                                        const plat::Value& oldValue) override;

  private:
    void scheduleFlush();

    plat::RunLoop& loop_;
    double normalDelay_ = kNormalDelay;
    double maxDelay_ = kMaxDelay;
    std::optional<QuickFlushValues> quickFlushValues_;
    plat::Value::Dict stashedValues_;
    std::optional<plat::TimePoint> flushDeadline_;
    plat::RunLoop::PerformHandle pendingFlush_;
};

class QLKSimulatedClientStatus : public QLKClientStatusWrapper {
  public:
    using QLKClientStatusWrapper::QLKClientStatusWrapper;

    // For a key of ClientStatusKeys(): overrides it (null removes the override) inside a batch of
    // its own (will notification, will/did of the key, did notification). False for other keys,
    // which have no settable property.
    bool setValueForKey(plat::Value value, std::string_view key);
    void setNilValueForKey(std::string_view key);
    // Removes every override, each announced as by setNilValueForKey().
    void reset();
    const plat::Value::Dict& overriddenValues() const { return overriddenValues_; }

    // The override, else the wrapped value; isNetworkTrusted follows the (overridden)
    // networkTrust.
    plat::Value clientStatusValueForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

  protected:
    // Wrapped changes pass for keys whose value is not overridden.
    bool shouldPropagateChangesToKey(std::string_view key) const override;

  private:
    plat::Value::Dict overriddenValues_;
};

// Runs `block` on `loop` 0.01 s from now; from any thread.
void dispatch_soon(plat::RunLoop& loop, std::function<void()> block);
// Runs `block` on the main queue 0.01 s from now.
void dispatch_soon_main(std::function<void()> block);

}  // namespace velt
