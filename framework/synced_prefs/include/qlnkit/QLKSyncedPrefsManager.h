#pragma once
// Synced preferences: the user's network-trust settings kept on the service per account, so all
// of the user's devices share them.
//
// Locally each setting is a user-defaults value under a mapped key. A local change becomes an
// operation ("set" a value, "add" or "del" an element of a list) kept pending for its device until
// the service takes it; a sync sends a device's pending operations in one request and writes the
// values of the answer into the user defaults. The setters never write the defaults themselves.
//
// Values from the service reach the defaults only with the type their key holds (a boolean, or an
// array of texts for the trusted Wi-Fi names); a value of another type is skipped and logged.
//
// Pending operations stay until the service accepts them, refuses them (an "HTTP" error 400-499),
// the delegate has no token for their device, or they are stashed in the defaults at quit (and
// restored by the next manager). Without a delegate nothing is sent and nothing dropped: what was
// restored at start waits for a delegate, and setting one drops the operations of every device it
// has no token for (a device signed out since), so they are not stashed again at every quit.
//
// Threading: the main thread; answers arrive on the main queue. Completions of a destroyed
// manager are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/error.h"
#include "plat/http.h"
#include "plat/value.h"
#include "velt/LegacyVeltURL.h"
#include "velt/settings_table.h"

namespace plat {
class NotificationCenter;
class UserDefaults;
}  // namespace plat

namespace velt {

class DeviceCredentials;
class QLKHTTPSession;
class QLKSyncedPrefsManager;

inline constexpr const char* kDefaultTrustCellular = "TrustCellular";
inline constexpr const char* kDefaultExperimentalMode = "ExperimentalMode";  // not synced

inline constexpr const char* kDidSyncDefaultsNotification = "DidSyncDefaultsNotification";
inline constexpr const char* kChangedDefaultsKeys = "ChangedDefaultsKeys";
// The defaults key holding the operations stashed at quit: device id -> array of operations.
inline constexpr const char* kPendingSyncedPrefUpdatesKey = "PendingSyncedPrefUpdates";

// An operation: {"op", "identifier", "value", "time"}.
struct QLKClientSyncOperation {
    // `time` nullopt means now.
    static plat::Value::Dict operation(std::string op, plat::Value object, std::string identifier,
                                       std::optional<std::chrono::system_clock::time_point> time);
    static plat::Value::Dict setObject(
        plat::Value object, std::string identifier,
        std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
    static plat::Value::Dict addElement(
        plat::Value element, std::string identifier,
        std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
    static plat::Value::Dict deleteElement(
        plat::Value element, std::string identifier,
        std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
    // Whole seconds since 1970 as the service reads them: truncated to a 32-bit signed number
    // (wrapping after 2038, as the service's own clients do).
    static std::int32_t timestamp(std::chrono::system_clock::time_point time);
};

// POST "client/account/prefs/", form, Basic with the given credentials: "device_time" and
// "operations" (the operations as UTF-8 JSON text).
class QLKClientSyncUpdateRequest {
  public:
    explicit QLKClientSyncUpdateRequest(const DeviceCredentials* credentials);
    void setOperations(plat::Value::Array operations) { operations_ = std::move(operations); }
    URLQuery assembleRequestContent() const;
    // The request with its body; nullopt when no address can be made.
    std::optional<plat::http::Request> finalizeBody() const;

  private:
    const DeviceCredentials* credentials_;
    plat::Value::Array operations_;
};

class QLKSyncedPrefsManagerDelegate {
  public:
    virtual ~QLKSyncedPrefsManagerDelegate() = default;
    // The token of the device, or nullopt when it is not the signed-in one.
    virtual std::optional<std::string> authTokenForDevice(const std::string& deviceID) = 0;
    virtual bool managerShouldUpdateUserDefaults(QLKSyncedPrefsManager& manager) {
        (void)manager;
        return true;
    }
    // The value to store, or nullopt to skip the key.
    virtual std::optional<plat::Value> managerWillUpdateKey(QLKSyncedPrefsManager& manager,
                                                            const std::string& key,
                                                            const plat::Value& value) {
        (void)manager;
        (void)key;
        return value;
    }
    virtual void managerDidUpdateKey(QLKSyncedPrefsManager& manager, const std::string& key,
                                     const plat::Value& value) {
        (void)manager;
        (void)key;
        (void)value;
    }
    virtual void managerDidUpdateDefaults(QLKSyncedPrefsManager& manager,
                                          const std::vector<std::string>& changedKeys) {
        (void)manager;
        (void)changedKeys;
    }
};

class QLKSyncedPrefsManager {
  public:
    struct Dependencies {
        plat::UserDefaults* defaults = nullptr;
        // The signed-in device's credentials: the device of the setters and the request.
        DeviceCredentials* credentials = nullptr;
        QLKHTTPSession* session = nullptr;
        plat::NotificationCenter* center = nullptr;
    };
    using Completion = std::function<void(std::optional<plat::Error>)>;

    // Made on first use with the standard defaults, the shared credentials, the API session and
    // the default notification centre.
    static QLKSyncedPrefsManager& sharedManager();
    // Restores the stashed operations, then flushes every device's.
    explicit QLKSyncedPrefsManager(Dependencies dependencies);
    ~QLKSyncedPrefsManager();
    QLKSyncedPrefsManager(const QLKSyncedPrefsManager&) = delete;
    QLKSyncedPrefsManager& operator=(const QLKSyncedPrefsManager&) = delete;

    // The six trust settings; before this call no key is synced.
    void addDefaultPrefMappings();
    void addServerIdentifierForDefaultsKey(std::string identifier, std::string defaultsKey);
    bool isSynced(std::string_view defaultsKey) const;
    const std::map<std::string, std::string, std::less<>>& keysByIdentifier() const {
        return keysByIdentifier_;
    }
    const std::map<std::string, std::string, std::less<>>& identifiersByKey() const {
        return identifiersByKey_;
    }

    // Queue an operation for the device when the key is synced; nothing otherwise.
    void setObject(plat::Value value, std::string_view defaultsKey, const std::string& deviceID);
    void addElement(plat::Value element, std::string_view defaultsKey, const std::string& deviceID);
    void deleteElement(plat::Value element, std::string_view defaultsKey,
                       const std::string& deviceID);

    // Sends the device's pending operations and applies the answer; `completion` (may be null)
    // gets the error or nullopt. When the delegate has no token for the device the operations
    // are dropped and the completion gets the missing-credentials error (401); without a delegate
    // they stay and it gets the same error.
    void forceSyncForDevice(const std::string& deviceID, Completion completion);
    // Sends every device's pending operations, without completions.
    void flushPendingUpdates();
    // Moves the pending operations into the defaults (at quit).
    void stashPendingUpdates();
    // Appends the stashed operations after the pending ones, device by device, and removes the
    // stash.
    void restorePendingUpdates();
    void forgetPendingUpdates();
    // Device id -> operations, oldest first.
    std::map<std::string, plat::Value::Array> pendingUpdates() const;

    // Applies a service answer: the "prefs" entry, identifier -> {"value": v}.
    void updateDefaults(const plat::Value::Dict& content);

    std::vector<std::string> trustedNetworks() const;
    bool trustWifi() const;
    bool trustEthernet() const;
    bool autoConnect() const;
    // "set" operations for the signed-in device (nothing when there is none).
    void setTrustWifi(bool trust);
    void setTrustEthernet(bool trust);
    void setAutoConnect(bool autoConnect);
    void setOverveltEnabled(bool enabled);
    // A plain flag, stored and returned.
    bool overVeltEnabled() const { return overVeltEnabled_; }
    void setOverVeltEnabled(bool enabled) { overVeltEnabled_ = enabled; }
    // Signed in: "add" of the name to the trusted Wi-Fi names.
    void trustNetworkWithSSID(const std::string& ssid);
    // Signed in: "add" then "del" of the name.
    void revokeTrustOfNetworkWithSSID(const std::string& ssid);

    // Drops the pending operations of the devices the new delegate has no token for.
    void setDelegate(std::weak_ptr<QLKSyncedPrefsManagerDelegate> delegate);
    std::shared_ptr<QLKSyncedPrefsManagerDelegate> delegate() const { return delegate_.lock(); }

  private:
    enum class Kind { Any, Boolean, TextArray };
    // An operation with a number of its own, so equal operations stay apart when sent ones are
    // removed.
    struct Pending {
        std::uint64_t serial;
        plat::Value::Dict operation;
    };

    // `op` is "set", "add" or "del".
    void enqueue(std::string_view defaultsKey, const std::string& deviceID, const char* op,
                 plat::Value value);
    void enqueueForSignedInDevice(std::string_view defaultsKey, const char* op, plat::Value value);
    void removeSent(const std::string& deviceID, const std::vector<std::uint64_t>& serials);
    bool boolForKey(std::string_view key) const;
    bool hasKind(std::string_view key, const plat::Value& value) const;

    Dependencies dependencies_;
    std::map<std::string, std::string, std::less<>> keysByIdentifier_;
    std::map<std::string, std::string, std::less<>> identifiersByKey_;
    std::map<std::string, Kind, std::less<>> kinds_;
    std::map<std::string, std::vector<Pending>> pendingUpdates_;
    std::uint64_t nextSerial_ = 1;
    std::weak_ptr<QLKSyncedPrefsManagerDelegate> delegate_;
    bool overVeltEnabled_ = false;
    // Completions hold this weakly: they die with the manager.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace velt
