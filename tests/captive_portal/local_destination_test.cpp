// What the login window counts as this machine: address literals in their many spellings, the
// interfaces' addresses, the localhost names and the hosts file's names for local addresses.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUrl>
#include <fstream>
#include <string>

#include "portal/LocalDestination.h"
#include "testsupport/temp_dir.h"

namespace {

using velt::ui::MachineAddresses;
using velt::ui::reachesThisMachine;

// The machine is built by hand here, not read from the system, so every case below depends only on
// the addresses and names set in it.
TEST(LocalDestination, LiteralsNamesAndTheMachinesOwnAddressesAreThisMachine) {
    MachineAddresses machine;
    // The link-local entry carries a scope, while the URL case for fe80::1 has none and is still
    // expected to count as this machine.
    machine.addresses = {QHostAddress(QStringLiteral("192.0.2.7")),
                         QHostAddress(QStringLiteral("2001:db8::7")),
                         QHostAddress(QStringLiteral("fe80::1%lo"))};
    machine.names = {QStringLiteral("box"), QStringLiteral("ip6-localhost")};
    // Each pair is a URL and whether it reaches this machine; the false cases sit next to true
    // ones: a neighbouring address, localhost as a prefix or label, a non-network scheme.
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1/", true},
        {"http://127.255.1.2:8080/x", true},
        {"http://127.1/", true},
        {"http://2130706433/", true},
        {"http://0x7f000001/", true},
        {"http://0.0.0.0:63074/", true},
        {"http://0.1.2.3/", true},
        {"http://[::1]/", true},
        {"http://[::]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://[::ffff:7f00:1]/", true},
        {"http://[::ffff:192.0.2.7]/", true},
        {"https://192.0.2.7/", true},
        {"http://[2001:db8::7]/", true},
        {"http://[fe80::1]/", true},
        {"ws://localhost:63074/", true},
        {"http://LOCALHOST./", true},
        {"http://app.localhost/", true},
        {"http://Box/", true},
        {"http://ip6-localhost/", true},
        {"http://198.18.0.1/", false},
        {"http://128.0.0.1/", false},
        {"http://192.0.2.8/", false},
        {"http://[::2]/", false},
        {"http://[2001:db8::8]/", false},
        {"http://example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://notlocalhost/", false},
        {"http://box.example/", false},
        {"data:text/html,hello", false},
    };
    for (const auto& [url, local] : cases) {
        // The URL is streamed into the failure message so a failing case names itself.
        EXPECT_EQ(reachesThisMachine(QUrl(QString::fromLatin1(url)), machine), local) << url;
    }
}

TEST(LocalDestination, TheHostsFilesNamesForLocalAddressesAndTheInterfacesCount) {
    // A scratch hosts file lets the test choose the names, while the addresses still come from the
    // real interfaces.
    testsupport::TempDir folder("quillon-hosts");
    const std::string hosts = folder.path() + "/hosts";
    // The lines mix tabs and spaces, a trailing comment, a commented-out entry, a mixed-case name
    // with a trailing dot and a line with no names.
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n"
                            "127.0.1.1 box.example box\n"
                            "::1 ip6-localhost ip6-loopback # the IPv6 ones\n"
                            "192.0.2.99 printer\n"
                            "# 127.0.0.1 commented\n"
                            "0.0.0.0 Blocked.Example.\n"
                            "garbage\n";
    const MachineAddresses machine = MachineAddresses::current(QString::fromStdString(hosts));
    // "Blocked.Example." is looked up as "blocked.example", so the reader drops the trailing dot
    // and lowers the case.
    for (const char* name :
         {"box.example", "box", "ip6-localhost", "ip6-loopback", "blocked.example"}) {
        EXPECT_TRUE(machine.names.contains(QString::fromLatin1(name))) << name;
    }
    // printer's address is not local, commented follows a #, and garbage has no address, so none
    // of them may become a name.
    for (const char* name : {"printer", "commented", "garbage"}) {
        EXPECT_FALSE(machine.names.contains(QString::fromLatin1(name))) << name;
    }
    // Loopback's interface is up in every network namespace this runs in.
    EXPECT_NE(std::find(machine.addresses.begin(), machine.addresses.end(),
                        QHostAddress(QHostAddress::LocalHost)),
              machine.addresses.end());
    // The names read from the file feed straight into reachesThisMachine.
    EXPECT_TRUE(reachesThisMachine(QUrl(QStringLiteral("http://box.example/")), machine));
    EXPECT_FALSE(reachesThisMachine(QUrl(QStringLiteral("http://printer/")), machine));
}

}  // namespace
