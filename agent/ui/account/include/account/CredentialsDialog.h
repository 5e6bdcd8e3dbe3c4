#pragma once
// The sign-in dialog: a modal window that signs the device in with an e-mail address and a
// password, opened when the connection needs an account and from the support window.
//
// runModal() shows the window (loaded on first use) and returns, when the person is done:
//   0  the person chose to sign up (the link "Sign up for a free trial"),
//   1  cancelled (Cancel, Escape or the window's close button), also after a refused sign-in,
//   3  signed in.
// A refused sign-in sets the result (1 for the service's 400, 2 for its 401: not authorized) while
// the dialog stays open; only Cancel, sign-up or a sign-in then end it, each setting its own
// result, so runModal() never returns 2.
// OK acts only when both fields hold something and no request runs; while one runs, the fields
// and OK are off and a progress indicator shows. A refused sign-in leaves the dialog open with the
// service's error shown on it (a window-modal message) for another try. On success the e-mail
// address that was sent (not what the field holds by then) becomes the default
// "VeltUserEmailKey" - also when the dialog is gone by the time the answer comes.
//
// The password field shows no characters and gives nothing to copy or drag; the password is never
// logged. Texts are plain text.
//
// Threading: the main thread. `services` (nullptr: no engine, OK does nothing) outlive every
// sign-in the dialog starts. The caller closes the dialog after runModal() with close().

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "plat/error.h"
#include "plat/observable.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace velt {

class AccountServices;
namespace ui {
class HoverButton;
}  // namespace ui

class CredentialsDialog final : public QObject, public plat::Observable {
    Q_OBJECT

  public:
    static constexpr int kSignUp = 0;
    static constexpr int kCancelled = 1;
    static constexpr int kNotAuthorized = 2;
    static constexpr int kSignedIn = 3;

    explicit CredentialsDialog(AccountServices* services);
    ~CredentialsDialog() override;

    // The dialog's window, loaded on first use.
    QDialog* window();
    int runModal();
    void close();

    void didSelectOk();
    void didSelectCancel();
    void didSelectSignUp();
    void didSelectForgotPassword();

    const QString& title() const { return title_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    void setUsername(std::string username);
    void setPassword(std::string password);
    bool isAuthenticating() const { return isAuthenticating_; }
    bool canAuthenticate() const;
    int modalResult() const { return modalResult_; }

    // Outlets (after window()), for tests.
    QLineEdit* usernameField() const;
    QLineEdit* passwordField() const;
    QPushButton* okButton() const;
    QPushButton* cancelButton() const;
    ui::HoverButton* signUpButton() const;
    QPushButton* forgotPasswordButton() const;
    QProgressBar* progressIndicator() const;
    // The error shown on the dialog after a refused sign-in; nullptr when none is open.
    QMessageBox* errorSheet() const;

    plat::Value valueForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

  private:
    struct Ui;
    void windowWillLoad();
    void windowDidLoad();
    void setIsAuthenticating(bool authenticating);
    void stopModal(int result);
    // The service's answer to the sign-in this dialog sent.
    void finishSignIn(const std::optional<plat::Error>& error);
    // Shows a refusal on the dialog (window-modal; the dialog stays for another try).
    void presentError(const plat::Error& error);

    AccountServices* services_;
    std::unique_ptr<QDialog> window_;
    std::unique_ptr<Ui> ui_;
    QString title_;
    std::string username_;
    std::string password_;
    bool isAuthenticating_ = false;
    int modalResult_ = kCancelled;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
