#pragma once
// The BSD routing-message wire format, as the system's routing code speaks it on every platform.
//
// A message is a 92-byte header in host byte order followed by the socket addresses named in
// rtm_addrs, each starting with its own length byte, in ascending bit order. The layout is declared
// here as offsets into bytes, never as a C struct, so it stays byte-exact whatever the host's ABI.
// Socket addresses use the BSD family numbers (2 IPv4, 30 IPv6, 18 link layer); conversion to
// Linux numbers happens only inside the backends.
//
// Everything here is a pure function of its arguments and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace plat::route_wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderLength = 92;
inline constexpr std::uint8_t kVersion = 5;

// Header offsets.
inline constexpr std::size_t kMsglenOffset = 0;   // u16
inline constexpr std::size_t kVersionOffset = 2;  // u8
inline constexpr std::size_t kTypeOffset = 3;     // u8
inline constexpr std::size_t kIndexOffset = 4;    // u16
inline constexpr std::size_t kFlagsOffset = 8;    // i32
inline constexpr std::size_t kAddrsOffset = 12;   // i32
inline constexpr std::size_t kPidOffset = 16;     // i32
inline constexpr std::size_t kSeqOffset = 20;     // i32
inline constexpr std::size_t kErrnoOffset = 24;   // i32

// Message types.
inline constexpr std::uint8_t kTypeAdd = 1;
inline constexpr std::uint8_t kTypeDelete = 2;
inline constexpr std::uint8_t kTypeChange = 3;

// Route flags.
inline constexpr std::int32_t kFlagUp = 0x1;
inline constexpr std::int32_t kFlagGateway = 0x2;
inline constexpr std::int32_t kFlagHost = 0x4;
inline constexpr std::int32_t kFlagStatic = 0x800;
inline constexpr std::int32_t kFlagCondemned = 0x2000000;

// Address bits, in wire order: destination, gateway, netmask, genmask, interface link address,
// interface address.
inline constexpr std::size_t kAddressCount = 6;
inline constexpr std::int32_t kAddrDestination = 0x1;
inline constexpr std::int32_t kAddrGateway = 0x2;
inline constexpr std::int32_t kAddrNetmask = 0x4;
inline constexpr std::int32_t kAddrGenmask = 0x8;
inline constexpr std::int32_t kAddrIfp = 0x10;
inline constexpr std::int32_t kAddrIfa = 0x20;

// BSD socket-address families and lengths: the one definition of these numbers (the common
// library's socket-address helpers use these).
inline constexpr std::uint8_t kFamilyUnix = 1;
inline constexpr std::uint8_t kFamilyInet = 2;
inline constexpr std::uint8_t kFamilyInet6 = 30;
inline constexpr std::uint8_t kFamilyLink = 18;
inline constexpr std::size_t kInet4SockaddrLength = 16;
inline constexpr std::size_t kInet6SockaddrLength = 28;
inline constexpr std::size_t kUnixPathMaximum = 103;

// Host-byte-order field access. The caller guarantees offset + width <= size.
inline std::uint16_t loadU16(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
inline std::int32_t loadI32(std::span<const std::uint8_t> b, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
inline void storeU16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}
inline void storeI32(std::span<std::uint8_t> b, std::size_t off, std::int32_t v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Space an address of `length` bytes takes in a message: rounded up to 4 bytes; 4 for length 0.
constexpr std::size_t roundUp(std::size_t length) {
    return length == 0 ? 4 : ((length + 3) & ~std::size_t{3});
}

// The addresses of a message, indexed by bit position (0 destination ... 5 ifa). Reads the bits
// of rtm_addrs in ascending order from offset 92; each address takes the bytes its length byte
// gives. An address that would run past the end of `message` is not taken, and the walk stops.
// Absent entries are nullopt; the spans point into `message`.
using AddressSpans = std::array<std::optional<std::span<const std::uint8_t>>, kAddressCount>;
AddressSpans splitAddresses(std::span<const std::uint8_t> message);

// BSD IPv4 / IPv6 socket addresses (port 0) of raw address bytes.
Bytes inet4Sockaddr(std::span<const std::uint8_t, 4> address);
Bytes inet6Sockaddr(std::span<const std::uint8_t, 16> address);
// The mask of `bits` leading ones as a socket address of the family (IPv4 or IPv6).
Bytes netmaskSockaddr(std::uint8_t family, int bits);

// A route add or delete request, decoded from a message the way a BSD kernel reads it.
struct RouteRequest {
    std::uint8_t type = 0;         // kTypeAdd or kTypeDelete
    std::uint8_t family = 0;       // kFamilyInet or kFamilyInet6
    Bytes destination;             // 4 or 16 address bytes, masked to the prefix
    int prefixLength = 0;          // 0..32 or 0..128
    std::optional<Bytes> gateway;  // 4 or 16 address bytes, when the gateway flag is set
};
// The request, or the errno a kernel answers for the message: EINVAL for a malformed message
// (length field, missing or short destination, non-contiguous netmask, gateway flag without a
// gateway of the destination's family), EPROTONOSUPPORT for another version, EOPNOTSUPP for a type
// other than add or delete, EAFNOSUPPORT for a destination that is neither IPv4 nor IPv6.
std::variant<RouteRequest, int> decodeRouteRequest(std::span<const std::uint8_t> message);

// A complete message (header and addresses, no padding needed: every address here is 16 or 28
// bytes) reporting a route change.
struct RouteChange {
    std::uint8_t type = kTypeAdd;
    std::int32_t flags = 0;
    std::uint16_t index = 0;
    std::int32_t pid = 0;
    std::int32_t seq = 0;
    std::uint8_t family = kFamilyInet;
    Bytes destination;  // 4 or 16 bytes
    int prefixLength = 0;
    std::optional<Bytes> gateway;  // 4 or 16 bytes
};
Bytes encodeRouteChange(const RouteChange& change);

}  // namespace plat::route_wire
