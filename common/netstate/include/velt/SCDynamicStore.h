#pragma once
// SCDynamicStore: one named session on the configuration store, with shortcuts for the primary
// network service.
//
// Watching takes three steps by the owner: setNotificationKeys(), installRunLoopSource() on the
// thread that should hear of changes, and an observer of kSCDynamicStoreKeysChangedNotification
// with the wrapper as object. The notification is posted on the thread whose run loop serves the
// source, with user info {kSCDynamicStoreChangedKeys: [changed keys]}.
//
// Threading: used on the thread that made it. Without a run-loop source every operation is
// synchronous and starts no thread (the OpenVPN plug-in uses it that way). Destroying the wrapper
// invalidates its source, then closes the session; do it on the thread whose loop serves the
// source.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/value.h"

namespace plat {
class NotificationCenter;
}

namespace velt {

inline constexpr const char* kSCDynamicStoreKeysChangedNotification =
    "kSCDynamicStoreKeysChangedNotification";
inline constexpr const char* kSCDynamicStoreChangedKeys = "kSCDynamicStoreChangedKeys";

class SCDynamicStore {
  public:
    using RunLoopSourceRef = std::shared_ptr<plat::DynamicStore::Source>;

    // Opens the session `name`. `center` receives the change notifications (default: the
    // process's default centre); `options` choose the store folder (tests).
    explicit SCDynamicStore(const std::string& name, plat::NotificationCenter* center = nullptr,
                            plat::DynamicStoreOptions options = {});
    ~SCDynamicStore();
    SCDynamicStore(const SCDynamicStore&) = delete;
    SCDynamicStore& operator=(const SCDynamicStore&) = delete;

    plat::DynamicStore& store() { return *store_; }

    // Made from the session on first call, then kept.
    RunLoopSourceRef runLoopSource();
    // Invalidates and drops the kept source, then keeps `source` (may be null).
    void setRunLoopSource(RunLoopSourceRef source);
    // Adds runLoopSource() to the current thread's run loop, default mode.
    void installRunLoopSource();
    // Removes the kept source from the current thread's run loop, default mode; nothing when no
    // source was ever made.
    void uninstallRunLoopSource();

    bool setNotificationKeys(const std::vector<std::string>& keys,
                             const std::vector<std::string>& patterns);

    std::optional<plat::Value> valueForKey(const std::string& key) const;
    bool setValue(const plat::Value& value, const std::string& key);
    bool addValue(const plat::Value& value, const std::string& key);
    bool addTemporaryValue(const plat::Value& value, const std::string& key);
    bool removeValueForKey(const std::string& key);

    std::optional<std::string> computerName() const;

    // "Interfaces" of "State:/Network/Interface".
    std::optional<plat::Value::Array> allInterfaces() const;
    // "PrimaryInterface", "PrimaryService" and "Router" of "State:/Network/Global/IPv4".
    std::optional<std::string> primaryInterface() const;
    std::optional<std::string> primaryServiceID() const;
    std::optional<std::string> gatewayIP() const;

    // "Setup:/Network/Service/<primary>/DNS"; nullopt without a primary service.
    std::optional<std::string> primaryDNSSetupKey() const;
    std::optional<plat::Value::Dict> primaryDNSSetup() const;
    // False without a primary service.
    bool setPrimaryDNSSetup(const plat::Value::Dict& dns);
    // "State:/Network/Service/<primary>/DNS"; nullopt without a primary service.
    std::optional<std::string> primaryDNSStateKey() const;
    std::optional<plat::Value::Dict> primaryDNSState() const;
    bool setPrimaryDNSState(const plat::Value::Dict& dns);
    // "Setup:/Network/Service/<primary>/Proxies"; nullopt without a primary service.
    std::optional<std::string> primaryProxiesSetupKey() const;

    // Posts kSCDynamicStoreKeysChangedNotification for the changed keys; nothing without a list.
    void keysChanged(const std::optional<std::vector<std::string>>& changedKeys);

  private:
    std::optional<std::string> globalIPv4String(std::string_view property) const;
    std::optional<plat::Value::Dict> dictionaryAt(const std::optional<std::string>& key) const;

    plat::NotificationCenter* center_;
    std::unique_ptr<plat::DynamicStore> store_;
    RunLoopSourceRef runLoopSource_;
};

}  // namespace velt
