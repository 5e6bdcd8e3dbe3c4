// The application Quillon end to end, as a person uses it: under an X server of the test's own,
// with our StatusNotifierWatcher as the desktop's tray on the session bus, the service emulator,
// and the real veltd and OpenVPN in network namespaces (the helpers installed by its first
// start-up). The first start opens the popover by itself; the person signs in from it, connects
// with its button (the popover's pixels take the connected colour family and the tray item's icon
// the connected shield), disconnects and quits; the machine is then as before.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "engine_process.h"
#include "fixture/child_process.h"
#include "fixture/notification_service.h"
#include "fixture/portal_stand_in.h"
#include "fixture/sni_watcher.h"
#include "plat/active_sessions.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "testsupport/context_switches.h"
#include "testsupport/private_keyring.h"
#include "testsupport/process_maps.h"
#include "testsupport/wait.h"
#include "tunnel_probe.h"
#include "uitest/xvfb.h"
#include "velt/Logger.h"
#include "velt/Theme.h"
#include "veltd/ClientCheck.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TunnelProbe;
using fixture::StatusNotifierWatcher;
using velt::kNetworkTestToken;

// The colour families the test tells apart, by a pixel's hue.
enum class Family { kGreen, kBlue, kOther };

Family family(QRgb pixel) {
    const int r = qRed(pixel);
    const int g = qGreen(pixel);
    const int b = qBlue(pixel);
    if (g > r + 60 && g > b + 30) {
        return Family::kGreen;
    }
    if (b > r + 80 && b > g + 40) {
        return Family::kBlue;
    }
    return Family::kOther;
}

// How many of an image's pixels (every other row and column) are of `wanted`.
int count(const QImage& image, Family wanted) {
    int n = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            n += family(image.pixel(x, y)) == wanted ? 1 : 0;
        }
    }
    return n;
}

// The family most of an image's pixels have.
Family dominant(const QImage& image) {
    std::map<Family, int> counts;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            ++counts[family(image.pixel(x, y))];
        }
    }
    Family best = Family::kOther;
    for (const auto& [f, n] : counts) {
        if (n > counts[best]) {
            best = f;
        }
    }
    return best;
}

// The shield's family in the largest image of an icon (its opaque pixels).
Family iconFamily(const std::vector<StatusNotifierWatcher::Pixmap>& pixmaps) {
    const StatusNotifierWatcher::Pixmap* largest = nullptr;
    for (const auto& p : pixmaps) {
        if (largest == nullptr || p.width > largest->width) {
            largest = &p;
        }
    }
    std::map<Family, int> counts;
    for (std::size_t i = 0; largest != nullptr && i + 3 < largest->argb.size(); i += 4) {
        const auto* px = &largest->argb[i];
        if (px[0] > 200) {
            ++counts[family(qRgb(px[1], px[2], px[3]))];
        }
    }
    counts.erase(Family::kOther);
    Family best = Family::kOther;
    int most = 0;
    for (const auto& [f, n] : counts) {
        if (n > most) {
            best = f;
            most = n;
        }
    }
    return best;
}

class QuillonApp : public e2e::EngineTest {
  protected:
    QuillonApp() : EngineTest("app") {}

    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        x_ = std::make_unique<uitest::Xvfb>();
        ASSERT_TRUE(x_->ready()) << "no X server";
        const std::string bus = testsupport::PrivateKeyring::shared().busAddress();
        notifications_ = std::make_unique<fixture::NotificationService>(bus);
        ASSERT_TRUE(notifications_->ready());
        tray_ = std::make_unique<StatusNotifierWatcher>(bus);
        ASSERT_TRUE(tray_->ready());
        probe_ = std::make_unique<TunnelProbe>(*session_);
        // The service's captive-portal test page: this network is free unless a test says not.
        portal_ = std::make_unique<fixture::PortalStandIn>("", "127.0.0.1", 0, kNetworkTestToken);
        portal_->setLoggedIn(true);
        environment_.push_back("VELT_CAPTIVE_PORTAL_ROOT=" + portal_->origin());
    }

    void TearDown() override {
        if (app_) {
            app_->stop(60s);
        }
        app_.reset();
        probe_.reset();
        portal_.reset();
        EngineTest::TearDown();
        tray_.reset();
        notifications_.reset();
        x_.reset();
    }

    void startApp() {
        auto environment = environment_;
        environment.push_back("DISPLAY=" + x_->display());
        environment.push_back("QT_QPA_PLATFORM=xcb");
        // The login window's web engine does not run its renderer sandboxed as root.
        environment.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
        app_ =
            std::make_unique<fixture::ChildProcess>(std::vector<std::string>{QUILLON_APP_PATH},
                                                    folder_.path() + "/quillon.out", environment);
    }
    std::string appOutput() const { return fixture::readFile(folder_.path() + "/quillon.out"); }

    // Waits for `done`, playing the service manager meanwhile (the installed helpers' units).
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
        return testsupport::waitFor(
            [&] {
                if (session_->installedHelpersEnabled()) {
                    session_->startInstalledHelpers();
                }
                return done();
            },
            limit, 50ms);
    }

    // Runs a tool of the X server's clients; its output.
    std::string x(const std::vector<std::string>& argv) {
        const std::string log = folder_.path() + "/x.out";
        fs::remove(log);
        fixture::ChildProcess tool(argv, log, {"DISPLAY=" + x_->display()});
        tool.waitFor(10s);
        return fixture::readFile(log);
    }
    // The popover's window id, empty while it is not shown (its window stays, unmapped).
    std::string popover() {
        const std::string tree = x({"/usr/bin/xwininfo", "-root", "-tree"});
        static const std::regex window(R"((0x[0-9a-f]+) "Quillon": \("Quillon")");
        for (std::sregex_iterator it(tree.begin(), tree.end(), window), end; it != end; ++it) {
            const std::string id = (*it)[1].str();
            if (x({"/usr/bin/xwininfo", "-id", id}).find("IsViewable") != std::string::npos) {
                return id;
            }
        }
        return {};
    }
    // A click at (dx, dy) inside the popover.
    void click(int dx, int dy) {
        x({"/usr/bin/xdotool", "mousemove", "--window", popover(), std::to_string(dx),
           std::to_string(dy), "click", "1"});
    }
    void type(const std::string& text) { x({"/usr/bin/xdotool", "type", "--delay", "5", text}); }
    // What the popover shows now.
    QImage capture() {
        const std::string file = folder_.path() + "/popover.png";
        fs::remove(file);
        x({"/usr/bin/import", "-window", popover(), file});
        return QImage(QString::fromStdString(file));
    }
    // Starts the application and signs in from the popover its first start opens; the popover
    // then shows the signed-in state (green: a trusted network, not connected).
    void startSignedIn() {
        startApp();
        ASSERT_TRUE(serveUntil([&] {
            return appOutput().find("[Quillon] ready") != std::string::npos;
        })) << appOutput()
            << diagnostics();
        ASSERT_TRUE(serveUntil([&] { return !tray_->items().empty(); }, 10s)) << appOutput();
        // The first start opens the popover on the tour; "Log in to existing account" slides the
        // sign-in panel in.
        ASSERT_TRUE(serveUntil([&] { return !popover().empty(); }, 10s)) << appOutput();
        const QImage landing = capture();
        click(160, 285);
        // The panel is in once the picture has changed from the landing page and stopped moving.
        QImage shown = landing;
        ASSERT_TRUE(serveUntil(
            [&] {
                const QImage now = capture();
                const bool settled = !now.isNull() && now != landing && now == shown;
                shown = now;
                return settled;
            },
            10s))
            << appOutput();
        click(160, 155);
        type(e2e::kEngineUser);
        click(160, 195);
        type(e2e::kEnginePassword);
        // The form signs in on Return, as a person would press it.
        x({"/usr/bin/xdotool", "key", "Return"});
        ASSERT_TRUE(serveUntil([&] { return dominant(capture()) == Family::kGreen; }, 60s))
            << appOutput();
    }
    // The captive-portal login window's id, empty while none is shown.
    std::string loginWindow() {
        const std::string found =
            x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Local login required$"});
        return found.substr(0, found.find('\n'));
    }
    // What veltd's gate says of the running application as the client of the session's user
    // (the test runs it as root, whom veltd serves unchecked): nullopt when the gate admits it
    // and its check before a call passes, else why not.
    std::optional<std::string> gateRefusal() {
        constexpr uid_t kSessionUser = 1002;
        const std::string logFile = folder_.path() + "/gate.log";
        velt::Logger logger("com.orvale.velt.veltd", logFile);
        velt::ClientCheck::Options options;
        options.sessions =
            std::make_shared<plat::FixedActiveSessions>(std::set<uid_t>{kSessionUser});
        options.verifierPath = CLIENTCHECK_PATH;
        options.requirement = velt::ClientCheck::agentRequirement();
        options.logger = &logger;
        options.loop = &plat::RunLoop::current();
        const auto check = velt::ClientCheck::create(std::move(options));
        std::optional<bool> admitted;
        plat::rpc::CallCheck callCheck;
        check->check({app_->pid(), kSessionUser, kSessionUser}, -1,
                     [&](bool admit, plat::rpc::CallCheck check) {
                         admitted = admit;
                         callCheck = std::move(check);
                     });
        testsupport::runUntil(
            plat::RunLoop::current(), [&] { return admitted.has_value(); }, 20s);
        if (!admitted || !*admitted) {
            return "refused at connect: " + fixture::readFile(logFile);
        }
        if (!callCheck) {
            return "admitted without a check of its calls";
        }
        return callCheck();
    }
    std::optional<Family> trayFamily() {
        const auto items = tray_->items();
        if (items.empty()) {
            return std::nullopt;
        }
        const auto pixmaps = tray_->iconPixmap(items.back());
        return pixmaps ? std::optional(iconFamily(*pixmaps)) : std::nullopt;
    }

    std::unique_ptr<uitest::Xvfb> x_;
    std::unique_ptr<fixture::NotificationService> notifications_;
    std::unique_ptr<StatusNotifierWatcher> tray_;
    std::unique_ptr<TunnelProbe> probe_;
    std::unique_ptr<fixture::PortalStandIn> portal_;
    std::unique_ptr<fixture::ChildProcess> app_;
};

TEST_F(QuillonApp, SignsInFromThePopoverConnectsDisconnectsAndQuitsLeavingTheMachineAsBefore) {
    const auto baseline = probe_->systemState();
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    const auto items = tray_->items();
    EXPECT_EQ(tray_->title(items.back()), "Quillon");
    // Signed in on a trusted network, not connected: green, in the popover and on the item.
    EXPECT_TRUE(serveUntil([&] { return trayFamily() == Family::kGreen; }, 10s));

    // Left alone with the popover closed, the application sleeps: no timer wakes it. (A few
    // wake-ups stand for the tray's and the session's own traffic.)
    ASSERT_TRUE(tray_->activate(items.back(), 0, 0));
    ASSERT_TRUE(serveUntil([&] { return popover().empty(); }, 10s));
    std::this_thread::sleep_for(1s);
    const auto before = testsupport::voluntarySwitches(app_->pid());
    std::this_thread::sleep_for(3s);
    const auto after = testsupport::voluntarySwitches(app_->pid());
    ASSERT_TRUE(before && after);
    const std::uint64_t idle = *after - *before;
    EXPECT_LE(idle, 3u) << "wake-ups in 3 s of idleness";
    ASSERT_TRUE(tray_->activate(items.back(), 0, 0));
    ASSERT_TRUE(serveUntil([&] { return !popover().empty(); }, 10s));

    const std::size_t iconsBefore = tray_->newIcons(items.back()).size();
    click(160, 300);
    // Connected: the blue family and the connected shield.
    ASSERT_TRUE(serveUntil([&] { return probe_->openVPNPid().has_value(); }, 90s))
        << appOutput() << diagnostics();
    // The login window is another program's: while it had the focus the popover closed, as it
    // does for any other window. The shield opens it again.
    if (popover().empty()) {
        const auto items = tray_->items();
        ASSERT_FALSE(items.empty());
        ASSERT_TRUE(tray_->activate(items.back(), 0, 0));
        ASSERT_TRUE(serveUntil([&] { return !popover().empty(); }, 10s));
    }
    EXPECT_TRUE(serveUntil([&] { return dominant(capture()) == Family::kBlue; }, 60s))
        << appOutput();
    EXPECT_TRUE(serveUntil([&] { return trayFamily() == Family::kBlue; }, 30s));
    // The busy icon animated in between: several new icons.
    EXPECT_GT(tray_->newIcons(items.back()).size(), iconsBefore + 2);
    // Having drawn, signed in and connected, it runs no code that no file holds (no JIT), and
    // veltd's gate would serve it as a session user's client.
    EXPECT_EQ(testsupport::anonymousCodeIn(app_->pid()), std::vector<std::string>{});
    EXPECT_EQ(gateRefusal(), std::nullopt);

    click(160, 300);
    EXPECT_TRUE(serveUntil([&] { return trayFamily() == Family::kGreen; }, 60s)) << appOutput();
    EXPECT_TRUE(serveUntil([&] { return !probe_->openVPNPid(); }, 30s));

    ::kill(app_->pid(), SIGTERM);
    const auto status = app_->waitFor(60s);
    ASSERT_TRUE(status) << appOutput();
    EXPECT_EQ(*status, 0) << appOutput();
    EXPECT_TRUE(serveUntil([&] { return tray_->items().empty(); }, 10s));
    EXPECT_TRUE(serveUntil([&] { return probe_->systemState() == baseline; }, 20s))
        << TunnelProbe::difference(baseline, probe_->systemState());
}

// Behind a captive portal: Connect tests the network again and the probe finds the portal (the
// notice says so); the connection waits with the login window on the portal's page; the person
// logs in there; the probe finds the network free and the connection comes up.
TEST_F(QuillonApp, ConnectsBehindACaptivePortalOnceThePersonLogsInInItsWindow) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    EXPECT_TRUE(loginWindow().empty());
    // The portal's session ends (or the person walks into the hotel) before Connect.
    portal_->setLoggedIn(false);
    click(160, 300);
    ASSERT_TRUE(serveUntil([&] { return !loginWindow().empty(); }, 30s)) << appOutput();
    EXPECT_TRUE(serveUntil(
        [&] {
            for (const auto& notice : notifications_->notices()) {
                if (notice.summary == "Local login required") {
                    return true;
                }
            }
            return false;
        },
        10s));
    // The portal answered the service's page with its form, whose address the window shows.
    const std::string form = portal_->origin() + "/login";
    const std::string log = home_ + "/data/" + velt::Theme::agentBundleID() + "/Velt.log";
    ASSERT_TRUE(serveUntil(
        [&] {
            return fixture::readFile(log).find("Captive portal login window shows " + form) !=
                   std::string::npos;
        },
        30s))
        << appOutput() << fixture::readFile(log);
    EXPECT_FALSE(probe_->openVPNPid().has_value());
    // Drawn: the form's heading is in the blue family.
    const std::string shot =
        std::string(QUILLON_BINARY_DIR) + "/screenshots/portal/app-login-window.png";
    fs::create_directories(fs::path(shot).parent_path());
    ASSERT_TRUE(serveUntil(
        [&] {
            fs::remove(shot);
            x({"/usr/bin/import", "-window", loginWindow(), shot});
            return count(QImage(QString::fromStdString(shot)), Family::kBlue) > 200;
        },
        30s))
        << appOutput();

    // The person types the room number and sends the form.
    const std::string window = loginWindow();
    x({"/usr/bin/xdotool", "mousemove", "--window", window, "230", "188", "click", "1"});
    type("214");
    x({"/usr/bin/xdotool", "key", "Return"});
    ASSERT_TRUE(serveUntil([&] { return portal_->loggedIn(); }, 30s)) << appOutput();

    // The next probe finds the network free: the window goes and the tunnel comes up.
    EXPECT_TRUE(serveUntil([&] { return loginWindow().empty(); }, 30s)) << appOutput();
    ASSERT_TRUE(serveUntil([&] { return probe_->openVPNPid().has_value(); }, 90s))
        << appOutput() << diagnostics();
    // The login window is another program's: while it had the focus the popover closed, as it
    // does for any other window. The shield opens it again.
    if (popover().empty()) {
        const auto items = tray_->items();
        ASSERT_FALSE(items.empty());
        ASSERT_TRUE(tray_->activate(items.back(), 0, 0));
        ASSERT_TRUE(serveUntil([&] { return !popover().empty(); }, 10s));
    }
    EXPECT_TRUE(serveUntil([&] { return dominant(capture()) == Family::kBlue; }, 60s))
        << appOutput();

    click(160, 300);
    EXPECT_TRUE(serveUntil([&] { return !probe_->openVPNPid(); }, 30s));
    ::kill(app_->pid(), SIGTERM);
    const auto status = app_->waitFor(60s);
    ASSERT_TRUE(status) << appOutput();
    EXPECT_EQ(*status, 0) << appOutput();
}

}  // namespace
