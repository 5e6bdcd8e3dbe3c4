// VeltD with its real tunnel components: the plug-in server (reports handed to it directly), the
// tunnel event handling on a routing socket over the recording backend, and the proxy manager on a
// seeded temporary configuration store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_test_support.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/recording_route_backend.h"
#include "plat/run_loop.h"
#include "plat/sc_schema.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"
#include "testsupport/wait.h"
#include "velt/ChangeJournal.h"
#include "velt/Logger.h"
#include "velt/RouteMsg.h"
#include "velt/RoutingSocket.h"
#include "velt/sockaddr_blob.h"
#include "veltd/DatagramPluginServer.h"
#include "veltd/SCProxyManager.h"
#include "veltd/VeltD.h"

namespace {

using plat::Value;
using Dict = plat::Value::Dict;
using Array = plat::Value::Array;

constexpr const char* kProxiesKey = "Setup:/Network/Service/S1/Proxies";

// Parses an IPv4 literal into sockaddr bytes with port 0 and uses the result without a check, so
// only addresses that parse may be passed; the tests compare gateways and route message fields
// against it.
velt::SockaddrData v4(const char* host) {
    return *velt::dataWithInet4SockaddrHost(host, 0);
}

plat::RecordingRouteBackend::Route route(std::vector<std::uint8_t> destination, int prefix,
                                         std::optional<std::vector<std::uint8_t>> gateway) {
    return {plat::route_wire::kFamilyInet, std::move(destination), prefix, std::move(gateway)};
}

// Agent defaults that answer true only for UseHTTPProxy, and only when built with true; every
// other key is false. Each key asked is recorded in `keys`, so a test can check which defaults
// veltd consulted and how often.
class FixedDefaults final : public velt::AgentDefaults {
  public:
    explicit FixedDefaults(bool useHTTPProxy) : useHTTPProxy_(useHTTPProxy) {}
    bool boolForKey(const std::string& key) override {
        keys.push_back(key);
        return key == "UseHTTPProxy" && useHTTPProxy_;
    }
    std::vector<std::string> keys;

  private:
    bool useHTTPProxy_;
};

class VeltDTunnelTest : public testing::Test {
  protected:
    void SetUp() override {
        // The capture sink goes in first so that records logged while the parts below are built
        // are already captured; the previous sink is kept for TearDown to put back.
        previousSink_ = plat::SystemLog::setSink(capture_);
        // The run folder must exist before makeVeltD, which points the plug-in server's folder and
        // veltd's config folder at it.
        ASSERT_EQ(::mkdir((root_ / "run").c_str(), 0700), 0);
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", root_ / "veltd.log");
        plat::DynamicStoreOptions storeOptions;
        // The proxy manager in makeVeltD gets this same store directory, so values seeded through
        // `foreign_` are the ones it reads, and its writes are what the tests read back.
        storeOptions.directory = root_ / "store";
        foreign_ = std::make_unique<plat::DynamicStore>("foreign", nullptr, storeOptions);

        auto backend = std::make_unique<plat::RecordingRouteBackend>();
        // The raw pointer is kept before ownership moves into the routing socket; it stays usable
        // until TearDown resets `routingSocket_`.
        backend_ = backend.get();
        routingSocket_ =
            std::make_unique<velt::RoutingSocket>(std::move(backend), &loop_, center_, *logger_);
    }
    void TearDown() override {
        // veltd holds a raw pointer to the routing socket, so it goes first; the original log sink
        // comes back only after both are gone.
        veltd_.reset();
        routingSocket_.reset();
        plat::SystemLog::setSink(previousSink_);
    }

    // `journal`: with veltd's change journal, which makes veltd watch its OpenVPN.
    velt::VeltD& makeVeltD(bool journal = false) {
        // `server_` and `proxies_` keep raw pointers into parts that veltd then owns, so they are
        // valid only while `veltd_` lives; the fake pf manager records into `calls_`.
        velt::VeltD::Dependencies deps;
        if (journal) {
            deps.journal =
                std::make_unique<velt::ChangeJournal>(root_ / "journal", "veltd", *logger_);
        }
        deps.logger = logger_.get();
        deps.loop = &loop_;
        deps.routingSocket = routingSocket_.get();
        deps.pfManager = std::make_unique<daemon_test::FakePfManager>(calls_);
        velt::DatagramPluginServer::Options serverOptions;
        serverOptions.folder = root_ / "run";
        serverOptions.loop = &loop_;
        serverOptions.logger = logger_.get();
        auto server = std::make_unique<velt::DatagramPluginServer>(serverOptions);
        server_ = server.get();
        deps.pluginServer = std::move(server);
        velt::SCProxyManager::Options proxyOptions;
        proxyOptions.loop = &loop_;
        proxyOptions.center = &center_;
        proxyOptions.logger = logger_.get();
        // The same directory as `foreign_`'s store, which is what lets the tests seed and read the
        // proxy settings.
        proxyOptions.storeOptions.directory = root_ / "store";
        auto proxies = std::make_unique<velt::SCProxyManager>(std::move(proxyOptions));
        proxies_ = proxies.get();
        deps.proxyManager = std::move(proxies);
        deps.diagnostics = std::make_unique<daemon_test::FakeDiagnostics>();
        deps.anchorService = std::make_unique<daemon_test::FakeAnchorService>(loop_);
        deps.configFolder = root_ / "run";
        deps.anchorCacheFolder = root_ / "a";
        deps.openvpnLogPath = root_ / "velt.log";
        // The OpenVPN end tests write this file themselves before makeVeltD, to steer which
        // process veltd watches.
        deps.launcher.pidFile = pidFile();
        // A no-op, so a termination veltd asks for does nothing inside the test.
        deps.terminateAction = [] {};
        veltd_ = velt::VeltD::create(std::move(deps));
        return *veltd_;
    }

    void seedPrimaryService(const std::optional<Dict>& base) {
        ASSERT_TRUE(foreign_->setValue("State:/Network/Global/IPv4",
                                       Value(Dict{{"PrimaryService", Value("S1")},
                                                  {"PrimaryInterface", Value("eth0")},
                                                  {"Router", Value("192.168.1.1")}})));
        if (base) {
            ASSERT_TRUE(foreign_->setValue(kProxiesKey, Value(*base)));
        }
    }

    // A report as the plug-in writes it (`envp` is the JSON object of its environment), handed to
    // the server as one datagram's bytes.
    void report(int type, const std::string& envp = "{}") {
        // `envp` is pasted in raw and must itself be a JSON object; for example, report(1) yields
        // {"type": 1, "argv": ["veltvpn.so"], "envp": {}}. In these tests type 0 brings the tunnel
        // up and type 1 takes it down.
        const std::string text = "{\"type\": " + std::to_string(type) +
                                 ", \"argv\": [\"veltvpn.so\"], \"envp\": " + envp + "}";
        // The bytes go straight to the message handler, not through the socket, so no sender
        // credentials come with them.
        server_->handleMessage({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    std::vector<velt::RouteMsg> sent() const {
        std::vector<velt::RouteMsg> messages;
        // Each raw message the backend recorded is decoded in the order it was sent, so index 1 is
        // the second message.
        for (const auto& bytes : backend_->sentMessages()) {
            messages.emplace_back(bytes);
        }
        return messages;
    }

    std::string pidFile() const { return root_ / "openvpn.pid"; }

    bool logged(const std::string& text) const {
        // A substring match against every captured record, so a log line passes if it contains
        // `text` anywhere.
        for (const auto& record : capture_->records()) {
            if (record.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // What the store holds once the proxy manager's deferred update has run.
    std::optional<Value> storedProxiesAfterUpdate() {
        // EXPECT rather than ASSERT, so a timeout is reported but the store is still read and
        // returned.
        EXPECT_TRUE(daemon_test::runUntil(loop_, [&] { return !proxies_->isDirty(); }));
        return foreign_->copyValue(kProxiesKey);
    }

    codesign_test::TempDir root_;
    // All the parts share this thread's run loop; runUntil turns it so that deferred work, such as
    // the proxy update and process watching, can happen.
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<plat::CaptureSink> capture_ = std::make_shared<plat::CaptureSink>(true, true);
    std::shared_ptr<plat::SystemLogSink> previousSink_;
    std::unique_ptr<velt::Logger> logger_;
    plat::NotificationCenter center_;
    std::unique_ptr<plat::DynamicStore> foreign_;
    plat::RecordingRouteBackend* backend_ = nullptr;
    std::unique_ptr<velt::RoutingSocket> routingSocket_;
    velt::DatagramPluginServer* server_ = nullptr;
    velt::SCProxyManager* proxies_ = nullptr;
    daemon_test::Calls calls_;
    std::shared_ptr<velt::VeltD> veltd_;
};

TEST_F(VeltDTunnelTest, UpReportRoutesTheAllowedExceptionThroughTheGatewayAndDownRemovesIt) {
    auto& d = makeVeltD();
    d.setRoutingExceptions({"17.0.0.0/8", "10.0.0.0/8"});
    // While the tunnel is down the exceptions are kept but no route is sent.
    EXPECT_TRUE(backend_->sentMessages().empty());  // down: only stored

    report(0, R"({"route_net_gateway": "192.168.1.1"})");
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(d.defaultGateway(), v4("192.168.1.1"));
    EXPECT_EQ(backend_->routes(),
              (std::vector<plat::RecordingRouteBackend::Route>{
                  route({17, 0, 0, 0}, 8, std::vector<std::uint8_t>{192, 168, 1, 1})}));

    report(1);
    EXPECT_FALSE(d.connected());
    EXPECT_FALSE(d.defaultGateway());
    EXPECT_TRUE(backend_->routes().empty());
    const auto messages = sent();
    // Two messages: the add made at the up report, then the removal at the down, which names the
    // destination and netmask but no gateway.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].destination(), v4("17.0.0.0"));
    EXPECT_EQ(messages[1].netmask(), v4("255.0.0.0"));
    EXPECT_FALSE(messages[1].gateway());
}

TEST_F(VeltDTunnelTest, ExceptionsChangedWhileUpMoveTheRouteAndTheSameSetSendsNothing) {
    auto& d = makeVeltD();
    report(0, R"({"route_net_gateway": "192.168.1.1"})");
    // Up with no exceptions set sends nothing.
    ASSERT_TRUE(backend_->sentMessages().empty());

    d.setRoutingExceptions({"17.0.0.0/8"});
    ASSERT_EQ(backend_->routes().size(), 1u);
    d.setRoutingExceptions({"17.0.0.0/8", "10.0.0.0/8"});
    EXPECT_EQ(backend_->sentMessages().size(), 1u);
    d.setRoutingExceptions({});
    EXPECT_TRUE(backend_->routes().empty());
    // Clearing the set removes the one route, which makes the second message.
    EXPECT_EQ(backend_->sentMessages().size(), 2u);
}

TEST_F(VeltDTunnelTest, LockingWritesTheLocalOverlayAndCleanUpWritesTheBaseBack) {
    const Dict base{
        {std::string(plat::kSCPropNetProxiesSOCKSEnable), Value(0)},
        {std::string(plat::kSCPropNetProxiesExceptionsList), Value(Array{Value("*.local")})}};
    seedPrimaryService(base);
    auto& d = makeVeltD();
    // Both calls are expected to give an empty result; together they make veltd write its local
    // proxy overlay.
    ASSERT_FALSE(d.lockInterface(std::string("eth0")));
    ASSERT_FALSE(d.allowTrafficTo({"10.1.2.3"}));

    Dict overlay = base;
    overlay[std::string(plat::kSCPropNetProxiesHTTPEnable)] = Value(1);
    overlay[std::string(plat::kSCPropNetProxiesHTTPProxy)] = Value("127.0.0.1");
    overlay[std::string(plat::kSCPropNetProxiesHTTPPort)] = Value(63074);
    overlay[std::string(plat::kSCPropNetProxiesExceptionsList)] =
        Value(Array{Value("*.local"), Value("localhost"), Value("127/8"), Value("10.1.2.3")});
    EXPECT_EQ(storedProxiesAfterUpdate(), Value(overlay));

    d.cleanUpForTermination();
    // Read at once, without turning the loop, so the base must already be back when
    // cleanUpForTermination returns.
    EXPECT_EQ(foreign_->copyValue(kProxiesKey), Value(base));
}

// A child process, killed and collected when it goes.
class Child {
  public:
    // A process that has exited and been collected already.
    static Child dead() {
        // The child exits at once and is reaped here, so the pid no longer names a live process
        // and the destructor has nothing left to kill.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        ::waitpid(pid, nullptr, 0);
        return Child(pid, false);
    }
    // A running process whose first argument is "openvpn", as veltd's OpenVPN's is.
    static Child runningOpenVPN() {
        // The child runs sleep for 30 seconds with argv[0] set to "openvpn"; if exec fails it
        // exits with 127.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "openvpn", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Its command line says "openvpn" only once it has run exec: before that veltd rightly
        // takes a pid file naming it for a stale one.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        // The first NUL-separated field of /proc/<pid>/cmdline is argv[0].
        EXPECT_TRUE(testsupport::waitFor([&] {
            std::string first;
            std::ifstream in(cmdline);
            return std::getline(in, first, '\0') && first == "openvpn";
        }));
        return Child(pid, true);
    }
    Child(Child&& other) noexcept : pid_(other.pid_), running_(other.running_) {
        // Only the moved-to object kills and reaps, so the process is never collected twice.
        other.running_ = false;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // A running child is killed with SIGKILL and then reaped, so a test that ends early leaves
        // no process or zombie behind.
        if (running_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    Child(pid_t pid, bool running) : pid_(pid), running_(running) {}
    pid_t pid_;
    bool running_;
};

// The OpenVPN veltd started is learnt from its pid file, which the daemonised OpenVPN writes a
// moment after the start has returned: one that brings the tunnel up and dies at once may never
// be seen running. Its end still takes the tunnel's exception route away.
enum class PidFile { Missing, NamesADeadProcess, NamesARunningOpenVPN };

// The row's name doubles as the test name's suffix and as its printed form.
struct EndRow {
    const char* name;
    PidFile pidFile;
};

// Makes gtest print a failing row by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const EndRow& row) {
    return out << row.name;
}

class VeltDOpenVPNEndTest : public VeltDTunnelTest, public testing::WithParamInterface<EndRow> {};

TEST_P(VeltDOpenVPNEndTest, TheTunnelGoesDownWhenItsOpenVPNEndsWithoutADownReport) {
    // Empty for the Missing row; otherwise it is destroyed at the end of the test, which kills and
    // reaps a child that is still running.
    std::optional<Child> openvpn;
    if (GetParam().pidFile == PidFile::NamesADeadProcess) {
        openvpn.emplace(Child::dead());
    } else if (GetParam().pidFile == PidFile::NamesARunningOpenVPN) {
        openvpn.emplace(Child::runningOpenVPN());
    }
    if (openvpn) {
        // Written before makeVeltD, so the file is there when veltd reads it.
        std::ofstream(pidFile()) << openvpn->pid() << "\n";
    }
    auto& d = makeVeltD();
    d.setRoutingExceptions({"17.0.0.0/8"});
    d.watchOpenVPN(50);  // as right after a start
    if (GetParam().pidFile == PidFile::NamesARunningOpenVPN) {
        // Only a live process whose command line says openvpn becomes the watched pid; the other
        // rows never get that far and rely on the end being noticed without it.
        ASSERT_TRUE(daemon_test::runUntil(
            loop_, [&] { return d.watchedOpenVPN() == openvpn->pid(); }, std::chrono::seconds(5)));
    }
    report(0, R"({"route_net_gateway": "192.168.1.1"})");
    ASSERT_EQ(backend_->routes().size(), 1u);
    if (GetParam().pidFile == PidFile::NamesARunningOpenVPN) {
        ASSERT_TRUE(d.connected());  // a running OpenVPN keeps its tunnel
        // Killed after the up report, so the route exists when the end is noticed.
        ASSERT_EQ(::kill(openvpn->pid(), SIGKILL), 0);
    }

    // Every row must end with the tunnel down, its route gone and the log line written, however
    // the pid file looked.
    EXPECT_TRUE(daemon_test::runUntil(
        loop_, [&] { return !d.connected(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(backend_->routes().empty());
    EXPECT_TRUE(logged("OpenVPN ended without a down report; the tunnel counts as down"));
    if (GetParam().pidFile == PidFile::NamesARunningOpenVPN) {
        EXPECT_TRUE(logged("OpenVPN (process " + std::to_string(openvpn->pid()) + ") has ended"));
    }
    // A killed OpenVPN leaves its pid file: it goes with the end (or at the start that finds it).
    EXPECT_FALSE(daemon_test::exists(pidFile()));
}

INSTANTIATE_TEST_SUITE_P(PidFiles, VeltDOpenVPNEndTest,
                         testing::Values(EndRow{"Missing", PidFile::Missing},
                                         EndRow{"NamingADeadProcess", PidFile::NamesADeadProcess},
                                         EndRow{"NamingARunningOpenVPN",
                                                PidFile::NamesARunningOpenVPN}),
                         [](const auto& info) { return std::string(info.param.name); });

// One report datagram sent to the plug-in server's socket in the name of process `sender` (root
// may send credentials naming another of its processes).
bool sendReportAs(const std::string& socketPath, pid_t sender, const std::string& text) {
    // SCM_CREDENTIALS carries the sender's pid in the datagram, and the tests expect veltd to read
    // the OpenVPN pid from it.
    const plat::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // `to` is zeroed, so copying at most one byte less than the path field leaves the path
    // NUL-terminated.
    std::strncpy(to.sun_path, socketPath.c_str(), sizeof to.sun_path - 1);
    iovec iov{const_cast<char*>(text.data()), text.size()};
    // Sized by CMSG_SPACE for exactly one ucred and aligned so that CMSG_FIRSTHDR can place a
    // cmsghdr at its start.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    // The pid is the named process; uid and gid are 0.
    const ucred credentials{sender, 0, 0};
    std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
    // True only when the socket opened and the whole datagram went out in one sendmsg; a failed
    // socket() gives false without sending.
    return fd && ::sendmsg(fd.get(), &message, 0) == static_cast<ssize_t>(text.size());
}

// OpenVPN names itself in its pid file only once its tunnel is up, and a tunnel ended at once may
// be gone before veltd looks at the file again: the OpenVPN that sent the up report is watched
// from that report on, so its end is seen when it comes.
TEST_F(VeltDTunnelTest, TheOpenVPNThatReportsTheUpIsWatchedBeforeItsPidFileNamesIt) {
    // Only root may send credentials naming another process's pid.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "sending credentials of another process needs root";
    }
    Child openvpn = Child::runningOpenVPN();
    // Until the child has run its program it still shows this test's command line.
    ASSERT_TRUE(daemon_test::runUntil(
        loop_,
        [&] {
            std::ifstream cmdline("/proc/" + std::to_string(openvpn.pid()) + "/cmdline");
            std::string first;
            return std::getline(cmdline, first, '\0') && first == "openvpn";
        },
        std::chrono::seconds(5)));
    auto& d = makeVeltD(true);
    ASSERT_TRUE(server_->socketPath());
    // No pid file is written in this test, so nothing is watched before the report.
    ASSERT_EQ(d.watchedOpenVPN(), 0);
    ASSERT_TRUE(sendReportAs(*server_->socketPath(), openvpn.pid(),
                             R"({"type": 0, "argv": ["veltvpn.so"], "envp": {}})"));
    ASSERT_TRUE(daemon_test::runUntil(
        loop_, [&] { return d.connected(); }, std::chrono::seconds(5)));
    // The watched pid comes from the report's sender credentials.
    EXPECT_EQ(d.watchedOpenVPN(), openvpn.pid());

    ASSERT_EQ(::kill(openvpn.pid(), SIGKILL), 0);
    EXPECT_TRUE(daemon_test::runUntil(
        loop_, [&] { return !d.connected() && d.watchedOpenVPN() == 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("OpenVPN (process " + std::to_string(openvpn.pid()) + ") has ended"));
}

struct ProxyRow {
    const char* name;
    std::optional<bool> useHTTPProxy;  // nullopt: the application sent no defaults
    // The HTTPEnable value the stored proxies must hold after the up report.
    int httpEnable;
};

std::ostream& operator<<(std::ostream& out, const ProxyRow& row) {
    return out << row.name;
}

class VeltDTunnelProxyTest : public VeltDTunnelTest,
                             public testing::WithParamInterface<ProxyRow> {};

TEST_P(VeltDTunnelProxyTest, TheTunnelsHTTPProxyFollowsTheApplicationsDefault) {
    // No base proxies are seeded, so whatever is stored comes from veltd's writes.
    seedPrimaryService(std::nullopt);
    auto& d = makeVeltD();
    std::shared_ptr<FixedDefaults> defaults;
    if (GetParam().useHTTPProxy) {
        defaults = std::make_shared<FixedDefaults>(*GetParam().useHTTPProxy);
        // Defaults are installed only for rows that carry a value; the NoDefaults row expects the
        // same outcome as false.
        d.setAgentDefaults(defaults);
    }
    ASSERT_FALSE(d.lockInterface(std::string("eth0")));  // the tunnel's proxies win over this
    report(0, R"({"OPENVPN_http_proxy_host": "proxy.example", "OPENVPN_http_proxy_port": "3128"})");
    if (defaults) {
        // The default is consulted exactly once, and it is the only key asked.
        EXPECT_EQ(defaults->keys, std::vector<std::string>{"UseHTTPProxy"});
    }
    const auto stored = storedProxiesAfterUpdate();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->find(plat::kSCPropNetProxiesHTTPEnable));
    EXPECT_EQ(stored->find(plat::kSCPropNetProxiesHTTPEnable)->intValue(), GetParam().httpEnable);
    const auto* host = stored->find(plat::kSCPropNetProxiesHTTPProxy);
    // True only when the key is present, is a string and equals proxy.example, and that must match
    // whether the row turns HTTP on.
    EXPECT_EQ(host ? host->asString() != nullptr && *host->asString() == "proxy.example" : false,
              GetParam().httpEnable == 1);
    // The SOCKS entry is assumed present; the test reads it without a check.
    EXPECT_EQ(stored->find(plat::kSCPropNetProxiesSOCKSEnable)->intValue(), 0);

    report(1);  // down while locked: the local proxy comes back
    const auto afterDown = storedProxiesAfterUpdate();
    ASSERT_TRUE(afterDown);
    // After the down, the lock's local proxy on port 63074 is written back.
    EXPECT_EQ(afterDown->find(plat::kSCPropNetProxiesHTTPPort)->intValue(), 63074);
}

INSTANTIATE_TEST_SUITE_P(Defaults, VeltDTunnelProxyTest,
                         testing::Values(ProxyRow{"NoDefaults", std::nullopt, 0},
                                         ProxyRow{"UseHTTPProxyNo", false, 0},
                                         ProxyRow{"UseHTTPProxyYes", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
