#include "veltd/SCProxyManager.h"

#include <algorithm>
#include <cerrno>

#include "plat/sc_schema.h"
#include "velt/Logger.h"
#include "velt/SCDynamicStore.h"

namespace velt {

namespace {

bool hasLocalOverlay(const plat::Value::Dict& proxies, std::uint16_t localPort) {
    auto intAt = [&](std::string_view key) -> std::optional<std::int64_t> {
        auto it = proxies.find(key);
        return it == proxies.end() ? std::nullopt : it->second.intValue();
    };
    auto host = proxies.find(plat::kSCPropNetProxiesHTTPProxy);
    return intAt(plat::kSCPropNetProxiesHTTPEnable).value_or(0) != 0 && host != proxies.end() &&
           host->second.asString() && *host->second.asString() == "127.0.0.1" &&
           intAt(plat::kSCPropNetProxiesHTTPPort) == std::int64_t{localPort};
}

}  // namespace

SCProxyManager::SCProxyManager(Options options)
    : loop_(options.loop ? *options.loop : plat::RunLoop::current()),
      log_(options.logger ? *options.logger : Logger::veltD()),
      localProxyPort_(options.localProxyPort),
      journal_(options.journal) {
    auto* center = options.center ? options.center : &plat::NotificationCenter::defaultCenter();
    dynamicStore_ =
        std::make_unique<SCDynamicStore>("ProxyManager", center, std::move(options.storeOptions));
    // Each keys-changed notification from dynamicStore_ runs handleProxiesChanged on this object.
    observer_ = center->addObserver(kSCDynamicStoreKeysChangedNotification, dynamicStore_.get(),
                                    [this](const plat::Notification&) { handleProxiesChanged(); });
}

SCProxyManager::~SCProxyManager() {
    // The observer goes first so no notification reaches a dying object; then any pending deferred
    // update, whose closure also holds this, is cancelled.
    observer_.reset();
    scheduledUpdate_.cancel();
}

// ---- ProxyManager ----

std::optional<plat::Error> SCProxyManager::cleanUpAtStart() {
    // True only when no base was captured yet; that capture cleans the local overlay out, so
    // restoring at once writes the cleaned value back, or with no primary key just resets the
    // state.
    if (ensureBaseProxies()) {
        return restoreBaseProxies();
    }
    return std::nullopt;
}

void SCProxyManager::setLocalProxyEnabled(bool enabled) {
    // Repeating the current state neither logs nor schedules an update.
    if (enabled == localProxyEnabled_) {
        return;
    }
    localProxyEnabled_ = enabled;
    log_.debug("-[ProxyManager setLocalProxyEnabled:{}]", enabled ? "YES" : "NO");
    setIsDirty(true);
}

void SCProxyManager::addProxyExceptions(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        addException(host);
    }
}

void SCProxyManager::removeProxyExceptions(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        removeException(host);
    }
}

void SCProxyManager::setTunnelProxies(const plat::Value::Dict& proxies) {
    // Any non-empty dict makes updateSetup prefer it over the local proxy.
    tunnelProxies_ = proxies;
    setIsDirty(true);
}

void SCProxyManager::clearProxies() {
    // An empty dict lets updateSetup fall back to the local proxy or to the base.
    tunnelProxies_.clear();
    setIsDirty(true);
}

void SCProxyManager::resetAll() {
    setLocalProxyEnabled(false);
    clearProxies();
}

std::optional<plat::Error> SCProxyManager::flush() {
    // updateSetup clears the dirty flag, which also cancels the deferred run.
    return isDirty_ ? updateSetup() : std::nullopt;
}

// ---- single settings ----

void SCProxyManager::setProxy(std::string_view enableKey, std::string_view hostKey,
                              std::string_view portKey, const std::string& host,
                              std::uint16_t port) {
    tunnelProxies_[std::string(enableKey)] = plat::Value(1);
    tunnelProxies_[std::string(hostKey)] = plat::Value(host);
    tunnelProxies_[std::string(portKey)] = plat::Value(static_cast<int>(port));
    setIsDirty(true);
}

void SCProxyManager::disableProxy(std::string_view enableKey) {
    tunnelProxies_[std::string(enableKey)] = plat::Value(0);
    setIsDirty(true);
}

void SCProxyManager::setHTTPProxyHost(const std::string& host, std::uint16_t port) {
    setProxy(plat::kSCPropNetProxiesHTTPEnable, plat::kSCPropNetProxiesHTTPProxy,
             plat::kSCPropNetProxiesHTTPPort, host, port);
}

void SCProxyManager::setHTTPSProxyHost(const std::string& host, std::uint16_t port) {
    setProxy(plat::kSCPropNetProxiesHTTPSEnable, plat::kSCPropNetProxiesHTTPSProxy,
             plat::kSCPropNetProxiesHTTPSPort, host, port);
}

void SCProxyManager::setSOCKSProxyHost(const std::string& host, std::uint16_t port) {
    setProxy(plat::kSCPropNetProxiesSOCKSEnable, plat::kSCPropNetProxiesSOCKSProxy,
             plat::kSCPropNetProxiesSOCKSPort, host, port);
}

void SCProxyManager::setFTPProxyHost(const std::string& host, std::uint16_t port, bool passive) {
    // Passive mode is stored first; setProxy then marks the change dirty.
    tunnelProxies_[std::string(plat::kSCPropNetProxiesFTPPassive)] = plat::Value(passive ? 1 : 0);
    setProxy(plat::kSCPropNetProxiesFTPEnable, plat::kSCPropNetProxiesFTPProxy,
             plat::kSCPropNetProxiesFTPPort, host, port);
}

void SCProxyManager::disableHTTPProxy() {
    disableProxy(plat::kSCPropNetProxiesHTTPEnable);
}
void SCProxyManager::disableHTTPSProxy() {
    disableProxy(plat::kSCPropNetProxiesHTTPSEnable);
}
void SCProxyManager::disableFTPProxy() {
    disableProxy(plat::kSCPropNetProxiesFTPEnable);
}
void SCProxyManager::disableSOCKSProxy() {
    disableProxy(plat::kSCPropNetProxiesSOCKSEnable);
}

void SCProxyManager::addException(const std::string& host) {
    // A duplicate is ignored without marking dirty, so the list holds each host once.
    if (std::find(proxyExceptions_.begin(), proxyExceptions_.end(), host) !=
        proxyExceptions_.end()) {
        return;
    }
    proxyExceptions_.push_back(host);
    setIsDirty(true);
}

void SCProxyManager::removeException(const std::string& host) {
    // std::remove moves every copy of host to the tail; when there is none, end is the old end and
    // nothing changes.
    auto end = std::remove(proxyExceptions_.begin(), proxyExceptions_.end(), host);
    if (end == proxyExceptions_.end()) {
        return;
    }
    proxyExceptions_.erase(end, proxyExceptions_.end());
    setIsDirty(true);
}

// ---- the update ----

void SCProxyManager::setIsDirty(bool dirty) {
    // Only a change of the flag acts: the first dirty mark schedules one update, later marks find
    // it scheduled, and clearing cancels whatever is pending.
    if (dirty == isDirty_) {
        return;
    }
    isDirty_ = dirty;
    if (dirty) {
        scheduledUpdate_ = loop_.performAfter(plat::Duration::zero(), [this] {
            // A failure here is only logged; the flag is already clear, so nothing retries until
            // the next change.
            if (auto error = updateSetup()) {
                log_.error("ProxyManager: {}", error->localizedDescription());
            }
        });
    } else {
        scheduledUpdate_.cancel();
    }
}

std::optional<plat::Error> SCProxyManager::updateSetup() {
    std::optional<plat::Error> error;
    // One source wins, in this order: tunnel proxies, the local proxy (only with a nonzero port),
    // then restoring a captured base; with none of these nothing is written.
    if (!tunnelProxies_.empty()) {
        log_.notice("Installing tunnel proxies: {}", plat::Value(tunnelProxies_).description());
        error = applyOverlay(tunnelProxies_);
    } else if (localProxyEnabled_ && localProxyPort_ != 0) {
        log_.notice("Installing local proxy: {}", localProxyPort_);
        error = applyOverlay(
            {{std::string(plat::kSCPropNetProxiesHTTPEnable), plat::Value(1)},
             {std::string(plat::kSCPropNetProxiesHTTPProxy), plat::Value("127.0.0.1")},
             {std::string(plat::kSCPropNetProxiesHTTPPort), plat::Value(int{localProxyPort_})}});
    } else if (baseCaptured_) {
        log_.notice("Restoring base proxies");
        error = restoreBaseProxies();
    }
    // Cleared even after a failed write.
    setIsDirty(false);
    return error;
}

std::optional<plat::Error> SCProxyManager::applyOverlay(const plat::Value::Dict& overlay) {
    // The first call captures the base, which also picks the key to write.
    ensureBaseProxies();
    plat::Value::Dict settings;
    if (baseProxies_ && baseProxies_->asDict()) {
        // Settings the overlay does not name keep their base values.
        settings = *baseProxies_->asDict();
    }
    plat::Value::Array exceptions;
    if (auto it = settings.find(plat::kSCPropNetProxiesExceptionsList);
        it != settings.end() && it->second.asArray()) {
        exceptions = *it->second.asArray();
    }
    for (const auto& host : proxyExceptions_) {
        if (std::find(exceptions.begin(), exceptions.end(), plat::Value(host)) ==
            exceptions.end()) {
            exceptions.emplace_back(host);
        }
    }
    // Overlay keys replace base keys; the exceptions list is set afterwards, so the overlay cannot
    // replace it.
    for (const auto& [key, value] : overlay) {
        settings[key] = value;
    }
    settings[std::string(plat::kSCPropNetProxiesExceptionsList)] =
        plat::Value(std::move(exceptions));
    // Set before the key check; handleProxiesChanged compares the store against this.
    currentSettings_ = settings;
    // Without a primary service there is nowhere to write; that is not an error of the caller.
    if (!proxyKey_) {
        return std::nullopt;
    }
    const plat::Value overlaid(std::move(settings));
    // The record is opened before the write.
    const auto id =
        journal_ ? journal_->begin(ChangeJournal::storeChange(*proxyKey_, baseProxies_, overlaid))
                 : 0;
    if (!dynamicStore_->setValue(overlaid, *proxyKey_)) {
        // A failed write closes its own new record and leaves the previous one open.
        if (journal_) {
            journal_->end(id);
        }
        return storeError("Could not write the proxy settings at " + *proxyKey_);
    }
    if (journal_) {
        // On success the previous overlay's record is closed, so only the latest one stays open.
        journal_->end(journalId_);
        journalId_ = id;
    }
    return std::nullopt;
}

bool SCProxyManager::ensureBaseProxies() {
    // Without a key the primary proxies key is looked up and watched; it may still be absent.
    if (!proxyKey_) {
        watchKey(dynamicStore_->primaryProxiesSetupKey());
    }
    // Once captured, the base is not read again, so settings written by this manager never become
    // the base.
    if (baseCaptured_) {
        return false;
    }
    baseProxies_ = proxyKey_ ? dynamicStore_->valueForKey(*proxyKey_) : std::nullopt;
    // Without a key nothing counts as captured, so the next call tries again.
    baseCaptured_ = proxyKey_.has_value();
    sanitizeBaseProxies();
    return true;
}

void SCProxyManager::sanitizeBaseProxies() {
    // Only a base holding the local overlay is changed; otherwise restoring would reinstall the
    // local proxy as the base.
    if (!baseProxies_ || !baseProxies_->asDict() ||
        !hasLocalOverlay(*baseProxies_->asDict(), localProxyPort_)) {
        return;
    }
    log_.notice("Cleaning up OverVelt proxies.");
    plat::Value::Dict cleaned = *baseProxies_->asDict();
    cleaned[std::string(plat::kSCPropNetProxiesHTTPEnable)] = plat::Value(0);
    cleaned.erase(std::string(plat::kSCPropNetProxiesHTTPProxy));
    cleaned.erase(std::string(plat::kSCPropNetProxiesHTTPPort));
    baseProxies_ = plat::Value(std::move(cleaned));
}

std::optional<plat::Error> SCProxyManager::restoreBaseProxies() {
    std::optional<plat::Error> error;
    if (proxyKey_) {
        // An empty captured base means the key had no value, so it is removed rather than written.
        if (baseProxies_) {
            if (!dynamicStore_->setValue(*baseProxies_, *proxyKey_)) {
                error = storeError("Could not restore the proxy settings at " + *proxyKey_);
            }
        } else if (!dynamicStore_->removeValueForKey(*proxyKey_) &&
                   dynamicStore_->store().lastError() != ENOENT) {
            error = storeError("Could not remove the proxy settings at " + *proxyKey_);
        }
    }
    // A failed restore leaves the journal record open.
    if (!error && journal_) {
        journal_->end(journalId_);
        journalId_ = 0;
    }
    // State is reset even on failure; the next overlay re-reads the key and captures a fresh base.
    baseProxies_.reset();
    baseCaptured_ = false;
    watchKey(std::nullopt);
    currentSettings_.reset();
    return error;
}

void SCProxyManager::watchKey(const std::optional<std::string>& key) {
    // proxyKey_ holds the key even when watching it fails.
    proxyKey_ = key;
    std::vector<std::string> keys;
    if (key) {
        keys.push_back(*key);
    }
    // An empty key list stops all notifications from this store.
    if (!dynamicStore_->setNotificationKeys(keys, {})) {
        log_.warning("ProxyManager: cannot watch {}", key.value_or("(null)"));
        return;
    }
    if (key) {
        dynamicStore_->runLoopSource()->schedule(loop_, plat::kDefaultRunLoopMode);
    }
}

void SCProxyManager::handleProxiesChanged() {
    std::optional<plat::Value> stored;
    // The store is read only while settings are applied; with none, both sides are empty and
    // nothing happens.
    if (proxyKey_ && currentSettings_) {
        stored = dynamicStore_->valueForKey(*proxyKey_);
    }
    const std::optional<plat::Value> current =
        currentSettings_ ? std::optional<plat::Value>(plat::Value(*currentSettings_))
                         : std::nullopt;
    // A read-back of this manager's own write is equal and ends here; a value changed or removed
    // by another writer differs and schedules a rewrite.
    if (stored != current) {
        log_.debug("ProxyManager: reasserting our settings");
        setIsDirty(true);
    }
}

plat::Error SCProxyManager::storeError(const std::string& what) const {
    const int code = dynamicStore_->store().lastError();
    // EIO stands in when the store reports no code, so the error never carries 0.
    return plat::Error(plat::kPOSIXErrorDomain, code != 0 ? code : EIO,
                       {{plat::kLocalizedDescriptionKey, plat::Value(what)}});
}

}  // namespace velt
