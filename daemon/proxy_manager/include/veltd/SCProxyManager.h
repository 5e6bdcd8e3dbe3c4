#pragma once
// SCProxyManager: veltd's overlay of the primary network service's proxy settings
// ("Setup:/Network/Service/<id>/Proxies" in the configuration store).
//
// Two overlays: the local proxy (HTTP through 127.0.0.1:<local proxy port>) while the interface is
// locked, and the tunnel's proxies while the tunnel is up; the tunnel's win. The entity found
// before the first overlay (the base) is kept and written back, or the key removed when there was
// none, once no overlay is wanted. While an overlay is held the key is watched: a change by anyone
// else is overwritten with the overlay within one pass of the run loop; the manager's own writes
// read back equal and cause nothing.
//
// The exceptions of an overlay are the base's followed by the manager's, each entry once. Every
// overlay write is recorded in veltd's change journal (with the base it replaces) before it is
// made, so that a successor can put the base back when veltd dies holding an overlay.
//
// Changes only mark the manager dirty; one update runs after the current work of the run loop (so
// several changes in one pass make one write), or at once through flush().
//
// Threading: one thread, the run loop given at construction (veltd's main loop); construct,
// use and destroy it there. Errors of deferred updates are logged; flush() returns them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/value.h"
#include "velt/ChangeJournal.h"
#include "veltd/Collaborators.h"

namespace velt {

class Logger;
class SCDynamicStore;

class SCProxyManager final : public ProxyManager {
  public:
    static constexpr std::uint16_t kDefaultLocalProxyPort = 63074;

    struct Options {
        plat::RunLoop* loop = nullptr;               // default: RunLoop::current()
        plat::NotificationCenter* center = nullptr;  // default: the process's centre
        Logger* logger = nullptr;                    // default: Logger::veltD()
        plat::DynamicStoreOptions storeOptions;      // the store folder (tests)
        std::uint16_t localProxyPort = kDefaultLocalProxyPort;
        ChangeJournal* journal = nullptr;  // veltd's; null records nothing
    };

    // Opens the store session "ProxyManager". Nothing is read or written until the first change
    // or cleanUpAtStart().
    explicit SCProxyManager(Options options);
    ~SCProxyManager() override;
    SCProxyManager(const SCProxyManager&) = delete;
    SCProxyManager& operator=(const SCProxyManager&) = delete;

    // ---- ProxyManager ----
    // Writes back an overlay left by an earlier process (a local overlay is turned off: HTTP
    // disabled, its host and port removed); any other entity is left as it is.
    std::optional<plat::Error> cleanUpAtStart() override;
    std::uint16_t localProxyPort() const override { return localProxyPort_; }
    void setLocalProxyEnabled(bool enabled) override;
    void addProxyExceptions(const std::vector<std::string>& hosts) override;
    void removeProxyExceptions(const std::vector<std::string>& hosts) override;
    // Replaces the tunnel's proxies (proxy property → value).
    void setTunnelProxies(const plat::Value::Dict& proxies) override;
    void clearProxies() override;
    void resetAll() override;
    // Updates now when an update is pending; an error when a store write failed.
    std::optional<plat::Error> flush() override;

    // ---- single settings of the tunnel's proxies; each marks the manager dirty ----
    void setLocalProxyPort(std::uint16_t port) { localProxyPort_ = port; }
    void setHTTPProxyHost(const std::string& host, std::uint16_t port);
    void setHTTPSProxyHost(const std::string& host, std::uint16_t port);
    void setSOCKSProxyHost(const std::string& host, std::uint16_t port);
    void setFTPProxyHost(const std::string& host, std::uint16_t port, bool passive);
    void disableHTTPProxy();
    void disableHTTPSProxy();
    void disableFTPProxy();
    void disableSOCKSProxy();
    // Appends when absent; removing drops every equal entry.
    void addException(const std::string& host);
    void removeException(const std::string& host);

    // ---- state, for diagnostics and tests ----
    bool localProxyEnabled() const { return localProxyEnabled_; }
    bool isDirty() const { return isDirty_; }
    const std::optional<std::string>& proxyKey() const { return proxyKey_; }
    // The base as captured (after the clean-up); nullopt while none is held or the key had none.
    const std::optional<plat::Value>& baseProxies() const { return baseProxies_; }
    const std::vector<std::string>& proxyExceptions() const { return proxyExceptions_; }
    const plat::Value::Dict& tunnelProxies() const { return tunnelProxies_; }
    const std::optional<plat::Value::Dict>& currentSettings() const { return currentSettings_; }

  private:
    void setIsDirty(bool dirty);
    std::optional<plat::Error> updateSetup();
    std::optional<plat::Error> applyOverlay(const plat::Value::Dict& overlay);
    bool ensureBaseProxies();
    void sanitizeBaseProxies();
    std::optional<plat::Error> restoreBaseProxies();
    void watchKey(const std::optional<std::string>& key);
    void handleProxiesChanged();
    void setProxy(std::string_view enableKey, std::string_view hostKey, std::string_view portKey,
                  const std::string& host, std::uint16_t port);
    void disableProxy(std::string_view enableKey);
    plat::Error storeError(const std::string& what) const;

    plat::RunLoop& loop_;
    Logger& log_;
    std::unique_ptr<SCDynamicStore> dynamicStore_;
    plat::NotificationCenter::Token observer_;
    plat::RunLoop::PerformHandle scheduledUpdate_;

    bool localProxyEnabled_ = false;
    bool isDirty_ = false;
    std::uint16_t localProxyPort_;
    std::optional<std::string> proxyKey_;
    // Whether the base was read; it stays read (even when the key had no entity) until restored,
    // so an overlay written meanwhile is never taken for the base.
    bool baseCaptured_ = false;
    std::optional<plat::Value> baseProxies_;
    std::vector<std::string> proxyExceptions_{"localhost", "127/8"};
    plat::Value::Dict tunnelProxies_;
    std::optional<plat::Value::Dict> currentSettings_;
    ChangeJournal* journal_;
    ChangeJournal::Id journalId_ = 0;  // the record of the overlay in the store
};

}  // namespace velt
