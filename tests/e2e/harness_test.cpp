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

}  // namespace
