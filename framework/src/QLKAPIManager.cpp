/*
 * A process-wide instance, created on the first call and never destroyed, holds the brand name;
 * both accessors read and write it under the mutex.
 */
#include "qlnkit/QLKAPIManager.h"

namespace velt {

QLKAPIManager& QLKAPIManager::sharedManager() {
    static QLKAPIManager* const manager = new QLKAPIManager();
    return *manager;
}

std::string QLKAPIManager::brandName() const {
    std::lock_guard lock(mutex_);
    return brandName_;
}

void QLKAPIManager::setBrandName(std::string brandName) {
    std::lock_guard lock(mutex_);
    brandName_ = std::move(brandName);
}

}  // namespace velt
