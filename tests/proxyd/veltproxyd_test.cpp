/*
 * Exercises VeltProxyD inside one process: each test gives it this thread's run loop, a logger and
 * a callback returning the activation answer. That answer is a dictionary whose
 * "Sockets"/"HTTPProxy" array holds the fixture's listening descriptor, plus an optional
 * "TimeOut". The daemon is handed the fixture's signal through setTerminationSource, and each test
 * waits for terminated_ to turn true. testsupport::runUntil drives the loop until a condition
 * holds, while clients run on std::async threads so that the loop thread stays free to serve them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "loopback.h"
#include "plat/run_loop.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "veltproxyd/VeltProxyD.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VeltProxyDTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("veltproxyd-test-" + std::to_string(::getpid()));
        log_ = std::make_unique<Logger>("com.orvale.velt.veltproxyd", path_.string());
        listenFd_ = testsupport::listenLoopback(&port_);
        ASSERT_GE(listenFd_, 0);
        terminated_ = false;
        // The handle is kept so the daemon can be given it; the callback firing is the only way
        // terminated_ becomes true.
        termination_ = loop_.addSignal([this] { terminated_ = true; });
    }
    void TearDown() override {
        // Dropping the signal first, then running the loop for at most ten zero-wait passes
        // (stopping once runOnce returns false), lets callbacks left by the test run before the
        // logger is destroyed.
        termination_.reset();
        for (int i = 0; i < 10 && loop_.runOnce(plat::kDefaultRunLoopMode, 0ms); ++i) {
        }
        log_.reset();
        fs::remove(path_);
    }
    // With no timeout the "TimeOut" key is left out entirely, which the first test sees as
    // idleTimeout() returning 0.
    plat::Value answer(std::optional<int> timeout) {
        plat::Value::Dict d{
            {"Sockets", plat::Value::Dict{{"HTTPProxy", plat::Value::Array{listenFd_}}}}};
        if (timeout)
            d["TimeOut"] = *timeout;
        return d;
    }
    // The thread's current loop, shared with the daemon and runUntil, so every callback runs on
    // the test thread.
    plat::RunLoop& loop_ = plat::RunLoop::current();
    fs::path path_;
    std::unique_ptr<Logger> log_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    bool terminated_ = false;
    std::shared_ptr<plat::Signal> termination_;
};

TEST_F(VeltProxyDTest, WithoutTimeOutItEndsRightAfterTheLastConnection) {
    VeltProxyD daemon(loop_, *log_, [&] { return std::optional<plat::Value>(answer({})); });
    daemon.setTerminationSource(termination_);
    ASSERT_NE(daemon.proxy(), nullptr);
    EXPECT_EQ(daemon.idleTimeout(), 0);
    EXPECT_FALSE(daemon.idleTimerRunning());
    auto port = port_;
    // exchange blocks until the peer closes, and the daemon only serves while the loop runs, so
    // the client must be on another thread.
    auto client = std::async(std::launch::async, [port] {
        return test::exchange(port, {"GET http://a.test/ HTTP/1.1\r\n\r\n"});
    });
    // No idle timer was running, so ending the single connection alone must lead to termination.
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return terminated_; }));
    EXPECT_EQ(client.get().substr(0, 33), "HTTP/1.0 503 Restricted Network\r\n");
}

TEST_F(VeltProxyDTest, TimeOutKeepsItUpAndANewConnectionCancelsTheTimer) {
    VeltProxyD daemon(loop_, *log_, [&] { return std::optional<plat::Value>(answer(30)); });
    daemon.setTerminationSource(termination_);
    EXPECT_EQ(daemon.idleTimeout(), 30);
    auto port = port_;
    auto first = std::async(std::launch::async, [port] {
        return test::exchange(port, {"GET http://a.test/ HTTP/1.1\r\n\r\n"});
    });
    // The timer starts only after the first exchange has finished, that is, once no connection
    // remains.
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] {
        return first.wait_for(0s) == std::future_status::ready && daemon.idleTimerRunning();
    }));
    // A connection that stays open: the timer is cancelled while it lasts.
    int fd = testsupport::connectLoopback(port_);
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return !daemon.idleTimerRunning(); }));
    ::close(fd);
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return daemon.idleTimerRunning(); }));
    EXPECT_FALSE(terminated_);
    // Called directly in place of waiting 30 seconds for expiry; it must stop the timer and then
    // lead to termination.
    daemon.handleIdleTimer();
    EXPECT_FALSE(daemon.idleTimerRunning());
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return terminated_; }));
}

TEST_F(VeltProxyDTest, MissingSocketOrAnswerMeansNoListener) {
    // Each answer lacks something: no answer, not a dictionary, no "Sockets", no "HTTPProxy"
    // entry, and an empty descriptor array; none may yield a proxy or a timer.
    std::vector<std::optional<plat::Value>> answers = {
        std::nullopt,
        plat::Value("not a dictionary"),
        plat::Value(plat::Value::Dict{{"TimeOut", 5}}),
        plat::Value(
            plat::Value::Dict{{"Sockets", plat::Value::Dict{{"Other", plat::Value::Array{3}}}}}),
        plat::Value(
            plat::Value::Dict{{"Sockets", plat::Value::Dict{{"HTTPProxy", plat::Value::Array{}}}}}),
    };
    for (const auto& a : answers) {
        VeltProxyD daemon(loop_, *log_, [&] { return a; });
        EXPECT_EQ(daemon.proxy(), nullptr);
        EXPECT_FALSE(daemon.idleTimerRunning());
    }
    ::close(listenFd_);
}

}  // namespace
}  // namespace velt
