/*
 * Wraps one configuration-store session: it reads and writes keyed values, and from the global
 * IPv4 state entity it derives the primary interface, the primary service and the router. From the
 * primary service it builds that service's DNS and proxy keys. The constructor binds the session's
 * change callout to this wrapper, and keysChanged turns each callout into a notification on a
 * center. The run-loop source is made on first use and cached. Every getter reads the store anew;
 * the source is the only thing kept.
 */
#include "velt/SCDynamicStore.h"

#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/sc_schema.h"
#include "velt/SCDynamicStoreKey.h"

namespace velt {

namespace {

// Key of the global IPv4 entity in the state domain, built as <domain>/Network/Global/<entity>;
// the primary interface, the primary service and the router are all read as members of it.
std::string globalIPv4Key() {
    return SCDynamicStoreKey::networkGlobalEntityWithDomain(
        std::string(plat::kSCDynamicStoreDomainState), std::string(plat::kSCEntNetIPv4));
}

}  // namespace

// A null center falls back to the default center, so center_ is never null and keysChanged can
// post without a check.
SCDynamicStore::SCDynamicStore(const std::string& name, plat::NotificationCenter* center,
                               plat::DynamicStoreOptions options)
    : center_(center ? center : &plat::NotificationCenter::defaultCenter()) {
    // The session's callout reaches the wrapper through this pointer; the wrapper owns the
    // session and invalidates its source before it goes away, so the pointer never dangles.
    store_ = std::make_unique<plat::DynamicStore>(
        name,
        [this](plat::DynamicStore&, const std::vector<std::string>& keys) { keysChanged(keys); },
        std::move(options));
}

// Order matters: setRunLoopSource(nullptr) invalidates and drops the cached source before store_
// is reset, which is the step the constructor's callout relies on.
SCDynamicStore::~SCDynamicStore() {
    setRunLoopSource(nullptr);
    store_.reset();
}

// Made lazily on the first call and cached; later calls return the same source until
// setRunLoopSource replaces it.
SCDynamicStore::RunLoopSourceRef SCDynamicStore::runLoopSource() {
    if (!runLoopSource_)
        runLoopSource_ = store_->createRunLoopSource();
    return runLoopSource_;
}

// Invalidates any current source before taking the new one; passing null only tears the old one
// down, as the destructor does.
void SCDynamicStore::setRunLoopSource(RunLoopSourceRef source) {
    if (runLoopSource_)
        runLoopSource_->invalidate();
    runLoopSource_ = std::move(source);
}

// Creates the source if needed, then schedules it in the default mode of the calling thread's run
// loop.
void SCDynamicStore::installRunLoopSource() {
    runLoopSource()->schedule(plat::RunLoop::current(), plat::kDefaultRunLoopMode);
}

// Does nothing when no source was ever made, and never creates one; it targets the calling
// thread's run loop, so it only undoes an install made on that same thread.
void SCDynamicStore::uninstallRunLoopSource() {
    if (runLoopSource_) {
        runLoopSource_->unschedule(plat::RunLoop::current(), plat::kDefaultRunLoopMode);
    }
}

bool SCDynamicStore::setNotificationKeys(const std::vector<std::string>& keys,
                                         const std::vector<std::string>& patterns) {
    return store_->setNotificationKeys(keys, patterns);
}

std::optional<plat::Value> SCDynamicStore::valueForKey(const std::string& key) const {
    return store_->copyValue(key);
}

// The wrapper takes (value, key) while the session takes (key, value); each setter returns the
// session's own success flag.
bool SCDynamicStore::setValue(const plat::Value& value, const std::string& key) {
    return store_->setValue(key, value);
}

bool SCDynamicStore::addValue(const plat::Value& value, const std::string& key) {
    return store_->addValue(key, value);
}

bool SCDynamicStore::addTemporaryValue(const plat::Value& value, const std::string& key) {
    return store_->addTemporaryValue(key, value);
}

bool SCDynamicStore::removeValueForKey(const std::string& key) {
    return store_->removeValue(key);
}

std::optional<std::string> SCDynamicStore::computerName() const {
    return store_->copyComputerName();
}

// Reads the interface-list entity (<state domain>/Network/Interface) and returns its Interfaces
// member; nullopt when the entity is absent or that member is missing or not an array.
std::optional<plat::Value::Array> SCDynamicStore::allInterfaces() const {
    auto entity =
        store_->copyValue(std::string(plat::kSCDynamicStoreDomainState) + "/Network/Interface");
    const plat::Value* interfaces = entity ? entity->find(plat::kSCPropNetInterfaces) : nullptr;
    if (!interfaces || !interfaces->asArray())
        return std::nullopt;
    return *interfaces->asArray();
}

// Shared reader for members of the global IPv4 entity: nullopt when the entity is absent or the
// member is missing or not a string. Each call reads the store again, so primaryInterface and
// gatewayIP called one after the other may see different states.
std::optional<std::string> SCDynamicStore::globalIPv4String(std::string_view property) const {
    auto entity = store_->copyValue(globalIPv4Key());
    const plat::Value* member = entity ? entity->find(property) : nullptr;
    if (!member || !member->asString())
        return std::nullopt;
    return *member->asString();
}

std::optional<std::string> SCDynamicStore::primaryInterface() const {
    return globalIPv4String(plat::kSCDynamicStorePropNetPrimaryInterface);
}

std::optional<std::string> SCDynamicStore::primaryServiceID() const {
    return globalIPv4String(plat::kSCDynamicStorePropNetPrimaryService);
}

std::optional<std::string> SCDynamicStore::gatewayIP() const {
    return globalIPv4String(plat::kSCPropNetIPv4Router);
}

// Takes an optional key so it chains straight onto the key builders: no key, no value or a
// non-dictionary value all give nullopt.
std::optional<plat::Value::Dict> SCDynamicStore::dictionaryAt(
    const std::optional<std::string>& key) const {
    if (!key)
        return std::nullopt;
    auto value = store_->copyValue(*key);
    if (!value || !value->asDict())
        return std::nullopt;
    return *value->asDict();
}

// With primary service ABC this gives "Setup:/Network/Service/ABC/DNS"; with no primary service it
// gives nullopt.
std::optional<std::string> SCDynamicStore::primaryDNSSetupKey() const {
    auto service = primaryServiceID();
    if (!service)
        return std::nullopt;
    return "Setup:/Network/Service/" + *service + "/DNS";
}

std::optional<plat::Value::Dict> SCDynamicStore::primaryDNSSetup() const {
    return dictionaryAt(primaryDNSSetupKey());
}

// Short-circuits: with no primary service nothing is written and the result is false.
bool SCDynamicStore::setPrimaryDNSSetup(const plat::Value::Dict& dns) {
    auto key = primaryDNSSetupKey();
    return key && store_->setValue(*key, plat::Value(dns));
}

// Same shape as the setup key but with a literal "State:" prefix, e.g.
// "State:/Network/Service/ABC/DNS".
std::optional<std::string> SCDynamicStore::primaryDNSStateKey() const {
    auto service = primaryServiceID();
    if (!service)
        return std::nullopt;
    return "State:/Network/Service/" + *service + "/DNS";
}

std::optional<plat::Value::Dict> SCDynamicStore::primaryDNSState() const {
    return dictionaryAt(primaryDNSStateKey());
}

bool SCDynamicStore::setPrimaryDNSState(const plat::Value::Dict& dns) {
    auto key = primaryDNSStateKey();
    return key && store_->setValue(*key, plat::Value(dns));
}

// Built through SCDynamicStoreKey from the setup-domain constant and the proxies entity, giving
// <setup domain>/Network/Service/<id>/<proxies entity>.
std::optional<std::string> SCDynamicStore::primaryProxiesSetupKey() const {
    auto service = primaryServiceID();
    if (!service)
        return std::nullopt;
    return SCDynamicStoreKey::networkServiceEntityWithDomain(
        std::string(plat::kSCDynamicStoreDomainSetup), *service,
        std::string(plat::kSCEntNetProxies));
}

// A nullopt list posts nothing, while an empty list still posts. The key names are copied into a
// Value array and posted with this wrapper as sender, under kSCDynamicStoreChangedKeys.
void SCDynamicStore::keysChanged(const std::optional<std::vector<std::string>>& changedKeys) {
    if (!changedKeys)
        return;
    plat::Value::Array keys(changedKeys->begin(), changedKeys->end());
    center_->post(kSCDynamicStoreKeysChangedNotification, this,
                  plat::Value::Dict{{kSCDynamicStoreChangedKeys, plat::Value(std::move(keys))}});
}

}  // namespace velt
