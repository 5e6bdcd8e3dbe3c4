// veltd end to end: the application's side of the link pushes the connection parameters to a
// socket-activated veltd in a client namespace; veltd verifies the anchor against the fake
// service, checks the bundle's signatures and starts OpenVPN, which connects to a real server and
// reports CONNECTED on the management interface. Also the two failures the application is told
// about, and the idle exit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixture/child_process.h"
#include "testsupport/process_maps.h"
#include "velt/VeltDaemonProtocol.h"
#include "velt/VeltErrors.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::VeltdSession;
namespace protocol = velt::protocol;

class VeltdTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    // Waits for veltd's first callback to the agent and checks that it is `method` carrying an
    // error of `domain` and `code`.
    static void expectFirstCallback(VeltdSession& session, const std::string& method,
                                    const std::string& domain, std::int64_t code) {
        ASSERT_TRUE(session.pumpUntil([&] { return !session.agent().calls().empty(); }, 30s))
            << session.diagnostics();
        const auto call = session.agent().calls().front();
        EXPECT_EQ(call.method, method);
        ASSERT_TRUE(call.error.has_value());
        EXPECT_EQ(call.error->domain(), domain);
        EXPECT_EQ(call.error->code(), code);
    }
};

TEST_F(VeltdTunnel, PushedParametersBringUpTheTunnelAndVeltdExitsWhenIdle) {
    VeltdSession session;
    session.connect();
    session.pushParametersAndStart();

    ASSERT_TRUE(session.pumpUntil(
        [&] {
            return session.management().waitForConnection(0ms) || !session.agent().calls().empty();
        },
        40s))
        << session.diagnostics();
    ASSERT_TRUE(session.agent().calls().empty())
        << "veltd reported " << session.agent().calls().front().method << "\n"
        << session.diagnostics();
    ASSERT_TRUE(
        session.pumpUntil([&] { return session.management().waitForState("CONNECTED", 0ms); }, 40s))
        << session.diagnostics();
    std::string states;
    for (const auto& state : session.management().states()) {
        states += (states.empty() ? "" : " -> ") + state;
    }
    e2e::say("management interface: OpenVPN reports " + states);
    EXPECT_TRUE(session.agent().calls().empty());
    // The signatures of OpenVPN and the plug-in were checked by the verifier program: the crypto
    // library never entered veltd.
    EXPECT_EQ(testsupport::isMappedIn(session.veltd().pid(), "/libcrypto"), false);

    // The verified anchor was cached byte for byte, and fetched from the service once.
    const std::string cached = fixture::readFile(session.anchorCacheFile());
    const auto der = session.pki().caDer();
    EXPECT_EQ(cached, std::string(der.begin(), der.end()));
    EXPECT_EQ(session.service().requestCount(), 1u);

    // The configuration veltd wrote is root-only and carries what was pushed.
    bool sawConfig = false;
    for (const auto& entry : std::filesystem::directory_iterator(session.root() + "/run/veltd")) {
        const auto name = entry.path().filename().string();
        if (name.rfind("velt.", 0) == 0 && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".conf") == 0) {
            sawConfig = true;
            const auto mode = std::filesystem::status(entry.path()).permissions();
            EXPECT_EQ(
                mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                std::filesystem::perms::none);
            const std::string text = fixture::readFile(entry.path());
            EXPECT_NE(
                text.find("remote " + std::string(fixture::NetworkNamespaces::kServerAddress) +
                          " 1194 udp"),
                std::string::npos)
                << text.substr(0, 600);
        }
    }
    EXPECT_TRUE(sawConfig);

    // Idle exit: after the last client leaves, veltd ends after its idle delay (2 s here), not
    // before, and exits 0.
    const auto left = std::chrono::steady_clock::now();
    session.disconnect();
    const auto status = session.veltd().waitFor(20s);
    const auto elapsed = std::chrono::steady_clock::now() - left;
    ASSERT_TRUE(status.has_value()) << "veltd did not exit after its last client\n"
                                    << session.diagnostics();
    EXPECT_EQ(*status, 0) << session.diagnostics();
    EXPECT_GE(elapsed, 1500ms);
    e2e::say(
        "veltd exited " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
        " ms after its last client, status " + std::to_string(*status));
}

TEST_F(VeltdTunnel, AnAnchorTheServiceDoesNotConfirmIsReportedAndOpenVPNIsNotStarted) {
    // The service answers with another network's anchor: the bytes differ from those pushed.
    fixture::OpenVPNPki other("Another Network CA");
    e2e::SessionOptions options;
    options.servedAnchor = other.caDer();
    VeltdSession session(options);
    session.connect();
    session.pushParametersAndStart();

    expectFirstCallback(session, "invalidAnchorProvided", velt::kVeltValidationErrorDomain, 11);
    EXPECT_EQ(session.service().requestCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(session.anchorCacheFile()));
    EXPECT_FALSE(session.management().waitForConnection(2s))
        << "OpenVPN was started although the anchor failed";
}

// A copy of the build's bundle in `folder`; its path.
std::string copyOfTheBundle(const fixture::TemporaryFolder& folder) {
    const std::string bundle = folder.path() + "/Quillon.app";
    std::filesystem::create_directories(bundle + "/Contents");
    std::filesystem::copy(VeltdSession::buildBundlePath() + "/Contents/MacOS",
                          bundle + "/Contents/MacOS", std::filesystem::copy_options::recursive);
    return bundle;
}

// Changes one byte of the file, in place.
void tamper(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    file.put('\x5a');
}

TEST_F(VeltdTunnel, ATamperedOpenVPNInTheBundleIsRefusedWithCode5) {
    // A copy of the bundle whose openvpn differs by one byte from what was signed.
    fixture::TemporaryFolder copy("quillon-bundle");
    const std::string bundle = copyOfTheBundle(copy);
    tamper(bundle + "/Contents/MacOS/openvpn");
    e2e::SessionOptions options;
    options.agentBundlePath = bundle;
    VeltdSession session(options);
    session.connect();
    session.pushParametersAndStart();

    expectFirstCallback(session, "startVpnFailedWithError", velt::kVeltErrorDomain, 5);
    EXPECT_FALSE(session.management().waitForConnection(2s)) << "a tampered OpenVPN was started";
}

// veltd checks the plug-in and OpenVPN as soon as the parameters come, while the application
// waits before the start; a plug-in changed after that check is checked again at the start.
TEST_F(VeltdTunnel, APlugInChangedAfterTheCheckAheadOfTheStartIsRefusedWithCode5) {
    fixture::TemporaryFolder copy("quillon-bundle");
    const std::string bundle = copyOfTheBundle(copy);
    e2e::SessionOptions options;
    options.agentBundlePath = bundle;
    VeltdSession session(options);
    session.connect();
    session.pushParameters();
    const auto passedChecks = [&] {
        const std::string output = session.diagnostics();
        int found = 0;
        for (auto at = output.find("Requirement valid"); at != std::string::npos && found < 2;
             at = output.find("Requirement valid", at + 1)) {
            ++found;
        }
        return found == 2;
    };
    ASSERT_TRUE(session.pumpUntil(passedChecks, 30s))
        << "veltd did not check the plug-in and OpenVPN before the start\n"
        << session.diagnostics();
    tamper(bundle + "/Contents/MacOS/veltvpn.so");
    session.startOpenVPN();

    expectFirstCallback(session, "startVpnFailedWithError", velt::kVeltErrorDomain, 5);
    EXPECT_FALSE(session.management().waitForConnection(2s)) << "a tampered plug-in was loaded";
}

}  // namespace
