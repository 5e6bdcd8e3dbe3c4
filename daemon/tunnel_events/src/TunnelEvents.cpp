/*
 * Handles the OpenVPN plug-in's up and down reports: sets the tunnel state, adds or deletes a
 * route through the old default gateway for each routing exception, and hands the tunnel's proxies
 * to the proxy manager. Every route goes through sendRoute, which sends one message, waits for the
 * kernel's echo and keeps one journal record per installed exception in journalIds_. On up the
 * proxies dict is never empty, so the proxy manager prefers it over the local proxy until down
 * clears it.
 */
#include "veltd/TunnelEvents.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "plat/sc_schema.h"
#include "plat/value.h"
#include "velt/Logger.h"
#include "velt/RouteMsg.h"
#include "velt/RoutingSocket.h"
#include "veltd/ParameterValidation.h"

namespace velt {

namespace {

const std::string* lookup(const std::map<std::string, std::string>& environment,
                          const std::string& name) {
    auto it = environment.find(name);
    // Points into the map; null when the name is absent.
    return it == environment.end() ? nullptr : &it->second;
}

}  // namespace

TunnelEvents::TunnelEvents(Dependencies dependencies)
    : deps_(std::move(dependencies)), log_(deps_.logger ? *deps_.logger : Logger::veltD()) {}

void TunnelEvents::pluginServerUp(const std::vector<std::string>&,
                                  const std::map<std::string, std::string>& environment) {
    owner_.check("pluginServerUp");
    log_.notice("veltd received openvpn plugin up message.");
    connected_ = true;
    // Reset first so an earlier up's gateway is never reused when this environment lacks
    // route_net_gateway.
    defaultGateway_.reset();
    if (const auto* gateway = lookup(environment, "route_net_gateway")) {
        defaultGateway_ = dataWithInet4SockaddrHost(*gateway, 0);
    }
    // Must follow the gateway lookup, since every add message carries defaultGateway_.
    installRoutingExceptions(routingExceptions_);
    installProxiesFromEnvironment(environment);
    if (deps_.afterUp) {
        deps_.afterUp();
    }
}

void TunnelEvents::pluginServerDown(const std::vector<std::string>&,
                                    const std::map<std::string, std::string>&) {
    owner_.check("pluginServerDown");
    log_.notice("veltd received openvpn plugin down message.");
    connected_ = false;
    defaultGateway_.reset();
    // The gateway is already forgotten, so delete messages carry none.
    uninstallRoutingExceptions(routingExceptions_);
    uninstallProxies();
    if (deps_.afterDown) {
        deps_.afterDown();
    }
}

void TunnelEvents::setRoutingExceptions(std::set<std::string> exceptions) {
    owner_.check("setRoutingExceptions");
    // New members are added before withdrawn ones are removed; while disconnected only the set
    // changes, and the next up installs it whole.
    if (connected_) {
        for (const auto& cidr : exceptions) {
            if (routingExceptions_.count(cidr) == 0) {
                installRoutingException(cidr);
            }
        }
        for (const auto& cidr : routingExceptions_) {
            if (exceptions.count(cidr) == 0) {
                uninstallRoutingException(cidr);
            }
        }
    }
    routingExceptions_ = std::move(exceptions);
}

void TunnelEvents::installRoutingExceptions(const std::set<std::string>& exceptions) {
    for (const auto& cidr : exceptions) {
        installRoutingException(cidr);
    }
}

void TunnelEvents::uninstallRoutingExceptions(const std::set<std::string>& exceptions) {
    for (const auto& cidr : exceptions) {
        uninstallRoutingException(cidr);
    }
}

bool TunnelEvents::installRoutingException(const std::string& cidr) {
    owner_.check("installRoutingException");
    return sendRoute(cidr, true);
}

bool TunnelEvents::uninstallRoutingException(const std::string& cidr) {
    owner_.check("uninstallRoutingException");
    return sendRoute(cidr, false);
}

bool TunnelEvents::sendRoute(const std::string& cidr, bool add) {
    SockaddrData netmask;
    auto destination = dataWithInet4SockaddrCidr(cidr, &netmask);
    // Text that is not IPv4 CIDR, or a missing routing socket, counts as success without sending.
    if (!destination || !deps_.routingSocket) {
        return true;
    }
    const RouteMsg message =
        add ? RouteMsg::addRouteForDestination(*destination, defaultGateway_, netmask)
            : RouteMsg::deleteRouteForDestination(*destination, defaultGateway_, netmask);
    ChangeJournal::Id id = 0;
    // Only adds open a record; a delete closes the add's record instead.
    if (add && deps_.journal) {
        id = deps_.journal->begin(ChangeJournal::routeChange(message));
    }
    const auto echo = deps_.routingSocket->sendMessageAndWait(message);
    const int error = echo ? RouteMsg(*echo).rtm_errno() : EIO;
    // ESRCH on delete means the route is already gone and counts as success.
    const bool gone = !add && error == ESRCH;
    if (error != 0 && !gone) {
        log_.warning("Routing exception {} {}: {}", cidr, add ? "refused" : "not removed",
                     echo ? std::strerror(error) : "not sent");
    }
    if (deps_.journal) {
        // A good add closes the cidr's earlier record and keeps the new one; a refused add closes
        // its own; a good or gone delete closes and forgets the record; a failed delete leaves it
        // open.
        if (add && error == 0) {
            deps_.journal->end(journalIds_[cidr]);
            journalIds_[cidr] = id;
        } else if (add) {
            deps_.journal->end(id);
        } else if (error == 0 || gone) {
            deps_.journal->end(journalIds_[cidr]);
            journalIds_.erase(cidr);
        }
    }
    return error == 0 || gone;
}

void TunnelEvents::installProxiesFromEnvironment(
    const std::map<std::string, std::string>& environment) {
    owner_.check("installProxiesFromEnvironment");
    // Every proxy starts disabled; only HTTP may be turned on below.
    plat::Value::Dict proxies{{std::string(plat::kSCPropNetProxiesHTTPSEnable), plat::Value(0)},
                              {std::string(plat::kSCPropNetProxiesFTPEnable), plat::Value(0)},
                              {std::string(plat::kSCPropNetProxiesSOCKSEnable), plat::Value(0)},
                              {std::string(plat::kSCPropNetProxiesHTTPEnable), plat::Value(0)}};
    bool useHTTPProxy = false;
    if (deps_.useHTTPProxy) {
        try {
            useHTTPProxy = deps_.useHTTPProxy();
        } catch (const std::exception& e) {
            log_.warning("Could not read UseHTTPProxy: {}", e.what());
        }
    }
    if (useHTTPProxy) {
        const auto* host = lookup(environment, "OPENVPN_http_proxy_host");
        const auto* portText = lookup(environment, "OPENVPN_http_proxy_port");
        // "8080" gives 8080; "0", "65536" and "80a" are refused and logged.
        const auto port = portText ? parseProxyPort(*portText) : std::nullopt;
        if (portText && !port) {
            log_.warning("Ignoring the tunnel's HTTP proxy: bad port \"{}\"", *portText);
        }
        // The server's text goes into the system's proxy settings: a host name or address only.
        const bool goodHost = host && validation::isValidHost(*host);
        if (host && !goodHost) {
            log_.warning("Ignoring the tunnel's HTTP proxy: \"{}\" is not a host name or address",
                         *host);
        }
        if (goodHost && port) {
            proxies[std::string(plat::kSCPropNetProxiesHTTPEnable)] = plat::Value(1);
            proxies[std::string(plat::kSCPropNetProxiesHTTPProxy)] = plat::Value(*host);
            proxies[std::string(plat::kSCPropNetProxiesHTTPPort)] = plat::Value(int{*port});
        }
    }
    if (deps_.proxyManager) {
        deps_.proxyManager->setTunnelProxies(proxies);
    }
}

void TunnelEvents::uninstallProxies() {
    owner_.check("uninstallProxies");
    if (deps_.proxyManager) {
        deps_.proxyManager->clearProxies();
    }
}

std::optional<std::uint16_t> TunnelEvents::parseProxyPort(const std::string& text) {
    // At most five digits keep value at or below 99999, so it cannot overflow; leading zeros pass,
    // so "00080" gives 80.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches 0 and five-digit values above 65535 such as "70000".
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace velt
