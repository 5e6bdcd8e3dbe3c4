// quillon-engine's disconnect ends when the machine is back as it was before the tunnel: at the
// moment "done: disconnect" is printed the client namespace's routes and its resolver file are
// those of before the connection, and the tunnel device is gone. While the tunnel's OpenVPN is
// held stopped (nothing of the tunnel is undone), the command does not finish.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "engine_process.h"
#include "fixture/openvpn_server.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;

constexpr const char* kName = "www.quillon.test";

// What the tunnel changes in the client namespace and the disconnection must give back.
struct Machine {
    std::string routes;
    std::string resolver;
    bool tunnelDevice = false;
    bool operator==(const Machine&) const = default;
};

std::string describe(const Machine& machine) {
    return "routes:\n" + machine.routes + "resolver:\n" + machine.resolver +
           "tunnel device: " + (machine.tunnelDevice ? "present" : "gone") + "\n";
}

// Holds a process stopped; lets it go on when it goes, whatever the test's outcome.
class Frozen {
  public:
    explicit Frozen(int pid) : pid_(pid), held_(::kill(pid, SIGSTOP) == 0) {}
    ~Frozen() { release(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) {
            ::kill(pid_, SIGCONT);
            held_ = false;
        }
    }

  private:
    int pid_;
    bool held_;
};

class EngineDisconnect : public e2e::EngineTest {
  protected:
    EngineDisconnect() : EngineTest("disconnect") {}

    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        probe_ = std::make_unique<TunnelProbe>(*session_);
        ASSERT_EQ(probe_->lookup(kName), VeltdSession::kOuterDNSAnswer);
    }

    void TearDown() override {
        stopEngine();
        probe_.reset();
        EngineTest::TearDown();
    }

    Machine machine() const {
        Machine now;
        now.routes = probe_->clientIp({"-4", "route", "show"});
        now.resolver = fixture::readFile(session_->root() + "/etc/resolv.conf");
        now.tunnelDevice = !probe_->clientIp({"link", "show", "tun0"}).empty();
        return now;
    }

    // Connects and waits until the tunnel's device, routes and DNS are in place.
    void connect() {
        ASSERT_TRUE(run("connect Test server", "connect")) << diagnostics();
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto now = machine();
                return now.tunnelDevice && now.routes.find("dev tun0") != std::string::npos &&
                       probe_->lookup(kName) == VeltdSession::kTunnelDNSAnswer;
            },
            20s))
            << describe(machine()) << diagnostics();
    }

    // Reads the machine the moment the disconnect's last line shows in the output after `before`
    // (the output is looked at every millisecond); the line itself in `line`.
    Machine atDisconnectDone(std::size_t before, std::string& line) {
        const std::regex finished("^\\[engine\\] ((done|failed): disconnect.*)$",
                                  std::regex::multiline);
        Machine atDone;
        testsupport::waitFor(
            [&] {
                const std::string out = engine_->output();
                std::smatch found;
                const std::string added = before < out.size() ? out.substr(before) : "";
                if (!std::regex_search(added, found, finished)) {
                    return false;
                }
                atDone = machine();
                line = found[1];
                return true;
            },
            60s, 1ms);
        return atDone;
    }

    std::unique_ptr<TunnelProbe> probe_;
};

TEST_F(EngineDisconnect, DoneIsPrintedOnlyOnceRoutesResolverAndTunnelDeviceAreBack) {
    e2e::ProxyUserCleanup proxyUser;
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    const Machine baseline = machine();
    ASSERT_FALSE(baseline.tunnelDevice);

    // As it normally runs.
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string line;
    std::size_t before = engine_->output().size();
    engine_->send("disconnect");
    Machine atDone = atDisconnectDone(before, line);
    ASSERT_EQ(line, "done: disconnect") << diagnostics();
    EXPECT_EQ(atDone, baseline) << "at done:\n"
                                << describe(atDone) << "before the connection:\n"
                                << describe(baseline);
    EXPECT_FALSE(probe_->openVPNPid());

    // The tunnel's OpenVPN held stopped: the command waits for it to end and for its tunnel to be
    // undone.
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto openvpn = probe_->openVPNPid();
    ASSERT_TRUE(openvpn);
    before = engine_->output().size();
    {
        Frozen frozen(*openvpn);
        ASSERT_TRUE(frozen.held());
        engine_->send("disconnect");
        const std::regex finished("^\\[engine\\] (done|failed): disconnect", std::regex::multiline);
        EXPECT_FALSE(testsupport::waitFor(
            [&] { return std::regex_search(engine_->output().substr(before), finished); }, 1s))
            << "the command finished while the tunnel was up\n"
            << engine_->output().substr(before);
        EXPECT_TRUE(machine().tunnelDevice);
    }
    atDone = atDisconnectDone(before, line);
    ASSERT_EQ(line, "done: disconnect") << diagnostics();
    EXPECT_EQ(atDone, baseline) << "at done:\n"
                                << describe(atDone) << "before the connection:\n"
                                << describe(baseline);
}

}  // namespace
