/*
 * A sign-in dialog whose window and form are built on the first call to window(). runModal centres
 * it on the primary screen, runs it modally, and returns modalResult_ as set by the buttons, the
 * sign-in result or a rejection. The fields are bound both ways to username_ and password_, while
 * canAuthenticate and isAuthenticating drive the OK button, the fields and the progress bar. OK
 * trims the address and calls the services' signIn. On success the address goes into the defaults
 * and the modal run ends; on failure a window-modal error box opens over the dialog, which stays
 * open.
 */
#include "account/CredentialsDialog.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include "AccountText.h"
#include "account/AccountServices.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAccountStatus.h"
#include "ui/Binding.h"
#include "ui/HoverButton.h"
#include "ui_CredentialsDialog.h"
#include "velt/Theme.h"

namespace velt {

struct CredentialsDialog::Ui {
    Ui_CredentialsDialog form;
    // The QPointer becomes null once the box deletes itself on closing, so errorSheet() and
    // didSelectOk never reach a destroyed box.
    QPointer<QMessageBox> errorSheet;
};

// services may be nullptr: every use checks it, in which case runModal skips activation and OK and
// forgot-password do nothing.
CredentialsDialog::CredentialsDialog(AccountServices* services) : services_(services) {}

CredentialsDialog::~CredentialsDialog() = default;

// The dialog and form are built once: windowWillLoad runs before the widgets exist and
// windowDidLoad after setupUi, and later calls return the same dialog.
QDialog* CredentialsDialog::window() {
    if (!window_) {
        windowWillLoad();
        window_ = std::make_unique<QDialog>();
        ui_ = std::make_unique<Ui>();
        ui_->form.setupUi(window_.get());
        window_->setObjectName("CredentialsDialog");
        windowDidLoad();
    }
    return window_.get();
}

// The title is set before the widgets exist, so windowDidLoad can put it on both the window and
// the headline.
void CredentialsDialog::windowWillLoad() {
    title_ = account::text("Sign in to [product]");
}

void CredentialsDialog::windowDidLoad() {
    auto& form = ui_->form;
    window_->setWindowTitle(title_);
    QFont headline = form.headline->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.2);
    form.headline->setFont(headline);
    form.headline->setText(title_);
    form.usernameLabel->setText(account::text("Email:"));
    form.passwordLabel->setText(account::text("Password:"));
    form.usernameField->setPlaceholderText(account::text("name@example.com"));
    form.okButton->setText(account::text("Sign In"));
    form.cancelButton->setText(account::text("Cancel"));
    form.forgotPasswordButton->setText(account::text("Forgot password?"));
    form.forgotPasswordButton->setCursor(Qt::PointingHandCursor);
    // A link under the fields, in line with them.
    form.forgotPasswordButton->setStyleSheet(QStringLiteral(
        "QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }"));
    // As large as its content, no larger: the fields and buttons keep their places.
    window_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Nothing of the password leaves its field: no copy, no drag, no context menu to offer either.
    form.passwordField->setDragEnabled(false);
    form.passwordField->setContextMenuPolicy(Qt::NoContextMenu);
    form.usernameField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    form.passwordField->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                            Qt::ImhNoPredictiveText);

    // The sign-up link: the label font in the link colour, underlined under the pointer, with
    // the pointing hand.
    auto& link = *form.signUpButton;
    const QFont linkFont = link.font();
    const QColor linkColor = link.palette().color(QPalette::Link);
    link.normalTitle =
        ui::ButtonTitle{account::text("Sign up for a free trial"), linkFont, linkColor};
    QFont underlined = linkFont;
    underlined.setUnderline(true);
    link.hoverTitle =
        ui::ButtonTitle{account::text("Sign up for a free trial"), underlined, linkColor};
    // Its text names it (accessibility, tests); the titles above draw it.
    link.setText(account::text("Sign up for a free trial"));
    link.setImagePosition(ui::HoverButton::ImagePosition::NoImage);
    link.hoverCursor = QCursor(Qt::PointingHandCursor);
    link.refresh();

    // The display half compares before setting, so echoing back what was just typed neither
    // replaces the text nor moves the cursor. setText does not emit textEdited, so no write-back
    // loop starts.
    auto text = [](QLineEdit* field) {
        return [field](const plat::Value& value) {
            const QString shown = QString::fromStdString(value.asString() ? *value.asString() : "");
            if (field->text() != shown) {
                field->setText(shown);
            }
        };
    };
    ui::Binding::bindControl(window_.get(), *this, "username", text(form.usernameField),
                             form.usernameField, &QLineEdit::textEdited,
                             [this](const QString& value) { setUsername(value.toStdString()); });
    ui::Binding::bindControl(window_.get(), *this, "password", text(form.passwordField),
                             form.passwordField, &QLineEdit::textEdited,
                             [this](const QString& value) { setPassword(value.toStdString()); });
    // An absent or non-bool value disables OK.
    ui::Binding::bind(window_.get(), *this, "canAuthenticate", [this](const plat::Value& can) {
        ui_->form.okButton->setEnabled(can.asBool() && *can.asBool());
    });
    // While signing in, the fields are disabled and the progress bar is shown.
    ui::Binding::bind(window_.get(), *this, "isAuthenticating", [this](const plat::Value& busy) {
        const bool authenticating = busy.asBool() && *busy.asBool();
        ui_->form.progressIndicator->setVisible(authenticating);
        ui_->form.usernameField->setEnabled(!authenticating);
        ui_->form.passwordField->setEnabled(!authenticating);
    });

    QObject::connect(form.okButton, &QPushButton::clicked, this, [this] { didSelectOk(); });
    QObject::connect(form.cancelButton, &QPushButton::clicked, this, [this] { didSelectCancel(); });
    QObject::connect(form.signUpButton, &QAbstractButton::clicked, this,
                     [this] { didSelectSignUp(); });
    QObject::connect(form.forgotPasswordButton, &QPushButton::clicked, this,
                     [this] { didSelectForgotPassword(); });
    // Escape and the window's close button cancel.
    QObject::connect(window_.get(), &QDialog::rejected, this, [this] {
        // A kSignedIn or kSignUp result already set by stopModal is kept; any other result,
        // kNotAuthorized included, becomes kCancelled.
        if (modalResult_ != kSignedIn && modalResult_ != kSignUp) {
            modalResult_ = kCancelled;
        }
    });
}

// modalResult_ is reset to kCancelled at each run, so a result left from an earlier run is not
// returned.
int CredentialsDialog::runModal() {
    QDialog* dialog = window();
    if (dialog == nullptr) {
        return kCancelled;
    }
    modalResult_ = kCancelled;
    if (services_ != nullptr) {
        services_->activateApplication();
    }
    // The dialog is sized before centring, so frameGeometry already has its final size; centring
    // uses the screen's available area.
    dialog->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = dialog->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        dialog->move(frame.topLeft());
    }
    // exec blocks until done() or a rejection. Its return value is ignored and modalResult_ is
    // returned instead.
    dialog->exec();
    return modalResult_;
}

void CredentialsDialog::close() {
    if (window_) {
        window_->close();
    }
}

// The result is recorded before done(), because done() ends exec and runModal reads modalResult_
// right after.
void CredentialsDialog::stopModal(int result) {
    modalResult_ = result;
    if (window_) {
        window_->done(result);
    }
}

void CredentialsDialog::didSelectOk() {
    if (!canAuthenticate() || services_ == nullptr) {
        return;
    }
    // Blanks around the address are no part of it: the address sent is the one kept.
    const std::string email = QString::fromStdString(username_).trimmed().toStdString();
    if (email.empty()) {
        return;
    }
    // Marking busy also disables OK through canAuthenticate, and any error box still open is
    // closed.
    setIsAuthenticating(true);
    if (ui_ && ui_->errorSheet) {
        ui_->errorSheet->close();
    }
    // services is captured by value, so the defaults write does not go through this, which may be
    // gone by the time the answer comes.
    AccountServices* services = services_;
    services_->signIn(email, password_,
                      [this, alive = std::weak_ptr<int>(alive_), services,
                       email](std::optional<plat::Error> error) {
                          if (!error) {
                              // The address that signed in, whatever the field holds now and
                              // whether or not the dialog is still there.
                              services->defaults().setObject(plat::Value(email), kVeltUserEmailKey);
                          }
                          if (alive.lock()) {
                              finishSignIn(error);
                          }
                      });
}

// Success ends the modal run with kSignedIn. On failure, code 400 sets kCancelled and 401 sets
// kNotAuthorized, while other codes keep the current result, and in each case the dialog stays
// open and shows the error.
void CredentialsDialog::finishSignIn(const std::optional<plat::Error>& error) {
    setIsAuthenticating(false);
    if (!error) {
        stopModal(kSignedIn);
        return;
    }
    if (error->code() == 400) {
        modalResult_ = kCancelled;
    } else if (error->code() == 401) {
        modalResult_ = kNotAuthorized;
    }
    if (window_) {
        presentError(*error);
    }
}

// The box has the dialog as its Qt parent and is deleted on close through WA_DeleteOnClose.
// Plain-text format on every label keeps the service's messages from being read as rich text.
void CredentialsDialog::presentError(const plat::Error& error) {
    auto* sheet = new QMessageBox(window_.get());
    sheet->setObjectName("CredentialsError");
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setIcon(QMessageBox::Warning);
    sheet->setTextFormat(Qt::PlainText);
    sheet->setText(QString::fromStdString(error.localizedDescription()));
    if (const auto suggestion = error.localizedRecoverySuggestion()) {
        sheet->setInformativeText(QString::fromStdString(*suggestion));
    }
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    sheet->addButton(QMessageBox::Ok);
    ui_->errorSheet = sheet;
    // Over the dialog's top edge, as a sheet hangs from its window.
    sheet->adjustSize();
    const QRect frame = window_->frameGeometry();
    // The box is centred horizontally on the dialog's frame, at the frame's top: a 400-wide frame
    // at x 100 and a 300-wide box put it at x 150.
    sheet->move(frame.x() + (frame.width() - sheet->width()) / 2, frame.y());
    sheet->open();
}

void CredentialsDialog::didSelectCancel() {
    stopModal(kCancelled);
}

// No page is opened here: runModal simply returns kSignUp.
void CredentialsDialog::didSelectSignUp() {
    stopModal(kSignUp);
}

// The dialog stays open while the account page opens.
void CredentialsDialog::didSelectForgotPassword() {
    if (services_ != nullptr) {
        services_->openURL(Theme::manageAccountURL());
    }
}

// Unchanged values send no notice; a change makes canAuthenticate be read again through its
// affecting keys.
void CredentialsDialog::setUsername(std::string username) {
    if (username == username_) {
        return;
    }
    willChangeValueForKey("username");
    username_ = std::move(username);
    didChangeValueForKey("username");
}

void CredentialsDialog::setPassword(std::string password) {
    if (password == password_) {
        return;
    }
    willChangeValueForKey("password");
    password_ = std::move(password);
    didChangeValueForKey("password");
}

void CredentialsDialog::setIsAuthenticating(bool authenticating) {
    if (authenticating == isAuthenticating_) {
        return;
    }
    willChangeValueForKey("isAuthenticating");
    isAuthenticating_ = authenticating;
    didChangeValueForKey("isAuthenticating");
}

// For example, username "a" with an empty password gives false. The untrimmed username is checked,
// so a username of blanks passes here and is stopped in didSelectOk.
bool CredentialsDialog::canAuthenticate() const {
    return !isAuthenticating_ && !username_.empty() && !password_.empty();
}

// These accessors return nullptr until window() has built the form.
QLineEdit* CredentialsDialog::usernameField() const {
    return ui_ ? ui_->form.usernameField : nullptr;
}
QLineEdit* CredentialsDialog::passwordField() const {
    return ui_ ? ui_->form.passwordField : nullptr;
}
QPushButton* CredentialsDialog::okButton() const {
    return ui_ ? ui_->form.okButton : nullptr;
}
QPushButton* CredentialsDialog::cancelButton() const {
    return ui_ ? ui_->form.cancelButton : nullptr;
}
ui::HoverButton* CredentialsDialog::signUpButton() const {
    return ui_ ? ui_->form.signUpButton : nullptr;
}
QPushButton* CredentialsDialog::forgotPasswordButton() const {
    return ui_ ? ui_->form.forgotPasswordButton : nullptr;
}
QProgressBar* CredentialsDialog::progressIndicator() const {
    return ui_ ? ui_->form.progressIndicator : nullptr;
}
QMessageBox* CredentialsDialog::errorSheet() const {
    return ui_ ? ui_->errorSheet.data() : nullptr;
}

// Unknown keys give an empty Value.
plat::Value CredentialsDialog::valueForKey(std::string_view key) const {
    if (key == "username") {
        return plat::Value(username_);
    }
    if (key == "password") {
        return plat::Value(password_);
    }
    if (key == "isAuthenticating") {
        return plat::Value(isAuthenticating_);
    }
    if (key == "canAuthenticate") {
        return plat::Value(canAuthenticate());
    }
    if (key == "title") {
        return plat::Value(title_.toStdString());
    }
    return {};
}

// canAuthenticate must be read again after any of its three inputs changes.
std::vector<std::string> CredentialsDialog::keysForValuesAffectingValueForKey(
    std::string_view key) const {
    if (key == "canAuthenticate") {
        return {"isAuthenticating", "username", "password"};
    }
    return {};
}

}  // namespace velt
