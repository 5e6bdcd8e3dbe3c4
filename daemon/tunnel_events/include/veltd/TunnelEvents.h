#pragma once
// TunnelEvents: what veltd does when the OpenVPN plug-in reports the tunnel up or down.
//
// Up: the tunnel counts as connected, the old default gateway is taken from the environment's
// "route_net_gateway" (IPv4 text; none otherwise), every routing exception is routed through it
// (one add message each on the routing socket, the kernel's answer not awaited), and the tunnel's
// proxies are set: HTTPS, FTP and SOCKS disabled; HTTP through "OPENVPN_http_proxy_host" and
// "OPENVPN_http_proxy_port" when the application's UseHTTPProxy is YES, the host is given and the
// port is decimal 1-65535, else disabled. Down: not connected, gateway forgotten, one delete
// message per exception (without gateway), tunnel proxies cleared. The proxy manager applies the
// proxies at its next deferred update.
//
// Each exception route is recorded in veltd's change journal before it is sent, and the kernel's
// answer is awaited: a refused route is logged with the kernel's error and marked undone; a route
// that is already gone when it is deleted is not an error.
//
// It is the plug-in server's delegate, and keeps the tunnel state (connected, default gateway)
// and the set of routing exceptions the application chose.
//
// Threading: veltd's main thread only (the thread that made it; asserted in debug builds). The
// collaborators are not owned and must outlive this object. `useHTTPProxy` is called once per up,
// on this thread; it must answer within a bounded time (NO when the application does not answer);
// an empty function reads as NO.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/thread_owner.h"
#include "velt/ChangeJournal.h"
#include "velt/sockaddr_blob.h"
#include "veltd/Collaborators.h"

namespace velt {

class Logger;
class RoutingSocket;

class TunnelEvents final : public PluginServerDelegate {
  public:
    struct Dependencies {
        RoutingSocket* routingSocket = nullptr;  // RoutingSocket::sharedSocket() in veltd
        ProxyManager* proxyManager = nullptr;
        std::function<bool()> useHTTPProxy;  // the application's "UseHTTPProxy" default
        Logger* logger = nullptr;            // default: Logger::veltD()
        ChangeJournal* journal = nullptr;    // veltd's; null records nothing
        // Runs after each up has been handled (veltd watches the OpenVPN that reported it).
        std::function<void()> afterUp;
        // Runs after each down has been handled (veltd removes the OpenVPN configurations).
        std::function<void()> afterDown;
    };

    explicit TunnelEvents(Dependencies dependencies);

    void pluginServerUp(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment) override;
    void pluginServerDown(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment) override;

    // Replaces the routing exceptions. While the tunnel is up the routes move with them: the new
    // members are installed, then the withdrawn ones uninstalled.
    void setRoutingExceptions(std::set<std::string> exceptions);
    const std::set<std::string>& routingExceptions() const { return routingExceptions_; }

    void installRoutingExceptions(const std::set<std::string>& exceptions);
    void uninstallRoutingExceptions(const std::set<std::string>& exceptions);
    // One add (delete) message for an IPv4 CIDR text; text that does not parse is skipped. False
    // when the kernel refused it (logged).
    bool installRoutingException(const std::string& cidr);
    bool uninstallRoutingException(const std::string& cidr);

    void installProxiesFromEnvironment(const std::map<std::string, std::string>& environment);
    void uninstallProxies();

    bool connected() const { return connected_; }
    const std::optional<SockaddrData>& defaultGateway() const { return defaultGateway_; }

    // The port of "OPENVPN_http_proxy_port": decimal digits only, 1-65535; nullopt otherwise.
    static std::optional<std::uint16_t> parseProxyPort(const std::string& text);

  private:
    bool sendRoute(const std::string& cidr, bool add);

    plat::ThreadOwner owner_{"TunnelEvents"};
    Dependencies deps_;
    std::map<std::string, ChangeJournal::Id> journalIds_;  // installed exception → its record
    Logger& log_;
    bool connected_ = false;
    std::optional<SockaddrData> defaultGateway_;
    std::set<std::string> routingExceptions_;
};

}  // namespace velt
