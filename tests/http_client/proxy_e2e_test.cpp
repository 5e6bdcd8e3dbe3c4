// The second HTTP client through the system proxy settings while the interface is locked: the
// global proxy state points at veltproxyd (socket-activated as the service manager starts it, as
// root: it makes its system user and serves with that user's ids), whose blocked page comes back
// as the response.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "http_client_support.h"
#include "plat/dynamic_store.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "testsupport/loopback.h"
#include "testsupport/machine_lock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/HttpConnection.h"

namespace velt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordingDelegate;
using test::requestFor;

// Both paths point into the build tree; the daemon is started through socket activation, and the
// tool is passed to it through VELT_TOOL_DSCL.
constexpr const char* kDaemon = QUILLON_BINARY_DIR "/proxyd/veltproxyd/veltproxyd";
constexpr const char* kTool = QUILLON_BINARY_DIR "/platform/tools/dscl/velt-dscl";

class LockedProxyE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without root the test is skipped, so TearDown finds pid_ still at -1 and userLock_
        // empty.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (veltproxyd makes its system user and switches ids)";
        }
        plat::RunLoop::main();
        // The machine lock is taken before the user check, so another test cannot add or delete
        // the veltproxy user between this check and TearDown.
        userLock_.emplace(testsupport::kProxyUserLock);
        userExisted_ = ::getpwnam("veltproxy") != nullptr;
        // Mode 0755 leaves the root readable by others, such as the daemon once it runs under its
        // own user's ids.
        root_ = std::make_unique<testsupport::TempDir>("http-client-proxy", 0755);
        fs::create_directories(root_->path() + "/etc/velt");
        fs::copy_file(QUILLON_BINARY_DIR "/signing/vendor-root.pem",
                      root_->path() + "/etc/velt/platform-anchor.pem");
        plat::Paths::setRoot(root_->path());
        ::close(testsupport::listenLoopback(&proxyPort_));
        startDaemon();
    }
    void TearDown() override {
        plat::Paths::setRoot(std::nullopt);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // The daemon gets up to 5 s to exit after SIGTERM and is reaped so no zombie is left
            // behind.
            testsupport::waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
        }
        // Only a user this test made goes again (the lock is still held).
        if (userLock_ && !userExisted_) {
            if (::getpwnam("veltproxy") != nullptr) {
                plat::Task::run("/usr/sbin/userdel", {"veltproxy"});
            }
            // The group is deleted even when the user is already gone.
            plat::Task::run("/usr/sbin/groupdel", {"veltproxy"});
        }
    }

    void startDaemon() {
        const std::string listen = "127.0.0.1:" + std::to_string(proxyPort_);
        const std::string root = root_->path();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // The child exports the variables and execs the socket activator, which passes them on to
        // the daemon through -E. _exit(127) is reached only if execl fails.
        if (pid_ == 0) {
            ::setenv("VELT_ROOT", root.c_str(), 1);
            ::setenv("VELT_TOOL_DSCL", kTool, 1);
            ::setenv("VELT_TOOL_CLIENTCHECK", VELT_CLIENTCHECK_PATH, 1);
            // LeakSanitizer cannot inspect a process whose effective ids changed.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            ::execl("/usr/bin/systemd-socket-activate", "systemd-socket-activate",
                    "--fdname=HTTPProxy", "-l", listen.c_str(), "-E", "VELT_ROOT", "-E",
                    "VELT_TOOL_DSCL", "-E", "VELT_TOOL_CLIENTCHECK", "-E", "ASAN_OPTIONS", kDaemon,
                    nullptr);
            ::_exit(127);
        }
        // Setup waits until the port accepts a connection, so the first fetch finds the proxy
        // listening.
        ASSERT_TRUE(testsupport::waitFor([&] {
            const int fd = testsupport::connectLoopback(proxyPort_);
            if (fd >= 0) {
                ::close(fd);
            }
            return fd >= 0;
        }));
    }

    // The global proxy state as the lock leaves it: plain HTTP through the local proxy.
    void lock() {
        plat::DynamicStore store("test", nullptr, {plat::DynamicStore::defaultDirectory(), {}});
        ASSERT_TRUE(store.setValue(
            "State:/Network/Global/Proxies",
            plat::Value(plat::Value::Dict{{"HTTPEnable", plat::Value(std::int64_t{1})},
                                          {"HTTPProxy", plat::Value("127.0.0.1")},
                                          {"HTTPPort", plat::Value(std::int64_t{proxyPort_})}})));
    }

    std::shared_ptr<RecordingDelegate> fetch(const std::string& url, bool useProxies) {
        auto delegate = std::make_shared<RecordingDelegate>();
        HttpConnection connection(requestFor(url), delegate, false);
        connection.setUseProxies(useProxies);
        connection.start();
        // The 20 s limit leaves the daemon time to start on its first activation.
        EXPECT_TRUE(testsupport::runUntil([&] { return delegate->done(); }, 20s));
        return delegate;
    }

    std::optional<testsupport::MachineLock> userLock_;
    bool userExisted_ = false;
    std::unique_ptr<testsupport::TempDir> root_;
    std::uint16_t proxyPort_ = 0;
    pid_t pid_ = -1;
};

TEST_F(LockedProxyE2E, WhileLockedRequestsGetTheBlockedPageUnlessProxiesAreOff) {
    LoopbackServer origin;
    origin.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the real page", "text/plain");
    });
    ASSERT_TRUE(origin.start());
    lock();

    auto blocked = fetch(origin.url("/page"), true);
    ASSERT_TRUE(blocked->response) << blocked->error->localizedDescription();
    // The 503 with HTTP/1.0 and the blocked-page title is the proxy's own answer: the origin's
    // body never arrives.
    EXPECT_EQ(blocked->response->statusCode(), 503);
    EXPECT_EQ(blocked->response->message().httpVersion, "HTTP/1.0");
    EXPECT_NE(blocked->response->bodyString().value_or("").find(
                  "<title>Unsafe traffic blocked - Quillon</title>"),
              std::string::npos);

    // With proxies off, the same URL reaches the origin directly, which shows that only the proxy
    // path is blocked.
    auto direct = fetch(origin.url("/page"), false);
    ASSERT_TRUE(direct->response) << direct->error->localizedDescription();
    EXPECT_EQ(direct->response->bodyString(), "the real page");
}

}  // namespace
}  // namespace velt
