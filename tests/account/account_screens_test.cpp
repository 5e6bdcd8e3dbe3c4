// The Account and Advanced panes in the preferences window, and the sign-in dialog, on a real X
// server (Xvfb) over the service emulator: each state a person meets is shown and saved as a PNG
// under <build>/screenshots/account/ for people to look at (scripts/demo lists them). What
// matters in each is checked through the widgets: the pane shown, the window title, the texts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <cstdlib>
#include <iostream>

#include "account/AccountPanes.h"
#include "account/AdvancedPrefsController.h"
#include "account/CredentialsDialog.h"
#include "account_fixture.h"
#include "ui/ColoredCircleView.h"
#include "uitest/xvfb.h"

namespace velt {
namespace {

using namespace accounttest;
using ui::PreferencesWindowController;

class AccountScreens : public AccountTest {
  protected:
    void SetUp() override {
        // The base fixture is built first, because the panes below are made over *services_.
        AccountTest::SetUp();
        PreferencesWindowController::Options options;
        options.panes = {accountPaneItem(*services_), advancedPaneItem(*services_)};
        // A zero duration means switching panes resizes the window at once, so the shots do not
        // catch it half resized.
        options.resizeDurationMs = 0;
        window_ = std::make_unique<PreferencesWindowController>(std::move(options));
    }
    void TearDown() override {
        // The window and its panes were built over services_, so they are released before the base
        // TearDown frees the services.
        window_.reset();
        AccountTest::TearDown();
    }

    AccountStatusPrefsController& accountPane() {
        // The cast relies on the pane under kPreferencesAccount being the one accountPaneItem
        // built.
        return *static_cast<AccountStatusPrefsController*>(window_->pane(ui::kPreferencesAccount));
    }

    // The window on `pane`, drawn by the X server, saved as `name`.
    void shoot(QWidget& window, const QString& name) {
        // Serving for 300 ms lets pending layout and paint reach the X server before the grab.
        serveUntil([] { return false; }, std::chrono::milliseconds(300));
        ASSERT_TRUE(window.windowHandle() != nullptr && window.windowHandle()->isExposed());
        // Grabbing by window id captures only that window's contents.
        const QPixmap shot = window.screen()->grabWindow(window.winId());
        ASSERT_FALSE(shot.isNull());
        std::cout << "   " << name.toStdString() << ": "
                  << uitest::saveScreenshot(shot.toImage(), "account", name).toStdString()
                  << std::endl;
    }
    // The whole screen around `window` (a sheet sits over it).
    void shootScreen(QWidget& window, const QString& name) {
        serveUntil([] { return false; }, std::chrono::milliseconds(300));
        // The rectangle gets 20 px margins on three sides and 60 below, so a sheet hanging from
        // the dialog's frame is inside the shot.
        const QRect around = window.frameGeometry().adjusted(-20, -20, 20, 60);
        // Window id 0 grabs the given rectangle of the whole screen rather than one window.
        const QPixmap shot =
            window.screen()->grabWindow(0, around.x(), around.y(), around.width(), around.height());
        std::cout << "   " << name.toStdString() << ": "
                  << uitest::saveScreenshot(shot.toImage(), "account", name).toStdString()
                  << std::endl;
    }

    std::unique_ptr<PreferencesWindowController> window_;
};

TEST_F(AccountScreens, AccountPaneInEachStateAndTheAdvancedPane) {
    QMainWindow* window = window_->window();
    window_->bringToFrontWithItem(ui::kPreferencesAccount);
    // The title and the pane are read only once the window is visible and a pane is current.
    ASSERT_TRUE(serveUntil([&] { return window->isVisible() && window_->currentPane(); }));
    auto& pane = accountPane();
    EXPECT_EQ(window->windowTitle(), "Quillon Preferences - Account");
    EXPECT_EQ(pane.contentViewName(), "placeholderView");
    shoot(*window, "account-signed-out");

    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // The gate holds the status answer at the server, so the loading view stays up long enough to
    // be checked and shot.
    auto gate = std::make_shared<fixture::Gate>();
    server().hold("GET", kAccountPath, gate);
    pane.refreshAccountStatus();
    // waitForArrival turns true once the request has reached the server, so the pane is certainly
    // fetching at this point.
    ASSERT_TRUE(serveUntil([&] { return gate->waitForArrival(std::chrono::milliseconds(1)); }));
    EXPECT_EQ(pane.contentViewName(), "loadingView");
    shoot(*window, "account-loading");
    // Releasing the gate lets the held answer through to the pane.
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return !pane.isFetching(); }));
    // Clears what was held or scripted on the route before the next script is set.
    server().clearScripts();
    EXPECT_EQ(pane.contentViewName(), "accountStatusView");
    EXPECT_TRUE(pane.manageAccountButton()->isVisible());
    shoot(*window, "account-signed-in");

    server().script(
        "GET", kAccountPath,
        {.status = 200, .body = R"({"email": "user@quillon.example", "is_verified": true,
                                 "is_disabled": true, "content": {"lang": "en-US",
                                 "message": "Your account has been disabled.",
                                 "detail": "Contact support to turn it on again.",
                                 "icon": {"color": "#D0021B", "title": "Disabled",
                                          "subtitle": "No plan"}}})"});
    pane.refreshAccountStatus();
    ASSERT_TRUE(serveUntil([&] { return !pane.isFetching(); }));
    // The dot takes its colour from the answer's icon, here #D0021B.
    EXPECT_EQ(pane.statusDotView()->color(), QColor(0xD0, 0x02, 0x1B));
    shoot(*window, "account-disabled");

    server().script("GET", kAccountPath, {.status = 500, .body = "{}"});
    // Disappearing first drops the shown status. The failed fetch then ends on noInternetView
    // instead of keeping the disabled status.
    pane.viewDidDisappear();
    pane.refreshAccountStatus();
    ASSERT_TRUE(serveUntil([&] { return !pane.isFetching(); }));
    EXPECT_EQ(pane.contentViewName(), "noInternetView");
    shoot(*window, "account-no-internet");

    window_->toolbarItemSelected(ui::kPreferencesAdvanced);
    ASSERT_TRUE(serveUntil(
        [&] { return window_->currentPane() == window_->pane(ui::kPreferencesAdvanced); }));
    EXPECT_EQ(window->windowTitle(), "Quillon Preferences - Advanced");
    shoot(*window, "advanced");
}

TEST_F(AccountScreens, SignInDialogEmptyAndWithARefusal) {
    CredentialsDialog dialog(services_.get());
    QDialog* window = dialog.window();
    window->show();
    // The handle exists once the dialog is shown. Waiting for exposure means the X server has
    // mapped it.
    ASSERT_TRUE(serveUntil([&] { return window->windowHandle()->isExposed(); }));
    EXPECT_EQ(window->windowTitle(), "Sign in to Quillon");
    // OK starts disabled while both fields are empty.
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    shoot(*window, "sign-in-dialog");

    // Setting a field's text programmatically emits no textEdited signal, so each value is also
    // handed to the dialog directly.
    dialog.usernameField()->setText(kSeededUser);
    dialog.setUsername(kSeededUser);
    dialog.passwordField()->setText("wrong horse");
    dialog.setPassword("wrong horse");
    // The seeded address with a wrong password, so the emulator refuses the sign-in.
    dialog.didSelectOk();
    ASSERT_TRUE(serveUntil([&] { return !dialog.isAuthenticating(); }));
    ASSERT_NE(dialog.errorSheet(), nullptr);
    EXPECT_EQ(dialog.errorSheet()->text(), "Login failed");
    // The sheet can exist before it is mapped, so the shot waits until it is visible.
    ASSERT_TRUE(serveUntil([&] { return dialog.errorSheet()->isVisible(); }));
    // The whole screen is grabbed because the sheet is a window of its own over the dialog.
    shootScreen(*window, "sign-in-dialog-refused");
    // The sheet is closed before the dialog it belongs to.
    dialog.errorSheet()->close();
    dialog.close();
}

}  // namespace
}  // namespace velt
