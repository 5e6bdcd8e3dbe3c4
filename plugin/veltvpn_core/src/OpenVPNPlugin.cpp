/*
 * Handles the VPN client's plug-in events. On up it configures the tunnel interface and pushes
 * IPv6, route and DNS operations onto a ConfigStack; on down it pops and reverses them. After
 * every event it sends a report datagram to the Unix socket named in the environment. Settings
 * come from the event's argv and from name=value entries in envp, read by valueForKey. The stack
 * operations record their changes in a change journal created on the first up event. The logger,
 * routing socket, DHCP reader and interface factory come from Services when given, and from
 * built-in defaults otherwise.
 */
#include "veltvpn/OpenVPNPlugin.h"

#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "plat/netlink_route_backend.h"
#include "plat/notification_center.h"
#include "plat/text.h"
#include "velt/ChangeJournal.h"
#include "velt/IPConfig.h"
#include "velt/Logger.h"
#include "velt/PluginReport.h"
#include "velt/RoutingSocket.h"
#include "velt/SCDynamicStore.h"
#include "veltvpn/ConfigDNSOp.h"
#include "veltvpn/ConfigIPv6Op.h"
#include "veltvpn/ConfigStack.h"
#include "veltvpn/IFConfig.h"

namespace velt {

namespace {

// Group 1 captures everything after "DNS " up to the end of the entry.
constexpr const char* kDNSOptionPattern = "^foreign_option_[[:digit:]]+=dhcp-option DNS (.*)$";

// The leading decimal integer of a text, as a property-list reader takes it (white space, a
// sign, digits; 0 when there is none).
int intValue(std::string_view text) {
    // Example: " +42abc" gives 42, "-5" gives -5, "abc" gives 0, and "3000000000" gives 0 because
    // it does not fit an int32. from_chars leaves value at 0 when it finds no digits.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    long long value = 0;
    std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (value > INT32_MAX || value < INT32_MIN)
        return 0;
    return static_cast<int>(value);
}

std::optional<std::int32_t> strictDecimal(std::string_view text) {
    std::int32_t value = 0;
    // Example: "1500" gives 1500, while "", "1500 ", "+1500" and any value beyond int32 give
    // nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// N of a "foreign_option_N=..." entry; the largest number when N does not fit.
std::uint64_t optionNumber(std::string_view entry) {
    constexpr std::string_view kPrefix = "foreign_option_";
    std::uint64_t number = 0;
    // The entry is taken to start with the prefix, which holds for entries matched by
    // kDNSOptionPattern. Example: "foreign_option_12=..." gives 12; an over-long number gives
    // UINT64_MAX and sorts last.
    const char* first = entry.data() + kPrefix.size();
    const auto [end, ec] = std::from_chars(first, entry.data() + entry.size(), number);
    return ec == std::errc() ? number : UINT64_MAX;
}

std::unique_ptr<RoutingSocket> makeRoutingSocket(const OpenVPNPlugin::Services& services,
                                                 Logger& logger) {
    // When a routing socket is injected, no own socket is made, and routingSocket_ then refers to
    // the injected one.
    if (services.routingSocket)
        return nullptr;
    // No run loop: the plug-in only sends, and takes the kernel's answers synchronously.
    return std::make_unique<RoutingSocket>(std::make_unique<plat::NetlinkRouteBackend>(), nullptr,
                                           plat::NotificationCenter::defaultCenter(), logger);
}

}  // namespace

OpenVPNPlugin::OpenVPNPlugin(const Strings& /*argv*/, const Strings& envp, Services services)
    : logger_(services.logger ? *services.logger : Logger::veltVPN()),
      storeOptions_(services.storeOptions),
      ownRoutingSocket_(makeRoutingSocket(services, logger_)),
      routingSocket_(services.routingSocket ? *services.routingSocket : *ownRoutingSocket_),
      readDHCPPacket_(services.readDHCPPacket
                          ? std::move(services.readDHCPPacket)
                          : [](const std::string& name) { return IPConfig::getpacket(name); }),
      makeIFConfig_(
          services.makeIFConfig
              ? std::move(services.makeIFConfig)
              : [](const std::string& name) { return IFConfig::initWithInterfaceName(name); }),
      dynamicStore_(std::make_unique<SCDynamicStore>("com.orvale.velt", nullptr,
                                                     std::move(services.storeOptions))),
      configStack_(std::make_unique<ConfigStack>()),
      journalFolder_(services.journalFolder.empty() ? ChangeJournal::defaultFolder()
                                                    : services.journalFolder) {
    // Only a nonzero parsed uid is passed to the logger.
    if (const auto uid = valueForKey("velt_logging_uid", envp)) {
        if (const int value = intValue(*uid); value != 0)
            logger_.setIntValue(value, "ReadUID");
    }
    logger_.debug("Logging initialized in veltvpn.so");

    // The report socket's send buffer is sized from kMaxReportSize, the same cap postPluginFunc
    // enforces on each report.
    pluginServerSock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (pluginServerSock_) {
        const int size = static_cast<int>(kMaxReportSize);
        ::setsockopt(pluginServerSock_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

OpenVPNPlugin::~OpenVPNPlugin() = default;

int OpenVPNPlugin::handleEvent(int type, const Strings& argv, const Strings& envp) {
    int result;
    switch (type) {
        case kEventUp:
            result = upWithArgs(argv, envp);
            break;
        case kEventDown:
            result = downWithArgs(argv, envp);
            break;
        case kEventTLSVerify:
            result = tlsVerifyWithArgs(argv, envp);
            break;
        default:
            // Unknown event types return 1 but are still reported below.
            result = 1;
            break;
    }
    // A report is sent for every event and carries the result returned to the caller; a failed
    // send does not change that result.
    postPluginFunc(type, argv, envp, result);
    return result;
}

int OpenVPNPlugin::upWithArgs(const Strings& argv, const Strings& envp) {
    // OpenVPN has detached by now: the journal is named after the process that stays.
    if (!journal_) {
        // On the first up event only, journals that earlier processes left under the "openvpn."
        // prefix are passed to recoverDeadJournals before this process opens its own.
        ChangeJournal::recoverDeadJournals(
            journalFolder_, "openvpn.",
            {&routingSocket_, &dynamicStore_->store(), nullptr, &logger_});
        journal_ = std::make_unique<ChangeJournal>(
            journalFolder_, "openvpn." + std::to_string(::getpid()), logger_);
    }
    const char* failure = nullptr;
    // The steps run in a fixed order and stop at the first failure. Interface setup is not on the
    // stack, so it is never undone. pushOperation fails on a null operation, so a missing
    // trusted_ip or route_vpn_gateway fails the routes step, and an environment without DNS
    // servers fails the DNS step.
    if (!configureInterface(argv, envp))
        failure = "interface";
    else if (!configStack_->pushOperation(ipv6ConfigOp()))
        failure = "IPv6";
    else if (!configStack_->pushOperation(routesConfigOp(envp)))
        failure = "routes";
    else if (!configStack_->pushOperation(dnsConfigOp(envp)))
        failure = "DNS";
    if (!failure)
        return 0;
    logger_.error("Tunnel up failed at the {} step; undoing it", failure);
    // Reverses whatever was pushed, newest first, and then removes the journal when it is empty.
    configStack_->popAllOperations();
    journal_->removeIfEmpty();
    return 1;
}

int OpenVPNPlugin::downWithArgs(const Strings& /*argv*/, const Strings& /*envp*/) {
    // Returns 1 if any operation failed to reverse; every operation is still attempted.
    const bool undone = configStack_->popAllOperations();
    if (journal_)
        journal_->removeIfEmpty();
    return undone ? 0 : 1;
}

int OpenVPNPlugin::tlsVerifyWithArgs(const Strings& /*argv*/, const Strings& /*envp*/) {
    return 0;
}

plat::Value OpenVPNPlugin::jsonablePluginFunc(int type, const Strings& argv, const Strings& envp,
                                              std::optional<int> result) {
    return pluginreport::toValue(pluginreport::fromOpenVPN(type, argv, envp, result));
}

bool OpenVPNPlugin::postPluginFunc(int type, const Strings& argv, const Strings& envp,
                                   std::optional<int> result) {
    const std::string report =
        pluginreport::encode(pluginreport::fromOpenVPN(type, argv, envp, result));
    // kServerVariable names the envp entry that holds the report socket path. Each check below
    // maps its failure to an errno value that is logged.
    const std::optional<std::string> path = valueForKey(pluginreport::kServerVariable, envp);
    int error = 0;
    if (!path) {
        error = EINVAL;
    } else if (const auto address = dataWithUnixSockaddr(*path); !address) {
        error = ENAMETOOLONG;
    } else if (const auto native = toLinux(*address); !native) {
        error = EINVAL;
    } else if (report.size() > kMaxReportSize) {
        // Linux would take a datagram up to twice the requested buffer; the limit is the report's.
        error = EMSGSIZE;
    } else if (::sendto(pluginServerSock_.get(), report.data(), report.size(), MSG_NOSIGNAL,
                        native->get(), native->length) < 0) {
        error = errno;
    } else {
        return true;
    }
    // Every failure path ends here and returns false.
    logger_.error("Error sending func to plugin server {}: {} ({})\n", path.value_or("(null)"),
                  error, std::strerror(error));
    return false;
}

bool OpenVPNPlugin::configureInterface(const Strings& argv, const Strings& envp) {
    // argv[1] is the device name, argv[2] the MTU, argv[4] the local address, and argv[5] the peer
    // address or netmask; fewer than six entries fail.
    if (argv.size() < 6)
        return false;
    const auto mtu = strictDecimal(argv[2]);
    if (!mtu)
        return false;
    const std::unique_ptr<IFConfig> config = makeIFConfig_(argv[1]);
    if (!config)
        return false;
    // The result is ignored, so an interface with no IPv4 address (EADDRNOTAVAIL) or a failed
    // deletion does not stop setup.
    config->deleteAddress();
    if (config->setMTU(*mtu) != 0)
        return false;
    const bool subnet =
        !valueForKey("ifconfig_remote", envp) && valueForKey("ifconfig_netmask", envp).has_value();
    const int added = subnet ? config->setAddress(argv[4], std::nullopt, argv[5])
                             : config->setAddress(argv[4], argv[5], std::string("255.255.255.255"));
    if (added != 0)
        return false;
    // Sets only bit 0 of the interface flags and leaves the others unchanged.
    return config->setFlags(1, 1) == 0;
}

std::unique_ptr<ConfigOp> OpenVPNPlugin::ipv6ConfigOp() {
    auto operation = std::make_unique<ConfigIPv6Op>(*dynamicStore_, logger_);
    operation->setJournal(journal_.get());
    return operation;
}

std::unique_ptr<ConfigRoutesOp> OpenVPNPlugin::routesConfigOp(const Strings& envp) {
    const auto local = valueForKey("ifconfig_local", envp);
    const auto server = valueForKey("trusted_ip", envp);
    const auto gateway = valueForKey("route_vpn_gateway", envp);
    if (!server || !gateway)
        return nullptr;
    auto operation =
        std::make_unique<ConfigRoutesOp>(*dynamicStore_, local.value_or(""), *server, *gateway,
                                         routingSocket_, logger_, readDHCPPacket_);
    operation->setJournal(journal_.get());
    // Pushed routes are queued after the constructor's fixed routes and before the DNS host
    // routes, and execute sends them in that order.
    enumerateEnv(envp, [&](const RouteMsg& route) { operation->addRoute(route); });
    for (const std::string& dnsServer : dnsServersFromEnvironment(envp)) {
        // A DNS server other than the tunnel gateway gets a host route through that gateway.
        if (dnsServer != *gateway)
            operation->addRouteForDestination(dnsServer, *gateway, "255.255.255.255");
    }
    return operation;
}

std::unique_ptr<ConfigDNSOp> OpenVPNPlugin::dnsConfigOp(const Strings& envp) {
    Strings servers = dnsServersFromEnvironment(envp);
    if (servers.empty())
        return nullptr;
    auto operation = std::make_unique<ConfigDNSOp>(std::move(servers), logger_, storeOptions_);
    operation->setJournal(journal_.get());
    return operation;
}

std::optional<std::string> OpenVPNPlugin::valueForKey(std::string_view name, const Strings& envp) {
    for (const std::string& entry : envp) {
        // The name must be followed directly by '=', so "trusted_ip" does not match
        // "trusted_ip6=...". The first match wins, and "name=" gives an empty string.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<SockaddrData> OpenVPNPlugin::sockaddrForKey(std::string_view name,
                                                          const Strings& envp) {
    const auto value = valueForKey(name, envp);
    if (!value)
        return std::nullopt;
    return dataWithInetSockaddrHost(*value, 0);
}

std::optional<RouteMsg> OpenVPNPlugin::routeNumber(int n, const Strings& envp) {
    const std::string suffix = std::to_string(n);
    auto network = sockaddrForKey("route_network_" + suffix, envp);
    auto netmask = sockaddrForKey("route_netmask_" + suffix, envp);
    auto gateway = sockaddrForKey("route_gateway_" + suffix, envp);
    // A route needs all three entries, each holding a parsable address; otherwise the result is
    // nullopt.
    if (!network || !netmask || !gateway)
        return std::nullopt;
    return RouteMsg::addRouteForDestination(std::move(*network), std::move(gateway),
                                            std::move(netmask));
}

void OpenVPNPlugin::enumerateEnv(const Strings& envp,
                                 const std::function<void(const RouteMsg&)>& block) {
    // OpenVPN numbers pushed routes from 1 and caps them well below this bound.
    for (int n = 1; n < 65536; ++n) {
        const auto route = routeNumber(n, envp);
        if (!route)
            return;
        block(*route);
    }
}

OpenVPNPlugin::Strings OpenVPNPlugin::dnsServersFromEnvironment(const Strings& envp) {
    // OpenVPN lists its environment newest first, so the servers are ordered by their option
    // number (the order the server pushed them), not by their place in the list.
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    Strings servers;
    regex_t expression;
    // A failed compile is logged and yields no servers, which then fails the DNS step in
    // upWithArgs.
    if (const int status = ::regcomp(&expression, kDNSOptionPattern, REG_EXTENDED); status != 0) {
        char text[256];
        ::regerror(status, &expression, text, sizeof text);
        logger_.error("{}\n", text);
        return servers;
    }
    for (const std::string& entry : envp) {
        regmatch_t matches[2];
        const int status = ::regexec(&expression, entry.c_str(), 2, matches, 0);
        if (status == REG_NOMATCH)
            continue;
        if (status != 0) {
            char text[256];
            ::regerror(status, &expression, text, sizeof text);
            logger_.error("{}\n", text);
            continue;
        }
        // An unmatched group 1 is skipped, and captured text that is not valid UTF-8 is dropped.
        if (matches[1].rm_so < 0)
            continue;
        std::string server =
            entry.substr(static_cast<std::size_t>(matches[1].rm_so),
                         static_cast<std::size_t>(matches[1].rm_eo - matches[1].rm_so));
        if (plat::isValidUtf8(server))
            numbered.emplace_back(optionNumber(entry), std::move(server));
    }
    ::regfree(&expression);
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, server] : numbered)
        servers.push_back(std::move(server));
    return servers;
}

}  // namespace velt
