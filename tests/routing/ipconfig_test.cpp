#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "plat/task.h"
#include "velt/IPConfig.h"
#include "velt/Logger.h"

namespace {

namespace fs = std::filesystem;
using velt::IPConfig;
using Table = IPConfig::Table;

// One parser case: name labels the generated test, text is fed to the parser, and expected is the
// whole table the result must equal.
struct ScanCase {
    const char* name;
    const char* text;
    Table expected;
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class GetpacketScanner : public testing::TestWithParam<ScanCase> {};

TEST_P(GetpacketScanner, ParsesLinesIntoKeyValueTable) {
    EXPECT_EQ(IPConfig::parseGetpacketOutput(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetpacketScanner,
    testing::Values(
        ScanCase{"TypedOption",
                 "server_identifier (ip): 192.168.1.1",
                 {{"server_identifier", "192.168.1.1"}}},
        ScanCase{"EqualsField", "op = BOOTREPLY", {{"op", "BOOTREPLY"}}},
        ScanCase{"NothingAfterSeparator", "options:\nend (none):\n", {}},
        ScanCase{"LeadingWhiteSpaceAndValueKeepsInnerSeparators",
                 "   chaddr = 0:1c:42:0:0:8\n\tdomain_name_server (ip_mult): {8.8.8.8, 8.8.4.4}",
                 {{"chaddr", "0:1c:42:0:0:8"}, {"domain_name_server", "{8.8.8.8, 8.8.4.4}"}}},
        ScanCase{"RunOfSeparatorsIsSkipped", "key ==:: value  ", {{"key", "value  "}}},
        ScanCase{"NoSeparatorGivesNoEntry", "Options count is 8", {}},
        ScanCase{"NoKeyGivesNoEntry", "(ip): 10.0.0.1\n= x", {}},
        ScanCase{"LaterLineReplacesEarlier", "op = A\nop = B", {{"op", "B"}}},
        ScanCase{"EmptyText", "", {}}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A temporary tree used as VELT_ROOT for the stand-in tool, and for small fake tools.
class IPConfigTool : public testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name together keep each test's tree apart.
        root_ = fs::temp_directory_path() /
                ("q-rt-ipc-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_);
        // setenv changes the whole process, so the earlier VELT_ROOT is kept for TearDown to put
        // back or unset.
        if (const char* old = std::getenv("VELT_ROOT")) {
            oldRoot_ = old;
        }
        ::setenv("VELT_ROOT", root_.c_str(), 1);
        // The log lies inside the tree; TearDown resets the logger before removing the tree.
        logger_ =
            std::make_unique<velt::Logger>("com.orvale.velt.test", (root_ / "t.log").string());
    }
    void TearDown() override {
        logger_.reset();
        if (oldRoot_) {
            ::setenv("VELT_ROOT", oldRoot_->c_str(), 1);
        } else {
            ::unsetenv("VELT_ROOT");
        }
        fs::remove_all(root_);
    }

    void install(const std::string& fixture, const std::string& relativePath) {
        const fs::path to = root_ / relativePath;
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "tests/fixtures/dhcp" / fixture, to);
    }

    // Writes an executable /bin/sh script and returns its path, for use as the tool argument of
    // getpacket.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path p = root_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    std::optional<Table> getpacket(const std::string& ifname,
                                   const std::string& tool = VELT_IPCONFIG_BINARY) {
        return IPConfig::getpacket(ifname, tool, *logger_);
    }

    fs::path root_;
    std::optional<std::string> oldRoot_;
    std::unique_ptr<velt::Logger> logger_;
};

TEST_F(IPConfigTool, ReadsTheServerIdentifierFromANetworkdLease) {
    install("networkd-lease", "run/systemd/netif/leases/1");  // "lo" is interface 1
    const auto table = getpacket("lo");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("server_identifier"), "192.168.1.1");
    EXPECT_EQ(table->at("op"), "BOOTREPLY");
    EXPECT_EQ(table->at("yiaddr"), "192.168.1.20");
    EXPECT_EQ(table->at("subnet_mask"), "255.255.255.0");
    EXPECT_EQ(table->at("router"), "{192.168.1.1}");
    EXPECT_EQ(table->at("domain_name_server"), "{192.168.1.1, 9.9.9.9}");
    EXPECT_EQ(table->at("lease_time"), "0xe10");
    EXPECT_EQ(table->at("domain_name"), "home.example");
    EXPECT_EQ(table->count("options"), 0u);
    EXPECT_EQ(table->count("end"), 0u);
}

// The values expected are those of the last lease for the interface in the file, not an earlier
// one.
TEST_F(IPConfigTool, TakesTheLastDhclientLeaseOfTheInterface) {
    install("dhclient.leases", "var/lib/dhcp/dhclient.leases");
    const auto table = getpacket("lo");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("server_identifier"), "10.20.0.253");
    EXPECT_EQ(table->at("yiaddr"), "10.20.0.8");
    EXPECT_EQ(table->at("lease_time"), "0x15180");
    EXPECT_EQ(table->at("domain_name"), "new.example");
}

// A lease value must not be split into extra lines, so no server_identifier or router entry may
// appear beside yiaddr.
TEST_F(IPConfigTool, LeaseValuesCannotAddLinesOfTheirOwn) {
    install("hostile.leases", "var/lib/dhcp/dhclient.lo.leases");
    const auto table = getpacket("lo");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("yiaddr"), "10.20.0.9");
    EXPECT_EQ(table->count("server_identifier"), 0u);
    EXPECT_EQ(table->count("router"), 0u);
}

TEST_F(IPConfigTool, NoLeaseGivesAnEmptyTable) {
    const auto result = plat::Task::run(VELT_IPCONFIG_BINARY, {"getpacket", "lo"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 1);
    EXPECT_EQ(result->out, "");
    const auto table = getpacket("lo");
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
}

TEST_F(IPConfigTool, InvalidInterfaceNameIsRefusedByTheToolAndNeverReachesIt) {
    const auto result = plat::Task::run(VELT_IPCONFIG_BINARY, {"getpacket", "../../etc"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 2);
    EXPECT_EQ(result->out, "");
    EXPECT_NE(result->err.find("invalid interface name"), std::string::npos);

    // The script touches the marker, so the marker's absence proves that getpacket refused
    // "../../etc" and "eth0 -x" before running anything; "eth0" runs it.
    const fs::path marker = root_ / "ran";
    const std::string tool = script("tool", "touch '" + marker.string() + "'");
    EXPECT_FALSE(getpacket("../../etc", tool));
    EXPECT_FALSE(getpacket("eth0 -x", tool));
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_TRUE(getpacket("eth0", tool));
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(IPConfigTool, PassesArgumentsAsArgvAndIgnoresTheExitStatus) {
    // The script echoes its first two argv entries and exits with 3; the table still comes back,
    // so getpacket ignores the status and passes the name as its own argument.
    const std::string tool =
        script("tool", "printf 'args = %s|%s\\nop = BOOTREPLY\\n' \"$1\" \"$2\"; exit 3");
    const auto table = getpacket("en0", tool);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("args"), "getpacket|en0");
    EXPECT_EQ(table->at("op"), "BOOTREPLY");
}

TEST_F(IPConfigTool, OutputThatIsNotUtf8OrAToolThatCannotRunGiveNoTable) {
    // Output that is not valid UTF-8 and a path with no program both make getpacket give no table.
    EXPECT_FALSE(getpacket("en0", script("tool", "printf 'op = \\377\\376\\n'")));
    EXPECT_FALSE(getpacket("en0", (root_ / "missing-tool").string()));
}

TEST(IPConfigToolPath, EnvironmentOverridesTheInstalledStandIn) {
    ::setenv("VELT_TOOL_IPCONFIG", "/opt/x/velt-ipconfig", 1);
    // The variable's value is returned verbatim; unset, the path still names velt-ipconfig.
    EXPECT_EQ(IPConfig::toolPath(), "/opt/x/velt-ipconfig");
    ::unsetenv("VELT_TOOL_IPCONFIG");
    EXPECT_NE(IPConfig::toolPath().find("velt-ipconfig"), std::string::npos);
}

}  // namespace
