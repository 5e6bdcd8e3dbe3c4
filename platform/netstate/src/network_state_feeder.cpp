/*
 * Reads the kernel's network state with three rtnetlink dumps and projects it into
 * configuration-store keys. readKernelNetworkState() sends the link, address and route dumps over
 * one socket through dump(), whose per-message callback feeds parseLink(), parseAddress() or
 * parseRoute() into one KernelNetworkState. NetworkStateFeeder::apply() builds every wanted key in
 * a map, removes managed keys missing from it, and then writes only values whose JSON text
 * differs, holding the global IPv4 key back to the end. KernelChangeMonitor is a separate
 * non-blocking socket that only signals that something changed; the caller then runs a fresh
 * refresh().
 */
#include "plat/network_state_feeder.h"

// glibc's net/if.h must come before the kernel headers.
#include <net/if.h>
#include <net/if_arp.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "plat/dynamic_store.h"
#include "plat/sc_schema.h"
#include "plat/wifi.h"

namespace plat {

namespace {

// Expects four bytes in network order, as rtnetlink attributes carry IPv4 addresses.
std::string ipv4Text(const void* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// Sends one dump request and hands every answer message to `handle`. Bounded: a dump that does
// not finish within 5 s, or that answers with an error, fails.
bool dump(int fd, std::uint16_t type, unsigned char family, std::uint32_t sequence,
          const std::function<void(const nlmsghdr*)>& handle, std::string* error) {
    // The request is a netlink header followed by an rtgenmsg naming the family. A zero-filled
    // sockaddr_nl, with pid 0, addresses the kernel.
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        if (error)
            *error = std::string("rtnetlink send: ") + std::strerror(errno);
        return false;
    }
    // One recv can return several messages. The loop keeps reading batches until NLMSG_DONE, an
    // error message, a failed recv or the deadline.
    alignas(nlmsghdr) char buffer[32768];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline is checked only between receives. With the 2 s receive timeout that
    // readKernelNetworkState sets, a silent kernel makes recv fail with an error rather than wait
    // out the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = std::string("rtnetlink receive: ") + std::strerror(errno);
            return false;
        }
        int remaining = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // Messages with another sequence number answer a different request and are skipped.
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                // The kernel reports a negative errno in nlmsgerr, hence the negation before
                // strerror.
                auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (error)
                    *error = std::string("rtnetlink: ") + std::strerror(-err->error);
                return false;
            }
            handle(header);
        }
    }
    if (error)
        *error = "rtnetlink dump timed out";
    return false;
}

// Links whose message carries no IFLA_IFNAME are dropped, so every listed link has a name.
void parseLink(const nlmsghdr* header, KernelNetworkState& state) {
    if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    KernelLink link;
    link.index = info->ifi_index;
    link.hardwareType = info->ifi_type;
    link.flags = info->ifi_flags;
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (auto* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == IFLA_IFNAME) {
            const char* data = static_cast<const char*>(RTA_DATA(attr));
            // strnlen bounds the name by the payload, so a name without a terminator is still cut
            // at the attribute's end.
            link.name.assign(data, strnlen(data, RTA_PAYLOAD(attr)));
        }
    }
    if (!link.name.empty())
        state.links.push_back(std::move(link));
}

// Only IPv4 addresses are kept, and attributes shorter than four bytes are ignored.
void parseAddress(const nlmsghdr* header, KernelNetworkState& state) {
    if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (info->ifa_family != AF_INET)
        return;
    std::optional<std::string> local, address;
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (auto* attr = IFA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (RTA_PAYLOAD(attr) < 4)
            continue;
        if (attr->rta_type == IFA_LOCAL)
            local = ipv4Text(RTA_DATA(attr));
        if (attr->rta_type == IFA_ADDRESS)
            address = ipv4Text(RTA_DATA(attr));
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    auto ours = local ? local : address;
    if (!ours)
        return;
    state.ipv4Addresses.push_back(
        {static_cast<int>(info->ifa_index), *ours, static_cast<int>(info->ifa_prefixlen)});
}

void parseRoute(const nlmsghdr* header, KernelNetworkState& state) {
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return;
    }
    auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination length of 0 marks a default route. Only unicast ones count, so blackhole or
    // unreachable defaults are skipped.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
        return;
    }
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, replaces it with the full
    // table id.
    std::uint32_t table = info->rtm_table;
    KernelRoute route;
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (auto* attr = RTM_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        auto payload = RTA_PAYLOAD(attr);
        switch (attr->rta_type) {
            case RTA_TABLE:
                if (payload >= 4)
                    std::memcpy(&table, RTA_DATA(attr), 4);
                break;
            case RTA_OIF:
                if (payload >= 4)
                    std::memcpy(&route.outputIndex, RTA_DATA(attr), 4);
                break;
            case RTA_GATEWAY:
                if (payload >= 4)
                    route.gateway = ipv4Text(RTA_DATA(attr));
                break;
            case RTA_PRIORITY:
                if (payload >= 4)
                    std::memcpy(&route.metric, RTA_DATA(attr), 4);
                break;
            case RTA_MULTIPATH:
                // The first next hop stands for the route.
                if (payload >= sizeof(rtnexthop) && route.outputIndex == 0) {
                    // Used only when no RTA_OIF came before this attribute. The hop's own length,
                    // capped at the payload, bounds the walk over its nested attributes, and a
                    // gateway is taken from among them.
                    auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
                    route.outputIndex = hop->rtnh_ifindex;
                    // Example: rtnh_len 16 minus RTNH_LENGTH(0), which is 8, leaves 8 bytes,
                    // exactly one RTA_GATEWAY attribute with its 4-byte address.
                    int hopLength =
                        static_cast<int>(std::min<std::size_t>(hop->rtnh_len, payload)) -
                        static_cast<int>(RTNH_LENGTH(0));
                    for (auto* sub = RTNH_DATA(hop); hopLength > 0 && RTA_OK(sub, hopLength);
                         sub = RTA_NEXT(sub, hopLength)) {
                        if (sub->rta_type == RTA_GATEWAY && RTA_PAYLOAD(sub) >= 4) {
                            route.gateway = ipv4Text(RTA_DATA(sub));
                        }
                    }
                }
                break;
            default:
                break;
        }
    }
    // Default routes of other tables, and routes with no output interface, are left out.
    if (table != RT_TABLE_MAIN || route.outputIndex == 0)
        return;
    state.defaultRoutes.push_back(route);
}

// FNV-1a over the bytes of the name, starting from the given seed, followed by a finalising mix.
// The same name and seed always give the same value.
std::uint64_t fnv1a(std::string_view text, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    // splitmix64's finaliser, so that similar names give unrelated ids.
    hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
    hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
    return hash ^ (hash >> 31);
}

// A name containing a slash is refused before the path is built, so the lookup stays under
// /sys/class/net.
bool sysfsWireless(const std::string& ifname) {
    struct stat st {};
    return ifname.find('/') == std::string::npos &&
           stat(("/sys/class/net/" + ifname + "/wireless").c_str(), &st) == 0;
}

// Concatenates the parts with no separator; callers supply the slashes.
std::string keyJoin(std::initializer_list<std::string_view> parts) {
    std::string key;
    for (auto part : parts)
        key += part;
    return key;
}

}  // namespace

// The strict comparison keeps the earlier of equal metrics, so metrics 100, 50, 50 pick the second
// route.
std::optional<KernelRoute> KernelNetworkState::primaryRoute() const {
    const KernelRoute* best = nullptr;
    for (const auto& route : defaultRoutes) {
        if (!best || route.metric < best->metric)
            best = &route;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

const KernelLink* KernelNetworkState::link(int index) const {
    for (const auto& link : links) {
        if (link.index == index)
            return &link;
    }
    return nullptr;
}

std::optional<KernelNetworkState> readKernelNetworkState(std::string* error) {
    // One socket serves all three dumps, and dump() tells their answers apart by sequence numbers
    // 1, 2 and 3.
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) {
        if (error)
            *error = std::string("rtnetlink socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    timeval timeout{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    KernelNetworkState state;
    // The dumps run in order and stop at the first failure, whose message stays in `error`.
    if (!dump(
            fd.get(), RTM_GETLINK, AF_UNSPEC, 1, [&](auto* h) { parseLink(h, state); }, error) ||
        !dump(
            fd.get(), RTM_GETADDR, AF_INET, 2, [&](auto* h) { parseAddress(h, state); }, error) ||
        !dump(
            fd.get(), RTM_GETROUTE, AF_INET, 3, [&](auto* h) { parseRoute(h, state); }, error)) {
        return std::nullopt;
    }
    // Sorting by index fixes the order of the interface list and of the non-primary services in
    // ServiceOrder.
    std::sort(state.links.begin(), state.links.end(),
              [](const KernelLink& a, const KernelLink& b) { return a.index < b.index; });
    return state;
}

std::string ipv4MaskForPrefix(int prefixLength) {
    // Out-of-range lengths are clamped. Zero is handled apart because shifting a 32-bit value by
    // 32 is undefined. Example: 24 gives 0xFFFFFF00, which htonl puts in network order for
    // inet_ntop, giving 255.255.255.0.
    prefixLength = std::clamp(prefixLength, 0, 32);
    std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    std::uint32_t network = htonl(mask);
    return ipv4Text(&network);
}

NetworkStateFeeder::NetworkStateFeeder(DynamicStore& store,
                                       std::function<bool(const std::string&)> isWireless)
    : store_(store), isWireless_(std::move(isWireless)) {}

std::string NetworkStateFeeder::serviceIDForInterface(std::string_view ifname) {
    // Two hashes of the name, the second seeded from the first, give 128 bits. high supplies the
    // first three groups (32, 16 and 16 bits). low supplies its top 16 bits and bottom 48 bits for
    // the last two groups. The 36 characters plus the terminator fit the 40-byte buffer.
    std::uint64_t high = fnv1a(ifname, 14695981039346656037ULL);
    std::uint64_t low = fnv1a(ifname, high ^ 0x9E3779B97F4A7C15ULL);
    char text[40];
    snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX",
             static_cast<unsigned long long>(high >> 32),
             static_cast<unsigned long long>((high >> 16) & 0xFFFF),
             static_cast<unsigned long long>(high & 0xFFFF),
             static_cast<unsigned long long>(low >> 48),
             static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

std::optional<std::vector<std::string>> NetworkStateFeeder::refresh(std::string* error) {
    auto state = readKernelNetworkState(error);
    if (!state)
        return std::nullopt;
    return apply(*state);
}

// Every wanted key is collected first in `desired`, which the removal and write passes below
// compare against the store.
std::vector<std::string> NetworkStateFeeder::apply(const KernelNetworkState& state) {
    std::vector<std::string> changed;
    std::map<std::string, Value> desired;

    std::set<std::string> wireless;
    // A given isWireless replaces both default sources. Otherwise a link counts as wireless when
    // the simulation lists it or sysfs has a wireless entry for it.
    if (isWireless_) {
        for (const auto& link : state.links) {
            if (isWireless_(link.name))
                wireless.insert(link.name);
        }
    } else {
        if (auto listed = store_.copyValue(wifiInterfacesKey())) {
            if (const Value* names = listed->find("Interfaces"); names && names->asArray()) {
                for (const auto& name : *names->asArray()) {
                    if (name.asString())
                        wireless.insert(*name.asString());
                }
            }
        }
        for (const auto& link : state.links) {
            if (sysfsWireless(link.name))
                wireless.insert(link.name);
        }
    }

    const std::string stateDomain = std::string(kSCDynamicStoreDomainState);
    const std::string setup = std::string(kSCDynamicStoreDomainSetup);

    Value::Array names;
    for (const auto& link : state.links)
        names.emplace_back(link.name);
    // Every link is listed here, loopback included, in index order.
    desired[stateDomain + "/Network/Interface"] =
        Value(Value::Dict{{std::string(kSCPropNetInterfaces), Value(std::move(names))}});

    for (const auto& link : state.links) {
        Value::Array addresses, masks;
        for (const auto& address : state.ipv4Addresses) {
            if (address.index != link.index)
                continue;
            addresses.emplace_back(address.address);
            masks.emplace_back(ipv4MaskForPrefix(address.prefixLength));
        }
        // Links with no IPv4 address, and names that do not make a valid key, get no IPv4 key, so
        // the removal pass deletes any earlier one.
        if (!addresses.empty() &&
            DynamicStore::isValidKey(stateDomain + "/Network/Interface/" + link.name + "/IPv4")) {
            desired[keyJoin({stateDomain, "/Network/Interface/", link.name, "/", kSCEntNetIPv4})] =
                Value(
                    Value::Dict{{std::string(kSCPropNetIPv4Addresses), Value(std::move(addresses))},
                                {std::string(kSCPropNetIPv4SubnetMasks), Value(std::move(masks))}});
        }
    }

    // When the default route's output index matches no listed link, there is no primary: no global
    // State entity and nothing put first in the order.
    auto primary = state.primaryRoute();
    const KernelLink* primaryLink = primary ? state.link(primary->outputIndex) : nullptr;
    std::vector<std::string> order;
    if (primaryLink)
        order.push_back(serviceIDForInterface(primaryLink->name));
    for (const auto& link : state.links) {
        // Loopback links, recognised by hardware type or by flag, get no service and no place in
        // the order.
        if (link.hardwareType == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK))
            continue;
        std::string id = serviceIDForInterface(link.name);
        // The primary's id was already put first, so it is skipped here and appears once.
        if (!primaryLink || link.index != primaryLink->index)
            order.push_back(id);
        Value::Dict entity{{std::string(kSCPropNetInterfaceDeviceName), Value(link.name)}};
        // Only Ethernet links get Hardware, set to AirPort when the wireless set holds the name.
        // PPP links get just a Type, and other links only their DeviceName.
        if (link.hardwareType == ARPHRD_ETHER) {
            entity[std::string(kSCPropNetInterfaceHardware)] =
                Value(wireless.count(link.name) ? std::string(kSCEntNetAirPort)
                                                : std::string(kSCValNetInterfaceTypeEthernet));
            entity[std::string(kSCPropNetInterfaceType)] =
                Value(std::string(kSCValNetInterfaceTypeEthernet));
        } else if (link.hardwareType == ARPHRD_PPP) {
            entity[std::string(kSCPropNetInterfaceType)] =
                Value(std::string(kSCValNetInterfaceTypePPP));
        }
        desired[keyJoin({setup, "/Network/Service/", id, "/", kSCEntNetInterface})] =
            Value(std::move(entity));
    }
    if (primaryLink) {
        Value::Dict global{
            {std::string(kSCDynamicStorePropNetPrimaryInterface), Value(primaryLink->name)},
            {std::string(kSCDynamicStorePropNetPrimaryService),
             Value(serviceIDForInterface(primaryLink->name))}};
        // Router is set only when the chosen route has a gateway.
        if (primary->gateway)
            global[std::string(kSCPropNetIPv4Router)] = Value(*primary->gateway);
        desired[stateDomain + "/Network/Global/IPv4"] = Value(std::move(global));
    }
    Value::Array orderValues(order.begin(), order.end());
    // ServiceOrder is always written, and it is empty when there is neither a primary nor any
    // non-loopback link.
    desired[setup + "/Network/Global/IPv4"] =
        Value(Value::Dict{{std::string(kSCPropNetServiceOrder), Value(std::move(orderValues))}});

    // Remove what the kernel no longer has, among the keys this feeder manages.
    std::vector<std::string> managed = {stateDomain + "/Network/Global/IPv4"};  // first
    // The key patterns match the shapes this feeder writes, so a listed key absent from `desired`
    // belongs to an interface or service that is gone.
    for (auto& key : store_.copyKeyList("^State:/Network/Interface/[^/]+/IPv4$")) {
        managed.push_back(std::move(key));
    }
    for (auto& key : store_.copyKeyList("^Setup:/Network/Service/[^/]+/Interface$")) {
        managed.push_back(std::move(key));
    }
    for (const auto& key : managed) {
        // A key is removed only when it exists, and it counts as changed only when the removal
        // succeeds. The global key is first in `managed`, so without a default route it goes
        // before any other key.
        if (!desired.count(key) && store_.copyValue(key) && store_.removeValue(key)) {
            changed.push_back(key);
        }
    }
    // The primary network's entity goes last: a watcher that reads the primary interface's
    // entities when it changes must find them already written. (Without a default route it was
    // removed first, above.)
    const std::string globalKey = stateDomain + "/Network/Global/IPv4";
    auto write = [&](const std::string& key, const Value& value) {
        auto current = store_.copyValue(key);
        // Values are compared by their JSON text, so an unchanged value is not rewritten and does
        // not appear in `changed`.
        if (current && toJson(*current) == toJson(value))
            return;
        if (store_.setValue(key, value))
            changed.push_back(key);
    };
    // `desired` is an ordered map, so the other keys are written in key order.
    for (const auto& [key, value] : desired) {
        if (key != globalKey)
            write(key, value);
    }
    if (auto global = desired.find(globalKey); global != desired.end())
        write(global->first, global->second);
    return changed;
}

KernelChangeMonitor::KernelChangeMonitor() {
    // Non-blocking, so drain() returns once the queue is empty instead of waiting.
    fd_.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd_)
        return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // A failed bind closes the socket, leaving isOpen() false and drain() answering false.
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        fd_.reset();
}

bool KernelChangeMonitor::drain() {
    if (!fd_)
        return false;
    bool any = false;
    alignas(nlmsghdr) char buffer[16384];
    // At most 256 reads happen per call, so a steady stream of changes cannot hold the caller
    // here. Anything left keeps the descriptor readable for the next call.
    for (int round = 0; round < 256; ++round) {
        ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            any = true;  // overrun: something changed, we do not know what
            continue;
        }
        // Any other error, including EAGAIN on an empty non-blocking socket, or a zero-length read
        // ends the loop.
        if (n <= 0)
            break;
        any = true;
    }
    return any;
}

}  // namespace plat
