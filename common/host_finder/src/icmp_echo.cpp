/*
 * Builds ICMP echo requests and checks echo replies, using the internet checksum for both.
 * echoRequest fills the kHeaderSize header around a payload and writes the checksum last.
 * isEchoReply finds the ICMP message, inside an IPv4 packet when asked to, verifies its checksum
 * and then matches type, code, identifier and sequence.
 */
#include "velt/icmp_echo.h"

#include <algorithm>
#include <cstdio>

namespace velt::icmp {

namespace {

std::uint16_t readBigEndian16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void writeBigEndian16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value & 0xff);
}

constexpr std::size_t kChecksumOffset = 2;

}  // namespace

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    // Sums 16-bit big-endian words, with an odd last byte counting as a high byte over a zero low
    // byte. E.g. bytes 00 01 f2 03 sum to 0xf204, and its complement 0x0dfb is returned.
    for (; i + 1 < bytes.size(); i += 2) {
        sum += readBigEndian16(bytes, i);
    }
    if (i < bytes.size()) {
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    }
    // Folds carries back in before taking the one's complement, e.g. 0x1fffe becomes 0xfffe + 1 =
    // 0xffff.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> defaultPayload(std::uint16_t sequence) {
    // One extra byte holds snprintf's terminator; unused bytes stay zero and the terminator is not
    // copied out.
    char text[kDefaultPayloadSize + 1] = {};
    // The count repeats every 100 sequence numbers: sequences 0 and 100 both give 99, and sequence
    // 1 gives 98.
    std::snprintf(text, sizeof text, "%28d bottles of beer on the wall", 99 - sequence % 100);
    return std::vector<std::uint8_t>(text, text + kDefaultPayloadSize);
}

std::vector<std::uint8_t> echoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                      const std::optional<std::vector<std::uint8_t>>& payload) {
    // A given payload is used as is, even when it is empty; only nullopt takes the default.
    const std::vector<std::uint8_t> body = payload ? *payload : defaultPayload(sequence);
    std::vector<std::uint8_t> message(kHeaderSize + body.size(), 0);
    message[0] = kEchoRequest;
    writeBigEndian16(message, 4, identifier);
    writeBigEndian16(message, 6, sequence);
    std::copy(body.begin(), body.end(), message.begin() + kHeaderSize);
    // The checksum is computed while its own field is still zero, which the zero-filled vector
    // guarantees.
    writeBigEndian16(message, kChecksumOffset, internetChecksum(message));
    return message;
}

std::optional<std::size_t> icmpInPacket(std::span<const std::uint8_t> packet) {
    // The high nibble of byte 0 is the IP version and byte 9 is the protocol, where 1 means ICMP.
    if (packet.size() < kMinimumIPv4PacketSize || (packet[0] >> 4) != 4 || packet[9] != 1) {
        return std::nullopt;
    }
    // The low nibble counts 32-bit words, e.g. a first byte of 0x45 gives a 20-byte header.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // A header shorter than IPv4's fixed 20 bytes would put the ICMP message inside it.
    if (headerLength < 20 || headerLength + kHeaderSize > packet.size()) {
        return std::nullopt;
    }
    return headerLength;
}

bool isEchoReply(std::span<const std::uint8_t> packet, bool ipHeaderIncluded,
                 std::uint16_t identifier, std::uint16_t nextSequenceNumber) {
    std::size_t offset = 0;
    if (ipHeaderIncluded) {
        const auto found = icmpInPacket(packet);
        if (!found) {
            return false;
        }
        offset = *found;
    } else if (packet.size() < kHeaderSize) {
        return false;
    }
    const auto message = packet.subspan(offset);
    // The checksum is recomputed over a copy with its field zeroed and compared with the received
    // one; the size checks above make sure the field exists.
    std::vector<std::uint8_t> zeroed(message.begin(), message.end());
    zeroed[kChecksumOffset] = 0;
    zeroed[kChecksumOffset + 1] = 0;
    if (internetChecksum(zeroed) != readBigEndian16(message, kChecksumOffset)) {
        return false;
    }
    // Only a sequence number below the pinger's next one, that is, one already sent, is accepted.
    return message[0] == kEchoReply && message[1] == 0 &&
           readBigEndian16(message, 4) == identifier &&
           readBigEndian16(message, 6) < nextSequenceNumber;
}

}  // namespace velt::icmp
