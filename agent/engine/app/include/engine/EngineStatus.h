#pragma once
// The engine's state as a user interface shows it, as one typed value: the connection's status and
// reasons, the network's trust, the account, the region, and the keys of the status and action
// labels (string-table keys: the interface localizes them). EngineStatusSource keeps it current
// from the controller's buffered client status (the status window's chain) and the controller's
// own status, and calls its observers after each change.
//
// Threading: the main thread. Observers are called from the loop (a buffered flush, a status
// change, a notification), never from inside observe().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ConnectionCodes.h"
#include "plat/notification_center.h"
#include "plat/observer_list.h"

namespace velt {

class AppDelegate;
class QLKBufferedClientStatus;

enum class AccountState {
    kSignedOut,
    kSignedIn,
    kForbidden,  // signed in, and the service forbids the account
};

struct EngineStatus {
    ConnectionCodes::Status status = ConnectionCodes::kOff;
    ConnectionCodes::Reason connectReason = ConnectionCodes::kReasonManual;
    ConnectionCodes::Reason disconnectReason = ConnectionCodes::kReasonManual;
    NetworkTrust trust = NetworkTrust::kUntrusted;
    bool networkTrusted = false;
    AccountState account = AccountState::kSignedOut;
    // "Fastest available" or "<city>, <country>"; nullopt without a chosen region.
    std::optional<std::string> region;
    // "Not Connected", "No Internet Connection", "Loading...", "Connecting...", "Connected".
    std::optional<std::string> statusLabel;
    // "Connect", "Disconnect", "Cancel".
    std::optional<std::string> actionLabel;
    bool actionEnabled = false;

    bool operator==(const EngineStatus&) const = default;
};

class EngineStatusSource {
  public:
    // Observes the delegate's controller (which must exist) until destroyed.
    EngineStatusSource(AppDelegate& delegate, plat::NotificationCenter& center);
    ~EngineStatusSource();
    EngineStatusSource(const EngineStatusSource&) = delete;
    EngineStatusSource& operator=(const EngineStatusSource&) = delete;

    const EngineStatus& current() const { return current_; }
    // `observer` gets the new value after each change, until the token goes.
    [[nodiscard]] plat::ObserverToken observe(std::function<void(const EngineStatus&)> observer);

  private:
    void update();
    EngineStatus read() const;

    AppDelegate& delegate_;
    std::shared_ptr<QLKBufferedClientStatus> clientStatus_;
    EngineStatus current_;
    plat::KeyedObserverList<const EngineStatus&> observers_;
    std::vector<plat::NotificationCenter::Token> notifications_;
    plat::ObserverToken vpnStatus_;
};

}  // namespace velt
