#include "velt/DeviceCredentials.h"

#include <filesystem>
#include <fstream>

#include "plat/notification_center.h"
#include "plat/plain_json.h"
#include "plat/value.h"
#include "velt/SimpleKeychain.h"
#include "velt/app_support_paths.h"
#include "velt/text_encodings.h"

namespace velt {

namespace {

using plat::keychain::errSecItemNotFound;
using plat::keychain::errSecSuccess;
using plat::keychain::Status;

constexpr const char* kDeviceIDMember = "device_id";
constexpr const char* kAuthTokenMember = "auth_token";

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

std::optional<std::string> text(const SimpleKeychain::Data& data) {
    return stringWithData(data, StringEncoding::UTF8);
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

DeviceCredentials& DeviceCredentials::credentials() {
    // Never destroyed: keychain work queued at exit must not meet a dead object.
    static DeviceCredentials* const instance = new DeviceCredentials(
        "Velt ID", "Velt Token", userAppSupportPath() + "/Velt Credentials.removal-pending");
    return *instance;
}

std::string DeviceCredentials::credentialsKeyFor(const std::string& deviceIDKey,
                                                 const std::string& authTokenKey) {
    if (endsWith(deviceIDKey, " ID") && endsWith(authTokenKey, " Token")) {
        const std::string prefix = deviceIDKey.substr(0, deviceIDKey.size() - 3);
        if (authTokenKey.compare(0, authTokenKey.size() - 6, prefix) == 0) {
            return prefix + " Credentials";
        }
    }
    return deviceIDKey + " + " + authTokenKey;
}

DeviceCredentials::DeviceCredentials(std::string deviceIDKey, std::string authTokenKey,
                                     std::string removalMarker)
    : deviceIDKey_(std::move(deviceIDKey)),
      authTokenKey_(std::move(authTokenKey)),
      credentialsKey_(credentialsKeyFor(deviceIDKey_, authTokenKey_)),
      removalMarker_(std::move(removalMarker)) {
    queue_.post([this] { load(); });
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
    set(&deviceID, nullptr);
}

void DeviceCredentials::setAuthToken(std::optional<std::string> authToken) {
    set(nullptr, &authToken);
}

void DeviceCredentials::setDeviceIDAuthToken(std::optional<std::string> deviceID,
                                             std::optional<std::string> authToken) {
    set(&deviceID, &authToken);
    notifyCredentialsChanged();
}

// Sets the given values (a null pointer leaves that one alone) and, when one of them is not nil,
// queues one write of the pair.
void DeviceCredentials::set(std::optional<std::string>* deviceID,
                            std::optional<std::string>* authToken) {
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        if (deviceID != nullptr) {
            deviceID_ = std::move(*deviceID);
            ++deviceIDChanges_;
            write = write || deviceID_.has_value();
        }
        if (authToken != nullptr) {
            authToken_ = std::move(*authToken);
            ++authTokenChanges_;
            write = write || authToken_.has_value();
        }
    }
    if (write) {
        queue_.post([this] { sync(); });
    }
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
        sync();
        postChangedOnMainQueue();
    });
}

void DeviceCredentials::notifyCredentialsChanged() const {
    plat::NotificationCenter::defaultCenter().post(kVeltCredentialsChangedNotification);
}

void DeviceCredentials::synchronize() {
    // Twice: work that ran may have queued a follow-up of its own (the older layout's leftovers),
    // which is queued before the second pass.
    queue_.sync([] {});
    queue_.sync([] {});
}

void DeviceCredentials::afterPendingWork(std::function<void()> work) {
    queue_.post(std::move(work));
}

std::optional<plat::Error> DeviceCredentials::checkKeychain() {
    Status status = errSecSuccess;
    const auto asked = std::chrono::steady_clock::now();
    queue_.sync([&] {
        if (!loaded_) {
            status = load();
        }
        if (status == errSecSuccess && unsynced_) {
            status = sync();
        }
        // An answer the keychain gave after the question was asked (the start-up load the caller
        // waited for, say) is the check's answer. Otherwise, the pair being in memory, the
        // keychain is only asked whether it still holds it (where readPair() would read it), in
        // the shared group first as readPair() looks.
        if (status == errSecSuccess && loaded_ && !unsynced_ && answeredAt_ < asked) {
            status = SimpleKeychain::find(credentialsKey_, true);
            if (status == errSecItemNotFound) {
                status = SimpleKeychain::find(credentialsKey_, false);
            }
            if (status == errSecSuccess || status == errSecItemNotFound) {
                answeredAt_ = std::chrono::steady_clock::now();
            }
        }
    });
    if (status == errSecSuccess || status == errSecItemNotFound) {
        return std::nullopt;
    }
    return plat::keychain::statusError(status);
}

// ---- On the queue ----

Status DeviceCredentials::load() {
    std::error_code ignored;
    if (!removalMarker_.empty() && std::filesystem::exists(removalMarker_, ignored)) {
        // A sign-out the keychain missed: its items go before anything is read from it.
        const Status removed = removeAll();
        if (removed != errSecSuccess) {
            return removed;  // not loaded: checkKeychain() runs it again
        }
        setRemovalPending(false);
        loaded_ = true;
        answeredAt_ = std::chrono::steady_clock::now();
        return errSecSuccess;
    }
    // The pair item (in the shared group, where it is written) and the older layout's items are
    // looked up in one round: leftovers of a move that was cut short are found without keychain
    // calls of their own, so a start without any leaves no work behind its load for a check to
    // wait for.
    std::vector<SimpleKeychain::Data> found;
    const auto statuses = SimpleKeychain::readEach(
        {{credentialsKey_, true}, {deviceIDKey_, false}, {authTokenKey_, false}}, &found);
    Pair stored;
    bool inShared = false;
    Status status = readPair(statuses[0], std::move(found[0]), &stored, &inShared);
    if (status == errSecItemNotFound) {
        status = migrate(&stored);
        inShared = true;
    } else if (status == errSecSuccess) {
        // Leftovers (or items the keychain could not say about), removed after what is waiting
        // now (a check the start-up waits for): nothing reads or writes the older layout's items.
        std::vector<std::string> leftovers;
        for (std::size_t i = 1; i < statuses.size(); ++i) {
            if (statuses[i] != errSecItemNotFound) {
                leftovers.push_back(i == 1 ? deviceIDKey_ : authTokenKey_);
            }
        }
        if (!leftovers.empty()) {
            queue_.post([leftovers = std::move(leftovers)] {
                for (const auto& key : leftovers) {
                    SimpleKeychain::erase(key);
                }
            });
        }
    }
    if (status != errSecSuccess && status != errSecItemNotFound) {
        return status;  // not loaded: checkKeychain() runs it again
    }
    loaded_ = true;
    answeredAt_ = std::chrono::steady_clock::now();
    if (status == errSecItemNotFound) {
        return errSecSuccess;
    }
    bool becameSignedIn = false;
    bool applied = false;
    {
        std::lock_guard lock(mutex_);
        const bool before = complete(deviceID_, authToken_);
        // A value a caller set or cleared meanwhile is newer: it wins.
        if (deviceIDChanges_ == 0 && stored.deviceID) {
            deviceID_ = stored.deviceID;
            applied = true;
        }
        if (authTokenChanges_ == 0 && stored.authToken) {
            authToken_ = stored.authToken;
            applied = true;
        }
        becameSignedIn = !before && complete(deviceID_, authToken_);
    }
    // A copy found outside the shared group moves there.
    if (applied && !inShared) {
        unsynced_ = true;
        sync();
    }
    if (becameSignedIn) {
        postChangedOnMainQueue();
    }
    return errSecSuccess;
}

// Makes the keychain hold what memory holds: the pair item, or nothing after a clear.
Status DeviceCredentials::sync() {
    Pair current;
    {
        std::lock_guard lock(mutex_);
        current = Pair{deviceID_, authToken_};
    }
    const bool removal = !current.deviceID && !current.authToken;
    const Status status = removal ? removeAll() : writePair(current);
    unsynced_ = status != errSecSuccess;
    if (!unsynced_) {
        answeredAt_ = std::chrono::steady_clock::now();
    }
    // A pending removal outlives the process; a stored pair or a done removal ends it.
    if (removal || !unsynced_) {
        setRemovalPending(unsynced_);
    }
    return status;
}

Status DeviceCredentials::readPair(Pair* out, bool* inSharedGroup) {
    SimpleKeychain::Data data;
    const Status status = SimpleKeychain::read(credentialsKey_, true, &data);
    return readPair(status, std::move(data), out, inSharedGroup);
}

Status DeviceCredentials::readPair(Status status, SimpleKeychain::Data data, Pair* out,
                                   bool* inSharedGroup) {
    *inSharedGroup = status == errSecSuccess;
    if (status == errSecItemNotFound) {
        status = SimpleKeychain::read(credentialsKey_, false, &data);
    }
    if (status != errSecSuccess) {
        return status;
    }
    *out = pairIn(data);
    return errSecSuccess;
}

DeviceCredentials::Pair DeviceCredentials::pairIn(const std::vector<std::uint8_t>& data) {
    const auto json = plat::parsePlainJson(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    const auto member = [&](const char* name) -> std::optional<std::string> {
        const plat::Value* value = json ? json->find(name) : nullptr;
        const std::string* s = value ? value->asString() : nullptr;
        return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    return Pair{member(kDeviceIDMember), member(kAuthTokenMember)};
}

// The older layout, one item per value: both become the pair item, then the old items go.
Status DeviceCredentials::migrate(Pair* out) {
    SimpleKeychain::Data data;
    Status status = SimpleKeychain::read(deviceIDKey_, false, &data);
    if (status == errSecSuccess) {
        out->deviceID = text(data);
        status = SimpleKeychain::read(authTokenKey_, false, &data);
        if (status == errSecSuccess) {
            out->authToken = text(data);
        }
    }
    if (status != errSecSuccess && status != errSecItemNotFound) {
        return status;
    }
    if (!out->deviceID || !out->authToken) {
        // Half a pair signs nobody in.
        *out = Pair{};
        const Status removed = removeAll();
        return removed == errSecSuccess ? errSecItemNotFound : removed;
    }
    status = writePair(*out);
    if (status != errSecSuccess) {
        return status;
    }
    SimpleKeychain::erase(deviceIDKey_);
    SimpleKeychain::erase(authTokenKey_);
    return errSecSuccess;
}

// One write of both values; a value nil in memory keeps the stored one.
Status DeviceCredentials::writePair(const Pair& pair) {
    Pair merged = pair;
    if (!merged.deviceID || !merged.authToken) {
        Pair stored;
        bool inShared = false;
        const Status status = readPair(&stored, &inShared);
        if (status != errSecSuccess && status != errSecItemNotFound) {
            return status;
        }
        if (!merged.deviceID) {
            merged.deviceID = stored.deviceID;
        }
        if (!merged.authToken) {
            merged.authToken = stored.authToken;
        }
    }
    plat::Value::Dict object;
    if (merged.deviceID) {
        object.emplace(kDeviceIDMember, *merged.deviceID);
    }
    if (merged.authToken) {
        object.emplace(kAuthTokenMember, *merged.authToken);
    }
    const std::string json = plat::toJson(plat::Value(std::move(object)));
    return SimpleKeychain::write(SimpleKeychain::Data(json.begin(), json.end()), credentialsKey_,
                                 plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly, true);
}

// The pair item first (one step signs the device out), then any item of the older layout.
Status DeviceCredentials::removeAll() {
    for (const std::string* key : {&credentialsKey_, &deviceIDKey_, &authTokenKey_}) {
        const Status removed = SimpleKeychain::erase(*key);
        if (removed != errSecSuccess && removed != errSecItemNotFound) {
            return removed;
        }
    }
    return errSecSuccess;
}

void DeviceCredentials::setRemovalPending(bool pending) {
    if (removalMarker_.empty()) {
        return;
    }
    std::error_code error;
    if (!pending) {
        std::filesystem::remove(removalMarker_, error);
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(removalMarker_).parent_path(), error);
    // Its presence is the record; it holds no secret.
    std::ofstream(removalMarker_, std::ios::trunc) << "1\n";
}

}  // namespace velt
