#pragma once
// The Account pane of the preferences window: the account's status as the service describes it,
// the "Manage account" button and sign-out.
//
// The content shown follows the observable key "computedContentView" (one of "loadingView",
// "accountStatusView", "noInternetView", "placeholderView"): loading while a status request
// runs; else the status once one was fetched; else "no internet" while signed in (no status) and
// the placeholder while signed out. The buttons ("computedButtons": "manageAccountButton" or none)
// follow the content: "Manage account" only beside a status. The status dot takes the colour of
// the status content's icon ("statusColor").
//
// The status is fetched when the pane appears and when the credentials change while it is shown
// (kVeltCredentialsChangedNotification), and dropped when the pane disappears (with any answer
// still under way). A failed request
// leaves the content as it was before the request and raises an alert. "Sign out" (shown only
// while signed in) signs out through the application's sign-out and ends on the placeholder.
//
// Texts from the service are shown as plain text.
//
// Threading: the main thread. The services outlive the pane.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/notification_center.h"
#include "plat/observable.h"
#include "preferences/PreferencesWindowController.h"
#include "qlnkit/QLKAccountStatus.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QWidget;

namespace velt {

class AccountServices;
namespace ui {
class ColoredCircleView;
}  // namespace ui

class AccountStatusPrefsController final : public ui::PreferencesPane, public plat::Observable {
    Q_OBJECT

  public:
    explicit AccountStatusPrefsController(AccountServices& services);
    ~AccountStatusPrefsController() override;

    // The window title's second half, "Account".
    QString paneTitle() const override;

    void viewWillAppear() override;
    void viewDidDisappear() override;
    // Reads the e-mail address and, signed in, fetches the status.
    void refreshAccountStatus();
    // Signs out (signed in only).
    void signInOut();
    void logOut();
    // Opens the account's web page.
    void manageAccount();

    bool isFetching() const { return fetching_; }
    const std::optional<QLKAccountStatus>& accountStatus() const { return accountStatus_; }
    const std::optional<QLKAccountStatusContent>& accountStatusContent() const {
        return accountStatusContent_;
    }
    const std::optional<std::string>& accountEmail() const { return accountEmail_; }
    // The content view shown now and its name ("loadingView", ...).
    QWidget* contentView() const { return contentView_; }
    std::string contentViewName() const;

    // Outlets, for the window's layout and for tests.
    QWidget* placeholderView() const;
    QWidget* noInternetView() const;
    QWidget* loadingView() const;
    QWidget* accountStatusView() const;
    QPushButton* signInSignOutButton() const;
    QAbstractButton* manageAccountButton() const;
    ui::ColoredCircleView* statusDotView() const;
    ui::ColoredCircleView* loadingDotView() const;
    QWidget* buttonContainer() const;

    plat::Value valueForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

  private:
    struct Ui;
    void awakeFromNib();
    void setFetching(bool fetching);
    void setStatus(std::optional<QLKAccountStatus> status,
                   std::optional<QLKAccountStatusContent> content);
    void setAccountEmail(std::optional<std::string> email);
    std::string computedContentView() const;
    void setContentView(QWidget* view);
    void setButtons(const std::vector<QAbstractButton*>& buttons);
    QWidget* viewNamed(const std::string& name) const;
    void showStatus();

    AccountServices& services_;
    std::unique_ptr<Ui> ui_;
    QWidget* contentView_ = nullptr;
    bool fetching_ = false;
    // Between viewWillAppear and viewDidDisappear.
    bool shown_ = false;
    // The number of the last status request made.
    std::uint64_t lastRequest_ = 0;
    std::optional<QLKAccountStatus> accountStatus_;
    std::optional<QLKAccountStatusContent> accountStatusContent_;
    std::optional<std::string> accountEmail_;
    plat::NotificationCenter::Token credentialsObserver_;
    // Expires with the controller: a status answer that comes later does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
