/*
 * Checks the velt sockaddr blob helpers, which hold socket addresses as byte vectors in the BSD
 * layout: a length byte, a family byte, then the family's own fields. The tests build blobs from
 * host text, Unix paths and prefix lengths, and read them back as address bytes and text. They
 * also format and parse the BSD network form of CIDR text. Finally they convert blobs to Linux
 * sockaddr structures and back, including addresses the kernel itself reports for real loopback
 * and Unix sockets.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velt/sockaddr_blob.h"

namespace {

using velt::SockaddrData;

TEST(Sockaddr, IPv4IsSixteenBytesInTheBsdLayout) {
    // Port 0x1234 lands big-endian in bytes 2 and 3 as 0x12, 0x34, and the eight trailing bytes
    // stay zero, which makes the length byte 16.
    const auto data = velt::dataWithInet4SockaddrHost("192.168.1.20", 0x1234);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (SockaddrData{16, 2, 0x12, 0x34, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(velt::addr(*data), (std::vector<std::uint8_t>{192, 168, 1, 20}));
    EXPECT_EQ(velt::sockaddrAddrString(*data), "192.168.1.20");
    EXPECT_EQ(velt::sockaddr_in(*data).sin_family, 2);
    // The family-neutral builder must pick the IPv4 form for dotted text and yield the identical
    // blob.
    EXPECT_EQ(velt::dataWithInetSockaddrHost("192.168.1.20", 0x1234), data);
}

TEST(Sockaddr, IPv6IsTwentyEightBytesWithFamilyThirty) {
    const auto data = velt::dataWithInet6SockaddrHost("fe80::1:2", 443);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 28u);
    // Expected layout: length 28 and family 30, then port 443 = 0x01bb in bytes 2–3 and four zero
    // bytes. The sixteen address bytes run from 8 to 23, so fe80::1:2 puts fe 80 in bytes 8–9 and
    // its last two groups, 0001 and 0002, in bytes 20–23. The trailing four bytes stay zero.
    SockaddrData expected(28, 0);
    expected[0] = 28;
    expected[1] = 30;
    expected[2] = 0x01;
    expected[3] = 0xbb;
    expected[8] = 0xfe;
    expected[9] = 0x80;
    expected[21] = 0x01;
    expected[23] = 0x02;
    EXPECT_EQ(*data, expected);
    EXPECT_EQ(velt::sockaddrAddrString(*data), "fe80::1:2");
    EXPECT_EQ(velt::addr(*data).size(), 16u);
    EXPECT_EQ(velt::dataWithInetSockaddrHost("fe80::1:2", 443), data);
}

TEST(Sockaddr, HostTextsThatDoNotParseGiveNothing) {
    // The IPv4 builder takes only strict dotted text of its own family. A short quad, an octet
    // over 255, a trailing space, a host name and IPv6 text all fail.
    for (const char* text : {"", "1.2.3", "256.1.1.1", "1.2.3.4 ", "example.com", "::1"}) {
        EXPECT_FALSE(velt::dataWithInet4SockaddrHost(text, 1)) << text;
    }
    // The IPv6 builder refuses IPv4 text, a run of too many colons, and text carrying a scope
    // suffix.
    for (const char* text : {"", "1.2.3.4", "fe80::1%en0", ":::"}) {
        EXPECT_FALSE(velt::dataWithInet6SockaddrHost(text, 1)) << text;
    }
    // The neutral builder fails when neither family parses.
    EXPECT_FALSE(velt::dataWithInetSockaddrHost("nope", 1));
}

TEST(Sockaddr, UnixPathOf103BytesFitsAnd104DoesNot) {
    const std::string path103(103, 'p');
    const auto data = velt::dataWithUnixSockaddr(path103);
    ASSERT_TRUE(data);
    // Two header bytes plus the 103 path bytes, with no terminator stored, give 105, which is also
    // the value of the length byte.
    ASSERT_EQ(data->size(), 105u);
    EXPECT_EQ((*data)[0], 105);
    EXPECT_EQ((*data)[1], 1);
    EXPECT_EQ(std::string(data->begin() + 2, data->end()), path103);
    EXPECT_FALSE(velt::dataWithUnixSockaddr(std::string(104, 'p')));
    // A path with an embedded NUL is refused even though it is short.
    EXPECT_FALSE(velt::dataWithUnixSockaddr(std::string("a\0b", 3)));
    // "/tmp/s" is six bytes, so the length byte is 8.
    EXPECT_EQ(velt::dataWithUnixSockaddr("/tmp/s"),
              (SockaddrData{8, 1, '/', 't', 'm', 'p', '/', 's'}));
    // Neither an address nor its text for a Unix address.
    EXPECT_TRUE(velt::addr(*data).empty());
    EXPECT_EQ(velt::sockaddrAddrString(*data), std::nullopt);
}

// One case: a prefix length and the dotted mask it must give.
struct MaskRow {
    int bits;
    const char* mask;
};

class NetmaskBits : public ::testing::TestWithParam<MaskRow> {};

TEST_P(NetmaskBits, HasThatManyLeadingOnes) {
    const SockaddrData mask = velt::dataWithInet4SockaddrNetmaskBits(GetParam().bits);
    ASSERT_EQ(mask.size(), 16u);
    EXPECT_EQ(mask[1], 2);
    EXPECT_EQ(velt::sockaddrAddrString(mask), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetmaskBits,
                         ::testing::Values(MaskRow{20, "255.255.240.0"}, MaskRow{0, "0.0.0.0"},
                                           MaskRow{-5, "0.0.0.0"}, MaskRow{1, "128.0.0.0"},
                                           MaskRow{8, "255.0.0.0"}, MaskRow{31, "255.255.255.254"},
                                           MaskRow{32, "255.255.255.255"},
                                           MaskRow{99, "255.255.255.255"}));

// One case of formatting an address with a prefix length; text is nullopt where the length is out
// of range for the address's family.
struct CidrRow {
    const char* name;
    const char* address;
    int bits;
    std::optional<std::string> text;
};

class CidrWithBits : public ::testing::TestWithParam<CidrRow> {};

// Host text goes through the neutral builder so one table covers both families; the port plays no
// part in the text.
TEST_P(CidrWithBits, UsesTheBsdNetworkForm) {
    const CidrRow& row = GetParam();
    const auto data = velt::dataWithInetSockaddrHost(row.address, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(velt::sockaddrCidrStringWithBits(*data, row.bits), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CidrWithBits,
    ::testing::Values(CidrRow{"class_a", "10.0.0.0", 8, "10/8"},
                      CidrRow{"partial_octet", "10.1.0.0", 20, "10.1.0/20"},
                      CidrRow{"partial_octet_masked", "10.1.255.7", 20, "10.1.240/20"},
                      CidrRow{"zero_bits", "192.168.3.4", 0, "0/0"},
                      CidrRow{"host", "192.168.3.4", 32, "192.168.3.4/32"},
                      CidrRow{"one_bit", "200.0.0.0", 1, "128/1"},
                      CidrRow{"too_long", "10.0.0.0", 33, std::nullopt},
                      CidrRow{"negative", "10.0.0.0", -1, std::nullopt},
                      CidrRow{"ipv6_prefix", "2001:db8:ffff::1", 32, "2001:db8::/32"},
                      CidrRow{"ipv6_zero", "2001:db8::1", 0, "::/0"},
                      CidrRow{"ipv6_partial_word", "2001:db8:abcd::", 36, "2001:db8:a000::/36"},
                      CidrRow{"ipv6_host", "fe80::1", 128, "fe80::1/128"},
                      CidrRow{"ipv6_too_long", "fe80::1", 129, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CidrWithMask, CountsLeadingOnesUpToTheFirstZeroByte) {
    const auto net = velt::dataWithInet4SockaddrHost("10.1.0.0", 0);
    ASSERT_TRUE(net);
    // The /20 mask counts back to 20 bits and gives the same text as sockaddrCidrStringWithBits.
    EXPECT_EQ(velt::sockaddrCidrStringWithMask(*net, velt::dataWithInet4SockaddrNetmaskBits(20)),
              "10.1.0/20");
    // The walk goes on after a partial byte and stops only at a zero byte: 255.255.240.255
    // counts 8 + 8 + 4 + 8.
    const auto odd = velt::dataWithInet4SockaddrHost("255.255.240.255", 0);
    ASSERT_TRUE(odd);
    EXPECT_EQ(velt::sockaddrCidrStringWithMask(*net, *odd), "10.1.0.0/28");
    // A mask of another family counts 0.
    SockaddrData strange = velt::dataWithInet4SockaddrNetmaskBits(24);
    // Overwrites the family byte with one that is neither of the two families the tests build.
    strange[1] = 18;
    const auto text = velt::sockaddrCidrStringWithMask(*net, strange);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("/0")) << *text;
    // Kernel-trimmed masks: fewer bytes than the structure, read as zero-extended.
    EXPECT_EQ(velt::sockaddrCidrStringWithMask(*net, SockaddrData{7, 2, 0, 0, 255, 255, 240}),
              "10.1.0/20");
    // An empty mask counts zero bits, which gives the all-covering 0/0.
    EXPECT_EQ(velt::sockaddrCidrStringWithMask(*net, SockaddrData{}), "0/0");
    // An IPv6 mask on an IPv6 address.
    const auto net6 = velt::dataWithInet6SockaddrHost("2001:db8::", 0);
    const auto mask6 = velt::dataWithInet6SockaddrHost("ffff:ffff:ffff:ff00::", 0);
    ASSERT_TRUE(net6 && mask6);
    // ffff:ffff:ffff:ff00 holds 16 × 3 + 8 = 56 leading ones.
    EXPECT_EQ(velt::sockaddrCidrStringWithMask(*net6, *mask6), "2001:db8::/56");
    // The address's family decides the text: a Unix address has none.
    EXPECT_EQ(velt::sockaddrCidrStringWithBits(*velt::dataWithUnixSockaddr("/x"), 8), std::nullopt);
}

struct CidrParseRow {
    const char* name;
    const char* text;
    std::optional<std::string> address;
    std::optional<std::string> mask;
};

class Inet4Cidr : public ::testing::TestWithParam<CidrParseRow> {};

TEST_P(Inet4Cidr, ParsesNetworkTextAndFillsTheNetmask) {
    const CidrParseRow& row = GetParam();
    // Prefilled with a marker byte so that the failing rows can prove the out parameter was left
    // alone.
    SockaddrData netmask{0xAA};
    const auto data = velt::dataWithInet4SockaddrCidr(row.text, &netmask);
    if (!row.address) {
        EXPECT_FALSE(data);
        EXPECT_EQ(netmask, SockaddrData{0xAA});  // untouched
        return;
    }
    ASSERT_TRUE(data);
    // The parsed network always carries port 0.
    EXPECT_EQ(velt::sockaddr_in(*data).sin_port, 0);
    EXPECT_EQ(velt::sockaddrAddrString(*data), row.address);
    EXPECT_EQ(velt::sockaddrAddrString(netmask), row.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Inet4Cidr,
    ::testing::Values(CidrParseRow{"full", "192.168.10.0/24", "192.168.10.0", "255.255.255.0"},
                      CidrParseRow{"short_form", "10/8", "10.0.0.0", "255.0.0.0"},
                      CidrParseRow{"three_octets", "10.1.0/20", "10.1.0.0", "255.255.240.0"},
                      CidrParseRow{"everything", "0/0", "0.0.0.0", "0.0.0.0"},
                      CidrParseRow{"host", "1.2.3.4/32", "1.2.3.4", "255.255.255.255"},
                      CidrParseRow{"garbage", "not-a-network", std::nullopt, std::nullopt},
                      CidrParseRow{"prefix_too_long", "10.0.0.0/33", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SockaddrNative, IPv4AndIPv6ConvertBothWays) {
    for (const char* host : {"127.0.0.1", "::1", "2001:db8::7"}) {
        const auto bsd = velt::dataWithInetSockaddrHost(host, 5353);
        ASSERT_TRUE(bsd) << host;
        // toLinux yields an object exposing a sockaddr pointer and its length, ready for bind or
        // connect; fromLinux maps such a pair back to the blob.
        const auto native = velt::toLinux(*bsd);
        ASSERT_TRUE(native) << host;
        // A family byte of 2 must become AF_INET, and the IPv6 blobs must become AF_INET6.
        EXPECT_EQ(native->get()->sa_family, (*bsd)[1] == 2 ? AF_INET : AF_INET6);
        EXPECT_EQ(velt::fromLinux(native->get(), native->length), bsd) << host;
    }
    // Each of these is refused: an unknown family, an IPv4 blob cut short, an empty blob, and a
    // length byte of 200 that exceeds the four bytes present.
    EXPECT_FALSE(velt::toLinux(SockaddrData{16, 18}));
    EXPECT_FALSE(velt::toLinux(SockaddrData{16, 2, 0, 0}));  // short IPv4
    EXPECT_FALSE(velt::toLinux(SockaddrData{}));
    EXPECT_FALSE(velt::toLinux(SockaddrData{200, 1, '/', 'x'}));  // length byte beyond the blob
}

// A real loopback socket: the kernel's own address converts to the BSD form and back to one
// that connect(2) accepts.
TEST(SockaddrNative, KernelAddressesOfLoopbackSocketsRoundTrip) {
    // The socket binds to port 0, so the kernel picks a free port, which getsockname then reports.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const auto any = velt::toLinux(*velt::dataWithInet4SockaddrHost("127.0.0.1", 0));
    ASSERT_EQ(::bind(listener, any->get(), any->length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const auto bsd = velt::fromLinux(reinterpret_cast<sockaddr*>(&bound), length);
    ASSERT_TRUE(bsd);
    EXPECT_EQ((*bsd)[0], 16);
    EXPECT_EQ((*bsd)[1], 2);
    // The port the kernel chose survives the conversion.
    EXPECT_NE(velt::sockaddr_in(*bsd).sin_port, 0);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Converting back and connecting with the result proves the round trip yields an address the
    // kernel accepts.
    const auto target = velt::toLinux(*bsd);
    ASSERT_TRUE(target);
    EXPECT_EQ(::connect(client, target->get(), target->length), 0) << std::strerror(errno);
    ::close(client);
    ::close(listener);
}

TEST(SockaddrNative, UnixAddressesBindAndConvertBack) {
    // mkdtemp replaces the X run in place with a unique name, giving a fresh directory for the
    // socket file.
    char dir[] = "/tmp/velt-sockaddr-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    const auto bsd = velt::dataWithUnixSockaddr(path);
    ASSERT_TRUE(bsd);
    const auto native = velt::toLinux(*bsd);
    ASSERT_TRUE(native);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, native->get(), native->length), 0) << std::strerror(errno);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // The kernel's report of the bound path converts to exactly the blob that was bound.
    EXPECT_EQ(velt::fromLinux(reinterpret_cast<sockaddr*>(&bound), length), bsd);
    ::close(fd);
    // bind created the socket file, so the whole directory is removed.
    std::filesystem::remove_all(dir);

    // A Linux path longer than the BSD form allows has no BSD blob.
    sockaddr_un longPath{};
    longPath.sun_family = AF_UNIX;
    // Writes 105 path bytes, two more than the 103 the BSD form holds; the rest of the
    // zero-initialised structure stays NUL.
    std::memset(longPath.sun_path, 'q', 105);
    EXPECT_FALSE(velt::fromLinux(reinterpret_cast<sockaddr*>(&longPath), sizeof longPath));
}

}  // namespace
