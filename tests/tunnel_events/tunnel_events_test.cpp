/*
 * Checks TunnelEvents. When the plugin reports the tunnel up, it routes the routing exceptions
 * through the gateway named in the environment and sets the tunnel proxies of an SCProxyManager;
 * when it reports down, it undoes both. Each test builds a RoutingSocket over a recording route
 * backend, so the route messages sent and the routes held can be read back, and a proxy manager
 * that writes to a store folder of the test's own. make() builds TunnelEvents last, from the
 * socket, the proxy manager, an optional reader of the HTTP-proxy wish and the logger, and
 * TearDown destroys it first. The port parser is also checked on its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/recording_route_backend.h"
#include "plat/run_loop.h"
#include "plat/sc_schema.h"
#include "plat/system_log.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "velt/Logger.h"
#include "velt/RouteMsg.h"
#include "velt/RoutingSocket.h"
#include "velt/sockaddr_blob.h"
#include "veltd/SCProxyManager.h"
#include "veltd/TunnelEvents.h"

namespace {

using plat::Value;
using Dict = plat::Value::Dict;
using Env = std::map<std::string, std::string>;

// Builds the sockaddr bytes of an IPv4 host with port 0, which route messages are compared
// against. The optional is dereferenced unchecked, so callers pass only valid literals.
velt::SockaddrData v4(const char* host) {
    return *velt::dataWithInet4SockaddrHost(host, 0);
}

class TunnelEventsTest : public testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.test", (dir_ / "t.log").string());
        // The backend is moved into the socket. backend_ keeps a raw pointer to read sent messages
        // and held routes, and it is valid while socket_ lives.
        auto backend = std::make_unique<plat::RecordingRouteBackend>();
        backend_ = backend.get();
        socket_ = std::make_unique<velt::RoutingSocket>(
            std::move(backend), &plat::RunLoop::current(), center_, *logger_);
        velt::SCProxyManager::Options options;
        options.center = &center_;
        options.logger = logger_.get();
        options.storeOptions.directory = (dir_ / "store").string();
        // The proxy manager writes into the store subfolder that the locked-proxy test reads
        // through a second handle.
        proxies_ = std::make_unique<velt::SCProxyManager>(std::move(options));
    }
    // Reverse order of use: events_ refers to socket_ and proxies_, and all of them refer to
    // logger_, so each goes before what it points at.
    void TearDown() override {
        events_.reset();
        proxies_.reset();
        socket_.reset();
        logger_.reset();
    }

    // Replaces any earlier TunnelEvents. An empty function means there is no reader, which the
    // proxy table shows reads as not wanting the HTTP proxy.
    velt::TunnelEvents& make(std::function<bool()> useHTTPProxy = {}) {
        events_ = std::make_unique<velt::TunnelEvents>(velt::TunnelEvents::Dependencies{
            socket_.get(), proxies_.get(), std::move(useHTTPProxy), logger_.get()});
        return *events_;
    }

    // Every message the backend recorded since the fixture began, oldest first, each parsed into a
    // RouteMsg.
    std::vector<velt::RouteMsg> sent() const {
        std::vector<velt::RouteMsg> messages;
        for (const auto& bytes : backend_->sentMessages()) {
            messages.emplace_back(bytes);
        }
        return messages;
    }

    testsupport::TempDir tmp_{"q-tun", 0755};
    // Initialised after tmp_ by declaration order, so the folder already exists.
    std::filesystem::path dir_ = tmp_.path();
    testsupport::ScopedLogCapture log_{/*debugEnabled=*/true};
    // Shared handle to the captured records, read by the refusal test.
    std::shared_ptr<plat::CaptureSink> capture_ = log_.shared();
    std::unique_ptr<velt::Logger> logger_;
    // Declared before socket_ and proxies_, so it outlives both, which hold it by reference or
    // pointer.
    plat::NotificationCenter center_;
    plat::RecordingRouteBackend* backend_ = nullptr;
    std::unique_ptr<velt::RoutingSocket> socket_;
    std::unique_ptr<velt::SCProxyManager> proxies_;
    std::unique_ptr<velt::TunnelEvents> events_;
};

const std::set<std::string> kExceptions{"17.0.0.0/8"};

TEST_F(TunnelEventsTest, UpRoutesTheExceptionsThroughTheOldGatewayAndDownDeletesThem) {
    auto& events = make();
    events.setRoutingExceptions(kExceptions);
    // The gateway comes from route_net_gateway in the environment map; the first argument stays
    // empty.
    events.pluginServerUp({}, {{"route_net_gateway", "192.168.1.1"}});
    EXPECT_TRUE(events.connected());
    EXPECT_EQ(events.defaultGateway(), v4("192.168.1.1"));
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    // The message sent on up has type 1; the one sent on down, checked below, has type 2.
    EXPECT_EQ(messages[0].rtm_type(), 1);
    EXPECT_EQ(messages[0].destination(), v4("17.0.0.0"));
    EXPECT_EQ(messages[0].netmask(), v4("255.0.0.0"));
    EXPECT_EQ(messages[0].gateway(), v4("192.168.1.1"));
    ASSERT_EQ(backend_->routes().size(), 1u);
    EXPECT_EQ(backend_->routes()[0].prefixLength, 8);

    events.pluginServerDown({}, {});
    EXPECT_FALSE(events.connected());
    EXPECT_FALSE(events.defaultGateway());
    messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rtm_type(), 2);
    EXPECT_EQ(messages[1].destination(), v4("17.0.0.0"));
    EXPECT_EQ(messages[1].netmask(), v4("255.0.0.0"));
    // The delete carries no gateway, unlike the add.
    EXPECT_FALSE(messages[1].gateway());
    EXPECT_TRUE(backend_->routes().empty());
}

// A refused exception route is reported with the kernel's reason; deleting one that is already
// gone (it went with its interface) is no refusal.
TEST_F(TunnelEventsTest, ARefusedExceptionIsLoggedWithTheKernelsErrorAndAGoneOneIsNot) {
    auto& events = make();
    // Only the next route request fails, and it fails with this errno.
    backend_->refuseNext(ENETUNREACH);
    events.setRoutingExceptions(kExceptions);
    events.pluginServerUp({}, {{"route_net_gateway", "192.168.1.1"}});
    EXPECT_TRUE(backend_->routes().empty());
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& record : capture_->records()) {
            // rfind at position 0 tests whether the message starts with the prefix.
            if (record.message.rfind("Routing exception", 0) == 0)
                out.push_back(record.message);
        }
        return out;
    };
    EXPECT_EQ(warnings(), std::vector<std::string>{"Routing exception 17.0.0.0/8 refused: " +
                                                   std::string(std::strerror(ENETUNREACH))});
    events.pluginServerDown({}, {});  // the kernel answers ESRCH
    // Still one warning: the failed delete at down adds none.
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(TunnelEventsTest, WithoutAnIPv4GatewayTheRoutesGoOutWithoutOne) {
    // No environment, an IPv6 address and a word each leave no usable IPv4 gateway. make()
    // replaces events_ on each pass, but sent() keeps counting across passes, so only the last
    // message is checked.
    for (const Env& env :
         {Env{}, Env{{"route_net_gateway", "fe80::1"}}, Env{{"route_net_gateway", "gateway"}}}) {
        auto& events = make();
        events.setRoutingExceptions(kExceptions);
        events.pluginServerUp({}, env);
        EXPECT_FALSE(events.defaultGateway());
        ASSERT_FALSE(sent().empty());
        EXPECT_FALSE(sent().back().gateway());
    }
}

TEST_F(TunnelEventsTest, ExceptionsThatDoNotParseAreSkipped) {
    auto& events = make();
    // Only the IPv4 network gives a route. The text and the IPv6 prefix are dropped without a
    // message.
    events.setRoutingExceptions({"17.0.0.0/8", "not a network", "2001:db8::/32"});
    events.pluginServerUp({}, {{"route_net_gateway", "192.168.1.1"}});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].destination(), v4("17.0.0.0"));
}

TEST_F(TunnelEventsTest, MovingTheExceptionsSendsOnlyTheDifferenceAndOnlyWhileUp) {
    auto& events = make();
    events.setRoutingExceptions(kExceptions);  // down: stored only, no route
    EXPECT_TRUE(sent().empty());

    events.pluginServerUp({}, {{"route_net_gateway", "192.168.1.1"}});
    ASSERT_EQ(sent().size(), 1u);
    events.setRoutingExceptions(kExceptions);  // the same set
    EXPECT_EQ(sent().size(), 1u);

    events.setRoutingExceptions({"10.0.0.0/8"});
    auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    // New members first, then the withdrawn ones.
    EXPECT_EQ(messages[1].rtm_type(), 1);
    EXPECT_EQ(messages[1].destination(), v4("10.0.0.0"));
    EXPECT_EQ(messages[2].rtm_type(), 2);
    EXPECT_EQ(messages[2].destination(), v4("17.0.0.0"));
    // The withdrawal while up still names the gateway, unlike the delete at down.
    EXPECT_EQ(messages[2].gateway(), v4("192.168.1.1"));
}

struct ProxyRow {
    const char* name;
    std::optional<bool> useHTTPProxy;  // nullopt: no reader
    Env environment;
    std::optional<std::pair<std::string, int>> http;  // expected host and port, or disabled
};
void PrintTo(const ProxyRow& row, std::ostream* os) {
    *os << row.name;
}

// Fixture and parameter in one class, so each row gets its own socket, store and proxy manager.
class TunnelProxyTable : public TunnelEventsTest, public testing::WithParamInterface<ProxyRow> {};

TEST_P(TunnelProxyTable, UpSetsTheTunnelProxiesFromTheEnvironment) {
    const auto& row = GetParam();
    std::function<bool()> reader;
    // Without a useHTTPProxy value the reader stays empty.
    if (row.useHTTPProxy) {
        reader = [value = *row.useHTTPProxy] { return value; };
    }
    auto& events = make(reader);
    events.pluginServerUp({}, row.environment);
    // HTTPS, FTP and SOCKS are always set to 0. HTTP is 0 unless the row expects a proxy, in which
    // case the enable becomes 1 and the host and port are added.
    Dict expected{{std::string(plat::kSCPropNetProxiesHTTPSEnable), Value(0)},
                  {std::string(plat::kSCPropNetProxiesFTPEnable), Value(0)},
                  {std::string(plat::kSCPropNetProxiesSOCKSEnable), Value(0)},
                  {std::string(plat::kSCPropNetProxiesHTTPEnable), Value(0)}};
    if (row.http) {
        expected[std::string(plat::kSCPropNetProxiesHTTPEnable)] = Value(1);
        expected[std::string(plat::kSCPropNetProxiesHTTPProxy)] = Value(row.http->first);
        expected[std::string(plat::kSCPropNetProxiesHTTPPort)] = Value(row.http->second);
    }
    // Both sides are wrapped in Value, so the whole dictionary is compared at once, extra keys
    // included.
    EXPECT_EQ(Value(proxies_->tunnelProxies()), Value(expected));
}

Env proxyEnv(const char* host, const char* port) {
    // A null host or port leaves its key out, while an empty string sets the key to empty. The
    // rows check both cases apart.
    Env env;
    if (host) {
        env["OPENVPN_http_proxy_host"] = host;
    }
    if (port) {
        env["OPENVPN_http_proxy_port"] = port;
    }
    return env;
}

// Ports 3128 and 65535 are accepted; 70000, 0, signs, trailing text and empty strings disable the
// proxy. So does a host that is empty or contains a line break or blank.
INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelProxyTable,
    testing::Values(
        ProxyRow{"UsedWithHostAndPort", true, proxyEnv("proxy.example", "3128"),
                 std::make_pair(std::string("proxy.example"), 3128)},
        ProxyRow{"HighestPort", true, proxyEnv("proxy.example", "65535"),
                 std::make_pair(std::string("proxy.example"), 65535)},
        ProxyRow{"NotWanted", false, proxyEnv("proxy.example", "3128"), std::nullopt},
        ProxyRow{"NoReaderReadsAsNo", std::nullopt, proxyEnv("proxy.example", "3128"),
                 std::nullopt},
        ProxyRow{"PortAbove16BitsDisables", true, proxyEnv("proxy.example", "70000"), std::nullopt},
        ProxyRow{"PortNotANumberDisables", true, proxyEnv("proxy.example", "http"), std::nullopt},
        ProxyRow{"PortZeroDisables", true, proxyEnv("proxy.example", "0"), std::nullopt},
        ProxyRow{"PortWithSignDisables", true, proxyEnv("proxy.example", "+80"), std::nullopt},
        ProxyRow{"PortWithTrailingTextDisables", true, proxyEnv("proxy.example", "80x"),
                 std::nullopt},
        ProxyRow{"NegativePortDisables", true, proxyEnv("proxy.example", "-1"), std::nullopt},
        ProxyRow{"EmptyPortDisables", true, proxyEnv("proxy.example", ""), std::nullopt},
        ProxyRow{"NoPortDisables", true, proxyEnv("proxy.example", nullptr), std::nullopt},
        ProxyRow{"NoHostDisables", true, proxyEnv(nullptr, "3128"), std::nullopt},
        ProxyRow{"EmptyHostDisables", true, proxyEnv("", "3128"), std::nullopt},
        ProxyRow{"AddressHost", true, proxyEnv("10.8.0.1", "8080"),
                 std::make_pair(std::string("10.8.0.1"), 8080)},
        ProxyRow{"HostWithALineBreakDisables", true, proxyEnv("evil\nExceptionsList = *", "3128"),
                 std::nullopt},
        ProxyRow{"HostWithBlanksAndAPortDisables", true, proxyEnv("a b:1", "3128"), std::nullopt}),
    [](const testing::TestParamInfo<ProxyRow>& info) { return std::string(info.param.name); });

TEST_F(TunnelEventsTest, AReaderThatFailsReadsAsNo) {
    // A reader that throws is treated as false: HTTP enable is 0 and no proxy host is stored.
    auto& events = make([]() -> bool { throw std::runtime_error("link gone"); });
    events.pluginServerUp({}, proxyEnv("proxy.example", "3128"));
    EXPECT_EQ(proxies_->tunnelProxies().at(std::string(plat::kSCPropNetProxiesHTTPEnable)),
              Value(0));
    EXPECT_EQ(proxies_->tunnelProxies().count(plat::kSCPropNetProxiesHTTPProxy), 0u);
}

TEST_F(TunnelEventsTest, TheReaderIsAskedOncePerUpAndDownClearsTheTunnelProxies) {
    int reads = 0;
    auto& events = make([&] {
        ++reads;
        return true;
    });
    // The reader is asked at up; down clears the tunnel proxies without asking again.
    events.pluginServerUp({}, proxyEnv("proxy.example", "3128"));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(proxies_->tunnelProxies().empty());
    // Up leaves the manager dirty, with its change not yet flushed.
    EXPECT_TRUE(proxies_->isDirty());
    events.pluginServerDown({}, {});
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(proxies_->tunnelProxies().empty());
}

TEST_F(TunnelEventsTest, UpWhileLockedReplacesTheLocalProxyWithTheDisabledTunnelProxies) {
    plat::DynamicStoreOptions storeOptions;
    storeOptions.directory = (dir_ / "store").string();
    // A second handle on the same store folder reads what the manager writes.
    plat::DynamicStore foreign("foreign", nullptr, storeOptions);
    // PrimaryService S1 decides which service's Proxies key the manager writes to.
    ASSERT_TRUE(foreign.setValue("State:/Network/Global/IPv4",
                                 Value(Dict{{"PrimaryService", Value("S1")}})));
    const std::string key = "Setup:/Network/Service/S1/Proxies";
    proxies_->setLocalProxyEnabled(true);
    // flush returns no error here, and the service then shows the local proxy's HTTP enable at 1.
    ASSERT_FALSE(proxies_->flush());
    ASSERT_EQ(foreign.copyValue(key)->find(plat::kSCPropNetProxiesHTTPEnable)->intValue(), 1);

    // The reader says no, so the tunnel proxies are all disabled, and up writes them over the
    // local proxy.
    auto& events = make([] { return false; });
    events.pluginServerUp({}, proxyEnv("proxy.example", "3128"));
    ASSERT_FALSE(proxies_->flush());
    const auto stored = foreign.copyValue(key);
    ASSERT_TRUE(stored);
    for (std::string_view enable :
         {plat::kSCPropNetProxiesHTTPEnable, plat::kSCPropNetProxiesHTTPSEnable,
          plat::kSCPropNetProxiesFTPEnable, plat::kSCPropNetProxiesSOCKSEnable}) {
        ASSERT_TRUE(stored->find(enable)) << enable;
        EXPECT_EQ(stored->find(enable)->intValue(), 0) << enable;
    }
    // No proxy host is written, only the disabled enables.
    EXPECT_FALSE(stored->find(plat::kSCPropNetProxiesHTTPProxy));

    // Down while still locked: the local proxy comes back.
    events.pluginServerDown({}, {});
    ASSERT_FALSE(proxies_->flush());
    // The local proxy's port is back in the service's entry after down.
    EXPECT_EQ(foreign.copyValue(key)->find(plat::kSCPropNetProxiesHTTPPort)->intValue(), 63074);
}

TEST(TunnelEventsPortTest, ParsesOnlyDecimalPortsInRange) {
    // Decimal digits only. Leading zeros are allowed ("08080" gives 8080); a leading blank or any
    // value above 65535 gives nullopt.
    EXPECT_EQ(velt::TunnelEvents::parseProxyPort("1"), std::optional<std::uint16_t>(1));
    EXPECT_EQ(velt::TunnelEvents::parseProxyPort("08080"), std::optional<std::uint16_t>(8080));
    EXPECT_EQ(velt::TunnelEvents::parseProxyPort("65536"), std::nullopt);
    EXPECT_EQ(velt::TunnelEvents::parseProxyPort("123456"), std::nullopt);
    EXPECT_EQ(velt::TunnelEvents::parseProxyPort(" 80"), std::nullopt);
}

}  // namespace
