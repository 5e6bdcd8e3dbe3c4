// The login window for real, with its web view, under an X server
// of the test's own, against the portal stand-in on loopback. The portal's login page shows (its
// address in the label, after the portal's redirect), the web view announces itself as the probe
// does, the form is posted in the page, and the probe then finds the network free; a page that
// cannot be reached is loaded again 1.0 s later, but not once the window has closed; Cancel.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture/dns_responder.h"
#include "fixture/portal_stand_in.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "portal/CaptivePortalWindowController.h"
#include "recording_delegate.h"
#include "testsupport/loopback.h"
#include "testsupport/netns.h"
#include "uitest/xvfb.h"
#include "velt/Logger.h"
#include "veltproxyd/VeltProxyD.h"

namespace velt::test {
namespace {

// The portal's address in the program's own network namespace (root), where the web engine does
// not take it for a local address that no proxy is asked for; nullopt without one.
std::optional<std::string> privatePortalAddress;
// The program's own resolver file names a DNS server on that address (root).
bool privateResolver = false;

// The application's screen makes the window from its plug-in; here it is linked in.
class WidgetScreen final : public CaptivePortalScreen {
  public:
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) override {
        auto window = std::make_unique<ui::CaptivePortalWindowController>(owner, request);
        window->showAsKeyWindow();
        return window;
    }
};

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
    void makeManager(std::string redirected, std::optional<std::string> proxy = std::nullopt) {
        CaptivePortalManager::Dependencies deps;
        deps.loop = &plat::RunLoop::main();
        const std::string origin = portal.origin();
        deps.testURL = [origin] { return std::optional<std::string>(origin + "/test/"); };
        deps.redirectedURL = [redirected] { return std::optional<std::string>(redirected); };
        deps.screen = screen;
        deps.proxy = [proxy] { return proxy; };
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

    fixture::PortalStandIn portal{"", privatePortalAddress.value_or("127.0.0.1"), 0,
                                  kNetworkTestToken};
    std::shared_ptr<WidgetScreen> screen = std::make_shared<WidgetScreen>();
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

// While the interface is locked plain HTTP leaves only through veltproxyd, which answers every
// request with its blocked page but passes the probe and the login window's pages on.
TEST_F(LoginWindowUI, ThroughTheLockProbeAndPagePassVeltproxydAndABrowserIsBlocked) {
    if (!privatePortalAddress) {
        GTEST_SKIP() << "needs root for a network namespace of the program's own";
    }
    const std::string logFile =
        ::testing::TempDir() + "portal-veltproxyd-" + std::to_string(::getpid()) + ".log";
    Logger log("com.orvale.velt.veltproxyd", logFile);
    struct RemoveLog {
        std::string path;
        ~RemoveLog() { std::remove(path.c_str()); }
    } removeLog{logFile};
    std::uint16_t proxyPort = 0;
    const int listening = testsupport::listenLoopback(&proxyPort);
    ASSERT_GE(listening, 0);
    VeltProxyD proxyd(plat::RunLoop::main(), log, [listening] {
        return std::optional<plat::Value>(plat::Value::Dict{
            {"Sockets", plat::Value::Dict{{"HTTPProxy", plat::Value::Array{listening}}}},
            {"TimeOut", plat::Value(60)}});
    });
    ASSERT_NE(proxyd.proxy(), nullptr);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);

    makeManager(portal.origin() + "/redirected/", proxy);
    manager->startChecking();
    ASSERT_TRUE(pumpUntil([&] { return manager->captivity() != 0; }));
    EXPECT_EQ(manager->captivity(), 2);
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return label() == portal.origin() + "/login"; })) << label();
    // Everything the portal got came through veltproxyd (it closes every forwarded connection).
    const auto requests = portal.requests();
    ASSERT_GE(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.connection, "close") << request.path;
    }

    // A browser's own request through the same proxy gets the blocked page.
    plat::http::Request browser;
    browser.url = portal.origin() + "/news/";
    browser.proxy = proxy;
    browser.setValue("Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
                     "User-Agent");
    std::optional<plat::http::Result> result;
    std::thread fetch(
        [&] { result = plat::http::Session::create({})->sendSynchronousRequest(browser); });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    fetch.join();
    ASSERT_TRUE(result->response.has_value());
    EXPECT_EQ(result->response->statusCode, 503);
    EXPECT_EQ(portal.requestCount("/news/"), 0U);
    window()->close();
    ASSERT_TRUE(pumpUntil([&] { return !manager->isLoginWindowShown(); }));
}

// The portal as a network has it: its DNS server answers every name with the portal's address and
// its web server takes every request; the service's own test and redirect addresses are used.
TEST_F(LoginWindowUI, TheServicesAddressesLeadToThePortalThroughItsDNS) {
    if (!privatePortalAddress || !privateResolver) {
        GTEST_SKIP() << "needs root for a network and mount namespace of the program's own";
    }
    fixture::DnsResponder dns("", *privatePortalAddress, *privatePortalAddress);
    fixture::PortalStandIn network("", *privatePortalAddress, 80, kNetworkTestToken);
    CaptivePortalManager::Dependencies deps;
    deps.loop = &plat::RunLoop::main();
    deps.screen = screen;
    manager = CaptivePortalManager::create(delegate, std::move(deps));

    manager->startChecking();
    ASSERT_TRUE(pumpUntil([&] { return manager->captivity() != 0; }));
    EXPECT_EQ(manager->captivity(), 2);
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return label() == "http://captive.quillon.example/login"; }))
        << label();
    EXPECT_GE(dns.queries(), 2U);
    EXPECT_GE(network.requestCount("/redirected/"), 1U);

    network.setLoggedIn(true);
    manager->stopChecking();
    manager->startChecking();
    ASSERT_TRUE(pumpUntil([&] { return manager->captivity() == 3; }));
    QPointer<ui::CaptivePortalWindowController> shown = window();
    manager->hideLoginWindow();
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull(); }));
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

// As root the program moves to a network namespace of its own before any thread starts (the host
// is not touched, and the namespace goes with the process): loopback, and the portal's network on
// a veth pair.
std::optional<std::string> makePrivateNetwork() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::cerr << "no network namespace of the program's own: " << std::strerror(errno)
                  << std::endl;
        return std::nullopt;
    }
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          {"link", "add", "portal0", "type", "veth", "peer", "name", "portal1"},
          {"addr", "add", "198.18.7.1/24", "dev", "portal0"},
          {"link", "set", "portal0", "up"},
          {"link", "set", "portal1", "up"}}) {
        std::string error;
        if (!testsupport::runIp(step, &error)) {
            std::cerr << "ip " << step.front() << ": " << error << std::endl;
            return std::nullopt;
        }
    }
    return "198.18.7.1";
}

// As root, with the network of its own: a mount namespace of its own too, where the resolver file
// names the portal's DNS server (bound over the system's, seen by this process alone).
bool makePrivateResolver(const std::string& server) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const std::string file =
        ::testing::TempDir() + "portal-resolv-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(file) << "nameserver " << server << "\noptions timeout:2 attempts:1\n";
    const bool bound = ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents; its name is not needed any more.
    std::remove(file.c_str());
    return bound;
}

int main(int argc, char** argv) {
    velt::test::privatePortalAddress = makePrivateNetwork();
    velt::test::privateResolver =
        velt::test::privatePortalAddress && makePrivateResolver(*velt::test::privatePortalAddress);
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
