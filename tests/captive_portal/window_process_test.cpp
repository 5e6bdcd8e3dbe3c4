// The login window in a process of its own: the application's side launches velt-portal-window
// on a socket pair, the window shows the portal's page (a stand-in in a network namespace beyond
// this process's, under an X server of the test's own) and its events reach the owner on this
// thread, while this process maps no executable memory of its own making. A child that dies, or
// sends anything but its five events, closes the window once; destroying the window ends the child.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CaptivePortalWindow.h"
#include "fixture/network_namespaces.h"
#include "fixture/portal_stand_in.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "portal_process/PortalMessages.h"
#include "portal_process/PortalWindowProcess.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "uitest/xvfb.h"
#include "web_engine_display.h"

namespace velt::test {
namespace {

std::optional<std::string> portalAddress;
std::string portalNetns;

class RecordingOwner final : public CaptivePortalWindowOwner {
  public:
    void webViewDidFinishLoad(const std::string& url) override { loaded.push_back(url); }
    void webViewDidFailProvisionalLoad(const std::string& error) override {
        failures.push_back(error);
    }
    void webViewDidFailLoad(const std::string& error) override { failures.push_back(error); }
    void windowWillClose() override { ++closes; }
    void cancel() override { ++cancels; }

    std::vector<std::string> loaded;
    std::vector<std::string> failures;
    int closes = 0;
    int cancels = 0;
};

// The mappings of a process that are executable and held by no file (code made at run time).
std::vector<std::string> executableAnonymousMappings(const std::string& process = "self") {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + process + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        const bool kernels = path == "[vdso]" || path == "[vsyscall]";
        if (perms.size() > 2 && perms[2] == 'x' && inode == "0" && !kernels) {
            found.push_back(line);
        }
    }
    return found;
}

bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Runs the main loop a while longer, to see that nothing more arrives.
void settle() {
    testsupport::runUntil([] { return false; }, std::chrono::milliseconds(300));
}

TEST(PortalWindowProcess, ShowsThePortalsPageOutsideThisProcess) {
    if (!portalAddress) {
        GTEST_SKIP() << "needs root for network namespaces of the test's own";
    }
    fixture::PortalStandIn portal{portalNetns, *portalAddress, 0, kNetworkTestToken};
    RecordingOwner owner;
    CaptivePortalWindowRequest request;
    auto window = launchCaptivePortalWindowProcess(QUILLON_PORTAL_WINDOW, owner, request);
    ASSERT_NE(window, nullptr);
    window->loadURL(portal.origin() + "/redirected/");
    // The portal answers its redirect page with its login form.
    ASSERT_TRUE(
        testsupport::runUntil([&] { return !owner.loaded.empty(); }, std::chrono::seconds(60)))
        << (owner.failures.empty() ? "" : owner.failures.front());
    EXPECT_EQ(owner.loaded.front(), portal.origin() + "/login");
    EXPECT_GE(portal.requestCount("/redirected/"), 1U);
    // The request's user agent addition reached the window's process.
    for (const auto& seen : portal.requests()) {
        EXPECT_NE(seen.userAgent.find(kCaptivePortalUserAgent), std::string::npos)
            << seen.userAgent;
    }
    EXPECT_EQ(executableAnonymousMappings(), std::vector<std::string>{});
    // What the web engine made stays in the window's process (how much depends on the graphics
    // stack: shown, not judged).
    const pid_t child = captivePortalWindowProcessId(*window);
    std::cout << "the window's process holds "
              << executableAnonymousMappings(std::to_string(child)).size()
              << " executable anonymous mappings" << std::endl;

    // close() is answered with windowWillClose, once, and the child then ends.
    window->close();
    ASSERT_TRUE(testsupport::runUntil([&] { return owner.closes > 0; }));
    settle();
    EXPECT_EQ(owner.closes, 1);
    window.reset();
    EXPECT_FALSE(processExists(child));
}

TEST(PortalWindowProcess, AKilledChildClosesTheWindowOnceAndDestroyingTheWindowEndsTheChild) {
    RecordingOwner owner;
    auto window = launchCaptivePortalWindowProcess(QUILLON_PORTAL_WINDOW, owner, {});
    ASSERT_NE(window, nullptr);
    const pid_t child = captivePortalWindowProcessId(*window);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return owner.closes > 0; }));
    // Commands to a window that is gone go nowhere and bring no second close.
    window->loadURL("http://example.invalid/");
    window->close();
    settle();
    EXPECT_EQ(owner.closes, 1);
    EXPECT_FALSE(processExists(child));

    RecordingOwner second;
    window = launchCaptivePortalWindowProcess(QUILLON_PORTAL_WINDOW, second, {});
    ASSERT_NE(window, nullptr);
    const pid_t next = captivePortalWindowProcessId(*window);
    ASSERT_TRUE(processExists(next));
    window.reset();
    EXPECT_FALSE(processExists(next));
    EXPECT_EQ(second.closes, 0);
}

// The window's program ends by itself when the application's end of its socket closes (as when
// the application is killed), without showing anything more.
TEST(PortalWindowProcess, TheWindowsProgramEndsWhenItsSocketCloses) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    plat::UniqueFd mine(pair[0]);
    plat::UniqueFd theirs(pair[1]);
    plat::Task task(QUILLON_PORTAL_WINDOW, {"--user-agent", kCaptivePortalUserAgent});
    task.passDescriptor(theirs.get());
    ASSERT_TRUE(task.launch());
    theirs.reset();
    mine.reset();
    // The program reads its socket once the web engine has started, which on a loaded machine
    // (the whole suite at once) took over 30 s.
    EXPECT_TRUE(testsupport::waitFor([&] { return !task.isRunning(); }, std::chrono::seconds(90)));
    task.kill();
    EXPECT_EQ(task.waitUntilExit(), 0);
}

// A window that sends what it should not (a page that took its process over) is closed: the
// owner hears windowWillClose once and nothing of the message, and the child is ended.
TEST(PortalWindowProcess, AnythingButTheFiveEventsClosesTheWindow) {
    const std::vector<std::string> packets{
        R"({"event":"openFile","url":"/etc/passwd"})",
        R"({"event":"webViewDidFinishLoad","url":7})",
        R"({"event":"webViewDidFinishLoad"})",
        R"({"command":"cancel"})",
        R"(["cancel"])",
        R"({"event":"cancel")",
        std::string(kMaxPortalMessage + 1, ' '),
    };
    testsupport::TempDir folder("portal-window-process");
    for (const std::string& packet : packets) {
        SCOPED_TRACE(packet.substr(0, 60));
        // A stand-in for the window: one good event, then the bad packet, then it waits.
        const std::string payload = folder / "packet";
        std::ofstream(payload) << packet;
        const std::string program = folder / "window";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' '{\"event\":\"cancel\"}' >&3\n"
                               << "cat '" << payload << "' >&3\nexec sleep 30\n";
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
        RecordingOwner owner;
        auto window = launchCaptivePortalWindowProcess(program, owner, {});
        ASSERT_NE(window, nullptr);
        const pid_t child = captivePortalWindowProcessId(*window);
        ASSERT_TRUE(testsupport::runUntil([&] { return owner.closes > 0; }));
        settle();
        EXPECT_EQ(owner.cancels, 1);
        EXPECT_EQ(owner.closes, 1);
        EXPECT_TRUE(owner.loaded.empty());
        EXPECT_FALSE(processExists(child));
    }
}

}  // namespace
}  // namespace velt::test

// As root the test's main thread (and the window's process it starts) moves to the client side of
// a pair of network namespaces joined by a veth pair, before any thread starts; the portal's
// stand-in listens on the server side, where the web engine takes it for another machine.
int main(int argc, char** argv) {
    std::unique_ptr<fixture::NetworkNamespaces> network;
    if (::geteuid() == 0) {
        try {
            network = std::make_unique<fixture::NetworkNamespaces>();
            if (fixture::NetworkNamespaces::enterForThisThread(network->client())) {
                velt::test::portalAddress = fixture::NetworkNamespaces::kServerAddress;
                velt::test::portalNetns = network->server();
            }
        } catch (const std::exception& error) {
            std::cerr << "no network namespaces: " << error.what() << std::endl;
        }
    }
    plat::RunLoop::main();
    uitest::Xvfb x;
    if (!velt::test::useForWebEngine(x)) {
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
