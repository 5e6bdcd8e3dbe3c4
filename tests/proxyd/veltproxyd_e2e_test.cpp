// veltproxyd started as the service manager starts it (socket activation), as root: it creates
// its system user when missing, serves with that user's effective ids and exits when idle.

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loopback.h"
#include "plat/task.h"
#include "testsupport/machine_lock.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDaemon = QUILLON_BINARY_DIR "/proxyd/veltproxyd/veltproxyd";
constexpr const char* kTool = QUILLON_BINARY_DIR "/platform/tools/dscl/velt-dscl";

std::optional<std::string> statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    }
    return std::nullopt;
}

class VeltProxyDE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (creates the system user and switches ids)";
        userLock_.emplace(testsupport::kProxyUserLock);
        userExisted_ = ::getpwnam("veltproxy") != nullptr;
        root_ = fs::temp_directory_path() / ("veltproxyd-e2e-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "etc/velt");
        fs::copy_file(QUILLON_BINARY_DIR "/signing/vendor-root.pem",
                      root_ / "etc/velt/platform-anchor.pem");
        // A free port: bind, note, release; the activator binds it again at once.
        int fd = testsupport::listenLoopback(&port_);
        ::close(fd);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            reap(5s);
        }
        if (!userExisted_ && ::getpwnam("veltproxy") != nullptr) {
            plat::Task::run("/usr/sbin/userdel", {"veltproxy"});
        }
        if (!userExisted_)
            plat::Task::run("/usr/sbin/groupdel", {"veltproxy"});
        if (!root_.empty())
            fs::remove_all(root_);
    }

    // `descriptors`: the daemon's descriptor limit (0: inherited).
    void start(rlim_t descriptors = 0) {
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (descriptors != 0) {
                const rlimit limit{descriptors, descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::setenv("VELT_ROOT", root_.c_str(), 1);
            ::setenv("VELT_TOOL_DSCL", kTool, 1);
            // The verifier program of the tool's signature is not beside the daemon in the build.
            ::setenv("VELT_TOOL_CLIENTCHECK", VELT_CLIENTCHECK_PATH, 1);
            // LeakSanitizer cannot inspect a process whose effective ids changed.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            std::string listen = "127.0.0.1:" + std::to_string(port_);
            ::execl("/usr/bin/systemd-socket-activate", "systemd-socket-activate",
                    "--fdname=HTTPProxy", "-l", listen.c_str(), "-E", "VELT_ROOT", "-E",
                    "VELT_TOOL_DSCL", "-E", "VELT_TOOL_CLIENTCHECK", "-E", "ASAN_OPTIONS", kDaemon,
                    nullptr);
            ::_exit(127);
        }
        // Ready when the port accepts a connection (the activator then execs the daemon).
    }
    // Waits for the process (the activator execs the daemon in place) to exit; its status.
    std::optional<int> reap(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // Until the daemon has given up root: it is serving then.
    void waitUntilServing() {
        testsupport::waitFor(
            [&] {
                auto uids = statusField(pid_, "Uid");
                return uids && uids->rfind("\t0\t", 0) != 0;
            },
            20s);
    }
    int connectWhenListening() {
        int fd = -1;
        testsupport::waitFor([&] { return (fd = testsupport::connectLoopback(port_)) >= 0; }, 10s);
        return fd;
    }

    // Taken before the user is looked for, given back after it is removed (members go after
    // TearDown): other suites on the machine create and remove the same user.
    std::optional<testsupport::MachineLock> userLock_;
    bool userExisted_ = false;
    fs::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(VeltProxyDE2E, BlocksAsTheProxyUserForwardsTheProbeAndExitsWhenIdle) {
    velt::test::OneShotOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nSuccess!\n");
    start();
    // The first connection starts the daemon; it stays open while the ids are checked.
    int held = connectWhenListening();
    ASSERT_GE(held, 0);
    struct passwd* pw = nullptr;
    std::optional<std::string> uids;
    testsupport::waitFor(
        [&] {
            pw = ::getpwnam("veltproxy");
            uids = statusField(pid_, "Uid");
            return pw && uids && uids->find(std::to_string(pw->pw_uid)) != std::string::npos;
        },
        20s);
    ASSERT_NE(pw, nullptr) << "the system user was not created";
    // Real, effective, saved, file-system: root is given up for good.
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    ASSERT_TRUE(uids);
    EXPECT_EQ(*uids, "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(statusField(pid_, "Gid"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    auto groups = statusField(pid_, "Groups");
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, "\t" + std::to_string(pw->pw_gid) + " ");
    EXPECT_EQ(std::string(pw->pw_shell), "/sbin/nologin");

    std::string blocked = velt::test::exchange(port_, {"GET http://example.test/ HTTP/1.1\r\n"
                                                       "Host: example.test\r\n\r\n"});
    EXPECT_EQ(blocked.substr(0, 33), "HTTP/1.0 503 Restricted Network\r\n");
    EXPECT_NE(blocked.find("<title>Unsafe traffic blocked - Quillon</title>"), std::string::npos);

    std::string probe =
        velt::test::exchange(port_, {"GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                     "/test/ HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"});
    EXPECT_EQ(probe, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nSuccess!\n");

    // With no time-out the daemon ends once the last connection is finished.
    ::close(held);
    EXPECT_EQ(reap(10s), std::optional<int>(0));
}

// CPU time the process has used, user and system.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(VeltProxyDE2E, AFloodOfIdleConnectionsNeitherMakesItSpinNorKeepsANewClientWaiting) {
    // A low descriptor limit, so that the flood exceeds what the daemon may hold.
    start(128);
    const int first = connectWhenListening();
    ASSERT_GE(first, 0);
    std::vector<int> idle{first};
    waitUntilServing();
    for (int i = 0; i < 300; ++i) {
        const int fd = testsupport::connectLoopback(port_);
        if (fd >= 0)
            idle.push_back(fd);
    }
    // The flood costs the daemon nothing once taken in: it neither retries the accept nor spins.
    std::this_thread::sleep_for(200ms);
    const auto before = cpuTime(pid_);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuTime(pid_) - before, 300ms);
    // With the flood still held, a new client is answered at once: the longest waiting
    // connections made room (each told so), the newest are still held.
    std::string blocked = velt::test::exchange(port_, {"GET http://example.test/ HTTP/1.1\r\n"
                                                       "Host: example.test\r\n\r\n"});
    EXPECT_EQ(blocked.substr(0, 33), "HTTP/1.0 503 Restricted Network\r\n");
    EXPECT_EQ(testsupport::readUntilClosed(first).substr(0, 30),
              "HTTP/1.0 408 Request Timeout\r\n");
    pollfd newest{idle.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&newest, 1, 0), 0);
    for (int fd : idle)
        ::close(fd);
}

TEST_F(VeltProxyDE2E, TerminationSignalEndsAnIdleDaemonAtOnce) {
    start();
    int held = connectWhenListening();
    ASSERT_GE(held, 0);
    waitUntilServing();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(reap(5s), std::optional<int>(0));
    ::close(held);
}

}  // namespace
