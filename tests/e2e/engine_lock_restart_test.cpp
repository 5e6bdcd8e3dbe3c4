// The interface lock across an application killed and started again: quillon-engine runs with
// blocking on ("Overvelt") on the untrusted wired network, so veltd locks the interface through
// velt-pfctl on nftables in the client namespace. Each round kills the engine (connected, or only
// locked), starts it again, and connects at once: the endpoint must get through the lock every
// time, and the tunnel come up through the real veltd and OpenVPN.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "tunnel_probe.h"

namespace {

using namespace std::chrono_literals;
using fixture::NetworkNamespaces;

class EngineLockRestart : public e2e::EngineTest {
  protected:
    EngineLockRestart() : EngineTest("lock-restart") {}

    e2e::SessionOptions sessionOptions() const override {
        auto options = EngineTest::sessionOptions();
        options.veltdEnvironment = {std::string("VELT_TOOL_PFCTL=") + VELT_PFCTL_PATH,
                                    std::string("VELT_TOOL_DSCL=") + VELT_DSCL_PATH,
                                    "VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        // Long enough for a start at once to find the killed application's veltd still there.
        options.idleSeconds = 10;
        return options;
    }

    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Blocking on untrusted networks, and the wired network untrusted, as the Networks pane
        // sets them.
        const std::string folder = home_ + "/config/com.orvale.velt.agent";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/defaults.json") << R"({"Overvelt": true, "TrustNonWiFi": false})";
        probe_ = std::make_unique<e2e::TunnelProbe>(*session_);
    }

    void TearDown() override {
        stopEngine();
        probe_.reset();
        EngineTest::TearDown();
    }

    // velt-pfctl in the client namespace, on veltd's state.
    std::string pfctl(const std::vector<std::string>& arguments) const {
        auto argv = NetworkNamespaces::exec(session_->namespaces().client());
        argv.insert(argv.end(), {"env", "VELT_ROOT=" + session_->root(), VELT_PFCTL_PATH});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return fixture::runCommand(argv, 10s).output;
    }
    bool locked() const {
        return pfctl({"-a", "com.veltguard", "-s", "rules"}).find("block return out on") !=
               std::string::npos;
    }
    bool serverPermitted() const {
        return pfctl({"-a", "com.veltguard", "-t", "permit_to", "-T", "show"})
                   .find(NetworkNamespaces::kServerAddress) != std::string::npos;
    }

    void killEngine() {
        ASSERT_EQ(::kill(engine_->process().pid(), SIGKILL), 0);
        ASSERT_TRUE(engine_->process().waitFor(20s)) << diagnostics();
    }

    std::unique_ptr<e2e::TunnelProbe> probe_;
};

TEST_F(EngineLockRestart, ConnectsThroughTheLockEveryTimeAfterTheApplicationWasKilled) {
    e2e::ProxyUserCleanup proxyUser;
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    ASSERT_TRUE(testsupport::waitFor([&] { return locked(); }, 30s)) << diagnostics();

    constexpr int kRounds = 4;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Killed while connected in odd rounds (each round ends connected), while only locked in
        // even ones.
        if (round == 1) {
            ASSERT_TRUE(run("connect", "connect")) << diagnostics();
        } else if (round % 2 == 0) {
            ASSERT_TRUE(run("disconnect", "disconnect")) << diagnostics();
            EXPECT_FALSE(serverPermitted());
        }
        ASSERT_NO_FATAL_FAILURE(killEngine());
        ASSERT_TRUE(locked()) << "the lock outlives the application";
        if (round > kRounds / 2) {
            // veltd leaves once idle (giving the lock back); the service manager's socket then
            // listens for the next one, which the new start locks with again. In the first
            // rounds the new start finds the killed application's veltd, its lock and its permit
            // list still in place.
            ASSERT_TRUE(session_->veltd().waitFor(30s)) << diagnostics();
            session_->startInstalledHelpers();
        }

        startEngine();
        ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
        const std::string connected = lastLine("connect", "connect");
        ASSERT_EQ(connected.rfind("done: connect", 0), 0U) << connected << "\n" << diagnostics();
        EXPECT_EQ(engine_->output().find("does not let the connection"), std::string::npos)
            << diagnostics();
        EXPECT_TRUE(locked());
        EXPECT_TRUE(serverPermitted());
        EXPECT_NE(probe_->clientIp({"-4", "route", "show"}).find("dev tun0"), std::string::npos);
    }
    ASSERT_TRUE(run("disconnect", "disconnect")) << diagnostics();
    engine_->send("quit");
    const auto status = engine_->process().waitFor(60s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
}

}  // namespace
