#pragma once
// OpenVPNPlugin: the state of the OpenVPN plug-in between OpenVPN's calls.
//
// At tunnel up it first undoes what an OpenVPN that died before its down left behind (its change
// journal), then configures the tun interface and pushes the IPv6, routes and DNS operations onto
// its ConfigStack, each change recorded in this process's journal ("openvpn.<pid>") before it is
// made; at tunnel down, or when a step of the up fails, it pops them all and the journal goes.
// After every event it sends a report datagram (velt/PluginReport.h) to the Unix datagram socket
// named by the environment's "velt_plugin_server".
//
// Threading: every call comes from OpenVPN's main thread, one at a time; no locks, no run loop,
// no thread of its own. Argument and environment lists are taken as the strings OpenVPN passes
// (environment entries are "name=value").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/unique_fd.h"
#include "plat/value.h"
#include "velt/PluginReport.h"
#include "velt/RouteMsg.h"
#include "velt/sockaddr_blob.h"
#include "veltvpn/ConfigRoutesOp.h"

namespace velt {

class ChangeJournal;
class ConfigDNSOp;
class ConfigStack;
class IFConfig;
class Logger;
class RoutingSocket;
class SCDynamicStore;

// What the plug-in talks to. Every member left empty gets the production default.
struct OpenVPNPluginServices {
    Logger* logger = nullptr;                         // Logger::veltVPN()
    RoutingSocket* routingSocket = nullptr;           // own socket, netlink backend, no run loop
    plat::DynamicStoreOptions storeOptions;           // the system's store folder
    ConfigRoutesOp::DHCPPacketReader readDHCPPacket;  // IPConfig::getpacket
    std::function<std::unique_ptr<IFConfig>(const std::string&)> makeIFConfig;  // real IFConfig
    std::string journalFolder;  // ChangeJournal::defaultFolder()
};

class OpenVPNPlugin {
  public:
    using Strings = std::vector<std::string>;

    // OpenVPN's event numbers and the mask of the ones handled: up, down and TLS verification.
    static constexpr int kEventUp = pluginreport::kEventUp;
    static constexpr int kEventDown = pluginreport::kEventDown;
    static constexpr int kEventTLSVerify = pluginreport::kEventTLSVerify;
    static constexpr unsigned kTypeMask = pluginreport::kTypeMask;
    // The largest report sent; a larger one is not split and not sent.
    static constexpr std::size_t kMaxReportSize = pluginreport::kMaxSize;

    using Services = OpenVPNPluginServices;

    // Opens the store connection "com.orvale.velt", sets up logging from `envp`
    // ("velt_logging_uid") and opens the report socket. `argv` is not used.
    OpenVPNPlugin(const Strings& argv, const Strings& envp, Services services = {});
    ~OpenVPNPlugin();
    OpenVPNPlugin(const OpenVPNPlugin&) = delete;
    OpenVPNPlugin& operator=(const OpenVPNPlugin&) = delete;

    // Handles one event (up, down, TLS verification; any other answers 1), then reports it
    // whatever the result. Answers 0 for success, 1 for failure.
    int handleEvent(int type, const Strings& argv, const Strings& envp);

    // 0 when the interface was configured and the three operations pushed; otherwise pops every
    // operation on the stack and answers 1.
    int upWithArgs(const Strings& argv, const Strings& envp);
    // Pops every operation; 0 when every undo succeeded, else 1.
    int downWithArgs(const Strings& argv, const Strings& envp);
    // Always 0: the plug-in never refuses a certificate.
    int tlsVerifyWithArgs(const Strings& argv, const Strings& envp);

    // Sends the report of an event. False (and logged at error level) when "velt_plugin_server"
    // is missing, is not a usable socket path, the report is too large, or the send fails.
    bool postPluginFunc(int type, const Strings& argv, const Strings& envp,
                        std::optional<int> result = std::nullopt);
    // The report before JSON writing. Strings that are not valid UTF-8 are left out; environment
    // entries are split at their first "=" (entries without one are left out, a later entry of
    // the same name wins). With `result`, the event's answer goes in "result": veltd must not act
    // on an up that failed, since OpenVPN then exits without a down event.
    static plat::Value jsonablePluginFunc(int type, const Strings& argv, const Strings& envp,
                                          std::optional<int> result = std::nullopt);

    // argv[1] device, argv[2] MTU, argv[4] local address, argv[5] peer address: deletes the old
    // address, sets the MTU, adds local/peer with netmask 255.255.255.255, sets the up flag. False
    // when the list has fewer than six entries, the MTU is not a decimal number, or any of the
    // last three steps fails.
    //
    // Under "topology subnet" OpenVPN passes the subnet's netmask in argv[5], not a peer; its
    // environment then has "ifconfig_netmask" and no "ifconfig_remote". The address is then added
    // as local/netmask without a peer, so the tunnel's subnet (and its gateway) is reachable.
    bool configureInterface(const Strings& argv, const Strings& envp = {});

    std::unique_ptr<ConfigOp> ipv6ConfigOp();
    // Null without "trusted_ip" or "route_vpn_gateway".
    std::unique_ptr<ConfigRoutesOp> routesConfigOp(const Strings& envp);
    // Null when the environment names no DNS server.
    std::unique_ptr<ConfigDNSOp> dnsConfigOp(const Strings& envp);

    // The value of the first entry that begins with `name` and "=".
    static std::optional<std::string> valueForKey(std::string_view name, const Strings& envp);
    // That value as an IPv4 or IPv6 socket address with port 0.
    static std::optional<SockaddrData> sockaddrForKey(std::string_view name, const Strings& envp);
    // The add message of pushed route N ("route_network_N", "route_netmask_N", "route_gateway_N");
    // nullopt when any of the three is missing or not an address.
    static std::optional<RouteMsg> routeNumber(int n, const Strings& envp);
    // Calls `block` with routes 1, 2, ... up to the first N without one.
    static void enumerateEnv(const Strings& envp,
                             const std::function<void(const RouteMsg&)>& block);
    // Addresses of the "foreign_option_N=dhcp-option DNS <address>" entries, in environment order.
    Strings dnsServersFromEnvironment(const Strings& envp);

    ConfigStack& configStack() { return *configStack_; }
    // This process's journal once an up made it; null before.
    ChangeJournal* journal() { return journal_.get(); }
    SCDynamicStore& dynamicStore() { return *dynamicStore_; }
    int pluginServerSock() const { return pluginServerSock_.get(); }

  private:
    Logger& logger_;
    plat::DynamicStoreOptions storeOptions_;
    std::unique_ptr<RoutingSocket> ownRoutingSocket_;
    RoutingSocket& routingSocket_;
    ConfigRoutesOp::DHCPPacketReader readDHCPPacket_;
    std::function<std::unique_ptr<IFConfig>(const std::string&)> makeIFConfig_;
    std::unique_ptr<SCDynamicStore> dynamicStore_;
    std::unique_ptr<ConfigStack> configStack_;
    std::string journalFolder_;
    std::unique_ptr<ChangeJournal> journal_;
    plat::UniqueFd pluginServerSock_;
};

}  // namespace velt
