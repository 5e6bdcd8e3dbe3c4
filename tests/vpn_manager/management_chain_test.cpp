// The controller behind the real management server: OpenVPN's end of the management connection
// (a root peer on the server's socket) reports its states, and its end reports status 0.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "controller_harness.h"
#include "plat/unique_fd.h"

namespace velt::test {
namespace {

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

TEST_F(VpnController, OpenVPNsStatesReachTheStatusAndItsEndStopsTheConnection) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the management server serves only a root peer";
    }
    start();
    ASSERT_TRUE(manager->manualConnect());
    complete();
    const auto path = manager->openvpnManager()->managementSocketPath();
    ASSERT_TRUE(path.has_value());
    advance(2.0);
    ASSERT_EQ(daemon->starts, 1);

    auto openvpn = connectAsOpenVPN(*path);
    ASSERT_TRUE(openvpn);
    // The greeting and the answer to "state on" in one read, as OpenVPN often sends them.
    ASSERT_TRUE(say(openvpn,
                    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
                    "SUCCESS: real-time state notification set to ON\r\n"));
    ASSERT_TRUE(serveUntil([&] { return manager->openvpnManager()->isConnected(); }));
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
    EXPECT_EQ(notices->notices, (std::vector<Notice>{{5, 0, 1, 1, true}}));
    EXPECT_EQ(manager->disconnectReason(), 1);
    EXPECT_EQ(daemon->starts, 1);
}

}  // namespace
}  // namespace velt::test
