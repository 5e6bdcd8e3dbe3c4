// The login window for real: the application's screen makes it with a web view, under an X server
// of the test's own, against the portal stand-in on loopback. The portal's login page shows (its
// address in the label, after the portal's redirect), the web view announces itself as the probe
// does, the form is posted in the page, and the probe then finds the network free; a page that
// cannot be reached is loaded again 1.0 s later, but not once the window has closed; Cancel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "fixture/portal_stand_in.h"
#include "plat/run_loop.h"
#include "portal/CaptivePortalWindowController.h"
#include "recording_delegate.h"
#include "testsupport/loopback.h"
#include "ui/QtScreen.h"
#include "uitest/xvfb.h"

namespace velt::test {
namespace {

// Serves Qt's loop and the engine's run loop until `done` holds or `limit` passes (bounded rounds).
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 200000 && std::chrono::steady_clock::now() < deadline; ++round) {
        if (done()) {
            return true;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(5));
    }
    return done();
}

class LoginWindowUI : public ::testing::Test {
  protected:
    void makeManager(std::string redirected) {
        CaptivePortalManager::Dependencies deps;
        deps.loop = &plat::RunLoop::main();
        const std::string origin = portal.origin();
        deps.testURL = [origin] { return std::optional<std::string>(origin + "/test/"); };
        deps.redirectedURL = [redirected] { return std::optional<std::string>(redirected); };
        deps.screen = screen;
        manager = CaptivePortalManager::create(delegate, std::move(deps));
    }
    ui::CaptivePortalWindowController* window() const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<ui::CaptivePortalWindowController*>(widget);
                found != nullptr && found->isVisible()) {
                return found;
            }
        }
        return nullptr;
    }
    std::string label() const {
        return window() ? window()->urlLabel()->text().toStdString() : std::string();
    }
    // A PNG of the window as the X server shows it, for a person to look at.
    void screenshot(const QString& name) {
        const QString folder = QStringLiteral(QUILLON_BINARY_DIR "/screenshots/portal");
        QDir().mkpath(folder);
        QApplication::processEvents();
        const QPixmap shot = QApplication::primaryScreen()->grabWindow(window()->winId());
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(folder + "/" + name));
    }

    fixture::PortalStandIn portal{"", "127.0.0.1", 0, kNetworkTestToken};
    std::shared_ptr<ui::QtScreen> screen = std::make_shared<ui::QtScreen>([] {});
    std::shared_ptr<RecordingPortalDelegate> delegate = std::make_shared<RecordingPortalDelegate>();
    std::shared_ptr<CaptivePortalManager> manager;
};

TEST_F(LoginWindowUI, ThePortalsPageIsShownPostedAndThenTheNetworkIsFree) {
    makeManager(portal.origin() + "/redirected/");
    manager->startChecking();
    ASSERT_TRUE(pumpUntil([&] { return manager->captivity() == 2; }));

    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->windowFlags() & Qt::WindowStaysOnTopHint);
    // The redirect page was asked for and the portal sent its form in its place.
    ASSERT_TRUE(pumpUntil([&] { return label() == portal.origin() + "/login"; })) << label();
    ASSERT_GE(portal.requestCount("/redirected/"), 1U);
    for (const auto& request : portal.requests()) {
        if (request.path == "/redirected/" || request.path == "/login") {
            EXPECT_NE(request.userAgent.find("Velt Portal Agent"), std::string::npos)
                << request.userAgent;
            // The web view's own agent comes first: the proxy matches by containment.
            EXPECT_NE(request.userAgent.rfind("Mozilla/", 0), std::string::npos)
                << request.userAgent;
        }
    }
    std::string title;
    window()->webView()->page()->runJavaScript(
        QStringLiteral("document.title"),
        [&title](const QVariant& value) { title = value.toString().toStdString(); });
    ASSERT_TRUE(pumpUntil([&] { return !title.empty(); }));
    EXPECT_EQ(title, "Hotel Guest Wi-Fi");
    screenshot(QStringLiteral("login-window.png"));

    // The person fills the form in and posts it.
    window()->webView()->page()->runJavaScript(
        QStringLiteral("document.getElementById('room').value = '214';"
                       "document.getElementById('name').value = 'Moreau';"
                       "document.getElementById('terms').checked = true;"
                       "document.getElementById('connect').click();"));
    ASSERT_TRUE(pumpUntil([&] { return label() == portal.origin() + "/online"; })) << label();
    EXPECT_TRUE(portal.loggedIn());

    // The next test finds the network free.
    manager->stopChecking();
    manager->startChecking();
    ASSERT_TRUE(pumpUntil([&] { return manager->captivity() == 3; }));
    QPointer<ui::CaptivePortalWindowController> shown = window();
    manager->hideLoginWindow();
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull() && !manager->isLoginWindowShown(); }));
}

TEST_F(LoginWindowUI, AnUnreachablePageIsRetriedUntilTheWindowCloses) {
    std::uint16_t port = 0;
    const int fd = testsupport::listenLoopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);  // refused from now on
    makeManager("http://127.0.0.1:" + std::to_string(port) + "/redirected/");
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return manager->hasPendingReload(); }));
    QPointer<ui::CaptivePortalWindowController> shown = window();
    window()->close();
    EXPECT_FALSE(manager->hasPendingReload());
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull() && !manager->isLoginWindowShown(); }));
    EXPECT_EQ(delegate->cancels, 0);
}

TEST_F(LoginWindowUI, CancelClosesTheWindowAndTellsTheDelegate) {
    makeManager(portal.origin() + "/redirected/");
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    QPointer<ui::CaptivePortalWindowController> shown = window();
    window()->cancelButton()->click();
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull() && !manager->isLoginWindowShown(); }));
}

}  // namespace
}  // namespace velt::test

// The web engine's own code (Chromium) frees some objects through a base pointer of another size,
// and keeps allocations until the process ends, some made by a graphics driver it loaded and
// unloaded again, whose stacks cannot be told apart: leaks are not looked for in this program (the
// manager's own tests look for them).
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:detect_leaks=0";
}

int main(int argc, char** argv) {
    plat::RunLoop::main();
    uitest::Xvfb x;
    if (!x.ready()) {
        std::cerr << "no X server for the login window's tests" << std::endl;
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The web engine's renderer refuses to start sandboxed as root, which the tests run as.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
