/*
 * Keeps the synced trust preferences. Setters turn a change into a timestamped operation, queued
 * per device under a serial number. forceSyncForDevice posts a device's whole queue as one form
 * request; on the answer it removes exactly the serials it sent and writes the returned values
 * into the user defaults. updateDefaults filters each value by the kind registered for its key,
 * skips values already equal (arrays as sets), lets the delegate veto or replace it, and posts one
 * notification with the changed keys. Key mappings must be added before anything is queued or
 * applied, since unmapped keys are ignored in both directions.
 */
#include "qlnkit/QLKSyncedPrefsManager.h"

#include <algorithm>
#include <set>

#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAPIRequest.h"
#include "qlnkit/QLKAPIRequests.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

constexpr std::string_view kClass = "QLKSyncedPrefsManager";
using TimePoint = std::chrono::system_clock::time_point;

// The form's "device_time": the same truncated 32-bit seconds as an operation's "time", written as
// decimal text.
std::string deviceTime() {
    return std::to_string(QLKClientSyncOperation::timestamp(std::chrono::system_clock::now()));
}

// Arrays hold the same elements when compared as sets; anything else by equality.
bool equivalent(const plat::Value& a, const plat::Value& b) {
    const auto* left = a.asArray();
    const auto* right = b.asArray();
    // Order and repetition are ignored only when both are arrays: ["a","b"] matches ["b","a","a"],
    // while an array against a text falls to plain ==.
    if (left == nullptr || right == nullptr) {
        return a == b;
    }
    auto contains = [](const plat::Value::Array& array, const plat::Value& element) {
        return std::find(array.begin(), array.end(), element) != array.end();
    };
    // Each side must contain every element of the other, which is quadratic in the array lengths.
    return std::all_of(left->begin(), left->end(),
                       [&](const plat::Value& e) { return contains(*right, e); }) &&
           std::all_of(right->begin(), right->end(),
                       [&](const plat::Value& e) { return contains(*left, e); });
}

}  // namespace

// ---- QLKClientSyncOperation ----

std::int32_t QLKClientSyncOperation::timestamp(TimePoint time) {
    // A time 2147483648 seconds after 1970 becomes -2147483648 after the narrowing cast; times
    // before 1970 give negative counts, truncated toward zero.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return static_cast<std::int32_t>(static_cast<std::int64_t>(seconds));
}

plat::Value::Dict QLKClientSyncOperation::operation(std::string op, plat::Value object,
                                                    std::string identifier,
                                                    std::optional<TimePoint> time) {
    // Every operation carries all four entries; with no time given, the clock is read here, when
    // the operation is made, not when it is sent.
    return plat::Value::Dict{{"op", std::move(op)},
                             {"identifier", std::move(identifier)},
                             {"value", std::move(object)},
                             {"time", timestamp(time.value_or(std::chrono::system_clock::now()))}};
}

plat::Value::Dict QLKClientSyncOperation::setObject(plat::Value object, std::string identifier,
                                                    std::optional<TimePoint> time) {
    return operation("set", std::move(object), std::move(identifier), time);
}

plat::Value::Dict QLKClientSyncOperation::addElement(plat::Value element, std::string identifier,
                                                     std::optional<TimePoint> time) {
    return operation("add", std::move(element), std::move(identifier), time);
}

plat::Value::Dict QLKClientSyncOperation::deleteElement(plat::Value element, std::string identifier,
                                                        std::optional<TimePoint> time) {
    return operation("del", std::move(element), std::move(identifier), time);
}

// ---- QLKClientSyncUpdateRequest ----

QLKClientSyncUpdateRequest::QLKClientSyncUpdateRequest(const DeviceCredentials* credentials)
    : credentials_(credentials) {}

URLQuery QLKClientSyncUpdateRequest::assembleRequestContent() const {
    // The operations travel as one JSON text field, not as separate form fields.
    return URLQuery{{"device_time", deviceTime()},
                    {"operations", plat::toJson(plat::Value(operations_))}};
}

std::optional<plat::http::Request> QLKClientSyncUpdateRequest::finalizeBody() const {
    // With no address there is no request; forceSyncForDevice then reports a bad-URL error and
    // keeps the operations queued.
    const auto url = QLKVeltURL::syncedPreferencesURL();
    if (!url) {
        return std::nullopt;
    }
    QLKAPIRequest request(*url, credentials_);
    request.method = "POST";
    request.setBodyWithParameters(assembleRequestContent());
    return request;
}

// ---- QLKSyncedPrefsManager ----

QLKSyncedPrefsManager& QLKSyncedPrefsManager::sharedManager() {
    // Allocated once and never deleted, so the shared manager lives until the process ends and is
    // not destroyed at exit.
    static QLKSyncedPrefsManager* const manager = new QLKSyncedPrefsManager(Dependencies{
        &plat::UserDefaults::standardUserDefaults(), &QLKDeviceCredentials::credentials(),
        &QLKHTTPSession::qlkSession(), &plat::NotificationCenter::defaultCenter()});
    return *manager;
}

QLKSyncedPrefsManager::QLKSyncedPrefsManager(Dependencies dependencies)
    : dependencies_(dependencies) {
    // Restore comes first so the flush covers the stashed operations; no delegate can be set yet,
    // so forceSyncForDevice keeps them all.
    restorePendingUpdates();
    flushPendingUpdates();
}

QLKSyncedPrefsManager::~QLKSyncedPrefsManager() = default;

void QLKSyncedPrefsManager::addDefaultPrefMappings() {
    // Calling this again does no harm: both maps and the kinds are assigned, not appended.
    addServerIdentifierForDefaultsKey("trust-non-wifi-networks", kDefaultTrustNonWiFi);
    addServerIdentifierForDefaultsKey("trust-password-protected-wifi",
                                      kDefaultTrustWiFiWithPassword);
    addServerIdentifierForDefaultsKey("trusted-ssids", kDefaultTrustedWiFiNetworkNames);
    addServerIdentifierForDefaultsKey("trust-cellular-networks", kDefaultTrustCellular);
    addServerIdentifierForDefaultsKey("overvelt", kDefaultOvervelt);
    addServerIdentifierForDefaultsKey("autoconnect-on-untrusted-osx",
                                      kDefaultAutoconnectOnUntrusted);
    // Five boolean keys; the kinds drive hasKind, which filters values from the service before
    // they reach the defaults.
    for (const char* key :
         {kDefaultTrustNonWiFi, kDefaultTrustWiFiWithPassword, kDefaultTrustCellular,
          kDefaultOvervelt, kDefaultAutoconnectOnUntrusted}) {
        kinds_[key] = Kind::Boolean;
    }
    kinds_[kDefaultTrustedWiFiNetworkNames] = Kind::TextArray;
}

void QLKSyncedPrefsManager::addServerIdentifierForDefaultsKey(std::string identifier,
                                                              std::string defaultsKey) {
    // The copies here must come before the moves on the next line, which leave identifier and
    // defaultsKey empty.
    keysByIdentifier_.insert_or_assign(identifier, defaultsKey);
    identifiersByKey_.insert_or_assign(std::move(defaultsKey), std::move(identifier));
}

bool QLKSyncedPrefsManager::isSynced(std::string_view defaultsKey) const {
    // A key counts as synced once it is mapped, whether or not it has a kind.
    return identifiersByKey_.contains(defaultsKey);
}

void QLKSyncedPrefsManager::enqueue(std::string_view defaultsKey, const std::string& deviceID,
                                    const char* op, plat::Value value) {
    const auto identifier = identifiersByKey_.find(defaultsKey);
    // An unmapped key or an empty device id queues nothing and takes no serial.
    if (identifier == identifiersByKey_.end() || deviceID.empty()) {
        return;
    }
    // Serials grow by one per queued or restored operation and are not reused within a manager's
    // life, so removeSent can tell equal operations apart.
    pendingUpdates_[deviceID].push_back(Pending{
        nextSerial_++,
        QLKClientSyncOperation::operation(op, std::move(value), identifier->second, std::nullopt)});
}

void QLKSyncedPrefsManager::enqueueForSignedInDevice(std::string_view defaultsKey, const char* op,
                                                     plat::Value value) {
    // Both a device id and credentials are needed; when signed out, the change is dropped, not
    // kept for later.
    if (const auto deviceID = dependencies_.credentials->deviceID();
        deviceID && dependencies_.credentials->hasCredentials()) {
        enqueue(defaultsKey, *deviceID, op, std::move(value));
    }
}

void QLKSyncedPrefsManager::setObject(plat::Value value, std::string_view defaultsKey,
                                      const std::string& deviceID) {
    enqueue(defaultsKey, deviceID, "set", std::move(value));
}

void QLKSyncedPrefsManager::addElement(plat::Value element, std::string_view defaultsKey,
                                       const std::string& deviceID) {
    enqueue(defaultsKey, deviceID, "add", std::move(element));
}

void QLKSyncedPrefsManager::deleteElement(plat::Value element, std::string_view defaultsKey,
                                          const std::string& deviceID) {
    enqueue(defaultsKey, deviceID, "del", std::move(element));
}

void QLKSyncedPrefsManager::setDelegate(std::weak_ptr<QLKSyncedPrefsManagerDelegate> delegate) {
    // The delegate is held weakly; an expired or empty one drops nothing.
    delegate_ = std::move(delegate);
    const auto current = delegate_.lock();
    if (!current) {
        return;
    }
    // The delegate is asked once per device with pending operations; a device it gives no token
    // for loses its whole queue.
    std::erase_if(pendingUpdates_, [&](const auto& entry) {
        if (current->authTokenForDevice(entry.first)) {
            return false;
        }
        QLKLogger::logOfType(QLKLogger::kInfo, kClass,
                             "Dropped the synced preferences of " + entry.first +
                                 ", a device that is not signed in");
        return true;
    });
}

void QLKSyncedPrefsManager::forceSyncForDevice(const std::string& deviceID, Completion completion) {
    const auto delegate = delegate_.lock();
    std::optional<std::string> token;
    if (delegate) {
        token = delegate->authTokenForDevice(deviceID);
    }
    // Three outcomes come before sending: no delegate keeps the queue, a delegate without a token
    // erases it, and both report the missing-credentials error.
    if (!token) {
        if (delegate) {
            // The device is not the signed-in one: its operations can never be sent.
            pendingUpdates_.erase(deviceID);
        }
        if (completion) {
            completion(QLKAPIManager::missingCredentialsError());
        }
        return;
    }
    std::vector<std::uint64_t> serials;
    plat::Value::Array operations;
    // operator[] makes an empty entry when the device had none; it is erased below. The serials
    // recorded here mark what this request carries, so operations queued while it is in flight
    // keep their later serials and survive removeSent.
    for (const Pending& pending : pendingUpdates_[deviceID]) {
        serials.push_back(pending.serial);
        operations.emplace_back(pending.operation);
    }
    // An empty list is still sent, so the call also fetches the service's current values and
    // applies them.
    if (operations.empty()) {
        pendingUpdates_.erase(deviceID);
    }
    QLKClientSyncUpdateRequest update(dependencies_.credentials);
    update.setOperations(std::move(operations));
    auto request = update.finalizeBody();
    if (!request) {
        if (completion) {
            completion(plat::http::urlError(plat::http::kURLErrorBadURL, ""));
        }
        return;
    }
    // The callback captures this, guarded by a weak copy of lifetime_: once the manager is
    // destroyed the copy expires and the answer is ignored without touching members.
    dependencies_.session->sendAsynchronousRequest(
        std::move(*request), QLKResponseClass::of<QLKClientSyncResponse>(),
        [this, alive = std::weak_ptr<char>(lifetime_), deviceID, serials = std::move(serials),
         completion = std::move(completion)](std::shared_ptr<QLKAPIResponse> response, std::int64_t,
                                             std::optional<plat::Error> error) {
            if (alive.expired()) {
                return;
            }
            if (!error) {
                // Only the serials sent leave the queue, before the answer's values are applied.
                removeSent(deviceID, serials);
                if (auto* sync = dynamic_cast<QLKClientSyncResponse*>(response.get());
                    sync != nullptr && sync->content()) {
                    updateDefaults(*sync->content());
                }
            } else if (error->domain() == HTTPErrorDomain && error->code() >= 400 &&
                       error->code() <= 499) {
                // Refused by the service: sending them again cannot succeed.
                removeSent(deviceID, serials);
                QLKLogger::logOfType(QLKLogger::kError, kClass,
                                     "The service refused the synced preferences of " + deviceID);
                QLKLogger::logError(error);
            } else {
                // Any other error, such as a network failure or a 5xx status, leaves the queue for
                // the next sync or flush.
                QLKLogger::logOfType(QLKLogger::kWarning, kClass,
                                     "Synced preferences kept for the next sync");
                QLKLogger::logError(error);
            }
            if (completion) {
                completion(std::move(error));
            }
        });
}

void QLKSyncedPrefsManager::removeSent(const std::string& deviceID,
                                       const std::vector<std::uint64_t>& serials) {
    // The entry may be gone if the queue was stashed, forgotten or dropped meanwhile; then there
    // is nothing to remove.
    auto it = pendingUpdates_.find(deviceID);
    if (it == pendingUpdates_.end()) {
        return;
    }
    std::erase_if(it->second, [&](const Pending& pending) {
        return std::find(serials.begin(), serials.end(), pending.serial) != serials.end();
    });
    // An emptied queue is erased, so pendingUpdates() and later flushes skip the device.
    if (it->second.empty()) {
        pendingUpdates_.erase(it);
    }
}

void QLKSyncedPrefsManager::flushPendingUpdates() {
    // Device ids are copied first because forceSyncForDevice can erase map entries, which would
    // break a loop over pendingUpdates_ itself.
    std::vector<std::string> devices;
    for (const auto& [deviceID, operations] : pendingUpdates_) {
        devices.push_back(deviceID);
    }
    for (const std::string& deviceID : devices) {
        // Each device gets its own request with no completion, so failures are only logged.
        forceSyncForDevice(deviceID, nullptr);
    }
}

std::map<std::string, plat::Value::Array> QLKSyncedPrefsManager::pendingUpdates() const {
    std::map<std::string, plat::Value::Array> result;
    for (const auto& [deviceID, operations] : pendingUpdates_) {
        // Serials are left out; the result holds the operations alone, oldest first.
        auto& array = result[deviceID];
        for (const Pending& pending : operations) {
            array.emplace_back(pending.operation);
        }
    }
    return result;
}

void QLKSyncedPrefsManager::stashPendingUpdates() {
    plat::Value::Dict stash;
    for (auto& [deviceID, operations] : pendingUpdates()) {
        stash.emplace(deviceID, std::move(operations));
    }
    // This replaces any earlier stash rather than merging with it; serials are not kept, and
    // restorePendingUpdates numbers the operations anew.
    dependencies_.defaults->setObject(std::move(stash), kPendingSyncedPrefUpdatesKey);
    pendingUpdates_.clear();
}

void QLKSyncedPrefsManager::restorePendingUpdates() {
    const auto stash = dependencies_.defaults->objectForKey(kPendingSyncedPrefUpdatesKey);
    // A stash of the wrong shape is skipped piece by piece: a device whose value is not an array,
    // or an entry that is not a dictionary, is left out.
    if (stash && stash->asDict()) {
        for (const auto& [deviceID, operations] : *stash->asDict()) {
            if (!operations.asArray()) {
                continue;
            }
            for (const plat::Value& operation : *operations.asArray()) {
                if (operation.asDict()) {
                    pendingUpdates_[deviceID].push_back(
                        Pending{nextSerial_++, *operation.asDict()});
                }
            }
        }
    }
    // The stash is removed in every case, so the same operations are not restored twice.
    dependencies_.defaults->removeObjectForKey(kPendingSyncedPrefUpdatesKey);
}

void QLKSyncedPrefsManager::forgetPendingUpdates() {
    pendingUpdates_.clear();
}

bool QLKSyncedPrefsManager::hasKind(std::string_view key, const plat::Value& value) const {
    const auto kind = kinds_.find(key);
    // Keys without a kind, such as those mapped only through addServerIdentifierForDefaultsKey,
    // accept any value.
    if (kind == kinds_.end() || kind->second == Kind::Any) {
        return true;
    }
    if (kind->second == Kind::Boolean) {
        return value.asBool() != nullptr;
    }
    // For text arrays, every element must be text; an empty array passes.
    const auto* array = value.asArray();
    return array != nullptr && std::all_of(array->begin(), array->end(), [](const auto& element) {
               return element.asString() != nullptr;
           });
}

void QLKSyncedPrefsManager::updateDefaults(const plat::Value::Dict& content) {
    const auto prefs = content.find("prefs");
    // An answer without a "prefs" dictionary changes nothing and posts no notification.
    if (prefs == content.end() || prefs->second.asDict() == nullptr) {
        return;
    }
    const auto delegate = delegate_.lock();
    // A delegate can refuse the whole update; then nothing is written and nothing is posted.
    if (delegate && !delegate->managerShouldUpdateUserDefaults(*this)) {
        return;
    }
    std::vector<std::string> changed;
    for (const auto& [identifier, entry] : *prefs->second.asDict()) {
        const auto key = keysByIdentifier_.find(identifier);
        // An entry without "value", or one whose identifier has no mapping, is skipped silently.
        const plat::Value* value = entry.find("value");
        if (key == keysByIdentifier_.end() || value == nullptr) {
            continue;
        }
        if (!hasKind(key->second, *value)) {
            QLKLogger::logOfType(QLKLogger::kWarning, kClass,
                                 "Ignored a synced value of the wrong type for " + key->second +
                                     ": " + value->description());
            continue;
        }
        const auto current = dependencies_.defaults->objectForKey(key->second);
        // Writing only changed values keeps the changed list to real changes; an absent current
        // value always counts as changed.
        if (current && equivalent(*current, *value)) {
            continue;
        }
        std::optional<plat::Value> stored = *value;
        if (delegate) {
            // The delegate's value replaces the service's and is stored as given, without the kind
            // check; nullopt skips the key.
            stored = delegate->managerWillUpdateKey(*this, key->second, *value);
        }
        if (!stored) {
            continue;
        }
        dependencies_.defaults->setObject(*stored, key->second);
        if (delegate) {
            delegate->managerDidUpdateKey(*this, key->second, *stored);
        }
        changed.push_back(key->second);
    }
    plat::Value::Array keys(changed.begin(), changed.end());
    // Posted whenever the update ran, even when no key changed, with the changed defaults keys
    // under kChangedDefaultsKeys.
    dependencies_.center->post(kDidSyncDefaultsNotification, this,
                               {{kChangedDefaultsKeys, std::move(keys)}});
    if (delegate) {
        delegate->managerDidUpdateDefaults(*this, changed);
    }
}

bool QLKSyncedPrefsManager::boolForKey(std::string_view key) const {
    const auto value = dependencies_.defaults->objectForKey(key);
    // A missing or non-boolean value reads as false.
    return value && value->boolValue().value_or(false);
}

std::vector<std::string> QLKSyncedPrefsManager::trustedNetworks() const {
    std::vector<std::string> names;
    const auto value = dependencies_.defaults->objectForKey(kDefaultTrustedWiFiNetworkNames);
    if (value && value->asArray()) {
        for (const plat::Value& name : *value->asArray()) {
            // Non-text elements are skipped; a missing or non-array value gives an empty list.
            if (name.asString()) {
                names.push_back(*name.asString());
            }
        }
    }
    return names;
}

bool QLKSyncedPrefsManager::trustWifi() const {
    return boolForKey(kDefaultTrustWiFiWithPassword);
}
bool QLKSyncedPrefsManager::trustEthernet() const {
    return boolForKey(kDefaultTrustNonWiFi);
}
bool QLKSyncedPrefsManager::autoConnect() const {
    return boolForKey(kDefaultAutoconnectOnUntrusted);
}

void QLKSyncedPrefsManager::setTrustWifi(bool trust) {
    // This only queues a change; the defaults change when a sync answer brings the value back.
    enqueueForSignedInDevice(kDefaultTrustWiFiWithPassword, "set", trust);
}

void QLKSyncedPrefsManager::setTrustEthernet(bool trust) {
    enqueueForSignedInDevice(kDefaultTrustNonWiFi, "set", trust);
}

void QLKSyncedPrefsManager::setAutoConnect(bool autoConnect) {
    enqueueForSignedInDevice(kDefaultAutoconnectOnUntrusted, "set", autoConnect);
}

void QLKSyncedPrefsManager::setOverveltEnabled(bool enabled) {
    enqueueForSignedInDevice(kDefaultOvervelt, "set", enabled);
}

void QLKSyncedPrefsManager::trustNetworkWithSSID(const std::string& ssid) {
    enqueueForSignedInDevice(kDefaultTrustedWiFiNetworkNames, "add", ssid);
}

void QLKSyncedPrefsManager::revokeTrustOfNetworkWithSSID(const std::string& ssid) {
    enqueueForSignedInDevice(kDefaultTrustedWiFiNetworkNames, "add", ssid);
    enqueueForSignedInDevice(kDefaultTrustedWiFiNetworkNames, "del", ssid);
}

}  // namespace velt
