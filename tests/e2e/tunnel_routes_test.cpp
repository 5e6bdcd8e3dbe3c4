// The tunnel in the client namespace's kernel and store: veltd starts OpenVPN, which loads the
// bundle's plug-in; at up the plug-in configures the interface, IPv6, routes and DNS and reports
// to veltd, which routes its exceptions through the old gateway and sets the tunnel proxies; the
// state daemon applies DNS, IPv6 and proxies to the machine, so a lookup in the client namespace
// is answered by the tunnel's DNS server, IPv6 is off on the outer interface and the console
// user's desktop proxy is the tunnel's; at down (the management connection closed) everything
// goes again, the plug-in's changes newest first. Also an up that fails halfway, and a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fixture/network_namespaces.h"
#include "fixture/openvpn_server.h"
#include "plat/value.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;
using fixture::NetworkNamespaces;
using fixture::OpenVPNServer;
using plat::Value;
namespace protocol = velt::protocol;

using e2e::kDownReport;
using e2e::kUpReport;
constexpr const char* kTLSVerifyReport = "-[PluginServer handleMessage]: 4 ";
constexpr const char* kException = "17.0.0.0/8";

// The primary service's IPv6 entity as the state daemon publishes it for a link with IPv6 on.
const Value kIPv6Before(Value::Dict{{"ConfigMethod", Value("Automatic")}});
constexpr const char* kName = "www.quillon.test";

std::string ipv6Key(const std::string& service) {
    return "Setup:/Network/Service/" + service + "/IPv6";
}
std::string dnsKey(const std::string& service) {
    return "Setup:/Network/Service/" + service + "/DNS";
}
std::string proxiesKey(const std::string& service) {
    return "Setup:/Network/Service/" + service + "/Proxies";
}

// One running tunnel setting with the probe attached and the primary service seeded.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    void start(e2e::SessionOptions options) {
        options.veltdEnvironment.push_back("VELT_LOG_DEBUG=1");
        // No DHCP on the veth link: the stand-in tool would find no packet either.
        options.veltdEnvironment.push_back("VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig");
        session_ = std::make_unique<VeltdSession>(options);
        probe_ = std::make_unique<TunnelProbe>(*session_);
        service_ = probe_->primaryService();
        ASSERT_FALSE(service_.empty()) << "no primary service published";
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return probe_->storeValue(ipv6Key(service_)) == kIPv6Before; }, 10s));
        outer_ = session_->namespaces().clientInterface();
        ASSERT_EQ(probe_->ipv6Disabled(outer_), "0\n");
        ASSERT_EQ(probe_->lookup(kName), VeltdSession::kOuterDNSAnswer);
        resolverBefore_ = fixture::readFile(session_->root() + "/etc/resolv.conf");
        desktopModeBefore_ = probe_->desktopSetting("org.gnome.system.proxy", "mode");
        ASSERT_FALSE(desktopModeBefore_.empty());
        routesBefore_ = routes();
        ASSERT_NE(routesBefore_.find("default via"), std::string::npos) << routesBefore_;
        storeMark_ = probe_->storeChanges().size();

        session_->connect();
        const auto error = session_->daemon()->setRoutingExceptions({kException});
        ASSERT_FALSE(error) << error->localizedDescription();
        session_->pushParametersAndStart();
    }

    std::string routes() const { return probe_->clientIp({"-4", "route", "show"}); }

    // Serves the link (veltd reads "UseHTTPProxy" through it at up) until `condition` holds.
    template <typename Condition>
    bool pumpUntil(Condition condition, std::chrono::milliseconds limit) {
        return session_->pumpUntil(condition, limit);
    }

    bool waitForReports(const char* text, std::size_t count) {
        return pumpUntil([&] { return probe_->countLog(text) >= count; }, 60s);
    }

    // The changes of the three keys the tunnel touches, from the start of the connect on,
    // leaving out the first `skip` of them.
    std::vector<std::string> tunnelKeyChanges(std::size_t skip = 0) const {
        std::vector<std::string> out;
        const auto all = probe_->storeChanges();
        for (std::size_t i = storeMark_; i < all.size(); ++i) {
            if (all[i] == ipv6Key(service_)) {
                out.push_back("IPv6");
            } else if (all[i] == dnsKey(service_)) {
                out.push_back("DNS");
            } else if (all[i] == proxiesKey(service_)) {
                out.push_back("Proxies");
            }
        }
        out.erase(out.begin(), out.begin() + static_cast<long>(std::min(skip, out.size())));
        return out;
    }

    std::string diagnostics() const {
        std::string out = session_->diagnostics() + "\n--- system log ---\n";
        for (const auto& line : probe_->logLines()) {
            out += line.substr(0, 400) + "\n";
        }
        return out;
    }

    // What the kernel and the store show while the tunnel is up.
    void expectTunnelUp() {
        const std::string addresses = probe_->clientIp({"-4", "addr", "show", "dev", "tun0"});
        EXPECT_TRUE(std::regex_search(addresses, std::regex(R"(inet 198\.18\.8\.\d+/24 )")))
            << addresses;
        EXPECT_EQ(addresses.find("peer"), std::string::npos) << addresses;
        const std::string link = probe_->clientIp({"link", "show", "dev", "tun0"});
        EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
        EXPECT_NE(link.find(",UP"), std::string::npos) << link;

        const std::string gateway = OpenVPNServer::kTunnelGateway;
        const std::string oldGateway = NetworkNamespaces::kServerAddress;
        const std::string table = routes();
        for (const std::string& expected :
             {oldGateway + " via " + oldGateway + " ",  // the VPN server, outside the tunnel
              "0.0.0.0/1 via " + gateway + " dev tun0", "128.0.0.0/1 via " + gateway + " dev tun0",
              std::string(OpenVPNServer::kPushedRouteNetwork) + "/16 via " + gateway + " dev tun0",
              std::string(OpenVPNServer::kDNSServers[1]) + " via " + gateway + " dev tun0",
              std::string(kException) + " via " + oldGateway + " "}) {
            EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n" << table;
        }
        // The DNS server that is the gateway itself gets no host route of its own.
        EXPECT_EQ(table.find(gateway + " via"), std::string::npos) << table;

        // The machine: lookups go to the tunnel's DNS server only, IPv6 is off outside.
        const std::size_t outerQueries = session_->outerDNS().queries();
        EXPECT_TRUE(
            pumpUntil([&] { return probe_->lookup(kName) == VeltdSession::kTunnelDNSAnswer; }, 10s))
            << fixture::readFile(session_->root() + "/etc/resolv.conf");
        EXPECT_EQ(session_->outerDNS().queries(), outerQueries);
        EXPECT_TRUE(pumpUntil([&] { return probe_->ipv6Disabled(outer_) == "1\n"; }, 10s));

        EXPECT_EQ(probe_->storeValue(dnsKey(service_)),
                  Value(Value::Dict{{"ServerAddresses",
                                     Value(Value::Array{Value(OpenVPNServer::kDNSServers[0]),
                                                        Value(OpenVPNServer::kDNSServers[1])})}}));
        EXPECT_EQ(probe_->storeValue(ipv6Key(service_)),
                  Value(Value::Dict{{"ConfigMethod", Value("LinkLocal")}}));
    }

    // Nothing of the tunnel is left: no interface, the routing table as before, the service's
    // settings as seeded, no proxy overlay.
    void expectNothingLeft() {
        EXPECT_EQ(probe_->clientIp({"link", "show", "dev", "tun0"}), "");
        EXPECT_EQ(routes(), routesBefore_);
        EXPECT_EQ(probe_->storeValue(ipv6Key(service_)), kIPv6Before);
        EXPECT_FALSE(probe_->storeValue(dnsKey(service_)));
        EXPECT_FALSE(probe_->storeValue(proxiesKey(service_)));
        EXPECT_TRUE(pumpUntil(
            [&] {
                return fixture::readFile(session_->root() + "/etc/resolv.conf") ==
                           resolverBefore_ &&
                       probe_->ipv6Disabled(outer_) == "0\n" &&
                       probe_->desktopSetting("org.gnome.system.proxy", "mode") ==
                           desktopModeBefore_;
            },
            10s))
            << fixture::readFile(session_->root() + "/etc/resolv.conf");
        EXPECT_EQ(probe_->lookup(kName), VeltdSession::kOuterDNSAnswer);
        EXPECT_FALSE(probe_->storeValue("State:/Network/Global/Proxies"));
    }

    // The console user's desktop proxy, as a browser reads it.
    std::string desktopProxy(const std::string& key) const {
        return probe_->desktopSetting(
            "org.gnome.system.proxy" + std::string(key == "mode" ? "" : ".http"), key);
    }

    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<TunnelProbe> probe_;
    std::string service_;
    std::string routesBefore_;
    std::string outer_;
    std::string resolverBefore_;
    std::string desktopModeBefore_;
    std::size_t storeMark_ = 0;
};

TEST_F(TunnelTest, UpConfiguresTheTunnelAndClosingTheManagementConnectionTakesItAllAway) {
    e2e::SessionOptions options;
    options.useHTTPProxy = true;
    start(options);

    ASSERT_TRUE(waitForReports(kUpReport, 1)) << diagnostics();
    // The tunnel proxies follow at the proxy manager's next pass.
    ASSERT_TRUE(
        pumpUntil([&] { return probe_->storeValue(proxiesKey(service_)).has_value(); }, 10s))
        << diagnostics();
    e2e::say("tunnel up; routes of the client namespace:\n" + routes());
    e2e::say("DNS of the primary service: " + plat::toJson(*probe_->storeValue(dnsKey(service_))));
    expectTunnelUp();
    const auto proxies = probe_->storeValue(proxiesKey(service_));
    EXPECT_EQ(*proxies->find("HTTPEnable"), Value(1));
    EXPECT_EQ(*proxies->find("HTTPProxy"), Value(OpenVPNServer::kProxyHost));
    EXPECT_EQ(*proxies->find("HTTPPort"), Value(OpenVPNServer::kProxyPort));
    EXPECT_EQ(*proxies->find("HTTPSEnable"), Value(0));
    EXPECT_EQ(*proxies->find("SOCKSEnable"), Value(0));
    // The desktop a browser reads: the tunnel's HTTP proxy, published for our programs too.
    EXPECT_TRUE(pumpUntil([&] { return desktopProxy("mode") == "'manual'"; }, 10s));
    EXPECT_EQ(desktopProxy("host"), std::string("'") + OpenVPNServer::kProxyHost + "'");
    EXPECT_EQ(desktopProxy("port"), std::to_string(OpenVPNServer::kProxyPort));
    EXPECT_EQ(probe_->storeValue("State:/Network/Global/Proxies"), proxies);
    // veltd heard the TLS verification before the up, and the plug-in had no route refused.
    const auto tls = probe_->findLog(kTLSVerifyReport);
    ASSERT_TRUE(tls) << diagnostics();
    EXPECT_LT(*tls, *probe_->findLog(kUpReport));
    EXPECT_EQ(probe_->countLog("Route refused"), 0u) << diagnostics();
    EXPECT_EQ(tunnelKeyChanges(), (std::vector<std::string>{"IPv6", "DNS", "Proxies"}));
    const std::size_t upChanges = tunnelKeyChanges().size();

    const auto openvpn = probe_->openVPNPid();
    ASSERT_TRUE(openvpn);
    session_->management().closeConnection();
    // veltd tells the application once OpenVPN has ended and the machine is back: read the
    // machine the moment the report is in.
    auto undone = [&] {
        std::size_t count = 0;
        for (const auto& call : session_->agent().calls()) {
            count += call.method == "tunnelUndone" ? 1 : 0;
        }
        return count;
    };
    std::string routesAtReport;
    std::string resolverAtReport;
    std::string deviceAtReport;
    bool openVPNAtReport = true;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (undone() == 0) {
                return false;
            }
            routesAtReport = routes();
            resolverAtReport = fixture::readFile(session_->root() + "/etc/resolv.conf");
            deviceAtReport = probe_->clientIp({"link", "show", "dev", "tun0"});
            // Ended: gone, or a zombie its reaper has not collected yet.
            const std::string stat =
                fixture::readFile("/proc/" + std::to_string(*openvpn) + "/stat");
            const auto state = stat.rfind(") ");
            openVPNAtReport = state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
            return true;
        },
        20s))
        << diagnostics();
    EXPECT_EQ(routesAtReport, routesBefore_);
    EXPECT_EQ(resolverAtReport, resolverBefore_);
    EXPECT_EQ(deviceAtReport, "");
    EXPECT_FALSE(openVPNAtReport);
    EXPECT_EQ(undone(), 1u);
    ASSERT_TRUE(waitForReports(kDownReport, 1)) << diagnostics();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return !probe_->openVPNPid() && !probe_->storeValue(proxiesKey(service_)) &&
                   routes() == routesBefore_;
        },
        20s))
        << diagnostics();
    expectNothingLeft();
    // The routes through the tunnel went with its interface: deleting them is no refusal.
    EXPECT_EQ(probe_->countLog("Route refused"), 0u) << diagnostics();
    // Undone newest first: DNS, then IPv6 (the plug-in's stack), then veltd's proxies, which it
    // changes only on the down report.
    EXPECT_EQ(tunnelKeyChanges(upChanges), (std::vector<std::string>{"DNS", "IPv6", "Proxies"}));
}

TEST_F(TunnelTest, AnUpThatFailsHalfwayLeavesNothingBehind) {
    e2e::SessionOptions options;
    options.server.pushDNS = false;
    start(options);

    // The plug-in undoes its part and reports the failed up; OpenVPN then exits without a down
    // event, so veltd must not act on that up at all.
    ASSERT_TRUE(waitForReports("Plugin server: the tunnel up failed (1)", 1)) << diagnostics();
    EXPECT_TRUE(probe_->findLog("Tunnel up failed at the DNS step")) << diagnostics();
    EXPECT_EQ(probe_->countLog(kUpReport), 0u);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return !probe_->openVPNPid() && !probe_->storeValue(proxiesKey(service_)) &&
                   routes() == routesBefore_;
        },
        30s))
        << diagnostics();
    expectNothingLeft();
}

TEST_F(TunnelTest, ARestartRunsDownThenUpAndLeavesTheTunnelConfigured) {
    start({});
    ASSERT_TRUE(waitForReports(kUpReport, 1)) << diagnostics();
    ASSERT_TRUE(
        pumpUntil([&] { return probe_->storeValue(proxiesKey(service_)).has_value(); }, 10s))
        << diagnostics();
    const auto openvpn = probe_->openVPNPid();
    ASSERT_TRUE(openvpn);

    ASSERT_EQ(::kill(*openvpn, SIGUSR1), 0);
    ASSERT_TRUE(waitForReports(kUpReport, 2)) << diagnostics();
    const auto firstUp = probe_->findLog(kUpReport);
    const auto down = probe_->findLog(kDownReport);
    const auto secondUp = probe_->findLog(kUpReport, *firstUp + 1);
    ASSERT_TRUE(down && secondUp) << diagnostics();
    EXPECT_LT(*firstUp, *down);
    EXPECT_LT(*down, *secondUp);
    EXPECT_EQ(probe_->openVPNPid(), openvpn) << "a restart keeps the process";
    ASSERT_TRUE(
        pumpUntil([&] { return probe_->storeValue(proxiesKey(service_)).has_value(); }, 10s))
        << diagnostics();
    expectTunnelUp();
    // With "UseHTTPProxy" NO the tunnel overlay disables every proxy, the desktop's too.
    EXPECT_EQ(*probe_->storeValue(proxiesKey(service_))->find("HTTPEnable"), Value(0));
    EXPECT_TRUE(pumpUntil(
        [&] {
            return probe_->desktopSetting("org.gnome.system.proxy", "ignore-hosts") ==
                   "['localhost', '127.0.0.0/8', '17.0.0.0/8']";
        },
        10s))
        << probe_->desktopSetting("org.gnome.system.proxy", "ignore-hosts") << "\n"
        << diagnostics();
    EXPECT_EQ(desktopProxy("mode"), "'none'");
}

}  // namespace
