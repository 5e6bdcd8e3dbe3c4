/*
 * Tests NetLinkInfo, which parses link-layer address bytes into index, type, name, address and
 * selector fields and answers lookups over a list of such entries. Most tests supply the list
 * through a LinkSource whose two callbacks return fixed entries and an optional "en0" alias, so
 * every lookup sees the same data. The last test reads the running system's own list instead.
 * Parsing, skipping bad entries, walking in order with an early stop, exact-name lookup and the
 * choice of primary link are all checked.
 */
#include "velt/NetLinkInfo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velt::NetLinkInfo;

// Builds one entry's raw bytes with the platform helper and passes no selector bytes, so entries
// made here have an empty selector.
NetLinkInfo::Sockaddr entry(std::uint16_t index, std::uint8_t type, const std::string& name,
                            std::vector<std::uint8_t> address) {
    return *plat::makeLinkLayerAddress(index, type, name, address);
}

// Each call to the address callback returns a fresh copy of the captured list. The alias callback
// returns the given name or none, so repeated lookups on one source agree.
NetLinkInfo::LinkSource fixture(std::vector<NetLinkInfo::Sockaddr> list,
                                std::optional<std::string> en0 = std::nullopt) {
    NetLinkInfo::LinkSource source;
    source.addresses = [list] { return std::optional(list); };
    source.en0Interface = [en0] { return en0; };
    return source;
}

// No "en0", a loopback, a tunnel with no address and two Ethernet entries.
std::vector<NetLinkInfo::Sockaddr> machine() {
    // List order matters to the tests. The loopback and the address-less tunnel come first, and
    // "enp0s3" comes before "en", so the first Ethernet entry is "enp0s3". The indexes (1, 5, 2,
    // 3) are out of order, so index plays no part in ordering.
    return {entry(1, plat::kLinkTypeLoopback, "lo", {0, 0, 0, 0, 0, 0}),
            entry(5, plat::kLinkTypeOther, "tun0", {}),
            entry(2, plat::kLinkTypeEthernet, "enp0s3", {0xA4, 0x83, 0xE7, 0x01, 0x02, 0x03}),
            entry(3, plat::kLinkTypeEthernet, "en", {0x02, 0, 0, 0, 0, 0x0F})};
}

TEST(NetLinkInfo, ReadsEveryFieldOfALinkLayerAddress) {
    // The two bytes after the six address bytes form the selector. The description prints the type
    // in hex (6 becomes "0x6") and the selector as hex digits inside angle brackets. The address
    // prints as lower-case pairs joined by colons: 6 × 2 digits plus 5 colons gives 17 characters.
    auto bytes = *plat::makeLinkLayerAddress(7, 6, "eth1", {0xA4, 0x83, 0xE7, 0x01, 0x02, 0x03},
                                             {0xBE, 0xEF});
    auto info = NetLinkInfo::linkInfoWithSockaddr(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->index(), 7);
    EXPECT_EQ(info->type(), 6);
    EXPECT_EQ(info->name(), "eth1");
    EXPECT_EQ(info->address().size(), 6u);
    EXPECT_EQ(info->selector(), (std::vector<std::uint8_t>{0xBE, 0xEF}));
    EXPECT_EQ(info->addressString(), "a4:83:e7:01:02:03");
    EXPECT_EQ(info->addressString().size(), 17u);
    EXPECT_EQ(info->description(), "NetLinkInfo: 7, 0x6, eth1, a4:83:e7:01:02:03, <beef>");

    // An entry with zero address bytes still parses. Its address string is empty, and the
    // description leaves the address blank and shows an empty selector as "<>".
    auto empty = NetLinkInfo::linkInfoWithSockaddr(entry(5, 1, "tun0", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->addressString(), "");
    EXPECT_EQ(empty->description(), "NetLinkInfo: 5, 0x1, tun0, , <>");
}

TEST(NetLinkInfo, RefusesAddressesWhoseLengthsRunPastTheirEnd) {
    auto bytes = entry(2, 6, "eth0", {1, 2, 3, 4, 5, 6});
    auto truncated = bytes;
    truncated[6] = 200;  // address length beyond the data
    EXPECT_FALSE(NetLinkInfo::linkInfoWithSockaddr(truncated));
    // A three-byte buffer is refused as well.
    EXPECT_FALSE(NetLinkInfo::linkInfoWithSockaddr({20, 18, 0}));
    auto otherFamily = bytes;
    otherFamily[1] = 2;
    // Overwriting byte 1 alone is also enough to make the bytes unreadable as a link entry.
    EXPECT_FALSE(NetLinkInfo::linkInfoWithSockaddr(otherFamily));
    // The walk skips the bad entry and goes on.
    const auto links = machine();
    std::vector<NetLinkInfo::Sockaddr> list{links[0], truncated};
    list.insert(list.end(), links.begin() + 1, links.end());
    // The list is lo, the truncated entry, tun0, enp0s3 and en. The bad entry is dropped and the
    // other four are returned.
    EXPECT_EQ(NetLinkInfo::allLinkInfos(fixture(list)).size(), 4u);
}

TEST(NetLinkInfo, WalksInListOrderUntilStopped) {
    std::vector<std::string> names;
    // Setting `stop` ends the walk after the current entry. So "lo" and "tun0" are visited and the
    // two Ethernet entries are not.
    NetLinkInfo::forEachLinkInfo(
        [&](const NetLinkInfo& info, bool& stop) {
            names.push_back(info.name());
            stop = info.name() == "tun0";
        },
        fixture(machine()));
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "tun0"}));
    EXPECT_EQ(NetLinkInfo::allLinkInfos(fixture(machine())).size(), 4u);

    NetLinkInfo::LinkSource broken;
    // An address callback that yields no list leaves every query empty: the callback is never
    // invoked, the list is empty and there is no primary link.
    broken.addresses = [] { return std::optional<std::vector<NetLinkInfo::Sockaddr>>(); };
    int calls = 0;
    NetLinkInfo::forEachLinkAddress([&](const auto&, bool&) { ++calls; }, broken);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(NetLinkInfo::allLinkInfos(broken).empty());
    EXPECT_FALSE(NetLinkInfo::primaryLinkInfo(broken));
}

TEST(NetLinkInfo, NameLookupNeedsTheExactLength) {
    auto source = fixture(machine());
    // Names must match over their whole length. "en" finds only the entry named "en" (index 3),
    // not a prefix of "enp0s3". "enp0", "en0" and a null name all find nothing.
    auto en = NetLinkInfo::linkInfoForInterface("en", source);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->index(), 3);
    EXPECT_FALSE(NetLinkInfo::linkInfoForInterface("enp0", source));
    EXPECT_FALSE(NetLinkInfo::linkInfoForInterface("en0", source));
    EXPECT_FALSE(NetLinkInfo::linkInfoForInterface(nullptr, source));
}

TEST(NetLinkInfo, PrimaryLinkIsTheEn0AliasElseTheFirstEthernetEntry) {
    // With no alias and no entry named "en0", the first Ethernet-type entry in list order is
    // primary. "lo" is skipped as loopback and "tun0" as another type.
    auto noAlias = NetLinkInfo::primaryLinkInfo(fixture(machine()));
    ASSERT_TRUE(noAlias);
    EXPECT_EQ(noAlias->name(), "enp0s3");

    // The alias is resolved by exact name and beats the first-Ethernet fallback.
    auto aliased = NetLinkInfo::primaryLinkInfo(fixture(machine(), "en"));
    ASSERT_TRUE(aliased);
    EXPECT_EQ(aliased->name(), "en");
    EXPECT_EQ(aliased->addressString(), "02:00:00:00:00:0f");

    // An alias that names no entry falls back like no alias at all.
    EXPECT_EQ(NetLinkInfo::primaryLinkInfo(fixture(machine(), "wlan9"))->name(), "enp0s3");

    // A real "en0" answers when no alias is known.
    auto list = machine();
    // This entry is appended after "enp0s3" and is still chosen, so the lookup by name "en0" comes
    // before the Ethernet fallback.
    list.push_back(entry(9, 6, "en0", {9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(NetLinkInfo::primaryLinkInfo(fixture(list))->name(), "en0");

    // The only entry is a tunnel of type 1, so both the Ethernet fallback and the primary lookup
    // find nothing.
    auto onlyTunnel = fixture({entry(5, 1, "tun0", {})});
    EXPECT_FALSE(NetLinkInfo::firstEthernetLinkInfo(onlyTunnel));
    EXPECT_FALSE(NetLinkInfo::primaryLinkInfo(onlyTunnel));
}

TEST(NetLinkInfo, TheSystemListHasTheLoopback) {
    // With no source argument, the system list is read, so this test depends on the host having a
    // loopback named "lo" with an all-zero six-byte address.
    auto all = NetLinkInfo::allLinkInfos();
    auto lo = std::find_if(all.begin(), all.end(), [](const auto& i) { return i.name() == "lo"; });
    ASSERT_NE(lo, all.end());
    EXPECT_EQ(lo->type(), plat::kLinkTypeLoopback);
    EXPECT_EQ(lo->addressString(), "00:00:00:00:00:00");
}

}  // namespace
