#include "ui/QtScreen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <iostream>

#include "StatusWindowContent.h"
#include "engine/AppDelegate.h"
#include "engine/ConnectionNotices.h"
#include "engine/EngineApplication.h"
#include "engine/EngineCommands.h"
#include "ui/MenubarAssets.h"
#include "ui/MenubarController.h"
#include "ui/StatusContent.h"
#include "velt/Logger.h"

namespace velt::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The log file, and standard error for whoever started the application from a terminal.
// A message box shows its texts as plain text: setTextFormat() covers the main text only, and the
// informative text's label would otherwise take markup in a name from the service for rich text.
void showAsPlainText(QMessageBox& box) {
    for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
}

void log(const std::string& text) {
    Logger::shared().info("{}", text);
    std::cerr << "[Quillon] " << text << std::endl;
}

// The sign-in form: e-mail address and password; "Sign In" asks the service through the engine
// and the dialog stays open, its buttons off, until the answer comes (a refusal is shown in the
// form). "Create Account" answers sign-up.
class CredentialsDialog final : public QDialog {
  public:
    explicit CredentialsDialog(EngineCommands* commands) : commands_(commands) {
        setObjectName("CredentialsDialog");
        setWindowTitle(QStringLiteral("Sign In to Quillon"));
        auto* layout = new QVBoxLayout(this);
        auto* form = new QFormLayout;
        email_ = new QLineEdit(this);
        email_->setObjectName("email");
        password_ = new QLineEdit(this);
        password_->setObjectName("password");
        password_->setEchoMode(QLineEdit::Password);
        form->addRow(QStringLiteral("Email:"), email_);
        form->addRow(QStringLiteral("Password:"), password_);
        layout->addLayout(form);
        message_ = new QLabel(this);
        message_->setObjectName("message");
        message_->setTextFormat(Qt::PlainText);
        message_->setWordWrap(true);
        message_->hide();
        layout->addWidget(message_);
        buttons_ = new QDialogButtonBox(this);
        signIn_ = buttons_->addButton(QStringLiteral("Sign In"), QDialogButtonBox::AcceptRole);
        signIn_->setObjectName("signIn");
        auto* signUp =
            buttons_->addButton(QStringLiteral("Create Account"), QDialogButtonBox::ActionRole);
        buttons_->addButton(QDialogButtonBox::Cancel);
        layout->addWidget(buttons_);
        connect(signUp, &QPushButton::clicked, this, [this] { done(kSignUpResult); });
        connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(signIn_, &QPushButton::clicked, this, [this] { signIn(); });
    }

    CredentialsAnswer answer(int result) const {
        if (result == kSignUpResult) {
            return CredentialsAnswer::kSignUp;
        }
        return result == QDialog::Accepted ? CredentialsAnswer::kSignedIn
                                           : CredentialsAnswer::kCancelled;
    }

  private:
    static constexpr int kSignUpResult = 2;

    void signIn() {
        if (commands_ == nullptr || email_->text().isEmpty()) {
            return;
        }
        buttons_->setEnabled(false);
        message_->hide();
        // The dialog outlives the answer only while it is open.
        commands_->signIn(
            email_->text().toStdString(), password_->text().toStdString(),
            [self = QPointer<CredentialsDialog>(this)](std::optional<plat::Error> error) {
                if (!self) {
                    return;
                }
                if (!error) {
                    self->accept();
                    return;
                }
                self->buttons_->setEnabled(true);
                self->message_->setText(qs(error->localizedDescription()));
                self->message_->show();
            });
    }

    EngineCommands* commands_;
    QLineEdit* email_;
    QLineEdit* password_;
    QLabel* message_;
    QDialogButtonBox* buttons_;
    QPushButton* signIn_;
};

}  // namespace

QtScreen::QtScreen(std::function<void()> quit) : quit_(std::move(quit)) {}

QtScreen::~QtScreen() {
    // The popover holds the content's view: the menu-bar item goes first.
    menubar_.reset();
    content_.reset();
}

void QtScreen::activateApplication() {
    if (menubar_ && menubar_->popover() != nullptr) {
        menubar_->popover()->raise();
        menubar_->popover()->activateWindow();
    }
}

namespace {

// The login window's plug-in, loaded (once, for the rest of the run) when a portal is first met:
// the web engine it brings maps its libraries and makes a graphics context as it loads, which an
// application that never meets a portal should not pay for.
using MakeCaptivePortalWindow = CaptivePortalWindow* (*)(CaptivePortalWindowOwner&,
                                                         const CaptivePortalWindowRequest&);
constexpr const char* kCaptivePortalWindowPlugIn = "/../PlugIns/velt-portal-window.so";

MakeCaptivePortalWindow captivePortalWindowMaker() {
    static const MakeCaptivePortalWindow maker = []() -> MakeCaptivePortalWindow {
        QLibrary plugIn(QCoreApplication::applicationDirPath() +
                        QLatin1String(kCaptivePortalWindowPlugIn));
        if (!plugIn.load()) {
            Logger::shared().error("No captive-portal login window: {}",
                                   plugIn.errorString().toStdString());
            return nullptr;
        }
        // The library stays loaded: a QLibrary unloads only when told.
        return reinterpret_cast<MakeCaptivePortalWindow>(
            plugIn.resolve("veltMakeCaptivePortalWindow"));
    }();
    return maker;
}

}  // namespace

std::unique_ptr<CaptivePortalWindow> QtScreen::showCaptivePortalWindow(
    CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) {
    const auto make = captivePortalWindowMaker();
    if (make == nullptr) {
        return nullptr;
    }
    activateApplication();
    return std::unique_ptr<CaptivePortalWindow>(make(owner, request));
}

std::size_t QtScreen::runModalAlert(const AlertRequest& alert) {
    QMessageBox box;
    box.setObjectName("Alert");
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QStringLiteral("Quillon"));
    box.setText(qs(alert.messageText));
    box.setInformativeText(qs(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (const std::string& title : alert.buttons) {
        buttons.push_back(box.addButton(
            qs(title), buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    if (buttons.empty()) {
        buttons.push_back(box.addButton(QMessageBox::Ok));
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    showAsPlainText(box);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return i;
        }
    }
    return 0;
}

CredentialsAnswer QtScreen::runCredentialsDialog() {
    CredentialsDialog dialog(application_ != nullptr ? application_->commands() : nullptr);
    const int result = dialog.exec();
    return dialog.answer(result);
}

void QtScreen::presentError(const plat::Error& error) {
    log("error: " + error.domain() + " " + std::to_string(error.code()) + ": " +
        error.localizedDescription());
    if (errorListener_) {
        errorListener_(error);
    }
    QMessageBox box;
    box.setObjectName("ErrorAlert");
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QStringLiteral("Quillon"));
    box.setText(qs(error.localizedDescription()));
    if (const auto suggestion = error.localizedRecoverySuggestion()) {
        box.setInformativeText(qs(*suggestion));
    }
    box.addButton(QMessageBox::Ok);
    showAsPlainText(box);
    box.exec();
}

void QtScreen::openURL(const std::string& url) {
    const QUrl address(qs(url), QUrl::StrictMode);
    // Only web and mail addresses go to the desktop: anything else a service answer carried
    // could start a program.
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != "https" && scheme != "http" && scheme != "mailto")) {
        log("not opening an address of scheme \"" + scheme.toStdString() + "\"");
        return;
    }
    QDesktopServices::openUrl(address);
}

void QtScreen::bringPreferencesToFrontWithItem(const std::string& item) {
    log("the preferences window on \"" + item + "\" was asked for; it comes with a later release");
}

void QtScreen::playSystemSound(const std::string&) {
    QApplication::beep();
}

void QtScreen::startUsageReporting(const std::string&, const std::vector<std::string>&) {
    log("no usage reporting client on this system");
}

void QtScreen::initURLSchemes() {
    log("no URL scheme handler yet");
}

void QtScreen::initScripting() {
    log("no scripting key yet");
}

void QtScreen::initHotKey() {
    log("no global hot key yet");
}

void QtScreen::makeMenubar() {
    menu_ = std::make_unique<QMenu>();
    QAction* toggle = menu_->addAction(QStringLiteral("Connect"));
    toggle->setObjectName("toggleConnection");
    connect(menu_.get(), &QMenu::aboutToShow, this, [this, toggle] {
        AppDelegate* delegate = EngineApplication::veltAppDelegate();
        toggle->setText(delegate != nullptr && delegate->veltEnabled()
                            ? QStringLiteral("Disconnect")
                            : QStringLiteral("Connect"));
        toggle->setEnabled(application_ != nullptr && application_->isRunning());
    });
    connect(toggle, &QAction::triggered, this, [] {
        if (AppDelegate* delegate = EngineApplication::veltAppDelegate()) {
            delegate->toggleConnection();
        }
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Quit Quillon"));
    quit->setObjectName("quit");
    connect(quit, &QAction::triggered, this, [this] { quit_(); });
    MenubarController::Options options;
    options.images = menubarAssetImage;
    options.menu = menu_.get();
    menubar_ = std::make_unique<MenubarController>(std::move(options));
}

void QtScreen::initMenubarIconCache() {
    if (!menubar_) {
        makeMenubar();
    }
    menubar_->initMenubarIconCache();
}

void QtScreen::initMenubarImageAnimation() {
    menubar_->initMenubarImageAnimation();
}

void QtScreen::initStatusItem() {
    content_ =
        std::make_unique<StatusWindowContent>(application_->delegate(), *this, quit_, *menubar_);
    menubar_->setContent(*content_);
    menubar_->initStatusItem();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log("the desktop shows no tray (no StatusNotifierWatcher, no XEmbed tray): the item "
            "docks when an XEmbed tray starts; a StatusNotifierWatcher must run before Quillon");
    }
}

void QtScreen::observeWindowsAndActivation() {
    if (menubar_) {
        menubar_->observeApplicationState();
    }
}

void QtScreen::addToLoginItems() {
    // The desktop's autostart entry; one file name per application, so it is never added twice.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart";
    const QString path = folder + "/com.orvale.velt.agent.desktop";
    if (QFile::exists(path) || !QDir().mkpath(folder)) {
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    QString exec = QCoreApplication::applicationFilePath();
    exec.replace('\\', "\\\\").replace('"', "\\\"");
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillon\nExec=\"%1\"\n"
                              "X-GNOME-Autostart-enabled=true\n")
                   .arg(exec)
                   .toUtf8());
    file.commit();
}

void QtScreen::openPopover() {
    if (menubar_) {
        menubar_->openPopover();
    }
}

// There is no preferences window to close yet.
void QtScreen::closePreferencesWindow() {}

void QtScreen::setFeedURL(const std::string& url) {
    log("software update feed " + url);
}

void QtScreen::setSendsSystemProfile(bool) {}

void QtScreen::checkForUpdatesInBackground() {
    log("no software update component yet: no update check");
}

}  // namespace velt::ui
