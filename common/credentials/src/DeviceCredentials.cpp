#include "velt/DeviceCredentials.h"

#include "plat/notification_center.h"
#include "velt/SimpleKeychain.h"

namespace velt {

namespace {

bool complete(const std::optional<std::string>& deviceID,
              const std::optional<std::string>& authToken) {
    return deviceID && !deviceID->empty() && authToken && !authToken->empty();
}

// On the main queue; needs no live credentials object.
void postChangedOnMainQueue() {
    plat::MainQueue::post([] {
        plat::NotificationCenter::defaultCenter().post(kVeltCredentialsChangedNotification);
    });
}

}  // namespace

DeviceCredentials& DeviceCredentials::credentials() {
    // Never destroyed: keychain work queued at exit must not meet a dead object.
    static DeviceCredentials* const instance = new DeviceCredentials("Velt ID", "Velt Token");
    return *instance;
}

DeviceCredentials::DeviceCredentials(std::string deviceIDKey, std::string authTokenKey)
    : deviceIDKey_(std::move(deviceIDKey)), authTokenKey_(std::move(authTokenKey)) {
    queue_.post([this] { load(Which::DeviceID); });
    queue_.post([this] { load(Which::AuthToken); });
}

DeviceCredentials::~DeviceCredentials() {
    synchronize();
}

std::optional<std::string> DeviceCredentials::deviceID() const {
    std::lock_guard lock(mutex_);
    return deviceID_;
}

std::optional<std::string> DeviceCredentials::authToken() const {
    std::lock_guard lock(mutex_);
    return authToken_;
}

bool DeviceCredentials::hasCredentials() const {
    std::lock_guard lock(mutex_);
    return complete(deviceID_, authToken_);
}

void DeviceCredentials::setDeviceID(std::optional<std::string> deviceID) {
    set(Which::DeviceID, std::move(deviceID));
}

void DeviceCredentials::setAuthToken(std::optional<std::string> authToken) {
    set(Which::AuthToken, std::move(authToken));
}

void DeviceCredentials::set(Which which, std::optional<std::string> value) {
    {
        std::lock_guard lock(mutex_);
        (which == Which::DeviceID ? deviceID_ : authToken_) = value;
        ++(which == Which::DeviceID ? deviceIDChanges_ : authTokenChanges_);
    }
    if (value) {
        queue_.post([this, which, value = std::move(*value)] { store(which, value); });
    }
}

void DeviceCredentials::setDeviceIDAuthToken(std::optional<std::string> deviceID,
                                             std::optional<std::string> authToken) {
    setDeviceID(std::move(deviceID));
    setAuthToken(std::move(authToken));
    notifyCredentialsChanged();
}

void DeviceCredentials::clear() {
    {
        std::lock_guard lock(mutex_);
        deviceID_.reset();
        authToken_.reset();
        ++deviceIDChanges_;
        ++authTokenChanges_;
    }
    queue_.post([this] {
        SimpleKeychain::remove(deviceIDKey_);
        SimpleKeychain::remove(authTokenKey_);
        postChangedOnMainQueue();
    });
}

void DeviceCredentials::notifyCredentialsChanged() const {
    plat::NotificationCenter::defaultCenter().post(kVeltCredentialsChangedNotification);
}

void DeviceCredentials::synchronize() {
    queue_.sync([] {});
}

// On the queue.
void DeviceCredentials::load(Which which) {
    auto value =
        SimpleKeychain::load(which == Which::DeviceID ? deviceIDKey_ : authTokenKey_, false);
    if (!value) {
        return;
    }
    bool becameSignedIn = false;
    {
        std::lock_guard lock(mutex_);
        if ((which == Which::DeviceID ? deviceIDChanges_ : authTokenChanges_) != 0) {
            return;  // a caller set or cleared it meanwhile: the newer value wins
        }
        const bool before = complete(deviceID_, authToken_);
        (which == Which::DeviceID ? deviceID_ : authToken_) = *value;
        becameSignedIn = !before && complete(deviceID_, authToken_);
    }
    // Written back as a set value is: the program's copy, then the shared one.
    store(which, *value);
    if (becameSignedIn) {
        postChangedOnMainQueue();
    }
}

// On the queue.
void DeviceCredentials::store(Which which, std::string value) {
    const std::string& key = which == Which::DeviceID ? deviceIDKey_ : authTokenKey_;
    SimpleKeychain::save(value, key, plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                         false);
    SimpleKeychain::save(value, key, plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                         true);
}

}  // namespace velt
