// VeltD served over the real remote-object link: a fake application on a Unix socket, client
// tracking and the idle exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "daemon_test_support.h"
#include "plat/rpc.h"
#include "plat/system_log.h"
#include "testsupport/loopback.h"
#include "velt/Logger.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd/StandardCollaborators.h"
#include "veltd/VeltD.h"

namespace {

using codesign_test::TempDir;
using daemon_test::onAnotherThread;
using daemon_test::runUntil;

class VeltDLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltd", dir_ / "veltd.log");
        velt::VeltD::Dependencies deps;
        deps.logger = logger_.get();
        deps.loop = &loop_;
        deps.pfManager = std::make_unique<daemon_test::FakePfManager>(calls_);
        deps.proxyManager = std::make_unique<daemon_test::FakeProxyManager>(calls_);
        deps.pluginServer = std::make_unique<daemon_test::FakePluginServer>(std::nullopt);
        deps.diagnostics = std::make_unique<daemon_test::FakeDiagnostics>();
        deps.anchorService = std::make_unique<daemon_test::FakeAnchorService>(loop_);
        deps.configFolder = dir_.path();
        deps.anchorCacheFolder = dir_ / "a";
        deps.openvpnLogPath = dir_ / "velt.log";
        deps.idleDelay = std::chrono::milliseconds(300);
        deps.terminateAction = [this] { ++terminations_; };
        customise(deps);
        veltd_ = velt::VeltD::create(std::move(deps));
        const int fd = testsupport::listenUnix(socketPath());
        ASSERT_GE(fd, 0);
        veltd_->vendOnSocket(fd, nullptr);
    }
    void TearDown() override { veltd_.reset(); }
    // What a derived fixture changes in the daemon's parts before it is made.
    virtual void customise(velt::VeltD::Dependencies&) {}

    std::string socketPath() const { return dir_ / "veltd.socket"; }

    std::shared_ptr<plat::rpc::Connection> connect() {
        auto c = plat::rpc::Connection::connect(socketPath());
        if (c)
            c->schedule(&loop_);
        return c;
    }

    TempDir dir_;
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::unique_ptr<velt::Logger> logger_;
    daemon_test::Calls calls_;
    std::shared_ptr<velt::VeltD> veltd_;
    int terminations_ = 0;
};

TEST_F(VeltDLinkTest, FakeAgentGetsTheFailureOfAStartOverTheLink) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto agent = std::make_shared<daemon_test::RecordingAgent>();
    velt::protocol::VeltDaemonProxy veltd(client);
    ASSERT_EQ(veltd.setTargetFQDN("h", 1194, "udp", std::nullopt, std::nullopt), std::nullopt);
    ASSERT_EQ(veltd.startOpenVPN(agent), std::nullopt);
    ASSERT_TRUE(runUntil(loop_, [&] { return agent->callbacks() > 0; }));
    ASSERT_EQ(agent->failures.size(), 1u);
    const auto& error = agent->failures[0];
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_EQ(veltd_->parameters().port, 1194);
}

TEST_F(VeltDLinkTest, WaitingCallsAnswerAndOnlyProtocolMethodsAreServed) {
    auto client = connect();
    velt::protocol::VeltDaemonProxy veltd(client, std::chrono::seconds(10));
    ASSERT_TRUE(veltd.isValid());
    const auto ok = onAnotherThread(loop_, [&] { return veltd.lockInterface("eth0"); });
    ASSERT_FALSE(ok) << ok->localizedDescription();
    EXPECT_TRUE(calls_.contains("lock eth0"));

    const auto refused = onAnotherThread(loop_, [&] { return veltd.lockInterface("eth0 all"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), plat::rpc::kErrorRemoteException);

    const auto report = onAnotherThread(loop_, [&] { return veltd.systemDiagnostics(); });
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.value(), plat::Value("report"));

    // What the typed proxy cannot send, a peer still can: the link refuses it.
    auto root = client->rootProxy();
    const auto unknown = onAnotherThread(
        loop_, [&] { return root->call("cacheAnchor", {}, std::chrono::seconds(10)); });
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), plat::rpc::kErrorMethodNotAllowed);

    const auto badType = onAnotherThread(
        loop_, [&] { return root->call("allowTrafficTo", {42}, std::chrono::seconds(10)); });
    ASSERT_FALSE(badType.ok());
    EXPECT_EQ(badType.error().localizedDescription(),
              "allowTrafficTo: argument 1 is not an array of strings");
}

TEST_F(VeltDLinkTest, TwoClientsIdleExitOnlyAfterTheLastLeaves) {
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 2; }));
    EXPECT_FALSE(veltd_->isTerminationScheduled());
    first->invalidate();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 1; }));
    EXPECT_FALSE(veltd_->isTerminationScheduled());
    second->invalidate();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 0; }));
    EXPECT_TRUE(veltd_->isTerminationScheduled());
    EXPECT_EQ(terminations_, 0);
    ASSERT_TRUE(runUntil(
        loop_, [&] { return terminations_ == 1; }, std::chrono::seconds(5)));
}

// An application that dies after its start wrote OpenVPN's configuration but before OpenVPN ran
// (veltd still checking the anchor): the configuration goes with its link, unless an OpenVPN of
// veltd's runs.
class VeltDLinkConfigTest : public VeltDLinkTest, public testing::WithParamInterface<bool> {
  protected:
    void customise(velt::VeltD::Dependencies& deps) override {
        deps.launcher.pidFile = dir_ / "openvpn.pid";
    }
};

TEST_P(VeltDLinkConfigTest, AConfigurationGoesWithTheLastLinkWhileNoOpenVPNRuns) {
    const bool openvpnRuns = GetParam();
    pid_t openvpn = 0;
    if (openvpnRuns) {
        openvpn = ::fork();
        if (openvpn == 0) {
            ::execl("/bin/sleep", "openvpn", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(runUntil(loop_, [&] {
            std::ifstream cmdline("/proc/" + std::to_string(openvpn) + "/cmdline");
            std::string first;
            return std::getline(cmdline, first, '\0') && first == "openvpn";
        }));
        std::ofstream(dir_ / "openvpn.pid") << openvpn << "\n";
    }
    const std::string config = dir_ / "velt.20240101000000.conf";
    std::ofstream(config) << "client\n";
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 2; }));
    first->invalidate();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(config)) << "another client is still linked";
    second->invalidate();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 0; }));
    EXPECT_EQ(std::filesystem::exists(config), openvpnRuns);
    if (openvpn > 0) {
        ::kill(openvpn, SIGKILL);
        ::waitpid(openvpn, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(OpenVPN, VeltDLinkConfigTest, testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "Running" : "NotRunning");
                         });

TEST_F(VeltDLinkTest, ANewClientCancelsTheScheduledTermination) {
    auto first = connect();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 1; }));
    first->invalidate();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->isTerminationScheduled(); }));
    auto second = connect();
    ASSERT_TRUE(runUntil(loop_, [&] { return veltd_->clientCount() == 1; }));
    EXPECT_FALSE(veltd_->isTerminationScheduled());
    // Well past the idle delay, nothing ends the daemon while the client stays.
    runUntil(
        loop_, [] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(terminations_, 0);
}

}  // namespace

namespace {

// veltd's report with its real collection: stand-in tools in the test's folder, the tail stand-in
// held until the test opens its gate, so the collection is seen running.
class VeltDLinkDiagnosticsTest : public VeltDLinkTest {
  protected:
    void customise(velt::VeltD::Dependencies& deps) override {
        velt::DiagnosticsSources sources;
        sources.toolDeadline = std::chrono::seconds(20);
        sources.tools.tail = dir_ / "tail";
        codesign_test::writeFile(sources.tools.tail,
                                 "#!/bin/sh\necho run >> '" + dir_ / "tail-runs" +
                                     "'\nwhile [ ! -e '" + dir_ / "gate" +
                                     "' ]; do sleep 0.02; done\nexec /usr/bin/tail \"$@\"\n",
                                 0755);
        sources.tools.pfctl = dir_ / "pfctl";
        codesign_test::writeFile(sources.tools.pfctl, "#!/bin/sh\necho \"pfctl $*\"\n", 0755);
        sources.openvpnLogPath = dir_ / "velt.log";
        codesign_test::writeFile(sources.openvpnLogPath, "openvpn line\n", 0644);
        sources.openvpnPIDFile = dir_ / "none.pid";
        sources.localCrashReports = dir_ / "crash";
        deps.diagnostics = velt::makeSystemDiagnostics(std::move(sources), &loop_);
    }
    int tailRuns() const {
        const std::string runs = daemon_test::slurp(dir_ / "tail-runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

TEST_F(VeltDLinkDiagnosticsTest, TheReportIsCollectedOffTheLoopWhichServesOtherCallsMeanwhile) {
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first && second);
    velt::protocol::VeltDaemonProxy asking(first, std::chrono::seconds(30));
    velt::protocol::VeltDaemonProxy alsoAsking(second, std::chrono::seconds(30));
    velt::protocol::VeltDaemonProxy other(second, std::chrono::seconds(10));
    auto report = std::async(std::launch::async, [&] { return asking.systemDiagnostics(); });
    ASSERT_TRUE(runUntil(loop_, [&] { return tailRuns() == 1; }));
    auto shared = std::async(std::launch::async, [&] { return alsoAsking.systemDiagnostics(); });

    // While the collection waits on its tool, veltd answers another client.
    const auto locked = onAnotherThread(loop_, [&] { return other.lockInterface("eth0"); });
    EXPECT_FALSE(locked);
    EXPECT_TRUE(calls_.contains("lock eth0"));
    EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    codesign_test::writeFile(dir_ / "gate", "", 0644);
    ASSERT_TRUE(runUntil(
        loop_,
        [&] {
            return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   shared.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(20)));
    const auto answer = report.get();
    ASSERT_TRUE(answer.ok()) << answer.error().localizedDescription();
    const auto items = velt::Diagnostics::fromValue(answer.value(), {});
    ASSERT_TRUE(items);
    EXPECT_EQ(items->items().size(), 5u) << "no kernel log tool among the stand-ins";
    EXPECT_EQ(items->items().at("Openvpn log"), "openvpn line\n");
    EXPECT_EQ(items->items().at("Our openvpn process"), "Not running");
    EXPECT_EQ(items->items().at("Packet filter"),
              "Rules:\n\npfctl -a * -s rules\n\n\n<permit_to>:\n\n"
              "pfctl -a com.veltguard -t permit_to -T show\n");
    const auto sharedAnswer = shared.get();
    ASSERT_TRUE(sharedAnswer.ok());
    EXPECT_EQ(sharedAnswer.value(), answer.value()) << "a call during a collection shares it";
    EXPECT_EQ(tailRuns(), 1);
}

}  // namespace
