#pragma once
// ICMP echo messages as the pinger sends and checks them. Pure functions; any thread.
//
// An echo request is 8 header bytes (type 8, code 0, checksum, identifier, sequence number, the
// last three big-endian) followed by the payload. The checksum is the Internet checksum (RFC 1071)
// of the whole message computed with the checksum field 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velt::icmp {

inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kDefaultPayloadSize = 56;
// The smallest IPv4 packet that carries an ICMP header: 20 bytes of IPv4 header, 8 of ICMP.
inline constexpr std::size_t kMinimumIPv4PacketSize = 28;

// The one's complement of the one's-complement sum of the bytes taken as big-endian 16-bit words
// (an odd last byte is padded with a zero byte), in host order.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes);

// "%28zd bottles of beer on the wall" with 99 - (sequence % 100): 56 ASCII bytes, no terminator.
std::vector<std::uint8_t> defaultPayload(std::uint16_t sequence);

// The echo request with its checksum filled in; no payload means the default payload.
std::vector<std::uint8_t> echoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                      const std::optional<std::vector<std::uint8_t>>& payload);

// Where the ICMP message begins inside an IPv4 packet: the packet is at least 28 bytes, IPv4
// (version 4) with a header of at least 20 bytes, carries ICMP (protocol 1), and the 8-byte ICMP
// header lies wholly inside it. nullopt otherwise.
std::optional<std::size_t> icmpInPacket(std::span<const std::uint8_t> packet);

// True when `packet` holds an echo reply to an echo session: its ICMP message (found with
// icmpInPacket() when `ipHeaderIncluded`, else the whole packet, at least 8 bytes) has a correct
// checksum, type 0 and code 0, the session's identifier, and a sequence number below
// `nextSequenceNumber`.
bool isEchoReply(std::span<const std::uint8_t> packet, bool ipHeaderIncluded,
                 std::uint16_t identifier, std::uint16_t nextSequenceNumber);

}  // namespace velt::icmp
