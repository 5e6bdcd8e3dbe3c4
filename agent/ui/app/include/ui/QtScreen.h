#pragma once
// The application's screen: what the engine asks of a person (EnginePrompts) and the start-up
// and quit steps that belong to the interface (AppScreen), done with Qt.
//
// Alerts and errors are modal message boxes; their texts are plain text whatever they contain
// (they carry names from the service). The sign-in dialog is CredentialsDialog, signing in
// through the engine's commands. Addresses open in the
// desktop's browser (xdg-open), web and mail addresses only; sounds are the desktop's beep until
// the sound theme is used. The hot key, URL scheme, scripting key and login item are the
// desktop's (ui/DesktopEntryPoints.h). The preferences window is made on first use and kept.
//
// Modal prompts run a nested Qt event loop; the engine goes on being served from it in its modal
// mode (EngineLoop's notifier fires there as well).
//
// Threading: the main thread. Lifetime: made before the engine and destroyed after it.

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppScreen.h"

namespace velt {
class AccountServices;
class EngineApplication;
class SupportWindowController;
}  // namespace velt

namespace velt::ui {

class ApplicationBus;
class DesktopEntryPoints;
class MenubarController;
class PreferencesWindowController;
class SoundLibrary;
class StatusContent;
class TrayMenu;
class UpdateChecker;

class QtScreen final : public QObject, public AppScreen {
    Q_OBJECT

  public:
    // `quit` asks the application to quit (the item's menu, the popover's settings menu).
    explicit QtScreen(std::function<void()> quit);
    ~QtScreen() override;

    // Set before the engine starts; outlives the screen's use.
    void setApplication(EngineApplication* application) { application_ = application; }
    MenubarController* menubar() const { return menubar_.get(); }
    // The popover's content (the status window controller), from the status-item step on.
    StatusContent* content() const { return content_.get(); }
    // The application's bus object (single instance, URLs, scripting key); set before the
    // engine starts, outlives the screen's use. Without one no URL or script reaches it.
    void setApplicationBus(ApplicationBus* bus) { bus_ = bus; }
    // The hot key, URL scheme, scripting key and login item; made at first use, after
    // setApplication().
    DesktopEntryPoints& desktop();
    // Called with every error presentError() shows, before its message box (tests, the demo).
    void setErrorListener(std::function<void(const plat::Error&)> listener) {
        errorListener_ = std::move(listener);
    }
    // The preferences window's controller, made on first use (needs the engine's managers).
    PreferencesWindowController& preferencesWindow();

    // EnginePrompts.
    void activateApplication() override;
    std::size_t runModalAlert(const AlertRequest& alert) override;
    CredentialsAnswer runCredentialsDialog() override;
    void presentError(const plat::Error& error) override;
    void openURL(const std::string& url) override;
    void bringPreferencesToFrontWithItem(const std::string& item) override;
    void playSystemSound(const std::string& name) override;
    // The login window of a captive portal, floating, the application brought to the front.
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) override;

    // AppScreen.
    void startUsageReporting(const std::string& appSecret,
                             const std::vector<std::string>& services) override;
    SoftwareUpdater& softwareUpdater() override;
    void initURLSchemes() override;
    void initScripting() override;
    void initHotKey() override;
    void initMenubarIconCache() override;
    void initMenubarImageAnimation() override;
    void initStatusItem() override;
    void observeWindowsAndActivation() override;
    void addToLoginItems() override;
    void openPopover() override;
    void closePreferencesWindow() override;
    void showSupport() override;

    // The support window's controller while its window is open (or until the next opening).
    SupportWindowController* supportWindowController() const { return support_.get(); }

  private:
    // The services over the engine; nullptr before setApplication().
    AccountServices* accountServices();
    void makeMenubar();
    UpdateChecker& updater();
    SoundLibrary& sounds();

    std::function<void()> quit_;
    EngineApplication* application_ = nullptr;
    std::function<void(const plat::Error&)> errorListener_;
    std::unique_ptr<TrayMenu> menu_;
    std::unique_ptr<MenubarController> menubar_;
    std::unique_ptr<StatusContent> content_;
    std::unique_ptr<UpdateChecker> updater_;
    std::unique_ptr<SoundLibrary> sounds_;
    // The Account and Advanced panes' and the sign-in dialog's services, made with the first of
    // them once the engine runs; before the preferences window, which uses them.
    std::unique_ptr<AccountServices> accountServices_;
    std::unique_ptr<PreferencesWindowController> preferences_;
    ApplicationBus* bus_ = nullptr;
    std::unique_ptr<DesktopEntryPoints> desktop_;
    std::unique_ptr<SupportWindowController> support_;
};

}  // namespace velt::ui
