#pragma once
// Socket addresses held byte for byte in the BSD layout the routing messages and the rest of the
// system exchange:
//   IPv4  16 bytes: length 16, family 2,  port (network order), 4 address bytes, 8 zero bytes
//   IPv6  28 bytes: length 28, family 30, port (network order), 4 zero bytes (flow information),
//                   16 address bytes, 4 zero bytes (scope id)
//   Unix  path length + 2 bytes: length, family 1, the path bytes (at most 103, no terminator)
// The family numbers are BSD's, not Linux's (AF_INET6 is 10 there): convert with toLinux() and
// fromLinux() only at a system call.
//
// Inside namespace velt the functions sockaddr(), sockaddr_in() and sockaddr_in6() hide the system
// structures of those names: write `struct sockaddr` or `::sockaddr` there.
//
// Readers accept short blobs (the kernel trims netmasks): a blob is zero-extended to its
// structure's size before it is read, so nothing reads past the bytes given.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/route_wire.h"

namespace velt {

using SockaddrData = std::vector<std::uint8_t>;

// The family numbers and lengths are the routing wire's.
using plat::route_wire::kFamilyInet;
using plat::route_wire::kFamilyInet6;
using plat::route_wire::kFamilyUnix;
using plat::route_wire::kInet4SockaddrLength;
using plat::route_wire::kInet6SockaddrLength;
using plat::route_wire::kUnixPathMaximum;

// The BSD structures as plain values (multi-byte fields as stored: network byte order).
struct BsdSockaddr {
    std::uint8_t sa_len = 0;
    std::uint8_t sa_family = 0;
    std::uint8_t sa_data[14] = {};
};
struct BsdSockaddrIn {
    std::uint8_t sin_len = 0;
    std::uint8_t sin_family = 0;
    std::uint16_t sin_port = 0;
    std::uint8_t sin_addr[4] = {};
    std::uint8_t sin_zero[8] = {};
};
struct BsdSockaddrIn6 {
    std::uint8_t sin6_len = 0;
    std::uint8_t sin6_family = 0;
    std::uint16_t sin6_port = 0;
    std::uint32_t sin6_flowinfo = 0;
    std::uint8_t sin6_addr[16] = {};
    std::uint32_t sin6_scope_id = 0;
};
static_assert(sizeof(BsdSockaddrIn) == kInet4SockaddrLength);
static_assert(sizeof(BsdSockaddrIn6) == kInet6SockaddrLength);

// Unix-domain address of `path`; nullopt when the path and its terminating zero do not fit in
// 104 bytes, or the path holds a zero byte.
std::optional<SockaddrData> dataWithUnixSockaddr(std::string_view path);
// IPv4 address of a dotted quad; nullopt when `host` is not one.
std::optional<SockaddrData> dataWithInet4SockaddrHost(std::string_view host, std::uint16_t port);
// IPv6 address of an IPv6 text; nullopt when `host` is not one.
std::optional<SockaddrData> dataWithInet6SockaddrHost(std::string_view host, std::uint16_t port);
// The IPv4 form, else the IPv6 form, else nullopt.
std::optional<SockaddrData> dataWithInetSockaddrHost(std::string_view host, std::uint16_t port);
// IPv4 network of "a.b.c.d/n" or a shorter network form ("10/8", "172.16/12"), as the BSD
// network-text parser reads it (port 0). `netmask` (may be null) receives the mask of the parsed
// prefix length; it is untouched when the text does not parse, and nullopt is returned.
std::optional<SockaddrData> dataWithInet4SockaddrCidr(std::string_view text, SockaddrData* netmask);
// IPv4 address of n leading one bits: n <= 0 gives 0.0.0.0, n >= 32 gives 255.255.255.255.
SockaddrData dataWithInet4SockaddrNetmaskBits(int bits);

// Copies of the bytes as the generic, IPv4 or IPv6 structure, zero-extended when short.
BsdSockaddr sockaddr(const SockaddrData& data);
BsdSockaddrIn sockaddr_in(const SockaddrData& data);
BsdSockaddrIn6 sockaddr_in6(const SockaddrData& data);
// The family byte (0 when the blob is shorter than two bytes).
std::uint8_t sockaddrFamily(const SockaddrData& data);

// The address bytes: 4 from byte 4 for family 2, 16 from byte 8 for family 30, none otherwise.
std::vector<std::uint8_t> addr(const SockaddrData& data);
// The address as text (dotted quad or IPv6 text) for families 2 and 30; nullopt otherwise.
std::optional<std::string> sockaddrAddrString(const SockaddrData& data);
// The network with prefix length. IPv4 in the BSD network-number form: the whole octets the
// prefix covers, then the partly covered octet masked, then "/n" (10.0.0.0 with 8 gives "10/8",
// 10.1.0.0 with 20 gives "10.1.0/20", any address with 0 gives "0/0"). IPv6: the address masked
// to the prefix in IPv6 text form, then "/n". nullopt for a length outside 0-32 (IPv4) or 0-128
// (IPv6), or another family.
std::optional<std::string> sockaddrCidrStringWithBits(const SockaddrData& data, int bits);
// sockaddrCidrStringWithBits with the prefix length counted from `mask`: by the mask's own family
// (2: 4 bytes, 30: 16 bytes, other: length 0), the leading one bits of each byte up to the first
// zero byte.
std::optional<std::string> sockaddrCidrStringWithMask(const SockaddrData& data,
                                                      const SockaddrData& mask);

// A native address ready for a system call.
struct LinuxSockaddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const struct sockaddr* get() const {
        return reinterpret_cast<const struct sockaddr*>(&storage);
    }
};
// The native form of a BSD blob of family 1, 2 or 30; nullopt for any other or a short blob.
std::optional<LinuxSockaddr> toLinux(const SockaddrData& data);
// The BSD blob of a native AF_UNIX, AF_INET or AF_INET6 address; nullopt for any other family,
// a short structure, or a Unix path too long for the BSD form.
std::optional<SockaddrData> fromLinux(const struct sockaddr* address, socklen_t length);

}  // namespace velt
