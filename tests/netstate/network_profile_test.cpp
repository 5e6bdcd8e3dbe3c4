/*
 * Tests NetworkProfile, a snapshot of the primary network read from a dynamic store. The global
 * IPv4 entry gives the interface and router, the primary service's Interface entity gives the
 * hardware and type, and the Wi-Fi simulator's keys give the SSID and BSSID. ProfileFixture writes
 * those keys into a private store folder and builds profiles against a clock it controls, so each
 * test seeds first and then calls profile(). Table tests cover the predicates, the descriptions
 * and the subnet strings. The rest cover malformed values, readiness timing, lazy Wi-Fi loading,
 * equality, copies and change notification.
 */
#include "velt/NetworkProfile.h"

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/wifi.h"
#include "testsupport/store_folder.h"

namespace {

using testsupport::StoreFolder;

using plat::Value;
using velt::NetworkProfile;

// Each absent optional leaves its store value out. `wifi` turns on the simulator's wlan0
// interface, and `association` chooses between joined and disassociated.
struct Seed {
    std::optional<std::string> ifname;
    std::optional<std::string> router;
    std::optional<std::string> hardware;
    std::optional<std::string> type;
    std::optional<std::string> subType;
    bool wifi = false;
    std::optional<plat::WiFiAssociation> association;
};

class ProfileFixture {
  public:
    ProfileFixture() : store_("seed", {}, folder_.options()), sim_(store_) {}

    // The global entry is written only when an interface or router is given. It always carries
    // PrimaryService "SVC", which points the profile at the Interface entity below. That entity is
    // written for every seed, even as an empty dictionary.
    void seed(const Seed& seed) {
        Value::Dict global;
        if (seed.ifname)
            global["PrimaryInterface"] = Value(*seed.ifname);
        if (seed.router)
            global["Router"] = Value(*seed.router);
        if (seed.ifname || seed.router) {
            global["PrimaryService"] = Value("SVC");
            store_.setValue("State:/Network/Global/IPv4", Value(global));
        }
        Value::Dict entity;
        if (seed.hardware)
            entity["Hardware"] = Value(*seed.hardware);
        if (seed.type)
            entity["Type"] = Value(*seed.type);
        if (seed.subType)
            entity["SubType"] = Value(*seed.subType);
        store_.setValue("Setup:/Network/Service/SVC/Interface", Value(entity));
        // The simulator always uses wlan0, whatever ifname the seed names. This is how an Ethernet
        // seed can still have an associated Wi-Fi interface.
        if (seed.wifi) {
            sim_.setInterfaceNames({"wlan0"});
            if (seed.association) {
                sim_.associate("wlan0", *seed.association);
            } else {
                sim_.disassociate("wlan0");
            }
        }
    }

    std::shared_ptr<NetworkProfile> profile() {
        NetworkProfile::Environment environment;
        environment.storeOptions = folder_.options();
        // The clock reads `now` through `this`. Changing `now` later changes what an existing
        // profile sees, so the fixture must outlive its profiles.
        environment.now = [this] { return now; };
        return NetworkProfile::currentProfile(environment);
    }

    plat::DynamicStore& store() { return store_; }
    plat::WiFiSimulator& sim() { return sim_; }
    // The fake clock's starting value in seconds. Tests only move it forward by set amounts.
    double now = 1700000000.0;

  private:
    // Members initialise in declaration order. The folder must exist before the store uses its
    // options, and the store before the simulator that writes into it.
    StoreFolder folder_;
    plat::DynamicStore store_;
    plat::WiFiSimulator sim_;
};

// The security value 4 makes this association read as not open.
const plat::WiFiAssociation kHome{"Home", "a4:83:e7:01:02:03", 4};

struct ProfileCase {
    const char* name;
    Seed seed;
    bool connected, ethernet, airport, vpn, open;
    std::string description;
};

// Makes gtest print only the case name in messages and parameter listings.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileTable : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTable, PredicatesAndDescriptionFollowTheNetwork) {
    const auto& c = GetParam();
    ProfileFixture fixture;
    fixture.seed(c.seed);
    auto profile = fixture.profile();
    EXPECT_EQ(profile->isConnected(), c.connected);
    EXPECT_EQ(profile->isEthernet(), c.ethernet);
    EXPECT_EQ(profile->isAirport(), c.airport);
    EXPECT_EQ(profile->isVPN(), c.vpn);
    EXPECT_EQ(profile->isOpen(), c.open);
    EXPECT_EQ(profile->description(), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, ProfileTable,
    ::testing::Values(
        ProfileCase{"Ethernet",
                    {"eth0", "192.168.1.1", "Ethernet", "Ethernet"},
                    true,
                    true,
                    false,
                    false,
                    false,
                    "NetworkProfile: eth0, 192.168.1.1, (null) (Connected: YES, VPN: NO, "
                    "Airport: NO, Open: NO)"},
        ProfileCase{"LinkLocalRouter",
                    {"eth0", "169.254.1.1", "Ethernet", "Ethernet"},
                    false,
                    true,
                    false,
                    false,
                    false,
                    "NetworkProfile: eth0, 169.254.1.1, (null) (Connected: NO, VPN: NO, "
                    "Airport: NO, Open: NO)"},
        ProfileCase{"EmptyRouter",
                    {"eth0", "", "Ethernet", "Ethernet"},
                    false,
                    true,
                    false,
                    false,
                    false,
                    "NetworkProfile: eth0, , (null) (Connected: NO, VPN: NO, Airport: NO, "
                    "Open: NO)"},
        ProfileCase{"NoRouter",
                    {"eth0", std::nullopt, "Ethernet", "Ethernet"},
                    false,
                    true,
                    false,
                    false,
                    false,
                    "NetworkProfile: eth0, (null), (null) (Connected: NO, VPN: NO, Airport: NO, "
                    "Open: NO)"},
        ProfileCase{"NoNetwork",
                    {},
                    false,
                    false,
                    false,
                    false,
                    false,
                    "NetworkProfile: (null), (null), (null) (Connected: NO, VPN: NO, Airport: NO, "
                    "Open: NO)"},
        ProfileCase{"ProtectedWiFi",
                    {"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true, kHome},
                    true,
                    false,
                    true,
                    false,
                    false,
                    "NetworkProfile: wlan0, 10.0.0.1, a4:83:e7:01:02:03 (Connected: YES, VPN: NO, "
                    "Airport: \"Home\", Open: NO)"},
        ProfileCase{"OpenWiFi",
                    {"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true,
                     plat::WiFiAssociation{"Cafe", "02:00:00:00:00:01", 0}},
                    true,
                    false,
                    true,
                    false,
                    true,
                    "NetworkProfile: wlan0, 10.0.0.1, 02:00:00:00:00:01 (Connected: YES, VPN: NO, "
                    "Airport: \"Cafe\", Open: YES)"},
        ProfileCase{"WiFiOfUnknownSecurityIsNotOpen",
                    {"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true,
                     plat::WiFiAssociation{"Lab", "02:00:00:00:00:02", std::nullopt}},
                    true,
                    false,
                    true,
                    false,
                    false,
                    "NetworkProfile: wlan0, 10.0.0.1, 02:00:00:00:00:02 (Connected: YES, VPN: NO, "
                    "Airport: \"Lab\", Open: NO)"},
        ProfileCase{"WiFiNotYetAssociated",
                    {"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true},
                    true,
                    false,
                    true,
                    false,
                    false,
                    "NetworkProfile: wlan0, 10.0.0.1, (null) (Connected: YES, VPN: NO, Airport: "
                    "\"(null)\", Open: NO)"},
        ProfileCase{"EthernetWhileWiFiIsAssociated",
                    {"eth0", "192.168.1.1", "Ethernet", "Ethernet", std::nullopt, true, kHome},
                    true,
                    true,
                    false,
                    false,
                    false,
                    "NetworkProfile: eth0, 192.168.1.1, a4:83:e7:01:02:03 (Connected: YES, VPN: "
                    "NO, Airport: NO, Open: NO)"},
        ProfileCase{"AirPortHardwareWithoutAWiFiInterface",
                    {"wlan0", "10.0.0.1", "AirPort", "Ethernet"},
                    true,
                    false,
                    false,
                    false,
                    false,
                    "NetworkProfile: wlan0, 10.0.0.1, (null) (Connected: YES, VPN: NO, Airport: "
                    "NO, Open: NO)"},
        ProfileCase{"IPSec",
                    {"ipsec0", "10.9.0.1", std::nullopt, "IPSec"},
                    true,
                    false,
                    false,
                    true,
                    false,
                    "NetworkProfile: ipsec0, 10.9.0.1, (null) (Connected: YES, VPN: IPSec/(null), "
                    "Airport: NO, Open: NO)"},
        ProfileCase{"L2TP",
                    {"ppp0", "10.9.0.1", std::nullopt, "PPP", "L2TP"},
                    true,
                    false,
                    false,
                    true,
                    false,
                    "NetworkProfile: ppp0, 10.9.0.1, (null) (Connected: YES, VPN: PPP/L2TP, "
                    "Airport: NO, Open: NO)"},
        ProfileCase{"PPTP",
                    {"ppp0", "10.9.0.1", std::nullopt, "PPP", "PPTP"},
                    true,
                    false,
                    false,
                    true,
                    false,
                    "NetworkProfile: ppp0, 10.9.0.1, (null) (Connected: YES, VPN: PPP/PPTP, "
                    "Airport: NO, Open: NO)"},
        ProfileCase{"SerialPPPIsNotAVPN",
                    {"ppp0", "10.9.0.1", std::nullopt, "PPP", "PPPSerial"},
                    true,
                    false,
                    false,
                    false,
                    false,
                    "NetworkProfile: ppp0, 10.9.0.1, (null) (Connected: YES, VPN: NO, Airport: "
                    "NO, Open: NO)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SubnetCase {
    const char* name;
    std::string address, mask;
    std::optional<std::string> subnet;
};

void PrintTo(const SubnetCase& c, std::ostream* os) {
    *os << c.name;
}

class SubnetTable : public ::testing::TestWithParam<SubnetCase> {};

// The prefix length is the count of leading one bits in the mask. The prefix is written after the
// covered octets of the masked address.
TEST_P(SubnetTable, WritesOnlyTheOctetsThePrefixCovers) {
    const auto& c = GetParam();
    EXPECT_EQ(NetworkProfile::subnetString(c.address, c.mask), c.subnet);
}

INSTANTIATE_TEST_SUITE_P(
    Subnets, SubnetTable,
    ::testing::Values(SubnetCase{"ClassA", "10.0.0.5", "255.0.0.0", "10/8"},
                      SubnetCase{"ClassC", "192.168.1.20", "255.255.255.0", "192.168.1/24"},
                      SubnetCase{"Host", "192.168.1.20", "255.255.255.255", "192.168.1.20/32"},
                      SubnetCase{"ZeroPrefix", "192.168.1.20", "0.0.0.0", "0/0"},
                      SubnetCase{"PartialOctetMasked", "10.1.47.3", "255.255.240.0", "10.1.32/20"},
                      SubnetCase{"PartialFirstOctet", "172.31.5.1", "240.0.0.0", "160/4"},
                      SubnetCase{"CountingStopsAtFirstZero", "10.1.2.3", "255.0.255.0", "10/8"},
                      SubnetCase{"UnparsableMaskCountsZero", "10.1.2.3", "mask", "0/0"},
                      SubnetCase{"UnparsableAddress", "10.1.2", "255.0.0.0", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkProfile, SubnetsPairAddressesWithMasksUpToTheShorterList) {
    ProfileFixture fixture;
    fixture.seed({"eth0", "192.168.1.1", "Ethernet", "Ethernet"});
    // Pairs are taken by position up to the shorter list, which has three masks. Position 0 gives
    // "192.168.1/24". Position 1 holds a number, not a string, and is skipped without shifting the
    // later pairs. Position 2 gives "10/8". The fourth address has no mask and is dropped.
    fixture.store().setValue(
        "State:/Network/Interface/eth0/IPv4",
        Value(Value::Dict{
            {"Addresses", Value(Value::Array{Value("192.168.1.20"), Value(7), Value("10.0.0.5"),
                                             Value("172.16.0.1")})},
            {"SubnetMasks", Value(Value::Array{Value("255.255.255.0"), Value("255.0.0.0"),
                                               Value("255.0.0.0")})}}));
    auto profile = fixture.profile();
    EXPECT_EQ(profile->ipv4Subnets(), (std::vector<std::string>{"192.168.1/24", "10/8"}));
    // An Ethernet profile watches only the global key. A Wi-Fi profile adds its interface's
    // AirPort key.
    EXPECT_EQ(profile->dynamicStoreKeys(), std::vector<std::string>{"State:/Network/Global/IPv4"});
}

TEST(NetworkProfile, MalformedStoreValuesReadAsAbsent) {
    ProfileFixture fixture;
    // An array for the interface and a number for the router are ignored as values of the wrong
    // type.
    fixture.store().setValue("State:/Network/Global/IPv4",
                             Value(Value::Dict{{"PrimaryInterface", Value(Value::Array{})},
                                               {"Router", Value(192)},
                                               {"PrimaryService", Value("SVC")}}));
    // A non-dictionary Interface entity gives no hardware type. The profile is therefore not
    // AirPort and counts as ready at once.
    fixture.store().setValue("Setup:/Network/Service/SVC/Interface", Value("not a dictionary"));
    auto profile = fixture.profile();
    EXPECT_FALSE(profile->ifname());
    EXPECT_FALSE(profile->router());
    EXPECT_FALSE(profile->hardwareType());
    EXPECT_FALSE(profile->isConnected());
    EXPECT_TRUE(profile->isReady());
}

TEST(NetworkProfile, WiFiIsReadyWithAnSSIDOrAfterTenSeconds) {
    ProfileFixture fixture;
    // A Wi-Fi seed with no association, so the SSID is still unknown when the profile is built.
    fixture.seed({"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true});
    auto waiting = fixture.profile();
    ASSERT_TRUE(waiting->isAirport());
    // An AirPort profile without an SSID stays unready until its age on the fixture clock is
    // strictly greater than ten seconds.
    EXPECT_FALSE(waiting->isReady());
    fixture.now += 10.0;
    EXPECT_FALSE(waiting->isReady());  // not greater than 10.0 yet
    fixture.now += 0.5;
    EXPECT_TRUE(waiting->isReady());
    EXPECT_TRUE(waiting->ageIsGreaterThan(10.0));

    fixture.sim().associate("wlan0", kHome);
    // A profile built after association has an SSID and is ready immediately.
    EXPECT_TRUE(fixture.profile()->isReady());

    ProfileFixture ethernet;
    ethernet.seed({"eth0", "192.168.1.1", "Ethernet", "Ethernet"});
    // A profile that is not AirPort is ready regardless of age.
    EXPECT_TRUE(ethernet.profile()->isReady());
}

TEST(NetworkProfile, WiFiValuesAreReadLazilyUntilBothAreKnown) {
    ProfileFixture fixture;
    fixture.seed({"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true});
    auto profile = fixture.profile();
    EXPECT_EQ(profile->dynamicStoreKeys(),
              (std::vector<std::string>{"State:/Network/Global/IPv4",
                                        "State:/Network/Interface/wlan0/AirPort"}));
    // The SSID is read from the store on demand. Until both SSID and BSSID have been found,
    // isAirportLoaded stays false and the next call reads again.
    EXPECT_FALSE(profile->ssid());
    EXPECT_FALSE(profile->isAirportLoaded());

    // Joined after the snapshot: the values are newer than `created`.
    fixture.sim().associate("wlan0", kHome);
    EXPECT_EQ(profile->ssid(), "Home");
    EXPECT_EQ(profile->bssid(), "a4:83:e7:01:02:03");
    // Both values were found, so the profile is now loaded.
    EXPECT_TRUE(profile->isAirportLoaded());

    // Once loaded, the profile keeps them.
    fixture.sim().associate("wlan0", {"Other", "02:00:00:00:00:09", 0});
    // The later association is not read again. isOpen still reflects the kept association, whose
    // security 4 is not open.
    EXPECT_EQ(profile->ssid(), "Home");
    EXPECT_FALSE(profile->isOpen());
}

TEST(NetworkProfile, EqualityUsesInterfaceRouterAndBSSID) {
    ProfileFixture fixture;
    fixture.seed({"eth0", "192.168.1.1", "Ethernet", "Ethernet"});
    auto a = fixture.profile();
    auto b = fixture.profile();
    // Two profiles from the same store contents compare equal and hash alike.
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(a->hash(), b->hash());

    fixture.seed({"eth0", "192.168.1.254", "Ethernet", "Ethernet"});
    // Reseeding the store with another router makes a new profile differ, while `a` keeps its own
    // router.
    EXPECT_FALSE(*a == *fixture.profile());

    ProfileFixture wifi;
    wifi.seed({"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true, kHome});
    auto first = wifi.profile();
    EXPECT_EQ(first->bssid(), kHome.bssid);  // loaded: keeps this BSSID
    wifi.sim().associate("wlan0", {"Home", "a4:83:e7:01:02:99", 4});
    auto second = wifi.profile();
    // Only the BSSID differs here, and that alone breaks equality.
    EXPECT_FALSE(*first == *second);
    auto third = wifi.profile();
    // Both profiles read the same new BSSID, so they are equal and hash alike.
    EXPECT_TRUE(*second == *third);
    EXPECT_EQ(second->hash(), third->hash());

    // Absent equals only absent.
    ProfileFixture none;
    // An empty seed writes no global key and only an empty Interface entity, so ifname, router and
    // BSSID are all absent.
    none.seed({});
    EXPECT_FALSE(*none.profile() == *a);
    EXPECT_TRUE(*none.profile() == *none.profile());
}

TEST(NetworkProfile, ACopyKeepsTheSnapshotButNotTheTypes) {
    ProfileFixture fixture;
    fixture.seed({"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true, kHome});
    fixture.store().setValue(
        "State:/Network/Interface/wlan0/IPv4",
        Value(Value::Dict{{"Addresses", Value(Value::Array{Value("10.0.0.7")})},
                          {"SubnetMasks", Value(Value::Array{Value("255.255.255.0")})}}));
    auto profile = fixture.profile();
    ASSERT_TRUE(profile->isAirport());
    fixture.now += 100;
    // The clock moved 100 seconds before copying, so an equal created() shows the copy keeps the
    // original time rather than taking a new one.
    auto copy = profile->copy();
    EXPECT_EQ(copy->ifname(), profile->ifname());
    EXPECT_EQ(copy->router(), profile->router());
    EXPECT_EQ(copy->ipv4Subnets(), std::vector<std::string>{"10.0.0/24"});
    EXPECT_EQ(copy->dynamicStoreKeys(), profile->dynamicStoreKeys());
    EXPECT_EQ(copy->created(), profile->created());
    EXPECT_EQ(copy->wlanInterface(), profile->wlanInterface());
    // The hardware type is not copied, so neither the AirPort nor the Ethernet predicate holds on
    // the copy.
    EXPECT_FALSE(copy->hardwareType());
    EXPECT_FALSE(copy->isAirport());
    EXPECT_FALSE(copy->isEthernet());
    EXPECT_EQ(copy->ssid(), "Home");  // read again through the loader
    // Equality still holds because interface, router and BSSID agree, even though the copies'
    // types differ.
    EXPECT_TRUE(*copy == *profile);
}

TEST(NetworkProfile, AnAssociationChangeTouchesTheWatchedAirPortKey) {
    ProfileFixture fixture;
    fixture.seed({"wlan0", "10.0.0.1", "AirPort", "Ethernet", std::nullopt, true});
    auto profile = fixture.profile();
    // A second session opened on the fixture store's own directory. The options come from a lambda
    // that is called at once.
    plat::DynamicStore watcher("watcher", {}, [&] {
        plat::DynamicStoreOptions options;
        options.directory = fixture.store().directory();
        return options;
    }());
    ASSERT_TRUE(watcher.setNotificationKeys(profile->dynamicStoreKeys(), {}));
    ASSERT_TRUE(fixture.sim().associate("wlan0", kHome));
    pollfd pfd{watcher.notificationDescriptor(), POLLIN, 0};
    // Waits up to 5000 ms for the notification descriptor to become readable. A result of 1 means
    // that one descriptor is ready.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(watcher.copyNotifiedKeys(),
              std::vector<std::string>{"State:/Network/Interface/wlan0/AirPort"});
}

}  // namespace
