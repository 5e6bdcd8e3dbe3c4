#pragma once
// The controller's device store and account service over the framework: the data store
// (QLKCoreDataManager, with its network view model), the API facade, the device credentials and
// the account manager. Main thread only; the framework objects must outlive these.

#include "engine/ConnectionPorts.h"

namespace velt {

class DeviceCredentials;
class QLKAccountManager;
class QLKAPIManager;
class QLKCoreDataManager;

class FrameworkConnectionStore final : public ConnectionStore {
  public:
    explicit FrameworkConnectionStore(QLKCoreDataManager& manager) : manager_(manager) {}

    void updateDevice(std::function<void(std::optional<plat::Error>)> completion) override;
    std::optional<Target> currentTarget() override;
    std::optional<Target> fastestAvailableTarget() override;
    // False without a current network.
    bool isCurrentNetworkAuthorized() override;
    void deleteDevice() override;
    void restartManagedObjectContext() override;
    std::optional<plat::Error> storageFault() override;

  private:
    QLKCoreDataManager& manager_;
};

class FrameworkAccountService final : public AccountService {
  public:
    FrameworkAccountService(QLKAPIManager& api, DeviceCredentials& credentials,
                            QLKAccountManager& accounts)
        : api_(api), credentials_(credentials), accounts_(accounts) {}

    bool hasCredentials() override;
    void fetchAccountStatus(StatusBlock completion) override;
    std::optional<QLKAccountStatus> heldAccountStatus() override;
    std::optional<plat::Error> keychainError() override;
    void forgetRejectedCredentials() override;

  private:
    QLKAPIManager& api_;
    DeviceCredentials& credentials_;
    QLKAccountManager& accounts_;
};

}  // namespace velt
