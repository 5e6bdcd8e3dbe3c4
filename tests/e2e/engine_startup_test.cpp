// The application's engine from its start-up to its quit, as the program that runs it without the
// user interface (quillon-engine), on a machine where no helper is installed: the start-up runs the
// installer (directly, as root) into a temporary root, after which veltd and veltproxyd start by
// socket activation from the units it installed (the session plays the service manager); the
// engine signs in to the service emulator, refreshes, connects through the real veltd and OpenVPN
// (the tunnel's routes and DNS in the client namespace), disconnects and quits, and the machine is
// as before: no OpenVPN, veltd gone when idle, routes, resolver, IPv6, desktop proxies, store keys
// and nftables rule set as before, no journal. A second start-up finds the helpers current and
// installs nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine_process.h"
#include "fixture/child_process.h"
#include "fixture/notification_service.h"
#include "fixture/service_emulator.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;

using e2e::kEnginePassword;
using e2e::kEngineUser;
constexpr const char* kName = "www.quillon.test";

// Identity of every file and link below `root`: a rewrite or a replacement changes it.
std::map<std::string, std::string> identities(const std::string& root) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
        struct stat st {};
        if (!entry.is_directory() && ::lstat(entry.path().c_str(), &st) == 0) {
            files[fs::relative(entry.path(), root).string()] =
                std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_nsec);
        }
    }
    return files;
}

class EngineStartup : public e2e::EngineTest {
  protected:
    EngineStartup() : EngineTest("startup") {}

    e2e::SessionOptions sessionOptions() const override {
        auto options = EngineTest::sessionOptions();
        options.veltdEnvironment = {"VELT_LOG_DEBUG=1",
                                    "VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        return options;
    }

    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        notifications_ = std::make_unique<fixture::NotificationService>(
            testsupport::PrivateKeyring::shared().busAddress());
        ASSERT_TRUE(notifications_->ready());
        probe_ = std::make_unique<TunnelProbe>(*session_);
        const auto service = probe_->primaryService();
        ASSERT_FALSE(service.empty()) << "no primary service published";
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return probe_->storeValue("Setup:/Network/Service/" + service + "/IPv6")
                    .has_value();
            },
            10s));
        ASSERT_EQ(probe_->lookup(kName), VeltdSession::kOuterDNSAnswer);
    }

    void TearDown() override {
        stopEngine();
        probe_.reset();
        EngineTest::TearDown();
        notifications_.reset();
    }

    std::size_t journals() const {
        std::error_code ignored;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator(session_->root() + "/run/veltd/journal", ignored)) {
            ++count;
        }
        return count;
    }

    // The keyring's items whose account is `account`.
    std::size_t keyringItems(const std::string& account) {
        const auto search = fixture::runCommand(
            {"gdbus", "call", "--address", testsupport::PrivateKeyring::shared().busAddress(),
             "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
             "--method", "org.freedesktop.Secret.Service.SearchItems",
             "{'acct': '" + account + "'}"},
            30s);
        EXPECT_EQ(search.status, 0) << search.output;
        const std::regex item("/org/freedesktop/secrets/collection/[^']+");
        return static_cast<std::size_t>(
            std::distance(std::sregex_iterator(search.output.begin(), search.output.end(), item),
                          std::sregex_iterator()));
    }

    std::unique_ptr<fixture::NotificationService> notifications_;
    std::unique_ptr<TunnelProbe> probe_;
};

TEST_F(EngineStartup, InstallsTheHelpersConnectsQuitsCleanlyAndTheNextStartInstallsNothing) {
    e2e::ProxyUserCleanup proxyUser;
    const auto baseline = probe_->systemState();
    const std::string libexec = session_->root() + "/usr/local/libexec/velt";
    ASSERT_FALSE(fs::exists(libexec));

    // The first start-up installs both helpers; the service manager then starts them from their
    // units, and the engine's link to veltd is made.
    startEngine();
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    for (const char* program : {"veltd", "veltproxyd", "velt-pfctl", "velt-scstored"}) {
        EXPECT_TRUE(fs::exists(libexec + "/" + program)) << program;
    }
    ASSERT_TRUE(session_->installedHelpersEnabled());

    ASSERT_TRUE(run(std::string("sign in ") + kEngineUser + " " + kEnginePassword, "sign in"))
        << diagnostics();
    ASSERT_TRUE(run("refresh", "refresh")) << diagnostics();
    ASSERT_TRUE(run("regions", "regions")) << diagnostics();
    EXPECT_NE(engine_->output().find("Test server"), std::string::npos) << engine_->output();
    // The password never shows in the engine's output.
    EXPECT_EQ(engine_->output().find(kEnginePassword), std::string::npos);
    // The credentials are kept under the brand's name, which the first start-up takes before
    // anything reads the keychain.
    EXPECT_EQ(keyringItems("Quillon Credentials"), 1U);
    EXPECT_EQ(keyringItems(" Credentials"), 0U);

    ASSERT_TRUE(run("connect Test server", "connect")) << diagnostics();
    EXPECT_TRUE(awaitLine("^\\[engine\\] status: Connected", 10s)) << engine_->output();
    const std::string routes = probe_->clientIp({"-4", "route", "show"});
    EXPECT_NE(routes.find("0.0.0.0/1 via " + std::string(fixture::OpenVPNServer::kTunnelGateway) +
                          " dev tun0"),
              std::string::npos)
        << routes;
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return probe_->lookup(kName) == VeltdSession::kTunnelDNSAnswer; }, 10s));
    ASSERT_TRUE(run("status", "status")) << diagnostics();

    ASSERT_TRUE(run("disconnect", "disconnect")) << diagnostics();
    engine_->send("quit");
    const auto status = engine_->process().waitFor(60s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
    // The desktop heard of the connection and of its end.
    std::vector<std::string> summaries;
    for (const auto& notice : notifications_->notices()) {
        summaries.push_back(notice.summary);
    }
    EXPECT_EQ(summaries, (std::vector<std::string>{"Quillon Enabled", "Quillon Disabled"}));

    // Nothing of the tunnel is left; veltd leaves once idle.
    EXPECT_TRUE(testsupport::waitFor([&] { return !probe_->openVPNPid(); }, 20s));
    EXPECT_TRUE(testsupport::waitFor([&] { return probe_->systemState() == baseline; }, 20s))
        << TunnelProbe::difference(baseline, probe_->systemState());
    EXPECT_TRUE(testsupport::waitFor([&] { return journals() == 0; }, 10s)) << journals();
    EXPECT_TRUE(testsupport::waitFor([&] { return session_->veltd().poll().has_value(); }, 30s))
        << "veltd still runs";

    // The second start-up finds everything current: nothing is written.
    const auto installed = identities(session_->root() + "/usr");
    const auto units = identities(session_->root() + "/etc/systemd");
    const auto prefsAsked = [&] {
        std::size_t count = 0;
        for (const auto& request : emulator_->server().requests()) {
            count += request.path == "/api/client/account/prefs/";
        }
        return count;
    };
    const std::size_t prefsBefore = prefsAsked();
    startEngine();
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    // Signed in from the keychain, whose answer comes after the start-up's steps: the synced
    // preferences are fetched at start all the same.
    EXPECT_TRUE(testsupport::waitFor([&] { return prefsAsked() > prefsBefore; }, 10s))
        << diagnostics();
    engine_->send("quit");
    const auto second = engine_->process().waitFor(60s);
    ASSERT_TRUE(second) << diagnostics();
    EXPECT_EQ(*second, 0) << diagnostics();
    EXPECT_EQ(identities(session_->root() + "/usr"), installed);
    EXPECT_EQ(identities(session_->root() + "/etc/systemd"), units);
    EXPECT_TRUE(testsupport::waitFor([&] { return probe_->systemState() == baseline; }, 20s))
        << TunnelProbe::difference(baseline, probe_->systemState());
}

}  // namespace

// A bundle whose installer is missing: the helper check fails, its error is shown, the engine
// quits from its start-up (exit status 1, never "ready") and nothing is installed.
TEST(EngineStartupFailure, AFailedHelperCheckIsShownAndEndsTheApplication) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root (the installer runs directly as root)";
    }
    const testsupport::TempDir root("quillon-engine-noinstaller-root", 0755);
    const testsupport::TempDir copy("quillon-engine-noinstaller-bundle", 0755);
    const std::string contents = copy.path() + "/Quillon.app/Contents";
    // The build's bundle as links, without its installer.
    const std::string bundle = VeltdSession::buildBundlePath() + "/Contents";
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const std::string relative = fs::relative(entry.path(), bundle).string();
        if (entry.is_directory()) {
            fs::create_directories(contents + "/" + relative);
        } else if (relative.rfind("MacOS/velt-helper-install", 0) != 0) {
            fs::create_symlink(entry.path(), contents + "/" + relative);
        }
    }
    const testsupport::TempDir home("quillon-engine-noinstaller-home");
    const auto result = fixture::runCommand(
        {"env", "VELT_ROOT=" + root.path(), "VELT_BUNDLE_ROOT=" + contents,
         "XDG_DATA_HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(),
         "XDG_RUNTIME_DIR=" + home.path(), "ASAN_OPTIONS=detect_leaks=0", QUILLON_ENGINE_PATH},
        60s);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(std::regex_search(
        result.output,
        std::regex("^\\[engine\\] error: .*velt-helper-install", std::regex::multiline)))
        << result.output;
    EXPECT_EQ(result.output.find("[engine] ready"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(root.path() + "/usr/local/libexec/velt"));
    EXPECT_FALSE(fs::exists(root.path() + "/etc/systemd"));
}
