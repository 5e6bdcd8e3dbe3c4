// The tunnel harness on its own: a real OpenVPN server in one namespace, Debian's OpenVPN as a
// plain client in the other with the minimal plug-in fixture loaded, and the management listener
// seeing CONNECTED. This proves the fixtures independently of veltd and of the real plug-in (which
// needs veltd's plug-in server and the network-state store).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fixture/child_process.h"
#include "fixture/management_listener.h"
#include "fixture/network_namespaces.h"
#include "fixture/openvpn_pki.h"
#include "fixture/openvpn_server.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using fixture::NetworkNamespaces;

class TunnelHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = NetworkNamespaces::unusableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

TEST_F(TunnelHarness, PlainOpenVPNClientWithAPluginReachesConnected) {
    const std::string plugin = PLUGIN_STUB_PATH;
    ASSERT_TRUE(std::filesystem::exists(plugin));

    NetworkNamespaces namespaces;
    fixture::OpenVPNPki pki;
    fixture::OpenVPNServer server(pki, namespaces.server(), NetworkNamespaces::kServerAddress);
    ASSERT_TRUE(server.waitUntilReady(20s)) << server.log();

    fixture::TemporaryFolder work("quillon-harness");
    fixture::ManagementListener management(work.file("management.sock"));
    // The directives veltd writes, minus "daemon" so the client stays a child we own.
    const std::string config =
        "client\ndev tun\nserver-poll-timeout 10\nlport 0\n"
        "remote " +
        std::string(NetworkNamespaces::kServerAddress) +
        " 1194 udp\n"
        "cipher AES-256-GCM\nauth SHA256\n"
        "remote-cert-eku \"TLS Web Server Authentication\"\n"
        "comp-lzo no\nscript-security 0\nifconfig-noexec\nroute-noexec\nup-delay\nup-restart\n"
        "plugin " +
        plugin + "\nmanagement-client\nmanagement " + management.socketPath() +
        " unix\nverb 3\nca " + pki.caFile() + "\ncert " + pki.clientCertificateFile() + "\nkey " +
        pki.clientKeyFile() + "\n";
    fixture::writeFile(work.file("client.conf"), config);
    auto argv = NetworkNamespaces::exec(namespaces.client());
    argv.insert(argv.end(), {"openvpn", "--config", work.file("client.conf")});
    fixture::ChildProcess client(argv, work.file("client.log"));

    ASSERT_TRUE(management.waitForConnection(20s)) << fixture::readFile(client.logFile());
    EXPECT_TRUE(management.waitForState("CONNECTED", 30s))
        << fixture::readFile(client.logFile()) << "\n--- server ---\n"
        << server.log();
    EXPECT_NE(fixture::readFile(client.logFile()).find("PLUGIN_INIT"), std::string::npos);
}

TEST_F(TunnelHarness, ClientWithCertificateFromAnotherCaNeverConnects) {
    NetworkNamespaces namespaces;
    fixture::OpenVPNPki pki;
    fixture::OpenVPNPki stranger("Some Other CA");
    fixture::OpenVPNServer server(pki, namespaces.server(), NetworkNamespaces::kServerAddress);
    ASSERT_TRUE(server.waitUntilReady(20s)) << server.log();

    fixture::TemporaryFolder work("quillon-harness");
    fixture::ManagementListener management(work.file("management.sock"));
    const std::string config =
        "client\ndev tun\nremote " + std::string(NetworkNamespaces::kServerAddress) +
        " 1194 udp\nremote-cert-eku \"TLS Web Server Authentication\"\nifconfig-noexec\n"
        "route-noexec\nmanagement-client\nmanagement " +
        management.socketPath() +
        " unix\nverb 3\nconnect-retry-max 1\nserver-poll-timeout 5\nhand-window 5\n"
        "ca " +
        pki.caFile() + "\ncert " + stranger.clientCertificateFile() + "\nkey " +
        stranger.clientKeyFile() + "\n";
    fixture::writeFile(work.file("client.conf"), config);
    auto argv = NetworkNamespaces::exec(namespaces.client());
    argv.insert(argv.end(), {"openvpn", "--config", work.file("client.conf")});
    fixture::ChildProcess client(argv, work.file("client.log"));

    ASSERT_TRUE(management.waitForConnection(20s)) << fixture::readFile(client.logFile());
    // The server refuses the certificate: the client never reports CONNECTED.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return server.log().find("VERIFY ERROR") != std::string::npos ||
                   server.log().find("certificate verify failed") != std::string::npos;
        },
        20s))
        << server.log();
    EXPECT_FALSE(management.waitForState("CONNECTED", 2s));
}

// A run killed before its clean-up left a namespace with a process in it: the next run ends the
// process and removes the namespace.
TEST(NamespacesOfDeadRuns, GoWithWhatRunsInThem) {
    if (const auto reason = NetworkNamespaces::unusableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // A maker that cannot exist: a pid above the system's largest.
    const long pidMax = std::stol(fixture::readFile("/proc/sys/kernel/pid_max"));
    const std::string name = "qln-c-" + std::to_string(pidMax + 1) + "-0";
    ASSERT_TRUE(fixture::runCommand({"ip", "netns", "add", name}, 10s).ok());
    fixture::TemporaryFolder folder;
    auto argv = NetworkNamespaces::exec(name);
    argv.insert(argv.end(), {"sleep", "600"});
    fixture::ChildProcess left(argv, folder.path() + "/sleep.log");
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return !fixture::runCommand({"ip", "netns", "pids", name}, 10s).output.empty();
        },
        10s));

    NetworkNamespaces::removeNamespacesOfDeadRuns();
    EXPECT_TRUE(left.waitFor(10s).has_value()) << "the process of the dead run still runs";
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
    left.stop();
    fixture::runCommand({"ip", "netns", "delete", name}, 10s);
}

}  // namespace
