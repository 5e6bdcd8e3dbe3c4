// Nothing is left behind when a process dies. For each way of dying: the system's state is taken
// first (routes, resolver file, IPv6 settings, desktop proxies, every store key, nftables), then
// the process is killed with SIGKILL at the named moment; after the restart (veltd socket-activated
// anew when it was the one killed), one normal connect and disconnect and veltd's idle exit, the
// state must equal the first one and no packet-filter reference may remain. Where veltd survives,
// it must have undone the dead OpenVPN's changes on its own, before any new connect.

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixture/network_namespaces.h"
#include "plat/value.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::TunnelProbe;
using e2e::VeltdSession;
using plat::Value;
namespace protocol = velt::protocol;

using e2e::kDownReport;
using e2e::kUpReport;

enum class Crash { OpenVPN, VeltdWithTunnelUp, VeltdWhileLocked, OpenVPNDuringUp };

struct CrashCase {
    const char* name;
    Crash crash;
};
void PrintTo(const CrashCase& crashCase, std::ostream* out) {
    *out << crashCase.name;
}

class CrashRecovery : public ::testing::TestWithParam<CrashCase> {
  protected:
    void SetUp() override {
        if (const auto reason = VeltdSession::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        userCleanup_ = std::make_unique<e2e::ProxyUserCleanup>();
        e2e::SessionOptions options;
        options.useHTTPProxy = true;
        options.idleSeconds = 1.0;
        options.veltdEnvironment = {"VELT_LOG_DEBUG=1",
                                    "VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig",
                                    std::string("VELT_TOOL_PFCTL=") + VELT_PFCTL_PATH,
                                    std::string("VELT_TOOL_DSCL=") + VELT_DSCL_PATH};
        session_ = std::make_unique<VeltdSession>(options);
        probe_ = std::make_unique<TunnelProbe>(*session_);
        // The state daemon has published the outer service and its IPv6 entity.
        const std::string ipv6Key = "Setup:/Network/Service/" + probe_->primaryService() + "/IPv6";
        ASSERT_TRUE(
            testsupport::waitFor([&] { return probe_->storeValue(ipv6Key).has_value(); }, 10s));
        baseline_ = probe_->systemState();
    }

    void TearDown() override {
        probe_.reset();
        session_.reset();
        userCleanup_.reset();
    }

    template <typename Condition>
    bool pumpUntil(Condition condition, std::chrono::milliseconds limit) {
        return session_->pumpUntil(condition, limit);
    }

    void connect() {
        session_->connect();
        const auto error = session_->daemon()->setRoutingExceptions({"17.0.0.0/8"});
        ASSERT_FALSE(error) << error->localizedDescription();
    }

    // Starts the tunnel and waits until veltd heard the up and the desktop has the tunnel proxy.
    void bringUp() {
        const std::size_t ups = probe_->countLog(kUpReport);
        session_->pushParametersAndStart();
        ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kUpReport) > ups; }, 60s))
            << diagnostics();
        ASSERT_TRUE(pumpUntil(
            [&] {
                return probe_->desktopSetting("org.gnome.system.proxy", "mode") == "'manual'" &&
                       probe_->lookup("www.quillon.test") == VeltdSession::kTunnelDNSAnswer;
            },
            20s))
            << diagnostics();
    }

    // Waits until the system is back to the baseline; true when it is.
    bool backToBaseline(std::chrono::milliseconds limit) {
        return pumpUntil([&] { return probe_->systemState() == baseline_; }, limit);
    }

    void killOpenVPN() {
        const auto pid = probe_->openVPNPid();
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        ASSERT_TRUE(testsupport::waitFor([&] { return ::kill(*pid, 0) != 0; }, 10s));
    }

    void killVeltd() {
        ASSERT_EQ(::kill(session_->veltd().pid(), SIGKILL), 0);
        ASSERT_TRUE(session_->veltd().waitFor(10s).has_value());
    }

    // Kills the plug-in's OpenVPN as soon as its up has recorded its first change: inside the up,
    // before the report.
    void killOpenVPNDuringUp() {
        const std::string journal = session_->root() + "/run/veltd/journal";
        std::filesystem::create_directories(journal);
        std::filesystem::permissions(journal, std::filesystem::perms::owner_all);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, journal.c_str(), IN_CREATE), 0);
        std::atomic<bool> killed{false};
        std::atomic<bool> stop{false};
        std::thread killer([&] {
            alignas(inotify_event) char buffer[4096];
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                // Woken by the event itself: the up is only a few milliseconds long, and a
                // sleeping poller can oversleep it on a loaded machine.
                pollfd ready{watch, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) {
                    continue;
                }
                const ssize_t n = ::read(watch, buffer, sizeof buffer);
                for (ssize_t i = 0; i < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
                    const std::string name = event->len ? event->name : "";
                    if (name.rfind("openvpn.", 0) == 0) {
                        const pid_t pid = static_cast<pid_t>(std::stol(name.substr(8)));
                        killed = ::kill(pid, SIGKILL) == 0;
                        return;
                    }
                    i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
        session_->pushParametersAndStart();
        pumpUntil([&] { return killed.load(); }, 60s);
        stop = true;
        killer.join();
        ::close(watch);
        ASSERT_TRUE(killed) << diagnostics();
    }

    std::string diagnostics() const {
        std::string out = session_->diagnostics() + "\n--- system log ---\n";
        for (const auto& line : probe_->logLines()) {
            out += line.substr(0, 300) + "\n";
        }
        return out;
    }

    std::string pfReferences() const {
        auto argv = fixture::NetworkNamespaces::exec(session_->namespaces().client());
        argv.insert(argv.end(),
                    {"env", "VELT_ROOT=" + session_->root(), VELT_PFCTL_PATH, "-s", "References"});
        return fixture::runCommand(argv, 10s).output;
    }

    std::unique_ptr<e2e::ProxyUserCleanup> userCleanup_;
    std::unique_ptr<VeltdSession> session_;
    std::unique_ptr<TunnelProbe> probe_;
    TunnelProbe::SystemState baseline_;
};

TEST_P(CrashRecovery, LeavesTheSystemAsItWasAfterTheNextRun) {
    connect();
    std::size_t upsBefore = 0;  // up reports before the normal connect
    switch (GetParam().crash) {
        case Crash::OpenVPN:
            bringUp();
            killOpenVPN();
            // veltd saw its OpenVPN end without a down: it undoes the tunnel on its own.
            EXPECT_TRUE(backToBaseline(20s))
                << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
            break;
        case Crash::VeltdWithTunnelUp: {
            bringUp();
            const std::size_t downs = probe_->countLog(kDownReport);
            killVeltd();
            session_->restartVeltd();
            connect();
            // The surviving OpenVPN reports its down (ended by the next start) to the new veltd.
            upsBefore = probe_->countLog(kUpReport);
            session_->pushParametersAndStart();
            EXPECT_TRUE(pumpUntil([&] { return probe_->countLog(kDownReport) > downs; }, 30s))
                << diagnostics();
            break;
        }
        case Crash::VeltdWhileLocked:
            ASSERT_FALSE(
                session_->daemon()->lockInterface(session_->namespaces().clientInterface()))
                << diagnostics();
            ASSERT_NE(pfReferences().find("velt-pfctl"), std::string::npos);
            killVeltd();
            // Fail closed: the lock outlives veltd.
            EXPECT_NE(probe_->systemState().nftables, baseline_.nftables);
            session_->restartVeltd();
            connect();
            break;
        case Crash::OpenVPNDuringUp: {
            // The up lasts a few milliseconds: on a loaded machine the kill can land after its
            // report, which kills an up tunnel (the first case). Each try must leave nothing; the
            // tries end with the first kill inside the up.
            constexpr int kTries = 10;
            bool insideTheUp = false;
            for (int i = 0; i < kTries && !insideTheUp; ++i) {
                const std::size_t ups = probe_->countLog(kUpReport);
                killOpenVPNDuringUp();
                ASSERT_TRUE(backToBaseline(20s))
                    << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
                insideTheUp = probe_->countLog(kUpReport) == ups;
            }
            EXPECT_TRUE(insideTheUp) << "every kill of " << kTries << " came after the up";
            break;
        }
    }

    // One normal connect and disconnect, then the idle exit.
    if (GetParam().crash != Crash::VeltdWithTunnelUp) {
        upsBefore = probe_->countLog(kUpReport);
        session_->pushParametersAndStart();
    }
    ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kUpReport) > upsBefore; }, 60s))
        << diagnostics();
    const std::size_t downs = probe_->countLog(kDownReport);
    ASSERT_TRUE(pumpUntil(
        [&] { return probe_->lookup("www.quillon.test") == VeltdSession::kTunnelDNSAnswer; }, 60s))
        << diagnostics();
    session_->management().closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return probe_->countLog(kDownReport) > downs; }, 30s))
        << diagnostics();
    session_->disconnect();
    ASSERT_TRUE(session_->veltd().waitFor(20s).has_value()) << diagnostics();

    EXPECT_TRUE(backToBaseline(20s))
        << TunnelProbe::difference(baseline_, probe_->systemState()) << diagnostics();
    EXPECT_EQ(pfReferences().find("velt-pfctl"), std::string::npos) << pfReferences();
    // Nothing of the dead runs is left: no journal, one plug-in server socket name.
    std::size_t journals = 0;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(session_->root() + "/run/veltd/journal", ignored)) {
        ++journals;
        ADD_FAILURE() << "left: " << entry.path();
    }
    EXPECT_EQ(journals, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KillAt, CrashRecovery,
    ::testing::Values(CrashCase{"OpenVPN", Crash::OpenVPN},
                      CrashCase{"VeltdWithATunnelUp", Crash::VeltdWithTunnelUp},
                      CrashCase{"VeltdWhileLocked", Crash::VeltdWhileLocked},
                      CrashCase{"OpenVPNDuringItsUp", Crash::OpenVPNDuringUp}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
