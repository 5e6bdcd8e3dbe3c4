// OpenVPNPlugin: OpenVPN's environment read into route messages and DNS servers, the report
// datagram, and the up and down events over a recording interface, the recording route backend
// and a store folder of the test's own.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include "velt/ChangeJournal.h"

#include <cerrno>
#include <tuple>

#include "plugin_test_support.h"
#include "veltd/DatagramPluginServer.h"
#include "veltvpn/ConfigDNSOp.h"
#include "veltvpn/ConfigStack.h"
#include "veltvpn/IFConfig.h"
#include "veltvpn/OpenVPNPlugin.h"

namespace {

using plat::Value;
using Strings = velt::OpenVPNPlugin::Strings;

// Records what the plug-in asks of the interface; `failAt` names a step that answers -1.
class RecordingIFConfig final : public velt::IFConfig {
  public:
    // The journal is held by reference and is normally the fixture's interfaceJournal_, so every
    // interface made for one plug-in appends to one shared list. An empty failAt means no step
    // ever answers -1.
    RecordingIFConfig(const std::string& name, std::vector<std::string>& journal,
                      std::string failAt)
        : IFConfig(name, -1), journal_(journal), failAt_(std::move(failAt)) {}
    int deleteAddress() override { return note("delete"); }
    int setAddress(const std::string& a, const std::optional<std::string>& d,
                   const std::optional<std::string>& m) override {
        return note("address " + a + " " + d.value_or("-") + " " + m.value_or("-"));
    }
    int setMTU(std::int32_t mtu) override { return note("mtu " + std::to_string(mtu)); }
    int setFlags(std::int16_t f, std::int16_t m) override {
        return note("flags " + std::to_string(f) + "/" + std::to_string(m));
    }

  private:
    int note(const std::string& step) {
        journal_.push_back(ifname() + " " + step);
        return step.starts_with(failAt_) && !failAt_.empty() ? -1 : 0;
    }
    // A reference, so the vector it names must outlive this object.
    std::vector<std::string>& journal_;
    std::string failAt_;
};

// A bound Unix datagram socket in the test's folder: the other end of the report.
class ReportServer {
  public:
    // sun_path is zeroed by the value-initialisation above. Copying at most its size minus one
    // bytes keeps the name zero-terminated, and a longer path would be cut short.
    explicit ReportServer(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~ReportServer() { ::close(fd_); }
    const std::string& path() const { return path_; }
    // The next datagram, waiting at most two seconds; nullopt when none came.
    std::optional<std::string> receive() {
        // Waits up to 2000 ms for one readable datagram. A timeout or a poll error both give
        // nullopt, so a missing report fails the test's ASSERT rather than blocking it.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            return std::nullopt;
        // The 65536-byte buffer is far above the 8192-byte report limit exercised later, so a
        // received datagram is never cut short.
        std::string buffer(65536, '\0');
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0)
            return std::nullopt;
        // Shrinks the buffer to the bytes actually received, so the JSON text has no trailing zero
        // bytes.
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

class OpenVPNPluginTest : public ::testing::Test {
  protected:
    // server_ is declared after bed_, so bed_ is built first and its root folder exists when the
    // socket path is formed and bound.
    OpenVPNPluginTest() : server_(bed_.root() + "/plugin.sock") {}

    // Builds a plug-in wired to the test bed. Store writes go to the bed's store, routes go to its
    // routing socket, and journals go to "<root>/journal". DHCP packets are never found. Each
    // interface the plug-in asks for records into interfaceJournal_ and fails at failAt. An empty
    // failAt fails nowhere.
    std::unique_ptr<velt::OpenVPNPlugin> makePlugin(std::string failAt = "") {
        velt::OpenVPNPluginServices services;
        services.logger = &bed_.logger();
        services.routingSocket = &bed_.routingSocket();
        services.storeOptions = bed_.storeOptions();
        services.journalFolder = bed_.root() + "/journal";
        services.readDHCPPacket = [](const std::string&) { return std::nullopt; };
        // Captures this, so the plug-in must not outlive the fixture. Each test keeps it in a
        // local variable, which is destroyed before the fixture.
        services.makeIFConfig = [this, failAt](const std::string& name) {
            return std::make_unique<RecordingIFConfig>(name, interfaceJournal_, failAt);
        };
        return std::make_unique<velt::OpenVPNPlugin>(Strings{"veltvpn.so"}, Strings{}, services);
    }

    void seedNetwork() {
        bed_.seedPrimary("S1", "eth0", "192.168.1.1");
        bed_.store().setValue(
            "Setup:/Network/Global/IPv4",
            Value(Value::Dict{{"ServiceOrder", Value(Value::Array{Value("S1")})}}));
        bed_.store().setValue("Setup:/Network/Service/S1/IPv6",
                              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    }

    Strings upArgs() const {
        return {"veltvpn.so", "tun0", "1500", "1552", "10.8.0.6", "10.8.0.5", "init"};
    }
    // The minimum environment for a full up. velt_plugin_server sends the report to server_.
    // trusted_ip gives the server host route. route_vpn_gateway gives the gateway for the
    // half-default routes. One pushed DNS server is included. extra entries are appended after
    // these.
    Strings upEnv(Strings extra = {}) const {
        Strings env{"velt_plugin_server=" + server_.path(), "ifconfig_local=10.8.0.6",
                    "trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5",
                    "foreign_option_1=dhcp-option DNS 10.8.0.1"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    // Gives nullopt when the key is absent, which is how the tests check that down removed a key
    // up created.
    std::optional<Value> read(const std::string& key) { return bed_.store().copyValue(key); }

    PluginTestBed bed_;
    ReportServer server_;
    std::vector<std::string> interfaceJournal_;
};

struct RouteCase {
    const char* name;
    Strings envp;
    std::vector<std::string> routes;
    // Makes gtest print the case name instead of the struct's bytes when a case fails.
    friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class EnvironmentRoutes : public ::testing::TestWithParam<RouteCase> {};

// enumerateEnv is static and calls the callback once per route message it builds, in index order.
// Collecting the descriptions shows both which routes were made and where enumeration stopped.
TEST_P(EnvironmentRoutes, PushedRoutesBecomeAddMessagesUpToTheFirstIncompleteOne) {
    std::vector<std::string> routes;
    velt::OpenVPNPlugin::enumerateEnv(GetParam().envp, [&](const velt::RouteMsg& route) {
        routes.push_back(PluginTestBed::describe(route));
    });
    EXPECT_EQ(routes, GetParam().routes);
}

// "None" has no route_network_1, so nothing is emitted. In "TwoThenThirdWithoutGateway", route 3
// lacks a gateway, so enumeration stops there and the complete route 4 is never reached. In
// "UnparsableNetworkStops", the bad network at index 1 stops everything, including the valid route
// 2. In "NameMustBeFollowedByEquals", route_network_10 and route_network_1x are not read as index
// 1, because the name must be followed directly by '='.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentRoutes,
    ::testing::Values(RouteCase{"None", {"route_vpn_gateway=10.8.0.5"}, {}},
                      RouteCase{"TwoThenThirdWithoutGateway",
                                {"route_network_1=172.30.0.0", "route_netmask_1=255.255.0.0",
                                 "route_gateway_1=10.8.0.5", "route_network_2=10.9.0.0",
                                 "route_netmask_2=255.255.255.0", "route_gateway_2=10.8.0.5",
                                 "route_network_3=10.10.0.0", "route_netmask_3=255.255.0.0",
                                 "route_network_4=10.11.0.0", "route_netmask_4=255.255.0.0",
                                 "route_gateway_4=10.8.0.5"},
                                {"add 172.30.0.0/255.255.0.0 via 10.8.0.5",
                                 "add 10.9.0.0/255.255.255.0 via 10.8.0.5"}},
                      RouteCase{"UnparsableNetworkStops",
                                {"route_network_1=bogus", "route_netmask_1=255.0.0.0",
                                 "route_gateway_1=10.8.0.5", "route_network_2=10.9.0.0",
                                 "route_netmask_2=255.255.255.0", "route_gateway_2=10.8.0.5"},
                                {}},
                      RouteCase{"NameMustBeFollowedByEquals",
                                {"route_network_10=1.0.0.0", "route_network_1x=2.0.0.0",
                                 "route_network_1=3.0.0.0", "route_netmask_1=255.0.0.0",
                                 "route_gateway_1=10.8.0.5"},
                                {"add 3.0.0.0/255.0.0.0 via 10.8.0.5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenVPNPluginTest, DNSServersComeFromForeignOptionsInOrder) {
    auto plugin = makePlugin();
    // Only values of the form "dhcp-option DNS" in variables named exactly foreign_option_<number>
    // count. DOMAIN, the non-numeric suffix "x" and the extra leading "x" are all skipped. Order
    // follows the number, not the text: 2 comes before 10, though "10" sorts first as a string.
    EXPECT_EQ(plugin->dnsServersFromEnvironment({"foreign_option_2=dhcp-option DNS 10.8.0.2",
                                                 "foreign_option_1=dhcp-option DOMAIN lan",
                                                 "foreign_option_x=dhcp-option DNS 9.9.9.9",
                                                 "xforeign_option_3=dhcp-option DNS 8.8.8.8",
                                                 "foreign_option_10=dhcp-option DNS 10.8.0.1"}),
              (Strings{"10.8.0.2", "10.8.0.1"}));
    // An environment with no foreign options gives an empty list, not an error.
    EXPECT_TRUE(plugin->dnsServersFromEnvironment({"PATH=/bin"}).empty());
    // OpenVPN lists its environment newest first: the pushed order is the option numbers'.
    EXPECT_EQ(plugin->dnsServersFromEnvironment({"foreign_option_3=dhcp-option DNS 10.8.0.3",
                                                 "foreign_option_2=dhcp-option DNS 10.8.0.2",
                                                 "foreign_option_1=dhcp-option DNS 10.8.0.1"}),
              (Strings{"10.8.0.1", "10.8.0.2", "10.8.0.3"}));
}

TEST_F(OpenVPNPluginTest, RoutesOperationAddsServerHalfDefaultsPushedAndDNSRoutesExceptTheGateway) {
    seedNetwork();
    auto plugin = makePlugin();
    // Without trusted_ip there is no server route, and without route_vpn_gateway there is nothing
    // for the tunnel routes to go through. Either one missing gives no operation at all.
    EXPECT_EQ(plugin->routesConfigOp({"route_vpn_gateway=10.8.0.5"}), nullptr);
    EXPECT_EQ(plugin->routesConfigOp({"trusted_ip=203.0.113.7"}), nullptr);
    auto op = plugin->routesConfigOp(
        upEnv({"route_network_1=172.30.0.0", "route_netmask_1=255.255.0.0",
               "route_gateway_1=10.8.0.5", "foreign_option_2=dhcp-option DNS 10.8.0.5"}));
    ASSERT_NE(op, nullptr);
    std::vector<std::string> routes;
    for (const auto& route : op->routes())
        routes.push_back(PluginTestBed::describe(route));
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "add 203.0.113.7/255.255.255.255 via 192.168.1.1",
                          "add 0.0.0.0/128.0.0.0 via 10.8.0.5",
                          "add 128.0.0.0/128.0.0.0 via 10.8.0.5",
                          "add 172.30.0.0/255.255.0.0 via 10.8.0.5",
                          "add 10.8.0.1/255.255.255.255 via 10.8.0.5",
                      }));
}

TEST(OpenVPNPluginReport, DatagramCarriesTypeArgumentsAndSplitEnvironment) {
    // The last two bytes are not a valid UTF-8 sequence.
    const std::string invalid = "bad\xC3\x28";
    // "A=b=c" splits at the first '=' only. "X" has no '=' and is dropped. Of the duplicate D
    // entries, the later one wins. "E=" gives an empty string. An argument or value that is not
    // valid UTF-8 is left out entirely, as with the third argv entry and F. No "result" key is
    // written when none is given.
    const Value report = velt::OpenVPNPlugin::jsonablePluginFunc(
        0, {"veltvpn.so", "tun0", invalid}, {"A=b=c", "X", "D=1", "D=2", "E=", "F=" + invalid});
    EXPECT_EQ(report,
              Value(Value::Dict{
                  {"type", Value(0)},
                  {"argv", Value(Value::Array{Value("veltvpn.so"), Value("tun0")})},
                  {"envp",
                   Value(Value::Dict{{"A", Value("b=c")}, {"D", Value("2")}, {"E", Value("")}})}}));
    // The JSON has its keys in sorted order, and non-ASCII text is kept as it is rather than
    // escaped.
    EXPECT_EQ(plat::toJson(velt::OpenVPNPlugin::jsonablePluginFunc(4, {"é"}, {"K=v"})),
              R"({"argv":["é"],"envp":{"K":"v"},"type":4})");
}

TEST_F(OpenVPNPluginTest, EveryEventIsReportedAndUnknownEventsFail) {
    auto plugin = makePlugin();
    // The report sends the whole environment, velt_plugin_server included, as the decoded envp
    // shows.
    const Strings env{"velt_plugin_server=" + server_.path(), "common_name=server"};
    // A TLS-verify event answers 0, and its report carries both type 4 and the result.
    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventTLSVerify, {"veltvpn.so", "1"}, env),
              0);
    auto datagram = server_.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(
        plat::fromJson(*datagram),
        Value(Value::Dict{{"type", Value(4)},
                          {"result", Value(0)},
                          {"argv", Value(Value::Array{Value("veltvpn.so"), Value("1")})},
                          {"envp", Value(Value::Dict{{"velt_plugin_server", Value(server_.path())},
                                                     {"common_name", Value("server")}})}}));
    // Event type 2 is not one handleEvent handles, so it answers 1. It is still reported, with
    // that result.
    EXPECT_EQ(plugin->handleEvent(2, {}, env), 1);
    datagram = server_.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(plat::fromJson(*datagram)->find("type")->intValue(), 2);
    EXPECT_EQ(plat::fromJson(*datagram)->find("result")->intValue(), 1);
}

// Records what veltd's plug-in server passes on.
struct RecordingServerDelegate final : velt::PluginServerDelegate {
    // Each call is stored with its event name, so a test can check both which callback fired and
    // what it was passed.
    void pluginServerUp(const Strings& args,
                        const std::map<std::string, std::string>& environment) override {
        calls.push_back({"up", args, environment});
    }
    void pluginServerDown(const Strings& args,
                          const std::map<std::string, std::string>& environment) override {
        calls.push_back({"down", args, environment});
    }
    struct Call {
        std::string event;
        Strings args;
        std::map<std::string, std::string> environment;
        // The defaulted comparison lets a whole vector of calls be checked with one EXPECT_EQ.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

// The datagram the plug-in sends is what veltd's server reads: both ends agree on the report.
TEST_F(OpenVPNPluginTest, TheDaemonsServerReadsWhatThePluginSends) {
    auto plugin = makePlugin();
    velt::DatagramPluginServer::Options options;
    options.folder = bed_.root() + "/veltd";
    options.logger = &bed_.logger();
    velt::DatagramPluginServer daemonServer(options);
    auto delegate = std::make_shared<RecordingServerDelegate>();
    daemonServer.setDelegate(delegate);

    const std::string socket = "velt_plugin_server=" + server_.path();
    // What the server should pass on: "X" is gone for lack of '=', while "$data" and its value
    // come through as they are.
    const std::map<std::string, std::string> passedEnvironment{
        {"velt_plugin_server", server_.path()}, {"$data", "AA=="}, {"dev", "tun0"}};
    // OpenVPN's route-up event, which the plug-in does not report.
    constexpr int kEventRouteUp = 2;
    struct Row {
        int type;
        std::optional<int> result;
        std::optional<std::string> event;  // what the server passes on, if anything
    };
    // Only a successful up (result 0) and a down, with or without a result, reach the delegate. A
    // failed up, TLS verify and route-up are read but not passed on.
    for (const Row& row : {Row{velt::OpenVPNPlugin::kEventUp, 0, "up"},
                           Row{velt::OpenVPNPlugin::kEventUp, 1, std::nullopt},
                           Row{velt::OpenVPNPlugin::kEventDown, 0, "down"},
                           Row{velt::OpenVPNPlugin::kEventDown, std::nullopt, "down"},
                           Row{velt::OpenVPNPlugin::kEventTLSVerify, 0, std::nullopt},
                           Row{kEventRouteUp, 1, std::nullopt}}) {
        // Calls are cleared per row, so each row sees only what its own datagram caused.
        delegate->calls.clear();
        // The third argument contains non-ASCII bytes, which must reach the delegate unchanged.
        ASSERT_TRUE(plugin->postPluginFunc(row.type, {"veltvpn.so", "tun0", "caf\xC3\xA9"},
                                           {socket, "$data=AA==", "dev=tun0", "X"}, row.result));
        const auto datagram = server_.receive();
        ASSERT_TRUE(datagram);
        daemonServer.handleMessage(
            {reinterpret_cast<const std::uint8_t*>(datagram->data()), datagram->size()});
        // Zero drops shows that every datagram was parsed, including those the server then
        // ignores.
        EXPECT_EQ(daemonServer.droppedCount(), 0u);
        if (!row.event) {
            EXPECT_TRUE(delegate->calls.empty()) << row.type;
            continue;
        }
        EXPECT_EQ(delegate->calls,
                  (std::vector<RecordingServerDelegate::Call>{
                      {*row.event, {"veltvpn.so", "tun0", "caf\xC3\xA9"}, passedEnvironment}}))
            << row.type;
    }
}

TEST_F(OpenVPNPluginTest, ReportFailuresAreLoggedAndDoNotChangeTheResult) {
    auto plugin = makePlugin();
    // With no velt_plugin_server entry the report cannot be sent. The event still answers 0, and
    // the log names the server as "(null)".
    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventTLSVerify, {}, {"A=b"}), 0);
    EXPECT_NE(bed_.logText().find("Error sending func to plugin server (null): "),
              std::string::npos);

    // A report over 8192 bytes is not sent, though Linux would take it.
    const Strings big{"velt_plugin_server=" + server_.path(), "BIG=" + std::string(9000, 'x')};
    // The 9000-byte value pushes the JSON past the 8192-byte limit, so postPluginFunc refuses it
    // and logs EMSGSIZE as the error number.
    EXPECT_FALSE(plugin->postPluginFunc(4, {}, big));
    EXPECT_NE(bed_.logText().find("Error sending func to plugin server " + server_.path() + ": " +
                                  std::to_string(EMSGSIZE)),
              std::string::npos);
    // 8000 bytes plus the JSON around them stays under 8192, so this one is sent and arrives.
    const Strings justFits{"velt_plugin_server=" + server_.path(), "BIG=" + std::string(8000, 'x')};
    EXPECT_TRUE(plugin->postPluginFunc(4, {}, justFits));
    EXPECT_TRUE(server_.receive());
    // No socket is bound at this path, so sending fails and postPluginFunc answers false.
    EXPECT_FALSE(plugin->postPluginFunc(4, {}, {"velt_plugin_server=" + bed_.root() + "/nobody"}));
}

TEST_F(OpenVPNPluginTest, UpConfiguresEverythingAndDownUndoesIt) {
    seedNetwork();
    auto plugin = makePlugin();
    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventUp, upArgs(), upEnv()), 0);
    // The interface is handled in order: old address deleted, MTU from argv[2], the local address
    // with argv[5] as peer and a /32 mask, then flags.
    EXPECT_EQ(interfaceJournal_,
              (std::vector<std::string>{"tun0 delete", "tun0 mtu 1500",
                                        "tun0 address 10.8.0.6 10.8.0.5 255.255.255.255",
                                        "tun0 flags 1/1"}));
    // Up leaves three undoable operations on the stack. Down must pop them all.
    EXPECT_EQ(plugin->configStack().count(), 3u);
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6")->find("ConfigMethod")->asString()[0],
              "LinkLocal");
    EXPECT_EQ(read("Setup:/Network/Service/S1/DNS"),
              Value(Value::Dict{{"ServerAddresses", Value(Value::Array{Value("10.8.0.1")})}}));
    // The routes are the server route, the two halves and the DNS server route, as the trailing
    // comment lists.
    EXPECT_EQ(bed_.backend().routes().size(), 4u);  // server, two halves, DNS server
    // Up sends its report before returning, so the datagram is already waiting here.
    ASSERT_TRUE(server_.receive());

    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventDown, upArgs(), upEnv()), 0);
    EXPECT_TRUE(plugin->configStack().isEmpty());
    // Down restores the value up saw before it changed the key. DNS had no value before, so it is
    // removed rather than emptied.
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    EXPECT_FALSE(read("Setup:/Network/Service/S1/DNS"));
    EXPECT_TRUE(bed_.backend().routes().empty());
    auto down = server_.receive();
    ASSERT_TRUE(down);
    // The down report carries type 1.
    EXPECT_EQ(plat::fromJson(*down)->find("type")->intValue(), 1);
}

// What an OpenVPN killed before its down left (a store key still holding the tunnel's value, a
// route) is undone by the next up from that OpenVPN's journal, so the next tunnel neither keeps
// the left-over as "before" nor leaves it at its down. Each change is journalled until undone.
TEST_F(OpenVPNPluginTest, AnUpFirstUndoesWhatADeadOpenVPNLeftAndJournalsItsOwnChanges) {
    // The store is seeded in the state a killed tunnel left: DNS still pointing at the old server
    // and IPv6 still LinkLocal.
    seedNetwork();
    const Value leftoverDNS(
        Value::Dict{{"ServerAddresses", Value(Value::Array{Value("10.9.9.9")})}});
    const Value linkLocal(Value::Dict{{"ConfigMethod", Value("LinkLocal")}});
    bed_.store().setValue("Setup:/Network/Service/S1/DNS", leftoverDNS);
    bed_.store().setValue("Setup:/Network/Service/S1/IPv6", linkLocal);
    // The child exits at once and is reaped, so the pid names an exited process and its journal
    // counts as dead.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string folder = bed_.root() + "/journal";
    std::filesystem::create_directories(folder);
    {
        std::ofstream journal(folder + "/openvpn." + std::to_string(dead) + ".journal");
        // A header with the owner pid, then two changes. The first is IPv6 going from Automatic to
        // the LinkLocal the store now holds. The second is DNS going from absent to the left-over
        // value. The last line is cut off mid-record, and reading it must not make up fail.
        journal << R"({"owner":)" << dead << R"(,"start":1})"
                << "\n"
                << plat::toJson(Value(Value::Dict{
                       {"begin", Value(1)},
                       {"change",
                        velt::ChangeJournal::storeChange(
                            "Setup:/Network/Service/S1/IPv6",
                            Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}), linkLocal)}}))
                << "\n"
                << plat::toJson(Value(Value::Dict{
                       {"begin", Value(2)},
                       {"change", velt::ChangeJournal::storeChange("Setup:/Network/Service/S1/DNS",
                                                                   std::nullopt, leftoverDNS)}}))
                << "\n{\"begin\":3,\"cha";  // torn by the kill
    }

    auto plugin = makePlugin();
    ASSERT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventUp, upArgs(), upEnv()), 0);
    // Once the dead tunnel's changes are undone, its journal file is deleted.
    EXPECT_FALSE(std::filesystem::exists(folder + "/openvpn." + std::to_string(dead) + ".journal"));
    ASSERT_TRUE(plugin->journal());
    const auto own = velt::ChangeJournal::read(plugin->journal()->path());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->owner, ::getpid());
    // Each change of the new up is journalled: IPv6, the four routes and DNS. Its owner is this
    // process.
    EXPECT_EQ(own->pending.size(), 6u);  // IPv6, four routes, DNS

    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventDown, upArgs(), upEnv()), 0);
    // Because the left-over was undone first, up recorded Automatic and absent as its "before"
    // values, so down returns to those and not to the dead tunnel's values.
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    EXPECT_FALSE(read("Setup:/Network/Service/S1/DNS"));
    // Once every change is undone, the plug-in's own journal file is removed.
    EXPECT_FALSE(std::filesystem::exists(plugin->journal()->path()));
}

// OpenVPN's up argv[5] is the peer under net30 and p2p, but the netmask under "topology subnet";
// the environment tells them apart. Taking a netmask as the peer leaves the tunnel's gateway
// unreachable, so every route through it is refused.
struct TopologyCase {
    const char* name;
    Strings argv;
    Strings envp;
    std::string address;  // what the interface is asked for
    friend void PrintTo(const TopologyCase& c, std::ostream* os) { *os << c.name; }
};

class InterfaceTopology : public OpenVPNPluginTest,
                          public ::testing::WithParamInterface<TopologyCase> {};

// configureInterface makes four interface calls, and the third, after delete and MTU, is the
// address step that shows which form was used.
TEST_P(InterfaceTopology, TheAddressIsAddedWithAPeerOrWithTheSubnetMask) {
    auto plugin = makePlugin();
    EXPECT_TRUE(plugin->configureInterface(GetParam().argv, GetParam().envp));
    ASSERT_EQ(interfaceJournal_.size(), 4u);
    EXPECT_EQ(interfaceJournal_[2], GetParam().address);
}

// ifconfig_remote selects the peer form with a /32 mask. ifconfig_netmask alone selects no peer
// ("-") with argv[5] as the mask. With neither variable, argv[5] is still taken as the peer. With
// both, the remote wins.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceTopology,
    ::testing::Values(
        TopologyCase{"Net30PeerFromTheEnvironment",
                     {"veltvpn.so", "tun0", "1500", "0", "10.8.0.6", "10.8.0.5", "init"},
                     {"ifconfig_local=10.8.0.6", "ifconfig_remote=10.8.0.5"},
                     "tun0 address 10.8.0.6 10.8.0.5 255.255.255.255"},
        TopologyCase{"SubnetNetmaskInPlaceOfThePeer",
                     {"veltvpn.so", "tun0", "1500", "0", "198.18.8.2", "255.255.255.0", "init"},
                     {"ifconfig_local=198.18.8.2", "ifconfig_netmask=255.255.255.0"},
                     "tun0 address 198.18.8.2 - 255.255.255.0"},
        TopologyCase{"NeitherVariableKeepsThePeerForm",
                     {"veltvpn.so", "tun0", "1500", "0", "10.8.0.6", "10.8.0.5", "init"},
                     {},
                     "tun0 address 10.8.0.6 10.8.0.5 255.255.255.255"},
        TopologyCase{"ARemoteWinsOverANetmask",
                     {"veltvpn.so", "tun0", "1500", "0", "10.8.0.6", "10.8.0.5", "init"},
                     {"ifconfig_netmask=255.255.255.0", "ifconfig_remote=10.8.0.5"},
                     "tun0 address 10.8.0.6 10.8.0.5 255.255.255.255"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailedUpCase {
    const char* name;
    std::string failAt;  // interface step that fails
    Strings argv;
    Strings envp;
    std::size_t routeAdds;  // add messages sent before the failure
    friend void PrintTo(const FailedUpCase& c, std::ostream* os) { *os << c.name; }
};

class FailedUp : public OpenVPNPluginTest, public ::testing::WithParamInterface<FailedUpCase> {};

// A failed up must leave nothing behind: an empty stack, IPv6 as it was, no DNS key and no backend
// routes. It still answers 1 and sends a type-0 report carrying that result.
TEST_P(FailedUp, LeavesTheSystemAsItWasAnswersOneAndStillReportsTypeZero) {
    seedNetwork();
    auto plugin = makePlugin(GetParam().failAt);
    const auto ipv6Before = read("Setup:/Network/Service/S1/IPv6");
    Strings envp = GetParam().envp;
    // Appended here so that every case reports to server_ without the table repeating it.
    envp.push_back("velt_plugin_server=" + server_.path());
    EXPECT_EQ(plugin->handleEvent(velt::OpenVPNPlugin::kEventUp, GetParam().argv, envp), 1);
    EXPECT_TRUE(plugin->configStack().isEmpty());
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"), ipv6Before);
    EXPECT_FALSE(read("Setup:/Network/Service/S1/DNS"));
    EXPECT_TRUE(bed_.backend().routes().empty());
    std::size_t adds = 0;
    // Only add messages are counted. Deletes sent while rolling back would otherwise inflate the
    // total.
    for (const auto& route : bed_.sentRoutes())
        adds += route.starts_with("add ") ? 1 : 0;
    EXPECT_EQ(adds, GetParam().routeAdds);
    auto report = server_.receive();
    ASSERT_TRUE(report);
    EXPECT_EQ(plat::fromJson(*report)->find("type")->intValue(), 0);
    // veltd acts on no failed up: OpenVPN exits after it without a down event.
    EXPECT_EQ(plat::fromJson(*report)->find("result")->intValue(), 1);
}

const Strings kArgs{"veltvpn.so", "tun0", "1500", "1552", "10.8.0.6", "10.8.0.5", "init"};
// Turns a braced list into Strings, so the table's aggregates can hold it.
Strings env(Strings entries) {
    return entries;
}

// "ShortArgumentList" has no peer at argv[5], and "MTUNotANumber" has "15x", so both fail before
// any route is added. "AddressRefused" fails at the interface's address step. "NoTrustedIP" leaves
// no server route to build. "NoDNSServer" has sent three adds (the server route and the two
// halves) before failing, and the empty backend shows they were then removed.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedUp,
    ::testing::Values(
        FailedUpCase{"ShortArgumentList",
                     "",
                     {"veltvpn.so", "tun0", "1500", "1552", "10.8.0.6"},
                     env({"trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5"}),
                     0},
        FailedUpCase{"MTUNotANumber",
                     "",
                     {"veltvpn.so", "tun0", "15x", "1552", "10.8.0.6", "10.8.0.5"},
                     env({"trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5"}),
                     0},
        FailedUpCase{"AddressRefused", "address", kArgs,
                     env({"trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5"}), 0},
        FailedUpCase{
            "NoTrustedIP", "", kArgs,
            env({"route_vpn_gateway=10.8.0.5", "foreign_option_1=dhcp-option DNS 10.8.0.1"}), 0},
        FailedUpCase{"NoDNSServer", "", kArgs,
                     env({"trusted_ip=203.0.113.7", "route_vpn_gateway=10.8.0.5"}), 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenVPNPluginTest, SecondUpStacksOnTheFirstAndOneDownUndoesBoth) {
    seedNetwork();
    auto plugin = makePlugin();
    ASSERT_EQ(plugin->upWithArgs(upArgs(), upEnv()), 0);
    ASSERT_EQ(plugin->upWithArgs(upArgs(), upEnv()), 0);
    // The second up pushes its three operations on top of the first three instead of replacing
    // them.
    EXPECT_EQ(plugin->configStack().count(), 6u);
    // Down needs neither arguments nor environment, since it undoes only what the stack recorded.
    EXPECT_EQ(plugin->downWithArgs({}, {}), 0);
    EXPECT_TRUE(plugin->configStack().isEmpty());
    // The values restored are those from before the first up, because the second up's "before" was
    // the first up's result.
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
    EXPECT_FALSE(read("Setup:/Network/Service/S1/DNS"));
    EXPECT_TRUE(bed_.backend().routes().empty());
}

TEST_F(OpenVPNPluginTest, DownAnswersOneWhenAnUndoFails) {
    seedNetwork();
    auto plugin = makePlugin();
    ASSERT_EQ(plugin->upWithArgs(upArgs(), upEnv()), 0);
    // Removing the DNS key behind the plug-in's back makes its undo fail.
    bed_.store().removeValue("Setup:/Network/Service/S1/DNS");
    // One failed undo makes down answer 1. Every operation is still popped, and the IPv6 undo
    // still runs.
    EXPECT_EQ(plugin->downWithArgs({}, {}), 1);
    EXPECT_TRUE(plugin->configStack().isEmpty());
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"),
              Value(Value::Dict{{"ConfigMethod", Value("Automatic")}}));
}

}  // namespace

namespace {

// Unparsable address text fails before anything reaches the interface (it must not become
// 255.255.255.255 on the tunnel).
TEST(IFConfig, AddressTextThatIsNotIPv4OrANonContiguousMaskIsRefused) {
    // The name is cut to 15 characters, which with the terminating zero fills Linux's 16-byte
    // interface name.
    auto config = velt::IFConfig::initWithInterfaceName("lo-interface-name-too-long");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->ifname(), "lo-interface-na");
    // The cases are an octet above 255, a peer that is not an address, a non-contiguous mask and
    // an empty address. Each must fail.
    for (const auto& [address, peer, mask] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"10.8.0.300", "10.8.0.5", "255.255.255.255"},
             {"10.8.0.6", "peer", "255.255.255.255"},
             {"10.8.0.6", "10.8.0.5", "255.0.255.0"},
             {"", "10.8.0.5", "255.255.255.255"}}) {
        // errno is cleared first, so an EINVAL seen afterwards must come from this call.
        errno = 0;
        EXPECT_EQ(config->setAddress(address, peer, mask), -1)
            << address << " " << peer << " " << mask;
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
