/*
 * Builds link-layer address entries byte by byte, produces them from the system's interface list,
 * and finds the default-route interface. makeLinkLayerAddress() lays out the header and then the
 * name, address and selector bytes. systemLinkLayerAddresses() feeds it each AF_PACKET entry of
 * getifaddrs(), mapping the hardware type through linkTypeOf(). defaultRouteInterface() reads the
 * whole kernel state through readKernelNetworkState() on each call.
 */
#include "plat/link_layer.h"

// glibc's net/if.h must come before the kernel headers.
#include <net/if.h>
#include <net/if_arp.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "plat/network_state_feeder.h"

namespace plat {

namespace {

std::uint8_t linkTypeOf(unsigned short hardwareType) {
    switch (hardwareType) {
        case ARPHRD_ETHER:
            return kLinkTypeEthernet;
        case ARPHRD_LOOPBACK:
            return kLinkTypeLoopback;
        case ARPHRD_PPP:
            return kLinkTypePPP;
        default:
            return kLinkTypeOther;
    }
}

}  // namespace

std::optional<LinkLayerAddress> makeLinkLayerAddress(std::uint16_t index, std::uint8_t type,
                                                     const std::string& name,
                                                     const std::vector<std::uint8_t>& address,
                                                     const std::vector<std::uint8_t>& selector) {
    // Each part must fit its own one-byte length, and the whole entry must fit the one-byte total
    // stored in byte 0.
    std::size_t dataLength = name.size() + address.size() + selector.size();
    if (name.size() > 255 || address.size() > 255 || selector.size() > 255 ||
        8 + dataLength > 255) {
        return std::nullopt;
    }
    // Example: name "eth0" and a 6-byte address give 8 + 10 = 18, padded to 20 bytes with bytes
    // 18-19 left zero. A 12-byte name with a 6-byte address gives 26 bytes and no padding.
    LinkLayerAddress bytes(std::max<std::size_t>(20, 8 + dataLength), 0);
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    bytes[1] = kAFLink;
    // The two index bytes are copied in host byte order, as the layout requires.
    std::memcpy(&bytes[2], &index, sizeof index);
    bytes[4] = type;
    bytes[5] = static_cast<std::uint8_t>(name.size());
    bytes[6] = static_cast<std::uint8_t>(address.size());
    bytes[7] = static_cast<std::uint8_t>(selector.size());
    auto out = bytes.begin() + 8;
    out = std::copy(name.begin(), name.end(), out);
    out = std::copy(address.begin(), address.end(), out);
    std::copy(selector.begin(), selector.end(), out);
    return bytes;
}

std::optional<std::vector<LinkLayerAddress>> systemLinkLayerAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    // The list is freed on every return from here on.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<LinkLayerAddress> entries;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) {
            continue;
        }
        sockaddr_ll packet{};
        std::memcpy(&packet, entry->ifa_addr, sizeof packet);
        // The reported hardware-address length is clamped to the 8-byte sll_addr, so a larger
        // sll_halen never reads past it.
        std::size_t length = std::min<std::size_t>(packet.sll_halen, sizeof packet.sll_addr);
        std::vector<std::uint8_t> address(packet.sll_addr, packet.sll_addr + length);
        auto bytes = makeLinkLayerAddress(static_cast<std::uint16_t>(packet.sll_ifindex),
                                          linkTypeOf(packet.sll_hatype), entry->ifa_name, address);
        // Entries whose parts overflow the one-byte lengths are dropped rather than failing the
        // whole list.
        if (bytes)
            entries.push_back(std::move(*bytes));
    }
    return entries;
}

std::optional<std::string> defaultRouteInterface() {
    // Each call opens its own rtnetlink socket and dumps links, addresses and routes. Nullopt
    // covers three cases: a failed read, no default route, and a route whose output index matches
    // no listed link.
    auto state = readKernelNetworkState();
    if (!state)
        return std::nullopt;
    auto route = state->primaryRoute();
    if (!route)
        return std::nullopt;
    const KernelLink* link = state->link(route->outputIndex);
    if (!link)
        return std::nullopt;
    return link->name;
}

}  // namespace plat
