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
#include <iterator>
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

class EngineRenewal : public e2e::EngineTest, public ::testing::WithParamInterface<RenewalRow> {
  protected:
    EngineRenewal() : EngineTest("renewal") {}

    e2e::SessionOptions sessionOptions() const override {
        auto options = EngineTest::sessionOptions();
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        return options;
    }

    // The engine reaches the service through the fault proxy.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const auto& keyring = testsupport::PrivateKeyring::shared();
        notifications_ = std::make_unique<fixture::NotificationService>(keyring.busAddress());
        ASSERT_TRUE(notifications_->ready());
        probe_ = std::make_unique<TunnelProbe>(*session_);
        proxy_ = std::make_unique<fixture::FaultProxy>(emulator_->rootURL(), emulator_->caFile(),
                                                       emulator_->server().certificateFile(),
                                                       emulator_->server().keyFile());
        data_ = home_ + "/data";
        for (auto& variable : environment_) {
            if (variable.rfind("VELT_SERVICE_ROOT=", 0) == 0) {
                variable = "VELT_SERVICE_ROOT=" + proxy_->rootURL();
            }
        }
    }

    void TearDown() override {
        if (proxy_) {
            proxy_->clearFaults();
        }
        stopEngine();
        proxy_.reset();
        probe_.reset();
        EngineTest::TearDown();
        notifications_.reset();
    }

    // The engine's answers to `name` so far.
    std::size_t answers(const std::string& name) const {
        const std::string text = engine_->output();
        const std::regex answer("^\\[engine\\] (done|failed): " + name, std::regex::multiline);
        return static_cast<std::size_t>(std::distance(
            std::sregex_iterator(text.begin(), text.end(), answer), std::sregex_iterator()));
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

    std::unique_ptr<fixture::NotificationService> notifications_;
    std::unique_ptr<TunnelProbe> probe_;
    std::unique_ptr<fixture::FaultProxy> proxy_;
    std::string data_;
};

TEST_P(EngineRenewal, AFailedRenewalStillConnectsWithTheOldCertificateAndRenewsLater) {
    const RenewalRow& row = GetParam();
    e2e::ProxyUserCleanup proxyUser;
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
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
        ASSERT_TRUE(testsupport::waitFor([&] { return answers("refresh") >= 2; }, 90s))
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
