// The login window for real, with its web view, under an X server
// of the test's own, against the portal stand-in on loopback. The portal's login page shows (its
// address in the label, after the portal's redirect), the web view announces itself as the probe
// does, the form is posted in the page, and the probe then finds the network free; a page that
// cannot be reached is loaded again 1.0 s later, but not once the window has closed; Cancel. A
// hostile page reaches neither this machine's own services nor a program of the desktop's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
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
#include "fixture/network_namespaces.h"
#include "fixture/portal_stand_in.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "portal/CaptivePortalWindowController.h"
#include "recording_delegate.h"
#include "testsupport/loopback.h"
#include "uitest/xvfb.h"
#include "velt/Logger.h"
#include "veltproxyd/VeltProxyD.h"
#include "web_engine_display.h"

namespace velt::test {
namespace {

// The portal's address (root): in a network namespace of its own, beyond the program's, where the
// web engine takes it for another machine's; nullopt without one.
std::optional<std::string> privatePortalAddress;
// The portal's network namespace, the one the stand-ins listen in.
std::string portalNetns;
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
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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

    void SetUp() override {
        if (!privatePortalAddress) {
            GTEST_SKIP() << "needs root for network namespaces of the program's own";
        }
    }

    fixture::PortalStandIn portal{portalNetns, privatePortalAddress.value_or("127.0.0.1"), 0,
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
    if (!privateResolver) {
        GTEST_SKIP() << "needs root for a mount namespace of the program's own";
    }
    fixture::DnsResponder dns(portalNetns, *privatePortalAddress, *privatePortalAddress);
    fixture::PortalStandIn network(portalNetns, *privatePortalAddress, 80, kNetworkTestToken);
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

// A listening socket on every address of the program's network namespace (IPv4 and IPv6 at
// once), which nothing answers: what connects stays in its queue to be counted.
class EveryLocalAddress {
  public:
    EveryLocalAddress() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int no = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        socklen_t length = sizeof any;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        port_ = ntohs(any.sin6_port);
    }
    ~EveryLocalAddress() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ready() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    bool connectionWaiting() const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A click of the left button at the widget's centre, sent as the window system sends it.
void click(QWidget& widget) {
    const QPointF at(widget.rect().center());
    const QPointF global(widget.mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

// Records what the desktop would have been asked to open.
class DesktopOpener final : public QObject {
    Q_OBJECT

  public:
    std::vector<QUrl> opened;

  public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url); }
};

// A hostile portal page: images, a frame, a script's POST and WebSocket, and a posted form aimed
// at this machine's own services, by every name and address form. Each attempt reports its end
// to the portal, which is how the test knows the page is done: nothing reached the machine's
// listener.
TEST_F(LoginWindowUI, AHostilePageDoesNotReachTheMachinesOwnServices) {
    EveryLocalAddress local;
    ASSERT_TRUE(local.ready());

    const std::string port = std::to_string(local.port());
    std::string targets;
    for (const std::string& host :
         {std::string("127.0.0.1"), std::string("127.0.0.2"), std::string("localhost"),
          std::string("app.localhost"), std::string("[::1]"), std::string("[::ffff:127.0.0.1]"),
          std::string("0.0.0.0"), std::string("2130706433"),
          std::string(fixture::NetworkNamespaces::kClientAddress)}) {
        targets += "'http://" + host + ":" + port + "/',";
    }
    const std::string loopback = "http://127.0.0.1:" + port;
    const std::string page =
        "<!DOCTYPE html><html><head><title>Free Wi-Fi</title></head><body>"
        "<form id=\"post\" method=\"post\" action=\"" +
        loopback +
        "/form\" target=\"sink\">"
        "<input name=\"a\" value=\"b\"></form><iframe name=\"sink\"></iframe><script>"
        "const ended = (what) => new Promise((done) => { what(done); setTimeout(done, 5000); });"
        "const attempts = [" +
        targets +
        "].map((url) => ended((done) => {"
        "  const image = new Image(); image.onload = image.onerror = done; image.src = url; }));"
        "attempts.push(ended((done) => { const frame = document.createElement('iframe');"
        "  frame.onload = done; frame.src = '" +
        loopback +
        "/frame';"
        "  document.body.appendChild(frame); }));"
        "attempts.push(ended((done) => { document.querySelector('iframe[name=sink]').onload ="
        "  done; document.getElementById('post').submit(); }));"
        "attempts.push(fetch('" +
        loopback +
        "/fetch', {method: 'POST', mode: 'no-cors',"
        "  body: 'x'}).catch(() => {}));"
        "attempts.push(ended((done) => { const socket = new WebSocket('ws://127.0.0.1:" +
        port +
        "/'); socket.onerror = socket.onclose = done; }));"
        "Promise.all(attempts).then(() => fetch('/done'));"
        "</script></body></html>";
    portal.scriptTestPage({{200, page, "text/html; charset=utf-8", std::nullopt, {}}});
    makeManager(portal.origin() + "/test/");
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(
        pumpUntil([&] { return portal.requestCount("/done") > 0 || local.connectionWaiting(); }));
    EXPECT_FALSE(local.connectionWaiting());
    // The page itself is shown.
    EXPECT_TRUE(pumpUntil([&] { return label() == portal.origin() + "/test/"; })) << label();
}

// A hostile page's link to a custom scheme, clicked by the person (its click handler tells the
// portal): the desktop is asked to open nothing, and the window stays on the page.
TEST_F(LoginWindowUI, AClickOnACustomSchemeLaunchesNothing) {
    DesktopOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("x-quillon-probe"), &opener, "open");
    struct Unregister {
        ~Unregister() { QDesktopServices::unsetUrlHandler(QStringLiteral("x-quillon-probe")); }
    } unregister;
    portal.scriptTestPage({{200,
                            "<!DOCTYPE html><html><head><title>Free Wi-Fi</title></head><body>"
                            "<a href=\"x-quillon-probe:run\" onclick=\"fetch('/clicked')\" "
                            "style=\"position:fixed;left:0;top:0;width:100%;height:100%\">"
                            "Continue</a></body></html>",
                            "text/html; charset=utf-8",
                            std::nullopt,
                            {}}});
    makeManager(portal.origin() + "/test/");
    manager->showLoginWindow();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return label() == portal.origin() + "/test/"; })) << label();

    QWidget* surface = window()->webView()->focusProxy();
    ASSERT_NE(surface, nullptr);
    click(*surface);
    ASSERT_TRUE(pumpUntil([&] { return portal.requestCount("/clicked") > 0; }));
    // The link's navigation follows its click handler; it has its time to ask for a launch.
    pumpUntil([&] { return !opener.opened.empty(); }, std::chrono::seconds(3));
    EXPECT_TRUE(opener.opened.empty()) << opener.opened.front().toString().toStdString();
    EXPECT_EQ(label(), portal.origin() + "/test/");
}

TEST_F(LoginWindowUI, AnUnreachablePageIsRetriedUntilTheWindowCloses) {
    std::uint16_t port = 0;
    const int fd = testsupport::listenLoopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);  // a port nothing listens on, there too: refused
    makeManager("http://" + *privatePortalAddress + ":" + std::to_string(port) + "/redirected/");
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

// As root the program moves to a mount namespace of its own (nothing it mounts reaches the host,
// and the namespace goes with the process), then to the client side of a pair of network
// namespaces joined by a veth pair, before any thread starts; the portal's stand-ins listen on the
// server side. The resolver file names the portal's DNS server (bound over the system's, seen by
// this process alone).
std::unique_ptr<fixture::NetworkNamespaces> makePrivateNetwork() {
    if (::geteuid() != 0) {
        return nullptr;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::cerr << "no mount namespace of the program's own: " << std::strerror(errno)
                  << std::endl;
        return nullptr;
    }
    std::unique_ptr<fixture::NetworkNamespaces> namespaces;
    try {
        namespaces = std::make_unique<fixture::NetworkNamespaces>();
    } catch (const std::exception& error) {
        std::cerr << "no network namespaces: " << error.what() << std::endl;
        return nullptr;
    }
    if (!fixture::NetworkNamespaces::enterForThisThread(namespaces->client())) {
        std::cerr << "cannot enter " << namespaces->client() << std::endl;
        return nullptr;
    }
    velt::test::privatePortalAddress = fixture::NetworkNamespaces::kServerAddress;
    velt::test::portalNetns = namespaces->server();
    const std::string file =
        ::testing::TempDir() + "portal-resolv-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(file) << "nameserver " << fixture::NetworkNamespaces::kServerAddress
                        << "\noptions timeout:2 attempts:1\n";
    velt::test::privateResolver =
        ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents; its name is not needed any more.
    std::remove(file.c_str());
    return namespaces;
}

int main(int argc, char** argv) {
    const std::unique_ptr<fixture::NetworkNamespaces> network = makePrivateNetwork();
    plat::RunLoop::main();
    uitest::Xvfb x;
    if (!velt::test::useForWebEngine(x)) {
        return 1;
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "login_window_ui_test.moc"
