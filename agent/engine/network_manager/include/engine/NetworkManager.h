#pragma once
// NetworkManager: the application's network monitor. It watches the keys the current
// NetworkProfile depends on (session "NetworkManager" on the configuration store) and, for every
// change, takes a new snapshot and reports it to its delegate twice: at once ("detect", so the
// interface lock follows without delay) and again once the network has been quiet for
// kSettleDelay and the snapshot is ready ("update", for connection decisions). A snapshot that is
// not ready yet is tried again every kReadyRetry. The first snapshot, taken at construction, is
// reported as updated at once when it is ready.
//
// Threading: made, used and destroyed on one thread, whose run loop serves the store's source and
// the delayed reports (default mode). Delays are measured on that loop's clock. The delegate is
// held weakly and may be called during construction.

#include <memory>

#include "plat/clock.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "velt/NetworkProfile.h"

namespace velt {

class SCDynamicStore;
class NetworkManager;

// Both operations are optional: the defaults do nothing.
class NetworkManagerDelegate {
  public:
    virtual ~NetworkManagerDelegate() = default;
    virtual void networkManagerDidDetectNetworkProfile(
        NetworkManager& /*manager*/, const std::shared_ptr<NetworkProfile>& /*profile*/) {}
    virtual void networkManagerDidUpdateNetworkProfile(
        NetworkManager& /*manager*/, const std::shared_ptr<NetworkProfile>& /*profile*/) {}
};

class NetworkManager {
  public:
    static constexpr plat::Duration kSettleDelay = plat::seconds(3.0);
    static constexpr plat::Duration kReadyRetry = plat::seconds(1.0);

    struct Options {
        // The store folder of the "NetworkManager" session (tests); the profiles read the folder
        // of `profileEnvironment`.
        plat::DynamicStoreOptions storeOptions;
        NetworkProfile::Environment profileEnvironment;
        // Where the store's change notification is posted and observed; null: the default centre.
        plat::NotificationCenter* center = nullptr;
    };

    explicit NetworkManager(std::weak_ptr<NetworkManagerDelegate> delegate);
    NetworkManager(std::weak_ptr<NetworkManagerDelegate> delegate, Options options);
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // The last snapshot.
    const std::shared_ptr<NetworkProfile>& currentProfile() const { return currentProfile_; }

  private:
    void keysChanged();
    void setCurrentProfile(std::shared_ptr<NetworkProfile> profile);
    void reportUpdate();

    std::weak_ptr<NetworkManagerDelegate> delegate_;
    std::shared_ptr<NetworkProfile> currentProfile_;
    std::unique_ptr<SCDynamicStore> dynamicStore_;
    Options options_;
    plat::RunLoop& loop_;
    plat::NotificationCenter::Token observer_;
    plat::RunLoop::PerformHandle pendingUpdate_;
};

}  // namespace velt
