#pragma once
// What veltd's daemon object asks of the components it owns: the packet-filter lock, the system
// proxy overlay, the plug-in event server, the privileged diagnostics and the anchor download. Each
// is an interface the daemon takes by injection, so it can be built whole in a test. The modules
// that implement them depend on this one and not on the daemon object.
//
// Threading: every operation runs on veltd's main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/result.h"
#include "plat/value.h"

namespace velt {

// The table "permit_to" of the packet-filter anchor.
class PfTable {
  public:
    virtual ~PfTable();
    // One tool run each; an error when the run failed.
    virtual std::optional<plat::Error> addHosts(const std::vector<std::string>& hosts) = 0;
    virtual std::optional<plat::Error> removeHosts(const std::vector<std::string>& hosts) = 0;
    virtual std::optional<plat::Error> flush() = 0;
};

// The kind of veltd's journal records of an enable reference ({"kind", "token"}).
inline constexpr const char* kPfReferenceChange = "pf-reference";

class PfManager {
  public:
    virtual ~PfManager();
    // Starts the start-up set-up (anchor installed, table made and flushed, empty rules loaded)
    // and answers without waiting for it; every other operation waits until it has ended. Its
    // failures are logged.
    virtual void beginPacketFilterSetUp() = 0;
    // Locks traffic to `interfaceName`, or unlocks (empty rules) with nullopt.
    virtual std::optional<plat::Error> setLockedInterface(
        const std::optional<std::string>& interfaceName) = 0;
    // Takes (true) or gives back (false) the packet filter's enable reference.
    virtual std::optional<plat::Error> setEnabled(bool enabled) = 0;
    // Gives back the enable reference `token` that an earlier veltd took and never gave back.
    virtual std::optional<plat::Error> releaseReference(const std::string& token) = 0;
    virtual PfTable& table() = 0;
};

// The overlay of the primary service's proxy settings.
class ProxyManager {
  public:
    virtual ~ProxyManager();
    // The start-up clean-up of an overlay left by an earlier run.
    virtual std::optional<plat::Error> cleanUpAtStart() = 0;
    // 63074 in production; 0 means no local proxy is installed.
    virtual std::uint16_t localProxyPort() const = 0;
    virtual void setLocalProxyEnabled(bool enabled) = 0;
    virtual void addProxyExceptions(const std::vector<std::string>& hosts) = 0;
    virtual void removeProxyExceptions(const std::vector<std::string>& hosts) = 0;
    // The tunnel's proxies (a non-empty dictionary wins over the local proxy); clearProxies drops
    // them.
    virtual void setTunnelProxies(const plat::Value::Dict& proxies) = 0;
    virtual void clearProxies() = 0;
    // Local proxy off and tunnel proxies cleared.
    virtual void resetAll() = 0;
    // Applies the wanted settings at once; an error when they could not be written.
    virtual std::optional<plat::Error> flush() = 0;
};

class PluginServerDelegate {
  public:
    virtual ~PluginServerDelegate();
    virtual void pluginServerUp(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& environment) = 0;
    virtual void pluginServerDown(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& environment) = 0;
};

// The datagram socket on which the OpenVPN plug-in reports tunnel events.
class PluginServer {
  public:
    virtual ~PluginServer();
    // The socket's path (for "setenv velt_plugin_server"); nullopt when there is no socket.
    virtual std::optional<std::string> socketPath() const = 0;
    // The delegate is not owned.
    virtual void setDelegate(std::weak_ptr<PluginServerDelegate> delegate) = 0;
    // While the delegate handles a report: the process that sent it (its credentials); nullopt
    // otherwise.
    virtual std::optional<int> reportingProcess() const = 0;
};

// veltd's part of the support report (the report itself is velt::Diagnostics).
class PrivilegedDiagnostics {
  public:
    virtual ~PrivilegedDiagnostics();
    // A new privileged diagnostics report, or the error that prevented it.
    virtual plat::Result<plat::Value> systemDiagnostics() = 0;
};

// Download of a network's trust anchor from the service.
class AnchorService {
  public:
    virtual ~AnchorService();
    // `completion` runs once on the main queue with the HTTP status (0 when the request failed) and
    // the body. The id has been validated by the caller.
    using Completion = std::function<void(std::int64_t status, std::vector<std::uint8_t> body)>;
    virtual void fetchAnchor(const std::string& networkID, Completion completion) = 0;
};

}  // namespace velt
