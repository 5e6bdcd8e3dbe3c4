#include "ui/QtScreen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <chrono>
#include <iostream>

#include "StatusWindowContent.h"
#include "account/AccountPanes.h"
#include "account/AccountServices.h"
#include "account/CredentialsDialog.h"
#include "engine/AppDelegate.h"
#include "engine/ConnectionNotices.h"
#include "engine/EngineApplication.h"
#include "engine/EngineCommands.h"
#include "engine/QLNVPNManager.h"
#include "plat/bundle.h"
#include "portal_process/PortalWindowProcess.h"
#include "preferences/PreferencesPanes.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/SoundLibrary.h"
#include "preferences/UpdateChecker.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "support/SupportWindowController.h"
#include "ui/ApplicationBus.h"
#include "ui/DesktopEntryPoints.h"
#include "ui/MenubarAssets.h"
#include "ui/MenubarController.h"
#include "ui/StatusContent.h"
#include "ui/TrayMenu.h"
#include "velt/DeviceCredentials.h"
#include "velt/Logger.h"
#include "velt/NetworkProfile.h"
#include "velt/Theme.h"

namespace velt::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The log file, and standard error for whoever started the application from a terminal.
// A message box shows its texts as plain text: setTextFormat() covers the main text only, and the
// informative text's label would otherwise take markup in a name from the service for rich text.
// It is also given a readable width: Qt wraps a long text to the narrowest box it can.
void prepareMessageBox(QMessageBox& box) {
    for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        constexpr int kReadableWidth = 380;
        grid->addItem(new QSpacerItem(kReadableWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

constexpr auto kTrayGrace = std::chrono::seconds(10);

void log(const std::string& text) {
    Logger::shared().info("{}", text);
    std::cerr << "[Quillon] " << text << std::endl;
}

}  // namespace

QtScreen::QtScreen(std::function<void()> quit) : quit_(std::move(quit)) {}

QtScreen::~QtScreen() {
    // The window's panes use the updater and the sounds.
    preferences_.reset();
    support_.reset();
    // The popover holds the content's view: the menu-bar item goes first.
    menubar_.reset();
    content_.reset();
    desktop_.reset();
}

DesktopEntryPoints& QtScreen::desktop() {
    if (!desktop_) {
        DesktopEntryPoints::Options options;
        AppDelegate& delegate = application_->delegate();
        options.defaults = &delegate.defaults();
        options.veltEnabled = [&delegate] { return delegate.veltEnabled(); };
        options.setVeltEnabled = [&delegate](bool enabled) { delegate.setVeltEnabled(enabled); };
        options.hasCredentials = [&delegate] { return delegate.credentials().hasCredentials(); };
        options.bringPreferencesToFrontWithItem = [this](const std::string& item) {
            log("a link asks for the preferences on \"" + item + "\"");
            bringPreferencesToFrontWithItem(item);
        };
        options.bus = bus_;
        desktop_ = std::make_unique<DesktopEntryPoints>(std::move(options));
    }
    return *desktop_;
}

void QtScreen::activateApplication() {
    // A hidden popover is activated by its own showing; asking the X server to focus it before it
    // is mapped left Qt's deferred activation waiting and held the first frame back.
    if (menubar_ && menubar_->popover() != nullptr && menubar_->popover()->isVisible()) {
        menubar_->popover()->raise();
        menubar_->popover()->activateWindow();
    }
}

// The login window runs in a program of its own beside this one, started when a portal is met:
// its web engine makes executable memory no file holds, which veltd refuses in its clients.
std::unique_ptr<CaptivePortalWindow> QtScreen::showCaptivePortalWindow(
    CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) {
    activateApplication();
    return launchCaptivePortalWindowProcess(
        QCoreApplication::applicationDirPath().toStdString() + "/velt-portal-window", owner,
        request);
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
    prepareMessageBox(box);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return i;
        }
    }
    return 0;
}

AccountServices* QtScreen::accountServices() {
    if (!accountServices_ && application_ != nullptr) {
        accountServices_ = std::make_unique<AccountEngineServices>(
            AccountEngineServices::Options{&application_->delegate(), this, nullptr});
    }
    return accountServices_.get();
}

CredentialsAnswer QtScreen::runCredentialsDialog() {
    // Without the engine the dialog still answers sign-up and cancel; OK then does nothing.
    CredentialsDialog dialog(accountServices());
    const int result = dialog.runModal();
    dialog.close();
    return static_cast<CredentialsAnswer>(result);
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
    prepareMessageBox(box);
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

PreferencesWindowController& QtScreen::preferencesWindow() {
    if (preferences_) {
        return *preferences_;
    }
    PreferencesWindowController::Options options;
    if (application_ != nullptr) {
        AppDelegate& delegate = application_->delegate();
        options.coreDataManager = delegate.coreDataManager();
        options.transporterManager = delegate.transporterManager();
        options.center = &delegate.center();
        PreferencesPaneContext context;
        context.defaults = &delegate.defaults();
        context.center = &delegate.center();
        context.syncedPrefs = &delegate.syncedPrefs();
        context.credentials = &delegate.credentials();
        context.sounds = &sounds();
        context.updater = &updater();
        context.brandName = qs(Theme::brandName());
        context.overVeltHelpURL = qs(Theme::overveltHelpURL());
        context.openURL = [this](const QString& url) { openURL(url.toStdString()); };
        // The hot key and the login item are the desktop's: the pane stores through them, so the
        // key is grabbed again and the autostart entry written.
        context.hotKeyEnabledChanged = [this](bool on) { desktop().setToggleHotKeyEnabled(on); };
        context.hotKeyChanged = [this](std::uint32_t hotKey) { desktop().setToggleHotKey(hotKey); };
        context.hotKeyRecording = [this](bool on) { desktop().setHotKeySuspended(on); };
        context.startAtLogin = [this] { return desktop().startAtLogin(); };
        context.setStartAtLogin = [this](bool on) { desktop().setStartAtLogin(on); };
        context.loginItem = &desktop();
        context.currentSSID = [&delegate]() -> std::optional<std::string> {
            const auto& manager = delegate.vpnManager();
            const auto profile = manager ? manager->currentNetworkProfile() : nullptr;
            return profile ? profile->ssid() : std::nullopt;
        };
        options.panes.push_back(generalPaneItem(context));
        options.panes.push_back(networksPaneItem(context));
        options.panes.push_back(regionPaneItem(context));
        // Made here, with the engine running.
        AccountServices& account = *accountServices();
        // One outline style along the toolbar.
        PreferencesPaneItem accountItem = accountPaneItem(account);
        accountItem.icon = preferencesIcon(kPreferencesAccount);
        PreferencesPaneItem advancedItem = advancedPaneItem(account);
        advancedItem.icon = preferencesIcon(kPreferencesAdvanced);
        options.panes.push_back(std::move(accountItem));
        options.panes.push_back(updatesPaneItem(context));
        options.panes.push_back(std::move(advancedItem));
    }
    preferences_ = std::make_unique<PreferencesWindowController>(std::move(options));
    return *preferences_;
}

UpdateChecker& QtScreen::updater() {
    if (!updater_) {
        UpdateChecker::Options options;
        // The feed names a release by its version, as the short version string does.
        options.currentVersion = plat::Bundle::main().shortVersion;
        options.openURL = [this](const std::string& url) { openURL(url); };
        updater_ = std::make_unique<UpdateChecker>(std::move(options));
    }
    return *updater_;
}

SoftwareUpdater& QtScreen::softwareUpdater() {
    return updater();
}

SoundLibrary& QtScreen::sounds() {
    if (!sounds_) {
        sounds_ = std::make_unique<SoundLibrary>();
    }
    return *sounds_;
}

// An empty item is the popover's "Preferences...": the pane the person was on, or General.
void QtScreen::bringPreferencesToFrontWithItem(const std::string& item) {
    if (item.empty()) {
        preferencesWindow().bringToFront();
    } else {
        preferencesWindow().bringToFrontWithItem(item);
    }
}

void QtScreen::playSystemSound(const std::string& name) {
    if (!sounds().play(name)) {
        QApplication::beep();
    }
}

void QtScreen::startUsageReporting(const std::string&, const std::vector<std::string>&) {
    log("no usage reporting client on this system");
}

void QtScreen::initURLSchemes() {
    desktop().initURLSchemes();
}

void QtScreen::initScripting() {
    desktop().initScripting();
}

void QtScreen::initHotKey() {
    desktop().initHotKey();
}

void QtScreen::makeMenubar() {
    TrayMenu::Hooks hooks;
    hooks.isRunning = [this] { return application_ != nullptr && application_->isRunning(); };
    hooks.isSignedIn = [] {
        AppDelegate* delegate = EngineApplication::veltAppDelegate();
        return delegate != nullptr && delegate->credentials().hasCredentials();
    };
    hooks.isConnected = [] {
        AppDelegate* delegate = EngineApplication::veltAppDelegate();
        return delegate != nullptr && delegate->veltEnabled();
    };
    hooks.toggleConnection = [] {
        if (AppDelegate* delegate = EngineApplication::veltAppDelegate()) {
            delegate->toggleConnection();
        }
    };
    hooks.quit = [this] { quit_(); };
    menu_ = std::make_unique<TrayMenu>(std::move(hooks));
    MenubarController::Options options;
    options.images = menubarAssetImage;
    options.menu = menu_->menu();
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
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    // The panel may still be starting beside Quillon (both in the session's autostart) and an
    // XEmbed tray docks the item whenever it comes: the line is for a desktop where none came.
    QTimer::singleShot(kTrayGrace, this, [] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            log("the desktop shows no tray (no StatusNotifierWatcher, no XEmbed tray): the item "
                "docks when an XEmbed tray starts; a StatusNotifierWatcher must run before "
                "Quillon");
        }
    });
}

void QtScreen::observeWindowsAndActivation() {
    if (menubar_) {
        menubar_->observeApplicationState();
    }
}

void QtScreen::addToLoginItems() {
    desktop().addToLoginItems();
}

void QtScreen::openPopover() {
    if (menubar_) {
        menubar_->openPopover();
    }
}

void QtScreen::closePreferencesWindow() {
    if (preferences_) {
        preferences_->close();
    }
}

void QtScreen::showSupport() {
    if (support_ && support_->isWindowVisible()) {
        return;
    }
    AppDelegate* delegate = EngineApplication::veltAppDelegate();
    SupportWindowController::Dependencies dependencies;
    dependencies.prompts = this;
    dependencies.makeDiagnostics = [delegate](SupportWindowController::DiagnosticsCallback done) {
        if (delegate != nullptr) {
            delegate->diagnosticsWithCompletionBlock(std::move(done));
        }
    };
    if (delegate != nullptr) {
        dependencies.credentials = &delegate->credentials();
        dependencies.defaults = &delegate->defaults();
    }
    support_ = std::make_unique<SupportWindowController>(std::move(dependencies));
    SupportWindowController* opened = support_.get();
    // Dropped once its window has closed, after the close has run its course.
    connect(opened, &SupportWindowController::windowWillClose, this, [this, opened] {
        QTimer::singleShot(0, this, [this, opened] {
            if (support_.get() == opened) {
                support_.reset();
            }
        });
    });
    support_->showWindow();
}

}  // namespace velt::ui
