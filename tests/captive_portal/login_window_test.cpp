// The login window as the manager drives it, through a screen that records what the window was
// told: the redirect page loaded, the address label, the delayed reload of a failed page (and that
// it dies with the window), cancel.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "fixture/recording_portal_screen.h"
#include "plat/run_loop.h"
#include "recording_delegate.h"
#include "testsupport/wait.h"

namespace velt::test {
namespace {

using fixture::RecordingPortalScreen;
using fixture::WindowLog;

// The address the manager's redirectedURL hands out; the tests expect each window load to be
// exactly this.
constexpr const char* kRedirected = "http://captive.test/redirected/";

class LoginWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        CaptivePortalManager::Dependencies deps;
        deps.loop = &plat::RunLoop::main();
        deps.testURL = [] { return std::optional<std::string>("http://127.0.0.1:9/test/"); };
        deps.redirectedURL = [] { return std::optional<std::string>(kRedirected); };
        // Captures this rather than the value, so a test may set proxy before showing the window
        // and the manager reads the current value when it asks.
        deps.proxy = [this] { return proxy; };
        // Aliasing constructor: the pointer shares ownership of screenHolder's int but points at
        // the member screen, so the manager never deletes the fixture's own object.
        deps.screen = std::shared_ptr<CaptivePortalScreen>(screenHolder, &screen);
        manager = CaptivePortalManager::create(delegate, std::move(deps));
    }
    // Precondition: at least one window was shown; back() on an empty vector is undefined.
    WindowLog& window() { return *screen.windows.back(); }

    RecordingPortalScreen screen;
    std::shared_ptr<int> screenHolder = std::make_shared<int>();
    std::optional<std::string> proxy;
    std::shared_ptr<RecordingPortalDelegate> delegate = std::make_shared<RecordingPortalDelegate>();
    // Declared last, so it is destroyed first, before the screen and delegate it refers to.
    std::shared_ptr<CaptivePortalManager> manager;
};

TEST_F(LoginWindow, ShowsTheRedirectPageOnceAndLabelsTheLoadedAddress) {
    proxy = "http://127.0.0.1:63074";
    manager->showLoginWindow();
    // The second call finds the window already shown, so only one window and one load are
    // recorded.
    manager->showLoginWindow();
    ASSERT_EQ(screen.windows.size(), 1U);
    EXPECT_EQ(window().loads, std::vector<std::string>{kRedirected});
    EXPECT_EQ(screen.requests.front().applicationNameForUserAgent, "Velt Portal Agent");
    EXPECT_EQ(screen.requests.front().proxy, proxy);

    // The label follows the address a load finished at, not the redirect address that was asked
    // for.
    manager->webViewDidFinishLoad("http://portal.test/login");
    EXPECT_EQ(window().address, "http://portal.test/login");
}

TEST_F(LoginWindow, AFailedPageIsLoadedAgainAfterOneSecond) {
    manager->showLoginWindow();
    const auto failedAt = std::chrono::steady_clock::now();
    manager->webViewDidFailProvisionalLoad("Host not found");
    ASSERT_TRUE(manager->hasPendingReload());
    ASSERT_TRUE(
        testsupport::runUntil(plat::RunLoop::main(), [&] { return window().loads.size() == 2; }));
    // One second less 10 ms of slack, measured from just before the failure was reported.
    EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::milliseconds(990));
    EXPECT_EQ(window().loads.back(), kRedirected);
    // A page that failed after it began to show is not reloaded.
    manager->webViewDidFailLoad("Connection reset");
    EXPECT_FALSE(manager->hasPendingReload());
}

TEST_F(LoginWindow, ClosingTheWindowCancelsItsPendingReload) {
    manager->showLoginWindow();
    // Kept so the log can still be read after the window itself has been destroyed.
    auto log = screen.windows.back();
    manager->webViewDidFailProvisionalLoad("Host not found");
    manager->hideLoginWindow();
    EXPECT_FALSE(manager->hasPendingReload());
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(log->stops, 1);
    // The window is destroyed on the run loop, not inside hideLoginWindow, so the loop must run
    // first.
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return log->destroyed; }));
    EXPECT_FALSE(manager->isLoginWindowShown());
    // The reload's time passes with nothing loaded, and a new window can be shown.
    EXPECT_FALSE(testsupport::runUntil(
        plat::RunLoop::main(), [&] { return log->loads.size() > 1; },
        std::chrono::milliseconds(1300)));
    manager->showLoginWindow();
    // A second window appears, so the first left nothing behind that blocks showing.
    EXPECT_EQ(screen.windows.size(), 2U);
}

TEST_F(LoginWindow, CancelClosesTheWindowAndTellsTheDelegate) {
    manager->showLoginWindow();
    auto log = screen.windows.back();
    manager->cancel();
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(delegate->cancels, 1);
    // Cancel notifies the delegate's cancel count only; nothing is reported.
    EXPECT_TRUE(delegate->reports.empty());
}

TEST_F(LoginWindow, ResetClosesTheWindow) {
    manager->showLoginWindow();
    auto log = screen.windows.back();
    manager->reset();
    EXPECT_EQ(log->closes, 1);
    // Unlike cancel, reset closes the window without telling the delegate.
    EXPECT_EQ(delegate->cancels, 0);
}

}  // namespace
}  // namespace velt::test
