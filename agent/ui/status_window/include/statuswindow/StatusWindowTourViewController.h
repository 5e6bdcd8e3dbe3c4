#pragma once
// The popover's content while nobody is signed in: the tour and the sign-in form.
//
// Observable keys: those of every content, "state" (0 tour, 1 sign-in; this first form has the
// sign-in form only, so 1) and "isAuthenticating".
//
// Main thread only. Lives as long as the popover controller that made it.

#include <functional>

#include "statuswindow/StatusWindowViewControllers.h"

class QLabel;
class QLineEdit;

namespace velt {

class StatusWindowTourViewController final : public StatusWindowViewController {
    Q_OBJECT

  public:
    explicit StatusWindowTourViewController(StatusWindowController& owner);
    ~StatusWindowTourViewController() override;
    std::string name() const override { return "StatusWindowTourViewController"; }

    // 0 the tour pages, 1 the sign-in form.
    int state() const { return state_; }
    bool isAuthenticating() const { return isAuthenticating_; }

    QLineEdit* emailField() const;
    QLineEdit* passwordField() const;
    ui::ActionButton* logInButton() const;
    QLabel* errorLabel() const;

    // Signs in with the fields' values (locked while the request runs). On success the address
    // sent is kept as the user's e-mail (VeltUserEmailKey) and the fields are emptied; a failure
    // shows its description as plain text.
    void login();

    // Shows the sign-in panel in the tour state, returns to the tour otherwise; calls completion
    // at once (before the slide ends).
    void toggleLoginViewWithCompletion(std::function<void()> completion);
    // The sign-in button's action, as the Touch Bar's "Login" sends it.
    void performLogin();

    plat::Value valueForKey(std::string_view key) const override;

  private:
    void setIsAuthenticating(bool value);
    void updateLogInButton();

    struct Ui;
    std::unique_ptr<Ui> ui_;
    int state_ = 1;
    bool isAuthenticating_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
