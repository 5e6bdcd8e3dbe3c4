// A certificate renewal that fails or is cut short never costs the engine its connection: the
// service asks for a renewal, the certificate request fails at a fault-injecting proxy in front of
// the service emulator (or the engine is killed while it waits), the service then goes away, and
// quillon-engine still connects through the real veltd and OpenVPN with the certificate it had.
// Once the service is back, the next refresh renews, and the old certificate's files and keyring
// items are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_process.h"
#include "fixture/fault_proxy.h"
#include "fixture/notification_service.h"
#include "fixture/service_emulator.h"
#include "plat/keychain.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_name.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "velt/hex.h"
#include "veltd_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;
using Fault = fixture::FaultProxy::Fault;

constexpr const char* kUser = "user@quillon.example";
constexpr const char* kPassword = "correct horse";
constexpr const char* kCertificateRoute = "/api/client/device/cert/";

struct RenewalRow {
    const char* name;
    Fault fault;
    // The engine is killed while the request waits (the fault must hold the answer back).
    bool kill = false;
};

void PrintTo(const RenewalRow& row, std::ostream* out) {
    *out << row.name;
}

class EngineRenewal : public ::testing::TestWithParam<RenewalRow> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (installs as root, network namespaces)";
        }
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        auto& keyring = testsupport::PrivateKeyring::shared();
        ASSERT_TRUE(keyring.ready());
        ASSERT_TRUE(keyring.wipe());
        notifications_ = std::make_unique<fixture::NotificationService>(keyring.busAddress());
        ASSERT_TRUE(notifications_->ready());

        e2e::SessionOptions options;
        options.helpersFromInstalledUnits = true;
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        session_ = std::make_unique<VeltdSession>(options);
        probe_ = std::make_unique<TunnelProbe>(*session_);
        emulator_ = std::make_unique<fixture::ServiceEmulator>(
            e2e::serviceSeed(session_->pki(), kUser, kPassword, "renewal-target"));
        proxy_ = std::make_unique<fixture::FaultProxy>(emulator_->rootURL(), emulator_->caFile(),
                                                       emulator_->server().certificateFile(),
                                                       emulator_->server().keyFile());

        const std::string home = session_->root() + "/home";
        for (const char* folder : {"data", "config", "run"}) {
            fs::create_directories(home + "/" + folder);
            fs::permissions(home + "/" + folder, fs::perms::owner_all);
        }
        data_ = home + "/data";
        environment_ = {"VELT_ROOT=" + session_->root(), "VELT_SERVICE_ROOT=" + proxy_->rootURL(),
                        "VELT_CA_FILE=" + emulator_->caFile(),
                        "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress(),
                        "XDG_DATA_HOME=" + data_, "XDG_CONFIG_HOME=" + home + "/config",
                        "XDG_RUNTIME_DIR=" + home + "/run",
                        // LeakSanitizer cannot follow the engine's helpers' id changes.
                        "ASAN_OPTIONS=detect_leaks=0"};
    }

    void TearDown() override {
        if (proxy_) {
            proxy_->clearFaults();
        }
        engine_.reset();
        proxy_.reset();
        probe_.reset();
        session_.reset();
        emulator_.reset();
        notifications_.reset();
    }

    void startEngine() {
        engine_.reset();
        engine_ =
            std::make_unique<e2e::EngineProcess>(QUILLON_ENGINE_PATH, folder_.path(), environment_);
    }
    bool awaitLine(const std::string& pattern, std::chrono::milliseconds limit = 90s) {
        return engine_->awaitLine(*session_, pattern, limit);
    }
    bool run(const std::string& command, const std::string& name) {
        return engine_->run(*session_, command, name);
    }
    std::string diagnostics() const {
        return "--- engine ---\n" + (engine_ ? engine_->output() : std::string()) + "\n" +
               session_->diagnostics();
    }

    // The serials of the device certificate files ("<serial>.pem") and the names of every
    // certificate file ("<serial>.pem", "<serial>-<n>.pem") the engine keeps.
    std::set<std::string> certificateSerials() const { return matching("^([0-9a-f]+)\\.pem$"); }
    std::set<std::string> certificateFiles() const {
        return matching("^([0-9a-f]+(-[0-9]+)?\\.pem)$");
    }
    std::set<std::string> matching(const std::string& pattern) const {
        const std::regex expression(pattern);
        std::set<std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(data_, ignored)) {
            std::smatch match;
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && std::regex_match(name, match, expression)) {
                found.insert(match[1]);
            }
        }
        return found;
    }

    // The serial the service last issued to the one device signed in.
    std::string serviceSerial() const {
        const auto ids = emulator_->deviceIDs();
        return ids.size() == 1 ? emulator_->certificateSerial(ids.front(), VeltdSession::kNetworkID)
                               : std::to_string(ids.size()) + " devices";
    }

    // The engine's keyring certificate items with this serial (its access group is that of the
    // application's bundle).
    static std::size_t certificateItems(const std::string& serialHex) {
        plat::Keychain keychain(plat::keychain::makeSecretServiceStore(),
                                {"ZR8KT3XW5P.com.orvale.velt.agent"});
        plat::keychain::Attributes query;
        query.itemClass = plat::keychain::ItemClass::Certificate;
        query.serialNumber = velt::dataWithHex(serialHex);
        std::vector<plat::keychain::Item> found;
        keychain.copyMatching(query, &found, 0);
        return found.size();
    }

    testsupport::TempDir folder_{"quillon-engine-renewal"};
    std::unique_ptr<fixture::NotificationService> notifications_;
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<TunnelProbe> probe_;
    std::unique_ptr<fixture::ServiceEmulator> emulator_;
    std::unique_ptr<fixture::FaultProxy> proxy_;
    std::string data_;
    std::vector<std::string> environment_;
    std::unique_ptr<e2e::EngineProcess> engine_;
};

TEST_P(EngineRenewal, AFailedRenewalStillConnectsWithTheOldCertificateAndRenewsLater) {
    const RenewalRow& row = GetParam();
    e2e::ProxyUserCleanup proxyUser;
    startEngine();
    ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    ASSERT_TRUE(run(std::string("sign in ") + kUser + " " + kPassword, "sign in")) << diagnostics();
    ASSERT_TRUE(run("refresh", "refresh")) << diagnostics();
    const auto issued = certificateSerials();
    ASSERT_EQ(issued.size(), 1u) << diagnostics();
    const std::string old = *issued.begin();
    const auto oldFiles = certificateFiles();

    // The service asks for a renewal; the request for the new certificate fails.
    emulator_->renewCertificates(VeltdSession::kNetworkID);
    const auto requests = proxy_->requestCount("POST", kCertificateRoute);
    proxy_->setFault("POST", kCertificateRoute, row.fault);
    engine_->send("refresh");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return proxy_->requestCount("POST", kCertificateRoute) > requests; }, 60s))
        << diagnostics();
    if (row.kill) {
        ASSERT_EQ(::kill(engine_->process().pid(), SIGKILL), 0);
        ASSERT_TRUE(engine_->process().waitFor(20s)) << diagnostics();
    }
    // A held answer ends (without one) as the faults are cleared; the service is then down.
    proxy_->clearFaults();
    proxy_->setFault(fixture::FaultProxy::kEveryRoute, fixture::FaultProxy::kEveryRoute,
                     Fault::drop());
    if (row.kill) {
        startEngine();
        ASSERT_TRUE(awaitLine("^\\[engine\\] ready")) << diagnostics();
    } else {
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return engine_->count("^\\[engine\\] (done|failed): refresh") >= 2; }, 90s))
            << diagnostics();
    }
    EXPECT_EQ(serviceSerial(), old) << "the service issued nothing";
    EXPECT_EQ(certificateFiles(), oldFiles);
    EXPECT_EQ(certificateItems(old), 1u);

    // With the service unreachable the engine connects with the certificate it has.
    ASSERT_TRUE(run("connect Test server", "connect")) << diagnostics();
    ASSERT_TRUE(awaitLine("^\\[engine\\] status: Connected", 30s)) << diagnostics();
    EXPECT_NE(probe_->clientIp({"-4", "route", "show"}).find("dev tun0"), std::string::npos);
    ASSERT_TRUE(run("disconnect", "disconnect")) << diagnostics();

    // The service is back: the next refresh renews, and the old certificate goes.
    proxy_->clearFaults();
    ASSERT_TRUE(run("refresh", "refresh")) << diagnostics();
    const auto renewed = certificateSerials();
    ASSERT_EQ(renewed.size(), 1u) << diagnostics();
    const std::string fresh = *renewed.begin();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(serviceSerial(), fresh);
    for (const auto& name : certificateFiles()) {
        EXPECT_NE(name.rfind(old, 0), 0u) << name << " of the old certificate is left";
    }
    EXPECT_EQ(certificateItems(old), 0u);
    EXPECT_EQ(certificateItems(fresh), 1u);

    engine_->send("quit");
    const auto status = engine_->process().waitFor(60s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineRenewal,
    ::testing::Values(RenewalRow{"unavailable 503",
                                 Fault::withStatus(503, R"({"detail":"maintenance"})")},
                      RenewalRow{"stalled answer", Fault::stall()},
                      RenewalRow{"connection cut", Fault::drop()},
                      RenewalRow{"answer of 100 MB", Fault::oversize(100u * 1024 * 1024)},
                      RenewalRow{"engine killed while it waits", Fault::stall(), true}),
    [](const auto& info) { return testsupport::testName(info.param.name); });

}  // namespace
