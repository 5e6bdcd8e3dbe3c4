// Debian's OpenVPN, started as veltd starts it ("management-client", "management <path> unix"),
// connects to the management server from a network namespace and reports its way to CONNECTED;
// closing the management connection ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/OpenVPNManager.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "fixture/openvpn_pki.h"
#include "fixture/openvpn_server.h"
#include "plat/run_loop.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using fixture::NetworkNamespaces;

// Keeps every status the manager reports, in order, so the test can check the whole sequence and
// its last entry; credential requests and errors are not recorded.
class StatusRecorder : public velt::OpenVPNManagerDelegate {
  public:
    void vpnManagerDidChangeStatusTo(velt::OpenVPNManager&,
                                     velt::ConnectionStatus status) override {
        statuses.push_back(status);
    }
    void vpnManagerRequiresUsernamePassword(velt::OpenVPNManager&) override {}
    void vpnManagerDidReceiveError(velt::OpenVPNManager&, const plat::Error&) override {}
    std::vector<velt::ConnectionStatus> statuses;
};

TEST(OpenVPNManagerWithOpenVPN, FollowsTheRealClientToConnectedAndEndsItByClosing) {
    // Namespaces need privileges and kernel support; a non-empty reason means they cannot be made
    // here, so the test is skipped with that text rather than failed.
    if (const auto reason = NetworkNamespaces::unusableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // The runtime and data variables point into a fresh temporary folder, so the management socket
    // is made there; the ScopedEnv objects restore the variables when the test ends.
    testsupport::TempDir runtime("quillon-mgmt-e2e");
    testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
    testsupport::ScopedEnv data("XDG_DATA_HOME", runtime / "data");
    testsupport::ScopedLogCapture log(true, true);

    NetworkNamespaces namespaces;
    fixture::OpenVPNPki pki;
    fixture::OpenVPNServer server(pki, namespaces.server(), NetworkNamespaces::kServerAddress);
    // The client must find a listening server, so the test waits up to 20 seconds and prints the
    // server log if it never gets ready.
    ASSERT_TRUE(server.waitUntilReady(20s)) << server.log();

    auto& loop = plat::RunLoop::current();
    velt::OpenVPNManager manager(loop);
    auto recorder = std::make_shared<StatusRecorder>();
    manager.setDelegate(recorder);
    // The socket path has to exist before the client configuration is built, because it is copied
    // into the "management" directive.
    manager.initManagementServer();
    ASSERT_TRUE(manager.managementSocketPath());

    fixture::TemporaryFolder work("quillon-mgmt-e2e");
    // veltd's directives, without "daemon" so the client stays a child we own.
    const std::string config =
        "client\ndev tun\nserver-poll-timeout 10\nlport 0\nremote " +
        std::string(NetworkNamespaces::kServerAddress) +
        " 1194 udp\ncipher AES-256-GCM\nauth SHA256\n"
        "remote-cert-eku \"TLS Web Server Authentication\"\n"
        "comp-lzo no\nscript-security 0\nifconfig-noexec\nroute-noexec\nup-delay\nup-restart\n"
        "management-client\nmanagement " +
        *manager.managementSocketPath() + " unix\nverb 3\nca " + pki.caFile() + "\ncert " +
        pki.clientCertificateFile() + "\nkey " + pki.clientKeyFile() + "\n";
    fixture::writeFile(work.file("client.conf"), config);
    // exec gives the command prefix that runs a program inside the client namespace; the openvpn
    // command line is appended to it.
    auto argv = NetworkNamespaces::exec(namespaces.client());
    argv.insert(argv.end(), {"openvpn", "--config", work.file("client.conf")});
    fixture::ChildProcess client(argv, work.file("client.log"));

    // isConnected only means the management connection is installed; the status reports come
    // later, so they are waited for separately with a longer limit.
    ASSERT_TRUE(testsupport::runUntil(
        loop, [&] { return manager.isConnected(); }, 20s))
        << fixture::readFile(client.logFile());
    EXPECT_TRUE(log.logged("Installing new management connection"));
    ASSERT_TRUE(testsupport::runUntil(
        loop, [&] { return !recorder->statuses.empty() && recorder->statuses.back() == 5; }, 30s))
        << fixture::readFile(client.logFile()) << "\n--- server ---\n"
        << server.log();
    // Every status seen on the way must be one of these four codes; any other value fails the test
    // and is printed.
    for (const auto status : recorder->statuses) {
        EXPECT_TRUE(status == 2 || status == 3 || status == 4 || status == 5) << status;
    }

    // The application disconnects by closing the connection: OpenVPN exits on its own.
    manager.termConnection();
    EXPECT_EQ(recorder->statuses.back(), 0);
    EXPECT_TRUE(client.waitFor(15s).has_value()) << fixture::readFile(client.logFile());
    EXPECT_NE(fixture::readFile(client.logFile()).find("management-exit"), std::string::npos);
}

}  // namespace
