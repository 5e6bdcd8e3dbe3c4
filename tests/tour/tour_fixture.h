#pragma once
// The popover signed out, as the application makes it, over the real framework and engine
// commands: the service emulator over HTTPS, the keys in a private gnome-keyring, the device
// store and the user defaults in a temporary home. The main run loop runs on the widget tests'
// manual clock, so slides and fades move only when the test moves the clock.

#include <gtest/gtest.h>
#include <poll.h>

#include <QApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../app_delegate/recording_app_screen.h"
#include "../framework/emulator_world.h"
#include "engine/AppDelegate.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowController.h"
#include "statuswindow/StatusWindowEngineServices.h"
#include "statuswindow/StatusWindowTourViewController.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "uitest/widgets.h"
#include "velt/Theme.h"

namespace velt::tourtest {

using WallClock = std::chrono::steady_clock;

inline EmulatorWorld& world() {
    static EmulatorWorld theWorld("quillon-tour");
    return theWorld;
}

// One pass of both loops: the platform's, its clock moved on by `step`, and Qt's.
inline void pass(std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    uitest::clock().advance(step);
    pollfd ready{plat::RunLoop::main().pollFd(), POLLIN, 0};
    ::poll(&ready, 1, 2);
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
    QCoreApplication::processEvents();
}

// Serves both loops until `done` holds; bounded in wall time and rounds.
inline bool serveUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = WallClock::now() + limit;
    // A pass takes microseconds when the loop has work: the rounds follow the time allowed.
    const long long rounds = 1'000 * static_cast<long long>(limit.count());
    for (long long round = 0; round < rounds && !done() && WallClock::now() < end; ++round) {
        pass();
    }
    return done();
}

// A ready, connected network with the connection off.
class OnlineStatus final : public QLKClientStatus {
  public:
    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isClientStatusReady") {
            return plat::Value(true);
        }
        if (key == "networkConnectivity") {
            return plat::Value(std::int64_t{2});
        }
        if (key == "networkKind") {
            return plat::Value(std::int64_t{1});
        }
        if (key == "networkName") {
            return plat::Value(std::string("Home"));
        }
        if (key == "veltConnectionStatus" || key == "networkTrust") {
            return plat::Value(std::int64_t{0});
        }
        return {};
    }
};

// The application's services, each sign-in noted before it goes to the real ones.
class CountingServices final : public StatusWindowServices {
  public:
    explicit CountingServices(StatusWindowServices& inner) : inner_(inner) {}
    std::vector<std::string> signIns;
    void toggleConnection() override { inner_.toggleConnection(); }
    void bringPreferencesToFront() override { inner_.bringPreferencesToFront(); }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        inner_.bringPreferencesToFrontWithItem(item);
    }
    void reportProblem() override { inner_.reportProblem(); }
    void openURL(const std::string& url) override { inner_.openURL(url); }
    void signIn(const std::string& email, const std::string& password, Done done) override {
        signIns.push_back(email);
        inner_.signIn(email, password, std::move(done));
    }
    void signOut() override { inner_.signOut(); }
    void activateApplication() override { inner_.activateApplication(); }
    void showAbout() override { inner_.showAbout(); }
    void quit() override { inner_.quit(); }

  private:
    StatusWindowServices& inner_;
};

class RecordingTourDelegate final : public StatusWindowTourViewDelegate {
  public:
    int touchBarUpdates = 0;
    void updateTouchBar() override { ++touchBarUpdates; }
};

class TourFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setFrameworkBrand(Theme::brandName());
        world();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSignedOut(world()));
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        AppDelegate::Environment env;
        env.screen = &screen_;
        env.quit = [] {};
        env.defaults = defaults_.get();
        env.credentials = &QLKDeviceCredentials::credentials();
        delegate_ = AppDelegate::create(std::move(env));
        engineServices_ = std::make_unique<StatusWindowEngineServices>(
            StatusWindowEngineServices::Options{delegate_.get(), &screen_, [] {}, nullptr});
        services_ = std::make_unique<CountingServices>(*engineServices_);
        store_ = std::make_unique<QLKCoreDataManager>(QLKCoreDataManager::Dependencies{
            defaults_.get(), nullptr, nullptr, &QLKDeviceCredentials::credentials()});
        transporter_ = QLKTransporterManager::initWithCoreDataManager(
            store_.get(), plat::NotificationCenter::defaultCenter());
        store_->setTransporterManager(transporter_);
    }

    void TearDown() override {
        controller_.reset();
        EXPECT_TRUE(serveUntil(
            [&] { return !store_->isUpdatingDevice() && !store_->isGeneratingCertificates(); }));
        endSignedOut(world());
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // The popover, signed out, in `direction`, shown at its own size; its tour content.
    StatusWindowTourViewController& make(Qt::LayoutDirection direction = Qt::LeftToRight) {
        QApplication::setLayoutDirection(direction);
        StatusWindowController::Dependencies deps;
        deps.coreDataManager = store_.get();
        deps.transporterManager = transporter_;
        deps.services = services_.get();
        deps.defaults = defaults_.get();
        deps.isDarkAppearance = [this] { return dark_; };
        deps.observeAppearance = [](std::function<void()>) {};
        controller_ = StatusWindowController::newWithDataManager(std::move(deps));
        controller_->setClientStatus(std::make_shared<OnlineStatus>());
        controller_->view()->resize(controller_->view()->sizeHint());
        controller_->view()->show();
        serveUntil([] { return false; }, std::chrono::milliseconds(50));
        auto& tour = controller_->tourContentViewController();
        tour.setDelegate(&tourDelegate_);
        return tour;
    }

    // Moves the clock past every running slide and fade.
    void settle() {
        for (int i = 0; i < 40; ++i) {
            pass(std::chrono::milliseconds(10));
        }
    }

    testsupport::TempDir dir_{"tour"};
    apptest::RecordingAppScreen screen_;
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<StatusWindowEngineServices> engineServices_;
    std::unique_ptr<CountingServices> services_;
    std::unique_ptr<QLKCoreDataManager> store_;
    std::shared_ptr<QLKTransporterManager> transporter_;
    RecordingTourDelegate tourDelegate_;
    // The desktop's appearance for the next make().
    bool dark_ = false;
    std::unique_ptr<StatusWindowController> controller_;
};

}  // namespace velt::tourtest
