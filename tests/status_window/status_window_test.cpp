// The status popover over the real framework: the controller, its contents and menus with the
// engine's commands (sign-in and sign-out through EngineCommands against the service emulator,
// the keys in a private gnome-keyring), the device store in a temporary home, and the client
// status driven through QLKSimulatedClientStatus. Widgets run on the offscreen platform; the main
// run loop runs on the widget tests' manual clock, so animation frames and colour fades are
// stepped by the test.

#include <gtest/gtest.h>
#include <poll.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../app_delegate/recording_app_screen.h"
#include "../framework/emulator_world.h"
#include "engine/AppDelegate.h"
#include "plat/clock.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/ClientTarget.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusColorFamily.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKTransporterManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "statuswindow/StatusWindowController.h"
#include "statuswindow/StatusWindowEngineServices.h"
#include "statuswindow/StatusWindowTourViewController.h"
#include "statuswindow/StatusWindowViewControllers.h"
#include "statuswindow/StatusWindowViews.h"
#include "testsupport/context_switches.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/SolidColorView.h"
#include "ui/StatusWindowTouchBar.h"
#include "ui/TouchBar.h"
#include "ui/assets.h"
#include "uitest/widgets.h"
#include "velt/Theme.h"

namespace velt {
namespace {

using Clock = std::chrono::steady_clock;

// Set once in SetUpTestSuite to a function-local static world that then lasts for the rest of the
// program; tests use its emulator server to count, list and hold requests.
EmulatorWorld* world = nullptr;

// One pass of both loops: the platform's (its clock moved on by `step`) and Qt's.
void pass(std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    // The manual clock moves first, so timers falling due within the step fire in this pass.
    uitest::clock().advance(step);
    // The loop's own time-outs count on the manual clock: wait for work on its descriptor.
    pollfd ready{plat::RunLoop::main().pollFd(), POLLIN, 0};
    ::poll(&ready, 1, 5);
    // A zero wait: the loop handles only what is ready and never blocks on its own manual-clock
    // time-outs, so the short poll above is the pass's only wall-time wait.
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
    // Qt's events are handled after the loop's work, so widget updates that work queued are
    // handled in the same pass.
    QCoreApplication::processEvents();
}

// Serves both loops until `done` holds; bounded in wall time and rounds.
bool serveUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The deadline is in wall time, not on the manual clock, which each pass moves on by 10 ms.
    const auto end = Clock::now() + limit;
    // Stops at whichever comes first: the condition holding, a million passes, or the wall-time
    // deadline.
    for (int round = 0; round < 1'000'000 && !done() && Clock::now() < end; ++round) {
        pass();
    }
    // done() is asked once more, so the result is the state after the last pass, whichever bound
    // stopped it.
    return done();
}

// A status source the test sets value by value: a simulated status over a status with no values.
class EmptyStatus final : public QLKClientStatus {
  public:
    // Every key reads as an empty value, so the status under test holds only what the simulated
    // status on top of it sets.
    plat::Value valueForKey(std::string_view) const override { return {}; }
};

// The test's status source: values go to the simulated status, and the controller is given that
// same simulated status.
struct Source {
    std::shared_ptr<EmptyStatus> base = std::make_shared<EmptyStatus>();
    std::shared_ptr<QLKSimulatedClientStatus> status =
        std::make_shared<QLKSimulatedClientStatus>(base);

    void set(const std::string& key, plat::Value value) {
        // setValueForKey takes the value first and the key second.
        status->setValueForKey(std::move(value), key);
    }
    // A ready, connected, untrusted Wi-Fi network named `name`, with the connection in `state`.
    void network(const std::string& name, std::int64_t state, bool engaged = false) {
        set("isClientStatusReady", plat::Value(true));
        set("networkConnectivity", plat::Value(std::int64_t{2}));
        set("networkKind", plat::Value(std::int64_t{1}));
        set("networkName", plat::Value(name));
        set("networkTrust", plat::Value(std::int64_t{0}));
        set("isOverveltEngaged", plat::Value(engaged));
        set("veltConnectionStatus", plat::Value(state));
    }
};

// Stands in for the tray: each delegate call becomes a string in the order it came, so tests can
// check both counts and sequences.
class RecordingDelegate final : public StatusWindowControllerDelegate {
  public:
    std::vector<std::string> calls;
    void startAnimatingStatus() override { calls.push_back("start"); }
    void stopAnimatingStatus() override { calls.push_back("stop"); }
    void propagateStatusIconName(const std::optional<std::string>& name) override {
        // The icon's name is recorded after "icon ", with "(nil)" when there is no name.
        calls.push_back("icon " + name.value_or("(nil)"));
    }
    void toggleStatusView(StatusWindowController& controller) override {
        calls.push_back("toggle");
        // Like the application closing the popover, it answers a toggle with viewDidDisappear, so
        // after a recorded "toggle" the controller reports itself closed.
        controller.viewDidDisappear();
    }
    // Counts exact matches only, so "icon ellipsis" and "icon velt" are counted apart.
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

// The application's services, each call noted before it goes to the real ones.
class NotingServices final : public StatusWindowServices {
  public:
    // Holds the real services by reference, so they must outlive this wrapper; the fixture
    // declares engineServices_ before services_, so they are destroyed after it.
    explicit NotingServices(StatusWindowServices& inner) : inner_(inner) {}
    std::vector<std::string> calls;
    void toggleConnection() override {
        note("toggleConnection", [&] { inner_.toggleConnection(); });
    }
    void bringPreferencesToFront() override {
        note("preferences", [&] { inner_.bringPreferencesToFront(); });
    }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        note("preferences " + item, [&] { inner_.bringPreferencesToFrontWithItem(item); });
    }
    void reportProblem() override {
        note("reportProblem", [&] { inner_.reportProblem(); });
    }
    void openURL(const std::string& url) override {
        note("openURL", [&] { inner_.openURL(url); });
    }
    // The e-mail goes into the record; the password does not.
    void signIn(const std::string& email, const std::string& password, Done done) override {
        note("signIn " + email, [&] { inner_.signIn(email, password, std::move(done)); });
    }
    void signOut() override {
        note("signOut", [&] { inner_.signOut(); });
    }
    void activateApplication() override {
        note("activate", [&] { inner_.activateApplication(); });
    }
    void showAbout() override {
        note("about", [&] { inner_.showAbout(); });
    }
    void quit() override {
        note("quit", [&] { inner_.quit(); });
    }

  private:
    // Each call is recorded first and then forwarded at once, so the record lists the calls in the
    // order the popover made them.
    void note(std::string call, const std::function<void()>& forward) {
        calls.push_back(std::move(call));
        forward();
    }
    StatusWindowServices& inner_;
};

// Table rows print as their names.
template <class Row>
requires requires(const Row& row) {
    // Gives every table row type that has a name member the same PrintTo, so parameterised
    // failures name the row.
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Counts the pixels of `image` within `tolerance` of `color`.
int countNear(const QImage& image, const QColor& color, int tolerance) {
    // uitest::near's result is added as 0 or 1, so each pixel within the tolerance counts once.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += uitest::near(image.pixelColor(x, y), color, tolerance);
        }
    }
    return count;
}

// White with the given alpha from 0 to 1, the form in which the connect button's colours are
// given.
QColor white(double alpha) {
    QColor color(Qt::white);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// A named colour's light variant from the assets; the name must exist, because the optional is
// dereferenced.
QColor named(const char* name) {
    return *ui::Assets::color(QString::fromUtf8(name), false);
}

// The single credentials store given to both the application delegate and the device store.
DeviceCredentials& credentials() {
    return QLKDeviceCredentials::credentials();
}

class StatusWindowTest : public ::testing::Test {
  protected:
    // The brand is set before the world is built. The world is a function-local static, built by
    // the first suite that runs and shared with every later one.
    static void SetUpTestSuite() {
        setFrameworkBrand(Theme::brandName());
        static EmulatorWorld theWorld("quillon-status-window");
        world = &theWorld;
    }

    // Each test starts signed out, with its own defaults file in a fresh temporary directory, so
    // no stored e-mail or setting carries over between tests.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSignedOut(*world));
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        AppDelegate::Environment env;
        env.screen = &screen_;
        // Quitting is only recorded on the screen, so the quit action can be tested without ending
        // the program.
        env.quit = [this] { screen_.record("quit"); };
        env.defaults = defaults_.get();
        env.credentials = &credentials();
        delegate_ = AppDelegate::create(std::move(env));
        // The engine services work on the same delegate and screen, and their quit is recorded the
        // same way.
        engineServices_ =
            std::make_unique<StatusWindowEngineServices>(StatusWindowEngineServices::Options{
                delegate_.get(), &screen_, [this] { screen_.record("quit"); }, nullptr});
        // Every service call the popover makes passes through the noting wrapper first.
        services_ = std::make_unique<NotingServices>(*engineServices_);
        // The device store is built before the transporter manager, which is made from it; the
        // store is then given the manager back, so each can reach the other.
        store_ = std::make_unique<QLKCoreDataManager>(
            QLKCoreDataManager::Dependencies{defaults_.get(), nullptr, nullptr, &credentials()});
        transporter_ = QLKTransporterManager::initWithCoreDataManager(
            store_.get(), plat::NotificationCenter::defaultCenter());
        store_->setTransporterManager(transporter_);
    }

    void TearDown() override {
        // The popover is destroyed first, so it cannot start new store work while the test waits
        // for the store to finish.
        controller_.reset();
        // The store's refresh and certificate runs end before the store goes (the application
        // keeps its store for its whole life).
        EXPECT_TRUE(serveUntil(
            [&] { return !store_->isUpdatingDevice() && !store_->isGeneratingCertificates(); }));
        // Ends the world's session signed out, the state the next test starts from.
        endSignedOut(*world);
    }

    // The popover as the application makes it, fed by `source`.
    StatusWindowController& make(Source& source, bool dark = false) {
        // Built like the application's popover, from the fixture's store, transporter, noting
        // services and defaults. Each call replaces, and so destroys, any popover made before.
        StatusWindowController::Dependencies deps;
        deps.coreDataManager = store_.get();
        deps.transporterManager = transporter_;
        deps.services = services_.get();
        deps.defaults = defaults_.get();
        // The light appearance unless asked, whatever the desktop running the tests prefers.
        deps.isDarkAppearance = [dark] { return dark; };
        // The callback is dropped, so the appearance never changes after the popover is built.
        deps.observeAppearance = [](std::function<void()>) {};
        controller_ = StatusWindowController::newWithDataManager(std::move(deps));
        // The recorder is attached before the client status is set, so it hears every icon and
        // animation call from then on.
        controller_->setDelegate(&recorder_);
        controller_->setClientStatus(source.status);
        // The layout is forced to left to right whatever the environment's language, so the
        // positions and the focus order the tests check are fixed.
        controller_->view()->setLayoutDirection(Qt::LeftToRight);
        controller_->view()->resize(controller_->view()->sizeHint());
        controller_->view()->show();
        // Passes for about 50 ms of wall time so the first evaluation and layout settle; the
        // condition is never true.
        serveUntil([] { return false; }, std::chrono::milliseconds(50));
        return *controller_;
    }

    // Signs in through the tour's form.
    void signInFromTheTour(StatusWindowController& controller) {
        // The tour must be the active content. The seeded account's e-mail and password are typed
        // in and the log-in button is clicked.
        auto& tour = controller.tourContentViewController();
        ASSERT_EQ(controller.activeContentViewController(), &tour);
        tour.emailField()->setText(kSeededUser);
        tour.passwordField()->setText(kSeededPassword);
        tour.logInButton()->click();
        // Waits both for the sign-in and for the form to leave its authenticating state; on
        // failure the form's error text is printed.
        ASSERT_TRUE(serveUntil([&] { return controller.isLoggedIn() && !tour.isAuthenticating(); }))
            << tour.errorLabel()->text().toStdString();
        // After a sign-in, the e-mail is stored in the defaults and both fields are emptied.
        EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), plat::Value(kSeededUser));
        EXPECT_TRUE(tour.emailField()->text().isEmpty());
        EXPECT_TRUE(tour.passwordField()->text().isEmpty());
    }

    // The popover over a status on the untrusted network "Home", off, signed in from the tour.
    StatusWindowController& makeSignedIn(Source& source, bool dark = false) {
        // The status is set before the popover is made, so the popover opens on an already
        // evaluated status.
        source.network("Home", 0);
        auto& controller = make(source, dark);
        signInFromTheTour(controller);
        return controller;
    }

    // Settles the content: the status's batches, the content's evaluation, the fades.
    void settle() {
        // 40 passes of 10 ms each: 400 ms on the manual clock, plus at most 5 ms of wall time per
        // pass.
        for (int i = 0; i < 40; ++i) {
            pass(std::chrono::milliseconds(10));
        }
    }

    // Settles first, so the picture shows the content after its fades; returns the path the
    // screenshot was saved to.
    std::string screenshot(const std::string& name) {
        settle();
        return uitest::saveScreenshot(controller_->view()->grab().toImage(), "status_window",
                                      QString::fromStdString(name))
            .toStdString();
    }

    // Declared first, so the temporary directory outlives the defaults file in it: members are
    // destroyed in the reverse order of declaration.
    testsupport::TempDir dir_{"status-window"};
    apptest::RecordingAppScreen screen_;
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<StatusWindowEngineServices> engineServices_;
    std::unique_ptr<NotingServices> services_;
    std::unique_ptr<QLKCoreDataManager> store_;
    std::shared_ptr<QLKTransporterManager> transporter_;
    // Declared before controller_, so the recorder outlives the popover that calls it.
    RecordingDelegate recorder_;
    // Declared last, so it is destroyed first, before the store, transporter, services and
    // defaults it points to.
    std::unique_ptr<StatusWindowController> controller_;
};

TEST_F(StatusWindowTest, ContentFollowsTheNetworkAndTheSignInWithoutReopening) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    // The window is activated so keyboard focus can land in it.
    controller.view()->activateWindow();
    // Opens the popover. Signed out, it shows the tour with the title "Welcome".
    controller.viewWillAppear();
    settle();
    EXPECT_EQ(controller.activeContentViewController(), &controller.tourContentViewController());
    EXPECT_EQ(controller.titleString(), "Welcome");
    // The tour opens on its pages; the sign-in panel, once shown, takes the typing.
    controller.tourContentViewController().showLogin();
    // Showing the sign-in panel moves focus to the e-mail field.
    EXPECT_EQ(QApplication::focusWidget(), controller.tourContentViewController().emailField());

    // Without connectivity the content switches to the no-network one even while signed out, and
    // the title keeps the tour's "Welcome".
    source.set("networkConnectivity", plat::Value(std::int64_t{0}));
    settle();
    EXPECT_EQ(controller.activeContentViewController(),
              &controller.noInternetContentViewController());
    EXPECT_EQ(controller.titleString(), "Welcome");

    source.set("networkConnectivity", plat::Value(std::int64_t{2}));
    settle();
    // The sign-in happens with the popover open; the content changes without the popover being
    // closed and reopened.
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    EXPECT_EQ(controller.activeContentViewController(),
              &controller.standardContentViewController());
    // Signed in, the title becomes the brand name.
    EXPECT_EQ(controller.titleString(), Theme::brandName());
    // The active content sits inside the wrapper widget named "contentWrapper", the widget whose
    // border a later test draws.
    EXPECT_EQ(controller.activeContentViewController()->view()->parentWidget()->objectName(),
              "contentWrapper");
    EXPECT_TRUE(controller.activeContentViewController()->view()->isVisible());

    // Signed in, no network: the no-network content again, the same object as before.
    auto* noInternet = &controller.noInternetContentViewController();
    source.set("networkConnectivity", plat::Value(std::int64_t{0}));
    settle();
    // The same address as before: the controller reuses its no-network content object instead of
    // making a new one.
    EXPECT_EQ(controller.activeContentViewController(), noInternet);
    // Only one content is visible at a time.
    EXPECT_FALSE(controller.standardContentViewController().view()->isVisible());
    // None of these changes closed the popover.
    EXPECT_TRUE(controller.isOpen());
}

TEST_F(StatusWindowTest, SigningOutTurnsTheOpenPopoverToTheTourAndHidesSignOutNextTime) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    controller.viewWillAppear();
    settle();
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();

    // The sign-out item is found by its title; if several share the title, the last one wins.
    QAction* logoutItem = nullptr;
    for (QAction* item : controller.settingsMenu()->actions()) {
        if (item->text() == "Sign Out") {
            logoutItem = item;
        }
    }
    ASSERT_NE(logoutItem, nullptr);
    // Showing the menu updates its items. Signed in, Sign Out is visible.
    controller.showSettingsMenu(nullptr);
    EXPECT_TRUE(logoutItem->isVisible());
    controller.settingsMenu()->hide();

    // Requests made before signing out are not counted by the wait below.
    const auto requestsBefore = world->emulator->server().requestCount();
    // The credentials go last: when their change is announced, the e-mail is already gone.
    std::vector<bool> emailAtCredentialsChange;
    // The token keeps the observer alive until the test ends. At each credentials-changed
    // announcement, the lambda records whether the e-mail is still in the defaults.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kVeltCredentialsChangedNotification, nullptr, [&](const plat::Notification&) {
            emailAtCredentialsChange.push_back(
                defaults_->objectForKey(kVeltUserEmailKey).has_value());
        });
    logoutItem->trigger();
    // The credentials are gone as soon as the trigger returns, before any pass of the loops.
    EXPECT_FALSE(credentials().hasCredentials());
    ASSERT_TRUE(serveUntil([&] { return !controller.isLoggedIn(); }));
    settle();
    // Exactly one announcement, made after the e-mail had been removed.
    EXPECT_EQ(emailAtCredentialsChange, std::vector<bool>{false});
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), std::nullopt);
    EXPECT_EQ(controller.activeContentViewController(), &controller.tourContentViewController());
    EXPECT_EQ(controller.titleString(), "Welcome");
    // It stays open for the tour: nothing asked the application to close it.
    EXPECT_TRUE(controller.isOpen());
    // No request to close the popover reached the delegate.
    EXPECT_EQ(recorder_.count("toggle"), 0u);
    // The service is told to forget the device, and nobody waits for its answer.
    EXPECT_TRUE(serveUntil([&] {
        // Passes the loops until the server's request list holds a DELETE and the request count
        // has grown past the count taken before signing out.
        for (const auto& request : world->emulator->server().requests()) {
            if (request.method == "DELETE") {
                return world->emulator->server().requestCount() > requestsBefore;
            }
        }
        return false;
    }));

    controller.showSettingsMenu(nullptr);
    // Signed out, showing the menu hides Sign Out.
    EXPECT_FALSE(logoutItem->isVisible());
    controller.settingsMenu()->hide();
    // Signed out, closing does nothing: the sign-in must stay reachable.
    controller.hide();
    // hide() leaves a signed-out popover open.
    EXPECT_TRUE(controller.isOpen());
}

TEST_F(StatusWindowTest, OpeningTheStartsOneDeviceRefreshAtATime) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    // The device query's path under the service's root.
    const auto deviceURL = QLKVeltURL::deviceQueryURL();
    // The service's device query URL; only its path is used, to pick requests out of the server's
    // list.
    ASSERT_TRUE(deviceURL);
    const std::string devicePath = deviceURL->path();
    // Counts the GET requests on the device path among everything the server has received.
    auto countDeviceQueries = [&] {
        std::size_t n = 0;
        for (const auto& request : world->emulator->server().requests()) {
            n += request.method == "GET" && request.path == devicePath;
        }
        return n;
    };
    const auto before = countDeviceQueries();
    // The server holds any GET on the device path at this gate until it is opened, so the first
    // refresh stays in flight.
    auto gate = std::make_shared<fixture::Gate>();
    world->emulator->server().hold("GET", devicePath, gate);

    // Opening asks nothing of the service before the first frame is on screen.
    controller.viewWillAppear();
    // viewWillAppear alone starts no refresh; viewDidAppear does, and the controller reports
    // loading at once.
    EXPECT_FALSE(controller.isLoadingDevice());
    controller.viewDidAppear();
    EXPECT_TRUE(controller.isLoadingDevice());
    // Waits until the held request has reached the server; on failure, every request's method and
    // path is printed.
    ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(std::chrono::milliseconds(1)); }))
        << [&] {
               std::string all = devicePath + " |";
               for (const auto& request : world->emulator->server().requests()) {
                   all += " " + request.method + " " + request.path;
               }
               return all;
           }();
    // Closing and opening again while the first query is held must not send a second one.
    controller.viewDidDisappear();
    controller.viewWillAppear();
    controller.viewDidAppear();
    settle();
    // Once the gate opens, the single query completes: one query was sent for the two openings.
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return !controller.isLoadingDevice(); }));
    EXPECT_EQ(countDeviceQueries(), before + 1);

    // With no refresh running, the next opening starts a new one, which brings the count to two.
    controller.viewWillAppear();
    controller.viewDidAppear();
    EXPECT_TRUE(controller.isLoadingDevice());
    ASSERT_TRUE(serveUntil([&] { return !controller.isLoadingDevice(); }));
    EXPECT_EQ(countDeviceQueries(), before + 2);
}

TEST_F(StatusWindowTest, RegionButtonShowsTheRegionMenuOnlyWhenSignedInAndBuilt) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    // Records every menu the controller announces before showing it.
    std::vector<QMenu*> shown;
    QObject::connect(&controller, &StatusWindowController::menuAboutToPopUp,
                     [&](QMenu* menu) { shown.push_back(menu); });
    auto* button = controller.view()->findChild<QAbstractButton*>("transporterButton");
    ASSERT_NE(button, nullptr);

    // Signed out, a click shows nothing, and the controller has no region menu.
    button->click();  // signed out
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(controller.transporterMenu(), nullptr);

    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    // Signed in, before the first device refresh built the region menu: nothing.
    ASSERT_EQ(transporter_->transporterMenu(), nullptr);
    // Signed in, the click still shows nothing, because the transporter manager has no menu until
    // a device refresh builds one.
    button->click();
    EXPECT_TRUE(shown.empty());
    bool refreshed = false;
    // An explicit refresh; the menu is built some time after its completion, hence the second
    // wait.
    store_->updateDeviceWithCompletionBlock([&](std::optional<plat::Error>) { refreshed = true; });
    ASSERT_TRUE(serveUntil([&] { return refreshed; }));
    ASSERT_TRUE(serveUntil([&] { return transporter_->transporterMenu() != nullptr; }));

    button->click();
    // One click shows exactly one menu, the controller's own.
    ASSERT_EQ(shown.size(), 1u);
    QMenu* menu = controller.transporterMenu();
    ASSERT_EQ(shown[0], menu);
    // The transporter manager's menu model, which the shown menu is built from.
    const auto& source_menu = *transporter_->transporterMenu();
    // The same items, in order, submenus included, as plain text: an ampersand is shown, not
    // taken as a shortcut, and a long title ends elided.
    bool sawMarkup = false;
    bool sawLong = false;
    // Compares a shown menu with its model item by item, recursing into submenus; the depth check
    // stops a menu tree that loops.
    std::function<void(const QMenu&, const plat::Menu&, int)> compare =
        [&](const QMenu& shownMenu, const plat::Menu& model, int depth) {
            ASSERT_LT(depth, 8);
            ASSERT_EQ(static_cast<std::size_t>(shownMenu.actions().size()), model.numberOfItems());
            for (std::size_t i = 0; i < model.numberOfItems(); ++i) {
                const auto& item = *model.items()[i];
                QAction* action = shownMenu.actions()[static_cast<qsizetype>(i)];
                EXPECT_EQ(action->isSeparator(), item.isSeparatorItem());
                if (item.isSeparatorItem()) {
                    continue;
                }
                // Both sides are trimmed before they are compared, so padding blanks do not count.
                const QString title = QString::fromStdString(item.title()).trimmed();
                QString shown = action->text().trimmed();
                // In a Qt menu text a single "&" marks a shortcut and "&&" shows an ampersand, so
                // every ampersand must be part of a doubled pair. "A && B" gives 1 × 2 = 2
                // ampersands and passes; "A & B" gives 0 against 1 and fails.
                EXPECT_EQ(shown.count("&&") * 2, shown.count('&')) << shown.toStdString();
                shown.replace("&&", "&");
                // A text ending in an ellipsis was elided: what precedes the ellipsis must begin
                // the model's title, and the text must fit within 420 pixels.
                if (shown.endsWith(QChar(0x2026))) {
                    sawLong = true;
                    EXPECT_TRUE(title.startsWith(shown.chopped(1))) << item.title().substr(0, 80);
                    EXPECT_LE(shownMenu.fontMetrics().horizontalAdvance(shown), 420);
                } else {
                    EXPECT_EQ(shown, title);
                }
                sawMarkup = sawMarkup || title.contains("<a href");
                // A shown item has a submenu exactly when its model item has one.
                EXPECT_EQ(action->menu() != nullptr, item.hasSubmenu());
                if (action->menu() != nullptr && item.hasSubmenu()) {
                    compare(*action->menu(), *item.submenu(), depth + 1);
                }
            }
        };
    compare(*menu, source_menu, 0);
    // Both flags must be set, so the emulator's regions must include a title with markup and one
    // long enough to be elided; without them the checks above would prove nothing.
    EXPECT_TRUE(sawMarkup);
    EXPECT_TRUE(sawLong);
    uitest::saveScreenshot(controller.transporterMenu()->grab().toImage(), "status_window",
                           "regions");
    // Choosing a region the menu offers makes it the current one.
    const auto current = store_->currentTarget();
    // The current region before the choice, which may be none.
    QAction* choice = nullptr;
    std::shared_ptr<ClientTarget> chosen;
    // Picks the first enabled item whose model item represents a region other than the current
    // one. The action and model indexes line up, as the comparison above checked.
    for (std::size_t i = 0; i < source_menu.numberOfItems() && !choice; ++i) {
        auto target = source_menu.items()[i]->representedObjectAs<ClientTarget>();
        QAction* action = menu->actions()[static_cast<qsizetype>(i)];
        if (target && action->isEnabled() &&
            (!current || target->targetID() != current->targetID())) {
            choice = action;
            chosen = target;
        }
    }
    ASSERT_NE(choice, nullptr);
    // The menu is hidden before the action is triggered, as when a person picks from it.
    menu->hide();
    choice->trigger();
    ASSERT_NE(store_->currentTarget(), nullptr);
    // The chosen region becomes the store's current target.
    EXPECT_EQ(store_->currentTarget()->targetID(), chosen->targetID());
}

TEST_F(StatusWindowTest, TheWorkingIconAnimatesTheTrayAlwaysAndThePopoverImageOnlyWhileOpen) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    // Calls made while signing in are dropped, so only those caused by the changes below are seen.
    recorder_.calls.clear();

    // Connecting: icon 4 ("ellipsis") with the popover closed.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{1}));
    settle();
    // Connecting gives icon 4, and the tray's animation starts once.
    EXPECT_EQ(controller.clientStatusContent().statusIcon(), 4u);
    EXPECT_EQ(recorder_.count("start"), 1u);
    // The tray hears the old base name, then the new one.
    // (Signed in, off, on an untrusted network: "exclamation".)
    const auto first =
        std::find(recorder_.calls.begin(), recorder_.calls.end(), "icon exclamation");
    // The tray hears the old icon's name before the new one, so "icon ellipsis" is searched for
    // only after "icon exclamation".
    ASSERT_NE(first, recorder_.calls.end());
    EXPECT_NE(std::find(first, recorder_.calls.end(), "icon ellipsis"), recorder_.calls.end());
    // While the popover is closed, its own image does not animate.
    EXPECT_FALSE(controller.shouldAnimateStatusImage());
    // 700 ms on the manual clock while closed still leave the popover image on its first frame.
    for (int i = 0; i < 7; ++i) {
        pass(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(controller.statusImageName(), "status-window-ellipsis-1");

    // Open: the frames in order, one each 0.1 s, starting at the first.
    controller.viewWillAppear();
    // Opening alone turns the popover image's animation on.
    ASSERT_TRUE(controller.shouldAnimateStatusImage());
    std::vector<std::string> seen;
    // Each round moves the clock 100 ms and then runs a pass without moving it, so the frame
    // change is handled before its name is read; twenty names are collected.
    for (int i = 0; i < 25 && seen.size() < 20; ++i) {
        pass(std::chrono::milliseconds(100));
        pass(std::chrono::milliseconds(0));
        if (seen.empty() || seen.size() < 20) {
            seen.push_back(controller.statusImageName());
        }
    }
    // The frames seen, one per round, must be the whole sequence, from its first frame.
    EXPECT_EQ(seen, StatusWindowController::ellipsisFrameNames());
    // Into the pass again, past the first frames.
    for (int i = 0; i < 6; ++i) {
        pass(std::chrono::milliseconds(100));
        pass(std::chrono::milliseconds(0));
    }
    EXPECT_EQ(controller.statusImageName(), "status-window-ellipsis-3");

    // Connected: icon 5; the animation stops and goes back to its first frame.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{2}));
    settle();
    // Connected: the animation stops once, and the image is the connected one.
    EXPECT_EQ(recorder_.count("stop"), 1u);
    EXPECT_EQ(controller.statusImageName(), "status-window-velt");
    // Back to connecting, the popover image starts again at the first frame, and the tray's
    // animation starts a second time.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{1}));
    settle();
    // Back on icon 4, the popover image starts over at the first frame.
    EXPECT_EQ(controller.statusImageName(), "status-window-ellipsis-1");
    EXPECT_EQ(recorder_.count("start"), 2u);
    // The standard content's image shows what the popover shows.
    auto& standard = controller.standardContentViewController();
    // The standard content shows an image, not an empty pixmap.
    EXPECT_FALSE(standard.statusImageView()->pixmap().isNull());
}

// Opening and closing announce the status image again with the same image: the content is not
// laid out again for it (a layout pass at each opening held back the popover's first frame), and
// a new image still shows at once.
TEST_F(StatusWindowTest, OpeningAndClosingDoNotLayTheContentOutAgain) {
    Source source;
    auto& controller = makeSignedIn(source);
    settle();
    auto& standard = controller.standardContentViewController();
    ASSERT_EQ(controller.activeContentViewController(), &standard);
    // Layout requests are counted on the widget that holds the status image.
    QWidget* content = standard.statusImageView()->parentWidget();
    struct LayoutRequests : QObject {
        int count = 0;
        // Counts layout requests and lets every event through, so the filter does not change what
        // it watches.
        bool eventFilter(QObject*, QEvent* event) override {
            count += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } requests;
    content->installEventFilter(&requests);
    // The pixmap's cache key identifies the image shown; a null pixmap has the key 0.
    const qint64 shown = standard.statusImageView()->pixmap().cacheKey();
    ASSERT_NE(shown, 0);
    // Three rounds of opening and closing, each one settled.
    for (int i = 0; i < 3; ++i) {
        controller.viewWillAppear();
        settle();
        controller.viewDidDisappear();
        settle();
    }
    // No layout request was made, and the same pixmap is still shown.
    EXPECT_EQ(requests.count, 0);
    EXPECT_EQ(standard.statusImageView()->pixmap().cacheKey(), shown);

    // Connected: another image, shown at once.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{2}));
    // Status 2 (connected) calls for a different image.
    settle();
    EXPECT_EQ(controller.statusImageName(), "status-window-velt");
    // A new image replaces the old one and equals the controller's current status pixmap.
    EXPECT_NE(standard.statusImageView()->pixmap().cacheKey(), shown);
    EXPECT_EQ(standard.statusImageView()->pixmap().toImage(),
              controller.statusImagePixmap().toImage());
    // The filter is removed before the local filter object goes out of scope.
    content->removeEventFilter(&requests);
}

// The status image and the connecting frames are drawn for the window's device pixel ratio, not
// scaled up from 96 x 96 (blurred over 4 device pixels a pixel at twice the scale). The program
// also runs with QT_SCALE_FACTOR=2 (status_window_scaled_tests) for the ratio that matters.
TEST_F(StatusWindowTest, TheStatusImageIsDrawnAtTheWindowsDevicePixelRatio) {
    Source source;
    auto& controller = makeSignedIn(source);
    settle();
    // The device pixel ratio the popover's window draws at.
    const qreal ratio = controller.view()->devicePixelRatioF();
    // When the program runs with QT_SCALE_FACTOR set, the window's ratio must be exactly that
    // factor.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_EQ(ratio, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    QLabel* image = controller.standardContentViewController().statusImageView();
    // At ratio 2, for example, the pixmap must be 192 × 192 device pixels and carry ratio 2, so it
    // still lays out as 96 × 96.
    const auto expectSharp = [&](const char* what) {
        EXPECT_EQ(image->pixmap().devicePixelRatio(), ratio) << what;
        EXPECT_EQ(image->pixmap().size(), QSize(96, 96) * ratio) << what;
        EXPECT_EQ(image->pixmap().deviceIndependentSize(), QSizeF(96, 96)) << what;
    };
    expectSharp("at rest");
    // For people to look at: the popover at this scale, light and (below) dark.
    const QString scale = QStringLiteral("scale-%1x").arg(ratio);
    // Prints the saved screenshot's path.
    std::cout << "   " << screenshot(scale.toStdString()) << std::endl;

    source.set("veltConnectionStatus", plat::Value(std::int64_t{1}));
    settle();
    // Opened while connecting, so the popover image steps through its frames.
    controller.viewWillAppear();
    for (int i = 0; i < 3; ++i) {
        pass(std::chrono::milliseconds(100));
    }
    // rfind at position 0 tests a prefix: the image must be one of the connecting frames.
    ASSERT_EQ(controller.statusImageName().rfind("status-window-ellipsis-", 0), 0u);
    expectSharp("a connecting frame");
    std::cout << "   " << screenshot((scale + "-connecting").toStdString()) << std::endl;
    // The focus ring on the connecting blue, for people to look at.
    QApplication::setActiveWindow(controller.view());
    // The window is made active so the focused button draws its ring. Focus goes to the account
    // button and then to the connect button, both for the Tab reason, so the connect button ends
    // up focused.
    controller.standardContentViewController().manageAccountButton()->setFocus(Qt::TabFocusReason);
    controller.standardContentViewController().connectButton()->setFocus(Qt::TabFocusReason);
    std::cout << "   " << screenshot((scale + "-connecting-focus").toStdString()) << std::endl;
    controller.viewDidDisappear();

    // The dark appearance draws its own images at the same ratio.
    controller_.reset();
    // The first popover was destroyed above, before the dark one is built from a new source.
    Source darkSource;
    darkSource.network("Home", 0);
    // The sign-in from earlier still holds, so the dark popover opens on the standard content.
    auto& dark = make(darkSource, true);
    settle();
    ASSERT_EQ(dark.activeContentViewController(), &dark.standardContentViewController());
    image = dark.standardContentViewController().statusImageView();
    expectSharp("dark");
    std::cout << "   " << screenshot((scale + "-dark").toStdString()) << std::endl;
}

// From the keyboard: Tab walks the signed-in popover's controls in reading order (the header's
// region and settings buttons, then the connect and account buttons) and round again; the focused
// one draws its ring; Return on the connect button connects.
TEST_F(StatusWindowTest, KeyboardFocusWalksThePopoverInReadingOrderAndReturnActs) {
    Source source;
    auto& controller = makeSignedIn(source);
    settle();
    QWidget* view = controller.view();
    QApplication::setActiveWindow(view);
    ASSERT_TRUE(view->isActiveWindow());
    // Sends the key press and release straight to the widget, not through the window system.
    const auto press = [](QWidget& widget, Qt::Key key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&widget, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(&widget, &up);
    };
    auto& standard = controller.standardContentViewController();
    QWidget* connect = standard.connectButton();
    // The connect button's picture before it has focus.
    const QImage unfocused = connect->grab().toImage();
    // Focus starts on the account button, the last in the order, so the first Tab wraps round to
    // the region button.
    standard.manageAccountButton()->setFocus(Qt::TabFocusReason);
    std::vector<std::string> order;
    // Four Tabs, each sent to whichever widget holds focus, recording the object names in order.
    for (int i = 0; i < 4; ++i) {
        press(*QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        order.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"transporterButton", "settingsButton",
                                               "connectButton", "manageAccountButton"}));

    connect->setFocus(Qt::TabFocusReason);
    // Grabbed with focus, at the same size as the unfocused picture.
    const QImage focused = connect->grab().toImage();
    ASSERT_EQ(focused.size(), unfocused.size());
    std::cout << "   "
              << screenshot(QStringLiteral("keyboard-focus-connect-%1x")
                                .arg(view->devicePixelRatioF())
                                .toStdString())
              << std::endl;
    // The ring: the left edge's middle changes, the centre (the title) does not.
    const QPoint edge(static_cast<int>(focused.devicePixelRatio()), focused.height() / 2);
    // The edge point lies one logical pixel in from the left, counted in device pixels, halfway
    // down, where the ring is drawn.
    EXPECT_NE(focused.pixelColor(edge), unfocused.pixelColor(edge));
    EXPECT_EQ(focused.pixelColor(focused.rect().center()),
              unfocused.pixelColor(unfocused.rect().center()));

    // Return on the focused connect button must reach toggleConnection on the services.
    services_->calls.clear();
    press(*connect, Qt::Key_Return);
    settle();
    EXPECT_NE(std::find(services_->calls.begin(), services_->calls.end(), "toggleConnection"),
              services_->calls.end())
        << ::testing::PrintToString(services_->calls);
}

TEST_F(StatusWindowTest, SimulatorOverridesTakeEffectAtOnceAndClosingReturnsToTheRealStatus) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    ASSERT_EQ(controller.activeContentViewController(),
              &controller.standardContentViewController());

    controller.openSimulator();
    QWidget* window = controller.simulatorWindow();
    ASSERT_NE(window, nullptr);
    // Centred on the popover's screen, not left where a new window lands.
    const QRect area = controller.view()->screen()->availableGeometry();
    // Up to the frame's margins, which come only once the window is shown.
    EXPECT_LE((window->geometry().center() - area.center()).manhattanLength(), 6)
        << window->geometry().x() << "," << window->geometry().y();
    // Opening the simulator a second time gives the same window, not another.
    controller.openSimulator();  // a second time: the same window
    EXPECT_EQ(controller.simulatorWindow(), window);

    // The simulator's controls are found by using the status keys as object names; "0 none" sets
    // connectivity to 0.
    auto* connectivity = window->findChild<QComboBox*>("networkConnectivity");
    ASSERT_NE(connectivity, nullptr);
    connectivity->setCurrentIndex(connectivity->findText("0 none"));
    settle();
    uitest::saveScreenshot(window->grab().toImage(), "status_window", "simulator");
    // The override alone switches the popover to the no-network content.
    EXPECT_EQ(controller.activeContentViewController(),
              &controller.noInternetContentViewController());
    // The real status did not change.
    EXPECT_EQ(source.status->networkConnectivity(), 2u);

    auto* state = window->findChild<QComboBox*>("veltConnectionStatus");
    // Connected is simulated while connectivity goes back to index 0, the real value, so the
    // popover shows the standard content with icon 5.
    state->setCurrentIndex(state->findText("2 connected"));
    connectivity->setCurrentIndex(0);  // back to the real value
    settle();
    EXPECT_EQ(controller.activeContentViewController(),
              &controller.standardContentViewController());
    EXPECT_EQ(controller.clientStatusContent().statusIcon(), 5u);

    auto* buttons = window->findChild<QDialogButtonBox*>("buttons");
    // Reset drops every override. The icon goes back to 1 for the real status (signed in, off,
    // untrusted), and the state control goes back to index 0.
    buttons->button(QDialogButtonBox::Reset)->click();
    settle();
    EXPECT_EQ(controller.clientStatusContent().statusIcon(), 1u);
    EXPECT_EQ(state->currentIndex(), 0);

    // An override again, then the window is closed.
    connectivity->setCurrentIndex(connectivity->findText("0 none"));
    settle();
    ASSERT_EQ(controller.activeContentViewController(),
              &controller.noInternetContentViewController());
    window->close();
    settle();
    // Closing discards the window, drops the overrides and gives the content the real status
    // object back.
    EXPECT_EQ(controller.simulatorWindow(), nullptr);
    EXPECT_EQ(controller.activeContentViewController(),
              &controller.standardContentViewController());
    EXPECT_EQ(controller.clientStatusContent().clientStatus(), source.status);
}

// The tray follows the icon of every evaluation, also those outside a status batch: closing the
// simulator returns the tray to the real status, whatever the simulator showed.
TEST_F(StatusWindowTest, ClosingTheSimulatorReturnsTheTrayToTheRealStatus) {
    Source source;
    auto& controller = makeSignedIn(source);
    settle();
    // A value to simulate, and the last icon call the tray must hear for it.
    struct Case {
        const char* simulated;
        const char* shown;
    };
    for (const Case& c :
         {Case{"2 connected", "icon velt"}, Case{"1 connecting", "icon ellipsis"}}) {
        SCOPED_TRACE(c.simulated);
        controller.openSimulator();
        QWidget* window = controller.simulatorWindow();
        ASSERT_NE(window, nullptr);
        auto* state = window->findChild<QComboBox*>("veltConnectionStatus");
        // Picking a simulated state ends, once settled, with the tray hearing that state's icon.
        state->setCurrentIndex(state->findText(c.simulated));
        settle();
        ASSERT_FALSE(recorder_.calls.empty());
        EXPECT_EQ(recorder_.calls.back(), c.shown);
        recorder_.calls.clear();
        // Calls made before closing are cleared, so only what closing causes is searched.
        window->close();
        settle();
        ASSERT_EQ(controller.simulatorWindow(), nullptr);
        // Signed in, off, on an untrusted network.
        const auto last =
            std::find_if(recorder_.calls.rbegin(), recorder_.calls.rend(),
                         [](const std::string& call) { return call.rfind("icon", 0) == 0; });
        // The last call starting with "icon" after closing, found from the end; rfind at position
        // 0 tests the prefix. Only the connecting simulation ran the working icon's animation, so
        // only that case expects a stop.
        ASSERT_NE(last, recorder_.calls.rend());
        EXPECT_EQ(*last, "icon exclamation");
        // The working icon's animation ends with it.
        EXPECT_EQ(recorder_.count("stop"), std::string(c.simulated) == "1 connecting" ? 1u : 0u);
        recorder_.calls.clear();
    }
}

// A popover made over a status that has settled hears no batch: its delegate learns the icon,
// and the working icon's animation, when it is set.
TEST_F(StatusWindowTest, ANewDelegateLearnsTheSettledIconAndAnimation) {
    Source source;
    makeSignedIn(source);
    // Connecting, settled before the second popover exists.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{1}));
    settle();
    StatusWindowController::Dependencies deps;
    deps.coreDataManager = store_.get();
    deps.transporterManager = transporter_;
    deps.services = services_.get();
    deps.defaults = defaults_.get();
    // The second popover starts from the same, already settled status.
    deps.initialClientStatus = source.status;
    deps.isDarkAppearance = [] { return false; };
    deps.observeAppearance = [](std::function<void()>) {};
    auto second = StatusWindowController::newWithDataManager(std::move(deps));
    settle();
    RecordingDelegate tray;
    // Attaching a delegate alone tells it the current icon and then starts the animation that icon
    // calls for.
    second->setDelegate(&tray);
    EXPECT_EQ(tray.calls, (std::vector<std::string>{"icon ellipsis", "start"}));
    // Detached before the local delegate is destroyed: tray is declared after second, so it goes
    // first.
    second->setDelegate(nullptr);
}

// The fixture with a parameter, so table tests get the same setup and teardown.
template <class Row>
class StatusWindowTableTest : public StatusWindowTest, public ::testing::WithParamInterface<Row> {};

struct ActionRow {
    const char* name;
    bool signedIn;
    // The controller action to call, through a member function pointer.
    void (StatusWindowController::*action)();
    // Searched for among the screen's recorded calls, so other calls may come alongside it.
    std::string screenCall;  // what the application's screen was asked; empty: nothing
    bool closes;             // the popover asked the application to close it
    bool opened = true;      // the popover is open when the action comes
};

using StatusWindowActionTest = StatusWindowTableTest<ActionRow>;

// Opens the popover if the row says so, signs in if the row says so, clears both records, calls
// the action, and then checks the screen, the close request and the open state.
TEST_P(StatusWindowActionTest, ActsAndClosesOnlyWhenSignedIn) {
    const auto& row = GetParam();
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    if (row.opened) {
        controller.viewWillAppear();
    }
    if (row.signedIn) {
        ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    }
    settle();
    screen_.calls.clear();
    recorder_.calls.clear();
    (controller.*row.action)();
    settle();
    if (!row.screenCall.empty()) {
        EXPECT_NE(std::find(screen_.calls.begin(), screen_.calls.end(), row.screenCall),
                  screen_.calls.end())
            << ::testing::PrintToString(screen_.calls);
    }
    EXPECT_EQ(recorder_.count("toggle"), row.closes ? 1u : 0u);
    // The popover ends open only if it was opened and the action did not ask to close it; a closed
    // popover stays closed.
    EXPECT_EQ(controller.isOpen(), row.opened && !row.closes);
}

// Signed out, the actions still act but never ask to close the popover. Quit closes nothing, and
// managing the account while closed opens the page with no close request.
INSTANTIATE_TEST_SUITE_P(
    Actions, StatusWindowActionTest,
    ::testing::Values(ActionRow{"preferencesSignedIn", true, &StatusWindowController::preferences,
                                "preferences ", true},
                      ActionRow{"preferencesSignedOut", false, &StatusWindowController::preferences,
                                "preferences ", false},
                      ActionRow{"manageAccountSignedIn", true,
                                &StatusWindowController::manageAccount,
                                "openURL " + Theme::manageAccountURL(), true},
                      ActionRow{"editDestinationsSignedIn", true,
                                &StatusWindowController::editDestinations, "", true},
                      ActionRow{"editDestinationsSignedOut", false,
                                &StatusWindowController::editDestinations, "", false},
                      ActionRow{"quit", true, &StatusWindowController::quit, "quit", false},
                      ActionRow{"reportProblemSignedIn", true,
                                &StatusWindowController::reportProblem, "showSupport", true},
                      ActionRow{"reportProblemSignedOut", false,
                                &StatusWindowController::reportProblem, "showSupport", false},
                      ActionRow{"manageAccountWhileClosed", true,
                                &StatusWindowController::manageAccount,
                                "openURL " + Theme::manageAccountURL(), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusWindowTest, AboutOpensAWindowOfItsOwnThatGoesWhenClosed) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    // Lists the visible top-level windows titled "About" followed by the brand.
    auto aboutWindows = [] {
        std::vector<QWidget*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() &&
                widget->windowTitle() == QString::fromStdString("About " + Theme::brandName())) {
                found.push_back(widget);
            }
        }
        return found;
    };
    // Two calls make two separate windows.
    controller.about();
    controller.about();
    auto windows = aboutWindows();
    ASSERT_EQ(windows.size(), 2u);
    // The guarded pointer becomes null once the window is deleted, which closing must cause.
    QPointer<QWidget> first = windows[0];
    first->close();
    EXPECT_TRUE(serveUntil([&] { return first.isNull(); }));
    // The other window is still there.
    EXPECT_EQ(aboutWindows().size(), 1u);
    aboutWindows()[0]->close();
    EXPECT_TRUE(serveUntil([&] { return aboutWindows().empty(); }));
}

TEST_F(StatusWindowTest, SettingsTitlesAreBrandedOnceWhateverLoadsLater) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    // The settings menu's titles in order, with separators left out.
    auto titles = [&] {
        std::vector<std::string> all;
        for (QAction* item : controller.settingsMenu()->actions()) {
            if (!item->isSeparator()) {
                all.push_back(item->text().toStdString());
            }
        }
        return all;
    };
    // Each title that names the brand names it once.
    const std::vector<std::string> expected{"Preferences...",
                                            "Manage account",
                                            "Report a problem...",
                                            "About " + Theme::brandName(),
                                            "Client Status Simulator...",
                                            "Sign Out",
                                            "Quit " + Theme::brandName()};
    EXPECT_EQ(titles(), expected);
    // Building both contents and opening the simulator must leave the titles exactly as they were.
    controller.standardContentViewController();
    controller.noInternetContentViewController();
    controller.openSimulator();
    EXPECT_EQ(titles(), expected);
    // The simulator is closed and its closing served before the test ends.
    controller.simulatorWindow()->close();
    settle();
}

TEST_F(StatusWindowTest, TheMonochromeChoiceIsReadAgainWhenTheInterfaceSettingsChange) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    std::vector<plat::Value> seen;
    // Records each new value announced for isMenubarMonochrome; the token keeps the observer
    // alive.
    auto token = controller.addObserver(
        "isMenubarMonochrome", {}, [&](const auto& change) { seen.push_back(change.newValue); });
    EXPECT_FALSE(controller.isMenubarMonochrome());
    // Writing the default alone announces nothing.
    defaults_->setObject(plat::Value(true), kDefaultBlackAndWhiteIcon);
    EXPECT_TRUE(seen.empty());
    // The interface-settings notification makes the controller read the default again, and the new
    // value is announced once, at once.
    plat::NotificationCenter::defaultCenter().post(kVeltInterfaceSettingsChanged);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], plat::Value(true));
}

TEST_F(StatusWindowTest, TheBackgroundFollowsTheDarkAppearance) {
    Source source;
    source.network("Home", 0);
    // Built by hand, not through make(), so the test can flip dark and call the controller's
    // appearance callback itself.
    bool dark = false;
    std::function<void()> changed;
    StatusWindowController::Dependencies deps;
    deps.coreDataManager = store_.get();
    deps.transporterManager = transporter_;
    deps.services = services_.get();
    deps.defaults = defaults_.get();
    deps.isDarkAppearance = [&] { return dark; };
    // Keeps the callback the controller registers.
    deps.observeAppearance = [&](std::function<void()> callback) { changed = std::move(callback); };
    controller_ = StatusWindowController::newWithDataManager(std::move(deps));
    controller_->setClientStatus(source.status);
    auto& controller = *controller_;
    controller.view()->resize(controller.view()->sizeHint());
    controller.view()->show();
    // The controller must have registered its callback by the time it is built.
    ASSERT_TRUE(changed);

    // The tour keeps its own background, in the dark variant once the desktop turns dark.
    const QColor tourLight = *ui::Assets::color(u"status_window_background_color", false);
    const QColor tourDark = *ui::Assets::color(u"status_window_background_color", true);
    settle();
    EXPECT_EQ(controller.backgroundColorValue(), tourLight);
    dark = true;
    // Calling the callback reads the appearance again at once: the background changes before any
    // pass.
    changed();
    EXPECT_EQ(controller.backgroundColorValue(), tourDark);
    settle();
    // Its text is drawn in the dark appearance's text colour (a feature page's).
    controller.tourContentViewController().startLearningTutorial();
    settle();
    // The tutorial started above shows the feature pages, and feature text 1 is checked.
    QLabel* text = controller.tourContentViewController().tourView()->featureText(1);
    ASSERT_NE(text, nullptr);
    // The label's area, cut from the popover's picture at the label's position in the view.
    const QImage drawn = controller.view()->grab().toImage().copy(
        QRect(text->mapTo(controller.view(), QPoint(0, 0)), text->size()));
    // The dark variant of the primary text colour; more than 20 pixels within 40 of it show the
    // text is drawn in that colour.
    const QColor light = *ui::Assets::color(u"primaryText", true);
    int lit = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            lit += uitest::near(drawn.pixelColor(x, y), light, 40);
        }
    }
    EXPECT_GT(lit, 20);
    screenshot("tour-dark");
    // Back to light before signing in.
    dark = false;
    changed();

    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    const QColor red = *ui::Assets::color(u"red", false);
    const QColor darkRed = *ui::Assets::color(u"red", true);
    ASSERT_NE(red, darkRed);
    // Signed in, off, on an untrusted network: the red background.
    EXPECT_EQ(controller.backgroundColorValue(), red);
    std::vector<plat::Value> backgrounds;
    // Records each new backgroundColor value.
    auto token = controller.addObserver(
        "backgroundColor", {}, [&](const auto& change) { backgrounds.push_back(change.newValue); });
    dark = true;
    // Turning dark switches to the dark red and announces it exactly once, as a hexadecimal ARGB
    // string.
    changed();
    EXPECT_TRUE(controller.isDarkMode());
    EXPECT_EQ(controller.backgroundColorValue(), darkRed);
    ASSERT_EQ(backgrounds.size(), 1u);
    EXPECT_EQ(backgrounds[0], plat::Value(darkRed.name(QColor::HexArgb).toStdString()));
    screenshot("signedInOff-dark");
}

TEST_F(StatusWindowTest, ARightToLeftLayoutMirrorsThePopover) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    settle();
    auto* region = controller.view()->findChild<QWidget*>("transporterButton");
    auto* settings = controller.view()->findChild<QWidget*>("settingsButton");
    // Left to right, the region button lies left of the settings button; right to left, the order
    // reverses.
    EXPECT_LT(region->x(), settings->x());
    controller.view()->setLayoutDirection(Qt::RightToLeft);
    settle();
    EXPECT_GT(region->x(), settings->x());
    screenshot("rightToLeft");
}

// A content's expected accessible children, in order, each as its name and role.
struct AccessibilityRow {
    const char* name;
    bool signedIn;
    std::int64_t connectivity;
    std::vector<std::pair<QString, QAccessible::Role>> children;  // accessible name, role
};

using StatusWindowAccessibilityTest = StatusWindowTableTest<AccessibilityRow>;

// Signs in or not, sets the row's connectivity, and lists the popover's accessible children with
// their names and roles in order.
TEST_P(StatusWindowAccessibilityTest, PresentsItsPartsInTheirOrderWithTheirRoles) {
    const auto& row = GetParam();
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    if (row.signedIn) {
        ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    }
    source.set("networkConnectivity", plat::Value(row.connectivity));
    settle();
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(controller.view());
    ASSERT_NE(root, nullptr);
    std::vector<std::pair<QString, QAccessible::Role>> children;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        ASSERT_NE(child, nullptr);
        // Each child's index must come back unchanged through indexOfChild.
        EXPECT_EQ(root->indexOfChild(child), i);
        children.emplace_back(child->text(QAccessible::Name), child->role());
    }
    EXPECT_EQ(children, row.children);
}

// The standard message for the default status: the untrusted Wi-Fi network named Home.
const QString kStandardMessage = "Connected to Home, an untrusted Wi-Fi network.";

// In every content, the content's own elements come first, then the header's Settings and Region
// buttons, in that order.
INSTANTIATE_TEST_SUITE_P(
    Contents, StatusWindowAccessibilityTest,
    ::testing::Values(AccessibilityRow{"standard",
                                       true,
                                       2,
                                       {{kStandardMessage, QAccessible::StaticText},
                                        {"Secure my connection", QAccessible::Button},
                                        {"Manage account", QAccessible::Button},
                                        {"Settings", QAccessible::Button},
                                        {"Region", QAccessible::Button}}},
                      AccessibilityRow{
                          "noInternet",
                          true,
                          0,
                          {{"No Internet", QAccessible::Indicator},
                           {"Connect to a network\nto use Quillon", QAccessible::StaticText},
                           {"How to connect to Wi-Fi", QAccessible::Button},
                           {"Settings", QAccessible::Button},
                           {"Region", QAccessible::Button}}},
                      AccessibilityRow{"tour",
                                       false,
                                       2,
                                       {{"Start free trial", QAccessible::Button},
                                        {"Log in to existing account", QAccessible::Button},
                                        {"Learn about Quillon", QAccessible::Button},
                                        {"Settings", QAccessible::Button},
                                        {"Region", QAccessible::Button}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadNameRow {
    const char* name;
    // Used as both the network's name and the region.
    std::string networkName;
};

using StatusWindowBadInputTest = StatusWindowTableTest<BadNameRow>;

TEST_P(StatusWindowBadInputTest, NamesFromOutsideShowAsPlainTextAndElide) {
    const auto& row = GetParam();
    Source source;
    auto& controller = makeSignedIn(source);
    // Stops here if signing in failed inside makeSignedIn.
    ASSERT_FALSE(HasFatalFailure());
    source.set("networkName", plat::Value(row.networkName));
    source.set("destination", plat::Value(row.networkName));
    // Connected, so the secured message holds both the network's name and the region.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{2}));
    settle();
    auto* message = controller.standardContentViewController().statusMessage();
    const QString shown = message->plainText();
    // The name is in the message as the characters it is made of.
    const QString expected =
        QString::fromUtf8(row.networkName.data(), static_cast<qsizetype>(row.networkName.size()));
    // QString::fromUtf8 turns invalid bytes into replacement characters, so for that row the
    // message must hold the same replacement characters.
    EXPECT_TRUE(shown.contains(expected)) << shown.left(200).toStdString();
    // At most the view's lines, the last one elided when the text is longer.
    const QStringList lines = message->visibleLines();
    // Never more lines than the view allows.
    EXPECT_LE(lines.size(), message->maximumLineCount());
    // Only the long row must end elided, and its height must stay within eight font heights.
    if (row.networkName.size() > 1000) {
        EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
        EXPECT_LE(message->sizeHint().height(), 4 * 2 * message->fontMetrics().height());
    }
    // No label of the popover reads text as markup.
    for (QLabel* label : controller.view()->findChildren<QLabel*>()) {
        // Every label in the popover, not only the message, must use plain text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    // The view draws; what it draws is not an image from the name.
    EXPECT_FALSE(message->grab().isNull());
    screenshot(std::string("bad-input-") + row.name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, StatusWindowBadInputTest,
    ::testing::Values(BadNameRow{"image", "<img src=\"file:///etc/passwd\">Cafe"},
                      BadNameRow{"link", "<a href=\"https://example.invalid/\">click</a>"},
                      BadNameRow{"long", std::string(10000, 'W')},
                      BadNameRow{"rightToLeft",
                                 "\xd7\xa8\xd7\xa9\xd7\xaa \xd7\x91\xd7\x99\xd7\xaa"},
                      BadNameRow{"combining", "Cafe\xcc\x81 n\xcc\x83\xcc\x83\xcc\x83"},
                      BadNameRow{"invalidUtf8", "Bad\xff\xfe\xc3("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusWindowTest, SignInKeepsTheAddressItSentAndLocksTheFormMeanwhile) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    auto& tour = controller.tourContentViewController();
    // The address has blanks round it.
    tour.emailField()->setText(QString(" ") + kSeededUser + " ");
    tour.passwordField()->setText(kSeededPassword);
    // Emitting returnPressed starts the sign-in, as Return in the password field would.
    tour.passwordField()->returnPressed();
    // While the sign-in runs, the form reports authenticating, and its button and password field
    // are disabled.
    ASSERT_TRUE(tour.isAuthenticating());
    EXPECT_FALSE(tour.logInButton()->isEnabled());
    EXPECT_FALSE(tour.passwordField()->isEnabled());
    // Calling login again during the run sends no second sign-in.
    tour.login();  // a second press while the first runs sends nothing
    // A change that reaches the field meanwhile does not become the stored address.
    tour.emailField()->setText("someone.else@quillon.example");
    ASSERT_TRUE(serveUntil([&] { return controller.isLoggedIn() && !tour.isAuthenticating(); }));
    // The stored address is the trimmed one that was sent, not what the field held later.
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), plat::Value(kSeededUser));
    // Exactly one sign-in, recorded with the trimmed address.
    EXPECT_EQ(std::count(services_->calls.begin(), services_->calls.end(),
                         std::string("signIn ") + kSeededUser),
              1);
}

TEST_F(StatusWindowTest, SignInErrorsShowAsPlainText) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    auto& tour = controller.tourContentViewController();
    tour.emailField()->setText("<b>nobody</b>@quillon.example");
    tour.passwordField()->setText("wrong");
    tour.logInButton()->click();
    // While the request runs, the e-mail field is disabled as well.
    EXPECT_TRUE(tour.isAuthenticating());
    EXPECT_FALSE(tour.emailField()->isEnabled());
    ASSERT_TRUE(serveUntil([&] { return !tour.isAuthenticating(); }));
    EXPECT_FALSE(controller.isLoggedIn());
    // A failed sign-in shows a non-empty error in plain text, and the e-mail field keeps what was
    // typed.
    EXPECT_FALSE(tour.errorLabel()->isHidden());
    EXPECT_FALSE(tour.errorLabel()->text().isEmpty());
    EXPECT_EQ(tour.errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tour.emailField()->text(), "<b>nobody</b>@quillon.example");
    // The e-mail went to the services as typed, markup included.
    EXPECT_EQ(services_->calls.back(), "signIn <b>nobody</b>@quillon.example");
    screenshot("error");
}

// The popover in each state a person meets, saved for a person to look at; the background is the
// colour of the status's family.
struct StateRow {
    const char* name;
    bool signedIn;
    std::int64_t connectivity;
    std::int64_t connection;
    bool engaged;
    const char* colour;  // named colour of the family; nullptr: the tour's own background
};

using StatusWindowStateTest = StatusWindowTableTest<StateRow>;

TEST_P(StatusWindowStateTest, ShowsTheStatusColourAndIsSavedAsAScreenshot) {
    const auto& row = GetParam();
    Source source;
    // Connectivity is set only after the sign-in, so the no-network row signs in on a connected
    // network first.
    source.network("Home", row.connection, row.engaged);
    // A region is set, so rows that show one have a name to show.
    source.set("destination", plat::Value("Paris, France"));
    auto& controller = make(source);
    controller.viewWillAppear();
    if (row.signedIn) {
        ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    }
    source.set("networkConnectivity", plat::Value(row.connectivity));
    settle();
    const std::string path = screenshot(row.name);
    std::printf("screenshot %s\n", path.c_str());
    const QImage image = controller.view()->grab().toImage();
    // A pixel 4 pixels in from the bottom-left corner, sampled as the background's colour.
    const QColor corner = image.pixelColor(4, image.height() - 4);
    // The family's named colour, or the tour's own background where the row names none.
    const QColor expected = row.colour
                                ? *ui::Assets::color(QString::fromUtf8(row.colour), false)
                                : *ui::Assets::color(u"status_window_background_color", false);
    EXPECT_EQ(corner.name(), expected.name()) << row.name;
    EXPECT_EQ(controller.backgroundColorValue().name(), expected.name());
    // The title: white on the status colours, the header's own text colour on the tour's light
    // background.
    auto* title = controller.view()->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    // White on the status colours, and the header's own text colour on the tour's background.
    const QColor titleColour = row.colour ? QColor(Qt::white) : named("status_header_text_color");
    EXPECT_EQ(title->palette().color(QPalette::WindowText).name(), titleColour.name());
    // The header's buttons stand out from the background, light or coloured.
    auto* settings = controller.view()->findChild<QWidget*>("settingsButton");
    // The settings button's area, cut from the picture.
    const QImage button =
        image.copy(QRect(settings->mapTo(controller.view(), QPoint(0, 0)), settings->size()));
    int drawn = 0;
    for (int y = 0; y < button.height(); ++y) {
        for (int x = 0; x < button.width(); ++x) {
            // Pixels that differ from the background by more than 60 count as drawn, and more than
            // 20 must be.
            drawn += !uitest::near(button.pixelColor(x, y), expected, 60);
        }
    }
    EXPECT_GT(drawn, 20) << row.name;
    if (row.signedIn && row.connectivity != 0) {
        // Refreshing shows the image alone: no message, no button, no account link.
        auto& standard = controller.standardContentViewController();
        // Refreshing (state 3) hides the connect button, the message and the account button.
        EXPECT_EQ(standard.connectButton()->isVisible(), row.connection != 3);
        EXPECT_EQ(standard.statusMessage()->isVisible(), row.connection != 3);
        EXPECT_EQ(standard.manageAccountButton()->isVisible(), row.connection != 3);
    }
}

// Signed in and off on the untrusted network is red; connecting, connected and refreshing are
// blue; locked is red; no network is grey.
INSTANTIATE_TEST_SUITE_P(States, StatusWindowStateTest,
                         ::testing::Values(StateRow{"tour", false, 2, 0, false, nullptr},
                                           StateRow{"signedInOff", true, 2, 0, false, "red"},
                                           StateRow{"connecting", true, 2, 1, false, "blue"},
                                           StateRow{"connected", true, 2, 2, false, "blue"},
                                           StateRow{"refreshing", true, 2, 3, false, "blue"},
                                           StateRow{"locked", true, 2, 0, true, "red"},
                                           StateRow{"noNetwork", true, 0, 0, false, "gray"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The connect button for a status and the colour family its rules choose: its style, its title,
// and the title's colour in each state.
struct ConnectButtonRow {
    const char* name;
    std::int64_t connection;
    bool trusted;
    std::int64_t connectivity;
    // Compared by value with the family the content chose.
    QLKClientStatusColorFamily family;
    bool hollow;
    QString title;
    // The title's colours in the normal, hover and pressed states.
    QColor normal, hover, pressed;  // the title's colours
};

using StatusWindowConnectButtonTest = StatusWindowTableTest<ConnectButtonRow>;

TEST_P(StatusWindowConnectButtonTest, TakesItsStyleTitleAndColoursFromTheStatusAndTheFamily) {
    const auto& row = GetParam();
    Source source;
    auto& controller = makeSignedIn(source);
    ASSERT_FALSE(HasFatalFailure());
    // Trust 2 for trusted rows and 0 otherwise; the captive portal is cleared so that it cannot
    // select another rule.
    source.set("networkTrust", plat::Value(std::int64_t{row.trusted ? 2 : 0}));
    source.set("isBehindCaptivePortal", plat::Value(false));
    source.set("networkConnectivity", plat::Value(row.connectivity));
    source.set("veltConnectionStatus", plat::Value(row.connection));
    settle();
    ASSERT_NE(controller.clientStatusContent().colorFamily(), nullptr);
    ASSERT_EQ(*controller.clientStatusContent().colorFamily(), row.family);
    auto& standard = controller.standardContentViewController();
    ASSERT_EQ(controller.activeContentViewController(), &standard);
    auto* button = standard.connectButton();
    EXPECT_EQ(standard.connectButtonIsHollow(), row.hollow);
    // Hollow: translucent white in all six slots, one of them fully clear. Solid: the first three
    // slots empty, and white from opaque down to 0.68 alpha.
    ui::ActionButtonColors fills;
    if (row.hollow) {
        fills = {white(0.45), white(0.45), white(0.68), white(0.0), white(0.15), white(0.68)};
    } else {
        fills = {std::nullopt, std::nullopt, std::nullopt, white(1.0), white(0.9), white(0.68)};
    }
    EXPECT_EQ(button->colors(), fills);
    // Every style has the same corner radius.
    EXPECT_EQ(button->cornerRadius(), 5.5);
    EXPECT_EQ(button->text(), row.title);
    // ASSERT, because the three title styles are dereferenced below.
    ASSERT_TRUE(button->normalTitle && button->hoverTitle && button->pressedTitle);
    EXPECT_EQ(button->normalTitle->color->name(), row.normal.name());
    EXPECT_EQ(button->hoverTitle->color->name(), row.hover.name());
    EXPECT_EQ(button->pressedTitle->color->name(), row.pressed.name());
    // The accessible name follows the title, including an empty title.
    EXPECT_EQ(button->accessibleName(), row.title);

    // What a person sees while holding it down is the pressed title.
    if (row.pressed != row.normal && !row.title.isEmpty()) {
        // Checked only when the pressed colour differs from the normal one and there is a title to
        // draw. Counts the pixels within 24 of the pressed colour.
        const auto shown = [&] { return countNear(button->grab().toImage(), row.pressed, 24); };
        const int before = shown();
        button->setIsPressed(true);
        const int held = shown();
        button->setIsPressed(false);
        EXPECT_GT(held, 20);
        // With 5 such pixels before, for example, at least 31 must show the pressed colour while
        // the button is held.
        EXPECT_GT(held, 4 * before + 10);
    }
}

const QColor kWhite(Qt::white);

// Off rows are solid in the family's colour, with hover and press darker (the same shade for
// grey). Connecting and connected are hollow with white titles. Status 9 gives a solid orange
// button with no title.
INSTANTIATE_TEST_SUITE_P(
    StatusesAndFamilies, StatusWindowConnectButtonTest,
    ::testing::Values(
        ConnectButtonRow{
            "offUntrusted", 0, false, 2, QLKClientStatusColorFamily::veltRedColorFamily(), false,
            "Secure my connection", named("red"), QColor(209, 110, 91), QColor(183, 107, 93)},
        ConnectButtonRow{
            "offTrusted", 0, true, 2, QLKClientStatusColorFamily::veltGreenColorFamily(), false,
            "Secure my connection", named("green"), QColor(121, 187, 132), QColor(113, 164, 122)},
        ConnectButtonRow{
            "offBrokenInternet", 0, false, 1, QLKClientStatusColorFamily::veltGrayColorFamily(),
            false, "Secure my connection", named("gray"), QColor(69, 69, 69), QColor(69, 69, 69)},
        ConnectButtonRow{"connecting", 1, false, 2,
                         QLKClientStatusColorFamily::veltBlueColorFamily(), true, "Cancel", kWhite,
                         kWhite, kWhite},
        ConnectButtonRow{"connected", 2, true, 2, QLKClientStatusColorFamily::veltBlueColorFamily(),
                         true, "Stop securing", kWhite, kWhite, kWhite},
        ConnectButtonRow{"outsideTheStates", 9, false, 2,
                         QLKClientStatusColorFamily::veltOrangeColorFamily(), false, "",
                         named("bottom_orange"), named("bottom_orange"), named("bottom_orange")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusWindowTest, RefreshingShowsTheImageAloneLowerDownAndLeavingRestoresTheLayout) {
    Source source;
    auto& controller = makeSignedIn(source);
    ASSERT_FALSE(HasFatalFailure());
    settle();
    auto& standard = controller.standardContentViewController();
    // The parts hidden while refreshing.
    QWidget* parts[] = {standard.connectButton(), standard.manageAccountButton(),
                        standard.statusMessage()};
    auto* image = standard.statusImageView();
    // Goes into and out of refreshing twice, once from off and once from connected.
    for (const std::int64_t state : {0, 3, 2, 3, 0}) {
        source.set("veltConnectionStatus", plat::Value(state));
        settle();
        const bool loading = state == 3;
        EXPECT_EQ(standard.isLoading(), loading) << state;
        for (QWidget* part : parts) {
            EXPECT_EQ(part->isVisible(), !loading) << part->objectName().toStdString() << state;
        }
        EXPECT_TRUE(image->isVisible());
        // The image moves down to y 80 while refreshing and sits at y 20 otherwise.
        EXPECT_EQ(image->y(), loading ? 80 : 20) << state;
        EXPECT_FALSE(image->pixmap().isNull());
    }
}

TEST_F(StatusWindowTest, NoNetworkShowsItsTwoLinesOneValueAndAHelpButtonToTheSupportSite) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    controller.viewWillAppear();
    ASSERT_NO_FATAL_FAILURE(signInFromTheTour(controller));
    source.set("networkConnectivity", plat::Value(std::int64_t{0}));
    settle();
    auto& content = controller.noInternetContentViewController();
    ASSERT_EQ(controller.activeContentViewController(), &content);

    // The second message reads as two lines, the second naming the brand; it is written again
    // before it is drawn.
    const QString expected =
        QString::fromStdString("Connect to a network\nto use " + Theme::brandName());
    // Two lines, the second naming the brand.
    EXPECT_EQ(content.statusMessage2()->text(), expected);
    // Overwritten before a grab; the expected text is back after drawing, so the message is
    // written again when it is drawn.
    content.statusMessage2()->setText("stale");
    content.view()->grab();
    EXPECT_EQ(content.statusMessage2()->text(), expected);

    // The image and its title are one value indicator without children.
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(content.statusMessage1());
    ASSERT_NE(group, nullptr);
    // The image and its title form one indicator, with the value "No Internet" and no description.
    EXPECT_EQ(group->role(), QAccessible::Indicator);
    EXPECT_EQ(group->childCount(), 0);
    EXPECT_EQ(group->text(QAccessible::Value), "No Internet");
    EXPECT_TRUE(group->text(QAccessible::Description).isEmpty());

    // The help button: solid, its title in the grey family's colours.
    auto* help = content.helpButton();
    // A solid white fill with no border; the title is grey, and 69, 69, 69 on hover and press.
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->text(), "How to connect to Wi-Fi");
    ASSERT_TRUE(help->colors().has_value());
    EXPECT_EQ(help->colors()->fillColorNormal, white(1.0));
    EXPECT_FALSE(help->colors()->borderColorNormal.has_value());
    EXPECT_EQ(help->normalTitle->color->name(), named("gray").name());
    EXPECT_EQ(help->hoverTitle->color->name(), QColor(69, 69, 69).name());
    EXPECT_EQ(help->pressedTitle->color->name(), QColor(69, 69, 69).name());
    screen_.calls.clear();
    // Opens the support link on the screen and asks to close the popover.
    help->click();
    settle();
    EXPECT_EQ(screen_.calls, std::vector<std::string>{"openURL " + Theme::supportLink()});
    EXPECT_EQ(recorder_.count("toggle"), 1u);
}

TEST(StatusWindowViewsTest, TheDividerDrawsTwoFadingLinesAtTheMiddleOfItsHeight) {
    DividerView divider;
    divider.setFixedSize(100, 11);
    QImage image(100, 11, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Only the widget paints on the transparent image: without the window-background flag, nothing
    // else is drawn.
    divider.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const auto alpha = [&](int x, int y) { return image.pixelColor(x, y).alphaF(); };
    // Light at y 5, dark at y 6, nothing above or below.
    EXPECT_EQ(image.pixelColor(50, 5).name(), DividerView::lightColor().name());
    EXPECT_EQ(image.pixelColor(50, 6).name(), DividerView::darkColor().name());
    for (int x = 0; x < 100; ++x) {
        EXPECT_EQ(alpha(x, 4), 0.0) << x;
        EXPECT_EQ(alpha(x, 7), 0.0) << x;
    }
    for (const int y : {5, 6}) {
        // A solid middle from 30 to 70, fading to nothing at both ends over 30 points.
        for (int x = 30; x < 70; ++x) {
            EXPECT_EQ(alpha(x, y), 1.0) << x;
        }
        EXPECT_LT(alpha(0, y), 0.05);
        EXPECT_LT(alpha(99, y), 0.05);
        // Halfway into each 30-point fade, at x 15 from the left and x 84 = 99 − 15 from the
        // right, the alpha is about a half.
        EXPECT_NEAR(alpha(15, y), 0.5, 0.06);
        EXPECT_NEAR(alpha(84, y), 0.5, 0.06);
        EXPECT_LT(alpha(10, y), alpha(20, y));
        EXPECT_GT(alpha(80, y), alpha(90, y));
    }
}

// The content's border, translucent grey over the status colour, is drawn on the painting thread
// alone: the raster engine's thread pool, which it uses for tall translucent fills, made every
// frame of the popover wait for its threads to wake. The picture is the same as four plain fills.
TEST_F(StatusWindowTest, TheContentBorderIsDrawnWithoutWaitingForOtherThreads) {
    Source source;
    auto& controller = make(source);
    auto* wrapper = controller.view()->findChild<QWidget*>("contentWrapper");
    ASSERT_NE(wrapper, nullptr);
    // The wrapper must be tall, as the translucent fills in question are.
    ASSERT_GT(wrapper->height(), 200);
    // An opaque blue standing in for a status colour under the border.
    const QColor background(0, 122, 255);
    const auto draw = [&] {
        QImage image(wrapper->size(), QImage::Format_RGB32);
        image.fill(background);
        // Empty render flags: no window background and no children, only the wrapper's own
        // painting over the fill.
        wrapper->render(&image, QPoint(), QRegion(), {});
        return image;
    };
    const QImage first = draw();
    // The voluntary context switches of this thread, read from its proc entry before and after the
    // frames.
    const auto before = testsupport::voluntarySwitchesIn("/proc/thread-self");
    for (int i = 0; i < 20; ++i) {
        draw();
    }
    const auto after = testsupport::voluntarySwitchesIn("/proc/thread-self");
    ASSERT_TRUE(before && after);
    // Twenty frames: a wait on the pool at each would be forty at least.
    EXPECT_LT(*after - *before, 5u);

    // The expected picture is four one-pixel fills of grey at 0.2 alpha. The side strips leave out
    // the corners, so no corner pixel is blended twice.
    QImage expected(wrapper->size(), QImage::Format_RGB32);
    expected.fill(background);
    {
        QPainter painter(&expected);
        QColor grey(Qt::gray);
        grey.setAlphaF(0.2f);
        const int w = wrapper->width();
        const int h = wrapper->height();
        painter.fillRect(QRect(0, 0, w, 1), grey);
        painter.fillRect(QRect(0, h - 1, w, 1), grey);
        painter.fillRect(QRect(0, 1, 1, h - 2), grey);
        painter.fillRect(QRect(w - 1, 1, 1, h - 2), grey);
    }
    // The picture must match pixel for pixel.
    EXPECT_EQ(first, expected);
    // The border is there: the edge differs from the inside.
    EXPECT_NE(first.pixel(0, first.height() / 2),
              first.pixel(first.width() / 2, first.height() / 2));
}

TEST(StatusWindowViewsTest, AssistiveTechnologyReadsGroupsAsOneValueAndTheAccountWithItsFallback) {
    // Installs the popover's accessibility handling before any interface is asked for.
    installStatusWindowAccessibility();
    QWidget window;
    auto* group = new ComplexLabelView(&window);
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(new QLabel("Paris"));
    layout->addWidget(new QLabel("France"));
    auto* account = new CurrentAccountLabel(&window);
    window.show();

    QAccessibleInterface* groupElement = QAccessible::queryAccessibleInterface(group);
    ASSERT_NE(groupElement, nullptr);
    // The group is an indicator without children, and its value is its labels' texts joined by a
    // newline.
    EXPECT_EQ(groupElement->role(), QAccessible::Indicator);
    EXPECT_EQ(groupElement->childCount(), 0);
    EXPECT_EQ(groupElement->child(0), nullptr);
    EXPECT_EQ(groupElement->text(QAccessible::Value), "Paris\nFrance");

    QAccessibleInterface* accountElement = QAccessible::queryAccessibleInterface(account);
    ASSERT_NE(accountElement, nullptr);
    // An empty account label reads as "Not currently signed in". Text that is set is read as
    // given, markup included, and the label stays plain text.
    EXPECT_EQ(accountElement->text(QAccessible::Value), "Not currently signed in");
    account->setText("<b>someone@quillon.example</b>");
    EXPECT_EQ(accountElement->text(QAccessible::Value), "<b>someone@quillon.example</b>");
    EXPECT_EQ(account->textFormat(), Qt::PlainText);
    account->clear();
    EXPECT_EQ(accountElement->text(QAccessible::Value), "Not currently signed in");
}

// The Touch Bar's identifiers, left to right, for each layout.
using Identifiers = std::vector<std::string>;
// Signed in: sign-out, the menu group and connect, between spaces.
const Identifiers kSignedInBar{
    ui::kTouchBarItemIdentifierFlexibleSpace,   ui::StatusWindowTouchBar::kLogoutButton,
    ui::kTouchBarItemIdentifierFixedSpaceSmall, ui::StatusWindowTouchBar::kMenuGroup,
    ui::kTouchBarItemIdentifierFixedSpaceSmall, ui::StatusWindowTouchBar::kConnectButton,
    ui::kTouchBarItemIdentifierFlexibleSpace};
// The tour's bar: free trial and show log-in.
const Identifiers kTourBar{
    ui::kTouchBarItemIdentifierFlexibleSpace, ui::StatusWindowTouchBar::kFreeTrialButton,
    ui::kTouchBarItemIdentifierFixedSpaceSmall, ui::StatusWindowTouchBar::kShowLoginButton,
    ui::kTouchBarItemIdentifierFlexibleSpace};
// The sign-in panel's bar: forgot, hide log-in and log-in.
const Identifiers kSignInBar{
    ui::kTouchBarItemIdentifierFlexibleSpace,   ui::StatusWindowTouchBar::kForgotButton,
    ui::kTouchBarItemIdentifierFixedSpaceSmall, ui::StatusWindowTouchBar::kHideLoginButton,
    ui::kTouchBarItemIdentifierFixedSpaceSmall, ui::StatusWindowTouchBar::kLoginButton,
    ui::kTouchBarItemIdentifierFlexibleSpace};

TEST_F(StatusWindowTest, TheTouchBarFollowsThePopoverAndItsItemsReachTheControllersActions) {
    Source source;
    source.network("Home", 0);
    auto& controller = make(source);
    auto& bar = controller.touchBar();
    // Closed, the popover has no bar, whatever changes.
    source.set("veltConnectionStatus", plat::Value(std::int64_t{1}));
    settle();
    // While the popover is closed it has no bar, even after a status change.
    EXPECT_EQ(bar.touchBar(), nullptr);
    source.set("veltConnectionStatus", plat::Value(std::int64_t{0}));

    controller.viewWillAppear();
    // Opening builds the bar some passes later.
    ASSERT_TRUE(serveUntil([&] { return bar.touchBar() != nullptr; }));
    auto& tour = controller.tourContentViewController();
    // The tour's bar or the sign-in bar, depending on which one the tour shows.
    const auto tourLayout = [&] { return controller.isTourVisible() ? kTourBar : kSignInBar; };
    EXPECT_EQ(bar.touchBar()->defaultItemIdentifiers(), tourLayout());
    // Without a network the popover shows the no-network content; the bar stays the tour's.
    source.set("networkConnectivity", plat::Value(std::int64_t{0}));
    settle();
    ASSERT_EQ(controller.activeContentViewController(),
              &controller.noInternetContentViewController());
    ASSERT_NE(bar.touchBar(), nullptr);
    // With no network the content changes, but the bar stays the tour's.
    EXPECT_EQ(bar.touchBar()->defaultItemIdentifiers(), tourLayout());
    source.set("networkConnectivity", plat::Value(std::int64_t{2}));
    settle();

    // The tour's toggle from the bar rebuilds it for the tour's new state.
    const std::string toggle = controller.isTourVisible()
                                   ? ui::StatusWindowTouchBar::kShowLoginButton
                                   : ui::StatusWindowTouchBar::kHideLoginButton;
    // The toggle chosen above switches the tour's panel from its current state; the old bar is
    // kept to see it replaced.
    auto before = bar.touchBar();
    // press reports whether the bar has that item; the bar is then rebuilt as a new object.
    ASSERT_TRUE(before->press(toggle));
    ASSERT_TRUE(serveUntil([&] { return bar.touchBar() != before; }));
    EXPECT_EQ(bar.touchBar()->defaultItemIdentifiers(), tourLayout());
    // If the tour still shows, one more press opens the sign-in panel.
    if (controller.isTourVisible()) {
        ASSERT_TRUE(bar.touchBar()->press(ui::StatusWindowTouchBar::kShowLoginButton));
        ASSERT_TRUE(serveUntil([&] { return !controller.isTourVisible(); }));
    }
    settle();
    ASSERT_EQ(bar.touchBar()->defaultItemIdentifiers(), kSignInBar);

    // "Login" signs in with the sign-in view's fields; the next bar is the signed-in one.
    tour.emailField()->setText(kSeededUser);
    tour.passwordField()->setText(kSeededPassword);
    // Log-in from the bar uses the fields' text; the wait ends once signed in with the signed-in
    // bar.
    ASSERT_TRUE(bar.touchBar()->press(ui::StatusWindowTouchBar::kLoginButton));
    ASSERT_TRUE(serveUntil([&] {
        return controller.isLoggedIn() && bar.touchBar() &&
               bar.touchBar()->defaultItemIdentifiers() == kSignedInBar;
    }));
    EXPECT_EQ(defaults_->objectForKey(kVeltUserEmailKey), plat::Value(kSeededUser));

    // Pressing its items reaches the popover's actions, and through them the application's.
    services_->calls.clear();
    screen_.calls.clear();
    ASSERT_TRUE(bar.touchBar()->press(ui::StatusWindowTouchBar::kConnectButton));
    ASSERT_TRUE(bar.touchBar()->press(ui::StatusWindowTouchBar::kSupportButton));
    // The two presses reach the services in order, and the support press also shows support on the
    // screen.
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"toggleConnection", "reportProblem"}));
    EXPECT_NE(std::find(screen_.calls.begin(), screen_.calls.end(), "showSupport"),
              screen_.calls.end());
    // Reporting a problem closed the popover, and with it the bar.
    EXPECT_EQ(recorder_.count("toggle"), 1u);
    // Reporting a problem asked to close the popover, and the bar is gone at once and stays gone.
    EXPECT_EQ(bar.touchBar(), nullptr);
    settle();
    EXPECT_EQ(bar.touchBar(), nullptr);

    controller.viewWillAppear();
    ASSERT_TRUE(serveUntil([&] { return bar.touchBar() != nullptr; }));
    services_->calls.clear();
    // The region button opens the preferences at "Region" and closes the popover.
    ASSERT_TRUE(bar.touchBar()->press(ui::StatusWindowTouchBar::kTransporterButton));
    EXPECT_EQ(services_->calls, std::vector<std::string>{"preferences Region"});
    EXPECT_FALSE(controller.isOpen());
    EXPECT_EQ(bar.touchBar(), nullptr);
}

TEST_F(StatusWindowTest, TheTouchBarsConnectButtonFollowsTheStatusInPlace) {
    Source source;
    auto& controller = makeSignedIn(source);
    ASSERT_FALSE(HasFatalFailure());
    controller.viewWillAppear();
    auto& bar = controller.touchBar();
    ASSERT_TRUE(serveUntil([&] {
        return bar.touchBar() && bar.touchBar()->defaultItemIdentifiers() == kSignedInBar;
    }));
    settle();
    // The bar and its connect item are kept, to check that later updates change them in place.
    const auto touchBar = bar.touchBar();
    const auto item = std::dynamic_pointer_cast<ui::CustomTouchBarItem>(
        touchBar->itemForIdentifier(ui::StatusWindowTouchBar::kConnectButton));
    ASSERT_NE(item, nullptr);
    ui::TouchBarButton* button = item->button();
    ASSERT_NE(button, nullptr);
    struct Step {
        std::int64_t status;
        std::string title;
        QLKColor bezel;
        QLKColor title_colour;
    };
    using Bar = ui::StatusWindowTouchBar;
    // Each connection state with the connect item's expected title, bezel colour and title colour;
    // state 8 is outside the known states and gets no title.
    const Step steps[] = {
        {1, "Connecting...", Bar::lightGrayColor(), Bar::whiteColor()},
        {2, "Stop securing", Bar::connectBlueColor(), Bar::whiteColor()},
        {3, "Loading", Bar::lightGrayColor(), Bar::whiteColor()},
        {0, "Secure Connection", Bar::lightGrayColor(), Bar::connectGreenColor()},
        {8, "", Bar::lightGrayColor(), Bar::whiteColor()},
    };
    for (const Step& step : steps) {
        source.set("veltConnectionStatus", plat::Value(step.status));
        // Waits until the title shows the state; on failure, prints the state and the title.
        ASSERT_TRUE(serveUntil([&] { return button->title() == step.title; }))
            << step.status << ": " << button->title();
        EXPECT_EQ(button->bezelColor(), step.bezel) << step.status;
        // The title colour is checked only where there is a title.
        if (!step.title.empty()) {
            EXPECT_EQ(button->titleColor(), step.title_colour) << step.status;
        }
        // The same item of the same bar, brought up to date.
        EXPECT_EQ(touchBar->itemForIdentifier(Bar::kConnectButton), item);
    }
    // The green is 64, 119 and 62 over 255, fully opaque.
    EXPECT_EQ(Bar::connectGreenColor(),
              QLKColor::crossPlatformColorWithRed(64 / 255.0, 119 / 255.0, 62 / 255.0, 1.0));
}

TEST_F(StatusWindowTest, RightToLeftShowsTheFlippedAccountArrowsBothWays) {
    Source source;
    auto& controller = makeSignedIn(source);
    ASSERT_FALSE(HasFatalFailure());
    auto* account = controller.standardContentViewController().manageAccountButton();
    // Renders an icon at 16 × 16 as an image, so pictures can be compared.
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(16, 16)).toImage(); };
    const auto shows = [&](bool flipped) {
        for (const auto& [name, shown] :
             {std::pair{"status-window-account-arrow-normal", &account->normalImage},
              std::pair{"status-window-account-arrow-hover", &account->hoverImage},
              std::pair{"status-window-account-arrow-pressed", &account->pressedImage}}) {
            const QIcon mirrored = ui::Assets::image(QString::fromUtf8(name) + "-flipped");
            const QIcon plain = ui::Assets::image(QString::fromUtf8(name));
            // The flipped and plain assets must differ, or the check below could not tell them
            // apart.
            ASSERT_NE(drawn(mirrored), drawn(plain)) << name;
            // Each button state shows the flipped arrow right to left and the plain one left to
            // right.
            EXPECT_EQ(drawn(*shown), drawn(flipped ? mirrored : plain)) << name << flipped;
        }
    };
    shows(false);
    // A right-to-left language turns the popover (the application's direction reaches it).
    controller.view()->setLayoutDirection(Qt::RightToLeft);
    // The direction set on the popover's view reaches the account button.
    shows(true);
    controller.view()->setLayoutDirection(Qt::LeftToRight);
    shows(false);
}

}  // namespace
}  // namespace velt
