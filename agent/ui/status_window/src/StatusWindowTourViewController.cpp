#include "statuswindow/StatusWindowTourViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPalette>

#include "StatusWindowArt.h"
#include "StatusWindowViews.h"
#include "plat/localizer.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "statuswindow/StatusWindowController.h"
#include "ui/Binding.h"
#include "ui/StatusWindowStyle.h"
#include "ui_StatusWindowTourViewController.h"

namespace velt {

namespace {

using statuswindow::brandedText;

QString text(std::string_view key) {
    return statuswindow::localizedText(key);
}

}  // namespace

// Tour content: this first form shows the sign-in form only.
struct StatusWindowTourViewController::Ui {
    ::Ui::StatusWindowTourViewController form;
};

StatusWindowTourViewController::StatusWindowTourViewController(StatusWindowController& owner)
    : StatusWindowViewController(owner), ui_(std::make_unique<Ui>()) {
    auto view = std::make_unique<StatusWindowTourView>();
    ui_->form.setupUi(view.get());
    auto& form = ui_->form;
    view->setAccessibilityOutlets(
        {form.tourText, form.emailField, form.passwordField, form.errorLabel, form.logInButton});
    form.tourText->setText(
        brandedText("[product] makes security smart. Press one button to enhance your safety "
                    "online."));
    form.emailField->setPlaceholderText(text("Email"));
    form.emailField->setAccessibleName(text("Email"));
    form.passwordField->setPlaceholderText(text("Password"));
    form.passwordField->setAccessibleName(text("Password"));
    statuswindow::setButtonTitle(*form.logInButton, text("Login"), Qt::white, Qt::white,
                                 ui::StatusWindowStyle::sharedStyle().normalButtonFont());
    form.logInButton->setCornerRadius(5.5);
    form.errorLabel->hide();
    connect(form.logInButton, &QAbstractButton::clicked, this, [this] { login(); });
    connect(form.emailField, &QLineEdit::returnPressed, this, [this] { login(); });
    connect(form.passwordField, &QLineEdit::returnPressed, this, [this] { login(); });
    connect(form.emailField, &QLineEdit::textChanged, this, [this] { updateLogInButton(); });
    connect(form.passwordField, &QLineEdit::textChanged, this, [this] { updateLogInButton(); });
    updateLogInButton();
    setView(std::move(view));
    // The tour keeps its own background, in the appearance's variant.
    ui::Binding::bind(form.logInButton, owner, "isDarkMode", [this, &owner](const plat::Value&) {
        const bool dark = owner.isDarkMode();
        setBackgroundColor(statuswindow::namedColor("status_window_background_color", dark));
        ui::ActionButtonColors colors;
        colors.fillColorNormal = statuswindow::namedColor("actionbutton_fill_color", dark);
        colors.fillColorHover = statuswindow::namedColor("actionbutton_highlight_color", dark);
        colors.fillColorPressed = statuswindow::namedColor("actionbutton_pressed_color", dark);
        ui_->form.logInButton->setColors(colors);
        QPalette errorPalette = ui_->form.errorLabel->palette();
        errorPalette.setColor(QPalette::WindowText,
                              statuswindow::namedColor("red", dark).value_or(Qt::red));
        ui_->form.errorLabel->setPalette(errorPalette);
        QPalette palette = this->view()->palette();
        palette.setColor(QPalette::WindowText,
                         statuswindow::namedColor("primaryText", dark).value_or(Qt::black));
        this->view()->setPalette(palette);
    });
}

StatusWindowTourViewController::~StatusWindowTourViewController() = default;

QLineEdit* StatusWindowTourViewController::emailField() const {
    return ui_->form.emailField;
}
QLineEdit* StatusWindowTourViewController::passwordField() const {
    return ui_->form.passwordField;
}
ui::ActionButton* StatusWindowTourViewController::logInButton() const {
    return ui_->form.logInButton;
}
QLabel* StatusWindowTourViewController::errorLabel() const {
    return ui_->form.errorLabel;
}

void StatusWindowTourViewController::updateLogInButton() {
    auto& form = ui_->form;
    form.logInButton->setEnabled(!isAuthenticating_ &&
                                 !form.emailField->text().trimmed().isEmpty() &&
                                 !form.passwordField->text().isEmpty());
    form.emailField->setEnabled(!isAuthenticating_);
    form.passwordField->setEnabled(!isAuthenticating_);
}

void StatusWindowTourViewController::setIsAuthenticating(bool value) {
    if (value == isAuthenticating_) {
        return;
    }
    willChangeValueForKey("isAuthenticating");
    isAuthenticating_ = value;
    didChangeValueForKey("isAuthenticating");
    updateLogInButton();
}

void StatusWindowTourViewController::login() {
    auto& form = ui_->form;
    if (isAuthenticating_ || !form.logInButton->isEnabled() || owner().services() == nullptr) {
        return;
    }
    // The address sent is the one kept: the fields are locked while the request runs.
    const std::string email = form.emailField->text().trimmed().toStdString();
    const std::string password = form.passwordField->text().toStdString();
    form.errorLabel->hide();
    setIsAuthenticating(true);
    owner().services()->signIn(
        email, password,
        [this, email, alive = std::weak_ptr<int>(alive_)](std::optional<plat::Error> error) {
            if (!alive.lock()) {
                return;
            }
            setIsAuthenticating(false);
            auto& form = ui_->form;
            if (error) {
                form.errorLabel->setText(QString::fromStdString(error->localizedDescription()));
                form.errorLabel->show();
                form.passwordField->selectAll();
                form.passwordField->setFocus();
                return;
            }
            // The address that signed in, not what the field holds now.
            owner().defaults().setObject(plat::Value(email), kVeltUserEmailKey);
            form.emailField->clear();
            form.passwordField->clear();
        });
}

void StatusWindowTourViewController::toggleLoginViewWithCompletion(
    std::function<void()> completion) {
    // This first form has no tour pages yet: the sign-in form stays.
    if (completion) {
        completion();
    }
}

void StatusWindowTourViewController::performLogin() {
    login();
}

plat::Value StatusWindowTourViewController::valueForKey(std::string_view key) const {
    if (key == "state") {
        return plat::Value(std::int64_t{state_});
    }
    if (key == "isAuthenticating") {
        return plat::Value(isAuthenticating_);
    }
    return StatusWindowViewController::valueForKey(key);
}

}  // namespace velt
