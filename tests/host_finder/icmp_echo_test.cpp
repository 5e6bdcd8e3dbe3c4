// ICMP echo messages: the checksum, the request the pinger sends and the replies it accepts.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "velt/SimplePing.h"
#include "velt/icmp_echo.h"

namespace velt::icmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the checksum table: the bytes summed and the checksum expected of them. The name
// becomes the test's name through the lambda at the end of INSTANTIATE_TEST_SUITE_P, so it must be
// usable as a test-name identifier.
struct ChecksumCase {
    const char* name;
    Bytes bytes;
    std::uint16_t checksum;
};

class InternetChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(InternetChecksum, MatchesTheKnownValue) {
    EXPECT_EQ(internetChecksum(GetParam().bytes), GetParam().checksum);
}

// Worked numbers for the rows. The lone byte 0x01 is taken as the word 0x0100, whose complement is
// 0xfeff. Nothing summed leaves 0, complemented to 0xffff. 0xffff + 0x0001 = 0x10000, whose carry
// folds back to 0x0001, complemented to 0xfffe. 0xffff + 0xffff = 0x1fffe folds to 0xffff,
// complemented to 0x0000.
INSTANTIATE_TEST_SUITE_P(
    Cases, InternetChecksum,
    ::testing::Values(
        // The worked example of RFC 1071: the sum 0x2ddf0 folds to 0xddf2.
        ChecksumCase{"Rfc1071Example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        ChecksumCase{"OddLengthPadsTheLastByteOnTheRight", {0x01}, 0xfeff},
        ChecksumCase{"Empty", {}, 0xffff},
        ChecksumCase{"CarryIsFoldedBackIn", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
        ChecksumCase{"AllOnesWordsSumToNegativeZero", {0xff, 0xff, 0xff, 0xff}, 0x0000}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is right-aligned in kDefaultPayloadSize bytes: 26 spaces + 30 characters = 56. It
// counts down from 99 by sequence modulo 100, so 5 gives 94 and 99 gives 0 with one space more.
// 100 wraps to the text of 0, and 65535 % 100 = 35 gives 64.
TEST(DefaultPayload, IsFiftySixBytesCountingDownTheBottlesBySequence) {
    const auto text = [](std::uint16_t sequence) {
        const Bytes bytes = defaultPayload(sequence);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(0), std::string(26, ' ') + "99 bottles of beer on the wall");
    EXPECT_EQ(text(5), std::string(26, ' ') + "94 bottles of beer on the wall");
    EXPECT_EQ(text(99), std::string(27, ' ') + "0 bottles of beer on the wall");
    EXPECT_EQ(text(100), text(0));
    EXPECT_EQ(text(65535), std::string(26, ' ') + "64 bottles of beer on the wall");
    for (std::uint16_t sequence : {0, 7, 99, 1000}) {
        EXPECT_EQ(defaultPayload(sequence).size(), kDefaultPayloadSize);
    }
}

// Header checked byte by byte: type, code 0, identifier 0xbeef at offsets 4 and 5 and sequence
// 0x0102 at 6 and 7, high byte first. With no payload given, the 56-byte default follows the
// header: 8 + 56 = 64.
TEST(EchoRequest, LaysOutTheHeaderBigEndianWithAChecksumThatVerifies) {
    const Bytes message = echoRequest(0xbeef, 0x0102, std::nullopt);
    ASSERT_EQ(message.size(), 64u);
    EXPECT_EQ(message[0], kEchoRequest);
    EXPECT_EQ(message[1], 0);
    EXPECT_EQ(message[4], 0xbe);
    EXPECT_EQ(message[5], 0xef);
    EXPECT_EQ(message[6], 0x01);
    EXPECT_EQ(message[7], 0x02);
    EXPECT_EQ(Bytes(message.begin() + 8, message.end()), defaultPayload(0x0102));
    // A message with a correct checksum sums to zero.
    EXPECT_EQ(internetChecksum(message), 0);

    // A payload given replaces the default: 8 header bytes + 3 = 11, and the checksum still covers
    // it.
    const Bytes own = echoRequest(1, 2, Bytes{'a', 'b', 'c'});
    ASSERT_EQ(own.size(), 11u);
    EXPECT_EQ(std::string(own.begin() + 8, own.end()), "abc");
    EXPECT_EQ(internetChecksum(own), 0);
}

// A reply as the host would send it to identifier 0x1234, sequence `sequence`.
Bytes replyMessage(std::uint16_t identifier, std::uint16_t sequence) {
    // The request's bytes give the reply the same identifier, sequence and payload; only the type
    // and the checksum change.
    Bytes message = echoRequest(identifier, sequence, std::nullopt);
    message[0] = kEchoReply;
    // The checksum is summed with its own field zero. Left as the request's, the new sum would
    // include the old checksum and would not verify.
    message[2] = message[3] = 0;
    const std::uint16_t sum = internetChecksum(message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum & 0xff);
    return message;
}

// `message` behind an IPv4 header of `optionWords` extra 32-bit words.
Bytes inIPv4(const Bytes& message, int optionWords = 0) {
    // Made at its full size (GCC 12 at -O3 warns wrongly, -Warray-bounds, of an insert at the
    // end of the header).
    const std::size_t header = 20 + 4 * static_cast<std::size_t>(optionWords);
    // Zero-filled, so every field not set below (lengths, addresses, header checksum) stays zero.
    Bytes packet(header + message.size(), 0);
    // The high nibble 4 is the IPv4 version and the low nibble the header length in 32-bit words.
    // One option word gives 0x46, a 24-byte header.
    packet[0] = static_cast<std::uint8_t>(0x40 | (5 + optionWords));
    // Time-to-live field at offset 8.
    packet[8] = 64;
    // Protocol field at offset 9; 1 is ICMP, which the NotICMP case replaces with 6.
    packet[9] = 1;
    std::copy(message.begin(), message.end(), packet.begin() + static_cast<std::ptrdiff_t>(header));
    return packet;
}

// Takes its bytes by value, so the shared kReply stays unchanged for the other cases.
Bytes withByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

// Keeps the first `size` bytes; `size` must not exceed bytes.size().
Bytes truncated(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

struct ReplyCase {
    const char* name;
    Bytes packet;
    // Whether packet begins with an IPv4 header (as read from a raw socket) or with the ICMP
    // message itself (as from a datagram socket).
    bool ipHeaderIncluded;
    bool accepted;
};

class EchoReplyCheck : public ::testing::TestWithParam<ReplyCase> {};

// The session: identifier 0x1234, three requests sent (sequence numbers 0 to 2).
TEST_P(EchoReplyCheck, AcceptsOnlyRepliesToThisSession) {
    // Identifier 0x1234 with a count of 3 sent: sequences 0, 1 and 2 are accepted, and 3 is not.
    EXPECT_EQ(isEchoReply(GetParam().packet, GetParam().ipHeaderIncluded, 0x1234, 3),
              GetParam().accepted);
}

// A valid reply to the newest request, sequence 2, used bare or wrapped in the cases below.
const Bytes kReply = replyMessage(0x1234, 2);

// Worked numbers for the malformed cases. Offset 20 of kReply lies in its payload, so 'X' spoils
// only the checksum. 27 bytes are one short of 20 + 8. A first byte of 0x65 names version 6. 0x4f
// claims a 15-word, 60-byte header in a 28-byte packet, and 0x44 a 4-word, 16-byte one. 7 bytes
// are one short of an ICMP header.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoReplyCheck,
    ::testing::Values(
        ReplyCase{"ReplyInIPv4Packet", inIPv4(kReply), true, true},
        ReplyCase{"ReplyFromDatagramSocket", kReply, false, true},
        ReplyCase{"ReplyBehindIPOptions", inIPv4(kReply, 1), true, true},
        ReplyCase{"OlderSequenceNumber", inIPv4(replyMessage(0x1234, 0)), true, true},
        ReplyCase{"SequenceNotYetSent", inIPv4(replyMessage(0x1234, 3)), true, false},
        ReplyCase{"OtherIdentifier", inIPv4(replyMessage(0x1235, 2)), true, false},
        ReplyCase{"BadChecksum", inIPv4(withByte(kReply, 20, 'X')), true, false},
        ReplyCase{"BadChecksumFromDatagramSocket", withByte(kReply, 20, 'X'), false, false},
        ReplyCase{"OwnRequestSeenOnRawSocket", inIPv4(echoRequest(0x1234, 2, std::nullopt)), true,
                  false},
        ReplyCase{"NonZeroCode", inIPv4(withByte(replyMessage(0x1234, 2), 1, 1)), true, false},
        ReplyCase{"ShorterThanIPv4AndICMPHeaders", truncated(inIPv4(kReply), 27), true, false},
        ReplyCase{"NotIPv4", withByte(inIPv4(kReply), 0, 0x65), true, false},
        ReplyCase{"NotICMP", withByte(inIPv4(kReply), 9, 6), true, false},
        ReplyCase{"HeaderLengthBeyondThePacket", withByte(inIPv4(Bytes(8, 0)), 0, 0x4f), true,
                  false},
        ReplyCase{"HeaderLengthBelowTwentyBytes", withByte(inIPv4(kReply), 0, 0x44), true, false},
        ReplyCase{"DatagramShorterThanICMPHeader", truncated(kReply, 7), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An ICMP error about one of our requests (host unreachable): its quoted packet carries our
// identifier and sequence number, but it is not a reply.
TEST(EchoReplyCheck, AnotherHostsErrorAboutOurRequestIsNotAReply) {
    // Sequence 1 lies within the count of 2 passed below, so the sequence alone would not refuse
    // it.
    const Bytes request = echoRequest(0x1234, 1, std::nullopt);
    // Type 3, code 1, and a checksum field left zero until the quoted packet is appended and
    // summed.
    Bytes error = {3, 1, 0, 0, 0, 0, 0, 0};
    // The error quotes an IPv4 header and the first 8 bytes of the request, which carry its
    // identifier and sequence.
    const Bytes quoted = inIPv4(Bytes(request.begin(), request.begin() + 8));
    error.insert(error.end(), quoted.begin(), quoted.end());
    const std::uint16_t sum = internetChecksum(error);
    error[2] = static_cast<std::uint8_t>(sum >> 8);
    error[3] = static_cast<std::uint8_t>(sum & 0xff);
    // Identifier, sequence and checksum all fit this session, so only the message type rules it
    // out, both behind an IPv4 header and bare.
    EXPECT_FALSE(isEchoReply(inIPv4(error), true, 0x1234, 2));
    EXPECT_FALSE(isEchoReply(error, false, 0x1234, 2));
}

TEST(IcmpInPacket, FindsTheMessageAfterTheHeaderAndItsOptions) {
    // Offsets of the ICMP message: 20 after a plain header and 24 after one option word. kReply
    // has no IPv4 header in front and gives no offset.
    EXPECT_EQ(SimplePing::icmpInPacket(inIPv4(kReply)), 20u);
    EXPECT_EQ(SimplePing::icmpInPacket(inIPv4(kReply, 1)), 24u);
    EXPECT_EQ(SimplePing::icmpInPacket(kReply), std::nullopt);
}

}  // namespace
}  // namespace velt::icmp
