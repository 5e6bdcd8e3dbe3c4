/*
 * Each account test gets a fresh signed-out world from this fixture. The suite builds one emulator
 * world. Each test's SetUp then builds defaults in a temporary folder, a VeltdManager over them,
 * an AppDelegate over the recording screen, and the engine's account services wrapped by
 * NotingServices. Panes are built over the wrapper, so every call they make is noted before it
 * reaches the engine. pass and serveUntil drive the platform loop and Qt's loop in turn, which is
 * how asynchronous answers reach the widgets. alerts and requestsTo read back what the screen
 * recorded and what the server received.
 */
#pragma once
// What the account tests share: the service emulator and a private gnome-keyring for the process,
// the application delegate over a recording screen with defaults in a temporary folder and no
// veltd, the panes' services over it (each call noted), and both main loops served together.

#include <gtest/gtest.h>
#include <poll.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../app_delegate/recording_app_screen.h"
#include "../framework/emulator_world.h"
#include "account/AccountServices.h"
#include "account/AccountStatusPrefsController.h"
#include "engine/AppDelegate.h"
#include "engine/VeltdManager.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "uitest/widgets.h"
#include "velt/Diagnostics.h"
#include "velt/Theme.h"

namespace velt::accounttest {

using Clock = std::chrono::steady_clock;

// Set once in SetUpTestSuite to a function-local static, so it stays valid for the rest of the
// process; it is null until the first account suite starts.
inline EmulatorWorld* world = nullptr;
inline constexpr const char* kAccountPath = "/api/client/account/";
inline constexpr const char* kSignInPath = "/api/client/devices/";

// One pass of both loops: the platform's (its clock moved on by `step`) and Qt's.
inline void pass(std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    // The platform loop's timers follow this clock, so advancing it is what lets them fall due; by
    // default each pass moves it 10 ms.
    uitest::clock().advance(step);
    // Waits at most 5 ms for the loop's descriptor to become readable, so an idle pass does not
    // spin; runOnce below runs whatever poll returns.
    pollfd ready{plat::RunLoop::main().pollFd(), POLLIN, 0};
    ::poll(&ready, 1, 5);
    // A zero timeout handles only what is due, without blocking, and then Qt gets its turn.
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
    QCoreApplication::processEvents();
}

// Serves both loops until `done` holds; bounded in wall time and rounds.
inline bool serveUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    // There are three bounds: done, the wall-clock limit, and a million rounds. With a done that
    // is always false, it serves until the limit, which is how tests wait a fixed while.
    for (int round = 0; round < 1'000'000 && !done() && Clock::now() < end; ++round) {
        pass();
    }
    // Asked once more so that a condition that turned true on the last pass still counts, even if
    // time ran out.
    return done();
}

inline DeviceCredentials& credentials() {
    return QLKDeviceCredentials::credentials();
}

// The application's services, each call noted before it goes to the real ones.
class NotingServices final : public AccountServices {
  public:
    // The wrapper keeps only a reference. The fixture declares engine_ before services_, so the
    // wrapper is destroyed first and never outlives what it wraps.
    explicit NotingServices(AccountServices& inner) : inner_(inner) {}
    // Names are kept in call order, with the address appended for signIn and YES or NO for
    // location services; the pass-through methods below add nothing.
    std::vector<std::string> calls;
    // Each diagnostics report is stored before the caller's callback receives it, so tests can
    // compare it with what was written.
    std::vector<std::string> reports;

    bool hasCredentials() const override { return inner_.hasCredentials(); }
    void fetchAccountStatus(AccountStatusDone done) override {
        calls.push_back("fetchAccountStatus");
        inner_.fetchAccountStatus(std::move(done));
    }
    void signIn(const std::string& email, const std::string& password, Done done) override {
        calls.push_back("signIn " + email);
        inner_.signIn(email, password, std::move(done));
    }
    void signOut() override {
        calls.push_back("signOut");
        inner_.signOut();
    }
    void setLocationServicesEnabled(bool enabled) override {
        calls.push_back(std::string("setLocationServicesEnabled ") + (enabled ? "YES" : "NO"));
        inner_.setLocationServicesEnabled(enabled);
    }
    void diagnostics(std::function<void(std::string)> done) override {
        calls.push_back("diagnostics");
        // The lambda captures this, so the report must arrive while the wrapper still exists.
        inner_.diagnostics([this, done = std::move(done)](std::string report) {
            reports.push_back(report);
            done(std::move(report));
        });
    }
    std::size_t runModalAlert(const AlertRequest& alert) override {
        return inner_.runModalAlert(alert);
    }
    void openURL(const std::string& url) override { inner_.openURL(url); }
    void activateApplication() override { inner_.activateApplication(); }
    plat::UserDefaults& defaults() override { return inner_.defaults(); }
    plat::NotificationCenter& center() override { return inner_.center(); }

  private:
    AccountServices& inner_;
};

class AccountTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setFrameworkBrand(Theme::brandName());
        // As a function-local static, the world is built by the first suite that runs and is
        // reused by later suites in the same process.
        static EmulatorWorld theWorld("quillon-account");
        world = &theWorld;
    }

    void SetUp() override {
        // If putting the world back to signed out fails, SetUp stops here, before any services are
        // built over it.
        ASSERT_NO_FATAL_FAILURE(startSignedOut(*world));
        // Each test has its own TempDir, so it starts with none of the previous test's defaults.
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        // No veltd to ask and no tools to run: the report holds the application's items.
        VeltdManager::Settings link;
        link.defaults = defaults_.get();
        link_ = std::make_unique<VeltdManager>(link);
        AppDelegate::Environment env;
        env.screen = &screen_;
        env.quit = [this] { screen_.record("quit"); };
        env.defaults = defaults_.get();
        env.credentials = &credentials();
        env.veltd = link_.get();
        env.diagnosticsSources = DiagnosticsSources{};
        delegate_ = AppDelegate::create(std::move(env));
        // Registers the application's defaults; the Advanced tests read these back as the
        // registered values.
        delegate_->initDefaults();
        engine_ = std::make_unique<AccountEngineServices>(
            AccountEngineServices::Options{delegate_.get(), &screen_, nullptr});
        services_ = std::make_unique<NotingServices>(*engine_);
    }

    void TearDown() override {
        // Answers still under way reach their controllers before these go.
        serveUntil([] { return false; }, std::chrono::milliseconds(100));
        // Runs only after the 100 ms of serving, so late answers are handled while still signed
        // in.
        endSignedOut(*world);
    }

    static fixture::ServiceServer& server() { return world->emulator->server(); }

    std::vector<std::string> alerts() const {
        std::vector<std::string> out;
        for (const auto& call : screen_.calls) {
            // rfind from position 0 is a prefix test. For "alert Login failed", substr(6) drops
            // the six characters of "alert " and leaves "Login failed".
            if (call.rfind("alert ", 0) == 0) {
                out.push_back(call.substr(6));
            }
        }
        return out;
    }

    std::size_t requestsTo(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server().requests()) {
            // The bool adds as 0 or 1, so only requests matching both method and path are counted.
            n += request.method == method && request.path == path;
        }
        return n;
    }

    std::unique_ptr<AccountStatusPrefsController> makeAccountPane() {
        auto pane = std::make_unique<AccountStatusPrefsController>(*services_);
        // The fixed direction and the size hint give the pane the same geometry in every run. show
        // makes the isVisible checks on its children meaningful.
        pane->setLayoutDirection(Qt::LeftToRight);
        pane->resize(pane->sizeHint());
        pane->show();
        return pane;
    }

    // Members are destroyed in reverse order, so services_ goes before engine_, engine_ before
    // delegate_, and defaults_ after everything built over it.
    testsupport::TempDir dir_{"account-panes"};
    apptest::RecordingAppScreen screen_;
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::unique_ptr<VeltdManager> link_;
    std::shared_ptr<AppDelegate> delegate_;
    std::unique_ptr<AccountEngineServices> engine_;
    std::unique_ptr<NotingServices> services_;
};

}  // namespace velt::accounttest
