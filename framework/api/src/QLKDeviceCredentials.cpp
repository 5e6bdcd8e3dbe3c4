#include "qlnkit/QLKDeviceCredentials.h"

#include <mutex>

namespace velt {

namespace {
std::mutex brandMutex;
std::string& brand() {
    static std::string name;
    return name;
}
}  // namespace

void QLKDeviceCredentials::setBrandName(std::string brandName) {
    std::lock_guard lock(brandMutex);
    brand() = std::move(brandName);
}

std::string QLKDeviceCredentials::brandName() {
    std::lock_guard lock(brandMutex);
    return brand();
}

QLKDeviceCredentials& QLKDeviceCredentials::credentials() {
    // Never destroyed: keychain work queued at exit must not meet a dead object.
    static QLKDeviceCredentials* const instance = [] {
        const std::string name = brandName();
        return new QLKDeviceCredentials(name + " ID", name + " Token");
    }();
    return *instance;
}

}  // namespace velt
