#pragma once
// ConfigRoutesOp: the tunnel's routes. Made with the host route to the VPN server and the DHCP
// server via the old default gateway and the two half-default routes via the tunnel; more routes
// can be added before it is executed.
//
// Messages go out on the routing socket it is given (not owned; must outlive the operation),
// synchronously: each send waits for the kernel's answer, and a refused route is logged at warning
// level. Synchronous, one thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velt/ChangeJournal.h"
#include "velt/IPConfig.h"
#include "velt/RouteMsg.h"
#include "veltvpn/ConfigStack.h"

namespace velt {

class Logger;
class RoutingSocket;
class SCDynamicStore;

class ConfigRoutesOp final : public ConfigOp {
  public:
    // Reads the DHCP packet of an interface (IPConfig::getpacket in production).
    using DHCPPacketReader =
        std::function<std::optional<IPConfig::Table>(const std::string& interfaceName)>;

    // `server` is the VPN server's address, `gateway` the tunnel's gateway; `local` is not used.
    // Reads the old gateway ("Router") and the primary interface from `dynamicStore`, the DHCP
    // server ("server_identifier") from that interface's DHCP packet, and adds in this order: the
    // server /32 via the old gateway, 0.0.0.0/1 and 128.0.0.0/1 via `gateway`, and the DHCP
    // server /32 via the old gateway when known and not the old gateway itself.
    ConfigRoutesOp(SCDynamicStore& dynamicStore, const std::string& local,
                   const std::string& server, const std::string& gateway,
                   RoutingSocket& routingSocket, Logger& logger, DHCPPacketReader readDHCPPacket);

    // Keeps `route` when it is an add message (type 1).
    void addRoute(const std::optional<RouteMsg>& route);
    // Adds the route to `destination` via `gateway` with `netmask`. Each non-empty text becomes an
    // IPv4 (or IPv6) socket address with port 0; empty or absent ones are left out of the message.
    // False, with nothing added, when a text is not an address or the destination is missing.
    bool addRouteForDestination(const std::optional<std::string>& destination,
                                const std::optional<std::string>& gateway,
                                const std::optional<std::string>& netmask);

    // Records each route in `journal` (not owned; may be null) before it is sent, and marks it
    // undone when the kernel refused it or reverse() deleted it.
    void setJournal(ChangeJournal* journal) { journal_ = journal; }

    // Sends every kept message in order. Always true; routes not sent or refused are logged at
    // warning level.
    bool execute() override;
    // Sends the delete message of every route execute() had accepted, in the same order (a route
    // the kernel refused, for instance because it already existed, is not ours to delete). A
    // route the kernel already dropped (with the tunnel's interface) is not a failure. Always
    // true; failures are logged at warning level.
    bool reverse() override;

    const std::vector<RouteMsg>& routes() const { return routes_; }

  private:
    bool send(const RouteMsg& message, bool deletion);

    RoutingSocket& routingSocket_;
    Logger& logger_;
    std::vector<RouteMsg> routes_;
    std::vector<bool> accepted_;  // per route: the kernel took the add at the last execute()
    std::vector<ChangeJournal::Id> journalIds_;
    ChangeJournal* journal_ = nullptr;
};

}  // namespace velt
