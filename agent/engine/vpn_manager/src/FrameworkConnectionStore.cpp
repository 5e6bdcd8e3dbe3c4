/*
 * Adapts an underlying manager, API client, credential store and account holder to the
 * connection-store and account-service interfaces. Each method forwards to one of those members
 * and turns their results into std::optional values or plain targets. Only fetchAccountStatus adds
 * logic of its own: it reshapes the API's asynchronous reply before passing it on.
 */
#include "engine/FrameworkConnectionStore.h"

#include <utility>

#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAPIRequests.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "velt/DeviceCredentials.h"

namespace velt {

namespace {

// Keeps only the id and the name of the client target.
ConnectionStore::Target targetOf(const ClientTarget& target) {
    return {target.targetID(), target.name()};
}

}  // namespace

void FrameworkConnectionStore::updateDevice(
    std::function<void(std::optional<plat::Error>)> completion) {
    manager_.updateDeviceWithCompletionBlock(std::move(completion));
}

std::optional<ConnectionStore::Target> FrameworkConnectionStore::currentTarget() {
    auto target = manager_.currentTarget();
    // Empty when the manager reports no current target.
    return target ? std::optional<Target>(targetOf(*target)) : std::nullopt;
}

std::optional<ConnectionStore::Target> FrameworkConnectionStore::fastestAvailableTarget() {
    auto viewModel = manager_.quillonNetworkViewModel();
    // A missing view model and a view model with no fastest target both give nullopt.
    if (!viewModel || !viewModel->fastestAvailable()) {
        return std::nullopt;
    }
    return targetOf(*viewModel->fastestAvailable());
}

bool FrameworkConnectionStore::isCurrentNetworkAuthorized() {
    auto network = manager_.currentNetwork();
    // With no current network, the answer is false.
    return network && network->isAuthorized();
}

void FrameworkConnectionStore::deleteDevice() {
    manager_.deleteDevice();
}

void FrameworkConnectionStore::restartManagedObjectContext() {
    manager_.restartManagedObjectContext();
}

std::optional<plat::Error> FrameworkConnectionStore::storageFault() {
    // Each call may reopen the store, so a store that failed earlier can recover here. A reported
    // fault is passed through qlkStorageError before it is returned.
    const auto fault = manager_.reopenStoreIfNeeded();
    return fault ? qlkStorageError(*fault) : std::nullopt;
}

bool FrameworkAccountService::hasCredentials() {
    return credentials_.hasCredentials();
}

void FrameworkAccountService::fetchAccountStatus(StatusBlock completion) {
    api_.fetchAccountStatusWithCompletionBlock(
        [completion = std::move(completion)](std::shared_ptr<QLKAccountStatusResponse> response,
                                             std::optional<plat::Error> error) {
            // A null completion makes the reply a no-op.
            if (!completion) {
                return;
            }
            std::optional<QLKAccountStatus> status;
            // The status is read only when a response came back with no error. Otherwise the
            // completion gets an empty status, together with whatever error came back.
            if (response && !error) {
                status = response->accountStatus();
            }
            completion(std::move(status), std::move(error));
        });
}

std::optional<QLKAccountStatus> FrameworkAccountService::heldAccountStatus() {
    return accounts_.status();
}

std::optional<plat::Error> FrameworkAccountService::keychainError() {
    return credentials_.checkKeychain();
}

void FrameworkAccountService::forgetRejectedCredentials() {
    credentials_.clear();
}

}  // namespace velt
