#pragma once
// Link-layer entries of the interface address list, in the BSD link-layer socket-address layout
// the system's code reads (host byte order):
//   byte 0 length, 1 family (18), 2-3 interface index, 4 interface type, 5 name length,
//   6 address length, 7 selector length, 8... name, address and selector bytes
// padded with zeros to at least 20 bytes. Linux's AF_PACKET entries are translated: the name is
// the interface name, the address the hardware address, the selector empty; the type is 6
// (Ethernet) for ARPHRD_ETHER, 24 for loopback, 23 for PPP and 1 (other) for anything else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

inline constexpr std::uint8_t kAFLink = 18;
inline constexpr std::uint8_t kLinkTypeOther = 1;
inline constexpr std::uint8_t kLinkTypeEthernet = 6;
inline constexpr std::uint8_t kLinkTypePPP = 23;
inline constexpr std::uint8_t kLinkTypeLoopback = 24;

using LinkLayerAddress = std::vector<std::uint8_t>;

// Builds one entry; nullopt when name, address and selector do not fit the one-byte lengths.
std::optional<LinkLayerAddress> makeLinkLayerAddress(
    std::uint16_t index, std::uint8_t type, const std::string& name,
    const std::vector<std::uint8_t>& address, const std::vector<std::uint8_t>& selector = {});

// The link-layer entries of getifaddrs(), in list order (entries without an address skipped);
// nullopt when the list cannot be had.
std::optional<std::vector<LinkLayerAddress>> systemLinkLayerAddresses();

// The interface of the IPv4 default route with the lowest metric in the calling thread's network
// namespace; nullopt without one.
std::optional<std::string> defaultRouteInterface();

}  // namespace plat
