// The controller behind the real management server: OpenVPN's end of the management connection
// (a root peer on the server's socket) reports its states, and its end reports status 0; an
// OpenVPN whose start was cancelled finds no server, or is turned away by the next attempt.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "controller_harness.h"
#include "plat/unique_fd.h"

namespace velt::test {
namespace {

using enum ConnectionCodes::Status;
using enum ConnectionCodes::Reason;

// OpenVPN's side: connects and writes what OpenVPN would.
plat::UniqueFd connectAsOpenVPN(const std::string& path) {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

bool say(const plat::UniqueFd& fd, const std::string& text) {
    return ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

// The manager closed its end (OpenVPN then ends its run).
bool closedByManager(const plat::UniqueFd& fd) {
    char c;
    return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0;
}

const std::string kStateOnAnswer =
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
    "SUCCESS: real-time state notification set to ON\r\n";

class ManagementChain : public VpnController {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the management server serves only a root peer";
        }
        VpnController::SetUp();
        start();
    }

    // A manual connection up to the controller's start of OpenVPN; the server's path.
    void connectUntilOpenVPNIsAskedFor(std::string* path) {
        const int starts = daemon->starts;
        ASSERT_TRUE(manager->manualConnect());
        complete();
        const auto listening = manager->openvpnManager()->managementSocketPath();
        ASSERT_TRUE(listening.has_value());
        *path = *listening;
        advance(2.0);
        ASSERT_EQ(daemon->starts, starts + 1);
    }

    // OpenVPN connects, greets and acknowledges "state on" in one read, as it often sends them,
    // then answers the query for its current state with `stateAnswer` (no state yet by default).
    void openVPNConnects(const std::string& path, plat::UniqueFd* openvpn,
                         const std::string& stateAnswer = "END\r\n") {
        *openvpn = connectAsOpenVPN(path);
        ASSERT_TRUE(*openvpn);
        ASSERT_TRUE(say(*openvpn, kStateOnAnswer));
        // The manager waits for the answer inside its accept handler: answered from a thread.
        std::string asked;
        std::thread answerer([&, fd = openvpn->get()] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            pollfd p{fd, POLLIN, 0};
            while (asked.find("state 1\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
                char buffer[256];
                const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    asked.append(buffer, static_cast<std::size_t>(n));
                }
            }
            say(*openvpn, stateAnswer);
        });
        const bool connected = serveUntil([&] { return manager->openvpnManager()->isConnected(); });
        answerer.join();
        ASSERT_TRUE(connected);
        EXPECT_EQ(asked, "state on\nstate 1\n");
    }
};

TEST_F(ManagementChain, OpenVPNsStatesReachTheStatusAndItsEndStopsTheConnection) {
    std::string path;
    ASSERT_NO_FATAL_FAILURE(connectUntilOpenVPNIsAskedFor(&path));
    plat::UniqueFd openvpn;
    ASSERT_NO_FATAL_FAILURE(openVPNConnects(path, &openvpn));
    ASSERT_TRUE(say(openvpn, ">STATE:1700000000,AUTH,,,,,,\r\n"));
    ASSERT_TRUE(serveUntil([&] { return manager->vpnStatus() == 3; }));
    ASSERT_TRUE(say(openvpn,
                    ">STATE:1700000001,ASSIGN_IP,,10.8.0.2,,,,\r\n"
                    ">STATE:1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n"));
    ASSERT_TRUE(serveUntil([&] { return manager->vpnStatus() == 5; }));
    EXPECT_TRUE(manager->visiblyConnected());

    // OpenVPN dies: its end of the connection closes.
    notices->notices.clear();
    openvpn.reset();
    ASSERT_TRUE(serveUntil([&] { return manager->vpnStatus() == 0; }));
    EXPECT_EQ(notices->notices,
              (std::vector<Notice>{{kConnected, kOff, kReasonManual, kReasonManual, true}}));
    EXPECT_EQ(manager->disconnectReason(), 1);
    EXPECT_EQ(daemon->starts, 1);
}

// OpenVPN does not wait for the application: it may be connected before reports are on, and
// then reports nothing more. The attempt still ends connected.
TEST_F(ManagementChain, AnOpenVPNConnectedBeforeReportsWereOnConnectsTheAttempt) {
    std::string path;
    ASSERT_NO_FATAL_FAILURE(connectUntilOpenVPNIsAskedFor(&path));
    plat::UniqueFd openvpn;
    ASSERT_NO_FATAL_FAILURE(openVPNConnects(
        path, &openvpn, "1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\nEND\r\n"));
    ASSERT_TRUE(serveUntil([&] { return manager->vpnStatus() == 5; }));
    EXPECT_TRUE(manager->visiblyConnected());
}

// A disconnection after veltd was asked for OpenVPN and before OpenVPN reached the server: that
// OpenVPN must not bring a tunnel up under the status "off".
TEST_F(ManagementChain, AnOpenVPNWhoseStartWasCancelledIsTurnedAway) {
    std::string path;
    ASSERT_NO_FATAL_FAILURE(connectUntilOpenVPNIsAskedFor(&path));

    // Stopped before OpenVPN came: there is no server to reach.
    manager->manualDisconnect();
    EXPECT_FALSE(manager->openvpnManager()->managementSocketPath());
    EXPECT_FALSE(connectAsOpenVPN(path));

    // The next attempt listens again. The cancelled start's OpenVPN arriving before this attempt
    // has asked for its own is closed at once.
    ASSERT_TRUE(manager->manualConnect());
    complete();
    ASSERT_EQ(manager->openvpnManager()->managementSocketPath(), path);
    auto late = connectAsOpenVPN(path);
    ASSERT_TRUE(late);
    ASSERT_TRUE(say(late, kStateOnAnswer));
    ASSERT_TRUE(serveUntil([&] { return closedByManager(late); }));
    EXPECT_FALSE(manager->openvpnManager()->isConnected());
    EXPECT_EQ(manager->vpnStatus(), 2);

    // The attempt's own OpenVPN, once asked for, is served.
    advance(2.0);
    ASSERT_EQ(daemon->starts, 2);
    plat::UniqueFd openvpn;
    ASSERT_NO_FATAL_FAILURE(openVPNConnects(path, &openvpn));
    ASSERT_TRUE(say(openvpn, ">STATE:1700000002,CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n"));
    ASSERT_TRUE(serveUntil([&] { return manager->vpnStatus() == 5; }));
}

}  // namespace
}  // namespace velt::test
