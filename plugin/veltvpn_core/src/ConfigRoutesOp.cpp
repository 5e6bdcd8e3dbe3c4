/*
 * Builds a set of IPv4 routes at construction, adds them to the kernel through the routing socket
 * on execute, and deletes the accepted ones on reverse. routes_, accepted_ and journalIds_ are
 * parallel vectors that addRoute extends together and later code indexes together. The constructor
 * derives its fixed routes from the dynamic store's current gateway and primary interface, and
 * from a DHCP server identifier. More routes may be queued with addRoute before execute.
 */
#include "veltvpn/ConfigRoutesOp.h"

#include <cerrno>
#include <cstring>

#include "velt/Logger.h"
#include "velt/RoutingSocket.h"
#include "velt/SCDynamicStore.h"
#include "velt/sockaddr_blob.h"

namespace velt {

namespace {

constexpr const char* kHostNetmask = "255.255.255.255";
constexpr const char* kHalfNetmask = "128.0.0.0";

// An absent or empty text is "no address"; anything else must parse.
bool addressOf(const std::optional<std::string>& text, std::optional<SockaddrData>* out) {
    if (!text || text->empty()) {
        out->reset();
        return true;
    }
    *out = dataWithInetSockaddrHost(*text, 0);
    return out->has_value();
}

}  // namespace

ConfigRoutesOp::ConfigRoutesOp(SCDynamicStore& dynamicStore, const std::string& /*local*/,
                               const std::string& server, const std::string& gateway,
                               RoutingSocket& routingSocket, Logger& logger,
                               DHCPPacketReader readDHCPPacket)
    : routingSocket_(routingSocket), logger_(logger) {
    const std::optional<std::string> oldGateway = dynamicStore.gatewayIP();
    const std::optional<std::string> primaryInterface = dynamicStore.primaryInterface();

    std::optional<std::string> dhcpServer;
    if (primaryInterface && readDHCPPacket) {
        if (const auto packet = readDHCPPacket(*primaryInterface)) {
            if (const auto found = packet->find("server_identifier"); found != packet->end())
                dhcpServer = found->second;
        }
    }
    logger_.info("DHCP address is {}", dhcpServer.value_or("(null)"));

    // The VPN server keeps a host route through the old gateway. The two /1 halves through the
    // tunnel gateway cover the whole IPv4 space with routes more specific than a default route.
    addRouteForDestination(server, oldGateway, kHostNetmask);
    addRouteForDestination("0.0.0.0", gateway, kHalfNetmask);
    addRouteForDestination("128.0.0.0", gateway, kHalfNetmask);
    // A DHCP server found in the primary interface's DHCP packet gets its own host route through
    // the old gateway, unless it is that gateway.
    if (dhcpServer && dhcpServer != oldGateway)
        addRouteForDestination(dhcpServer, oldGateway, kHostNetmask);
}

void ConfigRoutesOp::addRoute(const std::optional<RouteMsg>& route) {
    // Only route messages of type 1 are queued; any other message, or none, is dropped silently.
    if (route && route->rtm_type() == 1) {
        routes_.push_back(*route);
        accepted_.push_back(false);
        journalIds_.push_back(0);
    }
}

bool ConfigRoutesOp::addRouteForDestination(const std::optional<std::string>& destination,
                                            const std::optional<std::string>& gateway,
                                            const std::optional<std::string>& netmask) {
    std::optional<SockaddrData> destinationData, gatewayData, netmaskData;
    // The destination must be present and must parse; gateway and netmask may be absent or empty,
    // which leaves them out of the message.
    if (!addressOf(destination, &destinationData) || !destinationData ||
        !addressOf(gateway, &gatewayData) || !addressOf(netmask, &netmaskData)) {
        logger_.warning("Route not added: {} via {} mask {}", destination.value_or("(null)"),
                        gateway.value_or("(null)"), netmask.value_or("(null)"));
        return false;
    }
    addRoute(RouteMsg::addRouteForDestination(std::move(*destinationData), std::move(gatewayData),
                                              std::move(netmaskData)));
    return true;
}

bool ConfigRoutesOp::send(const RouteMsg& message, bool deletion) {
    const auto echo = routingSocket_.sendMessageAndWait(message);
    if (!echo) {
        logger_.warning("Route message not sent: {}", message.description());
        return false;
    }
    const RouteMsg answer(*echo);
    // On deletion, ESRCH means the route no longer exists, which counts as success.
    if (deletion && answer.rtm_errno() == ESRCH) {
        logger_.debug("Route already gone: {}", message.description());
        return true;
    }
    if (answer.rtm_errno() != 0) {
        logger_.warning("Route refused: {}: {}", message.description(),
                        std::strerror(answer.rtm_errno()));
        return false;
    }
    return true;
}

bool ConfigRoutesOp::execute() {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const auto id = journal_ ? journal_->begin(ChangeJournal::routeChange(routes_[i])) : 0;
        // A refused route is never reverted later, and its journal entry is closed at once.
        // execute still returns true, so refusals never make pushOperation fail.
        accepted_[i] = send(routes_[i], false);
        if (accepted_[i]) {
            journalIds_[i] = id;
        } else if (journal_) {
            journal_->end(id);
        }
    }
    return true;
}

bool ConfigRoutesOp::reverse() {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (!accepted_[i])
            continue;
        // The journal entry is closed only when the deletion was sent and accepted. accepted_ is
        // cleared in every case, so a repeated reverse skips the route.
        if (const auto deletion = routes_[i].deleteMsg();
            deletion && send(*deletion, true) && journal_)
            journal_->end(journalIds_[i]);
        accepted_[i] = false;
    }
    return true;
}

}  // namespace velt
