/*
 * Checks RouteMsg against the BSD-style routing message layout without any kernel: the header
 * fields, length and address order the factories produce, the parsing of received bytes with
 * trimmed, zero-length and truncated addresses, the delete derived from an add, the text
 * description, and archiving through plat::Value and JSON. Expected bytes are built and read by
 * hand with the route_wire load and store helpers, so each test names the offsets of the 92-byte
 * header that it relies on. The received() helper builds inbound messages and pads each address to
 * the route_wire rounding unless told not to.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "plat/route_wire.h"
#include "velt/RouteMsg.h"
#include "velt/sockaddr_blob.h"

namespace {

using velt::RouteMsg;
using Bytes = std::vector<std::uint8_t>;
namespace rw = plat::route_wire;

// Every address handed to RouteMsg is a sockaddr blob; port 0 is passed because a route carries no
// port.
Bytes v4(const char* host) {
    return *velt::dataWithInet4SockaddrHost(host, 0);
}
Bytes v6(const char* host) {
    return *velt::dataWithInet6SockaddrHost(host, 0);
}

// Thin wrappers, so that expectations read as offsets into the wire bytes.
std::uint16_t u16At(const Bytes& b, std::size_t off) {
    return rw::loadU16(b, off);
}
std::int32_t i32At(const Bytes& b, std::size_t off) {
    return rw::loadI32(b, off);
}

// One row of the factory table: the inputs, then the expected flags, the total length and the
// address-presence bits.
struct FactoryCase {
    const char* name;
    bool add;
    Bytes destination;
    std::optional<Bytes> gateway;
    std::optional<Bytes> netmask;
    std::int32_t flags;
    std::uint16_t msglen;
    std::int32_t addrs;
};

// Names each case after its row in the test output, instead of printing the struct's bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) {
    *os << c.name;
}

class RouteMsgFactory : public testing::TestWithParam<FactoryCase> {};

TEST_P(RouteMsgFactory, BuildsHeaderFlagsLengthAndAddressesInWireOrder) {
    const FactoryCase& c = GetParam();
    const RouteMsg msg =
        c.add ? RouteMsg::addRouteForDestination(c.destination, c.gateway, c.netmask)
              : RouteMsg::deleteRouteForDestination(c.destination, c.gateway, c.netmask);
    // Type 1 for an add and 2 for a delete, both in the parsed field and in wire byte 3.
    EXPECT_EQ(msg.rtm_type(), c.add ? 1 : 2);
    EXPECT_EQ(msg.rtm_flags(), c.flags);
    const Bytes wire = msg.message();
    ASSERT_EQ(wire.size(), c.msglen);
    EXPECT_EQ(u16At(wire, 0), c.msglen);
    // Byte 2 is the version, which these factories set to 5.
    EXPECT_EQ(wire[2], 5);
    EXPECT_EQ(wire[3], c.add ? 1 : 2);
    EXPECT_EQ(i32At(wire, 8), c.flags);
    // The table's rows show destination, gateway and netmask as bits 1, 2 and 4: destination plus
    // gateway is 3, all three is 7, and destination plus mask is 5.
    EXPECT_EQ(i32At(wire, 12), c.addrs);
    // Addresses follow the header in bit order, unpadded (16 and 28 are multiples of 4).
    Bytes expectedTail = c.destination;
    if (c.gateway) {
        expectedTail.insert(expectedTail.end(), c.gateway->begin(), c.gateway->end());
    }
    if (c.netmask) {
        expectedTail.insert(expectedTail.end(), c.netmask->begin(), c.netmask->end());
    }
    // The IPv4 blobs are 16 bytes and the IPv6 ones 28, so 124 = 92 + 16 + 16, 140 adds a 16-byte
    // mask, and 148 = 92 + 28 + 28.
    EXPECT_EQ(Bytes(wire.begin() + 92, wire.end()), expectedTail);
    // Everything else in the header is zero: index, pid, seq, errno, use, inits, metrics.
    for (std::size_t off = 4; off < 92; ++off) {
        // Offsets 8 to 15 hold the flags and the addrs bits, which are checked above.
        if (off >= 8 && off < 16) {
            continue;
        }
        EXPECT_EQ(wire[off], 0) << "header byte " << off;
    }
}

// The host rows (no mask, or an all-ones mask) have flags 0x4 above the network row's 0x803, and
// the row without a gateway is 0x2 below it. A supplied all-ones mask is still written, which
// gives length 140 and addrs 7.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMsgFactory,
    testing::Values(FactoryCase{"AddHostViaGatewayNoMask", true, v4("198.51.100.7"), v4("10.0.0.1"),
                                std::nullopt, 0x807, 124, 3},
                    FactoryCase{"AddHostViaGatewayAllOnesMask", true, v4("198.51.100.7"),
                                v4("10.0.0.1"), v4("255.255.255.255"), 0x807, 140, 7},
                    FactoryCase{"AddNetwork128ViaGateway", true, v4("128.0.0.0"), v4("10.0.0.1"),
                                v4("128.0.0.0"), 0x803, 140, 7},
                    FactoryCase{"AddNetworkWithoutGateway", true, v4("10.8.0.0"), std::nullopt,
                                v4("255.255.0.0"), 0x801, 124, 5},
                    FactoryCase{"DeleteHostViaGateway", false, v4("198.51.100.7"), v4("10.0.0.1"),
                                std::nullopt, 0x2000806, 124, 3},
                    FactoryCase{"DeleteNetworkViaGateway", false, v4("10.0.0.0"), v4("192.168.1.1"),
                                v4("255.0.0.0"), 0x2000802, 140, 7},
                    FactoryCase{"AddIPv6HostViaGateway", true, v6("2001:db8::7"), v6("fd00::1"),
                                std::nullopt, 0x807, 148, 3}),
    [](const testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

// A default RouteMsg is a bare header: length 92, version 5 and no address bits.
TEST(RouteMsg, EmptyMessageHasVersionFiveAndNoAddresses) {
    const Bytes wire = RouteMsg().message();
    ASSERT_EQ(wire.size(), 92u);
    EXPECT_EQ(u16At(wire, 0), 92);
    EXPECT_EQ(wire[2], 5);
    EXPECT_EQ(i32At(wire, 12), 0);
}

// Only the pid at offset 16 and the sequence at offset 20 differ from message(); zeroing them
// gives back the plain bytes exactly.
TEST(RouteMsg, MessageWithPidStampsPidAndSequenceOnly) {
    const RouteMsg msg =
        RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("10.1.1.1"), v4("255.0.0.0"));
    const Bytes plain = msg.message();
    Bytes stamped = msg.messageWithPid(4321, -7);
    EXPECT_EQ(i32At(stamped, 16), 4321);
    EXPECT_EQ(i32At(stamped, 20), -7);
    rw::storeI32(stamped, 16, 0);
    rw::storeI32(stamped, 20, 0);
    EXPECT_EQ(stamped, plain);
}

// A received message: a header with the given addrs bits, then the given raw address bytes.
Bytes received(std::int32_t addrs, std::vector<Bytes> addresses, bool padded = true) {
    Bytes m(92, 0);
    m[2] = 5;
    m[3] = 1;
    rw::storeI32(m, 12, addrs);
    for (const Bytes& a : addresses) {
        m.insert(m.end(), a.begin(), a.end());
        if (padded) {
            // Pads each address up to the route_wire rounding: a 7-byte mask becomes 8 bytes,
            // while a 16-byte sockaddr stays 16.
            m.resize(m.size() + (rw::roundUp(a.size()) - a.size()), 0);
        }
    }
    // msglen is written last, once the final size is known.
    rw::storeU16(m, 0, static_cast<std::uint16_t>(m.size()));
    return m;
}

TEST(RouteMsgParse, TrimmedNetmaskOfLengthSevenIsFollowedByNextAddressEightBytesLater) {
    // The first byte is the length 7; the mask is cut off after its last non-zero byte, 240.
    const Bytes mask7 = {7, 2, 0, 0, 255, 255, 240};
    const Bytes msg = received(rw::kAddrDestination | rw::kAddrNetmask | rw::kAddrIfa,
                               {v4("10.1.0.0"), mask7, v4("192.168.1.20")});
    // 16 bytes for the destination, the 7-byte mask rounded up to 8, and 16 bytes for the
    // interface address.
    ASSERT_EQ(msg.size(), 92u + 16 + 8 + 16);
    const RouteMsg parsed(msg);
    EXPECT_EQ(parsed.destination(), v4("10.1.0.0"));
    EXPECT_EQ(parsed.netmask(), mask7);
    EXPECT_EQ(parsed.ifa(), v4("192.168.1.20"));
    // The gateway bit is not set, so no gateway is parsed even though three addresses follow.
    EXPECT_FALSE(parsed.gateway());
    // A trimmed mask is read as if zero-extended.
    EXPECT_EQ(parsed.description(), "[RouteMsg: 0x1 10.1.0/20 -> (null)]");
}

TEST(RouteMsgParse, ZeroLengthAddressTakesFourBytes) {
    // The address bytes are appended by hand, so that the zero-length netmask takes exactly four
    // bytes on the wire.
    Bytes msg = received(rw::kAddrDestination | rw::kAddrNetmask | rw::kAddrIfa, {});
    const Bytes dst = v4("0.0.0.0");
    msg.insert(msg.end(), dst.begin(), dst.end());
    msg.insert(msg.end(), {0, 0, 0, 0});  // netmask of length 0
    const Bytes ifa = v4("10.0.0.2");
    msg.insert(msg.end(), ifa.begin(), ifa.end());
    rw::storeU16(msg, 0, static_cast<std::uint16_t>(msg.size()));
    const RouteMsg parsed(msg);
    // A length byte of 0 gives an empty netmask, yet four bytes are still skipped, so the ifa
    // after it is found.
    EXPECT_EQ(parsed.netmask(), Bytes{});
    EXPECT_EQ(parsed.ifa(), ifa);
}

TEST(RouteMsgParse, ShortHeaderIsZeroFilledAndHasNoAddresses) {
    // Cut to 40 bytes, which is shorter than the 92-byte header, so the destination bytes are gone
    // as well.
    Bytes msg = received(rw::kAddrDestination, {v4("10.0.0.1")});
    msg.resize(40);
    const RouteMsg parsed(msg);
    EXPECT_EQ(parsed.rtm_type(), 1);
    EXPECT_EQ(std::memcmp(parsed.header().data(), msg.data(), 40), 0);
    for (std::size_t i = 40; i < 92; ++i) {
        EXPECT_EQ(parsed.header()[i], 0);
    }
    // The destination bit survives in the copied header, but no bytes follow it, so no destination
    // is parsed.
    EXPECT_FALSE(parsed.destination());
}

TEST(RouteMsgParse, AddressRunningPastTheEndStopsParsing) {
    Bytes msg = received(rw::kAddrDestination | rw::kAddrGateway | rw::kAddrNetmask,
                         {v4("10.0.0.0"), v4("10.0.0.1"), v4("255.0.0.0")});
    // 140 minus 20 leaves 120 bytes: the destination fills 92 to 107, and the gateway would need
    // 108 to 123 but only 12 bytes remain.
    msg.resize(msg.size() - 20);  // the gateway is cut after 12 bytes, the netmask is gone
    const RouteMsg parsed(msg);
    EXPECT_EQ(parsed.destination(), v4("10.0.0.0"));
    // Parsing stops at the first address that does not fit, so the netmask after it is never read.
    EXPECT_FALSE(parsed.gateway());
    EXPECT_FALSE(parsed.netmask());
}

TEST(RouteMsgParse, LengthByteBeyondTheBufferIsNotTaken) {
    Bytes msg = received(rw::kAddrDestination, {});
    msg.push_back(200);  // claims 200 bytes, one present
    const RouteMsg parsed(msg);
    // A length past the end of the buffer is rejected, not clamped to the bytes present.
    EXPECT_FALSE(parsed.destination());
}

TEST(RouteMsgParse, RoundTripKeepsHeaderAndAllSixAddresses) {
    RouteMsg msg =
        RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("10.1.1.1"), v4("255.0.0.0"));
    msg.setGenmask(v4("255.255.0.0"));
    // With this one set, all six addresses are present and all six bits appear on the wire.
    msg.setIfp(Bytes{8, 18, 3, 0, 6, 0, 0, 0});  // a small link-layer address
    msg.setIfa(v4("10.1.1.2"));
    msg.setRtm_index(3);
    // The pid and sequence stamped by messageWithPid leave the parsed addresses and fields
    // untouched.
    const RouteMsg parsed(msg.messageWithPid(99, 5));
    EXPECT_EQ(parsed.destination(), msg.destination());
    EXPECT_EQ(parsed.gateway(), msg.gateway());
    EXPECT_EQ(parsed.netmask(), msg.netmask());
    EXPECT_EQ(parsed.genmask(), msg.genmask());
    EXPECT_EQ(parsed.ifp(), msg.ifp());
    EXPECT_EQ(parsed.ifa(), msg.ifa());
    EXPECT_EQ(parsed.rtm_index(), 3);
    EXPECT_EQ(parsed.rtm_flags(), msg.rtm_flags());
}

TEST(RouteMsgParse, AddressWhoseLengthIsNotAMultipleOfFourIsPaddedSoItReadsBack) {
    // The message starts with no netmask, so setNetmask must add the netmask bit after
    // construction.
    RouteMsg msg = RouteMsg::addRouteForDestination(v4("10.1.0.0"), v4("10.0.0.1"), std::nullopt);
    const Bytes mask7 = {7, 0, 0, 0, 255, 255, 240};
    msg.setNetmask(mask7);
    const Bytes wire = msg.message();
    // 16 bytes of destination, 16 of gateway, then the 7-byte mask padded to 8; the mask comes
    // last because it has the highest bit of the three.
    EXPECT_EQ(wire.size(), 92u + 16 + 16 + 8);
    const RouteMsg parsed(wire);
    EXPECT_EQ(parsed.netmask(), mask7);
    EXPECT_EQ(parsed.gateway(), v4("10.0.0.1"));
}

TEST(RouteMsg, DeleteMsgOfAnAddCarriesTheRouteGenmaskInterfaceAndIndex) {
    RouteMsg add =
        RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("10.1.1.1"), v4("255.0.0.0"));
    add.setGenmask(v4("255.255.0.0"));
    add.setIfa(v4("10.1.1.2"));
    add.setRtm_index(4);
    const auto del = add.deleteMsg();
    ASSERT_TRUE(del);
    EXPECT_EQ(del->rtm_type(), 2);
    // These are the same flags as the DeleteNetworkViaGateway row, so a delete derived from an add
    // matches one built directly.
    EXPECT_EQ(del->rtm_flags(), 0x2000802);
    EXPECT_EQ(del->destination(), add.destination());
    EXPECT_EQ(del->gateway(), add.gateway());
    EXPECT_EQ(del->netmask(), add.netmask());
    EXPECT_EQ(del->genmask(), add.genmask());
    EXPECT_EQ(del->ifa(), add.ifa());
    EXPECT_EQ(del->rtm_index(), 4);
    // Only an add yields a delete; calling deleteMsg() on a delete gives an empty result.
    EXPECT_FALSE(del->deleteMsg());
}

TEST(RouteMsg, DescriptionShowsTypeCidrGatewayAndKernelError) {
    EXPECT_EQ(RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("192.168.1.1"), v4("255.0.0.0"))
                  .description(),
              "[RouteMsg: 0x1 10/8 -> 192.168.1.1]");
    // With no mask, the prefix length is the full 32 bits.
    EXPECT_EQ(RouteMsg::deleteRouteForDestination(v4("198.51.100.7"), v4("10.0.0.1"), std::nullopt)
                  .description(),
              "[RouteMsg: 0x2 198.51.100.7/32 -> 10.0.0.1]");
    // A missing destination or gateway prints as (null).
    EXPECT_EQ(RouteMsg().description(), "[RouteMsg: 0x0 (null) -> (null)]");

    Bytes echo =
        RouteMsg::addRouteForDestination(v4("10.0.0.0"), std::nullopt, v4("255.0.0.0")).message();
    // Offset 24 carries the kernel error in an echo, and description() then appends the strerror
    // text for it.
    rw::storeI32(echo, 24, EEXIST);
    const RouteMsg refused(echo);
    EXPECT_EQ(refused.rtm_errno(), EEXIST);
    EXPECT_EQ(refused.description(),
              std::string("[RouteMsg: 0x1 10/8 -> (null)]: ") + std::strerror(EEXIST));
}

TEST(RouteMsgArchive, DecodesToTheSameHeaderAndAddresses) {
    RouteMsg msg =
        RouteMsg::addRouteForDestination(v4("10.0.0.0"), v4("10.1.1.1"), v4("255.0.0.0"));
    msg.setIfa(v4("10.1.1.2"));
    // Addresses that are not set are left out of the archive rather than stored empty.
    const plat::Value archive = msg.encodeWithCoder();
    ASSERT_TRUE(archive.find("header"));
    EXPECT_EQ(archive.find("header")->asData()->size(), 92u);
    EXPECT_FALSE(archive.find("genmask"));
    const auto decoded = RouteMsg::initWithCoder(archive);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header(), msg.header());
    EXPECT_EQ(decoded->message(), msg.message());
    // Through the JSON codec as well, as archives travel.
    const auto viaJson = plat::fromJson(plat::toJson(archive));
    ASSERT_TRUE(viaJson);
    EXPECT_EQ(RouteMsg::initWithCoder(*viaJson)->message(), msg.message());
}

TEST(RouteMsgArchive, LongHeaderIsCutShortOneZeroFilledWrongTypesRefused) {
    // A 120-byte header is cut to 92 bytes; byte 91 still holds the archived value.
    plat::Value::Data longHeader(120, 0xab);
    plat::Value::Dict dict{{"header", longHeader},
                           {"destination", plat::Value::Data(v4("10.0.0.1"))}};
    auto decoded = RouteMsg::initWithCoder(dict);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header().size(), 92u);
    EXPECT_EQ(decoded->header()[91], 0xab);
    // Only the destination follows the header, so message() is 92 + 16 bytes long.
    EXPECT_EQ(decoded->message().size(), 92u + 16);

    // A 10-byte header is kept as it is and zero-filled up to 92 bytes.
    decoded = RouteMsg::initWithCoder(plat::Value::Dict{{"header", plat::Value::Data(10, 1)}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header()[9], 1);
    EXPECT_EQ(decoded->header()[10], 0);

    // A value that is not a dictionary, a header that is not data, and an address that is not data
    // are each refused.
    EXPECT_FALSE(RouteMsg::initWithCoder(plat::Value("header")));
    EXPECT_FALSE(RouteMsg::initWithCoder(plat::Value::Dict{{"header", "text"}}));
    EXPECT_FALSE(RouteMsg::initWithCoder(
        plat::Value::Dict{{"header", plat::Value::Data(92, 0)}, {"gateway", 5}}));
}

}  // namespace
